// The key of one textured draw, as the session builds it for lookups and
// dumps: the texture page, colour mode, texel bounds, CLUT and the VRAM the
// renderer writes.
#pragma once
#include <cstdint>

struct HdDrawKey {
  uint16_t page_x = 0;  // (texpage & 0xF) * 64
  uint16_t page_y = 0;  // 256 when texpage bit 4 is set, else 0
  uint8_t mode = 0;     // 0 4-bit indexed, 1 8-bit indexed, 2 15-bit direct
  uint8_t u_min = 0, u_max = 0, v_min = 0, v_max = 0;
  uint16_t clut_x = 0, clut_y = 0;
  const uint16_t* vram = nullptr;
  uint64_t vram_pixels = 0;  // always 524288 when vram is set
};
