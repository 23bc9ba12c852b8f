/*
 * Keeps the settings that mods and the front end change at run time in one shared g_settings
 * object. Where a setter returns 0 it has stored nothing. Many values are only stored here for
 * other code to read, while the texture filter, the scanlines and the aspect are passed on at
 * once. Aspect changes meet in app_apply_display_aspect, which works out a widescreen mode and
 * hands it on only if the mode or the aspect differs from the last one applied. Setting
 * ws_mode_applied to -1 beforehand forces that step.
 */
#include "app/frame/runtime_settings.h"

#include "app/launch/launch_settings.h"
#include "app/launch/window.h"

#include <cmath>
#include <cstdio>
#include <numeric>

#include "core/dispatch_miss.h"
#include "gl/display_services.h"
#include "gl/gl_settings.h"
#include "gte/gte.h"
#include "gte/widescreen.h"
#include "platform/sdl/sdl_host.h"
#include "app/input/controllers.h"
#include "app/input/host_keymap.h"
#include "app/input/input_bindings.h"
#include "app/input/mouse_policy.h"
#include "app/input/pad_sampling.h"
#include "app/input/hotkeys.h"
#include "gpu/renderer.h"
#include "state/session_services.h"
#include "state/state_services.h"
#include "state/netplay_interfaces.h"

namespace {

// Handed out by reference, so callers of app_frontend_settings can change it without the checks
// made by the setters below.
FrontendSettings g_settings;
uint32_t g_rumble_frame = 0;

// Tests for 4:3 or wider without dividing: 16:9 gives 48 >= 36 and passes, 5:4 gives 15 >= 16 and
// fails.
bool aspect_ok(uint32_t a, uint32_t b) { return a >= 1 && b >= 1 && a <= 99 && b <= 99 && 3 * a >= 4 * b; }

// The logical height is 480 times the scale and the width follows from the aspect, rounded down:
// 16:9 at scale 2 gives 1706 x 960. Without an SDL renderer logical_width keeps its old value.
void apply_sdl_logical(uint32_t a, uint32_t b) {
  SDL_Renderer* r = display_sdl_renderer();
  if (!r || b == 0) return;
  const int s = g_settings.internal_scale > 0 ? g_settings.internal_scale : 1;
  const int w = static_cast<int>(static_cast<uint64_t>(a) * s * 480 / b);
  g_settings.logical_width = static_cast<uint32_t>(w);
  sdl_host_set_logical_size(r, w, s * 480);
}

}  // namespace

FrontendSettings& app_frontend_settings(void) { return g_settings; }
// Restores the stored values only; the renderer and the GTE keep what they were last given. The
// frame counter lives outside the struct and needs its own reset.
void app_frontend_settings_reset(void) {
  g_settings = FrontendSettings{};
  g_rumble_frame = 0;
}
uint32_t& app_rumble_frame_counter(void) { return g_rumble_frame; }

// Stores the aspect without applying it; app_mod_set_display_aspect does both.
int app_mod_set_fixed_aspect(uint32_t a, uint32_t b) {
  if (!aspect_ok(a, b)) {
    std::fprintf(stderr, "tarnwheel: mod rejected invalid display aspect %u:%u\n", a, b);
    return 0;
  }
  g_settings.aspect_a = a;
  g_settings.aspect_b = b;
  g_settings.adaptive_aspect = false;
  std::printf("tarnwheel: mod selected fixed display aspect %u:%u\n", a, b);
  return 1;
}

// 0:0 means no upper limit, while a single 0 is refused. The current aspect is left as the
// starting point, so only the cap changes here.
int app_mod_set_adaptive_aspect(uint32_t a, uint32_t b) {
  if (!((a == 0 && b == 0) || aspect_ok(a, b))) {
    std::fprintf(stderr, "tarnwheel: mod rejected invalid adaptive display aspect %u:%u\n", a, b);
    return 0;
  }
  g_settings.adaptive_aspect = true;
  g_settings.adaptive_cap_a = a;
  g_settings.adaptive_cap_b = b;
  if (a == 0) {
    std::printf("tarnwheel: mod selected adaptive display aspect (initial %d:%d, fit to window, no upper aspect limit)\n",
                static_cast<int>(g_settings.aspect_a), static_cast<int>(g_settings.aspect_b));
  } else {
    std::printf("tarnwheel: mod selected adaptive display aspect (initial %d:%d, range 4:3 through %u:%u)\n",
                static_cast<int>(g_settings.aspect_a), static_cast<int>(g_settings.aspect_b), a, b);
  }
  return 1;
}

