// Software rasteriser: wide surfaces. In native-wide mode the picture is
// wider than the guest's display area, and the guest's 1024-pixel VRAM has
// no room for the side strips, so every primitive is drawn once more into a
// surface as wide as the widened picture. Surfaces are keyed by the display
// X of the guest frame buffer they widen (double-buffered games flip between
// two or more), at most four at a time.
#include <cmath>
#include <cstddef>
#include <cstdlib>

#include "gpu/sw_raster.h"
#include "gpu/sw_raster_internal.h"
#include "gte/widescreen.h"

using swr::st;

namespace swr {

// Both the pointer and the key must be reset, because sw_raster_wide_surface reuses a slot only
// when the pointer is null and the key is -1. wide_cur is cleared as well, since it may point at a
// buffer just freed.
void wide_free_all() {
  for (int i = 0; i < 4; ++i) {
    std::free(st.wide_surf[i]);
    st.wide_surf[i] = nullptr;
    st.wide_keys[i] = -1;
  }
  st.wide_cur = nullptr;
}

// The inner width has to be positive because wide_stretch_x divides by it. The primitive is
// classified last, only once the cheap tests pass.
bool wide_stretch_applies() {
  return st.wide_stretch_on && st.wide_w > 0 && st.wide_w - 2 * st.wide_m > 0 &&
         ws_classify_primitive() != 0;
}

// Scales x about the centre of the native area, which starts at wide_key. With key 0, wide_w 426,
// wide_m 53 and percent 0, inner is 320, the centre 160 and the factor 1.33125, so x 0 maps to -53
// and x 320 to 373, the outer edges of the margins.
int32_t wide_stretch_x(int32_t x, bool stretch) {
  if (!stretch) return x;
  const int32_t inner = st.wide_w - 2 * st.wide_m;
  const float c = static_cast<float>(st.wide_key) + static_cast<float>(inner) * 0.5f;
  const float f = st.wide_stretch_pct > 0 ? static_cast<float>(st.wide_stretch_pct) / 100.0f
                                          : static_cast<float>(st.wide_w) / static_cast<float>(inner);
  const float v = (static_cast<float>(x) - c) * f + c;
  // The cast truncates toward zero, so the half is added away from zero to round negative values
  // correctly too.
  return static_cast<int32_t>(v >= 0.0f ? v + 0.5f : v - 0.5f);
}

}  // namespace swr

namespace {

// Clamped surface row range [r0, r1) of native rows first .. first+rows-1.
void scaled_rows(int32_t first, int32_t rows, int32_t* r0, int32_t* r1) {
  // 64-bit arithmetic lets the clamp happen before narrowing. At scale 2, first 500 with 20 rows
  // gives 1000..1040, cut to 1000..1024. A range wholly outside ends up with r0 >= r1, so the
  // callers' loops do nothing.
  const int64_t k = st.scale;
  int64_t a = k * first, b = k * (static_cast<int64_t>(first) + rows);
  if (a < 0) a = 0;
  if (b > 512 * k) b = 512 * k;
  *r0 = static_cast<int32_t>(a);
  *r1 = static_cast<int32_t>(b);
}

// Looks up without allocating, so the read-out functions never use up a slot.
uint16_t* existing_surface(int32_t key) {
  if (st.wide_w <= 0) return nullptr;
  for (int i = 0; i < 4; ++i)
    if (st.wide_surf[i] && st.wide_keys[i] == key) return st.wide_surf[i];
  return nullptr;
}

}  // namespace

