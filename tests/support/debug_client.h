// A debug-server client for tests: sends one request line to the running
// server's port on 127.0.0.1 and returns everything it answers until the
// connection closes ("" when it cannot connect); and the in-process form
// through debug_server_invoke.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "diag/debug_server.h"

namespace tw_test {

// A port the kernel just handed out on 127.0.0.1 (free a moment ago).
inline int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// One request line to a debug server on 127.0.0.1:port (another process's
// too); everything it answers until it closes, "" when it cannot connect.
inline std::string debug_exchange_port(int port, const std::string& line) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The same to this process's own server.
inline std::string debug_exchange(const std::string& line) {
  int port = 0;
  debug_server_status(nullptr, &port, nullptr);
  return debug_exchange_port(port, line);
}

// One request run in process; the reply without the line feed the reply
// builder adds (a format's own line feed stays).
inline std::string invoke(const std::string& line) {
  std::string reply = debug_server_invoke(line.c_str());
  if (!reply.empty() && reply.back() == '\n') reply.pop_back();
  return reply;
}

// The same reply parsed (a failed parse is a test failure).
inline nlohmann::json ask(const std::string& line) {
  const std::string reply = invoke(line);
  nlohmann::json j = nlohmann::json::parse(reply, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << reply.substr(0, 400);
  return j;
}

}  // namespace tw_test
