// A shot burst through the OpenGL presenter: one staged request writes the
// next three presents as numbered PNGs of the window.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/frame/present.h"
#include "gl_demo_run.h"
#include "platform/sdl/sdl_host.h"

using namespace gl_demo;

TEST(PresentGlBurst, ThreePresentsFromOneRequest) {
  setenv("PSX_PRESENT_SHOT_BURST", "3", 1);
  host_frame_present_reset(-1, -1);  // the burst length read afresh
  const Shot gl = run_demo(RENDERER_OPENGL, kShotFrame + 6);
  unsetenv("PSX_PRESENT_SHOT_BURST");
  if (gl.renderer != RENDERER_OPENGL) GTEST_SKIP() << "no OpenGL 3.3 context on this machine";
  ASSERT_EQ(gl.files.size(), 3u);
  // "<name>_<index>_r_f<frame>.png", consecutive frames.
  uint64_t frames[3] = {};
  for (int i = 0; i < 3; ++i) {
    const std::string prefix = "demo.png_0" + std::to_string(i) + "_r_f";
    ASSERT_EQ(gl.files[i].rfind(prefix, 0), 0u) << gl.files[i];
    frames[i] = std::stoull(gl.files[i].substr(prefix.size()));
  }
  EXPECT_EQ(frames[1], frames[0] + 1);
  EXPECT_EQ(frames[2], frames[0] + 2);
  EXPECT_TRUE(app_present_shot_wrote());
}

// A window resize during a burst ends it: the frames held so far are
// written and the burst reports failure.
TEST(PresentGlBurst, ResizeEndsTheBurstWithTheFramesHeldSoFar) {
  setenv("PSX_PRESENT_SHOT_BURST", "5", 1);
  host_frame_present_reset(-1, -1);
  g_before_frame = [](uint64_t frame) {
    if (frame == kShotFrame + 2) sdl_host_set_window_size(app_window(), 800, 600);
  };
  const Shot gl = run_demo(RENDERER_OPENGL, kShotFrame + 8);
  g_before_frame = nullptr;
  unsetenv("PSX_PRESENT_SHOT_BURST");
  if (gl.renderer != RENDERER_OPENGL) GTEST_SKIP() << "no OpenGL 3.3 context on this machine";
  ASSERT_EQ(gl.files.size(), 2u);
  EXPECT_EQ(gl.files[0].rfind("demo.png_00_r_f", 0), 0u) << gl.files[0];
  EXPECT_EQ(gl.files[1].rfind("demo.png_01_r_f", 0), 0u) << gl.files[1];
  EXPECT_FALSE(app_present_shot_wrote());
}
