// Reprojection of a frame's recorded primitives to a fraction of the way
// from the previous frame: camera-following vertices move with their view's
// interpolated camera, self-moving ones between their two positions, the
// rest are filled from edges and their primitive, and shared positions are
// welded so no cracks open.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "gl/framegen/framegen_internal.h"
#include "gl/framegen/framegen_math.h"

using framegen::mat_mul_bt;
using framegen::mat_vec;
using framegen::quat_from_identity;
using framegen::quat_matrix;

namespace {

// One slot of an open-addressing table that averages offsets by position: sx and sy are sums over
// count contributors, and a count of 0 marks the slot as empty.
struct Entry {
  int32_t kx, ky;
  float sx, sy;
  uint32_t count;
};

// The size must be a power of two because probing wraps with size - 1 as a mask; a request for 200
// gives 256.
uint32_t table_size(uint64_t at_least) {
  uint32_t n = 64;
  while (n < at_least) n <<= 1;
  return n;
}

// Positions are compared in sixteenths of a pixel: 10.00 and 10.02 both become 160, so tiny
// rounding differences still meet in one entry.
int32_t key_of(float v) { return static_cast<int32_t>(std::nearbyint(static_cast<double>(v) * 16.0)); }

// Returns the entry of the key or claims an empty slot for it. The caller must raise count before
// the next call, or the slot still looks empty and another key can take it. The probe ends only
// because the tables are sized to keep free slots.
Entry* find(std::vector<Entry>& table, int32_t kx, int32_t ky) {
  const uint32_t mask = static_cast<uint32_t>(table.size()) - 1;
  uint32_t slot = ((static_cast<uint32_t>(kx) * 0x466F45Du) ^ (static_cast<uint32_t>(ky) * 0x127409Fu)) & mask;
  for (;;) {
    Entry& e = table[slot];
    if (e.count == 0 || (e.kx == kx && e.ky == ky)) {
      e.kx = kx;
      e.ky = ky;
      return &e;
    }
    slot = (slot + 1) & mask;
  }
}

// Must hash and step exactly as find does. Entries are not removed, so the first empty slot proves
// the key absent.
const Entry* lookup(const std::vector<Entry>& table, int32_t kx, int32_t ky) {
  const uint32_t mask = static_cast<uint32_t>(table.size()) - 1;
  uint32_t slot = ((static_cast<uint32_t>(kx) * 0x466F45Du) ^ (static_cast<uint32_t>(ky) * 0x127409Fu)) & mask;
  for (;;) {
    const Entry& e = table[slot];
    if (e.count == 0) return nullptr;
    if (e.kx == kx && e.ky == ky) return &e;
    slot = (slot + 1) & mask;
  }
}

// State 1 follows the camera and state 2 moves by itself; both get their offset from 3D positions.
// State 3 is filled from neighbours and state 0 stays where it was recorded.
bool tracked(uint8_t s) { return s == 1 || s == 2; }

}  // namespace

