// The present path's records and hand-overs around the picture: the depth
// source a generated frame warps, the capture that replaces the swap while
// the render thread captures a frame, the native-wide centre's stencil, and
// the stereo pair and XR mirror of the render-pass service.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "gl/display_services.h"
#include "gl/framegen_control.h"
#include "gl/gl_internal.h"
#include "gl/gl_present.h"
#include "gl/gl_present_wide.h"
#include "gl/gl_renderer.h"
#include "gl/gl_scale_switch.h"
#include "gl/gl_wide.h"
#include "gl/gl_tiles.h"
#include "gl/render_pass_service.h"
#include "core/sched.h"
#include "gpu/renderer.h"
#include "platform/sdl/sdl_gl.h"
#include "platform/sdl/sdl_host.h"

namespace {

// Presents of the published pair as the stereo service counts them.
uint64_t stereo_presents_counted() {
  StereoDiag d{};
  stereo_diag(&d);
  return d.presents;
}

// A 320 x 240 hidden window with the pipeline at `scale` (PSX_GL_MAX_DIM
// for the run when max_dim is set); null (and why) without OpenGL 3.3.
SDL_Window* start(int scale, std::string* why, const char* max_dim = nullptr) {
  static SDL_Window* window = nullptr;
  if (!window) {
    if (!std::getenv("SDL_VIDEODRIVER")) setenv("SDL_VIDEODRIVER", "offscreen", 1);
    window = sdl_gl_open_hidden_window(320, 240);
    if (!window) {
      *why = std::string("no GL-capable video driver: ") + sdl_host_error();
      return nullptr;
    }
  }
  if (const RendererOps* o = gl_get_ops_table()) o->init(nullptr);
  gl_shutdown();
  if (max_dim) setenv("PSX_GL_MAX_DIM", max_dim, 1);
  gl_set_requested_scale(scale);
  const int ok = gl_init(window);
  unsetenv("PSX_GL_MAX_DIM");
  if (!ok) {
    *why = "gl_init failed on this driver";
    return nullptr;
  }
  return window;
}

std::vector<uint16_t>& pattern() {
  static std::vector<uint16_t> vram(1024 * 512);
  for (int y = 0; y < 512; ++y)
    for (int x = 0; x < 1024; ++x) vram[y * 1024 + x] = static_cast<uint16_t>((x * 37 + y * 101) & 0x7FFF);
  return vram;
}

}  // namespace

// A display present records where its depth lies: the renderbuffer of the
// surface it was read from and the area in that surface's pixels, only
// while frame generation warps by depth.
TEST(PresentDepthSource, DisplayPresentRecordsItsSurfaceAndArea) {
  std::string why;
  if (!start(2, &why)) GTEST_SKIP() << why;
  gl_get_ops_table()->init(pattern().data());
  frame_generation(0);
  invalidate_present();
  present_display_frame(64, 16, 320, 240, 0, 0);
  EXPECT_FALSE(present_depth_source().valid) << "no frame generation, no record";

  frame_generation(1);
  frame_generation_method(1);
  invalidate_present();
  present_display_frame(64, 16, 320, 240, 0, 0);
  PresentDepthSource d = present_depth_source();
  ASSERT_TRUE(d.valid);
  EXPECT_EQ(d.depth_rb, glr::g.vram_target_rb);
  EXPECT_EQ(d.tex_w, 2048);
  EXPECT_EQ(d.tex_h, 1024);
  EXPECT_EQ(d.x0, 128);
  EXPECT_EQ(d.y0, 32);
  EXPECT_EQ(d.x1, 768);
  EXPECT_EQ(d.y1, 512);
  EXPECT_FALSE(d.wide);

  // Method 0 replays primitives and needs no depth.
  frame_generation_method(0);
  invalidate_present();
  present_display_frame(64, 16, 320, 240, 0, 0);
  EXPECT_FALSE(present_depth_source().valid);

  // In high-resolution-window mode the tile is the source: its own
  // renderbuffer, the area counted from the tile's first column.
  if (!start(3, &why, "2048")) GTEST_SKIP() << why;
  ASSERT_EQ(gl_scale_info().windowed, 1);
  gl_get_ops_table()->init(pattern().data());
  frame_generation_method(1);
  invalidate_present();
  present_display_frame(64, 16, 320, 240, 0, 0);
  const HiresTile* tile = present_hires_window_for(64, 384);
  ASSERT_NE(tile, nullptr);
  d = present_depth_source();
  ASSERT_TRUE(d.valid);
  EXPECT_EQ(d.depth_rb, tile->depth_stencil);
  EXPECT_EQ(d.tex_w, (tile->x1 - tile->x0) * 3);
  EXPECT_EQ(d.tex_h, 512 * 3);
  EXPECT_EQ(d.x0, (64 - tile->x0) * 3);
  EXPECT_EQ(d.x1, (384 - tile->x0) * 3);
  EXPECT_EQ(d.y0, 48);
  EXPECT_EQ(d.y1, 768);
  frame_generation(0);
  frame_generation_method(0);
  start(1, &why);
}

