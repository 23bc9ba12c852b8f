// Renderer operations table and the front functions through which the GPU
// command processor reaches the active renderer. Coordinates are absolute
// VRAM pixels (draw offset already added); 15-bit colours are VRAM pixel
// values, 24-bit colours GP0 colour words.
#pragma once
#include <cstdint>

extern "C" {

// 45 pointer-sized slots: the name, then 44 operations in this fixed order.
// Slots marked optional may be null; the front skips them.
struct RendererOps {
  // Shown in the log when OpenGL is selected; a null name is printed as an empty string there.
  const char* name;
  // Receives the VRAM that later operations work on. The software renderer keeps the pointer, so
  // the memory must outlive its use.
  void (*init)(uint16_t* vram);
  void (*set_scale)(int32_t scale);
  // Returns the scale in effect, which may differ from the request: the software renderer limits
  // it to 1..4 and falls back to 1 if memory runs out.
  int32_t (*get_scale)(void);
  void (*set_texture_filter)(int32_t on);
  // Returns the effective setting, which can be off although filtering was requested.
  int32_t (*get_texture_filter)(void);
  // The mode is passed separately from the enable flag; the software renderer uses its low two
  // bits.
  void (*set_semi_transparency)(int32_t enable, int32_t mode);
  // The first flag sets bit 15 on written pixels, the second protects pixels that already have it.
  void (*set_mask)(int32_t set_on_draw, int32_t check);
  // Packs four 5-bit fields from bit 0 up: mask x, mask y, offset x, offset y.
  void (*set_texture_window)(uint32_t word);
  void (*set_sprite_color)(uint32_t r, uint32_t g, uint32_t b, int32_t raw);
  void (*set_precise_vertices)(int32_t enable, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                               int32_t x2, int32_t y2);  // optional, 16.16
  // One weight per vertex, in the order of the draw call. The software renderer requires all three
  // to be above zero.
  void (*set_texture_perspective)(int32_t enable, float w0, float w1, float w2);  // optional
  void (*set_dither)(int32_t enable);                                               // optional
  // Unlike the draw slots, the software version ignores the draw area, the mask settings and
  // blending.
  void (*fill_rect)(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t color);
  // Source corner first, then destination corner, then the size shared by both.
  void (*copy_rect)(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h);
  void (*draw_triangle_flat)(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2,
                             int32_t y2, uint16_t color);
  void (*draw_triangle_shaded)(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1,
                               uint16_t c1, int32_t x2, int32_t y2, uint16_t c2);
  // Each vertex is position then texture coordinate; the CLUT position and texture page follow
  // once for the whole triangle.
  void (*draw_triangle_textured)(int32_t x0, int32_t y0, int32_t u0, int32_t v0, int32_t x1,
                                 int32_t y1, int32_t u1, int32_t v1, int32_t x2, int32_t y2,
                                 int32_t u2, int32_t v2, uint16_t clut_x, uint16_t clut_y,
                                 uint16_t texpage);
  void (*draw_triangle_shaded_textured)(int32_t x0, int32_t y0, int32_t u0, int32_t v0,
                                        uint32_t c0, int32_t x1, int32_t y1, int32_t u1,
                                        int32_t v1, uint32_t c1, int32_t x2, int32_t y2,
                                        int32_t u2, int32_t v2, uint32_t c2, uint16_t clut_x,
                                        uint16_t clut_y, uint16_t texpage, int32_t raw);
  void (*draw_rect_flat)(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t color);
  void (*draw_sprite)(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v,
                      uint16_t clut_x, uint16_t clut_y, uint16_t texpage);
  // Takes two texture corners, so the texture area may be stretched or shrunk to w by h.
  void (*draw_sprite_scaled)(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0, int32_t v0,
                             int32_t u1, int32_t v1, uint16_t clut_x, uint16_t clut_y,
                             uint16_t texpage);
  void (*draw_line)(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint16_t color);
  void (*draw_line_shaded)(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1,
                           uint16_t c1);
  // The stride is in bytes. The result is the number of pixels written, or 0 if nothing was.
  int32_t (*render_display)(uint32_t* out, int32_t stride, int32_t x, int32_t y, int32_t w,
                            int32_t h);
  // The output grows by the scale in both directions: 320 by 240 at scale 2 needs room for 640 by
  // 480 pixels.
  int32_t (*render_display_hires)(uint32_t* out, int32_t stride, int32_t x, int32_t y, int32_t w,
                                  int32_t h);
  void (*poke)(int32_t x, int32_t y, uint16_t value);
  uint16_t (*vram_read)(int32_t x, int32_t y);
  // Pixels are tightly packed, w to a row, with no stride.
  void (*upload)(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* pixels);
  void (*vram_transfer_out)(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t* out);
  // Edges are inclusive: the full area is 0, 0, 1023, 511.
  void (*set_draw_area)(int32_t left, int32_t top, int32_t right, int32_t bottom);
  // The software version skips null pointers, so a caller may ask it for some edges only.
  void (*get_draw_area)(int32_t* left, int32_t* top, int32_t* right, int32_t* bottom);
  // The software version ignores this, because coordinates already include the offset.
  void (*set_draw_offset)(int32_t x, int32_t y);
  void (*set_wide_size)(int32_t width, int32_t margin);                                  // optional
  void (*set_wide_display)(int32_t enable, int32_t shift, int32_t lclip, int32_t rclip);  // optional
  void (*select_wide)(int32_t key);                                                      // optional
  void (*deselect_wide)(void);                                                           // optional
  void (*wide_fill_rows)(int32_t key, int32_t row, int32_t count, uint16_t color);       // optional
  void (*wide_fill_margins)(int32_t key, int32_t row, int32_t count, uint16_t color,
                            int32_t sides);  // optional
  // Its presence is what renderer_has_wide_display reports.
  int32_t (*render_wide_display)(uint32_t* out, int32_t stride, int32_t key, int32_t row,
                                 int32_t count);  // optional
  int32_t (*wide_dump_full)(uint32_t* out, int32_t capacity, uint32_t* width, uint32_t* height,
                            int32_t key);  // optional
  void (*set_color_perspective)(int32_t enable, float w0, float w1, float w2);  // optional
  // When set, it takes over delivery of HD events. For a copy, a and b are the destination, c and
  // d the size, e and f the source; the other kinds pass 0 for e and f.
  void (*hd_texture_event)(int32_t kind, int32_t a, int32_t b, int32_t c, int32_t d, int32_t e,
                           int32_t f);  // optional
  // Called with 1 before an upload and 0 after it.
  void (*hd_upload)(int32_t flag);      // optional
  // GP0 colour words of the next shaded triangle's vertices or shaded
  // line's ends (c2 unused), ahead of its draw call.
  void (*set_shade_colors)(uint32_t c0, uint32_t c1, uint32_t c2);  // optional
  // GP0(01h): the CLUT cache is emptied (the next textured primitive loads
  // its CLUT from VRAM again).
  void (*clear_texture_cache)(void);  // optional
};

// Renderer type codes.
enum { RENDERER_SOFTWARE = 0, RENDERER_OPENGL = 1, RENDERER_VULKAN = 2 };

// Takes one of the type codes above. Falls back to software if the choice is unavailable, so check
// renderer_active_type for the outcome.
void renderer_select(int type);
// Reports the renderer really in use, not the one asked for.
int renderer_active_type(void);
// Has an effect only while OpenGL is the active type.
void renderer_refresh_gl_ops(void);
// Test and tooling hook: makes a table active with the given type code.
void renderer_use_table(const RendererOps* ops, int type);
// Points to a static table, so the result is not null and must not be freed.
const RendererOps* renderer_software_ops(void);
// Returns null in this build.
const RendererOps* renderer_vk_ops(void);

// Call after renderer_select, as it initialises the table that is active at that moment.
void renderer_init(uint16_t* vram);
void renderer_set_scale(int32_t scale);
int32_t renderer_get_scale(void);
void renderer_set_texture_filter(int32_t on);
int32_t renderer_get_texture_filter(void);
// Stays in force until changed or until renderer_init resets it.
void renderer_set_semi_transparency(int32_t enable, int32_t mode);
void renderer_set_mask(int32_t set_on_draw, int32_t check);
void renderer_set_texture_window(uint32_t word);
void renderer_set_sprite_color(uint32_t r, uint32_t g, uint32_t b, int32_t raw);
void renderer_set_precise_vertices(int32_t enable, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                                   int32_t x2, int32_t y2);
// Applies to the next triangle; set it again for each one that needs perspective.
void renderer_set_texture_perspective(int32_t enable, float w0, float w1, float w2);
void renderer_set_dither(int32_t enable);
// Call just before the shaded draw that the colours belong to.
void renderer_set_shade_colors(uint32_t c0, uint32_t c1, uint32_t c2);
void renderer_clear_texture_cache(void);
void renderer_fill_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t color);
// Also tells the HD layer before and after the copy, so go through this rather than the table
// slot.
void renderer_copy_rect(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h);
void renderer_draw_triangle_flat(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2,
                                 int32_t y2, uint16_t color);
