/*
 * Answers every query with null or 0 and discards submitted draws and state.
 */
#include "gl/gl_renderer.h"

extern "C" {
// Null makes gl_render_thread_start return 0 before it allocates the thread's VRAM copy.
const RendererOps* gl_get_ops_table(void) { return nullptr; }
int gl_vram_authoritative(void) { return 0; }

void gl_set_wide_oversize(int32_t) {}
int gl_color_perspective_requested(void) { return 0; }
// Matches gl_draw_projected_polygon below, which drops its triangle.
int gl_projected_draws_available(void) { return 0; }
void gl_draw_projected_polygon(const double*, const double*, const double*, uint32_t, uint32_t, uint32_t, int32_t,
                               int32_t, int32_t) {}
int gl_view_grid_requested(void) { return 0; }
void gl_submit_view_triangle(const PgxpViewRecord*, const PgxpViewRecord*, const PgxpViewRecord*) {}
}
