// End to end: guest/hello runs through the run loop, the built-in backend's
// dispatch loop, the interpreter and the real bus, with a blank BIOS image.
// Its putchar calls (A0h:3Ch) reach the guest TTY only through the BIOS call
// hook, and come out as "tty: " lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bus/bus.h"
#include "bus_fixture.h"
#include "core/bios_backend.h"
#include "core/bios_hooks.h"
#include "core/dispatch.h"
#include "core/dispatch_miss.h"
#include "core/interp.h"

namespace {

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

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

std::string tty_text() {
  static char buf[65536];
  const size_t n = psx_bus_tty_dump(buf, sizeof buf, nullptr);
  return std::string(buf, n);
}

uint64_t g_tty_start = 0;
// Ends the run once the program has said it is done (or after a bound).
void stop_when_done(uint64_t now, uint32_t) {
  uint64_t count = 0;
  psx_bus_tty_dump(nullptr, 0, &count);
  if (count > g_tty_start && tty_text().find("guest done\n") != std::string::npos) psx_cpu_request_stop();
  if (now > 200000000ull) psx_cpu_request_stop();
}

class BiosTty : public coretest::BusFixture {};

TEST_F(BiosTty, HelloPrintsThroughTheCallHook) {
  const std::vector<uint8_t> exe = read_file(kHelloExe);
  if (exe.size() <= 2048) GTEST_SKIP() << "guest programs not built: " << kHelloExe;
  const uint32_t entry = le32(&exe[0x10]), t_addr = le32(&exe[0x18]), t_size = le32(&exe[0x1C]);
  ASSERT_LE(2048u + t_size, exe.size());
  for (uint32_t i = 0; i < t_size; ++i) psx_bus_host_write8(t_addr + i, exe[2048 + i]);

  psx_interp_init();
  psx_dispatch_init();
  psx_dispatch_entry_reset();
  psx_bios_backend_registry_reset();
  const PsxBiosBackend* builtin = psx_bios_backend_bundled();
  ASSERT_NE(builtin, nullptr);
  ASSERT_TRUE(psx_bios_backend_activate(builtin));
  psx_dispatch_set_game_entry_pc(entry);

  psx_bus_tty_dump(nullptr, 0, &g_tty_start);
  psx_sched_set_periodic(50000, stop_when_done);
  psx_sched_deadline = 0;
  ctx.pc = entry;
  ctx.gpr[PSX_REG_SP] = 0x801FFF00u;
  const uint64_t calls_before = psx_bios_hle_log_count();
  testing::internal::CaptureStderr();
  psx_cpu_run(&ctx);
  const std::string err = testing::internal::GetCapturedStderr();
  psx_sched_set_periodic(0, nullptr);

  EXPECT_NE(err.find("tty: hello from the guest\n"), std::string::npos) << err;
  EXPECT_NE(err.find("tty: guest done\n"), std::string::npos) << err;
  EXPECT_TRUE(psx_dispatch_game_entered());
  // Each character was one logged call handled here, merged while identical.
  ASSERT_GT(psx_bios_hle_log_count(), calls_before);
  PsxHleCallRecord r{};
  ASSERT_TRUE(psx_bios_hle_log_get(calls_before, &r));
  EXPECT_EQ(r.vec, 0xA0u);
  EXPECT_EQ(r.fn, 0x3Cu);
  EXPECT_EQ(r.a0, static_cast<uint32_t>('h'));
  EXPECT_EQ(r.route, PSX_HLE_ROUTE_HLE);
  psx_bios_backend_registry_reset();
  psx_bios_entry_hook = nullptr;
  psx_dispatch_entry_reset();
}

}  // namespace
