// The frame pacer on a manual clock, the temporal-blend schedule and the
// capture cadence.
#include <gtest/gtest.h>

#include "gl/pacing.h"

namespace {

// A clock of microsecond ticks: every read advances it by 5 us (the spin
// makes progress), every sleep by its length.
struct ManualClock {
  static inline uint64_t now = 0;
  static inline uint64_t slept_ms = 0;
  static inline int sleeps = 0;
  static uint64_t counter() { return now += 5; }
  static uint64_t frequency() { return 1000000; }
  static void sleep_ms(uint32_t ms) {
    now += uint64_t{ms} * 1000;
    slept_ms += ms;
    ++sleeps;
  }
  static void install() {
    now = 1000000;
    slept_ms = 0;
    sleeps = 0;
    PacingClock c;
    c.counter = counter;
    c.frequency = frequency;
    c.sleep_ms = sleep_ms;
    pacing_set_clock(&c);
  }
};

class Pacer : public ::testing::Test {
 protected:
  void SetUp() override { ManualClock::install(); }
  void TearDown() override { pacing_set_clock(nullptr); }
};

}  // namespace

TEST_F(Pacer, FirstCallReturnsAtOnceThenDeadlinesAdvanceByOnePeriod) {
  FramePacer p;
  const uint64_t start = ManualClock::now;
  present_pacer_wait(&p, 10.0);  // 10,000 ticks
  EXPECT_EQ(ManualClock::sleeps, 0);
  EXPECT_LT(ManualClock::now - start, 100u);
  const uint64_t d1 = p.next_deadline;
  EXPECT_NEAR(static_cast<double>(d1), static_cast<double>(start + 10000), 10);
  // On time: sleeps in whole milliseconds, spins the rest, wakes at d1.
  present_pacer_wait(&p, 10.0);
  EXPECT_GE(ManualClock::now, d1);
  EXPECT_LT(ManualClock::now, d1 + 20);
  EXPECT_GE(ManualClock::slept_ms, 8u);
  EXPECT_EQ(p.next_deadline, d1 + 10000);  // from the deadline, not the wake-up
}

TEST_F(Pacer, StallOfThirteenPeriodsResynchronisesElevenCatchesUp) {
  FramePacer p;
  present_pacer_wait(&p, 10.0);
  const uint64_t d = p.next_deadline;
  // 13 periods late: no wait, the next deadline counts from now.
  ManualClock::now = d + 13 * 10000;
  present_pacer_wait(&p, 10.0);
  EXPECT_EQ(ManualClock::sleeps, 0);
  EXPECT_GE(p.next_deadline, d + 14 * 10000);
  EXPECT_LT(p.next_deadline, d + 14 * 10000 + 20);

  // 11 periods late: no wait, the deadline advances by one period and the
  // next calls return at once until the deadlines have caught up.
  const uint64_t d2 = p.next_deadline;
  ManualClock::now = d2 + 11 * 10000;
  present_pacer_wait(&p, 10.0);
  EXPECT_EQ(p.next_deadline, d2 + 10000);
  int immediate = 0;
  for (int i = 0; i < 20 && ManualClock::sleeps == 0; ++i) {
    present_pacer_wait(&p, 10.0);
    if (ManualClock::sleeps == 0) ++immediate;
  }
  EXPECT_EQ(immediate, 11);  // deadlines d2 + 1..11 periods have passed: the pacer sleeps again after them
}

TEST_F(Pacer, ZeroPeriodNeverWaits) {
  FramePacer p;
  for (int i = 0; i < 5; ++i) present_pacer_wait(&p, 0.0);
  EXPECT_EQ(ManualClock::sleeps, 0);
}

TEST(BlendSchedule, ThirtyCapturesSixtyPresentsBlendAtTheMiddleAndTheEnd) {
  TemporalBlendSchedule s;
  const uint64_t f = 600000;  // ticks per second: 20,000 per capture, 10,000 per present
  ASSERT_TRUE(present_blend_schedule_set(&s, 1000000, f, 30, 60, 0.0, 1.0));
  uint64_t t = 0;
  float a = -1;
  ASSERT_TRUE(present_blend_schedule_next(&s, 1000000, &t, &a));
  EXPECT_EQ(t, 1010000u);
  EXPECT_FLOAT_EQ(a, 0.5f);
  ASSERT_TRUE(present_blend_schedule_next(&s, t, &t, &a));
  EXPECT_EQ(t, 1020000u);
  EXPECT_FLOAT_EQ(a, 1.0f);
  EXPECT_FALSE(present_blend_schedule_next(&s, t, &t, &a));
  EXPECT_EQ(present_blend_schedule_end(&s), 1020000u);
  // The next interval continues seamlessly.
  ASSERT_TRUE(present_blend_schedule_set(&s, 1020000, f, 30, 60, 0.0, 1.0));
  ASSERT_TRUE(present_blend_schedule_next(&s, 1020000, &t, &a));
  EXPECT_EQ(t, 1030000u);
  EXPECT_FLOAT_EQ(a, 0.5f);
  // A guest frame five capture periods late restarts at now.
  ASSERT_TRUE(present_blend_schedule_set(&s, 1040000 + 5 * 20000, f, 30, 60, 0.0, 1.0));
  ASSERT_TRUE(present_blend_schedule_next(&s, 1140000, &t, &a));
  EXPECT_EQ(t, 1150000u);
  // Equal rates: one present at the end with alpha 1.
  present_blend_schedule_reset(&s);
  ASSERT_TRUE(present_blend_schedule_start(&s, 1000000, f, 60, 60));
  ASSERT_TRUE(present_blend_schedule_next(&s, 1000000, &t, &a));
  EXPECT_EQ(t, 1010000u);
  EXPECT_FLOAT_EQ(a, 1.0f);
  EXPECT_FALSE(present_blend_schedule_next(&s, t, &t, &a));
}