namespace {

// The RGB rows (bottom-up, as GL reads them) of a texture of w x h.
std::vector<uint8_t> read_texture(unsigned texture, int w, int h) {
  std::vector<uint8_t> out(static_cast<size_t>(w) * h * 3);
  GLuint fbo = 0;
  gl.glGenFramebuffers(1, &fbo);
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
  gl.glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  gl.glPixelStorei(GL_PACK_ALIGNMENT, 1);
  gl.glReadPixels(0, 0, w, h, GL_RGB, GL_UNSIGNED_BYTE, out.data());
  gl.glPixelStorei(GL_PACK_ALIGNMENT, 4);
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  gl.glDeleteFramebuffers(1, &fbo);
  return out;
}

uint32_t rgb_of(uint16_t p) {
  return uint32_t((p & 31) << 3) << 16 | uint32_t(((p >> 5) & 31) << 3) << 8 | ((p >> 10) & 31) << 3;
}

// Pixels of a bottom-up 320 x 240 read that differ from VRAM area (x0, y0).
int mismatches(const std::vector<uint8_t>& rows, int x0, int y0, const std::vector<uint16_t>& vram) {
  if (rows.size() != 320u * 240u * 3u) return -1;
  int bad = 0;
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x) {
      const uint8_t* px = &rows[(static_cast<size_t>(239 - y) * 320 + x) * 3];
      const uint32_t got = uint32_t(px[0]) << 16 | uint32_t(px[1]) << 8 | px[2];
      bad += got != rgb_of(vram[(y0 + y) * 1024 + x0 + x]);
    }
  return bad;
}

int g_hook_calls = 0;
void count_hook(int, int) { ++g_hook_calls; }

}  // namespace

// While the render thread captures a present for frame generation, the
// finished picture lands in the capture texture and nothing is swapped;
// afterwards presents swap again and no stale capture is handed out.
TEST(PresentCapture, CaptureReplacesTheSwapUntilSwitchedOff) {
  std::string why;
  if (!start(1, &why)) GTEST_SKIP() << why;
  std::vector<uint16_t>& vram = pattern();
  gl_get_ops_table()->init(vram.data());
  present_set_shot_hook(count_hook);
  g_hook_calls = 0;
  EXPECT_FALSE(present_capture_take(nullptr, nullptr, nullptr));

  present_set_capture_instead_of_swap(true);
  const uint64_t swaps = present_stats().swaps;
  invalidate_present();
  present_display_frame(100, 50, 320, 240, 0, 1);
  EXPECT_EQ(present_stats().swaps, swaps) << "a captured present is not swapped";
  EXPECT_EQ(g_hook_calls, 1) << "overlays and shots still run before the capture";
  unsigned tex = 0;
  int w = 0, h = 0;
  ASSERT_TRUE(present_capture_take(&tex, &w, &h));
  EXPECT_NE(tex, 0u);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);
  EXPECT_EQ(mismatches(read_texture(tex, w, h), 100, 50, vram), 0);
  EXPECT_FALSE(present_capture_take(&tex, &w, &h)) << "a capture is handed out once";

  // A CPU frame is captured the same way.
  present_blank();
  EXPECT_EQ(present_stats().swaps, swaps);
  EXPECT_TRUE(present_capture_take(&tex, &w, &h));

  present_set_capture_instead_of_swap(false);
  invalidate_present();
  present_display_frame(100, 50, 320, 240, 0, 1);
  EXPECT_EQ(present_stats().swaps, swaps + 1);
  EXPECT_FALSE(present_capture_take(&tex, &w, &h));
  present_set_shot_hook(nullptr);
}

