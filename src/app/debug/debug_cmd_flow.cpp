// Debug commands over guest control flow and BIOS use: the function-entry
// trace of armed guest functions, dispatches to addresses without a
// translated function, the BIOS call ring, the guest's TTY output, the
// active BIOS image and the HLE call log.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/debug/debug_cmd_guest_trace.h"
#include "bus/bus.h"
#include "core/bios_backend.h"
#include "core/bios_hooks.h"
#include "core/dispatch_miss.h"
#include "diag/debug_trace.h"

namespace {

using ull = unsigned long long;

// Taken as the number of records the function trace still holds: it limits both the count argument
// and the oldest sequence number a dump starts from.
constexpr uint64_t kFnTraceRing = 4194304;

// A sequence argument: debug_server_arg text read as unsigned 64-bit with
// base prefixes.
bool seq_arg(const char* request, const char* key, uint64_t* out) {
  // The result tells an absent argument from an explicit 0, which cmd_fntrace_dump needs to choose
  // its mode. When absent, the caller's value is untouched.
  char text[32];
  if (!debug_server_arg(request, key, text, sizeof text)) return false;
  *out = std::strtoull(text, nullptr, 0);
  return true;
}

void cmd_fntrace_arm(int32_t id, const char* request) {
  uint32_t target = 0;
  // The argument is required because zero has a meaning of its own: it disarms all targets, the
  // same as fntrace_arm_clear.
  if (!debug_cmd_hex(request, "target", &target)) return debug_server_reply_error(id, "missing target");
  if (target == 0) {
    psx_dispatch_fntrace_disarm_all();
    return debug_cmd_reply_ok(id);
  }
  psx_dispatch_fntrace_arm(target);
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"target\":\"0x%08X\",\"armed\":%u}", id, target,
                            psx_dispatch_fntrace_armed_count());
}

void cmd_fntrace_arm_clear(int32_t id, const char*) {
  psx_dispatch_fntrace_disarm_all();
  debug_cmd_reply_ok(id);
}

void cmd_fntrace_armed(int32_t id, const char*) {
  DebugCmdWork w;
  // The work buffer is handed the id, and a failed get is treated as already answered, so the
  // handler just returns.
  if (!w.get(id, 2048)) return;
  const uint32_t n = psx_dispatch_fntrace_armed_count();
  w.t.add("{\"id\":%d,\"ok\":true,\"count\":%u,\"targets\":[", id, n);
  // Each target takes at most 13 characters of the 2048-byte buffer, comma included.
  for (uint32_t i = 0; i < n; ++i) w.t.add("%s\"0x%08X\"", i ? "," : "", psx_dispatch_fntrace_armed_at(i));
  w.t.add("]}");
  w.send();
}

void cmd_fntrace_clear(int32_t id, const char*) {
  psx_dispatch_fntrace_clear();
  debug_cmd_reply_ok(id);
}

