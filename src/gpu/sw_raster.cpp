// Software rasteriser: module state, transfers (fill, copy, poke, upload,
// read-back), display read-out and the high-resolution shadow VRAM.
#include "gpu/sw_raster.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "gpu/sw_raster_internal.h"

namespace swr {
// The rasteriser's single shared state. Setters change it and the next operation reads it, so
// calls must not overlap across threads.
State st;

// Sets the inclusive texel range that fetch_bilinear may sample when no texture window is active.
// The casts keep the low 8 bits, so callers must pass 0..255: 256 would become 0.
void set_uv_clamp(int32_t u_min, int32_t v_min, int32_t u_max, int32_t v_max) {
  st.u_min = static_cast<uint8_t>(u_min);
  st.v_min = static_cast<uint8_t>(v_min);
  st.u_max = static_cast<uint8_t>(u_max);
  st.v_max = static_cast<uint8_t>(v_max);
}

static uint8_t clamp8(uint32_t x, uint8_t lo, uint8_t hi) {
  return static_cast<uint8_t>(x < lo ? lo : (x > hi ? hi : x));
}

// Blends the texel under the sample point with its nearest neighbour in u, in v and diagonally.
// Texel centres lie at .5: u = 10.25 is a quarter texel left of centre, so texel 9 gets 1/4 of the
// weight and texel 10 gets 3/4.
uint16_t fetch_bilinear(float u, float v, uint32_t texpage, uint32_t clut_x, uint32_t clut_y) {
  float fu_floor = std::floor(u), fv_floor = std::floor(v);
  // Going through a signed integer matters, as converting a negative float straight to unsigned is
  // undefined. The mask then wraps to the 256-texel page.
  uint32_t u0 = static_cast<uint32_t>(static_cast<int32_t>(fu_floor)) & 255;
  uint32_t v0 = static_cast<uint32_t>(static_cast<int32_t>(fv_floor)) & 255;
  int32_t fu = static_cast<int32_t>((u - fu_floor) * 256.0f);
  int32_t fv = static_cast<int32_t>((v - fv_floor) * 256.0f);
  // With a texture window active, the clamp is skipped, because the window does its own remapping
  // of coordinates.
  bool window = (st.tw_mask_x | st.tw_mask_y) != 0;
  if (!window) {
    u0 = clamp8(u0, st.u_min, st.u_max);
    v0 = clamp8(v0, st.v_min, st.v_max);
  }
  uint16_t b = fetch_texel(u0, v0, texpage, clut_x, clut_y);
  // A zero texel is transparent. Testing the base texel alone keeps a shape's outline where
  // unfiltered sampling would put it.
  if (b == 0) return 0;
  // The fraction is in 1/256 steps, so below 128 the sample lies in the left or upper half and the
  // nearer neighbour is the one before.
  uint32_t u1 = (fu < 128 ? u0 - 1 : u0 + 1) & 255;
  uint32_t v1 = (fv < 128 ? v0 - 1 : v0 + 1) & 255;
  if (!window) {
    u1 = clamp8(u1, st.u_min, st.u_max);
    v1 = clamp8(v1, st.v_min, st.v_max);
  }
  uint16_t t[4] = {b, fetch_texel(u1, v0, texpage, clut_x, clut_y),
                   fetch_texel(u0, v1, texpage, clut_x, clut_y),
                   fetch_texel(u1, v1, texpage, clut_x, clut_y)};
  // Distance from the texel centre, 0 to 128. At the centre the neighbours get no weight; at an
  // edge, base and neighbour share equally.
  int32_t du = std::min(std::abs(fu - 128), 128), dv = std::min(std::abs(fv - 128), 128);
  // The four products add up to 65536, and times 31 that still fits in 32 bits.
  int32_t w[4] = {(256 - du) * (256 - dv), du * (256 - dv), (256 - du) * dv, du * dv};
  int32_t p = 0, r = 0, g = 0, bl = 0, m = 0;
  for (int i = 0; i < 4; ++i) {
    // Transparent neighbours are left out and the sum p shrinks with them, so they do not darken
    // the edge.
    if (i > 0 && t[i] == 0) w[i] = 0;
    p += w[i];
    r += w[i] * (t[i] & 31);
    g += w[i] * ((t[i] >> 5) & 31);
    bl += w[i] * ((t[i] >> 10) & 31);
    if (t[i] & 0x8000) m += w[i];
  }
  if (p <= 0) return b;
  // Dividing by the weights really used restores full brightness. Bit 15 cannot be averaged, so it
  // is set when at least half the weight has it.
  return static_cast<uint16_t>((r / p) | (g / p) << 5 | (bl / p) << 10 | (2 * m >= p ? 0x8000 : 0));
}
namespace {

// Source words to pixels; Mode -1 when semi-transparency is off (no word
// then carries kBlend).
template <bool Check, int Mode>
void span_loop(uint16_t* dst, const uint32_t* src, int32_t n, uint16_t set) {
  for (int32_t i = 0; i < n; ++i) {
    const uint32_t w = src[i];
    // The destination keeps its old value, mask bit included.
    if (w & kSkip) continue;
    const uint16_t d = dst[i];
    if (Check && (d & 0x8000)) continue;
    uint16_t c = static_cast<uint16_t>(w);
    if constexpr (Mode >= 0) {
      // Bit 15 of the source is put back after mixing. Whether the mix is used depends on kBlend
      // in each word, so one span can hold opaque and blended pixels.
      const uint16_t mixed = static_cast<uint16_t>(blend_mode<Mode>(d, c) | (c & 0x8000));
      c = (w & kBlend) ? mixed : c;
    }
    // The mask bit goes on after blending, so it does not enter the mix.
    dst[i] = static_cast<uint16_t>(c | set);
  }
}

#if defined(__SSE2__)
// span_loop without blending, eight pixels at a time: a pixel keeps its
// old value where its word is kSkip (or, with the mask check, where the old
// value has bit 15 set).
template <bool Check>
void span_copy(uint16_t* dst, const uint32_t* src, int32_t n, uint16_t set) {
  const __m128i skip = _mm_set1_epi32(static_cast<int32_t>(kSkip));
  const __m128i setv = _mm_set1_epi16(static_cast<int16_t>(set));
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 4));
    // Low halves sign-extended so that the signed pack keeps them exactly.
    const __m128i c = _mm_or_si128(
        _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16),
                        _mm_srai_epi32(_mm_slli_epi32(b, 16), 16)),
        setv);
    // Each 32-bit comparison gives all ones or all zeros, and the signed pack keeps both, leaving
    // one 16-bit mask per pixel.
    __m128i keep = _mm_packs_epi32(_mm_cmpeq_epi32(_mm_and_si128(a, skip), skip),
                                   _mm_cmpeq_epi32(_mm_and_si128(b, skip), skip));
    const __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
    // The arithmetic shift spreads bit 15 over the whole lane, turning the mask bit into a keep
    // mask.
    if constexpr (Check) keep = _mm_or_si128(keep, _mm_srai_epi16(old, 15));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                     _mm_or_si128(_mm_and_si128(keep, old), _mm_andnot_si128(keep, c)));
  }
  // The remaining zero to seven pixels take the scalar route.
  span_loop<Check, -1>(dst + i, src + i, n - i, set);
}

