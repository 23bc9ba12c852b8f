/*
 * Shows pictures at a higher rate than the game makes them by mixing the last two captured ones.
 * present_blend_capture copies the current picture into a texture, and present_blend_run then
 * fills one capture interval with presents, waiting for each slot and drawing either a generated
 * image or a mix through present_blend_frame. Both work on one shared state object, so a capture
 * has to succeed before the run that shows it. Changes of rate, mode, source or suppression forget
 * the captures, so unrelated pictures are not mixed.
 */
#include "gl/gl_blend.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "gl/gl_internal.h"
#include "gl/gl_present.h"
#include "gl/gl_settings.h"
#include "gl/pacing.h"
#include "gl/passes/pass_plan.h"
#include "gl/render_pass_service.h"
#include "diag/diag.h"
#include "core/irq.h"
#include "core/sched.h"
#include "platform/sdl/sdl_host.h"

namespace {

using glr::g;

// Covers the viewport with one triangle and no vertex buffer. Vertex IDs 0, 1 and 2 give p =
// (0,0), (2,0) and (0,2), hence corners (-1,-1), (3,-1) and (-1,3); the parts outside are clipped.
const char* const kBlendVertex = R"(#version 330 core
uniform vec4 u_uv_rect;
out vec2 v_uv;
void main() {
  vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
  gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
  v_uv = mix(u_uv_rect.xy, u_uv_rect.zw, p);
}
)";

// Motion-safe mode snaps pixels that changed strongly between the two
// captures to the nearer frame instead of ghosting them.
const char* const kBlendFragment = R"(
uniform sampler2D u_prev;
uniform sampler2D u_curr;
uniform float u_alpha;
uniform int u_blend_mode;
in vec2 v_uv;
out vec4 frag;
void main() {
  vec3 a = texture(u_prev, v_uv).rgb;
  vec3 b = texture(u_curr, v_uv).rgb;
  float alpha = u_alpha;
  if (u_blend_mode == 1) {
    vec3 d = abs(a - b);
    float change = max(d.r, max(d.g, d.b));
    float safe = 1.0 - smoothstep(0.08, 0.20, change);
    alpha = mix(step(0.5, u_alpha), u_alpha, safe);
  }
  frag = vec4(present_finish(mix(a, b, alpha), v_uv.y), 1.0);
}
)";

// Index and size fields use -1 for none. cap_w and cap_h are the size of the textures, while
// scaled_w and scaled_h are the size of the source before it was shrunk to fit.
struct Blend {
  bool enabled = false, suppressed = false, diag = false;
  double capture_rate = 0, present_rate = 0;
  int mode = 0;
  // GL objects.
  GLuint program = 0, vao = 0, fbo = 0;
  GLint u_prev = -1, u_curr = -1, u_alpha = -1, u_mode = -1, u_uv = -1;
  PresentFinishUniforms finish;
  GLuint ring[3] = {0, 0, 0};
  int cap_w = 0, cap_h = 0;
  // Last capture.
  int scaled_w = -1, scaled_h = -1, wide = -1, fixed = -1, smoothing = 0;
  // newest and previous index the ring and are equal after a first capture. held stops counting at
  // 2.
  int newest = -1, previous = -1, held = 0, next_target = 0;
  double weight_from = 0, weight_to = 1;
  TemporalBlendSchedule schedule;
  CaptureCadence cadence;
  BlendStats stats;
  uint64_t log_time = 0, log_captures = 0, log_presents = 0;
  // Flip-aware source: the last display position and the flip record the
  // next run activates (-1 none).
  bool flip_source = false;
  int last_dx = -1, last_dy = -1;
  int flip_pick = -1;
  bool flip_fresh = false;  // the flip-aware source took a new capture
  // What the render-pass planner reads and empties: the ticks waited and
  // spent presenting since the last plan, the moving present reserve, and
  // the blend presents counted at the last plan.
  double idle_ticks = 0, present_ticks = 0, present_reserve = 0;
  uint64_t presents_at_plan = 0;
};
Blend b;

