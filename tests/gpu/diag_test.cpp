// GPU diagnostics: command statistics by opcode and class, the primitive
// census and its CSV (written only inside the diagnostics folder), and the
// texture-correction statistics, the upload and readback histories and the
// capture of shaded quads.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/host_frame.h"
#include "gpu/gpu_diag.h"
#include "gpu/ws_adjust.h"
#include "gpu_test_support.h"

namespace {

// A file that cannot be opened yields an empty string, so a missing file shows up as a failed
// comparison.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(GpuDiag, CommandCountsByOpcodeAndClass) {
  renderer_use_table(nullptr, RENDERER_SOFTWARE);
  psx_gpu_init();
  uint64_t n0[5], n1[5];
  // The counters are not assumed to start at zero, so the test takes them before and after.
  psx_gpu_command_class_counts(&n0[0], &n0[1], &n0[2], &n0[3], &n0[4]);
  const uint32_t tri0 = psx_gpu_gp0_opcode_count(0x20);
  // One command of each class: a no-op, a fill, a drawing setting, a flat triangle and a 1 x 1
  // copy. Parameter words must not be counted, although several are 0 and would pass for no-ops.
  gp0({0x00000000, 0x02000000, 0, 0x00010010, 0xE3000000, 0x200000FF, 0, xy(4, 0), xy(0, 4),
       0x80000000, 0, 0, 0x00010001});
  psx_gpu_command_class_counts(&n1[0], &n1[1], &n1[2], &n1[3], &n1[4]);
  const uint64_t want[5] = {1, 1, 1, 1, 1};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(n1[i] - n0[i], want[i]) << i;
  EXPECT_EQ(psx_gpu_gp0_opcode_count(0x20) - tri0, 1u);
  // Only the low eight bits of the opcode select the counter, so 0x120 reads the one of 0x20.
  EXPECT_EQ(psx_gpu_gp0_opcode_count(0x120), psx_gpu_gp0_opcode_count(0x20));
  int32_t ds[6];
  gp0({0xE3000000u | 5u | 6u << 10, 0xE4000000u | 300u | 200u << 10, 0xE5000000u | 7u | (0x7FFu << 11)});
  psx_gpu_get_draw_state(ds);
  const int32_t want_ds[6] = {5, 6, 300, 200, 7, -1};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(ds[i], want_ds[i]) << i;
  // Column 1024 is one past the right edge, and the peek answers 0 for it.
  EXPECT_EQ(psx_gpu_vram_peek(1024, 0), 0);
}

TEST(GpuDiag, CensusCsvStaysInsideTheDiagnosticsFolder) {
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/tw_gpu_diag_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  // The folder lies one level below the root, so a name with "../" would land in the root, where
  // the test looks for it. It is not created here; the census writer's side has to do that.
  const std::filesystem::path root(tmpl), dir = root / "diag";
  psx_gpu_set_diagnostics_dir(dir.c_str());
  renderer_use_table(nullptr, RENDERER_SOFTWARE);
  psx_gpu_init();
  psx_gpu_census_enable(1);
  const uint64_t before = psx_gpu_census_count();
  // Each recorded primitive is stamped with this frame number, which is what the CSV export
  // selects by.
  host_frame_number = 70;
  gp0({0x200000FF, xy(-5, 1), xy(40, 2), xy(3, 30)});
  host_frame_number = 71;
  gp0({0x600000FF, xy(12, 13), 0x00040004});
  psx_gpu_census_enable(0);
  gp0({0x600000FF, xy(12, 13), 0x00040004});  // not recorded
  EXPECT_EQ(psx_gpu_census_count() - before, 2u);

  // Refused are parent paths, subfolders, absolute paths, the bare parent, an empty name and null:
  // only a plain file name is accepted.
  struct Case {
    const char* name;
    int64_t result;
  } refused[] = {{"../escape.csv", -2}, {"sub/file.csv", -2}, {"/tmp/abs.csv", -2}, {"..", -2},
                 {"", -2}, {nullptr, -2}};
  for (const Case& c : refused)
    EXPECT_EQ(psx_gpu_census_write_csv(0, 100, c.name), c.result) << (c.name ? c.name : "null");
  EXPECT_FALSE(std::filesystem::exists(root / "escape.csv"));

  // Both ends of the frame range are inclusive, so 70 to 70 picks the triangle and leaves out the
  // rectangle of frame 71. The result is the number of rows.
  EXPECT_EQ(psx_gpu_census_write_csv(70, 70, "census.csv"), 1);
  const std::string text = slurp(dir / "census.csv");
  // x and y are the first vertex, and xmin and xmax span all three: -5 to 40. Words written
  // straight to GP0 have no source address, which is shown as 0xFFFFFFFF.
  EXPECT_EQ(text,
            "frame,src_addr,cam_x,cam_y,x,y,xmin,xmax,base_x,opcode,tagged\n"
            "70,0xFFFFFFFF,0,0,-5,1,-5,40,0,0x20,0\n");
  std::filesystem::remove_all(root);
  psx_gpu_set_diagnostics_dir(nullptr);
}

