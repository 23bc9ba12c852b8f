// The debug trace rings: fixed-size record rings, each allocated by its
// first record once armed, filled by the guest events the application
// routes here while they are armed.
#include "diag/trace_rings.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "diag/debug_tables.h"
#include "diag/diag_links.h"

namespace {

// One entry per DebugRing value, in enum order: the ring id indexes this table directly, so a new
// ring must be inserted at the same place in both. The value also serves as the modulus that turns
// a sequence number into a slot.
constexpr uint32_t kCapacity[kRingCount] = {
    262144,   // write trace
    262144,   // boot writes
    4194304,  // all writes
    1048576,  // transition writes
    262144,   // function entries
    262144,   // function exits
    1048576,  // call focus
    4096,     // EvCB walk
    262144,   // MMIO
    524288,   // GP1
    262144,   // read trace
};

// The boot and transition rings' own range: the kernel's RAM, where the
// start-up and the game's first calls leave their state.
constexpr uint32_t kKernelLo = 0x0, kKernelHi = 0x10000;

// total doubles as the sequence number of the next record, so it keeps growing after the ring
// wraps and alone decides which sequences are still held.
struct Ring {
  DebugRingRecord* records = nullptr;
  uint64_t total = 0;
  uint64_t lost = 0;  // records the ring could not be allocated for
  // Stays set after a refused allocation, so later records are only counted as lost instead of
  // calling malloc again on every guest event.
  bool failed = false;
};

struct Rings {
  Ring ring[kRingCount];
  int armed = 0;
};
Rings g;

// Without an installed link the stamp is 0, so records can be pushed before the application
// supplies its counters.
uint64_t frame_now() { return diag_ring_links().frame ? diag_ring_links().frame() : 0; }
uint64_t cycle_now() { return diag_ring_links().cycle ? diag_ring_links().cycle() : 0; }

// Takes the record by value and stamps cycle and frame on its own copy, so one caller's record can
// go to several rings. The recorders check the armed flag first; nothing here does.
void push(DebugRing id, DebugRingRecord r) {
  Ring& ring = g.ring[id];
  if (!ring.records) {
    // Allocated at its first record, left unzeroed: only written slots are read.
    if (!ring.failed)
      ring.records = static_cast<DebugRingRecord*>(std::malloc(size_t{kCapacity[id]} * sizeof(DebugRingRecord)));
    if (!ring.records) {
      ring.failed = true;
      ++ring.lost;
      return;
    }
  }
  r.cycle = cycle_now();
  r.frame = static_cast<uint32_t>(frame_now());
  // In the 4096-record ring, the record with sequence 4096 lands in slot 0 and replaces sequence
  // 0.
  ring.records[ring.total % kCapacity[id]] = r;
  ++ring.total;
}

// Ranges are half-open: lo is inside, hi is not. The function filter and the dump query include
// both ends instead.
bool in_ranges(uint32_t a, const uint32_t* lo, const uint32_t* hi, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i)
    if (a >= lo[i] && a < hi[i]) return true;
  return false;
}

// The boot and transition rings watch the kernel's RAM and the ranges
// PSX_WTRACE_BOOT_RANGES added.
bool in_boot_ranges(uint32_t a, const DebugTraceSettings& s) {
  if (a >= kKernelLo && a < kKernelHi) return true;
  // A negative count becomes 0 before the unsigned comparison, which would otherwise turn it into
  // a huge number and read the full table of ranges.
  const uint32_t n = s.env_range_count > 0 ? static_cast<uint32_t>(s.env_range_count) : 0;
  return in_ranges(a, s.env_lo, s.env_hi, n < kDebugEnvRangesMax ? n : kDebugEnvRangesMax);
}

// For most rings the ring itself gives the word and the stored kind is ignored; the
// event-control-block walk mixes entries and exits, so there the kind decides.
const char* kind_text(DebugRing id, uint8_t kind) {
  switch (id) {
    case kRingFnEntry:
    case kRingCallFocus:
      return "entry";
    case kRingFnExit:
      return "exit";
    case kRingEvcbWalk:
      return kind ? "exit" : "entry";
    case kRingRtrace:
      return "read";
    default:
      return "write";
  }
}

}  // namespace

