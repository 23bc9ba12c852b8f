// XA-ADPCM decoding, resampling to 44.1 kHz and the CD volume matrix, on
// sound groups built by the test encoder. Expected samples are worked by
// hand from s = (n << shift) + ((prev1 * f0 + prev2 * f1 + 32) >> 6) with the
// filter pairs (0,0), (60,0), (115,-52), (98,-55).
#include <gtest/gtest.h>

#include <vector>

#include "cdrom/cdrom_xa.h"
#include "xa_encoder.h"

using namespace cdrom;

namespace {

// The low four bits of the header give a field f for a shift of 12 - f, and bits 4 and 5 pick the
// filter. 0x18 is filter 1 with a shift of 4, so a nibble of 1 becomes 16.
struct UnitCase {
  const char* name;
  uint8_t header;
  std::vector<int8_t> nibbles;
  std::vector<int16_t> expected;  // first samples of the unit
};

// Mono decoding of unit 0 of group 0 (left and right equal).
std::vector<int16_t> decode_first_unit(uint8_t header, const std::vector<int8_t>& nibbles, uint8_t coding = 0x00) {
  // A sector has 18 groups of 8 units with 28 samples each. The units not set here stay silent.
  std::vector<xaenc::Unit> units(144);
  units[0].header = header;
  for (size_t k = 0; k < nibbles.size(); ++k) units[0].nibbles[k] = nibbles[k];
  const std::vector<uint8_t> groups = xaenc::sound_groups(units);
  std::vector<int16_t> out(2 * kXaMaxDecoded);
  XaHistory h{};
  xa_decode_sector(groups.data(), coding, h, out.data());
  std::vector<int16_t> left;
  // The output interleaves left and right, so the left samples of unit 0 are at the even positions
  // 0 to 54.
  for (int k = 0; k < 28; ++k) left.push_back(out[2 * k]);
  return left;
}

TEST(XaDecode, UnitsFollowShiftAndFilter) {
  // Worked through for filter 3: 16, then (16*98 + 32) >> 6 = 25, then (25*98 - 16*55 + 32) >> 6 =
  // 25, then (25*98 - 25*55 + 32) >> 6 = 17. In the saturating row the second sum is 28672 + 26880
  // = 55552, which is held at 32767.
  const UnitCase cases[] = {
      {"shift 12 takes values as they are", 0x0C, {1, -1, 7, -8}, {1, -1, 7, -8}},
      {"shift field 0 is a shift of 12", 0x00, {1, -8, 7}, {4096, -32768, 28672}},
      {"shift fields 13-15 act as shift 0", 0x0F, {7, -8}, {7, -8}},
      {"filter 1 decays a step", 0x18, {1, 0, 0}, {16, 15, 14}},
      {"filter 2 rounds down negative values", 0x28, {-1, 0}, {-16, -29}},
      {"filter 3 uses 98 and -55", 0x38, {1, 0, 0, 0}, {16, 25, 25, 17}},
      {"bits 6-7 of the header are ignored", 0xF8, {1, 0, 0, 0}, {16, 25, 25, 17}},
      {"prediction saturates", 0x10, {7, 7}, {28672, 32767}},
  };
  for (const UnitCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int16_t> got = decode_first_unit(c.header, c.nibbles);
    // Compares only the samples a row lists; the rest of the 28 are not checked.
    for (size_t k = 0; k < c.expected.size(); ++k) EXPECT_EQ(got[k], c.expected[k]) << "sample " << k;
  }
}

TEST(XaDecode, StereoPairsKeepSeparateHistoriesAcrossUnits) {
  // Unit 0 (left) ends at 16, unit 1 (right) at -16; units 2 and 3 start
  // with zeros under filter 1 and continue each channel's own history.
  std::vector<xaenc::Unit> units(144);
  units[0].header = 0x08;
  // Index 27 is the last sample of a unit, so this value is the history the channel's next unit
  // starts from.
  units[0].nibbles[27] = 1;
  units[1].header = 0x08;
  units[1].nibbles[27] = -1;
  units[2].header = 0x18;
  units[3].header = 0x18;
  const std::vector<uint8_t> groups = xaenc::sound_groups(units);
  std::vector<int16_t> out(2 * kXaMaxDecoded);
  XaHistory h{};
  // In stereo, even units feed the left channel and odd units the right, so 144 units of 28
  // samples make 4032 / 2 = 2016 frames.
  ASSERT_EQ(xa_decode_sector(groups.data(), 0x01, h, out.data()), 2016);
  EXPECT_EQ(out[2 * 27], 16);
  EXPECT_EQ(out[2 * 27 + 1], -16);
  EXPECT_EQ(out[2 * 28], 15);       // (16*60+32)>>6
  EXPECT_EQ(out[2 * 28 + 1], -15);  // (-16*60+32)>>6 = -14.5 -> -15
}

TEST(XaDecode, MonoWritesBothChannelsAndCarriesHistory) {
  std::vector<xaenc::Unit> units(144);
  // Group 0 holds units 0 to 7, or 8 * 28 = 224 frames in mono. Its last sample is frame 223, and
  // unit 8 continues at 224.
  units[7].header = 0x08;
  units[7].nibbles[27] = 2;  // last sample of group 0: 32
  units[8].header = 0x18;    // group 1 continues: (32*60+32)>>6 = 30
  const std::vector<uint8_t> groups = xaenc::sound_groups(units);
  std::vector<int16_t> out(2 * kXaMaxDecoded);
  XaHistory h{};
  ASSERT_EQ(xa_decode_sector(groups.data(), 0x00, h, out.data()), 4032);
  EXPECT_EQ(out[2 * 223], 32);
  EXPECT_EQ(out[2 * 223 + 1], 32);
  EXPECT_EQ(out[2 * 224], 30);
  EXPECT_EQ(out[2 * 224 + 1], 30);
  // The histories after a mono sector are the same for both channels and
  // feed the next sector.
  EXPECT_EQ(h.right_prev1, h.left_prev1);
  EXPECT_EQ(h.right_prev2, h.left_prev2);
  // The previous sample is 100. The 50 before it is multiplied by 0 in filter 1 and must not
  // affect the result.
  XaHistory carry{100, 50, 0, 0};
  std::vector<xaenc::Unit> next(144);
  next[0].header = 0x1C;  // filter 1, shift 0
  const std::vector<uint8_t> g2 = xaenc::sound_groups(next);
  xa_decode_sector(g2.data(), 0x00, carry, out.data());
  EXPECT_EQ(out[0], 94);  // (100*60+32)>>6
}

// Bit 0 selects stereo and leaves the rate alone, while bit 2 halves it. Codings the decoder does
// not handle give 0.
TEST(XaDecode, CodingRates) {
  EXPECT_EQ(xa_coding_rate(0x00), 37800);
  EXPECT_EQ(xa_coding_rate(0x01), 37800);
  EXPECT_EQ(xa_coding_rate(0x04), 18900);
  EXPECT_EQ(xa_coding_rate(0x05), 18900);
  EXPECT_EQ(xa_coding_rate(0x08), 0);  // reserved rate
  EXPECT_EQ(xa_coding_rate(0x10), 0);  // 8-bit samples
}

TEST(XaResample, SectorSizesAt44100) {
  struct Case {
    uint8_t coding;
    // 44100 / 37800 is 7/6, so 2016 frames become 2352. At 18900 the factor is 7/3, and the same
    // 2016 become 4704.
    int decoded, output;
  } cases[] = {{0x01, 2016, 2352}, {0x00, 4032, 4704}, {0x05, 2016, 4704}, {0x04, 4032, 9408}};
  std::vector<int16_t> in(2 * kXaMaxDecoded, 0), out(2 * kXaMaxOutput);
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.coding));
    std::vector<xaenc::Unit> units(144);
    XaHistory h{};
    const std::vector<uint8_t> g = xaenc::sound_groups(units);
    const int n = xa_decode_sector(g.data(), c.coding, h, in.data());
    ASSERT_EQ(n, c.decoded);
    EXPECT_EQ(xa_resample(in.data(), n, xa_coding_rate(c.coding), out.data()), c.output);
  }
}

