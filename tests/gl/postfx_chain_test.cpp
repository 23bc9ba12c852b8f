// The post-processing pass chain on a hidden window: what the presented
// picture looks like after a preset ran (read back before the swap), the
// source copy, the size rules, the stencil mask, the built-in presets and
// a preset that fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gl/display_services.h"
#include "gl/gl_internal.h"
#include "gl/gl_present.h"
#include "gl/gl_renderer.h"
#include "gl/postfx.h"
#include "gpu/renderer.h"
#include "platform/sdl/sdl_gl.h"
#include "platform/sdl/sdl_host.h"

namespace {

constexpr int kW = 320, kH = 240;

// A 320 x 240 hidden window with the pipeline at scale 1; null when this
// machine has no OpenGL 3.3.
SDL_Window* gl_window(std::string* why) {
  static SDL_Window* window = nullptr;
  static bool tried = false;
  if (!tried) {
    tried = true;
    if (!std::getenv("SDL_VIDEODRIVER")) setenv("SDL_VIDEODRIVER", "offscreen", 1);
    unsetenv("PSX_POST_SHADER");
    unsetenv("PSX_BLOOM");
    unsetenv("PS1_VORLUNE_FILL_SCREEN");
    unsetenv("PS1_VORLUNE_OUTPUT_ASPECT");
    window = sdl_gl_open_hidden_window(kW, kH);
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

#define WINDOW_OR_SKIP()                          \
  do {                                            \
    std::string why_;                             \
    if (!gl_window(&why_)) GTEST_SKIP() << why_;  \
  } while (0)

struct Picture {
  std::vector<uint8_t> rgb;  // rows top-down
  uint32_t at(int x, int y) const {
    const uint8_t* p = &rgb[(static_cast<size_t>(y) * kW + x) * 3];
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
  }
  bool operator==(const Picture& o) const { return rgb == o.rgb; }
};

Picture g_shot;
void grab(int w, int h) {
  g_shot.rgb.assign(static_cast<size_t>(w) * h * 3, 0);
  if (w != kW || h != kH || !gl_read_drawable_rgb(g_shot.rgb.data(), w, h)) g_shot.rgb.clear();
}

Picture read_window() {
  Picture p;
  p.rgb.assign(kW * kH * 3, 0);
  if (!gl_read_drawable_rgb(p.rgb.data(), kW, kH)) p.rgb.clear();
  return p;
}

uint32_t rgb_of(uint16_t p) {
  return uint32_t((p & 31) << 3) << 16 | uint32_t(((p >> 5) & 31) << 3) << 8 | ((p >> 10) & 31) << 3;
}

// VRAM for the display area (0, 0, 320, 240); the present shows it 1:1.
std::vector<uint16_t>& vram() {
  static std::vector<uint16_t> v(1024 * 512);
  return v;
}

void load_vram(uint16_t (*word)(int x, int y)) {
  for (int y = 0; y < 512; ++y)
    for (int x = 0; x < 1024; ++x) vram()[y * 1024 + x] = word(x, y);
  gl_get_ops_table()->init(vram().data());
}

uint16_t pattern(int x, int y) { return static_cast<uint16_t>((x * 37 + y * 101) & 0x7FFF); }

// Presents the display area and returns the picture as the finish saw it.
Picture present_frame() {
  present_set_shot_hook(grab);
  invalidate_present();
  g_shot.rgb.clear();
  present_display_frame(0, 0, kW, kH, 0, 1);
  present_set_shot_hook(nullptr);
  return g_shot;
}

// Stencil bit value 2 over VRAM (x, y, w, h) of the scaled target, as the
// renderer marks 3D primitives.
void mark_stencil(int x, int y, int w, int h) {
  gl.glBindFramebuffer(GL_FRAMEBUFFER, glr::g.vram_target_fbo);
  gl.glEnable(GL_SCISSOR_TEST);
  gl.glScissor(x, y, w, h);
  gl.glStencilMask(2);
  gl.glClearStencil(2);
  gl.glClear(GL_STENCIL_BUFFER_BIT);
  gl.glStencilMask(0xFF);
  gl.glClearStencil(0);
  gl.glDisable(GL_SCISSOR_TEST);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

void clear_stencil() {
  gl.glBindFramebuffer(GL_FRAMEBUFFER, glr::g.vram_target_fbo);
  gl.glStencilMask(0xFF);
  gl.glClearStencil(0);
  gl.glClear(GL_STENCIL_BUFFER_BIT);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char templ[] = "/tmp/tw_postfx_gl_XXXXXX";
    path = ::mkdtemp(templ);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string put(const std::string& name, const std::string& text) const {
    std::ofstream(path / name, std::ios::binary) << text;
    return (path / name).string();
  }
};

const char kInvert[] = "void main() { vec4 c = texture(u_tex, v_uv); o = vec4(1.0 - c.rgb, 1.0); }\n";
const char kShowMask[] =
    "void main() { float m = texelFetch(u_m, ivec2(gl_FragCoord.xy) - u_org, 0).r; o = vec4(m, m, m, 1.0); }\n";

// Every test starts from no effect at all.
struct Fresh {
  Fresh() {
    postfx_reset();
    gl_set_post_aa(0);
  }
  ~Fresh() {
    postfx_reset();
    gl_set_post_aa(0);
    present_set_shot_hook(nullptr);
  }
};

}  // namespace

TEST(PostfxChain, InvertPresetChangesThePresentedPixels) {
  WINDOW_OR_SKIP();
  Fresh fresh;
  TempDir t;
  t.put("invert.glsl", kInvert);
  const std::string preset = t.put("invert.pfx", "pfx 1\npass invert\nshader invert.glsl\ninput u_tex source\n");
  load_vram(pattern);
  const Picture plain = present_frame();
  ASSERT_EQ(plain.rgb.size(), size_t(kW * kH * 3));
  EXPECT_EQ(plain.at(10, 20), rgb_of(pattern(10, 20)));

  ASSERT_EQ(post_shader(preset.c_str()), 0);
  const PostfxStats before = postfx_stats();
  const Picture inverted = present_frame();
  ASSERT_EQ(inverted.rgb.size(), plain.rgb.size());
  int bad = 0;
  for (size_t i = 0; i < plain.rgb.size(); ++i) bad += inverted.rgb[i] != 255 - plain.rgb[i];
  EXPECT_EQ(bad, 0);
  const PostfxStats after = postfx_stats();
  EXPECT_EQ(after.chain_runs - before.chain_runs, 1u);
  EXPECT_EQ(after.source_copies - before.source_copies, 1u);
  // The chain left the window state as it found it for the finish.
  GLint fb = -1;
  gl.glGetIntegerv(GL_FRAMEBUFFER_BINDING, &fb);
  EXPECT_EQ(fb, 0);
  // Back to no preset: the plain picture.
  post_shader(nullptr);
  EXPECT_EQ(present_frame(), plain);
}

// Two passes that read `source` copy the window region once per run; a
// pass that reads `source_down` gets its own scaled copy.
TEST(PostfxChain, SourceIsCopiedOncePerFrame) {
  WINDOW_OR_SKIP();
  Fresh fresh;
  TempDir t;
  t.put("half.glsl", "void main() { o = vec4(texture(u_tex, v_uv).rgb * 0.5, 1.0); }\n");
  t.put("sum.glsl", "void main() { o = vec4(texture(u_a, v_uv).rgb + texture(u_tex, v_uv).rgb * 0.5, 1.0); }\n");
  const std::string preset = t.put("two.pfx",
                                   "pfx 1\npass a\nshader half.glsl\ninput u_tex source\nscale 0.5\n"
                                   "pass b\nshader sum.glsl\ninput u_tex source\ninput u_a a\n"
                                   "pass c\nshader half.glsl\ninput u_tex source_down\nscale 0.25\n"
                                   "pass d\nshader sum.glsl\ninput u_tex source\ninput u_a b\n");
  post_shader(preset.c_str());
  load_vram(pattern);
  const PostfxStats before = postfx_stats();
  present_frame();
  present_frame();
  const PostfxStats after = postfx_stats();
  EXPECT_EQ(after.chain_runs - before.chain_runs, 2u);
  EXPECT_EQ(after.source_copies - before.source_copies, 2u);
  EXPECT_EQ(after.down_copies - before.down_copies, 2u);
  EXPECT_EQ(after.passes_drawn - before.passes_drawn, 8u);
  EXPECT_EQ(after.programs_built - before.programs_built, 4u);  // built once, reused
}

// The rectangle is clipped to the drawable; 7 pixels or less in either
// direction is not post-processed (and drops the mask registration).
TEST(PostfxChain, SevenPixelsOrLessAreSkipped) {
  WINDOW_OR_SKIP();
  Fresh fresh;
  TempDir t;
  t.put("invert.glsl", kInvert);
  post_shader(t.put("invert.pfx", "pfx 1\npass invert\nshader invert.glsl\ninput u_tex source\n").c_str());
  struct Case {
    int x, y, w, h;
    bool runs;
    int left, bottom;  // first inverted pixel (GL window coordinates) when it runs
  };
  const Case cases[] = {
      {10, 10, 7, 100, false, 0, 0},   {10, 10, 100, 7, false, 0, 0},
      {10, 10, 8, 8, true, 10, 10},    {-4, 20, 12, 50, true, 0, 20},  // 8 left after clipping
      {-5, 20, 12, 50, false, 0, 0},   {kW - 7, 0, 100, 100, false, 0, 0},
      {kW - 8, kH - 8, 100, 100, true, kW - 8, kH - 8},
  };
  for (const Case& c : cases) {
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    gl.glViewport(0, 0, kW, kH);
    gl.glClearColor(0.2f, 0.4f, 0.6f, 1.0f);
    gl.glClear(GL_COLOR_BUFFER_BIT);
    postfx_register_mask_source(glr::g.vram_target_rb, 1024, 512, 0, 0, 320, 240);
    const PostfxStats before = postfx_stats();
    postfx_run_chain(1, 1, c.x, c.y, c.w, c.h);
    const PostfxStats after = postfx_stats();
    EXPECT_EQ(after.chain_runs - before.chain_runs, c.runs ? 1u : 0u) << c.x << "," << c.y << " " << c.w << "x" << c.h;
    EXPECT_EQ(after.mask_registered, 0);
    const Picture p = read_window();  // top-down rows
    const uint32_t plain = 0x336699, inv = 0xCC9966;
    int changed = 0;
    for (size_t i = 0; i < p.rgb.size() / 3; ++i) changed += p.at(i % kW, i / kW) != plain;
    if (!c.runs) {
      EXPECT_EQ(changed, 0) << c.x << "," << c.y << " " << c.w << "x" << c.h;
    } else {
      EXPECT_EQ(p.at(c.left, kH - 1 - c.bottom), inv) << c.x << "," << c.y;
      EXPECT_EQ(p.at(c.left + 7, kH - 1 - (c.bottom + 7)), inv) << c.x << "," << c.y;
      if (c.left > 0) EXPECT_EQ(p.at(c.left - 1, kH - 1 - c.bottom), plain) << c.x << "," << c.y;
      if (c.bottom > 0) EXPECT_EQ(p.at(c.left, kH - c.bottom), plain) << c.x << "," << c.y;
    }
  }
}

// The mask is the displayed rectangle's stencil bit value 2, flipped into
// window orientation and scaled to the output; a second source fills its
// band of the output width.
TEST(PostfxChain, MaskFollowsStencilBitTwo) {
  WINDOW_OR_SKIP();
  Fresh fresh;
  TempDir t;
  t.put("show.glsl", kShowMask);
  post_shader(t.put("mask.pfx", "pfx 1\npass show\nshader show.glsl\ninput u_m mask\n").c_str());
  ASSERT_EQ(postfx_mask_needed(), 1);
  load_vram(pattern);
  clear_stencil();
  // Bit 2 at VRAM x 100..159, lines 50..89; bits 1 and 4 elsewhere are not the mask.
  mark_stencil(100, 50, 60, 40);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, glr::g.vram_target_fbo);
  gl.glEnable(GL_SCISSOR_TEST);
  gl.glScissor(200, 100, 30, 30);
  gl.glStencilMask(5);
  gl.glClearStencil(5);
  gl.glClear(GL_STENCIL_BUFFER_BIT);
  gl.glStencilMask(0xFF);
  gl.glClearStencil(0);
  gl.glDisable(GL_SCISSOR_TEST);
  const Picture p = present_frame();
  ASSERT_EQ(p.rgb.size(), size_t(kW * kH * 3));
  int bad = 0, first = -1;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const bool in = x >= 100 && x < 160 && y >= 50 && y < 90;
      if (p.at(x, y) != (in ? 0xFFFFFFu : 0u) && bad++ == 0) first = y * kW + x;
    }
  EXPECT_EQ(bad, 0) << "first at " << first % kW << "," << first / kW;
  EXPECT_EQ(postfx_stats().mask_valid, 1);

  // The displayed rectangle (20, 10)-(180, 130) shown at twice its size
  // through the chain directly: every mask pixel covers 2 x 2 output pixels;
  // a second source covers the right half of the output with its own
  // rectangle (0, 0)-(80, 120), where bit 2 covers x 0..79 of lines 50..89.
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  postfx_register_mask_source(glr::g.vram_target_rb, 1024, 512, 20, 10, 180, 130);
  postfx_register_mask_source2(glr::g.vram_target_rb, 1024, 512, 100, 0, 180, 120, 0.5f, 1.0f);
  postfx_run_chain(1, 1, 0, 0, kW, kH);
  const Picture q = read_window();
  bad = 0;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      bool in;
      if (x < kW / 2) {
        const int sx = 20 + x / 2, sy = 10 + y / 2;  // first source, window top-down
        in = sx >= 100 && sx < 160 && sy >= 50 && sy < 90;
      } else {
        const int sx = 100 + (x - kW / 2) / 2, sy = y / 2;
        in = sx >= 100 && sx < 160 && sy >= 50 && sy < 90;
      }
      if (q.at(x, y) != (in ? 0xFFFFFFu : 0u) && bad++ == 0) first = y * kW + x;
    }
  EXPECT_EQ(bad, 0) << "first at " << first % kW << "," << first / kW;
  // Without a registration the last mask is used (a path-4 present or a
  // generated frame); a new output size invalidates it.
  postfx_run_chain(0, 1, 0, 0, kW, kH);
  EXPECT_EQ(read_window(), q);
  const PostfxStats before = postfx_stats();
  postfx_run_chain(0, 0, 0, 0, kW - 2, kH);
  EXPECT_EQ(postfx_stats().passes_drawn, before.passes_drawn);
  EXPECT_EQ(postfx_stats().mask_valid, 0);
  clear_stencil();
}

