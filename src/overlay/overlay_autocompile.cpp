/*
 * Runs the overlay compile command as a child process and brings what it publishes into the
 * running program. A reader thread cuts the child's output into lines and queues announced paths;
 * a loader thread turns each path into a record; poll, called by the program, adopts the record
 * and later closes the run. Counters and queues are shared under one mutex, and an atomic state
 * goes from idle to running to done and back to idle. configure must come before start_run, and a
 * run ends only through poll or shutdown. The rest builds, quotes and splits command lines and
 * chooses the compiler backend.
 */
#include "overlay/overlay_autocompile.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "overlay/overlay_api.h"
#include "overlay/overlay_shards.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace {

// A longer command is refused whole by configure, because a cut command could still run with wrong
// arguments.
constexpr size_t kCommandMax = 8191;
constexpr size_t kFolderMax = 511;
// A longer output line is not interpreted at all. It counts as dropped, and one dropped line makes
// the run a failure.
constexpr size_t kLineMax = 1023;
constexpr size_t kPublishPathMax = 767;
constexpr size_t kTailMax = 8192;
constexpr size_t kReasonSize = 600;
constexpr int kNiceBelowNormal = 5;

// Holds 0 until autocompile_resolve_backend has run once; autocompile_backend_name turns that 0
// into "auto".
std::atomic<int> g_last_backend{0};

uint64_t monotonic_ms() { return platform_clock_ns() / 1000000u; }

// "PSX_SHARD_RESULT ok=%u failed=%u skipped=%u" with optional name=digits
// tokens after it.
bool parse_result_line(const char* text, uint32_t* ok, uint32_t* failed, uint32_t* skipped) {
  // The %n is not counted in sscanf's result, so three numbers give 3, and used stays -1 unless
  // the scan got past the last number. The outputs are written only after the whole line has
  // passed, so a bad line leaves earlier counts alone.
  unsigned a = 0, b = 0, c = 0;
  int used = -1;
  if (std::sscanf(text, "PSX_SHARD_RESULT ok=%u failed=%u skipped=%u%n", &a, &b, &c, &used) != 3 || used < 0)
    return false;
  const char* p = text + used;
  auto sep = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r'; };
  // The third number must end at a blank or at the end of the text: "skipped=3x" is refused, while
  // "skipped=3 cached=12" goes on to the token loop.
  if (*p && !sep(*p)) return false;
  while (*p) {
    while (sep(*p)) ++p;
    if (!*p) break;
    const char* name = p;
    while (std::isalnum(static_cast<unsigned char>(*p)) || *p == '_') ++p;
    if (p == name || *p != '=') return false;
    ++p;
    const char* digits = p;
    while (*p >= '0' && *p <= '9') ++p;
    // At least one digit is needed and nothing may be glued to it, so "n=" and "n=12x" both refuse
    // the whole line.
    if (p == digits || (*p && !sep(*p))) return false;
  }
  *ok = a;
  *failed = b;
  *skipped = c;
  return true;
}

// The value of the first "--option" word of a split command ("--option=v"
// or "--option v"); false when absent.
bool option_value(const std::vector<std::string>& words, const std::string& option, std::string* value) {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == option) {
      // An option that is the last word has no value and is reported like an absent one.
      if (i + 1 >= words.size()) return false;
      *value = words[i + 1];
      return true;
    }
    // The size test comes first so that the index of '=' is inside the word. The '=' test keeps a
    // longer option with the same beginning from matching.
    if (w.size() > option.size() && w.compare(0, option.size(), option) == 0 && w[option.size()] == '=') {
      *value = w.substr(option.size() + 1);
      return true;
    }
  }
  return false;
}

// Follows symbolic links, and any stat failure, a forbidden folder included, counts as not
// existing.
bool path_exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Command lines.

std::string autocompile_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // No escape exists inside single quotes, so the quote is closed, an escaped quote is added and
    // a new quote is opened: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += "'";
  return out;
}

namespace {

// The words of the compile command, with which of them are paths (quoted in
// the command line) and which are literal option words.
std::vector<std::pair<std::string, bool>> build_words(const AutocompileToolchain& tc, const char* compiler) {
  // A null or empty path falls back to the bare file name, which is relative; an empty output
  // folder below falls back to "cache" beside the executable.
  const char* toml = tc.game_toml_path && *tc.game_toml_path ? *tc.game_toml_path : "game.toml";
  const fs::path out_dir = tc.out_dir.empty() ? tc.exe_dir / "cache" : tc.out_dir;
  const std::string name = compiler ? compiler : "";
  std::vector<std::pair<std::string, bool>> w;
  auto opt = [&](const char* o) { w.emplace_back(o, false); };
  auto path = [&](const std::string& p) { w.emplace_back(p, true); };
  path(tc.interpreter.string());
  path((tc.toolchain_dir / "compile_overlays.py").string());
  opt("--captures"), path(tc.captures_path.string());
  opt("--game-toml"), path(toml);
  opt("--recompiler"), path((tc.toolchain_dir / (tc.recompiler_name ? tc.recompiler_name : "")).string());
  opt("--runtime-include"), path((tc.toolchain_dir / "include").string());
  opt("--project-root"), path(tc.toolchain_dir.string());
  opt("--out-dir"), path(out_dir.string());
  if (tc.cps) opt("--cps");
  // The compiler name is added as an option word, so the command string carries it unquoted. A gcc
  // path is passed only when one is set, whereas tcc is always given its path under the toolchain
  // folder.
  opt("--compiler"), opt(name.c_str());
  if (name == "gcc" && !tc.gcc_path.empty()) opt("--gcc"), path(tc.gcc_path);
  if (name == "tcc") opt("--tcc"), path((tc.toolchain_dir / "tcc" / (tc.tcc_name ? tc.tcc_name : "")).string());
  return w;
}

}  // namespace

