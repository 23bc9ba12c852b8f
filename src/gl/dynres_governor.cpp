/*
 * Decides which internal resolution level to run from measured frame load. Each governor sums
 * samples into a window; a full window goes to evaluate(), which first checks whether the last
 * step had the predicted effect and then considers another one. DynresGovernor works on busy time
 * and late frames, while DynresGovernorRT works on render cost per frame and the time spent
 * waiting on a full queue. Both share the range, force and hold handling of DynresGovernorCore and
 * the waiting periods in DynresLevelMemory. Times are in seconds on one clock supplied by the
 * caller, and nothing here switches the renderer: the result is the returned level.
 */
#include "gl/dynres_governor.h"

#include <algorithm>

namespace {

// Stands for "not set" in the time fields: it lies far before real clock values, so blocks count
// as expired and an arrival as absent.
constexpr double kNever = -1e9;
// Sums of periods can end a hair below the window length through rounding, and this tolerance
// stops them from needing one more sample.
constexpr double kEps = 1e-9;

int clamp_level(int v, int lo, int hi) { return std::min(std::max(v, lo), hi); }

// The share of the cost that scales with the area, from a load measured
// before and after a step; learned as an exponential average.
double learn_share(double share, double rate, const DynresVerify& v, double load) {
  // Skips loads too small to compare and steps without a change of area, which would divide by
  // zero.
  if (v.load_before <= 0.05 || v.from == v.to || v.from < 1) return share;
  const double ratio = static_cast<double>(v.to) * v.to / (static_cast<double>(v.from) * v.from) - 1.0;
  if (ratio == 0.0) return share;
  // From level 4 to 3 the area changes by 9/16 - 1 = -0.4375. A load falling from 1.0 to 0.72
  // gives -0.28 / -0.4375 = 0.64 as the measured share. With an old share of 0.5 and a rate of 0.2
  // the result is 0.528. The clamp keeps one odd window from claiming that all or none of the cost
  // scales.
  const double r = std::clamp((load / v.load_before - 1.0) / ratio, 0.1, 0.95);
  return share + (r - share) * rate;
}

// A down step that realised less than fraction of its predicted drop.
bool down_step_failed(const DynresVerify& v, double load, double fraction) {
  if (!v.down) return false;
  const double predicted_drop = v.load_before - v.predicted;
  // With a load of 1.0 before, 0.7 predicted and a fraction of 0.5, the load has to fall by at
  // least 0.15, so 0.9 counts as failed and 0.8 as a success.
  return predicted_drop > 0 && (v.load_before - load) < fraction * predicted_drop;
}

}  // namespace

double dynres_predict_load(double load, int from, int to, double s) {
  if (from < 1) return load;
  const double n = to, m = from;
  // The share s follows the area and the rest stays constant: load 1.0 from level 4 to 3 with s =
  // 0.6 gives 0.6 * 9/16 + 0.4 = 0.7375.
  return load * (s * n * n / (m * m) + (1.0 - s));
}

void DynresLevelMemory::reset(double backoff_base, double down_base) {
  for (int i = 0; i <= kDynresMaxLevel; ++i) {
    arrival[i] = kNever;
    up_block_end[i] = kNever;
    backoff[i] = backoff_base;
  }
  down_block_end = kNever;
  down_block_duration = down_base;
  last_failure = kNever;
}

// Called with the level being left. If that level was reached by an up step less than window ago,
// the step did not hold, and the level is barred for a time that doubles per relapse: from 10 s
// with a cap of 60 s it runs 10, 20, 40, 60. Returns true for such a relapse.
bool DynresLevelMemory::leave_down(int level, double now, double window, double cap) {
  if (level < 0 || level > kDynresMaxLevel) return false;
  bool bounce = false;
  if (arrival[level] > kNever && now - arrival[level] < window) {
    up_block_end[level] = now + backoff[level];
    backoff[level] = std::min(backoff[level] * 2.0, cap);
    bounce = true;
  }
  // An arrival is used up once, so leaving the level again without a new up step is no relapse.
  arrival[level] = kNever;
  return bounce;
}

