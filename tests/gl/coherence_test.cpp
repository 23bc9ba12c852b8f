// VRAM coherence of the OpenGL renderer: fills, copies and uploads reach
// both the CPU copy and the GL surfaces exactly as the software rasteriser
// draws them; the pending-upload list, the read-back of GL-drawn areas, the
// 24-bit display mode, fbo_peek and the present dirty map.
#include <array>
#include <cctype>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "gl/gl_coherence.h"
#include "gl/display_services.h"
#include "gl/gl_present.h"
#include "gl/render_pass_service.h"
#include "gl_harness.h"
#include "gpu/gpu.h"
#include "gte/widescreen.h"

namespace {

using glt::Vram;

// The upload statistics are timed only with the diagnostics switch, read
// once on the first flush of the process.
const bool kPerfDiag = (::setenv("PSX_RUNTIME_PERF_DIAG", "1", 1), true);

// The scene through the GL table: the CPU copy as the command processor
// reads it (through the table) and the GL surfaces' own words.
struct GlResult {
  Vram cpu, surfaces;
};
GlResult run_gl(const Vram& start, const glt::Scene& scene) {
  static Vram cpu;
  cpu = start;
  GlResult r;
  const RendererOps* ops = gl_get_ops_table();
  if (!ops) return r;
  ops->init(cpu.data());
  scene(*ops);
  r.cpu.resize(1024 * 512);
  ops->vram_transfer_out(0, 0, 1024, 512, r.cpu.data());
  r.surfaces.resize(1024 * 512);
  gl_read_back_vram(r.surfaces.data());
  return r;
}

// A few words with the mask bit set under a copy's destination.
void masked_words(const RendererOps& o, int x, int y) {
  std::vector<uint16_t> w(48);
  for (int i = 0; i < 48; ++i) w[i] = static_cast<uint16_t>((i % 3 == 0 ? 0x8000 : 0) | (i * 411));
  for (int row = 0; row < 8; ++row) o.upload(x, y + row * 3, 48, 1, w.data());
}

struct Case {
  const char* name;
  glt::Scene scene;
};

const Case kCases[] = {
    {"fill wrapping at the corner",
     [](const RendererOps& o) { o.fill_rect(1016, 508, 16, 16, 0x1234); }},
    {"fill wrapping at the right edge",
     [](const RendererOps& o) { o.fill_rect(1020, 100, 16, 8, 0x7C00); }},
    {"copy out of the wrapped corner",
     [](const RendererOps& o) { o.copy_rect(1016, 508, 100, 100, 16, 16); }},
    {"copy into the wrapped corner",
     [](const RendererOps& o) { o.copy_rect(100, 100, 1016, 508, 16, 16); }},
    {"copy wrapping on both sides",
     [](const RendererOps& o) { o.copy_rect(1010, 505, 1020, 510, 20, 20); }},
    {"copy one pixel right onto itself",
     [](const RendererOps& o) { o.copy_rect(200, 200, 201, 200, 64, 32); }},
    {"copy one line down onto itself",
     [](const RendererOps& o) { o.copy_rect(200, 200, 200, 201, 64, 32); }},
    {"copy up and left onto itself",
     [](const RendererOps& o) { o.copy_rect(300, 300, 296, 298, 40, 30); }},
    {"copy down across the bottom edge onto itself",
     [](const RendererOps& o) { o.copy_rect(500, 500, 502, 503, 30, 20); }},
    {"copy up across the bottom edge onto itself",
     [](const RendererOps& o) { o.copy_rect(500, 2, 497, 500, 30, 20); }},
    {"copy of a whole band one line down",
     [](const RendererOps& o) { o.copy_rect(0, 100, 0, 101, 1024, 40); }},
    {"copy with check-mask keeps masked words",
     [](const RendererOps& o) {
       masked_words(o, 400, 40);
       o.set_mask(0, 1);
       o.copy_rect(20, 20, 400, 40, 48, 24);
     }},
    {"copy with set-mask marks every word",
     [](const RendererOps& o) {
       o.set_mask(1, 0);
       o.copy_rect(20, 20, 500, 40, 48, 24);
       o.set_mask(0, 0);
     }},
    {"copy with both mask rules",
     [](const RendererOps& o) {
       masked_words(o, 600, 40);
       o.set_mask(1, 1);
       o.copy_rect(20, 20, 600, 40, 48, 24);
     }},
    {"copy of what GL drew",
     [](const RendererOps& o) {
       o.fill_rect(32, 300, 48, 20, 0x03E0);
       o.draw_rect_flat(40, 310, 30, 30, 0x7C1F);
       o.copy_rect(30, 300, 700, 300, 64, 48);
     }},
    {"upload, draw over it, copy it",
     [](const RendererOps& o) {
       std::vector<uint16_t> px(16 * 16);
       for (int i = 0; i < 256; ++i) px[i] = static_cast<uint16_t>(i * 129);
       o.upload(1016, 508, 16, 16, px.data());
       o.draw_rect_flat(1018, 400, 4, 4, 0x001F);
       o.poke(1030, 520, 0x7FFF);
       o.copy_rect(1012, 504, 64, 64, 24, 24);
     }},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FillCopy : public ::testing::TestWithParam<std::tuple<Case, int>> {};

TEST_P(FillCopy, CpuCopyAndGlSurfacesEqualSoftware) {
  const auto& [c, scale] = GetParam();
  GLT_START_OR_SKIP(scale);
  const Vram start = glt::pattern_vram();
  const Vram want = glt::draw_software(start, c.scene);
  const GlResult got = run_gl(start, c.scene);
  EXPECT_EQ(glt::diff(want, got.cpu), "") << c.name << " (CPU copy, scale " << scale << ")";
  EXPECT_EQ(glt::diff(want, got.surfaces), "") << c.name << " (GL surfaces, scale " << scale << ")";
}

INSTANTIATE_TEST_SUITE_P(Scenes, FillCopy,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Values(1, 2)),
                         [](const auto& info) {
                           std::string n = std::get<0>(info.param).name;
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n + "_x" + std::to_string(std::get<1>(info.param));
                         });

// At scale 2 a copy whose rectangles do not meet keeps the detail of the
// internal scale: the destination shows the source's scaled pixels, edges of
// a triangle included, also when both sides wrap.
TEST(Coherence, ScaledCopyKeepsTheInternalScaleDetail) {
  GLT_START_OR_SKIP(2);
  static Vram cpu = glt::pattern_vram();
  const RendererOps* ops = gl_get_ops_table();
  ops->init(cpu.data());
  ops->draw_triangle_shaded(900, 400, 0x001F, 927, 410, 0x03E0, 904, 425, 0x7C00);
  ops->draw_triangle_flat(100, 100, 131, 107, 103, 131, 0x7FFF);
  ops->copy_rect(96, 96, 300, 200, 40, 40);
  ops->copy_rect(900, 400, 1010, 500, 28, 26);  // into all four corners of VRAM
  auto hires = [](int x, int y, int w, int h) {
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 16);
    int ow = 0, oh = 0;
    EXPECT_GT(read_display_hires(x, y, w, h, px.data(), static_cast<int64_t>(w) * h * 4, &ow, &oh), 0);
    return px;
  };
  EXPECT_EQ(hires(96, 96, 40, 40), hires(300, 200, 40, 40));
  EXPECT_EQ(hires(900, 400, 14, 12), hires(1010, 500, 14, 12));
  EXPECT_EQ(hires(914, 400, 14, 12), hires(0, 500, 14, 12));
  EXPECT_EQ(hires(900, 412, 14, 14), hires(1010, 0, 14, 14));
  EXPECT_EQ(hires(914, 412, 14, 14), hires(0, 0, 14, 14));
  // The triangle's diagonal edge has scaled pixels of both colours inside
  // one native pixel somewhere: the copy is not a pixel-doubled native one.
  const std::vector<uint8_t> src = hires(96, 96, 40, 40);
  int split = 0;
  for (int y = 0; y < 80; y += 2)
    for (int x = 0; x < 80; x += 2)
      if (std::memcmp(&src[(y * 80 + x) * 4], &src[(y * 80 + x + 1) * 4], 4) != 0 ||
          std::memcmp(&src[(y * 80 + x) * 4], &src[((y + 1) * 80 + x) * 4], 4) != 0)
        ++split;
  EXPECT_GT(split, 0);
}

