// SPU save-state payloads: sizes, identical saves from identical states,
// continuation after a load (same samples as without the save), host voices
// in the state, refused payloads leaving the SPU untouched, the CD-audio ring.
#include "spu/host_bank.h"
#include "spu/spu_internal.h"
#include "spu/spu_state.h"
#include "util/crc32.h"
#include "spu_test_support.h"

using namespace spu_test;

namespace {

using Bytes = std::vector<uint8_t>;

// The size is asked for on each save because it grows from 3316 to 6460 bytes while host voices
// are in the state.
Bytes save_state() {
  Bytes b(psx_spu_state_size());
  psx_spu_state_save(b.data());
  return b;
}
Bytes save_ring() {
  Bytes b(psx_spu_cd_ring_state_size());
  psx_spu_cd_ring_state_save(b.data());
  return b;
}
Bytes save_ram() { return Bytes(psx_spu_ram(), psx_spu_ram() + psx_spu_ram_size()); }

// Payload fields are little-endian, so the bytes are placed by shifting, whatever the host's byte
// order.
void put32(Bytes& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Saves, loads and compares go through payload bytes, so one vector comparison covers each field a
// payload holds.
class SpuState : public SpuTest {
 protected:
  // Two looping voices (one into reverb), reverb on, CD audio queued, then a
  // time that ends between two sample boundaries.
  void busy_spu() {
    spu_on(0x0001 | 0x0080);
    w(kCdVolL, 0x4000);
    w(kCdVolR, 0x4000);
    w(kRvbOutL, 0x2000);
    w(kRvbOutR, 0x2000);
    // Base 0xE000 in 8-byte units starts the work area at 0x70000, well clear of the sample blocks
    // at 0x1000.
    w(kRvbBase, 0xE000);
    w(kEonLo, 0x2);
    int8_t n[28];
    // The values run from -7 to 7, which fits a signed nibble.
    for (int i = 0; i < 28; ++i) n[i] = static_cast<int8_t>((i * 5) % 15 - 7);
    put(0x1000, block(0x12, 0x06, n));
    put(0x1010, block(0x23, 0x03, n));
    voice_setup(0, 0x1000, 0x0C00);
    voice_setup(1, 0x1010, 0x1800);
    key_on(0x3);
    // 3000 frames against 1000 samples leave 2000 queued, so a run after the save still has CD
    // audio to play from the ring.
    std::vector<uint32_t> cd(3000);
    for (uint32_t i = 0; i < cd.size(); ++i) cd[i] = (i * 37u) | ((i * 91u) << 16);
    psx_spu_cd_audio_push(cd.data(), 3000);
    run_samples(1000);
    // Under 768 cycles makes no sample; the 300 stay behind as the phase that the state must
    // carry.
    psx_sched_add_cycles(300);
  }
};

TEST_F(SpuState, AcceptedSizes) {
  // 3312 bytes are the base, 4 more hold the cycle phase and 3144 more the host voices: 3312 +
  // 3144 = 6456, and 6460 with the phase.
  EXPECT_EQ(psx_spu_state_size(), 3316u);
  for (uint32_t s : {3312u, 3316u, 6456u, 6460u}) EXPECT_EQ(psx_spu_state_check_size(s), 1) << s;
  for (uint32_t s : {0u, 3311u, 3313u, 3320u, 6459u, 6461u}) EXPECT_EQ(psx_spu_state_check_size(s), 0) << s;
}

TEST_F(SpuState, IdenticalSavesAndTheSameSamplesAfterALoad) {
  busy_spu();
  const Bytes state = save_state(), ram = save_ram(), ring = save_ring();
  EXPECT_EQ(psx_spu_state_save(nullptr), 300u) << "cycle phase";
  EXPECT_EQ(save_state(), state) << "saving twice without time passing";
  // Empties the FIFO of the samples made before the save, so that the expected frames begin
  // exactly at the saved moment.
  drain();
  run_samples(2000);
  const auto expected = drain();

  // Disturb everything, then load the three payloads back.
  w(kKoffLo, 0x3);
  w(kMainL, 0x1000);
  run_samples(777);
  // Sound RAM and the CD ring have payloads of their own; without all three the voices or the CD
  // audio would continue from disturbed data.
  ASSERT_EQ(psx_spu_state_load(state.data(), static_cast<uint32_t>(state.size())), 1);
  ASSERT_EQ(psx_spu_ram_state_load(ram.data(), static_cast<uint32_t>(ram.size())), 1);
  ASSERT_EQ(psx_spu_cd_ring_state_load(ring.data(), static_cast<uint32_t>(ring.size())), 1);
  EXPECT_EQ(psx_spu_output_available(), 0u) << "the output FIFO is emptied";
  EXPECT_EQ(save_state(), state);
  EXPECT_EQ(save_ring(), ring);
  run_samples(2000);
  EXPECT_EQ(drain(), expected);
}

TEST_F(SpuState, HostVoicesTravelInTheState) {
  busy_spu();
  // One block that is both loop start and repeating end, so the host voice keeps playing for the
  // whole test.
  const Bytes bank = flat_block(0x01, 0x07, 5);
  ASSERT_EQ(psx_spu_sample_bank_register(4, bank.data(), 16), 1);
  const uint16_t regs[8] = {0x2000, 0x1000, 0x0800, 0, 0x00FF, 0x1FC0, 0, 0};
  ASSERT_EQ(psx_spu_host_voice_start(3, 4, regs, 2), 1);
  run_samples(100);
  const Bytes state = save_state(), ram = save_ram(), ring = save_ring();
  // The live host voice is what takes the size from 3316 to 6460.
  ASSERT_EQ(state.size(), 6460u);
  EXPECT_EQ(save_state(), state);
  drain();
  run_samples(500);
  const auto expected = drain();

  psx_spu_host_voice_key_off(1u << 3);
  run_samples(300);
  ASSERT_EQ(psx_spu_state_load(state.data(), 6460), 1);
  ASSERT_EQ(psx_spu_ram_state_load(ram.data(), static_cast<uint32_t>(ram.size())), 1);
  ASSERT_EQ(psx_spu_cd_ring_state_load(ring.data(), static_cast<uint32_t>(ring.size())), 1);
  EXPECT_EQ(save_state(), state);
  run_samples(500);
  EXPECT_EQ(drain(), expected);

  // A state without the host section turns the host voices off.
  const Bytes plain(state.begin(), state.begin() + 3312);
  // The 3312 base bytes plus a zero phase give 3316, a valid size that has no room for host
  // voices.
  Bytes with_phase = plain;
  with_phase.insert(with_phase.end(), {0, 0, 0, 0});
  ASSERT_EQ(psx_spu_state_load(with_phase.data(), 3316), 1);
  EXPECT_EQ(psx_spu_host_voice_activity(), 0u);
  EXPECT_EQ(psx_spu_state_size(), 3316u);
}

TEST_F(SpuState, ShortSizesLoadWithPhaseZero) {
  busy_spu();
  const Bytes state = save_state();
  // Only the length is shortened; the phase bytes that follow in the buffer must be ignored.
  ASSERT_EQ(psx_spu_state_load(state.data(), 3312), 1);
  EXPECT_EQ(psx_spu_state_save(nullptr), 0u);
  Bytes big = state;
  // 768 * 5 + 100 = 3940 cycles, more than a phase can be, leaves 100 after whole samples are
  // taken out.
  put32(big, 3312, 768 * 5 + 100);
  ASSERT_EQ(psx_spu_state_load(big.data(), 3316), 1);
  EXPECT_EQ(psx_spu_state_save(nullptr), 100u) << "phase modulo 768";
}

// Fields that index or size something are checked; a refused payload leaves
// every part of the SPU as it was.
TEST_F(SpuState, RefusedPayloadsChangeNothing) {
  busy_spu();
  const Bytes good = save_state();
  run_samples(50);  // move on so that a partial load would show
  const Bytes before = save_state();
  // Voice records follow the 512-byte register file, 114 bytes each: 512 + 24 * 114 = 3248, where
  // the transfer address sits. Most voice cases damage voice 1, so a loader that copied voice 0
  // before checking would be caught.
  const size_t v0 = 512, v1 = 512 + 114;
  const struct {
    const char* what;
    size_t offset;
    int size;  // bytes written little-endian
    uint32_t value;
  } cases[] = {
      {"bank 32", v1 + 12, 4, 32},
      {"pending bank 32", v0 + 16, 4, 32},
      {"sample index 29", v1 + 82, 4, 29},
      {"sample index -1", v1 + 82, 4, 0xFFFFFFFFu},
      {"envelope phase 4", v1 + 101, 1, 4},
      {"flags 8", v1 + 94, 1, 8},
      {"negative envelope", v1 + 95, 2, 0x8000},
      {"address outside sound RAM", v1 + 4, 4, 0x80000},
      {"capture position 0x400", 3296, 4, 0x400},
      {"odd capture position", 3296, 4, 0x101},
      {"reverb position outside sound RAM", 3275, 4, 0x80000},
      {"transfer address outside sound RAM", 3248, 4, 0x80000},
  };
  // Each case damages a fresh copy in one field, so a refusal can only come from that value.
  for (const auto& k : cases) {
    Bytes bad = good;
    for (int i = 0; i < k.size; ++i) bad[k.offset + i] = static_cast<uint8_t>(k.value >> (8 * i));
    EXPECT_EQ(psx_spu_state_load(bad.data(), static_cast<uint32_t>(bad.size())), 0) << k.what;
    EXPECT_EQ(save_state(), before) << k.what;
  }
  // The buffer holds 3316 bytes, so the size has to be refused before the payload is read.
  EXPECT_EQ(psx_spu_state_load(good.data(), 3317), 0);
  EXPECT_EQ(psx_spu_state_load(nullptr, 3316), 0);

  // Host section: mode 4.
  const Bytes bank = flat_block(0x01, 0x07, 5);
  ASSERT_EQ(psx_spu_sample_bank_register(4, bank.data(), 16), 1);
  const uint16_t regs[8] = {0x2000, 0x1000, 0x0800, 0, 0x00FF, 0x1FC0, 0, 0};
  ASSERT_EQ(psx_spu_host_voice_start(0, 4, regs, 0), 1);
  Bytes host = save_state();
  const Bytes host_before = host;
  // The host section starts at 3312, directly after the base.
  host[3312 + 16] = 4;
  EXPECT_EQ(psx_spu_state_load(host.data(), 6460), 0);
  EXPECT_EQ(save_state(), host_before);
  // One byte short of the full 0x80000.
  EXPECT_EQ(psx_spu_ram_state_load(psx_spu_ram(), 0x7FFFF), 0);
}

TEST_F(SpuState, StateCrcCoversItsThreeRanges) {
  busy_spu();
  uint32_t a[3], b[3];
  psx_spu_state_crc(&a[0], &a[1], &a[2]);
  psx_spu_state_crc(&b[0], &b[1], &b[2]);
  EXPECT_EQ(std::vector<uint32_t>(a, a + 3), std::vector<uint32_t>(b, b + 3));
  const Bytes s = save_state();
  EXPECT_EQ(a[0], ~crc32_update(0xFFFFFFFFu, s.data(), 512));
  // The last range runs from 3248 to the end of a 3316-byte state, so it includes the cycle phase.
  EXPECT_EQ(a[2], ~crc32_update(0xFFFFFFFFu, s.data() + 3248, 68));
  w(kRvbOutL, 0x1234);  // register file only
  psx_spu_state_crc(&b[0], &b[1], &b[2]);
  EXPECT_NE(b[0], a[0]);
  EXPECT_EQ(b[1], a[1]);
}

TEST_F(SpuState, CdRingPayload) {
  // 352800 frames is the ring's full capacity.
  std::vector<uint32_t> frames(352800);
  for (uint32_t i = 0; i < frames.size(); ++i) frames[i] = i;
  psx_spu_cd_audio_push(frames.data(), 1000);
  const Bytes small = save_ring();
  ASSERT_EQ(small.size(), 4u + 4000u);

  Bytes full(4 + 4 * 352800);
  put32(full, 0, 352800);
  for (uint32_t i = 0; i < 352800; ++i) put32(full, 4 + 4 * i, i * 3);
  ASSERT_EQ(psx_spu_cd_ring_state_load(full.data(), static_cast<uint32_t>(full.size())), 1);
  // A full ring has its write position wrapped to 0, as an empty one may, so only the fill count
  // tells them apart.
  EXPECT_EQ(spu_detail::g_spu.cd_write, 0u);
  EXPECT_EQ(spu_detail::g_spu.cd_fill, 352800u);
  EXPECT_EQ(save_ring(), full);

  // The last payload counts 1 frame, which needs 8 bytes, but has 12.
  const struct {
    const char* what;
    Bytes payload;
  } bad[] = {{"under 4 bytes", Bytes{1, 0, 0}},
             {"count too big", [] { Bytes b(8); put32(b, 0, 352801); return b; }()},
             {"size not 4 + 4n", [] { Bytes b(12); put32(b, 0, 1); return b; }()}};
  for (const auto& k : bad) {
    EXPECT_EQ(psx_spu_cd_ring_state_load(k.payload.data(), static_cast<uint32_t>(k.payload.size())), 0) << k.what;
    EXPECT_EQ(spu_detail::g_spu.cd_fill, 352800u) << k.what;
  }
  // Loading 1000 frames over a full ring must replace its contents, not add to them.
  ASSERT_EQ(psx_spu_cd_ring_state_load(small.data(), static_cast<uint32_t>(small.size())), 1);
  EXPECT_EQ(save_ring(), small);
}

}  // namespace
