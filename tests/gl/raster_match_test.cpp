// The same small scenes drawn by the software rasteriser and by OpenGL at
// scale 1 must leave the same VRAM words.
#include <vector>

#include "gl_harness.h"

namespace {

using glt::Vram;

constexpr uint16_t kPage15 = 0x100 | 8;  // 15-bit texels at x 512
constexpr uint16_t kPage4 = 9;           // 4-bit texels at x 576
constexpr uint16_t kPage8 = 0x80 | 10;   // 8-bit texels at x 640
constexpr uint16_t kClutX = 0, kClut4Y = 500, kClut8Y = 501;

uint16_t texel15(int x, int y) {
  if ((x + y) % 11 == 0) return 0;          // transparent
  if ((x * y) % 13 == 1) return 0x8000;     // black with STP: drawn
  uint16_t c = static_cast<uint16_t>((x * 3 + y * 5 + 7) & 0x7FFF);
  if ((x + y) % 7 == 0) c |= 0x8000;
  return c ? c : 1;
}

// Textures and CLUTs: uploaded by the scene itself so both renderers see them.
void textures(const RendererOps& ops) {
  std::vector<uint16_t> row(64);
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) row[x] = texel15(x, y);
    ops.upload(512, y, 64, 1, row.data());
    for (int x = 0; x < 16; ++x)
      row[x] = static_cast<uint16_t>(((x + y) & 15) | ((x * 3 + y) & 15) << 4 |
                                     ((x ^ y) & 15) << 8 | ((x + 2 * y) & 15) << 12);
    ops.upload(576, y, 16, 1, row.data());
    for (int x = 0; x < 32; ++x)
      row[x] = static_cast<uint16_t>(((x * 5 + y) & 255) | ((x + y * 3) & 255) << 8);
    ops.upload(640, y, 32, 1, row.data());
  }
  std::vector<uint16_t> clut(256);
  for (int i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>((i * 0x0421 + i * 37) & 0x7FFF);
    if (i % 5 == 3) c |= 0x8000;
    clut[i] = c ? c : 0x0401;
  }
  clut[0] = 0;       // transparent
  clut[1] = 0x8000;  // opaque black with STP
  ops.upload(kClutX, kClut8Y, 256, 1, clut.data());
  ops.upload(kClutX, kClut4Y, 16, 1, clut.data());
}

void textured_quad(const RendererOps& o, int x, int y, int w, int h, int u, int v, uint16_t page,
                   uint16_t clut_y) {
  o.draw_triangle_textured(x, y, u, v, x + w, y, u + w, v, x, y + h, u, v + h, kClutX, clut_y, page);
  o.draw_triangle_textured(x + w, y, u + w, v, x + w, y + h, u + w, v + h, x, y + h, u, v + h,
                           kClutX, clut_y, page);
}

struct Case {
  const char* name;
  glt::Scene scene;
};

