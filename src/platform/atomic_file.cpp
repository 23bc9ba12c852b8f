/*
 * Publishes a file through a temporary one: open() settles the final path and creates the
 * temporary, the caller writes to file(), and commit() flushes, syncs, closes and renames. file_
 * and temp_ carry the state between these calls, and discard(), which open() and the destructor
 * also run, closes and unlinks whatever they still hold. atomic_write_file() runs the whole
 * sequence for one buffer.
 */
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

bool fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

std::string errno_text(const std::string& what, int e) { return what + ": " + std::strerror(e); }

// The process umask, read without changing it (umask() can only be read by
// setting it, which races with other threads creating files).
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The mask is printed in octal, hence base 8: "Umask:" followed by 0022 gives 022, and a new
    // file then gets 0666 & ~022 = 0644.
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  }
  return 022;
}

fs::path resolve_target(const fs::path& target) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(target, ec))) {
    fs::path real = fs::weakly_canonical(target, ec);
    if (!ec && !real.empty()) return real;
  }
  return target;
}

void sync_folder(const fs::path& folder) {
  // An empty parent path, as with the bare target "a.cfg", stands for the working directory.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

AtomicFileWriter::~AtomicFileWriter() { discard(); }

bool AtomicFileWriter::open(const fs::path& target, std::string* error, AtomicLinks links) {
  discard();
  if (target.empty() || !target.has_filename()) return fail(error, "no file name to publish");
  target_ = links == AtomicLinks::follow ? resolve_target(target) : target;
  // The temporary sits beside the target because rename() cannot cross file systems.
  std::string tmpl = target_.string() + ".tmp-XXXXXX";
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return fail(error, errno_text("cannot create a temporary file beside " + target_.string(), errno));
  // The permissions of the file that is replaced: never those of a link's
  // target when the link itself is replaced.
  struct stat st {};
  const bool have = links == AtomicLinks::follow ? ::stat(target_.c_str(), &st) == 0
                                                 : ::lstat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  // mkostemp() creates the file as 0600, so the mode has to be set explicitly; 07777 drops the
  // file-type bits of st_mode.
  const mode_t mode = have ? (st.st_mode & 07777) : (0666 & ~current_umask());
  ::fchmod(fd, mode);
  file_ = ::fdopen(fd, "wb");
  if (!file_) {
    const int e = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return fail(error, errno_text("cannot open " + tmpl, e));
  }
  temp_ = tmpl;
  return true;
}

bool AtomicFileWriter::commit(std::string* error) {
  if (!file_) return fail(error, "no file open");
  bool ok = !std::ferror(file_) && std::fflush(file_) == 0;
  // The stream's error flag may come from an earlier write, with errno at 0 by now; EIO then keeps
  // the message from reading as success.
  int e = ok ? 0 : (errno ? errno : EIO);
  if (ok && ::fsync(::fileno(file_)) != 0) {
    ok = false;
    e = errno;
  }
  // fclose() runs even after a failure, since it releases the stream, but its error counts only
  // when no earlier one is held.
  if (std::fclose(file_) != 0 && ok) {
    ok = false;
    e = errno;
  }
  file_ = nullptr;
  if (!ok) {
    ::unlink(temp_.c_str());
    temp_.clear();
    return fail(error, errno_text("cannot write " + target_.string(), e));
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    e = errno;
    ::unlink(temp_.c_str());
    temp_.clear();
    return fail(error, errno_text("cannot replace " + target_.string(), e));
  }
  temp_.clear();
  sync_folder(target_.parent_path());  // make the rename itself durable
  return true;
}

void AtomicFileWriter::discard() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

bool atomic_write_file(const fs::path& target, const void* data, size_t len, std::string* error, AtomicLinks links) {
  AtomicFileWriter w;
  if (!w.open(target, error, links)) return false;
  if (len && std::fwrite(data, 1, len, w.file()) != len) {
    w.discard();
    return fail(error, "cannot write " + target.string());
  }
  return w.commit(error);
}
