// The projected polygon and the wide-triangle recovery note travel through
// the render thread's ring: queued without an acquire, drawn and counted on
// the render thread, with the same VRAM as the direct run.
#include <gtest/gtest.h>

#include <vector>

#include "gl/gl_harness.h"
#include "gl/gl_rt.h"
#include "gl/gl_rt_ring.h"
#include "gl/gl_wide.h"

namespace {

using glt::Vram;

int no_24bit() { return 0; }

Vram start_vram() {
  Vram v = glt::pattern_vram();
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) v[y * 1024 + 512 + x] = static_cast<uint16_t>((x * 5 + y * 3 + 1) & 0x7FFF);
  return v;
}

// Seven operations: a selected wide surface, a projected triangle reaching
// into the left margin (colours 1.0), three recovery notes (two count).
void scene(const RendererOps& ops) {
  ops.set_draw_area(0, 0, 319, 239);
  ops.set_wide_size(426, 53);
  ops.select_wide(0);
  const double a[8] = {-20, 10, 1, 0, 0, 1, 1, 1}, b[8] = {120, 20, 1, 60, 4, 1, 1, 1},
               c[8] = {30, 150, 2, 10, 60, 1, 1, 1};  // W 2: projected at (15, 75)
  gl_draw_projected_polygon(a, b, c, 0x0108, 0, 0, 0, -1, 1);
  gl_note_wide_triangle_recovery(1);
  gl_note_wide_triangle_recovery(0);
  gl_note_wide_triangle_recovery(1);
}

Vram read_and_close(const RendererOps& ops) {
  Vram out(1024 * 512);
  ops.vram_transfer_out(0, 0, 1024, 512, out.data());
  ops.set_wide_size(0, 0);
  return out;
}

TEST(RenderThreadWide, ProjectedPolygonAndRecoveryNotesAreQueued) {
  GLT_START_OR_SKIP(1);
  static Vram emu;
  emu = start_vram();
  const RendererOps* direct = gl_get_ops_table();
  direct->init(emu.data());
  const uint64_t counted0 = wide_triangle_recovery_count();
  scene(*direct);
  const Vram want = read_and_close(*direct);
  EXPECT_EQ(wide_triangle_recovery_count(), counted0 + 2);

  emu = start_vram();
  direct->init(emu.data());
  static const GlRenderThreadHost host{no_24bit, nullptr, nullptr, nullptr};
  gl_render_thread_set_host(&host);
  ASSERT_EQ(gl_render_thread_start(2), 1);
  const RendererOps* ops = gl_get_ops_table();
  RenderThreadStats before{}, after{};
  render_thread_get_stats(&before);
  scene(*ops);
  render_thread_get_stats(&after);
  EXPECT_EQ(after.acquires, before.acquires) << "queued, not drawn here";
  // The seven operations, and the widescreen-state record written with the
  // first record after the start.
  EXPECT_EQ(after.records - before.records, 8u);
  EXPECT_GE(after.bytes - before.bytes, 216u + 3 * 4u);
  // Reading the count takes the context back first.
  EXPECT_EQ(wide_triangle_recovery_count(), counted0 + 4);
  RenderThreadSyncEntry log[1];
  ASSERT_EQ(render_thread_sync_log(log, 1), 1);
  EXPECT_STREQ(log[0].reason, "wide_triangle_recovery_count");
  const Vram got = read_and_close(*ops);
  gl_stop_render_thread();
  EXPECT_EQ(glt::diff(want, got), "");
  EXPECT_NE(glt::diff(start_vram(), got), "") << "the polygon was drawn";
}

}  // namespace
