// The console's line walk, shared by the software and OpenGL renderers:
// the points of a line from (x0, y0) to (x1, y1), both ends included, and
// the colour of each point; and the dither offsets every renderer uses.
//
// The walk takes one step per pixel along the longer axis; the other
// coordinate is the exact fraction of the way rounded to the nearest pixel,
// a tie going to the larger y on an x-major line and to the smaller x on a
// y-major one. Colours are stepped at 8 bits per channel in fixed point
// over the same steps and, with dithering on, dithered there before they
// drop to 5 bits: lines are dithered whether flat or shaded.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdlib>

// Steps of a line: the points are steps 0 .. n.
inline int32_t gpu_line_steps(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  return std::max(std::abs(x1 - x0), std::abs(y1 - y0));
}

// floor(a / b) for b > 0.
inline int64_t gpu_line_floor_div(int64_t a, int64_t b) {
  return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// Calls plot(x, y, step) for every point, step counting from 0.
template <typename Plot>
void gpu_line_walk(int32_t x0, int32_t y0, int32_t x1, int32_t y1, Plot plot) {
  const int32_t dx = x1 - x0, dy = y1 - y0;
  const int32_t n = gpu_line_steps(x0, y0, x1, y1);
  if (n == 0) {
    plot(x0, y0, 0);
    return;
  }
  const int64_t twice_n = 2 * int64_t(n);
  if (std::abs(dx) >= std::abs(dy)) {
    const int32_t sx = dx < 0 ? -1 : 1;
    for (int32_t s = 0; s <= n; ++s)  // y rounded, a tie to the larger y
      plot(x0 + sx * s, y0 + int32_t(gpu_line_floor_div(2 * int64_t(s) * dy + n, twice_n)), s);
  } else {
    const int32_t sy = dy < 0 ? -1 : 1;
    for (int32_t s = 0; s <= n; ++s)  // x rounded, a tie to the smaller x
      plot(x0 + int32_t(gpu_line_floor_div(2 * int64_t(s) * dx + n - 1, twice_n)), y0 + sy * s, s);
  }
}

// The console's dither offsets over a 4 x 4 cell of VRAM pixels (rows,
// then columns), for every primitive that is dithered.
inline constexpr int8_t kGpuDitherOffsets[4][4] = {
    {-4, 0, -3, 1}, {2, -2, 3, -1}, {-3, 1, -4, 0}, {3, -1, 2, -2}};

inline int32_t gpu_line_dither(int32_t x, int32_t y) { return kGpuDitherOffsets[y & 3][x & 3]; }

// The 15-bit colour of point `step` of n of a line from GP0 colour c0 to c1
// (24-bit, red in the low byte) at VRAM pixel (x, y).
inline uint16_t gpu_line_color(uint32_t c0, uint32_t c1, int32_t step, int32_t n, int32_t x,
                               int32_t y, bool dither) {
  const int32_t d = dither ? gpu_line_dither(x, y) : 0;
  int32_t out = 0;
  for (int i = 0; i < 3; ++i) {
    // 12 fraction bits, the step truncated toward zero, half a unit added.
    const int32_t a = (c0 >> (8 * i)) & 255, b = (c1 >> (8 * i)) & 255;
    const int32_t per_step = n > 0 ? (b - a) * 4096 / n : 0;
    int32_t v = (a * 4096 + 2048 + step * per_step) >> 12;
    v = std::clamp(v + d, 0, 255);
    out |= (v >> 3) << (5 * i);
  }
  return static_cast<uint16_t>(out);
}

// A 15-bit colour's channels as a GP0 colour word.
inline uint32_t gpu_line_color24(uint16_t c) {
  return uint32_t(c & 31) << 3 | uint32_t((c >> 5) & 31) << 11 | uint32_t((c >> 10) & 31) << 19;
}
