// Untextured and textured drawing through OpenGL: lines (thin at scale 1,
// one native pixel wide at higher scales), triangles at the VRAM and
// drawing-area edges, sprites at the end of a texture page, mirrored and
// windowed; the sampling bounds of triangles; projected polygons clipped at
// W = 1; the HD texture cache's eviction.
#include <cmath>
#include <vector>

#include "gl/gl_precise.h"
#include "gl/gl_wide.h"
#include "gl_harness.h"

namespace {

using glt::Vram;

constexpr uint16_t kPage15 = 0x100 | 8;  // 15-bit texels at x 512
constexpr uint16_t kPage4 = 9;           // 4-bit texels at x 576

// A 256-texel-wide 15-bit page at x 512 (columns 512..767) whose texels all
// differ, and a 4-bit page with a CLUT.
void textures(const RendererOps& o) {
  std::vector<uint16_t> row(256);
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 256; ++x) {
      uint16_t c = static_cast<uint16_t>((x * 37 + y * 11 + 5) & 0x7FFF);
      if ((x + 2 * y) % 13 == 0) c = 0;
      if ((x ^ y) % 11 == 1) c |= 0x8000;
      row[x] = c ? c : 1;
    }
    o.upload(512, y, 256, 1, row.data());
  }
  std::vector<uint16_t> clut(16);
  for (int i = 0; i < 16; ++i) clut[i] = static_cast<uint16_t>(i ? i * 0x0843 : 0);
  o.upload(0, 500, 16, 1, clut.data());
}

void lines_and_edges(const RendererOps& o) {
  o.draw_line(10, 20, 20, 20, 0x7FFF);
  o.draw_line(30, 10, 30, 40, 0x001F);
  o.draw_line(40, 10, 90, 35, 0x03E0);
  o.draw_line(95, 60, 45, 12, 0x7C00);
  o.draw_line_shaded(100, 10, 0x001F, 140, 70, 0x7C00);
  o.draw_line(-30, 80, 60, 90, 0x7FFF);     // starts left of VRAM
  o.draw_line(1000, 100, 1040, 120, 0x1F);  // ends right of VRAM
  o.draw_line(5, 5, 5, 5, 0x3FF);           // a point
  // Triangles against the VRAM edges and the drawing area's.
  o.draw_triangle_flat(1010, 200, 1023, 205, 1015, 230, 0x7C1F);
  o.draw_triangle_flat(1015, 240, 1030, 250, 1010, 260, 0x03FF);
  o.draw_triangle_flat(-10, 300, 8, 305, 0, 330, 0x7FE0);
  o.draw_triangle_shaded(600, 500, 0x1F, 640, 511, 0x3E0, 610, 520, 0x7C00);
  o.set_draw_area(200, 100, 260, 160);
  o.draw_triangle_flat(190, 95, 262, 100, 230, 170, 0x4210);
  o.draw_triangle_shaded(259, 150, 0x1F, 270, 165, 0x3E0, 250, 161, 0x7C00);
  o.set_draw_area(0, 0, 1023, 511);
  o.draw_rect_flat(300, 300, 0, 20, 0x7FFF);  // width 0: nothing
  o.draw_rect_flat(0, 400, 1024, 6, 0x2D6B);  // the whole width
}

void sprites(const RendererOps& o) {
  textures(o);
  o.draw_sprite(20, 20, 16, 16, 240, 0, 0, 0, kPage15);  // u 240..255
  o.draw_sprite(50, 20, 16, 16, 248, 0, 0, 0, kPage15);  // crosses 256
  o.draw_sprite_scaled(80, 20, 24, 16, 40, 0, 16, 16, 0, 0, kPage15);   // mirrored u
  o.draw_sprite_scaled(120, 20, 16, 24, 0, 30, 16, 6, 0, 0, kPage15);   // mirrored v
  o.draw_sprite_scaled(150, 20, 12, 16, 33, 4, 33, 20, 0, 0, kPage15);  // u1 == u0
  o.draw_sprite(180, 20, 40, 30, 3, 5, 0, 500, kPage4);
  o.set_texture_window(0x1F | (0x10 << 10));
  o.draw_sprite(20, 60, 60, 30, 0, 0, 0, 0, kPage15);
  o.set_texture_window(0x3 | (0x3 << 5) | (0x1 << 10) | (0x2 << 15));
  o.draw_sprite(100, 60, 48, 48, 0, 0, 0, 500, kPage4);
  o.set_texture_window(0);
}

