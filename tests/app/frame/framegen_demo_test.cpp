// The demo disc with the render thread and forced frame generation: real
// frames are held back and generated frames are presented between them,
// and the shot still shows the demo's picture.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gl/display_modes.h"
#include "gl/framegen_control.h"
#include "gl/gl_framegen.h"
#include "gl_demo_run.h"
#include "util/png.h"

using namespace gl_demo;

TEST(FramegenDemo, ForcedGenerationPresentsGeneratedFrames) {
  setenv("PSX_RENDER_THREAD", "1", 1);
  setenv("PSX_FRAME_GEN", "1", 1);
  setenv("PSX_FRAME_GEN_FORCE", "1", 1);
  host_frame_reset();
  g_after_frame = [](uint64_t frame) {
    if (frame == 100) gl_framegen_test_grab_next();
    // One guest frame that ends several frames late.
    if (frame == 80) std::this_thread::sleep_for(std::chrono::milliseconds(120));
  };
  uint64_t gen0 = 0, real0 = 0, timed0 = 0;
  framegen_frame_counts(&gen0, &real0);
  const FgGlueCounters g0 = gl_framegen_glue_counters();
  framegen_gpu_timer_totals(&timed0, nullptr, nullptr);
  const Shot s = run_demo(RENDERER_OPENGL, 120);
  g_after_frame = nullptr;
  unsetenv("PSX_RENDER_THREAD");
  unsetenv("PSX_FRAME_GEN");
  unsetenv("PSX_FRAME_GEN_FORCE");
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
  // A generated frame read back: the demo's picture (the window's size,
  // not black, close to the real frame's brightness); kept as a PNG when
  // TW_KEEP_SHOT names a path.
  std::vector<uint8_t> rgba;
  int w = 0, h = 0;
  ASSERT_TRUE(gl_framegen_test_grabbed(&rgba, &w, &h));
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 480);
  uint64_t gsum = 0;
  for (size_t i = 0; i < rgba.size(); i += 4) gsum += rgba[i] + rgba[i + 1] + rgba[i + 2];
  EXPECT_GT(gsum, sum / 2);
  EXPECT_LT(gsum, sum * 2);
  if (const char* keep = std::getenv("TW_KEEP_SHOT")) {
    std::vector<uint8_t> flipped(rgba.size());
    for (int y = 0; y < h; ++y)
      std::memcpy(&flipped[size_t(y) * w * 4], &rgba[size_t(h - 1 - y) * w * 4], size_t(w) * 4);
    if (std::FILE* f = std::fopen((std::string(keep) + ".generated.png").c_str(), "wb")) {
      png_write_rgba32(f, flipped.data(), w, h);
      std::fclose(f);
    }
  }
}

// Unforced generation plans against the rates the frame loop hands in every
// frame: the panel's refresh and the guest's cadence.
TEST(FramegenDemo, FrameLoopHandsInPanelAndGuestRates) {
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
