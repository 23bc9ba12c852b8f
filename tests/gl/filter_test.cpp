// Texture filters of the textured program: bilinear, stable bilinear and
// edge-directed magnification, level-of-detail minification, and texel 0
// staying transparent whatever the filter.
#include <set>
#include <vector>

#include "gl/gl_settings.h"
#include "gl_harness.h"

namespace {

// The low bits hold the page column in steps of 64 words, so 10 gives x = 640, where the texture
// functions put their rows.
constexpr uint16_t kPage = 10 | 0x100;  // 15-bit texels at VRAM (640, 0)
// Differs from both texel words and from 0, so a pixel that was drawn, even in black, can be told
// from one left alone.
constexpr uint16_t kBackground = 0x1234;

// A 4 x 4 texture split along its diagonal: dark above, light below.
void diagonal_texture(const RendererOps& o) {
  for (int v = 0; v < 4; ++v) {
    std::vector<uint16_t> row(4);
    // 0x0421 has level 1 in all three 5-bit channels and 0x7BDE has level 30, so a blend of the
    // two must lie between 1 and 30. Row v = 0 is all dark, while in row v = 3 only u = 0 is.
    for (int u = 0; u < 4; ++u) row[u] = u + v < 4 ? 0x0421 : 0x7BDE;
    glt::put(o, 640, v, row);
  }
}

// The words of a w x h area at (x, y) after drawing with a filter and LOD.
std::vector<uint16_t> draw(int filter, int lod, void (*texture)(const RendererOps&),
                           void (*scene)(const RendererOps&)) {
  const RendererOps& o = *gl_get_ops_table();
  // Static, so the pointer given to init still refers to a live buffer after this function
  // returns.
  static std::vector<uint16_t> vram;
  vram.assign(1024 * 512, kBackground);
  o.init(vram.data());
  texture(o);
  gl_op_set_texture_filter(filter);
  texture_lod(lod, 1);
  // 128 is the neutral level of PlayStation texture modulation, so the tests can compare pixels
  // with the texel levels directly.
  o.set_sprite_color(128, 128, 128, 1);
  scene(o);
  std::vector<uint16_t> out(1024 * 512);
  gl_read_back_vram(out.data());
  // Filter and LOD are settings of the renderer that outlast this call, so both go back to 0 for
  // whatever draws next.
  gl_op_set_texture_filter(0);
  texture_lod(0, 1);
  return out;
}

// Each texel covers 16 x 16 pixels, which leaves a filter plenty of pixels between two texel
// centres to blend.
void magnified(const RendererOps& o) { o.draw_sprite_scaled(0, 0, 64, 64, 0, 0, 4, 4, 0, 0, kPage); }

TEST(GlFilters, MagnifiedEdgesBlendOnlyWithAFilter) {
  GLT_START_OR_SKIP(1);
  for (int filter = 0; filter <= 3; ++filter) {
    SCOPED_TRACE(filter);
    const std::vector<uint16_t> out = draw(filter, 0, diagonal_texture, magnified);
    std::set<uint16_t> words;
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x) {
        const uint16_t w = out[y * 1024 + x];
        words.insert(w);
        // Every channel stays between the two texels' levels.
        for (int c = 0; c < 3; ++c) {
          const int k = (w >> (5 * c)) & 31;
          ASSERT_GE(k, 1) << x << "," << y;
          ASSERT_LE(k, 30) << x << "," << y;
        }
      }
    // A pixel left at the background would add a third word, so a count of two also shows that the
    // unfiltered sprite fills its area.
    if (filter == 0)
      EXPECT_EQ(words.size(), 2u) << "nearest shows the two texels only";
    else
      EXPECT_GT(words.size(), 2u) << "the edge is blended";
    EXPECT_EQ(out[70], kBackground) << "nothing outside the sprite";
  }
}

TEST(GlFilters, TexelZeroIsNeverDrawn) {
  GLT_START_OR_SKIP(1);
  // Captures nothing, so it converts to the plain function pointer that draw takes.
  auto zero_texture = [](const RendererOps& o) {
    for (int v = 0; v < 4; ++v) glt::put(o, 640, v, std::vector<uint16_t>(4, 0));
  };
  for (int lod = 0; lod <= 1; ++lod)
    for (int filter = 0; filter <= 3; ++filter) {
      SCOPED_TRACE(testing::Message() << "filter " << filter << " lod " << lod);
      const std::vector<uint16_t> out = draw(filter, lod, zero_texture, magnified);
      int drawn = 0;
      for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) drawn += out[y * 1024 + x] != kBackground;
      EXPECT_EQ(drawn, 0);
    }
}

TEST(GlFilters, LevelOfDetailAveragesAMinifiedChecker) {
  GLT_START_OR_SKIP(1);
  auto checker = [](const RendererOps& o) {
    for (int v = 0; v < 64; ++v) {
      std::vector<uint16_t> row(64);
      for (int u = 0; u < 64; ++u) row[u] = ((u + v) & 1) ? 0x7BDE : 0x0421;
      glt::put(o, 640, v, row);
    }
  };
  // Each pixel stands for 8 x 8 texels, half of them dark and half light.
  auto minified = [](const RendererOps& o) { o.draw_sprite_scaled(100, 100, 8, 8, 0, 0, 64, 64, 0, 0, kPage); };
  // Both draws use filter 0, so the LOD switch is the only difference between them.
  const std::vector<uint16_t> plain = draw(0, 0, checker, minified);
  const std::vector<uint16_t> lod = draw(0, 1, checker, minified);
  // Checks the inner 6 x 6 pixels and leaves out the one-pixel border of the sprite.
  for (int y = 101; y < 107; ++y)
    for (int x = 101; x < 107; ++x) {
      const uint16_t p = plain[y * 1024 + x], l = lod[y * 1024 + x];
      // Without LOD a pixel takes a single texel, so it must be exactly one of the two words and
      // not a mix.
      EXPECT_TRUE(p == 0x0421 || p == 0x7BDE) << x << "," << y << " " << p;
      // 32 dark (1) and 32 light (30) texels average to 15.5.
      for (int c = 0; c < 3; ++c) {
        const int k = (l >> (5 * c)) & 31;
        EXPECT_GE(k, 15) << x << "," << y;
        EXPECT_LE(k, 16) << x << "," << y;
      }
    }
}

}  // namespace