TEST(XaResample, LinearInterpolationTruncatesTowardZero) {
  // 37800 -> 44100: steps of 6/7 of an input frame.
  const int16_t ramp[] = {0, 0, 700, -700, 1400, 1400};
  int16_t out[16];
  // The outputs lie at input positions 0, 6/7, 12/7 and 18/7, all below 3, hence four frames. The
  // last is past the final input frame and has no successor to blend with, so it repeats 1400.
  ASSERT_EQ(xa_resample(ramp, 3, 37800, out), 4);
  const int16_t left[] = {0, 600, 1200, 1400};
  const int16_t right[] = {0, -600, 800, 1400};  // -700 + 2100 * 31500 / 44100 = 800
  EXPECT_EQ(out[0], left[0]);
  EXPECT_EQ(out[2], left[1]);
  EXPECT_EQ(out[4], left[2]);
  EXPECT_EQ(out[6], left[3]);
  EXPECT_EQ(out[1], right[0]);
  EXPECT_EQ(out[3], right[1]);
  EXPECT_EQ(out[5], right[2]);
  EXPECT_EQ(out[7], right[3]);
  const int16_t small[] = {0, 0, -1, -1};
  // Positions 0, 6/7 and 12/7 lie below 2, so two input frames give three.
  ASSERT_EQ(xa_resample(small, 2, 37800, out), 3);
  EXPECT_EQ(out[2], 0);  // -37800/44100 truncates to 0, not -1
}

TEST(CdVolume, MatrixScalesMixesAndSaturates) {
  struct Case {
    const char* name;
    // Order of the factors: left to left, left to right, right to left, right to right. 0x80 is
    // unity because products are divided by 128.
    uint8_t vol[4];
    int16_t in[2];
    int16_t out[2];
  } cases[] = {
      {"unity passes samples unchanged", {0x80, 0, 0, 0x80}, {-32768, 12345}, {-32768, 12345}},
      {"LL 0xFF scales left by 255/128", {0xFF, 0, 0, 0x80}, {1000, 1000}, {1992, 1000}},
      {"negative products round down", {0xFF, 0, 0, 0x80}, {-1000, 0}, {-1993, 0}},
      {"LL 0xFF saturates", {0xFF, 0, 0, 0x80}, {20000, -20000}, {32767, -20000}},
      {"swap channels", {0, 0x80, 0x80, 0}, {100, -200}, {-200, 100}},
      {"both into left saturates low", {0x80, 0, 0x80, 0}, {-30000, -30000}, {-32768, 0}},
      {"silence", {0, 0, 0, 0}, {5000, 5000}, {0, 0}},
  };
  // 1000 * 255 / 128 is 1992.19 and gives 1992, while -1000 rounds down to -1993. Both channels at
  // -30000 sum to -60000, held at -32768.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The volume is applied in place, so each case works on a copy of its input frame.
    int16_t f[2] = {c.in[0], c.in[1]};
    cd_volume_apply(f, 1, c.vol);
    EXPECT_EQ(f[0], c.out[0]);
    EXPECT_EQ(f[1], c.out[1]);
  }
}

}  // namespace
