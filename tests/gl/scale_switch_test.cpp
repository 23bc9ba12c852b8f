// Internal scale switch under the offscreen GL driver: the display and
// drawing rectangles keep full detail through a step down and back up,
// everything else comes back from the 1x copy.
#include "gl/gl_scale_switch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gl/dynres_hooks.h"
#include "gl/gl_diag.h"
#include "gl/gl_internal.h"
#include "gl_harness.h"
#include "gpu/display_info.h"

namespace {

PsxDisplayInfo g_display{};
void read_display(PsxDisplayInfo* out) { *out = g_display; }

// Colour of scaled pixel (X, Y) at scale 4: detail at 2x granularity, so a
// scale of 2 holds it exactly and 1x does not.
uint32_t pattern(int X, int Y) {
  const int a = X >> 1, b = Y >> 1;
  return 0xFF000000u | (((a ^ b) & 1) ? 0xFF0000u : 0u) | static_cast<uint32_t>((b & 0xFF) << 8) |
         static_cast<uint32_t>(a & 0xFF);
}

std::vector<uint32_t> read_target() {
  const int w = 1024 * glr::g.scale, h = 512 * glr::g.scale;
  std::vector<uint32_t> px(static_cast<size_t>(w) * h);
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, glr::g.vram_target_fbo);
  gl.glPixelStorei(GL_PACK_ALIGNMENT, 4);
  gl.glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  return px;
}

struct ScaleSwitch : ::testing::Test {
  void SetUp() override {
    g_display = PsxDisplayInfo{};
    dynres_set_display_source(read_display);
  }
  void TearDown() override {
    dynres_set_display_source(nullptr);
    dynres_test_refuse_above(0);
    set_dynamic_resolution(0);
  }
  static void set_area(int l, int t, int r, int b) {
    glr::g.area_l = l;
    glr::g.area_t = t;
    glr::g.area_r = r;
    glr::g.area_b = b;
  }
};

