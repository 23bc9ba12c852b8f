// DMA controller through its registers: DPCR/DICR and the IRQ 3 edge,
// channel start and completion, ordering-table clear, per-channel timing
// (GPU by sync mode, block size and chopping windows to VRAM and 2.15 cycles
// a word from it, SPU 48, MDEC in 1 and out 14), the CD-ROM channel
// fed from canned sectors, the length guard, the host block writer and the
// checkpoint blob. Time moves through the scheduler as in a run.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include "bus/bus.h"
#include "bus/dma.h"
#include "bus/dma_diag.h"
#include "bus/dma_list.h"
#include "bus/mdec.h"
#include "bus_fixture.h"
#include "core/sched.h"
#include "diag/diag.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "psx_runtime.h"
#include "spu/spu.h"
#include "spu/spu_debug.h"

namespace {

constexpr uint32_t kDpcr = 0x1F8010F0u, kDicr = 0x1F8010F4u;
uint32_t madr(uint32_t ch) { return 0x1F801080u + 16 * ch; }
uint32_t bcr(uint32_t ch) { return madr(ch) + 4; }
uint32_t chcr(uint32_t ch) { return madr(ch) + 8; }

class Dma : public bus_test::BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    psx_sched_reset();
    psx_irq_set_registers(0, 0);
    renderer_use_table(nullptr, RENDERER_SOFTWARE);
    psx_gpu_init();
    psx_spu_init();
    psx_mdec_init();
    psx_dma_reset();
    psx_dma_set_cdrom_source(nullptr);
  }
  void TearDown() override {
    psx_dma_set_cdrom_source(nullptr);
    BusTest::TearDown();
  }
  static void w(uint32_t a, uint32_t v) { psx_dma_write_reg32(a, v); }
  static uint32_t r(uint32_t a) { return psx_dma_read_reg(a); }
  static uint32_t irq3() { return (psx_irq_stat() >> 3) & 1u; }
  static void ack() { psx_irq_set_registers(0, 0); }
  // n cycles of guest time, devices caught up.
  static void run(uint32_t n) {
    psx_sched_add_cycles(n);
    psx_sched_sync();
  }
  static bool done(uint32_t ch) { return !(r(chcr(ch)) & 0x01000000u); }
  // Cycles until channel ch completes, stepping one cycle at a time.
  static uint32_t cycles_until_done(uint32_t ch, uint32_t limit) {
    for (uint32_t n = 0; n < limit; ++n) {
      if (done(ch)) return n;
      run(1);
    }
    return limit;
  }
  static void enable_all() { w(kDpcr, 0x0FFFFFFFu); }
};

TEST_F(Dma, ResetValues) {
  EXPECT_EQ(r(kDpcr), 0x07654321u);
  EXPECT_EQ(r(kDicr), 0u);
  for (uint32_t ch = 0; ch < 7; ++ch) {
    EXPECT_EQ(r(madr(ch)), 0u);
    EXPECT_EQ(r(chcr(ch)), ch == 6 ? 2u : 0u);  // the OTC's decrement bit always reads 1
  }
  // MADR keeps 24 bits, BCR every bit; offset 12 reads 0.
  w(madr(4), 0xFFFFFFFFu);
  w(bcr(4), 0xDEADBEEFu);
  w(madr(4) + 12, 0x1234u);
  EXPECT_EQ(r(madr(4)), 0x00FFFFFFu);
  EXPECT_EQ(r(bcr(4)), 0xDEADBEEFu);
  EXPECT_EQ(r(madr(4) + 12), 0u);
}

struct DicrStep {
  const char* what;
  uint32_t write, mask;    // write to DICR (mask 0 = none)
  int complete;            // channel to complete, -1 none
  uint32_t want_dicr;      // read value after the step
  uint32_t want_raised;    // IRQ 3 raised by this step
};

