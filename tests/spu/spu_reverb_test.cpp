// One reverb step worked by hand: the order of the reflection, comb and
// all-pass stages over the work area, and the address arithmetic that wraps
// register offsets into the work area.
#include "spu/spu_internal.h"
#include "spu_test_support.h"

using namespace spu_test;

namespace {

using SpuReverb = SpuTest;

uint16_t ram16(uint32_t a) { return static_cast<uint16_t>(psx_spu_ram()[a] | psx_spu_ram()[a + 1] << 8); }
void set16(uint32_t a, uint16_t v) {
  psx_spu_ram()[a] = static_cast<uint8_t>(v);
  psx_spu_ram()[a + 1] = static_cast<uint8_t>(v >> 8);
}
void rvb(int index, uint16_t v) { w(kRvbRegs + 2u * index, v); }

TEST_F(SpuReverb, AllStagesOnTheCursorWithZeroDelays) {
  w(kRvbBase, 0x8000);  // work area 0x40000..0x7FFFF, cursor 0x40000
  rvb(2, 0x7FFF);       // reflection volume
  rvb(3, 0x7FFF);       // comb 1 volume
  rvb(30, 0x7FFF);      // input volumes
  rvb(31, 0x7FFF);
  w(kRvbOutL, 0x7FFF);
  w(kRvbOutR, 0x7FFF);
  // Every address register 0 (the cursor), both all-pass delays 0, all-pass
  // volumes 0, wall 0. By hand, with products shifted right by 15:
  //   Lin = Rin = 0x4000 * 0x7FFF >> 15 = 16383; each reflection writes
  //   0 + (0x7FFF * 16383 >> 15) = 16382 at the cursor;
  //   both comb sums read 16382 before any all-pass write: Lc = Rc =
  //   0x7FFF * 16382 >> 15 = 16381; each all-pass stage writes its value and
  //   reads it back at delay 0, so both stay 16381;
  //   wet = 16381 * 0x7FFF >> 15 = 16380 on both sides.
  spu_detail::psx_spu_reverb_step(0x4000, 0x4000, true);
  EXPECT_EQ(spu_detail::g_spu.reverb_out[0], 16380);
  EXPECT_EQ(spu_detail::g_spu.reverb_out[1], 16380);
  EXPECT_EQ(ram16(0x40000), 16381) << "the right second all-pass writes last";
  EXPECT_EQ(spu_detail::g_spu.reverb_cur, 0x40002u);
}

TEST_F(SpuReverb, OffsetsWrapInsideTheWorkArea) {
  w(kRvbBase, 0xFE00);  // work area 0x7F000..0x7FFFF (size 0x1000)
  // Reflection volume 0 and wall 0: each reflection copies its previous
  // sample x = [address, -2] onto [address].
  rvb(10, 0x0000);  // same side left at the cursor: x from 2 bytes before the area's start
  rvb(11, 0x0201);  // same side right: 0x1008 bytes wraps to offset 8
  rvb(18, 0x0020);  // different side left / right
  rvb(19, 0x0021);
  rvb(26, 0x0040);  // all-pass addresses away from the cursor
  rvb(27, 0x0041);
  rvb(28, 0x0060);
  rvb(29, 0x0061);
  set16(0x7FFFE, 0x1234);
  set16(0x7F006, 0x5678);
  set16(0x7F0FE, 0x0BCD);
  spu_detail::psx_spu_reverb_step(0, 0, true);
  EXPECT_EQ(ram16(0x7F000), 0x1234) << "x at -2 from the area start is the area's last halfword";
  EXPECT_EQ(ram16(0x7F008), 0x5678);
  EXPECT_EQ(ram16(0x7F100), 0x0BCD);

  set16(0x7F100, 0);
  spu_detail::psx_spu_reverb_step(0, 0, false);
  EXPECT_EQ(ram16(0x7F102), 0) << "no writes without write enable";
  EXPECT_EQ(ram16(0x7F100), 0);
}

}  // namespace
