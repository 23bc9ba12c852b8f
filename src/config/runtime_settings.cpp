/*
 * Fills a GameRuntimeSettings from a parsed TOML document by resetting it and then handing the
 * top-level tables that are present to their readers. An absent key leaves the default in place,
 * and for some settings a has_ flag records that the file supplied a value, so later code can tell
 * a choice from a default. Order matters for the language, which several keys can set and the last
 * one read wins. Values are written straight into the output, so an error part way leaves it
 * partly filled.
 */
#include "config/runtime_settings.h"

#include <fmt/format.h>

#include "config/config_values.h"
#include "config/runtime_settings_internal.h"

using namespace config_detail;
namespace fs = std::filesystem;

namespace {

// Three keys set the same field, the later ones winning: with language "en" and default "fr" here
// the result is "fr", and a language in [runtime], read afterwards, replaces that too.
void read_localization(GameRuntimeSettings& out, const TomlValue& loc) {
  read_string(loc, "language", out.language);
  read_string(loc, "default", out.language);
  const TomlValue* list = find_key(loc, "languages");
  // A languages key of another type is ignored here, not reported.
  if (!list || !list->is_array()) return;
  for (const TomlValue& element : list->as_array()) {
    const TomlValue* code = find_key(element, "code");
    if (!code) continue;
    LanguageEntry entry;
    entry.code = code->as_string();
    // The code doubles as the label when none is given, so a menu entry has text to show.
    if (!read_string(element, "label", entry.label)) entry.label = entry.code;
    // An entry whose code is empty is dropped; the rest keep file order, duplicates included.
    if (!entry.code.empty()) out.languages.push_back(std::move(entry));
  }
}

// A folder below the project root: no NUL, no leading slash, backslash or
// drive prefix, and no ".." segment.
void check_project_relative_dir(const std::string& text) {
  static constexpr const char* kName = "runtime.overlay_capture_persist_dir";
  // A std::string can hold a NUL, but C path functions stop at it, so the folder opened could
  // differ from the text checked here.
  if (text.find('\0') != std::string::npos) fail(fmt::format("{} must not contain a NUL byte", kName));
  const bool rooted = !text.empty() && (text[0] == '/' || text[0] == '\\');
  // Matches on letter and colon alone, so "C:saves" is refused as well as "C:\saves". The size
  // test guards the read of the second character.
  const bool drive = text.size() >= 2 && ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z')) &&
                     text[1] == ':';
  if (rooted || drive) fail(fmt::format("{} must be project-relative", kName));
  size_t start = 0;
  // Splits at either kind of slash and compares whole segments: "a/.." is refused, while "a..b"
  // passes. The bound includes size() so that an empty last segment is handled, and it keeps start
  // within what compare accepts without throwing. Empty text passes.
  while (start <= text.size()) {
    size_t end = text.find_first_of("/\\", start);
    if (end == std::string::npos) end = text.size();
    if (text.compare(start, end - start, "..") == 0) fail(fmt::format("{} must stay inside the project", kName));
    start = end + 1;
  }
}

void read_overlay_region_floor(GameRuntimeSettings& out, const TomlValue& v) {
  static constexpr const char* kRange =
      "[runtime] overlay_region_floor out of range (0x10000..0x7FFFFF physical, KSEG0/KSEG1 prefix allowed): ";
  uint32_t value = 0;
  if (v.is_string()) {
    value = config_read_hex_field(v.as_string(), "runtime.overlay_region_floor");
  } else {
    const int64_t i = v.as_integer();
    // Must come before the narrowing: 0x100010000 would otherwise lose its upper bits, become
    // 0x10000 and pass the test below.
    if (!in_range(i, 0, 0xFFFFFFFFull)) fail(fmt::format("{}{}", kRange, i));
    value = static_cast<uint32_t>(i);
  }
  // Only the test uses the masked address; the stored value keeps its prefix. For example
  // 0x80010000 is tested as 0x10000 and accepted, while 0x80800000 is tested as 0x800000 and
  // refused.
  const uint32_t physical = value & 0x1FFFFFFFu;  // the top three bits select the segment
  if (physical < 0x10000u || physical > 0x7FFFFFu) fail(fmt::format("{}0x{:08X}", kRange, value));
  out.overlay_region_floor = value;
  out.has_overlay_region_floor = true;
}

void read_runtime(GameRuntimeSettings& out, const TomlValue& rt, const fs::path& project_root) {
  read_string(rt, "language", out.language);
  // The |= operator does not short-circuit, so the read happens whatever the flag holds. It can
  // only set a flag, which is why the caller resets the structure first.
  out.has_debug_port |=
      read_ranged(rt, "debug_port", 0, 65535, "[runtime] debug_port out of range (0..65535): {}", out.debug_port);
  out.has_window_title |= read_string(rt, "window_title", out.window_title);
  if (read_string(rt, "controller", out.controller)) {
    out.has_controller = true;
    // Lowercased before the comparison, so "DualShock" is accepted and later code sees only the
    // lowercase spelling.
    out.controller = config_ascii_lower(out.controller);
    if (out.controller != "digital" && out.controller != "dualshock") {
      fail(fmt::format("[runtime] controller must be 'digital' or 'dualshock', got '{}'", out.controller));
    }
  }
  std::string text;
  if (read_string(rt, "memcard_dir", text)) {
    out.has_memcard_dir = true;
    out.memcard_dir = config_resolve_path(project_root, fs::path(text));
  }
  out.has_disc_speed |= read_string(rt, "disc_speed", out.disc_speed);
  out.has_instant_max_per_frame |=
      read_ranged(rt, "instant_max_per_frame", 1, 4096, "[runtime] instant_max_per_frame out of range (1..4096): {}",
                  out.instant_max_per_frame);
  read_warm_cd_routes(out, rt);
  read_bool(rt, "fast_boot", out.fast_boot);
  read_bool(rt, "openbios", out.openbios);
  read_bool(rt, "bios_hle", out.bios_hle);
  read_bool(rt, "bios_hle_keep_intro", out.bios_hle_keep_intro);
  read_bool(rt, "hide_hidden_mod_features", out.hide_hidden_mod_features);
  read_bool(rt, "hle_scheduler", out.hle_scheduler);
  read_bool(rt, "overlay_cache", out.overlay_cache);
  read_bool(rt, "overlay_capture_history", out.overlay_capture_history);
  // Unlike memcard_dir, this stays as the text from the file and is not joined to the project root
  // here, so it is checked to be relative.
  if (read_string(rt, "overlay_capture_persist_dir", out.overlay_capture_persist_dir)) {
    check_project_relative_dir(out.overlay_capture_persist_dir);
  }
  out.has_turbo_loads |= read_bool(rt, "turbo_loads", out.turbo_loads);
  out.has_offer_turbo_loads |= read_bool(rt, "offer_turbo_loads", out.offer_turbo_loads);
  read_bool(rt, "turbo_audio_sink", out.turbo_audio_sink);
  read_bool(rt, "idle_skip", out.idle_skip);
  if (read_string(rt, "overlay_autocompile_cmd", out.overlay_autocompile_cmd)) {
    // The flag means a non-empty command, not merely a present key, so an empty string in the file
    // counts as having none.
    out.has_overlay_autocompile_cmd = !out.overlay_autocompile_cmd.empty();
  }
  if (read_string(rt, "overlay_autocompile_cmd_tcc", out.overlay_autocompile_cmd_tcc)) {
    out.has_overlay_autocompile_cmd_tcc = !out.overlay_autocompile_cmd_tcc.empty();
  }
  read_string(rt, "overlay_backend", out.overlay_backend);
  if (const TomlValue* floor = find_key(rt, "overlay_region_floor")) read_overlay_region_floor(out, *floor);
  if (const TomlValue* block = find_key(rt, "overlay_native_block")) {
    // Elements must be quoted hex strings; a bare integer raises the type error. Order and
    // duplicates are kept.
    for (const TomlValue& element : block->as_array()) {
      out.overlay_native_block.push_back(
          config_read_hex_field(element.as_string(), "runtime.overlay_native_block"));
    }
  }
}

}  // namespace