void renderer_draw_triangle_shaded(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1,
                                   uint16_t c1, int32_t x2, int32_t y2, uint16_t c2);
// Call renderer_set_texture_perspective first if the triangle needs it; the setting is used up
// here.
void renderer_draw_triangle_textured(int32_t x0, int32_t y0, int32_t u0, int32_t v0, int32_t x1,
                                     int32_t y1, int32_t u1, int32_t v1, int32_t x2, int32_t y2,
                                     int32_t u2, int32_t v2, uint16_t clut_x, uint16_t clut_y,
                                     uint16_t texpage);
void renderer_draw_triangle_shaded_textured(int32_t x0, int32_t y0, int32_t u0, int32_t v0,
                                            uint32_t c0, int32_t x1, int32_t y1, int32_t u1,
                                            int32_t v1, uint32_t c1, int32_t x2, int32_t y2,
                                            int32_t u2, int32_t v2, uint32_t c2, uint16_t clut_x,
                                            uint16_t clut_y, uint16_t texpage, int32_t raw);
// A width or height of zero or less reports no change to the HD layer.
void renderer_draw_rect_flat(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t color);
void renderer_draw_sprite(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v,
                          uint16_t clut_x, uint16_t clut_y, uint16_t texpage);
void renderer_draw_sprite_scaled(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0,
                                 int32_t v0, int32_t u1, int32_t v1, uint16_t clut_x,
                                 uint16_t clut_y, uint16_t texpage);
