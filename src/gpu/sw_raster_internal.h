// Private state and pixel rules shared by the software rasteriser's files.
#pragma once
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "gpu/vram_dirty.h"

namespace swr {

// Where a primitive's pixels go: VRAM, or the high-resolution shadow.
struct Target {
  uint16_t* buf;
  int32_t width, height, scale;
  int32_t clip_l, clip_t, clip_r, clip_b;  // inclusive
  bool is_vram;
};

struct State {
  uint16_t* vram = nullptr;
  int32_t area_l = 0, area_t = 0, area_r = 1023, area_b = 511;
  int32_t semi_enable = 0, semi_mode = 0;
  int32_t mask_set = 0, mask_check = 0;
  uint8_t tw_mask_x = 0, tw_mask_y = 0, tw_off_x = 0, tw_off_y = 0;  // 8-texel units
  // The window as per-axis AND and OR masks on texel coordinates (identity
  // without a window).
  uint32_t tw_and_u = 0xFF, tw_or_u = 0, tw_and_v = 0xFF, tw_or_v = 0;
  uint8_t tint_r = 128, tint_g = 128, tint_b = 128;                  // 8-bit, 128 neutral
  int32_t raw = 0;
  int32_t dither = 0;
  // GP0 colour words of the next shaded triangle or line's vertices.
  int32_t shade_valid = 0;
  uint32_t shade[3] = {0, 0, 0};
  int32_t filter_requested = 0, filter_effective = 0;
  // The CLUT cache: the entries of the CLUT at (clut_cache_x,
  // clut_cache_y) as they were when a textured primitive loaded them, each
  // at its own column of the row; clut_cache_n of them (16 or 256, 0 when
  // empty).
  uint16_t clut_cache[1024] = {};
  uint32_t clut_cache_x = 0, clut_cache_y = 0, clut_cache_n = 0;
  // Items below keep their values across sw_raster_init.
  int32_t authoritative = 0;
  int32_t precise_active = 0;
  int32_t px[3] = {0, 0, 0}, py[3] = {0, 0, 0};  // signed 16.16
  int32_t persp_active = 0;
  float pw[3] = {0, 0, 0};
  int32_t persp_count = 0;
  int32_t scale = 1;
  uint16_t* shadow = nullptr;
  int32_t shadow_w = 1024, shadow_h = 512;
  // Bilinear UV clamp of the primitive being drawn.
  uint8_t u_min = 0, u_max = 255, v_min = 0, v_max = 255;
  // Wide surfaces of the native-wide picture: up to four buffers of
  // (scale * wide_w) x (512 * scale) pixels keyed by the display X of the
  // guest frame buffer they widen (key -1: free slot).
  int32_t wide_w = 0, wide_m = 0, wide_key = 0;
  uint16_t* wide_cur = nullptr;
  int32_t wide_enable = 0, wide_shift = 0, wide_lclip = 0, wide_rclip = 0;
  uint16_t* wide_surf[4] = {nullptr, nullptr, nullptr, nullptr};
  int32_t wide_keys[4] = {-1, -1, -1, -1};
  int32_t wide_stretch_on = 1, wide_stretch_pct = 0;
};

extern State st;

inline Target vram_target() {
  return Target{st.vram, 1024, 512, 1, st.area_l, st.area_t, st.area_r, st.area_b, true};
}

inline Target shadow_target() {
  int32_t k = st.scale;
  return Target{st.shadow, st.shadow_w, st.shadow_h, k,
                k * st.area_l, k * st.area_t, k * st.area_r + k - 1, k * st.area_b + k - 1,
                false};
}

// Display conversion of a 15-bit pixel to 0xAARRGGBB.
inline uint32_t to_argb(uint16_t c) {
  uint32_t r = c & 31, g = (c >> 5) & 31, b = (c >> 10) & 31;
  r = (r << 3) | (r >> 2);
  g = (g << 3) | (g >> 2);
  b = (b << 3) | (b >> 2);
  return 0xFF000000u | r << 16 | g << 8 | b;
}

// Frees every wide surface and slot and deselects (W and M are kept).
void wide_free_all();

// The selected wide surface (only valid while st.wide_cur is set).
inline Target wide_target() {
  int32_t k = st.scale;
  return Target{st.wide_cur, k * st.wide_w, 512 * k, k,
                k * st.wide_lclip, k * st.area_t, k * (st.wide_w - st.wide_rclip) - 1,
                k * st.area_b + k - 1, false};
}

// Native X origin of the selected surface: native x lands on scale * (x + O).
inline int32_t wide_origin() { return st.wide_shift + st.wide_m - st.wide_key; }

// Native X of x after the backdrop stretch asked for by the primitive
// classification (x unchanged when no stretch applies).
int32_t wide_stretch_x(int32_t x, bool stretch);
// 1 when the primitive being drawn gets the backdrop stretch.
bool wide_stretch_applies();

inline bool inside(const Target& t, int32_t x, int32_t y) {
  return x >= 0 && y >= 0 && x < t.width && y < t.height && x >= t.clip_l && x <= t.clip_r &&
         y >= t.clip_t && y <= t.clip_b;
}

// Semi-transparency of two 15-bit colours, 5-bit channels; bit 15 clear.
// The channels are spread 10 bits apart so that one 32-bit operation works
// on all three with room for a carry or borrow bit each.
constexpr uint32_t kLanes = 0x01F07C1F;     // 5 bits per channel
constexpr uint32_t kLaneCarry = 0x02008020; // bit 5 of each channel

inline uint32_t spread(uint32_t c) {
  return (c & 0x1F) | ((c & 0x3E0) << 5) | ((c & 0x7C00) << 10);
}
inline uint16_t unspread(uint32_t x) {
  return static_cast<uint16_t>((x & 0x1F) | ((x >> 5) & 0x3E0) | ((x >> 10) & 0x7C00));
}

template <int Mode>
inline uint16_t blend_mode(uint16_t d, uint16_t s) {
  const uint32_t a = spread(d), b = spread(s);
  if constexpr (Mode == 0) {
    return unspread(((a + b) >> 1) & kLanes);
  } else if constexpr (Mode == 2) {
    const uint32_t diff = (a | kLaneCarry) - b;  // bit 5 set: no borrow
    const uint32_t keep = ((diff & kLaneCarry) >> 5) * 31;
    return unspread(diff & keep & kLanes);
  } else {
    const uint32_t add = Mode == 1 ? b : (b >> 2) & 0x00701C07;
    const uint32_t sum = a + add;
    const uint32_t sat = ((sum & kLaneCarry) >> 5) * 31;
    return unspread((sum | sat) & kLanes);
  }
}

inline uint16_t blend(uint16_t d, uint16_t s, int mode) {
  switch (mode) {
    case 0: return blend_mode<0>(d, s);
    case 1: return blend_mode<1>(d, s);
    case 2: return blend_mode<2>(d, s);
    default: return blend_mode<3>(d, s);
  }
}

inline void mark_dirty(const Target& t, int32_t y) {
  if (t.is_vram && psx_gpu_vram_dirty_enabled()) psx_gpu_vram_dirty_mark_row(y);
}
// True when mark_dirty() marks rows of t (asked once for a primitive's rows).
inline bool dirty_rows(const Target& t) { return t.is_vram && psx_gpu_vram_dirty_enabled(); }

// Pixel write of an untextured source into an already clipped position:
// blending on every pixel while semi-transparency is on, else the source
// keeps its own bit 15.
inline void write_pixel(uint16_t* p, uint16_t s) {
  if (st.mask_check && (*p & 0x8000)) return;
  if (st.semi_enable) s = blend(*p, s, st.semi_mode);
  *p = static_cast<uint16_t>(s | (st.mask_set ? 0x8000 : 0));
}

inline void put_pixel(const Target& t, int32_t x, int32_t y, uint16_t s) {
  if (!inside(t, x, y)) return;
  write_pixel(t.buf + y * t.width + x, s);
  mark_dirty(t, y);
}

// Texel modulation by an 8-bit tint (128 neutral): each channel texel x
// tint / 128, capped at 31.
inline uint16_t modulate(uint16_t x, int r, int g, int b) {
  const int cr = (r * (x & 31)) >> 7, cg = (g * ((x >> 5) & 31)) >> 7,
            cb = (b * ((x >> 10) & 31)) >> 7;
  return static_cast<uint16_t>((cr < 31 ? cr : 31) | (cg < 31 ? cg : 31) << 5 |
                               (cb < 31 ? cb : 31) << 10);
}

// Source words of a span: the colour to write with the bit 15 the pixel
// gets (a texel's own bit 15; 0 for untextured pixels), kBlend when the
// pixel is blended with the one beneath (the colour bits blend, bit 15 is
// written as it stands), kSkip for a transparent texel (a texel of 0).
// Computed once per span and written to every target whose pixels are the
// same primitive moved by a whole number of columns.
constexpr uint32_t kSkip = 0x10000, kBlend = 0x20000;

// Source word of a textured pixel; semi_bit is 0x8000 while
// semi-transparency is on, else 0.
inline uint32_t texel_word(uint16_t texel, int r, int g, int b, bool plain, uint32_t semi_bit) {
  if (texel == 0) return kSkip;
  const uint32_t c = plain ? texel : (modulate(texel, r, g, b) | (texel & 0x8000u));
  return c | ((texel & semi_bit) << 2);
}

// texel_word() of n texels under one tint, eight at a time where the
// vector unit allows.
void texel_words(const uint16_t* texels, int32_t n, int r, int g, int b, bool plain,
                 uint32_t semi_bit, uint32_t* out);
// The pixels write_span() makes of those words into dst while neither
// semi-transparency nor the mask check is on, without the words.
void texel_pixels(const uint16_t* texels, int32_t n, int r, int g, int b, bool plain, uint16_t* dst);

#if defined(__SSE2__)
// texel_word() and its pixel on eight texels under one tint.
struct Texels8 {
  // The tints are kept shifted for the channel products below.
  __m128i m5, one, top, semi, tr, tg, tb, mg, mb, zero;
  bool plain;
  Texels8(int r, int g, int b, bool p, uint32_t semi_bit)
      : m5(_mm_set1_epi16(31)),
        one(_mm_set1_epi16(1)),
        top(_mm_set1_epi16(static_cast<int16_t>(0x8000))),
        semi(_mm_set1_epi16(static_cast<int16_t>(semi_bit))),
        tr(_mm_set1_epi16(static_cast<int16_t>(r))),
        tg(_mm_set1_epi16(static_cast<int16_t>(g << 4))),
        tb(_mm_set1_epi16(static_cast<int16_t>(b))),
        mg(_mm_set1_epi16(0x3E0)),
        mb(_mm_set1_epi16(0x3E00)),
        zero(_mm_setzero_si128()),
        plain(p) {}
  // The (modulated) colours with each texel's bit 15. A channel x times its
  // tint over 128 is the high half of (x << 9) * tint: red and blue are
  // moved to bit 9 first, green (at bit 5) meets the tint times 16.
  template <bool Plain>
  __m128i colours_of(__m128i t) const {
    if constexpr (Plain) {
      return t;
    } else {
      const __m128i r = _mm_min_epi16(
          _mm_mulhi_epu16(_mm_srli_epi16(_mm_slli_epi16(t, 11), 2), tr), m5);
      const __m128i g =
          _mm_slli_epi16(_mm_min_epi16(_mm_mulhi_epu16(_mm_and_si128(t, mg), tg), m5), 5);
      const __m128i b = _mm_slli_epi16(
          _mm_min_epi16(_mm_mulhi_epu16(_mm_and_si128(_mm_srli_epi16(t, 1), mb), tb), m5), 10);
      return _mm_or_si128(_mm_or_si128(r, g), _mm_or_si128(b, _mm_and_si128(t, top)));
    }
  }
  __m128i colours(__m128i t) const { return plain ? colours_of<true>(t) : colours_of<false>(t); }
  // A word's low half is the colour, its high half kSkip >> 16 for a texel
  // of 0 and kBlend >> 16 for a texel with bit 15 while semi-transparency
  // is on.
  void words(const uint16_t* in, uint32_t* out) const {
    const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i c = colours(t);
    const __m128i hi = _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi16(t, zero), one),
                                    _mm_srli_epi16(_mm_and_si128(t, semi), 14));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(c, hi));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_unpackhi_epi16(c, hi));
  }
  // The pixels the words give without blending or the mask check: a texel
  // of 0 keeps the pixel.
  template <bool Plain>
  void pixels(const uint16_t* in, uint16_t* dst, __m128i set) const {
    const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst));
    const __m128i keep = _mm_cmpeq_epi16(t, zero);
    const __m128i v = _mm_or_si128(colours_of<Plain>(t), set);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                     _mm_or_si128(_mm_and_si128(keep, old), _mm_andnot_si128(keep, v)));
  }
};
#endif

