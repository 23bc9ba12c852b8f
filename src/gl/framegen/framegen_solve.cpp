// The camera-motion solve: per view, pairs of the same projected vertex in
// two frames, a sampled consensus of rigid motions, refinement, acceptance
// and the classification of the newer frame's vertices.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "gl/framegen/framegen_internal.h"
#include "gl/framegen/framegen_math.h"

using framegen::mat_vec;
using framegen::quat_matrix;

namespace {

// One vertex seen in both frames. Pairs are appended while walking the sorted "to" points, so
// to_index rises along the vector, and the binary search in framegen_solve_camera depends on that.
struct Pair {
  double p[3];  // "from" position
  double q[3];  // "to" position
  double h;     // "to" projection scale
  uint32_t to_index;
};

bool keyed(const FramegenPrim& prim) { return prim.key[0] || prim.key[1] || prim.key[2]; }

// Turns a tolerance in pixels into a distance at the point's depth: depth 1000, scale 500 and
// tolerance 1 allow an error of 2 units. Distant points may therefore miss by more, as the same
// error is smaller on screen. Depth and scale are raised to at least 1 to keep the bound finite
// and above zero.
bool inlier(const double r[9], const double t[3], const Pair& pr, double tolerance) {
  double rp[3];
  mat_vec(r, pr.p, rp);
  const double dx = rp[0] + t[0] - pr.q[0], dy = rp[1] + t[1] - pr.q[1], dz = rp[2] + t[2] - pr.q[2];
  const double tau = std::fmax(std::fabs(pr.q[2]), 1.0) * tolerance / std::fmax(pr.h, 1.0);
  return dx * dx + dy * dy + dz * dz < tau * tau;
}

// When marks is given it must already have one element for each pair.
uint32_t count_inliers(const FramegenPose& pose, const std::vector<Pair>& pairs, double tolerance,
                       std::vector<uint8_t>* marks) {
  double r[9];
  quat_matrix(pose.q, r);
  uint32_t n = 0;
  for (size_t i = 0; i < pairs.size(); ++i) {
    const bool in = inlier(r, pose.t, pairs[i], tolerance);
    if (marks) (*marks)[i] = in;
    n += in;
  }
  return n;
}

// Packs the chosen pairs into plain arrays for framegen_fit_rigid, so its index list is simply 0
// to n - 1. The allocations here may throw, which framegen_solve_camera catches.
int fit_pairs(const std::vector<Pair>& pairs, const uint32_t* idx, uint32_t n, FramegenPose* pose) {
  std::vector<double> from(3 * n), to(3 * n);
  std::vector<uint32_t> seq(n);
  for (uint32_t i = 0; i < n; ++i) {
    std::memcpy(&from[3 * i], pairs[idx[i]].p, sizeof(double) * 3);
    std::memcpy(&to[3 * i], pairs[idx[i]].q, sizeof(double) * 3);
    seq[i] = i;
  }
  return framegen_fit_rigid(reinterpret_cast<const double(*)[3]>(from.data()),
                            reinterpret_cast<const double(*)[3]>(to.data()), seq.data(), n, pose);
}

// Depth scale of a view's points: the median bin of a 64-bin histogram.
double depth_scale(const FramegenPoint* pts, uint32_t n) {
  if (n == 0) return 0;
  double zmin = pts[0].z, zmax = pts[0].z;
  for (uint32_t i = 1; i < n; ++i) {
    zmin = std::fmin(zmin, pts[i].z);
    zmax = std::fmax(zmax, pts[i].z);
  }
  // Equal depths would divide by zero below; any of them is the answer.
  if (!(zmax > zmin)) return zmin;
  uint32_t bins[64] = {};
  for (uint32_t i = 0; i < n; ++i) {
    // The factor just under 64 keeps the greatest depth in bin 63.
    int b = static_cast<int>((pts[i].z - zmin) / (zmax - zmin) * 63.999);
    b = std::clamp(b, 0, 63);
    ++bins[b];
  }
  uint32_t running = 0;
  for (int b = 0; b < 64; ++b) {
    running += bins[b];
    // Returns the middle of the bin that holds the median: for depths from 0 to 640 and bin 10
    // that is 105. A few very distant points thus hardly affect the result.
    if (2 * running >= n) return zmin + (zmax - zmin) * (b + 0.5) / 64.0;
  }
  return zmax;
}

// Solves one view; returns its reason on failure (null when solved). The
// pairs and marks stay for the classification.
const char* solve_view(const FramegenPrimList* from, const FramegenPrimList* to, const FramegenSolveSettings& s,
                       FramegenView& view, std::vector<FramegenPoint>& to_pts, std::vector<Pair>& pairs,
                       std::vector<uint8_t>& marks) {
  std::vector<FramegenPoint> from_pts;
  try {
    // Room for three points per primitive, the most framegen_gather_points can write.
    from_pts.resize(3 * size_t{from ? from->count : 0} + 1);
    to_pts.resize(3 * size_t{to->count} + 1);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  }
  // Both lists come back sorted by key and free of duplicates, which the search by key and the
  // nearest-two test below rely on.
  const uint32_t nf = from ? framegen_gather_points(from, view.view_id, from_pts.data()) : 0;
  const uint32_t nt = framegen_gather_points(to, view.view_id, to_pts.data());
  to_pts.resize(nt);
  view.points = nt;

  for (uint32_t i = 0; i < nt; ++i) {
    const FramegenPoint& q = to_pts[i];
    // First "from" point with the key.
    uint32_t lo = 0, hi = nf;
    while (lo < hi) {
      const uint32_t mid = (lo + hi) / 2;
      if (from_pts[mid].key < q.key)
        lo = mid + 1;
      else
        hi = mid;
    }
    bool have1 = false, have2 = false;
    double d1 = 0, d2 = 0;
    uint32_t best = 0;
    // Several points can share a key, so this keeps the distances of the nearest and second
    // nearest ones.
    for (uint32_t j = lo; j < nf && from_pts[j].key == q.key; ++j) {
      const double dx = double(from_pts[j].x) - q.x, dy = double(from_pts[j].y) - q.y,
                   dz = double(from_pts[j].z) - q.z;
      const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
      if (!have1 || d < d1) {
        if (have1) {
          d2 = d1;
          have2 = true;
        }
        d1 = d;
        best = j;
        have1 = true;
      } else if (!have2 || d < d2) {
        d2 = d;
        have2 = true;
      }
    }
    // Takes the nearest point only when it is the sole candidate or at most half as far as the
    // runner-up. Distances 3 and 10 make a pair; 6 and 10 are too ambiguous, and a wrong pair
    // would mislead the consensus.
    if (have1 && (!have2 || d1 <= 0.5 * d2)) {
      const FramegenPoint& p = from_pts[best];
      pairs.push_back(Pair{{p.x, p.y, p.z}, {q.x, q.y, q.z}, q.h, i});
    }
  }
  view.pairs = static_cast<uint32_t>(pairs.size());
  if (pairs.size() < s.min_pairs || pairs.empty()) return "few pairs";
  if (s.iterations < 1) return "no consistent camera";

  const uint32_t np = static_cast<uint32_t>(pairs.size());
  // The seed depends only on the number of pairs, so the same input gives the same camera on each
  // run.
  uint32_t x = np ^ 0x9E3779B9u;
  uint32_t best_count = 0;
  FramegenPose best_pose{};
  for (int32_t round = 0; round < s.iterations; ++round) {
    uint32_t idx[3];
    for (uint32_t& k : idx) {
      x = x * 1664525u + 1013904223u;
      // Drops the low bits, which repeat with short periods in a generator of this kind.
      k = (x >> 8) % np;
    }
    // Three distinct pairs are needed to fix a rotation and translation; a repeated draw uses up
    // its round.
    if (idx[0] == idx[1] || idx[0] == idx[2] || idx[1] == idx[2]) continue;
    FramegenPose pose;
    if (!fit_pairs(pairs, idx, 3, &pose)) continue;
    const uint32_t c = count_inliers(pose, pairs, s.inlier_tolerance, nullptr);
    // On a tie the earlier pose stays.
    if (c > best_count) {
      best_count = c;
      best_pose = pose;
    }
  }
  if (best_count < 3) return "no consistent camera";

  marks.assign(np, 0);
  FramegenPose pose = best_pose;
  // Each pass marks the pairs that agree with the pose and refits to all of them, as a pose from
  // three samples carries their noise. The better pose can gather further pairs, which the second
  // pass then uses.
  for (int pass = 0; pass < 2; ++pass) {
    const uint32_t n = count_inliers(pose, pairs, s.inlier_tolerance, &marks);
    if (n < 3) continue;
    std::vector<uint32_t> idx;
    idx.reserve(n);
    for (uint32_t i = 0; i < np; ++i)
      if (marks[i]) idx.push_back(i);
    FramegenPose refined;
    if (fit_pairs(pairs, idx.data(), n, &refined)) pose = refined;
  }
  // Counted again because the last refit changed the pose; the marks must belong to the final
  // pose, since the classification reads them.
  view.inliers = count_inliers(pose, pairs, s.inlier_tolerance, &marks);
  std::memcpy(view.rotation, pose.q, sizeof pose.q);
  std::memcpy(view.translation, pose.t, sizeof pose.t);

  const double d = depth_scale(to_pts.data(), nt);
  const double move = std::sqrt(pose.t[0] * pose.t[0] + pose.t[1] * pose.t[1] + pose.t[2] * pose.t[2]);
  // The pose is already stored in the view at this point, so a rejected view still carries it;
  // only ok tells whether it may be used.
  if (static_cast<float>(view.inliers) < s.min_inlier_fraction * static_cast<float>(view.pairs)) return "few inliers";
  if (view.inliers < s.min_pairs) return "few inliers";
  // Twice the arc cosine of w is the turn in radians: w = 0.966 gives about 0.52. The absolute
  // value is taken because q and -q are the same rotation, and the cap at 1 keeps rounding from
  // producing NaN.
  if (2.0 * std::acos(std::fmin(std::fabs(pose.q[0]), 1.0)) > s.max_turn) return "camera turned too far";
  // Movement is judged against the median depth, so the limit does not depend on the scene's
  // units: at depth 1000, a max_move of 0.25 allows 250.
  if (d > 0 && move > d * s.max_move) return "camera moved too far";
  return nullptr;
}

}  // namespace

