// Services of the overlay native tier that the console core and the bus
// use. No native shards or data-shard captures exist in this build: nothing
// records, no shadow comparison runs and no call is taken natively.
#pragma once
#include <cstdint>

#include "psx_runtime.h"  // datashard_recording, tested by the load fast paths

extern "C" {
// The tier's native-call depth; the run loop resets it after a long jump.
extern int32_t overlay_native_depth;

// Marks the active capture as poisoned by a guest thread switch.
void datashard_poison_thread(void);
// While a shadow comparison runs: requests its escape and returns 1; else 0.
int32_t overlay_shadow_interrupt(void);
// Runs the pending unwind hook; leaves shadow mode past its entry depth.
void overlay_shadow_on_unwind(uint64_t depth);
// After a long jump to the run loop: pending unwind hook, shadow mode off.
void overlay_shadow_abort(void);
// True while a guest call runs speculatively in shadow mode.
bool overlay_in_shadow_run(void);
// The runtime entry-point table handed to shards and BIOS modules; null
// while this build has no overlay tier to fill it.
const void* overlay_runtime_api_build(void);
// Shard architecture name.
const char* overlay_native_arch(void);
// Runs the call at pc through a native shard: nonzero when taken.
int32_t overlay_native_try_call(PsxCpuContext* ctx, uint32_t pc);
// The interpreter's call hook: nonzero when a shard took the call.
int32_t overlay_native_dispatch(PsxCpuContext* ctx, uint32_t target);
// PSX_OVERLAY_FP_LOG, read once.
int32_t overlay_fp_log_enabled(void);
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
