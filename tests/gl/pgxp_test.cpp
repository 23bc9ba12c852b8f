// Precise-geometry depth and seams: settings, triangle expansion, the
// depth clears and their reasons, and the depth test itself.
#include <cmath>
#include <vector>

#include "gl/display_services.h"
#include "gl_harness.h"

namespace {

TEST(PgxpSettings, SeamModeClampsAndVertexDataFollows) {
  set_pgxp_depth(0);
  set_pgxp_color_perspective(0);
  // The setter's result is not the stored mode: 5 is stored as 2 but returns 1, and -1 is stored
  // as 0 and returns 0. The other two settings are off beforehand so they cannot influence these
  // results.
  EXPECT_EQ(set_pgxp_seam(5), 1);
  EXPECT_EQ(gl_get_pgxp_seam(), 2);
  EXPECT_EQ(set_pgxp_seam(-1), 0);
  EXPECT_EQ(gl_get_pgxp_seam(), 0);
  EXPECT_EQ(gl_pgxp_vertex_data_needed(), 0);
  EXPECT_EQ(set_pgxp_color_perspective(1), 1);
  EXPECT_EQ(set_pgxp_depth(1), 1);
  set_pgxp_color_perspective(0);
  EXPECT_EQ(set_pgxp_depth(0), 0);
}

// Pushing both edges at a corner outward by the amount moves the corner by amount / sin(half its
// angle). At 90 degrees that is sqrt(2) times the amount, 0.707 for 0.5. At ten degrees it would
// be about 11.5 times, so the limit of 2 applies and the corner moves 1.0.
TEST(PgxpSeams, CornersMoveOutwardAndAreClamped) {
  struct Case {
    const char* name;
    float x[3], y[3];
    int corner;
    float expect_move;  // distance the corner moves, in units of the amount
  };
  const float sharp = 10.0f * 3.14159265f / 180.0f;
  const Case cases[] = {
      {"right angle", {0, 10, 0}, {0, 0, 10}, 0, std::sqrt(2.0f)},
      {"right angle, other winding", {0, 0, 10}, {0, 10, 0}, 0, std::sqrt(2.0f)},
      {"ten degrees: clamped", {0, 100, 100 * std::cos(sharp)}, {0, 0, 100 * std::sin(sharp)}, 0,
       2.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expansion moves the corners in place, so it gets copies and the case keeps the old
    // positions to measure from.
    float x[3] = {c.x[0], c.x[1], c.x[2]}, y[3] = {c.y[0], c.y[1], c.y[2]};
    SeamWeights w{};
    ASSERT_EQ(gl_pgxp_expand_triangle(x, y, 0.5f, &w), 1);
    // Each row of weights expresses a moved corner in terms of the old three. In the first case
    // corner 0 goes from (0,0) to (-0.5,-0.5), which gives weights 1.1, -0.05 and -0.05.
    const float dx = x[c.corner] - c.x[c.corner], dy = y[c.corner] - c.y[c.corner];
    EXPECT_NEAR(std::sqrt(dx * dx + dy * dy), 0.5f * c.expect_move, 1e-4);
    // Outward: the moved corner lies outside the old triangle (a negative weight).
    EXPECT_LT(std::min({w.w[c.corner][0], w.w[c.corner][1], w.w[c.corner][2]}), 0.0f);
  }
}

TEST(PgxpSeams, DegenerateTrianglesStayAndCountNothing) {
  uint64_t before = 0, after = 0;
  pgxp_render_stats(nullptr, nullptr, &before);
  // The first two corners coincide, so the triangle has no area and no outward direction. The
  // second triangle is sound but has an amount of 0; both must return 0 and leave the widened
  // count alone.
  float x[3] = {5, 5, 20}, y[3] = {5, 5, 9};
  SeamWeights w{};
  EXPECT_EQ(gl_pgxp_expand_triangle(x, y, 0.5f, &w), 0);
  EXPECT_EQ(x[0], 5.0f);
  float x2[3] = {0, 10, 0}, y2[3] = {0, 0, 10};
  EXPECT_EQ(gl_pgxp_expand_triangle(x2, y2, 0.0f, &w), 0);
  pgxp_render_stats(nullptr, nullptr, &after);
  EXPECT_EQ(after, before);
}

TEST(PgxpSeams, ReinterpolationExtendsALinearAttribute) {
  float x[3] = {0, 40, 10}, y[3] = {0, 5, 30};
  // An attribute that is a linear function of the position, u = 2x + 3y + 1.
  float attrs[6];
  // The attributes must be taken from the old corners, before the expansion overwrites x and y.
  // The loop at the end evaluates the same formula at the moved corners, and the constant 7
  // survives only if each row of weights sums to 1.
  for (int i = 0; i < 3; ++i) {
    attrs[i * 2] = 2 * x[i] + 3 * y[i] + 1;
    attrs[i * 2 + 1] = 7;
  }
  SeamWeights w{};
  ASSERT_EQ(gl_pgxp_expand_triangle(x, y, 0.5f, &w), 1);
  gl_pgxp_reinterpolate(w, attrs, 2, 2, nullptr);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(attrs[i * 2], 2 * x[i] + 3 * y[i] + 1, 1e-3);
    EXPECT_NEAR(attrs[i * 2 + 1], 7.0f, 1e-5);
  }
}

// Gives all three vertices the same depth w, then draws a right triangle with legs of 40. Shifting
// x makes two such triangles overlap only in part.
void depth_tri(const RendererOps& o, float w, uint16_t c, int x = 10) {
  o.set_color_perspective(1, w, w, w);
  o.draw_triangle_flat(x, 10, x + 40, 10, x, 50, c);
}

TEST(PgxpDepth, ClearsAndTheirReasons) {
  GLT_START_OR_SKIP(1);
  const RendererOps& o = *gl_get_ops_table();
  std::vector<uint16_t> vram(1024 * 512, 0);
  o.init(vram.data());
  set_pgxp_depth_threshold(4096.0f);
  set_pgxp_depth(1);
  uint64_t r0[5], r[5];
  pgxp_depth_clear_reasons(r0);
  // Returns the index of the counter that changed since the previous call, or -1 if none did. The
  // new counts become the baseline, so each check sees only the triangle drawn just before it.
  auto grew = [&](int reason) {
    pgxp_depth_clear_reasons(r);
    int which = -1;
    for (int i = 0; i < 5; ++i)
      if (r[i] != r0[i]) which = i;
    std::copy(r, r + 5, r0);
    return which;
  };
  depth_tri(o, 1100, 1);
  EXPECT_EQ(grew(0), 0) << "first use after set_pgxp_depth";
  depth_tri(o, 1120, 1);
  EXPECT_EQ(grew(0), -1) << "depth ready: no clear";
  o.set_draw_area(0, 0, 511, 255);
  depth_tri(o, 1120, 1);
  EXPECT_EQ(grew(1), 1) << "drawing area changed";
  o.fill_rect(0, 300, 10, 10, 0);
  depth_tri(o, 1120, 1);
  EXPECT_EQ(grew(2), 2) << "fill";
  // The last depth was 1120, so this is a jump of exactly 4096: reaching the threshold is enough
  // to clear.
  depth_tri(o, 1120 + 4096, 1);
  EXPECT_EQ(grew(3), 3) << "depth jump";
  set_pgxp_depth_threshold(0.0f);
  // From 5216 to 60000 is far more than the old threshold, yet a threshold of 0 must not clear.
  depth_tri(o, 60000, 1);
  EXPECT_EQ(grew(3), -1) << "threshold 0: no jump rule";
  present_display_frame(0, 0, 320, 240, 0, 0);
  depth_tri(o, 60000, 1);
  EXPECT_EQ(grew(4), 4) << "a present of the display";
  depth_tri(o, 60000, 1);
  EXPECT_EQ(grew(4), -1) << "depth ready again";
  uint64_t prepared = 0, clears = 0;
  pgxp_render_stats(&prepared, &clears, nullptr);
  EXPECT_GE(prepared, 6u);
  EXPECT_GE(clears, 4u);
  // The threshold and the depth switch outlive this test, so both are put back for the ones that
  // follow.
  set_pgxp_depth_threshold(4096.0f);
  set_pgxp_depth(0);
}

TEST(PgxpDepth, NearerTriangleWinsWhateverTheOrder) {
  GLT_START_OR_SKIP(1);
  const RendererOps& o = *gl_get_ops_table();
  auto draw = [&](int depth) {
    std::vector<uint16_t> vram(1024 * 512, 0);
    o.init(vram.data());
    set_pgxp_depth(depth);
    depth_tri(o, 1200, 0x001F);      // near, red
    gl_flush_untextured_batch();     // depth is written once a batch is drawn
    depth_tri(o, 2000, 0x03E0, 20);  // far, green, drawn later over it
    set_pgxp_depth(0);
    std::vector<uint16_t> out(1024 * 512);
    gl_read_back_vram(out.data());
    // Pixel (25,20) has x + y = 45, inside the near triangle's slanted edge at 60 and the far
    // one's at 70, so either colour could end up here.
    return out[20 * 1024 + 25];  // inside both
  };
  // With depth on, the earlier but nearer red stays; with it off, the later green covers it.
  EXPECT_EQ(draw(1), 0x001F);
  EXPECT_EQ(draw(0), 0x03E0);
}

// Polygons nearer than PSX_PGXP_DEPTH_NEAR (1024 unless set) keep the
// console's drawing order: the near one is not depth-tested.
TEST(PgxpDepth, NearThresholdKeepsCloseTrianglesInDrawingOrder) {
  // An unset or empty setting falls back to 1024. These checks come before the GL start, so they
  // run even where the rest is skipped.
  EXPECT_EQ(gl_parse_depth_near(nullptr), 1024.0f);
  EXPECT_EQ(gl_parse_depth_near(""), 1024.0f);
  EXPECT_EQ(gl_parse_depth_near("512"), 512.0f);
  GLT_START_OR_SKIP(1);
  const RendererOps& o = *gl_get_ops_table();
  auto draw = [&](float w0, float w1, float w2) {
    std::vector<uint16_t> vram(1024 * 512, 0);
    o.init(vram.data());
    set_pgxp_depth(1);
    // Separate depths per vertex let a single corner cross the near threshold while the other two
    // stay at 1500.
    o.set_color_perspective(1, w0, w1, w2);
    o.draw_triangle_flat(10, 10, 50, 10, 10, 50, 0x001F);  // red first
    gl_flush_untextured_batch();
    depth_tri(o, 3000, 0x03E0, 20);  // farther green over it
    set_pgxp_depth(0);
    std::vector<uint16_t> out(1024 * 512);
    gl_read_back_vram(out.data());
    return out[20 * 1024 + 25];
  };
  // Exactly 1024 does not count as nearer, so red is depth-tested and keeps the pixel. One vertex
  // at 1023.9 takes the whole triangle out of the test, and the later green wins. A NaN vertex
  // does not count as near; the other two decide.
  EXPECT_EQ(draw(1024, 1500, 1500), 0x001F) << "at the threshold: depth-tested";
  EXPECT_EQ(draw(1500, 1023.9f, 1500), 0x03E0) << "one vertex nearer: drawing order";
  EXPECT_EQ(draw(NAN, 1500, 1500), 0x001F) << "a NaN depth is passed over";
}

}  // namespace

