// One-record logs of code run from dirty RAM: the last dirty block entered,
// the last control transfer out of interpreted code and the last
// interpreted instruction, each with the number of records ever logged.
// The dispatcher and interpreter call the writers where a maintainer wants
// them; the debug server reads the latest record.
#pragma once
#include <cstdint>

extern "C" {
struct PsxDirtyBlockRecord {
  uint64_t seq;
  uint32_t target, ra, a0, a1, a2, a3, sp, t0, t1, t2, frame;
};
struct PsxDirtyFlowRecord {
  uint64_t seq;
  uint32_t pc, target, ra, a0, a1, a2, a3, sp, frame;
};
struct PsxDirtyInsnRecord {
  uint64_t seq;
  uint32_t pc, insn, next_pc, target, before_s0, after_s0;
  uint32_t sp, ra, v0, v1, a0, a1, a2, a3, t0, t1, t2, at, k0, k1;
  uint32_t current_tcb, task_ptr, task_mode, task_submode, frame;
  uint8_t transferred;
};

// Writers: the record's seq is set to the running total.
void psx_dispatch_log_dirty_block(const PsxDirtyBlockRecord* record);
void psx_dispatch_log_dirty_flow(const PsxDirtyFlowRecord* record);
void psx_dispatch_log_dirty_insn(const PsxDirtyInsnRecord* record);
// Readers: the total, and the latest record into last (left alone while the
// total is 0; last may be null).
uint64_t psx_dirty_block_log(PsxDirtyBlockRecord* last);
uint64_t psx_dirty_flow_log(PsxDirtyFlowRecord* last);
uint64_t psx_dirty_insn_log(PsxDirtyInsnRecord* last);
void psx_dirty_logs_reset(void);
}
