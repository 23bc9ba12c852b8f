/*
 * Turns the text of settings.toml into a UserSettings record. config_load_settings_toml parses the
 * file into a TomlValue, then config_read_user_settings hands each table it finds to a reader for
 * that table. Those readers go through small typed helpers that write a value and its has_ flag
 * together, and only once the value is accepted, so a rejected key leaves the record as it was.
 * Some keys are clamped, snapped or replaced by a default instead of rejected, and these count as
 * present. Exceptions end in the load function, which turns them into syntax_error.
 */
#include "config/user_settings.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "config/config_values.h"
#include "config/value_parsers.h"
#include "platform/regular_file.h"

namespace fs = std::filesystem;

// Failure to read is thrown, not returned, so a caller that must survive a bad file has to catch,
// as config_load_settings_toml does.
TomlValue config_parse_toml_file(const fs::path& path) {
  std::string text;
  std::string why;
  if (!platform_read_regular_file(path, kTomlFileMaxBytes, &text, &why)) {
    throw std::runtime_error(fmt::format("cannot read {}: {}", path.string(), why));
  }
  return toml_parse_text(text, path.string());
}

// The fallback lets the caller decide what an unknown word means: read_controller passes 1, so a
// misspelt mode there counts as analog.
int32_t config_match_keyword_nocase(std::string_view text, int32_t fallback) {
  const std::string word = config_ascii_lower(text);
  if (word == "digital") return 2;
  if (word == "analog" || word == "hybrid") return 1;
  return fallback;
}

