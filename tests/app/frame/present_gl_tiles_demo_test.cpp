// The demo in a hidden 960 x 720 window through OpenGL at 3x with the GPU
// limit lowered to 2048: VRAM stays at 1x and the display is presented from
// a high-resolution window tile that the renderer draws into at 3x. The
// shot of frame 90 is the picture of the whole VRAM drawn at 3x (edges and
// lines at full detail, not the 1x picture enlarged), the VRAM read back
// at the end is the software renderer's, and the render thread draws the
// same tile.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "gl/gl_renderer.h"
#include "gl/gl_tiles.h"
#include "gl_demo_run.h"
#include "util/png.h"

using namespace gl_demo;

namespace {

// Pixels of a 960 x 720 shot unlike the software shot (640 x 480) enlarged
// three times.
int unlike_enlarged(const Shot& gl, const Shot& sw) {
  int bad = 0;
  for (int y = 0; y < 720; ++y)
    for (int x = 0; x < 960; ++x) {
      const uint8_t* g = &gl.rgb[(static_cast<size_t>(y) * 960 + x) * 3];
      const uint8_t* s = &sw.rgb[(static_cast<size_t>(y / 3 * 2) * 640 + x / 3 * 2) * 3];
      if (g[0] != s[0] || g[1] != s[1] || g[2] != s[2]) ++bad;
    }
  return bad;
}

// Keeps a shot as a PNG when TW_KEEP_SHOT names a path prefix.
void keep(const Shot& s, const char* suffix) {
  const char* prefix = std::getenv("TW_KEEP_SHOT");
  if (!prefix || s.rgb.empty()) return;
  if (std::FILE* f = std::fopen((std::string(prefix) + suffix).c_str(), "wb")) {
    png_write_rgb24(f, s.rgb.data(), static_cast<uint32_t>(s.w), static_cast<uint32_t>(s.h));
    std::fclose(f);
  }
}

}  // namespace

TEST(PresentGlTilesDemo, TileIsDrawnAtTheFullScaleAndVramStaysTheSoftwares) {
  const Shot sw = run_demo(RENDERER_SOFTWARE);
  ASSERT_TRUE(sw.ok) << sw.why;
  ASSERT_EQ(sw.w, 640);  // the 320 x 240 display at 2x
  unsetenv("PSX_GL_MAX_DIM");
  const Shot whole = run_demo(RENDERER_OPENGL, kShotFrame, 3, 960, 720);
  if (whole.renderer != RENDERER_OPENGL) GTEST_SKIP() << "no OpenGL 3.3 context on this machine";
  ASSERT_TRUE(whole.ok) << whole.why;
  setenv("PSX_GL_MAX_DIM", "2048", 1);
  testing::internal::CaptureStdout();
  const Shot gl = run_demo(RENDERER_OPENGL, kShotFrame, 3, 960, 720);
  const std::string out = testing::internal::GetCapturedStdout();
  unsetenv("PSX_GL_MAX_DIM");
  ASSERT_TRUE(gl.ok) << gl.why;
  keep(gl, ".tile.png");
  keep(whole, ".whole.png");
  EXPECT_NE(out.find("tarnwheel: GL GPU pipeline ready (internal scale 3x windowed"), std::string::npos) << out;
  EXPECT_NE(out.find("tarnwheel: GL high-resolution window x=[0,320) at 3x: 960x1536"), std::string::npos) << out;
  ASSERT_EQ(gl.w, 960);
  ASSERT_EQ(gl.h, 720);
  ASSERT_EQ(whole.w, 960);

  // The tile shows what the whole VRAM drawn at 3x shows.
  int bad = 0, first = -1;
  for (size_t i = 0; i < gl.rgb.size(); i += 3)
    if (gl.rgb[i] != whole.rgb[i] || gl.rgb[i + 1] != whole.rgb[i + 1] || gl.rgb[i + 2] != whole.rgb[i + 2])
      if (bad++ == 0) first = static_cast<int>(i / 3);
  EXPECT_EQ(bad, 0) << "first at x=" << first % 960 << " y=" << first / 960;
  // That is more than the 1x picture enlarged: the faces' edges are drawn
  // at 3x.
  EXPECT_GT(unlike_enlarged(gl, sw), 500);
  EXPECT_GT(unlike_enlarged(whole, sw), 500);
  // VRAM itself, drawn at 1x, is the software renderer's word for word.
  ASSERT_EQ(gl.vram.size(), sw.vram.size());
  int words = 0;
  for (size_t i = 0; i < sw.vram.size(); ++i) words += gl.vram[i] != sw.vram[i];
  EXPECT_EQ(words, 0);

  // Through the render thread the tile holds the same picture.
  setenv("PSX_GL_MAX_DIM", "2048", 1);
  setenv("PSX_RENDER_THREAD", "1", 1);
  host_frame_reset();  // the first-frame check runs again
  testing::internal::CaptureStdout();
  const Shot threaded = run_demo(RENDERER_OPENGL, kShotFrame, 3, 960, 720);
  const std::string out2 = testing::internal::GetCapturedStdout();
  unsetenv("PSX_RENDER_THREAD");
  unsetenv("PSX_GL_MAX_DIM");
  ASSERT_TRUE(threaded.ok) << threaded.why;
  EXPECT_NE(out2.find("tarnwheel: render thread on"), std::string::npos) << out2;
  EXPECT_TRUE(threaded.rgb == gl.rgb);
}
