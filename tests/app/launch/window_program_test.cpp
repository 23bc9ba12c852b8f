// The whole program in a hidden window: app_main opens the window and the
// audio device, the host frame presents every VBlank through SDL's 2D
// renderer, and a present shot asked for during the run lands in the
// screenshots folder of the writable-state folder.
#include <gtest/gtest.h>

#include "app/frame/accessors.h"
#include "app/frame/runtime_settings.h"
#include "app/launch/timing.h"
#include "app/launch/window.h"
#include "core/cpu_run.h"
#include "core/dispatch_miss.h"
#include "core/host_frame.h"
#include "launch_test_util.h"
#include "platform/sdl/sdl_host.h"

namespace {

void stop_at_frame_60() {
  if (host_frame_number == 50) app_present_shot_request("run-frame50.png");
  if (host_frame_number >= 60) psx_cpu_request_stop();
}

// A switch of the display aspect in the game: the window's size after it.
struct AspectSeen {
  bool entered = false;
  int wide_w = 0, wide_h = 0, back_w = 0, back_h = 0;
};
AspectSeen g_aspect;

void switch_aspect() {
  const uint64_t f = host_frame_number;
  if (f == 60) {
    // Past the game's entry (the aspect applies from there on).
    g_aspect.entered = psx_dispatch_game_entered() != 0 && !app_frontend_settings().game_entry_hold;
    app_mod_set_display_aspect(16, 9, 0);
  }
  if (f == 62) sdl_host_window_size(app_window(), &g_aspect.wide_w, &g_aspect.wide_h);
  if (f == 64) app_mod_set_display_aspect(4, 3, 0);
  if (f == 66) sdl_host_window_size(app_window(), &g_aspect.back_w, &g_aspect.back_h);
  if (f >= 66) psx_cpu_request_stop();
}

class WindowProgramTest : public LaunchTest {
 protected:
  void SetUp() override {
    LaunchTest::SetUp();
    use_hidden_window();
  }
};

}  // namespace

TEST_F(WindowProgramTest, HiddenWindowRunPresentsEveryFrameAndWritesTheShot) {
  app_frame_hooks_clear();
  app_frame_hook_add(stop_at_frame_60);
  app_accessors_reset();
  const LaunchRun r = run_app({"--hidden-window", "--renderer", "software", "--disc", TW_DEMO_CUE, TW_BOOTROM});
  app_frame_hooks_clear();
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("VORLUNE_DISPLAY renderer=0 requested_scale=1\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("tarnwheel: headless frontend enabled"), std::string::npos);
  EXPECT_EQ(host_frame_number, 60u);
  // Every frame presented (blank while the display was off, then pictures)
  // but the last: the stop request inside its frame hook ends the run there.
  ASSERT_EQ(app_present_ring_count(), 59u);
  PresentRingEntry first{}, last{};
  ASSERT_TRUE(app_present_ring_get(0, &first));
  EXPECT_EQ(first.frame, 1u);
  ASSERT_TRUE(app_present_ring_get(58, &last));
  EXPECT_EQ(last.frame, 59u);
  EXPECT_EQ(last.width, 320);
  EXPECT_EQ(last.lines, 240);
  EXPECT_TRUE(app_present_shot_wrote());
  EXPECT_TRUE(std::filesystem::is_regular_file(exe_dir() / "screenshots" / "run-frame50.png"));
  EXPECT_EQ(app_window(), nullptr);  // closed at the run end
}

// The window shows the picture's aspect: switched to 16:9 in the game, a
// 640 x 480 window keeps its height and widens; back at 4:3 it narrows again.
TEST_F(WindowProgramTest, AspectSwitchReshapesTheWindow) {
  write("exe/game.toml",
        "[game]\nname = \"Demo\"\nid = \"SLUS-00000\"\nexe = \"game.exe\"\nload_address = \"80010000\"\n"
        "entry_pc = \"80010000\"\ntext_size = \"1000\"\nstack_base = \"801FFFF0\"\n[recompiler]\nseeds = "
        "\"seeds.txt\"\n");
  write("exe/seeds.txt", "");
  g_aspect = AspectSeen{};
  app_frame_hooks_clear();
  app_frame_hook_add(switch_aspect);
  setenv("PS1_VORLUNE_WINDOW_WIDTH", "640", 1);
  setenv("PS1_VORLUNE_WINDOW_HEIGHT", "480", 1);
  const LaunchRun r = run_app({"--hidden-window", "--renderer", "software", "--disc", TW_DEMO_CUE, TW_BOOTROM});
  unsetenv("PS1_VORLUNE_WINDOW_WIDTH");
  unsetenv("PS1_VORLUNE_WINDOW_HEIGHT");
  app_frame_hooks_clear();
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  ASSERT_TRUE(g_aspect.entered) << "the game had not started by frame 60";
  EXPECT_EQ(g_aspect.wide_w, 853);
  EXPECT_EQ(g_aspect.wide_h, 480);
  EXPECT_NE(r.out.find("tarnwheel: window 640x480 -> 853x480 for the 16:9 picture\n"), std::string::npos) << r.out;
  EXPECT_EQ(g_aspect.back_w, 640);
  EXPECT_EQ(g_aspect.back_h, 480);
}
