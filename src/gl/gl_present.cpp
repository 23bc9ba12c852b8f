// The OpenGL present path: the display area of the scaled VRAM surface (or
// a frame the CPU composed) is drawn into the window's framebuffer with the
// output aspect and fill-screen rules, then the present is finished.
#include "gl/gl_present.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gl/display_services.h"
#include "gl/gl_blend.h"
#include "gl/gl_coherence.h"
#include "gl/gl_internal.h"
#include "gl/gl_present_wide.h"
#include "gl/gl_wide.h"
#include "gl/gl_rt.h"
#include "gl/gl_rt_present.h"
#include "gl/gl_scale_switch.h"
#include "gl/gl_settings.h"
#include "gl/postfx.h"
#include "gl/render_pass_service.h"
#include "gte/widescreen.h"
#include "core/irq.h"
#include "core/sched.h"
#include "gl/gl_tiles.h"
#include "core/host_frame.h"
#include "diag/diag.h"
#include "diag/timing_ring.h"
#include "gl/pacing.h"
#include "platform/sdl/sdl_gl.h"
#include "platform/sdl/sdl_host.h"

namespace {

using glr::g;

const char* const kBlitVertex = R"(#version 330 core
uniform vec4 u_uv;  // left, line at the image bottom, right, line at the image top
out vec2 v_uv;
void main() {
  vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
  gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
  v_uv = vec2(mix(u_uv.x, u_uv.z, p.x), mix(u_uv.y, u_uv.w, p.y));
}
)";

// Area resolve averages up to 8 x 8 taps over the footprint of an output
// pixel when the picture is shrunk by more than a quarter. CPU frames may
// ask for sharp bilinear (1) or bicubic (2) sampling and, for 24-bit movie
// frames, chroma smoothing (the colour averaged over three neighbouring
// pixels, the brightness kept). Scanlines darken the lower half of each
// native line.
const char* const kBlitFragment = R"(
uniform sampler2D u_tex;
uniform int u_area;
uniform vec2 u_ratio;  // texture pixels per output pixel
uniform int u_sharp;
uniform vec2 u_sharp_scale;  // output pixels per texture pixel
uniform int u_chroma;
in vec2 v_uv;
out vec4 frag;
float cubic(float x) {
  x = abs(x);
  if (x < 1.0) return 1.5 * x * x * x - 2.5 * x * x + 1.0;
  if (x < 2.0) return -0.5 * x * x * x + 2.5 * x * x - 4.0 * x + 2.0;
  return 0.0;
}
vec3 fetch(vec2 uv) {
  vec2 tsz = vec2(textureSize(u_tex, 0));
  if (u_sharp == 1) {
    vec2 texel = uv * tsz;
    vec2 pre = max(floor(u_sharp_scale), vec2(1.0));
    vec2 range = 0.5 - 0.5 / pre;
    vec2 d = fract(texel) - 0.5;
    vec2 f = (d - clamp(d, -range, range)) * pre + 0.5;
    return texture(u_tex, (floor(texel) + f) / tsz).rgb;
  }
  if (u_sharp == 2) {
    vec2 q = uv * tsz - 0.5;
    vec2 i = floor(q);
    vec2 f = q - i;
    vec3 acc = vec3(0.0);
    float wsum = 0.0;
    for (int n = -1; n <= 2; ++n)
      for (int m = -1; m <= 2; ++m) {
        float w = cubic(float(m) - f.x) * cubic(float(n) - f.y);
        acc += w * texture(u_tex, (i + vec2(m, n) + 0.5) / tsz).rgb;
        wsum += w;
      }
    return clamp(acc / wsum, 0.0, 1.0);
  }
  return texture(u_tex, uv).rgb;
}
void main() {
  vec3 c;
  if (u_area != 0) {
    vec2 tsz = vec2(textureSize(u_tex, 0));
    ivec2 n = ivec2(clamp(ceil(u_ratio), vec2(1.0), vec2(8.0)));
    vec2 base = v_uv * tsz - u_ratio * 0.5;
    vec3 acc = vec3(0.0);
    for (int j = 0; j < n.y; ++j)
      for (int i = 0; i < n.x; ++i)
        acc += texture(u_tex, (base + (vec2(i, j) + 0.5) * u_ratio / vec2(n)) / tsz).rgb;
    c = acc / float(n.x * n.y);
  } else {
    c = fetch(v_uv);
  }
  if (u_chroma != 0) {
    vec2 dx = vec2(1.0 / float(textureSize(u_tex, 0).x), 0.0);
    const vec3 kLuma = vec3(0.299, 0.587, 0.114);
    vec3 l = fetch(v_uv - dx), r = fetch(v_uv + dx);
    vec3 chroma = ((l - dot(l, kLuma)) + 2.0 * (c - dot(c, kLuma)) + (r - dot(r, kLuma))) * 0.25;
    c = clamp(dot(c, kLuma) + chroma, 0.0, 1.0);
  }
  frag = vec4(present_finish(c, v_uv.y), 1.0);
}
)";

struct Presenter {
  GLuint program = 0, vao = 0;
  GLint u_uv = -1, u_tex = -1, u_area = -1, u_ratio = -1;
  GLint u_sharp = -1, u_sharp_scale = -1, u_chroma = -1;
  PresentFinishUniforms finish;
  // What the next blit of a CPU frame adds: sharp sampling mode and chroma
  // smoothing (reset after that blit).
  int next_sharp = 0, next_chroma = 0;
  GLuint upload = 0;  // texture of CPU-composed frames
  int upload_w = 0, upload_h = 0;
  GLuint overlay = 0;  // texture of host overlay images
  int overlay_w = 0, overlay_h = 0;
  int aspect_num = 4, aspect_den = 3;
  int last_path = -1, forced = 0;
  PresentRect last_image;
  int last_src_w = -1, last_src_h = -1, last_dw = -1, last_dh = -1;
  uint64_t presents = 0, swaps = 0, skipped = 0;
  PresentShotHook shot_hook = nullptr;
  int host_busy = 0;
  int last_x = 0, last_y = 0, last_w = 0, last_h = 0;  // last display rectangle
  // Held frame: a copy of the last picture for presents while the guest
  // stalls. Kind 0 none, 1 copy of the drawable, 2 copy of the displayed area.
  GLuint last_tex = 0, last_fbo = 0;
  int last_tex_w = 0, last_tex_h = 0;
  int held_kind = 0, held_fixed = 0, held_smoothing = 0;
  PresentCostStats cost;
  bool cost_on = false;
  uint64_t dirty[32] = {};  // bands of 16 lines, one bit per 16 columns
  // Capture instead of swap: while the render thread captures a present for
  // frame generation, the finished drawable is copied here and not shown.
  bool capture_instead = false, captured = false, generated = false;
  GLuint capture_tex = 0, capture_fbo = 0;
  int capture_w = 0, capture_h = 0;
  // Present image ring: the shown picture shrunk to 120 rows on the GPU,
  // then read back (a few tens of KiB a frame, only while the ring is on).
  GLuint thumb_tex = 0, thumb_fbo = 0;
  int thumb_w = 0;
  std::vector<uint8_t> thumb_rows;
  // Stereo pairs: presents of published pairs; a pair published before the
  // last invalidate_present is no longer ready.
  uint64_t stereo_presents = 0;
  bool stereo_stale = false;
  uint64_t stereo_stale_id = 0;
  // The XR desktop mirror wants the image rectangle of this present.
  bool mirror_pending = false;
  GLuint gamma_program = 0;
  GLint gamma_tex = -1, gamma_uv = -1, gamma_value = -1;
  // The display area relative to the display origin, stored on the
  // emulation thread at every display present (the render-pass service
  // reads it), and the HUD-tagged primitives of the last closed frame.
  PresentDisplayOrigin origin;
  uint64_t hud_tagged = 0;
};
Presenter p;

struct PresentLog {
  PresentLogRecord ring[4096];
  uint64_t total = 0;
  int probe = -1;  // PSX_GL_PRESENT_PROBE, read once per pipeline
  // The current present's source rectangle (in VRAM pixels) and scale.
  int sx = 0, sy = 0, sw = 0, sh = 0;
};
PresentLog plog;

// A surface the display area is read from: framebuffer and texture, its
// width in VRAM columns, the area's first column in it and its scale.
struct PresentSource {
  GLuint fbo, texture;
  int surface_width, x, scale;
  GLuint depth_stencil;  // the source's depth-stencil renderbuffer
  // The scale the surface is allocated at: above `scale` while dynamic
  // resolution draws a lower level into a surface kept from a higher one.
  int alloc;
  // The surface's size in native units at `scale`.
  float tex_w() const { return static_cast<float>(surface_width) * alloc / scale; }
  float tex_h() const { return 512.f * alloc / scale; }
};

