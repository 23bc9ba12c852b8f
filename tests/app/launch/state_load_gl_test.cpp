// After a slot load the restaged VRAM reaches the GL surfaces before the
// next present, and the presenter redraws the whole loaded frame; the
// display ring's read-back reads the GL renderer's VRAM.
#include <gtest/gtest.h>

#include <vector>

#include "app/launch/diag_rings_wiring.h"
#include "app/launch/launch.h"
#include "diag/diag_links.h"
#include "gl/gl_coherence.h"
#include "gl/gl_harness.h"
#include "gl/gl_present.h"
#include "gpu/renderer.h"

namespace {

TEST(StateLoadGl, AfterALoadThePendingUploadsReachGlAndThePresentIsRedrawn) {
  GLT_START_OR_SKIP(1);
  static glt::Vram cpu = glt::pattern_vram();
  const RendererOps* ops = gl_get_ops_table();
  ASSERT_NE(ops, nullptr);
  ops->init(cpu.data());
  gl_flush_pending_uploads();
  // What a load leaves behind: a new CPU copy, all of it owed to GL.
  for (uint16_t& w : cpu) w = 0x1357;
  gl_mark_cpu_upload_rect(0, 0, 1023, 511);
  gl_dirty_map_set(0, 0, 1023, 511, 0);
  ASSERT_EQ(present_rect_dirty(0, 0, 320, 240), 0);
  launch_after_state_load();
  int rects[64];
  EXPECT_EQ(gl_pending_uploads(rects, 16), 0);
  EXPECT_EQ(present_rect_dirty(0, 0, 320, 240), 1);
  uint16_t peek[4] = {};
  ASSERT_EQ(fbo_peek(600, 400, 2, 2, peek), 1);
  EXPECT_EQ(peek[0], 0x1357);
  EXPECT_EQ(peek[3], 0x1357);
  ops->init(nullptr);
  gl_shutdown();
}

// The display ring reads the OpenGL renderer's VRAM (what it drew), not the
// emulation-side copy, while that renderer runs.
TEST(DisplayRingGl, ReadBackLinkReadsTheRenderersVram) {
  GLT_START_OR_SKIP(1);
  static glt::Vram cpu(1024 * 512, 0x0000);
  const RendererOps* ops = gl_get_ops_table();
  ASSERT_NE(ops, nullptr);
  ops->init(cpu.data());
  launch_install_diag_ring_links();
  const DiagRingLinks& l = diag_ring_links();
  ASSERT_NE(l.vram_readback, nullptr);
  std::vector<uint16_t> out(1024 * 512, 0xFFFF);
  renderer_use_table(ops, RENDERER_SOFTWARE);
  EXPECT_FALSE(l.vram_readback(out.data(), 0, 0, 1024, 512));  // another renderer runs
  renderer_use_table(ops, RENDERER_OPENGL);
  ops->fill_rect(0, 0, 64, 64, 0x7C00);
  EXPECT_FALSE(l.vram_readback(out.data(), 0, 0, 64, 64));  // only the whole VRAM
  ASSERT_TRUE(l.vram_readback(out.data(), 0, 0, 1024, 512));
  EXPECT_EQ(out[10 * 1024 + 10], 0x7C00);
  EXPECT_EQ(out[100 * 1024 + 100], 0x0000);
  renderer_use_table(renderer_software_ops(), RENDERER_SOFTWARE);
  ops->init(nullptr);
  gl_shutdown();
}

}  // namespace
