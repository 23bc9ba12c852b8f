// Code that changes under the interpreter: guest programs on the whole
// machine (real bus, DMA, run loop) that rewrite instructions they already
// ran and run them again, have a DMA transfer overwrite code, store over
// code while the cache is isolated (the store must not reach memory), and
// run code from the BIOS ROM, whose words stores cannot change. Every run
// goes through the run loop's fast path and again through the general
// executor, the fast path both with its decoded blocks and word by word;
// each must see the words memory holds at the moment they run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/machine.h"
#include "bus/bus.h"
#include "core/cpu_run.h"
#include "core/interp.h"
#include "core/interp_blocks.h"
#include "interp_harness.h"

namespace {

using namespace mips;

constexpr uint32_t kProg = 0x80010000u;
constexpr uint32_t kResults = 0x80100000u;  // the programs store what they saw here

// Encodes the address of a word for LUI/offset pairs.
constexpr uint16_t hi16(uint32_t a) { return (uint16_t)((a + 0x8000u) >> 16); }
constexpr int16_t lo16(uint32_t a) { return (int16_t)(a & 0xFFFF); }

int g_frames = 0;
void frame_guard() {
  // Every program here ends within a frame or two.
  if (++g_frames > 100) {
    std::fprintf(stderr, "guest program did not end\n");
    std::abort();
  }
}

struct Case {
  const char* name;
  std::vector<uint32_t> rom;     // words at 0xBFC00000 (empty: jump to kProg)
  std::vector<uint32_t> prog;    // words at kProg
  std::vector<uint32_t> expect;  // words expected at kResults
  bool stores_over_code = true;  // RAM code it ran is overwritten
  bool stores_beside_code = false;  // it stores only into words of its code pages that hold no code
};

class CodeChanges : public ::testing::TestWithParam<Case> {
 protected:
  void TearDown() override {
    if (!bios_.empty()) unlink(bios_.c_str());
    psx_interp_fast_enabled = 1;
    psx_interp_blocks_enabled = 1;
  }

  enum Mode { kBlocks, kWordByWord, kGeneral };
  std::vector<uint32_t> run(const Case& k, Mode mode) {
    // The BIOS image: the case's ROM code, or a reset that enters the program.
    std::vector<uint32_t> rom = k.rom;
    if (rom.empty()) rom = {lui(t0, hi16(kProg)), addiu(t0, t0, lo16(kProg)), jr(t0), nop};
    std::vector<uint8_t> image(512 * 1024, 0);
    std::memcpy(image.data(), rom.data(), rom.size() * 4);
    char path[] = "/tmp/tw-smc-bios-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    if (fd < 0) return {};
    if (!bios_.empty()) unlink(bios_.c_str());
    bios_ = path;
    EXPECT_EQ(write(fd, image.data(), image.size()), (ssize_t)image.size());
    close(fd);

    char error[256] = {};
    EXPECT_TRUE(machine_.power_on(bios_.c_str(), nullptr, error, sizeof error)) << error;
    for (size_t i = 0; i < k.prog.size(); ++i) psx_bus_host_write32(kProg + 4 * (uint32_t)i, k.prog[i]);
    g_frames = 0;
    machine_.set_frame_hook(frame_guard);
    psx_interp_fast_enabled = mode != kGeneral ? 1 : 0;
    psx_interp_blocks_enabled = mode == kBlocks ? 1 : 0;
    machine_.run();
    psx_interp_fast_enabled = 1;
    psx_interp_blocks_enabled = 1;
    machine_.set_frame_hook(nullptr);
    EXPECT_EQ(psx_cpu_escape_reason, (uint32_t)PSX_ESCAPE_DONE);
    std::vector<uint32_t> seen(k.expect.size());
    for (size_t i = 0; i < seen.size(); ++i) psx_mem_peek32(kResults + 4 * (uint32_t)i, &seen[i]);
    return seen;
  }