std::vector<std::array<int, 4>> pending() {
  int r[16 * 4];
  const int n = gl_pending_uploads(r, 16);
  std::vector<std::array<int, 4>> out;
  for (int i = 0; i < n; ++i) out.push_back({r[i * 4], r[i * 4 + 1], r[i * 4 + 2], r[i * 4 + 3]});
  return out;
}

CoherenceLogEntry last_log() {
  CoherenceLogEntry e{};
  coh_get(coh_total() - 1, &e);
  return e;
}

TEST(Coherence, PendingUploadsMergeAndTheSeventeenthFlushes) {
  GLT_START_OR_SKIP(1);
  static Vram cpu = glt::pattern_vram();
  const RendererOps* ops = gl_get_ops_table();
  ops->init(cpu.data());
  EXPECT_EQ(pending(), (std::vector<std::array<int, 4>>{{0, 0, 1023, 511}}));
  gl_flush_pending_uploads();
  EXPECT_TRUE(pending().empty());

  gl_mark_cpu_upload_rect(0, 0, 63, 15);
  gl_mark_cpu_upload_rect(64, 0, 127, 15);  // touching columns, same rows
  gl_mark_cpu_upload_rect(5, 5, 5, 5);      // inside
  gl_mark_cpu_upload_rect(0, 16, 127, 31);  // touching rows, same columns
  EXPECT_EQ(pending(), (std::vector<std::array<int, 4>>{{0, 0, 127, 31}}));
  gl_mark_cpu_upload_rect(0, 0, 300, 40);  // holds the entry
  EXPECT_EQ(pending(), (std::vector<std::array<int, 4>>{{0, 0, 300, 40}}));
  gl_flush_pending_uploads();

  // Upload and poke pieces wrap at the VRAM edges.
  std::vector<uint16_t> px(256, 0x0421);
  ops->upload(1016, 508, 16, 16, px.data());
  EXPECT_EQ(pending(), (std::vector<std::array<int, 4>>{
                           {1016, 508, 1023, 511}, {0, 508, 7, 511}, {1016, 0, 1023, 11}, {0, 0, 7, 11}}));
  gl_flush_pending_uploads();
  ops->poke(1030, 520, 0x7FFF);
  EXPECT_EQ(pending(), (std::vector<std::array<int, 4>>{{6, 8, 6, 8}}));
  gl_flush_pending_uploads();

  // Sixteen disjoint rectangles wait; the seventeenth pushes them first.
  for (int i = 0; i < 16; ++i) gl_mark_cpu_upload_rect(i * 40, 100, i * 40 + 10, 110);
  EXPECT_EQ(pending().size(), 16u);
  const uint64_t before = coh_total();
  gl_mark_cpu_upload_rect(0, 300, 10, 310);
  EXPECT_EQ(pending(), (std::vector<std::array<int, 4>>{{0, 300, 10, 310}}));
  EXPECT_EQ(coh_total() - before, 16u);
  CoherenceLogEntry e{};
  ASSERT_TRUE(coh_get(before + 15, &e));
  EXPECT_EQ(e.kind, 1);
  EXPECT_EQ(e.x0, 600);
  gl_flush_pending_uploads();

  // Without a GL renderer the list folds into one bounding rectangle.
  const RendererOps* table = ops;
  gl_shutdown();
  for (int i = 0; i < 17; ++i) gl_mark_cpu_upload_rect(i * 40, 100 + i, i * 40 + 10, 110 + i);
  EXPECT_EQ(pending(), (std::vector<std::array<int, 4>>{{0, 100, 650, 126}}));
  table->init(nullptr);
}