void framegen_solve_settings_default(FramegenSolveSettings* s) {
  *s = FramegenSolveSettings{64, 1.0f, 0.5f, 24, 0.35f, 0.5f, 0.25f, 0, 0};
}

// Orders by key, then x, y and z. The projection scale takes no part, which lets
// framegen_solve_camera search with a probe whose scale is 0.
int framegen_point_compare(const FramegenPoint* a, const FramegenPoint* b) {
  if (a->key != b->key) return a->key < b->key ? -1 : 1;
  const float av[3] = {a->x, a->y, a->z}, bv[3] = {b->x, b->y, b->z};
  for (int i = 0; i < 3; ++i) {
    if (av[i] < bv[i]) return -1;
    if (av[i] > bv[i]) return 1;
    if (!(av[i] == bv[i])) return 1;  // NaN orders as greater
  }
  return 0;
}

// Collects the keyed vertices of one view, sorted and without duplicates, and returns how many
// remain. The caller provides room for three points per primitive.
uint32_t framegen_gather_points(const FramegenPrimList* list, uint32_t view_id, FramegenPoint* points) {
  uint32_t n = 0;
  for (uint32_t j = 0; list && j < list->count; ++j) {
    const FramegenPrim& prim = list->items[j];
    if (prim.view_id != view_id) continue;
    for (int v = 0; v < 3; ++v)
      if (prim.key[v])
        points[n++] = FramegenPoint{prim.key[v], prim.pos[v][0], prim.pos[v][1], prim.pos[v][2], prim.proj_scale[v]};
  }
  std::sort(points, points + n,
            [](const FramegenPoint& a, const FramegenPoint& b) { return framegen_point_compare(&a, &b) < 0; });
  // Neighbouring primitives repeat their shared vertices. Left in, two equal copies would both lie
  // at distance 3, say, and fail the test of d1 <= 0.5 * d2 in solve_view. After the sort, copies
  // are adjacent, so comparing with the last kept point is enough.
  uint32_t kept = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (kept && points[kept - 1].key == points[i].key && points[kept - 1].x == points[i].x &&
        points[kept - 1].y == points[i].y && points[kept - 1].z == points[i].z)
      continue;
    points[kept++] = points[i];
  }
  return kept;
}

