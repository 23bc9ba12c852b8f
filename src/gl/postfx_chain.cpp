// The post-processing slots and pass chain. The chain runs inside the
// present, after the picture is drawn into the window framebuffer and
// before the host overlays: each enabled preset copies (or down-scales) the
// window region, runs its passes through off-screen targets, and its last
// pass draws back into the same region, replacing it or blending with
// screen. The mask is a single-channel picture of the pixels the renderer
// marked with stencil bit value 2 (3D and additive primitives).
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gl/gl_internal.h"
#include "gl/gl_rt.h"
#include "gl/postfx.h"
#include "platform/sdl/sdl_host.h"

namespace {

using glr::g;

struct PassGl {
  GLuint program = 0;
  GLint u_rcp = -1, u_size = -1, u_org = -1, u_uv_rect = -1;
  GLint samplers[kPostfxMaxInputs] = {-1, -1, -1, -1};
  GLint uniforms[kPostfxMaxUniforms] = {-1, -1, -1, -1, -1, -1, -1, -1};
  GLuint tex = 0, fbo = 0;
  int w = 0, h = 0;
  GLuint down_tex = 0, down_fbo = 0;
  int down_w = 0, down_h = 0;
};

struct Slot {
  PostfxPreset preset;
  int loaded = 0, failed = 0;
  PassGl gl[kPostfxMaxPasses];
};

struct MaskSource {
  GLuint rb = 0, tex = 0, fbo = 0;
  int w = 0, h = 0;
};

struct Registration {
  int registered = 0;
  GLuint rb = 0;
  int tex_w = 0, tex_h = 0;
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  float f0 = 0, f1 = 0;  // second source only
};

struct Postfx {
  Slot slots[4];
  char path[1024] = {};
  int path_too_long = 0;  // the given path did not fit (path holds its start)
  int env_latched = 0;
  float bloom = 0.0f;
  float threshold = 0.55f;
  int mask_needed = 0;
  int marking = 0;  // the renderer's combined marking switch
  // Shared GL objects.
  GLuint source_tex = 0, source_fbo = 0;
  int source_w = 0, source_h = 0;
  GLuint mask_tex = 0, mask_fbo = 0;
  int mask_w = 0, mask_h = 0, mask_valid = 0;
  MaskSource sources[2];
  Registration reg, reg2;
  GLuint fill_program = 0, copy_program = 0;
  GLint fill_v = -1, copy_s = -1, copy_src = -1, copy_dst = -1;
  GLuint vertex_vao = 0;  // used when the renderer's empty vertex array is absent
  PostfxStats stats = {};
};
Postfx s;

const char* const kPassVertex = R"(#version 330 core
uniform vec4 u_uv_rect;  // x0, y0, x1, y1; the vertical mix runs from y1 down to y0
out vec2 v_uv;
void main() {
  vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
  gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
  v_uv = vec2(mix(u_uv_rect.x, u_uv_rect.z, p.x), mix(u_uv_rect.w, u_uv_rect.y, p.y));
}
)";

const char* const kFillFragment = R"(#version 330 core
uniform float u_v;
out vec4 o;
void main() { o = vec4(u_v); }
)";

// Output pixel (fx, fy) of the mask reads the source texel of the displayed
// rectangle u_src (x0, y0, x1, y1, line y0 at the top of the picture);
// u_dst = (left, width, height, 0) of the band in the mask.
const char* const kMaskCopyFragment = R"(#version 330 core
uniform sampler2D u_s;
uniform ivec4 u_src;
uniform vec4 u_dst;
out vec4 o;
void main() {
  vec2 f = gl_FragCoord.xy;
  int sx = u_src.x + int(floor((f.x - u_dst.x) * float(u_src.z - u_src.x) / u_dst.y));
  int sy = u_src.y + int(floor((u_dst.z - f.y) * float(u_src.w - u_src.y) / u_dst.z));
  ivec2 size = textureSize(u_s, 0);
  sx = clamp(sx, 0, size.x - 1);
  sy = clamp(sy, 0, size.y - 1);
  o = vec4(texelFetch(u_s, ivec2(sx, sy), 0).r);
}
)";

bool have_gl() { return g.context && g.ready && gl.glGenTextures; }

