// The fixture of the OpenGL presentation wiring suites: app_main in a
// hidden window on the demo disc through the OpenGL renderer, and the frame
// hook that reads what the presenter holds at set frames and ends the run.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "app/frame/accessors.h"
#include "app/frame/host_frame.h"
#include "app/launch/timing.h"
#include "core/cpu_run.h"
#include "core/host_frame.h"
#include "gl/dynres_control.h"
#include "gl/gl_present.h"
#include "gl/gl_renderer.h"
#include "gl/gl_wide.h"
#include "gpu/renderer.h"
#include "launch_test_util.h"

namespace present_wiring {

// Runs whose checks read only the start-up lines end after this frame.
constexpr uint64_t kStartupFrames = 3;

// What the frame hooks saw; a run ends after frame stop_at (each case
// sets the last frame its checks read, 60 by default).
struct Seen {
  uint64_t stop_at = 60;
  int swap_interval = -3;
  int renderer = -1;
  PresentDisplayOrigin origin;
  bool idle_before_guard = false, idle_after_guard = true;
  int source_polls = 0;
  uint64_t presents_before_stall = 0, presents_after_stall = 0;
  int held_kind = -1;
  bool stall_at_frame = false, shot_at_stall = false;
  int scratch_w = -1, scratch_h = -1;
  int wide_path = -2;
  bool until_dynres_window = false;  // end once a governor judged a window
  uint64_t dynres_windows = 0;
};
inline Seen g_seen;

inline void probe() {
  if (host_frame_number == 20) {
    g_seen.swap_interval = get_swap_interval();
    g_seen.renderer = renderer_active_type();
    gl_window_scratch_size(&g_seen.scratch_w, &g_seen.scratch_h);
  }
  if (host_frame_number == 50) g_seen.origin = present_display_origin();
  if (g_seen.until_dynres_window) {
    g_seen.dynres_windows = dynres_main_governor().windows + dynres_rt_governor().windows;
    if (g_seen.dynres_windows > 0) psx_cpu_request_stop();
  }
  if (host_frame_number >= g_seen.stop_at) psx_cpu_request_stop();
}

class PresentWiringTest : public LaunchTest {
 protected:
  void SetUp() override {
    LaunchTest::SetUp();
    unsetenv("PSX_HEADLESS");
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    // A panel that matches the guest's NTSC cadence: driver vsync applies
    // unless it is turned off.
    setenv("PSX_HOST_REFRESH_HZ", "59.94", 1);
    g_seen = Seen{};
    app_frame_hooks_clear();
    app_frame_hook_add(probe);
    app_accessors_reset();
  }
  void TearDown() override {
    app_frame_hooks_clear();
    for (const char* v : {"PSX_HOST_REFRESH_HZ", "PSX_VSYNC", "PSX_RENDER_THREAD", "PSX_PRESENT_THREAD", "PSX_FRAME_INTERPOLATION",
                          "PSX_FRAME_GEN", "PSX_DYNRES", "PSX_DYNRES_MIN", "PSX_INTERNAL_RESOLUTION", "PSX_GL_HIRES_WINDOW",
                          "PS1_VORLUNE_HD_TEXTURE_ROOT", "PS1_VORLUNE_HD_REPLACEMENTS", "PS1_VORLUNE_HD_DUMP"})
      unsetenv(v);
    host_frame_reset();
    LaunchTest::TearDown();
  }
  LaunchRun run_gl() {
    host_frame_reset();   // the render thread's first-frame check runs again
    app_launch_count = 0;  // each run a first launch (a relaunch keeps the first one's presentation)
    return run_app({"--hidden-window", "--renderer", "opengl", "--disc", TW_DEMO_CUE, TW_BOOTROM});
  }
};

#define SKIP_WITHOUT_GL(r)                                                                   \
  if ((r).out.find("tarnwheel: GL GPU pipeline ready") == std::string::npos)                 \
  GTEST_SKIP() << "no OpenGL 3.3 context on this machine"

}  // namespace present_wiring
