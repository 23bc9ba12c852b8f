#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/atomic_file.h"

std::string platform_file_kind_noun(unsigned mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "no regular file";
}

std::string platform_file_kind_text(unsigned mode) { return "is " + platform_file_kind_noun(mode); }

namespace {

void set_why(std::string* why, std::string text) {
  if (why) *why = std::move(text);
}

std::string size_text(uint64_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

int open_checked(const std::filesystem::path& path, int flags, std::string* why, uint64_t* size) {
  // O_NONBLOCK: opening a FIFO with no writer returns at once instead of
  // waiting for one; the fstat below then refuses it.
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    // A folder opened for writing fails with EISDIR: name it like the rest.
    if (err == EISDIR) {
      set_why(why, "is a folder");
    } else {
      set_why(why, std::strerror(err));
    }
    errno = err;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    set_why(why, std::strerror(err));
    errno = err;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    set_why(why, platform_file_kind_text(st.st_mode));
    errno = 0;
    return -1;
  }
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  if (size) *size = static_cast<uint64_t>(st.st_size);
  return fd;
}

}  // namespace

int platform_open_regular(const std::filesystem::path& path, std::string* why, uint64_t* size) {
  return open_checked(path, O_RDONLY, why, size);
}

std::FILE* platform_fopen_regular(const std::filesystem::path& path, std::string* why, bool writable) {
  const int fd = open_checked(path, writable ? O_RDWR : O_RDONLY, why, nullptr);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, writable ? "r+b" : "rb");
  if (!f) {
    const int err = errno;
    ::close(fd);
    set_why(why, std::strerror(err));
    errno = err;
  }
  return f;
}

namespace {

// Reads the whole regular file into a string or a byte vector.
template <class Buffer>
bool read_regular_into(const std::filesystem::path& path, uint64_t max_bytes, Buffer* out, std::string* why) {
  uint64_t size = 0;
  const int fd = open_checked(path, O_RDONLY, why, &size);
  if (fd < 0) return false;
  if (size > max_bytes) {
    ::close(fd);
    set_why(why, "is larger than " + size_text(max_bytes));
    return false;
  }
  Buffer text;
  text.resize(static_cast<size_t>(size));
  size_t got = 0;
  // The size may change under us: read until end of file, never past the cap.
  for (;;) {
    if (got == text.size()) {
      if (text.size() > max_bytes) break;
      text.resize(text.size() + 4096);
    }
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      set_why(why, std::strerror(err));
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got > max_bytes) {
    set_why(why, "is larger than " + size_text(max_bytes));
    return false;
  }
  text.resize(got);
  if (out) *out = std::move(text);
  return true;
}

}  // namespace

bool platform_read_regular_file(const std::filesystem::path& path, uint64_t max_bytes, std::string* out,
                                std::string* why) {
  return read_regular_into(path, max_bytes, out, why);
}

bool platform_read_regular_file(const std::filesystem::path& path, uint64_t max_bytes, std::vector<uint8_t>* out,
                                std::string* why) {
  return read_regular_into(path, max_bytes, out, why);
}

bool platform_is_regular_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}


namespace {

// The parts of rel to walk, or false (EINVAL) when rel leaves its folder.
bool beneath_parts(const std::filesystem::path& rel, std::vector<std::string>* parts) {
  if (rel.is_absolute() || rel.has_root_name() || rel.has_root_directory()) return false;
  for (const std::filesystem::path& part : rel) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") return false;
    parts->push_back(name);
  }
  return true;
}

// Opens the folder name below at, creating it when asked and absent.
int open_folder_at(int at, const std::string& name, bool make) {
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(at, name.c_str(), flags);
  if (fd < 0 && errno == ENOENT && make) {
    if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) return -1;
    fd = ::openat(at, name.c_str(), flags);
  }
  // A link at a folder part fails as ENOTDIR under O_DIRECTORY: say ELOOP
  // when that is what it is.
  if (fd < 0 && errno == ENOTDIR) {
    struct stat st {};
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
    else errno = ENOTDIR;
  }
  return fd;
}

// Opens the regular file name below at (a path of its own with AT_FDCWD)
// without following a link there; for writing it is created or truncated.
int open_leaf(int at, const char* name, bool write) {
  // O_NONBLOCK: a named pipe at the name neither waits for a peer here nor
  // passes the fstat below.
  const int flags = (write ? O_WRONLY | O_CREAT : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  const int fd = ::openat(at, name, flags, 0666);
  if (fd < 0) {
    if (errno == ENXIO) errno = EINVAL;  // a pipe with no reader
    return -1;
  }
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) err = errno;
  else if (!S_ISREG(st.st_mode)) err = EINVAL;
  // A file with other names (hard links) is not written through this one.
  else if (write && st.st_nlink > 1) err = EMLINK;
  // Truncated only once known to be a regular file.
  else if (write && ::ftruncate(fd, 0) != 0) err = errno;
  if (err) {
    ::close(fd);
    errno = err;
    return -1;
  }
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

// Walks parts [0, count) from dirfd; a new descriptor of the last folder.
int walk_folders(int dirfd, const std::vector<std::string>& parts, size_t count, bool make) {
  int at = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  for (size_t i = 0; at >= 0 && i < count; ++i) {
    const int next = open_folder_at(at, parts[i], make);
    const int err = errno;
    ::close(at);
    errno = err;
    at = next;
  }
  return at;
}

}  // namespace

