// The interpreter's fast path: FastRun, the loop skipping and the segments
// it runs (see interp.cpp for what both paths guarantee). run_fast is
// instantiated by interp_fast.cpp (runs without kernel code, K false) and
// interp_fast_kernel.cpp (K true), which compile in parallel.
#pragma once
#include "core/interp_internal.h"

namespace psx_interp_detail {

// ---- Fast path -----------------------------------------------------------------
//
// The common case of the run loop (no cycle scale, no replay or conservative
// stepping, no attached accumulator, no nested batch, no trace, no pending
// kernel load) keeps the cycle counter, the pending batch and the overlap
// scalars of the context in locals: the per-instruction bookkeeping then
// runs in registers instead of through memory, each step depending on the
// last. The locals are written back before every call that leaves the
// module (stores, event runs, the general executor) and read again after
// it, so every such call sees exactly the state the general path would have
// left. Instructions outside the covered set go to the general executor.

__attribute__((noinline)) void add_cycles_out(uint32_t n);
__attribute__((noinline)) void icache_fetch_out(PsxCpuContext* ctx, uint32_t pc);
__attribute__((noinline)) void charge_cycle_out();
__attribute__((noinline)) void store_out(PsxCpuContext* ctx, uint32_t width, uint32_t addr, uint32_t v);
// size 1, 2 or 4; kBusLoadPartial + n: the aligned word of an LWL or LWR
// that takes n of its bytes.
constexpr uint32_t kBusLoadPartial = 8;
__attribute__((noinline)) uint32_t bus_load_out(PsxCpuContext* ctx, uint32_t size, uint32_t addr, uint32_t rt,
                                               uint32_t mask);
// COP2 word w (a command or a register transfer); the value read for
// MFC2/CFC2.
__attribute__((noinline)) uint32_t cop2_out(PsxCpuContext* ctx, uint32_t w);
// LWC2 (op 0x32) or SWC2 of GTE data register rt at an aligned address.
__attribute__((noinline)) void gte_transfer_out(PsxCpuContext* ctx, uint32_t op, uint32_t rt, uint32_t addr,
                                                uint32_t pc);
// Precise-geometry tracking of the word w that completed; a and b: its rs and
// rt registers before it ran.
__attribute__((noinline)) void pgxp_out(PsxCpuContext* ctx, uint32_t w, uint32_t a, uint32_t b);

// Bit r set when the countdown of slot r (r < 32) is nonzero.
inline uint32_t nonzero_slots(const uint8_t* lo) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lo));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lo + 16));
  const uint32_t zeros = (uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(a, zero)) |
                         ((uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(b, zero)) << 16);
  return ~zeros;
#else
  uint32_t m = 0;
  for (uint32_t r = 0; r < 32; r++)
    if (lo[r]) m |= 1u << r;
  return m;
#endif
}

// ---- Loop skipping -------------------------------------------------------------
//
// A short loop of plain instructions (see interp_loops.h) that reaches its
// head twice in the same state -- every register equal but its counters,
// which moved by their steps, the same overlap bookkeeping, pending batch
// and fetch runs, nothing called out of the fast state and no transfer
// outside its body in between -- runs every later round the same way while
// no event runs: memory is not written, the counter compares answer as
// before and the cycle budget keeps its distance from the deadline. Such
// rounds are then passed in one step: the cycles and instructions they
// would take are added, the counters moved, up to a margin before the
// deadline, the interrupt poll, the budget and the counters' ends; the
// rounds after that run one by one as before.

// The fast state a round depends on besides registers, countdown slots and
// memory; `outs` counts calls out of the fast state and executed-word
// filter misses.
struct LoopFast {
  uint32_t idx, last, preg, povl, nz, pend, plim;
  uint32_t seen_lo, seen_len, seen2_lo, seen2_len;
  uint32_t outs, quiet_outs;
  uint32_t run;  // which run of the fast path (a nested one has its own)
};

struct LoopSnap {
  uint32_t head, branch;  // branch == 0: none
  LoopFast f;
  uint32_t regs[32];
  uint32_t hi, lo;
  uint8_t ov[33];
  int32_t ld_pending, ld_passed;  // the kernel's delayed load
  uint32_t ld_reg, ld_value;
  uint64_t left;
  uint32_t executed;
  bool pgxp;  // the precise-geometry records were kept with it
  uint64_t wq;  // the write queue's cycles left (loop_wq_left)
  uint64_t wq_dev;  // the cycles left to its last store outside RAM
  uint32_t mem;  // the loop's RAM counter word (InterpLoop::has_mem)
};
extern LoopSnap g_snap;
extern uint32_t g_fast_runs;  // runs of the fast path started
// How the last run of the fast path ended: psx_icache_gen, the cache
// switches and its count of calls out then.
struct FastLast {
  uint32_t gen, outs;
  bool ic_on, ic_model;
};
extern FastLast g_fast_last;

// Cycles kept between a skip's end and the deadline. A round's behaviour
// depends on the distance to the deadline only through the batch limit
// (the smaller of it and 64) and the tests of a commit or an uncached fetch
// (at most 64 + 7 cycles) against it: from 72 cycles on every round runs
// the same, so the skipped rounds and the round they copy all do.
constexpr uint64_t kLoopMargin = 128;
// Rounds in a row whose state did not repeat before a loop is left alone
// by the next kLoopCooldown runs of the fast path that meet it.
constexpr uint16_t kLoopMissLimit = 8;
constexpr uint16_t kLoopCooldown = 64;
// Longest back branch considered: the body fits an InterpLoop.
constexpr uint32_t kLoopSpanBytes = (kInterpLoopMaxWords - 2) * 4;

// The write queue's cycles left at a back-branch visit (cycles left `left`,
// pending batch pend), or those to `ready` (psx_cpu_wq_dev_ready): a round
// that waited for it does not repeat.
inline uint64_t loop_wq_left(uint64_t left, uint32_t pend, uint64_t ready = psx_cpu_wq_ready) {
  const uint64_t now = psx_sched_deadline - left + pend;
  return ready > now ? ready - now : 0;
}
inline void loop_snapshot(const PsxCpuContext* ctx, const LoopFast& f, uint32_t head, uint32_t branch, uint64_t left,
                   uint32_t executed) {
  LoopSnap& s = g_snap;
  s.wq = loop_wq_left(left, f.pend);
  s.wq_dev = loop_wq_left(left, f.pend, psx_cpu_wq_dev_ready);
  s.head = head;
  s.branch = branch;
  s.f = f;
  std::memcpy(s.regs, ctx->gpr, sizeof s.regs);
  s.hi = ctx->hi;
  s.lo = ctx->lo;
  std::memcpy(s.ov, ctx->load_overlap, sizeof s.ov);
  s.ld_pending = g.ld_pending;
  s.ld_passed = g.ld_passed;
  s.ld_reg = g.ld_reg;
  s.ld_value = g.ld_value;
  s.left = left;
  s.executed = executed;
  s.pgxp = pgxp_active_flag != 0;
  if (s.pgxp) psx_core_links.gte.pgxp_loop_mark();
}
// A back-branch visit of the loop at head: 0 when nothing was skipped (a
// snapshot was taken when the loop qualifies: *armed), else the rounds
// skipped, whose cycles and instructions are in *cycles and *insns (the
// counters are already moved).
// Idle rounds of a loop: the skip may also pass interrupt polls that would
// find nothing to do (the run loop polls at the first transfer completed
// once 4096 instructions ran since the last service; the passed polls are
// counted and the last one's place kept, so the next falls where it would
// have) and the deadline when it is only the scheduler's cap (up to a margin
// before the nearest event, psx_sched_quiet_horizon).
struct LoopIdle {
  uint64_t now;        // the current cycle
  uint32_t published;  // instructions of this run already in g.insn_count
  uint32_t svc_at;     // executed count of the next interrupt poll
  uint32_t max;        // the run's instruction budget
  uint32_t new_svc_at;  // out: the next poll after the skip (0 = svc_at stands)
};

// Where a round's transfers complete, as instruction counts from the round's
// start (a transfer and its delay slot ran): ascending, the last the back
// branch's at the round's end.
struct LoopPolls {
  uint32_t e, m;
  uint8_t at[kInterpLoopMaxWords];

  explicit LoopPolls(const InterpLoop& l) : e(l.n_words), m(0) {
    for (uint32_t i = 0; i + 2 < l.n_words; i++)
      if (psx_block_transfers(l.words[i])) at[m++] = (uint8_t)(i + 2);
    at[m++] = (uint8_t)l.n_words;
  }
  // The first completion at or after `rel` instructions (>= 1) from the
  // first round's start: its round (from 0) and its count from that start.
  void first_from(uint64_t rel, uint64_t* round, uint64_t* pos) const {
    const uint64_t j = (rel - 1) / e;
    const uint64_t r = rel - j * e;  // 1 .. e
    uint32_t i = 0;
    while (at[i] < r) i++;
    *round = j;
    *pos = j * e + at[i];
  }
};

// Bit r set for each counter register r of loop l.
inline uint32_t counter_bits(const InterpLoop& l) {
  uint32_t m = 0;
  for (uint32_t i = 0; i < l.n_counters; i++) m |= 1u << l.counters[i].reg;
  return m;
}

__attribute__((noinline)) uint64_t loop_visit_slow(PsxCpuContext* ctx, const LoopFast& f, uint32_t head,
                                                   uint32_t branch, uint64_t left, uint32_t executed,
                                                   uint32_t exec_limit, uint64_t* cycles, uint32_t* insns,
                                                   bool* armed, bool* blocked, LoopIdle* idle);

