// Mod memory arenas: allocation rules, guest access to the used part only,
// address translation for DMA and packet readers, the save-state blob and
// the render-pass page journal.
#include <cstring>
#include <vector>

#include "bus/bus.h"
#include "bus/mod_arena.h"
#include "bus_fixture.h"

using bus_test::BusTest;

namespace {

// Checks the two mod arenas of the bus, 1 MiB at 0x9F000000 and 8 MiB at 0x80800000. Each hands
// out blocks by moving its used size forward, and that size decides what bus accesses, address
// translation and saved states accept. The fixture empties both arenas before a test, so expected
// addresses can be constants. Tests allocate first, then store and load through the ordinary bus
// calls.
class ModArena : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    psx_mem_mod_reset();
  }
};

TEST_F(ModArena, AllocationAlignsAndBumps) {
  ASSERT_EQ(psx_mem_mod_used_exp1(), 0u);
  EXPECT_EQ(psx_mem_mod_alloc_exp1(10, 16), 0x9F000000u);
  // The first block ends at 10, which rounds up to 0x10 for the second; that one ends at 0x10 + 10
  // = 0x1A. The used size counts the gap between blocks but is not rounded up itself.
  EXPECT_EQ(psx_mem_mod_alloc_exp1(10, 16), 0x9F000010u);
  EXPECT_EQ(psx_mem_mod_used_exp1(), 0x1Au);
}

struct BadAlloc {
  uint32_t length, alignment;
};
class RefusedAllocation : public ModArena, public ::testing::WithParamInterface<BadAlloc> {};
TEST_P(RefusedAllocation, AnswersZeroAndChangesNothing) {
  const uint32_t used = psx_mem_mod_used_exp1();
  EXPECT_EQ(psx_mem_mod_alloc_exp1(GetParam().length, GetParam().alignment), 0u);
  EXPECT_EQ(psx_mem_mod_used_exp1(), used);
}
// In order: an alignment that is no power of two, a power of two above the 4096 granted in the
// journal test, an empty block, one byte more than the 1 MiB arena holds, and the largest 32-bit
// length.
INSTANTIATE_TEST_SUITE_P(Cases, RefusedAllocation,
                         ::testing::Values(BadAlloc{16, 3}, BadAlloc{16, 8192}, BadAlloc{0, 4},
                                           BadAlloc{0x100001, 4}, BadAlloc{0xFFFFFFFFu, 1}));

TEST_F(ModArena, ExtendedArenaTakesExactlyEightMegabytes) {
  ASSERT_EQ(psx_mem_mod_used_ext(), 0u);
  EXPECT_EQ(psx_mem_mod_alloc_ext(0x800000, 1), 0x80800000u);
  EXPECT_EQ(psx_mem_mod_alloc_ext(1, 1), 0u);
}

TEST_F(ModArena, WordAddressTranslationUsesTheArenaOnlyInsideItsUsedPart) {
  ASSERT_EQ(psx_mem_mod_used_ext(), 0u);
  // With nothing allocated the address falls back to the 2 MiB RAM mirror: 0x800103 loses the bits
  // above 0x1FFFFF and its two lowest bits, which leaves 0x100.
  EXPECT_EQ(psx_mem_word_addr(0x80800103u), 0x000100u);
  EXPECT_EQ(psx_mem_dma_word_addr(0x00800103u), 0x000100u);
  ASSERT_EQ(psx_mem_mod_alloc_ext(0x200, 4), 0x80800000u);
  EXPECT_EQ(psx_mem_word_addr(0x80800103u), 0x800100u);
  EXPECT_EQ(psx_mem_dma_word_addr(0x00800103u), 0x800100u);
  EXPECT_EQ(psx_mem_word_addr(0x808001FCu), 0x8001FCu);
  EXPECT_EQ(psx_mem_word_addr(0x80800200u), 0x000200u);  // past the used part: RAM
  // 0x100 + 0x100 ends exactly at the used size of 0x200 and passes; one byte more does not, and
  // an empty range is refused even at a valid start.
  EXPECT_EQ(psx_mem_mod_ext_range_ok(0x80800100u, 0x100u), 1);
  EXPECT_EQ(psx_mem_mod_ext_range_ok(0x80800100u, 0x101u), 0);
  EXPECT_EQ(psx_mem_mod_ext_range_ok(0x80800100u, 0u), 0);
}

TEST_F(ModArena, GuestSeesOnlyTheUsedPartOfEachArena) {
  ASSERT_EQ(psx_mem_mod_used_exp1(), 0u);
  const uint32_t a = psx_mem_mod_alloc_exp1(8, 4);
  ASSERT_EQ(a, 0x9F000000u);
  psx_bus_write32(a + 4, 0x01020304u);
  EXPECT_EQ(psx_bus_read32(0xBF000004u), 0x01020304u);
  EXPECT_EQ(psx_bus_read16(a + 6), 0x0102u);
  EXPECT_EQ(psx_bus_read8(a + 7), 0x01u);
  // A word that would cross the end of the used part is not an arena access.
  EXPECT_EQ(psx_bus_read32(a + 6), 0xFFFFFFFFu);
  EXPECT_EQ(psx_bus_read32(a + 8), 0xFFFFFFFFu);

  const uint32_t e = psx_mem_mod_alloc_ext(16, 4);
  ASSERT_EQ(e, 0x80800000u);
  psx_bus_write32(e + 12, 0xA5A5A5A5u);
  EXPECT_EQ(psx_bus_read32(0x00800000u + 12), 0xA5A5A5A5u);
  EXPECT_EQ(psx_bus_read32(e + 16), 0u);  // unmapped beyond the used part
  // Stores past the used part are dropped. Reading 0 again shows that the word did not land in a
  // RAM mirror either.
  psx_bus_write32(e + 16, 1u);
  EXPECT_EQ(psx_bus_read32(e + 16), 0u);
}

