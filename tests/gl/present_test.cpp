// The OpenGL presenter: where the picture lands in the drawable (output
// aspect, fill screen, short frames, crop) and what it shows, read back from
// a hidden window's framebuffer before the swap.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "gl/display_services.h"
#include "gl/gl_coherence.h"
#include "gl/gl_present.h"
#include "gl/gl_renderer.h"
#include "gl/gl_settings.h"
#include "core/host_frame.h"
#include "diag/timing_ring.h"
#include "gpu/renderer.h"
#include "platform/sdl/sdl_gl.h"
#include "platform/sdl/sdl_host.h"

namespace {

struct EnvCase {
  const char* output_aspect;  // null: unset
  bool fill;
};

void set_env(const EnvCase& e) {
  if (e.output_aspect)
    setenv("PS1_VORLUNE_OUTPUT_ASPECT", e.output_aspect, 1);
  else
    unsetenv("PS1_VORLUNE_OUTPUT_ASPECT");
  if (e.fill)
    setenv("PS1_VORLUNE_FILL_SCREEN", "1", 1);
  else
    unsetenv("PS1_VORLUNE_FILL_SCREEN");
}

std::string rect(const PresentRect& r) {
  return std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.w) + "," + std::to_string(r.h);
}

}  // namespace

TEST(PresentPlacement, OutputAspectAndFillScreenRules) {
  struct Case {
    int W, H, fixed, num, den;  // drawable, rule, display aspect
    EnvCase env;
    const char* want;
  };
  const Case cases[] = {
      // 4:3 pillarboxed into 16:9, letterboxed into a portrait drawable.
      {1920, 1080, 1, 4, 3, {nullptr, false}, "240,0,1440,1080"},
      {1080, 1920, 1, 4, 3, {nullptr, false}, "0,555,1080,810"},
      // The override: 16:9 fills a 16:9 drawable, 21:9 truncates (822 lines).
      {1920, 1080, 1, 4, 3, {"16:9", false}, "0,0,1920,1080"},
      {1920, 1080, 1, 4, 3, {"21:9", false}, "0,129,1920,822"},
      // Other values are ignored: 4:3 under the fixed rule, the display
      // aspect under the display rule.
      {1920, 1080, 1, 16, 9, {"32:9", false}, "240,0,1440,1080"},
      {1920, 1080, 0, 16, 9, {"32:9", false}, "0,0,1920,1080"},
      // Display aspect 16:9 letterboxed into 4:3; a bad term means 4:3.
      {640, 480, 0, 16, 9, {nullptr, false}, "0,60,640,360"},
      {640, 480, 0, 0, 9, {nullptr, false}, "0,0,640,480"},
      // Stretched: fill screen takes the whole drawable whatever the rule.
      {1920, 1080, 1, 4, 3, {nullptr, true}, "0,0,1920,1080"},
      {1000, 1000, 0, 16, 9, {"21:9", true}, "0,0,1000,1000"},
      // Integer arithmetic: 4:3 into 1366 x 768 gives 1024 (768·4/3) wide.
      {1366, 768, 1, 4, 3, {nullptr, false}, "171,0,1024,768"},
      // An empty drawable shows nothing.
      {0, 480, 1, 4, 3, {nullptr, false}, "0,0,0,0"},
  };
  for (const Case& c : cases) {
    set_env(c.env);
    set_display_aspect(c.num, c.den);
    EXPECT_EQ(rect(present_image_rect(c.W, c.H, c.fixed)), c.want)
        << c.W << "x" << c.H << " fixed=" << c.fixed << " " << c.num << ":" << c.den << " "
        << (c.env.output_aspect ? c.env.output_aspect : "-") << (c.env.fill ? " fill" : "");
  }
  set_env({nullptr, false});
  set_display_aspect(4, 3);
  // A caller-given aspect (a side-by-side pair) with the same override.
  int x = -1, y = -1, w = -1, h = -1;
  EXPECT_EQ(present_fit_output_aspect(1920, 1080, 8, 3, &x, &y, &w, &h), 720);
  EXPECT_EQ(rect(PresentRect{x, y, w, h}), "0,180,1920,720");
}

