// VRAM coherence: the GL-drawn box, the pending CPU uploads, the 24-bit
// display mode, the coherence log, read-back, capture and fbo_peek.
#include "gl/gl_coherence_internal.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gl/gl_internal.h"
#include "gl/gl_tiles.h"
#include "gl/gl_present.h"
#include "gl/gl_rt.h"
#include "gl/gl_wide.h"
#include "gl/render_pass_service.h"
#include "gpu/display_info.h"
#include "gpu/renderer.h"
#include "hd/hd_textures.h"

using glr::g;

namespace glr {

// Corners are inclusive and are cut to VRAM's 1024 x 512 words first; a rectangle that is empty
// after the cut changes nothing. The box is one bounding rectangle, not a list: adding columns
// 0..15 and then 100..115 on the same rows gives 0..115, with the untouched columns between them
// included.
void VramDirtyBox::add(int ax0, int ay0, int ax1, int ay1) {
  ax1 = std::min(ax1, 1023);
  ay1 = std::min(ay1, 511);
  ax0 = std::max(ax0, 0);
  ay0 = std::max(ay0, 0);
  if (ax1 < ax0 || ay1 < ay0) return;
  if (!valid) {
    x0 = ax0;
    y0 = ay0;
    x1 = ax1;
    y1 = ay1;
    valid = 1;
    return;
  }
  x0 = std::min(x0, ax0);
  y0 = std::min(y0, ay0);
  x1 = std::max(x1, ax1);
  y1 = std::max(y1, ay1);
}

// The state shared by the functions below: what GL drew that the CPU copy lacks (drawn,
// drawn_box), what the CPU wrote that GL lacks (pending, pending_n), and the modes that decide
// which copy rules.
Coherence coh;
// The callbacks stay empty until gl_set_gpu_services fills them, so each use tests its pointer
// first.
GlGpuServices services;

namespace {

// Number of entries kept; coh.log_total goes on counting past it and later entries overwrite the
// oldest ones.
constexpr uint64_t kLogSize = 65536;
std::vector<CoherenceLogEntry> log_ring;

// The environment is read on the first call and the answer kept. Unset, empty or starting with "0"
// means off, so the timing calls cost nothing in a normal run.
bool perf_diag() {
  static int on = -1;
  if (on < 0) {
    const char* e = std::getenv("PSX_RUNTIME_PERF_DIAG");
    on = (e && *e && e[0] != '0') ? 1 : 0;
  }
  return on != 0;
}

// Counts in the steady clock's own unit, so the figures suit differences and ratios rather than a
// fixed time unit.
uint64_t ticks() {
  return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

// Log entries hold 16-bit coordinates and some are logged before being cut to VRAM; a value such
// as 40000 is stored as 32767 instead of wrapping to a negative number.
int16_t clamp16(int v) { return static_cast<int16_t>(std::clamp(v, -32768, 32767)); }

GLuint pbo = 0;
int pbo_state = -1;  // -1 not tried, 0 off or failed, 1 made

}  // namespace

// Makes the buffer on first use and remembers a refusal or failure, so it is not tried on every
// upload. A result of 0 tells the caller to upload straight from CPU memory.
GLuint upload_buffer() {
  if (pbo_state < 0) {
    const char* e = std::getenv("PSX_GL_PBO_UPLOAD");
    pbo_state = 0;
    if (e && *e && e[0] != '0' && gl.glGenBuffers) {
      gl.glGenBuffers(1, &pbo);
      pbo_state = pbo ? 1 : 0;
    }
  }
  return pbo_state == 1 ? pbo : 0;
}

// The buffer's name dies with its context; going back to -1 lets upload_buffer make a new one on
// the next context.
void coherence_release_gl() {
  release_save_surfaces();
  if (pbo && gl.glDeleteBuffers) gl.glDeleteBuffers(1, &pbo);
  pbo = 0;
  pbo_state = -1;
}

// Kinds written in this code: 1 CPU rectangle pushed, 5 primitive noted, 6 native sync, 7
// read-back into the CPU copy, 10 fbo_peek, 11 read-back into another buffer. Each entry is
// stamped with the present count, so entries can be grouped by frame.
void coh_log(int kind, int x0, int y0, int x1, int y1) {
  // The ring is allocated by the first entry; coh_get relies on this, as it refuses every index
  // while log_total is 0.
  if (log_ring.empty()) log_ring.resize(kLogSize);
  CoherenceLogEntry& e = log_ring[coh.log_total % kLogSize];
  e.frame = static_cast<uint32_t>(present_stats().presents);
  e.kind = static_cast<uint8_t>(kind);
  e.x0 = clamp16(x0);
  e.y0 = clamp16(y0);
  e.x1 = clamp16(x1);
  e.y1 = clamp16(y1);
  ++coh.log_total;
}

namespace {

// Clamps an inclusive rectangle to VRAM; false when nothing is left.
bool clamp_to_vram(int& x0, int& y0, int& x1, int& y1) {
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, 1023);
  y1 = std::min(y1, 511);
  return x1 >= x0 && y1 >= y0;
}

}  // namespace

// Tells the presenter that these words changed. Rectangles wholly outside VRAM are not counted in
// marks, which the present probe reports.
void coh_mark(int x0, int y0, int x1, int y1) {
  if (!clamp_to_vram(x0, y0, x1, y1)) return;
  present_mark_dirty(x0, y0, x1, y1);
  ++coh.marks;
}

void coh_grow_native(int x0, int y0, int x1, int y1) {
  if (!clamp_to_vram(x0, y0, x1, y1)) return;
  if (g.native_x0 > g.native_x1) {
    g.native_x0 = x0;
    g.native_y0 = y0;
    g.native_x1 = x1;
    g.native_y1 = y1;
    return;
  }
  g.native_x0 = std::min(g.native_x0, x0);
  g.native_y0 = std::min(g.native_y0, y0);
  g.native_x1 = std::max(g.native_x1, x1);
  g.native_y1 = std::max(g.native_y1, y1);
}

// Records a GL write in each box that depends on it. While the CPU copy is authoritative drawn_box
// is left alone, because no read-back is owed and one would overwrite the copy that rules.
void coh_note_gl_write(int x0, int y0, int x1, int y1) {
  if (!clamp_to_vram(x0, y0, x1, y1)) return;
  coh_grow_native(x0, y0, x1, y1);
  if (g.scale > 1) coh.stencil_box.add(x0, y0, x1, y1);
  if (!gl_cpu_authoritative()) {
    coh.drawn_box.add(x0, y0, x1, y1);
    coh.drawn = 1;
  }
}

// Forgets what each side owes the other, but leaves the HD and dual modes, the log and the
// counters. The pending list is emptied first, so a whole-VRAM upload becomes its single entry.
void coh_reset(bool whole_vram_pending) {
  coh.drawn = 0;
  coh.drawn_box = VramDirtyBox{};
  coh.depth24 = 0;
  coh.depth24_box = VramDirtyBox{};
  coh.pending_n = 0;
  coh.stencil_box = VramDirtyBox{};
  if (whole_vram_pending) gl_mark_cpu_upload_rect(0, 0, 1023, 511);
}

// A primitive about to be queued: the CPU rectangles it may cover reach GL
// first, then its area is noted.
void note_gl_drawn(int x0, int y0, int x1, int y1) {
  diag_note_primitive(false);
  // The uploads must go before the new primitive: pushed afterwards, they would overwrite what it
  // draws.
  gl_flush_pending_uploads();
  // Three corners of the rectangle are enough, since gl_note_drawn_primitive takes their bounding
  // box.
  const int xs[3] = {x0, x1, x1}, ys[3] = {y0, y1, y1};
  gl_note_drawn_primitive(xs, ys, 3);
}

const GlGpuServices& gl_services() { return services; }

// The order of tests is the priority: gl_only rules out CPU drawing even before GL is ready, while
// 24-bit display demands it even in a render pass. HD and dual modes ask for it only outside an
// active pass.
bool cpu_raster_needed() {
  if (coh.gl_only) return false;
  if (!g.ready || coh.depth24) return true;
  return (coh.hd_mode || coh.dual) && !render_pass_state().active;
}

}  // namespace glr