// texel_pixels() under a tint and mask-set bit fixed for a primitive, its
// constants made once (Plain: the texels are not modulated).
template <bool Plain>
struct TexelPixels {
  int r, g, b;
  uint16_t set;
#if defined(__SSE2__)
  Texels8 e;
  __m128i setv;
  TexelPixels(int r_, int g_, int b_)
      : r(r_), g(g_), b(b_), set(st.mask_set ? 0x8000 : 0), e(r_, g_, b_, Plain, 0),
        setv(_mm_set1_epi16(static_cast<int16_t>(set))) {}
#else
  TexelPixels(int r_, int g_, int b_) : r(r_), g(g_), b(b_), set(st.mask_set ? 0x8000 : 0) {}
#endif
  [[gnu::always_inline]] void operator()(const uint16_t* texels, int32_t n, uint16_t* dst) const {
    int32_t i = 0;
#if defined(__SSE2__)
    if (n >= 8) {
      for (; i + 8 <= n; i += 8) e.pixels<Plain>(texels + i, dst + i, setv);
      // The last eight again: a pixel written is written alike once more,
      // a kept one is kept.
      if (i < n) e.pixels<Plain>(texels + n - 8, dst + n - 8, setv);
      return;
    }
    if (n > 0) {
      // Fewer than eight: padded with transparent texels, the pixels
      // moved in and out one by one.
      alignas(16) uint16_t t8[8] = {}, p8[8] = {};
      switch (n) {
        case 7: t8[6] = texels[6], p8[6] = dst[6]; [[fallthrough]];
        case 6: t8[5] = texels[5], p8[5] = dst[5]; [[fallthrough]];
        case 5: t8[4] = texels[4], p8[4] = dst[4]; [[fallthrough]];
        case 4: t8[3] = texels[3], p8[3] = dst[3]; [[fallthrough]];
        case 3: t8[2] = texels[2], p8[2] = dst[2]; [[fallthrough]];
        case 2: t8[1] = texels[1], p8[1] = dst[1]; [[fallthrough]];
        default: t8[0] = texels[0], p8[0] = dst[0];
      }
      e.pixels<Plain>(t8, p8, setv);
      switch (n) {
        case 7: dst[6] = p8[6]; [[fallthrough]];
        case 6: dst[5] = p8[5]; [[fallthrough]];
        case 5: dst[4] = p8[4]; [[fallthrough]];
        case 4: dst[3] = p8[3]; [[fallthrough]];
        case 3: dst[2] = p8[2]; [[fallthrough]];
        case 2: dst[1] = p8[1]; [[fallthrough]];
        default: dst[0] = p8[0];
      }
      return;
    }
#endif
    for (; i < n; ++i) {
      const uint32_t w = texel_word(texels[i], r, g, b, Plain, 0);
      if (!(w & kSkip)) dst[i] = static_cast<uint16_t>(w | set);
    }
  }
};

