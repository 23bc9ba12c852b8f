// Records a second through the render-thread command ring: the emulation
// thread reserves, fills and commits draw-sized records (a frame fence every
// 1000) and the render thread runs a no-op executor. No GL involved.
#include <benchmark/benchmark.h>

#include <cstring>

#include "gl/gl_rt_ring.h"

namespace {

void execute(void* user, const RingRecordHeader* h, void*) {
  *static_cast<uint64_t*>(user) += h->size;
}
void context(void*, int) {}

void BM_RingRecords(benchmark::State& state) {
  const uint32_t payload = static_cast<uint32_t>(state.range(0));
  uint64_t consumed = 0;
  RenderThreadConfig cfg{static_cast<uint64_t>(state.range(1)), 2, execute, context, &consumed, nullptr};
  if (!render_thread_start(&cfg)) {
    state.SkipWithError("ring refused");
    return;
  }
  uint64_t n = 0;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      void* p = render_thread_ring_alloc(9, 0, payload);
      std::memset(p, static_cast<int>(n + i), payload);
      render_thread_ring_commit();
    }
    render_thread_frame_fence();
    n += 1000;
  }
  render_thread_drain();
  render_thread_stop();
  state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(n * ((payload + 31) & ~15u)));
}
// Payloads of 28 bytes (a flat triangle), 60 (a textured triangle) and 1040
// (a 32 x 16 upload), through the renderer's 32 MiB ring and a 1 MiB one.
BENCHMARK(BM_RingRecords)
    ->ArgsProduct({{28, 60, 1040}, {33554432, 1048576}})
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Closing note (Debian 12 x86-64, 16 cores, load average about 30 from
// parallel builds, so the figures are noisy): 2.2 to 4.8 million records a
// second for 28- to 1040-byte payloads through the 32 MiB ring (about 4 GB/s
// for 1040-byte records), 2.2 to 4.0 million through a 1 MiB ring. The
// producer spends 120-300 ns of CPU per record; the rest of the real time is
// waiting for the render thread at the two-frame limit.