// The adaptive form only stores its cap. The fixed form also takes effect at once, and a refused
// aspect returns before anything is applied.
int app_mod_set_display_aspect(uint32_t a, uint32_t b, int adaptive) {
  if (adaptive) return app_mod_set_adaptive_aspect(a, b);
  if (!app_mod_set_fixed_aspect(a, b)) return 0;
  apply_sdl_logical(a, b);
  // No real mode is -1, so the next call cannot take the early return for unchanged values.
  g_settings.ws_mode_applied = -1;
  app_apply_display_aspect();
  return 1;
}

// Accepts 0 for uncapped, or 60 to 1000. A rate of 120 gives a period of 8.3333 ms, and 0 gives a
// period of 0.
int app_mod_set_vblank_rate(uint32_t rate) {
  if (rate != 0 && (rate < 60 || rate > 1000)) {
    std::fprintf(stderr, "tarnwheel: mod rejected invalid native VBlank rate %u FPS\n", rate);
    return 0;
  }
  const double period = rate == 0 ? 0.0 : 1000.0 / rate;
  g_settings.guest_period_ms = period;
  g_settings.pacing_period_ms = period;
  g_settings.vblank_rate_selected = true;
  // Waiting for the display could hold back a rate above 60 or an uncapped one. At exactly 60 the
  // vsync mode is left as it was.
  if (rate == 0 || rate > 60) g_settings.vsync_mode = 0;
  if (rate == 0) {
    std::printf("tarnwheel: mod selected uncapped native guest VBlank pacing\n");
  } else {
    std::printf("tarnwheel: mod selected native guest VBlank pacing at %u FPS (%.4f ms/frame)\n", rate, period);
  }
  return 1;
}

// Leaves both period settings alone, so presents may become more frequent while the game keeps its
// pace. A rate of 0 follows the display's refresh.
int app_mod_set_present_blend_rate(uint32_t rate) {
  if (rate != 0 && (rate < 60 || rate > 1000)) {
    std::fprintf(stderr, "tarnwheel: mod rejected invalid interpolated frame rate %u FPS\n", rate);
    return 0;
  }
  g_settings.renderer_choice = 1;
  g_settings.vsync_mode = 0;
  g_settings.present_blend = true;
  g_settings.present_blend_rate = static_cast<int32_t>(rate);
  if (rate == 0) {
    std::printf("tarnwheel: mod selected display-refresh presentation-only temporal blending; guest timing remains "
                "stock (no motion vectors)\n");
  } else {
    std::printf("tarnwheel: mod selected presentation-only temporal blending at %u presents/s; guest timing "
                "remains stock (no motion vectors)\n",
                rate);
  }
  return 1;
}

int app_mod_set_interp_blend(uint32_t blend) {
  static const char* const kNames[] = {"linear crossfade", "motion-adaptive clarity",
                                       "hold (render passes supply in-between frames)"};
  // The limit must match the number of names above, as blend indexes that list.
  if (blend > 2) {
    std::fprintf(stderr, "tarnwheel: mod rejected invalid frame-interpolation blend %u\n", blend);
    return 0;
  }
  g_settings.interp_blend = static_cast<int32_t>(blend);
  std::printf("tarnwheel: frame-interpolation blend = %s\n", kNames[blend]);
  return 1;
}

int app_mod_set_interp_source(uint32_t source) {
  if (source > 1) {
    std::fprintf(stderr, "tarnwheel: mod rejected invalid frame-interpolation source %u\n", source);
    return 0;
  }
  g_settings.interp_source = static_cast<int32_t>(source);
  std::printf("tarnwheel: frame-interpolation source = %s\n", source ? "guest frame flips" : "every guest VBlank");
  return 1;
}