void cmd_fntrace_dump(int32_t id, const char* request) {
  // The target range is half open: target_lo is included and target_hi is not, so the default
  // range leaves out 0xFFFFFFFF itself.
  uint32_t target_lo = 0, target_hi = 0xFFFFFFFFu;
  debug_cmd_hex(request, "target_lo", &target_lo);
  debug_cmd_hex(request, "target_hi", &target_hi);
  uint64_t seq_lo = 0, seq_hi = 0;
  const bool have_lo = seq_arg(request, "seq_lo", &seq_lo);
  const bool have_hi = seq_arg(request, "seq_hi", &seq_hi);
  const long count = debug_cmd_clamp(debug_cmd_int(request, "count", 256), static_cast<long>(kFnTraceRing));
  const uint64_t total = psx_dispatch_fntrace_count();
  const uint64_t available = std::min(total, kFnTraceRing);
  DebugCmdWork w;
  if (!w.get(id, 4u << 20)) return;
  DebugCmdText& t = w.t;
  uint64_t lo = 0, hi = 0;
  // Either sequence bound selects a window listed oldest first. With neither, the dump walks back
  // from the newest record, and the reply shows both bounds as zero.
  const bool window = have_lo || have_hi;
  if (window) {
    // An absent, zero or too large seq_hi means up to the newest record.
    hi = (seq_hi >= 1 && seq_hi <= total) ? seq_hi : total;
    // With total 5000000, the oldest record held is 805696, so seq_lo=0 starts there. The outer
    // min makes a window that lies wholly before that point empty instead of reversed.
    lo = std::min(std::max(seq_lo, total - available), hi);
  }
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"seq_lo\":%llu,\"seq_hi\":%llu,"
        "\"target_lo\":\"0x%08X\",\"target_hi\":\"0x%08X\",\"armed\":%u,\"entries\":[",
        id, static_cast<ull>(total), static_cast<ull>(available), static_cast<ull>(lo), static_cast<ull>(hi),
        target_lo, target_hi, psx_dispatch_fntrace_armed_count());
  long emitted = 0;
  // Returns true to go on and false to stop the walk. It serves both directions, so the limits and
  // the format exist once.
  auto visit = [&](uint64_t seq) {
    PsxFnTraceRecord r{};
    // Records that are gone or outside the target range are skipped before the count is tested, so
    // count limits matches and not records scanned.
    if (!psx_dispatch_fntrace_get(seq, &r) || r.target < target_lo || r.target >= target_hi) return true;
    // 0x3FFF00 is 256 bytes short of the 4 MiB buffer, which leaves room for one more entry, at
    // most 196 characters, and the closing text.
    if (emitted >= count || t.len > 0x3FFF00) return false;
    t.add("%s{\"seq\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\","
          "\"a3\":\"0x%08X\",\"s3\":\"0x%08X\",\"sp\":\"0x%08X\",\"frame\":%u}",
          emitted ? "," : "", static_cast<ull>(seq), r.target, r.ra, r.a0, r.a1, r.a2, r.a3, r.s3, r.sp, r.frame);
    ++emitted;
    return true;
  };
  if (window) {
    for (uint64_t seq = lo; seq < hi && visit(seq); ++seq) {
    }
  } else {
    // With nothing recorded, available is zero and the loop ends before total - 1 - k is
    // evaluated.
    for (uint64_t k = 0; k < available && visit(total - 1 - k); ++k) {
    }
  }
  t.add("],\"emitted\":%ld}", emitted);
  w.send();
}

