// What the interpreter's translation units share: interp.cpp (the general
// executor, the run loop and the interface of interp.h), interp_fast.cpp and
// interp_fast_kernel.cpp (the fast path, see interp_fast.h, for runs without
// and with kernel code). The run loop's state, the instruction helpers both
// paths use and the outcomes they report.
#pragma once
#include "core/interp.h"
#include "core/bus_links.h"
#include "core/core_links.h"
#include "core/guest_memory.h"
#include "core/mixed_call.h"

#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/bios_hooks.h"
#include "core/code_pages.h"
#include "core/dispatch.h"
#include "core/dispatch_diag.h"
#include "core/dispatch_miss.h"
#include "core/draw_clamp.h"
#include "core/icache.h"
#include "core/interp_blocks.h"
#include "core/interp_deps.h"
#include "core/interp_loops.h"
#include "core/precise.h"
#include "core/sched.h"
#include "diag/diag.h"

namespace psx_interp_detail {

constexpr uint32_t kExcAdEL = 4;
constexpr uint32_t kExcAdES = 5;
constexpr uint32_t kExcIBE = 6;
constexpr uint32_t kExcDBE = 7;
constexpr uint32_t kExcSyscall = 8;
constexpr uint32_t kExcReserved = 10;
constexpr uint32_t kExcCopUnusable = 11;
constexpr uint32_t kExcOverflow = 12;

// SR's enable bit (CU0..CU3) of coprocessor n is set.
inline bool cop_usable(const PsxCpuContext* ctx, uint32_t n) {
  return (ctx->cop0[PSX_COP0_SR] >> (28 + n)) & 1;
}
// A COP0 command word of the TLB (TLBR, TLBWI, TLBWR, TLBP).
inline bool is_tlb_command(uint32_t w) {
  const uint32_t fn = w & 0x3F;
  return fn == 0x01 || fn == 0x02 || fn == 0x06 || fn == 0x08;
}

constexpr uint32_t kMaxRamBytes = 0x800000;

struct InterpState {
  // Visible load delay of kernel code.
  int32_t ld_pending;
  int32_t ld_passed;
  uint32_t ld_reg;
  uint32_t ld_value;
  // Refusal record.
  uint8_t refused;
  uint32_t refused_pc, refused_word;
  const char* refused_msg;
  uint64_t refusal_count;
  // Instructions executed.
  uint64_t insn_count;
  // Executed-code bitmaps (allocated on first use).
  uint32_t* exec_words;   // one bit per RAM word
  uint32_t exec_pages[kMaxRamBytes / 4096 / 32];
  // Direct-mapped by word index: pc | 1 for a recent pc whose executed bit
  // is known to be set (0 = none), so a loop's words skip the bitmap.
  uint32_t noted[1024];
  // An RFE ran since the dispatcher last looked.
  int32_t rfe_seen;
  // Instruction count at the last interrupt service.
  uint64_t insn_at_service;
  // Loops the fast path met, direct-mapped by back-branch address.
  InterpLoop loops[64];
  uint64_t loop_skips, loop_skipped_insns, loop_idle_skips;
  // Chain hops (see interp_fast.h).
  uint64_t chain_hops;
};

extern InterpState g;

inline bool is_kernel_pc(uint32_t pc) {
  uint32_t phys = pc & 0x1FFFFFFF;
  return phys < 0x10000 || (phys >= 0x1FC00000 && phys < 0x1FC80000);
}

// One instruction cycle, committed at once (the interpreter has no batch of
// its own): nothing in replay mode, scaled when the guest runs slower.
__attribute__((always_inline)) inline void charge_cycle() {
  if (__builtin_expect(psx_cycle_scale != 0x10000, 0)) {
    if (psx_dispatch_replay_mode) return;
    psx_cpu_add_cycles_scaled(1);
    return;
  }
  if (__builtin_expect(psx_sched_pending != 0 || psx_dispatch_replay_mode || psx_sched_conservative, 0)) {
    if (psx_dispatch_replay_mode) return;
    psx_cpu_commit_cycles(1);
    return;
  }
  psx_cycle_count += 1;
  if (__builtin_expect(!psx_sched_in_events && (psx_sched_deadline == 0 || psx_cycle_count >= psx_sched_deadline), 0))
    psx_sched_run_events();
}

// The tick of every non-load instruction (generated-code interface timing).
__attribute__((always_inline)) inline void tick(PsxCpuContext* ctx, uint32_t flags, uint32_t rs, uint32_t rt, uint32_t rd) {
  uint8_t* lo = ctx->load_overlap;
  uint8_t i = ctx->overlap_index;
  if (lo[i] != 0)
    lo[i]--;
  else
    charge_cycle();
  if (flags) {
    // Slot 32 stands in for r0, whose slot carries a cancelled countdown.
    if (flags & 1) lo[rs ? rs : 32] = 0;
    if (flags & 2) lo[rt ? rt : 32] = 0;
    if (flags & 4) lo[rd ? rd : 32] = 0;
    if (flags & 8) lo[31] = 0;
  }
  const uint8_t r = ctx->pending_load_reg;
  lo[r] = (uint8_t)ctx->pending_load_overlap;
  if (__builtin_expect(r != PSX_REG_NONE, 0)) {
    ctx->last_load_reg = r;
    ctx->overlap_index |= (uint8_t)(r & 31);
    ctx->pending_load_reg = PSX_REG_NONE;
  } else if (ctx->last_load_reg != PSX_REG_NONE) {
    ctx->last_load_reg = PSX_REG_NONE;
  }
}

inline uint32_t touch_mask(uint32_t flags, uint32_t rs, uint32_t rt) {
  uint32_t m = 0;
  if (flags & 1) m |= 1u << rs;
  if (flags & 2) m |= 1u << rt;
  return m;
}

inline bool load_delay_on() {
  int32_t sw = psx_cpu_load_delay_switch;
  if (sw < 0) {
    sw = psx_core_links.bus.load_delay_enabled() ? 1 : 0;
    psx_cpu_load_delay_switch = sw;
  }
  return sw != 0;
}

// Timing of a scratchpad load: the instruction cycle and no wait states.
inline void scratch_load_timing(PsxCpuContext* ctx, uint32_t rt, uint32_t mask) {
  if (!load_delay_on()) return;
  uint8_t* lo = ctx->load_overlap;
  uint8_t i = ctx->overlap_index;
  if (lo[i] != 0)
    lo[i]--;
  else
    psx_cpu_add_cycles(1);
  psx_cpu_clear_touched(ctx, mask);
  uint8_t r = ctx->pending_load_reg;
  if (r == rt) r = 0;
  lo[r] = (uint8_t)ctx->pending_load_overlap;
  ctx->last_load_reg = r;
  ctx->overlap_index |= (uint8_t)(r & 31);
  lo[ctx->overlap_index] = 0;
  ctx->overlap_index = 0;
  ctx->pending_load_overlap = 0;
  ctx->pending_load_reg = (uint8_t)rt;
}

// The scratchpad buffer (fixed for the whole run).
inline uint8_t* scratchpad() {
  static uint8_t* pad = nullptr;
  if (__builtin_expect(pad == nullptr, 0)) pad = psx_mem_scratchpad();
  return pad;
}

// Loads that must reach the bus: the dispatch memory trace, a data shard's
// recording, or the record frame's read watch.
inline bool slow_loads() {
  return psx_dispatch_trace_state || datashard_recording || psx_bus_links.record_frame_read != nullptr;
}

// Word and halfword loads: RAM and the scratchpad directly, else the bus.
__attribute__((always_inline)) inline uint32_t load32(PsxCpuContext* ctx, uint32_t addr, uint32_t rt, uint32_t mask) {
  uint32_t phys = addr & 0x1FFFFFFF;
  if (__builtin_expect(!slow_loads() && addr < 0xC0000000u, 1)) {
    uint32_t w;
    if (phys < kMaxRamBytes) {
      if (load_delay_on()) psx_cpu_load_timing_on(ctx, rt, mask);
      std::memcpy(&w, psx_ram_base + (phys & psx_ram_mask), 4);
      return w;
    }
    if ((phys & 0x1FFFFC00) == 0x1F800000) {
      scratch_load_timing(ctx, rt, mask);
      std::memcpy(&w, scratchpad() + (phys & 0x3FF), 4);
      return w;
    }
  }
  return psx_core_links.bus.load32_timed(ctx, addr, rt, mask);
}

inline uint32_t load16(PsxCpuContext* ctx, uint32_t addr, uint32_t rt, uint32_t mask) {
  uint32_t phys = addr & 0x1FFFFFFF;
  if (__builtin_expect(!slow_loads() && addr < 0xC0000000u, 1)) {
    uint16_t h;
    if (phys < kMaxRamBytes) {
      if (load_delay_on()) psx_cpu_load_timing_on(ctx, rt, mask);
      std::memcpy(&h, psx_ram_base + (phys & psx_ram_mask), 2);
      return h;
    }
    if ((phys & 0x1FFFFC00) == 0x1F800000) {
      scratch_load_timing(ctx, rt, mask);
      std::memcpy(&h, scratchpad() + (phys & 0x3FF), 2);
      return h;
    }
  }
  return psx_core_links.bus.load16_timed(ctx, addr, rt, mask) & 0xFFFF;
}

inline uint32_t load8(PsxCpuContext* ctx, uint32_t addr, uint32_t rt, uint32_t mask) {
  uint32_t phys = addr & 0x1FFFFFFF;
  if (__builtin_expect(!slow_loads() && addr < 0xC0000000u, 1)) {
    if (phys < kMaxRamBytes) {
      if (load_delay_on()) psx_cpu_load_timing_on(ctx, rt, mask);
      return psx_ram_base[phys & psx_ram_mask];
    }
    if ((phys & 0x1FFFFC00) == 0x1F800000) {
      scratch_load_timing(ctx, rt, mask);
      return scratchpad()[phys & 0x3FF];
    }
  }
  return psx_core_links.bus.load8_timed(ctx, addr, rt, mask) & 0xFF;
}

inline void set_reg(PsxCpuContext* ctx, uint32_t r, uint32_t v) {
  ctx->gpr[r] = v;
  ctx->gpr[0] = 0;
}

// HI and LO of MULT, MULTU, DIV or DIVU (SPECIAL function fn) of a and b,
// and the multiplier's latency. Division does not trap: by zero and
// 0x80000000 / -1 give fixed results.
__attribute__((always_inline)) inline uint32_t muldiv_values(PsxCpuContext* ctx, uint32_t fn, uint32_t a,
                                                             uint32_t b) {
  if (fn == 0x18) {
    const int64_t p = (int64_t)(int32_t)a * (int64_t)(int32_t)b;
    ctx->lo = (uint32_t)p;
    ctx->hi = (uint32_t)((uint64_t)p >> 32);
    return psx_mul_cycles(a ^ (uint32_t)((int32_t)a >> 31));
  }
  if (fn == 0x19) {
    const uint64_t p = (uint64_t)a * (uint64_t)b;
    ctx->lo = (uint32_t)p;
    ctx->hi = (uint32_t)(p >> 32);
    return psx_mul_cycles(a);
  }
  if (fn == 0x1A) {
    const int32_t n = (int32_t)a, d = (int32_t)b;
    if (d == 0) {
      ctx->lo = n >= 0 ? 0xFFFFFFFFu : 1u;
      ctx->hi = (uint32_t)n;
    } else if ((uint32_t)n == 0x80000000u && d == -1) {
      ctx->lo = 0x80000000u;
      ctx->hi = 0;
    } else {
      ctx->lo = (uint32_t)(n / d);
      ctx->hi = (uint32_t)(n % d);
    }
    return 37;
  }
  ctx->lo = b == 0 ? 0xFFFFFFFFu : a / b;
  ctx->hi = b == 0 ? a : a % b;
  return 37;
}

void refuse(uint32_t pc, uint32_t word, const char* msg);

inline void write_delayed_load(PsxCpuContext* ctx) {
  if (g.ld_reg != 0) ctx->gpr[g.ld_reg] = g.ld_value;
  g.ld_pending = 0;
  g.ld_passed = 0;
}

void note_executed(uint32_t pc);

// The executed bit of pc is set; remembers pc in the filter. Code outside
// RAM (the BIOS ROM) has no bits and is remembered at once.
__attribute__((noinline)) void note_executed_slow(uint32_t pc);

__attribute__((always_inline)) inline void note_executed_fast(uint32_t pc) {
  if (__builtin_expect(g.noted[(pc >> 2) & 0x3FF] == (pc | 1), 1)) return;
  note_executed_slow(pc);
}

// Kinds of step outcome inside the executor.
enum Outcome : uint32_t {
  kSeq = 0,      // next instruction
  kBranch = 1,   // branch/jump: run the delay slot, then go to br_target
  kExc = 2,      // exception entered: ctx->pc = vector
  kRefused = 3,  // refusal record set
  kMoved = 4,    // ctx->pc set by a service (SYSCALL, interrupt taken)
};

// Enters the guest exception handler. epc_pc is the faulting instruction;
// branch_pc is the branch whose delay slot faulted (0 when none).
uint32_t enter_exception(PsxCpuContext* ctx, uint32_t code, uint32_t epc_pc, uint32_t branch_pc,
                         uint32_t coprocessor = 0);

// Instruction fetches from memory the interpreter reads directly: RAM
// through its mirrors (the first 8 MiB of KUSEG, KSEG0 and KSEG1) and the
// BIOS ROM.
inline bool fetch_in_memory(uint32_t pc) {
  const uint32_t phys = pc & 0x1FFFFFFFu;
  return pc < 0xC0000000u && (phys < kMaxRamBytes || phys - 0x1FC00000u < 0x80000u);
}
// Instruction fetches between the scratchpad and the BIOS ROM: the CPU
// cannot fetch from the scratchpad nor from the unmapped space between the
// I/O ports and expansion region 3 (a bus error, IBE, at that address);
// from the I/O ports and expansion region 3 it fetches what a word load
// there reads, and runs it.
inline bool fetch_off_memory(uint32_t pc) {
  return pc < 0xC0000000u && (pc & 0x1FFFFFFFu) - 0x1F800000u < 0x400000u;
}
// Every other fetch outside memory is a bus error too unless it reads the
// used part of a mod arena: the space past RAM's mirrors, the expansion
// region without a device, the gaps of KUSEG, KSEG0 and KSEG1, past the BIOS
// ROM, and KSEG2.
inline bool fetch_bus_error(uint32_t pc) {
  if (__builtin_expect(fetch_in_memory(pc), 1)) return false;
  const uint32_t phys = pc & 0x1FFFFFFFu;
  if (fetch_off_memory(pc)) return phys < 0x1F801000u || (phys >= 0x1F803000u && phys < 0x1FA00000u);
  uint32_t w;
  return !psx_core_links.bus.arena_word(pc, &w);
}

uint32_t address_error(PsxCpuContext* ctx, uint32_t code, uint32_t addr, uint32_t pc, uint32_t branch_pc);

// A data load or store at addr that reaches nothing of the memory map: a bus
// error (DBE) at the instruction, BadVaddr left as it was. RAM through its
// mirrors, the scratchpad and the I/O ports answer at once; the rest asks
// the bus, whose memory-control words size the expansion regions and the
// ROM. Stores while SR isolates the cache go to the cache, never the bus.
inline bool data_bus_error(const PsxCpuContext* ctx, uint32_t addr, bool store) {
  const uint32_t phys = addr & 0x1FFFFFFFu;
  if (__builtin_expect(addr < 0xC0000000u && (phys < kMaxRamBytes || phys - 0x1F801000u < 0x1000u), 1)) return false;
  if ((phys & 0x1FFFFC00u) == 0x1F800000u && addr < 0xA0000000u) return false;
  if (store && (ctx->cop0[PSX_COP0_SR] & (1u << 16))) return false;
  return psx_core_links.bus.data_unmapped(addr) != 0;
}

// Runs the interrupt service after a COP0 write that may leave a software
// interrupt pending and enabled.
uint32_t after_cop0_write(PsxCpuContext* ctx, uint32_t pc);

// Transfers the function-entry watch may report: JAL, JALR and JR.
inline bool entry_transfer(uint32_t w) { return (w >> 26) == 0x03 || (w & 0xFC00003Eu) == 0x00000008u; }
// The fast path leaves a JALR (jump false) or JR to the general executor
// while the entry watch could report it: calls for any watch, jumps only
// while watched addresses exist.
inline bool entry_watched_transfer(bool jump) { return psx_dispatch_entry_watch > (jump ? 1 : 0); }

// The function being run (see psx_func_stack), as the interpreted
// transfers move it; both executors call these once the delay slot ran.
// A frame's ret when it holds none (no jump target, no exception's mark).
constexpr uint32_t kFuncNoFrame = 2;
// A call returning to ret enters target.
__attribute__((always_inline)) inline void func_call(uint32_t ret, uint32_t target) {
  PsxFuncStack& s = psx_func_stack;
  const uint32_t i = (s.top + 1) & (PSX_FUNC_FRAMES - 1);
  s.top = i;
  s.frames[i] = PsxFuncFrame{ret, psx_current_func};
  psx_current_func = psx_func_key(target);
}
// A jump through a register that is no return to the innermost frame: a
// return past frames left behind (a long jump, a callee that never
// returned), or no return at all.
__attribute__((noinline)) bool func_jump_deeper(uint32_t target);
// A jump through a register to target: the return of the innermost call
// when target is its return address. True when it returned.
__attribute__((always_inline)) inline bool func_jump(uint32_t target) {
  PsxFuncStack& s = psx_func_stack;
  PsxFuncFrame& f = s.frames[s.top];
  if (__builtin_expect(f.ret != target, 0)) return func_jump_deeper(target);
  psx_current_func = f.func;
  f.ret = kFuncNoFrame;
  s.top = (s.top - 1) & (PSX_FUNC_FRAMES - 1);
  return true;
}
// The transfer word w at pc, completed to target: a call or a jump through a
// register moves the function being run. (The transfers of opcode 0 are JR
// and JALR, those above 3 the conditional branches.)
__attribute__((always_inline)) inline void func_transfer(uint32_t pc, uint32_t w, uint32_t target) {
  const uint32_t op = w >> 26;
  if (__builtin_expect(op > 0x03, 1)) return;
  if (op == 0x03 || (op == 0 && (w & 1) && (w & 0xF800u)))  // JAL, JALR with a link register
    func_call(pc + 8, target);
  else if (op == 0)
    func_jump(target);
}


inline bool irq_deliverable(const PsxCpuContext* ctx) {
  const uint32_t sr = ctx->cop0[PSX_COP0_SR];
  return (sr & 1) && (ctx->cop0[PSX_COP0_CAUSE] & sr & 0x700);
}


enum FastExit : uint32_t {
  kFxGeneral,   // pc holds an instruction for the general executor (or the budget ran out)
  kFxStop,      // reached stop_pc sequentially
  kFxTransfer,  // a control transfer completed; ctx->pc holds the new pc
};

// Results of one fast instruction.
enum FastStep : uint32_t { kFsSeq, kFsBranch, kFsExc, kFsNotFast };

inline bool fast_eligible() {
  return psx_interp_fast_enabled && psx_cycle_scale == 0x10000 && !psx_dispatch_replay_mode && !psx_sched_conservative &&
         !psx_sched_in_events && psx_sched_countdown == nullptr && psx_sched_nest_depth <= 0 && !slow_loads() &&
         psx_cpu_load_delay_switch >= 0 && !psx_interp_translation_linked && !psx_dispatch_escape && !g.rfe_seen &&
         psx_icache_switch >= 0;
}

__attribute__((noinline)) uint32_t exec_out(PsxCpuContext* ctx, uint32_t pc, uint32_t w, uint32_t branch_pc);
// Runs covered instructions from *pc_io (see FastExit); K: the run may meet kernel code.
template <bool K>
__attribute__((noinline)) FastExit run_fast(PsxCpuContext* ctx, uint32_t* pc_io, uint32_t stop_pc, uint32_t max,
                                            uint32_t* executed_io, uint32_t* published_io);

}  // namespace psx_interp_detail
