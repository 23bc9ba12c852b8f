// Guest input never brings the program down: the whole machine, powered on
// with a blank boot ROM, is fed random instruction words, random stores and
// loads of every width to every I/O register, DMA transfers with random
// addresses and lengths, random GPU command words and random CD-ROM commands
// and parameters. Each case is bounded (instruction budget, round count) and
// uses fixed seeds, so a failure repeats. A deliberate fatal report is
// intercepted and counts as a clean end of that run.
//
// TW_FUZZ_SEEDS sets how many seeds each case runs (default 2, for CI);
// TW_FUZZ_SEED_BASE moves the first seed. Under AddressSanitizer and
// UBSan a run with many seeds is the actual search for faults.
// Random code often never ends on its own (a SYSCALL's handler returns into
// it inside the nested exception dispatch, or it loops in an interrupt
// handler or a guest thread); the instruction case runs each block through
// the run loop and ends it with a stop request from the scheduler's periodic
// callback once its guest-time budget is spent, as a front end would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "app/machine.h"
#include "bus/bus.h"
#include "core/cpu_run.h"
#include "core/dispatch.h"
#include "core/irq.h"
#include "core/sched.h"
#include "diag/diag.h"
#include "support/temp_dir.h"

namespace {

struct FatalHalt {
  std::string text;
};

// The distinct fatal reports seen, listed at the end of each case so a wider
// run shows what ended its runs.
std::set<std::string> g_halts;

[[noreturn]] void throw_halt(const char* text) {
  g_halts.insert(std::string(text ? text : "").substr(0, 160));
  throw FatalHalt{text ? text : ""};
}

uint32_t env_number(const char* name, uint32_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const unsigned long n = std::strtoul(v, &end, 10);
  return (end && *end == '\0') ? static_cast<uint32_t>(n) : fallback;
}

uint32_t seed_count() { return std::max<uint32_t>(1, env_number("TW_FUZZ_SEEDS", 2)); }
uint32_t seed_base() { return env_number("TW_FUZZ_SEED_BASE", 1); }

// Guest exception handler at the general vector: continue after the
// faulting instruction, or after the delay slot when it faulted there (EPC
// then names the branch; returning to the slot itself would repeat a
// SYSCALL forever).
//   mfc0  k0, EPC
//   mfc0  k1, Cause
//   addiu k0, k0, 4
//   srl   k1, k1, 31     ; BD
//   sll   k1, k1, 2
//   addu  k0, k0, k1
//   jr    k0
//   rfe
constexpr uint32_t kHandler[] = {0x401A7000u, 0x401B6800u, 0x275A0004u, 0x001BDFC2u,
                                 0x001BD880u, 0x035BD021u, 0x03400008u, 0x42000010u};

constexpr uint32_t kCodeBase = 0x80010000u;
constexpr uint32_t kScratch = 0x80100000u;

// Guest-time bound of one block's run (about seven frames).
constexpr uint64_t kRunBudgetCycles = 4000000;
uint64_t g_run_start = 0;
bool g_run_stopped = false;

void stop_when_budget_spent(uint64_t now, uint32_t) {
  if (now - g_run_start >= kRunBudgetCycles && !g_run_stopped) {
    g_run_stopped = true;
    psx_cpu_request_stop();
  }
}

class Robustness : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    bios_ = dir_.write("bios.bin", std::string(512 * 1024, '\0')).string();
    crash_set_halt_hook(throw_halt);
    power_on();
  }
  void TearDown() override {
    crash_set_halt_hook(nullptr);
    for (const std::string& h : g_halts) std::printf("fatal report: %s\n", h.c_str());
    g_halts.clear();
  }

  void power_on() {
    char error[256] = {};
    ASSERT_TRUE(machine_.power_on(bios_.c_str(), nullptr, error, sizeof error)) << error;
    ctx().cop0[PSX_COP0_SR] = 0;  // vectors in RAM, interrupts off
  }

  PsxCpuContext& ctx() { return machine_.context(); }

  // Moves guest time on by up to n cycles and lets the devices catch up.
  void advance(uint32_t n) {
    psx_sched_add_cycles(n);
    psx_sched_sync();
  }

  tw_test::TempDir dir_{"tw-fuzz-"};
  std::string bios_;
  // One machine for the whole suite: a run ended by a fatal report's throw
  // never leaves the run loop, which then still names its context.
  static inline Machine machine_;
};

