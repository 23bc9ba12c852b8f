// Debug commands over the memory-card protocol and the serial-port
// interrupt as the guest kernel sees them: card transactions, the first
// card reads, guest stores of card data, the SIO interrupt ring, the card
// hand-off between the kernel's interrupt paths, I_MASK changes, and the
// kernel's event control blocks read live from guest RAM.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "app/debug/debug_cmd_guest_trace.h"
#include "app/debug/debug_commands.h"
#include "bus/bus.h"
#include "bus/sio_diag.h"
#include "core/guest_memory.h"
#include "core/host_frame.h"
#include "diag/crash.h"
#include "diag/debug_tables.h"
#include "diag/trace_rings.h"
#include "diag/debug_trace.h"

namespace {

using ull = unsigned long long;

// Number of slots in the I_MASK change ring; cmd_imask_trace wraps its index with it, so it must
// equal the length of the array that psx_mmio_imask_ring hands out.
constexpr uint32_t kImaskRing = 4096;

// Answers with a total of zero and an empty entry list whatever is asked. The request changes just
// two echoed values: the count, cut to 65536, and whether an address filter was named.
void cmd_card_trace_dump(int32_t id, const char* request) {
  long count = debug_cmd_int(request, "count", 200);
  if (count > 65536) count = 65536;
  char text[32];
  // What counts is the presence of either argument; the text copied into the buffer is not read
  // afterwards.
  const bool filtered = debug_server_arg(request, "addr_lo", text, sizeof text) ||
                        debug_server_arg(request, "addr_hi", text, sizeof text);
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%ld,\"filtered\":%d,\"entries\":[]}", id,
                            0ull, count, filtered ? 1 : 0);
}

// One card transaction, piece by piece: the head, the bytes sent and the
// bytes received (the first min(count, 256) each way), the close.
void cmd_card_txn_dump(int32_t id, const char* request) {
  // The ring size is passed as the limit because a larger window would wrap round and list the
  // same slots twice.
  const long count = debug_cmd_clamp(debug_cmd_int(request, "count", 16), kPsxSioCardTxnRing);
  const long slot = debug_cmd_int(request, "slot", -1);
  uint64_t total = 0;
  const PsxSioCardTxn* ring = psx_sio_card_txn_ring(&total);
  const PsxSioCardTxn* open = psx_sio_card_txn_open();
  // A null ring gives a window of zero, so the loop below never indexes it. With total 100 and
  // count 16 the window is records 84 to 99; with total 5 it is 0 to 4.
  const uint64_t n = ring ? std::min<uint64_t>(total, static_cast<uint64_t>(count)) : 0;
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"total_closed\":%llu,\"open\":%s,\"slot_filter\":%ld,\"count\":%llu,\"entries\":[", id,
      static_cast<ull>(total), open ? "true" : "false", slot, static_cast<ull>(n));
  int emitted = 0;
  for (uint64_t seq = total - n; seq < total; ++seq) {
    const PsxSioCardTxn& r = ring[seq % kPsxSioCardTxnRing];
    // The slot filter runs after the window is chosen, so a filtered dump can list fewer records
    // than "count" says. The closing "emitted" member holds the number really written.
    if (slot >= 0 && r.slot != slot) continue;
    if (emitted++) debug_server_reply_append(",");
    trace_card_txn_reply(r, false);
  }
  // The transaction still in progress is not part of the closed total. It goes last, on top of the
  // requested count, and obeys the same slot filter.
  if (open && (slot < 0 || open->slot == slot)) {
    if (emitted++) debug_server_reply_append(",");
    trace_card_txn_reply(*open, true);
  }
  debug_server_reply_printf("],\"emitted\":%d}", emitted);
}

