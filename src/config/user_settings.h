// settings.toml: the player's own choices (renderer and picture, window and
// pacing, rewind, audio rate, pad hotkeys, launcher, netplay identity,
// remembered BIOS/disc/card paths, controllers, language, title timing).
//
// The reader is lenient: every setting is optional and carries a has_ flag;
// a key of the wrong type or with a rejected value leaves its setting absent.
// Only a file that exists but cannot be read or parsed is reported, through
// syntax_error. The start-up sequence copies present settings over the values
// that game.toml produced.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/toml_doc.h"

inline constexpr int kSettingsPlayers = 5;

struct UserSettings {
  bool syntax_error = false;

  bool has_renderer = false;
  int32_t renderer = 1;  // 0 software, 1 opengl, 2 vulkan
  bool has_supersampling = false;
  int32_t supersampling = 1;
  bool has_internal_resolution = false;
  int32_t internal_resolution = 0;  // lines; 1 native, -1 display
  bool has_dynamic_resolution = false;
  bool dynamic_resolution = false;
  bool has_dynamic_resolution_min = false;
  int32_t dynamic_resolution_min = 720;
  bool has_window_width = false;
  int32_t window_width = 1280;
  bool has_antialiasing = false;
  bool antialiasing = true;
  bool has_texture_filtering = false;
  int32_t texture_filtering = 0;  // 0 nearest, 1 bilinear, 3 xbr
  bool has_fmv_filter = false;
  int32_t fmv_filter = 0;  // 0 nearest, 1 bilinear, 2 sharp, 3 bicubic
  bool has_geometry_correction = false;
  bool geometry_correction = false;
  bool has_perspective_texturing = false;
  bool perspective_texturing = false;
  bool has_crt_filter = false;
  int32_t crt_filter = 0;  // 0 raw, 1 crt, 2 composite, 3 trinitron
  bool has_scanlines = false;
  bool scanlines = false;
  bool has_scanline_strength = false;
  double scanline_strength = 0.5;
  bool has_fov_scale = false;
  double fov_scale = 1.0;
  bool has_auto_skip_fmv = false;
  bool auto_skip_fmv = false;
  bool has_turbo_loads = false;
  bool turbo_loads = false;
  bool has_fast_boot = false;
  bool fast_boot = false;
  bool has_bios_hle = false;
  bool bios_hle = false;
  bool has_fullscreen = false;
  int32_t fullscreen = 0;  // 0, 1 or 2
  bool has_low_latency_input = false;
  bool low_latency_input = true;
  bool has_render_thread = false;
  bool render_thread = false;
  bool has_present_thread = false;
  bool present_thread = false;
  bool has_frame_generation = false;
  bool frame_generation = false;
  bool has_vsync = false;
  int32_t vsync = 1;  // -1 adaptive, 0 off, 1 on, 2 vrr
  bool has_frame_interpolation = false;
  bool frame_interpolation = false;
  bool has_frame_interpolation_fps = false;
  int32_t frame_interpolation_fps = 0;
  bool has_skip_launcher = false;
  bool skip_launcher = false;
  bool has_player_name = false;
  std::string player_name;
  bool has_lobby_url = false;
  std::string lobby_url;
  bool has_aspect_ratio = false;  // covers both parts
  int32_t aspect_ratio_w = 4;
  int32_t aspect_ratio_h = 3;
  bool has_adaptive_view = false;
  bool adaptive_view = false;
  bool has_rewind = false;
  bool rewind = false;
  bool has_rewind_depth = false;
  int32_t rewind_depth = 50;
  bool has_rewind_interval = false;
  int32_t rewind_interval = 15;
  bool has_rewind_pad = false;
  int32_t rewind_pad = 1272;
  bool has_save_state_menu_pad = false;
  int32_t save_state_menu_pad = 2040;
  bool has_fast_forward_pad = false;
  int32_t fast_forward_pad = 1528;
  bool has_fast_forward_toggle_pad = false;
  int32_t fast_forward_toggle_pad = 0;
  bool has_spu_hq = false;
  bool spu_hq = false;
  bool has_frequency = false;
  int32_t frequency = 44100;
  bool has_bios_path = false;
  std::filesystem::path bios_path;
  bool has_disc_path = false;
  std::filesystem::path disc_path;
  bool has_disc_selected = false;
  int32_t disc_selected = 1;
  bool has_memcard_dir = false;
  std::filesystem::path memcard_dir;
  bool has_card1 = false;
  std::filesystem::path card1;
  bool has_card2 = false;
  std::filesystem::path card2;
  bool has_enable1 = false;
  bool enable1 = true;
  bool has_enable2 = false;
  bool enable2 = true;
  bool has_pad_device[kSettingsPlayers] = {};
  std::string pad_device[kSettingsPlayers] = {"keyboard", "none", "none", "none", "none"};
  bool has_pad_mode[kSettingsPlayers] = {};
  int32_t pad_mode[kSettingsPlayers] = {1, 1, 1, 1, 1};  // 1 analog, 2 digital
  bool has_pad_deadzone[kSettingsPlayers] = {};
  int32_t pad_deadzone[kSettingsPlayers] = {3277, 3277, 3277, 3277, 3277};
  bool has_deadzone = false;
  int32_t deadzone = 3277;
  bool has_multitap = false;
  bool multitap = true;
  bool has_multitap_analog = false;
  bool multitap_analog = true;
  // [controller] analog_override: the pads keep the chosen mode even where
  // one would be forced.
  bool has_pad_analog_override = false;
  bool pad_analog_override = false;
  bool has_language = false;
  std::string language = "en";
  bool has_title_timing_mode = false;
  std::string title_timing_mode = "stock";  // lower case
  bool has_title_extra_early = false;
  int32_t title_extra_early = 0;
  bool has_title_extra_late = false;
  int32_t title_extra_late = 0;

  bool operator==(const UserSettings&) const = default;
};

// Reads settings.toml. An empty path or nothing at the path gives the
// defaults; a folder, an unreadable file or a TOML syntax error gives the
// defaults with syntax_error set. A reader table name that holds something
// other than a table is skipped like an absent table. Never throws for the
// file's content.
UserSettings config_load_settings_toml(const std::filesystem::path& path);

// Reads the settings tables of an already parsed document into out (the
// file-level part of config_load_settings_toml).
void config_read_user_settings(const TomlValue& root, UserSettings& out);

// Pad mode of a word, ASCII case ignored: "digital" 2, "analog" 1, "hybrid"
// 1, anything else the fallback.
int32_t config_match_keyword_nocase(std::string_view text, int32_t fallback);

// Reads a whole file and parses it as TOML under its own name. Only a
// regular file of at most 16 MiB is read: std::runtime_error "cannot read
// <path>: <why>" otherwise ("is a folder", "is a named pipe", "is larger
// than 16 MiB", the system's text), and TomlError for a malformed document.
TomlValue config_parse_toml_file(const std::filesystem::path& path);
