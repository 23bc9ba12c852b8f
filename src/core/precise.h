// Precise slices and interpreted ranges: guest code run instruction by
// instruction through the interpreter, so that an interrupt lands on the
// exact instruction (slices) or a stretch of code runs with static dispatch
// suppressed (ranges). psx_interp_precise_slice and psx_precise_slice_armed
// are declared in psx_runtime.h (translated code uses them).
#pragma once
#include <cstdint>

#include "psx_runtime.h"

extern "C" {
// Reads PSX_PRECISE_SLICE ("1" as first character arms the slices).
void psx_interp_precise_slice_init(void);
// 1 while a slice runs.
int32_t psx_interp_precise_slice_active(void);

// Runs guest code from start until it reaches end, interpreting everything
// inside [start, end); 1 on success, else 0 with the status record filled.
int32_t psx_interp_run_range(PsxCpuContext* ctx, uint32_t start, uint32_t end, uint32_t max_insns);
}

// Status of the last interpreted range that failed. Status: 1 pc 0, 2 left
// the range, 3 unwind pending, 4 instruction budget, 5 not executable,
// 6 refused arguments, 7 a nested call did not come back.
struct PsxRangeRunStats {
  uint32_t status, pc, start, end, ra, nested_pc, insns;
};
void psx_dispatch_window_run_stats(PsxRangeRunStats* out);

// The last slice. Reason: 0 none, 1 reached a dispatchable address,
// 2 refused instruction, 3 unwind pending, 4 iteration cap.
struct PsxSliceStats {
  uint32_t entry_pc, entry_word, exit_pc, reason, iterations;
  uint32_t istat, imask, sr;  // at the slice's entry
  uint8_t deliverable_at_entry, dispatchable, dirty, in_text, serviced;
  uint64_t slices, interrupts;
};
PsxSliceStats psx_interp_precise_slice_stats(void);
// Resets the slice state and cached switches (tests).
void psx_interp_precise_reset(void);
