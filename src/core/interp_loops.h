// Loops the run loop may pass through in one step: short loops of plain
// instructions (register arithmetic, loads, branches that leave the loop)
// whose every round, once two rounds met the same state, repeats until an
// event or a counter ends it. What the body may do is decided here from its
// words; the run loop checks the rest (state equal at two visits of the
// head, no call out of its fast state in between) before it skips.
#pragma once
#include <cstdint>

constexpr uint32_t kInterpLoopMaxWords = 16;  // head .. back branch + its delay slot

struct InterpLoop {
  uint32_t head, branch;  // branch == 0: empty entry
  uint8_t skippable;
  uint8_t n_words;
  // Visits whose state did not repeat in a row, and runs of the fast path
  // that still leave this loop alone (a loop that keeps changing state,
  // such as a checksum over a buffer, costs a compare per round).
  uint16_t misses, cooldown;
  uint8_t n_counters, n_compares;
  // Registers whose only write is one `addiu r, r, step` and that only that
  // addiu and BEQ/BNE read; each round adds `step`.
  struct Counter {
    uint8_t reg;
    int32_t step;
  } counters[2];
  // BEQ/BNE of a counter against a register the body never writes (r0
  // included): the rounds a skip may cover stop short of equality.
  struct Compare {
    uint8_t counter;  // index into counters
    uint8_t other;
  } compares[4];
  // A counter kept in RAM, as unoptimised code keeps a local (has_mem): the
  // word at base register mem_base + mem_off (mem_base unwritten by the
  // body) that the body's only store (a SW) writes back, each round, as the
  // value an LW of it read plus mem_step. The values loaded from it reach
  // only ADDIU, that store and the compares below, whose result only
  // branches test.
  uint8_t has_mem, mem_base;
  int16_t mem_off;
  int32_t mem_step;
  // SLT/SLTI/SLTU/SLTIU of the counter's word (as it was at the round's
  // start, plus add) against an immediate or a register the body never
  // writes: the rounds a skip may cover stop short of a change of answer.
  uint8_t n_mem_compares;
  struct MemCompare {
    uint8_t is_unsigned, other;  // other: the register, 0xFF for the immediate
    uint8_t counter_right;       // other < counter (else counter < other)
    int32_t add, imm;
  } mem_compares[4];
  // The body's loads (LB, LH, LW, LBU, LHU): base register, offset, width;
  // n_loads 0xFF when there are more than the record holds.
  uint8_t n_loads;
  // base_set: what the body does to the base register before the load
  // (unoptimised code builds an I/O address there with LUI and ORI): 0
  // nothing (its value at the round's start), 1 it becomes base_value, 2
  // anything else.
  struct Load {
    uint8_t base, size, base_set;
    int16_t offset;
    uint32_t base_value;
  } loads[4];
  // At the last check of its I/O reads: the scheduler's quiet syncs and
  // deadline (a round passes only when each of its I/O reads was quiet and
  // the deadline stayed, so the cycles between two visits are one round's).
  uint64_t io_quiet, io_deadline;
  uint32_t words[kInterpLoopMaxWords];
};

// Decodes the loop whose head is `head` and whose back branch (to head) is at
// `branch`, words read through psx_interp_fetch.
void psx_interp_loop_analyze(uint32_t head, uint32_t branch, InterpLoop* out);

// Rounds that can run from the register state `gpr` with every compare of a
// counter answering as in the last round, less a margin of two (a counter
// may be read before or after its addiu in a round); ~0 with no compare.
// mem: the RAM counter's word now (has_mem).
uint64_t psx_interp_loop_room(const InterpLoop& loop, const uint32_t* gpr, uint32_t mem = 0);

// The RAM counter's address from the register state gpr; 0 when it is not a
// word of RAM, or another load of the body may read any of its bytes.
uint32_t psx_interp_loop_mem_address(const InterpLoop& loop, const uint32_t* gpr);

// Poll loops over I/O registers: a round whose loads read quiet status
// registers (psx_mmio_reads_passed) calls out of the fast state once per such
// load and otherwise repeats like a loop over memory. Asked at each visit of
// the loop's head: the I/O loads of one round from the register state gpr,
// 0 with none, ~0u when one may not be passed over, the loads cannot all be
// checked, or the round since the last ask was not one whose I/O reads all
// left the devices alone (psx_sched_sync_quiet) under the same deadline.
// *until: the cycle before which the reads read alike (~0: no limit; a
// busy drawing engine's end for GPUSTAT).
uint32_t psx_interp_loop_io_reads(InterpLoop& loop, const uint32_t* gpr, uint64_t* until);
// n rounds were passed: their I/O reads are counted as made.
void psx_interp_loop_io_passed(const InterpLoop& loop, const uint32_t* gpr, uint64_t n);
// Off: loops with I/O reads are never passed (on by default).
extern int32_t psx_interp_loop_io_enabled;
