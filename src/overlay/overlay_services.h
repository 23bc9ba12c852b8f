// Services of the overlay tier that the console core and the bus use. The
// native tier (runtime table, shard loader, guarded dispatch, shadow diff)
// has its own headers, included here for the core's callers; the capture
// store and data shards are still stand-ins: nothing records.
#pragma once
#include <cstdint>

#include "overlay/overlay_api.h"
#include "overlay/overlay_dispatch.h"
#include "overlay/overlay_shadow.h"
#include "psx_runtime.h"  // datashard_recording, tested by the load fast paths

extern "C" {
// Marks the active capture as poisoned by a guest thread switch.
void datashard_poison_thread(void);
// Prepares the data-shard folder under the cache root (no data shards here).
void datashard_init_dir(const char* cache_root, const char* game_id);
// 1 when the overlay capture records entries at pc.
int32_t overlay_capture_accepts(uint32_t pc);
// Before a RAM range is overwritten: keeps the executed-pc evidence gathered
// for it (no capture runs here).
void overlay_capture_preserve_outgoing(uint32_t address, uint32_t length);
// Records a block loaded into RAM after the game started (no capture here).
void overlay_capture_note_load(uint32_t address, uint32_t length, const void* host);
// Shutdown of the capture store and the compile job (nothing runs here).
void autocompile_shutdown(void);
// 1 while an overlay compile job runs (none in this build).
int overlay_compile_active(void);
void overlay_capture_stop_writer(void);
void overlay_capture_shutdown_preserve(void);
void overlay_capture_dump(const char* reason);
}

// The overlay set-up worker's context: the executable folder and the slot
// where the worker leaves the text of an exception it caught (empty: none).
struct OverlayTierSetupContext {
  const char* exe_dir;
  char error[256];
};
// Worker-thread entry of the overlay set-up. There is no overlay cache to
// prepare in this build: it returns at once without an error.
void* overlay_tier_setup_thread_proxy(void* context);