// Lists the stored card-read summaries from index 0 upward. "count" is the number held, which can
// exceed the number listed when the text buffer fills first.
void cmd_card_read_summary(int32_t id, const char*) {
  const TraceCardReadSummary* records = nullptr;
  const uint32_t count = trace_card_read_summary_get(&records);
  DebugCmdWork w;
  if (!w.get(id, 16384)) return;
  w.t.add("{\"id\":%d,\"ok\":true,\"count\":%u,\"cap\":%d,\"entries\":[", id, count,
          static_cast<int>(kTraceCardSummaryMax));
  // A record is started only while at least 513 of the 16384 bytes are free. That is more than one
  // entry can need, so an entry is never cut in half and the closing brackets still fit.
  for (uint32_t i = 0; i < count && w.t.len <= 15871; ++i) {
    const TraceCardReadSummary& r = records[i];
    // Sixteen bytes at two digits each plus the terminator make 33. Each snprintf writes two
    // digits and a terminator, and the next one overwrites that terminator.
    char peek[33];
    for (int k = 0; k < 16; ++k) std::snprintf(peek + 2 * k, 3, "%02X", r.data[k]);
    w.t.add("%s{\"seq\":%llu,\"cyc\":%llu,\"slot\":%u,\"cmd\":\"0x%02X\",\"sector\":%u,\"checksum\":\"0x%02X\","
            "\"data_idx\":%u,\"current_func\":\"0x%08X\",\"last_store_pc\":\"0x%08X\",\"dest_ram\":\"0x%08X\","
            "\"data_peek\":\"%s\"}",
            i ? "," : "", static_cast<ull>(r.seq), static_cast<ull>(r.cycle), r.slot, r.command, r.sector, r.checksum,
            r.data_index, r.current_func, r.last_store_pc, r.dest, peek);
  }
  w.t.add("]}");
  w.send();
}

void cmd_card_read_summary_reset(int32_t id, const char*) {
  trace_card_read_summary_clear();
  debug_cmd_reply_ok(id);
}

// Shows the newest stores of card data, oldest of them first. The window is the smaller of the
// requested count and what the ring holds.
void cmd_card_data_writes(int32_t id, const char* request) {
  const long count = debug_cmd_clamp(debug_cmd_int(request, "count", 256), kTraceCardWritesRing);
  const TraceCardDataWrite* ring = nullptr;
  uint64_t total = 0;
  uint32_t head = 0;
  const uint32_t avail = trace_card_data_writes_get(&ring, &total, &head);
  const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(count), avail);
  DebugCmdWork w;
  if (!w.get(id, 65536)) return;
  w.t.add("{\"id\":%d,\"ok\":true,\"total_seq\":%llu,\"avail\":%u,\"count\":%u,\"entries\":[", id,
          static_cast<ull>(total), avail, n);
  // The limit 0xFE00 leaves 512 of the 65536 bytes for the last entry and the closing brackets. As
  // the walk runs from old to new, a full buffer drops the newest records, while "count" in the
  // head still gives the whole window.
  for (uint32_t k = 0; k < n && w.t.len <= 0xFE00; ++k) {
    // The walk starts n slots before head and ends at the slot just before it. Adding the ring
    // size first keeps the unsigned subtraction from going below zero: with head 2 and n 5 it
    // visits the last three slots, then 0 and 1.
    const TraceCardDataWrite& r = ring[(head + kTraceCardWritesRing - n + k) % kTraceCardWritesRing];
    w.t.add("%s{\"seq\":%llu,\"cyc\":%llu,\"addr\":\"0x%08X\",\"value\":\"0x%08X\",\"width\":%u,\"mc_state\":%u,"
            "\"mc_idx\":%u,\"slot\":%u,\"store_pc\":\"0x%08X\",\"func\":\"0x%08X\"}",
            k ? "," : "", static_cast<ull>(r.seq), static_cast<ull>(r.cycle), r.address, r.value, r.width,
            r.card_state, r.card_index, r.slot, r.store_pc, r.function);
  }
  w.t.add("]}");
  w.send();
}