extern "C" {

// Returns the surface for the key, allocating it zero-filled on first use. The result is null when
// wide mode has no width, all four slots are taken or allocation fails; no slot is evicted here,
// so callers must check.
uint16_t* sw_raster_wide_surface(int32_t key) {
  if (st.wide_w <= 0) return nullptr;
  if (uint16_t* s = existing_surface(key)) return s;
  for (int i = 0; i < 4; ++i) {
    if (st.wide_keys[i] != -1 || st.wide_surf[i]) continue;
    // Rows are found later from the current st.scale and st.wide_w, so neither may change while a
    // surface is allocated.
    const size_t n = static_cast<size_t>(st.wide_w) * st.scale * (static_cast<size_t>(512) * st.scale);
    uint16_t* s = static_cast<uint16_t*>(std::calloc(n, sizeof(uint16_t)));
    if (!s) return nullptr;
    st.wide_surf[i] = s;
    st.wide_keys[i] = key;
    return s;
  }
  return nullptr;
}

void sw_raster_set_wide_size(int32_t width, int32_t margin) {
  // The margin does not affect the buffer size, so surfaces survive a margin change. A new width
  // frees them all, and pointers handed out earlier become invalid.
  if (width > 0 && width == st.wide_w) {
    st.wide_m = margin;
    return;
  }
  swr::wide_free_all();
  st.wide_w = width > 0 ? width : 0;
  st.wide_m = width > 0 ? margin : 0;
}

void sw_raster_set_wide_display(int32_t enable, int32_t shift, int32_t lclip, int32_t rclip) {
  // Disabled always stores zeros, whatever the caller passed.
  const int32_t s = enable ? shift : 0, l = enable ? lclip : 0, r = enable ? rclip : 0;
  if (st.wide_enable == enable && st.wide_shift == s && st.wide_lclip == l && st.wide_rclip == r)
    return;
  st.wide_enable = enable;
  st.wide_shift = s;
  st.wide_lclip = l;
  st.wide_rclip = r;
}

// wide_cur may end up null here, but wide_key is still set, as wide_stretch_x takes its origin
// from it.
void sw_raster_select_wide(int32_t key) {
  st.wide_cur = sw_raster_wide_surface(key);
  st.wide_key = key;
}

void sw_raster_deselect_wide(void) { st.wide_cur = nullptr; }

void sw_raster_wide_fill_rows(int32_t key, int32_t row, int32_t count, uint16_t color) {
  uint16_t* s = sw_raster_wide_surface(key);
  if (!s) return;
  const int32_t w = st.scale * st.wide_w;
  int32_t r0, r1;
  scaled_rows(row, count, &r0, &r1);
  for (int32_t r = r0; r < r1; ++r) {
    uint16_t* p = s + static_cast<size_t>(r) * w;
    for (int32_t c = 0; c < w; ++c) p[c] = color;
  }
}

void sw_raster_wide_fill_margins(int32_t key, int32_t row, int32_t count, uint16_t color,
                                 int32_t sides) {
  uint16_t* s = sw_raster_wide_surface(key);
  if (!s) return;
  const int32_t m = st.scale * st.wide_m, w = st.scale * st.wide_w;
  // Skips the fill when the two margins would meet or overlap, leaving no picture between them.
  if (m <= 0 || 2 * m >= w) return;
  int32_t r0, r1;
  scaled_rows(row, count, &r0, &r1);
  for (int32_t r = r0; r < r1; ++r) {
    uint16_t* p = s + static_cast<size_t>(r) * w;
    // Bit 0 selects the left strip and bit 1 the right, so 3 fills both.
    if (sides & 1)
      for (int32_t c = 0; c < m; ++c) p[c] = color;
    if (sides & 2)
      for (int32_t c = w - m; c < w; ++c) p[c] = color;
  }
}

int32_t sw_raster_render_wide_display(uint32_t* out, int32_t stride, int32_t key, int32_t row,
                                      int32_t count) {
  const uint16_t* s = existing_surface(key);
  if (!s || !out || count <= 0) return 0;
  const int32_t k = st.scale, w = k * st.wide_w, h = 512 * k;
  for (int32_t i = 0; i < count * k; ++i) {
    int64_t r = static_cast<int64_t>(k) * row + i;
    // Rows outside the surface repeat the nearest edge row, so the output always has count * k
    // rows. At scale 1, row 510 with count 4 reads 510, 511, 511, 511.
    r = r < 0 ? 0 : (r > h - 1 ? h - 1 : r);
    // stride is in bytes, not pixels.
    uint32_t* o = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(out) +
                                              static_cast<ptrdiff_t>(stride) * i);
    const uint16_t* src = s + r * w;
    for (int32_t c = 0; c < w; ++c) o[c] = swr::to_argb(src[c]);
  }
  return w * k * count;
}

int32_t sw_raster_wide_dump_full(uint32_t* out, int32_t capacity, uint32_t* width,
                                 uint32_t* height, int32_t key) {
  const uint16_t* s = existing_surface(key);
  if (!s || !out) return 0;
  const int32_t w = st.scale * st.wide_w, h = 512 * st.scale;
  const int64_t n = static_cast<int64_t>(w) * h;
  // capacity counts pixels. Passing this test also proves that n fits the 32-bit return value.
  if (capacity < n) return 0;
  for (int64_t i = 0; i < n; ++i) out[i] = swr::to_argb(s[i]);
  if (width) *width = static_cast<uint32_t>(w);
  if (height) *height = static_cast<uint32_t>(h);
  return static_cast<int32_t>(n);
}

// A percent of zero or less makes wide_stretch_x use the ratio of full to inner width.
void sw_raster_set_backdrop_stretch(int32_t on, int32_t percent) {
  st.wide_stretch_on = on != 0;
  st.wide_stretch_pct = percent;
}

void sw_raster_get_backdrop_stretch(int32_t* on, int32_t* percent) {
  if (on) *on = st.wide_stretch_on;
  if (percent) *percent = st.wide_stretch_pct;
}
}
