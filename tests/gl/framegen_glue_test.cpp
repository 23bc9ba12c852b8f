// The closed display-buffer lists (frame-generation records, index map,
// bounds hashes, draw-state snapshot, buffer rotation) and the replay
// method's camera motion between two synthetic frames.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gl/display_services.h"
#include "gl/framegen_control.h"
#include "gl/gl_api.h"
#include "gl/gl_framegen.h"
#include "gl/gl_present.h"
#include "gl/gl_rt.h"
#include "gl/gl_tiles.h"
#include "framegen_wide_frames.h"
#include "gl_harness.h"
#include "util/png.h"

namespace {

void tri(FrameGenLists* l, const int32_t area[4], int x0, int y0, int x1, int y1, int x2, int y2, uint32_t c) {
  const int32_t cells[7] = {x0, y0, x1, y1, x2, y2, static_cast<int32_t>(c)};
  fg_record(l, kFgOpTriFlat, 0, cells, sizeof cells, area);
}

uint32_t fnv(uint32_t seed, const int32_t w[4]) {
  uint32_t words[4];
  std::memcpy(words, w, sizeof words);
  return framegen_fnv1a_words(seed, words, 4);
}

TEST(FramegenGlue, ClosedListKeepsPrimitivesMeetingTheDisplayWithBoundsHashes) {
  FrameGenLists l;
  fg_lists_reset(&l);
  // Display buffer at (320, 0); one primitive drawn into it, one drawn with
  // a draw area wholly left of it, one straddling its left edge.
  const int32_t inside[4] = {320, 0, 639, 239}, left[4] = {0, 0, 319, 239}, edge[4] = {300, 10, 320, 100};
  tri(&l, inside, 330, 10, 400, 10, 330, 80, 0x1111);
  tri(&l, left, 10, 10, 50, 10, 10, 50, 0x2222);
  tri(&l, edge, 305, 20, 320, 20, 305, 60, 0x3333);
  const int cur = l.recording;
  const uint32_t h0 = l.list[cur].prims[0].hash, h2 = l.list[cur].prims[2].hash;
  fg_finish_list(&l, {320, 0, 320, 240}, false, 0, 2);
  const FrameGenList& list = l.list[cur];
  ASSERT_TRUE(list.valid);
  ASSERT_EQ(list.prim_count, 3u);
  ASSERT_EQ(list.fg.count, 2u);
  EXPECT_EQ(list.index_map[0], 0);
  EXPECT_EQ(list.index_map[1], -1);  // wholly left: not in the list
  EXPECT_EQ(list.index_map[2], 1);
  const FramegenPrim& a = list.fg.items[0];
  const int32_t rel_a[4] = {0, 0, 319, 239};
  EXPECT_EQ(a.prim_index, 0u);
  EXPECT_EQ(a.prim_hash, fnv(h0, rel_a));
  EXPECT_EQ(a.view_id, fnv(0x811c9dc5u, rel_a));
  EXPECT_FLOAT_EQ(a.view_rect[2], 319.f);
  EXPECT_FLOAT_EQ(a.screen_x[0], 10.f);  // relative to the display origin
  EXPECT_FLOAT_EQ(a.screen_x[1], 80.f);
  EXPECT_FLOAT_EQ(a.screen_y[2], 80.f);
  const FramegenPrim& c = list.fg.items[1];
  const int32_t rel_c[4] = {-20, 10, 0, 100};
  EXPECT_EQ(c.prim_index, 2u);
  EXPECT_EQ(c.prim_hash, fnv(h2, rel_c));
  EXPECT_EQ(c.view_id, fnv(0x811c9dc5u, rel_c));
  EXPECT_NE(c.view_id, a.view_id);
  // A list the executor asked to drop is closed incomplete.
  l.drop_request = true;
  const int next = l.recording;
  fg_finish_list(&l, {320, 0, 320, 240}, false, 0, 2);
  EXPECT_FALSE(l.list[next].valid);
  EXPECT_FALSE(l.drop_request);
  fg_lists_free(&l);
}

// A shaded draw's GP0 colour words (opcode 42, recorded right before it)
// reach the replay just ahead of that draw and no other, also when the draw
// opened the list the colours were recorded before.
TEST(FramegenGlue, ReplaySendsEachShadedDrawItsOwnColourWords) {
  FrameGenLists l;
  fg_lists_reset(&l);
  const int32_t area[4] = {0, 0, 319, 239};
  tri(&l, area, 0, 0, 10, 0, 0, 10, 1);
  fg_finish_list(&l, {0, 0, 320, 240}, false, 0, 1);  // the display rectangle is known
  auto shade = [&](int32_t a) {
    const int32_t words[3] = {a, a + 1, a + 2};
    fg_record(&l, kFgOpShadeColors, 0, words, sizeof words, area);
  };
  auto shaded_tri = [&](int32_t x) {
    const int32_t cells[9] = {x, 0, 5, x + 20, 0, 6, x, 20, 7};
    fg_record(&l, kFgOpTriShaded, 0, cells, sizeof cells, area);
  };
  fg_finish_list(&l, {0, 0, 320, 240}, false, 0, 1);
  shade(100);
  shaded_tri(10);  // opens the list
  tri(&l, area, 50, 50, 60, 50, 50, 60, 2);
  shade(200);
  shaded_tri(80);
  const int cur = l.recording;
  fg_finish_list(&l, {0, 0, 320, 240}, false, 0, 1);
  struct Sent {
    std::vector<std::pair<int16_t, int32_t>> draws;  // opcode, first cell
    static void sink(void* u, int16_t op, uint16_t, const void* p, uint32_t bytes) {
      if (op != kFgOpShadeColors && (op < kFgOpTriFlat || op > kFgOpTriShadedTextured)) return;
      int32_t first = 0;
      if (bytes >= 4) std::memcpy(&first, p, 4);
      static_cast<Sent*>(u)->draws.emplace_back(op, first);
    }
  } sent;
  fg_replay_positions(&l.list[cur], nullptr, nullptr, Sent::sink, &sent, 0);
  const std::vector<std::pair<int16_t, int32_t>> want = {
      {kFgOpShadeColors, 100}, {kFgOpTriShaded, 10}, {kFgOpTriFlat, 50}, {kFgOpShadeColors, 200},
      {kFgOpTriShaded, 80}};
  EXPECT_EQ(sent.draws, want);
  fg_lists_free(&l);
}

TEST(FramegenGlue, OpenedListSnapshotsTheDrawState) {
  FrameGenLists l;
  fg_lists_reset(&l);
  const int32_t area[4] = {0, 0, 319, 239};
  const int32_t semi[2] = {1, 3}, mask[2] = {1, 0}, sprite[4] = {10, 20, 30, 1}, offset[2] = {8, -4};
  const uint32_t window = 3u | (5u << 5) | (7u << 10) | (9u << 15);
  const int32_t wide_key = 512, dither = 1;
  fg_record(&l, 1, 0, semi, sizeof semi, area);
  fg_record(&l, 2, 0, mask, sizeof mask, area);
  fg_record(&l, 3, 0, &window, 4, area);
  fg_record(&l, 4, 0, sprite, sizeof sprite, area);
  fg_record(&l, kFgOpDrawArea, 0, area, sizeof area, area);
  fg_record(&l, kFgOpDrawOffset, 0, offset, sizeof offset, area);
  fg_record(&l, kFgOpSelectWide, 0, &wide_key, 4, area);
  fg_record(&l, 41, 0, &dither, 4, area);
  // A sprite's texture page and CLUT words (x, y, w, h, u, v, CLUT x, CLUT y, page).
  const int32_t sprite_a[9] = {0, 0, 8, 8, 0, 0, 0x40, 0x1F0, 0x85};
  fg_record(&l, 14, 0, sprite_a, sizeof sprite_a, area);
  fg_finish_list(&l, {0, 0, 320, 240}, false, 0, 1);
  const int32_t* s = l.list[l.recording].snapshot;
  const int32_t want[][2] = {{kFgSnapSemiEnable, 1}, {kFgSnapSemiMode, 3},      {kFgSnapMaskSet, 1},
                             {kFgSnapWindowMaskX, 3}, {kFgSnapWindowMaskY, 5},  {kFgSnapWindowOffsetX, 7},
                             {kFgSnapWindowOffsetY, 9}, {kFgSnapSpriteB, 30},   {kFgSnapSpriteRaw, 1},
                             {kFgSnapAreaX2, 319},    {kFgSnapAreaY2, 239},     {kFgSnapOffsetX, 8},
                             {kFgSnapOffsetY, -4},    {kFgSnapWideSelected, 1}, {kFgSnapWideKey, 512},
                             {kFgSnapDither, 1},      {kFgSnapTexpage, 0x85},   {kFgSnapClutX, 0x40},
                             {kFgSnapClutY, 0x1F0}};
  for (const auto& w : want) EXPECT_EQ(s[w[0]], w[1]) << "field " << w[0];
  // A replay starts from the snapshot: the list holds no state records of
  // its own, and restoring sends the state as records (the texture window
  // as its word), the wide surface selected again only while the caller
  // has one for the list.
  EXPECT_EQ(l.list[l.recording].count, 0u);
  // A textured draw inside the list changes the texture state the next list
  // starts with, not this one's (a projected polygon carries the page first).
  const int32_t tri_b[15] = {0, 0, 0, 0, 8, 0, 8, 0, 0, 8, 0, 8, 0x50, 0x1E0, 0x9F};
  fg_record(&l, 11, 0, tri_b, sizeof tri_b, area);
  uint8_t projected[kFgProjectedBytes + 24] = {};
  const int32_t projected_cells[3] = {0x8A, 0x60, 0x1D0};
  std::memcpy(projected + kFgProjectedBytes, projected_cells, sizeof projected_cells);
  EXPECT_EQ(l.list[l.recording].snapshot[kFgSnapTexpage], 0x85);
  EXPECT_EQ(l.state[kFgSnapTexpage], 0x9F);
  EXPECT_EQ(l.state[kFgSnapClutX], 0x50);
  fg_record(&l, kFgOpProjected, 0, projected, sizeof projected, area);
  EXPECT_EQ((std::vector<int32_t>(l.state + kFgSnapTexpage, l.state + kFgSnapTexpage + 3)),
            (std::vector<int32_t>{0x8A, 0x60, 0x1D0}));
  EXPECT_EQ(l.list[l.recording].snapshot[kFgSnapClutY], 0x1F0);
  struct Sent {
    std::vector<std::pair<int16_t, std::vector<int32_t>>> records;
    static void sink(void* u, int16_t op, uint16_t, const void* p, uint32_t bytes) {
      std::vector<int32_t> v(bytes / 4);
      std::memcpy(v.data(), p, bytes);
      static_cast<Sent*>(u)->records.emplace_back(op, v);
    }
    const std::vector<int32_t>* find(int16_t op) const {
      for (const auto& r : records)
        if (r.first == op) return &r.second;
      return nullptr;
    }
  };
  Sent with, without;
  framegen_restore_list_state(&l.list[l.recording], 7, Sent::sink, &with);
  framegen_restore_list_state(&l.list[l.recording], 0, Sent::sink, &without);
  const std::pair<int16_t, std::vector<int32_t>> expect[] = {
      {1, {1, 3}},
      {2, {1, 0}},
      {3, {static_cast<int32_t>(window)}},
      {4, {10, 20, 30, 1}},
      {kFgOpDrawArea, {0, 0, 319, 239}},
      {kFgOpDrawOffset, {8, -4}},
      {41, {1}},
      {kFgOpTextureState, {0x85, 0x40, 0x1F0}},
      {kFgOpSelectWide, {512}},
  };
  for (const auto& e : expect) {
    const std::vector<int32_t>* got = with.find(e.first);
    ASSERT_NE(got, nullptr) << "opcode " << e.first;
    EXPECT_EQ(*got, e.second) << "opcode " << e.first;
  }
  // The renderer's batches are emptied last.
  ASSERT_FALSE(with.records.empty());
  EXPECT_EQ(with.records.back().first, kFgOpBatchReset);
  EXPECT_EQ(with.find(kFgOpDeselectWide), nullptr);
  EXPECT_EQ(without.find(kFgOpSelectWide), nullptr);
  EXPECT_NE(without.find(kFgOpDeselectWide), nullptr);
  // Deselecting clears the selection for the next list: its replay starts
  // deselected.
  fg_record(&l, kFgOpDeselectWide, 0, nullptr, 0, area);
  fg_finish_list(&l, {0, 0, 320, 240}, false, 0, 1);
  EXPECT_EQ(l.list[l.recording].snapshot[kFgSnapWideSelected], 0);
  Sent next;
  framegen_restore_list_state(&l.list[l.recording], 7, Sent::sink, &next);
  EXPECT_NE(next.find(kFgOpDeselectWide), nullptr);
  EXPECT_EQ(next.find(kFgOpSelectWide), nullptr);
  fg_lists_free(&l);
}

TEST(FramegenGlue, NextBufferSkipsTheClosedPairAndAHeldFrame) {
  struct Case {
    int closed_before, closed_last, held_a, held_b, recording;
    int next;
    bool forced;
  } cases[] = {
      {0, 1, -1, -1, 1, 2, false},  // 0 and 1 the last two closed: 2
      {0, 1, 2, 3, 1, 2, true},     // held 2 and 3 leave nothing free: presented, then 2
      {2, 0, 3, -1, 0, 1, false},
  };
  for (const Case& c : cases) {
    FrameGenLists l;
    fg_lists_reset(&l);
    l.newer = c.closed_before;  // becomes the one before
    l.recording = c.closed_last;
    l.held_a = c.held_a;
    l.held_b = c.held_b;
    EXPECT_EQ(fg_finish_list(&l, {0, 0, 320, 240}, false, 0, 1), c.forced);
    EXPECT_EQ(l.recording, c.next);
    EXPECT_EQ(l.older, c.closed_before);
    EXPECT_EQ(l.newer, c.closed_last);
    EXPECT_EQ(l.forced_presents, c.forced ? 1u : 0u);
    fg_lists_free(&l);
  }
}

TEST(FramegenGlue, NewestListOfAnotherBufferIsNoBase) {
  FgSchedule s;
  fg_schedule_reset(&s);
  FgPresentIn in{};
  in.now_ns = 1000000;
  in.key = {0, 240, 320, 240};
  in.guest_hz = 60;
  in.display_hz = 120;
  in.forced = true;
  in.newer_elsewhere = true;
  fg_present_begin(&s, &in);
  EXPECT_EQ(fg_present_plan(&s, &in).action, kFgPresentNow);
  EXPECT_STREQ(s.reason, "newer list is another buffer");
}

// ---- Camera motion ------------------------------------------------------------------

constexpr float kFocal = 200.f, kCx = 160.f, kCy = 120.f;

struct Point {
  float x, y, z;
};

// A grid of points on a slanted surface, seen by a camera at `cam`: flat
// triangles with camera data (keys per grid point) in one list.
struct Scene {
  std::vector<Point> world;
  int cols = 7, rows = 6;
  Scene() {
    for (int j = 0; j < rows; ++j)
      for (int i = 0; i < cols; ++i)
        world.push_back({-150.f + 50.f * i, -100.f + 40.f * j, 260.f + 12.f * i + 20.f * j});
  }
};

void project(const Point& p, float* sx, float* sy) {
  *sx = p.x * kFocal / p.z + kCx;
  *sy = p.y * kFocal / p.z + kCy;
}

// Records one frame of the scene with the camera moved by cam (camera-space
// position = world - cam), plus a small triangle behind the world origin
// when asked.
void record_scene(FrameGenLists* l, const Scene& sc, Point cam, bool near_triangle = false) {
  const int32_t area[4] = {0, 0, 319, 239};
  auto emit = [&](const Point* w, const uint32_t* keys) {
    float sx[3], sy[3];
    Point c[3];
    for (int k = 0; k < 3; ++k) {
      c[k] = {w[k].x - cam.x, w[k].y - cam.y, w[k].z - cam.z};
      project(c[k], &sx[k], &sy[k]);
    }
    tri(l, area, std::lround(sx[0]), std::lround(sy[0]), std::lround(sx[1]), std::lround(sy[1]), std::lround(sx[2]),
        std::lround(sy[2]), 0x001F);
    FrameGenList& list = l->list[l->recording];
    FgPrimRecord& p = list.prims[list.prim_count - 1];
    for (int k = 0; k < 3; ++k) {
      p.key[k] = keys[k];
      p.pos[k][0] = c[k].x;
      p.pos[k][1] = c[k].y;
      p.pos[k][2] = c[k].z;
      p.h[k] = kFocal;
    }
  };
  for (int j = 0; j + 1 < sc.rows; ++j)
    for (int i = 0; i + 1 < sc.cols; ++i) {
      const int a = j * sc.cols + i, b = a + 1, c = a + sc.cols, d = c + 1;
      const Point t1[3] = {sc.world[a], sc.world[b], sc.world[c]}, t2[3] = {sc.world[b], sc.world[d], sc.world[c]};
      const uint32_t k1[3] = {100u + a, 100u + b, 100u + c}, k2[3] = {100u + b, 100u + d, 100u + c};
      emit(t1, k1);
      emit(t2, k2);
    }
  if (near_triangle) {
    const Point t[3] = {{-2, -2, -20}, {2, -2, -20}, {-2, 2, -20}};
    const uint32_t k[3] = {9001, 9002, 9003};
    emit(t, k);
  }
}

struct TwoFrames {
  FrameGenLists l;
  const FrameGenList* older = nullptr;
  const FrameGenList* newer = nullptr;
  TwoFrames(Point cam_a, Point cam_b, bool near_triangle = false) {
    fg_lists_reset(&l);
    Scene sc;
    record_scene(&l, sc, cam_a);
    fg_finish_list(&l, {0, 0, 320, 240}, false, 0, 1);
    record_scene(&l, sc, cam_b, near_triangle);
    fg_finish_list(&l, {0, 0, 320, 240}, false, 0, 1);
    older = &l.list[l.older];
    newer = &l.list[l.newer];
  }
  ~TwoFrames() { fg_lists_free(&l); }
};

TEST(FramegenGlue, ReplayMethodMovesVerticesAlongTheSolvedCamera) {
  // The camera moves 24 units right and 10 forward between the two frames.
  const Point a{0, 0, 0}, b{24, 0, 10}, half{12, 0, 5};
  TwoFrames f(a, b);
  FgCameraSolve s;
  fg_solve_lists(f.older, f.newer, &s);
  ASSERT_TRUE(s.solved) << (s.result.reason ? s.result.reason : "");
  EXPECT_FALSE(s.reversed);
  EXPECT_NEAR(s.result.views[0].translation[0], -24, 0.01);
  EXPECT_NEAR(s.result.views[0].translation[2], -10, 0.01);
  std::vector<float> x, y;
  EXPECT_EQ(fg_camera_positions(&s, 0.5, &x, &y), 0u);
  // Each vertex lands where the halfway camera sees its point, give or take
  // the rounding of the recorded integer positions.
  Scene sc;
  const FrameGenList& n = *f.newer;
  ASSERT_EQ(x.size(), 3u * n.prim_count);
  double worst = 0;
  for (uint32_t i = 0; i < n.prim_count; ++i)
    for (int k = 0; k < 3; ++k) {
      const FgPrimRecord& p = n.prims[i];
      const uint32_t key = p.key[k] - 100;
      const Point w = sc.world[key];
      float ex, ey;
      project({w.x - half.x, w.y - half.y, w.z - half.z}, &ex, &ey);
      worst = std::fmax(worst, std::fabs(x[3 * i + k] - ex));
      worst = std::fmax(worst, std::fabs(y[3 * i + k] - ey));
    }
  EXPECT_LT(worst, 0.75);
  // At the ends: the newer frame's own positions at 1.
  fg_camera_positions(&s, 1.0, &x, &y);
  EXPECT_FLOAT_EQ(x[0], n.prims[0].x[0]);
}

TEST(FramegenGlue, CameraPassingThroughGeometryRefusesThePlan) {
  char why[96] = {};
  {
    TwoFrames f({0, 0, 0}, {0, 0, -40});
    EXPECT_TRUE(framegen_camera_plan(f.older, f.newer, 1, why, sizeof why)) << why;
  }
  // The camera backs away by 40 and sees a small triangle 20 units ahead that
  // the older camera had behind it: halfway it would pass through it.
  TwoFrames f({0, 0, 0}, {0, 0, -40}, true);
  EXPECT_FALSE(framegen_camera_plan(f.older, f.newer, 1, why, sizeof why));
  EXPECT_STREQ(why, "camera passes through geometry");
}

// Draws a replayed list's flat triangles through the GL operations.
void gl_sink(void* user, int16_t op, uint16_t, const void* payload, uint32_t bytes) {
  const auto& ops = *static_cast<const RendererOps*>(user);
  int32_t c[16] = {};
  std::memcpy(c, payload, bytes < sizeof c ? bytes : sizeof c);
  if (op == kFgOpTriFlat) ops.draw_triangle_flat(c[0], c[1], c[2], c[3], c[4], c[5], static_cast<uint16_t>(c[6]));
  if (op == kFgOpDrawArea) ops.set_draw_area(c[0], c[1], c[2], c[3]);
}

// Column and row sums of red pixels in the display area.
void centroid(const glt::Vram& v, double* cx, double* cy) {
  double sx = 0, sy = 0, n = 0;
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x)
      if ((v[y * 1024 + x] & 0x1F) > 16) {
        sx += x;
        sy += y;
        ++n;
      }
  *cx = n ? sx / n : -1;
  *cy = n ? sy / n : -1;
}

