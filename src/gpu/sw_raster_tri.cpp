// Software rasteriser: triangle scan conversion and texturing.
//
// Coverage: rows yt..yb-1 (bottom row excluded); on each row the span runs
// from the left edge's x to the right edge's x, exclusive. Edge x is taken in
// 32.32 fixed point and rounded up, so a pixel whose left edge lies on the
// line belongs to the triangle (top-left rule).
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "gpu/line_walk.h"
#include "gpu/sw_raster.h"
#include "gpu/sw_raster_internal.h"
#include "gpu/uv_bounds.h"

using swr::st;

namespace {

enum Kind { FLAT, SHADED, TEXTURED, SHADED_TEXTURED };

struct Vtx {
  int32_t x, y;
  float u, v;     // texture coordinates
  float c[3];     // 5-bit colour channels
  float w;        // perspective weight
};

struct Tex {
  uint32_t texpage, clut_x, clut_y;
  int raw;
  bool filter, persp;
  float offset;  // bilinear sample offset
};

struct Edge {
  int64_t slope;  // 32.32
  int32_t xa, ya, dy;
};

inline Edge make_edge(const Vtx& a, const Vtx& c) {
  Edge e{0, a.x, a.y, c.y - a.y};
  if (e.dy > 0) {
    int64_t dx = static_cast<int64_t>(c.x) - a.x;
    int64_t bias = dx > 0 ? e.dy - 1 : (dx < 0 ? -(e.dy - 1) : 0);
    e.slope = (dx * (int64_t(1) << 32) + bias) / e.dy;
  }
  return e;
}

inline int32_t edge_x(const Edge& e, int32_t y) {
  return e.xa + static_cast<int32_t>((e.slope * (y - e.ya) + 0xFFFFF800LL) >> 32);
}

// Attributes along an edge at row y, at t = (y - ya) / max(1, yc - ya).
// Products are formed before the division so that whole-number steps stay
// exact in single precision.
struct EdgeAttr {
  float u, v, c[3], q, uq, vq;
};

inline float lerp(float a, float b, float num, float den) { return a + (num * (b - a)) / den; }

// Perspective terms only with perspective, colours of shaded-textured
// triangles only when they modulate.
template <Kind K>
inline EdgeAttr edge_attr(const Vtx& a, const Vtx& c, int32_t y, bool persp, bool colours) {
  EdgeAttr r{};
  const float num = static_cast<float>(y - a.y);
  const float den = static_cast<float>(std::max(1, c.y - a.y));
  if constexpr (K == SHADED_TEXTURED) {
    if (colours)
      for (int i = 0; i < 3; ++i) r.c[i] = lerp(a.c[i], c.c[i], num, den);
  }
  if constexpr (K == TEXTURED || K == SHADED_TEXTURED) {
    r.u = lerp(a.u, c.u, num, den);
    r.v = lerp(a.v, c.v, num, den);
    if (persp) {
      r.q = lerp(a.w, c.w, num, den);
      r.uq = lerp(a.u * a.w, c.u * c.w, num, den);
      r.vq = lerp(a.v * a.w, c.v * c.w, num, den);
    }
  }
  return r;
}

inline int clamp5(int32_t v) { return v < 0 ? 0 : (v > 31 ? 31 : v); }
inline int clamp8(int32_t v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// Vertex attributes as the console interpolates them: each one (the three
// 8-bit colour channels, u, v) is a plane over the triangle, its slopes per
// pixel in x and y taken in 20.12 fixed point (truncated), evaluated from
// the first vertex with half a unit added; the whole part is the value.
// Texture coordinates of a dithered polygon start at the vertex's value
// itself (no half unit): a stretched texture then keeps its last texel in
// the last column and row. Colours are then dithered (when dithering is on)
// and brought to 5 bits.
// Above scale 1 the slopes are the console's per VRAM pixel (20.12,
// truncated) and a target pixel takes the plane at its fractional VRAM
// position, floored: the first target pixel of each VRAM pixel gets the
// console's value. Where a slope over the scale is not a whole 20.12 step
// the plane is stepped in 32.32 (fx_*): the slope over the scale rounded
// down, and the start raised by half of 1/scale of a 20.12 step, which
// keeps every floor exact over any span of the target.
enum { kAttrR, kAttrG, kAttrB, kAttrU, kAttrV, kAttrs };
struct AttrPlane {
  int64_t base[kAttrs];  // 20.12 value at (xo, yo), the half unit included
  int64_t gx[kAttrs], gy[kAttrs];  // 20.12 slopes a target pixel (exact only)
  int64_t fx_base[kAttrs], fx_gx[kAttrs], fx_gy[kAttrs];  // the same in 32.32
  int32_t xo, yo;
  int32_t scale;  // target pixels per VRAM pixel (the dither cell size)
  bool dither;
  bool exact;  // the slopes a target pixel are whole 20.12 steps
};

inline int64_t floor_div(int64_t a, int64_t b) { return a >= 0 ? a / b : -((b - 1 - a) / b); }

inline AttrPlane attr_plane(const Vtx v[3], int32_t scale, bool uv_half) {
  AttrPlane p{};
  p.xo = v[0].x;
  p.yo = v[0].y;
  p.scale = scale < 1 ? 1 : scale;
  p.dither = st.dither != 0;
  const int64_t n = p.scale;
  const int64_t x1 = v[1].x - v[0].x, y1 = v[1].y - v[0].y, x2 = v[2].x - v[0].x,
                y2 = v[2].y - v[0].y;
  const int64_t den = x1 * y2 - x2 * y1;
  int64_t sx[kAttrs] = {}, sy[kAttrs] = {};  // slopes a VRAM pixel
  p.exact = true;
  for (int i = 0; i < kAttrs; ++i) {
    auto at = [i](const Vtx& w) {
      return static_cast<int64_t>(i == kAttrU ? w.u : (i == kAttrV ? w.v : w.c[i]));
    };
    const int64_t c0 = at(v[0]), a = at(v[1]) - c0, b = at(v[2]) - c0;
    p.base[i] = (c0 << 12) + (i < kAttrU || uv_half ? 0x800 : 0);
    if (den != 0) {
      sx[i] = (a * y2 - b * y1) * 4096 * n / den;
      sy[i] = (b * x1 - a * x2) * 4096 * n / den;
    }
    p.exact = p.exact && sx[i] % n == 0 && sy[i] % n == 0;
  }
  const int64_t bias = p.exact ? 0 : (int64_t(1) << 19) / n;
  for (int i = 0; i < kAttrs; ++i) {
    p.gx[i] = sx[i] / n;
    p.gy[i] = sy[i] / n;
    p.fx_base[i] = p.base[i] * (int64_t(1) << 20) + bias;
    p.fx_gx[i] = floor_div(sx[i] * (int64_t(1) << 20), n);
    p.fx_gy[i] = floor_div(sy[i] * (int64_t(1) << 20), n);
  }
  return p;
}

// The dither offset of target pixel (x, y) under a plane (0 without
// dithering).
inline int32_t dither_at(const AttrPlane& p, int32_t x, int32_t y) {
  return p.dither ? kGpuDitherOffsets[(y / p.scale) & 3][(x / p.scale) & 3] : 0;
}

// The 32-bit lanes of plane_span(): the three channels' values in fixed
// point of sh fraction bits, at the span's first pixel and a pixel on. With
// whole 20.12 steps (sh 12) the lanes are stepped; otherwise (sh 20, the
// 32.32 values shifted) each group of pixels starts again from the exact
// value, which keeps every lane within a few units of it, inside the margin
// the plane's raised start leaves (scales up to 4).
struct SpanLanes {
  int64_t c[3];          // lane values at the first pixel
  int32_t g[3];          // lane steps a pixel
  int64_t f[3], fg[3];   // 32.32 values at the first pixel and steps (reseed)
  int32_t sh;
  bool reseed;
};

#if defined(__x86_64__)
bool have_avx2() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
  }();
  return have;
}