using glr::coh;

// Null puts back the empty table, which turns the optional callbacks off.
void gl_set_gpu_services(const GlGpuServices* s) { glr::services = s ? *s : GlGpuServices{}; }

uint64_t coh_total(void) { return coh.log_total; }

// The index counts from the first entry ever logged, not from the ring's start. With log_total at
// 70000, entries 4464 to 69999 can be read; 4463 is 65537 back, already overwritten, and gives 0.
int coh_get(uint64_t index, CoherenceLogEntry* out) {
  if (!out || index >= coh.log_total || coh.log_total - index > glr::kLogSize) return 0;
  *out = glr::log_ring[index % glr::kLogSize];
  return 1;
}

// The figures grow only with PSX_RUNTIME_PERF_DIAG on: flushes, rectangles, words, ticks spent
// copying to staging, ticks spent in write_words.
void gl_get_upload_stats(uint64_t out[6]) {
  if (out) std::memcpy(out, coh.upload_stats, sizeof coh.upload_stats);
}

uint64_t gl_pbo_upload_count(void) { return coh.pbo_uploads; }

// Nonzero when the CPU copy is the complete one: GL draws are then not tracked for read-back, and
// gl_read_back_vram drops any debt instead of reading.
int gl_cpu_authoritative(void) { return (coh.hd_mode || coh.dual || coh.depth24) ? 1 : 0; }
int gl_depth24_active(void) { return coh.depth24; }

