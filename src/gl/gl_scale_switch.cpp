/*
 * Changes the internal rendering scale while the program runs and carries the VRAM picture over.
 * Enabling builds the copy programs and a 1x texture and makes the current scale the ceiling. A
 * step is queued as a ring record for the render thread or, if that is declined, run directly;
 * both ways end in gl_switch_internal_scale. That function reduces the target to 1x, saves the
 * display and drawing rectangles at full detail, reallocates, reseeds, and puts the rectangles
 * back. A step asked for during a render pass stays pending until dynres_run_pending. The spin
 * lock covers only the statistics.
 */
#include "gl/gl_scale_switch.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gl/dynres_hooks.h"
#include "gl/gl_internal.h"
#include "gl/gl_present.h"
#include "gl/gl_settings.h"
#include "gl/gl_wide.h"
#include "gpu/display_info.h"
#include "platform/clock.h"

using glr::g;

namespace {

// Takes the first pixel of each block without averaging, so the 1x value is one that was really
// stored: at u_s 3, pixel (10, 4) reads (30, 12).
const char* const kDownCopy = R"(#version 330 core
uniform sampler2D u_hr;
uniform int u_s;
out vec4 o;
void main() { o = texelFetch(u_hr, ivec2(gl_FragCoord.xy) * u_s, 0); }
)";

// Integer division repeats each 1x pixel over its whole block: at u_s 3, columns 30 to 32 all read
// column 10.
const char* const kUpCopy = R"(#version 330 core
uniform sampler2D u_src;
uniform int u_s;
out vec4 o;
void main() { o = texelFetch(u_src, ivec2(gl_FragCoord.xy) / u_s, 0); }
)";

// The nearest old-scale pixel of the same VRAM position.
const char* const kRescale = R"(#version 330 core
uniform sampler2D u_src;
uniform int u_old;
uniform int u_new;
uniform ivec2 u_off;
uniform ivec2 u_src_off;
out vec4 o;
void main() {
  ivec2 d = ivec2(gl_FragCoord.xy) - u_off;
  ivec2 b = d / u_new;
  ivec2 r = d - b * u_new;
  o = texelFetch(u_src, u_src_off + b * u_old + (r * u_old) / u_new, 0);
}
)";

// In 1x VRAM pixels; users multiply by the old or the new scale.
struct Rect {
  int x, y, w, h;
};

struct Switch {
  // ceiling 0 means never enabled and pending 0 means nothing deferred. last_queued is the scale
  // as the requesting side knows it, which may be ahead of g.scale. alloc_scale is the size of the
  // target and can exceed g.scale when a smaller allocation was refused.
  int requested = 0, ceiling = 0, pending = 0, last_queued = 0, alloc_scale = 0;
  GLuint one_tex = 0, one_fbo = 0, down_prog = 0, up_prog = 0, rescale_prog = 0;
  GLint down_hr = -1, down_s = -1, up_src = -1, up_s = -1, rs_src = -1, rs_old = -1, rs_new = -1, rs_off = -1,
        rs_src_off = -1;
  int scratch_refused = 0;
  // -1 until the environment has been read, then 0 or 1.
  int timing = -1;
  // Display geometry of the step record being run on the render thread.
  bool step_record = false;
  int step_disabled = 0, step_x = 0, step_y = 0, step_w = 0, step_h = 0;
  std::atomic<uint8_t> lock{0};
  GlRenderStats stats{};
};
Switch w;
void (*g_display)(PsxDisplayInfo*) = nullptr;
int g_refuse_above = 0;
int g_fail_step_resources = 0;

// Guards w.stats for a few assignments at a time. It is not recursive: taking it twice on one
// thread would spin forever.
struct SpinLock {
  SpinLock() {
    while (w.lock.exchange(1, std::memory_order_acquire)) {
    }
  }
  ~SpinLock() { w.lock.store(0, std::memory_order_release); }
};

bool available() { return w.ceiling > 0 && g.ready && g.context && !g.windowed; }

