// GLSL 330 sources of the renderer's programs. Positions arrive in native
// VRAM pixels; colours in the surfaces are the console's 5-bit channels in
// the k*8/255 basis (accurate blending) or k/31, alpha is the mask bit.
#include <string>

#include "gl/gl_internal.h"

namespace glr {

// Shared by both draw programs: the ordered dither and the surface basis.
#define TW_GL_COLOUR_HELPERS                                                        \
  "uniform int u_dither;\n"                                                         \
  "uniform int u_accurate;\n"                                                       \
  "const int kDither[16] = int[16](-4, 0, -3, 1, 2, -2, 3, -1, -3, 1, -4, 0, 3, -1, 2, -2);\n" \
  "vec3 basis(ivec3 k) { return u_accurate != 0 ? vec3(k) * (8.0 / 255.0) : vec3(k) / 31.0; }\n" \
  "int dither_at(ivec2 q) { ivec2 p = q & 3; return kDither[p.y * 4 + p.x]; }\n"    \
  "ivec2 dither_pos(ivec2 native) { return u_dither == 2 ? ivec2(floor(gl_FragCoord.xy)) : native; }\n" \
  "// The native pixel of an interpolated fragment: sample centres lie 1/64 of\n"     \
  "// a pixel right of native columns and on native rows, nudged inside.\n"          \
  "ivec2 native_at(vec2 native) { return ivec2(floor(native + vec2(0.0, 1.0 / 128.0))); }\n"


// Software-exact spans (every scale): each GL triangle has a record of six
// texels (its three vertices with texture coordinates and 5-bit colours);
// the vertex program fetches and sorts it, and the fragment repeats the
// console rasteriser's row walk: rows top..bottom-1, edge x rounded up,
// attributes along the edges and then across the span.
#define TW_GL_EXACT_VERTEX                                                           \
  "uniform sampler2D u_tris;\n"                                                      \
  "uniform int u_exact;\n"                                                           \
  "flat out ivec2 e_pa; flat out ivec2 e_pb; flat out ivec2 e_pc;\n"                 \
  "flat out vec4 e_uvab; flat out vec2 e_uvc;\n"                                     \
  "flat out vec3 e_ca; flat out vec3 e_cb; flat out vec3 e_cc;\n"                    \
  "flat out int e_kind;\n"                                                           \
  "flat out ivec4 e_uvg; flat out ivec2 e_uvo; flat out ivec2 e_uvb;\n"             \
  "flat out ivec3 e_cgx; flat out ivec3 e_cgy; flat out ivec3 e_cbase;\n"              \
  "flat out int e_scale;\n"                                                          \
  "flat out int e_xo;\n"                                                             \
  "struct Vx { ivec2 p; vec2 uv; vec3 c; };\n"                                       \
  "int slope12(int num, int den) {\n"                                                \
  "  if (den == 0) return 0;\n"                                                      \
  "  uint n = uint(abs(num)), d = uint(abs(den)), q = n / d, r = n - q * d, f = 0u;\n" \
  "  for (int i = 0; i < 12; ++i) { r <<= 1; f <<= 1; if (r >= d) { r -= d; f |= 1u; } }\n" \
  "  int g = int(q * 4096u + f);\n"                                                  \
  "  return (num < 0) != (den < 0) ? -g : g;\n"                                      \
  "}\n"                                                                              \
  "int wide_x(int x) { float v = stretch_x(float(x)); return int(v >= 0.0 ? floor(v + 0.5) : ceil(v - 0.5)); }\n" \
  "vec4 rec(int i) { int t = (gl_VertexID / 3) * 6 + i; return texelFetch(u_tris, ivec2(t & 1023, t >> 10), 0); }\n" \
  "ivec2 grid_pos(ivec2 p, float w) {\n"                                              \
  "  int es = max(1, int(abs(w) + 0.5)), eo = int(u_xoff);\n"                        \
  "  if (w < 0.0) return ivec2(p.x + eo * es, p.y);\n"                               \
  "  if (u_xscale != 1.0) p.x = wide_x(p.x);\n"                                      \
  "  return ivec2(p.x + eo, p.y) * es;\n"                                            \
  "}\n"                                                                              \
  "void exact_setup(int uv_half) {\n"                                                           \
  "  e_kind = 0;\n"                                                                  \
  "  if (u_exact == 0) return;\n"                                                    \
  "  vec4 r0 = rec(0), r1 = rec(1), r2 = rec(2), r3 = rec(3), r4 = rec(4), r5 = rec(5);\n" \
  "  e_kind = int(r1.z + 0.5);\n"                                                    \
  "  e_scale = max(1, int(abs(r1.w) + 0.5));\n"                                     \
  "  e_xo = int(u_xoff);\n"                                                          \
  "  Vx v0 = Vx(ivec2(r0.xy), r2.xy, r4.xyz);\n"                                     \
  "  Vx v1 = Vx(ivec2(r0.zw), r2.zw, vec3(r4.w, r5.xy));\n"                          \
  "  Vx v2 = Vx(ivec2(r1.xy), r3.xy, vec3(r5.zw, r3.z));\n"                          \
  "  ivec2 g0 = grid_pos(v0.p, r1.w), g1 = grid_pos(v1.p, r1.w), g2 = grid_pos(v2.p, r1.w);\n" \
  "  ivec2 d1 = g1 - g0, d2 = g2 - g0;\n"                                            \
  "  int den = d1.x * d2.y - d2.x * d1.y;\n"                                         \
  "  ivec2 a = ivec2(v1.uv - v0.uv), b = ivec2(v2.uv - v0.uv);\n"                    \
  "  int n = e_scale;\n"                                                             \
  "  e_uvg = ivec4(slope12(n * (a.x * d2.y - b.x * d1.y), den), slope12(n * (b.x * d1.x - a.x * d2.x), den),\n" \
  "                slope12(n * (a.y * d2.y - b.y * d1.y), den), slope12(n * (b.y * d1.x - a.y * d2.x), den));\n" \
  "  e_uvo = g0; e_uvb = ivec2(v0.uv) * 4096 + uv_half;\n"                              \
  "  ivec3 ca = ivec3(v1.c - v0.c), cb = ivec3(v2.c - v0.c);\n"                     \
  "  for (int i = 0; i < 3; ++i) {\n"                                                \
  "    e_cgx[i] = slope12(n * (ca[i] * d2.y - cb[i] * d1.y), den);\n"                \
  "    e_cgy[i] = slope12(n * (cb[i] * d1.x - ca[i] * d2.x), den);\n"                \
  "  }\n"                                                                            \
  "  e_cbase = ivec3(v0.c) * 4096 + 2048;\n"                                            \
  "  Vx t;\n"                                                                        \
  "  if (v1.p.y < v0.p.y) { t = v0; v0 = v1; v1 = t; }\n"                            \
  "  if (v2.p.y < v1.p.y) { t = v2; v2 = v1; v1 = t;\n"                              \
  "    if (v1.p.y < v0.p.y) { t = v0; v0 = v1; v1 = t; } }\n"                        \
  "  v0.p = grid_pos(v0.p, r1.w); v1.p = grid_pos(v1.p, r1.w); v2.p = grid_pos(v2.p, r1.w);\n" \
  "  e_pa = v0.p; e_pb = v1.p; e_pc = v2.p;\n"                                       \
  "  e_uvab = vec4(v0.uv, v1.uv); e_uvc = v2.uv;\n"                                  \
  "  e_ca = v0.c; e_cb = v1.c; e_cc = v2.c;\n"                                       \
  "}\n"

// Fragment half of the exact walk. Its flat inputs must match the outputs of TW_GL_EXACT_VERTEX in
// name and type, or the programs fail to link. exact_setup multiplies the slopes by e_scale, so
// the planes sum to value x scale in 20.12; colour_at and uv_at drop 12 bits, then floor-divide by
// e_scale. floor_div(-1, 4) gives -1, rounding down below zero, and ceil_div(5, 4) gives 2.
// exact_span needs the vertices sorted by y: then each row it accepts has a non-zero height to
// divide by. Other rows return lx = rx = 0, an empty span.
#define TW_GL_EXACT_HELPERS                                                          \
  "flat in ivec2 e_pa; flat in ivec2 e_pb; flat in ivec2 e_pc;\n"                    \
  "flat in vec4 e_uvab; flat in vec2 e_uvc;\n"                                       \
  "flat in vec3 e_ca; flat in vec3 e_cb; flat in vec3 e_cc;\n"                       \
  "flat in int e_kind;\n"                                                            \
  "flat in ivec4 e_uvg; flat in ivec2 e_uvo; flat in ivec2 e_uvb;\n"               \
  "flat in ivec3 e_cgx; flat in ivec3 e_cgy; flat in ivec3 e_cbase;\n"                \
  "flat in int e_scale;\n"                                                           \
  "flat in int e_xo;\n"                                                              \
  "int floor_div(int a, int b) { return a >= 0 ? a / b : -((b - 1 - a) / b); }\n"    \
  "ivec2 floor_div2(ivec2 a, int b) { return ivec2(floor_div(a.x, b), floor_div(a.y, b)); }\n" \
  "ivec3 colour_at(ivec2 p) {\n"                                                     \
  "  ivec2 d = p - e_uvo; ivec3 v = (e_cbase * e_scale + e_cgx * d.x + e_cgy * d.y) >> 12;\n" \
  "  return ivec3(floor_div2(v.xy, e_scale), floor_div(v.z, e_scale));\n"            \
  "}\n"                                                                              \
  "ivec2 uv_at(ivec2 p) {\n"                                                         \
  "  ivec2 d = p - e_uvo;\n"                                                         \
  "  return floor_div2((e_uvb * e_scale + e_uvg.xz * d.x + e_uvg.yw * d.y) >> 12, e_scale);\n" \
  "}\n"                                                                              \
  "// The native pixel of a target pixel (the dither cell), a wide surface's\n"     \
  "// origin taken off: its 4:3 part dithers as VRAM does.\n"                        \
  "ivec2 native_of(ivec2 p) { return floor_div2(p, e_scale) - ivec2(e_xo, 0); }\n"  \
  "int ceil_div(int a, int b) { return a >= 0 ? (a + b - 1) / b : -((-a) / b); }\n"  \
  "int trunc_div(int a, int b) { return a >= 0 ? a / b : -((-a) / b); }\n"           \
  "struct Vx { ivec2 p; vec2 uv; vec3 c; };\n"                                       \
  "struct Span { int lx, rx, y, upper, long_left; Vx a, b, c; };\n"                  \
  "Span exact_span(ivec2 p) {\n"                                                     \
  "  Span s; s.a = Vx(e_pa, e_uvab.xy, e_ca); s.b = Vx(e_pb, e_uvab.zw, e_cb);\n"    \
  "  s.c = Vx(e_pc, e_uvc, e_cc); s.y = p.y;\n"                                      \
  "  s.lx = 0; s.rx = 0; s.upper = 0; s.long_left = 1;\n"                            \
  "  if (p.y < e_pa.y || p.y >= e_pc.y) return s;\n"                                 \
  "  int xl_long = e_pa.x + ceil_div((e_pc.x - e_pa.x) * (p.y - e_pa.y), e_pc.y - e_pa.y);\n" \
  "  s.upper = p.y < e_pb.y ? 1 : 0;\n"                                              \
  "  int xl_short = s.upper == 1\n"                                                  \
  "      ? e_pa.x + ceil_div((e_pb.x - e_pa.x) * (p.y - e_pa.y), e_pb.y - e_pa.y)\n" \
  "      : e_pb.x + ceil_div((e_pc.x - e_pb.x) * (p.y - e_pb.y), e_pc.y - e_pb.y);\n" \
  "  s.lx = min(xl_long, xl_short); s.rx = max(xl_long, xl_short);\n"               \
  "  s.long_left = xl_long <= xl_short ? 1 : 0;\n"                                   \
  "  return s;\n"                                                                    \
  "}\n"

// Both draw programs: the position uniforms and the wide backdrop stretch of x.
#define TW_GL_POSITION                                                               \
  "uniform float u_shift;\n"                                                        \
  "uniform float u_xoff;\n"                                                         \
  "uniform float u_xhalf;\n"                                                        \
  "uniform float u_xscale;\n"                                                       \
  "uniform float u_xcenter;\n"                                                      \
  "uniform float u_zbias;\n"                                                        \
  "float stretch_x(float x) {\n"                                                    \
  "  if (u_xscale < 0.0) {\n"                                                       \
  "    float s = -u_xscale, h = u_xhalf / s, l = u_xcenter - h, r = u_xcenter + h;\n" \
  "    if (x < l) return l + (x - l) * s;\n"                                        \
  "    if (x > r) return r + (x - r) * s;\n"                                        \
  "    return x;\n"                                                                 \
  "  }\n"                                                                           \
  "  return (x - u_xcenter) * u_xscale + u_xcenter;\n"                              \
  "}\n"

// The program for untextured primitives packs its state into a_col.a. A negative alpha pins zn at
// 0.9999 with every flag clear. Otherwise bit 0 is the mask bit, bits 1 to 16 the depth sz, bit 17
// v_cp and bit 18 v_dither: 131585 decodes to mask 1, depth 256, v_cp 1, and with no bias zn = 1 -
// 512 / 512 = 0. With v_cp set and a depth present, w is sz / 1024; x, y and zn are multiplied by
// w so the divide restores them, and only the perspective-interpolated outputs change.
const char* const kGeoVertex = "#version 330 core\n" TW_GL_POSITION TW_GL_EXACT_VERTEX R"(
layout(location = 0) in vec2 a_pos;
layout(location = 1) in vec4 a_col;
noperspective out vec3 v_col;
out vec3 v_colp;
flat out int v_cp;
flat out int v_mask;
flat out int v_dither;
out float v_3d;
noperspective out vec2 v_native;
void main() {
  float a = a_col.a;
  float zn = 0.0, w = 1.0, sz = 0.0;
  int mask = 0, cp = 0, dith = 0;
  if (a < 0.0) {
    zn = 0.9999;
  } else {
    int code = int(a + 0.5);
    mask = code & 1;
    code >>= 1;
    dith = (code >> 17) & 1;
    cp = (code >> 16) & 1;
    sz = float(code & 65535);
    if (sz > 0.5) {
      float d = max(sz * (1.0 - u_zbias) - (u_zbias > 0.0 ? 48.0 : 0.0), 1.0);
      zn = 1.0 - 512.0 / (d + 256.0);
      if (cp == 1) w = sz / 1024.0;
    }
  }
  float x = (stretch_x(a_pos.x) + u_shift + u_xoff) / u_xhalf - 1.0;
  float y = (a_pos.y + u_shift + 1.0 / 64.0) / 256.0 - 1.0;
  gl_Position = vec4(x * w, y * w, zn * w, w);
  v_col = a_col.rgb;
  v_colp = a_col.rgb;
  v_cp = cp;
  v_mask = mask;
  v_dither = dith;
  v_3d = (sz > 0.5 && a >= 0.0) ? 1.0 : 0.0;
  v_native = a_pos;
  exact_setup(2048);
}
)";

