// The run loop's fast path against the general executor: the same programs
// run both ways from the same state must leave the same registers, overlap
// bookkeeping, cycle counter, pending batch, memory and event steps. A fake
// device with an event every few cycles makes the deadline fall inside
// loads, stores, branches and delay slots. Some programs run on the real
// bus (its RAM and handlers), whose plain RAM and scratchpad stores the fast
// path makes without leaving its state, and whose observed stores (I/O,
// isolated cache) it must still hand over with the state written back.
// Words with a draw-distance clamp site or a mod instruction-site hook run
// through the general executor while every other word stays on the fast
// path.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bus/bus.h"
#include "core/cpu_run.h"
#include "core/draw_clamp.h"
#include "core/interp_blocks.h"
#include "core/sched.h"
#include "interp_harness.h"
#include "interp_links.h"
#include "../support/mod_site_hooks.h"

using namespace mips;

namespace {

constexpr uint32_t kCode = 0x80010000;
constexpr uint32_t kKernelCode = 0x80001000;
// The bus's own RAM (the harness points psx_ram_base at its buffer).
uint8_t* const kBusRam = psx_ram_base;

// Fake device: an event every `period` cycles; logs every step it is given
// with the cycle counter at that moment.
struct EventLog {
  uint32_t period = 13;
  uint32_t until = 13;
  bool invalidate = false;  // each step also drops every cache line and executed bit
  uint32_t flag_every = 0;  // every n-th event sets the flag word the loops poll (0 = never)
  uint32_t fired = 0;
  std::vector<std::pair<uint64_t, uint32_t>> steps;
};
constexpr uint32_t kFlag = 0x1000F0;  // RAM offset of the flag word
EventLog g_ev;
uint32_t ev_next(uint32_t) { return g_ev.until; }
void ev_advance(uint32_t n) {
  g_ev.steps.emplace_back(psx_cycle_count, n);
  if (g_ev.invalidate) {
    // What a nested run or a machine reset inside an event may do to the
    // state the fast path remembers about the code it runs.
    for (uint32_t& t : psx_icache_tags) t = 1;
    psx_icache_tags_replaced();
    psx_interp_exec_bits_clear();
  }
  if (n >= g_ev.until && g_ev.flag_every && ++g_ev.fired % g_ev.flag_every == 0) {
    const uint32_t one = 1;
    std::memcpy(psx_ram_base + kFlag, &one, 4);
  }
  g_ev.until = n >= g_ev.until ? g_ev.period : g_ev.until - n;
}

struct Outcome {
  PsxCpuContext ctx;
  uint64_t cycles;
  uint32_t pending, pending_limit;
  uint64_t insns;
  std::vector<uint8_t> data;  // the data page the programs use
  std::vector<std::pair<uint64_t, uint32_t>> steps;
  std::vector<uint32_t> icache_tags;
  std::vector<uint32_t> exec_words;  // executed-word bits of the first 2 MiB
  std::vector<uint32_t> exec_pages;
  bool finished;
  uint64_t loop_skips;
  uint32_t current_func;  // the function being run, as calls and returns left it
  PsxFuncStack func_stack;
};

struct Program {
  const char* name;
  uint32_t base;
  std::vector<uint32_t> code;  // must end by returning to ra
  uint32_t period;             // event period in cycles (0 = no events)
  bool exception_handler;
  uint32_t base2 = 0;          // a second piece of code (0 = none)
  std::vector<uint32_t> code2 = {};
  bool icache_off = false;     // no instruction-cache model (no refill stalls)
  bool real_bus = false;       // the bus's RAM and store handlers instead of the harness's
  bool events_invalidate = false;  // every event drops the cache lines and executed bits
  uint32_t flag_every = 0;         // see EventLog
};

Outcome run_program(const Program& p, bool fast, bool loop_skip = true) {
  reset_run_modes();
  psx_cycle_count = 1000;
  InterpHarness h;
  psx_interp_fast_enabled = fast ? 1 : 0;
  psx_interp_loop_skip_enabled = loop_skip ? 1 : 0;
  if (p.icache_off) psx_icache_switch = 0;
  g_ev = EventLog{};
  g_ev.invalidate = p.events_invalidate;
  g_ev.flag_every = p.flag_every;
  if (p.period) {
    g_ev.period = g_ev.until = p.period;
    psx_sched_register_device(PSX_SCHED_SLOT_TIMERS, ev_next, ev_advance);
    psx_sched_update_deadline();
  } else {
    psx_sched_deadline = ~0ull;
  }
  if (p.exception_handler) h.install_exception_recorder();
  if (p.real_bus) {
    psx_ram_base = kBusRam;
    psx_ram_mask = 0x1FFFFF;
    std::memset(kBusRam, 0, 0x200000);
    psx_bus_attach_context(&h.ctx);
    psx_bus_write32(0x1F801074, 0);  // I_MASK
    for (uint32_t i = 0; i < 0x400; i += 4) psx_bus_write32(0x1F800000 + i, 0);
    for (uint32_t i = 0; i < p.code.size(); i++) psx_bus_write32(p.base + 4 * i, p.code[i]);
    for (uint32_t i = 0; i < p.code2.size(); i++) psx_bus_write32(p.base2 + 4 * i, p.code2[i]);
    for (uint32_t i = 0; i < 64; i++) psx_bus_write32(0x80100000 + 4 * i, 0x01020304u * (i + 1) ^ 0x80F07F10u);
  } else {
    h.place(p.base, p.code);
    if (p.base2) h.place(p.base2, p.code2);
    for (uint32_t i = 0; i < 64; i++) h.wr32(0x80100000 + 4 * i, 0x01020304u * (i + 1) ^ 0x80F07F10u);
  }
  h.ctx.gpr[a0] = 0x80100000;
  h.ctx.gpr[a1] = 0x1F800000;
  h.ctx.gpr[t5] = 40;
  h.ctx.cop0[PSX_COP0_SR] |= 1u << 30;  // the GTE usable, as a game enables it
  Outcome o{};
  psx_func_stack_reset();
  psx_current_func = p.base;
  const uint64_t skips_before = psx_interp_loop_stats().skips;
  o.finished = h.run(p.base, 0, 4096);
  o.current_func = psx_current_func;
  o.func_stack = psx_func_stack;
  o.loop_skips = psx_interp_loop_stats().skips - skips_before;
  o.ctx = h.ctx;
  o.cycles = psx_cycle_count;
  o.pending = psx_sched_pending;
  o.pending_limit = psx_sched_pending_limit;
  o.insns = psx_interp_insn_count();
  const uint8_t* ram = p.real_bus ? kBusRam : InterpHarness::ram.data();
  o.data.assign(ram + 0x100000, ram + 0x100100);
  if (p.real_bus) {
    std::vector<uint8_t> scratch(0x400);
    for (uint32_t i = 0; i < 0x400; i++) scratch[i] = (uint8_t)psx_bus_read8(0x1F800000 + i);
    o.data.insert(o.data.end(), scratch.begin(), scratch.end());
    psx_bus_set_sr_ptr(nullptr);
  }
  o.steps = g_ev.steps;
  o.icache_tags.assign(psx_icache_tags, psx_icache_tags + 1024);
  if (const uint32_t* w = psx_interp_exec_word_bits()) o.exec_words.assign(w, w + 0x200000 / 4 / 32);
  const uint32_t* pages = psx_interp_exec_page_bits();
  o.exec_pages.assign(pages, pages + 0x200000 / 4096 / 32);
  psx_sched_unregister_device(PSX_SCHED_SLOT_TIMERS);
  psx_interp_fast_enabled = 1;
  psx_interp_loop_skip_enabled = 1;
  psx_icache_init();
  return o;
}

// Everything a run leaves behind, compared.
void expect_same(const Program& p, const Outcome& fast, const Outcome& slow, const char* how) {
  EXPECT_TRUE(fast.finished) << p.name << how;
  EXPECT_EQ(std::memcmp(&fast.ctx, &slow.ctx, sizeof slow.ctx), 0) << p.name << how << ": context";
  for (uint32_t r = 0; r < 32; r++) EXPECT_EQ(fast.ctx.gpr[r], slow.ctx.gpr[r]) << p.name << how << ": r" << r;
  for (uint32_t r = 0; r < 33; r++)
    EXPECT_EQ(fast.ctx.load_overlap[r], slow.ctx.load_overlap[r]) << p.name << how << ": overlap " << r;
  EXPECT_EQ(fast.cycles, slow.cycles) << p.name << how;
  EXPECT_EQ(fast.pending, slow.pending) << p.name << how;
  EXPECT_EQ(fast.pending_limit, slow.pending_limit) << p.name << how;
  EXPECT_EQ(fast.insns, slow.insns) << p.name << how;
  EXPECT_EQ(fast.data, slow.data) << p.name << how;
  EXPECT_EQ(fast.steps, slow.steps) << p.name << how << ": event steps";
  EXPECT_EQ(fast.icache_tags, slow.icache_tags) << p.name << how << ": instruction-cache tags";
  EXPECT_EQ(fast.exec_words, slow.exec_words) << p.name << how << ": executed words";
  EXPECT_EQ(fast.exec_pages, slow.exec_pages) << p.name << how << ": executed pages";
  EXPECT_EQ(fast.current_func, slow.current_func) << p.name << how << ": current function";
  EXPECT_EQ(std::memcmp(&fast.func_stack, &slow.func_stack, sizeof slow.func_stack), 0) << p.name << how << ": call frames";
}

TEST(InterpFast, SameResultsAsTheGeneralExecutor) {
  const std::vector<uint32_t> alu_loop = {
      addiu(t0, t0, 1),  // loop:
      xor_(t1, t1, t0),
      sll(t2, t1, 3),
      lw(t4, 0, a0),
      addu(t3, t3, t2),
      sw(t3, 4, a0),
      bne(t0, t5, -7),
      addu(t6, t6, t4),
      jr(ra),
      nop,
  };
  const std::vector<uint32_t> loads = {
      addiu(t0, t0, 1),  // loop: back-to-back loads, uses right after, r0 targets
      lw(t1, 0, a0),
      lw(t2, 4, a0),
      addu(t3, t1, t2),
      lb(t4, 3, a0),
      lh(t1, 6, a0),
      lbu(zero, 1, a0),
      lhu(t2, 10, a0),
      lw(t2, 12, a0),
      sltu(t6, t4, t1),
      lwl(t1, 5, a0),      // partial-word loads and stores
      lwr(t1, 2, a0),
      swl(t2, 9, a0),
      swr(t1, 14, a0),
      lwr(t6, 9, a1),
      lw(t7, 8, a1),       // scratchpad
      sw(t7, 12, a1),
      lw(t7, 12, a1),
      sh(t2, 2, a0),
      sb(t1, 5, a0),
      addu(t7, t7, t3),
      bne(t0, t5, -22),
      lw(t3, 16, a0),      // load in the delay slot
      jr(ra),
      nop,
  };
  const std::vector<uint32_t> calls = {
      or_(s0, ra, zero),
      addiu(t0, t0, 1),    // loop:
      jal(kCode + 0x38),
      addu(t1, t1, t0),
      lui(t2, 0x8001),
      ori(t2, t2, 0x0040),
      jalr(ra, t2),
      lw(t3, 0, a0),
      bgez(t0, 1),
      slti(t4, t0, 20),
      bne(t0, t5, -10),
      nop,
      jr(s0),
      nop,
      srl(t2, t1, 1),      // 0x38: leaf
      jr(ra),
      xor_(t3, t3, t2),    // 0x40: second leaf
      jr(ra),
      sra(t6, t3, 2),
  };
  const std::vector<uint32_t> muldiv = {
      addiu(t0, t0, 1),    // loop: multiply and divide through the general path
      mult(t0, t5),
      lw(t1, 0, a0),
      mflo(t2),
      addu(t3, t3, t2),
      div_(t3, t0),
      mfhi(t4),
      mthi(t0),
      mfhi(t7),
      multu(t3, t7),       // latency from the large operand, waited for at once
      mflo(t1),
      divu(t3, t7),
      div_(t7, zero),      // division by zero
      mfhi(t2),
      bne(t0, t5, -15),
      addu(t6, t6, t4),
      jr(ra),
      nop,
  };
  const std::vector<uint32_t> overflow = {
      lui(t1, 0x7FFF),
      ori(t1, t1, 0xFFFF),
      addiu(t0, t0, 1),    // loop:
      add(t2, t1, t0),     // overflows every time
      beq(zero, zero, 1),
      addi(t4, t1, 1),     // overflow in the delay slot (resumes at the target)
      lw(t3, 0, a0),
      bne(t0, t5, -6),
      nop,
      jr(ra),
      nop,
  };
  // GTE transfers and a command, and loads the bus serves (an interrupt
  // register, the BIOS window, the uncached segment).
  auto cop2 = [](uint32_t rs, uint32_t rt, uint32_t rd) { return (0x12u << 26) | (rs << 21) | (rt << 16) | (rd << 11); };
  auto c2mem = [](uint32_t op, uint32_t rt, int16_t off, uint32_t base) { return I(op, base, rt, (uint16_t)off); };
  // LWL/LWR from narrow device buses: each is timed by the bytes it takes
  // (expansion 1 and the BIOS ROM have 8-bit buses).
  const std::vector<uint32_t> partial_device_loads = {
      lui(t7, 0x1F00),
      lui(t8, 0xBFC0),
      addiu(t0, t0, 1),  // loop:
      lwl(t1, 1, t7),    // 2 bytes
      lwr(t1, 2, t7),    // 2 bytes
      lwl(t2, 0, t8),    // 1 byte
      lwr(t2, 3, t8),    // 1 byte
      lwr(t3, 0, t7),    // 4 bytes
      bne(t0, t5, -7),
      addu(t6, t6, t1),
      jr(ra),
      nop,
  };
  const std::vector<uint32_t> gte_and_bus = {
      lui(a2, 0x1F80),
      ori(a2, a2, 0x1070),       // interrupt status register
      lui(a3, 0xBFC0),           // BIOS window
      addiu(t0, t0, 1),          // loop:
      cop2(4, t0, 0),            // mtc2 t0, VXY0
      cop2(4, t1, 1),            // mtc2 t1, VZ0
      cop2(6, t0, 26),           // ctc2 t0, H
      0x4A180001u,               // RTPS
      cop2(0, t2, 14),           // mfc2 t2, SXY2
      cop2(2, t3, 26),           // cfc2 t3, H
      c2mem(0x32, 0, 0, a0),     // lwc2 VXY0, 0(a0)
      c2mem(0x3A, 14, 8, a0),    // swc2 SXY2, 8(a0)
      lw(t4, 0, a2),
      lbu(t6, 3, a3),
      lwr(t7, 1, a3),
      lh(t1, 0, a0),
      bne(t0, t5, -14),
      addu(t3, t3, t4),
      jr(ra),
      nop,
  };
  // Kernel loads followed by an instruction only the general executor runs.
  const std::vector<uint32_t> kernel_mixed = {
      addiu(t0, t0, 1),          // loop:
      lw(t1, 0, a0),
      mtc0(t1, 14),              // reads the register while its load is in flight
      mfc0(t2, 14),
      or_(t3, t1, zero),
      lw(t4, 4, a0),
      sll(t6, t4, 1),
      lwl(t4, 9, a0),
      addiu(t1, t0, 3),          // the next round's load sees a changed register
      bne(t0, t5, -10),
      addu(t7, t7, t3),
      jr(ra),
      nop,
  };
  // Kernel loads of a word that changes every round, each followed by a
  // segment whose first word leaves the loaded register alone, reads it or
  // writes it (the load still lands after that word).
  const std::vector<uint32_t> kernel_loads_into_segments = {
      addiu(t0, t0, 1),          // loop:
      sw(t0, 8, a0),
      lw(t1, 8, a0),
      addu(t2, t2, t0),          // leaves t1 alone
      xor_(t3, t3, t1),
      lw(t4, 8, a0),
      addu(t6, t6, t4),          // reads t4 before it lands
      sll(t8, t6, 1),
      lw(t1, 12, a0),
      or_(t1, t0, zero),         // writes t1 before the load lands over it
      sw(t1, 12, a0),
      xor_(t9, t9, t1),
      bne(t0, t5, -13),
      addu(t7, t7, t1),
      jr(ra),
      nop,
  };
  // A kernel copy whose loads join segments (the word after each leaves the
  // loaded register alone). After one the values pass stops at a store the
  // bus observes (I_MASK), its value back in flight until past that store;
  // one is followed by a word reading it, one by a transfer, one sits in a
  // delay slot (these stay out of the segment or land after the transfer).
  const std::vector<uint32_t> kernel_copy = {
      lui(a2, 0x1F80),
      addiu(a1, a0, 0x100),
      addiu(t0, t0, 1),          // loop:
      sw(t0, 8, a0),             // the word loaded below changes every round
      lw(t1, 8, a0),
      addiu(t2, t2, 3),          // leaves t1 alone
      lw(t3, 4, a0),
      sw(t1, 0, a1),             // leaves t3 alone
      lw(t4, 8, a0),
      sw(zero, 0x1074, a2),      // observed: the pass stops before it
      addu(t6, t6, t4),
      lw(t1, 12, a0),
      sw(t1, 4, a1),             // stores t1 before the load lands
      sw(t0, 12, a0),
      lw(t8, 8, a0),
      andi(t3, t0, 0x3C),
      bne(t0, t5, -15),
      lw(t9, 12, a0),            // lands in the next round's first word
      jr(ra),
      addu(t7, t8, t9),
  };
  // Game code calling a kernel routine whose return carries a load in its
  // delay slot: the caller's next instruction still sees the old register.
  const std::vector<uint32_t> calls_kernel = {
      or_(s0, ra, zero),
      addiu(t0, t0, 1),          // loop:
      addiu(t1, t0, 7),
      jal(kKernelCode),
      nop,
      or_(t3, t1, zero),
      or_(t4, t1, zero),
      addu(t6, t6, t3),
      bne(t0, t5, -8),
      addu(t7, t7, t4),
      jr(s0),
      nop,
  };
  const std::vector<uint32_t> kernel_leaf = {
      addiu(t2, t2, 1),
      jr(ra),
      lw(t1, 0, a0),
  };
  // Stores the bus observes between plain ones: I/O registers (the events
  // are brought up to date first), and RAM stores while the cache is
  // isolated (they do not reach RAM).
  // Runs of plain ALU words right after loads: the run's first word
  // installs the load's countdown, later ones are absorbed by it, one reads
  // the loaded register mid-run, one writes r0.
  const std::vector<uint32_t> alu_runs_after_loads = {
      lw(t1, 0, a0),  // loop:
      addu(t2, t2, t0),
      xor_(t3, t3, t2),
      sll(t6, t3, 2),
      sltu(t7, t6, t2),
      lbu(t4, 3, a0),
      addiu(t0, t0, 1),
      ori(t7, t7, 5),
      addu(t2, t4, t2),
      srl(t3, t2, 1),
      addu(zero, t3, t2),
      lw(t6, 4, a0),
      lw(t1, 8, a0),
      lui(t7, 0x1234),
      or_(t7, t7, t6),
      xori(t3, t3, 0x55),
      sw(t7, 20, a0),
      bne(t0, t5, -18),
      addu(t2, t2, t1),
      jr(ra),
      nop,
  };
  const std::vector<uint32_t> observed_stores = {
      lui(a2, 0x1F80),
      lui(t7, 0x0001),           // SR bit 16: isolate the cache
      addiu(t0, t0, 1),          // loop:
      sw(t0, 0, a0),
      sw(zero, 0x1074, a2),      // I_MASK
      sh(t0, 6, a0),
      sw(t0, 0x1070, a2),        // I_STAT acknowledge
      sb(t0, 9, a1),
      mtc0(t7, 12),
      sw(t0, 16, a0),            // isolated: dropped
      sb(t0, 21, a0),
      mtc0(zero, 12),
      sw(t0, 24, a0),
      lw(t1, 16, a0),
      sw(t1, 12, a1),
      bne(t0, t5, -15),
      sh(t0, 30, a0),            // store in the delay slot
      jr(ra),
      nop,
  };
  // A loop and a leaf 4 KiB apart share instruction-cache lines: every
  // round refills them (the fast path charges the refill and goes on, or
  // hands the instruction over when the refill reached an event).
  const std::vector<uint32_t> cache_thrash = {
      or_(s0, ra, zero),
      addiu(t0, t0, 1),    // loop:
      jal(kCode + 0x1000),
      addu(t1, t1, t0),
      lw(t3, 0, a0),
      bne(t0, t5, -5),
      addu(t6, t6, t3),
      jr(s0),
      nop,
  };
  const std::vector<uint32_t> cache_thrash_leaf = {
      srl(t2, t1, 1),      // kCode + 0x1000: same lines as the loop
      lw(t4, 4, a0),
      xor_(t3, t3, t2),
      jr(ra),
      addu(t7, t7, t4),
  };
  // Stores with the cache isolated and the invalidating cache control set
  // drop lines of the running code: an inner loop invalidates its own line
  // every round (the words it ran just before must be refilled), and the
  // outer loop's head line once a round.
  const std::vector<uint32_t> invalidate_own_lines = {
      lui(a2, 0xFFFE),
      ori(t7, zero, 0x801),      // cache control: isolated stores invalidate lines
      sw(t7, 0x130, a2),
      lui(t7, 0x0001),           // SR bit 16: isolate the cache
      lui(s1, 0x8001),           // the loop's own code
      addiu(t0, t0, 1),          // loop:
      mtc0(t7, 12),
      ori(t2, zero, 3),
      sw(zero, 0x20, s1),        // inner (0x20): its own line
      addiu(t2, t2, -1),
      bne(t2, zero, -3),
      sw(zero, 0x10, s1),        // the outer loop head's line
      mtc0(zero, 12),
      lw(t3, 0, a0),
      bne(t0, t5, -10),
      addu(t6, t6, t3),
      jr(ra),
      nop,
  };
  // Multiply and divide results waited for with a load in flight, and a
  // wait right after the multiply (events every few cycles land inside the
  // waits and the batches they commit).
  const std::vector<uint32_t> muldiv_waits = {
      addiu(t0, t0, 1),          // loop:
      lw(t1, 0, a0),
      multu(t1, t0),             // large operand: a long wait
      lw(t2, 4, a0),
      mflo(t3),
      mult(t0, t0),
      mfhi(t4),                  // at once: the whole latency
      addu(t6, t6, t3),
      divu(t6, t0),
      lw(t1, 8, a0),
      addu(t7, t7, t1),
      mfhi(t2),
      sw(t2, 16, a0),
      mult(t7, t0),
      bne(t0, t5, -15),
      mflo(t1),                  // wait in the delay slot
      jr(ra),
      nop,
  };
  // Segments (words whose values run in a row, then their timing; the
  // timing of an entry state remembered): the joined block C is entered in
  // three overlap states by turns (nothing in flight, a load in a jump's
  // delay slot, back-to-back loads into one register), more than the two
  // remembered; every other round one of its loads reads the scratchpad,
  // which ends the first pass; path D stores over the loop's own code
  // (the store ends the segment) and reads an I/O register; the loop's
  // branch carries a load in its delay slot into the next round.
  const std::vector<uint32_t> segments = {
      or_(s0, ra, zero),
      lui(a2, 0x1F80),           // I/O
      lui(s1, 0x8001),           // the code itself
      lw(v0, 0x18, s1),          // the word at 6
      addiu(t0, t0, 1),          // 4, loop:
      andi(t1, t0, 3),
      beq(t1, zero, 7),          // to A
      addiu(t4, t1, -1),
      beq(t4, zero, 8),          // to B
      andi(t7, t0, 1),
      sw(v0, 0x18, s1),          // 10, D: the same word over itself
      lw(t2, 0x1070, a2),        // I_STAT
      j(kCode + 4 * 20),
      addu(t6, t6, t1),
      lw(t2, 0, a0),             // 14, A
      j(kCode + 4 * 20),
      lw(t3, 4, a0),             // load in the jump's delay slot
      lw(t3, 8, a0),             // 17, B
      j(kCode + 4 * 20),
      lw(t3, 12, a0),            // the same register again in the slot
      addu(t6, t6, t3),          // 20, C: reads the register in flight
      subu(t7, zero, t7),        // 0 or all ones
      xor_(v1, a0, a1),
      and_(v1, v1, t7),
      xor_(a3, a0, v1),          // a0 (RAM) or a1 (scratchpad) by turns
      sll(t7, t2, 2),
      lw(t1, 8, a3),
      xor_(t7, t7, t1),
      sw(t7, 16, a0),
      sb(t6, 21, a0),
      lhu(t4, 20, a0),
      addu(t6, t6, t7),
      bne(t0, t5, -29),          // to loop
      lw(t2, 24, a0),            // load in the delay slot
      jr(s0),
      nop,
  };
  // A block that branches to its own start, its first word reading the
  // register its delay slot loads: the first round starts with nothing in
  // flight, every later one with that load (rounds run back to back
  // inside the block, the timing outcome of the entry state reused); loads
  // into r0 from RAM and the scratchpad.
  const std::vector<uint32_t> self_loop = {
      addu(t6, t6, t2),          // loop:
      addiu(t0, t0, 1),
      lw(t1, 0, a0),
      lbu(zero, 1, a0),
      xor_(t7, t7, t1),
      lh(zero, 6, a1),
      bne(t0, t5, -7),
      lw(t2, 4, a0),
      jr(ra),
      nop,
  };
  // Multiplies and divides inside segments: a block entered while the
  // multiply of the block before is still busy (its first word waits),
  // waits with a load in flight, a wait right after the multiply, r0 as a
  // destination and a multiply in the loop branch's delay slot; the
  // operand whose size sets the latency grows every round.
  const std::vector<uint32_t> muldiv_segments = {
      ori(t7, zero, 1),
      addiu(t0, t0, 1),          // 1, loop:
      mult(t7, t0),
      beq(zero, zero, 1),        // to 5: a new block
      sll(t7, t7, 1),
      mflo(t1),                  // 5: waits for the multiply of the block before
      addu(t6, t6, t1),
      divu(t6, t0),
      lw(t2, 0, a0),
      mfhi(t3),                  // waits with the load in flight
      xor_(t6, t6, t3),
      multu(t6, t2),
      mflo(t4),                  // at once: the whole latency
      addu(t6, t6, t4),
      mthi(t0),
      mfhi(zero),
      bne(t0, t5, -16),          // to loop
      mult(t6, t7),              // in the delay slot: busy when the next round starts
      jr(ra),
      nop,
  };
  // A block that branches to its own start with a multiply whose latency
  // changes as its operand grows: the timing outcome of the last round
  // stands only for the same latency.
  const std::vector<uint32_t> muldiv_self_loop = {
      ori(t7, zero, 1),
      mult(t7, t7),              // 1, loop:
      addiu(t0, t0, 1),
      mflo(t1),
      sll(t7, t7, 1),
      addu(t6, t6, t1),
      bne(t0, t5, -6),           // to loop
      sb(t1, 8, a0),
      jr(ra),
      nop,
  };
  // A block looping on itself whose load reads I_STAT every eighth round:
  // that round's values pass stops there, after the round's multiply and the
  // wait for it, whose latency (longer from the first such round on) the
  // timing of the words before the load needs.
  const std::vector<uint32_t> muldiv_self_loop_io = {
      lui(a2, 0x1F80),
      ori(a2, a2, 0x1070),       // I_STAT
      addiu(t0, t0, 1),          // 2, loop:
      sll(t7, t0, 17),
      mult(t7, t7),
      andi(t8, t0, 7),
      mflo(t1),                  // waits for it
      sltiu(t8, t8, 1),          // 1 every eighth round
      subu(t8, zero, t8),        // then all ones
      xor_(v1, a0, a2),
      and_(v1, v1, t8),
      xor_(a3, a0, v1),          // a2 every eighth round, else a0
      lw(t2, 0, a3),
      addu(t6, t6, t1),
      xor_(t6, t6, t2),
      bne(t0, t5, -14),          // to loop
      sb(t1, 8, a0),
      jr(ra),
      nop,
  };
  // A block looping on itself that starts by waiting for the multiply of
  // the round before (the wait is part of each round's timing).
  const std::vector<uint32_t> hilo_first_self_loop = {
      ori(t7, zero, 3),
      mult(t7, t7),
      mflo(t1),                  // 2, loop: waits for the multiply of the round before
      addiu(t0, t0, 1),
      addu(t6, t6, t1),
      multu(t6, t7),
      bne(t0, t5, -5),           // to loop
      addiu(t7, t7, 5),
      jr(ra),
      nop,
  };
  // Chains of blocks (a block's transfer going straight into the next
  // block): calls whose routine the call's delay slot rewrites now and then,
  // a routine that rewrites, in its return's delay slot, a block on another
  // page that the block it returns to goes to, and a routine whose multiply
  // the block it returns to waits for
  // (the operand that sets the latency grows every round).
  constexpr uint32_t kLeafWord = addiu(t2, t2, 0);
  const std::vector<uint32_t> chain_rewrites_callee = {
      or_(s0, ra, zero),
      lui(s1, (kCode + 0x60) >> 16),
      ori(s1, s1, (kCode + 0x60) & 0xFFFF),
      lui(s2, kLeafWord >> 16),
      ori(s2, s2, kLeafWord & 0xFFFF),
      addiu(t0, t0, 1),      // 0x14 loop:
      andi(t8, t0, 7),
      bne(t8, zero, 5),      // -> 0x34, seven rounds in eight
      addu(t9, t0, s2),
      jal(kCode + 0x60),     // 0x24: the call rewrites its routine
      sw(t9, 0, s1),
      beq(zero, zero, 3),    // -> 0x3C
      nop,
      jal(kCode + 0x60),     // 0x34
      nop,
      bne(t0, t5, -11),      // 0x3C -> loop
      nop,
      jr(s0),
      nop,
      nop, nop, nop, nop, nop,
      kLeafWord,             // 0x60: routine (rewritten)
      jr(ra),
      addu(t3, t3, t2),
  };
  constexpr uint32_t kFarWord = addiu(t4, t4, 0);
  const std::vector<uint32_t> chain_rewrites_far = {
      or_(s0, ra, zero),
      lui(s1, (kCode + 0x1000) >> 16),
      ori(s1, s1, (kCode + 0x1000) & 0xFFFF),
      lui(s2, kFarWord >> 16),
      ori(s2, s2, kFarWord & 0xFFFF),
      addiu(t0, t0, 1),      // 0x14 loop:
      jal(kCode + 0x40),
      addu(t9, t0, s2),
      j(kCode + 0x1000),     // 0x20: where the routine returns; on to the next page
      addu(t6, t6, t4),
      bne(t0, t5, -6),       // 0x28: back from there -> loop
      nop,
      jr(s0),
      nop,
      nop, nop,
      andi(t8, t0, 3),       // 0x40: routine
      bne(t8, zero, 3),      // -> 0x54, three rounds in four
      nop,
      jr(ra),                // 0x4C: rewrites the block two transfers on
      sw(t9, 0, s1),
      jr(ra),                // 0x54
      xor_(t3, t3, t4),
  };
  const std::vector<uint32_t> chain_far_block = {
      kFarWord,              // kCode + 0x1000 (rewritten)
      j(kCode + 0x28),
      addu(t7, t7, t4),
  };
  const std::vector<uint32_t> chain_multiply_waits = {
      or_(s0, ra, zero),
      addiu(t0, t0, 1),      // loop:
      jal(kCode + 0x30),
      addu(t1, t1, t1),
      mflo(t2),              // 0x10: waits for the routine's multiply
      addu(t3, t3, t2),
      bne(t0, t5, -6),
      sll(t4, t3, 1),
      jr(s0),
      nop,
      nop, nop,
      mult(t1, t0),          // 0x30: routine
      jr(ra),
      lw(t7, 0, a0),
  };
  // A routine called from two places in turn, with a load: its return
  // goes to one block and then the other (a hop remembered for one target
  // meets the other), each return block in its own timing state.
  const std::vector<uint32_t> chain_two_callers = {
      or_(s0, ra, zero),
      addiu(t0, t0, 1),      // 0x04 loop:
      jal(kCode + 0x30),
      addu(t1, t1, t0),
      jal(kCode + 0x30),     // 0x10: first return
      lw(t6, 8, a0),
      bne(t0, t5, -6),       // 0x18: second return -> loop
      addu(t7, t7, t6),
      jr(s0),
      nop,
      nop, nop,
      lw(t4, 0, a0),         // 0x30: routine
      srl(t3, t1, 1),
      jr(ra),
      addu(t2, t4, t3),
  };
  // Calls whose blocks hold no load or multiply (their hops are plain), the
  // routine storing to data, for enough rounds to pass several of the run
  // loop's interrupt polls: chains run up to each poll.
  const std::vector<uint32_t> chain_plain_calls = {
      or_(s0, ra, zero),
      ori(t5, zero, 2000),
      addiu(t0, t0, 1),      // 0x08 loop:
      jal(kCode + 0x24),
      addu(t1, t1, t0),
      bne(t0, t5, -4),       // 0x14 -> loop
      nop,
      jr(s0),
      nop,
      srl(t2, t1, 1),        // 0x24: routine
      sw(t2, 8, a0),
      jr(ra),
      xor_(t3, t3, t2),
  };
  // A walk over a table with the scratchpad as a work area: a store and a
  // load there every round, beside RAM loads and a multiply.
  const std::vector<uint32_t> scratch_walk = {
      or_(t7, a0, zero),
      lh(t1, 0, t7),         // loop:
      lbu(t2, 2, t7),
      addu(t3, t1, t2),
      mult(t3, t2),
      sw(t3, 0, a1),
      lw(t4, 0, a1),
      mflo(t6),
      addiu(t0, t0, 1),
      andi(t7, t0, 0x3F),
      sll(t7, t7, 2),
      addu(t8, t8, t4),
      bne(t0, t5, -12),
      addu(t7, t7, a0),
      jr(ra),
      nop,
  };
  const std::vector<Program> programs = {
      {"scratchpad loads in a segment on the bus", kCode, scratch_walk, 0, false, 0, {}, false, true},
      {"scratchpad loads in a segment on the bus, rare events", kCode, scratch_walk, 151, false, 0, {}, false, true},
      {"scratchpad loads in a segment on the bus, events every few cycles", kCode, scratch_walk, 7, false, 0, {},
       false, true},
      {"calls and returns on the bus", kCode, calls, 0, false, 0, {}, false, true},
      {"calls and returns on the bus, rare events", kCode, calls, 307, false, 0, {}, false, true},
      {"calls and returns on the bus, events every few cycles", kCode, calls, 7, false, 0, {}, false, true},
      {"calls rewriting their routine in the delay slot", kCode, chain_rewrites_callee, 0, false, 0, {}, false, true},
      {"calls rewriting their routine in the delay slot, rare events", kCode, chain_rewrites_callee, 293, false, 0, {},
       false, true},
      {"a routine rewriting a block two transfers on", kCode, chain_rewrites_far, 0, false, kCode + 0x1000,
       chain_far_block, false, true},
      {"a routine rewriting a block two transfers on, rare events", kCode, chain_rewrites_far, 283, false,
       kCode + 0x1000, chain_far_block, false, true},
      {"returns waiting for the routine's multiply", kCode, chain_multiply_waits, 0, false, 0, {}, false, true},
      {"plain calls past the interrupt polls", kCode, chain_plain_calls, 0, false, 0, {}, false, true},
      {"plain calls past the interrupt polls, rare events", kCode, chain_plain_calls, 293, false, 0, {}, false, true},
      {"a routine called from two places in turn", kCode, chain_two_callers, 0, false, 0, {}, false, true},
      {"a routine called from two places in turn, rare events", kCode, chain_two_callers, 211, false, 0, {}, false,
       true},
      {"returns waiting for the routine's multiply, events every few cycles", kCode, chain_multiply_waits, 5, false,
       0, {}, false, true},
      {"alu, load and store", kCode, alu_loop, 13, false},
      {"alu without events", kCode, alu_loop, 0, false},
      {"loads of every width", kCode, loads, 7, false},
      {"loads with rare events", kCode, loads, 97, false},
      {"calls and returns", kCode, calls, 11, false},
      {"multiply and divide", kCode, muldiv, 17, false},
      {"overflow exceptions", kCode, overflow, 5, true},
      {"kernel code", kKernelCode, loads, 9, false},
      {"gte and bus loads", kCode, gte_and_bus, 23, false},
      {"partial-word loads from narrow buses", kCode, partial_device_loads, 0, false, 0, {}, false, true},
      {"partial-word loads from narrow buses, events every few cycles", kCode, partial_device_loads, 13, false, 0, {},
       false, true},
      {"kernel loads before general instructions", kKernelCode, kernel_mixed, 19, false},
      {"game code calling kernel code", kCode, calls_kernel, 29, false, kKernelCode, kernel_leaf},
      {"game code calling kernel code, no cache model", kCode, calls_kernel, 29, false, kKernelCode, kernel_leaf,
       true},
      {"alu, load and store, no cache model", kCode, alu_loop, 13, false, 0, {}, true},
      {"alu, load and store on the bus", kCode, alu_loop, 13, false, 0, {}, false, true},
      {"loads of every width on the bus", kCode, loads, 7, false, 0, {}, false, true},
      {"kernel code on the bus", kKernelCode, loads, 9, false, 0, {}, false, true},
      {"kernel loads into segments on the bus", kKernelCode, kernel_loads_into_segments, 0, false, 0, {}, false, true},
      {"kernel copy on the bus", kKernelCode, kernel_copy, 0, false, 0, {}, false, true},
      {"kernel copy on the bus, rare events", kKernelCode, kernel_copy, 137, false, 0, {}, false, true},
      {"kernel copy on the bus, events every few cycles", kKernelCode, kernel_copy, 7, false, 0, {}, false, true},
      {"uncached kernel copy on the bus", 0xA0001000u, kernel_copy, 0, false, 0, {}, false, true},
      {"kernel loads into segments on the bus, events every few cycles", kKernelCode, kernel_loads_into_segments, 11,
       false, 0, {}, false, true},
      {"alu runs after loads on the bus", kCode, alu_runs_after_loads, 7, false, 0, {}, false, true},
      {"alu runs after loads on the bus, rare events", kCode, alu_runs_after_loads, 131, false, 0, {}, false, true},
      {"alu runs after loads on the bus, no events, no cache model", kCode, alu_runs_after_loads, 0, false, 0, {}, true, true},
      {"observed stores on the bus", kCode, observed_stores, 11, false, 0, {}, false, true},
      {"observed stores on the bus, rare events", kCode, observed_stores, 101, false, 0, {}, false, true},
      {"uncached code", 0xA0010000u, alu_loop, 3, false},
      {"uncached code, rare events", 0xA0010000u, loads, 61, false},
      {"uncached kernel code", 0xA0001000u, loads, 5, false},
      {"uncached code on the bus", 0xA0010000u, observed_stores, 7, false, 0, {}, false, true},
      {"uncached segments on the bus", 0xA0010000u, alu_loop, 0, false, 0, {}, false, true},
      {"uncached segments on the bus, rare events", 0xA0010000u, alu_loop, 97, false, 0, {}, false, true},
      {"uncached calls on the bus, rare events", 0xA0010000u, calls, 89, false, 0, {}, false, true},
      {"uncached multiply and divide on the bus, rare events", 0xA0010000u, muldiv_segments, 71, false, 0, {},
       false, true},
      {"uncached kernel loads into segments on the bus", 0xA0001000u, kernel_loads_into_segments, 0, false, 0, {},
       false, true},
      {"uncached segments on the bus, no cache model", 0xA0010000u, alu_loop, 0, false, 0, {}, true, true},
      {"instruction-cache refills every round", kCode, cache_thrash, 5, false, kCode + 0x1000, cache_thrash_leaf},
      {"instruction-cache refills, rare events", kCode, cache_thrash, 97, false, kCode + 0x1000, cache_thrash_leaf},
      {"instruction-cache refills on the bus", kCode, cache_thrash, 7, false, kCode + 0x1000, cache_thrash_leaf, false,
       true},
      // Without the cache model the loop and its leaf still evict each
      // other from the filter of recently executed words.
      {"loop and leaf 4 KiB apart, no cache model", kCode, cache_thrash, 5, false, kCode + 0x1000, cache_thrash_leaf,
       true},
      {"isolated stores invalidating the loop's lines", kCode, invalidate_own_lines, 9, false, 0, {}, false, true},
      {"isolated stores invalidating the loop's lines, rare events", kCode, invalidate_own_lines, 113, false, 0, {},
       false, true},
      {"multiply and divide, events every few cycles", kCode, muldiv, 3, false},
      {"events dropping cache lines and executed bits", kCode, alu_loop, 97, false, 0, {}, false, false, true},
      {"events dropping cache lines and executed bits, calls", kCode, calls, 131, false, 0, {}, false, false, true},
      {"events dropping executed bits, no cache model", kCode, alu_loop, 23, false, 0, {}, true, false, true},
      {"events dropping cache lines during multiply waits", kCode, muldiv_waits, 151, false, 0, {}, false, false, true},
      {"multiply waits with loads in flight", kCode, muldiv_waits, 5, false},
      {"multiply waits with loads in flight, rare events", kCode, muldiv_waits, 89, false},
      {"multiply waits in kernel code on the bus", kKernelCode, muldiv_waits, 7, false, 0, {}, false, true},
      {"segments on the bus", kCode, segments, 0, false, 0, {}, false, true},
      {"segments on the bus, rare events", kCode, segments, 173, false, 0, {}, false, true},
      {"segments on the bus, events every few cycles", kCode, segments, 11, false, 0, {}, false, true},
      {"segments on the bus, no cache model", kCode, segments, 0, false, 0, {}, true, true},
      {"a block looping on itself on the bus", kCode, self_loop, 0, false, 0, {}, false, true},
      {"a block looping on itself on the bus, rare events", kCode, self_loop, 151, false, 0, {}, false, true},
      {"multiply and divide in segments on the bus", kCode, muldiv_segments, 0, false, 0, {}, false, true},
      {"multiply and divide in segments on the bus, rare events", kCode, muldiv_segments, 151, false, 0, {}, false,
       true},
      {"multiply and divide in segments on the bus, events every few cycles", kCode, muldiv_segments, 7, false, 0, {},
       false, true},
      {"multiply waits in segments on the bus", kCode, muldiv_waits, 0, false, 0, {}, false, true},
      {"multiply waits in segments on the bus, rare events", kCode, muldiv_waits, 89, false, 0, {}, false, true},
      {"a block looping on itself with a multiply on the bus", kCode, muldiv_self_loop, 0, false, 0, {}, false, true},
      {"a block looping on itself with a multiply on the bus, rare events", kCode, muldiv_self_loop, 131, false, 0, {},
       false, true},
      {"a block looping on itself with a multiply and an I/O read on the bus", kCode, muldiv_self_loop_io, 0, false, 0,
       {}, false, true},
      {"a block looping on itself with a multiply and an I/O read on the bus, rare events", kCode, muldiv_self_loop_io,
       131, false, 0, {}, false, true},
      {"a block looping on itself waiting for its multiply on the bus", kCode, hilo_first_self_loop, 0, false, 0, {},
       false, true},
      {"a block looping on itself waiting for its multiply on the bus, rare events", kCode, hilo_first_self_loop, 97,
       false, 0, {}, false, true},
  };
  for (const Program& p : programs) {
    const Outcome slow = run_program(p, false);
    const uint64_t hops = psx_interp_chain_hops();
    const Outcome fast = run_program(p, true);
    const bool chained = psx_interp_chain_hops() != hops;
    ASSERT_TRUE(slow.finished) << p.name;
    expect_same(p, fast, slow, "");
    // The same without chains.
    psx_interp_chain_enabled = 0;
    expect_same(p, run_program(p, true), slow, ", no chains");
    psx_interp_chain_enabled = 1;
    // Events farther apart than a few blocks let blocks go straight on.
    const bool chain_program = p.code == calls || p.code == chain_rewrites_callee || p.code == chain_rewrites_far ||
                               p.code == chain_multiply_waits || p.code == chain_two_callers ||
                               p.code == chain_plain_calls;
    if (chain_program && p.real_bus && (p.period == 0 || p.period > 200))
      EXPECT_TRUE(chained) << p.name << ": no block went straight into the next";
    EXPECT_GT(fast.cycles, 1000u + 40 * 4) << p.name;
    if (p.period) {
      EXPECT_GT(slow.steps.size(), 10u) << p.name;
    }
  }
}

// Fused pairs (two adjacent segment words in one handler of the values
// pass) against the general executor: a loop holding every pair of the
// list, the values changing every round; besides, a run of words in a
// row whose pair is split by a block's end (32 words), a pair whose first
// store writes over the loop's own code (the pass stops between the two),
// pairs whose second word is a branch's delay slot or reads the register the
// first loaded, and loads from the scratchpad. Events every few cycles put
// the deadline between the two words of a pair, and the interrupt poll's
// count of 4096 falls inside the loop. Every pair of the list is formed by
// the block builder.
TEST(InterpFast, FusedPairsLeaveWhatTheirWordsLeave) {
  using namespace psx_seg_op;
  struct Pair {
    uint8_t a, b;
  };
#define PAIR(x, y) Pair{k_##x, k_##y},
  const Pair pairs[] = {PSX_SEG_PAIRS(PAIR)};
#undef PAIR
  std::vector<uint32_t> code = {
      or_(s0, ra, zero),
      lui(s1, kCode >> 16),  // the code itself
      lw(v0, 4 * 5, s1),     // the word at 5 (rewritten with itself below)
      ori(t5, zero, 40),
      addiu(t0, t0, 1),      // 4, loop:
      addiu(t1, t1, 0x135),  // 5
  };
  const uint32_t loop = 4;
  auto at = [&] { return kCode + 4 * (uint32_t)code.size(); };
  // A sample word of handler op at the end of the code: registers and
  // addresses chosen so that values, branch outcomes and multiply latencies
  // change from round to round.
  auto word = [&](uint8_t op) -> uint32_t {
    switch (op) {
      case k_sll: return sll(t2, t1, 3);
      case k_srl: return srl(t3, t1, 5);
      case k_sra: return sra(t4, t2, 2);
      case k_addu: return addu(t1, t1, t0);
      case k_subu: return subu(t2, t2, t1);
      case k_and: return and_(t3, t1, t6);
      case k_or: return or_(t4, t1, t0);
      case k_xor: return xor_(t1, t1, t2);
      case k_nor: return nor(t6, t1, t2);
      case k_slt: return slt(t6, t1, t2);
      case k_sltu: return sltu(t7, t2, t1);
      case k_addiu: return addiu(t2, t1, 7);
      case k_slti: return slti(t6, t1, 100);
      case k_sltiu: return sltiu(t7, t2, 0x7000);
      case k_andi: return andi(t8, t1, 0x3C);
      case k_ori: return ori(t3, t3, 0x11);
      case k_xori: return xori(t4, t4, 0x5A);
      case k_lui: return lui(t4, 0x1234);
      case k_lb: return lb(t6, 3, a0);
      case k_lh: return lh(t7, 6, a1);  // the scratchpad
      case k_lw: return lw(t8, 8, a0);
      case k_lbu: return lbu(t7, 5, a0);
      case k_lhu: return lhu(t6, 10, a1);
      case k_sb: return sb(t1, 27, a0);
      case k_sh: return sh(t2, 22, a1);
      case k_sw: return sw(t3, 16, a0);
      case k_mult: return mult(t1, t0);
      case k_multu: return multu(t2, t1);
      case k_mfhi: return mfhi(t3);
      case k_mflo: return mflo(t4);
      case k_bne: return bne(t8, zero, 1);  // both ways to the word past the slot
      case k_beq: return beq(t6, t7, 1);
      case k_j: return j(at() + 8);
      case k_jal: return jal(at() + 8);
      case k_jr: return jr(t9);
      default: ADD_FAILURE() << "no sample word of handler " << (int)op; return 0;
    }
  };
  auto transfers = [](uint8_t op) { return op == k_bne || op == k_beq || op == k_j || op == k_jal || op == k_jr; };
  for (const Pair& p : pairs) {
    // JR's target: the word past its delay slot.
    if (p.a == k_jr || p.b == k_jr) {
      const uint32_t t = at() + 4 * (p.a == k_jr ? 4 : 5);
      code.push_back(lui(t9, t >> 16));
      code.push_back(ori(t9, t9, t & 0xFFFF));
    }
    code.push_back(word(p.a));
    code.push_back(word(p.b));
    // Its delay slot: one no pair starts with the transfer (a transfer
    // that pairs with its slot leaves the word before it alone).
    if (transfers(p.b)) code.push_back(subu(t9, t9, t1));
  }
  // The second word reads what the first loaded.
  code.push_back(lw(t6, 12, a0));
  code.push_back(addiu(t7, t6, 3));
  // A pair split by a block's end: words in a row from a block's start (the
  // word past a delay slot) up to its 32nd word and on.
  code.push_back(j(at() + 8));
  code.push_back(nop);
  for (int i = 0; i < 31; i++) code.push_back(i % 2 ? addiu(t7, t7, 1) : addu(t6, t6, t7));
  code.push_back(lui(t8, 0x4321));  // the block's last word, paired with the next block's first
  code.push_back(addiu(t8, t8, 9));
  // A store over the loop's own code (the word it holds) beside a plain one.
  code.push_back(sw(v0, 4 * 5, s1));
  code.push_back(sw(t1, 0, a0));
  const int16_t back = (int16_t)((int)loop - (int)code.size() - 1);
  code.push_back(bne(t0, t5, back));
  code.push_back(addu(t7, t7, t3));
  code.push_back(jr(s0));
  code.push_back(nop);
  for (const uint32_t period : {0u, 151u, 7u}) {
    const Program p{"fused pairs", kCode, code, period, false, 0, {}, false, true};
    SCOPED_TRACE(period);
    const Outcome slow = run_program(p, false);
    ASSERT_TRUE(slow.finished);
    expect_same(p, run_program(p, true), slow, "");
    psx_interp_chain_enabled = 0;
    expect_same(p, run_program(p, true), slow, ", no chains");
    psx_interp_chain_enabled = 1;
    EXPECT_GT(slow.insns, 4096u) << "the loop runs past an interrupt poll";
  }
  // The blocks of the code as the fast path left them: every pair formed.
  std::vector<bool> formed(sizeof pairs / sizeof pairs[0]);
  for (uint32_t pc = kCode; pc < kCode + 4 * code.size();) {
    const PsxBlock* b = psx_interp_block_at(pc);
    ASSERT_NE(b, nullptr);
    for (uint32_t i = 0; i < b->n; i++) {
      const uint8_t sop = b->insns[i].sop;
      if (sop < kSegPairBase || sop >= kSegPairBase + formed.size()) continue;
      const Pair& pr = pairs[sop - kSegPairBase];
      ASSERT_LT(i + 1, b->n);
      EXPECT_EQ(b->insns[i].kind1, pr.a);
      EXPECT_EQ(b->insns[i + 1].kind1, pr.b);
      formed[sop - kSegPairBase] = true;
    }
    pc = b->end;
  }
  for (size_t i = 0; i < formed.size(); i++) EXPECT_TRUE(formed[i]) << "pair " << i << " not formed";
  psx_interp_blocks_flush();
}

// Side-effect-free loops the fast path passes through in one step once two
// rounds met the same state: polls of a RAM word that an event sets, with
// and without a countdown, counters against a limit, a branch to itself with
// a load in its delay slot. Each must leave exactly what running every
// round leaves (the general executor, and the fast path with skipping off),
// with events rare enough for skips to happen between them; a loop whose
// counter feeds other arithmetic must not be skipped.
TEST(InterpFast, SkippedLoopRoundsLeaveWhatEveryRoundLeaves) {
  const int16_t flag = 0xF0;  // a0 + flag: the word the events set
  const std::vector<uint32_t> poll_countdown = {
      sw(zero, flag, a0),
      addiu(t0, t0, 1),          // outer:
      ori(t2, zero, 400),
      lw(t1, flag, a0),          // head: poll with a countdown
      nop,
      bne(t1, zero, 3),          // -> found
      addiu(t2, t2, -1),
      bne(t2, zero, -5),         // -> head
      nop,
      sw(zero, flag, a0),        // found (or counted out)
      addu(t6, t6, t2),
      bne(t0, t5, -11),          // -> outer
      nop,
      jr(ra),
      nop,
  };
  // The form a compiler gives `for (i = 0; i < limit; i++) if (*p) break;`.
  const std::vector<uint32_t> count_to_limit = {
      sw(zero, flag, a0),
      ori(a3, zero, 900),
      addiu(t0, t0, 1),          // outer:
      or_(v0, zero, zero),
      beq(v0, a3, 5),            // head: -> out
      nop,
      lw(v1, flag, a0),
      nop,
      beq(v1, zero, -5),         // -> head
      addiu(v0, v0, 1),
      sw(zero, flag, a0),        // out
      addu(t6, t6, v0),
      bne(t0, t5, -11),          // -> outer
      nop,
      jr(ra),
      nop,
  };
  const std::vector<uint32_t> branch_to_itself = {
      sw(zero, flag, a0),
      addiu(t0, t0, 1),          // outer:
      or_(t1, zero, zero),
      beq(t1, zero, -1),         // itself, the load in its delay slot
      lw(t1, flag, a0),
      sw(zero, flag, a0),
      bne(t0, t5, -6),           // -> outer
      addu(t6, t6, t1),
      jr(ra),
      nop,
  };
  // A countdown by three that ends exactly at zero, with a second counter
  // nothing compares.
  const std::vector<uint32_t> countdown_by_three = {
      addiu(t0, t0, 1),          // outer:
      ori(t2, zero, 3000),
      lw(t1, 4, a0),             // head
      addiu(t7, t7, 5),
      addiu(t2, t2, -3),
      bne(t2, zero, -4),         // -> head
      xor_(t3, t1, t0),
      bne(t0, t5, -8),           // -> outer
      addu(t6, t6, t7),
      jr(ra),
      nop,
  };
  // The counter also feeds a mask whose result stays 0 for 4096 rounds,
  // then ends the loop: no compare of the counter says when.
  const std::vector<uint32_t> masked_counter = {
      addiu(t0, t0, 1),          // outer:
      or_(v0, zero, zero),
      andi(t1, v0, 0x1000),      // head
      bne(t1, zero, 3),          // -> out
      nop,
      beq(zero, zero, -4),       // -> head
      addiu(v0, v0, 1),
      bne(t0, t5, -8),           // out: -> outer
      addu(t6, t6, v0),
      jr(ra),
      nop,
  };
  // Unoptimised code's form of the same, its count kept in RAM (a0 + 0x80):
  // an SW of the loaded count plus step, the limit tested by `cmp` on the
  // reloaded count and `back` to the head (its offset -12); `lbu t1,
  // 0x83(a2)` in `extra` reads a byte of the count through another base.
  auto ram_count = [&](int16_t start, int16_t step, uint32_t cmp, uint32_t back, uint32_t extra) {
    return std::vector<uint32_t>{
        sw(zero, flag, a0),
        ori(a3, zero, 900),
        or_(a2, a0, zero),
        addiu(t0, t0, 1),          // outer:
        ori(v1, zero, (uint16_t)start),
        sw(v1, 0x80, a0),
        beq(zero, zero, 9),        // -> cond
        nop,
        lw(v0, flag, a0),          // head
        extra,
        bne(v0, zero, 10),         // -> out
        nop,
        lw(v0, 0x80, a0),
        nop,
        addiu(v0, v0, step),
        sw(v0, 0x80, a0),
        lw(v0, 0x80, a0),          // cond
        nop,
        cmp,
        back,                      // -> head
        nop,
        sw(zero, flag, a0),        // out
        lw(v1, 0x80, a0),
        nop,
        addu(t6, t6, v1),
        bne(t0, t5, -23),          // -> outer
        nop,
        jr(ra),
        nop,
    };
  };
  const std::vector<uint32_t> ram_up = ram_count(0, 1, slti(v0, v0, 900), bne(v0, zero, -12), nop);
  const std::vector<uint32_t> ram_down = ram_count(900, -3, sltiu(v0, v0, 1), beq(v0, zero, -12), nop);
  const std::vector<uint32_t> ram_right = ram_count(0, 2, slt(v0, a3, v0), beq(v0, zero, -12), nop);
  const std::vector<uint32_t> ram_read_apart = ram_count(0, 1, slti(v0, v0, 900), bne(v0, zero, -12), lbu(t1, 0x83, a2));
  struct Case {
    Program p;
    bool skips;  // rounds are expected to be passed in one step
  };
  const std::vector<Case> cases = {
      {{"poll with a countdown", kCode, poll_countdown, 1500, false, 0, {}, false, false, false, 3}, true},
      {{"poll with a countdown, events every few cycles", kCode, poll_countdown, 7, false, 0, {}, false, false, false,
        300},
       false},
      {{"poll with a countdown on the bus", kCode, poll_countdown, 1500, false, 0, {}, false, true, false, 3}, true},
      {{"poll with a countdown, uncached", 0xA0010000u, poll_countdown, 1500, false, 0, {}, false, false, false, 3},
       true},
      {{"poll with a countdown, no cache model", kCode, poll_countdown, 1500, false, 0, {}, true, false, false, 3},
       true},
      {{"poll with a countdown, events dropping lines", kCode, poll_countdown, 1500, false, 0, {}, false, false, true,
        3},
       true},
      {{"poll with a countdown in kernel code", kKernelCode, poll_countdown, 1500, false, 0, {}, false, false, false,
        3},
       true},
      // Kernel code sees its loads one instruction late: the poll's load in
      // the delay slot is still in flight at the head.
      {{"branch to itself in kernel code", kKernelCode, branch_to_itself, 1100, false, 0, {}, false, false, false, 2},
       true},
      {{"count to a limit in kernel code on the bus", kKernelCode, count_to_limit, 2100, false, 0, {}, false, true,
        false, 4},
       true},
      {{"count to a limit", kCode, count_to_limit, 2100, false, 0, {}, false, false, false, 4}, true},
      {{"branch to itself", kCode, branch_to_itself, 1100, false, 0, {}, false, false, false, 2}, true},
      {{"countdown by three", kCode, countdown_by_three, 2500, false}, true},
      {{"counter feeding a mask", kCode, masked_counter, 2500, false}, false},
      // (The count's stores are plain ones only through the bus's own
      // store callbacks; the harness's go out of the fast state.)
      {{"count in RAM up to a limit", kCode, ram_up, 1500, false, 0, {}, false, true, false, 3}, true},
      {{"count in RAM running out", kCode, ram_up, 1500, false, 0, {}, false, true, false, 1000}, true},
      {{"count in RAM, the harness's stores", kCode, ram_up, 1500, false, 0, {}, false, false, false, 1000}, false},
      {{"count in RAM down to zero", kCode, ram_down, 1500, false, 0, {}, false, true, false, 1000}, true},
      {{"count in RAM against a register", kCode, ram_right, 1500, false, 0, {}, false, true, false, 1000}, true},
      {{"count in RAM read through another base", kCode, ram_read_apart, 1500, false, 0, {}, false, true, false, 1000},
       false},
      // Kernel code's loads land an instruction late: left to run.
      {{"count in RAM in kernel code", kKernelCode, ram_up, 1500, false, 0, {}, false, true, false, 1000}, false},
  };
  for (const Case& c : cases) {
    const Program& p = c.p;
    const Outcome slow = run_program(p, false);
    const Outcome rounds = run_program(p, true, false);
    const Outcome skipped = run_program(p, true, true);
    ASSERT_TRUE(slow.finished) << p.name;
    expect_same(p, rounds, slow, ", every round");
    expect_same(p, skipped, slow, ", rounds skipped");
    EXPECT_EQ(rounds.loop_skips, 0u) << p.name;
    if (c.skips)
      EXPECT_GT(skipped.loop_skips, 0u) << p.name;
    else
      EXPECT_EQ(skipped.loop_skips, 0u) << p.name;
    EXPECT_GT(slow.steps.size(), 10u) << p.name;
  }
}

// ---- Hooks of the general executor at single words ---------------------------

// A plain countdown whose rounds the fast path passes in one step, then
// kHotRounds rounds of a loop a hook may be armed in: a2 grows by 1000 a
// round, a clamp site limits it to 30.
constexpr uint32_t kHotRounds = 300;
constexpr uint32_t kPlainHead = 1, kDistanceTest = 7, kHotSlot = 11;  // word indices
const std::vector<uint32_t> kHotLoops = {
    ori(t2, zero, 3000),
    addiu(t2, t2, -1),   // 1: the plain loop's head
    bne(t2, zero, -2),
    nop,
    ori(t0, zero, kHotRounds),
    addiu(a2, a2, 1000),  // 5: the hot loop's head
    lw(t1, 0, a0),
    slt(v0, a2, t5),      // 7: a distance test
    addu(t3, t3, v0),
    addiu(t0, t0, -1),
    bne(t0, zero, -6),    // -> 5
    addu(t4, t4, a2),     // 11: its delay slot
    jr(ra),
    nop,
};
constexpr uint32_t kClampMax = 30;
constexpr uint32_t hot_at(uint32_t i) { return kCode + 4 * i; }

// The mod site hook: counts its calls and folds the registers it sees into s0.
uint32_t g_site_calls = 0;
void site_counter(PsxCpuContext* ctx, uint32_t) {
  g_site_calls++;
  ctx->gpr[s0] = ctx->gpr[s0] * 3 + ctx->gpr[t0] + ctx->gpr[a2] + ctx->gpr[t4];
}

// A clamp site on a2 at word `index` of kHotLoops (-1: no sites).
void arm_clamp(int index) {
  psx_dispatch_set_game_text(kCode, kCode + 0x1000);
  const PsxDrawDistSite site{hot_at((uint32_t)index), index >= 0 ? kHotLoops[index] : 0, a2, (int32_t)kClampMax};
  psx_interp_drawdist_set_sites(&site, index >= 0 ? 1 : 0);
  psx_interp_drawdist_enable(index >= 0);
}

// site_counter at word `index` of kHotLoops as one active mod feature's site
// hook (-1: no mod hooks).
void arm_mod_site(int index) {
  std::vector<tw_test::ModSite> sites;
  if (index >= 0) sites.push_back({hot_at((uint32_t)index), kHotLoops[index]});
  ASSERT_TRUE(tw_test::arm_mod_site_hooks(sites, site_counter));
}

void disarm_hooks() {
  arm_clamp(-1);
  psx_dispatch_set_game_text(0, 0);
  tw_test::disarm_mods();
}

// With a clamp site or a mod site hook in a hot loop (in its body or its
// delay slot) the fast path, over decoded blocks or word by word, leaves
// what the general executor leaves, the hook runs as often, and the words
// without a hook stay on the fast path: it passes the plain loop's rounds
// in one step. A hook inside the plain loop keeps every round of it.
TEST(InterpFast, WordsWithSiteHooksRunThroughTheGeneralExecutor) {
  struct Case {
    const char* name;
    int clamp_at, mod_at;  // word indices, -1: none
    uint32_t period;
    uint32_t mod_calls;
    bool plain_skipped;
  };
  const Case cases[] = {
      {"clamp site in the loop body", (int)kDistanceTest, -1, 0, 0, true},
      {"clamp site in a delay slot", (int)kHotSlot, -1, 0, 0, true},
      {"clamp site in a delay slot, events every few cycles", (int)kHotSlot, -1, 7, 0, false},
      {"mod site hook in the loop body", -1, (int)kDistanceTest, 0, kHotRounds, true},
      {"mod site hook in a delay slot", -1, (int)kHotSlot, 0, kHotRounds, true},
      {"mod site hook in a delay slot, rare events", -1, (int)kHotSlot, 151, kHotRounds, true},
      {"both, one in the slot", (int)kDistanceTest, (int)kHotSlot, 0, kHotRounds, true},
      {"mod site hook at the plain loop's head", -1, (int)kPlainHead, 0, 3000, false},
  };
  for (const bool blocks : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (blocks ? "" : ", word by word"));
      arm_clamp(c.clamp_at);
      arm_mod_site(c.mod_at);
      const Program p{c.name, kCode, kHotLoops, c.period, false, 0, {}, false, true};
      // Each run starts with the plan waiting for its entry (address 0
      // here: the last return, a watched jump).
      g_site_calls = 0;
      mod_runtime_state().entry_applied = false;
      const Outcome slow = run_program(p, false);
      const uint32_t slow_calls = g_site_calls;
      g_site_calls = 0;
      mod_runtime_state().entry_applied = false;
      psx_interp_blocks_enabled = blocks ? 1 : 0;
      const uint64_t built = psx_interp_block_stats().built;
      const Outcome fast = run_program(p, true);
      const uint64_t fast_built = psx_interp_block_stats().built - built;
      psx_interp_blocks_enabled = 1;
      ASSERT_TRUE(slow.finished);
      expect_same(p, fast, slow, "");
      EXPECT_EQ(slow.ctx.gpr[a2], c.clamp_at >= 0 ? kClampMax : 1000 * kHotRounds) << "the clamp applied";
      EXPECT_EQ(slow_calls, c.mod_calls);
      EXPECT_EQ(g_site_calls, c.mod_calls) << "the hook ran as often on the fast path";
      EXPECT_EQ(fast_built != 0, blocks) << "blocks decoded";
      EXPECT_EQ(slow.loop_skips, 0u);
      if (c.plain_skipped)
        EXPECT_GT(fast.loop_skips, 0u) << "the plain loop ran on the fast path";
      else
        EXPECT_EQ(fast.loop_skips, 0u);
    }
  }
  disarm_hooks();
}

