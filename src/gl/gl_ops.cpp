// The renderer operations table of the OpenGL renderer: the settings it
// keeps (and hands to the software rasteriser, which keeps the CPU copy of
// VRAM), the drawing slots with the rule that decides when the CPU copy is
// rasterised too, and the reads. Drawing is in gl_draw.cpp, fills and copies
// in gl_fill_copy.cpp, uploads and pokes in gl_upload.cpp, the coherence of
// the two copies in gl_coherence.cpp.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gl/framegen_control.h"
#include "gl/gl_coherence_internal.h"
#include "gl/gl_internal.h"
#include "gl/gl_rt.h"
#include "gl/gl_settings.h"
#include "gl/gl_wide.h"
#include "hd/hd_textures.h"
#include "gpu/line_walk.h"
#include "gpu/renderer.h"
#include "gte/pgxp.h"

using glr::g;

namespace {

// The software rasteriser, unless a generated frame is being drawn.
const RendererOps* software() { return glr::coh.gl_only ? nullptr : glr::gl_services().software; }

// ---- Settings: kept for the GL draws and handed to the software rasteriser,
// which draws into the CPU copy whenever that copy must be rasterised too.

void op_init(uint16_t* vram) {
  // Only the pointer is kept, so the GL side and the software rasteriser work on the caller's
  // buffer and it must outlive both.
  g.cpu_vram = vram;
  if (const RendererOps* sw = software()) sw->init(vram);
  // Batches still queued belong to the old picture and the old draw state, so they are drawn
  // before the coherence reset and the field resets below.
  if (g.ready) glr::flush_all(61);
  // The whole CPU copy is the starting picture of the GL surfaces.
  glr::coh_reset(vram != nullptr);
  if (g.ready) {
    // x0 = 1 above x1 = 0 is the encoding of an empty rectangle: nothing drawn by GL is newer than
    // the native words. gl_flush_if_texture_overlap tests exactly this.
    g.native_x0 = g.native_y0 = 1;
    g.native_x1 = g.native_y1 = 0;
  }
  g.semi_enable = g.semi_mode = 0;
  g.mask_set = g.mask_check = 0;
  g.texture_window = 0;
  g.tint_r = g.tint_g = g.tint_b = 128;
  g.raw = 0;
  g.dither = 0;
  g.texpage = g.clut_x = g.clut_y = 0;
  // The default drawing area is the whole of VRAM, 1024 x 512, with inclusive right and bottom
  // edges.
  g.area_l = g.area_t = 0;
  g.area_r = 1023;
  g.area_b = 511;
  g.stencil_in_sync = 1;
  glr::clut_cache_clear();
}

void op_set_scale(int32_t s) {
  // Clamps the request to 1..32: 0 and -3 give 1, 40 gives 32. Only the wish is stored here;
  // g.scale and the targets stay as they are.
  g.requested = s < 2 ? 1 : (s > 32 ? 32 : s);
  // The CPU copy is always native.
  if (const RendererOps* sw = software()) sw->set_scale(1);
}
// Until the pipeline is ready there is no display scale in effect, so the caller gets back its own
// clamped request.
int32_t op_get_scale(void) { return g.ready ? g.display_scale : g.requested; }
void op_set_texture_filter(int32_t mode) {
  // Comes first because the next line reads g.filter, not the mode argument. The software
  // rasteriser is told only on or off, so any non-zero filter reaches it as 1.
  gl_op_set_texture_filter(mode);
  if (const RendererOps* sw = software()) sw->set_texture_filter(g.filter ? 1 : 0);
}
int32_t op_get_texture_filter(void) { return gl_op_get_texture_filter(); }
void op_set_semi(int32_t enable, int32_t mode) {
  g.semi_enable = enable ? 1 : 0;
  // Keeps the low two bits, the range 0..3 of the blend modes, so 5 becomes 1. Both rasterisers
  // get the same reduced value.
  g.semi_mode = mode & 3;
  if (const RendererOps* sw = software()) sw->set_semi_transparency(enable, mode & 3);
}
void op_set_mask(int32_t set_on_draw, int32_t check) {
  // Reduced to 0 or 1 before the comparison, so a caller passing 2 where it passed 1 before does
  // not break the batch.
  const int s = set_on_draw ? 1 : 0, c = check ? 1 : 0;
  // Queued primitives were recorded under the old flags, so they must be drawn before g.mask_set
  // and g.mask_check change.
  if (s != g.mask_set || c != g.mask_check) glr::flush_all(glr::kSiteMask);
  // The stencil test of the check must see the mask bits of CPU writes.
  if (c && !g.mask_check) gl_flush_pending_uploads();
  g.mask_set = s;
  g.mask_check = c;
  if (const RendererOps* sw = software()) sw->set_mask(s, c);
}
void op_set_texture_window(uint32_t word) {
  // The window settings are the low 20 bits: 0xE2012345 is kept as 0x12345. The software
  // rasteriser is handed the whole word.
  g.texture_window = word & 0xFFFFF;
  if (const RendererOps* sw = software()) sw->set_texture_window(word);
}
void op_set_sprite_color(uint32_t r, uint32_t gg, uint32_t b, int32_t raw) {
  // Each tint channel is cut to its low 8 bits, so 0x180 is kept as 0x80, the neutral value.
  g.tint_r = static_cast<int>(r & 255);
  g.tint_g = static_cast<int>(gg & 255);
  g.tint_b = static_cast<int>(b & 255);
  g.raw = raw ? 1 : 0;
  if (const RendererOps* sw = software()) sw->set_sprite_color(r, gg, b, raw);
}
// The per-primitive settings reach the software rasteriser only while it
// draws the next primitive too, so that none is left over for a later one.
void op_set_precise(int32_t enable, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2,
                    int32_t y2) {
  const RendererOps* sw = software();
  if (sw && sw->set_precise_vertices && glr::cpu_raster_needed())
    sw->set_precise_vertices(enable, x0, y0, x1, y1, x2, y2);
}
void op_set_texture_perspective(int32_t enable, float w0, float w1, float w2) {
  const RendererOps* sw = software();
  if (sw && sw->set_texture_perspective && glr::cpu_raster_needed())
    sw->set_texture_perspective(enable, w0, w1, w2);
}
void op_set_dither(int32_t enable) {
  g.dither = enable ? 1 : 0;
  // This slot may be null in the software table. Dithering is lasting state, not a per-primitive
  // setting, so it is handed over even when the next primitive is not rasterised on the CPU.
  if (const RendererOps* sw = software(); sw && sw->set_dither) sw->set_dither(enable);
}
void op_set_shade_colors(uint32_t c0, uint32_t c1, uint32_t c2) {
  g.shade[0] = c0;
  g.shade[1] = c1;
  g.shade[2] = c2;
  // Marks the three words as belonging to the next shaded triangle, whose own colour arguments are
  // only 16-bit.
  g.shade_valid = 1;
  const RendererOps* sw = software();
  if (sw && sw->set_shade_colors && glr::cpu_raster_needed()) sw->set_shade_colors(c0, c1, c2);
}
void op_clear_texture_cache(void) {
  // The next 4-bit or 8-bit textured primitive then loads its CLUT into a new cache row, even if
  // it names the same CLUT as before.
  glr::clut_cache_clear();
  const RendererOps* sw = software();
  if (sw && sw->clear_texture_cache && glr::cpu_raster_needed()) sw->clear_texture_cache();
}
void op_set_color_perspective(int32_t enable, float w0, float w1, float w2) {
  // Only the GL side keeps these; the software rasteriser is not told. The weights are stored even
  // when enable is 0, so w_present must be tested before g.w is used.
  g.w_present = enable ? 1 : 0;
  g.w[0] = w0;
  g.w[1] = w1;
  g.w[2] = w2;
}

void op_set_draw_area(int32_t l, int32_t t, int32_t r, int32_t b) {
  // Done ahead of the early return, so the software rasteriser receives the area even when the GL
  // side already holds the same one.
  if (const RendererOps* sw = software()) sw->set_draw_area(l, t, r, b);
  // Setting the same area again leaves the batches whole and the depth buffer valid.
  if (l == g.area_l && t == g.area_t && r == g.area_r && b == g.area_b) return;
  // The scissor is taken from the drawing area when the target is bound, so queued primitives must
  // be drawn before the fields change or they would be clipped to the new area.
  glr::flush_all(glr::kSiteDrawArea);
  g.area_l = l;
  g.area_t = t;
  g.area_r = r;
  g.area_b = b;
  // Depths left from the old area must not be tested against, so the next depth-tested triangle
  // starts with a depth clear.
  glr::pgxp_invalidate(1);
}

void op_get_draw_area(int32_t* l, int32_t* t, int32_t* r, int32_t* b) {
  *l = g.area_l;
  *t = g.area_t;
  *r = g.area_r;
  *b = g.area_b;
}

void op_set_draw_offset(int32_t x, int32_t y) {
  // Queued primitives were placed with the old offset.
  glr::flush_all(glr::kSiteDrawOffset);
  // Unlike the drawing area, an unchanged offset is not filtered out: each call flushes. The
  // software rasteriser is not given the offset here.
  g.offset_x = x;
  g.offset_y = y;
}

// ---- Drawing slots: the CPU copy is rasterised as well while it must be
// (textured primitives after the GL draw in HD texture mode, else before).

template <typename Sw, typename Gl>
void draw_slot(bool textured, Sw sw, Gl gl_draw) {
  gl_update_depth24_mode();
  // Asked once, before either draw, so both tests below act on the same answer and the primitive
  // is rasterised on the CPU at most once.
  const bool cpu = glr::cpu_raster_needed();
  // Without a pipeline the CPU copy is the only picture, so it is drawn whatever cpu says.
  if (!g.ready) {
    glr::cpu_raster(sw);
    return;
  }
  // Exactly one of the two CPU calls below can run. With HD textures on, a sprite goes to GL first
  // and then to the CPU, while a flat triangle still goes to the CPU first.
  const bool after = textured && glr::coh.hd_mode;
  if (cpu && !after) glr::cpu_raster(sw);
  gl_draw();
  if (cpu && after) glr::cpu_raster(sw);
}

void op_triangle_flat(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                      uint16_t c) {
  // Both rasterisers receive the same native coordinates and colour word; scaling is left to the
  // GL side.
  draw_slot(
      false, [&](const RendererOps& o) { o.draw_triangle_flat(x0, y0, x1, y1, x2, y2, c); },
      [&] { glr::op_draw_triangle_flat(x0, y0, x1, y1, x2, y2, c); });
}
void op_triangle_shaded(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1,
                        int32_t x2, int32_t y2, uint16_t c2) {
  draw_slot(
      false,
      [&](const RendererOps& o) { o.draw_triangle_shaded(x0, y0, c0, x1, y1, c1, x2, y2, c2); },
      [&] { glr::op_draw_triangle_shaded(x0, y0, c0, x1, y1, c1, x2, y2, c2); });
}
void op_triangle_textured(int32_t x0, int32_t y0, int32_t u0, int32_t v0, int32_t x1, int32_t y1,
                          int32_t u1, int32_t v1, int32_t x2, int32_t y2, int32_t u2, int32_t v2,
                          uint16_t clut_x, uint16_t clut_y, uint16_t texpage) {
  // Recorded outside draw_slot, so the current texture page and CLUT are kept even when no
  // pipeline is ready and only the CPU copy is drawn.
  gl_note_texture_state(texpage, clut_x, clut_y);
  draw_slot(
      true,
      [&](const RendererOps& o) {
        o.draw_triangle_textured(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y,
                                 texpage);
      },
      [&] {
        glr::op_draw_triangle_textured(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x,
                                       clut_y, texpage);
      });
}
void op_triangle_shaded_textured(int32_t x0, int32_t y0, int32_t u0, int32_t v0, uint32_t c0,
                                 int32_t x1, int32_t y1, int32_t u1, int32_t v1, uint32_t c1,
                                 int32_t x2, int32_t y2, int32_t u2, int32_t v2, uint32_t c2,
                                 uint16_t clut_x, uint16_t clut_y, uint16_t texpage, int32_t raw) {
  // Here the vertex colours are 32-bit words and raw travels with the primitive, in contrast to
  // sprites, which depend on the last op_set_sprite_color.
  gl_note_texture_state(texpage, clut_x, clut_y);
  draw_slot(
      true,
      [&](const RendererOps& o) {
        o.draw_triangle_shaded_textured(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2,
                                        clut_x, clut_y, texpage, raw);
      },
      [&] {
        glr::op_draw_triangle_shaded_textured(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2,
                                              v2, c2, clut_x, clut_y, texpage, raw);
      });
}
void op_rect_flat(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t c) {
  draw_slot(
      false, [&](const RendererOps& o) { o.draw_rect_flat(x, y, w, h, c); },
      [&] { glr::op_draw_rect_flat(x, y, w, h, c); });
}
void op_sprite(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v, uint16_t clut_x,
               uint16_t clut_y, uint16_t texpage) {
  // The call carries no colour: the tint and raw flag are state from the last op_set_sprite_color,
  // so that must be issued before the sprite.
  gl_note_texture_state(texpage, clut_x, clut_y);
  draw_slot(
      true, [&](const RendererOps& o) { o.draw_sprite(x, y, w, h, u, v, clut_x, clut_y, texpage); },
      [&] { glr::op_draw_sprite(x, y, w, h, u, v, clut_x, clut_y, texpage); });
}
void op_sprite_scaled(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0, int32_t v0,
                      int32_t u1, int32_t v1, uint16_t clut_x, uint16_t clut_y, uint16_t texpage) {
  // The texture range u0, v0 to u1, v1 is given apart from w and h, so the sprite may be stretched
  // or shrunk.
  gl_note_texture_state(texpage, clut_x, clut_y);
  draw_slot(
      true,
      [&](const RendererOps& o) {
        o.draw_sprite_scaled(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, texpage);
      },
      [&] { glr::op_draw_sprite_scaled(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, texpage); });
}
void op_line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint16_t c) {
  draw_slot(
      false, [&](const RendererOps& o) { o.draw_line(x0, y0, x1, y1, c); },
      [&] { glr::op_draw_line(x0, y0, x1, y1, c); });
}
void op_line_shaded(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1) {
  draw_slot(
      false, [&](const RendererOps& o) { o.draw_line_shaded(x0, y0, c0, x1, y1, c1); },
      [&] { glr::op_draw_line_shaded(x0, y0, c0, x1, y1, c1); });
}