void cmd_unknown_dispatch_log(int32_t id, const char* request) {
  const long tail = debug_cmd_int(request, "tail", 0);
  const uint64_t total = trace_unknown_dispatch_total();
  const uint32_t unique = trace_unknown_dispatch_unique();
  DebugCmdWork w;
  if (!w.get(id, 2u << 20)) return;
  DebugCmdText& t = w.t;
  if (tail > 0) {
    // Bounded by the request, the ring and what has been recorded, so total - n cannot go below
    // zero.
    const uint64_t n = std::min<uint64_t>({static_cast<uint64_t>(tail), kTraceUnknownRing, total});
    t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"unique\":%d,\"tail\":%d,\"entries\":[", id, static_cast<ull>(total),
          static_cast<int>(unique), static_cast<int>(n));
    for (uint64_t seq = total - n; seq < total && t.len <= 0x1FFF00; ++seq) {
      TraceUnknownDispatchRecord r{};
      // The lookup gets the low 16 bits of the sequence number: 70000 becomes 4464. The number
      // printed is the one stored in the record.
      trace_unknown_dispatch_get(&r, static_cast<uint16_t>(seq));
      t.add("%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"phys\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\","
            "\"a1\":\"0x%08X\",\"frame\":%u}",
            seq == total - n ? "" : ",", static_cast<ull>(r.seq), r.addr, r.phys, r.ra, r.a0, r.a1, r.frame);
    }
    t.add("]}");
    return w.send();
  }
  // Summary: the most frequent targets, highest count first (ties keep the
  // lower slot), then the table is rebuilt from the records still held.
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"unique\":%d,\"summary\":[", id, static_cast<ull>(total),
        static_cast<int>(unique));
  TraceDispatchSlot slots[kTraceUnknownSlots];
  // The selection below uses up the counts it reads, so it works on a copy and leaves the live
  // table alone.
  std::memcpy(slots, trace_unknown_dispatch_slots(), sizeof slots);
  // Each pass picks the largest remaining count. Counts of 5, 9 and 9 in slots 0, 1 and 2 come out
  // as slot 1, slot 2, slot 0.
  for (int k = 0; k < 200 && t.len <= 0x1FFF80; ++k) {
    int best = -1;
    for (uint32_t i = 0; i < kTraceUnknownSlots; ++i)
      if (slots[i].count > 0 && (best < 0 || slots[i].count > slots[best].count)) best = static_cast<int>(i);
    if (best < 0) break;
    t.add("%s{\"phys\":\"0x%08X\",\"count\":%llu}", k ? "," : "", slots[best].phys,
          static_cast<ull>(slots[best].count));
    // Takes the slot out of later passes; once all counts are zero, best stays at -1 and the loop
    // ends.
    slots[best].count = 0;
  }
  // Done after the table has been copied and printed, so this reply shows the counts from before
  // the rebuild. The tail form returns earlier and does not trigger it.
  trace_unknown_dispatch_rebuild();
  t.add("]}");
  w.send();
}

void cmd_bioscall_dump(int32_t id, const char* request) {
  const long tail = debug_cmd_int(request, "tail", 0);
  const long index = debug_cmd_int(request, "index", -1);
  char text[32];
  // Presence is kept apart from the value so that table=0 works as a filter instead of meaning no
  // filter. For index, a negative number means any.
  const bool by_table = debug_server_arg(request, "table", text, sizeof text) != nullptr;
  const uint32_t table = by_table ? static_cast<uint32_t>(std::strtoul(text, nullptr, 0)) : 0;
  const uint64_t total = trace_bioscall_total();
  DebugCmdWork w;
  if (!w.get(id, 2u << 20)) return;
  DebugCmdText& t = w.t;
  auto wanted = [&](uint32_t tab, uint32_t idx) {
    return (index < 0 || static_cast<long>(idx) == index) && (!by_table || tab == table);
  };
  if (tail <= 0) {
    t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"unique\":%d,\"counts\":[", id, static_cast<ull>(total),
          static_cast<int>(trace_bioscall_unique()));
    int shown = 0;
    for (uint32_t i = 0; i < kTraceBioscallSlots && t.len <= 0x1FFF00; ++i) {
      uint32_t tab = 0, idx = 0;
      const uint64_t n = trace_bioscall_slot(i, &tab, &idx);
      // Unused slots have a zero count and are skipped along with those the filters reject. The
      // unique field above is not filtered.
      if (n == 0 || !wanted(tab, idx)) continue;
      t.add("%s{\"table\":\"0x%08X\",\"index\":%u,\"count\":%llu}", shown++ ? "," : "", tab, idx, static_cast<ull>(n));
    }
    t.add("]}");
    return w.send();
  }
  // The filters apply after this cut: tail=100 looks at the newest 100 calls and may list far
  // fewer. The reply's tail is the number looked at.
  const uint64_t n = std::min<uint64_t>({static_cast<uint64_t>(tail), kTraceBioscallRing, total});
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"tail\":%d,\"entries\":[", id, static_cast<ull>(total),
        static_cast<int>(n));
  int shown = 0;
  // Stops with at least 512 bytes of the 2 MiB buffer left, twice the reserve of the counts
  // listing, as these entries are longer.
  for (uint64_t seq = total - n; seq < total && t.len <= 0x1FFE00; ++seq) {
    TraceBioscallRecord r{};
    trace_bioscall_get(&r, static_cast<uint16_t>(seq));
    if (!wanted(r.table, r.index)) continue;
    t.add("%s{\"seq\":%llu,\"table\":\"0x%08X\",\"index\":%u,\"func\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
          "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"ra\":\"0x%08X\",\"current_func\":\"0x%08X\",\"in_exc\":%u,\"frame\":%u}",
          shown++ ? "," : "", static_cast<ull>(r.seq), r.table, r.index, r.function, r.a0, r.a1, r.a2, r.a3, r.ra,
          r.current_func, static_cast<unsigned>(r.in_exception), r.frame);
  }
  t.add("]}");
  w.send();
}