void DynresLevelMemory::block_down(double now, double base, double cap, double memory) {
  // Failures close together lengthen the block, while one after a quiet spell longer than memory
  // starts again at the base. With a base of 30 and a cap of 100 the blocks last 30, 60 and 100
  // seconds.
  const double d = (now - last_failure > memory) ? base : down_block_duration;
  down_block_end = now + d;
  down_block_duration = std::min(d * 2.0, cap);
  last_failure = now;
}

// A level that has held for reset_after seconds since its up step has proved itself, so its next
// relapse is punished from the base again.
void DynresLevelMemory::forget_old_arrival(int level, double now, double reset_after, double base) {
  if (level < 0 || level > kDynresMaxLevel) return;
  if (arrival[level] > kNever && now - arrival[level] >= reset_after) {
    backoff[level] = base;
    arrival[level] = kNever;
  }
}

double DynresLevelMemory::up_block_remaining(int level, double now) const {
  if (level < 0 || level > kDynresMaxLevel) return 0.0;
  return std::max(0.0, up_block_end[level] - now);
}

void DynresGovernorCore::init_range(int fl, int ceil, int start, double share, double backoff_base,
                                    double down_base) {
  // The order matters: the ceiling is limited first, the floor then fits under it, and the level
  // goes between the two. This keeps 1 <= floor <= level <= ceiling <= kDynresMaxLevel, which the
  // array accesses rely on.
  ceiling = clamp_level(ceil, 1, kDynresMaxLevel);
  floor = std::min(std::max(1, fl), ceiling);
  level = clamp_level(start, floor, ceiling);
  scaled_share = share;
  mem.reset(backoff_base, down_base);
}

void DynresGovernorCore::apply_force(int lv) {
  // Releasing leaves the level where the force put it. While forced is nonzero, sample() returns
  // at once and nothing is measured.
  if (lv <= 0) {
    forced = 0;
    reason = "force released";
  } else {
    forced = level = clamp_level(lv, floor, ceiling);
    reason = "forced";
  }
}

void DynresGovernorCore::extend_hold(double now, double seconds) {
  // A shorter hold cannot cut a longer one. The pending check is dropped because loads from either
  // side of a pause are not comparable.
  hold_until = std::max(hold_until, now + std::max(seconds, 0.0));
  verify = DynresVerify{};
}

void DynresGovernorCore::set_reason(double now, const char* text) {
  // Keeps the pointer, not a copy, so the text has to outlive the governor, as string literals do.
  reason = text;
  reason_time = now;
}

// ---- Main governor -----------------------------------------------------------------

void DynresGovernor::init(const DynresGovernorConfig* config, int fl, int ceil, int start) {
  *this = DynresGovernor{};
  // The object has just been reset, so a null config leaves the defaults in cfg, and config must
  // not point into this governor.
  if (config) cfg = *config;
  init_range(fl, ceil, start, cfg.initial_scaled_share, cfg.level_backoff_base, cfg.down_block_base);
  step_cost = cfg.initial_step_cost;
}

void DynresGovernor::discard_window() {
  if (win_samples > 0) ++held_windows;
  win_period = win_busy = win_interval = 0;
  win_samples = win_late = 0;
}

void DynresGovernor::hold(double now, double seconds) {
  extend_hold(now, seconds);
  discard_window();
}

int DynresGovernor::force(int lv) {
  apply_force(lv);
  // A waiting undo would otherwise move the level once the force is released.
  if (lv > 0) undo_target = 0;
  discard_window();
  return level;
}