// Least-squares rotation and translation taking from to to, found in closed form with quaternions.
// A single point gives S = 0, hence the identity rotation and a pure translation; it returns 0
// only for no points or a quaternion without a usable length.
int framegen_fit_rigid(const double (*from)[3], const double (*to)[3], const uint32_t* indices, uint32_t n,
                       FramegenPose* pose) {
  if (!n) return 0;
  double cf[3] = {}, ct[3] = {};
  // With both centroids removed, the rotation can be solved without the translation.
  for (uint32_t k = 0; k < n; ++k)
    for (int i = 0; i < 3; ++i) {
      cf[i] += from[indices[k]][i];
      ct[i] += to[indices[k]][i];
    }
  for (int i = 0; i < 3; ++i) {
    cf[i] /= n;
    ct[i] /= n;
  }
  double S[3][3] = {};
  for (uint32_t k = 0; k < n; ++k) {
    const double* p = from[indices[k]];
    const double* q = to[indices[k]];
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) S[a][b] += (p[a] - cf[a]) * (q[b] - ct[b]);
  }
  const double sxx = S[0][0], sxy = S[0][1], sxz = S[0][2], syx = S[1][0], syy = S[1][1], syz = S[1][2],
               szx = S[2][0], szy = S[2][1], szz = S[2][2];
  // The unit eigenvector of this symmetric matrix with the largest eigenvalue is the best rotation
  // as a quaternion, w first.
  double a[4][4] = {{sxx + syy + szz, syz - szy, szx - sxz, sxy - syx},
                    {syz - szy, sxx - syy - szz, sxy + syx, szx + sxz},
                    {szx - sxz, sxy + syx, -sxx + syy - szz, syz + szy},
                    {sxy - syx, szx + sxz, syz + szy, -sxx - syy + szz}};
  double v[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  static const int kPairs[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
  // Jacobi iteration: each step rotates one off-diagonal pair to zero, until their squared sum is
  // negligible. The diagonal of a then holds the eigenvalues and the columns of v the
  // eigenvectors.
  for (int sweep = 0; sweep < 50; ++sweep) {
    double off = 0;
    for (const auto& pq : kPairs) off += a[pq[0]][pq[1]] * a[pq[0]][pq[1]];
    if (off < 1e-30) break;
    for (const auto& pq : kPairs) {
      const int p = pq[0], q = pq[1];
      const double apq = a[p][q];
      if (std::fabs(apq) < 1e-300) continue;
      const double theta = (a[q][q] - a[p][p]) / (2 * apq);
      // The smaller root of the two, giving a rotation of at most 45 degrees, which keeps the
      // iteration stable.
      const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
      const double c = 1 / std::sqrt(t * t + 1), s = t * c;
      a[p][p] -= t * apq;
      a[q][q] += t * apq;
      a[p][q] = a[q][p] = 0;
      for (int r = 0; r < 4; ++r) {
        if (r != p && r != q) {
          const double arp = a[r][p], arq = a[r][q];
          a[r][p] = a[p][r] = c * arp - s * arq;
          a[r][q] = a[q][r] = s * arp + c * arq;
        }
        // The same rotation is applied to v, or its columns would no longer belong to the diagonal
        // of a.
        const double vrp = v[r][p], vrq = v[r][q];
        v[r][p] = c * vrp - s * vrq;
        v[r][q] = s * vrp + c * vrq;
      }
    }
  }
  int k = 0;
  for (int i = 1; i < 4; ++i)
    if (a[i][i] > a[k][k]) k = i;
  double q[4] = {v[0][k], v[1][k], v[2][k], v[3][k]};
  const double len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  if (!(len > 0)) return 0;
  for (double& c : q) c /= len;
  // q and -q are the same rotation; a non-negative w picks the one that turns at most half a
  // circle.
  if (q[0] < 0)
    for (double& c : q) c = -c;
  std::memcpy(pose->q, q, sizeof q);
  double r[9], rc[3];
  quat_matrix(q, r);
  mat_vec(r, cf, rc);
  // The translation carries the rotated "from" centroid onto the "to" centroid.
  for (int i = 0; i < 3; ++i) pose->t[i] = ct[i] - rc[i];
  return 1;
}

// Solves each view of the newer frame and classifies its vertices. States needs three elements per
// primitive of to, and is not written when that list is empty. Returns 1 only if the result can be
// used for reprojection; otherwise result->reason tells why.
int framegen_solve_camera(const FramegenPrimList* from, const FramegenPrimList* to, const FramegenSolveSettings* s,
                          FramegenSolveResult* result, FramegenVertexState* states) {
  std::memset(result, 0, sizeof *result);
  result->hold_small_views = s->hold_small_views;
  result->prim_count = to ? to->count : 0;
  if (!to || to->count == 0) {
    result->reason = "no projections";
    return 0;
  }
  const uint32_t n = to->count;
  for (uint32_t i = 0; i < 3 * n; ++i) states[i] = FramegenVertexState{0, -1, 0, {0, 0, 0}};

  uint32_t view_ids[4], keyed_prims[4] = {};
  uint32_t views = 0;
  for (uint32_t j = 0; j < n; ++j) {
    const FramegenPrim& prim = to->items[j];
    // Only keyed primitives open a view, numbered in order of first appearance. A fifth view fails
    // the whole frame, as the arrays hold four.
    if (!keyed(prim)) continue;
    uint32_t v = 0;
    while (v < views && view_ids[v] != prim.view_id) ++v;
    if (v == views) {
      if (views == 4) {
        result->reason = "too many views";
        return 0;
      }
      view_ids[views++] = prim.view_id;
    }
    ++keyed_prims[v];
  }
  if (!views) {
    result->reason = "no projections";
    return 0;
  }
  result->view_count = views;
  int overall = 1;
  for (uint32_t v = 0; v < views; ++v) {
    FramegenView& view = result->views[v];
    view.view_id = view_ids[v];
    for (uint32_t j = 0; j < n; ++j)
      if (to->items[j].view_id == view.view_id) {
        std::memcpy(view.view_rect, to->items[j].view_rect, sizeof view.view_rect);
        break;
      }
    std::vector<FramegenPoint> to_pts;
    std::vector<Pair> pairs;
    std::vector<uint8_t> marks;
    const char* why;
    try {
      why = solve_view(from, to, *s, view, to_pts, pairs, marks);
    } catch (const std::bad_alloc&) {
      why = "out of memory";
    }
    if (why) {
      view.ok = 0;
      view.reason = why;
      // A failed view spoils the frame only if it had enough keyed primitives to expect a
      // solution; with min_pairs at 24, a view of 5 keyed primitives may fail unnoticed. The first
      // such reason is reported.
      if (keyed_prims[v] >= s->min_pairs) {
        overall = 0;
        if (!result->reason) result->reason = why;
      }
      continue;
    }
    view.ok = 1;
    for (uint32_t j = 0; j < n; ++j) {
      const FramegenPrim& prim = to->items[j];
      if (prim.view_id != view.view_id) continue;
      for (int k = 0; k < 3; ++k) {
        if (!prim.key[k]) continue;
        FramegenVertexState& st = states[3 * j + k];
        // A keyed vertex of a solved view counts as following the camera, even without a pair,
        // until its pair shows otherwise.
        st.state = 1;
        st.view = static_cast<int8_t>(v);
        const FramegenPoint probe{prim.key[k], prim.pos[k][0], prim.pos[k][1], prim.pos[k][2], 0};
        // Pairs follow the order of their "to" points.
        size_t lo = 0, hi = pairs.size();
        while (lo < hi) {
          const size_t mid = (lo + hi) / 2;
          if (framegen_point_compare(&to_pts[pairs[mid].to_index], &probe) < 0)
            lo = mid + 1;
          else
            hi = mid;
        }
        if (lo < pairs.size() && framegen_point_compare(&to_pts[pairs[lo].to_index], &probe) == 0) {
          st.matched = 1;
          const Pair& pr = pairs[lo];
          // A pair that disagrees with the camera is an object moving by itself, provided the step
          // is plausible for its depth: at depth 200 with a tolerance of 0.25 the limit is 51
          // units. A longer jump is more likely a false pair, so the vertex stays with the camera.
          if (!marks[lo]) {
            const float dx = prim.pos[k][0] - static_cast<float>(pr.p[0]);
            const float dy = prim.pos[k][1] - static_cast<float>(pr.p[1]);
            const float dz = prim.pos[k][2] - static_cast<float>(pr.p[2]);
            if (std::sqrt(dx * dx + dy * dy + dz * dz) < std::fabs(prim.pos[k][2]) * s->own_motion_tolerance + 1.0f) {
              st.state = 2;
              for (int c = 0; c < 3; ++c) st.prev_pos[c] = static_cast<float>(pr.p[c]);
            }
          }
        } else {
          st.matched = 0;
        }
      }
    }
  }

  result->ok = overall;
  if (!overall) {
    bool any_solved = false;
    for (uint32_t v = 0; v < views; ++v) any_solved = any_solved || result->views[v].ok;
    // With accept_partial one solved view is enough; otherwise the states are cleared and the
    // solve fails.
    if (s->accept_partial && any_solved) {
      for (uint32_t i = 0; i < 3 * n; ++i)
        if (states[i].view >= 0 && !result->views[states[i].view].ok) {
          states[i].state = 0;
          states[i].view = -1;
        }
      result->ok = 1;
    } else {
      for (uint32_t i = 0; i < 3 * n; ++i) states[i].state = 0;
      return 0;
    }
  }

  for (uint32_t j = 0; j < n; ++j) {
    FramegenVertexState* st = &states[3 * j];
    // In a primitive with a self-moving vertex, an unpaired one probably belongs to the same
    // object, so its camera state is only a guess. Marking it 3 lets the reprojection fill it from
    // its neighbours rather than tear the primitive apart.
    if (st[0].state == 2 || st[1].state == 2 || st[2].state == 2)
      for (int k = 0; k < 3; ++k)
        if (st[k].state == 1 && !st[k].matched) st[k].state = 3;
    const int live = (st[0].state != 0) + (st[1].state != 0) + (st[2].state != 0);
    // A partly tracked primitive would stretch if its keyless vertices stood still, so they are
    // marked for filling too. They take the view of the last vertex that has one, as the weld
    // keeps views separate.
    if (live == 1 || live == 2) {
      const int8_t c = st[2].view >= 0 ? st[2].view : st[1].view >= 0 ? st[1].view : st[0].view;
      for (int k = 0; k < 3; ++k)
        if (st[k].state == 0 && to->items[j].key[k] == 0) {
          st[k].state = 3;
          st[k].view = c;
        }
    }
  }
  for (uint32_t i = 0; i < 3 * n; ++i) {
    const uint8_t st = states[i].state;
    // States 1 to 3 are counted in slots 0 to 2, and unclassified vertices in slot 3.
    ++result->state_counts[st >= 1 && st <= 3 ? st - 1 : 3];
  }
  return 1;
}
