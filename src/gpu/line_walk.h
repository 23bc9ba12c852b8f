// The console's line walk, shared by the software and OpenGL renderers:
// the points of a line from (x0, y0) to (x1, y1), both ends included, and
// the colour of each point of a Gouraud line.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdlib>

// Calls plot(x, y, step) for every point, step counting from 0.
template <typename Plot>
void gpu_line_walk(int32_t x0, int32_t y0, int32_t x1, int32_t y1, Plot plot) {
  const int32_t dx = std::abs(x1 - x0), dy = std::abs(y1 - y0);
  const int32_t sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
  int32_t err = dx - dy, x = x0, y = y0;
  for (int32_t step = 0;; ++step) {
    plot(x, y, step);
    if (x == x1 && y == y1) break;
    const int32_t e2 = 2 * err;
    if (e2 >= -dy) {
      err -= dy;
      x += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y += sy;
    }
  }
}

// Steps the colour of a Gouraud line is spread over.
inline int32_t gpu_line_steps(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  return std::max({std::abs(x1 - x0), std::abs(y1 - y0), 1});
}

// Colour of point `step` of a Gouraud line from c0 to c1 over n steps.
inline uint16_t gpu_line_shade(uint16_t c0, uint16_t c1, int32_t step, int32_t n) {
  int32_t out = 0;
  for (int sh = 0; sh <= 10; sh += 5) {
    const int32_t a = (c0 >> sh) & 31, b = (c1 >> sh) & 31;
    out |= (a + step * (b - a) / n) << sh;
  }
  return static_cast<uint16_t>(out);
}