void config_read_runtime_settings(GameRuntimeSettings& out, const TomlValue& root, const fs::path& project_root) {
  // Discards whatever the caller had, so a second call replaces the settings instead of layering
  // over them, and the lists do not grow.
  out = GameRuntimeSettings{};
  if (const TomlValue* t = find_key(root, "localization")) {
    (void)t->as_table();  // a non-table raises the TOML library's type error
    read_localization(out, *t);
  }
  // Has to follow [localization] so that the language key in [runtime] has the last word.
  if (const TomlValue* t = find_key(root, "runtime")) {
    (void)t->as_table();  // a non-table raises the TOML library's type error
    read_runtime(out, *t, project_root);
  }
  // Receives the whole document, not one table, and so runs unconditionally.
  read_timing_tables(out, root);
  if (const TomlValue* t = find_key(root, "video")) {
    (void)t->as_table();  // a non-table raises the TOML library's type error
    read_video_table(out, *t, project_root);
  }
  if (const TomlValue* t = find_key(root, "audio")) {
    (void)t->as_table();  // a non-table raises the TOML library's type error
    read_audio_table(out, *t);
  }
  // This top-level table is separate from the controller string inside [runtime], which
  // read_runtime handles.
  if (const TomlValue* t = find_key(root, "controller")) {
    (void)t->as_table();  // a non-table raises the TOML library's type error
    read_controller_table(out, *t);
  }
}
