// Serial port 0 registers and byte timing: a byte is exchanged 1088 cycles
// after the DATA write, the device's acknowledge follows 170 cycles later
// (STAT bit 7, with CTRL bit 12 also STAT bit 9 and IRQ 7).
#include <cstring>

#include "bus/sio_diag.h"
#include "core/sched.h"
#include "sio_fixture.h"

namespace {

using namespace sio_test;

// Steps the serial port by exact cycle counts and checks its registers, interrupt, byte trace and
// saved state at the edges of each event. A test sets CTRL, writes DATA and then advances time,
// usually to one cycle before an event and then one further. STAT reads through the register have
// side effects, so some checks use the direct psx_sio_stat and psx_sio_rx instead. The checkpoint
// tests patch or shorten a saved blob at fixed byte offsets and load it again.
class SioPort : public SioTest {
 protected:
  void SetUp() override {
    SioTest::SetUp();
    psx_pad_set_connected(0, 1);
  }
  // Reads through the register, which counts towards clearing the acknowledge bit. psx_sio_stat
  // looks at the same bits without that effect.
  uint16_t stat() { return static_cast<uint16_t>(psx_sio_read_reg(kStat)); }
  bool irq7() { return (psx_irq_stat() & 0x80u) != 0; }
};

TEST_F(SioPort, ResetValues) {
  EXPECT_EQ(psx_sio_read_reg(kStat), 0x0005u);
  EXPECT_EQ(psx_sio_read_reg(kData), 0xFFu);
  EXPECT_EQ(psx_sio_read_reg(kCtrl), 0u);
  psx_sio_write_reg(kMode, 0x000D);
  psx_sio_write_reg(kBaud, 0x0088);
  EXPECT_EQ(psx_sio_read_reg(kMode), 0x000Du);
  EXPECT_EQ(psx_sio_read_reg(kBaud), 0x0088u);
  EXPECT_EQ(psx_sio_read_reg(0x1F80104Cu), 0u);
}

TEST_F(SioPort, ByteThenAcknowledgeWithInterrupt) {
  // Bit 0 enables transmission, bit 1 selects the device and bit 12 lets the acknowledge raise IRQ
  // 7.
  psx_sio_write_reg(kCtrl, 0x1003);
  psx_sio_write_reg(kData, 0x01);
  // The distance is to the port's next event, here the end of the byte, although the interrupt
  // itself needs another 170 cycles. The argument is an interrupt mask: 0x7F lacks bit 7, so
  // nothing is due.
  EXPECT_EQ(psx_sio_cycles_to_irq(0xFF), 1088u);
  EXPECT_EQ(psx_sio_cycles_to_irq(0x7F), PSX_SCHED_NO_EVENT);  // IRQ 7 masked off
  EXPECT_EQ(stat() & 0x7u, 0u);
  psx_sio_advance(1087);
  EXPECT_EQ(stat() & 0x2u, 0u);
  psx_sio_advance(1);
  // The byte is done: bits 0 to 2 are set, while the acknowledge bits 7 and 9 in the mask must
  // still be clear.
  EXPECT_EQ(stat() & 0x287u, 0x7u);
  EXPECT_EQ(psx_sio_read_reg(kData), 0xFFu);
  EXPECT_EQ(stat() & 0x2u, 0u);  // reading RX empties it
  EXPECT_EQ(psx_sio_cycles_to_irq(0xFF), 170u);
  psx_sio_advance(169);
  EXPECT_EQ(stat() & 0x280u, 0u);
  EXPECT_FALSE(irq7());
  psx_sio_advance(1);
  EXPECT_EQ(stat() & 0x280u, 0x280u);
  EXPECT_TRUE(irq7());
  EXPECT_EQ(psx_sio_cycles_to_irq(0xFF), PSX_SCHED_NO_EVENT);
}

TEST_F(SioPort, AcknowledgeWithoutInterruptEnable) {
  psx_sio_write_reg(kCtrl, 0x0003);
  psx_sio_write_reg(kData, 0x01);
  // 1257 is one cycle short of 1088 + 170.
  psx_sio_advance(1257);
  EXPECT_EQ(stat() & 0x80u, 0u);
  psx_sio_advance(1);
  EXPECT_EQ(stat() & 0x280u, 0x80u);
  EXPECT_FALSE(irq7());
}

TEST_F(SioPort, OneStepAcrossBothEvents) {
  psx_sio_write_reg(kCtrl, 0x1003);
  psx_sio_write_reg(kData, 0x01);
  // One call passes both cycle 1088 and cycle 1258, so the port must handle each event on the way
  // and not just the first.
  psx_sio_advance(5000);
  EXPECT_EQ(psx_sio_rx(), 0xFFu);
  EXPECT_TRUE(irq7());
  EXPECT_EQ(psx_sio_read_reg(kStat) & 0x80u, 0x80u);
}

TEST_F(SioPort, SecondByteQueuedThirdDropped) {
  psx_sio_write_reg(kCtrl, 0x0003);
  psx_sio_write_reg(kData, 0x01);
  psx_sio_write_reg(kData, 0x42);
  EXPECT_EQ(stat() & 0x4u, 0u);
  psx_sio_write_reg(kData, 0x00);  // dropped
  EXPECT_EQ(psx_sio_counters().dropped, 1u);
  // The queued byte starts as soon as the first one ends, so its exchange is complete after
  // another 1088 cycles. The trace total counts finished exchanges, which shows the exact cycle.
  psx_sio_advance(1088);
  EXPECT_EQ(psx_sio_rx(), 0xFFu);
  EXPECT_EQ(psx_sio_trace_total(), 1u);
  psx_sio_advance(1087);
  EXPECT_EQ(psx_sio_trace_total(), 1u);
  psx_sio_advance(1);
  EXPECT_EQ(psx_sio_trace_total(), 2u);
  EXPECT_EQ(psx_sio_rx(), 0x41u);  // digital pad ID: the 0x42 went through
  psx_sio_advance(100000);
  EXPECT_EQ(psx_sio_trace_total(), 2u);
}

// The byte trace keeps the newest 1048576 bytes: past that the oldest
// record is overwritten in place, so the ring never grows beyond its size.
TEST_F(SioPort, ByteTraceWrapsAtItsSize) {
  psx_sio_write_reg(kCtrl, 0x0003);
  // Three records more than fit: the last three overwrite slots 0 to 2, so the oldest one left is
  // number 3.
  const uint64_t n = kPsxSioTraceRing + 3;
  for (uint64_t i = 0; i < n; ++i) {
    psx_sio_write_reg(kData, static_cast<uint8_t>(i * 7));
    psx_sio_advance(1088);
  }
  uint64_t total = 0;
  const PsxSioTraceRecord* ring = psx_sio_trace_ring(&total);
  ASSERT_NE(ring, nullptr);
  EXPECT_EQ(total, n);
  for (const uint64_t seq : {uint64_t{3}, uint64_t{kPsxSioTraceRing - 1}, uint64_t{kPsxSioTraceRing},
                             uint64_t{kPsxSioTraceRing + 2}}) {
    const PsxSioTraceRecord& r = ring[seq % kPsxSioTraceRing];
    // The transmitted value repeats every 256 bytes, and the ring size is a multiple of 256, so a
    // stale record in this slot would have the same tx. Only the sequence number tells them apart.
    EXPECT_EQ(r.seq, seq);
    EXPECT_EQ(r.tx, static_cast<uint8_t>(seq * 7)) << seq;
  }
}

TEST_F(SioPort, AcknowledgeBitClearsAfterTwoStatReadsOrCtrlAck) {
  psx_sio_write_reg(kCtrl, 0x1003);
  psx_sio_write_reg(kData, 0x01);
  psx_sio_advance(1258);
  EXPECT_EQ(stat() & 0x80u, 0x80u);
  EXPECT_EQ(stat() & 0x80u, 0x80u);
  EXPECT_EQ(stat() & 0x280u, 0x200u);  // bit 9 stays until acknowledged

  // Sent without acknowledging the first byte. The direct STAT read that follows does not use up
  // one of the two reads, so the CTRL write with bit 4 is what clears both bits.
  psx_sio_write_reg(kData, 0x42);
  psx_sio_advance(1258);
  EXPECT_EQ(psx_sio_stat() & 0x280u, 0x280u);
  psx_sio_write_reg(kCtrl, 0x1013);
  EXPECT_EQ(psx_sio_stat() & 0x280u, 0u);
}

TEST_F(SioPort, ResetBitClearsEverything) {
  psx_sio_write_reg(kMode, 0x000D);
  psx_sio_write_reg(kCtrl, 0x1003);
  psx_sio_write_reg(kData, 0x01);
  psx_sio_write_reg(kCtrl, 0x0040);
  EXPECT_EQ(psx_sio_read_reg(kCtrl), 0u);
  EXPECT_EQ(psx_sio_read_reg(kStat), 0x0005u);
  EXPECT_EQ(psx_sio_read_reg(kMode), 0u);
  // Long enough for the byte and its acknowledge, had the reset left them pending.
  psx_sio_advance(5000);
  EXPECT_EQ(psx_sio_trace_total(), 0u);  // the byte in flight is gone
  EXPECT_FALSE(irq7());
}

TEST_F(SioPort, DataWithTransmitDisabledIsDropped) {
  psx_sio_write_reg(kCtrl, 0x0002);
  psx_sio_write_reg(kData, 0x01);
  psx_sio_advance(5000);
  EXPECT_EQ(psx_sio_trace_total(), 0u);
  EXPECT_EQ(psx_sio_counters().tx_gated, 1u);
}

TEST_F(SioPort, TransmitDisableCancelsByteInFlight) {
  psx_sio_write_reg(kCtrl, 0x0003);
  psx_sio_write_reg(kData, 0x01);
  psx_sio_write_reg(kCtrl, 0x0002);
  // The transmitter reports ready again at once; the cancelled byte does not keep it busy.
  EXPECT_EQ(psx_sio_stat() & 0x5u, 0x5u);
  psx_sio_advance(5000);
  EXPECT_EQ(psx_sio_trace_total(), 0u);
}

TEST_F(SioPort, SchedulerStepsThePort) {
  psx_sched_reset();
  // Has to come after the scheduler reset, and the pad is connected again after it.
  psx_sio_reset();  // registers the port's slot
  psx_pad_set_connected(0, 1);
  psx_sio_write_reg(kCtrl, 0x1003);
  psx_sio_write_reg(kData, 0x01);
  EXPECT_EQ(psx_sched_next_event_distance(0xFFFFFFFFu), 1088u);
  // 1300 cycles cover the 1258 up to the acknowledge. The sync then brings the port up to date.
  psx_sched_add_cycles(1300);
  psx_sched_sync();
  EXPECT_TRUE(irq7());
}

// ---- Checkpoint ------------------------------------------------------------------

TEST_F(SioPort, CheckpointLayout) {
  EXPECT_EQ(psx_sio_state_size(), 566u);
  PsxSioStateLayout l{};
  psx_sio_state_layout(&l);
  // The sections follow each other without gaps: 28 bytes of pad state from 10, 437 of card state
  // from 38, 58 of timing from 475 and 33 of tail from 533, which makes 566.
  EXPECT_EQ(l.pad, 10u);
  EXPECT_EQ(l.card, 38u);
  EXPECT_EQ(l.timing, 475u);
  EXPECT_EQ(l.tail, 533u);
  EXPECT_EQ(l.total, 566u);
  const std::vector<uint8_t> blob = save_state();
  EXPECT_EQ(blob[2], 0x05);     // STAT
  EXPECT_EQ(blob[184], 0x08);   // FLAG
  EXPECT_EQ(blob[535], 0xAA);   // marker
}

TEST_F(SioPort, CheckpointRoundTripMidByte) {
  psx_sio_write_reg(kCtrl, 0x1003);
  psx_sio_write_reg(kData, 0x01);
  psx_sio_advance(1088 + 170);
  psx_sio_write_reg(kCtrl, 0x1013);
  psx_sio_write_reg(kData, 0x42);
  psx_sio_advance(500);  // 588 cycles of the byte left
  const std::vector<uint8_t> saved = save_state();

  psx_sio_advance(588 + 170);
  const uint8_t rx_direct = psx_sio_rx();
  psx_sio_reset();
  // The uninterrupted run has already raised IRQ 7. Without clearing it, the last check would pass
  // even if the restored port never raised it.
  psx_irq_set_registers(0, 0);
  ASSERT_EQ(psx_sio_state_load(saved.data(), static_cast<uint32_t>(saved.size())), 1);
  EXPECT_EQ(save_state(), saved);
  psx_sio_advance(587);
  EXPECT_EQ(psx_sio_trace_total(), 1u);
  psx_sio_advance(1 + 170);
  EXPECT_EQ(psx_sio_rx(), rx_direct);
  EXPECT_EQ(rx_direct, 0x41u);
  EXPECT_TRUE(irq7());
}

TEST_F(SioPort, OlderBlobsFillTheMissingTail) {
  psx_pad_set_type(1, 2, nullptr);
  psx_sio_write_reg(0x1F801058u, 0x78);  // the serial port's mode byte
  std::vector<uint8_t> blob = save_state();
  ASSERT_EQ(blob.size(), 566u);
  EXPECT_EQ(blob[565], 0x78);
  // Cuts off the last 25 bytes, which the load must then fill in. The rumble maps become 00 01 and
  // four FF, the remembered types follow from each port's current type, and the mode byte 0x78 is
  // lost.
  blob.resize(541);
  ASSERT_EQ(psx_sio_state_load(blob.data(), 541), 1);
  const std::vector<uint8_t> now = save_state();
  const uint8_t map[6] = {0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(std::memcmp(&now[541], map, 6), 0);
  EXPECT_EQ(std::memcmp(&now[547], map, 6), 0);
  EXPECT_EQ(now[563], 1);  // remembered analog type of a digital port
  EXPECT_EQ(now[564], 2);  // and of a JogCon port
  EXPECT_EQ(now[565], 0);  // the mode byte as a reset leaves it
  for (uint32_t size : {557u, 561u, 565u}) {
    blob = save_state();
    blob.resize(size);
    EXPECT_EQ(psx_sio_state_check(blob.data(), size), 1) << size;
  }
}

TEST_F(SioPort, RestoredLegacyInterruptCountsRegisterAccesses) {
  std::vector<uint8_t> blob = save_state();
  blob[521] = 1;  // legacy interrupt pending
  blob[525] = 3;  // after three register accesses
  ASSERT_EQ(psx_sio_state_load(blob.data(), static_cast<uint32_t>(blob.size())), 1);
  // The saved count is returned as the distance, but it runs down by register accesses: two CTRL
  // reads leave it pending and the third raises the interrupt. That happens although CTRL is 0 and
  // its interrupt bit is not set.
  EXPECT_EQ(psx_sio_cycles_to_irq(0xFF), 3u);
  psx_sio_read_reg(kCtrl);
  psx_sio_read_reg(kCtrl);
  EXPECT_FALSE(irq7());
  psx_sio_read_reg(kCtrl);
  EXPECT_TRUE(irq7());
  EXPECT_EQ(psx_sio_stat() & 0x285u, 0x285u);
  EXPECT_EQ(psx_sio_cycles_to_irq(0xFF), PSX_SCHED_NO_EVENT);
}

// A patch to a good blob. All bytes of the field are replaced, low byte first.
struct BadField {
  uint32_t offset;
  uint32_t width;  // bytes, little-endian
  uint32_t value;
};

struct BadBlob {
  const char* what;
  std::vector<BadField> fields;
  uint32_t size;  // 0 = the full 566
};

TEST_F(SioPort, BadBlobsAreRefusedWithStateUntouched) {
  // Each case breaks one rule. A card data index may be 128, the end of the buffer, but not while
  // the card is sending (state 10) or writing (state 14). The parked card records start at 185 and
  // 328 with the index 137 bytes in; the live record has the port number after its state, so its
  // index is at 38 + 4 + 137 = 179. State 0x100 has a zero low byte, so the whole field must be
  // checked.
  const BadBlob cases[] = {
      {"live card data index past the buffer", {{179, 4, 200}}, 0},
      {"live card sending data with the index at the end", {{38, 4, 10}, {179, 4, 128}}, 0},
      {"live card state past the last", {{38, 4, 23}}, 0},
      {"parked card state past the last", {{185, 4, 0x100}}, 0},
      {"parked card data index past the buffer", {{185 + 137, 4, 129}}, 0},
      {"second parked card writing with the index at the end", {{328, 4, 14}, {328 + 137, 4, 128}}, 0},
      {"card port 2", {{42, 4, 2}}, 0},
      {"active device 3", {{471, 4, 3}}, 0},
      {"pad protocol state 3", {{13, 4, 3}}, 0},
      {"pad selected port 5", {{17, 4, 5}}, 0},
      {"pad type 4", {{11, 1, 4}}, 0},
      {"transaction kind 4", {{513, 4, 4}}, 0},
      {"marker", {{535, 1, 0x55}}, 0},
      {"unknown size", {}, 564},
  };
  // A byte is in flight when the good state is saved, so the comparison after each refused load
  // also covers a busy port.
  psx_sio_write_reg(kCtrl, 0x1003);
  psx_sio_write_reg(kData, 0x01);
  psx_sio_advance(300);
  const std::vector<uint8_t> good = save_state();
  for (const BadBlob& c : cases) {
    std::vector<uint8_t> blob = good;
    for (const BadField& f : c.fields)
      for (uint32_t i = 0; i < f.width; ++i) blob[f.offset + i] = static_cast<uint8_t>(f.value >> (8 * i));
    if (c.size) blob.resize(c.size);
    const uint32_t size = static_cast<uint32_t>(blob.size());
    EXPECT_EQ(psx_sio_state_check(blob.data(), size), 0) << c.what;
    EXPECT_EQ(psx_sio_state_load(blob.data(), size), 0) << c.what;
    EXPECT_EQ(save_state(), good) << c.what;
  }
  // 565 is an accepted size, so the null pointer alone has to cause the refusal.
  EXPECT_EQ(psx_sio_state_load(nullptr, 565), 0);
}

}  // namespace
