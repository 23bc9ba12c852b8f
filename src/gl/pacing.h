// Present pacing and cadence arithmetic: the wall-clock frame pacer of the
// host frame, the schedule that spreads temporal-blend presents over one
// guest frame interval, and the count of presents per captured guest frame.
// Times are performance-counter ticks of the pacing clock (nanoseconds of the
// monotonic clock unless a test installs its own clock).
#pragma once
#include <cstdint>

// The clock every pacing function reads. Tests install a manual clock; null
// members (or a null clock) fall back to the monotonic clock and real sleeps.
struct PacingClock {
  uint64_t (*counter)(void) = nullptr;    // ticks
  uint64_t (*frequency)(void) = nullptr;  // ticks per second
  void (*sleep_ms)(uint32_t ms) = nullptr;
  void (*sleep_us)(uint32_t us) = nullptr;
};
void pacing_set_clock(const PacingClock* clock);
uint64_t pacing_counter(void);
uint64_t pacing_frequency(void);
void pacing_sleep_ms(uint32_t ms);
void pacing_sleep_us(uint32_t us);

// Next deadline in ticks; 0 = not started.
struct FramePacer {
  uint64_t next_deadline = 0;
};
// Waits until the pacer's deadline and sets the next one (period in ms). The
// first call does not wait; twelve periods late or more resynchronises to now
// without catching up; slightly late returns at once and the following
// deadlines catch the lateness up.
void present_pacer_wait(FramePacer* pacer, double period_ms);

struct TemporalBlendSchedule {
  double capture_end = 0, next_present = 0, capture_start = 0, interval_end = 0;
  double present_period = 0;
  double weight_from = 0, weight_to = 0;
};
void present_blend_schedule_reset(TemporalBlendSchedule* s);
bool present_blend_schedule_set(TemporalBlendSchedule* s, uint64_t now, uint64_t frequency, double capture_rate,
                                double present_rate, double weight_from, double weight_to);
bool present_blend_schedule_start(TemporalBlendSchedule* s, uint64_t now, uint64_t frequency, double capture_rate,
                                  double present_rate);
bool present_blend_schedule_next(TemporalBlendSchedule* s, uint64_t now, uint64_t* present_time, float* weight);
bool present_blend_schedule_due(TemporalBlendSchedule* s, uint64_t now, double limit, uint64_t* present_time);
void present_blend_schedule_skip(TemporalBlendSchedule* s);
uint64_t present_blend_schedule_end(const TemporalBlendSchedule* s);
bool present_blend_needs_capture(bool changed, bool nothing_captured, bool area_dirty, int x, int y, int last_x,
                                 int last_y);

struct CaptureCadence {
  uint32_t presents_since_capture = 0;
  uint32_t presents_per_capture = 1;
  uint32_t captures_seen = 0;
};
void present_capture_cadence_reset(CaptureCadence* c);
// Returns the presents since the capture before this one; the weights span
// this present's share of the capture interval.
uint32_t present_capture_cadence_step(CaptureCadence* c, bool new_capture, double* weight_from,
                                      double* weight_to);
// Whole milliseconds to sleep before a deadline, less one (0 below 2 or past).
int present_ms_until(uint64_t now, uint64_t deadline, uint64_t frequency, uint64_t max_ticks);