int app_mod_set_auto_skip_fmv(int32_t value) {
  if (value < 0 || value > 1) {
    std::fprintf(stderr, "tarnwheel: mod rejected invalid auto-skip-FMV value %d\n", value);
    return 0;
  }
  g_settings.auto_skip_fmv = value == 1;
  std::printf("tarnwheel: mod %s automatic FMV skipping\n", value ? "enabled" : "disabled");
  return 1;
}

// Only an empty path is refused; whether the file exists is not checked here. The renderer choice
// changes too, to the same value that presentation blending selects.
int app_mod_set_bezel(const char* path) {
  if (!path || !*path) {
    std::fprintf(stderr, "tarnwheel: mod rejected empty bezel artwork path\n");
    return 0;
  }
  g_settings.bezel_path = path;
  g_settings.renderer_choice = 1;
  std::printf("tarnwheel: mod selected bezel artwork %s\n", path);
  return 1;
}

// Both values are checked before either is stored, so a refused pair leaves the earlier request
// whole.
int app_mod_set_load_accel(uint32_t multiplier, uint32_t release_frames) {
  if (multiplier > 1024 || release_frames > 60) {
    std::fprintf(stderr, "tarnwheel: mod rejected load acceleration (multiplier %u, release frames %u)\n", multiplier,
                 release_frames);
    return 0;
  }
  g_settings.load_accel_multiplier_req = static_cast<int32_t>(multiplier);
  g_settings.load_accel_release_req = static_cast<int32_t>(release_frames);
  return 1;
}

// Takes one of two forms: a divisor of 1 to 1024, where the budget is ignored, or divisor 0 with a
// budget of 1 to 256. So (4, 999) is accepted as divisor 4, and (0, 0) is refused.
int app_mod_set_disc_speed(uint32_t divisor, uint32_t instant_budget) {
  if (divisor >= 1 && divisor <= 1024) {
    g_settings.disc_speed_divisor_req = static_cast<int32_t>(divisor);
    // Withdraws an earlier instant budget, so that the two forms are not in force together.
    g_settings.disc_instant_budget_req = -1;
    return 1;
  }
  if (divisor == 0 && instant_budget >= 1 && instant_budget <= 256) {
    g_settings.disc_speed_divisor_req = 0;
    g_settings.disc_instant_budget_req = static_cast<int32_t>(instant_budget);
    return 1;
  }
  std::fprintf(stderr, "tarnwheel: mod rejected disc speed (divisor %u, instant budget %u)\n", divisor,
               instant_budget);
  return 0;
}

int app_mod_set_controller_mode(uint32_t player, uint32_t mode) {
  if (player > 1 || (mode != 1 && mode != 2)) {
    std::fprintf(stderr, "tarnwheel: mod rejected controller-mode override (player %u, mode %u)\n", player, mode);
    return 0;
  }
  g_settings.controller_mode_override[player] = static_cast<int32_t>(mode);
  return 1;
}

int app_mod_set_controller_policy(uint32_t player, ControllerPolicyFn callback, uint32_t initial_mode,
                                  bool dualshock) {
  if (!callback || player > 1 || (initial_mode != 1 && initial_mode != 2)) {
    std::fprintf(stderr, "tarnwheel: mod rejected controller-presentation policy (player %u, initial mode %u)\n",
                 player, initial_mode);
    return 0;
  }
  g_settings.controller_policy[player] = {callback, static_cast<int32_t>(initial_mode), dualshock};
  return 1;
}

// Null means that no policy is set for the player. The pointer leads into g_settings, so a later
// policy or a reset changes what it shows.
const AppControllerPolicy* app_controller_policy(int player) {
  if (player < 0 || player > 1 || !g_settings.controller_policy[player].callback) return nullptr;
  return &g_settings.controller_policy[player];
}

