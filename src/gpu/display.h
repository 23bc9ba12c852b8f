// Display read-out of the GPU's VRAM: 15-bit pixels through the CRT colour
// table, 24-bit rows, and the part of a 24-bit frame that uploads filled.
#pragma once
#include <cstdint>

#include "gpu/display_info.h"

extern "C" {
void psx_gpu_read_display_pixel_from(const uint16_t* vram, const PsxDisplayInfo* info, int32_t x,
                                     int32_t y, uint8_t* r, uint8_t* g, uint8_t* b);
void psx_gpu_read_display_pixel(const PsxDisplayInfo* info, int32_t x, int32_t y, uint8_t* r,
                                uint8_t* g, uint8_t* b);
uint32_t psx_gpu_display_pixel_argb(const PsxDisplayInfo* info, int32_t x, int32_t y);
int32_t psx_gpu_read_display24_row(const PsxDisplayInfo* info, int32_t y, uint32_t* out,
                                   int32_t count);
int32_t psx_gpu_display24_visible_width(int32_t x, int32_t width);
void psx_gpu_clear_display24_edge(void);
int psx_gpu_take_present_skip(void);
void psx_gpu_clear_present_skip(void);
// CRT model 0 raw, 1 crt, 2 composite, 3 trinitron (others mean 0).
void psx_gpu_set_screen_model(int32_t model);
}
