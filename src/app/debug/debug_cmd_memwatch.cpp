// Debug commands over the memory watches: eight byte watchpoints, the
// write-trace range table and the write, boot, all-writes, transition and
// call-focus traces. The tables and the rings live in the debug module; the
// rings hold records once the server start has armed them.
#include <algorithm>

#include "app/debug/debug_cmd_guest_trace.h"
#include "bus/bus.h"
#include "diag/debug_tables.h"
#include "diag/trace_rings.h"

namespace {

using ull = unsigned long long;

// Lets a debug client set byte watches and write-trace ranges, and read back the trace rings that
// the debug module fills. The range commands edit parallel lo and hi arrays with a count in
// debug_trace_settings(), where the entries below the count are the live ones. Dump commands put
// their filters into a RingDump and pass it to empty_dump, which checks that the rings are armed,
// gets the buffers and formats the records; the handler then wraps them in its own reply head.
// Filters other than count and address must be set before that call, because it runs the query.
// Stats and reset commands work on a ring without the armed check.
bool rings_armed() { return debug_trace_settings().trace_rings_armed != 0; }

// The sequence number of a ring's newest record (0 while empty).
ull newest(DebugRing ring) { return debug_ring_total(ring) ? debug_ring_total(ring) - 1 : 0; }

void cmd_watch(int32_t id, const char* request) {
  uint32_t addr = 0;
  if (!debug_cmd_hex(request, "addr", &addr)) return debug_server_reply_error(id, "missing addr");
  DebugTraceSettings& s = debug_trace_settings();
  // Takes the first free slot. An address already watched is not looked for, so watching it twice
  // uses two slots.
  for (uint32_t i = 0; i < kDebugWatchSlots; ++i) {
    if (s.watch[i].active) continue;
    // The slot starts with the byte now at the address, so there is a current value to compare
    // with. The address is stored as given, without the 0x1FFFFFFF mask used for trace ranges.
    s.watch[i] = {addr, static_cast<uint8_t>(psx_bus_read8(addr)), 1};
    debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"slot\":%u,\"addr\":\"0x%08X\"}", id, i, addr);
    return;
  }
  // The number in this text is a literal, so it has to change together with kDebugWatchSlots.
  debug_server_reply_error(id, "all watchpoint slots full (max 8)");
}

void cmd_unwatch(int32_t id, const char* request) {
  uint32_t addr = 0;
  if (!debug_cmd_hex(request, "addr", &addr)) return debug_server_reply_error(id, "missing addr");
  DebugTraceSettings& s = debug_trace_settings();
  for (DebugWatchSlot& w : s.watch) {
    // The match is on the exact address that was passed to watch: 0x00010000 does not release a
    // watch set on 0x80010000. Only the first match is released, so an address watched twice needs
    // two calls.
    if (w.active && w.addr == addr) {
      w.active = 0;
      return debug_cmd_reply_ok(id);
    }
  }
  debug_server_reply_error(id, "watchpoint not found");
}

// Appends to the range table through debug_cmd_range_arm, which reads lo and hi, masks them and
// sends the reply. The limit text here has to agree with kDebugWtraceRangesMax.
void cmd_wtrace_arm(int32_t id, const char* request) {
  DebugTraceSettings& s = debug_trace_settings();
  debug_cmd_range_arm(id, request, s.wtrace_lo, s.wtrace_hi, &s.wtrace_count, kDebugWtraceRangesMax,
                      "max ranges reached (8)");
}

void cmd_wtrace_disarm(int32_t id, const char* request) {
  DebugTraceSettings& s = debug_trace_settings();
  bool found = false;
  const long slot = debug_cmd_int(request, "slot", -1, &found);
  // An absent slot, a negative one and one at or past the count are refused alike. With an empty
  // table no slot is valid, so the decrement below cannot wrap.
  if (!found || slot < 0 || slot >= static_cast<long>(s.wtrace_count)) return debug_server_reply_error(id, "invalid slot");
  // The later ranges move down one place so the live entries stay contiguous. Removing slot 1 from
  // A, B, C leaves A in slot 0 and C in slot 1, so slot numbers a client remembered may be out of
  // date after a disarm.
  for (uint32_t i = static_cast<uint32_t>(slot); i + 1 < s.wtrace_count; ++i) {
    s.wtrace_lo[i] = s.wtrace_lo[i + 1];
    s.wtrace_hi[i] = s.wtrace_hi[i + 1];
  }
  s.wtrace_count--;
  debug_cmd_reply_ok(id);
}

