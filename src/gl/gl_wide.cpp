// Wide side surfaces of the OpenGL renderer. In native-wide mode every
// primitive is drawn into VRAM and once more into the surface of the display
// buffer being drawn: W native pixels wide, 512 high, at the draw scale,
// whose centre holds the 4:3 picture and whose margins what lies beyond it.
// Batches reach the surface after their VRAM draw, directly or through the
// wide queue that is replayed before anything reads or changes the surfaces
// or the native words that textured records sample.
#include "gl/gl_wide.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "gl/gl_rt.h"
#include "gl/gl_scale_switch.h"
#include "gl/gl_rt_ring.h"
#include "gl/gl_settings.h"
#include "gl/gl_tiles.h"
#include "gte/widescreen.h"

namespace glr {
namespace {

struct Bounds {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // [x0, x1) x [y0, y1), native pixels
  bool empty() const { return x0 >= x1 || y0 >= y1; }
};

// A slot is in use exactly while fbo is nonzero. Resetting one to the default value frees it but
// deletes no GL object; that has to be done beforehand.
struct WideSlot {
  int32_t key = -1;
  GLuint fbo = 0, tex = 0, rb = 0;
  int scale = 0;  // the scale its content is drawn at
  int alloc = 0;  // the scale its storage was made for (at least scale)
  // Native rectangle where stencil bit 0 may differ from alpha, not everything ever drawn: draws
  // without the mask test grow it, and gl_wide_stencil_rebuild empties it.
  Bounds drawn;
  // Rows [vy0, vy1) that may hold content (a new surface is blank); a scale
  // switch carries only these over.
  int vy0 = 0, vy1 = 0;
  // Keeps one span without gaps: rows [10, 20) followed by [200, 210) give [10, 210). Rows outside
  // 0 to 512 are cut off first, and an empty span changes nothing.
  void mark_rows(int y0, int y1) {
    y0 = std::max(y0, 0);
    y1 = std::min(y1, 512);
    if (y0 >= y1) return;
    if (vy0 >= vy1) {
      vy0 = y0, vy1 = y1;
    } else {
      vy0 = std::min(vy0, y0), vy1 = std::max(vy1, y1);
    }
  }
};

// One batch held for replay, with the drawing state it was issued under. Vertices and triangle
// records are named by offset, not by pointer, because the pools may move when they grow.
struct QueueRecord {
  int kind = 0;  // 1 textured, 2 untextured
  int blend = -1, set_mask = 0, check_mask = 0;
  int area[4] = {0, 0, 0, 0};
  size_t offset = 0;  // first float in the pool
  int count = 0;
  size_t rec_offset = 0;  // first triangle record in the record pool
  // Zero for a record meant only for the high-resolution windows; the flush then skips the
  // side-surface draw.
  GLuint target = 0;
  int slot = -1;
  WideView view;
  int scissor[4] = {0, 0, 0, 0};  // x, y, w, h in native pixels of the surface
  int depth = 0;
  int bloom = -1;     // bloom mode of the mask passes (-1 as applicable)
  bool direct = false;  // drawn during the batch flush, not replayed
  bool windows = false;  // drawn into the high-resolution windows too
  GLuint units[3] = {0, 0, 0};  // textured: the batch's texture units
  bool filtered = false;        // textured: drawn with the filtered program
};

// Where a record is drawn: the program's sub-pixel shift and x transform.
struct TargetView {
  // The defaults describe VRAM itself: half of its 1024 columns, no offset and no stretch. Only
  // the shift has to be set for the target's scale.
  float shift = 0.0f, xoff = 0.0f, xhalf = 512.0f, xscale = 1.0f, xcenter = 0.0f;
};

struct Wide {
  // Native width of a surface and of each margin: w = 480 with m = 80 leaves a 320-pixel centre.
  int32_t w = 0, m = 0;
  GLuint selected = 0;
  int32_t key = 0;
  int enable = 0, shift = 0, lclip = 0, rclip = 0;
  WideSlot slot[4];
  int limit_latch = 0;
  // Stretch class of the pending batch, indexed by record kind 1 or 2; entry 0 is unused.
  int batch_class[3] = {0, 0, 0};
  int full_rect = 0;
  // Backdrop stretch.
  int stretch_on = 1, stretch_pct = 0, threshold = 24, classifier = 1;
  std::vector<QueueRecord> queue;
  std::vector<float> pool;
  std::vector<TriRecord> rec_pool;
  // Floats in use. The pool's size() is the storage available, so it stays large between flushes
  // while this returns to 0.
  size_t pool_used = 0;
  uint64_t size_calls = 0, select_calls = 0, fill_calls = 0;
  double op_ms = 0.0;
  uint64_t stretched = 0;
};

Wide wd;
uint64_t surface_changes = 0;  // draws, fills and rescales of any surface
int wide_fast = 0;
// Negative follows the environment; 0 or 1 forces the queue off or on.
int queue_override = -1;
uint64_t recoveries = 0;
WideStencilStats stencil;  // side-surface stencil rebuilds from alpha

// The queue is on unless the variable starts with 0. It is read once, so later changes to the
// environment have no effect.
int env_queue() {
  static int v = -1;
  if (v < 0) {
    const char* e = std::getenv("PSX_GL_WIDE_QUEUE");
    v = (e && e[0] == '0') ? 0 : 1;
  }
  return v;
}

bool queue_on() { return queue_override >= 0 ? queue_override != 0 : env_queue() != 0; }

// The opposite default to env_queue: off unless the variable starts with 1.
bool stencil_full() {
  static int v = -1;
  if (v < 0) {
    const char* e = std::getenv("PSX_GL_WIDE_STENCIL_FULL");
    v = (e && e[0] == '1') ? 1 : 0;
  }
  return v != 0;
}

// Elapsed-time measure of the wide operations.
struct OpTimer {
  uint64_t start = SDL_GetPerformanceCounter();
  void add() {
    static uint64_t freq = 0;
    if (!freq) {
      freq = SDL_GetPerformanceFrequency();
      if (!freq) freq = 1;
    }
    wd.op_ms += 1000.0 * static_cast<double>(SDL_GetPerformanceCounter() - start) /
                static_cast<double>(freq);
  }
};

// Free slots also have fbo 0, so the zero test keeps a missing surface from matching one of them.
int slot_of_fbo(GLuint fbo) {
  for (int i = 0; i < 4; ++i)
    if (fbo && wd.slot[i].fbo == fbo) return i;
  return -1;
}

// Surfaces made at another internal scale (the scale changed since) are
// deleted: their contents no longer fit the draws.
void drop_stale_surfaces() {
  for (WideSlot& sl : wd.slot) {
    if (!sl.fbo || sl.scale == gl_draw_scale()) continue;
    // The selection is a raw framebuffer name, so it has to be cleared before that name is
    // deleted.
    if (wd.selected == sl.fbo) wd.selected = 0;
    const GLuint stale = sl.fbo;
    // Queued records for the surface go too, since GL may hand the same name out again. Their
    // vertices stay in the pool, which keeps the offsets of the remaining records right.
    wd.queue.erase(std::remove_if(wd.queue.begin(), wd.queue.end(),
                                  [stale](const QueueRecord& r) { return r.target == stale; }),
                   wd.queue.end());
    if (gl.glDeleteFramebuffers) gl.glDeleteFramebuffers(1, &sl.fbo);
    if (gl.glDeleteTextures) gl.glDeleteTextures(1, &sl.tex);
    if (gl.glDeleteRenderbuffers) gl.glDeleteRenderbuffers(1, &sl.rb);
    sl = WideSlot{};
  }
}

// A lookup with a side effect: surfaces of another scale are deleted first, so a returned slot
// always matches the current draw scale.
int slot_of_key(int32_t key) {
  if (wd.w <= 0) return -1;
  drop_stale_surfaces();
  for (int i = 0; i < 4; ++i)
    if (wd.slot[i].fbo && wd.slot[i].key == key) return i;
  return -1;
}

void grow(Bounds& b, int x0, int y0, int x1, int y1) {
  if (x0 >= x1 || y0 >= y1) return;
  if (b.empty()) {
    b = Bounds{x0, y0, x1, y1};
    return;
  }
  b.x0 = std::min(b.x0, x0);
  b.y0 = std::min(b.y0, y0);
  b.x1 = std::max(b.x1, x1);
  b.y1 = std::max(b.y1, y1);
}

// Maps a 5-bit channel to the stored range. In accurate mode the byte becomes v * 8, so 31 is
// stored as 248; otherwise 31 is stored as 255. read_surface_rows undoes both forms.
float surface_colour(int v5) { return g.accurate ? v5 * 8.0f / 255.0f : v5 / 31.0f; }

void count_and_flush_both() { flush_all(80); }

// Grows the drawn bounds of the target's slot by a batch's vertices.
void note_drawn(GLuint target, const float* verts, int n, int stride, const WideView& v,
                int check_mask) {
  const int slot = slot_of_fbo(target);
  // A batch drawn with the mask test adds nothing to the rectangle.
  if (slot < 0 || n <= 0 || check_mask) return;
  float lx = verts[0], hx = verts[0], ly = verts[1], hy = verts[1];
  for (int i = 1; i < n; ++i) {
    const float* p = verts + static_cast<size_t>(i) * stride;
    lx = std::min(lx, p[0]);
    hx = std::max(hx, p[0]);
    ly = std::min(ly, p[1]);
    hy = std::max(hy, p[1]);
  }
  // Mirrors the horizontal stretch on the CPU. Negative scales move only what lies outside the
  // centre band: with w = 480, xcenter = 160 and xscale = -1.5 the band is [0, 320], so x = -40
  // goes to -60 while x = 100 stays. A positive 1.5 scales about the centre and moves x = 0 to
  // -80.
  auto stretch = [&](float x) {
    if (v.xscale < 0.0f) {
      const float s = -v.xscale, h = (wd.w * 0.5f) / s, l = v.xcenter - h, r = v.xcenter + h;
      if (x < l) return l + (x - l) * s;
      if (x > r) return r + (x - r) * s;
      return x;
    }
    return (x - v.xcenter) * v.xscale + v.xcenter;
  };
  float ax = stretch(lx), bx = stretch(hx);
  if (ax > bx) std::swap(ax, bx);
  // The padding absorbs rounding and sub-pixel shifts: y from 10.3 to 20.2 gives rows [8, 24).
  // Columns are also moved by xoff from VRAM to surface coordinates, and both are clamped to the
  // surface.
  const int y0 = std::clamp(static_cast<int>(std::floor(ly)) - 2, 0, 512);
  const int y1 = std::clamp(static_cast<int>(std::ceil(hy)) + 3, 0, 512);
  const int x0 = std::clamp(v.xoff + static_cast<int>(std::floor(ax)) - 2, 0, wd.w);
  const int x1 = std::clamp(v.xoff + static_cast<int>(std::ceil(bx)) + 3, 0, wd.w);
  grow(wd.slot[slot].drawn, x0, y0, x1, y1);
}

// Binds a surface for drawing (in ablation mode 3 a batch's direct draw
// leaves the VRAM target bound: the cost of the surface switch is left out).
void bind_surface(GLuint fbo, bool direct) {
  const int s = gl_draw_scale();
  if (!(direct && gl_get_ws_ablate() == 3)) gl.glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  gl.glViewport(0, 0, s * wd.w, s * 512);
  gl.glEnable(GL_SCISSOR_TEST);
}

}  // namespace

// Side surfaces and window tiles are drawn at this scale. In windowed mode the VRAM target keeps
// its own g.scale, so the two values may differ.
int gl_draw_scale(void) { return g.windowed ? g.display_scale : g.scale; }

namespace {

// Half a target pixel in native units, less 1/64: about 0.484 at scale 1 and 0.109 at scale 4.
float target_shift(int scale) { return 0.5f / static_cast<float>(scale) - 1.0f / 64.0f; }

// glUniform writes to the current program, so the program owning these locations must already be
// in use.
void set_target_view(const Uniforms& u, const TargetView& v) {
  gl.glUniform1f(u.shift, v.shift);
  gl.glUniform1f(u.xoff, v.xoff);
  gl.glUniform1f(u.xhalf, v.xhalf);
  gl.glUniform1f(u.xscale, v.xscale);
  gl.glUniform1f(u.xcenter, v.xcenter);
}

// Every draw program back to the VRAM target's view.
void reset_view_uniforms() {
  // The same programs draw into VRAM and into the surfaces. A surface's offset or stretch left in
  // the uniforms would displace the next VRAM batch.
  TargetView v;
  v.shift = target_shift(g.scale);
  const GLuint programs[3] = {g.geo_program, g.tex_program, g.tex_filtered_program};
  const Uniforms* us[3] = {&g.geo, &g.tex, &g.tex_f};
  for (int i = 0; i < 3; ++i) {
    if (!programs[i]) continue;
    gl.glUseProgram(programs[i]);
    set_target_view(*us[i], v);
  }
  gl.glUseProgram(0);
}

// Must follow any direct draw or replay: it puts back the VRAM view and turns off the blend,
// stencil and scissor state that the record drawing leaves on.
void leave_clean_wide() {
  reset_view_uniforms();
  gl.glDisable(GL_BLEND);
  gl.glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
  gl.glDisable(GL_STENCIL_TEST);
  gl.glDisable(GL_SCISSOR_TEST);
  gl.glBindVertexArray(0);
  gl.glBindBuffer(GL_ARRAY_BUFFER, 0);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Draws one record (its vertices and triangle records) into the bound
// target with the given view, depth-tested as its batch was, with its bloom
// mask passes; nothing is drawn when draw is false (ablation).
void draw_record_body(const QueueRecord& r, const float* verts, const TriRecord* recs,
                      const TargetView& tv, bool draw) {
  // Reads count / 3 records without a length check, so callers must supply one for each triangle,
  // padded with defaults if need be.
  const std::vector<TriRecord> rv(recs, recs + r.count / 3);
  if (r.kind == 2) {
    gl.glUseProgram(g.geo_program);
    set_target_view(g.geo, tv);
    gl.glUniform1i(g.geo.dither, g.dither_mode);
    gl.glBindVertexArray(g.geo_vao);
    gl.glBindBuffer(GL_ARRAY_BUFFER, g.geo_vbo);
    gl.glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(r.count) * sizeof(GeoVertex), verts,
                    GL_STREAM_DRAW);
    upload_records(rv, g.geo_tris, g.geo_exact);
    // Blend and mask state come from the record, not from the current registers, which may have
    // changed since it was queued.
    apply_blend(r.blend, false);
    apply_mask_stencil(r.set_mask, r.check_mask);
    gl_depth_pass_begin(r.depth, false);
    if (draw) {
      gl.glDrawArrays(GL_TRIANGLES, 0, r.count);
      if (bloom_runs(r.depth)) {
        gl.glUniform1i(g.geo.badd, r.blend == 1 || r.blend == 3 ? 1 : 0);
        // The mask passes alter the blend and stencil state, so it is set again when they report
        // having run.
        if (bloom_mask_passes(g.geo.bcls, r.blend, r.bloom, r.count))
          gl_restore_after_bloom(r.blend, r.set_mask, r.check_mask);
        gl.glUniform1i(g.geo.badd, 0);
      }
    }
    gl_depth_pass_end(r.depth, false, draw ? r.count : 0);
  } else {
    const TexturedProgramScope program(r.filtered);
    gl.glUseProgram(g.tex_program);
    set_target_view(g.tex, tv);
    // Texture units saved with the batch are bound again, as the current ones may belong to a
    // later batch; a zero first unit means none were saved.
    if (r.units[0]) gl_bind_units(r.units);
    else gl_bind_textured_units();
    gl.glUniform1i(g.tex.maskset, r.set_mask);
    gl.glUniform1i(g.tex.dither, g.dither_mode);
    gl.glBindVertexArray(g.tex_vao);
    gl.glBindBuffer(GL_ARRAY_BUFFER, g.tex_vbo);
    gl.glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(r.count) * sizeof(TexVertex), verts,
                    GL_STREAM_DRAW);
    upload_records(rv, g.tex_tris, g.tex_exact);
    gl_depth_pass_begin(r.depth, true);
    if (draw)
      gl_draw_textured_passes(r.count, r.blend, r.set_mask, r.check_mask, 0, r.bloom,
                              bloom_runs(r.depth));
    gl_depth_pass_end(r.depth, true, draw ? r.count : 0);
    // Back to the VRAM target's view before the program may change.
    TargetView home;
    home.shift = target_shift(g.scale);
    set_target_view(g.tex, home);
  }
}

// Draws one record into its side surface.
void draw_record(const QueueRecord& r, const float* verts, const TriRecord* recs) {
  // Counted even when the target turns out to be gone, so the counter may rise without a visible
  // change.
  ++surface_changes;
  const int s = gl_draw_scale();
  const int slot = slot_of_fbo(r.target);
  if (slot < 0) return;
  // Marks the scissored rows, not the rows actually touched: a wider span is harmless, while a
  // missed row would be lost at a scale switch.
  wd.slot[slot].mark_rows(r.scissor[1], r.scissor[1] + r.scissor[3]);
  if (r.check_mask) {
    // The mask test reads stencil bit 0, which must mirror alpha.
    gl_wide_stencil_rebuild(slot, 0);
  }
  bind_surface(r.target, r.direct);
  // A negative scissor size is a GL error and would leave the previous box in force, hence the
  // clamp to 0.
  gl.glScissor(r.scissor[0] * s, r.scissor[1] * s, std::max(0, r.scissor[2]) * s,
               std::max(0, r.scissor[3]) * s);
  TargetView tv;
  tv.shift = target_shift(s);
  tv.xoff = static_cast<float>(r.view.xoff);
  tv.xhalf = static_cast<float>(wd.w) * 0.5f;
  tv.xscale = r.view.xscale;
  tv.xcenter = r.view.xcenter;
  // Ablation mode 2 binds and sets up but draws nothing.
  draw_record_body(r, verts, recs, tv, !(r.direct && gl_get_ws_ablate() == 2));
}

// Draws the window records, in order, into every high-resolution window
// they reach: the record's drawing area clipped to the window's columns.
void replay_windows(const std::vector<QueueRecord>& q, const float* pool, const TriRecord* recs) {
  const int d = g.display_scale;
  // Windows form the outer loop so that each is bound as few times as possible; within a window
  // the records keep their queue order, which blending and overlap depend on.
  for (int i = 0; const HiresTile* t = present_hires_tile(i); ++i) {
    bool bound = false;
    for (const QueueRecord& r : q) {
      if (!r.windows) continue;
      // The drawing area's right and bottom edges are inclusive, hence the + 1. An area of columns
      // 0 to 319 over a window [256, 576) gives [256, 320).
      const int c0 = std::max(r.area[0], t->x0), c1 = std::min(r.area[2] + 1, t->x1);
      const int r0 = std::max(r.area[1], 0), r1 = std::min(r.area[3], 511) + 1;
      if (c0 >= c1 || r0 >= r1) continue;
      // A rebuild changes the GL bindings, so the window has to be bound again before drawing.
      if (r.check_mask && gl_hr_window_refresh_stencil(i)) bound = false;
      if (!bound) {
        gl.glBindFramebuffer(GL_FRAMEBUFFER, t->fbo);
        gl.glViewport(0, 0, (t->x1 - t->x0) * d, 512 * d);
        gl.glEnable(GL_SCISSOR_TEST);
        bound = true;
      }
      gl.glScissor((c0 - t->x0) * d, r0 * d, (c1 - c0) * d, (r1 - r0) * d);
      TargetView tv;
      tv.shift = target_shift(d);
      // Moves VRAM columns to window columns: for a window starting at 256, column 300 is drawn at
      // 44. Window copies are never stretched, so the scale and centre keep their defaults.
      tv.xoff = static_cast<float>(-t->x0);
      tv.xhalf = static_cast<float>(t->x1 - t->x0) * 0.5f;
      draw_record_body(r, pool + r.offset, recs + r.rec_offset, tv, true);
      // Texels' mask bits reach alpha but not the stencil unless the draw
      // writes or tests the mask.
      if (r.kind == 1 && !r.set_mask && !r.check_mask) gl_hr_window_note_stale(i, c0, r0, c1, r1);
    }
  }
}

// Fills a record's target, view and scissor for the selected surface.
void set_view(QueueRecord& r, int classification) {
  // Taken when the batch is issued, so a later change of selection, clip or drawing area does not
  // reach the queued record.
  r.target = wd.selected;
  r.slot = slot_of_fbo(wd.selected);
  r.view = gl_wide_view(classification);
  const int top = std::max(g.area_t, 0), bottom = std::min(g.area_b + 1, 512);
  // In windowed mode the whole width (the windows' copy is not clipped by
  // the display window's insets).
  r.scissor[0] = g.windowed ? 0 : wd.lclip;
  r.scissor[1] = top;
  r.scissor[2] = g.windowed ? wd.w : std::max(0, wd.w - wd.rclip - wd.lclip);
  r.scissor[3] = std::max(0, bottom - top);
}

// Appends a record with its vertices; null (nothing changed) when memory
// cannot be had.
QueueRecord* queue_push(int kind, const float* verts, int n, int floats_per_vertex,
                        const std::vector<TriRecord>& rec) {
  const size_t need = static_cast<size_t>(n) * floats_per_vertex;
  // Queue and pool storage grows before the used counts move, so on failure the caller can still
  // flush the old queue and draw this batch directly.
  try {
    if (wd.queue.capacity() == 0) wd.queue.reserve(256);
    if (wd.queue.size() == wd.queue.capacity()) wd.queue.reserve(wd.queue.capacity() * 2);
    // Starts at 65536 floats and doubles: 60000 in use plus 10000 more grows the pool to 131072.
    size_t cap = wd.pool.size() ? wd.pool.size() : 65536;
    while (wd.pool_used + need > cap) cap *= 2;
    if (cap != wd.pool.size()) wd.pool.resize(cap);
    wd.rec_pool.reserve(wd.rec_pool.size() + rec.size());
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  // Only the state known here is stored; blend, mask setting, units and target are left to the
  // caller, through a pointer that is good until the next push.
  QueueRecord r;
  r.kind = kind;
  r.check_mask = g.mask_check;
  r.area[0] = g.area_l;
  r.area[1] = g.area_t;
  r.area[2] = g.area_r;
  r.area[3] = g.area_b;
  r.offset = wd.pool_used;
  r.count = n;
  r.rec_offset = wd.rec_pool.size();
  std::memcpy(wd.pool.data() + wd.pool_used, verts, need * sizeof(float));
  wd.pool_used += need;
  // Each triangle needs a record at replay, so a batch with too few gets default ones instead.
  if (rec.size() >= static_cast<size_t>(n / 3))
    wd.rec_pool.insert(wd.rec_pool.end(), rec.begin(), rec.begin() + n / 3);
  else
    wd.rec_pool.resize(wd.rec_pool.size() + n / 3, TriRecord{});
  wd.queue.push_back(r);
  return &wd.queue.back();
}

// A surface set (colour, depth-stencil, framebuffer) of W x 512 at scale e;
// false when refused.
bool alloc_surface(int e, GLuint* fbo_out, GLuint* tex_out, GLuint* rb_out) {
  unsigned fbo = 0, tex = 0, rb = 0;
  // The outputs are written only on success, leaving the caller's values alone on refusal.
  if (!gl_create_scaled_wide_target(e, &tex, &rb, &fbo)) return false;
  *fbo_out = fbo;
  *tex_out = tex;
  *rb_out = rb;
  return true;
}

// Deletes the GL objects but leaves the slot's fields as they were; the caller must overwrite or
// reset them next.
void delete_surface(WideSlot& sl) {
  if (sl.fbo && gl.glDeleteFramebuffers) gl.glDeleteFramebuffers(1, &sl.fbo);
  if (sl.tex && gl.glDeleteTextures) gl.glDeleteTextures(1, &sl.tex);
  if (sl.rb && gl.glDeleteRenderbuffers) gl.glDeleteRenderbuffers(1, &sl.rb);
}

}  // namespace

// Returns 0 for a primitive drawn in place and nonzero for one that is stretched, with 2 meaning a
// textured edge to gl_wide_view. The flat-backdrop test comes first unless the caller turns it
// off.
int gl_wide_classify(const int32_t* xs, int count, int ignore_backdrop_option) {
  if (wd.w <= 0 || !wd.stretch_on) return 0;
  if (!ignore_backdrop_option && gl_rt_flat_backdrop()) return 1;
  if (wd.classifier == 1) return gl_rt_classify_primitive();
  if (2 * wd.m >= wd.w || gl_rt_packet_hud_tagged()) return 0;
  // The fallback test calls a primitive a backdrop only if each vertex lies near the 4:3 picture.
  // With key 0, w = 480, m = 80 and threshold 24 that range is -24 to 344; one vertex beyond it
  // gives 0.
  const int lo = wd.key - wd.threshold, hi = wd.key + (wd.w - 2 * wd.m) + wd.threshold;
  for (int i = 0; i < count; ++i)
    if (xs[i] < lo || xs[i] > hi) return 0;
  return 1;
}

WideView gl_wide_view(int classification) {
  WideView v;
  // Puts the display buffer's first column just after the left margin: with key 320, m = 80 and no
  // shift the offset is -240, so VRAM column 320 lands on surface column 80.
  v.xoff = wd.m + wd.shift - wd.key;
  const int inner = wd.w - 2 * wd.m;
  if (classification == 0 || !wd.stretch_on || inner <= 0) return v;
  // A configured percentage wins; otherwise the 4:3 width is stretched to the full surface, for
  // example 480 / 320 = 1.5.
  v.xscale = wd.stretch_pct > 0 ? static_cast<float>(wd.stretch_pct) / 100.0f
                                : static_cast<float>(wd.w) / static_cast<float>(inner);
  // A textured edge with its own scale stretches only outside the centre
  // band (a negative scale); without one it stretches like a backdrop.
  if (classification == 2) {
    // The edge scale is in percent, so 150 becomes -1.5; values below 1 keep the backdrop scale
    // chosen above.
    const int32_t edge = ws_textured_edge_scale();
    if (edge >= 1) v.xscale = -static_cast<float>(edge) / 100.0f;
  }
  v.xcenter = static_cast<float>(wd.key) + static_cast<float>(inner) * 0.5f;
  if (v.xscale != 1.0f) ++wd.stretched;
  return v;
}

void gl_wide_note_primitive(int kind, int classification) {
  if (kind < 1 || kind > 2) return;
  if (!wd.selected) classification = 0;
  // A batch is drawn with one class. When it changes, the pending primitives are flushed while
  // batch_class still holds the old value, so call this before adding the new primitive to the
  // batch.
  if (wd.batch_class[kind] == classification) return;
  if (kind == 1) {
    gl_count_flush_site(0, 81);
    gl_flush_textured_batch();
  } else {
    gl_count_flush_site(1, 81);
    gl_flush_untextured_batch();
  }
  wd.batch_class[kind] = classification;
}

// Decides separately whether the windows and the selected surface need the batch, then queues it
// or draws it now. A batch that cannot be queued is drawn only after the older queue has been
// flushed, so overlapping primitives keep their order.
void gl_wide_batch_drawn(const WideBatch& b) {
  const int ablate = gl_get_ws_ablate();
  const int kind = b.kind;
  // Floats per vertex, the stride used to walk and copy the raw vertex array.
  const int fpv = kind == 1 ? static_cast<int>(sizeof(TexVertex) / sizeof(float))
                            : static_cast<int>(sizeof(GeoVertex) / sizeof(float));
  static const std::vector<TriRecord> no_records;
  auto fill = [&](QueueRecord* r) {
    r->depth = b.depth;
    r->blend = b.blend;
    r->set_mask = b.set_mask;
    r->bloom = b.bloom;
    std::copy(b.units, b.units + 3, r->units);
    r->filtered = b.filtered;
  };
  auto local_record = [&](QueueRecord* r, int count) {
    r->kind = kind;
    r->check_mask = g.mask_check;
    r->area[0] = g.area_l;
    r->area[1] = g.area_t;
    r->area[2] = g.area_r;
    r->area[3] = g.area_b;
    r->count = count;
    r->direct = true;
    fill(r);
  };
  // The side surfaces and the windows are drawn at the draw scale: in
  // windowed mode from the display-scale vertices.
  const bool hr = g.windowed != 0;
  const float* sv = hr ? b.hverts : b.verts;
  const int sn = hr ? b.hn : b.n;
  const std::vector<TriRecord>& srec = (hr ? b.hrec : b.rec) ? *(hr ? b.hrec : b.rec) : no_records;
  // Whether the windows take the batch: its drawing area reaches one.
  bool windows = false;
  // Only the drawing area is tested, not the vertices, so a batch may be queued for a window that
  // it does not touch in the end.
  if (b.hn > 0 && gl_hr_windows_active() && g.area_t <= std::min(g.area_b, 511))
    for (int i = 0; const HiresTile* t = present_hires_tile(i); ++i)
      if (std::max(g.area_l, t->x0) < std::min(g.area_r + 1, t->x1)) windows = true;
  // Whether the selected side surface takes it: not wholly inside the 4:3
  // part while wide fast is on (the centre is then composed from VRAM).
  bool surface = wd.selected && sn > 0 && ablate != 1 && !(kind == 2 && wd.full_rect);
  const int cls = wd.batch_class[kind];
  if (surface && cls == 0 && gl_wide_centre_from_vram()) {
    float lx = sv[0], hx = sv[0];
    for (int i = 1; i < sn; ++i) {
      lx = std::min(lx, sv[static_cast<size_t>(i) * fpv]);
      hx = std::max(hx, sv[static_cast<size_t>(i) * fpv]);
    }
    const int x0 = static_cast<int>(std::floor(lx)), x1 = static_cast<int>(std::ceil(hx));
    // With key 0, w = 480 and m = 80, a batch spanning x = 10 to 300 lies within [0, 320) and is
    // skipped. One reaching 330 touches the margin and is drawn.
    if (x0 >= wd.key && x1 < wd.key + (wd.w - 2 * wd.m)) surface = false;
  }
  if (!windows && !surface) return;
  if (windows && surface && ablate == 0) {
    // One record serves the windows and the surface.
    if (QueueRecord* r = queue_push(kind, sv, sn, fpv, srec)) {
      fill(r);
      r->windows = true;
      set_view(*r, cls);
      note_drawn(r->target, sv, sn, fpv, r->view, r->check_mask);
      return;
    }
    gl_flush_wide_queue();
  } else if (windows) {
    // Reached without a surface to draw, or in an ablation mode. The windows' part is queued, and
    // clearing the flag keeps it from being drawn a second time below; a wanted surface draw then
    // follows directly.
    if (QueueRecord* r = queue_push(kind, b.hverts, b.hn, fpv, b.hrec ? *b.hrec : no_records)) {
      fill(r);
      r->windows = true;
      windows = false;
    } else {
      gl_flush_wide_queue();
    }
  } else if (!hr && queue_on() && ablate == 0) {
    if (QueueRecord* r = queue_push(kind, sv, sn, fpv, srec)) {
      fill(r);
      set_view(*r, cls);
      note_drawn(r->target, sv, sn, fpv, r->view, r->check_mask);
      return;
    }
    gl_flush_wide_queue();
  }
  if (windows) {
    // No memory for the queue: the windows' copy is drawn now.
    QueueRecord local;
    local_record(&local, b.hn);
    local.windows = true;
    // The record list may be absent or short, and draw_record_body copies one for each triangle,
    // so it is padded with defaults.
    std::vector<TriRecord> padded;
    if (b.hrec) padded = *b.hrec;
    padded.resize(static_cast<size_t>(b.hn / 3));
    replay_windows({local}, b.hverts, padded.data());
    leave_clean_wide();
  }
  if (!surface) return;
  // Direct draw into the surface.
  QueueRecord local;
  local_record(&local, sn);
  set_view(local, cls);
  note_drawn(local.target, sv, sn, fpv, local.view, local.check_mask);
  std::vector<TriRecord> padded(srec.begin(), srec.end());
  padded.resize(static_cast<size_t>(sn / 3));
  draw_record(local, sv, padded.data());
  leave_clean_wide();
}

// Replays queued batches in order and empties the queue. Anything that reads, clears, resizes or
// deletes a surface or window has to call this first, or queued draws would land late.
void gl_flush_wide_queue(void) {
  if (wd.queue.empty()) return;
  // Taken out first: the stencil rebuild of a check-mask record may flush.
  std::vector<QueueRecord> q;
  q.swap(wd.queue);
  std::vector<float> pool;
  pool.swap(wd.pool);
  std::vector<TriRecord> recs;
  recs.swap(wd.rec_pool);
  wd.pool_used = 0;
  // Without a ready pipeline the records are dropped undrawn, but the queue is still emptied.
  if (g.ready) {
    if (gl_hr_windows_active()) replay_windows(q, pool.data(), recs.data());
    for (const QueueRecord& r : q)
      if (r.target) draw_record(r, pool.data() + r.offset, recs.data() + r.rec_offset);
    leave_clean_wide();
  }
  // Keep the grown storage for the next frame.
  q.clear();
  wd.queue.swap(q);
  wd.pool.swap(pool);
  recs.clear();
  wd.rec_pool.swap(recs);
}

// For writers that bypass note_drawn: records both the rows that hold content and the area whose
// stencil needs rebuilding.
void gl_wide_mark_drawn_rect(int slot, int x0, int y0, int x1, int y1) {
  if (slot < 0 || slot > 3) return;
  wd.slot[slot].mark_rows(y0, y1);
  grow(wd.slot[slot].drawn, std::max(x0, 0), std::max(y0, 0), std::min(x1, wd.w),
       std::min(y1, 512));
}

int gl_wide_drawn_bounds(int slot, int* x0, int* y0, int* x1, int* y1) {
  // Returns 0 and leaves the outputs untouched when there is nothing to report.
  if (slot < 0 || slot > 3 || wd.slot[slot].drawn.empty()) return 0;
  const Bounds& b = wd.slot[slot].drawn;
  *x0 = b.x0;
  *y0 = b.y0;
  *x1 = b.x1;
  *y1 = b.y1;
  return 1;
}

int gl_wide_slot_of_key(int32_t key) { return slot_of_key(key); }

int gl_wide_valid_rows(int slot, int* y0, int* y1) {
  if (slot < 0 || slot > 3 || !wd.slot[slot].fbo || wd.slot[slot].vy0 >= wd.slot[slot].vy1) return 0;
  *y0 = wd.slot[slot].vy0;
  *y1 = wd.slot[slot].vy1;
  return 1;
}

void gl_wide_mark_valid_rows(int slot, int y0, int y1) {
  if (slot >= 0 && slot < 4 && wd.slot[slot].fbo) wd.slot[slot].mark_rows(y0, y1);
}

int32_t gl_wide_slot_key(int slot) {
  return slot >= 0 && slot < 4 && wd.slot[slot].fbo ? wd.slot[slot].key : -1;
}

void gl_stencil_from_alpha_tiles(GLuint fbo, int target_w, int target_h, int x, int y, int w,
                                 int h) {
  // Sets stencil bit 0 from alpha over a rectangle in target pixels. The surface's own texture
  // cannot be sampled while it is being drawn to, so the colour goes through the scratch texture
  // first, in pieces no larger than that: 1000 pixels with a 640-pixel scratch take pieces of 640
  // and 360.
  const int cx0 = std::max(x, 0), cy0 = std::max(y, 0);
  const int cx1 = std::min(x + w, target_w), cy1 = std::min(y + h, target_h);
  if (cx0 >= cx1 || cy0 >= cy1 || g.scratch_w <= 0 || g.scratch_h <= 0) return;
  const int tw_max = std::min(cx1 - cx0, g.scratch_w), th_max = std::min(cy1 - cy0, g.scratch_h);
  gl.glDisable(GL_BLEND);
  gl.glDisable(GL_DEPTH_TEST);
  for (int ty = cy0; ty < cy1; ty += th_max) {
    for (int tx = cx0; tx < cx1; tx += tw_max) {
      const int tw = std::min(tw_max, cx1 - tx), th = std::min(th_max, cy1 - ty);
      // Has to go off again for each piece, since the scissor enabled further down would clip the
      // next blit.
      gl.glDisable(GL_SCISSOR_TEST);
      gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
      gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, g.scratch_fbo);
      gl.glBlitFramebuffer(tx, ty, tx + tw, ty + th, 0, 0, tw, th, GL_COLOR_BUFFER_BIT, GL_NEAREST);
      gl.glBindFramebuffer(GL_FRAMEBUFFER, fbo);
      gl.glViewport(0, 0, target_w, target_h);
      gl.glEnable(GL_SCISSOR_TEST);
      gl.glScissor(tx, ty, tw, th);
      gl.glEnable(GL_STENCIL_TEST);
      // Limits both the clear and the draw to bit 0, so the other stencil bits survive.
      gl.glStencilMask(1);
      gl.glClearStencil(0);
      gl.glClear(GL_STENCIL_BUFFER_BIT);
      gl.glStencilFunc(GL_ALWAYS, 1, 1);
      // The bit is cleared first and then set to 1 wherever the copy program lets a fragment
      // through; with colour writes off, the picture itself is unchanged.
      gl.glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
      gl.glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
      gl.glUseProgram(g.tile_copy_program);
      gl.glActiveTexture(GL_TEXTURE0);
      gl.glBindTexture(GL_TEXTURE_2D, g.scratch_texture);
      gl.glUniform1i(g.tile_src, 0);
      // Each piece sits at the scratch texture's origin, so the program is given the piece's
      // position in the target.
      gl.glUniform2i(g.tile_off, tx, ty);
      gl.glBindVertexArray(g.empty_vao);
      gl.glDrawArrays(GL_TRIANGLES, 0, 3);
      gl.glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    }
  }
  // Put back to zero while the program is still current.
  gl.glUniform2i(g.tile_off, 0, 0);
  gl.glDisable(GL_STENCIL_TEST);
  gl.glDisable(GL_SCISSOR_TEST);
  gl.glBindVertexArray(0);
  gl.glUseProgram(0);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Rebuilds just the rectangle noted in drawn, then empties it, so a second call without new draws
// costs nothing.
void gl_wide_stencil_rebuild(int slot, int margins_only) {
  if (slot < 0 || slot > 3 || !wd.slot[slot].fbo) return;
  Bounds& b = wd.slot[slot].drawn;
  if (b.empty()) return;
  const int s = gl_draw_scale(), tw = s * wd.w, th = s * 512;
  auto rebuild = [&](int x0, int x1) {
    if (x0 >= x1) return;
    gl_stencil_from_alpha_tiles(wd.slot[slot].fbo, tw, th, x0 * s, b.y0 * s, (x1 - x0) * s,
                                (b.y1 - b.y0) * s);
    ++stencil.rebuilds;
    stencil.pixels += static_cast<uint64_t>(x1 - x0) * static_cast<uint64_t>(b.y1 - b.y0);
    if (x0 == 0 && x1 == wd.w && b.y0 == 0 && b.y1 == 512) ++stencil.whole;
  };
  // Only the margins are rebuilt and the centre stays noted for later. With w = 480, m = 80 and
  // columns [40, 440) noted, [40, 80) and [400, 440) are rebuilt and [80, 400) remains.
  if (margins_only && wd.m > 0 && wd.m < wd.w - wd.m) {
    rebuild(b.x0, std::min(b.x1, wd.m));
    rebuild(std::max(wd.w - wd.m, b.x0), b.x1);
    const int c0 = std::max(b.x0, wd.m), c1 = std::min(b.x1, wd.w - wd.m);
    if (c0 < c1) {
      b.x0 = c0;
      b.x1 = c1;
    } else {
      b = Bounds{};
    }
    return;
  }
  rebuild(b.x0, b.x1);
  b = Bounds{};
}

void gl_wide_stencil_rebuild_surfaces(void) {
  if (wd.w <= 0) return;
  gl_flush_wide_queue();  // queued draws change the alpha the stencil follows
  const bool whole = gl_draw_scale() <= 1;
  bool first = true;
  for (int i = 0; i < 4; ++i) {
    if (!wd.slot[i].fbo) continue;
    // At scale 1 each surface is rebuilt whole. Above that only noted areas are, except that the
    // full-stencil setting widens the first existing surface.
    if (whole || (first && stencil_full())) wd.slot[i].drawn = Bounds{0, 0, wd.w, 512};
    first = false;
    gl_wide_stencil_rebuild(i, 0);
  }
}

WideStencilStats gl_wide_stencil_stats(void) { return stencil; }

// Runs only when the mask test is on and something is noted. Queued draws land first, since they
// change the alpha that the stencil is rebuilt from.
void gl_wide_stencil_prepare(void) {
  if (!wd.selected || !g.mask_check || gl_draw_scale() <= 1 || stencil_full()) return;
  const int slot = slot_of_fbo(wd.selected);
  if (slot < 0 || wd.slot[slot].drawn.empty()) return;
  gl_flush_wide_queue();
  gl_wide_stencil_rebuild(slot, 0);
}

// Finds the surface for a display key or creates a blank one. Returns 0 when wide mode is off, the
// size exceeds the GPU limit, allocation fails or the four slots are taken; no existing surface is
// evicted to make room.
GLuint gl_wide_surface_for(int32_t key) {
  if (wd.w <= 0) return 0;
  const int found = slot_of_key(key);
  if (found >= 0) return wd.slot[found].fbo;
  // A surface must also fit at the dynamic-resolution ceiling, the scale
  // that the switch may bring it back to.
  const int e = std::max(gl_draw_scale(), dynres_ceiling());
  // With w = 480 and a ceiling of 8 the surface needs 3840 x 4096, which a limit of 4096 just
  // allows. The latch keeps the message to one until the width changes.
  if (g.gpu_limit > 0 && (g.gpu_limit < wd.w * e || g.gpu_limit < 512 * e)) {
    if (!wd.limit_latch) {
      std::printf("tarnwheel: GL native-wide surface %dx%d at %dx exceeds the GPU limit %d; "
                  "presenting 4:3\n",
                  wd.w * e, 512 * e, e, g.gpu_limit);
      std::fflush(stdout);
      wd.limit_latch = 1;
    }
    return 0;
  }
  for (int i = 0; i < 4; ++i) {
    WideSlot& sl = wd.slot[i];
    if (sl.fbo) continue;
    GLuint fbo = 0, tex = 0, rb = 0;
    if (!alloc_surface(gl_draw_scale(), &fbo, &tex, &rb)) return 0;
    sl.fbo = fbo;
    sl.tex = tex;
    sl.rb = rb;
    sl.key = key;
    sl.scale = gl_draw_scale();
    sl.alloc = gl_draw_scale();
    sl.drawn = Bounds{};
    sl.vy0 = sl.vy1 = 0;
    return fbo;
  }
  return 0;
}

// Carries the surfaces from scale o to scale s, each by the first way that works: new storage,
// giving the surface up when its old storage is too small, or rescaling in place. Returns how many
// got new storage.
int gl_wide_follow_scale(int o, int s, int refuse_above, WideRescaleFn rescale) {
  ++surface_changes;
  if (wd.w <= 0 || o == s || !rescale) return 0;
  // Queued records hold scissors in native pixels but are replayed at the current draw scale, so
  // they are flushed before the contents are converted.
  gl_flush_wide_queue();
  int recreated = 0;
  static int scratch_refused = 0;
  const bool margins_only = gl_wide_centre_from_vram() && wd.m > 0 && wd.m < wd.w - wd.m;
  for (int i = 0; i < 4; ++i) {
    WideSlot& sl = wd.slot[i];
    if (!sl.fbo || sl.scale != o) continue;
    GLuint fbo = 0, tex = 0, rb = 0;
    // A scale above a positive refuse_above is treated as a failed allocation, which leads to the
    // other two ways.
    const bool fresh = !(refuse_above > 0 && s > refuse_above) && alloc_surface(s, &fbo, &tex, &rb);
    if (fresh) {
      gl.glBindFramebuffer(GL_FRAMEBUFFER, fbo);
      gl.glDisable(GL_SCISSOR_TEST);
      gl.glDisable(GL_BLEND);
      gl.glDisable(GL_STENCIL_TEST);
      gl.glDisable(GL_DEPTH_TEST);
      // Only the rows that hold content; and while the centre is composed
      // from VRAM at each present, only the two margins.
      if (sl.vy0 < sl.vy1) {
        const int h = sl.vy1 - sl.vy0;
        if (margins_only) {
          // Destination positions are multiplied by the new scale and source positions by the old
          // one: with m = 80, going from 2 to 3, the left margin is written 240 pixels wide.
          rescale(sl.tex, o, s, 0, sl.vy0 * s, wd.m * s, h * s, 0, sl.vy0 * o);
          rescale(sl.tex, o, s, (wd.w - wd.m) * s, sl.vy0 * s, wd.m * s, h * s, (wd.w - wd.m) * o, sl.vy0 * o);
        } else {
          rescale(sl.tex, o, s, 0, sl.vy0 * s, s * wd.w, h * s, 0, sl.vy0 * o);
        }
      }
      // A selected surface stays selected under its new framebuffer name; the old one is deleted
      // next.
      if (wd.selected == sl.fbo) wd.selected = fbo;
      delete_surface(sl);
      sl.fbo = fbo;
      sl.tex = tex;
      sl.rb = rb;
      sl.alloc = s;
      ++recreated;
    } else if (sl.alloc < s) {
      // The old storage cannot hold the new scale: the surface is given up
      // (the next select makes a new one).
      if (wd.selected == sl.fbo) wd.selected = 0;
      delete_surface(sl);
      sl = WideSlot{};
      continue;
    } else {
      // In place through the scratch, in bands of 64 native rows: from the
      // top when scaling down, from the bottom when scaling up, so that a
      // band never overwrites rows still to be read.
      if (!gl_grow_texture(g.scratch_texture, &g.scratch_w, &g.scratch_h, o * wd.w, o * 64,
                           "copy/stencil scratch", &scratch_refused)) {
        if (wd.selected == sl.fbo) wd.selected = 0;
        delete_surface(sl);
        sl = WideSlot{};
        continue;
      }
      for (int k = 0; k < 8; ++k) {
        // Scaling from 1 to 2, the band at native row 448 is written first, to target rows 896 to
        // 1023, while the unread rows lie at 0 to 447. Going top down, the first band would
        // overwrite rows 64 to 127 before they were read.
        const int y = (s < o ? k : 7 - k) * 64;
        gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, sl.fbo);
        gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, g.scratch_fbo);
        gl.glDisable(GL_SCISSOR_TEST);
        gl.glBlitFramebuffer(0, y * o, wd.w * o, (y + 64) * o, 0, 0, wd.w * o, 64 * o,
                             GL_COLOR_BUFFER_BIT, GL_NEAREST);
        gl.glBindFramebuffer(GL_FRAMEBUFFER, sl.fbo);
        gl.glDisable(GL_BLEND);
        gl.glDisable(GL_STENCIL_TEST);
        gl.glDisable(GL_DEPTH_TEST);
        rescale(g.scratch_texture, o, s, 0, y * s, s * wd.w, 64 * s, 0, 0);
      }
      // Depth from the old scale no longer lines up.
      gl.glBindFramebuffer(GL_FRAMEBUFFER, sl.fbo);
      gl.glDepthMask(GL_TRUE);
      gl.glClearDepth(1.0);
      gl.glClear(GL_DEPTH_BUFFER_BIT);
    }
    sl.scale = s;
    // The stencil no longer mirrors alpha: the whole surface is rebuilt when
    // a check-mask draw next needs it.
    sl.drawn = Bounds{0, 0, wd.w, 512};
    // The in-place path converts the full height, so from here on each row counts as holding
    // content.
    sl.vy0 = 0;
    sl.vy1 = 512;
  }
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  return recreated;
}