// ---- Reads: the CPU copy is brought up to date, then read.

void bring_cpu_copy_current() {
  // GL draws need not reach the CPU copy at once, so each read slot below has to pass through here
  // before it looks at CPU memory.
  gl_update_depth24_mode();
  gl_read_back_vram();
}

int32_t op_render_display(uint32_t* out, int32_t stride, int32_t x, int32_t y, int32_t w,
                          int32_t h) {
  bring_cpu_copy_current();
  const RendererOps* sw = software();
  // While a generated frame is drawn there is no software rasteriser: the result is 0 and out is
  // left untouched.
  return sw ? sw->render_display(out, stride, x, y, w, h) : 0;
}

uint32_t argb_of_word(uint16_t c) {
  uint32_t r = c & 31, gg = (c >> 5) & 31, b = (c >> 10) & 31;
  // Repeats the top bits in the low ones so the 5-bit range fills 8 bits: 31 gives 248 | 7 = 255,
  // 16 gives 128 | 4 = 132, 0 stays 0. Bit 15 of the word is ignored and alpha is always 255.
  r = (r << 3) | (r >> 2);
  gg = (gg << 3) | (gg >> 2);
  b = (b << 3) | (b >> 2);
  return 0xFF000000u | r << 16 | gg << 8 | b;
}