// ---- Values pass of a segment -------------------------------------------------
//
// The words of a segment (see FastRun, segments) run their values in a row:
// one threaded dispatch per word on its segment handler, no timing. The pass
// stops before a word it cannot complete here (a load outside RAM, a
// misaligned access, a store the bus does not make plainly, a jump the
// call/return watch wants), its effects not begun.
struct SegValues {
  const uint8_t* ram;
  uint32_t ram_mask;
  const uint8_t* scratch;
  // Out: the words that loaded from the scratchpad (bit: place in the
  // block; its load timing is the scratchpad's).
  uint64_t sm;
  uint32_t epoch;  // the block epoch at the segment's start
  // Out: the transfer met (branch) and its target; plain stores made;
  // stop: the last store dropped decoded blocks (no transfer met before it).
  uint32_t target;
  uint32_t stores;
  bool branch, stop;
  // Plain RAM stores made here (psx_bus_plain_stores_open; 0: not asked
  // yet, 1: open, -1: every store through the bus) and their count.
  int8_t plain;
  uint32_t direct;
  // Multiply and divide latencies by word (by its place in the block), and
  // their key: two bits per multiply (its latency class), in order; lk_ok
  // false past 16 multiplies.
  uint32_t lk;
  bool lk_ok;
  uint8_t lat[kInterpBlockMaxInsns + 2];
  // Rounds of a block that is this segment looping on itself (see
  // FastRun::seg_run), or lane null: each round that ends back at pc with
  // the multiply key of `lane`, the outcome of the state it starts in, puts
  // that outcome in place and starts the next while the executed count
  // stays below lane_end and the cycles left above need (plus the wait for
  // the multiplier when hilo_first). lane_done: the last round's timing is
  // in place too.
  // left and executed: the run's counts, moved on here and read back.
  const PsxSegMemo* lane;
  uint64_t left;
  uint64_t dl;
  uint32_t executed;
  uint32_t lane_end;
  uint64_t need;
  bool hilo_first, lane_lk, lane_done;
  // Chains (kSegChain, see FastRun, chains): cb, the block the pass runs
  // (in: the first; out: the one it ended in), entered in a state whose
  // timing outcome is cm but for the multiply key, which its end checks.
  // Out: applied, the last outcome put in place (null: none; nz, its
  // countdowns), and timed, cb's own among them. left and executed as for a
  // lane. A block's transfer goes straight into a linked block while the
  // executed count stays below exec_lim, stop_pc is none of its words, a
  // back branch is a loop left alone (lp_cold, lp_cold2) and its seen stamp is
  // `seen` (run | outs << 32).
  PsxBlock* cb;
  const PsxSegMemo* cm;
  const PsxSegMemo* applied;
  uint32_t nz;
  bool timed;
  uint32_t exec_lim, stop_pc, lp_cold, lp_cold2;
  uint64_t seen;
  uint32_t hops;  // out: transfers made straight into the next block
  // The run may meet kernel code (FastRun's K): a chain may go into a block
  // whose segment holds a kernel load.
  bool kload_ok;
};

// Kinds of values pass: a plain one, a lane's rounds, a chain of blocks;
// with kSegPgxp added, each reports to precise-geometry tracking the words it
// follows.
constexpr int kSegPlain = 0, kSegLane = 1, kSegChain = 2, kSegPgxp = 4;

constexpr uint32_t mul_class(uint32_t lat) { return lat <= 7 ? 1 : lat <= 10 ? 2 : 3; }
// mul_class(psx_mul_cycles(x)) by the operand's magnitude alone (no count of
// leading zeros), and the multiply latency of class c (1 .. 3).
constexpr uint32_t mul_operand_class(uint32_t x) { return x >= 0x100000u ? 3 : x >= 0x800u ? 2 : 1; }
constexpr uint32_t mul_class_cycles(uint32_t c) { return c == 1 ? 7 : c == 2 ? 10 : 14; }
// Both go by the operand's highest set bit alone: every bit length is checked.
constexpr bool mul_classes_agree() {
  for (uint32_t b = 0; b < 32; b++) {
    for (const uint32_t x : {1u << b, (2u << b) - 1}) {
      const uint32_t c = mul_operand_class(x);
      if (c != mul_class(psx_mul_cycles(x)) || mul_class_cycles(c) != psx_mul_cycles(x)) return false;
    }
  }
  return mul_operand_class(0) == mul_class(psx_mul_cycles(0));
}
static_assert(mul_classes_agree(), "a multiply's class by its operand is its latency's");

// Runs the values of words d[0, len) (the first at pc); returns how many ran
// (of the last block of a chain). M: the kind of pass (kSeg*; a lane's and a
// chain's bookkeeping is compiled only there).
template <int M>
__attribute__((noinline)) uint32_t seg_values(PsxCpuContext* ctx, const PsxBlockInsn* d, uint32_t len, uint32_t pc,
                                              SegValues* sv);

// K: the run may meet kernel code (its pc or a pending delayed load says
// so), whose loads keep the visible load delay. Without K a kernel load
// goes to the general executor and no delayed load is ever pending.
template <bool K>
struct FastRun {
  PsxCpuContext* ctx;
  uint8_t* lo;
  // Cycle state (authoritative while ok): cycles left until the deadline
  // (at least 1 while ok) and the deadline itself.
  uint64_t left, dl;
  uint32_t pend, plim;
  // Overlap scalars (always authoritative inside the fast loop).
  uint32_t idx, last, preg, povl;
  uint32_t nz;      // bit r set when slot r (r < 32) may hold a nonzero countdown
  uint32_t slot_word;  // the delay-slot word of the branch being run
  const PsxBlockInsn* slot_dec;  // its decoded form when a block holds it, else null
  // The words of the block being run are all inside a run of seen words
  // (see note()): their fetches cost nothing and their executed bits are
  // set. Any call out of the fast state ends it.
  bool block_noted;
  // Every fetch noted since the block being run began cost nothing.
  bool all_free;
  // Uncached fetches charged so far (see note_first).
  uint32_t uncf;
  // The segment being run is uncached code whose every fetch is charged
  // (see seg_timing); its outcomes are its own.
  bool seg_unc;
  bool ok;          // the cycle state is held here
  bool ldsw;        // load timing on
  uint32_t pp = 0;  // extra cycles of each RAM load (the poll proof)
  bool ic_on;       // instruction cache modelled
  bool pg;          // precise-geometry tracking: every word that completes is reported (segments too)
  bool stop_armed;  // the BIOS dispatch loop wants some transfers back
  uint32_t executed, published;
  uint32_t svc_at;  // executed count at which a transfer must go back for the interrupt service
  const uint8_t* ram;
  uint32_t ram_mask;
  const uint8_t* bios;  // the BIOS image (fixed for the run), or null
  bool ic_model;        // the cache model charges fetches (its own switch)
  // Two runs of words [lo, lo + len) whose fetch was found to cost nothing
  // (cache tag hit or no cache model) and whose executed bit was found set
  // and remembered. Only a call out of the fast state (refills,
  // isolated-cache stores, nested runs, a bitmap clear) or a word
  // remembered in place of another changes either table, and both empty
  // the runs; a loop's body (and a routine it calls) then passes note()
  // with a compare or two per instruction.
  uint32_t seen_lo, seen_len, seen2_lo, seen2_len;
  // Calls out of the fast state and executed-word filter misses so far.
  uint32_t outs;
  // Device accesses that left the cache tags, the executed filter and the
  // interrupt poll as they were (see device_back): the words' fetch checks
  // (seen runs, block stamps) stand across them.
  uint32_t quiet_outs;
  // Moves on with every call out of the fast state and every store: a
  // block's words run on while it stays put (the fast state is held and no
  // decoded block can have been dropped).
  uint32_t brk;
  uint32_t run;  // g_fast_runs when this run started
  // The body of the loop whose snapshot is kept: [lp_lo, lp_lo + lp_len)
  // (lp_len ~0 when none); a transfer outside drops the snapshot.
  uint32_t lp_lo, lp_len;
  // Back branches of the last two loops left alone until the next call out
  // of the fast state (0 = none): a loop and the return of a routine it
  // calls take one each.
  uint32_t lp_cold, lp_cold2;
  __attribute__((always_inline)) bool loop_cold(uint32_t branch) const {
    return branch == lp_cold || branch == lp_cold2;
  }
  __attribute__((always_inline)) void loop_set_cold(uint32_t branch) {
    if (loop_cold(branch)) return;
    lp_cold2 = lp_cold;
    lp_cold = branch;
    psx_interp_chain_gen++;  // a chain hop found a back branch cold or not
  }
  // stop_armed or a loop snapshot kept: transfers need a closer look.
  bool watch;

  __attribute__((always_inline)) void load_all() {
    outs++;
    load_timing();
  }
  // Back from a device access (an I/O load or store) made with the state
  // written back at tags = psx_icache_gen, switch_on = psx_icache_switch:
  // when neither moved and the interrupt poll, the watch and the tracking
  // stand, the fetch checks made so far still hold.
  __attribute__((always_inline)) void device_back(uint32_t tags, int32_t switch_on) {
    const uint32_t svc = svc_at;
    const bool w = watch, p = pg;
    if (tags != psx_icache_gen || switch_on != psx_icache_switch) {
      load_all();
      return;
    }
    quiet_outs++;
    const uint32_t sl = seen_len, sl2 = seen2_len;
    const bool bn = block_noted;
    load_timing();
    if (ok && svc_at == svc && watch == w && pg == p) {
      seen_len = sl;
      seen2_len = sl2;
      block_noted = bn;
    } else {
      quiet_outs--;
      outs++;
    }
  }
  // The state load_all takes from the context, the filters dropped.
  __attribute__((always_inline)) void load_timing() {
    psx_interp_chain_gen++;  // chain hops hold for a count of calls out (and loops left alone)
    brk++;
    lp_cold = 0;
    lp_cold2 = 0;
    seen_len = 0;
    seen2_len = 0;
    block_noted = false;
    ram = psx_ram_base;
    ram_mask = psx_ram_mask;
    idx = ctx->overlap_index;
    last = ctx->last_load_reg;
    preg = ctx->pending_load_reg;
    povl = ctx->pending_load_overlap;
    nz = nonzero_slots(lo);
    // An absorbing index or load register out of range is a context the run
    // loop has not normalised: the general executor takes it as it is.
    ok = fast_eligible() && psx_sched_deadline > psx_cycle_count && (K || !g.ld_pending) && idx < 32 &&
         preg <= PSX_REG_NONE;
    if (ok) {
      dl = psx_sched_deadline;
      left = dl - psx_cycle_count;
      pend = psx_sched_pending;
      plim = psx_sched_pending_limit;
      ldsw = psx_cpu_load_delay_switch != 0;
      pp = psx_cpu_poll_proof_cycles > 0 ? (uint32_t)psx_cpu_poll_proof_cycles : 0u;
      ic_on = psx_icache_switch != 0;
    }
    stop_armed = (psx_bios_stop_armed | mod_call_hooks_present) != 0;
    watch = stop_armed || lp_len != ~0u;
    pg = pgxp_active_flag != 0;
    // The run loop polls interrupts at a transfer once 4096 instructions
    // ran since the last service, or 64 with one deliverable; both inputs
    // change only through calls out of this loop.
    const uint64_t since = g.insn_count + (executed - published) - g.insn_at_service;
    const uint64_t lim = irq_deliverable(ctx) ? 64 : 4096;
    svc_at = since >= lim ? executed : executed + (uint32_t)(lim - since);
  }
  __attribute__((always_inline)) void store_all() {
    ctx->overlap_index = (uint8_t)idx;
    ctx->last_load_reg = (uint8_t)last;
    ctx->pending_load_reg = (uint8_t)preg;
    ctx->pending_load_overlap = povl;
    if (ok) {
      psx_cycle_count = dl - left;
      psx_sched_pending = pend;
      psx_sched_pending_limit = plim;
    }
    g.insn_count += executed - published;
    published = executed;
  }