bool env_begins_1(const char* name) {
  const char* v = std::getenv(name);
  return v && v[0] == '1';
}

// The finish every shown picture gets: scanlines over its native lines
// (brightest a quarter into each line, darkest three quarters in, so that
// at two output pixels per line one is lit and the other dark; faded out
// below two output pixels per line where they would only alias), then the
// post gamma.
const char* const kPresentFinishGlsl = R"(
uniform float u_gamma;
uniform float u_scanline_strength;
uniform float u_scanline_lines;
uniform float u_scanline_scale;
uniform float u_scanline_v0;
vec3 present_finish(vec3 c, float v) {
  if (u_scanline_strength > 0.0) {
    float f = fract((v - u_scanline_v0) * u_scanline_lines);
    float w = 0.5 + 0.5 * cos(6.2831853 * (f - 0.25));
    c *= mix(1.0, w, u_scanline_strength * clamp(u_scanline_scale - 1.0, 0.0, 1.0));
  }
  if (u_gamma != 1.0) c = pow(c, vec3(1.0 / u_gamma));
  return c;
}
)";

}  // namespace

std::string present_finish_program_source(const char* body) {
  return std::string("#version 330 core\n") + kPresentFinishGlsl + body;
}

PresentFinishUniforms present_finish_locate(unsigned program) {
  PresentFinishUniforms u;
  u.gamma = gl.glGetUniformLocation(program, "u_gamma");
  u.strength = gl.glGetUniformLocation(program, "u_scanline_strength");
  u.lines = gl.glGetUniformLocation(program, "u_scanline_lines");
  u.scale = gl.glGetUniformLocation(program, "u_scanline_scale");
  u.v0 = gl.glGetUniformLocation(program, "u_scanline_v0");
  return u;
}

void present_finish_set(const PresentFinishUniforms& u, float gamma, float strength, float lines, float scale,
                        float v0) {
  gl.glUniform1f(u.gamma, gamma);
  gl.glUniform1f(u.strength, strength);
  gl.glUniform1f(u.lines, lines);
  gl.glUniform1f(u.scale, scale);
  gl.glUniform1f(u.v0, v0);
}

bool present_output_aspect_override(int* a, int* b) {
  const char* v = std::getenv("PS1_VORLUNE_OUTPUT_ASPECT");
  if (!v) return false;
  if (std::strcmp(v, "16:9") == 0) {
    *a = 16;
    *b = 9;
    return true;
  }
  if (std::strcmp(v, "21:9") == 0) {
    *a = 21;
    *b = 9;
    return true;
  }
  return false;
}

namespace {

PresentRect fit(int W, int H, int a, int b) {
  if (a <= 0 || b <= 0 || W <= 0 || H <= 0) return PresentRect{0, 0, W > 0 ? W : 0, H > 0 ? H : 0};
  const int h = static_cast<int>(static_cast<int64_t>(W) * b / a);
  if (h <= H) return PresentRect{0, (H - h) / 2, W, h};
  const int w = static_cast<int>(static_cast<int64_t>(H) * a / b);
  return PresentRect{(W - w) / 2, 0, w, H};
}

bool ensure_program() {
  if (p.program) return true;
  p.program = glr::gl_build_program(kBlitVertex, present_finish_program_source(kBlitFragment).c_str(), false);
  if (!p.program) return false;
  p.u_uv = gl.glGetUniformLocation(p.program, "u_uv");
  p.u_tex = gl.glGetUniformLocation(p.program, "u_tex");
  p.u_area = gl.glGetUniformLocation(p.program, "u_area");
  p.u_ratio = gl.glGetUniformLocation(p.program, "u_ratio");
  p.u_sharp = gl.glGetUniformLocation(p.program, "u_sharp");
  p.u_sharp_scale = gl.glGetUniformLocation(p.program, "u_sharp_scale");
  p.u_chroma = gl.glGetUniformLocation(p.program, "u_chroma");
  p.finish = present_finish_locate(p.program);
  gl.glGenVertexArrays(1, &p.vao);
  return true;
}

}  // namespace

bool present_build_blit_program(void) { return ensure_program(); }

namespace {

bool drawable_size(int* w, int* h) {
  *w = *h = 0;
  return g.window && sdl_host_window_size_in_pixels(g.window, w, h) && *w > 0 && *h > 0;
}

// Window framebuffer, whole viewport, no scissor, stencil, depth or blending.
void begin_window(int dw, int dh, bool clear) {
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  gl.glDisable(GL_SCISSOR_TEST);
  gl.glDisable(GL_STENCIL_TEST);
  gl.glDisable(GL_DEPTH_TEST);
  gl.glDisable(GL_BLEND);
  gl.glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  gl.glViewport(0, 0, dw, dh);
  if (clear) {
    gl.glClearColor(0.f, 0.f, 0.f, 1.f);
    gl.glClear(GL_COLOR_BUFFER_BIT);
  }
}

int16_t clamp16(int v) { return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }

// Appends the present's record to the present log (before the finish, while
// the picture is in the drawable).
void log_present(int path, const PresentRect& image) {
  if (plog.probe < 0) {
    const char* v = std::getenv("PSX_GL_PRESENT_PROBE");
    plog.probe = v && std::strcmp(v, "1") == 0 ? 1 : 0;
  }
  PresentLogRecord& r = plog.ring[plog.total % 4096];
  r = PresentLogRecord{};
  r.frame = static_cast<uint32_t>(host_frame_number);
  r.ticks_ms = static_cast<uint32_t>(sdl_host_ticks_ms());
  r.path = static_cast<uint8_t>(path);
  r.src_x = clamp16(plog.sx);
  r.src_y = clamp16(plog.sy);
  r.src_w = clamp16(plog.sw);
  r.src_h = clamp16(plog.sh);
  r.img_x = clamp16(image.x);
  r.img_y = clamp16(image.y);
  r.img_w = clamp16(image.w);
  r.img_h = clamp16(image.h);
  if (plog.probe == 1) {
    r.gl_error = static_cast<uint16_t>(gl.glGetError());
    uint8_t px[4] = {0, 0, 0, 0};
    int dw = 0, dh = 0;
    if (image.w > 0 && image.h > 0 && drawable_size(&dw, &dh)) {
      gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
      gl.glPixelStorei(GL_PACK_ALIGNMENT, 1);
      gl.glReadPixels(image.x + image.w / 2, dh - 1 - (image.y + image.h / 2), 1, 1, GL_RGB, GL_UNSIGNED_BYTE, px);
      r.r = px[0];
      r.g = px[1];
      r.b = px[2];
    }
    if (path == 0 && plog.sw > 0 && plog.sh > 0) {
      const int s = g.scale;
      gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, g.vram_target_fbo);
      gl.glReadPixels(((plog.sx + plog.sw / 2) & 1023) * s, ((plog.sy + plog.sh / 2) & 511) * s, 1, 1, GL_RGB,
                      GL_UNSIGNED_BYTE, px);
      gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
      r.vram_r = px[0];
      r.vram_g = px[1];
      r.vram_b = px[2];
      r.vram_valid = 1;
    }
    gl.glPixelStorei(GL_PACK_ALIGNMENT, 4);
  }
  ++plog.total;
}

void record(int path, int src_w, int src_h, int dw, int dh, const PresentRect& image) {
  const bool changed = path != p.last_path || src_w != p.last_src_w || src_h != p.last_src_h ||
                       dw != p.last_dw || dh != p.last_dh || image.x != p.last_image.x ||
                       image.y != p.last_image.y || image.w != p.last_image.w || image.h != p.last_image.h;
  if (changed) {
    std::printf("VORLUNE_PRESENT path=%d source=%dx%d drawable=%dx%d image_rect=%d,%d,%d,%d\n", path, src_w,
                src_h, dw, dh, image.x, image.y, image.w, image.h);
    std::fflush(stdout);
  }
  log_present(path, image);
  p.last_path = path;
  p.last_src_w = src_w;
  p.last_src_h = src_h;
  p.last_dw = dw;
  p.last_dh = dh;
  p.last_image = image;
  // Post-processing chain (paths 0, 1, 4); a generated frame runs its own.
  if (!p.generated) postfx_present(path, image.x, image.y, image.w, image.h, dh);
  if (path < 4 && present_vr_mirror_active()) p.mirror_pending = true;
}

// Puts ARGB pixels (rows top-down) into a reusable texture, updated in place
// while its size is unchanged.
void upload_argb(GLuint* texture, int* tw, int* th, const uint32_t* pixels, int width, int height) {
  if (!*texture) {
    gl.glGenTextures(1, texture);
    gl.glBindTexture(GL_TEXTURE_2D, *texture);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  }
  gl.glBindTexture(GL_TEXTURE_2D, *texture);
  gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  if (width == *tw && height == *th) {
    gl.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
  } else {
    gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
    *tw = width;
    *th = height;
  }
}

