// Pass planning and phase arithmetic (see pass_plan.h).
#include "gl/passes/pass_plan.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace {
// Turns present timing and measured pass cost into a short list of phases, and maps a present
// position back to a pair of images. The planning helpers meet in pass_plan_admit, which derives
// interval and budget, asks pass_phase_plan for phases and consults the cost tracker. Costs enter
// through pass_cost_push; when plans go on without accepted samples, a re-warm eventually discards
// the old ones. The lookups rely on ascending phases, the order in which pass_phase_plan writes
// them.
constexpr uint32_t kMaxCollected = 64;
constexpr uint32_t kMaxPhases = 16;

uint32_t to_q16(double p) {
  const double v = std::floor(p * 65536.0 + 0.5);
  // The clamp keeps a phase strictly inside the interval, so 0 and 65536 are not produced.
  return static_cast<uint32_t>(std::clamp(v, 1.0, 65535.0));
}

int lookup(const uint32_t* phases, uint32_t count, double position, bool bounded, int hold, uint32_t* lo,
           uint32_t* hi, double* t) {
  if (std::isnan(position) || (bounded && position > 4.0) || !phases || count == 0) return 0;
  const double x = position * 65536.0;
  uint32_t l = 0, h = 0;
  double f = 0;
  if (x <= phases[0]) {
    l = h = 0;
  } else {
    uint32_t i = 0;
    while (i + 1 < count && !(x < phases[i + 1])) ++i;
    if (i + 1 >= count) {
      l = h = count - 1;
    } else {
      const double a = phases[i], b = phases[i + 1];
      f = b == a ? 0.0 : (x - a) / (b - a);
      // Within 1/256 of an image the blend collapses to that image. For phases 16384 and 49152,
      // position 0.375 gives x 24576 and f 0.25, so both are blended.
      if (f <= 1.0 / 256) {
        l = h = i;
        f = 0;
      } else if (f >= 255.0 / 256) {
        l = h = i + 1;
        f = 0;
      } else {
        l = i;
        h = i + 1;
      }
    }
  }
  // Hold comes after the snap, so a position just short of the upper image holds that one.
  if (hold) {
    h = l;
    f = 0;
  }
  if (lo) *lo = l;
  if (hi) *hi = h;
  if (t) *t = f;
  return 1;
}
}  // namespace

uint32_t pass_phase_plan(const PassPlanInput* in, uint32_t* phases_out, uint32_t* wanted_out) {
  uint32_t dummy = 0;
  uint32_t& wanted = wanted_out ? *wanted_out : dummy;
  wanted = 0;
  if (!in || !phases_out || in->max_passes == 0) return 0;
  if (!std::isfinite(in->span) || !std::isfinite(in->period) || !std::isfinite(in->start) ||
      !std::isfinite(in->next_slot) || in->span <= 0 || in->period <= 0)
    return 0;
  const double end = in->start + in->span;
  double s = in->next_slot;
  // Moves to the first slot strictly after the start: start 100, period 10 and slot 85 give 85 + 2
  // * 10 = 105.
  if (s <= in->start) s += (std::floor((in->start - s) / in->period) + 1) * in->period;
  if (s >= end) return 0;
  double collected[kMaxCollected];
  uint32_t k = 0;
  while (s < end && k < kMaxCollected) {
    const double p = (s - in->start) / in->span;
    if (p >= 1) break;
    if (p >= 1.0 / 64) collected[k++] = p;  // earlier slots sit on the real frame
    s += in->period;
  }
  if (k == 0) return 0;
  wanted = k;
  uint32_t n = std::min({k, in->max_passes, kMaxPhases});
  if (in->budget >= 0) {
    uint32_t affordable = 0;
    // Without a cost estimate, any positive budget admits a single pass. The 1e9 cap keeps the
    // cast in range.
    if (in->cost > 0)
      affordable = static_cast<uint32_t>(std::min(std::floor(in->budget / in->cost), 1e9));
    else
      affordable = in->budget > 0 ? 1 : 0;
    n = std::min(n, affordable);
  }
  if (n == 0) return 0;
  if (n == k) {
    for (uint32_t i = 0; i < k; ++i) phases_out[i] = to_q16(collected[i]);
    return k;
  }
  uint32_t written = 0;
  int64_t previous = -1;
  for (uint32_t j = 0; j < n; ++j) {
    // Takes the middle of n equal shares of the slots: 2 out of 5 picks indexes 1 and 3.
    const int64_t idx = std::min<int64_t>(static_cast<int64_t>(std::floor((j + 0.5) * k / n)), k - 1);
    if (idx == previous) continue;
    previous = idx;
    phases_out[written++] = to_q16(collected[idx]);
  }
  return written;
}

