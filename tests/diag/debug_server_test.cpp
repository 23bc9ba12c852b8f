// The debug server end to end: a server on an ephemeral port, an emulation
// loop on its own thread that polls (and can be held), and clients over
// real sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "diag/debug_server.h"
#include "diag/debug_tables.h"
#include "diag/diag.h"
#include "diag/trace_rings.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The emulation loop: polls until told to stop; hold() parks it between
// polls, as a guest stuck in a long stretch without a poll site would.
class EmuLoop {
 public:
  EmuLoop() : thread_([this] { run(); }) {}
  ~EmuLoop() {
    release();
    quit_ = true;
    thread_.join();
  }
  void hold() { held_ = true; }
  void release() {
    std::lock_guard<std::mutex> lock(m_);
    held_ = false;
    cv_.notify_all();
  }
  std::atomic<uint64_t> frames{0};

 private:
  void run() {
    while (!quit_) {
      {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [this] { return !held_ || quit_; });
      }
      frames++;
      debug_server_poll();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  std::atomic<bool> quit_{false};
  std::atomic<bool> held_{false};
  std::mutex m_;
  std::condition_variable cv_;
  std::thread thread_;
};

EmuLoop* g_loop = nullptr;
std::string g_last_request;

int server_port() {
  int port = 0;
  debug_server_status(nullptr, &port, nullptr);
  return port;
}

// A connected client socket that sends nothing yet; -1 when it cannot connect.
int open_client() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(server_port()));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{30, 0};  // a server that never answers fails the test instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Everything the server sends on fd until it closes (or 30 s pass).
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Sends data (no line feed added) and reads until the server closes.
std::string exchange(const std::string& data, bool close_write = false) {
  const int fd = open_client();
  if (fd < 0) return "<connect failed>";
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  if (close_write) ::shutdown(fd, SHUT_WR);
  std::string out = read_all(fd);
  ::close(fd);
  return out;
}

// Bytes the server has not yet read on its side of the connection from
// client_port (the receive queue in /proc/net/tcp); -1 while the kernel does
// not list that connection yet.
long server_side_unread(int server_port, int client_port) {
  std::ifstream in("/proc/self/net/tcp");
  std::string row;
  std::getline(in, row);  // the heading
  char local[64], remote[64], queues[64];
  while (std::getline(in, row)) {
    int slot = 0;
    if (std::sscanf(row.c_str(), "%d: %63s %63s %*s %63s", &slot, local, remote, queues) != 4) continue;
    const char* lp = std::strchr(local, ':');
    const char* rp = std::strchr(remote, ':');
    const char* rx = std::strchr(queues, ':');
    if (!lp || !rp || !rx) continue;
    if (std::strtol(lp + 1, nullptr, 16) == server_port && std::strtol(rp + 1, nullptr, 16) == client_port)
      return std::strtol(rx + 1, nullptr, 16);
  }
  return -1;
}

std::string token_member() { return "\"token\":\"" + debug_server_token() + "\""; }

// A request object with the token added.
std::string request(const std::string& members) { return "{" + members + "," + token_member() + "}\n"; }

json reply_json(const std::string& text) { return json::parse(text); }

// Test handlers under table names.
void h_frame(int32_t id, const char* line) {
  debug_server_poll();  // a poll from inside a handler returns at once
  g_last_request = line;
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"frame\":%llu}", id,
                            static_cast<unsigned long long>(g_loop ? g_loop->frames.load() : 0));
}
void h_echo(int32_t id, const char* line) {
  g_last_request = line;
  char v[8192];
  const char* got = debug_server_arg(line, "v", v, sizeof v);
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"has_v\":%d,\"v\":\"%s\"}", id, got ? 1 : 0,
                            debug_json_escape(got ? got : "").c_str());
}
void h_slow(int32_t id, const char*) {
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"slow\":true}", id);
}
void h_path(int32_t id, const char* line) {
  fs::path p;
  if (!debug_server_arg_path(id, line, "path", &p)) return;
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"path\":\"%s\"}", id, debug_json_escape(p.string()).c_str());
}
void h_huge(int32_t id, const char*) {
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"data\":\"", id);
  const std::string mib(1 << 20, 'x');
  for (int i = 0; i < 65; ++i) debug_server_reply_append(mib.c_str());
  debug_server_reply_append("\"}");
}
void h_big(int32_t id, const char*) {
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"data\":\"", id);
  const std::string mib(1 << 20, 'y');
  for (int i = 0; i < 8; ++i) debug_server_reply_append(mib.c_str());
  debug_server_reply_append("\"}");
}
void h_table_ping(int32_t id, const char*) { debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"table_ping\":true}", id); }