// The display area at the internal scale: (w * S) x (h * S) pixels read from
// the scaled surface (the native read-out at scale 1, in the 24-bit mode or
// when the area wraps).
int32_t op_render_display_hires(uint32_t* out, int32_t stride, int32_t x, int32_t y, int32_t w,
                                int32_t h) {
  gl_update_depth24_mode();
  const int s = g.scale;
  // glReadPixels cannot wrap around VRAM: x = 800 with w = 320 would end at column 1120. The
  // fallback is asked for w x h native pixels, not the scaled size, so callers have to go by the
  // returned count.
  if (!g.ready || s <= 1 || gl_depth24_active() || x < 0 || y < 0 || x + w > 1024 || y + h > 512)
    return op_render_display(out, stride, x, y, w, h);
  if (!out || w <= 0 || h <= 0) return 0;
  // Queued primitives and pending CPU writes must both be in the scaled surface before it is read,
  // or the picture would lack the latest of them.
  glr::flush_all(71);
  gl_flush_pending_uploads();
  const int sw = w * s, sh = h * s;
  // The product is formed in size_t because the whole VRAM at scale 32 needs 32768 * 16384 * 4 =
  // 2147483648 bytes, one more than an int can hold.
  std::vector<uint8_t> rgba(static_cast<size_t>(sw) * sh * 4);
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, g.vram_target_fbo);
  // Rows of 4-byte pixels are multiples of 4 already, so no padding is added and the row index
  // below can use sw * 4 bytes.
  gl.glPixelStorei(GL_PACK_ALIGNMENT, 4);
  // VRAM line y starts at framebuffer row y * s, so rows arrive top line first and no vertical
  // flip is needed.
  gl.glReadPixels(x * s, y * s, sw, sh, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  for (int32_t i = 0; i < sh; ++i) {
    // stride counts bytes, not pixels, hence the step through a byte pointer.
    uint32_t* o = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(out) +
                                              static_cast<ptrdiff_t>(stride) * i);
    const uint8_t* p = &rgba[static_cast<size_t>(i) * sw * 4];
    for (int32_t j = 0; j < sw; ++j, p += 4) {
      // Each channel holds a 5-bit value in the surface basis.
      const uint16_t word = static_cast<uint16_t>(p[0] >> 3 | (p[1] >> 3) << 5 | (p[2] >> 3) << 10);
      // Going through the 15-bit word gives the same widening as a native word: a byte of 132
      // becomes 16 and then 132 again. The surface's alpha byte is not read.
      o[j] = argb_of_word(word);
    }
  }
  // The count is in scaled pixels: 320 x 240 at scale 4 returns 1280 * 960 = 1228800.
  return sw * sh;
}