void textured_triangles(const RendererOps& o) {
  textures(o);
  o.draw_triangle_textured(20, 100, 240, 0, 36, 100, 255, 0, 20, 116, 240, 15, 0, 0, kPage15);
  o.draw_triangle_textured(60, 100, 248, 0, 76, 100, 255, 0, 60, 130, 248, 30, 0, 0, kPage15);
  o.draw_triangle_textured(100, 100, 10, 0, 130, 100, 0, 0, 100, 130, 10, 30, 0, 0, kPage15);
  o.set_texture_window(0x1F | (0x10 << 10));
  o.draw_triangle_shaded_textured(150, 100, 0, 0, 0x808080, 210, 110, 60, 10, 0x40C040, 160, 150,
                                  10, 50, 0xFF8080, 0, 0, kPage15, 0);
  o.set_texture_window(0);
}

Vram hires(const RendererOps& o, int x, int y, int w, int h, std::vector<uint32_t>* out) {
  const int s = o.get_scale();
  out->assign(static_cast<size_t>(w) * s * h * s, 0);
  o.render_display_hires(out->data(), w * s * 4, x, y, w, h);
  return {};
}

// The scene's display area at the internal scale through software and GL.
void both_hires(int scale, const glt::Scene& sc, std::vector<uint32_t>* sw,
                std::vector<uint32_t>* glp, int w = 320, int h = 240) {
  static Vram vram, cpu;
  vram = glt::pattern_vram();
  const RendererOps& s = *renderer_software_ops();
  s.set_scale(scale);
  s.init(vram.data());
  sc(s);
  hires(s, 0, 0, w, h, sw);
  s.set_scale(1);
  cpu = glt::pattern_vram();
  const RendererOps& g = *gl_get_ops_table();
  g.init(cpu.data());
  sc(g);
  hires(g, 0, 0, w, h, glp);
}

std::string diff_px(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, int width) {
  int n = 0;
  std::string first;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] == b[i]) continue;
    if (++n <= 5) {
      char buf[80];
      std::snprintf(buf, sizeof buf, " (%zu,%zu) %06X vs %06X;", i % width, i / width,
                    a[i] & 0xFFFFFF, b[i] & 0xFFFFFF);
      first += buf;
    }
  }
  return n ? std::to_string(n) + " pixels differ:" + first : "";
}

TEST(GlDraw, ScaleOneWordsEqualSoftwareWords) {
  GLT_START_OR_SKIP(1);
  const glt::Scene scenes[3] = {lines_and_edges, sprites, textured_triangles};
  for (const glt::Scene& sc : scenes) {
    const Vram start = glt::pattern_vram();
    EXPECT_EQ(glt::diff(glt::draw_software(start, sc), glt::draw_gl(start, sc)), "");
  }
}

// Thin lines at scale 1 join the untextured batch as runs of one colour in
// a row or a column: a hundred lines of up to 1000 pixels (flat, shaded,
// steep and shallow, in both directions), some 80000 pixels that would fill
// more than 50 batches as a quad each, fit a few batches and leave the
// software words.
TEST(GlDraw, ThinLinesBatchAsRunsAndKeepTheSoftwareWords) {
  GLT_START_OR_SKIP(1);
  const glt::Scene sc = [](const RendererOps& o) {
    o.set_draw_area(0, 0, 1023, 511);
    for (int i = 0; i < 25; ++i) {
      o.draw_line(10, 5 + i, 1010, 5 + i, static_cast<uint16_t>(0x1234 + i));
      o.draw_line(1015, 40 + i * 3, 5, 60 + i * 3, 0x7FFF);
      o.draw_line_shaded(100 + i * 30, 500, 0x001F, 120 + i * 30, 150, 0x7C00);
      o.draw_line_shaded(1000, 200 + i, 0x03E0, 20, 230 + i * 5, 0x7C1F);
    }
  };
  const Vram start = glt::pattern_vram();
  const Vram sw = glt::draw_software(start, sc);
  static Vram cpu;
  cpu = start;
  const RendererOps& o = *gl_get_ops_table();
  o.init(cpu.data());
  gl_flush_line_batch();
  const uint64_t before = gl_untextured_flushes();
  sc(o);
  gl_flush_line_batch();
  EXPECT_LE(gl_untextured_flushes() - before, 5u);
  Vram out(1024 * 512);
  gl_read_back_vram(out.data());
  EXPECT_EQ(glt::diff(sw, out), "");
}

