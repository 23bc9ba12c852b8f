// Native-wide surfaces through OpenGL against the software rasteriser's: the
// same scene leaves the same wide picture (and VRAM), queued or drawn at
// once; the surface pool, fills and read-outs behave as the table says.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gl/gl_coherence.h"
#include "gl/gl_internal.h"
#include "gl/gl_scale_switch.h"
#include "gl/gl_settings.h"
#include "gl/gl_tiles.h"
#include "gl/gl_wide.h"
#include "gl_harness.h"
#include "gte/widescreen.h"
#include "util/png.h"

namespace {

using glt::Vram;

constexpr int kW = 426, kM = 53;  // 16:9 of a 320-pixel display
constexpr uint16_t kPage15 = 0x100 | 8, kPage4 = 9;

struct WidePicture {
  Vram vram;
  std::vector<uint32_t> wide[2];  // keys 0 and 320
  int width = 0, rows = 0;
};

void textures(const RendererOps& o) {
  std::vector<uint16_t> row(64);
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      uint16_t c = static_cast<uint16_t>((x * 5 + y * 3 + 1) & 0x7FFF);
      if ((x + y) % 9 == 0) c = 0;
      if ((x * y) % 7 == 3) c |= 0x8000;
      row[x] = c;
    }
    o.upload(512, y, 64, 1, row.data());
    for (int x = 0; x < 16; ++x) row[x] = static_cast<uint16_t>((x * 0x1111 + y * 0x0123) & 0xFFFF);
    o.upload(576, y, 16, 1, row.data());
  }
  std::vector<uint16_t> clut(16);
  for (int i = 0; i < 16; ++i) clut[i] = static_cast<uint16_t>(i ? (i * 0x0842 + 3) | (i & 4 ? 0x8000 : 0) : 0);
  o.upload(0, 500, 16, 1, clut.data());
}

// A frame of a widened game: a backdrop over the widened picture, geometry
// reaching into both margins, sprites, lines, dithering, blending and the
// mask bit.
// Above scale 1 slanted lines are drawn one native pixel wide by GL, as
// blocks by the software rasteriser: with_slanted_lines 0 leaves them out.
void scene_lines(const RendererOps& o, bool with_slanted_lines) {
  textures(o);
  o.set_draw_area(0, 0, 319, 239);
  o.set_wide_size(kW, kM);
  for (int key : {320, 0}) {
    o.select_wide(key);
    o.wide_fill_rows(key, 0, 240, 0x0421);
    o.draw_rect_flat(key, 0, 320, 12, 0x1CE7);  // full width: margins too
    o.draw_triangle_flat(key - 40, 20, key + 100, 30, key - 20, 120, 0x7C1F);
    // Dithered: the 4:3 part of the surface takes VRAM's dither cells.
    o.set_dither(1);
    o.draw_triangle_shaded(key + 250, 20, 0x001F, key + 370, 60, 0x03E0, key + 280, 200, 0x7C00);
    o.draw_rect_flat(key - 30, 150, 80, 20, 0x03FF);
    o.draw_triangle_textured(key - 45, 40, 0, 0, key + 20, 50, 60, 10, key - 30, 110, 10, 60, 0, 0,
                             kPage15);
    o.draw_sprite(key - 16, 130, 40, 30, 3, 5, 0, 0, kPage15);
    o.draw_sprite(key + 300, 130, 50, 40, 2, 1, 0, 500, kPage4);
    o.draw_sprite_scaled(key + 290, 175, 40, 16, 40, 0, 8, 16, 0, 0, kPage15);
    o.draw_triangle_shaded_textured(key + 280, 80, 0, 0, 0x808080, key + 365, 90, 60, 10, 0x40C040,
                                    key + 300, 140, 10, 50, 0xFF8080, 0, 500, kPage4, 0);
    o.set_dither(0);
    if (with_slanted_lines) {
      o.draw_line(key - 50, 180, key + 370, 230, 0x7FFF);
      o.draw_line_shaded(key + 360, 185, 0x001F, key - 10, 200, 0x7C00);
    }
    o.draw_line(key - 50, 233, key + 370, 233, 0x7FFF);
    o.set_semi_transparency(1, 1);
    o.draw_rect_flat(key - 20, 60, 360, 10, 0x0C63);
    o.set_semi_transparency(1, 0);
    o.draw_triangle_flat(key + 330, 100, key + 372, 100, key + 330, 140, 0x3DEF);
    o.set_semi_transparency(0, 0);
    // The mask bit of a margin fill guards it from a check-mask draw.
    o.wide_fill_margins(key, 210, 10, 0x801F, 1);
    o.wide_fill_margins(key, 210, 10, 0x03E0, 2);
    o.set_mask(0, 1);
    o.draw_rect_flat(key - 53, 205, 426, 20, 0x7C00);
    o.set_mask(0, 0);
  }
  o.deselect_wide();
}