  // Calls out of the fast state. The callees never see this record, so its
  // fields stay in registers (a pointer to it passed anywhere would force
  // them to memory, and every overlap byte store to reload them).
  __attribute__((always_inline)) void slow_add(uint32_t n) {
    store_all();
    add_cycles_out(n);
    load_all();
  }
  __attribute__((always_inline)) void slow_charge() {
    store_all();
    charge_cycle_out();
    load_all();
  }

  // The counter moves on by n; the events run when it reaches the deadline.
  __attribute__((always_inline)) void commit(uint32_t n) {
    if (__builtin_expect(n >= left, 0)) {
      const uint64_t count = dl - left + n;
      store_all();
      psx_cycle_count = count;
      psx_sched_run_events();
      load_all();
    } else {
      left -= n;
    }
  }

  // psx_cpu_add_cycles in the fast state.
  __attribute__((always_inline)) void add(uint32_t n) {
    if (__builtin_expect(!ok, 0)) return slow_add(n);
    if (pend != 0) {
      const uint32_t t = pend + n;
      if (t >= plim) {
        pend = 0;
        plim = 0;
        commit(t);
      } else {
        pend = t;
      }
      return;
    }
    const uint32_t limit = left < 64 ? (uint32_t)left : 64;
    if (n < limit) {
      pend = n;
      plim = limit;
    } else {
      commit(n);
    }
  }

  // The pending batch committed (psx_sched_flush_pending).
  __attribute__((always_inline)) void flush_pending() {
    if (ok && pend != 0) {
      const uint32_t t = pend;
      pend = 0;
      plim = 0;
      commit(t);
    }
  }

  // psx_cpu_muldiv_start in the fast state: the result is ready `latency`
  // cycles from now.
  __attribute__((always_inline)) void muldiv_start(uint32_t latency) {
    flush_pending();
    if (__builtin_expect(ok, 1)) {
      ctx->hilo_ready_cycle = dl - left + latency;
      return;
    }
    store_all();
    psx_cpu_muldiv_start(ctx, latency);
    load_all();
  }

  // psx_cpu_muldiv_wait in the fast state: the cycles until the result is
  // ready pass (a load in flight absorbs what it can of them); one cycle
  // short is forgiven.
  __attribute__((always_inline)) void muldiv_wait() {
    flush_pending();
    if (__builtin_expect(ok, 1)) {
      const uint64_t now = dl - left;
      const uint64_t ready = ctx->hilo_ready_cycle;
      if (now >= ready) return;
      const uint64_t d = ready - now;
      if (d == 1) {
        ctx->hilo_ready_cycle = ready - 1;
        return;
      }
      if (__builtin_expect(d < 0x10000, 1)) {
        const uint32_t ov = lo[idx];
        if (d >= ov) {
          lo[idx] = 0;
          nz &= ~(1u << idx);
        } else {
          lo[idx] = (uint8_t)(ov - d);
        }
        commit((uint32_t)d);
        return;
      }
    }
    store_all();
    psx_cpu_muldiv_wait(ctx);
    load_all();
  }

  // The instruction cycle of a non-load instruction, committed at once
  // together with any pending batch. Only ticks charge it, and a word is
  // stepped only while the cycle state is held here, its fetch (note())
  // keeping it so when it lets the word run.
  __attribute__((always_inline)) void charge1() {
    uint32_t n = 1;
    if (pend != 0) {
      n += pend;
      pend = 0;
      plim = 0;
    }
    commit(n);
  }

  // The tick of a non-load word: its cycle absorbed by the countdown in
  // flight or charged, the countdowns of the registers it touches ended
  // (only slots that may be nonzero need clearing; r0 stands for slot 32),
  // the previous load's countdown installed.
  __attribute__((always_inline)) void tick(const PsxBlockInsn& d) {
    if (__builtin_expect(nz == 0 && preg == PSX_REG_NONE, 1)) {
      // Nothing in flight: no countdown to absorb the cycle, the cleared
      // countdowns are already 0, and slot 32 ends as the pending countdown.
      charge1();
      lo[32] = (uint8_t)povl;
      last = PSX_REG_NONE;
      return;
    }
    if (lo[idx] != 0) {
      if (--lo[idx] == 0) nz &= ~(1u << idx);
    } else {
      charge1();
    }
    const uint32_t tm = d.tmask;
    uint32_t hit = nz & tm & ~1u;
    if (hit) {
      nz &= ~hit;
      do {
        lo[__builtin_ctz(hit)] = 0;
        hit &= hit - 1;
      } while (hit);
    }
    const uint32_t r = preg;
    if (__builtin_expect(r != PSX_REG_NONE, 0)) {
      if (tm & 1) lo[32] = 0;
      lo[r] = (uint8_t)povl;
      if (povl & 0xFF) nz |= 1u << r;
      last = r;
      idx |= r;  // a register number below 32 here
      preg = PSX_REG_NONE;
    } else {
      lo[32] = (uint8_t)povl;
      last = PSX_REG_NONE;
    }
  }

  // Slot bookkeeping of the loads: a countdown set or cleared (slot 32 is
  // outside the mask).
  __attribute__((always_inline)) void mark(uint32_t slot, uint32_t value) {
    if (slot < 32) {
      if (value & 0xFF)
        nz |= 1u << slot;
      else
        nz &= ~(1u << slot);
    }
  }

  // The part every load shares: the instruction's own cycle (absorbed or
  // charged), the source register's countdown ended, and the previous load's
  // countdown installed (into slot 0 when it targets rt again). Returns the
  // slot it went to.
  __attribute__((always_inline)) uint32_t load_tick_install(uint32_t rs, uint32_t rt) {
    if (lo[idx] != 0) {
      if (--lo[idx] == 0) nz &= ~(1u << idx);
    } else {
      add(1);
    }
    if (rs) lo[rs] = 0, nz &= ~(1u << rs);
    uint32_t e = preg;
    if (e == rt) e = 0;
    lo[e] = (uint8_t)povl;
    mark(e, povl);
    last = e;
    return e;
  }

  // The write queue (psx_cpu_wq_*) in the fast state: a RAM load waits for
  // it to drain, a store waits for a free entry.
  __attribute__((always_inline)) uint64_t wq_now() const { return dl - left + pend; }
  __attribute__((always_inline)) uint32_t wq_load_wait() {
    if (__builtin_expect(!ok, 0)) {
      store_all();
      const uint32_t w = psx_cpu_wq_load_wait();
      load_all();
      return w;
    }
    const uint32_t w = psx_cpu_wq_wait(wq_now());
    if (__builtin_expect(w != 0, 0)) add(w);
    return w;
  }
  __attribute__((always_inline)) void wq_push(uint32_t cycles) {
    const uint32_t s = psx_cpu_wq_push(wq_now(), cycles);
    if (__builtin_expect(s != 0, 0)) add(s);
  }
  __attribute__((always_inline)) void wq_store(uint32_t addr, uint32_t width) {
    if (__builtin_expect(!ok, 0)) {
      store_all();
      psx_cpu_wq_store(addr, width);
      load_all();
      return;
    }
    if (!ldsw) return;
    const uint32_t c = psx_cpu_wq_store_cycles(addr, width);
    if (c != 0) {
      wq_push(c);
      psx_cpu_wq_note_store(addr);
    }
  }
  // The queue's cycles left (0: empty).
  __attribute__((always_inline)) uint64_t wq_left() const {
    const uint64_t now = wq_now(), r = psx_cpu_wq_ready;
    return r > now ? r - now : 0;
  }

  // Timing of a RAM load into rt (source register rs).
  __attribute__((always_inline)) void ram_load_timing(uint32_t rs, uint32_t rt) {
    if (!ldsw) return;
    const uint32_t waited = wq_load_wait();
    const uint32_t e = load_tick_install(rs, rt);
    const uint32_t z = (e & 31) | idx;
    lo[z] = 0;
    nz &= ~(1u << z);
    idx = 0;
    preg = PSX_REG_NONE;
    povl = 5;
    add(5 + psx_cpu_load_setup_left(e, waited));
    if (__builtin_expect(pp != 0, 0)) add(pp);
    preg = rt;
  }

  // Timing of a scratchpad load: the instruction cycle and no wait states.
  __attribute__((always_inline)) void scratch_load_timing(uint32_t rs, uint32_t rt) {
    if (!ldsw) return;
    const uint32_t e = load_tick_install(rs, rt);
    idx |= e & 31;
    lo[idx] = 0;
    nz &= ~(1u << idx);
    idx = 0;
    povl = 0;
    preg = rt;
  }

  // A load the bus carries out with its own timing (I/O, the BIOS image,
  // the uncached and cache-control segments).
  __attribute__((always_inline)) uint32_t bus_load(uint32_t size, uint32_t addr, uint32_t rs, uint32_t rt) {
    store_all();
    const uint32_t tags = psx_icache_gen;
    const int32_t switch_on = psx_icache_switch;
    const uint32_t v = bus_load_out(ctx, size, addr, rt, 1u << rs);
    // Inside a watched loop of ten words or more (a poll whose rounds run
    // in segments); elsewhere, and in short poll loops, the segments that
    // follow a kept stamp cost more than the words' own checks.
    if (lp_len != ~0u && lp_len >= 40)
      device_back(tags, switch_on);
    else
      load_all();
    return v;
  }

  // A store through the context's callbacks: everything written back first.
  // A RAM or scratchpad store the bus makes without observers neither reads
  // nor moves time and leaves every cached flag alone, so it goes straight
  // to the bus with the fast state kept in place.
  __attribute__((always_inline)) void store(uint32_t pc, uint32_t width, uint32_t addr, uint32_t v) {
    psx_last_store_pc = pc;
    const bool bus_cb = width == 4   ? ctx->write32 == psx_core_links.bus.write32
                        : width == 2 ? ctx->write16 == psx_core_links.bus.write16
                                     : ctx->write8 == psx_core_links.bus.write8 ||
                                           (ctx->write8 == psx_interp_write8_bus_alias && ctx->write8);
    if (__builtin_expect(bus_cb, 1) && psx_core_links.bus.store_plain(addr, v, (int)width)) {
      brk++;  // a store into decoded code drops its blocks
      return;
    }
    store_all();
    // A device register's store (the I/O window) may keep the fetch checks.
    const uint32_t tags = psx_icache_gen;
    const int32_t switch_on = psx_icache_switch;
    store_out(ctx, width, addr, v);
    if (addr < 0xC0000000u && (addr & 0x1FFFF000u) - 0x1F801000u < 0x2000u)
      device_back(tags, switch_on);
    else
      load_all();
  }