// With u_bcls non-zero the pass writes zeros and only chooses pixels. In a colour pass k / 31
// rounds back: 10 / 31 becomes 82, and 82 >> 3 is 10; a dither of -4 makes it 78, hence 9. The
// clamp after the dither comes before the shift, since -4 >> 3 would be -1. For e_kind non-zero
// the span test can only remove fragments, so the GL triangle must cover the span. Kind 2 steps
// the colour plane; others take s.a, the topmost vertex after the sort in exact_setup, undithered.
const char* const kGeoFragment = "#version 330 core\n" TW_GL_COLOUR_HELPERS TW_GL_EXACT_HELPERS R"(
uniform int u_bcls;
uniform int u_badd;
noperspective in vec3 v_col;
in vec3 v_colp;
flat in int v_cp;
flat in int v_mask;
flat in int v_dither;
in float v_3d;
noperspective in vec2 v_native;
out vec4 frag;
void main() {
  if (u_bcls != 0) {
    if (u_bcls == 1 && !(v_3d > 0.999 || u_badd != 0)) discard;
    frag = vec4(0.0);
    return;
  }
  // Colours in 8 bits (5-bit ones come as k / 31, which round back to k),
  // dithered at their native pixel and cut to 5 bits.
  vec3 c = v_cp == 1 ? v_colp : v_col;
  ivec3 v8 = clamp(ivec3(floor(c * 255.0 + 0.5)), 0, 255);
  ivec2 q = native_at(v_native);
  bool dithered = u_dither != 0 && v_dither != 0;
  if (e_kind != 0) {
    // Each sample of the target as the console's pixel at its native
    // position: gouraud colours as 8-bit planes from the first vertex.
    ivec2 p = ivec2(floor(gl_FragCoord.xy));
    Span s = exact_span(p);
    if (p.x < s.lx || p.x >= s.rx) discard;
    q = native_of(p);
    v8 = e_kind == 2 ? colour_at(p) : ivec3(s.a.c);
    dithered = dithered && e_kind == 2;
  }
  if (dithered) v8 += ivec3(dither_at(dither_pos(q)));
  frag = vec4(basis(clamp(v8, 0, 255) >> 3), float(v_mask));
}
)";

