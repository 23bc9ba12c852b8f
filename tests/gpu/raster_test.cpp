// Scenes drawn through GP0 by the software rasteriser and read back from
// VRAM. Expected pixels follow the console's rules: half-open coverage
// (top-left rule), linear colour interpolation, CLUT look-ups, the texture
// window formula, the four blend equations and the mask bit.
#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "gpu/sw_raster.h"
#include "gpu_test_support.h"

namespace {

uint16_t rgb15(int r, int g, int b) { return static_cast<uint16_t>(r | g << 5 | b << 10); }
uint32_t rgb24(int r, int g, int b) { return uint32_t(r) | uint32_t(g) << 8 | uint32_t(b) << 16; }

class RasterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    renderer_use_table(nullptr, RENDERER_SOFTWARE);
    sw_raster_set_scale(1);
    psx_gpu_init();
    area(0, 0, 1023, 511);
  }
  static void area(int l, int t, int r, int b) {
    gp0({0xE3000000u | uint32_t(l) | uint32_t(t) << 10, 0xE4000000u | uint32_t(r) | uint32_t(b) << 10});
  }
  static uint16_t px(int x, int y) { return psx_gpu_vram()[(y & 511) * 1024 + (x & 1023)]; }
  static void upload(int x, int y, int w, int h, const std::vector<uint16_t>& p) {
    gp0({0xA0000000, xy(x, y), uint32_t(h) << 16 | uint32_t(w)});
    for (size_t i = 0; i < p.size(); i += 2)
      psx_gpu_gp0_write(p[i] | (i + 1 < p.size() ? uint32_t(p[i + 1]) << 16 : 0));
  }
  static void fill(int x, int y, int w, int h, uint32_t c24) {
    gp0({0x02000000 | c24, xy(x, y), uint32_t(h) << 16 | uint32_t(w)});
  }
  // Count of pixels in the rectangle equal to v.
  static int count(int x, int y, int w, int h, uint16_t v) {
    int n = 0;
    for (int j = y; j < y + h; ++j)
      for (int i = x; i < x + w; ++i) n += px(i, j) == v;
    return n;
  }
};

TEST_F(RasterTest, TriangleCoverageFollowsTheTopLeftRule) {
  const uint16_t red = rgb15(31, 0, 0);
  gp0({0x200000F8, xy(0, 0), xy(4, 0), xy(0, 4)});
  const int widths[5] = {4, 3, 2, 1, 0};
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 6; ++x)
      EXPECT_EQ(px(x, y), x < widths[y] ? red : 0) << x << "," << y;

  // Right and bottom edges are exclusive: a quad from (10,10) to (18,18)
  // covers exactly 8 x 8 pixels.
  gp0({0x280000F8, xy(10, 10), xy(18, 10), xy(10, 18), xy(18, 18)});
  EXPECT_EQ(count(10, 10, 8, 8, red), 64);
  EXPECT_EQ(count(9, 9, 10, 10, red), 64);

  // Two triangles sharing a diagonal never draw a pixel twice (additive
  // blending would show it as 2).
  gp0({0xE1000020});  // semi-transparency mode 1 (B + F)
  const uint32_t one = 0x08;  // red 1 in 5 bits
  gp0({0x22000000 | one, xy(40, 0), xy(48, 0), xy(40, 8)});
  gp0({0x22000000 | one, xy(48, 0), xy(48, 8), xy(40, 8)});
  EXPECT_EQ(count(40, 0, 8, 8, rgb15(1, 0, 0)), 64);
}

TEST_F(RasterTest, DrawAreaClipsTriangles) {
  area(2, 3, 5, 6);
  gp0({0x280000F8, xy(0, 0), xy(10, 0), xy(0, 10), xy(10, 10)});
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x)
      EXPECT_EQ(px(x, y) != 0, x >= 2 && x <= 5 && y >= 3 && y <= 6) << x << "," << y;
}

// A gouraud channel as the console steps it: the 8-bit value c0 at the
// triangle's first vertex, its slope g per pixel in 20.12 fixed point, d
// pixels on, half a unit added; the 5-bit channel is its whole part / 8.
int shade5(int c0, int64_t g, int64_t d) {
  const int64_t v = ((int64_t(c0) << 12) + 0x800 + g * d) >> 12;
  return int(std::clamp<int64_t>(v, 0, 255) >> 3);
}
// The slope of a channel going from c0 to c1 over n pixels, truncated.
int64_t slope(int c0, int c1, int n) { return (int64_t(c1 - c0) * 4096) / n; }

TEST_F(RasterTest, ShadedTriangleInterpolatesLinearly) {
  // Red 0 on the left edge, 248 at x = 32: 7.75 a pixel from half a unit,
  // so pixel x gets (7.75 x + 0.5) / 8 = (31 x + 2) / 32.
  gp0({0x38000000, xy(0, 0), rgb24(248, 0, 0), xy(32, 0), 0, xy(0, 2), rgb24(248, 0, 0), xy(32, 2)});
  for (int x = 0; x < 32; ++x) EXPECT_EQ(px(x, 0) & 31, (31 * x + 2) / 32) << x;
  // Equal colours give a flat fill.
  gp0({0x30000000 | rgb24(80, 160, 240), xy(0, 10), rgb24(80, 160, 240), xy(16, 10),
       rgb24(80, 160, 240), xy(0, 26)});
  EXPECT_EQ(count(0, 10, 16, 16, rgb15(10, 20, 30)), 16 * 17 / 2);
}

TEST_F(RasterTest, ShadedTriangleMatchesTheConsoleWithDither) {
  // A triangle of the console's own shading test, with dithering on: blue
  // at the top, red and green at the bottom corners. Pixels as a console
  // draws them (5-bit channels).
  gp0({0xE1000200});
  gp0({0x30000000 | rgb24(255, 0, 0), xy(40, 463), rgb24(0, 255, 0), xy(280, 463),
       rgb24(0, 0, 255), xy(160, 256)});
  const struct {
    int x, y, r, g, b;
  } pixels[] = {
      {160, 257, 0, 0, 31}, {41, 462, 31, 0, 0},  {279, 462, 0, 31, 0}, {77, 400, 22, 0, 9},
      {78, 400, 21, 0, 9},  {79, 400, 22, 0, 9},  {83, 400, 21, 1, 9},  {84, 400, 20, 0, 9},
      {160, 400, 10, 10, 9}, {161, 400, 11, 11, 9}, {243, 400, 0, 22, 9}, {135, 300, 6, 0, 25},
      {136, 300, 6, 0, 24}, {184, 300, 0, 6, 24}, {185, 300, 0, 6, 25},
  };
  for (const auto& p : pixels)
    EXPECT_EQ(px(p.x, p.y), rgb15(p.r, p.g, p.b)) << p.x << "," << p.y;
  EXPECT_EQ(px(40, 462), 0);    // left of the edge
  EXPECT_EQ(px(160, 256), 0);   // the top row is empty
  EXPECT_EQ(px(100, 463), 0);   // the bottom row is excluded
}

