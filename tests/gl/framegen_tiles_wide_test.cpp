// Frame generation beside a high-resolution window tile with a native-wide
// display whose centre is composed from the tile (framegen_tiles.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "framegen_tiles.h"

using namespace framegen_tiles;

namespace {

// Pixels of a read-back unlike the pixel at the top of their group of three
// window rows: none for a picture drawn at 1x and shown three rows a
// native row, many along the triangle's slanted edge drawn at 3x.
int unlike_own_rows(const std::vector<uint8_t>& rgba) {
  int n = 0;
  for (int y = 0; y < kDh; ++y)
    for (int x = 0; x < kDw; ++x) {
      const uint8_t* p = &rgba[(size_t(y) * kDw + x) * 4];
      const uint8_t* top = &rgba[(size_t(y / 3 * 3) * kDw + x) * 4];
      n += p[0] != top[0] || p[1] != top[1] || p[2] != top[2];
    }
  return n;
}

// A native-wide display beside the tile (its centre composed from the
// tile): generated frames are made and shown, between their real
// neighbours (the replay method: about halfway) and, the renderer drawing
// into the tile, as sharp as they; VRAM, the tile, both wide surfaces and
// the next real frame are those of a run without generation, to the byte.
TEST(FramegenTiles, NativeWideDisplayBesideTheTileGeneratesAndLeavesNoTrace) {
  for (int method : {0, 1})
    for (bool draws : {true, false}) {
      SCOPED_TRACE(case_text(draws, method ? ", depth reprojection" : ", replay"));
      Options o;
      o.wide = true;
      o.draws = draws;
      o.method = method;
      const RunPair p = without_and_with(o);
      const TileRun &plain = p.plain, &gen = p.gen;
      if (plain.no_gl) GTEST_SKIP() << plain.why;
      ASSERT_TRUE(plain.why.empty()) << plain.why;
      ASSERT_TRUE(gen.why.empty()) << gen.why;
      print_counts(gen);
      EXPECT_EQ(gen.reprojection, method == 1);
      if (method == 1) {
        EXPECT_EQ(gen.warped + gen.fallbacks, gen.generated);
      }
      EXPECT_EQ(plain.generated, 0u);
      EXPECT_GT(gen.generated, 3u);
      EXPECT_EQ(gen.held_shown, gen.plans);
      ASSERT_FALSE(gen.gen.empty());
      const std::string name =
          std::string(draws ? ".wide_tile" : ".wide_tile_copied") + (method ? "_reprojected" : "");
      keep_frames(gen, name);
      const Distances d = distances(gen);
      ASSERT_GT(d.reals, 0u);
      EXPECT_LE((d.before + d.after) * 4, d.reals * 5);
      if (method == 0) {
        EXPECT_LT(d.before * 4, d.reals * 3);
        EXPECT_LT(d.after * 4, d.reals * 3);
        EXPECT_GT(d.before * 4, d.reals);
        EXPECT_GT(d.after * 4, d.reals);
      }
      const int sharp_gen = unlike_own_rows(gen.gen), sharp_before = unlike_own_rows(gen.before),
                sharp_after = unlike_own_rows(gen.after);
      std::printf("pixels unlike the top of their three rows: generated %d, real before %d, real after %d\n",
                  sharp_gen, sharp_before, sharp_after);
      if (draws) {
        EXPECT_GT(sharp_before, 200);
        EXPECT_GT(sharp_gen * 4, std::min(sharp_before, sharp_after) * 3);
      }
      expect_no_trace(gen, plain, true);
    }
}


}  // namespace
