#include "app/frame/host_frame.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "app/frame/accessors.h"
#include "app/frame/dynres_feed.h"
#include "app/frame/present.h"
#include "app/frame/reports.h"
#include "app/frame/runtime_settings.h"
#include "app/launch/launch_settings.h"
#include "app/launch/timing.h"
#include "app/launch/window.h"
#include "app/input/controllers.h"
#include "app/input/host_keymap.h"
#include "app/input/input_bindings.h"
#include "app/input/mouse_policy.h"
#include "app/input/pad_sampling.h"
#include "app/input/hotkeys.h"
#include "app/ui/savestate_menu.h"
#include "state/netplay_interfaces.h"
#include "state/netplay_session.h"
#include "state/savestate_slots.h"
#include "state/selfcheck.h"
#include "bus/bus.h"
#include "bus/mdec.h"
#include "bus/pad.h"
#include "cdrom/cdrom.h"
#include "cdrom/cdrom_warm.h"
#include "core/bios_hooks.h"
#include "core/cpu_run.h"
#include "core/dispatch_miss.h"
#include "core/host_frame.h"
#include "core/sched.h"
#include "diag/diag.h"
#include "diag/frame_hook.h"
#include "diag/trace_rings.h"
#include "gl/display_modes.h"
#include "gl/display_services.h"
#include "gl/framegen_control.h"
#include "gl/gl_blend.h"
#include "gpu/display.h"
#include "gpu/gpu.h"
#include "mods/mod_input.h"
#include "overlay/overlay_autocompile.h"
#include "overlay/overlay_capture.h"
#include "platform/clock.h"
#include "platform/sdl/sdl_host.h"
#include "platform/sdl/sdl_pad.h"
#include "spu/audio_output.h"
#include "spu/master_volume.h"
#include "spu/resampler.h"
#include "spu/spu.h"
#include "spu/spu_debug.h"
#include "state/session_services.h"
#include "state/state_services.h"

namespace {

constexpr uint32_t kFadeFrames = 1764;

struct FrameState {
  LoadAccelState load;
  uint8_t last_read = 0xFF, last_load = 0xFF, last_turbo = 0xFF;
  uint32_t load_phase = 0;
  MovieSkipState movie;
  uint32_t movie_phase = 0;
  AudioMuteState audio;
  bool sink_active = false;
  int ff_speed = -2;
  FastForwardState ff;
  uint32_t net_fmv_div = 0;  // PSX_NET_FMV_PRESENT_DIV, read on first use
  uint32_t net_fmv_phase = 0;
  uint32_t presented_tick = 0;  // the highest simulation tick presented
  bool ff_toggle = false;
  bool ff_toggle_edge = false;
  bool presented = false;
  bool accelerating = false;  // this frame's load acceleration
  uint64_t turbo_frames = 0;  // loading frames run without pacing
  uint32_t hotkey_latch = 0, withheld = 0;
  bool menu_edge = false, rewind_edge = false;
  struct Rumble {
    uint8_t small = 0, large = 0;
    bool sent_once = false, refusal_reported = false;
  } rumble[2];
  int rumble_trace = -1;
  FramePacer pacer;
  uint32_t drain[2 * 1764];
};
FrameState g_frame;

uint32_t stack_use_kib() {
  static uintptr_t top = 0;
  if (top == 0) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* base = nullptr;
      size_t size = 0;
      pthread_attr_getstack(&attr, &base, &size);
      top = reinterpret_cast<uintptr_t>(base) + size;
      pthread_attr_destroy(&attr);
    }
  }
  const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  return top > here ? static_cast<uint32_t>((top - here) / 1024) : 0;
}