// blend_mode on eight pixels: channels split into 16-bit lanes.
template <int Mode>
inline __m128i blend8(__m128i d, __m128i s) {
  // Five-bit channels in 16-bit lanes leave headroom: the largest sum is 62, so additions cannot
  // overflow.
  const __m128i m5 = _mm_set1_epi16(31);
  __m128i out = _mm_setzero_si128();
  for (int sh = 0; sh <= 10; sh += 5) {
    const __m128i dc = _mm_and_si128(_mm_srli_epi16(d, sh), m5);
    const __m128i sc = _mm_and_si128(_mm_srli_epi16(s, sh), m5);
    __m128i r;
    // For d = 20 and s = 16 the modes give: 0, average, 18; 1, sum capped at 31, 31; 2, difference
    // floored at 0, 4; 3, a quarter of s added, 24.
    if constexpr (Mode == 0)
      r = _mm_srli_epi16(_mm_add_epi16(dc, sc), 1);
    else if constexpr (Mode == 1)
      r = _mm_min_epi16(_mm_add_epi16(dc, sc), m5);
    else if constexpr (Mode == 2)
      r = _mm_subs_epu16(dc, sc);
    else
      r = _mm_min_epi16(_mm_add_epi16(dc, _mm_srli_epi16(sc, 2)), m5);
    out = _mm_or_si128(out, _mm_slli_epi16(r, sh));
  }
  // Bit 15 is clear in the result; span_blend adds the source's bit itself.
  return out;
}

// span_loop with blending, eight pixels at a time.
template <bool Check, int Mode>
void span_blend(uint16_t* dst, const uint32_t* src, int32_t n, uint16_t set) {
  const __m128i skip = _mm_set1_epi32(static_cast<int32_t>(kSkip));
  const __m128i mix = _mm_set1_epi32(static_cast<int32_t>(kBlend));
  const __m128i setv = _mm_set1_epi16(static_cast<int16_t>(set));
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 4));
    const __m128i c = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16),
                                      _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
    __m128i keep = _mm_packs_epi32(_mm_cmpeq_epi32(_mm_and_si128(a, skip), skip),
                                   _mm_cmpeq_epi32(_mm_and_si128(b, skip), skip));
    // Marks the pixels whose word carries kBlend; the rest take the source colour unmixed.
    const __m128i blended = _mm_packs_epi32(_mm_cmpeq_epi32(_mm_and_si128(a, mix), mix),
                                            _mm_cmpeq_epi32(_mm_and_si128(b, mix), mix));
    const __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
    if constexpr (Check) keep = _mm_or_si128(keep, _mm_srai_epi16(old, 15));
    const __m128i mixed =
        _mm_or_si128(blend8<Mode>(old, c), _mm_and_si128(c, _mm_set1_epi16(static_cast<int16_t>(0x8000))));
    // Picks mixed or plain colour per pixel, then adds the mask bit, in the same order as
    // span_loop.
    const __m128i v = _mm_or_si128(
        _mm_or_si128(_mm_and_si128(blended, mixed), _mm_andnot_si128(blended, c)), setv);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                     _mm_or_si128(_mm_and_si128(keep, old), _mm_andnot_si128(keep, v)));
  }
  // The tail must not be handled by redoing the last eight pixels: the destination is an input
  // here, so some would be blended twice.
  span_loop<Check, Mode>(dst + i, src + i, n - i, set);
}
#else
// Without SSE2 the same names map to the scalar loop, so the dispatch code does not change.
template <bool Check>
void span_copy(uint16_t* dst, const uint32_t* src, int32_t n, uint16_t set) {
  span_loop<Check, -1>(dst, src, n, set);
}
template <bool Check, int Mode>
void span_blend(uint16_t* dst, const uint32_t* src, int32_t n, uint16_t set) {
  span_loop<Check, Mode>(dst, src, n, set);
}
#endif