uint64_t debug_ring_total(DebugRing ring) { return g.ring[ring].total; }
uint64_t debug_ring_available(DebugRing ring) {
  const Ring& r = g.ring[ring];
  return r.records ? (r.total < kCapacity[ring] ? r.total : kCapacity[ring]) : 0;
}
// With 5000 records pushed into a 4096-record ring, 4096 are held and the oldest is sequence 904.
uint64_t debug_ring_oldest(DebugRing ring) { return g.ring[ring].total - debug_ring_available(ring); }

int debug_ring_get(DebugRing ring, uint64_t seq, DebugRingRecord* out) {
  const Ring& r = g.ring[ring];
  // The range test has to come before the modulus, since an overwritten sequence maps to a valid
  // slot that now holds a newer record. A null out merely asks whether the sequence is held.
  if (!r.records || seq >= r.total || seq < debug_ring_oldest(ring)) return 0;
  if (out) *out = r.records[seq % kCapacity[ring]];
  return 1;
}

// Sequence numbers start again from 0. The failed flag is kept, so a ring whose allocation was
// refused is tried again only after debug_rings_reset.
void debug_ring_clear(DebugRing ring) {
  g.ring[ring].total = 0;
  g.ring[ring].lost = 0;
}

int debug_rings_armed(void) { return g.armed; }

// Any non-zero value is stored as 1, and the link, when present, receives that same value after
// the flag has changed.
void debug_rings_set_armed(int on) {
  g.armed = on ? 1 : 0;
  if (diag_ring_links().trace_rings) diag_ring_links().trace_rings(g.armed);
}

void debug_rings_reset(void) {
  // Disarming comes first, so the link is told and the recorders stop before the storage they
  // write to is freed.
  debug_rings_set_armed(0);
  for (Ring& r : g.ring) {
    std::free(r.records);
    r = Ring{};
  }
}

// Works in two passes: backwards to find where the newest count matches begin, then forwards from
// there to print them oldest first.
int debug_ring_entries_json(DebugRing ring, const DebugRingQuery& q, char* out, size_t size) {
  if (!size) return 0;
  out[0] = '\0';
  const uint64_t total = debug_ring_total(ring), oldest = debug_ring_oldest(ring);
  // Turns the inclusive seq_hi into an exclusive end clipped to total: 99 with 5000 records gives
  // 100. The filter below therefore tests only the lower sequence bound.
  const uint64_t seq_end = q.seq_hi ? (q.seq_hi + 1 < total ? q.seq_hi + 1 : total) : total;
  auto matches = [&](uint64_t s, const DebugRingRecord& r) {
    return s >= q.seq_lo && r.addr >= q.addr_lo && r.addr <= q.addr_hi && r.pc >= q.pc_lo && r.pc <= q.pc_hi &&
           r.frame >= q.frame_lo && (!q.frame_hi || r.frame <= q.frame_hi);
  };
  // The newest count matches: walk back to the first of them.
  const long want = q.count > 0 ? q.count : 0;
  uint64_t first = seq_end;
  long found = 0;
  // Ends at the oldest held record or once enough matches are found; first then names the earliest
  // match to print, or seq_end when there was none.
  for (uint64_t s = seq_end; s > oldest && found < want;) {
    --s;
    DebugRingRecord r{};
    if (debug_ring_get(ring, s, &r) && matches(s, r)) {
      first = s;
      ++found;
    }
  }
  size_t len = 0;
  int emitted = 0;
  for (uint64_t s = first; s < seq_end && emitted < found; ++s) {
    DebugRingRecord r{};
    if (!debug_ring_get(ring, s, &r) || !matches(s, r)) continue;
    char one[256];
    const int n = std::snprintf(one, sizeof one,
                                "%s{\"seq\":%" PRIu64 ",\"kind\":\"%s\",\"addr\":\"0x%08X\",\"value\":\"0x%08X\","
                                "\"width\":%u,\"pc\":\"0x%08X\",\"aux\":\"0x%08X\",\"frame\":%u,\"cycle\":%" PRIu64 "}",
                                emitted ? "," : "", s, kind_text(ring, r.kind), r.addr, r.value, unsigned{r.width},
                                r.pc, r.aux, r.frame, r.cycle);
    // The >= keeps a byte for the terminator. Printing stops at the first record that does not
    // fit, so a short buffer loses the newest matches, not the oldest.
    if (n <= 0 || len + static_cast<size_t>(n) >= size) break;
    // Copies the terminator too; the next record starts on top of it, so out is a complete string
    // after each round.
    for (int i = 0; i <= n; ++i) out[len + i] = one[i];
    len += static_cast<size_t>(n);
    ++emitted;
  }
  return emitted;
}

