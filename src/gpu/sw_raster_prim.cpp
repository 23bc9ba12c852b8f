// Software rasteriser: flat rectangles, sprites (texel scale 1 and
// stretched) and lines.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "gpu/line_walk.h"
#include "gpu/sw_raster.h"
#include "gpu/sw_raster_internal.h"
#include "gpu/uv_bounds.h"

using swr::st;

namespace {

void fill_target(const swr::Target& t, int32_t x, int32_t y, int32_t w, int32_t h, uint16_t c) {
  if (w <= 0 || h <= 0 || !t.buf) return;
  int32_t y0 = std::max({y, t.clip_t, 0}), y1 = std::min({y + h - 1, t.clip_b, t.height - 1});
  int32_t x0 = std::max({x, t.clip_l, 0}), x1 = std::min({x + w - 1, t.clip_r, t.width - 1});
  if (x0 > x1) return;
  for (int32_t r = y0; r <= y1; ++r) {
    swr::write_const(t.buf + static_cast<size_t>(r) * t.width + x0, c, x1 - x0 + 1);
    swr::mark_dirty(t, r);
  }
}

struct SpriteTex {
  uint32_t texpage, clut_x, clut_y;
  bool filter;
};

// One target of a sprite pass: the sprite's left column in it. Targets of
// one pass share the scale, the top row and the size.
struct SpriteDest {
  swr::Target t;
  int32_t x;
};

// Source-word set-up shared by the sprite kinds.
struct SpriteSrc {
  swr::TexSrc src;
  swr::TexWin win;
  uint32_t semi_bit;
  bool plain;
};

SpriteSrc sprite_src(const SpriteTex& s) {
  return SpriteSrc{swr::tex_src(s.texpage, s.clut_x, s.clut_y), swr::tex_win(),
                   st.semi_enable ? 0x8000u : 0u,
                   st.raw != 0 || (st.tint_r == 128 && st.tint_g == 128 && st.tint_b == 128)};
}

// Rows of a sprite pass into one or two targets: words(i, j, n, out,
// direct) gives the source words of columns j .. j + n - 1 of sprite row i,
// or with direct set (only where may_direct allows: one target, no
// semi-transparency, no mask check) writes those pixels there itself. Every
// row inside a target's clip rows is marked dirty, also when none of its
// columns is drawn. With one_by_one each pixel is fetched and written
// before the next is fetched (the sprite draws over its own texture).
template <typename Words>
void sprite_pass(const SpriteDest* d, int nd, int32_t y, int32_t w, int32_t h, bool one_by_one,
                 bool may_direct, Words words) {
  int32_t i0[2] = {0, 0}, i1[2] = {0, 0}, j0[2] = {0, 0}, j1[2] = {0, 0};
  int32_t ra = INT32_MAX, rb = INT32_MIN;
  for (int k = 0; k < nd; ++k) {
    const swr::Target& t = d[k].t;
    i0[k] = std::max(0, std::max(t.clip_t, 0) - y);
    i1[k] = std::min(h, std::min(t.clip_b, t.height - 1) - y + 1);
    j0[k] = std::max(0, std::max(t.clip_l, 0) - d[k].x);
    j1[k] = std::min(w, std::min(t.clip_r, t.width - 1) - d[k].x + 1);
    if (i0[k] < i1[k]) {
      ra = std::min(ra, i0[k]);
      rb = std::max(rb, i1[k]);
    }
  }
  const int32_t chunk = one_by_one ? 1 : swr::kChunk;
  uint32_t buf[swr::kChunk];
  for (int32_t i = ra; i < rb; ++i) {
    uint16_t* row[2] = {nullptr, nullptr};
    bool on[2] = {false, false};
    for (int k = 0; k < nd; ++k) {
      if (i < i0[k] || i >= i1[k]) continue;
      const swr::Target& t = d[k].t;
      swr::mark_dirty(t, y + i);
      row[k] = t.buf + static_cast<size_t>(y + i) * t.width + d[k].x;
      on[k] = j0[k] < j1[k];
    }
    auto emit = [&](int32_t a, int32_t b, unsigned mask) {
      const bool direct = may_direct && !one_by_one && !st.semi_enable && !st.mask_check && (mask & (mask - 1)) == 0;
      for (int32_t c = a; c < b; c += chunk) {
        const int32_t n = std::min(chunk, b - c);
        if (direct) {
          // One target: its columns are a .. b.
          words(i, c, n, buf, row[mask == 1 ? 0 : 1] + c);
          continue;
        }
        words(i, c, n, buf, nullptr);
        for (int k = 0; k < nd; ++k) {
          if (!(mask >> k & 1)) continue;
          const int32_t s0 = std::max(c, j0[k]), s1 = std::min(c + n, j1[k]);
          if (s0 < s1) swr::write_span(row[k] + s0, buf + (s0 - c), s1 - s0);
        }
      }
    };
    if (nd == 2 && on[0] && on[1] && j0[0] <= j1[1] && j0[1] <= j1[0]) {
      emit(std::min(j0[0], j0[1]), std::max(j1[0], j1[1]), 3);
    } else {
      for (int k = 0; k < nd; ++k)
        if (on[k]) emit(j0[k], j1[k], 1u << k);
    }
  }
}

template <uint32_t Depth>
void copy_words(const SpriteSrc& ss, int32_t k, uint32_t u, uint32_t v, int32_t j, int32_t n,
                uint32_t* out, uint16_t* direct) {
  const uint16_t* vram = st.vram;
  const int r = st.tint_r, g = st.tint_g, b = st.tint_b;
  if (k == 1) {
    uint16_t texels[swr::kChunk];
    for (int32_t m = 0; m < n; ++m)
      texels[m] = swr::fetch_depth<Depth>(vram, ss.src, ss.win, (u + j + m) & 255, v);
    if (direct)
      swr::texel_pixels(texels, n, r, g, b, ss.plain, direct);
    else
      swr::texel_words(texels, n, r, g, b, ss.plain, ss.semi_bit, out);
    return;
  }
  // Each texel covers k pixels: fetched once, its word repeated.
  uint32_t t = static_cast<uint32_t>(j / k);
  int32_t phase = j % k;
  uint32_t word = swr::texel_word(swr::fetch_depth<Depth>(vram, ss.src, ss.win, (u + t) & 255, v),
                                  r, g, b, ss.plain, ss.semi_bit);
  for (int32_t m = 0; m < n; ++m) {
    out[m] = word;
    if (++phase == k && m + 1 < n) {
      phase = 0;
      ++t;
      word = swr::texel_word(swr::fetch_depth<Depth>(vram, ss.src, ss.win, (u + t) & 255, v), r,
                             g, b, ss.plain, ss.semi_bit);
    }
  }
}

// Rows of an unscaled, unfiltered sprite into one target without
// semi-transparency or the mask check, not over its own texture:
// sprite_pass() and copy_words() for that case, the pixels written as they
// are made. A row of texels that lie side by side in VRAM (15-bit, no
// window, no wrap) is read where it lies.
template <uint32_t Depth, bool Plain>
void direct_sprite_rows(const SpriteDest& d, int32_t y, int32_t w, int32_t h, uint32_t u,
                        uint32_t v, const SpriteSrc& ss) {
  const swr::Target& t = d.t;
  const int32_t i0 = std::max(0, std::max(t.clip_t, 0) - y);
  const int32_t i1 = std::min(h, std::min(t.clip_b, t.height - 1) - y + 1);
  const int32_t j0 = std::max(0, std::max(t.clip_l, 0) - d.x);
  const int32_t j1 = std::min(w, std::min(t.clip_r, t.width - 1) - d.x + 1);
  const swr::TexelPixels<Plain> paint(st.tint_r, st.tint_g, st.tint_b);
  const uint16_t* vram = st.vram;
  const bool flat = swr::tex_flat(ss.src);
  const swr::FlatTex ft = swr::flat_tex(vram, ss.src);
  const bool window =
      (ss.win.and_u & ss.win.and_v) != 255 || (ss.win.or_u | ss.win.or_v) != 0;
  const bool in_place = Depth == 2 && flat && !window;
  const bool dirty = swr::dirty_rows(t);
  uint16_t texels[swr::kChunk];
  for (int32_t i = i0; i < i1; ++i) {
    if (dirty) psx_gpu_vram_dirty_mark_row(y + i);
    if (j0 >= j1) continue;
    uint16_t* row = t.buf + static_cast<size_t>(y + i) * t.width + d.x;
    const uint32_t tv = (v + static_cast<uint32_t>(i)) & 255;
    for (int32_t c = j0; c < j1; c += swr::kChunk) {
      const int32_t n = std::min(swr::kChunk, j1 - c);
      const uint32_t tu = (u + static_cast<uint32_t>(c)) & 255;
      if (in_place && tu + static_cast<uint32_t>(n) <= 256) {
        paint(ft.page + tv * 1024 + tu, n, row + c);
        continue;
      }
      for (int32_t m = 0; m < n; ++m)
        texels[m] = flat ? swr::fetch_flat<Depth>(ft, ss.win, (tu + m) & 255, tv)
                         : swr::fetch_depth<Depth>(vram, ss.src, ss.win, (tu + m) & 255, tv);
      paint(texels, n, row + c);
    }
  }
}

template <bool Plain>
void direct_sprite(const SpriteDest& d, int32_t y, int32_t w, int32_t h, uint32_t u, uint32_t v,
                   const SpriteSrc& ss) {
  switch (ss.src.depth) {
    case 2: return direct_sprite_rows<2, Plain>(d, y, w, h, u, v, ss);
    case 1: return direct_sprite_rows<1, Plain>(d, y, w, h, u, v, ss);
    default: return direct_sprite_rows<0, Plain>(d, y, w, h, u, v, ss);
  }
}

// Texel scale 1 (k target pixels per texel on a scaled target).
void sprite_copy(const SpriteDest* d, int nd, int32_t y, int32_t w, int32_t h, int32_t u,
                 int32_t v, const SpriteTex& s, bool one_by_one) {
  if (w <= 0 || h <= 0) return;
  const int32_t k = d[0].t.scale;
  const float o = 0.5f / static_cast<float>(k) - 0.015625f;
  const SpriteSrc ss = sprite_src(s);
  // The k rows of one texel row have the same words: a call that asks for
  // what the buffer already holds returns at once (never while the sprite
  // draws over its own texture).
  int32_t held_row = -1, held_j = 0, held_n = 0;
  const uint32_t* held_out = nullptr;
  // Unscaled texels straight to the pixels where they may go there.
  const bool may_direct = !s.filter && k == 1;
  if (nd == 1 && may_direct && !one_by_one && !st.semi_enable && !st.mask_check) {
    if (ss.plain)
      direct_sprite<true>(d[0], y, w, h, static_cast<uint32_t>(u), static_cast<uint32_t>(v), ss);
    else
      direct_sprite<false>(d[0], y, w, h, static_cast<uint32_t>(u), static_cast<uint32_t>(v), ss);
    return;
  }
  sprite_pass(d, nd, y, w, h, one_by_one, may_direct,
              [&](int32_t i, int32_t j, int32_t n, uint32_t* out, uint16_t* direct) {
    if (s.filter) {
      for (int32_t m = 0; m < n; ++m) {
        const uint16_t texel = swr::fetch_bilinear(
            static_cast<float>(u) + static_cast<float>(j + m) / k + o,
            static_cast<float>(v) + static_cast<float>(i) / k + o, s.texpage, s.clut_x, s.clut_y);
        out[m] = swr::texel_word(texel, st.tint_r, st.tint_g, st.tint_b, ss.plain, ss.semi_bit);
      }
      return;
    }
    const uint32_t tv = static_cast<uint32_t>(v + i / k) & 255;
    if (direct) {
      // (Never with k above 1: the buffer of words stays as it is.)
      switch (ss.src.depth) {
        case 2: return copy_words<2>(ss, 1, static_cast<uint32_t>(u), tv, j, n, out, direct);
        case 1: return copy_words<1>(ss, 1, static_cast<uint32_t>(u), tv, j, n, out, direct);
        default: return copy_words<0>(ss, 1, static_cast<uint32_t>(u), tv, j, n, out, direct);
      }
    }
    if (!one_by_one && i / k == held_row && j == held_j && n == held_n && out == held_out) return;
    held_row = i / k;
    held_j = j;
    held_n = n;
    held_out = out;
    switch (ss.src.depth) {
      case 2: return copy_words<2>(ss, k, static_cast<uint32_t>(u), tv, j, n, out, nullptr);
      case 1: return copy_words<1>(ss, k, static_cast<uint32_t>(u), tv, j, n, out, nullptr);
      default: return copy_words<0>(ss, k, static_cast<uint32_t>(u), tv, j, n, out, nullptr);
    }
  });
}

// Texture rectangle (u0, v0)..(u1, v1) stretched over w x h target pixels;
// u1 < u0 or v1 < v0 mirror the texture.
// Columns of a stretched row: texel u0 + trunc(j * du / w) for the sprite
// columns j .. j + n - 1, the quotient stepped as whole part and remainder.
template <uint32_t Depth>
void stretch_words(const SpriteSrc& ss, int32_t u0, int64_t du, int32_t w, uint32_t v, int32_t j,
                   int32_t n, uint32_t* out) {
  const uint16_t* vram = st.vram;
  const int r = st.tint_r, g = st.tint_g, b = st.tint_b;
  const int64_t mag = du < 0 ? -du : du, sign = du < 0 ? -1 : 1;
  const int64_t q_step = mag / w, r_step = mag % w;
  int64_t q = static_cast<int64_t>(j) * mag / w, rem = static_cast<int64_t>(j) * mag % w;
  for (int32_t m = 0; m < n; ++m) {
    const uint16_t texel = swr::fetch_depth<Depth>(
        vram, ss.src, ss.win, static_cast<uint32_t>(u0 + sign * q) & 255, v);
    out[m] = swr::texel_word(texel, r, g, b, ss.plain, ss.semi_bit);
    q += q_step;
    rem += r_step;
    if (rem >= w) {
      rem -= w;
      ++q;
    }
  }
}

// Texture rectangle (u0, v0)..(u1, v1) stretched over w x h target pixels;
// u1 < u0 or v1 < v0 mirror the texture.
void sprite_stretch(const SpriteDest* d, int nd, int32_t y, int32_t w, int32_t h, int32_t u0,
                    int32_t v0, int32_t u1, int32_t v1, const SpriteTex& s, bool one_by_one) {
  if (w <= 0 || h <= 0) return;
  const float o = 0.5f / static_cast<float>(d[0].t.scale) - 0.015625f;
  const SpriteSrc ss = sprite_src(s);
  sprite_pass(d, nd, y, w, h, one_by_one, false, [&](int32_t i, int32_t j, int32_t n, uint32_t* out, uint16_t*) {
    if (s.filter) {
      for (int32_t m = 0; m < n; ++m) {
        float fu = static_cast<float>(u0) +
                   static_cast<float>(j + m) * static_cast<float>(u1 - u0) / w + o;
        float fv = static_cast<float>(v0) + static_cast<float>(i) * static_cast<float>(v1 - v0) / h + o;
        const uint16_t texel = swr::fetch_bilinear(fu, fv, s.texpage, s.clut_x, s.clut_y);
        out[m] = swr::texel_word(texel, st.tint_r, st.tint_g, st.tint_b, ss.plain, ss.semi_bit);
      }
      return;
    }
    const int64_t dv = static_cast<int64_t>(v1 - v0) * i / h;
    const uint32_t tv = static_cast<uint32_t>(v0 + dv) & 255;
    const int64_t du = u1 - u0;
    switch (ss.src.depth) {
      case 2: return stretch_words<2>(ss, u0, du, w, tv, j, n, out);
      case 1: return stretch_words<1>(ss, u0, du, w, tv, j, n, out);
      default: return stretch_words<0>(ss, u0, du, w, tv, j, n, out);
    }
  });
}

// True when a sprite's VRAM pixels may land on its own texture or CLUT.
bool sprite_over_texture(int32_t x, int32_t y, int32_t w, int32_t h, const SpriteTex& s) {
  const int32_t x0 = std::max(x, st.area_l), x1 = std::min(x + w - 1, st.area_r);
  const int32_t y0 = std::max(y, st.area_t), y1 = std::min(y + h - 1, st.area_b);
  if (x0 > x1 || y0 > y1) return false;
  return swr::texture_overlaps(swr::tex_src(s.texpage, s.clut_x, s.clut_y), x0, y0, x1, y1);
}

void set_sprite_clamp(int32_t a0, int32_t b0, int32_t a1, int32_t b1) {
  if (!st.filter_effective) return;
  UvBounds ub = uvb::sprite(a0, b0, a1, b1);
  swr::set_uv_clamp(ub.u_min, ub.v_min, ub.u_max, ub.v_max);
}

// Surface X span [x0, x1) of native columns x .. x+w-1 in the wide surface,
// stretched for classified backdrops.
void wide_span(int32_t x, int32_t w, int32_t* x0, int32_t* x1) {
  const bool stretch = swr::wide_stretch_applies();
  const int32_t o = swr::wide_origin();
  *x0 = o + swr::wide_stretch_x(x, stretch);
  *x1 = o + swr::wide_stretch_x(x + w, stretch);
}

// One line point into VRAM and the shadow; lines never wrap.
void plot(int32_t px, int32_t py, uint16_t c) {
  if (st.vram && px >= 0 && px <= 1023 && py >= 0 && py <= 511)
    swr::put_pixel(swr::vram_target(), px, py, c);
  if (st.shadow) {
    const swr::Target t = swr::shadow_target();
    const int32_t k = st.scale;
    for (int32_t a = 0; a < k; ++a)
      for (int32_t b = 0; b < k; ++b) swr::put_pixel(t, k * px + b, k * py + a, c);
  }
  if (st.wide_cur) {
    const swr::Target t = swr::wide_target();
    const int32_t k = st.scale, wx = px + swr::wide_origin();
    for (int32_t a = 0; a < k; ++a)
      for (int32_t b = 0; b < k; ++b) swr::put_pixel(t, k * wx + b, k * py + a, c);
  }
}

// The VRAM, shadow and wide-surface passes of a sprite. The surface shares
// the rows of the VRAM pass (scale 1) or of the shadow pass when the sprite
// keeps its width there; otherwise it gets its own pass, stretched when the
// backdrop stretch widens the sprite. pass (targets, count, y, w, h, over)
// draws into one or two targets; wide_pass (target, y, w, h, same width)
// draws the surface alone.
template <typename Pass, typename WidePass>
void sprite_passes(int32_t x, int32_t y, int32_t w, int32_t h, const SpriteTex& s, Pass pass,
                   WidePass wide_pass) {
  const int32_t k = st.scale;
  int32_t wx0 = 0, wx1 = 0;
  if (st.wide_cur) wide_span(x, w, &wx0, &wx1);
  bool wide_done = st.wide_cur == nullptr;
  const bool share = wx1 - wx0 == w;
  if (st.vram) {
    const bool over = sprite_over_texture(x, y, w, h, s);
    SpriteDest d[2] = {{swr::vram_target(), x}, {}};
    int nd = 1;
    if (!wide_done && share && k == 1 && !over) {
      d[nd++] = SpriteDest{swr::wide_target(), wx0};
      wide_done = true;
    }
    pass(d, nd, y, w, h, over);
  }
  if (st.shadow) {
    SpriteDest d[2] = {{swr::shadow_target(), k * x}, {}};
    int nd = 1;
    if (!wide_done && share) {
      d[nd++] = SpriteDest{swr::wide_target(), k * wx0};
      wide_done = true;
    }
    pass(d, nd, k * y, k * w, k * h, false);
  }
  if (!wide_done) {
    const SpriteDest d{swr::wide_target(), k * wx0};
    wide_pass(&d, k * y, k * (wx1 - wx0), k * h, share);
  }
}
}  // namespace