  // An uncached fetch's stall, with the deadline farther than it charges.
  __attribute__((always_inline)) void uncached_fetch() {
    const uint32_t n = 4 + pend;
    lo[idx] = 0;
    nz &= ~(1u << idx);
    idx = 0;
    pend = 0;
    plim = 0;
    left -= n;
  }

  // The fetch of an instruction the fast path has taken on: the cache
  // charge, then the executed bit, as the general executor does them before
  // the instruction's own timing. False hands the instruction to the
  // general executor with nothing charged, or with the refill in the tags
  // (its fetch then hits).
  __attribute__((always_inline)) bool note(uint32_t pc) {
    if (block_noted) return true;
    if (__builtin_expect(pc - seen_lo < seen_len, 1)) return true;
    return note_first(pc);
  }
  __attribute__((always_inline)) bool note_first(uint32_t pc) {
    if (pc - seen2_lo < seen2_len) return true;
    bool free_fetch = true;
    if (__builtin_expect(psx_icache_tags[(pc >> 2) & 0x3FF] != pc && ic_on, 0)) {
      free_fetch = false;
      all_free = false;
      if (pc > 0x9FFFFFFFu && ic_model) {
        // Uncached (KSEG1, the BIOS ROM): the stall ends any load in flight
        // and costs 4 cycles, committed with the pending batch. When that
        // reaches the events the general executor charges it instead (an
        // uncached fetch leaves no tag behind).
        if (4 + pend >= left) return false;
        uncached_fetch();
        uncf++;
      } else {
        store_all();
        icache_fetch_out(ctx, pc);
        load_all();
        if (!ok) return false;
      }
    }
    if (__builtin_expect(g.noted[(pc >> 2) & 0x3FF] != (pc | 1), 0)) {
      note_executed_slow(pc);
      outs++;
      psx_interp_chain_gen++;
      seen_len = 0;  // pc may have taken the filter entry of a word in a run
      seen2_len = 0;
    } else if (free_fetch) {
      if (pc == seen_lo + seen_len) {
        seen_len += 4;
      } else if (pc == seen2_lo + seen2_len) {
        seen2_len += 4;
      } else {
        seen2_lo = seen_lo;
        seen2_len = seen_len;
        seen_lo = pc;
        seen_len = 4;
      }
    }
    return true;
  }

  // A control transfer in the delay slot of the branch at pc: the general
  // executor refuses that pair. (Only a block's words know their slot, which
  // follows them there; GCC cannot tell that of a word decoded alone.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
  __attribute__((always_inline)) bool slot_transfers(uint32_t pc, const PsxBlockInsn& d) {
    if (d.slot_known) {
      slot_dec = &d + 1;
      slot_word = slot_dec->w;
      return d.slot_transfers != 0;
    }
    slot_dec = nullptr;
    // A slot outside memory (its fetch's bus error) goes to the general executor too.
    if (__builtin_expect(!fetch_in_memory(pc + 4), 0) && fetch_bus_error(pc + 4)) return true;
    slot_word = fetch(pc + 4);
    return psx_block_transfers(slot_word);
  }
#pragma GCC diagnostic pop

  // One instruction of the covered set; kFsNotFast leaves everything as it
  // was. For branches *target is the pc after the delay slot.
  // A delayed kernel load (the module record) lands after one more
  // instruction, or at once for an LWL/LWR that merges into its register.
  // Landing early is what the general executor would do first as well; only
  // "one instruction passed" is taken back when the instruction is not
  // covered here.
  // With precise-geometry tracking on, a word the tracking follows that
  // completes (in sequence or as a transfer) is reported with the operands it
  // had before it ran, as the general executor reports it.
  __attribute__((always_inline)) uint32_t step(uint32_t pc, const PsxBlockInsn& d, uint32_t kind, uint32_t branch_pc,
                                               uint32_t* target) {
    uint32_t a = 0, b = 0;
    if (__builtin_expect(pg, 0)) a = ctx->gpr[d.rs], b = ctx->gpr[d.rt];
    const uint32_t o = step_timed(pc, d, kind, branch_pc, target);
    if (__builtin_expect(pg, 0) && (o == kFsSeq || o == kFsBranch) && d.pgxp_tracked) pgxp_out(ctx, d.w, a, b);
    return o;
  }
  __attribute__((always_inline)) uint32_t step_timed(uint32_t pc, const PsxBlockInsn& d, uint32_t kind,
                                                     uint32_t branch_pc, uint32_t* target) {
    if constexpr (!K) return step_body(pc, d, kind, branch_pc, target);
    const uint32_t w = d.w;
    bool marked = false;
    if (__builtin_expect(g.ld_pending != 0, 0)) {
      if (g.ld_passed || ((w & 0xEC000000u) == 0x88000000u && ((w >> 16) & 31) == g.ld_reg)) {
        write_delayed_load(ctx);
      } else {
        g.ld_passed = 1;
        marked = true;
      }
    }
    const uint32_t o = step_body(pc, d, kind, branch_pc, target);
    if (__builtin_expect(marked, 0) && o == kFsNotFast) g.ld_passed = 0;
    return o;
  }

  // A loaded value: in kernel code it reaches rt one instruction later.
  __attribute__((always_inline)) void load_result(uint32_t pc, uint32_t rt, uint32_t v) {
    if (rt == 0) return;
    uint32_t* const r = ctx->gpr;
    if constexpr (!K) {
      r[rt] = v;
      return;
    }
    if (__builtin_expect(is_kernel_pc(pc), 0) && v != r[rt]) {
      if (g.ld_pending && g.ld_reg != rt) write_delayed_load(ctx);
      g.ld_pending = 1;
      g.ld_passed = 0;
      g.ld_reg = rt;
      g.ld_value = v;
      return;
    }
    if (g.ld_pending && g.ld_reg == rt) {
      g.ld_pending = 0;  // a later load into the register wins
      g.ld_passed = 0;
    }
    r[rt] = v;
  }

  // The instruction's fields come from its decoded record (a block's, or
  // one made from the word as it runs).
#define rs ((uint32_t)d.rs)
#define rt ((uint32_t)d.rt)
#define rd ((uint32_t)d.rd)
#define imm_s (d.imm_s)
#define imm_z (w & 0xFFFFu)
  // LB, LH, LW, LBU, LHU from RAM or the scratchpad, outside kernel code.
  template <uint32_t op>
  __attribute__((always_inline)) uint32_t load_step(uint32_t pc, const PsxBlockInsn& d) {
    uint32_t* const r = ctx->gpr;
    const uint32_t addr = r[rs] + imm_s;
    constexpr uint32_t size = (op & 3) == 0 ? 1 : (op & 3) == 1 ? 2 : 4;
    if (addr & (size - 1)) return kFsNotFast;
    if (!K && is_kernel_pc(pc)) return kFsNotFast;
    const uint32_t phys = addr & 0x1FFFFFFF;
    uint32_t v;
    if (addr < 0xC0000000u && (phys < kMaxRamBytes || ((phys & 0x1FFFFC00) == 0x1F800000 && addr < 0xA0000000u))) {
      const uint8_t* src;
      if (!note(pc)) return kFsNotFast;
      if (phys < kMaxRamBytes) {
        ram_load_timing(rs, rt);
        src = ram + (phys & ram_mask);
      } else {
        scratch_load_timing(rs, rt);
        src = scratchpad() + (phys & 0x3FF);
      }
      if constexpr (size == 4) {
        std::memcpy(&v, src, 4);
      } else if constexpr (size == 2) {
        uint16_t h;
        std::memcpy(&h, src, 2);
        v = h;
      } else {
        v = *src;
      }
    } else {
      if (data_bus_error(ctx, addr, false)) return kFsNotFast;  // the bus error is the general executor's
      if (!note(pc)) return kFsNotFast;
      psx_last_bus_load_pc = pc;
      v = bus_load(size, addr, rs, rt);
    }
    if constexpr (op == 0x21) v = (uint32_t)(int32_t)(int16_t)v;
    if constexpr (op == 0x20) v = (uint32_t)(int32_t)(int8_t)v;
    load_result(pc, rt, v);
    return kFsSeq;
  }

