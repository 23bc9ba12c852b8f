// Diagnostic queries: the internal-scale report, the GL/CPU VRAM comparison,
// the coherence state and the primitive counts.
#include <cstdlib>
#include <vector>

#include "gl/gl_diag.h"
#include "gl_harness.h"

namespace {

constexpr uint64_t kMiB = uint64_t(1) << 20;

// The pipeline lets go of a case's VRAM array when the case ends: the next
// case's shutdown would read back into it.
class GlDiag : public testing::Test {
 protected:
  void TearDown() override {
    if (const RendererOps* o = gl_get_ops_table()) o->init(nullptr);
  }
};

TEST_F(GlDiag, MaximumScaleFromLimitAndBudget) {
  struct Row {
    int limit;
    uint64_t budget;
    int want;
  };
  const Row rows[] = {
      {16384, 0, 32},            // 16384 / 512 = 32 after the ladder
      {16384, 1024 * kMiB, 32},  // the window rule applies after the budget ladder
      {0, 20 * kMiB, 2},         // unknown limit: 2 x 2 x 4 MiB fits, 3 x 3 does not
      {0, 0, 32},
      {0, 4096 * kMiB, 32},
      {0, 3 * kMiB, 1},
      {2048, 0, 4},  // ladder 2, then 2048 / 512
      {1000, 0, 1},
      {8192, 64 * kMiB, 16},  // budget allows 4, the window rule lifts it to 8192 / 512
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.limit << " / " << (r.budget >> 20) << " MiB");
    EXPECT_EQ(gl_diag_max_scale(r.limit, r.budget), r.want);
  }
}

TEST_F(GlDiag, ScaleInfoWithoutAndWithThePipeline) {
  EXPECT_EQ(scale_info(nullptr), 0);
  GlScaleInfo info{};
  gl_shutdown();
  gl_set_requested_scale(3);
  EXPECT_EQ(scale_info(&info), 0);
  EXPECT_EQ(info.requested_scale, 3);
  EXPECT_EQ(info.effective_scale, 0);
  EXPECT_EQ(info.framebuffer_width, 0);
  EXPECT_EQ(info.scaled_target_scale, 0);

  ::setenv("PSX_GL_MAX_DIM", "2048", 1);
  ::setenv("PSX_GL_VRAM_BUDGET_MB", "512", 1);
  std::string why;
  const bool ok = glt::start_gl(4, &why);
  ::unsetenv("PSX_GL_MAX_DIM");
  if (!ok) {
    ::unsetenv("PSX_GL_VRAM_BUDGET_MB");
    GTEST_SKIP() << why;
  }
  EXPECT_EQ(scale_info(&info), 1);
  ::unsetenv("PSX_GL_VRAM_BUDGET_MB");
  // 4x does not fit a 2048 texture limit: VRAM stays at 1x and the
  // displayed area is drawn at 4x in the high-resolution window.
  EXPECT_EQ(info.requested_scale, 4);
  EXPECT_EQ(info.effective_scale, 4);
  EXPECT_EQ(info.windowed, 1);
  EXPECT_EQ(info.texture_limit, 2048);
  EXPECT_EQ(info.max_scale, 4);
  EXPECT_EQ(info.budget_mib, 512);
  EXPECT_EQ(info.framebuffer_width, 1024);
  EXPECT_EQ(info.framebuffer_height, 512);
  EXPECT_EQ(info.scaled_target_scale, 1);
  ::setenv("PSX_GL_MAX_DIM", "2048", 1);
  ::setenv("PSX_GL_HIRES_WINDOW", "0", 1);
  const bool ok3 = glt::start_gl(3, &why);
  ::unsetenv("PSX_GL_MAX_DIM");
  ::unsetenv("PSX_GL_HIRES_WINDOW");
  ASSERT_TRUE(ok3) << why;
  EXPECT_EQ(scale_info(&info), 1);
  EXPECT_EQ(info.windowed, 0);
  EXPECT_EQ(info.effective_scale, 2);
  EXPECT_EQ(info.clamp_reason & 1, 1) << "lowered for the texture limit";
  EXPECT_EQ(info.framebuffer_width, 2048);
  EXPECT_EQ(info.framebuffer_height, 1024);
  EXPECT_EQ(info.scaled_target_scale, 2);
  EXPECT_GT(info.window_width, 0);
  EXPECT_GT(info.window_height, 0);
  EXPECT_EQ(info.allocation_scale, 0);
}

