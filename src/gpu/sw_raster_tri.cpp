// Software rasteriser: triangle scan conversion and texturing.
//
// Coverage: rows yt..yb-1 (bottom row excluded); on each row the span runs
// from the left edge's x to the right edge's x, exclusive. Edge x is taken in
// 32.32 fixed point and rounded up, so a pixel whose left edge lies on the
// line belongs to the triangle (top-left rule).
#include <algorithm>
#include <cmath>
#include <cstdint>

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

template <Kind K>
inline EdgeAttr edge_attr(const Vtx& a, const Vtx& c, int32_t y) {
  EdgeAttr r{};
  const float num = static_cast<float>(y - a.y);
  const float den = static_cast<float>(std::max(1, c.y - a.y));
  if constexpr (K == SHADED) {
    for (int i = 0; i < 3; ++i)
      r.c[i] = a.c[i] + static_cast<float>(static_cast<int32_t>((num * (c.c[i] - a.c[i])) / den));
  }
  if constexpr (K == SHADED_TEXTURED) {
    for (int i = 0; i < 3; ++i) r.c[i] = lerp(a.c[i], c.c[i], num, den);
  }
  if constexpr (K == TEXTURED || K == SHADED_TEXTURED) {
    r.u = lerp(a.u, c.u, num, den);
    r.v = lerp(a.v, c.v, num, den);
    r.q = lerp(a.w, c.w, num, den);
    r.uq = lerp(a.u * a.w, c.u * c.w, num, den);
    r.vq = lerp(a.v * a.w, c.v * c.w, num, den);
  }
  return r;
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
    step = static_cast<int64_t>(std::ceil((static_cast<double>(b) - a) * kOne / den));
    cur = static_cast<int64_t>(static_cast<double>(a) * kOne) + step * n0;
  }
  int32_t whole() const { return static_cast<int32_t>(cur >> 32); }
};

template <Kind K>
inline void affine_span(uint16_t* row, int32_t xs, int32_t xe, int32_t n0, const EdgeAttr& L,
                        const EdgeAttr& R, float den, const Tex& tx);

template <Kind K>
void scan(const swr::Target& t, Vtx v[3], uint16_t flat, const Tex& tx) {
  std::sort(v, v + 3, [](const Vtx& a, const Vtx& b) { return a.y < b.y; });
  const Vtx &top = v[0], &mid = v[1], &bot = v[2];
  if (top.y >= bot.y) return;
  const Edge e_long = make_edge(top, bot), e_upper = make_edge(top, mid),
             e_lower = make_edge(mid, bot);
  int32_t y_start = std::max({top.y, t.clip_t, 0});
  int32_t y_end = std::min({bot.y, t.clip_b + 1, t.height});
  for (int32_t y = y_start; y < y_end; ++y) {
    bool upper = y < mid.y;
    int32_t xl_long = edge_x(e_long, y);
    int32_t xl_short = upper ? edge_x(e_upper, y) : edge_x(e_lower, y);
    int32_t lx = std::min(xl_long, xl_short), rx = std::max(xl_long, xl_short);
    int32_t xs = std::max({lx, t.clip_l, 0});
    int32_t xe = std::min({rx, t.clip_r + 1, t.width});
    if (xs >= xe) continue;
    uint16_t* row = t.buf + static_cast<size_t>(y) * t.width;
    swr::mark_dirty(t, y);
    if constexpr (K == FLAT) {
      for (int32_t x = xs; x < xe; ++x) swr::write_pixel(row + x, flat);
      continue;
    } else {
      EdgeAttr al = edge_attr<K>(top, bot, y);
      EdgeAttr as = upper ? edge_attr<K>(top, mid, y) : edge_attr<K>(mid, bot, y);
      const EdgeAttr& L = xl_long <= xl_short ? al : as;
      const EdgeAttr& R = xl_long <= xl_short ? as : al;
      const float den = static_cast<float>(rx == lx ? 1 : rx - lx);
      if constexpr (K == TEXTURED || K == SHADED_TEXTURED) {
        if (!tx.filter && !tx.persp) {
          affine_span<K>(row, xs, xe, xs - lx, L, R, den, tx);
          continue;
        }
      }
      for (int32_t x = xs; x < xe; ++x) {
        const float n = static_cast<float>(x - lx);
        if constexpr (K == SHADED) {
          int r = clamp5(static_cast<int32_t>(L.c[0]) +
                         static_cast<int32_t>((n * (R.c[0] - L.c[0])) / den));
          int g = clamp5(static_cast<int32_t>(L.c[1]) +
                         static_cast<int32_t>((n * (R.c[1] - L.c[1])) / den));
          int b = clamp5(static_cast<int32_t>(L.c[2]) +
                         static_cast<int32_t>((n * (R.c[2] - L.c[2])) / den));
          swr::write_pixel(row + x, static_cast<uint16_t>(r | g << 5 | b << 10));
        } else {
          float u = lerp(L.u, R.u, n, den), vv = lerp(L.v, R.v, n, den);
          if (tx.persp) {
            float q = lerp(L.q, R.q, n, den);
            if (q > 1e-12f) {
              u = lerp(L.uq, R.uq, n, den) / q;
              vv = lerp(L.vq, R.vq, n, den) / q;
            }
          }
          uint16_t texel;
          if (tx.filter)
            texel = swr::fetch_bilinear(u + tx.offset, vv + tx.offset, tx.texpage, tx.clut_x,
                                        tx.clut_y);
          else
            texel = swr::fetch_texel(static_cast<uint32_t>(static_cast<int32_t>(u)) & 255,
                                     static_cast<uint32_t>(static_cast<int32_t>(vv)) & 255,
                                     tx.texpage, tx.clut_x, tx.clut_y);
          int r = st.tint_r, g = st.tint_g, b = st.tint_b;
          if constexpr (K == SHADED_TEXTURED) {
            r = clamp5(static_cast<int32_t>(lerp(L.c[0], R.c[0], n, den)));
            g = clamp5(static_cast<int32_t>(lerp(L.c[1], R.c[1], n, den)));
            b = clamp5(static_cast<int32_t>(lerp(L.c[2], R.c[2], n, den)));
          }
          swr::write_texel(row + x, texel, r, g, b, tx.raw);
        }
      }
    }
  }
}

