// MDEC: status word, command parameter counting, table commands, decoding
// crafted macroblock streams to 15- and 24-bit pixels and monochrome
// samples, data-register reads, the DMA-side block feed, the control reset
// and the checkpoint blob.
//
// Expected pixels come from a separate evaluation written here from the
// decoder's documented formulas in their natural orientation: with G the
// scale table as sent and K the dequantised coefficients, the samples are
// Gt x K x G, each product shifted before the sums and each sum shifted
// (rounding down, then to nearest), then the YCbCr conversion. The
// single-colour case is worked out by hand in its comment; a block and a
// colour macroblock are checked against a console's output.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bus/mdec.h"
#include "psx_runtime.h"

namespace {

constexpr uint32_t kData = 0x1F801820u, kCtrl = 0x1F801824u;

// ---- Stream building ---------------------------------------------------------
struct Coef {
  uint32_t run;
  int32_t v;
};
void put_block(std::vector<uint16_t>& s, uint32_t qscale, int32_t dc, const std::vector<Coef>& ac) {
  s.push_back(static_cast<uint16_t>(qscale << 10 | (uint32_t(dc) & 0x3FF)));
  for (const Coef& c : ac) s.push_back(static_cast<uint16_t>(c.run << 10 | (uint32_t(c.v) & 0x3FF)));
  s.push_back(0xFE00);
}
std::vector<uint32_t> to_words(std::vector<uint16_t> s) {
  if (s.size() & 1) s.push_back(0xFE00);
  std::vector<uint32_t> w;
  for (size_t i = 0; i < s.size(); i += 2) w.push_back(uint32_t(s[i]) | uint32_t(s[i + 1]) << 16);
  return w;
}

// ---- Independent evaluation ------------------------------------------------------
constexpr int kZz[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                         41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                         30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

struct Model {
  int32_t g[8][8];  // scale table as sent, >> 3
  uint8_t ql[64], qc[64];

  int32_t sx10(uint32_t h) { return (h & 0x200) ? int32_t(h & 0x3FF) - 0x400 : int32_t(h & 0x3FF); }

  // One block from s at *p into natural-order samples.
  void block(const std::vector<uint16_t>& s, size_t* p, const uint8_t* q, int32_t out[8][8]) {
    int64_t k_mat[8][8] = {};
    while (s[*p] == 0xFE00 && *p + 1 < s.size()) ++*p;
    const uint32_t h0 = s[(*p)++];
    const int32_t qs = int32_t(h0 >> 10), v0 = sx10(h0);
    // Coefficients in half units, made odd (an even value moves one half
    // toward zero): the DC term 2 * v * q[0], an AC term v * q * scale
    // eighths rounded down to half units. A zero multiplier, and scale 0:
    // the coefficients as they stand (times 2, in half units), in row order
    // rather than zig-zag order for scale 0, the first one included.
    auto odd = [](int32_t h) { return h % 2 ? h : h - (h > 0) + (h < 0); };
    auto floor_div = [](int64_t a, int64_t d) { return int64_t(std::floor(double(a) / double(d))); };
    int32_t c0 = q[0] && qs ? odd(2 * v0 * q[0]) : v0 * 4;
    k_mat[0][0] = std::min(std::max(c0, -2048), 2047);
    int k = 0;
    while (k != 63 && *p < s.size()) {
      const uint32_t h = s[(*p)++];
      if (h == 0xFE00) break;
      k += int(h >> 10) + 1;
      if (k > 63) break;
      const int32_t v = sx10(h), m = q[k] * qs;
      const int32_t c = m ? odd(int32_t(floor_div(v * m, 4))) : v * 4;
      const int at = qs ? kZz[k] : k;
      k_mat[at / 8][at % 8] = std::min(std::max(c, -2048), 2047);
    }
    // Each product loses its low bits before the sum: first pass (the
    // table's top 13 bits) 7 bits per product, 4 of the sum, rounding down,
    // 16 bits kept; second pass (top 12 bits) 7 bits per product, the sum
    // rounded half up at bit 8 to a whole sample.
    int64_t t[8][8];
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 8; ++c) {
        int64_t sum = 0;
        for (int m = 0; m < 8; ++m) sum += floor_div(int64_t(g[m][r]) * k_mat[m][c], 128);  // (Gt K)[r][c]
        t[r][c] = int16_t(floor_div(sum, 16));
      }
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 8; ++c) {
        int64_t sum = 0;
        for (int m = 0; m < 8; ++m) sum += floor_div(t[r][m] * floor_div(g[m][c], 2), 128);  // (T G)[r][c]
        // Rounded to a whole sample, kept as a signed 9-bit value, clamped.
        int64_t v = floor_div(sum + 128, 256);
        v = ((v + 256) & 511) - 256;
        out[r][c] = int32_t(std::min<int64_t>(std::max<int64_t>(v, -128), 127));
      }
  }
};

// A DCT-like scale table (0.7 of the orthonormal DCT-II basis, rows the
// frequencies) as the guest sends it and as the model holds it.
void dct_scale(int16_t guest[64], Model* m) {
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) {
      const double a = r == 0 ? std::sqrt(0.125) : 0.5;
      guest[r * 8 + c] = int16_t(std::lround(a * std::cos((2 * c + 1) * r * M_PI / 16) * 0x7FFF * 0.7));
      m->g[r][c] = guest[r * 8 + c] >> 3;
    }
}

int32_t wrap_clamp(int32_t x) {
  int32_t w = ((x + 256) & 511) - 256;
  return std::min(std::max(w, -128), 127);
}
// Each colour is y + t / 256 for a chrominance term t. The 24-bit sample
// rounds that sum (half = 128); a 15-bit level rounds it divided by 8, which
// is the sum with t rounded down (half = 0), plus 4, over 8.
void ycc(int32_t y, int32_t cb, int32_t cr, int32_t half, int32_t* r, int32_t* g, int32_t* b) {
  *r = wrap_clamp(y + ((cr * 359 + half) >> 8));
  *g = wrap_clamp(y + ((((cb * -88) & ~31) + cr * -183 + half) >> 8));
  *b = wrap_clamp(y + ((cb * 454 + half) >> 8));
}
uint32_t five(int32_t s) { return s >= 124 ? 31u : uint32_t((s + 132) >> 3); }

// ---- Driving the device ----------------------------------------------------------------
class Mdec : public ::testing::Test {
 protected:
  void SetUp() override { psx_mdec_init(); }
  void send(uint32_t w) { psx_mdec_write_reg(kData, w); }
  void send_all(const std::vector<uint32_t>& ws) {
    for (uint32_t w : ws) send(w);
  }
  // The output through the data port, or as the output channel takes it.
  // The port is polled at leisure: each status read comes well after the
  // data read before it, past the moment the status lags behind the port.
  std::vector<uint8_t> drain() {
    std::vector<uint8_t> b;
    while (!(psx_mdec_read_reg(kCtrl) & 0x80000000u)) {
      const uint32_t w = psx_mdec_read_reg(kData);
      for (int i = 0; i < 4; ++i) b.push_back(uint8_t(w >> (8 * i)));
      psx_cycle_count += 20000;
    }
    return b;
  }
  std::vector<uint8_t> drain_dma() {
    std::vector<uint8_t> b;
    while (psx_mdec_dma_out_ready()) {
      const uint32_t w = psx_mdec_dma_out_word();
      for (int i = 0; i < 4; ++i) b.push_back(uint8_t(w >> (8 * i)));
    }
    return b;
  }
  // A macroblock of DC terms only (Cr, Cb, then four equal luminance
  // blocks) decoded at a depth (2: 24 bits, 3: 15 bits), read from the
  // data port.
  std::vector<uint8_t> flat_decode(uint32_t depth, int32_t cr_dc, int32_t cb_dc, int32_t y_dc);
  std::vector<uint8_t> standard_decode(const std::vector<uint16_t>& st, uint32_t depth, bool channel);
  void set_scale(const int16_t guest[64]) {
    send(0x60000000u);
    for (int i = 0; i < 64; i += 2) send(uint16_t(guest[i]) | uint32_t(uint16_t(guest[i + 1])) << 16);
  }
  void set_quant(const uint8_t* lum, const uint8_t* col) {
    send(0x40000001u);
    for (int t = 0; t < 2; ++t) {
      const uint8_t* q = t ? col : lum;
      for (int i = 0; i < 64; i += 4) send(uint32_t(q[i]) | q[i + 1] << 8 | q[i + 2] << 16 | uint32_t(q[i + 3]) << 24);
    }
  }
};

