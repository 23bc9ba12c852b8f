// Context set-up and shutdown, programs, surfaces and the GL state tables
// shared by the drawing code.
#include <cctype>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "gl/gl_blend.h"
#include "gl/gl_framegen.h"
#include "gl/frame_cost.h"
#include "gl/gl_scale_switch.h"
#include "gl/gl_coherence_internal.h"
#include "gl/gl_internal.h"
#include "gl/gl_tiles.h"
#include "gl/gl_rt.h"
#include "gl/gl_rt_present.h"
#include "gl/postfx.h"
#include "gl/gl_settings.h"
#include "gl/gl_precise.h"
#include "gl/gl_present.h"
#include "gl/gl_wide.h"
#include "gl/gl_passes_internal.h"
#include "gl/render_pass_service.h"
#include "platform/sdl/sdl_gl.h"
#include "platform/sdl/sdl_host.h"

namespace glr {

// Brings the OpenGL pipeline up and down and carries VRAM words between the CPU and two GPU
// surfaces: a native 16-bit texture and a scaled RGBA target that is drawn into. The shared state
// is g: gl_init chooses a scale, builds programs and surfaces and then sets ready, while
// gl_shutdown reads VRAM back, frees the objects and resets g. write_words fills both surfaces,
// sync_native brings drawn areas down to the native one, and read_words reads that one afterwards.
// Deleting GL objects needs the context and the loaded entry points, so both must outlive the
// objects.
State g;

// Empties the GL error queue so that a later glGetError reports only what came after this call.
// The bound of 64 keeps a driver that goes on reporting errors from hanging the loop.
void drain_errors() {
  if (!gl.glGetError) return;
  for (int i = 0; i < 64 && gl.glGetError() != GL_NO_ERROR; ++i) {
  }
}

// Makes a texture with level 0 only and undefined contents, and leaves it bound on the active
// unit. Nearest filtering is needed: GL's default minifying filter expects mipmaps, and the
// integer formats used here cannot be filtered linearly. Allocation errors stay in the GL error
// queue for the caller to check.
GLuint gl_create_texture_2d(GLint internal, int w, int h, GLenum format, GLenum type) {
  GLuint t = 0;
  gl.glGenTextures(1, &t);
  gl.glBindTexture(GL_TEXTURE_2D, t);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  gl.glTexImage2D(GL_TEXTURE_2D, 0, internal, w, h, 0, format, type, nullptr);
  return t;
}

namespace {

// Returns a shader the caller must delete, or 0 after printing the log. The log is cut at 1024
// bytes.
GLuint compile(GLenum kind, const char* src) {
  GLuint s = gl.glCreateShader(kind);
  gl.glShaderSource(s, 1, &src, nullptr);
  gl.glCompileShader(s);
  GLint ok = 0;
  gl.glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    char log[1024] = {};
    gl.glGetShaderInfoLog(s, sizeof log, nullptr, log);
    std::printf("tarnwheel: GL shader compile failed: %s\n", log);
    gl.glDeleteShader(s);
    return 0;
  }
  return s;
}

}  // namespace

// A framebuffer over a colour texture and an optional depth/stencil
// renderbuffer; 0 (with a message) when it is not complete.
GLuint make_fbo(GLuint colour, GLuint depth_stencil) {
  GLuint f = 0;
  gl.glGenFramebuffers(1, &f);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, f);
  gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colour, 0);
  // Depth and stencil share one renderbuffer, so they go in through the combined attachment point.
  // The FBO does not own its attachments; the caller deletes them separately.
  if (depth_stencil)
    gl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER,
                                 depth_stencil);
  GLenum status = gl.glCheckFramebufferStatus(GL_FRAMEBUFFER);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (status != GL_FRAMEBUFFER_COMPLETE) {
    std::printf("tarnwheel: GL FBO incomplete (0x%X)\n", status);
    gl.glDeleteFramebuffers(1, &f);
    return 0;
  }
  return f;
}

namespace {

// The three delete helpers zero the handle, so cleanup can run twice or over a half-built set.
// They also test the entry point, because start-up can fail with some of the entries not loaded.
void delete_texture(GLuint& t) {
  if (t && gl.glDeleteTextures) gl.glDeleteTextures(1, &t);
  t = 0;
}
void delete_fbo(GLuint& f) {
  if (f && gl.glDeleteFramebuffers) gl.glDeleteFramebuffers(1, &f);
  f = 0;
}
void delete_rb(GLuint& r) {
  if (r && gl.glDeleteRenderbuffers) gl.glDeleteRenderbuffers(1, &r);
  r = 0;
}

// Safe to call on a partly built set, which is how alloc_scaled_set uses it after a failure. Each
// FBO goes before the images attached to it.
void free_scaled_set() {
  delete_fbo(g.vram_target_fbo);
  delete_rb(g.vram_target_rb);
  delete_texture(g.vram_target_texture);
  delete_fbo(g.scratch_fbo);
  delete_texture(g.scratch_texture);
  g.scratch_w = g.scratch_h = 0;
}

// The scaled colour texture, its depth-stencil renderbuffer and FBO, and
// the copy scratch, all at scale s. False (nothing left) on any failure.
int alloc_ceiling = 0;

bool alloc_scaled_set(int s) {
  // The success test further down reads a single glGetError for all the allocations, so an older
  // error left in the queue would look like a failed allocation.
  drain_errors();
  if (alloc_ceiling != 0 && s > alloc_ceiling) return false;
  const int w = 1024 * s, h = 512 * s;
  g.vram_target_texture = gl_create_texture_2d(GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE);
  // The scratch is capped at 2048 on each side however large the target is. At scale 2 it is the
  // full 2048x1024; at scale 3 the target is 3072x1536 and the scratch 2048x1536; from scale 4 up
  // it stays 2048x2048.
  g.scratch_w = std::min(w, 2048);
  g.scratch_h = (s < 3 || h <= 1536) ? h : 2048;
  g.scratch_texture = gl_create_texture_2d(GL_RGBA8, g.scratch_w, g.scratch_h, GL_RGBA, GL_UNSIGNED_BYTE);
  gl.glGenRenderbuffers(1, &g.vram_target_rb);
  gl.glBindRenderbuffer(GL_RENDERBUFFER, g.vram_target_rb);
  gl.glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, w, h);
  gl.glBindRenderbuffer(GL_RENDERBUFFER, 0);
  // Running out of memory for either texture or the renderbuffer shows up here, before any FBO is
  // built over them.
  bool ok = gl.glGetError() == GL_NO_ERROR;
  if (ok) ok = (g.vram_target_fbo = make_fbo(g.vram_target_texture, g.vram_target_rb)) != 0;
  if (ok) ok = (g.scratch_fbo = make_fbo(g.scratch_texture, 0)) != 0;
  if (!ok) {
    free_scaled_set();
    drain_errors();
  }
  return ok;
}