bool ensure_gl() {
  // The program handle doubles as the built marker. A failed build leaves it 0, so the next call
  // tries again.
  if (b.program) return true;
  b.program = glr::gl_build_program(kBlendVertex, present_finish_program_source(kBlendFragment).c_str(), false);
  if (!b.program) return false;
  b.u_prev = gl.glGetUniformLocation(b.program, "u_prev");
  b.u_curr = gl.glGetUniformLocation(b.program, "u_curr");
  b.u_alpha = gl.glGetUniformLocation(b.program, "u_alpha");
  b.u_mode = gl.glGetUniformLocation(b.program, "u_blend_mode");
  b.u_uv = gl.glGetUniformLocation(b.program, "u_uv_rect");
  b.finish = present_finish_locate(b.program);
  gl.glGenVertexArrays(1, &b.vao);
  gl.glGenFramebuffers(1, &b.fbo);
  return true;
}

void delete_ring() {
  for (GLuint& t : b.ring)
    if (t && gl.glDeleteTextures) {
      gl.glDeleteTextures(1, &t);
      t = 0;
    }
  b.cap_w = b.cap_h = 0;
}

bool alloc_ring(int w, int h) {
  delete_ring();
  for (GLuint& t : b.ring) t = glr::gl_create_texture_2d(GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE);
  gl.glBindTexture(GL_TEXTURE_2D, 0);
  b.cap_w = w;
  b.cap_h = h;
  // On false the handles may still be set, and the caller frees them with delete_ring.
  return gl.glGetError() == GL_NO_ERROR;
}

// Leaves the textures and the running statistics in place. With the source size at -1 the next
// capture counts as a refresh and starts a new pair, and the planner's present count restarts from
// the current total.
void forget_captures() {
  b.scaled_w = b.scaled_h = b.wide = b.fixed = -1;
  b.newest = b.previous = -1;
  b.held = 0;
  b.next_target = 0;
  b.last_dx = b.last_dy = -1;
  b.flip_pick = -1;
  b.flip_fresh = false;
  b.idle_ticks = b.present_ticks = 0;
  b.presents_at_plan = b.stats.presents;
  present_blend_schedule_reset(&b.schedule);
  present_capture_cadence_reset(&b.cadence);
}

// Waits on the pacing clock until tick `t`: sleeps while more than 300 us
// remain (waking 200 us early), then spins.
void wait_until(uint64_t t) {
  const uint64_t f = pacing_frequency();
  const uint64_t start = pacing_counter();
  for (;;) {
    const uint64_t now = pacing_counter();
    if (now >= t) {
      // Time spent here is booked twice: as idle time for the pass planner and as sleep in the
      // cost statistics.
      b.idle_ticks += double(now - start);
      PresentCostStats c;
      c.blend_sleep_ticks = now - start;
      present_cost_add(c);
      return;
    }
    // Ticks to microseconds: at 10 MHz, 50000 ticks left are 5000 us, so it sleeps 4800 us and
    // looks again. One sleep is capped at a second, and the loop takes care of the rest.
    const uint64_t us = (t - now) * 1000000 / f;
    if (us > 300)
      pacing_sleep_us(static_cast<uint32_t>(std::min<uint64_t>(us - 200, 1000000)));
    else
      while (pacing_counter() < t) {
      }
  }
}

// The present schedule as the render-pass service asks it.
int pass_schedule_due(double now, double horizon, double* slot) {
  uint64_t t = 0;
  // Written as a negated comparison so that NaN is refused along with negative times; neither may
  // reach the cast to unsigned.
  if (!(now >= 0) || !present_blend_schedule_due(&b.schedule, uint64_t(now), horizon, &t)) return 0;
  if (slot) *slot = double(t);
  return 1;
}
void pass_schedule_advance() { present_blend_schedule_skip(&b.schedule); }
double pass_schedule_frame_end() { return b.schedule.interval_end; }
double pass_schedule_frame_base() { return b.schedule.capture_start; }
void pass_schedule_plan_sources(PassPlanSources* out) {
  if (!out) return;
  // Presents since the last plan, not since the start. As reading resets the totals below, this
  // should be called once per plan. present_reserve is a running average and is kept.
  out->blended_presents = b.stats.presents - b.presents_at_plan;
  out->frame = b.stats.runs;
  out->next_slot = b.schedule.next_present;
  out->period = b.schedule.present_period;
  out->frame_end = b.schedule.interval_end;
  out->frequency = double(pacing_frequency());  // the schedule's clock
  out->idle = b.idle_ticks;
  out->present = b.present_ticks;
  out->present_reserve = b.present_reserve;
  b.idle_ticks = b.present_ticks = 0;
  b.presents_at_plan = b.stats.presents;
}

}  // namespace

