// The small diagnostic tables the core and devices fill through their trace
// hooks (diag/diag.h declares the hooks they call): the unknown-dispatch
// ring, the BIOS call ring, the bail table keyed by call site, the
// memory-card read summary and the card data writes ring; and the stand-ins
// for rings this build does not keep. Emulation thread only (the freeze
// watchdog reads the bail table without a lock: statistics only).
#pragma once
#include <cstddef>
#include <cstdint>

struct PsxCpuContext;

struct TraceUnknownDispatchRecord {
  uint64_t seq;
  uint32_t addr;  // the target as requested
  uint32_t phys;  // the target used as key
  uint32_t ra, a0, a1;
  uint32_t frame;
};

struct TraceDispatchSlot {
  uint32_t phys;  // 0: empty
  uint64_t count;
};

struct TraceBioscallRecord {
  uint64_t seq;
  uint32_t table, index, function;
  uint32_t a0, a1, a2, a3, ra;
  uint32_t current_func;
  uint32_t frame;
  uint8_t in_exception;
};

struct TraceCardReadSummary {
  uint64_t seq;
  uint64_t cycle;
  uint32_t current_func;
  uint32_t last_store_pc;
  uint16_t sector;
  uint8_t slot, command, checksum, data_index;
  uint32_t dest;  // destination RAM address, 0 unless set
  uint8_t data[16];
};

struct TraceCardDataWrite {
  uint64_t seq;
  uint64_t cycle;
  uint32_t address, store_pc, function, value;
  uint16_t card_state;
  uint8_t card_index, width, slot;
};

constexpr uint32_t kTraceUnknownRing = 65536;
constexpr uint32_t kTraceUnknownSlots = 1024;
constexpr uint32_t kTraceBioscallRing = 65536;
constexpr uint32_t kTraceBioscallSlots = 2048;
constexpr uint32_t kTraceBailSlots = 1024;
constexpr uint32_t kTraceCardSummaryMax = 32;
constexpr uint32_t kTraceCardWritesRing = 4096;

extern "C" {
// Unknown-dispatch ring: the total, and the record in slot index (the
// caller passes a sequence number; its low 16 bits pick the slot).
uint64_t trace_unknown_dispatch_total(void);
void trace_unknown_dispatch_get(TraceUnknownDispatchRecord* out, uint16_t index);
// The phys table: its 1,024 slots and the number of distinct targets.
const TraceDispatchSlot* trace_unknown_dispatch_slots(void);
uint32_t trace_unknown_dispatch_unique(void);
// Empties the phys table and refills it from the records the ring still
// holds, oldest first.
void trace_unknown_dispatch_rebuild(void);

// BIOS call ring (its recorder has no caller yet).
void trace_bioscall_push(uint32_t table, uint32_t index, uint32_t function, uint32_t a0, uint32_t a1, uint32_t a2,
                         uint32_t a3, uint32_t ra);
uint64_t trace_bioscall_total(void);
void trace_bioscall_get(TraceBioscallRecord* out, uint16_t index);
uint32_t trace_bioscall_unique(void);
// Count-table slot i (of 2,048): its table and index words and its count
// (0 for an empty slot).
uint64_t trace_bioscall_slot(uint32_t i, uint32_t* table, uint32_t* index);

// The bail table: the slot with the largest count (the first in slot order
// on ties); zeros when empty. Each output may be null.
void crash_callret_top(uint32_t* site_ra, uint32_t* wild_pc, uint32_t* site_sp, uint32_t* guest_sp, uint64_t* count,
                       uint32_t* used_slots);
// The first bail seen: 0 when none yet.
int crash_callret_first(uint32_t* site_ra, uint32_t* wild_pc, uint32_t* frame, uint32_t* in_exception);
// Keeps one record the first time a is not 1 while the context's ra is 1.
void crash_callret_note_sentinel(const PsxCpuContext* ctx, uint32_t a, uint32_t value, uint32_t val);
void crash_callret_reset(void);

// Memory-card read summary (not a ring: it stops after 32 records).
uint32_t trace_card_read_summary_get(const TraceCardReadSummary** out);
void trace_card_read_summary_clear(void);
void trace_card_read_summary_set_dest(uint32_t address);

// Card data writes: the armed trace records the first guest write whose low
// byte equals the armed data byte, then disarms; returns 1 when it recorded.
int trace_card_data_write(uint32_t address, uint32_t value, uint8_t width);
uint32_t trace_card_data_writes_get(const TraceCardDataWrite** ring, uint64_t* total, uint32_t* write_index);
void trace_card_data_writes_clear(void);
int trace_card_data_armed(void);

// Stand-ins for rings this build does not keep.
uint64_t trace_starv_total(void);
int trace_starv_get(uint64_t seq, void* out);
int trace_stack_frames_json(char* buf, size_t size);

// Hooks that mark where tracing attaches (they record nothing).
void trace_thread_event(int kind, const PsxCpuContext* ctx, uint32_t a, uint32_t b);
void trace_restore_event(int kind, uint32_t pc, uint32_t code);
void trace_sio_event(int code, uint32_t a, uint32_t b, uint32_t c);
void trace_sio_poll_hook(uint32_t value);
void trace_sched_step_hook(void);
}
