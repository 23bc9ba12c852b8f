// MDEC (macroblock decoder).
//
// Notes:
// - A command word is followed by its parameter words. A decode puts out
//   each macroblock as soon as all of its blocks have arrived, so its pixels
//   wait for the guest (data register reads or DMA channel 1) while the
//   command still takes parameters; the last parameter decodes whatever
//   remains. Once the command has all its words, input is refused while
//   output waits.
// - Commands (bits 29..31): 1 decode 2 * (bits 0..15) halfwords, 2 set the
//   quantisation tables (64 bytes, or 128 with bit 0), 3 set the 64-entry
//   scale table. Bits 27..28 select the depth (0 4-bit and 1 8-bit samples
//   of single luminance blocks, 2 24-bit, 3 15-bit), bit 26 signed samples,
//   bit 25 the 15-bit pixels' bit 15.
// - Coefficients arrive run-length coded in zig-zag order and are stored
//   transposed, like the scale table, so the inverse DCT below works on
//   rows of both. Its two passes multiply eight 16-bit lanes at a time
//   (SSE2); the self-test at init checks them, and the colour conversion, against
//   the stored digest of a plain evaluation of the same formulas (once per
//   process).
#include "bus/mdec.h"

#include <emmintrin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "diag/diag.h"
#include "util/fnv.h"
#include "psx_runtime.h"

namespace {
constexpr uint32_t kStateHeader = 340;
constexpr uint64_t kCyclesPer10ms = 338688;
// How long after the data-port read that took the last waiting word the
// status still reports the output as holding data. Console captures bound
// it: mdec/frame's readout reads a macroblock's last word, spends about
// 1200 cycles (15-bit) moving the macroblock into place, then waits for the
// output to hold data before counting that word, and gets through on the
// console; mdec/step-by-step-log's status read a TTY line (about 16000
// cycles) after its last read finds the output empty.
constexpr uint64_t kDrainLagCycles = 4096;

// Row-major index of each zig-zag position.
constexpr uint8_t kZigZag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Identity order: the coefficient positions of a block with scale 0.
constexpr uint8_t kRowOrder[64] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                   16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31,
                                   32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47,
                                   48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63};

struct PsxMdecState {
  uint32_t command;
  uint8_t bit15_flag, signed_flag, depth, current_block, busy;
  std::vector<uint16_t> fifo;  // storage; capacity below is the command's need
  uint32_t capacity, count;
  std::vector<uint8_t> out;  // storage
  uint32_t out_length, out_position;
  uint8_t q_lum[64], q_col[64];
  int16_t scale[64];  // transposed: [j * 8 + k] holds the guest's value k * 8 + j, >> 3
  uint8_t in_enable, out_enable;
  uint32_t last_status;
  uint32_t decodes, macroblocks, blocks, end_reason, consumed, supplied, dma_words, data_reads, reads_past_end;
  bool have_last_decode;
  uint64_t last_decode_cycle;
  uint32_t pos;  // consumed position during a decode
  // Decode scan: the blocks of the macroblock being received known to be
  // complete, and where the next one starts (derived from pos and the FIFO).
  uint32_t scan_pos, scan_blocks;
  // The data-port read that took the last waiting word, and when: the
  // status goes on reporting data for a moment after it.
  bool drained;
  uint64_t drain_cycle;
  // Block pipeline of a decode whose parameters come through the data port
  // (see BlockPipeline below); off once a DMA word arrives for it.
  bool by_port;
  uint32_t pl_total, pl_received;  // the command's halfwords, those arrived
  uint32_t pl_window;              // first word of the input FIFO's chunk
  uint32_t pl_gather;              // where the block being gathered starts
  uint32_t pl_gather_mb;           // where its macroblock starts
  uint32_t pl_ready;               // end of a gathered block waiting for the slot (0: none)
  uint32_t pl_ready_mb;
  uint8_t pl_block;                // block being gathered: 0 Cr, 1 Cb, 2..5 Y1..Y4 (0 monochrome)
  int8_t pl_slot;                  // block in the inverse DCT slot, -1 none
  uint32_t pl_slot_mb;
  bool pl_exhausted;               // every halfword has been gathered
  uint32_t pl_handed, pl_read;     // output words handed to the output FIFO, read from it
  // Pixels of the macroblock whose first luminance blocks are out before
  // its last block has arrived.
  uint32_t prov_mb_start;
  uint32_t prov_blocks;  // luminance blocks decoded into prov (0: none)
  uint32_t prov_index;   // macroblock number of prov in this decode
  alignas(16) uint8_t prov[768];
};
PsxMdecState g_mdec;

inline int32_t sext10(uint32_t h) { return static_cast<int32_t>(h << 22) >> 22; }
inline int32_t sign(int32_t v) { return (v > 0) - (v < 0); }
constexpr int32_t kCoefMin = -2048, kCoefMax = 2047;  // half units: -1024..1023.5
inline int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }
inline uint8_t transposed(uint8_t rm) { return static_cast<uint8_t>((rm & 7) * 8 + (rm >> 3)); }