// Gives the raw words with no quoting, for starting a process directly. autocompile_build_command
// joins the same words into one line, where only paths are quoted.
std::vector<std::string> autocompile_build_argv(const AutocompileToolchain& tc, const char* compiler) {
  std::vector<std::string> argv;
  for (auto& [word, is_path] : build_words(tc, compiler)) argv.push_back(word);
  return argv;
}

std::string autocompile_build_command(const AutocompileToolchain& tc, const char* compiler) {
  std::string out;
  for (auto& [word, is_path] : build_words(tc, compiler)) {
    if (!out.empty()) out += ' ';
    out += is_path ? autocompile_quote(word) : word;
  }
  return out;
}

// Splits by a subset of shell quoting and returns true when the text needs a real shell. The words
// are filled in either case, which lets check_interpreter_and_paths inspect a shell command too.
// For example, a 'b c'd gives the words "a" and "b cd" and returns false.
bool autocompile_split_command(const std::string& command, std::vector<std::string>* words) {
  words->clear();
  bool shell = false;
  std::string cur;
  // Tells an empty quoted word from no word: '' sets it while cur stays empty, so an empty
  // argument is still pushed.
  bool in_word = false;
  size_t i = 0;
  const size_t n = command.size();
  while (i < n) {
    const char c = command[i];
    if (c == ' ' || c == '\t') {
      if (in_word) words->push_back(cur), cur.clear(), in_word = false;
      ++i;
      continue;
    }
    if (c == '\'') {
      in_word = true;
      const size_t end = command.find('\'', i + 1);
      if (end == std::string::npos) {  // unterminated: the shell would refuse it
        shell = true;
        cur.append(command, i + 1, std::string::npos);
        i = n;
      } else {
        cur.append(command, i + 1, end - i - 1);
        i = end + 1;
      }
      continue;
    }
    if (c == '"') {
      in_word = true;
      ++i;
      bool closed = false;
      while (i < n) {
        const char d = command[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        // Inside double quotes a backslash escapes only these characters; before any other it is
        // kept as text, so "a\b" keeps all three characters.
        if (d == '\\' && i + 1 < n && std::strchr("$`\"\\\n", command[i + 1])) {
          cur += command[i + 1];
          i += 2;
          continue;
        }
        // An escaped $ or backquote was consumed above, so what arrives here is a live expansion
        // that only a shell can carry out.
        if (d == '$' || d == '`') shell = true;
        cur += d;
        ++i;
      }
      if (!closed) shell = true;
      continue;
    }
    if (c == '\\') {
      in_word = true;
      // A backslash at the very end adds nothing; the step of two then moves i past n, which ends
      // the loop.
      if (i + 1 < n) cur += command[i + 1];
      i += 2;
      continue;
    }
    // These characters have a meaning only a shell can give them. ~ and # matter only at the start
    // of a word, so a#b stays an ordinary word. A newline is no separator here: it asks for the
    // shell.
    if (std::strchr("|&;<>()$`*?[\n", c) || ((c == '~' || c == '#') && !in_word)) shell = true;
    in_word = true;
    cur += c;
    ++i;
  }
  if (in_word) words->push_back(cur);
  return shell;
}

std::vector<std::string> autocompile_command_argv(const std::string& command) {
  std::vector<std::string> words;
  // The shell gets the original text, not the split words, because those have already lost their
  // quotes. An empty command gives an empty list, which start_run checks for.
  if (autocompile_split_command(command, &words)) return {"/bin/sh", "-c", command};
  return words;
}

// ---------------------------------------------------------------------------
// Backend choice and the compiler probe.

int autocompile_resolve_backend(const char* configured, int gcc_available) {
  // Stays 0 for "auto", for an empty setting and for unknown text; all of these let the presence
  // of gcc decide.
  int wish = 0;
  if (configured && *configured) {
    if (!std::strcmp(configured, "gcc")) wish = 1;
    else if (!std::strcmp(configured, "tcc")) wish = 3;
    else if (!std::strcmp(configured, "auto-no-gcc")) wish = 4;
  }
  // The environment variable wins over the configured choice, but an unknown value leaves -1 and
  // the configured choice applies. With "tcc" configured, the variable set to "auto" and gcc
  // available, the result is 1. Only 1 or 3 is ever returned, and an explicit "gcc" gives 1 even
  // when none was found.
  int result = -1;
  if (const char* env = std::getenv("PSX_OVERLAY_BACKEND"); env && *env) {
    if (!std::strcmp(env, "gcc")) result = 1;
    else if (!std::strcmp(env, "tcc") || !std::strcmp(env, "auto-no-gcc")) result = 3;
    else if (!std::strcmp(env, "auto")) result = gcc_available ? 1 : 3;
  }
  if (result < 0) {
    if (wish == 4 || wish == 3) result = 3;
    else if (wish == 1) result = 1;
    else result = gcc_available ? 1 : 3;
  }
  g_last_backend.store(result);
  return result;
}

const char* autocompile_backend_name(int code) {
  switch (code) {
    case 1: return "gcc";
    case 2: return "auto";
    case 3: return "tcc";
    case 4: return "auto-no-gcc";
    default: return "auto";
  }
}

int autocompile_effective_backend(void) { return g_last_backend.load(); }

// Returns 1 as soon as one folder of the colon-separated list holds gcc, cc or clang. For "/a::/b"
// the folders tried are "/a" and "/b"; the empty entry between them is skipped, as is an entry
// over 479 characters.
int autocompile_probe_gcc_in(const char* path_list) {
  if (!path_list || !*path_list) return 0;
  const std::string list = path_list;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    const size_t len = end - start;
    if (len >= 1 && len <= 479) {
      const std::string dir = list.substr(start, len);
      for (const char* name : {"gcc", "cc", "clang"}) {
        if (!process_find_program(name, dir.c_str()).empty()) return 1;
      }
    }
    start = end + 1;
  }
  return 0;
}

