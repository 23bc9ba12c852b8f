// The native-wide present: the wide surface of the display buffer shown
// with the display aspect equals the software renderer's wide read-out
// scaled into the image rectangle, with the renderer drawing the whole
// surface or (fast mode) leaving its centre for the present to compose from
// VRAM; a missing surface is refused so that the host composes the frame.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "gl/gl_present.h"
#include "gl/gl_renderer.h"
#include "gl/gl_present_wide.h"
#include "gl/gl_rt.h"
#include "gl/gl_tiles.h"
#include "gl/render_pass_service.h"
#include "gl/gl_wide.h"
#include "gl/display_services.h"
#include "gpu/renderer.h"
#include "gl_harness.h"

namespace {

constexpr int kW = 426, kM = 53;      // 16:9 of a 320-pixel display
constexpr int kDw = 900, kDh = 480;   // drawable: 71:40 pillarboxes to 852 x 480 at x 24
constexpr uint16_t kBack = 0x0421, kCentre = 0x001F;

SDL_Window* gl_window(std::string* why) { return glt::presenting_window_plain(kDw, kDh, why); }

std::vector<uint8_t> g_shot;
void grab(int w, int h) { glt::grab_drawable(&g_shot, w, h, kDw, kDh); }

// A widened frame for the buffers at 0 and 320: a backdrop over the whole
// picture, geometry reaching into both margins, and a rectangle wholly
// inside the 4:3 centre (which the fast mode draws into VRAM only).
void scene(const RendererOps& o) {
  o.set_draw_area(0, 0, 319, 239);
  o.set_wide_size(kW, kM);
  for (int key : {320, 0}) {
    o.select_wide(key);
    o.wide_fill_rows(key, 0, 240, kBack);
    o.draw_rect_flat(key, 0, 320, 240, kBack);
    // In a batch of its own (a new drawing area ends the batch).
    o.draw_rect_flat(key + 120, 90, 60, 40, kCentre);
    o.set_draw_area(0, 0, 318, 239);
    o.set_draw_area(0, 0, 319, 239);
    o.draw_triangle_flat(key - 40, 20, key + 100, 30, key - 20, 120, 0x7C1F);
    o.draw_triangle_shaded(key + 250, 20, 0x001F, key + 370, 60, 0x03E0, key + 280, 200, 0x7C00);
    o.draw_rect_flat(key - 30, 150, 80, 20, 0x03FF);
  }
  o.deselect_wide();
}

std::vector<uint32_t> software_wide() {
  static std::vector<uint16_t> vram;
  vram.assign(1024 * 512, 0x1234);
  const RendererOps& o = *renderer_software_ops();
  o.set_scale(1);
  o.init(vram.data());
  scene(o);
  std::vector<uint32_t> out(static_cast<size_t>(kW) * 240);
  EXPECT_EQ(o.render_wide_display(out.data(), kW * 4, 0, 0, 240), kW * 240);
  o.set_wide_size(0, 0);
  return out;
}

// The source column (row) of an image column (row) under nearest
// filtering: the pixel centre's place in the source.
int source_of(int i, int image, int source) { return static_cast<int>((i + 0.5) * source / image); }

std::string compare(const std::vector<uint32_t>& want) {
  if (g_shot.empty()) return "no picture";
  int bad = 0;
  std::string first;
  for (int y = 0; y < kDh; ++y)
    for (int x = 0; x < kDw; ++x) {
      const uint8_t* p = &g_shot[(static_cast<size_t>(y) * kDw + x) * 3];
      const uint32_t got = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
      const bool inside = x >= 24 && x < 24 + 852;
      // The read-out widens 5-bit channels to 8 bits; the window shows
      // them as c << 3.
      const uint32_t expect =
          inside ? want[static_cast<size_t>(source_of(y, kDh, 240)) * kW + source_of(x - 24, 852, kW)] & 0xF8F8F8
                 : 0u;
      if (got != expect && ++bad <= 4)
        first += " (" + std::to_string(x) + "," + std::to_string(y) + ") " + std::to_string(got) + " vs " +
                 std::to_string(expect) + ";";
    }
  return bad ? std::to_string(bad) + " pixels differ:" + first : "";
}

TEST(PresentWide, WideSurfaceIsPresentedAsTheSoftwareWidePicture) {
  std::string why;
  if (!gl_window(&why)) GTEST_SKIP() << why;
  const std::vector<uint32_t> want = software_wide();
  present_set_shot_hook(grab);
  set_display_aspect(71, 40);
  static std::vector<uint16_t> cpu;
  for (int fast : {0, 1}) {
    SCOPED_TRACE(fast ? "fast: centre composed from VRAM" : "whole surface drawn");
    set_wide_fast(fast);
    cpu.assign(1024 * 512, 0x1234);
    const RendererOps* o = gl_get_ops_table();
    ASSERT_NE(o, nullptr);
    o->init(cpu.data());
    scene(*o);
    // In the fast mode the centre rectangle is not on the surface until the
    // present composes it.
    std::vector<uint32_t> surface(static_cast<size_t>(kW) * 240);
    ASSERT_EQ(o->render_wide_display(surface.data(), kW * 4, 0, 0, 240), kW * 240);
    const size_t centre = static_cast<size_t>(110) * kW + kM + 150;
    EXPECT_EQ((surface[centre] & 0xFFFFFF) == (want[centre] & 0xFFFFFF), fast == 0);

    g_shot.clear();
    invalidate_present();
    const PresentStats before = present_stats();
    EXPECT_EQ(present_wide_display_frame(0, 0, 240, 0), 1);
    const PresentStats after = present_stats();
    EXPECT_EQ(after.presents, before.presents + 1);
    EXPECT_EQ(after.last_path, 1);
    EXPECT_EQ(after.image.x, 24);
    EXPECT_EQ(after.image.w, 852);
    EXPECT_EQ(after.image.h, 480);
    EXPECT_EQ(compare(want), "");
  }
  set_wide_fast(0);
  present_set_shot_hook(nullptr);
}

TEST(PresentWide, UnchangedWideFrameIsSkippedAndMissingSurfacesAreRefused) {
  std::string why;
  if (!gl_window(&why)) GTEST_SKIP() << why;
  set_display_aspect(16, 9);
  static std::vector<uint16_t> cpu(1024 * 512, 0x1234);
  const RendererOps* o = gl_get_ops_table();
  ASSERT_NE(o, nullptr);
  o->init(cpu.data());
  scene(*o);
  invalidate_present();
  for (int i = 0; i < 8; ++i) ASSERT_EQ(present_wide_display_frame(320, 0, 240, 1), 1);
  // Nothing drawn since: the ninth present is skipped, yet still handled.
  const PresentStats before = present_stats();
  EXPECT_EQ(present_wide_display_frame(320, 0, 240, 1), 1);
  EXPECT_EQ(present_stats().skipped, before.skipped + 1);
  EXPECT_EQ(present_stats().presents, before.presents);
  // A draw on the shown lines presents again, also one that lands in a
  // margin only (outside every VRAM column of the display).
  o->draw_rect_flat(10, 200, 4, 4, 0x7FFF);
  EXPECT_EQ(present_wide_display_frame(320, 0, 240, 1), 1);
  EXPECT_EQ(present_stats().presents, before.presents + 1);
  EXPECT_EQ(present_wide_display_frame(320, 0, 240, 1), 1);
  EXPECT_EQ(present_stats().presents, before.presents + 1);
  o->set_draw_area(320, 0, 639, 239);
  o->select_wide(320);
  o->draw_rect_flat(320 - 40, 100, 20, 20, 0x7FFF);
  o->deselect_wide();
  EXPECT_EQ(present_wide_display_frame(320, 0, 240, 1), 1);
  EXPECT_EQ(present_stats().presents, before.presents + 2);

  // No surface owned by that x, then no wide width at all: refused, and
  // nothing is presented.
  const uint64_t presents = present_stats().presents;
  EXPECT_EQ(present_wide_display_frame(640, 0, 240, 1), 0);
  o->set_wide_size(0, 0);
  EXPECT_EQ(present_wide_display_frame(0, 0, 240, 1), 0);
  EXPECT_EQ(present_wide_display_frame(320, 0, 240, 1), 0);
  EXPECT_EQ(present_stats().presents, presents);
}

// With the render thread running the present is queued and shows the same
// picture; a buffer without a surface is refused before anything is queued.
TEST(PresentWide, RenderThreadPresentsTheQueuedWideFrame) {
  std::string why;
  if (!gl_window(&why)) GTEST_SKIP() << why;
  const std::vector<uint32_t> want = software_wide();
  set_display_aspect(71, 40);
  static std::vector<uint16_t> cpu;
  cpu.assign(1024 * 512, 0x1234);
  gl_get_ops_table()->init(cpu.data());
  invalidate_present();
  ASSERT_EQ(gl_render_thread_start(1), 1);
  const RendererOps* o = gl_get_ops_table();
  scene(*o);
  g_shot.clear();
  EXPECT_EQ(present_wide_display_frame(0, 0, 240, 0), 1);
  EXPECT_EQ(present_wide_display_frame(640, 0, 240, 0), 0);
  gl_render_thread_frame_end();
  gl_sync_for_read("test");
  EXPECT_EQ(present_stats().last_path, 1);
  grab(kDw, kDh);  // the drawable as the render thread left it
  EXPECT_EQ(compare(want), "");
  gl_stop_render_thread();
}

// The render-pass services: the wide surface of an owner, and the pass
// rectangle's colour and native words read into buffers that grow.
TEST(PresentWide, PassServicesFindSurfacesAndReadThePassRectangle) {
  std::string why;
  if (!gl_window(&why)) GTEST_SKIP() << why;
  static std::vector<uint16_t> cpu;
  cpu.assign(1024 * 512, 0x1234);
  const RendererOps* o = gl_get_ops_table();
  o->init(cpu.data());
  scene(*o);
  EXPECT_NE(present_find_wide_surface(320), 0u);
  EXPECT_NE(present_find_wide_surface(0), present_find_wide_surface(320));
  EXPECT_EQ(present_find_wide_surface(640), 0u);

  uint8_t* rgba = nullptr;
  uint16_t* words = nullptr;
  size_t rgba_cap = 0, words_cap = 0;
  render_pass_begin(100, 80, 120, 60);  // crosses the centre rectangle's edge
  ASSERT_TRUE(gl_read_back_pass_rect(&rgba, &rgba_cap, &words, &words_cap));
  EXPECT_EQ(rgba_cap, 120u * 60u * 4u);
  EXPECT_EQ(words_cap, 120u * 60u * 2u);
  std::vector<uint16_t> vram(1024 * 512);
  gl_read_back_vram(vram.data());
  int bad = 0;
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 120; ++x) {
      const uint16_t w = vram[static_cast<size_t>(y + 80) * 1024 + x + 100];
      const uint8_t* c = rgba + (static_cast<size_t>(y) * 120 + x) * 4;
      if (words[y * 120 + x] != w || c[0] != ((w & 31) << 3) || c[1] != (((w >> 5) & 31) << 3) ||
          c[2] != (((w >> 10) & 31) << 3))
        ++bad;
    }
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(words[(110 - 80) * 120 + (150 - 100)], kCentre);
  render_pass_end();
  render_pass_begin(0, 0, 0, 0);  // an empty pass reads nothing
  EXPECT_FALSE(gl_read_back_pass_rect(&rgba, &rgba_cap, &words, &words_cap));
  render_pass_end();
  std::free(rgba);
  std::free(words);
  o->set_wide_size(0, 0);
  EXPECT_EQ(present_find_wide_surface(0), 0u);
}

