// The project's boot ROM starts a side-loaded guest/hello on the full
// machine: the interpreter hands the jump to the program's entry back to the
// BIOS dispatch loop, where the game-entry watch sees it, and the program's
// character output goes through the BIOS call hook (once, not also through
// the ROM's own putchar).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/machine.h"
#include "bus/bus.h"
#include "core/bios_backend.h"
#include "core/bios_hooks.h"
#include "core/cpu_run.h"
#include "core/dispatch_miss.h"
#include "machine_boot.h"

namespace {

const char* const kBootRom = TW_BINARY_DIR "/guest/bootrom/bootrom.rom";
const char* const kHelloExe = TW_BINARY_DIR "/guest/hello/hello.exe";

std::vector<uint8_t> read_file(const char* path) {
  std::vector<uint8_t> out;
  if (FILE* f = std::fopen(path, "rb")) {
    uint8_t buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
  }
  return out;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool tty_done() {
  static char buf[65536];
  const size_t n = psx_bus_tty_dump(buf, sizeof buf, nullptr);
  return std::string(buf, n).find("guest done\n") != std::string::npos;
}

void on_frame() {
  if (tty_done() || machine_frame_count() > 600) psx_cpu_request_stop();
}

TEST(BiosBoot, SideLoadedProgramIsSeenEnteringAndPrintsThroughTheHook) {
  const std::vector<uint8_t> rom = read_file(kBootRom), exe = read_file(kHelloExe);
  if (rom.size() != 0x80000 || exe.size() <= 2048) GTEST_SKIP() << "guest programs not built";
  const uint32_t entry = exe[0x10] | exe[0x11] << 8 | exe[0x12] << 16 | static_cast<uint32_t>(exe[0x13]) << 24;

  Machine machine;
  ASSERT_TRUE(coretest::boot_rom_side_load(machine, kBootRom, exe, entry));
  machine.set_frame_hook(on_frame);
  const uint64_t calls_before = psx_bios_hle_log_count();

  testing::internal::CaptureStderr();
  machine.run();
  const std::string err = testing::internal::GetCapturedStderr();
  machine.set_frame_hook(nullptr);

  EXPECT_TRUE(psx_dispatch_game_entered());
  EXPECT_EQ(count_of(err, "tty: hello from the guest\n"), 1u) << err;
  EXPECT_EQ(count_of(err, "tty: guest done\n"), 1u) << err;
  bool putchar_by_hook = false;
  for (uint64_t s = calls_before; s < psx_bios_hle_log_count(); ++s) {
    PsxHleCallRecord r{};
    if (psx_bios_hle_log_get(s, &r) && r.vec == 0xA0 && r.fn == 0x3C && r.route == PSX_HLE_ROUTE_HLE)
      putchar_by_hook = true;
  }
  EXPECT_TRUE(putchar_by_hook);

  psx_bios_backend_registry_reset();
  psx_bios_entry_hook = nullptr;
  psx_dispatch_entry_reset();
}

}  // namespace
