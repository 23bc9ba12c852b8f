// Frame generation's arithmetic: a synthetic scene solved back to its known
// camera motion, reprojection, the pacing tables, the interpolated pose and
// flat-primitive matching.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "gl/framegen/framegen_math.h"

namespace {

// Checks the frame generation arithmetic against inputs whose right answers are known in advance.
// Random triangles are put through a chosen rotation and translation, both sets are projected, and
// the solver has to recover the motion from the two primitive lists alone. Its result and
// per-vertex states then feed reprojection, which needs them from a solve or filled in by hand,
// indexed as 3 * primitive + vertex. In the interpolation tests, time 1 is the newer frame and
// time 0 the older one. The pacing, pose and sprite tests need no scene and compare single calls
// with worked numbers.
struct List {
  FramegenPrimList l{};
  // The list storage belongs to this object and is freed here, so a List should not be copied:
  // both copies would free the same memory. Scene builds its two lists in place for that reason.
  ~List() { framegen_prim_list_free(&l); }
  // A failed ASSERT only returns from push, so the calling test is marked failed but runs on with
  // a shorter list.
  void push(const FramegenPrim& p) { ASSERT_EQ(framegen_prim_list_push(&l, &p), 1); }
};

// A rotation about a unit axis by angle a as a quaternion.
void axis_quat(double ax, double ay, double az, double a, double q[4]) {
  // Dividing by the length lets callers pass an axis of any length, such as (0.3, 1.0, 0.2). A
  // zero axis would divide by zero. The result is ordered w, x, y, z, the order rotate and the
  // solver's rotation field use.
  const double n = std::sqrt(ax * ax + ay * ay + az * az);
  q[0] = std::cos(a / 2);
  q[1] = ax / n * std::sin(a / 2);
  q[2] = ay / n * std::sin(a / 2);
  q[3] = az / n * std::sin(a / 2);
}

void rotate(const double q[4], const double p[3], double out[3]) {
  const double w = q[0], x = q[1], y = q[2], z = q[3];
  // Row-major rotation matrix of a quaternion. The formula holds only for unit length, which
  // axis_quat guarantees.
  const double r[9] = {1 - 2 * (y * y + z * z), 2 * (x * y - w * z),     2 * (x * z + w * y),
                       2 * (x * y + w * z),     1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
                       2 * (x * z - w * y),     2 * (y * z + w * x),     1 - 2 * (x * x + y * y)};
  // out must not be the same array as p: out[0] is written while p[0] is still needed for the
  // other two rows.
  for (int i = 0; i < 3; ++i) out[i] = r[3 * i] * p[0] + r[3 * i + 1] * p[1] + r[3 * i + 2] * p[2];
}

// Projection is x * kH / z, so a point at x = 20, z = 100 lands at 51.2. Expected screen positions
// further down are worked out with the same constant.
constexpr float kH = 256.0f;

// A primitive from three camera-space points, projected with scale kH.
FramegenPrim prim(uint32_t view, const uint32_t keys[3], const double pts[3][3]) {
  // Zeroing first leaves every field not set here, such as prim_hash, at 0. The depths passed in
  // must not be 0, because the projection divides by them.
  FramegenPrim p{};
  p.view_id = view;
  p.view_rect[0] = -160;
  p.view_rect[1] = -120;
  p.view_rect[2] = 159;
  p.view_rect[3] = 119;
  for (int k = 0; k < 3; ++k) {
    p.key[k] = keys[k];
    for (int c = 0; c < 3; ++c) p.pos[k][c] = static_cast<float>(pts[k][c]);
    p.proj_scale[k] = kH;
    p.screen_x[k] = static_cast<float>(pts[k][0] * kH / pts[k][2]);
    p.screen_y[k] = static_cast<float>(pts[k][1] * kH / pts[k][2]);
  }
  return p;
}

// A scene of n triangles (distinct vertex keys) before and after a camera
// motion (q, t); the first `movers` triangles also move on their own.
struct Scene {
  List from, to;
  // Keys run from key_base upwards, so triangle i, corner k gets 1 + 3 * i + k by default.
  // Starting at 1 matters because key 0 marks a vertex that cannot be paired.
  Scene(int n, const double q[4], const double t[3], int movers = 0, uint32_t view = 7, uint32_t key_base = 1) {
    // The fixed seed makes every run and every Scene draw the same sequence, so exact counts can
    // be asserted. Points fall within x -200 to 200, y -150 to 150 and z 200 to 800, well in front
    // of the camera.
    uint32_t seed = 12345;
    auto rnd = [&seed] {
      seed = seed * 1103515245u + 12345u;
      return ((seed >> 8) & 0xFFFF) / 65535.0;
    };
    for (int i = 0; i < n; ++i) {
      double a[3][3], b[3][3];
      uint32_t keys[3];
      for (int k = 0; k < 3; ++k) {
        a[k][0] = (rnd() - 0.5) * 400;
        a[k][1] = (rnd() - 0.5) * 300;
        a[k][2] = 200 + rnd() * 600;
        rotate(q, a[k], b[k]);
        // Rotation comes first and translation second, so to = R * from + t. The solver's result
        // and the pose test follow the same order.
        for (int c = 0; c < 3; ++c) b[k][c] += t[c];
        if (i < movers) b[k][0] += 40;  // an object moving by itself
        keys[k] = key_base + 3 * i + k;
      }
      from.push(prim(view, keys, a));
      to.push(prim(view, keys, b));
    }
  }
};

TEST(FramegenPrims, ListGrowthAndHash) {
  List list;
  FramegenPrim p{};
  list.push(p);
  // The first push allocates 1024 entries, and only the 1025th grows the list, to twice the size.
  EXPECT_EQ(list.l.capacity, 1024u);
  for (int i = 1; i < 1024; ++i) list.push(p);
  EXPECT_EQ(list.l.capacity, 1024u);
  list.push(p);
  EXPECT_EQ(list.l.capacity, 2048u);
  EXPECT_EQ(list.l.count, 1025u);
  // Clearing drops the count but keeps the storage for reuse, so the capacity stays at 2048.
  framegen_prim_list_clear(&list.l);
  EXPECT_EQ(list.l.count, 0u);
  EXPECT_EQ(list.l.capacity, 2048u);

  // With no words to hash the seed comes back unchanged and the null pointer is never read.
  EXPECT_EQ(framegen_fnv1a_words(0x811C9DC5u, nullptr, 0), 0x811C9DC5u);
  const uint32_t zero = 0;
  // Hashing goes byte by byte: a zero word leaves the XOR without effect but still multiplies by
  // the FNV prime four times, giving this value.
  EXPECT_EQ(framegen_fnv1a_words(0x811C9DC5u, &zero, 1), 0x4B95F515u);
  const int32_t rect_a[4] = {0, 0, 319, 239}, rect_b[4] = {0, 0, 255, 239};
  // The count is in 32-bit words, so 1 takes in the four letters and leaves out the terminator.
  const uint32_t seed = framegen_fnv1a_words(0x811C9DC5u, reinterpret_cast<const uint32_t*>("draw"), 1);
  EXPECT_EQ(framegen_fnv1a_words(seed, reinterpret_cast<const uint32_t*>(rect_a), 4),
            framegen_fnv1a_words(seed, reinterpret_cast<const uint32_t*>(rect_a), 4));
  EXPECT_NE(framegen_fnv1a_words(seed, reinterpret_cast<const uint32_t*>(rect_a), 4),
            framegen_fnv1a_words(seed, reinterpret_cast<const uint32_t*>(rect_b), 4));
}

TEST(FramegenSolve, RecoversAKnownCameraMotionPastOutliers) {
  double q[4];
  axis_quat(0.3, 1.0, 0.2, 0.12, q);
  const double t[3] = {12.5, -4.0, 30.0};
  Scene s(120, q, t, /*movers=*/6);
  FramegenSolveSettings set;
  framegen_solve_settings_default(&set);
  FramegenSolveResult r;
  // The solver writes one state per vertex of the newer list, so the buffer needs three entries
  // per primitive.
  std::vector<FramegenVertexState> st(3 * s.to.l.count);
  ASSERT_EQ(framegen_solve_camera(&s.from.l, &s.to.l, &set, &r, st.data()), 1) << (r.reason ? r.reason : "");
  ASSERT_EQ(r.view_count, 1u);
  const FramegenView& v = r.views[0];
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.pairs, 360u);
  EXPECT_EQ(v.inliers, 342u);  // the 18 vertices of the self-moving triangles are out
  // q and -q are the same rotation, so comparing components also requires the solver to return the
  // sign with a positive first component, here cos(0.06).
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(v.rotation[i], q[i], 1e-4) << i;
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(v.translation[i], t[i], 1e-4 * 100) << i;
  // Every vertex ends in exactly one of the four states, so the counts add up to 360.
  EXPECT_EQ(r.state_counts[0] + r.state_counts[1] + r.state_counts[2] + r.state_counts[3], 3 * r.prim_count);
  // The movers' vertices move on their own (within |z|/4 + 1 of before).
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(st[k].state, 2);
    EXPECT_FLOAT_EQ(st[k].prev_pos[2], s.from.l.items[0].pos[k][2]);
  }
  // Primitive 50 lies past the six movers, so its first vertex, entry 150, follows the camera and
  // gets state 1 where the movers got 2.
  EXPECT_EQ(st[3 * 50].state, 1);
  EXPECT_EQ(st[3 * 50].matched, 1);
}