int pass_phase_lookup(const uint32_t* phases, uint32_t count, double position, int hold, uint32_t* lo_out,
                      uint32_t* hi_out, double* t_out) {
  return lookup(phases, count, position, true, hold, lo_out, hi_out, t_out);
}
int pass_phase_lookup_bounded(const uint32_t* phases, uint32_t count, double position, uint32_t* lo_out,
                              uint32_t* hi_out, double* t_out) {
  return lookup(phases, count, position, true, 0, lo_out, hi_out, t_out);
}
int pass_phase_lookup_unbounded(const uint32_t* phases, uint32_t count, double position, uint32_t* lo_out,
                                uint32_t* hi_out, double* t_out) {
  return lookup(phases, count, position, false, 0, lo_out, hi_out, t_out);
}

int pass_pick_oldest(uint32_t mask, const uint64_t* values, int n) {
  int best = -1;
  for (int i = 0; i < std::min(n, 32); ++i)
    if ((mask >> i & 1u) && (best < 0 || values[i] < values[best])) best = i;
  return best;
}

// Prefers the first slot whose mask bit is clear. When none is left it takes the lowest value
// among the rest, set bit or not, and gives -1 if only the excluded slot exists.
int pass_pick_slot(int exclude, uint32_t mask, const uint64_t* values, int n) {
  if (n <= 0) return -1;
  for (int i = 0; i < std::min(n, 32); ++i)
    if (i != exclude && !(mask >> i & 1u)) return i;
  int best = -1;
  for (int i = 0; i < n; ++i)
    if (i != exclude && (best < 0 || values[i] < values[best])) best = i;
  return best;
}

int pass_generation_matches(int flag, int64_t a, int64_t b, int64_t c, int64_t d, int64_t e, int64_t f, int64_t g,
                            int64_t h, int64_t l, int64_t m) {
  if (c != h || d != l || e != m) return 0;
  // With flag zero the pairs a, b and f, g must be equal; with flag set they must differ in at
  // least one place.
  return (flag != 0) != (a == f && b == g) ? 1 : 0;
}

double pass_reserve_average(double old_value, double sample) {
  if (std::isnan(sample) || sample < 0) return old_value;
  // The first usable sample is taken whole; after that an old value of 4 and a sample of 8 give 5.
  return old_value > 0 ? 0.75 * old_value + 0.25 * sample : sample;
}

double pass_budget(double spare, double prior, double span, double fraction) {
  if (!(span > 0) || !(fraction > 0)) return 0;
  return std::min(span, (std::max(prior, 0.0) + std::max(spare, 0.0)) * std::min(1.0, fraction));
}

void pass_cost_push(PassCostTracker* t, double x, int cold) {
  if (!t || std::isnan(x) || x < 0) return;
  // Up to eight cold samples in a row are dropped and the ninth is accepted, so a run of cold
  // passes can't starve the tracker.
  if (cold && t->cold_skipped < 8) {
    ++t->cold_skipped;
    return;
  }
  t->cold_skipped = 0;
  t->plans_since_rewarm = 0;
  if (t->count >= 3) {
    t->estimate = t->estimate > 0 ? 0.25 * x + 0.75 * t->estimate : x;
    return;
  }
  t->samples[t->count++] = x;
  if (t->count < 3) return;
  double s[3] = {t->samples[0], t->samples[1], t->samples[2]};
  std::sort(s, s + 3);
  t->estimate = s[1];
  // A re-warm that fails to lower the estimate by a quarter backs off: 60, 120, 240, 480, then 960
  // plans. One that succeeds returns to 30.
  if (t->rewarm_estimate > 0) {
    if (t->estimate <= 0.75 * t->rewarm_estimate)
      t->rewarm_interval = 0;
    else if (t->rewarm_interval == 0)
      t->rewarm_interval = 60;
    else
      t->rewarm_interval = 2 * std::min<uint32_t>(t->rewarm_interval, 480);
    t->rewarm_estimate = 0;
  }
}

