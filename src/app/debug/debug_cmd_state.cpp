// Debug commands over save states and the run: save and load requests with
// their status, where the guest stands for a capture, the run controls that
// are gone (they answer fixed texts), quit, and the frame history with its
// memory snapshots (diag/frame_hook.h), which a tool reads in place of
// stopping the guest.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "app/debug/debug_cmd_irq_args.h"
#include "app/debug/debug_commands.h"
#include "core/cpu_run.h"
#include "core/irq.h"
#include "diag/debug_server.h"
#include "diag/diag.h"
#include "diag/frame_hook.h"
#include "mods/mod_runtime.h"
#include "state/netplay_interfaces.h"
#include "state/savestate_slots.h"

namespace {

using ull = unsigned long long;

// ---- Save states --------------------------------------------------------------

void cmd_savestate(int32_t id, const char* request) {
  bool found = false;
  // The found flag tells a missing slot from a given one; a negative slot is answered with the
  // same text.
  const long slot = debug_cmd_int(request, "slot", -1, &found);
  if (!found || slot < 0) return debug_server_reply_error(id, "missing slot");
  // Valid slots run from 0 to kSavestateSlots - 1. The value is compared while still a long,
  // before it is narrowed to int32_t below.
  if (slot > kSavestateSlots - 1) {
    debug_server_reply_printf("{\"id\":%d,\"ok\":false,\"error\":\"slot %ld out of range (0..%d)\"}", id, slot,
                              kSavestateSlots - 1);
    return;
  }
  char op[16];
  if (!debug_server_arg(request, "op", op, sizeof op)) return debug_server_reply_error(id, "missing op");
  // After the next test op is exactly "save" or "load", so this one flag picks the call, and the
  // reply can echo op without escaping.
  const bool save = std::strcmp(op, "save") == 0;
  if (!save && std::strcmp(op, "load") != 0) return debug_server_reply_error(id, "op must be save|load");
  const int32_t s = static_cast<int32_t>(slot);
  int32_t queued = 0;
  // In netplay only the host may ask, and the request goes through the synced calls instead of the
  // local ones, since a state changed on one side alone would part the two runs.
  if (netplay_active()) {
    if (!netplay_is_host()) return debug_server_reply_error(id, "savestate refused (netplay guest; host-only)");
    queued = save ? netplay_request_synced_save(s) : netplay_request_synced_load(s);
  } else {
    // Both branches come down to zero for refused and nonzero for accepted. Acceptance means the
    // request was taken, so the ok reply does not say that a state has been written or loaded yet;
    // savestate_status reports on that.
    queued = save ? savestate_request_save(s) : (savestate_request_load(s) ? 1 : 0);
  }
  // A zero carries no cause, hence one text that lists the possible reasons.
  if (!queued)
    return debug_server_reply_error(
        id, "savestate request refused (LLE run cannot load states; check slot / configuration / netplay host)");
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"op\":\"%s\",\"slot\":%d}", id, op, s);
}

void cmd_savestate_status(int32_t id, const char*) {
  // The text is spliced in after "ok":true and a comma, so it has to be a list of JSON members
  // without surrounding braces.
  char fields[256] = "";
  savestate_status_json(fields, sizeof fields);
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,%s}", id, fields);
}

void cmd_snapshot_status(int32_t id, const char*) {
  // Read once, so the printed pc and the "safe" verdict speak of the same address.
  const uint32_t pc = psx_irq_poll_site_pc();
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"callback_active\":%s,\"host_call_depth\":%u,\"site\":%d,\"pc\":\"0x%08X\","
      "\"safe\":%s}",
      id, mod_hook_active() ? "true" : "false", static_cast<unsigned>(psx_cpu_host_call_depth()),
      static_cast<int>(psx_irq_poll_site_kind()), pc, psx_irq_is_safe_point(pc) ? "true" : "false");
}

// ---- Run control --------------------------------------------------------------

void cmd_pause(int32_t id, const char*) {
  // The command stays registered so that a tool still sending it learns what to use instead.
  debug_server_reply_error(id,
                           "pause is removed; query a ring buffer (fn_entry_tail, wtrace_dump, gpu_frame_dump, etc.) "
                           "instead of synthesizing a snapshot");
}
void cmd_continue(int32_t id, const char*) {
  debug_server_reply_error(id, "continue is removed (pause is removed; nothing to resume)");
}
void cmd_step(int32_t id, const char*) {
  debug_server_reply_error(id,
                           "step is removed; query a ring buffer over the window of interest instead of advancing N "
                           "frames synchronously");
}
// Both commands the text points to are in this file: frame_range lists frame records,
// read_frame_ram reads the memory snapshots kept with them.
void cmd_run_to_frame(int32_t id, const char*) {
  debug_server_reply_error(
      id, "run_to_frame is removed; use frame_range / read_frame_ram against the live frame ring buffer instead");
}

