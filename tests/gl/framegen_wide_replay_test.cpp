// Native-wide generated frames of the replay method are drawn over the
// held picture, not over what the guest drew into the surface since.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "framegen_wide_frames.h"

namespace {

// The present log reads the picture's centre pixel (read once per process).
const int kProbe = (setenv("PSX_GL_PRESENT_PROBE", "1", 1), 0);

// The replay method with a native-wide display: up to eleven generated
// frames per real one (60 Hz panel, 5 Hz guest: slow enough for a software
// GL under load to draw more than the first of them in time); right after each
// present the guest paints the surface it just showed magenta. Generated
// frames drawn after that must still show the held picture (its green rows)
// under the replayed triangle, never the magenta.
TEST(FramegenWideReplay, GeneratedFramesDrawOverTheHeldPicture) {
  GLT_START_OR_SKIP(1);  // a small window: cheap frames on a software GL
  fgw::begin(60.0, 5.0);
  const GlFramegenCounters c0 = gl_framegen_counters();
  const uint64_t log0 = present_log_total();
  ASSERT_EQ(gl_render_thread_start(2), 1);
  const RendererOps& ops = *gl_get_ops_table();
  for (int n = 0; n < 10; ++n) {
    const int x = (n & 1) * 320;
    fgw::draw_and_present(ops, n);
    ops.select_wide(x);
    ops.wide_fill_rows(x, 0, 240, 0x7C1F);
    ops.deselect_wide();
    gl_render_thread_frame_end();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  fgw::end();
  const GlFramegenCounters c = gl_framegen_counters();
  const uint64_t plans = c.plans - c0.plans, generated = c.generated - c0.generated;
  char reason[96];
  gl_framegen_last_reason(reason, sizeof reason);
  std::printf("plans %llu, generated %llu, last reason '%s'\n", (unsigned long long)plans,
              (unsigned long long)generated, reason);
  EXPECT_GT(plans, 3u);
  EXPECT_GT(generated, plans);  // frames after the first of a plan were drawn
  // The centre of every presented picture (the display's column 160, row
  // 120: the surface's green rows, away from the triangle).
  int magenta = 0, background = 0;
  for (uint64_t i = log0; i < present_log_total(); ++i) {
    PresentLogRecord r;
    if (!present_log_get(i, &r)) continue;
    magenta += r.r > 200 && r.g < 40 && r.b > 200;
    background += r.r < 40 && r.g > 200 && r.b < 40;
  }
  EXPECT_EQ(magenta, 0);
  EXPECT_GE(static_cast<uint64_t>(background), generated);
}

}  // namespace