void ensure_last_frame_texture(int w, int h) {
  w = w < 1 ? 1 : w;
  h = h < 1 ? 1 : h;
  if (!p.last_fbo) gl.glGenFramebuffers(1, &p.last_fbo);
  if (p.last_tex && w == p.last_tex_w && h == p.last_tex_h) return;
  if (p.last_tex) gl.glDeleteTextures(1, &p.last_tex);
  p.last_tex = glr::gl_create_texture_2d(GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE);
  gl.glBindTexture(GL_TEXTURE_2D, 0);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, p.last_fbo);
  gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, p.last_tex, 0);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  p.last_tex_w = w;
  p.last_tex_h = h;
}

// Step: the picture now in the drawable becomes the held frame (before the
// host overlays are drawn over it).
void keep_last_frame() {
  int dw = 0, dh = 0;
  if (!drawable_size(&dw, &dh)) return;
  ensure_last_frame_texture(dw, dh);
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, p.last_fbo);
  gl.glBlitFramebuffer(0, 0, dw, dh, 0, 0, dw, dh, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  p.held_kind = 1;
  p.held_fixed = 0;
  p.held_smoothing = 0;
}

// Step: the image rectangle of this present, shrunk to a 120-row thumbnail,
// goes into the present image ring (nothing for a blank present, a frame
// without a picture or while the ring is off or frozen).
void feed_present_image_ring() {
  const PresentRect r = p.last_image;
  if (p.last_path == 3 || r.w <= 0 || r.h <= 0) return;
  int dw = 0, dh = 0;
  if (!drawable_size(&dw, &dh) || r.x < 0 || r.y < 0 || r.x + r.w > dw || r.y + r.h > dh) return;
  if (!present_image_ring_ensure()) return;
  const int e = present_image_scaled_width(r.w, r.h);
  if (e <= 0) return;
  if (!p.thumb_fbo) gl.glGenFramebuffers(1, &p.thumb_fbo);
  if (!p.thumb_tex || p.thumb_w != e) {
    if (p.thumb_tex) gl.glDeleteTextures(1, &p.thumb_tex);
    p.thumb_tex = glr::gl_create_texture_2d(GL_RGBA8, e, 120, GL_RGBA, GL_UNSIGNED_BYTE);
    gl.glBindTexture(GL_TEXTURE_2D, 0);
    p.thumb_w = e;
    gl.glBindFramebuffer(GL_FRAMEBUFFER, p.thumb_fbo);
    gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, p.thumb_tex, 0);
  }
  gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, p.thumb_fbo);
  if (gl.glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return;
  }
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  gl.glDisable(GL_SCISSOR_TEST);
  const int y0 = dh - (r.y + r.h);  // the rectangle is given top-down
  gl.glBlitFramebuffer(r.x, y0, r.x + r.w, y0 + r.h, 0, 0, e, 120, GL_COLOR_BUFFER_BIT, GL_LINEAR);
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, p.thumb_fbo);
  p.thumb_rows.resize(static_cast<size_t>(e) * 120 * 4);
  gl.glPixelStorei(GL_PACK_ALIGNMENT, 1);
  gl.glReadPixels(0, 0, e, 120, GL_RGBA, GL_UNSIGNED_BYTE, p.thumb_rows.data());
  gl.glPixelStorei(GL_PACK_ALIGNMENT, 4);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  // GL rows run bottom-up: flipped into the ring's top-down order.
  present_image_ring_push_rgba(static_cast<int>(host_frame_number), p.thumb_rows.data(), static_cast<uint32_t>(e),
                               e * 4, 1);
}

// Counts the present and runs the common finish; the picture becomes the
// held frame unless the caller keeps its own.
void finish_present(bool keep = true) {
  if (keep) keep_last_frame();
  feed_present_image_ring();
  trace_latency_stamp(2);
  gl_present_finish();
  trace_latency_stamp(3);
  ++p.presents;
  if (p.forced > 0) --p.forced;
}

}  // namespace

void present_record(int path, int sx, int sy, int sw, int sh, int ix, int iy, int iw, int ih) {
  plog.sx = sx;
  plog.sy = sy;
  plog.sw = sw;
  plog.sh = sh;
  int dw = 0, dh = 0;
  drawable_size(&dw, &dh);
  record(path, sw, sh, dw, dh, PresentRect{ix, iy, iw, ih});
}

void present_finish_counted(void) { finish_present(false); }

void present_begin_window(int drawable_w, int drawable_h, bool clear) { begin_window(drawable_w, drawable_h, clear); }

namespace glr {
void present_mark_dirty(int x0, int y0, int x1, int y1) {
  const int c0 = x0 >> 4, c1 = x1 >> 4;
  const uint64_t bits = (c1 - c0 >= 63 ? ~0ull : ((2ull << (c1 - c0)) - 1)) << c0;
  for (int b = y0 >> 4; b <= (y1 >> 4); ++b) p.dirty[b] |= bits;
}

void present_clear_dirty(int x0, int y0, int x1, int y1) {
  const int c0 = x0 >> 4, c1 = x1 >> 4;
  const uint64_t bits = (c1 - c0 >= 63 ? ~0ull : ((2ull << (c1 - c0)) - 1)) << c0;
  for (int b = y0 >> 4; b <= (y1 >> 4); ++b) p.dirty[b] &= ~bits;
}

void present_release(void) {
  // The context that owned the objects is gone or going.
  present_hires_release();
  present_blend_release();
  if (p.program && gl.glDeleteProgram) gl.glDeleteProgram(p.program);
  if (p.vao && gl.glDeleteVertexArrays) gl.glDeleteVertexArrays(1, &p.vao);
  if (p.upload && gl.glDeleteTextures) gl.glDeleteTextures(1, &p.upload);
  if (p.overlay && gl.glDeleteTextures) gl.glDeleteTextures(1, &p.overlay);
  if (p.last_tex && gl.glDeleteTextures) gl.glDeleteTextures(1, &p.last_tex);
  if (p.last_fbo && gl.glDeleteFramebuffers) gl.glDeleteFramebuffers(1, &p.last_fbo);
  if (p.capture_tex && gl.glDeleteTextures) gl.glDeleteTextures(1, &p.capture_tex);
  if (p.gamma_program && gl.glDeleteProgram) gl.glDeleteProgram(p.gamma_program);
  if (p.capture_fbo && gl.glDeleteFramebuffers) gl.glDeleteFramebuffers(1, &p.capture_fbo);
  if (p.thumb_tex && gl.glDeleteTextures) gl.glDeleteTextures(1, &p.thumb_tex);
  if (p.thumb_fbo && gl.glDeleteFramebuffers) gl.glDeleteFramebuffers(1, &p.thumb_fbo);
  // Settings and the process-wide counters outlive the pipeline.
  Presenter fresh;
  fresh.shot_hook = p.shot_hook;
  fresh.aspect_num = p.aspect_num;
  fresh.aspect_den = p.aspect_den;
  fresh.presents = p.presents;
  fresh.swaps = p.swaps;
  fresh.skipped = p.skipped;
  fresh.stereo_presents = p.stereo_presents;
  fresh.cost = p.cost;
  fresh.cost_on = p.cost_on;
  p = fresh;
  for (uint64_t& d : p.dirty) d = ~0ull;  // a new pipeline shows everything once
  plog.probe = -1;                         // and reads its probe switch again
}
}  // namespace glr

void set_display_aspect(int num, int den) {
  const int n = num > 0 && den > 0 ? num : 4, d = num > 0 && den > 0 ? den : 3;
  // The host frame sets the aspect every frame: only a change takes the
  // render thread's context.
  if (n == p.aspect_num && d == p.aspect_den) return;
  gl_sync_for_read("set_display_aspect");
  p.aspect_num = n;
  p.aspect_den = d;
}

PresentRect present_image_rect(int W, int H, int fixed_aspect) {
  if (W <= 0 || H <= 0) return PresentRect{};
  if (env_begins_1("PS1_VORLUNE_FILL_SCREEN")) return PresentRect{0, 0, W, H};
  int a = fixed_aspect ? 4 : p.aspect_num, b = fixed_aspect ? 3 : p.aspect_den;
  present_output_aspect_override(&a, &b);
  return fit(W, H, a, b);
}

int present_fit_output_aspect(int W, int H, int aw, int ah, int* x, int* y, int* w, int* h) {
  present_output_aspect_override(&aw, &ah);
  const PresentRect r = env_begins_1("PS1_VORLUNE_FILL_SCREEN") ? PresentRect{0, 0, W, H} : fit(W, H, aw, ah);
  if (x) *x = r.x;
  if (y) *y = r.y;
  if (w) *w = r.w;
  if (h) *h = r.h;
  return r.h;
}