void delete_tex(GLuint& t) {
  if (t && gl.glDeleteTextures) gl.glDeleteTextures(1, &t);
  t = 0;
}
void delete_fbo(GLuint& f) {
  if (f && gl.glDeleteFramebuffers) gl.glDeleteFramebuffers(1, &f);
  f = 0;
}
void delete_program(GLuint& p) {
  if (p && gl.glDeleteProgram) gl.glDeleteProgram(p);
  p = 0;
}

// Deletes a slot's GL objects (or forgets them without a context).
void release_slot_gl(Slot& slot, bool delete_objects) {
  for (PassGl& pg : slot.gl) {
    if (delete_objects) {
      delete_program(pg.program);
      delete_tex(pg.tex);
      delete_fbo(pg.fbo);
      delete_tex(pg.down_tex);
      delete_fbo(pg.down_fbo);
    }
    pg = PassGl{};
  }
}

void release_slot(int index) {
  Slot& slot = s.slots[index];
  release_slot_gl(slot, have_gl());
  postfx_preset_clear(&slot.preset);
  std::memset(&slot.preset, 0, sizeof slot.preset);
  slot.loaded = 0;
  slot.failed = 0;
}

int slot_uses_mask(int index) {
  const Slot& slot = s.slots[index];
  return slot.loaded && !slot.failed && slot.preset.uses_mask;
}

// Recomputes the mask-needed flag; returns the marking switch when the
// flag changed, else the flag.
int recompute_mask_needed() {
  const int flag = s.bloom > 0.0f || (s.path[0] && slot_uses_mask(1)) ||
                   (g.post_aa == 1 && slot_uses_mask(2)) || (g.post_aa == 2 && slot_uses_mask(3));
  if (flag == s.mask_needed) return flag;
  s.mask_needed = flag;
  // No other marking requests exist in this renderer: the switch is the flag.
  s.marking = flag;
  return s.marking;
}

bool slot_wanted(int index) {
  switch (index) {
    case 0:
      return s.bloom > 0.0f;
    case 1:
      return s.path[0] != '\0';
    case 2:
      return g.post_aa == 1;
    default:
      return g.post_aa == 2;
  }
}

// ---- GL helpers -------------------------------------------------------------------------

void set_tex_params(GLint filter) {
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

// (Re)defines a colour texture with its framebuffer; format as a pass's.
void define_target(GLuint* tex, GLuint* fbo, int w, int h, int format, GLint filter) {
  if (!*tex) gl.glGenTextures(1, tex);
  gl.glBindTexture(GL_TEXTURE_2D, *tex);
  set_tex_params(filter);
  if (format == 1)
    gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA16F, w, h, 0, GL_RGBA, GL_FLOAT, nullptr);
  else if (format == -1)
    gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, w, h, 0, GL_RED, GL_UNSIGNED_BYTE, nullptr);
  else
    gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  gl.glBindTexture(GL_TEXTURE_2D, 0);
  if (!*fbo) gl.glGenFramebuffers(1, fbo);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, *fbo);
  gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, *tex, 0);
}

GLuint vertex_array() {
  if (g.empty_vao) return g.empty_vao;
  if (!s.vertex_vao) gl.glGenVertexArrays(1, &s.vertex_vao);
  return s.vertex_vao;
}

void draw_triangle() {
  gl.glBindVertexArray(vertex_array());
  gl.glDrawArrays(GL_TRIANGLES, 0, 3);
}

bool ensure_mask_programs() {
  if (!s.fill_program) {
    s.fill_program = glr::gl_build_program(kPassVertex, kFillFragment, false);
    if (s.fill_program) s.fill_v = gl.glGetUniformLocation(s.fill_program, "u_v");
  }
  if (!s.copy_program) {
    s.copy_program = glr::gl_build_program(kPassVertex, kMaskCopyFragment, false);
    if (s.copy_program) {
      s.copy_s = gl.glGetUniformLocation(s.copy_program, "u_s");
      s.copy_src = gl.glGetUniformLocation(s.copy_program, "u_src");
      s.copy_dst = gl.glGetUniformLocation(s.copy_program, "u_dst");
    }
  }
  return s.fill_program && s.copy_program;
}

