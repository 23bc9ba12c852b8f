// Display modes: the preset and supersample parsers, the internal-scale
// rule, the host refresh match and the cadence lines on a hidden window with
// the refresh set through the environment, and, under Xvfb, the default
// window size from the usable bounds and the window-mode round trip.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/irq.h"
#include "gl/display_services.h"
#include "platform/sdl/sdl_display.h"
#include "platform/sdl/sdl_host.h"
#include "support/xvfb.h"

namespace {

// The parameter is a plain function pointer, so a call that needs arguments goes through a small
// wrapper such as measure(). What fn prints is swallowed and handed back, and a caller that
// ignores the result just keeps the test log quiet. The captures must not nest.
std::string capture(void (*fn)()) {
  testing::internal::CaptureStdout();
  fn();
  return testing::internal::GetCapturedStdout();
}

// Runs this test binary's `filter` on an X server of its own with a screen
// of the given size; its exit status, its output in *out. With
// `window_manager` the child runs under openbox, as on a desktop: the
// manager's frame must not shift or cut the fullscreen window.
int run_under_xvfb(const char* filter, const char* screen, std::string* out, bool window_manager = false) {
  char exe[4096];
  // readlink() writes no terminating zero. One byte is held back for it, so exe[n] stays inside
  // the buffer even when the path fills the rest.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return 1;
  exe[n] = 0;
  // SDL_VIDEODRIVER is set explicitly because hidden_window() may already have put "offscreen"
  // into this process's environment, which the child would inherit. TW_XVFB_CHILD turns the child
  // tests on, and the quotes hold a path with spaces together.
  return tw_test::run_under_xvfb(std::string("env TW_XVFB_CHILD=1 SDL_VIDEODRIVER=x11 '") + exe + "' --gtest_filter='" +
                                     filter + "'",
                                 screen, out, window_manager);
}

// Presence alone counts, not the value. The flag splits the suites: child tests skip without it,
// parent tests skip with it, so a child cannot start further X servers. A skipped test still exits
// with 0, so the parent would take a child without the flag for a pass.
bool xvfb_child() { return std::getenv("TW_XVFB_CHILD") != nullptr; }

}  // namespace

