/*
 * Connects the two resolution governors to the renderer. dynres_init works out the floor, starts
 * both governors at the ceiling, applies a forced level from the environment and opens the
 * optional trace. Samples then go in through the step functions, which return the wanted level,
 * and dynres_apply_level switches the renderer and records what the switch cost.
 * dynres_set_init_settings has to run before dynres_init, which reads the stored copy. g_run,
 * g_main and g_rt are shared by all of this without a lock, and dynres_render_thread_mode decides
 * which governor dynres_force and the status report use.
 */
#include "gl/dynres_control.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "gl/dynres_hooks.h"
#include "gl/framegen_control.h"
#include "gl/frame_cost.h"
#include "gl/gl_internal.h"
#include "gl/gl_scale_switch.h"
#include "platform/sdl/sdl_host.h"

namespace {

DynresInitSettings g_settings;
DynresRun g_run;
DynresGovernor g_main;
DynresGovernorRT g_rt;

// Asks the renderer for the scale in use, which can differ from a governor's level when a switch
// was refused.
int current_scale() {
  GlRenderStats st{};
  gl_render_stats_snapshot(&st);
  return st.scale;
}

void close_trace() {
  if (g_run.trace) std::fclose(g_run.trace);
  g_run.trace = nullptr;
}

// The up-step blocks with seconds left, one member per level.
void up_blocked_json(char out[256], double now, int floor, int ceiling, const DynresLevelMemory& mem) {
  // Levels 5 and 6 blocked for 12.34 s and 3 s give {"5":12.3,"6":3.0}, and no blocks give {}.
  int len = std::snprintf(out, 256, "{");
  bool first = true;
  for (int lv = floor; lv <= ceiling; ++lv) {
    const double left = mem.up_block_remaining(lv, now);
    if (left <= 0) continue;
    char item[48];
    const int n = std::snprintf(item, sizeof item, "%s\"%d\":%.1f", first ? "" : ",", lv, left);
    // Stopping short of the 256 bytes leaves room for the closing brace and the terminator, so a
    // long list loses its last levels but stays well formed.
    if (len + n >= 232) break;
    std::memcpy(out + len, item, static_cast<size_t>(n) + 1);
    len += n;
    first = false;
  }
  std::snprintf(out + len, static_cast<size_t>(256 - len), "}");
}

}  // namespace

void dynres_set_init_settings(const DynresInitSettings* settings) {
  // A null pointer restores the defaults. The settings are copied, so the caller's struct need not
  // outlive the call.
  g_settings = settings ? *settings : DynresInitSettings{};
}

int dynres_floor_for(const DynresInitSettings& s, int ceiling) {
  int32_t target = s.min_code;
  // A display code (-1) gives way to a preset; if the preset is also -1, the next line falls back
  // to the display's lines. An unknown display (0) then ends at floor 1.
  if (target == -1 && s.preset_code != 0) target = s.preset_code;
  if (target == -1) target = s.display_lines;
  if (target < 2) return 1;
  const int base = s.base_lines > 0 ? s.base_lines : 240;
  if (target <= base) return 1;
  // Rounds up so that the floor reaches at least the wanted lines: 720 over a base of 240 gives 3,
  // and 1080 gives 5 (1200 lines), since 4 would stop at 960. The inner max keeps the clamp bounds
  // in order when the ceiling is 0.
  const int floor = (target + base - 1) / base;
  return std::clamp(floor, 1, std::max(1, ceiling));
}

DynresRun& dynres_run(void) { return g_run; }
DynresGovernor& dynres_main_governor(void) { return g_main; }
DynresGovernorRT& dynres_rt_governor(void) { return g_rt; }

double dynres_now_s(void) {
  const uint64_t f = sdl_host_perf_frequency();
  return f ? static_cast<double>(sdl_host_perf_counter()) / static_cast<double>(f) : 0.0;
}

void dynres_trace(const char* fmt, ...) {
  if (!g_run.trace) return;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(g_run.trace, fmt, ap);
  va_end(ap);
  // Flushing after every line keeps the trace complete up to the last decision if the process ends
  // abruptly.
  std::fflush(g_run.trace);
}

