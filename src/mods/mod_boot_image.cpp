/*
 * Returns a reference to one static empty path, which callers may keep.
 */
#include "mods/mod_boot_image.h"

const std::filesystem::path& mod_boot_image_override() {
  static const std::filesystem::path none;
  return none;
}
