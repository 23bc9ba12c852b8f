// The render thread's side of native-wide drawing.
//
// Emulation thread: the producer-side mirror of the wide surfaces (which
// surfaces the render thread will have, and whether one is selected, once
// it has run the queued records), the classification flags of every draw
// record, and the widescreen state record sent whenever the triple the
// wide drawing reads (flat backdrop, local viewport width, background tags)
// changes.
//
// Render thread: the copies that record carries, and the classification of
// the record being run. The direct operations read these through the
// gl_rt_* readers, so the render thread never asks the widescreen
// subsystem, whose state belongs to the emulation thread.
#include <algorithm>
#include <cstring>

#include "gl/gl_internal.h"
#include "gl/gl_rt_internal.h"
#include "gl/gl_settings.h"
#include "gl/gl_wide.h"
#include "gte/widescreen.h"

using glr::g;
using glrt::s;

namespace {

// The producer is running ahead of the render thread: answers and
// decisions come from the mirror.
bool threaded_producer() { return s.running && !render_thread_is_current() && !render_thread_sync_held(); }

// Whether the render thread will have a surface for key after it runs the
// record being written; a missing one is predicted made in the first free
// entry, as the surface pool makes it. The size check is the pool's: the
// GL texture limit (lowered by PSX_GL_MAX_DIM) against the reported scale.
bool predict_surface(int32_t key) {
  if (!g.ready || s.wide_w <= 0) return false;
  for (int32_t k : s.wide_keys)
    if (k >= 0 && k == key) return true;
  const int64_t sc = std::max(s.scale, 1);
  if (g.gpu_limit > 0 && (static_cast<int64_t>(s.wide_w) * sc > g.gpu_limit || 512 * sc > g.gpu_limit))
    return false;
  for (int32_t& k : s.wide_keys) {
    if (k < 0) {
      k = key;
      return true;
    }
  }
  return false;
}

}  // namespace

namespace glrt {

void take_wide_mirror() {
  s.wide_w = std::max(glr::gl_wide_width(), 0);
  s.wide_inner = s.wide_w > 0 ? glr::gl_wide_margin() : 0;
  s.wide_selected = glr::gl_wide_selected();
  for (int i = 0; i < 4; ++i) s.wide_keys[i] = glr::gl_wide_slot_key(i);
}

void mirror_set_wide_size(int32_t width, int32_t inner) {
  if (!threaded_producer() || !g.ready) return;
  if (width <= 0 || width != s.wide_w) {
    for (int32_t& k : s.wide_keys) k = -1;
    s.wide_selected = 0;
  }
  s.wide_w = std::max(width, 0);
  s.wide_inner = width > 0 ? inner : 0;
}

void mirror_select_wide(int32_t key) {
  if (!threaded_producer()) return;
  s.wide_selected = predict_surface(key) ? 1 : 0;
}

void mirror_deselect_wide() {
  if (threaded_producer()) s.wide_selected = 0;
}

void mirror_wide_fill(int32_t key, bool margins) {
  if (!threaded_producer() || !g.ready || gl_get_ws_ablate() == 1 || s.wide_w <= 0) return;
  if (margins && s.wide_inner <= 0) return;
  predict_surface(key);
}

uint16_t draw_flags() {
  if (s.wide_w <= 0 || !s.stretch_on) return 0;
  if (s.stretch_mode) return static_cast<uint16_t>(1 + 4 * (ws_classify_primitive() & 3));
  return ws_current_packet_hud_tagged() ? 3 : 1;
}

void send_widescreen_state() {
  const int32_t now[3] = {psx_gpu_nw_flat_backdrop() ? 1 : 0, ws_local_viewport_width(),
                          ws_background_tags_active() ? 1 : 0};
  if (std::memcmp(now, s.ws_sent, sizeof now) == 0) return;
  void* p = render_thread_ring_alloc(kOpWideState, 0, sizeof now);
  if (!p) return;  // not sent: tried again at the next record
  std::memcpy(p, now, sizeof now);
  render_thread_ring_commit();
  std::memcpy(s.ws_sent, now, sizeof now);
}

void execute_widescreen_state(const void* payload) { std::memcpy(s.ws_rt, payload, sizeof s.ws_rt); }

}  // namespace glrt

int gl_rt_flat_backdrop(void) { return render_thread_is_current() ? s.ws_rt[0] : psx_gpu_nw_flat_backdrop(); }

int32_t gl_rt_local_viewport_width(void) {
  return render_thread_is_current() ? s.ws_rt[1] : ws_local_viewport_width();
}

int gl_rt_background_tags_active(void) {
  return render_thread_is_current() ? s.ws_rt[2] : ws_background_tags_active();
}

// A record written without a classification (no wide surface, the stretch
// switch off) classifies as ordinary on the render thread.
int gl_rt_classify_primitive(void) {
  if (!render_thread_is_current()) return ws_classify_primitive();
  return (s.record_flags & 1) ? (s.record_flags >> 2) & 3 : 0;
}

int gl_rt_packet_hud_tagged(void) {
  if (!render_thread_is_current()) return ws_current_packet_hud_tagged();
  return (s.record_flags & 1) ? (s.record_flags >> 1) & 1 : 0;
}

GlWideMirror gl_rt_wide_state(void) {
  if (threaded_producer())
    return GlWideMirror{s.wide_w, s.wide_inner, s.wide_selected,
                        {s.wide_keys[0], s.wide_keys[1], s.wide_keys[2], s.wide_keys[3]}};
  GlWideMirror m{std::max(glr::gl_wide_width(), 0), 0, glr::gl_wide_selected(), {-1, -1, -1, -1}};
  m.inner = m.width > 0 ? glr::gl_wide_margin() : 0;
  for (int i = 0; i < 4; ++i) m.keys[i] = glr::gl_wide_slot_key(i);
  return m;
}

int gl_rt_wide_selected(void) { return threaded_producer() ? s.wide_selected : glr::gl_wide_selected(); }