// Writes n source words to dst under the mask and blend rules.
void write_span(uint16_t* dst, const uint32_t* src, int32_t n);
// Writes n pixels of one untextured colour (blended while
// semi-transparency is on).
void write_const(uint16_t* dst, uint16_t c, int32_t n);

// Pixels per chunk of source words.
constexpr int32_t kChunk = 256;

// The CLUT row a primitive reads its entries from: the cache, loaded again
// first when it holds another CLUT or fewer entries than the depth (0 4-bit,
// 1 8-bit) needs. Drawing over the CLUT or filling it does not reach the
// cache; GP0(01h), uploads and copies over the cached entries empty it.
const uint16_t* clut_cached(uint32_t clut_x, uint32_t clut_y, uint32_t depth);
// Empties the cache when the VRAM rectangle of w x h pixels at (x, y),
// wrapping at the VRAM edges, meets its entries.
void clut_cache_drop(int32_t x, int32_t y, int32_t w, int32_t h);

// A texture source decoded from the texpage attribute and CLUT position.
struct TexSrc {
  uint32_t page_y;  // 0 or 256
  uint32_t base_x;  // page x in VRAM pixels
  uint32_t depth;   // 0 4-bit, 1 8-bit, 2 15-bit
  uint32_t clut_x, clut_row;
  const uint16_t* clut_line;  // the CLUT's row as the cache holds it (not for 15-bit)
};