void gl_release_wide_surfaces(void) {
  // Queued records name these framebuffers and may also serve the windows, so they are drawn
  // before anything is deleted; without a context nothing can be drawn.
  if (g.context) gl_flush_wide_queue();
  for (WideSlot& sl : wd.slot) {
    if (sl.fbo && gl.glDeleteFramebuffers) gl.glDeleteFramebuffers(1, &sl.fbo);
    if (sl.tex && gl.glDeleteTextures) gl.glDeleteTextures(1, &sl.tex);
    if (sl.rb && gl.glDeleteRenderbuffers) gl.glDeleteRenderbuffers(1, &sl.rb);
    sl = WideSlot{};
  }
  wd.selected = 0;
}

// Drops the bookkeeping without a GL call, so the names are forgotten and not deleted. Queued
// records are discarded undrawn.
void gl_wide_forget(void) {
  for (WideSlot& sl : wd.slot) sl = WideSlot{};
  wd.selected = 0;
  wd.queue.clear();
  wd.rec_pool.clear();
  wd.pool_used = 0;
  wd.batch_class[1] = wd.batch_class[2] = 0;
}

bool gl_wide_slot_surface(int slot, GLuint* fbo, GLuint* tex, GLuint* rb, int* scale, int* alloc) {
  if (slot < 0 || slot > 3 || !wd.slot[slot].fbo) return false;
  const WideSlot& sl = wd.slot[slot];
  // Null pointers are allowed for values that the caller does not need.
  if (fbo) *fbo = sl.fbo;
  if (tex) *tex = sl.tex;
  if (rb) *rb = sl.rb;
  if (scale) *scale = sl.scale;
  if (alloc) *alloc = sl.alloc;
  return true;
}

