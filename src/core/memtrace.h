// Memory trace: records every guest bus access of a stretch of code and
// replays it (recorded read values served, accesses compared), plus the
// lockstep arming and bookkeeping that uses the trace. Trace mode variables
// (psx_dispatch_trace_state, psx_dispatch_replay_mode) are in psx_runtime.h.
#pragma once
#include <cstddef>
#include <cstdint>

#include "psx_runtime.h"

extern "C" {
// Mismatch kinds reported by a replay.
#define PSX_TRACE_MISMATCH_READ_ADDR 1u
#define PSX_TRACE_MISMATCH_WRITE_ADDR 2u
#define PSX_TRACE_MISMATCH_WRITE_VALUE 3u
#define PSX_TRACE_CAPACITY 65536u

// Clears the trace, its flags, the lockstep arming and counters (start-up, tests).
void psx_dispatch_trace_reset(void);

int32_t psx_dispatch_trace_record_begin(void);
int32_t psx_dispatch_trace_record_end(uint32_t* ops_out, int32_t* irq_out);
void psx_dispatch_trace_mark_io(void);
int32_t psx_dispatch_trace_replay_begin(void);
int32_t psx_dispatch_trace_replay_end(uint32_t* replayed_out, uint32_t* kind_out, uint32_t* pc_out,
                                      uint32_t* addr_out, uint32_t* expected_out, uint32_t* actual_out);
void psx_dispatch_trace_abort(void);
// Bus hooks: size is 1, 2 or 4. Replaying, the read returns the recorded value.
uint32_t psx_dispatch_trace_read(uint32_t address, int32_t size, uint32_t value);
void psx_dispatch_trace_write(uint32_t address, int32_t size, uint32_t value);
void psx_dispatch_trace_irq_note(void);
// The context whose pc a mismatch reports (default: the bus's diagnostic context).
void psx_dispatch_trace_attach_context(PsxCpuContext* ctx);

void psx_dispatch_host_access_begin(void);
void psx_dispatch_host_access_end(void);
int32_t psx_dispatch_host_access_depth(void);

// Lockstep checks: windows set by the debug commands, arming around static calls.
void psx_dispatch_lockstep_set_frames(uint32_t first, uint32_t last);
void psx_dispatch_lockstep_set_option(uint32_t word);
void psx_dispatch_lockstep_func_set_frames(uint32_t first, uint32_t last);
void psx_dispatch_lockstep_func_set_dry(int32_t flag);
// Around a static game call (target = the called pc): before and after.
void psx_dispatch_lockstep_func_before_call(uint32_t target);
void psx_dispatch_lockstep_func_after_call(uint32_t target);
int32_t psx_dispatch_lockstep_json(char* buffer, size_t size);
int32_t psx_dispatch_lockstep_func_json(char* buffer, size_t size);

struct PsxLockstepFuncCounters {
  uint64_t checked, skipped_irq, skipped_overflow, skipped_unhandled, skipped_conflict, skipped_disabled;
};
void psx_dispatch_lockstep_func_counters(PsxLockstepFuncCounters* out);
}