TEST(Coherence, ReadBackCoversOnlyWhatGlDrew) {
  GLT_START_OR_SKIP(1);
  static Vram cpu = glt::pattern_vram();
  const RendererOps* ops = gl_get_ops_table();
  ops->init(cpu.data());
  gl_flush_pending_uploads();
  EXPECT_EQ(gl_drawn_state().drawn, 0);
  uint64_t total = coh_total();
  EXPECT_EQ(ops->vram_read(3, 3), cpu[3 * 1024 + 3]);
  EXPECT_EQ(coh_total(), total) << "nothing drawn: nothing read, nothing logged";

  ops->fill_rect(10, 20, 30, 40, 0x1234);
  CoherenceLogEntry e = last_log();
  EXPECT_EQ(e.kind, 2);
  const GlDrawnState d = gl_drawn_state();
  EXPECT_EQ(d.drawn, 1);
  EXPECT_EQ((std::array<int, 5>{d.valid, d.x0, d.y0, d.x1, d.y1}), (std::array<int, 5>{1, 10, 20, 39, 59}));
  EXPECT_NE(cpu[25 * 1024 + 15], 0x1234) << "the CPU copy lags until something reads it";
  EXPECT_EQ(ops->vram_read(15, 25), 0x1234);
  EXPECT_EQ(cpu[25 * 1024 + 15], 0x1234);
  e = last_log();
  EXPECT_EQ(e.kind, 7);
  EXPECT_EQ((std::array<int, 4>{e.x0, e.y0, e.x1, e.y1}), (std::array<int, 4>{10, 20, 39, 59}));
  EXPECT_EQ(gl_drawn_state().drawn, 0);

  // A primitive outside the drawing area is logged but marks nothing.
  ops->set_draw_area(0, 0, 99, 99);
  total = coh_total();
  ops->draw_rect_flat(200, 200, 10, 10, 0x7FFF);
  EXPECT_GT(coh_total(), total);
  EXPECT_EQ(gl_drawn_state().drawn, 0);

  // The log keeps the last 65536 records.
  for (int i = 0; i < 65540; ++i) ops->draw_rect_flat(1, 1, 1, 1, 0);
  EXPECT_EQ(coh_get(coh_total() - 65537, &e), 0);
  EXPECT_EQ(coh_get(coh_total() - 65536, &e), 1);
  EXPECT_EQ(coh_get(coh_total(), &e), 0);
}

