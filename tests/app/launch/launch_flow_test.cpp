// The launch flow end to end in this process: every refusal of the launch
// with its message and exit code, and a headless run of the boot ROM and the
// demo disc that a frame hook ends, with its exit trace and shutdown order.
#include <gtest/gtest.h>

#include <cstdarg>
#include <fstream>
#include <regex>
#include <sstream>

#include "app/launch/shutdown.h"
#include "app/launch/timing.h"
#include "bus/bus.h"
#include "core/cpu_run.h"
#include "core/host_frame.h"
#include "launch_test_util.h"

namespace {

const std::string kGameToml =
    "[game]\nname = \"Demo\"\nid = \"SLUS-00000\"\nexe = \"game.exe\"\nload_address = \"80010000\"\n"
    "entry_pc = \"80010000\"\ntext_size = \"1000\"\nstack_base = \"801FFFF0\"\n"
    "[recompiler]\nseeds = \"seeds.txt\"\n";

uint64_t g_stop_at_frame = 0;
void stop_at_frame() {
  if (host_frame_number >= g_stop_at_frame) psx_cpu_request_stop();
}

std::vector<std::string> g_steps;
void observe(const char* step) { g_steps.push_back(step); }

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
  write("work/garbage.cue", "this is not a cue sheet\n");
  write("work/a-file", "x");
  const std::string bad_toml = write("work/bad/game.toml", "[game\nname = ").string();
  const std::string work = work_dir().string();
  struct Case {
    std::vector<std::string> args;
    bool game_toml_beside;  // a game.toml beside the executable
    std::string message;    // the start of the refusal on stderr
  };
  const Case cases[] = {
      {{"--game", bad_toml, TW_BOOTROM}, false, "tarnwheel: failed to load --game " + bad_toml + ": "},
      {{"--memcard-dir", work + "/a-file/cards", TW_BOOTROM}, false,
       "tarnwheel: cannot create --memcard-dir " + work + "/a-file/cards: "},
      {{TW_BOOTROM}, true, "tarnwheel: no disc image selected; exiting.\n"},
      // No BIOS argument and no built-in image beside the program.
      {{}, false, "tarnwheel: no BIOS selected; exiting.\n"},
      {{"--bios", work + "/tiny.bin"}, false, "tarnwheel: BIOS activate failed for " + work + "/tiny.bin\n"},
      {{"--disc", work + "/garbage.cue", TW_BOOTROM}, false,
       "Disc Could Not Be Mounted: The disc image was found and verified, but the CD-ROM drive could not mount it"},
      // No disc: the netplay gate refuses before it asks for a session.
      {{"--netplay", TW_BOOTROM}, false,
       "tarnwheel: netplay refused — no verified disc TOC fingerprint (mount the supported .cue dump)\n"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(exe_dir() / "game.toml");
    if (c.game_toml_beside) write("exe/game.toml", kGameToml);
    const LaunchRun r = run_app(c.args);
    EXPECT_EQ(r.code, 1) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << "\n--- stderr:\n" << r.err;
    EXPECT_EQ(r.out.find("tarnwheel runtime: executing"), std::string::npos) << c.message;
    EXPECT_FALSE(std::filesystem::exists(work_dir() / kExitTraceFile)) << c.message;
  }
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
  EXPECT_NE(again.out.find("tarnwheel: rematch BIOS activated id=OPENBIOS bundled=1 "), std::string::npos)
      << again.out;
  EXPECT_EQ(app_launch_count, 2u);
  app_shutdown_set_observer(nullptr);
}

TEST(LaunchShutdown, FinalTeardownOrder) {
  app_shutdown_set_observer(observe);
  g_steps.clear();
  EXPECT_EQ(app_final_teardown(), 0);
  const std::vector<std::string> order = {"swap_interval", "netplay_rewind_hooks", "memcards", "audio",
                                          "controllers", "renderers", "window", "presentation_modes",
                                          "netplay_teardown"};
  EXPECT_EQ(g_steps, order);
  app_shutdown_set_observer(nullptr);
}