int platform_open_folder_beneath(int dirfd, const std::filesystem::path& rel, bool make_folders) {
  std::vector<std::string> parts;
  if (!beneath_parts(rel, &parts)) {
    errno = EINVAL;
    return -1;
  }
  return walk_folders(dirfd, parts, parts.size(), make_folders);
}

int platform_open_beneath(int dirfd, const std::filesystem::path& rel, bool write, bool make_folders) {
  std::vector<std::string> parts;
  if (!beneath_parts(rel, &parts) || parts.empty()) {
    errno = EINVAL;
    return -1;
  }
  const int at = walk_folders(dirfd, parts, parts.size() - 1, make_folders);
  if (at < 0) return -1;
  const int fd = open_leaf(at, parts.back().c_str(), write);
  const int err = errno;
  ::close(at);
  errno = err;
  return fd;
}

namespace {

// A stream whose bytes go to a new temporary file beside the target,
// published over the target's name when the stream is closed
// (AtomicFileWriter): a file with other names (hard links) keeps its bytes
// under them, and nobody reads half a file. fclose fails (errno set, the
// target as it was) when a write, the sync or the rename failed.
struct ReplacingStream {
  AtomicFileWriter writer;
  int folder = -1;  // the folder a descriptor path names, held until the close
  bool failed = false;
};

ssize_t replacing_write(void* cookie, const char* data, size_t size) {
  auto* s = static_cast<ReplacingStream*>(cookie);
  if (!s->failed && std::fwrite(data, 1, size, s->writer.file()) == size) return static_cast<ssize_t>(size);
  if (!s->failed && errno == 0) errno = EIO;
  s->failed = true;
  return -1;
}

int replacing_close(void* cookie) {
  auto* s = static_cast<ReplacingStream*>(cookie);
  std::string error;
  const bool ok = !s->failed && s->writer.commit(&error);
  const int err = errno ? errno : EIO;
  s->writer.discard();
  if (s->folder >= 0) ::close(s->folder);
  delete s;
  if (ok) return 0;
  errno = err;
  return -1;
}

// Refuses what is at the name when it is a link (ELOOP) or no regular file
// (EINVAL); an absent name is fine. at is a folder descriptor or AT_FDCWD.
bool name_replaceable(int at, const char* name) {
  struct stat st {};
  if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (S_ISLNK(st.st_mode)) errno = ELOOP;
  else if (!S_ISREG(st.st_mode)) errno = EINVAL;
  else return true;
  return false;
}

// The replacing stream of target; folder (closed in any case) is held open
// while the stream lives.
std::FILE* open_replacing(const std::filesystem::path& target, int folder) {
  auto* s = new (std::nothrow) ReplacingStream;
  std::string error;
  errno = 0;
  if (!s || !s->writer.open(target, &error, AtomicLinks::replace)) {
    const int err = s ? (errno ? errno : EIO) : ENOMEM;
    delete s;
    if (folder >= 0) ::close(folder);
    errno = err;
    return nullptr;
  }
  s->folder = folder;
  const cookie_io_functions_t io{nullptr, replacing_write, nullptr, replacing_close};
  std::FILE* f = ::fopencookie(s, "w", io);
  if (!f) {
    const int err = errno;
    s->failed = true;  // nothing is published
    replacing_close(s);
    errno = err;
  }
  return f;
}

}  // namespace

std::FILE* platform_fopen_beneath(const std::filesystem::path& folder, const std::filesystem::path& rel,
                                  const char* mode) {
  const bool write = mode && mode[0] == 'w';
  const int base = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (base < 0) return nullptr;
  if (write) {
    std::vector<std::string> parts;
    int at = -1;
    if (!beneath_parts(rel, &parts) || parts.empty()) errno = EINVAL;
    else at = walk_folders(base, parts, parts.size() - 1, false);
    const int err = errno;
    ::close(base);
    errno = err;
    if (at < 0) return nullptr;
    if (!name_replaceable(at, parts.back().c_str())) {
      const int e = errno;
      ::close(at);
      errno = e;
      return nullptr;
    }
    return open_replacing(platform_fd_path(at) / parts.back(), at);
  }
  const int fd = platform_open_beneath(base, rel, false);
  int err = errno;
  ::close(base);
  if (fd < 0) {
    errno = err;
    return nullptr;
  }
  std::FILE* f = ::fdopen(fd, "rb");
  if (!f) {
    err = errno;
    ::close(fd);
    errno = err;
  }
  return f;
}

std::filesystem::path platform_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::FILE* platform_fopen_output(const std::filesystem::path& path, const char*) {
  if (!name_replaceable(AT_FDCWD, path.c_str())) return nullptr;
  return open_replacing(path, -1);
}
