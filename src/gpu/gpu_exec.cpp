// GP0 command execution: primitives, fills, VRAM copies, CPU transfers and
// the drawing settings E1-E6. Primitives reach the renderer with the draw
// offset already added.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/irq.h"
#include "core/host_frame.h"
#include "diag/diag.h"
#include "gpu/gpu_diag.h"
#include "gpu/gpu_feature_links.h"
#include "gpu/gpu_gl_links.h"
#include "gpu/gpu_internal.h"
#include "gpu/nw_grid.h"
#include "gpu/renderer.h"
#include "gpu/ui_prescan.h"
#include "gpu/ws_adjust.h"
#include "gte/widescreen.h"
#include "gte/ws_internal.h"

namespace {

PsxGpuState& S = g_gpu.s;
const uint32_t* W = g_gpu.s.gp0_cmd_buf;

struct V {
  int32_t x, y;
};

V vertex(uint32_t w) { return V{gpu_sx11(w), gpu_sx11(w >> 16)}; }

// A triangle whose vertices span 1024 or more in x or 512 or more in y is
// not drawn by the console.
// (Native-wide frames keep one whose precise positions explain the span.)
bool oversize(const V* v, int a, int b) {
  const int32_t xs[4] = {v[0].x, v[1].x, v[2].x, v[3].x}, ys[4] = {v[0].y, v[1].y, v[2].y, v[3].y};
  return psx_gpu_ws_oversize_culled(xs, ys, a, b) != 0;
}

// Widescreen X adjustments of a polygon's raw vertices (no-ops unless a
// widescreen mode applies): squash of 2D elements, backdrop stretch and HUD
// shift. Quads take their steps in an order that depends on the command:
// scaled-packet tags replace the squash of flat and shaded quads, flat quads
// in the flat-quad tag table keep their 4:3 geometry, and textured quads of
// a sprite-tagged packet are squashed about the tag's anchor first.
// A flat quad that is an axis-aligned rectangle covering the whole display
// stops before the stretch and shift and is reported as kFullScreen.
constexpr int kFlatTagged = 1, kFullScreen = 2;

bool covers_display(const int32_t* xs, const int32_t* ys) {
  if (xs[0] != xs[2] || xs[1] != xs[3] || ys[0] != ys[1] || ys[2] != ys[3]) return false;
  PsxDisplayInfo d;
  ws_get_display_info(&d);
  const int32_t h = d.area_height ? static_cast<int32_t>(d.area_height) : 240;
  return std::min(xs[0], xs[1]) <= 0 && std::min(ys[0], ys[2]) <= 0 &&
         std::max(xs[0], xs[1]) >= ws_effective_display_width() && std::max(ys[0], ys[2]) >= h;
}

int adjust_polygon(uint32_t op, V* v, int n) {
  int32_t xs[4] = {v[0].x, v[1].x, v[2].x, n == 4 ? v[3].x : 0};
  int32_t ys[4] = {v[0].y, v[1].y, v[2].y, n == 4 ? v[3].y : 0};
  bool flat_tagged = false;
  int result = 0;
  if (n != 4) {
    psx_gpu_ws_squash_polygon(xs, ys, 3);
    psx_gpu_ws_shift_polygon(xs, 3);
  } else if (op < 0x2C) {  // 28-2B flat quad
    const bool scaled = psx_gpu_ws_scale_tagged_quad(xs, ys) != 0;
    const uint32_t a = S.gp0_cmd_source_addr;
    flat_tagged = a != 0xFFFFFFFF && ws_flat_quad_tagged(a, W, 5) != 0;
    if (!scaled && !flat_tagged) psx_gpu_ws_squash_quad(xs, ys);
    psx_gpu_ws_squash_region(xs);
    if (covers_display(xs, ys)) {
      result = kFullScreen;
    } else if (!scaled && !flat_tagged) {
      psx_gpu_ws_stretch_backdrop_quad(xs, ys);
      psx_gpu_ws_shift_polygon(xs, 4);
    }
  } else if (op < 0x30) {  // 2C-2F textured quad
    int32_t anchor = 0;
    if (psx_gpu_ws_sprite_tag_anchor(&anchor)) {
      const int32_t wd = std::max(g_ws.W, 1);
      for (int32_t& x : xs)
        x = anchor + static_cast<int32_t>(ws_div_round(static_cast<int64_t>(x - anchor) * g_ws.B, wd));
    }
    psx_gpu_ws_squash_quad(xs, ys);
    psx_gpu_ws_stretch_backdrop_quad(xs, ys);
    psx_gpu_ws_shift_polygon(xs, 4);
  } else if (op < 0x3C) {  // 38-3B shaded quad
    if (!psx_gpu_ws_scale_tagged_quad(xs, ys)) {
      psx_gpu_ws_squash_region(xs);
      psx_gpu_ws_squash_quad(xs, ys);
      psx_gpu_ws_stretch_backdrop_quad(xs, ys);
      psx_gpu_ws_shift_polygon(xs, 4);
    }
  } else {  // 3C-3F shaded textured quad
    psx_gpu_ws_squash_region(xs);
    psx_gpu_ws_squash_quad(xs, ys);
    psx_gpu_ws_shift_polygon(xs, 4);
  }
  for (int i = 0; i < n; ++i) {
    v[i].x = xs[i];
    v[i].y = ys[i];
  }
  return result | (flat_tagged ? kFlatTagged : 0);
}

// True when every vertex lies on one side outside the drawing area (widened
// by the side margins in native-wide mode).
bool outside_draw_area(const V* v, int n) {
  int32_t xs[4] = {}, ys[4] = {};
  for (int i = 0; i < n; ++i) {
    xs[i] = v[i].x;
    ys[i] = v[i].y;
  }
  return psx_gpu_ws_outside_draw_area(xs, ys, n) != 0;
}

// Rectangles: in native-wide mode the horizontal limits are widened by the
// draw-area extra plus the scroll window's room on each side (each at most
// one display width), so that layer sprites parked beyond the edge survive.
bool box_outside(int32_t x, int32_t y, int32_t w, int32_t h) {
  const int32_t p = psx_gpu_ws_draw_area_extra();
  if (p <= 0) {
    V v[2] = {{x, y}, {x + w - 1, y + h - 1}};
    return outside_draw_area(v, 2);
  }
  int32_t ext[5] = {};
  psx_gpu_ws_scroll_extents(ext);
  const int32_t e = std::max(ws_effective_display_width(), 1);
  const int32_t l = int32_t(S.draw_area_left), r = int32_t(S.draw_area_right);
  const int32_t left = l - p - std::clamp(ext[0], 0, e);
  const int32_t right = std::max(r, l + e + p + std::clamp(ext[1], 0, e) - 1);
  return y + h - 1 < int32_t(S.draw_area_top) || y > int32_t(S.draw_area_bottom) || x + w - 1 < left ||
         x > right;
}

// Over-wide frames: polygons reaching well beyond the 4:3 screen, counted per
// host frame; two consecutive frames with more than 3 tell the widescreen
// engine that the game itself draws wide.
struct OverWide {
  uint64_t frame = ~0ull;
  int32_t count = 0;
  bool marked = false, prev_marked = false;
} g_over;

// Margin coverage grid of native-wide frames: started at the first primitive
// of each host frame, fed with textured rectangles, evaluated at the first
// other primitive.
uint64_t g_grid_frame = ~0ull;
void feed_coverage_grid(uint32_t op) {
  if (op < 0x20 || op >= 0x80) return;
  const int32_t extra = ws_nw_extra_width();
  if (ws_mode() != 2 || extra <= 0) return;
  const uint64_t now = host_frame_number;
  if (now != g_grid_frame) {
    if (g_grid_frame != ~0ull && now < g_grid_frame) psx_gpu_nw_grid_clear_summary();
    else psx_gpu_nw_grid_evaluate();
    g_grid_frame = now;
    PsxDisplayInfo d;
    ws_get_display_info(&d);
    psx_gpu_nw_grid_start(static_cast<uint32_t>(now), ws_effective_display_width(),
                          static_cast<int32_t>(d.area_height), extra);
  }
  if (op >= 0x60 && (op & 0x04) && !ws_current_packet_hud_tagged() && ws_classify_primitive() == 0) {
    const int32_t x = gpu_sx11(W[1]), y = gpu_sx11(W[1] >> 16);
    const uint32_t size_class = (op >> 3) & 3;
    int32_t w, h;
    if (size_class == 0) {
      w = int32_t(W[3] & 0x3FF);
      h = int32_t((W[3] >> 16) & 0x1FF);
    } else {
      w = h = size_class == 1 ? 1 : (size_class == 2 ? 8 : 16);
    }
    psx_gpu_nw_grid_add_box(x, y, x + w, y + h);
  } else if (psx_gpu_nw_grid_pending()) {
    psx_gpu_nw_grid_evaluate();
  }
}

// Precise vertices (and, for textured triangles, perspective weights) of the
// triangle of vertices a, b, c of a polygon command.
void prepare_triangle(uint32_t op, const V* v, int a, int b, int c) {
  const int stride = 1 + ((op >> 4) & 1) + ((op >> 2) & 1);
  const int32_t xs[3] = {v[a].x, v[b].x, v[c].x}, ys[3] = {v[a].y, v[b].y, v[c].y};
  const int i0 = 1 + a * stride, i1 = 1 + b * stride, i2 = 1 + c * stride;
  psx_gpu_prepare_pgxp_triangle(i0, i1, i2, xs, ys);
  if (op & 0x04) psx_gpu_prepare_texture_perspective(i0, i1, i2);
}

void note_over_wide(uint32_t op) {
  if (op < 0x20 || op >= 0x40 || ws_current_packet_hud_tagged()) return;
  const int n = (op & 0x08) ? 4 : 3;
  const int stride = 1 + ((op >> 4) & 1) + ((op >> 2) & 1);
  const int32_t e = ws_effective_display_width();
  bool wide = false;
  for (int i = 0; i < n; ++i) {
    const int32_t x = gpu_sx11(W[1 + i * stride]);
    if (x < -24 || x > e + 24) wide = true;
  }
  if (!wide) return;
  const uint64_t now = host_frame_number;
  if (g_over.frame != now) {
    const bool consecutive = g_over.frame + 1 == now;
    g_over.prev_marked = consecutive && g_over.marked;
    g_over.frame = now;
    g_over.count = 0;
    g_over.marked = false;
  }
  if (++g_over.count > 3 && !g_over.marked) {
    g_over.marked = true;
    if (g_over.prev_marked) ws_note_overflow_frame();
  }
}

void add_offset(V* v, int n) {
  for (int i = 0; i < n; ++i) {
    v[i].x += S.draw_offset_x;
    v[i].y += S.draw_offset_y;
  }
}

// Bit 11 of a texpage attribute (GP0(E1h) or a textured polygon's) sets the
// texture disable bit only while GP1(09h) allows it.
void apply_texture_disable(uint32_t tp) {
  const uint32_t allowed = (S.texture_disable >> 1) & 1;
  S.texture_disable = allowed << 1 | (allowed & (tp >> 11));
}

void apply_texpage_word(uint32_t tp) {
  S.texpage_x = tp & 15;
  S.texpage_y = (tp >> 4) & 1;
  S.semi_transparency = (tp >> 5) & 3;
  S.texpage_colors = (tp >> 7) & 3;
  apply_texture_disable(tp);
}

uint16_t sprite_texpage() {
  return static_cast<uint16_t>(S.texpage_x | S.texpage_y << 4 | S.semi_transparency << 5 |
                               S.texpage_colors << 7);
}

void set_semi(uint32_t w0) {
  renderer_set_semi_transparency(static_cast<int32_t>((w0 >> 25) & 1),
                                 static_cast<int32_t>(S.semi_transparency));
}

void set_tint(uint32_t w0) {
  renderer_set_sprite_color(w0 & 255, (w0 >> 8) & 255, (w0 >> 16) & 255,
                            static_cast<int32_t>((w0 >> 24) & 1));
}

// Axis-aligned rectangle in any vertex order (two distinct x and y values,
// each corner present once).
bool quad_is_axis_rect(const V* v) {
  int32_t x0 = std::min({v[0].x, v[1].x, v[2].x, v[3].x}), x1 = std::max({v[0].x, v[1].x, v[2].x, v[3].x});
  int32_t y0 = std::min({v[0].y, v[1].y, v[2].y, v[3].y}), y1 = std::max({v[0].y, v[1].y, v[2].y, v[3].y});
  int corners = 0;
  for (int i = 0; i < 4; ++i) {
    if ((v[i].x != x0 && v[i].x != x1) || (v[i].y != y0 && v[i].y != y1)) return false;
    corners |= 1 << ((v[i].x == x1) | (v[i].y == y1) << 1);
  }
  return corners == 15 && x1 > x0 && y1 > y0;
}

// ---- polygons ----

void flat_polygon(bool quad) {
  const uint32_t w0 = W[0];
  const uint16_t c = gpu_color15(w0);
  V v[4] = {vertex(W[1]), vertex(W[2]), vertex(W[3]), quad ? vertex(W[4]) : V{0, 0}};
  const int n = quad ? 4 : 3;
  bool draw_a = !oversize(v, 0, 2);
  bool draw_b = quad && !oversize(v, 2, 3);
  if (!draw_a && !draw_b) return;
  const int how = adjust_polygon(W[0] >> 24, v, n);
  if (how & kFullScreen) {
    // One rectangle over the whole display (widened in native-wide mode).
    int32_t x = std::min(v[0].x, v[1].x), w = std::abs(v[1].x - v[0].x);
    const int32_t y = std::min(v[0].y, v[2].y), h = std::abs(v[2].y - v[0].y);
    psx_gpu_ws_widen_fullscreen_rect(&x, y, &w, h);
    set_semi(w0);
    renderer_draw_rect_flat(x + S.draw_offset_x, y + S.draw_offset_y, w, h, c);
    return;
  }
  add_offset(v, n);
  if (outside_draw_area(v, n)) return;
  set_semi(w0);
  if ((how & kFlatTagged) && draw_a && draw_b && quad_is_axis_rect(v)) {
    // A tagged 4:3 band that touches a display edge is carried on into the
    // native-wide margin beyond it: margin, band and margin pieces.
    const int32_t ox = S.draw_offset_x, extra = psx_gpu_ws_draw_area_extra(), e = ws_effective_display_width();
    int32_t x0 = std::min({v[0].x, v[1].x, v[2].x, v[3].x}) - ox, x1 = std::max({v[0].x, v[1].x, v[2].x, v[3].x}) - ox;
    const int32_t y0 = std::min({v[0].y, v[1].y, v[2].y, v[3].y}), y1 = std::max({v[0].y, v[1].y, v[2].y, v[3].y});
    const bool left = extra > 0 && x0 > -extra && x0 <= 0, right = extra > 0 && x1 >= e && x1 < e + extra;
    if (left || right) {
      if (left) renderer_draw_rect_flat(-extra + ox, y0, x0 + extra, y1 - y0, c);
      renderer_draw_rect_flat(x0 + ox, y0, x1 - x0, y1 - y0, c);
      if (right) renderer_draw_rect_flat(x1 + ox, y0, e + extra - x1, y1 - y0, c);
      return;
    }
  }
  if (quad && draw_a && draw_b && ((w0 >> 25) & 1) && quad_is_axis_rect(v)) {
    // One rectangle, so the blend is applied once per pixel.
    int32_t x0 = std::min({v[0].x, v[1].x, v[2].x, v[3].x}), x1 = std::max({v[0].x, v[1].x, v[2].x, v[3].x});
    int32_t y0 = std::min({v[0].y, v[1].y, v[2].y, v[3].y}), y1 = std::max({v[0].y, v[1].y, v[2].y, v[3].y});
    renderer_draw_rect_flat(x0, y0, x1 - x0, y1 - y0, c);
    return;
  }
  if (draw_a) prepare_triangle(W[0] >> 24, v, 0, 1, 2);
  if (draw_a) renderer_draw_triangle_flat(v[0].x, v[0].y, v[1].x, v[1].y, v[2].x, v[2].y, c);
  if (draw_b) prepare_triangle(W[0] >> 24, v, 2, 1, 3);
  if (draw_b) renderer_draw_triangle_flat(v[2].x, v[2].y, v[1].x, v[1].y, v[3].x, v[3].y, c);
}

void shaded_polygon(bool quad) {
  const uint32_t w0 = W[0];
  V v[4] = {vertex(W[1]), vertex(W[3]), vertex(W[5]), quad ? vertex(W[7]) : V{0, 0}};
  uint16_t c[4] = {gpu_color15(W[0]), gpu_color15(W[2]), gpu_color15(W[4]),
                   quad ? gpu_color15(W[6]) : uint16_t{0}};
  const int n = quad ? 4 : 3;
  bool draw_a = !oversize(v, 0, 2);
  bool draw_b = quad && !oversize(v, 2, 3);
  if (!draw_a && !draw_b) return;
  adjust_polygon(W[0] >> 24, v, n);
  add_offset(v, n);
  if (outside_draw_area(v, n)) return;
  if (quad) {
    const int32_t xs[4] = {v[0].x, v[1].x, v[2].x, v[3].x}, ys[4] = {v[0].y, v[1].y, v[2].y, v[3].y};
    const uint32_t colors[4] = {W[0], W[2], W[4], W[6]};
    psx_gpu_quad_capture_note(xs, ys, colors);
  }
  set_semi(w0);
  const uint32_t w[4] = {W[0], W[2], W[4], quad ? W[6] : 0};
  if (draw_a) prepare_triangle(W[0] >> 24, v, 0, 1, 2);
  if (draw_a) {
    renderer_set_shade_colors(w[0], w[1], w[2]);
    renderer_draw_triangle_shaded(v[0].x, v[0].y, c[0], v[1].x, v[1].y, c[1], v[2].x, v[2].y, c[2]);
  }
  if (draw_b) prepare_triangle(W[0] >> 24, v, 2, 1, 3);
  if (draw_b) {
    renderer_set_shade_colors(w[2], w[1], w[3]);
    renderer_draw_triangle_shaded(v[2].x, v[2].y, c[2], v[1].x, v[1].y, c[1], v[3].x, v[3].y, c[3]);
  }
}

void textured_polygon(bool quad) {
  if (psx_gpu_draw_precise_oversize()) return;
  const uint32_t w0 = W[0];
  // w1 p0, w2 uv0+CLUT, w3 p1, w4 uv1+texpage, w5 p2, w6 uv2, w7 p3, w8 uv3
  V v[4] = {vertex(W[1]), vertex(W[3]), vertex(W[5]), quad ? vertex(W[7]) : V{0, 0}};
  int32_t u[4] = {int32_t(W[2] & 255), int32_t(W[4] & 255), int32_t(W[6] & 255),
                  quad ? int32_t(W[8] & 255) : 0};
  int32_t t[4] = {int32_t((W[2] >> 8) & 255), int32_t((W[4] >> 8) & 255),
                  int32_t((W[6] >> 8) & 255), quad ? int32_t((W[8] >> 8) & 255) : 0};
  const uint16_t clut_x = static_cast<uint16_t>((W[2] >> 12) & 0x3F0);
  const uint16_t clut_y = static_cast<uint16_t>((W[2] >> 22) & 0x1FF);
  const uint16_t texpage = static_cast<uint16_t>((W[4] >> 16) & 0x1FF);
  apply_texpage_word(W[4] >> 16);
  const int n = quad ? 4 : 3;
  bool draw_a = !oversize(v, 0, 2);
  bool draw_b = quad && !oversize(v, 2, 3);
  if (!draw_a && !draw_b) return;
  adjust_polygon(W[0] >> 24, v, n);
  const bool sprite_like = quad && v[0].y == v[1].y && v[2].y == v[3].y && v[0].x == v[2].x &&
                           v[1].x == v[3].x && u[0] == u[2] && u[1] == u[3] && t[0] == t[1] &&
                           t[2] == t[3];
  add_offset(v, n);
  if (outside_draw_area(v, n)) return;
  set_tint(w0);
  set_semi(w0);
  if (sprite_like && draw_a && draw_b) {
    // A quad whose texels step one per pixel is the sprite it looks like
    // (unless the dither of modulated polygons applies); any other scale is
    // drawn as its two triangles, whose texture coordinates step as the
    // console steps them.
    const bool lr = v[0].x <= v[1].x, tb = v[0].y <= v[2].y;
    const int32_t left = lr ? v[0].x : v[1].x, top = tb ? v[0].y : v[2].y;
    const int32_t w = std::abs(v[1].x - v[0].x), h = std::abs(v[2].y - v[0].y);
    const int32_t ul = lr ? u[0] : u[1], ur = lr ? u[1] : u[0];
    const int32_t vt = tb ? t[0] : t[2], vb = tb ? t[2] : t[0];
    if (w <= 0 || h <= 0) return;
    const bool dithered = S.dither_enabled && !((w0 >> 24) & 1);
    if (ur - ul == w && vb - vt == h && !dithered) {
      renderer_draw_sprite(left, top, w, h, ul, vt, clut_x, clut_y, texpage);
      return;
    }
  }
  if (draw_a) prepare_triangle(W[0] >> 24, v, 0, 1, 2);
  if (draw_a)
    renderer_draw_triangle_textured(v[0].x, v[0].y, u[0], t[0], v[1].x, v[1].y, u[1], t[1], v[2].x,
                                    v[2].y, u[2], t[2], clut_x, clut_y, texpage);
  if (draw_b) prepare_triangle(W[0] >> 24, v, 2, 1, 3);
  if (draw_b)
    renderer_draw_triangle_textured(v[2].x, v[2].y, u[2], t[2], v[1].x, v[1].y, u[1], t[1], v[3].x,
                                    v[3].y, u[3], t[3], clut_x, clut_y, texpage);
}

// A shaded textured triangle whose packet lies in a mod's GPU hint region
// and names a texture bank is drawn from that bank, by the OpenGL renderer
// only (no other renderer, or a bank that cannot be selected: nothing is
// drawn). A valid hint record after the packet gives its exact positions
// (plus the draw offset, in 16.16) and perspective factors.
void draw_bank_triangle(int bank, const V* v, const int32_t* u, const int32_t* t, const uint32_t* c,
                        uint16_t clut_x, uint16_t clut_y, uint16_t texpage, int32_t raw) {
  if (renderer_active_type() != RENDERER_OPENGL || !psx_gpu_gl_links.select_texture_bank(uint32_t(bank))) return;
  prepare_triangle(W[0] >> 24, v, 0, 1, 2);
  float factors[3];
  uint32_t values[6];
  if (psx_gpu_mod_links.hint_read(S.gp0_cmd_source_addr, factors, values)) {
    int32_t p[6];
    for (int k = 0; k < 6; ++k) {
      float f;
      std::memcpy(&f, &values[k], 4);
      const int32_t offset = (k & 1) ? S.draw_offset_y : S.draw_offset_x;
      p[k] = static_cast<int32_t>(std::lround((static_cast<double>(f) + offset) * 65536.0));
    }
    renderer_set_precise_vertices(1, p[0], p[1], p[2], p[3], p[4], p[5]);
    renderer_set_texture_perspective(1, factors[0], factors[1], factors[2]);
  }
  renderer_draw_triangle_shaded_textured(v[0].x, v[0].y, u[0], t[0], c[0], v[1].x, v[1].y, u[1], t[1], c[1], v[2].x,
                                         v[2].y, u[2], t[2], c[2], clut_x, clut_y, texpage, raw);
  psx_gpu_gl_links.select_texture_bank(0);
}

void shaded_textured_polygon(bool quad) {
  if (psx_gpu_draw_precise_oversize()) return;
  const uint32_t w0 = W[0];
  // Per vertex: colour, position, texcoord (three words).
  V v[4];
  uint32_t c[4];
  int32_t u[4], t[4];
  const int n = quad ? 4 : 3;
  for (int i = 0; i < n; ++i) {
    c[i] = W[i * 3] & 0xFFFFFF;
    v[i] = vertex(W[i * 3 + 1]);
    u[i] = int32_t(W[i * 3 + 2] & 255);
    t[i] = int32_t((W[i * 3 + 2] >> 8) & 255);
  }
  const uint16_t clut_x = static_cast<uint16_t>((W[2] >> 12) & 0x3F0);
  const uint16_t clut_y = static_cast<uint16_t>((W[2] >> 22) & 0x1FF);
  const uint16_t texpage = static_cast<uint16_t>((W[5] >> 16) & 0x1FF);
  const int32_t raw = static_cast<int32_t>((w0 >> 24) & 1);
  apply_texpage_word(W[5] >> 16);
  bool draw_a = !oversize(v, 0, 2);
  bool draw_b = quad && !oversize(v, 2, 3);
  if (!draw_a && !draw_b) return;
  adjust_polygon(W[0] >> 24, v, n);
  add_offset(v, n);
  if (outside_draw_area(v, n)) return;
  set_semi(w0);
  const int bank = quad || S.gp0_cmd_source_addr == 0xFFFFFFFF
                       ? 0
                       : psx_gpu_mod_links.hint_texbank(S.gp0_cmd_source_addr, W, 9);
  if (bank != 0) {
    if (draw_a) draw_bank_triangle(bank, v, u, t, c, clut_x, clut_y, texpage, raw);
    return;
  }
  if (draw_a) prepare_triangle(W[0] >> 24, v, 0, 1, 2);
  if (draw_a)
    renderer_draw_triangle_shaded_textured(v[0].x, v[0].y, u[0], t[0], c[0], v[1].x, v[1].y, u[1],
                                           t[1], c[1], v[2].x, v[2].y, u[2], t[2], c[2], clut_x,
                                           clut_y, texpage, raw);
  if (draw_b) prepare_triangle(W[0] >> 24, v, 2, 1, 3);
  if (draw_b)
    renderer_draw_triangle_shaded_textured(v[2].x, v[2].y, u[2], t[2], c[2], v[1].x, v[1].y, u[1],
                                           t[1], c[1], v[3].x, v[3].y, u[3], t[3], c[3], clut_x,
                                           clut_y, texpage, raw);
}

void polygon(uint32_t op) {
  const bool quad = op & 0x08, textured = op & 0x04, shaded = op & 0x10;
  if (shaded && textured) shaded_textured_polygon(quad);
  else if (shaded) shaded_polygon(quad);
  else if (textured) textured_polygon(quad);
  else flat_polygon(quad);
}

// ---- lines ----

void line(uint32_t op) {
  const uint32_t w0 = W[0];
  const bool shaded = op & 0x10;
  V v[2] = {vertex(W[1]), vertex(shaded ? W[3] : W[2])};
  if (std::abs(v[1].x - v[0].x) > 1023 || std::abs(v[1].y - v[0].y) > 511) return;
  int32_t xs[2] = {v[0].x, v[1].x};
  psx_gpu_ws_shift_polygon(xs, 2);
  v[0].x = xs[0];
  v[1].x = xs[1];
  add_offset(v, 2);
  if (outside_draw_area(v, 2)) return;
  set_semi(w0);
  renderer_set_shade_colors(w0, shaded ? W[2] : w0, 0);
  if (shaded)
    renderer_draw_line_shaded(v[0].x, v[0].y, gpu_color15(w0), v[1].x, v[1].y, gpu_color15(W[2]));
  else
    renderer_draw_line(v[0].x, v[0].y, v[1].x, v[1].y, gpu_color15(w0));
}

// ---- rectangles ----

// Division rounding toward minus infinity (d > 0).
int64_t floor_div(int64_t n, int64_t d) { return n >= 0 ? n / d : -((-n + d - 1) / d); }

// A textured rectangle of a display-list region with a repeating texture,
// projection mode: the layer is squashed about the region's anchor, so the
// display now shows more of the layer than the game drew. Copies every
// period pixels cover the unsquashed stretch the display shows; each is
// squashed about the anchor. False when the rectangle is not such a region
// or would need too many copies (the normal path draws it then).
bool draw_region_tiles(V p, int32_t w, int32_t h, int32_t u, int32_t v, uint16_t clut_x,
                       uint16_t clut_y) {
  WsRegionTag r{};
  if (w < 1 || h < 1 || !psx_gpu_ws_region_tag_lookup(&r) || r.period <= 0) return false;
  const int64_t wd = std::max(g_ws.W, 1), b = std::max(g_ws.B, 1), a = r.anchor, period = r.period;
  const bool tiled = r.tile_width > 0;
  const int64_t tw = tiled ? r.tile_width : w;      // width of one copy
  if (tw > 1024) return false;                      // wider than VRAM: not a tile
  const int64_t x0 = tiled ? p.x - u : p.x;         // tiles start at u = 0
  const int32_t cu = tiled ? 0 : u;
  const int64_t left = ws_local_viewport_x(), e = std::max(ws_effective_display_width(), 1);
  const int64_t s0 = a + floor_div((left - a) * wd, b);
  const int64_t s1 = a - floor_div(-(left + e - a) * wd, b);  // rounded up
  const int64_t k0 = floor_div(s0 - x0 - tw, period) + 1;
  const int64_t k1 = -floor_div(-(s1 - x0), period) - 1;
  if (k1 - k0 + 1 > 128) return false;
  auto squash = [&](int64_t x) { return a + ws_div_round((x - a) * b, wd); };
  set_tint(W[0]);
  set_semi(W[0]);
  for (int64_t k = k0; k <= k1; ++k) {
    const int64_t xk = x0 + k * period;
    const int64_t xl = squash(xk), sw = squash(xk + tw) - xl;
    if (sw <= 0) continue;
    const int32_t X = int32_t(xl) + S.draw_offset_x, Y = p.y + S.draw_offset_y;
    if (box_outside(X, Y, int32_t(sw), h)) continue;
    renderer_draw_sprite_scaled(X, Y, int32_t(sw), h, cu, v, cu + int32_t(tw), v + h, clut_x, clut_y,
                                sprite_texpage());
  }
  return true;
}

// A sprite of a scrolled layer whose texture repeats every period pixels,
// native-wide: after the game's own draw, copies fill the widened margins
// beside the display (the game never draws there), each clipped to its
// margin with u following the copy's offset.
void draw_sprite_region_margins(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v,
                                uint16_t clut_x, uint16_t clut_y) {
  if (!ws_native_wide_active()) return;
  int32_t period = 0;
  const int32_t extra = ws_nw_extra_width(), e = ws_effective_display_width();
  const int32_t l = int32_t(S.draw_area_left), r = int32_t(S.draw_area_right);
  if (extra <= 0 || r - l + 1 != e || !ws_sprite_region_period(&period)) return;
  if (period <= 0 || period > 4096 || u + w > 256 || x < -8192 || x > 8192 || e > 1024 || extra > 2048)
    return;
  const int32_t margins[2][2] = {{l - extra, l}, {r + 1, r + 1 + extra}};
  int copies = 0;
  for (const auto& m : margins) {
    for (int32_t k = int32_t(floor_div(m[0] - x - w, period)) + 1; copies < 128; ++k) {
      const int32_t cx = x + k * period;
      if (cx >= m[1]) break;
      if (k == 0) continue;  // the sprite itself
      const int32_t c0 = std::max(cx, m[0]), c1 = std::min(cx + w, m[1]);
      if (c1 <= c0) continue;
      renderer_draw_sprite(c0, y, c1 - c0, h, u + (c0 - cx), v, clut_x, clut_y, sprite_texpage());
      ++copies;
    }
  }
}

void rectangle(uint32_t op) {
  const uint32_t w0 = W[0];
  const bool textured = op & 4;
  V p = vertex(W[1]);
  int32_t w, h;
  const uint32_t size_class = (op >> 3) & 3;  // 0 variable, 1 1x1, 2 8x8, 3 16x16
  if (size_class == 0) {
    const uint32_t sw = textured ? W[3] : W[2];
    if (textured) {
      w = int32_t(sw & 0x3FF);
      h = int32_t((sw >> 16) & 0x1FF);
    } else {
      w = std::min<int32_t>(int32_t(sw & 0xFFFF), 1023);
      h = std::min<int32_t>(int32_t(sw >> 16), 511);
    }
  } else {
    w = h = size_class == 1 ? 1 : (size_class == 2 ? 8 : 16);
  }
  if (w < 1 || h < 1) return;
  const int32_t u = int32_t(W[2] & 255), v = int32_t((W[2] >> 8) & 255);
  const uint16_t clut_x = static_cast<uint16_t>((W[2] >> 12) & 0x3F0);
  const uint16_t clut_y = static_cast<uint16_t>((W[2] >> 22) & 0x1FF);
  // X/Y flips (GP0(E1h) bits 12 and 13): the texture coordinates count down
  // from U and V. The widened-layer copies below only serve unflipped layers.
  const bool flip_x = S.texrect_flip & 1, flip_y = S.texrect_flip & 2;
  const bool flipped = textured && (flip_x || flip_y);
  if (textured && size_class == 0 && !flipped && draw_region_tiles(p, w, h, u, v, clut_x, clut_y))
    return;
  // Widescreen: squash of 2D elements (projection), full-screen widening and
  // HUD shift (native-wide). Textured rectangles keep their texel extent.
  const int32_t tex_w = w, tex_h = h;
  if (size_class != 0) {
    const int32_t nw = psx_gpu_ws_squash_sprite(&p.x, &p.y, w, &h);
    if (nw > 0) w = nw;
  } else {
    const int32_t wd = std::max(g_ws.W, 1);
    auto squash_about = [&](int32_t x, int32_t a) {
      return a + static_cast<int32_t>(ws_div_round(static_cast<int64_t>(x - a) * g_ws.B, wd));
    };
    WsRegionTag r{};
    int32_t anchor = 0;
    if (!textured) {
      psx_gpu_ws_widen_fullscreen_rect(&p.x, p.y, &w, h);
      if (psx_gpu_ws_region_tag_lookup(&r)) {
        // A display-list region record: squashed about its anchor.
        p.x = squash_about(p.x, r.anchor);
        w = std::max<int32_t>(1, static_cast<int32_t>(ws_div_round(static_cast<int64_t>(w) * g_ws.B, wd)));
      } else {
        psx_gpu_ws_squash_rect(&p.x, &p.y, &w, &h);
      }
    } else if (psx_gpu_ws_sprite_tag_anchor(&anchor)) {
      // A sprite of a scrolled layer: squashed about the layer's anchor.
      p.x = squash_about(p.x, anchor);
      w = std::max<int32_t>(1, (wd / 2 + w * g_ws.B) / wd);
    } else {
      psx_gpu_ws_squash_rect(&p.x, &p.y, &w, &h);
    }
  }
  p.x += psx_gpu_ws_hud_shift(p.x, w);
  p.x += S.draw_offset_x;
  p.y += S.draw_offset_y;
  const bool box_test = !(op >= 0x6C && op <= 0x6F) && !(op >= 0x78 && op <= 0x7B);
  if (box_test && box_outside(p.x, p.y, w, h)) return;
  if (!textured) {
    set_semi(w0);
    renderer_draw_rect_flat(p.x, p.y, w, h, gpu_color15(w0));
    return;
  }
  // A layer sprite in native-wide mode: its rows of the margins beside the
  // display are cleared first, so stale margin pixels do not show where the
  // layer moved.
  const bool layer_sprite = size_class == 0 && ws_native_wide_active() &&
                            S.gp0_cmd_source_addr != 0xFFFFFFFF &&
                            psx_gpu_ws_tag_lookup(WS_TAG_SPRITE, S.gp0_cmd_source_addr,
                                                  uint32_t(psx_gpu_gp0_command_words(op)),
                                                  uint32_t(host_frame_number), nullptr) == 1;
  int32_t key = 0;
  if (layer_sprite && ws_wide_surface_key(&key)) {
    const int32_t r0 = std::max(p.y, int32_t(S.draw_area_top));
    const int32_t r1 = std::min(p.y + h - 1, int32_t(S.draw_area_bottom));
    if (r1 >= r0) renderer_wide_fill_margins(key, r0, r1 - r0 + 1, 0, 3);
  }
  set_tint(w0);
  set_semi(w0);
  if (w == tex_w && h == tex_h && !flipped) {
    renderer_draw_sprite(p.x, p.y, w, h, u, v, clut_x, clut_y, sprite_texpage());
  } else {
    // Mirrored in x, the console's first column shows texel u | 1 (u + 1
    // for an even u, u itself for an odd one) and each next column the
    // texel before; mirrored in y, row 0 shows row v.
    const int32_t u0 = flip_x ? u | 1 : u;
    renderer_draw_sprite_scaled(p.x, p.y, w, h, u0, v, flip_x ? u0 - tex_w : u0 + tex_w,
                                flip_y ? v - tex_h : v + tex_h, clut_x, clut_y, sprite_texpage());
  }
  if (size_class == 0 && !flipped) draw_sprite_region_margins(p.x, p.y, w, h, u, v, clut_x, clut_y);
}

// ---- drawing time ----

// CPU cycles per 1024 pixels the drawing engine spends, by kind of work (the
// console's rates: a VRAM fill about 12 pixels a cycle, flat pixels about
// two, blended ones three every two cycles, textured rectangles about one
// and textured polygons one every 2.7 cycles, VRAM copies one every 1.3).
constexpr uint32_t kRateFill = 86, kRateFlat = 533, kRateSemi = 809, kRateTexRect = 1058, kRateTexPoly = 2789,
                   kRateCopy = 1337;

// Pixels of the triangle inside the drawing area: its area after clipping.
double clipped_triangle_area(const V* v, int a, int b, int c) {
  double px[9], py[9], qx[9], qy[9];
  int n = 3;
  px[0] = v[a].x, py[0] = v[a].y, px[1] = v[b].x, py[1] = v[b].y, px[2] = v[c].x, py[2] = v[c].y;
  const double lo[2] = {double(S.draw_area_left), double(S.draw_area_top)};
  const double hi[2] = {double(S.draw_area_right) + 1.0, double(S.draw_area_bottom) + 1.0};
  for (int edge = 0; edge < 4 && n > 0; ++edge) {
    const int axis = edge & 1;
    const bool upper = edge >= 2;
    const double limit = upper ? hi[axis] : lo[axis];
    auto inside = [&](double x, double y) { return upper ? (axis ? y : x) <= limit : (axis ? y : x) >= limit; };
    int m = 0;
    for (int i = 0; i < n; ++i) {
      const int j = (i + 1) % n;
      const bool in_i = inside(px[i], py[i]), in_j = inside(px[j], py[j]);
      if (in_i) qx[m] = px[i], qy[m++] = py[i];
      if (in_i != in_j) {
        const double ci = axis ? py[i] : px[i], cj = axis ? py[j] : px[j];
        const double t = (limit - ci) / (cj - ci);
        qx[m] = px[i] + t * (px[j] - px[i]), qy[m++] = py[i] + t * (py[j] - py[i]);
      }
    }
    n = m;
    for (int i = 0; i < n; ++i) px[i] = qx[i], py[i] = qy[i];
  }
  double area = 0;
  for (int i = 0; i < n; ++i) {
    const int j = (i + 1) % n;
    area += px[i] * py[j] - px[j] * py[i];
  }
  return std::abs(area) / 2;
}

// Pixels of a w x h box at (x, y) inside the drawing area.
uint64_t clipped_box(int32_t x, int32_t y, int32_t w, int32_t h) {
  const int32_t x0 = std::max<int32_t>(x, S.draw_area_left), x1 = std::min<int32_t>(x + w, S.draw_area_right + 1);
  const int32_t y0 = std::max<int32_t>(y, S.draw_area_top), y1 = std::min<int32_t>(y + h, S.draw_area_bottom + 1);
  return x1 > x0 && y1 > y0 ? uint64_t(x1 - x0) * uint64_t(y1 - y0) : 0;
}

// The drawing time of the command in the buffer, from its words as the
// guest sent them (the work the console's engine does, whatever this
// build's renderer adds for widescreen or scaling).
void note_drawing_time(uint32_t op) {
  const bool semi = (op >> 1) & 1;
  uint64_t px = 0;
  uint32_t rate = 0;
  if (op == 0x02) {
    px = uint64_t(((W[2] & 0x3FF) + 15) & ~15u) * ((W[2] >> 16) & 0x1FF);
    rate = kRateFill;
  } else if (op >= 0x20 && op < 0x40) {
    const bool quad = op & 0x08, textured = op & 0x04, shaded = op & 0x10;
    const int stride = 1 + (textured ? 1 : 0) + (shaded ? 1 : 0);
    V v[4];
    for (int i = 0; i < (quad ? 4 : 3); ++i) {
      v[i] = vertex(W[1 + i * stride]);
      v[i].x += S.draw_offset_x;
      v[i].y += S.draw_offset_y;
    }
    auto drawn = [&](int a, int b, int c) {
      const int32_t x0 = std::min({v[a].x, v[b].x, v[c].x}), x1 = std::max({v[a].x, v[b].x, v[c].x});
      const int32_t y0 = std::min({v[a].y, v[b].y, v[c].y}), y1 = std::max({v[a].y, v[b].y, v[c].y});
      return x1 - x0 < 1024 && y1 - y0 < 512 ? clipped_triangle_area(v, a, b, c) : 0.0;
    };
    px = static_cast<uint64_t>(drawn(0, 1, 2) + (quad ? drawn(1, 2, 3) : 0.0));
    rate = textured ? kRateTexPoly : semi ? kRateSemi : kRateFlat;
  } else if (op >= 0x40 && op < 0x60 && psx_gpu_gp0_command_words(op) > 0) {
    const V a = vertex(W[1]), b = vertex((op & 0x10) ? W[3] : W[2]);
    px = uint64_t(std::max(std::abs(b.x - a.x), std::abs(b.y - a.y)) + 1);
    rate = semi ? kRateSemi : kRateFlat;
  } else if (op >= 0x60 && op < 0x80) {
    const bool textured = op & 0x04;
    const uint32_t size = (op >> 3) & 3;
    int32_t w = size == 1 ? 1 : size == 2 ? 8 : 16, h = w;
    if (size == 0) {
      const uint32_t wh = W[textured ? 3 : 2];
      w = int32_t(wh & 0x3FF);
      h = int32_t((wh >> 16) & 0x1FF);
    }
    const V p = vertex(W[1]);
    px = clipped_box(p.x + S.draw_offset_x, p.y + S.draw_offset_y, w, h);
    rate = textured ? kRateTexRect : semi ? kRateSemi : kRateFlat;
  } else if (op >= 0x80 && op < 0xA0) {
    const uint32_t w = W[3] & 0x3FF, h = (W[3] >> 16) & 0x1FF;
    px = uint64_t(w ? w : 1024) * (h ? h : 512);
    rate = kRateCopy;
  }
  if (px != 0) gpu_busy_add((px * rate + 1023) / 1024);
}

// ---- transfers and settings ----

void copy_vram() {
  int32_t w = int32_t(W[3] & 0x3FF), h = int32_t((W[3] >> 16) & 0x1FF);
  if (w == 0) w = 1024;
  if (h == 0) h = 512;
  renderer_copy_rect(int32_t(W[1] & 0x3FF), int32_t((W[1] >> 16) & 0x1FF), int32_t(W[2] & 0x3FF),
                     int32_t((W[2] >> 16) & 0x1FF), w, h);
}

void transfer_rect(uint16_t& x, uint16_t& y, uint16_t& w, uint16_t& h) {
  x = static_cast<uint16_t>(W[1] & 0x3FF);
  y = static_cast<uint16_t>((W[1] >> 16) & 0x1FF);
  w = static_cast<uint16_t>(W[2] & 0x3FF);
  h = static_cast<uint16_t>((W[2] >> 16) & 0x1FF);
  if (w == 0) w = 1024;
  if (h == 0) h = 512;
}

void cpu_to_vram_start() {
  transfer_rect(S.vram_write_x, S.vram_write_y, S.vram_write_w, S.vram_write_h);
  renderer_upload_begin(S.vram_write_x, S.vram_write_y, S.vram_write_w, S.vram_write_h);
  S.vram_write_col = S.vram_write_row = 0;
  S.vram_write_remaining = (int32_t(S.vram_write_w) * S.vram_write_h + 1) / 2;
  psx_gpu_upload_history_begin(S.vram_write_x, S.vram_write_y, S.vram_write_w, S.vram_write_h);
  S.gp0_state = GP0_UPLOAD;
}

void vram_to_cpu_start() {
  transfer_rect(S.vram_read_x, S.vram_read_y, S.vram_read_w, S.vram_read_h);
  S.vram_read_col = S.vram_read_row = 0;
  S.vram_read_active = 1;
  psx_gpu_readback_history_begin(S.vram_read_x, S.vram_read_y, S.vram_read_w, S.vram_read_h);
}

void draw_area_changed() {
  psx_gpu_track_half_draw_areas();
  renderer_set_draw_area(int32_t(S.draw_area_left), int32_t(S.draw_area_top),
                         int32_t(S.draw_area_right), int32_t(S.draw_area_bottom));
  ws_update_renderer_window();
}

}  // namespace

