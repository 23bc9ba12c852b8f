// Every setting acts: each key of game.toml, settings.toml, the port INI and
// the environment below is set to a value other than its default, the demo
// (or the CD-ROM test program, for the drive's speed) runs for a few frames
// through app_main, and the case looks at what the setting changes in the
// running program: a line it prints, a device's state, the timing of the
// drive's sectors, the input layer, the presenter. The game options are
// carried from one run to the next through the options file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/frame/present.h"
#include "app/frame/runtime_settings.h"
#include "app/input/input_bindings.h"
#include "app/debug/debug_commands.h"
#include "app/launch/launch_settings.h"
#include "app/launch/window.h"
#include "app/launch/timing.h"
#include "bus/bus.h"
#include "bus/memcard.h"
#include "bus/pad.h"
#include "cdrom/cdrom.h"
#include "cdrom/cdrom_diag.h"
#include "cdrom/cdrom_roster.h"
#include "cdrom/cdrom_warm.h"
#include "cdrom/disc_access.h"
#include "config/game_options.h"
#include "core/bus_links.h"
#include "core/cpu_run.h"
#include "core/dispatch_miss.h"
#include "core/host_frame.h"
#include "gl/dynres_control.h"
#include "gl/gl_renderer.h"
#include "gl/gl_rt_present.h"
#include "gpu/gpu_diag.h"
#include "diag/timing_ring.h"
#include "mods/mod_translate.h"
#include "platform/sdl/sdl_host.h"
#include "gte/pgxp.h"
#include "launch_test_util.h"
#include "spu/audio_output.h"
#include "spu/host_bank.h"
#include "state/savestate_slots.h"
#include "support/debug_client.h"

namespace {

namespace fs = std::filesystem;

const std::string kGameToml =
    "[game]\nname = \"Demo\"\nid = \"SLUS-00000\"\nexe = \"game.exe\"\nload_address = \"80010000\"\n"
    "entry_pc = \"80010000\"\ntext_size = \"1000\"\nstack_base = \"801FFFF0\"\n"
    "[recompiler]\nseeds = \"seeds.txt\"\n";

// What a frame hook of the run may do: stop at a frame, and a step of the
// case at every frame (with the frame number).
uint64_t g_stop_at = 0;
std::function<void(uint64_t)> g_step;
void frame_hook() {
  if (g_step) g_step(host_frame_number);
  if (host_frame_number >= g_stop_at) psx_cpu_request_stop();
}

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The drive's timing records are the process's: the first one of the run.
uint64_t g_run_first_record = 0;

// The smallest distance between the due cycles of two data sectors in a row
// of the drive's timing records of the last run (0 when fewer than two).
uint64_t min_sector_gap() {
  const uint64_t count = psx_cdrom_timing_record_count();
  uint64_t first = count > kCdromTimingCapacity ? count - kCdromTimingCapacity : 0;
  if (first < g_run_first_record) first = g_run_first_record;
  uint64_t best = 0, last_due = 0;
  bool have_last = false;
  for (uint64_t s = first; s < count; ++s) {
    CdromTimingRecord r{};
    if (!psx_cdrom_timing_record(static_cast<int64_t>(s), &r) || !(r.flags & kCdromTimingData)) {
      have_last = false;
      continue;
    }
    if (have_last && r.due > last_due && (best == 0 || r.due - last_due < best)) best = r.due - last_due;
    last_due = r.due;
    have_last = true;
  }
  return best;
}

// The present-latency records of the run's last ten frames (the ring is the
// process's): whether every paced frame's input stamp is at or after its
// pacing stamp (sampled again after the wait), and how many there were.
// Frames before the game's entry do not pace while the boot skip is pending
// (the default with a game.toml), so the cases below run past it.
std::pair<bool, int> input_after_pacing() {
  std::string buf(1 << 16, '\0');
  trace_latency_frames_json(buf.data(), static_cast<int>(buf.size()), 10);
  bool all_after = true;
  int frames = 0;
  for (size_t at = buf.find("\"input\":"); at != std::string::npos; at = buf.find("\"input\":", at + 1)) {
    const double input = std::strtod(buf.c_str() + at + 8, nullptr);
    const size_t p = buf.find("\"paced\":", at);
    if (p == std::string::npos) break;
    const double paced = std::strtod(buf.c_str() + p + 8, nullptr);
    if (paced < 0) continue;  // a frame that did not pace
    ++frames;
    all_after = all_after && input >= paced;
  }
  return {all_after, frames};
}

// 60 FPS smoothing as the presenter runs it on the CPU road: a frame, the
// same frame again, then a changed one; true when the last one came out
// blended with the held frame.
bool smoothing_blends() {
  std::vector<uint32_t> a(64 * 64, 0xFF000000u), b(64 * 64, 0xFF101010u);
  for (size_t i = 0; i < b.size(); i += 2) b[i] = 0xFF202020u;  // changed, but no scene cut
  host_frame_smooth_60fps(a.data(), 64, 64, true);
  host_frame_smooth_60fps(a.data(), 64, 64, true);
  std::vector<uint32_t> out = b;
  host_frame_smooth_60fps(out.data(), 64, 64, true);
  return out != b;
}

// The Setloc targets the CD-ROM test program follows: the volume
// descriptor, the root directory, then CDDATA.BIN at +2, +0 and +9.
std::string cdtest_route() {
  DiscImage* d = disc_open(TW_CDTEST_CUE);
  if (!d) return "";
  uint8_t sector[2048];
  uint32_t root = 0, file = 0;
  auto le32 = [](const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; };
  if (disc_read_sector(d, 16, sector, sizeof sector)) root = le32(sector + 158);
  if (root && disc_read_sector(d, root, sector, sizeof sector)) {
    for (int off = 0; off < 2048 && sector[off] != 0; off += sector[off])
      if (std::memcmp(sector + off + 33, "CDDATA.BIN", 10) == 0) file = le32(sector + off + 2);
  }
  disc_close(d);
  if (!file) return "";
  return "[runtime]\n[[runtime.warm_cd_routes]]\narm_lba = 16\nlbas = [" + std::to_string(root) + ", " +
         std::to_string(file + 2) + ", " + std::to_string(file) + ", " + std::to_string(file + 9) +
         "]\ninstant_max_per_frame = 64\n";
}

struct Case {
  const char* name;
  std::string game_toml;      // appended to kGameToml ("-": no game.toml at all)
  std::string settings_toml;  // exe/settings.toml, empty: none
  std::string port_ini;       // exe/vorlune-port.ini, empty: none
  std::vector<std::pair<const char*, const char*>> env;
  bool window = false;        // a hidden window with the software renderer, else headless
  const char* disc = nullptr;  // another disc than the demo's
  uint64_t frames = 20;
  std::function<void(const LaunchRun&)> check;
  std::function<void(uint64_t)> step = nullptr;
  bool no_paths = false;  // neither --disc nor the BIOS on the command line (settings.toml names them)
  std::string discs;      // a [game] discs line
  const char* renderer = "software";  // of the hidden window
};

class SettingsEffect : public LaunchTest {
 protected:
  void SetUp() override {
    LaunchTest::SetUp();
    app_frame_hooks_clear();
    app_frame_hook_add(frame_hook);
  }
  void TearDown() override {
    g_step = nullptr;
    app_frame_hooks_clear();
    unsetenv("SDL_VIDEODRIVER");
    unsetenv("SDL_AUDIODRIVER");
    LaunchTest::TearDown();
  }

