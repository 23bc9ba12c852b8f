// The headless runner draws the demo through the OpenGL renderer (a hidden
// GL context) exactly as through the software rasteriser: the same PNG
// bytes at the console's size, natively wide and at higher scales.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "system_test_support.h"

namespace {

std::string read_all(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TEST(RunnerGl, DemoPicturesEqualTheSoftwareRenderersPictures) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--widescreen", "16:9"},
      {"--widescreen", "16:9", "--scale", "2"},
      {"--scale", "3"},
      {"--widescreen", "16:9", "--scale", "4"},
  };
  for (const auto& extra : cases) {
    std::string label;
    for (const std::string& a : extra) label += a + " ";
    std::string png[2];
    for (int gl = 0; gl < 2; ++gl) {
      systest::TempDir dir;
      std::vector<std::string> args = {"--rom", TW_BOOTROM, "--disc", TW_DEMO_CUE, "--frames", "100",
                                       "--png-frames", "90,100", "--png-dir", dir.path().string()};
      args.insert(args.end(), extra.begin(), extra.end());
      if (gl) {
        args.push_back("--renderer");
        args.push_back("gl");
      }
      const auto r = systest::run_runner(args, dir.path());
      if (gl && r.exit_code == 2 && systest::contains(r.out, "no OpenGL context"))
        GTEST_SKIP() << r.out;
      ASSERT_EQ(r.exit_code, 0) << label << r.out;
      png[gl] = read_all(dir.path() / "frame_00090.png") + read_all(dir.path() / "frame_00100.png");
      ASSERT_GT(png[gl].size(), 1000u) << label;
    }
    EXPECT_TRUE(png[0] == png[1]) << label << "pictures differ";
  }
}

}  // namespace