GlDrawnState gl_drawn_state(void) {
  return GlDrawnState{coh.drawn, coh.drawn_box.valid, coh.drawn_box.x0, coh.drawn_box.y0,
                      coh.drawn_box.x1, coh.drawn_box.y1};
}

// Takes the bounding box of up to three vertices, cuts it to the drawing area and then to VRAM.
// Vertex 0 is read whatever count says. The counters rise even for a primitive that ends up wholly
// clipped.
void gl_note_drawn_primitive(const int x[3], const int y[3], int count) {
  ++coh.prims_noted;
  ++coh.frame_prims;
  int l = x[0], t = y[0], r = x[0], b = y[0];
  for (int i = 1; i < count && i < 3; ++i) {
    l = std::min(l, x[i]);
    t = std::min(t, y[i]);
    r = std::max(r, x[i]);
    b = std::max(b, y[i]);
  }
  l = std::max(l, g.area_l);
  t = std::max(t, g.area_t);
  r = std::min(r, g.area_r);
  b = std::min(b, g.area_b);
  // Logged before the emptiness test, so a clipped-away primitive still shows up, possibly with
  // its right edge left of its left edge.
  glr::coh_log(5, l, t, r, b);
  const int cr = std::min(r, 1023), cb = std::min(b, 511), cl = std::max(l, 0), ct = std::max(t, 0);
  if (cr < cl || cb < ct) return;
  glr::coh_note_gl_write(cl, ct, cr, cb);
  glr::coh_mark(cl, ct, cr, cb);
}

// Nonzero marks the area for the presenter and counts as a mark; zero clears it without touching
// the count.
void gl_dirty_map_set(int x0, int y0, int x1, int y1, int set) {
  if (set) {
    glr::coh_mark(x0, y0, x1, y1);
    return;
  }
  if (glr::clamp_to_vram(x0, y0, x1, y1)) glr::present_clear_dirty(x0, y0, x1, y1);
}

