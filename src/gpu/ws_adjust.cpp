// Primitive geometry adjustments for widescreen and precise vertices.
//
// Projection mode renders the 3D scene wider by scaling guest X by B/W, so
// 2D and HUD elements that the game placed for 4:3 are squashed back about an
// anchor; native-wide mode draws a wider picture, so HUD elements move out to
// the widened edges and full-screen backdrops stretch. Divisions are guarded:
// W and the display sizes are at least 1 (320 x 240 stand in for zero).
#include "gpu/ws_adjust.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/host_frame.h"
#include "gpu/gpu_gl_links.h"

#include "gpu/gpu_diag.h"
#include "gpu/gpu_internal.h"
#include "gpu/renderer.h"
#include "gpu/ui_prescan.h"
#include "gte/pgxp.h"
#include "gte/widescreen.h"
#include "gte/ws_internal.h"

namespace {

// One process-wide set of counters. Each squash, triangle and texture preparation adds to the same
// totals until one of the two reset functions below clears them.
PsxGpuAdjustCounters g_counters;
// A negative value means no duplicate pass, so psx_gpu_ws_duplicate_offset() returns 0. The value
// stays set until the next call of the setter.
int32_t g_duplicate_pass = -1;

uint32_t packet_addr() { return g_gpu.s.gp0_cmd_source_addr; }
// Length of the current command for the tag lookups, held to 16 words so a long command does not
// make them read further. A length of zero or less becomes 0.
uint32_t word_count() {
  const int n = psx_gpu_gp0_command_words(g_gpu.s.gp0_cmd_buf[0] >> 24);
  return n > 0 ? static_cast<uint32_t>(std::min(n, 16)) : 0;
}
int32_t W() { return std::max(g_ws.W, 1); }
int32_t B() { return g_ws.B; }
// With W equal to B the ratio is 1 and squashing would change nothing, so that case is treated as
// off.
bool squashing() { return g_ws.W != g_ws.B && !ws_frame_is_vanilla(); }
bool native_wide() { return ws_mode() == 2 && !ws_frame_is_vanilla(); }
int32_t lv_origin() { return ws_local_viewport_x(); }
int32_t eff_width() { return std::max(ws_effective_display_width(), 1); }
int32_t display_height() {
  PsxDisplayInfo d;
  ws_get_display_info(&d);
  return d.area_height ? static_cast<int32_t>(d.area_height) : 240;
}
// x squashed about a: a + round((x - a) * B / W), half away from zero.
int32_t squash_about(int32_t x, int32_t a) {
  // With B 3 and W 4, x 100 about anchor 20 gives 20 + 80 * 3 / 4 = 80. The product is taken in 64
  // bits before the division.
  return a + static_cast<int32_t>(ws_div_round(static_cast<int64_t>(x - a) * B(), W()));
}
// Adding W/2 rounds a positive width to the nearest pixel: width 10 at 3/4 is (30 + 2) / 4 = 8.
// The minimum of 1 keeps a thin item from vanishing.
int32_t squash_width(int32_t w) { return std::max<int32_t>(1, (w * B() + W() / 2) / W()); }
// The address 0xFFFFFFFF means the command has no packet in memory, so no tag can belong to it. On
// success side is negative for left, 0 for centre and positive for right.
bool psx_gpu_ws_hud_tag_side(int32_t* side) {
  const uint32_t a = packet_addr();
  if (a == 0xFFFFFFFF) return false;
  return ws_hud_tag_side(a, g_gpu.s.gp0_cmd_buf, word_count(), side) != 0;
}
bool sprite_tagged() { return psx_gpu_ws_sprite_tag_anchor(nullptr) != 0; }

}  // namespace