TEST_F(RasterTest, ModulatedPolygonsAreDitheredRectanglesNot) {
  // A texel of (10, 20, 30) under the neutral colour with dithering on:
  // 8 t + offset, / 8, on a textured quad (the offset's sign decides);
  // raw texels and rectangles are never dithered.
  static const int kOffsets[4][4] = {{-4, 0, -3, 1}, {2, -2, 3, -1}, {-3, 1, -4, 0}, {3, -1, 2, -2}};
  std::vector<uint16_t> tex(16, rgb15(10, 20, 30));
  upload(512, 0, 16, 1, tex);
  upload(512, 1, 16, 1, tex);
  upload(512, 2, 16, 1, tex);
  upload(512, 3, 16, 1, tex);
  gp0({0xE1000308});  // dithering on, 15-bit page at x 512
  const uint32_t page = 0x0108u << 16;
  gp0({0x2C808080, xy(0, 200), 0, xy(16, 200), page | 16, xy(0, 204), 4 << 8, xy(16, 204), 16 | 4 << 8});
  gp0({0x2D808080, xy(20, 200), 0, xy(36, 200), page | 16, xy(20, 204), 4 << 8, xy(36, 204), 16 | 4 << 8});
  gp0({0x64808080, xy(40, 200), 0, 0x00040010});
  for (int y = 200; y < 204; ++y)
    for (int x = 0; x < 16; ++x) {
      const int d = kOffsets[y & 3][x & 3] < 0 ? 1 : 0;
      EXPECT_EQ(px(x, y), rgb15(10 - d, 20 - d, 30 - d)) << x << "," << y;
      EXPECT_EQ(px(20 + x, y), rgb15(10, 20, 30)) << "raw " << x << "," << y;
      EXPECT_EQ(px(40 + x, y), rgb15(10, 20, 30)) << "rectangle " << x << "," << y;
    }
}

TEST_F(RasterTest, WideShadedSpansMatchThePerPixelFormula) {
  // Row 0 of each quad runs from the left colour at x = 0 to the right
  // colour at x = w, stepped from the first vertex. Wide, gentle gradients
  // hold long runs of one colour; the draw area's left edge starts some
  // spans inside the gradient.
  struct Case {
    int w, clip_l;
    int l[3], r[3];
  };
  const Case cases[] = {
      {17, 0, {0, 31, 5}, {31, 0, 5}},      {100, 0, {3, 30, 0}, {29, 1, 31}},
      {333, 0, {31, 0, 16}, {0, 31, 17}},   {640, 0, {0, 7, 31}, {31, 8, 0}},
      {1000, 0, {12, 31, 0}, {13, 0, 1}},   {513, 77, {0, 31, 31}, {31, 0, 30}},
      {1023, 400, {31, 30, 2}, {1, 0, 29}},
  };
  for (const Case& c : cases) {
    fill(0, 0, 1023, 16, 0);
    area(c.clip_l, 0, 1023, 511);
    gp0({0x38000000 | rgb24(c.l[0] << 3, c.l[1] << 3, c.l[2] << 3), xy(0, 0),
         rgb24(c.r[0] << 3, c.r[1] << 3, c.r[2] << 3), xy(c.w, 0),
         rgb24(c.l[0] << 3, c.l[1] << 3, c.l[2] << 3), xy(0, 2),
         rgb24(c.r[0] << 3, c.r[1] << 3, c.r[2] << 3), xy(c.w, 2)});
    int bad = 0;
    for (int x = 0; x < 1024 && bad < 4; ++x) {
      uint16_t want = 0;
      if (x >= c.clip_l && x < c.w) {
        int ch[3];
        for (int k = 0; k < 3; ++k) ch[k] = shade5(c.l[k] << 3, slope(c.l[k] << 3, c.r[k] << 3, c.w), x);
        want = rgb15(ch[0], ch[1], ch[2]);
      }
      if (px(x, 0) != want) ++bad;
      EXPECT_EQ(px(x, 0), want) << "width " << c.w << " x " << x;
    }
  }
}

TEST_F(RasterTest, DitheredShadedSpansOfEveryLengthAndPhaseMatchTheFormula) {
  // Spans of 1 .. 40 pixels from each dither column, steep enough to clamp
  // at both ends of 0..255, or staying inside 4..251 where no clamp is
  // needed: whole groups of pixels and the last few alike take the row's
  // dither offset of their own column.
  static const int kOffsets[4][4] = {{-4, 0, -3, 1}, {2, -2, 3, -1}, {-3, 1, -4, 0}, {3, -1, 2, -2}};
  gp0({0xE1000200});  // dithering on
  const int ends[2][2][3] = {{{0, 255, 100}, {255, 0, 101}}, {{4, 251, 100}, {251, 4, 130}}};
  for (const auto& lr : ends)
    for (int w = 1; w <= 40; ++w)
      for (int x0 = 0; x0 < 4; ++x0) {
        fill(0, 0, 64, 16, 0);
        const int *l = lr[0], *r = lr[1];
        const int y = 1 + (w & 1);  // both rows' offsets
        gp0({0x38000000 | rgb24(l[0], l[1], l[2]), xy(x0, 0), rgb24(r[0], r[1], r[2]), xy(x0 + w, 0),
             rgb24(l[0], l[1], l[2]), xy(x0, 4), rgb24(r[0], r[1], r[2]), xy(x0 + w, 4)});
        for (int x = 0; x < 48; ++x) {
          uint16_t want = 0;
          if (x >= x0 && x < x0 + w) {
            int ch[3];
            for (int k = 0; k < 3; ++k) {
              const int64_t v = ((int64_t(l[k]) << 12) + 0x800 + slope(l[k], r[k], w) * (x - x0)) >> 12;
              ch[k] = int(std::clamp<int64_t>(v + kOffsets[y & 3][x & 3], 0, 255) >> 3);
            }
            want = rgb15(ch[0], ch[1], ch[2]);
          }
          ASSERT_EQ(px(x, y), want) << "width " << w << " from " << x0 << " x " << x;
        }
      }
}