const PassPresentSchedule* present_blend_pass_schedule(void) {
  static const PassPresentSchedule schedule = {pass_schedule_due, pass_schedule_advance, pass_schedule_frame_end,
                                               pass_schedule_frame_base, pass_schedule_plan_sources};
  return &schedule;
}

void present_blend_configure(bool enabled, double capture_rate, double present_rate, int mode) {
  // The present rate is raised to at least the capture rate: 60 captures with 30 presents asked
  // for becomes 60. Blending stays off if the result exceeds 1000 or the capture rate lies outside
  // 1 to 1000.
  const double rate = std::max(present_rate, capture_rate);
  const bool on = enabled && rate <= 1000 && capture_rate >= 1 && capture_rate <= 1000;
  if (on != b.enabled || capture_rate != b.capture_rate || rate != b.present_rate || mode != b.mode)
    forget_captures();
  b.enabled = on;
  b.capture_rate = on ? capture_rate : 0;
  b.present_rate = on ? rate : 0;
  // Modes outside 0 to 2 fall back to the plain mix.
  b.mode = mode >= 0 && mode <= 2 ? mode : 0;
  const char* d = std::getenv("PSX_GL_INTERP_DIAG");
  // On for a non-empty value that does not start with 0.
  b.diag = d && d[0] && d[0] != '0';
}

void present_blend_set_suppressed(bool suppressed) {
  // Forgets on both edges, so the first mix after a pause does not reach back to a picture from
  // before it.
  if (suppressed != b.suppressed) forget_captures();
  b.suppressed = suppressed;
}

bool present_blend_allowed(void) { return b.enabled && !b.suppressed && g.ready; }

void present_blend_reset(void) { forget_captures(); }

bool present_blend_build_program(void) { return ensure_gl(); }

// Limits the capture to the size the image has in the window, since more pixels would not be
// visible. A 1280x960 source shown at 640x480 is captured at 640x480; a source with fewer pixels
// than the window image keeps its size, as does one whose window size is unknown.
void present_capture_size(int w, int h, int fixed_aspect, int* out_w, int* out_h) {
  *out_w = w;
  *out_h = h;
  int dw = 0, dh = 0;
  if (!g.windowed || !g.window || !sdl_host_window_size_in_pixels(g.window, &dw, &dh) || dw <= 0 || dh <= 0) return;
  const PresentRect r = present_image_rect(dw, dh, fixed_aspect);
  if (int64_t(r.w) * r.h < int64_t(w) * h) {
    *out_w = r.w;
    *out_h = r.h;
  }
}

void present_blend_set_flip_source(bool flip) {
  if (flip != b.flip_source) forget_captures();
  b.flip_source = flip;
}