// The block builder hands a hooked word to the general executor, outside
// every segment, and the transfer whose delay slot is hooked with it; the
// words around them keep their segments.
TEST(InterpFast, BlocksHandHookedWordsToTheGeneralExecutor) {
  InterpHarness h;
  h.place(kCode, kHotLoops);
  arm_clamp((int)kDistanceTest);
  arm_mod_site((int)kHotSlot);
  const PsxBlock* b = psx_interp_block_build(hot_at(5));
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->n, 7u);  // the hot loop's head .. its delay slot
  for (uint32_t i = 0; i < b->n; i++) {
    SCOPED_TRACE(i);
    const PsxBlockInsn& d = b->insns[i];
    const bool general = i == 2 || i == 5 || i == 6;  // the test, the branch and its slot
    EXPECT_EQ(d.kind1 == kInsnGeneral, general);
    if (general) {
      EXPECT_EQ(d.kind, kInsnGeneral);
      // No values pass runs it (the word past a segment ends the pass).
      EXPECT_EQ(d.sop, (i == 2 || i == 5) ? kSegOpEnd : kInsnGeneral);
      EXPECT_EQ(d.seg_len, 0u);
    }
  }
  // Segments: the head and its load, the add and the count.
  EXPECT_EQ(b->insns[0].kind, kInsnSeg);
  EXPECT_EQ(b->insns[0].seg_len, 2u);
  EXPECT_EQ(b->insns[3].kind, kInsnSeg);
  EXPECT_EQ(b->insns[3].seg_len, 2u);
  disarm_hooks();
  psx_interp_blocks_flush();
}