TEST(BlendSchedule, RefusesRatesOutsideTheRules) {
  struct Case {
    double capture, present;
    uint64_t f;
    bool ok;
  } cases[] = {{60, 50, 1000000, false},  {0.5, 60, 1000000, false}, {30, 1001, 1000000, false},
               {30, 60, 40, false},        {30, 60, 0, false},        {1, 1000, 1000, true}};
  for (const Case& c : cases) {
    TemporalBlendSchedule s;
    s.capture_end = 5;
    EXPECT_EQ(present_blend_schedule_set(&s, 100, c.f, c.capture, c.present, 0, 1), c.ok)
        << c.capture << " " << c.present << " " << c.f;
    if (!c.ok) EXPECT_EQ(s.capture_end, 0.0);
  }
}

TEST(BlendSchedule, DueSkipsMissedSlotsWithoutAdvancing) {
  TemporalBlendSchedule s;
  ASSERT_TRUE(present_blend_schedule_set(&s, 0 + 1000, 1000, 10, 100, 0, 1));  // Q = 10 ticks
  uint64_t t = 0;
  EXPECT_FALSE(present_blend_schedule_due(&s, 1005, 2000, &t));  // first slot at 1010
  EXPECT_TRUE(present_blend_schedule_due(&s, 1047, 2000, &t));
  EXPECT_EQ(t, 1040u);  // 1010..1030 skipped
  EXPECT_TRUE(present_blend_schedule_due(&s, 1047, 2000, &t));
  EXPECT_EQ(t, 1040u);  // not advanced until skip
  present_blend_schedule_skip(&s);
  EXPECT_FALSE(present_blend_schedule_due(&s, 1047, 2000, &t));
  EXPECT_TRUE(present_blend_needs_capture(false, false, false, 1, 0, 0, 0));
  EXPECT_FALSE(present_blend_needs_capture(false, false, false, 3, 4, 3, 4));
}

TEST(CaptureCadence, CountsPresentsPerCaptureAndStepsTheWeights) {
  CaptureCadence c;
  double a = -1, b = -1;
  EXPECT_EQ(present_capture_cadence_step(&c, true, &a, &b), 0u);
  EXPECT_EQ(c.presents_per_capture, 1u);
  EXPECT_DOUBLE_EQ(a, 0.0);
  EXPECT_DOUBLE_EQ(b, 1.0);
  present_capture_cadence_step(&c, false, &a, &b);
  // Two presents for the first capture: from now on 0..0.5 and 0.5..1.
  present_capture_cadence_step(&c, true, &a, &b);
  EXPECT_EQ(c.presents_per_capture, 2u);
  EXPECT_DOUBLE_EQ(a, 0.0);
  EXPECT_DOUBLE_EQ(b, 0.5);
  present_capture_cadence_step(&c, false, &a, &b);
  EXPECT_DOUBLE_EQ(a, 0.5);
  EXPECT_DOUBLE_EQ(b, 1.0);
  // Six presents count as four: steps of 0.25, then stuck at 1.
  for (int i = 0; i < 4; ++i) present_capture_cadence_step(&c, false, &a, &b);
  present_capture_cadence_step(&c, true, &a, &b);
  EXPECT_EQ(c.presents_per_capture, 4u);
  EXPECT_DOUBLE_EQ(b, 0.25);
  for (int i = 0; i < 5; ++i) present_capture_cadence_step(&c, false, &a, &b);
  EXPECT_DOUBLE_EQ(a, 1.0);
  EXPECT_DOUBLE_EQ(b, 1.0);
  EXPECT_EQ(present_capture_cadence_step(nullptr, true, &a, &b), 0u);
  EXPECT_EQ(present_ms_until(0, 5000, 1000, 100000), 4999);
  EXPECT_EQ(present_ms_until(0, 1, 1000, 100000), 0);
  EXPECT_EQ(present_ms_until(10, 5, 1000, 100000), 0);
}