void dynres_init(void) {
  // The file has to be closed before g_run is overwritten, or its handle would be lost.
  close_trace();
  g_run = DynresRun{};
  g_main = DynresGovernor{};
  g_rt = DynresGovernorRT{};
  if (!glr::g.ready) return;
  const int ceiling = dynres_ceiling();
  if (ceiling <= 1) {
    if (g_settings.requested) {
      std::printf("tarnwheel: dynamic resolution off: the internal scale is fixed here (1x, the high-resolution "
                  "window, or dual raster)\n");
      std::fflush(stdout);
    }
    return;
  }
  const int floor = dynres_floor_for(g_settings, ceiling);
  g_run.floor = floor;
  g_run.ceiling = ceiling;
  g_run.base_lines = g_settings.base_lines > 0 ? g_settings.base_lines : 240;
  g_main.init(nullptr, floor, ceiling, ceiling);
  g_rt.init(nullptr, floor, ceiling, ceiling);
  // With the floor equal to the ceiling there is nothing to choose, so the control stays disabled
  // unless a forced level below turns it on.
  g_run.enabled = floor < ceiling ? 1 : 0;
  if (const char* f = std::getenv("PSX_DYNRES_FORCE")) {
    const long v = std::strtol(f, nullptr, 10);
    if (v > 0) {
      g_run.enabled = 1;
      // The limit is applied while the value is still a long, so a huge number cannot wrap when
      // narrowed to int. Each governor then clamps it to its floor and ceiling and returns the
      // level it took, which is what the renderer is switched to.
      g_run.forced_main = g_main.force(static_cast<int>(std::min<long>(v, kDynresMaxLevel)));
      g_run.forced_rt = g_rt.force(static_cast<int>(std::min<long>(v, kDynresMaxLevel)));
      dynres_switch_scale(g_run.forced_main);
    }
  }
  const char* path = std::getenv("PSX_DYNRES_TRACE");
  if (path && *path) {
    g_run.trace = std::fopen(path, "w");
    if (g_run.trace) dynres_trace("t_s,level,load,late,vblank_hz,decision\n");
  }
  g_run.trace_start = dynres_now_s();
  std::printf("tarnwheel: dynamic resolution %s: %dx..%dx (%d..%d lines)\n",
              floor < ceiling ? "on" : "inert (floor = ceiling)", floor, ceiling, floor * g_run.base_lines,
              ceiling * g_run.base_lines);
  std::fflush(stdout);
}

// Compares with the renderer's scale, not a governor's level, so calling it again with the same
// level costs only the snapshot. A switch that reports failure leaves the statistics untouched.
void dynres_apply_level(int level) {
  const int from = current_scale();
  if (level == from) return;
  const uint64_t t0 = dynres_clock_ns();
  const int done = dynres_switch_scale(level);
  const double ms = (dynres_clock_ns() - t0) * 1e-6;
  if (!done) return;
  // A running average in seconds that gives the newest switch 30 percent: a cost of 10 ms followed
  // by a 20 ms switch becomes 13 ms. The main governor's sample() compares it with the spare time
  // of a frame before stepping up.
  g_main.step_cost = 0.7 * g_main.step_cost + 0.3 * (ms * 1e-3);
  // Adds up rather than overwrites, so several switches before the next charge are all counted.
  g_run.switch_s += ms * 1e-3;
  g_run.step_pending = 1;
  g_run.step_from = from;
  g_run.step_to = level;
  g_run.step_ms = ms;
}

// Returns the level after clamping, or -1 while the control is disabled. A level of 0 or less
// releases the force; the governor then carries on from its present level.
int dynres_force(int level) {
  if (!g_run.enabled) return -1;
  int lv;
  if (dynres_render_thread_mode()) {
    lv = g_rt.force(level);
    g_run.forced_rt = g_rt.forced;
  } else {
    lv = g_main.force(level);
    g_run.forced_main = g_main.forced;
  }
  dynres_apply_level(lv);
  return lv;
}

void dynres_video_info(int* enabled, int* level, int* floor, int* ceiling) {
  if (enabled) *enabled = g_run.enabled;
  if (level) *level = current_scale();
  // A floor of 0 tells the caller that the control is disabled, because an active floor is at
  // least 1.
  if (floor) *floor = g_run.enabled ? g_run.floor : 0;
  if (ceiling) *ceiling = dynres_ceiling();
}

// init replaces the whole governor, so learned share, blocks, holds and counters start afresh, and
// a null config selects the defaults. The floor and ceiling in g_run are not changed.
void dynres_gov_configure(const DynresGovernorConfig* c, int floor, int ceiling, int level) {
  g_main.init(c, floor, ceiling, level);
}
void dynres_gov_rt_configure(const DynresGovernorRTConfig* c, int floor, int ceiling, int level) {
  g_rt.init(c, floor, ceiling, level);
}
int dynres_gov_force(int level) { return g_main.force(level); }
int dynres_gov_rt_force(int level) { return g_rt.force(level); }
void dynres_gov_rt_reset_windows(void) { g_rt.reset_windows(); }
void dynres_gov_hold(double now, double seconds) { g_main.hold(now, seconds); }
void dynres_gov_rt_hold(double now, double seconds) { g_rt.hold(now, seconds); }
int dynres_gov_step(double now, const DynresSample* s) { return g_main.sample(now, s); }
int dynres_gov_rt_step(double now, const DynresRTSample* s) { return g_rt.sample(now, s); }
void dynres_notice(int kind, double seconds) { framegen_dynres_notice(kind, seconds); }