extern "C" {

// Extra uniform shrink for UI groups. With B 27 and W 64 the ratio is 27 * 4/3 / 64 = 0.5625 and
// its square root 0.75 is returned. Callers read 1.0 as "squash x only" and anything smaller as
// "scale both axes".
double psx_gpu_ws_ui_size_factor(void) {
  if (!ws_auto_ui_size() || ws_mode() == 2 || g_ws.W <= 0) return 1.0;
  const double s = static_cast<double>(B()) * (4.0 / 3.0) / W();
  return s < 1.0 ? std::sqrt(s) : 1.0;
}

// Squash and size factor are applied in one step so that rounding happens once: 64 pixels from the
// anchor with factor 0.75, B 27 and W 64 become 20.25, drawn at 20.
int32_t psx_gpu_ws_squash_x(int32_t x, int32_t anchor, double factor) {
  return anchor + static_cast<int32_t>(std::lround(factor * (x - anchor) * B() / W()));
}

void psx_gpu_ws_set_duplicate_pass(int32_t pass) { g_duplicate_pass = pass; }

// Moves an item laid out around the middle of the screen to the middle of one half. At width 320,
// pass 0 gives 80 - 160 = -80 and a positive pass gives 240 - 160 = 80.
int32_t psx_gpu_ws_duplicate_offset(void) {
  if (g_duplicate_pass < 0) return 0;
  const int32_t w = eff_width();
  return g_duplicate_pass == 0 ? w / 4 - w / 2 : 3 * w / 4 - w / 2;
}

// Fixed point for squashing a HUD-tagged packet: left edge, centre or right edge of the viewport
// by its side. Returns 0 and leaves out untouched when squashing is off or no tag is found; out
// may be null.
int psx_gpu_ws_hud_anchor_x(int32_t* out) {
  int32_t side = 0;
  if (!squashing() || !psx_gpu_ws_hud_tag_side(&side)) return 0;
  int32_t a = lv_origin();
  if (side > 0) a += eff_width();
  if (side == 0) a += eff_width() / 2;
  if (out) *out = a;
  return 1;
}

// Returns 1 when the rectangle was changed. An explicit HUD tag is tried first, because it
// overrides the size tests and the UI-group lookup that follow. Only the UI-group path can change
// y and h.
int psx_gpu_ws_squash_rect(int32_t* x, int32_t* y, int32_t* w, int32_t* h) {
  if (*w <= 0) return 0;
  int32_t anchor = 0;
  if (psx_gpu_ws_hud_anchor_x(&anchor)) {
    *x = squash_about(*x, anchor);
    *w = squash_width(*w);
    return 1;
  }
  int32_t side = 0;
  // A tagged packet gets here in native-wide mode only when squashing is off;
  // psx_gpu_ws_hud_shift() moves those instead. Sprite-tagged packets have an anchor of their own,
  // used in psx_gpu_ws_squash_sprite().
  if ((ws_mode() == 2 && psx_gpu_ws_hud_tag_side(&side)) || sprite_tagged()) return 0;
  const int32_t c = lv_origin(), e = eff_width(), f = display_height();
  // A rectangle covering the whole view is a backdrop or fade; squashing it would uncover the
  // sides.
  if (*x <= c && *x + *w >= c + e && *y <= 0 && *y + *h >= f) return 0;
  // Large panels are left alone too. On a 320 x 240 display this means wider than 160 and taller
  // than 60; both must hold, so a long thin bar still goes on to the lookup.
  if (*w > e / 2 && *h > f / 4) return 0;
  // UI-group items come from the display-list prescan; without one for this
  // packet the rectangle is drawn as the game placed it.
  const WsUiItem* item = psx_gpu_ws_ui_item_lookup();
  if (!item) return 0;
  const int32_t ax = item->anchor, ay = item->anchor_y;
  const double s = psx_gpu_ws_ui_size_factor();
  if (s >= 1.0) {
    *x = squash_about(*x, ax) + psx_gpu_ws_duplicate_offset();
    *w = squash_width(*w);
  } else {
    // Both edges are scaled and the width is their difference, rather than scaling the width by
    // itself. Items of one group that share an edge then round it to the same pixel and leave no
    // gap.
    const int32_t x0 = psx_gpu_ws_squash_x(*x, ax, s), x1 = psx_gpu_ws_squash_x(*x + *w, ax, s);
    *x = x0 + psx_gpu_ws_duplicate_offset();
    *w = std::max(1, x1 - x0);
    // Vertically only the size factor applies, without B/W, since the widescreen projection
    // stretches x alone.
    const int32_t t = static_cast<int32_t>(std::lround((*y - ay) * s));
    const int32_t b = static_cast<int32_t>(std::lround((*y + *h - ay) * s));
    *y = ay + t;
    *h = std::max(1, b - t);
  }
  // Counts only changes made through the UI-group lookup; HUD-tagged squashes return earlier and
  // are not included.
  ++g_counters.ui_group_squashes;
  return 1;
}

// Returns the new width, or 0 when the sprite is left as it is, so a caller can tell the two apart
// because a squashed width is at least 1. The order is sprite tag, then the rectangle rules, then
// the optional fallback by screen position.
int32_t psx_gpu_ws_squash_sprite(int32_t* x, int32_t* y, int32_t size, int32_t* h) {
  if (!squashing()) return 0;
  int32_t a = 0;
  if (psx_gpu_ws_sprite_tag_anchor(&a)) {
    *x = squash_about(*x, a);
    return std::max<int32_t>(1, (W() / 2 + size * B()) / W());
  }
  int32_t w = size;
  if (psx_gpu_ws_squash_rect(x, y, &w, h)) return w;
  if (!ws_hud_sprt_squash()) return 0;
  const int32_t c = lv_origin(), e = eff_width();
  // f is six times the sprite's centre relative to the viewport, which lets the thirds be tested
  // without division. At width 320, an offset of 90 and size 20 give 540 + 60 = 600, below 640, so
  // the centre at 100 is in the left third and the left edge is the anchor.
  const int32_t f = 6 * (*x - c) + 3 * size;
  a = f < 2 * e ? c : (f > 4 * e ? c + e : c + e / 2);
  *x = squash_about(*x, a);
  return std::max<int32_t>(1, (W() / 2 + size * B()) / W());
}

// Returns 1 when the vertices were handled. No full-screen or large-panel test is made here;
// psx_gpu_ws_squash_quad() makes those before calling, and other callers must do so themselves if
// they need them.
int psx_gpu_ws_squash_polygon(int32_t* xs, int32_t* ys, int count) {
  int32_t anchor = 0;
  if (psx_gpu_ws_hud_anchor_x(&anchor)) {
    for (int i = 0; i < count; ++i) xs[i] = squash_about(xs[i], anchor);
    return 1;
  }
  int32_t side = 0;
  if ((ws_mode() == 2 && psx_gpu_ws_hud_tag_side(&side)) || sprite_tagged()) return 0;
  const WsUiItem* item = psx_gpu_ws_ui_item_lookup();
  if (!item) return 0;
  const double s = psx_gpu_ws_ui_size_factor();
  for (int i = 0; i < count; ++i) {
    // Each vertex is mapped from its own position alone, so polygons of one group that share a
    // vertex still meet after rounding.
    xs[i] = (s >= 1.0 ? squash_about(xs[i], item->anchor) : psx_gpu_ws_squash_x(xs[i], item->anchor, s)) +
            psx_gpu_ws_duplicate_offset();
    if (s < 1.0)
      ys[i] = item->anchor_y + static_cast<int32_t>(std::lround((ys[i] - item->anchor_y) * s));
  }
  ++g_counters.ui_group_squashes;
  return 1;
}

// Applies the rectangle function's exclusions to the quad's bounding box, then leaves the UI-group
// lookup and the scaling to psx_gpu_ws_squash_polygon().
void psx_gpu_ws_squash_quad(int32_t* xs, int32_t* ys) {
  int32_t anchor = 0;
  if (psx_gpu_ws_hud_anchor_x(&anchor)) {
    for (int i = 0; i < 4; ++i) xs[i] = squash_about(xs[i], anchor);
    return;
  }
  int32_t side = 0;
  if ((ws_mode() == 2 && psx_gpu_ws_hud_tag_side(&side)) || sprite_tagged()) return;
  // The vertices may come in any order, so the extents are searched for rather than read from
  // fixed corners.
  const int32_t x0 = *std::min_element(xs, xs + 4), x1 = *std::max_element(xs, xs + 4);
  const int32_t y0 = *std::min_element(ys, ys + 4), y1 = *std::max_element(ys, ys + 4);
  const int32_t c = lv_origin(), e = eff_width(), f = display_height();
  if (x0 <= c && x1 >= c + e && y0 <= 0 && y1 >= f) return;
  if (x1 - x0 > e / 2 && y1 - y0 > f / 4) return;
  psx_gpu_ws_squash_polygon(xs, ys, 4);
}

void psx_gpu_ws_squash_region(int32_t* xs) {
  WsRegionTag r{};
  if (ws_mode() != 1 || !squashing() || !psx_gpu_ws_region_tag_lookup(&r)) return;
  // An empty or reversed region cannot be interpolated, as its length is the divisor below. It is
  // squashed about the single anchor instead.
  if (r.region_start >= r.region_end) {
    for (int i = 0; i < 4; ++i) xs[i] = squash_about(xs[i], r.anchor);
    return;
  }
  // The region [r0, r1) maps linearly onto its squashed span.
  const int64_t r0 = r.region_start, r1 = r.region_end;
  // Each end is squashed about its own anchor, and points between follow in proportion. With B 3
  // and W 4, region 0 to 100 and anchors 0 and 40, the ends go to 0 and 85, so x 40 becomes 34.
  // Points outside the region continue on the same line.
  const int64_t s0 = squash_about(r.region_start, r.start_anchor);
  const int64_t s1 = squash_about(r.region_end, r.end_anchor);
  for (int i = 0; i < 4; ++i)
    xs[i] = static_cast<int32_t>(s0 + ws_div_round((xs[i] - r0) * (s1 - s0), r1 - r0));
}

// Enlarges a tagged quad about the display centre in native-wide mode. A result of 1 says that the
// packet carries a scale tag, not that the vertices moved.
int psx_gpu_ws_scale_tagged_quad(int32_t* xs, int32_t* ys) {
  const uint32_t a = packet_addr();
  if (ws_mode() != 2 || ws_frame_is_vanilla() || ws_nw_extra_width() <= 0 || a == 0xFFFFFFFF) return 0;
  float k = 0.0f;
  if (!ws_scaled_tag_factor(a, g_gpu.s.gp0_cmd_buf, word_count(), &k)) return 0;
  // A factor that is not finite or lies outside 1 to 64 leaves the quad unchanged, yet still
  // reports the tag. The finite test is needed because a NaN would pass both comparisons.
  if (!std::isfinite(k) || k < 1.0f || k > 64.0f) return 1;
  const double t = eff_width(), u = display_height();
  for (int i = 0; i < 4; ++i) {
    // The centre stays fixed: at width 320 and factor 2, x 100 becomes (100 - 160) * 2 + 160 = 40.
    xs[i] = static_cast<int32_t>(std::llround((xs[i] - t / 2) * k + t / 2));
    ys[i] = static_cast<int32_t>(std::llround((ys[i] - u / 2) * k + u / 2));
  }
  return 1;
}

// Pixels to add to x so that a HUD item reaches the widened edge. Explicit tags decide before
// position does; an untagged item must first be eligible by packet range or by the shift-all
// switch.
int32_t psx_gpu_ws_hud_shift(int32_t min_x, int32_t width) {
  const int32_t extra = ws_nw_extra_width();
  if (!native_wide() || extra <= 0) return 0;
  const uint32_t a = packet_addr();
  int32_t side = 0;
  // The side tag is looked up one word before the packet's address. A side of 0 is not final here
  // and falls through to the HUD tag.
  if (a != 0xFFFFFFFF && ws_packet_side_tag(a - 4, &side) && side != 0) return extra * side;
  if (psx_gpu_ws_hud_tag_side(&side)) return side > 0 ? extra : (side < 0 ? -extra : 0);
  bool eligible = (a != 0xFFFFFFFF && ws_in_hud_packet_range(a)) || ws_hud_shift_all();
  // While a sprite anchor is in use outside HUD mode, tagged sprites are not treated as HUD, even
  // with shift-all on.
  if (ws_sprite_anchor_addr() != 0 && !ws_hud_mode() && sprite_tagged()) eligible = false;
  if (!eligible) return 0;
  // Six times the item's centre, compared with the thirds of the screen. At width 320, min_x 250
  // and width 40 give 1620, above 1280, so the item moves right. Items in the middle third stay
  // put.
  const int64_t f = 6LL * min_x + 3LL * width - 6LL * lv_origin(), g = eff_width();
  return f < 2 * g ? -extra : (f > 4 * g ? extra : 0);
}

// One shift is found for the whole shape and added to each vertex, so the polygon moves without
// being distorted. Counts outside 2 to 4 are ignored.
void psx_gpu_ws_shift_polygon(int32_t* xs, int count) {
  if (count < 2 || count > 4) return;
  int32_t shift = 0, side = 0;
  if (native_wide() && psx_gpu_ws_hud_tag_side(&side)) {
    shift = side > 0 ? ws_nw_extra_width() : (side < 0 ? -ws_nw_extra_width() : 0);
  } else if (ws_sprite_anchor_addr() != 0) {
    return;
  } else {
    const int32_t lo = *std::min_element(xs, xs + count), hi = *std::max_element(xs, xs + count);
    shift = psx_gpu_ws_hud_shift(lo, hi - lo);
  }
  for (int i = 0; i < count; ++i) xs[i] += shift;
}

// Widens only a rectangle that covers the view on all four sides. With 53 extra pixels per side, x
// 0 and width 320 become x -53 and width 426.
void psx_gpu_ws_widen_fullscreen_rect(int32_t* x, int32_t y, int32_t* w, int32_t h) {
  if (!native_wide()) return;
  const int32_t c = lv_origin(), e = eff_width(), extra = ws_nw_extra_width();
  if (*x <= c && y <= 0 && *x + *w >= c + e && y + h >= display_height()) {
    *x -= extra;
    *w += 2 * extra;
  }
}

void psx_gpu_ws_stretch_backdrop_quad(int32_t* xs, const int32_t* ys) {
  const int32_t extra = ws_nw_extra_width();
  int32_t side = 0;
  if (!ws_nw_backdrop() || !native_wide() || psx_gpu_ws_hud_tag_side(&side) || extra < 1) return;
  const int32_t c = lv_origin(), e = eff_width();
  const int32_t x0 = *std::min_element(xs, xs + 4), x1 = *std::max_element(xs, xs + 4);
  const int32_t y0 = *std::min_element(ys, ys + 4), y1 = *std::max_element(ys, ys + 4);
  // The quad may miss either side edge by up to 24 pixels and still count as a backdrop, but must
  // be at least 64 lines high. Vertical position is not tested, so a backdrop made of several
  // bands qualifies.
  if (x0 > c + 24 || x1 < c + e - 24 || y1 - y0 < 64) return;
  for (int i = 0; i < 4; ++i) {
    // Each vertex must lie within 24 pixels of a corner of the bounding box. This rejects rotated
    // or strongly slanted quads, which are more likely scene geometry.
    const bool near_x = xs[i] - x0 <= 24 || x1 - xs[i] <= 24;
    const bool near_y = ys[i] - y0 <= 24 || y1 - ys[i] <= 24;
    if (!near_x || !near_y) return;
  }
  const int64_t cc = c + e / 2;
  for (int i = 0; i < 4; ++i) {
    // Scales about the view centre by (e + 2 * extra) / e. Half the divisor is added with the sign
    // of n because integer division truncates towards zero: with e 320 and extra 53, x 0 gives
    // -68320 / 320 = -213 and lands at -53.
    const int64_t n = (xs[i] - cc) * (e + 2LL * extra);
    xs[i] = static_cast<int32_t>(cc + (n + (n >= 0 ? e / 2 : -(e / 2))) / e);
  }
}

// Extra pixels per side for the current drawing area, given only when that area belongs to the
// displayed picture. Drawing to other parts of VRAM gets 0, so its clipping is not widened.
int32_t psx_gpu_ws_draw_area_extra(void) {
  const int32_t extra = ws_nw_extra_width();
  if (!native_wide() || extra <= 0) return 0;
  const PsxGpuState& s = g_gpu.s;
  const int32_t l = static_cast<int32_t>(s.draw_area_left), r = static_cast<int32_t>(s.draw_area_right);
  const int32_t t = static_cast<int32_t>(s.draw_area_top), b = static_cast<int32_t>(s.draw_area_bottom);
  int32_t vx = 0, half = 0;
  if (ws_local_viewport_geometry(&vx, &half, nullptr, nullptr) && l <= vx + half - 1 && r >= vx)
    return extra;
  PsxDisplayInfo d;
  ws_get_display_info(&d);
  if (!s.display_depth && d.width > 0 && d.height > 0) {
    const int32_t dx = static_cast<int32_t>(d.x), dy = static_cast<int32_t>(d.y);
    if (l <= dx + static_cast<int32_t>(d.width) - 1 && r >= dx && t <= dy + static_cast<int32_t>(d.height) - 1 &&
        b >= dy)
      return extra;
  }
  // A left edge equal to a recent display position also counts, which covers a double-buffered
  // game drawing into the buffer not currently shown. At most four entries are examined.
  for (uint32_t i = 0; i < std::min<uint32_t>(g_gpu.recent_display_count, 4); ++i)
    if (g_gpu.recent_display_x[i] == static_cast<uint32_t>(l)) return extra;
  return 0;
}

void psx_gpu_ws_scroll_extents(int32_t out[5]) {
  // Layer-specific extents come from a background packet ring or a scroll
  // window; without either, every packet gets the window's common extents.
  ws_get_scroll_window(out);
}

// Returns 1 when the bounding box misses the drawing area entirely. The area's edges are
// inclusive, so a primitive that only touches one is kept.
int psx_gpu_ws_outside_draw_area(const int32_t* xs, const int32_t* ys, int count) {
  if (count < 2 || count > 4) return 0;
  const PsxGpuState& s = g_gpu.s;
  int32_t left = static_cast<int32_t>(s.draw_area_left), right = static_cast<int32_t>(s.draw_area_right);
  const int32_t top = static_cast<int32_t>(s.draw_area_top), bottom = static_cast<int32_t>(s.draw_area_bottom);
  const int32_t p = psx_gpu_ws_draw_area_extra();
  if (p > 0) {
    // The right edge must be computed before left is moved. With left 0, width 320 and 53 extra
    // pixels, the range becomes -53 to 372, which is 426 columns.
    right = std::max(right, left + eff_width() + p - 1);
    left -= p;
  }
  const int32_t x0 = *std::min_element(xs, xs + count), x1 = *std::max_element(xs, xs + count);
  const int32_t y0 = *std::min_element(ys, ys + count), y1 = *std::max_element(ys, ys + count);
  return y1 < top || y0 > bottom || x1 < left || x0 > right;
}

int psx_gpu_ws_oversize_culled(const int32_t* xs, const int32_t* ys, int a, int b) {
  // Vertex 1 is fixed because both halves of a quad, 0-1-2 and 1-2-3, contain it; callers choose
  // only the other two.
  const int idx[3] = {a, 1, b};
  int32_t x0 = xs[a], x1 = xs[a], y0 = ys[a], y1 = ys[a];
  for (int i : idx) {
    x0 = std::min(x0, xs[i]);
    x1 = std::max(x1, xs[i]);
    y0 = std::min(y0, ys[i]);
    y1 = std::max(y1, ys[i]);
  }
  // The console drops polygons spanning 1024 or more pixels across or 512 or more down. The rest
  // of the function looks for proof that the size comes from coordinate clamping in a wide scene;
  // failing any check keeps the cull.
  if (x1 - x0 < 1024 && y1 - y0 < 512) return 0;
  const uint32_t addr = packet_addr();
  if (!pgxp_projection_correction() || !native_wide() || ws_nw_extra_width() <= 0 ||
      renderer_active_type() != RENDERER_OPENGL || addr == 0xFFFFFFFF)
    return 1;
  // Vertex words: the command's stride from its shading and texturing bits.
  const uint32_t cmd = g_gpu.s.gp0_cmd_buf[0];
  // Shading adds a colour word and texturing a UV word to each vertex. With both, the stride is 3
  // and vertex 2 has its position in word 7.
  const int stride = 1 + ((cmd >> 28) & 1) + ((cmd >> 26) & 1);
  for (int i : idx) {
    const int word_index = 1 + i * stride;
    if (word_index < 0 || word_index >= 16) return 1;
    const uint32_t word = g_gpu.s.gp0_cmd_buf[word_index];
    int32_t px = 0, py = 0, pz = 0;
    if (!pgxp_lookup_vertex_depth(addr + 4u * static_cast<uint32_t>(word_index), word, &px, &py, &pz) ||
        pz == 0)
      return 1;
    const int32_t raw_x = gpu_sx11(word), raw_y = gpu_sx11(word >> 16);
    // The looked-up y is in whole pixels and must match the packet exactly. A y at either limit
    // may have been clamped, so its true value is unknown and the cull stands.
    if (py != raw_y || raw_y == 1023 || raw_y == -1024) return 1;
    if (px < -0x0FFFFFFF || px > 0x0FFFFFFE) return 1;
    // x is 16.16. An unclamped x must have the same whole part as the packet. At 1023 the precise
    // value must be 1023.0 or more, and at -1024 it must be below -1023.0, otherwise the record
    // does not explain the clamped word.
    if (raw_x == 1023 ? px <= 0x3FEFFFF : raw_x == -1024 ? px >= -0x3FF0000 : (px >> 16) != raw_x)
      return 1;
  }
  return 0;
}

// Sets the renderer's precise positions and colour depths for one triangle, and switches them off
// when there are none. i0 to i2 index command words, not vertices. Since texture perspective is
// cleared here, psx_gpu_prepare_texture_perspective() has to run afterwards.
void psx_gpu_prepare_pgxp_triangle(int i0, int i1, int i2, const int32_t* xs, const int32_t* ys) {
  const int idx[3] = {i0, i1, i2};
  auto word_at = [](int i) { return i >= 0 && i < 16 ? g_gpu.s.gp0_cmd_buf[i] : 0u; };
  if (renderer_active_type() == RENDERER_OPENGL) {
    int32_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    for (int k = 0; k < 3; ++k) {
      const uint32_t w = word_at(idx[k]);
      const int32_t rx = gpu_sx11(w), ry = gpu_sx11(w >> 16);
      x0 = k ? std::min(x0, rx) : rx;
      x1 = k ? std::max(x1, rx) : rx;
      y0 = k ? std::min(y0, ry) : ry;
      y1 = k ? std::max(y1, ry) : ry;
    }
    const bool over = pgxp_projection_correction() && native_wide() && (x1 - x0 >= 1024 || y1 - y0 >= 512);
    psx_gpu_gl_links.set_wide_oversize(over ? 1 : 0);
    pgxp_view_grid_set_enabled(psx_gpu_gl_links.view_grid_requested() ? 1 : 0);
    if (pgxp_view_grid_active()) {
      // Up to two candidates per vertex word; a vertex with two takes the one
      // whose depth is closer to a neighbour's single candidate.
      PgxpViewRecord cand[3][2]{};
      int count[3];
      // The lookup result is clamped to 0 to 2 because it is used to judge the two-slot array. A
      // vertex without candidates passes on a zeroed record.
      for (int k = 0; k < 3; ++k) count[k] = std::clamp(pgxp_view_grid_lookup(word_at(idx[k]), cand[k]), 0, 2);
      PgxpViewRecord pick[3];
      for (int k = 0; k < 3; ++k) {
        pick[k] = cand[k][0];
        if (count[k] < 2) continue;
        int32_t ref = 0;
        bool have_ref = false;
        for (int j = 0; j < 3 && !have_ref; ++j)
          if (j != k && count[j] == 1) {
            ref = cand[j][0].vz;
            have_ref = true;
          }
        // With a neighbour at depth 1000 and candidates at 400 and 900, the distances are 600 and
        // 100, so the second is taken. A tie keeps the first, and the subtraction is done in 64
        // bits so that it cannot overflow.
        if (have_ref && std::llabs(int64_t(cand[k][1].vz) - ref) < std::llabs(int64_t(cand[k][0].vz) - ref))
          pick[k] = cand[k][1];
      }
      psx_gpu_gl_links.submit_view_triangle(&pick[0], &pick[1], &pick[2], xs, ys);
    }
  }
  // The renderer keeps these settings between calls, so they are cleared first; otherwise this
  // triangle could be drawn with the previous one's weights.
  renderer_set_texture_perspective(0, 0, 0, 0);
  const bool color_req = psx_gpu_gl_links.color_perspective_requested() != 0;
  if (color_req) renderer_set_color_perspective(0, 0, 0, 0);
  const bool geom = pgxp_geom_enabled() != 0, proj = pgxp_projection_correction() != 0;
  if (!geom && !proj) {
    renderer_set_precise_vertices(0, 0, 0, 0, 0, 0, 0);
    return;
  }
  const uint32_t addr = packet_addr();
  const bool wide_proj = proj && native_wide() && ws_nw_extra_width() > 0 && addr != 0xFFFFFFFF;
  int32_t p[6], z[3] = {0, 0, 0};
  uint8_t result[3] = {0, 0, 0};
  bool changed = false;
  int precise = 0;
  for (int k = 0; k < 3; ++k) {
    const uint32_t w = word_at(idx[k]);
    const int32_t rx = gpu_sx11(w), ry = gpu_sx11(w >> 16);
    // The raw coordinate as 16.16, used when no precise one is found. The shift is done unsigned
    // because x and y may be negative.
    int32_t px = static_cast<int32_t>(static_cast<uint32_t>(rx) << 16);
    int32_t py = static_cast<int32_t>(static_cast<uint32_t>(ry) << 16);
    if (geom) {
      int32_t x = 0, y = 0, z0 = 0;
      const int64_t a = addr == 0xFFFFFFFF ? -1 : static_cast<int64_t>(addr) + 4 * idx[k];
      const int found = pgxp_lookup_vertex(a, w, rx, ry, &x, &y, &z0, 0);
      result[k] = static_cast<uint8_t>(found);
      if (found) {
        changed = changed || x != px || y != py;
        px = x;
        py = y;
        z[k] = z0;
        ++precise;
      }
    }
    // A coordinate at the 11-bit limit may be a clamped one. It is replaced only if the record has
    // the same y, lies within 4096 pixels and reaches further out than the present value.
    if (wide_proj && (rx == -1024 || rx == 1023)) {
      int32_t x = 0, y = 0, zd = 0;
      if (pgxp_lookup_vertex_depth(addr + 4u * static_cast<uint32_t>(idx[k]), w, &x, &y, &zd) &&
          y == ry && x > -0x10000000 && x < 0x10000000 && (rx == 1023 ? x > px : x < px)) {
        px = x;
        if (zd != 0) z[k] = zd;
        changed = true;
        ++g_counters.projection_corrected;
      }
    }
    // Keep the draw offset: precise + (screen - raw).
    p[2 * k] = px + static_cast<int32_t>(static_cast<uint32_t>(xs[k] - rx) << 16);
    p[2 * k + 1] = py + static_cast<int32_t>(static_cast<uint32_t>(ys[k] - ry) << 16);
  }
  // Triangle record: frame, packet address, command byte, the three 16.16
  // positions and depths, the vertex words, their word indices in the
  // packet and their lookup results (bytes 0-7 and 17 are the ring's own:
  // sequence number and render-pass flag).
  uint8_t rec[80] = {};
  const uint32_t frame = static_cast<uint32_t>(host_frame_number);
  const uint8_t cmd = static_cast<uint8_t>(g_gpu.s.gp0_cmd_buf[0] >> 24);
  std::memcpy(rec + 8, &frame, 4);
  std::memcpy(rec + 12, &addr, 4);
  rec[16] = cmd;
  rec[18] = static_cast<uint8_t>(precise);
  std::memcpy(rec + 20, p, sizeof p);
  std::memcpy(rec + 44, z, sizeof z);
  for (int k = 0; k < 3; ++k) {
    const uint32_t w = word_at(idx[k]);
    std::memcpy(rec + 56 + 4 * k, &w, 4);
    rec[68 + k] = static_cast<uint8_t>(idx[k]);
    rec[71 + k] = result[k];
  }
  pgxp_tri_ring_push(rec);
  pgxp_count_triangle(precise);
  // Colour perspective needs a depth for all three vertices; a single missing one turns it off for
  // the triangle.
  const bool depths = z[0] != 0 && z[1] != 0 && z[2] != 0;
  // Precise positions are also sent when they equal the raw ones but colour perspective will be
  // used, so both settings are switched on together.
  if (changed || (color_req && depths)) {
    renderer_set_precise_vertices(1, p[0], p[1], p[2], p[3], p[4], p[5]);
    if (color_req && depths)
      renderer_set_color_perspective(1, static_cast<float>(z[0]), static_cast<float>(z[1]),
                                     static_cast<float>(z[2]));
  } else {
    renderer_set_precise_vertices(0, 0, 0, 0, 0, 0, 0);
  }
}

// Every test and vertex lookup comes before the first change of GPU state, so a result of 0 leaves
// the command untouched for the normal path.
int psx_gpu_draw_precise_oversize(void) {
  const PsxGpuState& s = g_gpu.s;
  const uint32_t* w = s.gp0_cmd_buf;
  const uint32_t op = w[0] >> 24, addr = packet_addr();
  if (op < 0x20 || op >= 0x40 || !(op & 0x04)) return 0;
  if (!pgxp_enabled() || !pgxp_projection_correction() || !native_wide() || ws_nw_extra_width() <= 0 ||
      renderer_active_type() != RENDERER_OPENGL || !psx_gpu_gl_links.projected_draws_available() || addr == 0xFFFFFFFF)
    return 0;
  const bool shaded = op & 0x10;
  const int n = (op & 0x08) ? 4 : 3;
  // Per vertex: x, y and w before the perspective division, then u, v and the three colour parts
  // from 0 to 1.
  double v[4][8];
  bool clipped = false;
  for (int i = 0; i < n; ++i) {
    // A shaded vertex takes three words (colour, position, UV) and a flat one two, after the
    // shared colour in word 0. The last UV word is therefore 11 or 8.
    const int pos = shaded ? 3 * i + 1 : 2 * i + 1, uv = pos + 1;
    const uint32_t colour = shaded ? w[3 * i] : w[0];
    float r[4];
    if (!pgxp_lookup_vertex3d(addr + 4u * static_cast<uint32_t>(pos), w[pos], r)) return 0;
    const double ww = r[2];
    // The position is not yet divided by w, so the draw offset is multiplied by w to survive the
    // division: (200 + 4 * 10) / 4 = 60, which is 50 + 10.
    v[i][0] = r[0] + ww * s.draw_offset_x;
    v[i][1] = r[1] + ww * s.draw_offset_y;
    v[i][2] = ww;
    v[i][3] = w[uv] & 0xFF;
    v[i][4] = (w[uv] >> 8) & 0xFF;
    v[i][5] = (colour & 0xFF) / 255.0;
    v[i][6] = ((colour >> 8) & 0xFF) / 255.0;
    v[i][7] = ((colour >> 16) & 0xFF) / 255.0;
    const int32_t rx = gpu_sx11(w[pos]), ry = gpu_sx11(w[pos] >> 16);
    if (ww < r[3] || rx == 1023 || rx == -1024 || ry == 1023 || ry == -1024) clipped = true;
  }
  // A polygon with no vertex in front of the near limit or at a coordinate limit is drawn
  // correctly by the normal path, so it is left to that.
  if (!clipped) return 0;
  // The texture page attribute rides in the second vertex's UV word.
  const uint32_t tp = (w[shaded ? 5 : 4] >> 16) & 0x1FF;
  // The normal path is skipped for this command, so the page settings a textured polygon carries
  // must be stored here for later commands that rely on them.
  PsxGpuState& m = g_gpu.s;
  m.texpage_x = tp & 15;
  m.texpage_y = (tp >> 4) & 1;
  m.semi_transparency = (tp >> 5) & 3;
  m.texpage_colors = (tp >> 7) & 3;
  // The palette position is in the upper half of the first UV word, with x in steps of 16. A field
  // of 0x0045 gives x 80 and y 1.
  const uint32_t clut_x = (w[2] >> 12) & 0x3F0, clut_y = (w[2] >> 22) & 0x1FF;
  const int32_t raw = static_cast<int32_t>((w[0] >> 24) & 1);
  const int32_t blend = (w[0] >> 25) & 1 ? static_cast<int32_t>(m.semi_transparency) : -1;
  const int32_t correction = psx_gpu_texture_correction() ? 1 : 0;
  psx_gpu_gl_links.draw_projected_polygon(v[0], v[1], v[2], tp, clut_x, clut_y, raw, blend, correction);
  if (n == 4) psx_gpu_gl_links.draw_projected_polygon(v[1], v[2], v[3], tp, clut_x, clut_y, raw, blend, correction);
  return 1;
}

// Perspective is switched off first, so each early return leaves plain texture mapping. Each
// attempt ends in exactly one of the four outcome counters.
void psx_gpu_prepare_texture_perspective(int i0, int i1, int i2) {
  renderer_set_texture_perspective(0, 0, 0, 0);
  ++g_counters.persp_attempts;
  if (!psx_gpu_texture_correction()) {
    ++g_counters.persp_texture_off;
    return;
  }
  const uint32_t addr = packet_addr();
  if (addr == 0xFFFFFFFF) {
    ++g_counters.persp_no_packet;
    return;
  }
  const int idx[3] = {i0, i1, i2};
  float w[3];
  for (int k = 0; k < 3; ++k) {
    int32_t x = 0, y = 0, z = 0;
    if (idx[k] < 0 || idx[k] >= 16 ||
        !pgxp_lookup_vertex_depth(addr + 4u * static_cast<uint32_t>(idx[k]),
                                  g_gpu.s.gp0_cmd_buf[idx[k]], &x, &y, &z) ||
        z == 0) {
      ++g_counters.persp_lookup_failed;
      return;
    }
    w[k] = 1.0f / static_cast<float>(z);
  }
  // The reciprocals are divided by the largest, so the nearest vertex gets 1: depths 100, 200 and
  // 400 give 1, 0.5 and 0.25. If no depth is positive, the triangle counts as a failed lookup.
  const float m = std::max({w[0], w[1], w[2]});
  if (!(m > 0.0f)) {
    ++g_counters.persp_lookup_failed;
    return;
  }
  renderer_set_texture_perspective(1, w[0] / m, w[1] / m, w[2] / m);
  ++g_counters.persp_ok;
}

void psx_gpu_ws_adjust_counters(PsxGpuAdjustCounters* out) {
  if (out) *out = g_counters;
}
void psx_gpu_ws_adjust_counters_reset(void) { g_counters = PsxGpuAdjustCounters{}; }
// Clears this one counter and leaves the others running.
void psx_gpu_ws_reset_projection_corrected(void) { g_counters.projection_corrected = 0; }
}
