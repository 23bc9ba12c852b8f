// Dynamic resolution set-up, forcing, the trace file and the status report
// on the offscreen GL driver.
#include "gl/dynres_control.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "gl/framegen_control.h"
#include "gl/gl_internal.h"
#include "gl/gl_scale_switch.h"
#include "gl_harness.h"
#include "support/temp_dir.h"

namespace {

// Checks how dynamic resolution is set up from its settings and environment, how a forced level
// holds, and what the status and trace report. Each fixture test starts GL at a scale, which
// becomes the ceiling when the feature is on, then runs the set-up and reads its printed line.
// Samples go through the governor step, and the level it returns is applied to the GL scale. This
// state is global, so the tear-down clears the inputs before it runs the set-up again.
struct DynresControl : ::testing::Test {
  void TearDown() override {
    ::unsetenv("PSX_DYNRES_FORCE");
    ::unsetenv("PSX_DYNRES_TRACE");
    dynres_set_init_settings(nullptr);
    set_dynamic_resolution(0);
    dynres_init();
  }
  static std::string init_line(const DynresInitSettings& s) {
    dynres_set_init_settings(&s);
    testing::internal::CaptureStdout();
    dynres_init();
    return testing::internal::GetCapturedStdout();
  }
};

TEST(DynresFloor, FromTheMinimumAndTheBaseLines) {
  // The floor is the minimum line count over the base lines, rounded up and capped at the ceiling:
  // 721 / 240 gives 4, while 2160 / 240 = 9 is cut to 4. A minimum of -1 takes the preset if there
  // is one, otherwise the display lines (1080 / 240 = 4.5, so 5). Base lines of 0 count as 240.
  struct Case {
    int32_t min, preset, display, base, ceiling, floor;
  } cases[] = {
      {1, 0, 0, 240, 4, 1},      {720, 0, 0, 240, 4, 3},    {721, 0, 0, 240, 8, 4},
      {200, 0, 0, 240, 4, 1},    {-1, 0, 1080, 240, 8, 5},  {-1, 720, 1080, 240, 8, 3},
      {-1, 0, 0, 240, 4, 1},     {2160, 0, 0, 240, 4, 4},   {720, 0, 0, 0, 4, 3},
      {1080, 0, 0, 480, 8, 3},
  };
  for (const Case& c : cases) {
    DynresInitSettings s;
    s.min_code = c.min;
    s.preset_code = c.preset;
    s.display_lines = c.display;
    s.base_lines = c.base;
    EXPECT_EQ(dynres_floor_for(s, c.ceiling), c.floor) << c.min << " " << c.preset;
  }
}

TEST_F(DynresControl, OffAtOneXAndInertWhenFloorIsCeiling) {
  GLT_START_OR_SKIP(1);
  DynresInitSettings s;
  s.requested = 1;
  set_dynamic_resolution(1);
  EXPECT_EQ(init_line(s),
            "tarnwheel: dynamic resolution off: the internal scale is fixed here (1x, the high-resolution window, or "
            "dual raster)\n");
  s.requested = 0;
  EXPECT_EQ(init_line(s), "");

  GLT_START_OR_SKIP(2);
  ASSERT_EQ(set_dynamic_resolution(1), 2);
  s.requested = 1;
  // 480 lines over 240 per step is 2x, already the ceiling, so no level is left to move to.
  s.min_code = 480;
  EXPECT_EQ(init_line(s), "tarnwheel: dynamic resolution inert (floor = ceiling): 2x..2x (480..480 lines)\n");
  int enabled = -1, level = 0, floor = 0, ceiling = 0;
  dynres_video_info(&enabled, &level, &floor, &ceiling);
  EXPECT_EQ(enabled, 0);
  EXPECT_EQ(level, 2);
  EXPECT_EQ(floor, 0);
  EXPECT_EQ(ceiling, 2);
  EXPECT_EQ(dynres_force(1), -1);
  // The governors never move.
  double t = 0;
  // Load 0.99 with intervals 1.3 periods long would make a governor with room below step down
  // within one window of 30 samples; here 600 must change nothing.
  for (int i = 0; i < 600; ++i) {
    t += 1.0 / 60;
    DynresSample smp{1.0 / 60, 1.3 / 60, 0.99 / 60, 0};
    dynres_apply_level(dynres_gov_step(t, &smp));
  }
  EXPECT_EQ(glr::g.scale, 2);
}

TEST_F(DynresControl, ForcedLevelTraceAndStatus) {
  GLT_START_OR_SKIP(4);
  ASSERT_EQ(set_dynamic_resolution(1), 4);
  tw_test::TempDir dir;
  // Both variables have to be set before the set-up runs, since the forced level is already in
  // effect when it returns.
  const std::string trace = (dir.path() / "dynres.csv").string();
  ::setenv("PSX_DYNRES_FORCE", "3", 1);
  ::setenv("PSX_DYNRES_TRACE", trace.c_str(), 1);
  DynresInitSettings s;
  s.requested = 1;
  s.min_code = 480;
  EXPECT_EQ(init_line(s), "tarnwheel: dynamic resolution on: 2x..4x (480..960 lines)\n");
  EXPECT_EQ(glr::g.scale, 3);
  EXPECT_EQ(dynres_main_governor().forced, 3);
  EXPECT_EQ(dynres_rt_governor().level, 3);
  double t = 0;
  for (int i = 0; i < 300; ++i) {
    t += 1.0 / 60;
    DynresSample smp{1.0 / 60, 1.3 / 60, 0.99 / 60, 0};
    dynres_apply_level(dynres_gov_step(t, &smp));
  }
  EXPECT_EQ(glr::g.scale, 3);
  // Releasing through the debug command: the level stays until the governor moves.
  EXPECT_EQ(dynres_force(0), 3);
  EXPECT_EQ(dynres_main_governor().forced, 0);
  EXPECT_EQ(dynres_force(2), 2);
  EXPECT_EQ(glr::g.scale, 2);
  EXPECT_EQ(dynres_run().step_pending, 1);
  EXPECT_EQ(dynres_run().step_from, 3);
  EXPECT_EQ(dynres_run().step_to, 2);
  EXPECT_GT(dynres_run().switch_s, 0.0);

  char buf[2048];
  const int n = dynres_status_json(buf, sizeof buf);
  const std::string j(buf);
  EXPECT_EQ(n, static_cast<int>(j.size()));
  EXPECT_EQ(j.rfind("\"enabled\":1,\"requested\":1,\"ceiling\":4,\"floor\":2,\"level\":2,\"internal_lines\":480,"
                    "\"forced\":2,",
                    0),
            0u)
      << j;
  EXPECT_NE(j.find("\"last_reason\":\"forced\""), std::string::npos);
  // The two steps are 4 to 3 during set-up and 3 to 2 just now; releasing the force moved nothing
  // and is not counted.
  EXPECT_NE(j.find("\"steps\":2,"), std::string::npos);
  EXPECT_NE(j.find("\"last_from\":3,\"last_to\":2,"), std::string::npos);
  EXPECT_NE(j.find("\"up_blocked\":{}"), std::string::npos);
  EXPECT_EQ(j.find("\"mode\""), std::string::npos);
  dynres_set_render_thread_mode(1);
  dynres_status_json(buf, sizeof buf);
  EXPECT_EQ(std::string(buf).rfind("\"mode\":\"render_thread\",\"enabled\":1,", 0), 0u);
  EXPECT_NE(std::string(buf).find("\"budget\":0.850,"), std::string::npos);
  EXPECT_NE(std::string(buf).find("\"descent_armed\":1"), std::string::npos);
  // The tear-down does not call this, so the mode is put back here.
  dynres_set_render_thread_mode(0);

  // The caller's format has to follow the column order of the header. Comparing the whole file
  // also shows that the forced steps and the 300 samples above wrote no rows, and that a row can
  // be read while the trace is still in use.
  dynres_trace("%.3f,%d,%.3f,%d,%.2f,%s\n", 0.5, 2, 0.9, 3, 59.94, "busy with late frames");
  std::ifstream in(trace);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "t_s,level,load,late,vblank_hz,decision\n0.500,2,0.900,3,59.94,busy with late frames\n");
}

}  // namespace
