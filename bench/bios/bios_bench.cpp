// Costs at the door of every dispatched function and every kernel call: the
// function-entry hook, the BIOS call hook on a repeated TestEvent poll (the
// merging path of the call ring) and on a character output, and the
// interpreter's per-transfer stop test.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bus/bus.h"
#include "core/bios_backend.h"
#include "core/bios_hooks.h"
#include "core/dispatch_miss.h"
#include "core/sched.h"

namespace {

std::vector<uint8_t> g_ram(0x200000);
uint32_t rd32(uint32_t a) {
  uint32_t v;
  std::memcpy(&v, &g_ram[(a & 0x1FFFFFFFu) & 0x1FFFFC], 4);
  return v;
}
void wr32(uint32_t a, uint32_t v) { std::memcpy(&g_ram[(a & 0x1FFFFFFFu) & 0x1FFFFC], &v, 4); }

void run(PsxCpuContext*, uint32_t) {}
void run_until(PsxCpuContext*, uint32_t, uint32_t) {}

PsxCpuContext make_ctx() {
  PsxCpuContext ctx{};
  ctx.read32 = rd32;
  ctx.write32 = wr32;
  ctx.gpr[PSX_REG_SP] = 0x801FFF00u;
  ctx.gpr[PSX_REG_RA] = 0x80012340u;
  return ctx;
}

void BM_FunctionEntry(benchmark::State& state) {
  psx_dispatch_entry_reset();
  PsxCpuContext ctx = make_ctx();
  uint32_t pc = 0x80010000u;
  for (auto _ : state) {
    psx_dispatch_on_function_entry(&ctx, pc);
    pc = 0x80010000u + ((pc + 0x40) & 0xFFFF);
  }
}
BENCHMARK(BM_FunctionEntry);

void BM_HleTestEventPoll(benchmark::State& state) {
  static PsxBiosDescriptor d{};
  d.deliver_event_ret = 0x80001000u;
  static PsxBiosBackend b{&d, run, run_until, nullptr, 0, nullptr, 0};
  psx_bios_backend_registry_reset();
  psx_bios_backend_activate(&b);
  psx_bios_hle_configure(1, 0);
  wr32(0x120, 0x80001000u);
  wr32(0x124, 16 * 28);
  PsxCpuContext ctx = make_ctx();
  for (auto _ : state) {
    ctx.gpr[9] = 11;
    ctx.gpr[4] = 0xF1000003u;
    benchmark::DoNotOptimize(psx_bios_hle_call_hook(&ctx, 0xB0));
  }
  psx_bios_backend_registry_reset();
}
BENCHMARK(BM_HleTestEventPoll);

void BM_StopTest(benchmark::State& state) {
  psx_bios_entry_hook = psx_bios_hle_call_hook;
  psx_dispatch_set_game_entry_pc(0x80010000u);
  uint32_t pc = 0x80020000u, hits = 0;
  for (auto _ : state) {
    hits += static_cast<uint32_t>(psx_bios_stop_wanted(pc));
    pc += 8;
  }
  benchmark::DoNotOptimize(hits);
  psx_bios_entry_hook = nullptr;
  psx_dispatch_entry_reset();
}
BENCHMARK(BM_StopTest);

}  // namespace

BENCHMARK_MAIN();
