// Dynamic resolution governors: pure decision logic over per-VBlank samples.
// DynresGovernor judges the emulation thread's busy share of each frame
// period (GL drawing on the emulation thread); DynresGovernorRT judges the
// render thread's cost per frame and the ring's back-pressure. Both work in
// windows of summed frame periods, predict the load at another level with a
// learned share of the cost that scales with the pixel area, verify each
// step against its prediction, undo steps that did not help and back off
// from levels that bounce. They only choose levels; the controller applies
// them. All times are seconds.
#pragma once
#include <cstdint>

constexpr int kDynresMaxLevel = 32;

struct DynresGovernorConfig {
  double window = 0.5;
  double late_factor = 1.1;
  double gap_factor = 4.0;
  double gap_hold = 1.0;
  double busy_load = 0.9;
  int32_t busy_late_count = 2;
  double sustained_busy_load = 0.92;
  double down_target = 0.8;
  double down_interval = 2.0;
  int32_t down_interval_override = 6;
  double verify_fraction = 0.3;
  double undo_delay = 1.0;
  double down_block_base = 30.0;
  double down_block_cap = 480.0;
  double down_block_memory = 300.0;
  double headroom_load = 0.75;
  double headroom_time = 3.0;
  double wait_after_up = 3.0;
  double wait_after_down = 5.0;
  double bounce_window = 10.0;
  double level_backoff_base = 10.0;
  double level_backoff_cap = 160.0;
  double level_backoff_reset = 60.0;
  double initial_scaled_share = 0.6;
  double share_learning_rate = 0.3;
  double initial_step_cost = 0.004;
};

struct DynresGovernorRTConfig {
  double window = 0.25;
  double over_margin = 0.15;
  int32_t over_windows = 2;
  double severe_load = 1.0;
  double queue_full_share = 0.05;
  double queue_empty_share = 0.01;
  double guest_stretch = 1.03;
  double guest_cost_fraction = 0.9;
  double headroom_load = 0.7;
  double headroom_time = 3.0;
  double wait_after_step = 2.0;
  double verify_fraction = 0.3;
  double down_block_base = 20.0;
  double down_block_cap = 320.0;
  double down_block_memory = 300.0;
  double strike_expiry = 2.0;
  double bounce_window = 10.0;
  double level_backoff_base = 10.0;
  double level_backoff_cap = 160.0;
  double level_backoff_reset = 60.0;
  double initial_scaled_share = 0.8;
  double share_learning_rate = 0.3;
  double gap_factor = 4.0;
  double gap_hold = 1.0;
  double min_frame_share = 0.5;
  double fast_descent_probation = 6.0;
  double fast_descent_target = 0.78;
};

// One VBlank for the main governor: the guest frame period, the wall time
// since the previous sample, the emulation thread's working time in it
// (pacing waits and scale switches excluded), and whether the interval is
// not representative.
struct DynresSample {
  double period = 0, interval = 0, busy = 0;
  int32_t skip = 0;
};

// One VBlank for the render-thread governor: frames the render thread
// finished, their cost (render-thread time plus GPU time), the time the
// producer waited for the ring, and the GPU time of generated frames in the
// interval (already part of the cost).
struct DynresRTSample {
  double period = 0, interval = 0;
  int32_t frames = 0;
  double render_cost = 0, backpressure = 0;
  int32_t skip = 0;
  double generated_gpu = 0;
};

// The load at level n predicted from load L measured at level m, with share s
// of the cost scaling with the pixel area (m < 1: unchanged).
double dynres_predict_load(double load, int from, int to, double scaled_share);

// What both governors keep per level and for blocked down steps.
struct DynresLevelMemory {
  double arrival[kDynresMaxLevel + 1];       // time of the up step into the level
  double up_block_end[kDynresMaxLevel + 1];  // up steps into the level blocked until
  double backoff[kDynresMaxLevel + 1];       // next block length for the level
  double down_block_end = -1e9, down_block_duration = 0, last_failure = -1e9;
  void reset(double backoff_base, double down_base);
  // A down step from a level reached less than window seconds ago blocks up
  // steps into it; the backoff doubles up to cap. True for a bounce.
  bool leave_down(int level, double now, double window, double cap);
  // A failed down step blocks down steps (base, doubling to cap; a failure
  // older than memory restarts at base).
  void block_down(double now, double base, double cap, double memory);
  void forget_old_arrival(int level, double now, double reset_after, double base);
  double up_block_remaining(int level, double now) const;
};

