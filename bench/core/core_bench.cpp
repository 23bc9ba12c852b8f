// Execution-core costs: the per-instruction tick, a fast-path RAM load, and
// a dispatch round trip (a translated function returning to the BIOS
// dispatch loop with the next pc, as every guest call and return does).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "core/cpu_run.h"
#include "core/irq.h"
#include "core/sched.h"
#include "psx_runtime.h"

namespace {

std::vector<uint8_t> g_ram(0x800000);

void reset(PsxCpuContext* ctx) {
  for (int s = 0; s < PSX_SCHED_SLOT_COUNT; ++s) psx_sched_unregister_device(s);
  psx_sched_reset();
  psx_sched_scale_reset();
  psx_irq_vblank_register();
  std::memset(ctx, 0, sizeof *ctx);
  ctx->last_load_reg = PSX_REG_NONE;
  ctx->pending_load_reg = PSX_REG_NONE;
  psx_ram_base = g_ram.data();
  psx_ram_mask = 0x1FFFFF;
  psx_cpu_load_delay_switch = 1;
}

void BM_Tick(benchmark::State& state) {
  PsxCpuContext ctx;
  reset(&ctx);
  for (auto _ : state) {
    psx_cpu_tick(&ctx, 0x10);
    benchmark::ClobberMemory();
  }
  state.counters["guest_cycles"] = static_cast<double>(psx_sched_now());
}
BENCHMARK(BM_Tick);

void BM_LoadTick(benchmark::State& state) {
  PsxCpuContext ctx;
  reset(&ctx);
  uint32_t sum = 0;
  uint32_t a = 0x80001000;
  for (auto _ : state) {
    sum += psx_cpu_load32(&ctx, a, 2, 0x10);
    psx_cpu_tick(&ctx, 0x4);
    a = 0x80001000 + ((a + 4) & 0xFFC);
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_LoadTick);

// Two translated functions calling each other through the dispatch loop:
// each leaves with the other's address; the loop looks it up and calls it.
uint64_t g_rounds_left = 0;
void fn_a(PsxCpuContext* ctx) {
  psx_sched_nest_depth++;
  ctx->pc = 0;
  psx_cpu_tick(ctx, 0x1);
  psx_cpu_flush_cycles();
  psx_irq_poll(ctx, 0xBFC00100);
  ctx->pc = 0xBFC00100;
  if (psx_sched_nest_depth > 0 && --psx_sched_nest_depth == 0) psx_cpu_flush_cycles();
}
void fn_b(PsxCpuContext* ctx) {
  psx_sched_nest_depth++;
  ctx->pc = 0;
  psx_cpu_tick(ctx, 0x1);
  psx_cpu_flush_cycles();
  const uint32_t next = --g_rounds_left ? 0xBFC00000u : 0u;
  psx_irq_poll(ctx, next);
  ctx->pc = next;
  if (psx_sched_nest_depth > 0 && --psx_sched_nest_depth == 0) psx_cpu_flush_cycles();
}

uint32_t fake_read32(uint32_t) { return 0; }
void fake_write32(uint32_t, uint32_t) {}

void BM_DispatchRoundTrip(benchmark::State& state) {
  static BiosDispatchEntry rows[64];
  for (int i = 0; i < 64; ++i) rows[i] = {0x1FC00000u + 0x100u * static_cast<uint32_t>(i), 0, fn_b};
  rows[0].fn = fn_a;
  PsxBiosDispatchUnit unit{};
  unit.rows = rows;
  unit.row_count = 64;
  psx_bios_unit_install(&unit);
  PsxCpuContext ctx;
  reset(&ctx);
  ctx.read32 = fake_read32;
  ctx.write32 = fake_write32;
  const uint64_t batch = 1000;
  for (auto _ : state) {
    g_rounds_left = batch;
    psx_bios_dispatch(&ctx, 0xBFC00000u);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch * 2));
  psx_bios_unit_install(nullptr);
}
BENCHMARK(BM_DispatchRoundTrip);

}  // namespace

BENCHMARK_MAIN();
