// Render-thread frame cost: CPU time with sleeps and swaps taken out, GPU
// time through timer queries on the test driver, and discarded frames.
#include "gl/frame_cost.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "gl/dynres_hooks.h"
#include "gl/framegen_control.h"
#include "gl/gl_api.h"
#include "gl_harness.h"

namespace {

uint64_t g_now = 0, g_idle = 0, g_swap = 0;
uint64_t now_ns() { return g_now; }
uint64_t idle_ns() { return g_idle; }
uint64_t swap_ns() { return g_swap; }

class FrameCost : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = 1000000;
    g_idle = g_swap = 0;
    DynresThreadHooks h{};
    h.clock_ns = now_ns;
    h.idle_ns = idle_ns;
    h.swap_ns = swap_ns;
    dynres_set_thread_hooks(&h);
    gl_frame_cost_reset();
    dynres_set_render_thread_mode(1);
  }
  void TearDown() override {
    gl_frame_cost_reset();
    dynres_set_render_thread_mode(0);
    dynres_set_thread_hooks(nullptr);
    ::unsetenv("PSX_DYNRES_GPU_TIMER");
  }
  // One frame of 5 ms with 1 ms asleep and 0.5 ms in swaps.
  static void scripted_frame() {
    gl_frame_cost_record(9);
    g_now += 5000000;
    g_idle += 1000000;
    g_swap += 500000;
    gl_frame_cost_record(9);
    gl_frame_cost_record(kFrameCostFrameEndOpcode);
  }
  static RenderThreadFrameCost snap() {
    RenderThreadFrameCost c{};
    gl_render_cost_snapshot(&c);
    return c;
  }
};

TEST_F(FrameCost, NothingOpensWithBothSwitchesOff) {
  dynres_set_render_thread_mode(0);
  ASSERT_EQ(framegen_enabled(), 0);
  for (int i = 0; i < 3; ++i) scripted_frame();
  const RenderThreadFrameCost c = snap();
  EXPECT_EQ(c.frames + c.frame_ns + c.cpu_ns + c.gpu_ns + c.gpu_frames + c.discarded, 0u);
}

TEST_F(FrameCost, CpuOnlyWithTheTimerSwitchedOff) {
  GLT_START_OR_SKIP(1);
  ::setenv("PSX_DYNRES_GPU_TIMER", "0", 1);
  for (int i = 0; i < 3; ++i) scripted_frame();
  EXPECT_EQ(gl_frame_cost_queries(), 0);
  RenderThreadFrameCost c = snap();
  EXPECT_EQ(c.frames, 3u);
  EXPECT_EQ(c.cpu_ns, 3u * 3500000u);
  EXPECT_EQ(c.frame_ns, c.cpu_ns);
  EXPECT_EQ(c.gpu_frames, 0u);
  double cpu = 0, gpu = 0;
  gl_frame_cost_averages(&cpu, &gpu);
  EXPECT_NEAR(cpu, 0.0035, 1e-9);
  EXPECT_EQ(gpu, 0.0);

  // A pause for a generated frame: its time and its swap are not charged.
  gl_frame_cost_record(9);
  g_now += 1000000;
  gl_frame_cost_pause();
  g_now += 2000000;
  g_swap += 400000;
  gl_frame_cost_resume();
  g_now += 1000000;
  gl_frame_cost_record(kFrameCostFrameEndOpcode);
  c = snap();
  EXPECT_EQ(c.cpu_ns, 3u * 3500000u + 2000000u);
  // An acquire inside the frame discards it.
  gl_frame_cost_record(9);
  gl_frame_cost_interrupt();
  gl_frame_cost_record(kFrameCostFrameEndOpcode);
  c = snap();
  EXPECT_EQ(c.frames, 4u);
  EXPECT_EQ(c.discarded, 1u);
}

TEST_F(FrameCost, TimerQueriesOnTheTestDriver) {
  GLT_START_OR_SKIP(1);
  if (!gl.glGenQueries || !gl.glGetQueryObjectui64v) GTEST_SKIP() << "no timer queries";
  for (int i = 0; i < 12; ++i) {
    gl_frame_cost_record(9);
    gl.glClearColor(0.1f * i, 0, 0, 1);
    gl.glClear(GL_COLOR_BUFFER_BIT);
    g_now += 4000000;
    gl_frame_cost_record(kFrameCostFrameEndOpcode);
    gl.glFinish();
  }
  EXPECT_EQ(gl_frame_cost_queries(), 1);
  RenderThreadFrameCost c = snap();
  EXPECT_GE(c.gpu_frames, 10u);
  EXPECT_EQ(c.frames, c.gpu_frames);
  EXPECT_EQ(c.cpu_ns, c.frames * 4000000u);
  EXPECT_GT(c.gpu_ns, 0u);
  EXPECT_GE(c.frame_ns, c.cpu_ns);
  const uint64_t measured = c.frames;

  // An acquire in the middle of a frame: counted as discarded, and the
  // frames still waiting for results are dropped.
  gl_frame_cost_record(9);
  g_now += 4000000;
  gl_frame_cost_record(kFrameCostFrameEndOpcode);  // waits for its result
  gl_frame_cost_record(9);
  gl_frame_cost_interrupt();
  gl_frame_cost_record(kFrameCostFrameEndOpcode);
  c = snap();
  EXPECT_EQ(c.discarded, 1u);
  EXPECT_LE(c.frames, measured + 1);

  // Four pauses in one frame exhaust its four query segments: discarded.
  gl_frame_cost_record(9);
  for (int i = 0; i < 4; ++i) {
    gl_frame_cost_pause();
    gl_frame_cost_resume();
  }
  gl_frame_cost_record(kFrameCostFrameEndOpcode);
  EXPECT_EQ(snap().discarded, 2u);
  EXPECT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

}  // namespace