  __attribute__((always_inline)) uint32_t step_body(uint32_t pc, const PsxBlockInsn& d, uint32_t kind,
                                                    uint32_t branch_pc, uint32_t* target) {
    const uint32_t w = d.w;
    const uint32_t op = d.op;
    const uint32_t fn = d.fn;
    const uint32_t sa = d.sa;
    uint32_t* const r = ctx->gpr;
    uint32_t v;

    // One dispatch on the decoded handler; the SPECIAL register-result
    // words meet after the switch.
    switch (kind) {
          case 0x00: v = r[rt] << sa; break;
          case 0x02: v = r[rt] >> sa; break;
          case 0x03: v = (uint32_t)((int32_t)r[rt] >> sa); break;
          case 0x04: v = r[rt] << (r[rs] & 31); break;
          case 0x06: v = r[rt] >> (r[rs] & 31); break;
          case 0x07: v = (uint32_t)((int32_t)r[rt] >> (r[rs] & 31)); break;
          case 0x08:
          case 0x09: {  // JR, JALR
            const uint32_t t = r[rs];
            if ((t & 3) || psx_dispatch_callret_watch_armed || entry_watched_transfer(fn == 0x08) ||
                slot_transfers(pc, d))
              return kFsNotFast;
            if (!note(pc)) return kFsNotFast;
            tick(d);
            if (fn == 0x09) set_reg(ctx, rd, pc + 8);
            *target = t;
            return kFsBranch;
          }
          case 0x10:
          case 0x12:  // MFHI, MFLO: wait for the multiplier
            if (!note(pc)) return kFsNotFast;
            tick(d);
            muldiv_wait();
            set_reg(ctx, rd, fn == 0x10 ? ctx->hi : ctx->lo);
            return kFsSeq;
          case 0x18:
          case 0x19:
          case 0x1A:
          case 0x1B:  // MULT, MULTU, DIV, DIVU
            if (!note(pc)) return kFsNotFast;
            tick(d);
            muldiv_start(muldiv_values(ctx, fn, r[rs], r[rt]));
            return kFsSeq;
          case 0x11:
          case 0x13:
            if (!note(pc)) return kFsNotFast;
            tick(d);
            if (fn == 0x11)
              ctx->hi = r[rs];
            else
              ctx->lo = r[rs];
            return kFsSeq;
          case 0x20: {
            int32_t res;
            if (!note(pc)) return kFsNotFast;
            tick(d);
            if (__builtin_add_overflow((int32_t)r[rs], (int32_t)r[rt], &res)) {
              enter_exception(ctx, kExcOverflow, pc, branch_pc);
              return kFsExc;
            }
            set_reg(ctx, rd, (uint32_t)res);
            return kFsSeq;
          }
          case 0x22: {
            int32_t res;
            if (!note(pc)) return kFsNotFast;
            tick(d);
            if (__builtin_sub_overflow((int32_t)r[rs], (int32_t)r[rt], &res)) {
              enter_exception(ctx, kExcOverflow, pc, branch_pc);
              return kFsExc;
            }
            set_reg(ctx, rd, (uint32_t)res);
            return kFsSeq;
          }
          case 0x21: v = r[rs] + r[rt]; break;
          case 0x23: v = r[rs] - r[rt]; break;
          case 0x24: v = r[rs] & r[rt]; break;
          case 0x25: v = r[rs] | r[rt]; break;
          case 0x26: v = r[rs] ^ r[rt]; break;
          case 0x27: v = ~(r[rs] | r[rt]); break;
          case 0x2A:
          case 0x2B:
            v = fn == 0x2A ? ((int32_t)r[rs] < (int32_t)r[rt] ? 1 : 0) : (r[rs] < r[rt] ? 1 : 0);
            break;
      case 64 + 0x01: {  // REGIMM
        if ((rt != 0x00 && rt != 0x01 && rt != 0x10 && rt != 0x11) || slot_transfers(pc, d)) return kFsNotFast;
        if (!note(pc)) return kFsNotFast;
        tick(d);
        const int32_t v = (int32_t)r[rs];
        bool taken = (rt & 1) ? v >= 0 : v < 0;
        if (rt & 0x10) r[31] = pc + 8;
        *target = taken ? pc + 4 + (imm_s << 2) : pc + 8;
        return kFsBranch;
      }
      case 64 + 0x02:
      case 64 + 0x03:
        if ((op == 0x03 && psx_dispatch_entry_watch) || slot_transfers(pc, d)) return kFsNotFast;
        if (!note(pc)) return kFsNotFast;
        tick(d);
        if (op == 0x03) r[31] = pc + 8;
        *target = ((pc + 4) & 0xF0000000u) | ((w & 0x03FFFFFFu) << 2);
        return kFsBranch;
      case 64 + 0x04:
      case 64 + 0x05:
      case 64 + 0x06:
      case 64 + 0x07: {
        if (slot_transfers(pc, d)) return kFsNotFast;
        if (!note(pc)) return kFsNotFast;
        tick(d);
        bool taken;
        if (op == 0x04)
          taken = r[rs] == r[rt];
        else if (op == 0x05)
          taken = r[rs] != r[rt];
        else if (op == 0x06)
          taken = (int32_t)r[rs] <= 0;
        else
          taken = (int32_t)r[rs] > 0;
        *target = taken ? pc + 4 + (imm_s << 2) : pc + 8;
        return kFsBranch;
      }
      case 64 + 0x08: {  // ADDI
        int32_t res;
        if (!note(pc)) return kFsNotFast;
        tick(d);
        if (__builtin_add_overflow((int32_t)r[rs], (int32_t)imm_s, &res)) {
          enter_exception(ctx, kExcOverflow, pc, branch_pc);
          return kFsExc;
        }
        set_reg(ctx, rt, (uint32_t)res);
        return kFsSeq;
      }
      case 64 + 0x09:
      case 64 + 0x0A:
      case 64 + 0x0B:
      case 64 + 0x0C:
      case 64 + 0x0D:
      case 64 + 0x0E:
      case 64 + 0x0F: {
        switch (kind) {
          case 64 + 0x09: v = r[rs] + imm_s; break;
          case 64 + 0x0A: v = (int32_t)r[rs] < (int32_t)imm_s ? 1 : 0; break;
          case 64 + 0x0B: v = r[rs] < imm_s ? 1 : 0; break;
          case 64 + 0x0C: v = r[rs] & imm_z; break;
          case 64 + 0x0D: v = r[rs] | imm_z; break;
          case 64 + 0x0E: v = r[rs] ^ imm_z; break;
          default: v = imm_z << 16; break;
        }
        if (!note(pc)) return kFsNotFast;
        tick(d);
        set_reg(ctx, rt, v);
        return kFsSeq;
      }
      case 64 + 0x20: return load_step<0x20>(pc, d);
      case 64 + 0x21: return load_step<0x21>(pc, d);
      case 64 + 0x23: return load_step<0x23>(pc, d);
      case 64 + 0x24: return load_step<0x24>(pc, d);
      case 64 + 0x25: return load_step<0x25>(pc, d);
      case 64 + 0x22:
      case 64 + 0x26: {  // LWL, LWR: the aligned word, merged into rt
        const uint32_t addr = r[rs] + imm_s;
        if (!K && is_kernel_pc(pc)) return kFsNotFast;
        const uint32_t phys = addr & 0x1FFFFFFC;
        const uint32_t old = r[rt];
        uint32_t m, v;
        if (data_bus_error(ctx, addr & ~3u, false)) return kFsNotFast;
        if (!note(pc)) return kFsNotFast;
        if (addr < 0xC0000000u && phys < kMaxRamBytes) {
          ram_load_timing(rs, rt);
          std::memcpy(&m, ram + (phys & ram_mask), 4);
        } else if (addr < 0xC0000000u && (phys & 0x1FFFFC00) == 0x1F800000) {
          scratch_load_timing(rs, rt);
          std::memcpy(&m, scratchpad() + (phys & 0x3FF), 4);
        } else {
          // Timed by the bytes it takes: a device on a narrow bus answers
          // only those.
          psx_last_bus_load_pc = pc;
          m = bus_load(kBusLoadPartial + (op == 0x22 ? (addr & 3) + 1 : 4 - (addr & 3)), addr & ~3u, rs, rt);
        }
        const uint32_t sh = 8 * (addr & 3);
        if (op == 0x22)
          v = (m << (24 - sh)) | (old & (0x00FFFFFFu >> sh));
        else
          v = (m >> sh) | (old & ~(0xFFFFFFFFu >> sh));
        load_result(pc, rt, v);
        return kFsSeq;
      }
      case 64 + 0x12: {  // COP2: GTE commands and register transfers
        if (rs < 0x10 && rs != 0x00 && rs != 0x02 && rs != 0x04 && rs != 0x06) return kFsNotFast;
        if (!cop_usable(ctx, 2)) return kFsNotFast;
        if (!note(pc)) return kFsNotFast;
        tick(d);
        store_all();
        const uint32_t v = cop2_out(ctx, w);
        load_all();
        if (rs == 0x00 || rs == 0x02) set_reg(ctx, rt, v);
        return kFsSeq;
      }
      case 64 + 0x32:
      case 64 + 0x3A: {  // LWC2, SWC2
        const uint32_t addr = r[rs] + imm_s;
        if ((addr & 3) || !cop_usable(ctx, 2) || data_bus_error(ctx, addr, op == 0x3A)) return kFsNotFast;
        if (!note(pc)) return kFsNotFast;
        tick(d);
        store_all();
        gte_transfer_out(ctx, op, rt, addr, pc);
        load_all();
        return kFsSeq;
      }
      case 64 + 0x2A:
      case 64 + 0x2E: {  // SWL, SWR: read, merge and write back through the callbacks
        const uint32_t addr = r[rs] + imm_s;
        if (data_bus_error(ctx, addr & ~3u, true)) return kFsNotFast;
        if (!note(pc)) return kFsNotFast;
        tick(d);
        wq_store(addr, 4);
        psx_last_store_pc = pc;
        store_all();
        if (op == 0x2A)
          psx_cpu_swl(ctx, addr, r[rt]);
        else
          psx_cpu_swr(ctx, addr, r[rt]);
        load_all();
        return kFsSeq;
      }
      case 64 + 0x28:
      case 64 + 0x29:
      case 64 + 0x2B: {  // SB, SH, SW
        const uint32_t addr = r[rs] + imm_s;
        const uint32_t size = op == 0x28 ? 1 : op == 0x29 ? 2 : 4;
        if ((addr & (size - 1)) || data_bus_error(ctx, addr, true)) return kFsNotFast;
        if (!note(pc)) return kFsNotFast;
        tick(d);
        wq_store(addr, size);
        store(pc, size, addr, r[rt]);
        return kFsSeq;
      }
      default:
        return kFsNotFast;
    }
    // SPECIAL words with a register result (rd).
    if (!note(pc)) return kFsNotFast;
    tick(d);
    set_reg(ctx, rd, v);
    return kFsSeq;
  }

#undef rs
#undef rt
#undef rd
#undef imm_s
#undef imm_z

  __attribute__((always_inline)) uint32_t fetch(uint32_t pc) {
    uint32_t w;
    // RAM in any of its segments (cached or not), then the BIOS image.
    if (__builtin_expect(pc < 0xC0000000u && (pc & 0x1FFFFFFF) < kMaxRamBytes, 1)) {
      std::memcpy(&w, ram + ((pc & 0x1FFFFFFF) & ram_mask), 4);
      return w;
    }
    if (pc < 0xC0000000u && ((pc & 0x1FFFFFFF) - 0x1FC00000u) < 0x80000u && bios) {
      std::memcpy(&w, bios + (pc & 0x7FFFC), 4);
      return w;
    }
    return psx_interp_fetch(pc);
  }

  // A transfer outside the body of the loop whose snapshot is kept.
  __attribute__((always_inline)) void loop_leave() {
    g_snap.branch = 0;
    lp_len = ~0u;
    watch = stop_armed;
  }

