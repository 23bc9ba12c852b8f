// Fill and copy of the direct GL operations, and the render-pass guard that
// every VRAM write other than a draw passes first.
#include <algorithm>
#include <cstdio>

#include "gl/gl_coherence_internal.h"
#include "gl/gl_internal.h"
#include "gl/gl_tiles.h"
#include "gl/gl_wide.h"
#include "gl/render_pass_service.h"
#include "gpu/renderer.h"

using glr::coh;
using glr::g;

namespace {
uint64_t refusals = 0;
uint64_t saves = 0;

// The GL side of a saved rectangle: the scaled target's pixels (colour and
// stencil) and the native words, one pair of surfaces per save slot, reused
// while the size stays.
struct SaveSurface {
  GLuint scaled_tex = 0, scaled_rb = 0, scaled_fbo = 0;
  GLuint native_tex = 0, native_fbo = 0;
  int w = 0, h = 0, s = 0;
};
SaveSurface save_surfaces[64];

void release(SaveSurface& v) {
  if (gl.glDeleteFramebuffers) {
    if (v.scaled_fbo) gl.glDeleteFramebuffers(1, &v.scaled_fbo);
    if (v.native_fbo) gl.glDeleteFramebuffers(1, &v.native_fbo);
  }
  if (gl.glDeleteRenderbuffers && v.scaled_rb) gl.glDeleteRenderbuffers(1, &v.scaled_rb);
  if (gl.glDeleteTextures) {
    if (v.scaled_tex) gl.glDeleteTextures(1, &v.scaled_tex);
    if (v.native_tex) gl.glDeleteTextures(1, &v.native_tex);
  }
  v = SaveSurface{};
}

// Slot n's surfaces for a w x h rectangle at the target scale; false when
// one cannot be made complete.
bool ensure_save_surfaces(int n, int w, int h) {
  SaveSurface& v = save_surfaces[n];
  const int s = g.scale;
  if (v.scaled_fbo && v.native_fbo && v.w == w && v.h == h && v.s == s) return true;
  release(v);
  v.w = w, v.h = h, v.s = s;
  v.scaled_tex = glr::gl_create_texture_2d(GL_RGBA8, w * s, h * s, GL_RGBA, GL_UNSIGNED_BYTE);
  gl.glGenRenderbuffers(1, &v.scaled_rb);
  gl.glBindRenderbuffer(GL_RENDERBUFFER, v.scaled_rb);
  gl.glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, w * s, h * s);
  gl.glBindRenderbuffer(GL_RENDERBUFFER, 0);
  v.native_tex = glr::gl_create_texture_2d(GL_R16UI, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT);
  gl.glBindTexture(GL_TEXTURE_2D, 0);
  v.scaled_fbo = glr::make_fbo(v.scaled_tex, v.scaled_rb);
  v.native_fbo = glr::make_fbo(v.native_tex, 0);
  if (v.scaled_fbo && v.native_fbo) return true;
  release(v);
  return false;
}

void blit(GLuint from, GLuint to, int sx, int sy, int w, int h, GLbitfield what) {
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, from);
  gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, to);
  gl.glBlitFramebuffer(sx, sy, sx + w, sy + h, 0, 0, w, h, what, GL_NEAREST);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

}  // namespace

namespace glr {
void release_save_surfaces() {
  for (SaveSurface& v : save_surfaces) release(v);
}
}  // namespace glr

