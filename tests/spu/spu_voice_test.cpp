// The voice engine: the interpolation table, ADPCM decoding, block flags and
// ENDX, envelope phases and rates, the pitch counter, volume sweeps and noise.
#include "spu/spu_internal.h"
#include "spu_test_support.h"

using namespace spu_test;

namespace {

using SpuVoice = SpuTest;

TEST(SpuGaussTable, HasTheConsoleTablesShape) {
  const int16_t* g = spu_detail::kGaussTable;
  for (int i = 0; i < 16; ++i) EXPECT_EQ(g[i], -1) << i;
  EXPECT_EQ(g[16], 0);
  EXPECT_EQ(g[23], 1);
  EXPECT_EQ(g[511], 22963);
  for (int i = 0; i < 256; ++i) {
    const int sum = g[i] + g[0xFF - i] + g[0x100 + i] + g[0x1FF - i];
    EXPECT_GE(sum, 32639) << i;
    EXPECT_LE(sum, 32641) << i;
  }
  for (int i = 17; i < 512; ++i) EXPECT_GE(g[i], g[i - 1]) << "rises monotonically to its peak, " << i;
}

// Decoding: the voice's first block lands in its sample buffer (after the
// three history slots) at the first sample.
struct DecodeCase {
  const char* name;
  uint8_t header;
  int8_t nibble;
  int16_t expected[4];
};
class SpuDecode : public SpuTest, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(SpuDecode, FirstSamplesOfABlock) {
  const DecodeCase& c = GetParam();
  put(0x1000, flat_block(c.header, 0x02, c.nibble));
  spu_on();
  voice_setup(0, 0x1000);
  key_on(1);
  run_samples(1);
  const int16_t* s = spu_detail::g_spu.voices[0].samples + 3;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s[i], c.expected[i]) << c.name << " sample " << i;
}

// Expected values by hand from the PlayStation ADPCM rule:
// s = (nibble << 12 >> shift) + ((c0 * s1 + c1 * s2 + 32) >> 6).
INSTANTIATE_TEST_SUITE_P(
    Table, SpuDecode,
    ::testing::Values(DecodeCase{"shift 0 filter 0", 0x00, 1, {4096, 4096, 4096, 4096}},
                      DecodeCase{"negative nibble", 0x00, -8, {-32768, -32768, -32768, -32768}},
                      DecodeCase{"header 0x5D: shift 12, filter 0", 0x5D, 7, {7, 7, 7, 7}},
                      DecodeCase{"shift 13..15 act as 12", 0x0F, 7, {7, 7, 7, 7}},
                      DecodeCase{"filter 1 accumulates", 0x1C, 1, {1, 2, 3, 4}},
                      DecodeCase{"filter 2 clamps", 0x20, 7, {28672, 32767, 32767, 32767}},
                      DecodeCase{"filter 3", 0x3C, 4, {4, 10, 16, 20}},
                      DecodeCase{"filter 4 with shift 8", 0x48, 1, {16, 47, 91, 145}}));

struct FlagCase {
  const char* name;
  uint8_t flags;
  uint8_t event_kind;  // after the second fetch: 3 END_STOP, 4 END_LOOP, 0 none
  bool active_after;
  bool endx;
};
class SpuBlockFlags : public SpuTest, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(SpuBlockFlags, EndRepeatAndLoopStart) {
  const FlagCase& c = GetParam();
  put(0x2000, flat_block(0x00, c.flags, 1));
  put(0x2010, flat_block(0x00, 0x02, 2));
  spu_on();
  voice_setup(3, 0x2000);
  wv(3, kLoop, 0x3000 >> 3);
  put(0x3000, flat_block(0x00, 0x03, 3));  // loops on itself
  key_on(1u << 3);
  run_samples(1);
  EXPECT_EQ(((r(kEndxLo) >> 3) & 1) != 0, c.endx) << c.name << ": ENDX is set when the end block is fetched";
  run_samples(28);  // the 29th sample fetches the next block
  PsxSpuVoiceSnapshot s;
  psx_spu_debug_voice(3, &s);
  EXPECT_EQ(s.active != 0, c.active_after) << c.name;
  PsxSpuEvent ev;
  ASSERT_EQ(psx_spu_events_tail(&ev, 1), 1u);
  EXPECT_EQ(ev.kind, c.event_kind ? c.event_kind : 1) << c.name;
  if (c.event_kind) EXPECT_EQ(ev.address, (c.flags & 4) ? 0x2000u : 0x3000u) << c.name;
  if (c.flags & 4) EXPECT_EQ(rv(3, kLoop), 0x2000 >> 3) << "loop start writes the loop register";
}