// Blocks decoded before a hook table changed do not keep its old state: a
// site added later is honoured on the next run, a site removed stops
// keeping its word (and the plain loop around it) off the fast path.
TEST(InterpFast, SiteHookTableChangesReachDecodedBlocks) {
  for (int s = 0; s < PSX_SCHED_SLOT_COUNT; ++s) psx_sched_unregister_device(s);
  psx_sched_reset();
  psx_sched_deadline = ~0ull;
  psx_cpu_load_delay_switch = 1;
  InterpHarness h;
  psx_ram_base = kBusRam;
  psx_ram_mask = 0x1FFFFF;
  std::memset(kBusRam, 0, 0x200000);
  psx_bus_attach_context(&h.ctx);
  for (uint32_t i = 0; i < kHotLoops.size(); i++) psx_bus_write32(hot_at(i), kHotLoops[i]);
  struct Step {
    const char* what;
    int clamp_at, mod_at;  // -2: as before
    bool clamp_on;
    uint32_t a2, mod_calls;
    bool plain_skipped, decoded;  // decoded: blocks were decoded again
  };
  const Step steps[] = {
      {"no hooks", -1, -1, true, 1000 * kHotRounds, 0, true, true},
      {"no change: the blocks stay", -2, -2, true, 1000 * kHotRounds, 0, true, false},
      {"clamp site added", (int)kDistanceTest, -2, true, kClampMax, 0, true, true},
      {"clamp switched off", -2, -2, false, 1000 * kHotRounds, 0, true, true},
      {"clamp switched on", -2, -2, true, kClampMax, 0, true, true},
      {"clamp site moved to the plain loop", (int)kPlainHead, -2, true, 1000 * kHotRounds, 0, false, true},
      {"clamp sites removed", -1, -2, true, 1000 * kHotRounds, 0, true, true},
      {"mod site hook added", -2, (int)kHotSlot, true, 1000 * kHotRounds, kHotRounds, true, true},
      {"mod site hook moved to the plain loop", -2, (int)kPlainHead, true, 1000 * kHotRounds, 3000, false, true},
      {"mod site hooks removed", -2, -1, true, 1000 * kHotRounds, 0, true, true},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    if (st.clamp_at != -2) arm_clamp(st.clamp_at);
    psx_interp_drawdist_enable(st.clamp_on && psx_interp_drawdist_count() != 0);
    if (st.mod_at != -2) arm_mod_site(st.mod_at);
    std::memset(h.ctx.gpr, 0, sizeof h.ctx.gpr);
    h.ctx.gpr[a0] = 0x80100000;
    h.ctx.gpr[t5] = 40;
    g_site_calls = 0;
    const uint64_t built = psx_interp_block_stats().built;
    const uint64_t skips = psx_interp_loop_stats().skips;
    ASSERT_TRUE(h.run(kCode, 0, 4096));
    EXPECT_EQ(h.ctx.gpr[a2], st.a2);
    EXPECT_EQ(g_site_calls, st.mod_calls);
    EXPECT_EQ(psx_interp_block_stats().built != built, st.decoded);
    EXPECT_EQ(psx_interp_loop_stats().skips != skips, st.plain_skipped);
  }
  disarm_hooks();
  psx_bus_set_sr_ptr(nullptr);
}

