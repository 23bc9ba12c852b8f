// Hands the HD texture session below this renderer what it needs of it: the
// HD texture mode, dropping the replacement textures, parking the render
// thread and the texture bank look-up; and the direct table's HD event slot.
#include "gl/gl_coherence.h"
#include "gl/gl_renderer.h"
#include "gl/gl_rt.h"
#include "gl/gl_settings.h"
#include "hd/hd_textures.h"

void gl_hd_install_links(void) {
  const HdRendererLinks links{set_hd_texture_mode, clear_hd_texture_cache, gl_sync_for_read,
                              gl_hd_texture_bank_find};
  hd_set_renderer_links(&links);
}

void gl_op_hd_texture_event(int32_t type, int32_t x, int32_t y, int32_t w, int32_t h, int32_t src_x,
                            int32_t src_y) {
  gl_run_hd_texture_event(type, x, y, w, h, src_x, src_y);
}
