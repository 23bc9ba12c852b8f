// The renderer's side of the render passes as it stands: registered with
// the executor when the renderer starts, it cannot run passes yet (no
// generation images) and says so, 2 with the refusal forced.
#include <gtest/gtest.h>

#include <string>

#include "gl/render_pass_service.h"
#include "gl_harness.h"

TEST(PassService, ReportsItCannotRunPassesYet) {
  GLT_START_OR_SKIP(1);
  render_pass_reset();
  pass_force_refuse(0);
  EXPECT_EQ(pass_unavailable(), RENDER_PASS_GL_UNABLE);
  EXPECT_EQ(pass_ready(), 0);
  EXPECT_EQ(render_pass_unavailable_reason(), RENDER_PASS_GL_UNABLE);
  EXPECT_EQ(render_pass_stereo_status(), RENDER_PASS_GL_UNABLE);
  EXPECT_EQ(pass_force_refuse(1), 1);
  EXPECT_EQ(render_pass_unavailable_reason(), RENDER_PASS_GL_REFUSED);
  EXPECT_EQ(render_pass_stereo_status(), RENDER_PASS_GL_REFUSED);

  EXPECT_EQ(pass_begin(0, 0, 320, 240, 1, 1, 0), 0);
  RenderPassGlDiag d{};
  pass_begin_diag(&d);
  EXPECT_EQ(std::string(d.reason), "gl_status");
  EXPECT_EQ(d.status, RENDER_PASS_GL_REFUSED);
  EXPECT_EQ(d.open_gen, 1);
  EXPECT_EQ(render_pass_state().active, 0);

  PsxCpuContext ctx{};
  RenderPassRequest r{16, 0x8000, 0, 0, 320, 240};
  EXPECT_EQ(render_pass_run_inbetween(&ctx, &r, [](PsxCpuContext*, void*, uint32_t) { return 1; }, nullptr), 0);
  RenderPassStats s;
  render_pass_stats_get(&s);
  EXPECT_EQ(std::string(s.last_failure.reason), "status");
  EXPECT_EQ(s.last_failure.status, RENDER_PASS_GL_REFUSED);
  // Nothing planned while the GL side is not ready.
  uint32_t phases[16];
  EXPECT_EQ(render_pass_plan(1, 0, phases, 16), 0u);
  pass_force_refuse(0);
  uint32_t wanted = 9;
  EXPECT_EQ(pass_plan(1, 0, phases, 16, &wanted), 0u);
  EXPECT_EQ(wanted, 0u);
}
