// Runtime dispatcher and recursion guard.
//
// Guest code without a translated function runs here through the
// interpreter. The interpreter keeps going through branches, calls and page
// changes; the dispatcher leaves only at the caller's stop address, on a
// transfer to translated code (when a translation is linked), at the
// instruction guard (1,000,000 instructions), on an unwind, or when the code
// returns to pc 0. Interrupts are serviced at control transfers when one is
// deliverable, at least every 4096 instructions, and on every way out.
#include "core/dispatch.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/code_pages.h"
#include "core/core_links.h"
#include "core/core_mod_links.h"
#include "core/core_overlay_links.h"
#include "core/dispatch_diag.h"
#include "core/dispatch_miss.h"
#include "core/dirty_logs.h"
#include "core/interp.h"
#include "core/interp_deps.h"
#include "core/memtrace.h"
#include "diag/diag.h"

extern "C" {
int32_t psx_dispatch_active = 0;
int32_t psx_dispatch_phase = 0;
}

namespace {

constexpr uint32_t kSentinel = 0x80000048u;
constexpr uint32_t kInsnGuard = 1000000;
constexpr uint32_t kStatSlots = 262144;
constexpr uint32_t kRamWords128 = 0x800000 / 128;

// Poll-site kinds published with the interrupt service.
enum PollKind : uint32_t {
  kPollTransfer = 1,
  kPollStopPc = 2,
  kPollCleanCode = 3,
  kPollGuard = 4,
  kPollAfterCall = 5,
  kPollStarvation = 6,
};

struct DispatchState {
  uint32_t window_lo, window_hi;
  int32_t recursion_limit;  // -1 = not read
  int32_t tripped;
  int32_t dirty_entry_poll;  // -1 = not read
  uint32_t entry_polls;
  uint32_t last_exit_target;
  uint32_t last_resume_pc;
  PsxDispatchCounters counters;
  PsxDispatchMidBlock mid_block;
  struct {
    uint32_t entry_pc, ra, sentinel_resume;
    int32_t in_handler, kept;
  } first_null;
  PsxDispatchStat* stats;      // allocated on first use
  uint32_t* entry_bits[4];     // allocated on first use
};

DispatchState g = {0, 0, -1, 0, -1, 0, 0, 0, {}, {}, {}, nullptr, {}};

int32_t dirty_entry_poll() {
  if (g.dirty_entry_poll < 0) {
    const char* v = std::getenv("PSX_DIRTY_ENTRY_POLL");
    g.dirty_entry_poll = (v && v[0] == '0') ? 0 : 1;
  }
  return g.dirty_entry_poll;
}

bool in_window(uint32_t pc) {
  const uint32_t phys = pc & 0x1FFFFFFF;
  return g.window_hi != 0 && phys >= g.window_lo && phys < g.window_hi;
}

}  // namespace

// Opcode sets of words that can start guest code.
extern "C" int psx_interp_plausible_insn(uint32_t w) {
  if (w == 0xFFFFFFFFu || w == 0xFFFFFFFDu || w >= 0xEC000000u) return false;
  const uint32_t op = w >> 26;
  if (op == 0) {
    const uint32_t f = w & 0x3F;
    static constexpr uint64_t kFuncs = (1ull << 0) | (1ull << 2) | (1ull << 3) | (1ull << 4) | (1ull << 6) |
                                       (1ull << 7) | (1ull << 8) | (1ull << 9) | (1ull << 12) | (1ull << 13) |
                                       (0xFull << 16) | (0xFull << 24) | (0xFFull << 32) | (1ull << 42) |
                                       (1ull << 43);
    return (kFuncs >> f) & 1;
  }
  if (op == 1) {
    const uint32_t rt = (w >> 16) & 31;
    return rt == 0 || rt == 1 || rt == 16 || rt == 17;
  }
  static constexpr uint64_t kOps = (0x7FFFull << 2) | (1ull << 18) | (0x7Full << 32) | (0xFull << 40) |
                                   (1ull << 46) | (1ull << 48) | (1ull << 50) | (1ull << 56) | (1ull << 58);
  return (kOps >> op) & 1;
}

