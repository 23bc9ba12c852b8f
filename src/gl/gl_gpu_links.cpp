// Hands the GPU command processor below this renderer its entry points
// (gpu/gpu_gl_links.h).
#include "gl/gl_renderer.h"
#include "gpu/gpu_gl_links.h"

void gl_attach_gpu(void) {
  psx_gpu_gl_links = PsxGpuGlLinks{gl_get_ops_table,
                                   gl_vram_authoritative,
                                   gl_set_wide_oversize,
                                   gl_color_perspective_requested,
                                   gl_projected_draws_available,
                                   gl_draw_projected_polygon,
                                   gl_view_grid_requested,
                                   gl_submit_view_triangle};
}
