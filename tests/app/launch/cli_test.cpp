// The command line: the option table, path values split over arguments,
// the renderer values, the positional BIOS argument.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/launch/cli.h"
#include "launch_test_util.h"

namespace {

struct Parsed {
  LaunchCommandLine cli;
  NetplayOptions net{};
  std::string err;
};

Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "tarnwheel");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  Parsed p;
  netplay_options_defaults(&p.net);
  app_headless = app_hidden_gl = app_hidden_window = false;
  testing::internal::CaptureStderr();
  launch_parse_command_line(static_cast<int>(argv.size()), argv.data(), p.cli, p.net);
  p.err = testing::internal::GetCapturedStderr();
  return p;
}

std::string text(const char* s) { return s ? s : "<none>"; }

}  // namespace

TEST(LaunchCommandLine, OptionTable) {
  struct Case {
    std::vector<std::string> args;
    std::string bios, game, disc, memcard, title;
    int renderer;
    bool headless, hidden_gl, hidden_window;
    int net_enabled;
  };
  const Case cases[] = {
      {{}, "<none>", "<none>", "<none>", "<none>", "<none>", -1, false, false, false, 0},
      {{"--bios", "b.bin", "--game", "g.toml", "--disc", "d.cue", "--memcard-dir", "cards"},
       "b.bin", "g.toml", "d.cue", "cards", "<none>", -1, false, false, false, 0},
      {{"--renderer", "software"}, "<none>", "<none>", "<none>", "<none>", "<none>", 0, false, false, false, 0},
      {{"--renderer", "opengl"}, "<none>", "<none>", "<none>", "<none>", "<none>", 1, false, false, false, 0},
      {{"--window-title", "My Game", "--headless"}, "<none>", "<none>", "<none>", "<none>", "My Game", -1, true,
       false, false, 0},
      {{"--headless-opengl"}, "<none>", "<none>", "<none>", "<none>", "<none>", -1, true, true, false, 0},
      {{"--hidden-window", "--launcher", "--no-launcher"}, "<none>", "<none>", "<none>", "<none>",
       "<none>", -1, false, false, true, 0},
      // Consumed values are not positional arguments.
      {{"--debug-port", "4370", "--netplay-query", "x"}, "<none>", "<none>", "<none>", "<none>", "<none>", -1,
       false, false, false, 0},
      {{"--netplay"}, "<none>", "<none>", "<none>", "<none>", "<none>", -1, false, false, false, 1},
      {{"scph.bin"}, "scph.bin", "<none>", "<none>", "<none>", "<none>", -1, false, false, false, 0},
      // The positional path stands until --bios replaces it.
      {{"first.bin", "--bios", "x.bin"}, "x.bin", "<none>", "<none>", "<none>", "<none>", -1, false, false, false,
       0},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    const Parsed p = parse(c.args);
    EXPECT_EQ(text(p.cli.bios), c.bios) << joined;
    EXPECT_EQ(p.cli.bios_given, c.bios != "<none>") << joined;
    EXPECT_EQ(text(p.cli.game), c.game) << joined;
    EXPECT_EQ(text(p.cli.disc), c.disc) << joined;
    EXPECT_EQ(text(p.cli.memcard_dir), c.memcard) << joined;
    EXPECT_EQ(text(p.cli.window_title), c.title) << joined;
    EXPECT_EQ(p.cli.renderer, c.renderer) << joined;
    EXPECT_EQ(app_headless, c.headless) << joined;
    EXPECT_EQ(app_hidden_gl, c.hidden_gl) << joined;
    EXPECT_EQ(app_hidden_window, c.hidden_window) << joined;
    EXPECT_EQ(p.net.enabled, c.net_enabled) << joined;
    EXPECT_EQ(p.err, "") << joined;
    EXPECT_EQ(p.cli.error, "") << joined;
  }
}

// The walk stops at the first argument it cannot use, with one line naming
// it; nothing after it is taken (not as a BIOS path either).
TEST(LaunchCommandLine, RefusedArguments) {
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--frobnicate", "x.bin"}, "tarnwheel: unknown option --frobnicate"},
      {{"-x"}, "tarnwheel: unknown option -x"},
      {{"--renderer", "metal", "x.bin"}, "tarnwheel: --renderer metal is not a renderer (software or opengl)"},
      {{"--renderer", "vulkan"}, "tarnwheel: --renderer vulkan: this build has no Vulkan renderer (software or opengl)"},
      {{"--renderer"}, "tarnwheel: --renderer needs a value"},
      {{"--headless", "--bios"}, "tarnwheel: --bios needs a value"},
      {{"--debug-port", "70000"}, "tarnwheel: --debug-port 70000 is not a port (0..65535)"},
      {{"--debug-port", "12ab"}, "tarnwheel: --debug-port 12ab is not a port (0..65535)"},
  };
  for (const auto& c : cases) {
    const Parsed p = parse(c.args);
    EXPECT_EQ(p.cli.error, c.error) << c.args[0];
    EXPECT_EQ(text(p.cli.bios), "<none>") << c.args[0];
  }
}

