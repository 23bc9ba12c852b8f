// A boot failure also shows on the screen: the boot ROM turns the display
// dark red while it stops (here: an empty drive).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "app/machine.h"
#include "core/cpu_run.h"
#include "gpu/display.h"
#include "system_test_support.h"

namespace {

// Carries state from the TTY listener to the frame hook, then to the test once the run has
// stopped; rgb stays black unless a pixel was sampled.
struct FailureRun {
  bool failed = false;
  uint64_t failed_at = 0;
  uint8_t rgb[3] = {};
  std::string tty;
};
FailureRun g_run;

void on_line(const char* line) {
  g_run.tty += line;
  g_run.tty += '\n';
  // Compares just the 12 characters of the prefix, so whatever message follows still counts.
  if (std::strncmp(line, "boot: error:", 12) == 0) g_run.failed = true;
}

bool frame_work() {
  const uint64_t f = machine_frame_count();
  if (g_run.failed && g_run.failed_at == 0) g_run.failed_at = f;
  // Samples two frames after the hook first sees the failure, e.g. at 42 for 40, leaving time for
  // the red to reach the display.
  if (g_run.failed_at != 0 && f >= g_run.failed_at + 2) {
    PsxDisplayInfo info{};
    info.width = 320;
    info.height = 240;
    psx_gpu_read_display_pixel(&info, 160, 120, &g_run.rgb[0], &g_run.rgb[1], &g_run.rgb[2]);
    return true;
  }
  // Without an error line the run ends at frame 600, and the test fails instead of hanging.
  return f >= 600;
}
void on_frame() {
  if (frame_work()) psx_cpu_request_stop();
}

TEST(BootFailure, ScreenTurnsRed) {
  systest::TempDir dir;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  static Machine machine;
  machine.set_tty_listener(on_line);
  machine.set_frame_hook(on_frame);
  char error[512] = "";
  ASSERT_TRUE(machine.power_on(TW_BOOTROM, nullptr, error, sizeof error)) << error;
  machine.run();
  ASSERT_TRUE(g_run.failed) << g_run.tty;
  EXPECT_GT(g_run.rgb[0], 0x50) << g_run.tty;
  EXPECT_EQ(g_run.rgb[1], 0);
  EXPECT_EQ(g_run.rgb[2], 0);
}

}  // namespace
