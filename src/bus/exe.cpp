// PS-X EXE loader and the text image guard's arming from the game's EXE
// (from a disc image: cdrom/exe_text_guard.cpp).
//
// A file is read only after its size is known to fit: more than the 2048-byte
// header plus the 8 MiB RAM window is refused before any byte is read.
#include "bus/exe.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "bus/bus.h"
#include "core/code_pages.h"
#include "platform/regular_file.h"

namespace {
// The smallest file accepted is a full header plus one 32-bit word of code.
constexpr size_t kMinFile = kPsxExeHeaderSize + 4;  // 2052
// Place in the header of an optional marker: eight bytes of tag, then a little-endian length at
// 0x7E8. Both end well inside the 2048-byte header, so no extra bounds check is needed to read
// them.
constexpr uint32_t kGuardOffset = 0x7E0;

// Text past 511 characters is cut off, so a very long path shortens the message instead of
// overrunning the buffer.
std::string format(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// KUSEG 0x00000000-0x007FFFFF, KSEG0 0x80000000-0x807FFFFF, KSEG1
// 0xA0000000-0xA07FFFFF.
bool in_main_ram(uint32_t a) {
  // The top three bits pick the segment, and bits 23 to 28 must be zero to stay in the first 8 MiB
  // of it. 0x80010000 passes with segment 4; 0x80800000 has bit 23 set and is refused.
  const uint32_t seg = a >> 29;
  return (seg == 0 || seg == 4 || seg == 5) && ((a >> 23) & 0x3Fu) == 0;
}

const char* segment_name(uint32_t a) {
  switch (a >> 29) {
    case 0:
      return "KUSEG";
    case 4:
      return "KSEG0";
    case 5:
      return "KSEG1";
    default:
      return "?";
  }
}

std::string oversized(uint64_t code_bytes) {
  return format("Suspicious file size: %llu bytes (> 8 MiB main-RAM window)",
                static_cast<unsigned long long>(code_bytes));
}

// File size via the open stream; -1 when it cannot be told.
long long stream_size(FILE* f) {
  struct stat st;
  // Anything but a regular file also gives -1, since its reported size would not say how much can
  // be read.
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<long long>(st.st_size);
}

// The image the text guard holds for the whole run.
std::unique_ptr<uint8_t[]> g_guard_image;

// Takes ownership of the image and hands the guard a bare pointer into it, so g_guard_image has to
// stay alive and unchanged while the guard is armed.
void arm_from(std::unique_ptr<uint8_t[]> image, uint32_t load_address, uint32_t size) {
  g_guard_image = std::move(image);
  // The mask drops the segment bits: 0x80010000 and 0xA0010000 both arm the guard at 0x00010000.
  psx_mem_text_guard_arm(load_address & 0x1FFFFFFFu, g_guard_image.get(), size);
}

bool arm_local(const char* path, uint32_t load_address) {
  FILE* f = platform_fopen_regular(path, nullptr);
  if (!f) return false;
  const long long size = stream_size(f);
  // This one test covers an unknown size (-1), a cut-off header and a header with no code after
  // it. It also keeps the subtraction below from wrapping.
  if (size <= static_cast<long long>(kPsxExeHeaderSize)) {
    std::fclose(f);
    return false;
  }
  const uint64_t code = static_cast<uint64_t>(size) - kPsxExeHeaderSize;
  if (code > kPsxExeMaxCode) {
    std::fclose(f);
    std::printf("tarnwheel: text image guard: %s: %s\n", path, oversized(code).c_str());
    return false;
  }
  std::unique_ptr<uint8_t[]> image(new uint8_t[code]);
  // Only the code is kept, so reading starts just past the header. A short read counts as failure,
  // and the guard is then left as it was.
  const bool ok = std::fseek(f, static_cast<long>(kPsxExeHeaderSize), SEEK_SET) == 0 &&
                  std::fread(image.get(), 1, code, f) == code;
  std::fclose(f);
  if (!ok) return false;
  arm_from(std::move(image), load_address, static_cast<uint32_t>(code));
  std::printf("tarnwheel: text image guard armed (0x%08X..0x%08X, local EXE)\n", load_address,
              load_address + static_cast<uint32_t>(code));
  return true;
}

std::string last_component(const std::string& path) {
  size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

// Returns false with a reason on the first rule broken. A true result can still come with a
// warning in message, so callers must go by the return value and not by whether message is empty.
// At least the first 32 bytes of h must be readable.
bool psx_exe_check_header(const uint8_t* h, std::string& message) {
  if (std::memcmp(h, "PS-X EXE", 8) != 0) {
    // The ninth byte stays zero and ends the string, as the file's eight bytes may hold no
    // terminator.
    char got[9] = {};
    std::memcpy(got, h, 8);
    message = format("Invalid magic identifier. Expected 'PS-X EXE', got '%.8s'", got);
    return false;
  }
  const uint32_t pc = le32(h + 0x10), t_addr = le32(h + 0x18), t_size = le32(h + 0x1C);
  if (!in_main_ram(t_addr)) {
    message = format(
        "Invalid load address 0x%08X. Must be in main RAM: KUSEG 0x00000000-0x007FFFFF, KSEG0 0x80000000-0x807FFFFF "
        "or KSEG1 0xA0000000-0xA07FFFFF",
        t_addr);
    return false;
  }
  if (t_size == 0) {
    message = "Invalid file size: 0 bytes";
    return false;
  }
  if (t_size > kPsxExeMaxCode) {
    message = oversized(t_size);
    return false;
  }
  // Works on the offset inside the 8 MiB window. The size was capped just above, so the sum cannot
  // wrap. A load address of 0x80700000 with size 0x100000 reaches exactly 0x800000 and passes; one
  // byte more is refused.
  if ((t_addr & 0x7FFFFFu) + t_size > 0x800000u) {
    message = format("Load region overflows RAM: 0x%08X-0x%08X (beyond 0x%08X)", t_addr, t_addr + t_size,
                     (t_addr & 0xE0000000u) + 0x800000u);
    return false;
  }
  if (!in_main_ram(pc)) {
    message = format("Invalid entry point 0x%08X. Must be in main RAM (KUSEG, KSEG0 or KSEG1)", pc);
    return false;
  }
  if ((pc >> 29) != (t_addr >> 29)) {
    message = format(
        "Entry point 0x%08X (%s) and load address 0x%08X (%s) are in different segments; an image has one link "
        "segment",
        pc, segment_name(pc), t_addr, segment_name(t_addr));
    return false;
  }
  // Both addresses are now known to share a segment, so they can be compared as they are. An entry
  // point outside the image is only warned about, because an overlay may supply that code later.
  if (pc < t_addr || pc >= t_addr + t_size)
    message = format(
        "Warning: Entry point 0x%08X is outside loaded range [0x%08X, 0x%08X). This may indicate overlay-based "
        "loading.",
        pc, t_addr, t_addr + t_size);
  return true;
}

bool psx_exe_check_layout(const PsxExe& exe, std::string& message) {
  if (!psx_exe_check_header(exe.header, message)) return false;
  const uint32_t t_addr = exe.t_addr(), t_size = exe.t_size();
  // The scan further down indexes code by offsets taken from the header, so the two sizes must
  // agree first.
  if (exe.code.size() != t_size) {
    message = format("Code data size mismatch: header specifies %u bytes, got %zu", t_size, exe.code.size());
    return false;
  }
  const uint32_t b_addr = exe.b_addr(), b_size = exe.b_size();
  if (b_size == 0) return true;
  // Segment bits are dropped so that a BSS address given in KSEG1 compares properly with an image
  // linked in KSEG0.
  const uint32_t B = b_addr & 0x1FFFFFFFu, T = t_addr & 0x1FFFFFFFu;
  if (B >= ((t_addr + t_size) & 0x1FFFFFFFu)) return true;
  // BSS may start inside the image if every byte from there to the image's end is zero, whatever
  // b_size says. With code at 0x80010000, size 0x1000 and BSS at 0x80010800, indexes 0x800 to
  // 0xFFF are checked.
  if (B >= T) {
    for (size_t i = B - T; i < exe.code.size(); ++i)
      if (exe.code[i]) {
        message = format("BSS section [0x%08X, 0x%08X) overlaps non-zero code/data [0x%08X, 0x%08X)", b_addr,
                         b_addr + b_size, t_addr, t_addr + t_size);
        return false;
      }
    return true;
  }
  message = format("BSS section [0x%08X, 0x%08X) begins before code [0x%08X, 0x%08X)", b_addr, b_addr + b_size, t_addr,
                   t_addr + t_size);
  return false;
}

// The valid flag is set only after every check has passed. On failure the returned header may
// already be filled in, so test valid before using any other field.
PsxExe psx_exe_load_buffer(const uint8_t* bytes, size_t n, std::string& message) {
  PsxExe exe;
  if (!bytes || n < kMinFile) {
    message = format("Buffer too small: %zu bytes (minimum 2052 bytes)", bytes ? n : size_t{0});
    return exe;
  }
  std::memcpy(exe.header, bytes, kPsxExeHeaderSize);
  if (!psx_exe_check_header(exe.header, message)) return exe;
  const uint32_t t_size = exe.t_size();
  // The match must be exact: trailing bytes are refused just like missing ones. A t_size of 2048
  // needs a buffer of 4096 bytes.
  if (n != kPsxExeHeaderSize + t_size) {
    message = format("File size mismatch: header specifies %zu bytes total (2048 + %u), got %zu",
                     kPsxExeHeaderSize + t_size, t_size, n);
    return exe;
  }
  exe.code.assign(bytes + kPsxExeHeaderSize, bytes + n);
  if (std::memcmp(exe.header + kGuardOffset, "TWLRGRD1", 8) == 0) {
    const uint32_t len = le32(exe.header + kGuardOffset + 8);
    // A length that is out of range, not a multiple of 4, or too big for the code is ignored and
    // does not fail the load. A length of 4096 needs a t_size of at least 4100.
    if (len >= 1 && len <= 4096 && len % 4 == 0 && t_size >= len + 4) exe.guard_length = len;
  }
  if (!psx_exe_check_layout(exe, message)) {
    // A rejected layout must not leave code or a guard length behind in the result.
    exe.code.clear();
    exe.guard_length = 0;
    return exe;
  }
  exe.valid = true;
  return exe;
}

PsxExe psx_exe_load_file(const char* path, std::string& message) {
  PsxExe exe;
  std::string why;
  FILE* f = path ? platform_fopen_regular(path, &why) : nullptr;
  if (!f) {
    // A folder opens but cannot be read; a named pipe or a device is
    // refused before a byte is read from it, saying what it is.
    if (!path || errno != 0)
      message = format("Failed to open file: %s", path ? path : "");
    else if (why == "is a folder")
      message = "Failed to read file";
    else
      message = format("Failed to read file: %s %s", path, why.c_str());
    return exe;
  }
  const long long size = stream_size(f);
  if (size < 0) {
    std::fclose(f);
    message = "Failed to read file";
    return exe;
  }
  // Coming before the 8 MiB test, this keeps the subtraction there from going below zero.
  if (size < static_cast<long long>(kMinFile)) {
    std::fclose(f);
    message = format("File too small: %lld bytes (minimum 2052 bytes)", size);
    return exe;
  }
  if (static_cast<uint64_t>(size) - kPsxExeHeaderSize > kPsxExeMaxCode) {
    std::fclose(f);
    message = oversized(static_cast<uint64_t>(size) - kPsxExeHeaderSize);
    return exe;
  }
  std::vector<uint8_t> buf(static_cast<size_t>(size), 0);
  const bool ok = std::fread(buf.data(), 1, buf.size(), f) == buf.size();
  std::fclose(f);
  if (!ok) {
    message = "Failed to read file";
    return exe;
  }
  return psx_exe_load_buffer(buf.data(), buf.size(), message);
}

// Finds the first "cdrom:" in any letter case and returns the file name after it, without folders
// or version suffix: "cdrom:\DIR\MAIN.EXE;1" gives "MAIN.EXE". The text needs no terminator, as
// length bounds every read. No match gives an empty string.
std::string psx_exe_boot_name_from_cnf(const char* text, size_t length) {
  static const char kKey[] = "cdrom:";
  if (!text) return {};
  for (size_t i = 0; i + 6 <= length; ++i) {
    bool match = true;
    // Only the text is lowered, so kKey must stay in lower case. The cast matters because tolower
    // is undefined for negative char values.
    for (size_t k = 0; k < 6 && match; ++k)
      match = std::tolower(static_cast<unsigned char>(text[i + k])) == kKey[k];
    if (!match) continue;
    size_t p = i + 6;
    while (p < length && (text[p] == '\\' || text[p] == '/')) ++p;
    std::string path;
    // The path is cut at 65 characters, folders included, before its last component is taken.
    while (p < length && path.size() < 65) {
      char c = text[p++];
      if (c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ';') break;
      path += c;
    }
    return last_component(path);
  }
  return {};
}

std::string psx_exe_oversized_message(uint64_t code_bytes) { return oversized(code_bytes); }

int psx_exe_arm_text_guard_local(const char* local_exe_path, uint32_t load_address) {
  // A null or empty path gives 0 without trying to open anything.
  return local_exe_path && *local_exe_path && arm_local(local_exe_path, load_address) ? 1 : 0;
}

int psx_exe_arm_text_guard_image(const uint8_t* exe_file, uint32_t file_size, uint32_t load_address,
                                 const char* name) {
  if (!exe_file || file_size <= kPsxExeHeaderSize) return 0;
  const uint32_t copied = file_size - static_cast<uint32_t>(kPsxExeHeaderSize);
  std::unique_ptr<uint8_t[]> image(new uint8_t[copied]);
  // The guard gets its own copy, so the caller may free or reuse exe_file once this returns.
  std::memcpy(image.get(), exe_file + kPsxExeHeaderSize, copied);
  arm_from(std::move(image), load_address, copied);
  std::printf("tarnwheel: text image guard armed (0x%08X..0x%08X, disc %s)\n", load_address, load_address + copied,
              name);
  return 1;
}
