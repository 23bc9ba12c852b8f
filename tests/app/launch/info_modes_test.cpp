// The information modes: the build identity, the port settings listing and
// the mod plug-in audit, each with its lines and exit code.
#include <gtest/gtest.h>

#include <regex>

#include "util/sha256.h"

#include "launch_test_util.h"

namespace {
const std::string kMarkers = std::string("PS1_VORLUNE_BUILD:") + "%ID%\nPS1_PGXP_HOOKS:1\nPS1_NATIVE_SETTINGS:1\n";

std::string markers() {
  std::string m = kMarkers;
  m.replace(m.find("%ID%"), 4, app_build_identity());
  return m;
}
}  // namespace

TEST_F(LaunchTest, RuntimeInfoPrintsTheIdentityBeforeThePortIniIsRead) {
  write("exe/vorlune-port.ini", "fill=0\n");
  unsetenv("PS1_VORLUNE_FILL_SCREEN");
  const LaunchRun r = run_app({"--headless", "--vorlune-runtime-info", "--vorlune-settings-info"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, std::string("PS1_VORLUNE_BUILD:") + app_build_identity() + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(std::regex_match(std::string(app_build_identity()), std::regex("[0-9a-f]{64}")));
  EXPECT_TRUE(std::regex_match(std::string(app_execution_identity()), std::regex("[0-9a-f]{64}")));
  // The identities digest the text naming this build (version and commit).
  const auto hex = [](const std::string& text) {
    uint8_t d[32];
    sha256_digest(text.data(), text.size(), d);
    char out[65];
    for (int i = 0; i < 32; ++i) std::snprintf(out + 2 * i, 3, "%02x", d[i]);
    return std::string(out);
  };
  EXPECT_EQ(app_build_identity(), hex(std::string("build:") + app_build_name()));
  EXPECT_EQ(app_execution_identity(), hex(std::string("execution:") + app_build_name()));
  EXPECT_TRUE(std::regex_match(std::string(app_build_name()),
                               std::regex("tarnwheel [0-9]+\\.[0-9]+\\.[0-9]+ ([0-9a-f]{40}|unknown)")))
      << app_build_name();
  EXPECT_EQ(std::getenv("PS1_VORLUNE_FILL_SCREEN"), nullptr);  // the port INI was not mapped
}

TEST_F(LaunchTest, SettingsInfoListsThePortIniInKeyOrder) {
  // Written with CR LF line ends, as a Windows-side launcher leaves it.
  write("exe/vorlune-port.ini", "width=1920\r\n# comment\r\nfill=0\r\naa=fxaa\r\n");
  const LaunchRun r = run_app({"--vorlune-settings-info"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, markers() + "# " + (exe_dir() / "vorlune-port.ini").string() +
                       ": 3 setting(s)\naa=fxaa\nfill=0\nwidth=1920\neffective_fill=0\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(LaunchTest, SettingsInfoWithoutAPortIni) {
  unsetenv("PS1_VORLUNE_FILL_SCREEN");
  const LaunchRun r = run_app({"--vorlune-settings-info"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, markers() + "# " + (exe_dir() / "vorlune-port.ini").string() +
                       ": no such file (the defaults and the environment apply)\n"
                       "effective_fill=0\n");  // the mapping's default: the game's aspect
}

TEST_F(LaunchTest, ModPluginAudit) {
  std::filesystem::create_directories(work_dir() / "plugins");
  struct Case {
    std::vector<std::string> args;
    std::string report;
    int code;
  };
  const Case cases[] = {
      {{"--audit-mod-plugins"},
       "mod plugin audit: 0 manifest(s), 0 declared id(s), 0 registered id(s)\nmod plugin audit: FAIL\n", 1},
      // Folders end at the next "--" argument.
      {{"--audit-mod-plugins", "--headless", "plugins"},
       "mod plugin audit: 0 manifest(s), 0 declared id(s), 0 registered id(s)\nmod plugin audit: FAIL\n", 1},
      {{"--audit-mod-plugins", "missing"},
       "mod plugin audit: 0 manifest(s), 0 declared id(s), 0 registered id(s)\n"
       "  manifest error: missing: not a directory\nmod plugin audit: FAIL\n",
       1},
      {{"--audit-mod-plugins", "plugins"},
       "mod plugin audit: 0 manifest(s), 0 declared id(s), 0 registered id(s)\nmod plugin audit: PASS\n", 0},
  };
  for (const Case& c : cases) {
    const LaunchRun r = run_app(c.args);
    EXPECT_EQ(r.code, c.code) << c.args.back();
    // The report alone: the audit runs before the build markers and the
    // stream set-up.
    EXPECT_EQ(r.out, c.report) << c.args.back();
    EXPECT_EQ(r.err.find("tarnwheel: main() entered\n"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(work_dir() / "psx_cps_exit_trace.json"));
  }
}