// The reply goes out as usual; the run then ends at its next poll and the
// launch flow's run end takes over (exit trace, shutdown services with the
// cards flushed and the server stopped, exit code 0). A run parked in the
// fatal halt exits from the halt loop instead.
void cmd_quit(int32_t id, const char*) {
  debug_cmd_reply_ok(id);
  // The origin is recorded before either stop request is made, so whatever acts on a request
  // already finds it set.
  crash_set_exit_origin("tcp_quit");
  crash_request_quit();
  psx_cpu_request_stop_later();
}

// ---- Frame history --------------------------------------------------------------

uint64_t history_oldest(uint64_t count) {
  // Frames are numbered from 0 and count is the number recorded so far, of which the ring holds
  // the last kFrameHistoryCapacity. Five frames beyond the capacity make frame 5 the oldest. Until
  // the ring has filled, the answer is 0, which also keeps the subtraction from wrapping.
  return count >= kFrameHistoryCapacity ? count - kFrameHistoryCapacity : 0;
}

// The window is half open, since frame count itself is not recorded yet. With a count of 0 no
// frame passes.
bool history_in_window(uint64_t frame, uint64_t count) {
  return frame >= history_oldest(count) && frame < count;
}

// An empty history and one holding only frame 0 both report oldest 0 and newest 0; count tells
// them apart.
void cmd_history(int32_t id, const char*) {
  const uint64_t count = debug_frame_history_count();
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"count\":%llu,\"oldest\":%llu,\"newest\":%llu}", id,
                            static_cast<ull>(count), static_cast<ull>(history_oldest(count)),
                            static_cast<ull>(count ? count - 1 : 0));
}

// Checks the window first and then fetches the record. The two refusals differ: "not in buffer" is
// a frame outside the window, "record mismatch" a frame inside it whose record could not be
// fetched.
void cmd_get_frame(int32_t id, const char* request) {
  bool found = false;
  const long frame = debug_cmd_int(request, "frame", -1, &found);
  if (!found || frame < 0) return debug_server_reply_error(id, "missing frame");
  const uint64_t f = static_cast<uint64_t>(frame);
  if (!history_in_window(f, debug_frame_history_count())) return debug_server_reply_error(id, "frame not in buffer");
  DebugFrameRecord r{};
  if (!debug_frame_history_get(f, &r)) return debug_server_reply_error(id, "frame record mismatch");
  constexpr size_t kSize = 8192;
  std::unique_ptr<char[]> buf(new (std::nothrow) char[kSize]);
  if (!buf) return debug_server_reply_error(id, "alloc failed");
  // One byte longer than the record's array and zero filled, so the name ends in a terminator even
  // when it fills the whole array.
  char last_func[sizeof r.last_func + 1] = {};
  std::memcpy(last_func, r.last_func, sizeof r.last_func);
  char escaped[128];
  // The name goes into a JSON string, so quotes and similar characters must be escaped first.
  debug_json_escape_into(escaped, sizeof escaped, last_func);
  DebugCmdText t{buf.get(), kSize};
  // "diff_count" is the record's zero field read as signed, the same as in cmd_first_failure. The
  // unsigned{} braces widen the small fields for %u and would not compile if a field became a type
  // that does not fit.
  t.add("{\"id\":%d,\"ok\":true,\"frame\":%u,\"verify_pass\":%d,\"diff_count\":%d,\"cop0_sr\":\"0x%08X\","
        "\"cop0_cause\":\"0x%08X\",\"cop0_epc\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\","
        "\"display\":{\"x\":%u,\"y\":%u,\"w\":%u,\"h\":%u,\"disabled\":%u},\"pad_buttons\":\"0x%04X\","
        "\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\",\"dispatch_count\":%u,\"total_dispatches\":%llu,"
        "\"last_func\":\"%s\",\"gpr\":[",
        id, r.frame, r.verify, static_cast<int32_t>(r.zero), r.sr, r.cause, r.epc, r.i_stat, r.i_mask,
        unsigned{r.disp_x}, unsigned{r.disp_y}, unsigned{r.disp_w}, unsigned{r.disp_h}, unsigned{r.disp_disabled},
        unsigned{r.pad}, unsigned{r.sio_stat}, unsigned{r.sio_ctrl}, r.dispatch_count,
        static_cast<ull>(r.total_dispatches), escaped);
  for (int i = 0; i < 32; ++i) t.add("%s\"0x%08X\"", i ? "," : "", r.gpr[i]);
  t.add("]}");
  debug_server_reply_append(buf.get());
}

