// Execution-core costs: the per-instruction tick, a fast-path RAM load, a
// dispatch round trip (a translated function returning to the BIOS dispatch
// loop with the next pc, as every guest call and return does), and guest
// time on the whole machine while the guest sits in its interrupt handler
// past the end of a frame.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "app/machine.h"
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

// A side-loaded program whose exception handler never returns ("b ."), with
// the VBlank interrupt enabled: from the first VBlank on, every later one is
// due but held by the running handler. Runs ten frames of guest time on the
// full machine (boot ROM included) per iteration; the interpreter runs the
// handler's loop while the scheduler keeps stepping the devices.
#ifdef TW_BENCH_BOOTROM
constexpr uint64_t kHeldFrames = 10;
constexpr uint64_t kFrameCycles = 564480;
uint64_t g_stop_at = 0;
void stop_when_done(uint64_t now, uint32_t) {
  if (now >= g_stop_at) psx_cpu_request_stop();
}

std::vector<uint8_t> stuck_handler_exe() {
  std::vector<uint8_t> exe(4096, 0);
  auto put = [&](size_t at, uint32_t v) { std::memcpy(&exe[at], &v, 4); };
  std::memcpy(exe.data(), "PS-X EXE", 8);
  put(0x10, 0x80010000u);
  put(0x18, 0x80010000u);
  put(0x1C, 2048);
  const uint32_t code[] = {
      0x3C088000u,                            // lui t0, 0x8000
      0x3C093C1Au, 0x35298000u, 0xAD090080u,  // vector: lui k0, 0x8000
      0x3C09275Au, 0x35292000u, 0xAD090084u,  //         addiu k0, k0, 0x2000
      0x3C090340u, 0x35290008u, 0xAD090088u,  //         jr k0
      0xAD00008Cu,                            //         nop
      0x3C091000u, 0x3529FFFFu, 0xAD092000u,  // handler at 0x80002000: b .
      0xAD002004u,                            //                        nop
      0x3C0A1F80u, 0x240B0001u, 0xAD4B1074u,  // I_MASK = VBlank
      0x240C0401u, 0x408C6000u,               // SR: interrupts on
      0x1000FFFFu, 0x00000000u,               // b .
  };
  for (size_t i = 0; i < sizeof code / sizeof code[0]; ++i) put(2048 + 4 * i, code[i]);
  return exe;
}

void BM_GuestHeldInItsHandler(benchmark::State& state) {
  const std::vector<uint8_t> exe = stuck_handler_exe();
  if (FILE* f = std::fopen(TW_BENCH_BOOTROM, "rb")) {
    std::fclose(f);
  } else {
    state.SkipWithError("boot ROM not built");
    return;
  }
  for (auto _ : state) {
    Machine machine;
    char error[256] = {};
    if (!machine.power_on(TW_BENCH_BOOTROM, "", error, sizeof error) ||
        !machine.side_load_exe(exe.data(), exe.data() + 2048, 2048, error, sizeof error)) {
      state.SkipWithError(error);
      return;
    }
    g_stop_at = psx_sched_now() + kHeldFrames * kFrameCycles;
    psx_sched_set_periodic(4096, stop_when_done);
    machine.run();
    psx_sched_set_periodic(0, nullptr);
  }
  state.counters["guest_frames"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kHeldFrames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GuestHeldInItsHandler)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