TEST_F(Mdec, StatusAfterInitAndParameterCount) {
  EXPECT_EQ(psx_mdec_read_reg(kCtrl), 0x80040000u);  // the reset status, as a console reads it
  send(0x30000002u);  // decode, depth 2, two parameter words
  uint32_t st = psx_mdec_read_reg(kCtrl);
  EXPECT_EQ(st & 0xFFFFu, 1u);
  EXPECT_EQ(st & 0x20000000u, 0x20000000u);
  EXPECT_EQ((st >> 25) & 3u, 2u);
  send(0xFE00FE00u);
  EXPECT_EQ(psx_mdec_read_reg(kCtrl) & 0xFFFFu, 0u);
  send(0xFE00FE00u);
  st = psx_mdec_read_reg(kCtrl);
  EXPECT_EQ(st & 0x20000000u, 0u);
  EXPECT_EQ(st & 0xFFFFu, 0xFFFFu);
  // Command values other than 1..3, and a decode of zero words, do nothing.
  for (uint32_t w : {0x00000000u, 0x80000005u, 0xE0000001u, 0x20000000u}) {
    send(w);
    EXPECT_EQ(psx_mdec_read_reg(kCtrl) & 0x20000000u, 0u) << std::hex << w;
  }
}

std::vector<uint8_t> Mdec::flat_decode(uint32_t depth, int32_t cr_dc, int32_t cb_dc, int32_t y_dc) {
  std::vector<uint16_t> st;
  put_block(st, 1, cr_dc, {});
  put_block(st, 1, cb_dc, {});
  for (int i = 0; i < 4; ++i) put_block(st, 1, y_dc, {});
  const auto words = to_words(st);
  send((1u << 29) | depth << 27 | uint32_t(words.size()));
  send_all(words);
  return drain();
}

TEST_F(Mdec, SingleColourMacroblock) {
  // Scale table all 0x5A82 (top 13 bits 2896, top 12 bits 1448),
  // quantisation 1. Hand evaluation in half units: Y DC 100 -> 200, made
  // odd 199 -> first pass ((2896*199)>>7)>>4 = 4502>>4 = 281 -> second pass
  // (((1448*281)>>7) + 128)>>8 = (3178 + 128)>>8 = 12. Cr DC 50 -> 99 -> 139
  // -> 6. Cb DC -40 -> -79 -> -112 -> -5.
  // R = 12 + ((6*359+128)>>8) = 20; G = 12 + ((416 - 1098 + 128)>>8) = 9;
  // B = 12 + ((-2270+128)>>8) = 3. 24-bit: 148, 137, 131. 15-bit:
  // 19 | 17<<5 | 16<<10 = 0x4233.
  int16_t s[64];
  for (auto& v : s) v = 0x5A82;
  set_scale(s);
  uint8_t q[64];
  std::memset(q, 1, 64);
  set_quant(q, q);
  for (uint32_t depth : {2u, 3u}) {
    const auto out = flat_decode(depth, 50, -40, 100);
    ASSERT_EQ(out.size(), depth == 2 ? 768u : 512u);
    for (int i = 0; i < 256; ++i) {
      if (depth == 2) {
        ASSERT_EQ(out[3 * i], 148);
        ASSERT_EQ(out[3 * i + 1], 137);
        ASSERT_EQ(out[3 * i + 2], 131);
      } else {
        ASSERT_EQ(out[2 * i] | out[2 * i + 1] << 8, 0x4233);
      }
    }
  }
}

// Two flat macroblocks whose red 24-bit samples are both 92 = 8 * 11 + 4,
// half-way between two 15-bit levels: the level rounds y + t / 256, not the
// rounded sample. Scale table all 2896, quantisation 1, Cb 0 (as the
// single-colour case: DC v -> samples below).
// - Cr DC 8 -> cr 1, Y DC -296 -> y -37. Terms 359 (R), -183 (G), 0 (B):
//   24-bit R -37 + 1 = -36 -> 92, G -37 - 1 -> 90, B 91; 15-bit (terms
//   rounded down) R -36 -> 12, G -38 -> 11, B -37 -> 11.
// - Cr DC -8 -> cr -1, Y DC -280 -> y -35. Terms -359, 183, 0: 24-bit R
//   -35 - 1 -> 92, G -35 + 1 -> 94, B 93; 15-bit R -35 - 2 = -37 -> 11,
//   G -35 + 0 -> 12, B -35 -> 12.
TEST_F(Mdec, HalfWayLevelFollowsTheUnroundedSum) {
  int16_t s[64];
  for (auto& v : s) v = 0x5A82;
  set_scale(s);
  uint8_t q[64];
  std::memset(q, 1, 64);
  set_quant(q, q);
  struct Case {
    int32_t cr_dc, y_dc;
    uint32_t rgb24, px15;
  } cases[] = {{8, -296, 92 | 90 << 8 | 91 << 16, 12 | 11 << 5 | 11 << 10},
               {-8, -280, 92 | 94 << 8 | 93 << 16, 11 | 12 << 5 | 12 << 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "Cr DC " << c.cr_dc);
    std::vector<uint16_t> st;
    put_block(st, 1, c.cr_dc, {});
    put_block(st, 1, 0, {});
    for (int i = 0; i < 4; ++i) put_block(st, 1, c.y_dc, {});
    const auto words = to_words(st);
    for (uint32_t depth : {2u, 3u}) {
      send((1u << 29) | depth << 27 | uint32_t(words.size()));
      send_all(words);
      const auto out = drain();
      ASSERT_EQ(out.size(), depth == 2 ? 768u : 512u);
      for (int i = 0; i < 256; ++i) {
        if (depth == 2)
          ASSERT_EQ(out[3 * i] | out[3 * i + 1] << 8 | out[3 * i + 2] << 16, c.rgb24);
        else
          ASSERT_EQ(out[2 * i] | out[2 * i + 1] << 8, c.px15);
      }
    }
  }
}

// Pixels of a console's mdec/frame picture (24- and 15-bit captures of the
// same decode) with their samples, several half-way between two 15-bit
// levels and split both ways; each is decoded here as a flat macroblock
// (only DC terms, DCs found through the independent evaluation).
TEST_F(Mdec, ConsoleColourSamplesBothDepths) {
  Model m{};
  int16_t s[64];
  for (int i = 0; i < 64; ++i) {
    s[i] = 0x5A82;
    m.g[i / 8][i % 8] = 0x5A82 >> 3;
  }
  std::memset(m.ql, 2, 64);  // DC terms -512..511 reach samples -128..127
  set_scale(s);
  set_quant(m.ql, m.ql);
  // The DC term whose flat block holds sample v.
  auto dc_for = [&](int32_t v) {
    for (int32_t dc = -512; dc < 512; ++dc) {
      std::vector<uint16_t> st;
      put_block(st, 1, dc, {});
      size_t p = 0;
      int32_t out[8][8];
      m.block(st, &p, m.ql, out);
      if (out[0][0] == v) return dc;
    }
    ADD_FAILURE() << "no DC for sample " << v;
    return 0;
  };
  struct Pixel {
    int32_t y, cb, cr;
    uint8_t r, g, b;        // 24-bit
    uint8_t r5, g5, b5;     // 15-bit
  } const pixels[] = {
      {-38, 3, -4, 84, 92, 95, 11, 11, 12},     {-34, -2, 4, 100, 92, 90, 12, 11, 11},
      {-32, -7, 9, 109, 92, 84, 14, 11, 10},    {-12, 0, 0, 116, 116, 116, 15, 15, 15},
      {-4, -1, 0, 124, 124, 122, 16, 16, 15},   {12, -36, 40, 196, 124, 76, 25, 15, 10},
      {15, -47, 49, 212, 124, 60, 26, 16, 7},   {65, -12, 2, 196, 196, 172, 24, 24, 21},
  };
  for (const Pixel& px : pixels) {
    SCOPED_TRACE(testing::Message() << "y " << px.y << " cb " << px.cb << " cr " << px.cr);
    const int32_t dcr = dc_for(px.cr), dcb = dc_for(px.cb), dy = dc_for(px.y);
    for (uint32_t depth : {2u, 3u}) {
      const auto out = flat_decode(depth, dcr, dcb, dy);
      ASSERT_EQ(out.size(), depth == 2 ? 768u : 512u);
      if (depth == 2) {
        EXPECT_EQ(out[0], px.r);
        EXPECT_EQ(out[1], px.g);
        EXPECT_EQ(out[2], px.b);
      } else {
        EXPECT_EQ(out[0] | out[1] << 8, px.r5 | px.g5 << 5 | px.b5 << 10);
      }
    }
  }
}

