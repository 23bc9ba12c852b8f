// Debug commands over the guest event ring (dump to a file, newest records,
// clear) and a family of narrow single-event watches: the dirty-instruction
// gate, the instruction freeze and its register snapshot, the $s3 overwrite
// watch, the $ra load watch, and the call/return watch that the interpreter
// fills (core/dispatch_diag.h).
//
// Nothing in this build reads the gate or fills the freeze, its snapshot,
// the $s3 capture or the $ra capture, and the instruction log the freeze
// would stop is not kept: those commands store their arming words here and
// report zero captures.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>

#include "app/debug/debug_cmd_irq_args.h"
#include "app/debug/debug_commands.h"
#include "core/dispatch_diag.h"
#include "diag/debug_server.h"
#include "diag/event_ring.h"

namespace {

using ull = unsigned long long;

// The index is the MIPS register number, so the order must stay as it is: entry 29 is sp and entry
// 31 is ra. The names also serve as JSON keys in the register dumps.
const char* const kRegNames[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
                                   "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                                   "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};

// State kept between commands. Each watch pairs the words that arm it with the fields of its
// capture, and a valid flag tells whether that capture means anything.
struct Watches {
  uint32_t gate_lo = 0, gate_hi = 0;
  // The address is stored with its top three bits removed. The nth value starts at 1 and goes back
  // to 1 whenever insn_freeze is sent without it.
  uint32_t freeze_addr = 0, freeze_nth = 1, freeze_count = 0;
  int32_t frozen = 0;
  uint32_t freeze_target = 0;
  int32_t snap_valid = 0;
  uint32_t snap_pc = 0, snap_insn = 0, snap_tcb = 0, snap_regs[32] = {};
  // The window counts as armed while s3_lo is below s3_hi, so these zero defaults mean unarmed.
  uint32_t s3_lo = 0, s3_hi = 0, s3_excl = 0;
  int32_t s3_valid = 0;
  uint32_t s3_pc = 0, s3_insn = 0, s3_old = 0, s3_new = 0, s3_target = 0, s3_frame = 0;
  uint32_t ra_value = 0;
  int32_t ra_valid = 0;
  uint32_t ra_pc = 0, ra_insn = 0, ra_before = 0, ra_src = 0, ra_regs[32] = {};
};
Watches g_w;

// Writes the 32 name and value pairs without the surrounding braces, which the caller opens and
// closes. The pairs take 577 characters, which fits the 2048-byte buffers of both callers.
void add_regs(DebugCmdText& t, const uint32_t regs[32]) {
  for (int i = 0; i < 32; ++i) t.add("%s\"%s\":\"0x%08X\"", i ? "," : "", kRegNames[i], regs[i]);
}

// ---- Event ring ------------------------------------------------------------------

void cmd_event_ring_dump(int32_t id, const char* request) {
  std::string shown;
  std::filesystem::path path;
  // On failure this handler sends nothing of its own; the helper is given the request id for that
  // case.
  if (!debug_cmd_path(id, request, "path", "event_ring.json", &shown, &path)) return;
  // Cleared so that an error left by some earlier call is not reported as the reason for this one.
  errno = 0;
  // The pinned object has to outlive the dump, because the dump writes through its c_str() path.
  const DebugPinnedPath pinned(path);
  // A path that could not be pinned and a dump that failed both become a negative count, so one
  // error reply serves both.
  const int64_t entries = pinned.ok() ? trace_event_dump_file(pinned.c_str()) : -1;
  if (entries < 0) {
    // Saved at once, since the formatting calls that follow may change errno. If it is still zero,
    // the reply falls back to a generic text.
    const int err = errno;
    char reason[256];
    debug_json_escape_into(reason, sizeof reason, err ? std::strerror(err) : "write failed");
    debug_server_reply_printf("{\"id\":%d,\"ok\":false,\"error\":\"event_ring file open failed\",\"file\":\"%s\","
                              "\"reason\":\"%s\"}",
                              id, shown.c_str(), reason);
    return;
  }
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"file\":\"%s\",\"entries\":%d}", id, shown.c_str(),
                            static_cast<int>(entries));
}

