// Executed-code bitmaps: one bit per RAM word that ran (delay slots
// included), one per 4 KiB page; words jumped over stay clear, and after a
// clear the words that run again are marked again (the overlay capture
// clears and re-reads them between captures). Both through the run loop's
// fast path and through the general executor.
#include <gtest/gtest.h>

#include "core/dispatch.h"
#include "interp_harness.h"
#include "interp_links.h"

using namespace mips;

namespace {

constexpr uint32_t kCode = 0x80010000;
constexpr uint32_t kFar = 0x80023000;  // another page

bool word_bit(uint32_t addr) {
  const uint32_t* bits = psx_interp_exec_word_bits();
  const uint32_t w = (addr & 0x1FFFFFFF) >> 2;
  return bits && ((bits[w >> 5] >> (w & 31)) & 1);
}
bool page_bit(uint32_t addr) {
  const uint32_t p = (addr & 0x1FFFFFFF) >> 12;
  return (psx_interp_exec_page_bits()[p >> 5] >> (p & 31)) & 1;
}

class ExecutedBits : public ::testing::TestWithParam<bool> {};

TEST_P(ExecutedBits, MarkRunWordsOnlyAndMarkAgainAfterAClear) {
  InterpHarness h;
  psx_interp_fast_enabled = GetParam() ? 1 : 0;
  psx_sched_deadline = ~0ull;
  // A loop that skips one word each round, calls a leaf on another page,
  // and runs 8 rounds.
  h.place(kCode, {
                     addiu(t0, t0, 1),     // 0  loop:
                     beq(zero, zero, 2),   // 1
                     nop,                  // 2  delay slot
                     addiu(t1, t1, 1),     // 3  skipped
                     jal(kFar),            // 4
                     nop,                  // 5
                     bne(t0, t5, -7),      // 6
                     nop,                  // 7
                     jr(ra),               // 8
                     nop,                  // 9
                     addiu(t2, t2, 1),     // 10 never reached
                 });
  h.place(kFar, {jr(ra), addiu(t3, t3, 1)});
  h.ctx.gpr[t5] = 8;
  psx_interp_exec_bits_clear();
  uint32_t pc = kCode;
  h.ctx.gpr[ra] = 0;
  // Run until the loop's end (the call changed ra, so it stops there).
  for (int i = 0; i < 64 && pc != 0; ++i) {
    ASSERT_TRUE(psx_dispatch(&h.ctx, pc, kCode + 4 * 8));
    pc = h.ctx.pc;
    if (pc == kCode + 4 * 8) break;
  }
  for (uint32_t i : {0u, 1u, 2u, 4u, 5u, 6u, 7u}) EXPECT_TRUE(word_bit(kCode + 4 * i)) << "word " << i;
  for (uint32_t i : {3u, 8u, 9u, 10u}) EXPECT_FALSE(word_bit(kCode + 4 * i)) << "word " << i;
  EXPECT_TRUE(word_bit(kFar));
  EXPECT_TRUE(word_bit(kFar + 4));
  EXPECT_TRUE(page_bit(kCode));
  EXPECT_TRUE(page_bit(kFar));
  EXPECT_FALSE(page_bit(kFar + 0x1000));

  // Cleared, then only the leaf runs again: only its words come back.
  psx_interp_exec_bits_clear();
  EXPECT_FALSE(word_bit(kCode));
  EXPECT_FALSE(page_bit(kFar));
  h.ctx.gpr[ra] = 0;
  ASSERT_TRUE(psx_dispatch(&h.ctx, kFar, 0));
  EXPECT_TRUE(word_bit(kFar));
  EXPECT_TRUE(word_bit(kFar + 4));
  EXPECT_TRUE(page_bit(kFar));
  EXPECT_FALSE(word_bit(kCode));
  EXPECT_FALSE(page_bit(kCode));

  // And the loop once more after another clear: every word it runs.
  psx_interp_exec_bits_clear();
  h.ctx.gpr[t0] = 0;
  pc = kCode;
  for (int i = 0; i < 64 && pc != 0; ++i) {
    ASSERT_TRUE(psx_dispatch(&h.ctx, pc, kCode + 4 * 8));
    pc = h.ctx.pc;
    if (pc == kCode + 4 * 8) break;
  }
  for (uint32_t i : {0u, 1u, 2u, 4u, 5u, 6u, 7u}) EXPECT_TRUE(word_bit(kCode + 4 * i)) << "again, word " << i;
  EXPECT_FALSE(word_bit(kCode + 12));
  psx_interp_fast_enabled = 1;
}

INSTANTIATE_TEST_SUITE_P(Interp, ExecutedBits, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "FastPath" : "GeneralExecutor");
                         });

// Clearing the evidence of some pages only (the capture store does so for
// RAM a load is about to overwrite): other pages keep theirs, and code of
// the cleared pages that runs again is marked again.
TEST(EvidenceRange, ClearedPagesAloneAreForgottenAndMarkAgain) {
  InterpHarness h;
  psx_sched_deadline = ~0ull;
  h.place(kCode, {jal(kFar), nop, jr(ra), nop});
  h.place(kFar, {jr(ra), addiu(t3, t3, 1)});
  psx_interp_exec_bits_clear();
  h.ctx.gpr[ra] = 0;
  ASSERT_TRUE(psx_dispatch(&h.ctx, kCode, kCode + 8));
  ASSERT_TRUE(word_bit(kCode));
  ASSERT_TRUE(word_bit(kFar));

  psx_interp_exec_bits_clear_range(kFar & 0x1FFFFFFF, 8);
  EXPECT_FALSE(word_bit(kFar));
  EXPECT_FALSE(word_bit(kFar + 4));
  EXPECT_FALSE(page_bit(kFar));
  EXPECT_TRUE(word_bit(kCode));
  EXPECT_TRUE(page_bit(kCode));

  h.ctx.gpr[ra] = 0;
  ASSERT_TRUE(psx_dispatch(&h.ctx, kFar, 0));
  EXPECT_TRUE(word_bit(kFar)) << "marked again after the clear";
  EXPECT_TRUE(page_bit(kFar));
}

TEST(EvidenceRange, DispatchEntryBitsClearByRange) {
  InterpHarness h;
  h.place(kCode, {jr(ra), nop});
  h.place(kFar, {jr(ra), nop});
  h.ctx.gpr[ra] = 0;
  ASSERT_TRUE(psx_dispatch(&h.ctx, kCode, 0));
  ASSERT_TRUE(psx_dispatch(&h.ctx, kFar, 0));
  auto entry = [](uint32_t pc, int seg) {
    const uint32_t* b = psx_dispatch_entry_bitmap(seg);
    const uint32_t phys = pc & 0x1FFFFFFF;
    return b && ((b[phys >> 7] >> ((phys >> 2) & 31)) & 1);
  };
  if (!entry(kCode, 0) || !entry(kFar, 0)) GTEST_SKIP() << "the dispatcher records no entries here";
  psx_dispatch_entry_bits_clear(kFar & 0x1FFFFFFF, 4096);
  EXPECT_FALSE(entry(kFar, 0));
  EXPECT_FALSE(entry(kFar, 2));
  EXPECT_TRUE(entry(kCode, 0));
  EXPECT_TRUE(entry(kCode, 2));
}

}  // namespace
