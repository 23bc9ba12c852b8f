// PSX_SIO_PAD_SYNC_RX=1: pad bytes are exchanged at the DATA write and only
// the acknowledge is delayed (1258 cycles, the byte and acknowledge time
// together). Memory-card bytes keep the normal byte timing.
#include <stdlib.h>

#include "core/sched.h"
#include "sio_fixture.h"

namespace {

using namespace sio_test;

// The switch is read once, on first use: set it before any test runs.
const int g_env_set = setenv("PSX_SIO_PAD_SYNC_RX", "1", 1);

class SioSyncPad : public SioTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(g_env_set, 0);
    SioTest::SetUp();
    psx_pad_set_connected(0, 1);
  }
  bool irq7() { return (psx_irq_stat() & 0x80u) != 0; }
};

TEST_F(SioSyncPad, PadByteAtOnceAcknowledgeLater) {
  psx_sio_write_reg(kCtrl, 0x1003);
  psx_sio_write_reg(kData, 0x01);
  EXPECT_EQ(psx_sio_rx(), 0xFFu);
  EXPECT_EQ(psx_sio_stat() & 0x87u, 0x02u);
  EXPECT_EQ(psx_sio_cycles_to_irq(0xFF), 1258u);
  psx_sio_advance(1257);
  EXPECT_FALSE(irq7());
  psx_sio_advance(1);
  EXPECT_TRUE(irq7());
  EXPECT_EQ(psx_sio_stat() & 0x280u, 0x280u);
  psx_sio_write_reg(kCtrl, 0x1013);
  psx_sio_write_reg(kData, 0x42);
  EXPECT_EQ(psx_sio_rx(), 0x41u);
}

TEST_F(SioSyncPad, WithoutInterruptEnableTheAcknowledgeIsImmediate) {
  psx_sio_write_reg(kCtrl, 0x0003);
  psx_sio_write_reg(kData, 0x01);
  EXPECT_EQ(psx_sio_stat() & 0x285u, 0x85u);
  EXPECT_EQ(psx_sio_cycles_to_irq(0xFF), PSX_SCHED_NO_EVENT);
}

TEST_F(SioSyncPad, CardBytesKeepTheirTiming) {
  psx_sio_write_reg(kCtrl, 0x1003);
  psx_sio_write_reg(kData, 0x81);
  EXPECT_EQ(psx_sio_trace_total(), 0u);
  EXPECT_EQ(psx_sio_cycles_to_irq(0xFF), 1088u);
}

}  // namespace
