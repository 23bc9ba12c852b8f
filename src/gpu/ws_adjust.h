// Primitive geometry adjustments for widescreen and precise vertices. The GP0
// executor calls them on a decoded drawing command (screen coordinates with
// the draw offset applied) before the renderer draws it; each is a no-op
// unless its widescreen mode or precision switch applies.
#pragma once
#include <cstdint>

extern "C" {
int32_t psx_gpu_ws_squash_sprite(int32_t* x, int32_t* y, int32_t size, int32_t* h);
int psx_gpu_ws_squash_rect(int32_t* x, int32_t* y, int32_t* w, int32_t* h);
int psx_gpu_ws_squash_polygon(int32_t* xs, int32_t* ys, int count);
void psx_gpu_ws_squash_quad(int32_t* xs, int32_t* ys);
void psx_gpu_ws_squash_region(int32_t* xs);
int psx_gpu_ws_scale_tagged_quad(int32_t* xs, int32_t* ys);
int32_t psx_gpu_ws_hud_shift(int32_t min_x, int32_t width);
void psx_gpu_ws_shift_polygon(int32_t* xs, int count);
void psx_gpu_ws_widen_fullscreen_rect(int32_t* x, int32_t y, int32_t* w, int32_t h);
void psx_gpu_ws_stretch_backdrop_quad(int32_t* xs, const int32_t* ys);
int psx_gpu_ws_outside_draw_area(const int32_t* xs, const int32_t* ys, int count);
int32_t psx_gpu_ws_draw_area_extra(void);
// Scroll-window extents for the current packet: left and right room in
// pixels, then three words of the layer record (zero without a window).
void psx_gpu_ws_scroll_extents(int32_t out[5]);
int psx_gpu_ws_oversize_culled(const int32_t* xs, const int32_t* ys, int a, int b);
// Precise (16.16) positions of a triangle's three vertex words (their
// indexes in the command) for the renderer; xs, ys are the screen positions.
void psx_gpu_prepare_pgxp_triangle(int i0, int i1, int i2, const int32_t* xs, const int32_t* ys);
void psx_gpu_prepare_texture_perspective(int i0, int i1, int i2);
// Textured polygon whose precise homogeneous vertices reach past the near
// plane or the 11-bit coordinate range: drawn with perspective through the
// OpenGL renderer (1) or left to the normal path (0).
int psx_gpu_draw_precise_oversize(void);
int psx_gpu_ws_hud_anchor_x(int32_t* out);
double psx_gpu_ws_ui_size_factor(void);
int32_t psx_gpu_ws_squash_x(int32_t x, int32_t anchor, double factor);
int32_t psx_gpu_ws_duplicate_offset(void);
// Duplicate pass of a split-screen UI item: -1 normally, 0 or 1 per half.
void psx_gpu_ws_set_duplicate_pass(int32_t pass);

// Counters read by the diagnostics.
typedef struct {
  uint64_t projection_corrected;
  uint64_t persp_attempts, persp_ok, persp_texture_off, persp_no_packet, persp_lookup_failed;
  uint64_t ui_group_squashes;
} PsxGpuAdjustCounters;
void psx_gpu_ws_adjust_counters(PsxGpuAdjustCounters* out);
void psx_gpu_ws_adjust_counters_reset(void);
void psx_gpu_ws_reset_projection_corrected(void);
}
