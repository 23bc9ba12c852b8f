// Launch settings: every run-time setting of the front end, decided once
// during the launch in layers. Each later layer overrides an earlier one only
// for the values it actually carries:
//   1. the program's static defaults (the member initialisers below);
//   2. the launch defaults (launch_settings_defaults);
//   3. game.toml, shipped with the game (launch_apply_game_config);
//   4. settings.toml, the player's file (launch_apply_user_settings), then the
//      refusal of legacy values that mods own;
//   5. PSX_ environment variables (launch_apply_env_overrides; the port INI
//      has been mapped onto them before);
//   6. the command line (renderer, window title and writable-state folder are
//      applied after the mods);
//   7. what the active mods select (launch_apply_mod_selection).
// The record is the one place later launch steps (renderer, devices, window,
// disc and BIOS choice, host frame) read these values from.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "config/runtime_settings.h"
#include "overlay/overlay_setup.h"

struct GameConfig;
struct UserSettings;
struct NetplayOptions;

// The program's own title, used for the window until game.toml or the
// command line gives another.
inline constexpr const char* kBuiltinWindowTitle = "tarnwheel";
// Title of the disc and BIOS dialogs until game.toml names the game.
inline constexpr const char* kDefaultDialogTitle = "Tarnwheel";

// Pad hotkey codes: 0 none; 1..26 one gamepad button held with Back;
// 100..111 one gamepad axis direction held with Back; 1000 + a mask of
// gamepad buttons (bit n = button n) for a chord. 1000 itself, 27..99,
// 112..999 and negative codes are invalid.
inline constexpr int32_t kPadHotkeyRewindDefault = 1272;         // back + right stick
inline constexpr int32_t kPadHotkeySaveStateMenuDefault = 2040;  // back + right shoulder
inline constexpr int32_t kPadHotkeyFastForwardDefault = 1528;    // back + left shoulder
inline constexpr int32_t kPadHotkeyFastForwardToggleDefault = 0;
bool launch_pad_hotkey_valid(int32_t code);

struct LaunchPadHotkeys {
  int32_t rewind = kPadHotkeyRewindDefault;
  int32_t save_state_menu = kPadHotkeySaveStateMenuDefault;
  int32_t fast_forward = kPadHotkeyFastForwardDefault;
  int32_t fast_forward_toggle = kPadHotkeyFastForwardToggleDefault;
};

struct LaunchSettings {
  // Titles, identity, language.
  std::string window_title = kBuiltinWindowTitle;
  std::string dialog_title = kDefaultDialogTitle;
  std::string game_title;
  std::string game_id;
  std::string language = "en";
  std::filesystem::path game_config_path;  // empty: no game.toml
  uint32_t code_site_fingerprint = 0;

  // Netplay split-screen viewport of the local seat.
  bool vertical_split = false;
  bool split_projection = false;  // the split's renderer is "projection"
  int32_t split_aspect = 0;  // 0 none, 1 16:9, 2 21:9, 3 adaptive, 4 fixed

  // Controllers.
  int32_t players = 1;
  std::string p1_source = "keyboard";
  std::string p2_source = "none";
  int32_t p1_mode = 1;  // 1 analog, 2 digital
  int32_t p2_mode = 1;
  int32_t global_deadzone = -1;   // -1: none (the window start makes it 3277)
  int32_t player_deadzone = 3277;  // player 2's, and player 1's unless settings.toml gives one
  int32_t p1_deadzone = 3277;
  int32_t pad_analog_override = -1;  // -1: none, else 0/1 (game.toml, then settings.toml)
  bool pad_config_answer = false;
  int32_t anti_deadzone = 0;       // game.toml [controller] anti_deadzone
  bool lock_mode = false;          // the game fixes the pad modes
  bool lock_device = false;        // the game fixes the devices
  LaunchPadHotkeys pad_hotkeys;
  uint32_t fmv_skip_budget = 180;   // frames
  bool fmv_auto_skip = false;
  // The movie skip of game.toml [video]: the guest addresses of the skip
  // table (0: none, START is pressed instead) and of the movie number, the
  // value stored (0: 3), and the skip of movies without XA audio.
  uint32_t fmv_skip_table = 0;
  uint32_t fmv_skip_movie_id = 0;
  uint32_t fmv_skip_end_total = 0;
  bool fmv_skip_no_xa = false;
  uint32_t fmv_skip_no_xa_hold = 4;  // frames
  uint32_t depth24_trailing_margin = 8;  // columns, 0 off

