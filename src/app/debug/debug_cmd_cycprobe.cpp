// Debug commands over the cycle watch (the time from one guest function
// entry to another), the PC-probe table, and the register traces (MMIO
// accesses, reads of armed ranges, GP1 writes) with the read-trace ranges.
// The tables live in the debug module; no recorder fills the register
// traces or the probe samples in this build, so those answer as they stand.
#include <algorithm>
#include <cstring>

#include "app/debug/debug_cmd_guest_trace.h"
#include "diag/debug_tables.h"
#include "diag/trace_rings.h"

namespace {

using ull = unsigned long long;

// Sets up a fresh watch from pc, an optional end and a hit limit n. Earlier hits are dropped, so a
// result still wanted has to be dumped before this is called again.
void cmd_cyc_watch(int32_t id, const char* request) {
  char text[64];
  if (!debug_server_arg(request, "pc", text, sizeof text)) return debug_server_reply_error(id, "cyc_watch requires pc");
  const char* p = text;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  const uint32_t pc = static_cast<uint32_t>(std::strtoul(p, nullptr, 16));
  // Without an end argument this stays 0, which the replies report as region 0, a watch on the
  // anchor alone.
  uint32_t end = 0;
  debug_cmd_hex(request, "end", &end);
  // The limit is capped by the same constant that bounds the loop in cmd_cyc_watch_dump.
  const uint32_t n = static_cast<uint32_t>(debug_cmd_clamp(debug_cmd_int(request, "n", 16), kDebugCycWatchMax));
  DebugTraceSettings& s = debug_trace_settings();
  // The watch is disarmed before its fields change and armed again as the last step, so it is not
  // marked armed while half set up.
  s.cyc_armed = 0;
  s.cyc_anchor_given = pc;
  // The mask drops the top three address bits, so the cached and uncached views of one location
  // compare equal: 0x80010000 and 0xA0010000 both give 0x00010000. The address as typed is kept
  // beside it for the replies.
  s.cyc_anchor = pc & 0x1FFFFFFFu;
  s.cyc_end_given = end;
  s.cyc_end = end & 0x1FFFFFFFu;
  s.cyc_anchor_open = 0;
  s.cyc_anchor_cycle = 0;
  s.cyc_capacity = n;
  s.cyc_count = 0;
  // No previous hit exists yet; the flag says so, and the target and cycle beside it are set to
  // all ones rather than left from the last run.
  s.cyc_have_last = 0;
  s.cyc_last_target = 0xFFFFFFFFu;
  s.cyc_last_cycle = ~0ull;
  std::memset(s.cyc_records, 0, sizeof s.cyc_records);
  s.cyc_armed = 1;
  // region is taken from the masked end, so an end of 0x80000000 counts as 0 and is reported as no
  // region.
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"anchor\":\"0x%08X\",\"anchor_phys\":\"0x%08X\",\"end\":\"0x%08X\",\"end_phys\":\"0x%08X\","
      "\"region\":%d,\"max_hits\":%u}",
      id, s.cyc_anchor_given, s.cyc_anchor, s.cyc_end_given, s.cyc_end, s.cyc_end ? 1 : 0, n);
}

// Reads the watch without disarming or emptying it, so it can be called repeatedly while hits are
// still being collected.
void cmd_cyc_watch_dump(int32_t id, const char*) {
  const DebugTraceSettings& s = debug_trace_settings();
  // Bounds the loop to the record table, while the "hits" key carries the raw counter.
  const uint32_t hits = std::min(s.cyc_count, kDebugCycWatchMax);
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"anchor\":\"0x%08X\",\"anchor_phys\":\"0x%08X\",\"end\":\"0x%08X\",\"end_phys\":\"0x%08X\","
      "\"region\":%d,\"armed\":%d,\"max_hits\":%u,\"hits\":%u,\"entries\":[",
      id, s.cyc_anchor_given, s.cyc_anchor, s.cyc_end_given, s.cyc_end, s.cyc_end ? 1 : 0, s.cyc_armed,
      s.cyc_capacity, s.cyc_count);
  // The reply is built from several calls: the head left the entries array open, each record
  // brings its own separator, and the final append closes the array and the object.
  for (uint32_t i = 0; i < hits; ++i) {
    const DebugCycWatchRecord& r = s.cyc_records[i];
    debug_server_reply_printf("%s{\"hit_index\":%u,\"pc\":\"0x%08X\",\"cycles\":%llu}", i ? "," : "", r.index, r.pc,
                              static_cast<ull>(r.cycle));
  }
  debug_server_reply_append("]}");
}

// Disarms the watch before wiping the addresses and records. The capacity stays, so a dump after a
// clear still shows the former max_hits; cmd_cyc_watch sets it anew.
void cmd_cyc_watch_clear(int32_t id, const char*) {
  DebugTraceSettings& s = debug_trace_settings();
  s.cyc_armed = 0;
  s.cyc_anchor = s.cyc_anchor_given = s.cyc_end = s.cyc_end_given = 0;
  s.cyc_anchor_open = 0;
  s.cyc_anchor_cycle = 0;
  s.cyc_count = 0;
  std::memset(s.cyc_records, 0, sizeof s.cyc_records);
  debug_cmd_reply_ok(id);
}

