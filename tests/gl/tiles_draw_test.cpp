// The renderer draws into the high-resolution window tiles: with the GPU
// limit lowered to 2048 at scale 3, VRAM stays at 1x and the displayed
// columns live in a tile drawn at 3x. A scene of fills, lines, triangles,
// sprites, blending, mask rules, copies and uploads presents from the tile
// exactly as the whole VRAM drawn at 3x presents it, while the words read
// back are the software renderer's.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gl/display_services.h"
#include "gl/gl_coherence.h"
#include "gl/gl_present.h"
#include "gl/gl_renderer.h"
#include "gl/gl_tiles.h"
#include "gl/gl_wide.h"
#include "gl_harness.h"
#include "util/png.h"

namespace {

SDL_Window* window(std::string* why) {
  static SDL_Window* w = nullptr;
  if (!w) {
    if (!std::getenv("SDL_VIDEODRIVER")) ::setenv("SDL_VIDEODRIVER", "offscreen", 1);
    w = sdl_gl_open_hidden_window(960, 720);
    if (!w) *why = std::string("no GL-capable video driver: ") + sdl_host_error();
  }
  return w;
}

bool start(bool windowed, std::string* why) {
  SDL_Window* w = window(why);
  if (!w) return false;
  if (const RendererOps* o = gl_get_ops_table()) o->init(nullptr);
  gl_shutdown();
  if (windowed) ::setenv("PSX_GL_MAX_DIM", "2048", 1);
  gl_set_requested_scale(3);
  const bool ok = gl_init(w);
  ::unsetenv("PSX_GL_MAX_DIM");
  if (!ok) *why = "gl_init failed on this driver";
  return ok;
}

std::vector<uint8_t> g_shot;
void grab(int w, int h) {
  g_shot.assign(static_cast<size_t>(w) * h * 3, 0);
  if (!gl_read_drawable_rgb(g_shot.data(), w, h)) g_shot.clear();
}

void keep(const std::vector<uint8_t>& rgb, const char* suffix) {
  const char* prefix = std::getenv("TW_KEEP_SHOT");
  if (!prefix || rgb.size() != 960u * 720u * 3u) return;
  if (std::FILE* f = std::fopen((std::string(prefix) + suffix).c_str(), "wb")) {
    png_write_rgb24(f, rgb.data(), 960, 720);
    std::fclose(f);
  }
}

// A 16 x 16 texture at (512, 256) (15-bit, some texels with the mask bit)
// and the scene over display area (0, 0, 320, 240).
void scene(const RendererOps& o) {
  std::vector<uint16_t> tex(16 * 16);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      tex[y * 16 + x] = static_cast<uint16_t>(((x * 2) | (y * 2) << 5 | ((x ^ y) & 31) << 10) | ((x + y) % 5 == 0 ? 0x8000 : 0));
  o.upload(512, 256, 16, 16, tex.data());
  const uint16_t page = 8 | 16 | (2 << 7);  // x 512, y 256, 15-bit
  o.set_draw_area(0, 0, 1023, 511);
  o.set_draw_offset(0, 0);
  o.fill_rect(0, 0, 320, 240, 0x2108);
  o.fill_rect(600, 300, 40, 30, 0x03E0);  // a copy source outside the tile
  o.draw_triangle_flat(20, 30, 150, 45, 60, 170, 0x001F);
  o.draw_triangle_shaded(170, 20, 0x7C00, 300, 90, 0x03E0, 200, 200, 0x001F);
  o.draw_line(10, 220, 310, 180, 0x7FFF);
  o.draw_line_shaded(300, 10, 0x001F, 160, 230, 0x7C00);
  o.set_sprite_color(128, 128, 128, 0);
  o.draw_sprite(230, 150, 16, 16, 0, 0, 0, 0, page);
  o.draw_triangle_textured(100, 180, 0, 0, 150, 190, 15, 0, 110, 235, 0, 15, 0, 0, page);
  o.set_semi_transparency(1, 1);
  o.draw_rect_flat(40, 100, 200, 30, 0x0C63);
  o.set_semi_transparency(0, 0);
  // Mask: a rectangle that sets the mask bit, then a check-mask triangle
  // that keeps it; the textured draws above left STP texels' bits in alpha.
  o.set_mask(1, 0);
  o.draw_rect_flat(250, 110, 40, 40, 0x7C1F);
  o.set_mask(0, 1);
  o.draw_triangle_flat(240, 100, 310, 120, 260, 170, 0x03FF);
  o.draw_triangle_flat(225, 145, 250, 145, 235, 170, 0x7FE0);
  o.set_mask(0, 0);
  // Copies: from outside the tile (1x source) and one pixel to the right
  // over itself (the source is read whole first).
  o.copy_rect(600, 300, 20, 190, 40, 30);
  o.copy_rect(20, 30, 21, 30, 100, 60);
  std::vector<uint16_t> block(8 * 8, 0x7FFF);
  o.upload(150, 120, 8, 8, block.data());
  o.poke(160, 120, 0x001F);
}

}  // namespace