// plane_span()'s lanes sixteen pixels at a time with AVX2, for spans whose
// values fit 32-bit lanes: L the channels' lanes (Reseed: L.reseed), dpat the row's dither offsets from it (period pixels repeating, period +
// 16 of them), Clamp false when no value leaves 0..255. Each channel's
// pixels 0..7 and 8..15 are packed to 16 bits within the 128-bit halves,
// which puts pixels 0-3, 8-11, 4-7, 12-15 in its quarters: the dither
// offsets are taken in that order and the words put back in order once.
template <bool Pixels, bool Clamp, bool Reseed>
__attribute__((target("avx2"))) void plane_lanes_avx2(const SpanLanes& L, int32_t n, const int16_t* dpat,
                                                      int32_t period, bool one, uint32_t* out, uint16_t* px,
                                                      uint16_t set, uint32_t blend) {
  const __m256i steps = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  // Each channel's lanes for pixels k .. k + 7 and k + 8 .. k + 15 (named
  // values: arrays of them end up in memory), from the first one's value.
  auto ramp = [&](int i) __attribute__((target("avx2"))) {
    return _mm256_mullo_epi32(steps, _mm256_set1_epi32(L.g[i]));
  };
  const __m256i rr = ramp(0), gr = ramp(1), br = ramp(2);
  const __m256i r8 = _mm256_set1_epi32(8 * L.g[0]), g8 = _mm256_set1_epi32(8 * L.g[1]),
                b8 = _mm256_set1_epi32(8 * L.g[2]);
  const __m256i rs = _mm256_add_epi32(r8, r8), gs = _mm256_add_epi32(g8, g8), bs = _mm256_add_epi32(b8, b8);
  __m256i r0 = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(L.c[0])), rr), r1 = _mm256_add_epi32(r0, r8);
  __m256i g0 = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(L.c[1])), gr), g1 = _mm256_add_epi32(g0, g8);
  __m256i b0 = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(L.c[2])), br), b1 = _mm256_add_epi32(b0, b8);
  // 32.32 values of the next group's first pixel, for inexact lanes.
  int64_t ra = L.f[0], ga = L.f[1], ba = L.f[2];
  const __m256i zero = _mm256_setzero_si256(), top = _mm256_set1_epi16(255);
  const __m256i mark = _mm256_set1_epi16(static_cast<int16_t>(set));
  auto dither = [&](int32_t at) __attribute__((target("avx2"))) {
    return _mm256_permute4x64_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(dpat + at)), 0xD8);
  };
  const __m256i d16 = dither(0);
  auto channel = [&](__m256i& a, __m256i& b, const __m256i st, const __m256i d) __attribute__((target("avx2"))) {
    constexpr int kSh = Reseed ? 20 : 12;
    __m256i v = _mm256_adds_epi16(_mm256_packs_epi32(_mm256_srai_epi32(a, kSh), _mm256_srai_epi32(b, kSh)), d);
    if constexpr (!Reseed) {
      a = _mm256_add_epi32(a, st);
      b = _mm256_add_epi32(b, st);
    }
    if constexpr (Clamp) v = _mm256_min_epi16(_mm256_max_epi16(v, zero), top);
    return _mm256_srli_epi16(v, 3);
  };
  // The words of the next sixteen pixels, in order.
  auto sixteen = [&](const __m256i d) __attribute__((target("avx2"))) {
    const __m256i r = channel(r0, r1, rs, d), g = channel(g0, g1, gs, d), b = channel(b0, b1, bs, d);
    const __m256i w = _mm256_or_si256(_mm256_or_si256(r, _mm256_slli_epi16(g, 5)), _mm256_slli_epi16(b, 10));
    return _mm256_permute4x64_epi64(w, 0xD8);
  };
  auto put = [&](const __m256i w, void* dst) __attribute__((target("avx2"))) {
    if constexpr (Pixels) {
      _mm256_storeu_si256(static_cast<__m256i*>(dst), _mm256_or_si256(w, mark));
    } else {
      const __m256i bits = _mm256_set1_epi32(static_cast<int32_t>(blend));
      _mm256_storeu_si256(static_cast<__m256i*>(dst),
                          _mm256_or_si256(bits, _mm256_cvtepu16_epi32(_mm256_castsi256_si128(w))));
      _mm256_storeu_si256(static_cast<__m256i*>(dst) + 1,
                          _mm256_or_si256(bits, _mm256_cvtepu16_epi32(_mm256_extracti128_si256(w, 1))));
    }
  };
  auto at = [&](int32_t i) __attribute__((target("avx2"))) -> void* { return Pixels ? static_cast<void*>(px + i) : static_cast<void*>(out + i); };
  int32_t k = 0, phase = 0;
  auto next_d = [&]() __attribute__((target("avx2"))) {
    if (one) return d16;
    const __m256i d = dither(phase);
    phase += 16;
    while (phase >= period) phase -= period;
    return d;
  };
  auto reseed = [&]() __attribute__((target("avx2"))) {
    if constexpr (!Reseed) return;
    r0 = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(ra >> 12)), rr);
    g0 = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(ga >> 12)), gr);
    b0 = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(ba >> 12)), br);
    r1 = _mm256_add_epi32(r0, r8);
    g1 = _mm256_add_epi32(g0, g8);
    b1 = _mm256_add_epi32(b0, b8);
    ra += 16 * L.fg[0];
    ga += 16 * L.fg[1];
    ba += 16 * L.fg[2];
  };
  for (; k + 16 <= n; k += 16) {
    reseed();
    put(sixteen(next_d()), at(k));
  }
  // The last pixels: a group of sixteen made apart, its first ones kept.
  if (k < n) {
    reseed();
    alignas(32) uint16_t tp[16];
    alignas(32) uint32_t to[16];
    put(sixteen(next_d()), Pixels ? static_cast<void*>(tp) : static_cast<void*>(to));
    for (; k < n; ++k) {
      if constexpr (Pixels)
        px[k] = tp[k & 15];
      else
        out[k] = to[k & 15];
    }
  }
}
#endif

