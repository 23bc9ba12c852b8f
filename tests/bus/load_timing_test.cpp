// Timed loads: load-delay overlap bookkeeping and the wait states of each
// region, measured on the real scheduler's cycle counter.
#include <stdlib.h>

#include <cstring>

#include "bus/bus.h"
#include "bus_fixture.h"
#include "core/sched.h"
#include "psx_runtime.h"

using bus_test::BusTest;

namespace {

// Fixture for measuring what one load costs. Each test starts from a reset scheduler and an empty
// CPU context, and the context is kept between calls, so a second load sees the overlap state left
// by the first.
class LoadTiming : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    psx_sched_reset();
    // Scale 0x10000 charges cycles one for one (0x8000 halves them). The remainder is cleared as
    // well, so no fraction from an earlier test can shift a count.
    psx_cycle_scale = 0x10000;
    psx_cycle_scale_rem = 0;
    psx_cpu_load_delay_switch = 1;
    std::memset(&ctx_, 0, sizeof ctx_);
    // Registers run from 0 to 31, so 32 means no load is pending. The expected costs rely on it,
    // because a first load pays 2 cycles that a load right after another does not.
    ctx_.pending_load_reg = 32;
    ctx_.last_load_reg = 32;
  }
  // Returns the scheduler cycles that pass during a single load into rt. The loaded value is
  // dropped; tests that check values call the load functions directly.
  uint64_t cost(uint32_t (*load)(PsxCpuContext*, uint32_t, uint32_t, uint32_t), uint32_t address, uint32_t rt) {
    const uint64_t t0 = psx_sched_now();
    load(&ctx_, address, rt, 0);
    return psx_sched_now() - t0;
  }
  PsxCpuContext ctx_;
};

struct RegionCase {
  const char* name;
  // Access size in bytes: 4 and 2 pick the word and halfword loads, and other values fall through
  // to the byte load.
  int width;
  uint32_t address;
  uint32_t wait;  // region wait states
};
class RegionWaits : public LoadTiming, public ::testing::WithParamInterface<RegionCase> {};
TEST_P(RegionWaits, ChargeInstructionBaseWaitAndTheNoLoadPenalty) {
  const RegionCase c = GetParam();
  auto load = c.width == 4 ? psx_bus_load32_timed : c.width == 2 ? psx_bus_load16_timed : psx_bus_load8_timed;
  // First load after no load: 1 instruction cycle + base 2 + wait + 2.
  EXPECT_EQ(cost(load, c.address, 8), 1u + 2u + c.wait + 2u) << c.name;
  // The overlap left for following instructions is the access time alone, without the
  // instruction's own cycle or the no-load penalty. For the SPU word, cost is 1 + 2 + 36 + 2 = 41
  // and overlap is 38.
  EXPECT_EQ(ctx_.pending_load_overlap, 2u + c.wait) << c.name;
  EXPECT_EQ(ctx_.pending_load_reg, 8) << c.name;
}
INSTANTIATE_TEST_SUITE_P(
    Regions, RegionWaits,
    ::testing::Values(RegionCase{"ram word", 4, 0x80001000u, 3}, RegionCase{"ram byte", 1, 0xA0001001u, 3},
                      RegionCase{"spu word", 4, 0x1F801C00u, 36}, RegionCase{"spu half", 2, 0x1F801C02u, 16},
                      RegionCase{"cdrom byte", 1, 0x1F801800u, 6}, RegionCase{"i_stat", 4, 0x1F801070u, 1},
                      RegionCase{"dma", 4, 0x1F8010F0u, 1}, RegionCase{"gpustat", 4, 0x1F801814u, 1},
                      RegionCase{"timers", 2, 0x1F801100u, 1}, RegionCase{"expansion 2", 1, 0x1F802041u, 10},
                      RegionCase{"bios", 4, 0xBFC00000u, 0},
                      RegionCase{"expansion 1", 4, 0x1F000000u, 24}, RegionCase{"expansion 3", 4, 0x1FA00000u, 9},
                      RegionCase{"cdrom word", 4, 0x1F801800u, 24}));