TEST_F(Dma, DicrFlagsMasterAndEdge) {
  const DicrStep steps[] = {
      {"master + ch2 enable", 0x00840000u, ~0u, -1, 0x00840000u, 0},
      {"ch2 completes", 0, 0, 2, 0x84840000u, 1},
      {"ch4 (disabled) completes: no flag", 0, 0, 4, 0x84840000u, 0},
      {"acknowledge flag 2, keep enables", 0x04840000u, ~0u, -1, 0x00840000u, 0},
      {"ch2 again: new edge", 0, 0, 2, 0x84840000u, 1},
      {"enable ch3 while bit 31 is 1", 0x008C0000u, ~0u, -1, 0x848C0000u, 0},
      {"ch3 completes with bit 31 already 1", 0, 0, 3, 0x8C8C0000u, 0},
      {"acknowledge both by writing enables 0", 0x0C000000u, ~0u, -1, 0x00000000u, 0},
      {"force bit 15", 0x00008000u, ~0u, -1, 0x80008000u, 1},
      {"bit 15 again: no new edge", 0x00008000u, ~0u, -1, 0x80008000u, 0},
      {"bit 15 off", 0x00000000u, ~0u, -1, 0x00000000u, 0},
      {"bits 0..5 stored, 6..14 not writable", 0x00007FFFu, ~0u, -1, 0x0000003Fu, 0},
      {"channel enabled, master off: no flag", 0x00010000u, ~0u, 0, 0x00010000u, 0},
      {"master on with a flag left raises", 0x00810000u, ~0u, -1, 0x00810000u, 0},
      {"byte write to the flags lane", 0x01000000u, 0xFF000000u, -1, 0x00810000u, 0},
  };
  for (const DicrStep& s : steps) {
    SCOPED_TRACE(s.what);
    ack();
    if (s.mask) psx_dma_write_reg(kDicr, s.write, s.mask);
    if (s.complete >= 0) psx_dma_complete(uint32_t(s.complete));
    EXPECT_EQ(r(kDicr), s.want_dicr);
    EXPECT_EQ(psx_dma_dicr(), s.want_dicr);
    EXPECT_EQ(irq3(), s.want_raised);
  }
  // Every DICR write is in the trace ring with bit 31 computed.
  const PsxDmaTraceRecord* ring = nullptr;
  const uint64_t total = psx_dma_trace_ring(&ring);
  ASSERT_NE(ring, nullptr);
  ASSERT_GE(total, 1u);
  const PsxDmaTraceRecord& first = ring[0];
  EXPECT_EQ(first.seq, 0u);
  EXPECT_EQ(first.kind, 0x57u);
  EXPECT_EQ(first.dicr_after, 0x00840000u);
  psx_dma_trace_clear();
  EXPECT_EQ(psx_dma_trace_ring(nullptr), 0u);
}

TEST_F(Dma, ChcrByteLanesStartAndStop) {
  // OTC of one entry: starts and completes inside the write.
  enable_all();
  w(madr(6), 0x200);
  w(bcr(6), 1);
  psx_bus_write32(0x200, 0x55555555u);
  psx_dma_write_reg(chcr(6), 0x00000002u, 0x000000FFu);  // first byte only: nothing
  EXPECT_EQ(psx_bus_read32(0x200), 0x55555555u);
  psx_dma_write_reg(chcr(6), 0x10000000u, 0xFF000000u);  // bit 28 alone: nothing
  EXPECT_EQ(psx_bus_read32(0x200), 0x55555555u);
  psx_dma_write_reg(chcr(6), 0x01000000u, 0xFF000000u);  // bit 24 alone: the OTC waits
  EXPECT_EQ(psx_bus_read32(0x200), 0x55555555u);
  psx_dma_write_reg(chcr(6), 0x11000000u, 0xFF000000u);  // bits 24 and 28 in the fourth byte
  EXPECT_EQ(psx_bus_read32(0x200), 0x00FFFFFFu);
  EXPECT_EQ(r(chcr(6)) & 0x11000000u, 0u);
  // A channel disabled in DPCR waits with bit 24 set, and starts when a
  // DPCR write enables it; one stopped meanwhile does not.
  w(kDpcr, 0);
  psx_bus_write32(0x200, 0x55555555u);
  w(chcr(6), 0x11000002u);
  EXPECT_EQ(r(chcr(6)), 0x11000002u);
  w(kDpcr, 0x00080000u);  // another channel enabled: still waiting
  EXPECT_EQ(psx_bus_read32(0x200), 0x55555555u);
  w(kDpcr, 0x08000000u);
  EXPECT_EQ(psx_bus_read32(0x200), 0x00FFFFFFu);
  EXPECT_EQ(r(chcr(6)) & 0x11000000u, 0u);
  w(kDpcr, 0);
  psx_bus_write32(0x200, 0x55555555u);
  w(chcr(6), 0x11000002u);
  w(chcr(6), 0x00000002u);  // stopped before it could start
  w(kDpcr, 0x08000000u);
  EXPECT_EQ(psx_bus_read32(0x200), 0x55555555u);
}

// The OTC's control register as a console has it (the corpus's
// dma/otc-test): only bits 24, 28 and 30 are writable, bit 1 reads 1, and
// without bit 28 the channel never starts.
TEST_F(Dma, OtcControlRegisterBits) {
  enable_all();
  struct Case { uint32_t write, read; } cases[] = {
      {0x70770703u, 0x50000002u}, {0x00000000u, 0x00000002u}, {0x8E88F8FCu, 0x00000002u},
      {0x01000002u, 0x01000002u},  // started without the trigger: waits
  };
  w(madr(6), 0x200);
  w(bcr(6), 1);
  for (const Case& c : cases) {
    psx_bus_write32(0x200, 0x11111111u);
    w(chcr(6), c.write);
    EXPECT_EQ(r(chcr(6)), c.read) << std::hex << c.write;
    EXPECT_EQ(psx_bus_read32(0x200), 0x11111111u) << std::hex << c.write;
  }
  w(chcr(6), 0x11770302u);  // the trigger: runs, the chopping and mode bits read 0
  EXPECT_EQ(psx_bus_read32(0x200), 0x00FFFFFFu);
  EXPECT_EQ(r(chcr(6)), 0x00000002u);
}