// Queues an inclusive rectangle for gl_flush_pending_uploads, merging it into an entry where the
// result is exact. The words are read from the CPU copy at the flush, not here, so later CPU
// writes to the same area are carried along.
void gl_mark_cpu_upload_rect(int x0, int y0, int x1, int y1) {
  if (x1 < x0 || y1 < y0) return;
  // The rectangle indexes the CPU copy when it is pushed: kept inside VRAM.
  if (!glr::clamp_to_vram(x0, y0, x1, y1)) return;
  for (int i = 0; i < coh.pending_n; ++i) {
    glr::Rect& e = coh.pending[i];
    if (x0 >= e.x0 && y0 >= e.y0 && x1 <= e.x1 && y1 <= e.y1) return;
    // The new rectangle swallows this entry and takes its place. Further entries it also covers
    // stay in the list and are simply pushed again.
    if (e.x0 >= x0 && e.y0 >= y0 && e.x1 <= x1 && e.y1 <= y1) {
      e = glr::Rect{x0, y0, x1, y1};
      return;
    }
    // Same rows and overlapping or touching columns: pending 0..63 with new 64..127 becomes
    // 0..127, while new 65..127 leaves a gap and stays separate. Bridging a gap would push CPU
    // words nobody marked over what GL may have drawn there.
    if (y0 == e.y0 && y1 == e.y1 && x0 <= e.x1 + 1 && x1 + 1 >= e.x0) {
      e.x0 = std::min(e.x0, x0);
      e.x1 = std::max(e.x1, x1);
      return;
    }
    // The same exact merge for equal columns and touching rows.
    if (x0 == e.x0 && x1 == e.x1 && y0 <= e.y1 + 1 && y1 + 1 >= e.y0) {
      e.y0 = std::min(e.y0, y0);
      e.y1 = std::max(e.y1, y1);
      return;
    }
  }
  if (coh.pending_n < glr::kPendingMax) {
    coh.pending[coh.pending_n++] = glr::Rect{x0, y0, x1, y1};
    return;
  }
  // The list is full: pushing it leaves pending_n at 0, which makes room for the new entry without
  // another check.
  if (g.ready && g.cpu_vram) {
    gl_flush_pending_uploads();
    coh.pending[coh.pending_n++] = glr::Rect{x0, y0, x1, y1};
    return;
  }
  // Without GL or a CPU copy nothing can be pushed yet, so the entries collapse into one bounding
  // box. It may cover unmarked words, but no marked one is lost.
  glr::Rect u{x0, y0, x1, y1};
  for (int i = 0; i < coh.pending_n; ++i) {
    u.x0 = std::min(u.x0, coh.pending[i].x0);
    u.y0 = std::min(u.y0, coh.pending[i].y0);
    u.x1 = std::max(u.x1, coh.pending[i].x1);
    u.y1 = std::max(u.y1, coh.pending[i].y1);
  }
  coh.pending[0] = u;
  coh.pending_n = 1;
}

// For areas that run over VRAM's right or bottom edge; each piece is turned from a size into
// inclusive corners, so x 1000 with width 24 becomes 1000..1023.
void gl_mark_cpu_upload_wrapped(int x, int y, int w, int h) {
  glr::wrapped_pieces(x, y, w, h, [](int px, int py, int pw, int ph, int, int) {
    gl_mark_cpu_upload_rect(px, py, px + pw - 1, py + ph - 1);
  });
}

// Writes four ints per rectangle and returns how many were written, which is less than the number
// pending when capacity is smaller. The list itself is not changed.
int gl_pending_uploads(int* rects, int capacity) {
  int n = 0;
  for (; n < coh.pending_n && n < capacity; ++n) {
    rects[n * 4] = coh.pending[n].x0;
    rects[n * 4 + 1] = coh.pending[n].y0;
    rects[n * 4 + 2] = coh.pending[n].x1;
    rects[n * 4 + 3] = coh.pending[n].y1;
  }
  return n;
}

int gl_flush_pending_uploads(void) {
  // Before GL is ready the list is kept for a later call; without a CPU copy or staging memory it
  // is dropped below.
  if (coh.pending_n == 0 || !g.ready) return 0;
  if (!g.cpu_vram || !g.staging) {
    coh.pending_n = 0;
    return 0;
  }
  const bool perf = glr::perf_diag();
  if (perf) {
    ++coh.upload_stats[0];
    coh.upload_stats[1] += static_cast<uint64_t>(coh.pending_n);
  }
  // Primitives already queued were issued before these uploads, so they must draw before VRAM
  // changes under them.
  glr::flush_all(glr::kSitePendingUploads);
  // Works on a copy with the list already emptied, so a nested call finds nothing to push and a
  // new mark does not disturb the loop.
  glr::Rect list[glr::kPendingMax];
  const int n = coh.pending_n;
  std::copy(coh.pending, coh.pending + n, list);
  coh.pending_n = 0;
  for (int i = 0; i < n; ++i) {
    const glr::Rect& r = list[i];
    const int w = r.x1 - r.x0 + 1, h = r.y1 - r.y0 + 1;
    glr::coh_log(1, r.x0, r.y0, r.x1, r.y1);
    // Marked for the presenter but not added to drawn_box here: the CPU copy already holds these
    // words, so no read-back is owed.
    glr::coh_mark(r.x0, r.y0, r.x1, r.y1);
    // The native words of the rectangle are the source of both surfaces.
    const uint64_t t0 = perf ? glr::ticks() : 0;
    // Packs the rows tightly: they lie 1024 words apart in the CPU copy but w words apart in
    // staging.
    for (int row = 0; row < h; ++row)
      std::memcpy(g.staging + static_cast<size_t>(row) * w,
                  g.cpu_vram + static_cast<size_t>(r.y0 + row) * 1024 + r.x0,
                  static_cast<size_t>(w) * 2);
    const uint64_t t1 = perf ? glr::ticks() : 0;
    glr::write_words(r.x0, r.y0, w, h, g.staging);
    if (perf) {
      coh.upload_stats[2] += static_cast<uint64_t>(w) * h;
      coh.upload_stats[3] += t1 - t0;
      coh.upload_stats[4] += glr::ticks() - t1;
    }
  }
  return 1;
}