TEST(GlDraw, ThickLineIsOneNativePixelWide) {
  float x[6], y[6];
  int which[6];
  glr::thick_line_quad(10, 20, 20, 20, x, y, which);
  EXPECT_FLOAT_EQ(*std::min_element(x, x + 6), 10.0f);
  EXPECT_FLOAT_EQ(*std::max_element(x, x + 6), 21.0f);
  EXPECT_FLOAT_EQ(*std::min_element(y, y + 6), 20.0f);
  EXPECT_FLOAT_EQ(*std::max_element(y, y + 6), 21.0f);
  // y-major, drawn upwards: half a pixel either side of x, extended in y.
  glr::thick_line_quad(5, 30, 7, 10, x, y, which);
  EXPECT_FLOAT_EQ(*std::min_element(y, y + 6), 10.0f);
  EXPECT_FLOAT_EQ(*std::max_element(y, y + 6), 31.0f);
  EXPECT_EQ(which[0], 0);
  EXPECT_EQ(which[1], 1);

  for (int scale : {2, 4}) {
    GLT_START_OR_SKIP(scale);
    static Vram cpu;
    cpu = glt::pattern_vram();
    const RendererOps& o = *gl_get_ops_table();
    o.init(cpu.data());
    o.fill_rect(0, 0, 64, 64, 0);
    o.draw_line(10, 20, 20, 20, 0x7FFF);
    o.draw_line(40, 5, 52, 50, 0x7FFF);
    std::vector<uint32_t> px;
    hires(o, 0, 0, 64, 64, &px);
    const int w = 64 * scale;
    auto at = [&](int x, int y) { return px[static_cast<size_t>(y) * w + x] & 0xFFFFFF; };
    for (int yy = 19 * scale; yy < 22 * scale; ++yy)
      for (int xx = 9 * scale; xx < 22 * scale; ++xx) {
        const bool in = xx >= 10 * scale && xx < 21 * scale && yy >= 20 * scale && yy < 21 * scale;
        ASSERT_EQ(at(xx, yy), in ? 0xFFFFFFu : 0u) << scale << ": " << xx << "," << yy;
      }
    // The steep line: every row from its start to its end holds about one
    // native pixel of it.
    for (int yy = 5 * scale; yy < 51 * scale; ++yy) {
      int lit = 0;
      for (int xx = 30 * scale; xx < 60 * scale; ++xx) lit += at(xx, yy) == 0xFFFFFF;
      ASSERT_GE(lit, scale - 1) << scale << ": row " << yy;
      ASSERT_LE(lit, scale + 1) << scale << ": row " << yy;
    }
  }
}

TEST(GlDraw, AxisAlignedLinesRectanglesAndSpritesMatchSoftwareAtScaleTwo) {
  GLT_START_OR_SKIP(2);
  const glt::Scene sc = [](const RendererOps& o) {
    o.fill_rect(0, 0, 320, 240, 0x0842);  // the software shadow starts empty
    o.draw_line(10, 20, 20, 20, 0x7FFF);
    o.draw_line(30, 10, 30, 40, 0x001F);
    o.draw_line_shaded(40, 50, 0x001F, 140, 50, 0x001F);
    o.draw_rect_flat(0, 200, 320, 6, 0x2D6B);
    sprites(o);
  };
  std::vector<uint32_t> sw, glp;
  both_hires(2, sc, &sw, &glp);
  EXPECT_EQ(diff_px(sw, glp, 640), "");
}