PsxDisplayInfo read_display() {
  PsxDisplayInfo d{};
  // Without a display source the zeroed structure stands, and its zero width yields no display
  // rectangle.
  if (g_display) g_display(&d);
  return d;
}

bool timing_on() {
  if (w.timing < 0) {
    const char* e = std::getenv("PSX_DYNRES_TIMING");
    w.timing = e && e[0] && e[0] != '0' ? 1 : 0;
  }
  return w.timing == 1;
}

GLuint new_texture(int width, int height) {
  gl.glActiveTexture(GL_TEXTURE0);
  return glr::gl_create_texture_2d(GL_RGBA8, width, height, GL_RGBA, GL_UNSIGNED_BYTE);
}

// Batch drawing may leave scissor, blending, tests or a colour mask on, and each of them would
// clip or alter a plain copy. Texture unit 0 is left active for the caller's bind.
void full_pass_state(GLuint fbo, int width, int height, GLuint program) {
  gl.glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  gl.glViewport(0, 0, width, height);
  gl.glDisable(GL_SCISSOR_TEST);
  gl.glDisable(GL_BLEND);
  gl.glDisable(GL_STENCIL_TEST);
  gl.glDisable(GL_DEPTH_TEST);
  gl.glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  gl.glUseProgram(program);
  gl.glActiveTexture(GL_TEXTURE0);
  gl.glBindVertexArray(g.empty_vao);
}

// The two rectangles that keep full detail: the display area and the
// drawing area when it lies outside it; clipped to VRAM.
int detail_rects(Rect out[2]) {
  int n = 0;
  auto add = [&](int x, int y, int rw, int rh) {
    // Cutting off a negative edge shortens the rectangle too: x -16 with width 320 becomes x 0
    // with width 304.
    if (x < 0) rw += x, x = 0;
    if (y < 0) rh += y, y = 0;
    rw = std::min(rw, 1024 - x);
    rh = std::min(rh, 512 - y);
    if (rw > 0 && rh > 0) out[n++] = Rect{x, y, rw, rh};
  };
  int dis = 0, dx = 0, dy = 0, dw = 0, dh = 0;
  // A step record brings the display geometry of the moment it was queued; the live display may
  // have moved on by the time the render thread gets here.
  if (w.step_record) {
    dis = w.step_disabled, dx = w.step_x, dy = w.step_y, dw = w.step_w, dh = w.step_h;
  } else {
    const PsxDisplayInfo d = read_display();
    dis = d.disabled, dx = d.x, dy = d.y, dw = d.width, dh = d.height;
  }
  if (!dis && dw > 0 && dh > 0) add(dx, dy, dw, dh);
  const int l = g.area_l, t = g.area_t, r = g.area_r, b = g.area_b;
  // The right and bottom edges are inclusive, hence the + 1 below: 0 to 319 is 320 wide. An
  // inverted area adds nothing.
  if (r >= l && b >= t) {
    // An area wholly within the display is already saved. One that only partly overlaps is saved
    // in full as a second rectangle.
    const bool inside = n == 1 && l >= out[0].x && t >= out[0].y && r < out[0].x + out[0].w &&
                        b < out[0].y + out[0].h;
    if (!inside) add(l, t, r - l + 1, b - t + 1);
  }
  return n;
}

double ms_since(uint64_t t0) { return (platform_clock_ns() - t0) * 1e-6; }

// Waiting for the GPU makes the phase times cover the drawing itself. With timing off there is no
// wait, and the figures show only the time spent issuing calls.
void phase_end() {
  if (timing_on()) gl.glFinish();
}

struct TargetSet {
  GLuint tex = 0, rb = 0, fbo = 0;
};

