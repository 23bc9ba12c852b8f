// Native-wide drawing through the OpenGL render thread: a widened scene
// drawn through the thread-aware table reads out as when drawn directly,
// also when the widescreen state (flat backdrop) or the primitive
// classification stretches the primitives, which only the widescreen state
// record and the draw records' classification flags carry to the render
// thread; the producer-side mirror predicts the wide surfaces and answers
// the read entries without taking the context back; the widescreen state
// record is written once per change.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gl/gl_harness.h"
#include "gl/gl_rt.h"
#include "gte/widescreen.h"

namespace {

using glt::Vram;

constexpr int kW = 426, kM = 53;  // 16:9 of a 320-pixel display
constexpr uint16_t kPage15 = 0x100 | 8;

void use_host() {
  static const GlRenderThreadHost host{nullptr, nullptr, nullptr, nullptr};
  gl_render_thread_set_host(&host);
}

uint64_t records() {
  RenderThreadStats st;
  render_thread_get_stats(&st);
  return st.records;
}

uint64_t acquires() {
  RenderThreadStats st;
  render_thread_get_stats(&st);
  return st.acquires;
}

// Two display buffers of a widened frame: fills, primitives reaching into
// both margins, a texture, blending and margin fills.
void scene(const RendererOps& o) {
  std::vector<uint16_t> row(64);
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) row[x] = static_cast<uint16_t>(((x * 5 + y * 3 + 1) & 0x7FFF) | 0x8000);
    o.upload(512, y, 64, 1, row.data());
  }
  o.set_draw_area(0, 0, 319, 239);
  o.set_wide_size(kW, kM);
  for (int key : {320, 0}) {
    o.select_wide(key);
    o.wide_fill_rows(key, 0, 240, 0x0421);
    o.draw_triangle_flat(key - 40, 20, key + 100, 30, key - 20, 120, 0x7C1F);
    o.draw_triangle_shaded(key + 250, 20, 0x001F, key + 370, 60, 0x03E0, key + 280, 200, 0x7C00);
    o.draw_rect_flat(key + 100, 150, 80, 20, 0x03FF);
    o.draw_sprite(key + 120, 100, 40, 30, 3, 5, 0, 0, kPage15);
    o.draw_triangle_textured(key - 45, 40, 0, 0, key + 20, 50, 60, 10, key - 30, 110, 10, 60, 0, 0, kPage15);
    o.draw_line(key + 10, 233, key + 300, 233, 0x7FFF);
    o.set_semi_transparency(1, 1);
    o.draw_rect_flat(key + 60, 60, 200, 10, 0x0C63);
    o.set_semi_transparency(0, 0);
    o.wide_fill_margins(key, 210, 10, 0x001F, 3);
  }
  o.deselect_wide();
}

struct Picture {
  std::vector<uint32_t> wide[2];  // keys 0 and 320
  Vram vram;
};

Picture read_out(const RendererOps& o) {
  Picture p;
  const int keys[2] = {0, 320};
  for (int i = 0; i < 2; ++i) {
    p.wide[i].assign(static_cast<size_t>(kW) * 240, 0);
    EXPECT_EQ(o.render_wide_display(p.wide[i].data(), kW * 4, keys[i], 0, 240), kW * 240);
  }
  p.vram.resize(1024 * 512);
  o.vram_transfer_out(0, 0, 1024, 512, p.vram.data());
  return p;
}

Picture run(bool threaded, GlWideMirror* predicted, uint64_t* acquires_before_read) {
  static Vram emu;
  emu = glt::pattern_vram();
  const RendererOps* direct = gl_get_ops_table();
  direct->init(emu.data());
  direct->set_wide_size(0, 0);  // no surfaces left from an earlier run
  if (!threaded) {
    scene(*direct);
    return read_out(*direct);
  }
  use_host();
  EXPECT_EQ(gl_render_thread_start(2), 1);
  const RendererOps* ops = gl_get_ops_table();
  scene(*ops);
  *predicted = gl_rt_wide_state();
  gl_render_thread_frame_end();
  *acquires_before_read = acquires();
  Picture p = read_out(*ops);
  gl_stop_render_thread();
  return p;
}