void cmd_wtrace_disarm_all(int32_t id, const char*) {
  // Dropping the count is enough, since entries at or past it are not treated as live; the old
  // bounds stay in the arrays until they are overwritten.
  debug_trace_settings().wtrace_count = 0;
  debug_cmd_reply_ok(id);
}

void cmd_wtrace_ranges(int32_t id, const char*) {
  const DebugTraceSettings& s = debug_trace_settings();
  DebugCmdWork w;
  // An entry takes about 47 characters, so 64 bytes for each range leaves slack, and the 256 bytes
  // cover the head and tail.
  if (!w.get(id, s.wtrace_count * 64 + 256)) return;
  w.t.add("{\"id\":%d,\"ok\":true,\"count\":%u,\"ranges\":[", id, s.wtrace_count);
  for (uint32_t i = 0; i < s.wtrace_count; ++i)
    w.t.add("%s{\"slot\":%u,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", i ? "," : "", i, s.wtrace_lo[i], s.wtrace_hi[i]);
  w.t.add("]}");
  w.send();
}

// Replaces the whole table with a single range, where wtrace_arm adds one. Equal bounds switch the
// trace ranges off: lo and hi both 0 leave a count of 0.
void cmd_wtrace_range(int32_t id, const char* request) {
  uint32_t lo = 0, hi = 0;
  if (!debug_cmd_hex(request, "lo", &lo)) return debug_server_reply_error(id, "missing lo");
  if (!debug_cmd_hex(request, "hi", &hi)) return debug_server_reply_error(id, "missing hi");
  DebugTraceSettings& s = debug_trace_settings();
  s.wtrace_lo[0] = lo & 0x1FFFFFFFu;
  s.wtrace_hi[0] = hi & 0x1FFFFFFFu;
  // The comparison uses the masked values, so 0x80010000 and 0xA0010000, which both mask to
  // 0x00010000, count as equal and give an empty table.
  s.wtrace_count = s.wtrace_lo[0] != s.wtrace_hi[0] ? 1 : 0;
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, s.wtrace_lo[0],
                            s.wtrace_hi[0]);
}

// The ring is a template argument, so each instantiation is a plain function with the handler
// signature and can be registered directly, without one written-out handler for each ring.
template <DebugRing R>
void cmd_ring_reset(int32_t id, const char*) {
  debug_ring_clear(R);
  debug_cmd_reply_ok(id);
}

// Reads the keys a dump accepts into its query, sizes the work buffer by
// count and fills `entries` with the matching records.
struct RingDump {
  DebugRingQuery q;
  DebugCmdWork entries;
  int emitted = 0;
};
// The common first half of the dump commands. False means the caller must return without sending.
// On true, d->entries holds the formatted records, d->emitted their number, and w is an allocated
// buffer for the caller's reply. The texts and limits differ by ring, so the caller supplies them.
bool empty_dump(int32_t id, const char* request, const char* missing, long def, long limit, DebugCmdWork* w,
                DebugRing ring, RingDump* d) {
  if (!rings_armed()) {
    debug_server_reply_error(id, missing);
    return false;
  }
  // def applies when the request has no count, and limit bounds the work the request can ask for.
  d->q.count = debug_cmd_clamp(debug_cmd_int(request, "count", def), limit);
  (void)debug_cmd_int(request, "newest", 0);
  debug_cmd_hex(request, "addr_lo", &d->q.addr_lo);
  debug_cmd_hex(request, "addr_hi", &d->q.addr_hi);
  // 256 bytes are allowed for each record: a count of 256 gives 66,048 bytes and a count of 2048
  // gives 524,800. Both buffers get this size, since the records are first formatted alone and
  // then copied into the reply.
  const size_t size = static_cast<size_t>(d->q.count) * 256 + 512;
  if (!w->get(id, size) || !d->entries.get(id, size)) return false;
  d->emitted = debug_ring_entries_json(ring, d->q, d->entries.t.data, size);
  return true;
}

