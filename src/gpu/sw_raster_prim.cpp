// Software rasteriser: flat rectangles, sprites (texel scale 1 and
// stretched) and lines.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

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
  const bool plain = !st.semi_enable && !st.mask_check;
  const uint16_t out = static_cast<uint16_t>(c | (st.mask_set ? 0x8000 : 0));
  for (int32_t r = y0; r <= y1; ++r) {
    if (plain) {
      uint16_t* row = t.buf + static_cast<size_t>(r) * t.width;
      std::fill(row + x0, row + x1 + 1, out);
      swr::mark_dirty(t, r);
    } else {
      uint16_t* row = t.buf + static_cast<size_t>(r) * t.width;
      for (int32_t col = x0; col <= x1; ++col) swr::write_pixel(row + col, c);
      swr::mark_dirty(t, r);
    }
  }
}

struct SpriteTex {
  uint32_t texpage, clut_x, clut_y;
  bool filter;
};

// Texel scale 1 (k target pixels per texel on a scaled target).
void sprite_copy(const swr::Target& t, int32_t x, int32_t y, int32_t w, int32_t h, int32_t u,
                 int32_t v, const SpriteTex& s) {
  if (w <= 0 || h <= 0 || !t.buf) return;
  const int32_t k = t.scale;
  const float o = 0.5f / static_cast<float>(k) - 0.015625f;
  const swr::TexSrc src = swr::tex_src(s.texpage, s.clut_x, s.clut_y);
  int32_t i0 = std::max(0, std::max(t.clip_t, 0) - y), i1 = std::min(h, std::min(t.clip_b, t.height - 1) - y + 1);
  int32_t j0 = std::max(0, std::max(t.clip_l, 0) - x), j1 = std::min(w, std::min(t.clip_r, t.width - 1) - x + 1);
  for (int32_t i = i0; i < i1; ++i) {
    uint16_t* row = t.buf + static_cast<size_t>(y + i) * t.width;
    swr::mark_dirty(t, y + i);
    for (int32_t j = j0; j < j1; ++j) {
      uint16_t texel;
      if (s.filter)
        texel = swr::fetch_bilinear(static_cast<float>(u) + static_cast<float>(j) / k + o,
                                    static_cast<float>(v) + static_cast<float>(i) / k + o,
                                    s.texpage, s.clut_x, s.clut_y);
      else
        texel = swr::fetch(src, (u + j / k) & 255, (v + i / k) & 255);
      swr::write_texel(row + x + j, texel, st.tint_r, st.tint_g, st.tint_b, st.raw);
    }
  }
}