TEST(FramegenGlue, GeneratedFrameFromAKnownCameraMotionLiesBetweenTheRealOnes) {
  GLT_START_OR_SKIP(1);
  const Point a{0, 0, 0}, b{40, 0, 0};
  TwoFrames f(a, b);
  FgCameraSolve s;
  fg_solve_lists(f.older, f.newer, &s);
  ASSERT_TRUE(s.solved);
  auto draw = [&](const FrameGenList* list, const float* x, const float* y) {
    return glt::draw_gl(glt::Vram(1024 * 512, 0), [&](const RendererOps& ops) {
      ops.set_draw_area(0, 0, 319, 239);
      if (x)
        fg_replay_positions(list, x, y, gl_sink, const_cast<RendererOps*>(&ops));
      else
        fg_replay(nullptr, list, 1.0, gl_sink, const_cast<RendererOps*>(&ops));
    });
  };
  std::vector<float> x, y;
  fg_camera_positions(&s, 0.5, &x, &y);
  const glt::Vram older = draw(f.older, nullptr, nullptr), newer = draw(f.newer, nullptr, nullptr);
  const glt::Vram mid = draw(f.newer, x.data(), y.data());
  double ax, ay, bx, by, mx, my;
  centroid(older, &ax, &ay);
  centroid(newer, &bx, &by);
  centroid(mid, &mx, &my);
  ASSERT_GT(ax, 0);
  EXPECT_LT(bx, ax - 10);  // the camera moved right: the picture moved left
  EXPECT_NEAR(mx, (ax + bx) / 2, 1.0);
  EXPECT_NEAR(my, (ay + by) / 2, 1.0);
  if (const char* keep = std::getenv("TW_KEEP_SHOT")) {
    for (auto [name, v] : {std::pair{"older", &older}, {"mid", &mid}, {"newer", &newer}}) {
      std::vector<uint8_t> rgb(320 * 240 * 3);
      for (int i = 0; i < 320 * 240; ++i) {
        const uint16_t w = (*v)[(i / 320) * 1024 + i % 320];
        rgb[3 * i] = static_cast<uint8_t>((w & 31) << 3);
        rgb[3 * i + 1] = static_cast<uint8_t>(((w >> 5) & 31) << 3);
        rgb[3 * i + 2] = static_cast<uint8_t>(((w >> 10) & 31) << 3);
      }
      if (std::FILE* out = std::fopen((std::string(keep) + "." + name + ".png").c_str(), "wb")) {
        png_write_rgb24(out, rgb.data(), 320, 240);
        std::fclose(out);
      }
    }
  }
}

