// Helpers of the demo-disc frame generation suites: the render thread
// with forced generation on a stepped clock, read-backs kept as PNGs, and
// how far a generated frame lies from its two real neighbours.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gl/display_modes.h"
#include "gl/framegen_control.h"
#include "gl/gl_framegen.h"
#include "gl_demo_run.h"
#include "util/png.h"

namespace framegen_demo {

using namespace gl_demo;

// Writes an RGBA read-back (bottom row first) as a PNG named by TW_KEEP_SHOT
// and the suffix.
inline void keep_rgba(const std::vector<uint8_t>& rgba, int w, int h, const char* suffix) {
  const char* keep = std::getenv("TW_KEEP_SHOT");
  if (!keep) return;
  std::vector<uint8_t> flipped(rgba.size());
  for (int y = 0; y < h; ++y)
    std::memcpy(&flipped[size_t(y) * w * 4], &rgba[size_t(h - 1 - y) * w * 4], size_t(w) * 4);
  if (std::FILE* f = std::fopen((std::string(keep) + suffix).c_str(), "wb")) {
    png_write_rgba32(f, flipped.data(), w, h);
    std::fclose(f);
  }
}

// The render thread with frame generation forced on (or all three off),
// on a clock stepped with the frames.
inline void forced_generation(bool on) {
  for (const char* name : {"PSX_RENDER_THREAD", "PSX_FRAME_GEN", "PSX_FRAME_GEN_FORCE"}) {
    if (on)
      setenv(name, "1", 1);
    else
      unsetenv(name);
  }
  render_thread_set_stepped_clock(on);
  g_step_ns = on ? 8333333 : 0;
}

// How far a generated frame lies from the real frames before and after it,
// and they from each other: sums of channel differences over window rows
// [top, bottom) of RGBA read-backs (bottom row first).
struct Distances {
  uint64_t before = 0, after = 0, reals = 0;
};
inline Distances distances(const std::vector<uint8_t>& gen, const std::vector<uint8_t>& before,
                    const std::vector<uint8_t>& after, int w, int h, int top, int bottom) {
  Distances d;
  for (int y = h - bottom; y < h - top; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        const size_t i = (size_t(y) * w + x) * 4 + c;
        d.before += static_cast<uint64_t>(std::abs(gen[i] - before[i]));
        d.after += static_cast<uint64_t>(std::abs(gen[i] - after[i]));
        d.reals += static_cast<uint64_t>(std::abs(before[i] - after[i]));
      }
  std::printf("generated frame differs from the older real by %llu, from the newer by %llu (the reals by %llu)\n",
              (unsigned long long)d.before, (unsigned long long)d.after, (unsigned long long)d.reals);
  return d;
}

// A frame halfway between two real frames differs from each of them by about
// half of what they differ from each other; a repeat of either real frame
// (or a skewed picture, or one with a remnant of the newer frame) does not.
inline void expect_about_halfway(const Distances& d) {
  EXPECT_LT(d.before * 4, d.reals * 3);
  EXPECT_LT(d.after * 4, d.reals * 3);
  EXPECT_GT(d.before * 4, d.reals);
  EXPECT_GT(d.after * 4, d.reals);
}


// The demo's cube turns from its first frames on: the runs here keep the
// picture of frame 50 and end at frame 60, past the frames each check needs.
constexpr uint64_t kGenShotFrame = 50, kGenRunFrames = 60;

// Each case puts generation, its clock, the shot frame and the run's hooks
// back as it found them.
class FramegenDemo : public testing::Test {
 protected:
  void SetUp() override { g_shot_frame = kGenShotFrame; }
  void TearDown() override {
    g_shot_frame = kShotFrame;
    forced_generation(false);
    frame_generation(0);
    frame_generation_method(0);
    g_after_frame = nullptr;
    g_before_frame = nullptr;
  }
};


}  // namespace framegen_demo