TEST_F(Mdec, CraftedStreamMatchesIndependentEvaluation) {
  // A DCT-like scale table, uneven quantisation, two macroblocks with AC
  // terms at assorted zig-zag positions (including the last one and a
  // 0x200 escape with zero quantisation).
  Model m{};
  int16_t guest[64];
  dct_scale(guest, &m);
  for (int i = 0; i < 64; ++i) {
    m.ql[i] = uint8_t(2 + i % 5);
    m.qc[i] = uint8_t(i == 5 ? 0 : 3 + i % 3);
  }
  set_scale(guest);
  set_quant(m.ql, m.qc);
  std::vector<uint16_t> st;
  for (int mb = 0; mb < 2; ++mb) {
    put_block(st, 4, 40 - mb * 90, {{0, 30}, {2, -17}, {0x3F, 0}});         // Cr
    put_block(st, 3, -25, {{1, 22}, {3, -9}, {0, 0x200 - 0x400}});           // Cb (position 5: q 0)
    put_block(st, 6, 200, {{0, -60}, {0, 45}, {5, 12}, {40, -3}});           // Y1
    put_block(st, 2, -300 + mb * 500, {{7, 90}, {0, -80}});                  // Y2
    put_block(st, 9, 5, {{0, 511}, {0, -512}, {61, 7}});                     // Y3 (ends at 63)
    put_block(st, 1, 120, {{61, -40}});                                      // Y4 (position 62)
  }
  // Stray end markers before a DC term are skipped; they also make the
  // stream a whole number of words.
  st.insert(st.begin(), 0xFE00);
  if (st.size() & 1) st.insert(st.begin(), 0xFE00);
  const auto words = to_words(st);

  // Expected pixels.
  std::vector<int32_t> want_r, want_g, want_b;
  std::vector<uint32_t> want15;
  size_t p = 0;
  std::vector<uint16_t> ref = st;
  if (ref.size() & 1) ref.push_back(0xFE00);
  for (int mb = 0; mb < 2; ++mb) {
    int32_t b[6][8][8];
    for (int k = 0; k < 6; ++k) m.block(ref, &p, k < 2 ? m.qc : m.ql, b[k]);
    for (int r = 0; r < 16; ++r)
      for (int c = 0; c < 16; ++c) {
        const int32_t y = b[2 + (r / 8) * 2 + c / 8][r % 8][c % 8], cb = b[1][r / 2][c / 2], cr = b[0][r / 2][c / 2];
        int32_t R, G, B;
        ycc(y, cb, cr, 128, &R, &G, &B);
        want_r.push_back(R);
        want_g.push_back(G);
        want_b.push_back(B);
        ycc(y, cb, cr, 0, &R, &G, &B);
        want15.push_back(five(R) | five(G) << 5 | five(B) << 10);
      }
  }
  struct Mode {
    uint32_t depth, sgn, b15;
  } modes[] = {{2, 0, 0}, {2, 1, 0}, {3, 0, 0}, {3, 0, 1}, {3, 1, 0}};
  for (const Mode& md : modes) {
    SCOPED_TRACE(testing::Message() << "depth " << md.depth << " signed " << md.sgn << " bit15 " << md.b15);
    send((1u << 29) | md.depth << 27 | md.sgn << 26 | md.b15 << 25 | uint32_t(words.size()));
    send_all(words);
    const auto out = drain();
    ASSERT_EQ(out.size(), 512u * (md.depth == 2 ? 3 : 2));
    PsxMdecSnapshot snap;
    psx_mdec_state_snapshot(&snap);
    EXPECT_EQ(snap.macroblocks, 2u);
    EXPECT_EQ(snap.end_reason, 1u);
    // The data port hands each macroblock out as its 8 x 8 blocks Y1..Y4
    // (pixel n of the port is raster pixel at[n]); the output channel
    // stores them as 16 x 16 pixels row by row.
    std::vector<size_t> at;
    for (size_t mb = 0; mb < 2; ++mb)
      for (size_t b = 0; b < 4; ++b)
        for (size_t r = 0; r < 8; ++r)
          for (size_t c = 0; c < 8; ++c) at.push_back(mb * 256 + ((b / 2) * 8 + r) * 16 + (b % 2) * 8 + c);
    for (const bool port : {true, false}) {
      if (!port) {
        send((1u << 29) | md.depth << 27 | md.sgn << 26 | md.b15 << 25 | uint32_t(words.size()));
        send_all(words);
      }
      const auto got = port ? out : drain_dma();
      ASSERT_EQ(got.size(), out.size());
      for (size_t n = 0; n < 512; ++n) {
        SCOPED_TRACE(testing::Message() << (port ? "data port" : "output channel") << " pixel " << n);
        const size_t i = port ? at[n] : n;
        if (md.depth == 2) {
          const int off = md.sgn ? 0 : 128;
          ASSERT_EQ(got[3 * n], uint8_t(want_r[i] + off));
          ASSERT_EQ(got[3 * n + 1], uint8_t(want_g[i] + off));
          ASSERT_EQ(got[3 * n + 2], uint8_t(want_b[i] + off));
        } else {
          const uint32_t px = (want15[i] ^ (md.sgn ? 0x4210u : 0u)) | md.b15 << 15;
          ASSERT_EQ(uint32_t(got[2 * n] | got[2 * n + 1] << 8), px);
        }
      }
    }
  }
  // The stream really spans the sample range (not a flat image), and some
  // 15-bit levels are not the 24-bit samples' own rounding.
  int finer = 0;
  for (size_t i = 0; i < want_r.size(); ++i)
    finer += (want15[i] & 31) != five(want_r[i]) || (want15[i] >> 5 & 31) != five(want_g[i]) ||
             (want15[i] >> 10) != five(want_b[i]);
  EXPECT_GT(finer, 0);
  EXPECT_NE(*std::min_element(want_r.begin(), want_r.end()), *std::max_element(want_r.begin(), want_r.end()));
}

// Monochrome output: each block's 64 samples in row order, one byte each
// (8-bit) or two rounded ones to a byte, the left one in the low nibble
// (4-bit), through the data port as through the output channel. Blocks
// with quantisation scale 0 take their coefficients in row order, not
// zig-zag order.
TEST_F(Mdec, MonochromeMatchesIndependentEvaluation) {
  Model m{};
  int16_t guest[64];
  dct_scale(guest, &m);
  for (int i = 0; i < 64; ++i) m.ql[i] = m.qc[i] = uint8_t(2 + i % 5);
  set_scale(guest);
  set_quant(m.ql, m.qc);
  std::vector<uint16_t> st;
  put_block(st, 6, 200, {{0, -60}, {0, 45}, {5, 12}, {40, -3}});  // zig-zag order
  put_block(st, 0, 90, {{0, 70}, {1, -50}, {5, 33}, {0, 20}});    // scale 0: row order
  put_block(st, 0, -40, {{7, 120}, {0, -90}});                    // (1, 0), (1, 1)
  put_block(st, 63, 511, {{0, 511}, {0, 511}, {0, 511}, {0, -9}}); // saturated terms
  ASSERT_EQ(st.size() % 2, 0u);  // no padding halfword to decode as a fifth block
  const auto words = to_words(st);
  std::vector<int32_t> want;
  size_t p = 0;
  for (int blk = 0; blk < 4; ++blk) {
    int32_t b[8][8];
    m.block(st, &p, m.ql, b);
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 8; ++c) want.push_back(b[r][c]);
  }
  for (uint32_t depth : {1u, 0u})
    for (uint32_t sgn : {0u, 1u}) {
      SCOPED_TRACE(testing::Message() << "depth " << depth << " signed " << sgn);
      send((1u << 29) | depth << 27 | sgn << 26 | uint32_t(words.size()));
      send_all(words);
      const auto out = drain();
      ASSERT_EQ(out.size(), depth ? 256u : 128u);
      for (size_t i = 0; i < 256; ++i) {
        const uint8_t sample = uint8_t(want[i] + (sgn ? 0 : 128));
        if (depth == 1) {
          ASSERT_EQ(out[i], sample) << "block " << i / 64 << " row " << i % 64 / 8 << " column " << i % 8;
        } else {
          // Rounded to four bits, saturating: (s + 8) >> 4 of the signed
          // sample, at most 7.
          const int32_t n = std::min((want[i] + 8) >> 4, 7);
          ASSERT_EQ((out[i / 2] >> (4 * (i & 1))) & 15, uint32_t(n + (sgn ? 0 : 8)) & 15)
              << "block " << i / 64 << " row " << i % 64 / 8 << " column " << i % 8;
        }
      }
    }
  // The samples are not flat, and both nibbles of a byte differ somewhere.
  EXPECT_LT(*std::min_element(want.begin(), want.end()), -16);
  EXPECT_GT(*std::max_element(want.begin(), want.end()), 16);
}

// The standard scale table and an MPEG-style quantisation table, as the
// corpus' programs send them (both tables of its frames are this one).
const int16_t kStandardScale[64] = {
    23170,  23170,  23170,  23170,  23170,  23170,  23170,  23170,  32138,  27245,  18204,  6392,   -6393,
    -18205, -27246, -32139, 30273,  12539,  -12540, -30274, -30274, -12540, 12539,  30273,  27245,  -6393,
    -32139, -18205, 18204,  32138,  6392,   -27246, 23170,  -23171, -23171, 23170,  23170,  -23171, -23171,
    23170,  18204,  -32139, 6392,   27245,  -27246, -6393,  32138,  -18205, 12539,  -30274, 30273,  -12540,
    -12540, 30273,  -30274, 12539,  6392,   -18205, 27245,  -32139, 32138,  -27246, 18204,  -6393};