class DebugServer : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("tw_debugsrv_" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    debug_server_set_folder(folder_);
    debug_server_use_ephemeral_port(true);
    debug_server_set_busy_timeout_ms(30000);
    debug_server_set_read_timeout_ms(10000);
    debug_server_set_token_timeout_ms(2000);
    ASSERT_TRUE(debug_server_register("frame", h_frame));
    ASSERT_TRUE(debug_server_register("xprobe", h_echo));
    ASSERT_TRUE(debug_server_register("gpu_state", h_slow));
    ASSERT_TRUE(debug_server_register("screenshot_file", h_path));
    ASSERT_TRUE(debug_server_register("dump_buffer", h_huge));
    ASSERT_TRUE(debug_server_register("ping", h_table_ping));
    ASSERT_TRUE(debug_server_register("gpu_opcodes", h_big));
    testing::internal::CaptureStdout();
    debug_server_start(0);
    const std::string out = testing::internal::GetCapturedStdout();
    int open = 0;
    debug_server_status(&open, nullptr, nullptr);
    ASSERT_EQ(open, 1) << out;
    EXPECT_NE(out.find("LISTENING on 127.0.0.1:" + std::to_string(server_port())), std::string::npos) << out;
    loop_ = new EmuLoop;
    g_loop = loop_;
  }
  void TearDown() override {
    debug_server_stop();
    g_loop = nullptr;
    delete loop_;
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  fs::path folder_;
  EmuLoop* loop_ = nullptr;
};

TEST_F(DebugServer, PongComesFromTheIoThreadWhileTheLoopIsHeld) {
  loop_->hold();
  const std::string pong = exchange(request("\"cmd\":\"ping\",\"id\":7"));
  EXPECT_EQ(pong, "{\"id\":0,\"ok\":true,\"pong\":true,\"io_thread\":true}\n");
  EXPECT_EQ(pong.size(), 48u);
  // "ping" in quotes anywhere, even as another key's value.
  EXPECT_EQ(exchange(request("\"cmd\":\"frame\",\"note\":\"ping\"")), pong);
  loop_->release();
  // The bare word reaches the table's own handler.
  const json j = reply_json(exchange("ping " + token_member() + "\n"));
  EXPECT_EQ(j["table_ping"], true);
}

TEST_F(DebugServer, BareWordAndObjectRequestsRunOnTheLoop) {
  json j = reply_json(exchange("frame " + token_member() + "\n"));
  EXPECT_EQ(j["id"], 0);
  EXPECT_EQ(j["ok"], true);
  EXPECT_GT(j["frame"].get<uint64_t>(), 0u);
  j = reply_json(exchange(request("\"cmd\":\"frame\",\"id\":9")));
  EXPECT_EQ(j["id"], 9);
  // The handler never sees the token.
  EXPECT_EQ(g_last_request.find("token"), std::string::npos) << g_last_request;
  EXPECT_EQ(g_last_request.find(debug_server_token()), std::string::npos);
}

// The start arms the trace rings; a command arms a PC probe, a cycle watch
// or a read watch. The stop disarms them all: nothing records after it.
TEST_F(DebugServer, StopDisarmsTheRecorders) {
  DebugTraceSettings& t = debug_trace_settings();
  EXPECT_EQ(debug_rings_armed(), 1);
  EXPECT_EQ(t.trace_rings_armed, 1);
  t.pc_probe_armed = t.cyc_armed = t.read_watch_active = 1;
  debug_server_stop();
  EXPECT_EQ(debug_rings_armed(), 0);
  EXPECT_EQ(t.trace_rings_armed, 0);
  EXPECT_EQ(t.pc_probe_armed, 0);
  EXPECT_EQ(t.cyc_armed, 0);
  EXPECT_EQ(t.read_watch_active, 0);
}

