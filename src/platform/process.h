// Child processes started from an argument vector (never through a shell),
// with their output on pipes.
//
// Each child leads a process group of its own; closing the ChildProcess (or
// destroying it) kills that whole group, helpers the child started included,
// and reaps the child. The child also gets SIGKILL when the thread that
// started it ends (PR_SET_PDEATHSIG), so start children from a thread that
// outlives them (the main or emulation thread), not from a short-lived worker.
// The child's environment is built for it alone; the parent's is never
// changed.
#pragma once
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

struct ProcessOptions {
  // A path, or a bare name looked up on the parent's PATH.
  std::string program;
  // argv[1..]; argv[0] is program.
  std::vector<std::string> args;
  // Folder the child starts in; empty keeps the parent's.
  std::string working_dir;
  // The child's environment: the parent's (or none with clear_environment),
  // then unset_env removed, then set_env set.
  bool clear_environment = false;
  std::vector<std::string> unset_env;
  std::vector<std::pair<std::string, std::string>> set_env;
  // Output on pipes; what is not captured goes to the parent's streams.
  bool capture_stdout = true;
  bool capture_stderr = true;
  // Standard error joins standard output on its pipe (with capture_stdout).
  bool merge_stderr = false;
  // Standard input is the parent's own; otherwise it reads /dev/null.
  bool inherit_stdin = false;
  // Raised niceness for background work (below-normal priority); refusal is
  // ignored.
  int nice_increment = 0;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;

  // Starts the child. False with a message when the program cannot be found
  // or executed (no child is left behind then).
  bool start(const ProcessOptions& options, std::string* error);

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Waits up to timeout_ms (-1 = without limit) for output and appends what
  // arrived. False once both pipes are closed (everything has been read).
  bool read_some(std::string* out, std::string* err, int timeout_ms);
  // Reads both pipes until they close, or until the child has ended and what
  // it left in them has been read (helpers it left running may keep the
  // pipes open; close() ends them).
  void read_all(std::string* out, std::string* err);

  // Exit code once the child has ended: its status, or 128 + the signal
  // number that ended it. -1 while it runs (try_wait) or when not started.
  int try_wait();
  int wait();

  // Kills the child's process group, reaps the child and closes the pipes.
  void close();

 private:
  static constexpr size_t kPipesClosed = ~size_t{0};
  size_t pump(std::string* out, std::string* err, int timeout_ms);
  int finish_wait(bool block);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool exited_ = false;  // exit observed; still unreaped so the pid stays ours
  int exit_code_ = -1;
};

struct ProcessResult {
  bool started = false;
  int exit_code = -1;
  std::string out;
  std::string err;
  std::string error;  // why it could not start
};

// Where a program would be found: program itself when it holds a '/', else
// the first executable regular file of that name in the ':'-separated
// path_list (the parent's PATH when null; an empty entry is the current
// folder). Empty when none is found.
std::string process_find_program(const std::string& program, const char* path_list = nullptr);

// Runs a child to its end, collecting its output.
ProcessResult run_process(const ProcessOptions& options);