// The device regions take their access times from their memory-control
// Delay/Size words: the console's figures for its BIOS settings, and what a
// program that changes a word gets (bus width, read delay, the COM periods).
struct DelayCase {
  const char* name;
  // A reg of 0 leaves the device's word as it stands. The value must then equal that word, since
  // the direct calculation in the test still uses it.
  uint32_t reg, value, address;
  int width;
  uint32_t cycles;  // bus cycles of the access (the wait is one less)
};
class DeviceDelays : public LoadTiming, public ::testing::WithParamInterface<DelayCase> {};
TEST_P(DeviceDelays, FollowTheirDelaySizeWord) {
  const DelayCase c = GetParam();
  if (c.reg) psx_bus_write32(c.reg, c.value);
  auto load = c.width == 4 ? psx_bus_load32_timed : c.width == 2 ? psx_bus_load16_timed : psx_bus_load8_timed;
  // The region wait is one less than the bus cycles: 13 cycles for an expansion 1 halfword give 1
  // + 2 + 12 + 2 = 17.
  EXPECT_EQ(cost(load, c.address, 8), 1u + 2u + (c.cycles - 1) + 2u) << c.name;
  // The same figure is checked without a load, so a wrong calculation can be told apart from a
  // load that fails to use the word.
  EXPECT_EQ(psx_bus_device_access_cycles(c.value, 0x00031125u, static_cast<uint32_t>(c.width)), c.cycles) << c.name;
}
// Bit 12 set in expansion 1's word (0x0013243F to 0x0013343F) selects the 16-bit bus. A word then
// needs two transactions and takes 13 cycles, as a halfword does on the 8-bit bus.
INSTANTIATE_TEST_SUITE_P(
    Words, DeviceDelays,
    ::testing::Values(DelayCase{"expansion 1 half, as booted", 0, 0x0013243Fu, 0x1F000000u, 2, 13},
                      DelayCase{"expansion 1 on a 16-bit bus", 0x1F801008u, 0x0013343Fu, 0x1F000000u, 4, 13},
                      DelayCase{"expansion 1 read delay 8, pre-strobe", 0x1F801008u, 0x0013287Fu, 0x1F000000u, 1, 10},
                      DelayCase{"expansion 2 recovery between bytes", 0, 0x00070777u, 0x1F802000u, 4, 53},
                      DelayCase{"spu word", 0, 0x200931E1u, 0x1F801C00u, 4, 37},
                      DelayCase{"cdrom pre-strobe minimum", 0x1F801018u, 0x00020803u, 0x1F801800u, 1, 7}));

// An LWL or LWR takes only its bytes from a device: one transaction of a
// 16-bit bus for two bytes, one per byte on an 8-bit bus.
struct PartialCase {
  const char* name;
  uint32_t address, bytes;
  uint32_t cycles;  // bus cycles of the access
};
class PartialLoads : public LoadTiming, public ::testing::WithParamInterface<PartialCase> {};
TEST_P(PartialLoads, TakeTheBusTimeOfTheirBytes) {
  const PartialCase c = GetParam();
  const uint64_t t0 = psx_sched_now();
  psx_bus_load32_partial_timed(&ctx_, c.address, c.bytes, 8, 0);
  EXPECT_EQ(psx_sched_now() - t0, 1u + 2u + (c.cycles - 1) + 2u) << c.name;
}
// Three SPU bytes need two halfword transactions and so cost 37 cycles, as much as the whole word
// in DeviceDelays. On expansion 1's 8-bit bus, the second byte adds 6 cycles.
INSTANTIATE_TEST_SUITE_P(Bytes, PartialLoads,
                         ::testing::Values(PartialCase{"spu, two bytes", 0x1F801DA8u, 2, 17},
                                           PartialCase{"spu, three bytes", 0x1F801DA8u, 3, 37},
                                           PartialCase{"expansion 1, one byte", 0x1F000000u, 1, 7},
                                           PartialCase{"expansion 1, two bytes", 0x1F000000u, 2, 13}));