bool psx_mdec_reserve_fifo(uint32_t halfwords) {
  size_t n = g_mdec.fifo.size() < 256 ? 256 : g_mdec.fifo.size();
  while (n < halfwords) n *= 2;
  if (n == g_mdec.fifo.size()) return true;
  try {
    g_mdec.fifo.resize(n);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool psx_mdec_reserve_output(uint32_t bytes) {
  size_t n = g_mdec.out.size() < 4096 ? 4096 : g_mdec.out.size();
  while (n < bytes) n *= 2;
  if (n == g_mdec.out.size()) return true;
  try {
    g_mdec.out.resize(n);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// ---- Inverse DCT ----------------------------------------------------------
//
// Coefficients are held in half units. Each pass multiplies term by term
// and drops the low bits of every product before it adds them: the first
// pass takes the scale table's top 13 bits, drops 7 bits of each product and
// 4 more of the sum (rounding down) and keeps 16 bits; the second takes the
// table's top 12 bits, drops 7 bits of each product and rounds the sum to a
// whole sample, half up, at bit 8, keeping its low 9 bits (a signed 9-bit
// value the output then clamps to -128..127). Fitted to console captures:
// this gives every pixel of a whole frame at both colour depths and every
// byte of a single 8-bit block.
constexpr int kPass1Product = 7, kPass1Sum = 4;
constexpr int kPass2Product = 7, kPass2Sum = 8;
constexpr int32_t kPass2Round = 1 << (kPass2Sum - 1);

inline int32_t wrap16(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }
inline int32_t wrap9(int32_t v) { return ((v + 256) & 511) - 256; }

// Column k of S as a vector over j (s holds S[j][k] at j * 8 + k, the
// table's top 13 bits), and the same with the top 12 bits for the second
// pass.
struct ScaleColumns {
  __m128i col[8], col2[8];
};
inline int32_t top12(int16_t s) { return s >> 1; }

ScaleColumns make_columns(const int16_t* s) {
  alignas(16) int16_t col[8][8];
  for (int j = 0; j < 8; ++j)
    for (int k = 0; k < 8; ++k) col[k][j] = s[j * 8 + k];
  ScaleColumns p;
  for (int k = 0; k < 8; ++k) {
    p.col[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(col[k]));
    p.col2[k] = _mm_srai_epi16(p.col[k], 1);
  }
  return p;
}

// The 32-bit products of eight 16-bit lanes a with b, each shifted right by
// kShift, in j order (lanes 0..3 in *lo, 4..7 in *hi).
template <int kShift>
inline void products(__m128i a, __m128i b, __m128i* lo, __m128i* hi) {
  const __m128i pl = _mm_mullo_epi16(a, b), ph = _mm_mulhi_epi16(a, b);
  *lo = _mm_srai_epi32(_mm_unpacklo_epi16(pl, ph), kShift);
  *hi = _mm_srai_epi32(_mm_unpackhi_epi16(pl, ph), kShift);
}

// Keeps the low 16 bits of 32-bit lanes, sign-extended.
inline __m128i low16(__m128i v) { return _mm_srai_epi32(_mm_slli_epi32(v, 16), 16); }
// The second pass's rounding of 32-bit sums to samples: low 9 bits, signed.
inline __m128i sample9(__m128i v) {
  v = _mm_srai_epi32(_mm_add_epi32(v, _mm_set1_epi32(kPass2Round)), kPass2Sum);
  return _mm_srai_epi32(_mm_slli_epi32(v, 23), 23);
}

// The first pass's 16-bit result of one row's sums, T[j][i] for j = 0..7.
inline void store_pass1(__m128i lo, __m128i hi, int16_t* t, int i) {
  alignas(16) int16_t v[8];
  lo = low16(_mm_srai_epi32(lo, kPass1Sum));
  hi = low16(_mm_srai_epi32(hi, kPass1Sum));
  _mm_store_si128(reinterpret_cast<__m128i*>(v), _mm_packs_epi32(lo, hi));
  for (int j = 0; j < 8; ++j) t[j * 8 + i] = v[j];
}
inline void store_samples(__m128i lo, __m128i hi, int8_t* out) {
  const __m128i w = _mm_packs_epi32(sample9(lo), sample9(hi));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packs_epi16(w, w));
}

// r[j] = sum_k (S[j][k] * x[k]) >> kShift for j = 0..7 over the set bits k
// of terms, the others being known to add nothing (cols: the columns of the
// pass).
template <int kShift>
inline void sparse_sums(const __m128i* cols, const int16_t* x, uint32_t terms, __m128i* lo, __m128i* hi) {
  __m128i l = _mm_setzero_si128(), h = _mm_setzero_si128();
  while (terms) {
    const int k = __builtin_ctz(terms);
    terms &= terms - 1;
    __m128i a, b;
    products<kShift>(cols[k], _mm_set1_epi16(x[k]), &a, &b);
    l = _mm_add_epi32(l, a);
    h = _mm_add_epi32(h, b);
  }
  *lo = l;
  *hi = h;
}

// B (transposed coefficients) to 64 signed samples, row-major. Only the
// nonzero terms of a row of B add anything to the first pass, and a row of
// B without any leaves a column of T that adds nothing to the second.
void idct_fast(const ScaleColumns& p, const int16_t* blk, int8_t* out) {
  alignas(16) int16_t t[64];
  uint32_t rows = 0;
  for (int i = 0; i < 8; ++i) {
    const __m128i row = _mm_load_si128(reinterpret_cast<const __m128i*>(blk + i * 8));
    const __m128i zero = _mm_cmpeq_epi16(row, _mm_setzero_si128());
    const uint32_t terms = ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(zero, zero))) & 0xFFu;
    if (terms) rows |= 1u << i;
    __m128i lo, hi;
    sparse_sums<kPass1Product>(p.col, blk + i * 8, terms, &lo, &hi);
    store_pass1(lo, hi, t, i);
  }
  for (int i = 0; i < 8; ++i) {
    __m128i lo, hi;
    sparse_sums<kPass2Product>(p.col2, t + i * 8, rows, &lo, &hi);
    store_samples(lo, hi, out + i * 8);
  }
}

// A block with only its DC term c: the first pass leaves column 0 of T
// (t_i from the one product S[i][0] * c), so each sample comes from the one
// product S[j][0] * t_i.
void idct_dc_only(const ScaleColumns& p, int16_t c, int8_t* out) {
  __m128i lo, hi;
  products<kPass1Product>(p.col[0], _mm_set1_epi16(c), &lo, &hi);
  alignas(16) int16_t t[8];
  _mm_store_si128(reinterpret_cast<__m128i*>(t), _mm_packs_epi32(low16(_mm_srai_epi32(lo, kPass1Sum)),
                                                                 low16(_mm_srai_epi32(hi, kPass1Sum))));
  for (int i = 0; i < 8; ++i) {
    products<kPass2Product>(p.col2[0], _mm_set1_epi16(t[i]), &lo, &hi);
    store_samples(lo, hi, out + i * 8);
  }
}

// The decoder's path: the shortcut for DC-only blocks, else both passes.
inline void idct(const ScaleColumns& p, const int16_t* blk, bool dc_only, int8_t* out) {
  if (dc_only)
    idct_dc_only(p, blk[0], out);
  else
    idct_fast(p, blk, out);
}

// The same formula evaluated term by term.
void idct_reference(const int16_t* s, const int16_t* blk, int8_t* out) {
  int16_t t[64];
  for (int j = 0; j < 8; ++j)
    for (int i = 0; i < 8; ++i) {
      int32_t sum = 0;
      for (int k = 0; k < 8; ++k) sum += (int32_t(s[j * 8 + k]) * blk[i * 8 + k]) >> kPass1Product;
      t[j * 8 + i] = static_cast<int16_t>(wrap16(sum >> kPass1Sum));
    }
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) {
      int32_t sum = 0;
      for (int k = 0; k < 8; ++k) sum += (top12(s[j * 8 + k]) * t[i * 8 + k]) >> kPass2Product;
      out[i * 8 + j] = static_cast<int8_t>(clamp(wrap9((sum + kPass2Round) >> kPass2Sum), -128, 127));
    }
}

// ---- Colour conversion ---------------------------------------------------------

inline int32_t wrap9_clamp(int32_t x) { return clamp(wrap9(x), -128, 127); }

struct Rgb {
  int8_t r, g, b;
};

// Each colour is a luminance sample plus a chrominance term in 256ths,
// X = y + term / 256. The 24-bit output rounds X to a whole sample; the
// 15-bit output rounds X / 8 to a level, which is floor((floor(X) + 132) / 8):
// the same sum with the term rounded down instead (a console's 15-bit pixels
// are not a function of its 24-bit ones, channels of 8k + 4 going to level k
// or k + 1 with the term's fraction). kRound24 and kRound15 are the terms'
// rounding constants for the two.
constexpr int32_t kRound24 = 128, kRound15 = 0;

// Direct formula for one pixel, with the terms' rounding constant.
inline Rgb convert_reference(int32_t y, int32_t cb, int32_t cr, int32_t round) {
  int32_t g_cb = cb * -88;
  g_cb = (static_cast<int32_t>(static_cast<uint32_t>(g_cb) << 15) >> 15) & ~31;  // signed 17 bits, low 5 clear
  Rgb p;
  p.r = static_cast<int8_t>(wrap9_clamp(y + ((cr * 359 + round) >> 8)));
  p.g = static_cast<int8_t>(wrap9_clamp(y + ((g_cb + cr * -183 + round) >> 8)));
  p.b = static_cast<int8_t>(wrap9_clamp(y + ((cb * 454 + round) >> 8)));
  return p;
}

// Signed samples of a converted macroblock, one plane per colour, row-major.
struct Planes {
  alignas(16) int16_t r[256];
  alignas(16) int16_t g[256];
  alignas(16) int16_t b[256];
};

// wrap9 then clamp to -128..127 on eight 16-bit lanes.
inline __m128i wrap9_clamp8(__m128i x) {
  x = _mm_sub_epi16(_mm_and_si128(_mm_add_epi16(x, _mm_set1_epi16(256)), _mm_set1_epi16(511)), _mm_set1_epi16(256));
  return _mm_min_epi16(_mm_max_epi16(x, _mm_set1_epi16(-128)), _mm_set1_epi16(127));
}

// 16 x 16 pixels of a macroblock: chroma offsets computed once per chroma
// sample, then added eight pixels at a time to the luminance samples (each
// chroma sample covers two pixels of two rows). round: kRound24 or kRound15.
void convert_macroblock(const int8_t* cr, const int8_t* cb, const int8_t* const y[4], int32_t round, Planes* out) {
  alignas(16) int16_t dr[64], dg[64], db[64];
  for (int c = 0; c < 64; ++c) {
    const int32_t vcb = cb[c], vcr = cr[c];
    const int32_t g_cb = (static_cast<int32_t>(static_cast<uint32_t>(vcb * -88) << 15) >> 15) & ~31;
    dr[c] = static_cast<int16_t>((vcr * 359 + round) >> 8);
    dg[c] = static_cast<int16_t>((g_cb + vcr * -183 + round) >> 8);
    db[c] = static_cast<int16_t>((vcb * 454 + round) >> 8);
  }
  for (int row = 0; row < 16; ++row)
    for (int half = 0; half < 2; ++half) {
      const int8_t* yb = y[(row >> 3) * 2 + half] + (row & 7) * 8;
      const __m128i y8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(yb));
      const __m128i yy = _mm_srai_epi16(_mm_unpacklo_epi8(y8, y8), 8);
      const int c = (row >> 1) * 8 + half * 4;
      auto dup = [&](const int16_t* d) {
        const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(d + c));
        return _mm_unpacklo_epi16(v, v);
      };
      const int o = row * 16 + half * 8;
      _mm_store_si128(reinterpret_cast<__m128i*>(out->r + o), wrap9_clamp8(_mm_add_epi16(yy, dup(dr))));
      _mm_store_si128(reinterpret_cast<__m128i*>(out->g + o), wrap9_clamp8(_mm_add_epi16(yy, dup(dg))));
      _mm_store_si128(reinterpret_cast<__m128i*>(out->b + o), wrap9_clamp8(_mm_add_epi16(yy, dup(db))));
    }
}

