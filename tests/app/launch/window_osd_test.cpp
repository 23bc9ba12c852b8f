// On-screen text, scanlines and save states in the window, for both
// renderers: the demo runs in a hidden 640 x 480 window, keys are pushed
// into SDL's event queue like key presses, and the present shots show the
// notice ("FPS readout on", at the right), the frame-rate line (top left)
// and darkened window rows over the picture; a second F6 takes the
// scanlines off again. F7 and S save slot 1 of the demo disc (no game.toml)
// with its notice, and the next run loads it at start-up at once. Switching
// the frame-rate readout off gives the window its own title back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "app/frame/accessors.h"
#include "app/frame/reports.h"
#include "app/ui/savestate_menu.h"
#include "app/launch/timing.h"
#include "app/launch/window.h"
#include "core/cpu_run.h"
#include "core/host_frame.h"
#include "launch_test_util.h"
#include "state/savestate_slots.h"
#include "platform/sdl/sdl_host.h"
#include "support/png_read.h"

namespace {

constexpr int32_t kF6 = 0x4000003F, kF7 = 0x40000040, kKeyF = 0x66, kKeyS = 0x73;
constexpr int kW = 640, kH = 480;

void press(int32_t keycode) {
  HostEvent e;
  e.type = HostEventType::kKeyDown;
  e.keycode = keycode;
  sdl_host_push_event(e);
  e.type = HostEventType::kKeyUp;
  sdl_host_push_event(e);
}

void script() {
  switch (host_frame_number) {
    case 100: app_present_shot_request("before.png"); break;
    case 102:
      press(kF6);
      press(kKeyF);
      break;
    case 106: app_present_shot_request("on.png"); break;
    case 108: press(kF6); break;
    case 112: app_present_shot_request("off.png"); break;
    default: break;
  }
  if (host_frame_number >= 116) psx_cpu_request_stop();
}

uint64_t g_loaded_at = 0;
std::thread g_hand;

void save_script() {
  switch (host_frame_number) {
    case 100:
      // The menu holds the game until a key closes it: S comes from a
      // second hand once the menu is open.
      press(kF7);
      g_hand = std::thread([] {
        for (int i = 0; i < 6000 && !savestate_menu_is_open(); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        press(kKeyS);
      });
      break;
    case 104: app_present_shot_request("saved.png"); break;
    default: break;
  }
  if (host_frame_number >= 106) psx_cpu_request_stop();
}

void load_script() {
  if (g_loaded_at == 0 && !savestate_request_pending()) g_loaded_at = host_frame_number;
  if (host_frame_number >= 20) psx_cpu_request_stop();
}

// The readout on at frame 10; once the title carries the game's rate it is
// switched off again, and two frames later the title is read back.
std::string g_title_before, g_title_on, g_title_off;
uint64_t g_fps_off_at = 0;
void fps_script() {
  const char* t = sdl_host_window_title(app_window());
  const std::string title = t ? t : "";
  if (host_frame_number == 5) g_title_before = title;
  if (host_frame_number == 10) press(kKeyF);
  if (host_frame_number > 10 && g_fps_off_at == 0 && title.find("  [Game ") != std::string::npos) {
    g_title_on = title;
    press(kKeyF);
    g_fps_off_at = host_frame_number;
  }
  if (g_fps_off_at != 0 && host_frame_number == g_fps_off_at + 2) g_title_off = title;
  // At most a few seconds of the demo, whatever its pace.
  if ((g_fps_off_at != 0 && host_frame_number > g_fps_off_at + 2) || host_frame_number >= 5000) psx_cpu_request_stop();
}

struct Shot {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  const uint8_t* at(int x, int y) const { return &rgb[(static_cast<size_t>(y) * w + x) * 3]; }
  // Pure white pixels (the on-screen text) in a rectangle.
  int white(int x0, int y0, int x1, int y1) const {
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) n += at(x, y)[0] == 255 && at(x, y)[1] == 255 && at(x, y)[2] == 255;
    return n;
  }
  // Picture rows (window rows 2k, 2k+1 show native line k) one of which is
  // clearly darker than the other, over the middle of the picture.
  int darkened_pairs() const {
    int n = 0;
    for (int y = 120; y + 1 < 360; y += 2) {
      long even = 0, odd = 0;
      for (int x = 40; x < 600; ++x) {
        even += at(x, y)[0] + at(x, y)[1] + at(x, y)[2];
        odd += at(x, y + 1)[0] + at(x, y + 1)[1] + at(x, y + 1)[2];
      }
      n += odd * 10 < even * 7 || even * 10 < odd * 7;
    }
    return n;
  }
};

class WindowOsdTest : public LaunchTest, public testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    LaunchTest::SetUp();
    use_hidden_window(640, 480);
    host_frame_reports_reset();  // the frame-rate readout starts off
  }
  Shot shot(const char* name) {
    Shot s;
    const std::string path = (exe_dir() / "screenshots" / name).string();
    EXPECT_TRUE(tw_test::read_png_rgb(path, &s.w, &s.h, &s.rgb)) << path;
    return s;
  }
};

}  // namespace

