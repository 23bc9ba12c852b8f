// Depth reprojection of frame generation. A z pass rasterises the current
// frame's primitives into a float target at twice the grid resolution
// (inverse depth, class, view); the warp draws the grid's cells, each corner
// unprojected with its view, moved by the view's pose at t and projected
// again, over the saved real picture blitted underneath; cells that
// straddle views, lack class-1 depth or step in depth are dropped. A fill
// pass then puts back the source picture where 2D overlays lie and takes
// the older picture where matched flat primitives moved.
#include "gl/gl_framegen_depth.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "gl/framegen_control.h"
#include "gl/gl_framegen.h"
#include "gl/gl_internal.h"

using glr::g;

namespace {

// The vertex keeps w at 1, so the values interpolate linearly across the screen. That is right for
// inverse depth, which is linear in screen space over a flat triangle, while plain depth is not.
// Class and view are flat: a blend of two ids would name a third one.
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
// The four channels are what the later passes read: x is inverse depth, y the class, z the view.
// Where no triangle lands the cleared zeros remain, which read as class 0 without depth.
const char* kRasterFs = R"(#version 330 core
in float v_z;
flat in float v_class;
flat in float v_view;
out vec4 o;
void main() { o = vec4(v_z, v_class, v_view, 1.0); }
)";

// A grid cell is six vertices made from gl_VertexID alone. Its four corners decide whether it is
// dropped, and all six vertices reach the same verdict, so no half cell is drawn. The depth step
// limit is relative plus a constant: with a nearest corner of 1000 the farthest may be 1064. The
// new depth is held at 16 or a quarter of the old one, whichever is larger, so a point that passes
// the camera is not divided by zero or a negative depth.
const char* kWarpVs = R"(#version 330 core
uniform sampler2D u_z;
uniform vec2 u_zsize;
uniform float u_zs;
uniform ivec2 u_grid;
uniform vec2 u_size;
uniform float u_ox;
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
  int v = clamp(int(z.z + 0.5), 0, 3);
  vec4 view = u_view[v];
  float Z = 1.0 / z.x;
  vec2 rel = vec2(p) - vec2(u_ox, 0.0) - view.xy;
  vec3 cam = vec3(rel * Z / view.z, Z);
  vec3 moved = vec3(dot(u_M[3 * v].xyz, cam) + u_M[3 * v].w, dot(u_M[3 * v + 1].xyz, cam) + u_M[3 * v + 1].w,
                    dot(u_M[3 * v + 2].xyz, cam) + u_M[3 * v + 2].w);
  float Zn = max(moved.z, max(16.0, 0.25 * Z));
  vec2 proj = view.xy + vec2(u_ox, 0.0) + moved.xy * view.z / Zn;
  gl_Position = vec4(proj.x / u_size.x * 2.0 - 1.0, proj.y / u_size.y * 2.0 - 1.0,
                     clamp(Zn / 262144.0, 0.0, 1.0) * 2.0 - 1.0, 1.0);
}
)";
// The source coordinate is the corner's place before the move, so a moved cell carries its own
// piece of the saved picture. At scale 4 with a picture 1280 wide, grid column 80 samples 80 * 4 /
// 1280 = 0.25. Debug mode 1 shows the cells as a green checkerboard instead.
const char* kWarpFs = R"(#version 330 core
uniform sampler2D u_src;
uniform vec2 u_srcorg;
uniform float u_S;
uniform int u_dbg;
in vec2 v_src;
out vec4 o;
void main() {
  if (u_dbg == 1) {
    ivec2 c = ivec2(floor(v_src));
    o = ((c.x + c.y) & 1) == 0 ? vec4(0.0, 1.0, 0.0, 1.0) : vec4(0.0, 0.4, 0.0, 1.0);
    return;
  }
  o = texture(u_src, (u_srcorg + v_src) * u_S / vec2(textureSize(u_src, 0)));
}
)";

// One triangle larger than the viewport covers all of it, with no vertex buffer and no diagonal
// seam.
const char* kFillVs = R"(#version 330 core
const vec2 kPos[3] = vec2[3](vec2(-1.0, -1.0), vec2(3.0, -1.0), vec2(-1.0, 3.0));
void main() { gl_Position = vec4(kPos[gl_VertexID], 0.0, 1.0); }
)";
// Class 3 takes the older picture, classes 1 and 2 keep what the warp or the blit underneath left,
// and class 0 takes the source picture. The class is read at two texels per grid pixel: at scale 4
// and origin 0, fragment 10.5 is grid position 2.625 and class texel 5. Debug mode 2 paints the
// classes as colours.
const char* kFillFs = R"(#version 330 core
uniform sampler2D u_src;
uniform sampler2D u_z;
uniform sampler2D u_prev;
uniform int u_has_prev;
uniform vec2 u_zsize;
uniform vec2 u_org;
uniform vec2 u_srcorg;
uniform float u_S;
uniform int u_dbg;
out vec4 o;
void main() {
  vec2 p = (gl_FragCoord.xy - u_org) / u_S;
  ivec2 zc = clamp(ivec2(floor(p * 2.0)), ivec2(0), ivec2(u_zsize) - 1);
  float cls = texelFetch(u_z, zc, 0).y;
  vec2 sc = (u_srcorg + p) * u_S / vec2(textureSize(u_src, 0));
  if (u_dbg == 2) {
    if (cls > 2.5) o = vec4(1.0, 0.0, 1.0, 1.0);
    else if (cls > 1.5) o = vec4(1.0, 1.0, 0.0, 1.0);
    else if (cls > 0.5) o = vec4(0.0, 0.0, 0.0, 1.0);
    else o = vec4(1.0, 0.0, 0.5, 1.0);
    return;
  }
  if (cls > 2.5) {
    o = u_has_prev != 0 ? texture(u_prev, sc) : texture(u_src, sc);
  } else if (cls > 0.5) {
    discard;
  } else {
    o = texture(u_src, sc);
  }
}
)";

// Counted in floats, five to a vertex: 327680 floats hold 65536 vertices, or 21845 whole
// triangles, before the first growth.
constexpr size_t kZInitialFloats = 0x50000;
// Below this many pixels of vertex motion a view counts as still; 3D
// primitives smaller than this many square pixels are too small to warp.
constexpr double kStillPixels = 0.25;
// Compared with the area of the bounding box, not of the triangle: a 3 x 3 box (9) is small, a 4 x
// 3 box (12) is not.
constexpr double kSmallArea = 12.0;

// A saved real picture with the list index it belongs to (-1: none). flip is the value of the save
// counter when it was last filled, so the smaller of two flips is the older picture, and a changed
// flip tells users that results derived from the picture are stale.
struct Picture {
  GLuint tex = 0, fbo = 0;
  int w = 0, h = 0;
  int index = -1;
  uint64_t flip = 0;
};

// Plain GL names without a destructor: dropping or overwriting this struct frees nothing in GL, so
// the names must be deleted first while the context exists. A z_key of all ones means the z target
// holds no usable pass.
struct Resources {
  GLuint raster = 0, warp = 0, fill = 0, vao = 0, vbo = 0, grid_vao = 0;
  GLuint z_tex = 0, z_fbo = 0;
  int z_w = 0, z_h = 0;
  uint64_t z_key = ~0ull;
  int dbg = 0;
  Picture saved[2];
  uint64_t flips = 0;
  FgZVertices z;
  std::vector<uint8_t> flags;  // per current capture record: drawn as an overlay
  FgDepthStats stats{};
};
Resources r;

// A name the linked program does not use gives -1, which the glUniform calls ignore.
GLint loc(GLuint p, const char* name) { return gl.glGetUniformLocation(p, name); }