uint16_t op_vram_read(int32_t x, int32_t y) {
  // Even a single word needs the CPU copy brought up to date first, so scattered reads between
  // draws are costly.
  bring_cpu_copy_current();
  const RendererOps* sw = software();
  return sw ? sw->vram_read(x, y) : 0;
}

void op_vram_transfer_out(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t* out) {
  bring_cpu_copy_current();
  // With no software rasteriser, during a generated frame, out is not written at all.
  if (const RendererOps* sw = software()) sw->vram_transfer_out(x, y, w, h, out);
}

// Filled by position, so the order must follow the fields of RendererOps. Swapping neighbours of
// the same signature, such as op_set_semi and op_set_mask, would still compile.
const RendererOps kGlOps = {
    "opengl",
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
    glr::op_fill_rect,
    glr::op_copy_rect,
    op_triangle_flat,
    op_triangle_shaded,
    op_triangle_textured,
    op_triangle_shaded_textured,
    op_rect_flat,
    op_sprite,
    op_sprite_scaled,
    op_line,
    op_line_shaded,
    op_render_display,
    op_render_display_hires,
    glr::op_poke,
    op_vram_read,
    glr::op_upload,
    op_vram_transfer_out,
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
    gl_op_hd_texture_event,
    gl_op_hd_upload,
    op_set_shade_colors,
    op_clear_texture_cache,
};

}  // namespace

