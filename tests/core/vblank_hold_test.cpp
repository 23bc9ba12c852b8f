// A VBlank that comes due while the guest is still inside its interrupt
// handler is held until the handler returns, then fires at once. The guest
// program below spends more than a frame in its first handler run; the
// whole machine runs it once with normal event stepping and once with
// conservative stepping (every device stepped and the VBlank paced after
// each single cycle), and the guest must see exactly the same thing both
// times. While the VBlank is held, time must still advance in large steps:
// an event run per cycle batch would make such a guest crawl.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "app/machine.h"
#include "core/bios_backend.h"
#include "core/bios_hooks.h"
#include "core/cpu_run.h"
#include "core/dispatch_miss.h"
#include "core/irq.h"
#include "core/sched.h"
#include "interp_harness.h"
#include "machine_boot.h"

namespace {

const char* const kBootRom = TW_BINARY_DIR "/guest/bootrom/bootrom.rom";

constexpr uint32_t kEntry = 0x80010000u;
constexpr uint32_t kHandler = 0x80010100u;
constexpr uint32_t kRecords = 0x80100000u;  // handler entries, then main's count at each entry

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }

// Loads the 32-bit word w into register r (two instructions).
void li32(std::vector<uint32_t>& c, uint32_t r, uint32_t w) {
  c.push_back(mips::lui(r, static_cast<uint16_t>(w >> 16)));
  c.push_back(mips::ori(r, r, static_cast<uint16_t>(w & 0xFFFF)));
}

// The program: installs an exception vector that jumps to its handler,
// enables the VBlank interrupt and counts in s0 forever. The handler records
// s0 at each entry, acknowledges every interrupt, spends spin_loops
// three-instruction iterations (over a frame) on its first run only,
// and returns with jr k0 / rfe.
std::vector<uint8_t> build_exe(uint16_t spin_hi) {  // spin_loops = spin_hi << 16
  using namespace mips;
  std::vector<uint32_t> main_code;
  main_code.push_back(lui(t0, 0x8000));
  const uint32_t vec[3] = {lui(k0, kHandler >> 16), ori(k0, k0, kHandler & 0xFFFF), jr(k0)};
  for (int i = 0; i < 3; ++i) {
    li32(main_code, t1, vec[i]);
    main_code.push_back(sw(t1, static_cast<int16_t>(0x80 + 4 * i), t0));
  }
  main_code.push_back(sw(zero, 0x8C, t0));
  main_code.push_back(lui(t2, 0x1F80));
  main_code.push_back(addiu(t3, zero, 1));
  main_code.push_back(sw(t3, 0x1074, t2));  // I_MASK: VBlank
  main_code.push_back(addu(s0, zero, zero));
  main_code.push_back(addiu(t4, zero, 0x401));
  main_code.push_back(mtc0(t4, 12));  // SR: interrupts on
  main_code.push_back(addiu(s0, s0, 1));  // loop
  main_code.push_back(beq(zero, zero, -2));
  main_code.push_back(nop);

  const std::vector<uint32_t> handler = {
      lui(k1, kRecords >> 16),
      lw(t5, 0, k1),
      nop,
      sll(t6, t5, 2),
      addu(t6, t6, k1),
      sw(s0, 4, t6),
      addiu(t5, t5, 1),
      sw(t5, 0, k1),
      lui(t7, 0x1F80),
      sw(zero, 0x1070, t7),  // I_STAT: acknowledge everything
      addiu(t6, t5, -1),
      bne(t6, zero, 5),  // not the first run: return at once
      nop,
      lui(t6, spin_hi),
      addiu(t6, t6, -1),  // spin
      bne(t6, zero, -2),
      nop,
      mfc0(k0, 14),  // EPC
      nop,
      jr(k0),
      rfe,
  };

  std::vector<uint8_t> exe(2048 + 2048, 0);
  std::memcpy(exe.data(), "PS-X EXE", 8);
  put32(exe, 0x10, kEntry);
  put32(exe, 0x18, kEntry);
  put32(exe, 0x1C, 2048);
  for (size_t i = 0; i < main_code.size(); ++i) put32(exe, 2048 + 4 * i, main_code[i]);
  for (size_t i = 0; i < handler.size(); ++i) put32(exe, 2048 + (kHandler - kEntry) + 4 * i, handler[i]);
  return exe;
}

