// Dithering, texel 0 against 0x8000, and a scale-2 picture read back at
// native resolution.
#include <vector>

#include "gl_harness.h"

namespace {

// Draws the same scenes from the same starting VRAM through the software rasteriser and through
// OpenGL and requires equal words. Each scene uploads its 64 x 64 texture first, because its
// textured primitives sample it. A few words worked out by hand are checked too, so an error
// common to both renderers would still show.
constexpr uint16_t kPage15 = 0x100 | 8;

// Texel 0 runs down one diagonal and 0x8000 down the other; as 63 is odd, they never meet. The
// mask keeps bit 15 clear in the remaining texels.
void textures(const RendererOps& o) {
  std::vector<uint16_t> row(64);
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x)
      row[x] = static_cast<uint16_t>(x == y ? 0 : (x == 63 - y ? 0x8000 : (x * 0x421 + y * 3) & 0x7FFF));
    o.upload(512, y, 64, 1, row.data());
  }
}

void dither_scene(const RendererOps& o) {
  textures(o);
  o.set_dither(1);
  o.draw_triangle_shaded(10, 10, 0x3DEF, 90, 14, 0x3DEF, 20, 80, 0x3DEF);
  o.draw_triangle_shaded(100, 10, 0x0421, 190, 10, 0x7FFF, 100, 80, 0x4210);
  o.set_sprite_color(0x60, 0x90, 0xA0, 0);
  o.draw_triangle_textured(200, 10, 0, 0, 260, 10, 60, 0, 200, 70, 0, 60, 0, 0, kPage15);
  o.draw_sprite(300, 10, 40, 40, 0, 0, 0, 0, kPage15);  // rectangles are never dithered
  o.set_dither(0);
  o.draw_triangle_shaded(400, 10, 0x3DEF, 480, 14, 0x3DEF, 410, 80, 0x3DEF);
}

TEST(GlDither, EligiblePrimitivesFollowTheOrderedDither) {
  GLT_START_OR_SKIP(1);
  const glt::Vram start(1024 * 512, 0);
  const glt::Vram want = glt::draw_software(start, dither_scene);
  const glt::Vram got = glt::draw_gl(start, dither_scene);
  EXPECT_EQ(glt::diff(want, got), "");
  // Grey 15 (120 in 8 bits) is dithered: offset -4 at (20, 20) gives 14,
  // offset 0 at (21, 20) keeps 15; without dithering it stays 15.
  EXPECT_EQ(got[20 * 1024 + 20], 0x39CE);
  EXPECT_EQ(got[20 * 1024 + 21], 0x3DEF);
  // 420 and 20 differ by a multiple of four, so this pixel has the same cell of the 4 x 4 dither
  // pattern as (20, 20) and would also read 0x39CE if dithered.
  EXPECT_EQ(got[20 * 1024 + 420], 0x3DEF);
}

TEST(GlTexels, ZeroIsTransparentAndStpBlackIsDrawn) {
  GLT_START_OR_SKIP(1);
  auto scene = [](const RendererOps& o) {
    textures(o);
    o.draw_sprite(20, 20, 64, 64, 0, 0, 0, 0, kPage15);
  };
  const glt::Vram start(1024 * 512, 0x1234);
  const glt::Vram got = glt::draw_gl(start, scene);
  EXPECT_EQ(got[(20 + 5) * 1024 + 20 + 5], 0x1234);       // texel 0: background stays
  EXPECT_EQ(got[(20 + 5) * 1024 + 20 + 58], 0x8000);      // 0x8000: black with its bit
  EXPECT_EQ(glt::diff(glt::draw_software(start, scene), got), "");
}

TEST(GlScale2, AxisAlignedPrimitivesReadBackAsAtNative) {
  GLT_START_OR_SKIP(2);
  ASSERT_EQ(gl_scale_info().vram_scale, 2);
  auto scene = [](const RendererOps& o) {
    textures(o);
    o.fill_rect(0, 0, 64, 64, 0x0842);
    o.draw_rect_flat(10, 10, 30, 20, 0x7C00);
    o.draw_sprite(100, 10, 40, 40, 3, 2, 0, 0, kPage15);
    o.set_semi_transparency(1, 0);
    o.draw_rect_flat(20, 15, 30, 30, 0x03E0);
    o.set_semi_transparency(0, 0);
    o.set_mask(1, 0);
    o.draw_rect_flat(200, 10, 8, 8, 0x001F);
    o.set_mask(0, 1);
    // Covers the 8 x 8 rectangle drawn with the mask bit set; with the mask test on, those pixels
    // must keep their colour.
    o.draw_rect_flat(195, 5, 20, 20, 0x7FFF);
    o.set_mask(0, 0);
  };
  const glt::Vram start = glt::pattern_vram();
  EXPECT_EQ(glt::diff(glt::draw_software(start, scene), glt::draw_gl(start, scene)), "");

  // The display read-outs: rows of 0xAARRGGBB with the stride in bytes; the
  // high-resolution one gives S x S pixels per VRAM pixel.
  const RendererOps& o = *gl_get_ops_table();
  // Rows are 64 pixels apart but only 48 wide, so a read-out that ignored the stride would
  // misplace every row after the first.
  const int w = 48, h = 40, stride = 64 * 4;
  std::vector<uint32_t> native(64 * h, 0), hires(64 * 2 * h * 2, 0), sw(64 * h, 0);
  EXPECT_EQ(o.render_display(native.data(), stride, 5, 5, w, h), w * h);
  EXPECT_EQ(o.render_display_hires(hires.data(), stride * 2, 5, 5, w, h), w * h * 4);
  glt::Vram sw_vram = glt::draw_software(start, scene);
  renderer_software_ops()->render_display(sw.data(), stride, 5, 5, w, h);
  EXPECT_EQ(native, sw);
  int differ = 0;
  // Each 2 x 2 block must repeat its native pixel: high-resolution (5, 3), index 389, is compared
  // with native (2, 1), index 66.
  for (int i = 0; i < h * 2; ++i)
    for (int j = 0; j < w * 2; ++j) differ += hires[i * 128 + j] != native[(i / 2) * 64 + j / 2];
  EXPECT_EQ(differ, 0);
}

}  // namespace