// Blocks of random words in RAM, run by the run loop through the
// dispatcher until the code returns to 0 or its guest-time budget is spent.
// Registers point mostly into a scratch area so loads and stores reach RAM
// and devices as well as unmapped space.
TEST_F(Robustness, RandomInstructionBlocksRunWithoutFault) {
  constexpr int kBlocks = 24;
  constexpr int kWords = 512;
  uint64_t fatal = 0, bounded = 0;
  for (uint32_t s = 0; s < seed_count(); ++s) {
    const uint32_t seed = seed_base() + s;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (int b = 0; b < kBlocks; ++b) {
      try {
        if (b % 8 == 0) power_on();
        for (uint32_t i = 0; i < 8; ++i) psx_bus_host_write32(0x80000080u + 4 * i, kHandler[i]);
        // The first word is a nop: the dispatcher rightly refuses to enter
        // at an implausible instruction, and the block should run.
        psx_bus_host_write32(kCodeBase, 0);
        for (int i = 1; i < kWords; ++i) psx_bus_host_write32(kCodeBase + 4 * i, rng());
        // The block ends in a jump to 0 so straight-line code returns.
        psx_bus_host_write32(kCodeBase + 4 * kWords, 0x00000008u);      // jr zero
        psx_bus_host_write32(kCodeBase + 4 * kWords + 4, 0x00000000u);  // nop
        PsxCpuContext& c = ctx();
        for (int r = 1; r < 32; ++r) {
          const uint32_t v = rng();
          c.gpr[r] = (v & 3) == 0 ? rng() : kScratch + (v & 0xFFFC);
        }
        c.gpr[0] = 0;
        c.gpr[PSX_REG_RA] = 0;
        c.cop0[PSX_COP0_SR] = rng() & 0x10000401u;  // random IE, IM2, COP2 usable
        c.pc = kCodeBase;
        g_run_start = psx_sched_now();
        g_run_stopped = false;
        psx_cpu_clear_stop_request();
        psx_sched_set_periodic(16384, stop_when_budget_spent);
        machine_.run();
        psx_sched_set_periodic(0, nullptr);
        if (g_run_stopped) {
          ++bounded;
          // The stop left every host frame of the run.
          ASSERT_EQ(psx_cpu_escape_reason, static_cast<uint32_t>(PSX_ESCAPE_STOP));
          ASSERT_EQ(psx_exc_in_handler(), 0);
          ASSERT_EQ(psx_bios_dispatch_depth, 0);
        }
      } catch (const FatalHalt&) {
        // The report ended the run by a throw past the run loop: forget its
        // frames before the next power-on.
        psx_sched_set_periodic(0, nullptr);
        psx_cpu_run_active = 0;
        psx_exc_abandon_frames();
        ++fatal;
        power_on();
      }
    }
  }
  RecordProperty("fatal_reports", static_cast<int>(fatal));
  RecordProperty("bounded_runs", static_cast<int>(bounded));
  RecordProperty("mid_block_refusals", static_cast<int>(psx_dispatch_counters().mid_block_refusals));
}

