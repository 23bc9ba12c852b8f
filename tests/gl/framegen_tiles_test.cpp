// Frame generation beside high-resolution window tiles (framegen_tiles.h):
// generated frames are shown as the real present shows its frames (from
// the tile, or with the renderer's tile drawing off, from the tile after a
// copy of the 1x picture), a replay starts from its list's state, and depth
// reprojection warps a keyed grid and moves small flat sprites; everything
// they drew into is put back. The native-wide display beside the tile is
// in framegen_tiles_wide_test.cpp.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "framegen_tiles.h"

using namespace framegen_tiles;

namespace {

// A still picture: every generated frame is its real neighbours' picture to
// the byte, whether the renderer draws into the tile or the tile is copied
// from the 1x picture at each present, with smoothing off and on.
TEST(FramegenTiles, StillPictureGeneratedFramesEqualTheRealFrames) {
  for (bool draws : {true, false})
    for (int linear : {0, 1}) {
      SCOPED_TRACE(case_text(draws, linear ? ", smoothing on" : ", smoothing off"));
      Options o;
      o.draws = draws;
      o.linear = linear;
      o.still = true;
      const TileRun r = run_frames(o);
      if (r.no_gl) GTEST_SKIP() << r.why;
      ASSERT_TRUE(r.why.empty()) << r.why;
      std::printf("plans %llu, generated %llu, last reason '%s'\n", (unsigned long long)r.plans,
                  (unsigned long long)r.generated, r.reason);
      EXPECT_GT(r.generated, 3u);
      EXPECT_EQ(r.generated, r.plans);  // on the stepped clock every plan shows its generated frame
      ASSERT_FALSE(r.gen.empty());
      keep_rgba(r.gen, std::string(".still_") + (draws ? "draws" : "copied") + (linear ? "_smooth" : "") + ".png");
      EXPECT_EQ(bytes_unlike(r.gen, r.before), 0u);
      EXPECT_EQ(bytes_unlike(r.gen, r.after), 0u);
    }
}

// A replay starts from its list's start state, texture page and CLUT words
// included, with the renderer's batches empty; after the generated frame
// the live state (the last frame's last sprite) is back.
TEST(FramegenTiles, ReplayRestoresTheListsTexturePageAndEmptiesTheBatches) {
  Options o;
  o.textured = true;
  o.windowed = false;
  const TileRun r = run_frames(o);
  if (r.no_gl) GTEST_SKIP() << r.why;
  ASSERT_TRUE(r.why.empty()) << r.why;
  print_counts(r);
  ASSERT_GT(r.generated, 0u);
  EXPECT_GE(r.restores, r.generated);
  // The list of some frame m >= 1 was replayed: it started with frame
  // m - 1's last sprite (page 2m - 1, CLUT (16(m - 1), 480)), not with the
  // live state of the last frame, and its own sprites changed the page.
  const uint32_t page = r.restored_texture[0];
  EXPECT_EQ(page % 2, 1u) << "page " << page;
  EXPECT_LT(page, 2u * kFrames - 1);
  EXPECT_EQ(r.restored_texture[1], 16 * (page / 2));
  EXPECT_EQ(r.restored_texture[2], 480u);
  EXPECT_EQ(r.restored_batch_vertices, 0);
  const uint32_t live[3] = {2 * kFrames - 1, 16 * (kFrames - 1), 480};
  EXPECT_EQ(std::vector<uint32_t>(r.texture_after, r.texture_after + 3), std::vector<uint32_t>(live, live + 3));
}

// Depth reprojection of a keyed 3D grid the camera pans over: frames are
// really warped (not replayed) with the display in the tile drawn at 1x
// and shown from the tile after a copy of the 1x picture, and for a
// native-wide display beside the tile (its centre composed from the tile)
// whether the renderer draws into the tile or not. Each generated frame
// lies between its real neighbours and leaves VRAM, the tile, the wide
// surfaces and the next real frame as a run without generation does.
TEST(FramegenTiles, DepthReprojectionWarpsAKeyedGridBesideTheTile) {
  struct Case {
    bool wide, draws;
  } cases[] = {{false, false}, {true, true}, {true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(case_text(c.draws, c.wide ? ", native-wide" : ", display in the tile"));
    Options o;
    o.wide = c.wide;
    o.draws = c.draws;
    o.method = 1;
    o.depth = true;
    const RunPair p = without_and_with(o);
    const TileRun &plain = p.plain, &gen = p.gen;
    if (plain.no_gl) GTEST_SKIP() << plain.why;
    ASSERT_TRUE(plain.why.empty()) << plain.why;
    ASSERT_TRUE(gen.why.empty()) << gen.why;
    print_counts(gen);
    EXPECT_TRUE(gen.reprojection);
    EXPECT_GT(gen.generated, 3u);
    EXPECT_GT(gen.warped, 0u);
    EXPECT_EQ(gen.warped + gen.fallbacks, gen.generated);
    EXPECT_EQ(gen.held_shown, gen.plans);
    ASSERT_FALSE(gen.gen.empty());
    const std::string name = std::string(c.wide ? ".grid_wide" : ".grid") + (c.draws ? "_tile" : "_copied");
    keep_frames(gen, name);
    const Distances d = distances(gen);
    ASSERT_GT(d.reals, 0u);
    EXPECT_LE((d.before + d.after) * 4, d.reals * 5);
    EXPECT_GT(d.before, 0u);
    EXPECT_GT(d.after, 0u);
    expect_no_trace(gen, plain, c.wide);
    if (c.wide || c.draws) continue;
    // The tile only shows the 1x picture: the generated frame is the one
    // the 1x pipeline without tiles warps, to the byte.
    o.windowed = false;
    const TileRun one = run_frames(o);
    ASSERT_TRUE(one.why.empty()) << one.why;
    EXPECT_GT(one.warped, 0u);
    ASSERT_FALSE(one.gen.empty());
    EXPECT_EQ(bytes_unlike(gen.gen, one.gen), 0u);
  }
}


// The leftmost window column of a read-back (RGBA, bottom row first) in
// the window row of native row `row` (3 window rows a native row) whose
// pixel is mostly of channel c; -1 when none.
int leftmost(const std::vector<uint8_t>& rgba, int row, int c) {
  const int wy = kDh - 1 - (3 * row + 1);
  for (int x = 0; x < kDw; ++x) {
    const uint8_t* p = &rgba[(size_t(wy) * kDw + x) * 4];
    if (p[c] > 180 && p[(c + 1) % 3] < 90 && p[(c + 2) % 3] < 90) return x;
  }
  return -1;
}

// Depth reprojection with flat primitives that move by themselves beside
// the warped grid: the small sprite is marked by the sprite matcher and
// drawn halfway between its places in the two real frames; the wide bar
// (over 48 pixels) is not a sprite and shows where the newer real frame
// has it.
TEST(FramegenTiles, DepthReprojectionMovesSmallFlatSpritesBetweenTheirPlaces) {
  Options o;
  o.draws = false;
  o.method = 1;
  o.depth = true;
  o.flat_movers = true;
  const TileRun r = run_frames(o);
  if (r.no_gl) GTEST_SKIP() << r.why;
  ASSERT_TRUE(r.why.empty()) << r.why;
  print_counts(r);
  std::printf("flat primitives drawn moved: %llu\n", (unsigned long long)r.sprites_moved);
  ASSERT_FALSE(r.gen.empty());
  keep_frames(r, ".flat_movers");
  EXPECT_GT(r.warped, 0u);
  EXPECT_GT(r.sprites_moved, 0u);
  const int sprite_row = kSpriteY + 4, bar_row = kBarY + 4;
  const int s_before = leftmost(r.before, sprite_row, 1), s_after = leftmost(r.after, sprite_row, 1),
            s_gen = leftmost(r.gen, sprite_row, 1);
  const int b_before = leftmost(r.before, bar_row, 2), b_after = leftmost(r.after, bar_row, 2),
            b_gen = leftmost(r.gen, bar_row, 2);
  std::printf("sprite's left edge: older %d, generated %d, newer %d; bar's: older %d, generated %d, newer %d\n",
              s_before, s_gen, s_after, b_before, b_gen, b_after);
  ASSERT_GE(s_before, 0);
  ASSERT_GE(b_before, 0);
  // Both moved 6 pixels between the two real frames (4 window columns a
  // pixel in this window).
  const int moved = s_after - s_before;
  ASSERT_GT(moved, 0);
  ASSERT_EQ(b_after - b_before, moved);
  EXPECT_NEAR(s_gen, s_before + moved / 2, 2);
  EXPECT_EQ(b_gen, b_after);
}
}  // namespace
