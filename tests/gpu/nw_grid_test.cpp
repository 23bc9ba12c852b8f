// Native-wide margin coverage grid: a full-screen image drawn only in the
// 4:3 area is detected; one reaching into the margins is not.
#include <gtest/gtest.h>

#include "gpu/nw_grid.h"

namespace {

TEST(NwGrid, FullScreenImageInsideTheFourThreeAreaIsDetected) {
  struct Case {
    int32_t x0, x1;
    int covered, margin, detected;
  } cases[] = {
      {0, 320, 1, 1, 1},     // margins empty: detection
      {-53, 380, 1, 0, 0},   // margins covered too
      {0, 200, 0, 0, 0},     // display not covered
  };
  for (const Case& c : cases) {
    psx_gpu_nw_grid_reset();
    psx_gpu_nw_grid_start(10, 320, 240, 53);
    psx_gpu_nw_grid_add_box(c.x0, 0, c.x1, 240);
    psx_gpu_nw_grid_add_box(5, 5, 5, 9);  // empty: ignored
    psx_gpu_nw_grid_evaluate();
    PsxNwGridSummary s{};
    psx_gpu_nw_grid_summary(&s);
    EXPECT_EQ(s.boxes, 1u);
    EXPECT_EQ(s.covered, c.covered) << c.x0 << ".." << c.x1;
    EXPECT_EQ(s.margin, c.margin) << c.x0 << ".." << c.x1;
    EXPECT_EQ(s.detected, c.detected) << c.x0 << ".." << c.x1;
    if (c.x0 == 0 && c.x1 == 320) {
      EXPECT_EQ(s.coverage_pct, 100);
      EXPECT_EQ(s.left_pct, 0);
      EXPECT_EQ(s.right_pct, 0);
    }
  }
}

TEST(NwGrid, DetectionsWithinSixFramesRepeat) {
  psx_gpu_nw_grid_reset();
  const uint32_t frames[] = {100, 104, 120};
  const int repeat[] = {0, 1, 1};
  for (int i = 0; i < 3; ++i) {
    psx_gpu_nw_grid_start(frames[i], 320, 240, 53);
    psx_gpu_nw_grid_add_box(0, 0, 320, 240);
    psx_gpu_nw_grid_evaluate();
    PsxNwGridSummary s{};
    psx_gpu_nw_grid_summary(&s);
    EXPECT_EQ(s.repeat, repeat[i]) << frames[i];
    EXPECT_EQ(s.repeat_frame, i == 0 ? 0u : 104u) << frames[i];
    EXPECT_EQ(s.detections, uint64_t(i + 1));
  }
}

TEST(GpuGeometry, AxisAlignedQuadsNeedFourDistinctCorners) {
  struct Case {
    int32_t xs[4], ys[4];
    int want;
  } cases[] = {
      {{0, 10, 0, 10}, {0, 0, 5, 5}, 1},
      {{10, 0, 10, 0}, {5, 5, 0, 0}, 1},
      {{0, 10, 0, 0}, {0, 0, 5, 5}, 0},   // a corner taken twice
      {{0, 10, 2, 10}, {0, 0, 5, 5}, 0},  // skewed
      {{0, 0, 0, 0}, {0, 0, 5, 5}, 0},    // zero width
  };
  for (const Case& c : cases) EXPECT_EQ(psx_gpu_quad_is_axis_rect(c.xs, c.ys), c.want);
}

}  // namespace