// The function being run, through interpreted calls: inside a callee it is
// the callee (a game function by its address, a kernel one by its physical
// address, the exception handler until its RFE), after the return the caller
// again, with the caller's frame innermost; alike on the fast path (over
// decoded blocks, with chained hops through the calls of a loop, or word by
// word) and in the general executor.
TEST(InterpFast, CallsAndReturnsNameTheFunctionBeingRun) {
  constexpr uint32_t kB = kCode + 0x40, kC = kCode + 0x80;
  const std::vector<uint32_t> a = {
      or_(s0, ra, zero),
      addiu(t0, zero, 20),
      jal(kB),               // 0x08: 20 calls of B, which calls C
      addiu(t0, t0, -1),
      bne(t0, zero, -3),
      nop,
      lui(t2, 0x7FFF),       // 0x18
      add(t3, t2, t2),       // overflow: the handler runs, resumes past it
      jal(kKernelCode),      // 0x20
      nop,
      jr(s0),                // 0x28
      nop,
  };
  const std::vector<uint32_t> b = {or_(s1, ra, zero), jal(kC), nop, jr(s1), nop};
  const std::vector<uint32_t> c = {jr(ra), addiu(t1, t1, 1)};
  struct Stop {
    uint32_t pc, func;
  };
  const Stop stops[] = {
      {kC, kC},                        // entered by a call from B
      {kCode + 0x18, kCode},           // the loop's calls all returned
      {0x80000080u, 0x00000080u},      // the exception's handler
      {kCode + 0x20, kCode},           // its RFE
      {kKernelCode, kKernelCode & 0x1FFFFFFFu},
      {kCode + 0x28, kCode},
  };
  for (const int mode : {0, 1, 2}) {  // the general executor, the fast path over blocks, word by word
    SCOPED_TRACE(mode);
    reset_run_modes();
    InterpHarness h;
    psx_sched_deadline = ~0ull;
    psx_interp_fast_enabled = mode != 0;
    psx_interp_blocks_enabled = mode != 2;
    h.install_exception_recorder();
    h.place(kCode, a);
    h.place(kB, b);
    h.place(kC, c);
    h.place(kKernelCode, {jr(ra), nop});
    psx_func_stack_reset();
    psx_current_func = kCode;  // as the caller's call names it
    const uint32_t top = psx_func_stack.top;
    h.ctx.gpr[ra] = 0;
    uint32_t pc = kCode;
    for (const Stop& st : stops) {
      for (int i = 0; i < 64 && pc != 0 && (i == 0 || pc != st.pc); i++) {
        ASSERT_TRUE(psx_dispatch(&h.ctx, pc, st.pc));
        pc = h.ctx.pc;
      }
      ASSERT_EQ(pc, st.pc);
      EXPECT_EQ(psx_current_func, st.func) << std::hex << st.pc;
      if (st.func == kCode) EXPECT_EQ(psx_func_stack.top, top) << std::hex << st.pc;
    }
    EXPECT_EQ(h.ctx.gpr[t1], 20u);
    EXPECT_EQ(h.exc_cause() >> 2 & 31, 12u) << "the overflow was taken";
  }
  psx_interp_fast_enabled = 1;
  psx_interp_blocks_enabled = 1;
}

}  // namespace