void scene(const RendererOps& o) { scene_lines(o, true); }

WidePicture read_wide(const RendererOps& o) {
  WidePicture p;
  const int s = o.get_scale();
  p.width = s * kW;
  p.rows = s * 240;
  const int keys[2] = {0, 320};
  for (int i = 0; i < 2; ++i) {
    p.wide[i].assign(static_cast<size_t>(p.width) * p.rows, 0);
    EXPECT_EQ(o.render_wide_display(p.wide[i].data(), p.width * 4, keys[i], 0, 240),
              p.width * p.rows);
  }
  return p;
}

WidePicture software(const glt::Scene& sc, int scale) {
  static Vram vram;
  vram = glt::pattern_vram();
  const RendererOps& o = *renderer_software_ops();
  o.set_scale(scale);
  o.init(vram.data());
  sc(o);
  WidePicture p = read_wide(o);
  p.vram = vram;
  o.set_wide_size(0, 0);
  o.set_scale(1);
  return p;
}

WidePicture opengl(const glt::Scene& sc) {
  static Vram cpu;
  cpu = glt::pattern_vram();
  const RendererOps* o = gl_get_ops_table();
  if (!o) return {};
  o->init(cpu.data());
  sc(*o);
  WidePicture p = read_wide(*o);
  p.vram.resize(1024 * 512);
  gl_read_back_vram(p.vram.data());
  return p;
}

std::string diff_wide(const WidePicture& a, const WidePicture& b) {
  for (int k = 0; k < 2; ++k) {
    if (a.wide[k].size() != b.wide[k].size()) return "sizes differ";
    int n = 0;
    std::string first;
    for (size_t i = 0; i < a.wide[k].size(); ++i) {
      if (a.wide[k][i] == b.wide[k][i]) continue;
      if (++n <= 5) {
        char buf[96];
        std::snprintf(buf, sizeof buf, " key %d (%zu,%zu) %06X vs %06X;", k ? 320 : 0,
                      i % a.width, i / a.width, a.wide[k][i] & 0xFFFFFF, b.wide[k][i] & 0xFFFFFF);
        first += buf;
      }
    }
    if (n) return std::to_string(n) + " pixels differ:" + first;
  }
  return "";
}

// Writes a picture for a look when TW_GL_WIDE_PNG names a folder.
void maybe_png(const WidePicture& p, const char* name) {
  const char* dir = std::getenv("TW_GL_WIDE_PNG");
  if (!dir || p.wide[0].empty()) return;
  std::vector<uint8_t> rgb(p.wide[0].size() * 3);
  for (size_t i = 0; i < p.wide[0].size(); ++i) {
    rgb[i * 3] = static_cast<uint8_t>(p.wide[0][i] >> 16);
    rgb[i * 3 + 1] = static_cast<uint8_t>(p.wide[0][i] >> 8);
    rgb[i * 3 + 2] = static_cast<uint8_t>(p.wide[0][i]);
  }
  const std::string path = std::string(dir) + "/" + name + ".png";
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    png_write_rgb24(f, rgb.data(), static_cast<uint32_t>(p.width), static_cast<uint32_t>(p.rows));
    std::fclose(f);
  }
}

TEST(GlWide, SceneReadsOutAsTheSoftwareWideSurfaceAtScaleOne) {
  GLT_START_OR_SKIP(1);
  const WidePicture sw = software(scene, 1);
  for (int queue : {1, 0}) {
    gl_wide_queue_override(queue);
    const WidePicture gw = opengl(scene);
    maybe_png(gw, queue ? "gl_wide_queue" : "gl_wide_direct");
    EXPECT_EQ(diff_wide(sw, gw), "") << "queue " << queue;
    EXPECT_EQ(glt::diff(sw.vram, gw.vram), "") << "queue " << queue;
  }
  gl_wide_queue_override(-1);
  maybe_png(sw, "sw_wide");
}

// The wide display window moves primitives by its shift and clips the
// surface's columns by its insets.
TEST(GlWide, WideDisplayWindowShiftsAndClipsLikeSoftware) {
  GLT_START_OR_SKIP(1);
  const glt::Scene sc = [](const RendererOps& o) {
    o.set_wide_display(1, 6, 4, 10);
    scene(o);
    o.set_wide_display(0, 0, 0, 0);
  };
  const WidePicture sw = software(sc, 1);
  const WidePicture gw = opengl(sc);
  EXPECT_EQ(diff_wide(sw, gw), "");
}