void present_blit_texture(unsigned texture, float tex_w, float tex_h, int sx, int sy, int sw, int sh, int linear,
                          int ix, int iy, int iw, int ih, int vram_orientation, int apply_gamma, int scale) {
  if (!ensure_program() || tex_w <= 0 || tex_h <= 0 || iw <= 0 || ih <= 0) return;
  if (scale < 1) scale = 1;
  const bool area = scale >= 2 && sw > 0 && sh > 0 &&
                    (static_cast<double>(scale) * sw / iw > 1.25 || static_cast<double>(scale) * sh / ih > 1.25);
  const GLint filter = linear || area ? GL_LINEAR : GL_NEAREST;
  // Linear taps of an enlarged picture stay half a texel inside the
  // rectangle; nearest sampling and the area resolve (whose taps sit on
  // texel centres) need no inset, which would shift and squeeze the picture.
  const float k = filter == GL_NEAREST || area ? 0.f : scale < 2 ? 0.5f : 0.5f / static_cast<float>(scale);
  const float u0 = (sx + k) / tex_w, u1 = (sx + sw - k) / tex_w;
  const float v_first = (sy + k) / tex_h, v_last = (sy + sh - k) / tex_h;
  gl.glUseProgram(p.program);
  // VRAM orientation: source line sy at the top of the image; window
  // orientation (copies of a drawable): the copy stays upright.
  if (vram_orientation)
    gl.glUniform4f(p.u_uv, u0, v_last, u1, v_first);
  else
    gl.glUniform4f(p.u_uv, u0, v_first, u1, v_last);
  gl.glUniform1i(p.u_tex, 0);
  gl.glUniform1i(p.u_area, area ? 1 : 0);
  gl.glUniform2f(p.u_ratio, area ? static_cast<float>(scale) * sw / iw : 1.f,
                 area ? static_cast<float>(scale) * sh / ih : 1.f);
  const int sharp = area ? 0 : p.next_sharp;
  gl.glUniform1i(p.u_sharp, sharp);
  gl.glUniform2f(p.u_sharp_scale, sw > 0 ? static_cast<float>(iw) / (static_cast<float>(scale) * sw) : 1.f,
                 sh > 0 ? static_cast<float>(ih) / (static_cast<float>(scale) * sh) : 1.f);
  gl.glUniform1i(p.u_chroma, p.next_chroma);
  p.next_sharp = p.next_chroma = 0;
  // Scanlines only over pictures shown in VRAM orientation with the post
  // gamma (not over copies of the drawable, nor into blend captures, which
  // get theirs when they are shown).
  float strength = 0.f;
  const bool scanlines = vram_orientation && apply_gamma && gl_get_scanlines(&strength) && sh > 0 && ih > 0;
  // The sh native lines count from the picture's top across the span the
  // taps cover (lines over the whole texture would drift against an inset
  // span).
  const float span = v_last - v_first;
  present_finish_set(p.finish, apply_gamma ? gl_get_post_gamma() : 1.f, scanlines ? strength : 0.f,
                     span > 0.f ? static_cast<float>(sh) / span : tex_h, sh > 0 ? static_cast<float>(ih) / sh : 1.f,
                     v_first);
  gl.glActiveTexture(GL_TEXTURE0);
  gl.glBindTexture(GL_TEXTURE_2D, texture);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
  // A VRAM area past column 1023 or line 511 wraps like the console's
  // display fetch.
  if (vram_orientation) {
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
  }
  GLint dh = 0;
  {
    GLint vp[4] = {0, 0, 0, 0};
    gl.glGetIntegerv(GL_VIEWPORT, vp);
    dh = vp[3];
  }
  // Positions count from the top-left corner of the drawable.
  gl.glViewport(ix, dh - iy - ih, iw, ih);
  gl.glBindVertexArray(p.vao);
  gl.glDrawArrays(GL_TRIANGLES, 0, 3);
  gl.glBindVertexArray(0);
  gl.glUseProgram(0);
  // The renderer's surfaces are sampled with nearest filtering elsewhere.
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  gl.glBindTexture(GL_TEXTURE_2D, 0);
}

namespace {

// The display area split where it wraps past column 1023 or line 511, as the
// console's display fetch does: up to four rectangles inside VRAM.
struct WrappedRects {
  PresentRect r[4];
  int n = 0;
};

WrappedRects wrap_area(int x, int y, int w, int h) {
  WrappedRects out;
  if (w <= 0 || h <= 0) return out;
  x &= 1023;
  y &= 511;
  w = w > 1024 ? 1024 : w;
  h = h > 512 ? 512 : h;
  const int w0 = x + w > 1024 ? 1024 - x : w, h0 = y + h > 512 ? 512 - y : h;
  out.r[out.n++] = PresentRect{x, y, w0, h0};
  if (w0 < w) out.r[out.n++] = PresentRect{0, y, w - w0, h0};
  if (h0 < h) {
    out.r[out.n++] = PresentRect{x, 0, w0, h - h0};
    if (w0 < w) out.r[out.n++] = PresentRect{0, 0, w - w0, h - h0};
  }
  return out;
}

uint64_t column_bits(int x0, int x1) {  // inclusive columns inside VRAM
  const int c0 = x0 >> 4, c1 = x1 >> 4;
  return (c1 - c0 >= 63 ? ~0ull : ((2ull << (c1 - c0)) - 1)) << c0;
}

// Dirty bits of the display area (the wrapped parts included), in groups of
// 16 x 16.
bool area_dirty(int x, int y, int w, int h) {
  const WrappedRects a = wrap_area(x, y, w, h);
  for (int i = 0; i < a.n; ++i) {
    const PresentRect& r = a.r[i];
    const uint64_t bits = column_bits(r.x, r.x + r.w - 1);
    for (int b = r.y >> 4; b <= ((r.y + r.h - 1) >> 4); ++b)
      if (p.dirty[b] & bits) return true;
  }
  return false;
}

void area_clear(int x, int y, int w, int h) {
  const WrappedRects a = wrap_area(x, y, w, h);
  for (int i = 0; i < a.n; ++i) {
    const PresentRect& r = a.r[i];
    const uint64_t bits = column_bits(r.x, r.x + r.w - 1);
    // Only whole bands inside the area lose their bits, so a partly shown
    // band stays dirty for its other lines.
    for (int b = r.y >> 4; b <= ((r.y + r.h - 1) >> 4); ++b)
      if ((b << 4) >= r.y && (b << 4) + 15 <= r.y + r.h - 1) p.dirty[b] &= ~bits;
  }
}

// Step: the renderer's queued work reaches the surfaces before they are read.
void flush_renderer_work() {
  glr::flush_all(10049);
  gl_flush_pending_uploads();
}

// Step: the duplicate-frame rule. The same area, nothing drawn into it,
// nothing of the host over it, no forced present, no refresh match and no
// temporal blending: the window keeps its picture.
bool duplicate_frame(int x, int y, int w, int h, int dw, int dh, bool dirty) {
  return p.forced == 0 && p.last_path == 0 && !p.host_busy && x == p.last_x && y == p.last_y && w == p.last_w &&
         h == p.last_h && dw == p.last_dw && dh == p.last_dh && !dirty && !display_host_refresh_matches() &&
         !present_blend_allowed();
}

// Step: where the display area is read. The scaled VRAM surface, or in
// high-resolution-window mode the tile covering the columns (refreshed from
// the 1x surface while the renderer does not draw into tiles); an area that
// wraps past column 1023, or one no tile holds, comes from the 1x surface.
PresentSource display_source(int x, int y, int w, int h) {
  PresentSource s{g.vram_target_fbo, g.vram_target_texture, 1024, x, g.scale, g.vram_target_rb,
                  std::max(g.scale, dynres_allocated_scale())};
  if (!g.windowed || x < 0 || x + w > 1024) return s;
  const HiresTile* tile = present_hires_window_for(x, x + w);
  if (!tile) return s;
  if (!present_hires_renderer_draws()) {
    // One blit of the shown area: always current, whichever path showed
    // these columns last.
    const WrappedRects a = wrap_area(x, y, w, h);
    for (int i = 0; i < a.n; ++i) present_hires_refresh(tile, a.r[i].x, a.r[i].y, a.r[i].w, a.r[i].h);
  }
  return PresentSource{tile->fbo,           tile->texture,       tile->x1 - tile->x0, x - tile->x0,
                       g.display_scale,     tile->depth_stencil, g.display_scale};
}

// Step: the picture drawn straight into the window (path 0).
void draw_display_direct(const PresentSource& src, int y, int w, int h, int linear, const PresentRect& image) {
  present_blit_texture(src.texture, src.tex_w(), src.tex_h(), src.x, y, w, h, linear, image.x, image.y, image.w,
                       image.h, 1, 1, src.scale);
}

// Step: what follows a shown display area.
void note_display_shown(int x, int y, int w, int h) {
  area_clear(x, y, w, h);
  p.last_x = x;
  p.last_y = y;
  p.last_w = w;
  p.last_h = h;
}

// The published stereo pair while its presentation is on; null otherwise.
const StereoStage* shown_stereo_pair() { return stereo_presentation_mode() ? stereo_published() : nullptr; }

// Step: a fresh stereo pair of this display area replaces the picture
// (path 5): both eyes side by side, or the one eye the XR desktop mirror
// shows. False when no such pair is ready.
bool present_stereo_pair(int x, int y, int w, int h, int linear, int dw, int dh) {
  const StereoStage* st = shown_stereo_pair();
  if (!st || render_pass_state().active || stereo_unavailable()) return false;
  if (p.stereo_stale && st->pair_id == p.stereo_stale_id) return false;
  if (!stereo_pair_fresh()) return false;
  if (st->rect_w != w || st->rect_h != h || st->eye_width[0] != w * g.scale || st->eye_width[1] != st->eye_width[0] ||
      st->eye_height[1] != st->eye_height[0] || st->eye_height[0] <= 0 || !st->eye_texture[0] ||
      !st->eye_texture[1])
    return false;
  const bool mirror = present_vr_mirror_active();
  const int mode = mirror ? present_desktop_mirror_mode() : 2;
  const bool one = mode == 1 || mode == 3;
  const int eye = mode == 3 ? 1 : 0;
  PresentRect r;
  if (one)
    present_fit_output_aspect(dw, dh, st->eye_width[eye], st->eye_height[eye], &r.x, &r.y, &r.w, &r.h);
  else
    present_fit_output_aspect(dw, dh, 2 * p.aspect_num, p.aspect_den, &r.x, &r.y, &r.w, &r.h);
  begin_window(dw, dh, true);
  // An eye texture holds the pass rectangle at the VRAM scale, first line
  // at row 0 like the VRAM surface.
  const float tw = static_cast<float>(st->eye_width[0]) / g.scale, th = static_cast<float>(st->eye_height[0]) / g.scale;
  if (one) {
    present_blit_texture(st->eye_texture[eye], tw, th, 0, 0, w, h, linear, r.x, r.y, r.w, r.h, 1, 1, g.scale);
  } else {
    const int left = r.w / 2;
    present_blit_texture(st->eye_texture[0], tw, th, 0, 0, w, h, linear, r.x, r.y, left, r.h, 1, 1, g.scale);
    gl.glViewport(0, 0, dw, dh);  // the blit places itself within the whole drawable
    present_blit_texture(st->eye_texture[1], tw, th, 0, 0, w, h, linear, r.x + left, r.y, r.w - left, r.h, 1, 1,
                         g.scale);
  }
  plog.sx = x;
  plog.sy = y;
  plog.sw = one ? w : 2 * w;
  plog.sh = h;
  record(5, plog.sw, h, dw, dh, r);
  finish_present();
  ++p.stereo_presents;
  stereo_count_present();
  area_clear(st->rect_x, st->rect_y, st->rect_w, st->rect_h);
  p.last_path = 5;
  return true;
}

}  // namespace

