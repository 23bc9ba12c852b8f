// MIPS R3000A interpreter.
//
// Notes:
// - Instruction semantics follow the R3000's documented rules: ADD/ADDI/SUB trap on signed overflow (Ov, ExcCode 12)
//   and leave rd unchanged; division by zero and 0x80000000 / -1 do not
//   trap; unused encodings raise the Reserved Instruction exception (RI,
//   ExcCode 10), as do the COP0 TLB commands (other COP0 commands do
//   nothing); an instruction of coprocessor n (COPn, LWCn, SWCn) raises
//   Coprocessor Unusable (CpU, ExcCode 11) while SR's CUn bit is clear, and
//   for coprocessors 1 and 3 and the COP0 memory transfers, which have no
//   data path, does nothing once it is set.
// - Exceptions enter the guest's handler the way the CPU does: EPC = the
//   faulting instruction (the branch when it sits in a delay slot, with
//   Cause.BD set), Cause.ExcCode, the KU/IE stack pushed, and the pc moves to
//   0x80000080 (0xBFC00180 with SR.BEV). BREAK is the exception: it ends the
//   run with a report for porters (psx_exc_break with its 20-bit code).
// - The visible load delay (the instruction after a load still sees the old
//   register) is emulated only for kernel code (low 64 KiB and the BIOS
//   ROM), where code relies on it; elsewhere loads are visible at once.
// - Timing is the load-overlap model of the generated-code interface: every
//   non-load instruction absorbs or charges one cycle, loads charge through
//   the timed load paths, instruction-cache refills through the cache model.
// - psx_interp_run keeps that bookkeeping in locals on its fast path (see
//   FastRun in interp_fast.h) and gives every instruction it does not cover to the
//   general executor; both leave the same state behind. Runs of plain words
//   inside a decoded block (segments) execute their values first and their
//   timing after, the timing of an entry state remembered per segment.
// - The fast path passes the rounds of a side-effect-free loop (a poll of
//   memory, a countdown, a branch to itself) in one step once two visits of
//   its head found the same state, up to a margin before the next event
//   (see "Loop skipping" in interp_fast.h): the cycles and instructions counted are
//   those the rounds would have taken.
#include "core/interp_internal.h"

using namespace psx_interp_detail;

namespace psx_interp_detail {

InterpState g = {};

bool func_jump_deeper(uint32_t target) {
  // A few frames down at most: a long jump out of a handful of calls, or a
  // return past a frame a callee left behind. Further down a match would
  // be a coincidence more likely than a return.
  PsxFuncStack& s = psx_func_stack;
  for (uint32_t k = 1; k < 8; k++) {
    const uint32_t i = (s.top - k) & (PSX_FUNC_FRAMES - 1);
    if (s.frames[i].ret != target) continue;
    psx_current_func = s.frames[i].func;
    for (uint32_t j = 0; j <= k; j++) s.frames[(s.top - j) & (PSX_FUNC_FRAMES - 1)].ret = kFuncNoFrame;
    s.top = (i - 1) & (PSX_FUNC_FRAMES - 1);
    return true;
  }
  return false;
}

void refuse(uint32_t pc, uint32_t word, const char* msg) {
  g.refused = 1;
  g.refused_pc = pc;
  g.refused_word = word;
  g.refused_msg = msg;
  g.refusal_count++;
}

void note_executed(uint32_t pc) {
  uint32_t phys = pc & 0x1FFFFFFF;
  if (phys >= psx_mem_ram_size()) return;
  if (!g.exec_words) {
    g.exec_words = static_cast<uint32_t*>(std::calloc(kMaxRamBytes / 4 / 32, sizeof(uint32_t)));
    if (!g.exec_words) return;
  }
  uint32_t word = phys >> 2;
  g.exec_words[word >> 5] |= 1u << (word & 31);
  uint32_t page = phys >> 12;
  g.exec_pages[page >> 5] |= 1u << (page & 31);
}

__attribute__((noinline)) void note_executed_slow(uint32_t pc) {
  const uint32_t phys = pc & 0x1FFFFFFF;
  const uint32_t word = phys >> 2;
  psx_icache_gen++;  // the filter changes
  if (phys >= kMaxRamBytes) {
    g.noted[(pc >> 2) & 0x3FF] = pc | 1;
    return;
  }
  if (!(g.exec_words != nullptr && phys < kMaxRamBytes && ((g.exec_words[word >> 5] >> (word & 31)) & 1)))
    note_executed(pc);
  if (g.exec_words != nullptr && phys < kMaxRamBytes && ((g.exec_words[word >> 5] >> (word & 31)) & 1))
    g.noted[(pc >> 2) & 0x3FF] = pc | 1;
}

uint32_t enter_exception(PsxCpuContext* ctx, uint32_t code, uint32_t epc_pc, uint32_t branch_pc,
                         uint32_t coprocessor) {
  uint32_t cause = ctx->cop0[PSX_COP0_CAUSE] & 0x0000FF00u;  // pending interrupt bits stay
  cause |= code << 2;
  cause |= (coprocessor & 3) << 28;
  uint32_t epc = epc_pc;
  if (branch_pc) {
    cause |= 0x80000000u;
    epc = branch_pc;
  }
  ctx->cop0[PSX_COP0_CAUSE] = cause;
  uint32_t sr = ctx->cop0[PSX_COP0_SR];
  ctx->cop0[PSX_COP0_SR] = (sr & ~0x3Fu) | ((sr << 2) & 0x3Fu);
  ctx->cop0[PSX_COP0_EPC] = epc;
  ctx->pc = (sr & (1u << 22)) ? 0xBFC00180u : 0x80000080u;
  // The handler is the function being run until its RFE.
  func_call(epc | 1u, ctx->pc);
  return kExc;
}

uint32_t address_error(PsxCpuContext* ctx, uint32_t code, uint32_t addr, uint32_t pc, uint32_t branch_pc) {
  ctx->cop0[PSX_COP0_BADVADDR] = addr;
  return enter_exception(ctx, code, pc, branch_pc);
}

uint32_t data_bus_fault(PsxCpuContext* ctx, uint32_t pc, uint32_t branch_pc) {
  if (g.ld_pending) write_delayed_load(ctx);
  return enter_exception(ctx, kExcDBE, pc, branch_pc);
}

uint32_t after_cop0_write(PsxCpuContext* ctx, uint32_t pc) {
  uint32_t sr = ctx->cop0[PSX_COP0_SR];
  if (!((ctx->cop0[PSX_COP0_CAUSE] & 0x300) & sr) || !(sr & 1)) return kSeq;
  uint32_t next = pc + 4;
  if (g.ld_pending) write_delayed_load(ctx);
  ctx->pc = next;
  psx_irq_set_poll_site(next, 1);
  g.insn_at_service = g.insn_count;
  psx_irq_service(ctx);
  psx_irq_set_poll_site(0, 0);
  if (ctx->pc == next || ctx->pc == 0) {
    ctx->pc = next;
    return kSeq;
  }
  return kMoved;
}

}  // namespace psx_interp_detail