  // Game layout and the overlay tier.
  uint32_t game_entry = 0;
  uint32_t text_image_lo = 0;
  uint32_t overlay_region_floor = 0;
  bool overlay_tier = false;
  bool overlay_ready = false;
  // What the overlay tier set-up is given (from game.toml).
  OverlayTierSetupArgs overlay_setup;
  std::string overlay_game_toml;  // keeps overlay_setup.game_toml_path

  // BIOS.
  bool builtin_bios_shortcut = true;  // game.toml [runtime] openbios
  bool boot_skip = false;             // fast boot
  bool bios_hle = true;               // HLE kernel calls requested
  bool bios_hle_keep_intro = false;
  bool hle_scheduler_default = true;
  std::string bios_arg;               // --bios, positional argument, or settings.toml
  bool bios_arg_given = false;

  // Disc.
  std::vector<std::filesystem::path> disc_list;  // multi-disc games (file names)
  std::string disc_path;                         // configured (settings.toml), empty: none
  bool disc_arg_given = false;                   // --disc was on the command line
  int32_t disc_index = 0;                        // 1-based; 0 single-disc
  // Drive speed of game.toml [runtime]: disc_speed ("instant", "4x", "2x",
  // anything else normal), instant_max_per_frame (0: the drive's own 32)
  // and the warm CD routes.
  std::string disc_speed;
  int32_t instant_budget = 0;
  std::vector<WarmCdRoute> warm_cd_routes;

  // Debug server port (game.toml [runtime] debug_port): -1 none.
  int32_t debug_port = -1;

  // Writable state.
  std::filesystem::path memcard_dir;  // empty: the executable folder
  std::filesystem::path card1, card2;
  bool card1_enabled = true, card2_enabled = true;

  // Video.
  int32_t renderer = 1;  // 0 software, 1 OpenGL, 2 Vulkan
  // The player asked for the renderer (command line, settings.toml,
  // PSX_RENDERER): OpenGL stays even on a rasteriser that runs on the CPU.
  bool renderer_chosen = false;
  bool offer_vulkan = false;
  int32_t internal_scale = 1;
  int32_t internal_resolution = 0;  // preset (lines; -1 display), 0 none
  int32_t supersample_milli = 1000;  // game.toml [video] supersample: the preset's lines times this / 1000
  int32_t reference_lines = 240;
  bool dynamic_resolution = false;
  int32_t dynamic_resolution_min = 720;
  int32_t window_width = 0;  // 0: not set
  bool output_smoothing = true;
  int32_t aa_mode = 0;  // 0 off, 1 fxaa, 2 fxaa_hq
  double bloom = 0.0;
  std::string post_preset;
  int32_t texture_filter = 0;  // 0 nearest, 1 bilinear, 3 xbr
  int32_t fmv_filter = 0;
  bool fmv_chroma = false;
  bool geometry_correction = false;
  bool perspective_texturing = false;
  bool pgxp_cpu_mode = false;
  double pgxp_tolerance = 0.5;
  bool pgxp_fallback = true;
  bool pgxp_preserve_projection = false;
  bool pgxp_depth = false;
  bool pgxp_color = false;
  int32_t pgxp_seam = 0;
  double pgxp_depth_threshold = 4096.0;
  bool pgxp_mod_only = false;  // game.toml [video] pgxp_mod_only: precision geometry only at a mod's request
  int32_t texture_lod = 0;
  int32_t anisotropy = 1;
  bool accurate_blending = true;
  int32_t dithering = 1;
  int32_t screen_model = 0;  // 0 raw, 1 crt, 2 composite, 3 trinitron
  bool scanlines = false;
  double scanline_strength = 0.5;
  int32_t aspect_w = 4, aspect_h = 3;
  // Widescreen presentation (game.toml [widescreen]): native-wide allowed,
  // sprite-tag functions listed, the sprite anchor word and the HUD sprite
  // squash handed to the engine with the mode; the slow native-wide path.
  bool native_wide = true;
  bool sprite_tags = false;
  uint32_t sprite_anchor = 0;
  bool hud_sprt_squash = false;
  bool slow_wide_path = false;
  uint8_t auto_ui_size = 0;  // 0 original, 1 proportional (what the mods' reset restores)
  double fov_scale = 1.0;
  int32_t fullscreen = 0;  // 0 windowed, 1 desktop, 2 exclusive
  bool force_cpu_present = false;
  bool texture_window_batching = false;

