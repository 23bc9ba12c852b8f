// VSync-query accelerator.
//
// The routine it replaces (by instruction offset from its entry):
//   +0   v0 = *gpustat_ptr; v1 = *timer1_ptr; sp -= 32
//   +20  sw ra,24(sp)  +24 sw s1,20(sp)  +28 sw s0,16(sp)
//   +32  s0 = GPUSTAT (0x1F801814); v0 = timer 1 counter (0x1F801110)
//   +48  v1 = *timer1_cache; v0 -= v1; s1 = v0 & 0xFFFF
//   +64  interrupt poll; v0 = *counter
//   +304 interrupt poll; reload ra, s1, s0; sp += 32; jr ra
// Only the a0 == -1 form (read the counter) is taken over. The hardware
// register loads are charged for their timing; their values do not reach
// the caller (s0 and s1 are restored before the return).
#include "core/vsync_accel.h"

#include <cstring>
#include "core/core_links.h"

#include <cstdio>

#include "core/irq.h"
#include "core/precise.h"
#include "core/sched.h"

namespace {

constexpr uint32_t kGpuStat = 0x1F801814u;
constexpr uint32_t kTimer1Count = 0x1F801110u;
constexpr uint32_t kHorizonMin = 65;
constexpr uint32_t kHorizonMax = 1200000;

struct SiteList {
  uint32_t pc[PSX_VSYNC_MAX_HORIZON_SITES];
  uint32_t count;
  uint64_t hits, cycles;
};

struct VsyncAccel {
  uint32_t func, counter, gpustat_ptr, timer1_ptr, timer1_cache;
  int32_t enabled, horizon, extra_horizon, horizon_any;
  SiteList main, extra;
  uint64_t calls, handled, fallback_mode, fallback_diagnostic, fallback_layout;
  int32_t (*loading_active)(void);
  uint32_t (*cdrom_next)(uint32_t);
};

VsyncAccel g_vs = {0, 0, 0, 0, 0, 1, 1, 1, 0, {}, {}, 0, 0, 0, 0, 0, nullptr, nullptr};

bool in_list(const SiteList& l, uint32_t pc) {
  for (uint32_t i = 0; i < l.count; ++i)
    if (l.pc[i] == pc) return true;
  return false;
}

void add_site(SiteList& l, uint32_t pc) {
  if (pc == 0 || in_list(l, pc) || l.count >= PSX_VSYNC_MAX_HORIZON_SITES) return;
  l.pc[l.count++] = pc;
}

int32_t cdrom_loading() { return g_vs.loading_active ? g_vs.loading_active() : psx_core_links.dev.cdrom_loading_active(); }
uint32_t cdrom_next_event() {
  const uint32_t mask = psx_irq_mask();
  return g_vs.cdrom_next ? g_vs.cdrom_next(mask) : psx_core_links.dev.cdrom_cycles_to_next_event(mask);
}

constexpr uint32_t bit(uint32_t r) { return 1u << r; }

void event_horizon(uint32_t ra) {
  const bool main_site = in_list(g_vs.main, ra);
  const bool extra_site = !main_site && in_list(g_vs.extra, ra);
  if (!g_vs.horizon || !cdrom_loading()) return;
  if (!(g_vs.horizon_any || main_site || (extra_site && g_vs.extra_horizon))) return;
  uint32_t d = psx_irq_cycles_to_next();
  if (d <= 64) {
    const uint32_t c = cdrom_next_event();
    if (c >= kHorizonMin && c <= 0xFFFFFFFEu) d = c;
  }
  if (d < kHorizonMin || d > kHorizonMax) return;
  psx_sched_add_cycles(d);
  // A call from neither list (horizon at any site) is counted with the main list.
  SiteList& l = extra_site ? g_vs.extra : g_vs.main;
  ++l.hits;
  l.cycles += d;
}

void store(PsxCpuContext* ctx, uint32_t pc, uint32_t addr, uint32_t value, uint32_t mask) {
  psx_cpu_tick(ctx, mask);
  psx_last_store_pc = pc;
  ctx->write32(addr, value);
}

// psx_cpu_load32 of the generated code, with the bus reached through the
// core's links.
uint32_t load32(PsxCpuContext* ctx, uint32_t addr, uint32_t rt, uint32_t mask) {
  const uint32_t phys = addr & 0x1FFFFFFFu;
  if (psx_dispatch_trace_state || datashard_recording || phys >= 0x800000u)
    return psx_core_links.bus.load32_timed(ctx, addr, rt, mask);
  if (psx_cpu_load_delay_switch < 0) psx_cpu_load_delay_switch = psx_core_links.bus.load_delay_enabled() ? 1 : 0;
  if (psx_cpu_load_delay_switch) psx_cpu_load_timing_on(ctx, rt, mask);
  uint32_t w;
  std::memcpy(&w, psx_ram_base + (phys & psx_ram_mask), 4);
  return w;
}

// The routine's body with the timing of its generated code.
void run_routine(PsxCpuContext* ctx) {
  const uint32_t f = g_vs.func;
  uint32_t* r = ctx->gpr;
  psx_icache_fetch_hook(ctx, f);
  r[2] = load32(ctx, g_vs.gpustat_ptr, 2, bit(2));
  r[3] = load32(ctx, g_vs.timer1_ptr, 3, bit(3));
  psx_cpu_tick(ctx, bit(29));
  r[29] -= 32;
  psx_icache_fetch_hook(ctx, f + 16);
  store(ctx, f + 20, r[29] + 24, r[31], bit(29) | bit(31));
  store(ctx, f + 24, r[29] + 20, r[17], bit(29) | bit(17));
  store(ctx, f + 28, r[29] + 16, r[16], bit(29) | bit(16));
  psx_icache_fetch_hook(ctx, f + 32);
  psx_core_links.bus.load_timing_only(ctx, kGpuStat, 16, bit(2) | bit(16));
  r[16] = 0;
  psx_core_links.bus.load_timing_only(ctx, kTimer1Count, 2, bit(3) | bit(2));
  r[2] = 0;
  psx_icache_fetch_hook(ctx, f + 48);
  r[3] = load32(ctx, g_vs.timer1_cache, 3, bit(3));
  psx_cpu_tick(ctx, bit(2) | bit(3));
  r[2] = r[2] - r[3];
  psx_cpu_tick(ctx, bit(17) | bit(2));
  r[17] = r[2] & 0xFFFFu;
  psx_icache_fetch_hook(ctx, f + 64);
  psx_irq_poll(ctx, f + 64);
  r[2] = load32(ctx, g_vs.counter, 2, bit(2));
  psx_icache_fetch_hook(ctx, f + 304);
  psx_irq_poll(ctx, f + 304);
  r[31] = load32(ctx, r[29] + 24, 31, bit(29) | bit(31));
  r[17] = load32(ctx, r[29] + 20, 17, bit(29) | bit(17));
  r[16] = load32(ctx, r[29] + 16, 16, bit(29) | bit(16));
  psx_icache_fetch_hook(ctx, f + 320);
  psx_cpu_tick(ctx, bit(31));  // jr ra
  psx_cpu_tick(ctx, bit(29));  // addiu sp, sp, 32 in the delay slot
  r[29] += 32;
  psx_irq_poll(ctx, r[31]);
  ctx->pc = r[31];
}

}  // namespace