// PSX_GL_MAX_DIM may only lower the limit.
int apply_max_dim(int limit) {
  const char* e = std::getenv("PSX_GL_MAX_DIM");
  if (!e) return limit;
  int v = std::atoi(e);
  // A limit of 0 means the driver gave none, so any positive value is taken. Otherwise the value
  // must be strictly lower: with a limit of 16384, 8192 is used and 32768 is ignored. Text that is
  // not a number parses as 0 and changes nothing.
  if (v > 0 && (limit == 0 || v <= limit - 1)) return v;
  return limit;
}

// Leaves the program in use, and gl_init relies on that to set the sampler uniforms straight
// afterwards.
void set_draw_uniform_defaults(GLuint program, const Uniforms& u, float shift) {
  gl.glUseProgram(program);
  gl.glUniform1f(u.shift, shift);
  gl.glUniform1f(u.xoff, 0.0f);
  gl.glUniform1f(u.xhalf, 512.0f);
  gl.glUniform1f(u.xscale, 1.0f);
  gl.glUniform1f(u.xcenter, 0.0f);
  gl.glUniform1f(u.zbias, 0.0f);
  gl.glUniform1i(u.dither, 0);
  gl.glUniform1i(u.accurate, g.accurate);
  gl.glUniform1i(u.bcls, 0);
  if (u.badd >= 0) gl.glUniform1i(u.badd, 0);
}

// Serves the plain and the textured programs alike. A name the program does not have gives
// location -1, which GL ignores when a uniform is set through it.
Uniforms lookup_uniforms(GLuint p) {
  Uniforms u;
  auto at = [p](const char* n) { return gl.glGetUniformLocation(p, n); };
  u.shift = at("u_shift");
  u.xoff = at("u_xoff");
  u.xhalf = at("u_xhalf");
  u.xscale = at("u_xscale");
  u.xcenter = at("u_xcenter");
  u.zbias = at("u_zbias");
  u.dither = at("u_dither");
  u.accurate = at("u_accurate");
  u.bcls = at("u_bcls");
  u.badd = at("u_badd");
  u.vram = at("u_vram");
  u.palette = at("u_palette");
  u.clut_cache = at("u_clut_cache");
  u.hd = at("u_hd_texture");
  u.semipass = at("u_semipass");
  u.semimode = at("u_semimode");
  u.maskset = at("u_maskset");
  u.aniso = at("u_aniso");
  return u;
}

// Each attribute pointer records the buffer bound at that moment, so a VAO and its VBO must both
// be bound before the pointers are set. Strides and offsets are in bytes and must match what the
// drawing code puts in the buffers.
void make_vertex_arrays() {
  gl.glGenVertexArrays(1, &g.geo_vao);
  gl.glGenBuffers(1, &g.geo_vbo);
  gl.glBindVertexArray(g.geo_vao);
  gl.glBindBuffer(GL_ARRAY_BUFFER, g.geo_vbo);
  gl.glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 24, reinterpret_cast<void*>(0));
  gl.glVertexAttribPointer(1, 4, GL_FLOAT, GL_FALSE, 24, reinterpret_cast<void*>(8));
  gl.glEnableVertexAttribArray(0);
  gl.glEnableVertexAttribArray(1);

  gl.glGenVertexArrays(1, &g.tex_vao);
  gl.glGenBuffers(1, &g.tex_vbo);
  gl.glBindVertexArray(g.tex_vao);
  gl.glBindBuffer(GL_ARRAY_BUFFER, g.tex_vbo);
  // Floats per attribute, in buffer order. They add up to 27, which at 4 bytes each is the stride
  // of 108; a change to this table must change the stride and the vertex data with it. Attribute
  // 2, for example, starts at byte 16, after two pairs of floats.
  static const int kSizes[14] = {2, 2, 4, 2, 2, 1, 1, 4, 1, 1, 1, 4, 1, 1};
  size_t offset = 0;
  for (int i = 0; i < 14; ++i) {
    gl.glVertexAttribPointer(i, kSizes[i], GL_FLOAT, GL_FALSE, 108, reinterpret_cast<void*>(offset));
    gl.glEnableVertexAttribArray(i);
    offset += kSizes[i] * sizeof(float);
  }

  gl.glGenVertexArrays(1, &g.copy_vao);
  gl.glGenBuffers(1, &g.copy_vbo);
  gl.glBindVertexArray(g.copy_vao);
  gl.glBindBuffer(GL_ARRAY_BUFFER, g.copy_vbo);
  gl.glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 8, reinterpret_cast<void*>(0));
  gl.glEnableVertexAttribArray(0);

  // For draws without vertex attributes, such as the three-vertex one in sync_native: a core
  // profile still requires some VAO to be bound.
  gl.glGenVertexArrays(1, &g.empty_vao);
  gl.glBindVertexArray(0);
  gl.glBindBuffer(GL_ARRAY_BUFFER, 0);
}