void cmd_event_ring_tail(int32_t id, const char* request) {
  // The L suffixes are needed because std::clamp wants all three arguments of one type. The upper
  // bound limits the buffer to 4000 * 256 + 512 = 1024512 bytes, plus 64 for the head.
  const long n = std::clamp(debug_cmd_int(request, "n", 64), 1L, 4000L);
  const size_t size = static_cast<size_t>(n) * 256 + 512;
  // The extra 64 bytes hold the head, which is at most 35 characters long, so the renderer can be
  // offered the full size and the closing brace still fits.
  std::unique_ptr<char[]> buf(new (std::nothrow) char[size + 64]);
  if (!buf) return debug_server_reply_error(id, "alloc failed");
  const int head = std::snprintf(buf.get(), 64, "{\"id\":%d,\"ok\":true,\"ring\":", id);
  // The ring JSON is written straight after the head, and its return value is used as a length. It
  // has to be the number of characters written, or the closing brace lands in the wrong place.
  const int body = trace_event_tail_json(buf.get() + head, static_cast<int>(size), static_cast<int>(n));
  // Size 2 is the brace and its terminator.
  std::snprintf(buf.get() + head + body, 2, "}");
  debug_server_reply_append(buf.get());
}

void cmd_event_ring_clear(int32_t id, const char*) {
  trace_event_clear();
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"cleared\":true}", id);
}

// ---- Instruction freeze and watches ------------------------------------------------------

void cmd_dirty_insn_gate(int32_t id, const char* request) {
  // A bound that is not given keeps its stored value, so a request without arguments simply reads
  // the gate back.
  debug_cmd_hex(request, "lo", &g_w.gate_lo);
  debug_cmd_hex(request, "hi", &g_w.gate_hi);
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"gate_lo\":\"0x%08X\",\"gate_hi\":\"0x%08X\"}", id, g_w.gate_lo,
                            g_w.gate_hi);
}

void cmd_insn_freeze(int32_t id, const char* request) {
  uint32_t addr = 0;
  // Dropping the top three bits gives the mapped views of one location a single value: 0x80010000
  // and 0xA0010000 both become 0x00010000. The reply shows the masked form.
  if (debug_cmd_hex(request, "addr", &addr)) g_w.freeze_addr = addr & 0x1FFFFFFFu;
  g_w.freeze_nth = static_cast<uint32_t>(debug_cmd_int(request, "nth", 1));
  // Each call restarts the count and lifts the frozen state, even when the address stays the same.
  g_w.freeze_count = 0;
  g_w.frozen = 0;
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"freeze_addr\":\"0x%08X\",\"nth\":%u}", id, g_w.freeze_addr,
                            g_w.freeze_nth);
}

// Reads the freeze state without changing it. The insn_log_seq field is a literal zero.
void cmd_insn_freeze_status(int32_t id, const char*) {
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"freeze_addr\":\"0x%08X\",\"nth\":%u,\"count\":%u,\"frozen\":%d,\"insn_log_seq\":%llu}",
      id, g_w.freeze_addr, g_w.freeze_nth, g_w.freeze_count, g_w.frozen, 0ull);
}

void cmd_insn_freeze_target(int32_t id, const char* request) {
  // Unlike freeze_addr, the target is stored unmasked. The frozen flag and the snapshot's valid
  // flag are reset even if no target is given, while the hit count is left alone.
  debug_cmd_hex(request, "target", &g_w.freeze_target);
  g_w.frozen = 0;
  g_w.snap_valid = 0;
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"freeze_on_target\":\"0x%08X\"}", id, g_w.freeze_target);
}

void cmd_insn_freeze_snapshot(int32_t id, const char*) {
  char text[2048];
  DebugCmdText t{text, sizeof text};
  // The target field is the current arming word, not part of the snapshot. With valid at 0 the
  // remaining fields carry no capture.
  t.add("{\"id\":%d,\"ok\":true,\"valid\":%d,\"pc\":\"0x%08X\",\"insn\":\"0x%08X\",\"tcb\":\"0x%08X\","
        "\"target\":\"0x%08X\",\"regs\":{",
        id, g_w.snap_valid, g_w.snap_pc, g_w.snap_insn, g_w.snap_tcb, g_w.freeze_target);
  add_regs(t, g_w.snap_regs);
  t.add("}}");
  debug_server_reply_append(text);
}

