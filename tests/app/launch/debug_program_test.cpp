// The tarnwheel program with --debug-port: the real emulation loop answers
// over the socket while it runs, and a terminate signal ends it in order.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <utility>
#include <vector>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/debug_client.h"
#include "support/program_child.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

int free_port() { return tw_test::free_loopback_port(); }

std::string ask(int port, const std::string& line) { return tw_test::debug_exchange_port(port, line); }

// Starts the program headless in dir with the debug server on port and the
// writable state in state (and the variables of env set); the child's pid
// (-1 when fork failed).
pid_t start_program(const fs::path& dir, const fs::path& state, int port,
                    const std::vector<std::pair<const char*, const char*>>& env = {}) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  if (::chdir(dir.c_str()) != 0) _exit(120);
  setenv("TARNWHEEL_FRAMES", "200000", 1);
  for (const auto& [name, value] : env) setenv(name, value, 1);
  std::freopen("out.txt", "w", stdout);
  std::freopen("err.txt", "w", stderr);
  const std::string p = std::to_string(port);
  execl(TW_TARNWHEEL, TW_TARNWHEEL, "--headless", "--debug-port", p.c_str(), "--memcard-dir", state.c_str(),
        "--disc", TW_DEMO_CUE, static_cast<char*>(nullptr));
  _exit(121);
}

using tw_test::Reaper;
using tw_test::wait_token;

}  // namespace

TEST(TarnwheelDebugServer, RunningProgramAnswersAndEndsOnTerm) {
  if (!fs::exists(fs::path(TW_TARNWHEEL).parent_path() / "bios/openbios.bin"))
    GTEST_SKIP() << "no built-in BIOS beside the program (guest programs not built)";
  tw_test::TempDir tmp("tw-debug-program-");
  const fs::path state = tmp.path() / "state";
  const int port = free_port();
  const pid_t child = start_program(tmp.path(), state, port);
  ASSERT_GE(child, 0);
  // A failed assertion below must not leave the program running.
  Reaper reaper{child};
  const std::string token = wait_token(state);
  ASSERT_EQ(token.size(), 32u);
  const std::string with_token = "\"token\":\"" + token + "\"";
  const auto frame = [&] {
    const std::string text = ask(port, "frame " + with_token + "\n");
    const auto j = nlohmann::json::parse(text, nullptr, false);
    return j.is_object() && j.contains("frame") ? j["frame"].get<int64_t>() : int64_t{-1};
  };
  const int64_t first = frame();
  // The guest runs between requests: a later frame comes, however busy the
  // machine is (a ceiling of 30 s).
  int64_t second = frame();
  for (int i = 0; i < 3000 && second >= 0 && second <= first; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    second = frame();
  }
  EXPECT_GE(first, 0);
  EXPECT_GT(second, first);
  EXPECT_EQ(ask(port, "{\"cmd\":\"ping\"," + with_token + "}\n").size(), 48u);
  EXPECT_NE(ask(port, "{\"cmd\":\"frame\"}\n").find("missing or wrong token"), std::string::npos);
  // The frame history and the trace rings hold the run: a record for each
  // frame so far; the demo's GP1 writes and its stores, once its
  // executable runs (by frame 100).
  int64_t now = frame();
  for (int i = 0; i < 3000 && now < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = frame();
  }
  ASSERT_GE(now, 100);
  const auto reply = [&](const std::string& cmd) {
    return nlohmann::json::parse(ask(port, "{\"cmd\":\"" + cmd + "\",\"count\":4," + with_token + "}\n"), nullptr, false);
  };
  const nlohmann::json history = reply("history");
  ASSERT_TRUE(history.is_object()) << history;
  EXPECT_GE(history["count"].get<int64_t>(), now);
  const nlohmann::json record = nlohmann::json::parse(
      ask(port, "{\"cmd\":\"get_frame\",\"frame\":" + std::to_string(second) + "," + with_token + "}\n"), nullptr,
      false);
  EXPECT_EQ(record.is_object() ? record["frame"] : nlohmann::json(), second) << record;
  for (const char* ring : {"gp1_dump", "wtrace_all_dump", "wtrace_boot_dump", "wtrace_trans_dump", "fn_entry_dump",
                           "mmio_dump", "rtrace_dump"}) {
    const nlohmann::json r = reply(ring);
    ASSERT_TRUE(r.is_object()) << ring;
    EXPECT_GT(r["total"].get<uint64_t>(), 0u) << ring << " " << r;
    EXPECT_EQ(r["entries"].size(), 4u) << ring;
  }
  // The maintainer's client reads the token from the folder itself.
  if (std::system("command -v python3 >/dev/null 2>&1") == 0) {
    const std::string command = std::string("python3 '") + TW_TWDEBUG + "' --port " + std::to_string(port) +
                                " --folder '" + state.string() + "' frame";
    std::string reply;
    if (std::FILE* p = popen(command.c_str(), "r")) {
      char buf[4096];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) reply.append(buf, n);
      EXPECT_EQ(pclose(p), 0) << reply;
    }
    EXPECT_NE(reply.find("\"id\":1,\"ok\":true,\"frame\":"), std::string::npos) << reply;
  }
  ::kill(child, SIGTERM);
  int status = 0;
  ::waitpid(child, &status, 0);
  reaper.pid = 0;
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_FALSE(fs::exists(state / "psx_debug_token"));  // the shutdown stopped the server
  std::ifstream out(tmp.path() / "out.txt");
  const std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("debug server LISTENING on 127.0.0.1:" + std::to_string(port)), std::string::npos) << text;
}