// Runs at shutdown and after a failed start, so it must cope with any mix of made and unmade
// objects. The context has to be current and the entry points still loaded. Handles are zeroed as
// they go, so nothing stale is left in g.
void delete_gl_objects() {
  present_release();
  postfx_release_gl();
  settings_release();
  coherence_release_gl();
  clear_hd_texture_cache();
  gl_release_wide_surfaces();
  GLuint* programs[] = {&g.geo_program,        &g.tex_program,       &g.copy_program,
                        &g.downsample_program, &g.tile_copy_program, &g.tex_filtered_program};
  for (GLuint* p : programs) {
    if (*p && gl.glDeleteProgram) gl.glDeleteProgram(*p);
    *p = 0;
  }
  free_scaled_set();
  delete_fbo(g.vram_raw_fbo);
  delete_texture(g.vram_raw_texture);
  delete_fbo(g.window_scratch_fbo);
  delete_texture(g.window_scratch_texture);
  g.window_scratch_w = g.window_scratch_h = 0;
  delete_texture(g.vram_rgba_texture);
  delete_texture(g.bezel_texture);
  delete_texture(g.tri_texture);
  delete_fbo(g.clut_fbo);
  delete_texture(g.clut_texture);
  GLuint vaos[] = {g.geo_vao, g.tex_vao, g.copy_vao, g.empty_vao};
  GLuint vbos[] = {g.geo_vbo, g.tex_vbo, g.copy_vbo};
  if (gl.glDeleteVertexArrays) gl.glDeleteVertexArrays(4, vaos);
  if (gl.glDeleteBuffers) gl.glDeleteBuffers(3, vbos);
  g.geo_vao = g.tex_vao = g.copy_vao = g.empty_vao = 0;
  g.geo_vbo = g.tex_vbo = g.copy_vbo = 0;
}

// Puts g back to its defaults except for the fields copied here, which is how settings made before
// a start, or kept over a restart, survive. A new setting of that kind must be added to the list.
// The staging buffer is owned and freed; cpu_vram is only a borrowed pointer and is carried over.
void reset_state() {
  std::free(g.staging);
  State fresh;
  fresh.requested = g.requested;
  fresh.swap_interval = g.swap_interval;
  fresh.swap_generation = g.swap_generation;
  fresh.cpu_vram = g.cpu_vram;
  // Settings handed over before the pipeline starts stay.
  fresh.post_aa = g.post_aa;
  fresh.bloom_strength = g.bloom_strength;
  g = fresh;
  batches_reset();
}

// The common way out of gl_init once a context exists. Objects go first, then the context, then
// the entry points, as each step needs the later ones still in place. It returns 0 so that gl_init
// can return its result directly.
int fail_pipeline() {
  std::printf("tarnwheel: GL pipeline init failed \xE2\x80\x94 falling back to software renderer\n");
  std::fflush(stdout);
  delete_gl_objects();
  sdl_gl_delete_context(g.context);
  g.context = nullptr;
  gl_clear_entries();
  reset_state();
  return 0;
}

}  // namespace

GLuint gl_build_program(const char* vs_src, const char* fs_src, bool dual_source) {
  // Both stages are compiled before either result is tested, so one run prints the errors of both.
  GLuint vs = compile(GL_VERTEX_SHADER, vs_src);
  GLuint fs = compile(GL_FRAGMENT_SHADER, fs_src);
  if (!vs || !fs) {
    if (vs) gl.glDeleteShader(vs);
    if (fs) gl.glDeleteShader(fs);
    return 0;
  }
  GLuint p = gl.glCreateProgram();
  gl.glAttachShader(p, vs);
  gl.glAttachShader(p, fs);
  // Output bindings only take effect at the next link, so they come before it. Index 1 is the
  // second colour source, the one the default case of apply_blend reads as GL_SRC1_ALPHA.
  if (dual_source) {
    gl.glBindFragDataLocationIndexed(p, 0, 0, "frag");
    gl.glBindFragDataLocationIndexed(p, 0, 1, "blend_factor");
  }
  gl.glLinkProgram(p);
  // The shaders are still attached, so GL only marks them here and frees them together with the
  // program.
  gl.glDeleteShader(vs);
  gl.glDeleteShader(fs);
  GLint ok = 0;
  gl.glGetProgramiv(p, GL_LINK_STATUS, &ok);
  if (!ok) {
    char log[1024] = {};
    gl.glGetProgramInfoLog(p, sizeof log, nullptr, log);
    std::printf("tarnwheel: GL program link failed: %s\n", log);
    if (gl.glDeleteProgram) gl.glDeleteProgram(p);
    return 0;
  }
  return p;
}

// Binds the scaled target for drawing and leaves the scissor test on in both cases. The drawing
// area has inclusive edges in native pixels: 0 to 319 at scale 2 gives a scissor 640 wide. An
// inverted area gives size 0, which draws nothing, where a negative size would be a GL error.
void gl_bind_vram_target(bool scissor) {
  const int s = g.scale;
  gl.glBindFramebuffer(GL_FRAMEBUFFER, g.vram_target_fbo);
  gl.glViewport(0, 0, 1024 * s, 512 * s);
  gl.glEnable(GL_SCISSOR_TEST);
  if (scissor)
    gl.glScissor(g.area_l * s, g.area_t * s, std::max(0, g.area_r - g.area_l + 1) * s,
                 std::max(0, g.area_b - g.area_t + 1) * s);
  else
    gl.glScissor(0, 0, 1024 * s, 512 * s);
}

// Sets fixed-function blending for a semi-transparency code; a negative code means opaque. In
// every blended case the alpha factors are one and zero with plain addition, so the source alpha
// replaces the old one. That matters because gl_rebuild_mask_stencil derives the stencil from
// alpha.
void apply_blend(int code, bool textured) {
  if (code < 0 || (code == 4 && !textured)) {
    gl.glDisable(GL_BLEND);
    return;
  }
  gl.glEnable(GL_BLEND);
  switch (code) {
    // Half of the source plus half of the target. In accurate mode the constant is 128/255, about
    // 0.502, instead of 0.5.
    case 0: {
      const float a = g.accurate ? 128.0f / 255.0f : 0.5f;
      gl.glBlendColor(0, 0, 0, a);
      gl.glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
      gl.glBlendFuncSeparate(GL_CONSTANT_ALPHA, GL_CONSTANT_ALPHA, GL_ONE, GL_ZERO);
      break;
    }
    case 1:
      gl.glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
      gl.glBlendFuncSeparate(GL_ONE, GL_ONE, GL_ONE, GL_ZERO);
      break;
    case 2:
      // Target minus source for colour. Alpha keeps the add equation, since the subtraction would
      // clamp it to 0.
      gl.glBlendEquationSeparate(GL_FUNC_REVERSE_SUBTRACT, GL_FUNC_ADD);
      gl.glBlendFuncSeparate(GL_ONE, GL_ONE, GL_ONE, GL_ZERO);
      break;
    case 3: {
      const float a = g.accurate ? 64.0f / 255.0f : 0.25f;
      gl.glBlendColor(0, 0, 0, a);
      gl.glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
      gl.glBlendFuncSeparate(GL_CONSTANT_ALPHA, GL_ONE, GL_ONE, GL_ZERO);
      break;
    }
    // Adds the source to the target scaled by the shader's second output, so the factor can differ
    // per pixel. This needs a program linked with dual_source, which is why code 4 without a
    // texture turns blending off above.
    default:
      gl.glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
      gl.glBlendFuncSeparate(GL_ONE, GL_SRC1_ALPHA, GL_ONE, GL_ZERO);
      break;
  }
}

