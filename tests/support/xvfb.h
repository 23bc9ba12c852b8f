// Runs a command on an X server of its own (tests/support/xvfb_run.sh): a
// display no other run shares, optionally with a window manager that has
// finished starting.
#pragma once
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tw_test {

// Empty when Xvfb (and openbox with `window_manager`) can run here, else what
// is missing.
inline std::string xvfb_missing(bool window_manager = false) {
  if (std::system("command -v Xvfb >/dev/null 2>&1 && command -v xauth >/dev/null 2>&1 && "
                  "command -v mcookie >/dev/null 2>&1") != 0)
    return "Xvfb, xauth or mcookie is not installed (tools/setup.sh installs them)";
  if (window_manager && std::system("command -v openbox >/dev/null 2>&1") != 0)
    return "openbox is not installed (tools/setup.sh installs it)";
  return "";
}

// Runs `command` (words of a shell command line: a program and its
// arguments, quoted for the shell) under Xvfb with a screen of
// `screen` (WxHxD), within `timeout_s` seconds; its output and errors (and
// the server's, when it did not start) in *out. The exit status, or 128 +
// the signal that ended it.
inline int run_under_xvfb(const std::string& command, const char* screen, std::string* out,
                          bool window_manager = false, int timeout_s = 120) {
  const std::string line = "timeout " + std::to_string(timeout_s) + " bash '" TW_SOURCE_DIR
                           "/tests/support/xvfb_run.sh' --screen " + screen + (window_manager ? " --wm" : "") +
                           " -- " + command + " 2>&1";
  std::FILE* p = popen(line.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  const int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace tw_test
