// Frame generation on the render thread: the executor records every record
// into the command list of the display buffer being drawn, decides at each
// present record whether to hold the real frame back, and the ring's timer
// shows generated frames between it and the previous one.
//
// A held real frame is rendered by its own present record with the swap
// replaced by a capture of the drawable; showing it blits the capture to the
// window and swaps. A generated frame replays the newest command list with
// its primitives moved towards the fraction between the last two lists,
// into the scaled VRAM, presents it with the held present record, and puts
// the displayed buffer's pixels, depth and stencil back from the hold targets.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gl/frame_cost.h"
#include "gl/framegen_control.h"
#include "gl/gl_framegen.h"
#include "gl/gl_framegen_depth.h"
#include "gl/gl_coherence_internal.h"
#include "gl/gl_internal.h"
#include "gl/gl_present.h"
#include "gl/gl_present_wide.h"
#include "gl/gl_rt.h"
#include "gl/gl_rt_internal.h"
#include "gl/gl_rt_present.h"
#include "gl/gl_rt_ring.h"
#include "gl/gl_scale_switch.h"
#include "gl/gl_tiles.h"
#include "gl/gl_wide.h"
#include "gpu/renderer.h"
#include "hd/hd_textures.h"
#include "platform/sdl/sdl_host.h"

using glr::g;