void cmd_s3_smear_watch(int32_t id, const char* request) {
  uint32_t lo = 0;
  // The lo argument decides whether this is an arming request or a plain query; hi or excl without
  // lo is ignored.
  if (debug_cmd_hex(request, "lo", &lo)) {
    g_w.s3_lo = lo;
    // Reset before parsing so that the new window inherits nothing from the last one. Sending lo
    // alone therefore leaves hi at zero, which makes the window empty and disarms the watch.
    g_w.s3_hi = 0;
    g_w.s3_excl = 0;
    debug_cmd_hex(request, "hi", &g_w.s3_hi);
    debug_cmd_hex(request, "excl", &g_w.s3_excl);
    // Clears the flag but not the captured words, so with valid at 0 they must not be read as
    // belonging to the new window.
    g_w.s3_valid = 0;
  }
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"armed\":%s,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"excl\":\"0x%08X\",\"valid\":%d,"
      "\"pc\":\"0x%08X\",\"insn\":\"0x%08X\",\"s3_old\":\"0x%08X\",\"s3_new\":\"0x%08X\",\"call_target\":\"0x%08X\","
      "\"frame\":%u}",
      id, g_w.s3_lo < g_w.s3_hi ? "true" : "false", g_w.s3_lo, g_w.s3_hi, g_w.s3_excl, g_w.s3_valid, g_w.s3_pc,
      g_w.s3_insn, g_w.s3_old, g_w.s3_new, g_w.s3_target, g_w.s3_frame);
}

void cmd_ra_load_watch(int32_t id, const char* request) {
  uint32_t value = 0;
  // A given value re-arms the watch and invalidates the earlier capture; without one the command
  // just reports the state.
  if (debug_cmd_hex(request, "value", &value)) {
    g_w.ra_value = value;
    g_w.ra_valid = 0;
  }
  char text[2048];
  DebugCmdText t{text, sizeof text};
  t.add("{\"id\":%d,\"ok\":true,\"watch\":\"0x%08X\",\"valid\":%d,\"load_pc\":\"0x%08X\",\"insn\":\"0x%08X\","
        "\"before_ra\":\"0x%08X\",\"src_addr\":\"0x%08X\",\"regs\":{",
        id, g_w.ra_value, g_w.ra_valid, g_w.ra_pc, g_w.ra_insn, g_w.ra_before, g_w.ra_src);
  add_regs(t, g_w.ra_regs);
  t.add("}}");
  debug_server_reply_append(text);
}

// ---- Call/return watch ---------------------------------------------------------------

void callret_disarm(int32_t id, const char* note) {
  psx_dispatch_callret_watch_set(0, 0);
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"armed\":false,\"lo\":\"0x00000000\",\"hi\":\"0x00000000\"%s}", id,
                            note);
}