int32_t app_controller_mode_override(int player) {
  return player >= 0 && player <= 1 ? g_settings.controller_mode_override[player] : -1;
}

int app_mod_set_savestate_blocked(int32_t flag) {
  savestate_set_mode_blocked(flag);
  return 1;
}

int app_mod_set_rewind_blocked(int32_t flag) {
  rewind_set_title_blocked(flag);
  return 1;
}

// Only arms the pulse and notes the frame counter; nothing is sent to a controller here. A second
// call replaces the pulse still stored for that player.
int app_mod_rumble_pulse(uint32_t player, int force_small, uint32_t large_min) {
  if (player > 1) return 0;
  if (netplay_active()) {
    // Netplay (never active in this build) keeps pulses to the local seat.
    if (netplay_resimulating()) return 1;
  }
  FrontendSettings::RumblePulse& p = g_settings.rumble_pulse[player];
  p.force_small = force_small != 0;
  // Limited before the cast, which would otherwise turn 300 into 44.
  p.large_min = static_cast<uint8_t>(large_min > 255 ? 255 : large_min);
  p.armed = true;
  p.arming_frame = g_rumble_frame;
  return 1;
}

// Bits are only ever added: index 2 sets the value 4. The indices are those of
// app_pad_hotkey_code.
int app_enable_pad_hotkey(uint32_t index) {
  if (index > 3) return 0;
  g_settings.pad_hotkey_enables |= 1u << index;
  return 1;
}

int app_set_auto_ui_size(uint32_t value) {
  if (value > 1) return 0;
  ws_set_auto_ui_size(static_cast<int>(value));
  return 1;
}

int app_set_texture_filter(int32_t mode) {
  if (mode < 0 || mode > 2) return 0;
  g_settings.texture_filter = mode;
  renderer_set_texture_filter(mode);
  return 1;
}

// A strength outside 0 to 1 keeps the old one while the switch still applies, so -1 turns the
// lines on or off without touching their strength.
void app_set_scanlines(int on, float strength) {
  g_settings.scanlines = on != 0;
  if (strength >= 0.0f && strength <= 1.0f) g_settings.scanline_strength = strength;
  // The OpenGL presenter keeps its own copy; the software road reads these.
  set_scanlines(g_settings.scanlines ? 1 : 0, g_settings.scanline_strength);
}

int app_scanlines(float* strength) {
  if (strength) *strength = g_settings.scanline_strength;
  return g_settings.scanlines ? 1 : 0;
}

void app_set_native_wide(int flag) {
  g_settings.native_wide = flag != 0;
  g_settings.ws_mode_applied = -1;
  app_apply_display_aspect();
}

int app_native_wide(void) { return g_settings.native_wide ? 1 : 0; }