namespace {

std::atomic<bool> g_guest_late{false};

struct Held {
  uint8_t* record = nullptr;
  uint32_t bytes = 0, capacity = 0;
  int16_t opcode = 0;
  bool pending = false;  // a held real frame still has to be shown
  unsigned texture = 0;
  int w = 0, h = 0;
  unsigned fbo = 0;
  uint64_t deadline = 0;  // advanced by the present period at every held present
};

struct State {
  FrameGenLists lists;
  FgSchedule schedule;
  Held held;
  bool replaying = false;
  bool lists_ready = false;
  int method = -1;
  const char* last_dynres = nullptr;
  uint64_t plans = 0, held_shown = 0, generated = 0;
  // The start states a generated frame's replays restored (the last one's
  // texture state and batch vertices as the renderer then held them).
  uint64_t list_restores = 0;
  uint32_t restored_texture[3] = {};
  int32_t restored_batch_vertices = 0;
  double last_gen_s = 0;
  // Tests: the next generated frame is read back, with the real frames shown
  // before and after it.
  std::atomic<bool> grab_next{false};
  std::vector<uint8_t> grab;
  int grab_w = 0, grab_h = 0;
  std::vector<uint8_t> real_last, real_before, real_after;
  std::atomic<uint32_t> grab_arm{0};  // counts the requests
  uint32_t real_last_arm = 0;        // the request the last read real frame belongs to
  int real_last_list = -1;            // and the list it was presented from
};

State st;

// GPU time of generated frames: up to four timer queries in flight, read
// back once their results are available.
struct GenTimer {
  GLuint q[4] = {};
  uint64_t begun = 0, read = 0;
  int available = -1;  // -1 undecided
  bool running = false;
  double last_gpu_s = -1;  // the newest result (-1: none yet)
} gen_timer;

bool gen_timer_usable() {
  if (gen_timer.available < 0) {
    gen_timer.available = gl.glGenQueries && gl.glBeginQuery && gl.glEndQuery && gl.glGetQueryObjectui64v &&
                          gl.glDeleteQueries;
    if (gen_timer.available) gl.glGenQueries(4, gen_timer.q);
  }
  return gen_timer.available == 1;
}

void gen_timer_begin() {
  if (!gen_timer_usable() || gen_timer.begun - gen_timer.read >= 4) return;
  gl.glBeginQuery(GL_TIME_ELAPSED, gen_timer.q[gen_timer.begun % 4]);
  gen_timer.running = true;
}

void gen_timer_end() {
  if (!gen_timer.running) return;
  gl.glEndQuery(GL_TIME_ELAPSED);
  gen_timer.running = false;
  ++gen_timer.begun;
}

// Finished generation queries feed the frame-generation cost totals.
void gen_timer_collect() {
  while (gen_timer.available == 1 && gen_timer.read < gen_timer.begun) {
    const GLuint q = gen_timer.q[gen_timer.read % 4];
    GLuint64 ready = 0, ns = 0;
    gl.glGetQueryObjectui64v(q, GL_QUERY_RESULT_AVAILABLE, &ready);
    if (!ready) break;
    gl.glGetQueryObjectui64v(q, GL_QUERY_RESULT, &ns);
    ++gen_timer.read;
    gen_timer.last_gpu_s = static_cast<double>(ns) * 1e-9;
    framegen_add_gpu_timer(1, 1, ns);
  }
}

void gen_timer_release() {
  if (gen_timer.available == 1) {
    gen_timer_end();
    gl.glDeleteQueries(4, gen_timer.q);
  }
  gen_timer = GenTimer{};
}

int32_t current_area[4] = {0, 0, 1023, 511};

// The renderer's draw state as the 30 values the lists keep.
void seed_lists() {
  int32_t v[kFgSnapCount] = {};
  v[kFgSnapSemiEnable] = g.semi_enable;
  v[kFgSnapSemiMode] = g.semi_mode;
  v[kFgSnapMaskSet] = g.mask_set;
  v[kFgSnapMaskCheck] = g.mask_check;
  const uint32_t w = g.texture_window;
  v[kFgSnapWindowMaskX] = static_cast<int32_t>(w & 31);
  v[kFgSnapWindowMaskY] = static_cast<int32_t>((w >> 5) & 31);
  v[kFgSnapWindowOffsetX] = static_cast<int32_t>((w >> 10) & 31);
  v[kFgSnapWindowOffsetY] = static_cast<int32_t>((w >> 15) & 31);
  // The sprite colour as its record carries it (8 bits; the GL state keeps 5).
  v[kFgSnapSpriteR] = g.tint_r;
  v[kFgSnapSpriteG] = g.tint_g;
  v[kFgSnapSpriteB] = g.tint_b;
  v[kFgSnapSpriteRaw] = g.raw;
  v[kFgSnapAreaX1] = g.area_l;
  v[kFgSnapAreaY1] = g.area_t;
  v[kFgSnapAreaX2] = g.area_r;
  v[kFgSnapAreaY2] = g.area_b;
  v[kFgSnapOffsetX] = g.offset_x;
  v[kFgSnapOffsetY] = g.offset_y;
  v[kFgSnapWideSelected] = glr::gl_wide_selected();
  v[kFgSnapWideKey] = glr::gl_wide_key();
  v[kFgSnapWideWidth] = glr::gl_wide_width();
  v[kFgSnapWideMargin] = glr::gl_wide_margin();
  v[kFgSnapDither] = g.dither;
  glr::gl_wide_display_values(v + kFgSnapWideDisplay);
  v[kFgSnapTexpage] = static_cast<int32_t>(g.texpage);
  v[kFgSnapClutX] = static_cast<int32_t>(g.clut_x);
  v[kFgSnapClutY] = static_cast<int32_t>(g.clut_y);
  fg_lists_seed_state(&st.lists, v);
}

void ensure_lists() {
  if (!st.lists_ready) {
    fg_lists_reset(&st.lists);
    seed_lists();
    fg_schedule_reset(&st.schedule);
    st.lists_ready = true;
  }
}

uint64_t producer_wait_ns() {
  RenderThreadStats rs{};
  render_thread_get_stats(&rs);
  return rs.backpressure_ns + rs.ring_full_ns;
}

bool window_size(int* w, int* h) {
  *w = *h = 0;
  SDL_Window* win = gl_present_render_window();
  return win && sdl_host_window_size_in_pixels(win, w, h) && *w > 0 && *h > 0;
}

void blit_all(GLuint src, GLuint dst, int sx, int sy, int dx, int dy, int w, int h) {
  present_blit_fbo_rect(src, dst, sx, sy, dx, dy, w, h,
                        GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
}

// Where a display list's picture is drawn: the scaled VRAM target, or in
// high-resolution-window mode the tile holding its columns (drawn at the
// display scale), from which the real frame was presented too. With the
// renderer's tile drawing off the picture is drawn into the 1x surface,
// and the real present shows it from the tile after copying the display
// area there (scaled up): `shown` is that tile.
struct DisplaySurface {
  GLuint fbo = 0, texture = 0;
  const HiresTile* tile = nullptr;   // drawn into
  const HiresTile* shown = nullptr;  // shown from after a copy of the 1x picture
  int x = 0;      // the display's first column in the surface
  int scale = 1;  // pixels per native pixel
  float tex_w = 0, tex_h = 0;  // the texture in native pixels
  // The tile whose pixels the generated frame changes (drawn into or
  // shown from).
  const HiresTile* changed() const { return tile ? tile : shown; }
};

// The display area inside VRAM (columns and rows past the edge cut off).
FgRect clipped(FgRect r) {
  return FgRect{r.x, r.y, r.x + r.w > 1024 ? 1024 - r.x : r.w, r.y + r.h > 512 ? 512 - r.y : r.h};
}

// The existing tile holding columns [x0, x1) (none is made here).
const HiresTile* tile_holding(int x0, int x1) {
  for (int i = 0; const HiresTile* t = present_hires_tile(i); ++i)
    if (t->x0 <= x0 && t->x1 >= x1) return t;
  return nullptr;
}

DisplaySurface tile_surface(const HiresTile* t, int x) {
  return DisplaySurface{t->fbo, t->texture, t, nullptr, x - t->x0, g.display_scale,
                        static_cast<float>(t->x1 - t->x0), 512.f};
}

// False when tiles hold the display pictures but no single one holds this
// display's columns, or they wrap past column 1023 (it is then shown from
// the 1x surface, which a replay into the tiles does not draw at the display
// scale).
bool display_surface(FgRect r, DisplaySurface* d) {
  const bool in_vram = r.x >= 0 && r.w > 0 && r.x + r.w <= 1024;
  if (!gl_hr_windows_active()) {
    const int s = g.scale, alloc = std::max(s, dynres_allocated_scale());
    *d = DisplaySurface{g.vram_target_fbo, g.vram_target_texture, nullptr, nullptr, r.x, s, 1024.f * alloc / s,
                        512.f * alloc / s};
    if (g.windowed && in_vram) d->shown = tile_holding(r.x, r.x + r.w);
    return true;
  }
  const HiresTile* t = in_vram ? gl_hr_window_holding(r.x, r.x + r.w) : nullptr;
  if (!t) return false;
  *d = tile_surface(t, r.x);
  return true;
}

// A copy of the displayed picture of the held list: depth reprojection warps
// it, the replay draws over it.
void save_displayed(int list, FgRect key) {
  const FgRect r = clipped(key);
  DisplaySurface d;
  if (list < 0 || r.w <= 0 || r.h <= 0 || !display_surface(key, &d)) return;
  const int s = d.scale;
  framegen_depth_save_picture(list, d.fbo, d.x * s, r.y * s, r.w * s, r.h * s);
}

// A native-wide list's picture is its wide surface's rows.
struct WideView {
  GLuint fbo = 0;
  int scale = 0, width = 0, margin = 0, rows = 0;
};
bool wide_view(FgRect r, WideView* v) {
  v->width = glr::gl_wide_width();
  v->margin = glr::gl_wide_margin();
  v->rows = r.y + r.h > 512 ? 512 - r.y : r.h;
  return v->width > 0 && v->rows > 0 &&
         glr::gl_wide_slot_surface(glr::gl_wide_slot_of_key(r.x), &v->fbo, nullptr, nullptr, &v->scale, nullptr) &&
         v->fbo && v->scale > 0;
}
void save_wide_displayed(int list, FgRect r) {
  WideView v;
  if (list >= 0 && wide_view(r, &v))
    framegen_depth_save_picture(list, v.fbo, 0, r.y * v.scale, v.width * v.scale, v.rows * v.scale);
}

// Runs a replayed record's operation (not the executor's frame timing or
// recorder: the generated frame is timed on its own).
void replay_sink(void*, int16_t opcode, uint16_t flags, const void* payload, uint32_t bytes) {
  RingRecordHeader h{};
  h.opcode = opcode;
  h.flags = flags;
  h.payload_bytes = bytes;
  gl_run_record(&h, const_cast<void*>(payload));
  // A restore ends with the batch reset: inside a generated frame (not the
  // live state put back after it) it restored a list's start state.
  if (opcode == kFgOpBatchReset && glr::coh.gl_only) {
    ++st.list_restores;
    gl_texture_state(st.restored_texture);
    int u = 0, t = 0;
    gl_batch_counts(&u, &t);
    st.restored_batch_vertices = u + t;
  }
}

// The draw state as it stood before the replay: the recorder's values, and
// its copies of the records the values do not hold (perspective hints, the
// widescreen copies). The replay drew on the GL surfaces only; the restored
// settings reach the software rasteriser too, the per-primitive hints do not
// (it has used its own already).
void restore_state() {
  glr::coh.gl_only = 0;
  framegen_restore_draw_state(st.lists.state, 1, replay_sink, nullptr);
  glr::coh.gl_only = 1;
  for (int k = 0; k < 12; ++k) {
    const int16_t op = st.lists.state_op[k];
    if (!st.lists.state_bytes[k] || !(op == 6 || op == 33 || op == 39)) continue;
    replay_sink(nullptr, st.lists.state_op[k], st.lists.state_flags[k], st.lists.state_payload[k],
                st.lists.state_bytes[k]);
  }
  glr::coh.gl_only = 0;
}

// Tests: reads the held real frame (RGBA, bottom row first).
void read_held(std::vector<uint8_t>* out) {
  if (!st.held.fbo) gl.glGenFramebuffers(1, &st.held.fbo);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, st.held.fbo);
  gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, st.held.texture, 0);
  out->assign(size_t(st.held.w) * st.held.h * 4, 0);
  gl.glReadPixels(0, 0, st.held.w, st.held.h, GL_RGBA, GL_UNSIGNED_BYTE, out->data());
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Tests: reads the captured generated frame (RGBA, bottom row first), then
// shows it as the swap would have.
void grab_capture() {
  unsigned tex = 0;
  int w = 0, h = 0;
  if (!present_capture_take(&tex, &w, &h)) return;
  GLuint fbo = 0;
  gl.glGenFramebuffers(1, &fbo);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
  st.grab.assign(size_t(w) * h * 4, 0);
  gl.glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, st.grab.data());
  st.grab_w = w;
  st.grab_h = h;
  st.real_before = st.real_last;
  st.grab_next = false;
  gl_blit_rect(fbo, 0, 0, 0, 0, 0, w, h);
  gl.glDeleteFramebuffers(1, &fbo);
  gl_swap_buffers();
}

