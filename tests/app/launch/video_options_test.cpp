// Video and renderer options at launch: the environment over the configured
// values with their exact rejection lines, the scale clamp per renderer, the
// renderer choice for headless, hidden and netplay launches, the report
// lines, and --renderer choosing the road the demo is drawn on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/launch/launch.h"
#include "app/launch/launch_settings.h"
#include "app/launch/timing.h"
#include "app/launch/video_options.h"
#include "core/cpu_run.h"
#include "core/host_frame.h"
#include "app/frame/accessors.h"
#include "gl/display_modes.h"
#include "gl/gl_renderer.h"
#include "gl/postfx.h"
#include "gl/gl_settings.h"
#include "gpu/renderer.h"
#include "launch_test_util.h"
#include "state/netplay_options.h"

namespace {

// What one call of run leaves behind. s and v are copies, so they stay valid when a later run
// resets the shared state. If chosen is false, the option step was skipped, and s and v hold only
// what the renderer choice made of them.
struct Outcome {
  std::string out, err;
  LaunchSettings s;
  LaunchVideoState v;
  bool chosen = false;
};

// One variable for the length of a single run: it is set before the two steps and removed after
// them, so rows of a table do not see each other's values.
struct Env {
  const char* name;
  const char* value;
};

// One launch of the two video steps with the given environment on top of
// the launch defaults (changed by tweak).
Outcome run(const std::vector<Env>& vars, void (*tweak)(LaunchSettings&) = nullptr, bool headless = false,
            bool hidden_gl = false, int netplay = 0) {
  Outcome o;
  launch_settings_defaults(o.s);
  if (tweak) tweak(o.s);
  // The video state is shared by all launches in the process. Without this reset a check could
  // pass on a value that an earlier run stored.
  launch_video_state() = LaunchVideoState{};
  for (const Env& e : vars) ::setenv(e.name, e.value, 1);
  // The two flags are globals that other tests in this binary also see, so their old values are
  // kept here and put back once the output has been collected.
  const bool old_headless = app_headless, old_hidden = app_hidden_gl;
  app_headless = headless;
  app_hidden_gl = hidden_gl;
  NetplayOptions np{};
  np.enabled = netplay;
  // Capture starts only after the setup, so out and err hold the text of the two steps and nothing
  // from the preparation.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  o.chosen = launch_select_renderer(o.s, np);
  // The order matters: the limits for scale and texture filter depend on the renderer picked by
  // the first step, for example 32x for OpenGL and 4x for software. Both steps edit o.s in place,
  // which is why tests look there for clamped values.
  if (o.chosen) launch_apply_video_options(o.s);
  // gtest captures at the file descriptor, so text still waiting in the stdio buffer has to be
  // pushed out before the capture ends.
  std::fflush(stdout);
  o.out = testing::internal::GetCapturedStdout();
  o.err = testing::internal::GetCapturedStderr();
  app_headless = old_headless;
  app_hidden_gl = old_hidden;
  for (const Env& e : vars) ::unsetenv(e.name);
  o.v = launch_video_state();
  // Goes back to the software renderer so that the next test does not start on an OpenGL choice.
  // Settings read through the gl_get_ functions are not part of the Outcome and keep their values
  // after this, so a test must read them before the next run.
  renderer_select(RENDERER_SOFTWARE);
  return o;
}

// Plain substring search, so a line may stand anywhere in the output. A search text ending in a
// newline also pins the end of the line: "requested: software\n" does not match "requested:
// software (headless)\n".
bool has(const std::string& text, const std::string& line) { return text.find(line) != std::string::npos; }

TEST(VideoOptions, EnvironmentValuesAndTheirRejectionLines) {
  struct Row {
    Env env;
    const char* out_line;  // must appear on stdout ("" none)
    const char* err_line;  // must appear on stderr ("" none)
    // A plain function pointer, so the lambdas in the table capture nothing. They judge either the
    // Outcome or the live GL settings.
    bool (*effect)(const Outcome&);
  };
  // Rows cover accepted, rejected and adjusted values. Scales are lines divided by 240, with a
  // half going up: 1080 / 240 = 4.5 gives 5, and 600 / 240 = 2.5 gives 3. Supersampling is held in
  // thousandths, so "2.5x" becomes 2500, while 4.5 is over the limit and leaves 1000. Letter case
  // is ignored for "1080P" but not for "FXAA". Some values are adjusted without a message: an
  // anisotropy of 99 ends as 16, and 0 present slots end as 3.
  const Row rows[] = {
      {{"PSX_INTERNAL_RESOLUTION", "bogus"},
       "tarnwheel: PSX_INTERNAL_RESOLUTION=bogus not understood (native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, "
       "or lines)\n",
       "", [](const Outcome& o) { return o.v.preset_env == 0 && o.s.internal_scale == 1; }},
      {{"PSX_INTERNAL_RESOLUTION", "1080P"}, "tarnwheel: internal resolution 1080p (reference 240 lines): 5x requested\n",
       "", [](const Outcome& o) { return o.v.preset_env == 1080 && o.s.internal_scale == 5; }},
      {{"PSX_INTERNAL_RESOLUTION", "600"}, "tarnwheel: internal resolution 600 lines (reference 240 lines): 3x requested\n",
       "", [](const Outcome& o) { return o.v.requested_scale == 3; }},
      {{"PSX_INTERNAL_RESOLUTION", "display"},
       "tarnwheel: internal resolution Match display (reference 240 lines): measured when the game window opens\n", "",
       [](const Outcome& o) { return o.v.preset_env == -1 && o.v.requested_scale == 1; }},
      {{"PSX_SUPERSAMPLE", "4.5"}, "tarnwheel: PSX_SUPERSAMPLE=4.5 not understood (1.0..4.0)\n", "",
       [](const Outcome& o) { return o.v.supersample == 1000; }},
      {{"PSX_SUPERSAMPLE", "2.5x"}, "tarnwheel: supersample 2.5x on the internal-resolution target\n", "",
       [](const Outcome& o) { return o.v.supersample == 2500; }},
      {{"PSX_AA_MODE", "FXAA"}, "tarnwheel: PSX_AA_MODE=FXAA not understood (off, fxaa, fxaa_hq)\n", "",
       [](const Outcome& o) { return o.s.aa_mode == 0 && gl_get_post_aa() == 0; }},
      {{"PSX_AA_MODE", "fxaa_hq"}, "", "", [](const Outcome& o) { return o.s.aa_mode == 2 && gl_get_post_aa() == 2; }},
      {{"PSX_DYNRES", "0"}, "", "", [](const Outcome& o) { return o.v.dynres_env == 0 && !o.s.dynamic_resolution; }},
      {{"PSX_DYNRES_MIN", "9000"},
       "tarnwheel: PSX_DYNRES_MIN=9000 not understood (native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, or lines)\n",
       "", [](const Outcome& o) { return o.v.dynres_min == 0; }},
      {{"PSX_DYNRES_MIN", "720p"}, "", "", [](const Outcome& o) { return o.v.dynres_min == 720; }},
      {{"PSX_TEXTURE_FILTER", "7"}, "tarnwheel: supersampling 1x (antialiasing on, texture filter bilinear)\n",
       "tarnwheel: texture filter 7 is outside what the opengl renderer takes (0..3); using 3\n",
       [](const Outcome& o) { return o.v.texture_filter == 3 && gl_op_get_texture_filter() == 3; }},
      {{"PSX_TEXTURE_FILTER", "3"}, "", "", [](const Outcome& o) { return o.v.texture_filter == 3; }},
      {{"PSX_PGXP_DEPTH", "yes"}, "", "", [](const Outcome& o) { return o.s.pgxp_depth && gl_get_pgxp_depth() == 1; }},
      {{"PSX_PGXP_SEAM", "5"}, "", "", [](const Outcome& o) { return gl_get_pgxp_seam() == 2; }},
      {{"PSX_FMV_CHROMA", "1"}, "", "", [](const Outcome&) { return gl_get_fmv_chroma() == 1; }},
      {{"PSX_ANISO", "99"}, "", "", [](const Outcome&) { return gl_get_aniso() == 16; }},
      {{"PSX_TEXTURE_LOD", "1"}, "", "", [](const Outcome&) { return gl_get_texture_lod() == 1; }},
      {{"PSX_ACCURATE_BLENDING", "0"}, "", "", [](const Outcome&) { return gl_get_accurate_blending() == 0; }},
      {{"PSX_DITHERING", "5"}, "", "", [](const Outcome&) { return gl_get_dithering() == 0; }},
      {{"PSX_GL_TEXWIN_BATCH", "1"}, "", "", [](const Outcome&) { return gl_get_texture_window_batching() == 1; }},
      {{"PSX_RENDER_THREAD", "1"}, "", "", [](const Outcome& o) { return o.s.render_thread; }},
      {{"PSX_PRESENT_THREAD_SLOTS", "0"}, "", "", [](const Outcome& o) { return o.v.present_slots == 3; }},
      {{"PSX_PRESENT_THREAD_SLOTS", "5"}, "", "", [](const Outcome& o) { return o.v.present_slots == 5; }},
      {{"PSX_RENDER_THREAD_FRAMES", "-4"}, "", "", [](const Outcome& o) { return o.v.frames_in_flight == 2; }},
      {{"PSX_FRAME_GEN_METHOD", "warp"}, "", "tarnwheel: PSX_FRAME_GEN_METHOD=warp ignored (redraw|reprojection)\n",
       [](const Outcome& o) { return o.s.frame_generation_method == 0; }},
      {{"PSX_FRAME_GEN_METHOD", ""}, "", "", [](const Outcome& o) { return o.s.frame_generation_method == 0; }},
      {{"PSX_FRAME_GEN_METHOD", "reprojection"}, "", "",
       [](const Outcome& o) { return o.s.frame_generation_method == 1; }},
      {{"PSX_SCANLINE_STRENGTH", "1.5"}, "", "", [](const Outcome& o) {
         // Starts at a value that no row expects, so the check fails if the getter does not write
         // through the pointer. The rejected 1.5 must leave 0.5 in both the settings and GL; 0.5
         // is exact in binary, so comparing with == is sound.
         float st = -1;
         gl_get_scanlines(&st);
         return o.s.scanline_strength == 0.5 && st == 0.5f;
       }},
      {{"PSX_SCANLINE_STRENGTH", "0"}, "", "", [](const Outcome& o) { return o.s.scanline_strength == 0.0; }},
      {{"PSX_SCANLINES", "1"}, "", "", [](const Outcome&) { return gl_get_scanlines(nullptr) == 1; }},
      {{"PSX_BLOOM", "0.75"}, "", "", [](const Outcome&) { return postfx_get_bloom() == 0.75f; }},
      {{"PSX_INTERNAL_RESOLUTION", "720p"}, "", "", [](const Outcome&) {
         // Reads the live state rather than the Outcome, passing null for the six results it does
         // not need. 720 lines over the base of 240 give the requested scale of 3.
         int preset = 0, base = 0;
         app_video_info(&preset, &base, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
         return preset == 720 && base == 240 && display_requested_internal_scale() == 3;
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.env.name) + "=" + r.env.value);
    const Outcome o = run({r.env});
    ASSERT_TRUE(o.chosen);
    if (*r.out_line) EXPECT_TRUE(has(o.out, r.out_line)) << o.out;
    if (*r.err_line) {
      EXPECT_TRUE(has(o.err, r.err_line)) << o.err;
    } else {
      // A row without an expected error must be silent on stderr. The texture filter warning does
      // not contain the variable's name, so it needs a check of its own below.
      EXPECT_FALSE(has(o.err, r.env.name)) << o.err;
      EXPECT_FALSE(has(o.err, "texture filter")) << o.err;
    }
    // Rejection lines quote the setting as NAME=value, so looking for the name with "=" catches an
    // unexpected rejection while still allowing the ordinary report lines.
    if (!*r.out_line) EXPECT_FALSE(has(o.out, std::string(r.env.name) + "=")) << o.out;
    // Must come before the next row's run, because many effects read GL settings that the next
    // launch may change.
    EXPECT_TRUE(r.effect(o)) << o.out << o.err;
  }
  // The GL settings go back to their defaults for the tests after this one.
  run({{"PSX_SCANLINES", "0"}, {"PSX_SCANLINE_STRENGTH", "0.5"}, {"PSX_GL_TEXWIN_BATCH", "0"}});
}

TEST(VideoOptions, ScaleClampsToTheRendererTypesMaximum) {
  // The launch defaults choose OpenGL, so 64 is cut to 32. The later "supersampling 32x" line
  // shows that the report uses the clamped value, not the requested one.
  const Outcome gl = run({}, [](LaunchSettings& s) { s.internal_scale = 64; });
  EXPECT_TRUE(has(gl.out, "tarnwheel: supersampling 64x clamped to 32x (opengl maximum)\n")) << gl.out;
  EXPECT_EQ(gl.v.requested_scale, 32);
  EXPECT_EQ(gl.s.internal_scale, 32) << "kept for the OpenGL start on the window";
  EXPECT_TRUE(has(gl.out, "tarnwheel: supersampling 32x (antialiasing on, texture filter nearest)\n")) << gl.out;

  // The same request of 64 now ends at 4, which shows that the limit follows the chosen renderer
  // and is not one fixed number.
  const Outcome sw = run({}, [](LaunchSettings& s) {
    s.internal_scale = 64;
    s.renderer = RENDERER_SOFTWARE;
  });
  EXPECT_TRUE(has(sw.out, "tarnwheel: supersampling 64x clamped to 4x (software maximum)\n")) << sw.out;
  EXPECT_EQ(sw.s.internal_scale, 4);

  // 3 is below the OpenGL limit of 32, so it must pass unchanged and without a clamp line.
  const Outcome in_range = run({}, [](LaunchSettings& s) { s.internal_scale = 3; });
  EXPECT_FALSE(has(in_range.out, "clamped")) << in_range.out;
  EXPECT_EQ(in_range.s.internal_scale, 3);

  // A software launch with the settings screen's "xbr" filter: the software
  // renderer takes on/off.
  const Outcome xbr = run({}, [](LaunchSettings& s) {
    s.renderer = RENDERER_SOFTWARE;
    s.texture_filter = 3;
  });
  // Compares the whole of stderr, so a second warning would fail too. Filter 3 fits OpenGL's range
  // of 0 to 3 but not software's 0 to 1, and so becomes 1.
  EXPECT_EQ(xbr.err, "tarnwheel: texture filter 3 is outside what the software renderer takes (0..1); using 1\n");
  EXPECT_EQ(xbr.v.texture_filter, 1);
  EXPECT_EQ(renderer_get_texture_filter(), 1);
}

TEST(VideoOptions, RendererChoiceLines) {
  // table is the renderer actually put to work, type_after the type left in the settings. They
  // differ in the plain headless row, where software (0) draws while the setting stays OpenGL (1).
  // The Vulkan row instead rewrites the setting itself from 2 to 1.
  struct Row {
    const char* name;
    int type;
    bool headless, hidden_gl;
    const char* line;
    int table, type_after;
  };
  const Row rows[] = {
      {"window, OpenGL", 1, false, false, "tarnwheel: renderer backend requested: opengl\n", 1, 1},
      {"window, software", 0, false, false, "tarnwheel: renderer backend requested: software\n", 0, 0},
      {"--headless keeps software, the type stays OpenGL", 1, true, false,
       "tarnwheel: renderer backend requested: software (headless)\n", 0, 1},
      {"--headless with software", 0, true, false, "tarnwheel: renderer backend requested: software\n", 0, 0},
      {"--headless-opengl", 0, true, true, "tarnwheel: renderer backend requested: opengl (hidden context)\n", 1, 1},
      {"Vulkan", 2, false, false,
       "tarnwheel: Vulkan renderer is not available in this build (PSX_ENABLE_VULKAN=OFF); using OpenGL instead.\n"
       "tarnwheel: renderer backend requested: opengl\n",
       1, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The tweak parameter is a plain function pointer, so its lambda cannot capture r. A static
    // local can be used without a capture; it is assigned afresh for each row before run calls the
    // lambda.
    static int type;
    type = r.type;
    const Outcome o = run({}, [](LaunchSettings& s) { s.renderer = type; }, r.headless, r.hidden_gl);
    EXPECT_TRUE(has(o.out, r.line)) << o.out;
    EXPECT_EQ(o.v.table, r.table);
    EXPECT_EQ(o.s.renderer, r.type_after);
  }
}

TEST(VideoOptions, NetplayScaleHandOver) {
  // The last argument turns netplay on. With OpenGL the simulation stays at 1x and only the
  // presented picture is scaled, so the configured 3x is kept.
  const Outcome gl = run({}, [](LaunchSettings& s) { s.internal_scale = 3; }, false, false, 1);
  EXPECT_TRUE(has(gl.out, "tarnwheel: netplay \xE2\x80\x94 dual-raster (SW@1x CPU-auth + OpenGL present quality; no "
                          "FBO readback)\ntarnwheel: renderer backend requested: opengl (netplay dual-raster)\n"))
      << gl.out;
  EXPECT_TRUE(has(gl.out, "tarnwheel: netplay GL present supersampling 3x (SW authority stays 1x)\n")) << gl.out;
  EXPECT_TRUE(gl.v.dual_raster);
  EXPECT_TRUE(gl.v.scale_allowed);
  EXPECT_EQ(gl_get_cpu_auth_dual(), 1);

  // With software the one renderer is also the simulation, so 3x is cut to 1x in the launch's
  // settings and scaling is marked as not allowed.
  const Outcome sw = run({}, [](LaunchSettings& s) {
    s.internal_scale = 3;
    s.renderer = RENDERER_SOFTWARE;
  }, false, false, 1);
  EXPECT_TRUE(has(sw.out, "tarnwheel: renderer backend requested: software (netplay sim)\n")) << sw.out;
  EXPECT_TRUE(has(sw.out, "tarnwheel: netplay sim supersampling clamped to 1x (settings 3x kept for offline)\n"))
      << sw.out;
  EXPECT_FALSE(sw.v.scale_allowed);
  EXPECT_EQ(sw.s.internal_scale, 1);
  // The dual flag is process-wide and was 1 after the OpenGL run above, so this also proves that a
  // software launch clears it.
  EXPECT_EQ(gl_get_cpu_auth_dual(), 0);
}

TEST(VideoOptions, WidescreenAndScreenModelLines) {
  const Outcome four_three = run({});
  EXPECT_FALSE(has(four_three.out, "widescreen")) << four_three.out;
  EXPECT_FALSE(four_three.v.widescreen);
  EXPECT_TRUE(has(four_three.out, "VORLUNE_PRECISION geometry=0 perspective=0 cpu_tracking=0 culling=0\n"));
  // 16:9 switches widescreen on, whereas the defaults above must print no widescreen line at all.
  const Outcome wide = run({}, [](LaunchSettings& s) {
    s.aspect_w = 16;
    s.aspect_h = 9;
    s.screen_model = 2;
  });
  EXPECT_TRUE(has(wide.out, "tarnwheel: widescreen 16:9 (native-wide, present 1:1; engages at game entry)\n"))
      << wide.out;
  EXPECT_TRUE(has(wide.out, "tarnwheel: screen-colour model composite\n")) << wide.out;
  // The screen model outlives a run, so one more launch with model 0 keeps the composite look out
  // of later tests.
  run({}, [](LaunchSettings& s) { s.screen_model = 0; });
}

uint64_t g_stop_at = 0;
void stop_at_frame() {
  // Uses >= rather than ==, so a launch that is already past the mark when the hook runs still
  // stops. Set g_stop_at before each run_app.
  if (host_frame_number >= g_stop_at) psx_cpu_request_stop();
}

// --renderer chooses the road the demo is drawn on in a window.
TEST_F(LaunchTest, RendererOptionChoosesTheRoadTheDemoIsDrawnOn) {
  // A PSX_HEADLESS inherited from the shell would bypass the window. The offscreen and dummy SDL
  // drivers let the window and sound open on a machine without a screen or sound card; SDL reads
  // them when it starts, so they must be set before run_app.
  unsetenv("PSX_HEADLESS");
  setenv("SDL_VIDEODRIVER", "offscreen", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  app_frame_hook_add(stop_at_frame);
  g_stop_at = 30;
  const LaunchRun gl = run_app({"--hidden-window", "--renderer", "opengl", "--disc", TW_DEMO_CUE, TW_BOOTROM});
  // Checked before the exit code, so a machine without OpenGL gives a skip instead of a failure.
  // The skip leaves the whole test, so the software and headless launches below are not tried
  // either.
  if (gl.out.find("GL context creation failed") != std::string::npos) GTEST_SKIP() << "no OpenGL here";
  ASSERT_EQ(gl.code, 0) << gl.out << gl.err;
  EXPECT_TRUE(has(gl.out, "tarnwheel: renderer backend requested: opengl\n")) << gl.out;
  EXPECT_TRUE(has(gl.out, "tarnwheel: GL GPU pipeline ready")) << gl.out;
  EXPECT_TRUE(has(gl.out, "VORLUNE_DISPLAY renderer=opengl ")) << gl.out;

  g_stop_at = 30;
  const LaunchRun sw = run_app({"--hidden-window", "--renderer", "software", "--disc", TW_DEMO_CUE, TW_BOOTROM});
  ASSERT_EQ(sw.code, 0) << sw.out << sw.err;
  EXPECT_TRUE(has(sw.out, "tarnwheel: renderer backend requested: software\n")) << sw.out;
  EXPECT_FALSE(has(sw.out, "tarnwheel: GL GPU pipeline ready")) << sw.out;
  EXPECT_TRUE(has(sw.out, "VORLUNE_DISPLAY renderer=0 ")) << sw.out;
  EXPECT_EQ(renderer_active_type(), RENDERER_SOFTWARE);

  // Headless with the default (OpenGL) type: the software road, said so.
  setenv("PSX_HEADLESS", "1", 1);
  g_stop_at = 30;
  const LaunchRun headless = run_app({"--disc", TW_DEMO_CUE, TW_BOOTROM});
  ASSERT_EQ(headless.code, 0) << headless.out << headless.err;
  EXPECT_TRUE(has(headless.out, "tarnwheel: renderer backend requested: software (headless)\n")) << headless.out;
  EXPECT_FALSE(has(headless.out, "tarnwheel: GL GPU pipeline ready")) << headless.out;
  // The same split as in the headless row of RendererChoiceLines, here through a complete launch:
  // software draws, but the stored type is not touched.
  EXPECT_EQ(launch_settings().renderer, RENDERER_OPENGL) << "the type stays OpenGL";
}

// The OpenGL window asks for high pixel density where the picture may be
// drawn above 1x: at "match display" even with the configured scale 1,
// not at plain scale 1.
int g_hidpi = -1;
void read_density() {
  // Reads the density in the middle of the launch, while the window is open. Frame 2 has to come
  // before the stopping frame, which the test sets to 5.
  if (host_frame_number == 2) app_video_info(nullptr, nullptr, nullptr, &g_hidpi, nullptr, nullptr, nullptr, nullptr);
}

TEST_F(LaunchTest, MatchDisplayAsksForHighPixelDensityAtScaleOne) {
  unsetenv("PSX_HEADLESS");
  setenv("SDL_VIDEODRIVER", "offscreen", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  app_frame_hook_add(stop_at_frame);
  app_frame_hook_add(read_density);
  struct Case {
    const char* preset;
    int hidpi;
  };
  // A null preset means the variable stays unset, which is the plain scale 1 case; both cases use
  // the same configured scale, so only the preset can change the density.
  for (const Case& c : {Case{"display", 1}, Case{nullptr, 0}}) {
    SCOPED_TRACE(c.preset ? c.preset : "no preset");
    if (c.preset) setenv("PSX_INTERNAL_RESOLUTION", c.preset, 1);
    g_stop_at = 5;
    // Neither case expects -1, so a launch in which the hook never read the density fails instead
    // of passing on the previous case's value.
    g_hidpi = -1;
    const LaunchRun r = run_app({"--hidden-window", "--renderer", "opengl", "--disc", TW_DEMO_CUE, TW_BOOTROM});
    // Removed straight after the launch, before the skip or the assertion can leave the test, so
    // the preset cannot reach the next case or another test.
    unsetenv("PSX_INTERNAL_RESOLUTION");
    if (r.out.find("GL context creation failed") != std::string::npos) GTEST_SKIP() << "no OpenGL here";
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(g_hidpi, c.hidpi);
    // The colon directly after "Match display" sets this line apart from the earlier "measured
    // when the game window opens" notice, which has "(reference 240 lines)" there.
    if (c.preset) EXPECT_TRUE(has(r.out, "tarnwheel: internal resolution Match display: ")) << r.out;
  }
}

}  // namespace