// Stencil bit 0 stands for the mask bit of each pixel. Without the check every pixel is drawn and
// the bit is overwritten with set_mask; with it only pixels whose bit is 0 are drawn.
void apply_mask_stencil(int set_mask, int check_mask) {
  gl.glEnable(GL_STENCIL_TEST);
  gl.glStencilMask(1);
  if (!check_mask) {
    gl.glStencilFunc(GL_ALWAYS, set_mask ? 1 : 0, 1);
    gl.glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
  } else {
    gl.glStencilFunc(GL_EQUAL, 0, 1);
    // The reference value is 0 for the comparison, so GL_REPLACE could only write 0. Inverting
    // works because a pixel that passes has the bit at 0, which turns it into 1.
    gl.glStencilOp(GL_KEEP, GL_KEEP, set_mask ? GL_INVERT : GL_KEEP);
  }
}

// Downsamples the area noted in native_x0 to native_y1 from the scaled target into the native
// words, then marks it empty. The box has inclusive edges, and x0 above x1 means there is nothing
// to do, so repeated calls cost little.
void sync_native(void) {
  if (g.native_x0 > g.native_x1) return;
  gl_flush_wide_queue();  // queued wide draws sample the words being replaced
  gl.glBindFramebuffer(GL_FRAMEBUFFER, g.vram_raw_fbo);
  gl.glViewport(0, 0, 1024, 512);
  gl.glEnable(GL_SCISSOR_TEST);
  gl.glScissor(g.native_x0, g.native_y0, g.native_x1 - g.native_x0 + 1,
               g.native_y1 - g.native_y0 + 1);
  gl.glDisable(GL_BLEND);
  gl.glDisable(GL_STENCIL_TEST);
  gl.glDisable(GL_DEPTH_TEST);
  gl.glUseProgram(g.downsample_program);
  gl.glActiveTexture(GL_TEXTURE0);
  gl.glBindTexture(GL_TEXTURE_2D, g.vram_target_texture);
  gl.glUniform1i(g.down_hr, 0);
  gl.glUniform1i(g.down_scale, g.scale);
  gl.glBindVertexArray(g.empty_vao);
  gl.glDrawArrays(GL_TRIANGLES, 0, 3);
  gl.glBindVertexArray(0);
  gl.glDisable(GL_SCISSOR_TEST);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  // The empty box, 1 above 0, which the test at the top recognises.
  g.native_x0 = g.native_y0 = 1;
  g.native_x1 = g.native_y1 = 0;
}

void gl_rebuild_mask_stencil(void) {
  // The stencil is rebuilt lazily: whoever makes it stale clears stencil_in_sync, and calls made
  // while it is current return at once.
  if (g.stencil_in_sync || !g.ready) return;
  const int s = g.scale, w = 1024 * s, h = 512 * s;
  // Above scale 1 only what GL drew since the last rebuild; at scale 1, or
  // when nothing was noted, the whole target.
  VramDirtyBox& b = coh.stencil_box;
  if (s > 1 && b.valid)
    gl_stencil_from_alpha_tiles(g.vram_target_fbo, w, h, b.x0 * s, b.y0 * s, (b.x1 - b.x0 + 1) * s,
                                (b.y1 - b.y0 + 1) * s);
  else
    gl_stencil_from_alpha_tiles(g.vram_target_fbo, w, h, 0, 0, w, h);
  gl_wide_stencil_rebuild_surfaces();
  // Cleared only after the rebuild has used it; areas drawn from now on start a new box.
  b = VramDirtyBox{};
  g.stencil_in_sync = 1;
}

// Stores a rectangle of CPU words in both the native texture and the scaled target, so the two
// agree without a later downsample. The rows of words must be tightly packed, and the rectangle
// must lie inside the 1024x512 VRAM. An empty rectangle is ignored.
void write_words(int x, int y, int w, int h, const uint16_t* words) {
  if (w <= 0 || h <= 0) return;
  gl_flush_wide_queue();  // queued wide draws sample the words being replaced
  present_mark_dirty(x, y, x + w - 1, y + h - 1);
  // The native words first, then a draw of them into the scaled target.
  gl.glActiveTexture(GL_TEXTURE0);
  gl.glBindTexture(GL_TEXTURE_2D, g.vram_raw_texture);
  // Rows are packed 16-bit words: a width of 3 is 6 bytes, which the default alignment of 4 would
  // read as 8 and so skew every following row.
  gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 2);
  gl.glTexSubImage2D(GL_TEXTURE_2D, 0, x, y, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT, words);
  gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  const int s = g.scale;
  gl.glBindFramebuffer(GL_FRAMEBUFFER, g.vram_target_fbo);
  gl.glViewport(0, 0, 1024 * s, 512 * s);
  gl.glEnable(GL_SCISSOR_TEST);
  gl.glScissor(x * s, y * s, w * s, h * s);
  gl.glDisable(GL_BLEND);
  gl.glDisable(GL_DEPTH_TEST);
  gl.glUseProgram(g.copy_program);
  gl.glUniform1i(g.copy_src, 0);
  gl.glUniform1i(g.copy_div, s);
  gl.glUniform2i(g.copy_off, 0, 0);
  gl.glUniform1i(g.copy_maskset, 0);
  gl.glUniform1i(g.copy_accurate, g.accurate);
  // The same sampling shift as the draw programs get in gl_init: half a scaled pixel less 1/64, so
  // 0.484375 at scale 1 and 0.234375 at scale 2.
  gl.glUniform1f(g.copy_shift, 0.5f / static_cast<float>(s) - 1.0f / 64.0f);
  const float quad[12] = {float(x), float(y), float(x + w), float(y), float(x), float(y + h),
                          float(x + w), float(y), float(x + w), float(y + h), float(x), float(y + h)};
  gl.glBindVertexArray(g.copy_vao);
  gl.glBindBuffer(GL_ARRAY_BUFFER, g.copy_vbo);
  gl.glBufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STREAM_DRAW);
  // Pass 1 writes every word and clears stencil bit 0; pass 2 sets the bit
  // where the word carries the mask bit.
  gl.glEnable(GL_STENCIL_TEST);
  gl.glStencilMask(1);
  gl.glStencilFunc(GL_ALWAYS, 0, 1);
  gl.glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
  gl.glUniform1i(g.copy_stp, 0);
  gl.glDrawArrays(GL_TRIANGLES, 0, 6);
  // The second pass may touch only the stencil; the colours were already written by the first.
  gl.glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
  gl.glStencilFunc(GL_ALWAYS, 1, 1);
  gl.glUniform1i(g.copy_stp, 2);
  gl.glDrawArrays(GL_TRIANGLES, 0, 6);
  gl.glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  gl.glUniform1i(g.copy_stp, 0);
  gl.glDisable(GL_STENCIL_TEST);
  gl.glDisable(GL_SCISSOR_TEST);
  gl.glBindVertexArray(0);
  gl.glBindBuffer(GL_ARRAY_BUFFER, 0);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  gl_hr_windows_upload(x, y, w, h);  // and into the high-resolution windows
}