TEST_F(RasterTest, TexturedSpansOfEveryDepthLengthAndSlopeMatchTheFetchFormula) {
  // Random right-angled textured triangles, (x0, y0) (x0 + w, y0) (x0, y0 +
  // h): u and v step from the first vertex by (u1 - u0) * 4096 / w a pixel
  // and (u2 - u0) * 4096 / h a row (truncated), half a unit added; each
  // pixel is the texel of the whole parts (low 8 bits) through the window,
  // page and CLUT, modulated by the tint unless raw, a texel of 0 leaving
  // the pixel. Spans of 1 .. 300 pixels cross every group and chunk length.
  std::mt19937 rng(102);
  std::vector<uint16_t> tex(512 * 256), clut(512);
  for (auto& t : tex) t = rng() % 8 == 0 ? 0 : uint16_t(rng());
  for (auto& c : clut) c = rng() % 8 == 0 ? 0 : uint16_t(rng());
  upload(512, 0, 512, 256, tex);  // pages 8 (15-bit), 12 (8-bit), 14 (4-bit)
  upload(0, 500, 512, 1, clut);
  const uint32_t pages[3] = {0x0E, 0x8C, 0x108};  // texpage of each depth
  auto fetch = [&](int depth, int u, int v, int clut_x) -> uint16_t {
    if (depth == 2) return px(512 + u, v);
    const int index = depth == 1 ? (px(768 + u / 2, v) >> (u % 2 * 8)) & 255 : (px(896 + u / 4, v) >> (u % 4 * 4)) & 15;
    return px(clut_x + index, 500);
  };
  const uint16_t under = rgb15(3, 9, 27);
  for (int i = 0; i < 600; ++i) {
    const int depth = int(rng() % 3), w = 1 + int(rng() % (rng() % 4 == 0 ? 300 : 40)), h = 1 + int(rng() % 4);
    const int x0 = 1 + int(rng() % uint32_t(510 - w)), y0 = 256 + int(rng() % 200);
    const int uv[3][2] = {{int(rng() % 256), int(rng() % 256)}, {int(rng() % 256), int(rng() % 256)},
                          {int(rng() % 256), int(rng() % 256)}};
    const int clut_x = depth == 1 ? 16 * int(rng() % 17) : 16 * int(rng() % 32);
    const bool raw = rng() % 4 == 0, window = rng() % 4 == 0, set_mask = rng() % 4 == 0;
    const int tint[3] = {int(rng() % 256), int(rng() % 256), int(rng() % 256)};
    const uint32_t mx = window ? rng() % 32 : 0, my = window ? rng() % 32 : 0, ox = rng() % 32, oy = rng() % 32;
    gp0({0xE2000000u | mx | my << 5 | ox << 10 | oy << 15, 0xE6000000u | (set_mask ? 1u : 0u)});
    fill(0, y0, 512, h + 1, rgb24(3 << 3, 9 << 3, 27 << 3));
    const uint32_t cmd = (raw ? 0x25000000u : 0x24000000u) | rgb24(tint[0], tint[1], tint[2]);
    auto uvw = [&](int k) { return uint32_t(uv[k][1]) << 8 | uint32_t(uv[k][0]); };
    gp0({cmd, xy(x0, y0), uint32_t(clut_x / 16 | 500 << 6) << 16 | uvw(0), xy(x0 + w, y0),
         pages[depth] << 16 | uvw(1), xy(x0, y0 + h), uvw(2)});
    int64_t gx[2], gy[2];
    for (int a = 0; a < 2; ++a) {
      gx[a] = slope(uv[0][a], uv[1][a], w);
      gy[a] = slope(uv[0][a], uv[2][a], h);
    }
    for (int j = 0; j < h; ++j)
      for (int x = x0 - 1; x <= x0 + w; ++x) {
        const bool inside = x >= x0 && (x - x0 + 1) * h <= w * (h - j);
        if (!inside && x >= x0 && x < x0 + w) continue;  // near the slanted edge
        uint16_t want = under;
        if (inside) {
          int c[2];
          for (int a = 0; a < 2; ++a)
            c[a] = int(((int64_t(uv[0][a]) << 12) + 0x800 + gx[a] * (x - x0) + gy[a] * j) >> 12) & 255;
          const int u = (c[0] & ~int(mx * 8)) | int((ox & mx) * 8), v = (c[1] & ~int(my * 8)) | int((oy & my) * 8);
          const uint16_t t = fetch(depth, u, v, clut_x);
          if (t != 0) {
            auto ch = [&](int k) { return raw ? (t >> (5 * k)) & 31 : std::min(31, (((t >> (5 * k)) & 31) * tint[k]) >> 7); };
            want = uint16_t(ch(0) | ch(1) << 5 | ch(2) << 10 | (t & 0x8000) | (set_mask ? 0x8000 : 0));
          }
        }
        ASSERT_EQ(px(x, y0 + j), want) << "triangle " << i << " depth " << depth << " width " << w << " row " << j
                                       << " x " << x - x0 << (raw ? " raw" : "") << (window ? " window" : "");
      }
  }
  gp0({0xE2000000u, 0xE6000000u});
}

TEST_F(RasterTest, TallShadedQuadsShadeEachRowByItsEdges) {
  // Quads with a top and a bottom colour: each of the two triangles steps
  // from its own first vertex, the top-left corner for the left one and
  // the bottom-left corner for the right one, so row y starts with
  // top + y slope and ends with bottom - (h - y) slope.
  struct Case {
    int h;
    int top[3], bottom[3];
  };
  const Case cases[] = {
      {3, {0, 31, 7}, {31, 0, 8}},    {37, {5, 9, 30}, {31, 0, 2}},
      {255, {31, 0, 16}, {0, 31, 17}}, {480, {12, 31, 0}, {13, 0, 31}},
      {511, {0, 16, 31}, {31, 15, 0}},
  };
  for (const Case& c : cases) {
    fill(0, 0, 64, 511, 0);
    const uint32_t top = rgb24(c.top[0] << 3, c.top[1] << 3, c.top[2] << 3);
    const uint32_t bottom = rgb24(c.bottom[0] << 3, c.bottom[1] << 3, c.bottom[2] << 3);
    gp0({0x38000000 | top, xy(0, 0), top, xy(64, 0), bottom, xy(0, c.h), bottom, xy(64, c.h)});
    for (int y = 0; y < c.h; ++y) {
      int left[3], right[3];
      for (int k = 0; k < 3; ++k) {
        const int64_t g = slope(c.top[k] << 3, c.bottom[k] << 3, c.h);
        left[k] = shade5(c.top[k] << 3, g, y);
        right[k] = shade5(c.bottom[k] << 3, g, y - c.h);
      }
      ASSERT_EQ(px(0, y), rgb15(left[0], left[1], left[2])) << "height " << c.h << ", row " << y;
      if (64 * y >= 2 * c.h)  // column 63 is right of the diagonal
        ASSERT_EQ(px(63, y), rgb15(right[0], right[1], right[2])) << "height " << c.h << ", row " << y;
    }
  }
}

TEST_F(RasterTest, StretchedTexturedQuadsStepTheirCoordinatesAsTheConsole) {
  // One-row quads of width w whose u runs from 0 to 1 over a texture of a
  // red and a green texel (the console's own interpolation test): texel 1
  // starts where u reaches one half, as a console draws it.
  upload(512, 0, 2, 1, {rgb15(31, 0, 0), rgb15(0, 31, 0)});
  const uint32_t page = 0x0108u << 16;  // 15-bit page at x 512
  const struct {
    int w, first_green;
  } cases[] = {{2, 1}, {10, 6}, {100, 52}, {254, 128}};
  for (const auto& c : cases) {
    fill(0, 300, 512, 1, 0);
    gp0({0x2C808080, xy(0, 300), 0, xy(c.w, 300), page | 1, xy(0, 301), 0, xy(c.w, 301), 1});
    for (int x = 0; x < c.w; ++x)
      ASSERT_EQ(px(x, 300), x < c.first_green ? rgb15(31, 0, 0) : rgb15(0, 31, 0))
          << "width " << c.w << " x " << x;
    EXPECT_EQ(px(c.w, 300), 0) << c.w;
  }
}