void cmd_guest_tty_dump(int32_t id, const char* request) {
  long tail = debug_cmd_int(request, "tail", 4096);
  if (tail < 1) tail = 0;
  if (tail > 65536) tail = 65536;
  // The extra byte keeps the request above zero when tail is 0. malloc(0) may return null, which
  // would be taken for lack of memory.
  char* bytes = static_cast<char*>(std::malloc(static_cast<size_t>(tail) + 1));
  DebugCmdWork w;
  // Two hex digits per byte plus 256 for the envelope: 65536 bytes need 131328. If malloc fails,
  // get is not called, so one error goes out.
  if (!bytes || !w.get(id, 2 * static_cast<size_t>(tail) + 256)) {
    if (!bytes) debug_server_reply_error(id, "oom");
    std::free(bytes);
    return;
  }
  uint64_t total = 0;
  // The number of bytes copied can be smaller than requested, and the reply's tail reports this n.
  const size_t n = psx_bus_tty_dump(bytes, static_cast<size_t>(tail), &total);
  w.t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"tail\":%zu,\"hex\":\"", id, static_cast<ull>(total), n);
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    // The unsigned cast matters for bytes of 0x80 and up: as a negative char, the shift would give
    // a negative table index. A byte 0x4A becomes 4a.
    const unsigned char b = static_cast<unsigned char>(bytes[i]);
    const char pair[3] = {digits[b >> 4], digits[b & 15], '\0'};
    w.t.add("%s", pair);
  }
  w.t.add("\"}");
  std::free(bytes);
  w.send();
}

void cmd_bios_info(int32_t id, const char*) {
  const PsxBiosDescriptor* d = psx_bios_active_descriptor();
  // Word sum of the BIOS held in memory, set against the sum in the active descriptor; match is 1
  // when they agree.
  const uint32_t loaded = psx_mem_bios_wordsum();
  // The escaped strings are temporaries that live until the whole call has finished, so their
  // c_str() pointers stay valid while the reply is formatted.
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"image_id\":\"%s\",\"sha256\":\"%s\",\"crc32\":\"%08X\",\"size\":%u,\"bundled\":%d,"
      "\"kbless_ram_lo\":\"0x%X\",\"kbless_ram_hi\":\"0x%X\",\"kbless_rom_off\":\"0x%X\",\"shell_entry_phys\":\"0x%X\","
      "\"deliver_event_ret\":\"0x%X\",\"image_wordsum\":\"%08X\",\"loaded_wordsum\":\"%08X\",\"match\":%d}",
      id, debug_json_escape(d->image_id).c_str(), debug_json_escape(d->sha256).c_str(), d->crc32, d->size,
      static_cast<int>(d->bundled), d->kbless_ram_lo, d->kbless_ram_hi, d->kbless_rom_off, d->shell_entry_phys,
      d->deliver_event_ret, d->image_wordsum, loaded, d->image_wordsum == loaded ? 1 : 0);
}

// Limits both the tail and how far back a since request can start.
constexpr uint64_t kHleLog = 16384;

