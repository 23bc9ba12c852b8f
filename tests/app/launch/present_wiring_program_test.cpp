// The OpenGL presentation wiring through the whole program (app_main in a
// hidden window on the demo disc): the configured vsync reaches the swap
// interval and the cadence line, the render thread refuses to start under
// temporal blending and starts with smooth motion otherwise, the GL start-up
// reports dynamic resolution, the presenter keeps the display-origin record,
// a mod controller source is polled afresh every frame, a stalled present
// shows the held picture, a self-check restore invalidates the present and
// the HUD classification counts close with each frame. The video keys, the
// high-resolution window and HD packs are in present_video_program_test.cpp.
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
#include "present_wiring.h"
#include "mods/mod_input.h"
#include "hd/hd_textures.h"
#include "hd/texture_pack.h"
#include "state/netplay_session.h"
#include "state/savestate_slots.h"
#include "support/debug_client.h"
#include "support/hd_pack.h"
#include "support/png_read.h"

using namespace present_wiring;

namespace {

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
    if (threads) {
      EXPECT_NE(r.out.find("tarnwheel: present thread on ("), std::string::npos) << r.out;
    }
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
  g_seen.stop_at = kStartupFrames;  // both lines come with the start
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
  g_seen.stop_at = kStartupFrames;
  const LaunchRun r = run_gl();
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  SKIP_WITHOUT_GL(r);
  const size_t levels =
      r.out.find("tarnwheel: GL dynamic resolution: levels 1x..2x (surfaces allocated at the level, ceiling 2x)\n");
  ASSERT_NE(levels, std::string::npos) << r.out;
  EXPECT_LT(levels, r.out.find("tarnwheel: GL GPU pipeline ready (internal scale 2x"));
  EXPECT_EQ(r.out.find("GL dynamic resolution unavailable"), std::string::npos) << r.out;
}

// A disc without a game.toml has no entry point that marks the game's start:
// the governor still judges the frames once the start-up hold has passed
// (it used to wait for an entry that never came, and never stepped).
TEST_F(PresentWiringTest, DynamicResolutionJudgesFramesWithoutAGameConfiguration) {
  setenv("PSX_DYNRES", "1", 1);
  setenv("PSX_INTERNAL_RESOLUTION", "480", 1);
  setenv("PSX_DYNRES_MIN", "native", 1);
  g_seen.until_dynres_window = true;
  g_seen.stop_at = 60 * 20;  // a bound (at least 20 s paced): the run ends at the first judged window
  const LaunchRun r = run_gl();
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  SKIP_WITHOUT_GL(r);
  ASSERT_NE(r.out.find("tarnwheel: dynamic resolution on: 1x..2x"), std::string::npos) << r.out;
  EXPECT_GT(g_seen.dynres_windows, 0u) << dynres_main_governor().reason;
}

// Step resources that cannot be built: dynamic resolution stays off at the
// configured scale and the start-up says so, in place of the levels line.
TEST_F(PresentWiringTest, DynamicResolutionUnavailableSaysSo) {
  setenv("PSX_DYNRES", "1", 1);
  setenv("PSX_INTERNAL_RESOLUTION", "480", 1);
  dynres_test_fail_step_resources(1);
  g_seen.stop_at = kStartupFrames;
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
  g_seen.stop_at = kStartupFrames;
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
  g_seen.stop_at = 51;  // read at frame 50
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
  g_seen.stop_at = 41;  // read at frame 40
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
  g_seen.stop_at = 46;  // stalled at frame 45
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
  g_seen.stop_at = 51;  // restored at frame 50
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
  g_seen.stop_at = 51;  // the last reply at frame 50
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

}  // namespace