// Here the sign of a_col.a is the reverse of kGeoVertex: a negative value carries the depth, with
// sz in the low 16 bits of its magnitude and cp in bit 16, and a non-negative one means no depth.
// A positive a_q sets w = 1 / a_q and takes precedence over sz / 1024; v_persp then selects the
// perspective coordinates, while v_cp alone selects the colour. a_semi packs v_semi in three bits
// and v_dith above: 10 gives 2 and 1. With u_zbias 0.01, sz 1000 becomes 990 - 48 = 942, so zn
// falls from 0.592 to 0.573.
const char* const kTexVertex = "#version 330 core\n" TW_GL_POSITION TW_GL_EXACT_VERTEX R"(
uniform int u_dither;
layout(location = 0) in vec2 a_pos;
layout(location = 1) in vec2 a_uv;
layout(location = 2) in vec4 a_col;
layout(location = 3) in vec2 a_tpage;
layout(location = 4) in vec2 a_clut;
layout(location = 5) in float a_depth;
layout(location = 6) in float a_raw;
layout(location = 7) in vec4 a_limits;
layout(location = 8) in float a_semi;
layout(location = 9) in float a_q;
layout(location = 10) in float a_twin;
layout(location = 11) in vec4 a_hd_source;
layout(location = 12) in float a_hd_mode;
layout(location = 13) in float a_filter;
noperspective out vec2 v_uv;
out vec2 v_uvp;
noperspective out vec3 v_col;
out vec3 v_colp;
noperspective out vec2 v_native;
flat out ivec2 v_tpage;
flat out ivec2 v_clut;
flat out int v_depth;
flat out int v_raw;
flat out ivec4 v_limits;
flat out int v_semi;
flat out int v_dith;
flat out int v_persp;
flat out int v_cp;
flat out int v_twin;
flat out int v_filter;
flat out vec4 v_hd_src;
flat out int v_hd_mode;
out float v_3d;
void main() {
  float zn = 0.0, w = 1.0, sz = 0.0;
  int cp = 0;
  if (a_col.a < 0.0) {
    int code = int(-a_col.a + 0.5);
    sz = float(code & 65535);
    cp = (code >> 16) & 1;
  }
  if (sz > 0.5) {
    float d = max(sz * (1.0 - u_zbias) - (u_zbias > 0.0 ? 48.0 : 0.0), 1.0);
    zn = 1.0 - 512.0 / (d + 256.0);
  }
  if (a_q > 0.0) w = 1.0 / a_q;
  else if (sz > 0.5 && cp == 1) w = sz / 1024.0;
  float x = (stretch_x(a_pos.x) + u_shift + u_xoff) / u_xhalf - 1.0;
  float y = (a_pos.y + u_shift + 1.0 / 64.0) / 256.0 - 1.0;
  gl_Position = vec4(x * w, y * w, zn * w, w);
  v_uv = a_uv;
  v_uvp = a_uv;
  v_col = a_col.rgb;
  v_colp = a_col.rgb;
  v_native = a_pos;
  v_tpage = ivec2(a_tpage + 0.5);
  v_clut = ivec2(a_clut + 0.5);
  v_depth = int(a_depth + 0.5);
  v_raw = int(a_raw + 0.5);
  v_limits = ivec4(a_limits + 0.5);
  int semi = int(a_semi + 0.5);
  v_semi = semi & 7;
  v_dith = semi >> 3;
  v_persp = a_q > 0.0 ? 1 : 0;
  v_cp = cp;
  v_twin = int(a_twin + 0.5);
  v_filter = int(a_filter + 0.5);
  v_hd_src = a_hd_source;
  v_hd_mode = int(a_hd_mode + 0.5);
  v_3d = sz > 0.5 ? 1.0 : 0.0;
  // Texture coordinates start half a unit on, except on dithered
  // polygons (as the software rasteriser steps them).
  exact_setup(u_dither != 0 && v_dith != 0 && v_raw == 0 ? 0 : 2048);
}
)";