// A 15-bit level from a sample of the kRound15 conversion.
inline uint32_t level15(int32_t s) { return s >= 124 ? 31u : static_cast<uint32_t>((s + 132) >> 3); }

// 15-bit pixels from the planes of the kRound15 conversion (raster order):
// each 5-bit value is level15 of its sample; the signed flag inverts its top
// bit.
void pack15(const Planes& p, bool is_signed, bool bit15, uint8_t* d) {
  const __m128i bias = _mm_set1_epi16(132), top = _mm_set1_epi16(31);
  const __m128i flip = _mm_set1_epi16(is_signed ? 0x10 : 0);
  const __m128i b15 = _mm_set1_epi16(bit15 ? static_cast<int16_t>(0x8000) : 0);
  auto five = [&](const int16_t* s) {
    const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i f = _mm_min_epi16(_mm_srai_epi16(_mm_add_epi16(v, bias), 3), top);
    return _mm_xor_si128(f, flip);
  };
  for (int i = 0; i < 256; i += 8) {
    const __m128i px = _mm_or_si128(_mm_or_si128(five(p.r + i), _mm_slli_epi16(five(p.g + i), 5)),
                                    _mm_or_si128(_mm_slli_epi16(five(p.b + i), 10), b15));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 2 * i), px);
  }
}

// ---- Block decode ----------------------------------------------------------------

// Decodes one run-length coded block at the consumed position into 64
// samples; false when no halfword is left.
// A term is held in half units and made odd: an even value moves one half
// toward zero. An AC term is v * q[k] * scale in eighths, rounded down to
// half units first; the DC term is v * q[0] (no scale).
inline int32_t odd_toward_zero(int32_t h) { return (h & 1) ? h : h - sign(h); }

bool psx_mdec_decode_block(const ScaleColumns& p, const uint8_t* q, int8_t* out) {
  PsxMdecState& m = g_mdec;
  alignas(16) int16_t blk[64] = {};
  if (m.pos >= m.count) return false;
  ++m.blocks;
  const uint16_t* f = m.fifo.data();
  while (f[m.pos] == 0xFE00u && m.pos + 1 < m.count) ++m.pos;
  const uint32_t h0 = f[m.pos++];
  const int32_t qscale = static_cast<int32_t>(h0 >> 10);
  // Quantisation scale 0 stores every coefficient as it stands (times 2,
  // the first one included) at its row-order position instead of its
  // zig-zag position.
  const uint8_t* order = qscale ? kZigZag : kRowOrder;
  // A zero multiplier takes v * 2.
  {
    const int32_t v = sext10(h0);
    const int32_t c = q[0] && qscale ? odd_toward_zero(2 * v * q[0]) : v * 4;
    blk[0] = static_cast<int16_t>(clamp(c, kCoefMin, kCoefMax));
  }
  uint32_t k = 0;
  bool dc_only = true;
  while (k != 63 && m.pos < m.count) {
    const uint32_t h = f[m.pos++];
    if (h == 0xFE00u) break;
    k += (h >> 10) + 1;
    if (k > 63) break;
    const int32_t v = sext10(h);
    const int32_t mul = q[k] * qscale;
    const int32_t c = mul != 0 ? odd_toward_zero((v * mul) >> 2) : v * 4;
    blk[transposed(order[k])] = static_cast<int16_t>(clamp(c, kCoefMin, kCoefMax));
    dc_only = false;
  }
  idct(p, blk, dc_only, out);
  return true;
}

uint8_t* out_append(uint32_t n) {
  if (!psx_mdec_reserve_output(g_mdec.out_length + n)) return nullptr;
  uint8_t* d = g_mdec.out.data() + g_mdec.out_length;
  g_mdec.out_length += n;
  return d;
}

inline uint8_t sample_byte(int8_t s, bool is_signed) {
  return is_signed ? static_cast<uint8_t>(s) : static_cast<uint8_t>(s + 128);
}

// A sample rounded to 4 bits: (s + 8) >> 4, at most 7 (15 unsigned).
inline uint8_t nibble(int8_t s, bool is_signed) {
  const int n = (s + 8) >> 4;
  return static_cast<uint8_t>(((n > 7 ? 7 : n) + (is_signed ? 0 : 8)) & 15);
}

// Where the block starting at `at` ends, when the halfwords before limit
// hold all of it: its end code, a run past position 63 or its coefficient at
// 63 arrived. Only then does more data leave the block as it is (a block
// still open at the last halfword would take the next ones, and end codes
// before any DC term are padding the next block may skip).
bool block_ends_before(uint32_t at, uint32_t limit, uint32_t* end) {
  const uint16_t* f = g_mdec.fifo.data();
  uint32_t p = at;
  while (p < limit && f[p] == 0xFE00u) ++p;
  if (p >= limit) return false;
  ++p;  // the DC term
  uint32_t k = 0;
  while (k != 63) {
    if (p >= limit) return false;
    const uint32_t h = f[p++];
    if (h == 0xFE00u) break;
    k += (h >> 10) + 1;
    if (k > 63) break;
  }
  *end = p;
  return true;
}
inline bool block_complete(uint32_t at, uint32_t* end) { return block_ends_before(at, g_mdec.count, end); }

inline bool is_colour() { return g_mdec.depth >= 2; }
inline uint32_t macroblock_bytes() {
  return g_mdec.depth == 2 ? 768u : g_mdec.depth == 3 ? 512u : g_mdec.depth == 1 ? 64u : 32u;
}

// The pixels of a macroblock's decoded blocks (Cr, Cb, Y1..Y4 for colour;
// one block for monochrome) into d.
void emit_macroblock(const int8_t (*b)[64], uint8_t* d) {
  const PsxMdecState& m = g_mdec;
  const bool sgn = m.signed_flag != 0;
  if (is_colour()) {
    Planes px;
    const int8_t* ys[4] = {b[2], b[3], b[4], b[5]};
    convert_macroblock(b[0], b[1], ys, m.depth == 2 ? kRound24 : kRound15, &px);
    if (m.depth == 2) {
      const uint8_t off = sgn ? 0 : 128;
      for (int i = 0; i < 256; ++i) {
        d[3 * i] = static_cast<uint8_t>(px.r[i] + off);
        d[3 * i + 1] = static_cast<uint8_t>(px.g[i] + off);
        d[3 * i + 2] = static_cast<uint8_t>(px.b[i] + off);
      }
    } else {
      pack15(px, sgn, m.bit15_flag != 0, d);
    }
    return;
  }
  // Monochrome: the block's samples in row order; 8-bit output one byte per
  // sample, 4-bit output two samples per byte, the left one in the low
  // nibble, each rounded to its top four bits (saturating at 15).
  if (m.depth == 0) {
    for (int i = 0; i < 32; ++i) d[i] = static_cast<uint8_t>(nibble(b[0][2 * i], sgn) | nibble(b[0][2 * i + 1], sgn) << 4);
  } else {
    for (int i = 0; i < 64; ++i) d[i] = sample_byte(b[0][i], sgn);
  }
}

// Decodes the macroblock at the consumed position and appends its pixels.
// Answers 0, the number of the block that ran out of data (Cr 2, Cb 3,
// Y1..Y4 4..7; monochrome 4), or -1 when the output cannot grow (nothing
// consumed).
int decode_macroblock(const ScaleColumns& p) {
  PsxMdecState& m = g_mdec;
  if (!psx_mdec_reserve_output(m.out_length + macroblock_bytes())) return -1;
  alignas(16) int8_t b[6][64];
  const int n = is_colour() ? 6 : 1;
  for (int k = 0; k < n; ++k)
    if (!psx_mdec_decode_block(p, n == 6 && k < 2 ? m.q_col : m.q_lum, b[k])) return n == 6 ? k + 2 : 4;
  emit_macroblock(b, out_append(macroblock_bytes()));
  if (n == 6) ++m.macroblocks;
  return 0;
}