TEST_P(WindowOsdTest, NoticeFrameRateLineAndScanlinesShowOverThePicture) {
  const std::string renderer = GetParam();
  app_frame_hooks_clear();
  app_frame_hook_add(script);
  const LaunchRun r = run_app({"--hidden-window", "--renderer", renderer, "--disc", TW_DEMO_CUE, TW_BOOTROM});
  app_frame_hooks_clear();
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  if (renderer == "opengl" && r.out.find("VORLUNE_DISPLAY renderer=opengl ") == std::string::npos)
    GTEST_SKIP() << "no OpenGL context here";

  const Shot before = shot("before.png"), on = shot("on.png"), off = shot("off.png");
  ASSERT_EQ(on.w, kW);
  ASSERT_EQ(on.h, kH);
  ASSERT_EQ(before.w, kW);
  ASSERT_EQ(off.w, kW);
  // The frame-rate line: a box at (8, 8), 16 pixels high.
  EXPECT_EQ(before.white(8, 8, 120, 24), 0);
  EXPECT_GT(on.white(8, 8, 120, 24), 40);
  // The notice "FPS readout on" (14 characters, a box 120 x 16): at the
  // right, centred vertically.
  const int toast_x = kW - 120 - 8, toast_y = (kH - 16) / 2;
  EXPECT_EQ(before.white(toast_x, toast_y, kW - 8, toast_y + 16), 0);
  EXPECT_GT(on.white(toast_x, toast_y, kW - 8, toast_y + 16), 60);
  // Scanlines: with them nearly every line pair is darker below; before and
  // after, none is.
  EXPECT_EQ(before.darkened_pairs(), 0);
  EXPECT_GT(on.darkened_pairs(), 100);
  EXPECT_EQ(off.darkened_pairs(), 0);
}

TEST_P(WindowOsdTest, SaveStateOfTheDemoDiscShowsItsNoticeAndLoadsAtOnce) {
  const std::string renderer = GetParam();
  app_frame_hooks_clear();
  app_frame_hook_add(save_script);
  const LaunchRun saved = run_app({"--hidden-window", "--renderer", renderer, "--disc", TW_DEMO_CUE, TW_BOOTROM});
  app_frame_hooks_clear();
  if (g_hand.joinable()) g_hand.join();
  ASSERT_EQ(saved.code, 0) << saved.out << saved.err;
  if (renderer == "opengl" && saved.out.find("VORLUNE_DISPLAY renderer=opengl ") == std::string::npos)
    GTEST_SKIP() << "no OpenGL context here";
  EXPECT_NE(saved.err.find("savestate: SAVED slot 1 @ pc=0x"), std::string::npos) << saved.err;
  // "Saved slot 1" (12 characters, a box 104 x 16) at the right.
  const Shot shown = shot("saved.png");
  ASSERT_EQ(shown.w, kW);
  const int toast_x = kW - 104 - 8, toast_y = (kH - 16) / 2;
  EXPECT_GT(shown.white(toast_x, toast_y, kW - 8, toast_y + 16), 60);

  g_loaded_at = 0;
  app_frame_hook_add(load_script);
  setenv("PSX_LOAD_SLOT", "1", 1);
  const LaunchRun loaded = run_app({"--hidden-window", "--renderer", renderer, "--disc", TW_DEMO_CUE, TW_BOOTROM});
  unsetenv("PSX_LOAD_SLOT");
  app_frame_hooks_clear();
  ASSERT_EQ(loaded.code, 0) << loaded.err;
  EXPECT_NE(loaded.err.find("savestate: LOADED slot 1 -> resuming pc=0x"), std::string::npos) << loaded.err << loaded.out;
  EXPECT_GE(g_loaded_at, 1u);
  EXPECT_LE(g_loaded_at, 2u) << "the load waited for frames";
}

TEST_P(WindowOsdTest, FpsReadoutOffGivesTheWindowItsTitleBack) {
  const std::string renderer = GetParam();
  g_title_before.clear();
  g_title_on.clear();
  g_title_off.clear();
  g_fps_off_at = 0;
  app_frame_hooks_clear();
  app_frame_hook_add(fps_script);
  const LaunchRun r = run_app({"--hidden-window", "--renderer", renderer, "--disc", TW_DEMO_CUE, TW_BOOTROM});
  app_frame_hooks_clear();
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  ASSERT_FALSE(g_title_before.empty());
  ASSERT_NE(g_fps_off_at, 0u) << "the readout never reached the title";
  EXPECT_EQ(g_title_on.rfind(g_title_before + "  [Game ", 0), 0u) << g_title_on;
  EXPECT_EQ(g_title_off, g_title_before);
}

INSTANTIATE_TEST_SUITE_P(Renderers, WindowOsdTest, testing::Values("software", "opengl"));
