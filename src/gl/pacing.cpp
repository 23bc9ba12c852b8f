/*
 * Paces host frames against a tick clock and works out when blended presents fall due and how much
 * weight each carries. The replaceable clock drives present_pacer_wait directly, while the
 * schedule functions take their times from the caller and keep state only in the struct passed in.
 * Each set call moves a schedule to an interval, whose slots due reports and next or skip
 * consumes. The cadence step counts presents instead of reading time.
 */
#include "gl/pacing.h"

#include <algorithm>
#include <cmath>

#include "platform/clock.h"
#include "util/host_time.h"

namespace {

PacingClock g_clock;

uint64_t monotonic_ns() { return platform_clock_ns(); }
uint64_t ns_frequency() { return 1000000000ull; }

double clamp01(double v) { return v < 0 ? 0 : v > 1 ? 1 : v; }

}  // namespace

// The struct is copied, so the caller's own may go away. Each null member falls back separately,
// so a custom counter without a frequency is read as nanoseconds.
void pacing_set_clock(const PacingClock* clock) { g_clock = clock ? *clock : PacingClock{}; }

uint64_t pacing_counter(void) { return g_clock.counter ? g_clock.counter() : monotonic_ns(); }

uint64_t pacing_frequency(void) { return g_clock.frequency ? g_clock.frequency() : ns_frequency(); }

void pacing_sleep_ms(uint32_t ms) {
  if (g_clock.sleep_ms)
    g_clock.sleep_ms(ms);
  else
    host_time_sleep_ms(ms);
}

void pacing_sleep_us(uint32_t us) {
  if (g_clock.sleep_us)
    g_clock.sleep_us(us);
  else
    host_time_sleep_us(us);
}

void present_pacer_wait(FramePacer* pacer, double period_ms) {
  if (!pacer) return;
  const uint64_t f = pacing_frequency();
  uint64_t t = pacing_counter();
  const uint64_t P = period_ms > 0 ? static_cast<uint64_t>(period_ms / 1000.0 * static_cast<double>(f)) : 0;
  const uint64_t D = pacer->next_deadline;
  if (D == 0 || t >= D + 12 * P) {
    // First call, or so late that catching up would run a burst of frames.
    pacer->next_deadline = t + P;
    return;
  }
  if (t < D) {
    for (;;) {
      // Capping the wait at one period bounds each sleep. It stops a millisecond short and the
      // loop below spins out the rest: 5 ms left sleeps 4, then r is at most 1.
      const uint64_t r = std::min(D - t, P) * 1000 / f;
      if (r <= 1) break;
      pacing_sleep_ms(static_cast<uint32_t>(r - 1));
      t = pacing_counter();
      if (t >= D) break;
    }
    while (t < D) t = pacing_counter();
  }
  // Deadlines advance from the previous deadline, not from the wake-up.
  pacer->next_deadline = D + P;
}

void present_blend_schedule_reset(TemporalBlendSchedule* s) {
  if (s) *s = TemporalBlendSchedule{};
}

bool present_blend_schedule_set(TemporalBlendSchedule* s, uint64_t now, uint64_t frequency, double c, double p,
                                double a, double b) {
  if (!s) return false;
  const double f = static_cast<double>(frequency);
  // A bad rate clears the schedule, so next and due return false until a valid set. The last two
  // tests keep both periods at one tick or more.
  if (frequency == 0 || !std::isfinite(c) || c < 1 || c > 1000 || !std::isfinite(p) || p > 1000 || c > p ||
      f / c < 1 || f / p < 1) {
    *s = TemporalBlendSchedule{};
    return false;
  }
  const double P = f / c, Q = f / p, n = static_cast<double>(now);
  // Restarts at now when no interval exists or its end lies over one period ahead or four behind.
  // With 30 captures and 60 presents a second, slots fall about 16.7 and 33.3 ms later, at half
  // and full progress.
  if (!(s->capture_end > 0) || s->capture_end > n + P || s->capture_end < n - 4 * P) {
    s->capture_start = n;
    s->capture_end = n + P;
    s->next_present = n + Q;
  } else {
    // Chaining from the previous end, not from now, keeps a late call from shifting the intervals.
    s->capture_start = s->capture_end;
    s->capture_end += P;
  }
  s->interval_end = s->capture_end;
  s->present_period = Q;
  s->weight_from = a > 0 ? clamp01(a) : 0;
  s->weight_to = std::max(clamp01(b), s->weight_from);
  while (s->next_present + Q <= n) s->next_present += Q;
  return true;
}

