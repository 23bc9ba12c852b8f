// The renderer front: what it reports to the HD-texture layer around each
// operation (written rectangles clipped to the draw area, uploads, copies,
// texture-coordinate bounds of textured draws) and how it treats optional
// slots. The HD layer is a recorder here: the test fills the GPU's links to
// the HD layer with it.
#include <string>
#include <vector>

#include "gpu/gpu_feature_links.h"
#include "gpu/sw_raster.h"
#include "gpu/sw_raster_internal.h"
#include "gpu_test_support.h"

namespace {
struct HdEvent {
  std::string kind;
  std::vector<int64_t> a;
};
std::vector<HdEvent> g_hd;
bool g_hd_session = true;
bool g_hd_dump = true;

int hd_session_active(void) { return g_hd_session ? 1 : 0; }
int hd_dump_enabled(void) { return g_hd_dump ? 1 : 0; }
void hd_attach_vram(uint16_t*) {}
void hd_note_vram_write(int x, int y, int w, int h) { g_hd.push_back({"write", {x, y, w, h}}); }
void hd_note_upload_begin(int x, int y, int w, int h) { g_hd.push_back({"upload_begin", {x, y, w, h}}); }
void hd_note_upload(int x, int y, int w, int h) { g_hd.push_back({"upload", {x, y, w, h}}); }
void hd_note_vram_copy(int sx, int sy, int dx, int dy, int w, int h) {
  g_hd.push_back({"copy", {sx, sy, dx, dy, w, h}});
}
void hd_flush_vram_copy(void) { g_hd.push_back({"flush", {}}); }
void hd_dump_textured_draw(uint16_t texpage, int clut_x, int clut_y, const int32_t* b,
                           uint32_t tw, int semi) {
  g_hd.push_back({"uv", {texpage, clut_x, clut_y, b[0], b[1], b[2], b[3], tw, semi}});
}

using A = std::vector<int64_t>;

class FrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_hd_ = psx_gpu_hd_links;
    psx_gpu_hd_links = PsxGpuHdLinks{hd_attach_vram,     hd_note_vram_write, hd_note_upload,
                                     hd_note_upload_begin, hd_note_vram_copy, hd_flush_vram_copy,
                                     hd_session_active,  hd_dump_enabled,    hd_dump_textured_draw};
    g_hd_session = g_hd_dump = true;
    renderer_use_table(&kRecordingOps, RENDERER_SOFTWARE);
    renderer_init(g_rec_vram);
    renderer_set_draw_area(10, 10, 99, 99);
    g_hd.clear();
    g_calls.clear();
  }
  void TearDown() override {
    renderer_use_table(nullptr, RENDERER_SOFTWARE);
    psx_gpu_hd_links = saved_hd_;
  }
  PsxGpuHdLinks saved_hd_{};
};

TEST_F(FrontTest, DrawnRectanglesAreClippedToTheDrawArea) {
  struct Case { const char* what; void (*draw)(); std::vector<HdEvent> expect; } cases[] = {
      {"triangle inside", [] { renderer_draw_triangle_flat(20, 30, 40, 30, 20, 50, 1); },
       {{"write", {20, 30, 21, 21}}}},
      {"triangle clipped", [] { renderer_draw_triangle_flat(0, 0, 40, 0, 0, 40, 1); },
       {{"write", {10, 10, 31, 31}}}},
      {"triangle outside", [] { renderer_draw_triangle_flat(200, 200, 240, 200, 200, 240, 1); }, {}},
      {"rect", [] { renderer_draw_rect_flat(95, 95, 10, 10, 1); }, {{"write", {95, 95, 5, 5}}}},
      {"rect of width 0", [] { renderer_draw_rect_flat(20, 20, 0, 10, 1); }, {}},
      {"line", [] { renderer_draw_line(50, 20, 30, 25, 1); }, {{"write", {30, 20, 21, 6}}}},
      {"fill ignores the draw area", [] { renderer_fill_rect(0, 0, 16, 4, 1); },
       {{"write", {0, 0, 16, 4}}}},
      {"poke", [] { renderer_poke(3, 4, 1); }, {{"write", {3, 4, 1, 1}}}},
  };
  for (const Case& c : cases) {
    g_hd.clear();
    g_calls.clear();
    c.draw();
    ASSERT_EQ(g_hd.size(), c.expect.size()) << c.what;
    for (size_t i = 0; i < g_hd.size(); ++i) {
      EXPECT_EQ(g_hd[i].kind, c.expect[i].kind) << c.what;
      EXPECT_EQ(g_hd[i].a, c.expect[i].a) << c.what;
    }
    EXPECT_FALSE(g_calls.empty()) << c.what << ": the slot is called in every case";
  }
  // Without a session nothing is reported.
  g_hd_session = false;
  g_hd.clear();
  renderer_draw_rect_flat(20, 20, 10, 10, 1);
  EXPECT_TRUE(g_hd.empty());
}