TEST(FramegenGlue, HoldTargetsAreMadeOncePerScale) {
  GLT_START_OR_SKIP(2);
  ASSERT_EQ(framegen_ensure_hold_targets(0), 1);
  const unsigned fbo = framegen_hold_target_fbo(0);
  ASSERT_NE(fbo, 0u);
  EXPECT_EQ(framegen_ensure_hold_targets(0), 1);
  EXPECT_EQ(framegen_hold_target_fbo(0), fbo);  // unchanged scale: the same target
  // Without a wide width there is no wide-size target to make.
  EXPECT_EQ(framegen_ensure_hold_targets(1), 0);
  EXPECT_EQ(framegen_hold_target_fbo(1), 0u);
  // A tile's hold target: kept while the tile's size stays, made again
  // for another size.
  const unsigned tile = framegen_ensure_tile_hold_target(640, 1024);
  ASSERT_NE(tile, 0u);
  EXPECT_EQ(framegen_ensure_tile_hold_target(640, 1024), tile);
  const unsigned grown = framegen_ensure_tile_hold_target(1280, 1024);
  EXPECT_NE(grown, 0u);
  EXPECT_EQ(framegen_ensure_tile_hold_target(1280, 1024), grown);
  EXPECT_EQ(framegen_ensure_tile_hold_target(0, 1024), 0u);
  framegen_release_hold_targets();
  EXPECT_EQ(framegen_hold_target_fbo(0), 0u);
}