namespace {

// ---- Widescreen screen-edge sites ------------------------------------------
// Games test projected X against the 4:3 screen edges in their own code; at
// the instructions the widescreen engine lists, the result is replaced by the
// widened test (the engine's site links). The general executor tests
// ws_interp_sites_installed first (set while a site is listed); the fast path
// never asks: the block builder hands the words that are sites to the general
// executor (psx_interp_site_hooked).

// The aligned word of an LWL or LWR at addr: RAM and the scratchpad as
// load32, else the bus, timed by the bytes the instruction takes (a device on
// a narrow bus answers only those).
inline uint32_t load_partial(PsxCpuContext* ctx, uint32_t addr, uint32_t bytes, uint32_t rt, uint32_t mask) {
  const uint32_t aligned = addr & ~3u, phys = aligned & 0x1FFFFFFF;
  if (aligned >= 0xC0000000u || phys < kMaxRamBytes || (phys & 0x1FFFFC00) == 0x1F800000 || slow_loads())
    return load32(ctx, aligned, rt, mask);
  return psx_core_links.bus.load32_partial_timed(ctx, aligned, bytes, rt, mask);
}

inline bool sites_on() { return __builtin_expect(ws_interp_sites_installed != 0, 0); }

__attribute__((noinline, cold)) bool site_value(PsxCpuContext* ctx, uint32_t pc, uint32_t w, uint32_t* v) {
  return psx_core_links.gte.sites.value(ctx, pc, w, v);
}

// site_value by value, so callers keep their result in a register.
__attribute__((noinline, cold)) uint32_t site_result(PsxCpuContext* ctx, uint32_t pc, uint32_t w, uint32_t v) {
  site_value(ctx, pc, w, &v);
  return v;
}

// Final decision of the conditional branch w at pc whose own test gave taken.
__attribute__((noinline, cold)) bool site_taken(PsxCpuContext* ctx, uint32_t pc, uint32_t w, bool taken) {
  return psx_core_links.gte.sites.taken(ctx, pc, w, taken);
}

// The halfword SH stores: backdrop X positions are mapped to the wide screen.
__attribute__((noinline, cold)) uint32_t site_halfword(uint32_t pc, uint32_t v) {
  return psx_core_links.gte.sites.halfword(pc, v);
}

// Call/return watch at a JALR site. A call that follows the call rules
// (a translation is linked) is recorded when they have run, with their
// outcome (run_branch). Otherwise the callee runs in line, so the call
// completes at once: "kept interpreting at the target" in replay mode, a
// precise slice or the interpreter window, else "continued at the target".
constexpr uint32_t kNoWatchSlot = 0xFFFFFFFFu;
uint32_t g_call_watch_slot = kNoWatchSlot;
__attribute__((noinline, cold)) void callret_watch_jalr(PsxCpuContext* ctx, uint32_t pc, uint32_t target,
                                                         uint32_t rd) {
  const uint32_t slot = psx_dispatch_callret_watch_begin(ctx, pc, target);
  if (slot == kNoWatchSlot) return;
  if (rd == 31 && psx_interp_translation_linked) {
    g_call_watch_slot = slot;
    return;
  }
  PsxCpuContext after = *ctx;
  if (rd != 0) after.gpr[rd] = pc + 8;
  after.pc = target;
  const bool in_line = rd == 31 && (psx_dispatch_replay_mode || psx_interp_precise_slice_active() ||
                                    psx_dispatch_in_interp_window(pc));
  psx_dispatch_callret_watch_end(slot, &after, in_line ? 1u : 14u);
}

// Executes one non-delay-slot-sensitive instruction. For branches and jumps
// it only decides the target (*br_target, the pc after the delay slot) and
// performs the link; the caller runs the delay slot.
__attribute__((always_inline)) inline uint32_t exec(PsxCpuContext* ctx, uint32_t pc, uint32_t w,
                                                    uint32_t branch_pc, uint32_t* br_target) {
  // Delayed load of kernel code: lands after one more instruction, or now for
  // an LWL/LWR that merges into the same register.
  if (__builtin_expect(g.ld_pending, 0)) {
    if (g.ld_passed) {
      write_delayed_load(ctx);
    } else if ((w & 0xEC000000u) == 0x88000000u && ((w >> 16) & 31) == g.ld_reg) {
      write_delayed_load(ctx);
    } else {
      g.ld_passed = 1;
    }
  }
  // Draw-distance clamp sites limit a source register before the instruction runs.
  if (__builtin_expect(psx_interp_drawdist_active, 0) && psx_dispatch_in_game_text(pc))
    psx_interp_drawdist_apply(ctx->gpr, pc, w);

  const uint32_t op = w >> 26;
  const uint32_t rs = (w >> 21) & 31;
  const uint32_t rt = (w >> 16) & 31;
  const uint32_t rd = (w >> 11) & 31;
  uint32_t* const r = ctx->gpr;
  const uint32_t imm_s = (uint32_t)(int32_t)(int16_t)(w & 0xFFFF);
  const uint32_t imm_z = w & 0xFFFF;

  // Instruction cache.
  if (__builtin_expect(psx_icache_tags[(pc >> 2) & 0x3FF] != pc, 0)) {
    if (psx_icache_switch != 0) psx_icache_fetch(ctx, pc);
  }
  note_executed_fast(pc);

  // Loads carry their own timing.
  if (op >= 0x20 && op <= 0x26) {
    const uint32_t addr = r[rs] + imm_s;
    const uint32_t mask = 1u << rs;
    const bool delay = rt != 0 && is_kernel_pc(pc);
    const uint32_t old = r[rt];
    psx_last_bus_load_pc = pc;
    // A load of an address that maps nothing faults unless it is misaligned
    // (that address error comes first); LWL and LWR take the aligned word.
    if (__builtin_expect(data_bus_error(ctx, (op & 0x1B) == 0x02 ? addr & ~3u : addr, false), 0)) {
      const uint32_t align = op == 0x23 ? 3u : (op == 0x21 || op == 0x25) ? 1u : 0u;
      if ((addr & align) == 0) return data_bus_fault(ctx, pc, branch_pc);
    }
    uint32_t v;
    switch (op) {
      case 0x20:  // LB
        v = (uint32_t)(int32_t)(int8_t)load8(ctx, addr, rt, mask);
        break;
      case 0x24:  // LBU
        v = load8(ctx, addr, rt, mask);
        break;
      case 0x21:  // LH
        if (addr & 1) return address_error(ctx, kExcAdEL, addr, pc, branch_pc);
        v = (uint32_t)(int32_t)(int16_t)load16(ctx, addr, rt, mask);
        break;
      case 0x25:  // LHU
        if (addr & 1) return address_error(ctx, kExcAdEL, addr, pc, branch_pc);
        v = load16(ctx, addr, rt, mask);
        break;
      case 0x23:  // LW
        if (addr & 3) return address_error(ctx, kExcAdEL, addr, pc, branch_pc);
        v = load32(ctx, addr, rt, mask);
        break;
      case 0x22: {  // LWL
        uint32_t m = load_partial(ctx, addr, (addr & 3) + 1, rt, mask);
        switch (addr & 3) {
          case 0: v = (m << 24) | (old & 0x00FFFFFFu); break;
          case 1: v = (m << 16) | (old & 0x0000FFFFu); break;
          case 2: v = (m << 8) | (old & 0x000000FFu); break;
          default: v = m; break;
        }
        break;
      }
      default: {  // 0x26 LWR
        uint32_t m = load_partial(ctx, addr, 4 - (addr & 3), rt, mask);
        switch (addr & 3) {
          case 0: v = m; break;
          case 1: v = (m >> 8) | (old & 0xFF000000u); break;
          case 2: v = (m >> 16) | (old & 0xFFFF0000u); break;
          default: v = (m >> 24) | (old & 0xFFFFFF00u); break;
        }
        break;
      }
    }
    if (sites_on() && (op == 0x21 || op == 0x23 || op == 0x25)) v = site_result(ctx, pc, w, v);
    if (rt == 0) return kSeq;
    if (__builtin_expect(delay, 0) && v != old) {
      if (g.ld_pending && g.ld_reg != rt) write_delayed_load(ctx);
      g.ld_pending = 1;
      g.ld_passed = 0;
      g.ld_reg = rt;
      g.ld_value = v;
      return kSeq;
    }
    if (g.ld_pending && g.ld_reg == rt) {
      g.ld_pending = 0;  // a later load into the register wins
      g.ld_passed = 0;
    }
    r[rt] = v;
    return kSeq;
  }

  // Timing of every other instruction.
  {
    uint32_t flags;
    if (op == 0)
      flags = kSpecialFlags[w & 0x3F];
    else if (op == 1)
      flags = 1 | ((rt & 0x1E) == 0x10 ? 8 : 0);
    else
      flags = kPrimFlags[op];
    tick(ctx, flags, rs, rt, rd);
  }

  switch (op) {
    case 0x00: {  // SPECIAL
      const uint32_t sa = (w >> 6) & 31;
      switch (w & 0x3F) {
        case 0x00: set_reg(ctx, rd, r[rt] << sa); return kSeq;
        case 0x02: set_reg(ctx, rd, r[rt] >> sa); return kSeq;
        case 0x03: set_reg(ctx, rd, (uint32_t)((int32_t)r[rt] >> sa)); return kSeq;
        case 0x04: set_reg(ctx, rd, r[rt] << (r[rs] & 31)); return kSeq;
        case 0x06: set_reg(ctx, rd, r[rt] >> (r[rs] & 31)); return kSeq;
        case 0x07: set_reg(ctx, rd, (uint32_t)((int32_t)r[rt] >> (r[rs] & 31))); return kSeq;
        case 0x08: {  // JR
          const uint32_t t = r[rs];
          if (t & 3) return address_error(ctx, kExcAdEL, t, pc, branch_pc);
          *br_target = t;
          return kBranch;
        }
        case 0x09: {  // JALR
          const uint32_t t = r[rs];
          if (t & 3) return address_error(ctx, kExcAdEL, t, pc, branch_pc);
          if (__builtin_expect(psx_dispatch_callret_watch_armed != 0, 0)) callret_watch_jalr(ctx, pc, t, rd);
          set_reg(ctx, rd, pc + 8);
          *br_target = t;
          return kBranch;
        }
        case 0x0C:  // SYSCALL
          if (g.ld_pending) write_delayed_load(ctx);
          ctx->pc = pc;
          psx_exc_syscall(ctx);
          return ctx->pc != 0 ? kMoved : kSeq;
        case 0x0D:  // BREAK: a porter's report, the run ends there
          if (g.ld_pending) write_delayed_load(ctx);
          ctx->pc = pc;
          psx_exc_break(ctx, (w >> 6) & 0xFFFFFu, pc);
          return kMoved;
        case 0x10: psx_cpu_muldiv_wait(ctx); set_reg(ctx, rd, ctx->hi); return kSeq;
        case 0x11: ctx->hi = r[rs]; return kSeq;
        case 0x12: psx_cpu_muldiv_wait(ctx); set_reg(ctx, rd, ctx->lo); return kSeq;
        case 0x13: ctx->lo = r[rs]; return kSeq;
        case 0x18:  // MULT, MULTU, DIV, DIVU
        case 0x19:
        case 0x1A:
        case 0x1B:
          psx_cpu_muldiv_start(ctx, muldiv_values(ctx, w & 0x3F, r[rs], r[rt]));
          return kSeq;
        case 0x20: {  // ADD
          int32_t res;
          if (__builtin_add_overflow((int32_t)r[rs], (int32_t)r[rt], &res))
            return enter_exception(ctx, kExcOverflow, pc, branch_pc);
          set_reg(ctx, rd, (uint32_t)res);
          return kSeq;
        }
        case 0x21:
        case 0x25: {  // ADDU, OR (backdrop sites)
          uint32_t v = (w & 0x3F) == 0x21 ? r[rs] + r[rt] : r[rs] | r[rt];
          if (sites_on()) v = site_result(ctx, pc, w, v);
          set_reg(ctx, rd, v);
          return kSeq;
        }
        case 0x22: {  // SUB
          int32_t res;
          uint32_t sv = r[rs] - r[rt];
          if (sites_on() && site_value(ctx, pc, w, &sv)) {
            set_reg(ctx, rd, sv);
            return kSeq;
          }
          if (__builtin_sub_overflow((int32_t)r[rs], (int32_t)r[rt], &res))
            return enter_exception(ctx, kExcOverflow, pc, branch_pc);
          set_reg(ctx, rd, (uint32_t)res);
          return kSeq;
        }
        case 0x23:
        case 0x2A:
        case 0x2B: {  // SUBU, SLT, SLTU
          const uint32_t fn = w & 0x3F;
          uint32_t v = fn == 0x23 ? r[rs] - r[rt]
                       : fn == 0x2A ? ((int32_t)r[rs] < (int32_t)r[rt] ? 1u : 0u)
                                    : (r[rs] < r[rt] ? 1u : 0u);
          if (sites_on()) v = site_result(ctx, pc, w, v);
          set_reg(ctx, rd, v);
          return kSeq;
        }
        case 0x24: set_reg(ctx, rd, r[rs] & r[rt]); return kSeq;
        case 0x26: set_reg(ctx, rd, r[rs] ^ r[rt]); return kSeq;
        case 0x27: set_reg(ctx, rd, ~(r[rs] | r[rt])); return kSeq;
        default: return enter_exception(ctx, kExcReserved, pc, branch_pc);
      }
    }
    case 0x01: {  // REGIMM: BLTZ, BGEZ, BLTZAL, BGEZAL
      if (rt != 0x00 && rt != 0x01 && rt != 0x10 && rt != 0x11)
        return enter_exception(ctx, kExcReserved, pc, branch_pc);
      const int32_t v = (int32_t)r[rs];  // compared before the link
      bool taken = (rt & 1) ? v >= 0 : v < 0;
      if (sites_on()) taken = site_taken(ctx, pc, w, taken);
      if (rt & 0x10) ctx->gpr[31] = pc + 8;  // links even when not taken
      *br_target = taken ? pc + 4 + (imm_s << 2) : pc + 8;
      return kBranch;
    }
    case 0x02:  // J
      *br_target = ((pc + 4) & 0xF0000000u) | ((w & 0x03FFFFFFu) << 2);
      return kBranch;
    case 0x03:  // JAL
      ctx->gpr[31] = pc + 8;
      *br_target = ((pc + 4) & 0xF0000000u) | ((w & 0x03FFFFFFu) << 2);
      return kBranch;
    case 0x04:
    case 0x05:
    case 0x06:
    case 0x07: {  // BEQ, BNE, BLEZ, BGTZ
      bool taken = op == 0x04   ? r[rs] == r[rt]
                   : op == 0x05 ? r[rs] != r[rt]
                   : op == 0x06 ? (int32_t)r[rs] <= 0
                                : (int32_t)r[rs] > 0;
      if (sites_on()) taken = site_taken(ctx, pc, w, taken);
      *br_target = taken ? pc + 4 + (imm_s << 2) : pc + 8;
      return kBranch;
    }
    case 0x08: {  // ADDI
      int32_t res;
      uint32_t sv = r[rs] + imm_s;
      if (sites_on() && site_value(ctx, pc, w, &sv)) {
        set_reg(ctx, rt, sv);
        return kSeq;
      }
      if (__builtin_add_overflow((int32_t)r[rs], (int32_t)imm_s, &res))
        return enter_exception(ctx, kExcOverflow, pc, branch_pc);
      set_reg(ctx, rt, (uint32_t)res);
      return kSeq;
    }
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0D:
    case 0x0F: {  // ADDIU, SLTI, SLTIU, ORI, LUI
      uint32_t v = op == 0x09   ? r[rs] + imm_s
                   : op == 0x0A ? ((int32_t)r[rs] < (int32_t)imm_s ? 1u : 0u)
                   : op == 0x0B ? (r[rs] < imm_s ? 1u : 0u)
                   : op == 0x0D ? r[rs] | imm_z
                                : imm_z << 16;
      if (sites_on()) v = site_result(ctx, pc, w, v);
      set_reg(ctx, rt, v);
      return kSeq;
    }
    case 0x0C: set_reg(ctx, rt, r[rs] & imm_z); return kSeq;
    case 0x0E: set_reg(ctx, rt, r[rs] ^ imm_z); return kSeq;
    case 0x10: {  // COP0
      if (rs == 0x00 || rs == 0x02) {  // MFC0, CFC0
        set_reg(ctx, rt, ctx->cop0[rd]);
        // The value arrives like a load with no overlap left.
        ctx->pending_load_reg = (uint8_t)rt;
        ctx->pending_load_overlap = 0;
        return kSeq;
      }
      if (rs == 0x04 || rs == 0x06) {  // MTC0, CTC0
        const uint32_t v = r[rt];
        if (rd == PSX_COP0_CAUSE)
          ctx->cop0[rd] = (ctx->cop0[rd] & ~0x300u) | (v & 0x300u);
        else
          ctx->cop0[rd] = v;
        if (rd == PSX_COP0_SR || rd == PSX_COP0_CAUSE) return after_cop0_write(ctx, pc);
        return kSeq;
      }
      if (rs == 0x10 && (w & 0x3F) == 0x10) {  // RFE
        const uint32_t sr = ctx->cop0[PSX_COP0_SR];
        ctx->cop0[PSX_COP0_SR] = (sr & ~0xFu) | ((sr >> 2) & 0xFu);
        psx_exc_mark_return(ctx);
        g.rfe_seen = 1;
        PsxFuncFrame& f = psx_func_stack.frames[psx_func_stack.top];
        if (f.ret & 1) func_jump(f.ret);  // the exception's frame
        return kSeq;
      }
      if (rs == 0x08) return enter_exception(ctx, kExcCopUnusable, pc, branch_pc, 0);  // BC0x
      // Of the other COP0 commands only the TLB ones are refused; the rest
      // do nothing.
      if (rs >= 0x10 && !is_tlb_command(w)) return kSeq;
      return enter_exception(ctx, kExcReserved, pc, branch_pc);
    }
    case 0x12: {  // COP2 (GTE)
      if (!cop_usable(ctx, 2)) return enter_exception(ctx, kExcCopUnusable, pc, branch_pc, 2);
      if (rs >= 0x10) {
        psx_core_links.gte.command(ctx, w & 0x1FFFFFFu);
        return kSeq;
      }
      switch (rs) {
        case 0x00:
          psx_cpu_gte_wait_result(ctx, (uint8_t)rt);
          set_reg(ctx, rt, psx_core_links.gte.read_data(ctx, rd));
          return kSeq;
        case 0x02:
          psx_cpu_gte_wait_result(ctx, (uint8_t)rt);
          set_reg(ctx, rt, psx_core_links.gte.read_control(ctx, rd));
          return kSeq;
        case 0x04:
          psx_cpu_gte_wait(ctx);
          psx_core_links.gte.write_data(ctx, rd, r[rt]);
          return kSeq;
        case 0x06:
          psx_cpu_gte_wait(ctx);
          psx_core_links.gte.write_control(ctx, rd, r[rt]);
          return kSeq;
        default:
          return enter_exception(ctx, kExcReserved, pc, branch_pc);
      }
    }
    case 0x11:
    case 0x13:  // COP1, COP3: no such coprocessor; once enabled, nothing happens
      if (cop_usable(ctx, op & 3)) return kSeq;
      return enter_exception(ctx, kExcCopUnusable, pc, branch_pc, op & 3);
    case 0x28: {  // SB
      psx_last_store_pc = pc;
      psx_last_store_addr = r[rs] + imm_s;
      psx_last_store_word = r[rt];
      if (__builtin_expect(data_bus_error(ctx, r[rs] + imm_s, true), 0)) return data_bus_fault(ctx, pc, branch_pc);
      psx_cpu_wq_store(r[rs] + imm_s, 1);
      ctx->write8(r[rs] + imm_s, r[rt] & 0xFF);
      return kSeq;
    }
    case 0x29: {  // SH
      const uint32_t addr = r[rs] + imm_s;
      if (addr & 1) return address_error(ctx, kExcAdES, addr, pc, branch_pc);
      if (__builtin_expect(data_bus_error(ctx, addr, true), 0)) return data_bus_fault(ctx, pc, branch_pc);
      psx_last_store_pc = pc;
      uint32_t v = r[rt] & 0xFFFF;
      if (sites_on()) v = site_halfword(pc, v);
      psx_last_store_addr = addr;
      psx_last_store_word = (r[rt] & 0xFFFF0000u) | v;
      psx_cpu_wq_store(addr, 2);
      ctx->write16(addr, v);
      return kSeq;
    }
    case 0x2B: {  // SW
      const uint32_t addr = r[rs] + imm_s;
      if (addr & 3) return address_error(ctx, kExcAdES, addr, pc, branch_pc);
      if (__builtin_expect(data_bus_error(ctx, addr, true), 0)) return data_bus_fault(ctx, pc, branch_pc);
      psx_last_store_pc = pc;
      psx_cpu_wq_store(addr, 4);
      ctx->write32(addr, r[rt]);
      return kSeq;
    }
    case 0x2A: {  // SWL
      const uint32_t addr = r[rs] + imm_s;
      const uint32_t v = r[rt];
      if (__builtin_expect(data_bus_error(ctx, addr & ~3u, true), 0)) return data_bus_fault(ctx, pc, branch_pc);
      psx_last_store_pc = pc;
      psx_cpu_wq_store(addr, 4);
      psx_cpu_swl(ctx, addr, v);
      return kSeq;
    }
    case 0x2E: {  // SWR
      const uint32_t addr = r[rs] + imm_s;
      const uint32_t v = r[rt];
      if (__builtin_expect(data_bus_error(ctx, addr & ~3u, true), 0)) return data_bus_fault(ctx, pc, branch_pc);
      psx_last_store_pc = pc;
      psx_cpu_wq_store(addr, 4);
      psx_cpu_swr(ctx, addr, v);
      return kSeq;
    }
    case 0x32: {  // LWC2
      if (!cop_usable(ctx, 2)) return enter_exception(ctx, kExcCopUnusable, pc, branch_pc, 2);
      const uint32_t addr = r[rs] + imm_s;
      if (addr & 3) return address_error(ctx, kExcAdEL, addr, pc, branch_pc);
      if (__builtin_expect(data_bus_error(ctx, addr, false), 0)) return data_bus_fault(ctx, pc, branch_pc);
      psx_cpu_gte_wait(ctx);
      psx_core_links.gte.write_data(ctx, rt, psx_core_links.bus.load32_waited(ctx, addr));
      return kSeq;
    }
    case 0x3A: {  // SWC2
      if (!cop_usable(ctx, 2)) return enter_exception(ctx, kExcCopUnusable, pc, branch_pc, 2);
      const uint32_t addr = r[rs] + imm_s;
      if (addr & 3) return address_error(ctx, kExcAdES, addr, pc, branch_pc);
      if (__builtin_expect(data_bus_error(ctx, addr, true), 0)) return data_bus_fault(ctx, pc, branch_pc);
      psx_cpu_gte_wait(ctx);
      psx_last_store_pc = pc;
      psx_cpu_wq_store(addr, 4);
      ctx->write32(addr, psx_core_links.gte.read_data(ctx, rt));
      return kSeq;
    }
    case 0x30: case 0x31: case 0x33: case 0x38: case 0x39: case 0x3B:
      // LWC0/1/3, SWC0/1/3: no data path; with the coprocessor's enable bit
      // set they do nothing.
      if (cop_usable(ctx, op & 3)) return kSeq;
      return enter_exception(ctx, kExcCopUnusable, pc, branch_pc, op & 3);
    default:
      return enter_exception(ctx, kExcReserved, pc, branch_pc);
  }
}

// exec with precise-geometry tracking: while tracking is on, the hooks see
// the operands the instruction had before it ran. Off, one flag test.
__attribute__((noinline)) uint32_t exec_pgxp(PsxCpuContext* ctx, uint32_t pc, uint32_t w, uint32_t branch_pc,
                                             uint32_t* br_target) {
  const uint32_t a = ctx->gpr[(w >> 21) & 31];
  const uint32_t b = ctx->gpr[(w >> 16) & 31];
  const uint32_t o = exec(ctx, pc, w, branch_pc, br_target);
  if ((o == kSeq || o == kBranch) && psx_pgxp_word_tracked(w)) psx_core_links.gte.pgxp_after_instruction(ctx, w, a, b);
  return o;
}
__attribute__((always_inline)) inline uint32_t exec_tracked(PsxCpuContext* ctx, uint32_t pc, uint32_t w,
                                                            uint32_t branch_pc, uint32_t* br_target) {
  if (__builtin_expect(pgxp_active_flag != 0, 0)) return exec_pgxp(ctx, pc, w, branch_pc, br_target);
  return exec(ctx, pc, w, branch_pc, br_target);
}

// A call handed to code that runs it to its end (translated code, a native
// shard, a nested run) came back at its return address ret without the
// interpreted return: its frame, still the innermost one (top), is left.
__attribute__((noinline)) void call_out_returned(const PsxCpuContext* ctx, uint32_t top, uint32_t ret) {
  if (ctx->pc == ret && psx_func_stack.top == top && psx_func_stack.frames[top].ret == ret) func_jump(ret);
}

// Runs the delay slot of the branch at pc and completes the transfer.
__attribute__((always_inline)) inline uint32_t run_branch(PsxCpuContext* ctx, uint32_t pc, uint32_t word,
                                                          uint32_t target) {
  const uint32_t dpc = pc + 4;
  // A delay slot in memory that maps nothing: the fetch's bus error, BD set.
  if (__builtin_expect(!fetch_in_memory(dpc), 0) && fetch_bus_error(dpc)) {
    g_call_watch_slot = kNoWatchSlot;
    if (g.ld_pending) write_delayed_load(ctx);
    return enter_exception(ctx, kExcIBE, dpc, pc);
  }
  const uint32_t dw = psx_interp_fetch(dpc);
  if (__builtin_expect(psx_block_transfers(dw), 0)) {
    g_call_watch_slot = kNoWatchSlot;
    refuse(pc, word, "control-transfer in delay slot");
    if ((word >> 26) == 0x02) ctx->pc = target;
    return kRefused;
  }
  if (__builtin_expect(mod_site_hooks_present != 0, 0)) psx_core_mod_links.instruction_site(ctx, dpc, dw);
  uint32_t unused;
  const uint32_t o = exec_tracked(ctx, dpc, dw, pc, &unused);
  if (__builtin_expect(o != kSeq, 0)) {  // exception or service in the slot
    g_call_watch_slot = kNoWatchSlot;
    return o;
  }
  func_transfer(pc, word, target);
  // Without a translation, calls (JAL, JALR) and jumps (JR) are function
  // entries while something watches them.
  if (__builtin_expect(psx_dispatch_entry_watch != 0, 0) && !psx_interp_translation_linked &&
      entry_transfer(word)) {
    const uint32_t top = psx_func_stack.top;
    psx_interp_call_entry(ctx, pc, word, target);
    call_out_returned(ctx, top, pc + 8);
    return kBranch;
  }
  // With a translation linked, calls (JAL, JALR with rd = 31) follow the
  // call rules of mixed_call.cpp.
  if (__builtin_expect(psx_interp_translation_linked != 0, 0) &&
      ((word >> 26) == 0x03 || (word & 0xFC00F83Fu) == 0x0000F809u)) {
    const uint32_t slot = g_call_watch_slot;
    g_call_watch_slot = kNoWatchSlot;
    const uint32_t top = psx_func_stack.top;
    const uint32_t outcome = psx_interp_call(ctx, pc, word, target);
    call_out_returned(ctx, top, pc + 8);
    if (__builtin_expect(slot != kNoWatchSlot, 0)) psx_dispatch_callret_watch_end(slot, ctx, outcome);
    return kBranch;
  }
  ctx->pc = target;
  return kBranch;
}

}  // namespace

