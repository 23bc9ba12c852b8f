// CPU-to-VRAM writes of the direct GL operations: pokes and uploads land in
// the CPU copy first and reach the GL surfaces as pending rectangles.
#include <algorithm>

#include "gl/gl_coherence_internal.h"
#include "gl/gl_internal.h"
#include "gl/gl_present.h"
#include "gpu/display_info.h"
#include "gpu/renderer.h"

using glr::coh;
using glr::g;

namespace {

// A video frame written into the displayed 24-bit area: the GL surfaces do
// not need it until the 24-bit mode ends.
bool video_frame(int32_t x, int32_t y, int32_t w, int32_t h) {
  const GlGpuServices& s = glr::gl_services();
  if (w <= 0 || h <= 0 || !s.display_is_24bit || !s.display_is_24bit() || !s.display_info) return false;
  if (w <= 256 && h <= 256) return false;
  PsxDisplayInfo d{};
  s.display_info(&d);
  const int dx = d.x & 1023, dy = d.y & 511;
  const int lines = std::max(d.height, 1);
  const int dw = std::max((3 * d.width + 1) / 2, 8);
  const int ux = x & 1023, uy = y & 511;
  const bool overlaps = ux < dx + dw && ux + w > dx && uy < dy + lines && uy + h > dy;
  if (!overlaps) return false;
  return (h >= lines - 8 && h <= lines + 16 && w >= 3 * dw / 4) ||
         static_cast<int64_t>(w) * h >= static_cast<int64_t>(dw) * lines / 2;
}

}  // namespace

namespace glr {

void op_poke(int32_t x, int32_t y, uint16_t value) {
  const int px = x & 1023, py = y & 511;
  if (gl_render_pass_guard("poke", px, py, 1, 1)) return;
  gl_update_depth24_mode();
  if (const RendererOps* sw = gl_services().software) sw->poke(x, y, value);
  clut_cache_drop(px, py, 1, 1);
  gl_mark_cpu_upload_rect(px, py, px, py);
}

void op_upload(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* pixels) {
  if (gl_render_pass_guard("upload", x, y, w, h)) return;
  gl_update_depth24_mode();
  if (const RendererOps* sw = gl_services().software) sw->upload(x, y, w, h, pixels);
  if (!pixels) return;
  clut_cache_drop(x, y, w, h);
  if (!coh.depth24 || !video_frame(x, y, w, h)) {
    present_mark_upload_wrapped(x, y, w, h);
  } else {
    if (w > 1023 && h > 511) {
      present_mark_upload_wrapped(x, y, w, h);
      coh.depth24_box = VramDirtyBox{};
    }
    gl_note_depth24_display_rect();
  }
  coh_log(9, x, y, x + w - 1, y + h - 1);
}

}  // namespace glr