int gl_render_pass_guard(const char* name, int x, int y, int w, int h) {
  const RenderPassState& rp = render_pass_state();
  if (!rp.active) return 0;
  int cx = x, cy = y, cw = w, ch = h;
  const int answer = render_pass_check_write(rp.x, rp.y, rp.w, rp.h, 1024, 512, 1, &cx, &cy, &cw, &ch);
  if (answer == 0) return 0;
  const int n = rp.saved;
  if (answer == 1 && n < 64 && g.cpu_vram && (!g.ready || ensure_save_surfaces(n, cw, ch))) {
    // The CPU copy is brought up to date first, so the saved rectangle holds
    // what GL drew there too.
    if (g.ready) {
      glr::flush_all(glr::kSiteGuard);
      gl_flush_pending_uploads();
      gl_read_back_vram();
    }
    if (render_pass_save_local_rect(g.cpu_vram, 1024, cx, cy, cw, ch) >= 0) {
      if (g.ready && render_pass_state().saved == n + 1) {
        const SaveSurface& v = save_surfaces[n];
        const int s = g.scale;
        blit(g.vram_target_fbo, v.scaled_fbo, cx * s, cy * s, cw * s, ch * s,
             GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        blit(g.vram_raw_fbo, v.native_fbo, cx, cy, cw, ch, GL_COLOR_BUFFER_BIT);
      }
      ++saves;
      return 0;
    }
  }
  if (refusals < 8)
    std::fprintf(stderr, "tarnwheel: render pass refused %s %d,%d %dx%d outside %d,%d %dx%d\n", name, cx,
                 cy, cw, ch, rp.x, rp.y, rp.w, rp.h);
  ++refusals;
  return 1;
}

int gl_render_pass_saved_words(int slot, uint16_t* out, int capacity) {
  if (slot < 0 || slot >= 64 || !out || !g.ready) return 0;
  const SaveSurface& v = save_surfaces[slot];
  if (!v.native_fbo || capacity < v.w * v.h) return 0;
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, v.native_fbo);
  gl.glPixelStorei(GL_PACK_ALIGNMENT, 2);
  gl.glReadPixels(0, 0, v.w, v.h, GL_RED_INTEGER, GL_UNSIGNED_SHORT, out);
  gl.glPixelStorei(GL_PACK_ALIGNMENT, 4);
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  return v.w * v.h;
}