// Turns the run-time blend state into template arguments once per span, keeping those tests out of
// the pixel loop.
template <bool Check>
void span_dispatch(uint16_t* dst, const uint32_t* src, int32_t n, uint16_t set) {
  if (!st.semi_enable) return span_copy<Check>(dst, src, n, set);
  switch (st.semi_mode) {
    case 0: return span_blend<Check, 0>(dst, src, n, set);
    case 1: return span_blend<Check, 1>(dst, src, n, set);
    case 2: return span_blend<Check, 2>(dst, src, n, set);
    default: return span_blend<Check, 3>(dst, src, n, set);
  }
}

// One colour for the whole run, so there are no kSkip or kBlend bits: with a blend mode, every
// pixel not held back by the mask check is mixed.
template <bool Check, int Mode>
void const_loop(uint16_t* dst, uint16_t c, int32_t n, uint16_t set) {
  for (int32_t i = 0; i < n; ++i) {
    const uint16_t d = dst[i];
    if (Check && (d & 0x8000)) continue;
    uint16_t o = c;
    if constexpr (Mode >= 0) o = blend_mode<Mode>(d, c);
    dst[i] = static_cast<uint16_t>(o | set);
  }
}

#if defined(__SSE2__)
// const_loop eight pixels at a time.
template <bool Check, int Mode>
void const_wide(uint16_t* dst, uint16_t c, int32_t n, uint16_t set) {
  const __m128i cv = _mm_set1_epi16(static_cast<int16_t>(c));
  const __m128i setv = _mm_set1_epi16(static_cast<int16_t>(set));
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
    __m128i v = cv;
    if constexpr (Mode >= 0) v = blend8<Mode>(old, cv);
    v = _mm_or_si128(v, setv);
    if constexpr (Check) {
      // Lanes whose old value has bit 15 set become all ones and keep that value.
      const __m128i keep = _mm_srai_epi16(old, 15);
      v = _mm_or_si128(_mm_and_si128(keep, old), _mm_andnot_si128(keep, v));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), v);
  }
  // Scalar tail, for the same reason as in span_blend: a second pass would blend again.
  const_loop<Check, Mode>(dst + i, c, n - i, set);
}
#else
template <bool Check, int Mode>
void const_wide(uint16_t* dst, uint16_t c, int32_t n, uint16_t set) {
  const_loop<Check, Mode>(dst, c, n, set);
}
#endif

template <bool Check>
void const_dispatch(uint16_t* dst, uint16_t c, int32_t n, uint16_t set) {
  if (!st.semi_enable) return const_wide<Check, -1>(dst, c, n, set);
  switch (st.semi_mode) {
    case 0: return const_wide<Check, 0>(dst, c, n, set);
    case 1: return const_wide<Check, 1>(dst, c, n, set);
    case 2: return const_wide<Check, 2>(dst, c, n, set);
    default: return const_wide<Check, 3>(dst, c, n, set);
  }
}

// Columns start .. start + len - 1 (modulo 1024) against x0 .. x1.
bool columns_meet(uint32_t start, uint32_t len, int32_t x0, int32_t x1) {
  // The range may run past column 1023. A start of 1020 with length 16 gives a = 1020 and e =
  // 1035, which means columns 1020..1023 and 0..11.
  const int32_t a = static_cast<int32_t>(start & 1023), e = a + static_cast<int32_t>(len) - 1;
  if (e <= 1023) return e >= x0 && a <= x1;
  // Wrapped case, tested as two pieces: a..1023 and 0..e - 1024. In the example, 5..8 meets the
  // second piece because 11 >= 5.
  return (a <= x1) || (e - 1024 >= x0);
}

}  // namespace


