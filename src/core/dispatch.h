// Runtime dispatcher: runs guest code that has no translated function by
// driving the interpreter until control can be handed back (to translated
// code, to the BIOS loop, to a caller's stop address, or after the
// instruction guard), keeping interrupts deliverable on every way out.
#pragma once
#include <cstdint>

#include "psx_runtime.h"

extern "C" {
// Runs guest code at pc. False when pc cannot be executed (not RAM or BIOS
// ROM, or not a plausible instruction); true otherwise, with ctx->pc the
// next pc to dispatch (0 = the dispatched code returned). stop_pc 0 = none.
bool psx_dispatch(PsxCpuContext* ctx, uint32_t pc, uint32_t stop_pc);

// 1 while the dispatcher or a precise slice runs.
extern int32_t psx_dispatch_active;
// What the emulation thread executes: 1 interpreter, 2 native overlay code,
// 3 static translated code, 4 GPU.
extern int32_t psx_dispatch_phase;
int32_t psx_dispatch_active_flag(void);
uint32_t psx_dispatch_phase_value(void);

// The interpreter window [lo, hi) of physical addresses (0, 0 = none): no
// static dispatch is attempted inside it.
void psx_dispatch_get_interp_window(uint32_t* lo, uint32_t* hi);
void psx_dispatch_set_interp_window(uint32_t lo, uint32_t hi);
int psx_dispatch_in_interp_window(uint32_t pc);
// 1 when the word belongs to the opcode sets that can start guest code.
int psx_interp_plausible_insn(uint32_t word);

// Recursion limit (PSX_RECURSION_LIMIT, read once; 256 when unset, at least
// 32) and whether the guard has tripped.
int32_t psx_dispatch_recursion_limit(void);
int32_t psx_dispatch_recursion_tripped(void);

// Restarts the interrupt-starvation count (after a state load).
void psx_dispatch_resync_starvation(void);
// Resets counters, records and cached switches (start-up and tests).
void psx_dispatch_init(void);
}

// Counters read by the diagnostics and the debug server.
struct PsxDispatchCounters {
  uint64_t exits, handoffs, guard_yields, dirty_or_low_entries;
  uint64_t sentinel_dispatches, sentinel_outside_handler, resume_restorations;
  uint64_t null_pc_exits, starvation_services, mid_block_refusals;
  uint64_t max_insns_between_services;
  uint64_t blocks, insns;  // interpreted runs and the instructions they ran
};
PsxDispatchCounters psx_dispatch_counters(void);

// The refusal that ended a run after its first instruction.
struct PsxDispatchMidBlock {
  uint32_t entry_pc, ra, sp;
  uint64_t executed;
  uint32_t last_pc, last_word;
  const char* message;
};
PsxDispatchMidBlock psx_dispatch_mid_block(void);

// One slot of the dispatch statistics table (262,144 slots).
struct PsxDispatchStat {
  uint32_t pc;  // physical; 0 = free
  uint32_t last_ra;
  uint64_t hits, insns, fresh;
  uint32_t occupancy;
  uint8_t verdict;
};
// The table, or null before the first recorded entry.
const PsxDispatchStat* psx_dispatch_stats_table(uint32_t* slots);
// Entry bitmaps: one bit per RAM word (index physical >> 7, bit (pc >> 2) &
// 31); segment 0 = all, 1 KUSEG, 2 KSEG0, 3 KSEG1. Null before first use.
const uint32_t* psx_dispatch_entry_bitmap(int segment);
// Clears the entry bits of every segment for the words of [phys, phys +
// length) (whole groups of 32 words).
void psx_dispatch_entry_bits_clear(uint32_t phys, uint32_t length);
