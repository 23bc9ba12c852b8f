// Window start-up: headless, a hidden window with the software renderer at
// scale 3, and the window size environment.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/launch/window.h"
#include "app/launch/video_options.h"
#include "core/irq.h"
#include "gl/display_modes.h"
#include "gl/display_services.h"
#include "gl/gl_diag.h"
#include "gl/gl_renderer.h"
#include "gl/gl_settings.h"
#include "gpu/renderer.h"
#include "platform/sdl/sdl_host.h"
#include "../../support/temp_dir.h"

TEST(WindowStartup, HeadlessPrintsItsLineAndOpensNoWindow) {
  LaunchDeviceConfig c;
  c.headless = true;
  testing::internal::CaptureStdout();
  ASSERT_EQ(launch_open_window(c), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "tarnwheel: headless frontend enabled\n");
  EXPECT_EQ(app_window(), nullptr);
  EXPECT_FALSE(sdl_host_was_init(kSdlInitVideo));
  EXPECT_TRUE(app_headless_mode());
}

TEST(WindowStartup, WindowSizeEnvironment) {
  struct Case {
    const char* w;
    const char* h;
    int want_w, want_h;
  } cases[] = {
      {"7680", "4320", 7680, 4320},  // the largest accepted
      {"7681", "4320", 640, 480},    // too wide: the default stays (480 lines
      {"1280", nullptr, 640, 480},   // without usable display bounds)
      {"640", "480", 640, 480},
      {"639", "480", 640, 480},
  };
  for (const Case& c : cases) {
    setenv("PS1_VORLUNE_WINDOW_WIDTH", c.w, 1);
    if (c.h) {
      setenv("PS1_VORLUNE_WINDOW_HEIGHT", c.h, 1);
    } else {
      unsetenv("PS1_VORLUNE_WINDOW_HEIGHT");
    }
    int w = 0, h = 0;
    launch_window_size(0, 4, 3, &w, &h);
    EXPECT_EQ(w, c.want_w) << c.w;
    EXPECT_EQ(h, c.want_h) << c.w;
  }
  unsetenv("PS1_VORLUNE_WINDOW_WIDTH");
  unsetenv("PS1_VORLUNE_WINDOW_HEIGHT");
  int w = 0, h = 0;
  launch_window_size(1280, 16, 9, &w, &h);
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 720);
}

