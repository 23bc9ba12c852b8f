// Dynamic-resolution frame feed: once per VBlank after the host frame, while
// dynamic resolution is on and the OpenGL renderer is ready, it measures the
// last frame, names why a measurement cannot be trusted (boot, movie, fast
// forward, resize, save-state load...), switches governor when the render
// thread starts or stops, hands one sample to the governor in charge, writes
// the trace and applies the level it returns.
#pragma once
#include <cstdint>

#include "gl/frame_cost.h"

// What the feed reads for one frame; dynres_feed_frame gathers it.
struct DynresFeedInput {
  uint64_t now = 0, freq = 1;  // performance counter and its frequency
  // Presenter timing accumulators (ticks, except the two counts): pacing
  // sleep, render passes, present work, swaps, presents, swaps counted.
  uint64_t timing[6] = {};
  uint64_t pacer = 0;  // the frame loop's pacer account (ticks)
  double period_ms = 0;
  int game_entered = 0;
  int display_off = 0;  // 24-bit or disabled
  int turbo = 0, mdec_active = 0, overlay_compile = 0, resim = 0;
  int drawable_w = 0, drawable_h = 0;
  int render_thread = 0;
  RenderThreadFrameCost cost{};
  uint64_t producer_wait_ns = 0;
  uint64_t gen_frames = 0, gen_measured = 0, gen_ns = 0;  // frame-generation GPU-timer totals
};

// What one step decided (tests and diagnostics).
struct DynresFeedOutcome {
  bool baseline_only = false;
  const char* reason = nullptr;
  double hold = 0;
  bool unreliable = false, calm = false;
  bool render_thread = false;
  double work = 0;  // main-thread path: the busy time handed over
  double extra = 0; // present work of the presents beyond the first
  int level = 0;
};

void dynres_feed_step(const DynresFeedInput& in, DynresFeedOutcome* out);
// Gathers the input from the running system and steps (only while dynamic
// resolution is on and the GL renderer is ready).
void dynres_feed_frame(void);
void dynres_feed_reset(void);

// Seconds of hold asked for by a save-state load (taken by the next step).
void dynres_feed_set_savestate_hold(double seconds);
// The host frame's pacer wait.
void dynres_feed_add_pacer_ns(uint64_t ns);
// The presenter's timing record (null: zeros until the present path installs it).
void dynres_feed_set_timing_source(void (*read)(uint64_t out[6]));
// Stores the launch's dynamic-resolution request for gl_init, which builds
// its step resources and reports them.
void dynres_store_request_before_gl(void);
// Dynamic resolution after the GL renderer started: asks for the step
// resources when the settings want it and runs dynres_init.
void dynres_start_after_gl(void);