TEST_F(DebugServer, UnknownAndNotYetAvailableCommands) {
  const std::string text = exchange(request("\"cmd\":\"no_such_command\",\"id\":5"));
  EXPECT_EQ(text, "{\"id\":5,\"ok\":false,\"error\":\"unknown command\"}\n");
  EXPECT_EQ(reply_json(exchange(request("\"x\":1")))["error"], "unknown command");
  const json j = reply_json(exchange(request("\"cmd\":\"spu_voices\",\"id\":3")));
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["id"], 3);
  EXPECT_EQ(j["error"], "command not available in this build");
  // A line of only a line feed: no reply bytes.
  EXPECT_EQ(exchange(token_member() + "\n"), "");
}

TEST_F(DebugServer, RequestIdsAndArgumentsFollowTheScanner) {
  struct Case {
    std::string members;
    int id;
    std::string v;
  } cases[] = {
      {"\"id\":\"12\",\"v\":1024", 12, "0x400"},
      {"\"id\":0x10,\"v\":\"1024\"", 16, "1024"},
      {"\"id\":010,\"v\" :: \"a\\\\b\"", 8, "a\\\\b"},
      {"\"id\":-3,\"v\":abc}", -3, "abc"},
      {"\"id\":true,\"v\":99999999999999999999999", 0, "0xFFFFFFFFFFFFFFFF"},
  };
  for (const Case& c : cases) {
    const std::string text = exchange(request("\"cmd\":\"xprobe\"," + c.members));
    const json j = reply_json(text);
    EXPECT_EQ(j["id"], c.id) << c.members;
    EXPECT_EQ(j["v"], c.v) << c.members;
  }
  // The scanner itself: absent keys, an empty bare value, cuts at size - 1.
  char out[8];
  EXPECT_EQ(debug_server_arg("{\"a\":1}", "b", out, sizeof out), nullptr);
  ASSERT_NE(debug_server_arg("{\"a\":}", "a", out, sizeof out), nullptr);
  EXPECT_STREQ(out, "");
  EXPECT_STREQ(debug_server_arg("{\"a\":\"0123456789\"}", "a", out, sizeof out), "0123456");
  EXPECT_STREQ(debug_server_arg("\"a\" 7, ", "a", out, sizeof out), "0x7");
}

TEST_F(DebugServer, LongLineIsTakenAsItsFirst8191Bytes) {
  const std::string head = "{\"cmd\":\"xprobe\"," + token_member() + ",\"v\":\"";
  std::string line = head + std::string(9000, 'q');  // no line feed, connection left open
  const json j = reply_json(exchange(line));
  EXPECT_EQ(j["v"].get<std::string>().size(), 8191 - head.size());
  // A line cut short by the client's half-close gets no reply.
  EXPECT_EQ(exchange(request("\"cmd\":\"frame\"").substr(0, 20), true), "");
}

TEST_F(DebugServer, BusyReplyAndALateReplyNeverReachesTheNextClient) {
  debug_server_set_busy_timeout_ms(200);
  loop_->hold();
  EXPECT_EQ(exchange(request("\"cmd\":\"frame\"")), "{\"ok\":false,\"err\":\"emu busy or frozen\"}\n");
  loop_->release();
  // A slow command outlives the time-out; the next client's request gets
  // its own reply, not the slow one's.
  EXPECT_EQ(exchange(request("\"cmd\":\"gpu_state\",\"id\":1")), "{\"ok\":false,\"err\":\"emu busy or frozen\"}\n");
  debug_server_set_busy_timeout_ms(5000);
  const json j = reply_json(exchange(request("\"cmd\":\"frame\",\"id\":2")));
  EXPECT_EQ(j["id"], 2);
  EXPECT_TRUE(j.contains("frame"));
}

