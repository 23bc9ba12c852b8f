/*
 * Opens the host side of a launch and closes it again: SDL, input, audio, the window, and OpenGL
 * or the software renderer behind it. The LaunchState overload copies the settings into the
 * frontend record and calls the LaunchDeviceConfig overload, which branches to open_headless or
 * builds the visible window. Both keep what they opened in g_win, which the small accessors read
 * and launch_close_window releases. The scale passes through it too: it is requested before OpenGL
 * starts, then replaced by what the renderer reports.
 */
#include "app/launch/window.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/frame/accessors.h"
#include "app/frame/dynres_feed.h"
#include "app/frame/present.h"
#include "app/frame/runtime_settings.h"
#include "app/launch/icon.h"
#include "app/launch/launch.h"
#include "app/launch/launch_settings.h"
#include "app/launch/video_options.h"
#include "app/input/controllers.h"
#include "app/input/host_keymap.h"
#include "app/input/input_bindings.h"
#include "app/input/mouse_policy.h"
#include "app/input/pad_sampling.h"
#include "app/input/hotkeys.h"
#include "core/irq.h"
#include "diag/diag.h"
#include "gl/display_services.h"
#include "gl/display_modes.h"
#include "gl/gl_present.h"
#include "gl/gl_diag.h"
#include "gl/gl_renderer.h"
#include "gl/gl_settings.h"
#include "gpu/gpu.h"
#include "gpu/gpu_diag.h"
#include "gpu/renderer.h"
#include "gte/pgxp.h"
#include "hd/hd_textures.h"
#include "platform/sdl/sdl_display.h"
#include "platform/sdl/sdl_host.h"
#include "spu/audio_output.h"
#include "spu/spu.h"
#include "spu/spu_debug.h"
#include "util/paths.h"

namespace {

// Reset as a whole when a launch opens and when it closes, so a new field needs only a default
// here. At most one of the two window pointers is set by a launch: the hidden OpenGL path leaves
// `window` null, and code that asks app_window() sees no window there.
struct WindowState {
  SDL_Window* window = nullptr;
  SDL_Window* hidden_gl_window = nullptr;
  bool high_density = false;
  int scale = 1;
  bool pinned = false;
  bool headless = false;
  bool linear = true;
  uint32_t renderer = 0;
  int fullscreen_mode = 0;
  WindowInputState input;
};
WindowState g_win;

// Audio taps, the sample-tick callback, the mix hook and the first pump, with
// or without a device.
void hook_audio(int feed_mode) {
  // The callback and the mix hook are installed even when there is no device, so audio processing
  // continues for a silent or headless game.
  psx_irq_set_sample_callback(audio_sample_event_callback);
  psx_spu_set_mix_hook(audio_output_suppressed);
  // Mode 1 skips the first pump; mode 2 passes 1 to it and the other modes pass 0.
  if (feed_mode != 1) audio_pump(feed_mode == 2 ? 1 : 0);
}

// Accepts a whole decimal number within lo to hi and nothing else: with limits 640 and 7680,
// "1280" passes, while "1280px", "100" and an empty value fail. On failure *out is untouched, so
// the caller's value stands.
bool parse_dimension(const char* name, long lo, long hi, int* out) {
  const char* v = std::getenv(name);
  if (!v || !*v) return false;
  char* end = nullptr;
  // strtol sets errno on overflow but never clears it, so an older error would otherwise reject a
  // good number.
  errno = 0;
  const long n = std::strtol(v, &end, 10);
  // The range is checked on the long, before the cast to int could change the value.
  if (errno != 0 || end == v || *end != '\0' || n < lo || n > hi) return false;
  *out = static_cast<int>(n);
  return true;
}

// Starts the OpenGL pipeline on the window at the wanted internal scale and,
// when it is ready, hands its table the GPU's VRAM. 0 when gl_init failed
// (it said why; the software renderer stays).
int start_gl_renderer(SDL_Window* window, int scale) {
  // The scale must be requested before gl_init, which starts the pipeline at that scale. The
  // dynamic-resolution calls stand on either side of it: the request is stored before the start
  // and the feed begins after it.
  gl_set_requested_scale(scale > 0 ? scale : 1);
  dynres_store_request_before_gl();
  if (!gl_init(window)) return 0;
  renderer_select(RENDERER_OPENGL);
  // The selection is read back, not assumed: the VRAM may only go to the OpenGL table, and
  // renderer_init acts on whichever table is active.
  if (renderer_active_type() != RENDERER_OPENGL) return 0;
  renderer_init(psx_gpu_vram());
  dynres_start_after_gl();
  return 1;
}

// The bezel artwork a mod chose, behind the OpenGL picture; a relative path
// is taken from the program's folder.
void load_bezel(const char* argv0) {
  const std::string& chosen = app_frontend_settings().bezel_path;
  // No artwork chosen is the normal case and prints nothing; a file that cannot be used is
  // reported and the launch continues without it.
  if (chosen.empty()) return;
  const std::string path = path_from_exe_dir(argv0, chosen).string();
  std::vector<uint8_t> rgba;
  int w = 0, h = 0;
  if (app_read_rgba_image(path, rgba, w, h) && set_bezel(rgba.data(), w, h))
    std::printf("tarnwheel: bezel artwork %dx%d from %s\n", w, h, path.c_str());
  else
    std::printf("tarnwheel: bezel artwork not loaded: %s\n", path.c_str());
  std::fflush(stdout);
}

}  // namespace