// Where in the output buffer the word at stream position pos (a multiple of
// 4) lies. Colour macroblocks are kept as 16 x 16 pixels row by row, which
// is the order the output channel stores them in; the data port hands each
// out as its four 8 x 8 blocks in turn (Y1, Y2, Y3, Y4), each block row by
// row, and leaves the reordering to whoever reads it by hand.
uint32_t port_offset(uint32_t pos) {
  if (!is_colour()) return pos;
  const uint32_t mb = macroblock_bytes();  // 768 or 512
  const uint32_t in = pos % mb, block = mb / 4, row = block / 8;
  const uint32_t b = in / block, r = (in % block) / row, c = in % row;
  return pos - in + ((b >> 1) * 8 + r) * 2 * row + (b & 1) * row + c;
}

// ---- Block pipeline of a decode fed through the data port ---------------------
//
// A console's decoder moves 8 x 8 blocks through three stages, which a guest
// that feeds the data port by hand and polls the status can watch (the
// status decides when such a guest writes and when it reads):
// - The input FIFO holds 32 words, read in place: the decoder starts on them
//   once all 32 have arrived (or the command's last word has), and the FIFO
//   takes new words only once the decoder has needed a halfword past them.
// - The decoder gathers one block's coefficients and holds a gathered block
//   until the inverse DCT slot is free.
// - The slot holds one transformed block. A luminance block leaves it for
//   the output FIFO once at most 17 words wait there, a chrominance block
//   (kept for the luminance blocks of its macroblock) once at most 41 do.
// The status reports the block in the slot, or the one being gathered while
// the slot is free. Its data-out request drops when at most 25 words wait
// while the decoder waits for input, and for the last word of a decode.
// These figures come from a console's step-by-step readout of a 15-bit
// colour decode; the other depths use them as they stand.
//
// The pixels are those of the whole-command decode: a luminance block handed
// out before its macroblock's last block has arrived comes from a decode of
// the blocks that have. A decode that takes a DMA word leaves the pipeline
// and reports as a whole-command buffer (the channels move whole blocks and
// do not wait on the FIFO's chunks).
constexpr uint32_t kFifoWords = 32;
constexpr uint32_t kLumaHandOff = 17, kChromaHandOff = 41, kOutRequestLow = 25;

inline uint32_t block_words() { return macroblock_bytes() / (is_colour() ? 16u : 4u); }
inline uint32_t blocks_per_macroblock() { return is_colour() ? 6u : 1u; }
bool g_dma_feed = false;  // the words being appended come from channel 0

void pipeline_clear() {
  PsxMdecState& m = g_mdec;
  m.by_port = false;
  m.pl_total = m.pl_received = m.pl_window = m.pl_gather = m.pl_gather_mb = m.pl_ready = m.pl_ready_mb = 0;
  m.pl_block = 0;
  m.pl_slot = -1;
  m.pl_slot_mb = 0;
  m.pl_exhausted = false;
  m.pl_handed = m.pl_read = 0;
  m.prov_mb_start = m.prov_blocks = m.prov_index = 0;
}

// The halfwords the decoder may read, up to *limit: the FIFO's chunk once
// it is full or holds the command's last word.
bool pipeline_readable(uint32_t* limit) {
  const PsxMdecState& m = g_mdec;
  const uint32_t end = 2 * (m.pl_window + kFifoWords);
  if (m.pl_received >= end) {
    *limit = end;
    return true;
  }
  if (m.pl_received >= m.pl_total) {
    *limit = m.pl_received;
    return true;
  }
  return false;
}

// Decodes the first luma luminance blocks of the macroblock starting at
// halfword `start` (and its chrominance blocks) into prov, without moving
// the decode's own position.
void decode_provisional(uint32_t index, uint32_t start, uint32_t luma) {
  PsxMdecState& m = g_mdec;
  const uint32_t pos = m.pos, count = m.count, blocks = m.blocks;
  m.pos = start;
  m.count = m.pl_received;
  const ScaleColumns p = make_columns(m.scale);
  alignas(16) int8_t b[6][64] = {};
  const uint32_t n = is_colour() ? 2 + luma : 1;
  for (uint32_t k = 0; k < n; ++k)
    if (!psx_mdec_decode_block(p, is_colour() && k < 2 ? m.q_col : m.q_lum, b[k])) break;
  emit_macroblock(b, m.prov);
  m.pos = pos;
  m.count = count;
  m.blocks = blocks;
  m.prov_index = index;
  m.prov_mb_start = start;
  m.prov_blocks = luma;
}

// The block in the slot goes to the output FIFO.
void hand_off_luma() {
  PsxMdecState& m = g_mdec;
  const uint32_t w = block_words(), mbw = macroblock_bytes() / 4;
  const uint32_t index = m.pl_handed / mbw;
  m.pl_handed += w;
  if (index >= m.out_length / macroblock_bytes()) decode_provisional(index, m.pl_slot_mb, (m.pl_handed - index * mbw) / w);
}

// Moves blocks on as far as the data and the output FIFO let them.
void pipeline_advance() {
  PsxMdecState& m = g_mdec;
  const uint32_t per = blocks_per_macroblock();
  for (;;) {
    if (m.pl_slot >= 0) {
      const bool chroma = per == 6 && m.pl_slot < 2;
      if (m.pl_handed - m.pl_read <= (chroma ? kChromaHandOff : kLumaHandOff)) {
        if (!chroma) hand_off_luma();
        m.pl_slot = -1;
      }
    }
    if (m.pl_ready) {
      if (m.pl_slot >= 0) return;
      m.pl_slot = static_cast<int8_t>(m.pl_block);
      m.pl_slot_mb = m.pl_ready_mb;
      m.pl_gather = m.pl_ready;
      m.pl_ready = 0;
      m.pl_block = static_cast<uint8_t>((m.pl_block + 1) % per);
      if (m.pl_block == 0) m.pl_gather_mb = m.pl_gather;
      continue;
    }
    uint32_t limit, end;
    if (m.pl_exhausted || !pipeline_readable(&limit)) return;
    if (block_ends_before(m.pl_gather, limit, &end)) {
      m.pl_ready = end;
      m.pl_ready_mb = m.pl_gather_mb;
      continue;
    }
    if (limit >= m.pl_total) {
      m.pl_exhausted = true;
      return;
    }
    m.pl_window += kFifoWords;  // the decoder needs the next chunk
  }
}

// Once the command has all its words and every block has been read, the
// decode is over.
void pipeline_finish_if_done() {
  PsxMdecState& m = g_mdec;
  if (m.busy || !m.pl_exhausted || m.pl_slot >= 0 || m.pl_ready || m.pl_read < m.pl_handed) return;
  pipeline_clear();
  m.out_length = m.out_position = 0;
}

// The status of a decode in the pipeline.
uint32_t pipeline_status() {
  PsxMdecState& m = g_mdec;
  const uint32_t waiting = m.pl_handed - m.pl_read;
  const bool wants = m.busy && m.count < m.capacity;
  const bool full =
      !m.pl_exhausted && (m.pl_received >= m.pl_total || m.pl_received >= 2 * (m.pl_window + kFifoWords));
  const bool gather_waits = wants && m.pl_slot < 0 && !m.pl_ready;
  const uint32_t block = m.pl_slot >= 0 ? uint32_t(m.pl_slot) : m.pl_block;
  m.current_block = static_cast<uint8_t>(!is_colour() ? 4 : block < 2 ? 4 + block : block - 2);
  uint32_t st = 0;
  if (!waiting) st |= 1u << 31;
  if (full) st |= 1u << 30;
  if (wants || m.pl_slot >= 0 || m.pl_ready || !m.pl_exhausted || waiting) st |= 1u << 29;
  if (m.in_enable && wants && !full) st |= 1u << 28;
  if (m.out_enable && waiting > 1 && (waiting > kOutRequestLow || !gather_waits)) st |= 1u << 27;
  return st;
}

// A data-port read of a decode in the pipeline.
uint32_t pipeline_read() {
  PsxMdecState& m = g_mdec;
  ++m.data_reads;
  if (m.pl_read >= m.pl_handed) {
    ++m.reads_past_end;
    return 0;
  }
  const uint32_t mbb = macroblock_bytes(), o = 4 * m.pl_read, index = o / mbb, at = port_offset(o);
  uint32_t w = 0;
  if (at + 4 <= m.out_length)
    std::memcpy(&w, m.out.data() + at, 4);
  else if (index == m.prov_index && m.prov_blocks)
    std::memcpy(&w, m.prov + (at - index * mbb), 4);
  ++m.pl_read;
  m.out_position = 4 * m.pl_read < m.out_length ? 4 * m.pl_read : m.out_length;
  pipeline_advance();
  pipeline_finish_if_done();
  return w;
}