// Triangles walk the console's rule on the target's grid at every scale:
// the same samples as the software rasteriser's high-resolution picture,
// their colours within a level of its (each sample takes the console's
// colour at its native position; the software picture steps on the fine
// grid).
TEST(GlDraw, TrianglesMatchSoftwareAtScaleTwo) {
  GLT_START_OR_SKIP(2);
  const glt::Scene sc = [](const RendererOps& o) {
    o.fill_rect(0, 0, 1024, 512, 0x0842);  // the software shadow starts empty
    o.draw_triangle_flat(1010, 200, 1023, 205, 1015, 230, 0x7C1F);
    o.draw_triangle_flat(1015, 240, 1030, 250, 1010, 260, 0x03FF);
    o.draw_triangle_flat(-10, 300, 8, 305, 0, 330, 0x7FE0);
    o.draw_triangle_shaded(600, 500, 0x1F, 640, 511, 0x3E0, 610, 520, 0x7C00);
    o.set_draw_area(200, 100, 260, 160);
    o.draw_triangle_flat(190, 95, 262, 100, 230, 170, 0x4210);
    o.draw_triangle_shaded(259, 150, 0x1F, 270, 165, 0x3E0, 250, 161, 0x7C00);
    o.set_draw_area(0, 0, 1023, 511);
    textured_triangles(o);
    o.set_semi_transparency(1, 1);
    o.draw_triangle_shaded(300, 10, 0x0000, 364, 10, 0x0000, 300, 74, 0x7FFF);
    o.set_semi_transparency(0, 0);
  };
  std::vector<uint32_t> sw, glp;
  both_hires(2, sc, &sw, &glp, 1024, 512);
  EXPECT_EQ(glt::far_samples(sw, glp, 2048), "");
}

// Sub-pixel vertices (16.16) land on the scale's grid the same way; a
// sample at a texel border may take the neighbouring texel.
TEST(GlDraw, PreciseVerticesMatchSoftwareAtScaleTwo) {
  GLT_START_OR_SKIP(2);
  const glt::Scene sc = [](const RendererOps& o) {
    o.fill_rect(0, 0, 320, 240, 0x0842);
    textures(o);
    auto fx = [](double v) { return static_cast<int32_t>(v * 65536.0); };
    o.set_precise_vertices(1, fx(10.3), fx(10.7), fx(60.6), fx(12.2), fx(20.45), fx(50.9));
    o.draw_triangle_flat(10, 11, 61, 12, 20, 51, 0x7C1F);
    o.set_precise_vertices(1, fx(100.74), fx(10.26), fx(164.1), fx(10.5), fx(130.5), fx(70.49));
    o.draw_triangle_shaded(101, 10, 0x001F, 164, 11, 0x03E0, 131, 70, 0x7C00);
    o.set_precise_vertices(1, fx(180.2), fx(20.8), fx(240.77), fx(25.3), fx(190.5), fx(80.6));
    o.draw_triangle_textured(180, 21, 0, 0, 241, 25, 60, 5, 191, 81, 10, 60, 0, 0, kPage15);
    o.set_precise_vertices(1, fx(-3.3), fx(100.2), fx(40.6), fx(95.5), fx(10.5), fx(140.5));
    o.draw_triangle_shaded_textured(-3, 100, 0, 0, 0x808080, 41, 96, 40, 0, 0x40C040, 11, 141, 8,
                                    40, 0xFF8080, 0, 500, kPage4, 0);
  };
  std::vector<uint32_t> sw, glp;
  both_hires(2, sc, &sw, &glp);
  EXPECT_EQ(glt::far_samples(sw, glp, 640, true), "");
}

// Perspective weights bend the texture as the software rasteriser's
// perspective spans do (interpolation may pick the neighbouring texel at a
// few texel borders).
TEST(GlDraw, PerspectiveWeightsFollowSoftware) {
  GLT_START_OR_SKIP(2);
  auto scene_with = [](float far_weight) {
    return [far_weight](const RendererOps& o) {
      o.fill_rect(0, 0, 320, 240, 0x0842);
      textures(o);
      o.set_texture_perspective(1, 1.0f, 1.0f, far_weight);
      o.draw_triangle_textured(20, 20, 0, 0, 200, 20, 200, 0, 20, 200, 0, 60, 0, 0, kPage15);
    };
  };
  std::vector<uint32_t> sw, glp, affine_sw, affine_gl;
  both_hires(2, scene_with(0.25f), &sw, &glp);
  both_hires(2, scene_with(1.0f), &affine_sw, &affine_gl);
  int differ = 0, bent = 0;
  for (size_t i = 0; i < sw.size(); ++i) {
    differ += sw[i] != glp[i];
    bent += glp[i] != affine_gl[i];
  }
  EXPECT_GT(bent, 20000);        // the weights changed the picture ...
  EXPECT_LT(differ, bent / 20);  // ... the way the software rasteriser did
}