std::string diff(const Picture& a, const Picture& b) {
  for (int k = 0; k < 2; ++k) {
    if (a.wide[k].size() != b.wide[k].size()) return "sizes differ";
    size_t n = 0, first = 0;
    for (size_t i = 0; i < a.wide[k].size(); ++i)
      if (a.wide[k][i] != b.wide[k][i] && n++ == 0) first = i;
    if (n)
      return std::to_string(n) + " pixels differ, key " + (k ? "320" : "0") + " first at (" +
             std::to_string(first % kW) + "," + std::to_string(first / kW) + ")";
  }
  return glt::diff(a.vram, b.vram);
}

// The same wide read-out threaded as direct, with the primitives ordinary,
// stretched by the flat-backdrop option (carried by the widescreen state
// record) and stretched by the classifier (carried by the draw records'
// classification flags).
TEST(RenderThreadWide, WideSceneReadsOutTheSameThreadedAsDirect) {
  GLT_START_OR_SKIP(1);
  struct Case {
    const char* name;
    int flat_backdrop, classify_debug;
  };
  const Case cases[] = {{"ordinary", 0, 0}, {"flat backdrop", 1, 0}, {"classified as backdrop", 0, 7}};
  Picture ordinary;
  for (const Case& c : cases) {
    psx_gpu_set_nw_flat_backdrop(c.flat_backdrop);
    ws_set_classify_debug(c.classify_debug, 0, 0, 0);
    GlWideMirror predicted{};
    uint64_t acq = 99;
    const Picture direct = run(false, nullptr, nullptr);
    const Picture threaded = run(true, &predicted, &acq);
    EXPECT_EQ(diff(direct, threaded), "") << c.name;
    EXPECT_EQ(acq, 0u) << c.name << ": a wide entry took the context back";
    EXPECT_EQ(predicted.width, kW);
    EXPECT_EQ(predicted.inner, kM);
    EXPECT_EQ(predicted.selected, 0);
    EXPECT_EQ(predicted.keys[0], 320);
    EXPECT_EQ(predicted.keys[1], 0);
    EXPECT_EQ(predicted.keys[2], -1);
    if (c.flat_backdrop == 0 && c.classify_debug == 0)
      ordinary = direct;
    else
      EXPECT_NE(diff(ordinary, direct), "") << c.name << ": the stretch changed nothing; the case proves nothing";
  }
  psx_gpu_set_nw_flat_backdrop(0);
  ws_set_classify_debug(0, 0, 0, 0);
}

// The mirror follows the wide entries as the surface pool will, and the
// read entries answer from it without an acquire; once the thread is
// parked the GL state agrees with the prediction.
TEST(RenderThreadWide, MirrorPredictsTheSurfacesAndAnswersWithoutAnAcquire) {
  GLT_START_OR_SKIP(1);
  static Vram emu;
  emu = glt::pattern_vram();
  gl_get_ops_table()->init(emu.data());
  gl_get_ops_table()->set_wide_size(0, 0);
  use_host();
  ASSERT_EQ(gl_render_thread_start(2), 1);
  const RendererOps& o = *gl_get_ops_table();
  auto state = [] {
    const GlWideMirror m = gl_rt_wide_state();
    return std::vector<int32_t>{m.width, m.inner, m.selected, m.keys[0], m.keys[1], m.keys[2], m.keys[3]};
  };
  using V = std::vector<int32_t>;
  o.set_wide_size(kW, kM);
  EXPECT_EQ(state(), (V{kW, kM, 0, -1, -1, -1, -1}));
  o.select_wide(100);
  EXPECT_EQ(state(), (V{kW, kM, 1, 100, -1, -1, -1}));
  EXPECT_EQ(gl_rt_wide_selected(), 1);
  o.wide_fill_rows(200, 0, 8, 0x001F);  // makes a surface, leaves the selection
  o.wide_fill_margins(300, 0, 8, 0x001F, 1);
  o.select_wide(200);
  EXPECT_EQ(state(), (V{kW, kM, 1, 100, 200, 300, -1}));
  o.deselect_wide();
  EXPECT_EQ(state(), (V{kW, kM, 0, 100, 200, 300, -1}));
  o.select_wide(400);
  o.draw_rect_flat(400, 0, 8, 8, 0x7FFF);
  const uint64_t before = records();
  o.select_wide(500);  // a fifth key: no surface, but the record is written
  EXPECT_EQ(state(), (V{kW, kM, 0, 100, 200, 300, 400}));
  EXPECT_EQ(records() - before, 1u);
  o.set_wide_size(kW, kM);  // the same width keeps the surfaces
  EXPECT_EQ(state()[3], 100);
  o.select_wide(300);
  const V expected = state();
  o.set_draw_area(1, 2, 300, 200);
  int32_t a[4];
  o.get_draw_area(&a[0], &a[1], &a[2], &a[3]);
  EXPECT_EQ((V{a[0], a[1], a[2], a[3]}), (V{1, 2, 300, 200}));
  EXPECT_EQ(o.get_scale(), 1);
  EXPECT_EQ(acquires(), 0u) << "the mirror answered nothing";
  gl_sync_for_read("test");  // parked: the answers are the GL state's now
  EXPECT_EQ(state(), expected) << "the render thread's surfaces differ from the prediction";
  o.get_draw_area(&a[0], &a[1], &a[2], &a[3]);
  EXPECT_EQ((V{a[0], a[1], a[2], a[3]}), (V{1, 2, 300, 200}));
  gl_render_thread_frame_end();  // resumes and takes the mirror again
  EXPECT_EQ(state(), expected);
  o.set_wide_size(0, 0);  // forgets every surface
  EXPECT_EQ(state(), (V{0, 0, 0, -1, -1, -1, -1}));
  o.select_wide(100);
  EXPECT_EQ(gl_rt_wide_selected(), 0);
  gl_render_thread_frame_end();
  gl_stop_render_thread();
}

