// Armed-on-demand traces for guest thread switching and interrupt timing:
// the parity transition trace (guest thread transitions with the current
// TCB, TCB words and up to six watched guest words with their last writer)
// and the device trace (every raised interrupt with source and detail).
// Configure, arm and the armed tests are declared in diag/diag.h.
#pragma once
#include <cstdint>

struct PsxCpuContext;

inline constexpr uint32_t kParityRingCapacity = 131072;
inline constexpr uint32_t kDevTraceCapacity = 1048576;
inline constexpr int kParityWatchMax = 6;

struct TraceParityRecord {
  uint64_t seq;
  uint32_t frame;
  uint32_t kind;  // 0 dispatch .. 6 trigger
  uint64_t cycle;
  uint32_t tcb;
  uint32_t pc;
  uint32_t ra;
  uint32_t sp;
  uint32_t tcb_word_a;
  uint32_t tcb_word_b;
  uint32_t target;
  uint32_t watch_value[kParityWatchMax];
  uint32_t last_write_pc[kParityWatchMax];
  uint64_t last_write_cycle[kParityWatchMax];
  uint32_t last_write_frame[kParityWatchMax];
  uint32_t last_write_tcb[kParityWatchMax];
};

struct TraceDevRecord {
  uint64_t seq;
  uint64_t cycle;
  uint32_t frame;
  uint32_t source;
  uint32_t detail;
};

// Reads a 32-bit guest word through the context.
using TraceGuestRead = uint32_t (*)(PsxCpuContext* ctx, uint32_t address);

extern "C" {
// Both rings emptied, the frozen flag, the last-write state and the current
// TCB cleared (records are not wiped: a copy only reaches sequences written
// since).
void trace_parity_clear(void);
int trace_parity_frozen(void);
uint64_t trace_parity_count(void);
const char* trace_parity_kind_name(uint32_t kind);
// A guest thread transition (kind 0 function entry, 3 yield, ...).
void trace_parity_transition(int kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t target, TraceGuestRead read,
                             PsxCpuContext* ctx);
// A guest write of size bytes at a physical address by the storing pc.
void trace_parity_watch_write(uint32_t address, uint32_t size, uint32_t writer_pc);
// The newest n transition records, oldest first; the number copied.
uint32_t trace_parity_copy_recent(TraceParityRecord* out, uint32_t n);
// The write-event ring (its storage is taken on the first record).
void trace_parity_write_event(const TraceParityRecord* record);
uint64_t trace_parity_write_count(void);
uint32_t trace_parity_copy_write_events(TraceParityRecord* out, uint32_t n);

void trace_dev_clear(void);
uint64_t trace_dev_count(void);
const char* trace_dev_source_name(uint32_t source);
uint32_t trace_dev_copy_recent(TraceDevRecord* out, uint32_t n);

// The newest n (<= 0: 64) records as JSON arrays into buf, whole entries
// only, always closed; the length written.
int trace_parity_json(char* buf, int len, int n);
int trace_dev_json(char* buf, int len, int n);
}