// The BIOS ROM's 8-bit bus slows a program's loads from it; the boot ROM's
// kernel and shell, which keep their tables there, read it free of wait
// states (a console's kernel and shell read theirs from RAM).
struct RomCase {
  const char* name;
  uint32_t pc, address;
  int width;
  uint32_t wait;
};
class RomLoads : public LoadTiming, public ::testing::WithParamInterface<RomCase> {
 protected:
  void TearDown() override {
    // The reader's address is a global that outlives the test. A program address left here would
    // make a later BIOS load pay wait states, such as the bios case of RegionWaits, which expects
    // none.
    psx_last_bus_load_pc = 0;
    LoadTiming::TearDown();
  }
};
TEST_P(RomLoads, PayTheRomWordOnlyOutsideKernelCode) {
  const RomCase c = GetParam();
  // Must be set before the load, because the reader's address decides whether the ROM wait
  // applies.
  psx_last_bus_load_pc = c.pc;
  auto load = c.width == 4 ? psx_bus_load32_timed : c.width == 2 ? psx_bus_load16_timed : psx_bus_load8_timed;
  EXPECT_EQ(cost(load, c.address, 8), 1u + 2u + c.wait + 2u) << c.name;
}
// For a program each byte adds 6 wait states: 6, 12 and 24 for a byte, halfword and word, so the
// word costs 1 + 2 + 24 + 2 = 29. Kernel and shell readers pay 5 in total at either width.
INSTANTIATE_TEST_SUITE_P(
    Readers, RomLoads,
    ::testing::Values(RomCase{"program byte", 0x80010000u, 0xBFC00000u, 1, 6},
                      RomCase{"program half", 0x80010000u, 0xBFC00002u, 2, 12},
                      RomCase{"program word, cached mirror", 0x80123450u, 0x9FC00100u, 4, 24},
                      RomCase{"kernel code in the rom", 0xBFC01234u, 0xBFC0A000u, 4, 0},
                      RomCase{"kernel code in low ram", 0x80000F00u, 0xBFC0A000u, 4, 0},
                      RomCase{"the boot rom's shell", 0x80030078u, 0xBFC0B0B0u, 1, 0}));

TEST_F(LoadTiming, ScratchpadChargesNothingAndInstallsNoOverlap) {
  ctx_.load_overlap[0] = 1;  // the instruction's own cycle is absorbed
  // Without the preset countdown this load would cost 1, as in the scratchpad case of
  // TimingSwitches.
  EXPECT_EQ(cost(psx_bus_load32_timed, 0x1F800010u, 9), 0u);
  EXPECT_EQ(ctx_.pending_load_overlap, 0u);
  EXPECT_EQ(ctx_.pending_load_reg, 9);
}

TEST_F(LoadTiming, BackToBackRamLoadsOverlap) {
  EXPECT_EQ(cost(psx_bus_load32_timed, 0x80000100u, 8), 8u);  // 1 + 5 + 2
  // The next load is charged 1 + 5; its access ends r8's overlap at once.
  EXPECT_EQ(cost(psx_bus_load32_timed, 0x80000104u, 9), 6u);
  // The second load has moved r8 from pending to last loaded, and r9 is now the pending one.
  EXPECT_EQ(ctx_.last_load_reg, 8);
  EXPECT_EQ(ctx_.load_overlap[8], 0);
  EXPECT_EQ(ctx_.pending_load_reg, 9);
}

TEST_F(LoadTiming, FollowingInstructionsRunInTheShadowOfTheLoad) {
  cost(psx_bus_load32_timed, 0x80000100u, 8);
  const uint64_t t0 = psx_sched_now();
  psx_cpu_tick(&ctx_, 0);  // installs r8's countdown of 5 and is charged
  EXPECT_EQ(ctx_.load_overlap[8], 5);
  for (int i = 0; i < 5; ++i) psx_cpu_tick(&ctx_, 0);  // absorbed
  // Flush before reading the clock, so that ticked cycles not yet passed to the scheduler are
  // counted.
  psx_cpu_flush_cycles();
  EXPECT_EQ(psx_sched_now() - t0, 1u);
  // The countdown of 5 (base 2 + RAM wait 3) is used up, so this tick is charged again.
  psx_cpu_tick(&ctx_, 0);
  psx_cpu_flush_cycles();
  EXPECT_EQ(psx_sched_now() - t0, 2u);
}

// Unlike back-to-back loads into different registers, the second load here replaces the first
// one's target, so slot 0 is recorded as last loaded instead of r8.
TEST_F(LoadTiming, LoadIntoThePendingRegisterCancelsItsCountdownIntoSlotZero) {
  cost(psx_bus_load32_timed, 0x80000100u, 8);
  cost(psx_bus_load32_timed, 0x80000104u, 8);
  EXPECT_EQ(ctx_.load_overlap[8], 0);
  EXPECT_EQ(ctx_.last_load_reg, 0);
}

TEST_F(LoadTiming, TouchedRegistersLoseTheirOverlap) {
  ctx_.load_overlap[5] = 3;
  ctx_.load_overlap[6] = 4;
  // Bit n of the last argument marks register n as touched. Bits 5 and 0 are set, so r5 loses its
  // countdown while r6 keeps its 4.
  psx_bus_load_delay_step(&ctx_, 0x80000000u, 4, 7, (1u << 5) | 1u);
  EXPECT_EQ(ctx_.load_overlap[5], 0);
  EXPECT_EQ(ctx_.load_overlap[6], 4);
}