void cmd_wtrace_dump(int32_t id, const char* request) {
  DebugCmdWork w;
  RingDump d;
  // The program-counter and frame filters go in first, because empty_dump runs the query before it
  // returns.
  debug_cmd_hex(request, "pc_lo", &d.q.pc_lo);
  debug_cmd_hex(request, "pc_hi", &d.q.pc_hi);
  // Negative frames become 0 before the cast; otherwise -1 would turn into the largest unsigned
  // value.
  d.q.frame_lo = static_cast<uint64_t>(std::max(0L, debug_cmd_int(request, "frame_lo", 0)));
  d.q.frame_hi = static_cast<uint64_t>(std::max(0L, debug_cmd_int(request, "frame_hi", 0)));
  if (!empty_dump(id, request, "trace not initialized", 256, 2048, &w, kRingWtrace, &d)) return;
  w.t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"pc_lo\":\"0x%08X\",\"pc_hi\":\"0x%08X\","
          "\"entries\":[%s],\"emitted\":%d}",
          id, ull{debug_ring_total(kRingWtrace)}, ull{debug_ring_available(kRingWtrace)}, d.q.pc_lo, d.q.pc_hi,
          d.entries.t.data, d.emitted);
  w.send();
}

// newest_seq is total - 1, but also 0 for an empty ring, so a reader needs total to tell an empty
// ring from one holding a single record. The capacity is written here as a literal and must follow
// the size of the ring.
void cmd_wtrace_stats(int32_t id, const char*) {
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"total\":%llu,\"capacity\":%u,\"oldest_seq\":%llu,\"newest_seq\":%llu,\"ranges\":%d}", id,
      ull{debug_ring_total(kRingWtrace)}, 262144u, ull{debug_ring_oldest(kRingWtrace)}, newest(kRingWtrace),
      static_cast<int>(debug_trace_settings().wtrace_count));
}

// Reads the boot ring with a limit of 1024 records in a reply. "stored" is the number now held,
// which can be lower than the running total.
void cmd_wtrace_boot_dump(int32_t id, const char* request) {
  DebugCmdWork w;
  RingDump d;
  if (!empty_dump(id, request, "boot trace not initialized", 256, 1024, &w, kRingWtraceBoot, &d)) return;
  w.t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"stored\":%llu,\"entries\":[%s],\"emitted\":%d}", id,
          ull{debug_ring_total(kRingWtraceBoot)}, ull{debug_ring_available(kRingWtraceBoot)}, d.entries.t.data,
          d.emitted);
  w.send();
}

void cmd_wtrace_boot_summary(int32_t id, const char* request) {
  DebugCmdWork w;
  RingDump d;
  if (!empty_dump(id, request, "boot trace not initialized", 1, 1, &w, kRingWtraceBoot, &d)) return;
  (void)debug_cmd_int(request, "max_addrs", 0);
  w.t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"stored\":%llu,\"distinct\":%d,\"overflow\":false,\"entries\":[]}",
          id, ull{debug_ring_total(kRingWtraceBoot)}, ull{debug_ring_available(kRingWtraceBoot)}, 0);
  w.send();
}

void cmd_wtrace_boot_stats(int32_t id, const char*) {
  const DebugTraceSettings& s = debug_trace_settings();
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"total\":%llu,\"stored\":%llu,\"capacity\":%u,\"newest_seq\":%llu,\"ranges\":%d,"
      "\"full\":false,\"env_ranges\":%d,\"env_error\":\"%s\"}",
      id, ull{debug_ring_total(kRingWtraceBoot)}, ull{debug_ring_available(kRingWtraceBoot)}, 262144u,
      newest(kRingWtraceBoot), static_cast<int>(s.boot_range_count), static_cast<int>(s.env_range_count),
      debug_json_escape(s.env_error).c_str());
}

