// Precise textured polygons: sampling bounds of triangles, projected
// polygons (homogeneous clipping and fans) and the precision overrides they
// hand to the textured triangle path.
#include "gl/gl_precise.h"
#include "gl/gl_rt_internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "gl/gl_rt.h"
#include "gl/gl_rt_ring.h"
#include "gl/gl_wide.h"
#include "gpu/uv_bounds.h"

namespace glr {

// Turns polygons given as homogeneous vertices into screen triangles for gl_draw_textured_polygon
// and works out which texels a triangle may sample. A projected polygon is either copied into the
// render thread's ring and replayed through gl_execute_projected_record, or clipped, fanned and
// drawn on the spot. The fan passes sub-pixel data beside the integer arguments through the shared
// variable precise, so that has to be filled before each triangle and cleared after the last.
PreciseOverrides precise;

void precise_clear(void) { precise = PreciseOverrides{}; }

// Takes the bounds from the unadjusted coordinates, then raises us or vs in place where the axis
// falls. The 64-bit casts keep the products from overflowing. With perspective, or for a triangle
// of zero area, the coordinates stay as they were.
UvClamp gl_triangle_uv_clamp(const int32_t xs[3], const int32_t ys[3], int32_t us[3],
                             int32_t vs[3], bool perspective) {
  const UvBounds b = uvb::triangle(xs, ys, us, vs, perspective);
  const UvClamp c{b.u_min, b.v_min, b.u_max, b.v_max};
  if (perspective) return c;
  // An axis that falls along a screen axis samples from one texel higher.
  const int64_t area = static_cast<int64_t>(xs[1] - xs[0]) * (ys[2] - ys[0]) -
                       static_cast<int64_t>(xs[2] - xs[0]) * (ys[1] - ys[0]);
  if (area == 0) return c;
  auto falls = [&](const int32_t* t) {
    // ax and ay are the coordinate's change along x and y, each multiplied by area. For corners
    // (0,0), (16,0), (0,16) with us 15, 0, 15, area is 256, ax is -240 and ay is 0, so u falls
    // along x and us becomes 16, 1, 16.
    const int64_t ax = static_cast<int64_t>(t[0]) * (ys[1] - ys[2]) +
                       static_cast<int64_t>(t[1]) * (ys[2] - ys[0]) +
                       static_cast<int64_t>(t[2]) * (ys[0] - ys[1]);
    const int64_t ay = static_cast<int64_t>(t[0]) * (xs[2] - xs[1]) +
                       static_cast<int64_t>(t[1]) * (xs[0] - xs[2]) +
                       static_cast<int64_t>(t[2]) * (xs[1] - xs[0]);
    // An axis that changes along both x and y, or along neither, gives 0 and so does not count as
    // falling.
    const int64_t s = ax == 0 ? ay : (ay == 0 ? ax : 0);
    // Dividing by area would give the true slope; comparing signs does the same for either
    // winding.
    return area < 0 ? s > 0 : s < 0;
  };
  const bool fu = falls(us), fv = falls(vs);
  for (int i = 0; i < 3; ++i) {
    if (fu) ++us[i];
    if (fv) ++vs[i];
  }
  return c;
}

// Cuts the polygon by one plane after another, each pass reading a and writing b. All eight
// components are interpolated before any division by W, so texture coordinates and colours stay
// linear along an edge. Vertices of the input beyond 16 are dropped; a triangle can grow to 8 at
// most, one more per plane.
int gl_clip_projected(const double (*in)[8], int n, double (*out)[8], int max_out, double left,
                      double right, double top, double bottom) {
  constexpr int kMax = 16;
  double a[kMax][8], b[kMax][8];
  n = std::min(n, kMax);
  for (int i = 0; i < n; ++i) std::memcpy(a[i], in[i], sizeof a[i]);
  // Signed distance to a plane, zero or more meaning inside. The bounds are multiplied by W
  // instead of dividing X and Y, which is valid for positive W; that is why the W plane comes
  // first.
  auto dist = [&](int plane, const double* p) {
    switch (plane) {
      case 0: return p[2] - 1.0;
      case 1: return p[0] - left * p[2];
      case 2: return right * p[2] - p[0];
      case 3: return p[1] - top * p[2];
      default: return bottom * p[2] - p[1];
    }
  };
  for (int plane = 0; plane < 5 && n > 0; ++plane) {
    int m = 0;
    for (int i = 0; i < n; ++i) {
      const double* prev = a[(i + n - 1) % n];
      const double* cur = a[i];
      const double dp = dist(plane, prev), dc = dist(plane, cur);
      if ((dp >= 0.0) != (dc >= 0.0) && m < kMax) {
        // The signs differ here, so the divisor cannot be zero. With dp 3 and dc -1, t is 0.75,
        // three quarters of the way from prev to cur.
        const double t = dp / (dp - dc);
        for (int k = 0; k < 8; ++k) b[m][k] = prev[k] + (cur[k] - prev[k]) * t;
        ++m;
      }
      // The crossing point was stored before cur, which keeps the vertices in order around the
      // polygon.
      if (dc >= 0.0 && m < kMax) std::memcpy(b[m++], cur, sizeof b[0]);
    }
    n = m;
    for (int i = 0; i < n; ++i) std::memcpy(a[i], b[i], sizeof a[i]);
  }
  n = std::min(n, max_out);
  for (int i = 0; i < n; ++i) std::memcpy(out[i], a[i], sizeof a[i]);
  return n;
}

}  // namespace glr