void flush_cpu_uploads(void) {
  gl_sync_for_read("flush_cpu_uploads");
  if (!g.ready) return;
  // Needed on its own, as gl_flush_pending_uploads returns before drawing the queue when no
  // rectangle is pending.
  glr::flush_all(glr::kSiteCpuUploads);
  gl_flush_pending_uploads();
}

void gl_sync_native_rect(void) {
  // During a render pass the area is kept, not dropped, so a call after the pass still brings it
  // up to date.
  if (!g.ready || g.native_x0 > g.native_x1 || render_pass_state().active) return;
  glr::coh_log(6, g.native_x0, g.native_y0, g.native_x1, g.native_y1);
  if (coh.hd_mode && g.cpu_vram) {
    // The CPU copy rules: the native words come from it.
    glr::gl_flush_wide_queue();
    const int w = g.native_x1 - g.native_x0 + 1, h = g.native_y1 - g.native_y0 + 1;
    const uint16_t* first = g.cpu_vram + static_cast<size_t>(g.native_y0) * 1024 + g.native_x0;
    gl.glActiveTexture(GL_TEXTURE0);
    gl.glBindTexture(GL_TEXTURE_2D, g.vram_raw_texture);
    // The source rows are whole VRAM lines, 1024 words apart, however narrow the area is.
    gl.glPixelStorei(GL_UNPACK_ROW_LENGTH, 1024);
    gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 2);
    // With PSX_GL_PBO_UPLOAD the span goes through a pixel-unpack buffer so
    // that the driver may copy it asynchronously; without a buffer the
    // upload reads the CPU copy directly.
    const GLuint pbo = glr::upload_buffer();
    if (pbo) {
      // The last row counts only its own w words: 64 x 2 gives 2048 + 128 = 2176 bytes. Counting h
      // full rows would read past the end of the CPU copy when the area touches the bottom line
      // away from column 0.
      const GLsizeiptr bytes = static_cast<GLsizeiptr>(h - 1) * 2048 + static_cast<GLsizeiptr>(w) * 2;
      gl.glBindBuffer(GL_PIXEL_UNPACK_BUFFER, pbo);
      gl.glBufferData(GL_PIXEL_UNPACK_BUFFER, bytes, first, GL_STREAM_DRAW);
      // With an unpack buffer bound the pointer argument is an offset, so null means the buffer's
      // start.
      gl.glTexSubImage2D(GL_TEXTURE_2D, 0, g.native_x0, g.native_y0, w, h, GL_RED_INTEGER,
                         GL_UNSIGNED_SHORT, nullptr);
      // Left bound, it would make later uploads take their memory pointers as offsets into this
      // buffer.
      gl.glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
      ++coh.pbo_uploads;
    } else {
      gl.glTexSubImage2D(GL_TEXTURE_2D, 0, g.native_x0, g.native_y0, w, h, GL_RED_INTEGER,
                         GL_UNSIGNED_SHORT, first);
    }
    gl.glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    // Back to the empty form, x0 > x1, that coh_grow_native and the test at the top look for.
    g.native_x0 = g.native_y0 = 1;
    g.native_x1 = g.native_y1 = 0;
    return;
  }
  glr::sync_native();
}

