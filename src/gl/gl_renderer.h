// OpenGL renderer entry points used by the GPU's renderer front. This build
// carries no OpenGL renderer: there is no operations table to hand out, and
// the front keeps (or falls back to) the software rasteriser, saying so once
// on the standard output. The per-triangle requests below answer "no" and
// the submissions are dropped, so the GPU's callers take their software path.
#pragma once
#include <cstdint>

struct RendererOps;
struct PgxpViewRecord;

extern "C" {
// The OpenGL operations table to use (the render-thread proxy table while the
// render thread runs, else the direct table); null when OpenGL is unavailable.
const RendererOps* gl_get_ops_table(void);
// 1 when the renderer's VRAM copy is authoritative (the emulation thread's
// copy may be stale); without an OpenGL renderer, 0.
int gl_vram_authoritative(void);

// The next triangle is an over-sized native-wide triangle drawn from its
// precise vertices (1) or not (0).
void gl_set_wide_oversize(int32_t flag);
// Whether the renderer wants perspective-correct colour weights per triangle.
int gl_color_perspective_requested(void);
// 1 when gl_draw_projected_polygon can be taken now.
int gl_projected_draws_available(void);
// A textured triangle from homogeneous vertices: each vertex is eight doubles
// (X + W*offset x, Y + W*offset y, W, u, v, r, g, b with colours in 0..1).
void gl_draw_projected_polygon(const double v0[8], const double v1[8], const double v2[8],
                               uint32_t texpage, uint32_t clut_x, uint32_t clut_y, int32_t raw_texture,
                               int32_t blend_mode, int32_t texture_correction);
// Whether the renderer wants the view-space vertex grid to exist.
int gl_view_grid_requested(void);
// The three view-space vertex records of the next triangle.
void gl_submit_view_triangle(const PgxpViewRecord* v0, const PgxpViewRecord* v1, const PgxpViewRecord* v2);
}
