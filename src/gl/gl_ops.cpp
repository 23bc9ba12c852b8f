// The renderer operations of the OpenGL renderer: the operations table,
// state changes and the VRAM operations (fills, copies, uploads, reads) on
// the GL surfaces. The drawing operations live in gl_draw.cpp.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gl/gl_internal.h"
#include "gl/gl_wide.h"
#include "gpu/line_walk.h"
#include "gpu/renderer.h"

using glr::g;
using glr::gl_pgxp_tri_log;

namespace {


// Calls fn(x, y, w, h, offset x, offset y) for the up to four pieces of a
// rectangle that wraps at the VRAM edges.
template <typename Fn>
void wrapped_pieces(int32_t x, int32_t y, int32_t w, int32_t h, Fn fn) {
  w = std::min(w, 1024);
  h = std::min(h, 512);
  if (w <= 0 || h <= 0) return;
  x &= 1023;
  y &= 511;
  const int32_t w0 = std::min(w, 1024 - x), h0 = std::min(h, 512 - y);
  fn(x, y, w0, h0, 0, 0);
  if (w0 < w) fn(0, y, w - w0, h0, w0, 0);
  if (h0 < h) fn(x, 0, w0, h - h0, 0, h0);
  if (w0 < w && h0 < h) fn(0, 0, w - w0, h - h0, w0, h0);
}

// ---- Operations ---------------------------------------------------------------

void op_init(uint16_t* vram) {
  g.cpu_vram = vram;
  if (g.ready && vram) {
    glr::flush_all(61);
    glr::write_words(0, 0, 1024, 512, vram);
    g.native_x0 = g.native_y0 = 1;
    g.native_x1 = g.native_y1 = 0;
  }
  g.semi_enable = g.semi_mode = 0;
  g.mask_set = g.mask_check = 0;
  g.texture_window = 0;
  g.tint_r = g.tint_g = g.tint_b = 16;
  g.raw = 0;
  g.dither = 0;
  g.area_l = g.area_t = 0;
  g.area_r = 1023;
  g.area_b = 511;
  g.stencil_in_sync = 1;
}

void op_set_scale(int32_t s) { g.requested = s < 1 ? 1 : s; }
int32_t op_get_scale(void) { return g.ready ? g.display_scale : g.requested; }
void op_set_texture_filter(int32_t on) { g.filter = on ? 1 : 0; }
int32_t op_get_texture_filter(void) { return g.filter; }
void op_set_semi(int32_t enable, int32_t mode) {
  g.semi_enable = enable ? 1 : 0;
  g.semi_mode = mode & 3;
}
void op_set_mask(int32_t set_on_draw, int32_t check) {
  const int s = set_on_draw ? 1 : 0, c = check ? 1 : 0;
  if (s != g.mask_set || c != g.mask_check) glr::flush_all(62);
  g.mask_set = s;
  g.mask_check = c;
}
void op_set_texture_window(uint32_t word) { g.texture_window = word & 0xFFFFF; }
void op_set_sprite_color(uint32_t r, uint32_t gg, uint32_t b, int32_t raw) {
  g.tint_r = static_cast<int>((r & 255) >> 3);
  g.tint_g = static_cast<int>((gg & 255) >> 3);
  g.tint_b = static_cast<int>((b & 255) >> 3);
  g.raw = raw ? 1 : 0;
}
void op_set_dither(int32_t enable) { g.dither = enable ? 1 : 0; }
void op_set_color_perspective(int32_t enable, float w0, float w1, float w2) {
  g.w_present = enable ? 1 : 0;
  g.w[0] = w0;
  g.w[1] = w1;
  g.w[2] = w2;
}

void op_fill_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t c) {
  if (!g.ready || w <= 0 || h <= 0) return;
  glr::flush_all(63);
  const int s = g.scale;
  const int r = c & 31, gg = (c >> 5) & 31, b = (c >> 10) & 31;
  const float k = g.accurate ? 8.0f / 255.0f : 1.0f / 31.0f;
  gl.glBindFramebuffer(GL_FRAMEBUFFER, g.vram_target_fbo);
  gl.glEnable(GL_SCISSOR_TEST);
  gl.glClearColor(r * k, gg * k, b * k, (c & 0x8000) ? 1.0f : 0.0f);
  gl.glStencilMask(1);
  gl.glClearStencil((c & 0x8000) ? 1 : 0);
  wrapped_pieces(x, y, w, h, [&](int32_t px, int32_t py, int32_t pw, int32_t ph, int32_t, int32_t) {
    gl.glScissor(px * s, py * s, pw * s, ph * s);
    gl.glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    glr::note_gl_drawn(px, py, px + pw - 1, py + ph - 1);
  });
  gl.glDisable(GL_SCISSOR_TEST);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glr::pgxp_invalidate(2);
}