void gl_render_pass_restore_saved(int slot, int x, int y, int w, int h) {
  if (slot < 0 || slot >= 64 || !g.ready) return;
  const SaveSurface& v = save_surfaces[slot];
  if (!v.scaled_fbo || !v.native_fbo || v.w != w || v.h != h || v.s != g.scale) return;
  const int s = g.scale;
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, v.scaled_fbo);
  gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, g.vram_target_fbo);
  gl.glBlitFramebuffer(0, 0, w * s, h * s, x * s, y * s, (x + w) * s, (y + h) * s,
                       GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT, GL_NEAREST);
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, v.native_fbo);
  gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, g.vram_raw_fbo);
  gl.glBlitFramebuffer(0, 0, w, h, x, y, x + w, y + h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

uint64_t gl_render_pass_refusals(void) { return refusals; }

namespace glr {

void gl_fill_scissored(int x, int y, int w, int h, float r, float gg, float b, uint16_t c) {
  const int s = g.scale;
  gl.glScissor(x * s, y * s, w * s, h * s);
  gl.glClearColor(r, gg, b, (c & 0x8000) ? 1.0f : 0.0f);
  gl.glStencilMask(0xFF);
  gl.glClearStencil((c & 0x8000) ? 1 : 0);
  gl.glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
}

void op_fill_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t c) {
  if (gl_render_pass_guard("fill", x, y, w, h)) return;
  pgxp_invalidate(2);
  gl_update_depth24_mode();
  if (cpu_raster_needed()) cpu_raster([&](const RendererOps& o) { o.fill_rect(x, y, w, h, c); });
  if (!g.ready || w < 1 || h < 1) return;
  flush_all(kSiteFill);
  gl_flush_pending_uploads();
  const float k = g.accurate ? 8.0f / 255.0f : 1.0f / 31.0f;
  const float r = (c & 31) * k, gg = ((c >> 5) & 31) * k, b = ((c >> 10) & 31) * k;
  gl.glBindFramebuffer(GL_FRAMEBUFFER, g.vram_target_fbo);
  gl.glViewport(0, 0, 1024 * g.scale, 512 * g.scale);
  gl.glEnable(GL_SCISSOR_TEST);
  // Every piece of a fill that wraps at the VRAM edges is noted and marked
  // for the presenter, so a changed display is never skipped.
  wrapped_pieces(x, y, w, h, [&](int32_t px, int32_t py, int32_t pw, int32_t ph, int32_t, int32_t) {
    gl_fill_scissored(px, py, pw, ph, r, gg, b, c);
    coh_note_gl_write(px, py, px + pw - 1, py + ph - 1);
    coh_mark(px, py, px + pw - 1, py + ph - 1);
  });
  gl.glDisable(GL_SCISSOR_TEST);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  // The high-resolution windows take the same pieces at the display scale.
  wrapped_pieces(x, y, w, h, [&](int32_t px, int32_t py, int32_t pw, int32_t ph, int32_t, int32_t) {
    gl_hr_windows_fill(px, py, pw, ph, r, gg, b, (c & 0x8000) ? 1 : 0);
  });
  const int mx = x & 1023, my = y & 511;
  coh_log(2, mx, my, mx + std::min(w, 1024) - 1, my + std::min(h, 512) - 1);
}

namespace {

// Copies scaled texels out of the copy/stencil scratch: the fragment at
// (x, y) of the target takes texel (x, y) - u_off; u_stp_pass 1 keeps only
// texels whose mask bit (alpha) is clear, 2 only those where it is set.
const char* const kScaledCopyFragment = R"(#version 330 core
uniform sampler2D u_src;
uniform ivec2 u_off;
uniform int u_stp_pass;
uniform int u_maskset;
out vec4 frag;
void main() {
  vec4 c = texelFetch(u_src, ivec2(gl_FragCoord.xy) - u_off, 0);
  bool stp = c.a >= 0.5;
  if (u_stp_pass == 1 && stp) discard;
  if (u_stp_pass == 2 && !stp) discard;
  frag = vec4(c.rgb, (stp || u_maskset != 0) ? 1.0 : 0.0);
}
)";

bool scaled_copy_program() {
  if (g.scaled_copy_program) return true;
  g.scaled_copy_program = gl_build_program(kFullVertex, kScaledCopyFragment, false);
  if (!g.scaled_copy_program) return false;
  auto at = [](const char* n) { return gl.glGetUniformLocation(g.scaled_copy_program, n); };
  g.scaled_copy_src = at("u_src");
  g.scaled_copy_off = at("u_off");
  g.scaled_copy_stp = at("u_stp_pass");
  g.scaled_copy_maskset = at("u_maskset");
  return true;
}

// The two passes of a scaled copy over the bound target and scissor: the
// source texels whose mask bit is clear, then those where it is set. The
// stencil's bit 0 mirrors the mask bit: the check tests it, the write sets
// it from the source (pass 2) or set-mask-on-draw.
void scaled_copy_passes(int set_mask, int check_mask) {
  for (int pass = 1; pass <= 2; ++pass) {
    if (check_mask) {
      gl.glStencilFunc(GL_EQUAL, 0, 1);
      gl.glStencilOp(GL_KEEP, GL_KEEP, (pass == 2 || set_mask) ? GL_INVERT : GL_KEEP);
    } else {
      gl.glStencilFunc(GL_ALWAYS, pass == 2 ? 1 : set_mask, 1);
      gl.glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    }
    gl.glUniform1i(g.scaled_copy_stp, pass);
    gl.glDrawArrays(GL_TRIANGLES, 0, 3);
  }
}

// Whether [a, a + len) and [b, b + len) meet on a ring of `ring` cells.
bool ranges_meet(int32_t a, int32_t b, int32_t len, int32_t ring) {
  const int32_t d = ((b - a) % ring + ring) % ring;
  return d < len || ring - d < len;
}

// The console copies row by row, each source row read whole before its
// destination row is written. That equals reading the whole source first
// unless a source row is read after an earlier destination row overwrote
// it: the destination lies 1 .. h - 1 rows below the source (on the ring of
// 512 lines) and the columns meet.
bool rereads_written_rows(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h) {
  const int32_t d = ((dy - sy) % 512 + 512) % 512;
  return d >= 1 && d <= h - 1 && ranges_meet(sx, dx, w, 1024);
}

// The copy inside the scaled VRAM target, at the internal scale: the source
// (up to four pieces when it wraps) goes whole into the scratch first, then
// each destination piece is drawn from it with the mask rules in the
// stencil. False when it cannot run (no program, the scratch cannot grow).
bool gl_copy_scaled(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h) {
  const int s = g.scale;
  if (!scaled_copy_program()) return false;
  if (!gl_grow_texture(g.scratch_texture, &g.scratch_w, &g.scratch_h, w * s, h * s,
                       "copy/stencil scratch", &g.scratch_refused))
    return false;
  if (g.mask_check) gl_rebuild_mask_stencil();
  gl.glDisable(GL_SCISSOR_TEST);
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, g.vram_target_fbo);
  gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, g.scratch_fbo);
  wrapped_pieces(sx, sy, w, h, [&](int32_t px, int32_t py, int32_t pw, int32_t ph, int32_t ox, int32_t oy) {
    gl.glBlitFramebuffer(px * s, py * s, (px + pw) * s, (py + ph) * s, ox * s, oy * s, (ox + pw) * s,
                         (oy + ph) * s, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  });
  gl.glBindFramebuffer(GL_FRAMEBUFFER, g.vram_target_fbo);
  gl.glViewport(0, 0, 1024 * s, 512 * s);
  gl.glEnable(GL_SCISSOR_TEST);
  gl.glDisable(GL_BLEND);
  gl.glDisable(GL_DEPTH_TEST);
  gl.glUseProgram(g.scaled_copy_program);
  gl.glActiveTexture(GL_TEXTURE0);
  gl.glBindTexture(GL_TEXTURE_2D, g.scratch_texture);
  gl.glUniform1i(g.scaled_copy_src, 0);
  gl.glUniform1i(g.scaled_copy_maskset, g.mask_set);
  gl.glBindVertexArray(g.empty_vao);
  gl.glEnable(GL_STENCIL_TEST);
  gl.glStencilMask(1);
  wrapped_pieces(dx, dy, w, h, [&](int32_t px, int32_t py, int32_t pw, int32_t ph, int32_t ox, int32_t oy) {
    gl.glScissor(px * s, py * s, pw * s, ph * s);
    gl.glUniform2i(g.scaled_copy_off, (px - ox) * s, (py - oy) * s);
    scaled_copy_passes(g.mask_set, g.mask_check);
  });
  gl.glDisable(GL_STENCIL_TEST);
  gl.glDisable(GL_SCISSOR_TEST);
  gl.glBindVertexArray(0);
  gl.glUseProgram(0);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  return true;
}

}  // namespace

}  // namespace glr