// The search runs once per process, under call_once so that concurrent first callers share one
// result. A later change of PATH is not noticed.
int autocompile_probe_gcc(void) {
  static std::once_flag once;
  static int result = -1;
  std::call_once(once, [] { result = autocompile_probe_gcc_in(std::getenv("PATH")); });
  return result;
}

// Writes the text as the inside of a JSON string, always terminated, and returns its length
// without the terminator. Input that does not fit is cut between characters, never within an
// escape. Carriage returns are left out.
size_t autocompile_json_escape(char* out, size_t size, const char* in, size_t len) {
  if (!out || size == 0) return 0;
  size_t o = 0;
  const size_t limit = size > 8 ? size - 8 : 0;
  for (size_t i = 0; i < len && o < limit; ++i) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == '\r') continue;
    if (c == '\t') out[o++] = '\\', out[o++] = 't';
    else if (c == '\n') out[o++] = '\\', out[o++] = 'n';
    else if (c == '"' || c == '\\') out[o++] = '\\', out[o++] = static_cast<char>(c);
    else if (c < 0x20 || c >= 0x80) o += static_cast<size_t>(std::snprintf(out + o, size - o, "\\u%04x", c));
    else out[o++] = static_cast<char>(c);
  }
  out[o] = '\0';
  return o;
}

// ---------------------------------------------------------------------------
// The job.

struct AutocompileJob::Impl {
  // The callbacks that load, adopt and discard a record and rescan. load runs on the loader
  // thread, adopt and rescan on the thread that calls poll; discard can run on the loader thread
  // or on the one that starts or shuts down the job.
  AutocompilePublishOps ops{};
  Clock now_ms = nullptr;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool sync_ready = false;  // configure() ran once

  std::string command, working_dir, child_cache, child_captures;

  // start_run sets 1, the loader sets 2 when nothing is left to load, and poll sets 0 after
  // joining both threads. It is atomic so that running() needs no lock.
  std::atomic<int> state{0};  // 0 idle, 1 running, 2 done
  ChildProcess child;         // the reader's while it runs
  pid_t child_pid = 0;        // 0 once the reader has finished with the child
  std::thread loader, reader;
  std::atomic<bool> stop{false};
  bool reader_done = false;

  std::deque<std::string> publish_q;
  // Holds at most one record, since the loader waits for ready_count to be 0 before adding. A
  // record here belongs to the job until poll takes it or reset_queues discards it.
  std::deque<OverlayPublished*> ready_q;
  uint32_t ready_count = 0, ready_high = 0, loads_in_flight = 0, adoptions = 0;

  std::string line;
  bool line_overflow = false;
  std::string tail;

  uint32_t ok = 0, failed = 0, skipped = 0;
  bool result_seen = false;
  int last_exit = -1;

  uint32_t alloc_fail = 0, dropped = 0, load_or_adopt_fail = 0;
  uint32_t load_attempts = 0, load_fail = 0, load_retry = 0, load_giveup = 0;
  uint64_t load_total_us = 0, load_max_us = 0, load_last_us = 0;

  uint32_t runs = 0, failures = 0, consecutive = 0, failed_total = 0, completions = 0;
  // The time in now() milliseconds before which start_run refuses to start; 0 means no waiting.
  uint64_t retry_not_before = 0;
  bool failure_reported = false;

