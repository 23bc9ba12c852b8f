// Bloom mask passes: with bloom on the batches mark their glow sources in
// stencil bit 1 and never change a colour.
#include <vector>

#include "gl/gl_internal.h"
#include "gl_harness.h"

namespace {

// Stencil bit 1 at a native pixel of the VRAM target (scale 1).
int glow_at(int x, int y) {
  uint8_t v = 0;
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, glr::g.vram_target_fbo);
  gl.glPixelStorei(GL_PACK_ALIGNMENT, 1);
  gl.glReadPixels(x, y, 1, 1, GL_STENCIL_INDEX, GL_UNSIGNED_BYTE, &v);
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  return (v >> 1) & 1;
}

std::vector<uint16_t> scene(float bloom, int* glow_opaque, int* glow_additive, int* glow_textured) {
  const RendererOps& o = *gl_get_ops_table();
  static std::vector<uint16_t> vram;
  vram = glt::pattern_vram();
  o.init(vram.data());
  glr::g.bloom_strength = bloom;
  // A semi-transparent additive triangle marks its pixels; an opaque 2D
  // triangle drawn over part of it clears them again.
  o.set_semi_transparency(1, 1);
  o.draw_triangle_flat(0, 0, 60, 0, 0, 60, 0x2108);
  o.set_semi_transparency(0, 0);
  gl_flush_untextured_batch();
  o.draw_triangle_flat(0, 0, 20, 0, 0, 20, 0x7C00);
  gl_flush_untextured_batch();
  // A textured sprite with STP texels in additive mode marks them.
  std::vector<uint16_t> tex(16, 0x8421);
  glt::put(o, 640, 0, tex);
  o.set_semi_transparency(1, 1);
  o.draw_sprite(100, 100, 16, 1, 0, 0, 0, 0, 10 | 0x100);
  o.set_semi_transparency(0, 0);
  gl_flush_textured_batch();
  *glow_opaque = glow_at(5, 5);
  *glow_additive = glow_at(40, 10);
  *glow_textured = glow_at(105, 100);
  glr::g.bloom_strength = 0.0f;
  std::vector<uint16_t> out(1024 * 512);
  gl_read_back_vram(out.data());
  return out;
}

TEST(GlBloom, MaskPassesMarkGlowSourcesWithoutChangingColour) {
  GLT_START_OR_SKIP(1);
  int opaque = -1, additive = -1, textured = -1;
  const std::vector<uint16_t> off = scene(0.0f, &opaque, &additive, &textured);
  EXPECT_EQ(additive, 0) << "no marks while bloom is off";
  EXPECT_EQ(textured, 0);
  const std::vector<uint16_t> on = scene(0.25f, &opaque, &additive, &textured);
  EXPECT_EQ(additive, 1) << "additive batch marks";
  EXPECT_EQ(opaque, 0) << "an opaque 2D batch clears";
  EXPECT_EQ(textured, 1) << "additive STP texels mark";
  EXPECT_EQ(glt::diff(off, on), "");
}

}  // namespace
