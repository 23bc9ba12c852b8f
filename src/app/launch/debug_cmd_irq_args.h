// Request reading shared by the device debug commands (interrupts, DMA,
// CD-ROM, serial port, SPU, freeze check).
#pragma once
#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// Formats into a fixed work buffer, each piece bounded by the room left, so
// text that does not fit is cut rather than overflowing.
struct DebugCmdText {
  char* data;
  size_t size;
  size_t len = 0;
  void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (len + 1 >= size) return;
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(data + len, size - len, format, ap);
    va_end(ap);
    if (n > 0) len = std::min(len + static_cast<size_t>(n), size - 1);
  }
};

// The inline numeric scan: "key", then blanks and colons, one opening quote
// stepped over, then a signed number with base prefixes (0x, leading 0),
// read only when the text starts with a minus sign or a digit; otherwise def.
long debug_cmd_int(const char* request, const char* key, long def);
// def below 2 becomes 1, above hi becomes hi.
long debug_cmd_clamp(long v, long hi);
// The argument extractor's text (32 bytes), an optional 0x removed, read as
// unsigned hexadecimal; false when the key is absent.
bool debug_cmd_hex(const char* request, const char* key, uint32_t* out);

// The reply of a ring walk: the head (total and the oldest sequence still
// held for a ring of capacity records) in a work buffer of size bytes, the
// records, then the tail with the count written, sent as one piece.
struct DebugCmdRingReply {
  DebugCmdText t{nullptr, 0};
  uint64_t oldest = 0;
  int emitted = 0;
  // False, after the "oom" reply, when the work buffer cannot be had.
  bool begin(int32_t id, size_t size, uint64_t total, uint64_t capacity);
  // The separator before the next record, which it counts.
  const char* next() { return emitted++ ? "," : ""; }
  void finish();
  ~DebugCmdRingReply();
};

// Registration of each family (called from app_debug_register_commands).
void debug_cmd_irq_register(void);
void debug_cmd_cdrom_register(void);
void debug_cmd_sio_register(void);
void debug_cmd_spu_register(void);
void debug_cmd_freeze_register(void);