TEST(Coherence, FboPeekBoundsAndContents) {
  GLT_START_OR_SKIP(1);
  static Vram cpu = glt::pattern_vram();
  const RendererOps* ops = gl_get_ops_table();
  ops->init(cpu.data());
  ops->fill_rect(1000, 500, 24, 12, 0x2345);
  std::vector<uint16_t> out(64 * 64, 0xDEAD);
  struct Bound {
    int x, y, w, h, ok;
  };
  const Bound bounds[] = {{1000, 500, 24, 12, 1}, {1000, 500, 25, 12, 0}, {1000, 500, 24, 13, 0},
                          {-1, 0, 4, 4, 0},       {0, -1, 4, 4, 0},       {0, 0, 0, 4, 0},
                          {0, 0, 4, 0, 0},        {1023, 511, 1, 1, 1}};
  for (const Bound& b : bounds)
    EXPECT_EQ(fbo_peek(b.x, b.y, b.w, b.h, out.data()), b.ok) << b.x << "," << b.y << " " << b.w << "x" << b.h;
  ASSERT_EQ(fbo_peek(998, 499, 26, 2, out.data()), 1);
  EXPECT_EQ(out[0], cpu[499 * 1024 + 998]);
  EXPECT_EQ(out[26 + 2], 0x2345);
  EXPECT_EQ(out[26 + 25], 0x2345);
  EXPECT_EQ(last_log().kind, 10);
  EXPECT_EQ(gl_fbo_peek_queued(0, 0, 2, 2, out.data()), 1);
  EXPECT_EQ(gl_fbo_peek_queued(1023, 0, 2, 2, out.data()), 0);
}

