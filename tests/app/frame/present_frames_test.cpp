// Movie blanking of 24-bit frames, a headless host frame, and the render
// thread asked for without the OpenGL presenter.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/frame/accessors.h"
#include "app/frame/host_frame.h"
#include "app/frame/present.h"
#include "app/frame/reports.h"
#include "app/frame/runtime_settings.h"
#include "app/launch/launch_settings.h"
#include "app/launch/window.h"
#include "bus/mdec.h"
#include "core/host_frame.h"
#include "gpu/display.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "gte/widescreen.h"
#include "psx_runtime.h"

namespace {

// One 24-bit frame of the display converted; true when it came out black.
bool converted_black(const PsxDisplayInfo& info) {
  std::vector<uint32_t> px(static_cast<size_t>(info.width) * info.frame_lines);
  host_frame_fmv_blank_track(1);
  host_frame_convert_display24(info, px.data(), info.width);
  return px[120 * info.width + 100] == 0xFF000000u;
}

// Headless start-up (its line kept off the test's output).
bool open_headless() {
  LaunchDeviceConfig c;
  c.headless = true;
  testing::internal::CaptureStdout();
  const int r = launch_open_window(c);
  testing::internal::GetCapturedStdout();
  return r == 0;
}

// A colour (24-bit) MDEC decode ending now.
void mdec_decode_now() {
  psx_mdec_write_reg(0x1F801820u, 0x30000001u);  // decode, depth 2, one parameter word
  psx_mdec_write_reg(0x1F801820u, 0xFE00FE00u);  // end codes
}

}  // namespace

TEST(Presentation, MovieStartShowsTheFirstTwo24BitFramesBlack) {
  psx_gpu_init();
  uint16_t* vram = psx_gpu_vram();
  for (int i = 0; i < 1024 * 512; ++i) vram[i] = 0xFFFF;  // white in any depth
  psx_mdec_init();
  psx_cycle_count = 1000000000ull;
  host_frame_present_reset(0, 0);
  PsxDisplayInfo info{};
  info.width = 320;
  info.height = 240;
  info.frame_lines = 240;
  info.area_width = 320;
  info.area_height = 240;
  info.depth24 = 1;

  EXPECT_FALSE(converted_black(info));  // no movie yet: quiet for 30 frames, armed
  mdec_decode_now();
  std::string seen;
  for (int frame = 0; frame < 4; ++frame) {
    seen += converted_black(info) ? 'B' : 'P';
    psx_cycle_count += 564480;  // one NTSC frame
    mdec_decode_now();          // the movie keeps decoding
  }
  EXPECT_EQ(seen, "BBPP");
  // A 15-bit frame in between re-arms the blanking: the movie's next 24-bit
  // frame starts black again.
  host_frame_fmv_blank_track(0);
  EXPECT_TRUE(converted_black(info));
}

TEST(HostFrame, HeadlessFrameSkipsPacingAndPresentsNothing) {
  ASSERT_TRUE(open_headless());
  host_frame_reset();
  app_accessors_reset();
  const uint64_t frame = host_frame_number;
  HostFrameResult r{7, 7, 7};
  host_frame_run(&r);
  EXPECT_EQ(r.skip_pacing, 1);
  EXPECT_EQ(r.netplay_tick, 0);
  EXPECT_EQ(r.admit_slot, -1);
  EXPECT_EQ(host_frame_number, frame + 1);
  EXPECT_FALSE(host_frame_presented());
  EXPECT_EQ(app_present_ring_count(), 0u);
}

TEST(HostFrame, RenderThreadRequestedWithTheSoftwareRendererIsReportedOnce) {
  ASSERT_TRUE(open_headless());
  launch_settings().render_thread = true;
  host_frame_reset();
  testing::internal::CaptureStdout();
  host_frame_vblank_callback();
  host_frame_vblank_callback();
  const std::string out = testing::internal::GetCapturedStdout();
  launch_settings().render_thread = false;
  const std::string line =
      "tarnwheel: render thread requested but not started (needs the OpenGL backend without netplay, frame "
      "interpolation or a 24-bit display)\n";
  const size_t first = out.find(line);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find(line, first + 1), std::string::npos) << out;
}

