// Save-state cost on the running demo: a compressed state to a file (the
// slot path), a raw in-memory snapshot (self-check and undo), and loading
// each back. The counters report the state sizes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/machine.h"
#include "bus/bus.h"
#include "core/cpu_run.h"
#include "state/savestate.h"

namespace {

constexpr uint32_t kEntry = 0x80010000u;

// Boots the demo once and hands the same context to each benchmark, so a later one starts from
// whatever state the earlier ones left. The static machine owns the context. Returns null if
// power-on fails, and the next call then tries again.
PsxCpuContext* demo() {
  static Machine machine;
  static bool ready = false;
  if (!ready) {
    // run() returns because of this stop request, made once 120 frames have been counted.
    machine.set_frame_hook([] {
      if (machine_frame_count() >= 120) psx_cpu_request_stop();
    });
    char error[512] = "";
    if (!machine.power_on(TW_BENCH_BOOTROM, TW_BENCH_DEMO_CUE, error, sizeof error)) return nullptr;
    machine.run();
    ready = true;
  }
  return &machine.context();
}

// The process id keeps two benchmark runs at the same time from writing to one file.
std::string state_path() {
  static const std::string p = "/tmp/tw_bench_state_" + std::to_string(getpid()) + ".pst";
  return p;
}

void BM_SaveFile(benchmark::State& s) {
  PsxCpuContext* ctx = demo();
  if (!ctx) return s.SkipWithError("demo not built");
  for (auto _ : s) savestate_write_file(ctx, psx_mem_bios_wordsum(), kEntry, state_path().c_str());
  // The size is read after the timed loop, from the file the last iteration wrote. If it cannot be
  // opened, the counter is simply left out.
  std::FILE* f = std::fopen(state_path().c_str(), "rb");
  if (f) {
    std::fseek(f, 0, SEEK_END);
    s.counters["file_bytes"] = static_cast<double>(std::ftell(f));
    std::fclose(f);
  }
}
BENCHMARK(BM_SaveFile)->Unit(benchmark::kMillisecond);

void BM_LoadFile(benchmark::State& s) {
  PsxCpuContext* ctx = demo();
  if (!ctx) return s.SkipWithError("demo not built");
  // Writes its own file first, so this benchmark also works when a filter runs it alone.
  savestate_write_file(ctx, psx_mem_bios_wordsum(), kEntry, state_path().c_str());
  for (auto _ : s) {
    savestate_load_file(state_path().c_str(), psx_mem_bios_wordsum(), kEntry, ctx);
    // A load is followed by this resync, so its cost counts as part of loading.
    savestate_resync_after_load(ctx);
  }
  std::remove(state_path().c_str());
}
BENCHMARK(BM_LoadFile)->Unit(benchmark::kMillisecond);

void BM_RawSnapshot(benchmark::State& s) {
  PsxCpuContext* ctx = demo();
  if (!ctx) return s.SkipWithError("demo not built");
  // Declared outside the loop so that the last blob's size is still there for the counter.
  uint64_t n = 0;
  for (auto _ : s) {
    void* blob = nullptr;
    savestate_write_raw_blob(ctx, psx_mem_bios_wordsum(), kEntry, &blob, &n);
    // Each call hands over a newly allocated blob that the caller must free. Freeing inside the
    // loop keeps memory from growing, and its time is included.
    std::free(blob);
  }
  s.counters["blob_bytes"] = static_cast<double>(n);
}
BENCHMARK(BM_RawSnapshot)->Unit(benchmark::kMillisecond);

void BM_RawLoad(benchmark::State& s) {
  PsxCpuContext* ctx = demo();
  if (!ctx) return s.SkipWithError("demo not built");
  void* blob = nullptr;
  uint64_t n = 0;
  // One blob serves all iterations, so only loading is timed; it is freed after the loop.
  savestate_write_raw_blob(ctx, psx_mem_bios_wordsum(), kEntry, &blob, &n);
  for (auto _ : s) {
    savestate_load(blob, n, psx_mem_bios_wordsum(), kEntry, ctx);
    savestate_resync_after_load(ctx);
  }
  std::free(blob);
}
BENCHMARK(BM_RawLoad)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