// Shared by arming and clearing. Disarms first, then empties both the address table and the
// per-slot results, which belong together by index. The sample limit is left as it was.
void pc_probe_reset(DebugTraceSettings& s) {
  s.pc_probe_armed = 0;
  s.pc_probe_count = 0;
  std::memset(s.pc_probe, 0, sizeof s.pc_probe);
  std::memset(s.pc_probe_sample, 0, sizeof s.pc_probe_sample);
}

void cmd_pc_probe_arm(int32_t id, const char* request) {
  DebugTraceSettings& s = debug_trace_settings();
  // The old table goes before the arguments are looked at, so a request that ends in the error
  // below leaves the probe empty and disarmed.
  pc_probe_reset(s);
  s.pc_probe_samples = static_cast<uint32_t>(debug_cmd_clamp(debug_cmd_int(request, "n", 32), 64));
  bool have_intro = false;
  const long intro = debug_cmd_int(request, "nd_intro", 0, &have_intro);
  // nd_intro=0 has the same effect as leaving the key out: no preset is added.
  if (have_intro && intro != 0) {
    switch (intro) {
      case 2: debug_pc_probe_preset2(); break;
      case 3: debug_pc_probe_preset3(); break;
      case 4: debug_pc_probe_preset4(); break;
      case 5: debug_pc_probe_preset5(); break;
      // A nonzero number outside 2..5 lands on preset 1, so 1 and 9 select the same table; the
      // reply still repeats the number given.
      default: debug_pc_probe_preset1(); break;
    }
  }
  char pcs[512];
  // The list is handled after the preset, so both can feed the same table in one request.
  if (debug_server_arg(request, "pcs", pcs, sizeof pcs)) debug_pc_probe_add_list(pcs);
  // s refers to the shared settings, so this count includes what the preset and list helpers
  // added. An empty table is refused and stays disarmed.
  if (s.pc_probe_count == 0) return debug_server_reply_error(id, "pc_probe_arm needs pcs=... and/or nd_intro=1..5");
  s.pc_probe_armed = 1;
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"armed\":1,\"n_pcs\":%d,\"sample_max\":%u,\"nd_intro\":%ld}", id,
                            static_cast<int>(s.pc_probe_count), s.pc_probe_samples, have_intro ? intro : 0L);
}

void cmd_pc_probe_dump(int32_t id, const char*) {
  const DebugTraceSettings& s = debug_trace_settings();
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"armed\":%d,\"n_pcs\":%d,\"sample_max\":%u,\"samples_n\":%u,\"slots\":[", id,
      s.pc_probe_armed, static_cast<int>(s.pc_probe_count), s.pc_probe_samples, 0u);
  // Slot i pairs the address in pc_probe with the results at the same index in pc_probe_sample, so
  // the two arrays must keep the same order.
  for (uint32_t i = 0; i < s.pc_probe_count; ++i) {
    const DebugPcProbeSample& p = s.pc_probe_sample[i];
    debug_server_reply_printf(
        "%s{\"pc\":\"0x%08X\",\"count\":%llu,\"t0_zero\":%u,\"t0_nonzero\":%u,\"last_t0\":\"0x%08X\","
        "\"last_fp\":\"0x%08X\",\"last_v0\":\"0x%08X\",\"last_mode\":\"0x%08X\",\"last_depth\":\"0x%08X\","
        "\"last_ot_base\":\"0x%08X\",\"last_ot_index\":\"0x%08X\",\"last_frame\":%u}",
        i ? "," : "", s.pc_probe[i], static_cast<ull>(p.count), p.t0_zero, p.t0_nonzero, p.last_t0, p.last_fp,
        p.last_v0, p.last_mode, p.last_depth, p.last_ot_base, p.last_ot_index, p.last_frame);
  }
  // The samples list is a fixed empty array, in step with the constant 0 passed for samples_n
  // above.
  debug_server_reply_append("],\"samples\":[]}");
}

void cmd_pc_probe_clear(int32_t id, const char*) {
  pc_probe_reset(debug_trace_settings());
  debug_cmd_reply_ok(id);
}