namespace {

// A 320 x 240 hidden window with the pipeline at scale 1; null when this
// machine has no OpenGL 3.3.
SDL_Window* gl_window(std::string* why) {
  static SDL_Window* window = nullptr;
  static bool tried = false;
  if (!tried) {
    tried = true;
    if (!std::getenv("SDL_VIDEODRIVER")) setenv("SDL_VIDEODRIVER", "offscreen", 1);
    window = sdl_gl_open_hidden_window(320, 240);
    if (window) {
      gl_set_requested_scale(1);
      if (!gl_init(window)) {
        sdl_host_destroy_window(window);
        window = nullptr;
        *why = "gl_init failed on this driver";
      }
    } else {
      *why = std::string("no GL-capable video driver: ") + sdl_host_error();
    }
  }
  return window;
}

std::vector<uint8_t> g_shot;
int g_shot_w = 0, g_shot_h = 0;
void grab(int w, int h) {
  g_shot.assign(static_cast<size_t>(w) * h * 3, 0);
  g_shot_w = w;
  g_shot_h = h;
  if (!gl_read_drawable_rgb(g_shot.data(), w, h)) g_shot.clear();
}

uint32_t at(int x, int y) {
  const uint8_t* p = &g_shot[(static_cast<size_t>(y) * g_shot_w + x) * 3];
  return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

}  // namespace

TEST(PresentGl, DisplayAreaAndCpuFramesInTheWindow) {
  std::string why;
  if (!gl_window(&why)) GTEST_SKIP() << why;
  set_env({nullptr, false});
  present_set_shot_hook(grab);

  // VRAM with a pattern; the display area starts at (64, 16).
  static std::vector<uint16_t> vram(1024 * 512);
  for (int y = 0; y < 512; ++y)
    for (int x = 0; x < 1024; ++x) vram[y * 1024 + x] = static_cast<uint16_t>((x * 37 + y * 101) & 0x7FFF);
  const RendererOps* ops = gl_get_ops_table();
  ASSERT_NE(ops, nullptr);
  ops->init(vram.data());
  const uint64_t before = present_stats().presents;
  present_display_frame(64, 16, 320, 240, 0, 1);
  ASSERT_EQ(g_shot_w, 320);
  ASSERT_EQ(g_shot.size(), 320u * 240u * 3u);
  int bad = 0, first = -1;
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x) {
      const uint16_t p = vram[(y + 16) * 1024 + x + 64];
      const uint32_t want = uint32_t((p & 31) << 3) << 16 | uint32_t(((p >> 5) & 31) << 3) << 8 | ((p >> 10) & 31) << 3;
      if (at(x, y) != want && bad++ == 0) first = y * 320 + x;
    }
  EXPECT_EQ(bad, 0) << "first at x=" << first % 320 << " y=" << first / 320;
  PresentStats s = present_stats();
  EXPECT_EQ(s.presents, before + 1);
  EXPECT_EQ(s.last_path, 0);

  // A CPU frame of 160 lines keeps 160/240 of the height, centred; a crop
  // of 200 of 320 columns shows those columns over 200/320 of the width.
  std::vector<uint32_t> px(320 * 160);
  for (int y = 0; y < 160; ++y)
    for (int x = 0; x < 320; ++x) px[y * 320 + x] = 0xFF000000u | (x < 200 ? 0x00FF00u : 0x0000FFu) | (y << 16);
  present(px.data(), 320, 160, 0, 1, 200);
  s = present_stats();
  EXPECT_EQ(s.last_path, 2);
  EXPECT_EQ(rect(s.image), "0,40,200,160");
  EXPECT_EQ(at(100, 39), 0u);          // above: black
  EXPECT_EQ(at(100, 200), 0u);         // below: black
  EXPECT_EQ(at(250, 100), 0u);         // right of the crop: black
  EXPECT_EQ(at(0, 40), 0x00FF00u);     // first line, first column
  EXPECT_EQ(at(199, 199), 0x9FFF00u);  // last line (159), last cropped column
  EXPECT_EQ(at(150, 120), 0x50FF00u);  // line 80

  // Blank: the whole drawable black.
  present_blank();
  EXPECT_EQ(present_stats().last_path, 3);
  EXPECT_EQ(at(100, 100), 0u);
  present_set_shot_hook(nullptr);
}