TEST(FramegenSolve, FailuresAndTheirReasons) {
  FramegenSolveSettings set;
  framegen_solve_settings_default(&set);
  FramegenSolveResult r;
  std::vector<FramegenVertexState> st(3 * 64);
  List empty;
  EXPECT_EQ(framegen_solve_camera(&empty.l, &empty.l, &set, &r, st.data()), 0);
  EXPECT_STREQ(r.reason, "no projections");

  // Key-less primitives only: the states are reset, then the same reason.
  List flat;
  const uint32_t nokeys[3] = {0, 0, 0};
  const double pts[3][3] = {{0, 0, 100}, {10, 0, 100}, {0, 10, 100}};
  flat.push(prim(1, nokeys, pts));
  // The 9 is a marker: finding 0 afterwards proves the states are reset even when the solve fails.
  st[0].state = 9;
  EXPECT_EQ(framegen_solve_camera(&flat.l, &flat.l, &set, &r, st.data()), 0);
  EXPECT_STREQ(r.reason, "no projections");
  EXPECT_EQ(st[0].state, 0);

  List five;
  for (uint32_t v = 0; v < 5; ++v) {
    // Each primitive gets its own view and its own keys, so the number of views is what stops the
    // solve.
    const uint32_t keys[3] = {1 + 3 * v, 2 + 3 * v, 3 + 3 * v};
    five.push(prim(v, keys, pts));
  }
  EXPECT_EQ(framegen_solve_camera(&five.l, &five.l, &set, &r, st.data()), 0);
  EXPECT_STREQ(r.reason, "too many views");

  const double q0[4] = {1, 0, 0, 0}, t0[3] = {0, 0, 0};
  {
    Scene s(8, q0, t0);  // 24 pairs: solves
    ASSERT_EQ(framegen_solve_camera(&s.from.l, &s.to.l, &set, &r, st.data()), 1);
    EXPECT_EQ(r.views[0].pairs, 24u);
  }
  {
    Scene s(8, q0, t0);
    // Key 999 is not in the older list, whose keys run from 1 to 24, so one pair is lost. 23 falls
    // just below the default minimum of 24.
    s.to.l.items[0].key[0] = 999;  // 23 pairs
    EXPECT_EQ(framegen_solve_camera(&s.from.l, &s.to.l, &set, &r, st.data()), 1);  // 8 keyed prims < 24: silent
    EXPECT_FALSE(r.views[0].ok);
    EXPECT_STREQ(r.views[0].reason, "few pairs");
    // A view with fewer keyed primitives than min_pairs may fail without failing the solve.
    // Lowering the minimum to 8 makes these 8 primitives enough to count, so the view's failure is
    // now returned.
    set.min_pairs = 8;  // now the view counts and its failure is the solve's
    set.min_inlier_fraction = 0.5f;
    Scene small(8, q0, t0);
    // Only the third vertex keeps its key, leaving 8 possible pairs. The 999 below removes one
    // more, and 7 is under the minimum of 8.
    for (uint32_t j = 0; j < small.to.l.count; ++j) small.to.l.items[j].key[0] = small.to.l.items[j].key[1] = 0;
    small.to.l.items[0].key[2] = 999;  // 8 keyed primitives, 7 pairs
    EXPECT_EQ(framegen_solve_camera(&small.from.l, &small.to.l, &set, &r, st.data()), 0);
    EXPECT_STREQ(r.reason, "few pairs");
    // set is shared with the next block, which must run with the default limits again.
    framegen_solve_settings_default(&set);
  }
  {
    double q[4];
    // 0.36 radians is about 20.6 degrees. The 30 triangles give 90 possible pairs, so a shortage
    // of pairs is not what fails here.
    axis_quat(0, 1, 0, 0.36, q);
    Scene s(30, q, t0);
    EXPECT_EQ(framegen_solve_camera(&s.from.l, &s.to.l, &set, &r, st.data()), 0);
    EXPECT_STREQ(r.reason, "camera turned too far");
  }
}

