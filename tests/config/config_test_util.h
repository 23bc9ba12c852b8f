// Helpers of the configuration tests: TOML text in, record or message out.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <toml.hpp>

#include "config/runtime_settings.h"

// Stands for "toml11 raised its own type, key or syntax error" (its texts
// are toml11's and are never compared).
inline const std::string kTomlError = "<toml11 error>";
inline const std::filesystem::path kProjectRoot = "/proj/root";

inline toml::value parse_toml(std::string_view text) {
  std::istringstream in{std::string(text)};
  return toml::parse(in, "test.toml");
}

// Runs the run-time settings reader on text. Returns "" when it succeeded
// (filling *out when given), the message of the reader's own error, or
// kTomlError for an error of the TOML library.
inline std::string read_settings(std::string_view text, GameRuntimeSettings* out = nullptr) {
  const toml::value root = parse_toml(text);
  GameRuntimeSettings s;
  try {
    config_read_runtime_settings(s, root, kProjectRoot);
  } catch (const toml::exception&) {
    return kTomlError;
  } catch (const std::out_of_range&) {
    return kTomlError;
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  if (out) *out = s;
  return "";
}

// The record for text, failing the test when the reader refuses it.
#define READ_OK(text)                                         \
  ([&] {                                                      \
    GameRuntimeSettings s_;                                   \
    const std::string err_ = read_settings((text), &s_);      \
    EXPECT_EQ(err_, "") << "for:\n" << (text);                \
    return s_;                                                \
  }())

// A private temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tw-config-XXXXXX").string();
    if (char* made = mkdtemp(tmpl.data())) path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::filesystem::path& rel, std::string_view bytes) const {
    const auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p;
  }

 private:
  std::filesystem::path path_;
};