// Source words of pixels x0 .. x0 + n - 1 of row y of a gouraud triangle
// into out, or with Pixels the pixels themselves (each word with the mask
// bit set, what write_span() makes of it without semi-transparency and the
// mask check) into px.
// Eight pixels at a time when every value of the span fits 32-bit lanes
// (the values are linear along the row, so both ends fitting is enough):
// each channel's two lane groups shifted and packed to 16 bits with
// saturation, dithered with a saturating add (a value past 16 bits stays
// past 0..255 either way) and clamped give the 64-bit path's words exactly.
template <bool Pixels>
void plane_span(const AttrPlane& p, int32_t x0, int32_t y, int32_t n, uint32_t* out, uint16_t* px, uint16_t set) {
  const uint32_t blend = !Pixels && st.semi_enable ? swr::kBlend : 0;
  // A channel's 32.32 value at the span's first pixel (inexact lanes and
  // the pixel-by-pixel path only: exact lanes start from the 20.12 plane).
  auto start32 = [&](int i) { return p.fx_base[i] + p.fx_gx[i] * (x0 - p.xo) + p.fx_gy[i] * (y - p.yo); };
  const int8_t* drow = kGpuDitherOffsets[(y / p.scale) & 3];
  // The dither offsets of the row repeat every 4 * scale pixels: at scales
  // 1 and 2 every group of eight pixels sees the same ones.
  constexpr int32_t kMaxPeriod = 64;
  const int32_t period = 4 * p.scale;
  int32_t k = 0;
#if defined(__SSE2__)
  SpanLanes L{};
  L.sh = p.exact ? 12 : 20;
  L.reseed = !p.exact;
  int64_t e[3];  // lane values at the last pixel
  for (int i = 0; i < 3; ++i) {
    if (p.exact) {
      L.c[i] = p.base[i] + p.gx[i] * (x0 - p.xo) + p.gy[i] * (y - p.yo);
      L.g[i] = static_cast<int32_t>(p.gx[i]);
      e[i] = L.c[i] + p.gx[i] * (n - 1);
    } else {
      L.f[i] = start32(i);
      L.fg[i] = p.fx_gx[i];
      L.c[i] = L.f[i] >> 12;
      L.g[i] = static_cast<int32_t>(p.fx_gx[i] >> 12);
      e[i] = (L.f[i] + p.fx_gx[i] * (n - 1)) >> 12;
    }
  }
  auto fits = [](int64_t v) { return v >= -(int64_t(1) << 30) && v < (int64_t(1) << 30); };
  bool lanes = (p.exact || p.scale <= 4) && n >= 8 && x0 >= 0 && period <= kMaxPeriod;
  for (int i = 0; i < 3 && lanes; ++i) {
    const int64_t g = p.exact ? p.gx[i] : p.fx_gx[i] >> 12;
    lanes = fits(L.c[i]) && fits(e[i]) && fits(g * 16);
  }
  if (lanes) {
    // Without dithering, or at scales 1 and 2, one group of offsets serves
    // every eight pixels.
    const bool one = !p.dither || period <= 8;
    alignas(16) int16_t dpat[kMaxPeriod + 16];
    if (!p.dither) {
      std::memset(dpat, 0, 16 * sizeof dpat[0]);
    } else if (period <= 8) {
      const int32_t sh = p.scale == 2 ? 1 : 0;
      for (int32_t m = 0; m < 8; ++m) dpat[m] = drow[((x0 + m) >> sh) & 3];
      std::memcpy(dpat + 8, dpat, 8 * sizeof dpat[0]);
    } else {
      for (int32_t m = 0; m < period + 16; ++m) dpat[m] = drow[((x0 + m) / p.scale) & 3];
    }
    // Each channel's lanes for pixels k .. k + 3 and k + 4 .. k + 7, stepped
    // by eight pixels (kept in named values: arrays of them end up in memory).
    auto lanes_at = [&](int i, int32_t c0, __m128i& lo, __m128i& hi, __m128i& step) {
      const int32_t g = L.g[i];
      lo = _mm_setr_epi32(c0, c0 + g, c0 + 2 * g, c0 + 3 * g);
      hi = _mm_add_epi32(lo, _mm_set1_epi32(4 * g));
      step = _mm_set1_epi32(8 * g);
    };
    __m128i r0, r1, rs, g0, g1, gs, b0, b1, bs;
    int64_t acc[3] = {L.f[0], L.f[1], L.f[2]};  // 32.32 values of the next group's first pixel
    auto seed = [&](const int32_t* c0) {
      lanes_at(kAttrR, c0[0], r0, r1, rs);
      lanes_at(kAttrG, c0[1], g0, g1, gs);
      lanes_at(kAttrB, c0[2], b0, b1, bs);
    };
    const int32_t first[3] = {static_cast<int32_t>(L.c[0]), static_cast<int32_t>(L.c[1]),
                              static_cast<int32_t>(L.c[2])};
    seed(first);
    // Inexact lanes start each group of eight again from its exact value.
    auto reseed = [&]() {
      if (!L.reseed) return;
      const int32_t c0[3] = {static_cast<int32_t>(acc[0] >> 12), static_cast<int32_t>(acc[1] >> 12),
                             static_cast<int32_t>(acc[2] >> 12)};
      for (int i = 0; i < 3; ++i) acc[i] += 8 * L.fg[i];
      seed(c0);
    };
    const __m128i shv = _mm_cvtsi32_si128(L.sh);
    const __m128i zero = _mm_setzero_si128(), top = _mm_set1_epi16(255);
    const __m128i mark = _mm_set1_epi16(static_cast<int16_t>(set));
    // The clamp to 0..255 is left out when every value of the span, its
    // dither offset added, stays inside (both ends of each channel do:
    // whole parts 4 .. 252 with dithering, 0 .. 255 without).
    const int64_t c_lo = p.dither ? int64_t(4) << L.sh : 0, c_hi = int64_t(p.dither ? 253 : 256) << L.sh;
    bool inside = true;
    for (int i = 0; i < 3; ++i) inside = inside && L.c[i] >= c_lo && L.c[i] < c_hi && e[i] >= c_lo && e[i] < c_hi;
#if defined(__x86_64__)
    if (n >= 16 && have_avx2()) {
      auto run = [&](auto clamp, auto reseed) {
        plane_lanes_avx2<Pixels, decltype(clamp)::value, decltype(reseed)::value>(L, n, dpat, period, one, out,
                                                                                    px, set, blend);
      };
      if (L.reseed)
        inside ? run(std::false_type{}, std::true_type{}) : run(std::true_type{}, std::true_type{});
      else
        inside ? run(std::false_type{}, std::false_type{}) : run(std::true_type{}, std::false_type{});
      return;
    }
#endif
    // One channel of eight pixels brought to 5 bits, its lanes stepped.
    auto channel = [&](auto clamp, __m128i& lo, __m128i& hi, const __m128i step, const __m128i d) {
      const __m128i v = _mm_adds_epi16(_mm_packs_epi32(_mm_sra_epi32(lo, shv), _mm_sra_epi32(hi, shv)), d);
      lo = _mm_add_epi32(lo, step);
      hi = _mm_add_epi32(hi, step);
      if constexpr (decltype(clamp)::value)
        return _mm_srli_epi16(_mm_min_epi16(_mm_max_epi16(v, zero), top), 3);
      else
        return _mm_srli_epi16(v, 3);
    };
    // The words of the next eight pixels (without the mask or blend bit).
    auto eight_of = [&](auto clamp, const __m128i d) {
      const __m128i r = channel(clamp, r0, r1, rs, d), g = channel(clamp, g0, g1, gs, d),
                    b = channel(clamp, b0, b1, bs, d);
      return _mm_or_si128(_mm_or_si128(r, _mm_slli_epi16(g, 5)), _mm_slli_epi16(b, 10));
    };
    // Eight pixels (Pixels) or source words at dst.
    auto put = [&](const __m128i w, void* dst) {
      if constexpr (Pixels) {
        _mm_storeu_si128(static_cast<__m128i*>(dst), _mm_or_si128(w, mark));
      } else {
        const __m128i bits = _mm_set1_epi32(static_cast<int32_t>(blend));
        _mm_storeu_si128(static_cast<__m128i*>(dst), _mm_or_si128(bits, _mm_unpacklo_epi16(w, zero)));
        _mm_storeu_si128(static_cast<__m128i*>(dst) + 1, _mm_or_si128(bits, _mm_unpackhi_epi16(w, zero)));
      }
    };
    auto at = [&](int32_t i) -> void* { return Pixels ? static_cast<void*>(px + i) : static_cast<void*>(out + i); };
    int32_t phase = 0;
    const __m128i d8 = _mm_load_si128(reinterpret_cast<const __m128i*>(dpat));
    auto groups = [&](auto clamp) {
      auto eight = [&](const __m128i d) {
        reseed();
        return eight_of(clamp, d);
      };
      if (one) {
        for (; k + 8 <= n; k += 8) put(eight(d8), at(k));
      } else {
        for (; k + 8 <= n; k += 8) {
          put(eight(_mm_loadu_si128(reinterpret_cast<const __m128i*>(dpat + phase))), at(k));
          phase += 8;
          if (phase >= period) phase -= period;
        }
      }
      // The last pixels: a group of eight made apart, its first ones kept.
      if (k < n) {
        alignas(16) uint16_t tp[8];
        alignas(16) uint32_t to[8];
        put(eight(one ? d8 : _mm_loadu_si128(reinterpret_cast<const __m128i*>(dpat + phase))),
            Pixels ? static_cast<void*>(tp) : static_cast<void*>(to));
        for (; k < n; ++k) {
          if constexpr (Pixels)
            px[k] = tp[k & 7];
          else
            out[k] = to[k & 7];
        }
      }
    };
    if (inside)
      groups(std::false_type{});
    else
      groups(std::true_type{});
    return;
  }
#endif
  int64_t f[3] = {start32(0), start32(1), start32(2)};
  for (; k < n; ++k) {
    const int32_t d = p.dither ? drow[((x0 + k) / p.scale) & 3] : 0;
    uint32_t w = blend;
    for (int i = 0; i < 3; ++i) {
      int64_t v = (f[i] >> 32) + d;
      v = v < 0 ? 0 : (v > 255 ? 255 : v);
      w |= static_cast<uint32_t>(v >> 3) << (5 * i);
      f[i] += p.fx_gx[i];
    }
    if constexpr (Pixels)
      px[k] = static_cast<uint16_t>(w | set);
    else
      out[k] = w;
  }
}

