#include "app/frame/dynres_feed.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/frame/accessors.h"
#include "app/frame/runtime_settings.h"
#include "app/launch/launch_settings.h"
#include "app/launch/window.h"
#include "bus/mdec.h"
#include "config/value_parsers.h"
#include "core/dispatch_miss.h"
#include "gl/display_services.h"
#include "gl/dynres_control.h"
#include "gl/dynres_hooks.h"
#include "gl/frame_cost.h"
#include "gl/framegen_control.h"
#include "gl/gl_present.h"
#include "gl/gl_scale_switch.h"
#include "gl/pacing.h"
#include "gpu/display_info.h"
#include "gte/widescreen.h"
#include "overlay/overlay_autocompile.h"
#include "platform/sdl/sdl_host.h"
#include "state/netplay_interfaces.h"

namespace {

struct Feed {
  uint64_t last = 0;
  uint64_t timing[6] = {};
  uint64_t pacer = 0;
  bool entered_last = false;
  int draw_w = 0, draw_h = 0;
  bool rt_seen = false;
  RenderThreadFrameCost cost{};
  uint64_t wait_ns = 0;
  uint64_t gen_g = 0, gen_m = 0, gen_ns = 0;
  double spf = 0, owed = 0;
  double cpu_ms = 0, gpu_ms = 0;
  uint64_t frames = 0, gpu_frames = 0;
  uint64_t seq_main = 0, seq_rt = 0;
  bool rt_header = false;
};
Feed f;
double g_savestate_hold = 0;
uint64_t g_pacer_ns = 0;
void (*g_timing)(uint64_t out[6]) = nullptr;

bool reason_is(const char* r, const char* what) { return r && !std::strcmp(r, what); }

// One line per level step, saying what the governor measured.
void report_step(int from, int to, const char* reason, const char* measured) {
  std::printf("tarnwheel: dynamic resolution %dx -> %dx (%s): %s\n", from, to, reason && *reason ? reason : "step",
              measured);
  std::fflush(stdout);
}

}  // namespace

void dynres_feed_reset(void) {
  f = Feed{};
  g_savestate_hold = 0;
}

void dynres_feed_set_savestate_hold(double seconds) { g_savestate_hold = seconds; }
void dynres_feed_add_pacer_ns(uint64_t ns) { g_pacer_ns += ns; }
void dynres_feed_set_timing_source(void (*read)(uint64_t out[6])) { g_timing = read; }