int DynresGovernor::sample(double now, const DynresSample* s) {
  if (forced || !s || s->period <= 0) return level;
  // A long interval is a stall of the host (a drag, a debugger, a load) and
  // held, unless its work filled it and the one before was such a frame too:
  // then the frames are too heavy for the period and count as late ones.
  const bool long_frame = s->interval > cfg.gap_factor * s->period;
  // For an interval of 50 ms the work has to fill at least 25 ms to count as slow. The flag is
  // updated before the hold check below, so slow frames during a hold still count as the one
  // before.
  const bool slow = long_frame && std::max(s->busy, 0.0) >= 0.5 * s->interval && !s->skip;
  const bool sustained = slow && slow_before;
  slow_before = slow;
  if (s->skip) {
    discard_window();
    // The value -1 marks "no previous window", so the test for two busy windows cannot pair loads
    // from both sides of a break or a step.
    prev_load = -1;
    headroom = 0;
    armed = false;
    verify = DynresVerify{};
    return level;
  }
  if (now < hold_until) {
    if (win_samples > 0) discard_window();
    return level;
  }
  // The first long frame lands here even when it was busy, because sustained needs a second one.
  if (long_frame && !sustained) {
    hold(now, cfg.gap_hold);
    set_reason(now, "gap");
    ++seq;
    return level;
  }
  // An up step decided by evaluate() waits for a frame with enough time left to absorb the switch:
  // with a period of 16.7 ms and 6 ms of work, 10.7 ms are free, which covers a step cost of 10 ms
  // but not 12 ms.
  if (armed && level < ceiling && s->period - std::max(s->busy, 0.0) >= step_cost) {
    step_up(now);
    ++seq;
    return level;
  }
  win_period += s->period;
  win_busy += std::max(s->busy, 0.0);
  win_interval += s->interval;
  ++win_samples;
  if (s->interval > cfg.late_factor * s->period) ++win_late;
  // A window spans its length of periods; frames at under half the rate
  // close it after twice its length of real time, so that they still reach
  // a verdict within a second or so.
  if (win_period >= cfg.window - kEps || win_interval >= 2.0 * cfg.window - kEps) evaluate(now);
  return level;
}

void DynresGovernor::evaluate(double now) {
  const double period_sum = win_period;
  const double load = win_period > 0 ? win_busy / win_period : 0.0;
  const double rate = win_interval > 0 ? win_samples / win_interval : 0.0;
  const int late = win_late;
  // Cleared before any decision so that every return below leaves an empty window for the next
  // sample.
  win_period = win_busy = win_interval = 0;
  win_samples = win_late = 0;
  ++windows;
  ++seq;
  last_load = load;
  last_rate = rate;
  last_late = late;
  last_valid = true;
  const double prev = prev_load;
  prev_load = load;

  if (verify.active) {
    // The first window after a step is ignored: an up step happens in the middle of a window, so
    // that window can mix samples from both levels. No other step is considered until the second
    // one has been judged.
    if (++verify.windows < 2) return;
    const DynresVerify v = verify;
    verify = DynresVerify{};
    if (down_step_failed(v, load, cfg.verify_fraction)) {
      mem.block_down(now, cfg.down_block_base, cfg.down_block_cap, cfg.down_block_memory);
      // The old level comes back after a delay, and the block set above keeps the governor from
      // trying the same step again straight away. Zero can mean "none" because levels start at 1.
      undo_target = v.from;
      undo_time = now + cfg.undo_delay;
      set_reason(now, "down step did not lower the load (not resolution-bound)");
      return;
    }
    scaled_share = learn_share(scaled_share, cfg.share_learning_rate, v, load);
  }
  if (undo_target) {
    if (now < undo_time) return;
    const int target = clamp_level(undo_target, floor, ceiling);
    undo_target = 0;
    if (target != level) {
      // Returning this way records no arrival and starts no check, so a later step down from here
      // does not count as a relapse.
      level = target;
      ++undos;
      last_step = now;
      last_step_up = true;
      headroom = 0;
      armed = false;
      prev_load = -1;
      set_reason(now, "undo");
      return;
    }
  }
  mem.forget_old_arrival(level, now, cfg.level_backoff_reset, cfg.level_backoff_base);

  // Either a high load together with late frames in this window, or a very high load in two
  // windows running. High load alone in a single window is not enough.
  const bool busy = (load >= cfg.busy_load && late >= cfg.busy_late_count) ||
                    (load > cfg.sustained_busy_load && prev > cfg.sustained_busy_load);
  if (busy) {
    headroom = 0;
    armed = false;
    // Down steps keep a minimum distance in time, but enough late frames override it. A block
    // after a failed step is not overridden.
    if (level > floor && now >= mem.down_block_end &&
        (now - last_down >= cfg.down_interval || late >= cfg.down_interval_override))
      step_down(now, load, late < cfg.busy_late_count ? "busy for two windows" : "busy with late frames");
    return;
  }
  // Also guards the up_block_end[level + 1] access below, which would pass the highest level.
  if (level >= ceiling) {
    headroom = 0;
    armed = false;
    return;
  }
  // Headroom counts consecutive good time: one late frame, or a predicted load above the limit at
  // the next level, starts it again from zero.
  if (late > 0)
    headroom = 0;
  else if (predict(load, level, level + 1) <= cfg.headroom_load)
    headroom += period_sum;
  else
    headroom = 0;
  const double wait = last_step_up ? cfg.wait_after_up : cfg.wait_after_down;
  // Arms the step instead of taking it; sample() carries it out on a frame with enough spare time.
  if (headroom >= cfg.headroom_time - kEps && now - last_step >= wait && now >= mem.up_block_end[level + 1])
    armed = true;
}

