// Code-page tracking: dirty pages from CPU and DMA stores, the kernel bless
// against a small fake backend descriptor, and the text image guard armed
// from a PS-X EXE file.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "bus/bus.h"
#include "core/code_pages.h"
#include "core/guest_memory.h"
#include "bus/dma.h"
#include "bus/exe.h"
#include "cdrom/exe_text_guard.h"
#include "bus_fixture.h"

using bus_test::BusTest;

namespace {

// Drives 4 KiB page tracking through bus stores, range marks and EXE loading, then reads back
// bits, counters and verdicts. The plain BusTest cases look at the bitmap through dirty_page,
// where page 0x12 is bit 18 of word 0. KernelBless first copies the kernel window from the BIOS
// image into RAM, so its functions start equal to their reference and a test has to change RAM to
// lose a verdict. TextGuard arms the guard from an EXE it writes itself and then puts the same
// bytes in RAM; TextRanges builds on that setup. SystemCnf only parses text.
bool dirty_page(uint32_t page) { return (psx_mem_dirty_word(page / 32) >> (page % 32)) & 1u; }

TEST_F(BusTest, CpuStoresMarkOnlyKernelPagesWhileDmaMarksAny) {
  psx_bus_write32(0x80012000u, 1u);  // page 0x12: above the kernel
  EXPECT_FALSE(dirty_page(0x12));
  // A nonzero depth makes the store count as a DMA write. It is set back by hand, since later
  // stores here must count as CPU stores.
  psx_dma_source.depth = 1;  // DMA writes go through the same handlers...
  psx_bus_write32(0x80012000u, 2u);
  psx_dma_source.depth = 0;
  EXPECT_FALSE(dirty_page(0x12));
  psx_mem_mark_dirty(0x12000u, 4);  // ...and the DMA controller marks the range
  EXPECT_TRUE(dirty_page(0x12));
  const int gen = psx_mem_tracking_generation();
  psx_bus_write8(0x80002000u, 1u);
  EXPECT_TRUE(dirty_page(2));
  // The generation moves when a page goes from clean to dirty, not on each store, so one new page
  // adds exactly one.
  EXPECT_EQ(psx_mem_tracking_generation(), gen + 1);
  psx_bus_write8(0x80002001u, 1u);  // already dirty: generation unchanged
  EXPECT_EQ(psx_mem_tracking_generation(), gen + 1);
}

TEST_F(BusTest, MarkDirtyClipsToRam) {
  // The range would end at 0x20F000, 0xF000 bytes past RAM; only its first page, 0x1FF, exists.
  psx_mem_mark_dirty(0x1FF000u, 0x10000u);
  EXPECT_TRUE(dirty_page(0x1FF));
  // Page 0x200 falls in word 16, one past the last, so this also needs the word accessor to answer
  // 0 out of range.
  EXPECT_FALSE(dirty_page(0x200));
  // 2 MiB / 4 KiB = 512 pages, at 32 a word.
  EXPECT_EQ(psx_mem_dirty_word_count(), 16u);
  const int gen = psx_mem_tracking_generation();
  psx_mem_mark_dirty(0x200000u, 16);  // outside 2 MiB RAM
  EXPECT_EQ(psx_mem_tracking_generation(), gen);
}

TEST_F(BusTest, DirtyRestoreReplacesTheBitmap) {
  // Set beforehand so that a restore that merged the words instead of replacing them would leave
  // page 3 dirty.
  psx_mem_mark_dirty(0x3000u, 1);
  // Word 0 holds bit 4 (page 4) and word 15 holds bit 31 (15 * 32 + 31 = page 511). The last four
  // words have no RAM behind them and must be dropped.
  const uint32_t words[20] = {0x10u, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80000000u, 0xFFu, 0xFFu, 0xFFu, 0xFFu};
  psx_mem_dirty_restore(words, 20);
  EXPECT_FALSE(dirty_page(3));
  EXPECT_TRUE(dirty_page(4));
  EXPECT_TRUE(dirty_page(511));
  EXPECT_EQ(psx_mem_dirty_word(16), 0u);  // past the 2 MiB words
}

// A block of host bytes (the runner's program side-load) leaves what the
// same bytes stored one by one leave: RAM, the store count, the dirty pages
// of low RAM with their generation, and the write generation of a watched
// code page inside the block.
TEST_F(BusTest, HostByteBlockStoresLikeSingleByteStores) {
  std::vector<uint8_t> data(0x5000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 7);
  struct Result {
    std::vector<uint8_t> ram;
    uint64_t stores;
    std::vector<uint32_t> dirty;
    int generation;
    uint32_t code_gen;
  };
  // Each run starts from a fresh init, so the two ways of storing begin with the same RAM and
  // tracking state. Stores and dirty generation are kept as differences from the values read
  // before the loop.
  auto run = [&](bool block) {
    init_with(bus_test::bios_pattern());
    psx_mem_mark_code_pages(0x31000u, 0x1000u);
    const uint64_t stores = psx_bus_counters().stores;
    const int generation = psx_mem_tracking_generation();
    // From low RAM into plain pages (kseg0), then plain pages around the
    // watched one (kseg1), both starting inside a page.
    for (uint32_t a : {0x8000E123u, 0xA002F800u}) {
      if (block) {
        psx_bus_host_write_bytes(a, data.data(), static_cast<uint32_t>(data.size()));
      } else {
        for (size_t i = 0; i < data.size(); ++i) psx_bus_host_write8(a + static_cast<uint32_t>(i), data[i]);
      }
    }
    Result r;
    r.ram.assign(psx_mem_ram(), psx_mem_ram() + 0x200000);
    r.stores = psx_bus_counters().stores - stores;
    for (uint32_t w = 0; w < psx_mem_dirty_word_count(); ++w) r.dirty.push_back(psx_mem_dirty_word(w));
    r.generation = psx_mem_tracking_generation() - generation;
    // Read as it stands, not as a difference, so both runs must start this sum from the same
    // value.
    r.code_gen = psx_mem_page_gen_sum(0x31000u, 0x1000u);
    return r;
  };
  const Result one = run(false), whole = run(true);
  // The block counts one store per byte, 2 * 0x5000 in all, not one per call.
  EXPECT_EQ(whole.stores, 2 * data.size());
  EXPECT_EQ(whole.stores, one.stores);
  EXPECT_TRUE(whole.ram == one.ram);
  EXPECT_EQ(whole.dirty, one.dirty);
  EXPECT_EQ(whole.generation, one.generation);
  EXPECT_NE(one.code_gen, 0u);
  EXPECT_EQ(whole.code_gen, one.code_gen);
}

struct CodeDirtyCase {
  uint32_t address;
  int expect;
};
class CodeDirty : public BusTest, public ::testing::WithParamInterface<CodeDirtyCase> {};
TEST_P(CodeDirty, AnswersInterpretOutsideTheCleanText) {
  // Narrower than the usual text region, which leaves 0x10000..0x20000 as RAM that is neither
  // kernel nor text.
  psx_mem_set_text_region(0x80020000u, 0x80040000u);
  psx_mem_mark_dirty(0x30000u, 1);
  EXPECT_EQ(psx_mem_code_dirty(GetParam().address), GetParam().expect) << std::hex << GetParam().address;
  // Puts back the bounds that the clear-text test below counts on. The check above is an EXPECT,
  // so this line runs even when it fails; an ASSERT would return first.
  psx_mem_set_text_region(0x10000u, 0x98000u);
}
// An answer of 1 means interpret. 0x80018000 gets it though its page is clean, because it lies
// between kernel and text; 0xA0030004 is the uncached alias of the dirty page 0x30; 0x80040000
// shows that the region's end is exclusive. Addresses past RAM and in the ROM answer 0.
INSTANTIATE_TEST_SUITE_P(Addresses, CodeDirty,
                         ::testing::Values(CodeDirtyCase{0x80001000u, 0}, CodeDirtyCase{0x80018000u, 1},
                                           CodeDirtyCase{0x80020000u, 0}, CodeDirtyCase{0xA0030004u, 1},
                                           CodeDirtyCase{0x80040000u, 1}, CodeDirtyCase{0x80200000u, 0},
                                           CodeDirtyCase{0xBFC00000u, 0}));

TEST_F(BusTest, ClearTextDirtyKeepsKernelAndOverlayPages) {
  // Dirties pages 0 to 0xFF, so the pages on both sides of each bound start set and can only read
  // clean by being cleared.
  psx_mem_mark_dirty(0, 0x100000u);
  psx_mem_clear_text_dirty();  // text 0x10000 .. floor 0x98000
  EXPECT_TRUE(dirty_page(0xF));
  EXPECT_FALSE(dirty_page(0x10));
  EXPECT_FALSE(dirty_page(0x97));
  EXPECT_TRUE(dirty_page(0x98));
}

// ---- Kernel bless -------------------------------------------------------------------

// A fake backend: the kernel window is RAM 0x500..0x8500 copied from image
// offset 0x10000; three functions, one patch range.
const PsxKernelFunction kFunctions[] = {
    {0x00000600u, 0x00000600u, 0x00000700u},
    {0x00002000u, 0x00002000u, 0x00002100u},
    {0x00003000u, 0x00003000u, 0x00003100u},
};
const PsxKernelPatchRange kPatches[] = {{0x00003040u, 0x00003050u}};
// Not const, so that a test can move the window; SetUp puts it back each time.
uint32_t g_window_rom_off = 0x10000;

// The descriptor points into the static tables above, which outlive any use of it. The counts 3
// and 1 are written by hand and must follow those tables. RAM 0x2000 is compared with image offset
// 0x10000 + (0x2000 - 0x500) = 0x11B00.
int fake_provider(PsxKernelBlessSource* out) {
  *out = PsxKernelBlessSource{0x500u, 0x8000u, g_window_rom_off, kFunctions, 3, kPatches, 1};
  return 1;
}

class KernelBless : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    g_window_rom_off = 0x10000;
    psx_mem_kbless_set_provider(fake_provider);
    // A direct copy passes no store handler, so it leaves no dirty page or invalidation behind.
    std::memcpy(psx_mem_ram() + 0x500, psx_mem_bios() + 0x10000, 0x8000);
  }
  void TearDown() override {
    // Unhooked before the base teardown, so that later tests do not run against the fake
    // descriptor.
    psx_mem_kbless_set_provider(nullptr);
    BusTest::TearDown();
  }
};