uint64_t gl_wide_surface_changes(void) { return surface_changes; }

// While this holds, batches wholly inside the centre skip the side surface, so its centre cannot
// be relied on and is taken from VRAM. It needs a real centre left between the margins.
int gl_wide_centre_from_vram(void) {
  return wide_fast && gl_rt_local_viewport_width() <= 0 && !gl_rt_background_tags_active() && !wd.enable &&
                 wd.w > 0 && 2 * wd.m < wd.w
             ? 1
             : 0;
}

int gl_wide_selected(void) { return wd.selected ? 1 : 0; }
int gl_wide_width(void) { return wd.w; }
int gl_wide_margin(void) { return wd.m; }
int gl_wide_key(void) { return wd.key; }
void gl_wide_display_values(int32_t out[4]) {
  out[0] = wd.enable;
  out[1] = wd.shift;
  out[2] = wd.lclip;
  out[3] = wd.rclip;
}
void gl_wide_set_full_rect(int flag) { wd.full_rect = flag ? 1 : 0; }

void gl_wide_full_rect(int32_t y, int32_t h, uint16_t c) {
  ++surface_changes;
  if (!wd.selected || wd.w <= 0 || h <= 0) return;
  const int slot = slot_of_fbo(wd.selected);
  if (gl_get_ws_ablate() != 1) {
    // Earlier draws have to land before the rectangle does, and the stencil must mirror alpha in
    // case the mask test is on.
    gl_wide_stencil_prepare();
    gl_flush_wide_queue();
    if (!g.mask_check) gl_wide_mark_drawn_rect(slot, 0, y, wd.w, y + h);
  }
  const float a = g.mask_set ? 1.0f : 0.0f;
  // Unpacks 5 bits per channel with red lowest: 0x7C00 gives blue 1 and the others 0.
  const float r = (c & 31) / 31.0f, gg = ((c >> 5) & 31) / 31.0f, b = ((c >> 10) & 31) / 31.0f;
  const float x0 = 0.0f, x1 = static_cast<float>(wd.w), y0 = static_cast<float>(y),
              y1 = static_cast<float>(y + h);
  // Two triangles across the full surface width, already in surface columns, so neither the key
  // offset nor the stretch applies.
  const GeoVertex v[6] = {{x0, y0, r, gg, b, a}, {x1, y0, r, gg, b, a}, {x0, y1, r, gg, b, a},
                          {x1, y0, r, gg, b, a}, {x1, y1, r, gg, b, a}, {x0, y1, r, gg, b, a}};
  QueueRecord rec;
  rec.kind = 2;
  rec.blend = g.semi_enable ? g.semi_mode : -1;
  rec.set_mask = g.mask_set;
  rec.check_mask = g.mask_check;
  rec.count = 6;
  rec.target = wd.selected;
  rec.slot = slot;
  // The surface's own columns: no offset. Its glow-mask pass: the clear
  // pass when opaque, else the mark pass.
  rec.view = WideView{};
  rec.bloom = 0;
  const int top = std::max(g.area_t, 0), bottom = std::min(g.area_b + 1, 512);
  // The display window's insets clip it as they clip every primitive.
  rec.scissor[0] = wd.lclip;
  rec.scissor[1] = top;
  rec.scissor[2] = std::max(0, wd.w - wd.rclip - wd.lclip);
  rec.scissor[3] = std::max(0, bottom - top);
  // Six vertices make two triangles, and each needs a record.
  const TriRecord none[2] = {};
  draw_record(rec, &v[0].x, none);
  leave_clean_wide();
}