// Run before a textured draw samples the native words: if GL has drawn over its page or CLUT since
// they were last refreshed, the batches are drawn and the words brought up to date. The test uses
// one bounding rectangle, so it may flush for an area that was not really touched, but does not
// miss one inside it. A negative page_x skips the page test.
void gl_flush_if_texture_overlap(int page_x, int page_y, int depth, int clut_x, int clut_y) {
  // Texels and CLUTs the CPU wrote must be in the native target.
  gl_flush_pending_uploads();
  // An empty rectangle means GL has drawn nothing since the last refresh, so the native words are
  // current.
  if (g.native_x0 > g.native_x1) return;
  // Both rectangles are inclusive, so sharing a single column or line counts as an overlap.
  auto overlaps = [](int x0, int y0, int x1, int y1) {
    return x0 <= g.native_x1 && x1 >= g.native_x0 && y0 <= g.native_y1 && y1 >= g.native_y0;
  };
  bool page = false, clut = false;
  if (page_x >= 0) {
    // A page is 256 texels wide, and a 16-bit word holds four 4-bit texels, two 8-bit texels or
    // one 15-bit texel: 64, 128 or 256 words.
    const int pw = depth >= 2 ? 256 : (depth == 1 ? 128 : 64);
    // For the wrapped part, an 8-bit page at column 960 covers 960..1087, so the second test looks
    // at columns 0..960 + 128 - 1025 = 63.
    page = overlaps(page_x, page_y, page_x + pw - 1, page_y + 255);
    // A page running past column 1023 wraps to column 0.
    if (!page && page_x + pw > 1024) page = overlaps(0, page_y, page_x + pw - 1025, page_y + 255);
  }
  // 15-bit texels have no CLUT, and once the page overlaps the flush is due anyway.
  if (!page && depth < 2) {
    // A CLUT is a single line of 256 words for 8-bit texels or 16 for 4-bit ones.
    const int cw = depth == 1 ? 256 : 16;
    clut = overlaps(clut_x & 1023, clut_y & 511, (clut_x & 1023) + cw - 1, clut_y & 511);
  }
  if (!page && !clut) return;
  // The flush is counted under 60 for the page and 69 for the CLUT. The CLUT is not tested after a
  // page hit, so one cause is counted.
  const uint32_t site = page ? 60 : 69;
  gl_count_flush_site(1, site);
  gl_flush_untextured_batch();
  gl_count_flush_site(0, site);
  gl_flush_textured_batch();
  // Has to follow both flushes, since the refreshed words must include what those batches have
  // just drawn.
  glr::sync_native();
}

