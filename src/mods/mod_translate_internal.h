// The translation state shared by the loader, the text-call hook, the
// patches and the report (mod_translate*.cpp only).
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "mods/mod_translate.h"

namespace TarnwheelV4 {

// One captured source string.
struct XlateCapture {
  uint64_t key = 0;
  uint8_t text[96] = {};
  uint8_t stored = 0;   // bytes of text kept (at most 96)
  uint16_t length = 0;  // full length without terminator
  uint32_t addr = 0;
  uint32_t pc = 0;
  uint32_t ra = 0;
  uint32_t frame = 0;  // host frame at the first sighting
  uint64_t count = 0;
  uint32_t term = kXlateTermNul;
  bool has_translation = false;
};

constexpr size_t kXlateCaptureMax = 60000;
constexpr uint32_t kXlateRingSize = 32;
constexpr uint32_t kXlatePeriod = 512;

struct XlateState {
  std::string language = "en";
  std::string root;
  std::atomic<bool> capture{false};
  std::atomic<bool> apply{false};
  std::unordered_map<uint64_t, XlateEntry> table;
  std::vector<XlateGlyphLabel> glyphs;
  std::vector<XlateInplaceMessage> inplace;
  std::vector<XlateVramPatch> vram;
  std::vector<XlateMessageSeparator> separators;
  std::atomic<int32_t> glyph_pending{0};
  std::atomic<int32_t> inplace_pending{0};
  std::atomic<int32_t> separators_pending{0};
  std::atomic<int32_t> vram_count{0};
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> hits{0};
  std::array<std::atomic<uint32_t>, kXlateRingSize> ring{};
  std::atomic<uint32_t> ring_index{0};
  std::unordered_map<uint64_t, XlateCapture> captures;
  std::mutex lock;

  XlateState() {
    table.max_load_factor(1.0f);
    captures.max_load_factor(1.0f);
  }
};

XlateState& xlate_state(void);
const XlateMemoryLinks& xlate_memory_links(void);
const XlateVramLinks& xlate_vram_links(void);

// The RAM window: an address whose physical part lies below 8 MiB.
inline bool xlate_in_window(uint32_t a) { return (a & 0x1F800000u) == 0; }
// Offset of a window address in the RAM buffer.
inline uint32_t xlate_ram_offset(uint32_t a, uint32_t mask) { return (a & 0x7FFFFFu) & mask; }
// True when [addr, addr + length) is one piece of the RAM window (length >= 1).
inline bool xlate_range_in_window(uint32_t addr, uint64_t length) {
  if (length == 0 || length > 0x800000u) return false;
  const uint64_t end = uint64_t(addr) + length - 1;
  return end <= 0xFFFFFFFFu && xlate_in_window(addr) && xlate_in_window(uint32_t(end)) &&
         ((addr ^ uint32_t(end)) & 0xE0000000u) == 0;
}

inline bool xlate_sjis_lead(uint8_t b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }
inline bool xlate_sjis_trail(uint8_t b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC); }

// The code points of a UTF-8 text, decoded leniently (a byte that starts no
// sequence becomes a space; continuation bytes are not checked).
std::vector<uint32_t> xlate_decode_utf8(const std::string& text);
// The code point as the full-width forms map it back to ASCII, then its
// Shift-JIS code.
uint16_t xlate_code_point_sjis(uint32_t c);

// The fixed-address passes (each takes the lock) and the capture step.
void xlate_run_glyph_labels(void);
void xlate_run_inplace_messages(void);
void xlate_run_separators(void);
void xlate_capture_step(uint64_t key, const uint8_t* bytes, uint32_t n, uint32_t addr, uint32_t pc, uint32_t ra,
                        uint32_t term);

}  // namespace TarnwheelV4
