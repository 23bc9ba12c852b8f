// Functions of the native tier's runtime and shard cache that the set-up,
// the compile job and the capture store call. Minimal bodies until the
// runtime and shard cache land.
#pragma once
#include <cstdint>

struct OverlayPublishRecord;

// Prepares the native tier once (cache root, game id, configuration
// fingerprint).
void overlay_native_init(const char* cache_root, const char* game_id, uint32_t config_fingerprint);
// Adds a guest address to the native-call blocklist: the new count, the
// unchanged count when present, -1 when full.
int overlay_native_block_add(uint32_t address);
// Candidates currently registered.
int overlay_native_registered_count(void);
// The capture store replaced the bytes of a recorded block.
void overlay_native_on_capture_replaced(uint32_t address, uint32_t length, const uint8_t* bytes);
// Rescans the shard cache.
void overlay_rescan(void);
// Worker side of publication: the loaded shard, or null.
OverlayPublishRecord* overlay_publish_load(const char* path);
// Emulation-thread side: registers the loaded shard (takes the record);
// the number of candidates registered.
int overlay_adopt_published(OverlayPublishRecord* record);
// Releases a loaded shard that will not be adopted.
void overlay_publish_discard(OverlayPublishRecord* record);
