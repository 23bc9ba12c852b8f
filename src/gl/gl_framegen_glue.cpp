// Frame-generation glue of the render thread: closing the recorded list of
// the display buffer being drawn, the hold targets that keep the displayed
// buffer while a generated frame borrows it, the camera solve made when a
// plan starts, the replay of a list with its vertices moved, and the
// present of the generated picture.
#include <cstdio>
#include <cstring>

#include "gl/framegen_control.h"
#include "gl/gl_framegen.h"
#include "gl/gl_internal.h"
#include "gl/gl_present.h"
#include "gl/gl_present_wide.h"
#include "gl/gl_rt_internal.h"
#include "gl/gl_wide.h"
#include "gl/postfx.h"
#include "platform/sdl/sdl_host.h"

using glr::g;

namespace {

// One offscreen target: a colour texture with a depth and stencil renderbuffer. A zero fbo means
// it does not exist, and the ensure functions compare the other fields with the wanted size to
// decide whether to make it again.
struct HoldTarget {
  GLuint texture = 0, rb = 0, fbo = 0;
  // What it was made for: the scale; W of the wide one; the tile's size.
  int scale = 0, width = 0, height = 0;
};

struct Glue {
  HoldTarget vram, wide, tile;
  FgCameraSolve solve;
  bool solve_ready = false;
  FrameBudget budget{};
  bool budget_ready = false;
  int budget_mode = -1;
  uint64_t solves = 0, solved = 0, through_geometry = 0, replays = 0, wide_frames = 0, camera_frames = 0;
  std::vector<float> x, y;
};
Glue glue;

// Zero names are skipped, so a half-made or already deleted target can be passed. The reset to
// zeros is what makes the next ensure call build it anew.
void delete_target(HoldTarget* t) {
  if (t->fbo) gl.glDeleteFramebuffers(1, &t->fbo);
  if (t->texture) gl.glDeleteTextures(1, &t->texture);
  if (t->rb) gl.glDeleteRenderbuffers(1, &t->rb);
  *t = HoldTarget{};
}

// Makes all three objects or none. Both bindings used on the way are put back to 0.
int create_target(int w, int h, unsigned* texture, unsigned* rb, unsigned* fbo) {
  *texture = glr::gl_create_texture_2d(GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE);
  gl.glBindTexture(GL_TEXTURE_2D, 0);
  GLuint r = 0;
  gl.glGenRenderbuffers(1, &r);
  gl.glBindRenderbuffer(GL_RENDERBUFFER, r);
  gl.glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, w, h);
  gl.glBindRenderbuffer(GL_RENDERBUFFER, 0);
  *rb = r;
  *fbo = glr::make_fbo(*texture, r);  // reports an incomplete framebuffer
  // An incomplete framebuffer must not leak its attachments, so the texture and renderbuffer go
  // too and the caller's names are zeroed.
  if (!*fbo) {
    GLuint t = *texture;
    gl.glDeleteTextures(1, &t);
    gl.glDeleteRenderbuffers(1, &r);
    *texture = *rb = 0;
    return 0;
  }
  return 1;
}

}  // namespace

