// VRAM coherence of the OpenGL renderer: which copy of VRAM (the CPU copy
// that the command processor, save states and DMA read, or the GL surfaces
// that the draws render into) lags behind the other, and the operations
// that move pixels between them.
#pragma once
#include <cstdint>

struct RendererOps;
struct PsxDisplayInfo;

// What the renderer uses of the GPU command processor. The GPU side hands
// it over when its renderer front starts (the GL library sits below the GPU
// library and does not call it by name).
struct GlGpuServices {
  const RendererOps* software = nullptr;            // rasterises into the CPU copy
  int32_t (*set_authoritative)(int32_t on) = nullptr;  // exact native mode; returns the old filter
  int32_t (*is_authoritative)(void) = nullptr;
  int (*display_is_24bit)(void) = nullptr;
  void (*clear_display24_edge)(void) = nullptr;
  void (*display_info)(PsxDisplayInfo* out) = nullptr;
  int32_t (*netplay_active)(void) = nullptr;
};
void gl_set_gpu_services(const GlGpuServices* services);

// One record of the coherence log. Kinds: 1 CPU rectangle uploaded, 2 fill,
// 3 copy source, 4 copy destination, 5 primitive drawn by GL, 6 native
// target refreshed, 7 read-back, 9 CPU upload, 10 fbo_peek, 11 full
// read-back. Corners are inclusive.
struct CoherenceLogEntry {
  uint32_t frame;
  uint8_t kind;
  int16_t x0, y0, x1, y1;
};

// Total records ever written; a record i is readable while total - i <= 65536.
uint64_t coh_total(void);
int coh_get(uint64_t index, CoherenceLogEntry* out);
// The six upload statistics: flushes with rectangles, rectangles, pixels,
// conversion, upload and draw ticks (ticks only with PSX_RUNTIME_PERF_DIAG).
void gl_get_upload_stats(uint64_t out[6]);

// The area of a primitive that GL draws (2 or 3 vertices).
void gl_note_drawn_primitive(const int x[3], const int y[3], int count);
// Sets (set = 1) or clears (0) the present dirty map over the 16 x 16
// blocks an inclusive rectangle touches.
void gl_dirty_map_set(int x0, int y0, int x1, int y1, int set);
// CPU-written rectangles (inclusive; wrapped: x, y, w, h split at the VRAM
// edges) the GL surfaces have not received yet; at most 16 are kept.
void gl_mark_cpu_upload_rect(int x0, int y0, int x1, int y1);
void gl_mark_cpu_upload_wrapped(int x, int y, int w, int h);
// Copies the pending list (inclusive rectangles, 4 ints each); returns how many.
int gl_pending_uploads(int* rects, int capacity);
// Pushes every pending rectangle into the GL surfaces; nonzero when it did work.
int gl_flush_pending_uploads(void);
// Flushes the batches and the pending uploads (after a save-state load).
void flush_cpu_uploads(void);
// Brings the CPU copy up to date with what GL drew since the last read-back.
void gl_read_back_vram(void);
// Whether GL drew since the last read-back, and where (inclusive; valid 0:
// anywhere).
struct GlDrawnState {
  int drawn, valid, x0, y0, x1, y1;
};
GlDrawnState gl_drawn_state(void);
// Refreshes the native 16-bit target over the area GL drew since its last refresh.
void gl_sync_native_rect(void);
// Enters or leaves the 24-bit display mode (the CPU copy rules while on).
void gl_update_depth24_mode(void);
int gl_depth24_active(void);
// Adds the displayed 24-bit area to the area re-uploaded when the mode ends.
void gl_note_depth24_display_rect(void);
// CPU authority switches: HD texture mode and the CPU-authoritative dual
// raster. Turning one on first brings the CPU copy up to date.
void gl_coherence_set_hd_mode(int on);
void gl_coherence_set_dual_raster(int on);
// 1 while the CPU copy is authoritative (HD texture mode, dual raster or the
// 24-bit display mode).
int gl_cpu_authoritative(void);

// The display area at the internal scale as BGRA bytes with alpha 255 (w S
// x h S pixels); 0 on refusal.
int gl_read_display_rgba(int x, int y, int w, int h, uint8_t* dest, int stride, int64_t capacity,
                         int* out_w, int* out_h);
int read_display_hires(int x, int y, int w, int h, uint8_t* dest, int64_t capacity, int* out_w,
                       int* out_h);
int capture_display_hires(uint32_t* dest, int stride, int x, int y, int w, int h);
// The native target's 16-bit pixels of a rectangle inside VRAM; 1 on
// success, 0 on refusal.
int fbo_peek(int x, int y, int w, int h, uint16_t* dest);
// Native-target refreshes in HD mode sent through the pixel-unpack buffer
// (PSX_GL_PBO_UPLOAD).
uint64_t gl_pbo_upload_count(void);
int gl_fbo_peek_queued(int x, int y, int w, int h, uint16_t* dest);
// 1 when any 16 x 16 block the rectangle touches changed since the
// presenter last showed it.
int present_rect_dirty(int x, int y, int w, int h);
// Present probe of the post-load check: presents skipped, presents done and
// dirty-map marks since the last reset or take (each then starts again from
// 0), and the forced full presents still due.
void present_probe_reset(void);
void present_probe_take(uint64_t* skipped, uint64_t* presents, uint64_t* marks, int* forced);

// The HD-texture event of the thread-aware table, run where the GL context is.
void gl_run_hd_texture_event(int type, int x, int y, int w, int h, int src_x, int src_y);

// Render-pass guard of VRAM writes other than draws: 0 proceed, 1 refused.
int gl_render_pass_guard(const char* name, int x, int y, int w, int h);
uint64_t gl_render_pass_refusals(void);
// The native words saved with a render pass's save slot (w x h, rows
// packed): the number written, 0 when the slot holds no GL save or the
// capacity is short.
int gl_render_pass_saved_words(int slot, uint16_t* out, int capacity);
// Puts a save slot's scaled (colour and stencil) and native pixels back at
// the rectangle it was saved from (the pass restore, newest slot first).
void gl_render_pass_restore_saved(int slot, int x, int y, int w, int h);