// The downsample of sync_native overwrites native words that the wide draws
// it has just replayed still sample. Mesa's llvmpipe (22.3) rasterises those
// two draws on its own threads and lets a following glReadPixels of the
// native surface read before the downsample has landed: the CPU then gets
// the old words (seen as a projected polygon missing from VRAM when the
// machine is loaded; never with LP_NUM_THREADS=0). A CPU read waits for GL
// first; it blocks on the GPU anyway, so the wait costs nothing elsewhere.
void wait_before_native_read(void) { gl.glFinish(); }

// Reads native words into out, which must have room for w times h of them. The order is fixed: the
// downsample brings GL drawing into the native surface, the wait lets it land, and only then are
// the pixels read.
void read_words(int x, int y, int w, int h, uint16_t* out) {
  if (w <= 0 || h <= 0) return;
  sync_native();
  wait_before_native_read();
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, g.vram_raw_fbo);
  gl.glPixelStorei(GL_PACK_ALIGNMENT, 2);
  gl.glReadPixels(x, y, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT, out);
  gl.glPixelStorei(GL_PACK_ALIGNMENT, 4);
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
}

}  // namespace glr

using glr::g;
using namespace glr;

// Reads a budget in MiB and returns bytes. Missing, empty or non-digit text gives the default of
// 2048 MiB, so "512" is 536870912 bytes but "512MB" is the default. "0" returns 0, which
// gl_decide_internal_scale takes as no budget limit.
uint64_t gl_parse_vram_budget(const char* text) {
  const uint64_t kDefault = uint64_t(2048) << 20;
  if (!text || !*text) return kDefault;
  uint64_t v = 0;
  const char* p = text;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    // Stops before the value can overflow. The pointer still rests on a digit, so the test below
    // sees unread text and the default is returned.
    if (v > 16777216u) break;
  }
  if (*p != '\0') return kDefault;
  return v << 20;
}

// Chooses between one scaled surface for all of VRAM and VRAM at 1x with a high-resolution window.
// It makes no GL calls. Take a request of 32 with a limit of 16384 and 2048 MiB: the full surface
// stops at 16, the window reaches 32, so the window wins. With a request of 8 both reach 8 and the
// full surface is kept.
GlScaleDecision gl_decide_internal_scale(int requested, int limit, uint64_t budget,
                                         const char* hires_window) {
  GlScaleDecision d;
  const int R = requested;
  const int S = std::min(std::max(R, 1), 32);
  uint32_t reasons = R > 32 ? uint32_t{kGlClampCeiling} : 0u;
  const uint64_t kMiB = uint64_t(1) << 20;
  // The full surface is 1024x512 times k squared, with 4 bytes of colour and 4 of depth-stencil
  // per pixel, hence 4 MiB times k squared. A budget of 2048 MiB allows 22 (1936 MiB) but not 23
  // (2116 MiB).
  auto fits_mem = [&](int k) { return uint64_t(k) * k * 4 * kMiB <= budget; };
  auto fits_dim = [&](int k) { return int64_t(1024) * k <= limit; };
  // The fallback when no larger scale fits; 1 is accepted without checking it against either
  // limit.
  int n = 1;
  if (R <= 1) {
    n = S;
  } else if (limit == 0 && budget > 0) {
    for (int k = S; k >= 2; --k)
      if (fits_mem(k)) { n = k; break; }
    if (!fits_mem(S)) reasons |= kGlClampBudget;
  } else if (limit == 0) {
    n = S;
  } else if (budget == 0) {
    for (int k = S; k >= 2; --k)
      if (fits_dim(k)) { n = k; break; }
    if (!fits_dim(S)) reasons |= kGlClampTexture;
  } else {
    // Collects the reasons of every scale tried on the way down, so a result may name both limits
    // although only one stopped the last step.
    for (int k = S; k >= 2; --k) {
      const bool dim = fits_dim(k), mem = fits_mem(k);
      if (dim && mem) { n = k; break; }
      if (!dim) reasons |= kGlClampTexture;
      if (!mem) reasons |= kGlClampBudget;
    }
  }
  d.full_scale = n;
  d.vram_scale = d.display_scale = n;
  // The high-resolution window: unset or other values allow it, "1..."
  // forces it, "0..." forbids it.
  const bool allowed = !(hires_window && hires_window[0] == '0');
  const bool forced = hires_window && hires_window[0] == '1';
  int W = 0;
  if (limit == 0 && budget == 0) {
    W = S;
  } else {
    // The same search for the window, at 512 pixels and 1.25 MiB per step instead of 1024 and 4,
    // so it can reach further than the full surface. A zero limit or budget again means no bound.
    for (int k = S; k >= 2; --k) {
      const bool dim = limit == 0 || int64_t(512) * k <= limit;
      const bool mem = budget == 0 || uint64_t(k) * k * 1310720u <= budget;
      if (dim && mem) { W = k; break; }
    }
  }
  // A window at 1x would gain nothing, so 0 stands for no usable window. A request of 1 or less
  // ends here as well.
  if (W < 2) W = 0;
  d.window_scale = W;
  // An unforced window is used only when it beats the full surface; a forced one needs just a
  // scale of 2 or more.
  if (allowed && W >= 2 && (forced || W > n)) {
    std::snprintf(d.message, sizeof d.message,
                  "tarnwheel: GL internal scale %dx: the full-VRAM surface stops at %dx here (GPU max "
                  "texture %d, budget %llu MiB); keeping VRAM at 1x and the displayed area at %dx "
                  "(high-resolution window)\n",
                  R, n, limit, static_cast<unsigned long long>(budget / kMiB), W);
    d.windowed = 1;
    d.vram_scale = 1;
    d.display_scale = W;
    d.reasons = W < R ? uint32_t{kGlClampTexture} : 0u;
    return d;
  }
  d.reasons = reasons;
  if (n != R && R > 1)
    std::snprintf(d.message, sizeof d.message,
                  "tarnwheel: GL internal scale %dx clamped to %dx (%s%s%s; GPU max texture %d, "
                  "budget %llu MiB)\n",
                  R, n, (reasons & kGlClampTexture) ? "texture limit " : "",
                  (reasons & kGlClampBudget) ? "memory budget " : "",
                  (reasons & kGlClampCeiling) ? "ceiling " : "", limit,
                  static_cast<unsigned long long>(budget / kMiB));
  return d;
}

