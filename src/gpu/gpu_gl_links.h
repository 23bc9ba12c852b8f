// The OpenGL renderer sits above the GPU command processor: its operations
// table, its VRAM authority and the precise-vertex draws of the widescreen
// adjustments reach it through these links, which gl_init fills once the
// pipeline is ready (gl_attach_gpu). Until then there is no GL table, the
// CPU copy of VRAM is authoritative, nothing is requested of GL and no
// texture bank can be selected.
#pragma once
#include <cstdint>

struct RendererOps;
struct PgxpViewRecord;

struct PsxGpuGlLinks {
  const RendererOps* (*get_ops_table)(void);
  int (*vram_authoritative)(void);
  void (*set_wide_oversize)(int32_t flag);
  int (*color_perspective_requested)(void);
  int (*projected_draws_available)(void);
  void (*draw_projected_polygon)(const double v0[8], const double v1[8], const double v2[8], uint32_t texpage,
                                 uint32_t clut_x, uint32_t clut_y, int32_t raw_texture, int32_t blend_mode,
                                 int32_t texture_correction);
  int (*view_grid_requested)(void);
  // The view-space records of the next triangle's vertices, with their
  // drawn positions (draw offset applied).
  void (*submit_view_triangle)(const PgxpViewRecord* v0, const PgxpViewRecord* v1, const PgxpViewRecord* v2,
                               const int32_t xs[3], const int32_t ys[3]);
  // Samples the next primitive from a mod's texture bank (0: from VRAM
  // again); nonzero when the renderer switched.
  int (*select_texture_bank)(uint32_t bank);
};

extern PsxGpuGlLinks psx_gpu_gl_links;