// Bloom glows only from masked pixels and only over masked pixels; the
// fxaa presets smooth an edge and leave flat areas alone; every built-in
// pass compiles; generated frames skip anti-aliasing and reuse bloom's
// bright and blur passes.
TEST(PostfxChain, BuiltInPresetsLoadAndRun) {
  WINDOW_OR_SKIP();
  Fresh fresh;
  // Dark grey with a white block at 140..179 x 100..139.
  load_vram([](int x, int y) -> uint16_t { return x >= 140 && x < 180 && y >= 100 && y < 140 ? 0x7FFF : 0x0842; });
  clear_stencil();
  const Picture plain = present_frame();
  ASSERT_EQ(plain.rgb.size(), size_t(kW * kH * 3));
  mark_stencil(80, 60, 160, 120);  // mask 80..239 x 60..179
  set_bloom(1.0f);
  const PostfxStats before = postfx_stats();
  const Picture bloom = present_frame();
  const PostfxStats after = postfx_stats();
  ASSERT_EQ(bloom.rgb.size(), plain.rgb.size());
  EXPECT_EQ(postfx_slot_failed(kPostfxSlotBloom), 0);
  ASSERT_NE(postfx_slot_preset(kPostfxSlotBloom), nullptr);
  EXPECT_EQ(after.programs_built - before.programs_built, 8u);
  EXPECT_EQ(after.bloom_runs - before.bloom_runs, 1u);
  EXPECT_EQ(after.source_copies - before.source_copies, 0u);  // bloom never copies the full picture
  EXPECT_EQ(after.down_copies - before.down_copies, 1u);
  auto channel = [](uint32_t c) { return int(c & 0xFF); };
  EXPECT_GT(channel(bloom.at(132, 120)), channel(plain.at(132, 120)) + 8);  // glow beside the block
  EXPECT_EQ(bloom.at(60, 120), plain.at(60, 120));    // outside the mask: untouched
  EXPECT_EQ(bloom.at(132, 40), plain.at(132, 40));    // outside the mask, above
  EXPECT_LT(channel(bloom.at(90, 170)), channel(bloom.at(132, 120)));  // fading with the distance
  EXPECT_GE(channel(bloom.at(160, 120)), channel(plain.at(160, 120)));  // screen never darkens

  // A generated frame reuses the seven bright and blur passes.
  const PostfxStats g0 = postfx_stats();
  postfx_run_chain(0, 0, 0, 0, kW, kH);
  const PostfxStats g1 = postfx_stats();
  EXPECT_EQ(g1.reused_passes - g0.reused_passes, 7u);
  EXPECT_EQ(g1.passes_drawn - g0.passes_drawn, 1u);
  BloomDebugRecord r{};
  bloom_debug(-1.0f, 0.0f, 0, &r);
  EXPECT_EQ(r.reused_passes, g1.reused_passes);
  EXPECT_EQ(r.runs, g1.bloom_runs);
  set_bloom(0.0f);
  clear_stencil();

  // Anti-aliasing: a hard vertical edge (black left of x 160, white right).
  load_vram([](int x, int) -> uint16_t { return x >= 160 ? 0x7FFF : 0x0000; });
  const Picture edge = present_frame();
  for (const int mode : {1, 2}) {
    gl_set_post_aa(mode);
    const uint64_t aa0 = post_aa_stats();
    const Picture smooth = present_frame();
    EXPECT_EQ(post_aa_stats() - aa0, 1u) << mode;
    EXPECT_EQ(postfx_slot_failed(mode == 1 ? kPostfxSlotFxaa : kPostfxSlotFxaaHq), 0);
    ASSERT_EQ(smooth.rgb.size(), edge.rgb.size());
    int changed = 0, far = 0;
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        if (smooth.at(x, y) == edge.at(x, y)) continue;
        ++changed;
        if (x < 158 || x > 161) ++far;
      }
    EXPECT_GT(changed, 0) << "mode " << mode;
    EXPECT_EQ(far, 0) << "mode " << mode;
    // Generated frames never run anti-aliasing.
    const PostfxStats s0 = postfx_stats();
    postfx_run_chain(0, 0, 0, 0, kW, kH);
    EXPECT_EQ(postfx_stats().aa_runs, s0.aa_runs);
  }
  gl_set_post_aa(0);
  for (int slot : {kPostfxSlotBloom, kPostfxSlotFxaa, kPostfxSlotFxaaHq}) EXPECT_EQ(postfx_slot_failed(slot), 0);
}