// Native-wide presents are held back like display presents: two buffers
// side by side (keys 0 and 320) with their side surfaces, forced
// generation, the replay method; generated frames come from the wide
// lists and show the wide picture.
TEST(FramegenGlue, WidePresentsAreHeldAndGeneratedFramesShowTheWidePicture) {
  GLT_START_OR_SKIP(1);
  fgw::begin(120.0, 60.0);
  const GlFramegenCounters c0 = gl_framegen_counters();
  const FgGlueCounters g0 = gl_framegen_glue_counters();
  ASSERT_EQ(gl_render_thread_start(2), 1);
  const RendererOps& ops = *gl_get_ops_table();
  int wide_presents = 0;
  gl_framegen_test_grab_next();
  for (int n = 0; n < 12; ++n) {
    wide_presents += fgw::draw_and_present(ops, n);
    gl_render_thread_frame_end();
    // Frames at the guest's pace: the generated frame between two real
    // ones is due half a period after the older one, so a loop that sends
    // frames as fast as it can may flush held frames before their
    // generated frame is due.
    std::this_thread::sleep_for(std::chrono::milliseconds(17));
  }
  fgw::end();
  const GlFramegenCounters c = gl_framegen_counters();
  const FgGlueCounters g = gl_framegen_glue_counters();
  EXPECT_EQ(wide_presents, 12);
  EXPECT_GT(c.plans - c0.plans, 3u);
  EXPECT_GT(c.generated - c0.generated, 3u);
  EXPECT_EQ(c.held_shown - c0.held_shown, c.plans - c0.plans);
  EXPECT_EQ(g.wide_frames - g0.wide_frames, g.replays - g0.replays);
  EXPECT_GT(g.solves - g0.solves, 3u);  // the replay method ran its camera solve at each plan
  std::vector<uint8_t> rgba;
  int w = 0, h = 0;
  ASSERT_TRUE(gl_framegen_test_grabbed(&rgba, &w, &h));
  // The generated picture: green side margins around the blue-grey 4:3
  // centre with the red triangle.
  int green = 0, red = 0;
  for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
    green += rgba[i + 1] > 150 && rgba[i] < 60;
    red += rgba[i] > 150 && rgba[i + 1] < 60;
  }
  EXPECT_GT(green, 0);
  EXPECT_GT(red, 0);
  if (const char* keep = std::getenv("TW_KEEP_SHOT")) {
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int k = 0; k < 3; ++k) rgb[(size_t(y) * w + x) * 3 + k] = rgba[(size_t(h - 1 - y) * w + x) * 4 + k];
    if (std::FILE* out = std::fopen((std::string(keep) + ".wide.png").c_str(), "wb")) {
      png_write_rgb24(out, rgb.data(), w, h);
      std::fclose(out);
    }
  }
}

