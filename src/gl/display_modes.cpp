/*
 * Turns user settings, the window's display and the guest's video standard into an internal render
 * scale, a window mode and a pacing period, all kept in one shared state. The preset and
 * supersample inputs are reduced to a whole-number scale. The guest standard sets the cadence; a
 * panel measurement may then replace the pacing period with the panel's own, after which the swap
 * interval is handed to the GL context, the renderer and the latency trace. Measuring does nothing
 * until a window has been set. Leaving windowed mode saves the window's geometry, and later
 * switches restore from it.
 */
#include "gl/display_modes.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/value_parsers.h"
#include "core/irq.h"
#include "diag/diag.h"
#include "gl/display_services.h"
#include "gl/gl_renderer.h"
#include "gl/gl_settings.h"
#include "platform/sdl/sdl_display.h"
#include "platform/sdl/sdl_gl.h"
#include "platform/sdl/sdl_host.h"

namespace {

constexpr double kNtscPeriod = 1000.0 / 59.94;  // 16.683350016683352 ms
constexpr double kPalPeriod = 20.0;

struct ModeState {
  DisplayScaleInputs scale;
  int requested_scale = 1;
  DisplayPacingFlags flags;
  // cadence_ms is the guest's own frame period and pacing_ms the one used for pacing. They differ
  // only while a matching panel has lent its period.
  double cadence_ms = kNtscPeriod, pacing_ms = kNtscPeriod;
  bool fixed_cadence = false;
  double panel_hz = 0, panel_max_hz = 0;
  int measured_display = -1;
  // Host tick of the last measurement; 0 means none yet, which lets the next one through at once.
  uint64_t measured_at = 0;
  int64_t last_standard_changes = -1;
  SDL_Window* window = nullptr;
  int mode = 0;
  // Describes the window as it was when windowed mode was last left, and is not rewritten when
  // switching between the two fullscreen modes.
  SdlWindowGeometry saved;
  bool cursor_was_visible = true;
};
ModeState s;

bool matches(double panel_hz, double cadence_ms) {
  // Written as negated comparisons so that a NaN is refused along with zero and negative values.
  if (!(panel_hz > 0) || !(cadence_ms > 0)) return false;
  const double guest_hz = 1000.0 / cadence_ms;
  // The tolerance is 2% of the guest rate: at 59.94 Hz, panels from about 58.74 to 61.14 Hz match,
  // so 60 does and 75 does not.
  return std::fabs(panel_hz - guest_hz) <= 0.02 * guest_hz;
}

}  // namespace

// The settings reader's grammar: one rule for the file, the menu and the
// environment.
bool display_parse_resolution_preset(const char* text, int* lines) {
  int32_t v = 0;
  if (!lines || !config_parse_resolution(text, &v)) return false;
  *lines = v;
  return true;
}

// Parses by hand into thousandths: "1.5x" gives whole 1 and frac 5, padded to 500, so 1500. A
// leading digit is required, so ".5", signs and leading spaces are refused.
int display_parse_supersample(const char* text) {
  if (!text || *text < '0' || *text > '9') return 0;
  const char* p = text;
  int whole = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    whole = whole * 10 + (*p - '0');
    // Stops long digit strings before whole can overflow; anything this large is outside the
    // accepted range anyway.
    if (whole > 100) return 0;
  }
  int frac = 0, digits = 0;
  if (*p == '.') {
    for (++p; *p >= '0' && *p <= '9'; ++p)
      if (digits < 3) {
        frac = frac * 10 + (*p - '0');
        ++digits;
      }
  }
  for (; digits < 3; ++digits) frac *= 10;
  if (*p == 'x' || *p == 'X') ++p;
  if (*p) return 0;
  const int v = whole * 1000 + frac;
  return v >= 1000 && v <= 4000 ? v : 0;
}

const char* display_resolution_preset_label(int lines) {
  switch (lines) {
    case 1: return "Native";
    case 720: return "720p";
    case 1080: return "1080p";
    case 1440: return "1440p";
    case 2160: return "4K";
    case 2880: return "5K";
    case 4320: return "8K";
    case -1: return "Match display";
    default: return nullptr;
  }
}

