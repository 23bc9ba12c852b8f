// The present path's sources: high-resolution window tiles (VRAM kept at 1x
// because the GPU limit is lowered to 2048), display areas that wrap past
// column 1023 and line 511, and temporal blending of a 30 frames/s guest on
// a 60 Hz present rate, all read back from a hidden window's drawable.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "gl/display_services.h"
#include "gl/gl_blend.h"
#include "gl/gl_present.h"
#include "gl/gl_renderer.h"
#include "gl/gl_settings.h"
#include "gl/gl_diag.h"
#include "gl/gl_tiles.h"
#include "gl/pacing.h"
#include "gpu/renderer.h"
#include "platform/sdl/sdl_gl.h"
#include "platform/sdl/sdl_host.h"

namespace {

// A 320 x 240 hidden window with the pipeline at `scale`; null (and why)
// when this machine has no OpenGL 3.3.
SDL_Window* start(int scale, std::string* why) {
  static SDL_Window* window = nullptr;
  if (!window) {
    if (!std::getenv("SDL_VIDEODRIVER")) setenv("SDL_VIDEODRIVER", "offscreen", 1);
    window = sdl_gl_open_hidden_window(320, 240);
    if (!window) {
      *why = std::string("no GL-capable video driver: ") + sdl_host_error();
      return nullptr;
    }
  }
  gl_shutdown();
  gl_set_requested_scale(scale);
  if (!gl_init(window)) {
    *why = "gl_init failed on this driver";
    return nullptr;
  }
  return window;
}

std::vector<uint8_t> g_shot;
std::vector<uint32_t> g_centres;  // the centre pixel of every present
int g_w = 0, g_h = 0;

uint32_t at(int x, int y) {
  const uint8_t* p = &g_shot[(static_cast<size_t>(y) * g_w + x) * 3];
  return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

void grab(int w, int h) {
  g_w = w;
  g_h = h;
  g_shot.assign(static_cast<size_t>(w) * h * 3, 0);
  if (!gl_read_drawable_rgb(g_shot.data(), w, h)) g_shot.clear();
  if (!g_shot.empty()) g_centres.push_back(at(w / 2, h / 2));
}

uint32_t rgb_of(uint16_t p) {
  return uint32_t((p & 31) << 3) << 16 | uint32_t(((p >> 5) & 31) << 3) << 8 | ((p >> 10) & 31) << 3;
}

std::vector<uint16_t>& pattern() {
  static std::vector<uint16_t> vram(1024 * 512);
  for (int y = 0; y < 512; ++y)
    for (int x = 0; x < 1024; ++x) vram[y * 1024 + x] = static_cast<uint16_t>((x * 37 + y * 101) & 0x7FFF);
  return vram;
}

// Pixels of the 320 x 240 drawable that differ from VRAM area (x0, y0),
// read with the console's wrap.
int mismatches(int x0, int y0, const std::vector<uint16_t>& vram, std::string* first) {
  if (g_shot.size() != 320u * 240u * 3u) return -1;
  int bad = 0;
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x) {
      const uint32_t want = rgb_of(vram[((y0 + y) & 511) * 1024 + ((x0 + x) & 1023)]);
      if (at(x, y) != want && bad++ == 0) *first = std::to_string(x) + "," + std::to_string(y);
    }
  return bad;
}

}  // namespace