namespace {

// The textured program; TW_FILTERS selects the texture filters, level of
// detail and replacement images.
const char* const kTexFragmentBody = TW_GL_COLOUR_HELPERS TW_GL_EXACT_HELPERS R"(
// Whole part of a value stepped across a span in 32.32 fixed point with the
// step rounded up, as the console rasteriser steps texture coordinates.
#ifdef GL_ARB_gpu_shader_fp64
int fx_whole(float a, float b, int den, int n) {
  double q = (double(b) - double(a)) * 4294967296.0LF / double(den);
  double cur = trunc(double(a) * 4294967296.0LF) + ceil(q) * double(n);
  return int(floor(cur / 4294967296.0LF));
}
#else
int fx_whole(float a, float b, int den, int n) {
  return int(floor(a + (b - a) * float(n) / float(den) + 1.0 / 65536.0));
}
#endif
float edge_lerp(float a, float c, int num, int den) { return a + (float(num) * (c - a)) / float(den); }
uniform usampler2D u_vram;
uniform usampler2D u_palette;
uniform usampler2D u_clut_cache;
uniform sampler2D u_hd_texture;
uniform int u_semipass;
uniform int u_semimode;
uniform int u_maskset;
uniform int u_bcls;
uniform int u_aniso;
uniform float u_shift;
noperspective in vec2 v_uv;
in vec2 v_uvp;
noperspective in vec3 v_col;
in vec3 v_colp;
noperspective in vec2 v_native;
flat in ivec2 v_tpage;
flat in ivec2 v_clut;
flat in int v_depth;
flat in int v_raw;
flat in ivec4 v_limits;
flat in int v_semi;
flat in int v_dith;
flat in int v_persp;
flat in int v_cp;
flat in int v_twin;
flat in int v_filter;
flat in vec4 v_hd_src;
flat in int v_hd_mode;
in float v_3d;
out vec4 frag;
out vec4 blend_factor;
// VRAM reads wrap; a read outside the texture (a smaller bank) gives 0.
uint word_at(usampler2D s, int x, int y) {
  ivec2 p = ivec2(x & 1023, y & 511);
  if (any(greaterThanEqual(p, textureSize(s, 0)))) return 0u;
  return texelFetch(s, p, 0).r;
}
// The page position of a texel: wrapped to the page, then through the
// texture window or clamped to the primitive's limits.
ivec2 page_uv(int u, int v) {
  u &= 255;
  v &= 255;
  int mx = v_twin & 31, my = (v_twin >> 5) & 31, ox = (v_twin >> 10) & 31, oy = (v_twin >> 15) & 31;
  if (mx != 0 || my != 0) {
    u = (u & ~(mx * 8)) | ((ox & mx) * 8);
    v = (v & ~(my * 8)) | ((oy & my) * 8);
  } else {
    u = clamp(u, v_limits.x, v_limits.z);
    v = clamp(v, v_limits.y, v_limits.w);
  }
  return ivec2(u, v);
}
uint texel(int u, int v) {
  ivec2 w = page_uv(u, v);
  u = w.x;
  v = w.y;
  if (v_depth == 2) return word_at(u_vram, v_tpage.x + u, v_tpage.y + v);
  uint index;
  if (v_depth == 1)
    index = (word_at(u_vram, v_tpage.x + (u >> 1), v_tpage.y + v) >> uint(8 * (u & 1))) & 255u;
  else
    index = (word_at(u_vram, v_tpage.x + (u >> 2), v_tpage.y + v) >> uint(4 * (u & 3))) & 15u;
  // Rows from 512 on are the CLUT cache's.
  if (v_clut.y >= 512) return word_at(u_clut_cache, v_clut.x + int(index), v_clut.y - 512);
  return word_at(u_palette, v_clut.x + int(index), v_clut.y);
}
uint texel_at(ivec2 q) { return texel(q.x, q.y); }
vec3 k_of(uint t) { return vec3(float(t & 31u), float((t >> 5) & 31u), float((t >> 10) & 31u)); }
bool stp_of(uint t) { return (t & 0x8000u) != 0u; }
#if TW_FILTERS
// Bilinear with cut-out authority: the base texel decides transparency,
// transparent neighbours weigh nothing and the rest is renormalised.
vec3 filter_bilinear(vec2 c, uint base, out bool stp) {
  ivec2 b = ivec2(floor(c));
  vec2 off = fract(c) - 0.5;
  ivec2 d = ivec2(off.x >= 0.0 ? 1 : -1, off.y >= 0.0 ? 1 : -1);
  vec2 a = abs(off);
  uint t[4] = uint[4](base, texel_at(b + ivec2(d.x, 0)), texel_at(b + ivec2(0, d.y)), texel_at(b + d));
  float w[4] = float[4]((1.0 - a.x) * (1.0 - a.y), a.x * (1.0 - a.y), (1.0 - a.x) * a.y, a.x * a.y);
  vec3 sum = vec3(0.0);
  float ws = 0.0, sstp = 0.0;
  for (int i = 0; i < 4; ++i) {
    float wi = t[i] == 0u ? 0.0 : w[i];
    sum += wi * k_of(t[i]);
    sstp += wi * (stp_of(t[i]) ? 1.0 : 0.0);
    ws += wi;
  }
  stp = sstp >= 0.5 * ws;
  return ws > 0.0 ? sum / ws : k_of(base);
}
// Stable bilinear: up to 4 x 4 bilinear taps over the pixel's footprint,
// each counting only opaque texels with the base's STP bit.
vec3 filter_stable(vec2 c, vec2 dx, vec2 dy, uint base) {
  float lx = length(dx), ly = length(dy);
  if (lx > 8.0) dx *= 8.0 / lx;
  if (ly > 8.0) dy *= 8.0 / ly;
  int nx = clamp(int(ceil(lx)), 1, 4), ny = clamp(int(ceil(ly)), 1, 4);
  bool bstp = stp_of(base);
  vec3 sum = vec3(0.0);
  float ws = 0.0;
  for (int i = 0; i < nx; ++i)
    for (int j = 0; j < ny; ++j) {
      vec2 p = c + dx * ((float(i) + 0.5) / float(nx) - 0.5) + dy * ((float(j) + 0.5) / float(ny) - 0.5);
      vec2 q = p - 0.5;
      ivec2 f = ivec2(floor(q));
      vec2 fr = q - floor(q);
      for (int k = 0; k < 4; ++k) {
        ivec2 o = ivec2(k & 1, k >> 1);
        uint t = texel_at(f + o);
        if (t == 0u || stp_of(t) != bstp) continue;
        float w = (o.x == 1 ? fr.x : 1.0 - fr.x) * (o.y == 1 ? fr.y : 1.0 - fr.y);
        sum += w * k_of(t);
        ws += w;
      }
    }
  return ws < 0.00001 ? k_of(base) : sum / ws;
}
float yuv_distance(uint a, uint b) {
  vec3 d = (k_of(a) - k_of(b)) / 31.0;
  float y = 0.299 * d.r + 0.587 * d.g + 0.114 * d.b;
  float u = -0.169 * d.r - 0.331 * d.g + 0.5 * d.b;
  float v = 0.5 * d.r - 0.419 * d.g - 0.081 * d.b;
  return 48.0 * abs(y) + 7.0 * abs(u) + 6.0 * abs(v) + (((a == 0u) != (b == 0u)) ? 64.0 : 0.0);
}
// Edge-directed magnification: near an edge that runs through the corner the
// sample lies toward, the nearer of the side and vertical neighbours is
// blended in; elsewhere the nearest texel stays.
vec3 filter_edge(vec2 c, vec2 dx, vec2 dy, uint e) {
  vec2 fw = abs(dx) + abs(dy);
  if (fw.x >= 0.5 || fw.y >= 0.5) return k_of(e);
  ivec2 b = ivec2(floor(c));
  vec2 fr = c - floor(c);
  ivec2 sd = ivec2(fr.x >= 0.5 ? 1 : -1, fr.y >= 0.5 ? 1 : -1);
#define TW_N(x, y) texel_at(b + ivec2(x, y) * sd)
  uint B = TW_N(0, -1), C = TW_N(1, -1), D = TW_N(-1, 0), F = TW_N(1, 0), G = TW_N(-1, 1), H = TW_N(0, 1),
       I = TW_N(1, 1), F4 = TW_N(2, 0), I4 = TW_N(2, 1), H5 = TW_N(0, 2), I5 = TW_N(1, 2);
#undef TW_N
  if (e == F || e == H) return k_of(e);
  float we = yuv_distance(e, C) + yuv_distance(e, G) + yuv_distance(I, H5) + yuv_distance(I, F4) +
             4.0 * yuv_distance(H, F);
  float wi = yuv_distance(H, D) + yuv_distance(H, I5) + yuv_distance(F, I4) + yuv_distance(F, B) +
             4.0 * yuv_distance(e, I);
  if (!(we < wi)) return k_of(e);
  uint p = yuv_distance(e, F) <= yuv_distance(e, H) ? F : H;
  if (p == 0u) return k_of(e);
  float lx = sd.x > 0 ? fr.x : 1.0 - fr.x, ly = sd.y > 0 ? fr.y : 1.0 - fr.y;
  float a = clamp((lx + ly - 1.5) / max(fw.x + fw.y, 0.001) + 0.5, 0.0, 1.0);
  return mix(k_of(e), k_of(p), a);
}
// Texture level of detail: the mean of up to 64 texels over the pixel's
// footprint, anisotropic along the longer derivative up to u_aniso samples.
vec3 filter_lod(vec2 c, vec2 dx, vec2 dy, uint base, vec3 colour) {
  float lx = length(dx), ly = length(dy);
  float major = max(lx, ly), minor = max(min(lx, ly), 1.0);
  if (major <= 1.0) return colour;
  int n = clamp(int(ceil(major / minor)), 1, max(u_aniso, 1));
  vec2 along = lx >= ly ? dx : dy, across = lx >= ly ? dy : dx;
  float side = max(minor, major / float(n));
  int k = clamp(int(ceil(side)), 1, 8);
  while (k > 1 && n * k * k > 64) --k;
  vec2 ua = length(along) < 0.000001 ? vec2(1.0, 0.0) : normalize(along);
  vec2 ub = length(across) < 0.000001 ? vec2(0.0, 1.0) : normalize(across);
  if (length(along) < 0.000001 || length(across) < 0.000001) {
    ua = vec2(1.0, 0.0);
    ub = vec2(0.0, 1.0);
  }
  bool bstp = stp_of(base);
  vec3 sum = vec3(0.0);
  float count = 0.0;
  for (int t = 0; t < n; ++t) {
    vec2 centre = c + along * ((float(t) + 0.5) / float(n) - 0.5);
    for (int i = 0; i < k; ++i)
      for (int j = 0; j < k; ++j) {
        vec2 p = centre + ua * side * ((float(i) + 0.5) / float(k) - 0.5) +
                 ub * side * ((float(j) + 0.5) / float(k) - 0.5);
        uint tx = texel_at(ivec2(floor(p)));
        if (tx == 0u || stp_of(tx) != bstp) continue;
        sum += k_of(tx);
        count += 1.0;
      }
  }
  return count > 0.0 ? sum / count : colour;
}
#endif
void main() {
  vec2 uv = v_persp == 1 ? v_uvp : v_uv;
  ivec2 tuv = ivec2(floor(uv));
  // The continuous texture coordinate of the filters and the level of detail.
  vec2 uvf = uv;
  int exact = e_kind;
  ivec3 tint = ivec3(0);
  bool outside = false;
  ivec2 q = native_at(v_native);
  if (exact != 0) {
    ivec2 p = ivec2(floor(gl_FragCoord.xy));
    q = native_of(p);
    Span s = exact_span(p);
    outside = p.x < s.lx || p.x >= s.rx;
    int nl = p.y - s.a.p.y, dl = max(1, s.c.p.y - s.a.p.y);
    Vx e0 = s.upper == 1 ? s.a : s.b, e1 = s.upper == 1 ? s.b : s.c;
    int ns = p.y - e0.p.y, ds = max(1, e1.p.y - e0.p.y);
    vec2 ul = vec2(edge_lerp(s.a.uv.x, s.c.uv.x, nl, dl), edge_lerp(s.a.uv.y, s.c.uv.y, nl, dl));
    vec2 us = vec2(edge_lerp(e0.uv.x, e1.uv.x, ns, ds), edge_lerp(e0.uv.y, e1.uv.y, ns, ds));
    vec2 L = s.long_left == 1 ? ul : us, R = s.long_left == 1 ? us : ul;
    int den = s.rx == s.lx ? 1 : s.rx - s.lx, n = p.x - s.lx;
    // Texture coordinates as the console steps them: planes from the first
    // vertex, slopes in 20.12 fixed point, half a unit added, at the
    // sample's native position.
    tuv = uv_at(p);
    uvf = L + (R - L) * (float(n) / float(den));
    if (exact == 4) {
      tint = clamp(colour_at(p), 0, 255);
    } else {
      tint = ivec3(s.a.c);
    }
  }
  uint t;
  vec3 kf;
  bool stp;
#if TW_FILTERS
  // Derivatives before any fragment of the quad leaves.
  vec2 ddx = dFdx(uvf), ddy = dFdy(uvf);
  if (outside) discard;
  int fmode = v_filter & 15;
  if (v_hd_mode != 0) {
    // Replacement image: the texel's page position with its fraction mapped
    // into the image, nearest texel, clamped to its edges.
    ivec2 tp = ivec2(floor(uvf));
    vec2 pos = vec2(page_uv(tp.x, tp.y)) + fract(uvf);
    ivec2 size = textureSize(u_hd_texture, 0);
    vec2 at = (pos - v_hd_src.xy) / max(v_hd_src.zw, vec2(1.0)) * vec2(size);
    vec4 hd = texelFetch(u_hd_texture, clamp(ivec2(floor(at)), ivec2(0), size - 1), 0);
    if (v_hd_mode == 1) {
      t = texel(tp.x, tp.y);
      if (hd.a == 0.0 || t == 0u) discard;
      stp = stp_of(t);
    } else if (v_hd_mode == 2) {
      if (hd.a < 128.0 / 255.0) discard;
      stp = false;
    } else if (v_hd_mode == 4) {
      if (hd.a == 0.0) discard;
      stp = hd.a < 1.0;
    } else {
      stp = hd.a <= 242.0 / 255.0;
      if (hd == vec4(0.0) || (!stp && hd.rgb == vec3(0.0))) discard;
    }
    t = stp ? 0x8000u : 0u;
    kf = hd.rgb * 31.0;
  } else if (fmode == 1 || fmode == 2) {
    vec2 c = uvf + u_shift;
    t = texel_at(ivec2(floor(c)));
    if (t == 0u) discard;
    stp = stp_of(t);
    kf = fmode == 1 ? filter_bilinear(c, t, stp) : filter_stable(c, ddx, ddy, t);
  } else {
    t = fmode == 3 ? texel_at(ivec2(floor(uvf))) : texel(tuv.x, tuv.y);
    if (t == 0u) discard;
    stp = stp_of(t);
    kf = fmode == 3 ? filter_edge(uvf, ddx, ddy, t) : k_of(t);
  }
  if ((v_filter & 16) != 0 && v_hd_mode == 0) kf = filter_lod(uvf, ddx, ddy, t, kf);
#else
  if (outside) discard;
  t = texel(tuv.x, tuv.y);
  if (t == 0u) discard;
  stp = stp_of(t);
  kf = k_of(t);
#endif
  bool semi = v_semi != 0 && stp;
  if (u_bcls != 0) {
    if (u_bcls == 1 && !(v_3d > 0.5 || (stp && (v_semi == 2 || v_semi == 4)))) discard;
    if (u_bcls == 2 && semi) discard;
    frag = vec4(0.0);
    blend_factor = vec4(0.0);
    return;
  }
  if (u_semipass == 1 && stp) discard;
  if (u_semipass == 2 && !stp) discard;
  ivec3 k = clamp(ivec3(floor(kf + 0.5)), 0, 31);
  if (v_raw == 0) {
    vec3 c = v_cp == 1 ? v_colp : v_col;
    // Texel x colour / 128 per channel, the colour in 8 bits, dithered at
    // the native pixel before the cut to 5 bits.
    if (exact == 0) tint = clamp(ivec3(floor(c * 255.0 + 0.5)), 0, 255);
    if (u_dither != 0 && v_dith != 0)
      k = clamp(((k * tint) >> 4) + ivec3(dither_at(dither_pos(q))), 0, 255) >> 3;
    else
      k = min((k * tint) >> 7, ivec3(31));
  }
  vec3 rgb = basis(k);
  float dst = 0.0;
  if (u_semimode == 4 && semi) {
    dst = v_semi == 1 ? 0.5 : 1.0;
    if (v_semi == 1) rgb *= 0.5;
    else if (v_semi == 4) rgb *= 0.25;
  }
  frag = vec4(rgb, (stp || u_maskset != 0) ? 1.0 : 0.0);
  blend_factor = vec4(0.0, 0.0, 0.0, dst);
}
)";