INSTANTIATE_TEST_SUITE_P(Table, SpuBlockFlags,
                         ::testing::Values(FlagCase{"plain block continues", 0x00, 0, true, false},
                                           FlagCase{"end without repeat stops", 0x01, 3, false, true},
                                           FlagCase{"end with repeat loops", 0x03, 4, true, true},
                                           FlagCase{"loop start and end loop back to itself", 0x07, 4, true, true}));

TEST_F(SpuVoice, EndStopSilencesTheVoiceInTheSampleThatFetches) {
  put(0x2000, flat_block(0x00, 0x01, 7));
  put(0x0000, flat_block(0x00, 0x00, 7));  // the repeat address 0 holds loud data
  spu_on();
  voice_setup(1, 0x2000);
  key_on(1u << 1);
  run_samples(28);
  EXPECT_NE(static_cast<int16_t>(psx_spu_ram()[0x800 + 54] | psx_spu_ram()[0x800 + 55] << 8), 0);
  run_samples(1);
  EXPECT_EQ(psx_spu_ram()[0x800 + 56] | psx_spu_ram()[0x800 + 57] << 8, 0) << "voice 1 capture of sample 29";
  EXPECT_EQ(r(kVoiceBase + 16 + kEnv), 0);
  PsxSpuStatusSnapshot st;
  psx_spu_debug_status(&st);
  EXPECT_EQ(st.active_mask, 0u);
}

TEST_F(SpuVoice, KeyOffBeforeTheFirstSampleEndsTheVoiceAtThatSample) {
  put(0x1000, flat_block(0x00, 0x02, 1));
  spu_on();
  voice_setup(0, 0x1000);
  key_on(1);
  w(kKoffLo, 1);
  PsxSpuVoiceSnapshot s;
  psx_spu_debug_voice(0, &s);
  EXPECT_EQ(s.active, 1u);
  EXPECT_EQ(s.env_phase, 3);
  run_samples(1);
  psx_spu_debug_voice(0, &s);
  EXPECT_EQ(s.active, 0u);
  EXPECT_EQ(s.cur_addr, 0x1010u) << "the first block was fetched";
  PsxSpuEvent ev[3];
  ASSERT_EQ(psx_spu_events_tail(ev, 3), 2u);
  EXPECT_EQ(ev[0].kind, 1);
  EXPECT_EQ(ev[1].kind, 2);
}

TEST_F(SpuVoice, KeyOffIgnoresInactiveVoicesAndKeyOnClearsEndx) {
  put(0x1000, flat_block(0x00, 0x01, 1));
  spu_on();
  voice_setup(20, 0x1000);
  w(kKoffLo + 2, 1u << 4);
  EXPECT_EQ(psx_spu_event_count(), 0u);
  key_on(1u << 20);
  run_samples(1);
  EXPECT_EQ(r(kEndxHi), 1u << 4);
  key_on(1u << 20);
  EXPECT_EQ(r(kEndxHi), 0u);
}

// Envelope: samples from key on until the attack first reads 0x7FFF.
struct AttackCase {
  const char* name;
  uint16_t adsr_lo;
  uint32_t samples;  // 0 = never
};
class SpuAttack : public SpuTest, public ::testing::WithParamInterface<AttackCase> {};

TEST_P(SpuAttack, ReachesFullLevelAfter) {
  const AttackCase& c = GetParam();
  put(0x1000, flat_block(0x00, 0x03, 0));
  spu_on();
  voice_setup(0, 0x1000);
  wv(0, kAdsrLo, c.adsr_lo);
  key_on(1);
  if (c.samples == 0) {
    run_samples(40000);
    EXPECT_EQ(rv(0, kEnv), 0) << c.name;
    return;
  }
  run_samples(c.samples - 1);
  EXPECT_LT(rv(0, kEnv), 0x7FFF) << c.name;
  run_samples(1);
  EXPECT_EQ(rv(0, kEnv), 0x7FFF) << c.name;
}