// Brings what GL drew into the CPU copy and settles the debt; it costs nothing when GL has drawn
// nothing since the last time.
void gl_read_back_vram(void) {
  if (!g.ready || !coh.drawn) return;
  const bool net = glr::services.netplay_active && glr::services.netplay_active();
  // Here the CPU copy must not be overwritten, or does not exist, so the debt is dropped without
  // reading.
  if (gl_cpu_authoritative() || net || !g.cpu_vram) {
    coh.drawn = 0;
    coh.drawn_box = glr::VramDirtyBox{};
    return;
  }
  // Queued primitives and pending CPU words both reach GL first; otherwise the read would miss the
  // former and put old words over the latter.
  glr::flush_all(glr::kSiteReadBack);
  gl_flush_pending_uploads();
  // The native target is refreshed even during a render pass: the flag is
  // cleared below, so a stale read would be lost for good.
  if (g.native_x0 <= g.native_x1) {
    glr::coh_log(6, g.native_x0, g.native_y0, g.native_x1, g.native_y1);
    glr::sync_native();
  }
  // The whole of VRAM is read if drawn is set without a valid box.
  int x0 = 0, y0 = 0, x1 = 1023, y1 = 511;
  if (coh.drawn_box.valid) {
    x0 = coh.drawn_box.x0;
    y0 = coh.drawn_box.y0;
    x1 = coh.drawn_box.x1;
    y1 = coh.drawn_box.y1;
  }
  glr::wait_before_native_read();
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, g.vram_raw_fbo);
  // Rows land 1024 words apart, so the rectangle falls in its own place in the CPU copy and the
  // columns beside it are untouched.
  gl.glPixelStorei(GL_PACK_ROW_LENGTH, 1024);
  gl.glPixelStorei(GL_PACK_ALIGNMENT, 2);
  gl.glReadPixels(x0, y0, x1 - x0 + 1, y1 - y0 + 1, GL_RED_INTEGER, GL_UNSIGNED_SHORT,
                  g.cpu_vram + static_cast<size_t>(y0) * 1024 + x0);
  gl.glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  gl.glPixelStorei(GL_PACK_ALIGNMENT, 4);
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  coh.drawn = 0;
  coh.drawn_box = glr::VramDirtyBox{};
  glr::coh_log(7, x0, y0, x1, y1);
}

// Fills a caller's buffer of 1024 x 512 words with the whole of VRAM. Unless that buffer is the
// CPU copy itself, the drawn state stays set, because the CPU copy still lacks those words.
void gl_read_back_vram(uint16_t* out) {
  gl_sync_for_read("gl_read_back_vram");
  if (!g.ready || !out) return;
  if (out == g.cpu_vram) {
    gl_read_back_vram();
    return;
  }
  glr::flush_all(90);
  gl_flush_pending_uploads();
  glr::read_words(0, 0, 1024, 512, out);
  glr::coh_log(11, 0, 0, 1023, 511);
}

void gl_coherence_set_hd_mode(int on) {
  // Must come before hd_mode is set: once it is, gl_cpu_authoritative holds and the read-back
  // would drop GL's drawing instead of fetching it.
  if (on && !coh.hd_mode) gl_read_back_vram();
  coh.hd_mode = on ? 1 : 0;
  // Either way the two copies agree now (a read-back on the way in, a
  // restage on the way out): nothing GL drew is owed to the CPU copy.
  coh.drawn = 0;
  coh.drawn_box = glr::VramDirtyBox{};
}

void gl_coherence_set_dual_raster(int on) {
  // What GL drew before the switch is read back first: from here on the
  // CPU copy is complete and authoritative.
  if (on && !coh.dual) gl_read_back_vram();
  // Set after the read-back for the same reason as hd_mode above.
  coh.dual = on ? 1 : 0;
  if (on) {
    coh.drawn = 0;
    coh.drawn_box = glr::VramDirtyBox{};
  }
}

// Acts when the display enters or leaves 24-bit mode, found by comparing the service's answer with
// coh.depth24; calls in between do nothing. Without the callback the mode counts as off.
void gl_update_depth24_mode(void) {
  if (!g.ready) return;
  const int now = glr::services.display_is_24bit ? glr::services.display_is_24bit() : 0;
  if (now && !coh.depth24) {
    // Read back while depth24 is still 0, since setting it makes the CPU copy authoritative and
    // ends read-backs.
    gl_read_back_vram();
    // CPU rectangles still owed to GL go there now, so that GL holds the
    // whole picture outside the 24-bit area when the mode ends.
    gl_flush_pending_uploads();
    coh.depth24_box = glr::VramDirtyBox{};
    coh.depth24 = 1;
    return;
  }
  if (!now && coh.depth24) {
    coh.depth24 = 0;
    if (coh.depth24_box.valid) {
      // The video frames went only to the CPU copy: the area is re-uploaded
      // from it.
      const glr::VramDirtyBox b = coh.depth24_box;
      coh.depth24_box = glr::VramDirtyBox{};
      gl_mark_cpu_upload_rect(b.x0, b.y0, b.x1, b.y1);
    }
    // Also pushes rectangles marked while the mode was on, even when no display area was noted.
    gl_flush_pending_uploads();
    if (glr::services.clear_display24_edge) glr::services.clear_display24_edge();
    invalidate_present();
  }
}