const uint8_t kMpegQuant[64] = {2,  16, 16, 19, 16, 19, 22, 22, 22, 22, 22, 22, 26, 24, 26, 27, 27, 27, 26, 26, 26, 26,
                                27, 27, 27, 29, 29, 29, 34, 34, 34, 29, 29, 29, 27, 27, 29, 29, 32, 32, 34, 34, 37, 38,
                                37, 35, 35, 34, 35, 38, 38, 40, 40, 40, 48, 48, 46, 46, 56, 56, 58, 69, 69, 83};

// A decode of st at a depth with these tables, unsigned, read from the data
// port or (raster order for colour) as the output channel takes it.
std::vector<uint8_t> Mdec::standard_decode(const std::vector<uint16_t>& st, uint32_t depth, bool channel) {
  set_scale(kStandardScale);
  set_quant(kMpegQuant, kMpegQuant);
  const auto words = to_words(st);
  send((1u << 29) | depth << 27 | uint32_t(words.size()));
  send_all(words);
  return channel ? drain_dma() : drain();
}

// One luminance block with all 63 AC terms, the standard scale table and
// an MPEG-style quantisation table, with what a console put out for it in
// 8-bit and 4-bit unsigned mode (the corpus' mdec/8bit and mdec/4bit logs):
// every byte matches.
TEST_F(Mdec, ConsoleCapturedBlock) {
  const std::vector<uint16_t> st = {
      0x041E, 0x0074, 0x00BD, 0x0393, 0x0024, 0x032B, 0x0015, 0x03F9, 0x03E9, 0x03DA, 0x03EE, 0x03FE, 0x002B,
      0x003F, 0x03C0, 0x03FE, 0x03BE, 0x03FE, 0x03CA, 0x03FD, 0x03F3, 0x03F3, 0x03FD, 0x0007, 0x03D7, 0x0000,
      0x03E0, 0x03F5, 0x0005, 0x0002, 0x03EC, 0x0007, 0x000C, 0x0008, 0x03FE, 0x03F7, 0x03FF, 0x03F9, 0x0001,
      0x03DD, 0x03D8, 0x0009, 0x0016, 0x0001, 0x0013, 0x03CA, 0x0004, 0x03FA, 0x03FC, 0x03FE, 0x0000, 0x0009,
      0x000F, 0x0006, 0x03FE, 0x03FC, 0x03F2, 0x03FA, 0x03F6, 0x0008, 0x03FA, 0x0015, 0x0001, 0x03F5};
  const uint8_t console8[64] = {
      0x00, 0xff, 0xff, 0x00, 0xff, 0xff, 0x04, 0x00, 0xc9, 0xec, 0xef, 0xed, 0xef, 0xfc, 0xf2, 0x00,
      0xd5, 0xdb, 0xfa, 0xe8, 0xfe, 0xe8, 0xff, 0x00, 0xb7, 0xf3, 0xec, 0xef, 0xeb, 0xff, 0xe3, 0x00,
      0x00, 0xfb, 0xff, 0xf5, 0xf2, 0xff, 0x03, 0x00, 0x00, 0x05, 0xff, 0xfc, 0xff, 0x08, 0x1a, 0x00,
      0x0f, 0x28, 0x1e, 0xff, 0x05, 0x2a, 0x23, 0x00, 0x10, 0x38, 0x40, 0x29, 0x32, 0x32, 0x16, 0x0f};
  const uint8_t console4[32] = {0xf0, 0x0f, 0xff, 0x00, 0xfd, 0xff, 0xff, 0x0f, 0xed, 0xff, 0xff,
                                0x0f, 0xfb, 0xff, 0xff, 0x0e, 0xf0, 0xff, 0xff, 0x00, 0x00, 0xff,
                                0x1f, 0x02, 0x31, 0xf2, 0x30, 0x02, 0x41, 0x34, 0x33, 0x11};
  const auto out8 = standard_decode(st, 1, false);
  ASSERT_EQ(out8.size(), 64u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(out8[i], console8[i]) << "row " << i / 8 << " column " << i % 8;
  const auto out4 = standard_decode(st, 0, false);
  ASSERT_EQ(out4.size(), 32u);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(out4[i], console4[i]) << "byte " << i;
}

// Macroblock 142 of the corpus' mdec/frame stream (column 9, row 7 of its
// 320 x 240 picture: a bright edge with saturated blue, about 30 terms a
// block) and what a console put out for it: all 256 pixels of the 15-bit
// capture, and rows 0 and 15 of the 24-bit one. That capture went through
// 16-bit VRAM, which drops bit 7 of every odd byte.
TEST_F(Mdec, ConsoleFrameMacroblockBothDepths) {
  const std::vector<uint16_t> st = {
      0x04BC, 0x03F6, 0x03DC, 0x03F8, 0x03F8, 0x03FD, 0x0001, 0x0001, 0x03F7, 0x07FD, 0x0003, 0x0004, 0x07FC, 0x0BFD,
      0x0405, 0x0803, 0x03FD, 0x2002, 0x03FE, 0x0401, 0x03FD, 0x0401, 0x2402, 0x03FF, 0x3400, 0xFE00, 0x0735, 0x0019,
      0x002D, 0x0016, 0x0003, 0x0002, 0x07FE, 0x0003, 0x03F9, 0x0001, 0x03FE, 0x03FD, 0x0404, 0x0802, 0x07FA, 0x0BFD,
      0x0004, 0x07FE, 0x1BFE, 0x0001, 0x0001, 0x0001, 0x0003, 0x03FF, 0x03FF, 0x1C01, 0x0001, 0x03FF, 0x0001, 0x3400,
      0x07B8, 0x03F4, 0x03CA, 0x0022, 0x0001, 0x0801, 0x0003, 0x03F7, 0x03FE, 0x03FE, 0x0001, 0x0001, 0x03FF, 0x0801,
      0x0402, 0x000C, 0x03F1, 0x03FE, 0x0001, 0x0001, 0x2807, 0x6C00, 0x0421, 0x03C0, 0x03B0, 0x0017, 0x001C, 0x0003,
      0x0008, 0x03F4, 0x03FF, 0x03FA, 0x03F8, 0x0405, 0x07F9, 0x0002, 0x0003, 0x03FD, 0x0001, 0x0007, 0x000E, 0x03F4,
      0x03FE, 0x03FD, 0x0001, 0x07FE, 0x0BFE, 0x07FD, 0x03FF, 0x0002, 0x03FD, 0x0006, 0x0002, 0x0001, 0x0001, 0x0003,
      0x0402, 0x0002, 0x0FFF, 0x2403, 0x1800, 0xFE00, 0x045A, 0x03F8, 0x0017, 0x03F2, 0x03FD, 0x03FF, 0x03FD, 0x07FF,
      0x03F2, 0x03F4, 0x03FF, 0x03FF, 0x03FD, 0x0FFE, 0x03FF, 0x03FE, 0x03FA, 0x03FB, 0x07FF, 0x03FF, 0x2BFF, 0x6C00,
      0x0477, 0x03F5, 0x001E, 0x03EF, 0x0002, 0x0003, 0x0001, 0x0402, 0x03F2, 0x03F3, 0x0002, 0x0001, 0x07FE, 0x07FF,
      0x0001, 0x0402, 0x03FB, 0x03FE, 0x07FF, 0x0001, 0x17FE, 0x0BFF, 0x03FF, 0x07FF, 0x0FFE, 0x5800};
  const uint16_t console15[256] = {
      0x2190, 0x1D90, 0x1D71, 0x1D71, 0x1D72, 0x1D92, 0x1D92, 0x1D92, 0x1D92, 0x1D93, 0x1D95, 0x1D94, 0x1DB6, 0x1DB6, 0x21D6, 0x19B5,
      0x1D70, 0x1D90, 0x1D71, 0x1D71, 0x1D71, 0x1D72, 0x1D92, 0x1D72, 0x1972, 0x1D93, 0x1994, 0x1994, 0x21D7, 0x21D7, 0x21D6, 0x1DB6,
      0x1D4F, 0x1D50, 0x1951, 0x1D51, 0x1951, 0x1D72, 0x1972, 0x1972, 0x1973, 0x1572, 0x1575, 0x19B6, 0x15B8, 0x19FA, 0x1E1B, 0x15D9,
      0x1D50, 0x1D70, 0x1D71, 0x1D71, 0x1D72, 0x1D72, 0x1D92, 0x1D92, 0x1993, 0x1DB4, 0x1595, 0x1DB7, 0x1DFA, 0x1DFA, 0x19FB, 0x15D9,
      0x1951, 0x1952, 0x1553, 0x1553, 0x1573, 0x1574, 0x1574, 0x1574, 0x1595, 0x1996, 0x0D97, 0x11B8, 0x11FA, 0x161B, 0x161B, 0x0DFA,
      0x1931, 0x1951, 0x1552, 0x1553, 0x1573, 0x1574, 0x1574, 0x1574, 0x1575, 0x1595, 0x0D97, 0x11B7, 0x0DD9, 0x227E, 0x2ABF, 0x1E7E,
      0x1DFA, 0x1E1A, 0x1A1B, 0x1A1B, 0x1A3B, 0x1E3C, 0x1E3C, 0x1E3C, 0x1A3D, 0x1E5E, 0x1A5D, 0x163D, 0x269C, 0x3B3F, 0x4F7F, 0x4F7F,
      0x19FA, 0x19FA, 0x15FA, 0x15FA, 0x15FA, 0x15FA, 0x15FA, 0x15FA, 0x161C, 0x11FB, 0x121C, 0x163C, 0x1E5A, 0x2EDE, 0x431D, 0x473E,
      0x11B9, 0x15DA, 0x161B, 0x161B, 0x11FB, 0x11FB, 0x121B, 0x163C, 0x123C, 0x123D, 0x0E3C, 0x0A1C, 0x0E3C, 0x125C, 0x123A, 0x163A,
      0x265D, 0x265E, 0x227F, 0x227E, 0x1E7E, 0x1E7E, 0x1E7E, 0x229F, 0x1E9F, 0x1E9F, 0x1A9F, 0x167F, 0x1A9E, 0x1A9F, 0x22BE, 0x22BE,
      0x225E, 0x225E, 0x1E5F, 0x1E5F, 0x1A5E, 0x1A5F, 0x1E5F, 0x1E7F, 0x1A7F, 0x1A7F, 0x169F, 0x1A9F, 0x169F, 0x1ABF, 0x1EDF, 0x1ADF,
      0x1E3D, 0x1E3D, 0x1A3D, 0x1A3E, 0x163E, 0x163E, 0x1A5E, 0x1A5E, 0x165E, 0x165E, 0x125F, 0x167F, 0x0E5E, 0x127E, 0x169E, 0x127D,
      0x1E1B, 0x1E1B, 0x1A1C, 0x1E1D, 0x1A1D, 0x1A1D, 0x1A3D, 0x1A3D, 0x1A3D, 0x1A3D, 0x163E, 0x163E, 0x123E, 0x125F, 0x165F, 0x123F,
      0x1DFB, 0x1DFB, 0x19FC, 0x19FC, 0x15FC, 0x15FC, 0x161C, 0x161C, 0x161C, 0x161C, 0x121D, 0x121D, 0x0E3E, 0x123E, 0x123E, 0x123F,
      0x21FA, 0x21FA, 0x1DFB, 0x1DFB, 0x19FC, 0x19FC, 0x1A1B, 0x1A1B, 0x161B, 0x161C, 0x15FC, 0x15FC, 0x161D, 0x1A1E, 0x161D, 0x163D,
      0x1DF9, 0x1DF9, 0x1DFB, 0x1DFB, 0x19FB, 0x19FB, 0x15FB, 0x15FB, 0x15FB, 0x15FB, 0x11FC, 0x11FC, 0x15FD, 0x15FD, 0x161D, 0x161D};
  struct Row {
    int y;
    uint8_t rgb[48];
  } const console24[] = {
      {0, {0x81, 0x5F, 0x3C, 0x00, 0x5E, 0x3B, 0x86, 0x58, 0x36, 0x06, 0x58, 0x36, 0x8C, 0x5A, 0x37, 0x10,
           0x5E, 0x3B, 0x90, 0x5E, 0x39, 0x0F, 0x5D, 0x38, 0x93, 0x5D, 0x36, 0x15, 0x5F, 0x38, 0xA4, 0x64,
           0x37, 0x23, 0x63, 0x36, 0xAD, 0x69, 0x3A, 0x2F, 0x6B, 0x3C, 0xB0, 0x6E, 0x3C, 0x27, 0x65, 0x33}},
      {15, {0xCA, 0x76, 0x38, 0x4B, 0x77, 0x39, 0xD5, 0x76, 0x36, 0x56, 0x77, 0x37, 0xDA, 0x78, 0x31, 0x5A,
            0x78, 0x31, 0xD7, 0x7A, 0x2B, 0x57, 0x7A, 0x2B, 0xD9, 0x7A, 0x28, 0x59, 0x7A, 0x28, 0xDF, 0x76,
            0x23, 0x5F, 0x76, 0x23, 0xE5, 0x78, 0x25, 0x67, 0x7A, 0x27, 0xE6, 0x7E, 0x25, 0x67, 0x7F, 0x26}},
  };
  const auto out15 = standard_decode(st, 3, true);
  ASSERT_EQ(out15.size(), 512u);
  for (int i = 0; i < 256; ++i)
    EXPECT_EQ(out15[2 * i] | out15[2 * i + 1] << 8, console15[i]) << "row " << i / 16 << " column " << i % 16;
  const auto out24 = standard_decode(st, 2, true);
  ASSERT_EQ(out24.size(), 768u);
  for (const Row& r : console24)
    for (int b = 0; b < 48; ++b)
      EXPECT_EQ(out24[r.y * 48 + b] & (b & 1 ? 0x7F : 0xFF), r.rgb[b]) << "row " << r.y << " byte " << b;
}

TEST_F(Mdec, MonochromeBlocksAndShortData) {
  int16_t s[64];
  for (auto& v : s) v = 0x5A82;
  set_scale(s);
  std::vector<uint16_t> st;
  put_block(st, 1, 100, {});
  put_block(st, 1, -40, {});
  send((1u << 29) | 1u << 27 | uint32_t(to_words(st).size()));
  send_all(to_words(st));
  auto out = drain();
  ASSERT_EQ(out.size(), 128u);
  // Quantisation 1 after init: 100 -> 12, -40 -> -5 (see the single-colour case).
  EXPECT_EQ(out[0], 12 + 128);
  EXPECT_EQ(out[64], 128 - 5);
  // Colour decode with one block of data runs out in Cb: reason 3, no output.
  std::vector<uint16_t> one;
  put_block(one, 1, 10, {});
  send((1u << 29) | 3u << 27 | uint32_t(to_words(one).size()));
  send_all(to_words(one));
  PsxMdecSnapshot snap;
  psx_mdec_state_snapshot(&snap);
  EXPECT_EQ(snap.end_reason, 3u);
  EXPECT_EQ(snap.out_length, 0u);
  EXPECT_EQ(psx_mdec_read_reg(kCtrl) & 0x80000000u, 0x80000000u);
}

// A decode puts out each macroblock once its blocks have all arrived (each
// ends on its end code or with its coefficient at position 63), while the
// command still takes parameters; the pixels are those of the same data
// decoded at once. Streams for 15-bit colour (six blocks a macroblock) and
// 8-bit monochrome (one), with padding between macroblocks and blocks
// ending at position 63, or with a run past it, without an end code.
struct Arrival {
  std::vector<uint16_t> hw;
  std::vector<size_t> ends;  // index of the last halfword of each macroblock
};
Arrival arrival_stream(uint32_t blocks_per_mb) {
  Arrival a;
  const size_t mbs = 6 / blocks_per_mb + 1;  // 2 colour, 7 monochrome
  for (size_t mb = 0; mb < mbs; ++mb) {
    if (mb == 1) a.hw.insert(a.hw.end(), {0xFE00, 0xFE00, 0xFE00});  // padding before a DC term
    for (uint32_t k = 0; k < blocks_per_mb; ++k) {
      const int32_t dc = int32_t(37 * (mb * 6 + k) % 300) - 150;
      if ((mb * 6 + k) % 4 >= 2) {
        // A term at position 1, then one at 63 or a run past it: the block
        // ends there, without an end code.
        a.hw.push_back(uint16_t(2u << 10 | (uint32_t(dc) & 0x3FF)));
        a.hw.push_back(uint16_t(0u << 10 | 45));
        a.hw.push_back(uint16_t(((mb * 6 + k) % 4 == 2 ? 61u : 62u) << 10 | (uint32_t(-20) & 0x3FF)));
      } else {
        put_block(a.hw, 3, dc, {{0, int32_t(mb) * 7 - 30}, {4, 12}});
      }
    }
    a.ends.push_back(a.hw.size() - 1);
  }
  if (a.hw.size() & 1) {
    // A whole number of words without a trailing end code (which a decode
    // of all the data would take for one more block): pad before the last
    // macroblock's DC term instead.
    a.hw.insert(a.hw.begin() + std::ptrdiff_t(a.ends[a.ends.size() - 2] + 1), 0xFE00);
    ++a.ends.back();
  }
  return a;
}

TEST_F(Mdec, MacroblocksComeOutAsTheirBlocksArrive) {
  Model m{};
  int16_t guest[64];
  dct_scale(guest, &m);
  set_scale(guest);
  psx_mdec_write_reg(kCtrl, 0x60000000u);  // both DMA requests on
  struct Case {
    const char* name;
    uint32_t depth, blocks_per_mb, bytes_per_mb;
  } cases[] = {{"15-bit colour", 3, 6, 512}, {"8-bit monochrome", 1, 1, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Arrival a = arrival_stream(c.blocks_per_mb);
    const std::vector<uint32_t> words = to_words(a.hw);
    const uint32_t n = uint32_t(words.size());

    // The same data decoded at once: command and data in one block.
    std::vector<uint32_t> whole = {(1u << 29) | c.depth << 27 | n};
    whole.insert(whole.end(), words.begin(), words.end());
    ASSERT_EQ(psx_mdec_dma_in_block(whole.data(), n + 1), n + 1);
    const std::vector<uint8_t> want = drain();
    ASSERT_EQ(want.size(), a.ends.size() * c.bytes_per_mb);

    // Word by word through channel 0, from a command announcing 4 words
    // more than come: after each word, the macroblocks whose last halfword
    // is in are out, read every second word; the command stays busy and
    // keeps taking words.
    psx_mdec_dma_in_word((1u << 29) | c.depth << 27 | (n + 4));
    std::vector<uint8_t> got;
    for (uint32_t i = 0; i < n; ++i) {
      SCOPED_TRACE(testing::Message() << "after word " << i);
      psx_mdec_dma_in_word(words[i]);
      size_t done = 0;
      while (done < a.ends.size() && a.ends[done] <= 2 * i + 1) ++done;
      PsxMdecSnapshot snap;
      psx_mdec_state_snapshot(&snap);
      ASSERT_EQ(got.size() + snap.out_length - snap.out_position, done * c.bytes_per_mb);
      // Status: output waiting or not (bits 31, 27), still taking input
      // (bit 30 clear, data-in request bit 28), busy (bit 29), and the
      // words still expected minus 1.
      const bool waits = snap.out_length > snap.out_position;
      const uint32_t st = psx_mdec_read_reg(kCtrl);
      EXPECT_EQ(st >> 27, waits ? 0x07u : 0x16u) << std::hex << st;
      EXPECT_EQ(st & 0xFFFFu, n + 4 - (i + 1) - 1);
      EXPECT_EQ(psx_mdec_dma_in_ready(), 1);
      if (i % 2 == 1) {
        const std::vector<uint8_t> part = drain();
        got.insert(got.end(), part.begin(), part.end());
      }
    }
    const std::vector<uint8_t> rest = drain();
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, want);
    // Padding ends the command without putting out anything more for it
    // in colour (the decode stops short in its Cb block, as at once). The
    // status stays busy while anything it put out waits to be read.
    for (int i = 0; i < 4; ++i) psx_mdec_dma_in_word(0xFE00FE00u);
    PsxMdecSnapshot snap;
    psx_mdec_state_snapshot(&snap);
    EXPECT_EQ(snap.busy, 0u);
    const bool waits = snap.out_length > snap.out_position;
    EXPECT_EQ(psx_mdec_read_reg(kCtrl) & 0x20000000u, waits ? 0x20000000u : 0u);
    if (c.blocks_per_mb == 6) {
      EXPECT_EQ(snap.end_reason, 3u);
      EXPECT_EQ(snap.out_length, 0u);
    }
    drain();
    EXPECT_EQ(psx_mdec_read_reg(kCtrl) & 0x20000000u, 0u);
  }
}

// A 15-bit decode fed through the data port by hand, 32 words whenever the
// input FIFO is not full, read whenever the output holds data (a console
// test's own procedure). The stream has the block layout of the one that
// console test sends (block lengths in halfwords; every block ends with its
// coefficient at position 63), so the status flags and current block at
// each change are those the console reported: the input FIFO's 32 words are
// read in place, one block waits in the inverse DCT slot, and luminance
// blocks come out one by one as the output drains. The words read are the
// pixels of the same data decoded at once, block after block, also when the
// state goes through a checkpoint at each change.
TEST_F(Mdec, PortFedDecodeFollowsTheBlockPipeline) {
  Model m{};
  int16_t guest[64];
  dct_scale(guest, &m);
  set_scale(guest);
  psx_mdec_write_reg(kCtrl, 0x60000000u);  // both requests on
  const int lengths[24] = {2, 2, 2, 60, 64, 64, 2, 2, 2, 29, 64, 64, 26, 12, 3, 2, 2, 2, 25, 26, 3, 2, 2, 2};
  std::vector<uint16_t> hw;
  for (int b = 0; b < 24; ++b) {
    const int len = lengths[b];
    hw.push_back(uint16_t(1u << 10 | (uint32_t(37 * b % 200 - 100) & 0x3FF)));
    for (int k = 1; k < len - 1; ++k) hw.push_back(uint16_t(uint32_t((k * 7 + b) % 11 - 5) & 0x3FF));
    hw.push_back(uint16_t(uint32_t(64 - len) << 10 | (uint32_t(b % 5) & 0x3FF)));  // reaches position 63
  }
  hw.resize(512, 0xFE00);
  const std::vector<uint32_t> words = to_words(hw);
  ASSERT_EQ(words.size(), 256u);

  // The same data through channel 0 at once, read through the port.
  std::vector<uint32_t> whole = {(1u << 29) | 3u << 27 | 256u};
  whole.insert(whole.end(), words.begin(), words.end());
  ASSERT_EQ(psx_mdec_dma_in_block(whole.data(), 257u), 257u);
  const std::vector<uint8_t> want = drain();
  ASSERT_EQ(want.size(), 2048u);

  // The console's status (top 16 bits) from each change on: words written,
  // words read, status.
  struct Change {
    uint32_t written, read, top;
  } console[] = {{0, 0, 0xB604},     {32, 0, 0x3E01},    {96, 0, 0x6E01},    {96, 15, 0x3E02},
                 {96, 47, 0x3E03},   {96, 71, 0x3603},   {96, 96, 0xB603},   {128, 96, 0x6E00},
                 {128, 111, 0x3E01}, {128, 143, 0x3E02}, {128, 167, 0x3602}, {128, 192, 0xB602},
                 {160, 192, 0x3E03}, {192, 192, 0x6E03}, {192, 207, 0x3E04}, {192, 215, 0x3E05},
                 {192, 231, 0x3605}, {192, 256, 0xB605}, {224, 256, 0x6E01}, {224, 271, 0x6E02},
                 {224, 303, 0x6E03}, {224, 335, 0x3E04}, {224, 343, 0x3E05}, {224, 359, 0x3605},
                 {224, 384, 0xB605}, {256, 384, 0x6E01}, {256, 399, 0x6E02}, {256, 431, 0x2E03},
                 {256, 463, 0x2E04}, {256, 511, 0x2604}, {256, 512, 0x8604}};
  // At each change the state goes through a checkpoint, which carries the
  // pipeline.
  size_t next = 0;
  uint32_t written = 0, read = 0, expect_top = 0;
  std::vector<uint8_t> got;
  auto status = [&]() {
    bool change = false;
    while (next < std::size(console) && console[next].written == written && console[next].read == read)
      expect_top = console[next++].top, change = true;
    if (change) {
      std::vector<uint8_t> blob(psx_mdec_state_size());
      psx_mdec_state_save(blob.data());
      psx_mdec_init();
      EXPECT_EQ(psx_mdec_state_load(blob.data(), blob.size()), 1);
    }
    const uint32_t st = psx_mdec_read_reg(kCtrl);
    EXPECT_EQ(st >> 16, expect_top) << std::hex << st << std::dec << " after " << written << " words in, " << read
                                    << " out";
    EXPECT_EQ(st & 0xFFFFu, written < 256 ? 255 - written : 0xFFFFu);
    return st;
  };
  send((1u << 29) | 3u << 27 | 256u);
  for (int phase = 0; phase < 20 && (written < 256 || !(status() & 0x80000000u)); ++phase) {
    while (written < 256 && !(status() & 0x40000000u)) send(words[written++]);
    while (read < 512 && !(status() & 0x80000000u)) {
      const uint32_t w = psx_mdec_read_reg(kData);
      for (int i = 0; i < 4; ++i) got.push_back(uint8_t(w >> (8 * i)));
      ++read;
    }
  }
  EXPECT_EQ(next, std::size(console));
  EXPECT_EQ(got, want);

  // A pipeline section that does not fit its blob is refused: a block in the
  // slot past the six of a macroblock, more halfwords received than the
  // command has, or the section cut short.
  send((1u << 29) | 3u << 27 | 256u);
  for (uint32_t i = 0; i < 100; ++i) send(words[i]);
  std::vector<uint8_t> blob(psx_mdec_state_size());
  psx_mdec_state_save(blob.data());
  ASSERT_EQ(blob[56], 1u);
  const size_t section = blob.size() - 64;  // the command still takes words: no halfwords follow
  struct Bad {
    const char* name;
    size_t off;
    uint32_t value;
    size_t size;
  } bad[] = {{"slot 6", section + 32, 6, blob.size()},
             {"received past the command", section + 4, 513, blob.size()},
             {"short section", 0, 0, blob.size() - 1}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    std::vector<uint8_t> x = blob;
    if (b.off)
      for (int i = 0; i < 4; ++i) x[b.off + i] = uint8_t(b.value >> (8 * i));
    EXPECT_EQ(psx_mdec_state_load(x.data(), b.size), 0);
  }
  EXPECT_EQ(psx_mdec_state_load(blob.data(), blob.size()), 1);
}

TEST_F(Mdec, QuantCommandWithoutColourTableCopiesLuminance) {
  // Luminance 2, colour table from the copy; a flat macroblock then gives
  // the same sample for a chroma DC as for a luma DC of the same value.
  int16_t s[64];
  for (auto& v : s) v = 0x5A82;
  set_scale(s);
  send(0x40000000u);
  for (int i = 0; i < 16; ++i) send(0x02020202u);
  PsxMdecSnapshot snap;
  psx_mdec_state_snapshot(&snap);
  EXPECT_EQ(snap.busy, 0u);
  std::vector<uint16_t> st;
  for (int k = 0; k < 6; ++k) put_block(st, 1, 50, {});
  send((1u << 29) | 1u << 27 | uint32_t(to_words(st).size()));
  send_all(to_words(st));
  const auto out = drain();
  ASSERT_EQ(out.size(), 6u * 64);
  for (int k = 1; k < 6; ++k) EXPECT_EQ(out[64 * k], out[0]);
  // 50 with q 2: 50*2*16-8 = 1592, the same coefficient as 100 with q 1 -> 12.
  EXPECT_EQ(out[0], 12 + 128);
}

TEST_F(Mdec, DataReadsPastTheEndAndControlReset) {
  EXPECT_EQ(psx_mdec_read_reg(kData), 0u);
  PsxMdecSnapshot snap;
  psx_mdec_state_snapshot(&snap);
  EXPECT_EQ(snap.reads_past_end, 1u);
  send(0x30000004u);  // busy, waiting for 4 words
  psx_mdec_write_reg(kCtrl, 0xE0000000u);  // reset, both DMA requests on
  // Idle: no data-in request without a command that wants parameters, as
  // a console's status reads at the end of a decode with both requests on.
  EXPECT_EQ(psx_mdec_read_reg(kCtrl), 0x80040000u);
  send(0x60000000u);  // a scale table's 32 words taken, then none wanted
  for (int i = 0; i < 32; ++i) send(0u);
  EXPECT_EQ(psx_mdec_read_reg(kCtrl), 0x8004FFFFu);
  psx_mdec_state_snapshot(&snap);
  EXPECT_EQ(snap.reads_past_end, 0u);
  EXPECT_EQ(snap.out_enable, 1u);
}

// The status around the data-port read that takes the last word of a decode
// fed by channel 0: for a
// moment it still reports the output holding data (busy, data-out request),
// so a readout that waits for data before counting the word it has just
// read gets through; later it reports the decoder idle. The output
// channel's reads leave no such moment.
TEST_F(Mdec, StatusLagsBehindTheLastPortRead) {
  int16_t s[64];
  for (auto& v : s) v = 0x5A82;
  set_scale(s);
  psx_mdec_write_reg(kCtrl, 0x60000000u);  // both DMA requests on
  std::vector<uint16_t> st;
  for (int i = 0; i < 6; ++i) st.push_back(0x400 | 20), st.push_back(0xFE00);
  const std::vector<uint32_t> ws = to_words(st);
  for (const bool port : {true, false}) {
    SCOPED_TRACE(port ? "data port" : "output channel");
    const uint64_t saved = psx_cycle_count;
    psx_cycle_count = 1000000;
    std::vector<uint32_t> whole = {(1u << 29) | 3u << 27 | uint32_t(ws.size())};
    whole.insert(whole.end(), ws.begin(), ws.end());
    ASSERT_EQ(psx_mdec_dma_in_block(whole.data(), uint32_t(whole.size())), uint32_t(whole.size()));
    // Output waiting, command done: busy, data-out request, no data-in
    // request.
    EXPECT_EQ(psx_mdec_read_reg(kCtrl) >> 27, 0x0Du);
    for (int i = 0; i < 128; ++i) port ? psx_mdec_read_reg(kData) : psx_mdec_dma_out_word();
    EXPECT_EQ(psx_mdec_read_reg(kCtrl), port ? 0x2E04FFFFu : 0x8604FFFFu);
    // A checkpoint taken meanwhile carries the moment left.
    psx_cycle_count += 1000;
    std::vector<uint8_t> blob(psx_mdec_state_size());
    psx_mdec_state_save(blob.data());
    psx_mdec_init();
    psx_cycle_count = 7000000;
    ASSERT_EQ(psx_mdec_state_load(blob.data(), blob.size()), 1);
    psx_cycle_count += 3095;
    EXPECT_EQ(psx_mdec_read_reg(kCtrl), port ? 0x2E04FFFFu : 0x8604FFFFu);
    psx_cycle_count += 1;
    EXPECT_EQ(psx_mdec_read_reg(kCtrl), 0x8604FFFFu);
    psx_cycle_count = saved;
  }
}

TEST_F(Mdec, DmaBlockFeedAndOutputWordByWord) {
  int16_t s[64];
  for (auto& v : s) v = 0x5A82;
  set_scale(s);
  std::vector<uint16_t> st;
  // Scale 1: Cr 50, Cb -40, four Y of 100.
  st.push_back(0x400 | 50), st.push_back(0xFE00), st.push_back(0x400 | 0x3D8), st.push_back(0xFE00);
  for (int i = 0; i < 4; ++i) st.push_back(0x400 | 100), st.push_back(0xFE00);
  std::vector<uint32_t> ws = {(1u << 29) | 3u << 27 | 6u};
  for (uint32_t w : to_words(st)) ws.push_back(w);
  ws.push_back(0x12345678u);  // not taken: output waits after the decode
  EXPECT_EQ(psx_mdec_dma_in_ready(), 1);
  EXPECT_EQ(psx_mdec_dma_in_block(ws.data(), uint32_t(ws.size())), 7u);
  EXPECT_EQ(psx_mdec_dma_in_ready(), 0);
  EXPECT_EQ(psx_mdec_dma_out_ready(), 1);
  for (int i = 0; i < 128; ++i) ASSERT_EQ(psx_mdec_dma_out_word(), 0x42334233u) << i;
  EXPECT_EQ(psx_mdec_dma_out_ready(), 0);
  EXPECT_EQ(psx_mdec_dma_in_ready(), 1);
}

TEST_F(Mdec, CheckpointRoundTripAndRefusals) {
  // 3 FIFO halfwords pending and 512 output bytes waiting: 340 + 6 + 512.
  int16_t s[64];
  for (auto& v : s) v = 0x5A82;
  set_scale(s);
  std::vector<uint16_t> st;
  for (int k = 0; k < 6; ++k) put_block(st, 1, k == 0 ? 50 : 100, {});
  // Channel 0 brings the words (a decode fed through the port adds its
  // pipeline section, checked with the pipeline's test).
  psx_mdec_dma_in_word((1u << 29) | 3u << 27 | uint32_t(to_words(st).size()));
  for (uint32_t w : to_words(st)) psx_mdec_dma_in_word(w);
  psx_mdec_read_reg(kData);  // 4 bytes drained: position 4 of 512
  ASSERT_EQ(psx_mdec_state_size(), 340u + 512u);
  // The pending halfwords cannot be added while output waits; take a blob
  // with output, then check a separate one with a busy FIFO.
  std::vector<uint8_t> blob(psx_mdec_state_size());
  psx_mdec_state_save(blob.data());
  const std::vector<uint8_t> want_out = [&] {
    auto o = drain();
    return o;
  }();
  EXPECT_EQ(want_out.size(), 508u);
  ASSERT_EQ(psx_mdec_state_load(blob.data(), blob.size()), 1);
  EXPECT_EQ(drain(), want_out);

  psx_mdec_dma_in_word(0x30000010u);
  psx_mdec_dma_in_word(0x00010002u);
  psx_mdec_dma_in_word(0x00000003u);  // 4 halfwords of 32
  // A blob with 3 FIFO halfwords: built from the saved one with a smaller count.
  std::vector<uint8_t> b2(psx_mdec_state_size());
  psx_mdec_state_save(b2.data());
  ASSERT_EQ(b2.size(), 340u + 8u);
  b2[324] = 3;
  b2.resize(340 + 6);
  std::vector<uint8_t> b3 = b2;
  b3.resize(340 + 6 + 512, 0xAB);
  b3[328] = 0x00, b3[329] = 0x02;  // 512 output bytes
  ASSERT_EQ(b3.size(), 858u);
  psx_mdec_init();
  ASSERT_EQ(psx_mdec_state_load(b3.data(), b3.size()), 1);
  PsxMdecSnapshot snap;
  psx_mdec_state_snapshot(&snap);
  EXPECT_EQ(snap.count, 3u);
  EXPECT_EQ(snap.out_length, 512u);
  EXPECT_EQ(snap.busy, 1u);
  EXPECT_EQ(psx_mdec_read_reg(kData), 0xABABABABu);

  // Refusals leave the state as it was.
  struct Bad {
    const char* name;
    size_t off;
    uint32_t value;
    size_t size;
  } bad[] = {
      {"version 3", 0, 3, 858},
      {"short blob", 0, 2, 857},
      {"output shorter than position", 48, 513, 858},
      {"count past the data", 324, 4, 858},
      {"huge count", 324, 0x400001, 858},
      {"capacity past any command", 8, 0x20000, 858},
      {"count past the capacity", 8, 2, 858},
      {"depth 4", 60, 0x00040000, 858},
      {"end reason 8", 24, 8, 858},
  };
  psx_mdec_init();
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    std::vector<uint8_t> x = b3;
    for (int i = 0; i < 4; ++i) x[b.off + i] = uint8_t(b.value >> (8 * i));
    EXPECT_EQ(psx_mdec_state_load(x.data(), b.size), 0);
    EXPECT_EQ(psx_mdec_read_reg(kCtrl), 0x80040000u);
  }
  EXPECT_EQ(psx_mdec_state_load(b3.data(), 339), 0);
}