// Makes the z target again when its size changes. The key is reset with it because a new texture
// has no z pass in it yet. The size is stored last, so after a failed framebuffer the next call
// starts over and deletes the leftover texture first.
bool ensure_z(int w, int h) {
  if (r.z_fbo && r.z_w == w && r.z_h == h) return true;
  if (r.z_fbo) gl.glDeleteFramebuffers(1, &r.z_fbo);
  if (r.z_tex) gl.glDeleteTextures(1, &r.z_tex);
  r.z_fbo = r.z_tex = 0;
  r.z_w = r.z_h = 0;
  r.z_key = ~0ull;
  r.z_tex = glr::gl_create_texture_2d(GL_RGBA32F, w, h, GL_RGBA, GL_FLOAT);
  gl.glBindTexture(GL_TEXTURE_2D, r.z_tex);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  gl.glBindTexture(GL_TEXTURE_2D, 0);
  r.z_fbo = glr::make_fbo(r.z_tex, 0);
  if (!r.z_fbo) return false;
  r.z_w = w;
  r.z_h = h;
  return true;
}

// Appends n floats, growing by doubling; one doubling is enough because callers add 15 floats at a
// time to a buffer that starts far larger. False when memory runs out, with the vertices already
// stored left intact.
bool push(FgZVertices* v, const float* vert, size_t n) {
  try {
    if (v->data.capacity() == 0) v->data.reserve(kZInitialFloats);
    if (v->data.size() + n > v->data.capacity()) v->data.reserve(2 * v->data.capacity());
    v->data.insert(v->data.end(), vert, vert + n);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// CPU wall-clock time: the statistics that use it cover building the data and issuing the GL
// calls, not the GPU finishing them.
double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// ---- Capture records ----------------------------------------------------------------

// Views are told apart by their projection centre and focal value; ids stay
// the same from frame to frame while a view keeps its centre.
struct ViewSlot {
  float cx, cy, h;
  uint32_t id;
};
// Kept between frames so that a view has the same id in the older and the current list. Ids start
// at 1, because 0 marks an empty slot here and a primitive without a view in the capture records.
ViewSlot g_views[8];
uint32_t g_view_next = 1;

// Solves the projection for its centre using the first vertex with usable camera data: centre =
// screen - position * h / depth. With screen x 200, camera x 100, h 300 and depth 600 the centre
// is 200 - 50 = 150. The display origin is taken off first, so both buffers give the same centre.
// 0 when no vertex qualifies.
uint32_t view_of(const FgPrimRecord& p, float ox, float oy) {
  for (int k = 0; k < 3; ++k) {
    if (!p.key[k] || p.pos[k][2] < 1 || p.h[k] <= 0) continue;
    const float cx = p.x[k] - ox - p.pos[k][0] * p.h[k] / p.pos[k][2];
    const float cy = p.y[k] - oy - p.pos[k][1] * p.h[k] / p.pos[k][2];
    // The centre may differ by up to 8 pixels on each axis, but h must be equal. The stored centre
    // is not updated on a match, so it stays that of the primitive that created the view.
    for (ViewSlot& v : g_views)
      if (v.id && v.h == p.h[k] && std::fabs(v.cx - cx) <= 8 && std::fabs(v.cy - cy) <= 8) return v.id;
    // A new view overwrites the slot its id falls on: id 8 uses slot 0, and id 9 replaces id 1 in
    // slot 1.
    ViewSlot& slot = g_views[g_view_next % 8];
    slot = ViewSlot{cx, cy, p.h[k], g_view_next++};
    return slot.id;
  }
  return 0;
}

// Turns a recorded list into capture records relative to its display rectangle, so lists drawn
// into different buffers can be compared. One record is pushed per primitive, in order, without
// skipping any: proj, moved and place_correction all use the recorded number as the index. A null
// list gives an empty result and true; false means a record could not be added.
bool capture_list(const FrameGenList* l, FramegenPrimList* out) {
  framegen_prim_list_clear(out);
  if (!l) return true;
  const float ox = static_cast<float>(l->rect.x), oy = static_cast<float>(l->rect.y);
  for (uint32_t i = 0; i < l->prim_count; ++i) {
    const FgPrimRecord& p = l->prims[i];
    FramegenPrim fp{};
    fp.prim_index = i;
    fp.prim_hash = p.hash;
    fp.view_id = view_of(p, ox, oy);
    if (!p.key[0] && !p.key[1] && !p.key[2]) {
      // A flat primitive is only the same one in the other frame when it
      // was drawn in the same place of the display: its draw area joins
      // its material.
      const int32_t rel[4] = {p.area[0] - l->rect.x, p.area[1] - l->rect.y, p.area[2] - l->rect.x,
                              p.area[3] - l->rect.y};
      // The rectangle is relative, so it hashes alike in both buffers: an area starting at y 240
      // in a buffer at y 240 and one starting at y 0 in a buffer at y 0 both give 0.
      uint32_t words[4];
      std::memcpy(words, rel, sizeof words);
      fp.prim_hash = framegen_fnv1a_words(p.hash, words, 4);
    }
    fp.view_rect[0] = static_cast<float>(p.area[0]) - ox;
    fp.view_rect[1] = static_cast<float>(p.area[1]) - oy;
    fp.view_rect[2] = static_cast<float>(p.area[2]) - ox;
    fp.view_rect[3] = static_cast<float>(p.area[3]) - oy;
    for (int k = 0; k < 3; ++k) {
      fp.key[k] = p.key[k];
      fp.screen_x[k] = p.x[k] - ox;
      fp.screen_y[k] = p.y[k] - oy;
      for (int c = 0; c < 3; ++c) fp.pos[k][c] = p.pos[k][c];
      fp.proj_scale[k] = p.h[k];
    }
    if (!framegen_prim_list_push(out, &fp)) return false;
  }
  return true;
}

// One key that is not zero is enough. Without any, the primitive counts as flat.
bool has_camera_data(const FramegenPrim& p) { return p.key[0] || p.key[1] || p.key[2]; }

// The flat primitives of the current list to move in a generated frame:
// the small key-less ones (sprites, text) that the sprite matcher finds in
// the older list, moved. The others stay part of the picture the warp
// keeps.
void flag_moved(const FramegenPrimList& older, const FramegenPrimList& cur, std::vector<uint8_t>* moved) {
  // Sized to the list even when nothing is flagged, because users take a vector shorter than the
  // list to mean that the flags are missing. The allocation may throw; framegen_depth_prepare
  // catches it.
  moved->assign(cur.count, 0);
  if (cur.count) framegen_flag_moved_sprites(&cur, &older, kFgMatchTolerance, moved->data());
}

// The size of the bounding box. The triangle itself covers at most half of that area.
void screen_box(const FramegenPrim& p, float* w, float* h) {
  *w = std::max({p.screen_x[0], p.screen_x[1], p.screen_x[2]}) - std::min({p.screen_x[0], p.screen_x[1], p.screen_x[2]});
  *h = std::max({p.screen_y[0], p.screen_y[1], p.screen_y[2]}) - std::min({p.screen_y[0], p.screen_y[1], p.screen_y[2]});
}

// ---- The z geometry -----------------------------------------------------------------

struct Views {
  // Four floats per view, passed to the warp as one vec4: centre x, centre y, projection scale,
  // and 1 when the view had samples.
  float u_view[16];
  // True when at least one vertex was averaged into the view.
  bool samples[4];
  // Stays 0 for a view without samples or without a pose at t = 0.
  double motion[4];  // mean pixel motion of the view's vertices between t = 0 and 1
};

// Averages each view's projection centre and scale over its vertices in state 1, and measures how
// far the camera moves them. The pose at t = 0 gives where a current vertex stood for the older
// camera; the distance between that and its current projection is the motion. The centre cancels
// out of the difference, so it is not needed there.
Views gather_views(const FgDepthScene& s) {
  Views out{};
  double sum[4][3] = {}, motion[4] = {};
  uint32_t count[4] = {};
  const FramegenPrimList& cur = s.prims[1];
  float m[4][9], c[4][3];
  bool pose[4] = {};
  for (int v = 0; v < 4; ++v) pose[v] = s.camera_found && framegen_pose_interpolate(&s.camera, v, 0.0, m[v], c[v]);
  // Without three solved states per primitive the loop does not run, and all four views come out
  // without samples.
  for (uint32_t j = 0; j < cur.count && s.proj.size() >= 3 * size_t{cur.count}; ++j) {
    const FramegenPrim& p = cur.items[j];
    for (int k = 0; k < 3; ++k) {
      const FramegenVertexState& st = s.proj[3 * j + k];
      const float w = p.pos[k][2], f = p.proj_scale[k];
      if (st.state != 1 || st.view < 0 || st.view > 3 || w < 1 || f <= 0) continue;
      const int v = st.view;
      sum[v][0] += p.screen_x[k] - p.pos[k][0] * f / w;
      sum[v][1] += p.screen_y[k] - p.pos[k][1] * f / w;
      sum[v][2] += f;
      ++count[v];
      if (pose[v]) {
        const float* M = m[v];
        const float q[3] = {M[0] * p.pos[k][0] + M[1] * p.pos[k][1] + M[2] * p.pos[k][2] + c[v][0],
                            M[3] * p.pos[k][0] + M[4] * p.pos[k][1] + M[5] * p.pos[k][2] + c[v][1],
                            M[6] * p.pos[k][0] + M[7] * p.pos[k][1] + M[8] * p.pos[k][2] + c[v][2]};
        // Keeps a vertex that lies behind or at the older camera from dividing by zero or flipping
        // its sign.
        const double qz = std::max<double>(q[2], 1.0);
        motion[v] += std::hypot(q[0] * f / qz - p.pos[k][0] * f / w, q[1] * f / qz - p.pos[k][1] * f / w);
      }
    }
  }
  for (int v = 0; v < 4; ++v) {
    out.samples[v] = count[v] > 0;
    float* u = &out.u_view[4 * v];
    if (count[v]) {
      u[0] = static_cast<float>(sum[v][0] / count[v]);
      u[1] = static_cast<float>(sum[v][1] / count[v]);
      u[2] = static_cast<float>(sum[v][2] / count[v]);
      u[3] = 1;
      out.motion[v] = motion[v] / count[v];
    } else {
      // The scale is 1 rather than 0 because the warp shader divides by it.
      u[0] = u[1] = 0;
      u[2] = 1;
      u[3] = 0;
    }
  }
  return out;
}

// Doubles the coordinates, since the z target has two texels per grid pixel, after adding the
// display offset: screen x 10 with offset 20 lands on texel 60.
bool push_prim(FgZVertices* z, const FramegenPrim& p, float xoff, const float inv[3], int cls, int view) {
  float x[3], y[3];
  for (int k = 0; k < 3; ++k) {
    x[k] = 2 * (p.screen_x[k] + xoff);
    y[k] = 2 * (p.screen_y[k]);
  }
  return framegen_push_z_triangle(z, x, y, inv, cls, view) != 0;
}

// Sprites and rectangles of a list (opcodes 13 to 15) of at most 160 x 120
// pixels, then its small or camera-less 3D primitives, as class 0.
bool push_overlays(FgZVertices* z, const FrameGenList* l, const FramegenPrimList& prims, float xoff,
                   const std::vector<uint8_t>* moved) {
  // A missing list has no overlays, which is not a failure.
  if (!l) return true;
  const float ox = static_cast<float>(l->rect.x), oy = static_cast<float>(l->rect.y);
  for (uint32_t e = 0; e < l->count; ++e) {
    const FgRecord rec = fg_record_at(l, e);
    if (rec.op < 13 || rec.op > 15 || rec.bytes < 16) continue;
    int32_t q[4];
    std::memcpy(q, rec.payload, sizeof q);
    // The payload starts with x, y, width and height. Larger rectangles are skipped, so a
    // full-screen one does not turn the whole picture into class 0 and hide the warp.
    if (q[2] <= 0 || q[3] <= 0 || q[2] > 160 || q[3] > 120) continue;
    const float x0 = 2 * (static_cast<float>(q[0]) - ox + xoff), y0 = 2 * (static_cast<float>(q[1]) - oy);
    if (!framegen_push_z_quad(z, x0, y0, x0 + 2 * static_cast<float>(q[2]), y0 + 2 * static_cast<float>(q[3])))
      return false;
  }
  const float none[3] = {0, 0, 0};
  for (uint32_t i = 0; i < prims.count; ++i) {
    const FramegenPrim& p = prims.items[i];
    const bool cam = has_camera_data(p);
    // These were given the older class by build_z. Pushing them again as class 0 would overwrite
    // it, as later triangles win in the z pass.
    if (moved && !cam && (*moved)[i]) continue;  // class 3 stays
    float w, h;
    screen_box(p, &w, &h);
    const bool flat = !cam && w <= 160 && h <= 120;
    // Applies to primitives with camera data too. A box without width or height is not counted as
    // small.
    const bool small = w > 0 && h > 0 && w * h < kSmallArea;
    if ((flat || small) && !push_prim(z, p, xoff, none, kFgZSource, 0)) return false;
  }
  return true;
}

// Gives each current primitive a class and appends it in draw order. The z pass runs without a
// depth test, so the last triangle at a texel wins, as it did in the recorded frame; the overlays
// go in last to lie on top. Nothing here depends on t, which lets one z pass serve all the
// generated frames between the same two pictures.
void build_z(const FgDepthScene& s, const Views& views, int x_offset) {
  r.z.data.clear();
  const FramegenPrimList& cur = s.prims[1];
  const float xoff = static_cast<float>(x_offset);
  // The older list's overlays keep their place relative to its own wide
  // offset.
  const float older_xoff = xoff + static_cast<float>(s.wide_offset[0] - s.wide_offset[1]);
  // Both arrays are checked against the list before they are indexed; with either one absent the
  // primitives fall back to classes that do not need it.
  const bool have_proj = s.proj.size() >= 3 * size_t{cur.count};
  const bool have_moved = s.moved.size() >= cur.count;
  for (uint32_t i = 0; i < cur.count; ++i) {
    const FramegenPrim& p = cur.items[i];
    const FramegenVertexState* st = have_proj ? &s.proj[3 * i] : nullptr;
    const int v = st ? st[0].view : -1;
    // The warp needs one solved view for the whole triangle and a depth of at least 1 at all three
    // vertices, because the inverse depth is taken from them below.
    bool usable = st && s.camera_found && v >= 0 && v <= 3 && views.samples[v] &&
                  static_cast<uint32_t>(v) < s.camera.view_count && s.camera.views[v].ok;
    for (int k = 0; k < 3 && usable; ++k)
      usable = (st[k].state == 1 || st[k].state == 2) && st[k].view == v && p.pos[k][2] >= 1;
    // The warp applies the camera's motion alone, so an object with its own motion would be drawn
    // in the wrong place.
    if (usable && framegen_prim_moves_alone(&cur, s.proj.data(), &s.camera, i)) usable = false;
    if (usable) {
      const float inv[3] = {1 / p.pos[0][2], 1 / p.pos[1][2], 1 / p.pos[2][2]};
      if (!push_prim(&r.z, p, xoff, inv, kFgZWarp, v)) break;
      continue;
    }
    const float none[3] = {0, 0, 0};
    // The hole class is for 3D primitives that cannot be warped while their view moves. Flat
    // primitives, and 3D ones in a view that is practically still, use a saved picture instead:
    // the older one where the sprite matcher flagged them, otherwise the source.
    int cls = kFgZHole;
    const bool still = v >= 0 && v <= 3 && views.samples[v] && views.motion[v] < kStillPixels;
    if (!has_camera_data(p) || still) cls = have_moved && s.moved[i] ? kFgZOlder : kFgZSource;
    if (!push_prim(&r.z, p, xoff, none, cls, 0)) break;
  }
  if (push_overlays(&r.z, s.list[1], cur, xoff, have_moved ? &s.moved : nullptr))
    push_overlays(&r.z, s.list[0], s.prims[0], older_xoff, nullptr);
}

// The size must match exactly, so a picture saved at another scale or width is treated as absent.
// Null when there is none.
const Picture* saved_picture(int index, int w, int h) {
  for (const Picture& p : r.saved)
    if (p.fbo && p.index == index && p.w == w && p.h == h) return &p;
  return nullptr;
}

// Copies rectangles of a saved picture into a target (nearest), the
// caller's framebuffer and scissor kept.
class PictureCopy {
 public:
  // The scissor is switched off because it would also clip a blit. The temporaries made by the
  // callers live to the end of their statement, so the state comes back right after the copy.
  PictureCopy(const Picture* src, unsigned target) : scissor_(gl.glIsEnabled(GL_SCISSOR_TEST)) {
    gl.glGetIntegerv(GL_FRAMEBUFFER_BINDING, &fbo_);
    gl.glDisable(GL_SCISSOR_TEST);
    gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, src->fbo);
    gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, target);
  }
  ~PictureCopy() {
    // Binds the saved draw framebuffer for both reading and drawing.
    gl.glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(fbo_));
    if (scissor_) gl.glEnable(GL_SCISSOR_TEST);
  }
  // A second copy would restore the caller's state twice, possibly over a later change.
  PictureCopy(const PictureCopy&) = delete;
  PictureCopy& operator=(const PictureCopy&) = delete;
  // Picture pixels (x0, y0)..(x1, y1) to the same place offset by (ox, oy).
  void rect(int x0, int y0, int x1, int y1, int ox, int oy) const {
    gl.glBlitFramebuffer(x0, y0, x1, y1, ox + x0, oy + y0, ox + x1, oy + y1, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  }

 private:
  GLboolean scissor_;
  GLint fbo_ = 0;
};

