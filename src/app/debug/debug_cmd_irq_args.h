// Request reading shared by the device debug commands (interrupts, DMA,
// CD-ROM, serial port, SPU, freeze check).
#pragma once
#include "app/debug/debug_cmd_args.h"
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

// Argument readers (debug_cmd_int, debug_cmd_clamp, debug_cmd_hex) are the
// shared ones of debug_cmd_args.h.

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
