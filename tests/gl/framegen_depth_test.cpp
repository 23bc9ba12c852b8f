// Depth reprojection: on an offscreen GL context a camera-following quad at
// a known depth moved by a known camera translation lands where the
// projection says, and without 3D the target shows the source picture; the
// own-motion test of a primitive; camera records reaching the primitives.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gl/gl_api.h"
#include "gl/framegen_control.h"
#include "gl/gl_framegen.h"
#include "gl/gl_framegen_depth.h"
#include "gl/gl_internal.h"
#include "gl_harness.h"
#include "util/png.h"

namespace {

constexpr int kW = 64, kH = 64;

struct Pictures {
  GLuint src_tex = 0, src_fbo = 0, dst_tex = 0, dst_rb = 0, dst_fbo = 0;
};

// Source: blue, with a red square at x, y 16..47; green ramps with x
// (4 x column).
Pictures make_pictures() {
  Pictures p;
  std::vector<uint8_t> px(kW * kH * 4);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const bool red = x >= 16 && x < 48 && y >= 16 && y < 48;
      uint8_t* q = &px[(y * kW + x) * 4];
      q[0] = red ? 255 : 0;
      q[1] = static_cast<uint8_t>(4 * x);
      q[2] = red ? 0 : 255;
      q[3] = 255;
    }
  p.src_tex = glr::gl_create_texture_2d(GL_RGBA8, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE);
  gl.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  p.src_fbo = glr::make_fbo(p.src_tex, 0);
  p.dst_tex = glr::gl_create_texture_2d(GL_RGBA8, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE);
  gl.glGenRenderbuffers(1, &p.dst_rb);
  gl.glBindRenderbuffer(GL_RENDERBUFFER, p.dst_rb);
  gl.glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, kW, kH);
  gl.glBindRenderbuffer(GL_RENDERBUFFER, 0);
  p.dst_fbo = glr::make_fbo(p.dst_tex, p.dst_rb);
  gl.glBindTexture(GL_TEXTURE_2D, 0);
  return p;
}