namespace {
int32_t refuse_wide(uint32_t*, int32_t, int32_t, int32_t, int32_t) { return 0; }
}  // namespace

TEST(Presentation, RefusedNativeWideFallsBackToCanonical) {
  psx_gpu_init();
  psx_gpu_gp1_write(0x03000000u);  // display on
  psx_mdec_init();
  psx_cycle_count += 10000000000ull;  // no movie decoded lately
  ws_init();
  ws_set_mode(16, 9, 0, 0, 2);  // native-wide
  ws_set_full_2d(1);            // gameplay allows wide on every frame
  RendererOps ops = *renderer_software_ops();
  ops.render_wide_display = refuse_wide;
  renderer_use_table(&ops, RENDERER_SOFTWARE);
  app_accessors_reset();
  app_frontend_settings().game_entry_hold = false;  // in the game: frames may widen
  host_frame_present_reset(0, 0);
  ASSERT_TRUE(ws_native_wide_active());
  host_frame_present();
  PresentRingEntry e{};
  ASSERT_TRUE(app_present_ring_get(app_present_ring_count() - 1, &e));
  EXPECT_EQ(e.kind, 3);
  EXPECT_EQ(e.fallback, 1);
  EXPECT_EQ(e.present_width, e.width);
  renderer_use_table(nullptr, RENDERER_SOFTWARE);
  ws_init();
}

