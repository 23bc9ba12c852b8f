// Save states through the launch: a slot saved by the hotkey action during a
// headless run of the demo lands in the per-BIOS folder of the versioned data
// folder, and PSX_LOAD_SLOT stages it for the next run, which loads it at the
// first safe point.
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

uint64_t g_stop_at = 0;
bool g_save = false;
void frame() {
  if (g_save && host_frame_number == 30) {
    savestate_hotkey_set_slot(0);
    savestate_hotkey_slot_action(1);
  }
  if (host_frame_number >= g_stop_at) psx_cpu_request_stop();
}

TEST_F(LaunchTest, SlotSavedInOneRunLoadsInTheNext) {
  write("exe/game.toml", kGameToml);
  app_frame_hook_add(frame);
  g_save = true;
  g_stop_at = 400;
  const LaunchRun first = run_app({"--headless", "--disc", TW_DEMO_CUE, TW_BOOTROM});
  ASSERT_EQ(first.code, 0) << first.err;
  const std::filesystem::path folder = tmp_.path() / "data" / "tarnwheel-v4" / "openbios";
  EXPECT_NE(first.err.find("savestate: SAVED slot 0 @ pc=0x"), std::string::npos) << first.err;
  EXPECT_TRUE(std::filesystem::exists(folder / "state_80010000_slot00.pst"));
  EXPECT_TRUE(std::filesystem::exists(folder / "state_80010000_slot00.thumb"));
  EXPECT_TRUE(std::filesystem::exists(folder.parent_path() / ".pst_bios_isolated"));

  g_save = false;
  g_stop_at = 300;
  setenv("PSX_LOAD_SLOT", "0", 1);
  setenv("PSX_POST_LOAD_PROBE", "1", 1);  // the host frame ticks the probe the load arms
  const LaunchRun second = run_app({"--headless", "--disc", TW_DEMO_CUE, TW_BOOTROM});
  unsetenv("PSX_LOAD_SLOT");
  unsetenv("PSX_POST_LOAD_PROBE");
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_NE(second.out.find("tarnwheel: PSX_LOAD_SLOT=0 staged\n"), std::string::npos) << second.out;
  EXPECT_NE(second.err.find("savestate: LOADED slot 0 -> resuming pc=0x"), std::string::npos) << second.err;
  EXPECT_NE(second.err.find("savestate: post_load_probe armed (300 vblanks"), std::string::npos) << second.err;
  // Headless frames present nothing.
  EXPECT_NE(second.err.find("post_load_probe #1: "), std::string::npos) << second.err;
  EXPECT_NE(second.err.find(" turbo=0 reached=0 "), std::string::npos) << second.err;
}

}  // namespace
