// A netplay launch through the program's own paths with a stand-in session
// behind the netplay interface (this build has no transport): the lock-step
// entry before the guest starts (its texts, the admission wait, vsync and
// idle skip off, the rematch line), a stop during that wait tearing the
// launch down without running the guest, the resimulation's present gates,
// and the vertical-split presentation of the local seat.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/frame/accessors.h"
#include "app/frame/present.h"
#include "app/frame/runtime_settings.h"
#include "app/launch/launch.h"
#include "app/launch/launch_settings.h"
#include "app/launch/shutdown.h"
#include "app/launch/timing.h"
#include "core/cpu_run.h"
#include "core/dispatch_miss.h"
#include "core/host_frame.h"
#include "core/sched.h"
#include "gpu/display_info.h"
#include "gpu/gpu.h"
#include "gte/widescreen.h"
#include "app/launch/video_options.h"
#include "gl/display_modes.h"
#include "gl/gl_settings.h"
#include "gpu/renderer.h"
#include "launch_test_util.h"
#include "state/netplay_interfaces.h"

namespace {

// The stand-in session: started by netplay_start, its answers set by the
// test.
struct StandIn {
  bool active = false;
  bool stop_at_admit = false;  // a stop request arrives while it admits
  int admits = 0;
  uint32_t tick = 7;
  bool resimulating = false, stall = false;
  int32_t seat = -1;
  int32_t split[4] = {0, 0, 0, 0};  // x, y, w, h; w 0: no split
};
StandIn g_s;

const NetplayTransport kStandIn = [] {
  NetplayTransport t{};
  t.start = [](const NetplayOptions*) {
    g_s.active = true;
    return int32_t{0};
  };
  t.active = [] { return int32_t{g_s.active ? 1 : 0}; };
  t.link_up = [] { return int32_t{1}; };
  t.stall_info = [](char* text, size_t len, uint32_t* tick, int32_t* lead) {
    std::snprintf(text, len, "standin");
    *tick = g_s.tick;
    *lead = 2;
  };
  t.sim_tick = [] { return g_s.tick; };
  t.frame_admitted = [] {
    ++g_s.admits;
    if (g_s.stop_at_admit) psx_cpu_request_stop();
    return int32_t{1};
  };
  t.local_seat = [] { return g_s.seat; };
  t.resimulating = [] { return int32_t{g_s.resimulating ? 1 : 0}; };
  t.present_stall = [] { return int32_t{g_s.stall ? 1 : 0}; };
  t.split_rect = [](int32_t, int32_t, int32_t* x, int32_t* y, int32_t* w, int32_t* h) {
    if (g_s.split[2] == 0) return int32_t{0};
    *x = g_s.split[0], *y = g_s.split[1], *w = g_s.split[2], *h = g_s.split[3];
    return int32_t{1};
  };
  return t;
}();

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

uint64_t g_stop_at = 0;
void stop_at_frame() {
  if (host_frame_number >= g_stop_at) psx_cpu_request_stop();
}

std::vector<std::string> g_steps;
void observe(const char* step) { g_steps.push_back(step); }

class NetplayStandInTest : public LaunchTest {
 protected:
  void SetUp() override {
    LaunchTest::SetUp();
    g_s = StandIn{};
    netplay_set_transport(&kStandIn);
    app_frame_hooks_clear();
    app_frame_hook_add(stop_at_frame);
  }
  void TearDown() override {
    app_frame_hooks_clear();
    app_shutdown_set_observer(nullptr);
    netplay_set_transport(nullptr);
    unsetenv("PSX_IDLE_SKIP");
    unsetenv("PSX_NETPLAY_TIMING");
    LaunchTest::TearDown();
  }
  LaunchRun run(uint64_t frames, bool window = true) {
    if (window) use_hidden_window();
    g_stop_at = frames;
    std::vector<std::string> args = {"--netplay", "--disc", TW_DEMO_CUE, TW_BOOTROM};
    if (window) args.insert(args.begin(), {"--hidden-window", "--renderer", "software"});
    return run_app(args);
  }
};

bool g_armed_seen = false;
bool g_fmv_skip_seen = true;
void look_at_lockstep() {
  if (host_frame_number == 2) {
    g_armed_seen = display_pacing_flags().lockstep_armed;
    g_fmv_skip_seen = app_frontend_settings().auto_skip_fmv;
  }
}

}  // namespace