// Drains the SPU output with a fade-out from the current gain to silence.
void drain_with_fade_out() {
  const int v = host_ui_volume();
  const int pending = audio_fade_in_frames;
  audio_fade_in_frames = 0;
  psx_spu_catch_up();
  const uint32_t n = psx_spu_output_read(g_frame.drain, kFadeFrames);
  if (n > 0) {
    auto* s = reinterpret_cast<int16_t*>(g_frame.drain);
    const double start = v / 100.0 * (1.0 - static_cast<double>(pending) / kFadeFrames);
    const double step = -start / n;
    for (uint32_t i = 0; i < n; ++i) {
      const double g = start + i * step;
      s[2 * i] = static_cast<int16_t>(s[2 * i] * g);
      s[2 * i + 1] = static_cast<int16_t>(s[2 * i + 1] * g);
    }
  }
  audio_event_push(5, n, 0);
  if (n == 0) return;
  if (audio_legacy_mode()) {
    audio_tap_feed(2, reinterpret_cast<const int16_t*>(g_frame.drain), static_cast<int>(n));
    audio_stream_put(0, g_frame.drain, static_cast<int>(4 * n));
  } else if (Resampler* rs = audio_resampler()) {
    audio_stream_lock(0);
    resampler_push(rs, reinterpret_cast<const int16_t*>(g_frame.drain), static_cast<int>(n));
    audio_stream_unlock(0);
  }
}

void audio_feed(bool skip_acted, bool accelerating) {
  audio_set_event_frame(static_cast<uint32_t>(host_frame_number));
  const AudioFeedAction a = audio_mute_step(g_frame.audio, skip_acted);
  if (a == AudioFeedAction::kDrainFadeOut) drain_with_fade_out();
  if (a == AudioFeedAction::kDrainFadeOut || a == AudioFeedAction::kStayMuted) {
    audio_mode = kAudioMuted;
    return;
  }
  if (g_frame.audio.muted) return;
  if (a == AudioFeedAction::kUnmute) {
    audio_mode = kAudioNormal;
    audio_fade_in_frames = static_cast<int32_t>(kFadeFrames);
    audio_event_push(6, kFadeFrames, 0);
  }
  const FrontendSettings& fs = app_frontend_settings();
  const bool sinking = fs.turbo_audio_sink && accelerating;
  if (sinking) {
    audio_mode = kAudioDiscard;
    if (!g_frame.sink_active) audio_event_push(5, 0, 2);
  } else {
    audio_mode = kAudioNormal;
    if (g_frame.sink_active) {
      audio_fade_in_frames = static_cast<int32_t>(kFadeFrames);
      audio_event_push(6, kFadeFrames, 2);
    }
  }
  g_frame.sink_active = sinking;
  audio_pump(sinking ? 1 : 0);
}

// The window's shape decides the aspect while the adaptive aspect is on.
void adaptive_aspect() {
  FrontendSettings& fs = app_frontend_settings();
  if (!fs.adaptive_aspect || !app_window()) return;
  int w = 0, h = 0;
  sdl_host_window_size(app_window(), &w, &h);
  if (w <= 0 || h <= 0) return;
  uint32_t a = 4, b = 3;
  if (static_cast<int64_t>(w - 1) * 3 > static_cast<int64_t>(h) * 4) {
    if (fs.adaptive_cap_a > 0 && fs.adaptive_cap_b > 0 &&
        static_cast<int64_t>(fs.adaptive_cap_b) * w >= static_cast<int64_t>(fs.adaptive_cap_a) * h) {
      a = fs.adaptive_cap_a;
      b = fs.adaptive_cap_b;
    } else {
      const int g = std::gcd(w, h);
      a = static_cast<uint32_t>(w / g);
      b = static_cast<uint32_t>(h / g);
    }
  }
  if (a == fs.aspect_a && b == fs.aspect_b) return;
  fs.aspect_a = a;
  fs.aspect_b = b;
  if (SDL_Renderer* r = display_sdl_renderer()) {
    const int s = fs.internal_scale > 0 ? fs.internal_scale : 1;
    fs.logical_width = static_cast<uint32_t>(static_cast<uint64_t>(a) * s * 480 / b);
    sdl_host_set_logical_size(r, static_cast<int>(fs.logical_width), s * 480);
  }
  app_apply_display_aspect();
}