  char degraded[kReasonSize] = {};
  // Set once the reason is complete: the reason is read without the lock
  // (the crash report reads it from a signal handler).
  std::atomic<bool> degraded_set{false};

  uint64_t now() const { return now_ms ? now_ms() : monotonic_ms(); }

  // The first reason is kept and later ones are ignored, because readers without the lock may be
  // using the text. The release store publishes the finished text to the acquire load in
  // degraded_reason. Text beyond the buffer is cut.
  void set_degraded(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (degraded_set.load()) return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(degraded, sizeof degraded, fmt, ap);
    va_end(ap);
    degraded_set.store(true, std::memory_order_release);
  }

  // Everything below runs under mu.
  void interpret(const std::string& l) {
    static constexpr char kPublished[] = "PSX_SHARD_PUBLISHED ";
    // The marker must stand at the very start of the line; sizeof counts the terminating zero,
    // hence the minus one.
    if (l.compare(0, sizeof kPublished - 1, kPublished) == 0) {
      const std::string path = l.substr(sizeof kPublished - 1);
      if (path.empty()) return;
      if (path.size() > kPublishPathMax) {
        ++dropped;
        return;
      }
      try {
        publish_q.push_back(path);
      } catch (const std::bad_alloc&) {
        ++alloc_fail;
        return;
      }
      cv.notify_all();
      return;
    }
    if (l.compare(0, 16, "PSX_SHARD_RESULT") == 0) {
      if (parse_result_line(l.c_str(), &ok, &failed, &skipped)) result_seen = true;
    }
  }