void gl_set_requested_scale(int scale) { g.requested = scale; }

// Grows a texture to hold at least the needed size and never shrinks either side: 512x256 asked
// for 256x512 becomes 512x512. Growing discards the contents, so the caller must draw them again.
// Returns 1 when the size suffices and 0 when it was refused, with width and height unchanged.
int gl_grow_texture(unsigned texture, int* width, int* height, int need_w, int need_h,
                    const char* label, int* refused_once) {
  if (*width >= need_w && *height >= need_h) return 1;
  const int new_w = std::max(*width, need_w), new_h = std::max(*height, need_h);
  bool allowed = new_w > 0 && new_h > 0 &&
                 (g.gpu_limit <= 0 || (new_w <= g.gpu_limit && new_h <= g.gpu_limit));
  if (allowed && gl.glTexImage2D) {
    glr::drain_errors();
    gl.glActiveTexture(GL_TEXTURE0);
    gl.glBindTexture(GL_TEXTURE_2D, texture);
    gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, new_w, new_h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    if (gl.glGetError() == GL_NO_ERROR) {
      *width = new_w;
      *height = new_h;
      return 1;
    }
    // The failed call may have left the texture without its old storage, so that is specified
    // again at the size the caller still has on record; the pixels are not restored.
    if (*width > 0 && *height > 0)
      gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, *width, *height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                      nullptr);
    glr::drain_errors();
  }
  // The caller keeps this flag for each texture, so a refusal that repeats every frame is printed
  // once.
  if (*refused_once) return 0;
  std::printf("tarnwheel: GL %s %dx%d refused (GPU limit %d); kept at %dx%d\n", label, new_w, new_h,
              g.gpu_limit, *width, *height);
  *refused_once = 1;
  return 0;
}

// Modes outside 0 to 2 turn it off. The value lives in g and is kept by reset_state, so it may be
// set before gl_init.
int gl_set_post_aa(int mode) {
  g.post_aa = (mode >= 0 && mode <= 2) ? mode : 0;
  return 1;
}
int gl_get_post_aa(void) { return g.post_aa; }
uint64_t post_aa_stats(void) { return g.post_aa_passes; }
double gl_post_aa_gpu_us(void) { return 0.0; }

// Makes alloc_scaled_set fail for scales above this one, which exercises the retry loop in gl_init
// on hardware that would not fail; 0 lifts the limit.
void gl_test_refuse_surfaces_above(int scale) { glr::alloc_ceiling = scale; }

GlScaleState gl_scale_info(void) {
  return GlScaleState{g.requested, g.scale, g.display_scale, g.windowed, g.gpu_limit, g.retries};
}

void gl_window_scratch_size(int* w, int* h) {
  if (w) *w = g.window_scratch_w;
  if (h) *h = g.window_scratch_h;
}

int gl_ready(void) { return g.ready; }

// Makes a throwaway context just to ask for the renderer's name, and leaves no context current. It
// fetches glGetString itself instead of using the loaded table. The result is empty on failure.
std::string gl_probe_renderer_name(SDL_Window* window) {
  sdl_gl_set_context_attributes(false);
  void* context = sdl_gl_create_context(window);
  if (!context) return {};
  std::string name;
  if (sdl_gl_make_current(window, context)) {
    const auto get_string = reinterpret_cast<PFNGLGETSTRINGPROC>(sdl_gl_get_proc_address("glGetString"));
    const GLubyte* text = get_string ? get_string(GL_RENDERER) : nullptr;
    // Copied while the context is alive, because the string belongs to the driver.
    if (text) name = reinterpret_cast<const char*>(text);
  }
  sdl_gl_make_current(window, nullptr);
  sdl_gl_delete_context(context);
  return name;
}