TEST(GpuDiag, TextureCorrectionStatisticsCountEachOutcome) {
  psx_gpu_init();  // no command from guest memory yet
  // Exact totals are checked below, so the statistics have to start from zero.
  psx_gpu_ws_adjust_counters_reset();
  psx_gpu_set_texture_correction(0);
  psx_gpu_prepare_texture_perspective(1, 3, 5);
  psx_gpu_set_texture_correction(1);
  EXPECT_EQ(psx_gpu_texture_correction(), 1);
  uint64_t s[5];
  psx_gpu_texcorr_stats(&s[0], &s[1], &s[2], &s[3], &s[4]);
  EXPECT_EQ(s[0], 1u);
  EXPECT_EQ(s[2], 1u);  // switch off
  // On, but the command came from no guest address.
  psx_gpu_prepare_texture_perspective(1, 3, 5);
  psx_gpu_texcorr_stats(&s[0], &s[1], &s[2], &s[3], &s[4]);
  // Each attempt raises the total s[0], and its outcome is counted separately: s[2] for the switch
  // being off, s[3] for the missing guest address.
  EXPECT_EQ(s[0], 2u);
  EXPECT_EQ(s[1], 0u);
  EXPECT_EQ(s[3], 1u);
  // The switch is global and would otherwise stay on for later tests.
  psx_gpu_set_texture_correction(0);
}