// Texture rectangle (u0, v0)..(u1, v1) stretched over (x, y, w, h); u1 < u0
// or v1 < v0 mirror the texture.
void sprite_stretch(const swr::Target& t, int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0,
                    int32_t v0, int32_t u1, int32_t v1, const SpriteTex& s) {
  if (w <= 0 || h <= 0 || !t.buf) return;
  const float o = 0.5f / static_cast<float>(t.scale) - 0.015625f;
  const swr::TexSrc src = swr::tex_src(s.texpage, s.clut_x, s.clut_y);
  int32_t i0 = std::max(0, std::max(t.clip_t, 0) - y), i1 = std::min(h, std::min(t.clip_b, t.height - 1) - y + 1);
  int32_t j0 = std::max(0, std::max(t.clip_l, 0) - x), j1 = std::min(w, std::min(t.clip_r, t.width - 1) - x + 1);
  for (int32_t i = i0; i < i1; ++i) {
    uint16_t* row = t.buf + static_cast<size_t>(y + i) * t.width;
    swr::mark_dirty(t, y + i);
    int64_t dv = static_cast<int64_t>(v1 - v0) * i / h;
    for (int32_t j = j0; j < j1; ++j) {
      uint16_t texel;
      if (s.filter) {
        float fu = static_cast<float>(u0) + static_cast<float>(j) * static_cast<float>(u1 - u0) / w + o;
        float fv = static_cast<float>(v0) + static_cast<float>(i) * static_cast<float>(v1 - v0) / h + o;
        texel = swr::fetch_bilinear(fu, fv, s.texpage, s.clut_x, s.clut_y);
      } else {
        int64_t du = static_cast<int64_t>(j) * (u1 - u0) / w;
        texel = swr::fetch(src, static_cast<uint32_t>(u0 + du) & 255,
                           static_cast<uint32_t>(v0 + dv) & 255);
      }
      swr::write_texel(row + x + j, texel, st.tint_r, st.tint_g, st.tint_b, st.raw);
    }
  }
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

template <typename ColorAt>
void bresenham(int32_t x0, int32_t y0, int32_t x1, int32_t y1, ColorAt color_at) {
  const int32_t dx = std::abs(x1 - x0), dy = std::abs(y1 - y0);
  const int32_t sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
  int32_t err = dx - dy, x = x0, y = y0;
  for (int32_t step = 0;; ++step) {
    plot(x, y, color_at(step));
    if (x == x1 && y == y1) break;
    int32_t e2 = 2 * err;
    if (e2 >= -dy) {
      err -= dy;
      x += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y += sy;
    }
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
    int32_t wx0, wx1;
    wide_span(x, w, &wx0, &wx1);
    const int32_t k = st.scale;
    fill_target(swr::wide_target(), k * wx0, k * y, k * (wx1 - wx0), k * h, color);
  }
}

void sw_raster_draw_sprite(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v,
                           uint16_t clut_x, uint16_t clut_y, uint16_t texpage) {
  if (w <= 0 || h <= 0) return;
  set_sprite_clamp(u, v, u + w, v + h);
  const SpriteTex s{texpage, clut_x, clut_y, st.filter_effective != 0};
  if (st.vram) sprite_copy(swr::vram_target(), x, y, w, h, u, v, s);
  if (st.shadow) {
    const int32_t k = st.scale;
    sprite_copy(swr::shadow_target(), k * x, k * y, k * w, k * h, u, v, s);
  }
  if (st.wide_cur) {
    int32_t wx0, wx1;
    wide_span(x, w, &wx0, &wx1);
    const int32_t k = st.scale;
    if (wx1 - wx0 == w)
      sprite_copy(swr::wide_target(), k * wx0, k * y, k * w, k * h, u, v, s);
    else
      sprite_stretch(swr::wide_target(), k * wx0, k * y, k * (wx1 - wx0), k * h, u, v, u + w,
                     v + h, s);
  }
}

void sw_raster_draw_sprite_scaled(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0,
                                  int32_t v0, int32_t u1, int32_t v1, uint16_t clut_x,
                                  uint16_t clut_y, uint16_t texpage) {
  if (w <= 0 || h <= 0) return;
  set_sprite_clamp(u0, v0, u1, v1);
  const SpriteTex s{texpage, clut_x, clut_y, st.filter_effective != 0};
  if (st.vram) sprite_stretch(swr::vram_target(), x, y, w, h, u0, v0, u1, v1, s);
  if (st.shadow) {
    const int32_t k = st.scale;
    sprite_stretch(swr::shadow_target(), k * x, k * y, k * w, k * h, u0, v0, u1, v1, s);
  }
  if (st.wide_cur) {
    int32_t wx0, wx1;
    wide_span(x, w, &wx0, &wx1);
    const int32_t k = st.scale;
    sprite_stretch(swr::wide_target(), k * wx0, k * y, k * (wx1 - wx0), k * h, u0, v0, u1, v1, s);
  }
}

void sw_raster_draw_line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint16_t color) {
  bresenham(x0, y0, x1, y1, [color](int32_t) { return color; });
}

void sw_raster_draw_line_shaded(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1,
                                uint16_t c1) {
  const int32_t n = std::max({std::abs(x1 - x0), std::abs(y1 - y0), 1});
  bresenham(x0, y0, x1, y1, [=](int32_t s) {
    int32_t out = 0;
    for (int sh = 0; sh <= 10; sh += 5) {
      int32_t a = (c0 >> sh) & 31, b = (c1 >> sh) & 31;
      out |= (a + s * (b - a) / n) << sh;
    }
    return static_cast<uint16_t>(out);
  });
}
}