TEST(Coherence, DisplayCaptureRefusesBadRectangles) {
  GLT_START_OR_SKIP(2);
  static Vram cpu = glt::pattern_vram();
  gl_get_ops_table()->init(cpu.data());
  std::vector<uint8_t> px(64 * 64 * 4);
  int w = 0, h = 0;
  EXPECT_EQ(gl_read_display_rgba(0, 0, 8, 8, px.data(), 8 * 2 * 4 + 2, 4096, &w, &h), 0);
  EXPECT_EQ(gl_read_display_rgba(0, 0, 8, 8, px.data(), 8 * 2 * 4, 255, &w, &h), 0);
  EXPECT_EQ(gl_read_display_rgba(1020, 0, 8, 8, px.data(), 8 * 2 * 4, 4096, &w, &h), 0);
  ASSERT_EQ(read_display_hires(4, 6, 8, 8, px.data(), 4096, &w, &h), 256);
  EXPECT_EQ(w, 16);
  EXPECT_EQ(h, 16);
  const uint16_t p = cpu[6 * 1024 + 4];
  EXPECT_EQ(px[0] >> 3, (p >> 10) & 31);  // blue first
  EXPECT_EQ(px[2] >> 3, p & 31);
  EXPECT_EQ(px[3], 255);
}

// Every piece of a fill that wraps at the VRAM edges marks the presenter's
// map, so a display showing one of them is not skipped as unchanged.
TEST(Coherence, WrappedFillMarksEveryPiece) {
  GLT_START_OR_SKIP(1);
  static Vram cpu = glt::pattern_vram();
  const RendererOps* ops = gl_get_ops_table();
  ops->init(cpu.data());
  gl_flush_pending_uploads();
  present_display_frame(0, 0, 1024, 512, 0, 0);  // shows everything: the map is clean
  EXPECT_EQ(present_rect_dirty(0, 0, 1024, 512), 0);
  ops->fill_rect(1016, 508, 16, 16, 0x1F);
  EXPECT_EQ(present_rect_dirty(1016, 508, 8, 4), 1);
  EXPECT_EQ(present_rect_dirty(0, 508, 8, 4), 1);
  EXPECT_EQ(present_rect_dirty(1016, 0, 8, 12), 1);
  EXPECT_EQ(present_rect_dirty(0, 0, 8, 12), 1);
  EXPECT_EQ(present_rect_dirty(400, 200, 64, 64), 0);
  EXPECT_EQ(present_rect_dirty(0, 0, 0, 12), 0);
  const CoherenceLogEntry e = last_log();
  EXPECT_EQ((std::array<int, 5>{e.kind, e.x0, e.y0, e.x1, e.y1}),
            (std::array<int, 5>{2, 1016, 508, 1031, 523}));
}