// Converts texels to the words write_span consumes. Redoing the last eight is allowed because the
// inputs are not modified: n = 11 does 0..7 and then 3..10. The output must not overlap the
// texels.
void texel_words(const uint16_t* texels, int32_t n, int r, int g, int b, bool plain,
                 uint32_t semi_bit, uint32_t* out) {
  int32_t i = 0;
#if defined(__SSE2__)
  const Texels8 e(r, g, b, plain, semi_bit);
  for (; i + 8 <= n; i += 8) e.words(texels + i, out + i);
  if (i < n && n >= 8) {
    // The last eight again: their words do not change.
    e.words(texels + n - 8, out + n - 8);
    i = n;
  } else if (i < n) {
    // Fewer than eight, padded.
    uint16_t tail[8] = {};
    uint32_t words[8];
    const int32_t k = n - i;
    // The copy avoids reading past the end of the caller's texels; the words made from the padding
    // are discarded.
    for (int32_t j = 0; j < k; ++j) tail[j] = texels[i + j];
    e.words(tail, words);
    for (int32_t j = 0; j < k; ++j) out[i + j] = words[j];
    i = n;
  }
#endif
  // With SSE2, i already equals n here, so this loop does the work only in builds without it.
  for (; i < n; ++i) out[i] = texel_word(texels[i], r, g, b, plain, semi_bit);
}

// Writes pixels straight to the destination without looking at the mask or blend state, so it
// suits spans that need neither.
void texel_pixels(const uint16_t* texels, int32_t n, int r, int g, int b, bool plain, uint16_t* dst) {
  if (plain)
    TexelPixels<true>(r, g, b)(texels, n, dst);
  else
    TexelPixels<false>(r, g, b)(texels, n, dst);
}

// Span output for per-pixel words; it takes the mask settings from the shared state and does no
// clipping, so dst must have room for n pixels.
void write_span(uint16_t* dst, const uint32_t* src, int32_t n) {
  const uint16_t set = st.mask_set ? 0x8000 : 0;
  if (st.mask_check)
    span_dispatch<true>(dst, src, n, set);
  else
    span_dispatch<false>(dst, src, n, set);
}

// Single-colour counterpart of write_span, with a fast path for runs that need no look at the
// destination.
void write_const(uint16_t* dst, uint16_t c, int32_t n) {
  const uint16_t set = st.mask_set ? 0x8000 : 0;
  // Without blending or the mask check, old pixels do not matter, so overlapping stores are
  // harmless: n = 45 writes 32, then 8, then stores pixels 37..44 again.
  if (!st.semi_enable && !st.mask_check) {
    const uint16_t v = static_cast<uint16_t>(c | set);
    int32_t i = 0;
#if defined(__SSE2__)
    if (n >= 8) {
      // Thirty-two or eight pixels per step, the last eight stored again
      // (with the same value).
      const __m128i eight = _mm_set1_epi16(static_cast<short>(v));
      for (; i + 32 <= n; i += 32) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), eight);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 8), eight);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 16), eight);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 24), eight);
      }
      for (; i + 8 <= n; i += 8) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), eight);
      if (i < n) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + n - 8), eight);
      return;
    }
#endif
    // Four pixels per store.
    const uint64_t four = v * 0x0001000100010001ull;
    // memcpy makes the 8-byte store valid at any pixel alignment.
    for (; i + 4 <= n; i += 4) std::memcpy(dst + i, &four, sizeof four);
    for (; i < n; ++i) dst[i] = v;
  } else if (st.mask_check) {
    const_dispatch<true>(dst, c, n, set);
  } else {
    const_dispatch<false>(dst, c, n, set);
  }
}

// Returns a row-sized array indexed by absolute VRAM column, not by palette index: entry i is at
// (clut_x + i) & 1023. Columns outside the loaded run may hold leftovers from earlier palettes.
const uint16_t* clut_cached(uint32_t clut_x, uint32_t clut_y, uint32_t depth) {
  const uint32_t n = depth == 1 ? 256 : 16;
  clut_x &= 1023;
  clut_y &= 511;
  // A 256-entry load also serves a 16-entry request at the same position, but not the reverse.
  if (st.clut_cache_n < n || st.clut_cache_x != clut_x || st.clut_cache_y != clut_y) {
    const uint16_t* row = st.vram + clut_y * 1024;
    for (uint32_t i = 0; i < n; ++i) {
      // A palette near the right edge wraps within its row: 16 entries from column 1016 use
      // 1016..1023 and 0..7.
      const uint32_t c = (clut_x + i) & 1023;
      st.clut_cache[c] = row[c];
    }
    st.clut_cache_x = clut_x;
    st.clut_cache_y = clut_y;
    st.clut_cache_n = n;
  }
  return st.clut_cache;
}