TEST(PresentPlacement, OverlayScaleFollowsTheDrawableHeight) {
  struct Case {
    int W, H, w, h;
    const char* osd;
    const char* toast;
  };
  // k = clamp(H / 480, 1, 8), margin 8k.
  const Case cases[] = {
      {640, 480, 100, 20, "8,8,100,20", "532,230,100,20"},
      {320, 240, 100, 20, "8,8,100,20", "212,110,100,20"},         // k stays 1 below 480 lines
      {3840, 2160, 100, 20, "32,32,400,80", "3408,1040,400,80"},   // 2160 / 480 = 4
      {7680, 4320, 100, 20, "64,64,800,160", "6816,2080,800,160"},  // 9 limited to 8
      {100, 16, 100, 20, "8,8,100,20", "8,8,100,20"},              // too big: the margin
  };
  for (const Case& c : cases) {
    const OverlayPlace o = present_osd_place(c.W, c.H, c.w, c.h);
    const OverlayPlace t = present_toast_place(c.W, c.H, c.w, c.h);
    EXPECT_EQ(rect(PresentRect{o.x, o.y, o.w, o.h}), c.osd) << c.W << "x" << c.H;
    EXPECT_EQ(rect(PresentRect{t.x, t.y, t.w, t.h}), c.toast) << c.W << "x" << c.H;
  }
}

TEST(PresentGl, OverlayReplacesThePixelsAndIsSqueezedAtTheEdge) {
  std::string why;
  if (!gl_window(&why)) GTEST_SKIP() << why;
  present_set_shot_hook(nullptr);
  present_blank();
  // A 4 x 2 image: left half red, right half blue, half transparent alpha
  // (an overlay replaces, it does not blend).
  const uint32_t img[8] = {0x80FF0000u, 0x80FF0000u, 0x800000FFu, 0x800000FFu,
                           0x80FF0000u, 0x80FF0000u, 0x800000FFu, 0x800000FFu};
  present_draw_overlay_image(img, 4, 2, 40, 20, 10, 10, 320, 240);  // inside
  present_draw_overlay_image(img, 4, 2, 40, 20, 300, 100, 320, 240);  // 20 of 40 columns fit
  g_shot.assign(320 * 240 * 3, 0);
  g_shot_w = 320;
  g_shot_h = 240;
  ASSERT_TRUE(gl_read_drawable_rgb(g_shot.data(), 320, 240));
  EXPECT_EQ(at(10, 10), 0xFF0000u);
  EXPECT_EQ(at(29, 29), 0xFF0000u);
  EXPECT_EQ(at(30, 10), 0x0000FFu);
  EXPECT_EQ(at(49, 29), 0x0000FFu);
  EXPECT_EQ(at(50, 10), 0u);
  EXPECT_EQ(at(9, 10), 0u);
  EXPECT_EQ(at(10, 30), 0u);
  // Squeezed: the whole image in 20 columns, so blue starts at 310.
  EXPECT_EQ(at(300, 100), 0xFF0000u);
  EXPECT_EQ(at(309, 100), 0xFF0000u);
  EXPECT_EQ(at(310, 100), 0x0000FFu);
  EXPECT_EQ(at(319, 119), 0x0000FFu);
}