TEST_F(ScaleSwitch, FourToTwoToFourKeepsTheDisplayAndDrawingAreas) {
  GLT_START_OR_SKIP(4);
  ASSERT_EQ(glr::g.scale, 4);
  ASSERT_EQ(set_dynamic_resolution(1), 4);
  EXPECT_EQ(dynres_ceiling(), 4);
  // The scale report names the scale the surfaces are allocated at.
  auto allocated = [] {
    GlScaleInfo si{};
    scale_info(&si);
    return si.allocation_scale;
  };
  EXPECT_EQ(allocated(), 4);
  {
    std::vector<uint32_t> px(4096u * 2048u);
    for (int Y = 0; Y < 2048; ++Y)
      for (int X = 0; X < 4096; ++X) px[static_cast<size_t>(Y) * 4096 + X] = pattern(X, Y);
    gl.glBindTexture(GL_TEXTURE_2D, glr::g.vram_target_texture);
    gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    gl.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 4096, 2048, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
  }
  g_display.x = 16;
  g_display.y = 8;
  g_display.width = 320;
  g_display.height = 240;
  set_area(600, 300, 699, 379);

  EXPECT_EQ(dynres_switch_scale(2), 1);
  ASSERT_EQ(glr::g.scale, 2);
  EXPECT_EQ(allocated(), 2);
  std::vector<uint32_t> px = read_target();
  auto at2 = [&](int x, int y) { return px[static_cast<size_t>(y) * 2048 + x]; };
  // Inside the rectangles: the 2x detail of the old picture.
  EXPECT_EQ(at2(2 * 16 + 1, 2 * 8 + 3), pattern(2 * (2 * 16 + 1), 2 * (2 * 8 + 3)));
  EXPECT_EQ(at2(2 * 650 + 1, 2 * 350 + 1), pattern(2 * (2 * 650 + 1), 2 * (2 * 350 + 1)));
  // Outside: re-seeded from the 1x copy.
  EXPECT_EQ(at2(2 * 500 + 1, 2 * 450 + 1), pattern(4 * 500, 4 * 450));
  EXPECT_NE(at2(2 * 500 + 1, 2 * 450 + 1), pattern(2 * (2 * 500 + 1), 2 * (2 * 450 + 1)));

  EXPECT_EQ(dynres_switch_scale(4), 1);
  ASSERT_EQ(glr::g.scale, 4);
  px = read_target();
  int wrong_inside = 0, blocky_outside = 0;
  for (int Y = 0; Y < 2048; Y += 3)
    for (int X = 0; X < 4096; X += 3) {
      const int x = X / 4, y = Y / 4;
      const bool display = x >= 16 && x < 336 && y >= 8 && y < 248;
      const bool draw = x >= 600 && x < 700 && y >= 300 && y < 380;
      const uint32_t got = px[static_cast<size_t>(Y) * 4096 + X];
      if (display || draw)
        wrong_inside += got != pattern(X, Y);
      else
        blocky_outside += got == pattern(4 * x, 4 * y);
    }
  EXPECT_EQ(wrong_inside, 0);
  EXPECT_GT(blocky_outside, 0);

  GlRenderStats st{};
  gl_render_stats_snapshot(&st);
  EXPECT_EQ(st.scale, 4);
  EXPECT_EQ(st.ceiling, 4);
  EXPECT_EQ(st.steps, 2u);
  EXPECT_EQ(st.last_from, 2u);
  EXPECT_EQ(st.last_to, 4);
  EXPECT_EQ(st.rects_preserved, 2);
  EXPECT_EQ(st.hr_reallocs, 2u);
  EXPECT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(ScaleSwitch, RectanglesRefusalsAndAvailability) {
  GLT_START_OR_SKIP(1);
  EXPECT_EQ(set_dynamic_resolution(1), 0);  // a 1x scale cannot switch
  EXPECT_EQ(dynres_switch_scale(1), 0);
  GLT_START_OR_SKIP(2);
  ASSERT_EQ(set_dynamic_resolution(1), 2);
  struct Case {
    int dx, dy, dw, dh, disabled, l, t, r, b, preserved;
  } cases[] = {
      {0, 0, 0, 0, 0, 10, 10, 99, 99, 1},        // no display area: only the drawing area
      {0, 0, 320, 240, 0, 10, 10, 99, 99, 1},    // the drawing area inside the display area
      {0, 0, 320, 240, 0, 400, 0, 719, 239, 2},  // both
      {0, 0, 320, 240, 1, 400, 0, 719, 239, 1},  // display disabled
      {-8, 0, 320, 240, 0, 10, 10, 5, 5, 1},     // no drawing area; the display clipped at x = 0
  };
  for (const Case& c : cases) {
    g_display = PsxDisplayInfo{};
    g_display.x = c.dx;
    g_display.y = c.dy;
    g_display.width = c.dw;
    g_display.height = c.dh;
    g_display.disabled = c.disabled;
    set_area(c.l, c.t, c.r, c.b);
    ASSERT_EQ(dynres_switch_scale(glr::g.scale == 2 ? 1 : 2), 1);
    GlRenderStats st{};
    gl_render_stats_snapshot(&st);
    EXPECT_EQ(st.rects_preserved, c.preserved) << c.dw << " " << c.l;
  }
  // Now at 1x: the next surface at 2x is refused and the picture stays.
  ASSERT_EQ(glr::g.scale, 1);
  dynres_test_refuse_above(1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(dynres_switch_scale(2), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "tarnwheel: dynamic resolution 1x -> 2x refused (the surface could not be allocated)\n");
  EXPECT_EQ(glr::g.scale, 1);
  dynres_test_refuse_above(0);
  EXPECT_EQ(dynres_switch_scale(5), 1);  // clamped to the ceiling
  EXPECT_EQ(glr::g.scale, 2);
  // Disabling schedules the return to full scale for the next present.
  ASSERT_EQ(dynres_switch_scale(1), 1);
  EXPECT_EQ(set_dynamic_resolution(0), 2);
  EXPECT_EQ(dynres_pending_scale(), 2);
  dynres_run_pending();
  EXPECT_EQ(glr::g.scale, 2);
  EXPECT_EQ(dynres_pending_scale(), 0);
}

TEST_F(ScaleSwitch, DrawingAcrossSwitchesMatchesTheSoftwareRasteriser) {
  GLT_START_OR_SKIP(2);
  ASSERT_EQ(set_dynamic_resolution(1), 2);
  const uint16_t page15 = (2 << 7) | 4;  // 15-bit texels at x = 256
  const glt::Scene scene = [&](const RendererOps& o) {
    const bool gl_side = &o == gl_get_ops_table();
    o.set_draw_area(0, 0, 1023, 511);
    o.draw_rect_flat(20, 20, 60, 40, 0x001F);
    if (gl_side) ASSERT_EQ(dynres_switch_scale(1), 1);
    o.set_sprite_color(128, 128, 128, 1);
    o.draw_sprite(100, 20, 48, 32, 8, 8, 0, 0, page15);
    o.set_semi_transparency(1, 0);
    o.set_mask(1, 0);
    o.draw_rect_flat(40, 30, 90, 30, 0x7C00);
    if (gl_side) ASSERT_EQ(dynres_switch_scale(2), 1);
    o.set_semi_transparency(0, 0);
    o.set_mask(0, 1);  // the mask bits set at 1x still protect their pixels
    o.draw_rect_flat(30, 25, 130, 50, 0x03E0);
    o.set_mask(0, 0);
  };
  const glt::Vram start = glt::pattern_vram();
  const glt::Vram want = glt::draw_software(start, scene);
  const glt::Vram got = glt::draw_gl(start, scene);
  EXPECT_EQ(glt::diff(want, got), "");
  EXPECT_EQ(glr::g.scale, 2);
}

uint8_t g_ring[64];
int g_commits = 0;
std::string g_synced;
int pass_active = 0;
int running() { return 1; }
void* ring_alloc(int16_t opcode, uint16_t, uint32_t bytes) {
  return opcode == kDynresStepOpcode && bytes == kDynresStepBytes ? g_ring : nullptr;
}
void ring_commit() { ++g_commits; }
void sync(const char* label) { g_synced += std::string(label) + ";"; }
int render_pass() { return pass_active; }

TEST_F(ScaleSwitch, QueuedStepsDepth24AndDeferredSwitches) {
  GLT_START_OR_SKIP(2);
  ASSERT_EQ(set_dynamic_resolution(1), 2);
  DynresThreadHooks h{};
  h.running = running;
  h.ring_alloc = ring_alloc;
  h.ring_commit = ring_commit;
  h.sync = sync;
  dynres_set_thread_hooks(&h);
  g_display.x = 0;
  g_display.y = 256;
  g_display.width = 320;
  g_display.height = 240;
  set_area(0, 256, 99, 299);  // inside the display area
  // With the render thread running the step is one record.
  EXPECT_EQ(dynres_switch_scale(1), 1);
  EXPECT_EQ(g_commits, 1);
  int32_t rec[6];
  std::memcpy(rec, g_ring, sizeof rec);
  EXPECT_EQ(rec[0], 1);
  EXPECT_EQ(rec[1], 0);
  EXPECT_EQ(rec[3], 256);
  EXPECT_EQ(rec[4], 320);
  EXPECT_EQ(glr::g.scale, 2);  // nothing switched on this thread
  GlRenderStats st{};
  gl_render_stats_snapshot(&st);
  EXPECT_EQ(st.scale, 1);  // readers see the queued scale
  EXPECT_EQ(st.pending, 0);
  EXPECT_EQ(dynres_switch_scale(1), 1);  // the same scale again: nothing queued
  EXPECT_EQ(g_commits, 1);
  // A 24-bit display switches here after the sync.
  g_display.depth24 = 1;
  EXPECT_EQ(dynres_switch_scale(2), 1);
  EXPECT_EQ(g_synced, "depth24;");
  EXPECT_EQ(g_commits, 1);
  g_display.depth24 = 0;
  dynres_set_thread_hooks(nullptr);

  // The render thread's side runs the record.
  dynres_execute_step_record(g_ring);
  EXPECT_EQ(glr::g.scale, 1);
  gl_render_stats_snapshot(&st);
  EXPECT_EQ(st.rects_preserved, 1);

  // During a render pass the switch waits for the next present.
  DynresThreadHooks p{};
  p.render_pass_active = render_pass;
  dynres_set_thread_hooks(&p);
  pass_active = 1;
  EXPECT_EQ(dynres_switch_scale(2), 0);
  EXPECT_EQ(dynres_pending_scale(), 2);
  gl_render_stats_snapshot(&st);
  EXPECT_EQ(st.deferred, 1u);
  pass_active = 0;
  dynres_run_pending();
  EXPECT_EQ(glr::g.scale, 2);
  dynres_set_thread_hooks(nullptr);
}

}  // namespace
