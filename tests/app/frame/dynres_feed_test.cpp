// The dynamic-resolution frame feed over scripted frames: reasons and holds,
// the governor switch, the present-work share and the trace.
#include "app/frame/dynres_feed.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "app/frame/host_frame.h"
#include "gl/dynres_control.h"
#include "gl/framegen_control.h"
#include "support/temp_dir.h"

namespace {

constexpr uint64_t kFreq = 1000000;  // microsecond ticks
constexpr double kPeriodMs = 1000.0 / 60.0;

struct FeedTest : ::testing::Test {
  DynresFeedInput in;
  void SetUp() override {
    dynres_feed_reset();
    dynres_set_render_thread_mode(0);
    DynresRun& run = dynres_run();
    run = DynresRun{};
    run.enabled = 1;
    run.floor = 1;
    run.ceiling = 4;
    dynres_gov_configure(nullptr, 1, 4, 4);
    dynres_gov_rt_configure(nullptr, 1, 4, 4);
    in = DynresFeedInput{};
    in.now = 1000 * kFreq;
    in.freq = kFreq;
    in.period_ms = kPeriodMs;
    in.game_entered = 1;
    DynresFeedOutcome o;
    dynres_feed_step(in, &o);
    EXPECT_TRUE(o.baseline_only);
  }
  void TearDown() override {
    DynresRun& run = dynres_run();
    if (run.trace) std::fclose(run.trace);
    run = DynresRun{};
    dynres_set_render_thread_mode(0);
  }
  // One frame a period later; render-thread frames each cost 8 ms.
  DynresFeedOutcome frame() {
    in.now += static_cast<uint64_t>(kPeriodMs * 1000);
    if (in.render_thread) {
      in.cost.frames += 1;
      in.cost.frame_ns += 8000000;
      in.cost.cpu_ns += 8000000;
    }
    DynresFeedOutcome o;
    dynres_feed_step(in, &o);
    return o;
  }
  double t() const { return static_cast<double>(in.now) / kFreq; }
  // Six seconds of light frames (2 ms of work, the rest asleep in pacing):
  // past the hold that follows the game's entry.
  void pass_the_entry_hold() {
    for (int i = 0; i < 360; ++i) {
      in.timing[0] += static_cast<uint64_t>((kPeriodMs - 2.0) * 1000);
      frame();
    }
  }
};

TEST_F(FeedTest, ReasonsAndHolds) {
  struct Step {
    const char* what;
    void (*set)(DynresFeedInput&);
    const char* reason;
    double hold;
    bool unreliable;
  } steps[] = {
      {"game entry (first frame after entry)", [](DynresFeedInput&) {}, "game entry", 5.0, false},
      {"steady", [](DynresFeedInput&) {}, nullptr, 0.0, false},
      {"boot", [](DynresFeedInput& i) { i.game_entered = 0; }, "boot", 0.0, true},
      {"entered again", [](DynresFeedInput& i) { i.game_entered = 1; }, "game entry", 5.0, false},
      {"24-bit or no display", [](DynresFeedInput& i) { i.display_off = 1; }, "FMV or no display", 1.0, true},
      {"fast-forward", [](DynresFeedInput& i) { i.display_off = 0, i.turbo = 1; }, "fast-forward", 1.0, true},
      {"movie decoding", [](DynresFeedInput& i) { i.turbo = 0, i.mdec_active = 1; }, "FMV or no display", 1.0, true},
      {"overlay compile", [](DynresFeedInput& i) { i.mdec_active = 0, i.overlay_compile = 1; }, "overlay compile",
       1.0, true},
      {"resimulation", [](DynresFeedInput& i) { i.overlay_compile = 0, i.resim = 1; }, "resim", 1.0, true},
      {"first drawable size", [](DynresFeedInput& i) { i.resim = 0, i.drawable_w = 1280, i.drawable_h = 960; },
       nullptr, 0.0, false},
      {"same size", [](DynresFeedInput&) {}, nullptr, 0.0, false},
      {"resize", [](DynresFeedInput& i) { i.drawable_w = 1600; }, "window resize", 1.0, false},
      {"after the resize", [](DynresFeedInput&) {}, nullptr, 0.0, false},
  };
  // The first frame of the fixture was a baseline: the game was entered
  // before it, so its first real frame is the entry.
  for (const Step& s : steps) {
    s.set(in);
    const DynresFeedOutcome o = frame();
    if (s.reason)
      EXPECT_STREQ(o.reason, s.reason) << s.what;
    else
      EXPECT_EQ(o.reason, nullptr) << s.what;
    EXPECT_EQ(o.hold, s.hold) << s.what;
    EXPECT_EQ(o.unreliable, s.unreliable) << s.what;
    // Holds only ever extend the governor's hold end.
    if (s.hold > 0) EXPECT_GE(dynres_main_governor().hold_until, t() + s.hold - 1e-9) << s.what;
  }
}

TEST_F(FeedTest, SavestateHoldOnBothPaths) {
  frame();  // game entry
  // Main-thread path: the governor holds for the whole 2 s.
  dynres_feed_set_savestate_hold(2.0);
  DynresFeedOutcome o = frame();
  EXPECT_STREQ(o.reason, "savestate load");
  EXPECT_EQ(o.hold, 2.0);
  EXPECT_TRUE(o.calm);
  EXPECT_GE(dynres_main_governor().hold_until, t() + 2.0 - 1e-9);

  // Render-thread path in steady play: windows reset, and a calm entry cuts the hold to 0.5 s.
  in.render_thread = 1;
  o = frame();
  EXPECT_STREQ(o.reason, "render thread started");
  EXPECT_EQ(o.hold, 1.0);
  EXPECT_TRUE(o.render_thread);
  for (int i = 0; i < 70; ++i) frame();  // past the 1 s hold of the switch
  DynresGovernorRT& g = dynres_rt_governor();
  g.probation = false;
  dynres_feed_set_savestate_hold(2.0);
  o = frame();
  EXPECT_STREQ(o.reason, "savestate load");
  EXPECT_TRUE(o.calm);
  EXPECT_EQ(o.hold, 0.5);
  EXPECT_NEAR(g.hold_until, t() + 0.5, 1e-9);
  EXPECT_TRUE(g.probation);  // windows reset: the fast descent is armed again
  EXPECT_EQ(g.win_samples, 0);
  // A save-state hold during an unreliable frame is not calm.
  in.turbo = 1;
  dynres_feed_set_savestate_hold(2.0);
  o = frame();
  EXPECT_FALSE(o.calm);
  EXPECT_EQ(o.hold, 2.0);
}

TEST_F(FeedTest, GameEntryOnTheRenderThreadPathIsCutToHalfASecond) {
  in.game_entered = 0;
  in.render_thread = 1;
  DynresFeedOutcome o = frame();
  EXPECT_STREQ(o.reason, "boot");
  EXPECT_EQ(o.hold, 1.0);  // the governor switch holds at least 1 s
  in.game_entered = 1;
  o = frame();
  EXPECT_STREQ(o.reason, "game entry");
  EXPECT_TRUE(o.calm);
  EXPECT_EQ(o.hold, 0.5);
  EXPECT_STREQ(dynres_run().reason, "game entry");
  // Stopping the render thread hands over to the main governor with a 1 s hold.
  in.render_thread = 0;
  o = frame();
  EXPECT_STREQ(o.reason, "render thread stopped");
  EXPECT_EQ(o.hold, 1.0);
  EXPECT_FALSE(o.render_thread);
  EXPECT_EQ(dynres_render_thread_mode(), 0);
}

TEST_F(FeedTest, ThreePresentsRemoveTwoThirdsOfThePresentWork) {
  frame();
  // One interval with three presents costing 3 ms of present work in all,
  // 2 ms of swaps, 1 ms of render passes and 4 ms asleep in pacing.
  in.timing[0] += 4000;
  in.timing[1] += 1000;
  in.timing[2] += 3000;
  in.timing[3] += 2000;
  in.timing[4] += 3;
  in.timing[5] += 3;
  const DynresFeedOutcome o = frame();
  EXPECT_NEAR(o.extra, 0.002, 1e-12);
  EXPECT_NEAR(o.work, kPeriodMs / 1000 - 0.004 - 0.001 - 0.002 - 0.002, 1e-6);
  // One present: nothing extra.
  in.timing[2] += 3000;
  in.timing[4] += 1;
  EXPECT_EQ(frame().extra, 0.0);
}

TEST_F(FeedTest, TraceLines) {
  tw_test::TempDir dir;
  const std::string path = (dir.path() / "trace.csv").string();
  DynresRun& run = dynres_run();
  run.trace = std::fopen(path.c_str(), "w");
  ASSERT_NE(run.trace, nullptr);
  run.trace_start = t();
  for (int i = 0; i < 5 * 60 + 1; ++i) frame();  // past the game-entry hold
  // A level step recorded by the last apply.
  run.step_pending = 1;
  run.step_from = 4;
  run.step_to = 3;
  run.step_ms = 1.25;
  frame();
  EXPECT_EQ(run.step_pending, 0);
  // Busy windows: the busy time is the whole interval (nothing subtracted).
  for (int i = 0; i < 30; ++i) frame();
  // The render thread starts (without GL the current scale reads 0, so the
  // governor starts at its floor) and holds 1 s before its first window.
  in.render_thread = 1;
  for (int i = 0; i < 60 + 16; ++i) frame();
  std::fclose(run.trace);
  run.trace = nullptr;
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string text = ss.str();
  std::istringstream lines(text);
  std::string l1, l2, l3, l4, l5;
  std::getline(lines, l1);
  std::getline(lines, l2);
  std::getline(lines, l3);
  std::getline(lines, l4);
  std::getline(lines, l5);
  EXPECT_EQ(l1.substr(l1.find(',')), ",3,,,,step 4->3 1.25 ms interval 16.67 ms") << text;
  EXPECT_EQ(l2.substr(l2.find(',')), ",4,1.000,0,60.00,") << text;
  EXPECT_EQ(l3, "# render thread: t_s,level,load,bp_share,guest_hz,cpu_ms,gpu_ms,guest_bound,decision") << text;
  EXPECT_EQ(l4.substr(l4.find(',')), ",1,0.480,0.000,60.00,8.00,0.00,0,") << text;
}

TEST_F(FeedTest, RenderThreadStepsPauseFrameGeneration) {
  frame();
  in.render_thread = 1;
  frame();
  // Without GL the switch starts the governor at its floor; start it at 4 instead.
  dynres_gov_rt_configure(nullptr, 1, 4, 4);
  frame_generation(1);
  const uint64_t before = framegen_hold_until_ns();
  // 24 ms of render-thread cost per 16.7 ms frame: severe, one step down.
  int level = 4;
  for (int i = 0; i < 40 && level == 4; ++i) {
    in.cost.frame_ns += 16000000;
    level = frame().level;
  }
  EXPECT_LT(level, 4);
  EXPECT_STREQ(framegen_hold_reason(), "dynres stepped down");
  EXPECT_GT(framegen_hold_until_ns(), before);
  frame_generation(0);
}

}  // namespace

