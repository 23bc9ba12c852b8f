// Coherence state shared by the VRAM operations of the OpenGL renderer
// (gl_coherence.cpp, gl_fill_copy.cpp, gl_upload.cpp, gl_ops.cpp).
#pragma once
#include <algorithm>
#include <cstdint>

#include "gl/gl_coherence.h"

namespace glr {

// An inclusive rectangle inside VRAM, or nothing (valid 0).
struct VramDirtyBox {
  int x0 = 0, y0 = 0, x1 = -1, y1 = -1;
  int valid = 0;
  // Clamps to VRAM and grows the box; an empty rectangle adds nothing.
  void add(int x0, int y0, int x1, int y1);
};

struct Rect {
  int x0, y0, x1, y1;
};

constexpr int kPendingMax = 16;

struct Coherence {
  int drawn = 0;          // GL drew since the last read-back
  VramDirtyBox drawn_box;  // where (no valid box: anywhere)
  Rect pending[kPendingMax] = {};
  int pending_n = 0;
  int depth24 = 0;
  VramDirtyBox depth24_box;
  int hd_mode = 0, dual = 0;
  // A generated frame is being drawn: its draws and their settings stay on
  // the GL surfaces and never reach the CPU copy or the software rasteriser.
  int gl_only = 0;
  uint64_t log_total = 0;
  uint64_t upload_stats[6] = {};
  uint64_t prims_noted = 0, frame_prims = 0, marks = 0;
  uint64_t pbo_uploads = 0;  // native refreshes sent through the unpack buffer
  // Where GL drew at a scale above 1 since the mask stencil was last rebuilt
  // from alpha (no valid box: anywhere).
  VramDirtyBox stencil_box;
};
extern Coherence coh;

// Flush sites of the VRAM operations.
enum : uint32_t {
  kSitePendingUploads = 72,
  kSiteCpuUploads = 73,
  kSiteReadBack = 74,
  kSiteDisplayRead = 75,
  kSiteFboPeek = 76,
  kSiteDepth24 = 77,
  kSiteGuard = 78,
  kSiteFill = 63,
  kSiteCopy = 64,
  kSiteMask = 62,
  kSiteDrawArea = 68,
  kSiteDrawOffset = 79,
};

void coh_log(int kind, int x0, int y0, int x1, int y1);
// The pixel-unpack buffer of the native refresh in HD mode: made on first
// use when PSX_GL_PBO_UPLOAD is on (read once); 0 without it. Released with
// the GL objects.
unsigned upload_buffer();
void coherence_release_gl();
// Drops the GL surfaces of the render-pass save slots.
void release_save_surfaces();
// Marks the present dirty map over an inclusive rectangle (clamped) and
// counts one mark.
void coh_mark(int x0, int y0, int x1, int y1);
// Grows the area where the native target lags behind the scaled target.
void coh_grow_native(int x0, int y0, int x1, int y1);
// A GL write over an inclusive rectangle: the native target lags there, and
// the CPU copy too unless it is authoritative.
void coh_note_gl_write(int x0, int y0, int x1, int y1);
// Forgets the coherence state; the whole VRAM becomes one pending upload.
void coh_reset(bool whole_vram_pending);
const GlGpuServices& gl_services();

// Calls fn(x, y, w, h, offset x, offset y) for the up to four pieces of a
// rectangle that wraps at the VRAM edges (w <= 1024, h <= 512 kept).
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

}  // namespace glr

namespace glr {

// Whether a drawing or VRAM slot must also run on the CPU copy: the GL
// renderer is not up, the 24-bit display mode holds, or HD texture mode or
// the dual raster is on outside a render pass; never while a generated frame
// is drawn (gl_only).
bool cpu_raster_needed();
// Runs fn(software table) on the CPU copy; in HD texture mode the software
// rasteriser runs in its exact native mode for the call.
template <typename Fn>
void cpu_raster(Fn fn) {
  const GlGpuServices& s = gl_services();
  if (!s.software || coh.gl_only) return;
  if (coh.hd_mode && s.set_authoritative && s.is_authoritative) {
    const int32_t before = s.is_authoritative();
    s.set_authoritative(1);
    fn(*s.software);
    s.set_authoritative(before);
    return;
  }
  fn(*s.software);
}

// The VRAM slots of the direct table (gl_fill_copy.cpp, gl_upload.cpp).
void op_fill_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t c);
void op_copy_rect(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h);
void op_poke(int32_t x, int32_t y, uint16_t value);
void op_upload(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* pixels);

}  // namespace glr
