/*
 * Finds a file whose name on disk may differ in letter case from the one given. The exact path is
 * tried first, then a scan of its folder, then a scan of a "bios" folder inside it. A miss returns
 * the argument itself, so callers detect a match by comparing the result with what they passed.
 */
#include "util/file_nocase.h"

#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace {

bool exists_any(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::status(p, ec);
  return st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

// Folds only A to Z; other bytes, including those of accented UTF-8 letters, must be identical.
bool equal_nocase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The entry of folder named like name (ignoring case); empty when none.
fs::path match_in(const fs::path& folder, const std::string& name, bool want_folder) {
  std::error_code ec;
  // A bare file name has an empty parent path, so the current folder is scanned.
  fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec);
  if (ec) return {};
  std::string best;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string entry = it->path().filename().string();
    if (!equal_nocase(entry, name)) continue;
    std::error_code type_ec;
    if (want_folder && !it->is_directory(type_ec)) continue;
    // Directory order is unspecified; keeping the lowest name makes the choice repeatable.
    if (best.empty() || entry < best) best = entry;
  }
  if (best.empty()) return {};
  return folder / best;
}

}  // namespace

fs::path launch_find_file_nocase(const fs::path& path) {
  if (path.empty() || exists_any(path)) return path;
  const std::string name = path.filename().string();
  if (name.empty()) return path;
  const fs::path folder = path.parent_path();
  fs::path found = match_in(folder, name, false);
  // A scan also lists dangling symbolic links, which this check rejects.
  if (!found.empty() && exists_any(found)) return found;
  const fs::path bios = match_in(folder, "bios", true);
  if (!bios.empty()) {
    found = match_in(bios, name, false);
    if (!found.empty() && exists_any(found)) return found;
  }
  return path;
}