// Zeroing the names makes framegen_build_reprojection build all three again.
void release_programs() {
  for (GLuint* p : {&r.raster, &r.warp, &r.fill})
    if (*p) {
      gl.glDeleteProgram(*p);
      *p = 0;
    }
}

}  // namespace

// Writes five floats per vertex: x, y, inverse depth, class, view. The attribute pointers set in
// framegen_build_reprojection describe this same order, so the two must change together.
// Coordinates are in z-target texels, not grid pixels.
int framegen_push_z_triangle(FgZVertices* v, const float x[3], const float y[3], const float inv_depth[3], int cls,
                             int view) {
  float vert[15];
  for (int k = 0; k < 3; ++k) {
    float* q = &vert[5 * k];
    q[0] = x[k];
    q[1] = y[k];
    q[2] = inv_depth[k];
    q[3] = static_cast<float>(cls);
    q[4] = static_cast<float>(view);
  }
  return push(v, vert, 15) ? 1 : 0;
}

// Two triangles sharing the diagonal from (x1, y0) to (x0, y1), with no depth and the source
// class.
int framegen_push_z_quad(FgZVertices* v, float x0, float y0, float x1, float y1) {
  const float z[3] = {0, 0, 0};
  const float ax[3] = {x0, x1, x0}, ay[3] = {y0, y0, y1}, bx[3] = {x1, x1, x0}, by[3] = {y0, y1, y1};
  return framegen_push_z_triangle(v, ax, ay, z, kFgZSource, 0) && framegen_push_z_triangle(v, bx, by, z, kFgZSource, 0);
}