// Marks a mask source's texture: 0 over the displayed rectangle, 1 where
// stencil bit value 2 is set.
bool build_mask_source(int index, const Registration& r) {
  MaskSource& ms = s.sources[index];
  if (r.tex_w <= 0 || r.tex_h <= 0 || !r.rb) return false;
  if (ms.rb != r.rb || ms.w != r.tex_w || ms.h != r.tex_h || !ms.tex) {
    define_target(&ms.tex, &ms.fbo, r.tex_w, r.tex_h, -1, GL_NEAREST);
    gl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, r.rb);
    ms.rb = r.rb;
    ms.w = r.tex_w;
    ms.h = r.tex_h;
  }
  gl.glBindFramebuffer(GL_FRAMEBUFFER, ms.fbo);
  if (gl.glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) return false;
  gl.glViewport(r.x0, r.y0, r.x1 - r.x0, r.y1 - r.y0);
  gl.glUseProgram(s.fill_program);
  gl.glUniform1f(s.fill_v, 0.0f);
  draw_triangle();
  gl.glEnable(GL_STENCIL_TEST);
  gl.glStencilFunc(GL_EQUAL, 2, 2);
  gl.glStencilOp(GL_KEEP, GL_KEEP, GL_KEEP);
  gl.glUniform1f(s.fill_v, 1.0f);
  draw_triangle();
  gl.glDisable(GL_STENCIL_TEST);
  return true;
}

void copy_mask_band(int index, const Registration& r, float left, float width, int out_h) {
  gl.glUseProgram(s.copy_program);
  gl.glActiveTexture(GL_TEXTURE0);
  gl.glBindTexture(GL_TEXTURE_2D, s.sources[index].tex);
  gl.glUniform1i(s.copy_s, 0);
  gl.glUniform4i(s.copy_src, r.x0, r.y0, r.x1, r.y1);
  gl.glUniform4f(s.copy_dst, left, width, static_cast<float>(out_h), 0.0f);
  draw_triangle();
}

// Step 4 of a chain run: 1 when the mask texture holds a usable mask.
int prepare_mask(int mask_allowed, int out_w, int out_h) {
  if (!ensure_mask_programs()) return 0;
  if (s.mask_w != out_w || s.mask_h != out_h || !s.mask_tex) {
    define_target(&s.mask_tex, &s.mask_fbo, out_w, out_h, -1, GL_NEAREST);
    s.mask_w = out_w;
    s.mask_h = out_h;
    s.mask_valid = 0;
  }
  if (mask_allowed && s.reg.registered) {
    const bool first = build_mask_source(0, s.reg);
    const bool second = s.reg2.registered && build_mask_source(1, s.reg2);
    if (first) {
      gl.glBindFramebuffer(GL_FRAMEBUFFER, s.mask_fbo);
      gl.glViewport(0, 0, out_w, out_h);
      copy_mask_band(0, s.reg, 0.0f, static_cast<float>(out_w), out_h);
      if (second) {
        const int b0 = static_cast<int>(std::lround(s.reg2.f0 * out_w));
        const int b1 = static_cast<int>(std::lround(s.reg2.f1 * out_w));
        if (b1 > b0) {
          gl.glViewport(b0, 0, b1 - b0, out_h);
          copy_mask_band(1, s.reg2, static_cast<float>(b0), static_cast<float>(b1 - b0), out_h);
        }
      }
      gl.glBindTexture(GL_TEXTURE_2D, 0);
      gl.glUseProgram(0);
      s.mask_valid = 1;
      ++s.stats.mask_builds;
      return 1;
    }
  }
  return s.mask_valid ? 1 : 0;
}

// Builds a pass program: the common vertex stage and the generated
// fragment declarations followed by the body. False when it cannot.
bool build_pass_program(const PostfxPass& pass, PassGl& pg) {
  const size_t body = std::strlen(pass.shader);
  const size_t cap = body + 64 * static_cast<size_t>(pass.input_count) + 512;
  char* text = static_cast<char*>(std::malloc(cap));
  if (!text) return false;
  int n = std::snprintf(text, cap,
                        "#version 330 core\nin vec2 v_uv;\nout vec4 o;\nuniform vec2 u_rcp;\nuniform vec2 "
                        "u_size;\nuniform ivec2 u_org;\n");
  for (int i = 0; i < pass.input_count && n > 0 && static_cast<size_t>(n) < cap; ++i)
    n += std::snprintf(text + n, cap - n, "uniform sampler2D %s;\n", pass.inputs[i].sampler);
  if (n < 0 || static_cast<size_t>(n) + body + 1 > cap) {
    std::free(text);
    return false;
  }
  std::memcpy(text + n, pass.shader, body + 1);
  pg.program = glr::gl_build_program(kPassVertex, text, false);
  std::free(text);
  if (!pg.program) return false;
  ++s.stats.programs_built;
  pg.u_rcp = gl.glGetUniformLocation(pg.program, "u_rcp");
  pg.u_size = gl.glGetUniformLocation(pg.program, "u_size");
  pg.u_org = gl.glGetUniformLocation(pg.program, "u_org");
  pg.u_uv_rect = gl.glGetUniformLocation(pg.program, "u_uv_rect");
  for (int i = 0; i < pass.input_count; ++i)
    pg.samplers[i] = gl.glGetUniformLocation(pg.program, pass.inputs[i].sampler);
  for (int i = 0; i < pass.uniform_count; ++i)
    pg.uniforms[i] = gl.glGetUniformLocation(pg.program, pass.uniforms[i].name);
  return true;
}

