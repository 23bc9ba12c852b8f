// Guest frames per second of whole programs booted by the boot ROM on the
// headless machine (software renderer): the demo disc, the idle program
// (a VBlank-counting handler, a RAM poll, then a branch to itself) and the
// CPU load (CRC, multiply, divide, byte stores). Each iteration powers the
// machine on (not timed) and runs 300 frames from the boot ROM's first
// instruction. Counters: guest frames a
// second and the ratio to the console's 60 frames a second ("x_realtime").
// Host instructions per frame without the boot: callgrind_frames.sh here.
// Also blocks decoded and code pages dropped by stores, a frame.
//
// The programs boot from their discs (the boot ROM reads SYSTEM.CNF and the
// program through the CD-ROM with its timing), so each run holds the boot's
// disc waits as a game's start does. First figures (busy 16-core host,
// RelWithDebInfo), x_realtime: demo 11.2, idle program 31, CPU load 6.5.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "app/machine.h"
#include "core/cpu_run.h"
#include "core/interp_blocks.h"

namespace {

constexpr uint64_t kFrames = 300;

void stop_at_frames() {
  if (machine_frame_count() >= kFrames) psx_cpu_request_stop();
}
void quiet_tty(const char*) {}

void run_program(benchmark::State& state, const char* cue) {
  if (FILE* f = std::fopen(cue, "rb")) {
    std::fclose(f);
  } else {
    state.SkipWithError("guest disc not built");
    return;
  }
  uint64_t built = 0, dropped = 0;
  for (auto _ : state) {
    static Machine machine;
    state.PauseTiming();  // power-on (memory, device self-tests) is not guest time
    machine.set_tty_listener(quiet_tty);
    machine.set_frame_hook(stop_at_frames);
    char error[512] = "";
    const bool on = machine.power_on(TW_BENCH_BOOTROM, cue, error, sizeof error);
    state.ResumeTiming();
    if (!on) {
      state.SkipWithError(error);
      return;
    }
    const PsxInterpBlockStats before = psx_interp_block_stats();
    machine.run();
    built += psx_interp_block_stats().built - before.built;
    dropped += psx_interp_block_stats().pages_dropped - before.pages_dropped;
  }
  const double frames = static_cast<double>(state.iterations() * kFrames);
  state.counters["frames_per_s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
  state.counters["x_realtime"] = benchmark::Counter(frames / 60.0, benchmark::Counter::kIsRate);
  // Blocks decoded and code pages whose blocks a store dropped, a frame
  // (the boot's included).
  state.counters["blocks_built_per_frame"] = static_cast<double>(built) / frames;
  state.counters["pages_dropped_per_frame"] = static_cast<double>(dropped) / frames;
}

void BM_DemoFrames(benchmark::State& s) { run_program(s, TW_BENCH_DEMO_CUE); }
void BM_IdleFrames(benchmark::State& s) { run_program(s, TW_BENCH_IDLE_CUE); }
void BM_CpuLoadFrames(benchmark::State& s) { run_program(s, TW_BENCH_CPULOAD_CUE); }
BENCHMARK(BM_DemoFrames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleFrames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpuLoadFrames)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