  // Chunks may break a line anywhere, so the unfinished part stays in line until its newline
  // arrives. The raw bytes also go to tail, which keeps the last 8192 for the warning and the
  // status.
  void feed(const char* data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const char c = data[i];
      if (c == '\r') continue;
      if (c == '\n') {
        if (line_overflow) ++dropped;
        else interpret(line);
        line.clear();
        line_overflow = false;
        continue;
      }
      if (line.size() < kLineMax) line += c;
      else line_overflow = true;
    }
    tail.append(data, n);
    if (tail.size() > kTailMax) tail.erase(0, tail.size() - kTailMax);
  }

  // Finds the last result marker anywhere in the kept output, which interpret misses when other
  // text precedes it on the line or no newline follows. In the latter case the counts are
  // recovered, but reader_main has also counted the line as dropped, so the run still fails.
  bool parse_result_from_tail() {
    const size_t at = tail.rfind("PSX_SHARD_RESULT");
    if (at == std::string::npos) return false;
    size_t end = tail.find('\n', at);
    if (end == std::string::npos) end = tail.size();
    std::string text = tail.substr(at, std::min<size_t>(end - at, 255));
    if (parse_result_line(text.c_str(), &ok, &failed, &skipped)) {
      result_seen = true;
      return true;
    }
    return false;
  }

  // False (nothing changed) while a load or an adoption is under way.
  bool reset_queues() {
    if (loads_in_flight || adoptions) return false;
    for (OverlayPublished* r : ready_q) ops.discard(r);
    ready_q.clear();
    publish_q.clear();
    ready_count = 0;
    return true;
  }

  // Doubles the wait with each consecutive failure: 1 s, 2 s, 4 s and so on to 256 s at the ninth,
  // then 300 s from the tenth. The limits on the count and on the shift keep the shifted value far
  // from overflow.
  void note_failure() {
    ++failures;
    if (consecutive <= 30) ++consecutive;
    const uint32_t shift = std::min<uint32_t>(consecutive ? consecutive - 1 : 0, 18);
    retry_not_before = now() + std::min<uint64_t>(1000ull << shift, 300000ull);
    // The warning is printed at the third failure in a row and only once per job, even if a
    // success resets the count and failures return.
    if (consecutive == 3 && !failure_reported) {
      failure_reported = true;
      set_degraded(
          "overlay autocompile failed %u consecutive runs (last exit %d); nothing is being compiled to native "
          "code, so overlay execution stays in the interpreter. Check [runtime] overlay_autocompile_cmd in "
          "game.toml: every path in it must resolve from the process working directory.",
          consecutive, last_exit);
      const std::string shown = tail.size() > 8191 ? tail.substr(tail.size() - 8191) : tail;
      const char* text = shown.empty() ? "    (no output captured)\n" : shown.c_str();
      const size_t tl = std::strlen(text);
      std::printf(
          "tarnwheel: WARNING: overlay autocompile has failed %u consecutive runs (last exit %d).\n"
          "  Nothing is being compiled to native code, so overlay execution stays in the interpreter and\n"
          "  frame times will be far worse than this build is capable of.\n"
          "  Check [runtime] overlay_autocompile_cmd in game.toml: every path in it must resolve from the\n"
          "  process working directory, and the recompiler and tools/compile_overlays.py it names must exist.\n"
          "  Last compiler output:\n%s%s",
          consecutive, last_exit, text, tl && text[tl - 1] == '\n' ? "" : "\n");
      std::fflush(stdout);
    }
  }

  void reader_main() {
    std::string chunk;
    bool child_ended = false;
    for (;;) {
      chunk.clear();
      const bool open = child.read_some(&chunk, nullptr, 100);
      if (!chunk.empty()) {
        std::lock_guard<std::mutex> lk(mu);
        feed(chunk.data(), chunk.size());
      }
      if (!open || child_ended || stop.load()) break;
      // Once the child has ended, what it left in the pipe is read and the
      // run ends even when a helper it started still holds the pipe open
      // (closing the child ends the helper).
      if (child.try_wait() >= 0) child_ended = true;
    }
    const int code = child.wait();
    {
      // Cleared under the lock, so that shutdown, which tests it under the same lock, sends no
      // signal to this number afterwards.
      std::lock_guard<std::mutex> lk(mu);
      child_pid = 0;
    }
    child.close();
    std::lock_guard<std::mutex> lk(mu);
    // Output that ended without a newline leaves a partial line that cannot be trusted to be
    // whole, so it counts as dropped.
    if (!line.empty() || line_overflow) ++dropped;
    last_exit = code;
    reader_done = true;
    cv.notify_all();
  }

  // Takes one path at a time and starts the next only when the previous record has been taken and
  // adopted, so loading never runs ahead of poll. It ends when stop is set, or when the reader is
  // done and no path is left.
  void loader_main() {
    std::unique_lock<std::mutex> lk(mu);
    for (;;) {
      cv.wait(lk, [&] {
        return stop.load() || (publish_q.empty() && reader_done) ||
               (!publish_q.empty() && ready_count == 0 && adoptions == 0);
      });
      if (stop.load()) return;
      if (publish_q.empty()) {
        // The last record may still be waiting in ready_q at this point, which is why poll checks
        // the queues as well as the state.
        state.store(2);
        return;
      }
      const std::string path = publish_q.front();
      publish_q.pop_front();
      // Stays raised through all retries, so reset_queues refuses to clear anything while a record
      // is being made.
      ++loads_in_flight;
      OverlayPublished* record = nullptr;
      uint64_t us = 0;
      // Up to three tries with 100 ms between them; the pause waits on the condition variable so
      // that shutdown can cut it short.
      for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) {
          if (stop.load()) break;
          ++load_retry;
          if (cv.wait_for(lk, std::chrono::milliseconds(100), [&] { return stop.load(); })) break;
        }
        // The lock is released for the load so that the reader and poll can go on meanwhile. The
        // time is overwritten by each try, so the totals below count only the last try of a path.
        lk.unlock();
        const uint64_t t0 = platform_clock_ns();
        record = ops.load ? ops.load(path.c_str()) : nullptr;
        us = (platform_clock_ns() - t0) / 1000u;
        lk.lock();
        if (record) break;
      }
      --loads_in_flight;
      // Counts paths, not tries; the extra tries are in load_retry.
      ++load_attempts;
      load_total_us += us;
      load_last_us = us;
      if (us > load_max_us) load_max_us = us;
      if (!record) {
        ++load_fail;
        ++load_giveup;
        ++load_or_adopt_fail;
        cv.notify_all();
        continue;
      }
      cv.wait(lk, [&] { return ready_count == 0 || stop.load(); });
      if (stop.load()) {
        // The record has not been queued yet, so reset_queues would not find it and it has to be
        // discarded here.
        if (ops.discard) ops.discard(record);
        return;
      }
      ready_q.push_back(record);
      ++ready_count;
      if (ready_count > ready_high) ready_high = ready_count;
      cv.notify_all();
    }
  }

  // Called by configure under the lock. It only reports what does not resolve and does not block
  // later runs.
  void check_interpreter_and_paths() {
    std::vector<std::string> words;
    autocompile_split_command(command, &words);
    if (words.empty()) return;
    const std::string first = words[0].substr(0, 259);
    std::string found;
    if (first.find('/') != std::string::npos) {
      // A name with a slash is taken relative to the working folder, as the child will see it:
      // "tools/py" with "/g" becomes "/g/tools/py". A bare name is searched for instead.
      const fs::path p = first[0] == '/' || working_dir.empty() ? fs::path(first) : fs::path(working_dir) / first;
      if (::access(p.c_str(), X_OK) == 0) found = p.string();
    } else {
      found = process_find_program(first);
    }
    if (!found.empty()) {
      std::printf("tarnwheel: overlay autocompile interpreter: %s\n", found.c_str());
    } else {
      set_degraded(
          "overlay autocompile interpreter \"%s\" does not resolve on PATH; every compile run will fail and "
          "overlay execution will stay in the interpreter.",
          first.c_str());
      std::printf("tarnwheel: overlay autocompile interpreter '%s' does not resolve on PATH \xe2\x80\x94 every "
                  "compile run will fail.\n",
                  first.c_str());
    }
    for (const char* option : {"--recompiler", "--runtime-include"}) {
      std::string value;
      if (!option_value(words, option, &value)) continue;
      value = value.substr(0, 259);
      std::string resolved = value;
      if (!value.empty() && value[0] != '/' && !working_dir.empty()) resolved = working_dir + "/" + value;
      if (path_exists(resolved)) continue;
      set_degraded(
          "overlay autocompile cannot start: %s \"%s\" does not exist (resolved to \"%s\"). Every compile will "
          "fail and overlay execution will stay in the interpreter. Fix the path in [runtime] "
          "overlay_autocompile_cmd, or build the recompiler where it points.",
          option, value.c_str(), resolved.c_str());
      std::printf(
          "tarnwheel: WARNING: overlay autocompile %s \"%s\" does not exist (resolved to \"%s\").\n"
          "  Every overlay compile will fail and execution will stay in the interpreter.\n"
          "  Query the debug server's autocompile_status (\"degraded_reason\") to see this without a console.\n",
          option, value.c_str(), resolved.c_str());
    }
    std::fflush(stdout);
  }
};