// Builds the capture records, flags the moved sprites and solves the camera. Everything left from
// an earlier pair is reset first, so an early return leaves camera_found false and no old states
// behind. False also for an empty current list. When only the solve fails, the records and the
// moved flags stay usable.
bool framegen_depth_prepare(FgDepthScene* s, const FrameGenList* older, int older_index,
                            const FrameGenList* current, int current_index) {
  s->list[0] = older;
  s->list[1] = current;
  s->index[0] = older_index;
  s->index[1] = current_index;
  s->camera = FramegenSolveResult{};
  s->camera_found = false;
  s->proj.clear();
  s->moved.clear();
  // The older list comes first, so a view seen in both gets its id there and the current list
  // finds it again.
  if (!capture_list(older, &s->prims[0]) || !capture_list(current, &s->prims[1])) return false;
  try {
    flag_moved(s->prims[0], s->prims[1], &s->moved);
    s->proj.assign(3 * size_t{s->prims[1].count}, FramegenVertexState{0, -1, 0, {0, 0, 0}});
  } catch (const std::bad_alloc&) {
    s->moved.clear();
    s->proj.clear();
    return false;
  }
  if (!s->prims[1].count) return false;
  // The warp keeps the views that solved and holds small ones still.
  FramegenSolveSettings settings;
  // The defaults overwrite the whole struct, so the changes below must come after this call.
  framegen_solve_settings_default(&settings);
  settings.accept_partial = 1;
  settings.hold_small_views = 1;
  settings.min_inlier_fraction = 0.3f;
  // Both conditions are needed: the solver's return value and the ok mark in its result.
  s->camera_found =
      framegen_solve_camera(&s->prims[0], &s->prims[1], &settings, &s->camera, s->proj.data()) && s->camera.ok;
  return s->camera_found;
}

void framegen_depth_scene_free(FgDepthScene* s) {
  framegen_prim_list_free(&s->prims[0]);
  framegen_prim_list_free(&s->prims[1]);
  s->proj = {};
  s->moved = {};
}

// Tells whether a primitive moved by itself rather than through the camera. Its three vertices
// must be in state 2, which carries an older position. Each vertex is placed where the camera pose
// at t = 0 puts it and compared on screen with where it really was; one vertex that disagrees is
// enough. Without a pose the answer is false.
bool framegen_prim_moves_alone(const FramegenPrimList* prims, const FramegenVertexState* proj,
                               const FramegenSolveResult* camera, uint32_t index) {
  if (!prims || !proj || index >= prims->count) return false;
  const FramegenPrim& p = prims->items[index];
  const FramegenVertexState* st = &proj[3 * index];
  for (int k = 0; k < 3; ++k)
    if (st[k].state != 2 || st[k].view < 0) return false;
  for (int k = 0; k < 3; ++k) {
    float m[9], c[3];
    if (!framegen_pose_interpolate(camera, st[k].view, 0.0, m, c)) return false;
    const float* v = p.pos[k];
    const double q[3] = {m[0] * v[0] + m[1] * v[1] + m[2] * v[2] + c[0], m[3] * v[0] + m[4] * v[1] + m[5] * v[2] + c[1],
                         m[6] * v[0] + m[7] * v[1] + m[8] * v[2] + c[2]};
    const double f = p.proj_scale[k];
    const double was[3] = {st[k].prev_pos[0], st[k].prev_pos[1], st[k].prev_pos[2]};
    // With a depth below 1 there is no meaningful projection to compare, so the primitive counts
    // as moving and is kept out of the warp.
    if (q[2] < 1 || was[2] < 1) return true;
    const double dx = q[0] * f / q[2] - was[0] * f / was[2], dy = q[1] * f / q[2] - was[1] * f / was[2];
    const double inv = v[2] != 0 ? 1.0 / v[2] : 0.0;
    // The tolerance is in pixels and loosens slightly close to the camera: 0.0404 at depth 100,
    // 0.08 at depth 1.
    if (std::hypot(dx, dy) > (std::fabs(inv) + 1.0) * 0.04) return true;
  }
  return false;
}

