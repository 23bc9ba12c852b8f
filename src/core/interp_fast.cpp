// The fast path for runs without kernel code, and the parts of the fast path
// both of its instantiations call (see interp_fast.h).
#include "core/interp_fast.h"

namespace psx_interp_detail {

__attribute__((noinline)) void add_cycles_out(uint32_t n) { psx_cpu_add_cycles(n); }
__attribute__((noinline)) void icache_fetch_out(PsxCpuContext* ctx, uint32_t pc) { psx_icache_fetch(ctx, pc); }
__attribute__((noinline)) void charge_cycle_out() { charge_cycle(); }
__attribute__((noinline)) void store_out(PsxCpuContext* ctx, uint32_t width, uint32_t addr, uint32_t v) {
  if (width == 4)
    ctx->write32(addr, v);
  else if (width == 2)
    ctx->write16(addr, v & 0xFFFF);
  else
    ctx->write8(addr, v & 0xFF);
}
__attribute__((noinline)) uint32_t bus_load_out(PsxCpuContext* ctx, uint32_t size, uint32_t addr, uint32_t rt,
                                               uint32_t mask) {
  if (size == 4) return psx_core_links.bus.load32_timed(ctx, addr, rt, mask);
  if (size > kBusLoadPartial) return psx_core_links.bus.load32_partial_timed(ctx, addr, size - kBusLoadPartial, rt, mask);
  if (size == 2) return psx_core_links.bus.load16_timed(ctx, addr, rt, mask) & 0xFFFF;
  return psx_core_links.bus.load8_timed(ctx, addr, rt, mask) & 0xFF;
}
// COP2 word w (a command or a register transfer); the value read for
// MFC2/CFC2.
__attribute__((noinline)) uint32_t cop2_out(PsxCpuContext* ctx, uint32_t w) {
  const uint32_t rs = (w >> 21) & 31, rt = (w >> 16) & 31, rd = (w >> 11) & 31;
  if (rs >= 0x10) {
    psx_core_links.gte.command(ctx, w & 0x1FFFFFFu);
    return 0;
  }
  switch (rs) {
    case 0x00:
      psx_cpu_gte_wait_result(ctx, (uint8_t)rt);
      return psx_core_links.gte.read_data(ctx, rd);
    case 0x02:
      psx_cpu_gte_wait_result(ctx, (uint8_t)rt);
      return psx_core_links.gte.read_control(ctx, rd);
    case 0x04:
      psx_cpu_gte_wait(ctx);
      psx_core_links.gte.write_data(ctx, rd, ctx->gpr[rt]);
      return 0;
    default:
      psx_cpu_gte_wait(ctx);
      psx_core_links.gte.write_control(ctx, rd, ctx->gpr[rt]);
      return 0;
  }
}
// LWC2 (op 0x32) or SWC2 of GTE data register rt at an aligned address.
__attribute__((noinline)) void gte_transfer_out(PsxCpuContext* ctx, uint32_t op, uint32_t rt, uint32_t addr,
                                                uint32_t pc) {
  psx_cpu_gte_wait(ctx);
  if (op == 0x32) {
    psx_core_links.gte.write_data(ctx, rt, psx_core_links.bus.load32_waited(ctx, addr));
  } else {
    psx_last_store_pc = pc;
    psx_cpu_wq_store(addr, 4);
    ctx->write32(addr, psx_core_links.gte.read_data(ctx, rt));
  }
}
// Precise-geometry tracking of the word w that completed; a and b: its rs and
// rt registers before it ran.
__attribute__((noinline)) void pgxp_out(PsxCpuContext* ctx, uint32_t w, uint32_t a, uint32_t b) {
  psx_core_links.gte.pgxp_after_instruction(ctx, w, a, b);
}

LoopSnap g_snap;
uint32_t g_fast_runs;
FastLast g_fast_last;
__attribute__((noinline)) uint64_t loop_visit_slow(PsxCpuContext* ctx, const LoopFast& f, uint32_t head,
                                                   uint32_t branch, uint64_t left, uint32_t executed,
                                                   uint32_t exec_limit, uint64_t* cycles, uint32_t* insns,
                                                   bool* armed, bool* blocked, LoopIdle* idle) {
  InterpLoop& l = g.loops[(branch >> 2) & 63];
  if (l.head != head || l.branch != branch) psx_interp_loop_analyze(head, branch, &l);
  if (!l.skippable) return 0;
  *armed = true;
  LoopSnap& s = g_snap;
  // A poll of quiet I/O registers calls out once per such read a round
  // (with the fetch checks kept or not).
  LoopFast sf = s.f;
  uint32_t io = 0;
  uint64_t io_until = ~0ull;
  if ((sf.outs != f.outs || sf.quiet_outs != f.quiet_outs) && s.branch == branch && s.head == head) {
    io = psx_interp_loop_io_reads(l, ctx->gpr, &io_until);
    if (io == ~0u) io = 0;
    if (io != 0 && (f.outs - sf.outs) + (f.quiet_outs - sf.quiet_outs) == io) {
      sf.outs = f.outs;
      sf.quiet_outs = f.quiet_outs;
    }
  }
  bool same = s.branch == branch && s.head == head && s.left > left && executed - s.executed == l.n_words &&
              std::memcmp(&sf, &f, sizeof f) == 0 && s.hi == ctx->hi && s.lo == ctx->lo &&
              std::memcmp(s.ov, ctx->load_overlap, sizeof s.ov) == 0 && s.ld_pending == g.ld_pending &&
              s.ld_passed == g.ld_passed && s.ld_reg == g.ld_reg && s.ld_value == g.ld_value &&
              s.wq == loop_wq_left(left, f.pend) && s.wq_dev == loop_wq_left(left, f.pend, psx_cpu_wq_dev_ready);
  if (same) {
    // Each counter moved by its step, every other register (r0 aside) as
    // it was: the counters are put back in a copy, compared in one go.
    uint32_t now[32];
    std::memcpy(now, ctx->gpr, sizeof now);
    for (uint32_t i = 0; i < l.n_counters; i++) {
      const uint32_t r = l.counters[i].reg;
      if (now[r] - s.regs[r] != (uint32_t)l.counters[i].step) same = false;
      now[r] = s.regs[r];
    }
    now[0] = s.regs[0];
    if (same && std::memcmp(now, s.regs, sizeof now) != 0) same = false;
    // With precise-geometry tracking the round must also leave the register
    // records as it found them.
    if (same && pgxp_active_flag) same = s.pgxp && psx_core_links.gte.pgxp_loop_same(counter_bits(l), s.regs, ctx->gpr);
  }
  // A counter in RAM moved by its step, and the round left no store waiting
  // in the write queue (its time would move with the skipped rounds). Not
  // in kernel code, whose loads land an instruction late, nor with
  // precise-geometry tracking, which follows stored words too.
  uint32_t mem_at = 0, mem = 0;
  if (l.has_mem) {
    if (is_kernel_pc(head) || pgxp_active_flag) same = false;
    mem_at = psx_interp_loop_mem_address(l, ctx->gpr);
    if (mem_at != 0) std::memcpy(&mem, psx_ram_base + (mem_at & 0x1FFFFFFFu & psx_ram_mask), 4);
    if (same) same = mem_at != 0 && mem - s.mem == (uint32_t)l.mem_step && s.wq == 0;
  }
  if (same) {
    l.misses = 0;
  } else if (s.branch == branch && s.head == head && ++l.misses >= kLoopMissLimit) {
    l.misses = 0;
    l.cooldown = kLoopCooldown;
    s.branch = 0;
    *armed = false;
    return 0;
  }
  uint64_t n = 0;
  if (same) {
    const uint64_t d = s.left - left;
    const uint32_t e = l.n_words;
    uint64_t cyc_room = left;
    uint64_t polls_room = 0;
    if (psx_interp_loop_idle_enabled && !g.ld_pending && !irq_deliverable(ctx)) {
      const uint64_t h = psx_sched_quiet_horizon();
      if (h > idle->now && h - idle->now > cyc_room) cyc_room = h - idle->now < (1u << 30) ? h - idle->now : (1u << 30);
      if (!psx_cpu_deferred_escape_waiting() && idle->svc_at > executed && idle->max > idle->svc_at) {
        polls_room = psx_irq_idle_polls_room(ctx);
        if (polls_room != 0) exec_limit = idle->max;
      }
    }
    uint64_t polls = 0, last_poll = 0;  // polls the rounds pass, the last one's count from now
    // Reads passed over must not reach an event: every kept answer stands.
    if (io != 0 && psx_sched_quiet_horizon() <= idle->now) cyc_room = 0;
    // Nor a busy device's end, where the values they read change.
    if (io != 0 && io_until != ~0ull) cyc_room = io_until <= idle->now ? 0 : std::min(cyc_room, io_until - idle->now);
    if (cyc_room > d + kLoopMargin && exec_limit > executed) {
      n = (cyc_room - kLoopMargin) / d;
      const uint64_t by_insns = (exec_limit - executed - 1) / e;
      if (by_insns < n) n = by_insns;
      const uint64_t room = psx_interp_loop_room(l, ctx->gpr, mem);
      if (room < n) n = room;
      // No more polls than pass without acting: the rounds end before the
      // one holding the poll after those.
      if (polls_room != 0) {
        const LoopPolls lp(l);
        uint64_t rel = idle->svc_at - executed;
        for (;;) {
          uint64_t round, pos;
          lp.first_from(rel, &round, &pos);
          if (round >= n) break;
          if (polls == polls_room) {
            n = round;
            break;
          }
          polls++;
          last_poll = pos;
          rel = pos + 4096;
        }
      }
    }
    // The deadline, the interrupt poll or the budget is too near: no skip
    // before the fast state is left (an event run, a call out).
    if (n == 0) *blocked = true;
    if (n != 0) {
      // The words decoded are still the ones running.
      for (uint32_t i = 0; i < l.n_words; i++) {
        if (psx_interp_fetch(head + 4 * i) != l.words[i]) {
          l.branch = 0;
          s.branch = 0;
          *armed = false;
          return 0;
        }
      }
      // The RAM counter as the last of the rounds leaves it: its store is a
      // plain one, as the round's own was (a store through the bus would
      // have called out of the fast state).
      if (l.has_mem) {
        mem += (uint32_t)n * (uint32_t)l.mem_step;
        if (!psx_core_links.bus.store_plain(mem_at, mem, 4)) {
          s.branch = 0;
          *armed = false;
          return 0;
        }
        psx_core_links.bus.plain_stores_made((uint32_t)n - 1);  // counted as made
      }
      if (polls != 0) {
        // The polls the rounds pass: the last one's place becomes the
        // service mark, as the run loop sets it at a poll.
        const uint32_t at = executed + (uint32_t)last_poll;
        psx_irq_idle_polls_passed((uint32_t)polls);
        g.insn_at_service = g.insn_count + (at - idle->published);
        idle->new_svc_at = at + 4096;
      }
      if (io != 0) psx_interp_loop_io_passed(l, ctx->gpr, n);
      for (uint32_t i = 0; i < l.n_counters; i++)
        ctx->gpr[l.counters[i].reg] += (uint32_t)n * (uint32_t)l.counters[i].step;
      if (pgxp_active_flag) psx_core_links.gte.pgxp_loop_passed(counter_bits(l), ctx->gpr);
      *cycles = n * d;
      *insns = (uint32_t)n * e;
      const bool past_deadline = n * d >= left;
      executed += (uint32_t)n * e;
      g.loop_skips++;
      g.loop_skipped_insns += (uint64_t)n * e;
      if (past_deadline || polls != 0) g.loop_idle_skips++;
      if (past_deadline) {
        // The event run the caller makes starts the state afresh: no
        // snapshot to compare with.
        s.branch = 0;
        return n;
      }
      left -= n * d;
    }
  }
  loop_snapshot(ctx, f, head, branch, left, executed);
  s.mem = mem;
  return n;
}

// The low `size` bytes of v into RAM at dst.
__attribute__((always_inline)) inline void put_ram(uint8_t* dst, uint32_t v, uint32_t size) {
  if (size == 4) {
    std::memcpy(dst, &v, 4);
  } else if (size == 2) {
    const uint16_t h = (uint16_t)v;
    std::memcpy(dst, &h, 2);
  } else {
    *dst = (uint8_t)v;
  }
}

template <int M>
__attribute__((noinline)) uint32_t seg_values(PsxCpuContext* ctx, const PsxBlockInsn* d, uint32_t len, uint32_t pc,
                                              SegValues* sv) {
  constexpr bool Lane = (M & ~kSegPgxp) == kSegLane;
  constexpr bool Chain = (M & ~kSegPgxp) == kSegChain;
  // Precise-geometry tracking: every word it follows that completes is
  // reported with the operands it had before it ran (pa, pb), as the step
  // reports it.
  constexpr bool P = (M & kSegPgxp) != 0;
  uint32_t pa = 0, pb = 0;
  static const void* const ops[256] = {  // by PsxBlockInsn::sop
#define X(n) &&op_##n
#define O &&op_out
      // SPECIAL functions 0x00 .. 0x3F
      X(sll), O, X(srl), X(sra), X(sllv), O, X(srlv), X(srav), X(jr), X(jalr), O, O, O, O, O, O,
      X(mfhi), X(mthi), X(mflo), X(mtlo), O, O, O, O, X(mult), X(multu), X(div), X(divu), O, O, O, O,
      O, X(addu), O, X(subu), X(and), X(or), X(xor), X(nor), O, O, X(slt), X(sltu), O, O, O, O,
      O, O, O, O, O, O, O, O, O, O, O, O, O, O, O, O,
      // 64 + opcode
      O, X(regimm), X(j), X(jal), X(beq), X(bne), X(blez), X(bgtz), O, X(addiu), X(slti), X(sltiu), X(andi),
      X(ori), X(xori), X(lui),
      O, O, O, O, O, O, O, O, O, O, O, O, O, O, O, O,
      X(lb), X(lh), X(lwl), X(lw), X(lbu), X(lhu), X(lwr), O, X(sb), X(sh), O, X(sw), O, O, O, O,
      O, O, O, O, O, O, O, O, O, O, O, O, X(ld0), X(kload), X(end), X(none),  // 124..127: kSegOpLoadR0, KernelLoad, End, None
#undef X
#undef O
      // kSegPairBase + n: the fused pairs (a chain's pass and precise
      // geometry's run their first word's handler: fused, a chain's hop
      // costs more than the pair saves)
#define PAIR(a, b) Chain || P ? &&op_##a : &&pr_##a##_##b,
      PSX_SEG_PAIRS(PAIR)
#undef PAIR
  };
  uint32_t* const r = ctx->gpr;
  const PsxBlockInsn* e = d;
  const uint8_t* const ram = sv->ram;
  // RAM's mirror mask, the segment bits cleared with it.
  const uint32_t ram_mask = sv->ram_mask & 0x1FFFFFFFu;
  const uint32_t at0 = d->at;
  // The address word 0 of the block would have (WPC: the word e's).
  uint32_t base = pc - 4u * at0;
  const uint32_t epoch = sv->epoch;
  uint32_t lk = 0, nmul = 0;
  uint64_t sm = 0;
  const uint8_t* const scratch = sv->scratch;
  const uint8_t* src;
  uint32_t addr, v, size;
  // The transfer met and its target (a lane's starts as no word address:
  // its rounds' ends compare it with pc).
  bool branch = false;
  uint32_t target = Lane ? 1u : 0u;
  // Stores made (all, and straight into RAM), the last of them made straight
  // into RAM (psx_last_store_pc is set on the way out), and for each width
  // the 4 KiB page of addresses (addr >> 12: a RAM page in one segment)
  // found to take such stores (~0: none yet; they stay so until a store goes
  // through the bus).
  uint32_t stores = 0, direct = 0;
  const PsxBlockInsn* direct_last = nullptr;
  uint32_t direct_page1 = ~0u, direct_page2 = ~0u, direct_page4 = ~0u;
  int8_t plain = sv->plain;
  // The store callbacks that are the bus's plain ones (bit 0 SB, 1 SH, 2 SW;
  // bit 3: found out, at the pass's first store that had no page yet).
  uint32_t bus_cbs = 0;
  // RAM for the stores made straight into it.
  uint8_t* const wram = psx_ram_base;
  // A lane's rounds (see SegValues): those that ended back at pc with the
  // lane's outcome put in place (rbase - kleft; their counts are moved on
  // once, on the way out) and how many more of them may be followed by
  // another without the longer check (kleft, counting down: by the executed
  // count, by_exec, and by the cycles left; without a wait for the
  // multiplier, which only a round's end can tell). The transfer met is
  // not kept in a lane: its words run alike every round, so it was met once
  // the word past the lane's transfer (lane_slot, ~0: none) was reached.
  const PsxSegMemo* const lane = Lane ? sv->lane : nullptr;
  uint64_t left = 0;
  uint32_t executed = 0, lane_key = 0, by_exec = 0, kleft = 0, rbase = 0;
  const uint32_t lane_slot = Lane && len >= 2 && psx_block_seg_transfer(d[len - 2]) ? len - 1 : ~0u;
  const void* const lane_first = ops[d->sop];  // a lane round's first handler
  uint64_t lane_sm = 0;
  bool lane_done = false;
  const bool lane_hilo = Lane && sv->hilo_first;
  // A chain's block, the outcome of the state it was entered in, the last
  // outcome put in place and the countdowns that may be nonzero.
  PsxBlock* cb = Chain ? sv->cb : nullptr;
  const PsxSegMemo* cm = Chain ? sv->cm : nullptr;
  const PsxSegMemo* applied = nullptr;
  PsxChainHop* ch = Chain ? &cb->hop[cm != cb->memo] : nullptr;  // cb's hop out of cm
  uint32_t cnz = Chain ? sv->nz : 0;
  bool timed = false;
  uint32_t hops = 0;
  // A chain's checks that stand for the whole pass.
  const uint32_t exec_lim = Chain ? sv->exec_lim : 0;
  const uint32_t lp_cold = Chain ? sv->lp_cold : 0, lp_cold2 = Chain ? sv->lp_cold2 : 0;
  const uint64_t seen = Chain ? sv->seen : 0;
  uint64_t gen = Chain ? psx_interp_chain_gen : 0;  // moves on only with a store through the bus
  uint8_t* const lo = ctx->load_overlap;
  // The last kernel load run and the value its register had before (a
  // chain's later block or round that stops right after a word holds it
  // only when it ran that load again).
  const PsxBlockInsn* kld = nullptr;
  uint32_t kold = 0;
  if (Chain) {
    left = sv->left;
    executed = sv->executed;
  }
  if (Lane) {
    left = sv->left;
    executed = sv->executed;
    lane_key = sv->lane_lk ? (uint32_t)(lane->key1 >> 32) : 0;
    lane_sm = lane->key2;
    const uint64_t ex = sv->lane_end > executed ? (sv->lane_end - executed - 1) / len : 0;
    const uint64_t c = lane->cycles;
    const uint64_t by_left = left <= sv->need ? 0 : c == 0 ? ~0ull : (left - sv->need - 1) / c;
    by_exec = ex < 0xFFFFFFFFu ? (uint32_t)ex : 0xFFFFFFFFu;
    uint32_t kmax = by_left < by_exec ? (uint32_t)by_left : by_exec;
    // With a wait for the multiplier every round's end takes the longer
    // check.
    if (lane_hilo) kmax = 0;
    kleft = rbase = kmax;
    if (psx_interp_block_epoch != epoch) lane_sm = ~0ull;  // no round may follow
  }
#define WPC (base + 4u * (uint32_t)e->at)
#define BRANCH_MET (Lane ? (uint32_t)(e - d) >= lane_slot : branch)
#define PG_BEFORE \
  if (P && e->pgxp_tracked) pa = r[e->rs], pb = r[e->rt]
#define PG_AFTER \
  if (P && e->pgxp_tracked) pgxp_out(ctx, e->w, pa, pb)
#define DISPATCH       \
  do {                 \
    PG_BEFORE;         \
    goto* ops[e->sop]; \
  } while (0)
#define NEXT   \
  do {         \
    PG_AFTER;  \
    ++e;       \
    DISPATCH;  \
  } while (0)
  DISPATCH;
  // Each word's values as a body (B_name, the word at e), so that a fused
  // pair (PSX_SEG_PAIRS) runs two bodies in one handler. A body that cannot
  // complete its word goes to out before any of its effects, e at the word.
#define B_sll r[e->rd] = r[e->rt] << e->sa
#define B_srl r[e->rd] = r[e->rt] >> e->sa
#define B_sra r[e->rd] = (uint32_t)((int32_t)r[e->rt] >> e->sa)
#define B_sllv r[e->rd] = r[e->rt] << (r[e->rs] & 31)
#define B_srlv r[e->rd] = r[e->rt] >> (r[e->rs] & 31)
#define B_srav r[e->rd] = (uint32_t)((int32_t)r[e->rt] >> (r[e->rs] & 31))
#define B_addu r[e->rd] = r[e->rs] + r[e->rt]
#define B_subu r[e->rd] = r[e->rs] - r[e->rt]
#define B_and r[e->rd] = r[e->rs] & r[e->rt]
#define B_or r[e->rd] = r[e->rs] | r[e->rt]
#define B_xor r[e->rd] = r[e->rs] ^ r[e->rt]
#define B_nor r[e->rd] = ~(r[e->rs] | r[e->rt])
#define B_slt r[e->rd] = (int32_t)r[e->rs] < (int32_t)r[e->rt] ? 1 : 0
#define B_sltu r[e->rd] = r[e->rs] < r[e->rt] ? 1 : 0
#define B_addiu r[e->rt] = r[e->rs] + e->imm_s
#define B_slti r[e->rt] = (int32_t)r[e->rs] < (int32_t)e->imm_s ? 1 : 0
#define B_sltiu r[e->rt] = r[e->rs] < e->imm_s ? 1 : 0
#define B_andi r[e->rt] = r[e->rs] & (e->w & 0xFFFF)
#define B_ori r[e->rt] = r[e->rs] | (e->w & 0xFFFF)
#define B_xori r[e->rt] = r[e->rs] ^ (e->w & 0xFFFF)
#define B_lui r[e->rt] = (e->w & 0xFFFF) << 16
#define B_mfhi r[e->rd] = ctx->hi
#define B_mflo r[e->rd] = ctx->lo
#define B_mthi ctx->hi = r[e->rs]
#define B_mtlo ctx->lo = r[e->rs]
  // A multiply's latency also goes into the key of the timing outcome. A
  // lane keeps only the key: the latencies of its last round's multiplies
  // come back from it on the way out.
#define B_MUL(fn)                                                                                  \
  do {                                                                                             \
    const uint32_t ma = r[e->rs];                                                                  \
    if (Lane) {                                                                                    \
      (void)muldiv_values(ctx, fn, ma, r[e->rt]);                                                  \
      lk = (lk << 2) | mul_operand_class((fn) == 0x18 ? ma ^ (uint32_t)((int32_t)ma >> 31) : ma); \
    } else {                                                                                       \
      const uint32_t lat = muldiv_values(ctx, fn, ma, r[e->rt]);                                   \
      sv->lat[e->at] = (uint8_t)lat;                                                               \
      lk = (lk << 2) | mul_class(lat);                                                             \
      nmul++;                                                                                      \
    }                                                                                              \
  } while (0)
#define B_mult B_MUL(0x18)
#define B_multu B_MUL(0x19)
#define B_div sv->lat[e->at] = (uint8_t)muldiv_values(ctx, 0x1A, r[e->rs], r[e->rt])
#define B_divu sv->lat[e->at] = (uint8_t)muldiv_values(ctx, 0x1B, r[e->rs], r[e->rt])
  // Loads from RAM and the scratchpad (other addresses end the pass); a
  // scratchpad load's word is marked in sm, whose timing differs. Each way
  // reads the value (of type T, made a word by conv) itself. (Never into
  // r0: kSegOpLoadR0.)
#define B_LOAD(T, align, conv)                                                                                \
  do {                                                                                                        \
    addr = r[e->rs] + e->imm_s;                                                                               \
    T t;                                                                                                      \
    if (__builtin_expect(addr < 0xC0000000u && (addr & 0x1FFFFFFF) < kMaxRamBytes && !(addr & (align)), 1)) { \
      std::memcpy(&t, ram + (addr & ram_mask), sizeof t);                                                     \
    } else {                                                                                                  \
      if ((addr & (align)) || addr >= 0xA0000000u || (addr & 0x1FFFFC00) != 0x1F800000) goto out;             \
      std::memcpy(&t, scratch + (addr & 0x3FF), sizeof t);                                                    \
      sm |= 1ull << e->at;                                                                                    \
    }                                                                                                         \
    r[e->rt] = conv(t);                                                                                       \
  } while (0)
#define B_lb B_LOAD(int8_t, 0, (uint32_t)(int32_t))
#define B_lbu B_LOAD(uint8_t, 0, (uint32_t))
#define B_lh B_LOAD(int16_t, 1, (uint32_t)(int32_t))
#define B_lhu B_LOAD(uint16_t, 1, (uint32_t))
#define B_lw B_LOAD(uint32_t, 3, (uint32_t))
  // Stores, one body for each width. A store into the page its width found
  // to take direct stores (the page kept for it) goes straight into RAM; any
  // other goes to store_page, which finds the store callbacks out (once) and
  // the page's verdict, and goes on with the next word. Stores straight into
  // RAM are counted in direct only (stores gets them on the way out).
#define B_STORE(SZ, PAGE)                                                                         \
  do {                                                                                            \
    addr = r[e->rs] + e->imm_s;                                                                   \
    if (__builtin_expect((addr >> 12) != PAGE, 0)) {                                              \
      size = SZ;                                                                                  \
      goto store_page;                                                                            \
    }                                                                                             \
    if (addr & ((SZ) - 1)) goto out;                                                              \
    /* Never into decoded code: its pages are watched. */                                         \
    v = r[e->rt];                                                                                 \
    put_ram(wram + (addr & ram_mask), v, SZ);                                                     \
    direct++;                                                                                     \
    direct_last = e;                                                                              \
    if (P) psx_last_store_pc = WPC; /* the tracking's store log reads it */                      \
  } while (0)
#define B_sb B_STORE(1, direct_page1)
#define B_sh B_STORE(2, direct_page2)
#define B_sw B_STORE(4, direct_page4)
  // Transfers: the target, and the transfer met.
#define B_BRANCH(cond)                      \
  do {                                      \
    target = (cond) ? e->tgt : WPC + 8;     \
    if (!Lane) branch = true;               \
  } while (0)
  // JR and JALR (LINK: JALR's link), their target checked first.
#define B_JUMP_REG(ret, LINK)                                                                        \
  do {                                                                                               \
    v = r[e->rs];                                                                                    \
    if ((v & 3) || psx_dispatch_callret_watch_armed || entry_watched_transfer(ret)) goto out;         \
    LINK;                                                                                            \
    target = v;                                                                                      \
    if (!Lane) branch = true;                                                                        \
  } while (0)
#define B_jr B_JUMP_REG(true, (void)0)
#define B_jalr B_JUMP_REG(false, (r[e->rd] = WPC + 8, r[0] = 0))
#define B_regimm                                              \
  do {                                                        \
    v = r[e->rs];                                             \
    if (e->rt & 0x10) r[31] = WPC + 8;                        \
    B_BRANCH((e->rt & 1) ? (int32_t)v >= 0 : (int32_t)v < 0); \
  } while (0)
#define B_j           \
  do {                \
    target = e->tgt;  \
    if (!Lane) branch = true; \
  } while (0)
#define B_jal                                 \
  do {                                        \
    if (psx_dispatch_entry_watch) goto out;   \
    r[31] = WPC + 8;                          \
    B_j;                                      \
  } while (0)
#define B_beq B_BRANCH(r[e->rs] == r[e->rt])
#define B_bne B_BRANCH(r[e->rs] != r[e->rt])
#define B_blez B_BRANCH((int32_t)r[e->rs] <= 0)
#define B_bgtz B_BRANCH((int32_t)r[e->rs] > 0)
  // One word's handler, and a pair's (with precise-geometry tracking each
  // word is reported on its own: a pair runs as its first word's handler).
#define HANDLER(name, id) \
  op_##name:              \
  B_##name;               \
  NEXT;
  PSX_SEG_OPS(HANDLER)
#undef HANDLER
  // (A transfer's pair, with its delay slot, is the segment's last: the
  // block builder pairs it so only there.)
#define PAIR(a, b)                                      \
  pr_##a##_##b:                                         \
  if (Chain || P) goto unpaired; /* (not reached) */    \
  B_##a;                                                \
  ++e;                                                  \
  B_##b;                                                \
  if (psx_seg_op_transfers(psx_seg_op::k_##a)) {        \
    ++e;                                                \
    goto op_end;                                        \
  }                                                     \
  ++e;                                                  \
  asm("" : "+r"(e));                                    \
  DISPATCH;
  PSX_SEG_PAIRS(PAIR)
#undef PAIR
unpaired:
  goto* ops[e->kind1];
op_none: NEXT;
op_kload:
  if (e->rt == 0) goto out;  // (the load handlers write their register)
  kld = e;
  kold = r[e->rt];
  goto* ops[e->kind1];
op_ld0: {
  // A load into r0: only whether it can complete here.
  const uint32_t align = e->kind1 == 64 + 0x23 ? 3 : e->kind1 == 64 + 0x21 || e->kind1 == 64 + 0x25 ? 1 : 0;
  addr = r[e->rs] + e->imm_s;
  if (__builtin_expect(addr >= 0xC0000000u || (addr & 0x1FFFFFFF) >= kMaxRamBytes || (addr & align), 0)) {
    if ((addr & align) || addr >= 0xA0000000u || (addr & 0x1FFFFC00) != 0x1F800000) goto out;
    sm |= 1ull << e->at;
  }
  NEXT;
}
#undef B_LOAD
op_lwl:
op_lwr: {
  // (B_LOAD's address checks: the aligned word.)
  addr = r[e->rs] + e->imm_s;
  if (__builtin_expect(addr >= 0xC0000000u || (addr & 0x1FFFFFFF) >= kMaxRamBytes, 0)) {
    if (addr >= 0xC0000000u || (addr & 0x1FFFFC00) != 0x1F800000) goto out;
    src = scratch + (addr & 0x3FF & ~3u);
    sm |= 1ull << e->at;
  } else {
    src = ram + (addr & ~3u & ram_mask);
  }
  uint32_t m;
  std::memcpy(&m, src, 4);
  const uint32_t sh = 8 * (addr & 3), tv = r[e->rt];
  r[e->rt] = e->op == 0x22 ? (m << (24 - sh)) | (tv & (0x00FFFFFFu >> sh)) : (m >> sh) | (tv & ~(0xFFFFFFFFu >> sh));
  r[0] = 0;
  NEXT;
}
store_page:
  // A store outside its width's page (addr, size): aligned, through the
  // bus's own callback, into RAM and allowed as a plain write, it goes
  // straight into RAM (the same word again, its page kept when every store
  // of any width there is one), as does one into a page of decoded code at
  // a word no block holds (data kept next to code; its page is not kept);
  // otherwise through the bus.
  if (__builtin_expect(!(bus_cbs & 8u), 0))
    bus_cbs = 8u |
              ((ctx->write8 == psx_core_links.bus.write8 ||
                (ctx->write8 == psx_interp_write8_bus_alias && ctx->write8))
                   ? 1u
                   : 0u) |
              (ctx->write16 == psx_core_links.bus.write16 ? 2u : 0u) |
              (ctx->write32 == psx_core_links.bus.write32 ? 4u : 0u);
  if (!(bus_cbs & size)) goto out;  // that width's callback is not the bus's own
  if (addr & (size - 1)) goto out;
  if (addr < 0xC0000000u && (addr & 0x1FFFFFFF) < kMaxRamBytes) {
    const uint32_t b = addr & ram_mask;
    if (__builtin_expect(plain == 0, 0)) plain = psx_core_links.bus.plain_stores_open() ? 1 : -1;
    if (plain > 0 && (psx_plain_store_direct(b, size) || psx_plain_store_unheld(b, size))) {
      if (psx_plain_store_page_direct(b >> 12)) {
        if (size == 1)
          direct_page1 = addr >> 12;
        else if (size == 2)
          direct_page2 = addr >> 12;
        else
          direct_page4 = addr >> 12;
      }
      v = r[e->rt];
      put_ram(wram + b, v, size);
      direct++;
      direct_last = e;
      if (P) psx_last_store_pc = WPC;
      NEXT;
    }
  }
  goto bus_store;
bus_store:
  psx_last_store_pc = WPC;
  direct_last = nullptr;
  direct_page1 = direct_page2 = direct_page4 = ~0u;
  if (!psx_core_links.bus.store_plain(addr, r[e->rt], (int)size)) goto out;
  if ((addr & 0x1FFFFFFF) >= kMaxRamBytes) sm |= 1ull << e->at;  // the scratchpad: no write queue
  stores++;
  if (Chain) gen = psx_interp_chain_gen;
  if (__builtin_expect(psx_interp_block_epoch != epoch, 0)) {
    if (!BRANCH_MET) {
      sv->stop = true;
      PG_AFTER;
      e++;
      goto out;
    }
    if (Lane) lane_sm = ~0ull;  // the round ends here
  }
  NEXT;
  // A chain's hop through a call or a jump through a register (the
  // segment's transfer, e - 2: opcode 0 is JR or JALR) moves the function
  // being run; the transfer that ends the pass moves it in the caller.
#define HOP_FUNC                                                                  \
  if (__builtin_expect(e[-2].op == 0 || e[-2].op == 0x03, 0)) {                    \
    if (e[-2].op == 0x03 || (e[-2].fn == 0x09 && e[-2].rd != 0))                   \
      func_call(base + 4u * (uint32_t)e[-2].at + 8, target);                      \
    else                                                                          \
      func_jump(target);                                                          \
  }
op_end:
  // A lane round ends back at pc with the lane's multiply key and
  // scratchpad loads (every round runs the same words, the transfer among
  // them, while the block epoch stays: a store through the bus that moved it
  // spoils lane_sm).
  if (Lane && ((uint64_t)((target ^ pc) | (lk ^ lane_key)) | (sm ^ lane_sm)) == 0) {
    if (__builtin_expect(!__builtin_sub_overflow(kleft, 1u, &kleft), 1)) goto lane_next;
    kleft = 0;
    const uint32_t rounds = ++rbase;
    if (__builtin_expect(lane_hilo, 0)) {
      // The wait for the multiplier at the next round's start counts too.
      const uint64_t lnow = left - (uint64_t)rounds * lane->cycles;
      if (lane->hilo_set) ctx->hilo_ready_cycle = (sv->dl - lnow) + (int64_t)lane->hilo_rel;
      const uint64_t now = sv->dl - lnow, ready = ctx->hilo_ready_cycle;
      const uint64_t hw = ready > now ? ready - now : 0;
      if (rounds <= by_exec && hw < 0x10000 && lnow > sv->need + hw) goto lane_next;
    }
    lane_done = true;
  }
  if (Chain && branch) {
    // A plain hop made before (see PsxChainHop): the timing is the cycles
    // alone, every other check of the hop stands while the generation does.
    if (__builtin_expect(ch->target == target && ch->gen == gen && left > ch->plain_need && executed + ch->n < exec_lim,
                         1)) {
      left -= ch->cycles;
      if (ch->lo32_set) lo[32] = ch->lo32;
      executed += ch->n;
      hops++;
      applied = cm;
      if (direct_last) {
        psx_last_store_pc = base + 4u * (uint32_t)direct_last->at;
        direct_last = nullptr;
      }
      HOP_FUNC;
      cb = ch->to;
      cm = ch->memo;
      ch = ch->next;
      pc = target;
      base = target;  // a chain runs its blocks from their first word (at0 is 0)
      d = e = cb->insns;
      branch = false;
      DISPATCH;
    }
    // The block's end: its timing is the outcome expected when the values
    // gave the expected multiply latencies.
    // (Without multiplies and loads the key is always the outcome's.)
    if ((d->seg_flags & (kSegHasMulDiv | kSegHasLoad)) &&
        ((uint32_t)(cm->key1 >> 32) != lk || cm->key2 != sm || nmul > 16))
      goto out;
    // With no countdown in flight before or after, every slot below 32 is
    // 0 and stays so.
    if (__builtin_expect((cnz | cm->nz) != 0, 0)) {
      for (uint32_t z = cnz; z; z &= z - 1) lo[__builtin_ctz(z)] = 0;
      lo[cm->slot[0]] = cm->val[0];
      lo[cm->slot[1]] = cm->val[1];
    }
    if (cm->lo32_set) lo[32] = cm->lo32;
    cnz = cm->nz;
    left -= cm->cycles;
    if (cm->hilo_set) ctx->hilo_ready_cycle = (sv->dl - left) + (int64_t)cm->hilo_rel;
    psx_seg_memo_wq(*cm, sv->dl - left + cm->pend);
    applied = cm;
    timed = true;
    if (direct_last) {
      psx_last_store_pc = base + 4u * (uint32_t)direct_last->at;
      direct_last = nullptr;
    }
    // Straight into the block the transfer reached last time, when the run
    // loop's checks between the two would all pass (see FastRun::chain_*).
    // (The caller counts the words of the block the chain ends in.)
    if (executed + cb->n >= exec_lim) goto out;
    PsxBlock* nb;
    const PsxSegMemo* nm;
    PsxChainHop* const h = ch;
    if (h->target == target && h->gen == gen) {
      // The hop made from this outcome before, nothing called out or
      // decoded since: only the counts and the cycles left may have moved.
      if (left <= h->need) goto out;
      nb = h->to;
      nm = h->memo;
    } else {
      const PsxBlockLink* l = &cb->links[cb->links[0].target == target ? 0 : 1];
      if (l->target != target || l->epoch != psx_interp_block_epoch) goto out;
      nb = l->to;
      // A block looping on itself in a state that repeats runs its rounds as
      // a lane, whose rounds cost less: the run loop starts one.
      if (nb == cb && cm->fixed) goto out;
      if (sv->stop_pc - target < 4 * nb->n) goto out;
      if (!sv->kload_ok && (nb->insns[0].seg_flags & kSegHasKernelLoad)) goto out;
      const bool back = cb->from - target <= kLoopSpanBytes;
      if (back && cb->from != lp_cold && cb->from != lp_cold2) goto out;
      uint64_t nseen;
      std::memcpy(&nseen, &nb->seen_run, sizeof nseen);
      if (nseen != seen) goto out;
      const PsxBlockInsn& f0 = nb->insns[0];
      uint32_t hw = 0;
      const bool hilo_first = (f0.seg_flags & kSegHiloFirst) != 0;
      if (__builtin_expect(hilo_first, 0)) {
        const uint64_t now = sv->dl - left, ready = ctx->hilo_ready_cycle;
        const uint64_t w = ready > now ? ready - now : 0;
        if (w >= 256) goto out;
        hw = (uint32_t)w;
      }
      const uint32_t need = (uint32_t)cm->pend + f0.seg_max + hw + 64;
      if (left <= need) goto out;
      const uint32_t x1 = cm->exit1 | (hw << 24);
      nm = &nb->memo[0];
      if (nm->key0 != cm->exit0 || (uint32_t)nm->key1 != x1) {
        nm++;
        if (nm->key0 != cm->exit0 || (uint32_t)nm->key1 != x1) goto out;
      }
      // A wait for the multiplier differs from hop to hop: no hop is kept.
      if (!hilo_first) {
        const bool plain =
            !(d->seg_flags & (kSegHasMulDiv | kSegHasLoad)) && ((uint32_t)cm->key0 | cm->nz) == 0 && !cm->hilo_set &&
            cm->wq_rel == 0;
        *h = {target, need, gen, nb, nm, &nb->hop[nm != nb->memo], plain ? (uint64_t)need + cm->cycles : ~0ull,
              cm->cycles, (uint16_t)cb->n, cm->lo32_set, cm->lo32};
      }
    }
    HOP_FUNC;
    executed += cb->n;
    hops++;
    cb = nb;
    cm = nm;
    ch = &nb->hop[nm != nb->memo];
    pc = target;
    base = target - 4u * at0;
    d = e = nb->insns;
    lk = 0;
    sm = 0;
    nmul = 0;
    branch = false;
    timed = false;
    DISPATCH;
  }
op_out:
  goto out;
lane_next:
  e = d;
  lk = 0;
  sm = 0;
  branch = false;
  PG_BEFORE;
  goto* lane_first;
out:
  if (kld != nullptr && kld + 1 == e && kld->rt != 0) {
    // The pass stops right after a kernel load: its value goes back in
    // flight, to land after the next word as the step would have left it.
    const uint32_t v = r[kld->rt];
    r[kld->rt] = kold;
    if (v != kold) {
      g.ld_pending = 1;
      g.ld_passed = 0;
      g.ld_reg = kld->rt;
      g.ld_value = v;
    }
  }
  if (direct_last) psx_last_store_pc = base + 4u * (uint32_t)direct_last->at;
  if (Lane && sv->lane_lk) {
    // The latencies of the multiplies the last round ran, from their
    // classes in lk (the first one's in the highest bits).
    const uint32_t j = (uint32_t)(e - d);
    uint32_t n = 0;
    for (uint32_t i = 0; i < j; i++) n += psx_block_mul(d[i].kind1) ? 1u : 0u;
    for (uint32_t i = 0; i < j; i++)
      if (psx_block_mul(d[i].kind1)) sv->lat[d[i].at] = (uint8_t)mul_class_cycles((lk >> (2 * --n)) & 3);
  }
  sv->target = target;
  sv->branch = BRANCH_MET;
  sv->stores += stores + direct;
  sv->direct += direct;
  sv->plain = plain;
  if (Lane && rbase - kleft != 0) {
    const uint32_t rounds = rbase - kleft;
    left -= (uint64_t)rounds * lane->cycles;
    if (lane->hilo_set) ctx->hilo_ready_cycle = (sv->dl - left) + (int64_t)lane->hilo_rel;
    psx_seg_memo_wq(*lane, sv->dl - left + lane->pend);
    executed += (rounds - (lane_done ? 1u : 0u)) * len;
  }
  if (Lane) {
    sv->left = left;
    sv->executed = executed;
    sv->lane_done = lane_done;
  }
  if (Chain) {
    sv->cb = cb;
    sv->applied = applied;
    sv->timed = timed;
    sv->hops = hops;
    sv->nz = cnz;
    sv->left = left;
    sv->executed = executed;
  }
  sv->lk = lk;
  sv->sm = sm;
  sv->lk_ok = nmul <= 16;
  return (uint32_t)(e - d);
#undef NEXT
#undef HOP_FUNC
#undef B_BRANCH
#undef B_STORE
#undef B_MUL
#undef DISPATCH
#undef PG_AFTER
#undef PG_BEFORE
#undef BRANCH_MET
#undef WPC
}

template uint32_t seg_values<kSegPlain>(PsxCpuContext*, const PsxBlockInsn*, uint32_t, uint32_t, SegValues*);
template uint32_t seg_values<kSegLane>(PsxCpuContext*, const PsxBlockInsn*, uint32_t, uint32_t, SegValues*);
template uint32_t seg_values<kSegChain>(PsxCpuContext*, const PsxBlockInsn*, uint32_t, uint32_t, SegValues*);
template uint32_t seg_values<kSegPlain | kSegPgxp>(PsxCpuContext*, const PsxBlockInsn*, uint32_t, uint32_t,
                                                    SegValues*);
template uint32_t seg_values<kSegLane | kSegPgxp>(PsxCpuContext*, const PsxBlockInsn*, uint32_t, uint32_t,
                                                   SegValues*);
template uint32_t seg_values<kSegChain | kSegPgxp>(PsxCpuContext*, const PsxBlockInsn*, uint32_t, uint32_t,
                                                    SegValues*);

template FastExit run_fast<false>(PsxCpuContext* ctx, uint32_t* pc_io, uint32_t stop_pc, uint32_t max,
                                  uint32_t* executed_io, uint32_t* published_io);

}  // namespace psx_interp_detail