TEST(FramegenSolve, PairingNeedsAClearNearest) {
  const struct {
    double d1, d2;
    // The second nearest candidate must be at least twice as far as the nearest: 2.0 against 4.0
    // pairs, 3.9 does not, and a tie never does.
    uint32_t pairs;
  } cases[] = {{2.0, 4.0, 1}, {2.0, 3.9, 0}, {2.0, 2.0, 0}};
  for (const auto& c : cases) {
    List from, to;
    // One key is shared by both older primitives, making them rival candidates at distances d1 and
    // d2. The other vertices have key 0, so the pair count can only be 0 or 1.
    const uint32_t keys[3] = {5, 0, 0};
    const double q[3][3] = {{0, 0, 100}, {1, 0, 100}, {0, 1, 100}};
    const double a[3][3] = {{c.d1, 0, 100}, {1, 0, 100}, {0, 1, 100}};
    const double b[3][3] = {{0, c.d2, 100}, {1, 0, 100}, {0, 1, 100}};
    from.push(prim(1, keys, a));
    from.push(prim(1, keys, b));
    to.push(prim(1, keys, q));
    FramegenSolveSettings set;
    framegen_solve_settings_default(&set);
    FramegenSolveResult r;
    std::vector<FramegenVertexState> st(3);
    // The return value is not checked because one pair is far below the default minimum. The pair
    // count is filled in all the same.
    framegen_solve_camera(&from.l, &to.l, &set, &r, st.data());
    EXPECT_EQ(r.views[0].pairs, c.pairs) << c.d1 << " " << c.d2;
  }
}