TEST_F(DebugServer, StopWakesAWaitingClient) {
  // No busy answer of the server's own before the test ends: the one the
  // client gets is the stop's.
  debug_server_set_busy_timeout_ms(24u * 3600 * 1000);
  loop_->hold();
  std::string reply;
  std::atomic<bool> stopping{false};
  bool answered_before_stop = false;
  const int fd = open_client();
  ASSERT_GE(fd, 0);
  const std::string line = request("\"cmd\":\"frame\"");
  ASSERT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  std::thread client([&] {
    reply = read_all(fd);
    answered_before_stop = !stopping.load();
  });
  // Once the server has read the request off its socket the request waits
  // for the held loop; a stop before that would close a client it never heard.
  sockaddr_in me{};
  socklen_t me_len = sizeof me;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &me_len), 0);
  while (server_side_unread(server_port(), ntohs(me.sin_port)) != 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stopping.store(true);
  debug_server_stop();
  client.join();
  ::close(fd);
  // The busy answer, sent by the stop before the socket closed.
  EXPECT_EQ(reply, "{\"ok\":false,\"err\":\"emu busy or frozen\"}\n");
  EXPECT_FALSE(answered_before_stop);
  int open = 1;
  debug_server_status(&open, nullptr, nullptr);
  EXPECT_EQ(open, 0);
  EXPECT_FALSE(fs::exists(folder_ / "psx_debug_token"));
  // The request the client gave up on does not run after the stop.
  g_last_request.clear();
  loop_->release();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(g_last_request, "");
  debug_server_stop();  // twice is harmless
}

TEST_F(DebugServer, RequestsWithoutTheTokenAreRefused) {
  const std::string refused = "{\"id\":0,\"ok\":false,\"error\":\"missing or wrong token\"}\n";
  EXPECT_EQ(exchange("{\"cmd\":\"frame\"}\n"), refused);
  EXPECT_EQ(exchange("{\"cmd\":\"ping\"}\n"), refused);
  EXPECT_EQ(exchange("{\"cmd\":\"frame\",\"token\":\"0123\"}\n"), refused);
  EXPECT_EQ(exchange("{\"cmd\":\"frame\",\"token\":" + debug_server_token() + "}\n"), refused);  // bare
  // The token file is the user's alone and holds the token.
  const fs::path file = folder_ / "psx_debug_token";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(file);
  std::string text;
  in >> text;
  EXPECT_EQ(text, debug_server_token());
  EXPECT_EQ(text.size(), 32u);
}

TEST_F(DebugServer, PathsStayInsideTheDiagnosticsFolder) {
  for (const char* bad : {"../escape.png", "sub/../../x", "/etc/passwd", "a\\\\b"}) {
    const json j = reply_json(exchange(request(std::string("\"cmd\":\"screenshot_file\",\"path\":\"") + bad + "\"")));
    EXPECT_EQ(j["ok"], false) << bad;
    EXPECT_EQ(j["error"], "path must be relative to the diagnostics folder") << bad;
  }
  EXPECT_EQ(reply_json(exchange(request("\"cmd\":\"screenshot_file\"")))["error"], "missing path");
  const json ok = reply_json(exchange(request("\"cmd\":\"screenshot_file\",\"path\":\"shots/a.png\"")));
  ASSERT_EQ(ok["ok"], true);
  EXPECT_EQ(fs::path(ok["path"].get<std::string>()), fs::weakly_canonical(folder_) / "shots" / "a.png");
  // A link inside the folder that leads out of it.
  fs::create_directory_symlink("/", folder_ / "root");
  fs::path out;
  EXPECT_FALSE(debug_server_resolve_path("root/etc/passwd", &out));
  // Links below the folder are refused wherever they point, a dangling
  // one too (a write would create its target outside).
  fs::create_directory(folder_ / "inner");
  fs::create_symlink(folder_ / "inner", folder_ / "inside");
  fs::create_symlink(fs::temp_directory_path() / ("tw_debugsrv_victim_" + std::to_string(::getpid())),
                     folder_ / "dangling.csv");
  for (const char* linked : {"inside/a.png", "inside", "dangling.csv", "root"})
    EXPECT_FALSE(debug_server_resolve_path(linked, &out)) << linked;
  EXPECT_TRUE(debug_server_resolve_path("inner/a.png", &out));
  EXPECT_TRUE(debug_server_resolve_path("./inner/new/b.png", &out));
  EXPECT_EQ(out, fs::weakly_canonical(folder_) / "inner" / "new" / "b.png");
  EXPECT_FALSE(debug_server_resolve_path("", &out));
  EXPECT_FALSE(debug_server_resolve_path(".", &out));
}