TEST(GlWide, SceneMatchesTheSoftwareWideSurfaceAtScaleTwo) {
  GLT_START_OR_SKIP(2);
  const glt::Scene sc = [](const RendererOps& o) { scene_lines(o, false); };
  const WidePicture sw = software(sc, 2);
  for (int queue : {1, 0}) {
    gl_wide_queue_override(queue);
    const WidePicture gw = opengl(sc);
    // Each sample takes the console's colour and texel at its native
    // position, the software surface steps on the fine grid: within a
    // level, or the neighbouring texel at a texel border (where both
    // axes' texels change at once the neighbours may not show it: a few
    // samples in 10 000).
    for (int k = 0; k < 2; ++k) {
      const int allowed = static_cast<int>(sw.wide[k].size() / 10000);
      EXPECT_EQ(glt::far_samples(sw.wide[k], gw.wide[k], sw.width, true, allowed), "")
          << "queue " << queue << " key " << k;
    }
  }
  gl_wide_queue_override(-1);
}

// Windowed mode (the GPU limit lowered to 2048 at scale 3: VRAM at 1x, the
// display in a high-resolution window): the side surfaces are drawn at the
// display scale from the same records as the window, and read out as the
// surfaces of the whole VRAM at 3x; the window's columns equal that VRAM's,
// queued or not; the words read back stay the software renderer's.
TEST(GlWide, WindowedSurfacesAndWindowEqualTheWholeVramAtThreeTimes) {
  const auto display = [](std::vector<uint8_t>* out) {
    out->assign(960 * 720 * 4, 0);
    int w = 0, h = 0;
    return read_display_hires(0, 0, 320, 240, out->data(), 960 * 720, &w, &h) == 960 * 720;
  };
  GLT_START_OR_SKIP(3);
  const WidePicture whole = opengl(scene);
  std::vector<uint8_t> whole_display;
  ASSERT_TRUE(display(&whole_display));
  const WidePicture sw = software(scene, 1);
  for (int queue : {1, 0}) {
    ::setenv("PSX_GL_MAX_DIM", "2048", 1);
    GLT_START_OR_SKIP(3);
    ::unsetenv("PSX_GL_MAX_DIM");
    ASSERT_EQ(gl_scale_info().windowed, 1);
    gl_wide_queue_override(queue);
    static Vram cpu;
    cpu = glt::pattern_vram();
    const RendererOps& o = *gl_get_ops_table();
    o.init(cpu.data());
    ASSERT_NE(present_hires_window_for(0, 320), nullptr);
    scene(o);
    WidePicture gw = read_wide(o);
    gw.vram.resize(1024 * 512);
    gl_read_back_vram(gw.vram.data());
    maybe_png(gw, queue ? "gl_wide_windowed_queue" : "gl_wide_windowed_direct");
    EXPECT_EQ(diff_wide(whole, gw), "") << "queue " << queue;
    EXPECT_EQ(glt::diff(sw.vram, gw.vram), "") << "queue " << queue;
    std::vector<uint8_t> tile_display;
    ASSERT_TRUE(display(&tile_display));
    // Shaded spans interpolate over the window's own width: a colour may
    // fall one 5-bit step apart where it crosses a step (a few pixels).
    int unlike = 0, far = 0;
    for (size_t i = 0; i < tile_display.size(); i += 4) {
      if (std::memcmp(&tile_display[i], &whole_display[i], 3) == 0) continue;
      ++unlike;
      for (int c = 0; c < 3; ++c)
        if (std::abs(tile_display[i + c] - whole_display[i + c]) > 8) ++far;
    }
    EXPECT_EQ(far, 0) << "queue " << queue;
    EXPECT_LT(unlike, 30) << "queue " << queue;
  }
  gl_wide_queue_override(-1);
  maybe_png(whole, "gl_wide_whole3");
}

// A textured edge (classification 2) with the game's textured-edge scale
// stretches only outside the centre band: a negative scale around the 4:3
// part's centre; without a scale it stretches like a backdrop.
TEST(GlWide, TexturedEdgeViewIsTheNegatedEdgeScale) {
  GLT_START_OR_SKIP(1);
  const RendererOps& o = *gl_get_ops_table();
  static Vram cpu;
  cpu = glt::pattern_vram();
  o.init(cpu.data());
  o.set_wide_size(kW, kM);
  o.select_wide(320);
  ws_set_textured_edges(1, 150);
  glr::WideView v = glr::gl_wide_view(2);
  EXPECT_FLOAT_EQ(v.xscale, -1.5f);
  EXPECT_FLOAT_EQ(v.xcenter, 320.0f + (kW - 2 * kM) / 2.0f);
  EXPECT_EQ(v.xoff, kM - 320);
  const glr::WideView backdrop = glr::gl_wide_view(1);
  EXPECT_FLOAT_EQ(backdrop.xscale, static_cast<float>(kW) / (kW - 2 * kM));
  ws_set_textured_edges(1, 0);
  v = glr::gl_wide_view(2);
  EXPECT_FLOAT_EQ(v.xscale, backdrop.xscale);
  EXPECT_FLOAT_EQ(glr::gl_wide_view(0).xscale, 1.0f);
  ws_set_textured_edges(0, 0);
  o.deselect_wide();
  o.set_wide_size(0, 0);
}

