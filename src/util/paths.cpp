/*
 * Turns names given to the program into paths by probing the filesystem in a fixed order, from the
 * name as given to the executable's folder and its ancestors. The _in functions hold the searches;
 * their argv0 counterparts first work out the executable's folder and pass it on. The one piece of
 * mutable state is the folder override, a plain global, so set it before other threads resolve
 * paths.
 */
#include "util/paths.h"

#include <cctype>
#include <cstdlib>
#include <system_error>

#include "platform/host_dirs.h"
#include "util/file_nocase.h"

namespace fs = std::filesystem;

namespace {

const char* const kDataFolder = "tarnwheel-v4";

bool exists_any(const fs::path& p) {
  if (p.empty()) return false;
  std::error_code ec;
  const auto st = fs::status(p, ec);
  return st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Absolute form; empty when it cannot be computed.
fs::path absolute_or_empty(const fs::path& p) {
  if (p.empty()) return {};
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  return ec ? fs::path() : a;
}

fs::path absolute_or_self(const fs::path& p) {
  fs::path a = absolute_or_empty(p);
  return a.empty() ? p : a;
}

// Folds ASCII letters only and drops the folder, so "/a/Disc1.cue" and "DISC1.CUE" give the same
// key.
std::string upper_file_name(const fs::path& p) {
  std::string s = p.filename().string();
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Drops "." and ".." and a trailing separator so that walking up visits each
// folder once.
fs::path tidy_folder(const fs::path& p) {
  fs::path n = p.lexically_normal();
  // "/a/b/" has an empty file name and its parent is "/a/b", so one step removes the separator.
  // The root has no relative part and is kept.
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

fs::path g_exe_dir_override;

}  // namespace

// An empty dir passes through absolute_or_self unchanged, which is what clears the override.
void path_exe_dir_set_override(const fs::path& dir) { g_exe_dir_override = absolute_or_self(dir); }

fs::path path_exe_dir(const char* argv0) {
  if (!g_exe_dir_override.empty()) return g_exe_dir_override;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty()) return exe.parent_path();
  if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) {
    fs::path a = absolute_or_empty(appimage);
    if (!a.empty()) return a.parent_path();
  }
  if (argv0 && *argv0) {
    fs::path a = absolute_or_empty(argv0);
    if (!a.empty()) return a.parent_path();
  }
  return ".";
}

fs::path path_exe_dir_join(const char* argv0, const fs::path& name) { return path_exe_dir(argv0) / name; }

fs::path path_from_exe_dir(const char* argv0, const fs::path& p) {
  if (p.empty()) return {};
  // Joining with an absolute right-hand side discards the left, so an absolute p comes back as it
  // is.
  return path_exe_dir(argv0) / p;
}

fs::path path_find_ancestor_with(const fs::path& base, const fs::path& rel) {
  fs::path d = absolute_or_empty(base);
  // An empty base starts the walk at the current folder.
  if (d.empty()) {
    std::error_code ec;
    d = fs::current_path(ec);
    if (ec) return {};
  }
  d = tidy_folder(d);
  if (!is_folder(d)) d = d.parent_path();
  while (!d.empty()) {
    if (exists_any(d / rel)) return d;
    fs::path parent = d.parent_path();
    // The root is its own parent, so this comparison ends the walk: "/opt/app" tries "/opt/app",
    // "/opt", then "/".
    if (parent.empty() || parent == d) break;
    d = parent;
  }
  return {};
}

fs::path path_resolve_config_in(const fs::path& name, const fs::path& exe_dir) {
  if (name.empty()) return {};
  if (exists_any(name)) return absolute_or_self(name);
  // Joining an absolute name to a folder would only give the same missing path again.
  if (name.is_absolute()) return {};
  if (exists_any(exe_dir / name)) return absolute_or_self(exe_dir / name);
  const fs::path anc = path_find_ancestor_with(exe_dir, name);
  if (!anc.empty()) return absolute_or_self(anc / name);
  return {};
}

fs::path path_resolve_config(const fs::path& name, const char* argv0) {
  return path_resolve_config_in(name, path_exe_dir(argv0));
}

fs::path path_locate_user_file_in(const fs::path& name, const fs::path& exe_dir) {
  if (name.empty()) return {};
  // 1. As given.
  if (exists_any(name)) return absolute_or_self(name);
  // 2. Letter case differs, in its own folder or its "bios" folder.
  const fs::path nocase = launch_find_file_nocase(name);
  // The look-up returns its argument on a miss, so a different path means a match.
  if (nocase != name) return absolute_or_self(nocase);
  // 3. An absolute name is the player's exact choice.
  if (name.is_absolute()) return name;
  // 4. Beside the executable or in an ancestor, exactly.
  fs::path anc = path_find_ancestor_with(exe_dir, name);
  if (!anc.empty()) return anc / name;
  // 5. Same walk, ignoring letter case.
  fs::path d = tidy_folder(absolute_or_self(exe_dir));
  while (!d.empty()) {
    const fs::path exact = d / name;
    // This also looks in a "bios" folder at each level: for "rom.bin" and d "/opt/app" it can find
    // "/opt/app/ROM.BIN" or "/opt/app/BIOS/rom.bin".
    const fs::path found = launch_find_file_nocase(exact);
    if (found != exact && exists_any(found)) return found;
    fs::path parent = d.parent_path();
    if (parent.empty() || parent == d) break;
    d = parent;
  }
  // 6. The versioned data folder beside the executable or an ancestor.
  anc = path_find_ancestor_with(exe_dir, fs::path(kDataFolder) / name);
  if (!anc.empty()) return anc / kDataFolder / name;
  return name;
}

fs::path path_locate_user_file(const fs::path& name, const char* argv0) {
  if (name.empty()) return {};
  return path_locate_user_file_in(name, path_exe_dir(argv0));
}

fs::path path_pick_disc_for_index(const std::vector<fs::path>& list, int index, const fs::path& given) {
  const int count = static_cast<int>(list.size());
  if (count < 2 || index < 1 || index > count) return given;
  const fs::path& entry = list[static_cast<size_t>(index - 1)];
  if (given.empty()) return entry;
  // With "Game2.cue" as entry 2 and index 2, a given "/mnt/GAME2.CUE" is kept, while
  // "/mnt/Game1.cue" is replaced by the entry.
  return upper_file_name(given) == upper_file_name(entry) ? given : entry;
}

// Folders are ignored, so entries sharing a file name cannot be told apart and the first one wins.
int path_list_index_of(const std::vector<fs::path>& list, const fs::path& path) {
  if (path.empty()) return -1;
  const std::string want = upper_file_name(path);
  for (size_t i = 0; i < list.size(); ++i) {
    if (upper_file_name(list[i]) == want) return static_cast<int>(i);
  }
  return -1;
}

std::filesystem::path path_user_data_folder() {
  const std::filesystem::path base = platform_user_data_dir();
  // Joining onto an empty base would yield a relative folder under the current directory, so empty
  // is passed on.
  return base.empty() ? base : base / kDataFolder;
}

bool path_game_id_ok(std::string_view id) {
  if (id.empty() || id.size() > 63 || id[0] == '.') return false;
  for (const char ch : id) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the control-character
    // test; the cast lets UTF-8 names through.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
  }
  return true;
}