// A save-state load rewrites the CPU copy; restaging puts all of it into
// the GL surfaces and counts the upload.
TEST(Coherence, RestageUploadsTheWholeCpuCopy) {
  GLT_START_OR_SKIP(2);
  ASSERT_TRUE(kPerfDiag);
  static Vram cpu = glt::pattern_vram();
  const RendererOps* ops = gl_get_ops_table();
  ops->init(cpu.data());
  ops->fill_rect(0, 0, 1024, 512, 0x1111);
  for (size_t i = 0; i < cpu.size(); ++i) cpu[i] = static_cast<uint16_t>(i * 7919u);
  uint64_t before[6], after[6];
  gl_get_upload_stats(before);
  EXPECT_EQ(restage_vram_after_savestate(), 0);
  gl_get_upload_stats(after);
  EXPECT_EQ(after[0] - before[0], 1u);
  EXPECT_EQ(after[1] - before[1], 1u);
  EXPECT_EQ(after[2] - before[2], 1024u * 512u);
  EXPECT_EQ(gl_drawn_state().drawn, 0);
  Vram surfaces(1024 * 512);
  gl_read_back_vram(surfaces.data());
  EXPECT_EQ(glt::diff(cpu, surfaces), "");
  gl_dirty_map_set(0, 0, 1023, 511, 0);
  EXPECT_EQ(present_rect_dirty(0, 0, 1024, 512), 0);
  gl_dirty_map_set(100, 100, 100, 100, 1);
  EXPECT_EQ(present_rect_dirty(96, 96, 16, 16), 1);
  EXPECT_EQ(present_rect_dirty(112, 96, 16, 16), 0);
}

// The probe counts presents, skips and marks between two takes.
TEST(Coherence, PresentProbeCountsSinceTheLastTake) {
  GLT_START_OR_SKIP(1);
  static Vram cpu = glt::pattern_vram();
  const RendererOps* ops = gl_get_ops_table();
  ops->init(cpu.data());
  gl_flush_pending_uploads();
  invalidate_present();
  for (int i = 0; i < 8; ++i) present_display_frame(0, 0, 320, 240, 0, 0);
  present_probe_reset();
  present_display_frame(0, 0, 320, 240, 0, 0);  // unchanged: skipped
  ops->fill_rect(1016, 508, 16, 16, 0x1F);       // four pieces, four marks
  present_display_frame(0, 0, 320, 240, 0, 0);  // a piece lies in the area
  uint64_t skipped = 9, presents = 9, marks = 9;
  int forced = -1;
  present_probe_take(&skipped, &presents, &marks, &forced);
  EXPECT_EQ(skipped, 1u);
  EXPECT_EQ(presents, 1u);
  EXPECT_EQ(marks, 4u);
  EXPECT_EQ(forced, 0);
  present_probe_take(&skipped, &presents, &marks, nullptr);
  EXPECT_EQ(skipped + presents + marks, 0u);
}

// The 24-bit display: entering reads GL back, a video frame written into the
// displayed area goes only to the CPU copy, draws reach both copies, and
// leaving hands the area back to GL.
TEST(Coherence, Depth24DisplayEnterAndLeave) {
  GLT_START_OR_SKIP(1);
  psx_gpu_init();
  psx_gpu_gp1_write(0x05000000);  // display start (0, 0)
  psx_gpu_gp1_write(0x08000001);  // 320 wide, 15-bit
  std::vector<uint16_t> frame(320 * 240);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint16_t>(i * 2654435761u >> 17);
  std::vector<uint16_t> small(64 * 64, 0x0C63);
  auto scene = [&](const RendererOps& o, bool toggle) {
    o.fill_rect(0, 0, 64, 64, 0x7C00);
    o.draw_rect_flat(500, 10, 20, 20, 0x03E0);
    if (toggle) psx_gpu_gp1_write(0x08000011);  // 24-bit
    o.upload(0, 0, 320, 240, frame.data());
    if (toggle) {
      EXPECT_EQ(gl_depth24_active(), 1);
      EXPECT_TRUE(pending().empty()) << "the video frame is not queued for GL";
    }
    o.upload(600, 300, 64, 64, small.data());
    if (toggle) EXPECT_EQ(pending().size(), 1u) << "a small upload is";
    o.draw_rect_flat(700, 100, 30, 30, 0x1234);
    o.fill_rect(800, 0, 10, 10, 0x5555);
    if (toggle) psx_gpu_gp1_write(0x08000001);
    o.draw_rect_flat(900, 400, 8, 8, 0x7FFF);
    if (toggle) EXPECT_EQ(gl_depth24_active(), 0);
  };
  const Vram start = glt::pattern_vram();
  const Vram want = glt::draw_software(start, [&](const RendererOps& o) { scene(o, false); });
  const GlResult got = run_gl(start, [&](const RendererOps& o) { scene(o, true); });
  EXPECT_EQ(glt::diff(want, got.cpu), "") << "CPU copy";
  EXPECT_EQ(glt::diff(want, got.surfaces), "") << "GL surfaces";
  psx_gpu_init();
}