// Axis-aligned content: fills, full-width and partial rectangles (and
// lines when asked) into both surfaces; key 0 stays selected.
void axis_aligned(const RendererOps& o, bool with_lines) {
  o.set_draw_area(0, 0, 319, 239);
  o.set_wide_size(kW, kM);
  for (int key : {320, 0}) {
    o.select_wide(key);
    o.wide_fill_rows(key, 0, 240, 0x0421);
    o.draw_rect_flat(key, 5, 320, 20, 0x1CE7);
    o.draw_rect_flat(key - 40, 40, 100, 30, 0x7C1F);
    o.draw_rect_flat(key + 300, 80, 60, 30, 0x03E0);
    if (with_lines) {
      o.draw_line(key - 50, 120, key + 370, 120, 0x7FFF);
      o.draw_line(key + 10, 130, key + 10, 170, 0x7FFF);
    }
    o.wide_fill_margins(key, 200, 20, 0x801F, 3);
  }
}

// At scale 2 they cover the same target pixels as the software surface's.
TEST(GlWide, FillsAndRectanglesMatchAtScaleTwo) {
  GLT_START_OR_SKIP(2);
  const glt::Scene sc = [](const RendererOps& o) {
    axis_aligned(o, true);
    o.deselect_wide();
  };
  const WidePicture sw = software(sc, 2);
  for (int queue : {1, 0}) {
    gl_wide_queue_override(queue);
    const WidePicture gw = opengl(sc);
    // Each sample takes the console's colour and texel at its native
    // position, the software surface steps on the fine grid: within a
    // level, or the neighbouring texel at a texel border (where both
    // axes' texels change at once the neighbours may not show it: a few
    // samples in 10 000).
    for (int k = 0; k < 2; ++k) {
      const int allowed = static_cast<int>(sw.wide[k].size() / 10000);
      EXPECT_EQ(glt::far_samples(sw.wide[k], gw.wide[k], sw.width, true, allowed), "")
          << "queue " << queue << " key " << k;
    }
  }
  gl_wide_queue_override(-1);
}

TEST(GlWide, FifthKeyGetsNoSurfaceUntilTheSizeChanges) {
  GLT_START_OR_SKIP(1);
  static Vram cpu;
  cpu = glt::pattern_vram();
  const RendererOps& o = *gl_get_ops_table();
  o.init(cpu.data());
  o.set_wide_size(kW, kM);
  std::vector<uint32_t> row(kW);
  for (int key : {0, 100, 200, 300}) {
    o.select_wide(key);
    EXPECT_TRUE(glr::gl_wide_selected()) << key;
  }
  o.select_wide(400);
  EXPECT_FALSE(glr::gl_wide_selected());
  o.draw_rect_flat(400, 0, 20, 20, 0x7FFF);  // VRAM only
  EXPECT_EQ(o.render_wide_display(row.data(), kW * 4, 400, 0, 1), 0);
  EXPECT_EQ(o.vram_read(405, 5), 0x7FFF);
  // The same width keeps the pool (only the margin changes) ...
  o.set_wide_size(kW, 40);
  o.select_wide(400);
  EXPECT_FALSE(glr::gl_wide_selected());
  EXPECT_EQ(o.render_wide_display(row.data(), kW * 4, 0, 0, 1), kW);
  // ... another width releases it.
  o.set_wide_size(500, 60);
  o.select_wide(400);
  EXPECT_TRUE(glr::gl_wide_selected());
  EXPECT_EQ(o.render_wide_display(row.data(), 500 * 4, 0, 0, 1), 0);
  o.set_wide_size(0, 0);
  EXPECT_FALSE(glr::gl_wide_selected());
}

TEST(GlWide, DumpReadsTheRowsThatFitAndFillsFollowTheirRules) {
  for (int scale : {1, 2}) {
    GLT_START_OR_SKIP(scale);
    static Vram cpu;
    cpu = glt::pattern_vram();
    const RendererOps& o = *gl_get_ops_table();
    o.init(cpu.data());
    o.set_wide_size(kW, kM);
    o.select_wide(0);
    o.wide_fill_rows(0, 0, 512, 0x001F);
    o.wide_fill_margins(0, 10, 5, 0x7C00, 2);
    const int sw = scale * kW;
    std::vector<uint32_t> out(static_cast<size_t>(sw) * 100 + 7, 0);
    uint32_t w = 0, h = 0;
    EXPECT_EQ(o.wide_dump_full(out.data(), sw * 100 + 7, &w, &h, 0), sw * 100);
    EXPECT_EQ(w, static_cast<uint32_t>(sw));
    EXPECT_EQ(h, 100u);
    EXPECT_EQ(out[0], 0xFFFF0000u);                                      // red fill
    EXPECT_EQ(out[static_cast<size_t>(10 * scale) * sw + sw - 1], 0xFF0000FFu);  // right margin
    EXPECT_EQ(out[static_cast<size_t>(10 * scale) * sw], 0xFFFF0000u);           // left kept
    EXPECT_EQ(out[static_cast<size_t>(sw) * 100], 0u);                          // past the rows read
    EXPECT_EQ(o.wide_dump_full(out.data(), sw - 1, &w, &h, 0), 0);  // not one row
    // Margins of width 0 are not filled.
    o.set_wide_size(kW, 0);
    o.wide_fill_margins(0, 0, 1, 0x03E0, 3);
    EXPECT_EQ(o.render_wide_display(out.data(), sw * 4, 0, 0, 1), sw * scale);
    EXPECT_EQ(out[0], 0xFFFF0000u);
    o.set_wide_size(0, 0);
  }
}