// Empties the cache if a written rectangle touches the cached palette. Callers pass unwrapped
// coordinates; wrapping is handled here.
void clut_cache_drop(int32_t x, int32_t y, int32_t w, int32_t h) {
  if (st.clut_cache_n == 0 || w <= 0 || h <= 0) return;
  const int32_t row = static_cast<int32_t>(st.clut_cache_y), y0 = y & 511;
  // Row distance modulo 512, so rectangles wrapping past the bottom work: for y0 = 510, h = 8 and
  // a palette on row 2 the distance is 4, which is inside.
  if (((row - y0) & 511) >= h) return;
  const int32_t x0 = x & 1023, x1 = x0 + w - 1;
  // A rectangle crossing the right edge is tested as two column ranges, since columns_meet wraps
  // its first range but not its second.
  if (x1 > 1023 ? columns_meet(st.clut_cache_x, st.clut_cache_n, x0, 1023) ||
                      columns_meet(st.clut_cache_x, st.clut_cache_n, 0, x1 - 1024)
                : columns_meet(st.clut_cache_x, st.clut_cache_n, x0, x1))
    st.clut_cache_n = 0;
}

// Tells whether a draw into the inclusive box would write to its own texture page or palette.
bool texture_overlaps(const TexSrc& s, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  // Page width in VRAM pixels: 256 texels take 256 columns at 16 bits, 128 at 8 bits and 64 at 4
  // bits.
  const uint32_t width = s.depth == 2 ? 256 : (s.depth == 1 ? 128 : 64);
  if (y0 <= static_cast<int32_t>(s.page_y) + 255 && y1 >= static_cast<int32_t>(s.page_y) &&
      columns_meet(s.base_x, width, x0, x1))
    return true;
  // Direct-colour textures have no palette to test.
  if (s.depth == 2) return false;
  // clut_row is a pixel offset into VRAM, so dividing by the 1024-pixel row length gives the row
  // number.
  const int32_t row = static_cast<int32_t>(s.clut_row / 1024);
  return row >= y0 && row <= y1 && columns_meet(s.clut_x, s.depth == 1 ? 256 : 16, x0, x1);
}

}  // namespace swr

using swr::st;

namespace {

using swr::to_argb;

// The rectangle passed on is one pixel wide at column 0: the rows carry the information, not the
// columns written.
void mark_rows(int32_t y, int32_t h) {
  if (psx_gpu_vram_dirty_enabled()) psx_gpu_vram_dirty_mark_rect(0, y, 1, h);
}

// n pixels of one colour from p on, eight at a time where SSE2 is there
// (the compiler leaves a 16-bit fill loop scalar at -O2).
void fill_run(uint16_t* p, int64_t n, uint16_t c) {
  int64_t i = 0;
#if defined(__SSE2__)
  const __m128i v = _mm_set1_epi16(static_cast<int16_t>(c));
  for (; i + 8 <= n; i += 8) _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), v);
#endif
  for (; i < n; ++i) p[i] = c;
}

// Repeats one native pixel over its k by k block in the shadow: at scale 2, pixel (5, 3) fills
// columns 10..11 of rows 6..7.
void shadow_block(int32_t x, int32_t y, uint16_t v) {
  if (!st.shadow) return;
  int32_t k = st.scale;
  for (int32_t i = 0; i < k; ++i) {
    uint16_t* row = st.shadow + ((k * y + i) % st.shadow_h) * st.shadow_w;
    for (int32_t j = 0; j < k; ++j) row[(k * x + j) % st.shadow_w] = v;
  }
}

}  // namespace

