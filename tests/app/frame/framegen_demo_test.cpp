// The demo disc with the render thread and forced frame generation: real
// frames are held back and generated frames are presented between them,
// and the shot still shows the demo's picture. Generation into the
// high-resolution window's tile is in framegen_tiles_demo_test.cpp.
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

// A generated frame read back: the demo's picture (the window's size, not
// black, close to the real frame's brightness); kept as a PNG when
// TW_KEEP_SHOT names a path.
void check_generated_frame(const Shot& s, const char* suffix) {
  uint64_t sum = 0;
  for (uint8_t v : s.rgb) sum += v;
  std::vector<uint8_t> rgba;
  int w = 0, h = 0;
  ASSERT_TRUE(gl_framegen_test_grabbed(&rgba, &w, &h));
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 480);
  uint64_t gsum = 0;
  for (size_t i = 0; i < rgba.size(); i += 4) gsum += rgba[i] + rgba[i + 1] + rgba[i + 2];
  EXPECT_GT(gsum, sum / 2);
  EXPECT_LT(gsum, sum * 2);
  keep_rgba(rgba, w, h, suffix);
  std::vector<uint8_t> before, after;
  if (gl_framegen_test_grabbed_reals(&before, &after)) {
    keep_rgba(before, w, h, (std::string(suffix) + ".real_before.png").c_str());
    keep_rgba(after, w, h, (std::string(suffix) + ".real_after.png").c_str());
  }
}


}  // namespace

TEST_F(FramegenDemo, ForcedGenerationPresentsGeneratedFrames) {
  forced_generation(true);
  host_frame_reset();
  g_after_frame = [](uint64_t frame) {
    if (frame == kGenShotFrame + 2) gl_framegen_test_grab_next();
    // One guest frame that ends several frames late.
    if (frame == 30) render_thread_step_clock(120000000);
  };
  uint64_t gen0 = 0, real0 = 0, timed0 = 0;
  framegen_frame_counts(&gen0, &real0);
  const FgGlueCounters g0 = gl_framegen_glue_counters();
  framegen_gpu_timer_totals(&timed0, nullptr, nullptr);
  const Shot s = run_demo(RENDERER_OPENGL, kGenRunFrames);
  g_after_frame = nullptr;
  forced_generation(false);
  if (s.renderer != RENDERER_OPENGL) GTEST_SKIP() << "no OpenGL 3.3 context on this machine";
  ASSERT_TRUE(s.ok) << s.why;
  uint64_t gen = 0, real = 0;
  framegen_frame_counts(&gen, &real);
  const GlFramegenCounters c = gl_framegen_counters();
  char why[96];
  gl_framegen_last_reason(why, sizeof why);
  std::printf("generated %llu, held real %llu, plans %llu, dropped %llu, not planned %llu, last reason '%s'\n",
              (unsigned long long)(gen - gen0), (unsigned long long)(real - real0), (unsigned long long)c.plans,
              (unsigned long long)c.dropped, (unsigned long long)c.not_planned, why);
  EXPECT_GT(c.plans, 10u);
  EXPECT_GT(gen - gen0, 10u);
  EXPECT_EQ(c.generated, gen - gen0);
  // The replay method: every plan solved the camera between the two lists
  // first, and every generated frame is a replay of the held lists.
  const FgGlueCounters g = gl_framegen_glue_counters();
  std::printf("camera solves %llu, solved %llu, generated from a solved camera %llu\n",
              (unsigned long long)(g.solves - g0.solves), (unsigned long long)(g.solved - g0.solved),
              (unsigned long long)(g.camera_frames - g0.camera_frames));
  EXPECT_GE(g.solves - g0.solves, c.plans);
  EXPECT_EQ(g.replays - g0.replays, gen - gen0);
  EXPECT_EQ(g.wide_frames - g0.wide_frames, 0u);  // the demo presents the display area
  // Generated frames are timed on the GPU (timer queries).
  uint64_t timed = 0, gpu_ns = 0;
  framegen_gpu_timer_totals(&timed, nullptr, &gpu_ns);
  EXPECT_GT(timed - timed0, 0u);
  EXPECT_GT(gpu_ns, 0u);
  // The late frame reached the schedule (counted or backed off for).
  EXPECT_GE(c.guest_late + c.guest_late_ignored, 1u);
  // Every plan ends by showing its held real frame exactly once.
  EXPECT_EQ(c.held_shown, c.plans);
  // The picture is the demo's, not black.
  uint64_t sum = 0;
  for (uint8_t v : s.rgb) sum += v;
  EXPECT_GT(sum, s.rgb.size() * 4);
  check_generated_frame(s, ".generated.png");
}

