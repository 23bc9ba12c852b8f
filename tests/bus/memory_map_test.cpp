// Memory map and load/store handlers: RAM mirrors, scratchpad, expansion
// region, BIOS image, KSEG2, cache isolation, buffer edges, BIOS loading and
// the title-specific store suppressions.
#include <cstring>

#include "bus/bus.h"
#include "core/bus_links.h"
#include "core/code_pages.h"
#include "bus/dma.h"
#include "bus_fixture.h"
#include "psx_runtime.h"

using bus_test::BusTest;

namespace {

// sees_word tells whether alias must show the word stored at 0x80000100 for the given RAM size.
struct MirrorCase {
  bool ram_8mb;
  uint32_t alias;
  bool sees_word;
};

class RamMirrors : public BusTest, public ::testing::WithParamInterface<MirrorCase> {};

TEST_P(RamMirrors, WordWrittenAtKseg0IsSeenOnlyAtItsMirrors) {
  const MirrorCase c = GetParam();
  // The size request has to come before init_with, because it is applied during initialisation.
  psx_mem_set_ram_8mb(c.ram_8mb ? 1 : 0);
  init_with(bus_test::bios_pattern());
  ASSERT_EQ(psx_mem_ram_size(), c.ram_8mb ? 0x800000u : 0x200000u);
  psx_bus_write32(0x80000100u, 0xCAFEF00Du);
  // With 2 MiB the mask 0x1FFFFF turns 0x00600100 into 0x100, so the alias shows the word. With 8
  // MiB the mask 0x7FFFFF keeps 0x600100, which is a separate location.
  EXPECT_EQ(psx_bus_read32(c.alias) == 0xCAFEF00Du, c.sees_word) << std::hex << c.alias;
}

INSTANTIATE_TEST_SUITE_P(
    Aliases, RamMirrors,
    ::testing::Values(MirrorCase{false, 0x00200100u, true}, MirrorCase{false, 0xA0600100u, true},
                      MirrorCase{false, 0x00600100u, true}, MirrorCase{false, 0xA0000100u, true},
                      MirrorCase{true, 0x00200100u, false}, MirrorCase{true, 0xA0600100u, false},
                      MirrorCase{true, 0x00000100u, true}, MirrorCase{true, 0xA0000100u, true}));

TEST_F(BusTest, EightMegabyteRequestTakesEffectAtTheNextInitOnly) {
  psx_mem_set_ram_8mb(1);
  EXPECT_FALSE(psx_mem_ram_is_8mb());
  // The mask still has to describe the 2 MiB in use. Changing it ahead of the next initialisation
  // would make address decoding disagree with the RAM size.
  EXPECT_EQ(psx_ram_mask, 0x1FFFFFu);
  init_with(bus_test::bios_pattern());
  EXPECT_TRUE(psx_mem_ram_is_8mb());
  EXPECT_EQ(psx_ram_mask, 0x7FFFFFu);
}

TEST_F(BusTest, WidthsAreLittleEndianAndZeroExtended) {
  psx_bus_write32(0x80001000u, 0x8899AABBu);
  EXPECT_EQ(psx_bus_read16(0x80001000u), 0xAABBu);
  EXPECT_EQ(psx_bus_read16(0x80001002u), 0x8899u);
  EXPECT_EQ(psx_bus_read8(0x80001003u), 0x88u);
  // The store replaces bytes 2 and 3 with 78 56 and the next one replaces byte 0 with 01. Byte 1
  // keeps AA from the first word, which gives 0x5678AA01.
  psx_bus_write16(0x80001002u, 0x12345678u);  // low half only
  psx_bus_write8(0x80001000u, 0xFFFFFF01u);   // low byte only
  EXPECT_EQ(psx_bus_read32(0x80001000u), 0x5678AA01u);
  // A misaligned word read inside RAM takes the bytes at the given offset.
  EXPECT_EQ(psx_bus_read32(0x80001001u), (psx_bus_read32(0x80001004u) << 24) | 0x5678AAu);
}

TEST_F(BusTest, ScratchpadIsOneKilobyteAtItsOwnAddress) {
  psx_bus_write32(0x1F800000u, 0x11111111u);
  // This is the KSEG0 alias of the scratchpad's last word, so the read through 0x1F8003FC below
  // shows that both addresses reach the same bytes.
  psx_bus_write32(0x9F8003FCu, 0x22222222u);
  EXPECT_EQ(psx_bus_read32(0x1F800000u), 0x11111111u);
  EXPECT_EQ(psx_bus_read32(0x1F8003FCu), 0x22222222u);
  uint8_t* sp = psx_mem_scratchpad();
  EXPECT_EQ(sp[0], 0x11);
  EXPECT_EQ(sp[0x3FF], 0x22);
  // 0x1F800400 is past the scratchpad (and before the I/O window): unmapped.
  EXPECT_EQ(psx_bus_read32(0x1F800400u), 0u);
}

struct ExpansionCase {
  int width;
  uint32_t expect;
};
class ExpansionReads : public BusTest, public ::testing::WithParamInterface<ExpansionCase> {};
TEST_P(ExpansionReads, ReadAllOnesInTheAccessWidth) {
  const ExpansionCase c = GetParam();
  // The addresses reach the region through KUSEG, KSEG0 and KSEG1, with the last one close to its
  // end at 0x1F7FFFFF.
  for (uint32_t a : {0x1F000000u, 0x9F000000u, 0xBF7FFFF0u}) {
    // All widths are widened to 32 bits before the comparison, so a narrow read that was
    // sign-extended would give 0xFFFFFFFF and fail.
    uint32_t v = c.width == 4 ? psx_bus_read32(a) : c.width == 2 ? psx_bus_read16(a) : psx_bus_read8(a);
    EXPECT_EQ(v, c.expect) << std::hex << a;
  }
  psx_bus_write32(0x1F000000u, 0);  // dropped
  EXPECT_EQ(psx_bus_read32(0x1F000000u), 0xFFFFFFFFu);
}
INSTANTIATE_TEST_SUITE_P(Widths, ExpansionReads,
                         ::testing::Values(ExpansionCase{4, 0xFFFFFFFFu}, ExpansionCase{2, 0xFFFFu},
                                           ExpansionCase{1, 0xFFu}));

TEST_F(BusTest, BiosImageIsReadOnly) {
  EXPECT_EQ(psx_bus_read32(0xBFC00000u), 0xB1050000u);
  // Word i of the test image holds 0xB1050000 + i, so offset 0x10 gives word 4. The value read
  // thus tells which word was really fetched.
  EXPECT_EQ(psx_bus_read32(0x9FC00010u), 0xB1050004u);
  EXPECT_EQ(psx_bus_read16(0x1FC7FFFEu), 0xB106u);  // word 0x1FFFF = 0xB106FFFF
  psx_bus_write32(0xBFC00000u, 0);
  psx_bus_write16(0xBFC00004u, 0);
  psx_bus_write8(0xBFC00008u, 0);
  EXPECT_EQ(psx_bus_read32(0xBFC00000u), 0xB1050000u);
  EXPECT_EQ(psx_bus_read32(0xBFC00004u), 0xB1050001u);
  EXPECT_EQ(psx_bus_read32(0xBFC00008u), 0xB1050002u);
}

TEST_F(BusTest, BiosWordSumIsTheWrappingSumOfTheImageWords) {
  uint32_t sum = 0;
  // The image has 0x20000 words, 512 KiB divided by 4. Unsigned arithmetic wraps modulo 2^32, and
  // the runtime's sum has to wrap in the same way.
  for (uint32_t i = 0; i < 0x20000; ++i) sum += 0xB1050000u + i;
  EXPECT_EQ(psx_mem_bios_wordsum(), sum);
}

// Every access at the last bytes of a host buffer stays inside it: the bytes
// past the end wrap to its start, as the address mirrors do.
struct EdgeCase {
  const char* name;
  uint32_t address;   // a word that starts 1..3 bytes before the end
  uint32_t wrap_to;   // the address the bytes past the end come from
};
class BufferEdges : public BusTest, public ::testing::WithParamInterface<EdgeCase> {};
TEST_P(BufferEdges, MisalignedWordAtTheEndWrapsInsideTheBuffer) {
  const EdgeCase c = GetParam();
  // The segment bits are masked off first. The BIOS starts at physical 0x1FC00000 and ignores
  // stores, so its row only checks reads against the contents of the image.
  const bool writable = (c.address & 0x1FFFFFFFu) < 0x1FC00000u;
  if (writable) {
    // Different bytes at the start and the end of the buffer make it visible which side each byte
    // of a wrapped access came from.
    psx_bus_write32(c.wrap_to, 0x44332211u);
    psx_bus_write32(c.address & ~3u, 0xDDCCBBAAu);
  }
  uint32_t lo = psx_bus_read32(c.address & ~3u);
  uint32_t hi = psx_bus_read32(c.wrap_to);
  // The rows are misaligned by 1 to 3 bytes, so shift is 8, 16 or 24. An aligned address would
  // give a shift by 32 in the next expression, which C++ leaves undefined.
  uint32_t shift = (c.address & 3u) * 8;
  // For 0x801FFFFE the shift is 16: the end word 0xDDCCBBAA supplies 0xDDCC and the start word
  // 0x44332211 supplies 0x2211, so the read gives 0x2211DDCC.
  EXPECT_EQ(psx_bus_read32(c.address), (lo >> shift) | (hi << (32 - shift))) << c.name;
  // Setting both low bits selects the last byte of the buffer, so the halfword has one byte on
  // each side: DD from the end and 11 from the start give 0x11DD.
  EXPECT_EQ(psx_bus_read16(c.address | 3u), ((lo >> 24) | (hi << 8)) & 0xFFFFu) << c.name;
  if (writable) {
    psx_bus_write32(c.address, 0x0A0B0C0Du);
    EXPECT_EQ(psx_bus_read32(c.address), 0x0A0B0C0Du) << c.name;
    psx_bus_host_write16(c.address | 3u, 0xBEEFu);
    EXPECT_EQ(psx_bus_read16(c.address | 3u), 0xBEEFu) << c.name;
  }
}
INSTANTIATE_TEST_SUITE_P(
    Buffers, BufferEdges,
    ::testing::Values(EdgeCase{"ram 2 MiB", 0x801FFFFEu, 0x80000000u}, EdgeCase{"ram kuseg", 0x001FFFFDu, 0x00000000u},
                      EdgeCase{"scratchpad", 0x1F8003FFu, 0x1F800000u},
                      EdgeCase{"bios", 0xBFC7FFFDu, 0xBFC00000u}));

TEST_F(BusTest, EightMegabyteRamEndWrapsToItsStart) {
  psx_mem_set_ram_8mb(1);
  init_with(bus_test::bios_pattern());
  psx_bus_write32(0x80000000u, 0x44332211u);
  // Two bytes fit before the end, A4 and A3. The other two, A2 and A1, go to offsets 0 and 1 and
  // read back there as 0xA1A2.
  psx_bus_write32(0x807FFFFEu, 0xA1A2A3A4u);
  EXPECT_EQ(psx_bus_read32(0x807FFFFEu), 0xA1A2A3A4u);
  EXPECT_EQ(psx_bus_read16(0x80000000u), 0xA1A2u);
}

TEST_F(BusTest, Kseg2ReadsZeroAndDropsStoresExceptTheCacheControlWord) {
  const PsxBusCounters before = psx_bus_counters();
  psx_bus_write32(0xFFFE0130u, 0x00000804u);
  EXPECT_EQ(psx_bus_read32(0xFFFE0130u), 0x804u);
  psx_bus_write16(0xFFFE0130u, 0x1234u);  // only the word form reaches it
  psx_bus_write8(0xFFFE0130u, 0x12u);
  EXPECT_EQ(psx_bus_read32(0xFFFE0130u), 0x804u);
  EXPECT_EQ(psx_bus_read32(0xC0000000u), 0u);
  EXPECT_EQ(psx_bus_read16(0xFFFE0130u), 0u);
  const PsxBusCounters after = psx_bus_counters();
  // The two counted stores are the halfword and the byte. The word store to the cache control
  // register is not counted.
  EXPECT_EQ(after.kseg2_writes - before.kseg2_writes, 2u);
  // The counted reads are the one at 0xC0000000 and the halfword read. Word reads of the cache
  // control register are left out here too.
  EXPECT_EQ(after.kseg2_reads - before.kseg2_reads, 2u);
}

// cache_control is the value written to 0xFFFE0130 before isolation starts. lands_in_scratchpad
// tells whether the isolated store must then appear in the scratchpad or vanish.
struct IsolationCase {
  uint32_t cache_control;
  bool lands_in_scratchpad;
};
class CacheIsolation : public BusTest, public ::testing::WithParamInterface<IsolationCase> {};
TEST_P(CacheIsolation, StoresNeverReachRamWhileTheCacheIsIsolated) {
  const IsolationCase c = GetParam();
  uint32_t sr = 0;
  // The bus keeps the pointer and looks at the value later, so assigning sr below is enough to
  // switch isolation on and off. The variable has to outlive the stores that depend on it.
  psx_bus_set_sr_ptr(&sr);
  psx_bus_write32(0xFFFE0130u, c.cache_control);
  // Bit 16 of the status register is the isolate cache bit.
  sr = 1u << 16;
  psx_bus_write32(0x00000010u, 0x11223344u);
  const uint8_t* sp = psx_mem_scratchpad();
  if (c.lands_in_scratchpad) {
    // The word arrives at the same offset as its address, 0x10, with its lowest byte first.
    EXPECT_EQ(sp[0x10], 0x44);
    EXPECT_EQ(sp[0x11], 0x33);
    EXPECT_EQ(sp[0x12], 0x22);
    EXPECT_EQ(sp[0x13], 0x11);
  } else {
    EXPECT_EQ(sp[0x10] | sp[0x11] | sp[0x12] | sp[0x13], 0);
  }
  // Host stores on the guest's behalf ignore the isolation.
  psx_bus_host_write32(0x00000020u, 0xABCDu);
  // Isolation ends before the reads, so they show what RAM really holds: nothing from the guest
  // store, and the host store's value at 0x20.
  sr = 0;
  EXPECT_EQ(psx_bus_read32(0x00000010u), 0u);
  EXPECT_EQ(psx_bus_read32(0x00000020u), 0xABCDu);
}
INSTANTIATE_TEST_SUITE_P(ControlWord, CacheIsolation,
                         ::testing::Values(IsolationCase{0x80u, true}, IsolationCase{0x81u, false},
                                           IsolationCase{0x00u, false}));

TEST_F(BusTest, IsolatedStoreIsHandedToTheInstructionCacheModel) {
  // The link is a plain function pointer, so the lambda may not capture anything. A static array
  // is how it passes its arguments back to the test.
  static uint32_t seen[3];
  psx_bus_links.icache_isolated_store = [](uint32_t cc, uint32_t a, uint32_t v) {
    seen[0] = cc;
    seen[1] = a;
    seen[2] = v;
  };
  uint32_t sr = 1u << 16;
  psx_bus_write32(0xFFFE0130u, 0x804u);
  psx_bus_set_sr_ptr(&sr);
  psx_bus_write32(0x80000040u, 7u);
  EXPECT_EQ(seen[0], 0x804u);
  // The hook receives the full address with its segment bits, not the physical one.
  EXPECT_EQ(seen[1], 0x80000040u);
  EXPECT_EQ(seen[2], 7u);
}

TEST_F(BusTest, PeekReadsAlignedWordsOfRamScratchpadAndBiosOnly) {
  psx_bus_write32(0x80000100u, 0x5EEDu);
  uint32_t v = 0;
  // 0x80200100 is a mirror of the word stored at 0x80000100 in 2 MiB of RAM, so peeking follows
  // the mirrors as well.
  EXPECT_EQ(psx_mem_peek32(0x80200100u, &v), 1);
  EXPECT_EQ(v, 0x5EEDu);
  EXPECT_EQ(psx_mem_peek32(0xBFC00004u, &v), 1);
  EXPECT_EQ(v, 0xB1050001u);
  // A null result pointer is allowed and only asks whether the address can be peeked.
  EXPECT_EQ(psx_mem_peek32(0x1F8003FCu, nullptr), 1);
  // The refused addresses are a misaligned one, the first word past the scratchpad, the expansion
  // region and the cache control word. The bus can read that last one, but a peek cannot.
  EXPECT_EQ(psx_mem_peek32(0x80000002u, &v), 0);
  EXPECT_EQ(psx_mem_peek32(0x1F800400u, &v), 0);
  EXPECT_EQ(psx_mem_peek32(0x1F000000u, &v), 0);
  EXPECT_EQ(psx_mem_peek32(0xFFFE0130u, &v), 0);
}

TEST_F(BusTest, UnmappedAddressesReadZeroAndDropStores) {
  // These lie above the RAM region, between the I/O area and the BIOS, and past the BIOS image,
  // which ends at 0x1FC80000.
  for (uint32_t a : {0x01000000u, 0x1F900000u, 0x1FD00000u}) {
    psx_bus_write32(a, 0xFFFFFFFFu);
    EXPECT_EQ(psx_bus_read32(a), 0u) << std::hex << a;
  }
}

TEST_F(BusTest, ClearNullWordsZeroesTheFirstSixteenBytes) {
  // Five words are filled although only four get cleared. The fifth, at 0x10, shows that the
  // clearing stops after 16 bytes.
  for (uint32_t a = 0; a < 20; a += 4) psx_bus_write32(a, 0xFFFFFFFFu);
  psx_mem_clear_null_words();
  EXPECT_EQ(psx_bus_read32(0xC), 0u);
  EXPECT_EQ(psx_bus_read32(0x10), 0xFFFFFFFFu);
}

TEST_F(BusTest, TtyLineOf300CharactersIsCutAt256) {
  testing::internal::CaptureStderr();
  for (int i = 0; i < 300; ++i) psx_bus_tty_putc('a' + i % 26);
  psx_bus_tty_putc('\n');
  std::string err = testing::internal::GetCapturedStderr();
  std::string first = "tty: ", second = "tty: ";
  for (int i = 0; i < 256; ++i) first += static_cast<char>('a' + i % 26);
  // The 44 characters beyond the limit are not lost; they continue on a line of their own with the
  // same prefix.
  for (int i = 256; i < 300; ++i) second += static_cast<char>('a' + i % 26);
  EXPECT_EQ(err, first + "\n" + second + "\n");
  char buf[8];
  uint64_t count = 0;
  EXPECT_EQ(psx_bus_tty_dump(buf, sizeof buf, &count), 8u);
  // The dump returns the newest bytes. Character 293 is 'h' because 293 % 26 = 7, so the last
  // seven letters are h to n, followed by the newline.
  EXPECT_EQ(std::string(buf, 8), "hijklmn\n");
  // The test sends 301 characters with the newline. The check is a lower bound because the count
  // may include output from before this test.
  EXPECT_GE(count, 301u);
}

// ---- BIOS image loading ------------------------------------------------------

TEST_F(BusTest, LongerBiosFileLoadsItsFirst512KiB) {
  std::vector<uint8_t> big = bus_test::bios_pattern(600000);
  init_with(big);
  // The last word of the 512 KiB window must be word 0x1FFFF of the file. Loading the end of the
  // longer file instead would give a different value.
  EXPECT_EQ(psx_bus_read32(0xBFC7FFFCu), 0xB1050000u + 0x1FFFFu);
}

using BiosLoadDeathTest = BusTest;
TEST_F(BiosLoadDeathTest, ShortBiosFileIsFatal) {
  // In this style the child process starts the test binary afresh instead of continuing from a
  // fork, which avoids trouble with threads that are already running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // This is one byte less than 524288, the smallest shortfall that has to be refused.
  std::vector<uint8_t> shortimg = bus_test::bios_pattern(524287);
  EXPECT_EXIT(init_with(shortimg), ::testing::ExitedWithCode(1),
              "FATAL: BIOS file .*/bios.bin is 524287 bytes \\(expected 524288\\)");
}

TEST_F(BiosLoadDeathTest, MissingBiosFileIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string missing = dir_ + "/none.bin";
  EXPECT_EXIT(psx_mem_init(missing.c_str()), ::testing::ExitedWithCode(1),
              "FATAL: cannot open BIOS file: .*/none.bin");
}

TEST_F(BiosLoadDeathTest, NamedPipeIsRefusedWithoutWaiting) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string pipe = dir_ + "/pipe.bin";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // The test never opens the write end, so an open that waited for a writer would block the child
  // process and the expected exit would not come.
  EXPECT_EXIT(psx_mem_init(pipe.c_str()), ::testing::ExitedWithCode(1),
              "FATAL: cannot open BIOS file: .*/pipe.bin is a named pipe, not a BIOS image");
}

