// The whole program in a hidden window: app_main opens the window and the
// audio device, the host frame presents every VBlank through SDL's 2D
// renderer, and a present shot asked for during the run lands in the
// screenshots folder of the writable-state folder.
#include <gtest/gtest.h>

#include "app/frame/accessors.h"
#include "app/launch/timing.h"
#include "app/launch/window.h"
#include "core/cpu_run.h"
#include "core/host_frame.h"
#include "launch_test_util.h"

namespace {

void stop_at_frame_60() {
  if (host_frame_number == 50) app_present_shot_request("run-frame50.png");
  if (host_frame_number >= 60) psx_cpu_request_stop();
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