TEST_F(Dma, OrderingTableClear) {
  enable_all();
  struct Case {
    uint32_t madr, bcr;
    std::vector<std::pair<uint32_t, uint32_t>> want;  // address, word
  } cases[] = {
      {0x100, 3, {{0x100, 0xFC}, {0xFC, 0xF8}, {0xF8, 0x00FFFFFF}}},
      {0x100, 1, {{0x100, 0x00FFFFFF}, {0xFC, 0xAAAAAAAA}}},
      {0x80010102, 2, {{0x10100, 0x100FC}, {0x100FC, 0x00FFFFFF}}},  // KSEG0 alias, misaligned
      // Past the 2 MiB of RAM: the entries wrap into it, the links keep the
      // address bits above it.
      {0x7FFFFC, 2, {{0x1FFFFC, 0x7FFFF8}, {0x1FFFF8, 0x00FFFFFF}}},
  };
  for (const Case& c : cases) {
    for (uint32_t a = 0xF0; a < 0x110; a += 4) psx_bus_write32(a, 0xAAAAAAAAu);
    w(madr(6), c.madr);
    w(bcr(6), c.bcr);
    w(chcr(6), 0x11000002u);
    for (auto [a, v] : c.want) EXPECT_EQ(psx_bus_read32(a), v) << std::hex << c.madr << " @" << a;
    EXPECT_EQ(r(madr(6)), c.madr & 0x00FFFFFFu);
    EXPECT_TRUE(done(6));
  }
}

TEST_F(Dma, GpuBlockTransfersAndTiming) {
  enable_all();
  w(kDicr, 0x00840000u);
  // 256 NOP words (GP0 0x00) from RAM in blocks of 16.
  for (uint32_t i = 0; i < 256; ++i) psx_bus_write32(0x1000 + 4 * i, 0);
  const uint64_t gp0_before = psx_gpu_gp0_write_count();
  w(madr(2), 0x1000);
  w(bcr(2), 0x00100010u);
  w(chcr(2), 0x01000201u);
  EXPECT_EQ(psx_gpu_gp0_write_count() - gp0_before, 256u);  // all at once
  EXPECT_EQ(r(madr(2)), 0x1400u);
  EXPECT_EQ(psx_dma_cycles_to_step(), 432u);  // 256 words, 16 blocks of 16 at 10 + 1 cycles each
  EXPECT_EQ(cycles_until_done(2, 1000), 432u);
  EXPECT_EQ(irq3(), 1u);
  // Sync mode 1 with a zero block count: nothing moves, done at once.
  w(madr(2), 0x1000);
  w(bcr(2), 0x00000010u);
  w(chcr(2), 0x01000201u);
  EXPECT_TRUE(done(2));
  EXPECT_EQ(psx_gpu_gp0_write_count() - gp0_before, 256u);

  // GPU to RAM: a 2 x 2 VRAM rectangle uploaded, then read back by DMA.
  for (uint32_t v : {0xA0000000u, 0u, 0x00020002u, 0x22221111u, 0x44443333u}) psx_gpu_gp0_write(v);
  for (uint32_t v : {0xC0000000u, 0u, 0x00020002u}) psx_gpu_gp0_write(v);
  w(madr(2), 0x2000);
  w(bcr(2), 0x00010002u);
  w(chcr(2), 0x01000200u);
  EXPECT_EQ(psx_bus_read32(0x2000), 0x22221111u);
  EXPECT_EQ(psx_bus_read32(0x2004), 0x44443333u);
  EXPECT_EQ(cycles_until_done(2, 100), 5u);  // 2 words at 2.15 cycles
  // GPU to RAM outside sync mode 1 moves nothing and completes at once.
  w(chcr(2), 0x01000000u);
  EXPECT_TRUE(done(2));
}

// Uploads to VRAM of 2048 words as the console times them (the corpus's
// dma/chopping): blocks wait for the GPU's request, a burst runs at DRAM page
// speed, a chopped one gives the CPU its window after every DMA window; a
// burst of more than 64 words leaves the GPU still busy at the end, and a
// transfer shorter than the upload leaves it waiting for pixels.
TEST_F(Dma, GpuUploadTimingBySyncModeAndChopping) {
  struct Case {
    const char* name;
    uint32_t bcr, chcr, cycles;
    bool busy_at_end;  // GPUSTAT bit 26 reads 0 right after completion
  };
  const Case cases[] = {
      {"blocks of 1", 0x08000001u, 0x01000201u, 2048 + 2048 * 10 + 128, false},
      {"blocks of 16", 0x00800010u, 0x01000201u, 2048 + 128 * 10 + 128, false},
      {"blocks of 3: 2046 words", 0x02AA0003u, 0x01000201u, 2046 + 682 * 10 + 127, true},
      {"blocks of 128", 0x00100080u, 0x01000201u, 2048 + 16 * 10 + 128, true},
      {"one burst", 0x00000800u, 0x01000001u, 5 + 2176, true},  // its start, then 17 cycles per 16 words
      {"chopped 1 word / 1 cycle", 0x00000800u, 0x01000101u, 2048 + 2048 * 15 / 2, false},
      {"chopped 8 words / 128 cycles", 0x00000800u, 0x01730101u, 2048 + 256 * 269 / 2, false},
      {"chopped 128 words / 2 cycles", 0x00000800u, 0x01170101u, 2048 + 16 * 17 / 2, true},
  };
  enable_all();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    psx_gpu_reset(0);
    for (uint32_t v : {0xA0000000u, 0u, 0x00400040u}) psx_gpu_gp0_write(v);  // 64 x 64: 2048 words
    EXPECT_EQ(psx_gpu_read_status() & 0x04000000u, 0u);  // waiting for its pixels
    w(madr(2), 0x10000);
    w(bcr(2), c.bcr);
    w(chcr(2), c.chcr);
    EXPECT_EQ(cycles_until_done(2, 200000), c.cycles);
    EXPECT_EQ((psx_gpu_read_status() & 0x04000000u) == 0, c.busy_at_end);
  }
}