// A solved scene, reprojected.
struct Solved {
  Scene s;
  FramegenSolveResult r{};
  std::vector<FramegenVertexState> st;
  // Fatal ASSERT macros cannot be used in a constructor, so a failed solve is recorded and the
  // test carries on.
  Solved(const double q[4], const double t[3], int n = 40) : s(n, q, t), st(3 * n) {
    FramegenSolveSettings set;
    framegen_solve_settings_default(&set);
    EXPECT_EQ(framegen_solve_camera(&s.from.l, &s.to.l, &set, &r, st.data()), 1);
  }
};

TEST(FramegenReproject, EndsHalfwayClampsAndWelds) {
  double q[4];
  axis_quat(0, 1, 0, 0.1, q);
  const double t[3] = {0, 0, 20};
  Solved sv(q, t);
  const uint32_t nv = 3 * sv.s.to.l.count;
  std::vector<float> x(nv), y(nv);
  // At time 1 the newer frame must come back bit for bit, hence the exact comparison below.
  framegen_reproject_prims(&sv.s.to.l, &sv.r, sv.st.data(), 1.0, x.data(), y.data(), nullptr);
  for (uint32_t i = 0; i < nv; ++i) EXPECT_EQ(x[i], sv.s.to.l.items[i / 3].screen_x[i % 3]);

  // t = 0 carries each vertex back to its "from" projection.
  framegen_reproject_prims(&sv.s.to.l, &sv.r, sv.st.data(), 0.0, x.data(), y.data(), nullptr);
  // A step of 7 is not a multiple of 3, so the sample covers all three corners.
  for (uint32_t i = 0; i < nv; i += 7) {
    EXPECT_NEAR(x[i], sv.s.from.l.items[i / 3].screen_x[i % 3], 0.05) << i;
    EXPECT_NEAR(y[i], sv.s.from.l.items[i / 3].screen_y[i % 3], 0.05) << i;
  }

  // A self-moving vertex lands halfway between its two projections.
  FramegenPrimList one{};
  const uint32_t keys[3] = {1, 2, 3};
  const double pts[3][3] = {{10, 0, 100}, {20, 0, 100}, {10, 10, 0.5}};
  FramegenPrim p = prim(1, keys, pts);
  framegen_prim_list_push(&one, &p);
  FramegenSolveResult r{};
  r.ok = 1;
  r.view_count = 1;
  // In a zeroed result, setting the first component to 1 gives the identity rotation.
  r.views[0].rotation[0] = 1;
  r.views[0].translation[2] = 1000;  // would pull vertex 1 through the near limit
  // The three vertices cover a self-moving one with its earlier position, a tracked one pushed too
  // near, and a tracked one already closer than depth 1.
  FramegenVertexState st[3] = {{2, 0, 1, {0, 0, 100}}, {1, 0, 1, {}}, {1, 0, 1, {}}};
  float ox[3], oy[3];
  framegen_reproject_prims(&one, &r, st, 0.5, ox, oy, nullptr);
  // Halfway between x = 0 and x = 10 is 5, which projects to 5 * 256 / 100 = 12.8.
  EXPECT_NEAR(ox[0], (0 + 10) * kH / 100 / 2, 1e-3);
  // Vertex 1 at t = .5 is at z = 100 - 500 < 16: projected at 25 (z/4) and counted.
  EXPECT_EQ(r.near_clamped, 1u);
  // The clamped depth gives 204.8, against 51.2 in the newer frame.
  EXPECT_NEAR(ox[1], 20 * kH / 25, 1e-2);
  EXPECT_EQ(ox[2], p.screen_x[2]);  // depth below 1 does not move
  framegen_prim_list_free(&one);
}