TEST_F(LoadTiming, DisabledLoadDelayOnlyLoads) {
  psx_cpu_load_delay_switch = 0;
  psx_bus_write32(0x80000200u, 0x600DF00Du);
  const uint64_t t0 = psx_sched_now();
  EXPECT_EQ(psx_bus_load32_timed(&ctx_, 0x80000200u, 8, 0), 0x600DF00Du);
  // Memory is little-endian, so the byte at offset 3 is the top one, 0x60.
  EXPECT_EQ(psx_bus_load8_timed(&ctx_, 0x80000203u, 8, 0), 0x60u);
  EXPECT_EQ(psx_bus_load32_waited(&ctx_, 0x80000200u), 0x600DF00Du);
  EXPECT_EQ(psx_sched_now(), t0);
  EXPECT_EQ(ctx_.pending_load_reg, 32);
}

TEST_F(LoadTiming, TimedLoadsReturnTheBusValue) {
  psx_bus_write32(0x80000300u, 0x89ABCDEFu);
  psx_irq_set_registers(0x5u, 0);
  EXPECT_EQ(psx_bus_load32_timed(&ctx_, 0x80000300u, 8, 0), 0x89ABCDEFu);
  EXPECT_EQ(psx_bus_load16_timed(&ctx_, 0x80000302u, 8, 0), 0x89ABu);
  // RAM repeats every 2 MB, so 0x80200301 reads the byte at 0x80000301, the second lowest of the
  // word.
  EXPECT_EQ(psx_bus_load8_timed(&ctx_, 0x80200301u, 8, 0), 0xCDu);
  EXPECT_EQ(psx_bus_load8_timed(&ctx_, 0x1F801070u, 8, 0), 0x5u);
  EXPECT_EQ(psx_bus_load32_waited(&ctx_, 0x1F801070u), 0x5u);
}

// This load has no target register, so it leaves nothing pending. It costs 6 cycles where a timed
// RAM load costs 8.
TEST_F(LoadTiming, GteWordLoadChargesTheWaitPartWithBaseOne) {
  EXPECT_EQ(psx_sched_now(), 0u);
  psx_bus_load32_waited(&ctx_, 0x80000000u);
  EXPECT_EQ(psx_sched_now(), 1u + 3u + 2u);
  EXPECT_EQ(ctx_.pending_load_reg, 32);
}

struct SwitchCase {
  const char* name;
  const char* mmio_wait;
  const char* poll_proof;
  uint32_t address;
  uint64_t cycles;
};
class TimingSwitches : public LoadTiming, public ::testing::WithParamInterface<SwitchCase> {
 protected:
  void TearDown() override {
    unsetenv("PSX_MMIO_WAIT");
    unsetenv("PSX_POLL_PROOF");
    // Dropping the remembered settings after unsetting the variables keeps this case's values out
    // of later tests.
    psx_bus_timing_forget_env();
    LoadTiming::TearDown();
  }
};
TEST_P(TimingSwitches, ChangeOnlyTheirRegions) {
  const SwitchCase c = GetParam();
  setenv("PSX_MMIO_WAIT", c.mmio_wait, 1);
  setenv("PSX_POLL_PROOF", c.poll_proof, 1);
  // Must follow both setenv calls and precede the load, so that the load works from the new
  // values.
  psx_bus_timing_forget_env();
  EXPECT_EQ(cost(psx_bus_load32_timed, c.address, 8), c.cycles) << c.name;
}
// With the MMIO wait off, the SPU word drops from 41 cycles to 1 + 2 + 2 = 5. The poll proof value
// of 10 is added to the RAM load only, giving 18.
INSTANTIATE_TEST_SUITE_P(
    Env, TimingSwitches,
    ::testing::Values(SwitchCase{"poll proof on ram", "1", "10", 0x80000100u, 8u + 10u},
                      SwitchCase{"poll proof spares scratchpad", "1", "10", 0x1F800100u, 1u},
                      SwitchCase{"poll proof spares i/o", "1", "10", 0x1F801070u, 6u},
                      SwitchCase{"mmio wait off", "0", "0", 0x1F801C00u, 5u},
                      SwitchCase{"mmio wait off keeps ram", "0", "", 0x80000100u, 8u}));

TEST_F(LoadTiming, CycleScaleAppliesToEveryCharge) {
  psx_cycle_scale = 0x8000;  // half speed
  EXPECT_EQ(cost(psx_bus_load32_timed, 0x80000100u, 8), 4u);  // 8 cycles scaled by 1/2
}

}  // namespace