// Builds a complete set or none: on failure everything made so far is deleted and the set zeroed.
// The current target is not touched.
bool alloc_target(int s, TargetSet* t) {
  if (g_refuse_above > 0 && s > g_refuse_above) return false;
  // Earlier errors are cleared first, so that the glGetError check below speaks for this
  // allocation alone.
  glr::drain_errors();
  const int tw = 1024 * s, th = 512 * s;
  if (g.gpu_limit > 0 && (tw > g.gpu_limit || th > g.gpu_limit)) return false;
  t->tex = new_texture(tw, th);
  gl.glGenRenderbuffers(1, &t->rb);
  gl.glBindRenderbuffer(GL_RENDERBUFFER, t->rb);
  gl.glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, tw, th);
  gl.glBindRenderbuffer(GL_RENDERBUFFER, 0);
  bool ok = gl.glGetError() == GL_NO_ERROR;
  if (ok) {
    gl.glGenFramebuffers(1, &t->fbo);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, t->fbo);
    gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, t->tex, 0);
    gl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, t->rb);
    ok = gl.glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    if (ok) {
      // glClear obeys the scissor and the write masks, so they are opened first. Colour is left
      // uncleared because the reseed pass covers all of it.
      gl.glDisable(GL_SCISSOR_TEST);
      gl.glStencilMask(0xFF);
      gl.glDepthMask(GL_TRUE);
      gl.glClearDepth(1.0);
      gl.glClearStencil(0);
      gl.glClear(GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    }
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  }
  if (!ok) {
    if (t->fbo) gl.glDeleteFramebuffers(1, &t->fbo);
    if (t->rb) gl.glDeleteRenderbuffers(1, &t->rb);
    if (t->tex) gl.glDeleteTextures(1, &t->tex);
    *t = TargetSet{};
    glr::drain_errors();
  }
  return ok;
}

// The rescale pass into the bound framebuffer (the wide surfaces' step).
void rescale_into(GLuint src_tex, int o, int s, int x, int y, int rw, int rh, int src_x, int src_y) {
  // The caller must have bound the destination framebuffer. The viewport confines the full-screen
  // triangle to the rectangle, and the same x and y go in as u_off because gl_FragCoord counts
  // from the framebuffer's corner.
  gl.glViewport(x, y, rw, rh);
  gl.glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  gl.glUseProgram(w.rescale_prog);
  gl.glActiveTexture(GL_TEXTURE0);
  gl.glBindTexture(GL_TEXTURE_2D, src_tex);
  gl.glUniform1i(w.rs_src, 0);
  gl.glUniform1i(w.rs_old, o);
  gl.glUniform1i(w.rs_new, s);
  gl.glUniform2i(w.rs_off, x, y);
  gl.glUniform2i(w.rs_src_off, src_x, src_y);
  gl.glBindVertexArray(g.empty_vao);
  gl.glDrawArrays(GL_TRIANGLES, 0, 3);
  gl.glBindVertexArray(0);
  gl.glUseProgram(0);
}

}  // namespace

// Can be called again: it makes only what is missing, and programs built before a failure are kept
// for the next try.
int dynres_build_step_resources(void) {
  if (!g.context || !gl.glCreateProgram || g_fail_step_resources) return 0;
  if (!w.down_prog) w.down_prog = glr::gl_build_program(glr::kFullVertex, kDownCopy, false);
  if (!w.up_prog) w.up_prog = glr::gl_build_program(glr::kFullVertex, kUpCopy, false);
  if (!w.rescale_prog) w.rescale_prog = glr::gl_build_program(glr::kFullVertex, kRescale, false);
  if (!w.down_prog || !w.up_prog || !w.rescale_prog) return 0;
  auto at = [](GLuint p, const char* n) { return gl.glGetUniformLocation(p, n); };
  w.down_hr = at(w.down_prog, "u_hr");
  w.down_s = at(w.down_prog, "u_s");
  w.up_src = at(w.up_prog, "u_src");
  w.up_s = at(w.up_prog, "u_s");
  w.rs_src = at(w.rescale_prog, "u_src");
  w.rs_old = at(w.rescale_prog, "u_old");
  w.rs_new = at(w.rescale_prog, "u_new");
  w.rs_off = at(w.rescale_prog, "u_off");
  w.rs_src_off = at(w.rescale_prog, "u_src_off");
  if (!w.one_fbo) {
    if (!w.one_tex) w.one_tex = new_texture(1024, 512);
    gl.glGenFramebuffers(1, &w.one_fbo);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, w.one_fbo);
    gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, w.one_tex, 0);
    const GLenum status = gl.glCheckFramebufferStatus(GL_FRAMEBUFFER);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
      std::printf("tarnwheel: GL FBO incomplete (0x%X)\n", status);
      std::fflush(stdout);
      gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
      // The texture goes along with the framebuffer, and both names are zeroed, so a later call
      // starts this part afresh.
      gl.glDeleteFramebuffers(1, &w.one_fbo);
      gl.glDeleteTextures(1, &w.one_tex);
      w.one_fbo = w.one_tex = 0;
      return 0;
    }
    gl.glDisable(GL_SCISSOR_TEST);
    gl.glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    gl.glClearColor(0, 0, 0, 0);
    gl.glClear(GL_COLOR_BUFFER_BIT);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  }
  return 1;
}