void read_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t* out);

// Whether [a, a + len) and [b, b + len) meet on a ring of `ring` cells.
bool ranges_meet(int32_t a, int32_t b, int32_t len, int32_t ring) {
  const int32_t d1 = ((b - a) % ring + ring) % ring, d2 = ((a - b) % ring + ring) % ring;
  return d1 < len || d2 < len;
}

// A VRAM-to-VRAM copy through the native words, a row at a time as the
// console copies (a row read before it is written, so an overlapping copy
// repeats rows it has already written): the rows are read back, the mask
// rules applied on the CPU, the result written.
void op_copy_rect(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h) {
  if (!g.ready || w <= 0 || h <= 0) return;
  w = std::min(w, 1024);
  h = std::min(h, 512);
  const bool overlap = ranges_meet(sx, dx, w, 1024) && ranges_meet(sy, dy, h, 512);
  // Without overlap only the two rectangles are read; with it, all of VRAM.
  std::vector<uint16_t> vram;
  std::vector<uint16_t> src, dst;
  const size_t n = static_cast<size_t>(w) * h;
  if (overlap) {
    vram.resize(1024 * 512);
    read_rect(0, 0, 1024, 512, vram.data());
  } else {
    src.resize(n);
    dst.resize(n);
    read_rect(sx, sy, w, h, src.data());
    read_rect(dx, dy, w, h, dst.data());
  }
  const uint16_t set = g.mask_set ? 0x8000 : 0;
  std::vector<uint16_t> line(static_cast<size_t>(w));
  std::vector<uint16_t> out(n);
  for (int32_t i = 0; i < h; ++i) {
    for (int32_t j = 0; j < w; ++j)
      line[j] = overlap ? vram[((sy + i) & 511) * 1024 + ((sx + j) & 1023)]
                        : src[static_cast<size_t>(i) * w + j];
    for (int32_t j = 0; j < w; ++j) {
      uint16_t& d = overlap ? vram[((dy + i) & 511) * 1024 + ((dx + j) & 1023)]
                            : dst[static_cast<size_t>(i) * w + j];
      if (!(g.mask_check && (d & 0x8000))) d = static_cast<uint16_t>(line[j] | set);
      out[static_cast<size_t>(i) * w + j] = d;
    }
  }
  wrapped_pieces(dx, dy, w, h, [&](int32_t px, int32_t py, int32_t pw, int32_t ph, int32_t ox,
                                   int32_t oy) {
    std::vector<uint16_t> piece(static_cast<size_t>(pw) * ph);
    for (int32_t i = 0; i < ph; ++i)
      std::memcpy(&piece[static_cast<size_t>(i) * pw], &out[static_cast<size_t>(oy + i) * w + ox],
                  pw * 2u);
    glr::write_words(px, py, pw, ph, piece.data());
  });
}


void read_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t* out) {
  if (!g.ready || w <= 0 || h <= 0) return;
  glr::flush_all(65);
  wrapped_pieces(x, y, w, h, [&](int32_t px, int32_t py, int32_t pw, int32_t ph, int32_t ox,
                                 int32_t oy) {
    std::vector<uint16_t> piece(static_cast<size_t>(pw) * ph);
    glr::read_words(px, py, pw, ph, piece.data());
    for (int32_t i = 0; i < ph; ++i)
      std::memcpy(out + static_cast<size_t>(oy + i) * w + ox, &piece[static_cast<size_t>(i) * pw],
                  pw * 2u);
  });
}

