// Dynamic resolution governors driven by scripted samples.
#include "gl/dynres_governor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

constexpr double kP = 1.0 / 60.0;

// Feeds n samples one period apart (interval = stretch x period) starting
// at *t; returns the level after the last one.
int feed(DynresGovernor& g, double* t, int n, double load, double stretch = 1.0) {
  int lv = g.level;
  for (int i = 0; i < n; ++i) {
    *t += kP * stretch;
    DynresSample s{kP, kP * stretch, load * kP, 0};
    lv = g.sample(*t, &s);
  }
  return lv;
}

int feed_rt(DynresGovernorRT& g, double* t, int n, double load, double stretch = 1.0, double bp = 0.0,
            int frames = 1) {
  int lv = g.level;
  for (int i = 0; i < n; ++i) {
    *t += kP * stretch;
    DynresRTSample s{kP, kP * stretch, frames, load * kP * frames, bp * kP * stretch, 0, 0.0};
    lv = g.sample(*t, &s);
  }
  return lv;
}

TEST(DynresGovernor, AreaCostModelAndWindows) {
  // With a share of 0.6, 0.95 at level 4 predicts 0.95 x (0.6 x 9/16 + 0.4) at 3.
  EXPECT_NEAR(dynres_predict_load(0.95, 4, 3, 0.6), 0.7006, 1e-4);
  EXPECT_NEAR(dynres_predict_load(0.5, 0, 3, 0.6), 0.5, 1e-12);
  struct Case {
    double load, stretch;
    int expect_level;
    const char* reason;
  } cases[] = {
      {0.95, 1.2, 3, "busy with late frames"},  // one window of late samples: goes to 3, not lower
      {0.99, 1.2, 3, "busy with late frames"},  // 0.99 -> 0.73 at 3 still fits the 0.8 target
      {0.95, 1.0, 4, "start"},                  // one busy window without late samples is not busy
      {0.60, 1.2, 4, "start"},                  // late but not loaded
  };
  for (const Case& c : cases) {
    DynresGovernor g;
    g.init(nullptr, 1, 4, 4);
    double t = 0;
    EXPECT_EQ(feed(g, &t, 30, c.load, c.stretch), c.expect_level) << c.load;
    EXPECT_EQ(g.windows, 1u);
    EXPECT_STREQ(g.reason, c.reason) << c.load;
  }
  // Two windows above 0.92 without late samples: busy for two windows.
  DynresGovernor g;
  g.init(nullptr, 1, 4, 4);
  double t = 0;
  EXPECT_EQ(feed(g, &t, 60, 0.95), 3);
  EXPECT_STREQ(g.reason, "busy for two windows");
  EXPECT_EQ(g.windows, 2u);
  EXPECT_NEAR(g.verify.predicted, 0.7006, 1e-4);
}

TEST(DynresGovernor, StallHoldsAndDiscardsTheWindow) {
  DynresGovernor g;
  g.init(nullptr, 1, 4, 4);
  double t = 0;
  feed(g, &t, 20, 0.99, 1.2);
  t += 3.0;
  DynresSample stall{kP, 3.0, kP, 0};
  EXPECT_EQ(g.sample(t, &stall), 4);
  EXPECT_STREQ(g.reason, "gap");
  EXPECT_EQ(g.held_windows, 1u);
  EXPECT_NEAR(g.hold_until, t + 1.0, 1e-12);
  // Within the hold nothing accumulates; after it a full window is needed.
  const double resume = t;
  feed(g, &t, 59, 0.99, 1.2);
  EXPECT_GT(t, resume + 1.0);
  EXPECT_EQ(g.level, 4);
  EXPECT_EQ(g.windows, 0u);
  feed(g, &t, 30, 0.99, 1.2);
  EXPECT_EQ(g.level, 3);
}

TEST(DynresGovernor, FailedDownStepIsUndoneAndBlocksDownSteps) {
  DynresGovernor g;
  g.init(nullptr, 1, 4, 4);
  double t = 0;
  ASSERT_EQ(feed(g, &t, 30, 0.95, 1.2), 3);
  // The load does not move: the second window after the step finds the drop missing.
  feed(g, &t, 60, 0.95, 1.2);
  EXPECT_STREQ(g.reason, "down step did not lower the load (not resolution-bound)");
  EXPECT_NEAR(g.mem.down_block_end - t, 30.0, 1e-9);
  EXPECT_EQ(g.undo_target, 4);
  // The undo lands at the first window at least 1 s later; no step while it waits.
  feed(g, &t, 30, 0.95, 1.2);
  EXPECT_EQ(g.level, 3);
  feed(g, &t, 30, 0.95, 1.2);
  EXPECT_EQ(g.level, 4);
  EXPECT_STREQ(g.reason, "undo");
  EXPECT_EQ(g.undos, 1u);
  // Still busy, but down steps are blocked for 30 s.
  feed(g, &t, 30 * 40, 0.95, 1.2);
  EXPECT_EQ(g.level, 4);
  EXPECT_EQ(g.downs, 1u);

  // Block lengths: 30, 60, ... doubling to 480; a failure older than 300 s
  // restarts at the base.
  DynresLevelMemory m;
  m.reset(10, 30);
  struct Step {
    double at, block;
  } steps[] = {{0, 30}, {40, 60}, {110, 120}, {240, 240}, {490, 480}, {700, 480}, {1001, 30}, {1010, 60}};
  for (const Step& s : steps) {
    m.block_down(s.at, 30, 480, 300);
    EXPECT_NEAR(m.down_block_end - s.at, s.block, 1e-9) << s.at;
  }
}