void dynres_feed_step(const DynresFeedInput& in, DynresFeedOutcome* out) {
  DynresFeedOutcome local;
  DynresFeedOutcome& o = out ? *out : local;
  o = DynresFeedOutcome{};
  DynresRun& run = dynres_run();
  const double freq = static_cast<double>(in.freq ? in.freq : 1);
  if (f.last == 0) {
    f.last = in.now;
    std::memcpy(f.timing, in.timing, sizeof f.timing);
    f.pacer = in.pacer;
    o.baseline_only = true;
    return;
  }

  // Deltas since the last frame.
  uint64_t dt[6];
  for (int i = 0; i < 6; ++i) dt[i] = in.timing[i] - f.timing[i];
  const double interval = (in.now - f.last) / freq;
  const double period = in.period_ms / 1000.0;
  const double passes = dt[1] / freq;
  const uint64_t n = dt[4];
  const double extra = n >= 2 ? static_cast<double>(n - 1) * (dt[2] / freq) / static_cast<double>(n) : 0.0;
  // A swap waits for the panel at most one period; the rest of its time is
  // drawing the driver deferred to it (all of it with a rasteriser on the
  // CPU) and counts as the frame's work.
  const double swaps = static_cast<double>(dt[5] ? dt[5] : 1);
  double swap = std::min(dt[3] / freq, swaps * period);
  if (passes <= 0 && interval > dynres_main_governor().cfg.gap_factor * period) swap = 0;
  const double sleep_ticks = static_cast<double>(dt[0]);
  const double pacer_ticks = static_cast<double>(in.pacer - f.pacer);
  const double t = in.now / freq;
  f.last = in.now;
  std::memcpy(f.timing, in.timing, sizeof f.timing);
  f.pacer = in.pacer;
  const double switch_s = run.switch_s;
  run.switch_s = 0;
  o.extra = extra;

  // The last level step, for the trace.
  if (run.step_pending) {
    run.step_pending = 0;
    run.step_interval_ms = interval * 1000.0;
    dynres_trace("%.3f,%d,,,,step %d->%d %.2f ms interval %.2f ms\n", t - run.trace_start, run.step_to,
                 run.step_from, run.step_to, run.step_ms, interval * 1000.0);
  }

  // Why this sample cannot be trusted, and how long the governor holds.
  const char* reason = nullptr;
  double hold = 0;
  bool unreliable = false;
  if (!in.game_entered) {
    reason = "boot";
    unreliable = true;
    f.entered_last = false;
  } else if (!f.entered_last) {
    reason = "game entry";
    hold = 5.0;
    f.entered_last = true;
  }
  if (in.display_off) {
    reason = "FMV or no display", unreliable = true, hold = 1.0;
  } else if (in.turbo) {
    reason = "fast-forward", unreliable = true, hold = 1.0;
  }
  if (in.mdec_active) reason = "FMV or no display", unreliable = true, hold = 1.0;
  if (in.overlay_compile) reason = "overlay compile", unreliable = true, hold = 1.0;
  if (in.resim) reason = "resim", unreliable = true, hold = 1.0;
  if (in.drawable_w > 0 && in.drawable_h > 0) {
    if ((f.draw_w || f.draw_h) && (in.drawable_w != f.draw_w || in.drawable_h != f.draw_h))
      reason = "window resize", hold = 1.0;
    f.draw_w = in.drawable_w;
    f.draw_h = in.drawable_h;
  }
  bool calm = !unreliable && hold > 0 && reason_is(reason, "game entry");
  if (g_savestate_hold > 0) {
    const double h = g_savestate_hold;
    reason = "savestate load";
    if (h > hold) calm = !unreliable;
    hold = std::max(h, hold);
    g_savestate_hold = 0;
  }

  // The governor in charge follows the render thread.
  const bool rt = in.render_thread != 0;
  if (rt != f.rt_seen) {
    f.rt_seen = rt;
    dynres_set_render_thread_mode(rt ? 1 : 0);
    GlRenderStats st{};
    gl_render_stats_snapshot(&st);
    if (rt) {
      DynresGovernorRT& g = dynres_rt_governor();
      const DynresGovernorRTConfig cfg = g.cfg;
      dynres_gov_rt_configure(&cfg, run.floor, run.ceiling, st.scale);
      if (run.forced_rt) dynres_gov_rt_force(run.forced_rt);
      f.cost = in.cost;
      f.wait_ns = in.producer_wait_ns;
      if (!reason) reason = "render thread started";
    } else {
      DynresGovernor& g = dynres_main_governor();
      const DynresGovernorConfig cfg = g.cfg;
      dynres_gov_configure(&cfg, run.floor, run.ceiling, st.scale);
      if (run.forced_main) dynres_gov_force(run.forced_main);
      if (!reason) reason = "render thread stopped";
    }
    hold = std::max(1.0, hold);
  }

  int level;
  if (rt) {
    DynresGovernorRT& g = dynres_rt_governor();
    if (calm) hold = std::min(hold, 0.5);
    if (reason_is(reason, "savestate load") || reason_is(reason, "game entry") || reason_is(reason, "window resize"))
      dynres_gov_rt_reset_windows();
    if (hold > 0) dynres_gov_rt_hold(t, hold);
    if (reason)
      run.reason = reason;
    else if (t >= g.hold_until)
      run.reason = "";

    const uint64_t frames = in.cost.frames - f.cost.frames;
    const double cost = (in.cost.frame_ns - f.cost.frame_ns) * 1e-9;
    f.cpu_ms += (in.cost.cpu_ns - f.cost.cpu_ns) * 1e-6;
    f.gpu_ms += (in.cost.gpu_ns - f.cost.gpu_ns) * 1e-6;
    f.frames += frames;
    f.gpu_frames += in.cost.gpu_frames - f.cost.gpu_frames;
    const double wait = (in.producer_wait_ns - f.wait_ns) * 1e-9;
    f.cost = in.cost;
    f.wait_ns = in.producer_wait_ns;

    if (in.gen_measured > f.gen_m) f.spf = (in.gen_ns - f.gen_ns) * 1e-9 / static_cast<double>(in.gen_measured - f.gen_m);
    if (in.gen_frames >= f.gen_g) f.owed += static_cast<double>(in.gen_frames - f.gen_g) * f.spf;
    f.gen_g = in.gen_frames;
    f.gen_m = in.gen_measured;
    f.gen_ns = in.gen_ns;
    double W = 0;
    if (!unreliable && frames >= 1) {
      W = f.owed;
      f.owed = 0;
    } else if (unreliable) {
      f.owed = 0;
    }

    DynresRTSample s{period, interval, static_cast<int32_t>(std::min<uint64_t>(frames, 1u << 30)), cost + W, wait,
                     unreliable ? 1 : 0, W};
    const int before = g.level;
    level = dynres_gov_rt_step(t, &s);
    if (level < before)
      dynres_notice(0, 0.25);
    else if (g.last_over && g.last_load_nogen >= 1.0 - g.cfg.over_margin)
      dynres_notice(1, 0.1);
    if (level != before) {
      char measured[192];
      std::snprintf(measured, sizeof measured,
                    "the render thread's frames cost %.2f of the frame period at %dx (%s), the producer waited "
                    "%.0f%% of the time",
                    g.last_load, before,
                    gl_frame_cost_queries() == 1 ? "its CPU time or the GPU timer's, the larger"
                                                 : "its CPU time; no GPU timer here",
                    g.last_bp_share * 100.0);
      report_step(before, level, g.reason, measured);
    }

    if (g.seq != f.seq_rt) {
      f.seq_rt = g.seq;
      run.rt_cpu_ms = f.frames ? f.cpu_ms / static_cast<double>(f.frames) : 0.0;
      run.rt_gpu_ms = f.gpu_frames ? f.gpu_ms / static_cast<double>(f.gpu_frames) : 0.0;
      f.cpu_ms = f.gpu_ms = 0;
      f.frames = f.gpu_frames = 0;
      if (run.trace) {
        if (!f.rt_header) {
          dynres_trace("# render thread: t_s,level,load,bp_share,guest_hz,cpu_ms,gpu_ms,guest_bound,decision\n");
          f.rt_header = true;
        }
        dynres_trace("%.3f,%d,%.3f,%.3f,%.2f,%.2f,%.2f,%d,%s\n", t - run.trace_start, g.level, g.last_load,
                     g.last_bp_share, g.last_guest_hz, run.rt_cpu_ms, run.rt_gpu_ms, g.last_guest_bound ? 1 : 0,
                     g.reason_time == t ? g.reason : "");
      }
    }
  } else {
    DynresGovernor& g = dynres_main_governor();
    const double work =
        interval - pacer_ticks / freq - sleep_ticks / freq - swap - passes - extra - switch_s;
    o.work = work;
    if (hold > 0) dynres_gov_hold(t, hold);
    if (reason)
      run.reason = reason;
    else if (t >= g.hold_until)
      run.reason = "";
    DynresSample s{period, interval, work, unreliable ? 1 : 0};
    const int before = g.level;
    level = dynres_gov_step(t, &s);
    if (level != before) {
      // The emulation thread's working time: it holds the GL driver's own
      // drawing too, which a rasteriser on the CPU does there.
      char measured[192];
      std::snprintf(measured, sizeof measured,
                    "the emulation thread worked %.2f of the frame period at %dx (wall time less the waits), %d "
                    "late frames at %.1f Hz",
                    g.last_load, before, g.last_late, g.last_rate);
      report_step(before, level, g.reason, measured);
    }
    if (g.seq != f.seq_main) {
      f.seq_main = g.seq;
      dynres_trace("%.3f,%d,%.3f,%d,%.2f,%s\n", t - run.trace_start, level, g.last_load, g.last_late, g.last_rate,
                   g.reason_time == t ? g.reason : "");
    }
  }
  run.hold_end = rt ? dynres_rt_governor().hold_until : dynres_main_governor().hold_until;
  o.reason = reason;
  o.hold = hold;
  o.unreliable = unreliable;
  o.calm = calm;
  o.render_thread = rt;
  o.level = level;
  dynres_apply_level(level);
}