// The callbacks are copied, so the caller's table need not outlive the constructor. Null selects
// the overlay functions, and a null clock selects the monotonic one.
AutocompileJob::AutocompileJob(const AutocompilePublishOps* ops, Clock now_ms) : impl_(new Impl) {
  if (ops) {
    impl_->ops = *ops;
  } else {
    impl_->ops = {overlay_publish_load, overlay_adopt_published, overlay_publish_discard, overlay_rescan};
  }
  impl_->now_ms = now_ms;
}

AutocompileJob::~AutocompileJob() {
  // Both threads hold a reference to the Impl, so they must be joined before it is deleted.
  shutdown();
  delete impl_;
}

void AutocompileJob::set_child_paths(const char* cache_dir, const char* captures) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->child_cache = cache_dir ? cache_dir : "";
  impl_->child_captures = captures ? captures : "";
}

void AutocompileJob::configure(const char* command, const char* working_dir) {
  Impl& j = *impl_;
  std::lock_guard<std::mutex> lk(j.mu);
  const std::string cmd = command ? command : "";
  std::string folder = working_dir ? working_dir : "";
  if (folder.size() > kFolderMax) folder.resize(kFolderMax);
  if (cmd.size() > kCommandMax) {
    std::fprintf(stderr,
                 "tarnwheel: overlay autocompile command is %zu chars, over the %zu-char limit; autocompile DISABLED. "
                 "Shorten the command (an @file for long --force-interior lists) instead of relying on "
                 "truncation.\n",
                 cmd.size(), kCommandMax);
    // An empty command is the disabled state: configured() returns 0 and start_run refuses.
    j.command.clear();
  } else {
    j.command = cmd;
  }
  j.working_dir = folder;
  j.sync_ready = true;
  if (!j.command.empty()) j.check_interpreter_and_paths();
}

int AutocompileJob::configured() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->command.empty() ? 0 : 1;
}

// Also 1 when the work is done but poll has not yet closed the run, so the caller must keep
// polling until this returns 0.
int AutocompileJob::running() const { return impl_->state.load() != 0 ? 1 : 0; }

std::string AutocompileJob::command() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->command;
}

std::string AutocompileJob::working_dir() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->working_dir;
}

const char* AutocompileJob::degraded_reason() const {
  // Takes no lock. The returned text lies inside the job and no longer changes once the flag is
  // set.
  return impl_->degraded_set.load(std::memory_order_acquire) ? impl_->degraded : nullptr;
}