TEST(DynresGovernor, BounceBackoffDoublesAndResets) {
  DynresLevelMemory m;
  m.reset(10, 30);
  struct Step {
    double arrive, leave, block;  // block < 0: no bounce
  } steps[] = {{0, 5, 10}, {20, 25, 20}, {40, 45, 40}, {60, 65, 80}, {100, 105, 160}, {300, 305, 160},
               {500, 511, -1}};
  for (const Step& s : steps) {
    m.arrival[3] = s.arrive;
    const bool bounce = m.leave_down(3, s.leave, 10, 160);
    EXPECT_EQ(bounce, s.block > 0) << s.arrive;
    if (bounce) EXPECT_NEAR(m.up_block_remaining(3, s.leave), s.block, 1e-9);
  }
  // After 60 s at the level the backoff is the base again.
  m.arrival[3] = 1000;
  m.forget_old_arrival(3, 1059, 60, 10);
  EXPECT_EQ(m.backoff[3], 160);
  m.forget_old_arrival(3, 1060, 60, 10);
  EXPECT_EQ(m.backoff[3], 10);
  EXPECT_EQ(m.up_block_remaining(33, 0), 0.0);

  // End to end: an up step on headroom, then a busy relapse within 10 s.
  DynresGovernor g;
  g.init(nullptr, 1, 4, 2);
  double t = 0;
  feed(g, &t, 6 * 30, 0.3);  // 3 s of headroom arms the step
  EXPECT_TRUE(g.armed);
  feed(g, &t, 1, 0.3);
  EXPECT_EQ(g.level, 3);
  EXPECT_STREQ(g.reason, "headroom");
  feed(g, &t, 30 * 3, 0.97, 1.2);
  EXPECT_EQ(g.level, 2);
  EXPECT_EQ(g.relapses, 1u);
  EXPECT_NEAR(g.up_block_remaining(3, t), 10.0, 0.6);
}

TEST(DynresGovernor, ForceHoldAndInit) {
  DynresGovernor g;
  g.init(nullptr, 0, 40, 50);
  EXPECT_EQ(g.floor, 1);
  EXPECT_EQ(g.ceiling, 32);
  EXPECT_EQ(g.level, 32);
  g.init(nullptr, 6, 4, 1);
  EXPECT_EQ(g.floor, 4);
  EXPECT_EQ(g.level, 4);
  g.init(nullptr, 2, 4, 4);
  EXPECT_EQ(g.force(3), 3);
  EXPECT_STREQ(g.reason, "forced");
  double t = 0;
  EXPECT_EQ(feed(g, &t, 120, 0.99, 1.3), 3);
  EXPECT_EQ(g.force(0), 3);
  EXPECT_STREQ(g.reason, "force released");
  EXPECT_EQ(feed(g, &t, 30, 0.99, 1.3), 2);
}

TEST(DynresGovernorRT, OverBudgetSevereMildAndQueue) {
  struct Case {
    double load, bp;
    int windows, expect;
    const char* reason;
  } cases[] = {
      {1.1, 0.0, 1, 3, "render cost over the interval"},
      {0.9, 0.0, 1, 4, "start"},
      {0.9, 0.0, 2, 3, "render cost over budget"},
      {0.5, 0.08, 1, 3, "queue full (render thread behind)"},
      {0.8, 0.0, 4, 4, "start"},
  };
  for (const Case& c : cases) {
    DynresGovernorRT g;
    DynresGovernorRTConfig cfg;
    cfg.fast_descent_probation = 0;
    g.init(&cfg, 1, 4, 4);
    double t = 0;
    EXPECT_EQ(feed_rt(g, &t, 15 * c.windows, c.load, 1.0, c.bp), c.expect) << c.load;
    EXPECT_STREQ(g.reason, c.reason) << c.load;
  }
}

