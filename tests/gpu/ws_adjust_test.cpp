// Primitive adjustments for widescreen: the projection squash of 2D
// elements, the native-wide HUD shift and stretches, the off-screen and
// over-size tests, and the unchanged primitive with every switch off.
#include <cstring>

#include "core/host_frame.h"
#include "gpu/nw_grid.h"
#include "gpu/ws_adjust.h"
#include "gpu_test_support.h"
#include "gte/pgxp.h"
#include "gte/widescreen.h"

namespace {

class WsAdjustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    renderer_use_table(nullptr, RENDERER_SOFTWARE);
    psx_gpu_init();
    ws_init();
    ws_tags_init();
    display_320x240();
    psx_gpu_ws_set_duplicate_pass(-1);
    psx_gpu_ws_adjust_counters_reset();
  }
  void TearDown() override { ws_init(); }
  // Widescreen 16:9 in the given mode on a frame that is drawn wide.
  static void wide(int mode) {
    ws_set_mode(16, 9, 0, 1, mode);
    ws_set_full_2d(1);
    ASSERT_EQ(ws_frame_is_vanilla(), 0);
  }
};

TEST_F(WsAdjustTest, EverySwitchOffLeavesThePrimitiveUnchanged) {
  int32_t x = 100, y = 20, w = 30, h = 40;
  EXPECT_EQ(psx_gpu_ws_squash_sprite(&x, &y, 8, &h), 0);
  EXPECT_EQ(psx_gpu_ws_squash_rect(&x, &y, &w, &h), 0);
  int32_t xs[4] = {-30, 20, 300, 330}, ys[4] = {0, 0, 240, 240};
  const int32_t xs0[4] = {-30, 20, 300, 330};
  psx_gpu_ws_squash_quad(xs, ys);
  psx_gpu_ws_shift_polygon(xs, 4);
  psx_gpu_ws_stretch_backdrop_quad(xs, ys);
  int32_t fx = 0, fw = 320;
  psx_gpu_ws_widen_fullscreen_rect(&fx, 0, &fw, 240);
  EXPECT_EQ(std::memcmp(xs, xs0, sizeof xs), 0);
  EXPECT_EQ(x, 100);
  EXPECT_EQ(w, 30);
  EXPECT_EQ(h, 40);
  EXPECT_EQ(fx, 0);
  EXPECT_EQ(fw, 320);
  EXPECT_EQ(psx_gpu_ws_hud_shift(20, 10), 0);
  EXPECT_EQ(psx_gpu_ws_draw_area_extra(), 0);
  EXPECT_EQ(psx_gpu_ws_duplicate_offset(), 0);
  EXPECT_DOUBLE_EQ(psx_gpu_ws_ui_size_factor(), 1.0);
}

TEST_F(WsAdjustTest, ProjectionSquashOfSpritesByScreenThird) {
  wide(1);
  struct Case {
    int32_t x, size, want_x, want_w;
  } cases[] = {
      {100, 8, 75, 6},    // left third: squashed about x = 0
      {100, 1, 75, 1},    // a 1-pixel sprite keeps width 1
      {156, 8, 157, 6},   // middle third: about 160
      {300, 16, 305, 12}, // right third: about 320
  };
  for (const Case& c : cases) {
    int32_t x = c.x, y = 50, h = c.size;
    EXPECT_EQ(psx_gpu_ws_squash_sprite(&x, &y, c.size, &h), c.want_w) << c.x;
    EXPECT_EQ(x, c.want_x) << c.x;
    EXPECT_EQ(y, 50);
  }
  // Without the HUD-sprite option an untagged sprite stays.
  ws_set_mode(16, 9, 0, 0, 1);
  int32_t x = 100, y = 0, h = 8;
  EXPECT_EQ(psx_gpu_ws_squash_sprite(&x, &y, 8, &h), 0);
  EXPECT_EQ(x, 100);
}

TEST_F(WsAdjustTest, LargeAndWholeScreenRectanglesAreNeverSquashed) {
  wide(1);
  struct Case {
    int32_t x, y, w, h;
  } cases[] = {{0, 0, 320, 240}, {-8, -8, 400, 300}, {10, 10, 200, 100}, {10, 10, 0, 5}};
  for (const Case& c : cases) {
    int32_t x = c.x, y = c.y, w = c.w, h = c.h;
    EXPECT_EQ(psx_gpu_ws_squash_rect(&x, &y, &w, &h), 0);
    EXPECT_EQ(x, c.x);
    EXPECT_EQ(w, c.w);
  }
}