TEST(GlDraw, TriangleSamplingBounds) {
  struct Case {
    int32_t u[3];
    int umin, umax;
    int32_t written[3];
  };
  const int32_t xs[3] = {0, 10, 0}, ys[3] = {0, 0, 10};
  const Case cases[] = {
      {{0, 10, 0}, 0, 9, {0, 10, 0}},      // grows along x: the last texel is not sampled
      {{10, 0, 10}, 1, 10, {11, 1, 11}},   // falls along x: moved up by one
      {{10, 10, 10}, 10, 10, {10, 10, 10}},  // constant
      {{250, 260, 250}, 0, 255, {250, 260, 250}},  // crosses the page
  };
  for (const Case& c : cases) {
    int32_t us[3] = {c.u[0], c.u[1], c.u[2]}, vs[3] = {0, 0, 0};
    const glr::UvClamp k = glr::gl_triangle_uv_clamp(xs, ys, us, vs, false);
    EXPECT_EQ(k.umin, c.umin) << c.u[0];
    EXPECT_EQ(k.umax, c.umax) << c.u[0];
    for (int i = 0; i < 3; ++i) EXPECT_EQ(us[i], c.written[i]) << c.u[0];
  }
  // With perspective the bounds are the plain extremes.
  int32_t us[3] = {0, 10, 0}, vs[3] = {0, 0, 10};
  const glr::UvClamp k = glr::gl_triangle_uv_clamp(xs, ys, us, vs, true);
  EXPECT_EQ(k.umax, 10);
  EXPECT_EQ(k.vmax, 10);
  EXPECT_EQ(us[1], 10);
}

TEST(GlDraw, ProjectedPolygonsClipAtWOne) {
  const double behind[3][8] = {{0, 0, 0.5, 0, 0, 1, 1, 1},
                               {10, 0, 0.9, 10, 0, 1, 1, 1},
                               {0, 10, 0.2, 0, 10, 1, 1, 1}};
  double out[16][8];
  EXPECT_EQ(glr::gl_clip_projected(behind, 3, out, 16, -1e6, 1e6, -1e6, 1e6), 0);
  const double crossing[3][8] = {{0, 0, 0.5, 0, 0, 1, 1, 1},
                                 {40, 0, 2.0, 40, 0, 1, 1, 1},
                                 {0, 40, 2.0, 0, 40, 1, 1, 1}};
  const int n = glr::gl_clip_projected(crossing, 3, out, 16, -1e6, 1e6, -1e6, 1e6);
  ASSERT_EQ(n, 4);  // a quadrilateral: two fan triangles
  int on_plane = 0;
  for (int i = 0; i < n; ++i) {
    EXPECT_GE(out[i][2], 1.0 - 1e-12);
    if (std::fabs(out[i][2] - 1.0) < 1e-12) ++on_plane;
  }
  EXPECT_EQ(on_plane, 2);

  // Through GL with a wide surface selected: behind the near plane nothing
  // is drawn; the crossing one draws its visible part.
  GLT_START_OR_SKIP(2);
  static Vram cpu;
  cpu = glt::pattern_vram();
  const RendererOps& o = *gl_get_ops_table();
  o.init(cpu.data());
  textures(o);
  o.fill_rect(0, 0, 128, 128, 0);
  o.set_wide_size(426, 53);
  o.select_wide(0);
  ASSERT_EQ(gl_projected_draws_available(), 1);
  gl_draw_projected_polygon(behind[0], behind[1], behind[2], kPage15, 0, 0, 1, -1, 1);
  EXPECT_EQ(o.vram_read(2, 2), 0);
  const double seen[3][8] = {{10, 10, 0.5, 0, 0, 1, 1, 1},
                             {80, 20, 2.0, 40, 0, 1, 1, 1},
                             {20, 80, 2.0, 0, 40, 1, 1, 1}};
  gl_draw_projected_polygon(seen[0], seen[1], seen[2], kPage15, 0, 0, 1, -1, 1);
  // X / W of the clipped corner near W = 1 lies around 13..20: something
  // is drawn there, nothing beyond the projected far corners (40, 10).
  int drawn = 0;
  for (int y = 5; y < 40; ++y)
    for (int x = 5; x < 45; ++x) drawn += o.vram_read(x, y) != 0;
  EXPECT_GT(drawn, 20);
  EXPECT_EQ(o.vram_read(60, 60), 0);
  o.set_wide_size(0, 0);
  EXPECT_EQ(gl_projected_draws_available(), 0);
}