extern "C" {

void psx_hle_vsync_reset(void) {
  g_vs = VsyncAccel{0, 0, 0, 0, 0, 1, 1, 1, 0, {}, {}, 0, 0, 0, 0, 0, g_vs.loading_active, g_vs.cdrom_next};
}

void psx_hle_vsync_configure(uint32_t func, uint32_t counter_addr, uint32_t gpustat_ptr_addr,
                             uint32_t timer1_ptr_addr, uint32_t timer1_cache_addr) {
  // Word variables: the addresses are taken word-aligned, as the routine's LW
  // instructions address them.
  g_vs.func = func;
  g_vs.counter = counter_addr & ~3u;
  g_vs.gpustat_ptr = gpustat_ptr_addr & ~3u;
  g_vs.timer1_ptr = timer1_ptr_addr & ~3u;
  g_vs.timer1_cache = timer1_cache_addr & ~3u;
}

int32_t psx_hle_vsync_query(PsxCpuContext* ctx, uint32_t pc) {
  if (g_vs.func == 0 || pc != g_vs.func || !ctx) return 0;
  ++g_vs.calls;
  if (!g_vs.enabled || ctx->gpr[4] != 0xFFFFFFFFu) {
    ++g_vs.fallback_mode;
    return 0;
  }
  if (psx_interp_precise_slice_active()) {
    ++g_vs.fallback_diagnostic;
    return 0;
  }
  // The routine's word accesses need an aligned stack; a guest that breaks
  // that runs its own code (and takes its own address error).
  if (ctx->read32(g_vs.gpustat_ptr) != kGpuStat || ctx->read32(g_vs.timer1_ptr) != kTimer1Count ||
      (ctx->gpr[29] & 3u) != 0) {
    ++g_vs.fallback_layout;
    return 0;
  }
  ++g_vs.handled;
  event_horizon(ctx->gpr[31]);
  run_routine(ctx);
  return 1;
}

int32_t psx_hle_vsync_set_enabled(int32_t flag) { return g_vs.enabled = flag ? 1 : 0; }
int32_t psx_hle_vsync_set_horizon(int32_t flag) { return g_vs.horizon = flag ? 1 : 0; }
int32_t psx_hle_vsync_set_extra_horizon(int32_t flag) { return g_vs.extra_horizon = flag ? 1 : 0; }
int32_t psx_hle_vsync_set_horizon_any(int32_t flag) { return g_vs.horizon_any = flag ? 1 : 0; }
void psx_hle_vsync_add_horizon_site(uint32_t return_address) { add_site(g_vs.main, return_address); }
void psx_hle_vsync_add_extra_horizon_site(uint32_t return_address) { add_site(g_vs.extra, return_address); }

int32_t psx_hle_vsync_stats_json(char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  const int n = std::snprintf(
      buffer, size,
      "\"enabled\":%d,\"horizon_enabled\":%d,\"extra_horizon_enabled\":%d,\"horizon_any\":%d,\"calls\":%llu,"
      "\"handled\":%llu,\"fallback_mode\":%llu,\"fallback_diagnostic\":%llu,\"fallback_layout\":%llu,"
      "\"horizon_sites\":%u,\"horizon_hits\":%llu,\"horizon_cycles\":%llu,\"extra_horizon_sites\":%u,"
      "\"extra_horizon_hits\":%llu,\"extra_horizon_cycles\":%llu",
      g_vs.enabled, g_vs.horizon, g_vs.extra_horizon, g_vs.horizon_any, static_cast<unsigned long long>(g_vs.calls),
      static_cast<unsigned long long>(g_vs.handled), static_cast<unsigned long long>(g_vs.fallback_mode),
      static_cast<unsigned long long>(g_vs.fallback_diagnostic), static_cast<unsigned long long>(g_vs.fallback_layout),
      g_vs.main.count, static_cast<unsigned long long>(g_vs.main.hits),
      static_cast<unsigned long long>(g_vs.main.cycles), g_vs.extra.count,
      static_cast<unsigned long long>(g_vs.extra.hits), static_cast<unsigned long long>(g_vs.extra.cycles));
  if (n < 0) return 0;
  return static_cast<size_t>(n) >= size ? static_cast<int32_t>(size - 1) : n;
}

void psx_hle_vsync_horizon_stats(uint64_t* hits_out, uint64_t* cycles_out) {
  if (hits_out) *hits_out = g_vs.main.hits + g_vs.extra.hits;
  if (cycles_out) *cycles_out = g_vs.main.cycles + g_vs.extra.cycles;
}

void psx_hle_vsync_apply_config(const PsxVsyncQueryConfig* c) {
  if (!c) return;
  // The five addresses come as a set; a partial set configures nothing.
  if (c->func && c->counter_addr && c->gpustat_ptr_addr && c->timer1_ptr_addr && c->timer1_cache_addr)
    psx_hle_vsync_configure(c->func, c->counter_addr, c->gpustat_ptr_addr, c->timer1_ptr_addr,
                            c->timer1_cache_addr);
  for (uint32_t i = 0; c->horizon_sites && i < c->horizon_site_count; ++i) add_site(g_vs.main, c->horizon_sites[i]);
  for (uint32_t i = 0; c->extra_horizon_sites && i < c->extra_horizon_site_count; ++i)
    add_site(g_vs.extra, c->extra_horizon_sites[i]);
  g_vs.horizon_any = c->horizon_any ? 1 : 0;
}

void psx_hle_vsync_set_cdrom_probe(int32_t (*loading_active)(void), uint32_t (*next_event)(uint32_t irq_mask)) {
  g_vs.loading_active = loading_active;
  g_vs.cdrom_next = next_event;
}

}  // extern "C"
