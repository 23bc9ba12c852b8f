// The SPU behind the I/O window: halfword registers read back, SPUSTAT
// follows SPUCNT, the data port walks SPU RAM from the transfer address and
// raises IRQ 9 at the IRQ address.
#include "bus/bus.h"
#include "bus_fixture.h"
#include "core/irq.h"
#include "spu/spu.h"

using bus_test::BusTest;

namespace {

class SpuRegisters : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    psx_spu_init();
    psx_irq_set_registers(0, 0);
  }
};

TEST_F(SpuRegisters, HalfwordRegistersReadBackAndOtherAddressesReadZero) {
  psx_bus_write16(0x1F801C00u, 0x1234u);  // voice 0 volume left
  psx_bus_write16(0x1F801DFEu, 0xBEEFu);
  EXPECT_EQ(psx_bus_read16(0x1F801C00u), 0x1234u);
  EXPECT_EQ(psx_bus_read16(0x1F801DFEu), 0xBEEFu);
  psx_bus_write16(0x1F801E00u, 0x5555u);  // current-volume window: read-only
  EXPECT_EQ(psx_bus_read16(0x1F801E00u), 0x2468u);  // effective volume of voice 0
  EXPECT_EQ(psx_spu_read_reg(0x1F801E60u), 0u);
}

struct StatusCase {
  uint16_t control, status;
};
class SpuStatus : public SpuRegisters, public ::testing::WithParamInterface<StatusCase> {};
TEST_P(SpuStatus, FollowsTheControlRegister) {
  psx_bus_write16(0x1F801DAAu, GetParam().control);
  EXPECT_EQ(psx_bus_read16(0x1F801DAEu), GetParam().status);
  EXPECT_EQ(psx_spu_control(), GetParam().control);
}
INSTANTIATE_TEST_SUITE_P(Modes, SpuStatus,
                         // DMA write (mode 2) adds request bits 7 and 8, DMA read
                         // (mode 3) bits 7 and 9; stop and manual write none.
                         ::testing::Values(StatusCase{0x0000, 0x0000}, StatusCase{0xC000, 0x0000},
                                           StatusCase{0xC020, 0x01A0}, StatusCase{0xC030, 0x02B0},
                                           StatusCase{0xC010, 0x0010}, StatusCase{0x003F, 0x02BF}));

TEST_F(SpuRegisters, DataPortWalksSpuRamFromTheTransferAddressAndWraps) {
  psx_bus_write16(0x1F801DA6u, 0xFFFFu);  // last 8 bytes of 512 KiB
  psx_spu_dma_write(0x11111111u);
  psx_spu_dma_write(0x22222222u);
  psx_spu_dma_write(0x33333333u);  // wrapped to 0
  psx_bus_write16(0x1F801DA6u, 0xFFFFu);
  EXPECT_EQ(psx_spu_dma_read(), 0x11111111u);
  EXPECT_EQ(psx_spu_dma_read(), 0x22222222u);
  EXPECT_EQ(psx_spu_dma_read(), 0x33333333u);
}

TEST_F(SpuRegisters, IrqAddressHitRaisesInterruptNineOnceUntilAcknowledged) {
  psx_bus_write16(0x1F801DA4u, 0x0010u);  // IRQ address 0x80
  psx_bus_write16(0x1F801DAAu, 0x8040u);  // enabled, IRQ9 on
  psx_bus_write16(0x1F801DA6u, 0x000Fu);  // transfer at 0x78
  psx_spu_dma_write(1);
  EXPECT_EQ(psx_irq_stat() & 0x200u, 0u);
  psx_spu_dma_write(2);  // 0x7C
  EXPECT_EQ(psx_irq_stat() & 0x200u, 0u);
  psx_spu_dma_write(3);  // 0x80: hit
  EXPECT_EQ(psx_irq_stat() & 0x200u, 0x200u);
  EXPECT_EQ(psx_bus_read16(0x1F801DAEu) & 0x40u, 0x40u);
  psx_irq_set_registers(0, 0);
  psx_bus_write16(0x1F801DA6u, 0x0010u);
  psx_spu_dma_read();  // flag still set: no second interrupt
  EXPECT_EQ(psx_irq_stat() & 0x200u, 0u);
  psx_bus_write16(0x1F801DAAu, 0x8000u);  // acknowledge
  EXPECT_EQ(psx_bus_read16(0x1F801DAEu) & 0x40u, 0u);
  psx_bus_write16(0x1F801DAAu, 0x8040u);
  psx_bus_write16(0x1F801DA6u, 0x0010u);
  psx_spu_dma_read();
  EXPECT_EQ(psx_irq_stat() & 0x200u, 0x200u);
}

}  // namespace