// Single-button pad hotkeys (code 1000 + one button bit) latch their button
// while it is held so the game never sees it.
void pad_hotkey_latch() {
  const LaunchPadHotkeys& hk = launch_settings().pad_hotkeys;
  const uint32_t enables = app_frontend_settings().pad_hotkey_enables;
  const int32_t codes[4] = {hk.rewind, hk.save_state_menu, hk.fast_forward, hk.fast_forward_toggle};
  uint32_t mask = 0;
  for (int i = 0; i < 4; ++i) {
    if (!(enables & (1u << i))) continue;
    if (i == 0 && !launch_settings().rewind) continue;  // no title blocks rewind in this build
    const int32_t v = codes[i] - 1000;
    if (codes[i] >= 1000 && v > 0 && (v & (v - 1)) == 0) mask |= static_cast<uint32_t>(v);
  }
  const uint32_t held = input_player_gamepad_buttons(0);
  g_frame.hotkey_latch = (g_frame.hotkey_latch | mask) & held;
  g_frame.withheld = g_frame.hotkey_latch | mask;
}

// Motor values of the guest's pads (and a mod's pulse) to the players'
// gamepads: every frame while a motor runs, once more when both stop.
void rumble_step() {
  if (g_frame.rumble_trace < 0) {
    const char* v = std::getenv("PSX_RUMBLE_TRACE");
    g_frame.rumble_trace = v && v[0] && v[0] != '0' ? 1 : 0;
  }
  uint32_t& counter = app_rumble_frame_counter();
  ++counter;
  FrontendSettings& fs = app_frontend_settings();
  for (int port = 0; port < 2; ++port) {
    uint8_t small = 0, large = 0;
    psx_pad_get_rumble(port, &small, &large);
    const FrontendSettings::RumblePulse& p = fs.rumble_pulse[port];
    if (p.armed && counter - p.arming_frame <= 7) {
      if (small == 0 && p.force_small) small = 0xFF;
      if (large < p.large_min) large = p.large_min;
    }
    FrameState::Rumble& r = g_frame.rumble[port];
    const bool changed = !r.sent_once || small != r.small || large != r.large;
    const bool on = small != 0 || large != 0;
    const bool pad = input_player_has_gamepad(port);
    if (pad && (on || r.small != 0 || r.large != 0)) {
      const int sent =
          input_player_rumble(port, static_cast<uint16_t>(large * 0x101), small ? 0xFFFF : 0, on ? 100 : 0);
      if (sent == 0 && !r.refusal_reported) {
        r.refusal_reported = true;
        std::fprintf(stderr, "tarnwheel runtime: controller for slot %d rejected rumble: %s\n", port + 1,
                     sdl_host_error());
      }
    }
    if (g_frame.rumble_trace == 1 && changed) {
      std::printf(pad ? "tarnwheel rumble: slot=%d small=%u large=%u\n"
                      : "tarnwheel rumble: slot=%d small=%u large=%u host=none\n",
                  port + 1, small, large);
    }
    r.small = small;
    r.large = large;
    r.sent_once = true;
  }
}

// The launch's value: game.toml, settings.toml and PSX_LOW_LATENCY_INPUT
// (an integer, 0 off) in that order.
bool low_latency_input() { return launch_settings().low_latency_input; }

bool fast_forward_held() {
  if (g_frame.ff_toggle) return true;
  if (hotkey_pad_binding_held(2, launch_settings().pad_hotkeys.fast_forward)) return true;
  SDL_Window* w = app_window();
  if (w && sdl_host_window_has_focus(w)) {
    int n = 0;
    const uint8_t* keys = sdl_keyboard_state(&n);
    if (keys && host_keymap_held(1, keys, sdl_host_mod_state())) return true;
  }
  return false;
}

// Returns true when the frame continues to the present.
bool fast_forward(bool* active) {
  *active = fast_forward_held();
  if (!*active) {
    g_frame.ff = FastForwardState{};
    return true;
  }
  if (g_frame.ff_speed == -2) g_frame.ff_speed = fast_forward_parse_speed(std::getenv("PSX_FAST_FORWARD_SPEED"));
  app_set_turbo_active(true);
  const double period = app_frontend_settings().pacing_period_ms;
  if (g_frame.ff_speed >= 2 && period > 0) {
    present_pacer_wait(&g_frame.pacer, period / g_frame.ff_speed);
    trace_latency_stamp(1);
  }
  return fast_forward_step(g_frame.ff, g_frame.ff_speed);
}