extern "C" {

// Resets drawing state but not the scale, the shadow or the authoritative flag. The VRAM pointer
// is borrowed, not copied or freed here.
void sw_raster_init(uint16_t* vram) {
  st.vram = vram;
  st.area_l = 0;
  st.area_t = 0;
  st.area_r = 1023;
  st.area_b = 511;
  st.semi_enable = 0;
  st.semi_mode = 0;
  st.mask_set = 0;
  st.mask_check = 0;
  // Goes through the setter so the derived AND and OR values are reset with the fields.
  sw_raster_set_texture_window(0);
  // 128 is the PlayStation's neutral texture tint, which leaves texel colours unchanged.
  st.tint_r = st.tint_g = st.tint_b = 128;
  st.raw = 0;
  st.dither = 0;
  st.shade_valid = 0;
  st.clut_cache_n = 0;
  st.filter_requested = 0;
  st.filter_effective = 0;
}

void sw_raster_set_vram(uint16_t* vram) { st.vram = vram; }

// Rebuilds the shadow even when the scale stays the same. The new one starts as zeros rather than
// as a copy of VRAM.
void sw_raster_set_scale(int32_t s) {
  // The wide buffers are released along with the shadow, before the scale changes.
  swr::wide_free_all();
  std::free(st.shadow);
  st.shadow = nullptr;
  st.scale = s < 1 ? 1 : (s > 4 ? 4 : s);
  st.shadow_w = 1024;
  st.shadow_h = 512;
  if (s >= 2) {
    size_t n = static_cast<size_t>(1024 * st.scale) * static_cast<size_t>(512 * st.scale);
    st.shadow = static_cast<uint16_t*>(std::calloc(n, sizeof(uint16_t)));
    if (st.shadow) {
      st.shadow_w = 1024 * st.scale;
      st.shadow_h = 512 * st.scale;
    } else {
      // If allocation fails, the scale returns to 1 with no shadow, so scale and shadow stay
      // consistent and drawing goes on at native size.
      st.scale = 1;
    }
  }
}

int32_t sw_raster_get_scale(void) { return st.scale; }

// Authoritative mode turns off filtering, precise vertices and perspective. Returns the filter
// setting now in effect.
int32_t sw_raster_set_authoritative(int32_t on) {
  st.authoritative = on;
  // The request is kept separately, so leaving the mode brings filtering back without another
  // call.
  st.filter_effective = on ? 0 : st.filter_requested;
  if (on) {
    // Unlike the filter, these are not restored later; their setters must be called again after
    // the mode ends.
    st.precise_active = 0;
    st.persp_active = 0;
  }
  return st.filter_effective;
}

int32_t sw_raster_is_authoritative(void) { return st.authoritative; }

// Records the request in either mode, but it takes effect only outside authoritative mode.
void sw_raster_set_texture_filter(int32_t on) {
  st.filter_requested = on != 0;
  st.filter_effective = on != 0 && !st.authoritative;
}

int32_t sw_raster_get_texture_filter(void) { return st.filter_effective; }

void sw_raster_set_semi_transparency(int32_t enable, int32_t mode) {
  st.semi_enable = enable;
  // Masking keeps the mode in 0..3, the four cases the dispatchers handle.
  st.semi_mode = mode & 3;
}

void sw_raster_set_mask(int32_t set_on_draw, int32_t check) {
  st.mask_set = set_on_draw;
  st.mask_check = check;
}

// Decodes the word once, so that a coordinate can be remapped as (u & and) | or. Mask and offset
// count in units of 8 texels.
void sw_raster_set_texture_window(uint32_t w) {
  st.tw_mask_x = w & 31;
  st.tw_mask_y = (w >> 5) & 31;
  st.tw_off_x = (w >> 10) & 31;
  st.tw_off_y = (w >> 15) & 31;
  // With mask 3 and offset 1, and = 0xE7 and or = 8, so u = 29 becomes (29 & 0xE7) | 8 = 13.
  st.tw_and_u = ~(st.tw_mask_x * 8u) & 0xFF;
  // Offset bits outside the mask are dropped, so they cannot disturb coordinate bits the window
  // leaves alone.
  st.tw_or_u = (st.tw_off_x & st.tw_mask_x) * 8u;
  st.tw_and_v = ~(st.tw_mask_y * 8u) & 0xFF;
  st.tw_or_v = (st.tw_off_y & st.tw_mask_y) * 8u;
}

void sw_raster_set_sprite_color(uint32_t r, uint32_t g, uint32_t b, int32_t raw) {
  st.tint_r = static_cast<uint8_t>(r & 255);
  st.tint_g = static_cast<uint8_t>(g & 255);
  st.tint_b = static_cast<uint8_t>(b & 255);
  st.raw = raw;
}

void sw_raster_set_dither(int32_t enable) { st.dither = enable != 0; }

// A count of zero is below both palette sizes, so the next clut_cached call reloads.
void sw_raster_clear_texture_cache(void) { st.clut_cache_n = 0; }

// Drops the top byte of each word, leaving the 24-bit colour, and marks the set as valid.
void sw_raster_set_shade_colors(uint32_t c0, uint32_t c1, uint32_t c2) {
  st.shade[0] = c0 & 0xFFFFFF;
  st.shade[1] = c1 & 0xFFFFFF;
  st.shade[2] = c2 & 0xFFFFFF;
  st.shade_valid = 1;
}

void sw_raster_set_precise_vertices(int32_t enable, int32_t x0, int32_t y0, int32_t x1,
                                    int32_t y1, int32_t x2, int32_t y2) {
  // The coordinates are stored regardless; this flag decides whether they count, and authoritative
  // mode keeps it off.
  st.precise_active = enable && !st.authoritative;
  st.px[0] = x0;
  st.py[0] = y0;
  st.px[1] = x1;
  st.py[1] = y1;
  st.px[2] = x2;
  st.py[2] = y2;
}

// All three weights must be positive; otherwise the triangle is treated as having no perspective.
void sw_raster_set_texture_perspective(int32_t enable, float w0, float w1, float w2) {
  bool valid = enable && w0 > 0.0f && w1 > 0.0f && w2 > 0.0f;
  st.persp_active = valid && !st.authoritative;
  st.pw[0] = w0;
  st.pw[1] = w1;
  st.pw[2] = w2;
  // Counts valid requests, including those that authoritative mode suppresses.
  if (valid) ++st.persp_count;
}

int32_t sw_raster_perspective_count(void) { return st.persp_count; }

// Limits each edge to VRAM but does not sort them, so left may end up greater than right.
void sw_raster_set_draw_area(int32_t l, int32_t t, int32_t r, int32_t b) {
  auto c = [](int32_t v, int32_t hi) { return v < 0 ? 0 : (v > hi ? hi : v); };
  st.area_l = c(l, 1023);
  st.area_r = c(r, 1023);
  st.area_t = c(t, 511);
  st.area_b = c(b, 511);
}

void sw_raster_get_draw_area(int32_t* l, int32_t* t, int32_t* r, int32_t* b) {
  if (l) *l = st.area_l;
  if (t) *t = st.area_t;
  if (r) *r = st.area_r;
  if (b) *b = st.area_b;
}

// Nothing to store: coordinates arrive with the offset already added.
void sw_raster_set_draw_offset(int32_t, int32_t) {}

// Writes the colour unchanged: draw area, mask settings and blending are not consulted. Columns
// and rows wrap at 1024 and 512.
void sw_raster_fill_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t c) {
  if (w <= 0 || h <= 0 || !st.vram) return;
  for (int32_t i = 0; i < h; ++i) {
    uint16_t* row = st.vram + ((y + i) & 511) * 1024;
    int32_t x0 = x & 1023;
    // A rectangle that stays inside the row can use the fast run; one that crosses the edge is
    // written pixel by pixel with wrapping.
    if (x0 + w <= 1024) {
      fill_run(row + x0, w, c);
    } else {
      for (int32_t j = 0; j < w; ++j) row[(x + j) & 1023] = c;
    }
  }
  mark_rows(y, h);
  if (st.shadow) {
    // The upscaled rectangle wraps like the native one: each shadow row gets
    // at most two runs, and rows past one full turn repeat the same values.
    const int64_t k = st.scale, sw = st.shadow_w, sh = st.shadow_h;
    // Adding sw before the second remainder makes a negative x wrap correctly, since % keeps the
    // sign in C++.
    const int64_t col = ((k * x) % sw + sw) % sw;
    const int64_t cols = std::min<int64_t>(k * w, sw);
    // At scale 2 with x = 1020 and w = 8, col is 2040 and cols is 16, so the first run has 8
    // pixels and the other 8 start at column 0.
    const int64_t first = std::min(cols, sw - col);
    int64_t r = ((k * y) % sh + sh) % sh;
    for (int64_t i = 0, rows = std::min<int64_t>(k * h, sh); i < rows; ++i) {
      uint16_t* row = st.shadow + r * sw;
      fill_run(row + col, first, c);
      fill_run(row, cols - first, c);
      if (++r == sh) r = 0;
    }
  }
}