// ---- Operations -------------------------------------------------------------

void op_set_wide_size(int32_t width, int32_t margin) {
  if (!g.ready) return;
  OpTimer t;
  ++wd.size_calls;
  // Pending batches and queued records depend on the current width and margin, so both are drawn
  // before these change.
  count_and_flush_both();
  gl_flush_wide_queue();
  if (width <= 0) {
    gl_release_wide_surfaces();
    wd.w = wd.m = 0;
  } else {
    // Only a new width invalidates the storage; a changed margin keeps the surfaces and their
    // contents.
    if (width != wd.w) {
      gl_release_wide_surfaces();
      wd.limit_latch = 0;
    }
    wd.w = width;
    wd.m = margin;
  }
  t.add();
}

void op_set_wide_display(int32_t enable, int32_t shift, int32_t lclip, int32_t rclip) {
  // Disabling forces the other values to 0, so repeated disable calls compare equal and cost no
  // flush.
  const int e = enable ? 1 : 0, s = enable ? shift : 0, l = enable ? lclip : 0,
            r = enable ? rclip : 0;
  if (e == wd.enable && s == wd.shift && l == wd.lclip && r == wd.rclip) return;
  if (g.ready) count_and_flush_both();
  wd.enable = e;
  wd.shift = s;
  wd.lclip = l;
  wd.rclip = r;
}

