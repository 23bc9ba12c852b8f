// The frame-generation schedule and command lists under a synthetic clock.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gl/gl_framegen.h"

namespace {

constexpr uint64_t kMs = 1000000ull;

FrameGenList make_list(FgRect r, int scale = 1) {
  FrameGenList l{};
  l.valid = true;
  l.rect = r;
  l.scale = scale;
  return l;
}

FgPresentIn base_in(uint64_t now, FgRect key, const FrameGenList* older, const FrameGenList* newer) {
  FgPresentIn in{};
  in.now_ns = now;
  in.key = key;
  in.guest_hz = 60;
  in.display_hz = 120;
  in.cpu_avg_s = 0.002;
  in.swap_avg_s = 0.0005;
  in.gen_cost_s = 0.002;
  in.older = older;
  in.newer = newer;
  return in;
}

TEST(FramegenSchedule, SixtyToOneTwentyPlansOneAndDropsADoublePresent) {
  FgSchedule s;
  fg_schedule_reset(&s);
  const FrameGenList a = make_list({0, 0, 320, 240}), b = make_list({0, 240, 320, 240});
  FgPresentIn in = base_in(100 * kMs, {0, 240, 320, 240}, &a, &b);
  FgDecision d = fg_present_begin(&s, &in);
  EXPECT_TRUE(d.new_position);
  d = fg_present_plan(&s, &in);
  ASSERT_EQ(d.action, kFgHold);
  EXPECT_EQ(d.n, 1);
  EXPECT_TRUE(s.held);
  EXPECT_EQ(s.spacing, static_cast<uint64_t>(1e9 / 120));
  // The same buffer presented again while the plan runs: dropped.
  d = fg_present_begin(&s, &in);
  EXPECT_EQ(d.action, kFgDrop);
  EXPECT_EQ(s.dropped, 1u);
  // The timer: the first deadline is the start; one generated frame at
  // fraction (0 + 1/120) / (1/60) = 0.5, then the held frame.
  FgTimerIn t{100 * kMs, false, 0, 0};
  FgTimerOut o = fg_timer_step(&s, &t);
  ASSERT_EQ(o.action, kFgTimerGenerate);
  EXPECT_NEAR(o.fraction, 0.5, 1e-6);
  const uint64_t next = fg_timer_generated(&s, t.now_ns, true);
  EXPECT_EQ(next, 100 * kMs + s.spacing);
  t.now_ns = 104 * kMs;
  o = fg_timer_step(&s, &t);
  EXPECT_EQ(o.action, kFgTimerWait);
  EXPECT_EQ(o.deadline, next);
  t.now_ns = next;
  o = fg_timer_step(&s, &t);
  EXPECT_EQ(o.action, kFgTimerShowHeld);
  // A new real frame at another buffer while holding: the held one goes first.
  fg_present_begin(&s, &in);  // still same position: dropped
  FgPresentIn in2 = base_in(117 * kMs, {0, 0, 320, 240}, &b, &a);
  d = fg_present_begin(&s, &in2);
  EXPECT_TRUE(d.flush_held_first);
  EXPECT_EQ(s.frames_per_present, 3);  // three presents of the previous position, capped at 4
}

TEST(FramegenSchedule, BehindCutsThePlanShort) {
  FgSchedule s;
  fg_schedule_reset(&s);
  const FrameGenList a = make_list({0, 0, 320, 240}), b = make_list({0, 240, 320, 240});
  FgPresentIn in = base_in(0, {0, 240, 320, 240}, &a, &b);
  in.forced = true;
  fg_present_begin(&s, &in);
  ASSERT_EQ(fg_present_plan(&s, &in).action, kFgHold);
  FgTimerIn t{0, false, 2, 0};
  EXPECT_EQ(fg_timer_step(&s, &t).action, kFgTimerShowHeld);
  EXPECT_EQ(s.cut_short, 1u);
}

TEST(FramegenSchedule, RefusalReasons) {
  struct Case {
    FrameGenList older, newer;
    const char* text;
  } cases[] = {
      {make_list({0, 0, 320, 240}), make_list({0, 0, 640, 480}),
       "display size changed 320x240@0,0 -> 640x480@0,0"},
      {make_list({0, 0, 320, 240}), make_list({0, 0, 320, 240}, 0), "no scale"},
      {FrameGenList{}, make_list({0, 0, 320, 240}), "older list invalid"},
      {make_list({0, 0, 320, 240}), FrameGenList{}, "newer list invalid"},
  };
  for (const Case& c : cases) {
    FgSchedule s;
    fg_schedule_reset(&s);
    FgPresentIn in = base_in(0, {0, 0, 640, 480}, &c.older, &c.newer);
    in.forced = true;
    fg_present_begin(&s, &in);
    EXPECT_EQ(fg_present_plan(&s, &in).action, kFgPresentNow) << c.text;
    EXPECT_STREQ(s.reason, c.text);
    EXPECT_FALSE(s.held);
  }
}

TEST(FramegenSchedule, BackoffDoublesWithinTheWindow) {
  FgSchedule s;
  fg_schedule_reset(&s);
  fg_backoff_note(&s, 0, 10.0, "queue backed up");
  EXPECT_DOUBLE_EQ(s.backoff.delay, 0.5);
  EXPECT_FALSE(framegen_backoff_ready(&s.backoff, 10.4));
  // Run out (10.5), then again within 2 s of the retry time: 1.0 s.
  fg_backoff_note(&s, 0, 11.0, "queue backed up");
  EXPECT_DOUBLE_EQ(s.backoff.delay, 1.0);
  EXPECT_EQ(s.other_backoff, 2u);
  // Method 1 starts a fresh back-off at 0.1 s.
  fg_backoff_note(&s, 1, 20.0, "guest late");
  EXPECT_DOUBLE_EQ(s.backoff.delay, 0.1);
  EXPECT_EQ(s.guest_late, 1u);
}

// Records of a synthetic frame: a draw area, a fill, one flat triangle.
void record_frame(FrameGenLists* l, int dx) {
  const int32_t area[4] = {0, 0, 319, 239};
  fg_record(l, kFgOpDrawArea, 0, area, 16, area);
  const int32_t fill[5] = {0, 0, 320, 240, 0};
  fg_record(l, kFgOpFill, 0, fill, 20, area);
  const int32_t tri[7] = {10 + dx, 10, 50 + dx, 10, 10 + dx, 50, 0x1234};
  fg_record(l, kFgOpTriFlat, 0, tri, 28, area);
  const int32_t tri2[7] = {100, 100, 120, 100, 100, 120, 0x0555};  // a static one
  fg_record(l, kFgOpTriFlat, 0, tri2, 28, area);
}

struct Replayed {
  std::vector<int16_t> ops;
  std::vector<std::vector<int32_t>> payloads;
};

void sink(void* user, int16_t op, uint16_t, const void* payload, uint32_t bytes) {
  auto* r = static_cast<Replayed*>(user);
  r->ops.push_back(op);
  std::vector<int32_t> v(bytes / 4);
  std::memcpy(v.data(), payload, bytes);
  r->payloads.push_back(v);
}

TEST(FramegenLists, ReplayAtHalfInterpolatesTwoFrames) {
  FrameGenLists l;
  fg_lists_reset(&l);
  fg_note_display(&l, {0, 0, 320, 240});
  record_frame(&l, 0);
  fg_finish_list(&l, {0, 0, 320, 240}, false, 0, 2);
  record_frame(&l, 20);
  fg_finish_list(&l, {0, 0, 320, 240}, false, 0, 2);
  ASSERT_GE(l.older, 0);
  ASSERT_GE(l.newer, 0);
  const FrameGenList& older = l.list[l.older];
  const FrameGenList& newer = l.list[l.newer];
  ASSERT_EQ(newer.prim_count, 2u);
  Replayed r;
  EXPECT_EQ(fg_replay(&older, &newer, 0.5, sink, &r), 2);
  // The leading fill (the frame's clear) is not replayed; the moved
  // triangle sits halfway (dx 10), the static one where it was.
  std::vector<std::vector<int32_t>> tris;
  for (size_t i = 0; i < r.ops.size(); ++i) {
    EXPECT_NE(r.ops[i], kFgOpFill);
    if (r.ops[i] == kFgOpTriFlat) tris.push_back(r.payloads[i]);
  }
  ASSERT_EQ(tris.size(), 2u);
  EXPECT_EQ(tris[0], (std::vector<int32_t>{20, 10, 60, 10, 20, 50, 0x1234}));
  EXPECT_EQ(tris[1], (std::vector<int32_t>{100, 100, 120, 100, 100, 120, 0x0555}));
  // A triangle that moved further than the matching tolerance (24 pixels) is
  // another primitive: it stays where the newer frame drew it.
  record_frame(&l, 60);
  fg_finish_list(&l, {0, 0, 320, 240}, false, 0, 2);
  Replayed far;
  fg_replay(&l.list[l.older], &l.list[l.newer], 0.5, sink, &far);
  bool found = false;
  for (size_t i = 0; i < far.ops.size(); ++i)
    if (far.ops[i] == kFgOpTriFlat && far.payloads[i][6] == 0x1234) {
      EXPECT_EQ(far.payloads[i], (std::vector<int32_t>{70, 10, 110, 10, 70, 50, 0x1234}));
      found = true;
    }
  EXPECT_TRUE(found);
  // The next list is neither of the two finished ones.
  EXPECT_NE(l.recording, l.older);
  EXPECT_NE(l.recording, l.newer);
  fg_lists_free(&l);
}

// Positions given per primitive go to their own primitive: a projected
// polygon recorded before a triangle takes the first three, the triangle the
// next three.
TEST(FramegenLists, ReplayedPositionsFollowTheRecordedPrimitives) {
  FrameGenLists l;
  fg_lists_reset(&l);
  const int32_t area[4] = {0, 0, 319, 239};
  std::vector<uint8_t> poly(kFgProjectedBytes + 24, 0);
  for (int k = 0; k < 3; ++k) {
    const double v[8] = {2.0 * (10 + k), 2.0 * 20, 2.0, 0, 0, 1, 1, 1};  // W = 2
    std::memcpy(poly.data() + 64 * k, v, sizeof v);
  }
  fg_record(&l, kFgOpProjected, 0, poly.data(), static_cast<uint32_t>(poly.size()), area);
  const int32_t tri[7] = {100, 100, 120, 100, 100, 120, 0x0555};
  fg_record(&l, kFgOpTriFlat, 0, tri, 28, area);
  const FrameGenList& list = l.list[l.recording];
  ASSERT_EQ(list.prim_count, 2u);
  EXPECT_FLOAT_EQ(list.prims[0].x[1], 11);
  EXPECT_FLOAT_EQ(list.prims[0].y[1], 20);
  const float xs[6] = {1, 2, 3, 200.25f, 220, 200}, ys[6] = {4, 5, 6, 150, 150, 170};
  Replayed all;
  EXPECT_EQ(fg_replay_positions(&list, xs, ys, sink, &all), 2);
  // Past the state the replay starts from: the polygon, then the triangle
  // after the precise positions its moved (sub-pixel) place needs.
  Replayed r;
  for (size_t i = 0; i < all.ops.size(); ++i)
    if (all.ops[i] == kFgOpProjected || all.ops[i] == kFgOpTriFlat || all.ops[i] == kFgOpPrecise) {
      r.ops.push_back(all.ops[i]);
      r.payloads.push_back(all.payloads[i]);
    }
  ASSERT_EQ(r.ops, (std::vector<int16_t>{kFgOpProjected, kFgOpPrecise, kFgOpTriFlat}));
  double v[8];
  std::memcpy(v, reinterpret_cast<const uint8_t*>(r.payloads[0].data()) + 64 * 2, sizeof v);
  EXPECT_DOUBLE_EQ(v[0], 6.0);   // x 3 at W = 2
  EXPECT_DOUBLE_EQ(v[1], 12.0);  // y 6 at W = 2
  EXPECT_EQ(r.payloads[1], (std::vector<int32_t>{1, 200 * 65536 + 16384, 150 << 16, 220 << 16, 150 << 16, 200 << 16,
                                                 170 << 16}));
  EXPECT_EQ(r.payloads[2], (std::vector<int32_t>{200, 150, 220, 150, 200, 170, 0x0555}));
  // At the recorded positions the triangle is drawn as recorded, with
  // integer coordinates alone.
  const float rx[6] = {1, 2, 3, 100, 120, 100}, ry[6] = {4, 5, 6, 100, 100, 120};
  Replayed same;
  fg_replay_positions(&list, rx, ry, sink, &same);
  ASSERT_GE(same.ops.size(), 2u);
  EXPECT_EQ(same.ops.back(), kFgOpTriFlat);
  EXPECT_NE(same.ops[same.ops.size() - 2], kFgOpPrecise);
  fg_lists_free(&l);
}

TEST(FramegenLists, DoubleBufferedFramesInterpolateRelativeToTheirOrigins) {
  // Frame A drawn at (0, 0), frame B at (0, 240) with the triangle moved
  // right by 20: halfway is +10 in B's buffer, not halfway between buffers.
  FrameGenList a = make_list({0, 0, 320, 240}), b = make_list({0, 240, 320, 240});
  FgPrimRecord pa{0, 7, {10, 50, 10}, {10, 10, 50}, {0, 0, 319, 239}, {}, {}, {}},
      pb{0, 7, {30, 70, 30}, {250, 250, 290}, {0, 240, 319, 479}, {}, {}, {}};
  a.prims = &pa;
  a.prim_count = 1;
  b.prims = &pb;
  b.prim_count = 1;
  float x[3], y[3];
  fg_interpolate(&a, &b, 0.5, x, y);
  EXPECT_FLOAT_EQ(x[0], 20);
  EXPECT_FLOAT_EQ(x[1], 60);
  EXPECT_FLOAT_EQ(y[0], 250);
  EXPECT_FLOAT_EQ(y[2], 290);
  a.prims = b.prims = nullptr;
}

TEST(FramegenLists, HeldListsForceAPresentWhenNoneIsFree) {
  FrameGenLists l;
  fg_lists_reset(&l);
  fg_finish_list(&l, {0, 0, 320, 240}, false, 0, 1);  // 0 closed, 1 opened
  fg_finish_list(&l, {0, 0, 320, 240}, false, 0, 1);  // 1 closed, 2 opened
  EXPECT_EQ(l.recording, 2);
  l.held_a = 0;
  l.held_b = 3;
  // 2 closed: 1 and 2 are the finished pair, 0 and 3 held: none free.
  EXPECT_TRUE(fg_finish_list(&l, {0, 0, 320, 240}, false, 0, 1));
  EXPECT_EQ(l.held_a, -1);
  EXPECT_EQ(l.recording, 0);
  fg_lists_free(&l);
}

}  // namespace