// Moves one row at a time through a line buffer, so source and destination may overlap within a
// row. The shadow follows the same steps with k rows per native row.
void sw_raster_copy_rect(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h) {
  if (w <= 0 || h <= 0 || !st.vram) return;
  // The line buffer holds one VRAM row, so a wider copy is cut to that.
  if (w > 1024) w = 1024;
  swr::clut_cache_drop(dx, dy, w, h);
  uint16_t line[1024];
  const int32_t k = st.scale;
  std::vector<uint16_t> block;
  bool with_shadow = st.shadow != nullptr;
  if (with_shadow) {
    try {
      // Room for one native row at shadow resolution: w blocks of k by k pixels.
      block.resize(static_cast<size_t>(w) * k * k);
    } catch (...) {
      // If this memory cannot be had, the native copy still goes ahead and the shadow is left as
      // it was.
      with_shadow = false;
    }
  }
  const uint16_t set = st.mask_set ? 0x8000 : 0;
  for (int32_t i = 0; i < h; ++i) {
    const uint16_t* src = st.vram + ((sy + i) & 511) * 1024;
    // The whole row is read before any of it is written.
    for (int32_t j = 0; j < w; ++j) line[j] = src[(sx + j) & 1023];
    if (with_shadow) {
      for (int32_t j = 0; j < w; ++j)
        for (int32_t a = 0; a < k; ++a)
          for (int32_t b = 0; b < k; ++b)
            block[(static_cast<size_t>(j) * k + a) * k + b] =
                st.shadow[((k * ((sy + i) & 511) + a) % st.shadow_h) * st.shadow_w +
                          (k * ((sx + j) & 1023) + b) % st.shadow_w];
    }
    int32_t drow = (dy + i) & 511;
    uint16_t* dst = st.vram + drow * 1024;
    for (int32_t j = 0; j < w; ++j) {
      int32_t dcol = (dx + j) & 1023;
      // The native pixel's mask bit decides for its whole shadow block, so both stay in step.
      if (st.mask_check && (dst[dcol] & 0x8000)) continue;
      dst[dcol] = line[j] | set;
      if (with_shadow) {
        for (int32_t a = 0; a < k; ++a)
          for (int32_t b = 0; b < k; ++b)
            st.shadow[((k * drow + a) % st.shadow_h) * st.shadow_w + (k * dcol + b) % st.shadow_w] =
                block[(static_cast<size_t>(j) * k + a) * k + b] | set;
      }
    }
    if (psx_gpu_vram_dirty_enabled()) psx_gpu_vram_dirty_mark_row(drow);
  }
}

// Stores the value as given, without the mask settings, and mirrors it into the shadow.
void sw_raster_poke(int32_t x, int32_t y, uint16_t v) {
  if (!st.vram) return;
  swr::clut_cache_drop(x, y, 1, 1);
  st.vram[(y & 511) * 1024 + (x & 1023)] = v;
  if (psx_gpu_vram_dirty_enabled()) psx_gpu_vram_dirty_mark_row(y & 511);
  shadow_block(x & 1023, y & 511, v);
}

