// Device start-up: controller sources, an unmountable disc, and a disc that
// mounts with its region.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "../../support/temp_dir.h"
#include "app/launch/devices.h"
#include "cdrom/cdrom.h"

// Runs launch_parse_controller_source over a table of setting texts, then launch_start_devices on
// one bad and one good disc. Each start gets its own temporary state folder and is judged by its
// return value (1 ends the launch, 0 goes on) and by the text captured from standard error or
// output.
TEST(DeviceStartup, ControllerSources) {
  struct Case {
    const char* text;
    int kind;
    // Filled only when the text is no keyword: blanks at both ends are dropped, and the long name
    // keeps its first 39 characters.
    const char* wanted;
  } cases[] = {
      {"", 0, ""},          {" None ", 0, ""},       {"KEYBOARD", 1, ""},
      {"auto", 2, ""},      {"Gamepad", 2, ""},      {"controller", 2, ""},
      {"  8BitDo Pro 2 ", 2, "8BitDo Pro 2"},
      {"A very long controller name that goes past forty characters", 2, "A very long controller name that goes p"},
  };
  for (const Case& c : cases) {
    const LaunchControllerSource s = launch_parse_controller_source(c.text);
    EXPECT_EQ(s.kind, c.kind) << c.text;
    EXPECT_EQ(s.wanted, c.wanted) << c.text;
  }
}

TEST(DeviceStartup, UnmountableDiscShowsTheMountFailureAndEndsTheLaunch) {
  tw_test::TempDir dir;
  const std::string cue = (dir.path() / "game.cue").string();
  // The temporary stream closes at the end of this statement, so the sheet is on disk before the
  // start reads it. It parses as a cue sheet, but missing.bin is never written.
  std::ofstream(cue) << "FILE \"missing.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n";
  LaunchDeviceConfig c;
  c.boot_disc = cue;
  c.state_dir = dir.path().string();
  c.first_launch = false;
  testing::internal::CaptureStderr();
  EXPECT_EQ(launch_start_devices(c), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Disc Could Not Be Mounted: The disc image was found and verified, but the CD-ROM drive could "
                     "not mount it, so the game would boot with an empty drive.\n\nSelected:\n" + cue),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("\n\nIf this is a .cue, check that every FILE line it names exists next to it; selecting the "
                     ".bin directly also works.\n"),
            std::string::npos)
      << err;
}

TEST(DeviceStartup, DemoDiscMountsWithItsRegion) {
  tw_test::TempDir dir;
  LaunchDeviceConfig c;
  c.boot_disc = TW_DEMO_CUE;
  c.state_dir = dir.path().string();
  c.first_launch = false;
  // Expected to come out as divisor=2 in the line checked below.
  c.disc_speed = "2x";
  testing::internal::CaptureStdout();
  EXPECT_EQ(launch_start_devices(c), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(psx_cdrom_has_disc());
  EXPECT_NE(out.find("tarnwheel: disc speed divisor=2 (applied post-BIOS, instant budget"), std::string::npos) << out;
}