void plane_words(const AttrPlane& p, int32_t x0, int32_t y, int32_t n, uint32_t* out) {
  plane_span<false>(p, x0, y, n, out, nullptr, 0);
}

// A value stepped across a span in 32.32 fixed point.
struct Fx {
  int64_t cur, step;
  int32_t whole() const { return static_cast<int32_t>(cur >> 32); }
};

// Attribute i from pixel (x, y) on along the row.
Fx plane_fx(const AttrPlane& p, int i, int32_t x, int32_t y) {
  Fx f;
  f.cur = p.fx_base[i] + p.fx_gx[i] * (x - p.xo) + p.fx_gy[i] * (y - p.yo);
  f.step = p.fx_gx[i];
  return f;
}

// Source word of a texel modulated by 8-bit channels (128 neutral): each
// channel texel * colour / 128, dithered by d at 8-bit precision and
// saturated; a texel of 0 is transparent.
inline uint32_t texel_word8(uint16_t texel, int32_t r, int32_t g, int32_t b, int32_t d,
                            uint32_t semi_bit) {
  if (texel == 0) return swr::kSkip;
  auto ch = [d](int32_t t, int32_t c) {
    int32_t v = ((t * c) >> 4) + d;
    v = v < 0 ? 0 : (v > 255 ? 255 : v);
    return static_cast<uint32_t>(v >> 3);
  };
  const uint32_t c = ch(texel & 31, r) | ch((texel >> 5) & 31, g) << 5 |
                     ch((texel >> 10) & 31, b) << 10 | (texel & 0x8000u);
  return c | ((texel & semi_bit) << 2);
}

// One target of a pass: a pixel at X x of the pass's geometry lands at
// x + dx in the target (targets of one pass differ by whole columns only).
struct Dest {
  swr::Target t;
  int32_t dx;
};

// What a row's source words are computed from.
struct RowSrc {
  EdgeAttr L, R;
  const AttrPlane* plane;  // the attribute planes, at row y
  int32_t y;
  float den;
  int32_t lx;
  swr::TexSrc src;
  swr::TexWin win;
  uint32_t semi_bit;  // 0x8000 while semi-transparency is on
  bool plain;         // textured pixels not modulated (raw, or a neutral tint)
  // Set: the span's pixels go straight to this row of the one target (no
  // semi-transparency, no mask check), not into source words.
  uint16_t* direct;
};

// Textured span without filter or perspective: texture coordinates (and
// the colours of shaded-textured spans) advance by fixed steps. Colours
// apply unless Plain; the window masks apply only with Window (without one
// they are the identity).
template <Kind K, uint32_t Depth, bool Plain, bool Window>
void affine_span(const RowSrc& rs, int32_t x0, int32_t n, uint32_t* out) {
  Fx u = plane_fx(*rs.plane, kAttrU, x0, rs.y), v = plane_fx(*rs.plane, kAttrV, x0, rs.y);
  const int r = st.tint_r, g = st.tint_g, b = st.tint_b;
  const uint16_t* vram = st.vram;
  const swr::TexSrc src = rs.src;
  const swr::TexWin win = Window ? rs.win : swr::TexWin{255, 0, 255, 0};
  const uint32_t semi_bit = rs.semi_bit;
  if (!Plain && K == TEXTURED && rs.plane->dither) {
    // One tint, dithered pixel by pixel.
    const AttrPlane& p = *rs.plane;
    for (int32_t i = 0; i < n; ++i) {
      const uint16_t texel =
          swr::fetch_depth<Depth>(vram, src, win, static_cast<uint32_t>(u.whole()) & 255,
                                  static_cast<uint32_t>(v.whole()) & 255);
      out[i] = texel_word8(texel, r, g, b, dither_at(p, x0 + i, rs.y), semi_bit);
      u.cur += u.step;
      v.cur += v.step;
    }
  } else if constexpr (Plain || K == TEXTURED) {
    // One tint over the span: the texels are fetched, then turned into
    // words together.
    // Only bits 32..39 of the coordinates are looked at: moved to the top,
    // they step modulo 2^64 alike and come out with one shift.
    uint64_t uc = static_cast<uint64_t>(u.cur) << 24, vc = static_cast<uint64_t>(v.cur) << 24;
    const uint64_t us = static_cast<uint64_t>(u.step) << 24, vs = static_cast<uint64_t>(v.step) << 24;
    uint16_t texels[swr::kChunk];
#pragma GCC unroll 4
    for (int32_t i = 0; i < n; ++i) {
      texels[i] = swr::fetch_depth<Depth>(vram, src, win, static_cast<uint32_t>(uc >> 56),
                                          static_cast<uint32_t>(vc >> 56));
      uc += us;
      vc += vs;
    }
    if (rs.direct)
      swr::texel_pixels(texels, n, r, g, b, Plain, rs.direct);
    else
      swr::texel_words(texels, n, r, g, b, Plain, semi_bit, out);
  } else {
    const AttrPlane& p = *rs.plane;
    Fx cr = plane_fx(p, kAttrR, x0, rs.y), cg = plane_fx(p, kAttrG, x0, rs.y),
       cb = plane_fx(p, kAttrB, x0, rs.y);
    for (int32_t i = 0; i < n; ++i) {
      const uint16_t texel =
          swr::fetch_depth<Depth>(vram, src, win, static_cast<uint32_t>(u.whole()) & 255,
                                  static_cast<uint32_t>(v.whole()) & 255);
      out[i] = texel_word8(texel, clamp8(cr.whole()), clamp8(cg.whole()), clamp8(cb.whole()),
                           dither_at(p, x0 + i, rs.y), semi_bit);
      u.cur += u.step;
      v.cur += v.step;
      cr.cur += cr.step;
      cg.cur += cg.step;
      cb.cur += cb.step;
    }
  }
}

template <Kind K, uint32_t Depth>
void affine_words(const RowSrc& rs, int32_t x0, int32_t n, uint32_t* out) {
  const bool window = (rs.win.and_u & rs.win.and_v) != 255 || (rs.win.or_u | rs.win.or_v) != 0;
  if (rs.plain)
    return window ? affine_span<K, Depth, true, true>(rs, x0, n, out)
                  : affine_span<K, Depth, true, false>(rs, x0, n, out);
  return window ? affine_span<K, Depth, false, true>(rs, x0, n, out)
                : affine_span<K, Depth, false, false>(rs, x0, n, out);
}

// n copies of one source word.
inline void fill_words(uint32_t* out, uint32_t w, int32_t n) {
  int32_t i = 0;
#if defined(__SSE2__)
  const __m128i v = _mm_set1_epi32(static_cast<int32_t>(w));
  for (; i + 4 <= n; i += 4) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
#endif
  for (; i < n; ++i) out[i] = w;
}

