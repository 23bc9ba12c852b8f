// Runs the demo disc in a hidden window with a chosen renderer and keeps the
// present shot staged for frame 90.
#pragma once
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/frame/accessors.h"
#include "app/frame/host_frame.h"
#include "app/launch/devices.h"
#include "app/launch/netplay_gate.h"
#include "app/launch/window.h"
#include "app/machine.h"
#include "core/cpu_run.h"
#include "core/host_frame.h"
#include "gl/gl_rt_ring.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "state/netplay_options.h"
#include "../../support/png_read.h"
#include "../../support/temp_dir.h"

namespace gl_demo {

constexpr uint64_t kShotFrame = 90;
inline uint64_t g_frames = 0, g_last_frame = kShotFrame;
// The frame whose picture the run's shot keeps (kShotFrame unless a test
// that needs fewer frames sets an earlier one, and puts it back).
inline uint64_t g_shot_frame = kShotFrame;
// Called after every frame when set (tests that act in the middle of a run).
inline void (*g_after_frame)(uint64_t frame) = nullptr;
// Called before each frame with the frame number about to run (tests that
// change the window mid-run); null for none.
inline void (*g_before_frame)(uint64_t frame) = nullptr;
// Non-zero: the render thread's clock is stepped by this many nanoseconds
// twice after every frame (two refreshes of a 120 Hz panel), so that what
// it generates does not depend on how busy the machine is.
inline uint64_t g_step_ns = 0;

inline void counting_callback() {
  if (g_before_frame) g_before_frame(host_frame_number + 1);
  if (host_frame_number + 1 == g_shot_frame) app_present_shot_request("demo.png");
  host_frame_vblank_callback();
  ++g_frames;
  if (g_step_ns) {
    render_thread_step_clock(g_step_ns);
    render_thread_step_clock(g_step_ns);
  }
  if (g_after_frame) g_after_frame(g_frames);
  if (g_frames >= g_last_frame) psx_cpu_request_stop();
}

struct Shot {
  bool ok = false;
  std::vector<std::string> files;  // the screenshots folder, sorted
  int renderer = -1;
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  std::vector<uint16_t> vram;  // VRAM as the command processor reads it after the run
  std::string why;
};

// One run of the demo to last_frame in a hidden window (640 x 480 unless
// given), a shot staged for frame g_shot_frame.
inline Shot run_demo(int renderer, uint64_t last_frame = kShotFrame, int scale = 1, int window_w = 640,
                     int window_h = 480) {
  Shot s;
  tw_test::TempDir dir;
  if (chdir(dir.path().c_str()) != 0) return s;
  setenv("SDL_VIDEODRIVER", "offscreen", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  setenv("PS1_VORLUNE_WINDOW_WIDTH", std::to_string(window_w).c_str(), 1);
  setenv("PS1_VORLUNE_WINDOW_HEIGHT", std::to_string(window_h).c_str(), 1);
  static Machine machine;
  char error[512] = "";
  if (!machine.power_on(TW_BOOTROM, TW_DEMO_CUE, error, sizeof error)) {
    s.why = error;
    return s;
  }
  LaunchDeviceConfig c;
  c.state_dir = dir.path().string();
  c.boot_disc = TW_DEMO_CUE;
  c.hidden_window = true;
  c.output_smoothing = false;
  c.renderer = renderer;
  c.scale = scale;
  renderer_set_scale(scale);
  g_frames = 0;
  g_last_frame = last_frame;
  app_accessors_reset();
  if (launch_start_devices(c) != 0 || launch_open_window(c) != 0) {
    s.why = "the window did not open";
    return s;
  }
  s.renderer = renderer_active_type();
  app_set_screenshot_root(dir.path().string());
  NetplayOptions offline;
  netplay_options_defaults(&offline);
  netplay_gate_run(offline, NetplayGateFacts{});
  psx_gpu_set_frame_callback(counting_callback);
  machine.run();
  s.vram.resize(1024 * 512);
  renderer_vram_transfer_out(0, 0, 1024, 512, s.vram.data());
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "screenshots", ec))
    s.files.push_back(e.path().filename().string());
  std::sort(s.files.begin(), s.files.end());
  s.ok = app_present_shot_wrote() &&
         tw_test::read_png_rgb((dir.path() / "screenshots" / "demo.png").string(), &s.w, &s.h, &s.rgb);
  if (const char* keep = std::getenv("TW_KEEP_SHOT")) {
    std::filesystem::copy_file(dir.path() / "screenshots" / "demo.png",
                               std::string(keep) + (renderer == RENDERER_OPENGL ? ".gl.png" : ".sw.png"),
                               std::filesystem::copy_options::overwrite_existing, ec);
  }
  launch_close_window();
  return s;
}

}  // namespace gl_demo
