// Debug commands over the memory watches: eight byte watchpoints, the
// write-trace range table and the write, boot, all-writes, transition and
// call-focus traces. The tables live in the debug module; no store path in
// this build records into the traces, so their dumps answer empty rings
// once the server start has armed them.
#include "app/debug/debug_cmd_guest_trace.h"
#include "bus/bus.h"
#include "diag/debug_tables.h"

namespace {

using ull = unsigned long long;

bool rings_armed() { return debug_trace_settings().trace_rings_armed != 0; }

void cmd_watch(int32_t id, const char* request) {
  uint32_t addr = 0;
  if (!debug_cmd_hex(request, "addr", &addr)) return debug_server_reply_error(id, "missing addr");
  DebugTraceSettings& s = debug_trace_settings();
  for (uint32_t i = 0; i < kDebugWatchSlots; ++i) {
    if (s.watch[i].active) continue;
    s.watch[i] = {addr, static_cast<uint8_t>(psx_bus_read8(addr)), 1};
    debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"slot\":%u,\"addr\":\"0x%08X\"}", id, i, addr);
    return;
  }
  debug_server_reply_error(id, "all watchpoint slots full (max 8)");
}

void cmd_unwatch(int32_t id, const char* request) {
  uint32_t addr = 0;
  if (!debug_cmd_hex(request, "addr", &addr)) return debug_server_reply_error(id, "missing addr");
  DebugTraceSettings& s = debug_trace_settings();
  for (DebugWatchSlot& w : s.watch) {
    if (w.active && w.addr == addr) {
      w.active = 0;
      return debug_cmd_reply_ok(id);
    }
  }
  debug_server_reply_error(id, "watchpoint not found");
}

void cmd_wtrace_arm(int32_t id, const char* request) {
  DebugTraceSettings& s = debug_trace_settings();
  debug_cmd_range_arm(id, request, s.wtrace_lo, s.wtrace_hi, &s.wtrace_count, kDebugWtraceRangesMax,
                      "max ranges reached (8)");
}

void cmd_wtrace_disarm(int32_t id, const char* request) {
  DebugTraceSettings& s = debug_trace_settings();
  bool found = false;
  const long slot = debug_cmd_int(request, "slot", -1, &found);
  if (!found || slot < 0 || slot >= static_cast<long>(s.wtrace_count)) return debug_server_reply_error(id, "invalid slot");
  for (uint32_t i = static_cast<uint32_t>(slot); i + 1 < s.wtrace_count; ++i) {
    s.wtrace_lo[i] = s.wtrace_lo[i + 1];
    s.wtrace_hi[i] = s.wtrace_hi[i + 1];
  }
  s.wtrace_count--;
  debug_cmd_reply_ok(id);
}

void cmd_wtrace_disarm_all(int32_t id, const char*) {
  debug_trace_settings().wtrace_count = 0;
  debug_cmd_reply_ok(id);
}

void cmd_wtrace_ranges(int32_t id, const char*) {
  const DebugTraceSettings& s = debug_trace_settings();
  DebugCmdWork w;
  if (!w.get(id, s.wtrace_count * 64 + 256)) return;
  w.t.add("{\"id\":%d,\"ok\":true,\"count\":%u,\"ranges\":[", id, s.wtrace_count);
  for (uint32_t i = 0; i < s.wtrace_count; ++i)
    w.t.add("%s{\"slot\":%u,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", i ? "," : "", i, s.wtrace_lo[i], s.wtrace_hi[i]);
  w.t.add("]}");
  w.send();
}

void cmd_wtrace_range(int32_t id, const char* request) {
  uint32_t lo = 0, hi = 0;
  if (!debug_cmd_hex(request, "lo", &lo)) return debug_server_reply_error(id, "missing lo");
  if (!debug_cmd_hex(request, "hi", &hi)) return debug_server_reply_error(id, "missing hi");
  DebugTraceSettings& s = debug_trace_settings();
  s.wtrace_lo[0] = lo & 0x1FFFFFFFu;
  s.wtrace_hi[0] = hi & 0x1FFFFFFFu;
  s.wtrace_count = s.wtrace_lo[0] != s.wtrace_hi[0] ? 1 : 0;
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, s.wtrace_lo[0],
                            s.wtrace_hi[0]);
}