void set_uniform(GLint loc, const PostfxUniform& u) {
  if (loc < 0) return;
  const float* v = u.values;
  switch (u.value_count) {
    case 1:
      gl.glUniform1f(loc, v[0]);
      break;
    case 2:
      gl.glUniform2f(loc, v[0], v[1]);
      break;
    case 3:
      gl.glUniform3f(loc, v[0], v[1], v[2]);
      break;
    case 4:
      gl.glUniform4f(loc, v[0], v[1], v[2], v[3]);
      break;
    default:
      break;
  }
}

// Blits the window region (x0, y0, w, h) into an RGBA8 texture of tw x th
// (reallocated when its size changed).
void blit_window_region(GLuint* tex, GLuint* fbo, int* have_w, int* have_h, int x0, int y0, int w, int h, int tw,
                        int th, GLenum filter) {
  if (!*tex || *have_w != tw || *have_h != th) {
    define_target(tex, fbo, tw, th, 0, GL_LINEAR);
    *have_w = tw;
    *have_h = th;
  }
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, *fbo);
  gl.glBlitFramebuffer(x0, y0, x0 + w, y0 + h, 0, 0, tw, th, GL_COLOR_BUFFER_BIT, filter);
}

// Runs one preset over the clipped window region. False when a pass
// program failed (the slot is then off).
bool run_slot(int index, int real_frame, int x0, int y0, int w, int h) {
  Slot& slot = s.slots[index];
  PostfxPreset& pr = slot.preset;
  bool copied = false;
  for (int k = 0; k < pr.pass_count; ++k) {
    const PostfxPass& pass = pr.passes[k];
    PassGl& pg = slot.gl[k];
    const bool last = k == pr.pass_count - 1;
    if (!pg.program && !build_pass_program(pass, pg)) {
      std::printf("tarnwheel: post effect '%s' pass '%s' did not compile; effect off\n", pr.name, pass.name);
      std::fflush(stdout);
      slot.failed = 1;
      return false;
    }
    int tw = w, th = h;
    if (!last) {
      tw = static_cast<int>(pass.scale * static_cast<float>(w));
      th = static_cast<int>(pass.scale * static_cast<float>(h));
      if (tw < 1) tw = 1;
      if (th < 1) th = 1;
      if (!real_frame && pass.generated == 1 && pg.tex && pg.w == tw && pg.h == th) {
        ++s.stats.reused_passes;
        continue;
      }
      if (!pg.tex || pg.w != tw || pg.h != th) {
        define_target(&pg.tex, &pg.fbo, tw, th, pass.format, pass.filter == 1 ? GL_NEAREST : GL_LINEAR);
        pg.w = tw;
        pg.h = th;
      }
    }
    for (int i = 0; i < pass.input_count; ++i) {
      if (pass.inputs[i].source == kPostfxSource && !copied) {
        blit_window_region(&s.source_tex, &s.source_fbo, &s.source_w, &s.source_h, x0, y0, w, h, w, h, GL_NEAREST);
        ++s.stats.source_copies;
        copied = true;
      } else if (pass.inputs[i].source == kPostfxSourceDown) {
        blit_window_region(&pg.down_tex, &pg.down_fbo, &pg.down_w, &pg.down_h, x0, y0, w, h, tw, th, GL_LINEAR);
        ++s.stats.down_copies;
      }
    }
    if (last) {
      gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
      gl.glViewport(x0, y0, w, h);
    } else {
      gl.glBindFramebuffer(GL_FRAMEBUFFER, pg.fbo);
      gl.glViewport(0, 0, tw, th);
    }
    gl.glUseProgram(pg.program);
    for (int i = 0; i < pass.input_count; ++i) {
      const int src = pass.inputs[i].source;
      GLuint t = 0;
      if (src == kPostfxSource)
        t = s.source_tex;
      else if (src == kPostfxMask)
        t = s.mask_tex;
      else if (src == kPostfxSourceDown)
        t = pg.down_tex;
      else if (src >= 0 && src < k)
        t = slot.gl[src].tex;
      gl.glActiveTexture(GL_TEXTURE0 + i);
      gl.glBindTexture(GL_TEXTURE_2D, t);
      if (pg.samplers[i] >= 0) gl.glUniform1i(pg.samplers[i], i);
    }
    if (pg.u_rcp >= 0) gl.glUniform2f(pg.u_rcp, 1.0f / static_cast<float>(tw), 1.0f / static_cast<float>(th));
    if (pg.u_size >= 0) gl.glUniform2f(pg.u_size, static_cast<float>(tw), static_cast<float>(th));
    if (pg.u_org >= 0) gl.glUniform2i(pg.u_org, last ? x0 : 0, last ? y0 : 0);
    for (int u = 0; u < pass.uniform_count; ++u) set_uniform(pg.uniforms[u], pass.uniforms[u]);
    if (pass.blend == 1) {
      gl.glEnable(GL_BLEND);
      gl.glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
      gl.glBlendFuncSeparate(GL_ONE, GL_ONE_MINUS_SRC_COLOR, GL_ZERO, GL_ONE);
    }
    if (pg.u_uv_rect >= 0) gl.glUniform4f(pg.u_uv_rect, 0.0f, 1.0f, 1.0f, 0.0f);
    draw_triangle();
    if (pass.blend == 1) gl.glDisable(GL_BLEND);
    ++s.stats.passes_drawn;
  }
  return true;
}