// A decode command has arrived: its output starts empty.
void begin_decode() {
  PsxMdecState& m = g_mdec;
  ++m.decodes;
  m.out_length = m.out_position = 0;
  m.macroblocks = m.blocks = m.end_reason = m.consumed = m.supplied = 0;
  m.pos = m.scan_pos = 0;
  m.scan_blocks = 0;
  pipeline_clear();
  m.by_port = !g_dma_feed;
  m.pl_total = m.capacity;
}

inline bool decoding() { return g_mdec.busy && (g_mdec.command >> 29) == 1; }

// While the parameters still arrive, every macroblock whose blocks have all
// arrived is decoded at once, so its pixels wait for the guest before the
// command has its last word. The scan remembers how far the blocks of the
// macroblock being received are known to be complete.
void decode_arrived() {
  PsxMdecState& m = g_mdec;
  const uint32_t per = is_colour() ? 6u : 1u;
  bool have_pairs = false;
  ScaleColumns p;
  for (uint32_t end; block_complete(m.scan_pos, &end);) {
    m.scan_pos = end;
    if (++m.scan_blocks < per) continue;
    if (!have_pairs) p = make_columns(m.scale), have_pairs = true;
    const bool done = decode_macroblock(p) == 0;  // else the output cannot grow: a later word retries
    m.consumed = m.pos;
    m.scan_pos = m.pos;
    m.scan_blocks = 0;
    if (!done) return;
  }
}

// The last parameter word has arrived: the rest of the data decodes as far
// as it goes, and a macroblock left short records the block that ran out.
void finish_decode() {
  PsxMdecState& m = g_mdec;
  m.supplied = m.count;
  const ScaleColumns p = make_columns(m.scale);
  while (m.pos < m.count) {
    const int r = decode_macroblock(p);
    if (r > 0) m.end_reason = static_cast<uint32_t>(r);
    if (r != 0) break;
  }
  if (is_colour()) {
    if (m.end_reason == 0) m.end_reason = 1;
    m.have_last_decode = true;
    m.last_decode_cycle = psx_cycle_count;
  } else {
    m.end_reason = m.pos >= m.count ? 1u : 4u;
  }
  m.consumed = m.pos;
}

void end_command() {
  g_mdec.capacity = 0;
  g_mdec.count = 0;
  g_mdec.busy = 0;
}

void psx_mdec_run_command() {
  PsxMdecState& m = g_mdec;
  switch (m.command >> 29) {
    case 1:
      finish_decode();
      break;
    case 2: {
      const uint16_t* f = m.fifo.data();
      for (int i = 0; i < 64; ++i) m.q_lum[i] = static_cast<uint8_t>(f[i / 2] >> (8 * (i & 1)));
      if (m.command & 1u)
        for (int i = 0; i < 64; ++i) m.q_col[i] = static_cast<uint8_t>(f[32 + i / 2] >> (8 * (i & 1)));
      else
        std::memcpy(m.q_col, m.q_lum, 64);
      break;
    }
    case 3:
      for (int k = 0; k < 64; ++k)
        m.scale[(k % 8) * 8 + k / 8] = static_cast<int16_t>(static_cast<int16_t>(m.fifo[k]) >> 3);
      break;
    default:
      break;
  }
  end_command();
}

inline bool output_waits() { return g_mdec.out_position < g_mdec.out_length; }

// Input is taken while a command has room for parameters, or, with none
// busy, once the output has been drained. A decode's own finished
// macroblocks do not hold back the rest of its parameters: the output
// buffer has room for the whole decode, so a guest may send all of it
// before reading any.
bool takes_input() {
  const PsxMdecState& m = g_mdec;
  if (m.busy) return m.count < m.capacity && (!output_waits() || decoding());
  return !output_waits();
}

// Appends up to n words of parameters; runs the command when full.
void append_words(const uint32_t* words, uint32_t n) {
  PsxMdecState& m = g_mdec;
  for (uint32_t i = 0; i < n && m.count < m.capacity; ++i) {
    m.fifo[m.count++] = static_cast<uint16_t>(words[i]);
    if (m.count < m.capacity) m.fifo[m.count++] = static_cast<uint16_t>(words[i] >> 16);
  }
  if (g_dma_feed && m.by_port) pipeline_clear();
  const bool by_port = m.by_port && decoding();
  if (by_port) m.pl_received = m.count;
  if (m.count >= m.capacity)
    psx_mdec_run_command();
  else if (decoding())
    decode_arrived();
  if (by_port) pipeline_advance();
}

void new_command(uint32_t word) {
  PsxMdecState& m = g_mdec;
  if (m.by_port) {
    // A command before the last decode's blocks were all read: what it put
    // out waits as a whole-command decode's output.
    pipeline_clear();
    m.out_position = 0;
  }
  m.command = word;
  m.bit15_flag = (word >> 25) & 1u;
  m.signed_flag = (word >> 26) & 1u;
  m.depth = (word >> 27) & 3u;
  m.current_block = 4;
  m.count = 0;
  m.busy = 1;
  switch (word >> 29) {
    case 1:
      m.capacity = 2 * (word & 0xFFFFu);
      break;
    case 2:
      m.capacity = (word & 1u) ? 64 : 32;
      break;
    case 3:
      m.capacity = 64;
      break;
    default:
      m.capacity = 0;
      break;
  }
  if (m.capacity == 0 || !psx_mdec_reserve_fifo(m.capacity))
    end_command();
  else if (decoding())
    begin_decode();
}

void clear_state(bool keep_tables) {
  PsxMdecState& m = g_mdec;
  m.command = 0;
  m.bit15_flag = m.signed_flag = 0;
  m.depth = 0;  // with the block and the empty output: status 80040000h
  m.current_block = 4;
  m.busy = 0;
  m.capacity = m.count = 0;
  m.out_length = m.out_position = 0;
  if (!keep_tables) {
    std::memset(m.q_lum, 1, 64);
    std::memset(m.q_col, 1, 64);
    std::memset(m.scale, 0, sizeof m.scale);
  }
  m.in_enable = m.out_enable = 0;
  m.last_status = 0;
  m.decodes = m.macroblocks = m.blocks = m.end_reason = 0;
  m.consumed = m.supplied = m.dma_words = m.data_reads = m.reads_past_end = 0;
  m.have_last_decode = false;
  m.last_decode_cycle = 0;
  m.pos = m.scan_pos = m.scan_blocks = 0;
  m.drained = false;
  m.drain_cycle = 0;
  pipeline_clear();
}

// The next output word, for the output channel (raster) or the data port.
uint32_t read_output(bool raster) {
  PsxMdecState& m = g_mdec;
  if (m.by_port) {
    if (!raster) return pipeline_read();
    pipeline_clear();  // the output channel takes over
  }
  ++m.data_reads;
  if (!output_waits()) {
    ++m.reads_past_end;
    return 0;
  }
  uint32_t w = 0;
  if (m.out_length - m.out_position >= 4) {
    const uint32_t at = raster || (m.out_position & 3u) ? m.out_position : port_offset(m.out_position);
    std::memcpy(&w, m.out.data() + at, 4);  // little-endian host
    m.out_position += 4;
  } else {
    for (int i = 0; i < 4 && m.out_position < m.out_length; ++i) w |= uint32_t(m.out[m.out_position++]) << (8 * i);
  }
  if (m.out_position >= m.out_length) {
    m.out_length = m.out_position = 0;
    if (!raster) m.drained = true, m.drain_cycle = psx_cycle_count;
  }
  return w;
}

// The data port's last word was read a moment ago.
bool drain_lags() {
  PsxMdecState& m = g_mdec;
  if (!m.drained) return false;
  const uint64_t now = psx_cycle_count;
  if (now >= m.drain_cycle && now - m.drain_cycle < kDrainLagCycles) return true;
  m.drained = false;
  return false;
}

// ---- Self-test ----------------------------------------------------------------------
//
// 512 coefficient blocks (the first 8 with only a DC term) through the
// inverse DCT, and 256 macroblocks in unsigned plus 64 in signed mode through
// both colour conversions (24-bit samples, 15-bit pixels), all from a fixed pseudo-random sequence. Each case's
// output bytes are folded into one digest; the digest of the plain formulas
// over the same cases is stored below (a test recomputes it), so start-up
// runs only the decoder's own paths. A mismatch compares case by case to
// name the first one that differs.

