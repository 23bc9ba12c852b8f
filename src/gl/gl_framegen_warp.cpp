// The depth warp of frame generation: the last real picture is moved by its
// per-pixel depth and the solved camera motion. A z pass rasterises the
// frame's primitives into a float target at twice the grid resolution
// (inverse depth, class, view); the warp draws the grid's cells, each corner
// unprojected with its view, moved by the view's pose and projected again;
// cells that straddle views, lack class-1 depth or step in depth are
// dropped, so the source picture blitted underneath shows there.
#include <cstring>

#include "gl/gl_framegen_warp.h"
#include "gl/gl_internal.h"

using glr::g;

namespace {

// Draws a picture again as seen after a camera move, using a mesh with one cell per grid unit.
// Callers collect quads with framegen_push_z_quad, and framegen_depth_warp turns them into a
// texture of inverse depth, class and view. It then draws the mesh, whose vertex shader reads that
// texture to place each corner and whose fragment shader samples the source picture. Programs,
// buffers and the depth texture sit in one shared Resources object, made on first use and kept
// between calls, so a current GL context is needed throughout.
const char* kRasterVs = R"(#version 330 core
layout(location = 0) in vec4 a;
layout(location = 1) in float av;
uniform vec2 u_size;
out float v_z;
flat out float v_class;
flat out float v_view;
void main() {
  gl_Position = vec4(a.x / u_size.x * 2.0 - 1.0, a.y / u_size.y * 2.0 - 1.0, 0.0, 1.0);
  v_z = a.z;
  v_class = a.w;
  v_view = av;
}
)";
// Inverse depth is linear across the screen for a flat surface, so plain interpolation is exact;
// class and view are flat because a blend of two numbers would name neither.
const char* kRasterFs = R"(#version 330 core
in float v_z;
flat in float v_class;
flat in float v_view;
out vec4 o;
void main() { o = vec4(v_z, v_class, v_view, 1.0); }
)";

// Needs no vertex attributes: with 320 cells per row, vertex 1926 is cell 321, so column 1, row 1,
// corner 0. Cells are judged by all four corners, so their six vertices agree and a cell is
// dropped whole. A nearest depth of 100 allows a farthest of 1.06 * 100 + 4 = 110. Each view uses
// three rows of u_M. The moved depth is kept to at least 16 and a quarter of the old depth, so a
// point at 1000 that lands at 100 is projected at 250, which avoids dividing by zero or negative
// depth.
const char* kWarpVs = R"(#version 330 core
uniform sampler2D u_z;
uniform vec2 u_zsize;
uniform float u_zs;
uniform ivec2 u_grid;
uniform vec2 u_size;
uniform vec4 u_view[4];
uniform vec4 u_M[12];
out vec2 v_src;
const ivec2 kCorner[6] = ivec2[6](ivec2(0, 0), ivec2(1, 0), ivec2(0, 1), ivec2(1, 0), ivec2(1, 1), ivec2(0, 1));
vec4 ztexel(ivec2 p) {
  ivec2 q = clamp(ivec2(vec2(p) * u_zs), ivec2(0), ivec2(u_zsize) - 1);
  return texelFetch(u_z, q, 0);
}
void main() {
  int cells_x = u_grid.x - 1;
  int cell = gl_VertexID / 6;
  ivec2 c = ivec2(cell % cells_x, cell / cells_x);
  vec4 t[4];
  t[0] = ztexel(c);
  t[1] = ztexel(c + ivec2(1, 0));
  t[2] = ztexel(c + ivec2(0, 1));
  t[3] = ztexel(c + ivec2(1, 1));
  bool bad = false;
  float zmin = 1e30, zmax = 0.0;
  for (int i = 0; i < 4; ++i) {
    if (abs(t[i].y - 1.0) > 0.5 || t[i].x <= 0.0 || t[i].z != t[0].z) bad = true;
    float zz = t[i].x > 0.0 ? 1.0 / t[i].x : 0.0;
    zmin = min(zmin, zz);
    zmax = max(zmax, zz);
  }
  if (zmax > 1.06 * zmin + 4.0) bad = true;
  ivec2 p = c + kCorner[gl_VertexID % 6];
  v_src = vec2(p);
  if (bad) {
    gl_Position = vec4(2.0, 2.0, 2.0, 1.0);  // outside the clip volume: dropped
    return;
  }
  vec4 z = ztexel(p);
  int v = int(z.z + 0.5);
  vec4 view = u_view[v];
  float Z = 1.0 / z.x;
  vec3 cam = vec3((float(p.x) - view.x) * Z / view.z, (float(p.y) - view.y) * Z / view.z, Z);
  vec3 moved = vec3(dot(u_M[3 * v].xyz, cam) + u_M[3 * v].w, dot(u_M[3 * v + 1].xyz, cam) + u_M[3 * v + 1].w,
                    dot(u_M[3 * v + 2].xyz, cam) + u_M[3 * v + 2].w);
  float Zn = max(moved.z, max(16.0, 0.25 * Z));
  vec2 proj = view.xy + moved.xy * view.z / Zn;
  gl_Position = vec4(proj.x / u_size.x * 2.0 - 1.0, proj.y / u_size.y * 2.0 - 1.0,
                     clamp(Zn / 262144.0, 0.0, 1.0) * 2.0 - 1.0, 1.0);
}
)";
// v_src is the corner's place before the move, so the picture travels with the mesh. With origin
// 8, position 10 and scale 2 it samples at pixel 36.
const char* kWarpFs = R"(#version 330 core
uniform sampler2D u_src;
uniform vec2 u_srcorg;
uniform float u_S;
in vec2 v_src;
out vec4 o;
void main() { o = texture(u_src, (u_srcorg + v_src) * u_S / vec2(textureSize(u_src, 0))); }
)";