void unbind_units() {
  for (int unit = 3; unit >= 0; --unit) {
    gl.glActiveTexture(GL_TEXTURE0 + unit);
    gl.glBindTexture(GL_TEXTURE_2D, 0);
  }
  gl.glBindVertexArray(0);
  gl.glUseProgram(0);
}

bool enabled(GLenum cap) {
  GLint v = 0;
  gl.glGetIntegerv(cap, &v);
  return v != 0;
}

void restore(GLenum cap, bool on) {
  if (on)
    gl.glEnable(cap);
  else
    gl.glDisable(cap);
}

void apply_bloom_uniforms(PostfxPreset& pr) {
  const float strength = s.bloom, thr = s.threshold;
  postfx_set_uniform(&pr, "u_strength", 1, &strength);
  postfx_set_uniform(&pr, "u_thr", 1, &thr);
}

}  // namespace

// ---- Slots and entries --------------------------------------------------------------------

int postfx_load_preset(int slot) {
  if (slot < 0 || slot > 3) return 0;
  Slot& sl = s.slots[slot];
  if (sl.failed) return 0;
  if (sl.loaded) return 1;
  char err[256] = {};
  int ok;
  if (slot == 1 && s.path_too_long) {
    // A cut path could name another file: refuse it.
    std::snprintf(err, sizeof err, "path too long");
    ok = 0;
  } else if (slot == 1) {
    ok = postfx_load_preset_file(s.path, &sl.preset, err, sizeof err);
  } else {
    static const char* const kNames[4] = {"bloom", "", "fxaa", "fxaa_hq"};
    ok = postfx_load_builtin_preset(kNames[slot], &sl.preset, err, sizeof err);
  }
  if (ok) {
    sl.loaded = 1;
    if (slot == 1)
      std::printf("tarnwheel: post shader '%s' (%d passes%s)\n", s.path, sl.preset.pass_count,
                  sl.preset.uses_mask ? ", mask" : "");
  } else {
    sl.failed = 1;
    std::printf("tarnwheel: post effect '%s' not loaded: %s\n", slot == 1 ? s.path : "built-in", err);
  }
  std::fflush(stdout);
  return ok;
}

const PostfxPreset* postfx_slot_preset(int slot) {
  if (slot < 0 || slot > 3 || !s.slots[slot].loaded) return nullptr;
  return &s.slots[slot].preset;
}

int postfx_slot_failed(int slot) { return slot >= 0 && slot <= 3 ? s.slots[slot].failed : 0; }

namespace {
void set_path(const char* path) {
  s.path_too_long = std::strlen(path) >= sizeof s.path;
  std::snprintf(s.path, sizeof s.path, "%s", path);
}
}  // namespace

