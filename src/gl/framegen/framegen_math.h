// Frame generation's arithmetic, free of GL: the recorded primitive lists,
// the camera-motion solve between two real frames, the reprojection of a
// frame's primitives to a fraction of the way between them, the pacing
// controllers that decide how many in-between frames to draw and when, the
// interpolated camera pose and the matching of flat (key-less) primitives.
#pragma once
#include <cstdint>

// ---- Primitive records -------------------------------------------------------------

// One drawn primitive with three vertices (112 bytes).
struct FramegenPrim {
  uint32_t prim_index;
  uint32_t prim_hash;
  uint32_t view_id;
  float view_rect[4];  // x0, y0, x1, y1 (x1, y1 inclusive), relative to the displayed area
  uint32_t key[3];     // projected-vertex identity; 0: no projection record
  float screen_x[3];
  float screen_y[3];
  float pos[3][3];  // camera space x, y, z (z: depth, larger is farther)
  float proj_scale[3];
};
static_assert(sizeof(FramegenPrim) == 112, "the primitive record is 112 bytes");

struct FramegenPrimList {
  FramegenPrim* items;
  uint32_t count;
  uint32_t capacity;
};

// Appends a copy; grows to twice the capacity (1024 records from empty).
// 0 when the storage cannot grow (the list is unchanged).
int framegen_prim_list_push(FramegenPrimList* list, const FramegenPrim* record);
void framegen_prim_list_clear(FramegenPrimList* list);
// Frees the storage and zeroes the list.
void framegen_prim_list_free(FramegenPrimList* list);
// 32-bit FNV-1a over n little-endian words, starting from seed.
uint32_t framegen_fnv1a_words(uint32_t seed, const uint32_t* words, int n);

// ---- Camera-motion solve ------------------------------------------------------------

struct FramegenSolveSettings {
  int32_t iterations;
  float inlier_tolerance;
  float min_inlier_fraction;
  uint32_t min_pairs;
  float max_turn;
  float max_move;
  float own_motion_tolerance;
  uint32_t accept_partial;
  uint32_t hold_small_views;
};

struct FramegenPoint {
  uint32_t key;
  float x, y, z, h;
};

struct FramegenView {
  uint32_t view_id;
  uint32_t points;
  uint32_t pairs;
  uint32_t inliers;
  int32_t ok;
  float view_rect[4];
  double rotation[4];  // unit quaternion w, x, y, z (w >= 0)
  double translation[3];
  const char* reason;
};

struct FramegenSolveResult {
  int32_t ok;
  uint32_t hold_small_views;
  const char* reason;
  uint32_t view_count;
  uint32_t prim_count;
  uint32_t state_counts[4];  // states 1, 2, 3, other
  uint32_t near_clamped;
  uint32_t fill_disagreements;
  FramegenView views[4];
};

struct FramegenVertexState {
  uint8_t state;   // 0 untracked, 1 follows its view's camera, 2 own motion, 3 to be filled
  int8_t view;     // 0..3, -1 none
  uint8_t matched; // its point took part in a pair
  float prev_pos[3];
};

// A rigid motion: quaternion w, x, y, z and translation x, y, z.
struct FramegenPose {
  double q[4];
  double t[3];
};

void framegen_solve_settings_default(FramegenSolveSettings* settings);
// Solves the motion carrying "from" positions onto "to" positions per view
// and classifies the "to" list's vertices (three states per primitive).
int framegen_solve_camera(const FramegenPrimList* from, const FramegenPrimList* to,
                          const FramegenSolveSettings* settings, FramegenSolveResult* result,
                          FramegenVertexState* states);
// Distinct keyed points of one view, sorted; room for 3 per primitive + 1.
uint32_t framegen_gather_points(const FramegenPrimList* list, uint32_t view_id, FramegenPoint* points);
int framegen_point_compare(const FramegenPoint* a, const FramegenPoint* b);
// Least-squares rigid motion over the indexed pairs (Horn's method).
int framegen_fit_rigid(const double (*from)[3], const double (*to)[3], const uint32_t* indices, uint32_t n,
                       FramegenPose* pose);