// P is the preset (-1 display height, 1 native, otherwise lines), D the display's lines and ss the
// factor in thousandths. T is the target line count, and the result is the smallest whole multiple
// of base reaching it, within max. For 1080 over 240 that is 5; with ss 1500, T is 1620 and the
// scale 7.
int display_compute_internal_scale(int P, int base, int D, int max, int ss) {
  int64_t T = 0;
  if (ss > 1000) {
    const int64_t f = ss > 4000 ? 4000 : ss;
    if (P == -1)
      T = D > 0 ? (int64_t{D} * f + 999) / 1000 : D;
    else if (P > 1)
      T = int64_t{P} * f > 34560000 ? 34560 : (int64_t{P} * f + 999) / 1000;
    else if (P == 1)
      T = 1;
  } else {
    T = P == -1 ? D : P;
  }
  // Also catches an unknown display height of 0 under the display preset, which falls back to
  // native scale.
  if (T < 2) return 1;
  if (base <= 0) base = 240;
  int64_t scale = T > base ? (T + base - 1) / base : 1;
  if (scale > max) scale = max;
  // The lower bound is applied after max, so a max below 1 still gives a usable scale of 1.
  return scale < 1 ? 1 : static_cast<int>(scale);
}

DisplayScaleInputs& display_scale_inputs(void) { return s.scale; }

int display_preset_lines(void) {
  return s.scale.preset_env ? s.scale.preset_env : s.scale.preset_mod ? s.scale.preset_mod : s.scale.preset_settings;
}

void display_update_internal_scale(int display_height) {
  const int P = display_preset_lines();
  // With no preset the previously requested scale is left alone, not reset to 1.
  if (P == 0) return;
  s.requested_scale = display_compute_internal_scale(P, s.scale.base_lines, display_height, s.scale.max_scale,
                                                     s.scale.supersample);
}

int display_requested_internal_scale(void) { return s.requested_scale; }

// A value that cannot be understood is reported and leaves its input as it was, so a preset from
// the mod or settings can still win.
void display_read_scale_environment(void) {
  if (const char* e = std::getenv("PSX_INTERNAL_RESOLUTION")) {
    int lines = 0;
    if (display_parse_resolution_preset(e, &lines))
      s.scale.preset_env = lines;
    else
      std::printf("tarnwheel: PSX_INTERNAL_RESOLUTION=%s not understood (native, 720p, 1080p, 1440p, 4k, 5k, 8k, "
                  "display, or lines)\n",
                  e);
  }
  if (const char* e = std::getenv("PSX_SUPERSAMPLE")) {
    const int v = display_parse_supersample(e);
    if (v == 0)
      std::printf("tarnwheel: PSX_SUPERSAMPLE=%s not understood (1.0..4.0)\n", e);
    else
      s.scale.supersample = v;
  }
  if (s.scale.supersample != 1000)
    std::printf("tarnwheel: supersample %.3gx on the internal-resolution target\n", s.scale.supersample / 1000.0);
  std::fflush(stdout);
}

// Returns the height in physical pixels: the current mode's height times the display density, or 0
// when the mode cannot be read. An unusable density counts as 1.
int display_native_height(SDL_Window* window) {
  const int display = sdl_display_for_window(window);
  SdlDisplayMode m;
  if (!sdl_display_current_mode(display, &m) || m.height <= 0) return 0;
  double density = sdl_display_density(display);
  if (!(density > 0)) density = 1;
  return static_cast<int>(std::lround(m.height * density));
}

void display_set_gl_attributes(void) { sdl_gl_set_context_attributes(true); }

// width is both input and output: a positive value is the wanted width, otherwise one is picked
// from the usable area. a and b are the aspect ratio, 4:3 if either is 0, and height is always
// derived from the final width.
void display_default_window_size(int* width, int* height, uint32_t a, uint32_t b) {
  if (a == 0 || b == 0) {
    a = 4;
    b = 3;
  }
  // Widened to 64 bits so that the aspect products below do not overflow.
  const int64_t A = a, B = b;
  const bool given = width && *width > 0;
  auto at_least_640 = [](int64_t v) { return static_cast<int>(v < 640 ? 640 : v); };
  int w = 0;
  SdlRect u;
  if (!sdl_display_usable_bounds(0, &u) || u.w <= 0) {
    w = given ? at_least_640(*width) : at_least_640(A * 480 / B);
  } else if (!given) {
    if (u.h <= 0) {
      w = at_least_640(A * 480 / B);
    } else {
      // Picks a multiple of 240 lines from the usable height, at least 2. At 4:3 a usable height
      // of 1400 gives 3, so 960x720; a height of 1040 gives 2, so 640x480.
      int k = u.h / 360;
      if (k < 3) k = 2;
      w = at_least_640(A * k * 240 / B);
      if (w > u.w) w = u.w;
      // Fitting comes after the 640 minimum and so may go below it. The height test uses the width
      // already clipped to the area, which keeps the aspect ratio.
      if (B * w / A > u.h) w = static_cast<int>(A * u.h / B);
    }
  } else {
    w = at_least_640(*width);
    if (u.h > 0) {
      if (w > u.w) w = u.w;
      if (B * w / A > u.h) w = static_cast<int>(A * u.h / B);
    }
  }
  if (width) *width = w;
  if (height) *height = static_cast<int>(B * w / A);
}