// Writes the members without the outer braces, so the caller can place them inside its own object.
// The buffer is made an empty string first. The render-thread form carries a "mode" member and
// returns early; the other form has none.
int dynres_status_json(char* buffer, size_t size) {
  if (buffer && size) buffer[0] = '\0';
  GlRenderStats st{};
  gl_render_stats_snapshot(&st);
  const double now = dynres_now_s();
  const int requested = dynres_ceiling() > 0 ? 1 : 0;
  char blocked[256];
  DynresText j{buffer, size};
  if (dynres_render_thread_mode()) {
    const DynresGovernorRT& r = g_rt;
    RenderThreadFrameCost c{};
    gl_render_cost_snapshot(&c);
    up_blocked_json(blocked, now, r.floor, r.ceiling, r.mem);
    // Arguments have to follow the format in order and type; the casts below make the counters
    // match %llu whatever their declared width. The budget is the load at which a window counts as
    // over, for example 0.9 with a margin of 0.1.
    j.add("\"mode\":\"render_thread\",\"enabled\":%d,\"requested\":%d,\"ceiling\":%d,\"floor\":%d,\"level\":%d,"
          "\"internal_lines\":%d,\"forced\":%d,\"load\":%.3f,\"budget\":%.3f,\"bp_share\":%.3f,\"guest_hz\":%.2f,"
          "\"cpu_ms\":%.2f,\"gpu_ms\":%.2f,\"guest_bound\":%d,\"over\":%d,\"scaled_share\":%.3f,",
          g_run.enabled, requested, st.ceiling, g_run.floor, r.level, r.level * g_run.base_lines, r.forced,
          r.last_load, 1.0 - r.cfg.over_margin, r.last_bp_share, r.last_guest_hz, g_run.rt_cpu_ms,
          g_run.rt_gpu_ms, r.last_guest_bound ? 1 : 0, r.last_over ? 1 : 0, r.scaled_share);
    j.add("\"hold\":%d,\"hold_s\":%.2f,\"last_reason\":\"%s\",\"downs\":%llu,\"ups\":%llu,\"undos\":%llu,"
          "\"relapses\":%llu,\"windows\":%llu,\"held_windows\":%llu,\"guest_bound_windows\":%llu,"
          "\"thin_windows\":%llu,",
          now < r.hold_until ? 1 : 0, std::max(0.0, r.hold_until - now), r.reason, (unsigned long long)r.downs,
          (unsigned long long)r.ups, (unsigned long long)r.undos, (unsigned long long)r.relapses,
          (unsigned long long)r.windows, (unsigned long long)r.held_windows,
          (unsigned long long)r.guest_bound_windows, (unsigned long long)r.thin_windows);
    j.add("\"steps\":%llu,\"last_from\":%u,\"last_to\":%d,\"last_ms\":%.2f,\"frames_measured\":%llu,"
          "\"gpu_frames\":%llu,\"frames_dropped\":%llu,\"down_blocked_s\":%.1f,\"up_blocked\":%s,"
          "\"fast_downs\":%llu,\"descent_armed\":%d",
          (unsigned long long)st.steps, st.last_from, st.last_to, st.last_ms, (unsigned long long)c.frames,
          (unsigned long long)c.gpu_frames, (unsigned long long)c.discarded,
          std::max(0.0, r.mem.down_block_end - now), blocked, (unsigned long long)r.fast_descents,
          r.probation ? 1 : 0);
    return j.len;
  }
  const DynresGovernor& m = g_main;
  up_blocked_json(blocked, now, m.floor, m.ceiling, m.mem);
  j.add("\"enabled\":%d,\"requested\":%d,\"ceiling\":%d,\"floor\":%d,\"level\":%d,\"internal_lines\":%d,"
        "\"forced\":%d,\"load\":%.3f,\"late\":%d,\"vblank_hz\":%.2f,\"scaled_share\":%.3f,\"hold\":%d,"
        "\"hold_s\":%.2f,\"last_reason\":\"%s\",",
        g_run.enabled, requested, st.ceiling, g_run.floor, m.level, m.level * g_run.base_lines, m.forced,
        m.last_load, m.last_late, m.last_rate, m.scaled_share, now < m.hold_until ? 1 : 0,
        std::max(0.0, m.hold_until - now), m.reason);
  j.add("\"downs\":%llu,\"ups\":%llu,\"undos\":%llu,\"relapses\":%llu,\"windows\":%llu,\"held_windows\":%llu,"
        "\"steps\":%llu,\"deferred\":%llu,\"last_from\":%u,\"last_to\":%d,\"last_ms\":%.2f,"
        "\"last_interval_ms\":%.2f,\"last_prep_ms\":%.2f,\"last_seed_ms\":%.2f,\"last_rects_ms\":%.2f,"
        "\"last_wide_ms\":%.2f,",
        (unsigned long long)m.downs, (unsigned long long)m.ups, (unsigned long long)m.undos,
        (unsigned long long)m.relapses, (unsigned long long)m.windows, (unsigned long long)m.held_windows,
        (unsigned long long)st.steps, (unsigned long long)st.deferred, st.last_from, st.last_to, st.last_ms,
        g_run.step_interval_ms, st.drain_ms, st.prep_ms, st.rects_ms, st.wide_ms);
  j.add("\"hr_reallocs\":%llu,\"wide_reallocs\":%llu,\"step_cost_ms\":%.2f,\"down_blocked_s\":%.1f,"
        "\"up_blocked\":%s",
        (unsigned long long)st.hr_reallocs, (unsigned long long)st.wide_reallocs, m.step_cost * 1e3,
        std::max(0.0, m.mem.down_block_end - now), blocked);
  return j.len;
}