TEST(PresentTiles, LoweredGpuLimitPresentsFromMergedTilesAndRefusesAFifth) {
  setenv("PSX_GL_MAX_DIM", "2048", 1);
  unsetenv("PSX_GL_VRAM_BUDGET_MB");
  unsetenv("PSX_GL_HIRES_WINDOW");
  std::string why;
  testing::internal::CaptureStdout();
  SDL_Window* w = start(3, &why);
  std::string out = testing::internal::GetCapturedStdout();
  unsetenv("PSX_GL_MAX_DIM");
  if (!w) GTEST_SKIP() << why;
  const GlScaleState info = gl_scale_info();
  ASSERT_EQ(info.windowed, 1) << out;
  ASSERT_EQ(info.display_scale, 3);
  present_set_shot_hook(grab);
  std::vector<uint16_t>& vram = pattern();
  gl_get_ops_table()->init(vram.data());

  testing::internal::CaptureStdout();
  present_display_frame(0, 0, 320, 240, 0, 1);
  ASSERT_EQ(present_hires_tile_count(), 1);
  EXPECT_EQ(present_hires_tile(0)->x0, 0);
  EXPECT_EQ(present_hires_tile(0)->x1, 320);
  std::string first;
  EXPECT_EQ(mismatches(0, 0, vram, &first), 0) << "first at " << first;

  // The second area first tries one tile over both: [0, 640) at 3x is 1920
  // wide, inside the 2048 limit.
  present_display_frame(320, 0, 320, 240, 0, 1);
  ASSERT_EQ(present_hires_tile_count(), 1);
  EXPECT_EQ(present_hires_tile(0)->x0, 0);
  EXPECT_EQ(present_hires_tile(0)->x1, 640);
  EXPECT_EQ(mismatches(320, 0, vram, &first), 0) << "first at " << first;
  // The renderer's diagnostics report the tile holding the shown display.
  GlScaleInfo si{};
  ASSERT_EQ(scale_info(&si), 1);
  EXPECT_EQ(si.windowed, 1);
  EXPECT_EQ(si.window_count, 1);
  EXPECT_EQ(si.window_grows, 1);  // [0,320) became [0,640)
  EXPECT_EQ(si.hires_window_x, 0);
  EXPECT_EQ(si.hires_window_width, 640);
  EXPECT_EQ(si.hires_window_fb_width, 1920);
  EXPECT_EQ(si.hires_window_fb_height, 1536);
  EXPECT_EQ(si.window_mib, 640 * 512 * 8 * 9 >> 20);

  // A change drawn into VRAM shows through the tile.
  std::vector<uint16_t> red(64 * 16, 0x001F);
  gl_get_ops_table()->upload(400, 100, 64, 16, red.data());
  for (int y = 100; y < 116; ++y)
    for (int x = 400; x < 464; ++x) vram[y * 1024 + x] = 0x001F;
  present_display_frame(320, 0, 320, 240, 0, 1);
  EXPECT_EQ(mismatches(320, 0, vram, &first), 0) << "first at " << first;

  // Three more columns of 64: merging would pass the limit, so each gets a
  // tile of its own; the fifth is refused and that display presents at 1x.
  for (int x = 640; x <= 768; x += 64) ASSERT_NE(present_hires_window_for(x, x + 64), nullptr) << x;
  EXPECT_EQ(present_hires_tile_count(), 4);
  EXPECT_EQ(present_hires_window_for(832, 896), nullptr);
  EXPECT_EQ(present_hires_tile_count(), 4);
  EXPECT_EQ(present_hires_window_for(640, 700), present_hires_tile(1));  // covered: the same tile
  present_display_frame(832, 0, 320, 240, 0, 1);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(mismatches(832, 0, vram, &first), 0) << "first at " << first;
  EXPECT_NE(out.find("tarnwheel: GL high-resolution window x=[0,320) at 3x: 960x1536 (11 MiB; 1 tile)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("tarnwheel: GL high-resolution window x=[0,640) at 3x: 1920x1536 (22 MiB; 1 tile)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("tarnwheel: GL high-resolution window x=[768,832) at 3x: 192x1536 (2 MiB; 4 tiles)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("tarnwheel: GL high-resolution window [832,896) at 3x does not fit beside 4 tiles (GPU limit "
                     "2048, 2048 MiB budget); that display presents at 1x\n"),
            std::string::npos)
      << out;
  // One message for the run.
  EXPECT_EQ(out.find("does not fit"), out.rfind("does not fit")) << out;
  present_set_shot_hook(nullptr);
  gl_shutdown();
  EXPECT_EQ(present_hires_tile_count(), 0);
}

TEST(PresentWrap, DisplayAreaPastTheVramEdgesWrapsAndItsDirtIsSeen) {
  std::string why;
  if (!start(1, &why)) GTEST_SKIP() << why;
  present_set_shot_hook(grab);
  std::vector<uint16_t>& vram = pattern();
  gl_get_ops_table()->init(vram.data());
  present_display_frame(1000, 400, 320, 240, 0, 1);
  std::string first;
  EXPECT_EQ(mismatches(1000, 400, vram, &first), 0) << "first at " << first;
  // Unchanged: skipped. A change in the wrapped corner (0..15, 0..15) is
  // presented.
  const uint64_t skipped = present_stats().skipped;
  present_display_frame(1000, 400, 320, 240, 0, 1);
  present_display_frame(1000, 400, 320, 240, 0, 1);
  present_display_frame(1000, 400, 320, 240, 0, 1);
  for (int i = 0; i < 8; ++i) present_display_frame(1000, 400, 320, 240, 0, 1);  // past the forced presents
  const uint64_t skipped_before_change = present_stats().skipped;
  EXPECT_GT(skipped_before_change, skipped);
  std::vector<uint16_t> blue(16 * 16, 0x7C00);
  gl_get_ops_table()->upload(0, 0, 16, 16, blue.data());
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) vram[y * 1024 + x] = 0x7C00;
  present_display_frame(1000, 400, 320, 240, 0, 1);
  EXPECT_EQ(present_stats().skipped, skipped_before_change);
  EXPECT_EQ(mismatches(1000, 400, vram, &first), 0) << "first at " << first;
  EXPECT_EQ(at(24 + 5, 112 + 5), 0x0000F8u);
  present_set_shot_hook(nullptr);
}

namespace {

struct FastClock {
  static inline uint64_t now = 1000000;
  static uint64_t counter() { return now += 10; }
  static uint64_t frequency() { return 1000000; }
  static void sleep_ms(uint32_t ms) { now += uint64_t{ms} * 1000; }
  static void sleep_us(uint32_t us) { now += us; }
};

bool near_rgb(uint32_t a, uint32_t b) {
  for (int s = 0; s < 24; s += 8) {
    const int d = static_cast<int>((a >> s) & 255) - static_cast<int>((b >> s) & 255);
    if (d < -2 || d > 2) return false;
  }
  return true;
}

// The pacing clock of the blend tests: the fast fake clock.
void use_fast_clock() {
  static PacingClock c;
  c.counter = FastClock::counter;
  c.frequency = FastClock::frequency;
  c.sleep_ms = FastClock::sleep_ms;
  c.sleep_us = FastClock::sleep_us;
  pacing_set_clock(&c);
}

std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%06X", v);
  return b;
}

}  // namespace