// A read watch armed from the environment logs the record frame's RAM reads
// in a real launch (the bus link is chosen once the server has armed it).
// The record frame is one of the demo's own (it starts near frame 28): what
// the boot ROM reads while it waits for the drive depends on where the wait
// falls.
TEST(TarnwheelDebugServer, ReadWatchLogsTheRecordFramesReads) {
  if (!fs::exists(fs::path(TW_TARNWHEEL).parent_path() / "bios/openbios.bin"))
    GTEST_SKIP() << "no built-in BIOS beside the program (guest programs not built)";
  tw_test::TempDir tmp("tw-debug-program-");
  const fs::path state = tmp.path() / "state";
  const int port = free_port();
  const pid_t child =
      start_program(tmp.path(), state, port, {{"PSX_RECORD_FRAME", "40"}, {"PSX_READ_WATCH", "0x0,0x200000"}});
  ASSERT_GE(child, 0);
  Reaper reaper{child};
  const std::string token = wait_token(state);
  ASSERT_EQ(token.size(), 32u);
  const std::string with_token = "\"token\":\"" + token + "\"";
  nlohmann::json reads;
  for (int i = 0; i < 600; ++i) {
    const auto f = nlohmann::json::parse(ask(port, "frame " + with_token + "\n"), nullptr, false);
    if (f.is_object() && f.contains("frame") && f["frame"].get<int64_t>() > 42) {
      reads = nlohmann::json::parse(ask(port, "{\"cmd\":\"record_reads_dump\",\"count\":4," + with_token + "}\n"),
                                    nullptr, false);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(reads.is_object());
  EXPECT_EQ(reads["frame"], 40);
  EXPECT_GT(reads["total"].get<int64_t>(), 0) << reads.dump();
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  reaper.pid = 0;
}

// quit answers the client, then the run ends in order: the run end's lines,
// the shutdown services (the server's token removed with the server), the
// run report naming the origin, and exit code 0.
TEST(TarnwheelDebugServer, QuitAnswersThenShutsDownInOrder) {
  if (!fs::exists(fs::path(TW_TARNWHEEL).parent_path() / "bios/openbios.bin"))
    GTEST_SKIP() << "no built-in BIOS beside the program (guest programs not built)";
  tw_test::TempDir tmp("tw-debug-quit-");
  const fs::path state = tmp.path() / "state";
  const int port = free_port();
  const pid_t child = start_program(tmp.path(), state, port);
  ASSERT_GE(child, 0);
  // A failed assertion below must not leave the program running.
  Reaper reaper{child};
  const std::string token = wait_token(state);
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(ask(port, "{\"cmd\":\"quit\",\"id\":7,\"token\":\"" + token + "\"}\n"), "{\"id\":7,\"ok\":true}\n");
  int status = -1;
  for (int i = 0; i < 1000; ++i) {
    if (::waitpid(child, &status, WNOHANG) == child) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reaper.pid = 0;
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(state / "psx_debug_token"));
  std::ifstream out(tmp.path() / "out.txt");
  const std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("execution completed"), std::string::npos) << text;
  std::ifstream report(state / "psx_last_run_report.json");
  const std::string rep((std::istreambuf_iterator<char>(report)), std::istreambuf_iterator<char>());
  EXPECT_NE(rep.find("\"exit_origin\": \"tcp_quit\""), std::string::npos) << rep;
}