void launch_apply_interpolation(const LaunchDeviceConfig& c, bool gl_started) {
  // The pacing flag is written even without OpenGL, so a flag left by an earlier launch is cleared
  // when the software renderer takes over.
  display_pacing_flags().frame_interpolation = gl_started && c.frame_interpolation;
  if (!gl_started) return;
  // The frame period in milliseconds becomes a rate: 20 ms gives 50 Hz. A missing period falls
  // back to 59.94 and avoids dividing by zero.
  const double guest_rate = c.guest_period_ms > 0.0 ? 1000.0 / c.guest_period_ms : 59.94;
  set_interpolation(c.frame_interpolation ? 1 : 0, display_panel_hz(), c.frame_interpolation_fps, guest_rate,
                    c.interp_blend);
  set_interpolation_source(c.interp_source);
}

namespace {

int open_headless(const LaunchDeviceConfig& c) {
  // The taps are reset before hook_audio, whose first pump may run at once and should not meet the
  // state of an earlier launch.
  audio_taps_reset();
  hook_audio(c.audio_feed_mode);
  // Plain headless ends here with success, before SDL is touched at all.
  if (!c.hidden_gl) {
    std::printf("tarnwheel: headless frontend enabled\n");
    std::fflush(stdout);
    return 0;
  }
  if (!sdl_host_init(kSdlInitVideo)) {
    std::fprintf(stderr, "tarnwheel: hidden OpenGL SDL init failed: %s\n", sdl_host_error());
    return 1;
  }
  // SDL applies OpenGL attributes when it creates a window, so they have to be set first.
  display_set_gl_attributes();
  g_win.hidden_gl_window = sdl_host_create_window("tarnwheel hidden OpenGL validation", 640, 480,
                                                  kSdlWindowOpenGl | kSdlWindowHidden);
  if (!g_win.hidden_gl_window) {
    std::fprintf(stderr, "tarnwheel: hidden OpenGL window failed: %s\n", sdl_host_error());
    sdl_host_quit();
    return 1;
  }
  const int started = start_gl_renderer(g_win.hidden_gl_window, c.scale);
  // Success takes three things: the pipeline started, OpenGL is the active table, and the window
  // is still hidden. A validation run must not pass on the software renderer, so any miss ends in
  // an error and not in a fallback.
  if (started && renderer_active_type() == RENDERER_OPENGL &&
      (sdl_host_window_flags(g_win.hidden_gl_window) & kSdlWindowHidden)) {
    if (!c.scale_pinned) g_win.scale = renderer_get_scale();
    set_interpolation(0, 0, 0, 59.94, 0);
    trace_latency_set_backend("opengl");
    trace_latency_set_present_mode(0);
    std::printf("tarnwheel: hidden OpenGL headless enabled (backend=opengl hidden=1 audio=0 controllers=0)\n");
    std::fflush(stdout);
    return 0;
  }
  std::fprintf(stderr, "tarnwheel: hidden OpenGL validation unavailable; refusing fallback\n");
  // Undone in reverse order: the pipeline goes before the window its context belongs to, and SDL
  // goes last. The pointer is cleared so that launch_close_window does not destroy the window a
  // second time.
  if (started) gl_shutdown();
  sdl_host_destroy_window(g_win.hidden_gl_window);
  g_win.hidden_gl_window = nullptr;
  sdl_host_quit();
  return 1;
}

// Once, what the player hears: no device is told with the reason.
void say_no_sound(const char* reason) {
  std::fprintf(stderr, "tarnwheel: no sound device could be opened (%s); the game runs without sound\n",
               reason && *reason ? reason : "no reason given");
}

void open_audio(const LaunchDeviceConfig& c) {
  if (sdl_host_init_subsystem(kSdlInitAudio)) {
    AudioOutputSettings s{};
    // Missing or non-positive settings fall back to 44100 Hz and 180 ms.
    s.output_rate = c.audio_rate > 0 ? c.audio_rate : 44100;
    s.buffer_ms = c.audio_buffer_ms > 0 ? c.audio_buffer_ms : 180.0;
    // device, resampler, taps, callback, mix hook, first pump
    if (!audio_output_start(&s)) say_no_sound(sdl_host_error());
    return;
  }
  // The error text is fetched before any other call can replace it. A missing device never fails
  // the launch.
  say_no_sound(sdl_host_error());
  hook_audio(c.audio_feed_mode);  // the game runs silent
}

}  // namespace

SDL_Window* app_window(void) { return g_win.window; }
bool app_window_high_density(void) { return g_win.high_density; }
// A pinned scale presents at 1, while g_win.scale still holds the configured scale.
int app_present_scale(void) { return g_win.pinned ? 1 : g_win.scale; }
int app_scale_pinned(void) { return g_win.pinned ? 1 : 0; }
bool app_headless_mode(void) { return g_win.headless; }
bool app_linear_filtering(void) { return g_win.linear; }
uint32_t app_launch_renderer(void) { return g_win.renderer; }
int app_fullscreen_mode(void) { return g_win.fullscreen_mode; }
WindowInputState& app_window_input_state(void) { return g_win.input; }
// Values outside 0 to 2 go to the nearer end: -1 becomes 0 and 5 becomes 2.
void app_set_fullscreen_mode(int mode) { g_win.fullscreen_mode = mode < 0 ? 0 : mode > 2 ? 2 : mode; }
void app_set_window_for_tests(SDL_Window* window) { g_win.window = window; }

// An active output override replaces the requested pair. A zero term is then replaced by 4 or 3,
// so callers may divide by either result. The inputs are taken by value, which lets a caller pass
// the same variables for input and output.
void app_presented_aspect(uint32_t a, uint32_t b, uint32_t* out_a, uint32_t* out_b) {
  int oa = 0, ob = 0;
  if (present_output_aspect_override(&oa, &ob)) {
    a = static_cast<uint32_t>(oa);
    b = static_cast<uint32_t>(ob);
  }
  *out_a = a ? a : 4;
  *out_b = b ? b : 3;
}

