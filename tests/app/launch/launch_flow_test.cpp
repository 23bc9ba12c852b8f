// The launch flow end to end in this process: every refusal of the launch
// with its message and exit code, and a headless run of the boot ROM and the
// demo disc that a frame hook ends, with its exit trace and shutdown order.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdarg>
#include <fstream>
#include <regex>
#include <sstream>

#include "app/launch/launch_settings.h"
#include "app/launch/netplay_front.h"
#include "app/launch/shutdown.h"
#include "app/launch/timing.h"
#include "app/launch/video_options.h"
#include "overlay/overlay_autocompile.h"
#include "bus/bus.h"
#include "core/cpu_run.h"
#include "core/dispatch_miss.h"
#include "diag/diag.h"
#include "gl/display_modes.h"
#include "gl/gl_present.h"
#include "gl/gl_settings.h"
#include "gpu/sw_raster.h"
#include "core/host_frame.h"
#include "core/sched.h"
#include "launch_test_util.h"
#include "support/crc_forge.h"
#include "core/bios_backend.h"
#include "core/bios_hooks.h"
#include "gpu/gpu.h"
#include "state/title_profile.h"

namespace {

const std::string kGameToml =
    "[game]\nname = \"Demo\"\nid = \"SLUS-00000\"\nexe = \"game.exe\"\nload_address = \"80010000\"\n"
    "entry_pc = \"80010000\"\ntext_size = \"1000\"\nstack_base = \"801FFFF0\"\n"
    "[recompiler]\nseeds = \"seeds.txt\"\n";

uint64_t g_stop_at_frame = 0;
std::vector<std::string> g_steps;
void observe(const char* step) { g_steps.push_back(step); }

void stop_at_frame() {
  // The steps seen from here on are the run's end (a launch after another
  // in the process first takes down what the earlier one left).
  if (host_frame_number == 1) g_steps.clear();
  if (host_frame_number >= g_stop_at_frame) psx_cpu_request_stop();
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string format(const char* f, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, f);
  std::vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

}  // namespace

TEST_F(LaunchTest, EveryRefusalEndsTheLaunchWithItsMessage) {
  write("work/tiny.bin", std::string(100, 'x'));
  write("work/empty.bin", "");
  write("work/garbage.cue", "this is not a cue sheet\n");
  write("work/junk.bin", std::string(64 * 2352, '\x5a'));
  write("work/lost.cue", "FILE \"lost.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
  write("work/a-file", "x");
  std::filesystem::create_directories(work_dir() / "a-folder");
  const std::string fifo = (work_dir() / "fifo.bin").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // opening it for reading would wait for a writer
  const std::string bad_toml = write("work/bad/game.toml", "[game\nname = ").string();
  const std::string work = work_dir().string();
  const std::string no_disc = "tarnwheel: no disc image selected; exiting.\n";
  const std::string no_bios = "tarnwheel: no BIOS selected; exiting.\n";
  struct Case {
    std::vector<std::string> args;
    bool game_toml_beside;  // a game.toml beside the executable
    std::string message;    // the start of the refusal on stderr
    std::string last;       // the line that ends the launch ("" when the message does)
    int code;
  };
  const Case cases[] = {
      {{"--game", bad_toml, TW_BOOTROM}, false, "tarnwheel: failed to load --game " + bad_toml + ": ", "", 1},
      {{"--memcard-dir", work + "/a-file/cards", TW_BOOTROM}, false,
       "tarnwheel: cannot create --memcard-dir " + work + "/a-file/cards: ", "", 1},
      {{TW_BOOTROM}, true, no_disc, "", 1},
      // No BIOS argument and no built-in image beside the program.
      {{}, false, no_bios, "", 1},
      // A BIOS the player named that cannot be used: never the built-in one instead.
      {{"--bios", work + "/tiny.bin"}, false,
       "BIOS Mismatch: This file is not a PlayStation BIOS that this program can run.\n\nThe file holds 100 "
       "bytes; its CRC-32 is 5E0E5D8F.",  // zlib's CRC-32 of 100 'x'
       no_bios, 1},
      {{"--bios", work + "/empty.bin"}, false,
       "BIOS Mismatch: This file is not a PlayStation BIOS that this program can run.\n\nThe file holds 0 bytes; "
       "its CRC-32 is 00000000.", no_bios, 1},
      {{"--bios", work + "/a-folder"}, false, "BIOS Mismatch: That BIOS is not a file (a folder).", no_bios, 1},
      {{"--bios", fifo}, false, "BIOS Mismatch: That BIOS is not a file (a special file).", no_bios, 1},
      {{"--bios", work + "/absent.bin"}, false,
       "BIOS Not Found: The BIOS file named for this launch does not exist.\n\nSelected path:\n" + work +
           "/absent.bin\n",
       no_bios, 1},
      // A disc the player named that cannot be used ends the launch, game.toml or not.
      {{"--disc", work + "/garbage.cue", TW_BOOTROM}, false, "Disc Image Not Found: ", no_disc, 1},
      {{"--disc", work + "/absent.cue", TW_BOOTROM}, false,
       "Disc Image Not Found: The cue sheet \"absent.cue\" could not be read.\n\nSelected path:\n" + work +
           "/absent.cue\n",
       no_disc, 1},
      {{"--disc", work + "/lost.cue", TW_BOOTROM}, false,
       "Disc Image Not Found: cannot open track file " + work + "/lost.bin\n\nSelected path:\n" + work +
           "/lost.cue\n\nIf this is a .cue, check that every FILE line it names exists next to it",
       no_disc, 1},
      {{"--disc", work + "/junk.bin", TW_BOOTROM}, false,
       "Disc Image Not Usable: No ISO9660 CD001 header was found at the standard PS1 disc locations.", no_disc, 1},
      // No disc: the netplay gate refuses before it asks for a session.
      {{"--netplay", TW_BOOTROM}, false,
       "tarnwheel: netplay refused — no verified disc TOC fingerprint (mount the supported .cue dump)\n", "", 1},
      // A netplay session that cannot start (this build has no transport)
      // ends the launch: no offline play instead of the match asked for.
      {{"--netplay", "--disc", TW_DEMO_CUE, TW_BOOTROM}, false, "tarnwheel: netplay start failed (-1) ", "", 1},
      // A command line that is not understood: the reason, then the usage.
      {{"--bogus-option", TW_BOOTROM}, false, "tarnwheel: unknown option --bogus-option\nusage: tarnwheel ", "", 2},
      {{"--renderer", "sofware", TW_BOOTROM}, false,
       "tarnwheel: --renderer sofware is not a renderer (software or opengl)\nusage: ", "", 2},
      {{"--renderer", "vulkan", TW_BOOTROM}, false,
       "tarnwheel: --renderer vulkan: this build has no Vulkan renderer (software or opengl)\nusage: ", "", 2},
      {{"--debug-port", "http", TW_BOOTROM}, false, "tarnwheel: --debug-port http is not a port (0..65535)\n", "",
       2},
      {{TW_BOOTROM, "--disc"}, false, "tarnwheel: --disc needs a value\nusage: ", "", 2},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(exe_dir() / "game.toml");
    if (c.game_toml_beside) write("exe/game.toml", kGameToml);
    const LaunchRun r = run_app(c.args);
    EXPECT_EQ(r.code, c.code) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << "\n--- stderr:\n" << r.err;
    if (!c.last.empty()) {
      ASSERT_GE(r.err.size(), c.last.size()) << c.message;
      EXPECT_EQ(r.err.substr(r.err.size() - c.last.size()), c.last) << c.message << "\n--- stderr:\n" << r.err;
    }
    EXPECT_EQ(r.out.find("tarnwheel runtime: executing"), std::string::npos) << c.message;
    EXPECT_FALSE(std::filesystem::exists(work_dir() / kExitTraceFile)) << c.message;
  }
}

// --help prints the usage on stdout and ends at once, before anything else
// is printed or read.
TEST_F(LaunchTest, HelpPrintsTheUsage) {
  for (const char* flag : {"--help", "-h"}) {
    const LaunchRun r = run_app({"--disc", "nothing.cue", flag});
    EXPECT_EQ(r.code, 0) << flag;
    EXPECT_EQ(r.out.rfind("usage: tarnwheel [BIOS] [options]\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("  --renderer NAME        software or opengl\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "") << flag;
  }
}

// The refusals that need more than arguments: a title netplay profile that
// needs OpenGL while the software renderer draws, and SDL refusing to start
// for a window.
TEST_F(LaunchTest, GlProfileAndSdlFailuresEndTheLaunch) {
  static const NetplayTitleProfile kNeedsGl = {"Night Drive", "night-drive", 1, 1, 0, 1u, nullptr, nullptr, 1,
                                               nullptr, nullptr, nullptr, nullptr};
  ASSERT_EQ(netplay_register_title_profile(&kNeedsGl), 1);
  LaunchRun r = run_app({"--netplay", "--disc", TW_DEMO_CUE, TW_BOOTROM});
  netplay_title_profile_reset();
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("tarnwheel: this title's netplay profile requires OpenGL retained texture banks; the "
                       "backend is unavailable\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("tarnwheel runtime: executing"), std::string::npos);

  // A hidden window (no message boxes) with a video driver SDL does not have.
  unsetenv("PSX_HEADLESS");
  setenv("SDL_VIDEODRIVER", "tw-no-such-driver", 1);
  r = run_app({"--hidden-window", "--renderer", "software", "--disc", TW_DEMO_CUE, TW_BOOTROM});
  unsetenv("SDL_VIDEODRIVER");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("SDL_Init failed: "), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("tarnwheel runtime: executing"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(work_dir() / kExitTraceFile));
}

// The boot ROM plays its shell's intro (a splash at VRAM y 256) before it
// boots a disc. The boot skip (fast_boot, or the HLE kernel calls unless
// they keep the intro) returns from the shell's entry at once (v0 = 0,
// recorded in the BIOS call ring), so the demo starts earlier and the
// splash never appears; the boot ROM's TTY lines are the same either way.
namespace {
uint64_t g_entered_frame = 0;
uint16_t g_splash_hub = 0;
void watch_boot() {
  if (host_frame_number == 8) g_splash_hub = psx_gpu_vram()[(256 + 120) * 1024 + 160];
  if (g_entered_frame == 0 && psx_dispatch_game_entered()) g_entered_frame = host_frame_number;
  if (host_frame_number >= 40) psx_cpu_request_stop();
}
}  // namespace

TEST_F(LaunchTest, TheBootSkipReturnsFromTheBootRomShell) {
  struct Case {
    const char* runtime;  // the game.toml's [runtime] lines
    bool skip;
  };
  const Case cases[] = {
      {"fast_boot = false\nbios_hle_keep_intro = true\n", false},
      {"fast_boot = false\nbios_hle = false\n", false},
      {"fast_boot = true\nbios_hle = false\n", true},
      {"fast_boot = true\nbios_hle_keep_intro = true\n", true},
      {"", true},  // HLE kernel calls (the default) skip the intro
  };
  uint64_t entered[2] = {0, 0};
  for (const Case& c : cases) {
    write("exe/game.toml", kGameToml + "[runtime]\n" + c.runtime);
    app_frame_hooks_clear();
    app_frame_hook_add(watch_boot);
    g_entered_frame = 0;
    g_splash_hub = 0;
    const uint64_t log_before = psx_bios_hle_log_count();
    const LaunchRun r = run_app({"--headless", "--disc", TW_DEMO_CUE, TW_BOOTROM});
    ASSERT_EQ(r.code, 0) << c.runtime << r.out << r.err;
    EXPECT_EQ(psx_bios_active_descriptor()->shell_entry_phys, 0x30000u);
    EXPECT_NE(r.out.find(c.skip ? "bios_boot=HLE (shell skipped)" : "bios_boot=LLE (real intro)"), std::string::npos)
        << c.runtime << r.out;
    EXPECT_EQ(r.out.find("boot-skip unavailable"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("tty: tarnwheel boot ROM\ntty: boot: loading DEMO.EXE;1\ntty: boot: starting the program"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("tty: demo: start"), std::string::npos) << r.err;
    EXPECT_EQ(g_splash_hub != 0, !c.skip) << c.runtime << std::hex << g_splash_hub;
    int skips = 0;
    for (uint64_t seq = log_before; seq < psx_bios_hle_log_count(); ++seq) {
      PsxHleCallRecord rec{};
      if (!psx_bios_hle_log_get(seq, &rec) || rec.route != PSX_HLE_ROUTE_BOOT_SKIP) continue;
      ++skips;
      EXPECT_EQ(rec.vec, 0x30000u);
      EXPECT_EQ(rec.v0, 0u);
    }
    EXPECT_EQ(skips, c.skip ? 1 : 0) << c.runtime;
    EXPECT_GT(g_entered_frame, 0u) << c.runtime;
    if (entered[c.skip] == 0) entered[c.skip] = g_entered_frame;
    EXPECT_EQ(g_entered_frame, entered[c.skip]) << c.runtime;
  }
  app_frame_hooks_clear();
  // The intro holds only until the next VBlank, so the skip gains less than
  // a frame of a start-up the drive's answers dominate: the demo is entered
  // no later, and in the same or an earlier frame.
  EXPECT_LE(entered[1], entered[0]);
}

TEST_F(LaunchTest, HeadlessRunOfTheDemoEndsByAFrameHook) {
  app_frame_hook_add(nullptr);  // ignored
  app_frame_hook_add(stop_at_frame);
  app_shutdown_set_observer(observe);
  g_stop_at_frame = 120;
  const LaunchRun r = run_app({"--headless", "--disc", TW_DEMO_CUE, TW_BOOTROM});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(host_frame_number, 120u);
  EXPECT_NE(r.out.find(std::string("tarnwheel runtime: loading BIOS from ") + TW_BOOTROM + "\n"), std::string::npos);
  EXPECT_NE(r.out.find("tarnwheel runtime: executing from PC=0xBFC00000\n"), std::string::npos);
  EXPECT_NE(r.err.find("tty: demo: frame 60"), std::string::npos) << r.err;

  // The exit trace is the template filled with the final registers, an
  // empty function-trace tail and the 40 stack words around sp.
  const std::string trace = read_file(work_dir() / kExitTraceFile);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(trace, m,
                                std::regex("^\\{\n  \"final_pc\": \"0x([0-9A-F]{8})\",\n  \"final_ra\": "
                                           "\"0x([0-9A-F]{8})\",\n  \"final_sp\": \"0x([0-9A-F]{8})\",\n")))
      << trace;
  const uint32_t pc = std::stoul(m[1], nullptr, 16), ra = std::stoul(m[2], nullptr, 16),
                 sp = std::stoul(m[3], nullptr, 16);
  EXPECT_NE(r.out.find(format("tarnwheel runtime: execution completed, PC=0x%08X\n", pc)), std::string::npos);
  std::string want = format(
      "{\n  \"final_pc\": \"0x%08X\",\n  \"final_ra\": \"0x%08X\",\n  \"final_sp\": \"0x%08X\",\n  \"fntrace_seq\": "
      "%llu,\n  \"tail\": [\n",
      pc, ra, sp, 0ull);
  want += "  ],\n  \"stack\": [\n";
  for (int k = 0; k < 40; ++k) {
    const uint32_t addr = (sp & ~3u) - 64 + 4 * k;
    want += format("    {\"addr\":\"0x%08X\",\"val\":\"0x%08X\"}%s\n", addr, psx_bus_read32(addr), k < 39 ? "," : "");
  }
  want += "  ]\n}\n";
  EXPECT_EQ(trace, want);
  EXPECT_NE(sp, 0u);

  // Run end, then the services in their order, then the window.
  const std::vector<std::string> order = {"exit_trace", "shutdown_services", "mouse", "netplay_rewind_hooks",
                                          "memcards", "autocompile", "overlay_capture", "audio", "controllers",
                                          "debug_server", "renderers", "window"};
  EXPECT_EQ(g_steps, order);

  // A second launch in the same process is a rematch.
  g_steps.clear();
  g_stop_at_frame = 5;
  const LaunchRun again = run_app({"--headless", "--disc", TW_DEMO_CUE, TW_BOOTROM});
  EXPECT_EQ(again.code, 0);
  EXPECT_NE(again.out.find(std::string("tarnwheel runtime: loading BIOS from ") + TW_BOOTROM + " (rematch)\n"),
            std::string::npos);
  EXPECT_NE(again.out.find("tarnwheel: rematch BIOS activated id=TWBOOTROM bundled=1 "), std::string::npos)
      << again.out;
  EXPECT_EQ(app_launch_count, 2u);
  app_shutdown_set_observer(nullptr);
}

// The teardown of a stop before the guest ran: in its order, and it leaves
// no lock-step pacing and none of the run's CPU-authoritative modes behind.
TEST(LaunchShutdown, FinalTeardownOrderAndWhatItClears) {
  app_shutdown_set_observer(observe);
  g_steps.clear();
  display_pacing_flags().lockstep_armed = true;
  launch_video_state().dual_raster = launch_video_state().netplay_sim = true;
  set_cpu_auth_dual(1);
  sw_raster_set_authoritative(1);
  EXPECT_EQ(app_final_teardown(), 0);
  const std::vector<std::string> order = {"swap_interval", "netplay_rewind_hooks", "memcards", "audio",
                                          "controllers", "renderers", "window", "presentation_modes",
                                          "netplay_teardown"};
  EXPECT_EQ(g_steps, order);
  EXPECT_FALSE(display_pacing_flags().lockstep_armed);
  EXPECT_FALSE(launch_video_state().dual_raster);
  EXPECT_FALSE(launch_video_state().netplay_sim);
  EXPECT_EQ(gl_get_cpu_auth_dual(), 0);
  EXPECT_EQ(sw_raster_is_authoritative(), 0);
  EXPECT_EQ(netplay_dual_raster_active(), 0);
  app_shutdown_set_observer(nullptr);
}

// With the function trace armed at start-up the tail lists the last 128
// records, oldest first, the last one without a comma.
TEST_F(LaunchTest, ExitTraceTailOfAnArmedFunctionTrace) {
  setenv("PSX_FNTRACE_ARM", "all", 1);
  app_frame_hook_add(stop_at_frame);
  g_stop_at_frame = 30;
  const LaunchRun r = run_app({"--headless", "--disc", TW_DEMO_CUE, TW_BOOTROM});
  unsetenv("PSX_FNTRACE_ARM");
  ASSERT_EQ(r.code, 0);
  const uint64_t seq = psx_dispatch_fntrace_count();
  ASSERT_GT(seq, 128u);
  std::string tail = format("  \"fntrace_seq\": %llu,\n  \"tail\": [\n", static_cast<unsigned long long>(seq));
  for (uint64_t k = 0; k < 128; ++k) {
    PsxFnTraceRecord rec{};
    ASSERT_TRUE(psx_dispatch_fntrace_get(seq - 128 + k, &rec));
    tail += format(
        "    {\"seq\":%llu,\"frame\":%u,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"a0\":"
        "\"0x%08X\",\"a1\":\"0x%08X\"}%s\n",
        static_cast<unsigned long long>(seq - 128 + k), rec.frame, rec.target, rec.ra, rec.sp, rec.a0, rec.a1,
        k < 127 ? "," : "");
  }
  tail += "  ],\n  \"stack\": [\n";
  EXPECT_NE(read_file(work_dir() / kExitTraceFile).find(tail), std::string::npos);
}

namespace {
std::string g_halt_text;
[[noreturn]] void halt_hook(const char* text) {
  g_halt_text = text;
  throw std::runtime_error("halted");
}
}  // namespace

// PSX_EXIT_HALT turns the end of the guest run into a fatal halt for
// inspection; "0" or an empty value is a normal end.
TEST_F(LaunchTest, ExitHaltSwitch) {
  app_frame_hook_add(stop_at_frame);
  crash_set_halt_hook(halt_hook);
  const struct {
    const char* value;
    bool halts;
  } cases[] = {{"0", false}, {"", false}, {"1", true}};
  for (const auto& c : cases) {
    setenv("PSX_EXIT_HALT", c.value, 1);
    g_stop_at_frame = host_frame_number + 3;
    g_halt_text.clear();
    bool threw = false;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
      std::vector<std::string> args = {"tarnwheel", "--headless", "--disc", TW_DEMO_CUE, TW_BOOTROM};
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      EXPECT_EQ(app_main(static_cast<int>(argv.size()), argv.data()), 0);
    } catch (const std::runtime_error&) {
      threw = true;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(threw, c.halts) << c.value;
    EXPECT_EQ(out.find("execution completed") != std::string::npos, !c.halts) << c.value;
    // The exit trace is written before the halt.
    EXPECT_TRUE(std::filesystem::exists(work_dir() / kExitTraceFile));
    if (c.halts)
      EXPECT_EQ(g_halt_text, "top-level dispatch returned PC=0 (abnormal boot exit \xE2\x80\x94 inspect live)");
  }
  unsetenv("PSX_EXIT_HALT");
  crash_set_halt_hook(nullptr);
}

// The command line's renderer, window title and writable-state folder win
// over settings.toml (and the mods). The launch is stopped at the BIOS
// choice, after they were applied.
TEST_F(LaunchTest, CommandLineOverridesTheSettingsFile) {
  write("exe/settings.toml", "[video]\nrenderer = \"software\"\n[memcard]\ndir = \"from-settings\"\n");
  const LaunchRun r = run_app({"--renderer", "opengl", "--window-title", "Night Drive", "--memcard-dir", "cards"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("tarnwheel: no BIOS selected; exiting.\n"), std::string::npos) << r.err;
  const LaunchSettings& s = launch_settings();
  EXPECT_EQ(s.renderer, 1);
  EXPECT_EQ(s.window_title, "Night Drive");
  EXPECT_EQ(s.memcard_dir, exe_dir() / "cards");
  EXPECT_TRUE(std::filesystem::is_directory(exe_dir() / "cards"));
  EXPECT_NE(r.out.find("tarnwheel: CLI writable-state directory = " + (exe_dir() / "cards").string() + "\n"),
            std::string::npos);

  // Without command-line values the settings file's stay.
  const LaunchRun plain = run_app({});
  EXPECT_EQ(plain.code, 1);
  EXPECT_EQ(s.renderer, 0);
  EXPECT_EQ(s.window_title, "tarnwheel");
  EXPECT_EQ(s.memcard_dir, exe_dir() / "from-settings");
}

TEST_F(LaunchTest, ModsFolderThatCannotBeReadIsReportedAndTheLaunchGoesOn) {
  const LaunchRun none = run_app({});
  EXPECT_EQ(none.err.find("tarnwheel: mods unavailable"), std::string::npos);
  std::filesystem::create_directories(exe_dir() / "mods");
  const LaunchRun empty = run_app({});  // an empty mods root is an empty catalog
  EXPECT_EQ(empty.err.find("tarnwheel: mods unavailable"), std::string::npos);
  // A selection file that is not TOML stops the catalog.
  std::ofstream(exe_dir() / "mods" / "state.toml") << "this = = not toml\n";
  const LaunchRun some = run_app({});
  EXPECT_NE(some.err.find("tarnwheel: mods unavailable: "), std::string::npos);
  EXPECT_NE(some.err.find("tarnwheel: no BIOS selected; exiting.\n"), std::string::npos);  // went on to the BIOS
}

// A launch with a game.toml: its settings reach the run (the guest clock
// scale here) and survive the device start-up.
TEST_F(LaunchTest, GameConfigSettingsReachTheRun) {
  const std::string game = write("exe/game.toml", kGameToml + "[timing]\nguest_cycle_scale = 2\n").string();
  app_frame_hook_add(stop_at_frame);
  g_stop_at_frame = 3;
  const LaunchRun r = run_app({"--headless", "--disc", TW_DEMO_CUE, TW_BOOTROM});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("tarnwheel: loaded game config " + game + " (Demo, SLUS-00000)\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("[timing] guest_cycle_scale 2 (instructions charge 1/2"), std::string::npos) << r.err;
  EXPECT_EQ(psx_sched_guest_cycle_scale(), 2u);
}

// A player's own dump of a shipped BIOS profile (here the boot ROM with its
// last word set so its CRC-32 is SCPH-1001's) given with --bios under a game
// configuration that asks for the shipped image: no module toolchain is
// beside the executable, so the image runs in the interpreter under its own
// non-bundled descriptor and boots the demo disc.
TEST_F(LaunchTest, PlayersProfileImageRunsInterpreted) {
  const std::string rom = read_file(TW_BOOTROM);
  std::vector<uint8_t> image(rom.begin(), rom.end());
  ASSERT_EQ(image.size(), 0x80000u);
  tw_test::forge_crc(image, 0x37157331u);
  const std::string bios = write("work/My Dumps/scph1001.bin", std::string(image.begin(), image.end())).string();
  write("exe/game.toml", kGameToml + "[runtime]\nopenbios = true\n");
  app_frame_hook_add(stop_at_frame);
  g_stop_at_frame = 100;
  const LaunchRun r = run_app({"--headless", "--disc", TW_DEMO_CUE, "--bios", bios});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(host_frame_number, 100u);
  EXPECT_EQ(r.err.find("BIOS Mismatch"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("tarnwheel runtime: loading BIOS from " + bios + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("psx_bios_module: SCPH1001 runs interpreted"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("tarnwheel: bios_backend=LLE (recompiled BIOS)  bios_boot=LLE (real intro)  image=SCPH1001\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("tarnwheel runtime: executing from PC=0xBFC00000\n"), std::string::npos);
  EXPECT_NE(r.err.find("tty: demo: frame 60"), std::string::npos) << r.err;  // the disc ran on it
  const PsxBiosDescriptor* d = psx_bios_active_descriptor();
  EXPECT_STREQ(d->image_id, "SCPH1001");
  EXPECT_EQ(d->bundled, 0);
  EXPECT_EQ(d->crc32, 0x37157331u);
  EXPECT_EQ(psx_mem_bios_wordsum(), d->image_wordsum);  // the descriptor is of the image that was loaded
  EXPECT_STREQ(launch_savestate_bios_folder(d), "scph1001");

  // The shipped image keeps its own save-state folder.
  g_stop_at_frame = host_frame_number + 2;
  ASSERT_EQ(run_app({"--headless", "--disc", TW_DEMO_CUE, TW_BOOTROM}).code, 0);
  EXPECT_STREQ(launch_savestate_bios_folder(psx_bios_active_descriptor()), "openbios");
}

// The disc and BIOS requests carry the dialog title: "Tarnwheel" until
// game.toml gives the game's title. The launches stop at the refused
// requests (headless).
TEST_F(LaunchTest, RequestsCarryTheDialogTitle) {
  const std::string named = kGameToml + "[runtime]\nopenbios = false\n";
  const std::string untitled = std::regex_replace(named, std::regex("name = \"Demo\""), "name = \"\"");
  const std::string bios_request = "cannot prompt for '%s \xE2\x80\x94 Step 1 of 2: select PlayStation BIOS (";
  const std::string bios_intro = "%s \xE2\x80\x94 PlayStation BIOS needed: %s requires a PlayStation BIOS.";
  struct Case {
    const char* name;
    std::string game_toml;
    bool disc_given;
    std::vector<std::string> wanted;
  };
  const Case cases[] = {
      {"the disc request", named, false, {"cannot prompt for 'Select Demo disc image (.cue"}},
      {"the disc request of an untitled game", untitled, false, {"cannot prompt for 'Select Tarnwheel disc image (.cue"}},
      {"the BIOS request", named, true, {format(bios_intro.c_str(), "Demo", "Demo"), format(bios_request.c_str(), "Demo")}},
      {"the BIOS request of an untitled game", untitled, true,
       {format(bios_intro.c_str(), "Tarnwheel", "Tarnwheel"), format(bios_request.c_str(), "Tarnwheel")}},
  };
  for (const Case& c : cases) {
    write("exe/game.toml", c.game_toml);
    const LaunchRun r = c.disc_given ? run_app({"--disc", TW_DEMO_CUE}) : run_app({});
    EXPECT_EQ(r.code, 1) << c.name;
    for (const std::string& w : c.wanted) EXPECT_NE(r.err.find(w), std::string::npos) << c.name << "\n" << r.err;
  }
}

// The per-disc IDs of game.toml decide which ID the chosen disc must carry.
TEST_F(LaunchTest, DiscChoiceChecksThePerDiscId) {
  const std::string demo = std::filesystem::path(TW_DEMO_CUE).filename().string();
  write("exe/game.toml", kGameToml.substr(0, kGameToml.find("[recompiler]")) + "discs = [\"" + demo +
                             "\", \"disc2.cue\"]\ndisc_serials = [\"SCES-99999\", \"SLUS-00000\"]\n" +
                             kGameToml.substr(kGameToml.find("[recompiler]")));
  app_frame_hook_add(stop_at_frame);
  g_stop_at_frame = 1;
  const LaunchRun r = run_app({"--headless", "--disc", TW_DEMO_CUE, TW_BOOTROM});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("SCES-99999"), std::string::npos) << r.err;
}

// A hidden game window asked to draw with OpenGL runs OpenGL in the window:
// the pipeline starts on it, the renderer reports OpenGL and every frame is
// presented through the OpenGL presenter. With the default renderer OpenGL
// runs only when the driver draws on a GPU: a rasteriser on the CPU (Mesa's
// llvmpipe here) gives way to the software renderer with one line, unless
// the player asked for OpenGL on the command line, in PSX_RENDERER or in
// settings.toml.
TEST_F(LaunchTest, HiddenWindowRunsOpenGlWhenAskedAndOnAGpuByDefault) {
  unsetenv("PSX_HEADLESS");
  setenv("SDL_VIDEODRIVER", "offscreen", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* env;       // PSX_RENDERER, or null
    const char* settings;  // settings.toml beside the executable, or null
    bool chosen;
  } cases[] = {
      {"default", {}, nullptr, nullptr, false},
      {"command line", {"--renderer", "opengl"}, nullptr, nullptr, true},
      {"environment", {}, "opengl", nullptr, true},
      {"settings.toml", {}, nullptr, "[video]\nrenderer = \"opengl\"\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(exe_dir() / "settings.toml");
    if (c.settings) write("exe/settings.toml", c.settings);
    if (c.env) setenv("PSX_RENDERER", c.env, 1);
    app_frame_hook_add(stop_at_frame);
    g_stop_at_frame = 60;
    const uint64_t presents = present_stats().presents;
    std::vector<std::string> args = {"--hidden-window", "--disc", TW_DEMO_CUE, TW_BOOTROM};
    args.insert(args.begin(), c.args.begin(), c.args.end());
    const LaunchRun r = run_app(args);
    unsetenv("PSX_RENDERER");
    if (r.out.find("GL context creation failed") != std::string::npos) GTEST_SKIP() << "no OpenGL here";
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const bool cpu_gl = r.out.find("tarnwheel: OpenGL here is a software rasteriser (") != std::string::npos;
    if (c.chosen || !cpu_gl) {
      EXPECT_FALSE(cpu_gl) << r.out;
      EXPECT_NE(r.out.find("tarnwheel: GL GPU pipeline ready"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("tarnwheel: renderer = opengl"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("VORLUNE_DISPLAY renderer=opengl "), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("VORLUNE_PRESENT path=0 source=320x240 drawable=640x480 image_rect=0,0,640,480\n"),
                std::string::npos)
          << r.out;
      EXPECT_GT(present_stats().presents, presents);  // through the OpenGL presenter
    } else {
      EXPECT_NE(r.out.find("; using the software renderer (--renderer opengl keeps OpenGL)\n"), std::string::npos)
          << r.out;
      EXPECT_EQ(r.out.find("tarnwheel: GL GPU pipeline ready"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("VORLUNE_DISPLAY renderer=0 "), std::string::npos) << r.out;
    }
    EXPECT_EQ(r.out.find("cannot present to a window"), std::string::npos);
  }
  std::filesystem::remove(exe_dir() / "settings.toml");
}

// The overlay tier is set up only when game.toml asks for it: the set-up's
// lines and its timing record (phase 11) appear, and the compile job holds
// the configured command; without overlay_cache nothing of it runs.
TEST_F(LaunchTest, OverlayTierSetUpFollowsOverlayCache) {
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on);
    autocompile_configure("", "");
    write("exe/game.toml", kGameToml + "[runtime]\noverlay_cache = " + (on ? "true" : "false") +
                               "\noverlay_backend = \"gcc\"\noverlay_autocompile_cmd = \"true --compile\"\n"
                               "overlay_native_block = [\"80012340\"]\n");
    app_frame_hook_add(stop_at_frame);
    g_stop_at_frame = host_frame_number + 3;
    uint64_t records_before = 0;
    mod_launch_timings_snapshot(nullptr, 0, &records_before, nullptr);
    const LaunchRun r = run_app({"--headless", "--disc", TW_DEMO_CUE, TW_BOOTROM});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string capture = (exe_dir() / "overlay_captures.json").string();
    const std::string store = "tarnwheel: additive overlay capture store = " + capture + " (+ .d history)\n";
    EXPECT_EQ(r.out.find(store) != std::string::npos, on) << r.out;
    EXPECT_EQ(r.out.find("tarnwheel: overlay native blocklist seeded with 1 entry\n") != std::string::npos, on);
    EXPECT_EQ(r.out.find("tarnwheel: overlay autocompile enabled (gcc); cache=" + (exe_dir() / "cache").string() +
                         "; captures=" + capture + "\n") != std::string::npos,
              on)
        << r.out;
    EXPECT_EQ(autocompile_job().command(), on ? "true --compile" : "");
    EXPECT_EQ(autocompile_job().working_dir(), on ? exe_dir().string() : "");
    bool setup_recorded = false;
    uint64_t total = 0;
    std::vector<ModLaunchTiming> records(256);
    records.resize(mod_launch_timings_snapshot(records.data(), records.size(), &total, nullptr));
    for (const ModLaunchTiming& t : records)
      if (t.seq > records_before && t.stage == kModStageOverlayWorker && t.ok == 1) setup_recorded = true;
    EXPECT_EQ(setup_recorded, on);
    if (!on) EXPECT_FALSE(std::filesystem::exists(capture));
  }
  autocompile_configure("", "");
}