double pass_cost_estimate(const PassCostTracker* t) { return t && t->count >= 3 ? t->estimate : 0; }

// Each accepted sample resets the plan count, so this comes due only after a run of plans without
// one. Zeroing count makes the estimate read 0 until three new samples arrive.
int pass_cost_rewarm_due(PassCostTracker* t) {
  if (!t || t->count < 3) return 0;
  ++t->plans_since_rewarm;
  const uint32_t interval = t->rewarm_interval ? t->rewarm_interval : 30;
  if (t->plans_since_rewarm < interval) return 0;
  t->rewarm_estimate = t->estimate;
  t->count = 0;
  t->plans_since_rewarm = 0;
  return 1;
}

int pass_budget_percent_from(const char* text) {
  if (!text || !*text) return 80;
  char* end = nullptr;
  // strtol reports overflow through errno and doesn't clear it first.
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno || end == text || *end || v < 5 || v > 100) return 80;
  return static_cast<int>(v);
}

uint32_t pass_generation_slots(int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return 17;
  // A 4096 x 2048 capture gives 2; doubles avoid integer overflow in the product.
  const double slots = std::floor(268435456.0 / (double(width) * double(height) * 12.0));
  return slots <= 16 ? static_cast<uint32_t>(slots) : 17;
}

uint32_t pass_plan_admit(const PassPlanSources* src, PassCostTracker* tracker, int tracker_fits, uint32_t span_frames,
                         uint32_t offset_frames, uint32_t* phases_out, uint32_t capacity, uint32_t* wanted_out,
                         PassAdmission* admission, uint64_t* cost_rewarms) {
  if (wanted_out) *wanted_out = 0;
  if (!src || capacity == 0 || !phases_out || !src->ready || src->blended_presents == 0 || !(src->period > 0) ||
      !(src->frame_end > 0) || !(src->frequency > 0) || !(src->guest_rate > 0))
    return 0;
  const uint32_t slots = pass_generation_slots(src->capture_w, src->capture_h);
  if (slots < 2) return 0;
  const double tpf = src->frequency / src->guest_rate;
  const double spare = std::max(0.0, src->idle + src->present - 2 * src->present_reserve);
  PassPlanInput in;
  in.next_slot = src->next_slot;
  in.period = src->period;
  in.start = offset_frames * tpf + src->frame_end;
  in.span = span_frames * tpf;
  in.cost = tracker_fits ? pass_cost_estimate(tracker) : 0;
  in.budget = pass_budget(spare, src->prior_pass, in.span, src->budget_percent / 100.0);
  in.max_passes = std::min(capacity, slots - 1);
  uint32_t wanted = 0;
  uint32_t n = pass_phase_plan(&in, phases_out, &wanted);
  if (wanted_out) *wanted_out = wanted;
  // pass_cost_rewarm_due counts this plan as a side effect, so it runs last and only when slots
  // were wanted. When due, the plan is redone at cost 0, which admits at most one pass.
  if (wanted > 0 && tracker_fits && pass_cost_rewarm_due(tracker)) {
    if (cost_rewarms) ++*cost_rewarms;
    in.cost = 0;
    n = pass_phase_plan(&in, phases_out, nullptr);
  }
  if (admission) {
    const double ms = 1000.0 / src->frequency;
    PassAdmission& a = *admission;
    ++a.plans;
    a.frame = src->frame;
    a.idle_ms = src->idle * ms;
    a.present_ms = src->present * ms;
    a.prior_pass_ms = src->prior_pass * ms;
    a.present_reserve_ms = 2 * src->present_reserve * ms;
    a.spare_ms = spare * ms;
    a.frame_ms = in.span * ms;
    a.cost_ms = in.cost * ms;
    a.budget_ms = in.budget * ms;
    a.wanted = wanted;
    a.planned = n;
    // Counts refusals for an empty budget, not those where a positive budget was too small for one
    // pass.
    if (wanted > 0 && n == 0 && !(in.budget > 0)) ++a.zero_credit_refusals;
  }
  return n;
}