void cmd_card_data_writes_reset(int32_t id, const char*) {
  trace_card_data_writes_clear();
  debug_cmd_reply_ok(id);
}

const char* irq_source_name(uint8_t src) { return src == 1 ? "card" : src == 2 ? "pad" : "unknown"; }

// Writes one interrupt record straight into the reply. Both SIO commands use it, so their entries
// have the same shape; the caller says whether this is the first entry, which decides the leading
// comma.
void irq_entry(const PsxSioIrqRecord& r, bool first) {
  debug_server_reply_printf(
      "%s{\"seq\":%llu,\"src\":\"%s\",\"slot\":%u,\"delay\":%u,\"byte_seq\":%llu,\"mc_state\":%u,\"active_device\":%u,"
      "\"ctrl\":\"0x%04X\",\"func\":\"0x%08X\",\"counter_7514\":%u,\"i_stat_before\":\"0x%08X\","
      "\"i_stat_after\":\"0x%08X\"}",
      first ? "" : ",", static_cast<ull>(r.seq), irq_source_name(r.src), r.slot, r.delay,
      static_cast<ull>(r.byte_seq), r.mc_state, r.active_device, r.ctrl, r.func, r.counter_7514, r.i_stat_before,
      r.i_stat_after);
}

// Lists the newest interrupt records, oldest first. "shown" is the size of the window before the
// source filter and "emitted" is what passed it.
void cmd_sio_irq_dump(int32_t id, const char* request) {
  const long count = debug_cmd_clamp(debug_cmd_int(request, "count", 64), kPsxSioIrqRing);
  const long src = debug_cmd_int(request, "src", -1);
  uint64_t total = 0;
  const PsxSioIrqRecord* ring = psx_sio_irq_ring(&total);
  const uint64_t n = ring ? std::min<uint64_t>(total, static_cast<uint64_t>(count)) : 0;
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"total\":%llu,\"shown\":%llu,\"src_filter\":%ld,\"entries\":[",
                            id, static_cast<ull>(total), static_cast<ull>(n), src);
  int emitted = 0;
  for (uint64_t seq = total - n; seq < total; ++seq) {
    const PsxSioIrqRecord& r = ring[seq % kPsxSioIrqRing];
    if (src >= 0 && r.src != src) continue;
    irq_entry(r, emitted++ == 0);
  }
  debug_server_reply_printf("],\"emitted\":%d}", emitted);
}

// Finds the interrupts around one serial byte. It selects by the byte number stored in the record,
// not by the record's own place in the ring, so it has to scan all records still held.
void cmd_sio_irq_window(int32_t id, const char* request) {
  const long byte_seq = debug_cmd_int(request, "byte_seq", -1);
  if (byte_seq < 0) return debug_server_reply_error(id, "missing byte_seq");
  long before = debug_cmd_int(request, "before", 8), after = debug_cmd_int(request, "after", 16);
  // Negative margins become zero, because the unsigned casts below would turn them into huge
  // distances.
  if (before < 1) before = 0;
  if (after < 1) after = 0;
  const long src = debug_cmd_int(request, "src", -1);
  uint64_t total = 0;
  const PsxSioIrqRecord* ring = psx_sio_irq_ring(&total);
  const uint64_t available = ring ? std::min<uint64_t>(total, kPsxSioIrqRing) : 0;
  const uint64_t bs = static_cast<uint64_t>(byte_seq);
  // The lower bound stops at zero instead of wrapping: byte 5 with a margin of 8 starts at 0. Byte
  // 100 with the default margins of 8 and 16 selects 92 to 116, both ends included.
  const uint64_t lo = static_cast<uint64_t>(before) >= bs ? 0 : bs - static_cast<uint64_t>(before);
  const uint64_t hi = bs + static_cast<uint64_t>(after);
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"byte_seq\":%ld,\"src_filter\":%ld,\"entries\":[", id,
      static_cast<ull>(total), static_cast<ull>(available), byte_seq, src);
  int emitted = 0;
  for (uint64_t seq = total - available; seq < total; ++seq) {
    const PsxSioIrqRecord& r = ring[seq % kPsxSioIrqRing];
    if (r.byte_seq < lo || r.byte_seq > hi || (src >= 0 && r.src != src)) continue;
    irq_entry(r, emitted++ == 0);
  }
  debug_server_reply_printf("],\"emitted\":%d}", emitted);
}