void gpu_reset_frame_trackers(void) {
  g_grid_frame = ~0ull;
  g_gpu.offset_y_min = 0x7FFFFFFF;
  g_gpu.offset_y_max = static_cast<int32_t>(0x80000001u);
  g_gpu.offset_count = 0;
}

extern "C" {

void psx_gpu_gp0_fill(void) {
  const int32_t x = int32_t(W[1] & 0x3F0), y = int32_t((W[1] >> 16) & 0x1FF);
  const int32_t w = int32_t(((W[2] & 0x3FF) + 15) & ~15u), h = int32_t((W[2] >> 16) & 0x1FF);
  renderer_fill_rect(x, y, w, h, gpu_color15(W[0]));
  // A fill of a display buffer also clears that buffer's widened rows.
  if (ws_native_wide_active())
    for (uint32_t i = 0; i < std::min<uint32_t>(g_gpu.recent_display_count, 4); ++i)
      if (g_gpu.recent_display_x[i] == static_cast<uint32_t>(x)) {
        renderer_wide_fill_rows(x, y, h, gpu_color15(W[0]));
        break;
      }
  trace_gpu_timeline(9, W[1] & 0x1FF03F0, (W[2] & 0x1FF0000) | uint32_t(w));
}

void psx_gpu_gp0_texpage(void) {
  const uint32_t w = W[0];
  S.texpage_x = w & 15;
  S.texpage_y = (w >> 4) & 1;
  S.semi_transparency = (w >> 5) & 3;
  S.texpage_colors = (w >> 7) & 3;
  S.dither_enabled = (w >> 9) & 1;
  renderer_set_dither(int32_t(S.dither_enabled));
  S.draw_to_display = (w >> 10) & 1;
  apply_texture_disable(w);
  S.texrect_flip = static_cast<uint16_t>((w >> 12) & 3);
}

void psx_gpu_gp0_draw_area_top_left(void) {
  S.draw_area_left = W[0] & 0x3FF;
  S.draw_area_top = (W[0] >> 10) & 0x3FF;
  draw_area_changed();
  trace_gpu_timeline(3, S.draw_area_left, S.draw_area_top);
}

void psx_gpu_gp0_draw_area_bottom_right(void) {
  S.draw_area_right = W[0] & 0x3FF;
  S.draw_area_bottom = (W[0] >> 10) & 0x3FF;
  draw_area_changed();
}

void psx_gpu_gp0_draw_offset(void) {
  S.draw_offset_x = gpu_sx11(W[0]);
  S.draw_offset_y = gpu_sx11(W[0] >> 11);
  g_gpu.offset_y_min = std::min(g_gpu.offset_y_min, S.draw_offset_y);
  g_gpu.offset_y_max = std::max(g_gpu.offset_y_max, S.draw_offset_y);
  ++g_gpu.offset_count;
  renderer_set_draw_offset(S.draw_offset_x, S.draw_offset_y);
}

void psx_gpu_gp0_dispatch(void) {
  const uint32_t op = W[0] >> 24;
  psx_gpu_count_command(op);
  psx_gpu_census_record(op);
  note_drawing_time(op);
  if (op >= 0x30 && op < 0x40) ws_note_shaded_polygon_frame();
  note_over_wide(op);
  feed_coverage_grid(op);
  // Split screen: a shared UI element is drawn once in each player's half.
  const bool quad = (op >= 0x28 && op < 0x30) || (op >= 0x38 && op < 0x40);
  if ((quad || (op >= 0x60 && op < 0x80)) && g_ws.lv_on && ws_mode() != 2 &&
      ws_local_viewport_state_matches() && !ws_current_packet_hud_tagged()) {
    const WsUiItem* item = psx_gpu_ws_ui_item_lookup();
    if (item && item->duplicate) {
      psx_gpu_ws_set_duplicate_pass(0);
      psx_gpu_gp0_execute(op);
      psx_gpu_ws_set_duplicate_pass(1);
      psx_gpu_gp0_execute(op);
      psx_gpu_ws_set_duplicate_pass(-1);
      return;
    }
  }
  psx_gpu_gp0_execute(op);
}

void psx_gpu_gp0_execute(uint32_t op) {
  op &= 0xFF;
  if (op == 0x02) {
    psx_gpu_gp0_fill();
  } else if (op == 0x1F) {
    // Interrupt request: sets GPUSTAT bit 24 and raises IRQ 1 until GP1(02h).
    S.irq1_flag = 1;
    psx_irq_raise(1, 0);
  } else if (op == 0x01) {
    renderer_clear_texture_cache();
  } else if (op < 0x20) {
    // No-ops (00, 03-1E).
  } else if (op < 0x40) {
    polygon(op);
  } else if (op < 0x60) {
    // Polylines (48-4F, 58-5F) are drawn by the port as their words arrive.
    if (psx_gpu_gp0_command_words(op) > 0) line(op);
  } else if (op < 0x80) {
    rectangle(op);
  } else if (op < 0xA0) {
    copy_vram();
  } else if (op < 0xC0) {
    cpu_to_vram_start();
  } else if (op < 0xE0) {
    vram_to_cpu_start();
  } else {
    switch (op) {
      case 0xE1: psx_gpu_gp0_texpage(); break;
      case 0xE2:
        S.texture_window_value = W[0] & 0xFFFFF;
        renderer_set_texture_window(S.texture_window_value);
        break;
      case 0xE3: psx_gpu_gp0_draw_area_top_left(); break;
      case 0xE4: psx_gpu_gp0_draw_area_bottom_right(); break;
      case 0xE5: psx_gpu_gp0_draw_offset(); break;
      case 0xE6:
        S.set_mask_bit = W[0] & 1;
        S.check_mask_bit = (W[0] >> 1) & 1;
        renderer_set_mask(int32_t(S.set_mask_bit), int32_t(S.check_mask_bit));
        break;
      case 0xE0: case 0xE7: case 0xE8: case 0xE9: case 0xEA: case 0xEB: case 0xEC: case 0xED:
      case 0xEE: case 0xEF: case 0xFF:
        break;
      default:
        gpu_note_unknown_gp0(op, W[0]);
        break;
    }
  }
}
}