TEST_F(Dma, SpuTransferTiming) {
  enable_all();
  for (uint32_t i = 0; i < 16; ++i) psx_bus_write32(0x3000 + 4 * i, 0xC0DE0000u + i);
  w(madr(4), 0x3000);
  w(bcr(4), 0x00010010u);  // 16 words in one block
  w(chcr(4), 0x01000201u);
  EXPECT_EQ(r(madr(4)), 0x3040u);
  EXPECT_EQ(cycles_until_done(4, 2000), 5u + 130u);  // its start, then 8 1/8 cycles a word
}

// Each SPU block lands in the audio event ring: kind 8 to the SPU, 11 from
// it, with the word count and the RAM start address.
TEST_F(Dma, SpuTransfersAreLoggedInTheAudioEventRing) {
  enable_all();
  struct Case { uint32_t chcr, kind; } cases[] = {{0x01000201u, 8}, {0x01000200u, 11}};
  for (const Case& c : cases) {
    const uint64_t before = audio_event_count();
    w(madr(4), 0x3100);
    w(bcr(4), 0x00010006u);
    w(chcr(4), c.chcr);
    ASSERT_GT(audio_event_count(), before) << std::hex << c.chcr;
    AudioEvent e;
    ASSERT_EQ(audio_events_tail(&e, 1), 1u);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.a, 6u);
    EXPECT_EQ(e.b, 0x3100u);
    cycles_until_done(4, 2000);
  }
}

TEST_F(Dma, SpeculativeRunCompletesAtOnce) {
  enable_all();
  PsxSchedSnapshot snap;
  psx_sched_speculate_begin(&snap, 0, nullptr);
  w(madr(4), 0x3000);
  w(bcr(4), 0x00010010u);
  w(chcr(4), 0x01000201u);
  EXPECT_TRUE(done(4));
  psx_sched_speculate_end(&snap);
}

TEST_F(Dma, MdecChannelsFeedAndDrain) {
  enable_all();
  // Scale table (all 0x5A82) and a one-macroblock flat decode, both by
  // channel 0 from RAM; the expected pixel 0x4233 is worked out in the MDEC
  // tests (Y 12, Cb -5, Cr 6).
  std::vector<uint32_t> in = {0x60000000u};
  for (int i = 0; i < 32; ++i) in.push_back(0x5A825A82u);
  in.push_back((1u << 29) | 3u << 27 | 6u);
  const uint16_t hw[12] = {0x432, 0xFE00, 0x7D8, 0xFE00, 0x464, 0xFE00,  // scale 1: DC 50, -40, 100
                           0x464, 0xFE00, 0x464, 0xFE00, 0x464, 0xFE00};
  for (int i = 0; i < 12; i += 2) in.push_back(hw[i] | uint32_t(hw[i + 1]) << 16);
  for (size_t i = 0; i < in.size(); ++i) psx_bus_write32(0x4000 + 4 * uint32_t(i), in[i]);
  w(madr(0), 0x4000);
  w(bcr(0), uint32_t(in.size()));
  w(chcr(0), 0x01000201u);
  EXPECT_FALSE(done(0));  // words move over time, one per cycle
  EXPECT_EQ(psx_dma_cycles_to_step(), 1u);
  EXPECT_EQ(cycles_until_done(0, 1000), uint32_t(in.size()));
  EXPECT_EQ(r(madr(0)), 0x4000u + 4 * uint32_t(in.size()));
  PsxMdecSnapshot snap;
  psx_mdec_state_snapshot(&snap);
  EXPECT_EQ(snap.dma_words, uint32_t(in.size()));
  EXPECT_EQ(snap.macroblocks, 1u);

  // Channel 1: 14 cycles a word; 28 cycles move 2 words.
  w(madr(1), 0x8000);
  w(bcr(1), 0x00040020u);  // 32 words x 4 blocks = 128
  w(chcr(1), 0x01000200u);
  run(28);
  EXPECT_EQ(r(madr(1)), 0x8008u);
  EXPECT_EQ(psx_bus_read32(0x8000), 0x42334233u);
  EXPECT_EQ(cycles_until_done(1, 5000), 126u * 14);
  EXPECT_EQ(psx_bus_read32(0x8000 + 127 * 4), 0x42334233u);
  EXPECT_EQ(psx_mdec_dma_out_ready(), 0);

  // Wrong direction completes at once on the next step, with no data.
  w(madr(1), 0x9000);
  w(bcr(1), 4);
  w(chcr(1), 0x01000001u);
  run(1);
  EXPECT_TRUE(done(1));
  EXPECT_EQ(r(madr(1)), 0x9000u);

  // With nothing decoded, a start with the trigger bit moves its burst (in
  // sync mode 1 its first block) without the MDEC's request; without the
  // bit the channel waits.
  const struct {
    uint32_t bcr, chcr;
    bool ends;
  } starts[] = {{2, 0x11000000u, true}, {0x00010002u, 0x11000200u, true}, {2, 0x01000000u, false}};
  for (const auto& c : starts) {
    SCOPED_TRACE(c.chcr);
    psx_bus_write32(0xA000, 0xAAAAAAAAu);
    w(madr(1), 0xA000);
    w(bcr(1), c.bcr);
    w(chcr(1), c.chcr);
    run(100);
    EXPECT_EQ(done(1), c.ends);
    EXPECT_EQ(psx_bus_read32(0xA000) == 0xAAAAAAAAu, !c.ends);  // an empty output reads 0
    w(chcr(1), 0);
  }
}