// Returns true when there is a picture to present, whether newly captured or reused, and false
// when blending is not allowed, an argument is missing or GL objects could not be made.
bool present_blend_capture(unsigned fbo, int x, int y, int w, int h, int smoothing, int fixed_aspect, int wide,
                           int display_x, int display_y, int dirty, int source_scale, unsigned texture,
                           int surface_width) {
  if (!present_blend_allowed() || w <= 0 || h <= 0 || !fbo || !texture) return false;
  if (!ensure_gl()) return false;
  // An explicit source scale wins; otherwise the display scale is used, taken as at least 1.
  const int d = source_scale > 0 ? source_scale : std::max(g.display_scale, 1);
  const int sw = w * d, sh = h * d;
  int cw = sw, ch = sh;
  present_capture_size(sw, sh, fixed_aspect, &cw, &ch);
  const bool refresh = cw != b.cap_w || ch != b.cap_h || sw != b.scaled_w || sh != b.scaled_h || wide != b.wide ||
                       fixed_aspect != b.fixed;
  if (b.flip_source) {
    // Flip-aware source: a capture only when the picture changed; the
    // cadence gives this present's share of the capture interval.
    const bool fresh = present_blend_needs_capture(refresh, b.newest < 0, dirty != 0, display_x, display_y,
                                                   b.last_dx, b.last_dy);
    // Stepped for unchanged pictures too, so that a picture held over several runs has its blend
    // spread over them through the two weights.
    present_capture_cadence_step(&b.cadence, fresh, &b.weight_from, &b.weight_to);
    if (!fresh) {
      ++b.stats.reused;
      return true;
    }
    b.last_dx = display_x;
    b.last_dy = display_y;
    // The recent guest flips that match this capture; the one with the
    // smallest key is activated by the run.
    FrameInterpFlipRecord* rec = frame_interp_flip_records();
    const uint64_t now = psx_sched_now(), period = psx_irq_vblank_frame_period();
    uint32_t mask = 0;
    uint64_t keys[3] = {};
    for (int i = 0; i < 3; ++i) {
      if (!rec[i].in_use) continue;
      // The first test also keeps the unsigned subtraction from wrapping. A record lives for four
      // times its frame count, with 0 taken as 1: one with 2 frames is dropped after 8 vblank
      // periods.
      if (rec[i].cycle > now || now - rec[i].cycle > 4ull * std::max<uint32_t>(rec[i].frames, 1) * period) {
        frame_interp_drop_flip_record(i);  // too old, or from a future the guest left
        continue;
      }
      keys[i] = rec[i].key;
      if (frame_interp_flip_record_matches(rec[i].moved != 0, rec[i].x, rec[i].y, rec[i].wide, rec[i].capture_w,
                                           rec[i].capture_h, display_x, display_y, wide, cw, ch))
        mask |= 1u << i;
    }
    // The mask has one bit per matching record, so keys of records that did not match play no
    // part. A negative result counts as a miss.
    b.flip_pick = frame_interp_pick_flip_record(mask, keys, 3);
    b.flip_fresh = true;
    if (b.flip_pick < 0) ++b.stats.flip_misses;
  } else {
    // Plain source: every guest frame spans one whole capture interval.
    b.weight_from = 0;
    b.weight_to = 1;
  }
  // A changed size, aspect or wide state makes the old pair unfit for mixing, so both indices are
  // dropped and the textures allocated anew.
  if (refresh) {
    b.held = 0;
    b.newest = b.previous = -1;
    b.next_target = 0;
    if (!alloc_ring(cw, ch)) {
      delete_ring();
      return false;
    }
  }
  const int target = b.next_target;
  // Draw the area into the capture (VRAM orientation, wrapping like the
  // display; resized with the smoothing filter when the capture is smaller).
  gl.glBindFramebuffer(GL_FRAMEBUFFER, b.fbo);
  gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, b.ring[target], 0);
  // Leftover scissor, stencil, depth or blend state would cut or tint the copy.
  gl.glDisable(GL_SCISSOR_TEST);
  gl.glDisable(GL_STENCIL_TEST);
  gl.glDisable(GL_DEPTH_TEST);
  gl.glDisable(GL_BLEND);
  gl.glViewport(0, 0, cw, ch);
  present_blit_texture(texture, static_cast<float>(surface_width), 512.f, x, y, w, h,
                       smoothing && (cw != sw || ch != sh), 0, 0, cw, ch, 1, 0, d);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  // The first capture is its own previous, so a mix shows it unchanged. After that the target
  // alternates: slot 0, then slot 1 with 0 as previous, then slot 0 again, which by then holds the
  // older picture.
  b.previous = b.newest < 0 ? target : b.newest;
  b.newest = target;
  b.next_target = target == 0 ? 1 : 0;
  b.held = std::min(b.held + 1, 2);
  b.scaled_w = sw;
  b.scaled_h = sh;
  b.wide = wide;
  b.fixed = fixed_aspect;
  b.smoothing = smoothing;
  ++b.stats.captures;
  return true;
}

