/*
 * Gives the native tier's callers bodies that do nothing beyond opening the data-shard folder:
 * counts come back as 0 and a publication load as null, so no candidate is ever registered.
 */
#include "overlay/pending_overlayset.h"

#include "overlay/overlay_data.h"

// The tier's own set-up includes the data-shard folder.
void overlay_native_init(const char* cache_root, const char* game_id, uint32_t) {
  datashard_init_dir(cache_root, game_id);
}
int overlay_native_block_add(uint32_t) { return 0; }
int overlay_native_registered_count(void) { return 0; }
void overlay_native_on_capture_replaced(uint32_t, uint32_t, const uint8_t*) {}
void overlay_rescan(void) {}
OverlayPublishRecord* overlay_publish_load(const char*) { return nullptr; }
int overlay_adopt_published(OverlayPublishRecord*) { return 0; }
void overlay_publish_discard(OverlayPublishRecord*) {}