// Textured span without filter or perspective: texture coordinates (and
// the colours of shaded-textured spans) advance by fixed steps.
template <Kind K>
inline void affine_span(uint16_t* row, int32_t xs, int32_t xe, int32_t n0, const EdgeAttr& L,
                        const EdgeAttr& R, float den, const Tex& tx) {
  Fx u(L.u, R.u, den, n0), v(L.v, R.v, den, n0);
  int r = st.tint_r, g = st.tint_g, b = st.tint_b;
  Fx cr, cg, cb;
  if constexpr (K == SHADED_TEXTURED) {
    cr = Fx(L.c[0], R.c[0], den, n0);
    cg = Fx(L.c[1], R.c[1], den, n0);
    cb = Fx(L.c[2], R.c[2], den, n0);
  }
  const swr::TexSrc src = swr::tex_src(tx.texpage, tx.clut_x, tx.clut_y);
  for (int32_t x = xs; x < xe; ++x) {
    const uint16_t texel = swr::fetch(src, static_cast<uint32_t>(u.whole()) & 255,
                                      static_cast<uint32_t>(v.whole()) & 255);
    if constexpr (K == SHADED_TEXTURED) {
      r = clamp5(cr.whole());
      g = clamp5(cg.whole());
      b = clamp5(cb.whole());
      cr.cur += cr.step;
      cg.cur += cg.step;
      cb.cur += cb.step;
    }
    swr::write_texel(row + x, texel, r, g, b, tx.raw);
    u.cur += u.step;
    v.cur += v.step;
  }
}

int32_t round_fixed(int32_t scale, int32_t value) {
  int64_t p = static_cast<int64_t>(scale) * value;
  return p >= 0 ? static_cast<int32_t>((p + 0x8000) >> 16)
                : -static_cast<int32_t>((0x8000 - p) >> 16);
}

// Runs the VRAM pass and the shadow pass of one triangle.
template <Kind K>
void draw(Vtx v[3], uint16_t flat, Tex tx) {
  if (st.vram) {
    Vtx a[3] = {v[0], v[1], v[2]};
    tx.offset = 0.484375f;
    scan<K>(swr::vram_target(), a, flat, tx);
  }
  if (st.shadow) {
    const int32_t k = st.scale;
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
    scan<K>(swr::shadow_target(), a, flat, tx);
  }
  if (st.wide_cur) {
    // The wide surface: native X shifted by the surface origin, stretched
    // for classified backdrops; precise vertices are never stretched.
    const int32_t k = st.scale, o = swr::wide_origin();
    const bool stretch = !st.precise_active && swr::wide_stretch_applies();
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
    scan<K>(swr::wide_target(), a, flat, tx);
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