// Channel 1 asking for more than a decode yields: it goes on while channel 0
// still brings the MDEC words (a second decode follows), and ends where the
// output ran out once nothing more comes.
TEST_F(Dma, MdecOutputEndsAfterAShortDecodeOnlyWhenNothingMoreComes) {
  enable_all();
  psx_mdec_write_data(0x60000000u);  // scale table, all 0x5A82
  for (int i = 0; i < 32; ++i) psx_mdec_write_data(0x5A825A82u);
  const uint32_t decode[7] = {(1u << 29) | 3u << 27 | 6u, 0xFE000432u, 0xFE0007D8u, 0xFE000464u,
                              0xFE000464u, 0xFE000464u, 0xFE000464u};  // one flat macroblock, scale 1
  for (uint32_t i = 0; i < 14; ++i) psx_bus_write32(0x4000 + 4 * i, decode[i % 7]);
  for (uint32_t a = 0x8000; a < 0x8400; a += 4) psx_bus_write32(a, 0xAAAAAAAAu);
  auto start_out = [] {
    w(madr(1), 0x8000);
    w(bcr(1), 0x00080020u);  // two macroblocks' worth
    w(chcr(1), 0x01000200u);
  };

  // Two decodes through channel 0: the output takes both.
  start_out();
  w(madr(0), 0x4000);
  w(bcr(0), 14);
  w(chcr(0), 0x01000201u);
  EXPECT_LT(cycles_until_done(1, 20000), 20000u);
  EXPECT_TRUE(done(0));
  EXPECT_EQ(r(madr(1)), 0x8400u);
  EXPECT_EQ(psx_bus_read32(0x83FC), 0x42334233u);

  // One decode by the CPU: the output ends after its macroblock; the words
  // past it keep their contents.
  for (uint32_t a = 0x8000; a < 0x8400; a += 4) psx_bus_write32(a, 0xAAAAAAAAu);
  start_out();
  run(100);
  EXPECT_FALSE(done(1)) << "nothing decoded yet: it waits";
  for (uint32_t word : decode) psx_mdec_write_data(word);
  EXPECT_LT(cycles_until_done(1, 20000), 20000u);
  EXPECT_EQ(r(madr(1)), 0x8200u);
  EXPECT_EQ(psx_bus_read32(0x81FC), 0x42334233u);
  EXPECT_EQ(psx_bus_read32(0x8200), 0xAAAAAAAAu);
}

// Channel 1 takes each macroblock as the decode puts it out, while channel 0
// still brings the rest of the decode (here a second macroblock after a long
// run of padding).
TEST_F(Dma, MdecOutputTakesEachMacroblockWhileInputStillFlows) {
  enable_all();
  psx_mdec_write_data(0x60000000u);  // scale table, all 0x5A82
  for (int i = 0; i < 32; ++i) psx_mdec_write_data(0x5A825A82u);
  const uint32_t mb[6] = {0xFE000432u, 0xFE0007D8u, 0xFE000464u, 0xFE000464u, 0xFE000464u, 0xFE000464u};
  std::vector<uint32_t> in = {(1u << 29) | 3u << 27 | (6 + 200 + 6)};
  in.insert(in.end(), mb, mb + 6);
  in.insert(in.end(), 200, 0xFE00FE00u);
  in.insert(in.end(), mb, mb + 6);
  for (size_t i = 0; i < in.size(); ++i) psx_bus_write32(0x4000 + 4 * uint32_t(i), in[i]);
  w(madr(1), 0x8000);
  w(bcr(1), 0x00080020u);  // two macroblocks
  w(chcr(1), 0x01000200u);
  w(madr(0), 0x4000);
  w(bcr(0), uint32_t(in.size()));
  w(chcr(0), 0x01000201u);
  run(120);
  EXPECT_FALSE(done(0));
  EXPECT_GT(r(madr(1)), 0x8000u) << "the first macroblock moves before the input ends";
  EXPECT_LT(cycles_until_done(1, 20000), 20000u);
  EXPECT_TRUE(done(0));
  EXPECT_EQ(psx_bus_read32(0x8000), 0x42334233u);
  EXPECT_EQ(psx_bus_read32(0x83FC), 0x42334233u);
}