// The rings nothing records into: their reset commands have nothing to
// clear and succeed.
void cmd_ring_reset(int32_t id, const char*) { debug_cmd_reply_ok(id); }

// Reads the keys a dump accepts (they do not change the empty answer) and
// sizes the work buffer by count, as a dump of a filled ring would.
bool empty_dump(int32_t id, const char* request, const char* missing, long def, long limit, DebugCmdWork* w) {
  if (!rings_armed()) {
    debug_server_reply_error(id, missing);
    return false;
  }
  const long count = debug_cmd_clamp(debug_cmd_int(request, "count", def), limit);
  (void)debug_cmd_int(request, "newest", 0);
  uint32_t ignored = 0;
  debug_cmd_hex(request, "addr_lo", &ignored);
  debug_cmd_hex(request, "addr_hi", &ignored);
  return w->get(id, static_cast<size_t>(count) * 256 + 512);
}

void cmd_wtrace_dump(int32_t id, const char* request) {
  DebugCmdWork w;
  if (!empty_dump(id, request, "trace not initialized", 256, 2048, &w)) return;
  uint32_t pc_lo = 0, pc_hi = 0xFFFFFFFFu;
  debug_cmd_hex(request, "pc_lo", &pc_lo);
  debug_cmd_hex(request, "pc_hi", &pc_hi);
  (void)debug_cmd_int(request, "frame_lo", 0);
  (void)debug_cmd_int(request, "frame_hi", 0);
  w.t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"pc_lo\":\"0x%08X\",\"pc_hi\":\"0x%08X\","
          "\"entries\":[],\"emitted\":%d}",
          id, 0ull, 0ull, pc_lo, pc_hi, 0);
  w.send();
}

void cmd_wtrace_stats(int32_t id, const char*) {
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"total\":%llu,\"capacity\":%u,\"oldest_seq\":%llu,\"newest_seq\":%llu,\"ranges\":%d}", id,
      0ull, 262144u, 0ull, 0ull, static_cast<int>(debug_trace_settings().wtrace_count));
}

void cmd_wtrace_boot_dump(int32_t id, const char* request) {
  DebugCmdWork w;
  if (!empty_dump(id, request, "boot trace not initialized", 256, 1024, &w)) return;
  w.t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"stored\":%llu,\"entries\":[],\"emitted\":%d}", id, 0ull, 0ull, 0);
  w.send();
}

void cmd_wtrace_boot_summary(int32_t id, const char* request) {
  DebugCmdWork w;
  if (!empty_dump(id, request, "boot trace not initialized", 1, 1, &w)) return;
  (void)debug_cmd_int(request, "max_addrs", 0);
  w.t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"stored\":%llu,\"distinct\":%d,\"overflow\":false,\"entries\":[]}",
          id, 0ull, 0ull, 0);
  w.send();
}

void cmd_wtrace_boot_stats(int32_t id, const char*) {
  const DebugTraceSettings& s = debug_trace_settings();
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"total\":%llu,\"stored\":%llu,\"capacity\":%u,\"newest_seq\":%llu,\"ranges\":%d,"
      "\"full\":false,\"env_ranges\":%d,\"env_error\":\"%s\"}",
      id, 0ull, 0ull, 262144u, 0ull, static_cast<int>(s.boot_range_count), static_cast<int>(s.env_range_count),
      debug_json_escape(s.env_error).c_str());
}

void cmd_wtrace_all_dump(int32_t id, const char* request) {
  DebugCmdWork w;
  if (!empty_dump(id, request, "wtrace_all not initialized", 256, 2048, &w)) return;
  w.t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[],\"emitted\":%d}", id, 0ull, 0ull,
          0);
  w.send();
}

void cmd_wtrace_all_stats(int32_t id, const char*) {
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"total\":%llu,\"capacity\":%u,\"oldest_seq\":%llu,\"newest_seq\":%llu}",
                            id, 0ull, 4194304u, 0ull, 0ull);
}

void cmd_wtrace_trans_dump(int32_t id, const char* request) {
  DebugCmdWork w;
  if (!empty_dump(id, request, "wtrace_trans not initialized", 256, 2048, &w)) return;
  char text[32];
  (void)debug_server_arg(request, "seq_lo", text, sizeof text);
  w.t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[],\"emitted\":%d}", id, 0ull, 0ull,
          0);
  w.send();
}