  // The branch at `branch` went back to `head`: rounds of a qualifying loop
  // may be passed in one step (see loop_visit_slow).
  __attribute__((always_inline)) void loop_visit(uint32_t head, uint32_t branch, uint32_t max) {
    if (loop_cold(branch)) return;
    InterpLoop& l = g.loops[(branch >> 2) & 63];
    if (l.branch == branch && l.head == head && (!l.skippable || l.cooldown != 0)) {
      if (l.cooldown != 0) l.cooldown--;
      loop_set_cold(branch);
      return;
    }
    if (!ok || !psx_interp_loop_skip_enabled) return;
    const LoopFast s = {idx, last, preg, povl, nz, pend, plim, seen_lo, seen_len, seen2_lo, seen2_len, outs, quiet_outs, run};
    uint64_t cycles = 0;
    uint32_t insns = 0;
    bool armed = false, blocked = false;
    const uint32_t limit = svc_at < max ? svc_at : max;
    LoopIdle idle = {dl - left, published, svc_at, max, 0};
    if (loop_visit_slow(ctx, s, head, branch, left, executed, limit, &cycles, &insns, &armed, &blocked, &idle) !=
        0) {
      executed += insns;
      if (idle.new_svc_at != 0) svc_at = idle.new_svc_at;
      // Past the deadline (the cap only), the event run the rounds would
      // have met finds nothing due.
      commit((uint32_t)cycles);
    }
    if (blocked) loop_set_cold(branch);
    if (armed) {
      lp_lo = head;
      lp_len = l.n_words * 4;
      watch = true;
    } else {
      // This loop's snapshot was dropped (its rounds did not repeat): its
      // transfers need no closer look any more.
      if (lp_lo == head && lp_len != ~0u && g_snap.branch == 0) loop_leave();
      if (l.branch == branch && (!l.skippable || l.cooldown != 0)) loop_set_cold(branch);
    }
  }

  // The delay slot of the branch at bpc through the fast step, or the
  // general executor when it is not covered. (A branch whose slot has a
  // site hook goes to the general executor with its slot: exec_out would
  // not call the hook.)
  __attribute__((always_inline)) uint32_t slot(uint32_t bpc, uint32_t dw, const PsxBlockInsn* dd) {
    const uint32_t dpc = bpc + 4;
    uint32_t unused;
    // The branch's own timing may have run the events and left the fast
    // state; the slot then goes to the general executor.
    uint32_t o = kFsNotFast;
    if (!dd) block_noted = false;  // a slot outside the block
    if (ok) {
      if (dd) {
        o = step(dpc, *dd, dd->kind, bpc, &unused);
      } else {
        const PsxBlockInsn sd = psx_block_decode_at(dpc, dw);
        o = step(dpc, sd, sd.kind, bpc, &unused);
      }
    }
    if (__builtin_expect(o != kFsNotFast, 1)) return o == kFsSeq ? kSeq : kExc;
    store_all();
    const uint32_t go = exec_out(ctx, dpc, dw, bpc);
    load_all();
    return go;
  }

  // ---- Segments ----------------------------------------------------------
  // A segment (see psx_block_seg_word) runs in two passes: every word's
  // values in a row, then the timing of all of them. Both orders leave the
  // same state behind while nothing between the words could see the
  // difference: every fetch free (block_noted), no event inside (the
  // deadline farther than the most the words can charge), every load from
  // RAM, every store a plain one. A word that breaks one of these ends the
  // first pass before any of its effects: the words before it get their
  // timing and it runs through the step as usual. The timing pass depends
  // only on the words and the overlap state the segment was entered with, so
  // the outcome of each of two entry states is remembered (PsxSegMemo) and
  // put back in place of the pass on a later entry in the same state.

  static bool more_than_two(uint32_t m) {
    m &= m - 1;
    return (m & (m - 1)) != 0;
  }

  // A kernel load in flight may land before word d instead of after it: it
  // lands before it anyway (one word passed since), or d neither reads nor
  // writes its register (a load of d into another register lands it at d
  // in the step as well).
  __attribute__((always_inline)) bool land_early(const PsxBlockInsn& d) const {
    return g.ld_passed || !((d.tmask >> g.ld_reg) & 1);
  }

  // The most the words of the segment at d can charge besides the pending
  // batch and a wait for the multiplier (with their fetches when charged).
  __attribute__((always_inline)) uint32_t seg_need(const PsxBlockInsn* d) const {
    return d->seg_max + (seg_unc ? 4u * d->seg_len : 0u);
  }

  // Timing of the words d[0, n) of a segment (their values already ran;
  // lat: the latencies of its multiplies and divides).
  __attribute__((always_inline)) void seg_timing(const PsxBlockInsn* d, uint32_t n, const uint8_t* lat, uint64_t sm) {
    for (uint32_t i = 0; i < n; i++) {
      const uint32_t k = d[i].kind1;
      if (__builtin_expect(seg_unc, 0)) uncached_fetch();
      if (psx_block_load(k)) {
        if (__builtin_expect((sm >> d[i].at) & 1, 0))
          scratch_load_timing(d[i].rs, d[i].rt);
        else
          ram_load_timing(d[i].rs, d[i].rt);
        continue;
      }
      tick(d[i]);
      if (psx_block_store(k)) {
        // Into RAM, or the scratchpad (marked in sm) which has no queue.
        if (ldsw && !((sm >> d[i].at) & 1)) wq_push(PSX_WQ_RAM_CYCLES);
        continue;
      }
      if (__builtin_expect(psx_block_muldiv(k), 0))
        muldiv_start(lat[i]);
      else if (__builtin_expect(psx_block_mfhilo(k), 0))
        muldiv_wait();
    }
  }

  // Cycles until the multiplier's result is ready (0: ready).
  __attribute__((always_inline)) uint64_t hilo_wait_left() const {
    const uint64_t now = dl - left, ready = ctx->hilo_ready_cycle;
    return ready > now ? ready - now : 0;
  }

  // The memo key of the current overlap state for a segment with `flags`
  // whose values pass gave the multiply key lk; false when it has none
  // (more than two countdowns in flight, values out of range).
  __attribute__((always_inline)) bool seg_key(uint64_t* k0, uint64_t* k1, uint32_t flags, uint32_t lk) {
    if (__builtin_expect((povl | pend | plim) >= 128 || more_than_two(nz), 0)) return false;
    const uint64_t wq = wq_left();
    if (__builtin_expect(wq >= 16, 0)) return false;
    uint32_t va = 0, vb = 0;
    if (nz != 0) {
      va = lo[__builtin_ctz(nz)];
      const uint32_t rest = nz & (nz - 1);
      if (rest) vb = lo[__builtin_ctz(rest)];
    }
    uint32_t hw = 0;
    if (flags & kSegHiloFirst) {
      const uint64_t w = hilo_wait_left();
      if (w >= 256) return false;
      hw = (uint32_t)w;
    }
    *k0 = (uint64_t)nz | ((uint64_t)idx << 32) | ((uint64_t)preg << 38) | ((uint64_t)povl << 44) |
          ((uint64_t)pend << 51) | (wq << 58) | ((uint64_t)seg_unc << 62) | (1ull << 63);
    *k1 = plim | (va << 8) | (vb << 16) | (hw << 24) | ((uint64_t)lk << 32);
    return true;
  }

  // Puts back the timing outcome e.
  __attribute__((always_inline)) void seg_apply(const PsxSegMemo& e) {
    for (uint32_t z = nz; z; z &= z - 1) lo[__builtin_ctz(z)] = 0;
    lo[e.slot[0]] = e.val[0];
    lo[e.slot[1]] = e.val[1];
    if (e.lo32_set) lo[32] = e.lo32;
    chain_scalars(e);
    left -= e.cycles;
    if (e.hilo_set) ctx->hilo_ready_cycle = (dl - left) + (int64_t)e.hilo_rel;
    psx_seg_memo_wq(e, wq_now());
  }

  // Timing of a whole segment of n words: the remembered outcome of the
  // entry state (`known`: one whose key the state is known to have), else
  // the timing pass (remembered in `memo`, a pair). Returns the outcome put
  // in place when the state it leaves has its entry key again, else null.
  __attribute__((always_inline)) const PsxSegMemo* seg_full_timing(const PsxBlockInsn* d, uint32_t n, PsxSegMemo* memo,
                                                                   const PsxSegMemo* known, const SegValues& sv) {
    if (known) {
      // The state is the one this outcome left: only the counter and the
      // multiplier's ready cycle move.
      left -= known->cycles;
      if (known->hilo_set) ctx->hilo_ready_cycle = (dl - left) + (int64_t)known->hilo_rel;
      psx_seg_memo_wq(*known, wq_now());
      return known;
    }
    const uint32_t flags = d->seg_flags;
    uint64_t k0, k1;
    if (memo == nullptr || !ldsw || !sv.lk_ok || !seg_key(&k0, &k1, flags, sv.lk)) {
      seg_timing(d, n, sv.lat + d->at, sv.sm);
      return nullptr;
    }
    for (uint32_t m = 0; m < 2; m++) {
      const PsxSegMemo& e = memo[m];
      if (e.key0 == k0 && e.key1 == k1 && e.key2 == sv.sm) {
        seg_apply(e);
        return e.fixed ? &e : nullptr;
      }
    }
    // Slot 32 is only ever written (0 or a load's countdown): a mark it can
    // never hold shows whether the pass wrote it.
    const uint8_t lo32 = lo[32];
    const uint8_t mark = (povl & 0xFF) == 0xA5 ? 0x5A : 0xA5;
    lo[32] = mark;
    const uint64_t left0 = left;
    const uint64_t ready0 = ctx->hilo_ready_cycle;
    seg_timing(d, n, sv.lat + d->at, sv.sm);
    PsxSegMemo e;
    e.lo32_set = lo[32] != mark;
    e.lo32 = lo[32];
    if (!e.lo32_set) lo[32] = lo32;
    // A multiply or divide of the segment sets the ready cycle; a wait one
    // cycle short moves it.
    e.hilo_set = (flags & kSegHasMulDiv) != 0 || ctx->hilo_ready_cycle != ready0;
    e.hilo_rel = (int32_t)(int64_t)(ctx->hilo_ready_cycle - (dl - left));
    uint64_t x0, x1;
    if (!seg_key(&x0, &x1, flags, sv.lk)) return nullptr;
    e.wq_rel = (uint8_t)wq_left();
    e.key0 = k0;
    e.key1 = k1;
    e.key2 = sv.sm;
    e.exit0 = x0;
    e.exit1 = (uint32_t)x1 & 0xFFFFFFu;
    e.fixed = x0 == k0 && x1 == k1;
    e.nz = nz;
    e.cycles = (uint16_t)(left0 - left);
    e.idx = (uint8_t)idx;
    e.last = (uint8_t)last;
    e.preg = (uint8_t)preg;
    e.povl = (uint8_t)povl;
    e.pend = (uint8_t)pend;
    e.plim = (uint8_t)plim;
    // The countdowns left (every other slot below 32 is 0); an unused entry
    // writes slot 0 with the value it has.
    e.slot[0] = e.slot[1] = 0;
    e.val[0] = e.val[1] = lo[0];
    uint32_t z = nz, i = 0;
    for (; z && i < 2; z &= z - 1, i++) {
      e.slot[i] = (uint8_t)__builtin_ctz(z);
      e.val[i] = lo[e.slot[i]];
    }
    if (i == 1 && e.slot[0] == 0) e.val[1] = e.val[0];
    memo[1] = memo[0];
    memo[0] = e;
    psx_interp_chain_gen++;  // chain hops may hold either outcome
    return e.fixed ? &memo[0] : nullptr;
  }

