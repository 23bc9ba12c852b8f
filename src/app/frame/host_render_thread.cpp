// The host frame's render-thread steps: on the first frame the render thread
// (and the present thread before it) starts when it was asked for; every
// frame ends with the render thread's frame end.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "app/frame/host_frame.h"
#include "app/launch/launch.h"
#include "app/launch/launch_settings.h"
#include "gl/display_services.h"
#include "gl/framegen_control.h"
#include "gl/gl_renderer.h"
#include "gl/gl_rt.h"
#include "gl/rt_stats.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "state/netplay_interfaces.h"

namespace {

// Set on the first call whether or not the thread was asked for, so settings and variables are
// read once. host_frame_render_thread_reset opens the step again.
bool g_checked = false;
int g_stats_every = 0;  // PSX_RENDER_THREAD_STATS: print the statistics every N frames
// Counts only frames that end with statistics wanted and the render thread running.
uint64_t g_frames = 0;

// An integer variable; unset, unreadable or below 1 gives fallback.
int env_count(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  // Trailing text is ignored and the result never exceeds 64: "12abc" gives 12, "500" gives 64,
  // while "0" and "abc" give the fallback.
  return end == v || n < 1 ? fallback : n > 64 ? 64 : static_cast<int>(n);
}

int renderer_is_gl() { return renderer_active_type() == RENDERER_OPENGL ? 1 : 0; }
int netplay_on() { return netplay_active() != 0 ? 1 : 0; }

}  // namespace

bool host_frame_render_thread_requested(void) {
  return launch_settings().render_thread || app_env_switch("PSX_RENDER_THREAD");
}

void host_frame_render_thread_first_frame(void) {
  if (g_checked) return;
  g_checked = true;
  const LaunchSettings& s = launch_settings();
  if (!host_frame_render_thread_requested()) return;
  // The present thread's setting has to be in place before gl_render_thread_start below.
  present_thread_configure(s.present_thread || app_env_switch("PSX_PRESENT_THREAD") ? 1 : 0,
                           env_count("PSX_PRESENT_THREAD_SLOTS", 3));
  // Static storage keeps the table's address good after this function returns.
  static const GlRenderThreadHost kHost{psx_gpu_display_is_24bit, renderer_is_gl, netplay_on,
                                        renderer_refresh_gl_ops};
  gl_render_thread_set_host(&kHost);
  const int frames = env_count("PSX_RENDER_THREAD_FRAMES", 2);
  if (const char* v = std::getenv("PSX_RENDER_THREAD_STATS")) {
    const long n = std::strtol(v, nullptr, 10);
    g_stats_every = n < 1 ? 0 : n > 1000000 ? 1000000 : static_cast<int>(n);
  }
  g_frames = 0;
  const bool smooth_motion = s.frame_generation || app_env_switch("PSX_FRAME_GEN");
  // The tests run left to right, so no start is tried until OpenGL is ready and is the active
  // renderer. A refused start takes the same branch as a missing backend, and the game goes on
  // without the thread.
  if (gl_ready() && renderer_is_gl() && gl_render_thread_start(frames)) {
    std::printf("tarnwheel: render thread on (OpenGL, %d frame(s) in flight)\n", frames < 8 ? frames : 8);
    // Smooth motion runs on the render thread only.
    if (smooth_motion) {
      frame_generation_method(s.frame_generation_method);
      frame_generation(1);
      std::printf("tarnwheel: Smooth motion (frame generation) on (render thread, from surplus only)\n");
    }
  } else {
    std::printf("tarnwheel: render thread requested but not started (needs the OpenGL backend without netplay, "
                "frame interpolation or a 24-bit display)\n");
    if (smooth_motion) std::printf("tarnwheel: Smooth motion (frame generation) needs the render thread; off\n");
  }
  std::fflush(stdout);
}

void host_frame_render_thread_frame_end(void) {
  gl_render_thread_frame_end();
  // The increment stands last so that frames without a running thread are not counted. With N = 60
  // the statistics print at the 60th, 120th and 180th counted frame.
  if (g_stats_every > 0 && gl_render_thread_state() && ++g_frames % static_cast<uint64_t>(g_stats_every) == 0) {
    char json[4096];
    if (gl_render_thread_json(json, sizeof json) > 0) {
      std::printf("tarnwheel: render thread stats {%s}\n", json);
      std::fflush(stdout);
    }
  }
}

void host_frame_render_thread_reset(void) { g_checked = false; }