// Clients that send slowly or not at all, or one waiting for a held
// emulation loop, hold up nobody else; an idle or trickling client is
// closed once its read time is over.
TEST_F(DebugServer, SlowClientsHoldUpOnlyThemselves) {
  const std::string pong = "{\"id\":0,\"ok\":true,\"pong\":true,\"io_thread\":true}\n";
  auto ping = [&] {
    const int fd = open_client();
    const std::string line = request("\"cmd\":\"ping\"");
    ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    const std::string reply = read_all(fd);
    ::close(fd);
    return reply;
  };
  const int idle = open_client();
  const int trickle = open_client();
  ASSERT_GE(idle, 0);
  ASSERT_GE(trickle, 0);
  ::send(trickle, "{\"cmd\"", 6, MSG_NOSIGNAL);
  EXPECT_EQ(ping(), pong);
  // A request waiting for the held loop does not hold up a ping either.
  debug_server_set_busy_timeout_ms(60000);
  loop_->hold();
  std::string waited;
  std::thread waiting([&] { waited = exchange(request("\"cmd\":\"frame\",\"id\":3")); });
  EXPECT_EQ(ping(), pong);
  loop_->release();
  waiting.join();
  EXPECT_EQ(reply_json(waited)["id"], 3);
  ::close(idle);
  ::close(trickle);

  // The read time is for the whole line: neither silence nor a byte now
  // and then keeps the connection.
  debug_server_set_read_timeout_ms(200);
  const uint64_t dropped = debug_server_clients_dropped();
  const int quiet = open_client();
  EXPECT_EQ(read_all(quiet), "");
  ::close(quiet);
  const int slow = open_client();
  bool closed = false;
  for (int i = 0; i < 1000 && !closed; ++i) {
    closed = ::send(slow, "x", 1, MSG_NOSIGNAL) != 1;
    pollfd pfd{slow, POLLIN, 0};
    if (!closed && ::poll(&pfd, 1, 20) == 1) closed = read_all(slow).empty();
  }
  ::close(slow);
  EXPECT_TRUE(closed);
  EXPECT_EQ(debug_server_clients_dropped(), dropped + 2);

  debug_server_set_read_timeout_ms(10000);
}