constexpr int kTestIdctBlocks = 512, kTestDcOnlyBlocks = 8;
constexpr int kTestUnsignedMacroblocks = 256, kTestSignedMacroblocks = 64;
constexpr uint64_t kSelfTestDigest = 0xBC4F43FF082D857Eull;

struct Rng {
  uint64_t s;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

struct TestCases {
  Rng rng{0x2545F4914F6CDD1Dull};
  int16_t scale[64];
  TestCases() {
    for (int i = 0; i < 64; ++i) scale[i] = static_cast<int16_t>(static_cast<int16_t>(rng.next() >> 32) >> 3);
  }
  // Block n of the inverse DCT cases: about a quarter of the terms set
  // (only the DC term for the first ones, which take the DC-only shortcut),
  // three terms from each number.
  bool idct_block(int n, int16_t* blk) {
    if (n < kTestDcOnlyBlocks) {
      std::memset(blk, 0, 64 * sizeof *blk);
      blk[0] = static_cast<int16_t>(int32_t(rng.next() & 0xFFF) - 0x800);
      return true;
    }
    int16_t terms[66];
    for (int i = 0; i < 66; i += 3) {
      const uint64_t r = rng.next();
#pragma GCC unroll 3
      for (int k = 0; k < 3; ++k) {
        const uint32_t v = static_cast<uint32_t>(r >> (21 * k));
        terms[i + k] = (v & 3) == 0 ? static_cast<int16_t>(int32_t((v >> 2) & 0xFFF) - 0x800) : int16_t{0};
      }
    }
    std::memcpy(blk, terms, 64 * sizeof *blk);
    if (blk[0] == 0) blk[0] = static_cast<int16_t>(int32_t((rng.next() >> 2) & 0xFFF) - 0x800);
    return false;
  }
  // Macroblock samples: Cr, Cb and the four luminance blocks.
  void macroblock(int8_t (*b)[64]) {
    for (size_t i = 0; i < 6 * 64; i += 8) {
      const uint64_t r = rng.next();
      std::memcpy(&b[0][0] + i, &r, 8);
    }
  }
};

// Folds 16n bytes into h, 8 at a time.
uint64_t fold(uint64_t h, const void* data, size_t n16) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < 2 * n16; ++i) {
    uint64_t w;
    std::memcpy(&w, p + 8 * i, 8);
    h = fnv1a64_mix(h, w);
  }
  return h;
}

// The output of one colour case: 24-bit samples (planes R, G, B) and 15-bit
// pixels (bit 15 set).
struct ColourBytes {
  alignas(16) uint8_t rgb[3][256];
  alignas(16) uint8_t px15[512];
};

// One colour case through the conversions the decoder uses.
void convert_bytes(const int8_t* cr, const int8_t* cb, int8_t (*y)[64], bool sgn, ColourBytes* out) {
  const int8_t* ys[4] = {y[0], y[1], y[2], y[3]};
  Planes px;
  convert_macroblock(cr, cb, ys, kRound15, &px);
  pack15(px, sgn, true, out->px15);
  convert_macroblock(cr, cb, ys, kRound24, &px);
  const __m128i off = _mm_set1_epi16(sgn ? 0 : 128), low = _mm_set1_epi16(0xFF);
  const int16_t* planes[3] = {px.r, px.g, px.b};
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < 256; i += 16) {
      const __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(planes[c] + i));
      const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(planes[c] + i + 8));
      const __m128i v = _mm_packus_epi16(_mm_and_si128(_mm_add_epi16(a, off), low),
                                         _mm_and_si128(_mm_add_epi16(b, off), low));
      _mm_store_si128(reinterpret_cast<__m128i*>(out->rgb[c] + i), v);
    }
}