// frame_range and frame_timeseries: one entry per frame from start to end
// (at most 200), the ring's window taken once.
void frame_list(int32_t id, const char* request, bool series) {
  // The start and end are both inclusive. The series flag picks the compact entries of
  // frame_timeseries; otherwise the frame_range form is written.
  bool has_start = false, has_end = false;
  const long start = debug_cmd_int(request, "start", -1, &has_start);
  const long end = debug_cmd_int(request, "end", -1, &has_end);
  if (!has_start || !has_end || start < 0 || end < 0) return debug_server_reply_error(id, "missing start/end");
  // With both ends included, 0 to 199 is 200 frames and passes, while 0 to 200 is refused. An end
  // before the start also passes and gives an empty list. Neither value is negative by now, so the
  // subtraction cannot overflow.
  if (end - start >= 200) return debug_server_reply_error(id, "max 200 frames per request");
  // Room for 200 entries plus 256 bytes around them: 320 each for the series (64256) and 256 each
  // for the range (51456). Raising the frame limit or lengthening an entry means changing these
  // numbers.
  const size_t size = series ? 64256 : 51456;
  std::unique_ptr<char[]> buf(new (std::nothrow) char[size]);
  if (!buf) return debug_server_reply_error(id, "alloc failed");
  const uint64_t count = debug_frame_history_count();
  DebugCmdText t{buf.get(), size};
  t.add("{\"id\":%d,\"ok\":true,\"%s\":[", id, series ? "ts" : "frames");
  for (long f = start; f <= end; ++f) {
    const char* sep = f > start ? "," : "";
    DebugFrameRecord r{};
    // The window test comes first and the fetch may still fail; either way the frame is listed as
    // missing instead of ending the whole request.
    const bool held =
        history_in_window(static_cast<uint64_t>(f), count) && debug_frame_history_get(static_cast<uint64_t>(f), &r);
    if (series) {
      // A missing frame is written as null to hold its place, so entry i of a series stays frame
      // start + i.
      if (held)
        t.add("%s{\"f\":%u,\"v\":%d,\"sr\":\"0x%08X\",\"ist\":\"0x%08X\",\"imk\":\"0x%08X\",\"pad\":\"0x%04X\","
              "\"dc\":%u}",
              sep, r.frame, r.verify, r.sr, r.i_stat, r.i_mask, unsigned{r.pad}, r.dispatch_count);
      else
        t.add("%snull", sep);
    } else if (held) {
      t.add("%s{\"frame\":%u,\"verify\":%d,\"sr\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"pad\":\"0x%04X\"}", sep, r.frame,
            r.verify, r.sr, r.i_stat, unsigned{r.pad});
    } else {
      // The range form names the missing frame by the requested number, because r holds no record
      // here.
      t.add("%s{\"frame\":%ld,\"available\":false}", sep, f);
    }
  }
  t.add("]}");
  debug_server_reply_append(buf.get());
}

void cmd_frame_range(int32_t id, const char* request) { frame_list(id, request, false); }
void cmd_frame_timeseries(int32_t id, const char* request) { frame_list(id, request, true); }

// Walks from the oldest frame held to the newest, so the first hit is the earliest failure still
// in the ring; earlier ones that were overwritten cannot be found. Only a verify of exactly 0
// counts, and records that cannot be fetched are skipped. Finding none is an ok reply with frame
// -1.
void cmd_first_failure(int32_t id, const char*) {
  const uint64_t count = debug_frame_history_count();
  for (uint64_t f = history_oldest(count); f < count; ++f) {
    DebugFrameRecord r{};
    if (debug_frame_history_get(f, &r) && r.verify == 0) {
      debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"frame\":%u,\"diff_count\":%d}", id, r.frame,
                                static_cast<int32_t>(r.zero));
      return;
    }
  }
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"frame\":-1,\"message\":\"no failures found\"}", id);
}