// Canned sectors: `words` words counting up from a base, ready while any remain;
// then the FIFO's stale word, and a later sector only while `reading`.
struct CannedSector {
  static constexpr uint32_t kStale = 0x5A5A5A5Au;
  static inline uint32_t next = 0, left = 0, size = 0;
  static inline int32_t lba = 0;
  static inline bool reading = false;
  static int ready() { return left > 0; }
  static uint32_t read_word() {
    if (!left) return 0;
    --left;
    return next++;
  }
  static uint32_t sector_words() { return size; }
  static int32_t setloc_lba() { return lba; }
  static uint32_t stale_word() { return kStale; }
  static int refill_coming() { return reading; }
  static void load(uint32_t base, uint32_t words, int32_t l) {
    next = base, left = words, size = words, lba = l, reading = false;
  }
};
const PsxDmaCdromSource kCanned = {CannedSector::ready,      CannedSector::read_word,  CannedSector::sector_words,
                                   CannedSector::setloc_lba, CannedSector::stale_word, CannedSector::refill_coming};

TEST_F(Dma, CdromChannelFromCannedSectors) {
  enable_all();
  psx_dma_set_cdrom_source(&kCanned);
  const uint32_t log0 = psx_dma_xfer_log_count();
  struct Case {
    const char* what;
    uint32_t madr, bcr, chcr;
    uint32_t sector_words;
    uint32_t want_words;
    bool logged;
  } cases[] = {
      {"BCR 0 takes the sector's length", 0x10000, 0, 0x11000000u, 512, 512, true},
      {"explicit count, sync mode 1 blocks", 0x20000, 0x00020100u, 0x11000200u, 512, 512, true},
      {"partial sector", 0x30000, 0x00000010u, 0x11000000u, 512, 16, true},
      {"into the stack region: not logged", 0x1F0000, 0, 0x11000000u, 8, 8, false},
  };
  uint32_t logged = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CannedSector::load(0xCD000000u, c.sector_words, 1234);
    w(madr(3), c.madr);
    w(bcr(3), c.bcr);
    w(chcr(3), c.chcr);
    EXPECT_TRUE(psx_dma_cdrom_pending());
    EXPECT_EQ(cycles_until_done(3, 5000), c.want_words);  // one word per cycle
    EXPECT_EQ(psx_bus_read32(c.madr), 0xCD000000u);
    EXPECT_EQ(psx_bus_read32(c.madr + 4 * (c.want_words - 1)), 0xCD000000u + c.want_words - 1);
    EXPECT_EQ(r(madr(3)), c.madr + 4 * c.want_words);
    if (c.logged) ++logged;
    EXPECT_EQ(psx_dma_xfer_log_count() - log0, logged);
  }
  int32_t src = 0;
  uint32_t addr = 0, len = 0;
  EXPECT_EQ(psx_dma_xfer_log_get(log0, &src, &addr, &len), 2048u);
  EXPECT_EQ(src, 1234);
  EXPECT_EQ(addr, 0x10000u);
  // Out-of-range index: source -1, answer the lowest valid index.
  EXPECT_EQ(psx_dma_xfer_log_get(psx_dma_xfer_log_count(), &src, nullptr, nullptr), 0u);
  EXPECT_EQ(src, -1);
  // The history ring recorded each transfer with its first words.
  const PsxDmaCdromHistoryRecord* hist = nullptr;
  ASSERT_EQ(psx_dma_cdrom_history_ring(&hist), 4u);
  EXPECT_EQ(hist[0].moved_words, 512u);
  EXPECT_EQ(hist[0].completed, 1u);
  EXPECT_EQ(hist[0].first_words[1], 0xCD000001u);
  EXPECT_EQ(hist[0].last_words[15], 0xCD0001FFu);

  // Started with nothing in the FIFO, even while the drive reads: the
  // transfer still ends, a word a cycle, on the FIFO's stale word, and is
  // no sector read for the log.
  CannedSector::load(0xAB000000u, 0, 0);
  CannedSector::reading = true;
  w(madr(3), 0x40000);
  w(bcr(3), 8);
  w(chcr(3), 0x11000000u);
  EXPECT_EQ(psx_dma_cycles_to_step(), 1u);
  EXPECT_EQ(cycles_until_done(3, 5000), 8u);
  EXPECT_EQ(psx_bus_read32(0x40000), CannedSector::kStale);
  EXPECT_EQ(psx_bus_read32(0x4001C), CannedSector::kStale);
  EXPECT_EQ(psx_dma_xfer_log_count() - log0, logged);
  ASSERT_EQ(psx_dma_cdrom_history_ring(&hist), 5u);
  EXPECT_EQ(hist[4].completed, 1u);
  EXPECT_EQ(hist[4].moved_words, 8u);

  // A sector drained while no read runs: the rest is stale words. Also when
  // the sector shows up only after an empty start; that is a sector read.
  for (bool late : {false, true}) {
    SCOPED_TRACE(late ? "sector after the start" : "sector at the start");
    CannedSector::load(0xCD000000u, late ? 0 : 4, 0);
    w(madr(3), 0x40000);
    w(chcr(3), 0x11000000u);
    if (late) CannedSector::load(0xCD000000u, 4, 0);
    EXPECT_EQ(cycles_until_done(3, 5000), 8u);
    EXPECT_EQ(psx_bus_read32(0x4000C), 0xCD000003u);
    EXPECT_EQ(psx_bus_read32(0x40010), CannedSector::kStale);
    EXPECT_EQ(psx_dma_xfer_log_count() - log0, ++logged);
  }

  // Drained while the drive reads: it waits for the next sector, no
  // progress and no step wanted meanwhile...
  auto drain_while_reading = [&] {
    CannedSector::load(0xCD000000u, 4, 0);
    CannedSector::reading = true;
    w(madr(3), 0x40000);
    w(chcr(3), 0x11000000u);
    run(100);
    EXPECT_FALSE(done(3));
    EXPECT_EQ(r(madr(3)), 0x40010u);
  };
  drain_while_reading();
  EXPECT_EQ(psx_dma_cycles_to_step(), 0xFFFFFFFFu);
  // ... and a stop ends it without completion: no flag, no IRQ.
  w(kDicr, 0x00880000u);
  ack();
  w(chcr(3), 0);
  EXPECT_EQ(r(kDicr) & 0x7F000000u, 0u);
  EXPECT_EQ(irq3(), 0u);
  EXPECT_FALSE(psx_dma_cdrom_pending());
  ASSERT_EQ(psx_dma_cdrom_history_ring(&hist), 8u);
  EXPECT_EQ(hist[7].completed, 0u);
  EXPECT_EQ(hist[7].moved_words, 4u);
  // Once no read runs, a drained transfer ends on stale words.
  drain_while_reading();
  CannedSector::reading = false;
  EXPECT_EQ(cycles_until_done(3, 5000), 4u);
  EXPECT_EQ(psx_bus_read32(0x4001C), CannedSector::kStale);
  w(kDicr, 0x08000000u);  // acknowledge, interrupts off
  ack();

  // RAM to CD-ROM is refused: bits 24 and 28 cleared, no flag, no IRQ.
  w(chcr(3), 0x11000001u);
  EXPECT_EQ(r(chcr(3)), 0x00000001u);
  EXPECT_EQ(r(kDicr) & 0x7F000000u, 0u);
  EXPECT_EQ(irq3(), 0u);
}