namespace {

// Memory the CPU can fetch from: RAM (through its mirrors), the BIOS ROM
// and the used part of a mod arena. A target anywhere else goes on to the
// unknown-target path (a bus error where nothing is mapped).
// RAM between the kernel and the overlay region floor outside the text image
// holds no code that was loaded as such.
bool executable_region(uint32_t pc) {
  if (pc >= 0xC0000000u) return false;
  const uint32_t phys = pc & 0x1FFFFFFF;
  uint32_t w;
  if (phys < 0x800000) return !psx_mem_in_code_gap(phys);
  return (phys >= 0x1FC00000 && phys < 0x1FC80000) || psx_core_links.bus.arena_word(pc, &w);
}

// The dirty-block log: the last entry into code run from dirty RAM.
void log_dirty_block(const PsxCpuContext* ctx, uint32_t pc) {
  const uint32_t* r = ctx->gpr;
  const PsxDirtyBlockRecord rec{0,     pc,    r[PSX_REG_RA], r[4],  r[5],  r[6],
                                r[7],  r[PSX_REG_SP], r[8],  r[9],  r[10], psx_dispatch_trace_frame()};
  psx_dispatch_log_dirty_block(&rec);
}

void service(PsxCpuContext* ctx, uint32_t pc, uint32_t kind) {
  const uint64_t gap = psx_interp_insns_since_service();
  if (gap > g.counters.max_insns_between_services) g.counters.max_insns_between_services = gap;
  psx_interp_load_delay_commit(ctx);
  psx_irq_set_poll_site(pc, kind);
  psx_interp_mark_serviced();
  psx_irq_service(ctx);
  psx_irq_set_poll_site(0, 0);
}

PsxDispatchStat* stat_slot(uint32_t phys) {
  if (!g.stats) {
    g.stats = static_cast<PsxDispatchStat*>(std::calloc(kStatSlots, sizeof(PsxDispatchStat)));
    if (!g.stats) return nullptr;
  }
  uint32_t h = (uint32_t)((uint64_t)phys * 227761u % kStatSlots);
  for (int probe = 0; probe < 64; probe++) {
    for (uint32_t k = 0; k < 2; k++) {
      PsxDispatchStat* s = &g.stats[(h + k) % kStatSlots];
      if (s->pc == phys) return s;
      if (s->pc == 0) {
        s->pc = phys;
        return s;
      }
    }
    h = (h + 2) % kStatSlots;
  }
  return nullptr;
}

void set_entry_bit(int s, uint32_t phys, uint32_t pc) {
  if (!g.entry_bits[s]) {
    g.entry_bits[s] = static_cast<uint32_t*>(std::calloc(kRamWords128, sizeof(uint32_t)));
    if (!g.entry_bits[s]) return;
  }
  g.entry_bits[s][phys >> 7] |= 1u << ((pc >> 2) & 31);
}

void mark_entry(uint32_t pc) {
  const uint32_t phys = pc & 0x1FFFFFFF;
  if (phys >= 0x800000) return;
  const uint32_t seg = pc >> 29;
  set_entry_bit(0, phys, pc);
  if (seg == 0) set_entry_bit(1, phys, pc);
  else if (seg == 4) set_entry_bit(2, phys, pc);
  else if (seg == 5) set_entry_bit(3, phys, pc);
}

}  // namespace