// The duplicate-frame rule: an unchanged display area is not presented
// again; a draw or upload into it, the host's own images or
// invalidate_present (eight presents) bring the presents back.
TEST(PresentGl, UnchangedDisplayAreaIsSkippedUntilSomethingChanges) {
  std::string why;
  if (!gl_window(&why)) GTEST_SKIP() << why;
  present_set_shot_hook(nullptr);
  present_set_host_busy(0);
  static std::vector<uint16_t> vram(1024 * 512, 0x1234);
  const RendererOps* ops = gl_get_ops_table();
  ASSERT_NE(ops, nullptr);
  ops->init(vram.data());
  invalidate_present();
  for (int i = 0; i < 8; ++i) present_display_frame(0, 0, 320, 240, 0, 1);
  struct Step {
    const char* what;
    std::function<void()> change;
    bool presented;
  };
  const uint16_t word = 0x7C1F;
  const Step steps[] = {
      {"nothing changed", [] {}, false},
      {"fill inside the area", [&] { ops->fill_rect(300, 230, 16, 16, 0x03E0); }, true},
      {"nothing changed again", [] {}, false},
      {"fill outside the area", [&] { ops->fill_rect(640, 0, 64, 64, 0x03E0); }, false},
      {"upload of one word inside", [&] { ops->upload(5, 200, 1, 1, &word); }, true},
      {"the host shows an overlay", [] { present_set_host_busy(1); }, true},
      {"the overlay is gone", [] { present_set_host_busy(0); }, false},
      {"another display area", [] {}, true},
  };
  int x = 0;
  for (const Step& st : steps) {
    st.change();
    if (std::string(st.what) == "another display area") x = 16;
    const PresentStats before = present_stats();
    present_display_frame(x, 0, 320, 240, 0, 1);
    const PresentStats after = present_stats();
    EXPECT_EQ(after.presents - before.presents, st.presented ? 1u : 0u) << st.what;
    EXPECT_EQ(after.skipped - before.skipped, st.presented ? 0u : 1u) << st.what;
  }
  // A resized drawable is drawn again.
  SDL_Window* window = gl_window(&why);
  ASSERT_TRUE(sdl_host_set_window_size(window, 400, 300));
  PresentStats before_resize = present_stats();
  present_display_frame(x, 0, 320, 240, 0, 1);
  EXPECT_EQ(present_stats().presents - before_resize.presents, 1u) << "resized";
  ASSERT_TRUE(sdl_host_set_window_size(window, 320, 240));
  present_display_frame(x, 0, 320, 240, 0, 1);
  // invalidate_present: eight presents of an unchanged picture, then skips.
  invalidate_present();
  const PresentStats before = present_stats();
  for (int i = 0; i < 10; ++i) present_display_frame(x, 0, 320, 240, 0, 1);
  EXPECT_EQ(present_stats().presents - before.presents, 8u);
  EXPECT_EQ(present_stats().skipped - before.skipped, 2u);
}

// The display area of a scaled VRAM surface shrunk into a window of its
// native size (area resolve above 1.25x) still shows each native pixel.
TEST(PresentGl, ScaledSurfacesResolveToTheNativePixels) {
  std::string why;
  SDL_Window* window = gl_window(&why);
  if (!window) GTEST_SKIP() << why;
  present_set_shot_hook(grab);
  static std::vector<uint16_t> vram(1024 * 512);
  for (int y = 0; y < 512; ++y)
    for (int x = 0; x < 1024; ++x) vram[y * 1024 + x] = static_cast<uint16_t>((x * 53 + y * 7) & 0x7FFF);
  for (const int scale : {2, 3}) {
    gl_set_requested_scale(scale);
    ASSERT_EQ(gl_init(window), 1);
    ASSERT_EQ(gl_scale_info().vram_scale, scale);
    gl_get_ops_table()->init(vram.data());
    present_display_frame(0, 0, 320, 240, 0, 1);
    ASSERT_EQ(g_shot.size(), 320u * 240u * 3u);
    int bad = 0;
    for (int y = 0; y < 240; ++y)
      for (int x = 0; x < 320; ++x) {
        const uint16_t p = vram[y * 1024 + x];
        const uint32_t want =
            uint32_t((p & 31) << 3) << 16 | uint32_t(((p >> 5) & 31) << 3) << 8 | ((p >> 10) & 31) << 3;
        if (at(x, y) != want) ++bad;
      }
    EXPECT_EQ(bad, 0) << "scale " << scale;
  }
  gl_get_ops_table()->init(nullptr);
  gl_set_requested_scale(1);
  ASSERT_EQ(gl_init(window), 1);
  present_set_shot_hook(nullptr);
}

namespace {

int luma(uint32_t c) { return (299 * int(c >> 16 & 0xFF) + 587 * int(c >> 8 & 0xFF) + 114 * int(c & 0xFF)) / 1000; }

// Pixels of row y that are neither black nor white.
int intermediate_in_row(int y) {
  int n = 0;
  for (int x = 0; x < g_shot_w; ++x) {
    const uint32_t c = at(x, y);
    n += c != 0 && c != 0xFFFFFFu;
  }
  return n;
}

}  // namespace

