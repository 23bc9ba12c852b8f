// Resampler: configuration errors, ring size, start at the target fill, the
// rate controller's bounds and slew, overflow, underrun fades and a tone
// carried from 44.1 kHz to 48 kHz at the same frequency.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "spu/resampler.h"

namespace {

// Rates are set after the defaults so they win. Channels, taps, phases and target fill keep the
// default values, which the tests below count on (180 ms target, 32 taps).
ResamplerConfig startup_config(double out_rate = 48000.0) {
  ResamplerConfig c;
  resampler_defaults(&c);
  c.input_rate = 44100.0;
  c.output_rate = out_rate;
  return c;
}

// Frees the resampler when the scope ends, including when an ASSERT returns early or init refused
// the configuration. The braces value-initialise rs, so the null-table check after a refused init
// reads a defined pointer.
struct Owned {
  Resampler rs{};
  ~Owned() { resampler_free(&rs); }
};

// Interleaves left and right, so n frames become 2 * n samples and frame i starts at index 2 * i.
std::vector<int16_t> constant_frames(int n, int16_t l, int16_t r) {
  std::vector<int16_t> v(2 * n);
  for (int i = 0; i < n; ++i) {
    v[2 * i] = l;
    v[2 * i + 1] = r;
  }
  return v;
}

TEST(Resampler, InitRefusesBadConfigurations) {
  struct Case {
    const char* what;
    void (*edit)(ResamplerConfig&);
    int error;
  };
  const Case cases[] = {
      {"channels 3", [](ResamplerConfig& c) { c.channels = 3; }, kResamplerBadChannels},
      {"channels 0", [](ResamplerConfig& c) { c.channels = 0; }, kResamplerBadChannels},
      {"taps 31", [](ResamplerConfig& c) { c.taps = 31; }, kResamplerBadTaps},
      {"taps 2", [](ResamplerConfig& c) { c.taps = 2; }, kResamplerBadTaps},
      {"phases 8", [](ResamplerConfig& c) { c.phases = 8; }, kResamplerBadPhases},
      {"output rate 0", [](ResamplerConfig& c) { c.output_rate = 0; }, kResamplerBadRate},
      {"input rate -1", [](ResamplerConfig& c) { c.input_rate = -1; }, kResamplerBadRate},
      {"input rate NaN", [](ResamplerConfig& c) { c.input_rate = std::nan(""); }, kResamplerBadRate},
      {"mono", [](ResamplerConfig& c) { c.channels = 1; }, kResamplerOk},
      {"taps 4 phases 16", [](ResamplerConfig& c) { c.taps = 4; c.phases = 16; }, kResamplerOk},
  };
  for (const Case& k : cases) {
    // Each case starts from a fresh valid configuration with one edit, so a refusal can only come
    // from the edited fields.
    ResamplerConfig c = startup_config();
    k.edit(c);
    Owned o;
    EXPECT_EQ(resampler_init(&o.rs, &c), k.error) << k.what;
    if (k.error != kResamplerOk) {
      EXPECT_EQ(o.rs.table, nullptr) << k.what << ": nothing allocated";
    }
  }
  ResamplerConfig c = startup_config();
  EXPECT_EQ(resampler_init(nullptr, &c), kResamplerNullArg);
  Owned o;
  EXPECT_EQ(resampler_init(&o.rs, nullptr), kResamplerNullArg);
}

TEST(Resampler, RingSizeAndFilterRowsHaveUnityGain) {
  // The expected size is the larger of target + 40 ms and 280 ms, in input frames, plus 34. For
  // 180 ms at 44.1 kHz: max(220, 280) = 280 ms, 280 * 44.1 = 12348, plus 34 gives 12382.
  struct Case {
    double target, rate;
    uint64_t frames;
  };
  const Case cases[] = {
      {180, 44100, 12382},   // max(220, 280) ms
      {300, 44100, 15028},   // 340 ms = 14994 + 34
      {180, 48000, 13474},   // 13440 + 34
  };
  for (const Case& k : cases) {
    ResamplerConfig c = startup_config();
    c.target_fill_ms = k.target;
    c.input_rate = k.rate;
    Owned o;
    ASSERT_EQ(resampler_init(&o.rs, &c), 0);
    EXPECT_EQ(o.rs.ring_frames, k.frames) << k.target << " ms at " << k.rate;
    // The read position starts 15 frames in, which leaves the 32-tap filter its history behind the
    // first frame. Later tests subtract or add these 15 frames.
    EXPECT_DOUBLE_EQ(o.rs.read_pos, 15.0);
    // Row p starts at p * 32 in the table. Coefficients that sum to 1 pass a constant input at its
    // own level, which the level checks in the later tests depend on.
    for (int p : {0, 100, 511}) {
      double sum = 0;
      for (int t = 0; t < 32; ++t) sum += o.rs.table[p * 32 + t];
      EXPECT_NEAR(sum, 1.0, 1e-5) << "phase " << p;
    }
  }
}

TEST(Resampler, PlaybackWaitsForTheTargetFillThenFadesIn) {
  Owned o;
  ResamplerConfig c = startup_config();
  ASSERT_EQ(resampler_init(&o.rs, &c), 0);
  // Prefilled with 123 so the zeros below show that pull wrote silence rather than leaving the
  // buffer alone.
  std::vector<int16_t> out(2 * 256, 123);
  resampler_pull(&o.rs, out.data(), 256);
  for (int16_t s : out) ASSERT_EQ(s, 0);
  ResamplerStats st;
  resampler_stats(&o.rs, &st);
  EXPECT_EQ(st.underruns, 0u) << "not started: no underrun";

  auto in = constant_frames(7000, 16384, -16384);
  resampler_push(&o.rs, in.data(), 7000);  // about 159 ms
  // The start decision is made during a pull, so one frame is enough to show that 159 ms does not
  // reach the 180 ms target.
  resampler_pull(&o.rs, out.data(), 1);
  EXPECT_EQ(o.rs.started, 0);
  EXPECT_EQ(out[0], 0);
  resampler_push(&o.rs, in.data(), 1000);  // about 181 ms
  resampler_pull(&o.rs, out.data(), 256);
  EXPECT_EQ(o.rs.started, 1);
  // The fade-in takes 3 ms = 144 output frames at 48 kHz, then full level.
  EXPECT_GT(out[2 * 10], 0);
  // On a straight ramp, frame 10 of 144 would sit near 16384 * 10 / 144 = 1138, far below half
  // level.
  EXPECT_LT(out[2 * 10], 16384 / 2);
  EXPECT_NEAR(out[2 * 200], 16384, 2);
  EXPECT_NEAR(out[2 * 200 + 1], -16384, 2);
  resampler_stats(&o.rs, &st);
  EXPECT_EQ(st.pushed_frames, 8000u);
  // Silent frames handed out before the start count too: 256 + 1 + 256 = 513.
  EXPECT_EQ(st.pulled_frames, 513u);
}

TEST(Resampler, UnderrunRepeatsTheLastFrameFadingOut) {
  Owned o;
  ResamplerConfig c = startup_config();
  // 10 ms is 441 input frames, so the 600 pushed below start playback on the first pull.
  c.target_fill_ms = 10;
  ASSERT_EQ(resampler_init(&o.rs, &c), 0);
  auto in = constant_frames(600, 8000, 8000);
  resampler_push(&o.rs, in.data(), 600);
  std::vector<int16_t> out(2 * 2000);
  resampler_pull(&o.rs, out.data(), 2000);  // 600 input frames last about 650 output frames
  ResamplerStats st;
  resampler_stats(&o.rs, &st);
  // Underruns are counted per output frame: 600 * 48000 / 44100 is about 653, leaving roughly 1347
  // of the 2000 frames short.
  EXPECT_GT(st.underruns, 1000u);
  EXPECT_EQ(out[2 * 1999], 0) << "faded to silence";
  EXPECT_NEAR(out[2 * 300], 8000, 2);
  // The fade-out takes 3 ms (144 output frames at 48 kHz) from where the
  // input ran short.
  int first_short = -1, first_silent = -1;
  for (int i = 200; i < 2000; ++i) {  // past the fade-in
    // Full level is 8000 within 2 and one fade step is about 8000 / 144 = 55, so 7990 ignores
    // rounding but catches the start of the fade.
    if (first_short < 0 && out[2 * i] < 7990) first_short = i;
    if (first_silent < 0 && out[2 * i] == 0) first_silent = i;
  }
  ASSERT_GT(first_short, 300);
  EXPECT_NEAR(first_silent - first_short, 144, 3);
  // Data returns, less than the target fill: it fades back in at once over
  // 3 ms, without waiting for the ring to refill.
  auto more = constant_frames(200, 8000, 8000);
  resampler_push(&o.rs, more.data(), 200);
  EXPECT_LT(resampler_buffered_ms(&o.rs), c.target_fill_ms);
  // 170 output frames use about 156 input frames, so the 200 just pushed last through the whole
  // fade-in without another underrun.
  resampler_pull(&o.rs, out.data(), 170);
  EXPECT_GT(out[0], 0);
  EXPECT_LT(out[0], 200);
  EXPECT_NEAR(out[2 * 72], 4000, 120) << "half way up after 1.5 ms";
  EXPECT_NEAR(out[2 * 169], 8000, 2);
}

TEST(Resampler, OverflowDropsTheOldestAndKeepsTheNewest) {
  Owned o;
  // Equal rates keep input and output frames about one to one, so the output can be matched to
  // input positions.
  ResamplerConfig c = startup_config(44100.0);
  c.target_fill_ms = 10;
  ASSERT_EQ(resampler_init(&o.rs, &c), 0);
  const uint64_t ring = o.rs.ring_frames;
  const int n = static_cast<int>(ring) + 5000;
  std::vector<int16_t> in(2 * n);
  for (int i = 0; i < n; ++i) in[2 * i] = in[2 * i + 1] = static_cast<int16_t>(i < 5000 ? -20000 : 20000);
  resampler_push(&o.rs, in.data(), n);
  ResamplerStats st;
  resampler_stats(&o.rs, &st);
  // The first 15 frames lie behind the starting read position and are not counted as drops. With a
  // ring of 12382, n is 17382 and the drops are 17382 - 12381 - 15 = 4986.
  EXPECT_EQ(st.overflow_drops, static_cast<uint64_t>(n) - (ring - 1) - 15);
  EXPECT_NEAR(resampler_buffered_ms(&o.rs), (ring - 1) * 1000.0 / 44100.0, 1e-9);
  std::vector<int16_t> out(2 * 2000);
  resampler_pull(&o.rs, out.data(), 2000);
  // Reading resumes at 15 + 4986 = 5001, just past the old frames, but the filter still reaches
  // back into them. Starting at 200 skips that and the 3 ms fade-in.
  for (int i = 200; i < 2000; ++i) ASSERT_GT(out[2 * i], 19000) << "old frames heard at " << i;
}

// Rate control: a fill far above target speeds the ratio up by at most 0.5 %,
// at no more than 0.75 % per second of pulled audio; inside the dead band the
// error is zero.
TEST(Resampler, RateControlBoundsAndSlew) {
  Owned o;
  ResamplerConfig c = startup_config(44100.0);
  ASSERT_EQ(resampler_init(&o.rs, &c), 0);
  auto in = constant_frames(12000, 0, 0);  // about 272 ms: far above 180
  resampler_push(&o.rs, in.data(), 12000);
  std::vector<int16_t> out(2 * 441);
  double prev = 0;
  for (int call = 0; call < 200; ++call) {
    resampler_pull(&o.rs, out.data(), 441);  // 10 ms each
    // At the limit a pull uses about 443 frames and 441 return, so 200 calls lose at most some 10
    // ms and the fill stays well above target.
    resampler_push(&o.rs, in.data(), 441);   // keep the fill high
    ResamplerStats st;
    resampler_stats(&o.rs, &st);
    ASSERT_LE(std::fabs(st.correction), 0.005 + 1e-12);
    // One 10 ms call may move the correction by 0.000075, so reaching 0.005 takes at least 67 of
    // the 200 calls.
    ASSERT_LE(std::fabs(st.correction - prev), 0.0075 * 0.010 + 1e-12) << "slew at call " << call;
    prev = st.correction;
  }
  EXPECT_NEAR(prev, 0.005, 1e-9) << "held at the limit";
  EXPECT_NEAR(o.rs.ratio, 1.005, 1e-9);

  // Fill inside target +/- 1 ms: zero error, the filtered error decays.
  Owned d;
  ASSERT_EQ(resampler_init(&d.rs, &c), 0);
  // 180.5 ms is 7960 frames. The extra 15 make up for the starting read position, so the fill is
  // half a millisecond above target, inside the dead band.
  const int frames = static_cast<int>(180.5 * 44.1) + 15;
  auto fill = constant_frames(frames, 0, 0);
  resampler_push(&d.rs, fill.data(), frames);
  resampler_pull(&d.rs, out.data(), 1);
  EXPECT_EQ(d.rs.filtered_error, 0.0);
  EXPECT_EQ(d.rs.adjustment, 0.0);
}

// Counts rising crossings on the left channel. Zero belongs to the positive side, so a sample of
// exactly 0 does not make one crossing count twice.
int zero_crossings_up(const std::vector<int16_t>& out, int from, int to) {
  int n = 0;
  for (int i = from + 1; i < to; ++i)
    if (out[2 * (i - 1)] < 0 && out[2 * i] >= 0) ++n;
  return n;
}

TEST(Resampler, ToneKeepsItsFrequencyAcrossRates) {
  for (double rate : {48000.0, 32000.0, 96000.0}) {
    Owned o;
    ResamplerConfig c = startup_config(rate);
    // The 4410 frames pushed below are 100 ms, enough to pass a 50 ms target and start at once.
    c.target_fill_ms = 50;
    ASSERT_EQ(resampler_init(&o.rs, &c), 0);
    const int n_in = 44100;
    std::vector<int16_t> in(2 * n_in);
    for (int i = 0; i < n_in; ++i)
      in[2 * i] = in[2 * i + 1] = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 1000.0 * i / 44100.0));
    const int n_out = static_cast<int>(rate * 0.5);
    std::vector<int16_t> out(2 * n_out);
    resampler_push(&o.rs, in.data(), 4410);
    resampler_pull(&o.rs, out.data(), n_out);  // 100 ms in, rest underruns; use the steady part
    const int steady = static_cast<int>(rate * 0.05);
    // The window runs from 5 ms to 55 ms, after the 3 ms fade-in and before the 100 ms of input
    // runs out. At 48 kHz that is frames 240 to 2640, holding 1000 * 0.05 = 50 cycles.
    const int cycles = zero_crossings_up(out, static_cast<int>(rate * 0.005), static_cast<int>(rate * 0.005) + steady);
    EXPECT_NEAR(cycles, 50, 1) << "1 kHz over 50 ms at " << rate;
  }
}

}  // namespace
