// The mod runtime in the application: activation is timed in the launch
// ring (the whole activation, and each feature's callback inside it), and a
// mod package made here patches the demo's executable at its entry address
// so that the demo prints the changed word on its TTY.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/launch/mod_builtins.h"
#include "app/launch/timing.h"
#include "app/machine.h"
#include "core/cpu_run.h"
#include "core/dispatch_miss.h"
#include "mods/mod_launch.h"
#include "mods/mod_store.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string hex(const std::string& bytes) {
  std::string out;
  char b[4];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

uint32_t le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

TEST(ModRuntime, ActivationRecordsPluginActivationAndEachCallback) {
  mod_builtin_register_all();
  tw_test::TempDir dir("tw-modrt-phases-");
  const fs::path root = dir.path() / "mods";
  fs::create_directories(root / "bundled");
  fs::copy(fs::path(TW_SOURCE_DIR) / "data/mods/bundled", root / "bundled", fs::copy_options::recursive);
  const fs::path disc = dir.write("disc.bin", std::string(2352, '\0'));
  std::string error;
  ASSERT_TRUE(mod_catalog_open(root, "SLUS-00001", 0, "", &error)) << error;
  ASSERT_TRUE(mod_package_manager().set_feature_enabled("psx.enhancement.pgxp", "pgxp", true, &error)) << error;
  ASSERT_TRUE(mod_launch_prepare(disc, &error, true)) << error;
  // The disc's fingerprint may still be taken on its own thread, which
  // records its scope when it ends: let it end before counting.
  mod_disc_sha256();

  ModLaunchTimingRing& ring = mod_launch_timing_ring();
  const uint64_t before = ring.total;
  mod_runtime_activate();
  ASSERT_EQ(ring.total, before + 2);
  const ModLaunchTiming& callback = ring.entries[before % ModLaunchTimingRing::kEntries];
  const ModLaunchTiming& activation = ring.entries[(before + 1) % ModLaunchTimingRing::kEntries];
  EXPECT_EQ(activation.stage, 13u);
  EXPECT_STREQ(mod_launch_phase_name(activation.stage), "plugin_activation");
  EXPECT_EQ(activation.ok, 1u);
  EXPECT_EQ(callback.stage, 14u);
  EXPECT_STREQ(mod_launch_phase_name(callback.stage), "plugin_callback");
  EXPECT_EQ(callback.ok, 1u);
  EXPECT_EQ(callback.parent_id, activation.scope_id);  // the callback ran inside the activation
  EXPECT_STREQ(callback.package, "psx.enhancement.pgxp");
  EXPECT_STREQ(callback.feature, "pgxp");

  // Without an open catalog the activation is still timed, with no callback.
  dir.write("broken/state.toml", "[[[");
  ASSERT_FALSE(mod_catalog_open(dir.path() / "broken", "SLUS-00001", 0, "", &error));
  mod_runtime_activate();
  ASSERT_EQ(ring.total, before + 3);
  EXPECT_EQ(ring.entries[(before + 2) % ModLaunchTimingRing::kEntries].stage, 13u);
}

std::string g_tty;
void tty_line(const char* line) {
  g_tty += line;
  g_tty += '\n';
}
void stop_when_running() {
  if (g_tty.find("demo: textures uploaded") != std::string::npos || machine_frame_count() >= 120)
    psx_cpu_request_stop();
}

// A package for the demo's game id whose patch turns the word "running" of
// a line the demo prints into "MODDED!", guarded by the original bytes.
TEST(ModRuntime, DemoPrintsTheWordItsModPatched) {
  const fs::path exe = fs::path(TW_DEMO_CUE).replace_extension(".exe");
  const std::string image = read_file(exe);
  if (image.size() < 2048) GTEST_SKIP() << "guest programs not built: " << exe;
  const std::string line = "demo: textures uploaded, running";
  const size_t at = image.find(line, 2048);
  ASSERT_NE(at, std::string::npos);
  const uint32_t entry = le32(image, 0x10), load = le32(image, 0x18);
  const uint32_t word = load + static_cast<uint32_t>(at - 2048 + line.size() - 7);

  tw_test::TempDir dir("tw-modrt-demo-");
  char address[16];
  std::snprintf(address, sizeof address, "0x%08X", word);
  dir.write("mods/installed/demo-word/1.0.0/manifest.toml",
            "format_version = 9\nid = \"demo-word\"\nversion = \"1.0.0\"\nname = \"Demo word\"\n"
            "[[target]]\ngame_id = \"TWDEMO\"\n"
            "[[feature]]\nid = \"word\"\nname = \"Word\"\ndefault_enabled = true\n"
            "[[patch]]\nfeature = \"word\"\ntarget = \"main_exe\"\naddress = " + std::string(address) +
                "\nexpected = \"" + hex("running") + "\"\nreplace = \"" + hex("MODDED!") + "\"\n");
  std::string error;
  ASSERT_TRUE(mod_catalog_open(dir.path() / "mods", "TWDEMO", entry, exe, &error)) << error;
  ASSERT_TRUE(mod_launch_prepare(TW_DEMO_CUE, &error, true)) << error;
  mod_runtime_activate();

  ASSERT_EQ(chdir(dir.path().c_str()), 0);  // crash files, if any, land there
  static Machine machine;
  g_tty.clear();
  machine.set_tty_listener(tty_line);
  machine.set_frame_hook(stop_when_running);
  char why[512] = "";
  ASSERT_TRUE(machine.power_on(TW_BOOTROM, TW_DEMO_CUE, why, sizeof why)) << why;
  psx_dispatch_set_game_entry_pc(entry);  // as the launch does with the game's configured entry
  testing::internal::CaptureStdout();
  machine.run();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("tarnwheel: applied mod plan " + mod_active_plan_fingerprint() + "\n"), std::string::npos)
      << out;
  EXPECT_NE(g_tty.find("demo: textures uploaded, MODDED!\n"), std::string::npos) << g_tty;
  EXPECT_EQ(g_tty.find("running"), std::string::npos) << g_tty;
}

}  // namespace
