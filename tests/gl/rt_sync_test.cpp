// The renderer's settings, diagnostics and reads while the render thread
// runs: each takes the context back under its own name; the FMV-mode flag
// and fbo_peek travel through the ring (a peek finishes before it returns);
// a record the ring refuses runs directly after an acquire, never dropped.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gl/gl_coherence.h"
#include "gl/gl_diag.h"
#include "gl/gl_harness.h"
#include "gl/gl_present.h"
#include "gl/gl_renderer.h"
#include "gl/gl_rt.h"
#include "gl/gl_settings.h"

namespace {

using glt::Vram;

void use_host() {
  static const GlRenderThreadHost host{nullptr, nullptr, nullptr, nullptr};
  gl_render_thread_set_host(&host);
}

// Starts the render thread over a fresh pattern VRAM.
Vram& start_threaded() {
  static Vram emu;
  emu = glt::pattern_vram();
  gl_get_ops_table()->init(emu.data());
  use_host();
  EXPECT_EQ(gl_render_thread_start(2), 1);
  return emu;
}

const char* last_acquire() {
  RenderThreadSyncEntry log[1];
  return render_thread_sync_log(log, 1) == 1 ? log[0].reason : "";
}

TEST(RenderThreadSync, EverySettingAndDiagnosticTakesTheContextUnderItsOwnName) {
  GLT_START_OR_SKIP(1);
  start_threaded();
  GlScaleInfo info{};
  BatchDiag bd{};
  uint64_t u = 0;
  int i = 0;
  double d = 0;
  uint16_t words[4];
  uint8_t rgba[64];
  uint32_t px[16];
  const std::vector<std::pair<const char*, std::function<void()>>> entries = {
      {"texture_lod", [] { texture_lod(0, 1); }},
      {"accurate_blending", [] { accurate_blending(1); }},
      {"dithering", [] { dithering(2); }},
      {"fmv_chroma", [] { fmv_chroma(0); }},
      {"present_d24", [] { present_d24(!gl_get_present_d24()); }},
      {"set_fmv_filter", [] { set_fmv_filter((gl_get_fmv_filter() + 1) & 3); }},
      {"set_display_aspect", [] { set_display_aspect(16, 9); }},
      {"set_scanlines", [] { set_scanlines(0, 0.5f); }},
      {"set_post_gamma", [] { set_post_gamma(1.0f); }},
      {"set_cpu_auth_dual", [] { set_cpu_auth_dual(0); }},
      {"set_hd_texture_mode", [] { set_hd_texture_mode(0); }},
      {"set_ws_ablate", [] { set_ws_ablate(0); }},
      {"set_interpolation", [] { set_interpolation(0, 60, 0, 59.94, 0); }},
      {"set_interpolation_blend", [] { set_interpolation_blend(0); }},
      {"set_interpolation_source", [] { set_interpolation_source(0); }},
      {"select_texture_bank", [] { select_texture_bank(0); }},
      {"select_texture_bank_live_clut", [] { select_texture_bank_live_clut(0); }},
      {"fmv_chroma_stats", [] { fmv_chroma_stats(); }},
      {"scale_info", [&] { scale_info(&info); }},
      {"diag", [&] { diag(&i, nullptr, nullptr); }},
      {"vram_diff", [&] { vram_diff(&u, nullptr, nullptr, nullptr); }},
      {"perf_prim_split", [&] { perf_prim_split(&d); }},
      {"perf_aggregate", [] { perf_aggregate(0, nullptr); }},
      {"interpolation_diag", [&] { interpolation_diag(&i, nullptr, nullptr, nullptr, nullptr, nullptr); }},
      {"interpolation_source_diag", [&] { interpolation_source_diag(&i, nullptr, nullptr, nullptr); }},
      {"batch_diag", [&] { batch_diag(&bd); }},
      {"set_texture_window_batching", [] { set_texture_window_batching(1); }},
      {"clear_hd_texture_cache", [] { clear_hd_texture_cache(); }},
      {"flush_cpu_uploads", [] { flush_cpu_uploads(); }},
      {"read_display_hires", [&] { read_display_hires(0, 0, 4, 4, rgba, 16, nullptr, nullptr); }},
      {"capture_display_hires", [&] { capture_display_hires(px, 16, 0, 0, 4, 4); }},
      {"fbo_peek", [&] { fbo_peek(0, 0, 2, 2, words); }},
      {"present_rect_dirty", [] { present_rect_dirty(0, 0, 16, 16); }},
      {"present_probe_reset", [] { present_probe_reset(); }},
      {"present_probe_take", [] { present_probe_take(nullptr, nullptr, nullptr, nullptr); }},
  };
  for (const auto& [label, call] : entries) {
    SCOPED_TRACE(label);
    gl_render_thread_frame_end();
    ASSERT_EQ(render_thread_sync_held(), 0);
    call();
    EXPECT_EQ(render_thread_sync_held(), 1);
    EXPECT_STREQ(last_acquire(), label);
  }
  gl_render_thread_frame_end();
  // The entries the host frame calls every frame take the context only for
  // a change; the getters and the performance clock never do.
  present_d24(gl_get_present_d24());
  set_fmv_filter(gl_get_fmv_filter());
  set_fmv_filter(9);
  set_display_aspect(16, 9);
  gl_get_texture_lod();
  gl_get_dithering();
  gl_get_scanlines(nullptr);
  gl_perf_counter();
  EXPECT_EQ(render_thread_sync_held(), 0);
  gl_stop_render_thread();
}

TEST(RenderThreadSync, FmvModeTravelsThroughTheRingAndPeeksFinishBeforeTheyReturn) {
  GLT_START_OR_SKIP(1);
  start_threaded();
  const RendererOps* ops = gl_get_ops_table();
  gl_set_fmv_mode(0);
  RenderThreadStats before{};
  render_thread_get_stats(&before);
  gl_set_fmv_mode(1);
  ops->fill_rect(8, 8, 4, 4, 0x1234);
  // A queued peek: the fill before it has run when it returns, and the
  // buffer is the caller's again at once.
  std::vector<uint16_t> out(4, 0xDEAD);
  EXPECT_EQ(gl_fbo_peek_queued(9, 9, 2, 2, out.data()), 1);
  for (uint16_t w : out) EXPECT_EQ(w, 0x1234);
  // Refusals answer 0 without a record.
  EXPECT_EQ(gl_fbo_peek_queued(1023, 0, 2, 1, out.data()), 0);
  EXPECT_EQ(gl_fbo_peek_queued(0, 0, 0, 1, out.data()), 0);
  RenderThreadStats after{};
  render_thread_get_stats(&after);
  EXPECT_EQ(after.records - before.records, 3u);  // FMV mode, fill, peek
  EXPECT_EQ(after.acquires, before.acquires);
  EXPECT_EQ(render_thread_sync_held(), 0);
  EXPECT_EQ(gl_get_fmv_mode(), 1);  // stored by the render thread before the peek
  // A peek at the right edge (x + w = 1024) is taken.
  EXPECT_EQ(gl_fbo_peek_queued(1022, 511, 2, 1, out.data()), 1);
  gl_set_fmv_mode(0);
  gl_render_thread_frame_end();
  gl_stop_render_thread();
  EXPECT_EQ(gl_get_fmv_mode(), 0);
}

// Every kind of record the ring refuses runs on the direct path after an
// acquire, in order after what was queued before it.
TEST(RenderThreadSync, RefusedRecordsRunDirectlyAfterAnAcquire) {
  GLT_START_OR_SKIP(1);
  struct Case {
    const char* name;
    std::function<void(const RendererOps&)> op;
    std::function<void(const RendererOps&)> check;
  };
  const std::vector<Case> cases = {
      {"fill", [](const RendererOps& o) { o.fill_rect(16, 16, 8, 8, 0x0155); },
       [](const RendererOps& o) { EXPECT_EQ(o.vram_read(20, 20), 0x0155); }},
      {"copy", [](const RendererOps& o) { o.copy_rect(0, 0, 100, 100, 8, 8); },
       [](const RendererOps& o) { EXPECT_EQ(o.vram_read(101, 100), o.vram_read(1, 0)); }},
      {"mask setter",
       [](const RendererOps& o) {
         o.set_mask(1, 0);
         o.fill_rect(40, 40, 4, 4, 0x0001);
         o.copy_rect(40, 40, 50, 40, 4, 4);  // set-mask-on-draw marks the copy
       },
       [](const RendererOps& o) {
         EXPECT_EQ(o.vram_read(51, 41), 0x8001);
         o.set_mask(0, 0);
       }},
      {"draw area setter",
       [](const RendererOps& o) {
         o.set_draw_area(0, 0, 63, 63);
         o.draw_rect_flat(0, 300, 4, 4, 0x7C00);  // outside the area: clipped
       },
       [](const RendererOps& o) {
         EXPECT_NE(o.vram_read(1, 301), 0x7C00);
         o.set_draw_area(0, 0, 1023, 511);
       }},
      {"poke", [](const RendererOps& o) { o.poke(5, 500, 0x4321); },
       [](const RendererOps& o) { EXPECT_EQ(o.vram_read(5, 500), 0x4321); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_threaded();
    const RendererOps& ops = *gl_get_ops_table();
    ops.fill_rect(0, 0, 8, 8, 0x2222);  // queued before the refusal
    gl_render_thread_test_refuse_records(1000);
    c.op(ops);
    gl_render_thread_test_refuse_records(0);
    EXPECT_EQ(render_thread_sync_held(), 1);
    EXPECT_STREQ(last_acquire(), "ring_refused");
    c.check(ops);
    EXPECT_EQ(ops.vram_read(1, 1), 0x2222);
    gl_render_thread_frame_end();
    gl_stop_render_thread();
  }
  // A refused FMV-mode record and a refused peek run directly as well.
  start_threaded();
  gl_set_fmv_mode(0);
  gl_render_thread_test_refuse_records(1);
  gl_set_fmv_mode(1);
  EXPECT_EQ(gl_get_fmv_mode(), 1);
  EXPECT_STREQ(last_acquire(), "ring_refused");
  gl_render_thread_frame_end();
  gl_render_thread_test_refuse_records(1);
  uint16_t w = 0;
  EXPECT_EQ(gl_fbo_peek_queued(0, 0, 1, 1, &w), 1);
  EXPECT_STREQ(last_acquire(), "ring_refused");
  gl_set_fmv_mode(0);
  gl_render_thread_frame_end();
  gl_stop_render_thread();
}

}  // namespace