void dynres_feed_frame(void) {
  if (!dynres_run().enabled || !gl_ready()) return;
  DynresFeedInput in;
  in.now = sdl_host_perf_counter();
  in.freq = sdl_host_perf_frequency();
  if (g_timing) g_timing(in.timing);
  in.pacer = static_cast<uint64_t>(static_cast<double>(g_pacer_ns) * static_cast<double>(in.freq) / 1e9);
  in.period_ms = app_frontend_settings().pacing_period_ms;
  // Without a known entry point (no game.toml) nothing marks the game's
  // start: the samples count from the first frame, after the entry hold.
  in.game_entered = psx_dispatch_game_entered() || psx_dispatch_game_entry_watch_pc() == 0xFFFFFFFFu;
  PsxDisplayInfo d{};
  ws_get_display_info(&d);
  in.display_off = d.depth24 || d.disabled;
  in.turbo = app_turbo_active();
  in.mdec_active = psx_mdec_active_within(2);
  in.overlay_compile = overlay_compile_active();
  in.resim = netplay_resimulating();
  if (SDL_Window* w = app_window()) sdl_host_window_size_in_pixels(w, &in.drawable_w, &in.drawable_h);
  const DynresThreadHooks& h = dynres_thread_hooks();
  in.render_thread = h.running && h.running() ? 1 : 0;
  gl_render_cost_snapshot(&in.cost);
  in.producer_wait_ns = h.producer_wait_ns ? h.producer_wait_ns() : 0;
  framegen_gpu_timer_totals(&in.gen_frames, &in.gen_measured, &in.gen_ns);
  dynres_feed_step(in, nullptr);
}