// Source words of pixels x0 .. x0 + n - 1 of a row.
template <Kind K>
void row_words(const RowSrc& rs, const Tex& tx, int32_t x0, int32_t n, uint32_t* out) {
  const EdgeAttr &L = rs.L, &R = rs.R;
  const float den = rs.den;
  if constexpr (K == SHADED) {
    plane_words(*rs.plane, x0, rs.y, n, out);
  } else {
    if (!tx.filter && !tx.persp) {
      switch (rs.src.depth) {
        case 2: return affine_words<K, 2>(rs, x0, n, out);
        case 1: return affine_words<K, 1>(rs, x0, n, out);
        default: return affine_words<K, 0>(rs, x0, n, out);
      }
    }
    for (int32_t i = 0; i < n; ++i) {
      const float f = static_cast<float>(x0 + i - rs.lx);
      float u = lerp(L.u, R.u, f, den), vv = lerp(L.v, R.v, f, den);
      if (tx.persp) {
        float q = lerp(L.q, R.q, f, den);
        if (q > 1e-12f) {
          u = lerp(L.uq, R.uq, f, den) / q;
          vv = lerp(L.vq, R.vq, f, den) / q;
        }
      }
      uint16_t texel;
      if (tx.filter)
        texel = swr::fetch_bilinear(u + tx.offset, vv + tx.offset, tx.texpage, tx.clut_x,
                                    tx.clut_y);
      else
        texel = swr::fetch(rs.src, static_cast<uint32_t>(static_cast<int32_t>(u)) & 255,
                           static_cast<uint32_t>(static_cast<int32_t>(vv)) & 255);
      int r = st.tint_r, g = st.tint_g, b = st.tint_b;
      if constexpr (K == SHADED_TEXTURED) {
        if (!rs.plain) {
          out[i] = texel_word8(texel, clamp8(static_cast<int32_t>(lerp(L.c[0], R.c[0], f, den))),
                               clamp8(static_cast<int32_t>(lerp(L.c[1], R.c[1], f, den))),
                               clamp8(static_cast<int32_t>(lerp(L.c[2], R.c[2], f, den))),
                               dither_at(*rs.plane, x0 + i, rs.y), rs.semi_bit);
          continue;
        }
      }
      out[i] = swr::texel_word(texel, r, g, b, rs.plain, rs.semi_bit);
    }
  }
}

// edge_x() row after row from row y on.
struct EdgeWalk {
  uint64_t acc, step;
  int32_t xa;
  EdgeWalk(const Edge& e, int32_t y)
      : acc(static_cast<uint64_t>(e.slope) * static_cast<uint64_t>(static_cast<int64_t>(y - e.ya)) +
            0xFFFFF800ull),
        step(static_cast<uint64_t>(e.slope)),
        xa(e.xa) {}
  int32_t x() const { return xa + static_cast<int32_t>(static_cast<int64_t>(acc) >> 32); }
  void next() { acc += step; }
};

// A row of one_target_rows(): its span lx .. rx - 1 between the edges,
// clipped to xs .. xe - 1 (not empty), and which edge is on the left.
struct RowSpan {
  int32_t y, lx, rx, xs, xe;
  bool upper, long_left;
};

// Rows y0 .. y1 - 1 of a triangle into one target as scan() walks them:
// each row whose clipped span is not empty is marked dirty and handed to
// row(RowSpan).
template <class Row>
void one_target_rows(const Dest& d, const Vtx& mid, const Edge& e_long, const Edge& e_upper,
                     const Edge& e_lower, int32_t y0, int32_t y1, Row row) {
  const swr::Target& t = d.t;
  const int32_t dx = d.dx;
  const int32_t lo = std::max(t.clip_l, 0), hi = std::min(t.clip_r + 1, t.width);
  const bool dirty = swr::dirty_rows(t);
  EdgeWalk w_long(e_long, y0), w_upper(e_upper, y0), w_lower(e_lower, std::max(y0, mid.y));
  for (int32_t y = y0; y < y1; ++y) {
    const bool upper = y < mid.y;
    EdgeWalk& w_short = upper ? w_upper : w_lower;
    const int32_t xl_long = w_long.x(), xl_short = w_short.x();
    w_long.next();
    w_short.next();
    const int32_t lx = std::min(xl_long, xl_short), rx = std::max(xl_long, xl_short);
    const int32_t xs = std::max(lx + dx, lo) - dx, xe = std::min(rx + dx, hi) - dx;
    if (xs >= xe) continue;
    if (dirty) psx_gpu_vram_dirty_mark_row(y);
    row(RowSpan{y, lx, rx, xs, xe, upper, xl_long <= xl_short});
  }
}

// What the direct rows of a textured triangle read and write with.
struct DirectTex {
  const uint16_t* vram;
  swr::TexSrc src;
  swr::FlatTex flat;
  swr::TexWin win;
  const void* paint;  // the swr::TexelPixels of the triangle's Plain
};

// The pixels of n columns of a row straight into dst: the row's part of
// affine_span() and texel_pixels() in one, the texels read by fetch_flat()
// with Flat, from pixel (x0, y) on.
template <uint32_t Depth, bool Plain, bool Window, bool Flat>
void direct_span(const DirectTex& dt, const AttrPlane& p, int32_t x0, int32_t y, int32_t n,
                 uint16_t* dst) {
  const Fx u = plane_fx(p, kAttrU, x0, y), v = plane_fx(p, kAttrV, x0, y);
  const swr::TexWin win = Window ? dt.win : swr::TexWin{255, 0, 255, 0};
  const auto& paint = *static_cast<const swr::TexelPixels<Plain>*>(dt.paint);
  // As in affine_span: the whole parts' low 8 bits at the top.
  uint64_t uc = static_cast<uint64_t>(u.cur) << 24, vc = static_cast<uint64_t>(v.cur) << 24;
  const uint64_t us = static_cast<uint64_t>(u.step) << 24, vs = static_cast<uint64_t>(v.step) << 24;
  uint16_t texels[swr::kChunk];
  for (int32_t c = 0; c < n; c += swr::kChunk) {
    const int32_t m = std::min(swr::kChunk, n - c);
#pragma GCC unroll 4
    for (int32_t i = 0; i < m; ++i) {
      const uint32_t tu = static_cast<uint32_t>(uc >> 56), tv = static_cast<uint32_t>(vc >> 56);
      if constexpr (Flat)
        texels[i] = swr::fetch_flat<Depth>(dt.flat, win, tu, tv);
      else
        texels[i] = swr::fetch_depth<Depth>(dt.vram, dt.src, win, tu, tv);
      uc += us;
      vc += vs;
    }
    paint(texels, m, dst + c);
  }
}

using DirectSpan = void (*)(const DirectTex&, const AttrPlane&, int32_t, int32_t, int32_t,
                            uint16_t*);

