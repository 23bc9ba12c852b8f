/*
 * Runs other programs without a shell and collects their output through pipes. ChildProcess::start
 * prepares the arguments, environment and pipes, forks, and learns through an extra status pipe
 * whether exec worked. The parent then drains the pipes with pump, which read_some and read_all
 * share, asks for the exit code with try_wait or wait, and finally calls close, which kills the
 * child's process group and reaps the child. run_process strings these steps together for one
 * complete run.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

extern char** environ;

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// The PATH search is done before fork (the child may only make
// async-signal-safe calls).
std::string process_find_program(const std::string& program, const char* path_list) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return program;
  const char* path = path_list ? path_list : std::getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // A PATH that ends in ':' has an empty last entry, which the <= still visits; an empty entry
  // means the current directory.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) {
      // A directory can pass the X_OK test as well, so only a regular file is accepted.
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
    }
    start = end + 1;
  }
  return {};
}

namespace {

std::vector<std::string> build_environment(const ProcessOptions& o) {
  // The map holds the values, and order the sequence in which names first appear. Unsetting comes
  // before setting, so a name in both lists ends up set.
  std::map<std::string, std::string> env;
  std::vector<std::string> order;
  if (!o.clear_environment) {
    for (char** e = environ; e && *e; ++e) {
      const char* eq = std::strchr(*e, '=');
      if (!eq) continue;
      std::string name(*e, static_cast<size_t>(eq - *e));
      if (env.emplace(name, eq + 1).second) order.push_back(name);
    }
  }
  for (const auto& name : o.unset_env) env.erase(name);
  for (const auto& [name, value] : o.set_env) {
    if (name.empty() || name.find('=') != std::string::npos) continue;
    if (env.insert_or_assign(name, value).second) order.push_back(name);
  }
  std::vector<std::string> out;
  for (const auto& name : order) {
    auto it = env.find(name);
    if (it == env.end()) continue;
    out.push_back(name + "=" + it->second);
    env.erase(it);  // a name set twice appears once
  }
  return out;
}

// Appends what the pipe holds now; closes it at end of file. Returns the
// number of bytes read.
size_t append_from(int& fd, std::string* sink) {
  char buf[65536];
  size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      if (sink) sink->append(buf, static_cast<size_t>(n));
      total += static_cast<size_t>(n);
      // A short read means the pipe was empty for now. After a full buffer it reads again, which
      // relies on the O_NONBLOCK set in start: an empty pipe then gives EAGAIN instead of
      // blocking.
      if (static_cast<size_t>(n) < sizeof buf) return total;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return total;
    close_fd(fd);  // end of file or a hard error
    return total;
  }
}

}  // namespace

ChildProcess::~ChildProcess() { close(); }

// The assignment calls close() on this new object first, so the members must already hold their
// empty values.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    close();
    pid_ = std::exchange(other.pid_, -1);
    out_fd_ = std::exchange(other.out_fd_, -1);
    err_fd_ = std::exchange(other.err_fd_, -1);
    exited_ = std::exchange(other.exited_, false);
    exit_code_ = std::exchange(other.exit_code_, -1);
  }
  return *this;
}

bool ChildProcess::start(const ProcessOptions& o, std::string* error) {
  // A child still held from an earlier start is killed and reaped here.
  close();
  auto fail = [&](const std::string& text) {
    if (error) *error = text;
    return false;
  };
  const std::string exe = process_find_program(o.program);
  if (exe.empty()) return fail("program not found: " + o.program);

  // Everything the child needs is prepared here, before fork.
  std::vector<std::string> argv_store;
  argv_store.push_back(o.program);
  argv_store.insert(argv_store.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = build_environment(o);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* cwd = o.working_dir.empty() ? nullptr : o.working_dir.c_str();
  const bool merge = o.merge_stderr && o.capture_stdout;
  const int nice_increment = o.nice_increment;
  const bool inherit_stdin = o.inherit_stdin;

  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, status_pipe[2] = {-1, -1};
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  auto close_all = [&] {
    for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1], &status_pipe[0], &status_pipe[1],
                    &null_fd})
      close_fd(*fd);
  };
  // The pipe ends are close-on-exec, so the new program keeps only the copies that dup2 makes on 1
  // and 2; dup2 clears that flag on the copy.
  if (null_fd < 0 || (o.capture_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (o.capture_stderr && !merge && ::pipe2(err_pipe, O_CLOEXEC) != 0) || ::pipe2(status_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    close_all();
    return fail(std::string("cannot create pipes: ") + std::strerror(e));
  }

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    close_all();
    return fail(std::string("fork failed: ") + std::strerror(e));
  }
  if (pid == 0) {
    // Child: async-signal-safe calls only until exec.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // PR_SET_PDEATHSIG acts only on a death that comes after it, so a parent lost since fork is
    // noticed by its changed pid.
    if (::getppid() != parent) ::_exit(127);  // the owner already went away
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // An ignored signal stays ignored across exec, as a blocked one stays blocked, so both are
    // reset. The calls for SIGKILL and SIGSTOP fail, which does not matter.
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
    if (!inherit_stdin) ::dup2(null_fd, 0);
    if (out_pipe[1] >= 0) ::dup2(out_pipe[1], 1);
    if (err_pipe[1] >= 0) ::dup2(err_pipe[1], 2);
    if (merge) ::dup2(out_pipe[1], 2);
    if (nice_increment > 0) {
      // -1 is a valid priority, so only errno tells a failure apart.
      errno = 0;
      const int now = ::getpriority(PRIO_PROCESS, 0);
      if (errno == 0) ::setpriority(PRIO_PROCESS, 0, now + nice_increment);
    }
#ifdef SYS_close_range
    ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
#endif
    int err = 0;
    if (cwd && ::chdir(cwd) != 0) {
      err = errno;
    } else {
      ::execve(exe.c_str(), argv.data(), envp.data());
      err = errno;
    }
    ssize_t ignored = ::write(status_pipe[1], &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }

  // Parent. Setting the group here too closes the race with an early kill.
  ::setpgid(pid, pid);
  close_fd(status_pipe[1]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  close_fd(null_fd);
  int child_errno = 0;
  ssize_t n;
  // A successful exec closes the child's write end and the read gives 0 bytes; a failure delivers
  // its errno. The parent's own write end must be closed first, or the read would never see end of
  // file.
  do {
    n = ::read(status_pipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close_fd(status_pipe[0]);
  // The members are set before the failure check so that close() can reap the child.
  pid_ = pid;
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    close();
    return fail("cannot execute " + exe + (cwd ? " in " + o.working_dir : std::string()) + ": " +
                std::strerror(child_errno));
  }
  for (int fd : {out_fd_, err_fd_}) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  return true;
}

bool ChildProcess::read_some(std::string* out, std::string* err, int timeout_ms) {
  return pump(out, err, timeout_ms) != kPipesClosed;
}

size_t ChildProcess::pump(std::string* out, std::string* err, int timeout_ms) {
  if (out_fd_ < 0 && err_fd_ < 0) return kPipesClosed;
  pollfd fds[2];
  nfds_t count = 0;
  if (out_fd_ >= 0) fds[count++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[count++] = {err_fd_, POLLIN, 0};
  const int ready = ::poll(fds, count, timeout_ms);
  // An interrupted poll is no error: the loop below is skipped and 0 bytes are reported.
  if (ready < 0 && errno != EINTR) {
    close_fd(out_fd_);
    close_fd(err_fd_);
    return kPipesClosed;
  }
  size_t got = 0;
  for (nfds_t i = 0; i < count && ready > 0; ++i) {
    if (!fds[i].revents) continue;
    if (fds[i].fd == out_fd_) got += append_from(out_fd_, out);
    else if (fds[i].fd == err_fd_) got += append_from(err_fd_, err);
  }
  // Once both pipes are closed the result is kPipesClosed even if this round read bytes; they are
  // already in the sinks.
  return out_fd_ >= 0 || err_fd_ >= 0 ? got : kPipesClosed;
}

void ChildProcess::read_all(std::string* out, std::string* err) {
  for (;;) {
    // The 100 ms limit lets the child's end be noticed although a helper it left keeps a pipe open
    // and silent.
    if (pump(out, err, 100) == kPipesClosed) return;
    if (try_wait() >= 0) {
      // The child has ended: take what it left in the pipes. Helpers it left
      // running may hold them open; close() ends those.
      for (;;) {
        const size_t got = pump(out, err, 0);
        if (got == 0 || got == kPipesClosed) return;
      }
    }
  }
}

int ChildProcess::finish_wait(bool block) {
  if (pid_ <= 0) return -1;
  if (exited_) return exit_code_;
  // WNOWAIT leaves the child a zombie: its pid (and so its group id) cannot be
  // reused before close() has killed the group.
  siginfo_t info{};
  for (;;) {
    // With WNOHANG waitid also returns 0 while the child runs, and si_pid tells the cases apart,
    // so it is cleared first.
    info.si_pid = 0;
    const int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    if (r == 0) break;
    if (errno == EINTR) continue;
    exited_ = true;  // not our child any more (reaped elsewhere)
    exit_code_ = -1;
    return exit_code_;
  }
  if (info.si_pid == 0) return -1;  // still running
  exited_ = true;
  // A child that exits with 3 gives 3; one killed by signal 9 gives 128 + 9 = 137.
  exit_code_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  return exit_code_;
}

int ChildProcess::try_wait() { return finish_wait(false); }

int ChildProcess::wait() { return finish_wait(true); }

void ChildProcess::close() {
  // The kill comes first because waitpid frees the pid, and waiting on a child that still runs
  // would block.
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);  // in case the child left its group (setsid)
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
  exited_ = false;
  exit_code_ = -1;
  close_fd(out_fd_);
  close_fd(err_fd_);
}

ProcessResult run_process(const ProcessOptions& options) {
  ProcessResult r;
  ChildProcess child;
  r.started = child.start(options, &r.error);
  if (!r.started) return r;
  // Output is read before waiting, since a child blocked on a full pipe would never exit. On
  // return the destructor of child ends helpers still in its group.
  child.read_all(&r.out, &r.err);
  r.exit_code = child.wait();
  return r;
}