void app_window_follow_aspect(uint32_t a, uint32_t b) {
  SDL_Window* window = g_win.window;
  // Only an ordinary window follows the picture; fullscreen modes and headless launches keep their
  // size.
  if (!window || g_win.headless || display_window_mode() != 0) return;
  app_presented_aspect(a, b, &a, &b);
  int w = 0, h = 0;
  if (!sdl_host_window_size(window, &w, &h) || w <= 0 || h <= 0) return;
  // The height is kept and the width follows, rounded to the nearest by adding half the divisor: a
  // 640x480 window for 16:9 gives (7680 + 4) / 9 = 853. The 64-bit type keeps the products from
  // overflowing.
  int64_t nw = (static_cast<int64_t>(h) * a + b / 2) / b, nh = h;
  SdlRect u;
  if (sdl_display_usable_bounds(0, &u) && u.w > 0 && nw > u.w) {
    // If the width does not fit, the width is fixed and the height follows: with 800 usable pixels
    // at 16:9, (7200 + 8) / 16 gives 800x450.
    nw = u.w;
    nh = (nw * b + a / 2) / a;
  }
  // No resize is requested when the size already fits, which avoids a needless window event.
  if (nw == w && nh == h) return;
  if (sdl_host_set_window_size(window, static_cast<int>(nw), static_cast<int>(nh)))
    std::printf("tarnwheel: window %dx%d -> %dx%d for the %u:%u picture\n", w, h, static_cast<int>(nw),
                static_cast<int>(nh), a, b);
  std::fflush(stdout);
}

void launch_window_size(int window_width, uint32_t a, uint32_t b, int* width, int* height) {
  int w = window_width, h = 0;
  display_default_window_size(&w, &h, a, b);
  int ew = 0, eh = 0;
  // Both variables must be valid or neither counts: a width of 1280 without a height keeps the
  // default size. A valid pair is used as given, whatever the aspect.
  if (parse_dimension("PS1_VORLUNE_WINDOW_WIDTH", 640, 7680, &ew) &&
      parse_dimension("PS1_VORLUNE_WINDOW_HEIGHT", 480, 4320, &eh)) {
    w = ew;
    h = eh;
  }
  *width = w;
  *height = h;
}