TEST_F(ModArena, StateBlobRoundTripsAndRefusesOtherSizes) {
  EXPECT_EQ(psx_mem_mod_state_size(), 0u);
  EXPECT_EQ(psx_mem_mod_state_tag(), 0u);
  const uint32_t a = psx_mem_mod_alloc_exp1(0x100, 4);
  const uint32_t e = psx_mem_mod_alloc_ext(0x20, 4);
  ASSERT_NE(a, 0u);
  ASSERT_NE(e, 0u);
  psx_bus_write32(a, 0x11111111u);
  psx_bus_write32(e + 0x1C, 0x22222222u);
  const uint32_t size = psx_mem_mod_state_size();
  ASSERT_EQ(size, 16u + 0x100u + 0x20u);
  // The product wraps at 32 bits: 0x100 * 16777619 leaves 0x00019300. Both used sizes enter the
  // tag.
  EXPECT_EQ(psx_mem_mod_state_tag(), 0x20u ^ (0x100u * 16777619u) ^ 0x4D4F4402u);
  std::vector<uint8_t> blob(size);
  psx_mem_mod_state_save(blob.data());
  EXPECT_EQ(blob[0], 1);
  EXPECT_EQ(blob[6], 0x80);  // 0x800000 little-endian

  psx_bus_write32(a, 0);
  psx_bus_write32(e + 0x1C, 0);
  ASSERT_EQ(psx_mem_mod_state_load(blob.data(), blob.size()), 1);
  EXPECT_EQ(psx_bus_read32(a), 0x11111111u);
  EXPECT_EQ(psx_bus_read32(e + 0x1C), 0x22222222u);

  std::vector<uint8_t> bad = blob;
  bad[0] = 2;  // version
  EXPECT_EQ(psx_mem_mod_state_check(bad.data(), bad.size()), 0);
  EXPECT_EQ(psx_mem_mod_state_check(blob.data(), blob.size() - 1), 0);
  EXPECT_EQ(psx_mem_mod_state_check(nullptr, blob.size()), 0);
  // A state saved with the 1 MiB arena at 0x100 does not load once it grew.
  ASSERT_NE(psx_mem_mod_alloc_exp1(0x100, 4), 0u);
  // The value differs from the 0x11111111 in the blob, so a refused load that had already copied
  // data would show up here.
  psx_bus_write32(a, 0x33u);
  EXPECT_EQ(psx_mem_mod_state_load(blob.data(), blob.size()), 0);
  EXPECT_EQ(psx_bus_read32(a), 0x33u);
}

TEST_F(ModArena, SandboxedStoresAreJournaledAndUndone) {
  const uint32_t e = psx_mem_mod_alloc_ext(0x2000, 4096);
  ASSERT_EQ(e, 0x80800000u);
  psx_bus_write32(e + 0xFFE, 0x12345678u);
  const uint64_t hash = psx_mem_mod_hash();
  const uint64_t pages = psx_mem_mod_journal_pages();
  // Bytes 0xFFE to 0x1001 straddle the page boundary at 0x1000. The one-byte store after it hits
  // the first page again, which is already journaled, so the count rises by 2 and not by 3.
  psx_bus_write_sandboxed(e + 0xFFE, 0xAABBCCDDu, 4);  // touches two pages
  psx_bus_write_sandboxed(e + 0x10, 0x1u, 1);
  EXPECT_EQ(psx_bus_read32(e + 0xFFE), 0xAABBCCDDu);
  EXPECT_EQ(psx_mem_mod_journal_pages() - pages, 2u);
  EXPECT_NE(psx_mem_mod_hash(), hash);
  psx_mem_mod_journal_undo();
  EXPECT_EQ(psx_bus_read32(e + 0xFFE), 0x12345678u);
  EXPECT_EQ(psx_mem_mod_hash(), hash);
}

TEST_F(ModArena, SandboxedRamStoreGoesToTheRenderPassFilter) {
  // The lambda below has no captures, so what it sees has to go into statics.
  static uint32_t seen_addr = 0;
  static uint32_t seen_size = 0;
  psx_bus_links.render_pass_filter_store = [](const PsxBusView* v, uint32_t a, uint32_t, int) {
    seen_addr = a;
    seen_size = v->ram_size;
    return 0;
  };
  psx_bus_write_sandboxed(0x80001000u, 5u, 4);
  EXPECT_EQ(seen_addr, 0x80001000u);
  EXPECT_EQ(seen_size, 0x200000u);
  EXPECT_EQ(psx_bus_read32(0x80001000u), 0u);  // the bus itself wrote nothing
}

}  // namespace