  LaunchRun run(const Case& c) {
    for (const char* f : {"game.toml", "settings.toml", "vorlune-port.ini"}) fs::remove(exe_dir() / f);
    if (c.game_toml != "-") {
      std::string toml = kGameToml;
      toml.insert(toml.find("[recompiler]"), c.discs);
      write("exe/game.toml", toml + c.game_toml);
    }
    if (!c.settings_toml.empty()) write("exe/settings.toml", c.settings_toml);
    if (!c.port_ini.empty()) write("exe/vorlune-port.ini", c.port_ini);
    for (const auto& [k, v] : c.env) setenv(k, v, 1);
    std::vector<std::string> args;
    if (c.window) {
      unsetenv("PSX_HEADLESS");
      setenv("SDL_VIDEODRIVER", "offscreen", 1);
      setenv("SDL_AUDIODRIVER", "dummy", 1);
      args = {"--hidden-window", "--renderer", c.renderer};
    } else {
      setenv("PSX_HEADLESS", "1", 1);
      args = {"--headless"};
    }
    if (!c.no_paths) args.insert(args.end(), {"--disc", c.disc ? c.disc : TW_DEMO_CUE, TW_BOOTROM});
    g_stop_at = c.frames;
    g_step = c.step;
    app_launch_count = 0;
    g_run_first_record = psx_cdrom_timing_record_count();
    const LaunchRun r = run_app(args);
    g_step = nullptr;
    for (const auto& [k, v] : c.env) unsetenv(k);
    setenv("PSX_HEADLESS", "1", 1);
    return r;
  }
};

int32_t drive_divisor() {
  CdromStateSnapshot s{};
  psx_cdrom_get_state(&s);
  return s.divisor;
}

std::string warm_json() {
  char b[1024];
  psx_cdrom_warm_route_json(b, sizeof b);
  return b;
}

}  // namespace