TEST_F(WsAdjustTest, NativeWideHudCornersMoveToTheWidenedEdges) {
  wide(2);
  ASSERT_EQ(ws_nw_extra_width(), 53);
  psx_gpu_set_hud_shift_all(0);
  EXPECT_EQ(psx_gpu_ws_hud_shift(30, 20), 0);  // not eligible
  psx_gpu_set_hud_shift_all(1);
  struct Case {
    int32_t min_x, width, shift;
  } cases[] = {{30, 20, -53}, {150, 20, 0}, {290, 20, 53}};
  for (const Case& c : cases) EXPECT_EQ(psx_gpu_ws_hud_shift(c.min_x, c.width), c.shift) << c.min_x;
  int32_t xs[3] = {280, 320, 300};
  psx_gpu_ws_shift_polygon(xs, 3);
  EXPECT_EQ(xs[0], 333);
  EXPECT_EQ(xs[1], 373);
  psx_gpu_set_hud_shift_all(0);
}

TEST_F(WsAdjustTest, NativeWideFullScreenRectangleAndBackdropStretch) {
  wide(2);
  int32_t x = 0, w = 320;
  psx_gpu_ws_widen_fullscreen_rect(&x, 0, &w, 240);
  EXPECT_EQ(x, -53);
  EXPECT_EQ(w, 426);
  x = 10, w = 300;  // not the whole display
  psx_gpu_ws_widen_fullscreen_rect(&x, 0, &w, 240);
  EXPECT_EQ(x, 10);

  // A full-width band 100 pixels tall: its edges reach the widened edges.
  int32_t xs[4] = {0, 320, 0, 320}, ys[4] = {40, 40, 140, 140};
  psx_gpu_ws_stretch_backdrop_quad(xs, ys);
  EXPECT_EQ(xs[1], 320);  // switch off
  psx_gpu_set_nw_backdrop(1);
  psx_gpu_ws_stretch_backdrop_quad(xs, ys);
  EXPECT_EQ(xs[0], -53);
  EXPECT_EQ(xs[1], 373);
  // A slanted quad is not a band.
  int32_t sx[4] = {0, 320, 100, 320}, sy[4] = {40, 40, 140, 140};
  psx_gpu_ws_stretch_backdrop_quad(sx, sy);
  EXPECT_EQ(sx[0], 0);
  psx_gpu_set_nw_backdrop(0);
}

TEST_F(WsAdjustTest, OffScreenTestWithAndWithoutTheWidenedDrawArea) {
  struct Case {
    int32_t x0, x1, y0, y1;
    int narrow, widened;
  } cases[] = {
      {-40, -10, 10, 20, 1, 0},    // in the left margin
      {-80, -60, 10, 20, 1, 1},    // beyond it
      {330, 370, 10, 20, 1, 0},    // in the right margin
      {10, 20, 241, 260, 1, 1},    // below the draw area
      {-10, 10, 10, 20, 0, 0},
  };
  for (int mode : {0, 2}) {
    if (mode) wide(2);
    for (const Case& c : cases) {
      const int32_t xs[3] = {c.x0, c.x1, c.x0}, ys[3] = {c.y0, c.y0, c.y1};
      EXPECT_EQ(psx_gpu_ws_outside_draw_area(xs, ys, 3), mode ? c.widened : c.narrow)
          << mode << " " << c.x0;
    }
  }
}

TEST_F(WsAdjustTest, OversizeTrianglesAreDroppedWithoutPreciseDepths) {
  struct Case {
    int32_t xs[3], ys[3];
    int culled;
  } cases[] = {
      {{0, 1100, 0}, {0, 0, 10}, 1},
      {{0, 1023, 0}, {0, 0, 10}, 0},
      {{0, 10, 0}, {0, 0, 512}, 1},
      {{0, 10, 0}, {0, 0, 511}, 0},
  };
  for (int mode : {0, 2}) {
    if (mode) wide(2);  // the software renderer has no precise path
    for (const Case& c : cases) EXPECT_EQ(psx_gpu_ws_oversize_culled(c.xs, c.ys, 0, 2), c.culled);
  }
}

TEST_F(WsAdjustTest, PerspectiveWeightsCountTheirOutcome) {
  psx_gpu_prepare_texture_perspective(1, 3, 5);
  PsxGpuAdjustCounters n{};
  psx_gpu_ws_adjust_counters(&n);
  EXPECT_EQ(n.persp_attempts, 1u);
  EXPECT_EQ(n.persp_texture_off + n.persp_no_packet + n.persp_lookup_failed, 1u);
  EXPECT_EQ(n.persp_ok, 0u);
}