void cmd_callret_watch(int32_t id, const char* request) {
  // The cases are tried in a fixed order: disarm, both bounds, lo alone, then the record listing.
  // A request with hi alone ends up in the listing too.
  char flag[32];
  // Accepts the word true or a non-zero number; disarm=0 falls through to the other cases.
  if (debug_server_arg(request, "disarm", flag, sizeof flag) &&
      (std::strcmp(flag, "true") == 0 || debug_cmd_int(request, "disarm", 0) != 0))
    return callret_disarm(id, "");
  uint32_t lo = 0, hi = 0;
  const bool has_lo = debug_cmd_hex(request, "lo", &lo);
  const bool has_hi = debug_cmd_hex(request, "hi", &hi);
  if (has_lo && has_hi) {
    psx_dispatch_callret_watch_set(lo, hi);
    // Asked of the dispatcher after the window is set, so the reply tells whether it is recording.
    // An empty window is stored as well, but earns the note.
    const bool armed = psx_dispatch_callret_watch_active() != 0;
    debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"armed\":%s%s}", id, lo, hi,
                              armed ? "true" : "false",
                              armed ? "" : ",\"note\":\"empty window (hi <= lo) - NOT recording\"");
    return;
  }
  // The window as it stands (lo and hi of the dispatcher's watch).
  uint32_t cur_lo = 0, cur_hi = 0;
  psx_dispatch_callret_watch_window(&cur_lo, &cur_hi);
  const bool armed = psx_dispatch_callret_watch_active() != 0;
  // A non-zero lo without hi is refused before anything is changed, and the reply shows the window
  // still in force.
  if (has_lo && lo != 0) {
    debug_server_reply_printf(
        "{\"id\":%d,\"ok\":false,\"error\":\"lo without hi\",\"armed\":%s,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\","
        "\"note\":\"pass BOTH lo and hi (hi > lo) to arm, or disarm=true to stop; window left unchanged\"}",
        id, armed ? "true" : "false", cur_lo, cur_hi);
    return;
  }
  // Here lo must be zero and hi absent, as the other combinations with lo have returned above.
  if (has_lo) return callret_disarm(id, ",\"note\":\"disarmed (legacy lo=0 spelling; prefer disarm=true)\"");
  const uint64_t total = psx_dispatch_callret_watch_total();
  // The listing stops at 64 records, while the total field gives the full count. The buffer is
  // then at most 64 * 512 + 512 = 33280 bytes.
  const uint64_t n = std::min<uint64_t>(total, 64);
  const size_t size = static_cast<size_t>(n) * 512 + 512;
  std::unique_ptr<char[]> buf(new (std::nothrow) char[size]);
  if (!buf) return debug_server_reply_error(id, "oom");
  DebugCmdText t{buf.get(), size};
  t.add("{\"id\":%d,\"ok\":true,\"armed\":%s,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"total\":%llu,\"entries\":[", id,
        armed ? "true" : "false", cur_lo, cur_hi, static_cast<ull>(total));
  // Checking i < n first matters: with n at zero, n * 512 - 88 would wrap around. For 64 records
  // the limit is 32680, which leaves more than 600 bytes for an entry and the closing brackets.
  for (uint32_t i = 0; i < n && t.len < n * 512 - 88; ++i) {
    PsxCallRetRecord r{};
    if (!psx_dispatch_callret_watch_get(i, &r)) break;
    // The JSON keys differ from the record's field names, for example path from outcome, esc from
    // irq_flag and dblocks from exits_delta. Clients parse the keys, so argument order has to
    // follow the format string.
    t.add("%s{\"cyc\":%llu,\"f\":%u,\"pc\":\"0x%08X\",\"tgt\":\"0x%08X\",\"path\":%u,\"sp_b\":\"0x%08X\","
          "\"ra_b\":\"0x%08X\",\"s0_b\":\"0x%08X\",\"s3_b\":\"0x%08X\",\"pc_a\":\"0x%08X\",\"ra_a\":\"0x%08X\","
          "\"sp_a\":\"0x%08X\",\"s0_a\":\"0x%08X\",\"s3_a\":\"0x%08X\",\"v0_a\":\"0x%08X\",\"bail\":%u,\"rfe\":%u,"
          "\"esc\":%u,\"in_exc\":%u,\"dstatic\":%u,\"dblocks\":%u,\"dexc\":%u,\"last_func\":\"0x%08X\"}",
          i ? "," : "", static_cast<ull>(r.cycle), r.frame, r.site_pc, r.target, r.outcome, r.sp, r.ra, r.s0, r.s3,
          r.pc, r.end_ra, r.end_sp, r.end_s0, r.end_s3, r.v0, unsigned{r.unwind}, unsigned{r.exc_return},
          unsigned{r.irq_flag}, unsigned{r.in_handler}, static_cast<unsigned>(r.static_hits_delta),
          static_cast<unsigned>(r.exits_delta), static_cast<unsigned>(r.deliveries_delta), r.last_store_pc);
  }
  t.add("]}");
  debug_server_reply_append(buf.get());
}

}  // namespace

// Ties the command names clients send to the handlers above, which are otherwise local to this
// file.
void debug_cmd_events_register(void) {
  debug_server_register("event_ring_dump", cmd_event_ring_dump);
  debug_server_register("event_ring_tail", cmd_event_ring_tail);
  debug_server_register("event_ring_clear", cmd_event_ring_clear);
  debug_server_register("dirty_insn_gate", cmd_dirty_insn_gate);
  debug_server_register("insn_freeze", cmd_insn_freeze);
  debug_server_register("insn_freeze_status", cmd_insn_freeze_status);
  debug_server_register("insn_freeze_target", cmd_insn_freeze_target);
  debug_server_register("s3_smear_watch", cmd_s3_smear_watch);
  debug_server_register("callret_watch", cmd_callret_watch);
  debug_server_register("insn_freeze_snapshot", cmd_insn_freeze_snapshot);
  debug_server_register("ra_load_watch", cmd_ra_load_watch);
}
