// The present of a generated frame: its output rectangle in the window
// (fill screen, the fixed-aspect mode with the output aspect, the display
// aspect, native-wide lists), the black bars around it, the post-processing
// chain for generated frames.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "gl/display_services.h"
#include "gl/gl_framegen.h"
#include "gl/gl_internal.h"
#include "gl/gl_present.h"
#include "gl/gl_renderer.h"
#include "gl/gl_wide.h"
#include "gl/postfx.h"
#include "gpu/renderer.h"
#include "gl_harness.h"

namespace {

constexpr int kDw = 900, kDh = 480;
constexpr int kW = 426, kM = 53;  // a 16:9 wide surface of a 320-pixel display

SDL_Window* gl_window(std::string* why) { return glt::presenting_window_plain(kDw, kDh, why); }

std::vector<uint8_t> g_shot;
void grab(int w, int h) { glt::grab_drawable(&g_shot, w, h, kDw, kDh); }

// "" when the window shows green inside (x, y, w, h) and black elsewhere.
std::string check_rect(int rx, int ry, int rw, int rh) {
  if (g_shot.empty()) return "no picture";
  int bad = 0;
  std::string first;
  for (int y = 0; y < kDh; ++y)
    for (int x = 0; x < kDw; ++x) {
      const uint8_t* p = &g_shot[(static_cast<size_t>(y) * kDw + x) * 3];
      const bool inside = x >= rx && x < rx + rw && y >= ry && y < ry + rh;
      const bool ok = inside ? p[0] < 30 && p[1] > 200 && p[2] < 30 : p[0] == 0 && p[1] == 0 && p[2] == 0;
      if (!ok && ++bad <= 4)
        first += " (" + std::to_string(x) + "," + std::to_string(y) + ") " + std::to_string(p[0]) + "," +
                 std::to_string(p[1]) + "," + std::to_string(p[2]) + ";";
    }
  return bad ? std::to_string(bad) + " pixels wrong:" + first : "";
}

// The display area (0, 0, 320, 240) green in VRAM and in the wide surface
// of display x 0.
void draw_green(const RendererOps& o) {
  o.set_draw_area(0, 0, 319, 239);
  o.set_wide_size(kW, kM);
  o.select_wide(0);
  o.wide_fill_rows(0, 0, 240, 0x03E0);
  o.fill_rect(0, 0, 320, 240, 0x03E0);
  o.deselect_wide();
  o.fill_rect(0, 0, 320, 240, 0x03E0);
  glr::flush_all(1);
  glr::gl_flush_wide_queue();
}

bool present_generated(bool wide, int fixed_aspect) {
  FrameGenList list;
  list.rect = wide ? FgRect{0, 0, kW - 2 * kM, 240} : FgRect{0, 0, 320, 240};
  list.wide = wide;
  FgPresentMode mode;
  mode.fixed_aspect = fixed_aspect;
  if (!wide)
    return framegen_present_generated_frame(&list, glr::g.vram_target_texture, 0, 0, 1024.f, 512.f, 1, mode);
  GLuint tex = 0;
  int content = 0, alloc = 0;
  if (!glr::gl_wide_slot_surface(glr::gl_wide_slot_of_key(0), nullptr, &tex, nullptr, &content, &alloc)) return false;
  return framegen_present_generated_frame(&list, tex, 1, 0, static_cast<float>(kW) * alloc / content,
                                          512.f * alloc / content, content, mode);
}

TEST(FramegenPresent, GeneratedFrameLandsInTheOutputRectangleWithBlackBars) {
  std::string why;
  if (!gl_window(&why)) GTEST_SKIP() << why;
  static std::vector<uint16_t> cpu;
  cpu.assign(1024 * 512, 0);
  const RendererOps* o = gl_get_ops_table();
  ASSERT_NE(o, nullptr);
  o->init(cpu.data());
  draw_green(*o);
  set_display_aspect(16, 9);
  present_set_shot_hook(grab);
  struct Case {
    const char* name;
    bool wide;
    int fixed;
    bool fill;
    const char* aspect;
    int x, y, w, h;
  } cases[] = {
      {"fixed-aspect mode: 4:3", false, 1, false, nullptr, 130, 0, 640, 480},
      {"fixed-aspect mode: 21:9 output aspect", false, 1, false, "21:9", 0, 47, 900, 385},
      {"fixed-aspect mode: 16:9 output aspect", false, 1, false, "16:9", 23, 0, 853, 480},
      {"display aspect 16:9", false, 0, false, nullptr, 23, 0, 853, 480},
      {"fill screen", false, 1, true, "21:9", 0, 0, 900, 480},
      {"native-wide: the display aspect, not the fixed one", true, 1, false, nullptr, 23, 0, 853, 480},
      {"native-wide: 21:9 output aspect", true, 0, false, "21:9", 0, 47, 900, 385},
      {"native-wide: fill screen", true, 0, true, nullptr, 0, 0, 900, 480},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.aspect) setenv("PS1_VORLUNE_OUTPUT_ASPECT", c.aspect, 1);
    if (c.fill) setenv("PS1_VORLUNE_FILL_SCREEN", "1", 1);
    // Yesterday's picture in the whole window: the bars must be cleared.
    present_begin_window(kDw, kDh, false);
    gl.glClearColor(1.f, 1.f, 1.f, 1.f);
    gl.glClear(GL_COLOR_BUFFER_BIT);
    g_shot.clear();
    const PresentStats before = present_stats();
    EXPECT_TRUE(present_generated(c.wide, c.fixed));
    unsetenv("PS1_VORLUNE_OUTPUT_ASPECT");
    unsetenv("PS1_VORLUNE_FILL_SCREEN");
    const PresentStats after = present_stats();
    EXPECT_EQ(after.presents, before.presents + 1);
    EXPECT_EQ(after.last_path, c.wide ? 1 : 0);
    EXPECT_EQ(check_rect(c.x, c.y, c.w, c.h), "");
  }
  present_set_shot_hook(nullptr);
  set_display_aspect(4, 3);
  o->set_wide_size(0, 0);
}

// Generated frames run the chain without the passes that only real frames
// get (anti-aliasing) and without rebuilding the mask.
TEST(FramegenPresent, PostProcessingRunsAsForAGeneratedFrame) {
  std::string why;
  if (!gl_window(&why)) GTEST_SKIP() << why;
  static std::vector<uint16_t> cpu;
  cpu.assign(1024 * 512, 0);
  const RendererOps* o = gl_get_ops_table();
  o->init(cpu.data());
  draw_green(*o);
  gl_set_post_aa(1);
  const PostfxStats s0 = postfx_stats();
  EXPECT_TRUE(present_generated(false, 0));
  const PostfxStats s1 = postfx_stats();
  invalidate_present();
  present_display_frame(0, 0, 320, 240, 0, 0);
  const PostfxStats s2 = postfx_stats();
  gl_set_post_aa(0);
  EXPECT_EQ(s1.chain_runs, s0.chain_runs + 1);
  EXPECT_EQ(s1.aa_runs, s0.aa_runs);
  EXPECT_EQ(s2.chain_runs, s1.chain_runs + 1);
  EXPECT_EQ(s2.aa_runs, s1.aa_runs + 1);  // the real frame's chain runs it
}

}  // namespace