void gl_note_depth24_display_rect(void) {
  if (!glr::services.display_is_24bit || !glr::services.display_is_24bit() ||
      !glr::services.display_info)
    return;
  PsxDisplayInfo d{};
  glr::services.display_info(&d);
  // A 24-bit pixel takes three bytes and a VRAM word two, so 320 pixels span (960 + 1) / 2 = 480
  // words; an odd width rounds up, 321 giving 482.
  const int w = std::max((d.width * 3 + 1) / 2, 8), h = std::max(d.height, 1);
  const int x0 = d.x & 1023, y0 = d.y & 511;
  // The box gathers every area noted during the mode, so a video that alternates between two
  // buffers has both re-uploaded at the end. Areas past the right or bottom edge are cut, not
  // wrapped.
  coh.depth24_box.add(x0, y0, std::min(x0 + w - 1, 1023), std::min(y0 + h - 1, 511));
}

// Reads an area at its drawn resolution and returns the number of pixels, or 0 when it cannot.
// capacity counts pixels, while stride counts bytes.
int gl_read_display_rgba(int x, int y, int w, int h, uint8_t* dest, int stride, int64_t capacity,
                         int* out_w, int* out_h) {
  if (x < 0 || y < 0 || w <= 0 || h <= 0 || !dest || !g.ready || !g.context || x + w > 1024 ||
      y + h > 512)
    return 0;
  // In windowed mode the display scale lives in the tile holding the area.
  const int s = g.windowed ? g.display_scale : g.scale;
  // At scale 4 a 320 x 240 area becomes 1280 x 960 and needs a stride of at least 5120 bytes.
  const int sw = w * s, sh = h * s;
  if (capacity < static_cast<int64_t>(sw) * sh || stride % 4 != 0 || stride < sw * 4) return 0;
  glr::flush_all(glr::kSiteDisplayRead);
  gl_flush_pending_uploads();
  GLuint source = g.vram_target_fbo;
  int sx = x;
  if (g.windowed) {
    // One tile must hold the full width; an area split between tiles gives 0. The tile starts at
    // its own column 0, hence the shifted x.
    const HiresTile* tile = gl_hr_window_holding(x, x + w);
    if (!tile) return 0;
    source = tile->fbo;
    sx = x - tile->x0;
  }
  if (!source) return 0;
  // The caller's bindings and pack settings are saved here and put back after the read, so this
  // can be called in the middle of other GL work.
  GLint read_fb = 0, pack_buf = 0, row = 0, align = 4;
  gl.glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_fb);
  gl.glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &pack_buf);
  gl.glGetIntegerv(GL_PACK_ROW_LENGTH, &row);
  gl.glGetIntegerv(GL_PACK_ALIGNMENT, &align);
  // A bound pack buffer would make dest an offset into it instead of a memory address.
  gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  // GL takes the row length in pixels, which is why the stride has to be a multiple of 4.
  gl.glPixelStorei(GL_PACK_ROW_LENGTH, stride / 4);
  gl.glPixelStorei(GL_PACK_ALIGNMENT, 4);
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, source);
  gl.glReadPixels(sx * s, y * s, sw, sh, GL_BGRA, GL_UNSIGNED_BYTE, dest);
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(read_fb));
  gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, static_cast<GLuint>(pack_buf));
  gl.glPixelStorei(GL_PACK_ROW_LENGTH, row);
  gl.glPixelStorei(GL_PACK_ALIGNMENT, align);
  for (int i = 0; i < sh; ++i) {
    uint8_t* p = dest + static_cast<size_t>(i) * stride;
    // Makes the picture opaque whatever alpha the target holds.
    for (int j = 0; j < sw; ++j) p[j * 4 + 3] = 255;
  }
  if (out_w) *out_w = sw;
  if (out_h) *out_h = sh;
  return sw * sh;
}

