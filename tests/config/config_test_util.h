// Helpers of the configuration tests: TOML text in, record or message out.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "util/toml_doc.h"

#include "../support/temp_dir.h"
#include "config/runtime_settings.h"

// Stands for "the TOML library raised its own type, key or syntax error"
// (its texts are the library's and are never compared).
inline const std::string kTomlError = "<TOML library error>";
inline const std::filesystem::path kProjectRoot = "/proj/root";

inline TomlValue parse_toml(std::string_view text) {
  return toml_parse_text(text, "test.toml");
}

// Runs the run-time settings reader on text. Returns "" when it succeeded
// (filling *out when given), the message of the reader's own error, or
// kTomlError for an error of the TOML library.
inline std::string read_settings(std::string_view text, GameRuntimeSettings* out = nullptr) {
  const TomlValue root = parse_toml(text);
  GameRuntimeSettings s;
  try {
    config_read_runtime_settings(s, root, kProjectRoot);
  } catch (const TomlError&) {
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
class TempDir : public tw_test::TempDir {
 public:
  TempDir() : tw_test::TempDir("tw-config-") {}
};