struct TexCase {
  const char* name;
  uint32_t depth;  // texpage colour bits
  std::vector<uint16_t> texels;  // row 0 of the page, as stored in VRAM
  std::vector<uint16_t> expect;  // pixels for u = 0..7
};

TEST_F(RasterTest, TextureDepthsAndCluts) {
  // CLUT at (0, 480): entry i = colour (i, 31 - i, 0); entry 0 is 0x0000
  // (transparent), entry 1 is 0x8000 (opaque black; a texel's bit 15 is
  // written with it).
  std::vector<uint16_t> clut(256);
  for (int i = 0; i < 256; ++i) clut[i] = rgb15(i & 31, 31 - (i & 31), 0);
  clut[0] = 0x0000;
  clut[1] = 0x8000;
  upload(0, 480, 256, 1, clut);
  const uint16_t bg = rgb15(3, 3, 3);
  const TexCase cases[] = {
      {"4-bit", 0, {0x3210, 0x7654}, {bg, 0x8000, clut[2], clut[3], clut[4], clut[5], clut[6], clut[7]}},
      {"8-bit", 1, {0x0100, 0x1102, 0xFF20, 0x0005}, {bg, 0x8000, clut[2], clut[0x11], clut[0x20], clut[0xFF], clut[5], bg}},
      {"15-bit", 2, {0x0000, 0x8000, 0x1234, 0x7FFF, 0x0001, 0x8421, 0x2222, 0x4444},
       {bg, 0x8000, 0x1234, 0x7FFF, 0x0001, 0x8421, 0x2222, 0x4444}},
  };
  for (const TexCase& c : cases) {
    upload(512, 0, int(c.texels.size()), 1, c.texels);
    fill(0, 100, 16, 1, 0x181818);  // background (3, 3, 3)
    gp0({0xE1000008 | c.depth << 7});  // page x = 8 (VRAM x 512)
    // Raw-textured 8 x 1 sprite, CLUT (0, 480).
    gp0({0x65000000, xy(0, 100), (480u << 6) << 16, 0x00010008});
    for (int u = 0; u < 8; ++u) EXPECT_EQ(px(u, 100), c.expect[u]) << c.name << " u=" << u;
  }
}

TEST_F(RasterTest, TexturedTrianglesMapTexelsToPixels) {
  // 4-bit page at (512, 0): texel (u, v) holds index (u + v) & 15; the CLUT
  // at (0, 481) maps index i to colour i + 1 (all opaque).
  std::vector<uint16_t> clut(16);
  for (int i = 0; i < 16; ++i) clut[i] = uint16_t(i + 1);
  upload(0, 481, 16, 1, clut);
  std::vector<uint16_t> page(4 * 32);
  for (int v = 0; v < 32; ++v)
    for (int q = 0; q < 4; ++q) {
      uint16_t w = 0;
      for (int k = 0; k < 4; ++k) w |= uint16_t(((q * 4 + k + v) & 15) << (4 * k));
      page[v * 4 + q] = w;
    }
  upload(512, 0, 4, 32, page);
  const uint32_t clut_word = (481u << 6) << 16;
  const uint32_t tp = 0x0008u << 16;  // 4-bit page at x 512
  // Raw textured quad (0,0)-(16,16) that is not sprite-aligned (rotated
  // texture coordinates), so it is drawn as two triangles: u = y, v = x.
  gp0({0x2D000000, xy(0, 0), clut_word | 0x0000, xy(16, 0), tp | 0x1000, xy(0, 16), 0x0010,
       xy(16, 16), 0x1010});
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) EXPECT_EQ(px(x, y), clut[(x + y) & 15]) << x << "," << y;
  EXPECT_EQ(px(16, 0), 0);
  EXPECT_EQ(px(0, 16), 0);
  // Shaded-textured with the neutral colour 0x80 on every vertex draws the
  // texels unchanged; with 0x40 it halves them.
  gp0({0x34808080, xy(20, 0), clut_word, 0x808080, xy(36, 0), tp | 0x0010, 0x808080, xy(20, 16),
       0x1000});
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16 - y; ++x) EXPECT_EQ(px(20 + x, y), clut[(x + y) & 15]) << x << "," << y;
  upload(0, 482, 1, 1, {rgb15(20, 10, 6)});
  gp0({0x34404040, xy(40, 0), (482u << 6) << 16, 0x404040, xy(48, 0), tp | 0x0000, 0x404040,
       xy(40, 8), 0x0000});
  EXPECT_EQ(px(40, 0), rgb15(10, 5, 3));
  // A textured triangle with collinear vertices draws nothing.
  gp0({0x25000000, xy(60, 0), clut_word, xy(70, 5), tp, xy(80, 10), 0});
  EXPECT_EQ(count(60, 0, 21, 11, 0), 21 * 11);
}

TEST_F(RasterTest, ModulationAndTextureWindow) {
  std::vector<uint16_t> cols(256);
  for (int i = 0; i < 256; ++i) cols[i] = uint16_t(0x0400 | (i & 0x3FF));
  upload(512, 0, 256, 1, cols);
  gp0({0xE1000108});  // 15-bit page at x 512
  // Tint 0x80 leaves a texel as it is; tint 0x40 halves each channel.
  upload(512, 1, 1, 1, {rgb15(20, 10, 6)});
  gp0({0x64808080, xy(0, 0), 0x0100, 0x00010001});
  EXPECT_EQ(px(0, 0), rgb15(20, 10, 6));
  gp0({0x64404040, xy(1, 0), 0x0100, 0x00010001});
  EXPECT_EQ(px(1, 0), rgb15(10, 5, 3));
  gp0({0x64FFFFFF, xy(2, 0), 0x0100, 0x00010001});  // x 255/128, capped at 31
  EXPECT_EQ(px(2, 0), rgb15(31, 19, 11));
  // Window mask X = 0x1F, offset X = 0x01: u = 0xF3 reads column 0x0B.
  gp0({0xE200001F | (0x01 << 10)});
  gp0({0x65000000, xy(0, 10), 0xF3, 0x00010001});
  EXPECT_EQ(px(0, 10), cols[0x0B]);
}

