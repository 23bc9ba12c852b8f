// The application's side of the debug server: --debug-port on the command
// line, and the handlers it registers (ping, frame, xlate) answering over a
// real socket while an emulation loop polls on its own thread.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../../support/debug_client.h"
#include "app/launch/cli.h"
#include "app/debug/debug_commands.h"
#include "core/host_frame.h"
#include "diag/debug_server.h"
#include "diag/diag.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Runs the real parser over an argument list with the program name put first, as a process
// receives it. The pointers lead into the strings of `args`, so that vector must not change once
// they are taken. Standard error is captured to keep messages about bad values out of the test's
// output.
int parse_port(std::vector<std::string> args) {
  args.insert(args.begin(), "tarnwheel");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  LaunchCommandLine cli;
  NetplayOptions net{};
  netplay_options_defaults(&net);
  testing::internal::CaptureStderr();
  launch_parse_command_line(static_cast<int>(argv.size()), argv.data(), cli, net);
  testing::internal::GetCapturedStderr();
  return cli.debug_port;
}

// -1 stands for no debug port. A missing option, a number above 65535 and digits followed by
// letters end there, while 0 is accepted as a value of its own.
TEST(DebugCommandLine, PortOption) {
  EXPECT_EQ(parse_port({}), -1);
  EXPECT_EQ(parse_port({"--debug-port", "4371"}), 4371);
  EXPECT_EQ(parse_port({"--debug-port", "0"}), 0);
  EXPECT_EQ(parse_port({"--debug-port", "70000"}), -1);
  EXPECT_EQ(parse_port({"--debug-port", "12ab"}), -1);
}

// Waits for the reply over the socket, so another thread has to be polling the server meanwhile.
std::string ask(const std::string& line) { return tw_test::debug_exchange(line); }

TEST(DebugCommands, ApplicationHandlersAnswer) {
  const fs::path folder = fs::temp_directory_path() / ("tw_app_debug_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  debug_server_set_folder(folder);
  debug_server_use_ephemeral_port(true);
  testing::internal::CaptureStdout();
  app_debug_server_launch(0);
  testing::internal::GetCapturedStdout();
  std::atomic<bool> quit{false};
  // Set before the loop thread starts, so the handlers that run on that thread see the number
  // without a lock.
  host_frame_number = 4242;
  std::thread loop([&] {
    while (!quit) {
      debug_server_poll();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // Each request carries the token of this server run, read after the launch.
  const std::string token = ",\"token\":\"" + debug_server_token() + "\"}\n";
  const json frame = json::parse(ask("{\"cmd\":\"frame\",\"id\":3" + token));
  EXPECT_EQ(frame["id"], 3);
  EXPECT_EQ(frame["frame"], 4242);
  // The bare word reaches the table's ping (a quoted "ping" is the I/O
  // thread's liveness probe).
  const json ping = json::parse(ask("ping \"token\":\"" + debug_server_token() + "\"\n"));
  EXPECT_EQ(ping["frame"], 4242);
  EXPECT_TRUE(ping.contains("dispatch_miss_total"));
  EXPECT_TRUE(ping.contains("segment_miss_total"));
  const json xlate = json::parse(ask("{\"cmd\":\"xlate\",\"sub\":\"stats\",\"id\":8" + token));
  EXPECT_EQ(xlate["id"], 8);
  EXPECT_EQ(xlate["ok"], true);
  EXPECT_TRUE(xlate.contains("xlate"));
  // The loop ends before the server stops, so no poll runs on a server being taken down, and the
  // frame number is put back once no other thread reads it.
  quit = true;
  loop.join();
  debug_server_stop();
  host_frame_number = 0;
  std::error_code ec;
  fs::remove_all(folder, ec);
}

}  // namespace