// With wide fast on, a batch inside the 4:3 part skips the surface; one
// reaching the part's right edge does not.
TEST(GlWide, WideFastSkipsBatchesInsideTheCentre) {
  GLT_START_OR_SKIP(1);
  static Vram cpu;
  cpu = glt::pattern_vram();
  const RendererOps& o = *gl_get_ops_table();
  o.init(cpu.data());
  set_wide_fast(1);
  o.set_wide_size(kW, kM);
  const int inner = kW - 2 * kM;
  std::vector<uint32_t> row(kW * 40);
  auto drawn = [&](int key, int right) {
    o.select_wide(key);
    o.wide_fill_rows(key, 0, 40, 0);
    o.draw_triangle_flat(key, 0, key + right, 0, key, 30, 0x7FFF);
    o.render_wide_display(row.data(), kW * 4, key, 0, 40);
    return (row[static_cast<size_t>(5) * kW + kM + 2] & 0xFFFFFF) != 0;
  };
  EXPECT_FALSE(drawn(0, inner - 1));
  EXPECT_TRUE(drawn(320, inner));
  set_wide_fast(0);
  EXPECT_TRUE(drawn(0, inner - 1));
  o.set_wide_size(0, 0);
}

// Drawn bounds grow by what may leave alpha and stencil apart (not by
// check-mask draws) and a margins-only rebuild keeps the centre part.
TEST(GlWide, DrawnBoundsAndMarginRebuild) {
  GLT_START_OR_SKIP(2);
  static Vram cpu;
  cpu = glt::pattern_vram();
  const RendererOps& o = *gl_get_ops_table();
  o.init(cpu.data());
  gl_wide_queue_override(0);
  o.set_wide_size(400, 40);
  o.select_wide(0);
  const int slot = glr::gl_wide_slot_of_key(0);
  ASSERT_GE(slot, 0);
  int x0, y0, x1, y1;
  EXPECT_EQ(glr::gl_wide_drawn_bounds(slot, &x0, &y0, &x1, &y1), 0);
  o.set_mask(0, 1);
  o.draw_rect_flat(10, 10, 50, 20, 0x7FFF);
  o.select_wide(0);  // flushes
  EXPECT_EQ(glr::gl_wide_drawn_bounds(slot, &x0, &y0, &x1, &y1), 0);
  o.set_mask(0, 0);
  o.draw_rect_flat(10, 10, 50, 20, 0x7FFF);
  o.select_wide(0);
  ASSERT_EQ(glr::gl_wide_drawn_bounds(slot, &x0, &y0, &x1, &y1), 1);
  // Columns 40 + 10 - 2 .. 40 + 60 + 3, rows 8 .. 33.
  EXPECT_EQ(x0, 48);
  EXPECT_EQ(x1, 103);
  EXPECT_EQ(y0, 8);
  EXPECT_EQ(y1, 33);
  glr::gl_wide_mark_drawn_rect(slot, 10, 0, 390, 50);
  glr::gl_wide_stencil_rebuild(slot, 1);
  ASSERT_EQ(glr::gl_wide_drawn_bounds(slot, &x0, &y0, &x1, &y1), 1);
  EXPECT_EQ(x0, 40);
  EXPECT_EQ(x1, 360);
  glr::gl_wide_stencil_rebuild(slot, 0);
  EXPECT_EQ(glr::gl_wide_drawn_bounds(slot, &x0, &y0, &x1, &y1), 0);
  gl_wide_queue_override(-1);
  o.set_wide_size(0, 0);
}

