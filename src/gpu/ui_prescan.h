// Display-list prescan for the projection-mode UI squash: the UI items found
// in the list about to be executed, their groups and anchors.
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {
typedef struct {
  uint32_t family;
  int32_t x, w, y, h;
  int32_t anchor;
  uint32_t root;
  uint32_t src;  // packet key (mapped node address)
  uint16_t rank;
  int32_t y_copy, h_copy;
  uint8_t opcode, full_width_area, duplicate, not_axis;
  int32_t anchor_y;
  uint32_t word_count;
  uint64_t hash;
} WsUiItem;

typedef struct {
  uint32_t generation, items, packets;
  int32_t front_rank;  // -1 when none
  int32_t dense;
  uint32_t opcode, not_axis, degenerate, too_big, cap, rank, stale;
  uint32_t stale_why[5];
  uint32_t stale_addr;
  uint32_t backing_panels, enclosed_parts;
} WsUiPrescanStats;

// One item dropped by the ordering-table rank filter (the first 8 per list
// are kept for the debug view).
typedef struct {
  uint8_t opcode;
  uint16_t rank;
  int32_t x, w, y, h;
} WsUiRankDrop;
const WsUiRankDrop* psx_gpu_ws_ui_rank_drops(uint32_t* count);
// The prescan state as JSON members (no enclosing braces); the length written.
int32_t ws_ui_groups_json(char* buf, size_t len);

// The item of the command being executed (packet key, word count and hash
// must match; a key match with other words drops the prescan), or null.
const WsUiItem* psx_gpu_ws_ui_item_lookup(void);
const WsUiItem* psx_gpu_ws_ui_items(uint32_t* count);
void psx_gpu_ws_ui_prescan_stats(WsUiPrescanStats* out);
// FNV-1a of command words, low byte first, then the word count.
uint64_t psx_gpu_packet_hash(const uint32_t* words, uint32_t count);
}
