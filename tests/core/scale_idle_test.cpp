// Guest cycle scale with its RAM and mod gates, and the idle-skip detector
// on simulated polling loops.
#include "core_test_support.h"

namespace {

class Scale : public ::testing::Test {
 protected:
  void SetUp() override { coretest::reset_timing_state(); }
  void TearDown() override { psx_sched_scale_reset(); }
};

TEST_F(Scale, ScaleValuesAndClamping) {
  struct Case {
    uint32_t n, configured, scale;
  };
  const Case cases[] = {{0, 1, 0x10000}, {1, 1, 0x10000}, {2, 2, 0x8000}, {3, 3, 0x5555},
                        {7, 7, 0x2492},  {64, 64, 0x400}, {100, 64, 0x400}};
  for (const Case& c : cases) {
    psx_sched_set_guest_cycle_scale(c.n);
    EXPECT_EQ(psx_sched_guest_cycle_scale(), c.configured) << c.n;
    EXPECT_EQ(psx_cycle_scale, c.scale) << c.n;
  }
}

TEST_F(Scale, RemainderClearsWhenTheEffectiveScaleChanges) {
  psx_sched_set_guest_cycle_scale(3);
  psx_cycle_scale_rem = 0x1234;
  psx_sched_set_guest_cycle_scale(3);
  EXPECT_EQ(psx_cycle_scale_rem, 0x1234) << "unchanged scale keeps the fraction";
  psx_sched_set_guest_cycle_scale(4);
  EXPECT_EQ(psx_cycle_scale_rem, 0);
}

uint32_t g_ram_word = 0;
uint32_t gate_reader(uint32_t address, uint32_t size) {
  (void)address;
  return size == 4 ? g_ram_word : g_ram_word & ((1u << (size * 8)) - 1);
}

TEST_F(Scale, RamGateHoldsTheScaleUntilAllPredicatesHold) {
  psx_sched_set_ram_gate_reader(gate_reader);
  psx_sched_set_guest_cycle_scale(4);
  EXPECT_EQ(psx_cycle_scale, 0x4000u);
  ASSERT_EQ(psx_sched_add_ram_gate(0x80010000, 4, 0xFFFFFFFF, 7), 1);
  EXPECT_EQ(psx_cycle_scale, 0x10000u) << "the first predicate drops the scale at once";
  g_ram_word = 6;
  psx_sched_ram_gate_check();
  EXPECT_EQ(psx_sched_effective_scale(), 1u);
  g_ram_word = 7;
  psx_sched_ram_gate_check();
  EXPECT_EQ(psx_sched_effective_scale(), 4u);
  EXPECT_EQ(psx_cycle_scale, 0x4000u);
  psx_sched_clear_ram_gates();
  EXPECT_EQ(psx_sched_effective_scale(), 4u);
}

TEST_F(Scale, RamGatePredicatesAreValidated) {
  struct Case {
    uint32_t address, size;
    int32_t accepted;
  };
  const Case cases[] = {{0x80010000, 4, 1}, {0x80010001, 2, 0}, {0x00800000, 2, 0}, {0x80010002, 3, 0},
                        {0xA0010003, 1, 1}, {0x1F800000, 4, 0}, {0x801FFFFE, 2, 1}};
  for (const Case& c : cases) {
    psx_sched_clear_ram_gates();
    EXPECT_EQ(psx_sched_add_ram_gate(c.address, c.size, 0xFFFFFFFF, 0), c.accepted) << std::hex << c.address;
  }
  psx_sched_clear_ram_gates();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(psx_sched_add_ram_gate(0x80010000 + 4 * i, 4, ~0u, 0), 1);
  EXPECT_EQ(psx_sched_add_ram_gate(0x80010100, 4, ~0u, 0), 0) << "at most eight predicates";
}

TEST_F(Scale, ModGateAndSaveRestore) {
  psx_sched_set_guest_cycle_scale(2);
  psx_sched_set_mod_gate_armed(1);
  EXPECT_EQ(psx_sched_effective_scale(), 1u) << "armed and closed";
  EXPECT_EQ(psx_sched_mod_set_gate_open(1), 2u);
  EXPECT_EQ(psx_cycle_scale, 0x8000u);
  psx_cycle_scale_rem = 0x777;
  PsxSchedScaleRecord rec;
  psx_sched_scale_save(&rec);
  EXPECT_EQ(rec.scale_rem, 0x777u);
  EXPECT_EQ(rec.mod_gate_open, 1u);
  psx_sched_mod_set_gate_open(0);
  EXPECT_EQ(psx_cycle_scale, 0x10000u);
  EXPECT_EQ(psx_sched_scale_restore(&rec), 2u);
  EXPECT_EQ(psx_cycle_scale_rem, 0x777) << "the remainder survives when the scale is not 1";
  rec.mod_gate_open = 0;
  psx_sched_scale_restore(&rec);
  EXPECT_EQ(psx_cycle_scale_rem, 0) << "at scale 1 the remainder is dropped";
}

// ---- Idle skip ----------------------------------------------------------------------

class IdleSkip : public ::testing::Test {
 protected:
  void SetUp() override {
    coretest::reset_timing_state();
    coretest::init_context(&ctx, &mem);
    coretest::install_fakes(&bank);
    bank.dev[PSX_SCHED_SLOT_VBLANK].irq_bit = 1;  // VBlank counts for the skip even when masked
    psx_sched_set_idle_skip(1);
    psx_sched_idle_skip_init();
  }
  void TearDown() override {
    psx_sched_set_idle_skip(-1);
    for (int s = 0; s < PSX_SCHED_SLOT_COUNT; ++s) psx_sched_unregister_device(s);
  }
  // Visits the poll site `visits` times, `period` cycles apart, with r5
  // changed by `step` per visit. Returns the visit index (0-based) of the
  // first skip, or -1.
  int run_loop(int visits, uint32_t period, int32_t step, uint32_t site = 0x80012340) {
    for (int i = 0; i < visits; ++i) {
      const uint64_t skipped = psx_sched_idle_skip_stats().skips;
      psx_sched_idle_skip_check(&ctx, site);
      if (psx_sched_idle_skip_stats().skips != skipped) return i;
      psx_cycle_count += period;
      ctx.gpr[5] += static_cast<uint32_t>(step);
    }
    return -1;
  }
  PsxCpuContext ctx;
  coretest::GuestMemory mem;
  coretest::FakeBank bank;
};

TEST_F(IdleSkip, CountingDownByOneSkipsOnTheFourthMatchingVisit) {
  bank.dev[PSX_SCHED_SLOT_VBLANK].next = 10000;
  ctx.gpr[5] = 1000;
  // Visit 0 watches the site, visit 1 takes the snapshot, visit 2 forms the
  // pattern, visits 3 and 4 confirm it, visit 5 skips.
  EXPECT_EQ(run_loop(8, 100, -1), 5);
  const PsxIdleSkipStats st = psx_sched_idle_skip_stats();
  EXPECT_EQ(st.cycles_skipped, 10000u);
  EXPECT_EQ(st.last_period, 100u);
  EXPECT_EQ(ctx.gpr[5], 1000u - 5 - 100) << "the counter register moves by the skipped iterations";
}

TEST_F(IdleSkip, PatternsThatAreNotIdle) {
  struct Case {
    const char* what;
    uint32_t period;
    int32_t step;
    uint32_t event;
    bool skips;
  };
  const Case cases[] = {
      {"no register changes", 100, 0, 10000, true},
      {"counting down by two", 100, -2, 10000, false},
      {"counting up", 100, 1, 10000, false},
      {"period of exactly 32768", 32768, 0, 100000, true},
      {"period of 32769", 32769, 0, 100000, false},
      {"next event within one period", 100, 0, 50, false},
      {"skip beyond 1,200,000 cycles", 100, 0, 1300000, false},
  };
  for (const Case& c : cases) {
    SetUp();
    bank.dev[PSX_SCHED_SLOT_VBLANK].next = c.event;
    ctx.gpr[5] = 5000;
    EXPECT_EQ(run_loop(10, c.period, c.step) >= 0, c.skips) << c.what;
  }
}

TEST_F(IdleSkip, CounterRegisterLimitsTheSkip) {
  bank.dev[PSX_SCHED_SLOT_VBLANK].next = 10000;
  ctx.gpr[5] = 9;  // at the skip it holds 4: at most 3 iterations are skipped
  EXPECT_EQ(run_loop(6, 100, -1), 5);
  EXPECT_EQ(ctx.gpr[5], 1u);
  EXPECT_EQ(psx_sched_idle_skip_stats().cycles_skipped, 300u);
}

TEST_F(IdleSkip, MaskedSourcesDoNotCountButVBlankAlwaysDoes) {
  bank.dev[PSX_SCHED_SLOT_TIMERS].irq_bit = 1u << 4;
  bank.dev[PSX_SCHED_SLOT_TIMERS].next = 500;  // masked out (I_MASK is 0 here)
  bank.dev[PSX_SCHED_SLOT_VBLANK].next = 5000;
  ctx.gpr[5] = 77;
  EXPECT_EQ(run_loop(8, 100, 0), 5);
  EXPECT_EQ(psx_sched_idle_skip_stats().cycles_skipped, 5000u);
}

TEST_F(IdleSkip, SiteZeroOrDisabledDoesNothing) {
  bank.dev[PSX_SCHED_SLOT_VBLANK].next = 10000;
  EXPECT_EQ(run_loop(10, 100, 0, 0), -1);
  psx_sched_set_idle_skip(0);
  EXPECT_EQ(run_loop(10, 100, 0), -1);
}

}  // namespace