inline TexSrc tex_src(uint32_t texpage, uint32_t clut_x, uint32_t clut_y) {
  const uint32_t depth = (texpage & 0x100) ? 2u : ((texpage >> 7) & 3);
  return TexSrc{((texpage >> 4) & 1) * 256, (texpage & 15) * 64, depth, clut_x,
                (clut_y & 511) * 1024, depth < 2 ? clut_cached(clut_x, clut_y, depth) : nullptr};
}

// Texel of (u, v) in 0..255 through the texture window, page and CLUT.
inline uint16_t fetch(const TexSrc& s, uint32_t u, uint32_t v) {
  const uint16_t* vram = st.vram;
  u = (u & st.tw_and_u) | st.tw_or_u;
  v = (v & st.tw_and_v) | st.tw_or_v;
  const uint16_t* row = vram + ((s.page_y + v) & 511) * 1024;
  uint32_t index;
  switch (s.depth) {
    case 2:
      return row[(s.base_x + u) & 1023];
    case 1:
      index = (row[(s.base_x + u / 2) & 1023] >> ((u & 1) * 8)) & 255;
      break;
    default:
      index = (row[(s.base_x + u / 4) & 1023] >> ((u & 3) * 4)) & 15;
      break;
  }
  return s.clut_line[(s.clut_x + index) & 1023];
}