// Looks for known software renderers anywhere in the name, ignoring case, so "GDI Generic"
// matches. A null name counts as hardware.
bool gl_renderer_is_software(const char* name) {
  if (!name) return false;
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* word : {"llvmpipe", "softpipe", "swrast", "software rasterizer", "swiftshader", "gdi generic"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

// Returns 1 with the pipeline ready, or 0 with the context gone and the software renderer left to
// draw. Calling it while ready restarts it: the shutdown saves VRAM to the CPU copy, which is
// uploaded again at the end.
int gl_init(SDL_Window* window) {
  const int dynres_wanted = dynres_requested();  // stored before the start, a restart's shutdown forgets it
  if (g.ready) gl_shutdown();
  gl_attach_gpu();
  g.window = window;
  sdl_gl_set_context_attributes(false);
  g.context = sdl_gl_create_context(window);
  if (!g.context) {
    std::printf("tarnwheel: GL context creation failed (%s)\n", sdl_host_error());
    std::fflush(stdout);
    return 0;
  }
  if (!sdl_gl_make_current(window, g.context)) {
    std::printf("tarnwheel: MakeCurrent failed (%s)\n", sdl_host_error());
    std::fflush(stdout);
    sdl_gl_delete_context(g.context);
    g.context = nullptr;
    return 0;
  }
  // Negative intervals ask for adaptive sync, which not every driver has; plain sync to each
  // refresh takes its place.
  if (!sdl_gl_set_swap_interval(g.swap_interval) && g.swap_interval < 0) {
    sdl_gl_set_swap_interval(1);
    g.swap_interval = 1;
  }
  const char* missing = gl_load_entries(sdl_gl_get_proc_address);
  const GLubyte* version = gl.glGetString ? gl.glGetString(GL_VERSION) : nullptr;

  // The entries are tested one by one up to the missing check, as loading may have left some of
  // them null.
  if (gl.glDisable) {
    gl.glDisable(GL_DEPTH_TEST);
    gl.glDisable(GL_CULL_FACE);
  }
  std::printf("tarnwheel: OpenGL context created (%s)\n",
              version ? reinterpret_cast<const char*>(version) : "?");
  if (missing) {
    std::printf("tarnwheel: GL entry point %s is missing\n", missing);
    return fail_pipeline();
  }

  GLint tex_max = 0, rb_max = 0, vp[2] = {0, 0};
  gl.glGetIntegerv(GL_MAX_TEXTURE_SIZE, &tex_max);
  gl.glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &rb_max);
  gl.glGetIntegerv(GL_MAX_VIEWPORT_DIMS, vp);
  drain_errors();
  int limit = 0;
  // The smallest positive answer wins, since a surface must fit as texture, renderbuffer and
  // viewport at once. It stays 0 when the driver answers nothing, and that is treated as unknown.
  for (int v : {tex_max, rb_max, vp[0], vp[1]})
    if (v > 0) limit = limit == 0 ? v : std::min(limit, v);
  limit = apply_max_dim(limit);
  g.gpu_limit = limit;
  const uint64_t budget = gl_parse_vram_budget(std::getenv("PSX_GL_VRAM_BUDGET_MB"));
  const GlScaleDecision dec =
      gl_decide_internal_scale(g.requested, limit, budget, std::getenv("PSX_GL_HIRES_WINDOW"));
  if (dec.message[0]) std::fputs(dec.message, stdout);
  g.scale = dec.vram_scale;
  g.display_scale = dec.display_scale;
  g.windowed = dec.windowed;
  g.clamp_reasons = dec.reasons;

  g.geo_program = gl_build_program(glr::kGeoVertex, glr::kGeoFragment, false);
  g.tex_program = gl_build_program(glr::kTexVertex, glr::kTexFragment, true);
  g.tex_filtered_program = gl_build_program(glr::kTexVertex, glr::kTexFragmentFiltered, true);
  g.copy_program = gl_build_program(glr::kCopyVertex, glr::kCopyFragment, false);
  g.downsample_program = gl_build_program(glr::kFullVertex, glr::kDownsampleFragment, false);
  g.tile_copy_program = gl_build_program(glr::kFullVertex, glr::kTileCopyFragment, false);
  if (!g.geo_program || !g.tex_program || !g.tex_filtered_program || !g.copy_program || !g.downsample_program ||
      !g.tile_copy_program)
    return fail_pipeline();
  // The present programs too: a driver that cannot build them leaves the
  // software renderer drawing, not a window that never shows a picture.
  if (!present_build_blit_program() || !present_blend_build_program()) return fail_pipeline();

  g.staging = static_cast<uint16_t*>(std::malloc(2u << 20));
  if (!g.staging) return fail_pipeline();
  g.vram_rgba_texture = glr::gl_create_texture_2d(GL_RGBA8, 1024, 512, GL_RGBA, GL_UNSIGNED_BYTE);
  g.tri_texture = glr::gl_create_texture_2d(GL_RGBA32F, 1024, 16, GL_RGBA, GL_FLOAT);
  g.clut_texture = glr::gl_create_texture_2d(GL_R16UI, 1024, glr::kClutSlots, GL_RED_INTEGER, GL_UNSIGNED_SHORT);
  g.vram_raw_texture = glr::gl_create_texture_2d(GL_R16UI, 1024, 512, GL_RED_INTEGER, GL_UNSIGNED_SHORT);
  {
    const uint32_t one = 0;
    gl.glBindTexture(GL_TEXTURE_2D, g.vram_rgba_texture);
    gl.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &one);
    gl.glBindTexture(GL_TEXTURE_2D, g.vram_raw_texture);
    gl.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1, 1, GL_RED_INTEGER, GL_UNSIGNED_SHORT, &one);
    gl.glFinish();
  }
  int s = g.scale;
  // The size limits do not promise that the memory is there, so the scale drops by one until the
  // set allocates. From 4 this may try 3, then 2, then 1; failing at 1 ends the start. A windowed
  // set-up begins at 1 and has no lower step.
  while (!glr::alloc_scaled_set(s)) {
    if (s < 2) return fail_pipeline();
    std::printf("tarnwheel: GL hr surface %dx%d (%dx) failed to allocate; retrying at %dx\n",
                1024 * s, 512 * s, s, s - 1);
    --s;
    ++g.retries;
  }
  if (s != g.scale) {
    g.scale = s;
    if (!g.windowed) g.display_scale = s;
  }
  g.vram_raw_fbo = glr::make_fbo(g.vram_raw_texture, 0);
  if (!g.vram_raw_fbo) return fail_pipeline();
  g.clut_fbo = glr::make_fbo(g.clut_texture, 0);
  if (!g.clut_fbo) return fail_pipeline();
  glr::clut_cache_reset();
  if (g.windowed) {
    // The window tiles' copy scratch; the tiles do without it when it fails.
    g.window_scratch_texture = glr::gl_create_texture_2d(GL_RGBA8, 64, 64, GL_RGBA, GL_UNSIGNED_BYTE);
    g.window_scratch_fbo = glr::make_fbo(g.window_scratch_texture, 0);
    if (g.window_scratch_fbo) {
      g.window_scratch_w = g.window_scratch_h = 64;
    } else {
      gl.glDeleteTextures(1, &g.window_scratch_texture);
      g.window_scratch_texture = 0;
    }
  }

  glr::settings_apply_at_start();
  g.geo = glr::lookup_uniforms(g.geo_program);
  g.tex = glr::lookup_uniforms(g.tex_program);
  g.tex_f = glr::lookup_uniforms(g.tex_filtered_program);
  const float shift = 0.5f / static_cast<float>(g.scale) - 1.0f / 64.0f;
  glr::set_draw_uniform_defaults(g.geo_program, g.geo, shift);
  // Both textured programs share one layout of texture units: 0 for VRAM, 1 for the palette, 2 for
  // HD textures and 4 for the CLUT cache. Drawing code must bind its textures to match.
  for (const auto& [program, u] : {std::pair{g.tex_program, g.tex}, std::pair{g.tex_filtered_program, g.tex_f}}) {
    glr::set_draw_uniform_defaults(program, u, shift);
    gl.glUniform1i(u.vram, 0);
    gl.glUniform1i(u.palette, 1);
    gl.glUniform1i(u.clut_cache, 4);
    gl.glUniform1i(u.hd, 2);
    gl.glUniform1i(u.semipass, 0);
    gl.glUniform1i(u.semimode, 0);
    gl.glUniform1i(u.maskset, 0);
    gl.glUniform1i(u.aniso, gl_get_aniso());
  }
  auto at = [](GLuint p, const char* n) { return gl.glGetUniformLocation(p, n); };
  g.copy_shift = at(g.copy_program, "u_shift");
  g.copy_src = at(g.copy_program, "u_src");
  g.copy_stp = at(g.copy_program, "u_stp_pass");
  g.copy_maskset = at(g.copy_program, "u_maskset");
  g.copy_div = at(g.copy_program, "u_src_div");
  g.copy_off = at(g.copy_program, "u_src_off");
  g.copy_accurate = at(g.copy_program, "u_accurate");
  g.geo_tris = at(g.geo_program, "u_tris");
  g.geo_exact = at(g.geo_program, "u_exact");
  g.tex_tris = at(g.tex_program, "u_tris");
  g.tex_exact = at(g.tex_program, "u_exact");
  g.tex_f_tris = at(g.tex_filtered_program, "u_tris");
  g.tex_f_exact = at(g.tex_filtered_program, "u_exact");
  g.down_hr = at(g.downsample_program, "u_hr");
  g.down_scale = at(g.downsample_program, "u_scale");
  g.tile_src = at(g.tile_copy_program, "u_src");
  g.tile_off = at(g.tile_copy_program, "u_off");
  gl.glUseProgram(0);

  glr::make_vertex_arrays();
  gl.glBindFramebuffer(GL_FRAMEBUFFER, g.vram_target_fbo);
  // glClear obeys the scissor box and the stencil write mask, so both are opened up first for the
  // whole target to be cleared.
  gl.glDisable(GL_SCISSOR_TEST);
  gl.glStencilMask(0xFF);
  gl.glClearColor(0, 0, 0, 0);
  gl.glClearStencil(0);
  gl.glClearDepth(1.0);
  gl.glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glr::batches_reset();
  glr::pgxp_reset_clear_state();
  // Set only now that every object exists, and before the VRAM upload below.
  g.ready = 1;
  gl_attach_gpu();
  // The CPU copy of VRAM is the starting picture.
  if (g.cpu_vram) glr::write_words(0, 0, 1024, 512, g.cpu_vram);

  // Dynamic resolution, when asked for, builds its step resources now.
  if (dynres_wanted) set_dynamic_resolution(1);
  if (gl_get_cpu_auth_dual())
    std::printf("tarnwheel: GL GPU pipeline ready (dual-raster, internal scale %dx%s, SW@1x authority, no FBO "
                "readback)\n",
                g.display_scale, g.windowed ? " windowed" : "");
  else
    std::printf("tarnwheel: GL GPU pipeline ready (internal scale %dx%s, mask-bit stencil, texture "
                "window, GPU copy/upload)\n",
                g.display_scale, g.windowed ? " windowed" : "");
  std::printf("tarnwheel: GL textured batching = %s\n", gl_textured_batching_label());
  std::fflush(stdout);
  return 1;
}

