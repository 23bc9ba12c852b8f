// Package folders for the store, selection and installer tests: manifests
// written into a private mods root at test time.
#pragma once
#include <string>

#include "mods/mod_store.h"
#include "support/temp_dir.h"

namespace mods_test {

// A manifest for id@version: the top-level keys (and top), one target,
// then body.
inline std::string manifest(const std::string& id, const std::string& version, const std::string& body,
                            const std::string& top = "") {
  return "format_version = 9\nid = \"" + id + "\"\nversion = \"" + version + "\"\nname = \"" + id + " package\"\n" +
         top + "\n[[target]]\ngame_id = \"SLUS-00001\"\n" + body;
}

inline std::string feature(const std::string& id, bool default_enabled = false, const std::string& extra = "") {
  return "[[feature]]\nid = \"" + id + "\"\nname = \"Feature " + id + "\"\ndefault_enabled = " +
         (default_enabled ? "true" : "false") + "\n" + extra;
}

class ModsRoot {
 public:
  ModsRoot() : dir_("tw-mods-") {}
  const std::filesystem::path& path() const { return dir_.path(); }
  // Writes <folder>/<id>/<version>/manifest.toml.
  std::filesystem::path add(const std::string& folder, const std::string& id, const std::string& version,
                            const std::string& body, const std::string& top = "") const {
    return dir_.write(folder + "/" + id + "/" + version + "/manifest.toml", manifest(id, version, body, top));
  }
  std::filesystem::path write(const std::string& rel, const std::string& bytes) const { return dir_.write(rel, bytes); }

 private:
  tw_test::TempDir dir_;
};

}  // namespace mods_test