// Sets the field of view first, then chooses mode 0 (plain), 1 (squashed by the GTE) or 2
// (native-wide), and passes mode and aspect on if either changed.
void app_apply_display_aspect(void) {
  FrontendSettings& s = g_settings;
  // Before the game is entered the picture is held at plain 4:3. This function sets the hold but
  // does not lift it; while it stands, calls end after the field of view step.
  if (!s.game_entry_hold && !psx_dispatch_game_entered()) {
    s.game_entry_hold = true;
    s.ws_mode_applied = -1;
    psx_gte_set_squash_aspect(4, 3);
    ws_set_mode(4, 3, s.sprite_anchor, 0, 0);
  }
  if (s.fov_scale > 0 && s.fov_scale != 1.0) {
    // Rounds to thousandths: 1.25 becomes 1250 over 1000. A tiny scale is raised to 1 so that the
    // ratio does not become zero.
    const double scaled = std::trunc(s.fov_scale * 1000.0 + 0.5);
    psx_gte_set_fov_ratio(1000, scaled < 1 ? 1 : static_cast<int32_t>(scaled));
  } else {
    psx_gte_set_fov_ratio(1, 1);
  }
  if (s.game_entry_hold) return;
  // Native-wide: in a vertical-split session (not projected) each seat's
  // half is native-wide during gameplay; projection never is.
  const LaunchSettings& ls = launch_settings();
  const bool online = netplay_active() != 0;
  const bool gameplay = psx_gpu_gameplay_active() != 0;
  // A split session that is neither projected nor online keeps this setting, as neither case below
  // applies to it.
  bool nw = s.native_wide;
  if (ls.vertical_split && ls.split_projection)
    nw = false;
  else if (ls.vertical_split && online)
    nw = gameplay;
  uint32_t a = s.aspect_a, b = s.aspect_b;
  int32_t mode;
  bool squash = false;
  if (3 * a == 4 * b || nw) {
    // A 4:3 aspect gives mode 0 even with native-wide on, since there is nothing to widen.
    mode = 3 * a == 4 * b ? 0 : 2;
  } else if (ws_wide_suppressed()) {
    // squash stays false, so the GTE gets 4:3 although the wide aspect is still recorded and
    // passed on.
    mode = 0;
  } else {
    mode = 1;
    squash = true;
    // Each half of a vertical split shows the aspect: the whole frame is
    // twice as wide.
    if (ls.vertical_split && online && gameplay && 3 * a > 4 * b) {
      PsxDisplayInfo d{};
      ws_get_display_info(&d);
      if (d.height > 0 && !d.disabled && !d.depth24 && d.width >= 2) {
        // Doubles the width and reduces the fraction: 16:9 becomes 32:9, and 21:9 becomes 42:9,
        // then 14:3. The arithmetic is in 64 bits so that doubling cannot overflow.
        const uint64_t wa = 2ull * a, g = std::gcd(wa, uint64_t{b});
        const uint64_t ra = wa / g, rb = b / g;
        // Both parts are cast to int32_t further down, so a result that does not fit leaves the
        // aspect undoubled.
        if (ra >= 1 && ra <= 0x7FFFFFFFu && rb >= 1 && rb <= 0x7FFFFFFFu) {
          a = static_cast<uint32_t>(ra);
          b = static_cast<uint32_t>(rb);
        }
      }
    }
  }
  // The sprite anchor and the HUD squash are not compared. Code that changes only those has to set
  // ws_mode_applied to -1 for them to be passed on.
  if (mode == s.ws_mode_applied && a == s.last_aspect_a && b == s.last_aspect_b) return;
  // A switch of the aspect at run time (not the first one applied, which the
  // window opened with) reshapes the window, unless the aspect follows it.
  const bool switched = s.last_aspect_a != 0 && s.last_aspect_b != 0 &&
                        static_cast<uint64_t>(a) * s.last_aspect_b != static_cast<uint64_t>(b) * s.last_aspect_a;
  // Stored only after the comparison above, which needs the previous aspect. It multiplies
  // crosswise, so 32:18 after 16:9 is no switch.
  s.ws_mode_applied = mode;
  s.last_aspect_a = a;
  s.last_aspect_b = b;
  // Only mode 1 squashes the geometry; the other two set the GTE back to 4:3, which undoes an
  // earlier squash.
  if (squash) {
    psx_gte_set_squash_aspect(static_cast<int32_t>(a), static_cast<int32_t>(b));
  } else {
    psx_gte_set_squash_aspect(4, 3);
  }
  ws_set_mode(static_cast<int32_t>(a), static_cast<int32_t>(b), s.sprite_anchor, s.hud_squash, mode);
  if (switched && !s.adaptive_aspect) app_window_follow_aspect(a, b);
}

uint32_t app_pad_hotkey_enables(void) { return g_settings.pad_hotkey_enables; }

// The cases follow the bit numbers set by app_enable_pad_hotkey, so the two must change together.
// The code is returned whether or not its bit is set.
int32_t app_pad_hotkey_code(int index) {
  const LaunchPadHotkeys& k = launch_settings().pad_hotkeys;
  switch (index) {
    case 0: return k.rewind;
    case 1: return k.save_state_menu;
    case 2: return k.fast_forward;
    case 3: return k.fast_forward_toggle;
    default: return 0;
  }
}

bool app_rewind_enabled(void) { return launch_settings().rewind; }