TEST_F(RasterTest, ModulatedSpansOfEveryLengthMatchTheTexelFormula) {
  // A row of texels with zeros (transparent) and bit-15 texels, modulated
  // by one tint on spans of 1 to 40 pixels: sprites and textured triangles,
  // written straight (no mask check) and through the mask check (nothing
  // is masked): every pixel is the formula's.
  std::mt19937 rng(7);
  std::vector<uint16_t> texels(64);
  for (auto& t : texels) t = rng() % 5 == 0 ? 0 : uint16_t(rng());
  upload(512, 0, 64, 1, texels);
  const int tr = 0xC8 >> 3, tg = 0x90 >> 3, tb = 0x50 >> 3;  // the command word is 0xBBGGRR
  auto expect = [&](uint16_t t, uint16_t under) -> uint16_t {
    if (t == 0) return under;
    auto ch = [](int c, int k) { return std::min(31, (c * k) >> 4); };
    return uint16_t(ch(t & 31, tr) | ch((t >> 5) & 31, tg) << 5 | ch((t >> 10) & 31, tb) << 10 | (t & 0x8000));
  };
  const uint16_t under = rgb15(3, 9, 27);
  for (int check = 0; check < 2; ++check) {
    gp0({0xE6000000u | uint32_t(check) << 1});
    for (int w = 1; w <= 40; ++w) {
      const int y = 2 * w + 100 * check;
      fill(0, y, 64, 2, rgb24(3 << 3, 9 << 3, 27 << 3));
      gp0({0xE1000108});
      gp0({0x645090C8, xy(0, y), 0x0000, uint32_t(1) << 16 | uint32_t(w)});
      // Triangle: row y + 1 spans x 0 .. w - 1 with u = x.
      gp0({0x245090C8, xy(0, y + 1), 0x0000, xy(w, y + 1), 0x01080000u | uint32_t(w), xy(0, y + 3), 0x0200});
      for (int x = 0; x < 48; ++x) {
        const uint16_t want = x < w ? expect(texels[x], under) : under;
        ASSERT_EQ(px(x, y), want) << "sprite, width " << w << ", x " << x << ", mask check " << check;
        ASSERT_EQ(px(x, y + 1), want) << "triangle, width " << w << ", x " << x << ", mask check " << check;
      }
    }
  }
  gp0({0xE6000000u});
}

TEST_F(RasterTest, FlatSpansOfEveryLengthCoverTheirPixelsOnly) {
  // Flat rectangle rows of 1 to 80 pixels at every start column modulo 8:
  // each pixel of the row and none beside it takes the colour.
  const uint16_t bg = rgb15(1, 2, 3), c = rgb15(30, 4, 17);
  for (int w = 1; w <= 80; ++w) {
    const int x = 5 + w % 8, y = 20 + w;
    fill(0, y, 128, 1, rgb24(1 << 3, 2 << 3, 3 << 3));
    gp0({0x60000000u | rgb24(30 << 3, 4 << 3, 17 << 3), xy(x, y), 0x00010000u | uint32_t(w)});
    for (int i = 0; i < 128; ++i)
      ASSERT_EQ(px(i, y), i >= x && i < x + w ? c : bg) << "width " << w << ", x " << i;
  }
}

TEST_F(RasterTest, ModulationOfEveryChannelValueByEveryTint) {
  // Texels of every channel value 0..31 (red, green and blue apart, bit 15
  // set so that 0 is drawn) modulated by command colours 8 t + 7 for every
  // t: value x colour / 128, capped at 31 (the low bits of the colour
  // count), on 32-pixel sprite rows.
  std::vector<uint16_t> texels(96);
  for (int x = 0; x < 32; ++x) {
    texels[x] = uint16_t(0x8000 | x);
    texels[32 + x] = uint16_t(0x8000 | x << 5);
    texels[64 + x] = uint16_t(0x8000 | x << 10);
  }
  upload(512, 0, 96, 1, texels);
  gp0({0xE1000108});  // 15-bit page at x 512
  for (int t = 0; t < 32; ++t) {
    const uint32_t c = uint32_t(t << 3 | 7);
    const int y = 20 + 3 * t;
    for (int ch = 0; ch < 3; ++ch)
      gp0({0x64000000u | c << (8 * ch), xy(0, y + ch), uint32_t(32 * ch), 0x00010020});
    for (int ch = 0; ch < 3; ++ch)
      for (int x = 0; x < 32; ++x) {
        // The tinted channel scaled, the two others (0) stay 0.
        const uint16_t want = uint16_t(0x8000 | std::min(31, (x * int(c)) >> 7) << (5 * ch));
        ASSERT_EQ(px(x, y + ch), want) << "tint " << t << ", channel " << ch << ", value " << x;
      }
  }
}

TEST_F(RasterTest, StraightWrittenTexelsMatchTheMaskCheckedPath) {
  // Without semi-transparency or the mask check, textured triangles of one
  // tint and unscaled sprites write their pixels as they make them; with
  // the mask check on (and nothing masked) the same pixels go through
  // source words. A table of texture states, each drawn both ways over the
  // same VRAM: 4-, 8- and 15-bit pages at x 512 and at x 960 (whose columns
  // wrap at the VRAM edge), a CLUT whose 256 entries wrap, a texture window,
  // raw and modulated texels; sprites at u near 255 (their texel rows wrap)
  // and turned triangles of every size up to 64 x 64.
  struct Case {
    const char* name;
    int depth, page_x, clut_x;  // page_x in 64-pixel units
    uint32_t window;             // GP0(E2h) word
    bool raw;
  };
  const Case cases[] = {
      {"4-bit", 0, 8, 0, 0, false},          {"4-bit at 960", 0, 15, 16, 0, true},
      {"8-bit", 1, 8, 0, 0, true},           {"8-bit at 960, CLUT wraps", 1, 15, 896, 0, false},
      {"15-bit", 2, 8, 0, 0, false},         {"15-bit raw", 2, 8, 0, 0, true},
      {"15-bit at 960", 2, 15, 0, 0, false}, {"15-bit window", 2, 8, 0, 0x3 | 0x2 << 5 | 0x1 << 10, false},
      {"4-bit window", 0, 8, 0, 0x1F | 0x05 << 10 | 0x3 << 15, true},
  };
  std::mt19937 rng(11);
  std::vector<uint16_t> texture(1024 * 256), clut(1024);
  for (auto& t : texture) t = rng() % 7 == 0 ? 0 : uint16_t(rng());
  for (auto& c : clut) c = rng() % 5 == 0 ? 0 : uint16_t(rng());
  clut[0] = 0;
  const uint16_t under = rgb15(7, 19, 4);
  auto draw = [&](const Case& c, bool check) -> std::vector<uint16_t> {
    upload(0, 0, 1024, 256, texture);
    upload(0, 480, 1024, 1, clut);
    fill(0, 288, 512, 160, rgb24(7 << 3, 19 << 3, 4 << 3));
    gp0({0xE6000000u | (check ? 2u : 0u), 0xE2000000u | c.window});
    const uint32_t page = uint32_t(c.page_x) | uint32_t(c.depth) << 7;
    const uint32_t clut_word = ((480u << 6) | uint32_t(c.clut_x / 16)) << 16;
    const uint32_t cmd = c.raw ? 0x01000000u : 0x0090A0C0u;  // tint (0xC0, 0xA0, 0x90)
    gp0({0xE1000000u | page});
    for (int i = 0; i < 12; ++i) {
      const int w = 1 + 5 * i, h = 1 + (i * 3) % 9, u = 200 + 5 * i, v = 200 + 3 * i;
      gp0({0x64000000u | cmd, xy(4 + (i % 4) * 70, 290 + (i / 4) * 12), clut_word |
           uint32_t(v) << 8 | uint32_t(u), uint32_t(h) << 16 | uint32_t(w)});
    }
    for (int i = 0; i < 12; ++i) {
      const int x = 300 + (i % 3) * 70, y = 300 + (i / 3) * 36, s = 4 + 5 * i;
      const int u0 = (17 * i) & 255, v0 = (29 * i) & 255;
      gp0({0x24000000u | cmd, xy(x + s / 3, y), clut_word | uint32_t(v0) << 8 | uint32_t(u0),
           xy(x + s, y + s / 4), (page << 16) | uint32_t(v0 + 3) << 8 | uint32_t((u0 + s) & 255),
           xy(x, y + s / 2 + 1), uint32_t((v0 + s) & 255) << 8 | uint32_t(u0 + 1)});
    }
    gp0({0xE6000000u, 0xE2000000u});
    std::vector<uint16_t> out;
    for (int y = 288; y < 448; ++y)
      for (int x = 0; x < 512; ++x) out.push_back(px(x, y));
    return out;
  };
  for (const Case& c : cases) {
    const std::vector<uint16_t> straight = draw(c, false), checked = draw(c, true);
    ASSERT_EQ(straight.size(), checked.size());
    int differ = 0, drawn = 0;
    for (size_t i = 0; i < straight.size(); ++i) {
      differ += straight[i] != checked[i];
      drawn += straight[i] != under;
    }
    EXPECT_EQ(differ, 0) << c.name;
    EXPECT_GT(drawn, 2000) << c.name;
  }
}