void DynresGovernor::step_down(double now, double load, const char* why) {
  const int c = level;
  int to = floor;
  // Searches downwards for the highest level that meets the target, so no more resolution is given
  // up than predicted necessary. With a target of 0.8 and predictions of 0.98 at level 4 and 0.77
  // at level 3, it picks 3. If none fits, the floor remains.
  for (int n = c - 1; n >= floor; --n)
    if (predict(load, c, n) <= cfg.down_target) {
      to = n;
      break;
    }
  if (mem.leave_down(c, now, cfg.bounce_window, cfg.level_backoff_cap)) ++relapses;
  verify = DynresVerify{true, true, c, to, 0, load, 0, predict(load, c, to)};
  level = to;
  last_step = last_down = now;
  last_step_up = false;
  headroom = 0;
  armed = false;
  prev_load = -1;
  ++downs;
  set_reason(now, why);
}

void DynresGovernor::step_up(double now) {
  const int to = level + 1;
  // Built before level changes, because both the starting level and the prediction need the old
  // value.
  verify = DynresVerify{true, false, level, to, 0, last_load, 0, predict(last_load, level, to)};
  level = to;
  // Lets leave_down recognise a relapse if this level is soon given up again.
  mem.arrival[to] = now;
  last_step = now;
  last_step_up = true;
  headroom = 0;
  armed = false;
  ++ups;
  set_reason(now, "headroom");
}

// ---- Render-thread governor -----------------------------------------------------------

void DynresGovernorRT::init(const DynresGovernorRTConfig* config, int fl, int ceil, int start) {
  *this = DynresGovernorRT{};
  if (config) cfg = *config;
  init_range(fl, ceil, start, cfg.initial_scaled_share, cfg.level_backoff_base, cfg.down_block_base);
  probation = cfg.fast_descent_probation > 0;
  // A negative end means the probation clock has not started; the first window with enough frames
  // starts it, so idle time beforehand does not use it up.
  probation_end = -1;
}

void DynresGovernorRT::discard_window() {
  if (win_samples > 0) ++held_windows;
  win_period = win_interval = win_cost = win_bp = win_cost_gen = 0;
  win_samples = win_frames = 0;
}

void DynresGovernorRT::hold(double now, double seconds) {
  extend_hold(now, seconds);
  discard_window();
}

int DynresGovernorRT::force(int lv) {
  apply_force(lv);
  discard_window();
  return level;
}

// Drops the partial sums without counting a held window and allows a fast descent again. Level,
// pending check and learned blocks stay.
void DynresGovernorRT::reset_windows() {
  win_period = win_interval = win_cost = win_bp = win_cost_gen = 0;
  win_samples = win_frames = 0;
  over_count = 0;
  headroom = 0;
  arm_fast_descent();
}

void DynresGovernorRT::arm_fast_descent() {
  if (cfg.fast_descent_probation <= 0) return;
  probation = true;
  probation_end = -1;
}

