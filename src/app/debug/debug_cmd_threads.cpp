// Debug commands over guest threads: the ring of thread context saves and
// restores kept by the guest kernel's thread code. The restore, thread,
// saved-register and probe traces keep no ring in this build; their
// commands read their keys and answer as an empty ring would.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "app/debug/debug_cmd_guest_trace.h"
#include "core/exc.h"
#include "diag/debug_server.h"

namespace {

using ull = unsigned long long;

void cmd_restore_trace(int32_t id, const char* request) {
  (void)debug_cmd_int(request, "count", 0);
  DebugCmdWork w;
  // A false result ends the command without a reply from here, so get is relied on to have sent
  // the refusal. The other users of DebugCmdWork in this file do the same.
  if (!w.get(id, 256)) return;
  w.t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[]}", id, 0ull, 0ull);
  debug_server_reply_append(w.t.data);
}

// Needs byte_seq, unlike the other empty-ring commands. The default of -1 stands for a missing
// key, so any negative value is refused the same way; a valid one is echoed in the reply.
void cmd_restore_trace_window(int32_t id, const char* request) {
  const long byte_seq = debug_cmd_int(request, "byte_seq", -1);
  (void)debug_cmd_int(request, "before", 0);
  (void)debug_cmd_int(request, "after", 0);
  if (byte_seq < 0) return debug_server_reply_error(id, "missing byte_seq");
  DebugCmdWork w;
  if (!w.get(id, 4u << 20)) return;
  w.t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"byte_seq\":%d,\"entries\":[],\"emitted\":%d}", id,
          0ull, 0ull, static_cast<int>(byte_seq), 0);
  debug_server_reply_append(w.t.data);
}

void cmd_thread_trace(int32_t id, const char* request) {
  (void)debug_cmd_int(request, "count", 0);
  (void)debug_cmd_int(request, "newest", 0);
  // The filters are parsed and their values dropped, so no key can change the reply.
  for (const char* key : {"seq_lo", "frame_lo", "frame_hi", "kind", "current_tcb", "target_tcb", "tcb"}) {
    char text[32];
    if (debug_server_arg(request, key, text, sizeof text)) (void)std::strtoull(text, nullptr, 0);
  }
  DebugCmdWork w;
  if (!w.get(id, 256)) return;
  w.t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[],\"emitted\":%d,\"oldest_seq\":%llu}",
          id, 0ull, 0ull, 0, 0ull);
  debug_server_reply_append(w.t.data);
}

// Lists the newest saves and restores, oldest of them first, and is the one command here that
// reads a live ring.
void cmd_thread_ctx_ring(int32_t id, const char* request) {
  long count = debug_cmd_int(request, "count", 64);
  // Count ends up between 0 and the ring size. A count of 0 still returns the totals, with an
  // empty list.
  if (count < 0) count = 0;
  if (count > PSX_THREAD_CTX_RING) count = PSX_THREAD_CTX_RING;
  const uint64_t total = psx_thread_ctx_total();
  const uint64_t available = std::min<uint64_t>(total, PSX_THREAD_CTX_RING);
  // When fewer records exist than were asked for, all of them are taken: a total of 10 with count
  // 64 gives n = 10. A total of 1000 with count 64 gives n = 64, sequences 936 to 999. Since n
  // never exceeds total, total - n below cannot wrap.
  const uint64_t n = total < static_cast<uint64_t>(count) ? available : static_cast<uint64_t>(count);
  DebugCmdWork w;
  // 240 bytes for each entry and 256 for the header and closing; a longer entry format needs a
  // larger figure.
  if (!w.get(id, n * 240 + 256)) return;
  w.t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id, static_cast<ull>(total),
          static_cast<ull>(available));
  const PsxThreadCtxRecord* ring = psx_thread_ctx_ring();
  for (uint64_t seq = total - n; seq < total; ++seq) {
    // The sequence number modulo the ring size is the slot a record sits in. The loop covers no
    // more than one ring's length, so no slot is visited twice.
    const PsxThreadCtxRecord& r = ring[seq % PSX_THREAD_CTX_RING];
    // Op 0 prints as "save" and every other value as "restore".
    w.t.add("%s{\"seq\":%u,\"frame\":%u,\"op\":\"%s\",\"tcb\":\"0x%08X\",\"resume_pc\":\"0x%08X\",\"sp\":\"0x%08X\","
            "\"ra\":\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\"}",
            seq == total - n ? "" : ",", r.seq, r.frame, r.op == 0 ? "save" : "restore", r.tcb, r.resume_pc, r.sp,
            r.ra, r.sr, r.epc);
  }
  w.t.add("]}\n");
  debug_server_reply_append(w.t.data);
}

void cmd_sreg_trace_dump(int32_t id, const char* request) {
  // The clamped count affects only the size of the buffer requested below, up to 4194560 bytes for
  // 4096; the entries list is empty whatever it is.
  const long count = debug_cmd_clamp(debug_cmd_int(request, "count", 256), 4096);
  (void)debug_cmd_int(request, "newest", 0);
  for (const char* key : {"seq_lo", "tcb", "func_lo", "func_hi", "frame_lo", "frame_hi"}) {
    char text[32];
    (void)debug_server_arg(request, key, text, sizeof text);
  }
  DebugCmdWork w;
  if (!w.get(id, static_cast<size_t>(count) * 1024 + 256)) return;
  w.t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"oldest_seq\":%llu,\"entries\":[],\"emitted\":%d}",
          id, 0ull, 0ull, 0ull, 0);
  debug_server_reply_append(w.t.data);
}

void cmd_sreg_trace_find(int32_t id, const char*) {
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"found\":false,\"total\":0,\"entries\":[]}", id);
}

void cmd_sreg_trace_stats(int32_t id, const char*) {
  // The capacity is a fixed number in the reply, with no storage behind it here.
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"capacity\":%u}", id, 0ull, 0ull,
                            262144u);
}

void cmd_probe_trace(int32_t id, const char* request) {
  (void)debug_cmd_int(request, "count", 0);
  // The reply goes out in two parts: this one leaves the entries array open and the append below
  // closes it, so both calls are needed for valid JSON.
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id, 0ull, 0ull);
  debug_server_reply_append("]}\n");
}

// The clear commands of the traces this build does not keep.
void cmd_nothing_to_clear(int32_t id, const char*) { debug_cmd_reply_ok(id); }

}  // namespace

// The four clear commands share one handler that just answers ok. The context ring, the only one
// with records, has no clear command here.
void debug_cmd_threads_register(void) {
  debug_server_register("restore_trace", cmd_restore_trace);
  debug_server_register("restore_trace_window", cmd_restore_trace_window);
  debug_server_register("restore_trace_clear", cmd_nothing_to_clear);
  debug_server_register("thread_trace", cmd_thread_trace);
  debug_server_register("thread_trace_clear", cmd_nothing_to_clear);
  debug_server_register("thread_ctx_ring", cmd_thread_ctx_ring);
  debug_server_register("sreg_trace_dump", cmd_sreg_trace_dump);
  debug_server_register("sreg_trace_find", cmd_sreg_trace_find);
  debug_server_register("sreg_trace_stats", cmd_sreg_trace_stats);
  debug_server_register("sreg_trace_clear", cmd_nothing_to_clear);
  debug_server_register("probe_trace", cmd_probe_trace);
  debug_server_register("probe_clear", cmd_nothing_to_clear);
}
