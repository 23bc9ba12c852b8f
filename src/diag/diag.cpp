/*
 * Holds the crash report folder and the guest CPU context for the crash code, and writes report
 * files. The folder is kept as a path and as plain text, so crash_publish_raw can work from fixed
 * buffers and system calls, while crash_publish_report uses the ordinary atomic file writer. With
 * no folder set, both fall back to the one holding the executable.
 */
#include "diag/diag.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/atomic_file.h"

namespace {
std::filesystem::path g_report_dir;
PsxCpuContext* g_cpu_context = nullptr;
// The report folder as plain text, for writers inside signal handlers.
char g_report_dir_text[4096];

std::filesystem::path exe_folder() {
  char buf[4096];
  // readlink adds no terminator, so one byte is held back for it.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = '\0';
  return std::filesystem::path(buf).parent_path();
}

}  // namespace

// The text is taken from crash_report_dir(), so an empty dir yields the fallback folder there too.
void crash_set_report_dir(const std::filesystem::path& dir) {
  g_report_dir = dir;
  std::snprintf(g_report_dir_text, sizeof g_report_dir_text, "%s", crash_report_dir().c_str());
}

// The first call may have to build a path object; once the text is filled, it is simply returned.
// Setting the folder early keeps that work out of signal handlers.
const char* crash_report_dir_text(void) {
  if (!g_report_dir_text[0]) std::snprintf(g_report_dir_text, sizeof g_report_dir_text, "%s", crash_report_dir().c_str());
  return g_report_dir_text;
}

PsxCpuContext* crash_cpu_context(void) { return g_cpu_context; }

bool crash_publish_raw(const char* name, const char* text, size_t length) {
  char path[4096 + 128], tmp[4096 + 160];
  const char* dir = crash_report_dir_text();
  if (!dir[0] || !name || !*name) return false;
  const int n = std::snprintf(path, sizeof path, "%s/%s", dir, name);
  const int m = std::snprintf(tmp, sizeof tmp, "%s/%s.%d.tmp", dir, name, static_cast<int>(getpid()));
  // A name cut short by its buffer would point at another file, so it is refused.
  if (n <= 0 || m <= 0 || static_cast<size_t>(n) >= sizeof path || static_cast<size_t>(m) >= sizeof tmp) return false;
  // The process id in the name keeps two processes off the same temporary file, and O_NOFOLLOW
  // refuses a symbolic link there.
  const int fd = ::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < length) {
    const ssize_t w = ::write(fd, text + done, length - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  const bool ok = done == length && ::close(fd) == 0;
  // The rename happens after a complete write and close, so a failed attempt leaves an existing
  // report untouched.
  if (!ok || ::rename(tmp, path) != 0) {
    ::unlink(tmp);
    return false;
  }
  return true;
}

std::filesystem::path crash_report_dir() {
  if (!g_report_dir.empty()) return g_report_dir;
  static const std::filesystem::path fallback = exe_folder();
  return fallback;
}

bool crash_publish_report(const char* name, const std::string& text) {
  const std::filesystem::path dir = crash_report_dir();
  if (dir.empty() || !name || !*name) return false;
  return atomic_write_file(dir / name, text.data(), text.size(), nullptr, AtomicLinks::replace);
}

extern "C" {
void trace_attach_cpu_context(PsxCpuContext* ctx) {
  // Stored before trace_gcp_init runs, so crash_cpu_context already returns it then. The pointer
  // is not owned here.
  g_cpu_context = ctx;
  trace_gcp_init();
}
}

extern "C" {
}