extern "C" {

int32_t psx_dispatch_recursion_limit(void) {
  if (g.recursion_limit < 0) {
    const char* v = std::getenv("PSX_RECURSION_LIMIT");
    int32_t n = 256;
    if (v && v[0]) {
      n = std::atoi(v);
      if (n < 33) n = 32;
    }
    g.recursion_limit = n;
  }
  return g.recursion_limit;
}

int32_t psx_dispatch_recursion_tripped(void) { return g.tripped; }

int32_t psx_dispatch_active_flag(void) { return psx_dispatch_active; }
uint32_t psx_dispatch_phase_value(void) { return (uint32_t)psx_dispatch_phase; }

void psx_dispatch_get_interp_window(uint32_t* lo, uint32_t* hi) {
  if (lo) *lo = g.window_lo;
  if (hi) *hi = g.window_hi;
}

void psx_dispatch_set_interp_window(uint32_t lo, uint32_t hi) {
  g.window_lo = lo & 0x1FFFFFFF;
  g.window_hi = hi & 0x1FFFFFFF;
}

int psx_dispatch_in_interp_window(uint32_t pc) { return in_window(pc) ? 1 : 0; }

void psx_dispatch_resync_starvation(void) {
  psx_interp_mark_serviced();
  g.entry_polls = 0;
}

void psx_dispatch_init(void) {
  g.window_lo = g.window_hi = 0;
  g.recursion_limit = -1;
  g.tripped = 0;
  g.dirty_entry_poll = -1;
  g.entry_polls = 0;
  g.last_exit_target = 0;
  g.last_resume_pc = 0;
  g.counters = PsxDispatchCounters{};
  g.mid_block = PsxDispatchMidBlock{};
  g.first_null = {};
  if (g.stats) std::memset(g.stats, 0, kStatSlots * sizeof(PsxDispatchStat));
  for (uint32_t* b : g.entry_bits)
    if (b) std::memset(b, 0, kRamWords128 * sizeof(uint32_t));
  psx_dispatch_active = 0;
  psx_dispatch_phase = 0;
}

bool psx_dispatch(PsxCpuContext* ctx, uint32_t pc, uint32_t stop_pc) {
  // 1. Recursion guard: a runaway self-call nests dispatch loops without end.
  if (!g.tripped && psx_bios_dispatch_depth > psx_dispatch_recursion_limit()) {
    g.tripped = 1;
    crash_fatal_halt(
        "dispatch recursion guard tripped \xe2\x80\x94 runaway self-call (see dispatch_depth + dirty_block "
        "cycle for the recursing PC)");
  }

  psx_dispatch_check_game_entry(ctx, pc);
  psx_dispatch_site_note_entry(pc);
  psx_dispatch_entry_watch_refresh();

  const int32_t saved_active = psx_dispatch_active;
  const int32_t saved_phase = psx_dispatch_phase;
  psx_dispatch_active = 1;
  psx_dispatch_phase = 1;

  uint32_t resume_pc = 0;
  bool fp_log = false;  // the overlay tier's FP log records this call
  int fp_native = 0;
  OverlayFpSnapshot fp_entry;
  PsxDispatchStat* slot = nullptr;
  uint64_t executed = 0;
  const bool windowed = in_window(pc);

  if (pc == kSentinel) {
    // The exception sentinel: inside the handler the frame is left; outside
    // it the interrupted code continues where the service recorded.
    g.counters.sentinel_dispatches++;
    ctx->pc = 0;
    if (psx_exc_in_handler()) psx_exc_unwind();
    g.counters.sentinel_outside_handler++;
    resume_pc = psx_irq_last_resume_pc();
    goto finish;
  }

  if (!windowed && psx_interp_translation_linked && psx_dispatch_game_native_ok(pc)) {
    psx_dispatch_xprobe_depth++;
    psx_dispatch_lockstep_func_before_call(pc);
    psx_dispatch_phase = 3;
    const int32_t took = psx_dispatch_game_call(ctx, pc);
    psx_dispatch_phase = 1;
    psx_dispatch_lockstep_func_after_call(pc);
    psx_dispatch_xprobe_depth--;
    if (took) goto finish;
  }

  // A segment alias of game text that has a translated entry goes to the
  // miss ring.
  if (!windowed && psx_dispatch_in_game_text(pc))
    psx_dispatch_alias_resolve(pc, psx_dispatch_game_has_entry, ctx->gpr[PSX_REG_RA], ctx->gpr[PSX_REG_SP],
                               psx_dispatch_trace_frame());

  // A call target of a registered overlay shard: the guarded native tier may
  // run it (it refuses, and the code is interpreted, unless the shard's bytes
  // still match guest RAM).
  if (!windowed && psx_core_overlay_links.native_has_candidate(pc)) {
    fp_log = psx_core_overlay_links.fp_log_wants(pc) != 0;
    if (fp_log) psx_core_overlay_links.fp_capture_entry(&fp_entry, ctx);
    psx_dispatch_phase = 3;
    const int32_t took = psx_core_overlay_links.native_try_call(ctx, pc);
    psx_dispatch_phase = 1;
    if (took) {
      fp_native = 1;
      goto finish;
    }
  }

  // Executability: code outside the game's text starts with a plausible
  // word; code not known to be loaded (not dirty) must also lie where code
  // can be, and then counts as code written by the host: it is interpreted
  // from now on.
  if (!windowed && !psx_dispatch_in_game_text(pc)) {
    const bool dirty = psx_mem_code_dirty(pc) != 0;
    if ((!dirty && !executable_region(pc)) || !psx_interp_plausible_insn(psx_interp_fetch(pc))) {
      psx_dispatch_active = saved_active;
      psx_dispatch_phase = saved_phase;
      return false;
    }
    if (dirty)
      log_dirty_block(ctx, pc);
    else
      psx_mem_mark_dirty(pc & 0x1FFFFFFCu, 4);
  }

  if (!windowed) {
    const uint32_t phys = pc & 0x1FFFFFFF;
    if (phys < 0x10000) g.counters.dirty_or_low_entries++;
    slot = stat_slot(phys);
    if (slot) {
      slot->hits++;
      if (pc != g.last_exit_target) {
        slot->fresh++;
        slot->last_ra = ctx->gpr[PSX_REG_RA];
      }
    }
    mark_entry(pc);
    g.last_exit_target = 0;
  }

  // Mod call hooks and overrides: one that replaced the function leaves the
  // context at its return address, and the function does not run.
  if (!windowed && mod_call_hooks_present != 0 && psx_core_mod_links.call_target(ctx, pc)) goto finish;

  // Entry poll: a pending interrupt is taken before the code starts.
  if (dirty_entry_poll()) {
    const uint32_t sr = ctx->cop0[PSX_COP0_SR];
    const bool takeable = (sr & 1) && (ctx->cop0[PSX_COP0_CAUSE] & sr & 0x700) && !psx_exc_in_handler();
    if (takeable || ((++g.entry_polls & 63) == 0)) {
      ctx->pc = pc;
      psx_interp_mark_serviced();
      psx_irq_poll(ctx, pc);
      if (ctx->pc == 0) ctx->pc = pc;
      if ((ctx->pc ^ pc) & 0x1FFFFFFF) {
        g.counters.exits++;
        g.last_exit_target = ctx->pc;
        goto leave;
      }
    }
  }

  {
    uint32_t cur = pc;
    for (;;) {
      const InterpRunResult r = psx_interp_run(ctx, cur, stop_pc, kInsnGuard - (uint32_t)executed);
      executed += r.executed;
      switch (r.stop) {
        case InterpStop::Refused: {
          if (executed == 0) {
            psx_interp_clear_refused();
            psx_dispatch_active = saved_active;
            psx_dispatch_phase = saved_phase;
            return false;
          }
          const PsxInterpRefusal ref = psx_interp_refusal_record();
          g.mid_block = PsxDispatchMidBlock{pc,           ctx->gpr[PSX_REG_RA], ctx->gpr[PSX_REG_SP], executed,
                                            ref.last_pc,  ref.last_word,        ref.message};
          g.counters.mid_block_refusals++;
          psx_interp_clear_refused();
          ctx->pc = 0;
          break;
        }
        case InterpStop::StopPc:
          ctx->pc = stop_pc;
          if (!psx_irq_polled_here(stop_pc)) {
            service(ctx, stop_pc, kPollStopPc);
            if (ctx->pc == 0) ctx->pc = stop_pc;
          }
          break;
        case InterpStop::Budget:
          // Instruction guard: hand control back so the caller's loop runs.
          g.counters.guard_yields++;
          if (psx_interp_insns_since_service() > 4095) {
            const uint32_t at = ctx->pc;
            service(ctx, at, kPollGuard);
            if (ctx->pc == 0) ctx->pc = at;
          }
          break;
        case InterpStop::Escape:
          break;
        case InterpStop::Transfer:
          if (ctx->pc != 0 && psx_interp_translation_linked) g.counters.handoffs++;
          break;
      }
      break;
    }
    g.counters.exits++;
    g.counters.blocks++;
    g.counters.insns += executed;
    if (slot) slot->insns += executed + 1;
    g.last_exit_target = ctx->pc;
  }

leave:
  psx_interp_load_delay_commit(ctx);

finish:
  if (resume_pc) {
    ctx->pc = resume_pc;
    g.counters.resume_restorations++;
    g.last_resume_pc = resume_pc;
  } else if (ctx->pc == 0) {
    g.counters.null_pc_exits++;
    if (!g.first_null.kept) {
      g.first_null.kept = 1;
      g.first_null.entry_pc = pc;
      g.first_null.ra = ctx->gpr[PSX_REG_RA];
      g.first_null.in_handler = psx_exc_in_handler();
      g.first_null.sentinel_resume = psx_irq_last_resume_pc();
    }
  }
  if (psx_interp_insns_since_service() > 4095) {
    // Starvation guard: long interpreted stretches still see interrupts.
    g.counters.starvation_services++;
    const uint32_t at = ctx->pc;
    service(ctx, at, kPollStarvation);
    if (ctx->pc == 0) ctx->pc = at;
  }
  if (fp_log) psx_core_overlay_links.fp_record(pc, &fp_entry, ctx, fp_native);
  psx_dispatch_active = saved_active;
  psx_dispatch_phase = saved_phase;
  return true;
}

}  // extern "C"

PsxDispatchCounters psx_dispatch_counters(void) { return g.counters; }
PsxDispatchMidBlock psx_dispatch_mid_block(void) { return g.mid_block; }

const PsxDispatchStat* psx_dispatch_stats_table(uint32_t* slots) {
  if (slots) *slots = kStatSlots;
  return g.stats;
}

const uint32_t* psx_dispatch_entry_bitmap(int segment) {
  if (segment < 0 || segment > 3) return nullptr;
  return g.entry_bits[segment];
}

void psx_dispatch_entry_bits_clear(uint32_t phys, uint32_t length) {
  const uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(phys) + length, 0x800000u);
  if (phys >= end) return;
  const uint32_t first = phys >> 7, last = static_cast<uint32_t>((end + 127) >> 7);
  for (uint32_t* b : g.entry_bits)
    if (b) std::memset(b + first, 0, (last - first) * sizeof(uint32_t));
}