// Copies a real frame into one of the two slots. The new flip value makes both the z pass and the
// solved scene out of date for this picture, even when the list index is the same as before. On
// success framebuffer 0 is left bound, so a caller that needs its own must bind it again.
bool framegen_depth_save_picture(int index, unsigned src_fbo, int sx, int sy, int w, int h) {
  if (w <= 0 || h <= 0) return false;
  // A picture of this list is replaced; otherwise the older of the two.
  Picture* slot = nullptr;
  for (Picture& p : r.saved)
    if (p.index == index) slot = &p;
  if (!slot) slot = r.saved[0].flip <= r.saved[1].flip ? &r.saved[0] : &r.saved[1];
  if (!slot->fbo || slot->w != w || slot->h != h) {
    if (slot->fbo) gl.glDeleteFramebuffers(1, &slot->fbo);
    if (slot->tex) gl.glDeleteTextures(1, &slot->tex);
    *slot = Picture{};
    slot->tex = glr::gl_create_texture_2d(GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE);
    gl.glBindTexture(GL_TEXTURE_2D, slot->tex);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    // The warp and the older-picture lookup can sample right at the edge; clamping repeats the
    // border pixel instead of wrapping to the opposite side.
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    gl.glBindTexture(GL_TEXTURE_2D, 0);
    slot->fbo = glr::make_fbo(slot->tex, 0);
    if (!slot->fbo) {
      // Clearing the slot sets its index back to -1, so no later lookup finds a picture that was
      // not made.
      gl.glDeleteTextures(1, &slot->tex);
      *slot = Picture{};
      return false;
    }
    slot->w = w;
    slot->h = h;
  }
  slot->index = index;
  slot->flip = ++r.flips;
  const GLboolean scissor = gl.glIsEnabled(GL_SCISSOR_TEST);
  gl.glDisable(GL_SCISSOR_TEST);
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, src_fbo);
  gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, slot->fbo);
  gl.glBlitFramebuffer(sx, sy, sx + w, sy + h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (scissor) gl.glEnable(GL_SCISSOR_TEST);
  ++r.stats.saved;
  return true;
}

// Builds the programs and vertex arrays once and then returns at the first line. All three
// programs must exist: if one fails, the others are released too and the failure is reported to
// the frame-generation control.
bool framegen_build_reprojection(void) {
  if (r.raster && r.warp && r.fill) return true;
  // Read together with the build, so a changed value takes effect only after the programs were
  // released and built again.
  const char* dbg = std::getenv("PSX_RP_DEBUG");
  r.dbg = dbg ? std::atoi(dbg) : 0;
  r.raster = glr::gl_build_program(kRasterVs, kRasterFs, false);
  r.warp = glr::gl_build_program(kWarpVs, kWarpFs, false);
  r.fill = glr::gl_build_program(kFillVs, kFillFs, false);
  if (!r.raster || !r.warp || !r.fill) {
    release_programs();
    framegen_reprojection_failed();
    return false;
  }
  if (!r.vao) {
    gl.glGenVertexArrays(1, &r.vao);
    gl.glGenBuffers(1, &r.vbo);
    gl.glBindVertexArray(r.vao);
    gl.glBindBuffer(GL_ARRAY_BUFFER, r.vbo);
    gl.glEnableVertexAttribArray(0);
    // The stride of 20 bytes is five floats. The first four form one vec4, and the view follows at
    // byte 16.
    gl.glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 20, nullptr);
    gl.glEnableVertexAttribArray(1);
    gl.glVertexAttribPointer(1, 1, GL_FLOAT, GL_FALSE, 20, reinterpret_cast<void*>(16));
    gl.glBindVertexArray(0);
    gl.glBindBuffer(GL_ARRAY_BUFFER, 0);
    // Has no attributes: the warp and fill shaders work from gl_VertexID, but a core profile still
    // needs a vertex array bound to draw.
    gl.glGenVertexArrays(1, &r.grid_vao);
  }
  return true;
}

// Deletes the GL objects while a context exists; without one their names are merely forgotten.
// Either way the struct starts afresh, so nothing later binds an old name. The statistics are
// carried over.
void framegen_release_reprojection(void) {
  if (g.context) {
    for (Picture& p : r.saved) {
      if (p.fbo) gl.glDeleteFramebuffers(1, &p.fbo);
      if (p.tex) gl.glDeleteTextures(1, &p.tex);
    }
    if (r.z_fbo) gl.glDeleteFramebuffers(1, &r.z_fbo);
    if (r.z_tex) gl.glDeleteTextures(1, &r.z_tex);
    if (r.vbo) gl.glDeleteBuffers(1, &r.vbo);
    if (r.vao) gl.glDeleteVertexArrays(1, &r.vao);
    if (r.grid_vao) gl.glDeleteVertexArrays(1, &r.grid_vao);
    release_programs();
  }
  Resources fresh;
  fresh.stats = r.stats;
  r = std::move(fresh);
}