// A register trace: its not-initialized error before the server start has
// armed the rings, then the records of the frames asked for (and of one
// register address) in a work buffer sized by count (at most 128 MiB).
void register_trace_dump(int32_t id, const char* request, const char* missing, long def, long limit, bool by_addr,
                         DebugRing ring) {
  if (!debug_trace_settings().trace_rings_armed) return debug_server_reply_error(id, missing);
  DebugRingQuery q;
  uint32_t addr = 0;
  // One address is asked for as a range whose two ends are equal, with the top three bits dropped.
  // When the key is absent or by_addr is false, the query keeps its default address bounds.
  if (by_addr && debug_cmd_hex(request, "addr", &addr)) q.addr_lo = q.addr_hi = addr & 0x1FFFFFFFu;
  // Negative frame numbers are raised to 0 before the cast, since -1 would otherwise become
  // 18446744073709551615.
  q.frame_lo = static_cast<uint64_t>(std::max(0L, debug_cmd_int(request, "frame_lo", 0)));
  q.frame_hi = static_cast<uint64_t>(std::max(0L, debug_cmd_int(request, "frame_hi", 0)));
  (void)debug_cmd_int(request, "newest", 0);
  q.count = debug_cmd_clamp(debug_cmd_int(request, "count", def), limit);
  // Allows 256 bytes per record plus 256 for the head: 65536 records ask for 16777472 bytes. At
  // 524288 records the sum would be 134217984, so the cap of 134217728 applies.
  const size_t size = std::min<size_t>(static_cast<size_t>(q.count) * 256 + 256, 128u << 20);
  DebugCmdWork w, entries;
  if (!w.get(id, size) || !entries.get(id, size)) return;
  // The entries are rendered into their own buffer first, then placed inside the reply text
  // together with the number emitted.
  const int emitted = debug_ring_entries_json(ring, q, entries.t.data, size);
  w.t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[%s],\"emitted\":%d}", id,
          ull{debug_ring_total(ring)}, ull{debug_ring_available(ring)}, entries.t.data, emitted);
  w.send();
}

// Returns up to 65536 records unless count says otherwise, and never asks for more than 262144.
void cmd_mmio_dump(int32_t id, const char* request) {
  register_trace_dump(id, request, "mmio trace not initialized", 65536, 262144, true, kRingMmio);
}
void cmd_rtrace_dump(int32_t id, const char* request) {
  register_trace_dump(id, request, "rtrace not initialized", 65536, 262144, true, kRingRtrace);
}
// GP1 is a single register, so the address filter is off; the default is smaller and the limit
// higher than for the other two traces.
void cmd_gp1_dump(int32_t id, const char* request) {
  register_trace_dump(id, request, "gp1 trace not initialized", 4096, 524288, false, kRingGp1);
}

// The ring is a template argument, so each instance keeps the plain (id, request) signature the
// server expects of a handler.
template <DebugRing R>
void cmd_trace_clear(int32_t id, const char*) {
  debug_ring_clear(R);
  debug_cmd_reply_ok(id);
}

void cmd_rtrace_arm(int32_t id, const char* request) {
  DebugTraceSettings& s = debug_trace_settings();
  // The count goes by pointer so the helper can update it together with the bounds. The capacity
  // comes from the array itself, so resizing rtrace_lo moves the limit; rtrace_hi must keep the
  // same length.
  debug_cmd_range_arm(id, request, s.rtrace_lo, s.rtrace_hi, &s.rtrace_count, sizeof s.rtrace_lo / sizeof s.rtrace_lo[0],
                      "max ranges reached");
}

// Lists the armed ranges by position; slot is the index in the lo and hi arrays.
void cmd_rtrace_ranges(int32_t id, const char*) {
  const DebugTraceSettings& s = debug_trace_settings();
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"count\":%u,\"ranges\":[", id, s.rtrace_count);
  for (uint32_t i = 0; i < s.rtrace_count; ++i)
    debug_server_reply_printf("%s{\"slot\":%u,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", i ? "," : "", i, s.rtrace_lo[i],
                              s.rtrace_hi[i]);
  debug_server_reply_append("]}");
}

void cmd_rtrace_stats(int32_t id, const char*) {
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"total\":%llu,\"capacity\":%u,\"oldest_seq\":%llu,\"newest_seq\":%llu,\"ranges\":%d}", id,
      ull{debug_ring_total(kRingRtrace)}, 262144u, ull{debug_ring_oldest(kRingRtrace)},
      ull{debug_ring_total(kRingRtrace) ? debug_ring_total(kRingRtrace) - 1 : 0},
      static_cast<int>(debug_trace_settings().rtrace_count));
}

}  // namespace

// Binds the command names to the handlers above; the two clear commands are instances of one
// template, told apart by their ring.
void debug_cmd_cycprobe_register(void) {
  debug_server_register("cyc_watch", cmd_cyc_watch);
  debug_server_register("cyc_watch_dump", cmd_cyc_watch_dump);
  debug_server_register("cyc_watch_clear", cmd_cyc_watch_clear);
  debug_server_register("pc_probe_arm", cmd_pc_probe_arm);
  debug_server_register("pc_probe_dump", cmd_pc_probe_dump);
  debug_server_register("pc_probe_clear", cmd_pc_probe_clear);
  debug_server_register("mmio_dump", cmd_mmio_dump);
  debug_server_register("mmio_clear", cmd_trace_clear<kRingMmio>);
  debug_server_register("rtrace_dump", cmd_rtrace_dump);
  debug_server_register("rtrace_clear", cmd_trace_clear<kRingRtrace>);
  debug_server_register("rtrace_arm", cmd_rtrace_arm);
  debug_server_register("rtrace_ranges", cmd_rtrace_ranges);
  debug_server_register("rtrace_stats", cmd_rtrace_stats);
  debug_server_register("gp1_dump", cmd_gp1_dump);
}