TEST(FrameReports, RuntimeDiagnosticsAnnounceAndReportTheBenchWindow) {
  ASSERT_TRUE(open_headless());
  setenv("PSX_RUNTIME_PERF_DIAG", "1", 1);
  setenv("PSX_RUNTIME_PERF_DIAG_MS", "100", 1);
  setenv("PSX_BENCH_WINDOW", "100:200", 1);
  host_frame_reports_reset();
  host_frame_reset();
  host_frame_number = 0;
  testing::internal::CaptureStdout();
  for (int i = 0; i < 210; ++i) host_frame_run(nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  unsetenv("PSX_RUNTIME_PERF_DIAG");
  unsetenv("PSX_RUNTIME_PERF_DIAG_MS");
  unsetenv("PSX_BENCH_WINDOW");
  host_frame_reports_reset();
  EXPECT_NE(out.find("tarnwheel: runtime perf diagnostics enabled: interval=250 ms, bench=100:200\n"),
            std::string::npos)
      << out;
  const size_t bench = out.find("[BENCH] window=100:200 frames=100 wall_ms=");
  ASSERT_NE(bench, std::string::npos) << out;
  EXPECT_EQ(out.find("[BENCH]", bench + 1), std::string::npos) << out;
}

TEST(HostFrame, RumbleTraceFollowsAModPulseForEightFrames) {
  ASSERT_TRUE(open_headless());
  setenv("PSX_RUMBLE_TRACE", "1", 1);
  host_frame_reset();
  app_frontend_settings_reset();
  testing::internal::CaptureStdout();
  host_frame_run(nullptr);  // first frame: both motors off, reported once
  ASSERT_EQ(app_mod_rumble_pulse(0, 1, 100), 1);
  for (int i = 0; i < 10; ++i) host_frame_run(nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  unsetenv("PSX_RUMBLE_TRACE");
  app_frontend_settings_reset();
  EXPECT_EQ(out,
            "tarnwheel rumble: slot=1 small=0 large=0 host=none\n"
            "tarnwheel rumble: slot=2 small=0 large=0 host=none\n"
            "tarnwheel rumble: slot=1 small=255 large=100 host=none\n"
            "tarnwheel rumble: slot=1 small=0 large=0 host=none\n");
}

TEST(HostFrame, AdaptiveAspectFollowsTheWindowUpToItsCap) {
  setenv("SDL_VIDEODRIVER", "offscreen", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  LaunchDeviceConfig c;
  c.hidden_window = true;
  c.renderer = RENDERER_SOFTWARE;
  testing::internal::CaptureStdout();
  ASSERT_EQ(launch_open_window(c), 0);
  testing::internal::GetCapturedStdout();
  app_frontend_settings_reset();
  app_frontend_settings().internal_scale = 1;
  testing::internal::CaptureStdout();
  ASSERT_EQ(app_mod_set_adaptive_aspect(16, 9), 1);
  testing::internal::GetCapturedStdout();
  host_frame_reset();
  struct Case {
    int w, h;
    uint32_t a, b;
  } cases[] = {{1280, 720, 16, 9}, {2560, 720, 16, 9}, {1000, 700, 10, 7}, {800, 600, 4, 3}, {600, 800, 4, 3}};
  for (const Case& k : cases) {
    ASSERT_TRUE(app_set_window_size(k.w, k.h));
    host_frame_run(nullptr);
    EXPECT_EQ(app_frontend_settings().aspect_a, k.a) << k.w << "x" << k.h;
    EXPECT_EQ(app_frontend_settings().aspect_b, k.b) << k.w << "x" << k.h;
  }
  app_frontend_settings_reset();
  launch_close_window();
}

// The game's 24-bit trailing margin blacks the last columns of every
// converted row (8 unless the game sets it); while a movie's uploads have filled less than that, the
// black starts where they end.
TEST(Presentation, RightEdgeMaskOf24BitFrames) {
  psx_gpu_init();
  uint16_t* vram = psx_gpu_vram();
  for (int i = 0; i < 1024 * 512; ++i) vram[i] = 0xFFFF;
  psx_mdec_init();
  host_frame_present_reset(0, 0);
  host_frame_fmv_blank_track(0);  // no movie start pending
  PsxDisplayInfo info{};
  info.width = 320;
  info.height = 240;
  info.frame_lines = 240;
  info.area_width = 320;
  info.area_height = 240;
  info.depth24 = 1;
  std::vector<uint32_t> px(320u * 240u);
  auto first_black = [&](int row) {
    int x = 0;
    while (x < 320 && px[static_cast<size_t>(row) * 320 + x] != 0xFF000000u) ++x;
    return x;
  };
  FrontendSettings& fs = app_frontend_settings();
  EXPECT_EQ(fs.depth24_trailing_margin, 8u);
  for (const auto& [mask, edge] : std::vector<std::pair<uint32_t, int>>{{0, 320}, {16, 304}, {320, 320}}) {
    fs.depth24_trailing_margin = mask;
    host_frame_convert_display24(info, px.data(), 320);
    EXPECT_EQ(first_black(10), edge) << mask;
    EXPECT_EQ(first_black(200), edge) << mask;
  }
  // A 24-bit display whose uploads reached column 256 (170 pixels of 24-bit
  // colour): the mask starts there.
  psx_gpu_gp1_write(0x08000010u);  // 24-bit display
  psx_gpu_gp0_write(0xA0000000u);  // CPU-to-VRAM copy of 256 x 1 at (0, 0)
  psx_gpu_gp0_write(0x00000000u);
  psx_gpu_gp0_write(0x00010100u);
  for (int i = 0; i < 128; ++i) psx_gpu_gp0_write(0xFFFFFFFFu);
  ASSERT_EQ(psx_gpu_display24_visible_width(0, 320), 170);
  fs.depth24_trailing_margin = 16;
  host_frame_convert_display24(info, px.data(), 320);
  EXPECT_EQ(first_black(10), 170);
  fs.depth24_trailing_margin = 0;  // without a mask the uploads' edge does not matter
  host_frame_convert_display24(info, px.data(), 320);
  EXPECT_EQ(first_black(10), 320);
  app_frontend_settings_reset();
}