namespace psx_interp_detail {

__attribute__((noinline)) uint32_t exec_out(PsxCpuContext* ctx, uint32_t pc, uint32_t w, uint32_t branch_pc) {
  uint32_t unused;
  return exec_tracked(ctx, pc, w, branch_pc, &unused);
}

}  // namespace psx_interp_detail

extern "C" {

void psx_interp_fetch_bus_error(PsxCpuContext* ctx, uint32_t pc) {
  if (g.ld_pending) write_delayed_load(ctx);
  enter_exception(ctx, kExcIBE, pc, 0);
}

int psx_interp_fetch_faults(uint32_t pc) { return fetch_bus_error(pc) ? 1 : 0; }

uint32_t psx_interp_fetch(uint32_t pc) {
  const uint32_t phys = pc & 0x1FFFFFFF;
  if (pc < 0xC0000000u) {
    if (phys < kMaxRamBytes) {
      uint32_t w;
      std::memcpy(&w, psx_ram_base + (phys & psx_ram_mask), 4);
      return w;
    }
    if (phys >= 0x1FC00000 && phys < 0x1FC80000) {
      if (const uint8_t* bios = psx_mem_bios()) {
        uint32_t w;
        std::memcpy(&w, bios + (phys & 0x7FFFC), 4);
        return w;
      }
    }
  }
  uint32_t w = 0;
  if (psx_mem_peek32(pc & ~3u, &w)) return w;
  if (psx_core_links.bus.arena_word(pc & ~3u, &w)) return w;
  return 0;
}

uint32_t psx_interp_step(PsxCpuContext* ctx, uint32_t pc, uint32_t word, uint32_t* next_pc) {
  uint32_t target = 0;
  if (__builtin_expect(mod_site_hooks_present != 0, 0)) psx_core_mod_links.instruction_site(ctx, pc, word);
  g.insn_count++;
  uint32_t o = exec_tracked(ctx, pc, word, 0, &target);
  if (o == kSeq) {
    *next_pc = pc + 4;
    return 0;
  }
  if (o == kBranch) {
    g.insn_count++;
    run_branch(ctx, pc, word, target);
  }
  *next_pc = pc + 4;
  return 1;
}

void psx_interp_load_delay_commit(PsxCpuContext* ctx) {
  if (g.ld_pending) write_delayed_load(ctx);
}
void psx_interp_load_delay_clear(void) {
  g.ld_pending = 0;
  g.ld_passed = 0;
  g.ld_reg = 0;
  g.ld_value = 0;
}
void psx_interp_load_delay_save(uint32_t out[4]) {
  out[0] = g.ld_reg;
  out[1] = g.ld_value;
  out[2] = (uint32_t)g.ld_passed;
  out[3] = (uint32_t)g.ld_pending;
}
void psx_interp_load_delay_restore(const uint32_t in[4]) {
  g.ld_reg = in[0] & 31;  // a register number, whatever the record says
  g.ld_value = in[1];
  g.ld_passed = in[2] ? 1 : 0;
  g.ld_pending = in[3] ? 1 : 0;
}
int psx_interp_load_delay_pending(void) { return g.ld_pending; }

uint64_t psx_interp_insn_count(void) { return g.insn_count; }
PsxInterpLoopStats psx_interp_loop_stats(void) { return {g.loop_skips, g.loop_skipped_insns, g.loop_idle_skips}; }
uint64_t psx_interp_chain_hops(void) { return g.chain_hops; }
uint64_t psx_interp_insns_since_service(void) { return g.insn_count - g.insn_at_service; }
void psx_interp_mark_serviced(void) { g.insn_at_service = g.insn_count; }

int psx_interp_refused(void) { return g.refused; }
void psx_interp_clear_refused(void) { g.refused = 0; }

const uint32_t* psx_interp_exec_word_bits(void) { return g.exec_words; }
const uint32_t* psx_interp_exec_page_bits(void) { return g.exec_pages; }
void psx_interp_exec_bits_clear(void) {
  if (g.exec_words) std::memset(g.exec_words, 0, kMaxRamBytes / 4 / 8);
  std::memset(g.noted, 0, sizeof g.noted);
  std::memset(g.exec_pages, 0, sizeof g.exec_pages);
  psx_icache_gen++;
}

void psx_interp_exec_bits_clear_range(uint32_t phys, uint32_t length) {
  const uint32_t first = (phys & ~4095u) < kMaxRamBytes ? phys & ~4095u : kMaxRamBytes;
  const uint64_t end64 = (static_cast<uint64_t>(phys) + length + 4095) & ~uint64_t{4095};
  const uint32_t end = end64 < kMaxRamBytes ? static_cast<uint32_t>(end64) : kMaxRamBytes;
  if (first >= end) return;
  if (g.exec_words) std::memset(g.exec_words + first / 128, 0, (end - first) / 128 * sizeof(uint32_t));
  for (uint32_t page = first / 4096; page < end / 4096; ++page) g.exec_pages[page >> 5] &= ~(1u << (page & 31));
  // Forget the remembered pcs of those pages, so running them marks again.
  psx_icache_gen++;
  for (uint32_t& n : g.noted) {
    const uint32_t p = (n & ~1u) & 0x1FFFFFFF;
    if (n && p >= first && p < end) n = 0;
  }
}

PsxFuncStack psx_func_stack = {};

int32_t psx_func_return(uint32_t pc) { return func_jump(pc) ? 1 : 0; }

void psx_func_stack_reset(void) {
  for (PsxFuncFrame& f : psx_func_stack.frames) f = PsxFuncFrame{kFuncNoFrame, 0};
  psx_func_stack.top = 0;
}

void psx_interp_init(void) {
  psx_interp_load_delay_clear();
  psx_func_stack_reset();
  psx_current_func = 0;
  psx_interp_blocks_flush();
  g.refused = 0;
  g.refused_pc = 0;
  g.refused_word = 0;
  g.refused_msg = nullptr;
  g.refusal_count = 0;
  g.insn_count = 0;
  g.rfe_seen = 0;
  g.insn_at_service = 0;
  std::memset(g.loops, 0, sizeof g.loops);
  g.loop_skips = 0;
  g.loop_skipped_insns = 0;
  g.loop_idle_skips = 0;
  psx_interp_exec_bits_clear();
}

}  // extern "C"