struct DynresVerify {
  bool active = false, down = false;
  int from = 0, to = 0, windows = 0;
  double load_before = 0, bp_before = 0, predicted = 0;
};

// What both governors share: the level range, the forced level, the hold,
// the step under verification, the per-level memory and the last reason.
struct DynresGovernorCore {
  int floor = 1, ceiling = 1, level = 1, forced = 0;
  double scaled_share = 0.6;
  double hold_until = -1e9;
  double last_step = -1e9, last_down = -1e9;
  DynresVerify verify;
  DynresLevelMemory mem;
  uint64_t windows = 0, held_windows = 0, downs = 0, ups = 0, undos = 0, relapses = 0;
  uint64_t seq = 0;  // window evaluations and gaps: one trace line each
  const char* reason = "start";
  double reason_time = -1e9;

  double up_block_remaining(int level, double now) const { return mem.up_block_remaining(level, now); }
  double predict(double load, int from, int to) const {
    return dynres_predict_load(load, from, to, scaled_share);
  }

 protected:
  void init_range(int floor, int ceiling, int start, double share, double backoff_base, double down_base);
  // level <= 0 releases the force; otherwise the level is forced (clamped).
  void apply_force(int level);
  void extend_hold(double now, double seconds);
  void set_reason(double now, const char* text);
};

class DynresGovernor : public DynresGovernorCore {
 public:
  void init(const DynresGovernorConfig* config, int floor, int ceiling, int start);
  int sample(double now, const DynresSample* s);
  void hold(double now, double seconds);
  int force(int level);

  DynresGovernorConfig cfg;
  // Current window.
  double win_period = 0, win_busy = 0, win_interval = 0;
  int win_samples = 0, win_late = 0;
  // The last sample was a long interval its work filled (a frame far too
  // heavy for the period, not a stall of the host).
  bool slow_before = false;
  // Last evaluated window.
  double last_load = 0, last_rate = 0;
  int last_late = 0;
  bool last_valid = false;
  double prev_load = -1;
  double headroom = 0;
  bool armed = false;
  bool last_step_up = false;
  int undo_target = 0;
  double undo_time = 0;
  double step_cost = 0.004;

 private:
  void discard_window();
  void evaluate(double now);
  void step_down(double now, double load, const char* why);
  void step_up(double now);
};

class DynresGovernorRT : public DynresGovernorCore {
 public:
  void init(const DynresGovernorRTConfig* config, int floor, int ceiling, int start);
  int sample(double now, const DynresRTSample* s);
  void hold(double now, double seconds);
  int force(int level);
  // Discards the window and the over-budget and headroom counts and arms
  // the fast descent again.
  void reset_windows();
  void arm_fast_descent();
  // The highest level above the floor whose area-only prediction from the
  // load at the current level is at or below the fast-descent target, from
  // level - 1 downwards; the floor when none is.
  int area_descent_target(double load) const;

  DynresGovernorRTConfig cfg;
  double win_period = 0, win_interval = 0, win_cost = 0, win_bp = 0, win_cost_gen = 0;
  int win_samples = 0, win_frames = 0;
  double last_load = 0, last_load_nogen = 0, last_bp_share = 0, last_guest_hz = 0;
  bool last_valid = false, last_over = false, last_guest_bound = false;
  int over_count = 0;
  double headroom = 0;
  bool strike = false;
  int strike_level = 0;
  double strike_time = 0;
  bool probation = false, probation_step = false;
  double probation_end = -1;
  uint64_t guest_bound_windows = 0, thin_windows = 0, fast_descents = 0;

 private:
  void discard_window();
  void evaluate(double now);
  void step(double now, int to, bool down, double load, double bp, const char* why);
};
