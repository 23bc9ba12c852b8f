// Precise slices and interpreted ranges.
#include "core/precise.h"

#include <cstdlib>

#include "core/dispatch.h"
#include "core/interp.h"
#include "core/interp_deps.h"
#include "core/neighbours.h"

extern "C" {
// Steps guest code through the interpreter in two ways. A slice begins once an interrupt is
// deliverable, near enough, or the caller forces it; it executes single instructions, services at
// most one interrupt and leaves the resume address in ctx->pc. A range run instead loops over
// psx_dispatch with an interpreter window set, and sends calls that leave the window to
// psx_bios_run_until. Both record their outcome in the shared state g, and slices return 0 until
// psx_precise_slice_armed is set.
int32_t psx_precise_slice_armed = 0;
}

namespace {

// Bounds a slice that never meets a dispatchable address; it then ends with reason 4.
constexpr uint32_t kSliceCap = 200000;

struct PreciseState {
  int32_t active;
  int32_t always;  // PSX_PRECISE_ALWAYS, -1 = not read
  int32_t margin;  // PSX_PRECISE_MARGIN, -1 = not read
  PsxSliceStats last;
  PsxRangeRunStats range;
};

PreciseState g = {0, -1, -1, {}, {}};

int32_t precise_always() {
  if (g.always < 0) {
    const char* v = std::getenv("PSX_PRECISE_ALWAYS");
    g.always = (v && v[0] == '1') ? 1 : 0;
  }
  return g.always;
}

uint32_t precise_margin() {
  if (g.margin < 0) {
    const char* v = std::getenv("PSX_PRECISE_MARGIN");
    long m = (v && v[0]) ? std::atol(v) : 0;
    if (m < 0) m = 0;
    // Clamped to the int32_t range so that a stored value can't turn negative and read as "not
    // read" again.
    if (m > 0x7FFFFFFF) m = 0x7FFFFFFF;
    g.margin = (int32_t)m;
  }
  return (uint32_t)g.margin;
}

// An interrupt the guest takes right now.
bool deliverable(const PsxCpuContext* ctx) {
  const uint32_t sr = ctx->cop0[PSX_COP0_SR];
  // Software interrupts: bits 8 and 9 must be set in both SR and CAUSE.
  const uint32_t sw = sr & ctx->cop0[PSX_COP0_CAUSE] & 0x300;
  if (!(sw | nb_irq_pending())) return false;
  if (!(sr & 1) || psx_exc_in_handler()) return false;
  // A device interrupt also needs its mask bit 0x400; a software one has already passed its mask
  // above.
  return (sr & 0x400) || sw;
}

bool code_dirty(uint32_t pc) { return psx_mem_code_dirty && psx_mem_code_dirty(pc); }

// Where the dispatcher can take over: outside the game's text, code written
// at run time, or a translated entry.
bool dispatchable(uint32_t pc) {
  return !psx_dispatch_in_game_text(pc) || code_dirty(pc) ||
         (psx_interp_translation_linked && psx_dispatch_game_has_entry(pc));
}

}  // namespace

