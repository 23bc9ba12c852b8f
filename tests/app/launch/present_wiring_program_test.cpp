// The OpenGL presentation wiring through the whole program (app_main in a
// hidden window on the demo disc): the configured vsync reaches the swap
// interval and the cadence line, the render thread refuses to start under
// temporal blending and starts with smooth motion otherwise, the GL start-up
// reports dynamic resolution, the presenter keeps the display-origin record,
// a mod controller source is polled afresh every frame, and a stalled
// present shows the held picture.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/frame/accessors.h"
#include "app/frame/host_frame.h"
#include "app/frame/runtime_settings.h"
#include "gte/widescreen.h"
#include "app/input/pad_sampling.h"
#include "app/debug/debug_commands.h"
#include "app/launch/timing.h"
#include "app/launch/window.h"
#include "core/cpu_run.h"
#include "core/host_frame.h"
#include "gl/gl_present.h"
#include "gl/gl_renderer.h"
#include "gl/gl_rt.h"
#include "gl/gl_scale_switch.h"
#include "gl/gl_settings.h"
#include "gl/postfx.h"
#include "gl/gl_wide.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "launch_test_util.h"
#include "mods/mod_input.h"
#include "hd/hd_textures.h"
#include "hd/texture_pack.h"
#include "state/netplay_session.h"
#include "state/savestate_slots.h"
#include "support/debug_client.h"
#include "support/hd_pack.h"
#include "support/png_read.h"

