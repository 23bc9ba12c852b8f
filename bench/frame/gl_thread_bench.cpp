// The demo disc with the OpenGL renderer at scale 1 (llvmpipe under
// SDL_VIDEODRIVER=offscreen or Xvfb), unpaced: wall time per frame and the
// emulation thread's CPU time per frame, direct and with the render thread.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdlib>

#include "app/frame/host_frame.h"
#include "app/frame/runtime_settings.h"
#include "app/launch/devices.h"
#include "app/launch/netplay_gate.h"
#include "app/launch/window.h"
#include "app/machine.h"
#include "core/cpu_run.h"
#include "gl/gl_rt.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "platform/clock.h"
#include "state/netplay_options.h"

namespace {

uint64_t g_frames = 0, g_limit = 0;

uint64_t thread_cpu_ns() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + ts.tv_nsec;
}

void counting_callback() {
  host_frame_vblank_callback();
  if (++g_frames >= g_limit) psx_cpu_request_stop();
}

Machine& start_demo() {
  static Machine machine;
  char error[512] = "";
  if (!machine.power_on(TW_BOOTROM, TW_DEMO_CUE, error, sizeof error)) std::abort();
  LaunchDeviceConfig c;
  c.state_dir = "/tmp";
  c.boot_disc = TW_DEMO_CUE;
  c.first_launch = false;
  c.hidden_window = std::getenv("TW_BENCH_SHOW_WINDOW") == nullptr;
  c.renderer = RENDERER_OPENGL;
  c.scale = 1;
  renderer_set_scale(1);
  launch_start_devices(c);
  launch_open_window(c);  // closed again after each run
  NetplayOptions offline;
  netplay_options_defaults(&offline);
  netplay_gate_run(offline, NetplayGateFacts{});
  host_frame_reset();
  app_frontend_settings_reset();
  app_frontend_settings().vblank_rate_selected = true;
  app_frontend_settings().pacing_period_ms = 0;
  app_frontend_settings().guest_period_ms = 0;
  psx_gpu_set_frame_callback(counting_callback);
  return machine;
}

// arg 0: direct; 1: PSX_RENDER_THREAD=1; 2: and PSX_PRESENT_THREAD=1.
void BM_GlDemoFrame(benchmark::State& state) {
  if (state.range(0))
    setenv("PSX_RENDER_THREAD", "1", 1);
  else
    unsetenv("PSX_RENDER_THREAD");
  if (state.range(0) == 2)
    setenv("PSX_PRESENT_THREAD", "1", 1);
  else
    unsetenv("PSX_PRESENT_THREAD");
  uint64_t wall = 0, cpu = 0;
  for (auto _ : state) {
    Machine& m = start_demo();
    if (renderer_active_type() != RENDERER_OPENGL) {
      launch_close_window();
      state.SkipWithError("no OpenGL renderer");
      return;
    }
    g_frames = 0;
    g_limit = 600;
    const uint64_t w0 = platform_clock_ns(), c0 = thread_cpu_ns();
    m.run();
    wall = platform_clock_ns() - w0;
    cpu = thread_cpu_ns() - c0;
  }
  state.counters["threaded"] = gl_render_thread_state();
  launch_close_window();  // stops the render thread
  unsetenv("PSX_RENDER_THREAD");
  unsetenv("PSX_PRESENT_THREAD");
  const double frames = static_cast<double>(g_frames ? g_frames : 1);
  state.counters["frame_ms"] = wall / 1e6 / frames;
  state.counters["emu_cpu_ms_per_frame"] = cpu / 1e6 / frames;
}
BENCHMARK(BM_GlDemoFrame)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

// Closing note (llvmpipe, SDL_VIDEODRIVER=offscreen, 640 x 480 hidden window,
// scale 1, 600 unpaced frames, a machine under a load average near 30):
//   direct                       14.3-15.5 ms a frame, emulation thread 1.5-1.6 ms CPU
//   render thread                 8.4-11.6 ms a frame, emulation thread 0.84-0.89 ms CPU
//   render and present threads   12.9 ms a frame, emulation thread 0.96 ms CPU
// The emulation thread's own cost halves; the wall time is llvmpipe's.