int post_shader(const char* path) {
  gl_sync_for_read("post_shader");
  bool take_argument = !s.env_latched;
  if (!s.env_latched) {
    if (const char* env = std::getenv("PSX_POST_SHADER")) {
      release_slot(1);
      set_path(env);
      s.env_latched = 1;
      take_argument = false;
    }
  }
  if (take_argument) {
    release_slot(1);
    set_path(path ? path : "");
  }
  if (s.path[0]) postfx_load_preset(1);
  return recompute_mask_needed();
}

namespace {
float clamp_bloom(float v) {
  if (!(v > 0.0f)) return 0.0f;  // NaN as well
  return v > 2.0f ? 2.0f : v;
}
}  // namespace

int set_bloom(float strength) {
  gl_sync_for_read("set_bloom");
  if (const char* env = std::getenv("PSX_BLOOM"); env && *env) {
    // A decimal number whatever the locale; no number reads as 0.
    float v = 0.0f;
    const char* end = env + std::strlen(env);
    const auto r = std::from_chars(env + (*env == '+'), end, v, std::chars_format::general);
    strength = r.ec == std::errc() ? v : 0.0f;
  }
  s.bloom = clamp_bloom(strength);
  // The draw batches mark their glow sources while this is not 0.
  g.bloom_strength = s.bloom;
  return recompute_mask_needed();
}

float postfx_get_bloom(void) { return s.bloom; }

int postfx_player_preset_active(void) { return s.slots[1].loaded && !s.slots[1].failed; }

void bloom_debug(float strength, float threshold, int, BloomDebugRecord* out) {
  gl_sync_for_read("bloom_debug");
  if (strength >= 0.0f && strength <= 2.0f) {
    s.bloom = strength;
    g.bloom_strength = s.bloom;
    recompute_mask_needed();
  }
  if (threshold > 0.0f) s.threshold = threshold;
  if (!out) return;
  *out = BloomDebugRecord{};
  out->strength = s.bloom;
  out->threshold = s.threshold;
  out->runs = s.stats.bloom_runs;
  out->reused_passes = s.stats.reused_passes;
}

int postfx_mask_needed(void) {
  recompute_mask_needed();
  return s.mask_needed;
}

int postfx_effects_enabled(void) { return s.bloom > 0.0f || s.path[0] || g.post_aa == 1 || g.post_aa == 2; }

void postfx_register_mask_source(unsigned renderbuffer, int tex_w, int tex_h, int x0, int y0, int x1, int y1) {
  s.reg = Registration{1, renderbuffer, tex_w, tex_h, x0, y0, x1, y1, 0.0f, 0.0f};
}

void postfx_register_mask_source2(unsigned renderbuffer, int tex_w, int tex_h, int x0, int y0, int x1, int y1,
                                  float f0, float f1) {
  s.reg2 = Registration{1, renderbuffer, tex_w, tex_h, x0, y0, x1, y1, f0, f1};
}

void postfx_note_present_source(unsigned rb, int tex_px_w, int tex_px_h, float tex_w, float tex_h, int sx, int sy,
                                int sw, int sh) {
  if (!postfx_mask_needed() || !rb || tex_w <= 0 || tex_h <= 0 || sw <= 0 || sh <= 0) return;
  // The displayed rectangle in the target's pixels, rounded as the
  // frame-generation depth source is.
  const double kx = tex_px_w / static_cast<double>(tex_w), ky = tex_px_h / static_cast<double>(tex_h);
  auto clampi = [](long v, int hi) { return static_cast<int>(v < 0 ? 0 : v > hi ? hi : v); };
  const int x0 = clampi(std::lround(sx * kx), tex_px_w), y0 = clampi(std::lround(sy * ky), tex_px_h);
  const int x1 = clampi(std::lround((sx + sw) * kx), tex_px_w), y1 = clampi(std::lround((sy + sh) * ky), tex_px_h);
  if (x1 <= x0 || y1 <= y0) return;
  postfx_register_mask_source(rb, tex_px_w, tex_px_h, x0, y0, x1, y1);
}

void postfx_present(int path, int x, int y_top, int w, int h, int drawable_h) {
  if (path != 0 && path != 1 && path != 4) return;
  if (!postfx_effects_enabled()) return;
  postfx_run_chain(path != 4, 1, x, drawable_h - y_top - h, w, h);
}

// ---- The chain --------------------------------------------------------------------------

