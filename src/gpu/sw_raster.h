// Software rasteriser: draws the GPU's primitives into VRAM on the CPU, with
// an optional high-resolution shadow VRAM (internal scale 2..4). It fills the
// software renderer table and is also driven directly by the OpenGL renderer
// to keep its CPU copy of VRAM exact.
#pragma once
#include <cstdint>

extern "C" {
void sw_raster_init(uint16_t* vram);
void sw_raster_set_vram(uint16_t* vram);
void sw_raster_set_scale(int32_t scale);
int32_t sw_raster_get_scale(void);
int32_t sw_raster_set_authoritative(int32_t on);
int32_t sw_raster_is_authoritative(void);
void sw_raster_set_texture_filter(int32_t on);
int32_t sw_raster_get_texture_filter(void);
void sw_raster_set_semi_transparency(int32_t enable, int32_t mode);
void sw_raster_set_mask(int32_t set_on_draw, int32_t check);
void sw_raster_set_texture_window(uint32_t word);
void sw_raster_set_sprite_color(uint32_t r, uint32_t g, uint32_t b, int32_t raw);
// Dithering of gouraud-shaded polygons and lines (GP0(E1h) bit 9).
void sw_raster_set_dither(int32_t enable);
// The GP0 colour words (0xBBGGRR) of the next shaded triangle's vertices, or
// of a shaded line's two ends (c2 unused): that primitive is shaded from
// these 8-bit channels rather than from its 15-bit colours.
// GP0(01h): the CLUT cache is emptied (the next textured primitive loads
// its CLUT from VRAM again).
void sw_raster_clear_texture_cache(void);
void sw_raster_set_shade_colors(uint32_t c0, uint32_t c1, uint32_t c2);
void sw_raster_set_precise_vertices(int32_t enable, int32_t x0, int32_t y0, int32_t x1,
                                    int32_t y1, int32_t x2, int32_t y2);
void sw_raster_set_texture_perspective(int32_t enable, float w0, float w1, float w2);
int32_t sw_raster_perspective_count(void);
void sw_raster_set_draw_area(int32_t left, int32_t top, int32_t right, int32_t bottom);
void sw_raster_get_draw_area(int32_t* left, int32_t* top, int32_t* right, int32_t* bottom);
void sw_raster_set_draw_offset(int32_t x, int32_t y);

void sw_raster_fill_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t color);
void sw_raster_copy_rect(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h);
void sw_raster_poke(int32_t x, int32_t y, uint16_t value);
uint16_t sw_raster_vram_read(int32_t x, int32_t y);
void sw_raster_upload(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* pixels);
void sw_raster_vram_transfer_out(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t* out);
int32_t sw_raster_render_display(uint32_t* out, int32_t stride, int32_t x, int32_t y, int32_t w,
                                 int32_t h);
int32_t sw_raster_render_display_hires(uint32_t* out, int32_t stride, int32_t x, int32_t y,
                                       int32_t w, int32_t h);

void sw_raster_draw_triangle_flat(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2,
                                  int32_t y2, uint16_t color);
void sw_raster_draw_triangle_shaded(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1,
                                    uint16_t c1, int32_t x2, int32_t y2, uint16_t c2);
void sw_raster_draw_triangle_textured(int32_t x0, int32_t y0, int32_t u0, int32_t v0, int32_t x1,
                                      int32_t y1, int32_t u1, int32_t v1, int32_t x2, int32_t y2,
                                      int32_t u2, int32_t v2, uint16_t clut_x, uint16_t clut_y,
                                      uint16_t texpage);
void sw_raster_draw_triangle_shaded_textured(int32_t x0, int32_t y0, int32_t u0, int32_t v0,
                                             uint32_t c0, int32_t x1, int32_t y1, int32_t u1,
                                             int32_t v1, uint32_t c1, int32_t x2, int32_t y2,
                                             int32_t u2, int32_t v2, uint32_t c2, uint16_t clut_x,
                                             uint16_t clut_y, uint16_t texpage, int32_t raw);
void sw_raster_draw_rect_flat(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t color);
void sw_raster_draw_sprite(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v,
                           uint16_t clut_x, uint16_t clut_y, uint16_t texpage);
void sw_raster_draw_sprite_scaled(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0,
                                  int32_t v0, int32_t u1, int32_t v1, uint16_t clut_x,
                                  uint16_t clut_y, uint16_t texpage);
void sw_raster_draw_line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint16_t color);
void sw_raster_draw_line_shaded(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1,
                                uint16_t c1);
}

// Wide surfaces of the native-wide picture (renderer table slots 33-40).
extern "C" {
void sw_raster_set_wide_size(int32_t width, int32_t margin);
void sw_raster_set_wide_display(int32_t enable, int32_t shift, int32_t lclip, int32_t rclip);
void sw_raster_select_wide(int32_t key);
void sw_raster_deselect_wide(void);
void sw_raster_wide_fill_rows(int32_t key, int32_t row, int32_t count, uint16_t color);
void sw_raster_wide_fill_margins(int32_t key, int32_t row, int32_t count, uint16_t color,
                                 int32_t sides);
int32_t sw_raster_render_wide_display(uint32_t* out, int32_t stride, int32_t key, int32_t row,
                                      int32_t count);
int32_t sw_raster_wide_dump_full(uint32_t* out, int32_t capacity, uint32_t* width,
                                 uint32_t* height, int32_t key);
// Surface for a key: found, else allocated in a free slot; null when W <= 0,
// all four slots hold other keys or the allocation fails.
uint16_t* sw_raster_wide_surface(int32_t key);
// Backdrop stretch of classified primitives (debug server): switch and
// percent (0: stretch the 4:3 picture to the whole surface width).
void sw_raster_set_backdrop_stretch(int32_t on, int32_t percent);
void sw_raster_get_backdrop_stretch(int32_t* on, int32_t* percent);
}