int set_dynamic_resolution(int enable) {
  if (g.context) dynres_sync_if_threaded("set_dynamic_resolution");
  // The wish is recorded even if enabling is refused below, so dynres_requested can answer 1 while
  // the ceiling is 0. Before the context is ready, the wish is all that is kept.
  w.requested = enable ? 1 : 0;
  if (!g.context || !g.ready) return w.requested;
  if (enable && w.ceiling == 0) {
    // The high-resolution window, a fixed 1x scale and the CPU-authoritative
    // dual raster cannot switch.
    if (g.windowed || g.scale < 2 || gl_get_cpu_auth_dual()) return 0;
    if (!dynres_build_step_resources()) {
      std::printf("tarnwheel: GL dynamic resolution unavailable (step resources failed); the scale stays %dx\n",
                  g.scale);
      std::fflush(stdout);
      return 0;
    }
    // The scale in force at enabling becomes the upper limit for every later step.
    w.ceiling = g.scale;
    w.alloc_scale = g.allocation_scale = g.scale;
    w.last_queued = g.scale;
    std::printf("tarnwheel: GL dynamic resolution: levels 1x..%dx (surfaces allocated at the level, ceiling %dx)\n",
                g.scale, g.scale);
    std::fflush(stdout);
    return w.ceiling;
  }
  // Switching off schedules a return to the ceiling instead of stepping here. The ceiling itself
  // stays set, so enabling again skips the setup.
  if (!enable && w.ceiling > 0) w.pending = w.ceiling;
  return w.ceiling;
}

int dynres_requested(void) { return w.requested; }

int dynres_ceiling(void) { return w.requested && g.ready ? w.ceiling : 0; }

int dynres_allocated_scale(void) { return w.ceiling > 0 && g.ready ? w.alloc_scale : 0; }

// Returns 1 when the step is queued or already on its way, and 0 when the caller has to switch
// directly.
int dynres_request_step(int scale) {
  if (!dynres_threaded_caller()) return 0;
  const DynresThreadHooks& h = dynres_thread_hooks();
  const PsxDisplayInfo d = read_display();
  if (d.depth24) {
    if (h.sync) h.sync("depth24");
    return 0;
  }
  // Compared with the last queued scale, not g.scale, which changes only when the render thread
  // reaches the record.
  if (scale == w.last_queued) return 1;
  void* p = h.ring_alloc ? h.ring_alloc(kDynresStepOpcode, 0, kDynresStepBytes) : nullptr;
  if (!p) {
    if (h.sync) h.sync("dyn_step");
    return 0;
  }
  const int32_t rec[6] = {scale, d.disabled ? 1 : 0, d.x, d.y, d.width, d.height};
  std::memcpy(p, rec, sizeof rec);
  h.ring_commit();
  w.last_queued = scale;
  return 1;
}

int dynres_switch_scale(int scale) {
  if (!available()) return 0;
  const int s = std::clamp(scale, 1, w.ceiling);
  if (dynres_request_step(s)) return 1;
  // A direct step replaces an older deferred one; if a render pass is active, the switch below
  // sets pending again.
  w.pending = 0;
  gl_switch_internal_scale(s);
  // Records the scale actually reached, so a refused or deferred step is not mistaken for done by
  // the next request.
  w.last_queued = g.scale;
  return g.scale == s ? 1 : 0;
}