// Builds a little-endian word from four byte reads, so the address need not be aligned: bytes 78
// 56 34 12 give 0x12345678.
uint32_t guest_word(uint32_t address) {
  return psx_bus_read8(address) | psx_bus_read8(address + 1) << 8 | psx_bus_read8(address + 2) << 16 |
         psx_bus_read8(address + 3) << 24;
}

// The kernel's event control blocks: the table pointer at 0x120, its size
// in bytes at 0x124, 28 bytes per block (class, status, spec, mode,
// fhandler first), at most 32 shown.
void cmd_evcb_snapshot(int32_t id, const char*) {
  // The context supplies the a0, a1 and v0 registers for the reply, so without it the command
  // gives an error before any guest memory is read.
  const PsxCpuContext* ctx = crash_cpu_context();
  if (!ctx) return debug_server_reply_error(id, "no cpu ptr");
  const uint32_t base = guest_word(0x120);
  const uint32_t bytes = guest_word(0x124);
  // Strips the segment bits, so that 0x8000E028 and 0xA000E028 name the same place in RAM. The
  // reply still shows the pointer unmasked.
  const uint32_t start = (base & 0xFFFFFFu) & psx_ram_mask & 0x7FFFFFu;
  // A partial block at the end is dropped by the division: 448 bytes give 16 blocks, 450 bytes
  // also 16. The cap bounds the loop when the guest's size word holds garbage, and it lets the
  // list fit the 8192-byte buffer.
  const uint32_t entries = std::min<uint32_t>(bytes / 28, 32);
  const uint64_t ram_end = psx_mem_ram_size();
  DebugCmdWork w;
  if (!w.get(id, 8192)) return;
  DebugCmdText& t = w.t;
  // A live reading has no place in a ring, so both sequence members carry the all-ones value and
  // the tag is fixed.
  t.add("{\"id\":%d,\"ok\":true,\"snapshot\":{\"seq\":%llu,\"fn_entry_seq\":%llu,\"tag\":\"entry\","
        "\"evcb_base\":\"0x%08X\",\"evcb_total_bytes\":%u,\"entry_count\":%u,\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
        "\"v0\":\"0x%08X\",\"counter_7514\":%u,\"flag_755A\":\"0x%08X\",\"flag_75C0\":\"0x%08X\",\"frame\":%llu,"
        "\"entries\":[",
        id, ~0ull, ~0ull, base, bytes, entries, ctx->gpr[4], ctx->gpr[5], ctx->gpr[2], guest_word(0x7514),
        psx_bus_read8(0x755A), guest_word(0x75C0), static_cast<ull>(host_frame_number));
  for (uint32_t i = 0; i < entries; ++i) {
    uint32_t words[5] = {0, 0, 0, 0, 0};
    const uint64_t at = static_cast<uint64_t>(start) + 28ull * i;
    // A block that would run past the end of RAM is not read. It is still listed, with zero words,
    // so that "i" stays the block's index in the table; the 64-bit address keeps the check from
    // overflowing.
    if (at + 28 <= ram_end)
      for (int k = 0; k < 5; ++k) words[k] = guest_word(static_cast<uint32_t>(at) + 4 * k);
    t.add("%s{\"i\":%u,\"class\":\"0x%08X\",\"status\":\"0x%08X\",\"spec\":\"0x%08X\",\"mode\":\"0x%08X\","
          "\"fhandler\":\"0x%08X\"}",
          i ? "," : "", i, words[0], words[1], words[2], words[3], words[4]);
  }
  t.add("]}}");
  w.send();
}