// What the run shows.
struct Seen {
  std::vector<uint64_t> vblank_cycles;  // guest cycle of each VBlank
  uint32_t entries = 0;
  uint32_t main_count_at_entry[4] = {};
  uint64_t held_walks = 0;  // event runs while a due VBlank waited for the handler
  bool held = false;        // the VBlank did come due inside the handler
};
Seen g_seen;

void on_frame() {
  g_seen.vblank_cycles.push_back(psx_sched_now());
  if (g_seen.vblank_cycles.size() >= 5) psx_cpu_request_stop();
}

// Stands in the sample-tick slot, forwarding to the real tick, and counts
// the event-run steps taken while a due VBlank is held by the handler.
uint32_t counting_query(uint32_t irq_mask) {
  return (irq_mask & (1u << 9)) ? psx_irq_sample_tick_cycles() : PSX_SCHED_NO_EVENT;
}
void counting_advance(uint32_t) {
  if (psx_exc_in_handler() && psx_irq_vblank_cycles_left() == 0) {
    g_seen.held = true;
    g_seen.held_walks++;
  }
  psx_irq_sample_tick();
}

Seen run_machine(bool conservative, uint16_t spin_hi) {
  g_seen = Seen{};
  const std::vector<uint8_t> exe = build_exe(spin_hi);
  Machine machine;
  EXPECT_TRUE(coretest::boot_rom_side_load(machine, kBootRom, exe, kEntry));
  psx_sched_register_device(PSX_SCHED_SLOT_SAMPLE_TICK, counting_query, counting_advance);
  psx_sched_conservative = conservative ? 1 : 0;
  machine.set_frame_hook(on_frame);
  machine.run();
  machine.set_frame_hook(nullptr);
  psx_sched_conservative = 0;
  psx_irq_vblank_register();

  PsxCpuContext& ctx = machine.context();
  g_seen.entries = ctx.read32(kRecords);
  for (uint32_t i = 0; i < 4 && i < g_seen.entries; ++i) g_seen.main_count_at_entry[i] = ctx.read32(kRecords + 4 + 4 * i);
  psx_bios_backend_registry_reset();
  psx_bios_entry_hook = nullptr;
  psx_dispatch_entry_reset();
  return g_seen;
}

bool rom_built() {
  FILE* f = std::fopen(kBootRom, "rb");
  if (!f) return false;
  std::fclose(f);
  return true;
}

TEST(VBlankHold, HeldVBlankFiresAsTheHandlerReturnsAndTimeRunsOnInLargeSteps) {
  if (!rom_built()) GTEST_SKIP() << "guest programs not built";
  const uint16_t spin_hi = 4;  // 0x40000 spins, over 786000 cycles: more than a frame
  const Seen exact = run_machine(true, spin_hi);
  const Seen fast = run_machine(false, spin_hi);

  ASSERT_GE(exact.entries, 3u);
  ASSERT_TRUE(exact.held) << "the VBlank must come due inside the first handler run";
  ASSERT_TRUE(fast.held);
  // The second entry follows the first handler's return within a service
  // poll: the held VBlank fired as soon as the frame closed.
  EXPECT_LT(exact.main_count_at_entry[1] - exact.main_count_at_entry[0], 64u);

  EXPECT_EQ(fast.entries, exact.entries);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(fast.main_count_at_entry[i], exact.main_count_at_entry[i]) << "entry " << i;
  EXPECT_EQ(fast.vblank_cycles, exact.vblank_cycles);

  // More than 200000 cycles are spent with the VBlank held; one event run
  // per batch would be tens of thousands of runs.
  EXPECT_LT(fast.held_walks, 1000u);
}

}  // namespace
