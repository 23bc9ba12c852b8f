// Native-wide pieces of the OpenGL presenter.
#include "gl/gl_present_wide.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "gl/framegen_control.h"
#include "gl/gl_internal.h"
#include "gl/gl_scale_switch.h"
#include "gl/gl_tiles.h"
#include "gl/gl_wide.h"
#include "gl/render_pass_service.h"

using glr::g;

namespace {

PresentDepthSource depth_record;

// Nearest framebuffer blit of VRAM columns [c0, c1) of a source holding
// columns from `first` on at `src_scale` into wide columns from `dx` on at
// the surface scale `s`, full height, of the buffers in `mask`.
void blit_columns(GLuint src, int src_scale, int first, int c0, int c1, GLuint dst, int dx, int s, GLbitfield mask) {
  if (c0 >= c1) return;
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, src);
  gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, dst);
  gl.glBlitFramebuffer((c0 - first) * src_scale, 0, (c1 - first) * src_scale, 512 * src_scale, dx * s, 0,
                       (dx + c1 - c0) * s, 512 * s, mask, GL_NEAREST);
}

// Frame generation warps the last picture by its depth (method 1).
bool depth_capture_wanted() { return framegen_enabled() && framegen_method_reprojection(); }

// The depth renderbuffer and the texture size in pixels of a presented
// source framebuffer; false for framebuffers without one.
bool depth_of(GLuint fbo, GLuint* rb, int* w, int* h) {
  if (!fbo) return false;
  if (fbo == g.vram_target_fbo) {
    // Dynamic resolution may keep a surface allocated above the drawing scale.
    const int alloc = std::max(g.scale, dynres_allocated_scale());
    *rb = g.vram_target_rb;
    *w = 1024 * alloc;
    *h = 512 * alloc;
    return true;
  }
  for (int i = 0; const HiresTile* t = present_hires_tile(i); ++i) {
    if (t->fbo != fbo) continue;
    *rb = t->depth_stencil;
    *w = (t->x1 - t->x0) * g.display_scale;
    *h = 512 * g.display_scale;
    return true;
  }
  for (int slot = 0; slot < 4; ++slot) {
    GLuint f = 0, r = 0;
    int alloc = 0;
    if (!glr::gl_wide_slot_surface(slot, &f, nullptr, &r, nullptr, &alloc) || f != fbo) continue;
    *rb = r;
    *w = glr::gl_wide_width() * alloc;
    *h = 512 * alloc;
    return true;
  }
  return false;
}

}  // namespace