// A surface larger than the GL size limit is predicted refused, as the
// surface pool refuses it.
TEST(RenderThreadWide, SurfaceOverTheSizeLimitIsPredictedRefused) {
  ::setenv("PSX_GL_MAX_DIM", "500", 1);  // below 512 rows at scale 1
  std::string why;
  const bool up = glt::start_gl(1, &why);
  ::unsetenv("PSX_GL_MAX_DIM");
  if (!up) GTEST_SKIP() << why;
  static Vram emu;
  emu = glt::pattern_vram();
  gl_get_ops_table()->init(emu.data());
  use_host();
  ASSERT_EQ(gl_render_thread_start(2), 1);
  const RendererOps& o = *gl_get_ops_table();
  o.set_wide_size(kW, kM);
  o.select_wide(0);
  o.wide_fill_rows(320, 0, 8, 0x001F);
  GlWideMirror m = gl_rt_wide_state();
  EXPECT_EQ(m.selected, 0);
  EXPECT_EQ(m.keys[0], -1);
  gl_sync_for_read("test");
  m = gl_rt_wide_state();
  EXPECT_EQ(m.selected, 0);
  EXPECT_EQ(m.keys[0], -1);
  gl_stop_render_thread();
  GLT_START_OR_SKIP(1);  // the limit of the next test's context is the driver's again
}

// The widescreen state record goes out with the first record after a start
// and then only when the triple changes.
TEST(RenderThreadWide, WidescreenStateRecordIsWrittenOncePerChange) {
  GLT_START_OR_SKIP(1);
  static Vram emu;
  emu = glt::pattern_vram();
  gl_get_ops_table()->init(emu.data());
  use_host();
  psx_gpu_set_nw_flat_backdrop(0);
  for (int start = 0; start < 2; ++start) {
    ASSERT_EQ(gl_render_thread_start(2), 1);
    const RendererOps& o = *gl_get_ops_table();
    auto draws = [&](int n) {
      const uint64_t b = records();
      for (int i = 0; i < n; ++i) o.draw_rect_flat(i, 0, 4, 4, 0x7FFF);
      return records() - b;
    };
    EXPECT_EQ(draws(3), 4u) << "start " << start;  // the first state record
    EXPECT_EQ(draws(3), 3u);
    psx_gpu_set_nw_flat_backdrop(1);
    EXPECT_EQ(draws(2), 3u);
    EXPECT_EQ(draws(2), 2u);
    psx_gpu_set_nw_flat_backdrop(0);
    EXPECT_EQ(draws(1), 2u);
    gl_render_thread_frame_end();
    gl_stop_render_thread();
  }
}

}  // namespace