// ---- Reprojection -------------------------------------------------------------------

struct FramegenViewMargins {
  float left, top, right, bottom;
};
// Screen positions of the "to" list's vertices at fraction t; margins (four,
// or null) measure how far each view's edges pulled inwards.
void framegen_reproject_prims(const FramegenPrimList* to, FramegenSolveResult* result,
                              const FramegenVertexState* states, double t, float* out_x, float* out_y,
                              FramegenViewMargins* margins);

// ---- Pacing -------------------------------------------------------------------------

struct Backoff {
  double next_allowed;
  double delay;
  double last_end;
  double min_delay;
  double max_delay;
  double window;
  uint32_t failures;
  const char* last_reason;
};

struct FrameBudget {
  double cost;
  uint32_t samples;
  uint32_t skipped;
  uint32_t holds;
  int32_t skip;
  int32_t held;
  double over_since;
  double held_at;
  double hold;
  double hold_min;
  double hold_max;
  int32_t spike_clamp;
};

struct FrameEndTracker {
  double next;
  int32_t started;
};

struct Cadence {
  int32_t allowed;
  int32_t cap;
  double last_step;
  double interval;
};

int framegen_refresh_multiple(double period_s, double refresh_hz);
double framegen_refresh_multiple_rate(double period_s, double refresh_hz);
int framegen_plan_count(double period_s, double present_rate, double used_s, double cost_s, double fraction,
                        int32_t cap);
double framegen_present_interval(double period_s, double refresh_hz, int32_t n);
uint64_t framegen_advance_deadline(uint64_t previous, uint64_t now, uint64_t period);
double framegen_phase_fraction(uint64_t elapsed, uint64_t interval, uint64_t period);

void framegen_backoff_init(Backoff* b, double min_delay, double max_delay, double window);
double framegen_backoff_fail(Backoff* b, double now, const char* reason);
int framegen_backoff_ready(const Backoff* b, double now);
void framegen_budget_init(FrameBudget* b, double min_hold, double max_hold);
void framegen_budget_note_max(FrameBudget* b, int32_t n);
void framegen_budget_sample(FrameBudget* b, double cost, double limit);
double framegen_budget_cost(FrameBudget* b, double now, double limit);
int framegen_frame_end_late(FrameEndTracker* t, double now, double period, double slack);
void framegen_cadence_init(Cadence* c, int32_t n, double interval);
void framegen_cadence_restart(Cadence* c, int32_t n, double now);
int32_t framegen_cadence_advance(Cadence* c, double now);

// ---- Pose interpolation and flat primitives ------------------------------------------

// The affine transform (row-major 3x3 and offset) that moves a "to" frame's
// camera-space point of a view to its place at fraction t.
int framegen_pose_interpolate(const FramegenSolveResult* result, int view, double t, float m[9], float c[3]);
// Moves matched key-less primitives of A towards their place in B by f;
// returns A's primitive count (0 when nothing is done).
uint32_t framegen_match_sprites(const FramegenPrimList* a, const FramegenPrimList* b, float f, float* out_x,
                                float* out_y, float tolerance);
void framegen_flag_moved_sprites(const FramegenPrimList* a, const FramegenPrimList* b, float tolerance,
                                 uint8_t* flags);

// The same services under the names the renderer's render-thread side uses.
inline double framegen_slot_rate(double period_s, double refresh_hz) {
  return framegen_refresh_multiple_rate(period_s, refresh_hz);
}
inline double framegen_frame_interval(double period_s, double refresh_hz, int32_t n) {
  return framegen_present_interval(period_s, refresh_hz, n);
}
inline double framegen_fraction(uint64_t elapsed, uint64_t spacing, uint64_t period) {
  return framegen_phase_fraction(elapsed, spacing, period);
}
inline int framegen_late_check(FrameEndTracker* t, double now_s, double period_s, double late_s) {
  return framegen_frame_end_late(t, now_s, period_s, late_s);
}