// Puts a native-wide picture's centre columns from its wide surface into
// the display area of the surface the present composes the centre from
// (the scaled VRAM, or the tile holding the columns).
void wide_centre_to_display(const WideView& v, FgRect r, int centre, const DisplaySurface& ds) {
  const int gs = ds.scale, S = v.scale;
  gl.glDisable(GL_SCISSOR_TEST);
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, v.fbo);
  gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, ds.fbo);
  gl.glBlitFramebuffer(v.margin * S, r.y * S, (v.margin + centre) * S, (r.y + v.rows) * S, ds.x * gs, r.y * gs,
                       (ds.x + centre) * gs, (r.y + v.rows) * gs, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// The centre columns of a native-wide list: within its surface's centre,
// VRAM and the display width.
int wide_centre(const WideView& v, FgRect r, int display_w) {
  return std::min({v.width - 2 * v.margin, 1024 - r.x, display_w});
}

// Warps a native-wide list inside its wide surface (its display origin at
// the margin) and puts the warped centre columns into the display area the
// present composes the centre from (VRAM, or the tile holding it). Only the
// warp runs there: the executor's corrections cannot be confined to the
// wide surface.
bool warp_wide(double f, const FrameGenList& older, const FrameGenList& newer, int display_w,
               const DisplaySurface& ds) {
  const FrameGenLists& l = st.lists;
  const FgRect r = newer.rect;
  WideView v;
  if (!wide_view(r, &v)) return false;
  const int centre = wide_centre(v, r, display_w), S = v.scale;
  if (centre <= 0) return false;
  if (!framegen_depth_generate(&older, l.held_a, &newer, l.held_b, f, v.fbo, 0, r.y * S, v.width, v.rows, v.margin,
                               v.margin, S, nullptr, nullptr))
    return false;
  wide_centre_to_display(v, r, centre, ds);
  return true;
}

// The replay of a native-wide list draws over the saved copy of its held
// picture: the wide surface's rows, and the centre in the display area
// where the present composes it from there.
void wide_saved_under_replay(int list, FgRect r, int display_w, const DisplaySurface& ds) {
  WideView v;
  if (list < 0 || !wide_view(r, &v) ||
      !framegen_depth_copy_saved(list, v.fbo, 0, r.y * v.scale, v.width * v.scale, v.rows * v.scale))
    return;
  const int centre = wide_centre(v, r, display_w);
  if (centre > 0 && glr::gl_wide_centre_from_vram()) wide_centre_to_display(v, r, centre, ds);
}

// Draws and presents one generated frame at fraction f; false when nothing
// could be shown for this deadline. The displayed buffer (and a native-wide
// display's side surface) is kept in the hold targets meanwhile and put
// back afterwards. In high-resolution-window mode the frame is drawn into
// and shown from the tile holding the display, whose displayed rows are
// kept at the tile's size as well: the replay draws into the 1x surface
// and the tiles alike, and neither may keep its pixels. A native-wide
// display's side surface is drawn at its own scale (the display scale
// beside tiles) and its centre is composed from the tile; with the
// renderer's tile drawing off the picture is drawn at 1x and shown, as the
// real present shows it, from the tile after a copy of the display area.
bool render_generated(double f) {
  FrameGenLists& l = st.lists;
  if (l.held_a < 0 || l.held_b < 0) {
    std::snprintf(st.schedule.reason, sizeof st.schedule.reason, "no held lists");
    return false;
  }
  const FrameGenList& older = l.list[l.held_a];
  const FrameGenList& newer = l.list[l.held_b];
  if (!older.valid || !newer.valid || older.rect.w != newer.rect.w || older.rect.h != newer.rect.h ||
      older.wide != newer.wide) {
    std::snprintf(st.schedule.reason, sizeof st.schedule.reason, "lists differ");
    return false;
  }
  // A 24-bit picture is shown from the CPU copy; the GL surfaces do not
  // hold it.
  if (gl_depth24_active()) {
    std::snprintf(st.schedule.reason, sizeof st.schedule.reason, "24-bit display");
    return false;
  }
  GLuint wide_fbo = 0;
  int wide_scale = 0, wide_alloc = 0;
  if (newer.wide) {
    GLuint tex = 0, rb = 0;
    if (!glr::gl_wide_slot_surface(glr::gl_wide_slot_of_key(newer.rect.x), &wide_fbo, &tex, &rb, &wide_scale,
                                   &wide_alloc) ||
        wide_scale > glr::gl_draw_scale() || glr::gl_wide_width() <= 0) {
      std::snprintf(st.schedule.reason, sizeof st.schedule.reason, "wide surface lost");
      return false;
    }
  }
  glr::flush_all(121);
  const int s = g.scale;
  const FgRect r = clipped(newer.rect);
  const int x = r.x * s, y = r.y * s, w = r.w * s, h = r.h * s;
  if (r.w <= 0 || r.h <= 0) return false;
  // The surface the generated picture is drawn into and shown from (a
  // native-wide list: where its centre is composed from).
  DisplaySurface ds;
  if (!display_surface(newer.rect, &ds)) {
    std::snprintf(st.schedule.reason, sizeof st.schedule.reason, "display in no single high-resolution window");
    return false;
  }
  if (!framegen_ensure_hold_targets(newer.wide ? wide_scale : 0)) return false;
  const GLuint hold = framegen_hold_target_fbo(0), hold_wide = framegen_hold_target_fbo(1);
  // The changed tile's displayed rows over its whole width (all its rows
  // for a native-wide list: the composition copies whole columns into the
  // tile while the renderer does not draw there).
  const HiresTile* tile = ds.changed();
  const int d = ds.scale, td = g.display_scale, tile_w = tile ? (tile->x1 - tile->x0) * td : 0;
  const int ty = newer.wide ? 0 : r.y * td, th = newer.wide ? 512 * td : r.h * td;
  const GLuint hold_tile = tile ? framegen_ensure_tile_hold_target(tile_w, 512 * td) : 0;
  if (tile && !hold_tile) {
    std::snprintf(st.schedule.reason, sizeof st.schedule.reason, "no hold target for the high-resolution window");
    return false;
  }
  const int ww = glr::gl_wide_width() * wide_scale, wh = 512 * wide_scale;
  blit_all(g.vram_target_fbo, hold, x, y, x, y, w, h);
  if (wide_fbo) blit_all(wide_fbo, hold_wide, 0, 0, 0, 0, ww, wh);
  if (hold_tile) blit_all(tile->fbo, hold_tile, 0, ty, 0, ty, tile_w, th);
  hd_set_dump_suppressed(1);
  st.replaying = true;
  // The replay's textured draws load CLUTs of their own; the real stream
  // goes on from the cache it had.
  const glr::ClutCacheState clut = glr::clut_cache_state();
  // The CPU copy (the guest's VRAM) never sees a generated frame.
  glr::coh.gl_only = 1;
  // Depth reprojection draws the picture and replays only corrections (a
  // native-wide list is warped in its wide surface); without it (or when it
  // cannot run) the list is replayed with moved vertices.
  const int gx = ds.x * d, gy = r.y * d;
  bool warped = false;
  if (framegen_method_reprojection())
    warped = newer.wide ? warp_wide(f, older, newer, r.w, ds)
                        : framegen_depth_generate(&older, l.held_a, &newer, l.held_b, f, ds.fbo, gx, gy, r.w, r.h,
                                                  0, 0, d, replay_sink, nullptr) != 0;
  if (!warped) {
    // The replay draws over the held picture (depth reprojection has put
    // it, or the parts its warp could not move, in place already).
    if (!framegen_method_reprojection()) {
      if (newer.wide)
        wide_saved_under_replay(l.held_b, r, r.w, ds);
      else
        framegen_depth_copy_saved(l.held_b, ds.fbo, gx, gy, r.w * d, r.h * d);
    }
    framegen_render_replay_frame(&older, &newer, f, wide_fbo, newer.wide ? 1 : 0, replay_sink, nullptr);
  }
  restore_state();
  glr::flush_all(122);
  glr::clut_cache_restore(clut);
  // The replayed draws reach the tiles and the wide surface through the
  // wide queue.
  if (ds.tile || wide_fbo) glr::gl_flush_wide_queue();
  st.replaying = false;
  hd_set_dump_suppressed(0);
  gen_timer_end();
  // Tests: the grabbed generated frame is one whose older real frame was
  // read back as it was shown.
  const bool grab = st.grab_next && st.real_last_arm == st.grab_arm.load() && st.real_last_list == l.held_a;
  if (grab) {
    // The capture of the generated frame reuses the held frame's texture:
    // the held real frame is read first and put back afterwards.
    read_held(&st.real_after);
    present_set_capture_instead_of_swap(true);
  }
  // The generated picture: the display area of its surface, or a
  // native-wide list's wide surface.
  const FgPresentMode mode = framegen_present_mode(st.held.opcode, st.held.record, warped);
  bool presented = false;
  if (newer.wide) {
    GLuint wtex = 0;
    int content = 0, alloc = 0;
    const int e = glr::gl_wide_width();
    if (glr::gl_wide_slot_surface(glr::gl_wide_slot_of_key(r.x), nullptr, &wtex, nullptr, &content, &alloc) &&
        content > 0 && e > 0)
      presented = framegen_present_generated_frame(&newer, wtex, 1, 0, static_cast<float>(e) * alloc / content,
                                                   512.f * alloc / content, content, mode);
  } else {
    DisplaySurface src = ds;
    if (ds.shown) {
      present_hires_refresh(ds.shown, r.x, r.y, r.w, r.h);
      src = tile_surface(ds.shown, r.x);
    }
    presented =
        framegen_present_generated_frame(&newer, src.texture, 0, src.x, src.tex_w, src.tex_h, src.scale, mode);
  }
  if (grab) {
    present_set_capture_instead_of_swap(false);
    grab_capture();
    gl.glBindTexture(GL_TEXTURE_2D, st.held.texture);
    gl.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, st.held.w, st.held.h, GL_RGBA, GL_UNSIGNED_BYTE, st.real_after.data());
    gl.glBindTexture(GL_TEXTURE_2D, 0);
  }
  blit_all(hold, g.vram_target_fbo, x, y, x, y, w, h);
  if (wide_fbo) blit_all(hold_wide, wide_fbo, 0, 0, 0, 0, ww, wh);
  if (hold_tile) blit_all(hold_tile, tile->fbo, 0, ty, 0, ty, tile_w, th);
  invalidate_present();
  if (!presented) {
    std::snprintf(st.schedule.reason, sizeof st.schedule.reason, "generated frame not presented");
    return false;
  }
  framegen_count_frame(1);
  ++st.generated;
  return true;
}

