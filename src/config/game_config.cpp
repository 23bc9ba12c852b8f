/*
 * Reads game.toml from disk and fills the run-time settings of a GameConfig. The path is made
 * absolute first, the project root is derived from it, and the parsed document goes with that root
 * to the settings reader. Failures travel as exceptions until config_load_runtime_settings turns
 * them into a message.
 */
#include "config/game_config.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "config/config_values.h"
#include "config/runtime_settings_internal.h"
#include "platform/regular_file.h"

namespace fs = std::filesystem;

namespace {

fs::path absolute_or_throw(const fs::path& p) { return p.is_absolute() ? p : fs::absolute(p); }

}  // namespace

// not_found is a format pattern with one placeholder for the path, and what names the kind of file
// in the read error.
TomlValue config_detail::read_toml_file(const fs::path& path, const char* not_found, const char* what) {
  const std::string shown = path.string();
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  // Any failed status query is reported as not found. A folder passes this test and is left to the
  // reader below.
  if (ec || st.type() == fs::file_type::not_found || st.type() == fs::file_type::none) {
    throw std::runtime_error(fmt::format(fmt::runtime(not_found), shown));
  }
  std::string text;
  std::string why;
  if (!platform_read_regular_file(path, kTomlFileMaxBytes, &text, &why)) {
    throw std::runtime_error(fmt::format("cannot read {} {}: {}", what, shown, why));
  }
  try {
    return toml_parse_text(text, shown);
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("TOML syntax error in {}: {}", shown, e.what()));
  }
}

TomlValue config_read_toml_document(const fs::path& path) {
  return config_detail::read_toml_file(absolute_or_throw(path), "game config not found: {}", "game config");
}

bool config_load_runtime_settings(const fs::path& path, GameConfig& out, std::string& error) {
  try {
    out.config_path = absolute_or_throw(path);
    // Needs the absolute path set just above.
    out.project_root = config_find_project_root(out.config_path);
    const TomlValue root = config_read_toml_document(out.config_path);
    config_read_runtime_settings(out.runtime, root, out.project_root);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}