struct Resources {
  GLuint raster = 0, warp = 0, vao = 0, vbo = 0, grid_vao = 0;
  GLuint z_tex = 0, z_fbo = 0;
  int z_w = 0, z_h = 0;
  // Set once a program fails to build, so later calls return at once instead of compiling again.
  bool failed = false;
};
Resources r;

bool build() {
  if (r.raster && r.warp) return true;
  if (r.failed) return false;
  r.raster = glr::gl_build_program(kRasterVs, kRasterFs, false);
  r.warp = glr::gl_build_program(kWarpVs, kWarpFs, false);
  if (!r.raster || !r.warp) {
    r.failed = true;
    return false;
  }
  gl.glGenVertexArrays(1, &r.vao);
  gl.glGenBuffers(1, &r.vbo);
  gl.glBindVertexArray(r.vao);
  gl.glBindBuffer(GL_ARRAY_BUFFER, r.vbo);
  gl.glEnableVertexAttribArray(0);
  // Five floats make a vertex of 20 bytes: x, y, inverse depth and class, then view at byte 16.
  // framegen_push_z_quad writes the same layout.
  gl.glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 20, nullptr);
  gl.glEnableVertexAttribArray(1);
  gl.glVertexAttribPointer(1, 1, GL_FLOAT, GL_FALSE, 20, reinterpret_cast<void*>(16));
  gl.glBindVertexArray(0);
  gl.glBindBuffer(GL_ARRAY_BUFFER, 0);
  // Stays without attributes, but the core profile still needs a vertex array bound to draw.
  gl.glGenVertexArrays(1, &r.grid_vao);
  return true;
}