TEST_F(NetplayStandInTest, LockStepEntryWaitsForTheAdmissionThenArmsLockStep) {
  setenv("PSX_IDLE_SKIP", "1", 1);
  psx_sched_set_idle_skip(-1);  // read at its first use, as in a fresh process
  app_frame_hook_add(look_at_lockstep);
  g_armed_seen = false;
  g_fmv_skip_seen = true;
  const unsigned before = app_launch_count;
  const LaunchRun r = run(4, false);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "tarnwheel: netplay transport=")) << r.out;
  const size_t wait = r.out.find("tarnwheel: netplay waiting for peer START + tick-0 admit\xE2\x80\xA6\n");
  const size_t skip = r.out.find("tarnwheel: netplay \xE2\x80\x94 idle_skip forced off\n");
  const size_t armed = r.out.find("tarnwheel: netplay lockstep armed (sim_tick=7, vsync off)\n");
  ASSERT_NE(wait, std::string::npos) << r.out;
  ASSERT_NE(skip, std::string::npos) << r.out;
  ASSERT_NE(armed, std::string::npos) << r.out;
  EXPECT_LT(r.out.find("tarnwheel runtime: executing from PC="), wait);
  EXPECT_LT(wait, skip);
  EXPECT_LT(skip, armed);
  EXPECT_GE(g_s.admits, 1);
  EXPECT_EQ(psx_sched_idle_skip_requested(), 0);
  EXPECT_TRUE(g_armed_seen) << "vsync stays off for the match";
  EXPECT_FALSE(g_fmv_skip_seen);
  EXPECT_EQ(has(r.err, "tarnwheel: rematch enter-guest "), before > 0) << r.err;

  // The next launch in this process is a rematch.
  unsetenv("PSX_IDLE_SKIP");
  g_s = StandIn{};
  g_s.tick = 12;
  const LaunchRun again = run(4, false);
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_FALSE(has(again.out, "idle_skip forced off")) << again.out;
  EXPECT_TRUE(has(again.err, "tarnwheel: rematch enter-guest sim=12 stall=standin lead=2 device_svc=0 call_unit=0 "
                             "cyc="))
      << again.err << "\n--- stdout:\n" << again.out;
}

TEST_F(NetplayStandInTest, StopDuringTheAdmissionTearsDownWithoutRunningTheGuest) {
  g_s.stop_at_admit = true;
  g_steps.clear();
  app_shutdown_set_observer(observe);
  const LaunchRun r = run(4);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "tarnwheel: netplay waiting for peer START + tick-0 admit")) << r.out;
  EXPECT_FALSE(has(r.out, "lockstep armed")) << r.out;
  EXPECT_FALSE(has(r.out, "tarnwheel runtime: execution completed")) << r.out;
  EXPECT_EQ(host_frame_number, 0u) << "the guest never ran";
  const std::vector<std::string> want = {"swap_interval", "netplay_rewind_hooks", "memcards",          "audio",
                                         "controllers",   "renderers",            "window",            "presentation_modes",
                                         "netplay_teardown"};
  EXPECT_EQ(g_steps, want);
  EXPECT_EQ(psx_cpu_stop_requested(), 0) << "the teardown clears the stop";
  EXPECT_FALSE(display_pacing_flags().lockstep_armed);
}

namespace {

// Presents counted frame by frame while the stand-in replays ticks.
std::vector<uint64_t> g_ring_at;
void replay_script() {
  const uint64_t f = host_frame_number;
  g_ring_at.push_back(app_present_ring_count());
  g_s.resimulating = f >= 30 && f <= 36;
  g_s.stall = f == 36;
  // Ticks follow the frames, the replay goes back to tick 26.
  g_s.tick = static_cast<uint32_t>(f >= 30 && f <= 34 ? f - 4 : f);
}

}  // namespace

TEST_F(NetplayStandInTest, ResimulationPresentsOnlyTicksBeyondTheHighestShown) {
  g_ring_at.clear();
  app_frame_hook_add(replay_script);
  const LaunchRun r = run(40);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  ASSERT_GE(g_ring_at.size(), 39u);
  // g_ring_at[k] is read at frame k + 1, before its present.
  auto presented = [](uint64_t frame) { return g_ring_at[frame] - g_ring_at[frame - 1]; };
  EXPECT_EQ(presented(29), 1u) << "an ordinary frame";
  for (uint64_t f = 30; f <= 33; ++f) EXPECT_EQ(presented(f), 0u) << "replayed tick at frame " << f;
  EXPECT_EQ(presented(34), 1u) << "tick 30 is beyond the highest shown (29)";
  EXPECT_EQ(presented(35), 1u) << "tick 35 is new";
  EXPECT_EQ(presented(36), 0u) << "the replay asks for the stalled frame";
  EXPECT_EQ(presented(37), 1u);
}