uint64_t run_timer(uint64_t now) {
  if (!st.schedule.held) return 0;
  FgTimerIn in{now, framegen_forced() != 0, render_thread_frames_behind(), render_thread_wait_count()};
  for (;;) {
    const FgTimerOut out = fg_timer_step(&st.schedule, &in);
    switch (out.action) {
      case kFgTimerIdle: return 0;
      case kFgTimerWait: return out.deadline;
      case kFgTimerShowHeld: framegen_flush_held_frame(); return 0;
      case kFgTimerGenerate: {
        gl_frame_cost_pause();
        gen_timer_begin();
        const uint64_t t0 = render_thread_clock_ns();
        const bool shown = render_generated(out.fraction);
        gen_timer_end();
        st.last_gen_s = static_cast<double>(render_thread_clock_ns() - t0) * 1e-9;
        gl_frame_cost_resume();
        return fg_timer_generated(&st.schedule, render_thread_clock_ns(), shown);
      }
    }
  }
}

bool save_record(int16_t opcode, const void* payload, uint32_t bytes) {
  if (bytes > st.held.capacity) {
    void* p = std::realloc(st.held.record, bytes);
    if (!p) return false;
    st.held.record = static_cast<uint8_t*>(p);
    st.held.capacity = bytes;
  }
  std::memcpy(st.held.record, payload, bytes);
  st.held.bytes = bytes;
  st.held.opcode = opcode;
  return true;
}