// The renderer's presentation settings reach the pictures: post gamma and
// scanlines over display frames and CPU frames, the FMV filter on smoothed
// CPU frames, chroma smoothing of 24-bit frames.
TEST(PresentGl, PresentationSettingsShapeThePicture) {
  std::string why;
  if (!gl_window(&why)) GTEST_SKIP() << why;
  set_env({nullptr, false});
  present_set_shot_hook(grab);
  static std::vector<uint16_t> vram(1024 * 512, 0x2108);  // grey 8/31
  gl_get_ops_table()->init(vram.data());

  present_display_frame(0, 0, 320, 240, 0, 1);
  const int plain = int(at(100, 100) & 0xFF);
  set_post_gamma(2.0f);
  present_display_frame(0, 0, 320, 240, 0, 1);  // the gamma change forces a present
  const int brighter = int(at(100, 100) & 0xFF);
  EXPECT_NEAR(brighter, 255.0 * std::sqrt(plain / 255.0), 3.0) << plain;
  set_post_gamma(1.0f);

  // Scanlines over an 80 x 60 CPU frame filling the window at 4 rows per
  // line: two rows of each line lit alike, the other two darker alike.
  set_env({nullptr, true});
  std::vector<uint32_t> grey(80 * 60, 0xFF808080u);
  set_scanlines(1, 1.0f);
  present(grey.data(), 80, 60, 0, 1, 0);
  EXPECT_EQ(at(40, 0), at(40, 1));
  EXPECT_EQ(at(40, 2), at(40, 3));
  EXPECT_GT(std::abs(int(at(40, 0) & 0xFF) - int(at(40, 2) & 0xFF)), 40);
  EXPECT_EQ(at(40, 0), at(40, 4));
  set_scanlines(0, 0.5f);
  present(grey.data(), 80, 60, 0, 1, 0);
  EXPECT_EQ(at(40, 0), at(40, 1));

  // FMV filter over black and white columns enlarged 80 times: nearest
  // keeps hard edges; bilinear, sharp bilinear and bicubic blend them, sharp
  // bilinear only over a few pixels; nothing without smoothing.
  std::vector<uint32_t> cols(4 * 3);
  for (int i = 0; i < 12; ++i) cols[i] = (i % 4) & 1 ? 0xFFFFFFFFu : 0xFF000000u;
  struct Case {
    int filter, smoothing, min_soft, max_soft;
  } cases[] = {{0, 1, 0, 0}, {1, 0, 0, 0}, {1, 1, 100, 320}, {2, 1, 2, 40}, {3, 1, 100, 320}};
  for (const Case& c : cases) {
    set_fmv_filter(c.filter);
    present(cols.data(), 4, 3, c.smoothing, 1, 0);
    const int soft = intermediate_in_row(120);
    EXPECT_GE(soft, c.min_soft) << "filter " << c.filter << " smoothing " << c.smoothing;
    EXPECT_LE(soft, c.max_soft) << "filter " << c.filter << " smoothing " << c.smoothing;
  }
  set_fmv_filter(0);
  set_env({nullptr, false});

  // Chroma smoothing: only for a 24-bit frame with the setting on; the
  // colour of red and blue columns mixes, the brightness stays.
  std::vector<uint32_t> rb(320 * 240);
  for (int i = 0; i < 320 * 240; ++i) rb[i] = (i % 320) & 1 ? 0xFF0000FFu : 0xFFFF0000u;
  const uint64_t chroma_before = fmv_chroma_stats();
  fmv_chroma(1);
  present_d24(0);
  present(rb.data(), 320, 240, 0, 1, 0);
  EXPECT_EQ(at(100, 100), 0xFF0000u);
  EXPECT_EQ(fmv_chroma_stats(), chroma_before);
  present_d24(1);
  present(rb.data(), 320, 240, 0, 1, 0);
  EXPECT_EQ(fmv_chroma_stats(), chroma_before + 1);
  const uint32_t red_col = at(100, 100);
  EXPECT_GT(int(red_col & 0xFF), 40) << std::hex << red_col;  // blue mixed in
  EXPECT_NEAR(luma(red_col), luma(0xFF0000u), 4) << std::hex << red_col;
  fmv_chroma(0);
  present_d24(0);
  present_set_shot_hook(nullptr);
}