  // Outcomes of a segment run (seg_run).
  enum SegExit : uint32_t {
    kSegNext,    // every word ran, none transfers control
    kSegWord,    // the words before *j ran; word *j goes to the step
    kSegBranch,  // the transfer (word *j) and its delay slot ran; *target
    kSegSlot,    // the transfer (word *j) ran, its delay slot goes to the slot run; *target
    kSegStop,    // the words before *j ran, the last a store that dropped decoded blocks
  };

  // The segment of d->seg_len words starting at d (pc) in block b. The
  // caller has checked that the fast state is held with every fetch free,
  // no kernel delayed load pending and the deadline far enough. `known`: a
  // timing outcome whose entry key the state has (see seg_full_timing), or
  // null; *fixed: the outcome put in place when the state it left has its
  // entry key again.
  // lane_end (0: none): the block is one segment looping on itself and the
  // caller would start another round while the executed count stays below
  // lane_end; such rounds run on here as long as the round before ended
  // back at the block's start in the state it began with and the caller's
  // entry checks would pass (nothing they look at changes in a segment but
  // the counts, the cycles and the multiplier's wait). The last round's
  // words are counted by the caller.
  // ---- Chains ------------------------------------------------------------
  // A block that is one segment ending with its transfer (PsxBlock::whole),
  // entered in a state whose timing outcome is remembered, runs as a chain:
  // at its end the outcome is put in place, and when its transfer goes where
  // it went last time, into a block of the same kind (a link, made by the
  // run loop when it found that block there with nothing in between, and
  // holding while no block is decoded or dropped), the next block's words
  // run at once in the same values pass -- but only where every check the
  // run loop makes between the two would pass: no interrupt poll or budget
  // end near (exec_lim), stop_pc none of its words, no watch, a back branch
  // only to a loop left alone, the block's words all seen, the deadline
  // farther than its words can charge, and its entry state one of its
  // remembered outcomes'. A chain ends where one of these fails or the
  // values of a block gave other multiply latencies than its outcome's; its
  // last block then goes on as if the run loop had entered it. A hop that
  // passed is kept with the outcome it left (PsxBlock::hop): while nothing
  // calls out of the fast state, decodes, drops or times a block anew or
  // leaves a loop alone (psx_interp_chain_gen), the next hop to the same
  // target checks only the counts and the cycles left.

  // The outcome of the current state in the whole block b (at most the
  // multiply key differs), or null.
  __attribute__((always_inline)) const PsxSegMemo* chain_entry(const PsxBlock* b) {
    uint64_t k0, k1;
    if (!seg_key(&k0, &k1, b->insns[0].seg_flags, 0)) return nullptr;
    for (uint32_t m = 0; m < 2; m++) {
      const PsxSegMemo& e = b->memo[m];
      if (e.key0 == k0 && (uint32_t)e.key1 == (uint32_t)k1) return &e;
    }
    return nullptr;
  }

  // The scalars of the outcome e (its countdowns are in place already).
  __attribute__((always_inline)) void chain_scalars(const PsxSegMemo& e) {
    nz = e.nz;
    idx = e.idx;
    last = e.last;
    preg = e.preg;
    povl = e.povl;
    pend = e.pend;
    plim = e.plim;
  }

  // The words of block b all ran here, each through its fetch, with nothing
  // called out (uncf0: uncached fetches charged before): its stamp when
  // every fetch was free, or every one charged uncached.
  __attribute__((always_inline)) void stamp_block(PsxBlock* b, uint32_t uncf0) {
    if (all_free)
      b->seen_run = run, b->seen_outs = outs;
    else if (uncf - uncf0 == b->n)
      b->unc_run = run, b->unc_outs = outs;
  }

  // max and stop_pc of the run (see run_fast).
  uint32_t run_max, run_stop;

  // pc, d and b: the segment's start and block; after a chain, the start of
  // the block it ended in (whose words *j_out counts).
  __attribute__((always_inline)) uint32_t seg_run(uint32_t& pc, const PsxBlockInsn*& d, PsxBlock*& b, uint32_t epoch,
                                                  uint32_t* j_out, uint32_t* target, const PsxSegMemo* known,
                                                  const PsxSegMemo** fixed, uint32_t lane_end) {
    uint32_t len = d->seg_len;
    SegValues sv;
    sv.ram = ram;
    sv.ram_mask = ram_mask;
    sv.scratch = scratchpad();
    sv.epoch = epoch;
    sv.plain = 0;
    sv.direct = 0;
    sv.kload_ok = K && !pg;
    uint32_t ex;
    for (;;) {
      sv.target = 0;
      sv.stores = 0;
      sv.branch = false;
      sv.stop = false;
      // With the outcome of the state known (it is the one the last round
      // left), the next rounds run on inside the values pass.
      sv.lane = lane_end != 0 && known != nullptr && d == b->insns ? known : nullptr;
      sv.lane_done = false;
      if (sv.lane) {
        sv.left = left;
        sv.dl = dl;
        sv.executed = executed;
        sv.lane_end = lane_end;
        sv.need = (uint64_t)pend + seg_need(d) + 64;
        sv.hilo_first = (d->seg_flags & kSegHiloFirst) != 0;
        sv.lane_lk = (d->seg_flags & kSegHasMulDiv) != 0;
      }
      const PsxSegMemo* cm = nullptr;
      if (!sv.lane && known == nullptr && d == b->insns && b->whole && !watch && ldsw && !seg_unc &&
          psx_interp_chain_enabled)
        cm = chain_entry(b);
      uint32_t j;
      if (sv.lane) {
        j = pg ? seg_values<kSegLane | kSegPgxp>(ctx, d, len, pc, &sv) : seg_values<kSegLane>(ctx, d, len, pc, &sv);
      } else if (cm) {
        sv.cb = b;
        sv.cm = cm;
        sv.nz = nz;
        sv.left = left;
        sv.dl = dl;
        sv.executed = executed;
        // A hop's transfer completes below svc_at (no interrupt poll due there)
        // and leaves the budget room for any block.
        const uint32_t room = run_max > kInterpBlockMaxInsns + 2 ? run_max - (kInterpBlockMaxInsns + 2) : 0;
        sv.exec_lim = svc_at < room ? svc_at : room;
        sv.stop_pc = run_stop;
        sv.lp_cold = lp_cold;
        sv.lp_cold2 = lp_cold2;
        sv.seen = run | (uint64_t)outs << 32;
        j = pg ? seg_values<kSegChain | kSegPgxp>(ctx, d, len, pc, &sv) : seg_values<kSegChain>(ctx, d, len, pc, &sv);
        g.chain_hops += sv.hops;
      } else {
        j = pg ? seg_values<kSegPlain | kSegPgxp>(ctx, d, len, pc, &sv) : seg_values<kSegPlain>(ctx, d, len, pc, &sv);
      }
      brk += sv.stores;  // a store into decoded code drops its blocks
      if (sv.lane) {
        left = sv.left;
        executed = sv.executed;
      }
      if (cm) {
        left = sv.left;
        executed = sv.executed;
        if (sv.applied) chain_scalars(*sv.applied);
        if (sv.cb != b) {
          b = sv.cb;
          pc = b->pc;
          d = b->insns;
          len = d->seg_len;
        }
        if (sv.timed) {
          *target = sv.target;
          *fixed = sv.applied->fixed ? sv.applied : nullptr;
          *j_out = len - 2;
          ex = kSegBranch;
          break;
        }
      }
      if (sv.lane_done) {
        *target = sv.target;
        *fixed = sv.lane;
        *j_out = len - 2;
        ex = kSegBranch;
        break;
      }
      uint32_t timed = j;
      ex = kSegNext;
      if (sv.branch) {
        *target = sv.target;
        if (j == len) {
          ex = kSegBranch;
        } else {
          ex = kSegSlot;  // the slot (word len - 1) goes to the slot run
          timed = len - 1;
        }
        j = len - 2;
      } else if (sv.stop) {
        ex = kSegStop;
      } else if (j < len) {
        ex = kSegWord;
      }
      // The outcome known from the last round needs the same multiply
      // latencies.
      if (known && (((d->seg_flags & kSegHasMulDiv) && (!sv.lk_ok || (uint32_t)(known->key1 >> 32) != sv.lk)) ||
                    known->key2 != sv.sm))
        known = nullptr;
      *fixed = nullptr;
      if (timed == len)
        *fixed = seg_full_timing(d, len, d->seg_memo != kInterpSegNone ? &b->memo[2 * d->seg_memo] : nullptr, known,
                                 sv);
      else
        seg_timing(d, timed, sv.lat + d->at, sv.sm);
      *j_out = j;
      if (cm || ex != kSegBranch || lane_end == 0 || *fixed == nullptr || sv.target != pc ||
          psx_interp_block_epoch != epoch || executed + len >= lane_end)
        break;
      const uint64_t hw = (d->seg_flags & kSegHiloFirst) ? hilo_wait_left() : 0;
      if (hw >= 0x10000 || left <= pend + seg_need(d) + hw + 64) break;
      executed += len;
      known = *fixed;
    }
    if (sv.direct) psx_core_links.bus.plain_stores_made(sv.direct);
    return ex;
  }
};