// Draws one generated frame into a rectangle of the target in four steps: the z pass when needed,
// the real picture as a base, the warped cells, then the fill. Returns 0 when an argument is out
// of range, a program or the z target cannot be made, or the current picture was not saved at this
// size. A missing older picture is no failure: its areas take the source picture.
int framegen_render_depth_frame(const FgDepthScene* scene, double t, unsigned target_fbo, int origin_x,
                                int origin_y, int grid_w, int grid_h, int x_offset, int scale) {
  if (grid_w <= 0 || grid_h <= 0 || scale <= 0 || !scene) return 0;
  if (!framegen_build_reprojection()) return 0;
  const int S = scale, tw = grid_w * S, th = grid_h * S;
  const Picture* src = saved_picture(scene->index[1], tw, th);
  if (!src) return 0;
  const Picture* prev = saved_picture(scene->index[0], tw, th);
  const char* noprev = std::getenv("PSX_RP_NOPREV");
  // Setting the variable to anything that does not begin with 0 turns the older picture off.
  if (noprev && noprev[0] != '0') prev = nullptr;
  const int zw = 2 * grid_w, zh = 2 * grid_h;
  if (!ensure_z(zw, zh)) return 0;

  GLint vp[4], sb[4], depth_func = GL_LESS, program = 0, fbo = 0;
  GLint depth_mask = GL_TRUE, colour_mask[4] = {GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE};
  GLint active = GL_TEXTURE0, bound[3] = {};
  // The active unit is read before the loop changes it. Units 0 to 2 are the ones the passes bind
  // textures to.
  gl.glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
  for (int unit = 0; unit < 3; ++unit) {
    gl.glActiveTexture(GL_TEXTURE0 + unit);
    gl.glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound[unit]);
  }
  gl.glGetIntegerv(GL_COLOR_WRITEMASK, colour_mask);
  gl.glGetIntegerv(GL_VIEWPORT, vp);
  gl.glGetIntegerv(GL_SCISSOR_BOX, sb);
  gl.glGetIntegerv(GL_DEPTH_FUNC, &depth_func);
  gl.glGetIntegerv(GL_DEPTH_WRITEMASK, &depth_mask);
  gl.glGetIntegerv(GL_CURRENT_PROGRAM, &program);
  gl.glGetIntegerv(GL_FRAMEBUFFER_BINDING, &fbo);
  const GLboolean scissor = gl.glIsEnabled(GL_SCISSOR_TEST), blend = gl.glIsEnabled(GL_BLEND),
                  stencil = gl.glIsEnabled(GL_STENCIL_TEST), depth = gl.glIsEnabled(GL_DEPTH_TEST);
  // Blending would mix inverse depth, class and view of neighbouring layers in the float target,
  // and an active scissor would clip the z pass and the blit.
  gl.glDisable(GL_BLEND);
  gl.glDisable(GL_STENCIL_TEST);
  gl.glDisable(GL_SCISSOR_TEST);

  const Views views = gather_views(*scene);
  // z pass, only when another picture or size is held.
  const auto t0 = std::chrono::steady_clock::now();
  // Contains the flip of the source picture, so saving a new one redoes the pass, while further
  // generated frames at another t reuse it. A changed target size is covered by ensure_z, which
  // resets the stored key.
  const uint64_t key = src->flip * 4096 + static_cast<uint64_t>(grid_w) + static_cast<uint64_t>(scene->index[1]) * 1024;
  if (key != r.z_key) {
    build_z(*scene, views, x_offset);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, r.z_fbo);
    gl.glViewport(0, 0, zw, zh);
    // Draw order decides visibility here, as build_z expects.
    gl.glDisable(GL_DEPTH_TEST);
    gl.glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    // Zero is class 0 without depth: the warp drops cells there and the fill shows the source
    // picture.
    gl.glClearColor(0, 0, 0, 0);
    gl.glClear(GL_COLOR_BUFFER_BIT);
    const GLsizei nverts = static_cast<GLsizei>(r.z.data.size() / 5);
    if (nverts > 0) {
      gl.glUseProgram(r.raster);
      gl.glUniform2f(loc(r.raster, "u_size"), static_cast<float>(zw), static_cast<float>(zh));
      gl.glBindVertexArray(r.vao);
      gl.glBindBuffer(GL_ARRAY_BUFFER, r.vbo);
      gl.glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(r.z.data.size() * sizeof(float)), r.z.data.data(),
                      GL_STREAM_DRAW);
      gl.glDrawArrays(GL_TRIANGLES, 0, nverts);
      gl.glBindBuffer(GL_ARRAY_BUFFER, 0);
    }
    r.z_key = key;
    r.stats.z_vertices = static_cast<uint64_t>(nverts);
    r.stats.z_ms = ms_since(t0);
  }

  // Camera: the pose of each view at t.
  float M[48] = {};
  for (int v = 0; v < 4; ++v) {
    float m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}, c[3] = {0, 0, 0};
    if (scene->camera_found) framegen_pose_interpolate(&scene->camera, v, t, m, c);
    for (int row = 0; row < 3; ++row) {
      float* out = &M[12 * v + 4 * row];
      out[0] = m[3 * row];
      out[1] = m[3 * row + 1];
      out[2] = m[3 * row + 2];
      out[3] = c[row];
    }
  }

  const auto t1 = std::chrono::steady_clock::now();
  // Source picture underneath: dropped cells keep it.
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, src->fbo);
  // Done while the scissor is still off, so the whole picture is copied.
  gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, target_fbo);
  gl.glBlitFramebuffer(0, 0, tw, th, origin_x, origin_y, origin_x + tw, origin_y + th, GL_COLOR_BUFFER_BIT,
                       GL_NEAREST);

  // Warp pass.
  gl.glBindFramebuffer(GL_FRAMEBUFFER, target_fbo);
  gl.glViewport(origin_x, origin_y, tw, th);
  // A clear ignores the viewport. The scissor keeps the depth clear inside this frame's rectangle
  // when the target is larger.
  gl.glEnable(GL_SCISSOR_TEST);
  gl.glScissor(origin_x, origin_y, tw, th);
  gl.glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  // The depth clear below has no effect while depth writes are masked.
  gl.glDepthMask(GL_TRUE);
  gl.glClearDepth(1.0);
  gl.glClear(GL_DEPTH_BUFFER_BIT);
  gl.glEnable(GL_DEPTH_TEST);
  // Moved cells can overlap; the nearest one wins, whatever order they are drawn in.
  gl.glDepthFunc(GL_LESS);
  gl.glUseProgram(r.warp);
  gl.glActiveTexture(GL_TEXTURE0);
  gl.glBindTexture(GL_TEXTURE_2D, r.z_tex);
  gl.glUniform1i(loc(r.warp, "u_z"), 0);
  gl.glActiveTexture(GL_TEXTURE1);
  gl.glBindTexture(GL_TEXTURE_2D, src->tex);
  gl.glUniform1i(loc(r.warp, "u_src"), 1);
  gl.glUniform2f(loc(r.warp, "u_zsize"), static_cast<float>(zw), static_cast<float>(zh));
  gl.glUniform1f(loc(r.warp, "u_zs"), 2.0f);
  // Corners, one more than cells in each direction. The shader subtracts the one again for the row
  // length and clamps the last corner onto the last texel.
  gl.glUniform2i(loc(r.warp, "u_grid"), grid_w + 1, grid_h + 1);
  gl.glUniform2f(loc(r.warp, "u_size"), static_cast<float>(grid_w), static_cast<float>(grid_h));
  gl.glUniform1f(loc(r.warp, "u_ox"), static_cast<float>(x_offset));
  gl.glUniform4fv(loc(r.warp, "u_view"), 4, views.u_view);
  gl.glUniform4fv(loc(r.warp, "u_M"), 12, M);
  gl.glUniform2f(loc(r.warp, "u_srcorg"), 0.0f, 0.0f);
  gl.glUniform1f(loc(r.warp, "u_S"), static_cast<float>(S));
  gl.glUniform1i(loc(r.warp, "u_dbg"), r.dbg);
  gl.glBindVertexArray(r.grid_vao);
  // Six vertices per cell: a 320 x 240 grid draws 460800.
  gl.glDrawArrays(GL_TRIANGLES, 0, grid_w * grid_h * 6);

  // Fill pass.
  gl.glDisable(GL_DEPTH_TEST);
  gl.glUseProgram(r.fill);
  gl.glActiveTexture(GL_TEXTURE2);
  // The source stands in for a missing older picture so that the sampler has a texture; u_has_prev
  // tells the shader which case it is.
  gl.glBindTexture(GL_TEXTURE_2D, prev ? prev->tex : src->tex);
  gl.glUniform1i(loc(r.fill, "u_src"), 1);
  gl.glUniform1i(loc(r.fill, "u_z"), 0);
  gl.glUniform1i(loc(r.fill, "u_prev"), 2);
  gl.glUniform1i(loc(r.fill, "u_has_prev"), prev ? 1 : 0);
  gl.glUniform2f(loc(r.fill, "u_zsize"), static_cast<float>(zw), static_cast<float>(zh));
  gl.glUniform2f(loc(r.fill, "u_org"), static_cast<float>(origin_x), static_cast<float>(origin_y));
  gl.glUniform2f(loc(r.fill, "u_srcorg"), 0.0f, 0.0f);
  gl.glUniform1f(loc(r.fill, "u_S"), static_cast<float>(S));
  gl.glUniform1i(loc(r.fill, "u_dbg"), r.dbg);
  gl.glDrawArrays(GL_TRIANGLES, 0, 3);
  r.stats.warp_ms = ms_since(t1);
  ++r.stats.frames;

  // The caller's state.
  gl.glBindVertexArray(0);
  // The bindings go back before the active unit, since each one can be set only while its unit is
  // active.
  for (int unit = 0; unit < 3; ++unit) {
    gl.glActiveTexture(GL_TEXTURE0 + unit);
    gl.glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound[unit]));
  }
  gl.glActiveTexture(static_cast<GLenum>(active));
  gl.glColorMask(colour_mask[0] != 0, colour_mask[1] != 0, colour_mask[2] != 0, colour_mask[3] != 0);
  gl.glUseProgram(static_cast<GLuint>(program));
  gl.glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(fbo));
  gl.glViewport(vp[0], vp[1], vp[2], vp[3]);
  gl.glScissor(sb[0], sb[1], sb[2], sb[3]);
  gl.glDepthFunc(static_cast<GLenum>(depth_func));
  gl.glDepthMask(depth_mask != 0);
  // Depth and scissor tests were switched both ways above, so both states are restored explicitly.
  // Blending and stencil were only disabled, so enabling them when they were on is enough.
  if (depth) gl.glEnable(GL_DEPTH_TEST); else gl.glDisable(GL_DEPTH_TEST);
  if (scissor) gl.glEnable(GL_SCISSOR_TEST); else gl.glDisable(GL_SCISSOR_TEST);
  if (blend) gl.glEnable(GL_BLEND);
  if (stencil) gl.glEnable(GL_STENCIL_TEST);
  return 1;
}