namespace {

// A level change dynamic resolution asked for while the present ran applies
// after it; on the emulation thread while the render thread runs only when
// this thread holds the context (else the render thread's present does it).
void run_pending_scale_switch() {
  if (gl_render_thread_state() && !render_thread_is_current() && !render_thread_sync_held()) return;
  if (g.ready) dynres_run_pending();
}

void display_frame(int32_t x, int32_t y, int32_t width, int32_t height, int32_t linear, int32_t flag);

}  // namespace

void present_display_frame(int32_t x, int32_t y, int32_t width, int32_t height, int32_t linear, int32_t flag) {
  if (!render_thread_is_current()) {
    PsxDisplayInfo d{};
    ws_get_display_info(&d);
    p.origin = PresentDisplayOrigin{x - d.x, y - d.y, width, height, 1};
  }
  display_frame(x, y, width, height, linear, flag);
  run_pending_scale_switch();
}

namespace {

void display_frame(int32_t x, int32_t y, int32_t width, int32_t height, int32_t linear, int32_t flag) {
  const int32_t queued[6] = {x, y, width, height, linear, flag};
  if (gl_present_route(31, 6, queued, p.host_busy)) return;  // the render thread presents it
  if (!g.ready || !g.context) return;
  flush_renderer_work();
  glr::pgxp_invalidate(4);  // a new frame begins: depth starts over
  int dw = 0, dh = 0;
  if (!drawable_size(&dw, &dh)) return;
  if (present_stereo_pair(x, y, width, height, linear, dw, dh)) return;
  const bool dirty = area_dirty(x, y, width, height);
  if (duplicate_frame(x, y, width, height, dw, dh, dirty)) {
    ++p.skipped;
    trace_gpu_timeline(7, 2, static_cast<uint32_t>(x) | static_cast<uint32_t>(y) << 16);
    present_take_hud_class_counts();  // the frame's counters close
    return;
  }
  present_take_hud_class_counts();  // the frame's counters close
  const PresentRect image = present_image_rect(dw, dh, flag);
  const PresentSource src = display_source(x, y, width, height);
  plog.sx = x;
  plog.sy = y;
  plog.sw = width;
  plog.sh = height;
  // Temporal blending owns the frame when it takes the capture: it presents
  // this guest frame interval's mixes itself.
  if (present_blend_capture(src.fbo, src.x, y, width, height, linear, flag, 0, x, y, dirty ? 1 : 0, src.scale,
                            src.texture, src.surface_width)) {
    present_capture_held_frame(src.fbo, src.x, y, width, height, flag, linear, src.scale);
    present_blend_run();
    note_display_shown(x, y, width, height);
    p.last_path = 4;
    return;
  }
  begin_window(dw, dh, image.x != 0 || image.y != 0 || image.w != dw || image.h != dh);
  present_draw_bezel(dw, dh, image.x, image.y, image.w, image.h);
  draw_display_direct(src, y, width, height, linear, image);
  present_note_depth_source(src.fbo, src.texture, src.tex_w(), src.tex_h(), src.x, y, width,
                            height);  // what a generated frame's depth warp reads
  // Post-processing: the presented target's stencil is the mask source.
  postfx_note_present_source(src.depth_stencil, src.surface_width * src.alloc, 512 * src.alloc, src.tex_w(),
                             src.tex_h(), src.x, y, width, height);
  record(0, width, height, dw, dh, image);
  // Post-processing of path 0 runs here, after the picture and before the
  // host overlays of the finish.
  trace_gpu_timeline(6, 2, static_cast<uint32_t>(x) | static_cast<uint32_t>(y) << 16);
  finish_present();
  note_display_shown(x, y, width, height);
  p.last_path = 0;
}

// Whether a native-wide surface owned by display x exists (on the emulation
// thread while the render thread runs: will exist once it ran the queue).
bool wide_surface_expected(int32_t x) {
  const GlWideMirror m = gl_rt_wide_state();
  if (m.width <= 0) return false;
  for (int32_t k : m.keys)
    if (k >= 0 && k == x) return true;
  return false;
}

int wide_display_frame(int32_t x, int32_t y, int32_t height, int32_t linear);

}  // namespace

int present_wide_display_frame(int32_t x, int32_t y, int32_t height, int32_t linear) {
  const int shown = wide_display_frame(x, y, height, linear);
  run_pending_scale_switch();
  return shown;
}