  // Pacing and threads.
  bool low_latency_input = true;
  bool render_thread = false;
  bool present_thread = false;
  bool frame_generation = false;
  int32_t frame_generation_method = 0;  // 0 redraw, 1 reprojection
  int32_t vsync = 1;  // -1 adaptive, 0 off, 1 on, 2 vrr
  bool smooth_60fps = false;
  bool frame_interpolation = false;
  int32_t frame_interpolation_fps = 0;
  uint32_t guest_cycle_scale = 1;
  bool idle_skip = false;

  // Audio and loading.
  int32_t audio_frequency = 44100;
  bool spu_shadow = false;
  uint32_t audio_buffer_ms = 180;
  bool turbo_audio_sink = false;  // the game's opt-in
  bool audio_sink = false;        // drained audio is dropped
  bool load_acceleration = false;
  int32_t load_multiplier = 0;
  int32_t load_release_frames = 6;

  // Rewind.
  bool rewind = false;
  int32_t rewind_depth = 50;
  int32_t rewind_interval = 15;

  // What the mods selected (-1 none).
  int32_t mod_p1_mode = -1, mod_p2_mode = -1;
  int32_t mod_load_multiplier = -1, mod_release_frames = -1;
  int32_t mod_disc_speed_divisor = -1, mod_instant_budget = -1;
  int32_t mod_texture_filter = -1;
  bool adaptive_aspect = false;
};

// The process-wide record the launch fills.
LaunchSettings& launch_settings();

// Layer 2: every value back to its launch default.
void launch_settings_defaults(LaunchSettings& s);

// Layer 3: copies a parsed game.toml into s and hands its tables to the
// subsystems (widescreen, draw distance, scheduler, VSync horizon sites).
// Prints the deprecation and report lines, ending with "loaded game config".
void launch_apply_game_config(LaunchSettings& s, const GameConfig& c);

// What layer 4 needs to know of the launch.
struct LaunchUserContext {
  std::filesystem::path exe_dir;  // relative paths of settings.toml start here
  bool dialogs_allowed = false;   // neither headless nor hidden window
};

// Layer 4 and 5: reads exe_dir/settings.toml (a broken file is moved to
// ".bad" and reported), applies what it carries, refuses the legacy values
// that mods own, then the environment overrides.
void launch_apply_user_settings(LaunchSettings& s, const std::filesystem::path& exe_dir,
                                const LaunchUserContext& ctx);
// The settings.toml values alone (no file, no refusals, no environment).
void launch_apply_settings_values(LaunchSettings& s, const UserSettings& u, const LaunchUserContext& ctx);
// Refuses the legacy values that mods own, one stdout line each.
void launch_refuse_mod_owned(LaunchSettings& s);
// Layer 5: PSX_LOW_LATENCY_INPUT, PSX_VSYNC, PSX_SMOOTH_60FPS,
// PSX_FRAME_INTERPOLATION, PSX_FRAME_INTERPOLATION_FPS.
void launch_apply_env_overrides(LaunchSettings& s);

// PSX_GTE_FOV_SCALE: a real number taking the whole text (trailing blanks
// allowed), above 0 and at most 8. False for anything else.
bool launch_parse_fov_scale(const char* text, double* out);

// Layer 7: resets what mods own, activates the selected mods and reads back
// what they chose. False (message printed) when the mods refuse the launch.
bool launch_apply_mod_selection(LaunchSettings& s, const std::string& disc_path, const NetplayOptions& netplay);

// Guest RAM reader for the cycle-scale idle patterns: length (1, 2 or 4)
// little-endian bytes from start masked to the RAM size; 0 without RAM.
uint32_t app_ram_gate_read(uint32_t start, uint32_t length);