// Connections that have not shown the token take no client's place: with
// many of them silent, trickling or never reading, a client with the token
// is answered at once; past 16 clients with the token at once the next one
// is turned away.
TEST_F(DebugServer, ConnectionsWithoutTheTokenTurnAwayNoClient) {
  const std::string pong = "{\"id\":0,\"ok\":true,\"pong\":true,\"io_thread\":true}\n";
  const std::string too_many = "{\"id\":0,\"ok\":false,\"error\":\"too many clients\"}\n";
  auto send_line = [](int fd, const std::string& line) { return ::send(fd, line.data(), line.size(), MSG_NOSIGNAL); };
  auto ping = [&] {
    const int fd = open_client();
    send_line(fd, request("\"cmd\":\"ping\""));
    const std::string reply = read_all(fd);
    ::close(fd);
    return reply;
  };
  std::vector<int> held;
  for (int i = 0; i < 40; ++i) held.push_back(open_client());  // silent
  for (int i = 0; i < 30; ++i) {                                  // trickling, never a whole line
    held.push_back(open_client());
    send_line(held.back(), "{");
  }
  for (int i = 0; i < 25; ++i) {  // a line without the token, its answer never read
    held.push_back(open_client());
    send_line(held.back(), "{\"cmd\":\"frame\"}\n");
  }
  for (const int fd : held) ASSERT_GE(fd, 0);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(ping(), pong);
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(reply_json(exchange(request("\"cmd\":\"frame\",\"id\":8")))["id"], 8);
  RecordProperty("ping_ms_with_95_connections_held",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // The trickling ones keep sending; each byte now and then answers nothing
  // and a client with the token is still answered.
  for (int round = 0; round < 3; ++round) {
    for (int i = 40; i < 70; ++i) send_line(held[static_cast<size_t>(i)], "x");
    EXPECT_EQ(ping(), pong) << round;
  }
  for (const int fd : held) ::close(fd);

  // A connection without the token is closed once the token time is over,
  // though its read time is not.
  debug_server_set_token_timeout_ms(200);
  const uint64_t dropped = debug_server_clients_dropped();
  const int quiet = open_client();
  EXPECT_EQ(read_all(quiet), "");
  ::close(quiet);
  EXPECT_GE(debug_server_clients_dropped(), dropped + 1);
  // A client that showed the token in the first part of its line has the
  // rest of the read time for the rest.
  const int split = open_client();
  const std::string line = "{" + token_member() + ",\"cmd\":\"frame\",\"id\":12}\n";
  send_line(split, line.substr(0, line.size() - 3));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // past the token time
  send_line(split, line.substr(line.size() - 3));
  EXPECT_EQ(reply_json(read_all(split))["id"], 12);
  ::close(split);
  debug_server_set_token_timeout_ms(2000);

  // Sixteen clients with the token waiting for a held loop fill every
  // place; the next request is turned away, a ping is still answered, and
  // the places come back once the loop runs.
  debug_server_set_busy_timeout_ms(60000);
  loop_->hold();
  std::vector<std::thread> waiting;
  std::atomic<int> answered{0}, waiters_turned{0};
  for (int i = 0; i < 16; ++i) {
    const int fd = open_client();
    send_line(fd, request("\"cmd\":\"frame\",\"id\":" + std::to_string(100 + i)));
    waiting.emplace_back([&, fd] {
      const std::string reply = read_all(fd);
      ::close(fd);
      if (reply == too_many) ++waiters_turned;
      else if (reply_json(reply)["ok"] == true) ++answered;
    });
  }
  // The next one may still get in while a waiter is not placed yet (so one
  // is turned away instead): asked again until turned away (or 30 s pass).
  std::string turned;
  for (int i = 0; i < 1200 && turned != too_many; ++i) {
    const int fd = open_client();
    send_line(fd, request("\"cmd\":\"frame\",\"id\":99"));
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 25) == 1) turned = read_all(fd);
    ::close(fd);
  }
  EXPECT_EQ(turned, too_many);
  EXPECT_EQ(ping(), pong);
  loop_->release();
  for (std::thread& t : waiting) t.join();
  EXPECT_EQ(answered.load() + waiters_turned.load(), 16);
  EXPECT_EQ(reply_json(exchange(request("\"cmd\":\"frame\",\"id\":9")))["id"], 9);
}

// Clients with the token that ask for a large reply and never read it
// fill every place only until their sends stop making progress: each is
// dropped then, and the next client is answered again.
TEST_F(DebugServer, ClientsThatStopReadingAreDropped) {
  std::vector<int> deaf;
  for (int i = 0; i < 25; ++i) {
    const int fd = open_client();
    ASSERT_GE(fd, 0);
    const int small = 4096;  // a small receive buffer fills at once
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string line = request("\"cmd\":\"gpu_opcodes\",\"id\":" + std::to_string(i));
    ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    deaf.push_back(fd);
  }
  const uint64_t dropped = debug_server_clients_dropped();
  // Asked until answered (or 60 s pass): the deaf ones go once their sends stall.
  json j = json::object();
  for (int i = 0; i < 600 && j.value("id", -1) != 77; ++i) {
    const std::string reply = exchange(request("\"cmd\":\"frame\",\"id\":77"));
    j = reply.rfind("{\"id\":77", 0) == 0 ? reply_json(reply) : json::object();
    if (j.value("id", -1) != 77) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(j.value("id", -1), 77);
  EXPECT_GT(debug_server_clients_dropped(), dropped);
  for (const int fd : deaf) ::close(fd);
}

TEST_F(DebugServer, ReplyOver64MiBBecomesAnError) {
  const std::string text = exchange(request("\"cmd\":\"dump_buffer\",\"id\":4"));
  EXPECT_EQ(text, "{\"id\":4,\"ok\":false,\"error\":\"reply too large\"}\n");
  // The next reply is whole again.
  EXPECT_EQ(reply_json(exchange(request("\"cmd\":\"frame\",\"id\":6")))["id"], 6);
}

// A fatal halt with the server listening parks the emulation thread in a
// poll loop: commands still answer, and the process lives on.
TEST(DebugServerFatal, HaltParksServingCommands) {
  const fs::path folder = fs::temp_directory_path() / ("tw_debugsrv_fatal_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    debug_server_set_folder(folder);
    debug_server_use_ephemeral_port(true);
    debug_server_register("frame", h_frame);
    std::freopen("/dev/null", "w", stdout);
    std::freopen((folder / "stderr.txt").c_str(), "w", stderr);
    debug_server_start(0);
    std::ofstream(folder / "port.txt") << server_port();
    crash_fatal_halt("test halt");
  }
  std::string port_text;
  for (int i = 0; i < 3000 && port_text.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(folder / "port.txt");
    std::getline(in, port_text);
  }
  ASSERT_FALSE(port_text.empty());
  std::string token;
  std::ifstream(folder / "psx_debug_token") >> token;
  const int port = std::stoi(port_text);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string line = "{\"cmd\":\"frame\",\"id\":11,\"token\":\"" + token + "\"}\n";
  ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0);  // still alive, parked
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  EXPECT_EQ(reply_json(reply)["id"], 11);
  std::ifstream err(folder / "stderr.txt");
  std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("FATAL: test halt \xE2\x80\x94 emulation halted; TCP debug server stays live on port " +
                      port_text),
            std::string::npos)
      << text;
  std::error_code ec;
  fs::remove_all(folder, ec);
}