TEST(FramegenReproject, WeldsWithinAViewOnlyAndHoldsSmallViews) {
  // Two primitives share a screen position; their displacements differ.
  FramegenPrimList l{};
  const uint32_t ka[3] = {1, 2, 3}, kb[3] = {4, 5, 6};
  const double a[3][3] = {{0, 0, 100}, {50, 0, 100}, {0, 50, 100}};
  // Both first vertices project to (0, 0), but at depths 100 and 200 half of the translation
  // shifts them by 12.8 and 6.4 pixels. Only welding can make them equal.
  const double b[3][3] = {{0, 0, 200}, {-50, 0, 200}, {0, -50, 200}};
  FramegenPrim pa = prim(1, ka, a), pb = prim(1, kb, b);
  framegen_prim_list_push(&l, &pa);
  framegen_prim_list_push(&l, &pb);
  FramegenSolveResult r{};
  r.ok = 1;
  r.view_count = 2;
  r.views[0].rotation[0] = r.views[1].rotation[0] = 1;
  r.views[0].translation[0] = r.views[1].translation[0] = 10;
  for (int v = 0; v < 2; ++v) {
    r.views[v].view_rect[2] = v ? 30 : 100;
    r.views[v].view_rect[3] = v ? 30 : 100;
  }
  FramegenVertexState st[6];
  for (auto& s : st) s = FramegenVertexState{1, 0, 1, {}};
  float x[6], y[6];
  framegen_reproject_prims(&l, &r, st, 0.5, x, y, nullptr);
  EXPECT_EQ(x[0], x[3]);  // welded
  EXPECT_EQ(y[0], y[3]);
  for (int k = 3; k < 6; ++k) st[k].view = 1;  // the same place in another view is not welded
  framegen_reproject_prims(&l, &r, st, 0.5, x, y, nullptr);
  EXPECT_NE(x[0], x[3]);
  r.hold_small_views = 1;  // view 1 holds 9 % of view 0's area
  framegen_reproject_prims(&l, &r, st, 0.5, x, y, nullptr);
  // The held view keeps its newer-frame positions exactly, while the larger view beside it still
  // moves.
  EXPECT_EQ(x[4], pb.screen_x[1]);
  EXPECT_NE(x[1], pa.screen_x[1]);
  framegen_prim_list_free(&l);
}