uint32_t argb_of_word(uint16_t c) {
  uint32_t r = c & 31, gg = (c >> 5) & 31, b = (c >> 10) & 31;
  r = (r << 3) | (r >> 2);
  gg = (gg << 3) | (gg >> 2);
  b = (b << 3) | (b >> 2);
  return 0xFF000000u | r << 16 | gg << 8 | b;
}

// The display area as 0xAARRGGBB rows, stride in bytes; w * h pixels.
int32_t op_render_display(uint32_t* out, int32_t stride, int32_t x, int32_t y, int32_t w, int32_t h) {
  if (!g.ready || !out || w <= 0 || h <= 0 || w > 1024 || h > 512) return 0;
  std::vector<uint16_t> words(static_cast<size_t>(w) * h);
  read_rect(x, y, w, h, words.data());
  for (int32_t i = 0; i < h; ++i) {
    uint32_t* o = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(out) +
                                              static_cast<ptrdiff_t>(stride) * i);
    for (int32_t j = 0; j < w; ++j) o[j] = argb_of_word(words[static_cast<size_t>(i) * w + j]);
  }
  return w * h;
}

// The display area at the internal scale: (w * S) x (h * S) pixels read from
// the scaled surface (the native read-out at scale 1 or when the area wraps).
int32_t op_render_display_hires(uint32_t* out, int32_t stride, int32_t x, int32_t y, int32_t w,
                                int32_t h) {
  const int s = g.scale;
  if (s <= 1 || x < 0 || y < 0 || x + w > 1024 || y + h > 512)
    return op_render_display(out, stride, x, y, w, h);
  if (!g.ready || !out || w <= 0 || h <= 0) return 0;
  glr::flush_all(71);
  const int sw = w * s, sh = h * s;
  std::vector<uint8_t> rgba(static_cast<size_t>(sw) * sh * 4);
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, g.vram_target_fbo);
  gl.glPixelStorei(GL_PACK_ALIGNMENT, 4);
  gl.glReadPixels(x * s, y * s, sw, sh, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  for (int32_t i = 0; i < sh; ++i) {
    uint32_t* o = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(out) +
                                              static_cast<ptrdiff_t>(stride) * i);
    const uint8_t* p = &rgba[static_cast<size_t>(i) * sw * 4];
    for (int32_t j = 0; j < sw; ++j, p += 4) {
      // Each channel holds a 5-bit value in the surface basis.
      const uint16_t word = static_cast<uint16_t>(p[0] >> 3 | (p[1] >> 3) << 5 | (p[2] >> 3) << 10);
      o[j] = argb_of_word(word);
    }
  }
  return sw * sh;
}

void op_poke(int32_t x, int32_t y, uint16_t value) {
  if (!g.ready) return;
  glr::flush_all(66);
  glr::sync_native();
  glr::write_words(x & 1023, y & 511, 1, 1, &value);
}

uint16_t op_vram_read(int32_t x, int32_t y) {
  uint16_t v = 0;
  read_rect(x, y, 1, 1, &v);
  return v;
}

void op_upload(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* px) {
  if (!g.ready || !px || w <= 0 || h <= 0) return;
  glr::flush_all(67);
  // Native words still owed by GL drawing must land before the upload
  // overwrites part of the raw surface.
  glr::sync_native();
  wrapped_pieces(x, y, w, h, [&](int32_t qx, int32_t qy, int32_t qw, int32_t qh, int32_t ox,
                                 int32_t oy) {
    std::vector<uint16_t> piece(static_cast<size_t>(qw) * qh);
    for (int32_t i = 0; i < qh; ++i)
      std::memcpy(&piece[static_cast<size_t>(i) * qw], px + static_cast<size_t>(oy + i) * w + ox,
                  qw * 2u);
    glr::write_words(qx, qy, qw, qh, piece.data());
  });
}

void op_set_draw_area(int32_t l, int32_t t, int32_t r, int32_t b) {
  if (l == g.area_l && t == g.area_t && r == g.area_r && b == g.area_b) return;
  glr::flush_all(68);
  g.area_l = l;
  g.area_t = t;
  g.area_r = r;
  g.area_b = b;
  glr::pgxp_invalidate(1);
}