TEST_F(RasterTest, SemiTransparencyModes) {
  const uint16_t bg = rgb15(20, 10, 4);
  struct Case { uint32_t mode; uint16_t expect; } cases[] = {
      {0, rgb15(18, 13, 10)}, {1, rgb15(31, 26, 20)}, {2, rgb15(4, 0, 0)}, {3, rgb15(24, 14, 8)}};
  for (const Case& c : cases) {
    fill(0, 0, 16, 1, rgb24(20 << 3, 10 << 3, 4 << 3));
    EXPECT_EQ(px(0, 0), bg);
    gp0({0xE1000000 | c.mode << 5});
    gp0({0x62000000 | rgb24(16 << 3, 16 << 3, 16 << 3), xy(0, 0), 0x00010004});
    EXPECT_EQ(px(0, 0), c.expect) << "mode " << c.mode;
    EXPECT_EQ(px(3, 0), c.expect) << "mode " << c.mode;
    EXPECT_EQ(px(4, 0), bg);
  }
  // Textured: only texels with bit 15 blend, and they keep that bit.
  upload(512, 0, 2, 1, {uint16_t(0x8000 | rgb15(16, 16, 16)), rgb15(16, 16, 16)});
  fill(0, 5, 16, 1, rgb24(20 << 3, 10 << 3, 4 << 3));
  gp0({0xE1000108 | 1 << 5});  // 15-bit page at 512, mode 1
  gp0({0x67000000, xy(0, 5), 0, 0x00010002});
  EXPECT_EQ(px(0, 5), 0x8000 | rgb15(31, 26, 20));
  EXPECT_EQ(px(1, 5), rgb15(16, 16, 16));
}

TEST_F(RasterTest, MaskBitSetAndCheck) {
  fill(0, 0, 16, 1, 0);
  psx_gpu_vram()[2] = 0x8000 | rgb15(1, 1, 1);
  gp0({0xE6000001});  // set
  gp0({0x600000F8, xy(0, 0), 0x00010002});
  EXPECT_EQ(px(0, 0), 0x8000 | rgb15(31, 0, 0));
  gp0({0xE6000002});  // check only
  gp0({0x6000F800, xy(0, 0), 0x00010004});
  EXPECT_EQ(px(0, 0), 0x8000 | rgb15(31, 0, 0));  // protected
  EXPECT_EQ(px(2, 0), 0x8000 | rgb15(1, 1, 1));
  EXPECT_EQ(px(3, 0), rgb15(0, 31, 0));
  // Fills ignore the mask.
  fill(0, 0, 16, 1, 0x0000F8);
  EXPECT_EQ(px(0, 0), rgb15(31, 0, 0));
}

TEST_F(RasterTest, RectanglesSpritesClippingAndMirroring) {
  area(10, 10, 19, 19);
  gp0({0x600000F8, xy(5, 5), 0x00140014});  // 20 x 20 from (5, 5)
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 30; ++x)
      EXPECT_EQ(px(x, y) != 0, x >= 10 && x <= 19 && y >= 10 && y <= 19) << x << "," << y;
  area(0, 0, 1023, 511);
  // A rectangle that starts left of VRAM keeps only its visible columns.
  gp0({0x6000F800, xy(-4, 40), 0x00010008});
  EXPECT_EQ(count(0, 40, 4, 1, rgb15(0, 31, 0)), 4);
  EXPECT_EQ(px(4, 40), 0);
  EXPECT_EQ(px(1020, 40), 0);

  // Mirrored texture quad: u from 16 at the left to 0 at the right shows
  // texels 16 down to 1.
  std::vector<uint16_t> cols(32);
  for (int i = 0; i < 32; ++i) cols[i] = uint16_t(0x0400 + i);
  upload(512, 0, 32, 16, std::vector<uint16_t>(32 * 16, 0));
  for (int r = 0; r < 16; ++r) upload(512, r, 32, 1, cols);
  const uint32_t tp = (0x0108u) << 16;  // 15-bit page at x 512
  gp0({0x2D000000, xy(100, 100), 16, xy(116, 100), tp | 0, xy(100, 116), 16 | 15 << 8, xy(116, 116),
       0 | 15 << 8});
  for (int x = 0; x < 16; ++x) EXPECT_EQ(px(100 + x, 100), cols[16 - x]) << x;
}

TEST_F(RasterTest, Lines) {
  gp0({0x400000F8, xy(0, 0), xy(3, 1)});
  const uint16_t red = rgb15(31, 0, 0);
  EXPECT_EQ(px(0, 0), red);
  EXPECT_EQ(px(1, 0), red);
  EXPECT_EQ(px(2, 1), red);
  EXPECT_EQ(px(3, 1), red);
  EXPECT_EQ(count(0, 0, 5, 2, red), 4);
  // Lines do not wrap at the VRAM edge (offset 1000 puts x 20..30 at 1020..1030).
  gp0({0xE5000000 | 1000, 0x400000F8, xy(20, 50), xy(30, 50), 0xE5000000});
  EXPECT_EQ(count(1020, 50, 4, 1, red), 4);
  EXPECT_EQ(count(0, 50, 8, 1, red), 0);
  // Shaded line: both end colours reached; a point line takes c0.
  gp0({0x50000000, xy(0, 60), rgb24(248, 0, 0), xy(31, 60)});
  EXPECT_EQ(px(0, 60), 0);
  EXPECT_EQ(px(31, 60), red);
  EXPECT_EQ(px(16, 60), rgb15(16, 0, 0));
  gp0({0x50000000 | rgb24(8, 0, 0), xy(5, 70), rgb24(248, 0, 0), xy(5, 70)});
  EXPECT_EQ(px(5, 70), rgb15(1, 0, 0));
}

