// Replacement images in the textured program: each cut-out mode decides
// which image texels are drawn and which carry the STP (mask) bit.
#include <vector>

#include "gl/gl_internal.h"
#include "gl_harness.h"

namespace {

constexpr uint16_t kBackground = 0x1234;

// A 2 x 2 image: opaque red, transparent green, blue at alpha 200, opaque black.
GLuint make_image() {
  const uint8_t px[16] = {255, 0, 0, 255, 0, 255, 0, 0, 0, 0, 255, 200, 0, 0, 0, 255};
  GLuint t = glr::gl_create_texture_2d(GL_RGBA8, 2, 2, GL_RGBA, GL_UNSIGNED_BYTE);
  gl.glBindTexture(GL_TEXTURE_2D, t);
  gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  gl.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 2, 2, GL_RGBA, GL_UNSIGNED_BYTE, px);
  gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  gl.glBindTexture(GL_TEXTURE_2D, 0);
  return t;
}

// A 16 x 16 quad at (200, 200) over page texels (0..15, 0..15) replaced by
// the image (source region 16 x 16 at the page origin).
void draw_quad(int mode) {
  auto vertex = [mode](float x, float y) {
    glr::TexVertex t{};
    t.x = 200 + x;
    t.y = 200 + y;
    t.u = x;
    t.v = y;
    t.r = t.g = t.b = 0.5f;
    t.a = 1.0f;
    t.tpx = 640;
    t.depth = 2;
    t.raw = 1;
    t.lim[2] = t.lim[3] = 255;
    t.hd[2] = t.hd[3] = 16;
    t.hd_mode = static_cast<float>(mode);
    return t;
  };
  const glr::TexVertex q[6] = {vertex(0, 0), vertex(16, 0), vertex(0, 16), vertex(16, 0), vertex(16, 16), vertex(0, 16)};
  glr::note_gl_drawn(200, 200, 215, 215);
  glr::push_textured(q, 6, -1, 0);
  gl_flush_textured_batch();
}

TEST(GlHdProgram, CutOutModes) {
  GLT_START_OR_SKIP(1);
  const RendererOps& o = *gl_get_ops_table();
  const GLuint image = make_image();
  struct Row {
    int mode;
    uint16_t red, green, blue, black;  // the word left in each quadrant
  };
  const uint16_t bg = kBackground;
  const Row rows[] = {
      {1, bg, bg, 0x7C00 | 0x8000, 0x8000},  // console texels decide: red's are 0, the rest carry STP
      {2, 0x001F, bg, 0x7C00, 0x0000},
      {4, 0x001F, bg, 0x7C00 | 0x8000, 0x0000},
      {3, 0x001F, 0x03E0 | 0x8000, 0x7C00 | 0x8000, bg},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mode);
    std::vector<uint16_t> vram(1024 * 512, kBackground);
    o.init(vram.data());
    // Console texels under the image: 0 under the red quadrant, 0x8001 elsewhere.
    for (int v = 0; v < 16; ++v) {
      std::vector<uint16_t> row(16);
      for (int u = 0; u < 16; ++u) row[u] = (u < 8 && v < 8) ? 0 : 0x8001;
      glt::put(o, 640, v, row);
    }
    glr::g.hd_texture = image;
    draw_quad(r.mode);
    glr::g.hd_texture = 0;
    EXPECT_EQ(o.vram_read(204, 204), r.red);
    EXPECT_EQ(o.vram_read(212, 204), r.green);
    EXPECT_EQ(o.vram_read(204, 212), r.blue);
    EXPECT_EQ(o.vram_read(212, 212), r.black);
  }
  gl.glDeleteTextures(1, &image);
}

}  // namespace

namespace {

TEST(GlHdCache, FindUseAndEvictLeastRecentlyUsed) {
  GLT_START_OR_SKIP(1);
  clear_hd_texture_cache();
  int owner_a = 0, owner_b = 0;
  // 2048 x 2048 RGBA images are 16 MiB each: eight fill the 128 MiB.
  std::vector<uint8_t> image(2048 * 2048 * 4, 0x7F);
  for (uint64_t k = 1; k <= 8; ++k) ASSERT_NE(gl_hd_texture_cache_put(k, &owner_a, image.data(), 2048, 2048), 0u);
  EXPECT_EQ(gl_hd_texture_cache_bytes(), uint64_t(128) << 20);
  int w = 0, h = 0;
  EXPECT_EQ(gl_hd_texture_cache_find(3, &owner_a, &w, &h), 1);
  EXPECT_EQ(w, 2048);
  EXPECT_EQ(h, 2048);
  EXPECT_EQ(gl_hd_texture_cache_find(3, &owner_b, &w, &h), 0) << "another cache instance's key";
  EXPECT_NE(gl_hd_texture_cache_use(1, &owner_a), 0u);  // key 1 is now the most recent
  // A ninth image evicts the least recently used: key 2.
  std::vector<uint8_t> small(4 * 4 * 4, 0x10);
  ASSERT_NE(gl_hd_texture_cache_put(9, &owner_b, image.data(), 2048, 2048), 0u);
  EXPECT_EQ(gl_hd_texture_cache_find(2, &owner_a, nullptr, nullptr), 0);
  EXPECT_EQ(gl_hd_texture_cache_find(1, &owner_a, nullptr, nullptr), 1);
  EXPECT_EQ(gl_hd_texture_cache_find(9, &owner_b, nullptr, nullptr), 1);
  EXPECT_EQ(gl_hd_texture_cache_bytes(), uint64_t(128) << 20);
  EXPECT_EQ(gl_hd_texture_cache_put(10, &owner_a, small.data(), 0, 4), 0u);
  clear_hd_texture_cache();
  EXPECT_EQ(gl_hd_texture_cache_bytes(), 0u);
  EXPECT_EQ(gl_hd_texture_cache_find(1, &owner_a, nullptr, nullptr), 0);
}

}  // namespace
