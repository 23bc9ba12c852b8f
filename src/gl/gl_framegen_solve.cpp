// The camera motion between the two lists a generated frame lies between,
// and the positions of the replayed list's primitives at a fraction of the
// way: keyed vertices move with the solved camera (or on their own), the
// others between the matching primitives of the two lists.
#include <cmath>

#include "gl/gl_framegen.h"

void fg_solve_lists(const FrameGenList* older, const FrameGenList* newer, FgCameraSolve* s) {
  s->older = older;
  s->newer = newer;
  s->reversed = false;
  s->solved = false;
  s->result = FramegenSolveResult{};
  s->states.clear();
  if (!older || !newer) return;
  FramegenSolveSettings settings;
  framegen_solve_settings_default(&settings);
  s->states.resize(3 * size_t{newer->fg.count} + 3);
  if (framegen_solve_camera(&older->fg, &newer->fg, &settings, &s->result, s->states.data())) {
    s->solved = true;
    return;
  }
  FramegenSolveResult back{};
  std::vector<FramegenVertexState> states(3 * size_t{older->fg.count} + 3);
  if (framegen_solve_camera(&newer->fg, &older->fg, &settings, &back, states.data())) {
    s->result = back;
    s->states.swap(states);
    s->reversed = true;
    s->solved = true;
  }
}

uint32_t fg_camera_positions(FgCameraSolve* s, double f, std::vector<float>* x, std::vector<float>* y) {
  const FrameGenList* list = fg_replayed_list(s);
  const FrameGenList* other = s->reversed ? s->newer : s->older;
  x->clear();
  y->clear();
  if (!list) return 0;
  const uint32_t n = list->prim_count;
  x->resize(3 * size_t{n});
  y->resize(3 * size_t{n});
  if (!n) return 0;
  // Interpolation first: t is measured from the other frame to this one.
  const double t = s->reversed ? 1.0 - f : f;
  fg_interpolate(other, list, t, x->data(), y->data());
  if (!s->solved || list->fg.count == 0) return 0;
  std::vector<float> rx(3 * size_t{list->fg.count}), ry(3 * size_t{list->fg.count});
  s->result.near_clamped = 0;
  framegen_reproject_prims(&list->fg, &s->result, s->states.data(), t, rx.data(), ry.data(), nullptr);
  for (uint32_t i = 0; i < n && i < list->index_capacity; ++i) {
    const int32_t j = list->index_map[i];
    if (j < 0) continue;
    for (int k = 0; k < 3; ++k) {
      const size_t v = 3 * size_t(j) + k;
      if (s->states[v].state == 0) continue;
      (*x)[3 * size_t{i} + k] = rx[v] + static_cast<float>(list->rect.x);
      (*y)[3 * size_t{i} + k] = ry[v] + static_cast<float>(list->rect.y);
    }
  }
  return s->result.near_clamped;
}
