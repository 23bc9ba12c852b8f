// What the overlay native tier uses of the console: guest memory, the
// scheduler, the interrupt service and the dispatcher, through this table,
// which overlay_attach_console fills at start-up. The runtime table handed
// to shards is assembled from the providers' slots: the core, the bus, the
// GTE and the mod hooks each have their own entries of overlay_api_providers.
// Until a service is attached its slot is null and the tier answers as if
// guest RAM were absent.
#pragma once
#include <cstdint>

#include "overlay_shard.h"

struct OverlayCoreServices {
  // Guest RAM and its size (2 or 8 MiB).
  uint8_t* (*ram)(void);
  uint32_t (*ram_size)(void);
  // Code-page tracking of native overlay code.
  void (*mark_code_pages)(uint32_t address, uint32_t length);
  uint32_t (*page_gen_sum)(uint32_t address, uint32_t length);
  int (*code_dirty)(uint32_t address);
  uint32_t (*dirty_epoch)(void);
  uint32_t (*dirty_word)(uint32_t i);  // dirty-page bitmap, 32 pages a word
  uint32_t (*region_floor)(void);
  // Scheduler and interrupts.
  uint64_t (*sched_now)(void);
  void (*charge_cycles)(uint32_t n);  // charges n cycles as translated code commits them
  uint32_t (*irq_stat)(void);
  uint32_t (*irq_mask)(void);
  void (*irq_set_mask)(uint32_t mask);
  int32_t (*irq_can_deliver)(PsxCpuContext* ctx);
  void (*irq_service)(PsxCpuContext* ctx);
  void (*irq_poll)(PsxCpuContext* ctx, uint32_t resume_pc);
  void (*idle_skip_suppress)(int32_t delta);  // null: the scheduler has no such depth
  int32_t (*exc_in_handler)(void);
  // Dispatcher.
  void (*bios_run_until)(PsxCpuContext* ctx, uint32_t pc, uint32_t stop_pc);
  int32_t (*xprobe_note)(PsxCpuContext* ctx, uint32_t pc, uint32_t return_pc, int32_t phase);
  bool (*dispatch)(PsxCpuContext* ctx, uint32_t pc, uint32_t stop_pc);
  int32_t* dispatch_mode;  // psx_dispatch_mode (the tier's own word when null)
  int32_t* dispatch_cps;   // continuation-passing translated code present
  int32_t* dispatch_bail;
  uint32_t* last_store_pc;
  uint32_t (*host_frame)(void);
  // Shadow comparisons: exception frames, the instruction-cache shadow, the
  // memory trace, the cycle override and the dispatcher's current function.
  uint64_t (*exc_frame_count)(void);
  int32_t (*icache_shadow_save)(void);
  int32_t (*icache_shadow_enter)(void);
  void (*icache_shadow_leave)(void);
  void (*icache_shadow_reset)(void);
  int32_t (*trace_record_begin)(void);
  int32_t (*trace_record_end)(uint32_t* ops, int32_t* irq);
  int32_t (*trace_replay_begin)(void);
  int32_t (*trace_replay_end)(uint32_t* replayed, uint32_t* kind, uint32_t* pc, uint32_t* address,
                              uint32_t* expected, uint32_t* actual);
  void (*trace_abort)(void);
  int32_t (*cycle_override_begin)(uint64_t cycle);
  uint64_t (*cycle_override_end)(void);
  uint32_t* current_func;
  // Filled by the GTE: its shadow state around a native half.
  int (*gte_begin_shadow)(void);
  void (*gte_end_shadow)(void);
  void (*pgxp_geom_resume)(void);
  int (*netplay_resimulating)(void);
};

extern "C" {
extern OverlayCoreServices overlay_core;
// Slots of the runtime table written by the modules that own them.
extern OverlayRuntimeApi overlay_api_providers;
}