void op_get_draw_area(int32_t* l, int32_t* t, int32_t* r, int32_t* b) {
  *l = g.area_l;
  *t = g.area_t;
  *r = g.area_r;
  *b = g.area_b;
}

void op_set_draw_offset(int32_t x, int32_t y) {
  g.offset_x = x;
  g.offset_y = y;
}

const RendererOps kGlOps = {
    "gl",
    op_init,
    op_set_scale,
    op_get_scale,
    op_set_texture_filter,
    op_get_texture_filter,
    op_set_semi,
    op_set_mask,
    op_set_texture_window,
    op_set_sprite_color,
    glr::op_set_precise,
    glr::op_set_texture_perspective,
    op_set_dither,
    op_fill_rect,
    op_copy_rect,
    glr::op_draw_triangle_flat,
    glr::op_draw_triangle_shaded,
    glr::op_draw_triangle_textured,
    glr::op_draw_triangle_shaded_textured,
    glr::op_draw_rect_flat,
    glr::op_draw_sprite,
    glr::op_draw_sprite_scaled,
    glr::op_draw_line,
    glr::op_draw_line_shaded,
    op_render_display,
    op_render_display_hires,
    op_poke,
    op_vram_read,
    op_upload,
    read_rect,
    op_set_draw_area,
    op_get_draw_area,
    op_set_draw_offset,
    glr::op_set_wide_size,
    glr::op_set_wide_display,
    glr::op_select_wide,
    glr::op_deselect_wide,
    glr::op_wide_fill_rows,
    glr::op_wide_fill_margins,
    glr::op_render_wide_display,
    glr::op_wide_dump_full,
    op_set_color_perspective,
    nullptr,  // HD texture events go straight to the HD layer
    nullptr,
};

}  // namespace

void gl_flush_if_texture_overlap(int page_x, int page_y, int depth, int clut_x, int clut_y) {
  if (g.native_x0 > g.native_x1) return;
  auto overlaps = [](int x0, int y0, int x1, int y1) {
    return x0 <= g.native_x1 && x1 >= g.native_x0 && y0 <= g.native_y1 && y1 >= g.native_y0;
  };
  bool page = false, clut = false;
  if (page_x >= 0) {
    const int pw = depth >= 2 ? 256 : (depth == 1 ? 128 : 64);
    page = overlaps(page_x, page_y, page_x + pw - 1, page_y + 255);
    // A page running past column 1023 wraps to column 0.
    if (!page && page_x + pw > 1024) page = overlaps(0, page_y, page_x + pw - 1025, page_y + 255);
  }
  if (!page && depth < 2) {
    const int cw = depth == 1 ? 256 : 16;
    clut = overlaps(clut_x & 1023, clut_y & 511, (clut_x & 1023) + cw - 1, clut_y & 511);
  }
  if (!page && !clut) return;
  const uint32_t site = page ? 60 : 69;
  gl_count_flush_site(1, site);
  gl_flush_untextured_batch();
  gl_count_flush_site(0, site);
  gl_flush_textured_batch();
  glr::sync_native();
}

void sync_cpu(void) {
  if (g.ready && g.cpu_vram) gl_read_back_vram(g.cpu_vram);
}

int restage_vram_after_savestate(void) {
  if (!g.ready || !g.cpu_vram) return 0;
  glr::flush_all(70);
  glr::write_words(0, 0, 1024, 512, g.cpu_vram);
  g.native_x0 = g.native_y0 = 1;
  g.native_x1 = g.native_y1 = 0;
  return 0;
}

extern "C" {
const RendererOps* gl_get_ops_table(void) { return g.ready ? &kGlOps : nullptr; }
int gl_vram_authoritative(void) { return g.ready; }

void gl_set_wide_oversize(int32_t) {}
int gl_color_perspective_requested(void) { return gl_get_pgxp_color_perspective(); }
int gl_view_grid_requested(void) { return 0; }
void gl_submit_view_triangle(const PgxpViewRecord*, const PgxpViewRecord*, const PgxpViewRecord*) {}
}
