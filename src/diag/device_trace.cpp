/*
 * Keeps two in-memory rings that record nothing until armed: guest thread transitions and raised
 * interrupts. A transition is stamped with frame and cycle from the diag links, and joins the
 * current TCB with the last-writer details that the watch-write hook has gathered since. Both
 * hooks share one state block, so the TCB seen at a transition is what later writes are credited
 * to. Matching the trigger target freezes the transition trace until it is cleared. Readers copy
 * the newest records out or print them as JSON, finding them by sequence number modulo capacity.
 */
#include "diag/device_trace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/diag.h"
#include "diag/diag_links.h"
#include "diag/ring_json.h"

namespace {

// The lw_ arrays run parallel to watch: entry i tells who last wrote watched word i. Count belongs
// to the transition ring and write_count to the separate write-event ring; each is both the next
// sequence number and, modulo the capacity, the next position.
struct ParityState {
  int armed = 0;
  int frozen = 0;
  uint32_t tcb_filter = 0;
  uint32_t trigger = 0;
  int32_t offset_a = 0, offset_b = 0;
  uint32_t watch[kParityWatchMax] = {};
  int32_t watch_count = 0;
  uint32_t lw_pc[kParityWatchMax] = {};
  uint64_t lw_cycle[kParityWatchMax] = {};
  uint32_t lw_frame[kParityWatchMax] = {};
  uint32_t lw_tcb[kParityWatchMax] = {};
  uint32_t current_tcb = 0;
  uint64_t count = 0;
  uint64_t write_count = 0;
};

ParityState g_parity;
TraceParityRecord g_parity_ring[kParityRingCapacity];
TraceParityRecord* g_write_ring = nullptr;  // nothing in the system fills it
int g_dev_armed = 0;
uint64_t g_dev_count = 0;
TraceDevRecord g_dev_ring[kDevTraceCapacity];

// Without a linked clock the stamps are 0 rather than an error.
uint64_t now_cycle() {
  const DiagRingLinks& l = diag_ring_links();
  return l.cycle ? l.cycle() : 0;
}
uint32_t now_frame() {
  const DiagRingLinks& l = diag_ring_links();
  return l.frame ? static_cast<uint32_t>(l.frame()) : 0;
}

void clear_last_writes() {
  std::memset(g_parity.lw_pc, 0, sizeof g_parity.lw_pc);
  std::memset(g_parity.lw_cycle, 0, sizeof g_parity.lw_cycle);
  std::memset(g_parity.lw_frame, 0, sizeof g_parity.lw_frame);
  std::memset(g_parity.lw_tcb, 0, sizeof g_parity.lw_tcb);
}

// Copies the newest records, oldest first, limited by the request, the records written and the
// capacity. With a count of 10, a capacity of 8 and a request for 20, k becomes 8, and the copy
// starts at sequence 2: positions 2 to 7, then 0 and 1.
template <typename R>
uint32_t copy_recent(const R* ring, uint64_t count, uint32_t capacity, R* out, uint32_t n) {
  if (!out || n == 0 || !ring) return 0;
  uint64_t k = n;
  if (k > count) k = count;
  if (k > capacity) k = capacity;
  for (uint64_t i = 0; i < k; ++i) out[i] = ring[(count - k + i) % capacity];
  return static_cast<uint32_t>(k);
}

}  // namespace

