// The overlay compile job: builds the compile command, runs it as a child
// process in the background, loads the shards it announces on a worker
// thread and hands them one per frame to the emulation thread, then collects
// the run and spaces out further runs after failures.
//
// The child runs from an argument vector (never through a shell unless the
// configured command itself uses shell syntax); every path the program puts
// into a command line is single-quoted, so a capture path with quotes, "$" or
// backquotes reaches the child unchanged. The child's environment is built
// for the child alone.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct OverlayPublished;  // a loaded shard waiting for adoption (overlay_shards.h)

// Inputs of autocompile_build_command.
struct AutocompileToolchain {
  std::filesystem::path interpreter;    // the toolchain's python3
  std::filesystem::path toolchain_dir;  // "overlay_toolchain"
  std::filesystem::path captures_path;
  const char* const* game_toml_path = nullptr;  // null pointer or text: "game.toml"
  const char* recompiler_name = "tarnwheel-game";
  std::filesystem::path exe_dir;
  std::string gcc_path;  // empty: gcc from PATH
  const char* tcc_name = "tcc";
  // Output folder of the compile (the cache root; exe_dir / "cache" when
  // empty) and the dispatch mode of the linked translation (--cps).
  std::filesystem::path out_dir;
  bool cps = false;
};

// The compile command's argument vector (program first).
std::vector<std::string> autocompile_build_argv(const AutocompileToolchain& tc, const char* compiler);
// The same as one command line: every path single-quoted.
std::string autocompile_build_command(const AutocompileToolchain& tc, const char* compiler);
// s as one single-quoted shell word ('\'' for each quote inside).
std::string autocompile_quote(const std::string& s);

// Splits a configured command line into words: blanks separate, '...' is
// literal, "..." keeps its text (a backslash escapes $ ` " \ inside), a
// backslash outside quotes escapes the next character. Nothing is expanded.
// Returns true when the line uses what only a shell can do (an unquoted
// | & ; < > ( ) $ ` * ? [ ~ #, a newline, or $ or ` inside double quotes):
// such a line runs as /bin/sh -c with the line.
bool autocompile_split_command(const std::string& command, std::vector<std::string>* words);
// The argument vector that runs a stored command line.
std::vector<std::string> autocompile_command_argv(const std::string& command);

// Backend codes: 0 auto, 1 gcc, 3 tcc, 4 auto-no-gcc.
int autocompile_resolve_backend(const char* configured, int gcc_available);
const char* autocompile_backend_name(int code);
int autocompile_effective_backend(void);
// 1 when PATH (':'-separated) holds gcc, cc or clang; cached after the first
// call. The _in form searches the given list and caches nothing.
int autocompile_probe_gcc(void);
int autocompile_probe_gcc_in(const char* path_list);

// The operations through which the rest of the program drives the job.
struct AutocompileBackendOps {
  const char* name;  // "gcc"
  int (*configured)(void);
  int (*start)(void);
  int (*running)(void);
  void (*poll)(void);
};
const AutocompileBackendOps* autocompile_backend_ops(void);

// What the job does with announced shards; the shard cache's publication
// functions unless a test gives others.
struct AutocompilePublishOps {
  OverlayPublished* (*load)(const char* path);  // worker thread; null: not loaded
  int (*adopt)(OverlayPublished* record);       // emulation thread; takes the record
  void (*discard)(OverlayPublished* record);
  void (*rescan)(void);
};

// One compile job. The program has one (the functions below); tests make
// their own with fake publication and a fake clock.
class AutocompileJob {
 public:
  using Clock = uint64_t (*)(void);  // milliseconds, monotonic
  explicit AutocompileJob(const AutocompilePublishOps* ops = nullptr, Clock now_ms = nullptr);
  ~AutocompileJob();
  AutocompileJob(const AutocompileJob&) = delete;
  AutocompileJob& operator=(const AutocompileJob&) = delete;

  void set_child_paths(const char* cache_dir, const char* captures);
  void configure(const char* command, const char* working_dir);
  int configured() const;
  int start_run();
  int running() const;
  void poll();
  void shutdown();
  size_t status_json(char* out, size_t size) const;
  // The first degraded reason recorded; null when none.
  const char* degraded_reason() const;
  // The stored command line (empty: not configured) and working folder.
  std::string command() const;
  std::string working_dir() const;

  struct Impl;

 private:
  Impl* impl_;
};

AutocompileJob& autocompile_job(void);

extern "C" {
void autocompile_set_child_paths(const char* cache_dir, const char* captures);
void autocompile_configure(const char* command, const char* working_dir);
int autocompile_configured(void);
int autocompile_start_run(void);
int autocompile_running(void);
void autocompile_poll(void);
void autocompile_shutdown(void);
size_t autocompile_status_json(char* out, size_t size);
const char* autocompile_degraded_reason(void);
// 1 while an overlay compile job runs or waits to be collected.
int overlay_compile_active(void);
}

// JSON string body of in[0..len): tab and line feed as \t and \n, carriage
// returns dropped, quote and backslash escaped, other bytes below 0x20 or from
// 0x80 up as \u00XX; stops 8 bytes before the end of out. Returns the length.
size_t autocompile_json_escape(char* out, size_t size, const char* in, size_t len);