void cmd_wtrace_trans_stats(int32_t id, const char*) {
  const DebugTraceSettings& s = debug_trace_settings();
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"total\":%llu,\"capacity\":%u,\"oldest_seq\":%llu,\"newest_seq\":%llu,\"ranges\":%d,"
      "\"env_ranges\":%d,\"env_error\":\"%s\"}",
      id, 0ull, 1048576u, 0ull, 0ull, static_cast<int>(s.trans_range_count), static_cast<int>(s.env_range_count),
      debug_json_escape(s.env_error).c_str());
}

void cmd_call_focus_dump(int32_t id, const char* request) {
  DebugCmdWork w;
  if (!empty_dump(id, request, "call_focus not initialized", 128, 512, &w)) return;
  char text[32];
  for (const char* key : {"seq_lo", "seq_hi", "func", "frame_lo", "frame_hi"})
    (void)debug_server_arg(request, key, text, sizeof text);
  if (!debug_server_arg(request, "func", text, sizeof text)) {
    (void)debug_server_arg(request, "func_lo", text, sizeof text);
    (void)debug_server_arg(request, "func_hi", text, sizeof text);
  }
  w.t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"oldest\":%llu,\"seq_lo\":%llu,\"seq_hi\":%llu,"
          "\"entries\":[],\"emitted\":%d}",
          id, 0ull, 0ull, 0ull, 0ull, 0ull, 0);
  w.send();
}

void cmd_call_focus_stats(int32_t id, const char*) {
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"total\":%llu,\"capacity\":%u,\"oldest_seq\":%llu,\"newest_seq\":%llu}",
                            id, 0ull, 1048576u, 0ull, 0ull);
}

}  // namespace

void debug_cmd_range_arm(int32_t id, const char* request, uint32_t* lo, uint32_t* hi, uint32_t* count, uint32_t max,
                         const char* full) {
  if (*count >= max) return debug_server_reply_error(id, full);
  uint32_t a = 0, b = 0;
  if (!debug_cmd_hex(request, "lo", &a)) return debug_server_reply_error(id, "missing lo");
  if (!debug_cmd_hex(request, "hi", &b)) return debug_server_reply_error(id, "missing hi");
  const uint32_t slot = (*count)++;
  lo[slot] = a & 0x1FFFFFFFu;
  hi[slot] = b & 0x1FFFFFFFu;
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"slot\":%u,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, slot, lo[slot],
                            hi[slot]);
}

void debug_cmd_memwatch_register(void) {
  debug_server_register("watch", cmd_watch);
  debug_server_register("unwatch", cmd_unwatch);
  debug_server_register("wtrace_arm", cmd_wtrace_arm);
  debug_server_register("wtrace_disarm", cmd_wtrace_disarm);
  debug_server_register("wtrace_disarm_all", cmd_wtrace_disarm_all);
  debug_server_register("wtrace_reset", cmd_ring_reset);
  debug_server_register("wtrace_ranges", cmd_wtrace_ranges);
  debug_server_register("wtrace_dump", cmd_wtrace_dump);
  debug_server_register("wtrace_stats", cmd_wtrace_stats);
  debug_server_register("wtrace_boot_dump", cmd_wtrace_boot_dump);
  debug_server_register("wtrace_boot_summary", cmd_wtrace_boot_summary);
  debug_server_register("wtrace_boot_stats", cmd_wtrace_boot_stats);
  debug_server_register("wtrace_boot_reset", cmd_ring_reset);
  debug_server_register("wtrace_all_dump", cmd_wtrace_all_dump);
  debug_server_register("wtrace_all_stats", cmd_wtrace_all_stats);
  debug_server_register("wtrace_all_reset", cmd_ring_reset);
  debug_server_register("wtrace_trans_dump", cmd_wtrace_trans_dump);
  debug_server_register("wtrace_trans_stats", cmd_wtrace_trans_stats);
  debug_server_register("wtrace_trans_reset", cmd_ring_reset);
  debug_server_register("call_focus_dump", cmd_call_focus_dump);
  debug_server_register("call_focus_stats", cmd_call_focus_stats);
  debug_server_register("call_focus_reset", cmd_ring_reset);
  debug_server_register("wtrace_range", cmd_wtrace_range);
}
