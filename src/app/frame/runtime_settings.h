// Presentation and pacing settings the front end keeps at run time: the
// display aspect and its adaptive cap, native-wide presentation, VBlank
// pacing, presentation blending, movie skipping, load acceleration, disc
// speed, controller overrides, scanlines, the texture filter, pad hotkey
// enables and rumble pulses; the operations through which mods, feature
// packages, hotkeys and the debug server change them (each refusal changes
// nothing), and the rule that turns the aspect into the widescreen and GTE
// configuration every frame.
#pragma once
#include <cstdint>
#include <string>

// A mod's controller-presentation policy: handed a ControllerPolicyRequest
// (app/input/pad_sampling.h), it answers 1 (analog) or 2 (digital).
struct ControllerPolicyRequest;
using ControllerPolicyFn = uint32_t (*)(const ControllerPolicyRequest* request);

// A registered policy of one port.
struct AppControllerPolicy {
  ControllerPolicyFn callback = nullptr;
  int32_t initial_mode = 0;  // 1 or 2
  bool dualshock = false;    // the port answers the DualShock commands
};

struct FrontendSettings {
  uint32_t aspect_a = 4, aspect_b = 3;
  bool adaptive_aspect = false;
  uint32_t adaptive_cap_a = 16, adaptive_cap_b = 9;
  bool native_wide = false;
  int32_t ws_mode_applied = -1;
  uint32_t last_aspect_a = 0, last_aspect_b = 0;
  bool game_entry_hold = false;
  double fov_scale = 1.0;
  uint32_t sprite_anchor = 0;
  int32_t hud_squash = 0;
  double guest_period_ms = 1000.0 / 59.94;
  double pacing_period_ms = 1000.0 / 59.94;
  bool vblank_rate_selected = false;
  int32_t vsync_mode = 1;
  bool present_blend = false;
  int32_t present_blend_rate = 0;
  int32_t interp_blend = 0;
  int32_t interp_source = 0;
  bool auto_skip_fmv = false;
  std::string bezel_path;
  int32_t renderer_choice = 0;
  int32_t load_accel_multiplier_req = -1, load_accel_release_req = -1;
  int32_t disc_speed_divisor_req = -1, disc_instant_budget_req = -1;
  int32_t controller_mode_override[2] = {-1, -1};
  AppControllerPolicy controller_policy[2];
  bool scanlines = false;
  float scanline_strength = 0.5f;
  int32_t texture_filter = 0;
  uint32_t pad_hotkey_enables = 0;
  struct RumblePulse {
    bool force_small = false;
    uint8_t large_min = 0;
    bool armed = false;
    uint32_t arming_frame = 0;
  } rumble_pulse[2];

  // Running load acceleration and movie-skip configuration (from the launch).
  bool load_accel = false;
  int32_t load_accel_multiplier = 0;
  int32_t load_accel_release = 6;
  bool turbo_audio_sink = false;
  uint32_t fmv_skip_table = 0, fmv_skip_movie_id = 0;
  uint32_t fmv_skip_end_total = 3;
  bool fmv_skip_no_xa = false;
  uint32_t fmv_skip_no_xa_hold = 0;
  uint32_t depth24_trailing_margin = 8;  // columns blacked at the right of 24-bit frames; 0 off
  std::string game_config_path;
  int32_t internal_scale = 1;  // configured scale for the SDL logical presentation
  uint32_t logical_width = 640;  // kept by the adaptive aspect for the SDL road
};

// The process-wide settings (emulation thread only).
FrontendSettings& app_frontend_settings(void);
void app_frontend_settings_reset(void);

// Mod-selected settings: 1 accepted (a "tarnwheel: mod selected" line on
// stdout where the operation reports), 0 refused (a "tarnwheel: mod
// rejected" line on stderr).
int app_mod_set_fixed_aspect(uint32_t a, uint32_t b);
int app_mod_set_adaptive_aspect(uint32_t a, uint32_t b);
int app_mod_set_display_aspect(uint32_t a, uint32_t b, int adaptive);
int app_mod_set_vblank_rate(uint32_t rate);
int app_mod_set_present_blend_rate(uint32_t rate);
int app_mod_set_interp_blend(uint32_t blend);
int app_mod_set_interp_source(uint32_t source);
int app_mod_set_auto_skip_fmv(int32_t value);
int app_mod_set_bezel(const char* path);
int app_mod_set_load_accel(uint32_t multiplier, uint32_t release_frames);
int app_mod_set_disc_speed(uint32_t divisor, uint32_t instant_budget);
int app_mod_set_controller_mode(uint32_t player, uint32_t mode);
int app_mod_set_controller_policy(uint32_t player, ControllerPolicyFn callback, uint32_t initial_mode,
                                  bool dualshock);
// The registered policy of player 0..1, or null.
const AppControllerPolicy* app_controller_policy(int player);
// The controller-mode override of player 0..1: 1, 2, or -1 for none.
int32_t app_controller_mode_override(int player);

// Further operations (silent; 1 success, 0 out of range).
int app_mod_set_savestate_blocked(int32_t flag);
int app_mod_set_rewind_blocked(int32_t flag);
int app_mod_rumble_pulse(uint32_t player, int force_small, uint32_t large_min);
int app_enable_pad_hotkey(uint32_t index);
// Bit n set: pad shortcut n acts without Back.
uint32_t app_pad_hotkey_enables(void);
// The [hotkeys] code of pad shortcut 0..3 (rewind, save-state menu, fast
// forward, fast-forward toggle); 0 for another index.
int32_t app_pad_hotkey_code(int index);
// Whether the player turned rewind on.
bool app_rewind_enabled(void);
int app_set_auto_ui_size(uint32_t value);
int app_set_texture_filter(int32_t mode);
void app_set_scanlines(int on, float strength);
int app_scanlines(float* strength);
void app_set_native_wide(int flag);
int app_native_wide(void);

// The aspect settings into the widescreen engine and the GTE (every frame).
void app_apply_display_aspect(void);
// The rumble frame counter the pulses are armed against (host frame).
uint32_t& app_rumble_frame_counter(void);