namespace {
bool dynres_launch_requested() {
  const char* env = std::getenv("PSX_DYNRES");
  return launch_settings().dynamic_resolution || (env && *env && env[0] != '0');
}
}  // namespace

void dynres_store_request_before_gl(void) { set_dynamic_resolution(dynres_launch_requested() ? 1 : 0); }

void dynres_start_after_gl(void) {
  const LaunchSettings& s = launch_settings();
  DynresInitSettings init;
  init.requested = dynres_launch_requested();
  int32_t code = s.dynamic_resolution_min;
  if (const char* m = std::getenv("PSX_DYNRES_MIN")) config_parse_resolution(m, &code);
  init.min_code = code;
  init.preset_code = s.internal_resolution;
  init.base_lines = s.reference_lines > 0 ? s.reference_lines : 240;
  if (SDL_Window* w = app_window()) {
    int ww = 0, wh = 0, pw = 0, ph = 0;
    const int lines = display_native_height(w);
    if (lines > 0 && sdl_host_window_size(w, &ww, &wh) && sdl_host_window_size_in_pixels(w, &pw, &ph) && wh > 0)
      init.display_lines = static_cast<int32_t>(static_cast<double>(lines) * ph / wh + 0.5);
    else
      init.display_lines = lines;
  }
  dynres_set_display_source(ws_get_display_info);
  // The presenter's cost totals feed the samples: pacing sleep, render
  // passes, present work, swaps, presents and swaps counted, in ticks of
  // the feed's own counter.
  present_cost_enable(init.requested);
  dynres_feed_set_timing_source([](uint64_t out[6]) {
    PresentCostStats c;
    present_cost_snapshot(&c);
    const double k = static_cast<double>(sdl_host_perf_frequency()) / static_cast<double>(pacing_frequency());
    out[0] = static_cast<uint64_t>(static_cast<double>(c.blend_sleep_ticks) * k);
    out[1] = static_cast<uint64_t>(static_cast<double>(c.render_pass_ticks) * k);
    out[2] = static_cast<uint64_t>(static_cast<double>(c.blend_present_ticks) * k);
    out[3] = static_cast<uint64_t>(static_cast<double>(c.swap_ticks) * k);
    out[4] = c.blend_presents;
    out[5] = c.swaps;
  });
  if (init.requested && !dynres_requested()) set_dynamic_resolution(1);  // gl_init built it when stored before
  dynres_set_init_settings(&init);
  dynres_feed_reset();
  dynres_init();
}