namespace {

int wide_display_frame(int32_t x, int32_t y, int32_t height, int32_t linear) {
  // Refused before anything is queued: the host then composes the frame.
  if (!wide_surface_expected(x)) return 0;
  const int32_t queued[4] = {x, y, height, linear};
  if (gl_present_route(32, 4, queued, p.host_busy)) return 1;  // the render thread presents it
  if (!g.ready || !g.context) return 0;
  flush_renderer_work();
  glr::gl_flush_wide_queue();
  const int slot = glr::gl_wide_slot_of_key(x);
  GLuint fbo = 0, texture = 0;
  int content = 0, alloc = 0;
  if (!glr::gl_wide_slot_surface(slot, &fbo, &texture, nullptr, &content, &alloc) || content <= 0) return 0;
  int dw = 0, dh = 0;
  if (!drawable_size(&dw, &dh)) return 0;
  glr::pgxp_invalidate(4);  // a new frame begins: depth starts over
  const int e = glr::gl_wide_width(), margin = glr::gl_wide_margin();
  // Whole lines: the margins show what lies beyond the 4:3 columns; and a
  // draw wholly inside a margin touches the surface alone.
  static uint64_t shown_changes = 0;
  const uint64_t changes = glr::gl_wide_surface_changes();
  const bool dirty = area_dirty(0, y, 1024, height) || changes != shown_changes;
  shown_changes = changes;
  if (p.forced == 0 && p.last_path == 1 && !p.host_busy && x == p.last_x && y == p.last_y && e == p.last_w &&
      height == p.last_h && dw == p.last_dw && dh == p.last_dh && !dirty && !display_host_refresh_matches() &&
      !present_blend_allowed()) {
    ++p.skipped;
    trace_gpu_timeline(7, 2, static_cast<uint32_t>(x) | static_cast<uint32_t>(y) << 16);
    present_take_hud_class_counts();  // the frame's counters close
    return 1;
  }
  present_take_hud_class_counts();  // the frame's counters close
  const PresentRect image = present_image_rect(dw, dh, 0);  // always the display aspect
  // While dynamic resolution may switch levels, the presented lines hold
  // content a scale switch must carry over.
  if (dynres_ceiling() > 0) glr::gl_wide_mark_valid_rows(slot, y, y + height);
  present_compose_wide_frame(fbo, x);
  // Storage made for a higher scale than the content is drawn at: the
  // texture coordinates count against the larger surface.
  const float tex_w = static_cast<float>(e) * alloc / content, tex_h = 512.f * alloc / content;
  plog.sx = 0;
  plog.sy = y;
  plog.sw = e;
  plog.sh = height;
  auto shown = [&] {
    area_clear(0, y, 1024, height);
    p.last_x = x;
    p.last_y = y;
    p.last_w = e;
    p.last_h = height;
  };
  if (present_blend_capture(fbo, 0, y, e, height, linear, 0, 1, x, y, dirty ? 1 : 0, content, texture, e)) {
    present_capture_held_frame(fbo, 0, y, e, height, 0, linear, content);
    present_blend_run();
    shown();
    p.last_path = 4;
    return 1;
  }
  begin_window(dw, dh, image.x != 0 || image.y != 0 || image.w != dw || image.h != dh);
  present_draw_bezel(dw, dh, image.x, image.y, image.w, image.h);
  present_blit_texture(texture, tex_w, tex_h, 0, y, e, height, linear, image.x, image.y, image.w, image.h, 1, 1,
                       content);
  present_note_depth_source(fbo, texture, tex_w, tex_h, 0, y, e, height);
  if (glr::gl_wide_centre_from_vram() && !g.windowed)
    present_note_wide_depth_source(g.vram_target_fbo, g.vram_target_texture, 1024.f, 512.f, x, y,
                                   e - 2 * margin, height, e - 2 * margin, margin);
  record(1, e, height, dw, dh, image);
  trace_gpu_timeline(6, 1, static_cast<uint32_t>(x) | static_cast<uint32_t>(y) << 16);
  finish_present();
  shown();
  p.last_path = 1;
  return 1;
}

}  // namespace

void present_take_hud_class_counts(void) {
  if (!render_thread_is_current()) p.hud_tagged = ws_take_hud_class_counts();
}

PresentDisplayOrigin present_display_origin(void) { return p.origin; }
uint64_t present_hud_tagged_last_frame(void) { return p.hud_tagged; }

void present(const uint32_t* pixels, int32_t width, int32_t height, int32_t linear, int32_t box43, int32_t crop) {
  gl_sync_for_read("present");
  if (!g.ready || !g.context) return;
  present_blend_reset();  // a CPU frame has no history to blend with
  int dw = 0, dh = 0;
  if (!drawable_size(&dw, &dh)) return;
  begin_window(dw, dh, true);
  PresentRect image = present_image_rect(dw, dh, box43);
  if (pixels && width > 0 && height > 0) {
    const bool fill = env_begins_1("PS1_VORLUNE_FILL_SCREEN");
    // A frame of fewer than 192 lines keeps its share of a 240-line screen.
    if (height >= 1 && height <= 191 && !fill) {
      const int ih = image.h * height / 240 > 1 ? image.h * height / 240 : 1;
      image.y += (image.h - ih) / 2;
      image.h = ih;
    }
    int shown_w = width;
    if (crop >= 1 && crop < width) {
      image.w = static_cast<int>(static_cast<int64_t>(crop) * image.w / width) > 1
                    ? static_cast<int>(static_cast<int64_t>(crop) * image.w / width)
                    : 1;
      shown_w = crop;
    }
    upload_argb(&p.upload, &p.upload_w, &p.upload_h, pixels, width, height);
    // The FMV filter: 0 nearest, 1 bilinear, 2 sharp bilinear, 3 bicubic,
    // all only with smoothing on; chroma smoothing for 24-bit frames.
    const int filter = gl_get_fmv_filter();
    const bool smooth = linear && filter >= 1;
    p.next_sharp = smooth ? filter - 1 : 0;
    p.next_chroma = gl_get_fmv_chroma() && gl_get_present_d24() ? 1 : 0;
    if (p.next_chroma) gl_count_fmv_chroma_present();
    present_blit_texture(p.upload, static_cast<float>(width), static_cast<float>(height), 0, 0, shown_w, height,
                         smooth, image.x, image.y, image.w, image.h, 1, 1, 1);
  }
  plog.sx = plog.sy = 0;
  plog.sw = width;
  plog.sh = height;
  record(2, width, height, dw, dh, image);
  finish_present();
}

void present_blank(void) {
  gl_sync_for_read("present_blank");
  if (!g.ready || !g.context) return;
  present_blend_reset();
  int dw = 0, dh = 0;
  if (!drawable_size(&dw, &dh)) return;
  begin_window(dw, dh, true);
  plog.sx = plog.sy = plog.sw = plog.sh = 0;
  record(3, 0, 0, dw, dh, PresentRect{0, 0, dw, dh});
  finish_present();
}

void present_draw_overlay_image(const uint32_t* argb, int width, int height, int draw_w, int draw_h, int x, int y,
                                int drawable_w, int drawable_h) {
  if (!g.ready || !g.context || !argb || width <= 0 || height <= 0 || draw_w <= 0 || draw_h <= 0) return;
  const int vw = draw_w < drawable_w - x ? draw_w : drawable_w - x;
  const int vh = draw_h < drawable_h - y ? draw_h : drawable_h - y;
  if (vw <= 0 || vh <= 0) return;
  upload_argb(&p.overlay, &p.overlay_w, &p.overlay_h, argb, width, height);
  begin_window(drawable_w, drawable_h, false);
  gl.glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
  present_blit_texture(p.overlay, static_cast<float>(width), static_cast<float>(height), 0, 0, width, height, 0, x,
                       y, vw, vh, 1, 0, 1);
}

OverlayPlace present_osd_place(int W, int H, int w, int h) {
  const int k = H / 480 < 1 ? 1 : H / 480 > 8 ? 8 : H / 480;
  return OverlayPlace{8 * k, 8 * k, k * w, k * h};
}

OverlayPlace present_toast_place(int W, int H, int w, int h) {
  const int k = H / 480 < 1 ? 1 : H / 480 > 8 ? 8 : H / 480;
  const int m = 8 * k;
  return OverlayPlace{m + k * w < W ? W - k * w - m : m, k * h < H ? (H - k * h) / 2 : m, k * w, k * h};
}

void invalidate_present(void) {
  gl_sync_for_read("invalidate_present");
  // The pair published now is no longer ready; the next one is.
  const StereoStage* st = shown_stereo_pair();
  p.stereo_stale = st != nullptr;
  p.stereo_stale_id = st ? st->pair_id : 0;
  present_blend_reset();
  p.held_kind = 0;
  p.forced = 8;
  p.last_path = -1;
  for (uint64_t& d : p.dirty) d = ~0ull;
}

void present_set_host_busy(int busy) { p.host_busy = busy ? 1 : 0; }

int present_rect_dirty(int x, int y, int w, int h) {
  gl_sync_for_read("present_rect_dirty");
  if (w <= 0 || h <= 0 || !glr::g.ready) return 0;
  return area_dirty(x, y, w, h) ? 1 : 0;
}

void present_set_shot_hook(PresentShotHook hook) { p.shot_hook = hook; }

bool gl_read_drawable_rgb(uint8_t* out, int w, int h) {
  if (!g.ready || !g.context || !out || w <= 0 || h <= 0) return false;
  std::vector<uint8_t> rows(static_cast<size_t>(w) * h * 3);
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  gl.glPixelStorei(GL_PACK_ALIGNMENT, 1);
  gl.glReadPixels(0, 0, w, h, GL_RGB, GL_UNSIGNED_BYTE, rows.data());
  gl.glPixelStorei(GL_PACK_ALIGNMENT, 4);
  const size_t stride = static_cast<size_t>(w) * 3;
  for (int y = 0; y < h; ++y) std::memcpy(out + y * stride, rows.data() + (h - 1 - y) * stride, stride);
  return gl.glGetError() == GL_NO_ERROR;
}

