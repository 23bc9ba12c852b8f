// HD texture replacements in native-wide drawing: a sprite whose texture a
// pack replaces draws the pack's image both into VRAM and into the side
// surface of a widened display.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "gl/gl_wide.h"
#include "gl_harness.h"
#include "gl/gl_settings.h"
#include "gpu/renderer.h"
#include "hd/hd_textures.h"
#include "hd/texture_pack.h"
#include "support/hd_pack.h"
#include "support/temp_dir.h"

namespace {

// The widened picture is the 320-pixel centre plus a margin of 53 on each side: 320 + 2 * 53 =
// 426.
constexpr int kW = 426, kM = 53;             // 16:9 of a 320-pixel display
constexpr uint16_t kPage15 = 0x100 | 8;      // 15-bit texels at (512, 0)

// Accepts a range around the pack's solid (255, 128, 0), so rounding to fewer colour bits on the
// way through VRAM or the surface does not matter.
bool orange(uint32_t argb) {
  const int r = (argb >> 16) & 0xFF, g = (argb >> 8) & 0xFF, b = argb & 0xFF;
  return r > 200 && g > 90 && g < 170 && b < 40;
}

// Returns void because ASSERT_* and GTEST_SKIP leave only this function; the caller's loop then
// goes on to the next combination.
void wide_sprites_show_the_replacement(int scale, int queue) {
  std::string why;
  if (!glt::start_gl(scale, &why)) GTEST_SKIP() << why;
  gl_wide_queue_override(queue);
  static glt::Vram cpu = glt::pattern_vram();
  const RendererOps* ops = gl_get_ops_table();
  ASSERT_NE(ops, nullptr);
  renderer_use_table(ops, RENDERER_OPENGL);
  renderer_init(cpu.data());
  std::vector<uint16_t> tex(16 * 16);
  // Bit 10 keeps every texel nonzero, so none is transparent. The texel sampled below, (8, 8), has
  // i = 136 and becomes 0x07A8: red 8, green 29, blue 1 of 31, which orange() rejects.
  for (size_t i = 0; i < tex.size(); ++i) tex[i] = static_cast<uint16_t>(0x0400 | (i * 37 & 0x3FF));
  tw_test::TempDir dir("tw-wide-hd-");
  // The pack finds its texture by this checksum, so it must be taken over the same texels that are
  // uploaded below.
  ASSERT_TRUE(tw_test::write_solid_pack(dir.path() / "pack", texpack_vram_crc(tex.data(), tex.size()), 64, 64, 255,
                                        128, 0));
  char error[512] = "";
  testing::internal::CaptureStdout();
  const int opened = hd_session_open((dir.path() / "pack").c_str(), 1, 0, error, sizeof error);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(opened, 1) << error;
  renderer_upload_begin(512, 0, 16, 16);
  renderer_upload(512, 0, 16, 16, tex.data());
  renderer_set_draw_area(0, 0, 319, 239);
  renderer_set_wide_size(kW, kM);
  // The pack decodes its image in the background: frames draw the console
  // texels until it is ready.
  HdDiag d{};
  // Sleeping 5 ms between tries, 400 frames give the decoder about two seconds before the test
  // fails.
  for (int frame = 0; frame < 400 && d.applied_draws < 2; ++frame) {
    renderer_select_wide(0);
    renderer_wide_fill_rows(0, 0, 240, 0x0000);
    renderer_draw_sprite(-40, 20, 16, 16, 0, 0, 0, 0, kPage15);  // in the left margin
    renderer_draw_sprite(100, 20, 16, 16, 0, 0, 0, 0, kPage15);  // in the 4:3 centre
    renderer_deselect_wide();
    gl_flush_textured_batch();
    hd_diag(&d);
    if (d.applied_draws < 2) SDL_Delay(5);
  }
  EXPECT_GE(d.applied_draws, 2u) << d.draw_queries << " " << d.matched_draws << " " << d.ready_draws << " " << d.replacement_count << " active " << d.active << " mode " << gl_get_hd_texture_mode();
  std::vector<uint32_t> wide(static_cast<size_t>(kW) * 240 * scale * scale);
  ASSERT_EQ(renderer_render_wide_display(wide.data(), kW * scale * 4, 0, 0, 240), kW * 240 * scale * scale);
  // Samples the middle of each sprite: row 20 + 8 = 28, and surface columns -40 + 53 + 8 = 21 and
  // 100 + 53 + 8 = 161, all times the scale.
  const size_t row = static_cast<size_t>(28 * scale) * kW * scale;
  const uint32_t margin = wide[row + (-40 + kM + 8) * scale];
  const uint32_t centre = wide[row + (100 + kM + 8) * scale];
  EXPECT_TRUE(orange(centre)) << std::hex << centre;
  EXPECT_TRUE(orange(margin)) << std::hex << margin;
  // Global renderer state goes back to its defaults for the next combination; -1 returns the queue
  // choice to the environment.
  hd_session_close();
  renderer_set_wide_size(0, 0);
  renderer_init(nullptr);
  renderer_use_table(nullptr, RENDERER_SOFTWARE);
  gl_wide_queue_override(-1);
  gl_shutdown();
}

TEST(GlWideHd, ReplacementReachesTheWideSurface) {
  for (int scale : {1, 2})
    for (int queue : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "scale " << scale << " queue " << queue);
      wide_sprites_show_the_replacement(scale, queue);
    }
}

}  // namespace