void renderer_draw_line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint16_t color);
void renderer_draw_line_shaded(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1,
                               uint16_t c1);
// Step from row to row by stride bytes, not by stride pixels.
int32_t renderer_render_display(uint32_t* out, int32_t stride, int32_t x, int32_t y, int32_t w,
                                int32_t h);
// Falls back to native size under the software renderer at scale 1, so use the returned pixel
// count to tell which size was written.
int32_t renderer_render_display_hires(uint32_t* out, int32_t stride, int32_t x, int32_t y,
                                      int32_t w, int32_t h);
void renderer_poke(int32_t x, int32_t y, uint16_t value);
uint16_t renderer_vram_read(int32_t x, int32_t y);
// Pair with renderer_upload, which closes what this opens.
void renderer_upload_begin(int32_t x, int32_t y, int32_t w, int32_t h);
void renderer_upload(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* pixels);
// For putting pixels back without a preceding renderer_upload_begin.
void renderer_upload_restore(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* pixels);
void renderer_hd_upload(int32_t flag);
void renderer_vram_transfer_out(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t* out);
void renderer_set_draw_area(int32_t left, int32_t top, int32_t right, int32_t bottom);
void renderer_get_draw_area(int32_t* left, int32_t* top, int32_t* right, int32_t* bottom);
void renderer_set_draw_offset(int32_t x, int32_t y);
void renderer_set_wide_size(int32_t width, int32_t margin);
void renderer_set_wide_display(int32_t enable, int32_t shift, int32_t lclip, int32_t rclip);
void renderer_select_wide(int32_t key);
void renderer_deselect_wide(void);
void renderer_wide_fill_rows(int32_t key, int32_t row, int32_t count, uint16_t color);
void renderer_wide_fill_margins(int32_t key, int32_t row, int32_t count, uint16_t color,
                                int32_t sides);
// Returns 0 if the active renderer has no wide display.
int32_t renderer_render_wide_display(uint32_t* out, int32_t stride, int32_t key, int32_t row,
                                     int32_t count);
int32_t renderer_wide_dump_full(uint32_t* out, int32_t capacity, uint32_t* width,
                                uint32_t* height, int32_t key);
// Has no effect under the software renderer, which leaves this slot empty.
void renderer_set_color_perspective(int32_t enable, float w0, float w1, float w2);
// Ask again after changing the renderer, since the answer depends on the active table.
int renderer_has_wide_display(void);

// Vulkan entry points: no Vulkan renderer exists in this build.
int renderer_vk_init(void* window);
void renderer_vk_shutdown(void);
void renderer_vk_frame_end(void);
void renderer_vk_present_d24(void);
void renderer_vk_sync_cpu(void);
void renderer_vk_restage_vram_after_savestate(void);
void renderer_vk_set_swap_interval(int interval);
void renderer_vk_set_display_aspect(int a, int b);
int renderer_vk_present_display(void);
int renderer_vk_present_wide_display(void);
// Needs a buffer of at least 3 bytes; returns the text length, or 0 if the buffer is null or too
// small.
int renderer_vk_perf_json(char* buffer, int capacity);
}
