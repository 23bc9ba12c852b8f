// Frame generation's pacing: how many in-between frames fit a real frame,
// when to show them, and the controllers that back off or hold when the
// machine cannot keep up.
#include <cmath>
#include <cstring>

#include "gl/framegen/framegen_math.h"

// Finds the smallest whole multiple of the rate 1/a that reaches 98.5% of rate b, a being a
// period: a = 1/60 and b = 144 give x = 0.417 and the answer 3.
int framegen_refresh_multiple(double a, double b) {
  if (a <= 0 || b <= 0) return 0;
  const double x = 1.0 / (a * b);
  for (int n = 1; n < 64; ++n)
    if (n * x >= 0.985) return n;
  return 64;
}

double framegen_refresh_multiple_rate(double a, double b) {
  if (a <= 0 || b <= 0) return b;
  return framegen_refresh_multiple(a, b) / a;
}

// One slot of the period belongs to the real frame, so at most slots - 1 are filled. At rate 120,
// period 1/30 s, fraction 0.5, 4 ms used and 5 ms cost there are 4 slots and 12.7 ms left, which
// gives 2.
int framegen_plan_count(double period, double rate, double used, double cost, double fraction, int32_t cap) {
  if (rate <= 0 || period <= 0 || cap <= 0) return 0;
  const double slots = std::floor(rate * period + 0.5);
  if (slots < 2) return 0;
  const double limit = std::fmin(slots - 1, cap);
  const double budget = period * fraction;
  const double remaining = budget - std::fmax(used, 0.0);
  if (remaining <= 0) return 0;
  // An unknown cost (zero or NaN) allows one frame while a third of the budget is left.
  if (!(cost > 0)) return remaining >= budget / 3 ? 1 : 0;
  const double n = std::floor(remaining / cost);
  if (n <= 0) return 0;
  return static_cast<int>(std::fmin(n, limit));
}

double framegen_present_interval(double period, double refresh, int32_t n) {
  if (refresh > 0) return 1.0 / refresh;
  if (n > 0 && period > 0) return period / (n + 1);
  return std::fmax(period, 0.0);
}

uint64_t framegen_advance_deadline(uint64_t previous, uint64_t now, uint64_t period) {
  // Stepping from the old deadline avoids drift. With period 100 and previous 1000, now 1030 gives
  // 1100, but now 1060 restarts at 1160.
  if (previous != 0 && previous <= now && now - previous < period / 2) return previous + period;
  return now + period;
}

double framegen_phase_fraction(uint64_t elapsed, uint64_t interval, uint64_t period) {
  if (period == 0) return 0;
  const double f = (static_cast<double>(elapsed) + static_cast<double>(interval)) / static_cast<double>(period);
  // A point this close to the next real frame returns 0.
  return f < 0.985 ? f : 0;
}

void framegen_backoff_init(Backoff* b, double min_delay, double max_delay, double window) {
  std::memset(b, 0, sizeof *b);
  b->min_delay = min_delay;
  b->max_delay = max_delay;
  b->window = window;
  b->next_allowed = b->last_end = -1e30;
}

double framegen_backoff_fail(Backoff* b, double now, const char* reason) {
  ++b->failures;
  b->last_reason = reason;
  if (b->next_allowed > now) return b->next_allowed;
  // A failure within the window after the last wait doubles the delay up to the maximum; a later
  // one starts again at the minimum.
  if (b->delay > 0 && now - b->last_end <= b->window)
    b->delay = std::fmin(b->delay * 2, b->max_delay);
  else
    b->delay = b->min_delay;
  b->next_allowed = b->last_end = now + b->delay;
  return b->delay;
}

int framegen_backoff_ready(const Backoff* b, double now) { return now >= b->next_allowed ? 1 : 0; }

void framegen_budget_init(FrameBudget* b, double min_hold, double max_hold) {
  std::memset(b, 0, sizeof *b);
  b->hold = b->hold_min = min_hold;
  b->hold_max = max_hold;
  b->over_since = -1;
}

void framegen_budget_note_max(FrameBudget* b, int32_t n) {
  if (n > b->skip) b->skip = n;
}

void framegen_budget_sample(FrameBudget* b, double cost, double limit) {
  if (cost <= 0) return;
  if (b->skip > 0) {
    --b->skip;
    ++b->skipped;
    return;
  }
  ++b->samples;
  // A sample taken during a hold replaces the average and sets the next hold: doubled if still
  // over the limit, else the minimum.
  if (b->held) {
    b->cost = cost;
    b->held = 0;
    b->hold = (limit > 0 && cost > limit) ? std::fmin(b->hold * 2, b->hold_max) : b->hold_min;
  } else if (b->cost > 0) {
    // With an average of 2, a spike of 50 counts as 8 and moves the average to 3.2.
    if (b->spike_clamp) cost = std::fmin(cost, 4 * b->cost);
    b->cost = 0.2 * cost + 0.8 * b->cost;
  } else {
    b->cost = cost;
  }
  if (limit <= 0 || cost <= limit) b->over_since = -1;
}

double framegen_budget_cost(FrameBudget* b, double now, double limit) {
  if (b->cost <= 0) return 0;
  if (b->held) {
    if (now - b->held_at < b->hold) return b->cost;
    b->held = 0;
    b->over_since = now;
  }
  if (limit > 0 && b->cost > limit) {
    if (b->over_since < 0) {
      b->over_since = now;
      return b->cost;
    }
    if (now - b->over_since >= b->hold) {
      b->over_since = b->held_at = now;
      b->held = 1;
      ++b->holds;
      // Zero means unknown cost to framegen_plan_count, which then allows at most one frame.
      return 0;
    }
    return b->cost;
  }
  b->over_since = -1;
  return b->cost;
}

int framegen_frame_end_late(FrameEndTracker* t, double now, double period, double slack) {
  if (period <= 0) return 0;
  if (!t->started) {
    t->started = 1;
    t->next = now + period;
    return 0;
  }
  if (now > t->next + slack) {
    t->next = now + period;
    return 1;
  }
  // An early frame cannot bank more than one period: with period 10 and next 20, now 8 gives 18
  // and now 12 gives 30.
  t->next = (t->next - period > now) ? now + period : t->next + period;
  return 0;
}

void framegen_cadence_init(Cadence* c, int32_t n, double interval) {
  c->allowed = c->cap = n;
  c->last_step = -1e30;
  c->interval = interval;
}

void framegen_cadence_restart(Cadence* c, int32_t n, double now) {
  if (n <= 0) return;
  // Treating 1 as 2 keeps the allowance from dropping below one frame.
  if (n == 1 || n == 2) n = 2;
  if (n <= c->allowed) c->allowed = n - 1;
  c->last_step = now;
}

int32_t framegen_cadence_advance(Cadence* c, double now) {
  while (c->allowed < c->cap && now - c->last_step >= c->interval) {
    ++c->allowed;
    // The first step anchors at now, since adding the interval to -1e30 would change nothing and
    // the loop would run straight to the cap.
    c->last_step = c->last_step < -1e29 ? now : c->last_step + c->interval;
  }
  return c->allowed;
}
