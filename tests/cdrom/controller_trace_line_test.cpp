// The read-start trace line and the DMA word trace. Their switches are read
// once per process, so these tests have an executable of their own.
#include <memory>

#include "controller_fixture.h"

using namespace cdfx;

namespace {

// Both switches are on from the start of the process, whichever case reads
// its switch first.
const bool g_switches_on = [] {
  setenv("PSX_RB_CD_BISECT", "1", 1);
  setenv("PSX_CD_DMA_TRACE", "1", 1);
  return true;
}();

TEST(CdromTraceLines, ReadStartLineWithTheBisectSwitch) {
  setenv("PSX_RB_CD_BISECT", "1", 1);
  Disc disc(8);
  power_on(disc.path.c_str());
  command(0x02, {0x00, 0x02, 0x02});
  take_irq();
  testing::internal::CaptureStderr();
  command_taken(0x06);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("tarnwheel: rb cd-bisect ReadN-arm cyc="), std::string::npos) << err;
  EXPECT_NE(err.find(" rd0=903168 mode=00 div=1 cmd=06 lba=2 seek=00:02:02 irq_f=00 present_d=0\n"),
            std::string::npos)
      << err;
}

TEST(CdromTraceLines, DmaWordsTracedWithTheSwitch) {
  setenv("PSX_CD_DMA_TRACE", "1", 1);
  Disc disc(8);
  power_on(disc.path.c_str());
  command(0x02, {0x00, 0x02, 0x03});
  take_irq();
  command(0x06);
  take_irq();
  wait_line2();
  reg_write(0, 0x1F801803, 0x80);
  psx_cdrom_trace_clear();
  const uint32_t w0 = psx_cdrom_dma_read_word();
  const uint32_t w1 = psx_cdrom_dma_read_word();
  auto ring = std::make_unique<CdromTraceEntry[]>(kCdromTraceCapacity);
  ASSERT_EQ(psx_cdrom_trace_ring(ring.get()), 2u);
  EXPECT_EQ(ring[0].kind, 'D');
  EXPECT_EQ(ring[0].w, 4);
  EXPECT_EQ(ring[0].val, w0);
  EXPECT_EQ(ring[1].val, w1);
  EXPECT_EQ(ring[1].sector_pos, 8) << "read position after the two words";
  EXPECT_EQ(w0 & 0xFF, pattern(3, 0));
}

}  // namespace