namespace {

TEST(PgxpSeams, DepthTestedTrianglesWidenAtScaleTwo) {
  GLT_START_OR_SKIP(2);
  const RendererOps& o = *gl_get_ops_table();
  auto drawn = [&](int seam, int depth) {
    std::vector<uint16_t> vram(1024 * 512, 0);
    o.init(vram.data());
    set_pgxp_depth(depth);
    set_pgxp_seam(seam);
    // 1300 lies beyond the default near threshold of 1024; a nearer triangle would not be
    // depth-tested and so would not widen.
    o.set_color_perspective(1, 1300, 1300, 1300);
    o.draw_triangle_flat(10, 10, 90, 30, 30, 80, 0x7FFF);
    set_pgxp_depth(0);
    set_pgxp_seam(0);
    std::vector<uint16_t> out(1024 * 512);
    gl_read_back_vram(out.data());
    int n = 0;
    // VRAM starts as all zeros, so each non-zero word was covered by the triangle and the count
    // measures its area in native pixels.
    for (uint16_t w : out) n += w != 0;
    return n;
  };
  uint64_t e0 = 0, e1 = 0, e2 = 0;
  pgxp_render_stats(nullptr, nullptr, &e0);
  const int plain = drawn(0, 1);
  const int widened = drawn(2, 1);
  pgxp_render_stats(nullptr, nullptr, &e1);
  EXPECT_GT(widened, plain);
  // Of the two draws so far, only the one with seam mode 2 may add to the widened count.
  EXPECT_EQ(e1, e0 + 1);
  EXPECT_EQ(drawn(2, 0), drawn(0, 0));  // only depth-tested triangles widen
  pgxp_render_stats(nullptr, nullptr, &e2);
  EXPECT_EQ(e2, e1);
}

}  // namespace