// The drive's speed, the pads and the input layer, the presenter's pacing
// and smoothing: each key against its effect.
TEST_F(SettingsEffect, EachKeyActsInTheRunningProgram) {
  uint64_t normal_gap = 0;
  const Case cases[] = {
      {"disc at normal speed (reference)", "", "", "", {}, false, TW_CDTEST_CUE, 900,
       [&](const LaunchRun& r) {
         EXPECT_FALSE(has(r.out, "tarnwheel: disc speed divisor=")) << r.out;
         EXPECT_EQ(drive_divisor(), 1);
         normal_gap = min_sector_gap();
         EXPECT_GT(normal_gap, 0u) << r.err;
       }},
      {"[runtime] disc_speed 2x", "[runtime]\ndisc_speed = \"2x\"\n", "", "", {}, false, TW_CDTEST_CUE, 900,
       [&](const LaunchRun& r) {
         EXPECT_TRUE(has(r.out, "tarnwheel: disc speed divisor=2 (applied post-BIOS, instant budget 32/frame)\n"))
             << r.out;
         EXPECT_EQ(drive_divisor(), 2) << "applied at the game's entry";
         const uint64_t gap = min_sector_gap();
         EXPECT_GT(gap, 0u);
         EXPECT_EQ(gap * 2, normal_gap) << "sectors come twice as fast";
       }},
      {"[[runtime.warm_cd_routes]] the program follows", cdtest_route(), "", "", {}, false, TW_CDTEST_CUE, 900,
       [&](const LaunchRun& r) {
         EXPECT_TRUE(has(r.out, "tarnwheel: warm CD route armed at LBA 16 (4 entries, 64 sectors/frame)\n")) << r.out;
         const std::string j = warm_json();
         EXPECT_FALSE(has(j, "\"matches\":0,")) << j;
         EXPECT_FALSE(has(j, "\"sectors\":0,")) << j;
         EXPECT_FALSE(has(j, "\"consumer_waits\":0,")) << "the route held for the program: " << j;
         EXPECT_LT(min_sector_gap(), normal_gap) << "sectors of the route come at its rate";
       }},
      {"[runtime] disc_speed instant with instant_max_per_frame",
       "[runtime]\ndisc_speed = \"instant\"\ninstant_max_per_frame = 100\n", "", "", {}, false, nullptr, 5,
       [](const LaunchRun& r) {
         EXPECT_TRUE(has(r.out, "tarnwheel: disc speed divisor=0 (applied post-BIOS, instant budget 100/frame)\n"))
             << r.out;
         EXPECT_EQ(psx_cdrom_instant_max_per_frame(), 100);
       }},
      {"[[runtime.warm_cd_routes]]",
       "[runtime]\n[[runtime.warm_cd_routes]]\narm_lba = 16\nlbas = [22, 23]\ninstant_max_per_frame = 8\n", "", "",
       {}, false, nullptr, 5,
       [](const LaunchRun& r) {
         EXPECT_TRUE(has(r.out, "tarnwheel: warm CD route armed at LBA 16 (2 entries, 8 sectors/frame)\n")) << r.out;
         EXPECT_TRUE(has(warm_json(), "\"configured\":1,\"enabled\":1,")) << warm_json();
         EXPECT_TRUE(has(warm_json(), "\"arm_lba\":16,\"route_entries\":2,\"next_entry\":0,\"rate\":8,")) << warm_json();
       }},
      {"[runtime] controller digital", "[runtime]\ncontroller = \"DIGITAL\"\n", "", "", {}, false, nullptr, 5,
       [](const LaunchRun&) {
         EXPECT_EQ(psx_pad_get_type(0), 0) << "a digital pad on port 1";
         EXPECT_EQ(input_player_slots[0].mode, 2);
       }},
      {"[runtime] controller dualshock", "[runtime]\ncontroller = \"dualshock\"\n", "", "", {}, false, nullptr, 5,
       [](const LaunchRun&) {
         EXPECT_EQ(psx_pad_get_type(0), 1) << "an analog pad on port 1";
         EXPECT_EQ(input_player_slots[0].mode, 1);
       }},
      {"[controller] anti_deadzone", "[controller]\nanti_deadzone = 6000\n", "", "", {}, false, nullptr, 5,
       [](const LaunchRun&) {
         EXPECT_EQ(input_anti_deadzone, 6000);
         // A small deflection past the dead zone starts at the anti-dead zone.
         uint8_t x = 0, y = 0, x0 = 0, y0 = 0;
         input_stick_to_axis(4000, 0, input_deadzone, input_anti_deadzone, &x, &y);
         input_stick_to_axis(4000, 0, input_deadzone, 0, &x0, &y0);
         EXPECT_GT(x, x0);
       }},
      {"[controller] lock_mode keeps the game's mode over settings.toml",
       "[controller]\nlock_mode = true\np1_mode = \"analog\"\n", "[controller]\np1_mode = \"digital\"\n", "", {},
       false, nullptr, 5,
       [](const LaunchRun&) {
         EXPECT_EQ(input_player_slots[0].mode, 1);
         EXPECT_EQ(psx_pad_get_type(0), 1);
       }},
      {"[controller] lock_mode keeps the game's mode over the port INI", "[controller]\nlock_mode = true\n", "",
       "player0.mode=2\n", {}, true, nullptr, 5,
       [](const LaunchRun&) {
         EXPECT_EQ(input_player_slots[0].mode, 1);
         EXPECT_TRUE(input_lock_mode);
       }},
      {"unlocked, the port INI's mode is taken (reference)", "", "", "player0.mode=2\n", {}, true, nullptr, 5,
       [](const LaunchRun&) {
         EXPECT_EQ(input_player_slots[0].mode, 2);
         EXPECT_FALSE(input_lock_mode);
       }},
      {"[controller] lock_device keeps the game's devices", "[controller]\nlock_device = true\n",
       "[controller]\np2_device = \"keyboard\"\n", "player1.kind=1\n", {}, true, nullptr, 5,
       [](const LaunchRun&) {
         EXPECT_EQ(input_player_slots[1].kind, 0) << "player 2 stays without a device";
         EXPECT_TRUE(input_lock_device);
       }},
      // Keys this build has nothing for say so (README: settings without an effect).
      {"[controller] multitap", "[controller]\nmultitap = true\nmultitap_port = 2\n", "", "", {}, false, nullptr, 2,
       [](const LaunchRun& r) {
         EXPECT_TRUE(has(r.out, "tarnwheel: game.toml [controller] multitap keys ignored: this build has no multitap "
                                "adapter (ports 1 and 2 only)\n"))
             << r.out;
       }},
      {"settings.toml players 3-5 and rewind", "",
       "[video]\nrewind = true\nrewind_depth = 100\n[controller]\np3_device = \"keyboard\"\n", "", {}, false,
       nullptr, 2,
       [](const LaunchRun& r) {
         EXPECT_TRUE(has(r.out, "tarnwheel: settings.toml [controller] players 3-5 and multitap ignored: this build "
                                "has no multitap adapter (ports 1 and 2 only)\n"))
             << r.out;
         EXPECT_TRUE(has(r.out, "tarnwheel: settings.toml [video] rewind has no effect: this build has no rewind\n"))
             << r.out;
       }},
      {"PSX_LOW_LATENCY_INPUT=0 turns the second input sample off", "", "", "", {{"PSX_LOW_LATENCY_INPUT", "0"}}, true,
       nullptr, 40,
       [](const LaunchRun&) {
         const auto [after, frames] = input_after_pacing();
         EXPECT_GT(frames, 0);
         EXPECT_FALSE(after) << "input sampled only at the start of the frame";
       }},
      {"low_latency_input = false in settings.toml", "", "[video]\nlow_latency_input = false\n", "", {}, true, nullptr,
       40,
       [](const LaunchRun&) {
         const auto [after, frames] = input_after_pacing();
         EXPECT_GT(frames, 0);
         EXPECT_FALSE(after);
       }},
      {"PSX_LOW_LATENCY_INPUT=1 over settings.toml", "", "[video]\nlow_latency_input = false\n", "",
       {{"PSX_LOW_LATENCY_INPUT", "1"}}, true, nullptr, 40,
       [](const LaunchRun&) {
         const auto [after, frames] = input_after_pacing();
         EXPECT_GT(frames, 0);
         EXPECT_TRUE(after) << "input sampled again after the pacing wait";
       }},
      {"PSX_SMOOTH_60FPS=2 (a non-zero integer)", "", "", "", {{"PSX_SMOOTH_60FPS", "2"}}, true, nullptr, 5,
       [](const LaunchRun&) { EXPECT_TRUE(smoothing_blends()); }},
      {"PSX_SMOOTH_60FPS=0", "", "", "", {{"PSX_SMOOTH_60FPS", "0"}}, true, nullptr, 5,
       [](const LaunchRun&) { EXPECT_FALSE(smoothing_blends()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LaunchRun r = run(c);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    c.check(r);
  }
}

// The card a slot holds: its file, and whether it is in the slot.
std::pair<std::string, int> card(int slot) {
  const char* path = nullptr;
  int present = 0;
  psx_memcard_status(slot, &path, nullptr, &present, nullptr);
  return {path ? path : "", present};
}

// The rest of [runtime], [timing], [audio], [controller] and
// [localization] of game.toml, the settings.toml keys of cards, language,
// dead zones and pad hotkeys, and the environment switches of the same
// settings: each against the module that uses it.
TEST_F(SettingsEffect, RuntimeKeysReachTheirUsers) {
  std::string title;
  double audio_target_ms = 0;
  int audio_rate = 0;
  const int debug_port = tw_test::free_loopback_port();
  const fs::path dir = exe_dir();
  const Case cases[] = {
      {"[runtime] window_title", "[runtime]\nwindow_title = \"Demo Title\"\n", "", "", {}, true, nullptr, 4,
       [&](const LaunchRun&) { EXPECT_EQ(title, "Demo Title"); },
       [&](uint64_t f) {
         if (f == 2 && app_window()) title = sdl_host_window_title(app_window());
       }},
      {"[runtime] memcard_dir", "[runtime]\nmemcard_dir = \"cards\"\n", "", "", {}, false, nullptr, 3,
       [&](const LaunchRun&) {
         EXPECT_EQ(fs::path(card(0).first).parent_path(), dir / "cards") << card(0).first;
       }},
      {"[runtime] language", "[runtime]\nlanguage = \"fr\"\n", "", "", {}, false, nullptr, 3,
       [](const LaunchRun&) { EXPECT_EQ(TarnwheelV4::xlate_language(), "fr"); }},
      {"[localization] language in settings.toml", "", "[localization]\nlanguage = \"de\"\n", "", {}, false, nullptr,
       3, [](const LaunchRun&) { EXPECT_EQ(TarnwheelV4::xlate_language(), "de"); }},
      {"[runtime] idle_skip", "[runtime]\nidle_skip = true\n", "", "", {}, false, nullptr, 3,
       [](const LaunchRun& r) { EXPECT_TRUE(has(r.out, "tarnwheel: idle_skip enabled\n")) << r.out; }},
      {"PSX_IDLE_SKIP over [runtime] idle_skip", "[runtime]\nidle_skip = true\n", "", "", {{"PSX_IDLE_SKIP", "0"}},
       false, nullptr, 3,
       [](const LaunchRun& r) {
         EXPECT_TRUE(has(r.out, "tarnwheel: idle_skip disabled (environment override)\n")) << r.out;
       }},
      {"[runtime] turbo_loads (deprecated)", "[runtime]\nturbo_loads = true\noffer_turbo_loads = false\n", "", "", {},
       false, nullptr, 3,
       [](const LaunchRun& r) {
         EXPECT_TRUE(has(r.out, "tarnwheel: game.toml [runtime] turbo_loads / offer_turbo_loads is DEPRECATED and "
                                "ignored;"))
             << r.out;
       }},
      {"[runtime] turbo_audio_sink", "[runtime]\nturbo_audio_sink = true\n", "", "", {}, false, nullptr, 3,
       [](const LaunchRun& r) {
         EXPECT_TRUE(has(r.out, "tarnwheel: turbo_audio_sink enabled (opt-in)\n")) << r.out;
         EXPECT_TRUE(app_frontend_settings().turbo_audio_sink) << "the frame's audio feed sinks while loads run fast";
       }},
      {"no turbo_audio_sink (reference)", "", "", "", {}, false, nullptr, 3,
       [](const LaunchRun&) { EXPECT_FALSE(app_frontend_settings().turbo_audio_sink); }},
      {"[runtime] overlay_region_floor", "[runtime]\noverlay_region_floor = \"80030000\"\n", "", "", {}, false,
       nullptr, 3,
       [](const LaunchRun& r) {
         EXPECT_TRUE(has(r.out, "tarnwheel: overlay_region_floor = 0x30000 (game text end)")) << r.out;
       }},
      {"[timing] guest_cycle_scale", "[timing]\nguest_cycle_scale = 2\n", "", "", {}, false, nullptr, 3,
       [](const LaunchRun& r) { EXPECT_TRUE(has(r.err, "[timing] guest_cycle_scale 2 (")) << r.err; }},
      {"PSX_GUEST_CYCLE_SCALE over [timing]", "[timing]\nguest_cycle_scale = 2\n", "", "",
       {{"PSX_GUEST_CYCLE_SCALE", "3"}}, false, nullptr, 3,
       [](const LaunchRun& r) { EXPECT_TRUE(has(r.err, "[timing] guest_cycle_scale 3 (")) << r.err; }},
      {"[audio] spu_hq", "[audio]\nspu_hq = true\n", "", "", {}, false, nullptr, 3,
       [](const LaunchRun& r) {
         EXPECT_TRUE(has(r.out, "tarnwheel: SPU float-shadow enabled (verified-enhancement)\n")) << r.out;
       }},
      {"[video] geometry_correction", "[video]\ngeometry_correction = true\n", "", "", {}, false, nullptr, 3,
       [](const LaunchRun& r) { EXPECT_TRUE(has(r.out, "VORLUNE_PRECISION geometry=1 ")) << r.out; }},
      {"[video] pgxp_mod_only leaves precision geometry to the mods",
       "[video]\ngeometry_correction = true\nperspective_texturing = true\npgxp_mod_only = true\n", "", "", {},
       false, nullptr, 3,
       [](const LaunchRun& r) {
         EXPECT_TRUE(has(r.out, "VORLUNE_PRECISION geometry=0 perspective=0 cpu_tracking=0 culling=0\n")) << r.out;
         EXPECT_EQ(psx_gpu_texture_correction(), 0);
       }},
      {"[audio] buffer_ms, settings.toml [audio] frequency", "[audio]\nbuffer_ms = 100\n",
       "[audio]\nfrequency = 48000\n", "", {}, true, nullptr, 6,
       [&](const LaunchRun&) {
         EXPECT_EQ(audio_target_ms, 100.0) << "the resampler's target fill";
         EXPECT_EQ(audio_rate, 48000) << "the device's rate";
       },
       [&](uint64_t f) {
         if (f == 4) audio_stats_query(nullptr, &audio_target_ms, nullptr, nullptr, nullptr, nullptr, &audio_rate);
       }},
      {"[runtime] bios_hle = false", "[runtime]\nbios_hle = false\n", "", "", {}, false, nullptr, 3,
       [](const LaunchRun& r) { EXPECT_TRUE(has(r.out, "tarnwheel: bios_backend=LLE (recompiled BIOS) ")) << r.out; }},
      {"settings.toml [video] bios_hle = false", "", "[video]\nbios_hle = false\n", "", {}, false, nullptr, 3,
       [](const LaunchRun& r) { EXPECT_TRUE(has(r.out, "tarnwheel: bios_backend=LLE (recompiled BIOS) ")) << r.out; }},
      {"BIOS HLE (reference)", "", "", "", {}, false, nullptr, 3,
       [](const LaunchRun& r) {
         EXPECT_TRUE(has(r.out, "tarnwheel: bios_backend=HLE (LLE fallback) ")) << r.out;
         EXPECT_TRUE(has(r.out, "tarnwheel: thread scheduler = HLE (deterministic TCB)")) << r.out;
       }},
      {"[runtime] hle_scheduler = false", "[runtime]\nhle_scheduler = false\n", "", "", {}, false, nullptr, 3,
       [](const LaunchRun& r) {
         EXPECT_TRUE(has(r.out, "tarnwheel: thread scheduler = LLE (host fibers) (PSX_HLE_SCHEDULER)\n")) << r.out;
       }},
      {"[runtime] debug_port", "[runtime]\ndebug_port = " + std::to_string(debug_port) + "\n", "", "", {}, false,
       nullptr, 3,
       [&](const LaunchRun& r) {
         EXPECT_TRUE(has(r.out, "tarnwheel: debug server LISTENING on 127.0.0.1:" + std::to_string(debug_port) + "\n"))
             << r.out;
       }},
      {"[video] aspect_ratio, auto_skip_fmv, frame_interpolation (mod-owned)",
       "[video]\naspect_ratio = \"16:9\"\nauto_skip_fmv = true\nframe_interpolation = true\n", "", "", {}, false,
       nullptr, 3,
       [](const LaunchRun& r) {
         EXPECT_TRUE(has(r.out, "tarnwheel: widescreen is mod-owned on PSX; clamping display aspect 16:9 -> 4:3\n"))
             << r.out;
         EXPECT_TRUE(has(r.out, "tarnwheel: Skip FMVs is mod-owned on PSX; ignoring the legacy Settings value\n"));
         EXPECT_TRUE(has(r.out, "tarnwheel: Frame interpolation is mod-owned for this title; ignoring the legacy "
                                "Settings value\n"));
       }},
      {"[video] crt_filter", "[video]\ncrt_filter = \"crt\"\n", "", "", {}, false, nullptr, 3,
       [](const LaunchRun& r) { EXPECT_TRUE(has(r.out, "tarnwheel: screen-colour model crt\n")) << r.out; }},
      {"settings.toml [video] crt_filter", "", "[video]\ncrt_filter = \"composite\"\n", "", {}, false, nullptr, 3,
       [](const LaunchRun& r) { EXPECT_TRUE(has(r.out, "tarnwheel: screen-colour model composite\n")) << r.out; }},
      {"[video] perspective_texturing, pgxp_cpu_mode, pgxp_tolerance",
       "[video]\nperspective_texturing = true\npgxp_cpu_mode = true\npgxp_tolerance = 2.0\n", "", "", {}, false,
       nullptr, 3,
       [](const LaunchRun& r) {
         EXPECT_TRUE(has(r.out, "VORLUNE_PRECISION geometry=0 perspective=1 cpu_tracking=1 culling=0\n")) << r.out;
         EXPECT_EQ(psx_gpu_texture_correction(), 1);  // the GPU draws with it, not only the line
         EXPECT_FLOAT_EQ(pgxp_tolerance(), 2.0f);
       }},
      {"[controller] deadzone", "[controller]\ndeadzone = 5000\n", "", "", {}, false, nullptr, 3,
       [](const LaunchRun&) {
         EXPECT_EQ(input_player_slots[0].deadzone, 5000);
         EXPECT_EQ(input_player_slots[1].deadzone, 5000);
       }},
      {"settings.toml [controller] p1_deadzone", "", "[controller]\np1_deadzone = 1000\n", "", {}, false, nullptr, 3,
       [](const LaunchRun&) { EXPECT_EQ(input_player_slots[0].deadzone, 1000); }},
      {"[controller] p2_device", "[controller]\np2_device = \"keyboard\"\n", "", "", {}, false, nullptr, 3,
       [](const LaunchRun&) { EXPECT_EQ(input_player_slots[1].kind, 1); }},
      {"[controller] p1_mode digital", "[controller]\np1_mode = \"digital\"\n", "", "", {}, false, nullptr, 3,
       [](const LaunchRun&) { EXPECT_EQ(psx_pad_get_type(0), 0); }},
      {"[controller] direct_shortcut", "[controller]\ndirect_shortcut = \"fast_forward\"\n"
       "direct_shortcut_button = \"leftshoulder\"\n", "", "", {}, false, nullptr, 3,
       [](const LaunchRun&) { EXPECT_EQ(launch_settings().pad_hotkeys.fast_forward, 1512); }},
      {"[hotkeys] fast_forward_pad invalid, save_state_menu_pad", "",
       "[hotkeys]\nfast_forward_pad = 57\nsave_state_menu_pad = 1512\n", "", {}, false, nullptr, 3,
       [](const LaunchRun&) {
         EXPECT_EQ(launch_settings().pad_hotkeys.fast_forward, 1528) << "the default";
         EXPECT_EQ(launch_settings().pad_hotkeys.save_state_menu, 1512);
       }},
      {"settings.toml [memcard] card1, enable2", "", "[memcard]\ncard1 = \"mine.mcd\"\nenable2 = false\n", "", {},
       false, nullptr, 3,
       [&](const LaunchRun&) {
         EXPECT_EQ(card(0).first, (dir / "mine.mcd").string());
         EXPECT_EQ(card(0).second, 1);
         EXPECT_EQ(card(1).second, 0) << "card 2 left out";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LaunchRun r = run(c);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    c.check(r);
  }
}

// The [video] keys of threads, post-processing, precision geometry and the
// window, the BIOS intro, and the BIOS and disc paths of settings.toml: each
// against what it changes in the running program.
TEST_F(SettingsEffect, VideoAndPathKeysReachTheirUsers) {
  int width = 0, height = 0, fullscreen = -1;
  const std::string vibrant = std::string(TW_SOURCE_DIR) + "/data/postfx/vibrant.pfx";
  const std::string paths = std::string("[bios]\npath = \"") + TW_BOOTROM + "\"\n[disc]\npath = \"" + TW_DEMO_CUE +
                            "\"\n";
  auto window_size = [&](uint64_t f) {
    if (f == 2 && app_window()) {
      sdl_host_window_size(app_window(), &width, &height);
      fullscreen = app_fullscreen_mode();
    }
  };
  const Case cases[] = {
      {"[video] render_thread, present_thread, frame_generation without OpenGL",
       "[video]\nrender_thread = true\npresent_thread = true\nframe_generation = true\n", "", "", {}, false, nullptr,
       3,
       [](const LaunchRun& r) {
         EXPECT_TRUE(has(r.out, "tarnwheel: render thread requested but not started (needs the OpenGL backend"))
             << r.out;
         EXPECT_TRUE(has(r.out, "tarnwheel: Smooth motion (frame generation) needs the render thread; off\n"))
             << r.out;
         int requested = 0, slots = 0;
         gl_present_thread_requested(&requested, &slots);
         EXPECT_EQ(requested, 1) << "the present thread is asked for with the render thread";
         EXPECT_EQ(slots, 3);
       }},
      {"no render_thread (reference)", "", "", "", {}, false, nullptr, 3,
       [](const LaunchRun& r) { EXPECT_FALSE(has(r.out, "tarnwheel: render thread requested")) << r.out; }},
      {"[video] post_shader", "[video]\npost_shader = \"" + vibrant + "\"\n", "", "", {}, false, nullptr, 3,
       [&](const LaunchRun& r) { EXPECT_TRUE(has(r.out, "tarnwheel: post shader '" + vibrant + "' (")) << r.out; }},
      {"[video] pgxp_position_fallback, pgxp_preserve_projection",
       "[video]\ngeometry_correction = true\npgxp_position_fallback = false\npgxp_preserve_projection = true\n", "",
       "", {}, false, nullptr, 3,
       [](const LaunchRun&) {
         EXPECT_EQ(pgxp_position_fallback(), 0);
         EXPECT_EQ(pgxp_preserve_projection(), 1);
       }},
      {"precision geometry defaults (reference)", "[video]\ngeometry_correction = true\n", "", "", {}, false,
       nullptr, 3,
       [](const LaunchRun&) {
         EXPECT_EQ(pgxp_position_fallback(), 1);
         EXPECT_EQ(pgxp_preserve_projection(), 0);
       }},
      {"[video] pgxp_depth_threshold", "[video]\npgxp_depth_threshold = 1500\n", "", "", {}, false, nullptr, 3,
       [](const LaunchRun&) { EXPECT_FLOAT_EQ(gl_pgxp_depth_threshold(), 1500.0f); }},
      {"PSX_PGXP_DEPTH_THRESHOLD over [video]", "[video]\npgxp_depth_threshold = 1500\n", "", "",
       {{"PSX_PGXP_DEPTH_THRESHOLD", "2500"}}, false, nullptr, 3,
       [](const LaunchRun&) { EXPECT_FLOAT_EQ(gl_pgxp_depth_threshold(), 2500.0f); }},
      // The boot ROM's shell is skipped under HLE; keeping the intro runs it.
      {"the BIOS intro skipped under HLE (reference)", "", "", "", {}, false, nullptr, 3,
       [](const LaunchRun& r) {
         EXPECT_FALSE(has(r.out, "tarnwheel: BIOS boot-skip unavailable")) << r.out;
         EXPECT_TRUE(has(r.out, "bios_boot=HLE (shell skipped)")) << r.out;
       }},
      {"[runtime] bios_hle_keep_intro", "[runtime]\nbios_hle_keep_intro = true\n", "", "", {}, false, nullptr, 3,
       [](const LaunchRun& r) {
         EXPECT_FALSE(has(r.out, "tarnwheel: BIOS boot-skip unavailable")) << r.out;
         EXPECT_TRUE(has(r.out, "  bios_boot=LLE (real intro)  ")) << r.out;
       }},
      {"settings.toml [video] window_width", "", "[video]\nwindow_width = 800\n", "", {}, true, nullptr, 4,
       [&](const LaunchRun&) { EXPECT_EQ(width, 800); }, window_size},
      {"game.toml [video] window_width", "[video]\nwindow_width = 960\n", "", "", {}, true, nullptr, 4,
       [&](const LaunchRun&) { EXPECT_EQ(width, 960); }, window_size},
      {"settings.toml [video] fullscreen", "", "[video]\nfullscreen = 1\n", "", {}, true, nullptr, 4,
       [&](const LaunchRun&) { EXPECT_EQ(fullscreen, 1); }, window_size},
      {"settings.toml [bios] path and [disc] path (nothing on the command line)", "", paths, "", {}, false, nullptr,
       40,
       [](const LaunchRun& r) {
         EXPECT_EQ(launch_settings().bios_arg, TW_BOOTROM);
         EXPECT_EQ(launch_settings().disc_path, TW_DEMO_CUE);
         EXPECT_TRUE(psx_dispatch_game_entered()) << "the demo ran from the configured disc: " << r.out;
       },
       nullptr, true},
      {"settings.toml [disc] selected picks the second disc of [game] discs", "",
       std::string("[bios]\npath = \"") + TW_BOOTROM + "\"\n[disc]\nselected = 2\n", "", {}, false, nullptr, 3,
       [](const LaunchRun& r) {
         EXPECT_EQ(launch_settings().disc_index, 2);
         EXPECT_EQ(launch_settings().disc_path, TW_CDTEST_CUE);
         EXPECT_EQ(psx_cdrom_current_disc(), 2) << r.out;
         EXPECT_EQ(psx_cdrom_disc_count(), 2);
       },
       nullptr, true, std::string("discs = [\"") + TW_DEMO_CUE + "\", \"" + TW_CDTEST_CUE + "\"]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LaunchRun r = run(c);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    c.check(r);
  }
}

// dynamic_resolution_min sets the lowest level of dynamic resolution: a
// lower level forced (PSX_DYNRES_FORCE=1) is held at the floor. It needs an
// OpenGL context (SDL's offscreen driver gives one through EGL, on Mesa's
// software rasteriser too); skipped only without one.
TEST_F(SettingsEffect, DynamicResolutionMinimumSetsTheFloor) {
  int level = 0;
  const Case c{"settings.toml [video] dynamic_resolution_min (OpenGL)", "",
               "[video]\ninternal_resolution = \"1440p\"\ndynamic_resolution = true\ndynamic_resolution_min = \"1080p\"\n",
               "", {{"PSX_DYNRES_FORCE", "1"}}, true, nullptr, 6, nullptr,
               [&](uint64_t f) {
                 if (f != 4) return;
                 int enabled = 0, floor = 0, ceiling = 0;
                 dynres_video_info(&enabled, &level, &floor, &ceiling);
               },
               false, "", "opengl"};
  const LaunchRun r = run(c);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  if (!has(r.out, "tarnwheel: GL GPU pipeline ready")) GTEST_SKIP() << "no OpenGL context here: " << r.out;
  EXPECT_TRUE(has(r.out, "tarnwheel: dynamic resolution on: 5x..6x (1200..1440 lines)\n")) << r.out;
  EXPECT_EQ(level, 5) << "a forced 1x is held at the floor: " << r.out;
}

// The scripted answers to the Controllers screen's boxes, and what it showed.
struct ScreenScript {
  std::vector<std::string> answers;
  size_t next = 0;
  std::vector<std::pair<std::string, std::string>> shown;  // title, text
};

int answer_screen(const HostMessageBox& box, void* user) {
  ScreenScript& s = *static_cast<ScreenScript*>(user);
  s.shown.emplace_back(box.title, box.text);
  if (s.next >= s.answers.size()) return -1;
  const std::string& want = s.answers[s.next++];
  if (!box.buttons) return want == "OK" ? 0 : -1;
  for (int i = 0; i < box.button_count; ++i)
    if (want == box.buttons[i].text) return box.buttons[i].id;
  return -1;
}

// A game that fixes the devices or the pad mode: the Controllers screen
// (F8 in the running program) says so where the player would change them,
// and writes nothing. Unlocked, the same choices open their lists.
TEST_F(SettingsEffect, ControllersScreenLockNotices) {
  constexpr int32_t kF8 = 0x40000041;
  const struct {
    const char* name;
    const char* game_toml;
    const char* action;
    const char* notice;  // null: the action's own box
    const char* own_title;
  } cases[] = {
      {"lock_device", "[controller]\nlock_device = true\n", "Choose device", "This game fixes the controller devices.",
       nullptr},
      {"lock_mode", "[controller]\nlock_mode = true\n", "Pad mode", "This game fixes the PS1 pad mode.", nullptr},
      {"unlocked device choice", "", "Choose device", nullptr, "Choose controller"},
      {"unlocked pad mode", "", "Pad mode", nullptr, "PS1 pad mode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenScript script;
    script.answers = {"Player 1", c.action, c.notice ? "OK" : "Cancel", "Back"};
    fs::remove(exe_dir() / "vorlune-port.ini");
    const Case run_case{c.name, c.game_toml, "", "", {}, true, nullptr, 12, nullptr,
                        [&](uint64_t f) {
                          if (f != 4) return;
                          sdl_host_set_message_box_hook(answer_screen, &script);
                          HostEvent e;
                          e.type = HostEventType::kKeyDown;
                          e.keycode = kF8;
                          sdl_host_push_event(e);
                        }};
    const LaunchRun r = run(run_case);
    sdl_host_set_message_box_hook(nullptr, nullptr);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_EQ(script.next, script.answers.size()) << "the screen showed " << script.shown.size() << " boxes";
    ASSERT_GE(script.shown.size(), 3u);
    if (c.notice) {
      EXPECT_EQ(script.shown[2].first, "Tarnwheel");
      EXPECT_EQ(script.shown[2].second, c.notice);
    } else {
      EXPECT_EQ(script.shown[2].first, c.own_title);
    }
    EXPECT_FALSE(fs::exists(exe_dir() / "vorlune-port.ini")) << "nothing was saved";
  }
}

// The bundled "Disc speed" and "Fast Loading" features, switched on in the
// mods folder beside the program, are read back after their activation.
TEST_F(SettingsEffect, BundledLoadingModsAreReadBack) {
  app_static_init();  // the program's own start: the built-in features' activations
  fs::create_directories(exe_dir() / "mods/bundled");
  fs::copy(fs::path(TW_SOURCE_DIR) / "data/mods/bundled", exe_dir() / "mods/bundled", fs::copy_options::recursive);
  write("exe/mods/state.toml",
        "format_version = 2\n"
        "[[feature]]\npackage_id = \"psx.enhancement.cd-speed\"\nid = \"cd-speed\"\nenabled = true\n"
        "[feature.values]\ninstant = \"true\"\ninstant_budget = \"64\"\n"
        "[[feature]]\npackage_id = \"psx.enhancement.fast-loading\"\nid = \"fast-loading\"\nenabled = true\n"
        "[feature.values]\nmultiplier = \"8\"\n");
  const Case c{"mods", "", "", "", {}, false, nullptr, 40, nullptr};
  const LaunchRun r = run(c);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "tarnwheel: disc speed divisor=0 (applied post-BIOS, instant budget 64/frame)\n")) << r.out;
  EXPECT_EQ(psx_cdrom_instant_max_per_frame(), 64);
  EXPECT_EQ(drive_divisor(), 0);
  EXPECT_TRUE(has(r.out, "tarnwheel: mod selected 8x load acceleration (0 release frames)\n")) << r.out;
  EXPECT_TRUE(app_frontend_settings().load_accel);
  EXPECT_EQ(app_frontend_settings().load_accel_multiplier, 8);
  EXPECT_TRUE(app_frontend_settings().turbo_audio_sink) << "8x load acceleration sinks the audio it outruns";
}

// A player's option: the first run finds the option in guest RAM where the
// player left it when the program exits (the at-exit handler writes the
// options file); the next run puts it back at the game's entry, before the
// game's code reads it. A run that ends before the game starts keeps the file.
TEST_F(SettingsEffect, GameOptionsComeBackAtTheNextLaunch) {
  constexpr uint32_t kAddr = 0x801F0000u;
  write("exe/game_options.toml",
        "[[option]]\nname = \"volume\"\naddr = \"801F0000\"\nsize = 1\nmax = 100\n");
  const fs::path options = exe_dir() / "SLUS-00000.options";
  // The first run in a child process, which ends as the program does: its
  // at-exit handlers run.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const Case c{"change", "", "", "", {}, false, nullptr, 30, nullptr,
                 [](uint64_t f) {
                   if (f == 20) psx_bus_host_write8(kAddr, 42);  // the player changes the option
                 }};
    const LaunchRun r = run(c);
    std::fflush(nullptr);
    std::exit(r.code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(read_file(options).find("\nvolume=42\n"), std::string::npos) << read_file(options);

  // The next launch: at the first frame after the game's entry the value is
  // in RAM (the demo never writes there itself).
  int seen = -1;
  const Case again{"relaunch", "", "", "", {}, false, nullptr, 40, nullptr,
                   [&](uint64_t f) {
                     if (f == 1) psx_bus_host_write8(kAddr, 0);
                     if (psx_dispatch_game_entered() && seen < 0) seen = static_cast<int>(psx_bus_read8(kAddr));
                   }};
  const LaunchRun r = run(again);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "tarnwheel: game options restored into guest RAM (1 field(s))\n")) << r.out;
  EXPECT_EQ(seen, 42);
  EXPECT_EQ(psx_bus_read8(kAddr), 42u);
  EXPECT_TRUE(config_game_options_restored());

  // A run stopped before the game's entry leaves the file as it was.
  const pid_t early = fork();
  ASSERT_GE(early, 0);
  if (early == 0) {
    const Case c{"early exit", "", "", "", {}, false, nullptr, 1, nullptr, nullptr};
    const LaunchRun e = run(c);
    std::fflush(nullptr);
    std::exit(psx_dispatch_game_entered() ? 3 : e.code);
  }
  ASSERT_EQ(waitpid(early, &status, 0), early);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(read_file(options).find("\nvolume=42\n"), std::string::npos) << read_file(options);
}

// An option that the game's own start sets to its default after the entry
// (guest/optstore: a .bss byte, one store): the value put back at the entry
// is overwritten there, so the option names that store (init_store_pc) and
// the remembered value takes the place of the stored one.
TEST_F(SettingsEffect, GameOptionAtItsInitStore) {
  const Case probe{"where", "", "", "", {}, false, TW_OPTSTORE_CUE, 80, nullptr};
  const LaunchRun first = run(probe);
  ASSERT_EQ(first.code, 0) << first.err;
  unsigned init_pc = 0, addr = 0, value = 0;
  const size_t at = first.err.find("tty: optstore: init store at ");
  ASSERT_NE(at, std::string::npos) << first.err;
  ASSERT_EQ(std::sscanf(first.err.c_str() + at, "tty: optstore: init store at %x, volume at %x, volume %u", &init_pc,
                        &addr, &value),
            3);
  EXPECT_EQ(value, 7u) << "the program's default";
  char hex[2][16];
  std::snprintf(hex[0], sizeof hex[0], "%08X", addr);
  std::snprintf(hex[1], sizeof hex[1], "%08X", init_pc);
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "with init_store_pc" : "without init_store_pc");
    write("exe/game_options.toml", std::string("[[option]]\nname = \"volume\"\naddr = \"") + hex[0] +
                                       "\"\nsize = 1\nmax = 100\n" +
                                       (named ? std::string("init_store_pc = \"") + hex[1] + "\"\n" : ""));
    write("exe/SLUS-00000.options", "format_version=1\nvolume=42\n");
    const LaunchRun r = run(probe);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.out, "tarnwheel: game options restored into guest RAM (1 field(s))\n")) << r.out;
    EXPECT_TRUE(has(r.err, named ? ", volume 42\n" : ", volume 7\n")) << r.err;
    EXPECT_EQ(psx_bus_links.store_value_filter, nullptr) << "the bus asks no more once the store was made";
  }
}

