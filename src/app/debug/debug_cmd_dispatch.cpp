// Debug commands over the runtime dispatcher (static hits, unknown-dispatch
// and segment misses) and the function entry/exit trace with its address
// filter, the two card-manager stubs, and the memory-card transaction
// printer that the card commands share.
//
// No recorder writes the function entry and exit rings, the dispatch
// address log or the card-manager trace in this build, so no storage is
// held for them: their commands answer empty lists and zero totals. The
// rings count as present once the server listens (the start would have
// allocated them).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "app/debug/debug_cmd_irq_args.h"
#include "app/debug/debug_commands.h"
#include "bus/sio_diag.h"
#include "core/dispatch_miss.h"
#include "diag/debug_server.h"
#include "diag/debug_tables.h"
#include "diag/trace_rings.h"
#include "diag/debug_trace.h"

namespace {

using ull = unsigned long long;

// Reported by fn_stats as the capacity of both the entry and the exit ring; no allocation or bound
// in this code depends on it.
constexpr uint64_t kFnRingCapacity = 262144;
// The loop limits in cmd_segment_misses are literals worked out from this size, so a change here
// has to be carried over to 524175, 524176, 524127 and 524128.
constexpr size_t kSegmentReplySize = 524288;
// Upper bound on how far back a tail request may look, whatever tail the client asks for.
constexpr uint32_t kSegmentMissRing = 4096;

// The function rings exist once the server start has armed the rings.
bool fn_rings_present() { return debug_trace_settings().trace_rings_armed != 0; }

// Joins two separate sets of counters in one reply: the unknown-dispatch totals and the
// segment-miss totals. The static_hits field is a literal zero.
void cmd_dispatch_stats(int32_t id, const char*) {
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"static_hits\":%llu,\"miss_total\":%llu,\"miss_unique\":%d,\"segment_miss_total\":%llu,"
      "\"segment_miss_unique\":%u}",
      id, 0ull, static_cast<ull>(trace_unknown_dispatch_total()), static_cast<int>(trace_unknown_dispatch_unique()),
      static_cast<ull>(psx_dispatch_miss_count()), psx_dispatch_miss_distinct());
}

// A tail of zero or less, or no tail, gives a summary of the most frequent misses; a positive tail
// gives the newest records. Each branch leaves its JSON array open and the shared line after them
// closes it.
void cmd_segment_misses(int32_t id, const char* request) {
  const long tail = debug_cmd_int(request, "tail", 0);
  std::unique_ptr<char[]> buf(new (std::nothrow) char[kSegmentReplySize]);
  if (!buf) return debug_server_reply_error(id, "oom");
  const uint64_t total = psx_dispatch_miss_count();
  DebugCmdText t{buf.get(), kSegmentReplySize};
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"unique\":%u,", id, static_cast<ull>(total),
        psx_dispatch_miss_distinct());
  if (tail <= 0) {
    constexpr uint32_t kTop = 200;
    // Parallel arrays: index i in each describes the same miss, and the returned n limits how many
    // are printed.
    uint32_t pcs[kTop], homes[kTop], origins[kTop];
    uint64_t counts[kTop];
    const uint32_t n = psx_dispatch_miss_top(pcs, homes, counts, origins, kTop);
    t.add("\"summary\":[");
    // For a whole-number length both tests set the same limit: an entry is begun only with at
    // least 113 bytes of buffer left. That reserve has to hold the entry and the closing brackets,
    // so a longer entry format needs a lower limit.
    for (uint32_t i = 0; i < n && (i == 0 ? t.len <= 524175 : t.len < 524176); ++i)
      t.add("%s{\"pc\":\"0x%08X\",\"home\":\"0x%08X\",\"count\":%llu,\"kind\":\"%s\"}", i ? "," : "", pcs[i], homes[i],
            static_cast<ull>(counts[i]), psx_dispatch_miss_origin_name(origins[i]));
  } else {
    // With total 5000 and tail 10000, n becomes 4096 and the listing starts at index 904.
    // Including total in the minimum keeps total - n from going below zero when few misses exist.
    const uint64_t n = std::min<uint64_t>({total, static_cast<uint64_t>(tail), kSegmentMissRing});
    // The reply's tail is the capped n, not the requested number. The size limit in the loop can
    // still end the list before n entries.
    t.add("\"tail\":%d,\"entries\":[", static_cast<int>(n));
    for (uint64_t k = 0; k < n && (k == 0 ? t.len <= 524127 : t.len < 524128); ++k) {
      PsxDispatchMissRecord r{};
      // The index total - n + k rises with k, so entries come out oldest first. The record is
      // zeroed beforehand, so a field the lookup leaves alone prints as zero.
      psx_dispatch_miss_get(&r, static_cast<uint32_t>(total - n + k));
      t.add("%s{\"seq\":%llu,\"pc\":\"0x%08X\",\"home\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"frame\":%u,"
            "\"kind\":\"%s\"}",
            k ? "," : "", static_cast<ull>(r.seq), r.pc, r.paired, r.ra, r.sp, r.frame,
            psx_dispatch_miss_origin_name(r.origin));
    }
  }
  t.add("]}");
  debug_server_reply_append(buf.get());
}