// ---- Title-specific store suppressions -----------------------------------------

int g_game_entered = 0;
int game_entered() { return g_game_entered; }

// A row combines the three conditions for a suppression, namely BIOS image, game entry and storing
// PC, with the target address. dropped tells whether the store must have no effect.
struct SuppressionCase {
  const char* name;
  bool table_bios;     // image forged to the table's CRC-32
  bool entered;        // the game's executable was entered
  uint32_t store_pc;
  uint32_t address;
  bool dropped;
};
class StoreSuppression : public BusTest, public ::testing::WithParamInterface<SuppressionCase> {};
TEST_P(StoreSuppression, ActsOnlyForTheTableBiosAfterGameEntry) {
  const SuppressionCase c = GetParam();
  std::vector<uint8_t> img = bus_test::bios_pattern();
  // The image is altered until its CRC-32 matches the table, so no real BIOS is needed. Without
  // this step the pattern image stands for any other BIOS.
  if (c.table_bios) bus_test::forge_crc32(img, 0x37157331u);
  init_with(img);
  ASSERT_EQ(psx_mem_bios_crc32() == 0x37157331u, c.table_bios);
  // RAM copies of the BIOS words the pristine tests compare.
  std::memcpy(psx_mem_ram() + 0xF00, psx_mem_bios() + 0xF00 + 0xFB00, 4);
  // RAM address 0x56EB4 corresponds to BIOS offset 0x3EEB4 and RAM 0xF00 to offset 0x10A00. The
  // copies are taken after init_with, so they match the image that was actually loaded.
  std::memcpy(psx_mem_ram() + 0x56EB4, psx_mem_bios() + 0x56EB4 - 0x18000, 4);
  g_game_entered = c.entered ? 1 : 0;
  psx_bus_links.game_entered = game_entered;
  psx_bus_write32(c.address, 0x0BADBEEFu ^ 1u);
  psx_bus_host_write32(c.address, 0x12345678u);  // baseline the store may not change
  // The PC is set only after the baseline is in place, so it applies to just the store under test.
  psx_last_store_pc = c.store_pc;
  psx_bus_write32(c.address, 0x0BADBEEFu);
  EXPECT_EQ(psx_bus_read32(c.address), c.dropped ? 0x12345678u : 0x0BADBEEFu) << c.name;
  psx_last_store_pc = 0;
}
// Each refused row differs from a dropped one in a single respect, so a failure points to the
// condition that was ignored. For instance, PC 0x80056EB8 is one instruction past the listed
// 0x80056EB4.
INSTANTIATE_TEST_SUITE_P(
    Rows, StoreSuppression,
    ::testing::Values(SuppressionCase{"game pc, table bios", true, true, 0x80012434u, 0, true},
                      SuppressionCase{"before game entry", true, false, 0x80012434u, 0, false},
                      SuppressionCase{"other bios image", false, true, 0x80012434u, 0, false},
                      SuppressionCase{"rom pc", true, true, 0xBFC04E90u, 0, true},
                      SuppressionCase{"other address", true, true, 0x80012434u, 4, false},
                      SuppressionCase{"pristine shell pc", true, true, 0x80056EB4u, 0, true},
                      SuppressionCase{"unknown pc", true, true, 0x80056EB8u, 0, false},
                      SuppressionCase{"null words by kernel stub", true, true, 0x00000F00u, 8, true},
                      SuppressionCase{"null words, other bios", false, true, 0x00000F00u, 8, false}));

