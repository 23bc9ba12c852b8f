// Float shadow mix: the on/off decision, the comparator's verdicts on
// synthetic envelopes (silence, matching, constant, drifting, scaled), and
// the whole path through the mixer: the float mix takes over a clean voice
// mix and falls back once CD audio dominates the canonical mix.
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>

#include "spu/shadow_mix.h"
#include "spu_test_support.h"

using namespace spu_test;

namespace {

constexpr int kWindow = 65536;  // frames per verdict

// Modulated tone: a 440 Hz carrier under a slow envelope.
float modulated(int i, float amp, float rate_hz, float phase = 0) {
  const float t = static_cast<float>(i) / 44100.0f;
  return amp * std::sin(2 * static_cast<float>(M_PI) * 440.0f * t) *
         (0.55f + 0.45f * std::sin(2 * static_cast<float>(M_PI) * rate_hz * t + phase));
}

struct Fed {
  int good = 0, bad = 0, none_at_window = 0;
};

// Feeds whole windows; canon(i) and shadow(i) give the left and right value.
template <class C, class S>
Fed feed_windows(ShadowComparator& c, int windows, int start, C canon, S shadow) {
  Fed f;
  for (int i = start; i < start + windows * kWindow; ++i) {
    const float a = canon(i), b = shadow(i);
    const int v = c.feed(a, a, b, b);
    if (v == ShadowComparator::kGood) ++f.good;
    if (v == ShadowComparator::kBad) ++f.bad;
    if ((i - start + 1) % kWindow == 0 && v == ShadowComparator::kNone) ++f.none_at_window;
  }
  return f;
}

std::unique_ptr<ShadowComparator> fresh() {
  auto c = std::make_unique<ShadowComparator>();
  c->reset();
  return c;
}

TEST(ShadowDecision, EnvironmentOverridesTheDefault) {
  const struct {
    const char* value;
    int def;
    bool on;
  } cases[] = {{"yes", 0, true}, {"1", 0, true},  {"On", 0, true},   {"t", 0, true},  {"no", 1, false},
               {"0", 1, false},  {"", 1, false},  {"off", 1, false}, {"OFF", 1, false}, {"on", 0, true},  {nullptr, 1, true}, {nullptr, 0, false}};
  for (const auto& k : cases) {
    if (k.value)
      setenv("PSX_AUDIO_SHADOW", k.value, 1);
    else
      unsetenv("PSX_AUDIO_SHADOW");
    psx_spu_shadow_set_default(k.def);
    EXPECT_EQ(psx_spu_shadow_enabled(), k.on) << (k.value ? k.value : "(unset)") << " default " << k.def;
    setenv("PSX_AUDIO_SHADOW", k.on ? "0" : "1", 1);
    EXPECT_EQ(psx_spu_shadow_enabled(), k.on) << "cached";
  }
  unsetenv("PSX_AUDIO_SHADOW");
  psx_spu_shadow_set_default(0);
  psx_spu_shadow_enabled();
}

TEST(ShadowComparatorVerdicts, SilenceGivesNoVerdict) {
  auto c = fresh();
  const Fed f = feed_windows(*c, 3, 0, [](int) { return 0.0f; }, [](int) { return 0.0f; });
  EXPECT_EQ(f.good + f.bad, 0);
  EXPECT_EQ(c->active, 0);
  // Very quiet (envelope level under 0.002) counts as silence too.
  const Fed q = feed_windows(*c, 2, 0, [](int i) { return modulated(i, 0.002f, 0.7f); },
                             [](int i) { return modulated(i, 0.002f, 0.7f); });
  EXPECT_EQ(q.good + q.bad, 0);
}

TEST(ShadowComparatorVerdicts, MatchingSignalsActivateAfterOneWindow) {
  auto c = fresh();
  auto sig = [](int i) { return modulated(i, 0.3f, 0.7f); };
  Fed f = feed_windows(*c, 1, 0, sig, sig);
  EXPECT_EQ(f.good, 1);
  EXPECT_EQ(c->active, 1);
  EXPECT_GT(c->last_corr, 0.99f);
  EXPECT_NEAR(c->last_ratio, 1.0f, 1e-3);
  // A small delay in the float mix is within the lag search.
  auto late = [](int i) { return modulated(i - 600, 0.3f, 0.7f); };
  f = feed_windows(*c, 2, kWindow, sig, late);
  EXPECT_EQ(f.good, 2);
  EXPECT_GT(c->last_corr, 0.9f);
}

TEST(ShadowComparatorVerdicts, ConstantCanonCountsAsCorrelated) {
  auto c = fresh();
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> noise(0.0f, 0.5f);
  feed_windows(*c, 1, 0, [](int) { return 0.25f; }, [](int) { return 0.25f; });  // envelopes settle
  const Fed f = feed_windows(*c, 1, kWindow, [](int) { return 0.25f; }, [&](int) { return noise(rng); });
  EXPECT_EQ(f.good, 1);
  EXPECT_EQ(c->last_corr, 1.0f);
}

TEST(ShadowComparatorVerdicts, ThreeBadWindowsRevertAndDoubleTheGoodWindowsNeeded) {
  auto c = fresh();
  auto sig = [](int i) { return modulated(i, 0.3f, 0.7f); };
  feed_windows(*c, 1, 0, sig, sig);
  ASSERT_EQ(c->active, 1);
  // The float mix drifts away: another modulation rate and phase.
  auto other = [](int i) { return modulated(i, 0.3f, 1.9f, 2.0f); };
  Fed f = feed_windows(*c, 2, kWindow, sig, other);
  EXPECT_EQ(f.bad, 2);
  EXPECT_EQ(c->active, 1) << "two strikes";
  EXPECT_LT(c->last_corr, 0.5f);
  EXPECT_EQ(c->low_corr, 1);
  f = feed_windows(*c, 1, 3 * kWindow, sig, other);
  EXPECT_EQ(c->active, 0);
  EXPECT_EQ(c->degrade_count, 1u);
  EXPECT_EQ(c->required_good, 2u);
  EXPECT_EQ(std::string(c->message).rfind("shadow/canon correlation ", 0), 0u) << c->message;
  EXPECT_NE(std::string(c->message).find("(driver variant or unsupported feature)"), std::string::npos);

  feed_windows(*c, 1, 4 * kWindow, sig, sig);
  EXPECT_EQ(c->active, 0) << "one good window of two";
  feed_windows(*c, 1, 5 * kWindow, sig, sig);
  EXPECT_EQ(c->active, 1);
}

TEST(ShadowComparatorVerdicts, LevelMismatchIsBadAndAScaledMixIsCalibrated) {
  // Twice as loud but correlated: three calibration windows, then gain 1/2.
  auto c = fresh();
  auto sig = [](int i) { return modulated(i, 0.2f, 0.7f); };
  auto twice = [](int i) { return 2.0f * modulated(i, 0.2f, 0.7f); };
  const Fed f = feed_windows(*c, 3, 0, sig, twice);
  EXPECT_EQ(f.none_at_window, 3);
  EXPECT_EQ(c->calibrated, 1);
  EXPECT_NEAR(c->gain, 0.5f, 1e-3);

  // Six times as loud: beyond what calibration takes, a bad window.
  auto d = fresh();
  const Fed g = feed_windows(*d, 1, 0, sig, [](int i) { return 6.0f * modulated(i, 0.2f, 0.7f); });
  EXPECT_EQ(g.bad, 1);
  EXPECT_EQ(d->active, 0);
}

// Through the mixer: one voice under a main volume that the test moves
// slowly, so both mixes carry the same envelope.
class ShadowMix : public SpuTest {
 protected:
  void SetUp() override {
    setenv("PSX_AUDIO_SHADOW", "1", 1);
    psx_spu_shadow_set_default(0);
    SpuTest::SetUp();
  }
  void TearDown() override {
    unsetenv("PSX_AUDIO_SHADOW");
    psx_spu_shadow_set_default(0);
    psx_spu_shadow_reset();
    SpuTest::TearDown();
  }
  static void play(int frames, int from, bool modulate = true) {
    for (int i = from; i < from + frames; i += 500) {
      const float t = static_cast<float>(i) / 44100.0f;
      const float m = modulate ? 0.55f + 0.45f * std::sin(2 * static_cast<float>(M_PI) * 0.7f * t) : 0.8f;
      const int vol = static_cast<int>(0x3FFF * m);
      w(kMainL, static_cast<uint32_t>(vol));
      w(kMainR, static_cast<uint32_t>(vol));
      run_samples(500);
      drain();
    }
  }
};

TEST_F(ShadowMix, FloatMixTakesOverAndFallsBackWhenCdAudioDominates) {
  ASSERT_TRUE(psx_spu_shadow_enabled());
  int8_t n[28];
  for (int i = 0; i < 28; ++i) n[i] = static_cast<int8_t>(std::lround(6.0 * std::sin(2 * M_PI * i / 28.0)));
  put(0x1000, block(0x00, 0x07, n));
  spu_on();
  voice_setup(0, 0x1000, 0x0800);
  key_on(1);
  play(kWindow + 1000, 0);
  const ShadowComparator* c = psx_spu_shadow_comparator();
  EXPECT_EQ(c->active, 1) << "corr " << c->last_corr << " ratio " << c->last_ratio;
  EXPECT_GT(psx_spu_shadow_capture_count(), 0u);
  EXPECT_EQ(psx_spu_shadow_capture()[0].voices[0].valid, 1);

  // The heard frames are the float mix, which leaves CD audio out: a DC
  // offset on the CD input's left channel does not reach the output.
  w(kCtrl, 0x8001);
  w(kCdVolL, 0x7FFF);
  w(kCdVolR, 0x7FFF);
  std::vector<uint32_t> dc(2000, 12000u);
  psx_spu_cd_audio_push(dc.data(), 2000);
  drain();
  run_samples(2000);
  const auto heard = drain();
  ASSERT_EQ(heard.size(), 2000u);
  double mean = 0;
  for (uint32_t f : heard) mean += left(f);
  mean /= 2000;
  EXPECT_LT(std::fabs(mean), 1000) << "the canonical mix would sit near +6000";
  EXPECT_EQ(c->active, 1);

  // Loud CD audio with its own envelope under a steady main volume: the
  // float mix (no CD audio) no longer follows.
  w(kCtrl, 0x8001);
  w(kCdVolL, 0x7FFF);
  w(kCdVolR, 0x7FFF);
  ::testing::internal::CaptureStderr();
  for (int i = kWindow; i < 5 * kWindow; i += 4500) {
    std::vector<uint32_t> cd(4410);
    for (int k = 0; k < 4410; ++k) {
      const int16_t v = static_cast<int16_t>(30000 * modulated(i + k, 1.0f, 2.3f, 1.0f));
      cd[k] = static_cast<uint16_t>(v) | static_cast<uint32_t>(static_cast<uint16_t>(v)) << 16;
    }
    psx_spu_cd_audio_push(cd.data(), 4410);
    play(4500, i, false);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(c->active, 0);
  EXPECT_EQ(c->degrade_count, 1u);
  const std::string line = "[spu_shadow] DEGRADED: reverting to canon SPU mix \xE2\x80\x94 shadow/canon correlation ";
  EXPECT_EQ(err.rfind(line, 0), 0u) << err;
  EXPECT_EQ(err.find(line, 1), std::string::npos) << "printed once";
}

// The capture the float mix reads: for a playing voice the decoded samples
// around its position (previous, current, next two, held inside the
// 28-sample block) with the pitch fraction; the volumes of every voice,
// playing or not.
TEST_F(ShadowMix, CaptureHoldsDecodedNeighboursAndEveryVoicesVolumes) {
  ASSERT_TRUE(psx_spu_shadow_enabled());
  int8_t n[28];
  int32_t decoded[28];
  for (int i = 0; i < 28; ++i) {
    n[i] = static_cast<int8_t>((i * 5) % 16 - 8);
    decoded[i] = n[i] * 4096;  // shift 0, filter 0
  }
  put(0x1000, block(0x00, 0x07, n));
  spu_on();
  voice_setup(0, 0x1000, 0x0800);  // half speed: each sample twice
  wv(5, kVolL, 0x2000);            // silent voice 5: fixed volumes only
  wv(5, kVolR, 0x1000);
  key_on(1);
  run_samples(56);
  ASSERT_EQ(psx_spu_shadow_capture_count(), 56u);
  const PsxSpuShadowRecord* rec = psx_spu_shadow_capture();
  for (int k = 0; k < 56; ++k) {
    SCOPED_TRACE(k);
    const PsxSpuShadowVoice& e = rec[k].voices[0];
    const int i = k / 2;
    ASSERT_EQ(e.valid, 1);
    EXPECT_EQ(e.p[0], decoded[std::max(i, 1) - 1]);
    EXPECT_EQ(e.p[1], decoded[i]);
    EXPECT_EQ(e.p[2], decoded[std::min(i, 26) + 1]);
    EXPECT_EQ(e.p[3], decoded[std::min(i, 25) + 2]);
    EXPECT_FLOAT_EQ(e.t, k % 2 ? 0.5f : 0.0f);
    EXPECT_EQ(e.vol_l, 0x3FFF);
    const PsxSpuShadowVoice& quiet = rec[k].voices[5];
    EXPECT_EQ(quiet.valid, 0);
    EXPECT_EQ(quiet.vol_l, 0x2000);
    EXPECT_EQ(quiet.vol_r, 0x1000);
  }
}

}  // namespace