PsxInterpRefusal psx_interp_refusal_record(void) {
  return PsxInterpRefusal{g.refusal_count, g.refused_pc, g.refused_word, g.refused_msg};
}

// ---- The dispatcher's fast path ----------------------------------------------

int32_t psx_interp_translation_linked = 0;
int32_t psx_interp_fast_enabled = 1;
int32_t psx_interp_loop_skip_enabled = 1;
int32_t psx_interp_chain_enabled = 1;
int32_t psx_interp_loop_idle_enabled = 1;
void (*psx_interp_write8_bus_alias)(uint32_t, uint32_t) = nullptr;

InterpRunResult psx_interp_run(PsxCpuContext* ctx, uint32_t pc, uint32_t stop_pc, uint32_t max) {
  uint32_t executed = 0;
  uint32_t published = 0;
  // The shared instruction counter is brought up to date on every way out
  // and before calls that may leave by a long jump (nested runs add their
  // own instructions meanwhile).
#define TW_INTERP_PUBLISH() (g.insn_count += executed - published, published = executed)
  for (;;) {
    if (executed >= max) {
      ctx->pc = pc;
      { TW_INTERP_PUBLISH(); return {InterpStop::Budget, executed}; }
    }
    if (__builtin_expect(psx_cpu_load_delay_switch < 0, 0)) load_delay_on();  // read once, as loads do
    if (fast_eligible()) {
      const FastExit fx = (g.ld_pending || is_kernel_pc(pc))
                              ? run_fast<true>(ctx, &pc, stop_pc, max, &executed, &published)
                              : run_fast<false>(ctx, &pc, stop_pc, max, &executed, &published);
      if (fx == kFxStop) {
        ctx->pc = pc;
        { TW_INTERP_PUBLISH(); return {InterpStop::StopPc, executed}; }
      }
      if (fx == kFxTransfer) goto transfer;
      if (executed >= max) continue;
    }
    {
      uint32_t w;
      if (__builtin_expect(pc < 0xA0000000u && (pc & 0x1FFFFFFF) < kMaxRamBytes, 1)) {
        std::memcpy(&w, psx_ram_base + ((pc & 0x1FFFFFFF) & psx_ram_mask), 4);
      } else if (__builtin_expect(fetch_bus_error(pc), 0)) {
        psx_interp_fetch_bus_error(ctx, pc);
        executed++;
        goto transfer;
      } else if (__builtin_expect(fetch_off_memory(pc), 0)) {
        w = ctx->read32(pc & ~3u);
      } else {
        w = psx_interp_fetch(pc);
      }
      if (__builtin_expect(mod_site_hooks_present != 0, 0)) {
        TW_INTERP_PUBLISH();
        psx_core_mod_links.instruction_site(ctx, pc, w);
      }
      uint32_t target = 0;
      // The count is brought up to date before each word, as the fast path
      // leaves it when it hands one over: what a word runs (an interrupt
      // service after a COP0 write, the dispatcher's polls) counts from it.
      TW_INTERP_PUBLISH();
      uint32_t o = exec_tracked(ctx, pc, w, 0, &target);
      executed++;
      if (__builtin_expect(o == kSeq, 1)) {
        pc += 4;
        if (__builtin_expect(pc == stop_pc, 0)) {
          ctx->pc = pc;
          { TW_INTERP_PUBLISH(); return {InterpStop::StopPc, executed}; }
        }
        continue;
      }
      if (o == kBranch) {
        executed++;
        TW_INTERP_PUBLISH();
        o = run_branch(ctx, pc, w, target);
        if (__builtin_expect(o == kRefused, 0)) {
          // The refused branch and its slot did not run.
          ctx->pc = 0;
          { TW_INTERP_PUBLISH(); return {InterpStop::Refused, executed - 2}; }
        }
      }
    }
  transfer:
    // Control transfer: ctx->pc holds the new pc.
    if (__builtin_expect(psx_dispatch_escape != 0, 0)) { TW_INTERP_PUBLISH(); return {InterpStop::Escape, executed}; }
    if (__builtin_expect(g.rfe_seen, 0)) {
      g.rfe_seen = 0;
      TW_INTERP_PUBLISH();
      psx_exc_return_if_marked(ctx);
    }
    pc = ctx->pc;
    if (pc == 0) { TW_INTERP_PUBLISH(); return {InterpStop::Transfer, executed}; }
    // Kernel call vectors, the boot-skip anchor and the game's entry point go
    // back to the BIOS dispatch loop, whose entry hooks act on them.
    if (__builtin_expect((psx_bios_stop_armed | mod_call_hooks_present) != 0, 0) && psx_bios_stop_wanted(pc))
      { TW_INTERP_PUBLISH(); return {InterpStop::Transfer, executed}; }
    const uint64_t since = g.insn_count + (executed - published) - g.insn_at_service;
    if (__builtin_expect(since >= 4096 || (since >= 64 && irq_deliverable(ctx)), 0)) {
      TW_INTERP_PUBLISH();
      g.insn_at_service = g.insn_count;
      if (g.ld_pending) write_delayed_load(ctx);
      psx_irq_set_poll_site(pc, 1);
      psx_irq_service(ctx);
      psx_irq_set_poll_site(0, 0);
      // The debug server answers between long interpreted runs too (a
      // request costs nothing while none is pending).
      if (since >= 4096) debug_server_poll();
      if (psx_dispatch_escape) { TW_INTERP_PUBLISH(); return {InterpStop::Escape, executed}; }
      if (ctx->pc == 0) ctx->pc = pc;
      if (ctx->pc != pc) { TW_INTERP_PUBLISH(); return {InterpStop::Transfer, executed}; }
    }
    if (pc == stop_pc) { TW_INTERP_PUBLISH(); return {InterpStop::StopPc, executed}; }
    if (psx_interp_translation_linked && !psx_dispatch_in_interp_window(pc) &&
        psx_dispatch_game_native_ok(pc)) {
      TW_INTERP_PUBLISH();
      if (pc == 0x8001A954u) psx_dispatch_site_count(PSX_SITE_REENTRY_INTERP_8001A954);
      return {InterpStop::Transfer, executed};
    }
  }
}
#undef TW_INTERP_PUBLISH