// Two runs with forced generation in one process (a new GL context for the
// second): the second shows its real frames as the first did (its shot is
// written and is the same picture) and generates as many frames; nothing
// of the first context's frame generation is used in the second.
TEST_F(FramegenDemo, SecondRunInTheProcessShowsItsFramesAsTheFirst) {
  Shot first;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run ? "second run" : "first run");
    forced_generation(true);
    host_frame_reset();
    const Shot s = run_demo(RENDERER_OPENGL, kGenRunFrames);
    forced_generation(false);
    if (s.renderer != RENDERER_OPENGL) GTEST_SKIP() << "no OpenGL 3.3 context on this machine";
    ASSERT_TRUE(s.ok) << s.why;
    // The counters start again with each render thread.
    const GlFramegenCounters c = gl_framegen_counters();
    EXPECT_GT(c.generated, 10u);
    EXPECT_EQ(c.held_shown, c.plans);
    if (run == 0)
      first = s;
    else
      EXPECT_EQ(s.rgb, first.rgb);
  }
}

// Unforced generation plans against the rates the frame loop hands in every
// frame: the panel's refresh and the guest's cadence.
TEST_F(FramegenDemo, FrameLoopHandsInPanelAndGuestRates) {
  setenv("PSX_RENDER_THREAD", "1", 1);
  setenv("PSX_FRAME_GEN", "1", 1);
  setenv("PSX_HOST_REFRESH_HZ", "120", 1);
  host_frame_reset();
  framegen_set_rates(0.0, 0.0);
  const Shot s = run_demo(RENDERER_OPENGL, 30);
  double refresh = 0, guest = 0;
  framegen_rates(&refresh, &guest);
  const bool on = framegen_enabled() != 0;
  frame_generation(0);
  unsetenv("PSX_RENDER_THREAD");
  unsetenv("PSX_FRAME_GEN");
  unsetenv("PSX_HOST_REFRESH_HZ");
  if (s.renderer != RENDERER_OPENGL) GTEST_SKIP() << "no OpenGL 3.3 context on this machine";
  ASSERT_TRUE(on);
  EXPECT_NEAR(guest, 59.94, 0.1);
  EXPECT_EQ(refresh, 120.0);
}

