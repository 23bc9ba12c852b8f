// The debug server: listener, I/O thread, client threads, request slot,
// poll, reply builder, argument scanner and sender.
//
// The I/O thread accepts and reads each connection's line until the token
// shows (within the token time, 2 s, or the connection is closed); a client
// with the token (at most 16 at once) gets a thread that reads the rest of
// its line within the read time, answers the liveness probe and waits its
// turn at the slot. Hand-off: the client thread places a request in the one-request slot with a
// fresh sequence number; the emulation thread copies it out at its next
// poll, runs the handler without the lock, and marks the slot done only if
// the slot still holds that sequence number (a request abandoned after the
// busy time-out may finish late; its reply is dropped, never sent to the
// next client). The finished reply is swapped out under the lock and sent
// after the lock is released, so a slow client never stalls the guest.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "diag/debug_server_internal.h"
#include "diag/diag.h"
#include "platform/atomic_file.h"
#include "platform/regular_file.h"

namespace fs = std::filesystem;

namespace {

constexpr int kLineMax = 8191;
constexpr char kPong[] = "{\"id\":0,\"ok\":true,\"pong\":true,\"io_thread\":true}\n";
constexpr char kBusy[] = "{\"ok\":false,\"err\":\"emu busy or frozen\"}\n";
constexpr char kRefused[] = "{\"id\":0,\"ok\":false,\"error\":\"missing or wrong token\"}\n";
constexpr char kTooMany[] = "{\"id\":0,\"ok\":false,\"error\":\"too many clients\"}\n";
// Clients served at once (past the token); one more is answered kTooMany
// and closed.
constexpr int kMaxClients = 16;
// Connections still waiting for their token; a new one past this closes
// the one that has waited longest.
constexpr size_t kMaxPending = 256;
static_assert(sizeof kPong - 1 == 48 && sizeof kBusy - 1 == 40);
constexpr char kTokenFile[] = "psx_debug_token";
constexpr uint64_t kSendChunk = 1u << 20;

// A reply text that grows by doubling up to the reply limit and is reused.
struct ReplyBuffer {
  char* data = nullptr;
  uint64_t length = 0;
  uint64_t capacity = 0;
  int fault = 0;  // 0 fine, 1 too large, 2 allocation failed
};

void swap_replies(ReplyBuffer& a, ReplyBuffer& b) {
  ReplyBuffer t = a;
  a = b;
  b = t;
}

struct Server {
  int listen_fd = -1;
  int port = 4370;
  int last_error = 0;
  std::atomic<int> running{0};
  std::atomic<bool> started{false};
  std::mutex mutex;
  std::condition_variable request_cv;  // nobody waits on it: the emulation thread polls
  std::condition_variable reply_cv;
  std::thread io;
  // The slot (guarded by mutex; state also read without it as a hint).
  std::atomic<int> slot_state{0};  // 0 idle, 1 pending, 2 done
  uint64_t slot_seq = 0;
  char slot_text[kLineMax + 1] = {};
  ReplyBuffer ready;  // the done reply, handed over under the mutex
  // Emulation thread only.
  bool serving = false;
  ReplyBuffer building;
  // Totals and settings.
  std::atomic<uint64_t> stall_ms{0};
  bool ephemeral = false;
  std::atomic<unsigned> busy_ms{30000};
  std::atomic<unsigned> read_ms{10000};  // for a whole request line, from the accept on
  std::atomic<unsigned> token_ms{2000};  // for the token, from the accept on
  std::atomic<uint64_t> dropped{0};      // clients closed without an answer: too many, too slow
  // Each client has its own thread, so one that sends slowly (or not at
  // all) or reads its reply slowly holds up nobody else; the slot takes
  // one request at a time (slot_user), in the order the lines completed.
  std::timed_mutex slot_user;
  std::mutex clients_mutex;
  std::condition_variable clients_cv;
  std::vector<int> client_fds;  // open client sockets, for the stop
  int clients_active = 0;
  std::atomic<int> replies_out{0};  // replies taken from the slot and not yet sent
  void (*access_begin)(void) = nullptr;
  void (*access_end)(void) = nullptr;
  std::mutex config_mutex;  // token and folder
  std::string token;
  fs::path folder;
  fs::path token_path;
};

Server& server() {
  static Server* s = new Server;  // lives for the whole run (never destroyed at exit)
  return *s;
}

uint64_t now_ms() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void send_all(int fd, const char* data, size_t length) { debug_server_send(fd, data, length); }

// Appends text and a line feed to the reply being built.
void reply_append(const char* text, size_t n) {
  Server& g = server();
  if (!g.serving) return;
  ReplyBuffer& r = g.building;
  if (r.fault) return;
  const uint64_t need = r.length + n + 2;
  if (need > r.capacity) {
    uint64_t cap = r.capacity ? r.capacity : 65536;
    while (cap < need && cap <= kDebugReplyLimit) cap *= 2;
    if (cap > kDebugReplyLimit) {
      r.fault = 1;
      return;
    }
    char* p = static_cast<char*>(std::realloc(r.data, cap));
    if (!p) {
      r.fault = 2;
      return;
    }
    r.data = p;
    r.capacity = cap;
  }
  std::memcpy(r.data + r.length, text, n);
  r.length += n;
  r.data[r.length++] = '\n';
  r.data[r.length] = '\0';
}

// Runs one request line as the handler's reply (defined after the poll).
void run_request(const char* line);

// A reply that could not be built whole is replaced by an error reply.
void finish_reply(int32_t id) {
  Server& g = server();
  ReplyBuffer& r = g.building;
  if (!r.fault) return;
  const char* what = r.fault == 1 ? "reply too large" : "oom";
  r.fault = 0;
  r.length = 0;
  char text[128];
  const int n = std::snprintf(text, sizeof text, "{\"id\":%d,\"ok\":false,\"error\":\"%s\"}", id, what);
  reply_append(text, static_cast<size_t>(n));
}

// The id of a request: the first "id" key, then blanks and colons, one
// optional opening quote, and a number with base prefixes; 0 otherwise.
int32_t request_id(const char* line) {
  const char* p = std::strstr(line, "\"id\"");
  if (!p) return 0;
  p += 4;
  while (*p == ' ' || *p == ':') ++p;
  if (*p == '"') ++p;
  if (*p != '-' && !(*p >= '0' && *p <= '9')) return 0;
  return static_cast<int32_t>(std::strtol(p, nullptr, 0));
}

bool same_token(const char* given, size_t n, const std::string& expected) {
  if (expected.empty() || n != expected.size()) return false;
  unsigned diff = 0;
  for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
  return diff == 0;
}

// The first "token" member of text when it holds the expected token: its
// key in *key and the closing quote of its value as the result; null when
// absent (or not whole yet) or wrong. text is left as it is.
const char* find_token(const char* text, const std::string& expected, const char** key = nullptr) {
  const char* at = std::strstr(text, "\"token\"");
  if (!at) return nullptr;
  const char* p = at + 7;
  while (*p == ' ' || *p == ':') ++p;
  if (*p != '"') return nullptr;
  const char* value = p + 1;
  const char* close = std::strchr(value, '"');
  if (!close || !same_token(value, static_cast<size_t>(close - value), expected)) return nullptr;
  if (key) *key = at;
  return close;
}

// Checks the "token" member of a line and removes it (with one comma next to
// it), so that handlers never see the secret. False when absent or wrong.
bool take_token(char* line, const std::string& expected) {
  const char* key = nullptr;
  const char* close = find_token(line, expected, &key);
  if (!close) return false;
  char* begin = line + (key - line);
  char* end = line + (close - line) + 1;
  char* after = end;
  while (*after == ' ') ++after;
  if (*after == ',') {
    end = after + 1;
  } else {
    char* before = begin;
    while (before > line && before[-1] == ' ') --before;
    if (before > line && before[-1] == ',') begin = before - 1;
  }
  std::memmove(begin, end, std::strlen(end) + 1);
  return true;
}

// The line's end is held: a line feed among the held bytes, or the longest
// line.
bool line_complete(const char* line, size_t held) {
  return held >= static_cast<size_t>(kLineMax) || std::memchr(line, '\n', held) != nullptr;
}

// Ends a complete line at its line feed, without a carriage return before
// it (the longest line loses a carriage return in its last byte).
void end_line(char (&line)[kLineMax + 1], size_t held) {
  if (char* lf = static_cast<char*>(std::memchr(line, '\n', held))) {
    *lf = '\0';
    if (lf > line && lf[-1] == '\r') lf[-1] = '\0';
  } else if (held >= static_cast<size_t>(kLineMax) && line[kLineMax - 1] == '\r') {
    line[kLineMax - 1] = '\0';
  }
}

std::string current_token() {
  Server& g = server();
  std::lock_guard<std::mutex> lock(g.config_mutex);
  return g.token;
}

// A connection handed to a client thread: what it sent so far (the token
// among it) and when its whole line must be in.
struct Admitted {
  std::string held;
  uint64_t deadline = 0;
};

// Reads the rest of a request line after the held bytes; false when the
// peer closed, a receive failed, the line did not arrive whole by the
// deadline (however slowly it trickled in) or the server stops first.
bool read_line(int fd, char (&line)[kLineMax + 1], size_t& held, uint64_t deadline) {
  Server& g = server();
  line[held] = '\0';
  for (;;) {
    if (line_complete(line, held)) return true;
    const uint64_t now = now_ms();
    if (now >= deadline) {
      g.dropped.fetch_add(1);
      return false;
    }
    pollfd pfd{fd, POLLIN, 0};
    const int r = ::poll(&pfd, 1, static_cast<int>(deadline - now < 100 ? deadline - now : 100));
    if (!g.running.load()) return false;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) continue;
    const ssize_t n = ::recv(fd, line + held, kLineMax - held, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    held += static_cast<size_t>(n);
    line[held] = '\0';
  }
}

// A client that showed the token: the rest of its line (when it came in
// part), then the emulation thread's turn.
void serve_client(int fd, const Admitted& a, ReplyBuffer& out) {
  Server& g = server();
  static thread_local char line[kLineMax + 1];
  size_t held = a.held.size();
  std::memcpy(line, a.held.data(), held);
  if (!read_line(fd, line, held, a.deadline)) return;
  end_line(line, held);
  if (!take_token(line, current_token())) {
    send_all(fd, kRefused, sizeof kRefused - 1);
    return;
  }
  if (std::strstr(line, "\"ping\"")) {
    send_all(fd, kPong, sizeof kPong - 1);
    return;
  }
  const uint64_t deadline = now_ms() + g.busy_ms.load();
  std::unique_lock<std::timed_mutex> user(g.slot_user, std::defer_lock);
  while (!user.try_lock_for(std::chrono::milliseconds(100))) {
    if (!g.running.load() || now_ms() >= deadline) {
      send_all(fd, kBusy, sizeof kBusy - 1);
      return;
    }
  }
  std::unique_lock<std::mutex> lock(g.mutex);
  const uint64_t seq = ++g.slot_seq;
  std::snprintf(g.slot_text, sizeof g.slot_text, "%s", line);
  g.slot_state.store(1);
  g.request_cv.notify_all();
  while (!(g.slot_state.load() == 2 && g.slot_seq == seq) && g.running.load()) {
    const uint64_t now = now_ms();
    if (now >= deadline) break;
    const uint64_t wait = deadline - now < 1000 ? deadline - now : 1000;
    g.reply_cv.wait_for(lock, std::chrono::milliseconds(wait));
  }
  if (g.slot_state.load() == 2 && g.slot_seq == seq) {
    swap_replies(out, g.ready);
    g.replies_out.fetch_add(1);
    g.slot_state.store(0);
    lock.unlock();
    user.unlock();  // the next client's request may go in while this reply is sent
    if (out.length) send_all(fd, out.data, out.length);
    g.replies_out.fetch_sub(1);
    return;
  }
  // Busy: the request stays pending and still runs at a later poll; its
  // reply then has no client and is dropped.
  lock.unlock();
  send_all(fd, kBusy, sizeof kBusy - 1);
}

void client_main(int fd, Admitted a) {
  Server& g = server();
  pthread_setname_np(pthread_self(), "psx-dbg-client");
  ReplyBuffer out;
  serve_client(fd, a, out);
  std::free(out.data);
  std::lock_guard<std::mutex> lock(g.clients_mutex);
  std::erase(g.client_fds, fd);
  ::close(fd);
  --g.clients_active;
  g.clients_cv.notify_all();
}

// Answers a connection the I/O thread ends itself (a short fixed reply that
// fits the socket's buffer, or none) and closes it. What the client sent
// past its line is read off first: closing with unread bytes would reset
// the connection and could lose the answer.
void answer_and_close(int fd, const char* text, size_t length) {
  if (length) ::send(fd, text, length, MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  char drain[4096];
  while (::recv(fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {
  }
  ::close(fd);
}

// Gives a client that showed the token a thread of its own; one past the
// limit of clients served at once is turned away.
void admit(int fd, Admitted a) {
  Server& g = server();
  {
    std::lock_guard<std::mutex> lock(g.clients_mutex);
    if (g.clients_active >= kMaxClients) {
      g.dropped.fetch_add(1);
      answer_and_close(fd, kTooMany, sizeof kTooMany - 1);
      return;
    }
    ++g.clients_active;
    g.client_fds.push_back(fd);
  }
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  try {
    std::thread(client_main, fd, std::move(a)).detach();
    return;
  } catch (...) {
  }
  {
    std::lock_guard<std::mutex> lock(g.clients_mutex);
    std::erase(g.client_fds, fd);
    --g.clients_active;
  }
  g.dropped.fetch_add(1);
  answer_and_close(fd, kTooMany, sizeof kTooMany - 1);
}

// A connection that has not shown the token yet. Nothing but the I/O
// thread's own list holds it: it takes no client's place.
struct Pending {
  int fd = -1;
  uint64_t accepted = 0;
  std::string held;
};

// Reads what a waiting connection sent; false once it is dealt with
// (closed, answered, or handed to a client thread).
bool read_pending(Pending& p) {
  Server& g = server();
  char buf[kLineMax];
  const ssize_t n = ::recv(p.fd, buf, kLineMax - p.held.size(), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  if (n <= 0) {
    ::close(p.fd);
    return false;
  }
  p.held.append(buf, static_cast<size_t>(n));
  const std::string token = current_token();
  if (!line_complete(p.held.data(), p.held.size())) {
    // The token may come before the end of a long line; a connection that
    // has shown it gets a thread and the rest of the read time.
    if (!find_token(p.held.c_str(), token)) return true;
    admit(p.fd, Admitted{std::move(p.held), p.accepted + g.read_ms.load()});
    return false;
  }
  static thread_local char line[kLineMax + 1];
  std::memcpy(line, p.held.data(), p.held.size());
  line[p.held.size()] = '\0';
  end_line(line, p.held.size());
  if (!take_token(line, token)) {
    answer_and_close(p.fd, kRefused, sizeof kRefused - 1);
    return false;
  }
  if (std::strstr(line, "\"ping\"")) {
    answer_and_close(p.fd, kPong, sizeof kPong - 1);
    return false;
  }
  admit(p.fd, Admitted{std::move(p.held), p.accepted + g.read_ms.load()});
  return false;
}

// Closes the connection that has waited longest for its token.
void drop_oldest(std::vector<Pending>& pending) {
  if (pending.empty()) return;
  server().dropped.fetch_add(1);
  ::close(pending.front().fd);
  pending.erase(pending.begin());
}

// Accepts clients and reads each one's line until it shows the token; a
// connection that does not within the token time is closed. Only clients
// that showed it count against the clients served at once, so silent,
// trickling or never-reading connections, however many come and go, turn
// away no client that has the token.
void io_thread_main() {
  Server& g = server();
  pthread_setname_np(pthread_self(), "psx-dbg-io");
  std::vector<Pending> pending;
  std::vector<pollfd> fds;
  while (g.running.load()) {
    const uint64_t wait_ms = std::min<uint64_t>(g.read_ms.load(), g.token_ms.load());
    uint64_t now = now_ms();
    uint64_t next = 100;
    for (const Pending& p : pending) next = std::min(next, p.accepted + wait_ms > now ? p.accepted + wait_ms - now : 0);
    fds.assign(1, pollfd{g.listen_fd, POLLIN, 0});
    for (const Pending& p : pending) fds.push_back(pollfd{p.fd, POLLIN, 0});
    const int r = ::poll(fds.data(), fds.size(), static_cast<int>(next));
    if (!g.running.load()) break;
    if (r < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // What came in is read before any time is judged: a connection whose
    // token arrived in time keeps it however late this thread woke.
    size_t at = 0;
    for (size_t i = 1; r > 0 && i < fds.size(); ++i) {
      if (fds[i].revents == 0) {
        ++at;
        continue;
      }
      if (read_pending(pending[at])) ++at;
      else pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(at));
    }
    for (int accepted = 0; r > 0 && (fds[0].revents & POLLIN) && accepted < 64; ++accepted) {
      const int client = ::accept4(g.listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client < 0) {
        // Out of descriptors: the longest-waiting connection makes room.
        if (errno == EMFILE || errno == ENFILE) drop_oldest(pending);
        break;
      }
      if (pending.size() >= kMaxPending) drop_oldest(pending);
      pending.push_back(Pending{client, now_ms(), {}});
      // A line that came with the connection is read at once.
      if (!read_pending(pending.back())) pending.pop_back();
    }
    // Connections past their token time are closed.
    now = now_ms();
    std::erase_if(pending, [&](const Pending& p) {
      if (now < p.accepted + wait_ms) return false;
      g.dropped.fetch_add(1);
      ::close(p.fd);
      return true;
    });
  }
  for (const Pending& p : pending) ::close(p.fd);
}

// A fresh token written to a user-only file in the diagnostics folder.
bool write_token(std::string* token, fs::path* where) {
  unsigned char raw[16];
  size_t got = 0;
  while (got < sizeof raw) {
    const ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string t;
  for (unsigned char c : raw) {
    t += kHex[c >> 4];
    t += kHex[c & 15];
  }
  const fs::path path = debug_server_folder() / kTokenFile;
  AtomicFileWriter w;
  std::string error;
  if (!w.open(path, &error, AtomicLinks::replace)) return false;
  if (::fchmod(::fileno(w.file()), S_IRUSR | S_IWUSR) != 0) return false;
  std::fprintf(w.file(), "%s\n", t.c_str());
  if (!w.commit(&error)) return false;
  *token = t;
  *where = path;
  return true;
}

}  // namespace

extern "C" {

void debug_server_start(int port) {
  Server& g = server();
  if (g.running.load() || g.listen_fd >= 0) return;
  if (port > 0) g.port = port;
  debug_arm_before_socket();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);  // the I/O thread polls it
  if (fd < 0) {
    g.last_error = errno;
    std::printf("tarnwheel: debug server socket() FAILED\n");
    std::fflush(stdout);
    return;
  }
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(g.ephemeral ? 0 : g.port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    g.last_error = errno;
    std::printf("tarnwheel: debug server bind(%d) FAILED\n", g.port);
    std::fflush(stdout);
    ::close(fd);
    return;
  }
  if (g.ephemeral) {
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) g.port = ntohs(addr.sin_port);
  }
  ::listen(fd, 128);
  // The token file appears only once the socket listens (a tool waiting
  // for it can connect at once); without it the server stays down.
  std::string token;
  fs::path token_path;
  if (!write_token(&token, &token_path)) {
    std::printf("tarnwheel: debug server token file could not be written in %s; server not started\n",
                debug_server_folder().string().c_str());
    std::fflush(stdout);
    ::close(fd);
    return;
  }
  g.listen_fd = fd;
  g.last_error = 0;
  {
    std::lock_guard<std::mutex> lock(g.config_mutex);
    g.token = token;
    g.token_path = token_path;
  }
  std::printf("tarnwheel: debug server LISTENING on 127.0.0.1:%d\n", g.port);
  std::printf("tarnwheel: debug server token in %s\n", token_path.string().c_str());
  std::fflush(stdout);
  if (!g.building.data) {
    g.building.data = static_cast<char*>(std::malloc(65536));
    g.building.capacity = g.building.data ? 65536 : 0;
  }
  g.started.store(true);
  g.running.store(1);
  try {
    g.io = std::thread(io_thread_main);
  } catch (...) {
    g.running.store(0);
  }
  debug_arm_after_threads();
}

void debug_server_stop(void) {
  Server& g = server();
  g.running.store(0);
  if (g.listen_fd >= 0) ::shutdown(g.listen_fd, SHUT_RDWR);  // wakes a blocked accept
  if (g.io.joinable()) {
    {
      std::lock_guard<std::mutex> lock(g.mutex);
      g.reply_cv.notify_all();
    }
    g.io.join();
  }
  // A reply the emulation thread has already made (quit's among them) goes
  // out before the sockets close: at most a second is given to it.
  for (int i = 0; i < 1000 && (g.slot_state.load() == 2 || g.replies_out.load() > 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    // Client threads end at their next check of the running flag (a tenth
    // of a second at most), a client waiting on the loop with its "busy"
    // answer: that answer goes out before the sockets close. A send still
    // in progress after a second (a peer that does not read) ends when its
    // socket is shut down.
    std::unique_lock<std::mutex> lock(g.clients_mutex);
    g.clients_cv.wait_for(lock, std::chrono::seconds(1), [&] { return g.clients_active == 0; });
    for (const int fd : g.client_fds) ::shutdown(fd, SHUT_RDWR);
    g.clients_cv.wait(lock, [&] { return g.clients_active == 0; });
  }
  {
    // A request still waiting does not run once the server is down.
    std::lock_guard<std::mutex> lock(g.mutex);
    g.slot_state.store(0);
  }
  if (g.listen_fd >= 0) {
    ::close(g.listen_fd);
    g.listen_fd = -1;
  }
  if (g.started.load()) debug_disarm_at_stop();
  std::lock_guard<std::mutex> lock(g.config_mutex);
  if (!g.token_path.empty()) {
    std::error_code ec;
    fs::remove(g.token_path, ec);
  }
  g.token.clear();
  g.token_path.clear();
}

void debug_server_status(int* open, int* port, int* last_error) {
  Server& g = server();
  if (open) *open = g.listen_fd >= 0 ? 1 : 0;
  if (port) *port = g.port;
  if (last_error) *last_error = g.last_error;
}

void debug_server_poll(void) {
  trace_progress_hook();
  Server& g = server();
  if (!g.started.load(std::memory_order_relaxed) || g.serving) return;
  if (g.slot_state.load(std::memory_order_relaxed) != 1) return;
  char line[kLineMax + 1];
  uint64_t seq;
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    if (g.slot_state.load() != 1) return;
    std::memcpy(line, g.slot_text, sizeof line);
    line[kLineMax] = '\0';
    seq = g.slot_seq;
  }
  run_request(line);
  std::lock_guard<std::mutex> lock(g.mutex);
  if (g.slot_state.load() == 1 && g.slot_seq == seq) {
    swap_replies(g.building, g.ready);
    g.slot_state.store(2);
    g.reply_cv.notify_all();
  }
}


void debug_server_reply_printf(const char* format, ...) {
  if (!server().serving || !format) return;
  char local[65536];
  va_list ap;
  va_start(ap, format);
  va_list again;
  va_copy(again, ap);
  const int n = std::vsnprintf(local, sizeof local, format, ap);
  va_end(ap);
  if (n < 0) {
    va_end(again);
    return;
  }
  if (static_cast<size_t>(n) < sizeof local) {
    va_end(again);
    reply_append(local, static_cast<size_t>(n));
    return;
  }
  char* big = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
  if (big && std::vsnprintf(big, static_cast<size_t>(n) + 1, format, again) == n)
    reply_append(big, static_cast<size_t>(n));
  else if (!big)
    server().building.fault = 2;
  va_end(again);
  std::free(big);
}

void debug_server_reply_append(const char* text) {
  if (text) reply_append(text, std::strlen(text));
}

char* debug_server_arg(const char* request, const char* key, char* out, unsigned size) {
  if (!request || !key || !out || size == 0) return nullptr;
  const size_t klen = std::strlen(key);
  const char* p = nullptr;
  for (const char* q = std::strchr(request, '"'); q; q = std::strchr(q + 1, '"')) {
    if (std::strncmp(q + 1, key, klen) == 0 && q[1 + klen] == '"') {
      p = q + klen + 2;
      break;
    }
  }
  if (!p) return nullptr;
  while (*p == ' ' || *p == ':') ++p;
  unsigned n = 0;
  if (*p == '"') {
    ++p;
    while (*p && *p != '"' && n + 1 < size) out[n++] = *p++;
    out[n] = '\0';
    return out;
  }
  while (*p && *p != ' ' && *p != ',' && *p != '}' && n + 1 < size) out[n++] = *p++;
  out[n] = '\0';
  bool digits = n > 0;
  for (unsigned i = 0; i < n && digits; ++i) digits = out[i] >= '0' && out[i] <= '9';
  if (digits) {
    unsigned long long v = 0;
    for (unsigned i = 0; i < n; ++i) {
      const unsigned d = static_cast<unsigned>(out[i] - '0');
      v = v > (~0ull - d) / 10 ? ~0ull : v * 10 + d;
    }
    std::snprintf(out, size, "0x%llX", v);
  }
  return out;
}

uint64_t debug_server_send(int client, const char* data, uint64_t len) {
  const uint64_t start = now_ms();
  timeval tv{2, 0};
  ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  uint64_t done = 0;
  while (done < len) {
    if (now_ms() - start > 15000) break;
    const uint64_t chunk = len - done < kSendChunk ? len - done : kSendChunk;
    const ssize_t n = ::send(client, data + done, chunk, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<uint64_t>(n);
    trace_progress_hook();
  }
  // A peer that stopped reading (a send without progress for 2 s) is
  // dropped with its reply cut short.
  if (done < len) server().dropped.fetch_add(1);
  const uint64_t spent = now_ms() - start;
  server().stall_ms.fetch_add(spent);
  return spent;
}

uint64_t debug_server_send_stall_ms(void) { return server().stall_ms.load(); }
uint64_t debug_server_clients_dropped(void) { return server().dropped.load(); }

}  // extern "C"

std::string debug_server_invoke(const char* line) {
  Server& g = server();
  if (g.serving || !line) return "";
  char copy[kLineMax + 1];
  std::snprintf(copy, sizeof copy, "%s", line);
  run_request(copy);
  return g.building.data ? std::string(g.building.data, g.building.length) : std::string();
}

namespace {
void run_request(const char* line) {
  Server& g = server();
  g.building.length = 0;
  g.building.fault = 0;
  if (g.building.data) g.building.data[0] = '\0';
  g.serving = true;
  if (line[0]) {
    char name[64];
    if (!debug_server_arg(line, "cmd", name, sizeof name)) {
      std::snprintf(name, sizeof name, "%s", line);
      size_t n = std::strlen(name);
      while (n > 0 && (name[n - 1] == ' ' || name[n - 1] == '\r')) name[--n] = '\0';
    }
    const int32_t id = request_id(line);
    bool known = false;
    const DebugCommandHandler handler = debug_server_find(name, &known);
    if (handler) {
      if (g.access_begin) g.access_begin();
      handler(id, line);
      if (g.access_end) g.access_end();
    } else {
      debug_server_reply_printf("{\"id\":%d,\"ok\":false,\"error\":\"%s\"}", id,
                                known ? "command not available in this build" : "unknown command");
    }
    finish_reply(id);
  }
  g.serving = false;
}
}  // namespace

void debug_server_set_access_marks(void (*begin)(void), void (*end)(void)) {
  server().access_begin = begin;
  server().access_end = end;
}

void debug_server_set_folder(const fs::path& folder) {
  Server& g = server();
  std::lock_guard<std::mutex> lock(g.config_mutex);
  g.folder = folder;
}

fs::path debug_server_folder(void) {
  Server& g = server();
  {
    std::lock_guard<std::mutex> lock(g.config_mutex);
    if (!g.folder.empty()) return g.folder;
  }
  return crash_report_dir();
}

std::string debug_server_token(void) {
  Server& g = server();
  std::lock_guard<std::mutex> lock(g.config_mutex);
  return g.token;
}

namespace {

// The diagnostics folder as the kernel names it (links in the folder's own
// path are the user's set-up and stay allowed); empty when unknown.
fs::path canonical_folder() {
  const fs::path folder = debug_server_folder();
  if (folder.empty()) return {};
  std::error_code ec;
  fs::path base = fs::weakly_canonical(folder, ec);
  return ec ? fs::path() : base;
}

}  // namespace

bool debug_server_resolve_path(std::string_view relative, fs::path* out) {
  if (relative.empty() || relative.find('\0') != std::string_view::npos ||
      relative.find('\\') != std::string_view::npos)
    return false;
  const fs::path rel(relative);
  if (rel.is_absolute() || rel.has_root_name() || rel.has_root_directory()) return false;
  for (const fs::path& part : rel)
    if (part == "..") return false;
  const fs::path base = canonical_folder();
  if (base.empty()) return false;
  // Each part below the folder is looked at itself (lstat): a link is
  // refused whether it points inside, outside or nowhere, since a write
  // would follow it; past the first absent part nothing can exist.
  fs::path full = base;
  bool absent = false;
  for (const fs::path& part : rel) {
    if (part.empty() || part == ".") continue;
    full /= part;
    if (absent) continue;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) {
      // Absent, or under a file: the command's own open or create fails
      // and says why.
      if (errno != ENOENT && errno != ENOTDIR) return false;
      absent = true;
      continue;
    }
    if (S_ISLNK(st.st_mode)) return false;
  }
  if (full == base) return false;  // the folder itself
  if (out) *out = full;
  return true;
}

namespace {

std::atomic<void (*)(const fs::path&)> g_open_hook{nullptr};

// The part of resolved below the diagnostics folder (the folder itself in
// *base); false (errno EINVAL) when resolved lies elsewhere.
bool below_folder(const fs::path& resolved, fs::path* base, fs::path* rest) {
  if (const auto hook = g_open_hook.load()) hook(resolved);
  *base = canonical_folder();
  *rest = base->empty() ? fs::path() : resolved.lexically_relative(*base);
  if (rest->empty() || *rest->begin() == "..") {
    errno = EINVAL;
    return false;
  }
  return true;
}

}  // namespace

void debug_server_set_open_hook(void (*hook)(const fs::path& resolved)) { g_open_hook = hook; }

std::FILE* debug_server_fopen(const fs::path& resolved, const char* mode) {
  fs::path base, rel;
  return below_folder(resolved, &base, &rel) ? platform_fopen_beneath(base, rel, mode) : nullptr;
}

int debug_server_open_folder(const fs::path& resolved, bool make) {
  fs::path base, rel;
  if (!below_folder(resolved, &base, &rel)) return -1;
  const int at = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) return -1;
  const int fd = platform_open_folder_beneath(at, rel, make);
  const int err = errno;
  ::close(at);
  errno = err;
  return fd;
}

bool debug_server_arg_path(int32_t id, const char* request, const char* key, fs::path* out) {
  char value[4096];
  if (!debug_server_arg(request, key, value, sizeof value) || !value[0]) {
    const std::string text = std::string("missing ") + key;
    debug_server_reply_error(id, text.c_str());
    return false;
  }
  if (!debug_server_resolve_path(value, out)) {
    debug_server_reply_error(id, "path must be relative to the diagnostics folder");
    return false;
  }
  return true;
}

namespace {

// The escaped form of one byte into esc; returns its length.
size_t escape_byte(unsigned char c, char (&esc)[8]) {
  switch (c) {
    case '"': return std::snprintf(esc, sizeof esc, "\\\""), 2;
    case '\\': return std::snprintf(esc, sizeof esc, "\\\\"), 2;
    case '\n': return std::snprintf(esc, sizeof esc, "\\n"), 2;
    case '\r': return std::snprintf(esc, sizeof esc, "\\r"), 2;
    case '\t': return std::snprintf(esc, sizeof esc, "\\t"), 2;
    default:
      if (c < 0x20) return static_cast<size_t>(std::snprintf(esc, sizeof esc, "\\u%04x", c));
      esc[0] = static_cast<char>(c);
      return 1;
  }
}

}  // namespace

size_t debug_json_escape_into(char* out, size_t size, const char* text) {
  if (!out || size == 0) return 0;
  size_t n = 0;
  for (const char* p = text ? text : ""; *p; ++p) {
    char esc[8];
    const size_t k = escape_byte(static_cast<unsigned char>(*p), esc);
    if (n + k + 1 > size) break;
    std::memcpy(out + n, esc, k);
    n += k;
  }
  out[n] = '\0';
  return n;
}

std::string debug_json_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    char esc[8];
    out.append(esc, escape_byte(static_cast<unsigned char>(c), esc));
  }
  return out;
}

void debug_server_reply_error(int32_t id, const char* text) {
  char escaped[1024];
  debug_json_escape_into(escaped, sizeof escaped, text);
  debug_server_reply_printf("{\"id\":%d,\"ok\":false,\"error\":\"%s\"}", id, escaped);
}

void debug_server_use_ephemeral_port(bool on) { server().ephemeral = on; }
void debug_server_set_busy_timeout_ms(unsigned ms) { server().busy_ms.store(ms); }
void debug_server_set_read_timeout_ms(unsigned ms) { server().read_ms.store(ms); }
void debug_server_set_token_timeout_ms(unsigned ms) { server().token_ms.store(ms); }
