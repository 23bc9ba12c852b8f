#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

std::FILE* platform_fopen_output(const std::filesystem::path& path, const char* mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, mode);
  if (!f) {
    const int err = errno;
    ::close(fd);
    errno = err;
  }
  return f;
}
