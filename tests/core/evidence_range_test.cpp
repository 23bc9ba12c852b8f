// Clearing the executed-code and dispatch-entry evidence of some pages only
// (the overlay capture does so for RAM that a load is about to overwrite):
// other pages keep theirs, and code of the cleared pages that runs again is
// marked again.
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
