// The package store on disk: the catalog refresh (migration of the old
// "packages" folder, then the scan of "bundled" and "installed"), catalog
// insertion and the version lookup every other mod stage uses.
#include "mods/mod_store.h"

#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>

#include "mods/mod_semver.h"

namespace TarnwheelV4 {

namespace fs = std::filesystem;

ModPackageManager::ModPackageManager(fs::path root_) : root(std::move(root_)) {}

void ModPackageManager::reset(fs::path new_root) {
  root = std::move(new_root);
  catalog.clear();
  package_selections.clear();
  source_bindings.clear();
}

bool ModPackageManager::refresh(std::string* error) {
  catalog.clear();
  ignored_manifests.clear();
  migrate_legacy_catalog();
  if (!scan_catalog_dir(bundled_dir(), 0, error)) return false;
  return scan_catalog_dir(installed_dir(), 1, error);
}

namespace {

// The directories directly inside folder, in listing order. False when the
// folder cannot be listed.
bool list_dirs(const fs::path& folder, std::vector<fs::path>& out, std::error_code& ec) {
  out.clear();
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    std::error_code kind_ec;
    if (it->is_directory(kind_ec)) out.push_back(it->path());
  }
  return !ec;
}

bool exists_at(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Copies one old version folder to target through a temporary folder
// beside it, so target only ever appears complete.
bool copy_into_place(const fs::path& from, const fs::path& target) {
  std::error_code ec;
  const fs::path temp = target.parent_path() / ("." + target.filename().string() + ".migrating");
  fs::remove_all(temp, ec);
  ec.clear();
  fs::copy(from, temp, fs::copy_options::recursive, ec);
  if (!ec) fs::rename(temp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove_all(temp, ignored);
    return false;
  }
  return true;
}

// True when a and b are regular files (not links) with the same bytes.
bool same_regular_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(a, ec)) || !fs::is_regular_file(fs::symlink_status(b, ec))) return false;
  if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  char ba[65536], bb[65536];
  while (fa && fb) {
    fa.read(ba, sizeof ba);
    fb.read(bb, sizeof bb);
    if (fa.gcount() != fb.gcount() || std::memcmp(ba, bb, static_cast<size_t>(fa.gcount())) != 0) return false;
  }
  return fa.eof() && fb.eof();
}

// Removes the files of an old version folder that the copy already in
// place holds byte for byte, then the folders left empty. True when nothing
// of the old folder is left; anything else (a changed file, a note of the
// player's, a link) stays where it is.
bool drop_duplicate_version(const fs::path& old_dir, const fs::path& in_place) {
  std::error_code ec;
  std::vector<fs::path> files, dirs;
  for (fs::recursive_directory_iterator it(old_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    const fs::file_status st = it->symlink_status(kind_ec);
    if (fs::is_directory(st)) dirs.push_back(it->path());
    else files.push_back(it->path());
  }
  if (ec) return false;
  for (const fs::path& f : files) {
    if (same_regular_file(f, in_place / f.lexically_relative(old_dir))) fs::remove(f, ec);
  }
  // Deepest first: fs::remove leaves a folder that still holds something.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) fs::remove(*it, ec);
  fs::remove(old_dir, ec);
  return !fs::exists(fs::symlink_status(old_dir, ec));
}

}  // namespace

