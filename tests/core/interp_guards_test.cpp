// Instruction-cache costs, the dispatcher's guards (recursion, instruction
// guard, starvation) and the interpreted-range argument checks.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdlib>
#include <string>

#include "core/dirty_logs.h"
#include "core/precise.h"
#include "diag/diag.h"
#include "interp_harness.h"
#include "interp_links.h"

using namespace mips;

namespace {

// Cycles charged by one fetch through the cache model.
uint32_t fetch_cost(PsxCpuContext* ctx, uint32_t pc) {
  psx_cpu_flush_cycles();
  const uint64_t before = psx_cycle_count;
  psx_icache_fetch(ctx, pc);
  psx_cpu_flush_cycles();
  return (uint32_t)(psx_cycle_count - before);
}

TEST(InterpIcache, RefillCostsFollowTheWordInTheLine) {
  unsetenv("PSX_ICACHE");
  InterpHarness h;
  psx_sched_deadline = ~0ull;
  struct Step {
    uint32_t pc, cost;
  };
  // Word 3 of a line refills only itself (4 cycles); word 0 refills all four
  // (7); then both hit. Uncached KSEG1 fetches always cost 4.
  const Step steps[] = {{0x8001E05C, 4}, {0x8001E050, 7}, {0x8001E05C, 0}, {0x8001E054, 0},
                        {0xBFC00000, 4}, {0xBFC00000, 4}, {0x8001E068, 5}, {0x8001E064, 6}};
  for (const Step& s : steps) EXPECT_EQ(fetch_cost(&h.ctx, s.pc), s.cost) << std::hex << s.pc;
}

TEST(InterpIcache, IsolatedStoresInvalidateOrTagTest) {
  unsetenv("PSX_ICACHE");
  InterpHarness h;
  psx_sched_deadline = ~0ull;
  fetch_cost(&h.ctx, 0x80020000);  // line fully valid
  ASSERT_EQ(fetch_cost(&h.ctx, 0x8002000C), 0u);
  // Cache control 0x804: code cache enabled, tag-test mode: value bits pick
  // the valid words (here word 1 only).
  EXPECT_EQ(psx_icache_isolated_store(0x804, 0x80020000, 0x2), 0x80020000u);
  EXPECT_EQ(fetch_cost(&h.ctx, 0x80020004), 0u);
  EXPECT_EQ(fetch_cost(&h.ctx, 0x8002000C), 4u);
  // Without tag-test a store of 0 invalidates the whole line.
  psx_icache_isolated_store(0x800 | 1, 0x80020000, 0);
  EXPECT_EQ(fetch_cost(&h.ctx, 0x80020004), 6u);
}

TEST(InterpIcache, SwitchedOffChargesNothing) {
  setenv("PSX_ICACHE", "0", 1);
  InterpHarness h;
  psx_sched_deadline = ~0ull;
  EXPECT_EQ(fetch_cost(&h.ctx, 0x8001E050), 0u);
  EXPECT_EQ(fetch_cost(&h.ctx, 0xBFC00000), 0u);
  unsetenv("PSX_ICACHE");
  psx_icache_init();
}

std::jmp_buf g_halt_jump;
std::string g_halt_text;
void halt_hook(const char* text) {
  g_halt_text = text;
  std::longjmp(g_halt_jump, 1);
}

TEST(InterpDispatch, RecursionLimitFromTheEnvironment) {
  struct Case {
    const char* value;
    int32_t limit;
  };
  const Case cases[] = {{nullptr, 256}, {"", 256}, {"10", 32}, {"33", 33}, {"500", 500}};
  for (const Case& c : cases) {
    if (c.value)
      setenv("PSX_RECURSION_LIMIT", c.value, 1);
    else
      unsetenv("PSX_RECURSION_LIMIT");
    psx_dispatch_init();
    EXPECT_EQ(psx_dispatch_recursion_limit(), c.limit) << (c.value ? c.value : "unset");
  }
  unsetenv("PSX_RECURSION_LIMIT");
}

TEST(InterpDispatch, RecursionGuardTripsOnce) {
  InterpHarness h;
  h.place(0x80010000, {jr(ra), nop});
  crash_set_halt_hook(halt_hook);
  psx_bios_dispatch_depth = 300;
  g_halt_text.clear();
  if (setjmp(g_halt_jump) == 0) psx_dispatch(&h.ctx, 0x80010000, 0);
  EXPECT_NE(g_halt_text.find("dispatch recursion guard tripped"), std::string::npos);
  EXPECT_EQ(psx_dispatch_recursion_tripped(), 1);
  // Checked once per run: the next deep dispatch goes ahead.
  g_halt_text.clear();
  EXPECT_TRUE(psx_dispatch(&h.ctx, 0x80010000, 0));
  EXPECT_TRUE(g_halt_text.empty());
  psx_bios_dispatch_depth = 0;
  crash_set_halt_hook(nullptr);
}

TEST(InterpDispatch, EndlessLoopYieldsAtTheInstructionGuard) {
  InterpHarness h;
  psx_sched_deadline = ~0ull;
  // loop: addiu t0,1; j loop; nop
  h.place(0x80010000, {addiu(t0, t0, 1), j(0x80010000), nop});
  const uint64_t before = psx_interp_insn_count();
  ASSERT_TRUE(psx_dispatch(&h.ctx, 0x80010000, 0));
  const uint64_t ran = psx_interp_insn_count() - before;
  EXPECT_GE(ran, 1000000u);
  EXPECT_LE(ran, 1000002u);
  EXPECT_EQ(psx_dispatch_counters().guard_yields, 1u);
  // The yield hands back the pc that runs next, and the loop state is intact.
  EXPECT_TRUE(h.ctx.pc == 0x80010000u || h.ctx.pc == 0x80010004u) << std::hex << h.ctx.pc;
  EXPECT_GT(h.ctx.gpr[t0], 300000u);
}

TEST(InterpDispatch, NonExecutableTargetsAreRefused) {
  InterpHarness h;
  h.place(0x80010000, {0xFFFFFFFF});
  // Text image 0x10000..0x20000 (the guard holds it), overlay floor 0x40000:
  // 0x20000..0x40000 is the gap, where no code was loaded as such.
  static uint8_t image[0x10000];
  psx_mem_set_text_region(0x10000, 0x40000);
  psx_mem_text_guard_arm(0x10000, image, sizeof image);
  h.place(0x80030000, {jr(ra), nop});
  const uint32_t targets[] = {0x80010000, 0x1F801000, 0xFFFE0130, 0x80030000, 0xA0030000};
  for (uint32_t t : targets) {
    h.ctx.pc = 0x12345678;
    EXPECT_FALSE(psx_dispatch(&h.ctx, t, 0)) << std::hex << t;
    EXPECT_EQ(h.ctx.pc, 0x12345678u) << "context untouched for " << std::hex << t;
  }
  EXPECT_EQ(psx_mem_code_dirty(0x80030000), 0) << "a refused word is not marked";
  // The same code in dirty RAM (loaded by DMA, say) runs; in clean text its
  // word is plausible and counts as code written by the host from then on.
  psx_mem_mark_dirty(0x30000, 4);
  const uint64_t logged = psx_dirty_block_log(nullptr);
  h.ctx.gpr[ra] = 0;
  h.ctx.gpr[a0] = 0x1234;
  EXPECT_TRUE(psx_dispatch(&h.ctx, 0x80030000, 0));
  PsxDirtyBlockRecord last{};
  EXPECT_EQ(psx_dirty_block_log(&last), logged + 1) << "an entry into dirty code is logged";
  EXPECT_EQ(last.target, 0x80030000u);
  EXPECT_EQ(last.a0, 0x1234u);
  h.place(0x80018000, {jr(ra), nop});
  ASSERT_EQ(psx_mem_code_dirty(0x80018000), 0);
  EXPECT_TRUE(psx_dispatch(&h.ctx, 0x80018000, 0));
  EXPECT_EQ(psx_mem_code_dirty(0x80018000), 1);
  psx_code_pages::reset();
  psx_mem_set_text_region(0, 0);
}

TEST(InterpDispatch, StopPcReachedSequentially) {
  InterpHarness h;
  h.place(0x80010000, {addiu(t0, zero, 1), addiu(t1, zero, 2), addiu(t2, zero, 3), jr(ra), nop});
  ASSERT_TRUE(psx_dispatch(&h.ctx, 0x80010000, 0x80010008));
  EXPECT_EQ(h.ctx.pc, 0x80010008u);
  EXPECT_EQ(h.ctx.gpr[t1], 2u);
  EXPECT_EQ(h.ctx.gpr[t2], 0u);
}

TEST(InterpRange, RefusesBadArguments) {
  InterpHarness h;
  struct Case {
    uint32_t start, end;
  };
  const Case cases[] = {{0x80010000, 0xA0010010}, {0x80010002, 0x80010010}, {0x80010010, 0x80010000}};
  for (const Case& c : cases) {
    EXPECT_EQ(psx_interp_run_range(&h.ctx, c.start, c.end, 100), 0);
    PsxRangeRunStats st{};
    psx_dispatch_window_run_stats(&st);
    EXPECT_EQ(st.status, 6u) << std::hex << c.start << " " << c.end;
  }
}

TEST(InterpRange, RunsToTheEndAndClearsTheWindow) {
  InterpHarness h;
  h.place(0x80010000, {addiu(t0, zero, 7), beq(zero, zero, 2), nop, addiu(t0, zero, 9), addiu(t1, t0, 1), nop});
  EXPECT_EQ(psx_interp_run_range(&h.ctx, 0x80010000, 0x80010014, 1000), 1);
  EXPECT_EQ(h.ctx.gpr[t0], 7u);
  EXPECT_EQ(h.ctx.gpr[t1], 8u);
  uint32_t lo = 1, hi = 1;
  psx_dispatch_get_interp_window(&lo, &hi);
  EXPECT_EQ(lo, 0u);
  EXPECT_EQ(hi, 0u);
}

}  // namespace