using glr::g;

extern "C" {

int gl_projected_draws_available(void) { return g.ready && gl_rt_wide_selected() ? 1 : 0; }

// Queues the polygon when gl_should_enqueue says so, otherwise draws it now. The vertices are
// copied into the record, so the caller's arrays need not outlive the call.
void gl_draw_projected_polygon(const double v0[8], const double v1[8], const double v2[8],
                               uint32_t texpage, uint32_t clut_x, uint32_t clut_y,
                               int32_t raw_texture, int32_t blend_mode,
                               int32_t texture_correction) {
  if (!v0 || !v1 || !v2) return;
  if (gl_should_enqueue()) {
    // The three vertices as 192 bytes, then six cells.
    // The header carries the draw's classification, taken now from the GP0
    // packet being executed.
    if (void* p = render_thread_ring_alloc(kProjectedPolygonOpcode, glrt::draw_flags(), kProjectedPolygonBytes)) {
      auto* b = static_cast<uint8_t*>(p);
      std::memcpy(b, v0, 64);
      std::memcpy(b + 64, v1, 64);
      std::memcpy(b + 128, v2, 64);
      const int32_t cells[6] = {static_cast<int32_t>(texpage & 0xFFFF), static_cast<int32_t>(clut_x & 0xFFFF),
                                static_cast<int32_t>(clut_y & 0xFFFF), raw_texture, blend_mode,
                                texture_correction};
      std::memcpy(b + 192, cells, sizeof cells);
      render_thread_ring_commit();
      return;
    }
    // No ring space was given: synchronise with the render thread, then go on to draw directly
    // below.
    gl_sync_for_read("projected_oversize");
  }
  gl_note_texture_state(texpage, clut_x, clut_y);
  if (!g.ready) return;
  const double in[3][8] = {{v0[0], v0[1], v0[2], v0[3], v0[4], v0[5], v0[6], v0[7]},
                           {v1[0], v1[1], v1[2], v1[3], v1[4], v1[5], v1[6], v1[7]},
                           {v2[0], v2[1], v2[2], v2[3], v2[4], v2[5], v2[6], v2[7]}};
  // The drawing area widened to the selected wide surface.
  const int e = glr::gl_wide_view(0).xoff;
  // One pixel beyond the wider of drawing area and surface. With an area of 0..319, e = 54 and a
  // wide width of 428, left is -55 and right is 375.
  const double left = std::min(g.area_l, -e) - 1;
  const double right = std::max(g.area_r + 1, glr::gl_wide_width() - e) + 1;
  const double top = g.area_t - 1, bottom = g.area_b + 1;
  double out[16][8];
  const int n = glr::gl_clip_projected(in, 3, out, 16, left, right, top, bottom);
  // Sampling bounds of every fan triangle: those of the input vertices.
  glr::UvClamp clamp;
  {
    // Clipped vertices lie between the input ones, so these limits hold for the whole fan and do
    // not change with where the polygon was cut.
    const double umin = std::min({v0[3], v1[3], v2[3]}), umax = std::max({v0[3], v1[3], v2[3]});
    const double vmin = std::min({v0[4], v1[4], v2[4]}), vmax = std::max({v0[4], v1[4], v2[4]});
    clamp.umin = std::clamp(static_cast<int>(umin), 0, 255);
    clamp.umax = std::clamp(static_cast<int>(umax), 0, 255);
    clamp.vmin = std::clamp(static_cast<int>(vmin), 0, 255);
    clamp.vmax = std::clamp(static_cast<int>(vmax), 0, 255);
  }
  // A fan around out[0]: five vertices give (0,1,2), (0,2,3) and (0,3,4). Fewer than three left
  // draw nothing.
  for (int i = 1; i + 1 < n; ++i) {
    const double* p[3] = {out[0], out[i], out[i + 1]};
    int32_t xs[3], ys[3], us[3], vs[3];
    float col[3][3];
    glr::precise_clear();
    glr::precise.pos = 1;
    glr::precise.uv = 1;
    glr::precise.persp = texture_correction ? 1 : 0;
    for (int k = 0; k < 3; ++k) {
      // Clipping kept W at 1 or more, so these divisions are well defined. U and V are passed
      // undivided, with 1/W beside them in q as the weight.
      const double w = p[k][2];
      glr::precise.x[k] = static_cast<float>(p[k][0] / w);
      glr::precise.y[k] = static_cast<float>(p[k][1] / w);
      glr::precise.u[k] = static_cast<float>(p[k][3]);
      glr::precise.v[k] = static_cast<float>(p[k][4]);
      glr::precise.q[k] = static_cast<float>(1.0 / w);
      // floor rather than a plain cast, so that -0.5 lands in pixel -1 and not in pixel 0.
      xs[k] = static_cast<int32_t>(std::floor(p[k][0] / w));
      ys[k] = static_cast<int32_t>(std::floor(p[k][1] / w));
      us[k] = static_cast<int32_t>(p[k][3]);
      vs[k] = static_cast<int32_t>(p[k][4]);
      // Channels go from 0..1 to rounded 0..255 values; 0.5 becomes 128.
      for (int ch = 0; ch < 3; ++ch)
        col[k][ch] = static_cast<float>(std::floor(std::clamp(p[k][5 + ch], 0.0, 1.0) * 255.0 + 0.5));
    }
    glr::gl_draw_textured_polygon(xs, ys, us, vs, col, static_cast<uint16_t>(texpage),
                                  static_cast<uint16_t>(clut_x), static_cast<uint16_t>(clut_y),
                                  raw_texture, blend_mode, &clamp);
    // The depths known for the polygon belong to its first triangle only.
    g.w_present = 0;
  }
  // Also reached when the fan was empty. Without it the next ordinary triangle would inherit these
  // overrides.
  glr::precise_clear();
  g.w_present = 0;
}

// Reads back the layout written by gl_draw_projected_polygon, 192 bytes of vertices and six cells,
// so both must change together. It calls that same function, so gl_should_enqueue has to be false
// here or the record would be queued again.
void gl_execute_projected_record(const void* payload) {
  double v[3][8];
  int32_t cells[6];
  std::memcpy(v, payload, sizeof v);
  std::memcpy(cells, static_cast<const uint8_t*>(payload) + sizeof v, sizeof cells);
  gl_draw_projected_polygon(v[0], v[1], v[2], static_cast<uint32_t>(cells[0]), static_cast<uint32_t>(cells[1]),
                            static_cast<uint32_t>(cells[2]), cells[3], cells[4], cells[5]);
}
}