// Moves each version folder of the old "packages" folder to "installed".
// Only version folders move: whatever else the old folder holds (a README,
// notes inside a package folder) stays, and the old folder goes only when
// nothing is left in it. A version that is already bundled or installed
// loses only the files the copy in place holds unchanged.
void ModPackageManager::migrate_legacy_catalog() {
  const fs::path old = root / "packages";
  if (!exists_at(old)) return;
  int failures = 0;
  bool listing_failed = false;
  std::error_code ec;
  std::vector<fs::path> ids;
  if (!list_dirs(old, ids, ec)) {
    listing_failed = true;
  } else {
    for (const fs::path& id_dir : ids) {
      std::vector<fs::path> versions;
      if (!list_dirs(id_dir, versions, ec)) {
        listing_failed = true;
        break;
      }
      const std::string id = id_dir.filename().string();
      for (const fs::path& version_dir : versions) {
        const std::string version = version_dir.filename().string();
        std::error_code ignored;
        const fs::path bundled = bundled_dir() / id / version;
        const fs::path installed = installed_dir() / id / version;
        if (exists_at(bundled) || exists_at(installed)) {
          const fs::path in_place = exists_at(installed) ? installed : bundled;
          if (!drop_duplicate_version(version_dir, in_place))
            ignored_manifests.push_back(version_dir.string() + ": already in place at " + in_place.string() +
                                        "; the files that differ were left where they are");
          continue;
        }
        const fs::path target = installed_dir() / id / version;
        fs::create_directories(target.parent_path(), ec);
        if (ec) {
          ++failures;
          continue;
        }
        fs::rename(version_dir, target, ec);
        if (!ec) continue;
        if (!copy_into_place(version_dir, target)) {
          ++failures;
          continue;
        }
        fs::remove_all(version_dir, ignored);  // copied whole to target
      }
      fs::remove(id_dir, ec);  // only when empty
      ec.clear();
    }
  }
  if (failures > 0 || listing_failed) {
    ignored_manifests.push_back(old.string() + ": could not migrate " + std::to_string(failures) +
                                " package version(s) to " + installed_dir().string() +
                                "; the old catalog was left in place");
    return;
  }
  fs::remove(old, ec);  // only when empty: other files of the player's stay
}

bool ModPackageManager::scan_catalog_dir(const fs::path& folder, int32_t origin, std::string* error) {
  if (!exists_at(folder)) return true;
  std::error_code ec;
  auto failed = [&] {
    if (error) *error = "cannot scan packages: " + ec.message();
    return false;
  };
  std::vector<fs::path> ids;
  if (!list_dirs(folder, ids, ec)) return failed();
  for (const fs::path& id_dir : ids) {
    std::vector<fs::path> versions;
    if (!list_dirs(id_dir, versions, ec)) return failed();
    for (const fs::path& version_dir : versions) {
      const fs::path manifest = version_dir / "manifest.toml";
      if (!exists_at(manifest)) continue;
      ModPackage package;
      std::string why;
      if (!read_manifest(manifest, package, &why)) {
        ignored_manifests.push_back(why);
        continue;
      }
      if (package.id != id_dir.filename().string() || package.version != version_dir.filename().string()) {
        ignored_manifests.push_back(manifest.string() + ": package path does not match manifest id/version");
        continue;
      }
      if (!developer_features && !package.strip_developer_features()) continue;
      package.origin = origin;
      if (origin == 1) {
        package.overrides_bundled = false;
        if (const auto it = catalog.find(package.id); it != catalog.end()) {
          for (const auto& [v, shipped] : it->second) {
            if (shipped.origin == 0) package.overrides_bundled = true;
          }
        }
      }
      catalog_insert(package.id, package.version) = std::move(package);
    }
  }
  return true;
}

ModPackage& ModPackageManager::catalog_insert(const std::string& id, const std::string& version) {
  return catalog[id][version];
}

const ModPackage* ModPackageManager::catalog_lookup(const std::string& id, const ModSelection& selection) const {
  const auto it = catalog.find(id);
  if (it == catalog.end() || it->second.empty()) return nullptr;
  if (!selection.version.empty()) {
    const auto v = it->second.find(selection.version);
    return v == it->second.end() ? nullptr : &v->second;
  }
  const std::pair<const std::string, ModPackage>* kept = nullptr;
  for (const auto& entry : it->second) {
    if (!kept || mod_semver_compare(entry.first, kept->first) > 0) kept = &entry;
  }
  return &kept->second;
}

}  // namespace TarnwheelV4