bool ensure_z(int w, int h) {
  // The target is reused until the grid size changes, then framebuffer and texture are both
  // replaced.
  if (r.z_fbo && r.z_w == w && r.z_h == h) return true;
  if (r.z_fbo) gl.glDeleteFramebuffers(1, &r.z_fbo);
  if (r.z_tex) gl.glDeleteTextures(1, &r.z_tex);
  // Float texels keep small inverse depths that an 8-bit format would round away.
  r.z_tex = glr::gl_create_texture_2d(GL_RGBA32F, w, h, GL_RGBA, GL_FLOAT);
  gl.glBindTexture(GL_TEXTURE_2D, r.z_tex);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  gl.glBindTexture(GL_TEXTURE_2D, 0);
  r.z_fbo = glr::make_fbo(r.z_tex, 0);
  r.z_w = r.z_fbo ? w : 0;
  r.z_h = r.z_fbo ? h : 0;
  return r.z_fbo != 0;
}

GLint loc(GLuint p, const char* name) { return gl.glGetUniformLocation(p, name); }

}  // namespace

// Appends two triangles, 30 floats, in grid units. Order matters: the z pass has no depth test, so
// a later quad covers an earlier one. The view must be 0 to 3, as it indexes the shader's four
// views.
int framegen_push_z_quad(FgZVertices* v, float x0, float y0, float x1, float y1, float inv_depth, float cls,
                         float view) {
  const float q[6][2] = {{x0, y0}, {x1, y0}, {x0, y1}, {x1, y0}, {x1, y1}, {x0, y1}};
  for (const auto& p : q) {
    const float vert[5] = {p[0], p[1], inv_depth, cls, view};
    v->data.insert(v->data.end(), vert, vert + 5);
  }
  return 1;
}