TEST(DisplayParsers, ResolutionPresets) {
  // The lines value has two special results: 1 for native and -1 for the display's own height.
  // Plain numbers run from 2 to 8640, so "1" is refused although "native" yields 1. The suffix
  // matters too: "4K" is 2160 lines but "4" is four lines.
  struct Case {
    const char* text;
    bool ok;
    int lines;
  } cases[] = {{"native", true, 1},  {"Display", true, -1}, {"720", true, 720},   {"720P", true, 720},
               {"1080p", true, 1080}, {"1440", true, 1440},  {"4K", true, 2160},   {"5k", true, 2880},
               {"8k", true, 4320},    {"8640", true, 8640},  {"8641", false, 0},   {"1", false, 0},
               {"4", true, 4},        {"", false, 0},        {"12a", false, 0},    {"99999999999", false, 0},
               {"-5", false, 0},      {"2", true, 2}};
  for (const Case& c : cases) {
    int lines = 0;
    EXPECT_EQ(display_parse_resolution_preset(c.text, &lines), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(lines, c.lines) << c.text;
  }
  EXPECT_STREQ(display_resolution_preset_label(2160), "4K");
  EXPECT_STREQ(display_resolution_preset_label(-1), "Match display");
  // A line count without a preset name gives null, not an empty string, so callers have to test
  // the label before printing it.
  EXPECT_EQ(display_resolution_preset_label(900), nullptr);
}

TEST(DisplayParsers, SupersampleAndItsMessages) {
  // The factor comes back in thousandths, with 0 for a refused text. Digits after the third
  // decimal are dropped before the upper limit applies, so "4.0004" is 4000 while "4.5" is
  // refused. One x may follow the number directly, with no space before it and nothing after it.
  struct Case {
    const char* text;
    int milli;
  } cases[] = {{"1", 1000},     {"1.5", 1500}, {"2x", 2000}, {"2X", 2000}, {"4.0004", 4000}, {"4.5", 0},
               {"0.9", 0},      {"2 x", 0},    {".5", 0},    {"101", 0},   {"3.25x", 3250},  {"2x5", 0}};
  for (const Case& c : cases) EXPECT_EQ(display_parse_supersample(c.text), c.milli) << c.text;

  DisplayScaleInputs& in = display_scale_inputs();
  // The inputs are shared by the whole process and reached by reference. This copy is written back
  // at the end so that later tests do not inherit max_scale or the parsed values.
  const DisplayScaleInputs keep = in;
  setenv("PSX_INTERNAL_RESOLUTION", "huge", 1);
  setenv("PSX_SUPERSAMPLE", "9", 1);
  std::string out = capture(display_read_scale_environment);
  EXPECT_NE(out.find("tarnwheel: PSX_INTERNAL_RESOLUTION=huge not understood (native, 720p, 1080p, 1440p, 4k, 5k, "
                     "8k, display, or lines)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("tarnwheel: PSX_SUPERSAMPLE=9 not understood (1.0..4.0)\n"), std::string::npos) << out;
  setenv("PSX_INTERNAL_RESOLUTION", "1080p", 1);
  setenv("PSX_SUPERSAMPLE", "1.5", 1);
  out = capture(display_read_scale_environment);
  EXPECT_NE(out.find("tarnwheel: supersample 1.5x on the internal-resolution target\n"), std::string::npos) << out;
  EXPECT_EQ(display_preset_lines(), 1080);
  in.max_scale = 32;
  display_update_internal_scale(1080);
  // 1080 lines at 1.5x make a target of 1620. Divided by 240 that is 6.75, rounded up to 7, which
  // is well under the maximum of 32.
  EXPECT_EQ(display_requested_internal_scale(), 7);
  unsetenv("PSX_INTERNAL_RESOLUTION");
  unsetenv("PSX_SUPERSAMPLE");
  in = keep;
}

// The target T is the preset, or the display height for -1, times ss / 1000. The scale is T / base
// rounded up and held between 1 and max: 1620 / 240 = 6.75 gives 7, and 8640 / 240 = 36 is cut to
// 32.
TEST(DisplayScale, InternalScaleRule) {
  struct Case {
    int preset, base, display, max, ss, scale;
  } cases[] = {
      {1080, 240, 0, 32, 1000, 5},   // ceil(1080 / 240) = 5 with OpenGL
      {1080, 240, 0, 4, 1000, 4},    // the software maximum
      {1, 240, 0, 32, 1000, 1},      // native
      {1080, 240, 0, 32, 1500, 7},   // T = 1620
      {-1, 240, 2160, 32, 1000, 9},  // match display
      {-1, 240, 2160, 32, 4000, 32}, // T = 8640, the GL cap
      {-1, 240, 0, 32, 2000, 1},     // display unknown
      {4, 240, 0, 32, 1000, 1},      // below the reference
      {720, 0, 0, 32, 1000, 3},      // base 0 means 240
      {8640, 240, 0, 32, 4000, 32},  // T = 34560 (the cap of the product)
      {480, 480, 0, 32, 1000, 1},    // T not above base
  };
  for (const Case& c : cases)
    EXPECT_EQ(display_compute_internal_scale(c.preset, c.base, c.display, c.max, c.ss), c.scale)
        << c.preset << " " << c.base << " " << c.display << " " << c.ss;
}

namespace {

// The window is created once and kept for the life of the process. A driver chosen in the
// environment wins over "offscreen". On failure the result is null and the next call tries again.
SDL_Window* hidden_window() {
  static SDL_Window* w = nullptr;
  if (!w) {
    if (!std::getenv("SDL_VIDEODRIVER")) setenv("SDL_VIDEODRIVER", "offscreen", 1);
    if (sdl_host_init(kSdlInitVideo)) w = sdl_host_create_window("refresh", 320, 240, kSdlWindowHidden);
  }
  return w;
}

// These three wrappers give the display calls the argument-free shape that capture() takes.
void measure() { display_sync_host_refresh(true, true); }
void cadence() { display_report_present_cadence(); }
void standard() { display_update_video_standard(); }

}  // namespace

TEST(HostRefresh, TwoPercentMatchPicksThePacingPeriod) {
  SDL_Window* w = hidden_window();
  if (!w) GTEST_SKIP() << "no video driver: " << sdl_host_error();
  display_modes_reset();
  psx_irq_vblank_set_pal(0);
  display_set_window(w);
  // This is a reference to the live flags, so the assignments to f further down change what the
  // display functions see.
  DisplayPacingFlags& f = display_pacing_flags();
  f = DisplayPacingFlags{};

  struct Case {
    const char* hz;
    int pal;
    bool match;
    double pacing_ms;
    const char* line;
  } cases[] = {
      {"60", 0, true, 1000.0 / 60, "tarnwheel: sync-to-host-refresh: pacing to 60.0 Hz panel (16.6667 ms/frame)\n"},
      {"75", 0, false, 1000.0 / 59.94,
       "tarnwheel: host panel 75.0 Hz does not match guest cadence; keeping 59.94 Hz pacing\n"},
      {"61.1", 0, true, 1000.0 / 61.1, nullptr},  // 1.17 Hz off: within 1.1988
      {"61.2", 0, false, 1000.0 / 59.94, nullptr},
      {"50", 1, true, 20.0, "tarnwheel: sync-to-host-refresh: pacing to 50.0 Hz panel (20.0000 ms/frame)\n"},
      {"50", 0, false, 1000.0 / 59.94, nullptr},
  };
  for (const Case& c : cases) {
    // The panel rate is taken from this variable, so the cases do not depend on the monitor of the
    // machine. It has to be set before measure() runs.
    setenv("PSX_HOST_REFRESH_HZ", c.hz, 1);
    psx_irq_vblank_set_pal(c.pal);
    // The guest standard must be updated before the measurement, because the match compares the
    // panel with the guest rate: 50 Hz matches PAL but not NTSC. Its output is captured
    // separately, so `out` holds just the lines of measure().
    capture(standard);
    const std::string out = capture(measure);
    EXPECT_EQ(display_host_refresh_matches(), c.match) << c.hz << " pal " << c.pal;
    EXPECT_NEAR(display_pacing_period_ms(), c.pacing_ms, 1e-9) << c.hz;
    // A matched panel shows one guest frame per refresh, hence interval 1. Otherwise the interval
    // is 0 and the wall clock paces alone.
    EXPECT_EQ(display_vsync_matched_interval(), c.match ? 1 : 0);
    if (c.line) EXPECT_NE(out.find(c.line), std::string::npos) << out;
  }

  // The cadence line: matched, vrr, vsync off, unknown refresh.
  psx_irq_vblank_set_pal(0);
  // The last row left a 50 Hz panel behind, so the 60 Hz one has to be measured anew before the
  // cadence is printed.
  capture(standard);
  setenv("PSX_HOST_REFRESH_HZ", "60", 1);
  capture(measure);
  EXPECT_EQ(capture(cadence),
            "tarnwheel: present cadence: driver vsync (60.0 Hz panel; wall-clock cap 16.6667 ms/frame)\n");
  // No new measurement follows the flag change. The match query reads the flags at once and turns
  // false, while the pacing period stays at the measured 1000 / 60 = 16.6667 ms instead of going
  // back to 1000 / 59.94 = 16.6833 ms.
  f.vsync_mode = 2;
  EXPECT_FALSE(display_host_refresh_matches());
  EXPECT_EQ(capture(cadence),
            "tarnwheel: present cadence: wall-clock pacer (16.6667 ms/frame); driver vsync off on 60 Hz panel\n");
  f.vsync_mode = 0;
  EXPECT_EQ(capture(cadence), "tarnwheel: present cadence: wall-clock pacer (16.6667 ms/frame)\n");
  f.vsync_mode = 1;
  // Interpolation rules out the match by itself, even with vsync_mode back at 1.
  f.frame_interpolation = true;
  EXPECT_FALSE(display_host_refresh_matches());
  f.frame_interpolation = false;

  // The standard change prints its line and measures again.
  psx_irq_vblank_set_pal(1);
  const std::string out = capture(standard);
  EXPECT_NE(out.find("tarnwheel: guest video standard PAL: pacing 50.00 Hz\n"), std::string::npos) << out;
  EXPECT_DOUBLE_EQ(display_guest_period_ms(), 20.0);
  EXPECT_FALSE(display_host_refresh_matches());  // a 60 Hz panel with PAL

  unsetenv("PSX_HOST_REFRESH_HZ");
  psx_irq_vblank_set_pal(0);
  // The window outlives this test in hidden_window(), so it is detached here and not destroyed.
  display_set_window(nullptr);
  display_modes_reset();
}

// ---- Under Xvfb ------------------------------------------------------------

TEST(DisplayXvfbChild, DefaultWindowSize) {
  if (!xvfb_child()) GTEST_SKIP() << "runs on the X server the parent starts";
  ASSERT_TRUE(sdl_host_init(kSdlInitVideo)) << sdl_host_error();
  SdlRect u;
  ASSERT_TRUE(sdl_display_usable_bounds(0, &u));
  // The parent sets TW_WANT before it starts the child, which inherits it. The expected text also
  // selects the aspect ratio: 16:9 for 1280x720, otherwise 4:3.
  const char* want = std::getenv("TW_WANT");
  ASSERT_NE(want, nullptr);
  // Zero for w and h asks for the default size. Both are inputs as well as results, so the second
  // call below starts from w = 5000 and the height that the first call left.
  int a = 4, b = 3, w = 0, h = 0;
  if (std::string(want) == "1280x720") a = 16, b = 9;
  display_default_window_size(&w, &h, a, b);
  EXPECT_EQ(std::to_string(w) + "x" + std::to_string(h), want) << "usable " << u.w << "x" << u.h;
  // A given width is kept within the usable area.
  w = 5000;
  display_default_window_size(&w, &h, a, b);
  EXPECT_LE(h, u.h);
  EXPECT_LE(w, u.w);
}

TEST(DisplayXvfbChild, WindowModesRestoreTheGeometry) {
  if (!xvfb_child()) GTEST_SKIP() << "runs on the X server the parent starts";
  ASSERT_TRUE(sdl_host_init(kSdlInitVideo)) << sdl_host_error();
  SDL_Window* w = sdl_host_create_window("modes", 640, 480, kSdlWindowResizable);
  ASSERT_NE(w, nullptr) << sdl_host_error();
  sdl_window_set_position(w, 100, 80);
  // Window changes reach an X server asynchronously. Waiting here makes `before` the place where
  // the window really settled, which under a window manager need not be exactly 100, 80.
  sdl_window_sync(w);
  SdlWindowGeometry before;
  ASSERT_TRUE(sdl_window_geometry(w, &before));
  display_modes_reset();
  ASSERT_EQ(display_set_window_mode(w, 1), 0);
  EXPECT_EQ(display_window_mode(), 1);
  SdlWindowGeometry full;
  sdl_window_geometry(w, &full);
  SdlRect bounds;
  ASSERT_TRUE(sdl_display_bounds(0, &bounds));
  // The whole display, exactly: not shifted by the frame the window had.
  EXPECT_EQ(full.x, bounds.x);
  EXPECT_EQ(full.y, bounds.y);
  EXPECT_EQ(full.w, bounds.w);
  EXPECT_EQ(full.h, bounds.h);
  EXPECT_FALSE(full.bordered);
  EXPECT_FALSE(full.resizable);
  EXPECT_FALSE(sdl_cursor_visible());
  // A repeated request must succeed without saving the geometry again. Otherwise the full-screen
  // rectangle would replace the saved 640 x 480 one, and the return to mode 0 below would fail its
  // checks.
  EXPECT_EQ(display_set_window_mode(w, 1), 0);  // already there
  ASSERT_EQ(display_set_window_mode(w, 0), 0);
  SdlWindowGeometry after;
  sdl_window_geometry(w, &after);
  EXPECT_EQ(after.w, 640);
  EXPECT_EQ(after.h, 480);
  EXPECT_EQ(after.x, before.x);
  EXPECT_EQ(after.y, before.y);
  EXPECT_TRUE(after.bordered);
  EXPECT_TRUE(after.resizable);
  EXPECT_TRUE(sdl_cursor_visible());
  // Exclusive fullscreen at the desktop mode, and back.
  ASSERT_EQ(display_set_window_mode(w, 2), 0) << sdl_host_error();
  EXPECT_EQ(display_window_mode(), 2);
  EXPECT_TRUE(sdl_host_window_flags(w) & kSdlWindowFullscreen);
  ASSERT_EQ(display_set_window_mode(w, 0), 0);
  EXPECT_FALSE(sdl_host_window_flags(w) & kSdlWindowFullscreen);
  // The second round trip is held against the same `before`, so a small shift on each return would
  // show up here.
  sdl_window_geometry(w, &after);
  EXPECT_EQ(after.w, 640);
  EXPECT_EQ(after.h, 480);
  EXPECT_EQ(after.x, before.x);
  EXPECT_EQ(after.y, before.y);
  // An unknown mode and a null window are both refused with -1.
  EXPECT_EQ(display_set_window_mode(w, 3), -1);
  EXPECT_EQ(display_set_window_mode(nullptr, 1), -1);
  sdl_host_destroy_window(w);
}

TEST(DisplayXvfb, DefaultWindowSizeFollowsTheUsableHeight) {
  if (xvfb_child()) GTEST_SKIP() << "the parent runs this";
  const std::string missing = tw_test::xvfb_missing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  // 1040 usable lines with 4:3: k = 2, 640 x 480; 1400 with 16:9: k = 3, 1280 x 720.
  std::string out;
  setenv("TW_WANT", "640x480", 1);
  // Without a window manager nothing reserves screen space, so the usable height is the full 1040
  // lines of the screen given here.
  EXPECT_EQ(run_under_xvfb("DisplayXvfbChild.DefaultWindowSize", "1920x1040x24", &out), 0) << out;
  // Emptied so that a failure of the second run does not print the first run's output.
  out.clear();
  setenv("TW_WANT", "1280x720", 1);
  EXPECT_EQ(run_under_xvfb("DisplayXvfbChild.DefaultWindowSize", "2560x1400x24", &out), 0) << out;
  unsetenv("TW_WANT");
}

TEST(DisplayXvfb, WindowModesRoundTripUnderXvfb) {
  if (xvfb_child()) GTEST_SKIP() << "the parent runs this";
  const std::string missing = tw_test::xvfb_missing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  std::string out;
  // The child needs a process of its own because SDL picks its video driver at initialisation, and
  // this process may already run the offscreen one.
  EXPECT_EQ(run_under_xvfb("DisplayXvfbChild.WindowModesRestoreTheGeometry", "1280x1024x24", &out), 0) << out;
}

TEST(DisplayXvfb, FullscreenCoversTheScreenUnderAWindowManager) {
  if (xvfb_child()) GTEST_SKIP() << "the parent runs this";
  // With true the check covers the window manager as well as the X server. The returned text is
  // the reason for skipping, and an empty one means everything is installed.
  const std::string missing = tw_test::xvfb_missing(true);
  if (!missing.empty()) GTEST_SKIP() << missing;
  std::string out;
  // The same child test runs again, now with a frame around the window, so its checks of position,
  // size and border also cover what the manager adds and takes away.
  EXPECT_EQ(run_under_xvfb("DisplayXvfbChild.WindowModesRestoreTheGeometry", "1920x1080x24", &out, true), 0) << out;
}