void cmd_hle_dump(int32_t id, const char* request) {
  const long tail = debug_cmd_int(request, "tail", 0);
  const long fn = debug_cmd_int(request, "fn", -1);
  const long route = debug_cmd_int(request, "route", -1);
  bool have_since = false;
  // The flag separates since=0, which asks for the oldest records held, from no since at all.
  const long since = debug_cmd_int(request, "since", 0, &have_since);
  const uint64_t total = psx_bios_hle_log_count();
  // Without a positive tail the command reports the backend state and total, and fn, route and
  // since have no effect.
  if (tail <= 0) {
    debug_server_reply_printf(
        "{\"id\":%d,\"ok\":true,\"backend\":\"%s\",\"boot_skip\":%d,\"boot_turbo_active\":%d,\"total\":%llu}", id,
        debug_json_escape(psx_bios_mode_name()).c_str(), static_cast<int>(psx_bios_boot_skip_enabled()), 0,
        static_cast<ull>(total));
    return;
  }
  const uint64_t n = std::min<uint64_t>({static_cast<uint64_t>(tail), kHleLog, total});
  uint64_t start = total - n;
  if (have_since && since >= 0) {
    // A since value replaces the start that tail gave. With total 20000, tail=100 starts at 19900,
    // since=5000 at 5000, and since=0 at the floor of 3616. A since past the total lists nothing.
    const uint64_t floor = total > kHleLog ? total - kHleLog : 0;
    start = std::max<uint64_t>(static_cast<uint64_t>(since), floor);
  }
  DebugCmdWork w;
  if (!w.get(id, 8u << 20)) return;
  DebugCmdText& t = w.t;
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"start\":%llu,\"entries\":[", id, static_cast<ull>(total),
        static_cast<ull>(start));
  int truncated = 0, shown = 0;
  for (uint64_t seq = start; seq < total; ++seq) {
    PsxHleCallRecord r{};
    if (!psx_bios_hle_log_get(seq, &r)) continue;
    // Filtering before the size test means truncated is set only when a matching record had to be
    // left out.
    if ((fn >= 0 && static_cast<long>(r.fn) != fn) || (route >= 0 && static_cast<long>(r.route) != route)) continue;
    // 512 bytes short of the 8 MiB buffer, kept for one more entry and the closing text.
    if (t.len > 0x7FFE00) {
      truncated = 1;
      break;
    }
    t.add("%s{\"seq\":%llu,\"cycle\":%llu,\"cycle_last\":%llu,\"vec\":\"0x%X\",\"fn\":\"0x%02X\",\"a0\":\"0x%08X\","
          "\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"ra\":\"0x%08X\",\"v0\":\"0x%08X\",\"repeat\":%u,"
          "\"tcb\":\"0x%08X\",\"exc\":%u,\"route\":%u}",
          shown++ ? "," : "", static_cast<ull>(r.seq), static_cast<ull>(r.cycle), static_cast<ull>(r.cycle_last), r.vec,
          r.fn, r.a0, r.a1, r.a2, r.a3, r.ra, r.v0, r.repeat, r.tcb, static_cast<unsigned>(r.exc),
          static_cast<unsigned>(r.route));
  }
  t.add("],\"truncated\":%d}", truncated);
  w.send();
}

}  // namespace

// Makes the handlers above reachable under the command names clients send.
void debug_cmd_flow_register(void) {
  debug_server_register("fntrace_arm", cmd_fntrace_arm);
  debug_server_register("fntrace_arm_clear", cmd_fntrace_arm_clear);
  debug_server_register("fntrace_armed", cmd_fntrace_armed);
  debug_server_register("fntrace_clear", cmd_fntrace_clear);
  debug_server_register("fntrace_dump", cmd_fntrace_dump);
  debug_server_register("unknown_dispatch_log", cmd_unknown_dispatch_log);
  debug_server_register("bioscall_dump", cmd_bioscall_dump);
  debug_server_register("guest_tty_dump", cmd_guest_tty_dump);
  debug_server_register("bios_info", cmd_bios_info);
  debug_server_register("hle_dump", cmd_hle_dump);
}