// Works on offsets from the recorded positions: tracked vertices first, then the fills, the weld
// and the small-view hold, and only then the outputs. The states must come from
// framegen_solve_camera for the same list, and margins, if given, must have room for four views.
void framegen_reproject_prims(const FramegenPrimList* to, FramegenSolveResult* result,
                              const FramegenVertexState* states, double t, float* out_x, float* out_y,
                              FramegenViewMargins* margins) {
  const uint32_t n = to ? to->count : 0;
  const uint32_t nv = 3 * n;
  // The outputs hold the recorded positions from the start, so each early return leaves a
  // complete, unmoved frame.
  for (uint32_t j = 0; j < n; ++j)
    for (int k = 0; k < 3; ++k) {
      out_x[3 * j + k] = to->items[j].screen_x[k];
      out_y[3 * j + k] = to->items[j].screen_y[k];
    }
  if (margins) std::memset(margins, 0, sizeof(FramegenViewMargins) * 4);
  // At t = 1 the wanted picture is the recorded frame itself, so nothing has to move.
  if (t >= 1 || !result || !result->ok) return;
  if (t < 0) t = 0;

  std::vector<float> dx, dy;
  std::vector<uint8_t> filled;
  try {
    dx.assign(nv, 0.0f);
    dy.assign(nv, 0.0f);
    filled.assign(nv, 0);
  } catch (const std::bad_alloc&) {
    return;
  }
  uint32_t near_clamped = 0, disagreements = 0;

  // Per view: R, R_t R^T and t*T.
  double rt_rT[4][9], tT[4][3], T[4][3];
  for (uint32_t v = 0; v < result->view_count && v < 4; ++v) {
    const FramegenView& view = result->views[v];
    double r[9], rt[9], qt[4];
    quat_matrix(view.rotation, r);
    quat_from_identity(view.rotation, t, qt);
    quat_matrix(qt, rt);
    mat_mul_bt(rt, r, rt_rT[v]);
    for (int i = 0; i < 3; ++i) {
      T[v][i] = view.translation[i];
      tT[v][i] = t * view.translation[i];
    }
  }

  uint32_t fill_count = 0;
  for (uint32_t j = 0; j < n; ++j) {
    const FramegenPrim& prim = to->items[j];
    for (int k = 0; k < 3; ++k) {
      const uint32_t i = 3 * j + k;
      const FramegenVertexState& st = states[i];
      if (st.state == 3) ++fill_count;
      if (!tracked(st.state)) continue;
      const double p[3] = {prim.pos[k][0], prim.pos[k][1], prim.pos[k][2]};
      const double h = prim.proj_scale[k];
      // Points nearer than one unit, or behind the camera, keep a zero offset, as dividing by such
      // a depth gives no usable position.
      if (p[2] < 1) continue;
      double pt[3];
      if (st.state == 2) {
        // A self-moving vertex goes in a straight line between its two positions: from 100 to 120,
        // t = 0.25 gives 105.
        for (int c = 0; c < 3; ++c) pt[c] = st.prev_pos[c] + (p[c] - st.prev_pos[c]) * t;
      } else {
        if (st.view < 0 || static_cast<uint32_t>(st.view) >= result->view_count) continue;
        const int v = st.view;
        // The current position is R p0 + T. Taking T off and applying R_t R^T leaves R_t p0, and
        // adding t T gives the position under the partly moved camera.
        const double rel[3] = {p[0] - T[v][0], p[1] - T[v][1], p[2] - T[v][2]};
        mat_vec(rt_rT[v], rel, pt);
        for (int c = 0; c < 3; ++c) pt[c] += tT[v][c];
      }
      // Keeps the moved depth at a quarter of the current one or 16 units, whichever is more:
      // depth 100 allows 25, depth 40 allows 16. Without it a point passing the camera would be
      // divided by a tiny or negative depth and fly across the screen.
      const double zmin = std::fmax(0.25 * p[2], 16.0);
      if (pt[2] < zmin) {
        pt[2] = zmin;
        ++near_clamped;
      }
      // Both projections use the same scale, so the screen centre cancels out. With h = 500, x =
      // 10 moving from depth 100 to 125 goes from 50 to 40, an offset of -10.
      dx[i] = static_cast<float>(pt[0] * h / pt[2] - p[0] * h / p[2]);
      dy[i] = static_cast<float>(pt[1] * h / pt[2] - p[1] * h / p[2]);
    }
  }

  // Fill from edges between tracked vertices.
  if (fill_count) {
    int cx0 = 1 << 30, cy0 = 1 << 30, cx1 = -(1 << 30), cy1 = -(1 << 30);
    for (uint32_t i = 0; i < nv; ++i) {
      const int cx = static_cast<int>(std::floor(to->items[i / 3].screen_x[i % 3] * 0.0625));
      const int cy = static_cast<int>(std::floor(to->items[i / 3].screen_y[i % 3] * 0.0625));
      cx0 = std::min(cx0, cx);
      cy0 = std::min(cy0, cy);
      cx1 = std::max(cx1, cx);
      cy1 = std::max(cy1, cy);
    }
    // Cells are 16 pixels wide. The clamp bounds the grid to 193 by 193 cells however far off
    // screen a vertex lies; vertices outside it are left to the primitive fill.
    cx0 = std::max(cx0, -64);
    cy0 = std::max(cy0, -64);
    cx1 = std::min(cx1, 128);
    cy1 = std::min(cy1, 128);
    try {
      if (cx0 <= cx1 && cy0 <= cy1) {
        const int gw = cx1 - cx0 + 1, gh = cy1 - cy0 + 1;
        // Only vertices waiting for a fill are binned, so an edge visits just the candidates in
        // the cells of its bounding box.
        std::vector<std::vector<uint32_t>> grid(static_cast<size_t>(gw) * gh);
        auto cell = [](float v) { return static_cast<int>(std::floor(v * 0.0625)); };
        for (uint32_t i = 0; i < nv; ++i) {
          if (states[i].state != 3) continue;
          const int cx = cell(to->items[i / 3].screen_x[i % 3]), cy = cell(to->items[i / 3].screen_y[i % 3]);
          if (cx < cx0 || cx > cx1 || cy < cy0 || cy > cy1) continue;
          grid[static_cast<size_t>(cy - cy0) * gw + (cx - cx0)].push_back(i);
        }
        // Doubles as the distance limit: a vertex must lie within 0.75 pixel of an edge, and each
        // closer edge then replaces the former one.
        std::vector<float> best(nv, 0.75f);
        for (uint32_t j = 0; j < n; ++j) {
          const FramegenPrim& prim = to->items[j];
          for (int e = 0; e < 3; ++e) {
            const int s0 = e, s1 = (e + 1) % 3;
            const uint32_t i0 = 3 * j + s0, i1 = 3 * j + s1;
            if (!tracked(states[i0].state) || !tracked(states[i1].state)) continue;
            const double ax = prim.screen_x[s0], ay = prim.screen_y[s0];
            const double ddx = prim.screen_x[s1] - ax, ddy = prim.screen_y[s1] - ay;
            const double L = ddx * ddx + ddy * ddy;
            // L is the squared length, so edges shorter than one pixel are dropped and the
            // division by L below is never by zero.
            if (L < 1) continue;
            const int ex0 = std::max(cell(std::min(prim.screen_x[s0], prim.screen_x[s1])), cx0);
            const int ex1 = std::min(cell(std::max(prim.screen_x[s0], prim.screen_x[s1])), cx1);
            const int ey0 = std::max(cell(std::min(prim.screen_y[s0], prim.screen_y[s1])), cy0);
            const int ey1 = std::min(cell(std::max(prim.screen_y[s0], prim.screen_y[s1])), cy1);
            if (ex0 > ex1 || ey0 > ey1) continue;
            // Skips edges whose box covers more than 4096 cells, which bounds the work for one
            // edge.
            if (static_cast<int64_t>(ex1 - ex0 + 1) * (ey1 - ey0 + 1) > 4096) continue;
            for (int cy = ey0; cy <= ey1; ++cy)
              for (int cx = ex0; cx <= ex1; ++cx)
                for (uint32_t k : grid[static_cast<size_t>(cy - cy0) * gw + (cx - cx0)]) {
                  const double kx = to->items[k / 3].screen_x[k % 3], ky = to->items[k / 3].screen_y[k % 3];
                  // The place along the edge, 0 at its start and 1 at its end. For an edge from
                  // (0,0) to (10,0), a vertex at (4,0.5) has u = 0.4 and distance 0.5; end offsets
                  // of 2 and 7 give it 4. This closes the T-junctions where a vertex lies on a
                  // neighbour's edge.
                  const double u = ((kx - ax) * ddx + (ky - ay) * ddy) / L;
                  if (!(u > 0 && u < 1)) continue;
                  const double px = ax + u * ddx - kx, py = ay + u * ddy - ky;
                  const double dist = std::sqrt(px * px + py * py);
                  if (!(dist < best[k])) continue;
                  best[k] = static_cast<float>(dist);
                  dx[k] = static_cast<float>(dx[i0] + (dx[i1] - dx[i0]) * u);
                  dy[k] = static_cast<float>(dy[i0] + (dy[i1] - dy[i0]) * u);
                  filled[k] = 1;
                }
          }
        }
      }
    } catch (const std::bad_alloc&) {
    }
  }

  // Fill the rest from their own primitive's tracked vertices.
  if (fill_count) {
    try {
      // At most fill_count entries are made, so the table stays no more than half full.
      std::vector<Entry> table(table_size(2ull * fill_count), Entry{0, 0, 0, 0, 0});
      for (uint32_t j = 0; j < n; ++j) {
        const FramegenPrim& prim = to->items[j];
        double ax = 0, ay = 0;
        int m = 0;
        for (int k = 0; k < 3; ++k) {
          const uint32_t i = 3 * j + k;
          if (tracked(states[i].state) && !std::isnan(dx[i])) {
            ax += dx[i];
            ay += dy[i];
            ++m;
          }
        }
        if (!m) continue;
        ax /= m;
        ay /= m;
        // The largest squared distance of a tracked offset from their mean; above one pixel the
        // fill is counted as a disagreement but still used.
        double spread = 0;
        for (int k = 0; k < 3; ++k) {
          const uint32_t i = 3 * j + k;
          if (!tracked(states[i].state)) continue;
          const double ex = dx[i] - ax, ey = dy[i] - ay;
          spread = std::fmax(spread, ex * ex + ey * ey);
        }
        for (int k = 0; k < 3; ++k) {
          const uint32_t i = 3 * j + k;
          if (states[i].state != 3 || filled[i]) continue;
          // Summing by position gives vertices that coincide in several primitives one common
          // average instead of one answer each.
          Entry* e = find(table, key_of(prim.screen_x[k]), key_of(prim.screen_y[k]));
          e->sx += static_cast<float>(ax);
          e->sy += static_cast<float>(ay);
          ++e->count;
          if (spread > 1) ++disagreements;
        }
      }
      // A second pass, as the sums must be complete first. It also reaches a vertex whose own
      // primitive has no tracked vertex but which shares its position with one that does; with no
      // entry at all the offset stays zero.
      for (uint32_t i = 0; i < nv; ++i) {
        if (states[i].state != 3 || filled[i]) continue;
        if (const Entry* e = lookup(table, key_of(to->items[i / 3].screen_x[i % 3]), key_of(to->items[i / 3].screen_y[i % 3]))) {
          dx[i] = e->sx / e->count;
          dy[i] = e->sy / e->count;
        }
      }
    } catch (const std::bad_alloc&) {
    }
  }

  // Weld vertices that share a position within a view.
  try {
    // Twice the 3n vertices, so that probing always meets a free slot.
    std::vector<Entry> table(table_size(6ull * n), Entry{0, 0, 0, 0, 0});
    // Mixes the view into the top bits of the x key, so that vertices of different views at the
    // same pixel are not averaged together.
    auto weld_key = [&](uint32_t i, int32_t* kx, int32_t* ky) {
      *kx = key_of(to->items[i / 3].screen_x[i % 3]) ^
            static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint8_t>(states[i].view)) << 24);
      *ky = key_of(to->items[i / 3].screen_y[i % 3]);
    };
    for (uint32_t i = 0; i < nv; ++i) {
      // Still vertices take no part, so they neither move nor hold back the others at their
      // position.
      if (states[i].state == 0) continue;
      int32_t kx, ky;
      weld_key(i, &kx, &ky);
      Entry* e = find(table, kx, ky);
      e->sx += dx[i];
      e->sy += dy[i];
      ++e->count;
    }
    for (uint32_t i = 0; i < nv; ++i) {
      if (states[i].state == 0) continue;
      int32_t kx, ky;
      weld_key(i, &kx, &ky);
      // Cannot be null: the loop above entered the same key for each vertex that gets here.
      const Entry* e = lookup(table, kx, ky);
      dx[i] = e->sx / e->count;
      dy[i] = e->sy / e->count;
    }
  } catch (const std::bad_alloc&) {
  }

  // Views with less than 15% of the largest view's area stay still. Beside a 640 by 480 view the
  // bound is 46080 square pixels, so a 200 by 150 view is held. This follows the weld, which could
  // otherwise bring offsets back.
  if (result->hold_small_views) {
    double largest = 0;
    double area[4] = {};
    for (uint32_t v = 0; v < result->view_count && v < 4; ++v) {
      const float* r = result->views[v].view_rect;
      area[v] = static_cast<double>(r[2] - r[0]) * (r[3] - r[1]);
      largest = std::fmax(largest, area[v]);
    }
    for (uint32_t i = 0; i < nv; ++i) {
      const int v = states[i].view;
      if (v >= 0 && static_cast<uint32_t>(v) < result->view_count && area[v] < 0.15 * largest) dx[i] = dy[i] = 0;
    }
  }

  for (uint32_t i = 0; i < nv; ++i) {
    out_x[i] += dx[i];
    out_y[i] += dy[i];
  }

  // Measures how far content at a view's border has moved inwards, which is the strip left
  // uncovered. With the left border at 0, a vertex recorded at 0.5 that ends at 6 gives a left
  // margin of 6; the largest such value is kept.
  if (margins) {
    for (uint32_t i = 0; i < nv; ++i) {
      const int v = states[i].view;
      if (v < 0 || v > 3 || states[i].state == 0 || std::isnan(dx[i])) continue;
      const float* r = result->views[v].view_rect;
      const float sx = to->items[i / 3].screen_x[i % 3], sy = to->items[i / 3].screen_y[i % 3];
      FramegenViewMargins& m = margins[v];
      if (sx <= r[0] + 1) m.left = std::max(m.left, sx + dx[i] - r[0]);
      if (sy <= r[1] + 1) m.top = std::max(m.top, sy + dy[i] - r[1]);
      if (sx >= r[2] - 1) m.right = std::max(m.right, r[2] - (sx + dx[i]));
      if (sy >= r[3] - 1) m.bottom = std::max(m.bottom, r[3] - (sy + dy[i]));
    }
  }
  result->near_clamped = near_clamped;
  result->fill_disagreements = disagreements;
}