int framegen_depth_warp(const FgWarpInput* in) {
  // Every return of 0 comes before the target is drawn to, so the caller can still fill it another
  // way.
  if (in->grid_w <= 0 || in->grid_h <= 0) return 0;
  if (!build()) return 0;
  const int zw = 2 * in->grid_w, zh = 2 * in->grid_h;
  if (!ensure_z(zw, zh)) return 0;
  GLint vp[4];
  gl.glGetIntegerv(GL_VIEWPORT, vp);
  const GLboolean scissor = gl.glIsEnabled(GL_SCISSOR_TEST), blend = gl.glIsEnabled(GL_BLEND),
                  stencil = gl.glIsEnabled(GL_STENCIL_TEST), depth = gl.glIsEnabled(GL_DEPTH_TEST);
  gl.glDisable(GL_BLEND);
  gl.glDisable(GL_STENCIL_TEST);
  // The scissor test would also clip the blit and the clear of the z target.
  gl.glDisable(GL_SCISSOR_TEST);
  // Source picture underneath: dropped cells keep it.
  const int S = in->scale;
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, in->src_fbo);
  gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, in->target_fbo);
  // Both rectangles have the same size, so pixels are copied one to one.
  gl.glBlitFramebuffer(in->src_x * S, in->src_y * S, (in->src_x + in->grid_w) * S, (in->src_y + in->grid_h) * S,
                       in->target_x, in->target_y, in->target_x + in->grid_w * S, in->target_y + in->grid_h * S,
                       GL_COLOR_BUFFER_BIT, GL_NEAREST);
  // z pass, positions at twice the grid position.
  gl.glBindFramebuffer(GL_FRAMEBUFFER, r.z_fbo);
  gl.glViewport(0, 0, zw, zh);
  gl.glDisable(GL_DEPTH_TEST);
  // Zero inverse depth marks texels that no quad covers, and the warp drops cells that touch them.
  // With no vertices at all, the result is just the blitted source picture.
  gl.glClearColor(0, 0, 0, 0);
  gl.glClear(GL_COLOR_BUFFER_BIT);
  const GLsizei nverts = static_cast<GLsizei>(in->z->data.size() / 5);
  if (nverts > 0) {
    gl.glUseProgram(r.raster);
    gl.glUniform2f(loc(r.raster, "u_size"), static_cast<float>(in->grid_w), static_cast<float>(in->grid_h));
    gl.glBindVertexArray(r.vao);
    gl.glBindBuffer(GL_ARRAY_BUFFER, r.vbo);
    gl.glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(in->z->data.size() * sizeof(float)),
                    in->z->data.data(), GL_STREAM_DRAW);
    gl.glDrawArrays(GL_TRIANGLES, 0, nverts);
    gl.glBindBuffer(GL_ARRAY_BUFFER, 0);
  }
  // Warp pass.
  gl.glBindFramebuffer(GL_FRAMEBUFFER, in->target_fbo);
  gl.glViewport(in->target_x, in->target_y, in->grid_w * S, in->grid_h * S);
  gl.glEnable(GL_SCISSOR_TEST);
  // Limits clear and drawing to the target rectangle, leaving the rest of the framebuffer alone.
  gl.glScissor(in->target_x, in->target_y, in->grid_w * S, in->grid_h * S);
  gl.glClearDepth(1.0);
  gl.glClear(GL_DEPTH_BUFFER_BIT);
  gl.glEnable(GL_DEPTH_TEST);
  // Moved cells can overlap; depth grows with distance, so the nearer surface wins.
  gl.glDepthFunc(GL_LESS);
  gl.glDepthMask(GL_TRUE);
  gl.glUseProgram(r.warp);
  gl.glActiveTexture(GL_TEXTURE0);
  gl.glBindTexture(GL_TEXTURE_2D, r.z_tex);
  gl.glUniform1i(loc(r.warp, "u_z"), 0);
  gl.glActiveTexture(GL_TEXTURE1);
  gl.glBindTexture(GL_TEXTURE_2D, in->src_texture);
  gl.glUniform1i(loc(r.warp, "u_src"), 1);
  gl.glUniform2f(loc(r.warp, "u_zsize"), static_cast<float>(zw), static_cast<float>(zh));
  gl.glUniform1f(loc(r.warp, "u_zs"), 2.0f);
  // Corners, not cells: 320 cells across have 321 corners. The shader clamps its lookup, so the
  // last corner, at texel 640, reads texel 639.
  gl.glUniform2i(loc(r.warp, "u_grid"), in->grid_w + 1, in->grid_h + 1);
  gl.glUniform2f(loc(r.warp, "u_size"), static_cast<float>(in->grid_w), static_cast<float>(in->grid_h));
  gl.glUniform4fv(loc(r.warp, "u_view"), 4, in->views);
  // Twelve vectors are three matrix rows for each of the four views, in the same order as u_view.
  gl.glUniform4fv(loc(r.warp, "u_M"), 12, in->M);
  gl.glUniform2f(loc(r.warp, "u_srcorg"), static_cast<float>(in->src_x), static_cast<float>(in->src_y));
  gl.glUniform1f(loc(r.warp, "u_S"), static_cast<float>(S));
  gl.glBindVertexArray(r.grid_vao);
  // Six vertices per cell, which must agree with the shader's division of gl_VertexID by 6.
  gl.glDrawArrays(GL_TRIANGLES, 0, in->grid_w * in->grid_h * 6);
  gl.glBindVertexArray(0);
  // Unit 1 is still active here, so it is cleared first, then unit 0, which stays active.
  gl.glBindTexture(GL_TEXTURE_2D, 0);
  gl.glActiveTexture(GL_TEXTURE0);
  gl.glBindTexture(GL_TEXTURE_2D, 0);
  gl.glUseProgram(0);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  // The caller's state.
  gl.glViewport(vp[0], vp[1], vp[2], vp[3]);
  // The warp pass left the depth test on and blending and stencil off, so each needs a change only
  // if the caller had it the other way.
  if (!depth) gl.glDisable(GL_DEPTH_TEST);
  if (scissor) gl.glEnable(GL_SCISSOR_TEST); else gl.glDisable(GL_SCISSOR_TEST);
  if (blend) gl.glEnable(GL_BLEND);
  if (stencil) gl.glEnable(GL_STENCIL_TEST);
  return 1;
}