namespace {

std::vector<uint8_t> g_shot;
void grab(int w, int h) {
  g_shot.assign(static_cast<size_t>(w) * h * 3, 0);
  std::vector<uint8_t> top_down(g_shot.size());
  if (!gl_read_drawable_rgb(top_down.data(), w, h)) {
    g_shot.clear();
    return;
  }
  // Kept bottom-up like a GL read, for mismatches().
  const size_t stride = static_cast<size_t>(w) * 3;
  for (int y = 0; y < h; ++y)
    std::copy_n(top_down.data() + y * stride, stride, g_shot.data() + (h - 1 - y) * stride);
}

// Stencil bytes of a framebuffer rectangle (bottom-up).
std::vector<uint8_t> read_stencil(unsigned fbo, int x, int y, int w, int h) {
  std::vector<uint8_t> out(static_cast<size_t>(w) * h);
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
  gl.glPixelStorei(GL_PACK_ALIGNMENT, 1);
  gl.glReadPixels(x, y, w, h, GL_STENCIL_INDEX, GL_UNSIGNED_BYTE, out.data());
  gl.glPixelStorei(GL_PACK_ALIGNMENT, 4);
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  return out;
}

}  // namespace

// Dynamic resolution stepping down while the smaller surface cannot be made
// keeps drawing at 2x into the 4x surface: the present reads the 2x content
// (texture coordinates against 1024·4/2 columns) and records the depth area
// in the 4x surface's pixels.
TEST(PresentDynres, LowerLevelInAKeptLargerSurfaceIsPresentedWhole) {
  std::string why;
  if (!start(4, &why)) GTEST_SKIP() << why;
  std::vector<uint16_t>& vram = pattern();
  gl_get_ops_table()->init(vram.data());
  ASSERT_EQ(set_dynamic_resolution(1), 4);
  EXPECT_EQ(dynres_allocated_scale(), 4);
  dynres_test_refuse_above(1);
  testing::internal::CaptureStdout();
  gl_switch_internal_scale(2);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(gl_scale_info().vram_scale, 2);
  EXPECT_EQ(dynres_allocated_scale(), 4) << "the 4x surface was kept";
  present_set_shot_hook(grab);
  frame_generation(1);
  frame_generation_method(1);
  invalidate_present();
  present_display_frame(100, 50, 320, 240, 0, 1);
  EXPECT_EQ(mismatches(g_shot, 100, 50, vram), 0);
  const PresentDepthSource d = present_depth_source();
  ASSERT_TRUE(d.valid);
  EXPECT_EQ(d.tex_w, 4096);
  EXPECT_EQ(d.x0, 200);
  EXPECT_EQ(d.y1, 580);
  frame_generation(0);
  frame_generation_method(0);
  present_set_shot_hook(nullptr);
  dynres_test_refuse_above(0);
  set_dynamic_resolution(0);
  start(1, &why);
}