// Every precise triangle leaves a record in PGXP's triangle ring: frame,
// packet address, command byte, the 16.16 positions with the draw offset
// kept, and the vertex words. Without a precise 3D store nothing is drawn
// through the projected path.
TEST_F(WsAdjustTest, PreciseTriangleRecordReachesTheRing) {
  pgxp_set_projection_correction(1);
  host_frame_number = 77;
  const uint32_t before = pgxp_tri_ring(nullptr, nullptr);
  gp0({0xE5000000u | 5u | 7u << 11});  // draw offset (5, 7)
  gp0({0x20336699, xy(10, 20), xy(60, 20), xy(10, 90)});
  const uint8_t* ring = nullptr;
  uint32_t cap = 0;
  const uint32_t count = pgxp_tri_ring(&ring, &cap);
  pgxp_set_projection_correction(0);
  ASSERT_EQ(count, before + 1);
  ASSERT_NE(ring, nullptr);
  const uint8_t* rec = ring + static_cast<size_t>(before % cap) * 80;
  uint32_t frame = 0, addr = 0, words[3] = {};
  int32_t pos[6] = {};
  std::memcpy(&frame, rec + 8, 4);
  std::memcpy(&addr, rec + 12, 4);
  std::memcpy(pos, rec + 20, sizeof pos);
  std::memcpy(words, rec + 56, sizeof words);
  EXPECT_EQ(frame, 77u);
  EXPECT_EQ(addr, 0xFFFFFFFFu);  // written through the port
  EXPECT_EQ(rec[16], 0x20);
  const int32_t want[6] = {15 << 16, 27 << 16, 65 << 16, 27 << 16, 15 << 16, 97 << 16};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(pos[i], want[i]) << i;
  EXPECT_EQ(words[1], xy(60, 20));
  EXPECT_EQ(psx_gpu_draw_precise_oversize(), 0);
}

// A flat quad over the whole display is drawn as one rectangle, widened into
// the margins in native-wide mode; a smaller one stays two triangles.
TEST_F(WsAdjustTest, FullScreenFlatQuadIsOneRectangle) {
  renderer_use_table(&kRecordingOps, RENDERER_SOFTWARE);
  struct Case {
    int mode;
    int32_t x1, want_x, want_w;
  } cases[] = {{0, 320, 0, 320}, {2, 320, -53, 426}, {0, 319, 0, 0}};
  for (const Case& c : cases) {
    if (c.mode) {
      wide(c.mode);
    } else {
      ws_init();
    }
    gp0({0xE5000000u | 4u});  // draw offset (4, 0)
    g_calls.clear();
    gp0({0x28102030, xy(0, 0), xy(c.x1, 0), xy(0, 240), xy(c.x1, 240)});
    const std::vector<Call> d = draw_calls();
    if (c.want_w == 0) {
      ASSERT_EQ(d.size(), 2u) << c.x1;
      EXPECT_EQ(d[0].op, "draw_triangle_flat");
      continue;
    }
    ASSERT_EQ(d.size(), 1u) << c.mode;
    EXPECT_EQ(d[0].op, "draw_rect_flat");
    EXPECT_EQ(d[0].a[0], c.want_x + 4) << c.mode;
    EXPECT_EQ(d[0].a[1], 0);
    EXPECT_EQ(d[0].a[2], c.want_w) << c.mode;
    EXPECT_EQ(d[0].a[3], 240);
  }
  renderer_use_table(nullptr, RENDERER_SOFTWARE);
}

// Native-wide margin grid fed by the executor: a full-screen image inside the
// 4:3 area is detected when the next frame starts; when the host frame number
// goes backwards (a rewind) the summary is cleared rather than evaluated.
TEST_F(WsAdjustTest, MarginGridSummaryClearsWhenTheFrameGoesBack) {
  wide(2);
  host_frame_number = 300;
  gp0({0x64808080, xy(0, 0), 0, 240u << 16 | 320u});
  host_frame_number = 301;
  gp0({0x20000000, xy(0, 0), xy(4, 0), xy(0, 4)});
  PsxNwGridSummary s{};
  psx_gpu_nw_grid_summary(&s);
  ASSERT_EQ(s.frame, 300u);
  EXPECT_EQ(s.detected, 1);
  const uint64_t evaluations = s.evaluations;
  host_frame_number = 250;
  gp0({0x20000000, xy(0, 0), xy(4, 0), xy(0, 4)});
  psx_gpu_nw_grid_summary(&s);
  EXPECT_EQ(s.frame, 0u);
  EXPECT_EQ(s.detected, 0);
  EXPECT_EQ(s.repeat, 0);
  EXPECT_EQ(s.evaluations, evaluations);
}

}  // namespace