namespace {

// The own-motion positions of a primitive at t (relative screen positions);
// false when a depth falls below 1.
bool own_motion(const FramegenPrim& p, const FramegenVertexState* st, double t, float x[3], float y[3]) {
  for (int k = 0; k < 3; ++k) {
    const float* c = p.pos[k];
    const float* was = st[k].prev_pos;
    // The position is interpolated in camera space and then projected, so perspective is kept on
    // the way.
    const double q[3] = {was[0] + (c[0] - was[0]) * t, was[1] + (c[1] - was[1]) * t, was[2] + (c[2] - was[2]) * t};
    if (c[2] < 1 || q[2] < 1) return false;
    const double f = p.proj_scale[k];
    // Adds the projected difference to the recorded position, which removes the need for the
    // projection centre and gives the recorded place at t = 1. With scale 300, depth 600 and
    // camera x going from 100 to 120, t = 0.5 gives 55 - 60, so 5 pixels left of the current
    // place.
    x[k] = static_cast<float>(p.screen_x[k] + q[0] * f / q[2] - c[0] * f / c[2]);
    y[k] = static_cast<float>(p.screen_y[k] + q[1] * f / q[2] - c[1] * f / c[2]);
  }
  return true;
}

}  // namespace

namespace {

// Where the corrections after a warp draw a primitive of the current list.
struct Corrections {
  const FgDepthScene* s;
  double t;
  bool have_proj;
  // One bit per view, set once the replay has passed a primitive of that view with a vertex in
  // state 1. It starts empty for each replay.
  unsigned warped_views;
  // Where the sprite matcher moves the current list's flat primitives at t
  // (three per capture record), and which of them are marked moved.
  std::vector<float> x, y;
  bool have_moved;
  // Added to the statistics after the replay.
  uint64_t moved_drawn;
};

// Called for the recorded primitives in draw order. Flagged sprites go to their matched place at
// t. Other primitives are drawn just when they are small, textured, move by themselves and come
// after a solved primitive of their view; returning false leaves the rest as the warp drew them.
bool place_correction(void* ctx, uint32_t i, int16_t op, float x[3], float y[3]) {
  Corrections& c = *static_cast<Corrections*>(ctx);
  const FgDepthScene* s = c.s;
  const FramegenPrimList& cur = s->prims[1];
  const FramegenPrimList& old = s->prims[0];
  if (i >= cur.count) return false;
  const FramegenPrim& p = cur.items[i];
  if (c.have_moved && s->moved[i]) {
    for (int k = 0; k < 3; ++k) {
      x[k] = c.x[3 * size_t{i} + k];
      y[k] = c.y[3 * size_t{i} + k];
    }
    ++c.moved_drawn;
  } else {
    if (!c.have_proj) return false;
    const FramegenVertexState* st = &s->proj[3 * i];
    // The first vertex that has a view decides for the whole primitive.
    const int v = st[0].view >= 0 ? st[0].view : st[1].view >= 0 ? st[1].view : st[2].view;
    if (v < 0) return false;
    const unsigned bit = 1u << (v > 4 ? 4 : v);
    // The outcome depends on the replay order: the primitive that sets the bit is itself left out,
    // and so are those of the view before it.
    if (!(c.warped_views & bit)) {
      if (st[0].state == 1 || st[1].state == 1 || st[2].state == 1) c.warped_views |= bit;
      return false;
    }
    float w, h;
    screen_box(p, &w, &h);
    if ((op != kFgOpTriTextured && op != kFgOpTriShadedTextured && op != kFgOpProjected) || w > 96 || h > 64)
      return false;
    if (!framegen_prim_moves_alone(&cur, s->proj.data(), &s->camera, i)) return false;
    if (!own_motion(p, st, c.t, x, y)) return false;
  }
  const FrameGenList* l = s->list[1];
  for (int k = 0; k < 3; ++k) {
    // The capture records are relative to the display; the replay expects VRAM pixels.
    x[k] += static_cast<float>(l->rect.x);
    y[k] += static_cast<float>(l->rect.y);
  }
  return true;
}

}  // namespace

// Redraws through the sink what the warp could not move: flagged sprites and small textured
// objects with their own motion. It has to run after the warp, over its picture. Returns the
// number of draws, 0 without a current list or a sink.
int framegen_depth_replay_corrections(const FgDepthScene* s, double t, FgReplaySink sink, void* user) {
  const FrameGenList* l = s->list[1];
  if (!l || !sink) return 0;
  const FramegenPrimList& cur = s->prims[1];
  Corrections c{s, t, s->proj.size() >= 3 * size_t{cur.count}, 0, {}, {}, false, 0};
  if (s->moved.size() >= cur.count) {
    try {
      c.x.resize(3 * size_t{cur.count});
      c.y.resize(3 * size_t{cur.count});
      c.have_moved = true;
    } catch (const std::bad_alloc&) {
      c.have_moved = false;  // the marked primitives are left to the warp
    }
  }
  if (c.have_moved) {
    // From the older list towards the current one: the matcher moves the
    // current primitive back towards its older place by 1 - t.
    for (uint32_t j = 0; j < cur.count; ++j)
      for (int k = 0; k < 3; ++k) {
        c.x[3 * size_t{j} + k] = cur.items[j].screen_x[k];
        c.y[3 * size_t{j} + k] = cur.items[j].screen_y[k];
      }
    // The lists are passed in reverse, so the fraction is reversed too: at t = 0.25 a sprite goes
    // 0.75 of the way back to its older place. The arrays must hold the current positions
    // beforehand, as sprites without a match keep them.
    framegen_match_sprites(&cur, &s->prims[0], static_cast<float>(1.0 - t), c.x.data(), c.y.data(),
                           kFgMatchTolerance);
  }
  // The context is a local, which works because it is needed only during this call. The flag
  // restricts the replay to 3D and state records.
  const int drawn = fg_replay_list(l, FgReplayPlace{place_correction, &c, true, 0}, sink, user);
  r.stats.sprites_moved += c.moved_drawn;
  return drawn;
}