// Returns 1 once the child and both threads are running, and 0 when nothing was started: no
// command, a run still open, a retry wait not yet over, or a failed start. Each failed start after
// the checks goes through note_failure and lengthens the wait.
int AutocompileJob::start_run() {
  Impl& j = *impl_;
  ProcessOptions po;
  {
    std::lock_guard<std::mutex> lk(j.mu);
    if (j.command.empty() || j.state.load() != 0) return 0;
    if (j.retry_not_before && j.now() < j.retry_not_before) return 0;
    if (!j.reset_queues()) return 0;
    // Only the figures of a single run are cleared; runs, failures and the consecutive count carry
    // over.
    j.alloc_fail = j.dropped = j.load_or_adopt_fail = 0;
    j.load_attempts = j.load_fail = j.load_retry = j.load_giveup = 0;
    j.load_total_us = j.load_max_us = j.load_last_us = 0;
    j.ready_high = 0;
    j.line.clear();
    j.line_overflow = false;
    j.tail.clear();
    j.ok = j.failed = j.skipped = 0;
    j.result_seen = false;
    j.reader_done = false;
    // A shutdown leaves this set, and new threads would leave at once if it were not cleared
    // before they start.
    j.stop.store(false);
    j.last_exit = -1;

    const std::vector<std::string> argv = autocompile_command_argv(j.command);
    if (argv.empty()) return 0;
    po.program = argv[0];
    po.args.assign(argv.begin() + 1, argv.end());
    po.working_dir = j.working_dir;
    if (!j.child_cache.empty()) po.set_env.emplace_back("PSX_OVERLAY_CACHE_DIR", j.child_cache);
    if (!j.child_captures.empty()) po.set_env.emplace_back("PSX_OVERLAY_CAPTURES", j.child_captures);
    po.set_env.emplace_back("PSX_OVERLAY_LIVE_AUTOCOMPILE", "1");
    po.set_env.emplace_back("PSX_OVERLAY_FLAVOR", "2");
    po.set_env.emplace_back("PSX_OVERLAY_ARCH_ABI", "linux-x64");
    po.capture_stdout = true;
    // Error output goes through the same pipe, so it reaches the tail shown in the warning and in
    // the status.
    po.merge_stderr = true;
    po.nice_increment = kNiceBelowNormal;
  }
  // The child is started on the calling (emulation) thread: it is killed
  // when that thread ends.
  std::string error;
  if (!j.child.start(po, &error)) {
    std::lock_guard<std::mutex> lk(j.mu);
    // There is no child output yet, so the start error takes its place for the warning and the
    // status. The state is still 0, so a later call may try again.
    j.tail = "tarnwheel: " + error + "\n";
    j.note_failure();
    return 0;
  }
  {
    std::lock_guard<std::mutex> lk(j.mu);
    j.child_pid = j.child.pid();
    // Set before the threads exist. Set afterwards, it could overwrite the loader's 2 after a very
    // short run, and poll would never close it.
    j.state.store(1);
    ++j.runs;
  }
  try {
    j.loader = std::thread([&j] { j.loader_main(); });
  } catch (const std::system_error&) {
    j.child.close();
    std::lock_guard<std::mutex> lk(j.mu);
    j.child_pid = 0;
    j.state.store(0);
    j.note_failure();
    return 0;
  }
  try {
    j.reader = std::thread([&j] { j.reader_main(); });
  } catch (const std::system_error&) {
    j.child.close();
    {
      std::lock_guard<std::mutex> lk(j.mu);
      j.child_pid = 0;
      // The loader is already waiting and no reader will ever set reader_done, so it must be told
      // to stop before it is joined. The lock is released first because the loader needs it to
      // wake up.
      j.stop.store(true);
      j.cv.notify_all();
    }
    j.loader.join();
    std::lock_guard<std::mutex> lk(j.mu);
    j.state.store(0);
    j.note_failure();
    return 0;
  }
  return 1;
}

// Adopts at most one record per call, then closes the run once nothing is left of it. Called
// regularly, it keeps the loader moving, because the loader waits for each adoption.
void AutocompileJob::poll() {
  Impl& j = *impl_;
  OverlayPublished* record = nullptr;
  {
    std::lock_guard<std::mutex> lk(j.mu);
    if (!j.sync_ready) return;
    if (!j.ready_q.empty()) {
      record = j.ready_q.front();
      j.ready_q.pop_front();
      --j.ready_count;
      // Raised before the lock is released, so that while adopt runs the loader starts no new load
      // and the queues cannot be reset.
      ++j.adoptions;
    }
  }
  if (record) {
    const int registered = j.ops.adopt ? j.ops.adopt(record) : 0;
    std::lock_guard<std::mutex> lk(j.mu);
    // A result of zero or less counts as a failed adoption and marks the whole run as failed.
    if (registered <= 0) ++j.load_or_adopt_fail;
    --j.adoptions;
    ++j.completions;
    j.cv.notify_all();
  }
  {
    std::lock_guard<std::mutex> lk(j.mu);
    // State 2 alone is not enough: the loader sets it while its last record may still be waiting
    // for adoption.
    if (j.state.load() != 2 || !j.publish_q.empty() || !j.ready_q.empty() || j.loads_in_flight || j.adoptions)
      return;
  }
  if (j.loader.joinable()) j.loader.join();
  if (j.reader.joinable()) j.reader.join();
  {
    std::lock_guard<std::mutex> lk(j.mu);
    if (!j.result_seen) j.parse_result_from_tail();
    if (j.result_seen) j.failed_total += j.failed;
    j.state.store(0);
  }
  if (j.ops.rescan) j.ops.rescan();
  std::lock_guard<std::mutex> lk(j.mu);
  // Counts the end of the run on top of each adoption, so a run with three records adds four. The
  // status shows it as "rescans".
  ++j.completions;
  // Exit code 0 alone does not make a success. A run that exits with 0 but reports failed=1,
  // prints no result line or loses one output line is retried after a wait.
  const bool failed = j.last_exit != 0 || !j.result_seen || j.failed != 0 || j.alloc_fail || j.load_or_adopt_fail ||
                      j.dropped;
  if (failed) {
    j.note_failure();
  } else {
    // Clears only the back-off; a degraded reason once set stays.
    j.consecutive = 0;
    j.retry_not_before = 0;
  }
}

// Stops the run in a fixed order: set stop and wake the loader, kill the child so that the reader
// sees the end, join both, then discard leftovers. It does nothing before configure.
void AutocompileJob::shutdown() {
  Impl& j = *impl_;
  {
    std::lock_guard<std::mutex> lk(j.mu);
    if (!j.sync_ready) return;
    j.stop.store(true);
    j.cv.notify_all();
    if (j.child_pid > 0) {
      // The whole group: helpers the compile started go with it.
      ::kill(-j.child_pid, SIGKILL);
      ::kill(j.child_pid, SIGKILL);
    }
  }
  // Joined without the lock, because both threads need it to finish.
  if (j.loader.joinable()) j.loader.join();
  if (j.reader.joinable()) j.reader.join();
  std::lock_guard<std::mutex> lk(j.mu);
  // With the loader joined no load is under way, so a record still waiting can be discarded.
  j.reset_queues();
  j.state.store(0);
}