void present_compose_wide_frame(unsigned wide_fbo, int x) {
  if (!g.ready || !wide_fbo || !glr::gl_wide_centre_from_vram()) return;
  const int e = glr::gl_wide_width(), m = glr::gl_wide_margin(), cw = e - 2 * m, s = glr::gl_draw_scale();
  for (int slot = 0; slot < 4; ++slot) {
    GLuint f = 0;
    if (glr::gl_wide_slot_surface(slot, &f, nullptr, nullptr, nullptr, nullptr) && f == wide_fbo)
      glr::gl_wide_mark_drawn_rect(slot, m, 0, e - m, 512);
  }
  x &= 1023;
  gl.glDisable(GL_SCISSOR_TEST);
  // In windowed mode the wide surface itself is the depth source of the
  // picture: its centre takes the window's stencil along with the colour.
  const GLbitfield mask =
      GL_COLOR_BUFFER_BIT | (g.windowed && depth_capture_wanted() ? GL_STENCIL_BUFFER_BIT : 0);
  // Columns past 1023 wrap to column 0, as the display reads them.
  const int first_end = std::min(x + cw, 1024);
  const HiresTile* tile = g.windowed && x + cw <= 1024 ? present_hires_window_for(x, x + cw) : nullptr;
  if (tile) {
    if (!present_hires_renderer_draws()) present_hires_refresh(tile, x, 0, cw, 512);
    gl.glDisable(GL_SCISSOR_TEST);
    blit_columns(tile->fbo, g.display_scale, tile->x0, x, x + cw, wide_fbo, m, s, mask);
  } else {
    blit_columns(g.vram_target_fbo, g.scale, 0, x, first_end, wide_fbo, m, s, mask);
    blit_columns(g.vram_target_fbo, g.scale, 0, 0, x + cw - first_end, wide_fbo, m + first_end - x, s, mask);
    if (g.windowed) {
      // No single tile holds the range: every overlapping one lays its
      // columns over the 1x picture.
      for (int i = 0; const HiresTile* t = present_hires_tile(i); ++i) {
        const int c0 = std::max(x, t->x0), c1 = std::min(first_end, t->x1);
        blit_columns(t->fbo, g.display_scale, t->x0, c0, c1, wide_fbo, m + c0 - x, s, mask);
      }
    }
  }
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

void present_note_depth_source(unsigned fbo, unsigned texture, float tex_w, float tex_h, int sx, int sy, int sw,
                               int sh) {
  (void)texture;
  depth_record = PresentDepthSource{};
  if (!depth_capture_wanted() || tex_w <= 0.f || tex_h <= 0.f) return;
  GLuint rb = 0;
  int w = 0, h = 0;
  if (!depth_of(fbo, &rb, &w, &h) || !rb) return;
  depth_record.depth_rb = rb;
  depth_record.tex_w = w;
  depth_record.tex_h = h;
  depth_record.x0 = static_cast<int>(std::lround(sx * w / tex_w));
  depth_record.y0 = static_cast<int>(std::lround(sy * h / tex_h));
  depth_record.x1 = static_cast<int>(std::lround(w / tex_w * (sx + sw)));
  depth_record.y1 = static_cast<int>(std::lround((sy + sh) * h / tex_h));
  depth_record.valid = true;
}

void present_note_wide_depth_source(unsigned fbo, unsigned texture, float tex_w, float tex_h, int sx, int sy,
                                    int sw, int sh, int centre_w, int margin) {
  present_note_depth_source(fbo, texture, tex_w, tex_h, sx, sy, sw, sh);
  if (!depth_record.valid) return;
  const float e = static_cast<float>(centre_w + 2 * margin);
  depth_record.wide = true;
  depth_record.centre_left = e > 0.f ? static_cast<float>(margin) / e : 0.f;
  depth_record.centre_right = e > 0.f ? static_cast<float>(centre_w + margin) / e : 1.f;
}

PresentDepthSource present_depth_source(void) { return depth_record; }

unsigned present_find_wide_surface(int owner_x) {
  if (glr::gl_wide_width() <= 0) return 0;
  GLuint fbo = 0;
  return glr::gl_wide_slot_surface(glr::gl_wide_slot_of_key(owner_x), &fbo, nullptr, nullptr, nullptr, nullptr)
             ? fbo
             : 0;
}

void present_blit_fbo_rect(unsigned src_fbo, unsigned dst_fbo, int sx, int sy, int dx, int dy, int w, int h,
                           unsigned mask) {
  if (!g.ready) return;
  glr::gl_flush_wide_queue();
  gl.glDisable(GL_SCISSOR_TEST);
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, src_fbo);
  gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, dst_fbo);
  gl.glBlitFramebuffer(sx, sy, sx + w, sy + h, dx, dy, dx + w, dy + h, mask, GL_NEAREST);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

namespace {

bool grow(void** buffer, size_t* capacity, size_t need) {
  if (*buffer && *capacity >= need) return true;
  void* p = std::realloc(*buffer, need);
  if (!p) return false;
  *buffer = p;
  *capacity = need;
  return true;
}

}  // namespace

bool gl_read_back_pass_rect(uint8_t** rgba, size_t* rgba_capacity, uint16_t** words, size_t* words_capacity) {
  if (!g.ready || !g.context || !rgba || !rgba_capacity || !words || !words_capacity) return false;
  const RenderPassState& pass = render_pass_state();
  const int s = g.scale;
  const int x = std::clamp(pass.x, 0, 1024), y = std::clamp(pass.y, 0, 512);
  const int w = std::min(pass.w, 1024 - x), h = std::min(pass.h, 512 - y);
  if (w <= 0 || h <= 0) return false;
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
  void* colour = *rgba;
  void* native = *words;
  const bool ok = grow(&colour, rgba_capacity, n * 4 * s * s) && grow(&native, words_capacity, n * 2);
  *rgba = static_cast<uint8_t*>(colour);
  *words = static_cast<uint16_t*>(native);
  if (!ok) return false;
  // Queued draws reach the surfaces and the native words first.
  glr::flush_all(10049);
  glr::gl_flush_wide_queue();
  glr::sync_native();
  gl.glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  gl.glPixelStorei(GL_PACK_ALIGNMENT, 1);
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, g.vram_target_fbo);
  gl.glReadPixels(x * s, y * s, w * s, h * s, GL_RGBA, GL_UNSIGNED_BYTE, *rgba);
  gl.glPixelStorei(GL_PACK_ALIGNMENT, 2);
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, g.vram_raw_fbo);
  gl.glReadPixels(x, y, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT, *words);
  gl.glPixelStorei(GL_PACK_ALIGNMENT, 4);
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  return true;
}
