// The generated-code helpers: per-instruction timing with the load-overlap
// model, the RAM fast-path loads, the unaligned merges, and the charge
// batching with its limits.
#include "core_test_support.h"

using coretest::GuestMemory;

namespace {

// Gives each case a freshly reset scheduler and its own guest RAM. reset_timing_state leaves the
// deadline at ~0, so charges run no device events until a case lowers it. init_context points the
// global RAM base at mem, which therefore has to live as long as ctx is used.
class CpuHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    coretest::reset_timing_state();
    coretest::init_context(&ctx, &mem);
  }
  // Includes charges still waiting in a batch or in the accumulator, which psx_cycle_count alone
  // does not show until they are committed.
  uint64_t now() const { return psx_sched_now(); }
  PsxCpuContext ctx;
  GuestMemory mem;
};

TEST_F(CpuHelpers, TickChargesOneCycleWithoutOverlap) {
  for (int i = 0; i < 10; ++i) psx_cpu_tick(&ctx, 0x1);
  EXPECT_EQ(now(), 10u);
}

TEST_F(CpuHelpers, LoadOverlapHidesFiveIndependentInstructions) {
  psx_cpu_tick(&ctx, 0);                                 // 1
  (void)psx_cpu_load32(&ctx, 0x80001000, 2, 1u << 4);  // tick 1 + access 7 (no load pending)
  EXPECT_EQ(now(), 9u);
  psx_cpu_tick(&ctx, 0);  // charged; installs r2's countdown of 5
  EXPECT_EQ(now(), 10u);
  EXPECT_EQ(ctx.load_overlap[2], 5);
  // The clock stands at 10 and the countdown at 5, so these five ticks are absorbed and the sixth
  // moves it to 11.
  for (int i = 0; i < 5; ++i) psx_cpu_tick(&ctx, 0);
  EXPECT_EQ(now(), 10u) << "five independent instructions run inside the load";
  psx_cpu_tick(&ctx, 0);
  EXPECT_EQ(now(), 11u);
}

TEST_F(CpuHelpers, TouchingTheLoadedRegisterEndsTheOverlap) {
  (void)psx_cpu_load32(&ctx, 0x80001000, 2, 0);
  psx_cpu_tick(&ctx, 0);
  const uint64_t before = now();
  psx_cpu_tick(&ctx, 1u << 2);  // reads r2: absorbed, then the countdown is dropped
  EXPECT_EQ(now(), before);
  EXPECT_EQ(ctx.load_overlap[2], 0);
  psx_cpu_tick(&ctx, 0);
  EXPECT_EQ(now(), before + 1) << "the instruction after the touch is charged";
}

TEST_F(CpuHelpers, BackToBackLoadsAndSameDestination) {
  (void)psx_cpu_load32(&ctx, 0x80001000, 2, 0);
  EXPECT_EQ(now(), 8u);  // 1 + 7
  (void)psx_cpu_load32(&ctx, 0x80001004, 3, 0);
  EXPECT_EQ(now(), 8u + 1 + 5) << "a load right after a load pays 5 for its access";
  // The second load leaves r2 without a countdown and makes r3 the pending register. The clock now
  // stands at 8 + 1 + 5 = 14.
  EXPECT_EQ(ctx.load_overlap[2], 0);
  EXPECT_EQ(ctx.pending_load_reg, 3);

  // Same destination as the pending load: the older countdown goes to slot
  // 0, never to the register, and the access costs 5.
  const uint64_t t = now();
  (void)psx_cpu_load16(&ctx, 0x80001008, 3, 0);
  EXPECT_EQ(ctx.last_load_reg, 0);
  EXPECT_EQ(ctx.load_overlap[3], 0);
  EXPECT_EQ(now(), t + 1 + 5);
}

TEST_F(CpuHelpers, FastPathReadsRamThroughTheMirrorMask) {
  const uint32_t w = 0xCAFEF00D;
  std::memcpy(&mem.ram[0x1234 & ~3u], &w, 4);
  EXPECT_EQ(psx_cpu_load32(&ctx, 0x80001234 & ~3u, 2, 0), w);
  // The segment bits go first, 0xA0601234 to 0x00601234, then the 2 MiB mask 0x1FFFFF leaves
  // 0x1234, the word written above.
  EXPECT_EQ(psx_cpu_load32(&ctx, 0xA0601234 & ~3u, 2, 0), w) << "RAM mirror at 6 MiB, KSEG1";
  // Guest memory is little-endian, so the halfword at offset 2 is the upper half of the word.
  EXPECT_EQ(psx_cpu_load16(&ctx, 0x00001236, 2, 0), 0xCAFEu);
  EXPECT_EQ(psx_cpu_load16(&ctx, 0x00001234, 2, 0), 0xF00Du);
}