namespace {

// A slot load reaches the feed through the host frame's post-load step.
TEST_F(FeedTest, SlotLoadHoldsThroughTheHostFrame) {
  frame();  // game entry
  host_frame_after_state_load();
  const DynresFeedOutcome o = frame();
  EXPECT_STREQ(o.reason, "savestate load");
  EXPECT_EQ(o.hold, 2.0);
}

}  // namespace

// Frames slower than the panel with the drawing done inside the swap (a
// rasteriser on the CPU draws there): the governor sees that cost, steps
// down within a few seconds and does not take the slow frames for stalls.
// A stall of the host with little work in it is still held.
TEST_F(FeedTest, SlowFramesWhoseCostIsInTheSwapStepDown) {
  const struct {
    const char* name;
    double interval_ms, swap_ms;
    bool steps_down;
  } cases[] = {
      {"2.5 frames/s, the drawing in the swap", 400.0, 390.0, true},
      {"20 frames/s, the drawing in the swap", 50.0, 45.0, true},
      {"a panel-paced frame waiting in the swap", kPeriodMs, kPeriodMs - 2.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    pass_the_entry_hold();
    int level = 4;
    for (int i = 0; i < 120 && level == 4; ++i) {
      in.now += static_cast<uint64_t>(c.interval_ms * 1000);
      in.timing[3] += static_cast<uint64_t>(c.swap_ms * 1000);
      in.timing[4] += 1;
      in.timing[5] += 1;
      DynresFeedOutcome o;
      dynres_feed_step(in, &o);
      level = o.level;
    }
    EXPECT_EQ(level < 4, c.steps_down) << dynres_main_governor().reason;
  }
  // Three seconds with nothing drawn or run: a stall, held, no step.
  TearDown();
  SetUp();
  pass_the_entry_hold();
  in.now += 3 * kFreq;
  DynresFeedOutcome o;
  dynres_feed_step(in, &o);
  EXPECT_EQ(o.level, 4);
  EXPECT_STREQ(dynres_main_governor().reason, "gap");
}