int display_set_window_mode(SDL_Window* window, int mode) {
  if (mode < 0 || mode > 2 || !window) return -1;
  if (mode == s.mode) return 0;
  // Only the step out of windowed mode saves geometry; going from one fullscreen mode to the other
  // would otherwise record the fullscreen window as the one to return to.
  if (s.mode == 0) {
    SdlWindowGeometry g;
    sdl_window_geometry(window, &g);
    // A maximized window is restored before it is read again, so the saved size is the ordinary
    // one. The second read overwrites the flag, hence it is put back by hand to re-maximize later.
    if (g.maximized) {
      sdl_window_restore(window);
      sdl_window_sync(window);
      const bool maximized = true;
      sdl_window_geometry(window, &g);
      g.maximized = maximized;
    }
    s.saved = g;
    s.cursor_was_visible = sdl_cursor_visible();
  }
  const int display = sdl_display_for_window(window);
  SdlRect bounds;
  SdlDisplayMode chosen;
  // bounds is filled only for mode 1 and chosen only for mode 2; a failed query returns before the
  // window's style or fullscreen state is changed.
  if (mode == 1 && !sdl_display_bounds(display, &bounds)) return -1;
  if (mode == 2) {
    SdlDisplayMode desktop;
    if (!sdl_display_desktop_mode(display, &desktop) ||
        !sdl_display_closest_mode(display, desktop.width, desktop.height, desktop.refresh_hz, &chosen))
      return -1;
    const char* e = std::getenv("PS1_VORLUNE_REFRESH_HZ");
    // Text that is not a number yields 0, which counts as no request and keeps the mode closest to
    // the desktop's.
    const int R = e ? std::atoi(e) : 0;
    if (R > 0) {
      SdlDisplayMode m;
      // The closest mode may be far from the request, so its rate is checked: asking for 60
      // accepts 59.94 but not 59.3.
      if (sdl_display_closest_mode(display, desktop.width, desktop.height, R, &m) && std::fabs(m.refresh_hz - R) <= 0.6) {
        chosen = m;
        std::printf("tarnwheel: requested refresh %d Hz accepted at %dx%d\n", R, m.width, m.height);
      } else {
        std::printf("tarnwheel: refresh %d Hz unsupported at %dx%d; using desktop %.2f Hz\n", R, desktop.width,
                    desktop.height, desktop.refresh_hz);
      }
      std::fflush(stdout);
    }
  }
  // Exclusive fullscreen is dropped before anything else, so the frame, size and position changes
  // below act on an ordinary window.
  if (!sdl_window_set_exclusive_fullscreen(window, false)) return -1;
  if (!sdl_window_set_fullscreen_mode(window, mode == 2 ? &chosen : nullptr)) return -1;
  sdl_window_restore(window);
  sdl_window_sync(window);
  // Desktop fullscreen is a frameless window laid over the display's bounds. It returns here,
  // before the saved geometry is applied, leaving that for the way back.
  if (mode == 1) {
    sdl_window_set_bordered(window, false);
    sdl_window_set_resizable(window, false);
    sdl_window_sync(window);  // the window manager's answer to the frame's removal
    sdl_host_set_window_size(window, bounds.w, bounds.h);
    sdl_window_place_client(window, bounds.x, bounds.y);
    sdl_window_sync(window);
    s.mode = 1;
    sdl_cursor_show(false);
    return 0;
  }
  // Mode 2 passes through here too, so the window has its saved frame and size underneath before
  // it goes exclusive.
  sdl_window_set_bordered(window, s.saved.bordered);
  sdl_window_set_resizable(window, s.saved.resizable);
  if (s.saved.w > 0 && s.saved.h > 0) sdl_host_set_window_size(window, s.saved.w, s.saved.h);
  sdl_window_set_position(window, s.saved.x, s.saved.y);
  if (mode == 0) {
    // A window manager that gives the frame back only after the move puts
    // the frame, not the picture, at the saved corner: once its answer is
    // in, move again with the frame known.
    sdl_window_sync(window);
    SdlWindowGeometry now;
    // At most three further moves, ending early once the reported position agrees or cannot be
    // read, so a window manager that insists on its own placement cannot hold this up forever.
    for (int tries = 0; tries < 3 && sdl_window_geometry(window, &now) && (now.x != s.saved.x || now.y != s.saved.y);
         ++tries) {
      sdl_window_set_position(window, s.saved.x, s.saved.y);
      sdl_window_sync(window);
    }
  }
  if (mode == 2) {
    if (!sdl_window_set_exclusive_fullscreen(window, true)) return -1;
  } else if (s.saved.maximized) {
    sdl_window_maximize(window);
  }
  sdl_window_sync(window);
  // Recorded only after every step that can fail, so an error return leaves the old mode stored.
  s.mode = mode;
  // The cursor returns only in windowed mode, and only if it was showing when that mode was left.
  sdl_cursor_show(mode == 0 && s.cursor_was_visible);
  return 0;
}