TEST(GpuDiag, UploadAndReadbackHistories) {
  renderer_use_table(nullptr, RENDERER_SOFTWARE);
  psx_gpu_init();
  host_frame_number = 9;
  // The count before the upload is also the index the new entry will get.
  const uint32_t uploads0 = psx_gpu_upload_history_count();
  // A 4 x 2 upload (four data words), then a 2 x 1 readback (one word).
  gp0({0xA0000000, xy(10, 20), 0x00020004, 0x00020001, 0x00040003, 0x00060005, 0x00080007});
  gp0({0xC0000000, xy(10, 20), 0x00010002});
  // Reading the word completes the transfer before the readback entry is examined.
  EXPECT_EQ(psx_gpu_read_data(), 0x00020001u);
  ASSERT_EQ(psx_gpu_upload_history_count(), uploads0 + 1);
  uint32_t x = 0, y = 0, w = 0, h = 0, word0 = 0, word1 = 0, words = 0, frame = 0;
  ASSERT_EQ(psx_gpu_upload_history_entry(uploads0, &x, &y, &w, &h, &word0, &word1, &words), 1);
  EXPECT_EQ(std::vector<uint32_t>({x, y, w, h, word0, word1, words}),
            std::vector<uint32_t>({10, 20, 4, 2, 0x00020001u, 0x00040003u, 4}));
  ASSERT_EQ(psx_gpu_upload_history_caller(uploads0, nullptr, nullptr, nullptr, &frame), 1);
  EXPECT_EQ(frame, 9u);
  uint32_t stack[10];
  EXPECT_EQ(psx_gpu_upload_history_regs(uploads0, nullptr, nullptr, nullptr, nullptr, stack), 1);
  // One past the newest entry, all three accessors report failure with 0.
  EXPECT_EQ(psx_gpu_upload_history_entry(uploads0 + 1, &x, &y, &w, &h, &word0, &word1, &words), 0);
  EXPECT_EQ(psx_gpu_upload_history_regs(uploads0 + 1, nullptr, nullptr, nullptr, nullptr, stack), 0);
  EXPECT_EQ(psx_gpu_upload_history_caller(uploads0 + 1, nullptr, nullptr, nullptr, &frame), 0);
  const uint32_t n = psx_gpu_readback_history_count();
  ASSERT_GE(n, 1u);
  ASSERT_EQ(psx_gpu_readback_history_entry(n - 1, nullptr, nullptr, &w, nullptr, nullptr, nullptr, nullptr, &word0,
                                           nullptr, &words),
            1);
  EXPECT_EQ(w, 2u);
  EXPECT_EQ(words, 1u);
  EXPECT_EQ(word0, 0x00020001u);
  EXPECT_EQ(psx_gpu_readback_history_frame(n - 1), 9u);
  EXPECT_EQ(psx_gpu_readback_history_entry(n, &x, &y, &w, &h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  // A missing entry gives frame 0, which the frame number 9 set above keeps distinct from a real
  // one.
  EXPECT_EQ(psx_gpu_readback_history_frame(n), 0u);
}

TEST(GpuDiag, ReadbackRingKeepsTheLast256OldestFirst) {
  renderer_use_table(nullptr, RENDERER_SOFTWARE);
  psx_gpu_init();
  const uint64_t start = psx_gpu_readback_history_total();
  // None of these readbacks is drained through GPUREAD, yet each new command is accepted and
  // logged. The x coordinate carries the loop index, so an entry shows which readback it was.
  for (uint32_t i = 0; i < 300; ++i) gp0({0xC0000000, xy(int(i), 0), 0x00010001});
  EXPECT_EQ(psx_gpu_readback_history_total() - start, 300u);
  EXPECT_EQ(psx_gpu_readback_history_count(), 256u);
  uint32_t x = 0;
  ASSERT_EQ(psx_gpu_readback_history_entry(0, &x, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, nullptr),
            1);
  const uint64_t total = psx_gpu_readback_history_total();
  // With 300 readbacks and 256 places, the first 44 are gone, so the oldest entry has x = 300 -
  // 256 = 44 and the newest, at index 255, has 299.
  EXPECT_EQ(x, static_cast<uint16_t>(total - 256 - start));
  ASSERT_EQ(psx_gpu_readback_history_entry(255, &x, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, nullptr),
            1);
  EXPECT_EQ(x, 299u);
}

TEST(GpuDiag, QuadCaptureHoldsShadedQuadsInsideTheDrawArea) {
  renderer_use_table(nullptr, RENDERER_SOFTWARE);
  psx_gpu_init();
  // Drawing area (0,0)-(99,99), offset (5,7).
  gp0({0xE3000000u, 0xE4000000u | 99u | 99u << 10, 0xE5000000u | 5u | 7u << 11});
  const auto quad = [] {
    // Each vertex is preceded by its colour, the first one sharing the command word.
    gp0({0x38102030, xy(0, 0), 0x00405060, xy(10, 0), 0x00708090, xy(0, 10), 0x00A0B0C0, xy(10, 10)});
  };
  quad();  // before the capture: not held
  psx_gpu_quad_capture_start();
  // Wholly outside the drawing area: not drawn, not held.
  gp0({0x38FFFFFF, xy(300, 300), 0x00FFFFFF, xy(310, 300), 0x00FFFFFF, xy(300, 310), 0x00FFFFFF, xy(310, 310)});
  // Eight more than the capture can hold, so the surplus has to be dropped.
  for (int i = 0; i < 40; ++i) quad();
  const PsxGpuQuadCapture* q = nullptr;
  ASSERT_EQ(psx_gpu_quad_capture_take(&q), 32u) << "at most 32 quads";
  ASSERT_NE(q, nullptr);
  // Captured positions include the offset: x 0 and 10 become 5 and 15, y 0 and 10 become 7 and 17.
  // That entry 0 is this quad also shows that the one outside the area took no place.
  EXPECT_EQ(std::vector<int32_t>(q[0].x, q[0].x + 4), std::vector<int32_t>({5, 15, 5, 15}));
  EXPECT_EQ(std::vector<int32_t>(q[0].y, q[0].y + 4), std::vector<int32_t>({7, 7, 17, 17}));
  EXPECT_EQ(std::vector<uint32_t>(q[0].color, q[0].color + 4),
            std::vector<uint32_t>({0x102030, 0x405060, 0x708090, 0xA0B0C0}));
  quad();  // the capture is off again
  // Taking ends the capture but keeps its content, so a second take still finds 32. Only a new
  // start empties it.
  EXPECT_EQ(psx_gpu_quad_capture_take(&q), 32u);
  psx_gpu_quad_capture_start();
  EXPECT_EQ(psx_gpu_quad_capture_take(&q), 0u);
}

}  // namespace