TEST(PresentBlend, ThirtyFramesOnSixtyPresentsShowTheHalfMixThenTheNewFrame) {
  std::string why;
  if (!start(1, &why)) GTEST_SKIP() << why;
  use_fast_clock();
  present_set_shot_hook(grab);
  static std::vector<uint16_t> vram(1024 * 512, 0x001F);  // red everywhere
  gl_get_ops_table()->init(vram.data());
  present_blend_configure(true, 30, 60, 0);
  ASSERT_TRUE(present_blend_allowed());
  const BlendStats s0 = present_blend_stats();  // the counters are the process's

  g_centres.clear();
  const uint64_t t0 = FastClock::now;
  present_display_frame(0, 0, 320, 240, 0, 1);
  ASSERT_EQ(g_centres.size(), 2u);  // two presents in the first interval
  EXPECT_TRUE(near_rgb(g_centres[0], 0xF80000)) << hex(g_centres[0]);
  EXPECT_TRUE(near_rgb(g_centres[1], 0xF80000)) << hex(g_centres[1]);
  // The interval lasted one capture period (1/30 s) on the clock.
  EXPECT_GE(FastClock::now - t0, 33333u);
  EXPECT_LT(FastClock::now - t0, 34000u);
  EXPECT_EQ(present_stats().last_path, 4);

  // The next guest frame is blue: the half-way mix, then blue alone.
  std::vector<uint16_t> blue(320 * 240, 0x7C00);
  gl_get_ops_table()->upload(0, 0, 320, 240, blue.data());
  g_centres.clear();
  present_display_frame(0, 0, 320, 240, 0, 1);
  ASSERT_EQ(g_centres.size(), 2u);
  EXPECT_TRUE(near_rgb(g_centres[0], 0x7C007C)) << hex(g_centres[0]);
  EXPECT_TRUE(near_rgb(g_centres[1], 0x0000F8)) << hex(g_centres[1]);
  const BlendStats s = present_blend_stats();
  EXPECT_EQ(s.captures - s0.captures, 2u);
  EXPECT_EQ(s.presents - s0.presents, 4u);

  // Hold mode shows the newest capture at every present.
  present_blend_configure(true, 30, 60, 2);
  std::vector<uint16_t> green(320 * 240, 0x03E0);
  present_display_frame(0, 0, 320, 240, 0, 1);  // blue captured again
  gl_get_ops_table()->upload(0, 0, 320, 240, green.data());
  g_centres.clear();
  present_display_frame(0, 0, 320, 240, 0, 1);
  ASSERT_EQ(g_centres.size(), 2u);
  EXPECT_TRUE(near_rgb(g_centres[0], 0x00F800)) << hex(g_centres[0]);

  // Motion-safe mode: a pixel that changed strongly (red to blue) snaps to
  // the nearer frame instead of showing the half-way mix.
  present_blend_configure(true, 30, 60, 1);
  std::vector<uint16_t> red(320 * 240, 0x001F);
  gl_get_ops_table()->upload(0, 0, 320, 240, red.data());
  present_display_frame(0, 0, 320, 240, 0, 1);
  gl_get_ops_table()->upload(0, 0, 320, 240, blue.data());
  g_centres.clear();
  present_display_frame(0, 0, 320, 240, 0, 1);
  ASSERT_EQ(g_centres.size(), 2u);
  EXPECT_TRUE(near_rgb(g_centres[0], 0x0000F8)) << hex(g_centres[0]);

  // A CPU frame forgets the captures; switching off hands presents back.
  present_blend_configure(false, 0, 0, 0);
  EXPECT_FALSE(present_blend_allowed());
  g_centres.clear();
  present_display_frame(0, 0, 320, 240, 0, 1);
  EXPECT_EQ(g_centres.size(), 1u);
  EXPECT_EQ(present_stats().last_path, 0);
  present_set_shot_hook(nullptr);
  pacing_set_clock(nullptr);
}