// Depth reprojection: each held real frame's picture is saved for the warp,
// the demo's projected cube reaches the recorded primitives as camera data,
// and every generated frame is either warped (a camera was found) or,
// without one, replayed from the list instead.
TEST_F(FramegenDemo, DepthReprojectionWarpsOrFallsBackForEveryGeneratedFrame) {
  forced_generation(true);
  host_frame_reset();
  g_after_frame = [](uint64_t frame) {
    // The switch the launch makes from [video] frame_generation_method.
    if (frame == 2) frame_generation_method(1);
    if (frame == kGenShotFrame + 2) gl_framegen_test_grab_next();
  };
  const FgDepthStats d0 = framegen_depth_stats();
  const Shot s = run_demo(RENDERER_OPENGL, kGenRunFrames);
  g_after_frame = nullptr;
  const bool method1 = framegen_method_reprojection() != 0;
  const FgDepthStats d = framegen_depth_stats();
  const GlFramegenCounters c = gl_framegen_counters();  // counted from the run's render thread on
  frame_generation_method(0);
  forced_generation(false);
  if (s.renderer != RENDERER_OPENGL) GTEST_SKIP() << "no OpenGL 3.3 context on this machine";
  ASSERT_TRUE(s.ok) << s.why;
  const uint64_t generated = c.generated, warped = d.frames - d0.frames,
                 fallbacks = d.fallbacks - d0.fallbacks;
  std::printf("generated %llu, warped %llu, replayed %llu, pictures saved %llu, z vertices %llu\n",
              (unsigned long long)generated, (unsigned long long)warped, (unsigned long long)fallbacks,
              (unsigned long long)(d.saved - d0.saved), (unsigned long long)d.z_vertices);
  EXPECT_TRUE(method1);
  EXPECT_GT(generated, 10u);
  EXPECT_GE(d.saved - d0.saved, c.plans);
  EXPECT_EQ(warped + fallbacks, generated);
  // The status report carries the pass counts.
  char json[8192];
  ASSERT_GT(framegen_status_json(json, sizeof json), 0);
  char want[64];
  std::snprintf(want, sizeof want, "\"reprojected\":%llu,", (unsigned long long)d.frames);
  EXPECT_NE(std::strstr(json, want), nullptr) << json;
  std::snprintf(want, sizeof want, "\"rp_zn\":%llu,", (unsigned long long)d.z_vertices);
  EXPECT_NE(std::strstr(json, want), nullptr) << json;
  check_generated_frame(s, ".reprojected.png");
  // The title text (a 2D overlay that stays put) shows in the generated
  // frame as in the real one: nothing replayed after the warp covers it.
  std::vector<uint8_t> rgba;
  int w = 0, h = 0;
  ASSERT_TRUE(gl_framegen_test_grabbed(&rgba, &w, &h));
  ASSERT_EQ(s.w, w);
  ASSERT_EQ(s.h, h);
  uint64_t diff = 0, bright = 0;
  for (int y = 30; y < 50; ++y)
    for (int x = 190; x < 420; ++x)
      for (int c = 0; c < 3; ++c) {
        const int real = s.rgb[(size_t(y) * w + x) * 3 + c];
        const int gen = rgba[(size_t(h - 1 - y) * w + x) * 4 + c];
        diff += static_cast<uint64_t>(std::abs(real - gen));
        bright += static_cast<uint64_t>(real > 160);
      }
  EXPECT_GT(bright, 200u);  // the title is there in the real frame
  EXPECT_LT(diff, 230u * 20u * 3u * 4u);
}

// The replay method on the demo: the cube's few projected faces are too few
// for a camera (each view needs 24 keyed primitives), so its triangles move
// by matching each to the same face of the older frame; the generated frame
// shows the cube between its two real frames. Over the cube's rows a frame
// halfway between two real frames differs from each of them by about half
// of what they differ from each other; a repeat of either real frame (or a
// skewed cube, or one with a remnant of the newer cube) does not.
TEST_F(FramegenDemo, GeneratedFrameLiesBetweenItsTwoRealFrames) {
  forced_generation(true);
  host_frame_reset();
  g_after_frame = [](uint64_t frame) {
    if (frame == 40) gl_framegen_test_grab_next();
  };
  const Shot s = run_demo(RENDERER_OPENGL, 60, 4);  // at scale 4 half-pixel moves show
  g_after_frame = nullptr;
  forced_generation(false);
  if (s.renderer != RENDERER_OPENGL) GTEST_SKIP() << "no OpenGL 3.3 context on this machine";
  std::vector<uint8_t> gen, before, after;
  int w = 0, h = 0;
  ASSERT_TRUE(gl_framegen_test_grabbed(&gen, &w, &h));
  ASSERT_TRUE(gl_framegen_test_grabbed_reals(&before, &after));
  ASSERT_EQ(before.size(), gen.size());
  ASSERT_EQ(after.size(), gen.size());
  keep_rgba(gen, w, h, ".between.png");
  keep_rgba(before, w, h, ".between.real_before.png");
  keep_rgba(after, w, h, ".between.real_after.png");
  // Over the rows of the cube (window rows 60..400).
  const Distances d = distances(gen, before, after, w, h, 60, 400);
  ASSERT_GT(d.reals, 0u);  // the cube turned between the two real frames
  expect_about_halfway(d);
}