// VRAM is 1024 x 512 pixels, multiplied by the scale on both axes: scale 2 gives 2048 x 1024.
int gl_create_scaled_vram_target(int scale, unsigned* texture, unsigned* rb, unsigned* fbo) {
  if (!create_target(1024 * scale, 512 * scale, texture, rb, fbo)) {
    *fbo = 0;
    return 0;
  }
  // Depth 1 and stencil 0; the colour is the caller's.
  gl.glBindFramebuffer(GL_FRAMEBUFFER, *fbo);
  // glClear obeys the scissor box and the stencil and depth write masks, so these are opened
  // first; otherwise parts of the new buffers would stay undefined.
  gl.glDisable(GL_SCISSOR_TEST);
  gl.glStencilMask(0xFF);
  gl.glClearStencil(0);
  gl.glDepthMask(GL_TRUE);
  gl.glClearDepth(1.0);
  gl.glClear(GL_STENCIL_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  return 1;
}

// The scale and wide sizes must be stored before fg_finish_drawing, because closing the list
// copies them into it.
void framegen_finish_frame_list(void) {
  FrameGenLists& l = *gl_framegen_lists();
  l.scale = g.scale;
  l.wide_width = glr::gl_wide_width();
  l.wide_margin = glr::gl_wide_margin();
  fg_finish_drawing(&l);
  // Set when no free list was left and the held ones had to be given up. It is cleared before the
  // flush so that one shortage causes one flush.
  if (l.flush_request) {
    l.flush_request = false;
    framegen_flush_held_frame();
  }
}

// Returns 1 when the targets asked for exist. The VRAM one is checked every time, the wide one
// only for a positive wide_scale.
int framegen_ensure_hold_targets(int wide_scale) {
  const int s = g.scale;
  if (glue.vram.scale != s || !glue.vram.fbo) {
    delete_target(&glue.vram);
    if (!gl_create_scaled_vram_target(s, &glue.vram.texture, &glue.vram.rb, &glue.vram.fbo)) return 0;
    // Stored only after a successful creation: after a failure the fields stay zero and the next
    // call tries again.
    glue.vram.scale = s;
    gl_clear_target(glue.vram.fbo);
  }
  const int w = glr::gl_wide_width();
  // The wide target depends on two things, its scale and the current wide width, and a change of
  // either one rebuilds it.
  if (wide_scale <= 0 || (glue.wide.fbo && glue.wide.scale == wide_scale && glue.wide.width == w)) return 1;
  delete_target(&glue.wide);
  if (!gl_create_scaled_wide_target(wide_scale, &glue.wide.texture, &glue.wide.rb, &glue.wide.fbo)) return 0;
  glue.wide.scale = wide_scale;
  glue.wide.width = w;
  gl_clear_target(glue.wide.fbo);
  return 1;
}

unsigned framegen_hold_target_fbo(int wide) { return wide ? glue.wide.fbo : glue.vram.fbo; }

// Keeps a single tile target of exactly w x h, so asking for another size deletes the former one
// and its fbo name must not be used any more. 0 for an empty size or a failed creation.
unsigned framegen_ensure_tile_hold_target(int w, int h) {
  if (w <= 0 || h <= 0) return 0;
  if (glue.tile.fbo && glue.tile.width == w && glue.tile.height == h) return glue.tile.fbo;
  delete_target(&glue.tile);
  if (!create_target(w, h, &glue.tile.texture, &glue.tile.rb, &glue.tile.fbo)) return 0;
  glue.tile.width = w;
  glue.tile.height = h;
  gl_clear_target(glue.tile.fbo);
  return glue.tile.fbo;
}

void framegen_release_hold_targets(void) {
  delete_target(&glue.vram);
  delete_target(&glue.wide);
  delete_target(&glue.tile);
}

// Solves the motion between the two lists and probes it at fraction 1 / (n + 1), which is 0.5 for
// n = 1 and 0.25 for n = 3. If any position is reported near the camera, the plan is refused with
// a reason; the reason buffer is not written otherwise.
bool framegen_camera_plan(const FrameGenList* older, const FrameGenList* newer, int n, char* reason, size_t size) {
  // Cleared first, so that a refused plan leaves no solve for framegen_render_replay_frame to pick
  // up.
  glue.solve_ready = false;
  fg_solve_lists(older, newer, &glue.solve);
  ++glue.solves;
  if (glue.solve.solved) ++glue.solved;
  const uint32_t near = fg_camera_positions(&glue.solve, 1.0 / (n + 1), &glue.x, &glue.y);
  if (near > 0) {
    ++glue.through_geometry;
    std::snprintf(reason, size, "camera passes through geometry");
    return false;
  }
  glue.solve_ready = true;
  return true;
}

int framegen_render_replay_frame(const FrameGenList* older, const FrameGenList* current, double t,
                                 unsigned wide_surface, int wide, FgReplaySink sink, void* user) {
  ++glue.replays;
  if (wide) ++glue.wide_frames;
  // The camera solved at the plan for these two lists (the replay method
  // solves at every plan) moves the vertices; without it the matching
  // primitives are interpolated.
  if (glue.solve_ready && !framegen_method_reprojection() && glue.solve.older == older &&
      glue.solve.newer == current) {
    // Overwrites the positions the plan probed with the ones for this t. The replayed list must be
    // the one the solve chose, since the positions are indexed by its primitives.
    fg_camera_positions(&glue.solve, t, &glue.x, &glue.y);
    if (glue.solve.solved) ++glue.camera_frames;
    return fg_replay_positions(fg_replayed_list(&glue.solve), glue.x.data(), glue.y.data(), sink, user,
                               wide_surface);
  }
  return fg_replay(older, current, t, sink, user, wide_surface);
}

// Reads the present options out of a recorded present. Without a record, or with another opcode,
// the defaults of FgPresentMode stay; a wide present sets no aspect, as wide pictures ignore it.
FgPresentMode framegen_present_mode(int16_t opcode, const void* record, bool reprojected) {
  FgPresentMode m;
  m.reprojected = reprojected;
  if (!record) return m;
  glrt::PresentRecord rec;
  // Copied out because the record is untyped bytes with no promised alignment.
  std::memcpy(&rec, record, sizeof rec);
  if (opcode == glrt::kOpPresent) {
    m.smoothing = rec.args[4];
    m.fixed_aspect = rec.args[5];
  } else if (opcode == glrt::kOpPresentWide) {
    m.smoothing = rec.args[3];
  }
  return m;
}

// Shows source_texture in the window as a present of its own. Every refusal comes before the
// generated-frame mark is set, so false means that nothing was drawn into the window and the mark
// is untouched.
bool framegen_present_generated_frame(const FrameGenList* list, unsigned source_texture, int wide, int source_x,
                                      float source_w, float source_h, int scale, const FgPresentMode& mode) {
  if (!list || !source_texture || source_w <= 0 || source_h <= 0 || list->rect.w <= 0 || list->rect.h <= 0)
    return false;
  int dw = 0, dh = 0;
  if (!g.window || !sdl_host_window_size_in_pixels(g.window, &dw, &dh) || dw <= 0 || dh <= 0) return false;
  const FgRect r = list->rect;
  int sx = source_x, shown_x = r.x, sw = r.w;
  if (wide) {
    // The wide surface's rows; its centre composed from VRAM first (a
    // reprojected picture was warped whole in the surface).
    const int e = glr::gl_wide_width();
    const unsigned fbo = present_find_wide_surface(r.x);
    if (e <= 0 || !fbo) return false;
    glr::gl_flush_wide_queue();
    if (!mode.reprojected) present_compose_wide_frame(fbo, r.x);
    // The wide surface holds its picture from column 0, so the display's VRAM x no longer applies;
    // only the rows still come from the display rectangle.
    sx = shown_x = 0;
    sw = e;
  }
  // A native-wide picture always takes the display aspect.
  const PresentRect image = present_image_rect(dw, dh, wide ? 0 : mode.fixed_aspect);
  // Held for the whole sequence up to present_finish_counted and taken back right after, so that
  // the next real present does not count as generated.
  present_set_generated_frame(true);
  // The last argument tells whether the image leaves part of the window uncovered: 1440 x 1080 at
  // x 240 in a 1920 x 1080 window does.
  present_begin_window(dw, dh, image.x != 0 || image.y != 0 || image.w != dw || image.h != dh);
  present_draw_bezel(dw, dh, image.x, image.y, image.w, image.h);
  present_blit_texture(source_texture, source_w, source_h, sx, r.y, sw, r.h, mode.smoothing, image.x, image.y,
                       image.w, image.h, 1, 1, scale);
  present_record(wide ? 1 : 0, shown_x, r.y, sw, r.h, image.x, image.y, image.w, image.h);
  // Generated frames keep the real frame's mask and skip the passes that
  // reuse the real frame's result.
  if (postfx_effects_enabled()) postfx_run_chain(0, 0, image.x, dh - image.y - image.h, image.w, image.h);
  present_finish_counted();
  present_set_generated_frame(false);
  return true;
}

// Copies colour only; the depth and stencil of the target stay as they were.
void gl_blit_rect(unsigned src_fbo, unsigned dst_fbo, int sx, int sy, int dx, int dy, int w, int h) {
  present_blit_fbo_rect(src_fbo, dst_fbo, sx, sy, dx, dy, w, h, GL_COLOR_BUFFER_BIT);
}

// Colour becomes transparent black, depth 1 and stencil 0. The scissor test stays off and
// framebuffer 0 is bound afterwards, so a caller must bind its own target again.
void gl_clear_target(unsigned fbo) {
  gl.glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  gl.glDisable(GL_SCISSOR_TEST);
  gl.glClearColor(0, 0, 0, 0);
  gl.glStencilMask(255);
  gl.glClearStencil(0);
  gl.glClearDepth(1.0);
  gl.glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  gl.glFlush();
  if (!glue.budget_ready) {
    framegen_budget_init(&glue.budget, 2, 16);
    glue.budget_ready = true;
  }
  framegen_budget_note_max(&glue.budget, 2);
  glue.budget_mode = framegen_method_reprojection();
}

FgGlueCounters gl_framegen_glue_counters(void) {
  return FgGlueCounters{glue.solves,       glue.solved,       glue.through_geometry,
                        glue.replays,      glue.wide_frames,  glue.camera_frames,
                        gl_framegen_lists()->forced_presents};
}