bool gl_hr_windows_copy(int sx, int sy, int dx, int dy, int w, int h, int set_mask, int check_mask) {
  using namespace glr;
  if (!gl_hr_windows_active() || w <= 0 || h <= 0 || !scaled_copy_program()) return false;
  gl_flush_wide_queue();
  const int d = g.display_scale;
  w = std::min(w, 1024);
  h = std::min(h, 512);
  sx &= 1023, sy &= 511, dx &= 1023, dy &= 511;
  // Columns in chunks the scratch can hold; right to left when the
  // destination lies to the right within reach of the source, so that no
  // chunk's source is overwritten before it is read.
  const int chunk = g.gpu_limit > 0 ? std::max(1, std::min(w, g.gpu_limit / d)) : w;
  const int ahead = ((dx - sx) % 1024 + 1024) % 1024;
  const bool backwards = ahead > 0 && ahead < w;
  const int chunks = (w + chunk - 1) / chunk;
  // The mask test reads stencil bit 0 (rebuilt through the scratch, before
  // it holds the source).
  if (check_mask)
    for (int t = 0; t < present_hires_tile_count(); ++t) gl_hr_window_refresh_stencil(t);
  bool ok = true;
  for (int k = 0; k < chunks && ok; ++k) {
    const int i0 = (backwards ? chunks - 1 - k : k) * chunk, i1 = std::min(i0 + chunk, w), cw = i1 - i0;
    // The destination must reach a tile, else this chunk has nothing to do.
    bool reaches = false;
    wrapped_pieces(dx + i0, dy, cw, h, [&](int32_t px, int32_t, int32_t pw, int32_t, int32_t, int32_t) {
      for (int t = 0; const HiresTile* tile = present_hires_tile(t); ++t)
        if (std::max<int>(px, tile->x0) < std::min<int>(px + pw, tile->x1)) reaches = true;
    });
    if (!reaches) continue;
    if (!gl_grow_texture(g.scratch_texture, &g.scratch_w, &g.scratch_h, cw * d, h * d, "copy/stencil scratch",
                         &g.scratch_refused)) {
      ok = false;
      break;
    }
    // The source at the display scale: the 1x target scaled up, then the
    // columns a tile holds at their own detail.
    gl.glDisable(GL_SCISSOR_TEST);
    gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, g.scratch_fbo);
    wrapped_pieces(sx + i0, sy, cw, h, [&](int32_t px, int32_t py, int32_t pw, int32_t ph, int32_t ox, int32_t oy) {
      gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, g.vram_target_fbo);
      gl.glBlitFramebuffer(px * g.scale, py * g.scale, (px + pw) * g.scale, (py + ph) * g.scale, ox * d, oy * d,
                           (ox + pw) * d, (oy + ph) * d, GL_COLOR_BUFFER_BIT, GL_NEAREST);
      for (int t = 0; const HiresTile* tile = present_hires_tile(t); ++t) {
        const int a = std::max<int>(px, tile->x0), b = std::min<int>(px + pw, tile->x1);
        if (a >= b) continue;
        gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, tile->fbo);
        gl.glBlitFramebuffer((a - tile->x0) * d, py * d, (b - tile->x0) * d, (py + ph) * d, (ox + a - px) * d, oy * d,
                             (ox + b - px) * d, (oy + ph) * d, GL_COLOR_BUFFER_BIT, GL_NEAREST);
      }
    });
    // Each destination piece into every tile it reaches, with the mask
    // rules in the stencil.
    wrapped_pieces(dx + i0, dy, cw, h, [&](int32_t px, int32_t py, int32_t pw, int32_t ph, int32_t ox, int32_t oy) {
      for (int t = 0; const HiresTile* tile = present_hires_tile(t); ++t) {
        const int a = std::max<int>(px, tile->x0), b = std::min<int>(px + pw, tile->x1);
        if (a >= b) continue;
        gl.glBindFramebuffer(GL_FRAMEBUFFER, tile->fbo);
        gl.glViewport(0, 0, (tile->x1 - tile->x0) * d, 512 * d);
        gl.glEnable(GL_SCISSOR_TEST);
        gl.glDisable(GL_BLEND);
        gl.glDisable(GL_DEPTH_TEST);
        gl.glUseProgram(g.scaled_copy_program);
        gl.glActiveTexture(GL_TEXTURE0);
        gl.glBindTexture(GL_TEXTURE_2D, g.scratch_texture);
        gl.glUniform1i(g.scaled_copy_src, 0);
        gl.glUniform1i(g.scaled_copy_maskset, set_mask);
        gl.glBindVertexArray(g.empty_vao);
        gl.glEnable(GL_STENCIL_TEST);
        gl.glStencilMask(1);
        gl.glScissor((a - tile->x0) * d, py * d, (b - a) * d, ph * d);
        gl.glUniform2i(g.scaled_copy_off, (px - tile->x0 - ox) * d, (py - oy) * d);
        scaled_copy_passes(set_mask, check_mask);
        gl.glDisable(GL_STENCIL_TEST);
      }
    });
  }
  gl.glDisable(GL_SCISSOR_TEST);
  gl.glBindVertexArray(0);
  gl.glUseProgram(0);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  return ok;
}