const Case kCases[] = {
    {"flat triangles",
     [](const RendererOps& o) {
       o.draw_triangle_flat(10, 10, 60, 12, 20, 50, 0x7C1F);
       o.draw_triangle_flat(100, 100, 70, 20, 140, 60, 0x03E0);
       o.draw_triangle_flat(200, 10, 201, 80, 260, 40, 0x1234);  // thin
       o.draw_triangle_flat(10, 100, 60, 100, 10, 150, 0x0421);  // right angle
       o.draw_triangle_flat(300, 5, 300, 5, 340, 60, 0x7FFF);    // degenerate
     }},
    {"shaded triangles",
     [](const RendererOps& o) {
       o.draw_triangle_shaded(10, 10, 0x0000, 74, 10, 0x0000, 10, 74, 0x7FFF);
       o.draw_triangle_shaded(100, 10, 0x0001, 164, 10, 0x001F, 164, 42, 0x001F);
       o.draw_triangle_shaded(200, 10, 0x7C00, 260, 30, 0x03E0, 220, 90, 0x001F);
     }},
    {"flat rectangles and lines",
     [](const RendererOps& o) {
       o.draw_rect_flat(5, 5, 40, 20, 0x1F);
       o.draw_rect_flat(1020, 200, 10, 4, 0x3E0);
       o.draw_line(10, 100, 90, 130, 0x7FFF);
       o.draw_line_shaded(10, 140, 0x001F, 60, 100, 0x7C00);
     }},
    {"15-bit textured triangles and sprites",
     [](const RendererOps& o) {
       textures(o);
       textured_quad(o, 20, 20, 48, 40, 0, 0, kPage15, 0);
       o.draw_triangle_textured(100, 10, 0, 0, 150, 30, 50, 20, 110, 60, 10, 50, kClutX, 0, kPage15);
       o.draw_sprite(200, 20, 40, 30, 3, 5, kClutX, 0, kPage15);
       o.set_sprite_color(0x40, 0x80, 0xC0, 0);
       o.draw_sprite(260, 20, 32, 32, 8, 8, kClutX, 0, kPage15);
       textured_quad(o, 300, 20, 32, 32, 0, 0, kPage15, 0);
     }},
    {"4-bit and 8-bit textures with CLUTs",
     [](const RendererOps& o) {
       textures(o);
       textured_quad(o, 20, 100, 60, 50, 0, 0, kPage4, kClut4Y);
       textured_quad(o, 100, 100, 60, 50, 2, 3, kPage8, kClut8Y);
       o.draw_sprite(200, 100, 50, 40, 5, 1, kClutX, kClut4Y, kPage4);
       o.draw_sprite(260, 100, 50, 40, 7, 2, kClutX, kClut8Y, kPage8);
       o.draw_triangle_shaded_textured(320, 100, 0, 0, 0x808080, 380, 110, 60, 10, 0x408040, 330,
                                       150, 10, 50, 0x8080FF, kClutX, kClut4Y, kPage4, 0);
       o.draw_triangle_shaded_textured(400, 100, 0, 0, 0x808080, 460, 110, 60, 10, 0x408040, 410,
                                       150, 10, 50, 0x8080FF, kClutX, kClut8Y, kPage8, 1);
     }},
    {"texture windows",
     [](const RendererOps& o) {
       textures(o);
       o.set_texture_window(0x1F | (0x10 << 10));  // mask x 31, offset x 16
       o.draw_sprite(20, 200, 60, 30, 0, 0, kClutX, 0, kPage15);
       o.set_texture_window(0x3 | (0x3 << 5) | (0x1 << 10) | (0x2 << 15));
       textured_quad(o, 100, 200, 48, 48, 0, 0, kPage4, kClut4Y);
       o.set_texture_window(0);
       o.draw_sprite(200, 200, 20, 20, 0, 0, kClutX, kClut8Y, kPage8);
     }},
    {"flipped and scaled rectangles",
     [](const RendererOps& o) {
       textures(o);
       o.draw_sprite_scaled(20, 300, 32, 16, 40, 0, 8, 16, kClutX, 0, kPage15);
       o.draw_sprite_scaled(60, 300, 16, 16, 0, 30, 16, 14, kClutX, 0, kPage15);
       o.draw_sprite_scaled(100, 300, 48, 16, 0, 0, 16, 16, kClutX, 0, kPage15);
       // Mirrored rectangles counting down past texel 0 (GP0(E1h) flips of
       // a rectangle at u, v = 0: the first column shows texel 1, then 0,
       // 255, ...; the rows 0, 255, ...).
       o.draw_sprite_scaled(160, 300, 32, 16, 1, 0, 1 - 32, 16, kClutX, 0, kPage15);
       o.draw_sprite_scaled(200, 300, 16, 32, 0, 0, 16, -32, kClutX, 0, kPage15);
       o.draw_sprite_scaled(220, 300, 64, 64, 1, 0, 1 - 64, -64, kClutX, kClut4Y, kPage4);
     }},
    {"blend modes on flat and textured primitives",
     [](const RendererOps& o) {
       textures(o);
       for (int mode = 0; mode < 4; ++mode) {
         o.set_semi_transparency(1, mode);
         o.draw_rect_flat(20 + mode * 60, 260, 40, 20, 0x4210 + mode * 0x0842);
         o.draw_triangle_flat(20 + mode * 60, 285, 70 + mode * 60, 290, 30 + mode * 60, 330, 0x7C1F);
         o.draw_triangle_shaded(20 + mode * 60, 335, 0x001F, 70 + mode * 60, 335, 0x001F,
                                20 + mode * 60, 380, 0x7FFF);
         textured_quad(o, 270 + mode * 60, 260, 40, 40, 0, 0, kPage15, 0);
         o.draw_sprite(270 + mode * 60, 310, 40, 30, 3, 3, kClutX, kClut4Y, kPage4);
       }
       o.set_semi_transparency(0, 0);
     }},
    {"mask set and check",
     [](const RendererOps& o) {
       textures(o);
       o.set_mask(1, 0);
       o.draw_rect_flat(20, 400, 40, 40, 0x001F);
       textured_quad(o, 70, 400, 40, 40, 0, 0, kPage15, 0);
       o.set_mask(0, 1);
       o.draw_rect_flat(10, 390, 120, 60, 0x03E0);   // keeps the masked pixels
       o.draw_sprite(140, 400, 40, 40, 0, 0, kClutX, 0, kPage15);  // STP texels set the bit
       o.draw_rect_flat(130, 390, 60, 60, 0x7C00);
       o.set_mask(1, 1);
       o.set_semi_transparency(1, 1);
       o.draw_rect_flat(200, 400, 30, 30, 0x0C63);
       o.draw_rect_flat(210, 410, 30, 30, 0x0C63);
       o.set_semi_transparency(0, 0);
       o.set_mask(0, 0);
     }},
    {"fills, copies and uploads",
     [](const RendererOps& o) {
       o.fill_rect(1000, 500, 40, 20, 0x8421);  // wraps both ways
       o.draw_triangle_flat(10, 10, 60, 12, 20, 50, 0x7C1F);
       o.copy_rect(0, 0, 300, 300, 64, 64);
       o.set_mask(1, 1);
       o.copy_rect(1000, 500, 400, 300, 30, 30);
       o.set_mask(0, 0);
       const uint16_t words[4] = {1, 0x8002, 3, 4};
       o.upload(1022, 100, 4, 1, words);
       o.poke(500, 500, 0x8123);
       o.copy_rect(0, 0, 2, 3, 80, 60);       // overlapping: rows repeat as they are copied
       o.copy_rect(1010, 505, 1012, 2, 30, 20);
     }},
    {"drawing into a texture that is read next",
     [](const RendererOps& o) {
       textures(o);
       o.draw_triangle_shaded(512, 0, 0x001F, 560, 10, 0x7C00, 520, 40, 0x03E0);
       o.draw_rect_flat(0, kClut4Y, 4, 1, 0x1234);  // CLUT entries 0..3
       o.draw_sprite(20, 20, 64, 48, 0, 0, kClutX, 0, kPage15);
       o.draw_sprite(100, 20, 64, 48, 0, 0, kClutX, kClut4Y, kPage4);
     }},
    {"the CLUT cache",
     [](const RendererOps& o) {
       textures(o);
       // The first 4-bit primitive loads its 16 entries; drawing and filling
       // over them afterwards does not reach the cache.
       o.draw_sprite(20, 20, 32, 32, 0, 0, kClutX, kClut4Y, kPage4);
       o.draw_rect_flat(0, kClut4Y, 8, 1, 0x1234);
       textured_quad(o, 60, 20, 32, 32, 0, 0, kPage4, kClut4Y);
       o.fill_rect(0, kClut4Y, 16, 1, 0x4321);
       o.draw_sprite(100, 20, 32, 32, 0, 0, kClutX, kClut4Y, kPage4);
       // Another CLUT loads; back to the first, it loads the words drawn.
       o.draw_sprite(140, 20, 32, 32, 0, 0, kClutX, kClut8Y, kPage8);
       o.draw_sprite(180, 20, 32, 32, 0, 0, kClutX, kClut4Y, kPage4);
       // GP0(01h) empties the cache.
       o.draw_rect_flat(0, kClut4Y, 16, 1, 0x0F0F);
       o.draw_sprite(220, 20, 32, 32, 0, 0, kClutX, kClut4Y, kPage4);
       if (o.clear_texture_cache) o.clear_texture_cache();
       o.draw_sprite(260, 20, 32, 32, 0, 0, kClutX, kClut4Y, kPage4);
       // An upload over the cached entries empties it; one beside them not.
       o.draw_rect_flat(0, kClut4Y, 16, 1, 0x7000);
       const uint16_t words[2] = {0x0123, 0x0456};
       o.upload(16, kClut4Y, 2, 1, words);
       o.draw_sprite(300, 20, 32, 32, 0, 0, kClutX, kClut4Y, kPage4);
       o.upload(4, kClut4Y, 2, 1, words);
       o.draw_sprite(340, 20, 32, 32, 0, 0, kClutX, kClut4Y, kPage4);
       // An 8-bit primitive needs all 256 entries of the same CLUT: it
       // loads them (the 16 drawn over included).
       o.draw_rect_flat(0, kClut4Y, 16, 1, 0x03E0);
       o.draw_sprite(380, 20, 32, 32, 0, 0, kClutX, kClut4Y, kPage8);
       // A copy over the cached entries empties it too.
       o.draw_rect_flat(0, kClut4Y, 4, 1, 0x001F);
       o.copy_rect(100, 100, 2, kClut4Y, 2, 1);
       o.draw_sprite(420, 20, 32, 32, 0, 0, kClutX, kClut4Y, kPage8);
     }},
    {"drawing area clips",
     [](const RendererOps& o) {
       o.set_draw_area(30, 30, 80, 70);
       o.draw_triangle_flat(0, 0, 120, 10, 10, 120, 0x7C1F);
       o.draw_rect_flat(0, 0, 100, 100, 0x0210);
       o.set_draw_area(0, 0, 1023, 511);
     }},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RasterMatch : public testing::TestWithParam<Case> {};

TEST_P(RasterMatch, GlWordsEqualSoftwareWords) {
  GLT_START_OR_SKIP(1);
  const Vram start = glt::pattern_vram();
  const Vram sw = glt::draw_software(start, GetParam().scene);
  const Vram glw = glt::draw_gl(start, GetParam().scene);
  EXPECT_EQ(glt::diff(sw, glw), "") << GetParam().name;
}

std::string case_name(const Case& c) {
  std::string n = c.name;
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Scenes, RasterMatch, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& i) { return case_name(i.param); });