// Returns 0 for success and 1 after an error line on stderr, the reverse of the bool overload.
// Missing sound, a failed fullscreen switch or a failed OpenGL start do not end the launch;
// without SDL, a window, a renderer or the present buffers it cannot go on.
int launch_open_window(const LaunchDeviceConfig& c) {
  g_win = WindowState{};
  g_win.headless = c.headless;
  g_win.linear = c.output_smoothing;
  g_win.scale = c.scale > 0 ? c.scale : 1;
  g_win.pinned = c.scale_pinned;
  if (c.headless) return open_headless(c);

  // The joystick hints are read when SDL starts its input subsystem, so they must be set ahead of
  // sdl_host_init.
  sdl_host_set_hint("SDL_RENDER_SCALE_QUALITY", c.output_smoothing ? "1" : "0");
  sdl_host_set_hint("SDL_JOYSTICK_HIDAPI", "1");
  sdl_host_set_hint("SDL_JOYSTICK_RAWINPUT", "0");
  sdl_host_set_hint("SDL_JOYSTICK_HIDAPI_XBOX", "1");
  if (!sdl_host_init(kSdlInitVideo | kSdlInitGamepad)) {
    std::fprintf(stderr, "SDL_Init failed: %s\n", sdl_host_error());
    return 1;
  }

  input_bindings_load(c.argv0.c_str());
  launch_configure_player_slots(c);  // the deadzones over what input.ini set
  input_players_configure();
  audio_taps_reset();
  open_audio(c);

  // Window.
  bool want_gl = c.renderer == RENDERER_OPENGL;
  if (want_gl) display_set_gl_attributes();
  uint32_t flags = kSdlWindowResizable;
  if (want_gl) {
    flags |= kSdlWindowOpenGl;
    // High pixel density where the picture may be drawn above 1x: a scale
    // of 2 or more, or "match display" (its scale follows the panel's
    // pixels, whatever the configured scale).
    const LaunchVideoState& v = launch_video_state();
    if (v.scale_allowed && (c.scale >= 2 || display_preset_lines() == -1)) flags |= kSdlWindowHighDensity;
  }
  g_win.high_density = (flags & kSdlWindowHighDensity) != 0;
  // A hidden window is forced to windowed mode through this local copy only; app_fullscreen_mode()
  // still reports the configured mode.
  int fullscreen = c.fullscreen;
  app_set_fullscreen_mode(c.fullscreen);
  if (c.hidden_window) {
    flags |= kSdlWindowHidden;
    fullscreen = 0;
  }
  // The window opens at the aspect of the picture it shows.
  uint32_t wa = 4, wb = 3;
  app_presented_aspect(c.aspect_a, c.aspect_b, &wa, &wb);
  int w = 0, h = 0;
  launch_window_size(c.window_width, wa, wb, &w, &h);
  g_win.window = sdl_host_create_window(c.title.c_str(), w, h, flags);
  if (!g_win.window) {
    std::fprintf(stderr, "SDL_CreateWindow failed: %s\n", sdl_host_error());
    return 1;
  }
  app_set_window_icon(g_win.window, c.argv0.c_str());
  g_win.input = WindowInputState{};
  if (display_set_window_mode(g_win.window, fullscreen) != 0) {
    std::fprintf(stderr, "Fullscreen setup failed: %s\n", sdl_host_error());
  }
  // The display services need to know the window before the refresh rate is synced, because the
  // vsync interval chosen further down depends on the panel.
  display_set_window(g_win.window);
  display_pacing_flags().vsync_mode = app_frontend_settings().vsync_mode;  // the configured vsync mode
  display_sync_host_refresh(true, true);

  // OpenGL drawn by the CPU is slower than the software renderer: unless the
  // player asked for OpenGL, the software renderer draws instead.
  if (want_gl && c.renderer_defaulted) {
    const std::string gl_name = gl_probe_renderer_name(g_win.window);
    if (gl_renderer_is_software(gl_name.c_str())) {
      std::printf("tarnwheel: OpenGL here is a software rasteriser (%s); using the software renderer "
                  "(--renderer opengl keeps OpenGL)\n",
                  gl_name.c_str());
      std::fflush(stdout);
      want_gl = false;
    }
  }
  // Renderer back end: OpenGL when it starts, else the software table and
  // SDL's 2D renderer.
  // "Match display": the scale from the height of the display the window
  // opened on, now that it is known.
  int scale = c.scale;
  LaunchVideoState& video = launch_video_state();
  // Skipped for a pinned scale and for a netplay launch that must stay at 1x. The measured scale
  // is also stored as requested_scale, replacing the estimate that launch_apply_video_options made
  // without a window.
  if (want_gl && display_preset_lines() == -1 && video.scale_allowed && !c.scale_pinned) {
    const int display_px = display_native_height(g_win.window);
    display_update_internal_scale(display_px);
    scale = display_requested_internal_scale();
    renderer_set_scale(scale);
    video.requested_scale = scale;
    std::printf("tarnwheel: internal resolution Match display: %d px -> %dx requested\n", display_px, scale);
    std::fflush(stdout);
  }
  if (want_gl) set_swap_interval(display_vsync_matched_interval());  // driver vsync only on a matched panel
  const int gl_started = want_gl ? start_gl_renderer(g_win.window, scale) : 0;
  if (gl_started) load_bezel(c.argv0.c_str());
  if (gl_started) {
    // gl_init set up the OpenGL table's own modes: an online launch keeps
    // the software GPU as the authority with OpenGL presenting.
    if (video.netplay || video.dual_raster) {
      set_cpu_auth_dual(1);
      launch_settings().force_cpu_present = false;
      video.dual_raster = video.netplay_sim = true;
    }
  } else {
    // Everything prepared for OpenGL is taken back here, whether it failed to start or was turned
    // down as a software rasteriser: the table, the dual mode and the present path. A netplay
    // launch also drops to 1x, because the software GPU now both simulates and draws.
    renderer_select(RENDERER_SOFTWARE);
    set_cpu_auth_dual(0);
    launch_settings().force_cpu_present = true;
    video.dual_raster = false;
    if (video.netplay) {
      renderer_set_scale(1);
      video.netplay_sim = true;
    }
  }
  // The renderer may grant less than was asked, so its answer replaces the configured scale; an
  // answer of 0 keeps the configured one.
  if (!c.scale_pinned) g_win.scale = renderer_get_scale() > 0 ? renderer_get_scale() : g_win.scale;
  g_win.renderer = gl_started ? RENDERER_OPENGL : RENDERER_SOFTWARE;
  launch_apply_interpolation(c, gl_started != 0);
  trace_latency_set_backend(gl_started ? "opengl" : "software");
  trace_latency_set_present_mode(display_vsync_matched_interval());

  if (!gl_started) {
    sdl_host_set_hint("SDL_RENDER_DRIVER", "opengl");
    SDL_Renderer* r = display_create_sdl_renderer(g_win.window, display_vsync_matched_interval() != 0 ? 3 : 1);
    // The second attempt goes through plain SDL with no driver named, and its result has to be
    // registered by hand; only if that fails too does the launch end.
    if (!r) {
      r = sdl_host_create_renderer(g_win.window, nullptr, false);
      if (r) display_set_sdl_renderer(r);
    }
    if (!r) {
      std::fprintf(stderr, "SDL_CreateRenderer failed: %s\n", sdl_host_error());
      return 1;
    }
    const int lh = 480 * app_present_scale();
    // The logical picture is 480 lines times the scale, with the width taken from the aspect: at
    // scale 2 and 16:9 that is 960 lines and 16 * 960 / 9 = 1706 columns. A zero aspect_b is read
    // as 3.
    const int lw = static_cast<int>(static_cast<int64_t>(c.aspect_a) * lh / (c.aspect_b ? c.aspect_b : 3));
    sdl_host_set_logical_size(r, lw, lh);
    app_frontend_settings().logical_width = static_cast<uint32_t>(lw);
  }
  app_frontend_settings().internal_scale = app_present_scale();
  GlScaleInfo si{};
  if (gl_started && scale_info(&si))
    std::printf("VORLUNE_DISPLAY renderer=opengl requested_scale=%d effective_scale=%d drawable=%dx%d max_scale=%d "
                "clamp_reason=%d\n",
                si.requested_scale, si.effective_scale, si.window_width, si.window_height, si.max_scale,
                si.clamp_reason);
  else
    std::printf("VORLUNE_DISPLAY renderer=%d requested_scale=%d\n", static_cast<int>(g_win.renderer),
                app_present_scale());
  std::fflush(stdout);

  // HD textures and the renderer report.
  if (const char* root = std::getenv("PS1_VORLUNE_HD_TEXTURE_ROOT")) {
    char error[512] = "";
    const char* rep = std::getenv("PS1_VORLUNE_HD_REPLACEMENTS");
    const char* dump = std::getenv("PS1_VORLUNE_HD_DUMP");
    // Replacement and dumping are each switched on only by a value beginning with "1". A session
    // that fails to open is reported, and the game runs with its own textures.
    if (!hd_session_open(root, rep && rep[0] == '1', dump && dump[0] == '1', error, sizeof error)) {
      std::fprintf(stderr, "VORLUNE_TEXTURES failed: %s\n", error);
    }
  }
  HdDiag hd{};
  hd_diag(&hd);
  std::printf("VORLUNE_RENDERER geometry=%d perspective=%d cpu_tracking=%d color=%d lod=%d aniso=%d hd_active=%d "
              "replacements=%d dump=%d replacement_count=%zu\n",
              pgxp_geom_enabled(), psx_gpu_texture_correction(), c.cpu_tracking ? 1 : 0, c.pgxp_color ? 1 : 0,
              c.texture_lod, c.anisotropy, hd.active, hd.replacements, hd.dump,
              static_cast<size_t>(hd.replacement_count));
  std::fflush(stdout);

  // Present buffers.
  const int s = c.scale_pinned ? 1 : (g_win.scale < 4 ? g_win.scale : 4);
  if (!display_reserve_present_pixels(static_cast<size_t>(s) * s * 368640)) {
    std::fprintf(stderr, "failed to allocate %dx staging buffer\n", s);
    return 1;
  }
  if (!gl_started) {
    const int t = app_present_scale();
    display_set_present_smoothing(c.output_smoothing);
    if (display_ensure_present_texture(640 * t, 576 * t) != 0) {
      std::fprintf(stderr, "SDL_CreateTexture failed: %s\n", sdl_host_error());
      return 1;
    }
  }
  display_report_present_cadence();
  return 0;
}

