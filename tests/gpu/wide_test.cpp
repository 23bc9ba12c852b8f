// Wide surfaces of the software rasteriser: a native-wide frame drawn through
// GP0 lands in VRAM and, shifted by the side margin, in a surface as wide as
// the widened picture, whose margins the guest's VRAM cannot hold.
#include <vector>

#include "gpu/sw_raster.h"
#include "gpu/sw_raster_internal.h"
#include "gpu_test_support.h"
#include "gte/widescreen.h"

namespace {

constexpr uint16_t kBlue = 0x7C00, kRed = 0x001F;
constexpr uint32_t kArgbBlue = 0xFF0000FF, kArgbRed = 0xFFFF0000, kArgbBlack = 0xFF000000;

class WideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    renderer_use_table(nullptr, RENDERER_SOFTWARE);
    sw_raster_set_scale(1);
    psx_gpu_init();
    sw_raster_set_wide_size(0, 0);
    sw_raster_set_wide_display(0, 0, 0, 0);
    sw_raster_set_backdrop_stretch(1, 0);
  }
  void TearDown() override {
    sw_raster_set_wide_size(0, 0);
    sw_raster_set_scale(1);
  }
  static std::vector<uint32_t> read_out(int key, int first, int rows, int width) {
    std::vector<uint32_t> out(static_cast<size_t>(width) * rows, 0);
    EXPECT_EQ(renderer_render_wide_display(out.data(), width * 4, key, first, rows), width * rows);
    return out;
  }
};

TEST_F(WideTest, NativeWideFrameReadOutWithMarginsAndGuestDrawing) {
  // 320-pixel display at VRAM X 0 widened to 426: 53 pixels each side.
  // (The draw area is set first: with the widescreen engine off, a draw-area
  // change deselects the surface.)
  gp0({0xE3000000, 0xE4000000u | 319u | 239u << 10, 0xE5000000});
  renderer_set_wide_size(426, 53);
  renderer_select_wide(0);
  renderer_wide_fill_rows(0, 0, 240, 0);
  renderer_wide_fill_margins(0, 0, 240, kBlue, 3);
  // A red quad from x = -20 to 100 (rows 10..49): its left part lies in the
  // left margin, outside the guest's frame buffer.
  gp0({0x280000FF, xy(-20, 10), xy(100, 10), xy(-20, 50), xy(100, 50)});
  // A red rectangle reaching into the right margin.
  gp0({0x600000FF, xy(300, 100), uint32_t(10) << 16 | 40u});
  renderer_deselect_wide();

  const auto out = read_out(0, 0, 240, 426);
  auto at = [&](int x, int y) { return out[static_cast<size_t>(y) * 426 + x]; };
  struct Case {
    int x, y;
    uint32_t argb;
  } cases[] = {
      {10, 20, kArgbBlue},       // left margin, left of the quad (native x = -43)
      {33, 20, kArgbRed},        // native x = -20: the quad's left edge, in the margin
      {52, 49, kArgbRed},        // last margin column, last quad row
      {53 + 50, 20, kArgbRed},   // inside the guest picture
      {53 + 100, 20, kArgbBlack},  // right edge excluded
      {53 + 50, 50, kArgbBlack},   // bottom row excluded
      {53 + 200, 20, kArgbBlack},
      {53 + 339, 105, kArgbRed},   // native x = 339: beyond the guest's 320 columns
      {53 + 340, 105, kArgbBlue},  // right margin after the rectangle
      {425, 239, kArgbBlue},
  };
  for (const Case& c : cases) EXPECT_EQ(at(c.x, c.y), c.argb) << c.x << "," << c.y;
  // VRAM holds only the part inside the draw area.
  EXPECT_EQ(psx_gpu_vram()[20 * 1024 + 50], kRed);
  EXPECT_EQ(psx_gpu_vram()[105 * 1024 + 330], 0);
}

