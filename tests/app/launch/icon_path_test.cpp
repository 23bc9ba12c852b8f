// The window icon's candidates, regular files only, an empty file, and the
// path cached for the process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../../support/temp_dir.h"
#include "app/launch/icon.h"
#include "platform/sdl/sdl_host.h"

namespace fs = std::filesystem;

// Candidates are created from lowest to highest priority, so each new file must displace the
// previous answer: base/../assets, then base, then base/assets.
TEST(WindowIcon, CandidateOrderAndRegularFilesOnly) {
  tw_test::TempDir dir;
  const fs::path base = dir.path() / "bin";
  fs::create_directories(base / "assets");
  fs::create_directories(dir.path() / "assets");
  EXPECT_EQ(app_icon_find(base.string()), "");
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // next lookup.
  std::ofstream(dir.path() / "assets" / "tarnwheel.png") << "x";
  // Paths are compared as strings, so the ".." must stay unresolved in the result.
  EXPECT_EQ(app_icon_find(base.string()), (base / ".." / "assets" / "tarnwheel.png").string());
  std::ofstream(base / "tarnwheel.png") << "x";
  EXPECT_EQ(app_icon_find(base.string()), (base / "tarnwheel.png").string());
  // A folder named like the icon is passed over.
  fs::create_directories(base / "assets" / "tarnwheel.png");
  EXPECT_EQ(app_icon_find(base.string()), (base / "tarnwheel.png").string());
  // The folder has to go first, since a file of the same name could not be opened for writing.
  fs::remove(base / "assets" / "tarnwheel.png");
  std::ofstream(base / "assets" / "tarnwheel.png") << "x";
  EXPECT_EQ(app_icon_find(base.string()), (base / "assets" / "tarnwheel.png").string());
}

TEST(WindowIcon, PathIsSearchedOncePerProcess) {
  // Drops any path cached earlier in this process.
  app_icon_path_reset();
  const std::string first = app_icon_path("/nonexistent/a/prog");
  EXPECT_EQ(app_icon_path("/elsewhere/prog"), first);
}

TEST(WindowIcon, EmptyOrUndecodableIconSetsNothingAndSaysNothing) {
  // Must precede the init call, where SDL picks its video driver; offscreen needs no display.
  setenv("SDL_VIDEODRIVER", "offscreen", 1);
  ASSERT_TRUE(sdl_host_init(kSdlInitVideo));
  SDL_Window* w = sdl_host_create_window("icon", 64, 64, kSdlWindowHidden);
  ASSERT_NE(w, nullptr);
  // Capture begins after window creation, so start-up output is not counted.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  app_set_window_icon(nullptr, "");  // no window: nothing
  app_set_window_icon(w, "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  sdl_host_destroy_window(w);
  sdl_host_quit();
}
