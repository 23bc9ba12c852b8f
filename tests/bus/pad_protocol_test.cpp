// Controller polls through the serial port registers: the bytes a game
// sends after selecting a port, the answers and acknowledges it reads back,
// and what the host sees (rumble, mode lock).
#include "sio_fixture.h"

namespace {

using namespace sio_test;

// Plays whole controller selections against the emulated pads and compares each answer byte and
// acknowledge. The host-side psx_pad calls set up type, buttons and sticks, then the bytes go
// through the serial registers, and some tests read the host side again for lock, type or motor
// values. Port 0 starts connected. Pad state carries over from one selection to the next within a
// test, so config mode has to be entered before its commands and left again before ordinary reads.
class PadProtocol : public SioTest {
 protected:
  void SetUp() override {
    SioTest::SetUp();
    psx_pad_set_connected(0, 1);
  }
  // The answers of one selection; every byte but the last acknowledged
  // unless the caller says where the acknowledges stop.
  void expect_poll(int port, const std::vector<uint8_t>& send, const std::vector<uint8_t>& want,
                   size_t acked = SIZE_MAX) {
    const std::vector<Answer> got = selection(port, send);
    EXPECT_EQ(rx_of(got), want);
    // The last byte of a complete reply is not acknowledged, hence size - 1. Callers pass 5 when
    // they stop early in a nine-byte reply, 1 when only the address byte is accepted, and 0 when
    // no device answers.
    if (acked == SIZE_MAX) acked = want.size() - 1;
    std::vector<bool> acks(got.size(), false);
    for (size_t i = 0; i < acked && i < acks.size(); ++i) acks[i] = true;
    EXPECT_EQ(ack_of(got), acks);
  }
};

const uint8_t kSticks[4] = {0x10, 0x20, 0x30, 0x40};

TEST_F(PadProtocol, DigitalPadRead) {
  psx_pad_set_buttons(0, 0xFFFE);
  // The button word goes out low byte first, so 0xFFFE arrives as FE FF. A clear bit is a pressed
  // button.
  expect_poll(0, {0x01, 0x42, 0x00, 0x00, 0x00}, {0xFF, 0x41, 0x5A, 0xFE, 0xFF});
}

TEST_F(PadProtocol, AnalogPadReadOrdersTheSticks) {
  psx_pad_set_mode(0, 1, kSticks);
  psx_pad_set_buttons(0, 0xBFF7);
  // The second pair of kSticks is sent before the first: 30 40, then 10 20.
  expect_poll(0, {0x01, 0x42, 0, 0, 0, 0, 0, 0, 0}, {0xFF, 0x73, 0x5A, 0xF7, 0xBF, 0x30, 0x40, 0x10, 0x20});
}

TEST_F(PadProtocol, SecondPortAndAbsentPads) {
  psx_pad_set_connected(1, 1);
  psx_pad_set_buttons(1, 0x7FFF);
  expect_poll(1, {0x01, 0x42, 0x00, 0x00, 0x00}, {0xFF, 0x41, 0x5A, 0xFF, 0x7F});
  psx_pad_set_connected(1, 0);
  expect_poll(1, {0x01, 0x42, 0x00}, {0xFF, 0xFF, 0xFF}, 0);
  expect_poll(0, {0x02, 0x42}, {0xFF, 0xFF}, 0);  // not a pad address
}

TEST_F(PadProtocol, ConfigModeLockAndIgnoredRequest) {
  psx_pad_set_mode(0, 1, kSticks);
  // Enter config mode: the reply of 0x43 outside config mode is a read.
  expect_poll(0, {0x01, 0x43, 0x00, 0x01, 0x00}, {0xFF, 0x73, 0x5A, 0xFF, 0xFF}, 5);
  // 0x44 with 01 03: analog and locked.
  expect_poll(0, {0x01, 0x44, 0x00, 0x01, 0x03, 0, 0, 0, 0}, {0xFF, 0xF3, 0x5A, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(psx_pad_get_type(0), 1);
  EXPECT_EQ(psx_pad_mode_locked(0), 1);
  // The command that leaves config mode is still answered with the config ID 0xF3; the new mode
  // shows from the next selection on.
  expect_poll(0, {0x01, 0x43, 0x00, 0x00, 0, 0, 0, 0, 0}, {0xFF, 0xF3, 0x5A, 0, 0, 0, 0, 0, 0});
  // Asks for digital while the pad is locked to analog. The next read still has ID 0x73, and all
  // five bytes are acknowledged because the analog reply would go on.
  psx_pad_request_type(0, 0);
  expect_poll(0, {0x01, 0x42, 0x00, 0x00, 0x00}, {0xFF, 0x73, 0x5A, 0xFF, 0xFF}, 5);
  EXPECT_EQ(psx_pad_get_type(0), 1);  // the lock holds
  // Unlock (01 44 00 00 02 also picks digital).
  selection(0, {0x01, 0x43, 0x00, 0x01, 0x00});
  selection(0, {0x01, 0x44, 0x00, 0x00, 0x02, 0, 0, 0, 0});
  selection(0, {0x01, 0x43, 0x00, 0x00, 0, 0, 0, 0, 0});
  EXPECT_EQ(psx_pad_mode_locked(0), 0);
  // The unlock left the pad digital, so this request has something to change. The stick values set
  // at the start are still there when it turns analog again.
  psx_pad_request_type(0, 1);
  expect_poll(0, {0x01, 0x42, 0, 0, 0, 0, 0, 0, 0}, {0xFF, 0x73, 0x5A, 0xFF, 0xFF, 0x30, 0x40, 0x10, 0x20});
}

TEST_F(PadProtocol, RumbleMapDrivesTheMotors) {
  psx_pad_set_mode(0, 1, kSticks);
  selection(0, {0x01, 0x43, 0x00, 0x01, 0x00});
  // The reply carries the map from before the command, all 0xFF on this pad, while the sent bytes
  // 00 01 become the new map. It takes a second 0x4D to see them.
  expect_poll(0, {0x01, 0x4D, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF},
              {0xFF, 0xF3, 0x5A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  // The 0x4D reply now shows the new map.
  expect_poll(0, {0x01, 0x4D, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF},
              {0xFF, 0xF3, 0x5A, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF});
  selection(0, {0x01, 0x43, 0x00, 0x00, 0, 0, 0, 0, 0});
  // With map 00 01 the fourth byte sent drives the first motor and the fifth the second, so 0xFF
  // and 0x80 come back as m0 and m1. Config mode had to be left first for this to be an ordinary
  // read.
  selection(0, {0x01, 0x42, 0x00, 0xFF, 0x80, 0, 0, 0, 0});
  uint8_t m0 = 0, m1 = 0;
  EXPECT_EQ(psx_pad_get_rumble(0, &m0, &m1), 0xFF);
  EXPECT_EQ(m0, 0xFF);
  EXPECT_EQ(m1, 0x80);
  psx_pad_set_connected(0, 0);
  EXPECT_EQ(psx_pad_get_rumble(0, &m0, &m1), 0);
  EXPECT_EQ(m1, 0);
}

// One command sent in config mode and its full reply. The type is the number psx_pad_set_type
// takes: 0 digital, 1 analog, 2 JogCon.
struct ConfigReply {
  const char* what;
  int type;
  std::vector<uint8_t> send;
  std::vector<uint8_t> want;
};

TEST_F(PadProtocol, ConfigModeCommandReplies) {
  const ConfigReply cases[] = {
      {"0x45 analog", 1, {0x01, 0x45, 0, 0, 0, 0, 0, 0, 0}, {0xFF, 0xF3, 0x5A, 0x03, 0x01, 0x01, 0x02, 0x01, 0x00}},
      {"0x45 digital", 0, {0x01, 0x45, 0, 0, 0, 0, 0, 0, 0}, {0xFF, 0xF3, 0x5A, 0x03, 0x00, 0x01, 0x02, 0x01, 0x00}},
      {"0x45 JogCon", 2, {0x01, 0x45, 0, 0, 0, 0, 0, 0, 0}, {0xFF, 0xF3, 0x5A, 0x01, 0x02, 0x01, 0x01, 0x01, 0x00}},
      {"0x46", 1, {0x01, 0x46, 0, 0, 0, 0, 0, 0, 0}, {0xFF, 0xF3, 0x5A, 0, 0, 0x01, 0x02, 0x00, 0x0A}},
      {"0x46 01 JogCon", 2, {0x01, 0x46, 0, 1, 0, 0, 0, 0, 0}, {0xFF, 0xF3, 0x5A, 0, 0, 0x01, 0x01, 0x01, 0x14}},
      {"0x47", 1, {0x01, 0x47, 0, 0, 0, 0, 0, 0, 0}, {0xFF, 0xF3, 0x5A, 0, 0, 0x02, 0x00, 0x01, 0x00}},
      {"0x4C", 1, {0x01, 0x4C, 0, 0, 0, 0, 0, 0, 0}, {0xFF, 0xF3, 0x5A, 0, 0, 0x00, 0x04, 0x00, 0x00}},
      {"read in config mode", 0, {0x01, 0x42, 0, 0, 0, 0, 0, 0, 0}, {0xFF, 0xF3, 0x5A, 0xFF, 0xFF, 0x80, 0x80, 0x80, 0x80}},
  };
  for (const ConfigReply& c : cases) {
    SCOPED_TRACE(c.what);
    // No case leaves config mode, so each one starts from a reset port, connects the pad again and
    // enters the mode afresh.
    psx_sio_reset();
    psx_pad_set_connected(0, 1);
    psx_pad_set_type(0, c.type, nullptr);
    selection(0, {0x01, 0x43, 0x00, 0x01, 0x00});
    expect_poll(0, c.send, c.want);
  }
}

TEST_F(PadProtocol, CommandsOutsideConfigModeGoUnanswered) {
  psx_pad_set_mode(0, 1, kSticks);
  // Only the address byte is acknowledged, and not even the ID comes back. With the DualShock
  // setting off, 0x43 is treated the same way, though it otherwise gets the reply of a read.
  expect_poll(0, {0x01, 0x45, 0x00}, {0xFF, 0xFF, 0xFF}, 1);
  psx_pad_set_dualshock(0, 0);
  expect_poll(0, {0x01, 0x43, 0x00}, {0xFF, 0xFF, 0xFF}, 1);
}

TEST_F(PadProtocol, NegconAnswersOnlyReads) {
  const uint8_t axes[3] = {0x11, 0x22, 0x33};
  psx_pad_set_type(0, 3, kSticks);
  psx_pad_set_negcon(0, axes);
  // Unlike the refused commands of a DualShock, this one still returns the ID 0x23 before the pad
  // falls silent. In the full read the first stick byte, 0x10, precedes the three axes.
  expect_poll(0, {0x01, 0x43, 0x00}, {0xFF, 0x23, 0xFF}, 1);
  expect_poll(0, {0x01, 0x42, 0, 0, 0, 0, 0, 0, 0}, {0xFF, 0x23, 0x5A, 0xFF, 0xFF, 0x10, 0x11, 0x22, 0x33});
}

TEST_F(PadProtocol, JogconDialPosition) {
  uint8_t sticks[4] = {0x80, 0x80, 0x80, 0x80};
  psx_pad_set_type(0, 2, sticks);
  expect_poll(0, {0x01, 0x42, 0, 0, 0, 0, 0, 0, 0}, {0xFF, 0xE3, 0x5A, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00});
  // The position is the first stick byte's distance from 0x80 as a signed 16-bit value, low byte
  // first: 0x90 gives +16, or 10 00, and 0x70 gives -16, or F0 FF. The low four bits of the next
  // byte give the direction of the turn, 1 or 2; the upper bits are left unchecked.
  sticks[0] = 0x90;
  psx_pad_set_sticks(0, sticks);
  const std::vector<Answer> a = selection(0, {0x01, 0x42, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(a[5].rx, 0x10);
  EXPECT_EQ(a[6].rx, 0x00);
  EXPECT_EQ(a[7].rx & 0x0F, 0x01);
  sticks[0] = 0x70;  // -16: back the other way
  psx_pad_set_sticks(0, sticks);
  const std::vector<Answer> b = selection(0, {0x01, 0x42, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(b[5].rx, 0xF0);
  EXPECT_EQ(b[6].rx, 0xFF);
  EXPECT_EQ(b[7].rx & 0x0F, 0x02);
}

TEST_F(PadProtocol, SecondPollOnOneSelection) {
  psx_pad_set_buttons(0, 0xFFEF);
  // After the fifth byte the pad takes 0x01 as a new address without being deselected, so the same
  // reply comes twice.
  const std::vector<Answer> a = selection(0, {0x01, 0x42, 0x00, 0x00, 0x00, 0x01, 0x42, 0x00, 0x00, 0x00});
  EXPECT_EQ(rx_of(a), (std::vector<uint8_t>{0xFF, 0x41, 0x5A, 0xEF, 0xFF, 0xFF, 0x41, 0x5A, 0xEF, 0xFF}));
}

TEST_F(PadProtocol, HostSideDefaultsAndBadPorts) {
  EXPECT_EQ(psx_pad_get_buttons(5), 0xFFFFu);
  EXPECT_EQ(psx_pad_connected(-1), 0);
  // Starts at zero, so the 0x80 below proves that the centre position is written even for a port
  // that does not exist.
  uint8_t s[4] = {};
  psx_pad_get_sticks(2, s);
  EXPECT_EQ(s[3], 0x80);
  psx_pad_set_buttons(2, 0);  // ignored
  psx_pad_reset_protocol();
  EXPECT_EQ(psx_pad_connected(1), 1);
  EXPECT_EQ(psx_pad_get_type(1), 0);
}

}  // namespace