TEST(WindowStartup, HiddenSoftwareWindowAtScaleThree) {
  setenv("SDL_VIDEODRIVER", "offscreen", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  LaunchDeviceConfig c;
  c.hidden_window = true;
  c.fullscreen = 2;  // a hidden window is always windowed
  c.renderer = RENDERER_SOFTWARE;
  c.scale = 3;
  c.title = "window test";
  renderer_set_scale(3);
  // A pack root below a plain file: its folders cannot be made.
  tw_test::TempDir dir;
  const std::string root = (dir.write("file", "x") / "pack").string();
  setenv("PS1_VORLUNE_HD_TEXTURE_ROOT", root.c_str(), 1);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ASSERT_EQ(launch_open_window(c), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  unsetenv("PS1_VORLUNE_HD_TEXTURE_ROOT");
  // A pack that cannot be opened is reported and the launch goes on.
  EXPECT_NE(err.find("VORLUNE_TEXTURES failed: "), std::string::npos) << err;
  EXPECT_NE(out.find("VORLUNE_RENDERER geometry="), std::string::npos) << out;
  EXPECT_NE(out.find(" hd_active=0 replacements=0 dump=0 replacement_count=0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("VORLUNE_DISPLAY renderer=0 requested_scale=3\n"), std::string::npos) << out;
  EXPECT_NE(out.find("tarnwheel: present cadence:"), std::string::npos) << out;
  ASSERT_NE(app_window(), nullptr);
  EXPECT_TRUE(sdl_host_window_flags(app_window()) & kSdlWindowHidden);
  EXPECT_TRUE(sdl_host_window_flags(app_window()) & kSdlWindowResizable);
  int w = 0, h = 0;
  sdl_host_window_size(app_window(), &w, &h);
  // The offscreen display's 768 usable lines give the 480-line default.
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 480);
  EXPECT_STREQ(sdl_host_window_title(app_window()), "window test");
  // Present pixels for 9 x 368640 pixels and a 1920 x 1728 present texture.
  EXPECT_GE(display_present_pixel_capacity(), 9u * 368640u);
  int tw = 0, th = 0;
  display_present_texture_size(&tw, &th);
  EXPECT_EQ(tw, 1920);
  EXPECT_EQ(th, 1728);
  int lw = 0, lh = 0;
  ASSERT_TRUE(sdl_host_logical_size(display_sdl_renderer(), &lw, &lh));
  EXPECT_EQ(lw, 1920);
  EXPECT_EQ(lh, 1440);
  EXPECT_STREQ(sdl_host_get_hint("SDL_RENDER_SCALE_QUALITY"), "1");
  launch_close_window();
  EXPECT_EQ(app_window(), nullptr);
}

// A game window that asks for OpenGL: the pipeline starts on the window and
// draws with its table at the requested scale; when it cannot start, the
// window goes on with the software renderer and SDL's 2D renderer.
TEST(WindowStartup, OpenGlWindowOrTheSoftwareFallback) {
  setenv("SDL_VIDEODRIVER", "offscreen", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  LaunchDeviceConfig c;
  c.hidden_window = true;
  c.renderer = RENDERER_OPENGL;
  c.scale = 2;
  for (const bool refuse : {false, true}) {
    gl_test_refuse_surfaces_above(refuse ? -1 : 0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = launch_open_window(c);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    gl_test_refuse_surfaces_above(0);
    if (out.find("GL context creation failed") != std::string::npos) GTEST_SKIP() << "no OpenGL here";
    ASSERT_EQ(rc, 0) << err << out;
    if (refuse) {
      EXPECT_NE(out.find("tarnwheel: GL pipeline init failed \xE2\x80\x94 falling back to software renderer\n"),
                std::string::npos)
          << out;
      EXPECT_EQ(renderer_active_type(), RENDERER_SOFTWARE);
      EXPECT_NE(display_sdl_renderer(), nullptr);
      EXPECT_NE(out.find("VORLUNE_DISPLAY renderer=0 "), std::string::npos) << out;
    } else {
      EXPECT_EQ(renderer_active_type(), RENDERER_OPENGL);
      EXPECT_EQ(gl_scale_info().requested, 2);
      EXPECT_EQ(display_sdl_renderer(), nullptr);
      // The OpenGL form of the report: the scale in use and the drawable.
      GlScaleInfo si{};
      ASSERT_EQ(scale_info(&si), 1);
      int dw = 0, dh = 0;
      ASSERT_TRUE(sdl_host_window_size_in_pixels(app_window(), &dw, &dh));
      char line[200];
      std::snprintf(line, sizeof line,
                    "VORLUNE_DISPLAY renderer=opengl requested_scale=2 effective_scale=2 drawable=%dx%d max_scale=%d "
                    "clamp_reason=%d\n",
                    dw, dh, si.max_scale, si.clamp_reason);
      EXPECT_NE(out.find(line), std::string::npos) << out;
      EXPECT_GE(si.max_scale, 2);
    }
    launch_close_window();
    EXPECT_EQ(gl_ready(), 0);
    EXPECT_EQ(renderer_active_type(), RENDERER_SOFTWARE);
  }
}

// Hidden OpenGL validation: an OpenGL pipeline that cannot start is refused
// (no software fallback); one that starts draws with the OpenGL table.
TEST(WindowStartup, HiddenOpenGlValidationRefusesTheSoftwareFallback) {
  setenv("SDL_VIDEODRIVER", "offscreen", 1);
  LaunchDeviceConfig c;
  c.headless = true;
  c.hidden_gl = true;
  gl_test_refuse_surfaces_above(-1);  // every surface set refused: gl_init fails
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(launch_open_window(c), 1);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  gl_test_refuse_surfaces_above(0);
  EXPECT_NE(err.find("tarnwheel: hidden OpenGL validation unavailable; refusing fallback\n"), std::string::npos)
      << err << out;
  EXPECT_EQ(out.find("tarnwheel: headless frontend enabled"), std::string::npos);
  EXPECT_FALSE(sdl_host_was_init(kSdlInitVideo));  // SDL shut down again
  EXPECT_NE(renderer_active_type(), RENDERER_OPENGL);

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int rc = launch_open_window(c);
  out = testing::internal::GetCapturedStdout();
  err = testing::internal::GetCapturedStderr();
  if (rc != 0 && out.find("GL context creation failed") != std::string::npos) GTEST_SKIP() << "no OpenGL here";
  ASSERT_EQ(rc, 0) << err << out;
  EXPECT_NE(out.find("tarnwheel: hidden OpenGL headless enabled (backend=opengl hidden=1 audio=0 controllers=0)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(renderer_active_type(), RENDERER_OPENGL);
  launch_close_window();
  renderer_select(RENDERER_SOFTWARE);
}

namespace {
struct ScriptedBoxes {
  std::string title, text;
  int shown = 0;
};
int scripted_answer(const HostMessageBox& box, void* user) {
  auto* s = static_cast<ScriptedBoxes*>(user);
  s->title = box.title;
  s->text = box.text;
  ++s->shown;
  return box.button_count > 1 ? box.buttons[1].id : 0;
}
}  // namespace

TEST(WindowStartup, MessageBoxesTakeScriptedAnswers) {
  ScriptedBoxes boxes;
  sdl_host_set_message_box_hook(scripted_answer, &boxes);
  const HostMessageButton buttons[] = {{10, "Keep"}, {11, "Discard"}};
  HostMessageBox box;
  box.title = "Settings";
  box.text = "Save changes?";
  box.buttons = buttons;
  box.button_count = 2;
  EXPECT_EQ(sdl_host_message_box(box), 11);
  EXPECT_EQ(boxes.title, "Settings");
  EXPECT_EQ(boxes.text, "Save changes?");
  sdl_host_set_message_box_hook(nullptr, nullptr);
}

// An OpenGL window with the "Match display" preset measures the display it
// opened on and asks for that scale; frame interpolation from the launch
// configuration switches the renderer's temporal blending on.
TEST(WindowStartup, MatchDisplayScaleAndInterpolationAfterTheWindowOpens) {
  setenv("SDL_VIDEODRIVER", "offscreen", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  display_scale_inputs() = DisplayScaleInputs{};
  display_scale_inputs().preset_env = -1;
  launch_video_state() = LaunchVideoState{};
  LaunchDeviceConfig c;
  c.hidden_window = true;
  c.renderer = RENDERER_OPENGL;
  c.frame_interpolation = true;
  c.interp_blend = 1;
  c.guest_period_ms = 1000.0 / 30.0;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int rc = launch_open_window(c);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  if (out.find("GL context creation failed") != std::string::npos) GTEST_SKIP() << "no OpenGL here";
  ASSERT_EQ(rc, 0) << err << out;
  const int wanted = display_requested_internal_scale();
  char line[128];
  std::snprintf(line, sizeof line, "tarnwheel: internal resolution Match display: %d px -> %dx requested\n",
                display_native_height(app_window()), wanted);
  EXPECT_NE(out.find(line), std::string::npos) << out;
  EXPECT_EQ(gl_scale_info().requested, wanted);
  EXPECT_EQ(launch_video_state().requested_scale, wanted);
  const GlInterpolation in = gl_get_interpolation();
  EXPECT_EQ(in.enabled, 1) << out;
  EXPECT_NEAR(in.guest_rate, 30.0, 1e-9);
  EXPECT_EQ(in.change_adaptive, 1);
  EXPECT_TRUE(display_pacing_flags().frame_interpolation);
  // A change to PAL hands the renderer the new guest rate.
  psx_irq_vblank_set_pal(1);
  testing::internal::CaptureStdout();
  display_update_video_standard();
  const std::string pal = testing::internal::GetCapturedStdout();
  EXPECT_NE(pal.find("tarnwheel: guest video standard PAL: pacing 50.00 Hz\n"), std::string::npos) << pal;
  EXPECT_NEAR(gl_get_interpolation().guest_rate, 50.0, 1e-9) << pal;
  EXPECT_EQ(gl_get_interpolation().change_adaptive, 1);
  psx_irq_vblank_set_pal(0);
  display_update_video_standard();
  launch_close_window();
  set_interpolation(0, 0, 0, 59.94, 0);
  display_pacing_flags().frame_interpolation = false;
  display_scale_inputs() = DisplayScaleInputs{};
  renderer_set_scale(1);
}