// No dispatch addresses are recorded in this build: nothing is ever found.
void cmd_dispatch_check(int32_t id, const char* request) {
  char text[32];
  // Base 0 lets the client write 0x80010000 or plain decimal. Without an addr argument the reply
  // echoes address zero.
  const uint32_t addr =
      debug_server_arg(request, "addr", text, sizeof text) ? static_cast<uint32_t>(std::strtoul(text, nullptr, 0)) : 0;
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"found\":false,\"total\":0}", id, addr);
}

void cmd_dispatch_tail(int32_t id, const char*) {
  // The array is opened here and closed by the append below; the two pieces form one JSON object.
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"total\":0,\"count\":0,\"addrs\":[", id);
  debug_server_reply_append("]}");
}

void cmd_card_mgr_trace(int32_t id, const char*) {
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"total\":0,\"oldest\":0,\"entries\":[]}", id);
}

void cmd_card_mgr_clear(int32_t id, const char*) { debug_cmd_reply_ok(id); }

// ---- Function trace -------------------------------------------------------------

void cmd_fn_filter(int32_t id, const char* request) {
  DebugTraceSettings& t = debug_trace_settings();
  uint32_t v = 0;
  // Each bound is replaced only when its argument is given, so sending lo alone keeps the earlier
  // hi. The filter is switched on either way, even by a request with no bounds.
  if (debug_cmd_hex(request, "lo", &v)) t.fn_filter_lo = v;
  if (debug_cmd_hex(request, "hi", &v)) t.fn_filter_hi = v;
  t.fn_filter_active = 1;
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"active\":%d}", id,
                            t.fn_filter_lo, t.fn_filter_hi, 1);
}

void cmd_fn_disable(int32_t id, const char*) {
  // Drops only the active flag. The bounds stay, so a later fn_filter without arguments brings the
  // same window back.
  debug_trace_settings().fn_filter_active = 0;
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"active\":0}", id);
}

void cmd_fn_clear(int32_t id, const char*) {
  // Both rings are cleared together; the address filter is left as it is.
  debug_ring_clear(kRingFnEntry);
  debug_ring_clear(kRingFnExit);
  debug_cmd_reply_ok(id);
}

void cmd_fn_stats(int32_t id, const char*) {
  // Totals come from the rings and the filter fields from the shared settings. The stack,
  // tail-call and direct fields are literal zeros in the format string.
  const DebugTraceSettings& t = debug_trace_settings();
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"entry_total\":%llu,\"exit_total\":%llu,\"stack_top\":0,\"unmatched_returns\":0,"
      "\"stack_overflows\":0,\"tail_calls\":0,\"entry_capacity\":%llu,\"exit_capacity\":%llu,\"filter_lo\":\"0x%08X\","
      "\"filter_hi\":\"0x%08X\",\"active\":%d,\"direct_seen\":0,\"direct_no_cpu\":0,\"direct_filtered\":0}",
      id, ull{debug_ring_total(kRingFnEntry)}, ull{debug_ring_total(kRingFnExit)}, static_cast<ull>(kFnRingCapacity),
      static_cast<ull>(kFnRingCapacity), t.fn_filter_lo, t.fn_filter_hi,
      t.fn_filter_active);
}