// The CLUT cache: a textured primitive loads its CLUT once and keeps it
// until another CLUT (or more entries) is needed, GP0(01h) empties it or an
// upload lands on it; a fill over the CLUT does not reach it (the corpus's
// gpu/clut-cache capture).
TEST_F(RasterTest, ClutCacheHoldsTheEntriesAPrimitiveLoaded) {
  std::vector<uint16_t> clut(256);
  for (int i = 0; i < 256; ++i) clut[i] = rgb15(i & 31, 1, 0);
  upload(0, 20, 256, 1, clut);
  upload(512, 0, 2, 1, {0x0100, 0x0302});  // 8-bit texels 0, 1, 2, 3 of the page at x 512
  const uint32_t clut20 = uint32_t(20) << 22, clut20_16 = clut20 | 1u << 16;
  auto sprite = [](int y, uint32_t clut_word) { gp0({0x65000000, xy(0, y), clut_word, 1u << 16 | 4}); };
  auto row_is = [&](int y, uint16_t c0, uint16_t c3, const char* what) {
    EXPECT_EQ(px(0, y), c0) << what;
    EXPECT_EQ(px(3, y), c3) << what;
  };
  const uint16_t white = 0x7FFF;
  gp0({0xE1000088u});  // 8-bit page at x 512
  sprite(100, clut20);
  row_is(100, rgb15(0, 1, 0), rgb15(3, 1, 0), "loaded");
  fill(0, 20, 256, 1, 0xFFFFFF);
  sprite(101, clut20);
  row_is(101, rgb15(0, 1, 0), rgb15(3, 1, 0), "a fill over the CLUT is not seen");
  gp0({0xE1000008u});  // 4-bit: its 16 entries are in the 256 cached
  sprite(102, clut20);
  row_is(102, rgb15(0, 1, 0), rgb15(0, 1, 0), "4-bit from the 8-bit cache");
  sprite(103, clut20_16);
  row_is(103, white, white, "another CLUT is loaded");
  gp0({0xE1000088u});
  upload(0, 20, 256, 1, clut);
  sprite(104, clut20);
  row_is(104, rgb15(0, 1, 0), rgb15(3, 1, 0), "reloaded");
  fill(0, 20, 256, 1, 0xFFFFFF);
  psx_gpu_gp0_write(0x01000000);
  sprite(105, clut20);
  row_is(105, white, white, "GP0(01h) empties the cache");
  upload(0, 20, 256, 1, clut);
  sprite(106, clut20);
  row_is(106, rgb15(0, 1, 0), rgb15(3, 1, 0), "an upload over the CLUT empties it too");
}

// Points, colours and dither of lines as a console drew them (the corpus's
// gpu/lines capture).
TEST_F(RasterTest, LinesStepShadeAndDitherAsTheConsole) {
  const uint16_t white = rgb15(31, 31, 31);
  // A tie of the minor axis goes to the larger y on an x-major line and to
  // the smaller x on a y-major one: one row down at x 56, one column right
  // at y 57 (step 41, not 40).
  gp0({0x40FFFFFF, xy(16, 24), xy(96, 25), 0x40FFFFFF, xy(118, 16), xy(119, 96)});
  EXPECT_EQ(px(55, 24), white);
  EXPECT_EQ(px(56, 25), white);
  EXPECT_EQ(px(56, 24), 0);
  EXPECT_EQ(px(118, 56), white);
  EXPECT_EQ(px(118, 57), 0);
  EXPECT_EQ(px(119, 57), white);
  // Gouraud: 8-bit channels stepped in fixed point, so step 1 of 34 from 0
  // to 255 (7.5) already reads 1, and step 18 (135.0) still 16.
  gp0({0x50000000, xy(16, 200), 0x0000FF, xy(50, 200)});
  const int want[] = {0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 16, 17, 18};
  for (int i = 0; i < 21; ++i) EXPECT_EQ(px(16 + i, 200), rgb15(want[i], 0, 0)) << i;
  // With dithering on a flat line is dithered too: red AAh is 20 where the
  // offset is -4 or -3 on row 0 of the cell, 21 elsewhere.
  gp0({0xE1000200u, 0x400000AA, xy(16, 128), xy(31, 128), 0x400000AA, xy(16, 129), xy(31, 129),
       0xE1000000u});
  for (int x = 16; x < 32; ++x) {
    EXPECT_EQ(px(x, 128), rgb15(x % 4 == 0 || x % 4 == 2 ? 20 : 21, 0, 0)) << x;
    EXPECT_EQ(px(x, 129), rgb15(21, 0, 0)) << x;
  }
}

TEST_F(RasterTest, FillAndCopyWrapAtVramEdges) {
  fill(1008, 510, 32, 4, 0x0000F8);  // x 1008..1023 and 0..15, rows 510, 511, 0, 1
  const uint16_t red = rgb15(31, 0, 0);
  EXPECT_EQ(count(1008, 510, 16, 2, red), 32);
  EXPECT_EQ(count(0, 0, 16, 2, red), 32);
  EXPECT_EQ(px(16, 0), 0);
  EXPECT_EQ(px(1007, 511), 0);
  EXPECT_EQ(px(0, 2), 0);

  // Copy from x 1020 (wrapping) to x 1022 (wrapping).
  std::vector<uint16_t> row(8);
  for (int i = 0; i < 8; ++i) row[i] = uint16_t(100 + i);
  upload(1020, 200, 8, 1, row);  // 1020..1023, 0..3
  EXPECT_EQ(px(3, 200), 107);
  gp0({0x80000000, xy(1020, 200), xy(1020, 300), 0x00010008});
  for (int i = 0; i < 8; ++i) EXPECT_EQ(px(1020 + i, 300), 100 + i) << i;

  // Overlapping copy within one row shifts the row; it does not smear.
  upload(0, 400, 8, 1, row);
  gp0({0x80000000, xy(0, 400), xy(2, 400), 0x00010008});
  const int expect[10] = {100, 101, 100, 101, 102, 103, 104, 105, 106, 107};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(px(i, 400), expect[i]) << i;

  // With mask check on, a copy leaves masked destinations alone.
  psx_gpu_vram()[450 * 1024 + 1] = 0x8000;
  gp0({0xE6000002, 0x80000000, xy(0, 400), xy(0, 450), 0x00010004});
  EXPECT_EQ(px(0, 450), 100);
  EXPECT_EQ(px(1, 450), 0x8000);
}

TEST_F(RasterTest, UpscaledFillsMatchTheNativePictureAtEveryScale) {
  // Fills that wrap across the right and bottom edges, start left of 0, or
  // span more than the whole width or height: each shadow pixel must hold
  // the native pixel it upscales.
  struct Fill {
    int x, y, w, h;
    uint16_t c;
  } const kFills[] = {
      {1008, 510, 32, 4, 0x001F}, {-20, -3, 45, 7, 0x03E0}, {3, 100, 1, 1, 0x7C00},
      {500, 200, 1030, 2, 0x1234}, {700, 300, 5, 600, 0x4321}, {0, 0, 17, 9, 0x8001},
  };
  for (int scale : {2, 3, 4}) {
    sw_raster_set_scale(scale);
    for (const Fill& f : kFills) sw_raster_fill_rect(f.x, f.y, f.w, f.h, f.c);
    std::vector<uint32_t> lo(1024 * 512);
    ASSERT_EQ(sw_raster_render_display(lo.data(), 1024 * 4, 0, 0, 1024, 512), 1024 * 512);
    std::vector<uint32_t> hi(size_t(1024) * 512 * scale * scale);
    ASSERT_EQ(sw_raster_render_display_hires(hi.data(), 1024 * 4 * scale, 0, 0, 1024, 512),
              int32_t(hi.size()));
    int wrong = 0;
    for (int y = 0; y < 512 * scale; ++y)
      for (int x = 0; x < 1024 * scale; ++x)
        wrong += hi[size_t(y) * 1024 * scale + size_t(x)] != lo[size_t(y / scale) * 1024 + size_t(x / scale)];
    EXPECT_EQ(wrong, 0) << "scale " << scale;
    sw_raster_set_scale(1);
    psx_gpu_init();
  }
}

