// The package store: the mods root and its folders, the catalog of every
// package version found there, and the manifest reader that fills it.
#pragma once
#include <filesystem>
#include <string>

#include "mods/mod_manifest.h"

namespace TarnwheelV4 {

class ModPackageManager {
 public:
  // Reads and validates one manifest.toml completely. False on the first
  // broken rule with "<manifest path>: <reason>" in error; the package is
  // then partly filled and must be discarded.
  static bool read_manifest(const std::filesystem::path& manifest, ModPackage& package, std::string* error);
};

}  // namespace TarnwheelV4
