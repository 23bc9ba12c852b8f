// Fill and copy of the direct GL operations, and the render-pass guard that
// every VRAM write other than a draw passes first.
#include <algorithm>
#include <cstdio>

#include "gl/gl_coherence_internal.h"
#include "gl/gl_internal.h"
#include "gl/render_pass_service.h"
#include "gpu/renderer.h"

using glr::coh;
using glr::g;

namespace {
uint64_t refusals = 0;
uint64_t saves = 0;
}  // namespace

int gl_render_pass_guard(const char* name, int x, int y, int w, int h) {
  const RenderPassState& rp = render_pass_state();
  if (!rp.active) return 0;
  int cx = x, cy = y, cw = w, ch = h;
  const int answer = render_pass_check_write(rp.x, rp.y, rp.w, rp.h, 1024, 512, 1, &cx, &cy, &cw, &ch);
  if (answer == 0) return 0;
  if (answer == 1 && rp.saved < 64 && g.cpu_vram) {
    // The CPU copy is brought up to date first, so the saved rectangle holds
    // what GL drew there too.
    if (g.ready) {
      glr::flush_all(glr::kSiteGuard);
      gl_flush_pending_uploads();
      gl_read_back_vram();
    }
    if (render_pass_save_local_rect(g.cpu_vram, 1024, cx, cy, cw, ch) >= 0) {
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
  const int mx = x & 1023, my = y & 511;
  coh_log(2, mx, my, mx + std::min(w, 1024) - 1, my + std::min(h, 512) - 1);
}

// The copy runs on the CPU copy, brought up to date first, with the
// console's row order, wrap-around and mask rules; the destination then
// reaches the GL surfaces as a CPU rectangle.
void op_copy_rect(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h) {
  if (gl_render_pass_guard("copy", dx, dy, w, h)) return;
  gl_update_depth24_mode();
  const bool cpu = cpu_raster_needed();
  if (cpu) cpu_raster([&](const RendererOps& o) { o.copy_rect(sx, sy, dx, dy, w, h); });
  if (!g.ready || w < 1 || h < 1) return;
  if (!cpu) {
    const RendererOps* sw = gl_services().software;
    if (!sw || !g.cpu_vram) return;
    flush_all(kSiteCopy);
    gl_flush_pending_uploads();
    gl_read_back_vram();
    sw->copy_rect(sx, sy, dx, dy, w, h);
  }
  gl_mark_cpu_upload_wrapped(dx, dy, w, h);
  const int cw = std::min(w, 1024), ch = std::min(h, 512);
  coh_log(3, sx & 1023, sy & 511, (sx & 1023) + cw - 1, (sy & 511) + ch - 1);
  coh_log(4, dx & 1023, dy & 511, (dx & 1023) + cw - 1, (dy & 511) + ch - 1);
}

}  // namespace glr