// Builds one variant of the textured program; filters is pasted as the value of TW_FILTERS, so it
// must be something #if can evaluate. With 0 the body ignores v_filter and v_hd_mode, samples the
// nearest texel, and discards it when its word is 0. With 1 it takes dFdx and dFdy before the span
// discard, as derivatives become undefined in a quad once a fragment has left. In both, u_semipass
// 1 keeps texels with bit 15 clear and 2 those with it set, and blend_factor.a is 0 except for
// semi-transparent texels under u_semimode 4.
std::string tex_fragment(const char* filters) {
  // The order of the pieces is fixed by GLSL: #version has to come first, #extension ahead of any
  // ordinary code, and TW_FILTERS before the body's #if reads it. The extension is only enabled,
  // not required, so a driver without it gives a warning and the body compiles its #else branch in
  // floats instead of doubles. The newline after filters ends the #define; without it the first
  // line of the body, a uniform declaration, would become part of the macro. The explicit
  // std::string starts the chain, since two char pointers cannot be added.
  return std::string("#version 330 core\n#extension GL_ARB_gpu_shader_fp64 : enable\n#define TW_FILTERS ") + filters +
         "\n" + kTexFragmentBody;
}
// Both strings are built during static initialisation, before kTexFragment and
// kTexFragmentFiltered below take c_str() from them. Moving those pointers above this line would
// read strings not yet constructed. The pointers borrow the buffers, so the strings have to stay
// unmodified and at namespace scope; locals would leave them dangling. The other shader pointers
// refer to string literals and are ready before any dynamic initialisation, but these two may
// still be null until the initialisers here have run, so a static initialiser in another source
// file must not rely on them.
const std::string kTexPlain = tex_fragment("0"), kTexFiltered = tex_fragment("1");

}  // namespace

