// What the launch hands on to the rest of the run, seen after a real launch
// of the demo in this process: the player's controller settings in the input
// player slots (headless and in a hidden window), the writable-state folder
// as the report folder, and the rollback self-check driven by the host frame.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "app/frame/accessors.h"
#include "app/frame/runtime_settings.h"
#include "app/input/input_bindings.h"
#include "app/input/pad_sampling.h"
#include "app/launch/timing.h"
#include "app/launch/window.h"
#include "core/cpu_run.h"
#include "core/host_frame.h"
#include "diag/diag.h"
#include "launch_test_util.h"
#include "state/selfcheck.h"

namespace {

const std::string kGameToml =
    "[game]\nname = \"Demo\"\nid = \"SLUS-00000\"\nexe = \"game.exe\"\nload_address = \"80010000\"\n"
    "entry_pc = \"80010000\"\ntext_size = \"1000\"\nstack_base = \"801FFFF0\"\nplayers = 2\n"
    "[recompiler]\nseeds = \"seeds.txt\"\n";

uint64_t g_stop_at = 0;
bool g_saw_fresh_input_state = false;
void stop_at_frame() {
  // The window's input state as the first frame finds it.
  if (host_frame_number == 1) {
    const WindowInputState& in = app_window_input_state();
    g_saw_fresh_input_state = in.focused && in.visible;
  }
  if (host_frame_number >= g_stop_at) psx_cpu_request_stop();
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LaunchWiringTest : public LaunchTest {
 protected:
  void SetUp() override {
    LaunchTest::SetUp();
    app_frame_hooks_clear();
    app_frame_hook_add(stop_at_frame);
  }
  void TearDown() override {
    app_frame_hooks_clear();
    unsetenv("SDL_VIDEODRIVER");
    unsetenv("SDL_AUDIODRIVER");
    crash_set_report_dir("");
    LaunchTest::TearDown();
  }
  // Runs the demo headless, or in a hidden window, until frame `frames`.
  LaunchRun run_demo(bool window, uint64_t frames, std::vector<std::string> extra = {}) {
    g_stop_at = frames;
    if (window) {
      unsetenv("PSX_HEADLESS");
      setenv("SDL_VIDEODRIVER", "offscreen", 1);
      setenv("SDL_AUDIODRIVER", "dummy", 1);
      extra.insert(extra.begin(), {"--hidden-window", "--renderer", "software"});
    } else {
      extra.insert(extra.begin(), "--headless");
    }
    extra.insert(extra.end(), {"--disc", TW_DEMO_CUE, TW_BOOTROM});
    return run_app(extra);
  }
};

}  // namespace

// settings.toml gives player 2 the keyboard in digital mode with its own
// deadzone and a global deadzone that player 1 takes; game.toml asks for two
// players. The slots start out holding something else entirely.
TEST_F(LaunchWiringTest, ControllerSettingsReachThePlayerSlots) {
  write("exe/game.toml", kGameToml);
  write("exe/settings.toml",
        "[controller]\np2_device = \"  Keyboard \"\np2_analog = false\np2_deadzone = 9000\ndeadzone = 5000\n");
  for (const bool window : {false, true}) {
    SCOPED_TRACE(window ? "hidden window" : "headless");
    for (InputPlayerSlot& slot : input_player_slots) {
      slot.kind = 2;
      std::snprintf(slot.guid, sizeof slot.guid, "stale");
      slot.mode = 1;
      slot.deadzone = 1;
      slot.last_instance = 7;
    }
    input_player_count = 1;
    input_deadzone = 1;
    g_saw_fresh_input_state = false;
    const LaunchRun r = run_demo(window, 3);
    ASSERT_EQ(r.code, 0) << r.out << r.err;

    const InputPlayerSlot& p1 = input_player_slots[0];
    EXPECT_EQ(p1.kind, 1);  // the default source, the keyboard
    EXPECT_STREQ(p1.guid, "");
    EXPECT_EQ(p1.mode, 1);
    EXPECT_EQ(p1.deadzone, 5000);
    EXPECT_EQ(p1.last_instance, -1);
    const InputPlayerSlot& p2 = input_player_slots[1];
    EXPECT_EQ(p2.kind, 1);
    EXPECT_STREQ(p2.guid, "");
    EXPECT_EQ(p2.mode, 2);
    EXPECT_EQ(p2.deadzone, 9000);
    EXPECT_EQ(p2.last_instance, -1);
    EXPECT_EQ(input_deadzone, 5000);  // player 1's is the input layer's default
    EXPECT_EQ(input_player_count, 2);
    if (window) EXPECT_TRUE(g_saw_fresh_input_state);
  }
}

// Sources as the player writes them: a named device keeps its case and is
// cut to 39 characters; a negative player deadzone takes the global one, a
// missing global one is 3277, values above 32767 are cut.
TEST(LaunchPlayerSlots, SourcesAndDeadzones) {
  const std::string long_name(50, 'X');
  const struct {
    const char* source;
    int player_deadzone, global_deadzone;
    int kind;
    std::string guid;
    int deadzone;
  } cases[] = {
      {"", 100, -1, 0, "", 100},
      {" NONE ", -1, -1, 0, "", 3277},
      {"Gamepad", -1, 40000, 2, "", 32767},
      {"  My Pad 2 ", 40000, 10, 2, "My Pad 2", 32767},
      {long_name.c_str(), -1, 2000, 2, long_name.substr(0, 39), 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    LaunchDeviceConfig config;
    config.players[1] = {c.source, 2, c.player_deadzone};
    config.global_deadzone = c.global_deadzone;
    config.player_count = 1;
    launch_configure_player_slots(config);
    const InputPlayerSlot& slot = input_player_slots[1];
    EXPECT_EQ(slot.kind, c.kind);
    EXPECT_EQ(std::string(slot.guid), c.guid);
    EXPECT_EQ(slot.mode, 2);
    EXPECT_EQ(slot.deadzone, c.deadzone);
    EXPECT_EQ(input_player_count, 1);
  }
}

// Once the writable-state folder is known, reports land there.
TEST_F(LaunchWiringTest, ReportsLandInTheWritableStateFolder) {
  crash_set_report_dir("");
  const LaunchRun r = run_demo(false, 2, {"--memcard-dir", "state"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::filesystem::path state = std::filesystem::weakly_canonical(exe_dir() / "state");
  EXPECT_EQ(std::filesystem::weakly_canonical(crash_report_dir()), state);
  crash_write_run_report("wiring test", nullptr);
  EXPECT_NE(read_file(state / "psx_last_run_report.json").find("\"reason\": \"wiring test\",\n"), std::string::npos);
}

// The rollback self-check on a headless launch of the demo: the host frame
// drives its frame step and its present hook, so a window is recorded,
// restored at a safe point and replayed until it passes. The demo offers a
// safe point at frame 1223 (and about every 241 frames after): the first
// window (frame 900) finds none within its 10 frames, and the interval puts
// the second one at frame 1218, so the run ends after some 1240 frames.
namespace {
void stop_after_selfcheck() {
  if (rb_selfcheck_passes() + rb_selfcheck_fails() >= 1 || host_frame_number >= 6000) psx_cpu_request_stop();
}
}  // namespace

TEST_F(LaunchWiringTest, HostFrameDrivesTheSelfcheck) {
  write("exe/game.toml", kGameToml);
  setenv("PSX_RB_SELFCHECK", "1", 1);
  setenv("PSX_RB_SELFCHECK_SPAN", "4", 1);
  setenv("PSX_RB_SELFCHECK_INTERVAL", "307", 1);
  app_frame_hooks_clear();
  app_frame_hook_add(stop_after_selfcheck);
  const LaunchRun r = run_demo(false, 0);
  unsetenv("PSX_RB_SELFCHECK");
  unsetenv("PSX_RB_SELFCHECK_SPAN");
  unsetenv("PSX_RB_SELFCHECK_INTERVAL");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // A window that finds no safe point within its deadline is aborted and
  // the next one tries again.
  EXPECT_EQ(rb_selfcheck_fails(), 0u);
  EXPECT_NE(r.err.find(" PASS warm-resim(#2vs#3) 4/4; cold(#1vs#2) mismatched=0/4; restore-drift 0/4"),
            std::string::npos)
      << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0);
}

// The movie skip of game.toml [video] reaches the host frame: the skip table
// and movie-number addresses, the no-XA switch and hold, and the value
// stored (3 when the file gives 0).
namespace {
FrontendSettings g_seen_settings;
void keep_settings() {
  g_seen_settings = app_frontend_settings();
  psx_cpu_request_stop();
}
}  // namespace

TEST_F(LaunchWiringTest, MovieSkipTableReachesTheHostFrame) {
  const struct {
    const char* video;
    uint32_t table, movie_id, end_total, hold;
    bool no_xa;
  } cases[] = {
      {"fmv_skip_total_table = 0x80100000\nfmv_skip_movie_id = 0x80100400\nfmv_skip_no_xa = true\n"
       "fmv_skip_no_xa_hold = 90\n",
       0x80100000u, 0x80100400u, 3, 90, true},
      {"fmv_skip_total_table = 0x80012000\nfmv_skip_movie_id = 0x80012100\nfmv_skip_end_total = 7\n",
       0x80012000u, 0x80012100u, 7, 4, false},
      {"", 0, 0, 3, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.video);
    write("exe/game.toml", kGameToml + "[video]\n" + c.video);
    app_frame_hooks_clear();
    app_frame_hook_add(keep_settings);
    g_seen_settings = FrontendSettings{};
    const LaunchRun r = run_demo(false, 1);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(g_seen_settings.fmv_skip_table, c.table);
    EXPECT_EQ(g_seen_settings.fmv_skip_movie_id, c.movie_id);
    EXPECT_EQ(g_seen_settings.fmv_skip_end_total, c.end_total);
    EXPECT_EQ(g_seen_settings.fmv_skip_no_xa, c.no_xa);
    EXPECT_EQ(g_seen_settings.fmv_skip_no_xa_hold, c.hold);
  }
}
