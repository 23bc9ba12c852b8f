// The demo disc booted by the boot ROM in this process: its frames show the
// shaded background, the title text from the VRAM font and the cube, and
// the picture moves from frame to frame. The ordering tables went through
// DMA and the VBlank interrupt paced the frames (the demo says so on the
// TTY when either did not work).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/machine.h"
#include "bus/pad.h"
#include "core/cpu_run.h"
#include "../support/demo_picture.h"
#include "system_test_support.h"

namespace {

constexpr uint64_t kFirst = 90, kSecond = 100;
constexpr int kW = tw_test::kDemoWidth, kH = tw_test::kDemoHeight;

struct Capture {
  tw_test::DemoPicture first, second;
  std::string tty;
};
Capture g_cap;

bool frame_hook_work() {
  const uint64_t f = machine_frame_count();
  if (f == kFirst) g_cap.first = tw_test::grab_demo_picture();
  if (f == kSecond) g_cap.second = tw_test::grab_demo_picture();
  return f >= kSecond;
}
void frame_hook() {
  if (frame_hook_work()) psx_cpu_request_stop();
}
void tty_line(const char* line) {
  g_cap.tty += line;
  g_cap.tty += '\n';
}

TEST(Demo, FramesShowBackgroundTextAndTheTurningCube) {
  systest::TempDir dir;  // crash files, if any, land there
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  static Machine machine;
  machine.set_tty_listener(tty_line);
  machine.set_frame_hook(frame_hook);
  char error[512] = "";
  ASSERT_TRUE(machine.power_on(TW_BOOTROM, TW_DEMO_CUE, error, sizeof error)) << error;
  machine.run();
  ASSERT_EQ(machine_frame_count(), kSecond) << g_cap.tty;
  ASSERT_EQ(g_cap.first.size(), size_t(kW * kH));
  ASSERT_EQ(g_cap.second.size(), size_t(kW * kH));
  EXPECT_NE(g_cap.tty.find("demo: textures uploaded, running"), std::string::npos) << g_cap.tty;
  EXPECT_EQ(g_cap.tty.find("did not clear the ordering table"), std::string::npos) << g_cap.tty;
  // Frames are paced by the VBlank interrupt through the kernel's chain.
  EXPECT_EQ(g_cap.tty.find("no VBlank interrupt arrived"), std::string::npos) << g_cap.tty;

  const auto& a = g_cap.first;
  auto at = [&](int x, int y) { return a[y * kW + x]; };
  // Background: blue above, red below (Gouraud-shaded quad).
  EXPECT_GT(at(4, 4)[2], at(4, 4)[0] + 24) << int(at(4, 4)[0]) << "," << int(at(4, 4)[2]);
  EXPECT_GT(at(4, 236)[0], at(4, 236)[2] + 24) << int(at(4, 236)[0]) << "," << int(at(4, 236)[2]);
  // Title: the top bar of the 'T' of "TARNWHEEL" (glyph at x 96, y 16),
  // white font texels tinted by the sprite colour; the pixel left of it is
  // the background.
  EXPECT_GT(at(98, 16)[0], 200);
  EXPECT_GT(at(98, 16)[1], 200);
  EXPECT_LT(at(96, 16)[1], 80);
  // The cube covers the centre: its lit texture, not the background row.
  const auto centre = at(160, 120), side = at(4, 120);
  const int diff = std::abs(centre[0] - side[0]) + std::abs(centre[1] - side[1]) + std::abs(centre[2] - side[2]);
  EXPECT_GT(diff, 30);

  // Ten frames later the cube has turned: many pixels around the centre
  // changed, while the title stayed.
  int changed = 0;
  for (int y = 40; y < 200; ++y)
    for (int x = 60; x < 260; ++x)
      if (a[y * kW + x] != g_cap.second[y * kW + x]) ++changed;
  EXPECT_GT(changed, 2000);
  EXPECT_EQ(g_cap.second[16 * kW + 98], at(98, 16));
}

// Pad 1 steers the cube: with LEFT held from power-on the picture at the
// same frame differs from the one of a run without a pad. Also shows that
// a second power-on in the same process starts the console afresh.
TEST(Demo, PadOneTurnsTheCube) {
  systest::TempDir dir;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  static Machine machine;
  machine.set_tty_listener(tty_line);
  machine.set_frame_hook(frame_hook);
  char error[512] = "";
  tw_test::DemoPicture pictures[2];
  std::string tty[2];
  for (int run = 0; run < 2; ++run) {
    g_cap = Capture{};
    ASSERT_TRUE(machine.power_on(TW_BOOTROM, TW_DEMO_CUE, error, sizeof error)) << error;
    if (run == 1) {
      psx_pad_set_connected(0, 1);
      psx_pad_set_buttons(0, static_cast<uint16_t>(~(1u << 7)));  // LEFT held (active low)
    }
    machine.run();
    ASSERT_EQ(machine_frame_count(), kSecond) << g_cap.tty;
    pictures[run] = g_cap.second;
    tty[run] = g_cap.tty;
  }
  EXPECT_EQ(tty[0].find("demo: pad 1 connected"), std::string::npos) << tty[0];
  EXPECT_NE(tty[1].find("demo: pad 1 connected"), std::string::npos) << tty[1];
  int changed = 0;
  for (int y = 40; y < 200; ++y)
    for (int x = 60; x < 260; ++x)
      if (pictures[0][y * kW + x] != pictures[1][y * kW + x]) ++changed;
  EXPECT_GT(changed, 2000);
  // Everything but the cube is the same picture.
  EXPECT_EQ(pictures[0][16 * kW + 98], pictures[1][16 * kW + 98]);
  EXPECT_EQ(pictures[0][4 * kW + 4], pictures[1][4 * kW + 4]);
}

}  // namespace