#if defined(__x86_64__)
// Texels of pixels k .. k + 7 of a row of a source tex_flat() holds for, at
// a time, with the vector unit's gathers: the coordinates are stepped in
// 32-bit lanes (only bits 12..19 of their 20.12 values are looked at, and
// lanes wrapping modulo 2^32 keep those exact), each texel read as the
// aligned pair of VRAM (or CLUT cache) pixels holding it and its half taken
// (a pair never reaches past the end of its array). u and v: the 20.12
// values at the first pixel, gu and gv their steps a pixel; writes
// n rounded up to eight texels.
template <uint32_t Depth, bool Window>
__attribute__((target("avx2"))) void flat_texels_avx2(const DirectTex& dt, uint32_t u, uint32_t gu,
                                                      uint32_t v, uint32_t gv, int32_t n,
                                                      uint16_t* out) {
  const __m256i steps = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  __m256i uc = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(u)),
                                _mm256_mullo_epi32(steps, _mm256_set1_epi32(static_cast<int32_t>(gu))));
  __m256i vc = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(v)),
                                _mm256_mullo_epi32(steps, _mm256_set1_epi32(static_cast<int32_t>(gv))));
  const __m256i us = _mm256_set1_epi32(static_cast<int32_t>(8 * gu));
  const __m256i vs = _mm256_set1_epi32(static_cast<int32_t>(8 * gv));
  const __m256i au = _mm256_set1_epi32(static_cast<int32_t>(Window ? dt.win.and_u & 255 : 255));
  const __m256i av = _mm256_set1_epi32(static_cast<int32_t>(Window ? dt.win.and_v & 255 : 255));
  const __m256i ou = _mm256_set1_epi32(static_cast<int32_t>(Window ? dt.win.or_u : 0));
  const __m256i ov = _mm256_set1_epi32(static_cast<int32_t>(Window ? dt.win.or_v : 0));
  const __m256i one = _mm256_set1_epi32(1), low = _mm256_set1_epi32(0xFFFF);
  const uint16_t* vram = dt.vram;
  const __m256i page = _mm256_set1_epi32(static_cast<int32_t>(dt.src.page_y * 1024 + dt.src.base_x));
  const __m256i clut_x = _mm256_set1_epi32(static_cast<int32_t>(dt.src.clut_x));
  // The 16-bit pixels at offsets a of base.
#define TW_PIXELS_AT(base, a)                                                                      \
  _mm256_and_si256(                                                                                \
      _mm256_srlv_epi32(                                                                           \
          _mm256_i32gather_epi32(reinterpret_cast<const int*>(base), _mm256_srli_epi32(a, 1), 4), \
          _mm256_slli_epi32(_mm256_and_si256(a, one), 4)),                                         \
      low)
  for (int32_t k = 0; k < n; k += 8) {
    __m256i tu = _mm256_and_si256(_mm256_srli_epi32(uc, 12), au);
    __m256i tv = _mm256_and_si256(_mm256_srli_epi32(vc, 12), av);
    if constexpr (Window) {
      tu = _mm256_or_si256(tu, ou);
      tv = _mm256_or_si256(tv, ov);
    }
    uc = _mm256_add_epi32(uc, us);
    vc = _mm256_add_epi32(vc, vs);
    const __m256i row = _mm256_add_epi32(page, _mm256_slli_epi32(tv, 10));
    __m256i t;
    if constexpr (Depth == 2) {
      t = TW_PIXELS_AT(vram, _mm256_add_epi32(row, tu));
    } else {
      constexpr int kShift = Depth == 1 ? 1 : 2;  // texels a pixel: 2 or 4
      const __m256i word = TW_PIXELS_AT(vram, _mm256_add_epi32(row, _mm256_srli_epi32(tu, kShift)));
      const __m256i part = _mm256_and_si256(tu, _mm256_set1_epi32((1 << kShift) - 1));
      const __m256i index = _mm256_and_si256(_mm256_srlv_epi32(word, _mm256_slli_epi32(part, 4 - kShift)),
                                             _mm256_set1_epi32(Depth == 1 ? 255 : 15));
      t = TW_PIXELS_AT(dt.src.clut_line, _mm256_add_epi32(clut_x, index));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k),
                     _mm_packus_epi32(_mm256_castsi256_si128(t), _mm256_extracti128_si256(t, 1)));
  }
#undef TW_PIXELS_AT
}

// direct_span() of a flat source read by flat_texels_avx2().
template <uint32_t Depth, bool Plain, bool Window>
__attribute__((target("avx2"))) void direct_span_avx2(const DirectTex& dt, const AttrPlane& p, int32_t x0,
                                                      int32_t y, int32_t n, uint16_t* dst) {
  auto at = [&](int i) {
    return static_cast<uint32_t>(p.base[i] + p.gx[i] * (x0 - p.xo) + p.gy[i] * (y - p.yo));
  };
  const uint32_t gu = static_cast<uint32_t>(p.gx[kAttrU]), gv = static_cast<uint32_t>(p.gx[kAttrV]);
  uint32_t u = at(kAttrU), v = at(kAttrV);
  const auto& paint = *static_cast<const swr::TexelPixels<Plain>*>(dt.paint);
  alignas(16) uint16_t texels[swr::kChunk];
  for (int32_t c = 0; c < n; c += swr::kChunk) {
    const int32_t m = std::min(swr::kChunk, n - c);
    flat_texels_avx2<Depth, Window>(dt, u, gu, v, gv, m, texels);
    u += static_cast<uint32_t>(m) * gu;
    v += static_cast<uint32_t>(m) * gv;
    paint(texels, m, dst + c);
  }
}

#endif

// exact: the plane's slopes a target pixel are whole 20.12 steps (the
// vector unit's lanes step them).
template <uint32_t Depth, bool Plain>
DirectSpan direct_span_for(bool window, bool flat, bool exact) {
#if defined(__x86_64__)
  if (flat && exact && have_avx2())
    return window ? direct_span_avx2<Depth, Plain, true> : direct_span_avx2<Depth, Plain, false>;
#endif
  if (window)
    return flat ? direct_span<Depth, Plain, true, true> : direct_span<Depth, Plain, true, false>;
  return flat ? direct_span<Depth, Plain, false, true> : direct_span<Depth, Plain, false, false>;
}

template <bool Plain>
DirectSpan direct_span_for(uint32_t depth, bool window, bool flat, bool exact) {
  switch (depth) {
    case 2: return direct_span_for<2, Plain>(window, flat, exact);
    case 1: return direct_span_for<1, Plain>(window, flat, exact);
    default: return direct_span_for<0, Plain>(window, flat, exact);
  }
}

// Rows y0 .. y1 - 1 of an affine textured triangle of one tint (no filter,
// no perspective) into one target, without semi-transparency or the mask
// check and not over its own texture: scan()'s rows for that case, the
// pixels written as they are made.
template <bool Plain>
void direct_textured_rows(const Dest& d, const Vtx& top, const Vtx& mid, const Vtx& bot,
                          const Edge& e_long, const Edge& e_upper, const Edge& e_lower, int32_t y0,
                          int32_t y1, const RowSrc& rs) {
  const swr::Target& t = d.t;
  const swr::TexelPixels<Plain> paint(st.tint_r, st.tint_g, st.tint_b);
  const DirectTex dt{st.vram, rs.src, swr::flat_tex(st.vram, rs.src), rs.win, &paint};
  const bool window =
      (rs.win.and_u & rs.win.and_v) != 255 || (rs.win.or_u | rs.win.or_v) != 0;
  const DirectSpan span = direct_span_for<Plain>(rs.src.depth, window, swr::tex_flat(rs.src), rs.plane->exact);
  one_target_rows(d, mid, e_long, e_upper, e_lower, y0, y1, [&](const RowSpan& r) {
    span(dt, *rs.plane, r.xs, r.y, r.xe - r.xs, t.buf + static_cast<size_t>(r.y) * t.width + d.dx + r.xs);
  });
}

