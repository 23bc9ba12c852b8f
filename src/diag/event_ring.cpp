/*
 * Records guest events in a fixed ring, where an event's sequence number modulo the capacity picks
 * its slot. trace_event_push stamps each event with machine state read through the link table; the
 * readers work out from g_total which sequences are still held and walk them oldest first. The
 * file dump and the tail text share record_text, so both give the same fields.
 */
#include "diag/event_ring.h"

#include <cstdio>

#include "diag/diag.h"
#include "diag/diag_links.h"
#include "platform/regular_file.h"

namespace {

TraceEventRecord g_ring[kTraceEventCapacity];
uint64_t g_total = 0;

const char* const kKindNames[] = {"IRQ_DELIVER", "IRQ_GATE", "ISTAT_RAISE", "ISTAT_CHANGE", "DMA_KICK",
                                  "DMA_DONE",    "MODE",     "DMA_SCHED",   "ENQ",          "DEQ"};

// Reads a link slot as a 32-bit value, with 0 standing for a slot that is not installed.
template <typename F>
uint32_t ask(F* fn) {
  return fn ? static_cast<uint32_t>(fn()) : 0u;
}

int record_text(const TraceEventRecord& r, char* out, size_t size) {
  return std::snprintf(out, size,
                       "{\"seq\":%llu,\"cycle\":%llu,\"kind\":\"%s\",\"mode\":\"%s\",\"pc\":\"0x%08X\","
                       "\"func\":\"0x%08X\",\"ovl\":\"0x%08X\",\"istat\":\"0x%08X\",\"imask\":\"0x%08X\","
                       "\"detail\":%u,\"aux\":\"0x%08X\"}",
                       static_cast<unsigned long long>(r.seq), static_cast<unsigned long long>(r.cycle),
                       trace_event_kind_name(r.kind), trace_event_mode_name(r.mode), r.pc, r.func, r.ovl, r.istat,
                       r.imask, r.detail, static_cast<unsigned>(r.aux));
}

// Lowest sequence not yet overwritten: after 65540 events it is 4, because events 65536 to 65539
// took the slots of 0 to 3.
uint64_t oldest_held() { return g_total > kTraceEventCapacity ? g_total - kTraceEventCapacity : 0; }

}  // namespace

extern "C" {

void trace_event_push(uint16_t kind, uint8_t aux, uint32_t detail) {
  const DiagRingLinks& l = diag_ring_links();
  const uint64_t seq = g_total++;
  TraceEventRecord& r = g_ring[seq % kTraceEventCapacity];
  r.seq = seq;
  r.cycle = l.cycle ? l.cycle() : 0;
  r.pc = ask(l.last_store_pc);
  r.func = ask(l.current_func);
  r.ovl = ask(l.overlay_call_pc);
  r.istat = ask(l.i_stat);
  r.imask = ask(l.i_mask);
  r.detail = detail;
  r.kind = kind;
  // A native overlay call takes precedence over an active dispatcher, so mode 3 needs ovl to be 0.
  r.mode = r.ovl != 0 ? 2 : (l.dispatch_active && l.dispatch_active() != 0 ? 3 : 1);
  r.aux = aux;
}

void trace_event_push_short(uint16_t kind, uint8_t aux) { trace_event_push(kind, aux, 0); }

void trace_event_clear(void) { g_total = 0; }

uint64_t trace_event_total(void) { return g_total; }

int trace_event_get(uint64_t seq, TraceEventRecord* out) {
  if (!out || seq >= g_total || seq < oldest_held()) return 0;
  const TraceEventRecord& r = g_ring[seq % kTraceEventCapacity];
  if (r.seq != seq) return 0;
  *out = r;
  return 1;
}

const char* trace_event_kind_name(uint32_t kind) {
  // Kinds count from 1 while the table counts from 0: kind 3 reads entry 2, "ISTAT_RAISE".
  return kind >= 1 && kind <= 10 ? kKindNames[kind - 1] : "NONE";
}

const char* trace_event_mode_name(uint32_t mode) {
  switch (mode) {
    case 1: return "STATIC";
    case 2: return "NATIVE_OVERLAY";
    case 3: return "INTERP";
    default: return "UNKNOWN";
  }
}

int64_t trace_event_dump_file(const char* path) {
  FILE* f = platform_fopen_output(path ? path : "event_ring.json", "w");
  if (!f) return -1;
  std::fputs("[", f);
  int64_t written = 0;
  char text[512];
  for (uint64_t s = oldest_held(); s < g_total; ++s) {
    record_text(g_ring[s % kTraceEventCapacity], text, sizeof text);
    if (written) std::fputs(",\n", f);
    std::fputs(text, f);
    ++written;
  }
  std::fputs("]\n", f);
  // The error flag must be read before fclose, after which the stream no longer exists. The file
  // is closed in either case.
  const bool failed = std::ferror(f) != 0;
  if (std::fclose(f) != 0 || failed) return -1;
  return written;
}

int trace_event_tail_json(char* buf, int len, int n) {
  if (!buf || len <= 0) return 0;
  if (n <= 0) n = 256;
  const size_t size = static_cast<size_t>(len);
  int pos = std::snprintf(buf, size, "{\"total\":%llu,\"events\":[", static_cast<unsigned long long>(g_total));
  if (pos < 0 || static_cast<size_t>(pos) >= size) pos = 0, buf[0] = '\0';
  // Asking for more than the ring holds is cut back to the oldest held record.
  uint64_t first = g_total > static_cast<uint64_t>(n) ? g_total - static_cast<uint64_t>(n) : 0;
  if (first < oldest_held()) first = oldest_held();
  char text[512];
  bool any = false;
  // The 600 bytes kept free cover a comma, one record of at most 511 characters and the closing
  // "]}", so pos stays inside the buffer. With a len of 4096 no record starts at 3496 or later;
  // with 600 or less none is added.
  for (uint64_t s = first; s < g_total && pos < len - 600; ++s) {
    const int t = record_text(g_ring[s % kTraceEventCapacity], text, sizeof text);
    pos += std::snprintf(buf + pos, size - static_cast<size_t>(pos), "%s%s", any ? "," : "", text);
    any = true;
    (void)t;
  }
  // Needs room for two characters and the terminating zero.
  if (pos + 3 <= len) {
    pos += std::snprintf(buf + pos, size - static_cast<size_t>(pos), "]}");
  }
  return pos;
}

}  // extern "C"