// Nearest sampling only: the program of unfiltered batches, quick to build
// and to run on software GL drivers.
const char* const kTexFragment = kTexPlain.c_str();
// Texture filters, level of detail and replacement images.
const char* const kTexFragmentFiltered = kTexFiltered.c_str();

// Native 16-bit words into a target at any scale: the fragment's native
// pixel is fragment / u_src_div + u_src_off.
const char* const kCopyVertex = R"(#version 330 core
layout(location = 0) in vec2 a_pos;
uniform float u_shift;
void main() {
  gl_Position = vec4((a_pos.x + u_shift) / 512.0 - 1.0, (a_pos.y + u_shift) / 256.0 - 1.0, 0.0, 1.0);
}
)";

// Each block of u_src_div x u_src_div target pixels repeats one native word: at divisor 4 and
// offset 64, target x 1023 gives 255 + 64 = 319. The masks then wrap the address at 1024 x 512,
// and a negative offset wraps too, as -1 & 1023 is 1023. The divisor has to be at least 1.
// u_stp_pass 1 keeps words with bit 15 clear and 2 those with it set, so the two passes together
// write each pixel once; 0 writes all. A zero word is copied as black, not skipped. The colour
// scale must match basis().
const char* const kCopyFragment = R"(#version 330 core
uniform usampler2D u_src;
uniform int u_stp_pass;
uniform int u_maskset;
uniform int u_src_div;
uniform ivec2 u_src_off;
uniform int u_accurate;
out vec4 frag;
void main() {
  ivec2 p = ivec2(gl_FragCoord.xy) / u_src_div + u_src_off;
  uint t = texelFetch(u_src, ivec2(p.x & 1023, p.y & 511), 0).r;
  bool stp = (t & 0x8000u) != 0u;
  if (u_stp_pass == 1 && stp) discard;
  if (u_stp_pass == 2 && !stp) discard;
  ivec3 k = ivec3(int(t & 31u), int((t >> 5) & 31u), int((t >> 10) & 31u));
  vec3 rgb = u_accurate != 0 ? vec3(k) * (8.0 / 255.0) : vec3(k) / 31.0;
  frag = vec4(rgb, (stp || u_maskset != 0) ? 1.0 : 0.0);
}
)";

