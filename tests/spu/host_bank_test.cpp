// Host sample banks and host voices: registration rules, binding a bank to a
// guest voice's next key on, host voices mixed after the guest voices, key
// off, volume, noise mode and playback outside a bank's data.
#include "spu/host_bank.h"
#include "spu/spu_state.h"
#include "spu_test_support.h"

using namespace spu_test;

namespace {

using HostBank = SpuTest;
using Bytes = std::vector<uint8_t>;

// A block of a constant level that loops on itself.
Bytes loop_block(int8_t nibble) { return flat_block(0x00, 0x07, nibble); }

// Voice registers in hardware order. Entries 0 and 1 are the left and right volume, equal here so
// both channels match, and entry 3 is the start address in units of 8 bytes.
const uint16_t kHostRegs[8] = {0x3FFF, 0x3FFF, 0x1000, 0, 0x00FF, 0x1FC0, 0, 0};

TEST_F(HostBank, RegistrationRules) {
  const Bytes a(48, 0x11), b(48, 0x22);
  EXPECT_EQ(psx_spu_sample_bank_register(5, a.data(), 48), 1);
  EXPECT_EQ(psx_spu_sample_bank_register(5, a.data(), 48), 1) << "identical data again";
  EXPECT_EQ(psx_spu_sample_bank_register(5, b.data(), 48), 0) << "never replaced";
  EXPECT_EQ(psx_spu_sample_bank_register(5, a.data(), 32), 0) << "different length";
  // Offsets are in bytes and a whole 16-byte block must fit: in 48 bytes the last valid offset is
  // 48 - 16 = 32, while 33 would need byte 49.
  ASSERT_NE(spu_detail::host_bank_block(5, 32), nullptr);
  EXPECT_EQ(spu_detail::host_bank_block(5, 32)[0], 0x11);
  EXPECT_EQ(spu_detail::host_bank_block(5, 33), nullptr) << "past length - 16";

  // Large enough to back the over-limit case with real data. 0x80010 is still a multiple of 16, so
  // only its size can get it refused.
  const Bytes big(0x80010, 0);
  const struct {
    const char* what;
    uint32_t bank;
    const void* data;
    uint32_t length;
    int result;
  } cases[] = {
      {"512 KiB", 6, big.data(), 0x80000, 1},
      {"over 512 KiB", 7, big.data(), 0x80010, 0},
      {"length 0", 7, big.data(), 0, 0},
      {"length 17", 7, big.data(), 17, 0},
      {"bank 0", 0, big.data(), 16, 0},
      {"bank 32", 32, big.data(), 16, 0},
      {"no data", 7, nullptr, 16, 0},
      {"bank 31", 31, big.data(), 16, 1},
  };
  for (const auto& k : cases) EXPECT_EQ(psx_spu_sample_bank_register(k.bank, k.data, k.length), k.result) << k.what;

  // Bank 5 refused b above because it already held a; after the reset the same call succeeds.
  psx_spu_init();
  EXPECT_EQ(spu_detail::host_bank_block(5, 0), nullptr) << "reset frees the banks";
  EXPECT_EQ(psx_spu_sample_bank_register(5, b.data(), 48), 1);
}

TEST_F(HostBank, BoundBankPlaysAtTheNextKeyOnOnly) {
  spu_on();
  // Sound RAM and the bank hold opposite signs at the same address, so the sign of the output
  // tells which one was played.
  put(0x2000, loop_block(-4));  // sound RAM: negative level
  // The bank holds its block at the same byte offset (start x 8).
  Bytes bank(0x2000, 0);
  const Bytes b = loop_block(4);
  bank.insert(bank.end(), b.begin(), b.end());
  ASSERT_EQ(psx_spu_sample_bank_register(3, bank.data(), static_cast<uint32_t>(bank.size())), 1);
  voice_setup(2, 0x2000);
  // The binding is used up by one key on, so the second key on below, made without binding again,
  // reads sound RAM.
  EXPECT_EQ(psx_spu_host_voice_bind_bank(2, 3), 1);

  key_on(1u << 2);
  run_samples(200);
  auto out = drain();
  EXPECT_GT(left(out.back()), 1000) << "first key on plays the bank";
  key_on(1u << 2);
  run_samples(200);
  out = drain();
  EXPECT_LT(left(out.back()), -1000) << "second key on plays sound RAM";

  // Bank 9 was never registered and is refused, yet bank 0 is accepted here although nothing can
  // be registered under it.
  const struct {
    uint32_t voice, bank;
    int result;
  } cases[] = {{24, 3, 0}, {2, 32, 0}, {2, 9, 0}, {2, 0, 1}, {23, 3, 1}};
  for (const auto& k : cases)
    EXPECT_EQ(psx_spu_host_voice_bind_bank(k.voice, k.bank), k.result) << k.voice << " " << k.bank;
}

TEST_F(HostBank, HostVoicesMixAfterTheGuestVoices) {
  spu_on();
  const Bytes bank = loop_block(3);
  ASSERT_EQ(psx_spu_sample_bank_register(1, bank.data(), 16), 1);
  // The state grows once a host voice runs (6460 below), so an unchanged size shows that a refused
  // start left no voice behind.
  EXPECT_EQ(psx_spu_state_size(), 3316u);

  const struct {
    const char* what;
    uint32_t voice, bank, mode;
    const uint16_t* regs;
  } refused[] = {{"voice 24", 24, 1, 0, kHostRegs}, {"empty bank", 0, 2, 0, kHostRegs},
                 {"bank 0", 0, 0, 0, kHostRegs},    {"mode 4", 0, 1, 4, kHostRegs},
                 {"no registers", 0, 1, 0, nullptr}};
  for (const auto& k : refused) EXPECT_EQ(psx_spu_host_voice_start(k.voice, k.bank, k.regs, k.mode), 0) << k.what;
  EXPECT_EQ(psx_spu_state_size(), 3316u) << "refusals change nothing";

  ASSERT_EQ(psx_spu_host_voice_start(0, 1, kHostRegs, 0), 1);
  EXPECT_EQ(psx_spu_host_voice_activity(), 1u);
  EXPECT_EQ(psx_spu_state_size(), 6460u);
  run_samples(100);
  auto out = drain();
  const int16_t full = left(out.back());
  EXPECT_GT(full, 2000);
  EXPECT_EQ(right(out.back()), full);

  // 0x1FFF is half of the starting 0x3FFF, so the left level halves, give or take rounding, while
  // the right goes silent.
  EXPECT_EQ(psx_spu_host_voice_set_volume(0, 0x1FFF, 0), 1);
  EXPECT_EQ(psx_spu_host_voice_set_volume(24, 0, 0), 0);
  run_samples(10);
  out = drain();
  EXPECT_NEAR(left(out.back()), full / 2, 2);
  EXPECT_EQ(right(out.back()), 0);

  const uint64_t events = psx_spu_event_count();
  // The argument is a voice mask and the result is the event count. Voice 0 is playing and adds
  // one event; mask 2 names voice 1, which was never started, so the count stays.
  EXPECT_EQ(psx_spu_host_voice_key_off(1u), events + 1);
  EXPECT_EQ(psx_spu_host_voice_key_off(2u), events + 1) << "inactive voices log nothing";
  run_samples(44100);
  EXPECT_EQ(psx_spu_host_voice_activity(), 0u) << "released to silence";
}

TEST_F(HostBank, NoiseModeAndPlaybackOutsideTheBank) {
  spu_on(0x3F00);  // fastest noise clock
  // The bank decodes to silence, so any change between frames must come from the noise generator.
  const Bytes silent = loop_block(0);
  ASSERT_EQ(psx_spu_sample_bank_register(2, silent.data(), 16), 1);
  ASSERT_EQ(psx_spu_host_voice_start(1, 2, kHostRegs, 1), 1);
  run_samples(200);
  auto out = drain();
  int distinct = 0;
  // The first 100 frames are skipped to let the envelope rise; of the 99 comparisons left in 200
  // frames, more than 50 must differ.
  for (size_t i = 101; i < out.size(); ++i) distinct += left(out[i]) != left(out[i - 1]);
  EXPECT_GT(distinct, 50) << "noise generator shaped by the envelope";

  uint16_t regs[8];
  std::memcpy(regs, kHostRegs, sizeof regs);
  regs[3] = 0x10;  // byte offset 0x80: past the 16-byte bank
  // A loud block, so playing the bank's data by mistake would be heard.
  const Bytes loud = loop_block(5);
  ASSERT_EQ(psx_spu_sample_bank_register(3, loud.data(), 16), 1);
  ASSERT_EQ(psx_spu_host_voice_start(2, 3, regs, 0), 1);
  // The noise voice has to be released too, or the last frame could not be zero.
  psx_spu_host_voice_key_off(1u << 1);
  run_samples(44100);
  out = drain();
  EXPECT_EQ(psx_spu_host_voice_activity() & 4u, 0u) << "outside the bank: silent end block, then stopped";
  EXPECT_EQ(out.back(), 0u);
}

}  // namespace