// Entry and exit records among those the EvCB walk ring holds.
void evcb_walk_counts(uint64_t* entries, uint64_t* exits) {
  *entries = *exits = 0;
  for (uint64_t s = debug_ring_oldest(kRingEvcbWalk); s < debug_ring_total(kRingEvcbWalk); ++s) {
    DebugRingRecord r{};
    // The conditional picks which counter to increment: a nonzero kind counts as an exit, zero as
    // an entry. Records that can no longer be fetched count as neither.
    if (debug_ring_get(kRingEvcbWalk, s, &r)) ++(r.kind ? *exits : *entries);
  }
}

void cmd_evcb_walk_dump(int32_t id, const char* request) {
  if (!debug_trace_settings().trace_rings_armed) return debug_server_reply_error(id, "evcb ring not allocated");
  DebugRingQuery q;
  q.count = debug_cmd_clamp(debug_cmd_int(request, "count", 64), 4096);
  DebugCmdWork w, snapshots;
  // Allows 256 bytes per record and 512 for the surrounding text, so the default of 64 records
  // gives 16896 bytes.
  const size_t size = static_cast<size_t>(q.count) * 256 + 512;
  if (!w.get(id, size) || !snapshots.get(id, size)) return;
  // The list is rendered into its own buffer first, because the number shown stands ahead of the
  // list in the reply.
  const int shown = debug_ring_entries_json(kRingEvcbWalk, q, snapshots.t.data, size);
  uint64_t entries = 0, exits = 0;
  // These counts cover the whole ring, so their sum can be larger than the number of snapshots
  // shown.
  evcb_walk_counts(&entries, &exits);
  w.t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entry_count\":%llu,\"exit_count\":%llu,\"shown\":%d,"
          "\"snapshots\":[%s]}",
          id, static_cast<ull>(debug_ring_total(kRingEvcbWalk)), static_cast<ull>(entries), static_cast<ull>(exits),
          shown, snapshots.t.data);
  w.send();
}

// Gives the ring's counts without its records, and without needing the trace rings to be armed.
// The last four members are constants; 4096 is also the limit in cmd_evcb_walk_dump, and 32 the
// block limit in cmd_evcb_snapshot.
void cmd_evcb_walk_stats(int32_t id, const char*) {
  uint64_t entries = 0, exits = 0;
  evcb_walk_counts(&entries, &exits);
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"total\":%llu,\"entry_count\":%llu,\"exit_count\":%llu,\"unwound_count\":%llu,"
      "\"pending_active\":%d,\"ring_cap\":%d,\"max_entries\":%d}",
      id, static_cast<ull>(debug_ring_total(kRingEvcbWalk)), static_cast<ull>(entries), static_cast<ull>(exits), 0ull, 0,
      4096, 32);
}

