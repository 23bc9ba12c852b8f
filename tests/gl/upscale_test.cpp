// Polygons above scale 1: each sample takes the console's colour, texel and
// dither of its native position, so a dithered picture read back at native
// resolution equals the software rasteriser's and each native pixel's
// samples agree; sub-pixel positions still move the edges on the fine grid;
// the interpolated path (colour perspective) modulates and dithers in 8 bits
// as the console does.
#include <vector>

#include "gl_harness.h"

namespace {

constexpr uint16_t kPage15 = 0x100 | 8;  // 15-bit texels at x 512

void textures(const RendererOps& o) {
  std::vector<uint16_t> row(64);
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) row[x] = static_cast<uint16_t>(((x * 0x421 + y * 0x63) & 0x7FFF) | 1);
    o.upload(512, y, 64, 1, row.data());
  }
}

// Dithered gouraud and modulated polygons, flat and shaded, with the GP0
// colour words noted as the command processor notes them.
void dithered_scene(const RendererOps& o) {
  textures(o);
  o.set_dither(1);
  o.set_shade_colors(0x7F7F7F, 0x7F7F7F, 0x7F7F7F);
  o.draw_triangle_shaded(10, 10, 0x3DEF, 90, 14, 0x3DEF, 20, 80, 0x3DEF);
  o.set_shade_colors(0x102030, 0xF0E0D0, 0x806040);
  o.draw_triangle_shaded(100, 10, 0x1464, 190, 13, 0x6B9E, 103, 81, 0x2190);
  o.set_sprite_color(0x60, 0x90, 0xA0, 0);
  o.draw_triangle_textured(200, 10, 0, 0, 260, 12, 60, 3, 203, 70, 2, 60, 0, 0, kPage15);
  o.draw_triangle_shaded_textured(270, 10, 0, 0, 0x808080, 330, 20, 50, 5, 0x40C020, 280, 75, 5, 55,
                                  0xFF2080, 0, 0, kPage15, 0);
  o.set_dither(0);
}

struct Hires {
  std::vector<uint32_t> px;
  int w = 0, h = 0, s = 0;
  uint32_t at(int x, int y) const { return px[static_cast<size_t>(y) * w + x]; }
};

// The display read-out of native (x, y, w, h) at the target's scale.
Hires hires(int x, int y, int w, int h) {
  Hires r;
  r.s = gl_scale_info().vram_scale;
  r.w = w * r.s;
  r.h = h * r.s;
  r.px.assign(static_cast<size_t>(r.w) * r.h, 0);
  gl_get_ops_table()->render_display_hires(r.px.data(), r.w * 4, x, y, w, h);
  return r;
}

TEST(GlUpscale, DitheredPolygonsReadBackAsTheSoftwareOnesAtEveryScale) {
  for (int scale : {2, 3, 4}) {
    SCOPED_TRACE(scale);
    GLT_START_OR_SKIP(scale);
    ASSERT_EQ(gl_scale_info().vram_scale, scale);
    const glt::Vram start = glt::pattern_vram();
    EXPECT_EQ(glt::diff(glt::draw_software(start, dithered_scene), glt::draw_gl(start, dithered_scene)), "");
    // Inside the grey triangle every sample of a native pixel has its
    // pixel's dithered colour.
    const Hires r = hires(20, 20, 30, 20);
    int mixed = 0;
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 30; ++x)
        for (int k = 0; k < scale * scale; ++k)
          mixed += r.at(x * scale + k % scale, y * scale + k / scale) != r.at(x * scale, y * scale);
    EXPECT_EQ(mixed, 0);
  }
}

// Sub-pixel positions (16.16) on the fine grid: whole-pixel ones draw what
// the integer positions draw; half a pixel to the right moves the left edge
// by one sample at scale 2.
TEST(GlUpscale, SubPixelPositionsMoveEdgesOnTheFineGrid) {
  GLT_START_OR_SKIP(2);
  auto scene = [](int32_t dx) {
    return [dx](const RendererOps& o) {
      o.set_dither(1);
      o.set_precise_vertices(1, (10 << 16) + dx, 10 << 16, (60 << 16) + dx, 10 << 16, (10 << 16) + dx, 60 << 16);
      o.draw_triangle_shaded(10, 10, 0x001F, 60, 10, 0x03E0, 10, 60, 0x7C00);
      o.set_dither(0);
    };
  };
  const glt::Vram start(1024 * 512, 0);
  const glt::Vram plain = glt::draw_gl(start, [](const RendererOps& o) {
    o.set_dither(1);
    o.draw_triangle_shaded(10, 10, 0x001F, 60, 10, 0x03E0, 10, 60, 0x7C00);
    o.set_dither(0);
  });
  const Hires plain_hr = hires(0, 0, 80, 80);
  EXPECT_EQ(glt::diff(plain, glt::draw_gl(start, scene(0))), "");
  const Hires whole = hires(0, 0, 80, 80);
  EXPECT_EQ(whole.px, plain_hr.px);
  glt::draw_gl(start, scene(0x8000));
  const Hires half = hires(0, 0, 80, 80);
  auto first_lit = [](const Hires& r, int y) {
    for (int x = 0; x < r.w; ++x)
      if ((r.at(x, y) & 0xFFFFFF) != 0) return x;
    return -1;
  };
  for (int y : {30, 41, 60}) {
    SCOPED_TRACE(y);
    EXPECT_EQ(first_lit(whole, y), 20);
    EXPECT_EQ(first_lit(half, y), 21);
  }
}

// The interpolated path (perspective colour): with equal weights the
// interior of a dithered gouraud triangle and of a dithered modulated one
// equals the console's picture; the edges follow GL's own rules.
TEST(GlUpscale, InterpolatedPathModulatesAndDithersInEightBits) {
  GLT_START_OR_SKIP(1);
  auto scene = [](const RendererOps& o) {
    textures(o);
    o.set_dither(1);
    if (o.set_color_perspective) o.set_color_perspective(1, 1000, 1000, 1000);
    o.set_shade_colors(0x7F7F7F, 0x7F7F7F, 0x7F7F7F);
    o.draw_triangle_shaded(10, 10, 0x3DEF, 90, 10, 0x3DEF, 10, 90, 0x3DEF);
    if (o.set_color_perspective) o.set_color_perspective(1, 1000, 1000, 1000);
    o.set_sprite_color(0x60, 0x90, 0xA0, 0);
    o.draw_triangle_textured(100, 10, 0, 0, 160, 10, 60, 0, 100, 70, 0, 60, 0, 0, kPage15);
    o.set_dither(0);
  };
  const int was = gl_get_pgxp_color_perspective();
  set_pgxp_color_perspective(1);
  const glt::Vram start(1024 * 512, 0);
  const glt::Vram sw = glt::draw_software(start, scene);
  const glt::Vram got = glt::draw_gl(start, scene);
  set_pgxp_color_perspective(was);
  int differ = 0, seen = 0;
  auto inside = [&](int x0, int y0, int size) {
    for (int y = y0 + 2; y < y0 + size - 2; ++y)
      for (int x = x0 + 2; x - x0 + y - y0 < size - 3; ++x) {
        ++seen;
        differ += sw[y * 1024 + x] != got[y * 1024 + x];
      }
  };
  inside(10, 10, 80);
  inside(100, 10, 60);
  EXPECT_GT(seen, 2000);
  EXPECT_EQ(differ, 0);
}

}  // namespace