namespace {

// Step: the finished drawable copied into the capture texture (created or
// resized to the drawable with its framebuffer); false, and the frame is
// swapped as usual, when that framebuffer is incomplete.
bool capture_drawable(int dw, int dh) {
  if (!p.capture_fbo) gl.glGenFramebuffers(1, &p.capture_fbo);
  if (!p.capture_tex || p.capture_w != dw || p.capture_h != dh) {
    if (p.capture_tex) gl.glDeleteTextures(1, &p.capture_tex);
    p.capture_tex = glr::gl_create_texture_2d(GL_RGBA8, dw, dh, GL_RGBA, GL_UNSIGNED_BYTE);
    gl.glBindTexture(GL_TEXTURE_2D, 0);
    p.capture_w = dw;
    p.capture_h = dh;
    gl.glBindFramebuffer(GL_FRAMEBUFFER, p.capture_fbo);
    gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, p.capture_tex, 0);
  }
  gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, p.capture_fbo);
  const GLenum status = gl.glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER);
  if (status != GL_FRAMEBUFFER_COMPLETE) {
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    std::printf("tarnwheel: GL FBO incomplete (0x%X)\n", static_cast<unsigned>(status));
    std::fflush(stdout);
    return false;
  }
  // Framebuffer 0 is the present slot while the present thread runs.
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  gl.glDisable(GL_SCISSOR_TEST);
  gl.glBlitFramebuffer(0, 0, dw, dh, 0, 0, dw, dh, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  p.captured = true;
  return true;
}

}  // namespace

void gl_present_finish(void) {
  int dw = 0, dh = 0;
  const bool drawable = drawable_size(&dw, &dh);
  // The XR desktop mirror takes the image rectangle while it lies inside the
  // drawable.
  if (p.mirror_pending) {
    const PresentRect& r = p.last_image;
    if (drawable && r.w > 0 && r.h > 0 && r.x >= 0 && r.y >= 0 && r.x + r.w <= dw && r.y + r.h <= dh)
      openxr_mirror_submit(r.x, r.y, r.w, r.h, present_vr_mirror_copy);
    p.mirror_pending = false;
  }
  // The native XR surface's frame when one is pending (its flag clears at
  // every present).
  openxr_present_hook(drawable ? dw : 0, drawable ? dh : 0, p.last_image.w, p.last_image.h);
  // The host's hook reads its own state: never from the render thread.
  if (p.shot_hook && !render_thread_is_current() && drawable) p.shot_hook(dw, dh);
  if (p.capture_instead && drawable && capture_drawable(dw, dh)) return;
  gl_swap_buffers();
}

void present_set_capture_instead_of_swap(bool on) { p.capture_instead = on; }

bool present_capture_take(unsigned* texture, int* w, int* h) {
  if (!p.captured) return false;
  p.captured = false;
  if (texture) *texture = p.capture_tex;
  if (w) *w = p.capture_w;
  if (h) *h = p.capture_h;
  return true;
}

void present_set_generated_frame(bool generated) { p.generated = generated; }
bool present_frame_is_generated(void) { return p.generated; }

void gl_swap_buffers(void) {
  const GlSwapTimer swap_timer;  // render-thread wiring: swap-time total, then a waiting scale step
  ++p.swaps;
  const uint64_t t0 = p.cost_on ? pacing_counter() : 0;
  if (gl_present_thread_swap()) return;  // the present thread swaps
  if (g.window) sdl_gl_swap_window(g.window);
  if (p.cost_on) {
    p.cost.swap_ticks += pacing_counter() - t0;
    ++p.cost.swaps;
  }
}

void present_draw_bezel(int W, int H, int ix, int iy, int iw, int ih) {
  if (!g.bezel_texture || (ix <= 0 && iy <= 0 && iw >= W && ih >= H)) return;
  begin_window(W, H, false);
  // The whole artwork over the whole drawable; its first row at the top.
  present_blit_texture(g.bezel_texture, 1.f, 1.f, 0, 0, 1, 1, 0, 0, 0, W, H, 1, 0, 1);
}

bool present_hold_last(void) {
  gl_sync_for_read("present_hold_last");
  if (!g.ready || !g.context || !g.window || p.held_kind == 0 || !p.last_tex) return false;
  trace_gpu_timeline(6, 4, 0);
  int dw = 0, dh = 0;
  if (!drawable_size(&dw, &dh)) return false;
  begin_window(dw, dh, true);
  const int tw = p.last_tex_w, th = p.last_tex_h;
  PresentRect r{0, 0, dw, dh};
  if (p.held_kind == 1) {
    // Fitted by its own aspect; drawn upright without gamma (the copy has it).
    if (int64_t(tw) * dh < int64_t(th) * dw) {
      r.w = std::max(1, static_cast<int>(int64_t(tw) * dh / th));
      r.x = (dw - r.w) / 2;
    } else if (int64_t(tw) * dh > int64_t(th) * dw) {
      r.h = std::max(1, static_cast<int>(int64_t(dw) * th / tw));
      r.y = (dh - r.h) / 2;
    }
    present_blit_texture(p.last_tex, static_cast<float>(tw), static_cast<float>(th), 0, 0, tw, th, 0, r.x, r.y, r.w,
                         r.h, 0, 0, 1);
    gl_present_finish();
  } else {
    r = present_image_rect(dw, dh, p.held_fixed);
    present_blit_texture(p.last_tex, static_cast<float>(tw), static_cast<float>(th), 0, 0, tw, th,
                         p.held_smoothing, r.x, r.y, r.w, r.h, 1, 1, 1);
    keep_last_frame();
    gl_present_finish();
  }
  ++p.presents;
  return true;
}

void present_capture_held_frame(unsigned fbo, int x, int y, int w, int h, int fixed_aspect, int smoothing,
                                int source_scale) {
  if (!g.ready || !fbo || w <= 0 || h <= 0) return;
  const int s = std::max(source_scale > 0 ? source_scale : g.display_scale, 1);
  int cw = w * s, ch = h * s;
  present_capture_size(w * s, h * s, fixed_aspect, &cw, &ch);
  ensure_last_frame_texture(cw, ch);
  // The stored copy is upright (first line at the top row) like the drawable.
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
  gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, p.last_fbo);
  gl.glBlitFramebuffer(x * s, y * s, (x + w) * s, (y + h) * s, 0, ch, cw, 0, GL_COLOR_BUFFER_BIT,
                       smoothing && (cw != w * s || ch != h * s) ? GL_LINEAR : GL_NEAREST);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  p.held_kind = 2;
  p.held_fixed = fixed_aspect;
  p.held_smoothing = smoothing;
}

int present_held_kind(void) { return p.held_kind; }

void present_cost_enable(bool on) { p.cost_on = on; }
bool present_cost_enabled(void) { return p.cost_on; }
void present_cost_add(const PresentCostStats& add) {
  if (!p.cost_on) return;
  p.cost.blend_sleep_ticks += add.blend_sleep_ticks;
  p.cost.render_pass_ticks += add.render_pass_ticks;
  p.cost.blend_present_ticks += add.blend_present_ticks;
  p.cost.swap_ticks += add.swap_ticks;
  p.cost.blend_presents += add.blend_presents;
  p.cost.swaps += add.swaps;
}
void present_cost_snapshot(PresentCostStats* out) {
  if (out) *out = p.cost;
}

int present_desktop_mirror_mode(void) {
  static int mode = -1;
  if (mode < 0) {
    const char* v = std::getenv("PSX_VR_DESKTOP_MIRROR");
    if (!v || !*v)
      mode = 1;
    else if (v[0] == '0')
      mode = 0;
    else if (!std::strcmp(v, "sbs") || !std::strcmp(v, "both") || !std::strcmp(v, "2"))
      mode = 2;
    else if (!std::strcmp(v, "right") || !std::strcmp(v, "3") || !std::strcmp(v, "r"))
      mode = 3;
    else
      mode = 1;
  }
  return mode;
}

bool present_vr_mirror_active(void) { return openxr_session_active() && present_desktop_mirror_mode() != 0; }

namespace {

const char* const kGammaFragment = R"(#version 330 core
uniform sampler2D u_tex;
uniform float u_gamma;
in vec2 v_uv;
out vec4 frag;
void main() {
  vec4 c = texture(u_tex, v_uv);
  frag = vec4(u_gamma != 1.0 ? pow(c.rgb, vec3(1.0 / u_gamma)) : c.rgb, 1.0);
}
)";

}  // namespace