// The renderer's interpolation settings switch blending in the presenter:
// set_interpolation configures it, FMV mode suppresses it, the source
// switch and a disable forget the captures.
TEST(PresentBlend, RendererSettingsSwitchTheBlendPresents) {
  std::string why;
  if (!start(1, &why)) GTEST_SKIP() << why;
  use_fast_clock();
  present_set_shot_hook(grab);
  static std::vector<uint16_t> vram(1024 * 512, 0x001F);
  gl_get_ops_table()->init(vram.data());
  const auto presents_of_one_frame = [](uint16_t colour) {
    std::vector<uint16_t> px(320 * 240, colour);
    gl_get_ops_table()->upload(0, 0, 320, 240, px.data());
    g_centres.clear();
    present_display_frame(0, 0, 320, 240, 0, 1);
    return g_centres.size();
  };

  set_interpolation(1, 60, 0, 30, 0);
  EXPECT_TRUE(present_blend_allowed());
  EXPECT_EQ(gl_temporal_blend_allowed(), 1);
  EXPECT_EQ(presents_of_one_frame(0x001F), 2u);
  EXPECT_EQ(present_stats().last_path, 4);
  // Hold kind: the newest capture at every present.
  EXPECT_EQ(set_interpolation_blend(2), 1);
  presents_of_one_frame(0x001F);
  EXPECT_EQ(presents_of_one_frame(0x7C00), 2u);
  EXPECT_TRUE(near_rgb(g_centres[0], 0x0000F8)) << hex(g_centres[0]);
  set_interpolation_blend(0);

  // FMV mode: one direct present per frame until it ends.
  const uint64_t captures = present_blend_stats().captures;
  gl_set_fmv_mode(1);
  EXPECT_FALSE(present_blend_allowed());
  EXPECT_EQ(gl_temporal_blend_allowed(), 0);
  EXPECT_EQ(presents_of_one_frame(0x03E0), 1u);
  EXPECT_EQ(present_stats().last_path, 0);
  EXPECT_EQ(present_blend_stats().captures, captures);
  gl_set_fmv_mode(0);
  EXPECT_TRUE(present_blend_allowed());
  EXPECT_EQ(presents_of_one_frame(0x001F), 2u);
  // The first capture after a reset has no earlier frame: the half-way
  // present already shows the new frame alone.
  set_interpolation_source(1);
  set_interpolation_source(0);
  EXPECT_EQ(presents_of_one_frame(0x7C00), 2u);
  EXPECT_TRUE(near_rgb(g_centres[0], 0x0000F8)) << hex(g_centres[0]);

  set_interpolation(0, 60, 0, 59.94, 0);
  EXPECT_FALSE(present_blend_allowed());
  EXPECT_EQ(presents_of_one_frame(0x001F), 1u);
  EXPECT_EQ(present_stats().last_path, 0);
  present_set_shot_hook(nullptr);
  pacing_set_clock(nullptr);
}

