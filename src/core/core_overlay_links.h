// The overlay native tier's services, as the execution core, the interrupt
// service and the GTE call them: guarded dispatch of run-time loaded code,
// the shadow diff, the FP log and the shards' runtime table. The tier sits
// above the console: it fills psx_core_overlay_links when it attaches
// (overlay_attach_console), and until then every slot answers as a tier with
// no shard loaded would (nothing runs natively, no comparison is active).
#pragma once
#include <cstdint>

struct PsxCpuContext;

// Entry registers of a call: r0..r31, HI, LO.
struct OverlayFpSnapshot {
  uint32_t regs[34];
};

extern "C" {
// Depth of the native call stack; the run loop resets it after a long jump.
extern int32_t overlay_native_depth;
}

struct PsxCoreOverlayLinks {
  // The interpreter at a call target: 1 when the call ran natively.
  int32_t (*native_dispatch)(PsxCpuContext* ctx, uint32_t target);
  // The dispatcher at its start and at block boundaries: 1 when handled.
  int32_t (*native_try_call)(PsxCpuContext* ctx, uint32_t address);
  // 1 when the physical address is a known shard entry (call-target bit).
  int32_t (*native_has_candidate)(uint32_t address);
  // 1 while the tier is active with at least one shard function registered.
  int32_t (*native_armed)(void);
  // While a comparison's native half runs: requests its escape, returns 1.
  int32_t (*shadow_interrupt)(void);
  void (*shadow_on_unwind)(uint64_t depth);
  // After a long jump to the run loop: the same as a top-level escape.
  void (*shadow_abort)(void);
  // True while a guest call runs in a shadow comparison.
  bool (*in_shadow_run)(void);
  // 1 when the FP log records a dispatcher call at pc.
  int32_t (*fp_log_wants)(uint32_t pc);
  void (*fp_capture_entry)(OverlayFpSnapshot* snapshot, const PsxCpuContext* ctx);
  uint32_t (*fp_record)(uint32_t address, const OverlayFpSnapshot* snapshot, const PsxCpuContext* ctx, int native);
  // Marks the active data-shard capture as poisoned by a guest thread switch.
  void (*datashard_poison_thread)(void);
  // The runtime table handed to run-time loaded code (null while absent).
  const void* (*runtime_api)(void);
};

extern PsxCoreOverlayLinks psx_core_overlay_links;
