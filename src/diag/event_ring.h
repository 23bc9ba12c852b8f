// The guest event ring: an always-on history of the console's interrupt,
// DMA and scheduler events (pushed through trace_event_push, diag/diag.h),
// stamped with the guest cycle, the guest position and the execution mode.
#pragma once
#include <cstdint>

struct TraceEventRecord {
  uint64_t seq;
  uint64_t cycle;
  uint32_t pc;      // last guest store pc
  uint32_t func;    // current guest function
  uint32_t ovl;     // native overlay call under way, 0 when none
  uint32_t istat;
  uint32_t imask;
  uint32_t detail;
  uint16_t kind;
  uint8_t mode;     // 1 STATIC, 2 NATIVE_OVERLAY, 3 INTERP
  uint8_t aux;
};

inline constexpr uint32_t kTraceEventCapacity = 65536;

extern "C" {
// total = 0. The slots are not wiped: a reader only trusts a slot whose
// sequence number is the one it asks for, and every held sequence is
// rewritten before it counts as held.
void trace_event_clear(void);
// Writes the held records, oldest first, as a JSON array to path (null:
// "event_ring.json" in the current folder); the count written, or -1 when
// the file cannot be opened or written (errno tells why).
int64_t trace_event_dump_file(const char* path);
// The newest n records (256 when n <= 0) as {"total":..,"events":[..]}
// into buf; stops adding records once the text reaches len - 600 bytes.
// Returns the length written.
int trace_event_tail_json(char* buf, int len, int n);
uint64_t trace_event_total(void);
// The record of sequence seq when still held (1), else 0.
int trace_event_get(uint64_t seq, TraceEventRecord* out);
const char* trace_event_kind_name(uint32_t kind);
const char* trace_event_mode_name(uint32_t mode);
}