// The colour styles the settings screen offers ("neutral", "vibrant"), as
// they ship beside the program: both load; neutral keeps flat colours and
// crisps edges, vibrant makes flat colours fuller.
TEST(PostfxChain, ShippedColourStylesLoadAndChangeThePicture) {
  WINDOW_OR_SKIP();
  Fresh fresh;
  // Muted orange with a muted blue block at 140..179 x 100..139.
  load_vram([](int x, int y) -> uint16_t {
    return x >= 140 && x < 180 && y >= 100 && y < 140 ? (18 << 10) | (12 << 5) | 8 : (8 << 10) | (12 << 5) | 18;
  });
  const Picture plain = present_frame();
  ASSERT_EQ(plain.rgb.size(), size_t(kW * kH * 3));
  auto spread = [](uint32_t c) {
    const int r = c >> 16 & 0xFF, g = c >> 8 & 0xFF, b = c & 0xFF;
    return std::max({r, g, b}) - std::min({r, g, b});
  };
  const std::filesystem::path shipped = std::filesystem::path(TW_SOURCE_DIR) / "data/postfx";
  Picture styled[2];
  for (int i = 0; i < 2; ++i) {
    const std::string preset = (shipped / (i == 0 ? "neutral.pfx" : "vibrant.pfx")).string();
    ASSERT_EQ(post_shader(preset.c_str()), 0) << preset;
    styled[i] = present_frame();
    ASSERT_EQ(styled[i].rgb.size(), plain.rgb.size());
    EXPECT_EQ(postfx_slot_failed(kPostfxSlotPlayer), 0) << preset;
    ASSERT_NE(postfx_slot_preset(kPostfxSlotPlayer), nullptr);
    EXPECT_EQ(postfx_slot_preset(kPostfxSlotPlayer)->pass_count, 1);
  }
  // Flat areas: neutral leaves them, vibrant widens the channel spread.
  for (const auto& [x, y] : {std::pair{40, 40}, std::pair{160, 120}}) {
    EXPECT_EQ(styled[0].at(x, y), plain.at(x, y)) << x << "," << y;
    EXPECT_GT(spread(styled[1].at(x, y)), spread(plain.at(x, y)) + 8) << x << "," << y;
  }
  // The block's edge: both styles sharpen it.
  EXPECT_NE(styled[0].at(140, 120), plain.at(140, 120));
  EXPECT_NE(styled[0].at(139, 120), plain.at(139, 120));
  post_shader(nullptr);
  EXPECT_EQ(present_frame(), plain);
}

