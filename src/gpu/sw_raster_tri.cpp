// Software rasteriser: triangle scan conversion and texturing.
//
// Coverage: rows yt..yb-1 (bottom row excluded); on each row the span runs
// from the left edge's x to the right edge's x, exclusive. Edge x is taken in
// 32.32 fixed point and rounded up, so a pixel whose left edge lies on the
// line belongs to the triangle (top-left rule).
#include <algorithm>
#include <climits>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Gouraud colours along an edge a -> c: whole numbers, a's colour plus
// trunc((y - ya) * (c - a) / (yc - ya)) at row y.
struct ShadeEdge {
  int32_t c0[3], dc[3], y0, den;
  float fc0[3], fdc[3];
};

inline ShadeEdge shade_edge(const Vtx& a, const Vtx& c) {
  ShadeEdge e{};
  e.y0 = a.y;
  e.den = std::max(1, c.y - a.y);
  for (int i = 0; i < 3; ++i) {
    e.c0[i] = static_cast<int32_t>(a.c[i]);
    e.dc[i] = static_cast<int32_t>(c.c[i] - a.c[i]);
    e.fc0[i] = a.c[i];
    e.fdc[i] = c.c[i] - a.c[i];
  }
  return e;
}

inline void shade_at(const ShadeEdge& e, int32_t y, int32_t* out) {
  const int32_t n = y - e.y0;
  if (e.den < (1 << 19)) {
    // The product is exact in single precision and the quotient (at most
    // 31) lies at least 1 / den from any whole number it is not, much more
    // than its rounding error: the truncated single-precision quotient is
    // the integer one.
    for (int i = 0; i < 3; ++i) out[i] = e.c0[i] + e.dc[i] * n / e.den;
  } else {
    const float num = static_cast<float>(n), den = static_cast<float>(e.den);
    for (int i = 0; i < 3; ++i) out[i] = static_cast<int32_t>(e.fc0[i] + static_cast<float>(static_cast<int32_t>((num * e.fdc[i]) / den)));
  }
}

inline int clamp5(int32_t v) { return v < 0 ? 0 : (v > 31 ? 31 : v); }

// A value stepped across a span in 32.32 fixed point. The step is rounded
// up, so a whole-number result is never undershot; the accumulated excess
// (under 2^-21 over 1024 pixels) is far below the 1/den granularity of the
// exact values, so truncation matches the exact interpolation.
struct Fx {
  int64_t cur, step;
  Fx() = default;
  Fx(float a, float b, float den, int32_t n0) {
    constexpr double kOne = 4294967296.0;
    // ceil of a value well inside the int64 range, without a library call.
    const double q = (static_cast<double>(b) - a) * kOne / den;
    step = static_cast<int64_t>(q);
    step += static_cast<double>(step) < q ? 1 : 0;
    cur = static_cast<int64_t>(static_cast<double>(a) * kOne) + step * n0;
  }
  int32_t whole() const { return static_cast<int32_t>(cur >> 32); }
};

// One target of a pass: a pixel at X x of the pass's geometry lands at
// x + dx in the target (targets of one pass differ by whole columns only).
struct Dest {
  swr::Target t;
  int32_t dx;
};

