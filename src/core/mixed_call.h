// Calls from interpreted code into translated functions and nested runs of
// interpreted callees. While a translation is linked, a JAL (or JALR with
// rd = 31) that the interpreter meets outside replay, precise slices and the
// interpreter window is made as a host call: the translated function through
// the game table, else the callee through a nested BIOS dispatch run that
// stops at the return address. The register state at the return is checked
// against the call; a mismatch, or a host stack running short, unwinds to
// the dispatch loops.
#pragma once
#include <cstdint>

#include "psx_runtime.h"

extern "C" {

// Result codes of the last nested interpreted call.
enum {
  PSX_NESTED_UNWIND = 11,    // an unwind was pending after the callee
  PSX_NESTED_MOVED = 12,     // the callee left a pc to continue at
  PSX_NESTED_RETURNED = 13,  // the callee returned to the return address
};

// Outcome codes of a call (also those of the call/return watch): kept
// interpreting at the target (replay, precise slice, interpreter window);
// after a call taken by the game table (2..5) or an overlay shard (7..10):
// unwind pending, a pc left to continue at, return check failed, resumed
// cleanly; the nested run's codes 11..13; continued at the target (code
// written at run time). PSX_CALL_STEP_ENDED is added when the service at
// the return moved the pc.
enum {
  PSX_CALL_KEPT_INTERPRETING = 1,
  PSX_CALL_MIXED_UNWIND = 2,
  PSX_CALL_MIXED_LEFT_PC = 3,
  PSX_CALL_MIXED_CHECK_FAILED = 4,
  PSX_CALL_MIXED_RESUMED = 5,
  PSX_CALL_OVERLAY_UNWIND = 7,
  PSX_CALL_OVERLAY_RESUMED = 10,
  PSX_CALL_CONTINUED_AT_TARGET = 14,
  PSX_CALL_STEP_ENDED = 256,
};

// The call rules after the delay slot of the call at pc (word) has run:
// sets ctx->pc to where execution goes on (the target when the callee is to
// be interpreted in line, the return address after a clean call, or the pc
// an unwind or a mismatch chose) and returns the outcome code. Always a
// control transfer for the caller.
uint32_t psx_interp_call(PsxCpuContext* ctx, uint32_t pc, uint32_t word, uint32_t target);

// Without a translation, while the entry watch (core/dispatch_miss.h) is
// armed: the call (JAL, JALR) or jump (JR) at pc, whose delay slot has run,
// as a function entry. Calls outside replay, precise slices and the
// interpreter window, and jumps to a watched entry, go to the function-entry
// hook; a mod entry hook may then replace the function (the context pc is
// its return address), and an overlay shard that covers the target runs it
// under the call rules. Otherwise, and for every other jump, the callee is
// interpreted: the context pc is the target. Targets the dispatch loop stops
// the interpreter for are left to it, which reports them itself.
void psx_interp_call_entry(PsxCpuContext* ctx, uint32_t pc, uint32_t word, uint32_t target);

// A call into the translated function at target, when the game table has a
// valid row for it: 1 when it took the call (or asked for an unwind because
// the host stack is short), else 0.
int32_t psx_interp_mixed_call(PsxCpuContext* ctx, uint32_t target);
// After a taken call: 0 when r29 and r31 are those of the call, else 1 with
// an unwind requested and the context pc at r31. With an unwind pending:
// 0 once it has arrived at the call's return (cleared), else 1.
int32_t psx_interp_return_check(PsxCpuContext* ctx, uint32_t return_address, uint32_t sp);
// Continues at the return address after a clean call, with an interrupt
// service there: 0 with *out = return address, or 1 when an unwind is
// pending or the service moved the pc.
int32_t psx_interp_resume_after_call(PsxCpuContext* ctx, uint32_t return_address, uint32_t* out);
// Runs the callee at target to its return through psx_bios_run_until: 0 with
// *out = return address, or 1 (context pc set) for codes 11 and 12.
int32_t psx_interp_call_nested(PsxCpuContext* ctx, uint32_t target, uint32_t return_address, uint32_t* out);
// Code written at run time above the kernel's 64 KiB: interpreted in line.
int32_t psx_interp_target_dirty(uint32_t target);

struct PsxMixedCallCounters {
  uint64_t translated_calls;  // calls taken by translated functions
  uint64_t nested_calls;      // callees run by a nested dispatch run
  uint64_t in_line;           // callees interpreted in line
  uint64_t stack_unwinds;     // calls refused for a short host stack
  uint64_t mismatches;        // returns whose r29 or r31 differed
  uint64_t null_resumes;      // services that left the pc 0 at a return
  uint64_t entries;           // interpreted calls and jumps reported as function entries
  uint64_t shard_entries;     // of them, run by an overlay shard
};
PsxMixedCallCounters psx_interp_mixed_counters(void);
// 11, 12 or 13 for the last nested call (0 before the first).
int32_t psx_interp_nested_result(void);
void psx_interp_mixed_reset(void);
}