// Treats the whole load as proportional to area, without the learned share. At level 8 with a load
// of 2.0 and a target of 0.8, level 6 gives 1.125 and level 5 gives 0.78, so 5 is chosen. The
// floor is the fallback and needs no test.
int DynresGovernorRT::area_descent_target(double load) const {
  const double l2 = static_cast<double>(level) * level;
  for (int n = level - 1; n > floor; --n)
    if (load * n * n / l2 <= cfg.fast_descent_target) return n;
  return floor;
}

int DynresGovernorRT::sample(double now, const DynresRTSample* s) {
  if (forced || !s || s->period <= 0) return level;
  if (s->skip || now < hold_until) {
    const bool had = win_samples > 0;
    discard_window();
    over_count = 0;
    headroom = 0;
    if (s->skip || had) verify = DynresVerify{};
    return level;
  }
  // Waiting on the render thread is a sign of load, not a stall, so it is taken off first: 60 ms
  // with 50 ms of backpressure counts as 10 ms.
  if (s->interval - std::max(s->backpressure, 0.0) > cfg.gap_factor * s->period) {
    hold(now, cfg.gap_hold);
    set_reason(now, "gap");
    ++seq;
    return level;
  }
  win_period += s->period;
  win_interval += s->interval;
  ++win_samples;
  // A sample without a finished frame or a valid cost still adds to the time and sample counts,
  // which is how evaluate() notices thin windows.
  if (s->frames > 0 && s->render_cost >= 0) {
    win_frames += s->frames;
    win_cost += s->render_cost;
    // Limited to 0..render_cost so that the cost without generated work cannot become negative.
    win_cost_gen += std::min(s->render_cost, std::max(s->generated_gpu, 0.0));
  }
  if (s->backpressure > 0) win_bp += s->backpressure;
  if (win_period >= cfg.window - kEps) evaluate(now);
  return level;
}