TEST(FramegenReproject, FillsFromAnEdgeBeforeItsPrimitive) {
  // Primitive 0 is tracked; primitive 1 has a state-3 vertex on its edge.
  FramegenPrimList l{};
  const uint32_t ka[3] = {1, 2, 3}, kb[3] = {0, 0, 0};
  const double a[3][3] = {{0, 0, 100}, {100, 0, 100}, {0, 100, 200}};
  FramegenPrim pa = prim(1, ka, a);
  FramegenPrim pb = pa;
  pb.key[0] = pb.key[1] = pb.key[2] = 0;
  (void)kb;
  // Edge 0-1 runs from x = 0 to x = 256, so this vertex sits at 128. The other two go to 500 and
  // 600, away from primitive 0.
  pb.screen_x[0] = (pa.screen_x[0] + pa.screen_x[1]) / 2;  // on edge 0-1
  pb.screen_y[0] = pa.screen_y[0];
  pb.screen_x[1] = 500;
  pb.screen_x[2] = 600;
  framegen_prim_list_push(&l, &pa);
  framegen_prim_list_push(&l, &pb);
  FramegenSolveResult r{};
  r.ok = 1;
  r.view_count = 1;
  // Turning about the view axis leaves vertex 0, at the centre, in place and moves vertex 1. The
  // edge's ends thus differ, and the midpoint must take their average.
  axis_quat(0, 0, 1, 0.2, r.views[0].rotation);
  FramegenVertexState st[6] = {{1, 0, 1, {}}, {1, 0, 1, {}}, {1, 0, 1, {}},
                               {3, 0, 0, {}}, {1, 0, 1, {}}, {0, -1, 0, {}}};
  pb.pos[1][2] = 300;
  // The list holds its own copy of pb, so a change made after the push has to be made here to
  // reach the reprojection.
  l.items[1].pos[1][2] = 300;
  float x[6], y[6];
  framegen_reproject_prims(&l, &r, st, 0.5, x, y, nullptr);
  // The state-3 vertex takes the displacement halfway along edge 0-1.
  const float mid_dx = ((x[0] - pa.screen_x[0]) + (x[1] - pa.screen_x[1])) / 2;
  EXPECT_NEAR(x[3] - pb.screen_x[0], mid_dx, 1e-3);
  framegen_prim_list_free(&l);
}

TEST(FramegenPacing, ArithmeticTables) {
  // The product a * b is rounded up with a small tolerance: 121 / 60 = 2.017 still gives 2, while
  // 123 / 60 = 2.05 gives 3. Results stay between 1 and 64, and a zero or negative input gives 0.
  const struct {
    double a, b;
    int n;
  } multiples[] = {{1 / 60.0, 120, 2}, {1 / 60.0, 121, 2}, {1 / 60.0, 123, 3}, {1 / 60.0, 144, 3},
                   {1.0, 0.5, 1},      {1.0, 70, 64},      {0, 60, 0},         {1 / 60.0, -1, 0}};
  for (const auto& m : multiples) EXPECT_EQ(framegen_refresh_multiple(m.a, m.b), m.n) << m.b;
  // 144 / 60 = 2.4 rounds up to 3 slots per frame, and 3 * 60 = 180.
  EXPECT_DOUBLE_EQ(framegen_refresh_multiple_rate(1 / 60.0, 144), 180.0);
  EXPECT_DOUBLE_EQ(framegen_slot_rate(0, 75), 75);

  // One slot goes to the real frame, so 2 slots leave 1 and 4 slots leave 3, unless the last
  // argument caps it.
  EXPECT_EQ(framegen_plan_count(1 / 60.0, 120, 0, 0.002, 0.85, 15), 1);
  EXPECT_EQ(framegen_plan_count(1 / 60.0, 240, 0, 0.002, 0.85, 15), 3);
  EXPECT_EQ(framegen_plan_count(1 / 60.0, 240, 0, 0.002, 0.85, 2), 2);
  // 14.2 ms is already more than 0.85 * 16.67 = 14.17 ms, so no generated frame fits.
  EXPECT_EQ(framegen_plan_count(1 / 60.0, 240, 0.0142, 0.002, 0.85, 15), 0);
  EXPECT_EQ(framegen_plan_count(1 / 60.0, 240, 0, 0, 0.85, 15), 1);
  EXPECT_EQ(framegen_plan_count(1 / 60.0, 60, 0, 0.002, 0.85, 15), 0);  // one slot

  // Splitting 1/60 four ways would give 1/240, but the result is one refresh at 120 Hz. Below,
  // 0.03 split by two extra frames makes three steps of 0.01.
  EXPECT_DOUBLE_EQ(framegen_present_interval(1 / 60.0, 120, 3), 1 / 120.0);
  EXPECT_DOUBLE_EQ(framegen_frame_interval(0.03, 0, 2), 0.01);
  EXPECT_DOUBLE_EQ(framegen_present_interval(-1, 0, 0), 0);

  // With no earlier deadline the next is now + step. Being 300 late keeps the old grid at 6000,
  // while 600 late starts afresh from now, giving 6600.
  EXPECT_EQ(framegen_advance_deadline(0, 5000, 1000), 6000u);
  EXPECT_EQ(framegen_advance_deadline(5000, 5300, 1000), 6000u);
  EXPECT_EQ(framegen_advance_deadline(5000, 5600, 1000), 6600u);
  EXPECT_DOUBLE_EQ(framegen_phase_fraction(40, 50, 100), 0.9);
  // (49 + 50) / 100 is 0.99, near enough to a full period to count as 0, where 0.9 above is kept.
  EXPECT_EQ(framegen_phase_fraction(49, 50, 100), 0.0);  // 99 %
  EXPECT_EQ(framegen_fraction(1, 1, 0), 0.0);
}