void run_frame(HostFrameResult* r) {
  *r = HostFrameResult{0, 0, -1};
  psx_cpu_clear_resume_pending();
  ++host_frame_number;
  // While the debug server runs, its frame history and fingerprints (and,
  // unless PSX_DISPLAY_RING=0, its display ring) take a record each frame.
  if (debug_rings_armed()) debug_frame_hook();
  const bool headless = app_headless_mode();
  SDL_Window* window = app_window();
  input_mouse_update(window, host_frame_mod_input_idle());
  host_frame_reports_tick();
  app_mem_sample(static_cast<uint32_t>(host_frame_number), stack_use_kib());
  pad_hotkey_latch();

  if (!headless) {
    input_mouse_update(window, host_frame_mod_input_idle());
    hotkey_pump_events();
    const bool toggle_held = hotkey_pad_binding_held(3, launch_settings().pad_hotkeys.fast_forward_toggle);
    if (toggle_held && !g_frame.ff_toggle_edge) hotkey_toggle_fast_forward();
    g_frame.ff_toggle_edge = toggle_held;
    // The save-state menu opens on its pad shortcut; while it is open (from
    // the pad or its key) its modal loop owns the events and the guest waits.
    const bool menu_held = hotkey_pad_binding_held(1, launch_settings().pad_hotkeys.save_state_menu);
    if (menu_held && !g_frame.menu_edge && !savestate_menu_is_open())
      savestate_menu_set_open(1, savestate_hotkey_slot());
    g_frame.menu_edge = menu_held;
    if (savestate_menu_is_open()) hotkey_savestate_menu_events();
    // Only an open overlay runs its modal loop: its end releases the mouse
    // and arms the input release guard, which would withhold the pads.
    if (rewind_overlay_open()) hotkey_rewind_overlay_events();
  }
  r->netplay_tick = netplay_active() ? 1 : 0;
  r->admit_slot = -1;

  // A mod's controller source answers once per frame: its cached state is
  // forgotten here so the frame polls it afresh.
  if (!netplay_active()) mod_input_begin_frame();
  if (!rb_selfcheck_replaying()) {
    if (headless) {
      uint16_t buttons = 0xFFFF;
      if (rb_selfcheck_mash_input(&buttons)) {
        input_apply_controller_policy(buttons);
      } else {
        psx_pad_set_buttons(0, 0xFFFF);
        psx_pad_set_buttons(1, 0xFFFF);
      }
    } else {
      input_poll_pads();
    }
    input_apply_hold_pads();
  }
  rb_selfcheck_frame(0);
  if (!headless || std::getenv("PSX_RUMBLE_TRACE")) rumble_step();
  trace_latency_begin_frame();
  const bool replaying = netplay_resimulating() || rb_selfcheck_window_active();
  if (!replaying) psx_cdrom_savestate_boost_tick();

  const FrontendSettings& fs = app_frontend_settings();
  const bool entered = psx_dispatch_game_entered() != 0;
  const bool loading = entered && (psx_cdrom_loading_active() || psx_cdrom_savestate_boost_pending());
  bool& accelerating = g_frame.accelerating;
  accelerating = load_accel_step(g_frame.load, fs.load_accel, loading,
                                      static_cast<uint32_t>(fs.load_accel_release > 0 ? fs.load_accel_release : 6));
  if (psx_bios_boot_skip_pending()) accelerating = true;
  if (accelerating && fs.load_accel && loading) ++g_frame.turbo_frames;
  const uint8_t read = psx_cdrom_data_read_active() ? 1 : 0;
  if (read != g_frame.last_read || loading != g_frame.last_load || accelerating != g_frame.last_turbo) {
    g_frame.last_read = read;
    g_frame.last_load = loading;
    g_frame.last_turbo = accelerating;
    app_load_transition_record(LoadTransitionEntry{static_cast<uint32_t>(host_frame_number),
                                                   static_cast<uint32_t>(sdl_host_ticks_ms()),
                                                   static_cast<uint16_t>(g_frame.load.loading_frames > 0xFFFF
                                                                             ? 0xFFFF
                                                                             : g_frame.load.loading_frames),
                                                   read, static_cast<uint8_t>(loading),
                                                   static_cast<uint8_t>(accelerating)});
  }

  bool skip_acted = false;
  if (fs.auto_skip_fmv && !netplay_active() && !rb_selfcheck_window_active()) {
    skip_acted = movie_skip_step(g_frame.movie, psx_mdec_decode_count(), psx_cdrom_xa_stream_active() != 0,
                                 fs.fmv_skip_no_xa, fs.fmv_skip_no_xa_hold);
    if (skip_acted) {
      if (fs.fmv_skip_table == 0) {
        psx_pad_set_buttons(0, 0xFFF7);
      } else {
        const uint32_t id = psx_bus_read8(fs.fmv_skip_movie_id) & 0xFF;
        psx_bus_host_write16(fs.fmv_skip_table + 2 * id, fs.fmv_skip_end_total ? fs.fmv_skip_end_total : 3);
      }
    }
  }
  if (!replaying) audio_feed(skip_acted, accelerating);
  app_set_turbo_active(accelerating || skip_acted);
  app_frame_hooks_run();

  adaptive_aspect();
  FrontendSettings& ms = app_frontend_settings();
  if (ms.game_entry_hold) {
    if (entered) {
      ms.game_entry_hold = false;
      ms.ws_mode_applied = -1;
      app_apply_display_aspect();
    }
  } else {
    app_apply_display_aspect();
  }

  if (headless) {
    r->skip_pacing = 1;
    return;
  }
  display_sync_host_refresh(false, false);

  bool ff_active = false;
  if (!fast_forward(&ff_active)) {
    r->skip_pacing = 1;
    return;
  }
  bool accel_waited = false;
  if (accelerating) {
    if (fs.load_accel_multiplier >= 2 && fs.pacing_period_ms > 0) {
      present_pacer_wait(&g_frame.pacer, fs.pacing_period_ms / fs.load_accel_multiplier);
      trace_latency_stamp(1);
      accel_waited = true;
    }
    if (!present_phase_step(g_frame.load_phase)) {
      r->skip_pacing = 1;
      return;
    }
  }
  if (skip_acted && !present_phase_step(g_frame.movie_phase)) {
    r->skip_pacing = 1;
    return;
  }
  // A 24-bit movie in netplay: one frame in the divisor is presented; the
  // others end here, still admitted and paced by the session.
  if (r->netplay_tick && psx_gpu_display_is_24bit() && psx_mdec_active_within(8)) {
    if (g_frame.net_fmv_div == 0)
      g_frame.net_fmv_div = net_fmv_present_parse_divisor(std::getenv("PSX_NET_FMV_PRESENT_DIV"));
    if (!net_fmv_present_step(g_frame.net_fmv_phase, g_frame.net_fmv_div)) return;
  }
  if (!ff_active && !accel_waited && host_frame_pacing_enabled()) {
    const uint64_t t0 = platform_clock_ns();
    // The sound device's clock has the last word: the period follows its
    // buffer, and a device slower than the frames holds them back.
    present_pacer_wait(&g_frame.pacer, fs.pacing_period_ms * audio_pacing_factor());
    audio_pacing_hold(4 * fs.pacing_period_ms);
    const uint64_t waited = platform_clock_ns() - t0;
    host_frame_reports_add_pacer_ns(waited);
    dynres_feed_add_pacer_ns(waited);
  }
  trace_latency_stamp(1);
  if (low_latency_input() && !rb_selfcheck_window_open() && !rb_selfcheck_window_active()) {
    // Sample the input again after the wait, as close to the present as can
    // be: the gamepads first, then the events (through the mouse policy and
    // the menus when a mod owns the mouse).
    sdl_pad_update();
    if (input_mouse_policy_active()) {
      input_mouse_update(window, host_frame_mod_input_idle());
      hotkey_pump_events();
      if (savestate_menu_is_open()) hotkey_savestate_menu_events();
      if (rewind_overlay_open()) hotkey_rewind_overlay_events();
      input_mouse_update(window, host_frame_mod_input_idle());
    } else {
      sdl_host_pump_events();
    }
    input_poll_pads();
    input_apply_hold_pads();
    trace_latency_restamp_input();
  }
  if (psx_gpu_take_present_skip()) return;
  // A rollback re-simulation shows only ticks beyond the highest already
  // shown (or the live frames of a long catch-up); otherwise the stalled
  // frame stays on screen.
  const uint32_t tick = netplay_sim_tick();
  const bool tick_valid = tick != 0 && tick != 0xFFFFFFFFu;
  if (netplay_resimulating()) {
    const uint32_t frontier = rb_frontier_remaining();
    if (rb_present_stall() ||
        !((tick_valid && tick > g_frame.presented_tick) || rb_catchup_present_live(frontier))) {
      netplay_present_stall_paced();
      return;
    }
  }
  if (tick_valid && tick > g_frame.presented_tick) g_frame.presented_tick = tick;
  g_frame.presented = host_frame_present();
}

}  // namespace