TEST(LaunchCommandLine, NetplayOptionsWinOverTheEnvironment) {
  setenv("PSX_NET_DELAY", "7", 1);
  setenv("PSX_NET_BIND", "10.0.0.1:9000", 1);
  NetplayOptions env{};
  netplay_options_defaults(&env);
  netplay_options_from_env(&env);
  EXPECT_EQ(env.delay, 7);
  EXPECT_STREQ(env.bind, "10.0.0.1:9000");
  EXPECT_EQ(env.enabled, 0);

  const std::string long_peer(80, 'p');
  std::vector<std::string> args = {"tarnwheel", "--net-delay", "3", "--net-slot", "1x", "--net-session-id", "42",
                                   "--net-peer", long_peer, "--net-input-player", "2"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  LaunchCommandLine cli;
  launch_parse_command_line(static_cast<int>(argv.size()), argv.data(), cli, env);
  EXPECT_EQ(env.enabled, 1);
  EXPECT_EQ(env.delay, 3);
  EXPECT_EQ(env.slot, 1);  // leading digits
  EXPECT_EQ(env.session_id, 42u);
  EXPECT_EQ(env.input_player, 2);
  EXPECT_EQ(std::string(env.peer), long_peer.substr(0, 63));
  EXPECT_STREQ(env.bind, "10.0.0.1:9000");
  unsetenv("PSX_NET_DELAY");
  unsetenv("PSX_NET_BIND");
}

TEST(LaunchCommandLine, SecondPositionalArgumentIsReportedAndIgnored) {
  const Parsed p = parse({"--bios", "a.bin", "b.bin"});
  EXPECT_EQ(text(p.cli.bios), "a.bin");
  EXPECT_EQ(p.err, "tarnwheel: ignoring unexpected positional argument after BIOS selection: b.bin\n");
  const Parsed q = parse({"one.bin", "two.bin"});
  EXPECT_EQ(text(q.cli.bios), "one.bin");
  EXPECT_EQ(q.err, "tarnwheel: ignoring unexpected positional argument after BIOS selection: two.bin\n");
}

// A launcher may pass a path with blanks unquoted: the longest joined run
// that exists wins; what was joined only for testing is parsed again.
TEST(LaunchCommandLine, PathsWithBlanksSplitOverArguments) {
  tw_test::TempDir tmp("tw-cli-");
  const std::string base = tmp.path().string();
  tmp.write("My BIOS/scph 1001.bin", "x");
  tmp.write("My Disc.cue", "x");
  {
    const Parsed p = parse({"--bios", base + "/My", "BIOS/scph", "1001.bin", "--headless"});
    EXPECT_EQ(text(p.cli.bios), base + "/My BIOS/scph 1001.bin");
    EXPECT_TRUE(app_headless);
    EXPECT_EQ(p.err, "");
  }
  {
    // The joined run stops at "--"; the argument after the existing path is
    // parsed again (here a second positional argument).
    const Parsed p = parse({"--disc", base + "/My", "Disc.cue", "extra", "--bios", "b.bin"});
    EXPECT_EQ(text(p.cli.disc), base + "/My Disc.cue");
    EXPECT_EQ(text(p.cli.bios), "b.bin");
    EXPECT_EQ(p.err, "");  // "extra" became the positional BIOS before --bios replaced it
  }
  {
    // Nothing exists: the path is taken from one argument.
    const Parsed p = parse({"--disc", base + "/Missing", "Disc.cue"});
    EXPECT_EQ(text(p.cli.disc), base + "/Missing");
    EXPECT_EQ(text(p.cli.bios), "Disc.cue");
  }
  {
    // The first argument exists on its own and so does a longer run.
    tmp.write("A", "x");
    tmp.write("A B", "x");
    const Parsed p = parse({"--game", base + "/A", "B"});
    EXPECT_EQ(text(p.cli.game), base + "/A B");
    EXPECT_EQ(text(p.cli.bios), "<none>");
  }
}
