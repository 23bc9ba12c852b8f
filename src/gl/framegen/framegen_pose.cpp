// The interpolated camera pose of a solved view, and the matching of flat
// (key-less) primitives such as sprites and text between two frames.
#include <cmath>
#include <vector>

#include "gl/framegen/framegen_internal.h"
#include "gl/framegen/framegen_math.h"

using framegen::mat_mul_bt;
using framegen::mat_vec;
using framegen::quat_from_identity;
using framegen::quat_matrix;

// The solve maps a previous position p0 to R p0 + T. The result here takes a current position to
// its place at t: m is R_t R^T and c is t T - m T, so m x + c equals R_t p0 + t T.
int framegen_pose_interpolate(const FramegenSolveResult* result, int view, double t, float m[9], float c[3]) {
  if (!result || view < 0 || static_cast<uint32_t>(view) >= result->view_count) return 0;
  const FramegenView& v = result->views[view];
  double r[9], rt[9], qt[4], mm[9], mt[3];
  quat_matrix(v.rotation, r);
  quat_from_identity(v.rotation, t, qt);
  quat_matrix(qt, rt);
  mat_mul_bt(rt, r, mm);
  mat_vec(mm, v.translation, mt);
  for (int i = 0; i < 9; ++i) m[i] = static_cast<float>(mm[i]);
  for (int i = 0; i < 3; ++i) c[i] = static_cast<float>(t * v.translation[i] - mt[i]);
  return 1;
}

namespace {
bool keyless(const FramegenPrim& p) { return !p.key[0] && !p.key[1] && !p.key[2]; }
}  // namespace

// Pairs keyless primitives in list order. Only matched sprites that moved are written, so the
// caller must fill out_x and out_y with the recorded positions first. The return value is the size
// of list a, not the number of matches.
uint32_t framegen_match_sprites(const FramegenPrimList* a, const FramegenPrimList* b, float f, float* out_x,
                                float* out_y, float tolerance) {
  if (f >= 1 || f <= 0 || !a || !b) return 0;
  uint32_t cursor = 0;
  for (uint32_t j = 0; j < a->count; ++j) {
    const FramegenPrim& pa = a->items[j];
    if (!keyless(pa)) continue;
    int examined = 0;
    uint32_t match = b->count;
    // Looks at no more than 8 keyless candidates, which bounds the cost per sprite; keyed
    // primitives are passed over without counting.
    for (uint32_t m = cursor; m < b->count && examined < 8; ++m) {
      const FramegenPrim& pb = b->items[m];
      if (!keyless(pb)) continue;
      ++examined;
      if (pb.prim_hash == pa.prim_hash && pb.view_id == pa.view_id) {
        match = m;
        break;
      }
    }
    // A miss leaves the cursor in place, so one vanished sprite does not cost the following ones
    // their candidates.
    if (match == b->count) continue;
    // Moving past the match keeps the order and uses each entry of b at most once, even when the
    // tolerance then rejects the pair.
    cursor = match + 1;
    const FramegenPrim& pb = b->items[match];
    float d[6];
    bool within = true, moved = false;
    for (int k = 0; k < 3; ++k) {
      d[k] = pb.screen_x[k] - pa.screen_x[k];
      d[3 + k] = pb.screen_y[k] - pa.screen_y[k];
    }
    for (float v : d) {
      // The negated comparison also rejects NaN.
      if (!(std::fabs(v) <= tolerance)) within = false;
      if (v != 0) moved = true;
    }
    if (!within || !moved) continue;
    for (int k = 0; k < 3; ++k) {
      out_x[3 * j + k] = pa.screen_x[k] + d[k] * f;
      out_y[3 * j + k] = pa.screen_y[k] + d[3 + k] * f;
    }
  }
  return a->count;
}

void framegen_flag_moved_sprites(const FramegenPrimList* a, const FramegenPrimList* b, float tolerance,
                                 uint8_t* flags) {
  if (!a || !flags) return;
  // Cleared before the other exits, so a missing b or a failed allocation leaves nothing flagged.
  for (uint32_t j = 0; j < a->count; ++j) flags[j] = 0;
  if (!b) return;
  std::vector<float> x, y;
  try {
    x.resize(3 * size_t{a->count});
    y.resize(3 * size_t{a->count});
  } catch (...) {
    return;
  }
  for (uint32_t j = 0; j < a->count; ++j)
    for (int k = 0; k < 3; ++k) {
      x[3 * j + k] = a->items[j].screen_x[k];
      y[3 * j + k] = a->items[j].screen_y[k];
    }
  // The matcher serves as a change detector: a sprite that shifted 4 pixels comes back 2 pixels
  // from its prefilled position and is flagged below.
  framegen_match_sprites(a, b, 0.5f, x.data(), y.data(), tolerance);
  for (uint32_t j = 0; j < a->count; ++j) {
    const FramegenPrim& p = a->items[j];
    const float w = std::fmax(std::fmax(p.screen_x[0], p.screen_x[1]), p.screen_x[2]) -
                    std::fmin(std::fmin(p.screen_x[0], p.screen_x[1]), p.screen_x[2]);
    const float h = std::fmax(std::fmax(p.screen_y[0], p.screen_y[1]), p.screen_y[2]) -
                    std::fmin(std::fmin(p.screen_y[0], p.screen_y[1]), p.screen_y[2]);
    // Only primitives up to 48 pixels wide and high can be flagged.
    if (!(w <= 48 && h <= 48)) continue;
    bool changed = false;
    for (int k = 0; k < 3; ++k) {
      const float nx = x[3 * j + k], ny = y[3 * j + k];
      if (nx != p.screen_x[k] || ny != p.screen_y[k] || std::isnan(nx) || std::isnan(ny)) changed = true;
    }
    if (changed) flags[j] = 1;
  }
}