TEST_F(BusTest, PatchedShellCodeDisarmsItsPristineRow) {
  std::vector<uint8_t> img = bus_test::bios_pattern();
  bus_test::forge_crc32(img, 0x37157331u);
  init_with(img);
  g_game_entered = 1;
  psx_bus_links.game_entered = game_entered;
  // BIOS image, game entry and PC all still fit the row, so the changed instruction word is the
  // only reason for the store to go through.
  psx_bus_host_write32(0x56EB4u, 0xDEADu);  // not the BIOS word: no longer pristine
  psx_bus_host_write32(0, 1u);
  psx_last_store_pc = 0x80056EB4u;
  psx_bus_write32(0, 2u);
  EXPECT_EQ(psx_bus_read32(0), 2u);
  psx_last_store_pc = 0;
}

TEST_F(BusTest, StoresToTheWatchedKernelWordAreRecorded) {
  psx_bus_write32(0x80079D44u, 5u);
  psx_last_store_pc = 0x80001234u;
  psx_bus_write32(0x80079D44u, 6u);
  psx_last_store_pc = 0;
  const PsxWatchedWrite* ring = nullptr;
  uint64_t seq = psx_bus_watched_ring(&ring);
  ASSERT_GE(seq, 2u);
  // The sequence number counts all recorded writes and the ring has 32 entries, so the newest is
  // at (seq - 1) & 31. With seq at 33 that is entry 0 again.
  const PsxWatchedWrite& r = ring[(seq - 1) & 31];
  EXPECT_EQ(r.old_value, 5u);
  EXPECT_EQ(r.new_value, 6u);
  EXPECT_EQ(r.store_pc, 0x80001234u);
}