// A projected polygon is tinted with its vertex colours in 8 bits: half of
// the full colour (128) leaves every texel as it is.
TEST(GlDraw, ProjectedPolygonsTintInEightBits) {
  GLT_START_OR_SKIP(1);
  static Vram cpu;
  cpu = glt::pattern_vram();
  const RendererOps& o = *gl_get_ops_table();
  o.init(cpu.data());
  textures(o);
  o.fill_rect(0, 0, 128, 128, 0);
  const double c = 128.0 / 255.0;
  const double p[3][8] = {{10, 10, 1, 0, 0, c, c, c}, {70, 10, 1, 60, 0, c, c, c}, {10, 70, 1, 0, 60, c, c, c}};
  gl_draw_projected_polygon(p[0], p[1], p[2], kPage15, 0, 0, 0, -1, 0);
  int seen = 0, differ = 0;
  for (int y = 12; y < 40; ++y)
    for (int x = 12; x < 40; ++x) {
      const uint16_t texel = o.vram_read(512 + x - 10, y - 10);
      if (texel == 0) continue;
      ++seen;
      differ += (o.vram_read(x, y) & 0x7FFF) != (texel & 0x7FFF);
    }
  EXPECT_GT(seen, 500);
  EXPECT_EQ(differ, 0);
}

TEST(GlDraw, HdCacheEvictsTheLeastRecentlyUsed) {
  GLT_START_OR_SKIP(1);
  glr::hd_gl_cache_clear(true);
  const uint8_t px[16] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 9, 9, 9, 255};
  for (uint64_t k = 0; k < 256; ++k) ASSERT_NE(glr::hd_gl_texture_for(k, 1, px, 2, 2, 8, 2, 2), 0u);
  EXPECT_EQ(glr::hd_gl_cache_stats().entries, 256);
  // A hit refreshes entry 0; the 257th replacement evicts entry 1.
  ASSERT_NE(glr::hd_gl_texture_for(0, 1, nullptr, 0, 0, 0, 0, 0), 0u);
  ASSERT_NE(glr::hd_gl_texture_for(256, 1, px, 2, 2, 8, 2, 2), 0u);
  EXPECT_EQ(glr::hd_gl_cache_stats().evictions, 1u);
  EXPECT_EQ(glr::hd_gl_texture_held(0, 1), 1);
  EXPECT_EQ(glr::hd_gl_texture_held(1, 1), 0);
  EXPECT_EQ(glr::hd_gl_texture_held(2, 1), 1);
  // Another generation of a key is another replacement.
  EXPECT_EQ(glr::hd_gl_texture_held(2, 2), 0);
  // Over the budget, a wrong stride or no source extent: never uploaded.
  const uint64_t uploads = glr::hd_gl_cache_stats().uploads;
  EXPECT_EQ(glr::hd_gl_texture_for(900, 1, px, 8193, 4096, 8193 * 4, 8, 8), 0u);
  EXPECT_EQ(glr::hd_gl_texture_for(901, 1, px, 2, 2, 12, 2, 2), 0u);
  EXPECT_EQ(glr::hd_gl_texture_for(902, 1, px, 2, 2, 8, 0, 2), 0u);
  EXPECT_EQ(glr::hd_gl_cache_stats().uploads, uploads);
  glr::hd_gl_cache_clear(true);
  EXPECT_EQ(glr::hd_gl_cache_stats().entries, 0);
}

}  // namespace
