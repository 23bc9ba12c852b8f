// Save states through the launch: a slot saved by the hotkey action during a
// headless run of the demo lands in the per-BIOS folder of the versioned data
// folder, and PSX_LOAD_SLOT stages it for the next run, which loads it at the
// first safe point. Without a game.toml the slots belong to the disc's boot
// executable; saves and loads happen within a frame of the request, and
// only when asked.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../launch/launch_test_util.h"
#include "app/launch/timing.h"
#include "core/host_frame.h"
#include "core/cpu_run.h"
#include "state/savestate_slots.h"

namespace {

const std::string kGameToml =
    "[game]\nname = \"Demo\"\nid = \"SLUS-00000\"\nexe = \"game.exe\"\nload_address = \"80010000\"\n"
    "entry_pc = \"80010000\"\ntext_size = \"1000\"\nstack_base = \"801FFFF0\"\n"
    "[recompiler]\nseeds = \"seeds.txt\"\n";

uint64_t g_stop_at = 0, g_asked_at = 0, g_done_at = 0;
bool g_save = false;
void frame() {
  if (g_save && host_frame_number == 30) {
    savestate_hotkey_set_slot(0);
    savestate_hotkey_slot_action(1);
  }
  // The first frame after which nothing waits any more.
  if (g_done_at == 0 && host_frame_number >= g_asked_at && !savestate_request_pending()) g_done_at = host_frame_number;
  if (host_frame_number >= g_stop_at) psx_cpu_request_stop();
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(LaunchTest, SlotSavedInOneRunLoadsInTheNext) {
  write("exe/game.toml", kGameToml);
  app_frame_hook_add(frame);
  g_save = true;
  g_stop_at = 400;
  const LaunchRun first = run_app({"--headless", "--disc", TW_DEMO_CUE, TW_BOOTROM});
  ASSERT_EQ(first.code, 0) << first.err;
  const std::filesystem::path folder = tmp_.path() / "data" / "tarnwheel-v4" / "openbios";
  EXPECT_NE(first.err.find("savestate: SAVED slot 1 @ pc=0x"), std::string::npos) << first.err;
  EXPECT_TRUE(std::filesystem::exists(folder / "state_80010000_slot01.pst"));
  EXPECT_TRUE(std::filesystem::exists(folder / "state_80010000_slot01.thumb"));
  EXPECT_TRUE(std::filesystem::exists(folder.parent_path() / ".pst_bios_isolated"));

  g_save = false;
  g_stop_at = 300;
  setenv("PSX_LOAD_SLOT", "1", 1);
  setenv("PSX_POST_LOAD_PROBE", "1", 1);  // the host frame ticks the probe the load arms
  const LaunchRun second = run_app({"--headless", "--disc", TW_DEMO_CUE, TW_BOOTROM});
  unsetenv("PSX_LOAD_SLOT");
  unsetenv("PSX_POST_LOAD_PROBE");
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_NE(second.out.find("tarnwheel: PSX_LOAD_SLOT=1 staged\n"), std::string::npos) << second.out;
  EXPECT_NE(second.err.find("savestate: LOADED slot 1 -> resuming pc=0x"), std::string::npos) << second.err;
  EXPECT_NE(second.err.find("savestate: post_load_probe armed (300 vblanks"), std::string::npos) << second.err;
  // Headless frames present nothing.
  EXPECT_NE(second.err.find("post_load_probe #1: "), std::string::npos) << second.err;
  EXPECT_NE(second.err.find(" turbo=0 reached=0 "), std::string::npos) << second.err;
}

// The built-in default: the demo disc and no game.toml.
TEST_F(LaunchTest, SlotsWorkOnADiscWithoutGameTomlAndActAtOnce) {
  app_frame_hooks_clear();
  app_frame_hook_add(frame);
  g_save = true;
  g_asked_at = 30;
  g_done_at = 0;
  g_stop_at = 120;
  const LaunchRun first = run_app({"--headless", "--disc", TW_DEMO_CUE, TW_BOOTROM});
  ASSERT_EQ(first.code, 0) << first.err;
  const std::string said = "tarnwheel: save states for the disc's DEMO.EXE (entry 0x80010000, CRC-32 ";
  const size_t at = first.out.find(said);
  ASSERT_NE(at, std::string::npos) << first.out;
  const std::string crc = first.out.substr(at + said.size(), 8);
  const std::filesystem::path folder = tmp_.path() / "data" / "tarnwheel-v4" / "openbios";
  const std::string name = "state_80010000_" + crc + "_slot01";
  EXPECT_TRUE(std::filesystem::exists(folder / (name + ".pst"))) << name;
  EXPECT_TRUE(std::filesystem::exists(folder / (name + ".thumb"))) << name;
  EXPECT_EQ(count(first.err, "savestate: SAVED slot "), 1u) << first.err;
  EXPECT_EQ(first.err.find("not configured"), std::string::npos) << first.err;
  EXPECT_GE(g_done_at, 30u);
  EXPECT_LE(g_done_at, 31u) << "the save waited for frames";

  g_save = false;
  g_asked_at = 0;
  g_done_at = 0;
  g_stop_at = 60;
  setenv("PSX_LOAD_SLOT", "1", 1);
  const LaunchRun second = run_app({"--headless", "--disc", TW_DEMO_CUE, TW_BOOTROM});
  unsetenv("PSX_LOAD_SLOT");
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_NE(second.err.find("savestate: LOADED slot 1 -> resuming pc=0x"), std::string::npos) << second.err;
  EXPECT_EQ(count(second.err, "savestate: SAVED slot "), 0u) << second.err;
  EXPECT_GE(g_done_at, 1u);
  EXPECT_LE(g_done_at, 2u) << "the load waited for frames";

  // Slots count from 1 as the menu shows them: 0 and 13 are refused.
  for (const char* bad : {"0", "13", "x"}) {
    setenv("PSX_LOAD_SLOT", bad, 1);
    g_stop_at = 5;
    const LaunchRun r = run_app({"--headless", "--disc", TW_DEMO_CUE, TW_BOOTROM});
    unsetenv("PSX_LOAD_SLOT");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find(std::string("tarnwheel: PSX_LOAD_SLOT=") + bad + " ignored (slots are 1 to 12)"),
              std::string::npos)
        << r.out;
  }
  app_frame_hooks_clear();
}

}  // namespace