// Here only count and the address bounds narrow the result; the program-counter and frame keys of
// wtrace_dump are not read.
void cmd_wtrace_all_dump(int32_t id, const char* request) {
  DebugCmdWork w;
  RingDump d;
  if (!empty_dump(id, request, "wtrace_all not initialized", 256, 2048, &w, kRingWtraceAll, &d)) return;
  w.t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[%s],\"emitted\":%d}", id,
          ull{debug_ring_total(kRingWtraceAll)}, ull{debug_ring_available(kRingWtraceAll)}, d.entries.t.data,
          d.emitted);
  w.send();
}

void cmd_wtrace_all_stats(int32_t id, const char*) {
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"total\":%llu,\"capacity\":%u,\"oldest_seq\":%llu,\"newest_seq\":%llu}",
                            id, ull{debug_ring_total(kRingWtraceAll)}, 4194304u, ull{debug_ring_oldest(kRingWtraceAll)},
                            newest(kRingWtraceAll));
}

void cmd_wtrace_trans_dump(int32_t id, const char* request) {
  DebugCmdWork w;
  RingDump d;
  char text[32];
  // The sequence is parsed as a 64-bit number because long has only 32 bits on some platforms.
  // Base 0 also accepts hex, so "0x100" means 256. Without the key, the default of the query
  // stays.
  if (debug_server_arg(request, "seq_lo", text, sizeof text)) d.q.seq_lo = std::strtoull(text, nullptr, 0);
  if (!empty_dump(id, request, "wtrace_trans not initialized", 256, 2048, &w, kRingWtraceTrans, &d)) return;
  w.t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[%s],\"emitted\":%d}", id,
          ull{debug_ring_total(kRingWtraceTrans)}, ull{debug_ring_available(kRingWtraceTrans)}, d.entries.t.data,
          d.emitted);
  w.send();
}

void cmd_wtrace_trans_stats(int32_t id, const char*) {
  const DebugTraceSettings& s = debug_trace_settings();
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"total\":%llu,\"capacity\":%u,\"oldest_seq\":%llu,\"newest_seq\":%llu,\"ranges\":%d,"
      "\"env_ranges\":%d,\"env_error\":\"%s\"}",
      id, ull{debug_ring_total(kRingWtraceTrans)}, 1048576u, ull{debug_ring_oldest(kRingWtraceTrans)},
      newest(kRingWtraceTrans), static_cast<int>(s.trans_range_count), static_cast<int>(s.env_range_count),
      debug_json_escape(s.env_error).c_str());
}

// Filters by sequence, frame and function. The query runs twice: empty_dump does the armed check,
// the allocation and a first pass, then the function bounds replace the address bounds and the
// records are formatted again into the same buffer. The reply uses only the second result.
void cmd_call_focus_dump(int32_t id, const char* request) {
  DebugCmdWork w;
  RingDump d;
  char text[32];
  // The text buffer is shared by the four calls, which works because each value is converted
  // before the next key is read. An absent key leaves its field at the default.
  auto number = [&](const char* key, uint64_t* out) {
    if (debug_server_arg(request, key, text, sizeof text)) *out = std::strtoull(text, nullptr, 0);
  };
  number("seq_lo", &d.q.seq_lo);
  number("seq_hi", &d.q.seq_hi);
  number("frame_lo", &d.q.frame_lo);
  number("frame_hi", &d.q.frame_hi);
  uint32_t func = 0;
  const bool one = debug_cmd_hex(request, "func", &func);
  if (!empty_dump(id, request, "call_focus not initialized", 128, 512, &w, kRingCallFocus, &d)) return;
  // The function asked for, or the range of func_lo and func_hi.
  d.q.addr_lo = 0;
  d.q.addr_hi = 0xFFFFFFFFu;
  // An exact func takes precedence, and func_lo and func_hi are then not read. Without any of the
  // three keys the bounds span the full 32-bit range, so functions are not filtered.
  if (one) {
    d.q.addr_lo = d.q.addr_hi = func;
  } else {
    debug_cmd_hex(request, "func_lo", &d.q.addr_lo);
    debug_cmd_hex(request, "func_hi", &d.q.addr_hi);
  }
  // Overwrites both the text and the count from the first pass, so that the emitted number matches
  // the entries in the reply.
  d.emitted = debug_ring_entries_json(kRingCallFocus, d.q, d.entries.t.data, d.entries.t.size);
  w.t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"oldest\":%llu,\"seq_lo\":%llu,\"seq_hi\":%llu,"
          "\"entries\":[%s],\"emitted\":%d}",
          id, ull{debug_ring_total(kRingCallFocus)}, ull{debug_ring_available(kRingCallFocus)},
          ull{debug_ring_oldest(kRingCallFocus)}, ull{d.q.seq_lo}, ull{d.q.seq_hi}, d.entries.t.data, d.emitted);
  w.send();
}

