/*
 * Writes the user's choices back to disk in three ways. A full save rebuilds the whole settings
 * TOML from a UserSettings record, a single controller switch is edited into an existing TOML file
 * line by line so that the surrounding text survives, and an INI file is written from its key and
 * value pairs with a .bak kept beside it. In each case the new content is composed in memory first
 * and then handed to the atomic file helpers. Failures are reported through the return value, plus
 * an error text in the INI case.
 */
#include "config/settings_writer.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "config/ini_file.h"
#include "platform/atomic_file.h"
#include "platform/regular_file.h"
#include "util/toml_doc.h"

namespace fs = std::filesystem;

std::string config_toml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // The unsigned copy keeps UTF-8 bytes, negative where char is signed, out of the
    // control-character test below.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          out += fmt::format("\\u{:04X}", u);
        } else {
          out += c;
        }
    }
  }
  return out;
}

// Shortens a path to one relative to base when it lies inside base, and otherwise returns it
// unchanged. With base /g, /g/saves/a becomes saves/a, while /other/a would need ".." and stays
// absolute. A relative input is returned as it is.
fs::path config_path_relative_to(const fs::path& path, const fs::path& base) {
  if (path.empty() || base.empty() || !path.is_absolute()) return path;
  std::error_code ec;
  // Both sides are resolved the same way, so a symbolic link or a ".." in one of them does not
  // hide that they share a folder. The weak form accepts a tail that does not exist yet, such as a
  // card file still to be created.
  const fs::path canon_path = fs::weakly_canonical(path, ec);
  if (ec) return path;
  const fs::path canon_base = fs::weakly_canonical(base, ec);
  if (ec) return path;
  const fs::path rel = canon_path.lexically_relative(canon_base);
  // An empty result means no relative form exists, for example across Windows drives. The ".."
  // test compares a whole path component, so a folder whose name merely begins with two dots still
  // counts as inside.
  if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") return path;
  return rel;
}