// The present decision; true when the executor must not run the record.
bool decide_present(int16_t opcode, const void* payload, uint32_t bytes) {
  if (bytes < sizeof(glrt::PresentRecord)) return false;
  glrt::PresentRecord rec;
  std::memcpy(&rec, payload, sizeof rec);
  FgRect key{rec.args[0], rec.args[1], rec.args[2], rec.args[3]};
  const bool wide = opcode == kFgOpPresentWide;
  if (wide) {
    // The display area is the surface's centre: its width less both
    // margins (the mirror's `inner`).
    const GlWideMirror m = gl_rt_wide_state();
    const int32_t ww = m.width - 2 * m.inner;
    key = FgRect{rec.args[0], rec.args[1], ww < 1 ? 320 : ww, rec.args[2]};
  }
  FrameGenLists& l = st.lists;
  if (l.invalid) {
    for (FrameGenList& list : l.list) list.valid = false;
    fg_schedule_restart(&st.schedule);
    l.invalid = false;
  }
  fg_note_display(&l, key);
  if (wide) {
    l.wide_key = key;
    l.wide_key_valid = true;
  } else if (l.wide_key_valid && l.wide_key.x == key.x && l.wide_key.y == key.y) {
    l.wide_key_valid = false;
  }
  FgPresentIn in{};
  in.now_ns = render_thread_clock_ns();
  in.guest_late = g_guest_late.exchange(false, std::memory_order_acq_rel);
  in.key = key;
  FgDecision d = fg_present_begin(&st.schedule, &in);
  if (d.action == kFgDrop) return true;
  if (d.flush_held_first) framegen_flush_held_frame();
  if (d.new_position) {
    int entry = -1;
    for (int i = 0; i < l.rect_count; ++i)
      if (l.rects[i].x == key.x && l.rects[i].y == key.y) entry = i;
    if (entry >= 0 && entry == l.drawing) framegen_finish_frame_list();
  }
  framegen_rates(&in.display_hz, &in.guest_hz);
  in.method = framegen_method_reprojection() ? 1 : 0;
  in.forced = framegen_forced() != 0;
  gen_timer_collect();
  in.last_gen_gpu_s = gen_timer.last_gpu_s >= 0 ? gen_timer.last_gpu_s : st.last_gen_s;
  in.producer_wait_ns = producer_wait_ns();
  in.present_skipped = render_thread_frames_behind() >= 2;
  double cpu_s = 0, gpu_s = 0;
  gl_frame_cost_averages(&cpu_s, &gpu_s);
  in.cpu_avg_s = cpu_s;
  const uint64_t swaps = gl_swap_count();
  in.swap_avg_s = swaps ? static_cast<double>(gl_swap_ns_total()) * 1e-9 / static_cast<double>(swaps) : 0;
  in.gen_cost_s = st.last_gen_s;
  in.hold_until_ns = framegen_hold_until_ns();
  const char* why = framegen_hold_reason();
  in.dynres_reason = why != st.last_dynres ? why : nullptr;
  st.last_dynres = why;
  in.older = l.older >= 0 ? &l.list[l.older] : nullptr;
  in.newer = l.newer >= 0 ? &l.list[l.newer] : nullptr;
  if (in.newer && (in.newer->rect.x != key.x || in.newer->rect.y != key.y)) {
    in.newer = nullptr;
    in.newer_elsewhere = true;
  }
  d = fg_present_plan(&st.schedule, &in);
  if (d.action != kFgHold) return false;
  // The replay method: the camera motion between the two lists.
  if (in.method == 0 && !framegen_camera_plan(in.older, in.newer, d.n, st.schedule.reason, sizeof st.schedule.reason)) {
    fg_plan_end(&st.schedule);
    ++st.schedule.not_planned;
    return false;
  }
  if (!save_record(opcode, payload, bytes)) {
    fg_plan_end(&st.schedule);
    return false;
  }
  // Render the real frame into the capture instead of the window.
  present_set_capture_instead_of_swap(true);
  present_execute_queued_frame(opcode, payload);
  present_set_capture_instead_of_swap(false);
  unsigned tex = 0;
  int cw = 0, ch = 0;
  if (!present_capture_take(&tex, &cw, &ch)) {
    fg_plan_end(&st.schedule);  // presented normally (or not at all: unchanged)
    return true;
  }
  st.held.texture = tex;
  st.held.w = cw;
  st.held.h = ch;
  st.held.pending = true;
  // The displayed picture of the held frame: the warp moves it, and the
  // replay draws over it (the buffer itself may be drawn into meanwhile).
  if (wide)
    save_wide_displayed(l.newer, key);
  else
    save_displayed(l.newer, key);
  l.held_a = l.older;
  l.held_b = l.newer;
  st.schedule.wait_count = render_thread_wait_count();
  ++st.plans;
  const uint64_t next = run_timer(in.now_ns);
  if (next) render_thread_schedule_timer(next);
  return true;
}

}  // namespace