// Fast native-wide in high-resolution-window mode: the wide surface is the
// picture's depth source, so while frame generation warps by depth its
// centre takes the window's stencil (mask bits) with the colour; otherwise
// colour only.
TEST(PresentWideCompose, WindowedCentreTakesTheStencilForDepthCapture) {
  constexpr int kW = 426, kM = 53;
  std::string why;
  for (int depth : {0, 1}) {
    if (!start(3, &why, "2048")) GTEST_SKIP() << why;
    ASSERT_EQ(gl_scale_info().windowed, 1);
    set_display_aspect(71, 40);
    set_wide_fast(1);
    frame_generation(depth);
    frame_generation_method(depth);
    static std::vector<uint16_t> cpu;
    cpu.assign(1024 * 512, 0x1234);
    const RendererOps* o = gl_get_ops_table();
    o->init(cpu.data());
    ASSERT_NE(present_hires_window_for(0, 320), nullptr);
    o->set_draw_area(0, 0, 319, 239);
    o->set_wide_size(kW, kM);
    o->select_wide(0);
    o->wide_fill_rows(0, 0, 240, 0x0421);
    o->draw_rect_flat(0, 0, 320, 240, 0x0421);
    o->set_mask(1, 0);  // the centre rectangle carries the mask bit
    o->draw_rect_flat(120, 90, 60, 40, 0x001F);
    o->set_mask(0, 0);
    o->deselect_wide();
    invalidate_present();
    ASSERT_TRUE(present_wide_display_frame(0, 0, 240, 0));
    const unsigned wide = present_find_wide_surface(0);
    ASSERT_NE(wide, 0u);
    // Wide column kM + c holds VRAM column c; scale 3.
    const std::vector<uint8_t> st = read_stencil(wide, (kM + 100) * 3, 80 * 3, 100 * 3, 60 * 3);
    int inside = 0, outside = 0;  // stencil bit 0 set inside / outside the rectangle
    for (int y = 0; y < 180; ++y)
      for (int x = 0; x < 300; ++x) {
        const int vx = 100 + x / 3, vy = 80 + y / 3;
        const bool in = vx >= 120 && vx < 180 && vy >= 90 && vy < 130;
        if (st[static_cast<size_t>(y) * 300 + x] & 1) ++(in ? inside : outside);
      }
    EXPECT_EQ(inside, depth ? 60 * 40 * 9 : 0) << "depth " << depth;
    EXPECT_EQ(outside, 0) << "depth " << depth;
    const PresentDepthSource d = present_depth_source();
    if (depth) {
      EXPECT_EQ(d.valid, true);
      GLuint rb = 0;
      for (int slot = 0; slot < 4; ++slot) {
        GLuint f = 0, r = 0;
        if (glr::gl_wide_slot_surface(slot, &f, nullptr, &r, nullptr, nullptr) && f == wide) rb = r;
      }
      EXPECT_EQ(d.depth_rb, rb);
      EXPECT_EQ(d.x1, kW * 3);
      EXPECT_EQ(d.y1, 720);
    } else {
      EXPECT_FALSE(d.valid);
    }
    o->set_wide_size(0, 0);
  }
  frame_generation(0);
  frame_generation_method(0);
  set_wide_fast(0);
  set_display_aspect(4, 3);
  start(1, &why);
}

// While dynamic resolution may switch levels, a wide present widens the
// surface's valid lines (those a switch carries over) to the presented
// ones; without it only drawn lines count.
TEST(PresentWideCompose, PresentedLinesAreKeptOnlyWhileLevelsMaySwitch) {
  std::string why;
  for (int dynres : {0, 1}) {
    if (!start(2, &why)) GTEST_SKIP() << why;
    ASSERT_EQ(set_dynamic_resolution(dynres), dynres ? 2 : 0);
    static std::vector<uint16_t> cpu;
    cpu.assign(1024 * 512, 0x1234);
    const RendererOps* o = gl_get_ops_table();
    o->init(cpu.data());
    o->set_wide_size(426, 53);
    o->select_wide(0);
    o->wide_fill_rows(0, 0, 100, 0x0421);
    o->deselect_wide();
    invalidate_present();
    ASSERT_TRUE(present_wide_display_frame(0, 20, 240, 0));
    int y0 = -1, y1 = -1;
    ASSERT_EQ(glr::gl_wide_valid_rows(glr::gl_wide_slot_of_key(0), &y0, &y1), 1);
    EXPECT_EQ(y0, 0);
    EXPECT_EQ(y1, dynres ? 260 : 100) << "dynres " << dynres;
    o->set_wide_size(0, 0);
    set_dynamic_resolution(0);
  }
  start(1, &why);
}