TEST(FramegenPacing, Controllers) {
  Backoff b;
  framegen_backoff_init(&b, 0.5, 8, 2);
  double now = 10;
  // The delay doubles from 0.5 and stops at the maximum of 8. Doubling needs each failure to come
  // within the 2 second window after the previous delay ended.
  const double delays[] = {0.5, 1, 2, 4, 8, 8};
  for (double d : delays) {
    EXPECT_DOUBLE_EQ(framegen_backoff_fail(&b, now, "late"), d);
    EXPECT_FALSE(framegen_backoff_ready(&b, now + d - 0.01));
    now += d + 0.5;  // fails again 0.5 s after each delay ran out
    EXPECT_TRUE(framegen_backoff_ready(&b, now));
  }
  EXPECT_DOUBLE_EQ(framegen_backoff_fail(&b, now + 5, "late"), 0.5);  // beyond the window
  // During a wait the call returns the time the wait ends, 5 + 0.5 after now, not a length. The
  // failure is still counted: 6 + 1 + 1 = 8.
  EXPECT_DOUBLE_EQ(framegen_backoff_fail(&b, now + 5.1, "again"), now + 5.5);  // still waiting
  EXPECT_EQ(b.failures, 8u);

  Cadence c;
  framegen_cadence_init(&c, 15, 2.0);
  framegen_cadence_restart(&c, 5, 100);
  // A restart from 5 allows one less, then one more for each full 2 seconds: 5 at 102, 8 at 108,
  // never above 15.
  EXPECT_EQ(c.allowed, 4);
  EXPECT_EQ(framegen_cadence_advance(&c, 101.9), 4);
  EXPECT_EQ(framegen_cadence_advance(&c, 102), 5);
  EXPECT_EQ(framegen_cadence_advance(&c, 108), 8);
  EXPECT_EQ(framegen_cadence_advance(&c, 1000), 15);

  FrameBudget fb;
  framegen_budget_init(&fb, 2, 16);
  framegen_budget_sample(&fb, 0.004, 0.003);
  EXPECT_DOUBLE_EQ(framegen_budget_cost(&fb, 0, 0.003), 0.004);  // over: starts watching
  EXPECT_DOUBLE_EQ(framegen_budget_cost(&fb, 1, 0.003), 0.004);
  // The cost has been over the limit from time 0 to 2, the hold time given at init, so it is
  // reported as 0 once and a hold is counted.
  EXPECT_EQ(framegen_budget_cost(&fb, 2, 0.003), 0.0);  // over for the hold: holds
  EXPECT_EQ(fb.holds, 1u);
  EXPECT_DOUBLE_EQ(framegen_budget_cost(&fb, 3, 0.003), 0.004);  // held: the old cost
  framegen_budget_sample(&fb, 0.005, 0.003);  // first sample after a hold, still over
  // Being over again on the first sample after a hold lengthens the hold from 2 to 4.
  EXPECT_DOUBLE_EQ(fb.hold, 4);
  framegen_budget_note_max(&fb, 2);
  framegen_budget_sample(&fb, 0.001, 0.003);
  framegen_budget_sample(&fb, 0.001, 0.003);
  // The two samples after the note are ignored, so the cheap 0.001 readings leave the cost at
  // 0.005.
  EXPECT_EQ(fb.skipped, 2u);
  EXPECT_DOUBLE_EQ(fb.cost, 0.005);

  FrameEndTracker t{};
  // A zeroed tracker has no earlier frame end to measure from, so the first check cannot be late.
  EXPECT_EQ(framegen_late_check(&t, 0, 1 / 60.0, 2 / 60.0), 0);
  EXPECT_EQ(framegen_frame_end_late(&t, 1 / 60.0, 1 / 60.0, 2 / 60.0), 0);
  // The gap since the last frame end is about 0.183 s, far beyond 2 / 60.
  EXPECT_EQ(framegen_frame_end_late(&t, 0.2, 1 / 60.0, 2 / 60.0), 1);
}