// Linear: ceil(0x7FFF / step) steps, one per 0x8000 / increment samples.
// Rate 40: step 7 << 1; rate 44: step 7; rate 48: step 7 every 2 samples;
// rate 52: step 7 every 4 samples;
// rate 43: step 4 << 1. Exponential rate 0: 14336, 28672, then above 0x6000
// the step drops to 3584: 32256, then the clamp.
INSTANTIATE_TEST_SUITE_P(Table, SpuAttack,
                         ::testing::Values(AttackCase{"linear rate 0", 0x00FF, 3},
                                           AttackCase{"linear rate 40", 0x28FF, 2341},
                                           AttackCase{"linear rate 43", 0x2BFF, 4096},
                                           AttackCase{"linear rate 44", 0x2CFF, 4681},
                                           AttackCase{"linear rate 48", 0x30FF, 9362},
                                           AttackCase{"linear rate 52", 0x34FF, 18724},
                                           AttackCase{"exponential rate 0", 0x80FF, 4},
                                           AttackCase{"rate 127 never steps", 0x7FFF, 0}));

TEST_F(SpuVoice, FullAttackTurnsToDecayAndDecaysInTheSameSample) {
  put(0x1000, flat_block(0x00, 0x03, 0));
  spu_on();
  voice_setup(0, 0x1000);
  wv(0, kAdsrLo, 0x000F);  // attack rate 0, decay rate 0, sustain level 15
  key_on(1);
  run_samples(3);
  EXPECT_EQ(rv(0, kEnv), 0x7FFF);
  run_samples(1);
  EXPECT_EQ(rv(0, kEnv), 0x3FFF) << "exponential decay rate 0 halves the level";
  PsxSpuVoiceSnapshot s;
  psx_spu_debug_voice(0, &s);
  EXPECT_EQ(s.env_phase, 2) << "below (15 + 1) * 0x800: sustain";
}

TEST_F(SpuVoice, DecayStopsAtTheSustainLevel) {
  put(0x1000, flat_block(0x00, 0x03, 0));
  spu_on();
  voice_setup(0, 0x1000);
  wv(0, kAdsrLo, 0x0087);  // attack 0, decay rate 32, sustain level 7 (0x4000)
  key_on(1);
  run_samples(2000);
  PsxSpuVoiceSnapshot s;
  psx_spu_debug_voice(0, &s);
  EXPECT_EQ(s.env_phase, 2);
  EXPECT_LT(s.env, 0x4000);
  EXPECT_GT(s.env, 0x3E00) << "decay left at the first level below the sustain level";
}

struct ReleaseCase {
  const char* name;
  uint16_t adsr_hi;
  uint32_t samples;
  bool off;
};
class SpuRelease : public SpuTest, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(SpuRelease, FromTheSustainLevel) {
  const ReleaseCase& c = GetParam();
  put(0x1000, flat_block(0x00, 0x03, 0));
  spu_on();
  voice_setup(0, 0x1000);
  wv(0, kAdsrHi, c.adsr_hi);
  key_on(1);
  run_samples(100);
  ASSERT_EQ(rv(0, kEnv), 0x7FF7);
  w(kKoffLo, 1);
  run_samples(c.samples);
  PsxSpuVoiceSnapshot s;
  psx_spu_debug_voice(0, &s);
  EXPECT_EQ(s.active == 0, c.off) << c.name;
  if (!c.off && (c.adsr_hi & 0x1F) == 31) EXPECT_EQ(s.env, 0x7FF7) << c.name;
}

// Linear release rate 0 steps by -16384 every sample; rate 31 (124) never
// steps; exponential release rate 0 halves the level each sample and so
// reaches 0 only when the step's floor reaches the last units.
INSTANTIATE_TEST_SUITE_P(Table, SpuRelease,
                         ::testing::Values(ReleaseCase{"linear rate 0, one sample", 0x1FC0, 1, false},
                                           ReleaseCase{"linear rate 0, two samples", 0x1FC0, 2, true},
                                           ReleaseCase{"rate 31 never steps", 0x1FDF, 50000, false},
                                           ReleaseCase{"exponential rate 0", 0x1FE0, 20, true},
                                           ReleaseCase{"linear rate 8 (32)", 0x1FC8, 3, false}));