// The stencil rebuild after a draw that left the stencil behind (or a
// change of the mask state) rebuilds the side surfaces too, selected or
// not: at scale 2 over the bounds drawn since the last one, which it
// empties; at scale 1 every surface whole.
TEST(GlWide, MaskStencilRebuildCoversTheSideSurfaces) {
  for (int scale : {2, 1}) {
    SCOPED_TRACE(scale);
    GLT_START_OR_SKIP(scale);
    static Vram cpu;
    cpu = glt::pattern_vram();
    const RendererOps& o = *gl_get_ops_table();
    o.init(cpu.data());
    gl_wide_queue_override(0);
    o.set_wide_size(400, 40);
    o.select_wide(0);
    const int slot = glr::gl_wide_slot_of_key(0);
    ASSERT_GE(slot, 0);
    o.set_mask(0, 0);
    o.draw_rect_flat(10, 10, 50, 20, 0x7FFF);
    o.deselect_wide();  // flushes
    int x0, y0, x1, y1;
    ASSERT_EQ(glr::gl_wide_drawn_bounds(slot, &x0, &y0, &x1, &y1), 1);
    const glr::WideStencilStats before = glr::gl_wide_stencil_stats();
    glr::g.stencil_in_sync = 0;
    glr::gl_rebuild_mask_stencil();
    const glr::WideStencilStats after = glr::gl_wide_stencil_stats();
    EXPECT_EQ(glr::gl_wide_drawn_bounds(slot, &x0, &y0, &x1, &y1), 0);
    if (scale == 2) {
      EXPECT_EQ(after.pixels - before.pixels, uint64_t{55 * 25});  // columns 48..103, rows 8..33
      EXPECT_EQ(after.whole, before.whole);
    } else {
      EXPECT_EQ(after.pixels - before.pixels, uint64_t{400 * 512});
      EXPECT_EQ(after.whole - before.whole, 1u);
    }
    gl_wide_queue_override(-1);
    o.set_wide_size(0, 0);
  }
}

// A dynamic-resolution step carries both surfaces and their content to the
// new scale: re-created (counted) when a surface can be had, rescaled in
// place through the scratch when only the old, larger storage is left.
TEST(GlWide, SurfacesFollowTheInternalScaleSwitch) {
  GLT_START_OR_SKIP(3);
  const glt::Scene sc = [](const RendererOps& o) { axis_aligned(o, false); };
  const WidePicture sw[4] = {{}, software(sc, 1), software(sc, 2), software(sc, 3)};
  ASSERT_EQ(set_dynamic_resolution(1), 3);
  const RendererOps& o = *gl_get_ops_table();
  EXPECT_EQ(diff_wide(sw[3], opengl(sc)), "");
  GlRenderStats st{};
  // Re-created at each step.
  for (int s : {1, 2, 3}) {
    ASSERT_EQ(dynres_switch_scale(s), 1);
    EXPECT_EQ(diff_wide(sw[s], read_wide(o)), "") << "at " << s;
  }
  gl_render_stats_snapshot(&st);
  EXPECT_EQ(st.wide_reallocs, 6u);
  EXPECT_GT(st.wide_ms, 0.0);
  // No new storage: the 3x surfaces hold 2x and 3x content in place.
  dynres_test_refuse_above(1);
  for (int s : {2, 3}) {
    ASSERT_EQ(dynres_switch_scale(s), 1);
    EXPECT_EQ(diff_wide(sw[s], read_wide(o)), "") << "in place at " << s;
  }
  gl_render_stats_snapshot(&st);
  EXPECT_EQ(st.wide_reallocs, 6u);
  // Drawing goes on into the selected surface at the new scale.
  o.draw_rect_flat(-20, 100, 30, 10, 0x7FFF);
  std::vector<uint32_t> row(static_cast<size_t>(9) * kW);
  ASSERT_EQ(o.render_wide_display(row.data(), 3 * kW * 4, 0, 105, 1), 3 * kW * 3);
  EXPECT_EQ(row[static_cast<size_t>(3) * (kM - 10)] & 0xFFFFFF, 0xFFFFFFu);
  dynres_test_refuse_above(0);
  set_dynamic_resolution(0);
  o.set_wide_size(0, 0);
}

// A scale switch carries over only the rows a surface holds content in
// (then all of them count as holding it), and while the centre is composed
// from VRAM at each present, only the two margins.
TEST(GlWide, ScaleSwitchCarriesValidRowsAndOnlyTheMarginsWhenTheCentreIsComposed) {
  GLT_START_OR_SKIP(3);
  ASSERT_EQ(set_dynamic_resolution(1), 3);
  const RendererOps& o = *gl_get_ops_table();
  static Vram cpu;
  cpu = glt::pattern_vram();
  o.init(cpu.data());
  const auto pixel = [&](int col, int row) {
    const int s = o.get_scale();
    std::vector<uint32_t> line(static_cast<size_t>(s) * kW * s);
    if (o.render_wide_display(line.data(), s * kW * 4, 0, row, 1) <= 0) return 0xDEADu;
    return line[static_cast<size_t>(col) * s] & 0xFFFFFF;
  };
  for (int fast : {0, 1}) {
    set_wide_fast(fast);
    ASSERT_EQ(dynres_switch_scale(3), 1);
    o.set_wide_size(kW, kM);
    o.select_wide(0);
    const int slot = glr::gl_wide_slot_of_key(0);
    ASSERT_GE(slot, 0);
    int y0 = 0, y1 = 0;
    EXPECT_EQ(glr::gl_wide_valid_rows(slot, &y0, &y1), 0) << "a new surface is blank";
    o.wide_fill_rows(0, 100, 20, 0x001F);  // whole width, rows 100..119
    ASSERT_EQ(glr::gl_wide_valid_rows(slot, &y0, &y1), 1);
    EXPECT_EQ(y0, 100);
    EXPECT_EQ(y1, 120);
    ASSERT_EQ(dynres_switch_scale(2), 1);
    ASSERT_EQ(glr::gl_wide_valid_rows(slot, &y0, &y1), 1);
    EXPECT_EQ(y0, 0);
    EXPECT_EQ(y1, 512);
    EXPECT_EQ(pixel(5, 110), 0xFF0000u) << "fast " << fast;
    EXPECT_EQ(pixel(kW - 5, 110), 0xFF0000u) << "fast " << fast;
    // The centre is carried over unless the present composes it.
    EXPECT_EQ(pixel(kW / 2, 110), fast ? 0x000000u : 0xFF0000u) << "fast " << fast;
    EXPECT_EQ(pixel(5, 99), 0x000000u);
    o.deselect_wide();
    o.set_wide_size(0, 0);
  }
  set_wide_fast(0);
  set_dynamic_resolution(0);
}

