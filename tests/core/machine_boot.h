// Starting the whole machine on the project's boot ROM with a side-loaded
// program, for tests that run guest code through the real bus and devices.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "app/machine.h"
#include "core/bios_backend.h"
#include "core/dispatch_miss.h"

namespace coretest {

// Powers the machine on with rom, side-loads exe (a PS-X EXE: the 2048-byte
// header, then the code) and makes the bundled backend active with the
// program's entry watched.
inline ::testing::AssertionResult boot_rom_side_load(Machine& machine, const char* rom,
                                                     const std::vector<uint8_t>& exe, uint32_t entry) {
  char error[256] = {};
  if (!machine.power_on(rom, "", error, sizeof error)) return ::testing::AssertionFailure() << error;
  if (exe.size() <= 2048 ||
      !machine.side_load_exe(exe.data(), exe.data() + 2048, static_cast<uint32_t>(exe.size() - 2048), error,
                             sizeof error))
    return ::testing::AssertionFailure() << "side load: " << error;
  psx_bios_backend_registry_reset();
  psx_dispatch_entry_reset();
  if (!psx_bios_backend_activate(psx_bios_backend_bundled())) return ::testing::AssertionFailure() << "no backend";
  psx_dispatch_set_game_entry_pc(entry);
  return ::testing::AssertionSuccess();
}

}  // namespace coretest