// What a tile-mode run leaves behind: VRAM as the renderer reads it back,
// the tile's pixels (RGBA) and the frames generated meanwhile.
struct TileRun {
  std::vector<uint16_t> vram;
  std::vector<uint8_t> tile;
  GlFramegenCounters counters{};
  uint64_t generated = 0;
  char reason[96] = "";
  std::string why;
};

// Sixteen frames into two buffers (rows 0 and 256 of columns [x0, x0 + 320))
// after a tile at 3x was made for columns [0, 320) (VRAM at 1x: the GPU
// limit lowered to 2048), never cleared: each frame adds a blue triangle 12
// pixels right of the one before, so a generated frame's in-between
// triangle left in a buffer shows in every later picture of it.
TileRun run_tile_frames(bool generate, int x0 = 0) {
  TileRun out;
  setenv("PSX_GL_MAX_DIM", "2048", 1);
  const bool started = glt::start_gl(3, &out.why);
  unsetenv("PSX_GL_MAX_DIM");
  if (!started) return out;
  fgw::begin(120.0, 60.0);
  if (!generate) frame_generation(0);
  // Both buffers cleared and the tile made before the render thread runs
  // (a present it skips when behind would make the tile later, from the
  // 1x surface).
  const RendererOps& direct = *gl_get_ops_table();
  direct.set_draw_area(0, 0, 1023, 511);
  direct.fill_rect(0, 0, 320, 496, 0x0421);
  if (x0) direct.fill_rect(x0, 0, 320, 496, 0x0421);
  present_display_frame(0, 0, 320, 240, 0, 0);
  if (gl_render_thread_start(2) != 1) {
    out.why = "no render thread";
    fgw::end();
    return out;
  }
  const GlFramegenCounters c0 = gl_framegen_counters();
  const RendererOps& ops = *gl_get_ops_table();  // the render thread's
  for (int n = 0; n < 16; ++n) {
    const int y = (n & 1) * 256, x = x0 + 40 + 12 * n;
    ops.set_draw_area(x0, y, x0 + 319, y + 239);
    ops.draw_triangle_flat(x, y + 40, x + 100, y + 40, x, y + 140, 0x7C00);
    present_display_frame(x0, y, 320, 240, 0, 0);
    gl_render_thread_frame_end();
    std::this_thread::sleep_for(std::chrono::milliseconds(17));  // the guest's pace
  }
  fgw::end();  // the last held frame is shown
  out.counters = gl_framegen_counters();
  gl_framegen_last_reason(out.reason, sizeof out.reason);
  out.generated = out.counters.generated - c0.generated;
  const HiresTile* t = present_hires_tile(0);
  if (present_hires_tile_count() != 1 || !t || t->x0 != 0 || t->x1 != 320) {
    out.why = "no single tile [0, 320)";
    return out;
  }
  out.vram.resize(1024 * 512);
  gl_get_ops_table()->vram_transfer_out(0, 0, 1024, 512, out.vram.data());
  out.tile.resize(size_t(960) * 1536 * 4);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, t->fbo);
  gl.glReadPixels(0, 0, 960, 1536, GL_RGBA, GL_UNSIGNED_BYTE, out.tile.data());
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  return out;
}