bool gl_framegen_before_record(int16_t opcode, uint16_t flags, const void* payload, uint32_t bytes) {
  if (st.replaying) return false;
  if (!framegen_enabled()) {
    if (st.held.pending) framegen_flush_held_frame();
    return false;
  }
  ensure_lists();
  if (opcode == kFgOpDrawArea && bytes >= 16) std::memcpy(current_area, payload, 16);
  if (opcode == kFgOpPresent || opcode == kFgOpPresentWide) return decide_present(opcode, payload, bytes);
  st.lists.scale = g.scale;
  st.lists.wide_width = glr::gl_wide_width();
  st.lists.wide_margin = glr::gl_wide_margin();
  fg_record(&st.lists, opcode, flags, payload, bytes, current_area);
  if (st.lists.flush_request) {
    st.lists.flush_request = false;
    framegen_flush_held_frame();
  }
  return false;
}

void framegen_flush_held_frame(void) {
  fg_plan_end(&st.schedule);
  const int shown_list = st.lists.held_b;
  st.lists.held_a = st.lists.held_b = -1;
  if (!st.held.pending) return;
  st.held.pending = false;
  if (!st.held.fbo) gl.glGenFramebuffers(1, &st.held.fbo);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, st.held.fbo);
  gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, st.held.texture, 0);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  int ww = 0, wh = 0;
  if (!window_size(&ww, &wh)) {
    ww = st.held.w;
    wh = st.held.h;
  }
  if (ww != st.held.w || wh != st.held.h) {
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    gl.glDisable(GL_SCISSOR_TEST);
    gl.glViewport(0, 0, ww, wh);
    gl.glClearColor(0, 0, 0, 1);
    gl.glClear(GL_COLOR_BUFFER_BIT);
  }
  if (st.grab_next) {
    // Tests: the real frame before the grabbed one.
    read_held(&st.real_last);
    st.real_last_arm = st.grab_arm.load();
    st.real_last_list = shown_list;
  }
  gl_blit_rect(st.held.fbo, 0, 0, 0, 0, 0, st.held.w, st.held.h);
  gl_swap_buffers();
  framegen_count_frame(0);
  ++st.held_shown;
  st.held.deadline = framegen_advance_deadline(st.held.deadline, render_thread_clock_ns(), st.schedule.period);
}