namespace {

// A shaded textured triangle (opcode 12): x, y, u, v, colour per vertex,
// then CLUT x, CLUT y, texture page and the raw flag.
std::vector<int32_t> shaded_textured(const int32_t xy[6], int32_t colour, int32_t u0) {
  std::vector<int32_t> c;
  for (int k = 0; k < 3; ++k) {
    c.insert(c.end(), {xy[2 * k], xy[2 * k + 1], u0 + 8 * k, 0, colour});
  }
  c.insert(c.end(), {0, 0, 0x10A, 0});
  return c;
}

}  // namespace

// Faces of one turning object share a texture and change their lighting and
// drawing order from frame to frame: each is matched to its own face of the
// older frame (the nearest within 24 pixels), a face that just came into
// view far from the others to none, and an untextured triangle whose colour
// changed is another material.
TEST(FramegenLists, MatchingPairsEachFaceWithItsOwn) {
  FrameGenLists l;
  fg_lists_reset(&l);
  const int32_t area[4] = {0, 0, 319, 239};
  const int32_t a_old[6] = {10, 10, 50, 10, 10, 50}, b_old[6] = {60, 10, 100, 10, 60, 50};
  const int32_t a_new[6] = {13, 11, 53, 11, 13, 51}, b_new[6] = {63, 11, 103, 11, 63, 51};
  const int32_t c_new[6] = {200, 150, 240, 150, 200, 190};
  const int32_t flat_old[7] = {10, 100, 30, 100, 10, 120, 0x1111}, flat_new[7] = {11, 100, 31, 100, 11, 120, 0x2222};
  auto tri = [&](const int32_t xy[6], int32_t colour) {
    const std::vector<int32_t> c = shaded_textured(xy, colour, 0);
    fg_record(&l, kFgOpTriShadedTextured, 0, c.data(), static_cast<uint32_t>(c.size() * 4), area);
  };
  fg_note_display(&l, {0, 0, 320, 240});
  tri(a_old, 0x808080);
  tri(b_old, 0x404040);
  fg_record(&l, kFgOpTriFlat, 0, flat_old, sizeof flat_old, area);
  fg_finish_list(&l, {0, 0, 320, 240}, false, 0, 1);
  // Newer frame: drawn back to front the other way round, lit differently,
  // and a third face appears.
  tri(b_new, 0x606060);
  tri(a_new, 0x707070);
  tri(c_new, 0x505050);
  fg_record(&l, kFgOpTriFlat, 0, flat_new, sizeof flat_new, area);
  fg_finish_list(&l, {0, 0, 320, 240}, false, 0, 1);
  const FrameGenList& older = l.list[l.older];
  const FrameGenList& newer = l.list[l.newer];
  ASSERT_EQ(newer.prim_count, 4u);
  EXPECT_EQ(newer.prims[0].hash, older.prims[0].hash);  // lighting is not part of a textured material
  std::vector<int32_t> m(newer.prim_count);
  fg_match_prims(&older, &newer, m.data());
  EXPECT_EQ(m, (std::vector<int32_t>{1, 0, -1, -1}));
  // Halfway, each face lies between its own two places.
  float x[12], y[12];
  fg_interpolate(&older, &newer, 0.5, x, y);
  EXPECT_FLOAT_EQ(x[0], 61.5f);
  EXPECT_FLOAT_EQ(x[3], 11.5f);
  EXPECT_FLOAT_EQ(y[3], 10.5f);
  EXPECT_FLOAT_EQ(x[6], 200.f);
  fg_lists_free(&l);
}