// Above scale 1 every sample of a polygon takes the colour, texel and
// dither of its native position: read back at native resolution (each
// pixel's first sample), the scenes equal the software rasteriser's.
// Lines are drawn one native pixel wide there instead of as the console
// walks them, so the scene with lines is left out.
class RasterMatchScaled : public testing::TestWithParam<std::tuple<Case, int>> {};

TEST_P(RasterMatchScaled, NativeReadBackEqualsSoftwareWords) {
  const Case& c = std::get<0>(GetParam());
  const int scale = std::get<1>(GetParam());
  GLT_START_OR_SKIP(scale);
  ASSERT_EQ(gl_scale_info().vram_scale, scale);
  const Vram start = glt::pattern_vram();
  const Vram sw = glt::draw_software(start, c.scene);
  const Vram glw = glt::draw_gl(start, c.scene);
  EXPECT_EQ(glt::diff(sw, glw), "") << c.name << " at scale " << scale;
}

std::vector<Case> polygon_cases() {
  std::vector<Case> out;
  for (const Case& c : kCases)
    if (std::string(c.name).find("lines") == std::string::npos) out.push_back(c);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Scenes, RasterMatchScaled,
                         testing::Combine(testing::ValuesIn(polygon_cases()), testing::Values(2, 3)),
                         [](const testing::TestParamInfo<std::tuple<Case, int>>& i) {
                           return case_name(std::get<0>(i.param)) + "_x" + std::to_string(std::get<1>(i.param));
                         });

}  // namespace