TEST_F(FrontTest, UploadsAndCopiesAreBracketed) {
  renderer_upload_begin(1, 2, 3, 4);
  uint16_t px[12] = {};
  renderer_upload(1, 2, 3, 4, px);
  renderer_copy_rect(5, 6, 7, 8, 9, 10);
  ASSERT_EQ(g_hd.size(), 4u);
  EXPECT_EQ(g_hd[0].kind, "upload_begin");
  EXPECT_EQ(g_hd[1].kind, "upload");
  EXPECT_EQ(g_hd[1].a, A({1, 2, 3, 4}));
  EXPECT_EQ(g_hd[2].kind, "copy");
  EXPECT_EQ(g_hd[2].a, A({5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(g_hd[3].kind, "flush");
  // The recording table's upload bracket slot sees 1 then 0.
  auto hd = calls_named("hd_upload");
  ASSERT_EQ(hd.size(), 2u);
  EXPECT_EQ(hd[0].a, A({1}));
  EXPECT_EQ(hd[1].a, A({0}));
}

TEST_F(FrontTest, TextureCoordinateBoundsOfTexturedDraws) {
  renderer_set_texture_window(0x1234);
  renderer_set_semi_transparency(1, 2);
  struct Case { const char* what; void (*draw)(); A bounds; } cases[] = {
      // u runs along x (drops its last texel), v along y (drops its last).
      {"axis triangle", [] { renderer_draw_triangle_textured(20, 20, 0, 0, 36, 20, 16, 0, 20, 36, 0, 16, 0, 0, 0); },
       {0, 0, 15, 15}},
      // Mirrored u: the first texel is the one never sampled.
      {"mirrored triangle", [] { renderer_draw_triangle_textured(20, 20, 16, 0, 36, 20, 0, 0, 20, 36, 16, 16, 0, 0, 0); },
       {1, 0, 16, 15}},
      {"sprite", [] { renderer_draw_sprite(20, 20, 8, 4, 10, 20, 0, 0, 0); }, {10, 20, 17, 23}},
      {"sprite across 256", [] { renderer_draw_sprite(20, 20, 10, 4, 250, 0, 0, 0, 0); }, {0, 0, 255, 3}},
  };
  for (const Case& c : cases) {
    g_hd.clear();
    c.draw();
    ASSERT_FALSE(g_hd.empty()) << c.what;
    EXPECT_EQ(g_hd[0].kind, "uv") << c.what;
    A b(g_hd[0].a.begin() + 3, g_hd[0].a.begin() + 7);
    EXPECT_EQ(b, c.bounds) << c.what;
    EXPECT_EQ(g_hd[0].a[7], 0x1234) << c.what;
    EXPECT_EQ(g_hd[0].a[8], 1) << c.what;
  }
  // Not dumping: no bounds.
  g_hd_dump = false;
  g_hd.clear();
  renderer_draw_sprite(20, 20, 8, 4, 10, 20, 0, 0, 0);
  for (const HdEvent& e : g_hd) EXPECT_NE(e.kind, "uv");
}

TEST_F(FrontTest, OptionalSlotsOfTheSoftwareTable) {
  renderer_use_table(nullptr, RENDERER_SOFTWARE);
  renderer_set_dither(1);  // no slot: nothing happens
  renderer_set_color_perspective(1, 1, 1, 1);
  uint32_t w = 0, h = 0;
  EXPECT_EQ(renderer_wide_dump_full(nullptr, 0, &w, &h, 0), 0);
  EXPECT_EQ(renderer_render_wide_display(nullptr, 0, 0, 0, 0), 0);
  // The wide-surface slots are filled: read-outs without a surface give 0.
  EXPECT_EQ(renderer_has_wide_display(), 1);
}

TEST(Bilinear, WeightsByFraction) {
  static uint16_t vram[1024 * 512];
  sw_raster_init(vram);
  sw_raster_set_texture_window(0);
  swr::set_uv_clamp(0, 0, 255, 255);
  const uint16_t a = 4 | 8 << 5 | 12 << 10, b = 8 | 16 << 5 | 20 << 10;
  vram[512] = a;  // 15-bit page at x 512, texel (0, 0)
  vram[513] = b;  // texel (1, 0)
  vram[1024 + 512] = a;
  vram[1024 + 513] = b;
  const uint16_t tp = 8 | 0x100;
  // At a texel centre the base texel alone.
  EXPECT_EQ(swr::fetch_bilinear(1.5f, 0.5f, tp, 0, 0), b);
  // Half-way between two texels: the average of each channel.
  EXPECT_EQ(swr::fetch_bilinear(1.0f, 0.5f, tp, 0, 0), 6 | 12 << 5 | 16 << 10);
  // A zero neighbour gets no weight.
  vram[513] = 0;
  EXPECT_EQ(swr::fetch_bilinear(0.99f, 0.5f, tp, 0, 0), a);
  // The clamp keeps the neighbour inside the sampled rectangle.
  vram[513] = b;
  swr::set_uv_clamp(1, 0, 1, 0);
  EXPECT_EQ(swr::fetch_bilinear(1.0f, 0.5f, tp, 0, 0), b);
}

}  // namespace
