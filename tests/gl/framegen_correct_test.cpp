// Corrections after a depth warp, drawn through the GL renderer at scale 4:
// a primitive moved to a sub-pixel place (a flat triangle with precise
// vertices, a projected polygon with its homogeneous positions replaced)
// covers the pixels of that place, not of a rounded one.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gl/gl_framegen.h"
#include "gl/gl_framegen_depth.h"
#include "gl/gl_renderer.h"
#include "gl_harness.h"

namespace {

constexpr int kScale = 4;

struct Drawn {
  const RendererOps* ops;
  std::vector<int16_t> ops_seen;
};

// Runs the corrected records through the renderer as the executor would.
void draw_sink(void* user, int16_t op, uint16_t, const void* payload, uint32_t bytes) {
  auto* d = static_cast<Drawn*>(user);
  const RendererOps& o = *d->ops;
  if (op == kFgOpPrecise || op == kFgOpTriFlat || op == kFgOpProjected) d->ops_seen.push_back(op);
  std::vector<int32_t> c(bytes / 4);
  std::memcpy(c.data(), payload, c.size() * 4);
  if (op == kFgOpPrecise)
    o.set_precise_vertices(c[0], c[1], c[2], c[3], c[4], c[5], c[6]);
  else if (op == kFgOpTriFlat)
    o.draw_triangle_flat(c[0], c[1], c[2], c[3], c[4], c[5], static_cast<uint16_t>(c[6]));
  else if (op == kFgOpProjected)
    gl_execute_projected_record(payload);
}

// A projected polygon record (W = 2) textured from a white 15-bit page.
std::vector<uint8_t> projected(const float x[3], const float y[3]) {
  std::vector<uint8_t> b(kProjectedPolygonBytes);
  for (int k = 0; k < 3; ++k) {
    const double v[8] = {2.0 * x[k], 2.0 * y[k], 2.0, 0, 0, 1, 1, 1};
    std::memcpy(b.data() + 64 * k, v, sizeof v);
  }
  const int32_t cells[6] = {0x108, 0, 0, 1, -1, 0};  // page (512, 0) 15-bit, raw, opaque
  std::memcpy(b.data() + 192, cells, sizeof cells);
  return b;
}

TEST(FramegenCorrections, SubPixelMovesLandAtTheirPrecisePlace) {
  GLT_START_OR_SKIP(kScale);
  const RendererOps& o = *gl_get_ops_table();
  static glt::Vram cpu;
  cpu.assign(1024 * 512, 0);
  o.init(cpu.data());
  o.set_draw_area(0, 0, 1023, 511);
  o.set_draw_offset(0, 0);

  struct Case {
    int16_t op;
    int y;  // the row band the primitive lies in
  } cases[] = {{kFgOpTriFlat, 10}, {kFgOpProjected, 60}};
  for (const Case& c : cases) {
    o.fill_rect(0, 0, 320, 240, 0x0000);
    o.fill_rect(512, 0, 64, 64, 0x7FFF);
    FrameGenLists a, b;
    fg_lists_reset(&a);
    fg_lists_reset(&b);
    const int32_t area[4] = {0, 0, 319, 239};
    // The same primitive one pixel further left in the older frame: at
    // t = 0.25 its left edge lies at x = 10.25.
    const float y0 = static_cast<float>(c.y), y1 = y0 + 30;
    const float old_x[3] = {10, 40, 10}, new_x[3] = {11, 41, 11}, ys[3] = {y0, y0, y1};
    for (int side = 0; side < 2; ++side) {
      FrameGenLists& l = side ? b : a;
      const float* x = side ? new_x : old_x;
      if (c.op == kFgOpTriFlat) {
        const int32_t tri[7] = {static_cast<int32_t>(x[0]), c.y, static_cast<int32_t>(x[1]), c.y,
                                static_cast<int32_t>(x[2]), c.y + 30, 0x7FFF};
        fg_record(&l, kFgOpTriFlat, 0, tri, sizeof tri, area);
      } else {
        const std::vector<uint8_t> rec = projected(x, ys);
        fg_record(&l, kFgOpProjected, 0, rec.data(), static_cast<uint32_t>(rec.size()), area);
      }
      l.list[l.recording].rect = FgRect{0, 0, 320, 240};
    }
    FgDepthScene s;
    framegen_depth_prepare(&s, &a.list[a.recording], 0, &b.list[b.recording], 1);
    ASSERT_EQ(s.prims[1].count, 1u) << c.op;
    ASSERT_EQ(s.moved[0], 1) << c.op;
    Drawn d{&o, {}};
    EXPECT_EQ(framegen_depth_replay_corrections(&s, 0.25, draw_sink, &d), 1) << c.op;
    // A triangle off the integer grid sets its precise vertices first.
    const std::vector<int16_t> want =
        c.op == kFgOpTriFlat ? std::vector<int16_t>{kFgOpPrecise, kFgOpTriFlat} : std::vector<int16_t>{kFgOpProjected};
    EXPECT_EQ(d.ops_seen, want) << c.op;

    std::vector<uint32_t> px(static_cast<size_t>(64) * kScale * 128 * kScale);
    o.render_display_hires(px.data(), 64 * kScale * 4, 0, 0, 64, 128);
    const int row = (c.y + 4) * kScale;
    auto lit = [&](int x) { return (px[static_cast<size_t>(row) * 64 * kScale + x] & 0xFFFFFF) != 0; };
    // Column 40 (x = 10..10.25) stays dark, column 41 (10.25..10.5) is
    // drawn: neither 10 (from column 40) nor 11 (from 44) as integer
    // positions would give.
    EXPECT_FALSE(lit(40)) << c.op;
    EXPECT_TRUE(lit(41)) << c.op;
    EXPECT_TRUE(lit(100)) << c.op;
    framegen_depth_scene_free(&s);
    fg_lists_free(&a);
    fg_lists_free(&b);
  }
  o.init(nullptr);
}

}  // namespace
