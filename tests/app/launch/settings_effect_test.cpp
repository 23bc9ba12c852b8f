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
#include "app/launch/debug_commands.h"
#include "app/launch/timing.h"
#include "bus/bus.h"
#include "bus/pad.h"
#include "cdrom/cdrom.h"
#include "cdrom/cdrom_diag.h"
#include "cdrom/cdrom_warm.h"
#include "cdrom/disc_access.h"
#include "config/game_options.h"
#include "core/bus_links.h"
#include "core/cpu_run.h"
#include "core/dispatch_miss.h"
#include "core/host_frame.h"
#include "diag/timing_ring.h"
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

// The smallest distance between the due cycles of two data sectors in a row
// of the drive's timing records (0 when fewer than two).
uint64_t min_sector_gap() {
  const uint64_t count = psx_cdrom_timing_record_count();
  const uint64_t first = count > kCdromTimingCapacity ? count - kCdromTimingCapacity : 0;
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
    if (c.game_toml != "-") write("exe/game.toml", kGameToml + c.game_toml);
    if (!c.settings_toml.empty()) write("exe/settings.toml", c.settings_toml);
    if (!c.port_ini.empty()) write("exe/vorlune-port.ini", c.port_ini);
    for (const auto& [k, v] : c.env) setenv(k, v, 1);
    std::vector<std::string> args;
    if (c.window) {
      unsetenv("PSX_HEADLESS");
      setenv("SDL_VIDEODRIVER", "offscreen", 1);
      setenv("SDL_AUDIODRIVER", "dummy", 1);
      args = {"--hidden-window", "--renderer", "software"};
    } else {
      setenv("PSX_HEADLESS", "1", 1);
      args = {"--headless"};
    }
    args.insert(args.end(), {"--disc", c.disc ? c.disc : TW_DEMO_CUE, TW_BOOTROM});
    g_stop_at = c.frames;
    g_step = c.step;
    app_launch_count = 0;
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