// The flip-aware source captures only a changed picture: an unchanged,
// undrawn display area reuses the last capture, and with no guest flip
// records (the render passes do not exist yet) every capture is a miss.
TEST(PresentBlend, FlipAwareSourceCapturesOnlyChangedPictures) {
  std::string why;
  if (!start(1, &why)) GTEST_SKIP() << why;
  use_fast_clock();
  static std::vector<uint16_t> vram(1024 * 512, 0x001F);
  gl_get_ops_table()->init(vram.data());
  set_interpolation(1, 60, 0, 30, 0);
  set_interpolation_source(1);
  const BlendStats before = present_blend_stats();
  std::vector<uint16_t> px(320 * 240, 0x7C00);
  gl_get_ops_table()->upload(0, 0, 320, 240, px.data());
  present_display_frame(0, 0, 320, 240, 0, 1);  // first: captured
  present_display_frame(0, 0, 320, 240, 0, 1);  // unchanged: reused
  const BlendStats mid = present_blend_stats();
  EXPECT_EQ(mid.captures - before.captures, 1u);
  EXPECT_EQ(mid.reused - before.reused, 1u);
  EXPECT_EQ(mid.flip_misses - before.flip_misses, 1u);
  gl_get_ops_table()->upload(0, 0, 320, 240, std::vector<uint16_t>(320 * 240, 0x03E0).data());
  present_display_frame(0, 0, 320, 240, 0, 1);  // drawn into: captured
  EXPECT_EQ(present_blend_stats().captures - mid.captures, 1u);
  set_interpolation_source(0);
  set_interpolation(0, 60, 0, 59.94, 0);
  pacing_set_clock(nullptr);
}

