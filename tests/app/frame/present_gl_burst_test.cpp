// A shot burst through the OpenGL presenter: one staged request writes the
// next three presents as numbered PNGs of the window.
#include <gtest/gtest.h>

#include <cstdlib>

#include "gl_demo_run.h"

using namespace gl_demo;

TEST(PresentGlBurst, ThreePresentsFromOneRequest) {
  setenv("PSX_PRESENT_SHOT_BURST", "3", 1);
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
