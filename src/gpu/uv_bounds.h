// Texel rectangle a textured draw samples (u_min, v_min, u_max, v_max). The
// half-open pixel rule never samples the last texel of an axis that runs
// along a screen axis, so that texel is left out.
#pragma once
#include <algorithm>
#include <cstdint>

struct UvBounds {
  int32_t u_min, v_min, u_max, v_max;
};

namespace uvb {
// A range within one 256-texel span keeps its texels on the page; one that
// crosses a span boundary (a mirrored rectangle counting down past texel
// 0 gives negative ends) covers the whole page.
inline void wrap_axis(int32_t& lo, int32_t& hi) {
  if ((lo >> 8) != (hi >> 8)) {
    lo = 0;
    hi = 255;
  } else {
    lo &= 255;
    hi &= 255;
  }
}

inline UvBounds triangle(const int32_t x[3], const int32_t y[3], const int32_t u[3],
                         const int32_t v[3], bool perspective) {
  UvBounds b;
  b.u_min = std::min({u[0], u[1], u[2]});
  b.u_max = std::max({u[0], u[1], u[2]});
  b.v_min = std::min({v[0], v[1], v[2]});
  b.v_max = std::max({v[0], v[1], v[2]});
  if (!perspective) {
    int32_t a = (y[2] - y[0]) * (x[1] - x[0]) + (x[0] - x[2]) * (y[1] - y[0]);
    const int32_t* t_axes[2] = {u, v};
    int32_t* mins[2] = {&b.u_min, &b.v_min};
    int32_t* maxs[2] = {&b.u_max, &b.v_max};
    for (int k = 0; k < 2; ++k) {
      const int32_t* t = t_axes[k];
      int32_t gx = t[0] * (y[1] - y[2]) + t[1] * (y[2] - y[0]) + t[2] * (y[0] - y[1]);
      int32_t gy = t[0] * (x[2] - x[1]) + t[1] * (x[0] - x[2]) + t[2] * (x[1] - x[0]);
      int32_t d = gx == 0 ? gy : (gy != 0 ? 0 : gx);
      if (a == 0) d = 0;
      if (a < 0) d = -d;
      if (d > 0 && *mins[k] < *maxs[k]) *maxs[k] -= 1;
      if (d < 0 && *mins[k] < *maxs[k]) *mins[k] += 1;
    }
  }
  wrap_axis(b.u_min, b.u_max);
  wrap_axis(b.v_min, b.v_max);
  return b;
}

inline UvBounds sprite(int32_t a0, int32_t b0, int32_t a1, int32_t b1) {
  UvBounds r;
  auto axis = [](int32_t p0, int32_t p1, int32_t& lo, int32_t& hi) {
    lo = std::min(p0, p1);
    hi = std::max(p0, p1);
    if (p1 - p0 > 0) hi = hi - 1;
    if (p1 - p0 < 0 && lo < hi) lo = lo + 1;
    wrap_axis(lo, hi);
  };
  axis(a0, a1, r.u_min, r.u_max);
  axis(b0, b1, r.v_min, r.v_max);
  return r;
}
}  // namespace uvb