jmp_buf g_halt_jump;
std::string g_halt_text;
void halt_hook(const char* text) {
  g_halt_text = text;
  longjmp(g_halt_jump, 1);
}

TEST_F(Dma, LengthGuardEndsTheRun) {
  enable_all();
  struct Case {
    uint32_t ch, bcr, chcr;
    bool fatal;
  } cases[] = {
      {4, 0x00010009u, 0x01000201u, false},  // 9 words x 1 block
      {4, 0x00100000u, 0x01000201u, true},   // 65536 x 16 = 0x100000 words
      {5, 0x00080000u, 0x01000201u, false},  // 65536 x 8 = 0x80000: not above the guard
      {6, 0x00000000u, 0x11000002u, false},  // OTC of 65536 words: no sync-mode-1 test
  };
  crash_set_halt_hook(halt_hook);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "ch " << c.ch << " bcr " << std::hex << c.bcr);
    g_halt_text.clear();
    w(madr(c.ch), 0x100000);
    w(bcr(c.ch), c.bcr);
    if (setjmp(g_halt_jump) == 0) {
      w(chcr(c.ch), c.chcr);
    }
    EXPECT_EQ(!g_halt_text.empty(), c.fatal) << g_halt_text;
    if (c.fatal) {
      char want[160];
      std::snprintf(want, sizeof want,
                    "DMA ch%u insane transfer length 0x%X words (MADR=0x%08X BCR=0x%08X CHCR=0x%08X)", c.ch,
                    (c.bcr & 0xFFFF ? c.bcr & 0xFFFF : 0x10000) * (c.bcr >> 16), 0x100000u, c.bcr, c.chcr);
      EXPECT_EQ(g_halt_text, want);
    }
    psx_dma_reset();
    enable_all();
  }
  crash_set_halt_hook(nullptr);
}

TEST_F(Dma, HostBlockWrite) {
  const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const uint32_t log0 = psx_dma_xfer_log_count();
  EXPECT_TRUE(psx_dma_host_block_write(0x80005000u, data, 8, 77));
  EXPECT_EQ(psx_bus_read32(0x5000), 0x04030201u);
  EXPECT_EQ(psx_bus_read32(0x5004), 0x08070605u);
  EXPECT_EQ(psx_dma_xfer_log_count(), log0 + 1);
  struct Bad {
    uint32_t address, length;
    const void* data;
    bool want;
  } bad[] = {
      {0x5002, 8, data, false},            // misaligned address
      {0x5000, 6, data, false},            // misaligned length
      {0x5000, 8, nullptr, false},         // no data
      {0x5000, 0, nullptr, true},          // nothing to write, range fine
      {0x1FFFFC, 8, data, false},          // runs past the end of RAM
  };
  for (const Bad& b : bad) EXPECT_EQ(psx_dma_host_block_write(b.address, b.data, b.length, 1), b.want) << b.address;
  EXPECT_EQ(psx_dma_xfer_log_count(), log0 + 1);
  EXPECT_EQ(psx_dma_source.depth, 0);
  EXPECT_EQ(psx_dma_source.source, -1);
}