namespace {

// What the frame hooks saw.
struct Seen {
  uint64_t stop_at = 60;
  int swap_interval = -3;
  int renderer = -1;
  PresentDisplayOrigin origin;
  bool idle_before_guard = false, idle_after_guard = true;
  int source_polls = 0;
  uint64_t presents_before_stall = 0, presents_after_stall = 0;
  int held_kind = -1;
  bool stall_at_frame = false, shot_at_stall = false;
  int scratch_w = -1, scratch_h = -1;
  int wide_path = -2;
};
Seen g_seen;

void probe() {
  if (host_frame_number == 20) {
    g_seen.swap_interval = get_swap_interval();
    g_seen.renderer = renderer_active_type();
    gl_window_scratch_size(&g_seen.scratch_w, &g_seen.scratch_h);
  }
  if (host_frame_number == 50) g_seen.origin = present_display_origin();
  if (host_frame_number >= g_seen.stop_at) psx_cpu_request_stop();
}

class PresentWiringTest : public LaunchTest {
 protected:
  void SetUp() override {
    LaunchTest::SetUp();
    unsetenv("PSX_HEADLESS");
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    // A panel that matches the guest's NTSC cadence: driver vsync applies
    // unless it is turned off.
    setenv("PSX_HOST_REFRESH_HZ", "59.94", 1);
    g_seen = Seen{};
    app_frame_hooks_clear();
    app_frame_hook_add(probe);
    app_accessors_reset();
  }
  void TearDown() override {
    app_frame_hooks_clear();
    for (const char* v : {"PSX_HOST_REFRESH_HZ", "PSX_VSYNC", "PSX_RENDER_THREAD", "PSX_PRESENT_THREAD", "PSX_FRAME_INTERPOLATION",
                          "PSX_FRAME_GEN", "PSX_DYNRES", "PSX_INTERNAL_RESOLUTION", "PSX_GL_HIRES_WINDOW",
                          "PS1_VORLUNE_HD_TEXTURE_ROOT", "PS1_VORLUNE_HD_REPLACEMENTS", "PS1_VORLUNE_HD_DUMP"})
      unsetenv(v);
    host_frame_reset();
    LaunchTest::TearDown();
  }
  LaunchRun run_gl() {
    host_frame_reset();   // the render thread's first-frame check runs again
    app_launch_count = 0;  // each run a first launch (a relaunch keeps the first one's presentation)
    return run_app({"--hidden-window", "--renderer", "opengl", "--disc", TW_DEMO_CUE, TW_BOOTROM});
  }
};

#define SKIP_WITHOUT_GL(r)                                                                   \
  if ((r).out.find("tarnwheel: GL GPU pipeline ready") == std::string::npos)                 \
  GTEST_SKIP() << "no OpenGL 3.3 context on this machine"

// The vsync mode of each configuration source reaches the presenter: on, the
// matched panel lets the driver's vsync pace (swap interval 1); off, the
// wall-clock pacer paces and the swap interval is 0.
TEST_F(PresentWiringTest, VsyncFromEachSourceReachesTheSwapInterval) {
  struct Case {
    const char* name;
    const char* settings;  // settings.toml, or null
    const char* ini;       // vorlune-port.ini, or null
    const char* env;       // PSX_VSYNC, or null
    int interval;
  };
  const Case cases[] = {
      {"default", nullptr, nullptr, nullptr, 1},
      {"settings.toml off", "[video]\nvsync = \"off\"\n", nullptr, nullptr, 0},
      {"port INI off", nullptr, "vsync=0\n", nullptr, 0},
      {"PSX_VSYNC=0", nullptr, nullptr, "0", 0},
      {"PSX_VSYNC=1 over settings off", "[video]\nvsync = \"off\"\n", nullptr, "1", 1},
      {"game.toml off", nullptr, nullptr, nullptr, 0},
      {"present thread, PSX_VSYNC=0", nullptr, nullptr, "0", 0},
      {"present thread, default", nullptr, nullptr, nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(exe_dir() / "settings.toml");
    std::filesystem::remove(exe_dir() / "vorlune-port.ini");
    if (c.settings) write("exe/settings.toml", c.settings);
    if (c.ini) write("exe/vorlune-port.ini", c.ini);
    if (c.env) setenv("PSX_VSYNC", c.env, 1); else unsetenv("PSX_VSYNC");
    std::filesystem::remove(exe_dir() / "game.toml");
    if (std::string(c.name) == "game.toml off")
      write("exe/game.toml",
            "[game]\nname = \"Demo\"\nid = \"SLUS-00000\"\nexe = \"game.exe\"\nload_address = \"80010000\"\n"
            "entry_pc = \"80010000\"\ntext_size = \"1000\"\nstack_base = \"801FFFF0\"\n[recompiler]\nseeds = "
            "\"seeds.txt\"\n[video]\nvsync = \"off\"\n");
    const bool threads = std::string(c.name).rfind("present thread", 0) == 0;
    setenv("PSX_RENDER_THREAD", threads ? "1" : "0", 1);
    setenv("PSX_PRESENT_THREAD", threads ? "1" : "0", 1);
    g_seen = Seen{};
    g_seen.stop_at = 21;  // the swap interval is read at frame 20
    const LaunchRun r = run_gl();
    unsetenv("PSX_VSYNC");
    if (threads) EXPECT_NE(r.out.find("tarnwheel: present thread on ("), std::string::npos) << r.out;
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    SKIP_WITHOUT_GL(r);
    ASSERT_EQ(g_seen.renderer, RENDERER_OPENGL);
    if (c.interval == 1) {
      EXPECT_NE(r.out.find("tarnwheel: present cadence: driver vsync (59.9 Hz panel"), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.out.find("tarnwheel: present cadence: wall-clock pacer ("), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("present cadence: driver vsync"), std::string::npos) << r.out;
    }
    EXPECT_EQ(g_seen.swap_interval, c.interval);
  }
}

// Temporal blending (frame interpolation) keeps the render thread from
// starting, with the refusal naming it; without it the render thread starts
// and smooth motion comes on with it.
TEST_F(PresentWiringTest, RenderThreadRefusedUnderInterpolationAndSmoothMotionLine) {
  setenv("PSX_RENDER_THREAD", "1", 1);
  setenv("PSX_FRAME_GEN", "1", 1);
  setenv("PSX_FRAME_INTERPOLATION", "1", 1);
  const LaunchRun refused = run_gl();
  ASSERT_EQ(refused.code, 0) << refused.out << refused.err;
  SKIP_WITHOUT_GL(refused);
  EXPECT_NE(refused.out.find("tarnwheel: render thread requested but not started (needs the OpenGL backend without "
                             "netplay, frame interpolation or a 24-bit display)\n"),
            std::string::npos)
      << refused.out;
  EXPECT_NE(refused.out.find("tarnwheel: Smooth motion (frame generation) needs the render thread; off\n"),
            std::string::npos)
      << refused.out;
  EXPECT_EQ(refused.out.find("tarnwheel: render thread on"), std::string::npos) << refused.out;

  unsetenv("PSX_FRAME_INTERPOLATION");
  const LaunchRun started = run_gl();
  ASSERT_EQ(started.code, 0) << started.out << started.err;
  EXPECT_NE(started.out.find("tarnwheel: render thread on (OpenGL, 2 frame(s) in flight)\n"), std::string::npos)
      << started.out;
  EXPECT_NE(started.out.find("tarnwheel: Smooth motion (frame generation) on (render thread, from surplus only)\n"),
            std::string::npos)
      << started.out;
}

// Dynamic resolution at an internal scale of 2: gl_init builds its step
// resources and says so before the pipeline-ready line.
TEST_F(PresentWiringTest, DynamicResolutionReportedAtGlStart) {
  setenv("PSX_DYNRES", "1", 1);
  setenv("PSX_INTERNAL_RESOLUTION", "480", 1);
  const LaunchRun r = run_gl();
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  SKIP_WITHOUT_GL(r);
  const size_t levels =
      r.out.find("tarnwheel: GL dynamic resolution: levels 1x..2x (surfaces allocated at the level, ceiling 2x)\n");
  ASSERT_NE(levels, std::string::npos) << r.out;
  EXPECT_LT(levels, r.out.find("tarnwheel: GL GPU pipeline ready (internal scale 2x"));
  EXPECT_EQ(r.out.find("GL dynamic resolution unavailable"), std::string::npos) << r.out;
}

// Step resources that cannot be built: dynamic resolution stays off at the
// configured scale and the start-up says so, in place of the levels line.
TEST_F(PresentWiringTest, DynamicResolutionUnavailableSaysSo) {
  setenv("PSX_DYNRES", "1", 1);
  setenv("PSX_INTERNAL_RESOLUTION", "480", 1);
  dynres_test_fail_step_resources(1);
  const LaunchRun r = run_gl();
  dynres_test_fail_step_resources(0);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  SKIP_WITHOUT_GL(r);
  EXPECT_NE(r.out.find("tarnwheel: GL dynamic resolution unavailable (step resources failed); the scale stays 2x\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("GL dynamic resolution: levels"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("tarnwheel: GL GPU pipeline ready (internal scale 2x"), std::string::npos) << r.out;
}

// A netplay launch with OpenGL rasterises on the CPU at 1x and has OpenGL
// present: the pipeline says it is the dual raster (and dynamic resolution,
// which cannot switch a CPU-authoritative VRAM, stays off).
TEST_F(PresentWiringTest, NetplayLaunchReportsTheDualRasterPipeline) {
  setenv("PSX_DYNRES", "1", 1);
  host_frame_reset();
  app_launch_count = 0;
  const LaunchRun r =
      run_app({"--hidden-window", "--renderer", "opengl", "--netplay", "--disc", TW_DEMO_CUE, TW_BOOTROM});
  if (r.out.find("tarnwheel: OpenGL context created") == std::string::npos)
    GTEST_SKIP() << "no OpenGL 3.3 context on this machine";
  const size_t ready = r.out.find("tarnwheel: GL GPU pipeline ready (dual-raster, internal scale ");
  ASSERT_NE(ready, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("x, SW@1x authority, no FBO readback)\n", ready), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("GL dynamic resolution: levels"), std::string::npos) << r.out;
}

// The presenter keeps the display area relative to the display origin.
TEST_F(PresentWiringTest, DisplayOriginRecordFollowsThePresents) {
  const LaunchRun r = run_gl();
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  SKIP_WITHOUT_GL(r);
  EXPECT_EQ(g_seen.origin.valid, 1);
  EXPECT_EQ(g_seen.origin.x, 0);
  EXPECT_EQ(g_seen.origin.y, 0);
  EXPECT_EQ(g_seen.origin.width, 320);
  EXPECT_EQ(g_seen.origin.height, 240);
}

// A mod controller source answers once per frame and is asked again the
// next frame; the host-condition record makes mod input stand still while
// the input release guard holds.
int g_polls = 0;
int counting_source(ModControllerState* state) {
  ++g_polls;
  *state = ModControllerState{};
  state->struct_size = 28;
  state->buttons = 0xFFFF;
  state->lx = state->ly = state->rx = state->ry = 128;
  return 1;
}
void source_probe() {
  if (host_frame_number == 10) {
    g_polls = 0;
    mod_input_set_controller_source(0, counting_source);
  }
  if (host_frame_number == 40) {
    g_seen.source_polls = g_polls;
    g_seen.idle_before_guard = host_frame_mod_input_idle();
    input_release_guard_arm();
    g_seen.idle_after_guard = host_frame_mod_input_idle();
    mod_input_reset_controller_sources();
  }
}

TEST_F(PresentWiringTest, ModControllerSourcePolledEveryFrame) {
  app_frame_hook_add(source_probe);
  const LaunchRun r = run_gl();
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  SKIP_WITHOUT_GL(r);
  // Frames 11..40 each asked the source (once per frame, cached within it).
  EXPECT_GE(g_seen.source_polls, 29);
  EXPECT_LE(g_seen.source_polls, 31);
  EXPECT_TRUE(g_seen.idle_before_guard);
  EXPECT_FALSE(g_seen.idle_after_guard);
}

// A stalled present (the save-state menu and netplay hold the guest this
// way) shows the held picture as movie content: the frame after it is the
// same picture, and no temporal blend runs over it.
void stall_probe() {
  if (host_frame_number == 45) {
    g_seen.held_kind = present_held_kind();
    g_seen.presents_before_stall = present_stats().presents;
    app_present_shot_request("held.png");  // taken by the held present
    netplay_present_stall();
    g_seen.presents_after_stall = present_stats().presents;
    g_seen.stall_at_frame = gl_get_fmv_mode() == 1;
    g_seen.shot_at_stall = app_present_shot_wrote();
  }
}

TEST_F(PresentWiringTest, StalledPresentShowsTheHeldPicture) {
  app_frame_hook_add(stall_probe);
  const LaunchRun r = run_gl();
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  SKIP_WITHOUT_GL(r);
  EXPECT_EQ(g_seen.held_kind, 1);  // every present leaves a copy of the drawable
  EXPECT_EQ(g_seen.presents_after_stall, g_seen.presents_before_stall + 1);
  EXPECT_TRUE(g_seen.stall_at_frame);
  EXPECT_TRUE(g_seen.shot_at_stall);
  EXPECT_TRUE(std::filesystem::is_regular_file(exe_dir() / "screenshots" / "held.png"));
  if (const char* keep = std::getenv("TW_KEEP_SHOT"))
    std::filesystem::copy_file(exe_dir() / "screenshots" / "held.png", std::string(keep) + ".held.png",
                               std::filesystem::copy_options::overwrite_existing);
}

// The high-resolution window (VRAM at 1x, the displayed area at 2x) comes
// with its 64 x 64 copy scratch; the plain pipeline has none.
TEST_F(PresentWiringTest, WindowedPipelineHasTheWindowCopyScratch) {
  setenv("PSX_INTERNAL_RESOLUTION", "480", 1);
  setenv("PSX_GL_HIRES_WINDOW", "1", 1);
  const LaunchRun windowed = run_gl();
  ASSERT_EQ(windowed.code, 0) << windowed.out << windowed.err;
  SKIP_WITHOUT_GL(windowed);
  EXPECT_NE(windowed.out.find("tarnwheel: GL GPU pipeline ready (internal scale 2x windowed"), std::string::npos)
      << windowed.out;
  EXPECT_EQ(g_seen.scratch_w, 64);
  EXPECT_EQ(g_seen.scratch_h, 64);
  unsetenv("PSX_GL_HIRES_WINDOW");
  const LaunchRun plain = run_gl();
  ASSERT_EQ(plain.code, 0) << plain.out << plain.err;
  EXPECT_EQ(g_seen.scratch_w, 0);
}

// Save, change, load with an HD pack: the demo's font sheet is replaced by
// an orange image. The load restages VRAM, which ends the pack's tracking
// from before the load (its GL replacement textures are dropped) and
// replays the loaded VRAM's uploads, so the glyphs are rebuilt from the
// loaded picture and stay orange after the load.
constexpr int kFontX = 640, kFontY = 256, kFontW = 128, kFontH = 32;
uint32_t g_font_crc = 0;
uint64_t g_uploads_before_load = 0, g_uploads_after_load = 0;
bool g_loaded = false;

void font_probe() {
  if (host_frame_number == 40) {
    std::vector<uint16_t> font;
    const uint16_t* vram = psx_gpu_vram();
    for (int y = 0; y < kFontH; ++y)
      for (int x = 0; x < kFontW; ++x) font.push_back(vram[(kFontY + y) * 1024 + kFontX + x]);
    g_font_crc = texpack_vram_crc(font.data(), font.size());
  }
}

void save_load_probe() {
  HdDiag d{};
  if (host_frame_number == 30) savestate_request_save(0);
  if (host_frame_number == 60) {
    hd_diag(&d);
    g_uploads_before_load = d.gl_uploads;
    savestate_request_load(0);
  }
  if (!g_loaded && host_frame_number > 60 && !savestate_request_pending()) g_loaded = true;
  if (host_frame_number == 90) {
    hd_diag(&d);
    g_uploads_after_load = d.gl_uploads;
    app_present_shot_request("after-load.png");
  }
}

TEST_F(PresentWiringTest, SlotLoadWithAnHdPackRestagesAndReplaysTheReplacements) {
  app_frame_hook_add(font_probe);
  const LaunchRun plain = run_gl();
  ASSERT_EQ(plain.code, 0) << plain.out << plain.err;
  SKIP_WITHOUT_GL(plain);
  ASSERT_NE(g_font_crc, 0u);

  const std::filesystem::path pack = tmp_.path() / "pack";
  ASSERT_TRUE(tw_test::write_solid_pack(pack, g_font_crc, kFontW * 4, kFontH * 4, 255, 128, 0));
  setenv("PS1_VORLUNE_HD_TEXTURE_ROOT", pack.c_str(), 1);
  setenv("PS1_VORLUNE_HD_REPLACEMENTS", "1", 1);
  setenv("PS1_VORLUNE_HD_DUMP", "0", 1);
  app_frame_hooks_clear();
  app_frame_hook_add(save_load_probe);
  app_frame_hook_add(probe);
  g_seen.stop_at = 100;
  g_loaded = false;
  const LaunchRun r = run_gl();
  hd_session_close();
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("savestate: SAVED slot 1 @ pc=0x"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("savestate: LOADED slot 1 -> resuming pc=0x"), std::string::npos) << r.err;
  EXPECT_TRUE(g_loaded);
  EXPECT_GE(g_uploads_before_load, 1u);
  // The replacement was uploaded to GL again for the loaded VRAM.
  EXPECT_GT(g_uploads_after_load, g_uploads_before_load);
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  ASSERT_TRUE(tw_test::read_png_rgb((exe_dir() / "screenshots" / "after-load.png").string(), &w, &h, &rgb));
  int orange = 0;
  for (int y = h * 32 / 480; y < h * 48 / 480; ++y)
    for (int x = w * 192 / 640; x < w * 416 / 640; ++x) {
      const uint8_t* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
      if (p[0] > 150 && p[1] + 50 < p[0] && p[2] < 60) ++orange;
    }
  EXPECT_GT(orange, 200) << "the title glyphs are the pack's after the load";
  if (const char* keep = std::getenv("TW_KEEP_SHOT"))
    std::filesystem::copy_file(exe_dir() / "screenshots" / "after-load.png", std::string(keep) + ".after-load.png",
                               std::filesystem::copy_options::overwrite_existing);
}

// Native-wide presentation with an HD pack: the 16:9 picture comes from the
// wide side surfaces, and the replaced font shows in it.
void wide_probe() {
  if (host_frame_number == 5) {
    psx_dispatch_set_game_entered(1);  // what a game.toml's entry point does
    FrontendSettings& fs = app_frontend_settings();
    fs.aspect_a = 16;
    fs.aspect_b = 9;
    ws_set_full_2d(1);
    app_set_native_wide(1);
  }
  if (host_frame_number == 90) {
    g_seen.wide_path = present_stats().last_path;
    app_present_shot_request("wide.png");
  }
}

TEST_F(PresentWiringTest, NativeWidePictureShowsTheHdReplacement) {
  app_frame_hook_add(font_probe);
  const LaunchRun plain = run_gl();
  ASSERT_EQ(plain.code, 0) << plain.out << plain.err;
  SKIP_WITHOUT_GL(plain);
  const std::filesystem::path pack = tmp_.path() / "pack";
  ASSERT_TRUE(tw_test::write_solid_pack(pack, g_font_crc, kFontW * 4, kFontH * 4, 255, 128, 0));
  setenv("PS1_VORLUNE_HD_TEXTURE_ROOT", pack.c_str(), 1);
  setenv("PS1_VORLUNE_HD_REPLACEMENTS", "1", 1);
  setenv("PS1_VORLUNE_HD_DUMP", "0", 1);
  app_frame_hooks_clear();
  app_frame_hook_add(wide_probe);
  app_frame_hook_add(probe);
  g_seen.stop_at = 100;
  const uint64_t wide_targets = gl_scaled_wide_target_allocations();
  const LaunchRun r = run_gl();
  hd_session_close();
  app_set_native_wide(0);
  EXPECT_GT(gl_scaled_wide_target_allocations(), wide_targets);  // the side surfaces were made
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(g_seen.wide_path, 1) << r.out;
  // The 16:9 picture letterboxed in the 640 x 480 window (360 lines from
  // line 60); the 4:3 centre holds the title, in the pack's orange.
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  ASSERT_TRUE(tw_test::read_png_rgb((exe_dir() / "screenshots" / "wide.png").string(), &w, &h, &rgb));
  int orange = 0;
  for (int y = 80; y < 100; ++y)
    for (int x = 200; x < 420; ++x) {
      const uint8_t* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
      if (p[0] > 150 && p[1] + 50 < p[0] && p[2] < 60) ++orange;
    }
  EXPECT_GT(orange, 150);
  if (const char* keep = std::getenv("TW_KEEP_SHOT"))
    std::filesystem::copy_file(exe_dir() / "screenshots" / "wide.png", std::string(keep) + ".wide.png",
                               std::filesystem::copy_options::overwrite_existing);
}

// A self-check restore ends in the front end's restage (the step the
// rollback self-check calls after it put a recorded state back): the VRAM
// is staged again and the presenter forgets its state, so the next eight
// presents happen even when the picture looks unchanged.
int g_forced_after_restore = -1;
void restore_probe() {
  if (host_frame_number == 50) {
    savestate_post_load_restage();
    g_forced_after_restore = present_stats().forced;
  }
}

TEST_F(PresentWiringTest, SelfCheckRestoreRestagesAndInvalidatesThePresent) {
  app_frame_hook_add(restore_probe);
  g_forced_after_restore = -1;
  const LaunchRun r = run_gl();
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  SKIP_WITHOUT_GL(r);
  EXPECT_EQ(g_forced_after_restore, 8);
}

// The HUD classification counts close with each presented frame: on a
// native-wide picture the debug classification that matches every primitive
// it is asked about (ws_dbg_stretch mode 7) counts the demo's textured
// rectangles, and the command's reply gives the last presented frame's
// counts; with the classification off the next frames count none. Both
// roads: the software renderer's window and OpenGL.
std::string g_hud_on, g_hud_off;
void hud_probe() {
  if (host_frame_number == 5) {
    psx_dispatch_set_game_entered(1);
    FrontendSettings& fs = app_frontend_settings();
    fs.aspect_a = 16;
    fs.aspect_b = 9;
    ws_set_full_2d(1);
    app_set_native_wide(1);
  }
  if (host_frame_number == 10) tw_test::invoke("{\"cmd\":\"ws_dbg_stretch\",\"mode\":7}");
  if (host_frame_number == 40) g_hud_on = tw_test::invoke("{\"cmd\":\"ws_dbg_stretch\",\"mode\":0}");
  if (host_frame_number == 50) g_hud_off = tw_test::invoke("{\"cmd\":\"ws_dbg_stretch\"}");
}

int reply_int(const std::string& reply, const char* key) {
  const size_t at = reply.find(std::string("\"") + key + "\":");
  return at == std::string::npos ? -1 : std::atoi(reply.c_str() + at + std::strlen(key) + 3);
}

TEST_F(PresentWiringTest, HudClassCountsCloseWithEachPresentedFrame) {
  app_debug_register_commands();
  const WsDebugSettings debug_before = ws_debug_settings();  // the command changes the stretch switches
  for (const char* renderer : {"software", "opengl"}) {
    SCOPED_TRACE(renderer);
    g_hud_on.clear();
    g_hud_off.clear();
    app_frame_hooks_clear();
    app_frame_hook_add(hud_probe);
    app_frame_hook_add(probe);
    host_frame_reset();
    app_launch_count = 0;
    const LaunchRun r = run_app({"--hidden-window", "--renderer", renderer, "--disc", TW_DEMO_CUE, TW_BOOTROM});
    app_set_native_wide(0);
    ws_set_full_2d(0);
    ws_debug_settings() = debug_before;
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    if (std::string(renderer) == "opengl") SKIP_WITHOUT_GL(r);
    EXPECT_GT(reply_int(g_hud_on, "matched"), 0) << g_hud_on;
    EXPECT_EQ(reply_int(g_hud_on, "matched_tagged"), 0) << "the demo tags no sprites: " << g_hud_on;
    EXPECT_EQ(reply_int(g_hud_off, "matched"), 0) << g_hud_off;
  }
}

// Each [video] key of game.toml (and of settings.toml and the port INI,
// where they have one) that the OpenGL renderer takes, set away from its
// default: the renderer holds the value while the demo runs (read
// at frame 20, compared after the run, whose output the launch captures).
std::function<void()> g_video_read;
void video_probe() {
  if (host_frame_number == 20 && g_video_read) g_video_read();
}

TEST_F(PresentWiringTest, VideoKeysReachTheGlRenderer) {
  const std::string game =
      "[game]\nname = \"Demo\"\nid = \"SLUS-00000\"\nexe = \"game.exe\"\nload_address = \"80010000\"\n"
      "entry_pc = \"80010000\"\ntext_size = \"1000\"\nstack_base = \"801FFFF0\"\n[recompiler]\nseeds = \"seeds.txt\"\n";
  using Values = std::vector<double>;
  auto scanline_strength = [] {
    float v = 0;
    gl_get_scanlines(&v);
    return static_cast<double>(v);
  };
  // What the renderer holds, in this order.
  const std::function<double()> readers[] = {
      [] { return gl_op_get_texture_filter(); },
      [] { return gl_get_texture_lod(); },
      [] { return gl_get_aniso(); },
      [] { return gl_get_accurate_blending(); },
      [] { return gl_get_dithering(); },
      [] { return gl_get_fmv_chroma(); },
      [] { return gl_get_fmv_filter(); },
      [] { return gl_get_scanlines(nullptr); },
      scanline_strength,
      [] { return postfx_get_bloom(); },
      [] { return gl_get_post_aa(); },
      [] { return gl_get_pgxp_seam(); },
      [] { return gl_get_texture_window_batching(); },
      [] { return renderer_get_scale(); },
      [] { return gl_get_pgxp_depth(); },
      [] { return gl_get_pgxp_color_perspective(); },
      [] { return dynres_requested(); },
  };
  constexpr size_t kReaders = sizeof readers / sizeof readers[0];
  const Values defaults = {0, 0, 1, 1, 1, 0, 0, 0, 0.5, 0, 0, 0, 0, 1, 0, 0, 0};
  const struct {
    const char* video;  // the [video] table
    size_t at;          // the reader that changes
    double want;
    int source = 0;  // 0 game.toml's [video], 1 settings.toml's [video], 2 vorlune-port.ini
  } cases[] = {
      {"texture_filtering = \"bilinear\"\n", 0, 1},
      {"texture_lod = \"mipmap\"\n", 1, 1},
      {"anisotropic_filtering = 4\n", 2, 4},
      {"accurate_blending = false\n", 3, 0},
      {"dithering = \"off\"\n", 4, 0},
      {"fmv_chroma_smoothing = true\n", 5, 1},
      {"fmv_filter = \"bicubic\"\n", 6, 3},
      {"scanlines = true\n", 7, 1},
      {"scanline_strength = 0.25\n", 8, 0.25},
      {"bloom = 0.25\n", 9, 0.25},
      {"antialiasing_mode = \"fxaa\"\n", 10, 1},
      {"pgxp_seam = \"wide\"\n", 11, 2},
      {"texture_window_batching = true\n", 12, 1},
      {"supersampling = 2\n", 13, 2},
      {"internal_resolution = 480\n", 13, 2},
      {"internal_resolution = 480\nsupersample = 1.5\n", 13, 3},
      {"internal_resolution = 480\nresolution_reference_lines = 160\n", 13, 3},
      {"pgxp_depth_buffer = true\n", 14, 1},
      {"pgxp_color_correction = true\n", 15, 1},
      {"dynamic_resolution = true\n", 16, 1},
      {"texture_filtering = \"bilinear\"\n", 0, 1, 1},
      {"fmv_filter = \"bicubic\"\n", 6, 3, 1},
      {"scanlines = true\n", 7, 1, 1},
      {"scanline_strength = 0.25\n", 8, 0.25, 1},
      {"supersampling = 2\n", 13, 2, 1},
      {"dynamic_resolution = true\n", 16, 1, 1},
      {"filter=1\n", 0, 1, 2},
      {"lod=1\n", 1, 1, 2},
      {"aniso=4\n", 2, 4, 2},
      {"fmv=1\n", 5, 1, 2},
      {"bloom=0.25\n", 9, 0.25, 2},
      {"aa=fxaa\n", 10, 1, 2},
      {"resolution=480\n", 13, 2, 2},
      {"color=1\n", 15, 1, 2},
  };
  auto launch = [&](const std::string& video, Values* got, int source = 0) {
    write("exe/game.toml", game + "[video]\n" + (source == 0 ? video : ""));
    if (source == 1) write("exe/settings.toml", "[video]\n" + video);
    if (source == 2) write("exe/vorlune-port.ini", video);
    got->clear();
    g_video_read = [&] {
      for (const auto& read : readers) got->push_back(read());
    };
    app_frame_hooks_clear();
    app_frame_hook_add(video_probe);
    app_frame_hook_add(probe);
    g_seen.stop_at = 21;  // the values are read at frame 20
    const LaunchRun r = run_gl();
    g_video_read = nullptr;
    std::filesystem::remove(exe_dir() / "game.toml");
    std::filesystem::remove(exe_dir() / "settings.toml");
    std::filesystem::remove(exe_dir() / "vorlune-port.ini");
    // The port INI's keys went into the environment of this process.
    for (const char* v : {"PSX_TEXTURE_FILTER", "PSX_TEXTURE_LOD", "PSX_ANISO", "PSX_FMV_CHROMA", "PSX_BLOOM",
                          "PSX_AA_MODE", "PSX_INTERNAL_RESOLUTION", "PSX_PGXP_COLOR"})
      unsetenv(v);
    return r;
  };
  Values got;
  const LaunchRun plain = launch("", &got);
  ASSERT_EQ(plain.code, 0) << plain.out << plain.err;
  SKIP_WITHOUT_GL(plain);
  ASSERT_EQ(got.size(), kReaders);
  for (size_t i = 0; i < kReaders; ++i) EXPECT_NEAR(got[i], defaults[i], 1e-6) << "reader " << i;
  for (const auto& c : cases) {
    static const char* const kSource[] = {"game.toml ", "settings.toml ", "vorlune-port.ini "};
    SCOPED_TRACE(std::string(kSource[c.source]) + c.video);
    const LaunchRun r = launch(c.video, &got, c.source);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_EQ(got.size(), kReaders);
    for (size_t i = 0; i < kReaders; ++i)
      EXPECT_NEAR(got[i], i == c.at ? c.want : defaults[i], 1e-6) << "reader " << i;
  }
}

}  // namespace