// The query arguments of the entry and exit dumps.
struct FnQuery {
  // Both sequence bounds start at zero, and fn_dump hands them to the ring query unchanged.
  uint64_t seq_lo = 0, seq_hi = 0;
  uint32_t addr_lo = 0, addr_hi = 0xFFFFFFFFu;
  long count = 256;
};

// Starts from the struct's defaults and overwrites what the request names. Sequence numbers are
// parsed here as 64-bit values, while the address bounds go through the 32-bit hex helper.
FnQuery debug_server_fn_query_args(const char* request) {
  FnQuery q;
  char text[32];
  if (debug_server_arg(request, "seq_lo", text, sizeof text)) q.seq_lo = std::strtoull(text, nullptr, 0);
  if (debug_server_arg(request, "seq_hi", text, sizeof text)) q.seq_hi = std::strtoull(text, nullptr, 0);
  debug_cmd_hex(request, "addr_lo", &q.addr_lo);
  debug_cmd_hex(request, "addr_hi", &q.addr_hi);
  // The count is clamped before it leaves this function because fn_dump multiplies it into an
  // allocation size.
  q.count = debug_cmd_clamp(debug_cmd_int(request, "count", 256), 2048);
  return q;
}

// Shared body of the entry and exit dumps. It renders the records into one buffer, then wraps them
// in the reply envelope in a second one; per_record is the space budgeted for each record.
void fn_dump(int32_t id, const char* request, size_t per_record, DebugRing ring) {
  if (!fn_rings_present()) return debug_server_reply_error(id, "not initialized");
  const FnQuery q = debug_server_fn_query_args(request);
  // The default count of 256 at 640 bytes per record gives 163840 + 256 = 164096 bytes. The 256
  // extra bytes are for the envelope.
  const size_t size = std::min<size_t>(static_cast<size_t>(q.count) * per_record + 256, 134217728);
  std::unique_ptr<char[]> buf(new (std::nothrow) char[size]);
  std::unique_ptr<char[]> entries(new (std::nothrow) char[size]);
  if (!buf || !entries) return debug_server_reply_error(id, "oom");
  DebugRingQuery rq;
  rq.seq_lo = q.seq_lo;
  rq.seq_hi = q.seq_hi;
  rq.addr_lo = q.addr_lo;
  rq.addr_hi = q.addr_hi;
  rq.count = q.count;
  // Rendering comes first because the envelope embeds the text through %s and reports the emitted
  // count after it.
  const int emitted = debug_ring_entries_json(ring, rq, entries.get(), size);
  DebugCmdText t{buf.get(), size};
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"seq_lo\":%llu,\"seq_hi\":%llu,\"entries\":[%s],"
        "\"emitted\":%d}",
        id, ull{debug_ring_total(ring)}, ull{debug_ring_oldest(ring)}, static_cast<ull>(q.seq_lo),
        static_cast<ull>(q.seq_hi), entries.get(), emitted);
  debug_server_reply_append(buf.get());
}

void cmd_fn_entry_dump(int32_t id, const char* request) { fn_dump(id, request, 640, kRingFnEntry); }
// Exit records are budgeted at 512 bytes each, against 640 for entry records.
void cmd_fn_exit_dump(int32_t id, const char* request) { fn_dump(id, request, 512, kRingFnExit); }

