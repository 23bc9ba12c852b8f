// Dispatch diagnostics for the people who maintain the port: the crossing
// probe (xprobe) over boundary crossings between native code and the
// dispatcher, per-frame counters of three watched routines, a call/return
// watch over a range of interpreted JALR sites, and the host-profile
// interface. None of them changes guest behaviour, except that an armed
// xprobe trip ends the run.
#pragma once
#include <cstddef>
#include <cstdint>

#include "psx_runtime.h"

extern "C" {
// ---- Crossing probe ------------------------------------------------------------
// Raised around every static game call made by the dispatcher or the interpreter.
extern int32_t psx_dispatch_xprobe_depth;
// Clears the probe, the counters and the watch (start-up, tests); the
// environment is consulted again on the next use.
void psx_dispatch_diag_reset(void);
// direction 0 = into the call, 1 = back out. 1 when the crossing was recorded.
int32_t psx_dispatch_xprobe_note(PsxCpuContext* ctx, uint32_t target, uint32_t return_address, int32_t direction);
void psx_dispatch_xprobe_arm(int32_t frame_trip, int32_t stack_kb, int32_t warmup);
void psx_dispatch_xprobe_watch_set(const char* text);
int32_t psx_dispatch_xprobe_watch_get(int32_t i, uint32_t* out);
int32_t psx_dispatch_xprobe_watch_count(void);
int32_t psx_dispatch_xprobe_tripped(void);
int32_t psx_dispatch_xprobe_json(char* buffer, size_t size);
// Operation name of a crossing record's code (0 JAL .. 6 RES, else "?").
const char* psx_dispatch_xprobe_op_name(uint32_t code);

// ---- Site counters -------------------------------------------------------------
enum PsxDispatchSiteBlock {
  PSX_SITE_REENTRY_INTERP_8001A954 = 0,  // calls handed from the interpreter to translated code
  PSX_SITE_DISPATCH_8001A954 = 1,        // dispatcher entries
  PSX_SITE_DISPATCH_80046264 = 2,
  PSX_SITE_BLOCK_COUNT = 3
};
void psx_dispatch_site_count(int32_t block);
// Dispatcher entry at pc: counts the two dispatch blocks when pc is theirs.
void psx_dispatch_site_note_entry(uint32_t pc);
int32_t psx_dispatch_site_counters_json(char* buffer, size_t size);

// ---- Call/return watch ---------------------------------------------------------
struct PsxCallRetRecord {
  uint64_t cycle;
  uint32_t frame, site_pc, target;
  uint32_t sp, ra, s0, s3;  // r29, r31, r16, r19 at the call
  // At completion.
  uint32_t outcome, pc, end_ra, end_sp, end_s0, end_s3, v0;
  uint8_t unwind, exc_return, irq_flag, in_handler, done;
  uint64_t static_hits_delta, exits_delta, deliveries_delta;
  uint32_t last_store_pc;
};
// Sets the window of watched call sites [lo, hi) and starts the records
// afresh (total 0).
void psx_dispatch_callret_watch_set(uint32_t lo, uint32_t hi);
// Nonzero while a range is set: the one test the interpreter makes at a JALR.
extern int32_t psx_dispatch_callret_watch_armed;
int32_t psx_dispatch_callret_watch_active(void);
void psx_dispatch_callret_watch_window(uint32_t* lo, uint32_t* hi);
// Slot of the new record, or 0xFFFFFFFF when the call site is not watched.
uint32_t psx_dispatch_callret_watch_begin(const PsxCpuContext* ctx, uint32_t site_pc, uint32_t target);
// Flags known to the caller before completion: unwind, exception-return
// marker and the interrupt frame's flag.
void psx_dispatch_callret_watch_flags(uint32_t slot, int32_t unwind, int32_t exc_return, int32_t irq_flag);
void psx_dispatch_callret_watch_end(uint32_t slot, const PsxCpuContext* ctx, uint32_t outcome);
uint64_t psx_dispatch_callret_watch_total(void);
// Record i (0 = oldest kept); 0 when out of range.
int32_t psx_dispatch_callret_watch_get(uint32_t i, PsxCallRetRecord* out);

// ---- Host profile (no sampler on this platform) --------------------------------
int32_t psx_dispatch_host_profile_supported(void);
uint32_t psx_dispatch_host_profile_period(void);
uint64_t psx_dispatch_host_profile_count(void);
int32_t psx_dispatch_host_profile_get(uint64_t i, uint8_t out[16]);
}
