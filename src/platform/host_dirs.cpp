/*
 * Finds the user's data and cache folders from the environment, falling back to a fixed subfolder
 * of the home folder; nothing is stored, so each call reads the environment again.
 */
#include "platform/host_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string home_folder() {
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when there is no fixed limit, so a default size is used. The strings of pw
    // point into buf, so the folder is copied into home before buf goes.
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) home = found->pw_dir;
  }
  return home;
}

// $variable when absolute (relative values are invalid by the XDG base
// directory rules and ignored), else home / fallback.
std::filesystem::path xdg_folder(const char* variable, const char* fallback) {
  if (const char* xdg = std::getenv(variable); xdg && xdg[0] == '/') return xdg;
  const std::string home = home_folder();
  if (home.empty()) return {};
  return std::filesystem::path(home) / fallback;
}

}  // namespace

std::filesystem::path platform_user_data_dir() { return xdg_folder("XDG_DATA_HOME", ".local/share"); }

std::filesystem::path platform_user_cache_dir() { return xdg_folder("XDG_CACHE_HOME", ".cache"); }