void dynres_execute_step_record(const void* payload) {
  int32_t rec[6];
  std::memcpy(rec, payload, sizeof rec);
  // Makes detail_rects use the geometry from this record; it is cleared again after the switch so
  // that direct steps read the live display.
  w.step_record = true;
  w.step_disabled = rec[1];
  w.step_x = rec[2];
  w.step_y = rec[3];
  w.step_w = rec[4];
  w.step_h = rec[5];
  gl_switch_internal_scale(rec[0]);
  w.step_record = false;
}

int dynres_pending_scale(void) { return w.pending; }

void dynres_run_pending(void) {
  if (!w.pending) return;
  const int s = w.pending;
  // Cleared before the switch, which may defer again and set it; clearing afterwards would lose
  // that step.
  w.pending = 0;
  gl_switch_internal_scale(s);
}

// Returns 1 when the scale is now in force, including when nothing had to change, and 0 when the
// step was refused or deferred.
int gl_switch_internal_scale(int scale) {
  if (!available()) {
    SpinLock l;
    ++w.stats.refused;
    return 0;
  }
  const int s = std::clamp(scale, 1, w.ceiling), o = g.scale;
  if (s == o) return 1;
  const DynresThreadHooks& h = dynres_thread_hooks();
  if (h.render_pass_active && h.render_pass_active()) {
    // Replacing the target in the middle of a render pass would pull it from under the pass, so
    // only the latest wish is kept.
    w.pending = s;
    SpinLock l;
    ++w.stats.deferred;
    return 0;
  }
  const uint64_t t0 = platform_clock_ns();

  // Drain the batches into the old target.
  gl_count_flush_site(1, 10586);
  // Queued batches belong to the old target and scale, so they have to be drawn before that target
  // is copied.
  gl_flush_untextured_batch();
  gl_count_flush_site(0, 10587);
  gl_flush_textured_batch();
  glr::gl_flush_wide_queue();
  phase_end();
  const double drain_ms = ms_since(t0);
  const uint64_t t1 = platform_clock_ns();

  // Copy the whole target down to 1x.
  full_pass_state(w.one_fbo, 1024, 512, w.down_prog);
  gl.glBindTexture(GL_TEXTURE_2D, g.vram_target_texture);
  gl.glUniform1i(w.down_hr, 0);
  // The stride is the drawing scale, not the allocated one: in an oversized target the picture
  // fills only the first 1024 * o by 512 * o pixels.
  gl.glUniform1i(w.down_s, o);
  gl.glDrawArrays(GL_TRIANGLES, 0, 3);

  // The rectangles that keep full detail go into the scratch side by side.
  Rect rects[2];
  int n = detail_rects(rects);
  GLint max_tex = 0;
  gl.glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_tex);
  int kept = 0, sum_w = 0, max_h = 0;
  for (int i = 0; i < n; ++i) {
    // Rectangles are packed in a row: 320x240 and 256x256 at scale 2 need 1152x512. One that would
    // exceed the texture limit is skipped and comes back with 1x detail only.
    const int nw = sum_w + rects[i].w * o, nh = std::max(max_h, rects[i].h * o);
    if (max_tex > 0 && (nw > max_tex || nh > max_tex)) continue;
    // kept never runs ahead of i, so compacting in place overwrites no unread entry.
    rects[kept++] = rects[i];
    sum_w = nw;
    max_h = nh;
  }
  n = kept;
  // If the scratch cannot grow, no rectangle is saved and the whole picture is rebuilt from the 1x
  // copy.
  if (n && !gl_grow_texture(g.scratch_texture, &g.scratch_w, &g.scratch_h, sum_w, max_h, "copy/stencil scratch",
                            &w.scratch_refused))
    n = 0;
  int scratch_x[2] = {0, 0};
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, g.vram_target_fbo);
  gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, g.scratch_fbo);
  for (int i = 0, x = 0; i < n; ++i) {
    const Rect& r = rects[i];
    scratch_x[i] = x;
    // Source and destination have the same size, so this is an exact copy. It must happen before
    // the old target is deleted below.
    gl.glBlitFramebuffer(r.x * o, r.y * o, (r.x + r.w) * o, (r.y + r.h) * o, x, 0, x + r.w * o, r.h * o,
                         GL_COLOR_BUFFER_BIT, GL_NEAREST);
    x += r.w * o;
  }
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  phase_end();
  const double onex_ms = ms_since(t1);

  // A new target set at s; a refusal keeps the old one.
  TargetSet fresh;
  GLuint target_fbo = g.vram_target_fbo;
  bool realloc = false;
  // The new set is complete before the old one is deleted, so both exist for a moment and a
  // refusal loses nothing. When stepping down, a refusal is no failure: the old, larger target is
  // kept and only its first part is used.
  if (alloc_target(s, &fresh)) {
    gl.glDeleteFramebuffers(1, &g.vram_target_fbo);
    gl.glDeleteRenderbuffers(1, &g.vram_target_rb);
    gl.glDeleteTextures(1, &g.vram_target_texture);
    g.vram_target_texture = fresh.tex;
    g.vram_target_rb = fresh.rb;
    g.vram_target_fbo = target_fbo = fresh.fbo;
    w.alloc_scale = g.allocation_scale = s;
    realloc = true;
  } else if (w.alloc_scale < s) {
    {
      // Only a step above the allocated size ends here. g.scale and the old target are still
      // unchanged, so drawing goes on as before.
      SpinLock l;
      ++w.stats.refused;
    }
    std::printf("tarnwheel: dynamic resolution %dx -> %dx refused (the surface could not be allocated)\n", o, s);
    std::fflush(stdout);
    return 0;
  }

  // Re-seed the whole target from the 1x copy.
  full_pass_state(target_fbo, 1024 * s, 512 * s, w.up_prog);
  gl.glBindTexture(GL_TEXTURE_2D, w.one_tex);
  gl.glUniform1i(w.up_src, 0);
  gl.glUniform1i(w.up_s, s);
  gl.glDrawArrays(GL_TRIANGLES, 0, 3);
  phase_end();
  // Counted from t1, so it includes the 1x phase; the timing line subtracts onex_ms to show the
  // reseed alone.
  const double prep_ms = ms_since(t1);
  const uint64_t t2 = platform_clock_ns();

  // Put the rectangles back at full detail.
  if (n) {
    gl.glUseProgram(w.rescale_prog);
    gl.glBindTexture(GL_TEXTURE_2D, g.scratch_texture);
    gl.glUniform1i(w.rs_src, 0);
    gl.glUniform1i(w.rs_old, o);
    gl.glUniform1i(w.rs_new, s);
    for (int i = 0; i < n; ++i) {
      const Rect& r = rects[i];
      gl.glViewport(r.x * s, r.y * s, r.w * s, r.h * s);
      // Moves the shader's origin to the rectangle's corner. From scale 2 to 3, column 7 within
      // the rectangle is block 2, remainder 1, and reads saved column 4; column 8 reads column 5.
      gl.glUniform2i(w.rs_off, r.x * s, r.y * s);
      gl.glUniform2i(w.rs_src_off, scratch_x[i], 0);
      gl.glDrawArrays(GL_TRIANGLES, 0, 3);
    }
  }
  phase_end();
  const double rects_ms = ms_since(t2);
  gl.glBindVertexArray(0);
  gl.glUseProgram(0);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);

  // The native-wide side surfaces follow with their content.
  const uint64_t t3 = platform_clock_ns();
  // The rescale pass is handed over as a callback, so the wide surfaces keep their content by the
  // same pixel mapping.
  const int wide_recreated = glr::gl_wide_follow_scale(o, s, g_refuse_above, rescale_into);
  phase_end();
  const double wide_ms = ms_since(t3);

  // Stepping down frees the scratch memory above the new size.
  const int cap_w = s >= 3 ? std::min(1024 * s, 2048) : 1024 * s;
  const int cap_h = s >= 3 ? std::min(512 * s, 2048) : 512 * s;
  if (g.scratch_w > cap_w || g.scratch_h > cap_h) {
    gl.glBindTexture(GL_TEXTURE_2D, g.scratch_texture);
    gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, cap_w, cap_h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    g.scratch_w = cap_w;
    g.scratch_h = cap_h;
  }
  gl.glBindTexture(GL_TEXTURE_2D, 0);

  g.scale = s;
  if (!g.windowed) g.display_scale = s;
  // Depends on the scale: 0.484375 at 1 and 0.109375 at 4. Uniform values belong to their program,
  // so each of the three needs its own update.
  const float shift = 0.5f / static_cast<float>(s) - 1.0f / 64.0f;
  gl.glUseProgram(g.geo_program);
  gl.glUniform1f(g.geo.shift, shift);
  gl.glUseProgram(g.tex_program);
  gl.glUniform1f(g.tex.shift, shift);
  gl.glUseProgram(g.copy_program);
  gl.glUniform1f(g.copy_shift, shift);
  gl.glUseProgram(0);
  // The new stencil is clear: the mask bits are rebuilt from alpha when next needed.
  g.stencil_in_sync = 0;
  // Every pixel of the target was rewritten, so the whole of VRAM is reported; the coordinates are
  // inclusive.
  glr::note_gl_drawn(0, 0, 1023, 511);
  invalidate_present();

  const double total_ms = ms_since(t0);
  {
    SpinLock l;
    ++w.stats.steps;
    w.stats.last_from = static_cast<uint32_t>(o);
    w.stats.last_to = s;
    w.stats.last_ms = total_ms;
    w.stats.drain_ms = drain_ms;
    w.stats.prep_ms = prep_ms;
    w.stats.rects_ms = rects_ms;
    w.stats.wide_ms = wide_ms;
    w.stats.wide_reallocs += static_cast<uint64_t>(wide_recreated);
    w.stats.rects_preserved = n;
    if (realloc) ++w.stats.hr_reallocs;
  }
  if (timing_on()) {
    std::printf("tarnwheel: dynamic resolution %dx -> %dx in %.2f ms (drain %.2f, 1x+rects %.2f, reseed %.2f, "
                "rects back %.2f, wide %.2f)\n",
                o, s, total_ms, drain_ms, onex_ms, prep_ms - onex_ms, rects_ms, wide_ms);
    std::fflush(stdout);
  }
  return 1;
}