// Windowed mode at 3x (the GPU limit lowered to 2048): the fast mode's
// centre comes from the display's high-resolution window, and the presented
// wide picture equals the whole VRAM's at 3x.
TEST(PresentWide, WindowedFastCentreComesFromTheWindow) {
  std::string why;
  SDL_Window* w = gl_window(&why);
  if (!w) GTEST_SKIP() << why;
  present_set_shot_hook(grab);
  set_display_aspect(71, 40);
  set_wide_fast(1);
  static std::vector<uint16_t> cpu;
  std::vector<uint8_t> shots[2];
  for (int windowed : {0, 1}) {
    if (const RendererOps* o = gl_get_ops_table()) o->init(nullptr);
    gl_shutdown();
    if (windowed) setenv("PSX_GL_MAX_DIM", "2048", 1);
    gl_set_requested_scale(3);
    ASSERT_TRUE(gl_init(w));
    unsetenv("PSX_GL_MAX_DIM");
    ASSERT_EQ(gl_scale_info().windowed, windowed);
    cpu.assign(1024 * 512, 0x1234);
    const RendererOps* o = gl_get_ops_table();
    o->init(cpu.data());
    // The window exists before the frame is drawn (a first frame's window
    // is seeded from the 1x picture).
    if (windowed) ASSERT_NE(present_hires_window_for(0, 320), nullptr);
    scene(*o);
    g_shot.clear();
    invalidate_present();
    ASSERT_TRUE(present_wide_display_frame(0, 0, 240, 0));
    shots[windowed] = g_shot;
    o->set_wide_size(0, 0);
  }
  ASSERT_FALSE(shots[0].empty());
  EXPECT_TRUE(shots[0] == shots[1]);
  // Back to the window's 1x pipeline for the other tests.
  if (const RendererOps* o = gl_get_ops_table()) o->init(nullptr);
  gl_shutdown();
  gl_set_requested_scale(1);
  ASSERT_TRUE(gl_init(w));
  set_wide_fast(0);
  set_display_aspect(4, 3);
  present_set_shot_hook(nullptr);
}

}  // namespace