namespace {

struct SplitSeen {
  int gameplay = -1, display_w = 0;
  int half_src[4] = {}, rect_src[4] = {};
  int mode_native = -1, mode_projection = -1;
  uint32_t aspect_projection[2] = {};
};
SplitSeen g_split;
// Gameplay of a split-screen game: the frame draws into the left and the
// right half of the display area.
void draw_into_both_halves() {
  PsxDisplayInfo d{};
  ws_get_display_info(&d);
  const uint32_t x0 = d.x, y0 = d.y, c = d.x + d.width / 2, x1 = d.x + d.width - 1, y1 = d.y + d.area_height - 1;
  auto area = [&](uint32_t left, uint32_t right) {
    psx_gpu_gp0_write(0xE3000000u | y0 << 10 | left);
    psx_gpu_gp0_write(0xE4000000u | y1 << 10 | right);
  };
  area(x0, c - 1);
  area(c, x1);
  area(x0, x1);
}

void split_script() {
  const uint64_t f = host_frame_number;
  LaunchSettings& ls = launch_settings();
  FrontendSettings& fs = app_frontend_settings();
  draw_into_both_halves();
  if (f == 1) {
    psx_dispatch_set_game_entered(1);  // past the BIOS intro: no 4:3 hold
    ls.vertical_split = true;
    ls.split_projection = false;
    fs.native_wide = false;
  }
  if (f == 10) app_mod_set_fixed_aspect(16, 9);
  if (f == 20) {
    g_split.gameplay = psx_gpu_gameplay_active();
    PsxDisplayInfo d{};
    ws_get_display_info(&d);
    g_split.display_w = d.width;
    int dst[4];
    host_frame_last_rects(g_split.half_src, dst);
    g_split.mode_native = fs.ws_mode_applied;
    ls.split_projection = true;
  }
  if (f == 25) {
    g_split.mode_projection = fs.ws_mode_applied;
    g_split.aspect_projection[0] = fs.last_aspect_a;
    g_split.aspect_projection[1] = fs.last_aspect_b;
    g_s.split[0] = 8, g_s.split[1] = 4, g_s.split[2] = 100, g_s.split[3] = 80;
  }
  if (f == 30) {
    int dst[4];
    host_frame_last_rects(g_split.rect_src, dst);
  }
}

}  // namespace

// The right-hand seat of a vertical split sees its half of the picture
// during gameplay, native-wide unless the split is projected (then each
// half shows the aspect: the frame is twice as wide); a split rectangle of
// the session is cut out as it is. Presents in netplay are timed.
TEST_F(NetplayStandInTest, VerticalSplitShowsTheLocalSeatsHalf) {
  setenv("PSX_NETPLAY_TIMING", "1", 1);
  g_s.seat = 1;
  g_split = SplitSeen{};
  host_frame_take_present_gaps();
  app_frame_hook_add(split_script);
  const LaunchRun r = run(32);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  ASSERT_EQ(g_split.gameplay, 1);
  ASSERT_GE(g_split.display_w, 2);
  EXPECT_EQ(g_split.half_src[2], g_split.display_w / 2) << "the seat's half of the rows";
  EXPECT_EQ(g_split.mode_native, 2);
  EXPECT_EQ(g_split.mode_projection, 1);
  EXPECT_EQ(g_split.aspect_projection[0], 32u);
  EXPECT_EQ(g_split.aspect_projection[1], 9u);
  EXPECT_EQ(g_split.rect_src[2], 100);
  EXPECT_EQ(g_split.rect_src[3], 80);
  const std::vector<uint32_t> gaps = host_frame_take_present_gaps();
  EXPECT_GT(gaps.size(), 10u);
}

namespace {

struct ArrangeSeen {
  int cpu_auth_dual = -1, scale = -1;
  bool dual_raster = false, netplay_sim = false, force_cpu_present = true;
};
ArrangeSeen g_arrange;
void look_at_arrangement() {
  if (host_frame_number != 2) return;
  const LaunchVideoState& v = launch_video_state();
  g_arrange = ArrangeSeen{gl_get_cpu_auth_dual(), renderer_get_scale(), v.dual_raster, v.netplay_sim,
                          launch_settings().force_cpu_present};
}

}  // namespace

// Online, the software GPU is the authority: with OpenGL started it
// presents (dual raster, asserted again after the start); without it the
// software renderer draws alone at scale 1.
TEST_F(NetplayStandInTest, OnlineGpuArrangementAfterTheRendererStart) {
  app_frame_hook_add(look_at_arrangement);
  use_hidden_window();
  g_stop_at = 4;
  const LaunchRun gl =
      run_app({"--netplay", "--hidden-window", "--renderer", "opengl", "--disc", TW_DEMO_CUE, TW_BOOTROM});
  if (has(gl.out, "GL context creation failed")) GTEST_SKIP() << "no OpenGL here";
  ASSERT_EQ(gl.code, 0) << gl.out << gl.err;
  EXPECT_EQ(g_arrange.cpu_auth_dual, 1);
  EXPECT_TRUE(g_arrange.dual_raster);
  EXPECT_TRUE(g_arrange.netplay_sim);
  EXPECT_FALSE(g_arrange.force_cpu_present);

  g_s = StandIn{};
  g_stop_at = 4;
  const LaunchRun sw = run(4);
  ASSERT_EQ(sw.code, 0) << sw.err;
  EXPECT_EQ(g_arrange.cpu_auth_dual, 0);
  EXPECT_FALSE(g_arrange.dual_raster);
  EXPECT_TRUE(g_arrange.netplay_sim);
  EXPECT_EQ(g_arrange.scale, 1);
}