void op_select_wide(int32_t key) {
  if (!g.ready) {
    wd.selected = 0;
    return;
  }
  OpTimer t;
  ++wd.select_calls;
  // Batches still pending belong to the surface selected so far and are flushed before the switch.
  count_and_flush_both();
  wd.selected = gl_wide_surface_for(key);
  // Stored even when no surface could be made, in which case selected is 0 and primitives go to
  // VRAM only.
  wd.key = key;
  t.add();
}

void op_deselect_wide(void) {
  if (g.ready) count_and_flush_both();
  wd.selected = 0;
}

namespace {

// Target rows [r0, r1) of native rows first .. first + rows - 1.
bool target_rows(int32_t first, int32_t rows, int* r0, int* r1) {
  // 64-bit arithmetic keeps large arguments from overflowing before the clamp. At scale 2, first =
  // -4 with 20 rows gives target rows [0, 32).
  const int64_t s = gl_draw_scale();
  *r0 = static_cast<int>(std::max<int64_t>(first * s, 0));
  *r1 = static_cast<int>(std::min<int64_t>((static_cast<int64_t>(first) + rows) * s, 512 * s));
  return *r0 < *r1;
}

// The rectangle is in target pixels, not native ones. Bit 15 of the colour sets alpha and stencil
// together, so a cleared area needs no stencil rebuild. The scissor test and framebuffer stay set
// for the caller to undo.
void clear_surface_rect(GLuint fbo, int x, int y, int w, int h, uint16_t colour) {
  ++surface_changes;
  gl.glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  gl.glViewport(0, 0, gl_draw_scale() * wd.w, 512 * gl_draw_scale());
  gl.glEnable(GL_SCISSOR_TEST);
  gl.glScissor(x, y, w, h);
  gl.glClearColor(surface_colour(colour & 31), surface_colour((colour >> 5) & 31),
                  surface_colour((colour >> 10) & 31), (colour & 0x8000) ? 1.0f : 0.0f);
  gl.glStencilMask(0xFF);
  gl.glClearStencil((colour & 0x8000) ? 1 : 0);
  gl.glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
}

// Reads rows [r0, r0 + count) of a surface as 0xFFRRGGBB, one row per
// stride; the channels are the surface's 5-bit values spread to 8 bits.
bool read_surface_rows(GLuint fbo, int r0, int count, uint32_t* out, ptrdiff_t stride_bytes) {
  const int sw = gl_draw_scale() * wd.w;
  std::vector<uint8_t> rgba;
  try {
    rgba.resize(static_cast<size_t>(sw) * count * 4);
  } catch (const std::bad_alloc&) {
    return false;
  }
  gl.glFinish();
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
  gl.glPixelStorei(GL_PACK_ALIGNMENT, 4);
  gl.glReadPixels(0, r0, sw, count, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  const bool accurate = g.accurate != 0;
  // Recovers the 5-bit value according to how surface_colour stored it: 17 is stored as 136 or
  // 140, and 136 >> 3 as well as (140 * 31 + 127) / 255 give 17.
  auto five = [accurate](uint8_t v) {
    return accurate ? static_cast<uint32_t>(v >> 3)
                    : static_cast<uint32_t>((v * 31 + 127) / 255);
  };
  for (int i = 0; i < count; ++i) {
    uint32_t* o = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(out) + stride_bytes * i);
    const uint8_t* p = &rgba[static_cast<size_t>(i) * sw * 4];
    for (int j = 0; j < sw; ++j, p += 4) {
      uint32_t r = five(p[0]), gg = five(p[1]), b = five(p[2]);
      // Repeating the top bits fills the 8-bit range, so 31 becomes 255 and 17 becomes 140.
      r = (r << 3) | (r >> 2);
      gg = (gg << 3) | (gg >> 2);
      b = (b << 3) | (b >> 2);
      o[j] = 0xFF000000u | r << 16 | gg << 8 | b;
    }
  }
  return true;
}

}  // namespace