TEST_F(GlDiag, VramDiffCountsBoxesAndSamples) {
  std::vector<uint16_t> cpu(1024 * 512, 0x2222);
  uint64_t count = 99;
  GlVramBox box{};
  GlVramPoint at[8];
  GlVramPair val[8];
  gl_shutdown();
  EXPECT_EQ(vram_diff(&count, &box, at, val), 0) << "no pipeline";
  GLT_START_OR_SKIP(1);
  const RendererOps& o = *gl_get_ops_table();
  o.init(cpu.data());
  o.fill_rect(64, 64, 32, 32, 0x7FFF);
  sync_cpu();  // both copies agree
  EXPECT_EQ(vram_diff(&count, &box, at, val), 1);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(box.x0, 1024);
  EXPECT_EQ(box.y0, 512);
  EXPECT_EQ(box.x1, -1);
  EXPECT_EQ(box.y1, -1);
  // 2000 CPU words change behind the renderer's back: samples at the 1st,
  // 978th and 1955th difference.
  for (int i = 0; i < 2000; ++i) cpu[i] = 0x0001;
  EXPECT_EQ(vram_diff(&count, &box, at, val), 4);
  EXPECT_EQ(count, 2000u);
  EXPECT_EQ(box.x0, 0);
  EXPECT_EQ(box.y0, 0);
  EXPECT_EQ(box.x1, 1023);
  EXPECT_EQ(box.y1, 1);
  EXPECT_EQ(at[0].x, 0);
  EXPECT_EQ(at[0].y, 0);
  EXPECT_EQ(at[1].x, 977);
  EXPECT_EQ(at[1].y, 0);
  EXPECT_EQ(at[2].x, 1954 - 1024);
  EXPECT_EQ(at[2].y, 1);
  EXPECT_EQ(val[0].gl, 0x2222);
  EXPECT_EQ(val[0].cpu, 0x0001);
}

TEST_F(GlDiag, PrimitiveSplitAndCoherenceState) {
  double fraction = -1.0;
  EXPECT_EQ(perf_prim_split(&fraction), 0u) << "before any draw";
  EXPECT_EQ(fraction, 0.0);
  GlPerfAggregate agg{7, 7, 7, 7.0};
  EXPECT_EQ(perf_aggregate(123, &agg), 0);
  EXPECT_EQ(agg.frames, 0u);
  EXPECT_EQ(agg.gpu_ms, 0.0);
  EXPECT_GT(gl_perf_frequency(), 0u);
  const uint64_t t0 = gl_perf_counter();
  EXPECT_GE(gl_perf_counter(), t0);

  GLT_START_OR_SKIP(1);
  const RendererOps& o = *gl_get_ops_table();
  std::vector<uint16_t> cpu(1024 * 512, 0);
  o.init(cpu.data());
  int drawn = -1;
  GlPendingUploads up{1, 1, 1, 1, 1};
  GlNativeSyncBox nb{};
  diag(&drawn, &up, &nb);
  EXPECT_EQ(drawn, 0);
  EXPECT_EQ(nb.valid, 0);
  o.draw_triangle_flat(10, 20, 40, 20, 10, 50, 0x001F);
  o.draw_rect_flat(100, 100, 8, 8, 0x03E0);
  gl_flush_untextured_batch();
  diag(&drawn, &up, &nb);
  EXPECT_EQ(drawn, 1);
  EXPECT_EQ(up.count, 0);
  EXPECT_EQ(nb.valid, 1);
  EXPECT_EQ(nb.x0, 10);
  EXPECT_EQ(nb.y0, 20);
  EXPECT_EQ(nb.x1, 107);
  EXPECT_EQ(nb.y1, 107);
  EXPECT_EQ(perf_prim_split(&fraction), 2u);
  EXPECT_EQ(fraction, 0.0);
  // Null out-parameters are skipped.
  diag(nullptr, nullptr, nullptr);
  interpolation_diag(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  interpolation_source_diag(nullptr, nullptr, nullptr, nullptr);
}

}  // namespace