int display_window_mode(void) { return s.mode; }

DisplayPacingFlags& display_pacing_flags(void) { return s.flags; }

void display_set_fixed_cadence(double period_ms) {
  s.fixed_cadence = period_ms > 0;
  // Setting both periods discards a panel-matched pacing period; the next measurement that gets
  // through may match the panel again.
  if (period_ms > 0) s.cadence_ms = s.pacing_ms = period_ms;
}

void display_set_window(SDL_Window* window) {
  if (!window) {
    // The window is gone: a new one starts windowed and is measured afresh.
    s.mode = 0;
    s.measured_display = -1;
    s.measured_at = 0;
  }
  s.window = window;
}

// Two gates limit the work: the same display is measured at most once a second unless
// force_measure is set, and an unchanged result is not acted on unless force_report is set.
// force_report alone does not pass the first gate.
void display_sync_host_refresh(bool force_report, bool force_measure) {
  if (!s.window) return;
  const int display = sdl_display_for_window(s.window);
  const uint64_t now = sdl_host_ticks_ms();
  if (!force_measure && display == s.measured_display && s.measured_at != 0 && now - s.measured_at < 1000) return;
  // A tick of 0 is stored as 1 because 0 stands for never measured.
  s.measured_at = now ? now : 1;
  double panel = 0, max_hz = 0;
  SdlDisplayMode m;
  if (sdl_display_current_mode(display, &m)) {
    panel = m.refresh_hz;
    max_hz = sdl_display_max_refresh(display, m.width, m.height);
    if (max_hz < panel) max_hz = panel;
  }
  if (const char* e = std::getenv("PSX_HOST_REFRESH_HZ"))
    if (std::atof(e) > 0) panel = std::atof(e);
  double env_max = 0;
  if (const char* e = std::getenv("PSX_HOST_REFRESH_MAX_HZ"))
    if (std::atof(e) > 0) env_max = std::atof(e);
  // The environment can only raise the maximum. This is stored before the unchanged-result return,
  // so it stays current even when nothing is reported.
  s.panel_max_hz = env_max > max_hz ? env_max : max_hz;
  if (!force_report && display == s.measured_display && std::fabs(panel - s.panel_hz) <= 0.05) return;
  s.measured_display = display;
  s.panel_hz = panel;
  // Starts again from the guest period, so a match with an earlier panel does not linger. A 60 Hz
  // panel under NTSC then gives 16.6667 ms in place of 16.6834; a 144 Hz one keeps the guest
  // period.
  s.pacing_ms = s.cadence_ms;
  const double guest_hz = s.cadence_ms > 0 ? 1000.0 / s.cadence_ms : 0.0;
  if (matches(panel, s.cadence_ms)) {
    s.pacing_ms = 1000.0 / panel;
    std::printf("tarnwheel: sync-to-host-refresh: pacing to %.1f Hz panel (%.4f ms/frame)\n", panel, s.pacing_ms);
  } else if (panel > 0) {
    std::printf("tarnwheel: host panel %.1f Hz does not match guest cadence; keeping %.2f Hz pacing\n", panel,
                guest_hz);
  } else {
    std::printf("tarnwheel: host refresh unknown; keeping %.2f Hz pacing\n", guest_hz);
  }
  std::fflush(stdout);
  // Has to follow the updates above, since the interval is worked out from the new panel rate and
  // pacing period.
  display_apply_swap_interval();
}