  std::string bios_;
  Machine machine_;
};

TEST_P(CodeChanges, RunsTheWordsMemoryHolds) {
  const Case& k = GetParam();
  const uint64_t dropped = psx_interp_block_stats().pages_dropped;
  EXPECT_EQ(run(k, kBlocks), k.expect) << "fast path, decoded blocks";
  // Code rewritten in RAM: the decoded blocks of its page went.
  if (k.stores_over_code) EXPECT_GT(psx_interp_block_stats().pages_dropped, dropped);
  // Data beside code: the page's decoded blocks stay.
  if (k.stores_beside_code) EXPECT_EQ(psx_interp_block_stats().pages_dropped, dropped);
  EXPECT_EQ(run(k, kWordByWord), k.expect) << "fast path, word by word";
  EXPECT_EQ(run(k, kGeneral), k.expect) << "general executor";
}

// Program building blocks. s0 points at the results; every program ends by
// jumping to 0, which ends the run.
std::vector<uint32_t> cat(std::initializer_list<std::vector<uint32_t>> parts) {
  std::vector<uint32_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
const std::vector<uint32_t> kPrologue = {lui(s0, hi16(kResults)), addiu(s0, s0, lo16(kResults))};
const std::vector<uint32_t> kEnd = {jr(zero), nop};

// A loop that runs the word at `site` (kProg + 4 * site_index) twice and
// rewrites it in between: round 1 stores the first result, then the
// rewrite, round 2 stores the second.
//   0  lui s0 / 1 addiu s0       results
//   2  addiu t0, zero, 0         round
//   3  lui t7, hi(kProg)
//   4  site: addiu v0, zero, 1   (rewritten)
//   5  sll t1, t0, 2
//   6  addu t1, t1, s0
//   7  sw v0, 0(t1)
//   8  <rewrite>  (three words)
//  11  addiu t0, t0, 1
//  12  slti t2, t0, 2
//  13  bne t2, zero, -10 (to 4)
//  14  nop
//  15  jr zero / 16 nop
std::vector<uint32_t> rewrite_loop(uint32_t first_word, std::vector<uint32_t> rewrite) {
  std::vector<uint32_t> p = cat({kPrologue, {addiu(t0, zero, 0), lui(t7, hi16(kProg)), first_word, sll(t1, t0, 2),
                                              addu(t1, t1, s0), sw(v0, 0, t1)}});
  p.insert(p.end(), rewrite.begin(), rewrite.end());
  p.insert(p.end(), {addiu(t0, t0, 1), slti(t2, t0, 2), bne(t2, zero, -10), nop});
  p.insert(p.end(), kEnd.begin(), kEnd.end());
  return p;
}
constexpr uint32_t kSite = kProg + 4 * 4;

// The DMA case: the ordering-table clear (channel 6) writes, from MADR
// down, links to the word below and the end marker 0x00FFFFFF. With MADR at
// physical 0x11004 and two entries, the word at 0x80011004 becomes
// 0x00011000, which is "sll v0, at, 0" (v0 = at), and the unused word below
// it gets the end marker.
constexpr uint32_t kDmaSite = 0x80011004u;
std::vector<uint32_t> dma_program() {
  std::vector<uint32_t> p = cat({kPrologue,
                                 {
                                     addiu(at, zero, 0x55),
                                     jal(kDmaSite),        // v0 = 7 (the code as placed)
                                     nop,
                                     sw(v0, 0, s0),
                                     lui(a0, 0x1F80),
                                     lui(t1, 0x0800),
                                     sw(t1, 0x10F0, a0),   // DPCR: channel 6 enabled
                                     lui(t1, 0x0001),
                                     ori(t1, t1, 0x1004),
                                     sw(t1, 0x10E0, a0),   // MADR
                                     addiu(t1, zero, 2),
                                     sw(t1, 0x10E4, a0),   // BCR: two words
                                     lui(t1, 0x1100),
                                     ori(t1, t1, 0x0002),
                                     sw(t1, 0x10E8, a0),   // CHCR: start, decrementing
                                     lui(t2, 0x0100),      // busy bit
                                     lw(t1, 0x10E8, a0),   // wait: until the channel is idle
                                     nop,
                                     and_(t1, t1, t2),
                                     bne(t1, zero, -4),
                                     nop,
                                     jal(kDmaSite),        // v0 = at now
                                     nop,
                                     sw(v0, 4, s0),
                                     lui(t1, 0x8001),
                                     lw(t1, 0x1000, t1),   // the end marker below it
                                     nop,
                                     sw(t1, 8, s0),
                                 },
                                 kEnd});
  p.resize((kDmaSite - 4 - kProg) / 4, nop);
  p.insert(p.end(), {nop, addiu(v0, zero, 7), jr(ra), nop});
  return p;
}

// Cache isolation: with SR bit 16 set a store goes to the instruction
// cache, not to memory, so the code the store aimed at runs unchanged.
std::vector<uint32_t> isolated_program() {
  return cat({kPrologue,
              {
                  addiu(t0, zero, 0),
                  lui(t7, hi16(kProg)),
                  addiu(v0, zero, 1),   // 4: site
                  sll(t1, t0, 2),
                  addu(t1, t1, s0),
                  sw(v0, 0, t1),
                  lui(t3, 0x2402),      // "addiu v0, zero, 9" in t3
                  ori(t3, t3, 9),
                  lui(t4, 0x0001),
                  mtc0(t4, 12),         // isolate the cache
                  sw(t3, lo16(kSite), t7),
                  mtc0(zero, 12),       // and back
                  addiu(t0, t0, 1),
                  slti(t2, t0, 2),
                  bne(t2, zero, -13),
                  nop,
              },
              kEnd});
}

// ROM code: a store aimed at the next ROM word is dropped, the word runs as
// the image holds it, and a RAM program is then entered from the ROM.
std::vector<uint32_t> rom_program() {
  return {
      lui(s0, hi16(kResults)),
      addiu(s0, s0, lo16(kResults)),
      lui(t7, 0xBFC0),
      lui(t3, 0x2402),
      ori(t3, t3, 9),           // "addiu v0, zero, 9"
      sw(t3, 0x1C, t7),         // aimed at the word at 0xBFC0001C
      nop,
      addiu(v0, zero, 3),       // 0x1C
      sw(v0, 0, s0),
      lui(t0, hi16(kProg)),
      addiu(t0, t0, lo16(kProg)),
      jr(t0),
      nop,
  };
}

// A counter kept in the program's own page, past its code: stored every
// round of a loop, read back at the end.
std::vector<uint32_t> data_beside_code_program() {
  return cat({kPrologue,
              {
                  lui(t7, hi16(kProg)),
                  addiu(t0, zero, 0),
                  sw(t0, lo16(kProg + 0x800), t7),  // loop
                  addiu(t0, t0, 1),
                  slti(t2, t0, 100),
                  bne(t2, zero, -4),
                  nop,
                  lw(v0, lo16(kProg + 0x800), t7),
                  sw(v0, 0, s0),
              },
              kEnd});
}

INSTANTIATE_TEST_SUITE_P(
    Interp, CodeChanges,
    ::testing::Values(
        // A word the program already ran, rewritten whole by SW.
        Case{"WordRewritten", {},
             rewrite_loop(addiu(v0, zero, 1), {lui(t3, 0x2402), ori(t3, t3, 0x22), sw(t3, lo16(kSite), t7)}),
             {1, 0x22}},
        // Only the immediate's low byte, by SB: the rest of the word stays.
        Case{"ByteOfWordRewritten", {},
             rewrite_loop(addiu(v0, zero, 0x101), {addiu(t3, zero, 0x44), sb(t3, lo16(kSite), t7), nop}),
             {0x101, 0x144}},
        // The opcode half, by SH: ADDIU becomes ORI with the same immediate.
        Case{"HalfwordOfWordRewritten", {},
             rewrite_loop(addiu(v0, t0, -2), {lui(t3, 0), ori(t3, t3, 0x3502), sh(t3, lo16(kSite) + 2, t7)}),
             {0xFFFFFFFEu, 0xFFFE | 1}},
        // Code that a DMA transfer overwrote after it ran.
        Case{"DmaOverwritesCode", {}, dma_program(), {7, 0x55, 0x00FFFFFFu}},
        // Stores while the cache is isolated never reach the code.
        Case{"IsolatedStoreLeavesCode", {}, isolated_program(), {1, 1}, false},
        // ROM code runs as the image holds it; stores do not change it.
        Case{"RomCodeIgnoresStores", rom_program(), {addiu(v0, zero, 5), sw(v0, 4, s0), jr(zero), nop}, {3, 5}, false},
        // Data kept in a code page, beside the code.
        Case{"DataBesideCodeLeavesTheBlocks", {}, data_beside_code_program(), {99}, false, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