void DynresGovernorRT::evaluate(double now) {
  const double period_sum = win_period, interval_sum = win_interval, cost = win_cost, gen = win_cost_gen,
               bp = win_bp;
  const int samples = win_samples, frames = win_frames;
  win_period = win_interval = win_cost = win_bp = win_cost_gen = 0;
  win_samples = win_frames = 0;
  ++windows;
  ++seq;
  // Too few measured frames give no verdict, and the run of over-budget windows is broken. The
  // test for less than one frame also protects the divisions below.
  if (frames < 1 || frames < cfg.min_frame_share * samples) {
    ++thin_windows;
    over_count = 0;
    headroom = 0;
    verify = DynresVerify{};
    last_valid = false;
    return;
  }
  const double mean_period = period_sum / samples;
  // Cost per rendered frame against the mean period, so a lower frame count does not hide an
  // expensive frame: 300 ms over 30 frames is 10 ms each, or 0.6 of a 16.7 ms period.
  const double load = (cost / frames) / mean_period;
  const double load_nogen = ((cost - gen) / frames) / mean_period;
  const double bp_share = interval_sum > 0 ? bp / interval_sum : 0.0;
  last_load = load;
  last_load_nogen = load_nogen;
  last_bp_share = bp_share;
  last_guest_hz = interval_sum > 0 ? samples / interval_sum : 0.0;
  last_valid = true;
  last_over = false;

  if (probation) {
    if (probation_end < 0)
      probation_end = now + cfg.fast_descent_probation;
    else if (now >= probation_end)
      probation = false;
  }
  const double mean_interval = interval_sum / samples;
  // Intervals are stretched although the queue is empty and rendering takes a small part of them,
  // so the delay arises elsewhere and a lower resolution would not help.
  last_guest_bound = bp_share < cfg.queue_empty_share && mean_interval > cfg.guest_stretch * mean_period &&
                     cost / frames < cfg.guest_cost_fraction * mean_interval;
  if (last_guest_bound) ++guest_bound_windows;

  if (strike && now - strike_time > cfg.strike_expiry) strike = false;
  if (verify.active) {
    if (++verify.windows < 2) return;
    const DynresVerify v = verify;
    verify = DynresVerify{};
    // A step that emptied a full queue has done its work even if the measured load hardly fell, so
    // it is not held against it.
    const bool queue_relief = v.bp_before >= cfg.queue_full_share && bp_share < cfg.queue_empty_share;
    if (down_step_failed(v, load, cfg.verify_fraction) && !queue_relief) {
      probation = false;
      probation_step = false;
      // A single failure may be chance, so the lower level is kept and the failure remembered
      // until it expires or a later step passes its check.
      if (!strike) {
        strike = true;
        strike_level = v.from;
        strike_time = now;
        set_reason(now, "down step removed less than predicted (one strike)");
        return;
      }
      strike = false;
      mem.block_down(now, cfg.down_block_base, cfg.down_block_cap, cfg.down_block_memory);
      // Goes back to before the first failed step: 6 to 5 and then 5 to 4, both failed, returns to
      // 6.
      const int target = clamp_level(std::max(strike_level, v.from), floor, ceiling);
      if (target != level) {
        level = target;
        ++undos;
        last_step = now;
      }
      over_count = 0;
      headroom = 0;
      set_reason(now, "two down steps did not lower the cost: undone, down steps blocked");
      return;
    }
    strike = false;
    scaled_share = learn_share(scaled_share, cfg.share_learning_rate, v, load);
  }
  mem.forget_old_arrival(level, now, cfg.level_backoff_reset, cfg.level_backoff_base);

  const bool over =
      !last_guest_bound && (bp_share >= cfg.queue_full_share || load >= 1.0 - cfg.over_margin);
  last_over = over;
  if (over) {
    ++over_count;
    headroom = 0;
    const bool severe = bp_share >= cfg.queue_full_share || load >= cfg.severe_load;
    if (level <= floor) {
      set_reason(now, "over budget at the floor");
      return;
    }
    // While down steps are blocked the count keeps growing, so a step can follow in the first
    // over-budget window after the block ends.
    if (now < mem.down_block_end) return;
    // A severe window acts at once, while a mild excess has to last over_windows windows in a row.
    if (!severe && over_count < cfg.over_windows) return;
    int to = level - 1;
    const char* why = severe ? "render cost over the interval" : "render cost over budget";
    if (bp_share >= cfg.queue_full_share) why = "queue full (render thread behind)";
    if (probation && (load >= cfg.severe_load || over_count >= 2)) {
      const int t = area_descent_target(load);
      // Used when it goes at least two levels down; otherwise the ordinary single step stands.
      if (t < level - 1) {
        to = t;
        why = "fast descent (predicted from area)";
        ++fast_descents;
      }
    }
    const bool in_probation = probation;
    step(now, to, true, load, bp_share, why);
    // Probation stays on after the step so that a further jump is possible; the first judged
    // window within budget then ends it below.
    if (in_probation) probation_step = true;
    return;
  }
  over_count = 0;
  if (probation_step) {
    probation = false;
    probation_step = false;
  }
  if (last_guest_bound) set_reason(now, "guest-bound (no step)");
  if (level >= ceiling) {
    headroom = 0;
    return;
  }
  if (bp_share < cfg.queue_empty_share && predict(load, level, level + 1) <= cfg.headroom_load)
    headroom += period_sum;
  else
    headroom = 0;
  if (headroom >= cfg.headroom_time - kEps && now - last_step >= cfg.wait_after_step &&
      now >= mem.up_block_end[level + 1]) {
    probation = false;
    step(now, level + 1, false, load, bp_share, "headroom");
  }
}

void DynresGovernorRT::step(double now, int to, bool down, double load, double bp, const char* why) {
  // The check and leave_down both need the level being left, so they come before level is
  // assigned. The backpressure share is stored as well, for the queue relief test in evaluate().
  verify = DynresVerify{true, down, level, to, 0, load, bp, predict(load, level, to)};
  if (down) {
    if (mem.leave_down(level, now, cfg.bounce_window, cfg.level_backoff_cap)) ++relapses;
    last_down = now;
    ++downs;
  } else {
    mem.arrival[to] = now;
    ++ups;
  }
  level = to;
  last_step = now;
  over_count = 0;
  headroom = 0;
  set_reason(now, why);
}