// The plain store (the interpreter's store without observers) either makes
// exactly the store the full path would, or declines and leaves everything
// untouched so that the full path runs.
enum class PlainSetting { None, IsolatedCache, HostStore, Dma, Trace, DataShard, ParityWatch, CardWatch, StoreHook };
// One setting is active per row, and taken tells whether the plain store must do the work itself
// or decline.
struct PlainCase {
  PlainSetting setting;
  uint32_t address;
  bool taken;
};
class PlainStore : public BusTest, public ::testing::WithParamInterface<PlainCase> {};
TEST_P(PlainStore, TakesOnlyUnobservedRamAndScratchpadStores) {
  const PlainCase c = GetParam();
  uint32_t sr = c.setting == PlainSetting::IsolatedCache ? 1u << 16 : 0u;
  psx_bus_set_sr_ptr(&sr);
  switch (c.setting) {
    case PlainSetting::HostStore: psx_bus_set_host_store_depth(1); break;
    case PlainSetting::Dma: psx_dma_source.depth = 1; break;
    case PlainSetting::Trace: psx_dispatch_trace_state = 1; break;
    case PlainSetting::DataShard: datashard_recording = 1; break;
    // The hooks do nothing here, because a hook being installed is already enough for the plain
    // store to decline.
    case PlainSetting::ParityWatch: psx_bus_links.parity_watch_write = [](uint32_t, int, uint32_t) {}; break;
    case PlainSetting::CardWatch: psx_bus_links.card_data_write = [](uint32_t, uint32_t, int) {}; break;
    case PlainSetting::StoreHook: psx_bus_links.overlay_store_hook = [](uint32_t, uint32_t) {}; break;
    default: break;
  }
  const uint64_t stores = psx_bus_counters().stores;
  const uint32_t before = psx_bus_read32_raw(c.address);
  const int taken = psx_bus_store_plain(c.address, 0x5A5A1234u, 4);
  // The count is taken right after the attempt, so it covers that store alone. A declined store
  // must not be counted, or the full path that follows would count it twice.
  const uint64_t counted = psx_bus_counters().stores - stores;
  const uint32_t after = psx_bus_read32_raw(c.address);
  // These settings are global, so they are all put back before the checks. Otherwise one row's
  // observer would also make the later rows decline.
  psx_bus_set_host_store_depth(0);
  psx_dma_source.depth = 0;
  psx_dispatch_trace_state = 0;
  datashard_recording = 0;
  psx_bus_links = PsxBusLinks{};
  EXPECT_EQ(taken, c.taken ? 1 : 0) << std::hex << c.address;
  EXPECT_EQ(counted, c.taken ? 1u : 0u);
  EXPECT_EQ(after, c.taken ? 0x5A5A1234u : before);
}
// With no observer set, the address alone can cause a refusal: 0x80079D44 is the watched kernel
// word, 0x1F801070 an I/O register and 0xFFFE0130 the cache control word.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlainStore,
    ::testing::Values(PlainCase{PlainSetting::None, 0x80000100u, true}, PlainCase{PlainSetting::None, 0xA0600100u, true},
                      PlainCase{PlainSetting::None, 0x00001000u, true}, PlainCase{PlainSetting::None, 0x1F8003FCu, true},
                      PlainCase{PlainSetting::None, 0x80079D44u, false}, PlainCase{PlainSetting::None, 0x1F801070u, false},
                      PlainCase{PlainSetting::None, 0xFFFE0130u, false},
                      PlainCase{PlainSetting::IsolatedCache, 0x80000100u, false},
                      PlainCase{PlainSetting::IsolatedCache, 0x1F800010u, false},
                      PlainCase{PlainSetting::HostStore, 0x80000100u, false},
                      PlainCase{PlainSetting::Dma, 0x80000100u, false},
                      PlainCase{PlainSetting::Trace, 0x80000100u, false},
                      PlainCase{PlainSetting::DataShard, 0x1F800010u, false},
                      PlainCase{PlainSetting::ParityWatch, 0x80000100u, false},
                      PlainCase{PlainSetting::CardWatch, 0x80000100u, false},
                      PlainCase{PlainSetting::StoreHook, 0x80000100u, false}));

TEST_F(BusTest, PlainStoreIntoLowRamMarksItsPageAsTheFullPathDoes) {
  const uint32_t generation = psx_mem_tracking_generation();
  ASSERT_EQ(psx_mem_code_dirty(0x3000u), 0);
  // A single byte at 0x3004 must mark the page that begins at 0x3000. The change of generation
  // tells holders of earlier results that the tracking state has moved on.
  ASSERT_EQ(psx_bus_store_plain(0x80003004u, 1u, 1), 1);
  EXPECT_NE(psx_mem_code_dirty(0x3000u), 0);
  EXPECT_NE(psx_mem_tracking_generation(), generation);
}

}  // namespace