TEST(TilesDraw, SceneInTheTileEqualsTheWholeVramAtThreeTimes) {
  std::string why;
  // The whole VRAM at 3x.
  if (!start(false, &why)) GTEST_SKIP() << why;
  GlScaleState st = gl_scale_info();
  ASSERT_EQ(st.windowed, 0);
  present_set_shot_hook(grab);
  glt::Vram whole_vram = glt::pattern_vram();
  gl_get_ops_table()->init(whole_vram.data());
  scene(*gl_get_ops_table());
  present_display_frame(0, 0, 320, 240, 0, 1);
  const std::vector<uint8_t> whole = g_shot;
  ASSERT_EQ(whole.size(), 960u * 720u * 3u);

  // Windowed: the tile exists before the scene, so everything reaches it
  // through the renderer.
  ASSERT_TRUE(start(true, &why)) << why;
  st = gl_scale_info();
  ASSERT_EQ(st.windowed, 1);
  ASSERT_EQ(st.display_scale, 3);
  glt::Vram cpu = glt::pattern_vram();
  gl_get_ops_table()->init(cpu.data());
  ASSERT_NE(present_hires_window_for(0, 320), nullptr);
  EXPECT_TRUE(gl_hr_windows_active());
  scene(*gl_get_ops_table());
  present_display_frame(0, 0, 320, 240, 0, 1);
  const std::vector<uint8_t> tiled = g_shot;
  present_set_shot_hook(nullptr);
  keep(whole, ".whole.png");
  keep(tiled, ".tile.png");
  ASSERT_EQ(tiled.size(), whole.size());
  int bad = 0, first = -1;
  for (size_t i = 0; i < whole.size(); i += 3)
    if (whole[i] != tiled[i] || whole[i + 1] != tiled[i + 1] || whole[i + 2] != tiled[i + 2])
      if (bad++ == 0) first = static_cast<int>(i / 3);
  EXPECT_EQ(bad, 0) << "first at x=" << first % 960 << " y=" << first / 960;
  // Full detail: the white line's pixel rows inside one native pixel differ
  // (a 1x picture enlarged would repeat each native pixel 3 x 3).
  int split_blocks = 0;
  for (int by = 0; by < 240; ++by)
    for (int bx = 0; bx < 320; ++bx) {
      const uint8_t* a = &tiled[(static_cast<size_t>(by * 3) * 960 + bx * 3) * 3];
      for (int k = 1; k < 9; ++k) {
        const uint8_t* b = &tiled[(static_cast<size_t>(by * 3 + k / 3) * 960 + bx * 3 + k % 3) * 3];
        if (a[0] != b[0] || a[1] != b[1] || a[2] != b[2]) {
          ++split_blocks;
          break;
        }
      }
    }
  EXPECT_GT(split_blocks, 300);

  // The high-resolution read of the display comes from the tile.
  std::vector<uint8_t> bgra(960 * 720 * 4);
  int rw = 0, rh = 0;
  ASSERT_EQ(read_display_hires(0, 0, 320, 240, bgra.data(), 960 * 720, &rw, &rh), 960 * 720);
  EXPECT_EQ(rw, 960);
  EXPECT_EQ(rh, 720);
  int unlike = 0;
  for (size_t i = 0; i < 960u * 720u; ++i)
    unlike += bgra[i * 4 + 2] != tiled[i * 3] || bgra[i * 4 + 1] != tiled[i * 3 + 1] || bgra[i * 4] != tiled[i * 3 + 2];
  EXPECT_EQ(unlike, 0);

  // The words drawn at 1x are the software renderer's.
  glt::Vram read(1024 * 512);
  gl_read_back_vram(read.data());
  const glt::Vram sw = glt::draw_software(glt::pattern_vram(), scene);
  EXPECT_EQ(glt::diff(sw, read), "");
}

// The fill, copy and upload paths reach every tile a rectangle overlaps,
// and fills clear the tile's mask bit and stencil.
TEST(TilesDraw, FillsCopiesAndUploadsReachEveryTileTheyOverlap) {
  std::string why;
  if (!start(true, &why)) GTEST_SKIP() << why;
  present_set_shot_hook(grab);
  glt::Vram cpu(1024 * 512, 0);
  const RendererOps& o = *gl_get_ops_table();
  o.init(cpu.data());
  ASSERT_NE(present_hires_window_for(0, 320), nullptr);
  ASSERT_NE(present_hires_window_for(640, 960), nullptr);
  ASSERT_EQ(present_hires_tile_count(), 2);
  // One fill across both tiles (and the columns between them), a copy from
  // the first tile into the second, an upload over the second.
  o.fill_rect(200, 100, 600, 20, 0x001F);
  o.copy_rect(200, 90, 700, 150, 100, 40);
  std::vector<uint16_t> px(32 * 8, 0x7C00);
  o.upload(900, 200, 32, 8, px.data());
  present_display_frame(640, 0, 320, 240, 0, 1);
  ASSERT_EQ(g_shot.size(), 960u * 720u * 3u);
  auto at = [](int x, int y) {
    const uint8_t* p = &g_shot[(static_cast<size_t>(y) * 960 + x) * 3];
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
  };
  EXPECT_EQ(at((700 - 640) * 3 + 1, 105 * 3 + 1), 0xF80000u);   // the fill
  EXPECT_EQ(at((710 - 640) * 3 + 1, 165 * 3 + 1), 0xF80000u);   // copied fill rows (100..119 -> 160..179)
  EXPECT_EQ(at((710 - 640) * 3 + 1, 155 * 3 + 1), 0x000000u);   // copied black above them
  EXPECT_EQ(at((910 - 640) * 3 + 1, 203 * 3 + 1), 0x0000F8u);   // the upload
  present_display_frame(0, 0, 320, 240, 0, 1);
  EXPECT_EQ(at(250 * 3 + 2, 110 * 3 + 2), 0xF80000u);
  EXPECT_EQ(at(150 * 3 + 2, 110 * 3 + 2), 0x000000u);
  present_set_shot_hook(nullptr);
}