// HD texture mode makes the CPU copy authoritative: every slot rasterises it
// as well, and a read needs no read-back.
TEST(Coherence, CpuAuthorityRasterisesTheCpuCopy) {
  GLT_START_OR_SKIP(1);
  static Vram cpu = glt::pattern_vram();
  const RendererOps* ops = gl_get_ops_table();
  ops->init(cpu.data());
  gl_coherence_set_hd_mode(1);
  EXPECT_EQ(gl_cpu_authoritative(), 1);
  EXPECT_EQ(gl_vram_authoritative(), 0);
  ops->fill_rect(10, 10, 4, 4, 0x4321);
  ops->draw_rect_flat(30, 10, 4, 4, 0x1111);
  EXPECT_EQ(gl_drawn_state().drawn, 0);
  EXPECT_EQ(cpu[10 * 1024 + 10], 0x4321);
  EXPECT_EQ(cpu[10 * 1024 + 30], 0x1111);
  EXPECT_EQ(ops->vram_read(31, 11), 0x1111);
  gl_coherence_set_hd_mode(0);
  Vram surfaces(1024 * 512);
  gl_read_back_vram(surfaces.data());
  EXPECT_EQ(glt::diff(cpu, surfaces), "");
}

// At scale 2 the mask stencil is rebuilt only over what GL drew since the
// last rebuild: texels with the mask bit drawn without set-mask, then a
// check-mask draw over them and over an older area, as the software
// rasteriser draws them.
TEST(Coherence, MaskStencilRebuildCoversWhatGlDrewAtScaleTwo) {
  GLT_START_OR_SKIP(2);
  const glt::Scene scene = [](const RendererOps& o) {
    std::vector<uint16_t> tex(32 * 32);
    for (size_t i = 0; i < tex.size(); ++i) tex[i] = (i + i / 32) & 1 ? 0x801F : 0x03E0;
    o.upload(512, 0, 32, 32, tex.data());
    o.set_mask(0, 1);
    o.draw_rect_flat(0, 0, 8, 8, 0x0001);  // a first rebuild, the box emptied
    o.set_mask(0, 0);
    o.draw_sprite(100, 100, 32, 32, 0, 0, 0, 480, 0x0108);  // alpha and stencil disagree
    o.draw_sprite(300, 200, 16, 16, 0, 0, 0, 480, 0x0108);
    o.set_mask(0, 1);
    o.draw_rect_flat(90, 90, 60, 60, 0x7C00);  // keeps the masked texels
    o.draw_rect_flat(295, 195, 30, 30, 0x001F);
    o.set_mask(0, 0);
  };
  const Vram start = glt::pattern_vram();
  EXPECT_EQ(glt::diff(glt::draw_software(start, scene), glt::draw_gl(start, scene)), "");
}

// With the GL renderer gone, the table still in hand draws exactly what the
// software rasteriser draws.
TEST(Coherence, GlSwitchedOffEqualsSoftware) {
  GLT_START_OR_SKIP(1);
  const RendererOps* table = gl_get_ops_table();
  gl_shutdown();
  auto scene = [](const RendererOps& o) {
    o.fill_rect(1016, 508, 16, 16, 0x1234);
    o.draw_triangle_shaded(10, 10, 0x001F, 90, 20, 0x03E0, 30, 80, 0x7C00);
    o.set_semi_transparency(1, 1);
    o.draw_rect_flat(20, 20, 40, 40, 0x0421);
    o.set_semi_transparency(0, 0);
    o.draw_line(0, 100, 200, 150, 0x7FFF);
    o.copy_rect(0, 0, 300, 300, 100, 100);
    std::vector<uint16_t> px(32, 0x8001);
    o.upload(1020, 10, 8, 4, px.data());
  };
  const Vram start = glt::pattern_vram();
  const Vram want = glt::draw_software(start, scene);
  static Vram cpu;
  cpu = start;
  table->init(cpu.data());
  scene(*table);
  Vram got(1024 * 512);
  table->vram_transfer_out(0, 0, 1024, 512, got.data());
  EXPECT_EQ(glt::diff(want, got), "");
  EXPECT_EQ(glt::diff(want, cpu), "");
  table->init(nullptr);
}

