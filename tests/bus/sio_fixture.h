// Drives serial port 0 through its registers and the scheduler step, one
// byte at a time, the way the BIOS pad and card routines do: write DATA,
// let the byte's 1088 cycles pass, read RX, wait for the acknowledge.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "bus/bus.h"
#include "bus/sio.h"

namespace sio_test {

constexpr uint32_t kData = 0x1F801040u;
constexpr uint32_t kStat = 0x1F801044u;
constexpr uint32_t kMode = 0x1F801048u;
constexpr uint32_t kCtrl = 0x1F80104Au;
constexpr uint32_t kBaud = 0x1F80104Eu;

struct Answer {
  uint8_t rx;
  bool ack;
  bool operator==(const Answer& o) const { return rx == o.rx && ack == o.ack; }
};

inline std::ostream& operator<<(std::ostream& os, const Answer& a) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02X%s", a.rx, a.ack ? "+ack" : "");
  return os << buf;
}

class SioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    psx_irq_set_registers(0, 0);
    psx_sio_reset();
  }

  // One byte on the current selection: the answer and whether the device
  // acknowledged it (STAT bit 7 after the acknowledge delay).
  Answer xfer(uint8_t byte) {
    psx_sio_write_reg(kData, byte);
    psx_sio_advance(1088);
    const uint8_t rx = static_cast<uint8_t>(psx_sio_read_reg(kData));
    psx_sio_advance(170);
    const bool ack = (psx_sio_read_reg(kStat) & 0x80u) != 0;
    psx_sio_write_reg(kCtrl, psx_sio_ctrl() | 0x10u);  // acknowledge
    return {rx, ack};
  }

  // A whole selection on port 0 or 1: select, the bytes, deselect.
  std::vector<Answer> selection(int port, const std::vector<uint8_t>& bytes) {
    psx_sio_write_reg(kCtrl, 0x1003u | (port ? 0x2000u : 0u));
    std::vector<Answer> out;
    for (uint8_t b : bytes) out.push_back(xfer(b));
    psx_sio_write_reg(kCtrl, 0);
    return out;
  }

  static std::vector<uint8_t> rx_of(const std::vector<Answer>& a) {
    std::vector<uint8_t> out;
    for (const Answer& x : a) out.push_back(x.rx);
    return out;
  }
  static std::vector<bool> ack_of(const std::vector<Answer>& a) {
    std::vector<bool> out;
    for (const Answer& x : a) out.push_back(x.ack);
    return out;
  }

  static std::vector<uint8_t> save_state() {
    std::vector<uint8_t> blob(psx_sio_state_size());
    psx_sio_state_save(blob.data());
    return blob;
  }
};

}  // namespace sio_test