// Scan conversion of one triangle into one or two targets. With
// one_by_one each pixel is fetched and written before the next is fetched
// (the primitive draws over its own texture).
template <Kind K>
void scan(const Dest* d, int nd, Vtx v[3], uint16_t flat, const Tex& tx, bool one_by_one) {
  AttrPlane plane{};
  // A textured polygon is dithered when it is modulated (not raw).
  if constexpr (K != FLAT) plane = attr_plane(v, d[0].t.scale, K == SHADED || !st.dither || tx.raw);
  std::sort(v, v + 3, [](const Vtx& a, const Vtx& b) { return a.y < b.y; });
  const Vtx &top = v[0], &mid = v[1], &bot = v[2];
  if (top.y >= bot.y) return;
  const Edge e_long = make_edge(top, bot), e_upper = make_edge(top, mid),
             e_lower = make_edge(mid, bot);
  int32_t ys[2] = {0, 0}, ye[2] = {0, 0};
  int32_t y_start = INT32_MAX, y_end = INT32_MIN;
  for (int i = 0; i < nd; ++i) {
    const swr::Target& t = d[i].t;
    ys[i] = std::max({top.y, t.clip_t, 0});
    ye[i] = std::min({bot.y, t.clip_b + 1, t.height});
    y_start = std::min(y_start, ys[i]);
    y_end = std::max(y_end, ye[i]);
  }
  RowSrc rs{};
  if constexpr (K == TEXTURED || K == SHADED_TEXTURED) {
    rs.src = swr::tex_src(tx.texpage, tx.clut_x, tx.clut_y);
    rs.win = swr::tex_win();
    rs.semi_bit = st.semi_enable ? 0x8000 : 0;
    // A neutral tint leaves texels as they are, unless the dither applies
    // (modulated polygons are dithered).
    rs.plain = tx.raw != 0 || (K == TEXTURED && st.tint_r == 128 && st.tint_g == 128 &&
                               st.tint_b == 128 && !st.dither);
  }
  rs.plane = &plane;
  if constexpr (K == TEXTURED || K == SHADED_TEXTURED) {
    if (nd == 1 && !one_by_one && !tx.filter && !tx.persp && !st.semi_enable && !st.mask_check &&
        (rs.plain || (K == TEXTURED && !st.dither))) {
      if (rs.plain)
        direct_textured_rows<true>(d[0], top, mid, bot, e_long, e_upper, e_lower, y_start, y_end,
                                   rs);
      else
        direct_textured_rows<false>(d[0], top, mid, bot, e_long, e_upper, e_lower, y_start,
                                    y_end, rs);
      return;
    }
  }
  const int32_t chunk = one_by_one ? 1 : swr::kChunk;
  uint32_t words[swr::kChunk];
  for (int32_t y = y_start; y < y_end; ++y) {
    bool upper = y < mid.y;
    int32_t xl_long = edge_x(e_long, y);
    int32_t xl_short = upper ? edge_x(e_upper, y) : edge_x(e_lower, y);
    int32_t lx = std::min(xl_long, xl_short), rx = std::max(xl_long, xl_short);
    int32_t xs[2] = {0, 0}, xe[2] = {0, 0};
    uint16_t* row[2] = {nullptr, nullptr};
    bool on[2] = {false, false};
    for (int i = 0; i < nd; ++i) {
      const swr::Target& t = d[i].t;
      if (y < ys[i] || y >= ye[i]) continue;
      xs[i] = std::max({lx + d[i].dx, t.clip_l, 0}) - d[i].dx;
      xe[i] = std::min({rx + d[i].dx, t.clip_r + 1, t.width}) - d[i].dx;
      if (xs[i] >= xe[i]) continue;
      on[i] = true;
      row[i] = t.buf + static_cast<size_t>(y) * t.width + d[i].dx;
      swr::mark_dirty(t, y);
    }
    if (!on[0] && !on[1]) continue;
    if constexpr (K == FLAT) {
      for (int i = 0; i < nd; ++i)
        if (on[i]) swr::write_const(row[i] + xs[i], flat, xe[i] - xs[i]);
      continue;
    } else {
      rs.y = y;
      if constexpr (K != SHADED) {
        const bool colours = !rs.plain;
        EdgeAttr al = edge_attr<K>(top, bot, y, tx.persp, colours);
        EdgeAttr as = upper ? edge_attr<K>(top, mid, y, tx.persp, colours)
                            : edge_attr<K>(mid, bot, y, tx.persp, colours);
        rs.L = xl_long <= xl_short ? al : as;
        rs.R = xl_long <= xl_short ? as : al;
      }
      rs.den = static_cast<float>(rx == lx ? 1 : rx - lx);
      rs.lx = lx;
      // Pixels a .. b - 1 into the targets in mask, a chunk of source words
      // at a time.
      auto emit = [&](int32_t a, int32_t b, unsigned mask) {
        // Affine texels of one tint into one target without blending or
        // the mask check: written as they are made.
        const bool direct = ((K == TEXTURED && !st.dither) || rs.plain) && K != SHADED &&
                            !tx.filter && !tx.persp && !one_by_one && !st.semi_enable &&
                            !st.mask_check && (mask & (mask - 1)) == 0;
        if constexpr (K == SHADED) {
          // One target without blending or the mask check: the pixels
          // written as they are made.
          if (!st.semi_enable && !st.mask_check && (mask & (mask - 1)) == 0) {
            const uint16_t set = st.mask_set ? 0x8000 : 0;
            plane_span<true>(*rs.plane, a, y, b - a, nullptr, row[mask == 1 ? 0 : 1] + a, set);
            return;
          }
        }
        for (int32_t c = a; c < b; c += chunk) {
          const int32_t n = std::min(chunk, b - c);
          if (direct) {
            // One target: its span is a .. b.
            rs.direct = row[mask == 1 ? 0 : 1] + c;
            row_words<K>(rs, tx, c, n, words);
            rs.direct = nullptr;
            continue;
          }
          row_words<K>(rs, tx, c, n, words);
          for (int i = 0; i < nd; ++i) {
            if (!(mask >> i & 1)) continue;
            const int32_t s0 = std::max(c, xs[i]), s1 = std::min(c + n, xe[i]);
            if (s0 < s1) swr::write_span(row[i] + s0, words + (s0 - c), s1 - s0);
          }
        }
      };
      if (nd == 2 && on[0] && on[1] && xs[0] <= xe[1] && xs[1] <= xe[0]) {
        emit(std::min(xs[0], xs[1]), std::max(xe[0], xe[1]), 3);
      } else {
        for (int i = 0; i < nd; ++i)
          if (on[i]) emit(xs[i], xe[i], 1u << i);
      }
    }
  }
}

int32_t round_fixed(int32_t scale, int32_t value) {
  int64_t p = static_cast<int64_t>(scale) * value;
  return p >= 0 ? static_cast<int32_t>((p + 0x8000) >> 16)
                : -static_cast<int32_t>((0x8000 - p) >> 16);
}

// True when the triangle's VRAM pixels may land on its own texture or CLUT.
template <Kind K>
bool draws_over_texture(const Vtx v[3], const Tex& tx) {
  if constexpr (K == FLAT || K == SHADED) {
    return false;
  } else {
    const int32_t x0 = std::max(std::min({v[0].x, v[1].x, v[2].x}), st.area_l);
    const int32_t x1 = std::min(std::max({v[0].x, v[1].x, v[2].x}), st.area_r);
    const int32_t y0 = std::max(std::min({v[0].y, v[1].y, v[2].y}), st.area_t);
    const int32_t y1 = std::min(std::max({v[0].y, v[1].y, v[2].y}), st.area_b);
    if (x0 > x1 || y0 > y1) return false;
    return swr::texture_overlaps(swr::tex_src(tx.texpage, tx.clut_x, tx.clut_y), x0, y0, x1, y1);
  }
}