extern "C" {

// Takes at most six watch addresses; unused entries become 0, which the hooks skip. A zero tcb
// means no filter and a zero trigger no trigger. Transition records, the armed flag and the frozen
// flag are left as they were.
void trace_parity_configure(uint32_t tcb, uint32_t trigger, int32_t offset_a, int32_t offset_b,
                            const uint32_t* watch, int32_t count) {
  g_parity.tcb_filter = tcb;
  g_parity.trigger = trigger;
  g_parity.offset_a = offset_a;
  g_parity.offset_b = offset_b;
  if (count < 0) count = 0;
  if (count > kParityWatchMax) count = kParityWatchMax;
  for (int i = 0; i < kParityWatchMax; ++i) g_parity.watch[i] = (watch && i < count) ? watch[i] : 0;
  g_parity.watch_count = watch ? count : 0;
  // Entry i may now stand for another address, so the old writer details must not carry over.
  clear_last_writes();
  g_parity.write_count = 0;
}

// Also tells the linked store side whether to report writes, when such a link exists. Arming does
// not lift a freeze: after a trigger, trace_parity_clear is needed before anything is recorded
// again.
void trace_parity_set_armed(int armed) {
  g_parity.armed = armed != 0;
  if (diag_ring_links().watch_writes) diag_ring_links().watch_writes(g_parity.armed ? 1 : 0);
}
int trace_parity_armed(void) { return g_parity.armed; }
int trace_parity_frozen(void) { return g_parity.frozen; }
uint64_t trace_parity_count(void) { return g_parity.count; }

void trace_parity_clear(void) {
  g_parity.count = 0;
  g_parity.write_count = 0;
  g_parity.frozen = 0;
  g_parity.current_tcb = 0;
  clear_last_writes();
}

// The index is unsigned, so a negative kind cast to it also lands on the question mark.
const char* trace_parity_kind_name(uint32_t kind) {
  static const char* const names[] = {"dispatch", "changethread", "rfe", "yield", "save", "restore", "trigger"};
  return kind <= 6 ? names[kind] : "?";
}

// Records one transition, unless the filter names another TCB. Guest memory is read solely through
// the supplied function, and without one nothing happens.
void trace_parity_transition(int kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t target, TraceGuestRead read,
                             PsxCpuContext* ctx) {
  if (!read || !g_parity.armed || g_parity.frozen) return;
  // The current TCB is found in two steps: the word at 0x108 is a pointer, and the word it points
  // to is the TCB address. A zero pointer gives TCB 0 without a second read.
  const uint32_t a = read(ctx, 0x108);
  const uint32_t tcb = a ? read(ctx, a) : 0;
  // Stored before the filter test, so that watched writes are credited to the right thread even
  // when its transitions are filtered out.
  g_parity.current_tcb = tcb;
  if (g_parity.tcb_filter && g_parity.tcb_filter != tcb) return;
  TraceParityRecord& r = g_parity_ring[g_parity.count % kParityRingCapacity];
  r.seq = g_parity.count;
  r.frame = now_frame();
  r.kind = static_cast<uint32_t>(kind);
  r.cycle = now_cycle();
  r.tcb = tcb;
  r.pc = pc;
  r.ra = ra;
  r.sp = sp;
  r.target = target;
  if (g_parity.tcb_filter) {
    // The filter equals the current TCB here. Casting a negative offset to unsigned wraps as
    // intended: an offset of -4 adds 0xFFFFFFFC, which lands 4 bytes below.
    r.tcb_word_a = read(ctx, g_parity.tcb_filter + static_cast<uint32_t>(g_parity.offset_a));
    r.tcb_word_b = read(ctx, g_parity.tcb_filter + static_cast<uint32_t>(g_parity.offset_b));
  } else {
    r.tcb_word_a = r.tcb_word_b = 0;
  }
  for (int i = 0; i < kParityWatchMax; ++i) {
    const uint32_t w = g_parity.watch[i];
    // The value is read now, at the transition, while the writer details beside it date from the
    // last matching write.
    r.watch_value[i] = (i < g_parity.watch_count && w) ? read(ctx, w) : 0;
    r.last_write_pc[i] = g_parity.lw_pc[i];
    r.last_write_cycle[i] = g_parity.lw_cycle[i];
    r.last_write_frame[i] = g_parity.lw_frame[i];
    r.last_write_tcb[i] = g_parity.lw_tcb[i];
  }
  ++g_parity.count;
  // Runs after the record is complete and counted, so the triggering transition is the last one in
  // the ring. Its own kind is replaced by 6. With a filter set, the trigger can fire just for the
  // filtered TCB.
  if (g_parity.trigger && g_parity.trigger == target) {
    r.kind = 6;
    g_parity.frozen = 1;
  }
}

// Updates the last-writer details for each watched word the write touches; it adds no ring record.
void trace_parity_watch_write(uint32_t address, uint32_t size, uint32_t writer_pc) {
  if (!g_parity.armed || g_parity.frozen) return;
  // Masking off the top three bits makes the segment mirrors equal: 0x80001000 and 0xA0001000 both
  // become 0x1000. The watch address gets the same mask.
  const uint32_t lo = address & 0x1FFFFFFFu;
  const uint32_t hi = lo + (size ? size : 1);
  for (int i = 0; i < g_parity.watch_count; ++i) {
    if (!g_parity.watch[i]) continue;
    const uint32_t w = g_parity.watch[i] & 0x1FFFFFFFu;
    // Overlap test between the written bytes and the four watched ones. For a watch at 0x1000, a
    // byte write at 0x1003 hits and one at 0x1004 misses. There is no early exit, as one write may
    // touch several watched words.
    if (lo < w + 4 && w < hi) {
      g_parity.lw_pc[i] = writer_pc;
      g_parity.lw_cycle[i] = now_cycle();
      g_parity.lw_frame[i] = now_frame();
      g_parity.lw_tcb[i] = g_parity.current_tcb;
    }
  }
}

uint32_t trace_parity_copy_recent(TraceParityRecord* out, uint32_t n) {
  return copy_recent(g_parity_ring, g_parity.count, kParityRingCapacity, out, n);
}

// The ring is allocated on first use and then kept. If the allocation fails the record is dropped
// and the next call tries again. The caller's sequence number is replaced by this ring's own.
void trace_parity_write_event(const TraceParityRecord* record) {
  if (!record) return;
  if (!g_write_ring) {
    g_write_ring = static_cast<TraceParityRecord*>(std::calloc(kParityRingCapacity, sizeof(TraceParityRecord)));
    if (!g_write_ring) return;
  }
  TraceParityRecord& r = g_write_ring[g_parity.write_count % kParityRingCapacity];
  r = *record;
  r.seq = g_parity.write_count++;
}

uint64_t trace_parity_write_count(void) { return g_parity.write_count; }

// Until the ring is allocated the count passed is 0, so nothing is copied.
uint32_t trace_parity_copy_write_events(TraceParityRecord* out, uint32_t n) {
  return copy_recent<TraceParityRecord>(g_write_ring, g_write_ring ? g_parity.write_count : 0, kParityRingCapacity,
                                        out, n);
}

void trace_dev_set_armed(int armed) { g_dev_armed = armed != 0; }
int trace_dev_armed(void) { return g_dev_armed; }
// Resetting the count is enough: readers reach no sequence at or above it, and new events
// overwrite the old slots.
void trace_dev_clear(void) { g_dev_count = 0; }
uint64_t trace_dev_count(void) { return g_dev_count; }

const char* trace_dev_source_name(uint32_t source) {
  static const char* const names[] = {"vblank", "gpu",    "cdrom",  "dma",  "timer0", "timer1",
                                      "timer2", "sio0",   "sio1",   "spu",  "pio"};
  return source <= 10 ? names[source] : "?";
}

// The count is raised after the fields are filled, so it covers finished records. After 1048576
// events the oldest is overwritten.
void trace_dev_irq_event(uint32_t source, uint32_t detail) {
  if (!g_dev_armed) return;
  TraceDevRecord& r = g_dev_ring[g_dev_count % kDevTraceCapacity];
  r.seq = g_dev_count;
  r.cycle = now_cycle();
  r.frame = now_frame();
  r.source = source;
  r.detail = detail;
  ++g_dev_count;
}

uint32_t trace_dev_copy_recent(TraceDevRecord* out, uint32_t n) {
  return copy_recent(g_dev_ring, g_dev_count, kDevTraceCapacity, out, n);
}

int trace_parity_json(char* buf, int len, int n) {
  RingJson j(buf, len);
  j.open("[");
  const uint64_t k = ring_json_first(g_parity.count, kParityRingCapacity, n <= 0 ? 64 : n);
  // Walks sequence numbers rather than positions, so the output runs from oldest to newest even
  // where the ring wraps.
  for (uint64_t s = k; s < g_parity.count; ++s) {
    const TraceParityRecord& r = g_parity_ring[s % kParityRingCapacity];
    char e[768];
    int m = std::snprintf(e, sizeof e,
                          "{\"seq\":%llu,\"frame\":%u,\"kind\":\"%s\",\"cycle\":%llu,\"tcb\":\"0x%08X\",\"pc\":\"0x%08X\","
                          "\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"tcb_a\":\"0x%08X\",\"tcb_b\":\"0x%08X\",\"target\":\"0x%08X\","
                          "\"watch\":[",
                          static_cast<unsigned long long>(r.seq), r.frame, trace_parity_kind_name(r.kind),
                          static_cast<unsigned long long>(r.cycle), r.tcb, r.pc, r.ra, r.sp, r.tcb_word_a, r.tcb_word_b,
                          r.target);
    for (int i = 0; i < kParityWatchMax && m > 0 && m < static_cast<int>(sizeof e); ++i)
      m += std::snprintf(e + m, sizeof e - static_cast<size_t>(m),
                         "%s{\"value\":\"0x%08X\",\"wpc\":\"0x%08X\",\"wcycle\":%llu,\"wframe\":%u,\"wtcb\":\"0x%08X\"}",
                         i ? "," : "", r.watch_value[i], r.last_write_pc[i],
                         static_cast<unsigned long long>(r.last_write_cycle[i]), r.last_write_frame[i],
                         r.last_write_tcb[i]);
    if (m > 0 && m < static_cast<int>(sizeof e)) std::snprintf(e + m, sizeof e - static_cast<size_t>(m), "]}");
    // An entry the writer turns down ends the loop, and the array is still closed below.
    if (!j.entry(e)) break;
  }
  return j.close("]");
}

// Same scheme as trace_parity_json over the interrupt ring, with the source number printed as a
// name.
int trace_dev_json(char* buf, int len, int n) {
  RingJson j(buf, len);
  j.open("[");
  const uint64_t k = ring_json_first(g_dev_count, kDevTraceCapacity, n <= 0 ? 64 : n);
  for (uint64_t s = k; s < g_dev_count; ++s) {
    const TraceDevRecord& r = g_dev_ring[s % kDevTraceCapacity];
    char e[256];
    std::snprintf(e, sizeof e, "{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"source\":\"%s\",\"detail\":%u}",
                  static_cast<unsigned long long>(r.seq), static_cast<unsigned long long>(r.cycle), r.frame,
                  trace_dev_source_name(r.source), r.detail);
    if (!j.entry(e)) break;
  }
  return j.close("]");
}

}  // extern "C"