TEST(PresentHeld, HoldLastShowsTheLastPictureAndBezelFillsTheBorders) {
  std::string why;
  if (!start(1, &why)) GTEST_SKIP() << why;
  unsetenv("PS1_VORLUNE_FILL_SCREEN");
  unsetenv("PS1_VORLUNE_OUTPUT_ASPECT");
  present_set_shot_hook(grab);
  EXPECT_FALSE(present_hold_last());  // nothing presented yet
  std::vector<uint16_t>& vram = pattern();
  gl_get_ops_table()->init(vram.data());
  present_display_frame(64, 32, 320, 240, 0, 1);
  EXPECT_EQ(present_held_kind(), 1);
  const std::vector<uint8_t> shown = g_shot;
  // The picture changes in VRAM, but the stalled present shows the old one.
  std::vector<uint16_t> white(64 * 64, 0x7FFF);
  gl_get_ops_table()->upload(64, 32, 64, 64, white.data());
  g_shot.clear();
  ASSERT_TRUE(present_hold_last());
  EXPECT_EQ(g_shot, shown);
  invalidate_present();
  EXPECT_FALSE(present_hold_last());

  // A bezel shows in the borders of a 16:9 display aspect, not under the
  // picture.
  std::vector<uint8_t> green(4 * 4 * 4, 0);
  for (size_t i = 0; i < green.size(); i += 4) green[i + 1] = 255, green[i + 3] = 255;
  ASSERT_EQ(set_bezel(green.data(), 4, 4), 1);
  EXPECT_TRUE(present_has_bezel());
  set_display_aspect(16, 9);
  present_display_frame(64, 32, 320, 240, 0, 0);
  EXPECT_EQ(at(160, 10), 0x00FF00u);   // letterbox band above: the bezel
  EXPECT_EQ(at(10, 40), rgb_of(0x7FFF));  // the picture: the white block, scaled into 320 x 180
  set_display_aspect(4, 3);
  set_bezel(nullptr, 0, 0);
  present_set_shot_hook(nullptr);
}

TEST(PresentCost, SwapsAreCountedOnlyWhileEnabledAndMirrorModeIsRead) {
  std::string why;
  if (!start(1, &why)) GTEST_SKIP() << why;
  PresentCostStats s0;
  present_cost_snapshot(&s0);
  present_blank();
  PresentCostStats s1;
  present_cost_snapshot(&s1);
  EXPECT_EQ(s1.swaps, s0.swaps);
  present_cost_enable(true);
  present_blank();
  present_blank();
  present_cost_snapshot(&s1);
  EXPECT_EQ(s1.swaps, s0.swaps + 2);
  present_cost_enable(false);
  setenv("PSX_VR_DESKTOP_MIRROR", "r", 1);
  EXPECT_EQ(present_desktop_mirror_mode(), 3);  // read once per process
  setenv("PSX_VR_DESKTOP_MIRROR", "0x", 1);
  EXPECT_EQ(present_desktop_mirror_mode(), 3);
  unsetenv("PSX_VR_DESKTOP_MIRROR");
  EXPECT_FALSE(present_vr_mirror_active());
}

TEST(PresentLog, ProbeRecordsGeometryAndCentrePixels) {
  setenv("PSX_GL_PRESENT_PROBE", "1", 1);
  std::string why;
  if (!start(1, &why)) GTEST_SKIP() << why;
  std::vector<uint16_t>& vram = pattern();
  gl_get_ops_table()->init(vram.data());
  const uint64_t n = present_log_total();
  present_display_frame(100, 50, 320, 240, 0, 1);
  present_blank();
  ASSERT_EQ(present_log_total(), n + 2);
  PresentLogRecord r;
  ASSERT_TRUE(present_log_get(n, &r));
  EXPECT_EQ(r.path, 0);
  EXPECT_EQ(r.src_x, 100);
  EXPECT_EQ(r.src_w, 320);
  EXPECT_EQ(r.img_w, 320);
  EXPECT_EQ(r.gl_error, 0);
  EXPECT_EQ(r.vram_valid, 1);
  const uint32_t want = rgb_of(vram[(50 + 120) * 1024 + 100 + 160]);
  EXPECT_EQ(uint32_t(r.r) << 16 | uint32_t(r.g) << 8 | r.b, want);
  EXPECT_EQ(uint32_t(r.vram_r) << 16 | uint32_t(r.vram_g) << 8 | r.vram_b, want);
  ASSERT_TRUE(present_log_get(n + 1, &r));
  EXPECT_EQ(r.path, 3);
  EXPECT_EQ(r.vram_valid, 0);
  EXPECT_FALSE(present_log_get(n + 2, &r));
  unsetenv("PSX_GL_PRESENT_PROBE");
}