void op_wide_fill_rows(int32_t key, int32_t row, int32_t count, uint16_t color) {
  if (!g.ready || gl_get_ws_ablate() == 1) return;
  OpTimer t;
  ++wd.fill_calls;
  gl_count_flush_site(0, 82);
  gl_flush_textured_batch();
  gl_flush_wide_queue();
  const GLuint fbo = gl_wide_surface_for(key);
  if (fbo) {
    int r0, r1;
    if (!target_rows(row, count, &r0, &r1)) return;
    // Only the content rows are marked; drawn is left alone because the clear writes matching
    // alpha and stencil.
    wd.slot[slot_of_fbo(fbo)].mark_rows(row, row + count);
    clear_surface_rect(fbo, 0, r0, gl_draw_scale() * wd.w, r1 - r0, color);
    gl.glDisable(GL_SCISSOR_TEST);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  }
  t.add();
}

void op_wide_fill_margins(int32_t key, int32_t row, int32_t count, uint16_t color, int32_t sides) {
  if (!g.ready || gl_get_ws_ablate() == 1 || wd.m < 1) return;
  OpTimer t;
  ++wd.fill_calls;
  count_and_flush_both();
  gl_flush_wide_queue();
  const GLuint fbo = gl_wide_surface_for(key);
  const int s = gl_draw_scale();
  int r0, r1;
  // The last condition requires a centre between the margins; otherwise the two sides would meet
  // or overlap.
  if (fbo && target_rows(row, count, &r0, &r1) && 2 * s * wd.m < s * wd.w) {
    wd.slot[slot_of_fbo(fbo)].mark_rows(row, row + count);
    // Bit 0 of sides selects the left margin and bit 1 the right.
    if (sides & 1) clear_surface_rect(fbo, 0, r0, s * wd.m, r1 - r0, color);
    if (sides & 2) clear_surface_rect(fbo, s * wd.w - s * wd.m, r0, s * wd.m, r1 - r0, color);
    gl.glDisable(GL_SCISSOR_TEST);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  }
  t.add();
}