// The same bytes through the direct formulas, pixel by pixel.
void convert_bytes_reference(const int8_t* cr, const int8_t* cb, int8_t (*y)[64], bool sgn, ColourBytes* out) {
  for (int row = 0; row < 16; ++row)
    for (int col = 0; col < 16; ++col) {
      const int c = (row >> 1) * 8 + (col >> 1);
      const int32_t ys = y[(row >> 3) * 2 + (col >> 3)][(row & 7) * 8 + (col & 7)];
      const Rgb r = convert_reference(ys, cb[c], cr[c], kRound24);
      const int i = row * 16 + col;
      out->rgb[0][i] = sample_byte(r.r, sgn);
      out->rgb[1][i] = sample_byte(r.g, sgn);
      out->rgb[2][i] = sample_byte(r.b, sgn);
      const Rgb f = convert_reference(ys, cb[c], cr[c], kRound15);
      const uint32_t flip = sgn ? 0x10 : 0;
      const uint32_t v = (level15(f.r) ^ flip) | (level15(f.g) ^ flip) << 5 | (level15(f.b) ^ flip) << 10 | 0x8000;
      out->px15[2 * i] = static_cast<uint8_t>(v);
      out->px15[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
}

// Runs every case through the decoder's paths (and, with compare, through
// the reference formulas as well, stopping at the first case that differs:
// its kind and number go to *what and *index). Answers the digest of the
// outputs of the chosen side.
uint64_t run_self_test(bool reference, bool compare, const char** what, int* index) {
  TestCases t;
  const ScaleColumns p = make_columns(t.scale);
  uint64_t h = kFnv64Basis;
  for (int n = 0; n < kTestIdctBlocks; ++n) {
    alignas(16) int16_t blk[64];
    const bool dc_only = t.idct_block(n, blk);
    alignas(16) int8_t a[64], b[64];
    if (reference || compare) idct_reference(t.scale, blk, b);
    if (!reference || compare) idct(p, blk, dc_only, a);
    if (compare && std::memcmp(a, b, 64) != 0) {
      *what = "inverse DCT";
      *index = n;
      return 0;
    }
    h = fold(h, reference ? b : a, 4);
  }
  for (int n = 0; n < kTestUnsignedMacroblocks + kTestSignedMacroblocks; ++n) {
    int8_t samples[6][64];
    t.macroblock(samples);
    const int8_t* cr = samples[0];
    const int8_t* cb = samples[1];
    int8_t(*y)[64] = samples + 2;
    const bool sgn = n >= kTestUnsignedMacroblocks;
    ColourBytes a, b;
    if (reference || compare) convert_bytes_reference(cr, cb, y, sgn, &b);
    if (!reference || compare) convert_bytes(cr, cb, y, sgn, &a);
    if (compare && std::memcmp(&a, &b, sizeof a) != 0) {
      *what = "colour conversion";
      *index = n;
      return 0;
    }
    h = fold(h, reference ? &b : &a, sizeof a / 16);
  }
  return h;
}

[[noreturn]] void self_test_failed(const char* what, int index) {
  char text[160];
  if (index < 0)
    std::snprintf(text, sizeof text, "MDEC self-test failed: %s", what);
  else
    std::snprintf(text, sizeof text, "MDEC self-test failed: %s differs from the reference (case %d)", what, index);
  std::fprintf(stderr, "%s\n", text);
  crash_fatal_halt(text);
}

// The decoder's paths do not change while the process runs: one pass is
// enough.
void self_test() {
  static bool passed = false;
  if (passed) return;
  const char* what = nullptr;
  int index = -1;
  if (run_self_test(false, false, &what, &index) != kSelfTestDigest) {
    run_self_test(false, true, &what, &index);
    self_test_failed(what ? what : "the outputs' digest differs from the stored reference digest", what ? index : -1);
  }
  passed = true;
}

// ---- Little-endian blob helpers ------------------------------------------------------

inline void put32(uint8_t* d, uint32_t v) {
  for (int i = 0; i < 4; ++i) d[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t get32(const uint8_t* d) {
  return uint32_t(d[0]) | uint32_t(d[1]) << 8 | uint32_t(d[2]) << 16 | uint32_t(d[3]) << 24;
}
inline uint64_t get64(const uint8_t* d) { return uint64_t(get32(d)) | uint64_t(get32(d + 4)) << 32; }
inline void put64(uint8_t* d, uint64_t v) {
  put32(d, static_cast<uint32_t>(v));
  put32(d + 4, static_cast<uint32_t>(v >> 32));
}
// The pipeline section that follows the output in a blob whose byte 56 is 1:
// 16 words of pipeline state, then the halfwords it still reads past the
// FIFO's count (those of a command that has had all its words).
constexpr uint32_t kPipelineWords = 16;
uint32_t pipeline_tail() {
  const PsxMdecState& m = g_mdec;
  return m.pl_received > m.count ? m.pl_received - m.count : 0;
}
uint64_t pipeline_section_size() { return g_mdec.by_port ? 4ull * kPipelineWords + 2ull * pipeline_tail() : 0; }

void pipeline_save(uint8_t* d) {
  const PsxMdecState& m = g_mdec;
  const uint32_t v[kPipelineWords] = {m.pl_total,      m.pl_received, m.pl_window,     m.pl_gather,
                                      m.pl_gather_mb,  m.pl_ready,    m.pl_ready_mb,   m.pl_block,
                                      uint32_t(int32_t(m.pl_slot)), m.pl_slot_mb, m.pl_exhausted ? 1u : 0u,
                                      m.pl_handed,     m.pl_read,     m.prov_mb_start, m.prov_blocks,
                                      m.prov_index};
  for (uint32_t i = 0; i < kPipelineWords; ++i) put32(d + 4 * i, v[i]);
  uint8_t* t = d + 4 * kPipelineWords;
  for (uint32_t i = 0; i < pipeline_tail(); ++i) {
    t[2 * i] = static_cast<uint8_t>(m.fifo[m.count + i]);
    t[2 * i + 1] = static_cast<uint8_t>(m.fifo[m.count + i] >> 8);
  }
}

// The section at d (n bytes left) fits a blob of count FIFO halfwords and
// length output bytes.
bool pipeline_check(const uint8_t* d, uint64_t n, uint32_t count, uint32_t length, uint8_t depth) {
  if (n < 4ull * kPipelineWords) return false;
  uint32_t v[kPipelineWords];
  for (uint32_t i = 0; i < kPipelineWords; ++i) v[i] = get32(d + 4 * i);
  const uint32_t total = v[0], received = v[1];
  if (total > 0x1FFFEu || received > total || received < count) return false;
  if (n - 4ull * kPipelineWords < 2ull * (received - count)) return false;
  const uint32_t per = depth >= 2 ? 6 : 1;
  if (2ull * v[2] > received || v[3] > received || v[4] > v[3] || v[5] > received || v[6] > received) return false;
  if (v[7] >= per || (int32_t(v[8]) < -1 || int32_t(v[8]) >= int32_t(per)) || v[9] > received || v[10] > 1) return false;
  const uint32_t mbb = depth == 2 ? 768u : depth == 3 ? 512u : depth == 1 ? 64u : 32u;
  if (v[12] > v[11] || uint64_t(v[11]) * 4 > uint64_t(received + 1) * mbb) return false;  // at most a macroblock per halfword
  if (v[14] > 4 || v[13] > received || (per == 1 && v[14] > 1)) return false;
  (void)length;
  return true;
}

void pipeline_load(const uint8_t* d) {
  PsxMdecState& m = g_mdec;
  uint32_t v[kPipelineWords];
  for (uint32_t i = 0; i < kPipelineWords; ++i) v[i] = get32(d + 4 * i);
  m.by_port = true;
  m.pl_total = v[0];
  m.pl_received = v[1];
  m.pl_window = v[2];
  m.pl_gather = v[3];
  m.pl_gather_mb = v[4];
  m.pl_ready = v[5];
  m.pl_ready_mb = v[6];
  m.pl_block = static_cast<uint8_t>(v[7]);
  m.pl_slot = static_cast<int8_t>(int32_t(v[8]));
  m.pl_slot_mb = v[9];
  m.pl_exhausted = v[10] != 0;
  m.pl_handed = v[11];
  m.pl_read = v[12];
  const uint8_t* t = d + 4 * kPipelineWords;
  for (uint32_t i = 0; i < m.pl_received - m.count; ++i)
    m.fifo[m.count + i] = static_cast<uint16_t>(t[2 * i] | t[2 * i + 1] << 8);
  if (v[14]) decode_provisional(v[15], v[13], v[14]);
}
}  // namespace

extern "C" {
uint64_t psx_mdec_self_test_digest(int reference) { return run_self_test(reference != 0, false, nullptr, nullptr); }
uint64_t psx_mdec_self_test_stored_digest(void) { return kSelfTestDigest; }

void psx_mdec_init(void) {
  clear_state(false);
  self_test();
  std::memset(g_mdec.scale, 0, sizeof g_mdec.scale);
}

void psx_mdec_write_data(uint32_t word) {
  if (g_mdec.busy && g_mdec.count < g_mdec.capacity) {
    append_words(&word, 1);
    return;
  }
  new_command(word);
}

void psx_mdec_write_reg(uint32_t address, uint32_t value) {
  if ((address & 7u) == 0) {
    psx_mdec_write_data(value);
    return;
  }
  if (value & 0x80000000u) clear_state(true);
  g_mdec.in_enable = (value >> 30) & 1u;
  g_mdec.out_enable = (value >> 29) & 1u;
}

uint32_t psx_mdec_read_reg(uint32_t address) {
  PsxMdecState& m = g_mdec;
  if ((address & 7u) == 0) return read_output(false);
  if (m.by_port) {
    uint32_t st = pipeline_status();
    st |= uint32_t(m.depth & 3u) << 25 | uint32_t(m.signed_flag & 1u) << 24 | uint32_t(m.bit15_flag & 1u) << 23;
    st |= uint32_t(m.current_block & 7u) << 16;
    st |= m.busy && m.count < m.capacity ? (((m.capacity - m.count + 1) >> 1) - 1) & 0xFFFFu : 0xFFFFu;
    m.last_status = st;
    return st;
  }
  const bool waits = output_waits() || drain_lags();
  const bool wants = m.busy && m.count < m.capacity;  // parameters still to come
  uint32_t st = 0;
  if (!waits) st |= 1u << 31;
  if (!takes_input()) st |= 1u << 30;
  // A decode stays busy until its last pixels have been read; the data-in
  // request stands only while a command wants parameters.
  if (m.busy || waits) st |= 1u << 29;
  if (m.in_enable && wants && psx_mdec_dma_in_ready()) st |= 1u << 28;
  if (m.out_enable && waits) st |= 1u << 27;
  st |= uint32_t(m.depth & 3u) << 25;
  st |= uint32_t(m.signed_flag & 1u) << 24;
  st |= uint32_t(m.bit15_flag & 1u) << 23;
  st |= uint32_t(m.current_block & 7u) << 16;
  // The parameter count reads 0 from a reset until the first command, and
  // FFFFh (none) once a command has taken its parameters.
  if (wants)
    st |= (((m.capacity - m.count + 1) >> 1) - 1) & 0xFFFFu;
  else if (m.command != 0)
    st |= 0xFFFFu;
  m.last_status = st;
  return st;
}

int psx_mdec_dma_in_ready(void) { return takes_input(); }
int psx_mdec_dma_out_ready(void) { return output_waits(); }
void psx_mdec_dma_in_word(uint32_t word) {
  g_dma_feed = true;
  psx_mdec_write_data(word);
  g_dma_feed = false;
}
uint32_t psx_mdec_dma_out_word(void) { return read_output(true); }
void psx_mdec_note_dma_words(uint32_t n) { g_mdec.dma_words += n; }

uint32_t psx_mdec_dma_in_block(const uint32_t* words, uint32_t n) {
  PsxMdecState& m = g_mdec;
  const struct Feed {
    Feed() { g_dma_feed = true; }
    ~Feed() { g_dma_feed = false; }
  } feed;
  uint32_t taken = 0;
  while (taken < n && takes_input()) {
    if (!m.busy) {
      psx_mdec_write_data(words[taken++]);
      continue;
    }
    const uint32_t expected = (m.capacity - m.count + 1) >> 1;
    const uint32_t k = (n - taken) < expected ? (n - taken) : expected;
    append_words(words + taken, k);
    taken += k;
  }
  return taken;
}

uint32_t psx_mdec_decode_count(void) { return g_mdec.decodes; }

bool psx_mdec_active_within(uint32_t n) {
  if (!g_mdec.have_last_decode) return false;
  const uint64_t now = psx_cycle_count;
  if (g_mdec.last_decode_cycle > now) return false;
  return now - g_mdec.last_decode_cycle <= uint64_t(n) * kCyclesPer10ms + kCyclesPer10ms / 2;
}

void psx_mdec_state_snapshot(PsxMdecSnapshot* out) {
  if (!out) return;
  const PsxMdecState& m = g_mdec;
  *out = PsxMdecSnapshot{};
  out->command = m.command;
  out->capacity = m.capacity;
  out->count = m.count;
  out->out_length = m.out_length;
  out->out_position = m.out_position;
  out->depth = m.depth;
  out->signed_flag = m.signed_flag;
  out->bit15_flag = m.bit15_flag;
  out->current_block = m.current_block;
  out->busy = m.busy;
  out->in_enable = m.in_enable;
  out->out_enable = m.out_enable;
  out->last_status = m.last_status;
  out->decodes = m.decodes;
  out->macroblocks = m.macroblocks;
  out->blocks = m.blocks;
  out->end_reason = m.end_reason;
  out->consumed = m.consumed;
  out->supplied = m.supplied;
  out->dma_words = m.dma_words;
  out->data_reads = m.data_reads;
  out->reads_past_end = m.reads_past_end;
}

uint32_t psx_mdec_trace_count(void) { return 0; }
uint32_t psx_mdec_trace_get(uint32_t, void*) { return 0; }
void psx_mdec_trace_clear(void) {}

uint32_t psx_mdec_state_size(void) {
  const uint64_t n = uint64_t(kStateHeader) + 2ull * g_mdec.count + g_mdec.out_length + pipeline_section_size();
  return n > 0xFFFFFFFFull ? 0 : static_cast<uint32_t>(n);
}

void psx_mdec_state_save(uint8_t* d) {
  const PsxMdecState& m = g_mdec;
  std::memset(d, 0, kStateHeader);
  put32(d + 0, 2);
  put32(d + 4, m.command);
  put32(d + 8, m.capacity);
  put32(d + 12, m.last_status);
  put32(d + 16, m.macroblocks);
  put32(d + 20, m.blocks);
  put32(d + 24, m.end_reason);
  put32(d + 28, m.consumed);
  put32(d + 32, m.supplied);
  put32(d + 36, m.dma_words);
  put32(d + 40, m.data_reads);
  put32(d + 44, m.reads_past_end);
  put32(d + 48, m.out_position);
  // Cycles the status still reports the drained output as holding data
  // (0: none; blobs from before the lag hold 0 here).
  put32(d + 52, drain_lags() ? static_cast<uint32_t>(kDrainLagCycles - (psx_cycle_count - m.drain_cycle)) : 0u);
  // Byte 65 marks blobs whose decode in progress has already put out its
  // finished macroblocks and resumes at the consumed position.
  const uint8_t flags[8] = {m.bit15_flag, m.signed_flag, m.depth, m.current_block, m.busy, 1, m.in_enable, m.out_enable};
  std::memcpy(d + 60, flags, 8);
  std::memcpy(d + 68, m.q_lum, 64);
  std::memcpy(d + 132, m.q_col, 64);
  for (int i = 0; i < 64; ++i) {
    d[196 + 2 * i] = static_cast<uint8_t>(m.scale[i]);
    d[197 + 2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(m.scale[i]) >> 8);
  }
  put32(d + 324, m.count);
  put32(d + 328, m.out_length);
  uint64_t since = ~0ull;
  if (m.have_last_decode && m.last_decode_cycle <= psx_cycle_count) since = psx_cycle_count - m.last_decode_cycle;
  put64(d + 332, since);
  uint8_t* p = d + kStateHeader;
  for (uint32_t i = 0; i < m.count; ++i) {
    p[2 * i] = static_cast<uint8_t>(m.fifo[i]);
    p[2 * i + 1] = static_cast<uint8_t>(m.fifo[i] >> 8);
  }
  if (m.out_length) std::memcpy(p + 2 * size_t(m.count), m.out.data(), m.out_length);
  d[56] = m.by_port ? 1 : 0;  // a pipeline section follows
  if (m.by_port) pipeline_save(p + 2 * size_t(m.count) + m.out_length);
}

int psx_mdec_state_check(const uint8_t* d, size_t size) {
  if (!d || size < kStateHeader) return 0;
  const uint32_t version = get32(d);
  if (version != 1 && version != 2) return 0;
  const uint32_t count = get32(d + 324), length = get32(d + 328), position = get32(d + 48);
  if (count > 0x400000u || length > 0x800000u || length < position) return 0;
  if (size - kStateHeader < uint64_t(length) + 2ull * count) return 0;
  // Fields the decoder indexes or appends with: a command's capacity never
  // exceeds 2 * 0xFFFF halfwords and the count never exceeds it; flags are
  // bytes of 0/1, the depth 0..3, the block 0..7, the end reason 0..7.
  const uint32_t capacity = get32(d + 8);
  if (capacity > 0x1FFFEu || (count > capacity && d[64])) return 0;
  if (d[60] > 1 || d[61] > 1 || d[62] > 3 || d[63] > 7 || d[64] > 1 || d[65] > 1 || d[66] > 1 || d[67] > 1) return 0;
  if (d[64] && d[65] && get32(d + 28) > count) return 0;  // resumes past the data it holds
  if (get32(d + 24) > 7) return 0;
  if (get32(d + 52) > kDrainLagCycles) return 0;
  if (d[56] > 1 || d[57] || d[58] || d[59]) return 0;
  if (d[56]) {
    const uint64_t at = uint64_t(kStateHeader) + 2ull * count + length;
    if (!pipeline_check(d + at, size - at, count, length, d[62])) return 0;
  }
  return 1;
}

int psx_mdec_state_load(const uint8_t* d, size_t size) {
  if (!psx_mdec_state_check(d, size)) return 0;
  const uint32_t count = get32(d + 324), length = get32(d + 328), capacity = get32(d + 8);
  const uint8_t* section = d + kStateHeader + 2 * size_t(count) + length;
  const uint32_t received = d[56] ? get32(section + 4) : 0;
  uint32_t fifo = count > capacity ? count : capacity;
  if (received > fifo) fifo = received;
  if (!psx_mdec_reserve_fifo(fifo) || !psx_mdec_reserve_output(length)) return 0;
  PsxMdecState& m = g_mdec;
  pipeline_clear();
  m.command = get32(d + 4);
  m.capacity = capacity;
  m.last_status = get32(d + 12);
  m.macroblocks = get32(d + 16);
  m.blocks = get32(d + 20);
  m.end_reason = get32(d + 24);
  m.consumed = get32(d + 28);
  m.supplied = get32(d + 32);
  m.dma_words = get32(d + 36);
  m.data_reads = get32(d + 40);
  m.reads_past_end = get32(d + 44);
  m.out_position = get32(d + 48);
  const uint32_t lag = get32(d + 52);
  m.drained = lag != 0 && psx_cycle_count >= kDrainLagCycles - lag;
  m.drain_cycle = m.drained ? psx_cycle_count - (kDrainLagCycles - lag) : 0;
  m.bit15_flag = d[60];
  m.signed_flag = d[61];
  m.depth = d[62];
  m.current_block = d[63];
  m.busy = d[64];
  m.in_enable = d[66];
  m.out_enable = d[67];
  std::memcpy(m.q_lum, d + 68, 64);
  std::memcpy(m.q_col, d + 132, 64);
  for (int i = 0; i < 64; ++i) m.scale[i] = static_cast<int16_t>(d[196 + 2 * i] | d[197 + 2 * i] << 8);
  m.count = count;
  m.out_length = length;
  const uint64_t since = get64(d + 332);
  const bool none = since == ~0ull || since > psx_cycle_count || (get32(d) == 1 && since == 1000);
  m.have_last_decode = !none;
  m.last_decode_cycle = none ? 0 : psx_cycle_count - since;
  const uint8_t* p = d + kStateHeader;
  for (uint32_t i = 0; i < count; ++i) m.fifo[i] = static_cast<uint16_t>(p[2 * i] | p[2 * i + 1] << 8);
  if (length) std::memcpy(m.out.data(), p + 2 * size_t(count), length);
  // A decode in progress resumes where its finished macroblocks end. Blobs
  // from before macroblocks were put out as they arrived hold none of its
  // output yet: its arrived macroblocks decode now, after the output there.
  m.pos = (m.busy && d[65]) ? m.consumed : 0;
  m.scan_pos = m.pos;
  m.scan_blocks = 0;
  if (decoding() && m.count < m.capacity) decode_arrived();
  // A decode fed through the data port goes on with its block pipeline
  // (blobs without the section: as a whole-command decode).
  if (d[56]) pipeline_load(section);
  return 1;
}
}