bool load_accel_step(LoadAccelState& s, bool enabled, bool loading, uint32_t release_frames) {
  if (!enabled) {
    s = LoadAccelState{};
    return false;
  }
  if (loading) {
    const uint32_t before = s.loading_frames;
    if (s.loading_frames < 0x100000) ++s.loading_frames;
    const bool accel = before >= 3 || s.release > 0 || s.loading_frames >= 0x100000;
    if (accel) s.release = release_frames;
    return accel;
  }
  s.loading_frames = 0;
  if (s.release > 0) {
    --s.release;
    return true;
  }
  return false;
}

bool movie_skip_step(MovieSkipState& s, uint32_t decodes, bool xa, bool no_xa, uint32_t no_xa_hold) {
  const bool changed = decodes != s.last_decodes;
  s.last_decodes = decodes;
  if (!xa && !no_xa) {
    s.hold = 0;
    return false;
  }
  if (changed) {
    s.hold = xa ? 4 : no_xa_hold;
    return s.hold > 0;
  }
  if (s.hold > 0) {
    --s.hold;
    return s.hold > 0;
  }
  return false;
}

bool present_phase_step(uint32_t& phase) {
  phase = (phase + 1) % 30;
  return phase == 0;
}

int fast_forward_parse_speed(const char* text) {
  if (!text) return 4;
  if (!std::strcmp(text, "max") || !std::strcmp(text, "MAX") || !std::strcmp(text, "0")) return -1;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 2 || v > 16) return 4;
  return static_cast<int>(v);
}