// What a row's source words are computed from.
struct RowSrc {
  EdgeAttr L, R;
  int32_t lc[3], rc[3];  // gouraud: L and R colours as whole numbers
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
  const int32_t n0 = x0 - rs.lx;
  Fx u(rs.L.u, rs.R.u, rs.den, n0), v(rs.L.v, rs.R.v, rs.den, n0);
  const int r = st.tint_r, g = st.tint_g, b = st.tint_b;
  const uint16_t* vram = st.vram;
  const swr::TexSrc src = rs.src;
  const swr::TexWin win = Window ? rs.win : swr::TexWin{255, 0, 255, 0};
  const uint32_t semi_bit = rs.semi_bit;
  if constexpr (Plain || K == TEXTURED) {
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
    Fx cr(rs.L.c[0], rs.R.c[0], rs.den, n0), cg(rs.L.c[1], rs.R.c[1], rs.den, n0),
        cb(rs.L.c[2], rs.R.c[2], rs.den, n0);
    for (int32_t i = 0; i < n; ++i) {
      const uint16_t texel =
          swr::fetch_depth<Depth>(vram, src, win, static_cast<uint32_t>(u.whole()) & 255,
                                  static_cast<uint32_t>(v.whole()) & 255);
      out[i] = swr::texel_word(texel, clamp5(cr.whole()), clamp5(cg.whole()),
                               clamp5(cb.whole()), false, semi_bit);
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

// Gouraud colours of pixels x0 .. x0 + n - 1 of a row, handed to
// put(a, b, word) for each run a .. b - 1 (relative to x0) of one source
// word. False, with nothing put, when the edge colours are not whole 5-bit
// values, or with runs_only when the colour changes every few pixels.
template <class Put>
bool shade_runs(const RowSrc& rs, int32_t x0, int32_t n, bool runs_only, Put put) {
  const float den = rs.den;
  // (Whole colours of 0..31 on both edges: their differences are small.)
  if (!(den < 65536.0f)) return false;
  // The edge colours are whole 5-bit values, so every product
  // f * (R - L) (below 31 * 65536) and the division are exact in float:
  // the colour is L + trunc(f * (R - L) / den). The quotient of |R - L|
  // steps in 32.32 fixed point, its step rounded up: the excess stays
  // below f * 2^-32 < 1 / den, under the distance of any non-whole
  // quotient from the next whole number.
  const uint32_t blend = st.semi_enable ? swr::kBlend : 0;
  const int32_t *L = rs.lc, *R = rs.rc;
  if (L[0] == R[0] && L[1] == R[1] && L[2] == R[2]) {
    // One colour over the whole row.
    const int r = clamp5(L[0]), g = clamp5(L[1]), b = clamp5(L[2]);
    if (n > 0) put(0, n, static_cast<uint32_t>(r | g << 5 | b << 10) | blend);
    return true;
  }
  int32_t base[3], sign[3];
  int64_t acc[3], step[3];
  const int32_t f0 = x0 - rs.lx;
  const int64_t d = static_cast<int64_t>(den);
  int64_t steepest = 0;
  for (int c = 0; c < 3; ++c) {
    base[c] = L[c];
    const int32_t diff = R[c] - base[c];
    sign[c] = diff < 0 ? -1 : 1;
    const int64_t mag = diff < 0 ? -diff : diff;
    step[c] = ((mag << 32) + d - 1) / d;
    acc[c] = step[c] * f0;
    steepest = std::max(steepest, step[c]);
  }
  auto word = [&](const int64_t* a) {
    const int r = clamp5(base[0] + sign[0] * static_cast<int32_t>(a[0] >> 32));
    const int g = clamp5(base[1] + sign[1] * static_cast<int32_t>(a[1] >> 32));
    const int b = clamp5(base[2] + sign[2] * static_cast<int32_t>(a[2] >> 32));
    return static_cast<uint32_t>(r | g << 5 | b << 10) | blend;
  };
  if (n < 16 || steepest > (int64_t(1) << 30)) {
    // Short or steep spans: the colour changes every few pixels.
    if (runs_only) return false;
    for (int32_t i = 0; i < n; ++i) {
      put(i, i + 1, word(acc));
      acc[0] += step[0];
      acc[1] += step[1];
      acc[2] += step[2];
    }
    return true;
  }
  // Runs of one colour: a channel's whole part changes at the first
  // pixel whose accumulator reaches the next multiple of 2^32.
  int32_t next[3];
  auto change_at = [&](int c, int32_t i) {
    if (step[c] == 0) return n;
    const int64_t a = acc[c] + step[c] * i;
    const int64_t gap = (((a >> 32) + 1) << 32) - a;
    const int64_t k = (gap + step[c] - 1) / step[c];
    return static_cast<int32_t>(std::min<int64_t>(i + k, n));
  };
  for (int c = 0; c < 3; ++c) next[c] = change_at(c, 0);
  int32_t i = 0;
  while (i < n) {
    const int32_t e = std::min({next[0], next[1], next[2]});
    const int64_t a[3] = {acc[0] + step[0] * i, acc[1] + step[1] * i, acc[2] + step[2] * i};
    put(i, e, word(a));
    i = e;
    for (int c = 0; c < 3; ++c)
      if (next[c] == i) next[c] = change_at(c, i);
  }
  return true;
}

// Source words of pixels x0 .. x0 + n - 1 of a row.
template <Kind K>
void row_words(const RowSrc& rs, const Tex& tx, int32_t x0, int32_t n, uint32_t* out) {
  const EdgeAttr &L = rs.L, &R = rs.R;
  const float den = rs.den;
  if constexpr (K == SHADED) {
    const uint32_t blend = st.semi_enable ? swr::kBlend : 0;
    if (shade_runs(rs, x0, n, false,
                   [&](int32_t a, int32_t b, uint32_t w) { fill_words(out + a, w, b - a); }))
      return;
    for (int32_t i = 0; i < n; ++i) {
      const float f = static_cast<float>(x0 + i - rs.lx);
      int r = clamp5(static_cast<int32_t>(L.c[0]) +
                     static_cast<int32_t>((f * (R.c[0] - L.c[0])) / den));
      int g = clamp5(static_cast<int32_t>(L.c[1]) +
                     static_cast<int32_t>((f * (R.c[1] - L.c[1])) / den));
      int b = clamp5(static_cast<int32_t>(L.c[2]) +
                     static_cast<int32_t>((f * (R.c[2] - L.c[2])) / den));
      out[i] = static_cast<uint32_t>(r | g << 5 | b << 10) | blend;
    }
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
          r = clamp5(static_cast<int32_t>(lerp(L.c[0], R.c[0], f, den)));
          g = clamp5(static_cast<int32_t>(lerp(L.c[1], R.c[1], f, den)));
          b = clamp5(static_cast<int32_t>(lerp(L.c[2], R.c[2], f, den)));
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

// Texture coordinates along an edge a -> c at row y: edge_attr()'s u and v,
// the edge's terms formed once.
struct UvAt {
  float u, v;
};
struct UvEdge {
  float u, du, v, dv, den;
  int32_t y;
  UvEdge(const Vtx& a, const Vtx& c)
      : u(a.u), du(c.u - a.u), v(a.v), dv(c.v - a.v),
        den(static_cast<float>(std::max(1, c.y - a.y))), y(a.y) {}
  UvAt at(int32_t row) const {
    const float num = static_cast<float>(row - y);
    return UvAt{u + (num * du) / den, v + (num * dv) / den};
  }
};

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
// with Flat. n0 is the first column's distance from the row's left edge.
template <uint32_t Depth, bool Plain, bool Window, bool Flat>
void direct_span(const DirectTex& dt, const UvAt& L, const UvAt& R, float den, int32_t n0,
                 int32_t n, uint16_t* dst) {
  const Fx u(L.u, R.u, den, n0), v(L.v, R.v, den, n0);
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

using DirectSpan = void (*)(const DirectTex&, const UvAt&, const UvAt&, float, int32_t, int32_t,
                            uint16_t*);

template <uint32_t Depth, bool Plain>
DirectSpan direct_span_for(bool window, bool flat) {
  if (window)
    return flat ? direct_span<Depth, Plain, true, true> : direct_span<Depth, Plain, true, false>;
  return flat ? direct_span<Depth, Plain, false, true> : direct_span<Depth, Plain, false, false>;
}

template <bool Plain>
DirectSpan direct_span_for(uint32_t depth, bool window, bool flat) {
  switch (depth) {
    case 2: return direct_span_for<2, Plain>(window, flat);
    case 1: return direct_span_for<1, Plain>(window, flat);
    default: return direct_span_for<0, Plain>(window, flat);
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
  const DirectSpan span = direct_span_for<Plain>(rs.src.depth, window, swr::tex_flat(rs.src));
  const UvEdge a_long(top, bot), a_upper(top, mid), a_lower(mid, bot);
  one_target_rows(d, mid, e_long, e_upper, e_lower, y0, y1, [&](const RowSpan& r) {
    const UvAt al = a_long.at(r.y), as = (r.upper ? a_upper : a_lower).at(r.y);
    const float den = static_cast<float>(r.rx == r.lx ? 1 : r.rx - r.lx);
    span(dt, r.long_left ? al : as, r.long_left ? as : al, den, r.xs - r.lx, r.xe - r.xs,
         t.buf + static_cast<size_t>(r.y) * t.width + d.dx + r.xs);
  });
}

// Pixels xs .. xe - 1 of a gouraud row into one row of one target.
void shaded_row(const RowSrc& rs, uint16_t* row, int32_t xs, int32_t xe) {
  auto put = [&](int32_t s, int32_t e, uint32_t w) {
    swr::write_const(row + xs + s, static_cast<uint16_t>(w), e - s);
  };
  if (shade_runs(rs, xs, xe - xs, true, put)) return;
  uint32_t words[swr::kChunk];
  for (int32_t c = xs; c < xe; c += swr::kChunk) {
    const int32_t n = std::min(swr::kChunk, xe - c);
    row_words<SHADED>(rs, Tex{}, c, n, words);
    swr::write_span(row + c, words, n);
  }
}

#if defined(__SSE2__)
// shade_at() of the three channels at once, the quotients in single
// precision: for an edge shade_at() divides as integers they are the
// integer ones (its comment says why), for the others its own.
struct ShadeVec {
  __m128i c0;
  __m128 dc, den;
  int32_t y0;
  explicit ShadeVec(const ShadeEdge& e)
      : c0(_mm_setr_epi32(e.c0[0], e.c0[1], e.c0[2], 0)),
        dc(_mm_setr_ps(e.fdc[0], e.fdc[1], e.fdc[2], 0.0f)),
        den(_mm_set1_ps(static_cast<float>(e.den))),
        y0(e.y0) {}
  __m128i at(int32_t y) const {
    const __m128 num = _mm_set1_ps(static_cast<float>(y - y0));
    return _mm_add_epi32(c0, _mm_cvttps_epi32(_mm_div_ps(_mm_mul_ps(num, dc), den)));
  }
};

// The 15-bit colour of three channels, each clamped to 0..31.
inline uint16_t colour15(__m128i c) {
  const __m128i ch = _mm_min_epi16(_mm_max_epi16(_mm_packs_epi32(c, c), _mm_setzero_si128()),
                                   _mm_set1_epi16(31));
  const __m128i m = _mm_madd_epi16(ch, _mm_setr_epi16(1, 32, 1024, 0, 0, 0, 0, 0));
  return static_cast<uint16_t>(_mm_cvtsi128_si32(_mm_add_epi32(m, _mm_shuffle_epi32(m, 1))));
}
#endif

// Rows y0 .. y1 - 1 of a gouraud triangle into one target: scan()'s rows
// for that case, a row of one colour written at once.
void shaded_rows(const Dest& d, const Vtx& mid, const Edge& e_long, const Edge& e_upper,
                 const Edge& e_lower, const ShadeEdge& c_long, const ShadeEdge& c_upper,
                 const ShadeEdge& c_lower, int32_t y0, int32_t y1) {
  const swr::Target& t = d.t;
  RowSrc rs{};
#if defined(__SSE2__)
  const ShadeVec v_long(c_long), v_upper(c_upper), v_lower(c_lower);
#endif
  one_target_rows(d, mid, e_long, e_upper, e_lower, y0, y1, [&](const RowSpan& r) {
    uint16_t* row = t.buf + static_cast<size_t>(r.y) * t.width + d.dx;
    const int32_t span = r.rx == r.lx ? 1 : r.rx - r.lx;
    int32_t cl[4], cs[4];
#if defined(__SSE2__)
    const __m128i vl = v_long.at(r.y), vs = (r.upper ? v_upper : v_lower).at(r.y);
    if ((_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(vl, vs))) & 7) == 7 && span < 65536) {
      // One colour over the row (shade_runs' first case).
      swr::write_const(row + r.xs, colour15(vl), r.xe - r.xs);
      return;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(cl), vl);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(cs), vs);
#else
    shade_at(c_long, r.y, cl);
    shade_at(r.upper ? c_upper : c_lower, r.y, cs);
    if (cl[0] == cs[0] && cl[1] == cs[1] && cl[2] == cs[2] && span < 65536) {
      swr::write_const(row + r.xs,
                       static_cast<uint16_t>(clamp5(cl[0]) | clamp5(cl[1]) << 5 | clamp5(cl[2]) << 10),
                       r.xe - r.xs);
      return;
    }
#endif
    const int32_t* lc = r.long_left ? cl : cs;
    const int32_t* rc = r.long_left ? cs : cl;
    for (int i = 0; i < 3; ++i) {
      rs.lc[i] = lc[i];
      rs.rc[i] = rc[i];
      rs.L.c[i] = static_cast<float>(lc[i]);
      rs.R.c[i] = static_cast<float>(rc[i]);
    }
    rs.den = static_cast<float>(span);
    rs.lx = r.lx;
    shaded_row(rs, row, r.xs, r.xe);
  });
}

// Scan conversion of one triangle into one or two targets. With
// one_by_one each pixel is fetched and written before the next is fetched
// (the primitive draws over its own texture).
template <Kind K>
void scan(const Dest* d, int nd, Vtx v[3], uint16_t flat, const Tex& tx, bool one_by_one) {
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
    rs.plain = tx.raw != 0 || (K == TEXTURED && st.tint_r == 16 && st.tint_g == 16 &&
                               st.tint_b == 16);
  }
  ShadeEdge c_long{}, c_upper{}, c_lower{};
  if constexpr (K == SHADED) {
    c_long = shade_edge(top, bot);
    c_upper = shade_edge(top, mid);
    c_lower = shade_edge(mid, bot);
    if (nd == 1)
      return shaded_rows(d[0], mid, e_long, e_upper, e_lower, c_long, c_upper, c_lower, y_start,
                         y_end);
  }
  if constexpr (K == TEXTURED || K == SHADED_TEXTURED) {
    if (nd == 1 && !one_by_one && !tx.filter && !tx.persp && !st.semi_enable && !st.mask_check &&
        (K == TEXTURED || rs.plain)) {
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
      if constexpr (K == SHADED) {
        int32_t cl[3], cs[3];
        shade_at(c_long, y, cl);
        shade_at(upper ? c_upper : c_lower, y, cs);
        const bool long_left = xl_long <= xl_short;
        for (int i = 0; i < 3; ++i) {
          rs.lc[i] = long_left ? cl[i] : cs[i];
          rs.rc[i] = long_left ? cs[i] : cl[i];
          rs.L.c[i] = static_cast<float>(rs.lc[i]);
          rs.R.c[i] = static_cast<float>(rs.rc[i]);
        }
      } else {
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
        if constexpr (K == SHADED) {
          // Long runs of one colour go straight to the targets: a gouraud
          // word is its colour, blended exactly while semi-transparency is
          // on, as write_const writes it.
          auto put = [&](int32_t s, int32_t e, uint32_t w) {
            for (int i = 0; i < nd; ++i) {
              if (!(mask >> i & 1)) continue;
              const int32_t s0 = std::max(a + s, xs[i]), s1 = std::min(a + e, xe[i]);
              if (s0 < s1) swr::write_const(row[i] + s0, static_cast<uint16_t>(w), s1 - s0);
            }
          };
          if (shade_runs(rs, a, b - a, true, put)) return;
        }
        // Affine texels of one tint into one target without blending or
        // the mask check: written as they are made.
        const bool direct = (K == TEXTURED || (K == SHADED_TEXTURED && rs.plain)) && !tx.filter &&
                            !tx.persp && !one_by_one && !st.semi_enable && !st.mask_check &&
                            (mask & (mask - 1)) == 0;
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

void set_channels15(Vtx& v, uint16_t c) {
  v.c[0] = static_cast<float>(c & 31);
  v.c[1] = static_cast<float>((c >> 5) & 31);
  v.c[2] = static_cast<float>((c >> 10) & 31);
}

void set_channels24(Vtx& v, uint32_t c) {
  v.c[0] = static_cast<float>((c & 255) >> 3);
  v.c[1] = static_cast<float>(((c >> 8) & 255) >> 3);
  v.c[2] = static_cast<float>(((c >> 16) & 255) >> 3);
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
  set_channels15(v[0], c0);
  set_channels15(v[1], c1);
  set_channels15(v[2], c2);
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