// A preset whose second pass does not compile says so once, stays off, and
// the picture is the plain one; so does a preset file that does not parse.
TEST(PostfxChain, FailingPresetReportsOnceAndThePictureStays) {
  WINDOW_OR_SKIP();
  Fresh fresh;
  TempDir t;
  t.put("invert.glsl", kInvert);
  t.put("broken.glsl", "void main() { o = not_declared; }\n");
  const std::string broken = t.put("broken.pfx",
                                   "pfx 1\npass a\nshader invert.glsl\ninput u_tex source\nscale 0.5\n"
                                   "pass b\nshader broken.glsl\ninput u_tex a\n");
  const std::string bad_text = t.put("bad.pfx", "pfx 1\npass a\nshader invert.glsl\ninput u_tex nowhere\n");
  load_vram(pattern);
  const Picture plain = present_frame();
  ASSERT_EQ(plain.rgb.size(), size_t(kW * kH * 3));
  for (const std::string& path : {broken, bad_text}) {
    testing::internal::CaptureStdout();
    post_shader(path.c_str());
    const Picture p1 = present_frame();
    const Picture p2 = present_frame();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(p1, plain) << path;
    EXPECT_EQ(p2, plain) << path;
    EXPECT_EQ(postfx_slot_failed(kPostfxSlotPlayer), 1) << path;
    const std::string once = path == broken
                                 ? "tarnwheel: post effect '" + broken.substr(0, 31) +  // the preset's name
                                       "' pass 'b' did not compile; effect off\n"
                                 : "tarnwheel: post effect '" + bad_text +
                                       "' not loaded: line 4: unknown input 'nowhere' (source, mask, previous or "
                                       "an earlier pass)\n";
    const size_t at = out.find(once);
    EXPECT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find(once, at + 1), std::string::npos) << "reported twice:\n" << out;
  }
  // Another preset brings the slot back.
  post_shader(t.put("invert.pfx", "pfx 1\npass invert\nshader invert.glsl\ninput u_tex source\n").c_str());
  EXPECT_NE(present_frame(), plain);
}