// The texture window masks, copied out of the state for tight loops.
struct TexWin {
  uint32_t and_u, or_u, and_v, or_v;
};
inline TexWin tex_win() { return TexWin{st.tw_and_u, st.tw_or_u, st.tw_and_v, st.tw_or_v}; }

// fetch() for a known colour depth (0 4-bit, 1 8-bit, 2 15-bit); u and v
// in 0..255 (the page's rows 0..255 below row 512 as they stand).
template <uint32_t Depth>
inline uint16_t fetch_depth(const uint16_t* vram, const TexSrc& s, const TexWin& w, uint32_t u,
                            uint32_t v) {
  u = (u & w.and_u) | w.or_u;
  v = (v & w.and_v) | w.or_v;
  const uint16_t* row = vram + (s.page_y + v) * 1024;
  if constexpr (Depth == 2) {
    return row[(s.base_x + u) & 1023];
  } else if constexpr (Depth == 1) {
    const uint32_t index = (row[(s.base_x + u / 2) & 1023] >> ((u & 1) * 8)) & 255;
    return s.clut_line[(s.clut_x + index) & 1023];
  } else {
    const uint32_t index = (row[(s.base_x + u / 4) & 1023] >> ((u & 3) * 4)) & 15;
    return s.clut_line[(s.clut_x + index) & 1023];
  }
}

// True when the source's page columns and CLUT entries lie inside one VRAM
// row each (no wrap at the right edge): texels are then read by fetch_flat().
inline bool tex_flat(const TexSrc& s) {
  const uint32_t cols = s.depth == 2 ? 256 : (s.depth == 1 ? 128 : 64);
  const uint32_t entries = s.depth == 2 ? 0 : (s.depth == 1 ? 256 : 16);
  return s.base_x + cols <= 1024 && s.clut_x + entries <= 1024;
}

// Where fetch_flat() reads: the page's first column of its row 0 and the
// first CLUT entry.
struct FlatTex {
  const uint16_t* page;
  const uint16_t* clut;
};
inline FlatTex flat_tex(const uint16_t* vram, const TexSrc& s) {
  return FlatTex{vram + s.page_y * 1024 + s.base_x, s.clut_line ? s.clut_line + s.clut_x : nullptr};
}

// fetch_depth() of a source tex_flat() holds for.
template <uint32_t Depth>
inline uint16_t fetch_flat(const FlatTex& f, const TexWin& w, uint32_t u, uint32_t v) {
  u = (u & w.and_u) | w.or_u;
  v = (v & w.and_v) | w.or_v;
  const uint16_t* row = f.page + v * 1024;
  if constexpr (Depth == 2) {
    return row[u];
  } else if constexpr (Depth == 1) {
    return f.clut[(row[u / 2] >> ((u & 1) * 8)) & 255];
  } else {
    return f.clut[(row[u / 4] >> ((u & 3) * 4)) & 15];
  }
}

// True when a VRAM rectangle (inclusive, inside VRAM) may hold texels or
// CLUT entries the source reads: drawing there changes the texture while
// the primitive is drawn, so pixels must be fetched and written one by one.
bool texture_overlaps(const TexSrc& s, int32_t x0, int32_t y0, int32_t x1, int32_t y1);

inline uint16_t fetch_texel(uint32_t u, uint32_t v, uint32_t texpage, uint32_t clut_x,
                            uint32_t clut_y) {
  return fetch(tex_src(texpage, clut_x, clut_y), u, v);
}

uint16_t fetch_bilinear(float u, float v, uint32_t texpage, uint32_t clut_x, uint32_t clut_y);

// Sets the bilinear UV clamp from a bounds record.
void set_uv_clamp(int32_t u_min, int32_t v_min, int32_t u_max, int32_t v_max);

}  // namespace swr