TEST(DebugServerTable, EveryNameOnceAndAliasesShareTheirHandler) {
  const DebugCommand* t = debug_server_commands();
  ASSERT_EQ(debug_server_command_count(), 357u);
  EXPECT_STREQ(t[0].name, "phase_profile");
  EXPECT_STREQ(t[10].name, "ping");
  EXPECT_STREQ(t[24].name, "frame");
  EXPECT_STREQ(t[355].name, "overlay_rescan");
  EXPECT_STREQ(t[356].name, "spu_host_voice");
  EXPECT_EQ(t[357].name, nullptr);
  EXPECT_EQ(t[357].handler, nullptr);
  for (size_t i = 0; i < 357; ++i)
    for (size_t k = i + 1; k < 357; ++k) ASSERT_STRNE(t[i].name, t[k].name);
  EXPECT_FALSE(debug_server_register("not_a_command", h_echo));
  ASSERT_TRUE(debug_server_register("wtrace_arm", h_echo));
  size_t alias = 0;
  while (alias < 357 && std::strcmp(t[alias].name, "wtrace_add") != 0) ++alias;
  ASSERT_LT(alias, 357u);
  EXPECT_EQ(t[alias].handler, h_echo);
  debug_server_register("wtrace_arm", nullptr);
}

TEST(DebugServerJson, EscaperKeepsRepliesValid) {
  const std::string nasty = std::string("q\"b\\s\n\t\x01 ") + "\xc3\xa9";
  const std::string text = "{\"v\":\"" + debug_json_escape(nasty) + "\"}";
  EXPECT_EQ(json::parse(text)["v"], nasty);
  char small[6];
  EXPECT_EQ(debug_json_escape_into(small, 5, "ab\"cd"), 4u);  // never a cut escape
  EXPECT_STREQ(small, "ab\\\"");
  EXPECT_EQ(debug_json_escape_into(small, 3, "a\"b"), 1u);
  EXPECT_STREQ(small, "a");
}

TEST(DebugServerDown, NoTokenFileNoServer) {
  debug_server_set_folder("/proc/self/no-such-folder");
  debug_server_use_ephemeral_port(true);
  testing::internal::CaptureStdout();
  debug_server_start(0);
  const std::string out = testing::internal::GetCapturedStdout();
  int open = 1;
  debug_server_status(&open, nullptr, nullptr);
  EXPECT_EQ(open, 0);
  EXPECT_NE(out.find("token file could not be written"), std::string::npos) << out;
  EXPECT_EQ(debug_server_token(), "");
  debug_server_set_folder({});
}

TEST(DebugServerDown, PollAndStopAreHarmlessWithoutAStart) {
  const uint64_t dropped = debug_server_clients_dropped();  // counts over the whole run
  debug_server_poll();
  debug_server_stop();
  debug_server_reply_printf("dropped");  // outside a handler: nothing happens
  EXPECT_EQ(debug_server_clients_dropped(), dropped);
}

}  // namespace