// A CPU upload that wraps past the right and bottom edges is marked in four
// pieces; one inside VRAM in one; nothing for an empty size.
TEST(PresentGl, WrappedUploadsAreMarkedInPieces) {
  std::string why;
  if (!gl_window(&why)) GTEST_SKIP() << why;
  static std::vector<uint16_t> vram(1024 * 512, 0);
  gl_get_ops_table()->init(vram.data());
  struct Case {
    int x, y, w, h;
    std::vector<int> want;  // x0, y0, x1, y1 of each piece
  } cases[] = {
      {1000, 500, 100, 30, {1000, 500, 1023, 511, 0, 500, 75, 511, 1000, 0, 1023, 17, 0, 0, 75, 17}},
      {2048 + 10, 512 + 20, 30, 40, {10, 20, 39, 59}},
      {-24, 0, 40, 8, {1000, 0, 1023, 7, 0, 0, 15, 7}},
      // Limited to 1024 x 512 from (904, 392): the pieces merge into two
      // whole-width bands that cover VRAM.
      {5000, 5000, 4000, 4000, {0, 392, 1023, 511, 0, 0, 1023, 391}},
      {10, 10, 0, 5, {}},
      {10, 10, 5, -1, {}},
  };
  for (const Case& c : cases) {
    gl_flush_pending_uploads();
    present_mark_upload_wrapped(c.x, c.y, c.w, c.h);
    int rects[64] = {};
    const int n = gl_pending_uploads(rects, 16);
    EXPECT_EQ(std::vector<int>(rects, rects + 4 * n), c.want) << c.x << "," << c.y << " " << c.w << "x" << c.h;
  }
  gl_flush_pending_uploads();
}

TEST(PresentThreadJson, StatsOfAThreadThatNeverRan) {
  char buf[512];
  const int n = present_thread_stats_json(buf, sizeof buf);
  const std::string want =
      "\"present_thread\":{\"active\":0,\"slots\":0,\"submits\":0,\"presents\":0,\"waits\":0,\"wait_ms\":0.000,"
      "\"swap_ms_avg\":0.000,\"swap_ms_max\":0.000,\"queued_high\":0}";
  EXPECT_EQ(buf, want);
  EXPECT_EQ(n, static_cast<int>(want.size()));
  char small[8];
  EXPECT_EQ(present_thread_stats_json(small, sizeof small), n);  // cut, and says how much was wanted
  EXPECT_STREQ(small, "\"presen");
  EXPECT_FALSE(present_thread_is_active());
}

TEST(PresentGl, PresentsFeedThePresentImageRing) {
  std::string why;
  if (!gl_window(&why)) GTEST_SKIP() << why;
  set_env({nullptr, false});
  // A CPU frame: left half red, right half blue, shown over the whole
  // 320 x 240 window; its thumbnail is 160 x 120 and keeps the halves.
  std::vector<uint32_t> px(320 * 240);
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x) px[y * 320 + x] = x < 160 ? 0xFF0000u : 0x0000FFu;
  int seq_before = 0, unused = 0;
  present_image_ring_sequence_range(&unused, &seq_before);
  host_frame_number = 4242;
  present(px.data(), 320, 240, 0, 1, 0);
  int oldest = 0, newest = 0;
  ASSERT_EQ(present_image_ring_sequence_range(&oldest, &newest), seq_before + 1);
  uint8_t* rgb = nullptr;
  uint32_t w = 0, h = 0;
  int frame = -1;
  ASSERT_EQ(present_image_ring_get_by_sequence(newest, &rgb, &w, &h, &frame), 1);
  EXPECT_EQ(frame, 4242);
  EXPECT_EQ(w, 160u);
  EXPECT_EQ(h, 120u);
  auto pix = [&](int x, int y) {
    const uint8_t* q = rgb + (static_cast<size_t>(y) * w + x) * 3;
    return uint32_t(q[0]) << 16 | uint32_t(q[1]) << 8 | q[2];
  };
  EXPECT_EQ(pix(10, 5), 0xF80000u);
  EXPECT_EQ(pix(78, 115), 0xF80000u);
  EXPECT_EQ(pix(81, 5), 0x0000F8u);
  EXPECT_EQ(pix(159, 119), 0x0000F8u);
  std::free(rgb);

  // A blank present adds nothing; a frozen ring takes nothing.
  present_blank();
  present_image_ring_freeze(1);
  present(px.data(), 320, 240, 0, 1, 0);
  present_image_ring_freeze(0);
  present_image_ring_sequence_range(&oldest, &newest);
  EXPECT_EQ(newest, seq_before + 1);
  // The next frame goes in under its own frame number.
  host_frame_number = 4243;
  present(px.data(), 320, 240, 0, 1, 0);
  int lo = 0, hi = 0, count = 0;
  present_image_ring_frame_range(&lo, &hi, &count);
  EXPECT_EQ(hi, 4243);
  host_frame_number = 0;
}