// Colour (0xRRGGBB) of one native pixel of a key's surface at scale 1.
uint32_t wide_pixel(const RendererOps& o, int key, int col, int row) {
  std::vector<uint32_t> line(kW);
  if (o.render_wide_display(line.data(), kW * 4, key, row, 1) != kW) return 0xDEAD;
  return line[col] & 0xFFFFFF;
}

// A fresh GL VRAM with key 0's surface selected (draw area 320 x 240) and
// the wide queue as asked (-1: the environment's choice).
const RendererOps& fresh_surface(int queue) {
  static Vram cpu;
  cpu = glt::pattern_vram();
  const RendererOps& o = *gl_get_ops_table();
  o.init(cpu.data());
  gl_wide_queue_override(queue);
  o.set_draw_area(0, 0, 319, 239);
  o.set_wide_size(kW, kM);
  o.select_wide(0);
  return o;
}

// Depth-tested triangles keep their depth order in the margins too, queued
// or drawn at once; without the depth test the later one covers.
TEST(GlWide, DepthTestedBatchesKeepTheirOrderInTheSurface) {
  GLT_START_OR_SKIP(1);
  auto draw = [&](int depth, int queue) {
    const RendererOps& o = fresh_surface(queue);
    o.wide_fill_rows(0, 0, 240, 0);
    set_pgxp_depth(depth);
    o.set_color_perspective(1, 1200, 1200, 1200);
    o.draw_triangle_flat(-40, 10, 0, 10, -40, 50, 0x001F);  // near, red
    gl_flush_untextured_batch();
    o.set_color_perspective(1, 3000, 3000, 3000);
    o.draw_triangle_flat(-30, 10, 10, 10, -30, 50, 0x03E0);  // far, green, later
    set_pgxp_depth(0);
    o.deselect_wide();
    const uint32_t c = wide_pixel(o, 0, kM - 25, 15);
    o.set_wide_size(0, 0);
    return c;
  };
  for (int queue : {1, 0}) {
    EXPECT_EQ(draw(1, queue), 0xFF0000u) << "queue " << queue;
    EXPECT_EQ(draw(0, queue), 0x00FF00u) << "queue " << queue;
  }
  gl_wide_queue_override(-1);
}

// Ablation modes: 1 leaves the surfaces alone (fills too), 2 sets up the
// draw but draws nothing, 3 leaves the surface unbound.
TEST(GlWide, AblationModesLeaveOutTheirPartOfTheWideDraw) {
  GLT_START_OR_SKIP(1);
  const RendererOps& o = *gl_get_ops_table();
  struct Case {
    int mode;
    uint32_t rect, beside;
  };
  const Case cases[] = {{0, 0xFFFFFF, 0x0000FF}, {1, 0, 0}, {2, 0x0000FF, 0x0000FF}, {3, 0x0000FF, 0x0000FF}};
  for (const Case& c : cases) {
    fresh_surface(-1);
    set_ws_ablate(c.mode);
    o.wide_fill_rows(0, 0, 40, 0x7C00);
    o.draw_rect_flat(-40, 5, 20, 10, 0x7FFF);
    o.deselect_wide();
    set_ws_ablate(0);
    EXPECT_EQ(wide_pixel(o, 0, kM - 30, 8), c.rect) << "mode " << c.mode;
    EXPECT_EQ(wide_pixel(o, 0, kM - 30, 20), c.beside) << "mode " << c.mode;
    o.set_wide_size(0, 0);
  }
}