// Lighter form of the entry dump: it takes just a count and sends the reply in three pieces, so
// one buffer is enough. The default of 64 needs 64 * 512 + 256 = 33024 bytes.
void cmd_fn_entry_tail(int32_t id, const char* request) {
  if (!fn_rings_present()) return debug_server_reply_error(id, "not initialized");
  const long count = debug_cmd_clamp(debug_cmd_int(request, "count", 64), 256);
  const size_t size = static_cast<size_t>(count) * 512 + 256;
  std::unique_ptr<char[]> buf(new (std::nothrow) char[size]);
  if (!buf) return debug_server_reply_error(id, "oom");
  // Only the count is set; the other query fields keep the defaults of DebugRingQuery.
  DebugRingQuery q;
  q.count = count;
  const int emitted = debug_ring_entries_json(kRingFnEntry, q, buf.get(), size);
  // Nothing is sent until the allocation has succeeded and the records are rendered, so an error
  // reply cannot land in the middle of an open object.
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id,
                            ull{debug_ring_total(kRingFnEntry)});
  debug_server_reply_append(buf.get());
  debug_server_reply_printf("],\"emitted\":%d}", emitted);
}

}  // namespace

// ---- Memory-card transaction printer --------------------------------------------

const char* trace_card_txn_end_reason(uint8_t reason) { return psx_sio_txn_end_name(reason); }

// Writes one transaction as a bare JSON object with no id or ok field, so the calling command has
// to supply the envelope and any comma between objects.
void trace_card_txn_reply(const PsxSioCardTxn& r, bool live) {
  // The longer side sets the length of both lists. With 10 sent and 9 received bytes, each list
  // shows 10 values, and the last rx value is whatever the record holds there.
  const uint32_t bytes = std::max(r.tx_count, r.rx_count);
  debug_server_reply_printf(
      "{\"txn_seq\":%u,\"slot\":%u,\"cmd\":\"0x%02X\",\"sector\":\"0x%04X\",\"bytes\":%u,\"acks\":%u,"
      "\"start_byte_seq\":%u,\"end_byte_seq\":%u,\"start_func\":\"0x%08X\",\"end_func\":\"0x%08X\","
      "\"end_reason\":\"%s\",\"terminal_state\":%u,\"live\":%s,\"tx\":[",
      static_cast<uint32_t>(r.txn_seq), unsigned{r.slot}, unsigned{r.command}, unsigned{r.sector}, bytes,
      static_cast<unsigned>(r.acks & 0xFFFF), static_cast<uint32_t>(r.start_byte_seq),
      static_cast<uint32_t>(r.end_byte_seq), r.start_func, r.end_func, trace_card_txn_end_reason(r.end_reason),
      static_cast<unsigned>(r.end_state & 0xFF), live ? "true" : "false");
  // Caps the listed data, not the bytes field: a count of 300 is reported as 300 with 256 values
  // per side. Both arrays in the record must have at least this many elements.
  const uint32_t n = std::min<uint32_t>(bytes, 256);
  // The header has already opened the tx list. Side 0 ends by closing it and opening rx; side 1
  // closes rx and the object. With n at zero both lists are empty but the JSON stays well formed.
  for (int side = 0; side < 2; ++side) {
    const uint8_t* data = side ? r.rx : r.tx;
    for (uint32_t i = 0; i < n; ++i) {
      if (i) debug_server_reply_append(",");
      debug_server_reply_printf("\"0x%02X\"", unsigned{data[i]});
    }
    debug_server_reply_append(side ? "]}" : "],\"rx\":[");
  }
}

// The handlers are local to this file, so this registration is what makes them reachable. The
// strings are the command names clients send.
void debug_cmd_dispatch_register(void) {
  debug_server_register("dispatch_stats", cmd_dispatch_stats);
  debug_server_register("segment_misses", cmd_segment_misses);
  debug_server_register("dispatch_check", cmd_dispatch_check);
  debug_server_register("dispatch_tail", cmd_dispatch_tail);
  debug_server_register("card_mgr_trace", cmd_card_mgr_trace);
  debug_server_register("card_mgr_clear", cmd_card_mgr_clear);
  debug_server_register("fn_filter", cmd_fn_filter);
  debug_server_register("fn_disable", cmd_fn_disable);
  debug_server_register("fn_clear", cmd_fn_clear);
  debug_server_register("fn_stats", cmd_fn_stats);
  debug_server_register("fn_entry_dump", cmd_fn_entry_dump);
  debug_server_register("fn_entry_tail", cmd_fn_entry_tail);
  debug_server_register("fn_exit_dump", cmd_fn_exit_dump);
}
