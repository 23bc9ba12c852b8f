// Hands the GPU command processor below this renderer its entry points
// (gpu/gpu_gl_links.h).
#include "gl/gl_coherence.h"
#include "gl/gl_renderer.h"
#include "gl/gl_settings.h"
#include "gl/render_pass_service.h"
#include "gpu/display.h"
#include "gpu/gpu.h"
#include "gpu/gpu_gl_links.h"
#include "gpu/renderer.h"
#include "gpu/sw_raster.h"
#include "gte/widescreen.h"

void gl_attach_gpu(void) {
  gl_hd_install_links();
  // The CPU copy of VRAM is kept by the software rasteriser; the display
  // comes from the GPU. Netplay is never active here (no session library).
  GlGpuServices s;
  s.software = renderer_software_ops();
  s.set_authoritative = sw_raster_set_authoritative;
  s.is_authoritative = sw_raster_is_authoritative;
  s.display_is_24bit = psx_gpu_display_is_24bit;
  s.clear_display24_edge = psx_gpu_clear_display24_edge;
  s.display_info = ws_get_display_info;
  gl_set_gpu_services(&s);
  psx_gpu_gl_links = PsxGpuGlLinks{gl_get_ops_table,
                                   gl_vram_authoritative,
                                   gl_set_wide_oversize,
                                   gl_color_perspective_requested,
                                   gl_projected_draws_available,
                                   gl_draw_projected_polygon,
                                   gl_view_grid_requested,
                                   gl_submit_view_triangle,
                                   select_texture_bank};
  render_pass_service_attach();
}