void cmd_call_focus_stats(int32_t id, const char*) {
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"total\":%llu,\"capacity\":%u,\"oldest_seq\":%llu,\"newest_seq\":%llu}",
                            id, ull{debug_ring_total(kRingCallFocus)}, 1048576u, ull{debug_ring_oldest(kRingCallFocus)},
                            newest(kRingCallFocus));
}

}  // namespace

// Adds one range to a table passed in as two arrays and a count, which lets tables of different
// sizes share it. A full table is reported before the arguments are read. The count grows only
// after both bounds have parsed, so a failed request leaves no half-filled slot.
void debug_cmd_range_arm(int32_t id, const char* request, uint32_t* lo, uint32_t* hi, uint32_t* count, uint32_t max,
                         const char* full) {
  if (*count >= max) return debug_server_reply_error(id, full);
  uint32_t a = 0, b = 0;
  if (!debug_cmd_hex(request, "lo", &a)) return debug_server_reply_error(id, "missing lo");
  if (!debug_cmd_hex(request, "hi", &b)) return debug_server_reply_error(id, "missing hi");
  const uint32_t slot = (*count)++;
  // The mask drops the top three address bits, so the cached and uncached views of memory meet:
  // 0x80010000 and 0xA0010000 both become 0x00010000. The reply shows the masked bounds, which may
  // differ from those sent.
  lo[slot] = a & 0x1FFFFFFFu;
  hi[slot] = b & 0x1FFFFFFFu;
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"slot\":%u,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, slot, lo[slot],
                            hi[slot]);
}

// Dump, stats and reset commands are registered separately for each ring. The reset entries are
// instantiations of one template, so the ring named there must match the command name.
void debug_cmd_memwatch_register(void) {
  debug_server_register("watch", cmd_watch);
  debug_server_register("unwatch", cmd_unwatch);
  debug_server_register("wtrace_arm", cmd_wtrace_arm);
  debug_server_register("wtrace_disarm", cmd_wtrace_disarm);
  debug_server_register("wtrace_disarm_all", cmd_wtrace_disarm_all);
  debug_server_register("wtrace_reset", cmd_ring_reset<kRingWtrace>);
  debug_server_register("wtrace_ranges", cmd_wtrace_ranges);
  debug_server_register("wtrace_dump", cmd_wtrace_dump);
  debug_server_register("wtrace_stats", cmd_wtrace_stats);
  debug_server_register("wtrace_boot_dump", cmd_wtrace_boot_dump);
  debug_server_register("wtrace_boot_summary", cmd_wtrace_boot_summary);
  debug_server_register("wtrace_boot_stats", cmd_wtrace_boot_stats);
  debug_server_register("wtrace_boot_reset", cmd_ring_reset<kRingWtraceBoot>);
  debug_server_register("wtrace_all_dump", cmd_wtrace_all_dump);
  debug_server_register("wtrace_all_stats", cmd_wtrace_all_stats);
  debug_server_register("wtrace_all_reset", cmd_ring_reset<kRingWtraceAll>);
  debug_server_register("wtrace_trans_dump", cmd_wtrace_trans_dump);
  debug_server_register("wtrace_trans_stats", cmd_wtrace_trans_stats);
  debug_server_register("wtrace_trans_reset", cmd_ring_reset<kRingWtraceTrans>);
  debug_server_register("call_focus_dump", cmd_call_focus_dump);
  debug_server_register("call_focus_stats", cmd_call_focus_stats);
  debug_server_register("call_focus_reset", cmd_ring_reset<kRingCallFocus>);
  debug_server_register("wtrace_range", cmd_wtrace_range);
}