void gl_shutdown(void) {
  // The order matters from here to the end: VRAM is read back while the surfaces still exist, each
  // module releases its objects while the context lives, and the entry points and g are cleared
  // last.
  gl_stop_render_thread();  // no GL call may run on another thread from here on
  if (g.context) {
    if (g.ready && g.cpu_vram) gl_read_back_vram(g.cpu_vram);
    dynres_scale_switch_release();
    gl_frame_cost_reset();
    render_pass_service_release();
    gl_framegen_release_gl_objects();
    glr::delete_gl_objects();
    sdl_gl_delete_context(g.context);
    g.context = nullptr;
  }
  openxr_on_gl_shutdown();
  gl_clear_entries();
  glr::reset_state();
}

// Without a context the value is only stored, and gl_init applies it later. The generation counts
// every request, even one with an unchanged interval, and reset_state keeps it so that it does not
// start over.
void set_swap_interval(int interval) {
  gl_sync_for_read("set_swap_interval");
  gl_present_thread_set_swap_interval(interval);
  g.swap_interval = interval;
  ++g.swap_generation;
  if (!g.context) return;
  if (!sdl_gl_set_swap_interval(interval) && interval < 0) {
    sdl_gl_set_swap_interval(1);
    g.swap_interval = 1;
  }
}

// Returns -2 when there is no context or the query fails, because -1 is itself a valid interval.
int get_swap_interval(void) {
  gl_sync_for_read("get_swap_interval");
  if (!g.context) return -2;
  // The present thread swaps on its own context with the stored request.
  if (present_thread_active()) return g.swap_interval;
  int v = 0;
  return sdl_gl_get_swap_interval(&v) ? v : -2;
}

// Replaces the bezel picture with tightly packed RGBA bytes. A null or empty picture just removes
// it and returns 1. The old texture goes first, so a 0 result leaves no bezel at all.
int set_bezel(const uint8_t* rgba, int width, int height) {
  gl_sync_for_read("set_bezel");
  if (g.bezel_texture) glr::delete_texture(g.bezel_texture);
  if (!rgba || width <= 0 || height <= 0) return 1;
  if (!g.context || !g.ready) return 0;
  gl.glGenTextures(1, &g.bezel_texture);
  if (!g.bezel_texture) return 0;
  gl.glBindTexture(GL_TEXTURE_2D, g.bezel_texture);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
  gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  return 1;
}