TEST_F(WideTest, WidescreenEngineSelectsTheSurfaceOfTheDrawnBuffer) {
  // Native-wide 16:9 on a 320 x 240 display at VRAM (0, 0): the engine
  // sizes the surfaces (53-pixel margins) and selects the buffer's surface
  // when the draw area is set, so a guest frame drawn through GP0 reaches
  // the margins.
  ws_init();
  ws_set_mode(16, 9, 0, 0, 2);
  ws_set_full_2d(1);
  display_320x240();
  ASSERT_EQ(ws_nw_extra_width(), 53);
  ASSERT_NE(swr::st.wide_cur, nullptr);
  const int32_t width = swr::st.wide_w;
  ASSERT_GE(width, 426);
  // A fill of the display buffer clears its wide rows too.
  gp0({0x02FF0000, xy(0, 0), uint32_t(240) << 16 | 320u});
  // A red triangle whose left corner lies 40 pixels left of the screen.
  gp0({0x200000FF, xy(-40, 20), xy(60, 20), xy(-40, 60)});
  std::vector<uint32_t> out(static_cast<size_t>(width) * 240);
  ASSERT_EQ(renderer_render_wide_display(out.data(), width * 4, 0, 0, 240), width * 240);
  const int m = swr::st.wide_m;
  auto at = [&](int x, int y) { return out[static_cast<size_t>(y) * width + x]; };
  EXPECT_EQ(at(m - 38, 22), kArgbRed);   // native x = -38, in the left margin
  EXPECT_EQ(at(m + 10, 22), kArgbRed);
  EXPECT_EQ(at(m + 10, 100), kArgbBlue);  // the fill, inside the picture
  EXPECT_EQ(at(0, 100), kArgbBlue);       // and in the margins
  EXPECT_EQ(at(width - 1, 100), kArgbBlue);
  EXPECT_EQ(psx_gpu_vram()[22 * 1024 + 10], kRed);
  ws_init();
}

TEST_F(WideTest, RectangleSpanningTheDisplayWidthFillsTheWholeSurfaceRow) {
  // Surface of the buffer at VRAM X 64: 426 wide, 53-pixel margins.
  gp0({0xE3000000u | 64u, 0xE4000000u | (64u + 319u) | 239u << 10, 0xE5000000});
  renderer_set_wide_size(426, 53);
  renderer_select_wide(64);
  renderer_wide_fill_margins(64, 0, 240, kBlue, 3);
  // Rows 10..19 span the display (x 64..383); rows 30..39 stop one short.
  renderer_draw_rect_flat(64, 10, 320, 10, kRed);
  renderer_draw_rect_flat(64, 30, 319, 10, kRed);
  renderer_deselect_wide();
  const auto out = read_out(64, 0, 240, 426);
  auto at = [&](int x, int y) { return out[static_cast<size_t>(y) * 426 + x]; };
  for (int x : {0, 52, 53, 372, 373, 425}) {
    EXPECT_EQ(at(x, 10), kArgbRed) << x;
    EXPECT_EQ(at(x, 19), kArgbRed) << x;
  }
  EXPECT_EQ(at(0, 30), kArgbBlue);
  EXPECT_EQ(at(53, 30), kArgbRed);
  EXPECT_EQ(at(372, 30), kArgbBlack);
  EXPECT_EQ(at(425, 30), kArgbBlue);
}