TEST_F(KernelBless, PristineFunctionRunsNativelyAndIsVerifiedOnce) {
  EXPECT_EQ(psx_mem_kbless_check(0x2000u), 1);
  // Answered from the kept verdict: the stats below show two native hits but a single comparison.
  EXPECT_EQ(psx_mem_kbless_check(0x2000u), 1);
  PsxKblessStats s;
  psx_mem_kbless_stats(&s);
  EXPECT_EQ(s.entries, 3u);
  EXPECT_EQ(s.clean, 1u);
  EXPECT_EQ(s.verifies, 1u);
  EXPECT_EQ(s.native_hits, 2u);
}

TEST_F(KernelBless, PcsThatAreNoFunctionEntryOrOutsideTheWindowAreRefused) {
  // Inside the second function but not at its entry; the other two lie above and below the window.
  EXPECT_EQ(psx_mem_kbless_check(0x2004u), 0);
  EXPECT_EQ(psx_mem_kbless_check(0x80000u), 0);
  EXPECT_EQ(psx_mem_kbless_check(0x400u), 0);
}

TEST_F(KernelBless, CpuStoreIntoAFunctionResetsItsVerdictAndTheNextCheckFindsTheChange) {
  ASSERT_EQ(psx_mem_kbless_check(0x2000u), 1);
  ASSERT_EQ(psx_mem_kbless_check(0x600u), 1);
  // The value has to differ from the BIOS pattern at image offset 0x11B10, or the next check would
  // pass again.
  psx_bus_write32(0x80002010u, 0xFFFFFFFFu);
  PsxKblessStats s;
  psx_mem_kbless_stats(&s);
  EXPECT_EQ(s.clean, 1u);  // 0x600 keeps its verdict
  EXPECT_EQ(s.invalidations, 1u);
  EXPECT_EQ(psx_mem_kbless_check(0x2000u), 0);
  psx_mem_kbless_stats(&s);
  EXPECT_EQ(s.mismatch, 1u);
  EXPECT_EQ(psx_mem_kbless_check(0x600u), 1);
}