uint16_t sw_raster_vram_read(int32_t x, int32_t y) {
  // Coordinates wrap, so they cannot index outside VRAM; without VRAM the result is 0.
  return st.vram ? st.vram[(y & 511) * 1024 + (x & 1023)] : 0;
}

// Copies tightly packed pixels into VRAM with wrapping, after dropping a cached palette that the
// area touches.
void sw_raster_upload(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* px) {
  if (w <= 0 || h <= 0 || !px || !st.vram) return;
  swr::clut_cache_drop(x, y, w, h);
  // A full-VRAM upload has no wrapping to handle, so one block copy does it, and the whole of VRAM
  // is marked as changed.
  if (x == 0 && y == 0 && w == 1024 && h == 512) {
    std::memcpy(st.vram, px, 1024 * 512 * sizeof(uint16_t));
    psx_gpu_vram_dirty_mark_all();
    if (st.shadow)
      for (int32_t r = 0; r < 512; ++r)
        for (int32_t c = 0; c < 1024; ++c) shadow_block(c, r, px[r * 1024 + c]);
    return;
  }
  for (int32_t i = 0; i < h; ++i) {
    int32_t row = (y + i) & 511;
    const uint16_t* s = px + static_cast<size_t>(i) * w;
    int32_t x0 = x & 1023;
    // Rows that do not cross the right edge are contiguous and can be copied in one go.
    if (x0 + w <= 1024) {
      std::memcpy(st.vram + row * 1024 + x0, s, static_cast<size_t>(w) * sizeof(uint16_t));
    } else {
      for (int32_t j = 0; j < w; ++j) st.vram[row * 1024 + ((x + j) & 1023)] = s[j];
    }
    if (st.shadow)
      for (int32_t j = 0; j < w; ++j) shadow_block((x + j) & 1023, row, s[j]);
    if (psx_gpu_vram_dirty_enabled()) psx_gpu_vram_dirty_mark_row(row);
  }
}

// Reverse of the upload: the output is packed w to a row and must hold w * h pixels. Nothing is
// written if an argument is unusable.
void sw_raster_vram_transfer_out(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t* out) {
  if (w <= 0 || h <= 0 || !out || !st.vram) return;
  if (x == 0 && y == 0 && w == 1024 && h == 512) {
    std::memcpy(out, st.vram, 1024 * 512 * sizeof(uint16_t));
    return;
  }
  for (int32_t i = 0; i < h; ++i) {
    const uint16_t* row = st.vram + ((y + i) & 511) * 1024;
    for (int32_t j = 0; j < w; ++j) out[static_cast<size_t>(i) * w + j] = row[(x + j) & 1023];
  }
}

int32_t sw_raster_render_display(uint32_t* out, int32_t stride, int32_t x, int32_t y, int32_t w,
                                 int32_t h) {
  if (w <= 0 || h <= 0 || !out || !st.vram) return 0;
  for (int32_t i = 0; i < h; ++i) {
    // The stride counts bytes, so the row address is computed on a byte pointer.
    uint32_t* o = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(out) +
                                              static_cast<ptrdiff_t>(stride) * i);
    const uint16_t* row = st.vram + ((y + i) & 511) * 1024;
    int32_t x0 = x & 1023;
    if (x0 + w <= 1024) {
      for (int32_t j = 0; j < w; ++j) o[j] = to_argb(row[x0 + j]);
    } else {
      for (int32_t j = 0; j < w; ++j) o[j] = to_argb(row[(x + j) & 1023]);
    }
  }
  // The pixel count, which differs from the hires version's at scales above 1.
  return w * h;
}

int32_t sw_raster_render_display_hires(uint32_t* out, int32_t stride, int32_t x, int32_t y,
                                       int32_t w, int32_t h) {
  // Without a shadow this gives the native-size picture, so the caller must check the count: 320
  // by 240 returns 76800 here, against 307200 at scale 2.
  if (!st.shadow || st.scale <= 1) return sw_raster_render_display(out, stride, x, y, w, h);
  const int32_t k = st.scale;
  // Computed in 64 bits so that the product is not cut off before the test.
  int64_t total = static_cast<int64_t>(h) * k * k * w;
  if (total <= 0 || !out) return 0;
  for (int32_t i = 0; i < h * k; ++i) {
    uint32_t* o = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(out) +
                                              static_cast<ptrdiff_t>(stride) * i);
    // The double remainder keeps the row in range for negative y too; the columns below do the
    // same.
    int64_t r = ((static_cast<int64_t>(k) * y + i) % st.shadow_h + st.shadow_h) % st.shadow_h;
    const uint16_t* row = st.shadow + r * st.shadow_w;
    for (int32_t j = 0; j < w * k; ++j) {
      int64_t c = ((static_cast<int64_t>(k) * x + j) % st.shadow_w + st.shadow_w) % st.shadow_w;
      o[j] = to_argb(row[c]);
    }
  }
  return static_cast<int32_t>(total);
}
}