bool present_draw_gamma_pass(unsigned texture, int width, int height, int flip_off, float gamma, int linear) {
  if (!p.gamma_program) {
    p.gamma_program = glr::gl_build_program(kBlitVertex, kGammaFragment, false);  // the blit's triangle
    if (!p.gamma_program) return false;
    p.gamma_tex = gl.glGetUniformLocation(p.gamma_program, "u_tex");
    p.gamma_uv = gl.glGetUniformLocation(p.gamma_program, "u_uv");
    p.gamma_value = gl.glGetUniformLocation(p.gamma_program, "u_gamma");
  }
  if (!ensure_program()) return false;  // its vertex array draws the triangle
  GLint program = 0, vao = 0, viewport[4] = {0, 0, 0, 0}, active = 0, bound = 0, min_f = 0, mag_f = 0;
  GLint mask[4] = {1, 1, 1, 1};
  gl.glGetIntegerv(GL_CURRENT_PROGRAM, &program);
  gl.glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vao);
  gl.glGetIntegerv(GL_VIEWPORT, viewport);
  gl.glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
  gl.glGetIntegerv(GL_COLOR_WRITEMASK, mask);
  gl.glActiveTexture(GL_TEXTURE0);
  gl.glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  const GLenum caps[4] = {GL_BLEND, GL_DEPTH_TEST, GL_STENCIL_TEST, GL_CULL_FACE};
  GLboolean was[4] = {GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE};
  for (int i = 0; i < 4; ++i) {
    was[i] = gl.glIsEnabled ? gl.glIsEnabled(caps[i]) : GL_FALSE;
    gl.glDisable(caps[i]);
  }
  gl.glBindTexture(GL_TEXTURE_2D, texture);
  // The texture's own filters come back afterwards.
  min_f = mag_f = GL_NEAREST;
  if (gl.glGetTexParameteriv) {
    gl.glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &min_f);
    gl.glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &mag_f);
  }
  const GLint filter = linear ? GL_LINEAR : GL_NEAREST;
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
  gl.glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  gl.glViewport(0, 0, width, height);
  gl.glUseProgram(p.gamma_program);
  gl.glUniform1i(p.gamma_tex, 0);
  gl.glUniform1f(p.gamma_value, gamma);
  // Flipped: the texture's first row at the top of the target.
  if (flip_off)
    gl.glUniform4f(p.gamma_uv, 0.f, 0.f, 1.f, 1.f);
  else
    gl.glUniform4f(p.gamma_uv, 0.f, 1.f, 1.f, 0.f);
  gl.glBindVertexArray(p.vao);
  gl.glDrawArrays(GL_TRIANGLES, 0, 3);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, min_f);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, mag_f);
  gl.glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
  gl.glActiveTexture(static_cast<GLenum>(active));
  gl.glBindVertexArray(static_cast<GLuint>(vao));
  gl.glUseProgram(static_cast<GLuint>(program));
  gl.glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
  gl.glColorMask(mask[0] != 0, mask[1] != 0, mask[2] != 0, mask[3] != 0);
  for (int i = 0; i < 4; ++i)
    if (was[i]) gl.glEnable(caps[i]);
  return true;
}

bool present_vr_mirror_copy(int, unsigned target_texture, int width, int height) {
  if (!g.ready || !g.context || !target_texture || width <= 0 || height <= 0) return false;
  const PresentRect r = p.last_image;
  int dw = 0, dh = 0;
  if (r.w <= 0 || r.h <= 0 || !drawable_size(&dw, &dh)) return false;
  const bool scissor = gl.glIsEnabled && gl.glIsEnabled(GL_SCISSOR_TEST);
  const bool srgb = gl.glIsEnabled && gl.glIsEnabled(GL_FRAMEBUFFER_SRGB);
  GLint read_fb = 0, draw_fb = 0;
  gl.glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_fb);
  gl.glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw_fb);
  while (gl.glGetError() != GL_NO_ERROR) {
  }
  GLuint target_fbo = 0;
  gl.glGenFramebuffers(1, &target_fbo);
  gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, target_fbo);
  gl.glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target_texture, 0);
  bool ok = false;
  if (gl.glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE) {
    gl.glDisable(GL_SCISSOR_TEST);
    gl.glDisable(GL_FRAMEBUFFER_SRGB);
    // The drawable: framebuffer 0 (the present slot while the present thread
    // runs, whose picture is its first colour attachment).
    gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    GLint read_fbo_now = 0;
    gl.glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_fbo_now);
    if (gl.glReadBuffer) gl.glReadBuffer(read_fbo_now ? GL_COLOR_ATTACHMENT0 : GL_BACK);
    GLint format = 0;
    gl.glBindTexture(GL_TEXTURE_2D, target_texture);
    if (gl.glGetTexLevelParameteriv) gl.glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
    gl.glBindTexture(GL_TEXTURE_2D, 0);
    const int y0 = dh - r.y - r.h;  // GL rows count from the bottom
    if (format == GL_SRGB8_ALPHA8) {
      gl.glBlitFramebuffer(r.x, y0, r.x + r.w, y0 + r.h, 0, 0, width, height, GL_COLOR_BUFFER_BIT, GL_LINEAR);
    } else {
      // A copy of the rectangle with its first row at the top, drawn flipped
      // through the gamma pass: the target shows the picture upright.
      GLuint copy = glr::gl_create_texture_2d(GL_RGBA8, r.w, r.h, GL_RGBA, GL_UNSIGNED_BYTE);
      GLuint copy_fbo = 0;
      gl.glGenFramebuffers(1, &copy_fbo);
      gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, copy_fbo);
      gl.glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, copy, 0);
      gl.glBlitFramebuffer(r.x, y0, r.x + r.w, y0 + r.h, 0, r.h, r.w, 0, GL_COLOR_BUFFER_BIT, GL_NEAREST);
      gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, target_fbo);
      present_draw_gamma_pass(copy, width, height, 0, 1.f, 1);
      gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
      gl.glDeleteFramebuffers(1, &copy_fbo);
      gl.glDeleteTextures(1, &copy);
    }
    ok = gl.glGetError() == GL_NO_ERROR;
  }
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(read_fb));
  gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(draw_fb));
  gl.glDeleteFramebuffers(1, &target_fbo);
  if (scissor) gl.glEnable(GL_SCISSOR_TEST);
  if (srgb) gl.glEnable(GL_FRAMEBUFFER_SRGB);
  return ok;
}

uint64_t present_stereo_presents(void) { return p.stereo_presents; }

bool present_has_bezel(void) { return g.bezel_texture != 0; }

void present_mark_upload_wrapped(int x, int y, int width, int height) {
  gl_mark_cpu_upload_wrapped(x, y, width, height);
}

bool present_thread_is_active(void) { return present_thread_active() != 0; }

int present_thread_stats_json(char* buffer, size_t capacity) {
  PresentThreadStats st{};
  present_thread_get_stats(&st);
  const double swap_avg = st.presents ? static_cast<double>(st.swap_ns_total) / st.presents / 1e6 : 0.0;
  return std::snprintf(buffer, capacity,
                       "\"present_thread\":{\"active\":%d,\"slots\":%d,\"submits\":%llu,\"presents\":%llu,"
                       "\"waits\":%llu,\"wait_ms\":%.3f,\"swap_ms_avg\":%.3f,\"swap_ms_max\":%.3f,"
                       "\"queued_high\":%d}",
                       present_thread_active() ? 1 : 0, st.slots, static_cast<unsigned long long>(st.submits),
                       static_cast<unsigned long long>(st.presents), static_cast<unsigned long long>(st.waits),
                       st.wait_ns / 1e6, swap_avg, st.swap_ns_max / 1e6, st.queued_high);
}

uint64_t present_time_ns(void) {
  const uint64_t f = pacing_frequency();
  const uint64_t c = pacing_counter();
  return f == 1000000000ull ? c : static_cast<uint64_t>(static_cast<long double>(c) * 1e9L / f);
}

uint64_t present_log_total(void) { return plog.total; }

bool present_log_get(uint64_t n, PresentLogRecord* out) {
  if (n >= plog.total || plog.total - n > 4096 || !out) return false;
  *out = plog.ring[n % 4096];
  return true;
}

PresentStats present_stats(void) {
  PresentStats s;
  s.presents = p.presents;
  s.swaps = p.swaps;
  s.skipped = p.skipped;
  s.last_path = p.last_path;
  s.image = p.last_image;
  s.forced = p.forced;
  s.last_x = p.last_x;
  s.last_w = p.last_w;
  return s;
}
