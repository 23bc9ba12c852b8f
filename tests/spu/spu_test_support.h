// Shared set-up for the SPU tests: a reset SPU and scheduler, register
// helpers, guest time in whole samples, and ADPCM block builders.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bus/bus.h"
#include "core/sched.h"
#include "spu/spu.h"
#include "spu/spu_debug.h"

namespace spu_test {

constexpr uint32_t kVoiceBase = 0x1F801C00u;
constexpr uint32_t kMainL = 0x1F801D80u, kMainR = 0x1F801D82u, kRvbOutL = 0x1F801D84u, kRvbOutR = 0x1F801D86u;
constexpr uint32_t kKonLo = 0x1F801D88u, kKonHi = 0x1F801D8Au, kKoffLo = 0x1F801D8Cu;
constexpr uint32_t kPmonLo = 0x1F801D90u, kNonLo = 0x1F801D94u, kEonLo = 0x1F801D98u;
constexpr uint32_t kEndxLo = 0x1F801D9Cu, kEndxHi = 0x1F801D9Eu;
constexpr uint32_t kRvbBase = 0x1F801DA2u, kIrqAddr = 0x1F801DA4u, kXferAddr = 0x1F801DA6u, kXferFifo = 0x1F801DA8u;
constexpr uint32_t kCtrl = 0x1F801DAAu, kStatus = 0x1F801DAEu, kCdVolL = 0x1F801DB0u, kCdVolR = 0x1F801DB2u;
constexpr uint32_t kCurMainL = 0x1F801DB8u;
constexpr uint32_t kVolWindow = 0x1F801E00u;
constexpr uint32_t kRvbRegs = 0x1F801DC0u;

enum VoiceReg : uint32_t { kVolL = 0x0, kVolR = 0x2, kPitch = 0x4, kStart = 0x6, kAdsrLo = 0x8, kAdsrHi = 0xA, kEnv = 0xC, kLoop = 0xE };

inline void w(uint32_t a, uint32_t v) { psx_spu_write_reg(a, v); }
inline uint16_t r(uint32_t a) { return static_cast<uint16_t>(psx_spu_read_reg(a)); }
inline void wv(int voice, VoiceReg reg, uint32_t v) { w(kVoiceBase + 16u * voice + reg, v); }
inline uint16_t rv(int voice, VoiceReg reg) { return r(kVoiceBase + 16u * voice + reg); }

// Guest time moves by n samples (768 cycles each), then the SPU catches up.
inline void run_samples(uint64_t n) {
  for (uint64_t left = n * 768; left;) {
    const uint32_t step = left > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(left);
    psx_sched_add_cycles(step);
    left -= step;
  }
  psx_spu_catch_up();
}

// One 16-byte ADPCM block: header (shift | filter << 4), flags, 28 nibbles.
inline std::vector<uint8_t> block(uint8_t header, uint8_t flags, const int8_t (&nibbles)[28]) {
  std::vector<uint8_t> b(16, 0);
  b[0] = header;
  b[1] = flags;
  for (int i = 0; i < 28; ++i) b[2 + i / 2] |= static_cast<uint8_t>((nibbles[i] & 0xF) << ((i & 1) * 4));
  return b;
}
inline std::vector<uint8_t> flat_block(uint8_t header, uint8_t flags, int8_t nibble) {
  int8_t n[28];
  for (int8_t& x : n) x = nibble;
  return block(header, flags, n);
}
inline void put(uint32_t addr, const std::vector<uint8_t>& bytes) {
  std::memcpy(psx_spu_ram() + addr, bytes.data(), bytes.size());
}

// The SPU on, full main volume, no interrupts pending; time at cycle 0.
class SpuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    psx_sched_reset();
    psx_irq_set_registers(0, 0);
    psx_spu_set_mix_hook(nullptr);
    psx_spu_init();
    audio_taps_reset();
    psx_spu_catch_up();  // starts the mixer clock at the current cycle
  }
  void TearDown() override { psx_spu_set_mix_hook(nullptr); }

  static void spu_on(uint16_t extra = 0) {
    w(kCtrl, 0x8000u | extra);
    w(kMainL, 0x3FFF);
    w(kMainR, 0x3FFF);
  }
  // A voice at full fixed volume: linear attack rate 0 (0x7FFF after three
  // samples), the slowest decay into sustain level 15, a sustain that never
  // steps (rate 127): the envelope settles at 0x7FF7.
  static void voice_setup(int v, uint32_t start_addr, uint16_t pitch = 0x1000) {
    wv(v, kVolL, 0x3FFF);
    wv(v, kVolR, 0x3FFF);
    wv(v, kPitch, pitch);
    wv(v, kStart, start_addr >> 3);
    wv(v, kAdsrLo, 0x00FF);
    wv(v, kAdsrHi, 0x1FC0);
  }
  static void key_on(uint32_t mask) {
    if (mask & 0xFFFF) w(kKonLo, mask & 0xFFFF);
    if (mask >> 16) w(kKonLo + 2, mask >> 16);
  }
  static std::vector<uint32_t> drain() {
    std::vector<uint32_t> out(psx_spu_output_available());
    out.resize(psx_spu_output_read(out.data(), static_cast<uint32_t>(out.size())));
    return out;
  }
  static int16_t left(uint32_t frame) { return static_cast<int16_t>(frame & 0xFFFF); }
  static int16_t right(uint32_t frame) { return static_cast<int16_t>(frame >> 16); }
};

}  // namespace spu_test