TEST_F(KernelBless, DifferencesInsideAPatchRangeAreIgnored) {
  psx_mem_ram()[0x3044] ^= 0xFF;  // host patch: no store bookkeeping
  EXPECT_EQ(psx_mem_kbless_check(0x3000u), 1);
  // The end is exclusive: 0x3050 is the first address after the patched bytes, and the start does
  // not qualify.
  EXPECT_EQ(psx_mem_kbless_is_patch_end(0x3050u), 1);
  EXPECT_EQ(psx_mem_kbless_is_patch_end(0x3040u), 0);
  PsxKblessStats s;
  psx_mem_kbless_stats(&s);
  EXPECT_EQ(s.patch_skips, 1u);
  psx_mem_ram()[0x3050] ^= 0xFF;  // just past the patch: a real change
  // The direct RAM change above leaves the kept verdict at clean, so without this call the next
  // check would still answer 1.
  psx_mem_kbless_invalidate(0x3000u, 0x100u);
  EXPECT_EQ(psx_mem_kbless_check(0x3000u), 0);
}

TEST_F(KernelBless, DmaIntoTheWindowResetsEveryVerdict) {
  ASSERT_EQ(psx_mem_kbless_check(0x2000u), 1);
  ASSERT_EQ(psx_mem_kbless_check(0x600u), 1);
  // Touches none of the three functions, yet both verdicts go: a marked range drops the whole
  // window, while a CPU store drops only the function it hits. The third function was never
  // checked and adds nothing to the count.
  psx_mem_mark_dirty(0x7000u, 0x100u);
  PsxKblessStats s;
  psx_mem_kbless_stats(&s);
  EXPECT_EQ(s.clean, 0u);
  EXPECT_EQ(s.invalidations, 2u);
}

