// The demo disc's frame time through the OpenGL renderer at internal scales
// 1, 2 and 4 next to the software rasteriser at the same scales, 4:3 and
// natively wide at 16:9. Each frame ends with the display read out at the
// internal scale (as the headless runner does), so GL's queued work is
// paid inside the frame. Run with SDL_VIDEODRIVER=offscreen (llvmpipe).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "app/machine.h"
#include "core/cpu_run.h"
#include "gl/gl_renderer.h"
#include "gpu/display.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "gte/widescreen.h"
#include "platform/clock.h"
#include "platform/sdl/sdl_gl.h"
#include "platform/sdl/sdl_host.h"

namespace {

constexpr uint64_t kWarmup = 60, kFrames = 240;
uint64_t g_read_ns = 0;
bool g_wide = false;
std::vector<uint32_t> g_out;

void read_out() {
  PsxDisplayInfo info{};
  ws_get_display_info(&info);
  const int32_t k = renderer_get_scale(), wide = ws_nw_total_width();
  if (info.area_width <= 0 || info.area_height <= 0) return;
  g_out.resize(static_cast<size_t>(k) * 1024 * k * 512);
  if (g_wide && wide > info.width)
    renderer_render_wide_display(g_out.data(), k * wide * 4, info.x, info.y + info.y_crop,
                                 info.area_height);
  else
    renderer_render_display_hires(g_out.data(), k * info.area_width * 4, info.x + info.x_crop,
                                  info.y + info.y_crop, info.area_width, info.area_height);
}

// Times the frames after the warm-up and ends the run after them.
uint64_t g_start_ns = 0, g_end_ns = 0;
void frame_hook() {
  const uint64_t f = machine_frame_count();
  if (f == kWarmup) g_start_ns = platform_clock_ns();
  if (f > kWarmup) {
    const uint64_t t0 = platform_clock_ns();
    read_out();
    g_read_ns += platform_clock_ns() - t0;
  }
  if (f >= kWarmup + kFrames) {
    g_end_ns = platform_clock_ns();
    psx_cpu_request_stop();
  }
}

bool gl_ready_at(int scale) {
  static SDL_Window* w = nullptr;
  if (!w) {
    if (!std::getenv("SDL_VIDEODRIVER")) ::setenv("SDL_VIDEODRIVER", "offscreen", 1);
    if (!sdl_host_init(kSdlInitVideo)) return false;
    w = sdl_gl_open_hidden_window(64, 64);
    if (!w) return false;
  }
  if (const RendererOps* o = gl_get_ops_table()) o->init(nullptr);
  gl_shutdown();
  gl_set_requested_scale(scale);
  return gl_init(w) == 1;
}

// args: renderer (0 software, 1 OpenGL), scale, wide (0/1).
void BM_DemoFrame(benchmark::State& state) {
  const bool gl = state.range(0) != 0, wide = state.range(2) != 0;
  const int scale = static_cast<int>(state.range(1));
  static Machine machine;
  double ms_per_frame = 0.0;
  for (auto _ : state) {
    char error[512] = "";
    machine.set_frame_hook(frame_hook);
    if (!machine.power_on(TW_BOOTROM, TW_DEMO_CUE, error, sizeof error)) {
      state.SkipWithError(error);
      return;
    }
    renderer_set_scale(scale);
    if (gl) {
      if (!gl_ready_at(scale)) {
        state.SkipWithError("no OpenGL context");
        return;
      }
      renderer_select(RENDERER_OPENGL);
      renderer_init(psx_gpu_vram());
    }
    g_wide = wide;
    if (wide) {
      ws_set_full_2d(1);
      psx_gpu_set_nw_backdrop(1);
      ws_set_mode(16, 9, 0, 0, 2);
    } else {
      ws_set_full_2d(0);
      psx_gpu_set_nw_backdrop(0);
      ws_set_mode(4, 3, 0, 0, 0);
    }
    g_read_ns = 0;
    machine.run();
    const uint64_t ns = g_end_ns - g_start_ns;
    ms_per_frame = ns / 1e6 / static_cast<double>(kFrames);
    state.counters["readout_ms"] = g_read_ns / 1e6 / static_cast<double>(kFrames);
    if (gl) {
      renderer_select(RENDERER_SOFTWARE);
      gl_shutdown();
    }
    renderer_set_scale(1);
  }
  state.counters["ms_per_frame"] = ms_per_frame;
  state.counters["fps"] = ms_per_frame > 0 ? 1000.0 / ms_per_frame : 0.0;
}
BENCHMARK(BM_DemoFrame)
    ->ArgNames({"gl", "scale", "wide"})
    ->ArgsProduct({{0, 1}, {1, 2, 4}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
