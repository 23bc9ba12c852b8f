// The demo disc in a hidden window, once with the software renderer and once
// with the OpenGL renderer at scale 1: the shot of frame 90 presented through
// OpenGL is the software picture, pixel for pixel.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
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
#include "gl/gl_present.h"
#include "gl/gl_renderer.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "state/netplay_options.h"
#include "../../support/png_read.h"
#include "../../support/temp_dir.h"

namespace {

constexpr uint64_t kShotFrame = 90;
uint64_t g_frames = 0;

void counting_callback() {
  if (host_frame_number + 1 == kShotFrame) app_present_shot_request("demo.png");
  host_frame_vblank_callback();
  if (++g_frames >= kShotFrame) psx_cpu_request_stop();
}

struct Shot {
  bool ok = false;
  int renderer = -1;
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  std::string why;
};

// One run of the demo to frame 90 in a 640 x 480 hidden window.
Shot run_demo(int renderer) {
  Shot s;
  tw_test::TempDir dir;
  if (chdir(dir.path().c_str()) != 0) return s;
  setenv("SDL_VIDEODRIVER", "offscreen", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  setenv("PS1_VORLUNE_WINDOW_WIDTH", "640", 1);
  setenv("PS1_VORLUNE_WINDOW_HEIGHT", "480", 1);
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
  c.scale = 1;
  renderer_set_scale(1);
  g_frames = 0;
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
  s.ok = app_present_shot_wrote() &&
         tw_test::read_png_rgb((dir.path() / "screenshots" / "demo.png").string(), &s.w, &s.h, &s.rgb);
  if (const char* keep = std::getenv("TW_KEEP_SHOT")) {
    std::filesystem::copy_file(dir.path() / "screenshots" / "demo.png",
                               std::string(keep) + (renderer == RENDERER_OPENGL ? ".gl.png" : ".sw.png"),
                               std::filesystem::copy_options::overwrite_existing);
  }
  launch_close_window();
  return s;
}

}  // namespace

TEST(PresentGlDemo, OpenGlPictureEqualsTheSoftwarePicture) {
  const Shot sw = run_demo(RENDERER_SOFTWARE);
  ASSERT_TRUE(sw.ok) << sw.why;
  ASSERT_EQ(sw.renderer, RENDERER_SOFTWARE);
  const uint64_t presents_before = present_stats().presents;
  const Shot gl = run_demo(RENDERER_OPENGL);
  if (gl.renderer != RENDERER_OPENGL) GTEST_SKIP() << "no OpenGL 3.3 context on this machine";
  ASSERT_TRUE(gl.ok) << gl.why;
  EXPECT_GT(present_stats().presents, presents_before);
  ASSERT_EQ(gl.w, 640);
  ASSERT_EQ(gl.h, 480);
  ASSERT_EQ(sw.w, gl.w);
  ASSERT_EQ(sw.h, gl.h);
  int first_diff = -1;
  for (size_t i = 0; i < gl.rgb.size() && first_diff < 0; ++i)
    if (gl.rgb[i] != sw.rgb[i]) first_diff = static_cast<int>(i / 3);
  EXPECT_EQ(first_diff, -1) << "first different pixel at x=" << first_diff % gl.w << " y=" << first_diff / gl.w;
  // Not a blank picture: the top and bottom rows differ.
  EXPECT_NE(0, std::memcmp(&gl.rgb[4 * 3], &gl.rgb[(static_cast<size_t>(470) * gl.w + 4) * 3], 3));
}