// Puts the saved real picture back under the places where primitives of the current list are or
// were, in tiles of 16 x 16 grid pixels. Returns the number of rectangles copied, which is not the
// number of tiles, as neighbours in a row are joined. 0 when the picture is absent or memory runs
// out.
int framegen_depth_copy_affected(const FgDepthScene* s, unsigned target_fbo, int origin_x, int origin_y,
                                 int grid_w, int grid_h, int x_offset, int scale) {
  constexpr int kTile = 16;
  if (!s || grid_w <= 0 || grid_h <= 0 || scale <= 0) return 0;
  const Picture* src = saved_picture(s->index[1], grid_w * scale, grid_h * scale);
  if (!src) return 0;
  // Rounded up so that a partial tile at the edge counts: 250 rows need 16 tiles, the last
  // covering rows 240 to 249.
  const int tx = (grid_w + kTile - 1) / kTile, ty = (grid_h + kTile - 1) / kTile;
  std::vector<uint8_t> mark;
  try {
    mark.assign(static_cast<size_t>(tx) * ty, 0);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  auto cover = [&](const FramegenPrim& p) {
    float x0 = p.screen_x[0], x1 = x0, y0 = p.screen_y[0], y1 = y0;
    for (int k = 1; k < 3; ++k) {
      x0 = std::min(x0, p.screen_x[k]);
      x1 = std::max(x1, p.screen_x[k]);
      y0 = std::min(y0, p.screen_y[k]);
      y1 = std::max(y1, p.screen_y[k]);
    }
    if (!(x1 >= -x_offset && y1 >= 0 && x0 < grid_w - x_offset && y0 < grid_h)) return;  // off the grid, or NaN
    // Clamped because the box may start left of the grid; the test above has already ruled out
    // boxes that miss it entirely.
    const int c0 = std::max(0, static_cast<int>(std::floor(x0 + x_offset)) / kTile);
    const int c1 = std::min(tx - 1, static_cast<int>(std::ceil(x1 + x_offset)) / kTile);
    const int r0 = std::max(0, static_cast<int>(std::floor(y0)) / kTile);
    const int r1 = std::min(ty - 1, static_cast<int>(std::ceil(y1)) / kTile);
    for (int row = r0; row <= r1; ++row)
      for (int c = c0; c <= c1; ++c) mark[static_cast<size_t>(row) * tx + c] = 1;
  };
  const FramegenPrimList& cur = s->prims[1];
  // The older places of the marked primitives too: the matcher's halfway
  // positions carried on to the end.
  std::vector<float> hx, hy;
  const bool have_moved = s->moved.size() >= cur.count;
  if (have_moved) {
    try {
      hx.resize(3 * size_t{cur.count});
      hy.resize(3 * size_t{cur.count});
    } catch (const std::bad_alloc&) {
      return 0;
    }
    for (uint32_t j = 0; j < cur.count; ++j)
      for (int k = 0; k < 3; ++k) {
        hx[3 * size_t{j} + k] = cur.items[j].screen_x[k];
        hy[3 * size_t{j} + k] = cur.items[j].screen_y[k];
      }
    framegen_match_sprites(&cur, &s->prims[0], 0.5f, hx.data(), hy.data(), kFgMatchTolerance);
  }
  for (uint32_t i = 0; i < cur.count; ++i) {
    const FramegenPrim& p = cur.items[i];
    cover(p);
    if (!have_moved || !s->moved[i]) continue;
    FramegenPrim older = p;
    for (int k = 0; k < 3; ++k) {
      // Doubles the step to the halfway point: at x 100 now and 96 halfway, the older place is 2 *
      // 96 - 100 = 92. An unmatched vertex stays put and gives its current place again.
      older.screen_x[k] = 2 * hx[3 * size_t{i} + k] - p.screen_x[k];
      older.screen_y[k] = 2 * hy[3 * size_t{i} + k] - p.screen_y[k];
    }
    cover(older);
  }
  // Holds the framebuffer bindings for the whole loop and restores them when the function returns.
  const PictureCopy copy(src, target_fbo);
  int copied = 0;
  for (int row = 0; row < ty; ++row)
    for (int c = 0; c < tx;) {
      if (!mark[static_cast<size_t>(row) * tx + c]) {
        ++c;
        continue;
      }
      // Marked tiles side by side become one blit.
      const int start = c;
      while (c < tx && mark[static_cast<size_t>(row) * tx + c]) ++c;
      // The last tile is cut at the grid's edge, so the copy does not read past the picture or
      // write beyond the frame.
      const int x0 = start * kTile * scale, x1 = std::min(c * kTile, grid_w) * scale;
      const int y0 = row * kTile * scale, y1 = std::min((row + 1) * kTile, grid_h) * scale;
      copy.rect(x0, y0, x1, y1, origin_x, origin_y);
      ++copied;
    }
  return copied;
}

// Entry point for one generated frame: looks up the saved picture, solves the pair if it is new,
// warps, then draws the corrections. Returns 1 when the warp drew the frame. On 0 the caller has
// to replay the list itself; the real picture has then been put back as its base, wholly or in the
// affected tiles, unless no picture was saved.
int framegen_depth_generate(const FrameGenList* older, int older_index, const FrameGenList* newer, int newer_index,
                            double t, unsigned target_fbo, int origin_x, int origin_y, int grid_w, int grid_h,
                            int older_x_offset, int x_offset, int scale, FgReplaySink sink, void* user) {
  // Kept between calls so that several frames of one pair share a solve. This makes the function
  // unfit for use from two threads at once.
  static FgDepthScene scene;
  static uint64_t scene_flip = 0;
  const Picture* src = saved_picture(newer_index, grid_w * scale, grid_h * scale);
  if (!src) {
    ++r.stats.fallbacks;
    return 0;
  }
  // The camera is solved once per held real frame.
  if (scene_flip != src->flip || scene.index[0] != older_index || scene.index[1] != newer_index) {
    // The result is read from camera_found below. The flip is stored even after a failed solve, so
    // a pair without a camera is not solved again for its next frame.
    framegen_depth_prepare(&scene, older, older_index, newer, newer_index);
    scene_flip = src->flip;
  }
  // Set on each call, after a possible new solve; build_z uses the difference to place the older
  // list's overlays.
  scene.wide_offset[0] = older_x_offset;
  scene.wide_offset[1] = x_offset;
  if (!scene.camera_found) {
    // The replay moves the list over the real picture.
    PictureCopy(src, target_fbo).rect(0, 0, src->w, src->h, origin_x, origin_y);
    ++r.stats.fallbacks;
    return 0;
  }
  if (!framegen_render_depth_frame(&scene, t, target_fbo, origin_x, origin_y, grid_w, grid_h, x_offset, scale)) {
    // The warp was not drawn, so the places the caller's replay will move things from are reset to
    // the real picture.
    framegen_depth_copy_affected(&scene, target_fbo, origin_x, origin_y, grid_w, grid_h, x_offset, scale);
    ++r.stats.fallbacks;
    return 0;
  }
  framegen_depth_replay_corrections(&scene, t, sink, user);
  return 1;
}

// Copies a saved picture unchanged into the target. False, with the target untouched, when none of
// this index and size is held.
bool framegen_depth_copy_saved(int index, unsigned target_fbo, int origin_x, int origin_y, int w, int h) {
  const Picture* src = saved_picture(index, w, h);
  if (!src) return false;
  PictureCopy(src, target_fbo).rect(0, 0, w, h, origin_x, origin_y);
  return true;
}

FgDepthStats framegen_depth_stats(void) { return r.stats; }

// Points at the live buffer: the next z pass clears and refills it, and releasing the reprojection
// empties it.
const FgZVertices* framegen_depth_last_z(void) { return &r.z; }
