// Throughput of the checksums (with zlib's CRC-32 as the yardstick in the
// same run), the fiber switch and the PNG writer.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "util/crc32.h"
#include "util/fiber.h"
#include "util/host_time.h"
#include "util/png.h"
#include "util/sha256.h"

namespace {

// Fills the buffer from a linear congruential generator with a fixed seed, so equal sizes give
// equal bytes and the two CRC-32 benchmarks work on the same input.
std::vector<uint8_t> make_data(size_t n) {
  std::vector<uint8_t> d(n);
  uint32_t x = 0x12345678u;
  for (auto& b : d) {
    x = x * 1664525u + 1013904223u;
    // Takes the top byte, because the low bits of such a generator repeat after very short
    // periods.
    b = static_cast<uint8_t>(x >> 24);
  }
  return d;
}

void BM_Crc32(benchmark::State& state) {
  const auto data = make_data(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(crc32_compute(data.data(), data.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Crc32Zlib(benchmark::State& state) {
  const auto data = make_data(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(crc32(0L, data.data(), static_cast<uInt>(data.size())));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Argument 1: 1 = the CPU's SHA instructions where present, 0 = portable.
void BM_Sha256(benchmark::State& state) {
  // A false result matters only when the hardware path was asked for; for the portable runs it is
  // ignored.
  if (!sha256_select_hardware(state.range(1) != 0) && state.range(1)) {
    state.SkipWithError("no SHA instructions on this CPU");
    return;
  }
  const auto data = make_data(static_cast<size_t>(state.range(0)));
  uint8_t out[32];
  for (auto _ : state) {
    sha256_digest(data.data(), data.size(), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  // The choice outlives this function, so the hardware path is selected again for whatever runs
  // next.
  sha256_select_hardware(true);
}

BENCHMARK(BM_Crc32)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Crc32Zlib)->Arg(64)->Arg(4096)->Arg(1 << 20);
// Three sizes by two implementations: six runs.
BENCHMARK(BM_Sha256)->ArgsProduct({{64, 4096, 1 << 20}, {0, 1}});

// Where bounce() switches back to, so it must be set before the first switch into the fiber.
PsxFiber* g_bench_main = nullptr;

// Never returns: each switch into the fiber resumes after the last switch out, loops once and goes
// straight back. The fiber is therefore suspended in here when it is deleted.
void bounce(void*) {
  for (;;) psx_fiber_switch(g_bench_main);
}

// One round trip: main -> fiber -> main (two switches).
void BM_FiberRoundTrip(benchmark::State& state) {
  g_bench_main = psx_fiber_convert_thread();
  PsxFiber* f = psx_fiber_create(64 * 1024, bounce, nullptr);
  for (auto _ : state) psx_fiber_switch(f);
  psx_fiber_delete(f);
}
BENCHMARK(BM_FiberRoundTrip);

// A 640x480 screenshot written to a temporary file.
void BM_PngScreenshot(benchmark::State& state) {
  // Pseudo-random bytes hardly compress, unlike most real screenshots.
  const auto rgb = make_data(640 * 480 * 3);
  std::FILE* f = std::tmpfile();
  for (auto _ : state) {
    // Each picture overwrites the last, so the file does not grow with the iteration count.
    std::rewind(f);
    benchmark::DoNotOptimize(png_write_rgb24(f, rgb.data(), 640, 480));
  }
  std::fclose(f);
  // Counts raw pixel bytes, 921,600 per picture, not the size of the PNG.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 640 * 480 * 3);
}
BENCHMARK(BM_PngScreenshot);

// How far past its deadline a frame-pacing sleep wakes (counter: mean
// overshoot in microseconds).
void BM_SleepOvershoot(benchmark::State& state) {
  const auto us = static_cast<uint32_t>(state.range(0));
  double over = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    host_time_sleep_us(us);
    // Elapsed time less the time asked for: a 500 us sleep that takes 560 us adds 60. The sum is
    // divided by the iterations for the mean.
    over += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() - us;
  }
  state.counters["overshoot_us"] = over / static_cast<double>(state.iterations());
}
// Sleeping uses almost no CPU time, so the iteration count is chosen by wall time; going by CPU
// time would make the runs far too long.
BENCHMARK(BM_SleepOvershoot)->Arg(100)->Arg(500)->Arg(2000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