TEST_F(RasterTest, DisplayReadOutConversions) {
  upload(0, 0, 3, 1, {0x7FFF, 0x001F, rgb15(1, 2, 3)});
  uint32_t out[3];
  EXPECT_EQ(renderer_render_display(out, sizeof out, 0, 0, 3, 1), 3);
  EXPECT_EQ(out[0], 0xFFFFFFFFu);
  EXPECT_EQ(out[1], 0xFFFF0000u);
  EXPECT_EQ(out[2], 0xFF081018u);  // (c << 3) | (c >> 2)
  // Wrapping read-out at x 1023.
  upload(1023, 5, 2, 1, {0x7FFF, 0x001F});
  EXPECT_EQ(renderer_render_display(out, sizeof out, 1023, 5, 2, 1), 2);
  EXPECT_EQ(out[1], 0xFFFF0000u);
}

TEST_F(RasterTest, ShadowVramAtScaleTwo) {
  sw_raster_set_scale(7);
  EXPECT_EQ(sw_raster_get_scale(), 4);
  sw_raster_set_scale(0);
  EXPECT_EQ(sw_raster_get_scale(), 1);
  sw_raster_set_scale(2);
  upload(512, 0, 2, 1, {rgb15(31, 0, 0), rgb15(0, 31, 0)});
  gp0({0xE1000108, 0x65000000, xy(0, 0), 0, 0x00010002});
  std::vector<uint32_t> hi(4 * 2);
  EXPECT_EQ(sw_raster_render_display_hires(hi.data(), 4 * 4, 0, 0, 2, 1), 8);
  const uint32_t r = 0xFFFF0000u, g = 0xFF00FF00u;
  EXPECT_EQ(hi, (std::vector<uint32_t>{r, r, g, g, r, r, g, g}));
  sw_raster_set_scale(1);
  uint32_t lo[2];
  EXPECT_EQ(sw_raster_render_display_hires(lo, sizeof lo, 0, 0, 2, 1), 2);
  EXPECT_EQ(lo[0], r);
}

TEST_F(RasterTest, PreciseVerticesShapeTheShadowPassOnce) {
  sw_raster_set_scale(2);
  auto shadow_px = [](int x, int y) {
    std::vector<uint32_t> hi(16 * 16);
    sw_raster_render_display_hires(hi.data(), 16 * 4, 0, 0, 8, 8);
    return hi[size_t(y) * 16 + size_t(x)];
  };
  const uint32_t red = 0xFFFF0000u, green = 0xFF00FF00u;
  // Precise first vertex at x = 1.5 (16.16): the shadow triangle starts at
  // round(2 * 1.5) = 3 on its top row.
  sw_raster_set_precise_vertices(1, 0x18000, 0, 8 << 16, 0, 0, 8 << 16);
  sw_raster_draw_triangle_flat(0, 0, 8, 0, 0, 8, 0x001F);
  EXPECT_EQ(shadow_px(3, 0), red);
  EXPECT_NE(shadow_px(2, 0), red);
  EXPECT_EQ(px(0, 0), 0x001F);  // VRAM keeps the integer vertices
  // The values were consumed: the next triangle uses scale * vertex.
  sw_raster_draw_triangle_flat(0, 0, 8, 0, 0, 8, 0x03E0);
  EXPECT_EQ(shadow_px(0, 0), green);
  // A degenerate textured triangle consumes them as well.
  sw_raster_set_precise_vertices(1, 0x18000, 0, 8 << 16, 0, 0, 8 << 16);
  sw_raster_draw_triangle_textured(0, 0, 0, 0, 4, 4, 0, 0, 8, 8, 0, 0, 0, 0, 0x108);
  sw_raster_draw_triangle_flat(0, 0, 8, 0, 0, 8, 0x001F);
  EXPECT_EQ(shadow_px(0, 0), red);
  // Authoritative mode ignores precise vertices and the filter.
  sw_raster_set_texture_filter(1);
  EXPECT_EQ(sw_raster_set_authoritative(1), 0);
  sw_raster_set_precise_vertices(1, 0x18000, 0, 8 << 16, 0, 0, 8 << 16);
  sw_raster_draw_triangle_flat(0, 0, 8, 0, 0, 8, 0x03E0);
  EXPECT_EQ(shadow_px(0, 0), green);
  EXPECT_EQ(sw_raster_set_authoritative(0), 1);
  sw_raster_set_texture_filter(0);
  sw_raster_set_scale(1);
}

TEST_F(RasterTest, RandomCommandStreamsNeverBreakTheGpu) {
  // Commands of every opcode with random parameter words, transfers cut
  // short, polylines with and without terminators and GP1 commands in
  // between. The state must stay valid enough to save and load back.
  for (int scale : {1, 2}) {
    sw_raster_set_scale(scale);
    std::mt19937 rng(1234 + scale);
    for (int i = 0; i < 3000; ++i) {
      const uint32_t op = rng() & 0xFF;
      psx_gpu_gp0_write(op << 24 | (rng() & 0xFFFFFF));
      int n = psx_gpu_gp0_command_words(op);
      if (n < 0) n = 1 + int(rng() % 8);
      for (int k = 1; k < n; ++k) {
        uint32_t w = rng();
        if (op >= 0xA0 && op < 0xE0 && k == 2) w &= 0x001F001F;  // small transfers
        if (rng() % 4) w &= 0xFDFF01FF;  // mostly on-screen coordinates
        psx_gpu_gp0_write(w);
      }
      if (rng() % 4 == 0) psx_gpu_gp0_write(0x55555555);
      for (int k = int(rng() % 3); k > 0; --k) (void)psx_gpu_read_data();
      if (rng() % 16 == 0) {
        psx_gpu_gp1_write(rng());
        psx_gpu_gp1_write(0x01000000);
        area(0, 0, 1023, 511);
      }
      if (i % 250 == 0) {
        std::vector<uint8_t> blob(psx_gpu_state_size());
        psx_gpu_state_save(blob.data());
        EXPECT_EQ(psx_gpu_state_load(blob.data(), blob.size()), 1) << "command " << i;
      }
    }
  }
  sw_raster_set_scale(1);
  EXPECT_LT(count(0, 0, 512, 512, 0), 512 * 512) << "the stream drew something";
}

}  // namespace