// Which of the four slots run: bloom with a strength, the player's preset
// with a path, fxaa and fxaa_hq by the anti-aliasing mode on real frames
// only; a later slot reads what the earlier ones drew.
TEST(PostfxChain, SlotsRunByTheirConditions) {
  WINDOW_OR_SKIP();
  Fresh fresh;
  TempDir t;
  t.put("invert.glsl", kInvert);
  const std::string invert = t.put("invert.pfx", "pfx 1\npass invert\nshader invert.glsl\ninput u_tex source\n");
  load_vram(pattern);
  clear_stencil();
  mark_stencil(0, 0, 320, 240);
  struct Case {
    float bloom;
    bool preset;
    int aa, real;
    int want_bloom, want_player, want_aa;
  };
  const Case cases[] = {
      {0, false, 0, 1, 0, 0, 0}, {1, false, 0, 1, 1, 0, 0}, {0, true, 0, 1, 0, 1, 0}, {0, false, 1, 1, 0, 0, 1},
      {0, false, 2, 1, 0, 0, 1}, {0, false, 3, 1, 0, 0, 0},  // mode 3 is no mode (stored as 0)
      {1, true, 1, 1, 1, 1, 1},  {1, true, 2, 0, 1, 1, 0},   // generated: no anti-aliasing
      {0, false, 1, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    set_bloom(c.bloom);
    post_shader(c.preset ? invert.c_str() : nullptr);
    gl_set_post_aa(c.aa);
    // The last real frame's mask, for generated frames.
    postfx_register_mask_source(glr::g.vram_target_rb, 1024, 512, 0, 0, 320, 240);
    postfx_run_chain(1, 1, 0, 0, kW, kH);
    postfx_register_mask_source(glr::g.vram_target_rb, 1024, 512, 0, 0, 320, 240);
    const PostfxStats a = postfx_stats();
    postfx_run_chain(1, c.real, 0, 0, kW, kH);
    const PostfxStats b = postfx_stats();
    const int bloom = static_cast<int>(b.bloom_runs - a.bloom_runs);
    const int aa = static_cast<int>(b.aa_runs - a.aa_runs);
    const int player = static_cast<int>(b.source_copies - a.source_copies) - aa;  // both read `source`
    EXPECT_EQ(bloom, c.want_bloom) << c.bloom << " " << c.preset << " " << c.aa << " " << c.real;
    EXPECT_EQ(player, c.want_player) << c.bloom << " " << c.preset << " " << c.aa << " " << c.real;
    EXPECT_EQ(aa, c.want_aa) << c.bloom << " " << c.preset << " " << c.aa << " " << c.real;
    EXPECT_EQ(postfx_effects_enabled(), c.want_bloom || c.want_player || (c.aa == 1 || c.aa == 2) ? 1 : 0);
  }
  // Bloom, then the player's inversion: the glow comes out dark. The
  // inversion alone of the same picture is brighter wherever bloom glowed.
  load_vram([](int x, int y) -> uint16_t { return x >= 140 && x < 180 && y >= 100 && y < 140 ? 0x7FFF : 0x0842; });
  mark_stencil(0, 0, 320, 240);
  gl_set_post_aa(0);
  post_shader(invert.c_str());
  set_bloom(0.0f);
  const Picture inverted = present_frame();
  set_bloom(1.0f);
  mark_stencil(0, 0, 320, 240);
  const Picture both = present_frame();
  ASSERT_EQ(both.rgb.size(), inverted.rgb.size());
  EXPECT_LT(both.at(132, 120) & 0xFF, (inverted.at(132, 120) & 0xFF) - 8);
  EXPECT_EQ(both.at(5, 5), inverted.at(5, 5));  // no glow in the corner
  clear_stencil();
}

namespace {

// A rectangle through the renderer as two flat triangles.
void fill_rect(const RendererOps& o, int x0, int y0, int x1, int y1, uint16_t colour) {
  o.draw_triangle_flat(x0, y0, x1, y0, x0, y1, colour);
  o.draw_triangle_flat(x1, y0, x1, y1, x0, y1, colour);
}

// The same scene drawn by the renderer with bloom at `strength` (the draw
// batches mark their glow sources while it is on): on the left an additive
// faint area holding an additive white block, on the right the same colours
// drawn opaque.
Picture renderer_scene(float strength) {
  set_bloom(strength);
  load_vram([](int, int) -> uint16_t { return 0x0842; });
  clear_stencil();
  const RendererOps& o = *gl_get_ops_table();
  o.set_semi_transparency(1, 1);
  fill_rect(o, 10, 40, 150, 200, 0x0421);   // 0x0842 + 0x0421 = 0x0C63
  fill_rect(o, 60, 100, 100, 140, 0x7FFF);  // saturates to white
  o.set_semi_transparency(0, 0);
  fill_rect(o, 170, 40, 310, 200, 0x0C63);
  fill_rect(o, 220, 100, 260, 140, 0x7FFF);
  gl_flush_untextured_batch();
  return present_frame();
}

}  // namespace

// Bloom from the launch's setter reaches the draw batches: additive
// primitives drawn through the renderer glow, the same picture drawn opaque
// does not, and no colour of VRAM changes.
TEST(PostfxChain, RendererMarkedPrimitivesGlowAndOthersDoNot) {
  WINDOW_OR_SKIP();
  Fresh fresh;
  const Picture plain = renderer_scene(0.0f);
  ASSERT_EQ(plain.rgb.size(), size_t(kW * kH * 3));
  std::vector<uint16_t> plain_vram(1024 * 512);
  gl_read_back_vram(plain_vram.data());
  const Picture glow = renderer_scene(1.0f);
  ASSERT_EQ(glow.rgb.size(), plain.rgb.size());
  EXPECT_FLOAT_EQ(glr::g.bloom_strength, 1.0f);
  std::vector<uint16_t> glow_vram(1024 * 512);
  gl_read_back_vram(glow_vram.data());
  EXPECT_TRUE(glow_vram == plain_vram) << "the mask passes never change a colour";
  auto channel = [](uint32_t c) { return int(c & 0xFF); };
  // Same picture on both sides without bloom.
  EXPECT_EQ(plain.at(110, 120), plain.at(270, 120));
  // Beside the additive white block: glow; beside the opaque one: none.
  EXPECT_GT(channel(glow.at(110, 120)), channel(plain.at(110, 120)) + 8);
  EXPECT_EQ(glow.at(270, 120), plain.at(270, 120));
  EXPECT_EQ(glow.at(5, 5), plain.at(5, 5));  // the background is not marked
  set_bloom(0.0f);
  EXPECT_FLOAT_EQ(glr::g.bloom_strength, 0.0f);
  clear_stencil();
}