TEST_F(CpuHelpers, LoadDelaySwitchOffChargesNothing) {
  psx_cpu_load_delay_switch = 0;
  (void)psx_cpu_load32(&ctx, 0x80001000, 2, 0);
  (void)psx_cpu_load16(&ctx, 0x80001000, 2, 0);
  EXPECT_EQ(now(), 0u);
  EXPECT_EQ(ctx.pending_load_reg, PSX_REG_NONE);
}

TEST_F(CpuHelpers, UnalignedLoadAndStoreMerges) {
  // With load timing off, the lwl and lwr calls charge nothing, so the zero clock at the end also
  // speaks for the stores.
  psx_cpu_load_delay_switch = 0;
  const uint32_t mw = 0x44332211, old = 0xAABBCCDD, v = 0x88776655;
  std::memcpy(&mem.ram[0x2000], &mw, 4);
  struct Case {
    uint32_t off, lwl, lwr, swl, swr;
  };
  // Expected results by byte offset within the word. At offset 1, lwl gives mw << 16 over the low
  // half of old, 0x2211CCDD, and lwr gives mw >> 8 under the top byte of old, 0xAA443322. The
  // stores mirror this: swl puts v >> 16 in the low half, 0x44338877, and swr puts v << 8 above
  // the lowest byte, 0x77665511.
  const Case cases[] = {
      {0, 0x11BBCCDD, 0x44332211, 0x44332288, 0x88776655},
      {1, 0x2211CCDD, 0xAA443322, 0x44338877, 0x77665511},
      {2, 0x332211DD, 0xAABB4433, 0x44887766, 0x66552211},
      {3, 0x44332211, 0xAABBCC44, 0x88776655, 0x55332211},
  };
  for (const Case& c : cases) {
    const uint32_t a = 0x80002000 + c.off;
    EXPECT_EQ(psx_cpu_lwl(&ctx, a, old, 2, 0), c.lwl) << c.off;
    EXPECT_EQ(psx_cpu_lwr(&ctx, a, old, 2, 0), c.lwr) << c.off;
    // Each store changes the word, so it is put back before the next one; otherwise the expected
    // merge would start from the wrong bytes.
    std::memcpy(&mem.ram[0x2000], &mw, 4);
    psx_cpu_swl(&ctx, a, v);
    EXPECT_EQ(mem.rd32(0x2000), c.swl) << c.off;
    std::memcpy(&mem.ram[0x2000], &mw, 4);
    psx_cpu_swr(&ctx, a, v);
    EXPECT_EQ(mem.rd32(0x2000), c.swr) << c.off;
    std::memcpy(&mem.ram[0x2000], &mw, 4);
  }
  EXPECT_EQ(now(), 0u) << "store merges charge no load timing";
}

// ---- Batching --------------------------------------------------------------------

TEST_F(CpuHelpers, BatchOpensWithLimitFromDeadline) {
  struct Case {
    uint64_t deadline_ahead;  // 0 = deadline already reached
    uint32_t expected_limit;
  };
  // A far deadline is capped at 64 cycles, a deadline 30 cycles away gives a limit of 30, and a
  // reached one lets nothing wait.
  const Case cases[] = {{1000, 64}, {30, 30}, {0, 1}};
  for (const Case& c : cases) {
    coretest::reset_timing_state();
    psx_cycle_count = 5000;
    psx_sched_deadline = c.deadline_ahead ? 5000 + c.deadline_ahead : 4000;
    if (c.expected_limit == 1) {
      // Every charge commits at once.
      psx_cpu_add_cycles(1);
      EXPECT_EQ(psx_sched_pending, 0u);
      EXPECT_EQ(psx_cycle_count, 5001u);
      continue;
    }
    psx_cpu_add_cycles(1);
    EXPECT_EQ(psx_sched_pending, 1u);
    EXPECT_EQ(psx_sched_pending_limit, c.expected_limit);
    // One cycle is already pending, so this brings the batch to one below the limit: 1 + 28 = 29
    // when the limit is 30.
    psx_cpu_add_cycles(c.expected_limit - 2);
    EXPECT_EQ(psx_sched_pending, c.expected_limit - 1) << "below the limit the batch grows";
    EXPECT_EQ(psx_cycle_count, 5000u);
    psx_cpu_add_cycles(1);
    EXPECT_EQ(psx_sched_pending, 0u) << "reaching the limit commits";
    EXPECT_EQ(psx_cycle_count, 5000u + c.expected_limit);
  }
}

TEST_F(CpuHelpers, ChargeAtReachedDeadlineCommitsImmediately) {
  psx_cycle_count = 100;
  psx_sched_deadline = 100;
  psx_cpu_add_cycles(3);
  EXPECT_EQ(psx_sched_pending, 0u);
  EXPECT_GE(psx_cycle_count, 103u);
}