void gl_render_stats_snapshot(GlRenderStats* out) {
  if (!out) return;
  {
    SpinLock l;
    *out = w.stats;
  }
  const bool threaded = dynres_threaded_caller();
  // For a threaded caller g.scale lags behind the queue, so the last queued scale is reported,
  // with no pending step.
  out->scale = !g.ready ? 0 : (threaded ? w.last_queued : g.scale);
  out->ceiling = dynres_ceiling();
  out->pending = threaded ? 0 : w.pending;
}

void dynres_set_display_source(void (*read)(PsxDisplayInfo*)) { g_display = read; }

void dynres_scale_switch_release(void) {
  // GL objects are deleted only while a context exists. The names are zeroed either way, so a
  // later enable builds everything anew.
  if (g.context && gl.glDeleteProgram) {
    for (GLuint* p : {&w.down_prog, &w.up_prog, &w.rescale_prog})
      if (*p) gl.glDeleteProgram(*p);
    if (w.one_fbo) gl.glDeleteFramebuffers(1, &w.one_fbo);
    if (w.one_tex) gl.glDeleteTextures(1, &w.one_tex);
  }
  w.down_prog = w.up_prog = w.rescale_prog = 0;
  w.one_fbo = w.one_tex = 0;
  w.requested = w.ceiling = w.pending = w.last_queued = w.alloc_scale = 0;
  g.allocation_scale = 0;
  w.scratch_refused = 0;
  w.step_record = false;
  SpinLock l;
  w.stats = GlRenderStats{};
}

// Makes allocations above this scale fail on purpose; 0 turns the limit off.
void dynres_test_refuse_above(int scale) { g_refuse_above = scale; }
void dynres_test_fail_step_resources(int flag) { g_fail_step_resources = flag; }
