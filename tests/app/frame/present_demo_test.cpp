// The demo disc in a hidden window with the software renderer: the host
// frame presents every VBlank, and a present shot staged at frame 90 holds
// the display area read out of VRAM, scaled into the window.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/frame/accessors.h"
#include "app/frame/host_frame.h"
#include "app/frame/present.h"
#include "app/frame/runtime_settings.h"
#include "app/launch/devices.h"
#include "app/launch/netplay_gate.h"
#include "app/launch/window.h"
#include "app/machine.h"
#include "state/netplay_options.h"
#include "core/cpu_run.h"
#include "core/host_frame.h"
#include "gpu/display.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "gte/widescreen.h"
#include "../../support/png_read.h"
#include "../../support/temp_dir.h"

namespace {

constexpr uint64_t kShotFrame = 90, kLastFrame = 90;
uint64_t g_frames = 0;
bool g_shot_staged = false;

// Stops the run after the frame that took the shot.
void counting_callback() {
  if (host_frame_number + 1 == kShotFrame) g_shot_staged = app_present_shot_request("demo-frame90.png");
  host_frame_vblank_callback();
  if (++g_frames >= kLastFrame) psx_cpu_request_stop();
}

}  // namespace

TEST(PresentDemo, HiddenWindowShotMatchesTheDisplayAreaInVram) {
  tw_test::TempDir dir;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  setenv("SDL_VIDEODRIVER", "offscreen", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  setenv("PS1_VORLUNE_WINDOW_WIDTH", "640", 1);
  setenv("PS1_VORLUNE_WINDOW_HEIGHT", "480", 1);

  static Machine machine;
  char error[512] = "";
  ASSERT_TRUE(machine.power_on(TW_BOOTROM, TW_DEMO_CUE, error, sizeof error)) << error;
  LaunchDeviceConfig c;
  c.state_dir = dir.path().string();
  c.boot_disc = TW_DEMO_CUE;
  c.hidden_window = true;
  c.output_smoothing = false;  // nearest: every display pixel is a 2x2 block
  renderer_set_scale(1);
  ASSERT_EQ(launch_start_devices(c), 0);
  ASSERT_EQ(launch_open_window(c), 0);
  app_set_screenshot_root(dir.path().string());
  NetplayOptions offline;
  netplay_options_defaults(&offline);
  ASSERT_EQ(netplay_gate_run(offline, NetplayGateFacts{}), NetplayGateResult::kOffline);
  psx_gpu_set_frame_callback(counting_callback);  // the host frame, counted
  machine.run();

  ASSERT_EQ(g_frames, kLastFrame);
  ASSERT_TRUE(g_shot_staged);
  EXPECT_TRUE(app_present_shot_wrote());
  EXPECT_EQ(app_present_shot_seq(), 1u);
  PresentRingEntry last{};
  ASSERT_TRUE(app_present_ring_get(app_present_ring_count() - 1, &last));
  EXPECT_EQ(last.kind, 1);  // native43: the BIOS-intro hold or a vanilla frame

  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  ASSERT_TRUE(tw_test::read_png_rgb((dir.path() / "screenshots" / "demo-frame90.png").string(), &w, &h, &rgb));
  ASSERT_EQ(w, 640);
  ASSERT_EQ(h, 480);
  PsxDisplayInfo info{};
  ws_get_display_info(&info);
  ASSERT_EQ(info.width, 320);
  ASSERT_EQ(info.height, 240);
  int mismatches = 0;
  for (int y = 0; y < info.height; ++y) {
    for (int x = 0; x < info.width; ++x) {
      const uint32_t want = psx_gpu_display_pixel_argb(&info, x, y);
      const uint8_t* got = &rgb[(static_cast<size_t>(2 * y + 1) * w + 2 * x + 1) * 3];
      if (got[0] != ((want >> 16) & 0xFF) || got[1] != ((want >> 8) & 0xFF) || got[2] != (want & 0xFF)) ++mismatches;
    }
  }
  EXPECT_EQ(mismatches, 0);
  // Not a blank picture: the demo's background changes from top to bottom.
  EXPECT_NE(psx_gpu_display_pixel_argb(&info, 4, 4), psx_gpu_display_pixel_argb(&info, 4, 236));
  if (const char* keep = std::getenv("TW_KEEP_SHOT")) {
    std::filesystem::copy_file(dir.path() / "screenshots" / "demo-frame90.png", keep,
                               std::filesystem::copy_options::overwrite_existing);
  }
  launch_close_window();
}