namespace glr {

// A copy runs inside the scaled target, keeping the detail of the internal
// scale, unless the console's row order makes it read rows it has already
// written: that one runs on the CPU copy (brought up to date first) and the
// destination then reaches the GL surfaces as a CPU rectangle; so does a
// copy the scratch cannot hold.
void op_copy_rect(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h) {
  if (gl_render_pass_guard("copy", dx, dy, w, h)) return;
  gl_update_depth24_mode();
  const bool cpu = cpu_raster_needed();
  if (cpu) cpu_raster([&](const RendererOps& o) { o.copy_rect(sx, sy, dx, dy, w, h); });
  if (!g.ready || w < 1 || h < 1) return;
  const int cw = std::min(w, 1024), ch = std::min(h, 512);
  clut_cache_drop(dx, dy, cw, ch);
  flush_all(kSiteCopy);
  gl_flush_pending_uploads();
  const bool in_order = !rereads_written_rows(sx, sy, dx, dy, cw, ch);
  // The windows copy first: their sources fall back on the 1x target
  // before it changes.
  if (in_order && gl_hr_windows_active()) {
    if (g.mask_check) gl_rebuild_mask_stencil();
    gl_hr_windows_copy(sx, sy, dx, dy, cw, ch, g.mask_set, g.mask_check);
  }
  if (in_order && gl_copy_scaled(sx, sy, dx, dy, cw, ch)) {
    wrapped_pieces(dx, dy, cw, ch, [](int32_t px, int32_t py, int32_t pw, int32_t ph, int32_t, int32_t) {
      coh_note_gl_write(px, py, px + pw - 1, py + ph - 1);
      coh_mark(px, py, px + pw - 1, py + ph - 1);
    });
  } else {
    if (coh.gl_only) return;  // the way through the CPU copy is closed to a generated frame
    if (!cpu) {
      const RendererOps* sw = gl_services().software;
      if (!sw || !g.cpu_vram) return;
      gl_read_back_vram();
      sw->copy_rect(sx, sy, dx, dy, w, h);
    }
    gl_mark_cpu_upload_wrapped(dx, dy, w, h);
  }
  coh_log(3, sx & 1023, sy & 511, (sx & 1023) + cw - 1, (sy & 511) + ch - 1);
  coh_log(4, dx & 1023, dy & 511, (dx & 1023) + cw - 1, (dy & 511) + ch - 1);
}

}  // namespace glr