// The base is the folder of the settings file, so files kept below it are stored relative to it
// and stay reachable when the folder is moved as a whole. A settings path with no folder part
// gives an empty base, and the path is then kept as given.
std::string config_settings_path_text(const fs::path& settings_path, const fs::path& path) {
  std::string text = config_path_relative_to(path, settings_path.parent_path()).string();
  // Forward slashes spare the TOML string a doubled backslash for every separator.
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

namespace {

const char* bool_text(bool b) { return b ? "true" : "false"; }

// printf's %g: six significant digits, trailing zeros dropped.
std::string double_text(double d) {
  // %g yields about a dozen characters at most, even with sign and exponent, so 64 bytes cannot
  // truncate it.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", d);
  return buf;
}

// The value text of a resolution code, or empty when it is not written.
std::string resolution_text(int32_t lines) {
  switch (lines) {
    case -1: return "\"display\"";
    case 1: return "\"native\"";
    case 720: return "\"720p\"";
    case 1080: return "\"1080p\"";
    case 1440: return "\"1440p\"";
    case 2160: return "\"4k\"";
    case 2880: return "\"5k\"";
    case 4320: return "\"8k\"";
    default: break;
  }
  // Other line counts are written as a bare number, so 900 gives 900 while 1080 gave "1080p"
  // above. Code 0, codes below -1 and those above 8640 fall through to the empty text.
  if (lines >= 2 && lines <= 8640) return std::to_string(lines);
  return {};
}

// Collects the output line by line. The typed writers take the key with its padding and equals
// sign ready-made in before, and do nothing when has is false, so an option the user has not set
// leaves no line that would override game.toml.
class Lines {
 public:
  explicit Lines(const fs::path& settings_path) : settings_path_(settings_path) {}
  void raw(std::string_view text) {
    out_ += text;
    out_ += '\n';
  }
  void boolean(bool has, std::string_view before, bool v) {
    if (has) raw(fmt::format("{}{}", before, bool_text(v)));
  }
  void integer(bool has, std::string_view before, int64_t v) {
    if (has) raw(fmt::format("{}{}", before, v));
  }
  void real(bool has, std::string_view before, double v) {
    if (has) raw(fmt::format("{}{}", before, double_text(v)));
  }
  // Takes fixed words from the code and does not escape them; text that comes from the user or
  // from a path has to go through string instead.
  void word(bool has, std::string_view before, std::string_view w) {
    if (has) raw(fmt::format("{}\"{}\"", before, w));
  }
  void string(bool has, std::string_view before, std::string_view s) {
    if (has) raw(fmt::format("{}\"{}\"", before, config_toml_escape(s)));
  }
  void path(bool has, std::string_view before, const fs::path& p) {
    if (has) string(true, before, config_settings_path_text(settings_path_, p));
  }
  void resolution(bool has, std::string_view before, int32_t lines) {
    if (!has) return;
    // A set flag is not enough here: a code with no text form drops the whole line rather than
    // leaving a key without a value.
    const std::string v = resolution_text(lines);
    if (!v.empty()) raw(fmt::format("{}{}", before, v));
  }
  const std::string& text() const { return out_; }

 private:
  // A reference, not a copy: the path must outlive this object, so a temporary must not be passed
  // to the constructor. settings_text meets this because its own parameter outlives the local.
  const fs::path& settings_path_;
  std::string out_;
};

// Builds the complete file. [video] and [audio] get their headers unconditionally, even with no
// keys under them; the later tables appear only when at least one of their keys will be written. A
// new key in one of those tables must also join the condition in front of it, or it is lost when
// it is the only one set.
std::string settings_text(const fs::path& settings_path, const UserSettings& s) {
  Lines l(settings_path);
  l.raw("# tarnwheel user settings - written by the launcher. Safe to hand-edit.");
  l.raw("# Overrides the bundled game.toml; the command line overrides this file.");
  l.raw("");
  l.raw("[video]");
  // The integer codes become words, with a fallback for unknown numbers: 2 is vulkan, 1 is opengl
  // and anything else software.
  l.word(s.has_renderer, "renderer          = ",
         s.renderer == 2 ? "vulkan" : s.renderer == 1 ? "opengl" : "software");
  l.integer(s.has_supersampling, "supersampling     = ", s.supersampling);
  l.resolution(s.has_internal_resolution, "internal_resolution = ", s.internal_resolution);
  l.boolean(s.has_dynamic_resolution, "dynamic_resolution = ", s.dynamic_resolution);
  l.resolution(s.has_dynamic_resolution_min, "dynamic_resolution_min = ", s.dynamic_resolution_min);
  l.integer(s.has_window_width, "window_width      = ", s.window_width);
  l.boolean(s.has_antialiasing, "antialiasing      = ", s.antialiasing);
  l.word(s.has_texture_filtering, "texture_filtering = ",
         s.texture_filtering == 3 ? "xbr" : s.texture_filtering == 0 ? "nearest" : "bilinear");
  {
    static const char* const kFmv[] = {"nearest", "bilinear", "sharp"};
    // The range test comes before the array access; 3 and out-of-range codes both give bicubic.
    l.word(s.has_fmv_filter, "fmv_filter        = ",
           (s.fmv_filter >= 0 && s.fmv_filter <= 2) ? kFmv[s.fmv_filter] : "bicubic");
  }
  l.boolean(s.has_geometry_correction, "geometry_correction   = ", s.geometry_correction);
  l.boolean(s.has_perspective_texturing, "perspective_texturing = ", s.perspective_texturing);
  {
    static const char* const kCrt[] = {"raw", "crt", "composite", "trinitron"};
    l.word(s.has_crt_filter, "crt_filter        = ",
           (s.crt_filter >= 1 && s.crt_filter <= 3) ? kCrt[s.crt_filter] : "raw");
  }
  l.boolean(s.has_scanlines, "scanlines         = ", s.scanlines);
  l.real(s.has_scanline_strength, "scanline_strength = ", s.scanline_strength);
  l.real(s.has_fov_scale, "fov_scale         = ", s.fov_scale);
  l.boolean(s.has_auto_skip_fmv, "auto_skip_fmv     = ", s.auto_skip_fmv);
  l.boolean(s.has_fast_boot, "fast_boot         = ", s.fast_boot);
  l.boolean(s.has_bios_hle, "bios_hle          = ", s.bios_hle);
  l.integer(s.has_fullscreen, "fullscreen        = ", s.fullscreen);
  l.boolean(s.has_low_latency_input, "low_latency_input = ", s.low_latency_input);
  l.boolean(s.has_render_thread, "render_thread = ", s.render_thread);
  l.boolean(s.has_present_thread, "present_thread = ", s.present_thread);
  l.boolean(s.has_frame_generation, "frame_generation = ", s.frame_generation);
  // The order of the tests matters little, but the fallback does: 1 and unknown positive codes
  // become on, while every negative code becomes adaptive.
  l.word(s.has_vsync, "vsync             = ",
         s.vsync == 0 ? "immediate" : s.vsync < 0 ? "adaptive" : s.vsync == 2 ? "vrr" : "on");
  l.boolean(s.has_frame_interpolation, "frame_interpolation = ", s.frame_interpolation);
  l.integer(s.has_frame_interpolation_fps, "frame_interpolation_fps = ", s.frame_interpolation_fps);
  l.string(s.has_aspect_ratio, "aspect_ratio      = ", fmt::format("{}:{}", s.aspect_ratio_w, s.aspect_ratio_h));
  l.boolean(s.has_adaptive_view, "adaptive_view     = ", s.adaptive_view);
  l.boolean(s.has_rewind, "rewind            = ", s.rewind);
  l.integer(s.has_rewind_depth, "rewind_depth      = ", s.rewind_depth);
  l.integer(s.has_rewind_interval, "rewind_interval   = ", s.rewind_interval);

  l.raw("");
  l.raw("[audio]");
  l.integer(s.has_frequency, "frequency = ", s.frequency);
  l.boolean(s.has_spu_hq, "spu_hq = ", s.spu_hq);

  if (s.has_rewind_pad || s.has_save_state_menu_pad || s.has_fast_forward_pad || s.has_fast_forward_toggle_pad) {
    l.raw("");
    l.raw("[hotkeys]");
    l.integer(s.has_rewind_pad, "rewind_pad = ", s.rewind_pad);
    l.integer(s.has_save_state_menu_pad, "save_state_menu_pad = ", s.save_state_menu_pad);
    l.integer(s.has_fast_forward_pad, "fast_forward_pad = ", s.fast_forward_pad);
    l.integer(s.has_fast_forward_toggle_pad, "fast_forward_toggle_pad = ", s.fast_forward_toggle_pad);
  }
  if (s.has_skip_launcher) {
    l.raw("");
    l.raw("[launcher]");
    l.boolean(true, "skip_launcher = ", s.skip_launcher);
  }
  // An empty name or address counts as unset even when its flag is true, so clearing the field
  // removes the key, and the table header goes too when neither is left.
  const bool name = s.has_player_name && !s.player_name.empty();
  const bool lobby = s.has_lobby_url && !s.lobby_url.empty();
  if (name || lobby) {
    l.raw("");
    l.raw("[netplay]");
    l.string(name, "player_name = ", s.player_name);
    l.string(lobby, "lobby_url = ", s.lobby_url);
  }
  if (s.has_bios_path) {
    l.raw("");
    l.raw("[bios]");
    l.path(true, "path = ", s.bios_path);
  }
  if (s.has_disc_path || s.has_disc_selected) {
    l.raw("");
    l.raw("[disc]");
    l.path(s.has_disc_path, "path = ", s.disc_path);
    l.integer(s.has_disc_selected, "selected = ", s.disc_selected);
  }
  if (s.has_memcard_dir || s.has_card1 || s.has_card2 || s.has_enable1 || s.has_enable2) {
    l.raw("");
    l.raw("[memcard]");
    l.path(s.has_memcard_dir, "dir     = ", s.memcard_dir);
    l.path(s.has_card1, "card1   = ", s.card1);
    l.path(s.has_card2, "card2   = ", s.card2);
    l.boolean(s.has_enable1, "enable1 = ", s.enable1);
    l.boolean(s.has_enable2, "enable2 = ", s.enable2);
  }
  // One per-player value is enough to require the table header. The players are scanned first
  // because the header has to be written before their keys.
  bool any_player = false;
  for (int p = 0; p < kSettingsPlayers; ++p) {
    any_player = any_player || s.has_pad_device[p] || s.has_pad_mode[p] || s.has_pad_deadzone[p];
  }
  if (any_player || s.has_deadzone || s.has_multitap || s.has_multitap_analog || s.has_pad_analog_override) {
    l.raw("");
    l.raw("[controller]");
    for (int p = 0; p < kSettingsPlayers; ++p) {
      // Players are stored from 0 but named from 1 in the file, so index 0 writes p1_device,
      // p1_mode and p1_deadzone.
      const int n = p + 1;
      l.string(s.has_pad_device[p], fmt::format("p{}_device = ", n), s.pad_device[p]);
      l.word(s.has_pad_mode[p], fmt::format("p{}_mode   = ", n), s.pad_mode[p] == 2 ? "digital" : "analog");
      l.integer(s.has_pad_deadzone[p], fmt::format("p{}_deadzone = ", n), s.pad_deadzone[p]);
    }
    l.boolean(s.has_multitap, "multitap  = ", s.multitap);
    l.boolean(s.has_multitap_analog, "multitap_analog = ", s.multitap_analog);
    l.boolean(s.has_pad_analog_override, "analog_override = ", s.pad_analog_override);
    // Player 1's own value takes precedence over the shared one: with pad_deadzone[0] at 8000 and
    // deadzone at 4000, the file holds 8000 under both p1_deadzone and deadzone. The shared value
    // is used when player 1 has none.
    l.integer(s.has_deadzone || s.has_pad_deadzone[0], "deadzone  = ",
              s.has_pad_deadzone[0] ? s.pad_deadzone[0] : s.deadzone);
  }
  if (s.has_language) {
    l.raw("");
    l.raw("[localization]");
    l.string(true, "language = ", s.language);
  }
  if (s.has_title_timing_mode || s.has_title_extra_early || s.has_title_extra_late) {
    l.raw("");
    l.raw("[duzezez_timing]");
    l.string(s.has_title_timing_mode, "mode = ", s.title_timing_mode);
    l.integer(s.has_title_extra_early, "extra_early = ", s.title_extra_early);
    l.integer(s.has_title_extra_late, "extra_late = ", s.title_extra_late);
  }
  return l.text();
}

// The first character other than space and tab, or npos.
size_t first_ink(const std::string& line) { return line.find_first_not_of(" \t"); }

bool is_header(const std::string& line) {
  const size_t i = first_ink(line);
  return i != std::string::npos && line[i] == '[';
}

// Gives the text between the first "[" and the first "]", or an empty string when a bracket is
// missing or nothing stands between them. Inner spaces are kept, and a comment after the header is
// ignored.
std::string header_name(const std::string& line) {
  const size_t open = line.find('[');
  const size_t close = line.find(']');
  if (open == std::string::npos || close == std::string::npos || close <= open + 1) return {};
  return line.substr(open + 1, close - open - 1);
}

}  // namespace

// Replaces the entire file, so hand-written comments and keys that UserSettings does not hold do
// not carry over.
bool config_write_settings_toml(const fs::path& settings_path, const UserSettings& s) {
  if (settings_path.has_parent_path()) {
    std::error_code ec;
    // The error code is there to keep this from throwing and is not examined; the write below
    // decides the result.
    fs::create_directories(settings_path.parent_path(), ec);
  }
  const std::string text = settings_text(settings_path, s);
  return atomic_write_file(settings_path, text.data(), text.size(), nullptr, AtomicLinks::follow);
}

// Works on lines rather than on a parsed document, which is what preserves comments, order and
// unrelated tables. The key is pasted in unescaped, so it must be a valid bare TOML key; an empty
// one is refused before the file is touched.
bool config_set_controller_bool(const fs::path& path, std::string_view key, bool value) {
  if (key.empty()) return false;

  // Only a missing file counts as empty: one that exists but cannot be read
  // (a folder, no permission, an I/O error) must not be replaced by a file
  // holding just the new table.
  std::string old_text;
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  // The type is tested before ec, so a missing file is taken as missing even where status also
  // reports it through ec.
  if (st.type() != fs::file_type::not_found) {
    if (ec || fs::is_directory(st)) return false;
    if (!platform_read_regular_file(path, kTomlFileMaxBytes, &old_text, nullptr)) return false;
  }

  const std::string new_line = fmt::format("{} = {}", key, bool_text(value));

  std::vector<std::string> lines;
  // The position moves past each newline, so "a\nb\n" yields two lines and no empty third one.
  // That lost final newline is put back after the join below.
  for (size_t pos = 0; pos < old_text.size();) {
    size_t nl = old_text.find('\n', pos);
    if (nl == std::string::npos) nl = old_text.size();
    std::string line = old_text.substr(pos, nl - pos);
    // Without this, a blank line in a CRLF file would still hold a "\r" and count as content when
    // the insertion point is sought.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    pos = nl + 1;
  }

  // An index equal to the line count means the table was not found. The search stops at the first
  // match.
  size_t header = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (is_header(lines[i]) && header_name(lines[i]) == "controller") {
      header = i;
      break;
    }
  }

  std::string new_text;
  if (header == lines.size()) {
    new_text = old_text;
    // If the last line has no newline, the blank separator and the new header would otherwise run
    // into it.
    if (!new_text.empty() && new_text.back() != '\n') new_text += '\n';
    new_text += "\n[controller]\n" + new_line + "\n";
  } else {
    // The table ends at the next header or at the end of the file; a same-named key in another
    // table must stay untouched.
    size_t end = header + 1;
    while (end < lines.size() && !is_header(lines[end])) ++end;
    bool replaced = false;
    // Tracks the last non-blank line so that a new key lands before the blank lines that separate
    // the next table. For "[controller]", "x = 1", "", "[disc]" it ends at 1 and the insertion is
    // at 2. Starting from the header puts the first key of an empty table right below it.
    size_t last_ink = header;
    for (size_t i = header + 1; i < end; ++i) {
      const size_t ink = first_ink(lines[i]);
      if (ink == std::string::npos) continue;
      last_ink = i;
      // A commented-out key is not a setting and stays as it is, yet it has already counted as
      // content for the insertion point.
      if (lines[i][ink] == '#') continue;
      const std::string_view rest = std::string_view(lines[i]).substr(ink);
      if (rest.size() > key.size() && rest.substr(0, key.size()) == key) {
        const std::string_view after = rest.substr(key.size());
        if (after.rfind(" =", 0) == 0 || after.rfind("=", 0) == 0) {
          lines[i] = new_line;
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(last_ink + 1), new_line);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) new_text += '\n';
      new_text += lines[i];
    }
    // Restores the final newline only if the original had one, so the edit does not alter how the
    // file ends.
    if (!old_text.empty() && old_text.back() == '\n') new_text += '\n';
  }
  return atomic_write_file(path, new_text.data(), new_text.size(), nullptr, AtomicLinks::follow);
}