void postfx_run_chain(int mask_allowed, int real_frame, int x, int y, int width, int height) {
  if (!have_gl()) return;
  int dw = 0, dh = 0;
  if (!g.window || !sdl_host_window_size_in_pixels(g.window, &dw, &dh)) dw = dh = 0;
  int x0 = x, y0 = y, w = width, h = height;
  if (x0 < 0) {
    w += x0;
    x0 = 0;
  }
  if (y0 < 0) {
    h += y0;
    y0 = 0;
  }
  if (w > dw - x0) w = dw - x0;
  if (h > dh - y0) h = dh - y0;
  if (w <= 7 || h <= 7) {
    s.reg.registered = 0;
    s.reg2.registered = 0;
    return;
  }
  ++s.stats.chain_runs;
  const bool blend_on = enabled(GL_BLEND), depth_on = enabled(GL_DEPTH_TEST),
             scissor_on = enabled(GL_SCISSOR_TEST), stencil_on = enabled(GL_STENCIL_TEST);
  GLint viewport[4] = {0, 0, 0, 0};
  gl.glGetIntegerv(GL_VIEWPORT, viewport);
  gl.glDisable(GL_BLEND);
  gl.glDisable(GL_DEPTH_TEST);
  gl.glDisable(GL_SCISSOR_TEST);
  gl.glDisable(GL_STENCIL_TEST);
  gl.glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);

  int mask_state = 0;  // 0 not prepared in this run, 1 usable, -1 unusable
  for (int index = 0; index < 4; ++index) {
    if (!slot_wanted(index) || (index >= 2 && !real_frame)) continue;
    if (!postfx_load_preset(index)) continue;
    Slot& slot = s.slots[index];
    if (slot.preset.uses_mask) {
      if (mask_state == 0) mask_state = prepare_mask(mask_allowed, w, h) ? 1 : -1;
      if (mask_state < 0) continue;
    }
    if (index == 0) apply_bloom_uniforms(slot.preset);
    const bool ran = run_slot(index, real_frame, x0, y0, w, h);
    unbind_units();
    if (!ran) continue;
    if (index == 0) ++s.stats.bloom_runs;
    if (index >= 2) {
      ++s.stats.aa_runs;
      ++g.post_aa_passes;
    }
  }
  // A failed slot may have read the mask: keep the flag in step.
  recompute_mask_needed();

  s.reg.registered = 0;
  s.reg2.registered = 0;
  restore(GL_BLEND, blend_on);
  restore(GL_DEPTH_TEST, depth_on);
  restore(GL_SCISSOR_TEST, scissor_on);
  restore(GL_STENCIL_TEST, stencil_on);
  gl.glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  gl.glActiveTexture(GL_TEXTURE0);
}

PostfxStats postfx_stats(void) {
  PostfxStats out = s.stats;
  out.mask_valid = s.mask_valid;
  out.mask_registered = s.reg.registered;
  return out;
}

void postfx_release_gl(void) {
  const bool del = g.context != nullptr;
  for (Slot& slot : s.slots) release_slot_gl(slot, del);
  if (del) {
    delete_tex(s.source_tex);
    delete_fbo(s.source_fbo);
    delete_tex(s.mask_tex);
    delete_fbo(s.mask_fbo);
    for (MaskSource& ms : s.sources) {
      delete_tex(ms.tex);
      delete_fbo(ms.fbo);
    }
    delete_program(s.fill_program);
    delete_program(s.copy_program);
    if (s.vertex_vao && gl.glDeleteVertexArrays) gl.glDeleteVertexArrays(1, &s.vertex_vao);
  }
  s.source_tex = s.source_fbo = s.mask_tex = s.mask_fbo = 0;
  s.source_w = s.source_h = s.mask_w = s.mask_h = s.mask_valid = 0;
  for (MaskSource& ms : s.sources) ms = MaskSource{};
  s.fill_program = s.copy_program = 0;
  s.vertex_vao = 0;
  s.reg = Registration{};
  s.reg2 = Registration{};
}

void postfx_reset(void) {
  for (int i = 0; i < 4; ++i) release_slot(i);
  postfx_release_gl();
  s.path[0] = '\0';
  s.path_too_long = 0;
  s.env_latched = 0;
  s.bloom = 0.0f;
  g.bloom_strength = 0.0f;
  s.threshold = 0.55f;
  s.mask_needed = 0;
  s.marking = 0;
  s.stats = PostfxStats{};
}
