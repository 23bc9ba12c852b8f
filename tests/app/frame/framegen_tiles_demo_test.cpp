// The demo disc with forced frame generation and high-resolution window
// tiles (VRAM at 1x, the display drawn at 3x in a tile), with the replay
// method and with depth reprojection.
#include <gtest/gtest.h>


#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gl/display_modes.h"
#include "gl/framegen_control.h"
#include "gl/gl_framegen.h"
#include "gl/gl_framegen_depth.h"
#include "gl_demo_run.h"
#include "util/png.h"
#include "framegen_demo.h"


using namespace framegen_demo;

namespace {

// Pixels of a 960 x 720 read-back (RGBA, bottom row first) unlike the
// first pixel of their 3 x 3 block: none when a 320 x 240 picture was drawn
// at 1x and enlarged, many along the edges drawn at 3x.
int unlike_own_block(const std::vector<uint8_t>& rgba) {
  int n = 0;
  for (int y = 0; y < 720; ++y)
    for (int x = 0; x < 960; ++x) {
      const uint8_t* p = &rgba[(size_t(y) * 960 + x) * 4];
      const uint8_t* b = &rgba[(size_t(y / 3 * 3) * 960 + x / 3 * 3) * 4];
      n += p[0] != b[0] || p[1] != b[1] || p[2] != b[2];
    }
  return n;
}


}  // namespace

// With high-resolution window tiles (VRAM at 1x, the display drawn at 3x in
// a tile) generated frames are drawn into the tile and shown from it: as
// sharp as the real frames around them and between them (the replay method:
// about halfway), while VRAM and the real frames stay what a run without
// generation makes.
constexpr uint64_t kTileRunFrames = kGenRunFrames;
void check_tile_generation(int method) {
  struct Settings {  // put back however the test ends
    ~Settings() {
      g_after_frame = nullptr;
      frame_generation_method(0);
      unsetenv("PSX_GL_MAX_DIM");
      forced_generation(false);
    }
  } settings;
  setenv("PSX_GL_MAX_DIM", "2048", 1);
  setenv("PSX_RENDER_THREAD", "1", 1);
  host_frame_reset();
  const Shot plain = run_demo(RENDERER_OPENGL, kTileRunFrames, 3, 960, 720);
  if (plain.renderer != RENDERER_OPENGL) GTEST_SKIP() << "no OpenGL 3.3 context on this machine";
  ASSERT_TRUE(plain.ok) << plain.why;
  static int g_method;
  g_method = method;
  forced_generation(true);
  host_frame_reset();
  g_after_frame = [](uint64_t frame) {
    if (frame == 2) frame_generation_method(g_method);
    if (frame == 40) gl_framegen_test_grab_next();
  };
  const GlFramegenCounters c0 = gl_framegen_counters();
  const FgDepthStats d0 = framegen_depth_stats();
  uint64_t timed0 = 0, gpu0 = 0;
  framegen_gpu_timer_totals(&timed0, nullptr, &gpu0);
  testing::internal::CaptureStdout();
  const Shot s = run_demo(RENDERER_OPENGL, kTileRunFrames, 3, 960, 720);
  const std::string out = testing::internal::GetCapturedStdout();
  const bool method1 = framegen_method_reprojection() != 0;
  frame_generation_method(0);
  ASSERT_TRUE(s.ok) << s.why;
  ASSERT_NE(out.find("tarnwheel: GL high-resolution window"), std::string::npos) << out;
  const GlFramegenCounters c = gl_framegen_counters();
  const FgDepthStats d = framegen_depth_stats();
  const uint64_t generated = c.generated, warped = d.frames - d0.frames;
  char why[96];
  gl_framegen_last_reason(why, sizeof why);
  uint64_t timed = 0, gpu = 0;
  framegen_gpu_timer_totals(&timed, nullptr, &gpu);
  std::printf("method %d: plans %llu, generated %llu, warped %llu, last reason '%s'; GPU %.3f ms a generated frame\n",
              method, (unsigned long long)(c.plans - c0.plans), (unsigned long long)generated,
              (unsigned long long)warped, why, timed > timed0 ? (gpu - gpu0) * 1e-6 / (timed - timed0) : 0.0);
  EXPECT_GT(c.plans - c0.plans, 10u);
  EXPECT_GT(generated, 10u);
  EXPECT_EQ(c.held_shown - c0.held_shown, c.plans - c0.plans);
  EXPECT_EQ(method1, method == 1);
  if (method == 1) {
    EXPECT_EQ(warped + d.fallbacks - d0.fallbacks, generated);
  }

  std::vector<uint8_t> gen, before, after;
  int w = 0, h = 0;
  ASSERT_TRUE(gl_framegen_test_grabbed(&gen, &w, &h));
  ASSERT_TRUE(gl_framegen_test_grabbed_reals(&before, &after));
  ASSERT_EQ(w, 960);
  ASSERT_EQ(h, 720);
  ASSERT_EQ(before.size(), gen.size());
  ASSERT_EQ(after.size(), gen.size());
  const std::string name = method ? ".tile_reprojected" : ".tile_generated";
  keep_rgba(gen, w, h, (name + ".png").c_str());
  keep_rgba(before, w, h, (name + ".real_before.png").c_str());
  keep_rgba(after, w, h, (name + ".real_after.png").c_str());
  // Drawn at 3x like its neighbours, not the 1x picture enlarged.
  const int sharp_gen = unlike_own_block(gen), sharp_before = unlike_own_block(before),
            sharp_after = unlike_own_block(after);
  std::printf("pixels unlike their 3x3 block: generated %d, real before %d, real after %d\n", sharp_gen,
              sharp_before, sharp_after);
  EXPECT_GT(sharp_before, 500);
  EXPECT_GT(sharp_gen * 4, std::min(sharp_before, sharp_after) * 3);
  // Between its two real frames over the cube's rows (window rows 90..600):
  // no further from the two than they are from each other, and with the
  // replay method about halfway.
  const Distances apart = distances(gen, before, after, w, h, 90, 600);
  ASSERT_GT(apart.reals, 0u);
  EXPECT_LE((apart.before + apart.after) * 4, apart.reals * 5);
  if (method == 0) expect_about_halfway(apart);
  // Generation leaves no trace: the real frame shot at frame 50 and VRAM
  // after the run are those of the run without it.
  EXPECT_EQ(s.rgb, plain.rgb);
  EXPECT_EQ(s.vram, plain.vram);
}

TEST_F(FramegenDemo, HighResolutionWindowsReplayIntoTheTile) {
  check_tile_generation(0);
}

TEST_F(FramegenDemo, HighResolutionWindowsReprojectIntoTheTile) { check_tile_generation(1); }