namespace {

// Makes bak a second name of file (a copy where the folder has no hard
// links). A missing file needs no backup.
bool keep_backup(const fs::path& file, const fs::path& bak, std::string* error) {
  std::error_code ec;
  const fs::file_status st = fs::status(file, ec);
  if (st.type() == fs::file_type::not_found) return true;
  // Creating a hard link fails when the name is already taken, so the previous backup has to go
  // first. The result is not checked, as the next call overwrites ec.
  fs::remove(bak, ec);
  // Both names then share the same content, so this is a backup only as long as the save puts a
  // new file under the name instead of writing into the old one.
  fs::create_hard_link(file, bak, ec);
  if (!ec) return true;
  // A separate code makes the message describe the failed copy and not the failed link, which is
  // expected on file systems without hard links.
  std::error_code copy_ec;
  fs::copy_file(file, bak, fs::copy_options::overwrite_existing, copy_ec);
  if (!copy_ec) return true;
  if (error) *error = "cannot keep " + bak.string() + ": " + copy_ec.message();
  return false;
}

}  // namespace

// The order protects the old data: the text is written out in full first, so a failed write leaves
// the earlier .bak alone, and the backup is made before the commit, while the path still holds the
// old content. Keys and values are written raw, in the container's order, with no escaping.
bool config_ini_save(const IniFile& ini, std::string* error) {
  std::string text = "# Tarnwheel native port settings\n";
  for (const auto& [key, value] : ini.values) {
    text += key;
    text += '=';
    text += value;
    text += '\n';
  }
  AtomicFileWriter w;
  if (!w.open(ini.path, error, AtomicLinks::follow)) return false;
  // With an element size of 1 the return value is a byte count, so a partial write, such as on a
  // full disk, shows up as a mismatch.
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), w.file()) != text.size()) {
    w.discard();
    if (error) *error = "cannot write " + ini.path.string();
    return false;
  }
  if (!keep_backup(ini.path, fs::path(ini.path.string() + ".bak"), error)) return false;
  return w.commit(error);
}