int32_t op_render_wide_display(uint32_t* out, int32_t stride, int32_t key, int32_t row,
                               int32_t count) {
  if (!g.ready || !g.context || wd.w <= 0 || !out) return 0;
  const int slot = slot_of_key(key);
  if (slot < 0) return 0;
  // Pending batches go first, as they may add to the wide queue that is flushed just before the
  // read.
  count_and_flush_both();
  sync_native();
  gl_flush_wide_queue();
  const int s = gl_draw_scale();
  const int r0 = std::max(row * s, 0);
  const int n = std::min(count * s, 512 * s - r0);
  if (n <= 0) return 0;
  if (!read_surface_rows(wd.slot[slot].fbo, r0, n, out, stride)) return 0;
  // The result counts pixels, not bytes or rows; 0 means nothing was read.
  return s * wd.w * n;
}

int32_t op_wide_dump_full(uint32_t* out, int32_t capacity, uint32_t* width, uint32_t* height,
                          int32_t key) {
  if (!g.ready || !g.context || wd.w <= 0 || !out) return 0;
  const int slot = slot_of_key(key);
  if (slot < 0) return 0;
  gl_count_flush_site(0, 83);
  gl_flush_textured_batch();
  sync_native();
  gl_flush_wide_queue();
  const int s = gl_draw_scale(), sw = s * wd.w;
  int rows = 512 * s;
  // Capacity is in pixels, and 0 or less means no limit. For a 960-pixel row, 100000 pixels hold
  // 104 whole rows; less than one row returns 0.
  if (capacity > 0 && static_cast<int64_t>(capacity) < static_cast<int64_t>(sw) * rows) {
    rows = capacity / sw;
    if (rows < 1) return 0;
  }
  if (!read_surface_rows(wd.slot[slot].fbo, 0, rows, out, static_cast<ptrdiff_t>(sw) * 4))
    return 0;
  if (width) *width = static_cast<uint32_t>(sw);
  if (height) *height = static_cast<uint32_t>(rows);
  return sw * rows;
}

}  // namespace glr