void present_blend_run(void) {
  // Taken and cleared before the early return below, so a pick serves one run at most.
  const int pick = b.flip_pick;
  const bool flipped = b.flip_fresh;
  b.flip_pick = -1;
  b.flip_fresh = false;
  const uint64_t f = pacing_frequency();
  // Needs a capture held, because the loop indexes the ring with previous and newest. A false
  // result means nothing is presented and no time is waited.
  if (!present_blend_schedule_set(&b.schedule, pacing_counter(), f, b.capture_rate, b.present_rate, b.weight_from,
                                  b.weight_to))
    return;
  // The generation the matching flip record names is shown over this
  // interval (its dump is written as it is promoted); a new real frame no
  // record matched ends the one shown.
  if (flipped) frame_interp_activate_flip_record(pick);
  ++b.stats.runs;
  uint64_t t = 0;
  float a = 0;
  // Yields each slot's time and blend factor in turn. Mode 2 overrides the factor with 1, which
  // shows the newest capture unmixed.
  while (present_blend_schedule_next(&b.schedule, pacing_counter(), &t, &a)) {
    wait_until(t);
    trace_latency_stamp(2);
    // The shown generation's image for this slot, else the mix of the two
    // captures.
    if (!pass_present_generated(double(t)))
      present_blend_frame(b.ring[b.previous], b.ring[b.newest], b.mode == 2 ? 1.0f : a, b.mode);
    trace_latency_stamp(3);
  }
  // Waits out the rest of the interval after the last present, so the run itself paces its caller.
  wait_until(present_blend_schedule_end(&b.schedule));
  if (b.diag) {
    const uint64_t now = pacing_counter();
    if (b.log_time == 0) {
      // 0 means no period has begun, so a clock reading of 0 is stored as 1. Later calls print the
      // averages once five seconds have passed and start over.
      b.log_time = now ? now : 1;
      b.log_captures = b.stats.captures;
      b.log_presents = b.stats.presents;
    } else if (now - b.log_time >= 5 * f) {
      const double secs = static_cast<double>(now - b.log_time) / static_cast<double>(f);
      std::printf("tarnwheel: GL temporal-blend cadence: %.2f captures/s, %.2f presents/s (single context)\n",
                  (b.stats.captures - b.log_captures) / secs, (b.stats.presents - b.log_presents) / secs);
      std::fflush(stdout);
      b.log_time = now;
      b.log_captures = b.stats.captures;
      b.log_presents = b.stats.presents;
    }
  }
}