// The order matters: OpenGL is shut down while its window still exists, the display services let
// go of the window before it is destroyed, and SDL quits last. Selecting the software table after
// gl_shutdown leaves a usable renderer behind, with the VRAM already read back.
void launch_close_window(void) {
  audio_output_shutdown();
  if (gl_ready()) {
    gl_shutdown();  // reads the GL-drawn VRAM back into the GPU's copy
    renderer_select(RENDERER_SOFTWARE);
  }
  display_release();
  display_set_window(nullptr);
  sdl_host_destroy_window(g_win.window);
  sdl_host_destroy_window(g_win.hidden_gl_window);
  g_win = WindowState{};
  sdl_host_quit();
}

// The frontend record is filled before the window opens, because opening it already uses that
// record. Returns true when the other overload reports 0.
bool launch_open_window(LaunchState& st) {
  const LaunchSettings& s = launch_settings();
  const LaunchDeviceConfig c = launch_device_config(s, st);
  FrontendSettings& fs = app_frontend_settings();
  fs.aspect_a = c.aspect_a;
  fs.aspect_b = c.aspect_b;
  fs.adaptive_aspect = s.adaptive_aspect;
  fs.fov_scale = s.fov_scale;
  fs.native_wide = s.native_wide;
  fs.sprite_anchor = s.sprite_anchor;
  fs.hud_squash = s.hud_sprt_squash ? 1 : 0;
  fs.auto_skip_fmv = s.fmv_auto_skip;
  fs.fmv_skip_table = s.fmv_skip_table;
  fs.fmv_skip_movie_id = s.fmv_skip_movie_id;
  // A zero in the settings means not configured and becomes 3.
  fs.fmv_skip_end_total = s.fmv_skip_end_total ? s.fmv_skip_end_total : 3;
  fs.fmv_skip_no_xa = s.fmv_skip_no_xa;
  fs.fmv_skip_no_xa_hold = s.fmv_skip_no_xa_hold;
  fs.depth24_trailing_margin = s.depth24_trailing_margin;
  fs.load_accel = s.load_acceleration;
  fs.load_accel_multiplier = s.load_multiplier;
  fs.load_accel_release = s.load_release_frames;
  // The game's opt-in, or a mod's load acceleration of 2x or more.
  fs.turbo_audio_sink = s.audio_sink;
  fs.game_config_path = s.game_config_path.string();
  // 60 FPS smoothing follows the launch's PSX_SMOOTH_60FPS (an integer, 0
  // off); frame blending keeps reading its own variable.
  host_frame_present_reset(s.smooth_60fps ? 1 : 0, -1);
  app_set_screenshot_root(c.state_dir);
  return launch_open_window(c) == 0;
}
