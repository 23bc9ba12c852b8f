// Bezel artwork through the program: the bezel mod package switched on in
// the mods root with its artwork file, the demo in a hidden 800 x 480
// OpenGL window, and the present shot shows the artwork in the bars beside
// the 4:3 picture. A file that cannot be decoded is reported and leaves
// the bars black.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/frame/accessors.h"
#include "app/launch/mod_builtins.h"
#include "app/launch/timing.h"
#include "core/cpu_run.h"
#include "core/host_frame.h"
#include "launch_test_util.h"
#include "support/png_read.h"
#include "util/png.h"

namespace fs = std::filesystem;

namespace {

constexpr int kW = 800, kH = 480;
constexpr uint8_t kArt[3] = {200, 40, 160};

void script() {
  if (host_frame_number == 60) app_present_shot_request("bezel.png");
  if (host_frame_number >= 64) psx_cpu_request_stop();
}

class WindowBezelTest : public LaunchTest {
 protected:
  void SetUp() override {
    LaunchTest::SetUp();
    use_hidden_window(kW, kH);
    mod_builtin_register_all();  // as the program's main does
    fs::create_directories(exe_dir() / "mods/bundled");
    fs::copy(fs::path(TW_SOURCE_DIR) / "data/mods/bundled", exe_dir() / "mods/bundled", fs::copy_options::recursive);
  }
  // The bezel feature on, with this artwork file.
  void select_artwork(const fs::path& art) {
    write("exe/mods/state.toml",
          "format_version = 2\n\n[[package]]\nid = \"psx.enhancement.bezel\"\n\n[[feature]]\n"
          "package_id = \"psx.enhancement.bezel\"\nid = \"bezel\"\nenabled = true\n[feature.resources]\n"
          "\"artwork\" = \"" +
              art.string() + "\"\n");
  }
  LaunchRun run_demo() {
    app_frame_hooks_clear();
    app_frame_hook_add(script);
    const LaunchRun r = run_app({"--hidden-window", "--renderer", "opengl", "--disc", TW_DEMO_CUE, TW_BOOTROM});
    app_frame_hooks_clear();
    return r;
  }
  bool shot(int* w, int* h, std::vector<uint8_t>* rgb) {
    return tw_test::read_png_rgb((exe_dir() / "screenshots/bezel.png").string(), w, h, rgb);
  }
};

}  // namespace

TEST_F(WindowBezelTest, ArtworkFillsTheBarsBehindThePicture) {
  // A 64 x 32 image of one colour.
  const fs::path art = exe_dir() / "art.png";
  {
    std::vector<uint8_t> rgb(64 * 32 * 3);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = kArt[i % 3];
    std::FILE* f = std::fopen(art.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(png_write_rgb24(f, rgb.data(), 64, 32));
    std::fclose(f);
  }
  select_artwork(art);
  const LaunchRun r = run_demo();
  if (r.out.find("GL context creation failed") != std::string::npos) GTEST_SKIP() << "no OpenGL here";
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  ASSERT_NE(r.out.find("VORLUNE_DISPLAY renderer=opengl "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("tarnwheel: mod selected bezel artwork " + art.string() + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("tarnwheel: bezel artwork 64x32 from " + art.string() + "\n"), std::string::npos) << r.out;
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  ASSERT_TRUE(shot(&w, &h, &rgb));
  ASSERT_EQ(w, kW);
  ASSERT_EQ(h, kH);
  auto at = [&](int x, int y) { return &rgb[(static_cast<size_t>(y) * w + x) * 3]; };
  // The 4:3 picture is 640 wide in the middle: bars of 80 on either side.
  int art_px = 0, picture_art_px = 0;
  for (int y = 0; y < kH; y += 4)
    for (int x = 0; x < kW; x += 4) {
      const uint8_t* p = at(x, y);
      const bool is_art = p[0] == kArt[0] && p[1] == kArt[1] && p[2] == kArt[2];
      if (x < 80 || x >= 720)
        art_px += is_art;
      else
        picture_art_px += is_art;
    }
  EXPECT_EQ(art_px, 2 * (80 / 4) * (kH / 4));
  EXPECT_EQ(picture_art_px, 0);
}

TEST_F(WindowBezelTest, UndecodableArtworkIsReportedAndTheBarsStayBlack) {
  const fs::path art = write("exe/art.png", "not a picture");
  select_artwork(art);
  const LaunchRun r = run_demo();
  if (r.out.find("GL context creation failed") != std::string::npos) GTEST_SKIP() << "no OpenGL here";
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  ASSERT_NE(r.out.find("VORLUNE_DISPLAY renderer=opengl "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("tarnwheel: bezel artwork not loaded: " + art.string() + "\n"), std::string::npos) << r.out;
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  ASSERT_TRUE(shot(&w, &h, &rgb));
  ASSERT_EQ(w, kW);
  EXPECT_EQ(rgb[(static_cast<size_t>(240) * w + 10) * 3], 0);
}