// A checkpoint taken in the middle of a decode, with its first macroblock
// out and partly read: restored, the decode resumes where that macroblock
// ended. A blob from before macroblocks came out as they arrived (marker
// byte 65 clear) holds none of the decode's output and a stale consumed
// count: its arrived macroblocks decode as it loads.
TEST_F(Mdec, CheckpointInTheMiddleOfADecode) {
  Model m{};
  int16_t guest[64];
  dct_scale(guest, &m);
  set_scale(guest);
  const Arrival a = arrival_stream(6);
  const std::vector<uint32_t> words = to_words(a.hw);
  const uint32_t n = uint32_t(words.size());
  std::vector<uint32_t> whole = {(1u << 29) | 3u << 27 | n};
  whole.insert(whole.end(), words.begin(), words.end());
  ASSERT_EQ(psx_mdec_dma_in_block(whole.data(), n + 1), n + 1);
  const std::vector<uint8_t> want = drain();
  ASSERT_EQ(want.size(), 1024u);

  // Channel 0 brings the words (a decode fed through the data port keeps
  // its block pipeline out of the blob and goes on as this one does).
  const uint32_t cut = uint32_t(a.ends[0] / 2 + 3);  // words sent before the checkpoint
  psx_mdec_dma_in_word(whole[0]);
  for (uint32_t i = 0; i < cut; ++i) psx_mdec_dma_in_word(words[i]);
  const uint32_t first = psx_mdec_read_reg(kData);
  std::vector<uint8_t> blob(psx_mdec_state_size());
  ASSERT_EQ(blob.size(), 340u + 4 * cut + 512);  // the output with its read position
  psx_mdec_state_save(blob.data());
  EXPECT_EQ(blob[65], 1u);

  std::vector<uint8_t> older(blob.begin(), blob.begin() + 340 + 4 * cut);
  older[65] = 0;
  older[28] = 7;                               // consumed, left from an earlier decode
  older[48] = older[328] = older[329] = 0;  // no output
  struct Case {
    const char* name;
    const std::vector<uint8_t>* blob;
    bool read_first;
  } cases[] = {{"saved by this decoder", &blob, true}, {"older blob", &older, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    psx_mdec_init();
    ASSERT_EQ(psx_mdec_state_load(c.blob->data(), c.blob->size()), 1);
    EXPECT_EQ(psx_mdec_read_reg(kCtrl) >> 29, 1u) << "busy, its first macroblock waiting";
    std::vector<uint8_t> got;
    if (c.read_first)
      for (int i = 0; i < 4; ++i) got.push_back(uint8_t(first >> (8 * i)));
    for (uint32_t i = cut; i < n; ++i) psx_mdec_dma_in_word(words[i]);
    const std::vector<uint8_t> rest = drain();
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(psx_mdec_read_reg(kCtrl) & 0x20000000u, 0u);
  }
  // A marked blob resuming past the data it holds is refused.
  std::vector<uint8_t> bad = blob;
  bad[28] = uint8_t(2 * cut + 1);
  EXPECT_EQ(psx_mdec_state_load(bad.data(), bad.size()), 0);
}

TEST_F(Mdec, RecentDecodeWindow) {
  // A colour decode counts as recent for n * 338688 + 169344 cycles (n * 10
  // ms + 5 ms of guest time); a monochrome decode does not count.
  const uint64_t saved = psx_cycle_count;
  std::vector<uint16_t> st;
  put_block(st, 1, 1, {});
  send((1u << 29) | 0u << 27 | uint32_t(to_words(st).size()));
  send_all(to_words(st));
  drain();
  EXPECT_FALSE(psx_mdec_active_within(30));
  for (int k = 0; k < 6; ++k) put_block(st, 1, 1, {});
  psx_cycle_count = 1000000;
  send((1u << 29) | 3u << 27 | uint32_t(to_words(st).size()));
  send_all(to_words(st));
  drain();
  const struct {
    uint64_t now;
    uint32_t n;
    bool want;
  } cases[] = {
      {1000000, 0, true},  {1169344, 0, true},  {1169345, 0, false}, {1000000 + 30 * 338688 + 169344, 30, true},
      {999999, 0, false},  // a decode in the future does not count
  };
  for (const auto& c : cases) {
    psx_cycle_count = c.now;
    EXPECT_EQ(psx_mdec_active_within(c.n), c.want) << c.now;
  }
  // Saved 500 cycles after the decode; restored at another time, the decode
  // stays 500 cycles back. A version 1 blob with 1000 means none.
  psx_cycle_count = 1000500;
  std::vector<uint8_t> blob(psx_mdec_state_size());
  psx_mdec_state_save(blob.data());
  EXPECT_EQ(blob[332] | blob[333] << 8, 500);
  psx_cycle_count = 5000000;
  ASSERT_EQ(psx_mdec_state_load(blob.data(), blob.size()), 1);
  psx_cycle_count = 5000000 + 169344 - 500;
  EXPECT_TRUE(psx_mdec_active_within(0));
  psx_cycle_count = 5000000 + 169344 - 499;
  EXPECT_FALSE(psx_mdec_active_within(0));
  blob[0] = 1;
  blob[332] = 0xE8, blob[333] = 0x03;  // 1000
  psx_cycle_count = 5000000;
  ASSERT_EQ(psx_mdec_state_load(blob.data(), blob.size()), 1);
  EXPECT_FALSE(psx_mdec_active_within(100));
  psx_cycle_count = saved;
}

TEST_F(Mdec, SelfTestDigestIsTheReferenceFormulas) {
  // Start-up runs only the decoder's own inverse DCT and colour conversion
  // over the self-test's cases and compares their digest with a stored one:
  // the stored digest must be what the plain formulas give on those cases,
  // and the decoder's paths must give it too.
  const uint64_t stored = psx_mdec_self_test_stored_digest();
  EXPECT_EQ(psx_mdec_self_test_digest(1), stored) << std::hex << psx_mdec_self_test_digest(1);
  EXPECT_EQ(psx_mdec_self_test_digest(0), stored) << std::hex << psx_mdec_self_test_digest(0);
}

TEST_F(Mdec, ArbitraryGuestWordsAndBlobsAreSafe) {
  // Whatever a guest writes, and whatever a save state holds, the decoder
  // stays inside its buffers (run under the address sanitizer in CI builds).
  uint32_t seed = 0x9E3779B9u;
  auto rnd = [&] {
    seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
    return seed;
  };
  for (int i = 0; i < 200000; ++i) {
    uint32_t w = rnd();
    if ((i & 255) == 0) w = (1u << 29) | (w & 0x1E000000u) | 0x40u;  // a decode of 64 random words
    if ((i & 1023) == 7) psx_mdec_write_reg(kCtrl, w);
    send(w);
    if (rnd() & 1) psx_mdec_read_reg(kData);
  }
  drain();
  std::vector<uint8_t> blob(psx_mdec_state_size());
  psx_mdec_state_save(blob.data());
  for (int i = 0; i < 2000; ++i) {
    std::vector<uint8_t> x = blob;
    x.resize(340 + rnd() % 64);
    for (int k = 0; k < 8; ++k) x[rnd() % x.size()] = uint8_t(rnd());
    if (psx_mdec_state_load(x.data(), x.size())) {
      for (int k = 0; k < 64; ++k) send(rnd());
      drain();
    }
  }
}

}  // namespace
