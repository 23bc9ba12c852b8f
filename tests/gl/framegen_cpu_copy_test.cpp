// Generated frames while the CPU copy of VRAM must stay exact (HD texture
// mode, the dual raster): they are still produced, and the guest's VRAM
// after the run is the same as without frame generation.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "gl/display_services.h"
#include "gl/framegen_control.h"
#include "gl/gl_coherence.h"
#include "gl/gl_framegen.h"
#include "gl/gl_present.h"
#include "gl/gl_rt.h"
#include "gpu/renderer.h"
#include "gl_harness.h"

namespace {

int no_24bit() { return 0; }

// Frame n into the buffer at row (n & 1) * 240. Its first triangle relies on
// the settings that the guest left after the previous present (mask bit on,
// semi-transparency, a draw area that cuts the triangle), so a generated
// frame that leaves its own settings in the software rasteriser changes it.
void frame(const RendererOps& ops, int n) {
  const int y = (n & 1) * 240;
  ops.draw_triangle_flat(20, y + 20, 120, y + 20, 20, y + 120, 0x03E0);
  ops.set_mask(0, 0);
  ops.set_semi_transparency(0, 0);
  ops.set_draw_area(0, y, 319, y + 239);
  ops.set_sprite_color(128, 128, 128, 0);
  ops.fill_rect(0, y + 130, 320, 110, 0x0421);
  ops.draw_triangle_flat(40 + 4 * n, y + 140, 140 + 4 * n, y + 140, 40 + 4 * n, y + 230, 0x001F);
  ops.set_sprite_color(200, 40, 90, 0);
  ops.draw_rect_flat(200 + 2 * n, y + 150, 30, 30, 0x7C00);
}

// The settings the next frame starts from, sent right after the present.
void after_present(const RendererOps& ops, int n) {
  const int y = ((n + 1) & 1) * 240;
  ops.set_mask(1, 0);
  ops.set_semi_transparency(1, 1);
  ops.set_draw_area(0, y, 90, y + 100);
}

struct Outcome {
  glt::Vram vram;
  uint64_t generated = 0;
  std::string reason;
};

Outcome run(bool generate, bool hd_mode) {
  static glt::Vram emu;
  emu.assign(1024 * 512, 0);
  const RendererOps& ops = *gl_get_ops_table();
  ops.init(emu.data());
  if (hd_mode)
    gl_coherence_set_hd_mode(1);
  else
    gl_coherence_set_dual_raster(1);
  static const GlRenderThreadHost host{no_24bit, nullptr, nullptr, nullptr};
  gl_render_thread_set_host(&host);
  if (generate) {
    setenv("PSX_FRAME_GEN_FORCE", "1", 1);
    frame_generation_method(0);
    frame_generation(1);
    framegen_set_rates(120.0, 60.0);
  }
  EXPECT_EQ(gl_render_thread_start(2), 1);
  const GlFramegenCounters c0 = gl_framegen_counters();
  const RendererOps& rt = *gl_get_ops_table();
  for (int n = 0; n < 12; ++n) {
    frame(rt, n);
    present_display_frame(0, (n & 1) * 240, 320, 240, 0, 1);
    after_present(rt, n);
    gl_render_thread_frame_end();
    std::this_thread::sleep_for(std::chrono::milliseconds(17));
  }
  gl_stop_render_thread();
  Outcome r;
  r.generated = gl_framegen_counters().generated - c0.generated;
  char reason[96] = {};
  gl_framegen_last_reason(reason, sizeof reason);
  r.reason = reason;
  frame_generation(0);
  unsetenv("PSX_FRAME_GEN_FORCE");
  r.vram = emu;
  gl_coherence_set_hd_mode(0);
  gl_coherence_set_dual_raster(0);
  return r;
}

TEST(FramegenCpuCopy, GeneratedFramesLeaveTheGuestVramAsWithoutGeneration) {
  GLT_START_OR_SKIP(2);
  for (const bool hd_mode : {true, false}) {
    SCOPED_TRACE(hd_mode ? "HD texture mode" : "dual raster");
    const Outcome off = run(false, hd_mode);
    const Outcome on = run(true, hd_mode);
    EXPECT_EQ(off.generated, 0u);
    EXPECT_GT(on.generated, 3u) << "last reason '" << on.reason << "'";
    EXPECT_EQ(glt::diff(off.vram, on.vram), "");
    // The frames really drew into the CPU copy (the moving triangle of the
    // last frame, and the first triangle cut by the draw area left over).
    EXPECT_EQ(on.vram[240 * 1024 + 140 * 1024 + 40 + 4 * 11 + 2], 0x001F);
    EXPECT_NE(on.vram[240 * 1024 + 30 * 1024 + 30] & 0x8000, 0);
  }
}

}  // namespace