std::vector<uint8_t> read(GLuint fbo) {
  std::vector<uint8_t> out(kW * kH * 4);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  gl.glReadPixels(0, 0, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  return out;
}

bool is_red(const std::vector<uint8_t>& px, int x, int y) { return px[(y * kW + x) * 4] > 128; }

void keep_png(const std::vector<uint8_t>& px, const char* name) {
  const char* keep = std::getenv("TW_KEEP_SHOT");
  if (!keep) return;
  std::vector<uint8_t> big(kW * 4 * kH * 4 * 4);  // 4x for viewing
  for (int y = 0; y < kH * 4; ++y)
    for (int x = 0; x < kW * 4; ++x)
      for (int c = 0; c < 4; ++c) big[(y * kW * 4 + x) * 4 + c] = px[((y / 4) * kW + x / 4) * 4 + c];
  if (std::FILE* f = std::fopen((std::string(keep) + name).c_str(), "wb")) {
    png_write_rgba32(f, big.data(), kW * 4, kH * 4);
    std::fclose(f);
  }
}

// A scene of one view centred at (32, 32) with focal value 100: the given
// grid-space triangles lie at depth 100 and follow the camera; the camera
// moved by `shift` units along x from the older frame to this one.
struct SceneFixture {
  FgDepthScene scene;
  explicit SceneFixture(float shift) {
    scene.index[0] = 0;
    scene.index[1] = 1;
    scene.camera.ok = 1;
    scene.camera.view_count = 1;
    scene.camera.views[0].view_id = 1;
    scene.camera.views[0].ok = 1;
    scene.camera.views[0].rotation[0] = 1;
    scene.camera.views[0].translation[0] = shift;
    scene.camera_found = true;
  }
  ~SceneFixture() { framegen_depth_scene_free(&scene); }
  float depth = 100;
  float centre_x = 32;  // the view's centre in list coordinates
  void add(const float x[3], const float y[3], bool camera) {
    FramegenPrim p{};
    p.prim_index = scene.prims[1].count;
    p.prim_hash = 7;
    p.view_id = 1;
    for (int k = 0; k < 3; ++k) {
      p.screen_x[k] = x[k];
      p.screen_y[k] = y[k];
      if (!camera) continue;
      p.key[k] = 100 + 3 * p.prim_index + k;
      p.pos[k][0] = (x[k] - centre_x) * depth / 100;
      p.pos[k][1] = (y[k] - 32) * depth / 100;
      p.pos[k][2] = depth;
      p.proj_scale[k] = 100;
    }
    ASSERT_TRUE(framegen_prim_list_push(&scene.prims[1], &p));
    for (int k = 0; k < 3; ++k)
      scene.proj.push_back(camera ? FramegenVertexState{1, 0, 1, {0, 0, 0}} : FramegenVertexState{0, -1, 0, {0, 0, 0}});
    scene.moved.push_back(0);
  }
  void add_quad(float x0, float y0, float x1, float y1, bool camera) {
    const float ax[3] = {x0, x1, x0}, ay[3] = {y0, y0, y1}, bx[3] = {x1, x1, x0}, by[3] = {y0, y1, y1};
    add(ax, ay, camera);
    add(bx, by, camera);
  }
};

TEST(FramegenDepth, ClassOneQuadMovesByTheCameraAndNoDepthShowsTheSource) {
  std::string why;
  if (!glt::presenting_window(64, 64, &why)) GTEST_SKIP() << why;
  const Pictures p = make_pictures();
  ASSERT_TRUE(framegen_depth_save_picture(1, p.src_fbo, 0, 0, kW, kH));

  // The whole picture is one camera-following surface at depth 100; the
  // camera moved 20 units, so halfway back the picture lies
  // 10 * focal 100 / depth 100 = 10 pixels to the left.
  {
    SceneFixture f(20.0f);
    f.add_quad(0, 0, kW, kH, true);
    ASSERT_EQ(framegen_render_depth_frame(&f.scene, 0.5, p.dst_fbo, 0, 0, kW, kH, 0, 1), 1);
    const std::vector<uint8_t> moved = read(p.dst_fbo);
    keep_png(moved, ".warp.png");
    EXPECT_FALSE(is_red(moved, 4, 32));
    EXPECT_TRUE(is_red(moved, 7, 32));
    EXPECT_TRUE(is_red(moved, 36, 32));
    EXPECT_FALSE(is_red(moved, 39, 32));
    // Every z vertex of the surface carries class 1 and inverse depth 1/100.
    const FgZVertices* z = framegen_depth_last_z();
    ASSERT_EQ(z->data.size(), 6u * 5u);
    EXPECT_FLOAT_EQ(z->data[2], 0.01f);
    EXPECT_EQ(z->data[3], 1.0f);
    EXPECT_EQ(framegen_depth_stats().z_vertices, 6u);
  }

  // No 3D (a camera-less primitive, and none at all): nothing has class-1
  // depth, every cell is dropped and the target shows the source picture.
  const std::vector<uint8_t> source = read(p.src_fbo);
  for (bool any : {true, false}) {
    ASSERT_TRUE(framegen_depth_save_picture(1, p.src_fbo, 0, 0, kW, kH));  // a new picture: a new z pass
    SceneFixture f(20.0f);
    if (any) f.add_quad(0, 0, kW, kH, false);
    ASSERT_EQ(framegen_render_depth_frame(&f.scene, 0.5, p.dst_fbo, 0, 0, kW, kH, 0, 1), 1);
    const std::vector<uint8_t> out = read(p.dst_fbo);
    keep_png(out, any ? ".flat.png" : ".empty.png");
    EXPECT_EQ(out, source) << any;
  }

  // A depth step of more than 6% between neighbouring cells: the near left
  // half moves 10 pixels, the far right half 5; the cell on the step is
  // dropped rather than stretched, so the source shows in the gap it leaves.
  {
    ASSERT_TRUE(framegen_depth_save_picture(1, p.src_fbo, 0, 0, kW, kH));
    SceneFixture f(20.0f);
    f.add_quad(0, 0, 32, kH, true);
    f.depth = 200;
    f.add_quad(32, 0, kW, kH, true);
    ASSERT_EQ(framegen_render_depth_frame(&f.scene, 0.5, p.dst_fbo, 0, 0, kW, kH, 0, 1), 1);
    const std::vector<uint8_t> out = read(p.dst_fbo);
    keep_png(out, ".step.png");
    auto green = [&](int x) { return out[(8 * kW + x) * 4 + 1]; };
    EXPECT_EQ(green(10), 4 * 20);  // near: source column 20
    EXPECT_EQ(green(40), 4 * 45);  // far: source column 45
    EXPECT_EQ(green(24), 4 * 24);  // the gap: the source in place
  }

  // Released resources are built again by the next frame.
  framegen_release_reprojection();
  ASSERT_TRUE(framegen_depth_save_picture(1, p.src_fbo, 0, 0, kW, kH));
  {
    SceneFixture f(20.0f);
    f.add_quad(0, 0, kW, kH, true);
    EXPECT_EQ(framegen_render_depth_frame(&f.scene, 0.5, p.dst_fbo, 0, 0, kW, kH, 0, 1), 1);
    EXPECT_TRUE(is_red(read(p.dst_fbo), 7, 32));
  }

  // An empty grid or a picture of another size does nothing.
  SceneFixture f(20.0f);
  EXPECT_EQ(framegen_render_depth_frame(&f.scene, 0.5, p.dst_fbo, 0, 0, 0, kH, 0, 1), 0);
  EXPECT_EQ(framegen_render_depth_frame(&f.scene, 0.5, p.dst_fbo, 0, 0, kW / 2, kH, 0, 1), 0);
  f.scene.index[1] = 3;  // no saved picture of this list
  EXPECT_EQ(framegen_render_depth_frame(&f.scene, 0.5, p.dst_fbo, 0, 0, kW, kH, 0, 1), 0);
}

// A native-wide list: its display origin lies 16 pixels into the wide
// surface. The camera moves along its axis, so the picture scales about
// the view's centre (surface x 32): the red square stays centred there
// only when the offset places both the depth and the centre.
TEST(FramegenDepth, WideListWarpsAboutItsCentreWithItsOffset) {
  std::string why;
  if (!glt::presenting_window(64, 64, &why)) GTEST_SKIP() << why;
  const Pictures p = make_pictures();
  ASSERT_TRUE(framegen_depth_save_picture(1, p.src_fbo, 0, 0, kW, kH));
  SceneFixture f(0.0f);
  f.scene.camera.views[0].translation[2] = 20.0f;
  f.centre_x = 16;
  f.add_quad(-16, 0, kW - 16, kH, true);
  f.scene.wide_offset[1] = 16;
  ASSERT_EQ(framegen_render_depth_frame(&f.scene, 0.5, p.dst_fbo, 0, 0, kW, kH, 16, 1), 1);
  const std::vector<uint8_t> out = read(p.dst_fbo);
  keep_png(out, ".wide.png");
  int first = -1, last = -1;
  for (int x = 0; x < kW; ++x)
    if (is_red(out, x, 32)) {
      if (first < 0) first = x;
      last = x;
    }
  ASSERT_GE(first, 0);
  EXPECT_NE(first, 16);  // scaled ...
  EXPECT_NEAR(first + last + 1, 64, 1) << first << ".." << last;  // ... about x = 32
  // The z geometry lies at the offset: the quad starts at the surface's edge.
  const FgZVertices* z = framegen_depth_last_z();
  ASSERT_GE(z->data.size(), 5u);
  EXPECT_EQ(z->data[0], 0.0f);
  framegen_release_reprojection();
}

// A failed warp puts back the real picture only in the 16-pixel tiles that
// the list's 3D primitives and their older places cover.
TEST(FramegenDepth, FailedWarpCopiesOnlyTheAffectedTiles) {
  std::string why;
  if (!glt::presenting_window(64, 64, &why)) GTEST_SKIP() << why;
  const Pictures p = make_pictures();
  ASSERT_TRUE(framegen_depth_save_picture(1, p.src_fbo, 0, 0, kW, kH));
  gl_clear_target(p.dst_fbo);
  SceneFixture f(20.0f);
  const float x[3] = {20, 30, 20}, y[3] = {5, 5, 12};
  f.add(x, y, true);
  const float mx[3] = {4, 8, 4}, my[3] = {52, 52, 56};
  f.add(mx, my, false);
  FramegenPrim older = f.scene.prims[1].items[1];
  for (int k = 0; k < 3; ++k) {
    older.screen_x[k] = mx[k] + 20;
    older.screen_y[k] = my[k] - 12;
  }
  ASSERT_TRUE(framegen_prim_list_push(&f.scene.prims[0], &older));
  f.scene.moved[1] = 1;
  // Tiles (1, 0), (0, 3) and the older place's (1, 2): three rectangles.
  EXPECT_EQ(framegen_depth_copy_affected(&f.scene, p.dst_fbo, 0, 0, kW, kH, 0, 1), 3);
  const std::vector<uint8_t> out = read(p.dst_fbo), source = read(p.src_fbo);
  keep_png(out, ".affected.png");
  auto same = [&](int px, int py) { return std::memcmp(&out[(py * kW + px) * 4], &source[(py * kW + px) * 4], 4) == 0; };
  auto black = [&](int px, int py) { return out[(py * kW + px) * 4 + 2] == 0 && out[(py * kW + px) * 4 + 1] == 0; };
  struct Case {
    int x, y;
    bool copied;
  } cases[] = {{16, 0, true}, {31, 15, true}, {24, 8, true}, {2, 60, true}, {24, 40, true}, {15, 8, false},
               {32, 8, false}, {24, 16, false}, {40, 40, false}, {8, 30, false}};
  for (const Case& c : cases) EXPECT_TRUE(c.copied ? same(c.x, c.y) : black(c.x, c.y)) << c.x << "," << c.y;
  // No saved picture of this size: nothing to copy from.
  EXPECT_EQ(framegen_depth_copy_affected(&f.scene, p.dst_fbo, 0, 0, kW / 2, kH, 0, 1), 0);
}

// Flat primitives matched in the older frame (class 3) take the older
// picture, or the source with PSX_RP_NOPREV=1; PSX_RP_DEBUG=2 colours the
// classes instead (class 3 magenta).
TEST(FramegenDepth, MatchedFlatPrimitivesTakeTheOlderPicture) {
  std::string why;
  if (!glt::presenting_window(64, 64, &why)) GTEST_SKIP() << why;
  const Pictures p = make_pictures();
  gl_clear_target(p.dst_fbo);
  ASSERT_TRUE(framegen_depth_save_picture(0, p.dst_fbo, 0, 0, kW, kH));  // the older picture: black
  struct Case {
    const char* noprev;
    const char* debug;
    uint8_t rgb[3];
  } cases[] = {{nullptr, nullptr, {0, 0, 0}}, {"1", nullptr, {255, 128, 0}}, {nullptr, "2", {255, 0, 255}}};
  for (const Case& c : cases) {
    if (c.noprev) setenv("PSX_RP_NOPREV", c.noprev, 1);
    if (c.debug) setenv("PSX_RP_DEBUG", c.debug, 1);
    framegen_release_reprojection();  // the debug mode is read when the programs are built
    ASSERT_TRUE(framegen_depth_save_picture(0, p.dst_fbo, 0, 0, kW, kH));
    ASSERT_TRUE(framegen_depth_save_picture(1, p.src_fbo, 0, 0, kW, kH));
    SceneFixture f(0.0f);
    f.add_quad(0, 0, kW, kH, false);
    f.scene.moved.assign(2, 1);
    ASSERT_EQ(framegen_render_depth_frame(&f.scene, 0.5, p.dst_fbo, 0, 0, kW, kH, 0, 1), 1);
    const std::vector<uint8_t> out = read(p.dst_fbo);
    const uint8_t* px = &out[(32 * kW + 32) * 4];
    EXPECT_NEAR(px[0], c.rgb[0], 1) << (c.noprev ? "noprev" : c.debug ? "debug" : "older");
    EXPECT_NEAR(px[1], c.rgb[1], 1);
    EXPECT_NEAR(px[2], c.rgb[2], 1);
    unsetenv("PSX_RP_NOPREV");
    unsetenv("PSX_RP_DEBUG");
    gl_clear_target(p.dst_fbo);
  }
  framegen_release_reprojection();
}

// A primitive with its own motion: re-projected with the camera of the
// older frame it lands where it was (moves with the camera) or elsewhere.
TEST(FramegenDepth, PrimitiveMovesAloneWhenItsOlderPlaceDisagreesWithTheCamera) {
  SceneFixture f(20.0f);
  const float x[3] = {10, 20, 10}, y[3] = {10, 10, 20};
  f.add(x, y, true);
  FramegenVertexState* st = f.scene.proj.data();
  struct Case {
    uint8_t state;
    float dx;
    bool alone;
  } cases[] = {{2, 0.0f, false}, {2, 1.0f, true}, {1, 1.0f, false}};
  for (const Case& c : cases) {
    for (int k = 0; k < 3; ++k) {
      // With the camera 20 units further, the older place is 20 units less.
      const FramegenPrim& p = f.scene.prims[1].items[0];
      st[k] = FramegenVertexState{c.state, 0, 1, {p.pos[k][0] - 20 + c.dx, p.pos[k][1], p.pos[k][2]}};
    }
    EXPECT_EQ(framegen_prim_moves_alone(&f.scene.prims[1], st, &f.scene.camera, 0), c.alone)
        << int(c.state) << " " << c.dx;
  }
}

// After a warp the list is replayed only for what the warp cannot show:
// its state, a primitive matched in the older frame (interpolated) and a
// small textured primitive with its own motion (moved along it); the
// first primitive of the view, camera-following ones and sprites are not.
TEST(FramegenDepth, CorrectionsReplayMatchedAndSelfMovingPrimitivesOnly) {
  FrameGenLists a, b;
  fg_lists_reset(&a);
  fg_lists_reset(&b);
  const int32_t area[4] = {0, 0, 319, 239};
  const int32_t flat_old[7] = {0, 10, 10, 10, 0, 20, 0x1234};
  const int32_t flat[7] = {10, 10, 20, 10, 10, 20, 0x1234};
  auto textured = [](int32_t x, int32_t y, int32_t tag) {
    std::vector<int32_t> v = {x, y, 0, 0, x + 8, y, 8, 0, x, y + 8, 0, 8, tag, 0, 0};
    return v;
  };
  const std::vector<int32_t> first = textured(100, 100, 1), alone = textured(200, 100, 2), follow = textured(150, 150, 3);
  const int32_t sprite[9] = {40, 40, 16, 16, 0, 0, 0, 0, 0};
  fg_record(&a, kFgOpDrawArea, 0, area, 16, area);
  fg_record(&a, kFgOpTriFlat, 0, flat_old, sizeof flat_old, area);
  fg_record(&b, kFgOpDrawArea, 0, area, 16, area);
  fg_record(&b, kFgOpTriFlat, 0, flat, sizeof flat, area);
  for (const auto* t : {&first, &alone, &follow})
    fg_record(&b, kFgOpTriTextured, 0, t->data(), static_cast<uint32_t>(t->size() * 4), area);
  fg_record(&b, 14, 0, sprite, sizeof sprite, area);
  FrameGenList& older = a.list[a.recording];
  FrameGenList& cur = b.list[b.recording];
  older.rect = cur.rect = FgRect{0, 0, 320, 240};
  // Camera data of the three textured triangles: one view centred at
  // (160, 120), focal value 100, depth 100.
  for (uint32_t i = 1; i < 4; ++i) {
    FgPrimRecord& p = cur.prims[i];
    for (int k = 0; k < 3; ++k) {
      p.key[k] = 10 * i + k;
      p.pos[k][0] = p.x[k] - 160;
      p.pos[k][1] = p.y[k] - 120;
      p.pos[k][2] = 100;
      p.h[k] = 100;
    }
  }
  FgDepthScene s;
  framegen_depth_prepare(&s, &older, 0, &cur, 1);
  ASSERT_EQ(s.prims[1].count, 4u);
  ASSERT_EQ(s.moved[0], 1);
  s.camera = FramegenSolveResult{};
  s.camera.ok = 1;
  s.camera.view_count = 1;
  s.camera.views[0].ok = 1;
  s.camera.views[0].rotation[0] = 1;
  s.camera_found = true;
  for (uint32_t i = 1; i < 4; ++i)
    for (int k = 0; k < 3; ++k) {
      const FramegenPrim& p = s.prims[1].items[i];
      // The second textured triangle was 10 units (10 pixels) further left.
      s.proj[3 * i + k] = i == 2 ? FramegenVertexState{2, 0, 1, {p.pos[k][0] - 10, p.pos[k][1], p.pos[k][2]}}
                                 : FramegenVertexState{1, 0, 1, {0, 0, 0}};
    }
  struct Sunk {
    int16_t op;
    std::vector<int32_t> cells;
  };
  std::vector<Sunk> sunk;
  const int drawn = framegen_depth_replay_corrections(
      &s, 0.5,
      [](void* user, int16_t op, uint16_t, const void* payload, uint32_t bytes) {
        std::vector<int32_t> c(bytes / 4);
        std::memcpy(c.data(), payload, c.size() * 4);
        static_cast<std::vector<Sunk>*>(user)->push_back(Sunk{op, c});
      },
      &sunk);
  EXPECT_EQ(drawn, 2);
  // The replay starts from the list's start state.
  std::vector<int16_t> start;
  framegen_restore_list_state(
      &cur, 0, [](void* user, int16_t op, uint16_t, const void*, uint32_t) {
        static_cast<std::vector<int16_t>*>(user)->push_back(op);
      },
      &start);
  ASSERT_GT(sunk.size(), start.size());
  for (size_t i = 0; i < start.size(); ++i) EXPECT_EQ(sunk[i].op, start[i]);
  sunk.erase(sunk.begin(), sunk.begin() + static_cast<std::ptrdiff_t>(start.size()));
  // Moved primitives set their positions as precise vertices (16.16) first.
  ASSERT_EQ(sunk.size(), 5u);
  EXPECT_EQ(sunk[0].op, kFgOpDrawArea);
  EXPECT_EQ(sunk[1].op, kFgOpPrecise);
  EXPECT_EQ(sunk[1].cells, (std::vector<int32_t>{1, 5 << 16, 10 << 16, 15 << 16, 10 << 16, 5 << 16, 20 << 16}));
  EXPECT_EQ(sunk[2].op, kFgOpTriFlat);
  EXPECT_EQ(std::vector<int32_t>(sunk[2].cells.begin(), sunk[2].cells.begin() + 6),
            (std::vector<int32_t>{5, 10, 15, 10, 5, 20}));
  EXPECT_EQ(sunk[3].op, kFgOpPrecise);
  EXPECT_EQ(sunk[3].cells[1], 195 << 16);
  EXPECT_EQ(sunk[4].op, kFgOpTriTextured);
  EXPECT_EQ(sunk[4].cells[0], 195);  // halfway along its own 10-pixel move
  EXPECT_EQ(sunk[4].cells[4], 203);
  EXPECT_EQ(sunk[4].cells[12], 2);
  framegen_depth_scene_free(&s);
  fg_lists_free(&a);
  fg_lists_free(&b);
}

// A camera-data record reaches the next primitive when its positions match
// the drawn vertices within 1.5 pixels (in any order), and only that one.
TEST(FramegenDepth, CameraRecordAttachesToTheMatchingPrimitive) {
  FrameGenLists l;
  fg_lists_reset(&l);
  FramegenCameraRecord rec{};
  const int32_t sx[3] = {11, 41, 20}, sy[3] = {10, 12, 30};
  for (int k = 0; k < 3; ++k) {
    rec.key[k] = 0x100 + k;
    rec.pos[k][0] = 5 * k;
    rec.pos[k][1] = -k;
    rec.pos[k][2] = 300 + k;
    rec.h[k] = 256;
    rec.sx[k] = sx[k];
    rec.sy[k] = sy[k];
  }
  uint8_t packed[kFramegenCameraBytes];
  framegen_pack_camera_record(packed, &rec);
  FramegenCameraRecord back{};
  framegen_unpack_camera_record(packed, &back);
  EXPECT_EQ(0, std::memcmp(&back, &rec, sizeof rec));
  const int32_t area[4] = {0, 0, 1023, 511};
  // Flat triangles: x, y pairs and a colour; vertex 0 and 2 swapped, one
  // position a pixel off.
  const int32_t tri[7] = {20, 30, 40, 12, 11, 10, 0x7FFF};
  const int32_t off[7] = {20, 33, 40, 12, 11, 10, 0x7FFF};
  struct Case {
    const int32_t* payload;
    bool camera;
    bool attached;
  } cases[] = {{tri, true, true}, {off, true, false}, {tri, false, false}};
  for (const Case& c : cases) {
    if (c.camera) fg_record(&l, kFgOpCamera, 0, packed, sizeof packed, area);
    fg_record(&l, kFgOpTriFlat, 0, c.payload, 28, area);
    const FgPrimRecord& p = l.list[l.recording].prims[l.list[l.recording].prim_count - 1];
    EXPECT_EQ(p.key[0] != 0, c.attached);
    if (c.attached) {
      EXPECT_EQ(p.key[0], 0x102u);  // drawn vertex 0 is recorded vertex 2
      EXPECT_EQ(p.key[2], 0x100u);
      EXPECT_EQ(p.pos[1][0], 5.0f);
      EXPECT_EQ(p.h[1], 256.0f);
    }
  }
  fg_lists_free(&l);
}

}  // namespace