TEST(FramegenPose, EndsAtTheIdentityAndStartsAtTheInverse) {
  FramegenSolveResult r{};
  r.view_count = 1;
  axis_quat(1, 2, 3, 0.3, r.views[0].rotation);
  r.views[0].translation[0] = 5;
  r.views[0].translation[1] = -2;
  r.views[0].translation[2] = 9;
  float m[9], c[3];
  ASSERT_EQ(framegen_pose_interpolate(&r, 0, 1.0, m, c), 1);
  // Indices 0, 4 and 8 are the diagonal of the 3x3 matrix, so this expects the identity.
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(m[i], i % 4 == 0 ? 1 : 0, 1e-6);
  for (float v : c) EXPECT_NEAR(v, 0, 1e-5);
  ASSERT_EQ(framegen_pose_interpolate(&r, 0, 0.0, m, c), 1);
  // M p + c carries R p0 + T back to p0.
  const double p0[3] = {3, -7, 11};
  double rp[3];
  rotate(r.views[0].rotation, p0, rp);
  for (int i = 0; i < 3; ++i) rp[i] += r.views[0].translation[i];
  for (int i = 0; i < 3; ++i)
    EXPECT_NEAR(m[3 * i] * rp[0] + m[3 * i + 1] * rp[1] + m[3 * i + 2] * rp[2] + c[i], p0[i], 1e-4);
  // Only view 0 exists, so index 1 is refused, as is a null result.
  EXPECT_EQ(framegen_pose_interpolate(&r, 1, 0.5, m, c), 0);
  EXPECT_EQ(framegen_pose_interpolate(nullptr, 0, 0.5, m, c), 0);
}

TEST(FramegenSprites, MatchingAndFlags) {
  // These primitives have no vertex keys, so prim_hash is what links them between lists. The shape
  // is a right triangle with both legs w long.
  auto sprite = [](uint32_t hash, float x, float w) {
    FramegenPrim p{};
    p.prim_hash = hash;
    p.view_id = 1;
    p.screen_x[0] = x;
    p.screen_x[1] = x + w;
    p.screen_x[2] = x;
    p.screen_y[2] = w;
    return p;
  };
  List a, b;
  a.push(sprite(10, 100, 40));
  a.push(sprite(11, 200, 60));
  a.push(sprite(12, 300, 8));
  b.push(sprite(10, 103, 40));  // moved 3
  b.push(sprite(11, 203, 60));
  b.push(sprite(12, 300, 8));  // did not move
  // -1 marks entries the call did not write, three per primitive.
  std::vector<float> x(9, -1), y(9, -1);
  // The result counts matches, including the sprite that stayed put and gets no position written.
  EXPECT_EQ(framegen_match_sprites(&a.l, &b.l, 0.5f, x.data(), y.data(), 3), 3u);
  EXPECT_FLOAT_EQ(x[0], 101.5f);
  EXPECT_FLOAT_EQ(x[3], 201.5f);
  EXPECT_EQ(x[6], -1);  // unmoved: not written
  std::fill(x.begin(), x.end(), -1);
  framegen_match_sprites(&a.l, &b.l, 0.5f, x.data(), y.data(), 2);
  EXPECT_EQ(x[0], -1);  // beyond the tolerance
  // At time 1 there is nothing to interpolate, so no match is reported.
  EXPECT_EQ(framegen_match_sprites(&a.l, &b.l, 1.0f, x.data(), y.data(), 3), 0u);

  // Starting from 9 shows that unflagged sprites are set to 0 and not just skipped.
  std::vector<uint8_t> flags(3, 9);
  framegen_flag_moved_sprites(&a.l, &b.l, 3, flags.data());
  EXPECT_EQ(flags, (std::vector<uint8_t>{1, 0, 0}));  // 60 wide is not small

  // Nine key-less primitives before the match: not found.
  List far;
  for (int i = 0; i < 9; ++i) far.push(sprite(99, 0, 4));
  // The match is now at index 9, while the first list has it at index 0, too far along to be
  // searched.
  far.push(sprite(10, 103, 40));
  std::fill(x.begin(), x.end(), -1);
  framegen_match_sprites(&a.l, &far.l, 0.5f, x.data(), y.data(), 3);
  EXPECT_EQ(x[0], -1);
}

}  // namespace
