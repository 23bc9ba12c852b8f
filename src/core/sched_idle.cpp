// Idle skip: a guest loop that keeps polling at the same interrupt poll site
// without storing to memory or touching I/O, with either no register change
// or one register counting down by one, is recognised after three confirming
// visits; time then jumps to just past the next enabled interrupt source.
#include <cstdlib>
#include <cstring>

#include "core/cpu_run.h"
#include "core/core_links.h"
#include "core/irq.h"
#include "core/neighbours.h"
#include "core/sched.h"

namespace {

constexpr uint32_t kMaxPeriod = 0x8000;
constexpr uint64_t kMaxSkip = 1200000;

struct IdleState {
  int32_t enable = -1;
  int32_t suppressed = 0;
  uint32_t site = 0;
  uint32_t confirmations = 0;
  uint8_t valid = 0;
  uint64_t stores = 0;
  uint64_t mmio = 0;
  uint32_t regs[32] = {};
  uint32_t hi = 0, lo = 0;
  uint64_t last_visit = 0;
  uint32_t period = 0;
  int32_t index = -2;
  int32_t delta = 0;
  PsxIdleSkipStats stats = {};
};

IdleState g_idle;

void bus_counts(uint64_t* stores, uint64_t* mmio) {
  psx_core_links.bus.counts(stores, mmio);
}

void snapshot(const PsxCpuContext* ctx) {
  std::memcpy(g_idle.regs, ctx->gpr, sizeof g_idle.regs);
  g_idle.hi = ctx->hi;
  g_idle.lo = ctx->lo;
}

void reset_pattern() {
  g_idle.confirmations = 0;
  g_idle.period = 0;
  g_idle.index = -2;
  g_idle.delta = 0;
}

}  // namespace

extern "C" {

void psx_sched_set_idle_skip(int32_t enabled) { g_idle.enable = enabled < 0 ? -1 : (enabled ? 1 : 0); }

int32_t psx_sched_idle_skip_requested(void) {
  if (g_idle.enable < 0) {
    const char* v = std::getenv("PSX_IDLE_SKIP");
    g_idle.enable = (v && v[0] == '1') ? 1 : 0;
  }
  return g_idle.enable;
}

int32_t psx_sched_idle_skip_enabled(void) {
  if (psx_core_links.state.netplay_active() || psx_core_links.state.rb_selfcheck_enabled()) return 0;
  return psx_sched_idle_skip_requested();
}

void psx_sched_idle_skip_reset(void) {
  g_idle.site = 0;
  g_idle.confirmations = 0;
  g_idle.valid = 0;
  g_idle.index = -2;
  g_idle.last_visit = psx_cycle_count;
}

void psx_sched_idle_skip_init(void) {
  const int32_t enable = g_idle.enable;
  g_idle = IdleState{};
  g_idle.enable = enable;
  g_idle.last_visit = psx_cycle_count;
}

PsxIdleSkipStats psx_sched_idle_skip_stats(void) { return g_idle.stats; }

void psx_sched_idle_skip_check(PsxCpuContext* ctx, uint32_t site) {
  if (psx_dispatch_replay_mode || !psx_sched_idle_skip_enabled() || g_idle.suppressed) return;
  if (site == 0 || psx_exc_in_handler() || psx_dispatch_escape || psx_dispatch_trace_state != 0) {
    g_idle.site = 0;
    g_idle.confirmations = 0;
    g_idle.valid = 0;
    return;
  }
  uint64_t stores, mmio;
  bus_counts(&stores, &mmio);
  const uint64_t now = psx_sched_now();
  if (site != g_idle.site || !g_idle.valid || stores != g_idle.stores || mmio != g_idle.mmio) {
    const bool only_invalid =
        site == g_idle.site && !g_idle.valid && stores == g_idle.stores && mmio == g_idle.mmio;
    if (only_invalid) {
      snapshot(ctx);
      g_idle.valid = 1;
    } else {
      g_idle.site = site;
      g_idle.valid = 0;
    }
    reset_pattern();
    g_idle.stores = stores;
    g_idle.mmio = mmio;
    g_idle.last_visit = now;
    return;
  }

  int32_t index = -1;
  int32_t delta = 0;
  int changed = 0;
  for (int r = 1; r < 32; ++r) {
    if (ctx->gpr[r] == g_idle.regs[r]) continue;
    if (++changed == 1) {
      delta = static_cast<int32_t>(ctx->gpr[r] - g_idle.regs[r]);
      index = delta == -1 ? r : -2;
    }
  }
  if (changed >= 2 || ctx->hi != g_idle.hi || ctx->lo != g_idle.lo) index = -2;
  if (changed == 0 && index != -2) delta = 0;

  const uint64_t period64 = now - g_idle.last_visit;
  bool matched = false;
  if (index == -2 || period64 == 0 || period64 > kMaxPeriod) {
    reset_pattern();
  } else {
    const uint32_t period = static_cast<uint32_t>(period64);
    if (period == g_idle.period && index == g_idle.index && delta == g_idle.delta) {
      matched = g_idle.confirmations >= 3;
      if (g_idle.confirmations < 1000000) g_idle.confirmations++;
    } else {
      g_idle.period = period;
      g_idle.index = index;
      g_idle.delta = delta;
      g_idle.confirmations = 1;
    }
  }
  snapshot(ctx);
  g_idle.stores = stores;
  g_idle.mmio = mmio;
  g_idle.last_visit = now;
  if (!matched) return;

  uint32_t e = psx_sched_next_event_distance(nb_irq_mask() | 1u);
  if (e == 0) e = 1;
  const uint32_t period = g_idle.period;
  if (e <= period) return;
  uint64_t k = (static_cast<uint64_t>(e) + period - 1) / period;
  if (g_idle.index >= 0) {
    uint32_t r = ctx->gpr[g_idle.index];
    uint64_t room = r == 0 ? 0 : static_cast<uint64_t>(r) - 1;
    if (room < k) k = room;
    if (k == 0) return;
  }
  const uint64_t skip = k * period;
  if (skip > kMaxSkip) return;
  if (g_idle.index >= 0) ctx->gpr[g_idle.index] -= static_cast<uint32_t>(k);

  g_idle.stats.skips++;
  g_idle.stats.cycles_skipped += skip;
  g_idle.stats.last_site = site;
  g_idle.stats.last_period = period;
  psx_sched_add_cycles(static_cast<uint32_t>(skip));
  g_idle.confirmations = 0;
  g_idle.valid = 1;
  snapshot(ctx);
  bus_counts(&g_idle.stores, &g_idle.mmio);
  g_idle.last_visit = psx_sched_now();
}

}  // extern "C"