extern "C" {

int set_wide_fast(int flag) {
  // Synchronises before the flag changes, so work already queued is not split between the two
  // settings.
  gl_sync_for_read("set_wide_fast");
  glr::wide_fast = flag ? 1 : 0;
  return glr::wide_fast;
}
int gl_get_wide_fast(void) { return glr::wide_fast; }

void gl_note_wide_triangle_recovery(int recovered) {
  // On the enqueuing side the count travels through the ring to keep its order with the draws. If
  // the ring refuses, the function synchronises and counts here instead.
  if (gl_should_enqueue()) {
    if (void* p = render_thread_ring_alloc(kWideRecoveryOpcode, 0, 4)) {
      const int32_t v = recovered;
      std::memcpy(p, &v, 4);
      render_thread_ring_commit();
      return;
    }
    gl_sync_for_read("ring_refused");
  }
  if (recovered && glr::g.ready && glr::wd.selected) ++glr::recoveries;
}
uint64_t wide_triangle_recovery_count(void) {
  gl_sync_for_read("wide_triangle_recovery_count");
  return glr::recoveries;
}

int gl_wide_queue_override(int flag) {
  // Records queued under the old setting are drawn before it changes, so direct draws cannot
  // overtake them.
  glr::gl_flush_wide_queue();
  glr::queue_override = flag < 0 ? -1 : (flag ? 1 : 0);
  return glr::queue_on() ? 1 : 0;
}
int gl_wide_queue_length(void) { return static_cast<int>(glr::wd.queue.size()); }
// Reports the storage held, not the floats in use, so it stays high after a flush.
size_t gl_wide_queue_pool_floats(void) { return glr::wd.pool.size(); }
}

namespace {
uint64_t g_wide_target_allocations = 0;
}

// Builds colour, depth-stencil and framebuffer at the current wide width and clears them. Returns
// 1 with the names set, or 0 with the three outputs at zero and the partial objects deleted.
int gl_create_scaled_wide_target(int scale, unsigned* texture, unsigned* rb, unsigned* fbo) {
  using namespace glr;
  *texture = *rb = *fbo = 0;
  const int w = scale * wd.w, h = scale * 512;
  if (scale <= 0 || w <= 0) return 0;
  // Old errors are discarded so that the check below sees only this allocation.
  drain_errors();
  GLuint r = 0;
  const GLuint tex = gl_create_texture_2d(GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE);
  gl.glGenRenderbuffers(1, &r);
  gl.glBindRenderbuffer(GL_RENDERBUFFER, r);
  gl.glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, w, h);
  gl.glBindRenderbuffer(GL_RENDERBUFFER, 0);
  GLuint f = 0;
  if (gl.glGetError() == GL_NO_ERROR) {
    gl.glGenFramebuffers(1, &f);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, f);
    gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
    gl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, r);
    const GLenum status = gl.glCheckFramebufferStatus(GL_FRAMEBUFFER);
    if (status == GL_FRAMEBUFFER_COMPLETE) {
      // Transparent black, depth 1, stencil 0.
      gl.glViewport(0, 0, w, h);
      gl.glDisable(GL_SCISSOR_TEST);
      gl.glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
      gl.glClearColor(0, 0, 0, 0);
      // glClear obeys the stencil, colour and depth write masks, so each is opened before the
      // clear.
      gl.glStencilMask(0xFF);
      gl.glClearStencil(0);
      gl.glDepthMask(GL_TRUE);
      gl.glClearDepth(1.0);
      gl.glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    } else {
      std::printf("tarnwheel: GL FBO incomplete (0x%X)\n", status);
      std::fflush(stdout);
      gl.glDeleteFramebuffers(1, &f);
      f = 0;
    }
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  }
  if (!f) {
    gl.glDeleteTextures(1, &tex);
    gl.glDeleteRenderbuffers(1, &r);
    drain_errors();
    return 0;
  }
  *texture = tex;
  *rb = r;
  *fbo = f;
  ++g_wide_target_allocations;
  return 1;
}

uint64_t gl_scaled_wide_target_allocations(void) { return g_wide_target_allocations; }