namespace {

// One table of the document, or null when it is absent or not a table.
const TomlTable* table_of(const TomlValue& root, const char* name) {
  if (!root.is_table()) return nullptr;
  const auto& t = root.as_table();
  const auto it = t.find(name);
  if (it == t.end() || !it->second.is_table()) return nullptr;
  return &it->second.as_table();
}

// The pointer refers into the table itself, so it is valid only while the parsed document lives
// unchanged.
const TomlValue* key_of(const TomlTable& t, const std::string& key) {
  const auto it = t.find(key);
  return it == t.end() ? nullptr : &it->second;
}

// Each getter stores the value and returns true only when the key holds the
// TOML type asked for.
bool get_bool(const TomlTable& t, const std::string& key, bool* out) {
  const TomlValue* v = key_of(t, key);
  if (!v || !v->is_boolean()) return false;
  *out = v->as_boolean();
  return true;
}
bool get_int(const TomlTable& t, const std::string& key, int64_t* out) {
  const TomlValue* v = key_of(t, key);
  if (!v || !v->is_integer()) return false;
  *out = v->as_integer();
  return true;
}
bool get_str(const TomlTable& t, const std::string& key, std::string* out) {
  const TomlValue* v = key_of(t, key);
  if (!v || !v->is_string()) return false;
  *out = v->as_string();
  return true;
}

// The has flag is raised but not cleared here, so reading into a record that already holds
// settings keeps the earlier value when the key is missing or of the wrong type.
void read_bool(const TomlTable& t, const std::string& key, bool& has, bool& field) {
  bool b = false;
  if (get_bool(t, key, &b)) {
    field = b;
    has = true;
  }
}

// An integer accepted in lo..hi (compared on the full 64-bit value).
void read_int_range(const TomlTable& t, const std::string& key, int64_t lo, int64_t hi, bool& has,
                    int32_t& field) {
  int64_t i = 0;
  // The bounds also make the cast below lossless, as long as the caller's lo and hi fit in 32
  // bits.
  if (get_int(t, key, &i) && i >= lo && i <= hi) {
    field = static_cast<int32_t>(i);
    has = true;
  }
}

// A non-empty string.
template <typename T>
void read_nonempty(const TomlTable& t, const std::string& key, bool& has, T& field) {
  std::string s;
  if (get_str(t, key, &s) && !s.empty()) {
    // T is std::string for names and std::filesystem::path for files and folders. A path is stored
    // as written; a relative one is not resolved here.
    field = T(s);
    has = true;
  }
}

// One accepted spelling and the number stored for it; several spellings may share a number.
struct Word {
  const char* text;
  int32_t code;
};

// The comparison is exact, unlike the controller and title timing modes, which are lower-cased
// first: "vulkan" gives 2, but "Vulkan" leaves the setting absent.
template <size_t N>
void read_word(const TomlTable& t, const std::string& key, const Word (&words)[N], bool& has, int32_t& field) {
  std::string s;
  if (!get_str(t, key, &s)) return;
  for (const Word& w : words) {
    if (s == w.text) {
      field = w.code;
      has = true;
      return;
    }
  }
}

// internal_resolution and dynamic_resolution_min: an integer 2..8640, or a
// preset name / digit text that the resolution parser accepts.
void read_resolution(const TomlTable& t, const std::string& key, bool& has, int32_t& field) {
  const TomlValue* v = key_of(t, key);
  if (!v) return;
  if (v->is_integer()) {
    const int64_t i = v->as_integer();
    if (i >= 2 && i <= 8640) {
      field = static_cast<int32_t>(i);
      has = true;
    }
  } else if (v->is_string()) {
    int32_t lines = 0;
    // The parser's result is stored without the 2..8640 test applied to integers. It goes through
    // a local so that refused text cannot disturb the field.
    if (config_parse_resolution(v->as_string().c_str(), &lines)) {
      field = lines;
      has = true;
    }
  }
}

// Keeps the low 32 bits instead of rejecting large values: 4294967297 becomes 1. Callers apply
// their own rules to the wrapped number, unlike read_int_range, which tests the 64-bit value.
int32_t low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// The nearest candidate; a tie keeps the smaller one.
template <size_t N>
int32_t snap(int32_t value, const int32_t (&candidates)[N]) {
  int32_t best = candidates[0];
  // Subtracting in 64 bits avoids overflow, since value can be any int32_t, including the most
  // negative one.
  int64_t best_dist = std::llabs(static_cast<int64_t>(value) - best);
  for (size_t i = 1; i < N; ++i) {
    const int64_t d = std::llabs(static_cast<int64_t>(value) - candidates[i]);
    // The strict comparison keeps the earlier candidate on a tie, which is the smaller one only if
    // the list is ascending. A depth of 75 is 25 away from both 50 and 100 and gives 50.
    if (d < best_dist) {
      best = candidates[i];
      best_dist = d;
    }
  }
  return best;
}

void read_video(const TomlTable& t, UserSettings& s) {
  static const Word kRenderers[] = {{"software", 0}, {"opengl", 1}, {"vulkan", 2}};
  static const Word kTextureFilters[] = {{"nearest", 0}, {"bilinear", 1}, {"xbr", 3}};
  static const Word kFmvFilters[] = {{"nearest", 0}, {"bilinear", 1}, {"sharp", 2}, {"bicubic", 3}};
  static const Word kCrtFilters[] = {{"raw", 0}, {"crt", 1}, {"composite", 2}, {"trinitron", 3}};
  // "off" and "immediate" share 0, and "on" and "vsync" share 1, so the original spelling cannot
  // be recovered from the stored number.
  static const Word kVsync[] = {{"off", 0}, {"immediate", 0}, {"on", 1}, {"vsync", 1}, {"vrr", 2}, {"adaptive", -1}};

  read_word(t, "renderer", kRenderers, s.has_renderer, s.renderer);
  read_int_range(t, "supersampling", 1, 32, s.has_supersampling, s.supersampling);
  read_resolution(t, "internal_resolution", s.has_internal_resolution, s.internal_resolution);
  read_bool(t, "dynamic_resolution", s.has_dynamic_resolution, s.dynamic_resolution);
  read_resolution(t, "dynamic_resolution_min", s.has_dynamic_resolution_min, s.dynamic_resolution_min);
  read_int_range(t, "window_width", 640, 7680, s.has_window_width, s.window_width);
  read_bool(t, "antialiasing", s.has_antialiasing, s.antialiasing);
  read_word(t, "texture_filtering", kTextureFilters, s.has_texture_filtering, s.texture_filtering);
  read_word(t, "fmv_filter", kFmvFilters, s.has_fmv_filter, s.fmv_filter);
  read_bool(t, "geometry_correction", s.has_geometry_correction, s.geometry_correction);
  read_bool(t, "perspective_texturing", s.has_perspective_texturing, s.perspective_texturing);
  read_word(t, "crt_filter", kCrtFilters, s.has_crt_filter, s.crt_filter);
  read_bool(t, "scanlines", s.has_scanlines, s.scanlines);
  if (const TomlValue* v = key_of(t, "scanline_strength"); v && (v->is_integer() || v->is_floating())) {
    double d = v->is_integer() ? static_cast<double>(v->as_integer()) : v->as_floating();
    // NaN compares false both ways; it becomes the lower bound.
    if (!(d >= 0.0)) d = 0.0;
    // Out-of-range numbers are clamped and count as present: 2.5 is stored as 1.0 and -3 as 0.0.
    if (d > 1.0) d = 1.0;
    s.scanline_strength = d;
    s.has_scanline_strength = true;
  }
  // Integers are accepted as well, so 2 and 2.0 mean the same. No limits are applied to the number
  // here.
  if (const TomlValue* v = key_of(t, "fov_scale"); v && (v->is_integer() || v->is_floating())) {
    s.fov_scale = v->is_integer() ? static_cast<double>(v->as_integer()) : v->as_floating();
    s.has_fov_scale = true;
  }
  read_bool(t, "auto_skip_fmv", s.has_auto_skip_fmv, s.auto_skip_fmv);
  read_bool(t, "turbo_loads", s.has_turbo_loads, s.turbo_loads);
  read_bool(t, "fast_boot", s.has_fast_boot, s.fast_boot);
  read_bool(t, "bios_hle", s.has_bios_hle, s.bios_hle);
  {
    int64_t i = 0;
    bool b = false;
    if (get_int(t, "fullscreen", &i)) {
      const int32_t v = low32(i);
      // An integer outside 0..2 becomes 0 and is still marked present, so 3 overrides an earlier
      // value with 0 instead of being ignored. A boolean is accepted too, as 0 or 1.
      s.fullscreen = (v >= 0 && v <= 2) ? v : 0;
      s.has_fullscreen = true;
    } else if (get_bool(t, "fullscreen", &b)) {
      s.fullscreen = b ? 1 : 0;
      s.has_fullscreen = true;
    }
  }
  read_bool(t, "low_latency_input", s.has_low_latency_input, s.low_latency_input);
  read_bool(t, "render_thread", s.has_render_thread, s.render_thread);
  read_bool(t, "present_thread", s.has_present_thread, s.present_thread);
  read_bool(t, "frame_generation", s.has_frame_generation, s.frame_generation);
  read_word(t, "vsync", kVsync, s.has_vsync, s.vsync);
  read_bool(t, "frame_interpolation", s.has_frame_interpolation, s.frame_interpolation);
  {
    int64_t i = 0;
    if (get_int(t, "frame_interpolation_fps", &i)) {
      const int32_t v = low32(i);
      // Values from 1 to 89 and negative ones leave the setting absent; 60 is ignored, while 0 and
      // 120 are kept.
      if (v == 0 || v >= 90) {
        s.frame_interpolation_fps = v;
        s.has_frame_interpolation_fps = true;
      }
    }
  }
  {
    std::string text;
    uint32_t w = 0, h = 0;
    if (get_str(t, "aspect_ratio", &text) && config_parse_aspect_ratio(text, &w, &h)) {
      s.aspect_ratio_w = static_cast<int32_t>(w);
      s.aspect_ratio_h = static_cast<int32_t>(h);
      s.has_aspect_ratio = true;
    }
  }
  read_bool(t, "adaptive_view", s.has_adaptive_view, s.adaptive_view);
  read_bool(t, "rewind", s.has_rewind, s.rewind);
  {
    // Both lists must stay ascending for the tie rule of snap. An interval of 10 lies midway
    // between 8 and 12 and becomes 8.
    static const int32_t kDepths[] = {50, 100, 150, 200};
    static const int32_t kIntervals[] = {1, 4, 8, 12, 15};
    int64_t i = 0;
    if (get_int(t, "rewind_depth", &i)) {
      s.rewind_depth = snap(low32(i), kDepths);
      s.has_rewind_depth = true;
    }
    if (get_int(t, "rewind_interval", &i)) {
      s.rewind_interval = snap(low32(i), kIntervals);
      s.has_rewind_interval = true;
    }
  }
}

void read_audio(const TomlTable& t, UserSettings& s) {
  int64_t i = 0;
  if (get_int(t, "frequency", &i)) {
    const int32_t f = low32(i);
    // Only these exact rates are taken, with no rounding to the nearest: 48001 leaves the setting
    // absent.
    if (f == 32000 || f == 32040 || f == 44100 || f == 48000) {
      s.frequency = f;
      s.has_frequency = true;
    }
  }
  read_bool(t, "spu_hq", s.has_spu_hq, s.spu_hq);
}

void read_hotkeys(const TomlTable& t, UserSettings& s) {
  constexpr int64_t kMaxPadCode = 2098151;
  read_int_range(t, "rewind_pad", 0, kMaxPadCode, s.has_rewind_pad, s.rewind_pad);
  read_int_range(t, "save_state_menu_pad", 0, kMaxPadCode, s.has_save_state_menu_pad, s.save_state_menu_pad);
  read_int_range(t, "fast_forward_pad", 0, kMaxPadCode, s.has_fast_forward_pad, s.fast_forward_pad);
  read_int_range(t, "fast_forward_toggle_pad", 0, kMaxPadCode, s.has_fast_forward_toggle_pad,
                 s.fast_forward_toggle_pad);
}

void read_disc(const TomlTable& t, UserSettings& s) {
  read_nonempty(t, "path", s.has_disc_path, s.disc_path);
  int64_t i = 0;
  if (get_int(t, "selected", &i)) {
    const int32_t v = low32(i);
    // Disc numbers start at 1, so 0 and negative numbers select the first disc. There is no upper
    // limit here.
    s.disc_selected = v < 2 ? 1 : v;
    s.has_disc_selected = true;
  }
}

void read_memcard(const TomlTable& t, UserSettings& s) {
  read_nonempty(t, "dir", s.has_memcard_dir, s.memcard_dir);
  read_nonempty(t, "card1", s.has_card1, s.card1);
  read_nonempty(t, "card2", s.has_card2, s.card2);
  read_bool(t, "enable1", s.has_enable1, s.enable1);
  read_bool(t, "enable2", s.has_enable2, s.enable2);
}

void read_title_timing(const TomlTable& t, UserSettings& s) {
  std::string mode;
  if (get_str(t, "mode", &mode)) {
    mode = config_ascii_lower(mode);
    // The lower-cased word is what gets stored, so "Easy" is kept as "easy". An unknown word
    // leaves the mode absent, whereas read_timing_tables accepts any word.
    for (const char* known : {"off", "easy", "stock", "medium", "custom", "permissive"}) {
      if (mode == known) {
        s.title_timing_mode = mode;
        s.has_title_timing_mode = true;
        break;
      }
    }
  }
  read_int_range(t, "extra_early", 0, 60, s.has_title_extra_early, s.title_extra_early);
  read_int_range(t, "extra_late", 0, 60, s.has_title_extra_late, s.title_extra_late);
}

void read_controller(const TomlTable& t, UserSettings& s) {
  for (int p = 0; p < kSettingsPlayers; ++p) {
    // Keys count players from 1 while the arrays count from 0: p1_device fills pad_device[0].
    const std::string prefix = fmt::format("p{}_", p + 1);
    read_nonempty(t, prefix + "device", s.has_pad_device[p], s.pad_device[p]);
    bool analog = false;
    if (get_bool(t, prefix + "analog", &analog)) {
      s.pad_mode[p] = analog ? 1 : 2;
      s.has_pad_mode[p] = true;
    }
    std::string word;
    // Read after the boolean so that the word wins when both are given: p1_analog = false first
    // sets 2, then p1_mode = "hybrid" makes it 1.
    if (get_str(t, prefix + "mode", &word)) {
      s.pad_mode[p] = config_match_keyword_nocase(word, 1);
      s.has_pad_mode[p] = true;
    }
    read_int_range(t, prefix + "deadzone", 0, 32767, s.has_pad_deadzone[p], s.pad_deadzone[p]);
  }
  read_bool(t, "multitap", s.has_multitap, s.multitap);
  read_bool(t, "multitap_analog", s.has_multitap_analog, s.multitap_analog);
  read_bool(t, "analog_override", s.has_pad_analog_override, s.pad_analog_override);
  read_int_range(t, "deadzone", 0, 32767, s.has_deadzone, s.deadzone);
  // Must follow the per-pad loop, because the shared value fills only pads without an accepted one
  // of their own. With deadzone = 4000 and p2_deadzone = 8000, the second pad keeps 8000 and the
  // others get 4000. Afterwards has_pad_deadzone is set for all pads, inherited or not.
  if (s.has_deadzone) {
    for (int p = 0; p < kSettingsPlayers; ++p) {
      if (!s.has_pad_deadzone[p]) {
        s.pad_deadzone[p] = s.deadzone;
        s.has_pad_deadzone[p] = true;
      }
    }
  }
}

}  // namespace