// Fills out with one JSON object and returns its length, or size - 1 when it had to be cut. The
// lock is held throughout, so all figures belong to the same moment.
size_t AutocompileJob::status_json(char* out, size_t size) const {
  if (!out || size == 0) return 0;
  const Impl& j = *impl_;
  std::lock_guard<std::mutex> lk(j.mu);
  char reason[720];
  autocompile_json_escape(reason, sizeof reason, j.degraded, std::strlen(j.degraded));
  // Only the last 900 bytes of output are shown, since the end of a failing compile usually says
  // most.
  const size_t tail_from = j.tail.size() > 900 ? j.tail.size() - 900 : 0;
  char tail[2048];
  autocompile_json_escape(tail, sizeof tail, j.tail.data() + tail_from, j.tail.size() - tail_from);
  const int st = j.state.load();
  const uint64_t now = j.now();
  // Milliseconds left until a new start is allowed, or 0 when the time has passed; the comparison
  // keeps the unsigned difference from wrapping.
  const uint64_t retry = j.retry_not_before > now ? j.retry_not_before - now : 0;
  const int n = std::snprintf(
      out, size,
      "{\"degraded\":%d,\"degraded_reason\":\"%s\",\"configured\":%d,\"state\":\"%s\",\"runs\":%u,\"fails\":%u,"
      "\"rescans\":%u,\"last_exit\":%d,\"consecutive_fails\":%u,\"retry_ms\":%llu,\"shard_ok\":%u,\"shard_fail\":%u,"
      "\"shard_skipped\":%u,\"shard_fail_total\":%u,\"shard_result_seen\":%d,\"publish_ready\":%u,"
      "\"publish_ready_highwater\":%u,\"publish_preparing\":%u,\"publish_prepare_count\":%u,"
      "\"publish_prepare_fail\":%u,\"publish_prepare_retry\":%u,\"publish_prepare_giveup\":%u,"
      "\"publish_prepare_total_us\":%llu,\"publish_prepare_max_us\":%llu,\"publish_prepare_last_us\":%llu,"
      "\"output_tail\":\"%s\"}",
      j.degraded[0] ? 1 : 0, j.degraded[0] ? reason : "", j.command.empty() ? 0 : 1,
      st == 1 ? "running" : st == 2 ? "done" : "idle", j.runs, j.failures, j.completions, j.last_exit, j.consecutive,
      static_cast<unsigned long long>(retry), j.ok, j.failed, j.skipped, j.failed_total, j.result_seen ? 1 : 0,
      j.ready_count, j.ready_high, j.loads_in_flight, j.load_attempts, j.load_fail, j.load_retry, j.load_giveup,
      static_cast<unsigned long long>(j.load_total_us), static_cast<unsigned long long>(j.load_max_us),
      static_cast<unsigned long long>(j.load_last_us), tail);
  if (n < 0) {
    out[0] = '\0';
    return 0;
  }
  return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

// ---------------------------------------------------------------------------
// The program's one job.

AutocompileJob& autocompile_job(void) {
  // Never destroyed: app_shutdown_services shuts it down, and threads must
  // not meet a destroyed job during exit.
  static AutocompileJob* job = new AutocompileJob();
  return *job;
}

namespace {
// Plain functions, because the table needs ordinary function pointers and cannot hold member
// functions. They act on the same job as the C functions below.
int ops_configured() { return autocompile_job().configured(); }
int ops_start() { return autocompile_job().start_run(); }
int ops_running() { return autocompile_job().running(); }
void ops_poll() { autocompile_job().poll(); }
const AutocompileBackendOps kOps = {"gcc", ops_configured, ops_start, ops_running, ops_poll};
}  // namespace

const AutocompileBackendOps* autocompile_backend_ops(void) { return &kOps; }

extern "C" {
void autocompile_set_child_paths(const char* cache_dir, const char* captures) {
  autocompile_job().set_child_paths(cache_dir, captures);
}
void autocompile_configure(const char* command, const char* working_dir) {
  autocompile_job().configure(command, working_dir);
}
int autocompile_configured(void) { return autocompile_job().configured(); }
int autocompile_start_run(void) { return autocompile_job().start_run(); }
int autocompile_running(void) { return autocompile_job().running(); }
void autocompile_poll(void) { autocompile_job().poll(); }
void autocompile_shutdown(void) { autocompile_job().shutdown(); }
size_t autocompile_status_json(char* out, size_t size) { return autocompile_job().status_json(out, size); }
const char* autocompile_degraded_reason(void) { return autocompile_job().degraded_reason(); }
// Gives the same answer as autocompile_running, so it also stays 1 until poll has closed a
// finished run.
int overlay_compile_active(void) { return autocompile_job().running(); }
}