// Reads bytes from the memory snapshots stored with one past frame, not from live memory. Only
// ranges covered by a slot set at that time can be answered.
void cmd_read_frame_ram(int32_t id, const char* request) {
  bool found = false;
  const long frame = debug_cmd_int(request, "frame", -1, &found);
  if (!found || frame < 0) return debug_server_reply_error(id, "missing frame");
  if (!debug_frame_history_allocated()) return debug_server_reply_error(id, "ring buffer not allocated");
  uint32_t addr = 0;
  if (!debug_cmd_hex(request, "addr", &addr)) return debug_server_reply_error(id, "missing addr");
  // A missing length reads one byte, and the next line holds it between 1 and kSnapshotBytes, the
  // size of one slot.
  long len = debug_cmd_int(request, "len", 1);
  len = len < 1 ? 1 : (len > static_cast<long>(kSnapshotBytes) ? kSnapshotBytes : len);
  DebugFrameRecord r{};
  if (!history_in_window(static_cast<uint64_t>(frame), debug_frame_history_count()) ||
      !debug_frame_history_get(static_cast<uint64_t>(frame), &r))
    return debug_server_reply_error(id, "frame not in buffer");
  const uint32_t n = static_cast<uint32_t>(len);
  for (uint32_t s = 0; s < kSnapshotSlots; ++s) {
    // A base of 0 marks a slot with nothing in it. The whole range must lie inside one slot: one
    // that straddles two is refused even if both are held, and where slots overlap the lowest
    // numbered wins. With base 0x80010000 and addr 0x80010010 the bytes start at offset 0x10.
    const uint32_t b = r.snap_addr[s];
    // 32-bit arithmetic as the slot bases are kept: a range that wraps past
    // the top of the address space matches nothing.
    if (b < 1 || b > addr || static_cast<uint32_t>(addr + n) > static_cast<uint32_t>(b + kSnapshotBytes) ||
        static_cast<uint32_t>(addr + n) < addr)
      continue;
    // Sized for the largest length the clamp allows, two digits a byte plus the terminator.
    char hex[2 * kSnapshotBytes + 1];
    // The size of 3 covers two digits and a terminator, which the next pair overwrites.
    for (uint32_t i = 0; i < n; ++i) std::snprintf(hex + 2 * i, 3, "%02x", r.snap[s][addr - b + i]);
    hex[2 * n] = '\0';
    debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"frame\":%d,\"addr\":\"0x%08X\",\"len\":%d,\"hex\":\"%s\"}", id,
                              static_cast<int>(frame), addr, static_cast<int>(n), hex);
    return;
  }
  debug_server_reply_error(id, "address not in any snapshot region for this frame");
}

void cmd_set_snapshot(int32_t id, const char* request) {
  bool found = false;
  const long slot = debug_cmd_int(request, "slot", -1, &found);
  // The bound follows kSnapshotSlots but the text spells out 0-3, so changing the number of slots
  // means changing the text too.
  if (!found || slot < 0 || slot >= static_cast<long>(kSnapshotSlots))
    return debug_server_reply_error(id, "invalid slot (0-3)");
  uint32_t addr = 0;
  if (!debug_cmd_hex(request, "addr", &addr)) return debug_server_reply_error(id, "missing addr");
  // Address 0 switches the slot off, which agrees with cmd_read_frame_ram skipping slots whose
  // base is 0.
  debug_snapshot_set(static_cast<uint32_t>(slot), addr, addr != 0);
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"slot\":%d,\"addr\":\"0x%08X\"}", id, static_cast<int>(slot),
                            addr);
}

// Lists every slot, including those switched off, so the reply has a fixed number of entries small
// enough for a stack buffer.
void cmd_get_snapshots(int32_t id, const char*) {
  char text[512];
  DebugCmdText t{text, sizeof text};
  t.add("{\"id\":%d,\"ok\":true,\"snapshots\":[", id);
  for (uint32_t s = 0; s < kSnapshotSlots; ++s) {
    uint32_t addr = 0;
    int enabled = 0;
    debug_snapshot_get(s, &addr, &enabled);
    t.add("%s{\"slot\":%u,\"addr\":\"0x%08X\",\"active\":%d}", s ? "," : "", s, addr, enabled ? 1 : 0);
  }
  t.add("]}");
  debug_server_reply_append(text);
}

}  // namespace

// Makes the private handlers above reachable by name; the removed run controls are registered too
// so that they can give their explanations.
void debug_cmd_state_register(void) {
  debug_server_register("savestate", cmd_savestate);
  debug_server_register("savestate_status", cmd_savestate_status);
  debug_server_register("snapshot_status", cmd_snapshot_status);
  debug_server_register("pause", cmd_pause);
  debug_server_register("continue", cmd_continue);
  debug_server_register("step", cmd_step);
  debug_server_register("run_to_frame", cmd_run_to_frame);
  debug_server_register("quit", cmd_quit);
  debug_server_register("history", cmd_history);
  debug_server_register("get_frame", cmd_get_frame);
  debug_server_register("frame_range", cmd_frame_range);
  debug_server_register("frame_timeseries", cmd_frame_timeseries);
  debug_server_register("first_failure", cmd_first_failure);
  debug_server_register("read_frame_ram", cmd_read_frame_ram);
  debug_server_register("set_snapshot", cmd_set_snapshot);
  debug_server_register("get_snapshots", cmd_get_snapshots);
}