TEST(DynresGovernorRT, FastDescentThinAndGuestBound) {
  // Probation is on from init: load 2.0 at level 8 predicts 2 x 16/64 = 0.5 at 4.
  DynresGovernorRT g;
  g.init(nullptr, 1, 8, 8);
  double t = 0;
  EXPECT_EQ(feed_rt(g, &t, 15, 2.0), 4);
  EXPECT_STREQ(g.reason, "fast descent (predicted from area)");
  EXPECT_EQ(g.fast_descents, 1u);
  // The first window that is not over budget and may decide (the second
  // after the step) ends the probation.
  feed_rt(g, &t, 15, 0.3);
  EXPECT_TRUE(g.probation);
  feed_rt(g, &t, 15, 0.3);
  EXPECT_FALSE(g.probation);
  g.arm_fast_descent();
  EXPECT_TRUE(g.probation);
  EXPECT_LT(g.probation_end, 0);

  // Fewer rendered frames than half the VBlanks never decide.
  DynresGovernorRT thin;
  thin.init(nullptr, 1, 4, 4);
  t = 0;
  for (int i = 0; i < 60; ++i) {
    t += kP;
    DynresRTSample s{kP, kP, i % 3 == 0 ? 1 : 0, 3.0 * kP, 0, 0, 0};
    thin.sample(t, &s);
  }
  EXPECT_EQ(thin.level, 4);
  EXPECT_EQ(thin.thin_windows, 4u);

  // A guest slower than its period with spare render time: guest-bound, never stepped down.
  DynresGovernorRT gb;
  gb.init(nullptr, 1, 4, 4);
  t = 0;
  EXPECT_EQ(feed_rt(gb, &t, 150, 0.9, 1.5), 4);
  EXPECT_EQ(gb.guest_bound_windows, 10u);
  EXPECT_STREQ(gb.reason, "guest-bound (no step)");
}

TEST(DynresGovernorRT, TwoFailedStepsUndoAndBlock) {
  DynresGovernorRT g;
  DynresGovernorRTConfig cfg;
  cfg.fast_descent_probation = 0;
  g.init(&cfg, 1, 4, 4);
  double t = 0;
  ASSERT_EQ(feed_rt(g, &t, 15, 1.1), 3);  // severe: down at once
  feed_rt(g, &t, 30, 1.1);                // verification fails: one strike
  EXPECT_STREQ(g.reason, "down step removed less than predicted (one strike)");
  EXPECT_TRUE(g.strike);
  EXPECT_EQ(g.level, 3);
  feed_rt(g, &t, 15, 1.1);  // still severe: down again
  EXPECT_EQ(g.level, 2);
  feed_rt(g, &t, 30, 1.1);
  EXPECT_STREQ(g.reason, "two down steps did not lower the cost: undone, down steps blocked");
  EXPECT_EQ(g.level, 4);
  EXPECT_EQ(g.undos, 1u);
  EXPECT_NEAR(g.mem.down_block_end - t, 20.0, 1e-9);
  feed_rt(g, &t, 15 * 60, 1.1);
  EXPECT_EQ(g.level, 4);

  // A step that relieved a full queue is not a failure even when the cost stayed.
  DynresGovernorRT q;
  q.init(&cfg, 1, 4, 4);
  t = 0;
  ASSERT_EQ(feed_rt(q, &t, 15, 0.5, 1.0, 0.08), 3);
  feed_rt(q, &t, 30, 0.5);
  EXPECT_FALSE(q.strike);
  EXPECT_EQ(q.level, 3);

  // A working step teaches the share: load 1.1 at 4 -> 0.6 at 3.
  DynresGovernorRT l;
  l.init(&cfg, 1, 4, 4);
  t = 0;
  feed_rt(l, &t, 15, 1.1);
  feed_rt(l, &t, 30, 0.6);
  const double r = std::clamp((0.6 / 1.1 - 1.0) / (9.0 / 16.0 - 1.0), 0.1, 0.95);
  EXPECT_NEAR(l.scaled_share, 0.8 + (r - 0.8) * 0.3, 1e-6);
}

TEST(DynresGovernorRT, HeadroomStepsUpAfterThreeSeconds) {
  DynresGovernorRT g;
  g.init(nullptr, 1, 4, 2);
  double t = 0;
  // 0.3 at 2 predicts 0.3 x (0.8 x 9/4 + 0.2) = 0.6 at 3: qualifies.
  feed_rt(g, &t, 15 * 11, 0.3);
  EXPECT_EQ(g.level, 2);
  feed_rt(g, &t, 15, 0.3);
  EXPECT_EQ(g.level, 3);
  EXPECT_STREQ(g.reason, "headroom");
  EXPECT_FALSE(g.probation);
  // Back-pressure blocks the headroom.
  DynresGovernorRT b;
  b.init(nullptr, 1, 4, 2);
  t = 0;
  feed_rt(b, &t, 15 * 20, 0.3, 1.0, 0.02);
  EXPECT_EQ(b.level, 2);
}

}  // namespace
