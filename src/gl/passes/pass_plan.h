// Pass planning and phase arithmetic: how many in-between passes one guest
// frame gets and at which phases (unsigned 16.16 fractions of the interval),
// the pass-cost tracker, and the lookup that maps a present time back to two
// images of a generation. Pure functions; times are performance-counter
// ticks. The admission step that feeds them (pass_plan) belongs to the GL
// side, which knows the present schedule and the capture size.
#pragma once
#include <cstdint>

struct PassPlanInput {
  double next_slot;  // time of the next present slot
  double period;     // present period
  double start;      // interval start
  double span;       // interval length
  double cost;       // ticks per pass (0: no estimate)
  double budget;     // ticks that passes may use (negative: no budget limit)
  uint32_t max_passes;
};

struct PassCostTracker {
  double estimate = 0;
  double samples[3] = {};
  uint32_t count = 0;
  uint32_t cold_skipped = 0;
  uint32_t plans_since_rewarm = 0;
  uint32_t rewarm_interval = 0;  // 0 means 30
  double rewarm_estimate = 0;
};

// Phases written to phases_out (room for 16); *wanted_out the present slots
// inside the interval (at most 64).
uint32_t pass_phase_plan(const PassPlanInput* in, uint32_t* phases_out, uint32_t* wanted_out);
// 1 with the two images and the blend factor around position (a fraction of
// the generation's interval, at most 4); 0 when position is out of range or
// there are no phases. hold: hi = lo and t = 0.
int pass_phase_lookup(const uint32_t* phases, uint32_t count, double position, int hold, uint32_t* lo_out,
                      uint32_t* hi_out, double* t_out);
int pass_phase_lookup_bounded(const uint32_t* phases, uint32_t count, double position, uint32_t* lo_out,
                              uint32_t* hi_out, double* t_out);
int pass_phase_lookup_unbounded(const uint32_t* phases, uint32_t count, double position, uint32_t* lo_out,
                                uint32_t* hi_out, double* t_out);
int pass_pick_oldest(uint32_t mask, const uint64_t* values, int n);
int pass_pick_slot(int exclude, uint32_t mask, const uint64_t* values, int n);
int pass_generation_matches(int flag, int64_t a, int64_t b, int64_t c, int64_t d, int64_t e, int64_t f, int64_t g,
                            int64_t h, int64_t l, int64_t m);
double pass_reserve_average(double old_value, double sample);
double pass_budget(double spare, double prior, double span, double fraction);
void pass_cost_push(PassCostTracker* tracker, double sample, int cold);
double pass_cost_estimate(const PassCostTracker* tracker);
int pass_cost_rewarm_due(PassCostTracker* tracker);
// PSX_RENDER_PASS_BUDGET as a percentage: 5..100 used, anything else 80.
int pass_budget_percent_from(const char* text);
// Generation image slots for a capture size: floor(2^28 / (w x h x 12)) when
// at most 16, else 17 (also for an empty size).
uint32_t pass_generation_slots(int32_t width, int32_t height);

// ---- Admission ----------------------------------------------------------------------

// What the GL side knows when a plan is asked for; the accumulators are
// already taken (and emptied) by the caller.
struct PassPlanSources {
  int ready;                  // the GL side can run passes
  uint64_t blended_presents;  // since the last plan
  uint64_t frame;             // the presentation path's frame counter
  double next_slot, period;   // present schedule (ticks)
  double frame_end;           // end of the current real frame's guest period
  double frequency;           // ticks per second
  double guest_rate;          // guest frames per second
  int32_t capture_w, capture_h;
  double idle, present, prior_pass, present_reserve;  // ticks
  int budget_percent;         // 5..100
};

// The "admission" record of the "render_pass_stats" report.
struct PassAdmission {
  uint64_t plans, frame, zero_credit_refusals;
  double idle_ms, present_ms, prior_pass_ms, present_reserve_ms, spare_ms, frame_ms, cost_ms, budget_ms;
  uint32_t wanted, planned;
};

// The admission step of planning: phases for the passes of one guest frame
// (span_frames guest frames long, starting offset_frames after the current
// one ends). tracker_fits: the tracker belongs to the capture size. Counts
// re-warms in *cost_rewarms and fills the admission record.
uint32_t pass_plan_admit(const PassPlanSources* src, PassCostTracker* tracker, int tracker_fits, uint32_t span_frames,
                         uint32_t offset_frames, uint32_t* phases_out, uint32_t capacity, uint32_t* wanted_out,
                         PassAdmission* admission, uint64_t* cost_rewarms);