namespace {

// An RGBA8 eye texture of w x h whose row 0 (the pass rectangle's first
// line) starts a band of `top` rows coloured `first`; the rest `rest`.
GLuint eye_texture(int w, int h, int top, uint32_t first, uint32_t rest) {
  std::vector<uint32_t> px(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) px[static_cast<size_t>(y) * w + x] = (y < top ? first : rest) | 0xFF000000u;
  GLuint t = 0;
  gl.glGenTextures(1, &t);
  gl.glBindTexture(GL_TEXTURE_2D, t);
  gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  gl.glBindTexture(GL_TEXTURE_2D, 0);
  return t;
}

// Drawable pixel (x, y from the top-left) of the last grab as 0xRRGGBB.
uint32_t shot_at(int x, int y) {
  const uint8_t* px = &g_shot[(static_cast<size_t>(239 - y) * 320 + x) * 3];
  return uint32_t(px[0]) << 16 | uint32_t(px[1]) << 8 | px[2];
}

}  // namespace

// A fresh stereo pair of the displayed area replaces the picture: both eyes
// side by side at twice the display aspect, first lines at the top; a pair
// switched off, of another size, from the future, during a pass, of the
// wrong eye width or published before invalidate_present is not shown.
TEST(PresentStereo, FreshPairIsShownSideBySideUnderItsConditions) {
  std::string why;
  if (!start(2, &why)) GTEST_SKIP() << why;
  gl_get_ops_table()->init(pattern().data());
  present_set_shot_hook(grab);
  // Red over blue on the left, green over white on the right (RGBA bytes).
  const GLuint left = eye_texture(640, 480, 240, 0x0000FF, 0xFF0000);
  const GLuint right = eye_texture(640, 480, 240, 0x00FF00, 0xFFFFFF);
  StereoStage pair{};
  pair.eye_texture[0] = left;
  pair.eye_texture[1] = right;
  pair.eye_width[0] = pair.eye_width[1] = 640;
  pair.eye_height[0] = pair.eye_height[1] = 480;
  pair.rect_w = 320;
  pair.rect_h = 240;
  pair.staged_mask = 3;
  pair.pair_id = 1;
  pair.guest_cycle = psx_sched_now();
  stereo_reset();
  ASSERT_EQ(stereo_set_presentation(2), 0);
  ASSERT_EQ(stereo_set_presentation(1), 1);
  stereo_publish_for_test(pair);

  const uint64_t shown = present_stereo_presents(), counted = stereo_presents_counted();
  invalidate_present();  // forgets pair 1
  present_display_frame(0, 0, 320, 240, 0, 0);
  EXPECT_EQ(present_stats().last_path, 0) << "published before invalidate_present";
  pair.pair_id = 2;
  stereo_publish_for_test(pair);
  present_display_frame(0, 0, 320, 240, 0, 0);
  ASSERT_EQ(present_stats().last_path, 5);
  EXPECT_EQ(present_stereo_presents(), shown + 1);
  EXPECT_EQ(stereo_presents_counted(), counted + 1);
  // 8:3 in 320 x 240: (0, 60, 320, 120); each eye 160 wide.
  const PresentRect r = present_stats().image;
  EXPECT_EQ(r.x, 0);
  EXPECT_EQ(r.y, 60);
  EXPECT_EQ(r.w, 320);
  EXPECT_EQ(r.h, 120);
  ASSERT_FALSE(g_shot.empty());
  EXPECT_EQ(shot_at(80, 30), 0u);
  EXPECT_EQ(shot_at(80, 70), 0xFF0000u);
  EXPECT_EQ(shot_at(80, 170), 0x0000FFu);
  EXPECT_EQ(shot_at(240, 70), 0x00FF00u);
  EXPECT_EQ(shot_at(240, 170), 0xFFFFFFu);
  EXPECT_EQ(shot_at(240, 200), 0u);

  struct Case {
    const char* what;
    std::function<void(StereoStage&)> change;
    int w;
  };
  const Case cases[] = {
      {"presentation off", [](StereoStage&) { stereo_set_presentation(0); }, 320},
      {"another size", [](StereoStage&) {}, 256},
      {"from the future", [](StereoStage& s) { s.guest_cycle = psx_sched_now() + 1; }, 320},
      {"a pass is open", [](StereoStage&) { render_pass_begin(0, 0, 16, 16); }, 320},
      {"eye width of another scale", [](StereoStage& s) { s.eye_width[0] = s.eye_width[1] = 320; }, 320},
  };
  for (const Case& c : cases) {
    StereoStage s = pair;
    c.change(s);
    stereo_publish_for_test(s);
    invalidate_present();
    stereo_publish_for_test(s);  // a pair published after the invalidate
    s.pair_id = 3;
    stereo_publish_for_test(s);
    present_display_frame(0, 0, c.w, 240, 0, 0);
    EXPECT_EQ(present_stats().last_path, 0) << c.what;
    render_pass_end();
    stereo_set_presentation(1);
  }
  // The same set-up with nothing changed shows the pair.
  pair.pair_id = 4;
  stereo_publish_for_test(pair);
  present_display_frame(0, 0, 320, 240, 0, 0);
  EXPECT_EQ(present_stats().last_path, 5);
  stereo_reset();
  gl.glDeleteTextures(1, &left);
  gl.glDeleteTextures(1, &right);
  present_set_shot_hook(nullptr);
  start(1, &why);
}