TEST_F(SpuVoice, SustainDirectionsAndClamps) {
  put(0x1000, flat_block(0x00, 0x03, 0));
  spu_on();
  voice_setup(0, 0x1000);
  voice_setup(1, 0x1000);
  wv(0, kAdsrHi, 0x4000);  // sustain linear decreasing rate 0: -16384 per sample
  wv(1, kAdsrHi, 0x0000);  // sustain linear increasing rate 0
  key_on(3);
  run_samples(40);
  EXPECT_EQ(rv(0, kEnv), 0);
  PsxSpuVoiceSnapshot s;
  psx_spu_debug_voice(0, &s);
  EXPECT_EQ(s.active, 1u) << "a sustain at 0 keeps the voice on";
  EXPECT_EQ(rv(1, kEnv), 0x7FFF);
}

// Pitch: the block address after n samples shows how far the counter went.
struct PitchCase {
  const char* name;
  uint16_t pitch;
  uint16_t pmon;
  uint32_t samples;
  uint32_t cur_addr;
};
class SpuPitch : public SpuTest, public ::testing::WithParamInterface<PitchCase> {};

TEST_P(SpuPitch, AdvancesThroughBlocks) {
  const PitchCase& c = GetParam();
  for (uint32_t a = 0x1000; a < 0x1100; a += 16) put(a, flat_block(0x00, 0x00, 3));
  spu_on();
  voice_setup(0, 0x1000);
  voice_setup(1, 0x1000, c.pitch);
  w(kPmonLo, c.pmon);
  key_on(3);
  run_samples(c.samples);
  PsxSpuVoiceSnapshot s;
  psx_spu_debug_voice(1, &s);
  EXPECT_EQ(s.cur_addr, c.cur_addr) << c.name;
}

// 0x1000 is one source sample per output sample: 28 samples per block, the
// 29th output sample fetches the next. 0x3FFF moves 3.99 per sample.
INSTANTIATE_TEST_SUITE_P(Table, SpuPitch,
                         ::testing::Values(PitchCase{"unit pitch, 28 samples", 0x1000, 0, 28, 0x1010},
                                           PitchCase{"unit pitch, 29 samples", 0x1000, 0, 29, 0x1020},
                                           PitchCase{"half pitch, 57 samples", 0x0800, 0, 57, 0x1020},
                                           PitchCase{"half pitch, 56 samples", 0x0800, 0, 56, 0x1010},
                                           PitchCase{"0x3FFF, 8 samples", 0x3FFF, 0, 8, 0x1010},
                                           PitchCase{"0x3FFF, 9 samples", 0x3FFF, 0, 9, 0x1020},
                                           PitchCase{"0x4000 uses 14 bits: stands still", 0x4000, 0, 2000, 0x1010},
                                           PitchCase{"modulation bits leave the pitch alone", 0x1000, 0x0002, 29,
                                                     0x1020}));

// Sweeps: level after n steps of a sweep register.
struct SweepCase {
  const char* name;
  uint16_t reg;
  int16_t start;
  int steps;
  int16_t level;
};
class SpuSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(SpuSweep, LevelAfterSteps) {
  const SweepCase& c = GetParam();
  PsxSpuSweep s{c.start, 0};
  for (int i = 0; i < c.steps; ++i) psx_spu_volume_sweep_step(&s, c.reg);
  EXPECT_EQ(s.level, c.level) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SpuSweep,
    ::testing::Values(SweepCase{"fixed register: no sweep", 0x3FFF, 100, 10, 100},
                      SweepCase{"linear increase rate 0, one step", 0x8000, 0, 1, 14336},
                      SweepCase{"linear increase rate 0 clamps", 0x8000, 0, 3, 32767},
                      SweepCase{"negative phase grows downwards", 0x9000, 0, 2, -28672},
                      SweepCase{"negative phase clamps", 0x9000, 0, 3, -32767},
                      SweepCase{"linear decrease rate 0", 0xA000, 32767, 1, 16383},
                      SweepCase{"linear decrease stops at 0", 0xA000, 32767, 5, 0},
                      SweepCase{"exponential decrease", 0xE000, 32767, 2, 8191},
                      SweepCase{"exponential increase slows above 0x6000", 0xC000, 0, 3, 32256},
                      SweepCase{"rate 127 never steps", 0x807F, 1234, 100000, 1234},
                      SweepCase{"rate 44 steps 7 every sample", 0x802C, 0, 10, 70},
                      SweepCase{"rate 48 steps every second sample", 0x8030, 0, 10, 35},
                      SweepCase{"rate 52 steps every fourth sample", 0x8034, 0, 9, 14}));