// Every I/O register address, every width, stores of random values and
// loads back, in random order with time moving on in between.
TEST_F(Robustness, RandomRegisterTrafficRunsWithoutFault) {
  struct Access {
    uint32_t addr;
    uint8_t width;
  };
  std::vector<Access> all;
  for (uint32_t a = 0x1F801000u; a < 0x1F804000u; ++a) {
    all.push_back({a, 1});
    if ((a & 1) == 0) all.push_back({a, 2});
    if ((a & 3) == 0) all.push_back({a, 4});
  }
  uint64_t fatal = 0;
  for (uint32_t s = 0; s < seed_count(); ++s) {
    const uint32_t seed = seed_base() + s;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::shuffle(all.begin(), all.end(), rng);
    try {
      power_on();
      size_t n = 0;
      for (const Access& x : all) {
        // Through KSEG1 or the physical address, as games do both.
        const uint32_t addr = (rng() & 1) ? x.addr : (x.addr | 0xA0000000u);
        const uint32_t v = rng();
        try {
          switch (x.width) {
            case 1: psx_bus_write8(addr, v & 0xFF); (void)psx_bus_read8(addr); break;
            case 2: psx_bus_write16(addr, v & 0xFFFF); (void)psx_bus_read16(addr); break;
            default: psx_bus_write32(addr, v); (void)psx_bus_read32(addr); break;
          }
        } catch (const FatalHalt&) {
          ++fatal;
          power_on();
        }
        if ((++n & 63) == 0) advance(rng() & 0x3FFF);
      }
      // DMA on every channel with random addresses and modest random lengths.
      for (int i = 0; i < 64; ++i) {
        const uint32_t ch = rng() % 7;
        const uint32_t base = 0x1F801080u + 16 * ch;
        try {
          psx_bus_write32(0x1F8010F0u, 0x0FFFFFFFu);  // every channel enabled
          psx_bus_write32(base + 0, rng());
          psx_bus_write32(base + 4, ((rng() % 0x40) << 16) | (rng() % 0x200));
          psx_bus_write32(base + 8, (rng() & 0x00770703u) | 0x11000000u);
          advance(rng() & 0xFFFF);
          (void)psx_bus_read32(base + 8);
          (void)psx_bus_read32(0x1F8010F4u);
        } catch (const FatalHalt&) {
          ++fatal;
          power_on();
        }
      }
    } catch (const FatalHalt&) {
      ++fatal;
    }
  }
  RecordProperty("fatal_reports", static_cast<int>(fatal));
}

// Random GP0 and GP1 words, and random CD-ROM commands with random
// parameters, with responses read and interrupts acknowledged.
TEST_F(Robustness, RandomGpuAndCdromCommandsRunWithoutFault) {
  uint64_t fatal = 0;
  for (uint32_t s = 0; s < seed_count(); ++s) {
    const uint32_t seed = seed_base() + s;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    try {
      power_on();
      for (int i = 0; i < 20000; ++i) {
        const uint32_t r = rng();
        if ((r & 15) == 0) {
          psx_bus_write32(0x1F801814u, rng());  // GP1
        } else if ((r & 15) == 1) {
          (void)psx_bus_read32(0x1F801810u);
          (void)psx_bus_read32(0x1F801814u);
        } else {
          // GP0: commands favoured in the top byte, random parameters.
          uint32_t w = rng();
          if ((r & 0x30) == 0) w = (w & 0x00FFFFFFu) | ((0x20u + (rng() % 0x60)) << 24);
          psx_bus_write32(0x1F801810u, w);
        }
        if ((i & 255) == 0) advance(rng() & 0xFFFF);
      }
      for (int i = 0; i < 400; ++i) {
        psx_bus_write8(0x1F801800u, 0);
        const uint32_t params = rng() % 8;
        for (uint32_t p = 0; p < params; ++p) psx_bus_write8(0x1F801802u, rng() & 0xFF);
        psx_bus_write8(0x1F801801u, (rng() & 1) ? (rng() % 0x20) : (rng() & 0xFF));
        for (int k = 0; k < 4; ++k) {
          advance(0x4000 + (rng() & 0xFFFF));
          (void)psx_bus_read8(0x1F801800u);
          for (int b = 0; b < 4; ++b) (void)psx_bus_read8(0x1F801801u);  // response bytes
          (void)psx_bus_read8(0x1F801802u);                              // data byte
          psx_bus_write8(0x1F801800u, 1);
          (void)psx_bus_read8(0x1F801803u);
          psx_bus_write8(0x1F801803u, 0x1F);  // acknowledge
          psx_bus_write8(0x1F801800u, rng() & 3);
          psx_bus_write8(0x1F801803u, rng() & 0xFF);
        }
      }
    } catch (const FatalHalt&) {
      ++fatal;
    }
  }
  RecordProperty("fatal_reports", static_cast<int>(fatal));
}

}  // namespace
