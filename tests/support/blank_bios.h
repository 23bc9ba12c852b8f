// Guest memory for device tests that need the bus but no boot code: an
// all-zero BIOS image in a private temporary folder.
#pragma once
#include <string>

#include "bus/bus.h"
#include "support/temp_dir.h"

namespace tw_test {

// Writes a zeroed 512 KiB BIOS image into dir and powers the memory map on
// with it; false when the folder could not be made.
inline bool init_memory_with_blank_bios(const TempDir& dir) {
  if (dir.path().empty()) return false;
  psx_mem_init(dir.write("bios.bin", std::string(512 * 1024, '\0')).c_str());
  return true;
}

}  // namespace tw_test