TEST_F(CpuHelpers, NestedChargesBatchWithoutLimitUntilFlush) {
  psx_sched_deadline = 10;
  // While the nest depth is raised, the deadline of 10 does not bound the batch, and all 1000
  // cycles stay pending.
  psx_sched_nest_depth = 1;
  for (int i = 0; i < 1000; ++i) psx_cpu_add_cycles(1);
  EXPECT_EQ(psx_sched_pending, 1000u);
  EXPECT_EQ(psx_cycle_count, 0u);
  EXPECT_EQ(psx_sched_now(), 1000u);
  psx_sched_nest_depth = 0;
  psx_cpu_flush_cycles();
  EXPECT_EQ(psx_sched_pending, 0u);
  EXPECT_EQ(psx_cycle_count, 1000u);
}

TEST_F(CpuHelpers, BatchOverflowCommitsOldBatchFirst) {
  psx_sched_nest_depth = 1;
  psx_sched_pending = 0xFFFFFFF0u;
  // In 32 bits 0xFFFFFFF0 + 0x20 would wrap to 0x10 and lose 2^32 cycles, so the old batch has to
  // reach the 64-bit counter first.
  psx_cpu_add_cycles(0x20);
  EXPECT_EQ(psx_sched_pending, 0u);
  EXPECT_EQ(psx_cycle_count, 0xFFFFFFF0ull + 0x20);

  // The commit folds the batch the same way.
  psx_sched_pending = 0xFFFFFFFFu;
  // The same wrap threatens here: 0xFFFFFFFF + 2 would become 1 if it were added in 32 bits.
  psx_cpu_commit_cycles(2);
  EXPECT_EQ(psx_cycle_count, 0xFFFFFFF0ull + 0x20 + 0xFFFFFFFFull + 2);
}

TEST_F(CpuHelpers, AccumulatorAbsorbsUntilItsCap) {
  uint32_t acc = 0x0FFFFFF0;
  psx_sched_countdown = &acc;
  psx_cpu_add_cycles(0x0F);
  EXPECT_EQ(acc, 0x0FFFFFFFu) << "up to 0x0FFFFFFF stays in the accumulator";
  EXPECT_EQ(psx_cycle_count, 0u);
  acc = 0x0FFFFFF0;
  // The sum 0x10000010 would pass the cap, so the old 0x0FFFFFF0 is committed and the accumulator
  // starts again with just the new 0x20.
  psx_cpu_add_cycles(0x20);
  EXPECT_EQ(psx_cycle_count, 0x0FFFFFF0u);
  EXPECT_EQ(acc, 0x20u);
  EXPECT_EQ(psx_sched_countdown, &acc);
  EXPECT_EQ(psx_sched_now(), 0x0FFFFFF0u + 0x20);
  psx_cpu_flush_cycles();
  EXPECT_EQ(acc, 0u);
  EXPECT_EQ(psx_sched_countdown, &acc);
  EXPECT_EQ(psx_cycle_count, 0x10000010u);
  // acc is a local variable, so the global pointer to it must be cleared before the case returns.
  psx_sched_countdown = nullptr;
}

TEST_F(CpuHelpers, ScaledChargesCarryTheFraction) {
  psx_sched_set_guest_cycle_scale(3);  // 0x5555 per cycle
  for (int i = 0; i < 3; ++i) psx_cpu_add_cycles(1);
  EXPECT_EQ(psx_cycle_count, 0u) << "three thirds (0xFFFF) are still below one cycle";
  // 0xFFFF + 0x5555 = 0x15554, which is one whole cycle and a carried fraction of 0x5554.
  psx_cpu_add_cycles(1);
  EXPECT_EQ(psx_cycle_count, 1u);
  EXPECT_EQ(psx_sched_pending, 0u) << "the scaled path never batches";
  psx_cpu_add_cycles(300);
  // 300 * 0x5555 plus the carried 0x5554 is 6575344, or 100 whole cycles, so the counter ends at
  // 101.
  EXPECT_EQ(psx_cycle_count, 1u + (300u * 0x5555 + 0x5554) / 0x10000);
}

TEST_F(CpuHelpers, DeadlineZeroRunsEventsOnTheNextCharge) {
  coretest::FakeBank bank;
  coretest::install_fakes(&bank);
  psx_sched_deadline = 0;
  psx_cpu_add_cycles(1);
  EXPECT_EQ(psx_sched_synced_cycle(), 1u);
  // The fakes have no event due, yet they are still advanced by the elapsed time, and fake_advance
  // is what writes this log.
  EXPECT_FALSE(bank.log.empty());
  EXPECT_GT(psx_sched_deadline, psx_cycle_count);
}

}  // namespace