// Runs covered instructions from *pc_io; see FastExit. *executed_io and
// *published_io follow the run loop's counting.
template <bool K>
__attribute__((noinline)) FastExit run_fast(PsxCpuContext* ctx, uint32_t* pc_io, uint32_t stop_pc, uint32_t max,
                                            uint32_t* executed_io, uint32_t* published_io) {
  FastRun<K> f = {};
  f.ctx = ctx;
  f.bios = psx_mem_bios();
  f.ic_model = psx_icache_enabled() != 0;
  f.lo = ctx->load_overlap;
  f.slot_word = 0;
  f.slot_dec = nullptr;
  f.block_noted = false;
  f.lp_len = ~0u;
  // What the last run found of the words' fetches (the blocks' stamps) goes
  // on while the tags and the executed filter are as it left them.
  if (g_fast_last.gen == psx_icache_gen && g_fast_last.ic_on == (psx_icache_switch != 0) &&
      g_fast_last.ic_model == f.ic_model && g_fast_runs != 0) {
    f.run = g_fast_runs;
    f.outs = g_fast_last.outs - 1;  // load_all moves it on to the count then
  } else {
    f.run = ++g_fast_runs;
  }
  g_snap.branch = 0;  // memory may have changed since the last run
  f.executed = *executed_io;
  f.published = *published_io;
  f.run_max = max;
  f.run_stop = stop_pc;
  f.load_all();
  uint32_t pc = *pc_io;
  FastExit why = kFxGeneral;
  // Blocks decoded before a site-hook table changed are dropped.
  psx_interp_blocks_sites_check();
  // Blocks only over the machine's own RAM written through the bus's store
  // callbacks, whose stores the code-page tracking sees.
  const bool blocks = psx_interp_blocks_on() != 0 && psx_ram_base == psx_mem_ram() && psx_ram_base != nullptr &&
                      ctx->write32 == psx_core_links.bus.write32 && ctx->write16 == psx_core_links.bus.write16 &&
                      (ctx->write8 == psx_core_links.bus.write8 || ctx->write8 == psx_interp_write8_bus_alias);
  // The whole block whose last transfer went to pc, with the block epoch
  // then (see chains): linked to the block found there when none was
  // decoded or dropped meanwhile.
  PsxBlock* link_from = nullptr;
  uint32_t link_epoch = 0;
  while (f.ok && f.executed < max) {
    uint32_t target = 0;
    uint32_t o;
    uint32_t xw = 0;  // the transfer's word
    PsxBlock* b = blocks ? psx_interp_block_at(pc) : nullptr;
    if (link_from != nullptr) {
      if (b != nullptr && b->whole && psx_interp_block_epoch == link_epoch) {
        PsxBlockLink* l = link_from->links;
        if (l[0].target != pc) l[1] = l[0];
        l[0] = {pc, link_epoch, b};
      }
      link_from = nullptr;
    }
    PsxBlock* stamp = nullptr;  // the block whose words are being run, to be marked all seen
    bool slot_done = false;     // a segment ran the transfer's delay slot too
    // Rounds of a block that branches to itself run on while the executed
    // count stays below lane_end (~0: not worked out yet), worked out again
    // after a call out (lane_outs: the count of calls out then).
    uint32_t lane_end = ~0u, lane_outs = 0;
    const PsxSegMemo* known = nullptr;  // see seg_run
    uint32_t outs0 = 0, uncf0 = 0;
    // A whole block inside the budget, with stop_pc at none of its inner
    // words: its words run in a row without those checks, until one does
    // not continue in sequence, the fast state is left or a store drops
    // decoded blocks.
    if (__builtin_expect(b != nullptr, 1) && b->n <= max - f.executed && stop_pc - pc - 4 >= 4 * (b->n - 1)) {
      const uint32_t epoch = psx_interp_block_epoch;
      // Every word inside a run of seen words: no fetch charge or executed
      // bit to look at until something leaves the fast state.
      // Or every word's fetch was found free and its executed bit set
      // (remembered in the filter) by a run of the whole block in this run
      // of the fast path with nothing called out or missed since.
      f.block_noted = b->seen_run == f.run && b->seen_outs == f.outs;
      if (!f.block_noted && ((pc - f.seen_lo < f.seen_len && b->end - f.seen_lo <= f.seen_len) ||
                             (pc - f.seen2_lo < f.seen2_len && b->end - f.seen2_lo <= f.seen2_len))) {
        // Every word in a run of seen words: the block's stamp, for a chain
        // to see.
        f.block_noted = true;
        b->seen_run = f.run;
        b->seen_outs = f.outs;
      }
      // Uncached code whose every fetch was found charged: its segments run
      // with the charges in their timing.
      f.seg_unc = !f.block_noted && b->unc_run == f.run && b->unc_outs == f.outs;
      outs0 = f.outs;
      uncf0 = f.uncf;
      f.all_free = true;
      if (!f.block_noted && !f.seg_unc) stamp = b;
      const PsxBlockInsn* d = b->insns;
      uint32_t brk = f.brk;
      for (;;) {
        uint32_t kind = d->kind;
        if (__builtin_expect(kind >= kInsnEnd, 0)) {
          if (kind == kInsnEnd) {
            o = kFsSeq;
            break;
          }
          // A segment whose fetches cost nothing, with no event inside
          // (seg_max: the most its words charge besides the pending batch).
          // A wait for a multiply started before the segment adds its cycles.
          const uint64_t hw = (d->seg_flags & kSegHiloFirst) ? f.hilo_wait_left() : 0;
          // Kernel loads in segments land early; PGXP's segment reporting
          // does not follow that, so with precise geometry on such segments
          // run word by word.
          if ((f.block_noted || f.seg_unc) && (!K || !g.ld_pending || f.land_early(*d)) &&
              ((K && !f.pg) || !(d->seg_flags & kSegHasKernelLoad)) && hw < 0x10000 &&
              f.left > f.pend + f.seg_need(d) + hw + 64) {
            if (K && g.ld_pending) write_delayed_load(ctx);
            uint32_t j;
            const PsxSegMemo* fixed;
            bool first = d == b->insns;
            PsxBlock* const b0 = b;
            const uint32_t sx = f.seg_run(pc, d, b, epoch, &j, &target, known, &fixed,
                                          known != nullptr && lane_outs == f.outs + f.quiet_outs && lane_end != ~0u ? lane_end : 0);
            known = nullptr;
            if (b != b0) {
              // A chain ended in block b, run from its start.
              first = true;
              lane_end = ~0u;
            }
            f.executed += j;
            pc += 4 * j;
            d += j;
            brk = f.brk;
            if (sx == FastRun<K>::kSegNext) continue;
            if (sx == FastRun<K>::kSegStop) {
              o = kFsSeq;
              break;
            }
            if (sx != FastRun<K>::kSegWord) {
              o = kFsBranch;
              if (sx == FastRun<K>::kSegBranch) {
                // Back to the block's own start with nothing the transfer's
                // checks below would act on (no stop, poll, budget end,
                // watch or loop visit, the block still current): the next
                // round starts here, as the checks and the block entry
                // would start it.
                // Every test but the round's count stands while nothing
                // calls out of the fast state. (A call or a jump through a
                // register, which moves the function being run, goes the
                // transfer's way below.)
                const uint32_t nx = f.executed + 2;
                if (target == b->pc && psx_interp_block_epoch == epoch && d->op != 0 && d->op != 0x03) {
                  if (lane_end == ~0u || lane_outs != f.outs + f.quiet_outs) {
                    lane_outs = f.outs + f.quiet_outs;
                    lane_end = 0;
                    if (!f.watch && (pc - target > kLoopSpanBytes || f.loop_cold(pc)) && target != stop_pc &&
                        stop_pc - target - 4 >= 4 * (b->n - 1))
                      lane_end = f.svc_at < max - b->n + 1 ? f.svc_at : max - b->n + 1;
                  }
                  if (nx < lane_end) {
                    f.executed = nx;
                    ctx->pc = target;
                    pc = target;
                    d = b->insns;
                    // The round starts with this segment again: its
                    // timing outcome stands when the state has its key.
                    if (first) known = fixed;
                    continue;
                  }
                }
                slot_done = true;
              } else {
                f.slot_dec = d + 1;
                f.slot_word = d[1].w;
              }
              break;
            }
          }
          kind = d->kind1;
        }
        o = f.step(pc, *d, kind, 0, &target);
        if (o != kFsSeq) break;
        f.executed++;
        pc += 4;
        d++;
        if (__builtin_expect(f.brk != brk, 0)) {
          if (!f.ok || psx_interp_block_epoch != epoch) break;
          brk = f.brk;
        }
      }
      if (o == kFsSeq) {
        if (stamp && d->kind == kInsnEnd && f.outs == outs0) f.stamp_block(b, uncf0);
        f.block_noted = false;
        if (__builtin_expect(pc == stop_pc, 0)) {
          why = kFxStop;
          break;
        }
        continue;
      }
      // A transfer: its delay slot follows it in the block.
      xw = d->w;
    } else {
      f.block_noted = false;
      if (__builtin_expect(!fetch_in_memory(pc), 0)) break;  // the general executor fetches these
      const PsxBlockInsn wd = psx_block_decode_at(pc, f.fetch(pc));
      o = f.step(pc, wd, wd.kind, 0, &target);
      xw = wd.w;
      if (o == kFsSeq) {
        f.executed++;
        pc += 4;
        if (__builtin_expect(pc == stop_pc, 0)) {
          why = kFxStop;
          break;
        }
        continue;
      }
    }
    if (o == kFsNotFast) {
      f.block_noted = false;
      break;
    }
    const uint32_t from = pc;
    if (o == kFsBranch) {
      f.executed += 2;
      const uint32_t so = slot_done ? (uint32_t)kSeq : f.slot(pc, f.slot_word, f.slot_dec);
      if (stamp && f.slot_dec && f.outs == outs0) f.stamp_block(stamp, uncf0);
      if (so == kSeq) {
        ctx->pc = target;
        func_transfer(pc, xw, target);
      }
    } else {
      f.executed++;  // exception entered: ctx->pc = vector
    }
    f.block_noted = false;
    if (b != nullptr && b->whole && from == b->from && o == kFsBranch) {
      link_from = b;
      link_epoch = psx_interp_block_epoch;
    }
    // Control transfer: leave it to the run loop when any of its checks
    // could act.
    pc = ctx->pc;
    // (An unwind request or an RFE comes only from calls out of the loop,
    // which clear ok.)
    if (pc == 0 || pc == stop_pc || !f.ok || f.executed >= f.svc_at) {
      why = kFxTransfer;
      break;
    }
    if (__builtin_expect(f.watch, 0)) {
      if (f.stop_armed && psx_bios_stop_wanted(pc)) {
        why = kFxTransfer;
        break;
      }
      if (pc - f.lp_lo >= f.lp_len) f.loop_leave();
    }
    if (__builtin_expect(from - pc <= kLoopSpanBytes, 0) && o == kFsBranch) f.loop_visit(pc, from, max);
  }
  f.store_all();
  g_fast_last = {psx_icache_gen, f.outs, psx_icache_switch != 0, f.ic_model};
  *pc_io = pc;
  *executed_io = f.executed;
  *published_io = f.published;
  return why;
}

}  // namespace psx_interp_detail
