// The demo disc in a hidden window with the OpenGL renderer, once directly
// and once with PSX_RENDER_THREAD=1: the render thread starts on the first
// frame, the frames' drawing travels through the ring, the shot of frame 90
// is the same picture, and closing the window stops the thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "app/launch/shutdown.h"
#include "gl/gl_rt.h"
#include "gl/gl_rt_present.h"
#include "gl_demo_run.h"

using namespace gl_demo;

TEST(PresentGlThreadedDemo, RenderThreadGivesTheDirectPicture) {
  unsetenv("PSX_RENDER_THREAD");
  const Shot direct = run_demo(RENDERER_OPENGL);
  if (direct.renderer != RENDERER_OPENGL) GTEST_SKIP() << "no OpenGL 3.3 context on this machine";
  ASSERT_TRUE(direct.ok) << direct.why;

  setenv("PSX_RENDER_THREAD", "1", 1);
  host_frame_reset();  // the first-frame check runs again
  testing::internal::CaptureStdout();
  const Shot threaded = run_demo(RENDERER_OPENGL);
  const std::string out = testing::internal::GetCapturedStdout();
  unsetenv("PSX_RENDER_THREAD");
  ASSERT_TRUE(threaded.ok) << threaded.why;
  EXPECT_NE(out.find("tarnwheel: render thread on (OpenGL, 2 frame(s) in flight)\n"), std::string::npos) << out;

  // The run's ring statistics stay readable after the stop.
  RenderThreadStats s;
  render_thread_get_stats(&s);
  EXPECT_EQ(s.active, 0);                      // closing the window stopped it
  EXPECT_GT(s.records, 1000u);                 // the drawing went through the ring
  EXPECT_GE(s.frames_produced, kShotFrame - 2);
  EXPECT_EQ(s.frames_produced, s.frames_consumed);
  // Never more than one acquire in a frame; the shot's frame needs one.
  EXPECT_GE(s.acquires, 1u);
  EXPECT_LE(s.acquires, s.frames_produced);
  EXPECT_GT(gl_render_thread_counters().presents, 0u);

  ASSERT_EQ(threaded.w, direct.w);
  ASSERT_EQ(threaded.h, direct.h);
  int first_diff = -1;
  for (size_t i = 0; i < threaded.rgb.size() && first_diff < 0; ++i)
    if (threaded.rgb[i] != direct.rgb[i]) first_diff = static_cast<int>(i / 3);
  EXPECT_EQ(first_diff, -1) << "first different pixel at x=" << first_diff % threaded.w
                            << " y=" << first_diff / threaded.w;

  // And with the present thread taking the swaps.
  setenv("PSX_RENDER_THREAD", "1", 1);
  setenv("PSX_PRESENT_THREAD", "1", 1);
  host_frame_reset();
  testing::internal::CaptureStdout();
  const Shot presented = run_demo(RENDERER_OPENGL);
  const std::string out2 = testing::internal::GetCapturedStdout();
  unsetenv("PSX_RENDER_THREAD");
  unsetenv("PSX_PRESENT_THREAD");
  ASSERT_TRUE(presented.ok) << presented.why;
  EXPECT_NE(out2.find("tarnwheel: present thread on (3 slots)\n"), std::string::npos) << out2;
  PresentThreadStats ps;
  present_thread_get_stats(&ps);
  EXPECT_GT(ps.presents, 10u);
  EXPECT_EQ(ps.presents, ps.submits);
  EXPECT_TRUE(presented.rgb == direct.rgb) << "the present thread changed the picture";
}

namespace {
int g_state_before = -1, g_state_after = -1;
// What the quit hotkey and a window close do before the process exits.
void quit_at_frame_30(uint64_t frame) {
  if (frame != 30) return;
  g_state_before = gl_render_thread_state();
  app_shutdown_services();
  g_state_after = gl_render_thread_state();
  psx_cpu_request_stop();
}
}  // namespace

TEST(PresentGlThreadedDemo, QuitStopsTheRenderThreadBeforeTheExit) {
  setenv("PSX_RENDER_THREAD", "1", 1);
  host_frame_reset();
  g_after_frame = quit_at_frame_30;
  const Shot s = run_demo(RENDERER_OPENGL, 60);
  g_after_frame = nullptr;
  unsetenv("PSX_RENDER_THREAD");
  if (s.renderer != RENDERER_OPENGL) GTEST_SKIP() << "no OpenGL 3.3 context on this machine";
  EXPECT_EQ(g_state_before, 1);
  EXPECT_EQ(g_state_after, 0);
  RenderThreadStats st;
  render_thread_get_stats(&st);
  EXPECT_EQ(st.active, 0);
}
