// The demo in a hidden 960 x 720 window through OpenGL at 3x with the GPU
// limit lowered to 2048: VRAM stays at 1x and the display is presented from
// a high-resolution window tile; the shot of frame 90 is the software
// picture enlarged three times.
#include <gtest/gtest.h>

#include <cstdlib>

#include "gl/gl_renderer.h"
#include "gl/gl_tiles.h"
#include "gl_demo_run.h"

using namespace gl_demo;

TEST(PresentGlTilesDemo, TilePictureIsTheSoftwarePictureEnlarged) {
  const Shot sw = run_demo(RENDERER_SOFTWARE);
  ASSERT_TRUE(sw.ok) << sw.why;
  ASSERT_EQ(sw.w, 640);  // the 320 x 240 display at 2x
  setenv("PSX_GL_MAX_DIM", "2048", 1);
  testing::internal::CaptureStdout();
  const Shot gl = run_demo(RENDERER_OPENGL, kShotFrame, 3, 960, 720);
  const std::string out = testing::internal::GetCapturedStdout();
  unsetenv("PSX_GL_MAX_DIM");
  if (gl.renderer != RENDERER_OPENGL) GTEST_SKIP() << "no OpenGL 3.3 context on this machine";
  ASSERT_TRUE(gl.ok) << gl.why;
  EXPECT_NE(out.find("tarnwheel: GL GPU pipeline ready (internal scale 3x windowed"), std::string::npos) << out;
  EXPECT_NE(out.find("tarnwheel: GL high-resolution window x=[0,320) at 3x: 960x1536"), std::string::npos) << out;
  ASSERT_EQ(gl.w, 960);
  ASSERT_EQ(gl.h, 720);
  int bad = 0, first = -1;
  for (int y = 0; y < 720; ++y)
    for (int x = 0; x < 960; ++x) {
      const uint8_t* g = &gl.rgb[(static_cast<size_t>(y) * 960 + x) * 3];
      const uint8_t* s = &sw.rgb[(static_cast<size_t>(y / 3 * 2) * 640 + x / 3 * 2) * 3];
      if ((g[0] != s[0] || g[1] != s[1] || g[2] != s[2]) && bad++ == 0) first = y * 960 + x;
    }
  EXPECT_EQ(bad, 0) << "first at x=" << first % 960 << " y=" << first / 960;
}