extern "C" {

void sw_raster_draw_rect_flat(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t color) {
  if (st.vram) fill_target(swr::vram_target(), x, y, w, h, color);
  if (st.shadow) {
    const int32_t k = st.scale;
    fill_target(swr::shadow_target(), k * x, k * y, k * w, k * h, color);
  }
  if (st.wide_cur) {
    const int32_t k = st.scale, picture = st.wide_w - 2 * st.wide_m;
    // A rectangle spanning the whole display (a clear or a backdrop band)
    // spans the whole widened picture, margins included.
    if (picture > 0 && x + w - st.wide_key >= picture && st.wide_key >= x) {
      fill_target(swr::wide_target(), 0, k * y, k * st.wide_w, k * h, color);
      return;
    }
    int32_t wx0, wx1;
    wide_span(x, w, &wx0, &wx1);
    fill_target(swr::wide_target(), k * wx0, k * y, k * (wx1 - wx0), k * h, color);
  }
}

void sw_raster_draw_sprite(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v,
                           uint16_t clut_x, uint16_t clut_y, uint16_t texpage) {
  if (w <= 0 || h <= 0) return;
  set_sprite_clamp(u, v, u + w, v + h);
  const SpriteTex s{texpage, clut_x, clut_y, st.filter_effective != 0};
  sprite_passes(
      x, y, w, h, s,
      [&](const SpriteDest* d, int nd, int32_t ty, int32_t tw, int32_t th, bool over) {
        sprite_copy(d, nd, ty, tw, th, u, v, s, over);
      },
      [&](const SpriteDest* d, int32_t ty, int32_t tw, int32_t th, bool same) {
        if (same)
          sprite_copy(d, 1, ty, tw, th, u, v, s, false);
        else
          sprite_stretch(d, 1, ty, tw, th, u, v, u + w, v + h, s, false);
      });
}

void sw_raster_draw_sprite_scaled(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0,
                                  int32_t v0, int32_t u1, int32_t v1, uint16_t clut_x,
                                  uint16_t clut_y, uint16_t texpage) {
  if (w <= 0 || h <= 0) return;
  set_sprite_clamp(u0, v0, u1, v1);
  const SpriteTex s{texpage, clut_x, clut_y, st.filter_effective != 0};
  auto stretch = [&](const SpriteDest* d, int nd, int32_t ty, int32_t tw, int32_t th, bool over) {
    sprite_stretch(d, nd, ty, tw, th, u0, v0, u1, v1, s, over);
  };
  sprite_passes(x, y, w, h, s, stretch,
                [&](const SpriteDest* d, int32_t ty, int32_t tw, int32_t th, bool) {
                  stretch(d, 1, ty, tw, th, false);
                });
}

void sw_raster_draw_line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint16_t color) {
  sw_raster_draw_line_shaded(x0, y0, color, x1, y1, color);
}

// The ends' GP0 colour words when the command processor noted them, else
// the 15-bit colours' channels.
void sw_raster_draw_line_shaded(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1,
                                uint16_t c1) {
  const uint32_t w0 = st.shade_valid ? st.shade[0] : gpu_line_color24(c0);
  const uint32_t w1 = st.shade_valid ? st.shade[1] : gpu_line_color24(c1);
  st.shade_valid = 0;
  const int32_t n = gpu_line_steps(x0, y0, x1, y1);
  const bool dither = st.dither != 0;
  gpu_line_walk(x0, y0, x1, y1, [=](int32_t x, int32_t y, int32_t step) {
    plot(x, y, gpu_line_color(w0, w1, step, n, x, y, dither));
  });
}
}
