// The headless runner draws the demo through the OpenGL renderer (a hidden
// GL context) exactly as through the software rasteriser at the console's
// size and natively wide: the same PNG bytes. Above scale 1 the OpenGL
// renderer gives each sample the colour, texel and dither of its native
// pixel while the software rasteriser steps them on the fine grid, so
// pictures there agree except along edges and texel borders.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../support/png_read.h"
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
    int w[2][2] = {}, h[2][2] = {};
    std::vector<uint8_t> rgb[2][2];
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
      for (int f = 0; f < 2; ++f) {
        const std::string name = f ? "frame_00100.png" : "frame_00090.png";
        ASSERT_TRUE(tw_test::read_png_rgb((dir.path() / name).string(), &w[gl][f], &h[gl][f], &rgb[gl][f]))
            << label << name;
      }
    }
    const bool scaled = std::find(extra.begin(), extra.end(), "--scale") != extra.end();
    if (!scaled) {
      EXPECT_TRUE(png[0] == png[1]) << label << "pictures differ";
      continue;
    }
    for (int f = 0; f < 2; ++f) {
      ASSERT_EQ(w[0][f], w[1][f]) << label;
      ASSERT_EQ(h[0][f], h[1][f]) << label;
      size_t differ = 0;
      for (size_t i = 0; i < rgb[0][f].size(); i += 3)
        differ += rgb[0][f][i] != rgb[1][f][i] || rgb[0][f][i + 1] != rgb[1][f][i + 1] ||
                  rgb[0][f][i + 2] != rgb[1][f][i + 2];
      const size_t pixels = rgb[0][f].size() / 3;
      // Edges and texel borders of the demo's cube and text: under 2 % of
      // the picture (a wrong scale, shift or colour touches far more).
      EXPECT_LT(differ * 50, pixels) << label << "frame " << f << ": " << differ << " of " << pixels
                                     << " pixels differ";
    }
  }
}

}  // namespace
