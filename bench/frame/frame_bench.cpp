// Host frame cost per VBlank (software renderer, SDL presentation, pacing
// off), and the emulation thread's CPU share of a paced 60 Hz frame in a
// windowed demo run. Run under Xvfb or with SDL_VIDEODRIVER=offscreen.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "app/frame/host_frame.h"
#include "app/frame/runtime_settings.h"
#include "app/launch/devices.h"
#include "app/launch/netplay_gate.h"
#include "app/launch/window.h"
#include "app/machine.h"
#include "state/netplay_options.h"
#include "core/cpu_run.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "gl/pacing.h"
#include "platform/clock.h"

namespace {

uint64_t g_frames = 0, g_limit = 0;
uint64_t g_host_ns = 0;
std::vector<uint64_t>* g_present_times = nullptr;  // end of each host frame, when recorded

uint64_t thread_cpu_ns() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + ts.tv_nsec;
}

void timed_callback() {
  const uint64_t t0 = platform_clock_ns();
  host_frame_vblank_callback();
  const uint64_t t1 = platform_clock_ns();
  g_host_ns += t1 - t0;
  if (g_present_times) g_present_times->push_back(t1);
  if (++g_frames >= g_limit) psx_cpu_request_stop();
}

Machine& start_demo(bool paced) {
  static Machine machine;
  static bool window_open = false;
  char error[512] = "";
  if (!machine.power_on(TW_BOOTROM, TW_DEMO_CUE, error, sizeof error)) std::abort();
  LaunchDeviceConfig c;
  c.state_dir = "/tmp";
  c.boot_disc = TW_DEMO_CUE;
  c.first_launch = false;
  c.hidden_window = std::getenv("TW_BENCH_SHOW_WINDOW") == nullptr;
  if (const char* r = std::getenv("TW_BENCH_RENDERER")) c.renderer = std::atoi(r);
  renderer_set_scale(1);
  launch_start_devices(c);
  if (!window_open) {
    launch_open_window(c);
    window_open = true;
  }
  NetplayOptions offline;
  netplay_options_defaults(&offline);
  netplay_gate_run(offline, NetplayGateFacts{});
  host_frame_reset();
  app_frontend_settings_reset();
  app_frontend_settings().vblank_rate_selected = !paced;
  app_frontend_settings().pacing_period_ms = 0;
  app_frontend_settings().guest_period_ms = 0;
  psx_gpu_set_frame_callback(timed_callback);
  return machine;
}

// Host frame cost: events, pads, audio feed, read-out and the SDL present.
void BM_HostFramePerVBlank(benchmark::State& state) {
  for (auto _ : state) {
    Machine& m = start_demo(false);
    g_frames = 0;
    g_limit = 300;
    g_host_ns = 0;
    m.run();
  }
  state.counters["host_frame_us"] = g_host_ns / 1000.0 / (g_frames ? g_frames : 1);
}
BENCHMARK(BM_HostFramePerVBlank)->Unit(benchmark::kMillisecond)->Iterations(1);

// A paced run at the console's rate: wall time per frame and the emulation
// thread's CPU time per frame as a share of the frame period.
void BM_PacedDemoCpuShare(benchmark::State& state) {
  uint64_t wall = 0, cpu = 0;
  for (auto _ : state) {
    Machine& m = start_demo(true);
    g_frames = 0;
    g_limit = 300;
    const uint64_t w0 = platform_clock_ns(), c0 = thread_cpu_ns();
    m.run();
    wall = platform_clock_ns() - w0;
    cpu = thread_cpu_ns() - c0;
  }
  const double frames = static_cast<double>(g_frames ? g_frames : 1);
  state.counters["fps"] = frames / (wall / 1e9);
  state.counters["cpu_share_pct"] = 100.0 * cpu / wall;
  state.counters["cpu_ms_per_frame"] = cpu / 1e6 / frames;
}
BENCHMARK(BM_PacedDemoCpuShare)->Unit(benchmark::kMillisecond)->Iterations(1);

// Pacing jitter of a paced 60 Hz run: the intervals between the ends of
// consecutive host frames (each ends with its present), as percentiles, and
// their spread around the pacing period. Run windowed under Xvfb with
// TW_BENCH_SHOW_WINDOW=1 (TW_BENCH_RENDERER=1 for OpenGL).
void BM_PacedPresentJitter(benchmark::State& state) {
  std::vector<uint64_t> times;
  for (auto _ : state) {
    Machine& m = start_demo(true);
    g_frames = 0;
    g_limit = 600;
    times.clear();
    times.reserve(g_limit);
    g_present_times = &times;
    m.run();
    g_present_times = nullptr;
  }
  std::vector<double> ms;
  for (size_t i = 11; i < times.size(); ++i) ms.push_back((times[i] - times[i - 1]) / 1e6);  // after warm-up
  if (ms.empty()) return;
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  auto pct = [&](double p) { return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()))]; };
  double dev = 0;
  const double period = 1000.0 / 59.94;
  for (double v : ms) dev = std::max(dev, v > period ? v - period : period - v);
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p95_ms"] = pct(0.95);
  state.counters["p99_ms"] = pct(0.99);
  state.counters["min_ms"] = sorted.front();
  state.counters["max_ms"] = sorted.back();
  state.counters["max_dev_ms"] = dev;
}
BENCHMARK(BM_PacedPresentJitter)->Unit(benchmark::kMillisecond)->Iterations(1);

// The pacer alone: how late it wakes after each deadline (no emulation).
void BM_PacerWakeLateness(benchmark::State& state) {
  std::vector<double> late_us;
  for (auto _ : state) {
    FramePacer pacer;
    present_pacer_wait(&pacer, 1000.0 / 59.94);
    for (int i = 0; i < 300; ++i) {
      const uint64_t deadline = pacer.next_deadline;
      present_pacer_wait(&pacer, 1000.0 / 59.94);
      const uint64_t now = platform_clock_ns();
      late_us.push_back(now > deadline ? (now - deadline) / 1e3 : 0.0);
    }
  }
  std::sort(late_us.begin(), late_us.end());
  auto pct = [&](double p) { return late_us[std::min(late_us.size() - 1, static_cast<size_t>(p * late_us.size()))]; };
  state.counters["late_p50_us"] = pct(0.50);
  state.counters["late_p95_us"] = pct(0.95);
  state.counters["late_p99_us"] = pct(0.99);
  state.counters["late_max_us"] = late_us.back();
}
BENCHMARK(BM_PacerWakeLateness)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