bool display_host_refresh_matches(void) {
  const DisplayPacingFlags& f = s.flags;
  // Only plain and adaptive vsync qualify. Interpolation, lockstep and netplay each rule it out
  // even on a matching panel, and the swap interval is then 0.
  return (f.vsync_mode == 1 || f.vsync_mode == -1) && !f.vsync_given_up && s.pacing_ms > 0 &&
         !f.frame_interpolation && !f.lockstep_armed && !f.netplay_active && s.panel_hz > 0 &&
         matches(s.panel_hz, s.cadence_ms);
}

int display_vsync_matched_interval(void) { return display_host_refresh_matches() ? s.flags.vsync_mode : 0; }

void display_apply_swap_interval(void) {
  const int interval = display_vsync_matched_interval();
  // The GL call needs a ready context; the renderer and the latency trace are told the interval
  // either way.
  if (gl_ready()) set_swap_interval(interval);
  display_apply_renderer_vsync(interval);
  trace_latency_set_present_mode(interval);
}

void display_update_video_standard(void) {
  const int64_t changes = psx_irq_vblank_standard_changes();
  // The change count makes repeated calls cheap: nothing more happens until it moves.
  if (changes == s.last_standard_changes) return;
  s.last_standard_changes = changes;
  if (s.fixed_cadence) return;
  const bool pal = psx_irq_vblank_is_pal() != 0;
  const double period = pal ? kPalPeriod : kNtscPeriod;
  // The count can move without a new period, for example when the standard switches and switches
  // back between two calls.
  if (period == s.cadence_ms) return;
  s.cadence_ms = s.pacing_ms = period;
  std::printf("tarnwheel: guest video standard %s: pacing %.2f Hz\n", pal ? "PAL" : "NTSC", 1000.0 / period);
  std::fflush(stdout);
  if (s.window) display_sync_host_refresh(true, false);
  // Temporal blending follows the new guest rate.
  if (s.flags.frame_interpolation && gl_ready()) {
    const char* fps = std::getenv("PSX_FRAME_INTERPOLATION_FPS");
    // The current settings are read first so that the blending style (2 hold, 1 change-adaptive, 0
    // neither) survives while only the rates are replaced.
    const GlInterpolation cur = gl_get_interpolation();
    set_interpolation(1, s.panel_hz, fps ? std::atof(fps) : 0.0, 1000.0 / s.pacing_ms,
                      cur.hold ? 2 : (cur.change_adaptive ? 1 : 0));
  }
}

void display_report_present_cadence(void) {
  // The tests run from most to least specific: driver vsync, no pacing at all, vsync off by
  // setting or ruled out by interpolation or lockstep, and last a panel that is known or unknown.
  // Reordering them would change the reason printed.
  const DisplayPacingFlags& f = s.flags;
  if (display_host_refresh_matches())
    std::printf("tarnwheel: present cadence: driver vsync (%.1f Hz panel; wall-clock cap %.4f ms/frame)\n",
                s.panel_hz, s.pacing_ms);
  else if (!(s.pacing_ms > 0))
    std::printf("tarnwheel: present cadence: uncapped (no pacer, no vsync)\n");
  else if (f.vsync_mode == 0 || f.frame_interpolation || f.lockstep_armed)
    std::printf("tarnwheel: present cadence: wall-clock pacer (%.4f ms/frame)\n", s.pacing_ms);
  else if (s.panel_hz > 0)
    std::printf("tarnwheel: present cadence: wall-clock pacer (%.4f ms/frame); driver vsync off on %.0f Hz panel\n",
                s.pacing_ms, s.panel_hz);
  else
    std::printf("tarnwheel: present cadence: wall-clock pacer (%.4f ms/frame); driver vsync off (host refresh "
                "unknown)\n",
                s.pacing_ms);
  std::fflush(stdout);
}

double display_guest_period_ms(void) { return s.cadence_ms; }
double display_pacing_period_ms(void) { return s.pacing_ms; }
double display_panel_hz(void) { return s.panel_hz; }
double display_panel_max_hz(void) { return s.panel_max_hz; }

void display_modes_reset(void) {
  // Scale inputs survive the reset, but the requested scale returns to 1 until the next update,
  // and the window must be set again before measuring resumes. The real window is not touched.
  const DisplayScaleInputs keep = s.scale;
  s = ModeState{};
  s.scale = keep;
}
