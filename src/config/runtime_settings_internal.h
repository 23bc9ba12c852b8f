// Shared pieces of the game.toml run-time option readers (one source file
// per group of tables).
#pragma once
#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "config/runtime_settings.h"

namespace config_detail {

// The key's value in table, or nullptr when absent.
inline const TomlValue* find_key(const TomlValue& table, const char* key) {
  const auto& t = table.as_table();
  const auto it = t.find(key);
  return it == t.end() ? nullptr : &it->second;
}

[[noreturn]] inline void fail(std::string message) { throw std::runtime_error(std::move(message)); }

// Range tests take the signed 64-bit TOML integer as unsigned, so a negative
// value is always out of range.
inline bool in_range(int64_t v, uint64_t lo, uint64_t hi) {
  const uint64_t u = static_cast<uint64_t>(v);
  return u >= lo && u <= hi;
}

inline bool read_bool(const TomlValue& table, const char* key, bool& field) {
  const TomlValue* v = find_key(table, key);
  if (v) field = v->as_boolean();
  return v != nullptr;
}

inline bool read_string(const TomlValue& table, const char* key, std::string& field) {
  const TomlValue* v = find_key(table, key);
  if (v) field = v->as_string();
  return v != nullptr;
}

// An integer key checked against lo..hi; message holds one "{}" for the value.
template <typename T>
inline bool read_ranged(const TomlValue& table, const char* key, uint64_t lo, uint64_t hi,
                        const char* message, T& field) {
  const TomlValue* v = find_key(table, key);
  if (!v) return false;
  const int64_t i = v->as_integer();
  if (!in_range(i, lo, hi)) fail(fmt::format(fmt::runtime(message), i));
  field = static_cast<T>(i);
  return true;
}

// Parses the TOML file at the absolute path (a regular file of at most
// 16 MiB). Throws std::runtime_error: not_found (one "{}" for the path) when
// nothing is there, "cannot read <what> <path>: <why>" for a folder, a named
// pipe, a device, a larger or an unreadable file, "TOML syntax error in
// <path>: <the parser's description>".
TomlValue read_toml_file(const std::filesystem::path& path, const char* not_found, const char* what);

// The last component of a path as written, either separator counting (the
// executable names of game.toml and the profiles).
inline std::string file_name_part(const std::string& text) {
  const size_t cut = text.find_last_of("/\\");
  return cut == std::string::npos ? text : text.substr(cut + 1);
}

// A text quoted with the TOML basic-string escapes.
std::string toml_quoted(std::string_view text);
// "[0x00000000, 0x00000001]".
std::string hex_list(const std::vector<uint32_t>& list);

void read_timing_tables(GameRuntimeSettings& out, const TomlValue& root);
void read_video_table(GameRuntimeSettings& out, const TomlValue& video, const std::filesystem::path& project_root);
void read_audio_table(GameRuntimeSettings& out, const TomlValue& audio);
void read_controller_table(GameRuntimeSettings& out, const TomlValue& controller);
void read_warm_cd_routes(GameRuntimeSettings& out, const TomlValue& runtime);

}  // namespace config_detail