TEST_F(SpuVoice, VolumeSweepRunsPerSampleAndShowsInTheWindow) {
  spu_on();
  w(kMainL, 0);
  w(kMainL, 0x802C);  // main left from 0: linear increase rate 44, 7 per sample
  run_samples(10);
  EXPECT_EQ(r(kMainL), 70u);
  EXPECT_EQ(r(kCurMainL), 70u);
  put(0x1000, flat_block(0x00, 0x03, 0));
  voice_setup(2, 0x1000);
  wv(2, kVolR, 0x902C);  // negative phase: the magnitude starts from 0
  key_on(1u << 2);
  run_samples(10);
  EXPECT_EQ(r(kVolWindow + 2 * 4 + 2), static_cast<uint16_t>(-70));
  wv(2, kVolR, 0x1000);
  EXPECT_EQ(r(kVolWindow + 2 * 4 + 2), 0x2000u) << "a fixed write replaces the level";
}

struct NoiseCase {
  const char* name;
  uint16_t ctrl_bits;  // shift in 10-13, step in 8-9
  uint32_t samples;
  uint16_t lfsr;
};
class SpuNoise : public SpuTest, public ::testing::WithParamInterface<NoiseCase> {};

TEST_P(SpuNoise, GeneratorClock) {
  const NoiseCase& c = GetParam();
  w(kCtrl, 0x8000u | c.ctrl_bits);
  run_samples(c.samples);
  PsxSpuRegSnapshot s;
  psx_spu_debug_voices(&s);
  EXPECT_EQ(s.noise_lfsr, c.lfsr) << c.name;
}

// From 0 the feedback bit is 1 until bit 10 is set: k clocks give (1 << k) - 1,
// and once bit 10 is set (the twelfth) a 0 comes in. The timer loses 4 + step per sample and
// gains 0x20000 >> shift when it goes negative.
INSTANTIATE_TEST_SUITE_P(Table, SpuNoise,
                         ::testing::Values(NoiseCase{"shift 15 step 3: every sample", 0x3F00, 10, 0x03FF},
                                           NoiseCase{"twelfth clock shifts in 0", 0x3F00, 12, 0x0FFE},
                                           NoiseCase{"shift 13 step 0: every 4th", 0x3400, 9, 0x0007},
                                           NoiseCase{"shift 0 step 0: first clock", 0x0000, 0x8000, 0x0001},
                                           NoiseCase{"shift 0 step 0: second clock", 0x0000, 0x8001, 0x0003}));

TEST_F(SpuVoice, NoiseVoicePlaysTheGeneratorInsteadOfItsSamples) {
  put(0x1000, flat_block(0x00, 0x03, 0));  // silent looping data
  spu_on(0x3F00);
  voice_setup(1, 0x1000);
  voice_setup(3, 0x1000);
  w(kNonLo, 1u << 1);
  key_on((1u << 1) | (1u << 3));
  run_samples(40);
  int nonzero1 = 0, nonzero3 = 0;
  for (uint32_t a = 0; a < 80; a += 2) {
    nonzero1 += (psx_spu_ram()[0x800 + a] | psx_spu_ram()[0x801 + a]) != 0;
    nonzero3 += (psx_spu_ram()[0xC00 + a] | psx_spu_ram()[0xC01 + a]) != 0;
  }
  EXPECT_GT(nonzero1, 30);
  EXPECT_EQ(nonzero3, 0);
}

}  // namespace
