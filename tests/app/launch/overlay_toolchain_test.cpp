// The overlay native tier in a real launch: the program with its overlay
// toolchain beside it and `overlay_cache = true` in game.toml captures the
// code guest/ovlcall loads from its disc, the compile child turns it into a
// shard, the shard is adopted and its calls are checked against the
// interpreter (shadow diff) before they run natively. Then bounded runs with
// the shard and without native execution give the same TTY, RAM digest and
// pictures.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/debug_client.h"
#include "support/program_child.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

int free_port() { return tw_test::free_loopback_port(); }

std::string ask(int port, const std::string& line) { return tw_test::debug_exchange_port(port, line); }

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Starts prog/tarnwheel headless in game/ with the environment given (on
// top of this process's); stdout and stderr go to out. The child's pid.
pid_t start(const fs::path& prog, const fs::path& game, const fs::path& out,
            const std::vector<std::pair<std::string, std::string>>& env, const std::vector<std::string>& extra) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  if (::chdir(game.c_str()) != 0) _exit(120);
  for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
  if (!std::freopen(out.c_str(), "w", stdout) || ::dup2(1, 2) != 2) _exit(122);
  const std::string exe = (prog / "tarnwheel").string();
  std::vector<std::string> args = {exe, "--headless", "--disc", TW_OVLCALL_CUE, "--game", "game.toml"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(exe.c_str(), argv.data());
  _exit(121);
}

int wait_exit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Reaper {
  pid_t pid;
  ~Reaper() {
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// The guest's TTY lines of a run's output, in order.
std::string tty_lines(const std::string& out) {
  std::string lines;
  size_t at = 0;
  while ((at = out.find("tty: ", at)) != std::string::npos) {
    const size_t end = out.find('\n', at);
    lines += out.substr(at, end - at + 1);
    at = end;
  }
  return lines;
}

// Native and interpreted calls of the run's "overlay tier" line (-1 when missing).
std::pair<long long, long long> tier_counts(const std::string& out) {
  long long native = -1, interp = -1;
  const size_t at = out.find("tarnwheel: overlay tier: ");
  if (at != std::string::npos)
    std::sscanf(out.c_str() + at, "tarnwheel: overlay tier: %lld native calls, %lld interpreted", &native, &interp);
  return {native, interp};
}

}  // namespace

// Run once per compiler tier: gcc (the default), and tcc (asked for with
// PSX_OVERLAY_BACKEND=tcc; skipped where the machine has no tcc).
class OverlayToolchainLaunch : public ::testing::TestWithParam<const char*> {};

TEST_P(OverlayToolchainLaunch, CompilesTheLoadedOverlayAndRunsItNativelyLikeTheInterpreter) {
  const std::string compiler = GetParam();
  const fs::path built = fs::path(TW_TARNWHEEL).parent_path();
  if (!fs::exists(built / "bios/openbios.bin") || !fs::exists(TW_OVLCALL_CUE))
    GTEST_SKIP() << "guest programs not built";
  if (std::system(("command -v python3 >/dev/null 2>&1 && command -v " + compiler + " >/dev/null 2>&1").c_str()) != 0)
    GTEST_SKIP() << "no python3 or " << compiler << " on this machine";
  std::vector<std::pair<std::string, std::string>> tier;
  if (compiler == "tcc") tier.emplace_back("PSX_OVERLAY_BACKEND", "tcc");
  tw_test::TempDir tmp("tw-overlay-toolchain-");
  // The program as a player has it: the binary, its BIOS and its toolchain
  // in one folder (the cache and the capture file go beside them).
  const fs::path prog = tmp.path() / "prog", game = tmp.path() / "game", state = tmp.path() / "state";
  tw_test::make_overlay_player_folder(tmp.path(), TW_TARNWHEEL, TW_OVLCALL_EXE);

  // 1. The launch: capture, compile child, publication, adoption, and the
  // shadow diff over the first 32 calls. It runs until the comparisons are
  // done (asked through the debug server), however long the compile takes.
  const int port = free_port();
  std::vector<std::pair<std::string, std::string>> launch = {{"TARNWHEEL_FRAMES", "10000000"}, {"PSX_OVERLAY_DIFF", "1"}};
  launch.insert(launch.end(), tier.begin(), tier.end());
  const pid_t child = start(prog, game, tmp.path() / "auto.txt", launch,
                            {"--debug-port", std::to_string(port), "--memcard-dir", state.string()});
  ASSERT_GT(child, 0);
  Reaper reaper{child};
  std::string token;
  for (int i = 0; i < 3000 && token.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream(state / "psx_debug_token") >> token;
  }
  ASSERT_EQ(token.size(), 32u);
  const std::string with_token = "\"token\":\"" + token + "\"";
  int64_t compared = 0, diverged = 0;
  for (int i = 0; i < 1800 && compared < 32 && diverged == 0; ++i) {  // up to 3 minutes on a loaded machine
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto j = nlohmann::json::parse(ask(port, "{\"cmd\":\"overlay_shadow_dump\"," + with_token + "}\n"), nullptr, false);
    if (j.is_object() && j.contains("shadow") && j["shadow"].contains("shadow_calls")) {
      compared = j["shadow"]["shadow_calls"].get<int64_t>();
      diverged = j["shadow"].value("divergences", int64_t{0});
    }
  }
  EXPECT_EQ(diverged, 0);
  EXPECT_GE(compared, 32);
  const std::string status = ask(port, "{\"cmd\":\"autocompile_status\"," + with_token + "}\n");
  ask(port, "{\"cmd\":\"quit\"," + with_token + "}\n");
  EXPECT_EQ(wait_exit(child), 0);
  reaper.pid = 0;
  const std::string auto_out = read_file(tmp.path() / "auto.txt");
  EXPECT_NE(auto_out.find("tarnwheel: " + compiler + " tier using bundled toolchain (" +
                          (prog / "overlay_toolchain").string()),
            std::string::npos)
      << auto_out;
  // Every compile run succeeded (a later one finds the shard made and skips it).
  EXPECT_NE(status.find("\"fails\":0,"), std::string::npos) << status;
  EXPECT_NE(status.find("\"shard_fail_total\":0,"), std::string::npos) << status;
  // The cache was empty at start: the one shard load is the adoption of the
  // published shard; both functions of the overlay registered.
  EXPECT_NE(auto_out.find(" 1 shard loads, 2 registered, 32 shadow comparisons, 0 divergences\n"), std::string::npos)
      << auto_out;
  EXPECT_GT(tier_counts(auto_out).first, 0) << auto_out;  // native calls after the comparisons

  // The shard, its manifest and the folder's interface mark, private to the user.
  fs::path folder;
  for (const auto& e : fs::recursive_directory_iterator(prog / "cache/OVLCALL" / compiler / "linux-x64"))
    if (e.path().extension() == ".so") folder = e.path().parent_path();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.filename().string().rfind("cg18_0bea7895_gc", 0), 0u) << folder;
  EXPECT_TRUE(fs::exists(folder / ".abi_0002001e.ok"));
  EXPECT_EQ(fs::status(folder).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);

  // 2. Bounded runs from the cache (no compile): native, and interpreted.
  const std::vector<std::pair<std::string, std::string>> bounded = {
      {"TARNWHEEL_FRAMES", "240"}, {"TARNWHEEL_PNG_EVERY", "120"}, {"PSX_OVERLAY_AUTOCOMPILE_OFF", "1"}};
  auto run = [&](const char* name, std::vector<std::pair<std::string, std::string>> env) {
    env.insert(env.end(), bounded.begin(), bounded.end());
    env.insert(env.end(), tier.begin(), tier.end());
    env.emplace_back("TARNWHEEL_PNG_DIR", (tmp.path() / name).string());
    const pid_t pid = start(prog, game, tmp.path() / (std::string(name) + ".txt"), env, {});
    EXPECT_EQ(wait_exit(pid), 0) << name;
    return read_file(tmp.path() / (std::string(name) + ".txt"));
  };
  const std::string native = run("native", {});
  const std::string interp = run("interp", {{"PSX_OVERLAY_NATIVE_OFF", "1"}});
  // Every call of the overlay ran natively in the one and interpreted in the other.
  const auto n = tier_counts(native), i = tier_counts(interp);
  EXPECT_GT(n.first, 100) << native;
  EXPECT_EQ(n.second, 0) << native;
  EXPECT_EQ(i.first, 0) << interp;
  EXPECT_EQ(i.second, n.first) << interp;
  EXPECT_NE(native.find("tty: ovlcall: ram "), std::string::npos) << native;
  EXPECT_EQ(tty_lines(native), tty_lines(interp));
  for (const char* png : {"frame_00120.png", "frame_00240.png"}) {
    const std::string a = read_file(tmp.path() / "native" / png), b = read_file(tmp.path() / "interp" / png);
    EXPECT_FALSE(a.empty()) << png;
    EXPECT_TRUE(a == b) << png << " differs between the native and the interpreted run";
  }
}

INSTANTIATE_TEST_SUITE_P(Tiers, OverlayToolchainLaunch, ::testing::Values("gcc", "tcc"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });
