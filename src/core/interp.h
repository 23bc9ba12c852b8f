// MIPS R3000 interpreter: executes guest instructions against the CPU
// context with the same timing model as translated code (one cycle per
// instruction through the load-overlap bookkeeping, timed loads, multiply,
// divide and GTE interlocks, instruction-cache refills).
#pragma once
#include <cstdint>

#include "psx_runtime.h"

extern "C" {
// Executes the instruction `word` at pc; a branch or jump runs together with
// its delay slot. 0: sequential, *next_pc = pc + 4. 1: control transferred
// (taken or not), an exception entered, or the step was refused; the new pc
// is in ctx->pc (refusals set the refusal record).
uint32_t psx_interp_step(PsxCpuContext* ctx, uint32_t pc, uint32_t word, uint32_t* next_pc);
// The instruction word at pc: RAM through the mirror mask, the BIOS image,
// the scratchpad, the used part of a mod arena; else 0.
uint32_t psx_interp_fetch(uint32_t pc);
// Instruction fetches the console answers with a bus error (the
// scratchpad, the gaps of the I/O region and every address that maps
// nothing: past RAM's mirrors, the expansion region without a device, KSEG2;
// not the used part of a mod arena): psx_interp_fetch_faults says whether pc
// is one, and psx_interp_fetch_bus_error enters the exception (IBE, EPC =
// pc, BadVaddr left alone).
int psx_interp_fetch_faults(uint32_t pc);
void psx_interp_fetch_bus_error(PsxCpuContext* ctx, uint32_t pc);

// The visible load delay of kernel code (one pending load at a time).
void psx_interp_load_delay_commit(PsxCpuContext* ctx);
void psx_interp_load_delay_clear(void);
// Record: register, value, passed, pending.
void psx_interp_load_delay_save(uint32_t out[4]);
void psx_interp_load_delay_restore(const uint32_t in[4]);
int psx_interp_load_delay_pending(void);

// Instructions executed by the interpreter (delay slots included).
uint64_t psx_interp_insn_count(void);

// Instructions run since the interpreter or the dispatcher last ran the
// interrupt service; marking restarts the count.
uint64_t psx_interp_insns_since_service(void);
void psx_interp_mark_serviced(void);

// Refusals: encodings the interpreter does not execute (a control transfer
// in a delay slot). Other unsupported encodings raise the guest's Reserved
// Instruction exception instead.
int psx_interp_refused(void);
void psx_interp_clear_refused(void);
struct PsxInterpRefusal {
  uint64_t count;
  uint32_t last_pc, last_word;
  const char* message;
};
PsxInterpRefusal psx_interp_refusal_record(void);

// Executed-code bitmaps (one bit per RAM word, one per 4 KiB page); null
// until the first instruction runs from RAM.
const uint32_t* psx_interp_exec_word_bits(void);
const uint32_t* psx_interp_exec_page_bits(void);
void psx_interp_exec_bits_clear(void);
// Clears the bits of the whole pages covering [phys, phys + length).
void psx_interp_exec_bits_clear_range(uint32_t phys, uint32_t length);

// Nonzero when translated code is linked: the interpreter then hands
// control transfers to code with a translated entry back to its caller.
extern int32_t psx_interp_translation_linked;

// 0 sends every instruction through the general executor instead of the
// run loop's fast path (diagnosis and equivalence checks); 1 by default.
extern int32_t psx_interp_fast_enabled;

// 0 runs every round of a side-effect-free loop one by one instead of
// passing the rounds that repeat in one step; 1 by default.
extern int32_t psx_interp_loop_skip_enabled;
// 0 runs each decoded block from the run loop's block entry instead of
// going from a block's transfer straight into the next block the transfer
// reached before (see interp_fast.h, chains); 1 by default.
extern int32_t psx_interp_chain_enabled;
// Skipped idle rounds also pass interrupt polls with nothing to do and the
// scheduler's deadline cap (see interp_fast.h, LoopIdle); 0 keeps them inside
// both.
extern int32_t psx_interp_loop_idle_enabled;
// A byte-store callback that stores to RAM and the scratchpad exactly as the
// bus's own does (it only intercepts I/O addresses, as the machine's TTY
// port does): the fast path's unobserved RAM stores through it stay in the
// fast state, as those of the bus's own callback do.
extern void (*psx_interp_write8_bus_alias)(uint32_t address, uint32_t value);
// Loop rounds passed in one step: skips made and instructions they covered.
struct PsxInterpLoopStats {
  uint64_t skips;
  uint64_t insns;
  uint64_t idle_skips;  // skips that passed an interrupt poll or the deadline
};
PsxInterpLoopStats psx_interp_loop_stats(void);
// Transfers the fast path made straight from one decoded block into the next
// (chains) since start-up.
uint64_t psx_interp_chain_hops(void);

// ---- The function being run -----------------------------------------------------
// psx_current_func follows interpreted calls: a call (JAL, JALR with a link
// register), once its delay slot has run, names the function it enters and
// keeps the caller's name with its return address in a frame; a jump through
// a register to that address (the return) names the caller again. An
// exception entered by the interpreter keeps a frame too (ret bit 0 set),
// left by the handler's RFE. The frames wrap: the newest overwrites the
// oldest, so code that never returns cannot grow them.
struct PsxFuncFrame {
  uint32_t ret;   // return address; bit 0: an exception's frame; 2: none
  uint32_t func;  // the caller's psx_current_func
};
enum { PSX_FUNC_FRAMES = 64 };
struct PsxFuncStack {
  PsxFuncFrame frames[PSX_FUNC_FRAMES];
  uint32_t top;  // index of the innermost frame (modulo PSX_FUNC_FRAMES)
};
extern PsxFuncStack psx_func_stack;
// Empties the frames (start-up, a loaded state, an unwind to the run loop).
void psx_func_stack_reset(void);
// Code going on at pc that no interpreted jump reached (a hooked or
// translated function gave it back): when pc is the return address of a
// call in the frames, that call returned and its caller is named again (1);
// else nothing changes (0).
int32_t psx_func_return(uint32_t pc);

// The key the dispatch tables know the function at pc by: the physical
// address of kernel code (low RAM's first 64 KiB, the BIOS ROM), the
// virtual address of the rest.
inline uint32_t psx_func_key(uint32_t pc) {
  const uint32_t phys = pc & 0x1FFFFFFFu;
  return phys - 0x10000u < 0x1FC00000u - 0x10000u ? pc : phys;
}

// The current function and the innermost frame, to be put back when a
// nested run (the dispatch loop, an interrupt's handler) is left.
struct PsxFuncMark {
  uint32_t func, top;
};
inline PsxFuncMark psx_func_mark(void) { return PsxFuncMark{psx_current_func, psx_func_stack.top}; }
inline void psx_func_back_to(PsxFuncMark m) {
  psx_current_func = m.func;
  psx_func_stack.top = m.top;
}

// Resets the module state (delayed load, refusal record, counters, the
// frames of the function being run).
void psx_interp_init(void);
}

// Why psx_interp_run stopped.
enum class InterpStop : uint32_t {
  Transfer,   // a control transfer landed on a target the caller must see
  StopPc,     // reached stop_pc sequentially or by a transfer
  Budget,     // executed max instructions
  Refused,    // refusal record set (ctx->pc = 0)
  Escape,     // an unwind is pending
};

// The fast path of the dispatcher: interprets from pc until stop_pc, a
// control transfer for which `want_stop(target)` would answer yes (only
// asked when a translation is linked), or max instructions. Polls interrupts
// at control transfers when one is deliverable and at least every 4096
// instructions. ctx->pc holds the pc to continue at; *executed counts the
// instructions run.
struct InterpRunResult {
  InterpStop stop;
  uint32_t executed;
};
InterpRunResult psx_interp_run(PsxCpuContext* ctx, uint32_t pc, uint32_t stop_pc, uint32_t max);