// Does not reset s first, so a caller wanting only the document's settings must pass a fresh
// record. The tables fill separate fields, so their order here does not matter.
void config_read_user_settings(const TomlValue& root, UserSettings& s) {
  if (const TomlTable* t = table_of(root, "video")) read_video(*t, s);
  if (const TomlTable* t = table_of(root, "audio")) read_audio(*t, s);
  if (const TomlTable* t = table_of(root, "hotkeys")) read_hotkeys(*t, s);
  if (const TomlTable* t = table_of(root, "launcher")) read_bool(*t, "skip_launcher", s.has_skip_launcher, s.skip_launcher);
  if (const TomlTable* t = table_of(root, "netplay")) {
    read_nonempty(*t, "player_name", s.has_player_name, s.player_name);
    read_nonempty(*t, "lobby_url", s.has_lobby_url, s.lobby_url);
  }
  if (const TomlTable* t = table_of(root, "bios")) read_nonempty(*t, "path", s.has_bios_path, s.bios_path);
  if (const TomlTable* t = table_of(root, "disc")) read_disc(*t, s);
  if (const TomlTable* t = table_of(root, "memcard")) read_memcard(*t, s);
  if (const TomlTable* t = table_of(root, "localization")) read_nonempty(*t, "language", s.has_language, s.language);
  if (const TomlTable* t = table_of(root, "duzezez_timing")) read_title_timing(*t, s);
  if (const TomlTable* t = table_of(root, "controller")) read_controller(*t, s);
}

UserSettings config_load_settings_toml(const fs::path& path) {
  UserSettings s;
  if (path.empty()) return s;
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  // Tested before parsing so that a missing file is not reported as a syntax error. Any failure of
  // the status call ends here too, with defaults and no flag; a folder passes and is refused by
  // the read.
  if (ec || !fs::exists(st)) return s;
  TomlValue root;
  try {
    root = config_parse_toml_file(path);
  } catch (const std::exception&) {
    s.syntax_error = true;
    return s;
  }
  try {
    config_read_user_settings(root, s);
  } catch (const std::exception&) {
    // Every key is type-checked before use; reaching this means the
    // document is not what it seemed. Report it like a malformed file.
    s = UserSettings{};
    // Set after the reset, which would clear it. The reset also drops settings read before the
    // exception, so no half-filled record is returned.
    s.syntax_error = true;
  }
  return s;
}
