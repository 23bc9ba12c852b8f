// The render thread together with dynamic resolution on a hidden GL
// context: a queued scale step runs on the render thread, the frame cost
// of threaded frames is measured there (an acquire voids its frame), the
// GL entries of dynamic resolution and post-processing take the context
// back with their own label, and the statistics report reads the live ring.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gl/dynres_hooks.h"
#include "gl/frame_cost.h"
#include "gl/framegen_control.h"
#include "gl/gl_internal.h"
#include "gl/gl_present.h"
#include "gl/gl_rt.h"
#include "gl/gl_rt_present.h"
#include "gl/gl_scale_switch.h"
#include "gl/postfx.h"
#include "gl/rt_stats.h"
#include "gl_harness.h"
#include "gpu/display_info.h"

namespace {

using glt::Vram;

PsxDisplayInfo g_display{};
void read_display(PsxDisplayInfo* out) { *out = g_display; }

void use_host() {
  static const GlRenderThreadHost host{nullptr, nullptr, nullptr, nullptr};
  gl_render_thread_set_host(&host);
}

void draw_frame(const RendererOps& ops, int n) {
  ops.set_draw_area(0, 0, 1023, 511);
  ops.set_draw_offset(0, 0);
  ops.fill_rect(0, 0, 320, 240, static_cast<uint16_t>(0x0421 * (n + 1)));
  ops.draw_rect_flat(10 + n, 10, 90, 80, 0x001F);  // rectangles: exact at every scale
}

// The acquire log's reasons, newest first.
std::vector<std::string> acquire_reasons() {
  RenderThreadSyncEntry log[16];
  const int n = render_thread_sync_log(log, 16);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.emplace_back(log[i].reason ? log[i].reason : "");
  return out;
}

uint64_t json_number(const std::string& json, const std::string& key) {
  const size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return ~0ull;
  return std::strtoull(json.c_str() + at + key.size() + 3, nullptr, 10);
}

std::string stats_json() {
  char buf[4096];
  const int n = gl_render_thread_json(buf, sizeof buf);
  return n > 0 ? std::string(buf) : std::string();
}

struct RenderThreadDynres : ::testing::Test {
  Vram emu = glt::pattern_vram();
  void SetUp() override {
    g_display = PsxDisplayInfo{};
    g_display.x = 0;
    g_display.y = 0;
    g_display.width = 320;
    g_display.height = 240;
    dynres_set_display_source(read_display);
    ::setenv("PSX_DYNRES_GPU_TIMER", "0", 1);  // CPU timing: every frame counts at its own end
  }
  void TearDown() override {
    gl_stop_render_thread();
    dynres_set_render_thread_mode(0);
    dynres_set_display_source(nullptr);
    set_dynamic_resolution(0);
    dynres_run_pending();
    ::unsetenv("PSX_DYNRES_GPU_TIMER");
  }
};

TEST_F(RenderThreadDynres, ScaleStepRunsOnTheRenderThreadAndTheReportCountsFrames) {
  GLT_START_OR_SKIP(4);
  gl_get_ops_table()->init(emu.data());
  ASSERT_EQ(set_dynamic_resolution(1), 4);
  use_host();
  ASSERT_EQ(gl_render_thread_start(2), 1);
  const RendererOps* ops = gl_get_ops_table();
  GlRenderStats before{};
  gl_render_stats_snapshot(&before);

  draw_frame(*ops, 0);
  ASSERT_EQ(dynres_switch_scale(2), 1);  // queued as a ring record, not run here
  GlRenderStats queued{};
  gl_render_stats_snapshot(&queued);
  EXPECT_EQ(queued.scale, 2);  // readers see the last queued scale
  EXPECT_EQ(queued.pending, 0);
  gl_render_thread_frame_end();
  draw_frame(*ops, 1);
  gl_render_thread_frame_end();
  render_thread_drain();
  EXPECT_EQ(glr::g.scale, 2) << "the render thread ran the step";
  GlRenderStats after{};
  gl_render_stats_snapshot(&after);
  EXPECT_EQ(after.steps, before.steps + 1);
  EXPECT_EQ(after.last_to, 2);
  EXPECT_TRUE(acquire_reasons().empty()) << "a queued step takes no context back";
  // The picture survived the step made on the render thread: VRAM read
  // back (an acquire) equals the software rasteriser's for the same frames.
  const Vram want = glt::draw_software(glt::pattern_vram(), [](const RendererOps& o) {
    draw_frame(o, 0);
    draw_frame(o, 1);
  });
  Vram got(1024 * 512);
  ops->vram_transfer_out(0, 0, 1024, 512, got.data());
  EXPECT_EQ(glt::diff(want, got), "");
  gl_render_thread_frame_end();

  const std::string json = stats_json();
  EXPECT_EQ(json_number(json, "active"), 1u) << json;
  EXPECT_NE(json.find("\"reason\":\"vram_transfer_out\""), std::string::npos) << json;
  EXPECT_GE(json_number(json, "frames_produced"), 2u) << json;
  EXPECT_GE(json_number(json, "frames_consumed"), 2u) << json;
  EXPECT_GT(json_number(json, "records"), 0u) << json;

  // Switching off syncs with its own label and returns to the ceiling at
  // the next present, on the emulation thread that now holds the context.
  set_dynamic_resolution(0);
  ASSERT_FALSE(acquire_reasons().empty());
  EXPECT_EQ(acquire_reasons()[0], "set_dynamic_resolution");
  EXPECT_EQ(dynres_pending_scale(), 4);
  gl_swap_buffers();
  EXPECT_EQ(glr::g.scale, 4);
  EXPECT_EQ(dynres_pending_scale(), 0);
  gl_render_thread_frame_end();  // resumes the thread
  EXPECT_EQ(render_thread_sync_held(), 0);
}

TEST_F(RenderThreadDynres, RefusedStepRecordSyncsAndSwitchesDirectly) {
  GLT_START_OR_SKIP(4);
  gl_get_ops_table()->init(emu.data());
  ASSERT_EQ(set_dynamic_resolution(1), 4);
  use_host();
  ASSERT_EQ(gl_render_thread_start(2), 1);
  g_display.depth24 = 1;  // a 24-bit display: the step runs on the caller's thread
  EXPECT_EQ(dynres_switch_scale(3), 1);
  EXPECT_EQ(glr::g.scale, 3);
  ASSERT_FALSE(acquire_reasons().empty());
  EXPECT_EQ(acquire_reasons()[0], "depth24");
}

TEST_F(RenderThreadDynres, FrameCostIsMeasuredOnTheRenderThreadAndAnAcquireVoidsItsFrame) {
  GLT_START_OR_SKIP(1);
  gl_get_ops_table()->init(emu.data());
  gl_frame_cost_reset();
  use_host();
  ASSERT_EQ(gl_render_thread_start(2), 1);
  const RendererOps* ops = gl_get_ops_table();

  // Not measuring: no frame is opened, nothing is counted.
  for (int n = 0; n < 2; ++n) {
    draw_frame(*ops, n);
    gl_render_thread_frame_end();
  }
  render_thread_drain();
  RenderThreadFrameCost c{};
  gl_render_cost_snapshot(&c);
  EXPECT_EQ(c.frames, 0u);
  EXPECT_EQ(c.discarded, 0u);

  // The render-thread governor in charge: every threaded frame is timed.
  dynres_set_render_thread_mode(1);
  for (int n = 0; n < 5; ++n) {
    draw_frame(*ops, n);
    gl_render_thread_frame_end();
  }
  render_thread_drain();
  gl_render_cost_snapshot(&c);
  EXPECT_EQ(c.frames, 5u);
  EXPECT_EQ(c.gpu_frames, 0u);
  EXPECT_EQ(c.discarded, 0u);
  EXPECT_EQ(c.frame_ns, c.cpu_ns);
  EXPECT_EQ(gl_frame_cost_queries(), 0);

  // A read in the middle of a frame takes the context away: that frame is
  // dropped, the next one counts again.
  draw_frame(*ops, 5);
  ops->vram_read(0, 0);
  EXPECT_EQ(render_thread_sync_held(), 1);
  gl_render_thread_frame_end();
  draw_frame(*ops, 6);
  gl_render_thread_frame_end();
  render_thread_drain();
  gl_render_cost_snapshot(&c);
  EXPECT_EQ(c.discarded, 1u);
  EXPECT_EQ(c.frames, 6u);

  // The hooks dynamic resolution reads describe the running thread.
  const DynresThreadHooks& h = dynres_thread_hooks();
  ASSERT_TRUE(h.running && h.idle_ns && h.producer_wait_ns && h.swap_ns && h.render_pass_active);
  EXPECT_EQ(h.running(), 1);
  EXPECT_TRUE(dynres_threaded_caller());
  EXPECT_EQ(h.render_pass_active(), 0);
  const uint64_t swaps = gl_swap_ns_total();
  gl_sync_for_read("test");
  gl_swap_buffers();
  EXPECT_GT(gl_swap_ns_total(), swaps);
  gl_render_thread_frame_end();
}

TEST_F(RenderThreadDynres, SettingEntriesTakeTheContextBackWithTheirOwnNames) {
  GLT_START_OR_SKIP(1);
  gl_get_ops_table()->init(emu.data());
  use_host();
  ASSERT_EQ(gl_render_thread_start(2), 1);
  struct Entry {
    const char* label;
    void (*call)();
  };
  const Entry entries[] = {
      {"post_shader", [] { post_shader(nullptr); }},
      {"set_bloom", [] { set_bloom(0.0f); }},
      {"bloom_debug", [] { bloom_debug(-1.0f, 0.0f, 0, nullptr); }},
      {"frame_generation_method", [] { frame_generation_method(0); }},
      {"frame_generation", [] { frame_generation(0); }},
      {"set_dynamic_resolution", [] { set_dynamic_resolution(0); }},
  };
  for (const Entry& e : entries) {
    e.call();
    EXPECT_EQ(render_thread_sync_held(), 1) << e.label;
    const std::vector<std::string> reasons = acquire_reasons();
    ASSERT_FALSE(reasons.empty()) << e.label;
    EXPECT_EQ(reasons[0], e.label);
    gl_render_thread_frame_end();  // resume before the next entry
    EXPECT_EQ(render_thread_sync_held(), 0) << e.label;
  }
}

}  // namespace