// Batches drawn into a surface mark their glow sources in its stencil
// bit 1 as they do in VRAM: an additive batch marks, an opaque 2D one clears.
TEST(GlWide, BloomMaskPassesReachTheSurface) {
  GLT_START_OR_SKIP(1);
  for (int queue : {1, 0}) {
    const RendererOps& o = fresh_surface(queue);
    glr::g.bloom_strength = 0.25f;
    o.set_semi_transparency(1, 1);
    o.draw_triangle_flat(-50, 0, 10, 0, -50, 60, 0x2108);
    o.set_semi_transparency(0, 0);
    gl_flush_untextured_batch();
    o.draw_triangle_flat(-50, 0, -30, 0, -50, 20, 0x7C00);
    o.deselect_wide();
    std::vector<uint32_t> line(kW);
    o.render_wide_display(line.data(), kW * 4, 0, 0, 1);  // replays the queue
    glr::g.bloom_strength = 0.0f;
    const GLuint fbo = glr::gl_wide_surface_for(0);
    ASSERT_NE(fbo, 0u);
    auto glow = [&](int x, int y) {
      uint8_t v = 0;
      gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
      gl.glPixelStorei(GL_PACK_ALIGNMENT, 1);
      gl.glReadPixels(x, y, 1, 1, GL_STENCIL_INDEX, GL_UNSIGNED_BYTE, &v);
      gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
      return (v >> 1) & 1;
    };
    EXPECT_EQ(glow(kM - 20, 20), 1) << "additive marks, queue " << queue;
    EXPECT_EQ(glow(kM - 48, 3), 0) << "opaque 2D clears, queue " << queue;
    o.set_wide_size(0, 0);
  }
  gl_wide_queue_override(-1);
}

// gl_flush_line_batch draws the untextured batch only when it holds lines.
TEST(GlWide, LineBatchFlushesOnlyWhenItHoldsLines) {
  for (int scale : {1, 2}) {
    GLT_START_OR_SKIP(scale);
    const RendererOps& o = *gl_get_ops_table();
    static Vram cpu;
    cpu = glt::pattern_vram();
    o.init(cpu.data());
    o.draw_triangle_flat(0, 0, 10, 0, 0, 10, 0x7FFF);
    const uint64_t before = gl_untextured_flushes();
    gl_flush_line_batch();
    EXPECT_EQ(gl_untextured_flushes(), before) << "triangles only, scale " << scale;
    o.draw_line(20, 20, 60, 30, 0x001F);
    gl_flush_line_batch();
    EXPECT_EQ(gl_untextured_flushes(), before + 1) << "scale " << scale;
    gl_flush_line_batch();
    EXPECT_EQ(gl_untextured_flushes(), before + 1) << "the flag goes with the flush";
  }
}

// The GPU-limit check of a new surface counts the dynamic-resolution
// ceiling: a surface that fits at the current 1x but not at the 2x the
// switch may return to is not made.
TEST(GlWide, GpuLimitCheckCountsTheDynamicResolutionCeiling) {
  GLT_START_OR_SKIP(2);
  const RendererOps& o = *gl_get_ops_table();
  static Vram cpu;
  cpu = glt::pattern_vram();
  o.init(cpu.data());
  ASSERT_EQ(set_dynamic_resolution(1), 2);
  ASSERT_EQ(dynres_switch_scale(1), 1);
  const int limit = glr::g.gpu_limit;
  glr::g.gpu_limit = 600;  // 426 x 512 fits, 852 x 1024 does not
  o.set_wide_size(kW, kM);
  testing::internal::CaptureStdout();
  o.select_wide(0);
  const std::string said = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(glr::gl_wide_selected());
  EXPECT_NE(said.find("GL native-wide surface 852x1024 at 2x exceeds the GPU limit 600; presenting 4:3"),
            std::string::npos)
      << said;
  glr::g.gpu_limit = limit;
  o.set_wide_size(0, 0);
  set_dynamic_resolution(0);
}

TEST(GlWide, QueueGrowsItsPoolByDoubling) {
  GLT_START_OR_SKIP(1);
  static Vram cpu;
  cpu = glt::pattern_vram();
  const RendererOps& o = *gl_get_ops_table();
  o.init(cpu.data());
  gl_wide_queue_override(1);
  o.set_wide_size(kW, kM);
  o.select_wide(0);
  // Each flushed batch of 6 untextured vertices takes 36 floats; blend
  // changes break the batch every primitive.
  for (int i = 0; i < 2000; ++i) {
    o.set_semi_transparency(1, i & 1);
    o.draw_rect_flat(-40 + i % 300, i % 200, 8, 8, static_cast<uint16_t>(i));
  }
  o.set_semi_transparency(0, 0);
  o.deselect_wide();
  EXPECT_GT(gl_wide_queue_length(), 1500);
  EXPECT_EQ(gl_wide_queue_pool_floats(), 131072u);
  std::vector<uint32_t> row(kW);
  o.render_wide_display(row.data(), kW * 4, 0, 0, 1);
  EXPECT_EQ(gl_wide_queue_length(), 0);
  gl_wide_queue_override(-1);
  o.set_wide_size(0, 0);
}

}  // namespace