using KernelBlessDeathTest = KernelBless;
TEST_F(KernelBlessDeathTest, WindowPastTheRomIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 0x7C000 + 0x8000 = 0x84000, which is 0x4000 bytes past the end of the 0x80000-byte ROM.
  g_window_rom_off = 0x7C000;
  EXPECT_EXIT(psx_mem_kbless_check(0x600u), ::testing::ExitedWithCode(1),
              "FATAL: psx_bios_image kbless window \\[0x7C000,\\+0x8000\\) exceeds the 524288-byte ROM");
}

// ---- Text image guard -------------------------------------------------------------------

std::vector<uint8_t> exe_bytes(uint32_t t_addr, uint32_t pc, const std::vector<uint8_t>& code) {
  // A 2048-byte header, then the code; header fields not set below stay 0.
  std::vector<uint8_t> f(2048 + code.size(), 0);
  std::memcpy(f.data(), "PS-X EXE", 8);
  // Stores a word little-endian whatever the host's order: 0x80010000 becomes 00 00 01 80.
  auto put = [&](size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[off + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(0x10, pc);
  put(0x18, t_addr);
  put(0x1C, static_cast<uint32_t>(code.size()));
  std::memcpy(f.data() + 2048, code.data(), code.size());
  return f;
}

class TextGuard : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    code_.resize(0x3000);
    for (size_t i = 0; i < code_.size(); ++i) code_[i] = static_cast<uint8_t>(i * 7 + 3);
    exe_path_ = dir_ + "/GAME.EXE";
    bus_test::write_file(exe_path_, exe_bytes(0x80010000u, 0x80010000u, code_));
    testing::internal::CaptureStdout();
    // Armed while RAM does not yet hold the code, so the reference image comes from the file.
    psx_exe_arm_text_guard(exe_path_.c_str(), 0x80010000u, nullptr);
    armed_line_ = testing::internal::GetCapturedStdout();
    std::memcpy(psx_mem_ram() + 0x10000, code_.data(), code_.size());  // the loaded executable
  }
  std::vector<uint8_t> code_;
  std::string exe_path_, armed_line_;
};

TEST_F(TextGuard, ArmsFromTheLocalExe) {
  EXPECT_EQ(armed_line_, "tarnwheel: text image guard armed (0x80010000..0x80013000, local EXE)\n");
  EXPECT_EQ(psx_mem_text_guard_armed(), 1);
  EXPECT_EQ(psx_mem_text_native_ok(0x10100u), 1);
}