void framegen_backoff_note(const char* reason) {
  fg_backoff_note(&st.schedule, framegen_method_reprojection() ? 1 : 0,
                  static_cast<double>(render_thread_clock_ns()) * 1e-9, reason);
}

void gl_framegen_context_release(void) {
  if (st.held.pending) framegen_flush_held_frame();
  gen_timer_release();
  st.lists.invalid = true;
}

void gl_framegen_release_gl_objects(void) {
  st.held.pending = false;
  if (st.held.fbo) gl.glDeleteFramebuffers(1, &st.held.fbo);
  st.held.fbo = 0;
  st.held.texture = 0;  // the present's capture texture, deleted with the present's objects
  gen_timer_release();
  framegen_release_hold_targets();
  framegen_release_reprojection();
  st.lists.invalid = true;
}

void gl_framegen_note_guest_late(void) { g_guest_late.store(true, std::memory_order_release); }

void gl_framegen_reset(void) {
  if (st.lists_ready) {
    fg_lists_reset(&st.lists);
    seed_lists();
  }
  fg_schedule_reset(&st.schedule);
  st.held.pending = false;
  st.replaying = false;
  st.plans = st.held_shown = st.generated = st.list_restores = 0;
}

GlFramegenCounters gl_framegen_counters(void) {
  return GlFramegenCounters{st.generated,           st.held_shown,
                            st.schedule.dropped,    st.plans,
                            st.schedule.not_planned, st.schedule.guest_late,
                            st.schedule.guest_late_ignored,
                            st.list_restores,
                            {st.restored_texture[0], st.restored_texture[1], st.restored_texture[2]},
                            st.restored_batch_vertices};
}

void gl_framegen_last_reason(char* out, size_t size) {
  if (size) std::snprintf(out, size, "%s", st.schedule.reason);
}

uint64_t gl_render_thread_timer(void*, uint64_t now_ns) { return run_timer(now_ns); }

void gl_framegen_test_grab_next(void) {
  st.grab_arm.fetch_add(1);
  st.grab_next = true;
}

FrameGenLists* gl_framegen_lists(void) {
  ensure_lists();
  return &st.lists;
}

bool gl_framegen_test_grabbed_reals(std::vector<uint8_t>* before, std::vector<uint8_t>* after) {
  if (st.grab_next || st.real_before.empty() || st.real_after.empty()) return false;
  *before = st.real_before;
  *after = st.real_after;
  return true;
}

bool gl_framegen_test_grabbed(std::vector<uint8_t>* rgba, int* w, int* h) {
  if (st.grab_next || st.grab.empty()) return false;
  *rgba = st.grab;
  *w = st.grab_w;
  *h = st.grab_h;
  return true;
}
