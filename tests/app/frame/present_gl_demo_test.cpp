// The demo disc in a hidden window, once with the software renderer and once
// with the OpenGL renderer at scale 1: the shot of frame 90 presented through
// OpenGL is the software picture, pixel for pixel, and VRAM holds the same
// words.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "gl/gl_present.h"
#include "gl/gl_renderer.h"
#include "gl_demo_run.h"

using namespace gl_demo;


TEST(PresentGlDemo, OpenGlPictureEqualsTheSoftwarePicture) {
  const Shot sw = run_demo(RENDERER_SOFTWARE);
  ASSERT_TRUE(sw.ok) << sw.why;
  ASSERT_EQ(sw.renderer, RENDERER_SOFTWARE);
  const uint64_t presents_before = present_stats().presents;
  const Shot gl = run_demo(RENDERER_OPENGL);
  if (gl.renderer != RENDERER_OPENGL) GTEST_SKIP() << "no OpenGL 3.3 context on this machine";
  ASSERT_TRUE(gl.ok) << gl.why;
  EXPECT_GT(present_stats().presents, presents_before);
  ASSERT_EQ(gl.w, 640);
  ASSERT_EQ(gl.h, 480);
  ASSERT_EQ(sw.w, gl.w);
  ASSERT_EQ(sw.h, gl.h);
  int first_diff = -1;
  for (size_t i = 0; i < gl.rgb.size() && first_diff < 0; ++i)
    if (gl.rgb[i] != sw.rgb[i]) first_diff = static_cast<int>(i / 3);
  EXPECT_EQ(first_diff, -1) << "first different pixel at x=" << first_diff % gl.w << " y=" << first_diff / gl.w;
  // The VRAM words the command processor reads after the run are the same.
  ASSERT_EQ(gl.vram.size(), sw.vram.size());
  size_t words_differ = 0, first_word = 0;
  for (size_t i = 0; i < sw.vram.size(); ++i)
    if (gl.vram[i] != sw.vram[i] && words_differ++ == 0) first_word = i;
  EXPECT_EQ(words_differ, 0u) << "first at x=" << first_word % 1024 << " y=" << first_word / 1024;
  // Not a blank picture: the top and bottom rows differ.
  EXPECT_NE(0, std::memcmp(&gl.rgb[4 * 3], &gl.rgb[(static_cast<size_t>(470) * gl.w + 4) * 3], 3));
}