void sync_cpu(void) {
  gl_sync_for_read("sync_cpu");
  // The read-back needs both a pipeline to read from and a buffer to write to; cpu_vram is null
  // until op_init has supplied one.
  if (g.ready && g.cpu_vram) gl_read_back_vram();
}

int restage_vram_after_savestate(void) {
  gl_sync_for_replaced_vram("restage_vram_after_savestate");
  // Done before the early return, so the replay also happens when no pipeline is ready.
  hd_replay_upload_rects();
  if (!g.ready || !g.cpu_vram) return 0;
  // Queued primitives belong to the picture being replaced. They are drawn before coh_reset makes
  // the CPU copy the source of the whole surface; flushed later, they would land on top of the
  // restored picture.
  glr::flush_all(70);
  glr::coh_reset(true);
  glr::clut_cache_clear();
  // Follows the reset so that the restored CPU words reach the GL surfaces now, after which the
  // GL-drawn rectangle can be declared empty.
  gl_flush_pending_uploads();
  g.native_x0 = g.native_y0 = 1;
  g.native_x1 = g.native_y1 = 0;
  gl_update_depth24_mode();
  // 1 means HD texture mode or dual mode is on. 0 is returned both when neither is and when there
  // was nothing to restage.
  return (glr::coh.hd_mode || glr::coh.dual) ? 1 : 0;
}

extern "C" {
const RendererOps* gl_get_ops_table(void) {
  // With the render thread in use, callers get its table in place of the direct one. Otherwise the
  // result is null unless the pipeline is ready and a software rasteriser is present, so it must
  // be checked.
  if (gl_render_thread_state()) return gl_thread_ops_table();
  return g.ready && glr::gl_services().software ? &kGlOps : nullptr;
}
int gl_vram_authoritative(void) {
  if (!g.ready || gl_get_hd_texture_mode()) return 0;
  // In dual mode the answer rests on gl_dual_raster_tolerated alone; the CPU-authority test below
  // applies only outside it.
  if (gl_get_cpu_auth_dual()) return gl_dual_raster_tolerated();
  return gl_cpu_authoritative() ? 0 : 1;
}

void gl_set_wide_oversize(int32_t) {}
int gl_color_perspective_requested(void) { return gl_get_pgxp_color_perspective(); }
// Frame generation on the render thread wants the camera-space position of
// every projected vertex it draws.
int gl_view_grid_requested(void) { return framegen_enabled() && gl_render_thread_state() ? 1 : 0; }
void gl_submit_view_triangle(const PgxpViewRecord* v0, const PgxpViewRecord* v1, const PgxpViewRecord* v2,
                             const int32_t xs[3], const int32_t ys[3]) {
  if (!framegen_enabled()) return;
  // The three records are read without a null test, so they must exist whenever frame generation
  // is on. xs and ys may each be null, which gives zero screen coordinates.
  const PgxpViewRecord* v[3] = {v0, v1, v2};
  FramegenCameraRecord r{};
  for (int k = 0; k < 3; ++k) {
    r.key[k] = v[k]->hash;
    r.pos[k][0] = v[k]->vx;
    r.pos[k][1] = v[k]->vy;
    r.pos[k][2] = v[k]->vz;
    r.h[k] = v[k]->h;
    r.site[k] = v[k]->site;
    r.sx[k] = xs ? xs[k] : 0;
    r.sy[k] = ys ? ys[k] : 0;
  }
  framegen_queue_camera_record(&r);
}
}
