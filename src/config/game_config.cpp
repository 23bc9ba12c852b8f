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

namespace fs = std::filesystem;

namespace {

fs::path absolute_or_throw(const fs::path& p) { return p.is_absolute() ? p : fs::absolute(p); }

}  // namespace

toml::value config_detail::read_toml_file(const fs::path& path, const char* not_found, const char* what) {
  const std::string shown = path.string();
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec || st.type() == fs::file_type::not_found || st.type() == fs::file_type::none) {
    throw std::runtime_error(fmt::format(fmt::runtime(not_found), shown));
  }
  if (fs::is_directory(st)) throw std::runtime_error(fmt::format("cannot read {} {}: is a folder", what, shown));
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("cannot read {} {}: {}", what, shown, std::strerror(errno)));
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error(fmt::format("cannot read {} {}: read failed", what, shown));
  try {
    return toml::parse(text, shown);
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("TOML syntax error in {}: {}", shown, e.what()));
  }
}

toml::value config_read_toml_document(const fs::path& path) {
  return config_detail::read_toml_file(absolute_or_throw(path), "game config not found: {}", "game config");
}

bool config_load_runtime_settings(const fs::path& path, GameConfig& out, std::string& error) {
  try {
    out.config_path = absolute_or_throw(path);
    out.project_root = config_find_project_root(out.config_path);
    const toml::value root = config_read_toml_document(out.config_path);
    config_read_runtime_settings(out.runtime, root, out.project_root);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}
