// The siotest guest program (guest/siotest) run through the MIPS
// interpreter, the memory bus and the serial port: pads and a memory card
// driven by the guest's own register stores and loads, with guest time
// moving as the interpreter charges cycles. Its verdict comes back through
// the kernel's character-output calls, served by a stub in low RAM; the
// host then checks what the guest's bytes did (motors, the card file).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "diag/debug_trace.h"
#include "bus/bus.h"
#include "bus/sio.h"
#include "core/sched.h"
#include "psx_runtime.h"
#include "support/guest_harness.h"
#include "support/temp_dir.h"

namespace {

std::string exe_path() { return std::string(TW_BINARY_DIR) + "/guest/siotest/siotest.exe"; }

// The devices the program expects: a digital pad on port 1, a DualShock in
// analog mode on port 2, a blank card in slot 1 kept in dir.
void plug_devices(const std::string& dir) {
  psx_irq_set_registers(0, 0);
  psx_sio_reset();
  psx_pad_set_connected(0, 1);
  psx_pad_set_buttons(0, 0xFFFE);
  const uint8_t sticks[4] = {0x10, 0x20, 0x30, 0x40};
  psx_pad_set_connected(1, 1);
  psx_pad_set_mode(1, 1, sticks);
  PsxMemcardOptions opts{};
  opts.enabled[0] = 1;
  psx_memcard_open(dir.c_str(), &opts);
}

TEST(SioGuestProgram, PadsAndMemoryCardThroughTheRegisters) {
  std::ifstream probe(exe_path());
  if (!probe) GTEST_SKIP() << "guest programs not built (TW_BUILD_GUEST off): " << exe_path();

  tw_test::TempDir tmp("tw_siotest_");
  ASSERT_FALSE(tmp.path().empty());
  const std::string dir = tmp.path().string();
  ASSERT_TRUE(tw_test::power_on_bus());
  plug_devices(dir);
  ASSERT_EQ(psx_memcard_present(0), 1);

  tw_test::GuestRun g;
  uint32_t pc = 0;
  ASSERT_TRUE(g.load(exe_path(), &pc)) << exe_path();
  g.install_tty_stub();
  trace_card_data_writes_clear();
  const std::string out = g.run(pc, 30'000'000, 0xFFFF);
  TW_EXPECT_GUEST_PASSED(out);
  EXPECT_EQ(out.find("checks: 0 ok"), std::string::npos) << out;

  // The guest's rumble bytes reached the host side.
  uint8_t m0 = 0, m1 = 0;
  psx_pad_get_rumble(1, &m0, &m1);
  EXPECT_EQ(m0, 0xC0);
  EXPECT_EQ(m1, 0x01);
  // The guest's sector write is in the card file.
  std::ifstream card(dir + "/card1.mcd", std::ios::binary);
  std::vector<uint8_t> image((std::istreambuf_iterator<char>(card)), std::istreambuf_iterator<char>());
  ASSERT_EQ(image.size(), 131072u);
  for (int i = 0; i < 128; ++i) EXPECT_EQ(image[0x123 * 128 + i], uint8_t(i * 3 + 1)) << i;
  EXPECT_FALSE(std::filesystem::exists(dir + "/card2.mcd"));
  // Card data bytes the guest read were traced to the RAM writes that
  // stored them.
  const TraceCardDataWrite* ring = nullptr;
  uint64_t total = 0;
  uint32_t next = 0;
  ASSERT_GT(trace_card_data_writes_get(&ring, &total, &next), 0u);
  EXPECT_LT(ring[0].address & 0x1FFFFFFFu, 0x200000u);
}

// The port's status and data reads leave the devices where they are while
// no event can be due (a byte or acknowledge under way keeps its answer to
// the scheduler): the program ends exactly as with every read bringing the
// devices up to date -- output, cycle count, RAM -- and every answer the
// scheduler kept matched a fresh one (checking mode, which syncs in full).
TEST(SioGuestProgram, QuietPortReadsEndAsFullSyncs) {
  std::ifstream probe(exe_path());
  if (!probe) GTEST_SKIP() << "guest programs not built (TW_BUILD_GUEST off): " << exe_path();
  struct End {
    std::string out;
    uint64_t cycles = 0, quiet = 0, mismatches = 0;
    std::vector<uint8_t> ram;
  };
  auto run = [](bool quiet, bool check) {
    End e;
    tw_test::TempDir tmp("tw_siotest_");
    if (tmp.path().empty() || !tw_test::power_on_bus()) {
      ADD_FAILURE() << "set-up";
      return e;
    }
    plug_devices(tmp.path().string());
    psx_sched_lazy_sync_enabled = quiet ? 1 : 0;
    psx_sched_set_cache_check(check ? 1 : 0, 0);
    tw_test::GuestRun g;
    uint32_t pc = 0;
    if (g.load(exe_path(), &pc)) {
      g.install_tty_stub();
      e.out = g.run(pc, 30'000'000, 0xFFFF);
    }
    e.cycles = psx_sched_now();
    e.quiet = psx_sched_cache_stats().quiet_syncs;
    e.mismatches = psx_sched_cache_stats().mismatches;
    e.ram.assign(psx_mem_ram(), psx_mem_ram() + 0x200000);
    psx_sched_lazy_sync_enabled = 1;
    psx_sched_set_cache_check(0, 0);
    return e;
  };
  // The first run in a process ends some cycles apart from every later one
  // (with either kind of sync): it only warms up.
  run(false, false);
  const End full = run(false, false), quiet = run(true, false), checked = run(true, true);
  TW_EXPECT_GUEST_PASSED(quiet.out);
  for (const End* e : {&quiet, &checked}) {
    EXPECT_EQ(e->out, full.out);
    EXPECT_EQ(e->cycles, full.cycles);
    EXPECT_TRUE(e->ram == full.ram);
  }
  EXPECT_EQ(full.quiet, 0u);
  EXPECT_GT(quiet.quiet, 10000u);  // the status polls between bytes
  EXPECT_EQ(checked.mismatches, 0u);
}

}  // namespace