// The XR layer's copy callback puts the last image rectangle upright onto a
// target of either kind (sRGB blit or the gamma pass) and leaves the GL
// state as it found it; without an XR session the mirror is never active.
TEST(PresentXrMirror, CopyCallbackPutsThePictureUprightOnEitherTarget) {
  std::string why;
  if (!start(1, &why)) GTEST_SKIP() << why;
  std::vector<uint16_t>& vram = pattern();
  gl_get_ops_table()->init(vram.data());
  EXPECT_FALSE(present_vr_mirror_active());
  invalidate_present();
  present_display_frame(100, 50, 320, 240, 0, 1);
  for (GLenum format : {GLenum(GL_SRGB8_ALPHA8), GLenum(GL_RGBA8)}) {
    GLuint target = 0;
    gl.glGenTextures(1, &target);
    gl.glBindTexture(GL_TEXTURE_2D, target);
    gl.glTexImage2D(GL_TEXTURE_2D, 0, format, 320, 240, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    gl.glBindTexture(GL_TEXTURE_2D, 0);
    GLuint other = 0;
    gl.glGenFramebuffers(1, &other);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, other);
    gl.glEnable(GL_SCISSOR_TEST);
    EXPECT_TRUE(present_vr_mirror_copy(0, target, 320, 240)) << format;
    GLint read_fb = 0, draw_fb = 0;
    gl.glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_fb);
    gl.glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw_fb);
    EXPECT_EQ(static_cast<GLuint>(read_fb), other);
    EXPECT_EQ(static_cast<GLuint>(draw_fb), other);
    EXPECT_TRUE(gl.glIsEnabled(GL_SCISSOR_TEST));
    gl.glDisable(GL_SCISSOR_TEST);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    gl.glDeleteFramebuffers(1, &other);
    EXPECT_EQ(mismatches(read_texture(target, 320, 240), 100, 50, vram), 0) << format;
    gl.glDeleteTextures(1, &target);
  }
}