extern "C" {

void psx_interp_precise_slice_init(void) {
  const char* v = std::getenv("PSX_PRECISE_SLICE");
  psx_precise_slice_armed = (v && v[0] == '1') ? 1 : 0;
}

int32_t psx_interp_precise_slice_active(void) { return g.active; }

int32_t psx_interp_precise_slice(PsxCpuContext* ctx, uint32_t pc, uint32_t count, int32_t force) {
  // A zero return here or below leaves ctx untouched, so the caller can carry on from its own
  // state.
  if (!psx_precise_slice_armed || g.active || psx_exc_in_handler()) return 0;
  const bool at_entry = deliverable(ctx);
  if (!at_entry && !precise_always() && !force) {
    const uint32_t d = psx_irq_cycles_to_next();
    uint32_t need = count + precise_margin();
    // A wrapped sum saturates: count 0xFFFFFFF0 plus margin 0x20 gives 0x10, which would wrongly
    // look shorter than the distance. Without a wrap, count 40 and margin 0 skip the slice at
    // distance 41 but run it at 40.
    if (need < count) need = 0xFFFFFFFFu;
    if (need < d) return 0;
  }

  // Slices and interrupts accumulate across calls; the other fields are overwritten by each slice.
  g.last.slices++;
  ctx->pc = pc;
  const int32_t saved_active = psx_dispatch_active;
  const int32_t saved_phase = psx_dispatch_phase;
  g.active = 1;
  psx_dispatch_active = 1;
  psx_dispatch_phase = 1;
  PsxSliceStats& s = g.last;
  s.entry_pc = pc;
  s.entry_word = psx_interp_fetch(pc);
  s.exit_pc = pc;
  s.reason = 0;
  s.iterations = 0;
  s.deliverable_at_entry = at_entry;
  s.serviced = 0;
  s.istat = nb_irq_stat();
  s.imask = nb_irq_mask();
  s.sr = ctx->cop0[PSX_COP0_SR];

  uint32_t cur = pc;
  bool serviced = false;
  for (;;) {
    if (s.iterations >= kSliceCap) {
      s.reason = 4;
      break;
    }
    s.iterations++;
    bool just_serviced = false;
    if (!serviced && deliverable(ctx)) {
      ctx->pc = cur;
      psx_interp_load_delay_commit(ctx);
      psx_irq_set_poll_site(cur, 1);
      psx_interp_mark_serviced();
      psx_irq_service(ctx);
      psx_irq_set_poll_site(0, 0);
      // A pc of 0 after the service means no new address was given, so execution resumes at the
      // interrupted instruction.
      if (ctx->pc == 0) ctx->pc = cur;
      cur = ctx->pc;
      serviced = true;
      just_serviced = true;
      s.interrupts++;
      if (dispatchable(cur)) {
        s.reason = 1;
        break;
      }
    }
    uint32_t next = 0;
    const uint32_t r = psx_interp_step(ctx, cur, psx_interp_fetch(cur), &next);
    // cur has not moved yet, so exit_pc names the refused instruction itself.
    if (psx_interp_refused()) {
      psx_interp_clear_refused();
      s.reason = 2;
      break;
    }
    const uint32_t np = r == 0 ? next : ctx->pc;
    ctx->pc = np;
    cur = np;
    if (psx_dispatch_escape) {
      s.reason = 3;
      break;
    }
    const bool plain = !dispatchable(np);
    // Falling through into a dispatchable address does not end the slice; a step with nonzero r
    // does, as does any step in the iteration that serviced the interrupt.
    if (plain || (r == 0 && !just_serviced)) continue;
    s.reason = 1;
    break;
  }
  ctx->pc = cur;
  s.exit_pc = cur;
  s.dispatchable = dispatchable(cur);
  s.dirty = code_dirty(cur);
  s.in_text = psx_dispatch_in_game_text(cur) ? 1 : 0;
  s.serviced = serviced;
  g.active = 0;
  psx_dispatch_active = saved_active;
  psx_dispatch_phase = saved_phase;
  return 1;
}

int32_t psx_interp_run_range(PsxCpuContext* ctx, uint32_t start, uint32_t end, uint32_t max_insns) {
  uint32_t wlo = 0, whi = 0;
  psx_dispatch_get_interp_window(&wlo, &whi);
  const uint32_t ps = start & 0x1FFFFFFF, pe = end & 0x1FFFFFFF;
  // Refuses a null context, a window already in place, ends in different segments (0x80010000 and
  // 0xA0010100 give 4 and 5), unaligned bounds and empty ranges.
  if (!ctx || whi != 0 || (start >> 29) != (end >> 29) || (start & 3) || (end & 3) || ps >= pe) {
    g.range = PsxRangeRunStats{6, start, start, end, ctx ? ctx->gpr[PSX_REG_RA] : 0, 0, 0};
    return 0;
  }
  const uint64_t base = psx_interp_insn_count();
  psx_dispatch_set_interp_window(ps, pe);
  ctx->pc = start;
  uint32_t status = 0, nested_pc = 0;
  uint32_t p = start;
  for (;;) {
    p = ctx->pc;
    if (p == end) break;
    if (p == 0) {
      status = 1;
      break;
    }
    if (psx_dispatch_escape) {
      status = 3;
      break;
    }
    const uint32_t phys = p & 0x1FFFFFFF;
    if (phys >= ps && phys < pe) {
      // Tested only between dispatches, so one long dispatch can overshoot the budget.
      if (psx_interp_insn_count() - base > max_insns) {
        status = 4;
        break;
      }
      if (!psx_dispatch(ctx, p, end)) {
        status = 5;
        break;
      }
      continue;
    }
    // A call made inside the range to code outside it: run the callee to
    // its return into the range.
    const uint32_t ra = ctx->gpr[PSX_REG_RA];
    // The return address lies past the call and its delay slot: ra 0x80010048 gives site
    // 0x00010040.
    const uint32_t site = (ra - 8) & 0x1FFFFFFF;
    const uint32_t ra_phys = ra & 0x1FFFFFFF;
    const uint32_t site_word = psx_interp_fetch(ra - 8);
    // Accepts only JAL (opcode 3) or JALR (opcode 0, function 9), so a stale ra is not taken for a
    // call.
    const bool call_site = (site_word >> 26) == 3 || ((site_word >> 26) == 0 && (site_word & 0x3F) == 9);
    if (site >= ps && site < pe && (ra == end || (ra_phys >= ps && ra_phys < pe)) && call_site) {
      // Cleared first, so that afterwards 0 or ra counts as a return and any other pc as a callee
      // that stopped elsewhere.
      ctx->pc = 0;
      psx_bios_run_until(ctx, p, ra);
      if (psx_dispatch_escape) {
        status = 3;
        break;
      }
      if (ctx->pc != 0 && ctx->pc != ra) {
        nested_pc = ctx->pc;
        status = 7;
        break;
      }
      ctx->pc = ra;
      continue;
    }
    status = 2;
    break;
  }
  psx_dispatch_set_interp_window(0, 0);
  psx_interp_load_delay_commit(ctx);
  // Success leaves g.range alone, so it still describes the last failure.
  if (status != 0) {
    g.range = PsxRangeRunStats{status, p, start, end, ctx->gpr[PSX_REG_RA], nested_pc,
                               (uint32_t)(psx_interp_insn_count() - base)};
    return 0;
  }
  return 1;
}

}  // extern "C"

void psx_dispatch_window_run_stats(PsxRangeRunStats* out) {
  if (out) *out = g.range;
}

PsxSliceStats psx_interp_precise_slice_stats(void) { return g.last; }

// Setting the switches to -1 makes the next use read the environment again; the armed flag keeps
// its value.
void psx_interp_precise_reset(void) {
  g.active = 0;
  g.always = -1;
  g.margin = -1;
  g.last = PsxSliceStats{};
  g.range = PsxRangeRunStats{};
}