// Runs the VRAM pass, the shadow pass and the wide-surface pass of one
// triangle. The surface pass shares the source words of the VRAM pass (scale
// 1) or of the shadow pass when its vertices are theirs moved by whole
// columns: no stretch, and at scale 1 no precise vertices.
template <Kind K>
void draw(Vtx v[3], uint16_t flat, Tex tx) {
  const int32_t k = st.scale;
  const bool wide = st.wide_cur != nullptr;
  // The classification is asked once per triangle, and only for a surface.
  const bool stretch = wide && !st.precise_active && swr::wide_stretch_applies();
  const int32_t o = wide ? swr::wide_origin() : 0;
  bool wide_done = !wide;
  if (st.vram) {
    Vtx a[3] = {v[0], v[1], v[2]};
    tx.offset = 0.484375f;
    const bool over_texture = draws_over_texture<K>(v, tx);
    Dest d[2] = {{swr::vram_target(), 0}, {}};
    int nd = 1;
    if (!wide_done && !stretch && k == 1 && !st.precise_active && !over_texture) {
      d[nd++] = Dest{swr::wide_target(), o};
      wide_done = true;
    }
    scan<K>(d, nd, a, flat, tx, over_texture);
  }
  if (st.shadow) {
    Vtx a[3] = {v[0], v[1], v[2]};
    for (int i = 0; i < 3; ++i) {
      if (st.precise_active) {
        a[i].x = round_fixed(k, st.px[i]);
        a[i].y = round_fixed(k, st.py[i]);
      } else {
        a[i].x = k * v[i].x;
        a[i].y = k * v[i].y;
      }
    }
    tx.offset = 0.5f / static_cast<float>(k) - 0.015625f;
    Dest d[2] = {{swr::shadow_target(), 0}, {}};
    int nd = 1;
    if (!wide_done && !stretch) {
      d[nd++] = Dest{swr::wide_target(), k * o};
      wide_done = true;
    }
    scan<K>(d, nd, a, flat, tx, false);
  }
  if (!wide_done) {
    // The wide surface alone: native X shifted by the surface origin,
    // stretched for classified backdrops; precise vertices are never
    // stretched.
    Vtx a[3] = {v[0], v[1], v[2]};
    for (int i = 0; i < 3; ++i) {
      if (st.precise_active) {
        a[i].x = round_fixed(k, st.px[i]) + k * o;
        a[i].y = round_fixed(k, st.py[i]);
      } else {
        a[i].x = k * (o + swr::wide_stretch_x(v[i].x, stretch));
        a[i].y = k * v[i].y;
      }
    }
    tx.offset = 0.5f / static_cast<float>(k) - 0.015625f;
    const Dest d{swr::wide_target(), 0};
    scan<K>(&d, 1, a, flat, tx, false);
  }
}

void end_triangle() {
  st.shade_valid = 0;
  st.precise_active = 0;
  st.persp_active = 0;
}

Vtx vtx(int32_t x, int32_t y) {
  Vtx v{};
  v.x = x;
  v.y = y;
  v.w = 1.0f;
  return v;
}

// 8-bit channels: the GP0 colour word noted for the triangle, else the
// 15-bit colour's channels moved up.
void set_channels_shaded(Vtx& v, uint16_t c, int i) {
  if (st.shade_valid) {
    const uint32_t w = st.shade[i];
    v.c[0] = static_cast<float>(w & 255);
    v.c[1] = static_cast<float>((w >> 8) & 255);
    v.c[2] = static_cast<float>((w >> 16) & 255);
    return;
  }
  v.c[0] = static_cast<float>((c & 31) << 3);
  v.c[1] = static_cast<float>(((c >> 5) & 31) << 3);
  v.c[2] = static_cast<float>(((c >> 10) & 31) << 3);
}

void set_channels24(Vtx& v, uint32_t c) {
  v.c[0] = static_cast<float>(c & 255);
  v.c[1] = static_cast<float>((c >> 8) & 255);
  v.c[2] = static_cast<float>((c >> 16) & 255);
}

// Shared set-up of the two textured kinds; false when the triangle is
// degenerate (collinear vertices draw nothing).
bool textured_setup(Vtx v[3], Tex& tx, uint16_t clut_x, uint16_t clut_y, uint16_t texpage,
                    int raw) {
  int64_t a = static_cast<int64_t>(v[1].x - v[0].x) * (v[2].y - v[0].y);
  int64_t b = static_cast<int64_t>(v[2].x - v[0].x) * (v[1].y - v[0].y);
  if (a == b) return false;
  tx.texpage = texpage;
  tx.clut_x = clut_x;
  tx.clut_y = clut_y;
  tx.raw = raw;
  tx.filter = st.filter_effective != 0;
  tx.persp = st.persp_active != 0;
  if (tx.persp)
    for (int i = 0; i < 3; ++i) v[i].w = st.pw[i];
  if (tx.filter) {
    const int32_t xs[3] = {v[0].x, v[1].x, v[2].x}, ys[3] = {v[0].y, v[1].y, v[2].y};
    const int32_t us[3] = {static_cast<int32_t>(v[0].u), static_cast<int32_t>(v[1].u),
                           static_cast<int32_t>(v[2].u)};
    const int32_t vs[3] = {static_cast<int32_t>(v[0].v), static_cast<int32_t>(v[1].v),
                           static_cast<int32_t>(v[2].v)};
    UvBounds ub = uvb::triangle(xs, ys, us, vs, tx.persp);
    swr::set_uv_clamp(ub.u_min, ub.v_min, ub.u_max, ub.v_max);
  }
  return true;
}

}  // namespace

extern "C" {

void sw_raster_draw_triangle_flat(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2,
                                  int32_t y2, uint16_t color) {
  Vtx v[3] = {vtx(x0, y0), vtx(x1, y1), vtx(x2, y2)};
  draw<FLAT>(v, color, Tex{});
  end_triangle();
}

void sw_raster_draw_triangle_shaded(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1,
                                    uint16_t c1, int32_t x2, int32_t y2, uint16_t c2) {
  Vtx v[3] = {vtx(x0, y0), vtx(x1, y1), vtx(x2, y2)};
  set_channels_shaded(v[0], c0, 0);
  set_channels_shaded(v[1], c1, 1);
  set_channels_shaded(v[2], c2, 2);
  draw<SHADED>(v, 0, Tex{});
  end_triangle();
}

void sw_raster_draw_triangle_textured(int32_t x0, int32_t y0, int32_t u0, int32_t v0, int32_t x1,
                                      int32_t y1, int32_t u1, int32_t v1, int32_t x2, int32_t y2,
                                      int32_t u2, int32_t v2, uint16_t clut_x, uint16_t clut_y,
                                      uint16_t texpage) {
  Vtx v[3] = {vtx(x0, y0), vtx(x1, y1), vtx(x2, y2)};
  v[0].u = static_cast<float>(u0);
  v[0].v = static_cast<float>(v0);
  v[1].u = static_cast<float>(u1);
  v[1].v = static_cast<float>(v1);
  v[2].u = static_cast<float>(u2);
  v[2].v = static_cast<float>(v2);
  Tex tx{};
  if (textured_setup(v, tx, clut_x, clut_y, texpage, st.raw)) draw<TEXTURED>(v, 0, tx);
  end_triangle();
}

void sw_raster_draw_triangle_shaded_textured(int32_t x0, int32_t y0, int32_t u0, int32_t v0,
                                             uint32_t c0, int32_t x1, int32_t y1, int32_t u1,
                                             int32_t v1, uint32_t c1, int32_t x2, int32_t y2,
                                             int32_t u2, int32_t v2, uint32_t c2, uint16_t clut_x,
                                             uint16_t clut_y, uint16_t texpage, int32_t raw) {
  Vtx v[3] = {vtx(x0, y0), vtx(x1, y1), vtx(x2, y2)};
  v[0].u = static_cast<float>(u0);
  v[0].v = static_cast<float>(v0);
  v[1].u = static_cast<float>(u1);
  v[1].v = static_cast<float>(v1);
  v[2].u = static_cast<float>(u2);
  v[2].v = static_cast<float>(v2);
  set_channels24(v[0], c0);
  set_channels24(v[1], c1);
  set_channels24(v[2], c2);
  Tex tx{};
  if (textured_setup(v, tx, clut_x, clut_y, texpage, raw)) draw<SHADED_TEXTURED>(v, 0, tx);
  end_triangle();
}
}