// During a render pass a fill outside the pass rectangle is saved first and
// then performed; writes inside it save nothing.
TEST(Coherence, RenderPassGuardSavesOutsideWrites) {
  GLT_START_OR_SKIP(1);
  static Vram cpu = glt::pattern_vram();
  const RendererOps* ops = gl_get_ops_table();
  ops->init(cpu.data());
  const uint64_t refused0 = gl_render_pass_refusals();  // the process's count
  const uint16_t before = cpu[300 * 1024 + 500];
  render_pass_begin(0, 0, 320, 240);
  ops->fill_rect(10, 10, 20, 20, 0x1111);
  EXPECT_EQ(render_pass_state().saved, 0);
  ops->fill_rect(500, 300, 8, 8, 0x2222);
  ASSERT_EQ(render_pass_state().saved, 1);
  EXPECT_EQ(render_pass_state().saved_pixels[0][0], before);
  // The GL surfaces of the slot hold the same words as the CPU save.
  std::vector<uint16_t> saved(64);
  ASSERT_EQ(gl_render_pass_saved_words(0, saved.data(), 64), 64);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(saved[i], render_pass_state().saved_pixels[0][i]) << i;
  EXPECT_EQ(gl_render_pass_saved_words(0, saved.data(), 63), 0);
  EXPECT_EQ(ops->vram_read(501, 301), 0x2222);
  ops->fill_rect(502, 302, 2, 2, 0x3333);  // inside the saved rectangle
  EXPECT_EQ(render_pass_state().saved, 1);
  for (int i = 0; i < 70; ++i) ops->poke(i * 8, 400, 0x4444);
  EXPECT_EQ(render_pass_state().saved, 64);
  EXPECT_EQ(gl_render_pass_refusals(), refused0);
  EXPECT_EQ(ops->vram_read(552, 400), 0x4444);
  render_pass_end();
}

// A write the guard cannot save first (here: no CPU copy to save from) is
// refused: nothing changes, the first eight refusals are reported and the
// rest only counted.
TEST(Coherence, RenderPassRefusalsLeaveVramAlone) {
  GLT_START_OR_SKIP(1);
  const RendererOps* ops = gl_get_ops_table();
  ops->init(nullptr);
  uint16_t before[4] = {}, after[4] = {};
  ASSERT_EQ(fbo_peek(600, 300, 2, 2, before), 1);
  render_pass_begin(0, 0, 320, 240);
  const uint64_t refused = gl_render_pass_refusals();
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 10; ++i) ops->fill_rect(600, 300, 2, 2, static_cast<uint16_t>(0x1000 + i));
  const std::string err = ::testing::internal::GetCapturedStderr();
  render_pass_end();
  EXPECT_EQ(gl_render_pass_refusals() - refused, 10u);
  size_t lines = 0;
  for (size_t at = err.find("tarnwheel: render pass refused fill 600,300 2x2 outside 0,0 320x240\n");
       at != std::string::npos; at = err.find("tarnwheel: render pass refused", at + 1))
    ++lines;
  EXPECT_EQ(lines, refused == 0 ? 8u : 0u) << err;
  ASSERT_EQ(fbo_peek(600, 300, 2, 2, after), 1);
  EXPECT_EQ(std::memcmp(before, after, sizeof before), 0);
}

}  // namespace