// One full-screen triangle from the vertex index alone.
const char* const kFullVertex = R"(#version 330 core
void main() {
  vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
  gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
}
)";

// Each output pixel reads one texel, the lowest-coordinate corner of its u_scale x u_scale block:
// at scale 4, pixel (10, 5) reads (40, 20). Averaging the block could make colours no texel holds.
// Both colour scales come back to the same k: 10 is stored as 80 / 255 or 10 / 31, which round to
// 80 and 82, and either shifted right by 3 is 10. Red sits in the low bits, so k = (1, 2, 3) packs
// to 1 + 64 + 3072 = 3137, plus 32768 when alpha is at least 0.5.
const char* const kDownsampleFragment = R"(#version 330 core
uniform sampler2D u_hr;
uniform int u_scale;
out uint o_pix;
void main() {
  vec4 c = texelFetch(u_hr, ivec2(gl_FragCoord.xy) * u_scale, 0);
  uvec3 k = uvec3(floor(c.rgb * 255.0 + 0.5)) >> 3u;
  o_pix = k.r | (k.g << 5u) | (k.b << 10u) | (c.a >= 0.5 ? 0x8000u : 0u);
}
)";

// Selects pixels by the mask bit of another surface: a fragment survives where the source alpha is
// at least 0.5, the threshold kDownsampleFragment uses for bit 15. The colour written is zero
// whatever the source holds, so only the choice of pixels carries over. u_off moves the source:
// with (100, 20), fragment (103, 25) reads source texel (3, 5). The offset counts target pixels
// and no scale is applied, so source and target need the same scale. Nothing wraps or clamps, and
// texelFetch outside the source is undefined, so the drawn area has to stay within the shifted
// source.
const char* const kTileCopyFragment = R"(#version 330 core
uniform sampler2D u_src;
uniform ivec2 u_off;
out vec4 frag;
void main() {
  vec4 c = texelFetch(u_src, ivec2(gl_FragCoord.xy) - u_off, 0);
  if (c.a < 0.5) discard;
  frag = vec4(0.0);
}
)";

}  // namespace glr