// What a full replay draws of a list: nothing before its first draw clears
// the picture (the leading fill), later fills only inside the display, and
// no record whose drawing area lies in another buffer (a 2D rectangle, a
// triangle drawn into the other buffer's area).
TEST(FramegenLists, ReplayStaysInsideTheDisplay) {
  FrameGenLists l;
  fg_lists_reset(&l);
  const int32_t shown[4] = {0, 0, 319, 239}, other[4] = {0, 256, 319, 495};
  const int32_t fill[5] = {0, 0, 1024, 512, 0};
  const int32_t tri[7] = {10, 10, 50, 10, 10, 50, 0x1234};
  const int32_t panel[5] = {300, 200, 64, 64, 0x7FFF};
  const int32_t rect[5] = {20, 300, 16, 16, 0x03E0};
  const int32_t tri_other[7] = {10, 300, 50, 300, 10, 340, 0x0555};
  fg_note_display(&l, {0, 0, 320, 240});
  fg_record(&l, kFgOpDrawArea, 0, shown, 16, shown);
  fg_record(&l, kFgOpFill, 0, fill, 20, shown);
  fg_record(&l, kFgOpTriFlat, 0, tri, 28, shown);
  fg_record(&l, kFgOpFill, 0, panel, 20, shown);
  fg_record(&l, kFgOpDrawArea, 0, other, 16, shown);
  fg_record(&l, kFgOpRectFlat, 0, rect, 20, other);
  fg_record(&l, kFgOpTriFlat, 0, tri_other, 28, other);
  fg_record(&l, kFgOpDrawArea, 0, shown, 16, other);
  fg_finish_list(&l, {0, 0, 320, 240}, false, 0, 1);
  Replayed r;
  EXPECT_EQ(fg_replay(nullptr, &l.list[l.newer], 1.0, sink, &r), 1);
  std::vector<std::vector<int32_t>> fills, draws;
  for (size_t i = 0; i < r.ops.size(); ++i) {
    if (r.ops[i] == kFgOpFill) fills.push_back(r.payloads[i]);
    if (r.ops[i] == kFgOpTriFlat || r.ops[i] == kFgOpRectFlat) draws.push_back(r.payloads[i]);
  }
  EXPECT_EQ(fills, (std::vector<std::vector<int32_t>>{{300, 200, 20, 40, 0x7FFF}}));
  EXPECT_EQ(draws, (std::vector<std::vector<int32_t>>{std::vector<int32_t>(tri, tri + 7)}));
  fg_lists_free(&l);
}