// ---- Recorders ---------------------------------------------------------------------

void debug_rings_ram_store(uint32_t address, uint32_t value, int width, uint32_t pc, int game_entered) {
  if (!g.armed) return;
  // Filled by position: the two leading zeros are cycle and frame, which push overwrites. One
  // store may reach three rings: all writes, the write trace, and one of boot or transition.
  const DebugRingRecord r{0, 0, pc, address, value, 0, static_cast<uint8_t>(width), 0};
  push(kRingWtraceAll, r);
  const DebugTraceSettings& s = debug_trace_settings();
  if (in_ranges(address, s.wtrace_lo, s.wtrace_hi, s.wtrace_count < kDebugWtraceRangesMax ? s.wtrace_count
                                                                                          : kDebugWtraceRangesMax))
    push(kRingWtrace, r);
  if (in_boot_ranges(address, s)) push(game_entered ? kRingWtraceTrans : kRingWtraceBoot, r);
}

void debug_rings_io_access(uint32_t address, uint32_t value, int width, int write, uint32_t pc) {
  if (!g.armed) return;
  const DebugRingRecord r{0, 0, pc, address, value, 0, static_cast<uint8_t>(width), static_cast<uint8_t>(write)};
  if (write) {
    push(kRingMmio, r);
    // GP1, the GPU's control port, is write-only at this address. Its writes go into both the MMIO
    // ring and their own, so heavy register traffic cannot push them out of the latter.
    if (address == 0x1F801814u) push(kRingGp1, r);
    return;
  }
  const DebugTraceSettings& s = debug_trace_settings();
  if (in_ranges(address, s.rtrace_lo, s.rtrace_hi, s.rtrace_count < 8 ? s.rtrace_count : 8)) push(kRingRtrace, r);
}

void debug_rings_function_entry(uint32_t target, uint32_t ra, uint32_t sp, uint32_t a0) {
  if (!g.armed) return;
  // The record's fields are reused here: pc holds ra, addr the function, value sp and aux a0,
  // which lets the dump's address filter select functions.
  const DebugRingRecord r{0, 0, ra, target, sp, a0, 0, 0};
  push(kRingFnEntry, r);
  const DebugTraceSettings& s = debug_trace_settings();
  if (s.fn_filter_active && target >= s.fn_filter_lo && target <= s.fn_filter_hi) push(kRingCallFocus, r);
}

void debug_rings_function_exit(uint32_t function, uint32_t return_pc, uint32_t sp, uint32_t v0) {
  if (!g.armed) return;
  push(kRingFnExit, DebugRingRecord{0, 0, return_pc, function, sp, v0, 0, 1});
}

void debug_rings_evcb_walk(int exit, uint32_t event_class, uint32_t spec, uint32_t table) {
  if (!g.armed) return;
  // pc is 0 for these records, so a query with pc_lo above 0 shows none of them.
  push(kRingEvcbWalk, DebugRingRecord{0, 0, 0, event_class, spec, table, 0, static_cast<uint8_t>(exit ? 1 : 0)});
}