// A state load asks the audio pump to flush what the SPU made before it.
TEST_F(SettingsEffect, StateLoadFlushesTheAudioOutput) {
  uint64_t flushes_before = 0, flushes_after = 0;
  const Case c{"save and load", "", "", "", {}, false, nullptr, 90, nullptr,
               [&](uint64_t f) {
                 if (f == 30) {
                   savestate_hotkey_set_slot(0);
                   savestate_hotkey_slot_action(1);
                 }
                 if (f == 60) {
                   flushes_before = audio_flush_count();
                   savestate_hotkey_slot_action(0);
                 }
                 if (f == 80) flushes_after = audio_flush_count();
               }};
  const LaunchRun r = run(c);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  ASSERT_TRUE(has(r.err, "savestate: LOADED slot 1")) << r.err;
  EXPECT_EQ(flushes_after, flushes_before + 1);
}

// The host sample banks and host voices, driven through the mod interface by
// the debug server's spu_host_voice command during a run: a looping bank on
// host voice 0 sounds after the guest voices.
TEST_F(SettingsEffect, HostVoicesPlayABankDuringARun) {
  app_debug_register_commands();
  std::string bank;
  for (int b = 0; b < 2; ++b) {
    std::string block(16, '\x77');
    block[0] = 0;
    block[1] = b == 0 ? 0x04 : 0x03;  // loop start, then loop end with repeat
    bank += block;
  }
  std::string replies;
  uint32_t activity = 0;
  const Case c{"host voice", "", "", "", {}, false, nullptr, 40, nullptr,
               [&](uint64_t f) {
                 if (f == 10) {
                   std::ofstream(exe_dir() / "bank.adpcm", std::ios::binary) << bank;
                   replies += tw_test::invoke("{\"cmd\":\"spu_host_voice\",\"op\":\"register\",\"bank\":3,"
                                              "\"path\":\"bank.adpcm\"}");
                   replies += tw_test::invoke("{\"cmd\":\"spu_host_voice\",\"op\":\"start\",\"voice\":0,\"bank\":3}");
                 }
                 if (f == 30) activity = psx_spu_host_voice_activity();
               }};
  const LaunchRun r = run(c);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(has(replies, "\"op\":\"register\",\"result\":1")) << replies;
  EXPECT_TRUE(has(replies, "\"op\":\"start\",\"result\":1,\"activity\":\"0x000001\"")) << replies;
  EXPECT_EQ(activity & 1u, 1u) << "the looping bank still sounds 20 frames later";
}
