// Display geometry record shared by the GPU read-out, the renderers and the
// presenter; the widescreen engine fills it from the GPU display registers.
#pragma once
#include <cstdint>

extern "C" {
struct PsxDisplayInfo {
  int32_t x, y;           // display area start in VRAM (GP1(05h))
  int32_t width, height;  // visible size; width at most 640
  int32_t frame_lines;
  int32_t y_offset, y_crop;  // 24-bit mode only
  int32_t centre_offset;
  int32_t depth24;  // GP1(08h) bit 4
  int32_t disabled;  // GP1(03h)
};
}