TEST_F(WideTest, SurfaceKeysSizesAndReadOutRows) {
  sw_raster_set_wide_size(100, 10);
  // Four keys get surfaces; a fifth leaves none selected.
  for (int key : {0, 320, 640, 960}) {
    sw_raster_select_wide(key);
    EXPECT_NE(swr::st.wide_cur, nullptr) << key;
  }
  sw_raster_select_wide(512);
  EXPECT_EQ(swr::st.wide_cur, nullptr);
  EXPECT_EQ(sw_raster_wide_surface(512), nullptr);

  // Same width, other margin: contents kept. Another width: surfaces freed.
  sw_raster_wide_fill_rows(320, 0, 1, kRed);
  sw_raster_set_wide_size(100, 20);
  uint32_t row[100];
  EXPECT_EQ(sw_raster_render_wide_display(row, sizeof row, 320, 0, 1), 100);
  EXPECT_EQ(row[99], kArgbRed);
  sw_raster_set_wide_size(120, 20);
  EXPECT_EQ(sw_raster_render_wide_display(row, sizeof row, 320, 0, 1), 0);

  // A read-out from row -3 repeats surface row 0 three times.
  sw_raster_set_wide_size(100, 10);
  sw_raster_wide_fill_rows(0, 0, 1, kRed);
  sw_raster_wide_fill_rows(0, 1, 1, kBlue);
  std::vector<uint32_t> out(100 * 5);
  EXPECT_EQ(sw_raster_render_wide_display(out.data(), 400, 0, -3, 5), 500);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i * 100 + 50], i < 4 ? kArgbRed : kArgbBlue) << i;

  // Margin fill: sides bit by bit; nothing when 2 * margin >= width.
  sw_raster_wide_fill_rows(0, 0, 1, 0);
  sw_raster_wide_fill_margins(0, 0, 1, kBlue, 2);
  sw_raster_render_wide_display(row, sizeof row, 0, 0, 1);
  EXPECT_EQ(row[9], kArgbBlack);
  EXPECT_EQ(row[90], kArgbBlue);
  EXPECT_EQ(row[89], kArgbBlack);
  sw_raster_set_wide_size(100, 50);
  sw_raster_wide_fill_margins(0, 0, 1, kRed, 3);
  sw_raster_render_wide_display(row, sizeof row, 0, 0, 1);
  EXPECT_EQ(row[0], kArgbBlack);
}

TEST_F(WideTest, ScaledSurfaceDumpAndScaleChangeFreesSurfaces) {
  sw_raster_set_scale(2);
  sw_raster_set_wide_size(64, 8);
  sw_raster_wide_fill_rows(7, 3, 1, kRed);  // surface rows 6 and 7
  std::vector<uint32_t> full(128 * 1024);
  uint32_t w = 0, h = 0;
  EXPECT_EQ(sw_raster_wide_dump_full(full.data(), 128 * 1024 - 1, &w, &h, 7), 0);
  EXPECT_EQ(sw_raster_wide_dump_full(full.data(), 128 * 1024, &w, &h, 7), 128 * 1024);
  EXPECT_EQ(w, 128u);
  EXPECT_EQ(h, 1024u);
  EXPECT_EQ(full[5 * 128], kArgbBlack);
  EXPECT_EQ(full[6 * 128 + 127], kArgbRed);
  EXPECT_EQ(full[7 * 128], kArgbRed);
  EXPECT_EQ(full[8 * 128], kArgbBlack);
  sw_raster_set_scale(1);
  EXPECT_EQ(sw_raster_wide_dump_full(full.data(), 128 * 1024, &w, &h, 7), 0);
  EXPECT_EQ(swr::st.wide_w, 64);
}

TEST_F(WideTest, BackdropStretchFactorAndCentre) {
  // W = 424, M = 52, key 0: the 320-pixel picture spreads over 424 pixels
  // about x = 160 (factor 1.325); a set percentage replaces the factor.
  sw_raster_set_wide_size(424, 52);
  sw_raster_select_wide(0);
  struct Case {
    int pct, x, want;
  } cases[] = {{0, 0, -52}, {0, 320, 372}, {0, 160, 160}, {0, 161, 161}, {0, 100, 81},
               {200, 0, -160}, {200, 170, 180}};
  for (const Case& c : cases) {
    sw_raster_set_backdrop_stretch(1, c.pct);
    EXPECT_EQ(swr::wide_stretch_x(c.x, true), c.want) << c.pct << " " << c.x;
  }
  // With the widescreen engine off nothing is classified as a backdrop, and
  // with the switch off nothing is stretched.
  EXPECT_FALSE(swr::wide_stretch_applies());
  sw_raster_set_backdrop_stretch(0, 0);
  EXPECT_FALSE(swr::wide_stretch_applies());
}

}  // namespace