TEST_F(Dma, SchedulerQueriesFollowIrqEnables) {
  enable_all();
  w(madr(4), 0x3000);
  w(bcr(4), 0x00010004u);
  w(chcr(4), 0x01000201u);  // 4 words: 5 + 33 cycles
  EXPECT_EQ(psx_dma_cycles_to_step(), 38u);
  EXPECT_EQ(psx_dma_cycles_to_done(0x8), 38u);
  EXPECT_EQ(psx_dma_cycles_to_done(0x0), 0xFFFFFFFFu);
  EXPECT_EQ(psx_dma_cycles_to_irq(0x8), 0xFFFFFFFFu);  // no DICR enables
  w(kDicr, 0x00900000u);
  EXPECT_EQ(psx_dma_cycles_to_irq(0x8), 38u);
  EXPECT_EQ(psx_sched_next_event_distance(0xFFFFFFFFu) <= 38u, true);
}

TEST_F(Dma, CheckpointRoundTripAndRefusals) {
  enable_all();
  w(kDicr, 0x00950000u);
  w(madr(4), 0x3000);
  w(bcr(4), 0x00010010u);  // 16 words: 133 cycles
  w(chcr(4), 0x01000201u);
  run(50);
  std::vector<uint8_t> blob(psx_dma_state_size());
  ASSERT_EQ(blob.size(), 253u);
  psx_dma_state_save(blob.data());
  psx_dma_reset();
  ASSERT_TRUE(psx_dma_state_load(blob.data(), blob.size()));
  std::vector<uint8_t> again(253);
  psx_dma_state_save(again.data());
  EXPECT_EQ(again, blob);
  EXPECT_EQ(cycles_until_done(4, 500), 85u);  // the countdown resumed

  // Refused blobs change nothing.
  psx_dma_reset();
  w(madr(5), 0xABCD);
  std::vector<uint8_t> before(253);
  psx_dma_state_save(before.data());
  struct Bad {
    const char* what;
    size_t off;
    uint8_t value;
  } bad[] = {
      {"walker phase 4", 147, 4},
      {"walker word index past its count", 146 + 4 + 4 * 4, 9},  // word index 9, count 0
      {"MDEC remaining above total", 92 + 2 + 4, 5},              // remaining 5, total 0
      {"CD-ROM remaining above total", 128 + 2 + 4, 1},
      {"countdown active flag 2", 190, 2},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    std::vector<uint8_t> x = blob;
    std::memset(x.data() + 92, 0, 253 - 92);
    x[b.off] = b.value;
    EXPECT_FALSE(psx_dma_state_load(x.data(), x.size()));
    std::vector<uint8_t> now(253);
    psx_dma_state_save(now.data());
    EXPECT_EQ(now, before);
  }
  EXPECT_FALSE(psx_dma_state_load(blob.data(), 252));
  EXPECT_FALSE(psx_dma_state_load(blob.data(), 254));
}

TEST_F(Dma, ArbitraryRegisterWritesAndBlobsAreSafe) {
  // Random guest register traffic on every channel and random checkpoint
  // blobs: transfers stay inside RAM, the length guard is the only way out
  // (caught here), and time keeps moving.
  psx_dma_set_cdrom_source(&kCanned);
  crash_set_halt_hook(halt_hook);
  uint32_t seed = 0x2468ACE1u;
  auto rnd = [&] {
    seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
    return seed;
  };
  int halts = 0;
  for (int i = 0; i < 600; ++i) {
    CannedSector::load(rnd(), rnd() % 600, 5);
    const uint32_t ch = rnd() % 7;
    const uint32_t reg = 0x1F801080u + 16 * ch + 4 * (rnd() % 3);
    uint32_t v = rnd();
    if ((reg & 0xF) == 4) v &= 0x000F0FFFu;  // keep most transfers short
    if (setjmp(g_halt_jump) == 0) {
      w(kDpcr, 0x0FFFFFFFu);
      w(kDicr, rnd() & 0x00FF803Fu);
      psx_dma_write_reg(reg, v, (rnd() & 1) ? 0xFFFFFFFFu : 0xFFu << (8 * (rnd() % 4)));
      run(rnd() % 3000);
    } else {
      ++halts;
      psx_dma_reset();
    }
  }
  crash_set_halt_hook(nullptr);
  EXPECT_EQ(psx_dma_source.depth, 0);
  std::vector<uint8_t> blob(253);
  for (int i = 0; i < 2000; ++i) {
    psx_dma_state_save(blob.data());
    for (int k = 0; k < 6; ++k) blob[rnd() % 253] = uint8_t(rnd());
    if (psx_dma_state_load(blob.data(), blob.size())) run(rnd() % 500);
  }
  psx_dma_reset();
}

}  // namespace