TEST_F(TextGuard, RestoredBytesStayModifiedButPassTheComparison) {
  const uint32_t a = 0x80011000u;
  const uint32_t original = psx_bus_read32(a);
  // The complement differs in every byte, so the page really is changed before the original word
  // returns.
  psx_bus_write32(a, ~original);
  psx_bus_write32(a, original);
  EXPECT_EQ(psx_mem_text_modified_word(0) >> 0x11 & 1u, 1u);
  // The modified bit only says that the page was written; the verdict rests on comparing the
  // bytes.
  EXPECT_EQ(psx_mem_text_native_ok(0x11000u), 1);
  EXPECT_EQ(psx_mem_text_diverged_pages(), 0u);
}

TEST_F(TextGuard, ChangedCodeDivergesThePageAndBlocksNativeRuns) {
  // The image byte at this offset is 0x73 (0x2010 * 7 + 3, low byte), so storing zeros is a real
  // change.
  psx_bus_write32(0x80012010u, 0u);
  EXPECT_EQ(psx_mem_text_native_ok(0x12000u), 0);
  EXPECT_EQ(psx_mem_text_diverged_pages(), 1u);
  EXPECT_EQ(psx_mem_text_native_ok(0x12800u), 0);  // page verdict is kept
  // Counts refused queries, two so far, while the diverged count above stays at one page.
  EXPECT_EQ(psx_mem_text_native_blocked(), 2u);
  EXPECT_EQ(psx_mem_text_native_ok(0x11000u), 1);
  // The runtime rewrites the text itself: the image follows, the page is clean.
  uint8_t zero[4] = {0, 0, 0, 0};
  // RAM already holds these zeros from the store above; bringing the image in line is what lets
  // the page pass again.
  psx_mem_text_image_patch(0x12010u, zero, 4);
  EXPECT_EQ(psx_mem_text_native_ok(0x12000u), 1);
}

struct RangeCase {
  const char* name;
  uint32_t addr, len;
  bool change_ram;
  int expect;
};
class TextRanges : public TextGuard, public ::testing::WithParamInterface<RangeCase> {};
TEST_P(TextRanges, MatchOnlyWhollyInsideAndEqual) {
  const RangeCase c = GetParam();
  if (c.change_ram) psx_bus_write8(0x80010804u, 0xEEu);
  // Address and length form one pair, and the count passed below is in pairs, not words.
  const uint32_t pair[2] = {c.addr, c.len};
  const uint64_t blocked = psx_mem_text_native_blocked();
  EXPECT_EQ(psx_mem_text_ranges_match(pair, 1), c.expect) << c.name;
  // A refusal adds one to the blocked count whatever its cause, and a match adds nothing.
  EXPECT_EQ(psx_mem_text_native_blocked() - blocked, c.expect ? 0u : 1u) << c.name;
}
// The text ends at 0x80013000, so 0x80012F00 + 0x200 runs 0x100 bytes over. A zero length is
// refused, not taken as trivially equal.
INSTANTIATE_TEST_SUITE_P(
    Pairs, TextRanges,
    ::testing::Values(RangeCase{"clean range", 0x80010800u, 0x100u, false, 1},
                      RangeCase{"zero length", 0x80010800u, 0u, false, 0},
                      RangeCase{"past the end", 0x80012F00u, 0x200u, false, 0},
                      RangeCase{"before the text", 0x8000F000u, 0x100u, false, 0},
                      RangeCase{"changed byte", 0x80010800u, 0x100u, true, 0}));

TEST_F(TextGuard, MismatchRecordsTheFirstDifferingByte) {
  psx_bus_write8(0x80010806u, static_cast<uint8_t>(~code_[0x806]));
  const uint32_t pair[2] = {0x80010800u, 0x40u};
  EXPECT_EQ(psx_mem_text_ranges_verify(pair, 1), 0);
  PsxTextMismatch m;
  EXPECT_EQ(psx_mem_text_mismatch_info(&m), 1u);
  // A physical address, without the segment bits of the pair, and that of the byte itself, 6 past
  // the range's start.
  EXPECT_EQ(m.address, 0x10806u);
  EXPECT_EQ(m.ref, code_[0x806]);
  EXPECT_EQ(m.live, static_cast<uint8_t>(~code_[0x806]));
}