int read_display_hires(int x, int y, int w, int h, uint8_t* dest, int64_t capacity, int* out_w,
                       int* out_h) {
  gl_sync_for_read("read_display_hires");
  return gl_read_display_rgba(x, y, w, h, dest, w * (g.windowed ? g.display_scale : g.scale) * 4, capacity, out_w,
                              out_h);
}

// Tries the GL picture first and falls back to the software renderer, for 24-bit display or when
// the GL read gives 0, such as when no tile holds the area.
int capture_display_hires(uint32_t* dest, int stride, int x, int y, int w, int h) {
  gl_sync_for_read("capture_display_hires");
  const int s = g.ready ? (g.windowed ? g.display_scale : g.scale) : 1;
  if (h <= 0 || w <= 0 || !dest || stride < w * s * 4) return 0;
  // Settles the mode first, so that the choice below does not rest on an outdated depth24.
  gl_update_depth24_mode();
  if (stride > 0 && stride % 4 == 0 && g.ready && !coh.depth24) {
    const int n = gl_read_display_rgba(x, y, w, h, reinterpret_cast<uint8_t*>(dest), stride,
                                       INT64_MAX, nullptr, nullptr);
    if (n > 0) return n;
  }
  // The software renderer draws from the CPU copy, so what GL drew must be in it first.
  gl_read_back_vram();
  const RendererOps* sw = glr::services.software;
  return sw ? sw->render_display_hires(dest, stride, x, y, w, h) : 0;
}

int fbo_peek(int x, int y, int w, int h, uint16_t* dest) {
  gl_sync_for_read("fbo_peek");
  if (!g.ready || !g.context || w <= 0 || h <= 0 || x < 0 || y < 0 || x + w > 1024 ||
      y + h > 512 || !dest)
    return 0;
  gl_flush_pending_uploads();
  const int x1 = x + w - 1, y1 = y + h - 1;
  // The native target must hold everything GL drew over the rectangle.
  glr::coh_grow_native(x, y, x1, y1);
  glr::flush_all(glr::kSiteFboPeek);
  gl_sync_native_rect();
  glr::coh_log(10, x, y, x1, y1);
  glr::wait_before_native_read();
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, g.vram_raw_fbo);
  // At the default alignment of 4, odd widths would be padded: 3 words are 6 bytes, but each row
  // would take 8 and overrun a tightly packed dest.
  gl.glPixelStorei(GL_PACK_ALIGNMENT, 2);
  gl.glReadPixels(x, y, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT, dest);
  gl.glPixelStorei(GL_PACK_ALIGNMENT, 4);
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  return 1;
}


namespace {
// Counter values at the last reset; the probe reports the growth since then.
uint64_t probe_skipped = 0, probe_presents = 0, probe_marks = 0;
}  // namespace

void present_probe_reset(void) {
  gl_sync_for_read("present_probe_reset");
  const PresentStats st = present_stats();
  probe_skipped = st.skipped;
  probe_presents = st.presents;
  probe_marks = coh.marks;
}

// Each pointer may be null. The first three results are differences since the last reset, while
// forced is passed on as it stands. Taking them starts a new interval.
void present_probe_take(uint64_t* skipped, uint64_t* presents, uint64_t* marks, int* forced) {
  gl_sync_for_read("present_probe_take");
  const PresentStats st = present_stats();
  if (skipped) *skipped = st.skipped - probe_skipped;
  if (presents) *presents = st.presents - probe_presents;
  if (marks) *marks = coh.marks - probe_marks;
  if (forced) *forced = st.forced;
  present_probe_reset();
}

// Types other than 1 to 4 count as a plain VRAM write. src_x and src_y matter for type 3 alone,
// and type 4 uses no coordinates.
void gl_run_hd_texture_event(int type, int x, int y, int w, int h, int src_x, int src_y) {
  switch (type) {
    case 1:
      hd_note_upload(x, y, w, h);
      break;
    case 2:
      hd_note_upload_begin(x, y, w, h);
      break;
    case 3:
      hd_note_vram_copy(src_x, src_y, x, y, w, h);
      break;
    case 4:
      hd_flush_vram_copy();
      break;
    default:
      hd_note_vram_write(x, y, w, h);
      break;
  }
}