void cmd_imask_trace(int32_t id, const char* request) {
  long count = debug_cmd_int(request, "count", 64);
  const long only_b7c = debug_cmd_int(request, "only_b7c", 0);
  uint32_t head = 0, total = 0;
  const PsxImaskChange* ring = psx_mmio_imask_ring(&head, &total);
  // Without a ring the total becomes zero, which makes the window empty and keeps the loop from
  // touching the null pointer.
  if (!ring) total = 0;
  if (count <= 0) count = 1;
  // The long is limited to the ring size before it is narrowed to 32 bits; narrowing first could
  // turn a very large count into a small one.
  const uint32_t n = std::min<uint32_t>({static_cast<uint32_t>(std::min<long>(count, kImaskRing)), total, kImaskRing});
  DebugCmdWork w;
  if (!w.get(id, static_cast<size_t>(n) * 160 + 256)) return;
  w.t.add("{\"id\":%d,\"ok\":true,\"bit7_sets\":%d,\"bit7_clears\":%d,\"total\":%d,\"count\":%d,\"entries\":[", id,
          static_cast<int>(psx_mmio_imask_sio_enable_count()), static_cast<int>(psx_mmio_imask_sio_disable_count()),
          static_cast<int>(total), static_cast<int>(n));
  int shown = 0;
  for (uint32_t k = 0; k < n; ++k) {
    // Same walk as in cmd_card_data_writes: from n slots before head up to the slot before it,
    // oldest first.
    const PsxImaskChange& r = ring[(head + kImaskRing - n + k) % kImaskRing];
    // The filter keeps changes with b7c set. "count" in the head was written before it ran, so it
    // can be larger than the list.
    if (only_b7c != 0 && !r.b7c) continue;
    w.t.add("%s{\"old\":\"0x%03X\",\"new\":\"0x%03X\",\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"w\":%d,\"b7s\":%d,"
            "\"b7c\":%d,\"exc\":%d}",
            shown++ ? "," : "", r.old_mask, r.new_mask, r.func, r.pc, r.w, r.b7s, r.b7c, r.exc);
  }
  w.t.add("]}");
  w.send();
}

void cmd_card_handoff(int32_t id, const char* request) {
  const long count = debug_cmd_int(request, "count", 64);
  uint64_t total = 0;
  const PsxSioHandoffRecord* ring = psx_sio_card_handoff_ring(&total);
  const uint32_t cap = psx_sio_card_handoff_cap();
  // A capacity of zero makes both held and n zero, so the modulo by cap below is never evaluated.
  // A count of zero or less also gives an empty list.
  const uint64_t held = std::min<uint64_t>(total, cap);
  const uint64_t n = count <= 0 ? 0 : std::min<uint64_t>(static_cast<uint64_t>(count), held);
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"armed\":%d,\"total\":%d,\"count\":%d,\"entries\":[", id,
                            psx_sio_card_handoff_armed(), static_cast<int>(total), static_cast<int>(n));
  for (uint64_t seq = total - n; seq < total; ++seq) {
    const PsxSioHandoffRecord& r = ring[seq % cap];
    debug_server_reply_printf(
        "%s{\"kind\":\"%s\",\"byte\":\"0x%02X\",\"imask\":\"0x%03X\",\"pc\":\"0x%08X\",\"func\":\"0x%08X\","
        "\"ctrl\":\"0x%04X\",\"stat\":\"0x%04X\",\"card_state\":%u,\"cyc\":%llu}",
        seq == total - n ? "" : ",", psx_sio_handoff_kind_name(r.kind), r.value, r.imask, r.pc, r.func, r.ctrl,
        r.stat, r.card_state, static_cast<ull>(r.cycle));
  }
  debug_server_reply_append("]}");
}

}  // namespace

// Ties each command name to its handler. The handlers sit in the unnamed namespace, so one that is
// not registered here cannot be reached from outside; the names are what requests are matched by.
void debug_cmd_cardirq_register(void) {
  debug_server_register("card_trace_dump", cmd_card_trace_dump);
  debug_server_register("card_txn_dump", cmd_card_txn_dump);
  debug_server_register("card_read_summary", cmd_card_read_summary);
  debug_server_register("card_read_summary_reset", cmd_card_read_summary_reset);
  debug_server_register("card_data_writes", cmd_card_data_writes);
  debug_server_register("card_data_writes_reset", cmd_card_data_writes_reset);
  debug_server_register("sio_irq_dump", cmd_sio_irq_dump);
  debug_server_register("sio_irq_window", cmd_sio_irq_window);
  debug_server_register("evcb_snapshot", cmd_evcb_snapshot);
  debug_server_register("evcb_walk_dump", cmd_evcb_walk_dump);
  debug_server_register("evcb_walk_stats", cmd_evcb_walk_stats);
  debug_server_register("imask_trace", cmd_imask_trace);
  debug_server_register("card_handoff", cmd_card_handoff);
}
