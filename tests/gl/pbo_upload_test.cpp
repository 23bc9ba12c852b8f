// The native VRAM target in HD texture mode refreshed through a
// pixel-unpack buffer (PSX_GL_PBO_UPLOAD): the same words as the direct
// upload, for rectangles that start inside a row and span several rows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "gl/gl_coherence.h"
#include "gl/gl_settings.h"
#include "gl_harness.h"

namespace {

// Read once by the renderer, on the first refresh of the process.
const bool kPbo = (::setenv("PSX_GL_PBO_UPLOAD", "1", 1), true);

TEST(GlPboUpload, HdModeNativeRefreshGoesThroughTheBufferAndMatchesTheCpuCopy) {
  ASSERT_TRUE(kPbo);
  GLT_START_OR_SKIP(2);
  static glt::Vram cpu = glt::pattern_vram();
  const RendererOps& o = *gl_get_ops_table();
  o.init(cpu.data());
  set_hd_texture_mode(1);
  ASSERT_EQ(gl_get_hd_texture_mode(), 1);
  const uint64_t before = gl_pbo_upload_count();
  // Drawn into the CPU copy and GL alike; the peek refreshes the native
  // words from the CPU copy.
  o.draw_rect_flat(301, 17, 50, 9, 0x7C1F);
  o.draw_triangle_flat(700, 300, 1000, 310, 760, 500, 0x03E0);
  struct Rect {
    int x, y, w, h;
  };
  for (const Rect r : {Rect{299, 15, 60, 13}, Rect{690, 295, 334, 217}, Rect{0, 0, 1024, 1}}) {
    std::vector<uint16_t> words(static_cast<size_t>(r.w) * r.h);
    ASSERT_EQ(fbo_peek(r.x, r.y, r.w, r.h, words.data()), 1);
    int bad = 0;
    for (int y = 0; y < r.h; ++y)
      for (int x = 0; x < r.w; ++x)
        bad += words[static_cast<size_t>(y) * r.w + x] != cpu[(r.y + y) * 1024 + r.x + x];
    EXPECT_EQ(bad, 0) << r.x << "," << r.y << " " << r.w << "x" << r.h;
  }
  EXPECT_EQ(gl_pbo_upload_count() - before, 3u);
  EXPECT_EQ(cpu[20 * 1024 + 320], 0x7C1F);
  set_hd_texture_mode(0);
}

}  // namespace