uint32_t net_fmv_present_parse_divisor(const char* text) {
  unsigned v = 0;
  if (!text || std::sscanf(text, "%u", &v) != 1 || v < 1 || v > 8) return 2;
  return v;
}

bool net_fmv_present_step(uint32_t& phase, uint32_t divisor) {
  phase = divisor > 1 ? (phase + 1) % divisor : 0;
  return phase == 0;
}

bool fast_forward_step(FastForwardState& s, int speed) {
  s.active_last = true;
  const uint32_t mask = speed >= 0 && speed < 5 ? 1 : 3;
  s.phase = (s.phase + 1) & mask;
  return s.phase == 0;
}

AudioFeedAction audio_mute_step(AudioMuteState& s, bool skip_acted) {
  if (skip_acted) {
    const bool first = !s.muted;
    s.muted = true;
    s.countdown = 8;
    return first ? AudioFeedAction::kDrainFadeOut : AudioFeedAction::kStayMuted;
  }
  if (!s.muted) return AudioFeedAction::kNone;
  if (s.countdown > 0) {
    --s.countdown;
    return AudioFeedAction::kNone;
  }
  s.muted = false;
  return AudioFeedAction::kUnmute;
}

bool host_frame_pacing_enabled(void) {
  // Temporal blending paces the presents itself on the wall clock.
  if (gl_ready() && present_blend_allowed()) return false;
  return app_frontend_settings().pacing_period_ms > 0;
}

