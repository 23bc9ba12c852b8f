// Precise textured polygons of the OpenGL renderer: per-primitive precision
// overrides (sub-pixel positions, perspective weights, floating texture
// coordinates), the sampling bounds of a triangle, projected polygons clipped
// in homogeneous space, and the GL textures of HD replacements.
#pragma once
#include <cstddef>
#include <cstdint>

#include "gl/gl_internal.h"
#include "gpu/uv_bounds.h"

namespace glr {

// Set by the caller for one primitive and cleared after it.
struct PreciseOverrides {
  int pos = 0;  // x, y: sub-pixel positions (native pixels)
  float x[3] = {0, 0, 0}, y[3] = {0, 0, 0};
  int fixed = 0;  // fx, fy: the same positions as the GPU gave them (16.16)
  int32_t fx[3] = {0, 0, 0}, fy[3] = {0, 0, 0};
  int persp = 0;  // q: perspective weights
  float q[3] = {0, 0, 0};
  int uv = 0;  // u, v: texture coordinates as floats
  float u[3] = {0, 0, 0}, v[3] = {0, 0, 0};
};
extern PreciseOverrides precise;
void precise_clear(void);

// Inclusive sampling bounds of a primitive (0..255 per axis).
struct UvClamp {
  int umin = 0, vmin = 0, umax = 255, vmax = 255;
};

// Sampling bounds of a triangle drawn without given bounds. Without
// perspective, the last texel of an axis that grows along x or y is not
// sampled, and a falling axis moves its coordinates up by one (us, vs are
// adjusted) so that it samples the same texels as the console.
UvClamp gl_triangle_uv_clamp(const int32_t xs[3], const int32_t ys[3], int32_t us[3],
                             int32_t vs[3], bool perspective);

// The rectangle one native pixel wide of a line at scales of 2 and more:
// six corners of two triangles, corner_of[i] 0 for the first end point's
// colour, 1 for the second's.
void thick_line_quad(int32_t x0, int32_t y0, int32_t x1, int32_t y1, float out_x[6],
                     float out_y[6], int corner_of[6]);

// Clips a polygon of homogeneous vertices (X, Y, W, U, V, R, G, B) against
// W >= 1 and the bounds left <= X/W <= right, top <= Y/W <= bottom; returns
// the vertex count left (0..max_out).
int gl_clip_projected(const double (*in)[8], int n, double (*out)[8], int max_out, double left,
                      double right, double top, double bottom);

// One textured triangle with the current draw state, the blend (-1 opaque,
// else 0..3), colours as 8-bit channels and an optional sampling bound; the
// precision overrides apply.
void gl_draw_textured_polygon(const int32_t xs[3], const int32_t ys[3], const int32_t us[3],
                              const int32_t vs[3], const float (*col)[3], uint16_t texpage,
                              uint16_t clut_x, uint16_t clut_y, int raw, int blend,
                              const UvClamp* clamp);

// GL textures of HD replacements: 256 entries within 128 MiB, least recently
// used evicted first.
struct HdCacheStats {
  uint64_t uploads = 0, evictions = 0, applied = 0;
  uint64_t bytes = 0;
  int entries = 0;
};
// The texture of a replacement (key, generation), made from RGBA pixels when
// missing; 0 when it cannot be had (the primitive is drawn from VRAM).
GLuint hd_gl_texture_for(uint64_t key, uint64_t generation, const uint8_t* rgba, int width,
                         int height, size_t stride, int source_w, int source_h);
// 1 when the replacement's texture is held.
int hd_gl_texture_held(uint64_t key, uint64_t generation);
// The held texture's size (1) or 0; the texture, marked most recently used,
// or 0; the entry dropped.
int hd_gl_cache_find(uint64_t key, uint64_t generation, int* width, int* height);
GLuint hd_gl_cache_touch(uint64_t key, uint64_t generation);
void hd_gl_cache_drop(uint64_t key, uint64_t generation);
HdCacheStats hd_gl_cache_stats(void);
// Deletes every texture (GL context current) or forgets them (context gone).
void hd_gl_cache_clear(bool context_alive);
// In HD texture mode: asks the HD session for the replacement of a textured
// draw sampling the texels b and, when its texture can be had, points the n
// vertices at it (g.hd_texture is the draw's replacement texture, 0 for none).
void hd_prepare_draw(TexVertex* v, int n, uint16_t texpage, uint16_t clut_x, uint16_t clut_y,
                     const UvBounds& b);

}  // namespace glr