// Presents one mix to the window, with alpha 0 for previous and 1 for current. Returns false
// without touching the window if there is no capture, texture, program or window size.
bool present_blend_frame(unsigned previous, unsigned current, float alpha, int mode) {
  if (!present_blend_allowed() || b.held == 0 || !previous || !current || !ensure_gl()) return false;
  int dw = 0, dh = 0;
  if (!g.window || !sdl_host_window_size_in_pixels(g.window, &dw, &dh) || dw <= 0 || dh <= 0) return false;
  const uint64_t t0 = pacing_counter();
  PresentCostStats before;
  present_cost_snapshot(&before);
  const PresentRect image = present_image_rect(dw, dh, b.fixed > 0 ? 1 : 0);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  gl.glDisable(GL_SCISSOR_TEST);
  gl.glDisable(GL_STENCIL_TEST);
  gl.glDisable(GL_DEPTH_TEST);
  gl.glDisable(GL_BLEND);
  gl.glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  gl.glViewport(0, 0, dw, dh);
  // Clears only when the image leaves part of the window uncovered, so that no old pixels stay in
  // the borders.
  if (image.x != 0 || image.y != 0 || image.w != dw || image.h != dh) {
    gl.glClearColor(0.f, 0.f, 0.f, 1.f);
    gl.glClear(GL_COLOR_BUFFER_BIT);
  }
  present_draw_bezel(dw, dh, image.x, image.y, image.w, image.h);
  const GLint filter = b.smoothing ? GL_LINEAR : GL_NEAREST;
  // Unit 1 gets the current picture and unit 0 the previous one, matching the sampler uniforms set
  // below.
  gl.glActiveTexture(GL_TEXTURE1);
  gl.glBindTexture(GL_TEXTURE_2D, current);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
  gl.glActiveTexture(GL_TEXTURE0);
  gl.glBindTexture(GL_TEXTURE_2D, previous);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
  gl.glUseProgram(b.program);
  gl.glUniform1i(b.u_prev, 0);
  gl.glUniform1i(b.u_curr, 1);
  gl.glUniform1f(b.u_alpha, alpha);
  // In mode 1, pixels whose largest channel change is 0.20 or more take the nearer picture: alpha
  // 0.3 shows the previous one and 0.7 the current one. Up to 0.08 they mix normally.
  gl.glUniform1i(b.u_mode, mode);
  float strength = 0.f;
  const bool scanlines = gl_get_scanlines(&strength) && b.scaled_h > 0;
  // The last argument is window pixels per captured source line: an image 960 high over 480 lines
  // gives 2. Without a known height it is 1.
  present_finish_set(b.finish, gl_get_post_gamma(), scanlines ? strength : 0.f, static_cast<float>(b.scaled_h),
                     b.scaled_h > 0 ? static_cast<float>(image.h) / b.scaled_h : 1.f);
  gl.glUniform4f(b.u_uv, 0.f, 0.f, 1.f, 1.f);
  // GL counts the viewport from the bottom while image.y counts from the top: in a window 1080
  // high, y 40 and height 960 give 80.
  gl.glViewport(image.x, dh - image.y - image.h, image.w, image.h);
  gl.glBindVertexArray(b.vao);
  gl.glDrawArrays(GL_TRIANGLES, 0, 3);
  gl.glBindVertexArray(0);
  gl.glUseProgram(0);
  gl.glActiveTexture(GL_TEXTURE1);
  gl.glBindTexture(GL_TEXTURE_2D, 0);
  gl.glActiveTexture(GL_TEXTURE0);
  gl.glBindTexture(GL_TEXTURE_2D, 0);
  gl.glViewport(0, 0, dw, dh);
  present_record(4, 0, 0, b.cap_w, b.cap_h, image.x, image.y, image.w, image.h);
  // Post-processing of blended presents runs here, before the finish.
  present_finish_counted();
  ++b.stats.presents;
  {
    // Includes the finishing step, so the planner's reserve covers the whole cost of a present.
    const double spent = double(pacing_counter() - t0);
    b.present_ticks += spent;
    b.present_reserve = pass_reserve_average(b.present_reserve, spent);
  }
  if (present_cost_enabled()) {
    PresentCostStats after, c;
    present_cost_snapshot(&after);
    // Swap time recorded during this present is taken out, leaving the drawing cost. The
    // comparison below keeps the unsigned difference from wrapping.
    const uint64_t swap = after.swap_ticks - before.swap_ticks;
    const uint64_t spent = pacing_counter() - t0;
    c.blend_present_ticks = spent > swap ? spent - swap : 0;
    c.blend_presents = 1;
    present_cost_add(c);
  }
  return true;
}

// Gives 0 for a capture that does not exist. The textures stay owned here and are freed when the
// ring is reallocated or released.
void present_blend_captures(unsigned* previous, unsigned* newest) {
  if (previous) *previous = b.previous >= 0 ? b.ring[b.previous] : 0;
  if (newest) *newest = b.newest >= 0 ? b.ring[b.newest] : 0;
}

BlendStats present_blend_stats(void) { return b.stats; }

void present_blend_capture_size(int* w, int* h) {
  if (w) *w = b.cap_w;
  if (h) *h = b.cap_h;
}

int present_blend_capture_wide(void) { return b.wide; }

void present_blend_release(void) {
  delete_ring();
  // Each entry point is checked so that this works without a loaded GL. Zeroed handles let
  // ensure_gl build everything again later.
  if (b.program && gl.glDeleteProgram) gl.glDeleteProgram(b.program);
  if (b.vao && gl.glDeleteVertexArrays) gl.glDeleteVertexArrays(1, &b.vao);
  if (b.fbo && gl.glDeleteFramebuffers) gl.glDeleteFramebuffers(1, &b.fbo);
  b.program = b.vao = b.fbo = 0;
  forget_captures();
}
