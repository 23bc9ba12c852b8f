// The trace rings the debug server's start arms and its ring commands read
// (write, boot-write, all-writes and transition-write traces, function
// entries and exits, the call focus, the event-control-block walk, and the
// MMIO, GP1 and read traces). Each ring is allocated the first time a
// record reaches it once the rings are armed, never zeroed in bulk; a ring
// that cannot be had counts its records as lost. The recorders below are
// what the guest events reach through the links the application installs
// (diag_ring_links().trace_rings); everything runs on the emulation thread.
#pragma once
#include <cstddef>
#include <cstdint>

enum DebugRing : int {
  kRingWtrace,       // RAM stores into the write-trace ranges
  kRingWtraceBoot,   // RAM stores into the boot ranges before the game is entered
  kRingWtraceAll,    // every RAM store
  kRingWtraceTrans,  // RAM stores into the transition ranges once the game is entered
  kRingFnEntry,      // function entries the dispatcher sees
  kRingFnExit,       // function units the dispatcher finished
  kRingCallFocus,    // function entries inside the function filter while it is active
  kRingEvcbWalk,     // DeliverEvent calls (B0h:07h) on entry and exit
  kRingMmio,         // I/O register writes
  kRingGp1,          // GP1 writes
  kRingRtrace,       // I/O register reads inside the read-trace ranges
  kRingCount
};

// One record. For stores and register accesses: addr, value, width and the
// storing pc. For function records: addr the function, pc the caller's
// return address (entry) or where the unit returned to (exit), value sp,
// aux a0 (entry) or v0 (exit). For the EvCB walk: addr the class (a0),
// value the event type (a1), aux the block table's base, kind 0 entry, 1 exit.
struct DebugRingRecord {
  uint64_t cycle;
  uint32_t frame;
  uint32_t pc;
  uint32_t addr;
  uint32_t value;
  uint32_t aux;
  uint8_t width;
  uint8_t kind;
};

// Records ever pushed since the last clear, and those still held.
uint64_t debug_ring_total(DebugRing ring);
uint64_t debug_ring_available(DebugRing ring);
// Sequence number of the oldest record held (total - available).
uint64_t debug_ring_oldest(DebugRing ring);
// 1 with the record of sequence seq while the ring still holds it.
int debug_ring_get(DebugRing ring, uint64_t seq, DebugRingRecord* out);
// Forgets the records (the storage stays).
void debug_ring_clear(DebugRing ring);
// 1 once the start has armed the rings.
int debug_rings_armed(void);
// Arms (1) or disarms (0) the rings: the recorders below act only while
// armed, and the guest links are installed or removed with them.
void debug_rings_set_armed(int on);
// Back to the load state, storage freed (tests).
void debug_rings_reset(void);

// What a dump shows: records whose address (or function) lies in
// [addr_lo, addr_hi], whose pc lies in [pc_lo, pc_hi], whose frame lies in
// [frame_lo, frame_hi] (frame_hi 0: no upper bound) and whose sequence lies
// in [seq_lo, seq_hi] (seq_hi 0: no upper bound); the newest `count` of
// them, oldest first.
struct DebugRingQuery {
  uint32_t addr_lo = 0, addr_hi = 0xFFFFFFFFu;
  uint32_t pc_lo = 0, pc_hi = 0xFFFFFFFFu;
  uint64_t frame_lo = 0, frame_hi = 0;
  uint64_t seq_lo = 0, seq_hi = 0;
  long count = 256;
};
// Writes the matching records as JSON objects separated by commas into out
// (at most size bytes, always terminated; records that do not fit are left
// out) and returns how many it wrote.
int debug_ring_entries_json(DebugRing ring, const DebugRingQuery& q, char* out, size_t size);

// ---- Recorders (the guest events) ------------------------------------------------

// A guest RAM store (folded address) of width bytes made at pc; game_entered
// tells the boot ring from the transition ring.
void debug_rings_ram_store(uint32_t address, uint32_t value, int width, uint32_t pc, int game_entered);
// An I/O register access (physical address) from pc.
void debug_rings_io_access(uint32_t address, uint32_t value, int width, int write, uint32_t pc);
// A function entry (target, the caller's return address, sp, a0) and a
// finished function unit (function, where it returned to, sp, v0).
void debug_rings_function_entry(uint32_t target, uint32_t ra, uint32_t sp, uint32_t a0);
void debug_rings_function_exit(uint32_t function, uint32_t return_pc, uint32_t sp, uint32_t v0);
// A DeliverEvent call on entry (0) or exit (1) with its class and event type and
// the block table's base.
void debug_rings_evcb_walk(int exit, uint32_t event_class, uint32_t spec, uint32_t table);