TEST_F(TextGuard, StateLoadRebuildsTheModifiedPages) {
  psx_mem_ram()[0x10010] ^= 1;  // loaded state differs on page 0x10 only
  // The flip above went around the store handlers, so the modified bits must be rebuilt here by
  // comparing RAM with the image.
  psx_mem_invalidate_code_tracking();
  EXPECT_EQ(psx_mem_text_modified_word(0), 1u << 0x10);
}

TEST_F(BusTest, OversizedLocalExeIsRefusedBeforeReading) {
  const std::string path = dir_ + "/HUGE.EXE";
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // The size reported below leaves out the header: 0x800000 + 4 = 8388612, four bytes over the
  // window.
  ASSERT_EQ(ftruncate(fileno(f), 2048 + 0x800000 + 4), 0);  // sparse: nothing to read
  std::fclose(f);
  testing::internal::CaptureStdout();
  psx_exe_arm_text_guard(path.c_str(), 0x80010000u, nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Suspicious file size: 8388612 bytes (> 8 MiB main-RAM window)"), std::string::npos) << out;
  EXPECT_NE(out.find("text image guard NOT armed"), std::string::npos) << out;
  EXPECT_EQ(psx_mem_text_guard_armed(), 0);
}

TEST_F(BusTest, ArmsFromTheBootExeNamedBySystemCnfOnTheDisc) {
  const std::string cue = std::string(TW_BINARY_DIR) + "/guest/hello/hello.cue";
  const std::string exe = std::string(TW_BINARY_DIR) + "/guest/hello/hello.exe";
  struct stat st;
  if (stat(cue.c_str(), &st) != 0 || stat(exe.c_str(), &st) != 0) GTEST_SKIP() << "guest disc not built";
  // st holds the EXE's size because its stat runs second; if the cue is missing, the test has
  // already skipped.
  const uint32_t code = static_cast<uint32_t>(st.st_size) - 2048;
  testing::internal::CaptureStdout();
  psx_exe_arm_text_guard(nullptr, 0x80010000u, cue.c_str());
  const std::string out = testing::internal::GetCapturedStdout();
  char want[128];
  std::snprintf(want, sizeof want, "tarnwheel: text image guard armed (0x80010000..0x%08X, disc HELLO.EXE)\n",
                0x80010000u + code);
  EXPECT_EQ(out, want);
  EXPECT_EQ(psx_mem_text_guard_armed(), 1);
  // A missing local EXE falls back to the disc; its name is looked up there first.
  testing::internal::CaptureStdout();
  psx_exe_arm_text_guard((dir_ + "/hello.exe").c_str(), 0x80010000u, cue.c_str());
  // The lower-case name is the one from the local path, which tells this lookup from the
  // SYSTEM.CNF route that printed HELLO.EXE.
  EXPECT_NE(testing::internal::GetCapturedStdout().find("disc hello.exe)"), std::string::npos);
}

TEST_F(BusTest, NothingToArmFromPrintsTheWarning) {
  testing::internal::CaptureStdout();
  psx_exe_arm_text_guard((dir_ + "/none.exe").c_str(), 0x80010000u, (dir_ + "/none.cue").c_str());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "tarnwheel: WARNING: text image guard NOT armed (no local EXE, no disc boot EXE) \xE2\x80\x94 native text "
            "dispatch will be conservative\n");
  EXPECT_EQ(psx_mem_text_guard_armed(), 0);
}

struct CnfCase {
  const char* text;
  const char* boot;
};
class SystemCnf : public ::testing::TestWithParam<CnfCase> {};
TEST_P(SystemCnf, BootLineNamesTheFile) {
  const CnfCase c = GetParam();
  EXPECT_EQ(psx_exe_boot_name_from_cnf(c.text, std::strlen(c.text)), c.boot) << c.text;
}
INSTANTIATE_TEST_SUITE_P(Lines, SystemCnf,
                         ::testing::Values(CnfCase{"BOOT = cdrom:\\GAME.EXE;1\r\nTCB = 4\r\n", "GAME.EXE"},
                                           CnfCase{"BOOT=CDROM:\\SLUS_123.45;1", "SLUS_123.45"},
                                           CnfCase{"BOOT = cdrom://DIR\\MAIN.EXE;1", "MAIN.EXE"},
                                           CnfCase{"boot = cdrom:PSX.EXE\tx", "PSX.EXE"},
                                           CnfCase{"TCB = 4\nEVENT = 10\n", ""}));

}  // namespace