bool host_frame_mod_input_idle(void) {
  // The host conditions under which a mod's mouse and controller input
  // stand still, in the order the mod interface reads them.
  const uint32_t conditions[10] = {0,
                                   app_headless_mode() ? 1u : 0u,
                                   netplay_active() ? 1u : 0u,
                                   netplay_resimulating() ? 1u : 0u,
                                   rb_selfcheck_window_open() ? 1u : 0u,
                                   rb_selfcheck_window_active() ? 1u : 0u,
                                   psx_sched_speculating() ? 1u : 0u,
                                   savestate_menu_is_open() ? 1u : 0u,
                                   rewind_overlay_open() ? 1u : 0u,
                                   input_release_guard_active() ? 1u : 0u};
  return mod_input_host_idle(conditions);
}

uint64_t host_frame_turbo_frames(void) { return g_frame.turbo_frames; }
bool host_frame_audio_sink_active(void) { return g_frame.sink_active; }

void host_frame_toggle_fast_forward(void) { g_frame.ff_toggle = !g_frame.ff_toggle; }
bool host_frame_fast_forward_toggled(void) { return g_frame.ff_toggle; }
bool host_frame_presented(void) { return g_frame.presented; }
uint32_t host_frame_withheld_buttons(void) { return g_frame.withheld; }

namespace {
void reset_frame_state() {
  g_frame.~FrameState();
  new (&g_frame) FrameState();
  host_frame_render_thread_reset();
}
}  // namespace

void host_frame_reset(void) {
  reset_frame_state();
  dynres_feed_reset();
}

void host_frame_after_state_load(void) {
  reset_frame_state();
  // The loaded picture is presented again even when its area looks unchanged,
  // and dynamic resolution does not judge the frames the load disturbed.
  host_frame_request_represent();
  dynres_feed_set_savestate_hold(2.0);
}

void host_frame_run(HostFrameResult* result) {
  HostFrameResult local;
  HostFrameResult* r = result ? result : &local;
  g_frame.presented = false;
  g_frame.accelerating = false;
  // The end of the frame runs on every way out, an exception included.
  struct FrameEnd {
    ~FrameEnd() {
      host_frame_perf_end_stamp();
      savestate_post_load_probe_tick(g_frame.accelerating ? 1 : 0, g_frame.presented ? 1 : 0);
    }
  } end;
  // The overlay tier: the capture store's autocapture, then the compile job
  // (at most one published shard adopted per frame, a finished run
  // collected).
  const uint64_t before_capture = host_frame_reports_stamp();
  overlay_autocapture_tick();
  const uint64_t before_poll = host_frame_reports_stamp();
  autocompile_backend_ops()->poll();
  host_frame_reports_add_overlay_work(before_capture, before_poll, host_frame_reports_stamp());
  run_frame(r);
}

void host_frame_vblank_callback(void) {
  FrontendSettings& fs = app_frontend_settings();
  display_pacing_flags().vsync_mode = fs.vsync_mode;
  display_update_video_standard();
  if (!fs.vblank_rate_selected) {
    fs.guest_period_ms = display_guest_period_ms();
    fs.pacing_period_ms = display_pacing_period_ms();
  }
  HostFrameResult r{0, 0, -1};
  host_frame_run(&r);
  host_frame_render_thread_first_frame();
  // Smooth motion plans against the panel's refresh and the guest's cadence.
  if (framegen_enabled() && fs.guest_period_ms > 0) framegen_set_rates(display_panel_hz(), 1000.0 / fs.guest_period_ms);
  host_frame_render_thread_frame_end();
  dynres_feed_frame();
  rb_selfcheck_on_present();
  if (r.netplay_tick == 0) return;
  // The next frame waits for the session to admit it.
  netplay_admit_frame(-1);
}