// In high-resolution-window mode a generated frame is drawn into the tile
// (and the 1x surface) and both are put back: the run leaves VRAM and the
// tile exactly as a run without generation does.
TEST(FramegenGlue, TileModeGenerationLeavesVramAndTheTileAsWithout) {
  const TileRun plain = run_tile_frames(false);
  if (plain.vram.empty()) GTEST_SKIP() << plain.why;
  const TileRun gen = run_tile_frames(true);
  ASSERT_FALSE(gen.vram.empty()) << gen.why;
  EXPECT_EQ(plain.generated, 0u);
  EXPECT_GT(gen.generated, 3u);
  size_t vram_diff = 0, tile_diff = 0;
  for (size_t i = 0; i < plain.vram.size(); ++i) vram_diff += plain.vram[i] != gen.vram[i];
  for (size_t i = 0; i < plain.tile.size(); ++i) tile_diff += plain.tile[i] != gen.tile[i];
  EXPECT_EQ(vram_diff, 0u);
  EXPECT_EQ(tile_diff, 0u);
}

// A display in columns no tile holds (the memory budget leaves no room for
// a second tile or a merged one) is shown from the 1x surface: generation
// is refused with its reason and every held frame is still shown.
TEST(FramegenGlue, TileModeDisplayOutsideTheTilesIsNotGenerated) {
  setenv("PSX_GL_VRAM_BUDGET_MB", "12", 1);  // one 320-column tile at 3x (11 MiB)
  const TileRun run = run_tile_frames(true, 512);
  unsetenv("PSX_GL_VRAM_BUDGET_MB");
  if (run.vram.empty()) GTEST_SKIP() << run.why;
  EXPECT_GT(run.counters.plans, 3u);
  EXPECT_EQ(run.generated, 0u);
  EXPECT_EQ(run.counters.held_shown, run.counters.plans);
  EXPECT_STREQ(run.reason, "display in no single high-resolution window");
}

}  // namespace