bool present_blend_schedule_start(TemporalBlendSchedule* s, uint64_t now, uint64_t frequency, double capture_rate,
                                  double present_rate) {
  return present_blend_schedule_set(s, now, frequency, capture_rate, present_rate, 0.0, 1.0);
}

bool present_blend_schedule_next(TemporalBlendSchedule* s, uint64_t now, uint64_t* present_time, float* weight) {
  if (!s || !(s->present_period > 0) || s->next_present > s->interval_end + 0.5) return false;
  // A late present is weighted by its actual time, capped at the interval end.
  const double t = std::min(std::max(s->next_present, static_cast<double>(now)), s->interval_end);
  s->next_present += s->present_period;
  const double span = s->interval_end - s->capture_start;
  const double frac = span > 0 ? (t - s->capture_start) / span : 1.0;
  if (present_time) *present_time = static_cast<uint64_t>(t + 0.5);
  if (weight) *weight = static_cast<float>(s->weight_from + (s->weight_to - s->weight_from) * clamp01(frac));
  return true;
}

// The slot stays due until next or skip moves past it. With next_present 100, period 10, now 137
// and limit 200, it jumps three periods to 130.
bool present_blend_schedule_due(TemporalBlendSchedule* s, uint64_t now, double limit, uint64_t* present_time) {
  if (!s || !(s->present_period > 0) || !(s->next_present > 0)) return false;
  const double n = static_cast<double>(now), Q = s->present_period;
  if (n >= s->next_present + Q && limit >= s->next_present + Q) {
    // Skip the missed slots: jump to the last one not after now and limit.
    const double until = std::min(n, limit);
    s->next_present += std::floor((until - s->next_present) / Q) * Q;
  }
  if (s->next_present > n || s->next_present > limit) return false;
  if (present_time) *present_time = static_cast<uint64_t>(s->next_present + 0.5);
  return true;
}

void present_blend_schedule_skip(TemporalBlendSchedule* s) {
  if (s && s->present_period > 0) s->next_present += s->present_period;
}

uint64_t present_blend_schedule_end(const TemporalBlendSchedule* s) {
  return s && s->interval_end > 0 ? static_cast<uint64_t>(s->interval_end + 0.5) : 0;
}

bool present_blend_needs_capture(bool changed, bool nothing_captured, bool area_dirty, int x, int y, int last_x,
                                 int last_y) {
  return changed || nothing_captured || area_dirty || x != last_x || y != last_y;
}

void present_capture_cadence_reset(CaptureCadence* c) {
  if (c) *c = CaptureCadence{};
}

uint32_t present_capture_cadence_step(CaptureCadence* c, bool new_capture, double* weight_from,
                                      double* weight_to) {
  if (!c) {
    if (weight_from) *weight_from = 0;
    if (weight_to) *weight_to = 1;
    return 0;
  }
  if (c->presents_per_capture == 0) c->presents_per_capture = 1;
  if (new_capture) {
    // The presents counted since the last capture predict the coming interval; the first capture
    // has no such count. Three presents give spans 0 to 1/3, 1/3 to 2/3 and 2/3 to 1, and further
    // ones stay at 1.
    if (c->captures_seen > 0) c->presents_per_capture = std::min<uint32_t>(std::max<uint32_t>(c->presents_since_capture, 1), 4);
    if (c->captures_seen != UINT32_MAX) ++c->captures_seen;
    c->presents_since_capture = 0;
  }
  const double n = c->presents_per_capture;
  if (weight_from) *weight_from = clamp01(c->presents_since_capture / n);
  if (weight_to) *weight_to = clamp01((c->presents_since_capture + 1) / n);
  const uint32_t before = c->presents_since_capture;
  if (c->presents_since_capture != 65535) ++c->presents_since_capture;
  return before;
}

int present_ms_until(uint64_t now, uint64_t deadline, uint64_t frequency, uint64_t max_ticks) {
  // Returning early for a past deadline keeps the unsigned subtraction below from wrapping.
  if (frequency == 0 || deadline <= now) return 0;
  const uint64_t r = std::min(deadline - now, max_ticks) * 1000 / frequency;
  return r < 2 ? 0 : static_cast<int>(r - 1);
}
