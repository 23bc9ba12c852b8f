// Services of the overlay native tier that the console core and the bus
// use. No native shards or data-shard captures exist in this build: nothing
// records, no shadow comparison runs and no call is taken natively.
#pragma once
#include <cstdint>

#include "psx_runtime.h"  // datashard_recording, tested by the load fast paths

extern "C" {
// The tier's native-call depth; the run loop resets it after a long jump.
extern int32_t overlay_native_depth;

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
}
