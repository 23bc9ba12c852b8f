// Debug commands over the serial port SIO0 with its pad and memory-card
// protocols: registers and protocol counters, the card slots and their
// images, the transmit audit, pacing, and the serial byte trace. The chain,
// serial-PC and control-register traces are not kept in this build; their
// commands accept their keys and answer as an empty ring would.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "app/debug/debug_cmd_irq_args.h"
#include "bus/memcard.h"
#include "bus/pad.h"
#include "bus/sio.h"
#include "bus/sio_diag.h"
#include "diag/debug_server.h"

namespace {

using ull = unsigned long long;

// The counters come from one copy taken at the start, while the registers and buttons are read by
// separate calls as the reply is built. The 64-bit counters are cast because printf arguments are
// not converted to match %llu.
void cmd_sio_state(int32_t id, const char*) {
  const PsxSioCounters c = psx_sio_counters();
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\",\"sio_rx\":\"0x%02X\",\"pad_buttons\":\"0x%04X\","
      "\"mc_probes\":%llu,\"mc_acks\":%llu,\"mc_cmds\":%llu,\"mc_reads\":%llu,\"mc_read_done\":%d,"
      "\"mc_last_caller\":\"0x%08X\",\"mc_aborts\":%llu,\"mc_abort_state\":%d,\"mc_abort_ctrl\":\"0x%04X\","
      "\"mc_max_state\":%u,\"tx_writes\":%llu,\"tx_gated\":%d,\"last_ctrl_on_tx\":\"0x%04X\"}",
      id, psx_sio_stat(), psx_sio_ctrl(), psx_sio_rx(), psx_pad_buttons(), static_cast<ull>(c.mc_probes),
      static_cast<ull>(c.mc_acks), static_cast<ull>(c.mc_cmds), static_cast<ull>(c.mc_reads),
      static_cast<int>(c.mc_read_done), c.mc_last_caller, static_cast<ull>(c.mc_aborts),
      static_cast<int>(c.mc_abort_state), c.mc_abort_ctrl, c.mc_max_state, static_cast<ull>(c.tx_writes),
      static_cast<int>(c.tx_gated), c.last_ctrl_on_tx);
}

void cmd_mc_status(int32_t id, const char*) {
  // Each slot's text is built apart and then placed in the reply. An escaped path takes at most
  // 1023 characters, so 1400 leaves ample room for the fixed text around it.
  char slots[2][1400];
  for (int s = 0; s < 2; ++s) {
    const char* path = nullptr;
    uint8_t m[2] = {0, 0};
    int present = 0, dirty = 0;
    psx_memcard_status(s, &path, m, &present, &dirty);
    char escaped[1024];
    debug_json_escape_into(escaped, sizeof escaped, path ? path : "");
    // A quote or backslash would break the JSON text: shown as '?' like
    // any byte outside the printable range.
    auto shown = [](uint8_t b) { return b >= 32 && b <= 126 && b != '"' && b != '\\' ? static_cast<char>(b) : '?'; };
    std::snprintf(slots[s], sizeof slots[s],
                  "{\"present\":%s,\"dirty\":%s,\"path\":\"%s\",\"magic\":\"%c%c\",\"magic_hex\":\"%02X%02X\"}",
                  present ? "true" : "false", dirty ? "true" : "false", escaped, shown(m[0]), shown(m[1]), m[0], m[1]);
  }
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"slot0\":%s,\"slot1\":%s}", id, slots[0], slots[1]);
}

// Replies with part of a card image as hex digits. The range is cut to the end of the card rather
// than refused, so the len in the reply can be smaller than the one asked for.
void cmd_card_buffer_dump(int32_t id, const char* request) {
  const long slot = debug_cmd_int(request, "slot", 0);
  // A negative offset turns into a huge unsigned number, -1 into 4294967295, and is then caught by
  // the "bad offset" test.
  const uint32_t offset = static_cast<uint32_t>(debug_cmd_int(request, "offset", 0));
  const long len = debug_cmd_int(request, "len", 256);
  if (slot != 0 && slot != 1) return debug_server_reply_error(id, "bad slot");
  // Must come before the length is cut, because kPsxMemcardSize - offset would wrap for an offset
  // past the end. An offset equal to the size passes and leaves n at 0.
  if (offset > kPsxMemcardSize) return debug_server_reply_error(id, "bad offset");
  if (len <= 0) return debug_server_reply_error(id, "bad len");
  // Capping the length at one card first keeps offset + n small enough not to wrap in the next
  // test.
  uint32_t n = static_cast<uint32_t>(std::min<long>(len, kPsxMemcardSize));
  if (offset + n > kPsxMemcardSize) n = kPsxMemcardSize - offset;
  // One byte is allocated even when n is 0, so the copy always gets a real buffer.
  std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[n ? n : 1]);
  if (!bytes) return debug_server_reply_error(id, "alloc failed");
  const uint32_t got = psx_memcard_copy_bytes(static_cast<int>(slot), offset, n, bytes.get());
  if (got < 1) return debug_server_reply_error(id, "slot empty or read failed");
  // Two digits for each byte, plus 256 characters for the text before and after them: 256 bytes
  // need 2 * 256 + 256 = 768.
  const size_t size = 2 * static_cast<size_t>(got) + 256;
  std::unique_ptr<char[]> text(new (std::nothrow) char[size]);
  if (!text) return debug_server_reply_error(id, "alloc failed");
  int len_text = std::snprintf(text.get(), size, "{\"id\":%d,\"ok\":true,\"slot\":%d,\"offset\":%d,\"len\":%d,\"hex\":\"",
                               id, static_cast<int>(slot), static_cast<int>(offset), static_cast<int>(got));
  static const char digits[] = "0123456789abcdef";
  // Writing goes on over the terminator that snprintf left. The text has no end again until strcpy
  // adds the closing characters after the loop.
  char* p = text.get() + len_text;
  for (uint32_t i = 0; i < got; ++i) {
    *p++ = digits[bytes[i] >> 4];
    *p++ = digits[bytes[i] & 15];
  }
  std::strcpy(p, "\"}");
  debug_server_reply_append(text.get());
}

// The reply is sent in pieces that together form one JSON object, so once the first piece is out
// there is no way back to an error reply.
void cmd_sio_arm_audit(int32_t id, const char*) {
  PsxSioArmAudit a{};
  psx_sio_arm_audit(&a);
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"countdown_after_last_card\":%d,\"by_device\":{", id,
                            psx_sio_arm_last_countdown());
  // The names are matched to a.device by position, so their order must follow the order of that
  // array.
  static const char* const names[3] = {"card", "pad", "none"};
  for (int k = 0; k < 3; ++k) {
    const PsxSioArmAudit::Device& d = a.device[k];
    // The comma goes before every entry but the first, which avoids a trailing comma that JSON
    // does not allow.
    if (k) debug_server_reply_printf(",");
    debug_server_reply_printf(
        "\"%s\":{\"tx_total\":%u,\"armed\":%u,\"no_ack\":%u,\"no_ackirqen\":%u,\"ctrl_last\":\"0x%04X\","
        "\"stat_pre_last\":\"0x%04X\",\"stat_post_last\":\"0x%04X\"}",
        names[k], d.tx_total, d.armed, d.no_ack, d.no_ackirqen, d.ctrl_last, d.stat_pre_last, d.stat_post_last);
  }
  debug_server_reply_printf("}}\n");
}

void cmd_sio_burst_stats(int32_t id, const char*) {
  PsxSioBurstStats b{};
  psx_sio_burst_stats(&b);
  // Any code other than 1, 2 or 3 reads "n/a", and that includes the 0 the struct starts with.
  const char* reason = b.last_break_reason == 1   ? "idle"
                       : b.last_break_reason == 2 ? "mode_clear"
                       : b.last_break_reason == 3 ? "capped"
                                                  : "n/a";
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"calls\":%llu,\"iters_total\":%llu,\"iter_max\":%llu,\"break_idle\":%llu,"
      "\"break_mode_clear\":%llu,\"break_capped\":%llu,\"fires_in_burst\":%llu,\"last_iters\":%llu,"
      "\"last_break_reason\":\"%s\"}\n",
      id, static_cast<ull>(b.calls), static_cast<ull>(b.iters_total), static_cast<ull>(b.iter_max),
      static_cast<ull>(b.break_idle), static_cast<ull>(b.break_mode_clear), static_cast<ull>(b.break_capped),
      static_cast<ull>(b.fires_in_burst), static_cast<ull>(b.last_iters), reason);
}

// The pacing record of this build: the byte in flight on the shift register,
// the buffered transmit byte, the acknowledge window and the device owning
// the bus, with the transmit-buffer counters of the serial port. The port is
// always cycle-timed here, so timing_active is 1.
void cmd_pace_state(int32_t id, const char*) {
  // The pacing state and the counters are two separate copies; the reply mixes fields from both.
  const PsxSioPaceState p = psx_sio_pace_state();
  const PsxSioCounters c = psx_sio_counters();
  const char* owner = p.kind == 0 ? "none" : p.kind == 1 ? "card" : p.kind == 2 ? "pad" : "unknown";
  // The two countdowns are held at 0 or above before the cast, because -1 would print as
  // 18446744073709551615. The two cross-device counters are constants and always report 0; they
  // keep their keys in the reply.
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"sio_model\":\"%s\",\"sio_quantum_cycles\":%llu,\"timing_active\":%d,\"shift_active\":%llu,"
      "\"shift_remaining\":%llu,\"tx_buffered\":%llu,\"ack_active\":%llu,\"ack_remaining\":%llu,\"bus_owner\":\"%s\","
      "\"bus_byte_index\":%llu,\"tx_writes_buffered\":%llu,\"tx_writes_dropped_busy\":%llu,"
      "\"tx_writes_dropped_cross_device\":%llu,\"tx_buffer_promoted\":%llu,\"tx_buffer_promoted_during_card\":%llu,"
      "\"pad_byte_processed_in_card_data\":%llu,\"cross_device_pad_during_card\":%llu}\n",
      id, p.sio_model && *p.sio_model ? "cycle_paced" : "access_legacy", static_cast<ull>(p.quantum),
      1, static_cast<ull>(p.in_flight), static_cast<ull>(std::max(0, p.cycles_left)),
      static_cast<ull>(p.queued), static_cast<ull>(p.ack_pending), static_cast<ull>(std::max(0, p.ack_cycles_left)),
      owner, static_cast<ull>(p.count), static_cast<ull>(c.queued), static_cast<ull>(c.dropped), 0ull,
      static_cast<ull>(c.started_from_queue), static_cast<ull>(c.card_started_from_queue),
      static_cast<ull>(c.pad_in_card_data), 0ull);
}

// Writes one record as a JSON object without any separator; the callers put the commas between
// records. The two parked states are reduced to 0 or 1.
void trace_record(const PsxSioTraceRecord& r) {
  debug_server_reply_printf(
      "{\"seq\":%u,\"tx\":\"0x%02X\",\"rx\":\"0x%02X\",\"mc_pre\":%d,\"mc_post\":%d,\"dev_pre\":%d,\"dev_post\":%d,"
      "\"ctrl\":\"0x%04X\",\"func\":\"0x%08X\",\"abort\":%d,\"irq_cd\":%d,\"in_exc\":%d,\"ctr\":%d,\"sr\":\"0x%08X\","
      "\"slot0\":%d,\"slot1\":%d}",
      static_cast<unsigned>(r.seq), r.tx, r.rx, r.mc_pre, r.mc_post, r.dev_pre, r.dev_post, r.ctrl, r.func, r.abort,
      r.irq_cd, r.in_exc, r.ctr, r.sr, r.parked_state[0] ? 1 : 0, r.parked_state[1] ? 1 : 0);
}

// Lists the newest records, oldest of them first. A null ring gives an empty list and not an
// error.
void cmd_sio_trace(int32_t id, const char* request) {
  const long count = debug_cmd_clamp(debug_cmd_int(request, "count", 64), kPsxSioTraceRing);
  uint64_t total64 = 0;
  const PsxSioTraceRecord* ring = psx_sio_trace_ring(&total64);
  // Only the total shown in the reply is cut to 32 bits. The count and the ring position are
  // worked out from the 64-bit value, so they stay right after the shown total wraps.
  const uint32_t total = static_cast<uint32_t>(total64);
  // The smallest of three limits: records written so far, records asked for, and records the ring
  // can hold.
  const uint32_t n = ring ? static_cast<uint32_t>(std::min<uint64_t>({total64, static_cast<uint64_t>(count),
                                                                      kPsxSioTraceRing}))
                          : 0;
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"total\":%u,\"count\":%d,\"entries\":[", id, total,
                            static_cast<int>(n));
  // The slot the next record will go into, which in a full ring holds the oldest one.
  const uint32_t head = static_cast<uint32_t>(total64 % kPsxSioTraceRing);
  for (uint32_t k = 0; k < n; ++k) {
    if (k) debug_server_reply_printf(",");
    // The ring size is added before n is subtracted so that the unsigned value cannot drop below
    // zero. For a ring of 8 with 10 records written and n = 3, head is 2 and the slots are 7, 0
    // and 1, which hold records 7, 8 and 9.
    trace_record(ring[(head + kPsxSioTraceRing - n + k) % kPsxSioTraceRing]);
  }
  debug_server_reply_printf("]}\n");
}

// Lists the records around a given sequence number, from seq - before to seq + after, limited to
// what the ring still holds.
void cmd_sio_trace_window(int32_t id, const char* request) {
  const long seq = debug_cmd_int(request, "seq", -1);
  if (seq < 0) return debug_server_reply_error(id, "missing seq");
  // Negative distances count as 0, so the window always reaches at least to seq itself.
  const long before = std::max(0L, debug_cmd_int(request, "before", 8));
  const long after = std::max(0L, debug_cmd_int(request, "after", 16));
  uint64_t total = 0;
  const PsxSioTraceRecord* ring = psx_sio_trace_ring(&total);
  // Once the ring has wrapped, the records before this number have been overwritten.
  const uint64_t oldest = total > kPsxSioTraceRing ? total - kPsxSioTraceRing : 0;
  // The comparison guards the subtraction: with seq = 5 and before = 8 the window starts at 0 and
  // not at -3.
  const uint64_t lo = std::max<uint64_t>(oldest, before > seq ? 0 : static_cast<uint64_t>(seq - before));
  uint64_t hi = static_cast<uint64_t>(seq) + static_cast<uint64_t>(after);
  // Stops at the last record written. With total = 110, seq = 100 and after = 16, the end moves
  // from 116 to 109. For seq = 200 and before = 8 the start is 192, past that end, so the list is
  // empty.
  if (hi >= total) hi = total ? total - 1 : 0;
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"total\":%u,\"oldest\":%u,\"seq\":%d,\"entries\":[", id,
                            static_cast<unsigned>(total), static_cast<unsigned>(oldest), static_cast<int>(seq));
  int emitted = 0;
  // The total is tested as well because an empty trace leaves hi at 0, and a window starting at 0
  // would then read a slot that was never filled.
  for (uint64_t i = lo; ring && total && i <= hi; ++i) {
    const PsxSioTraceRecord& r = ring[i % kPsxSioTraceRing];
    // A slot is listed only if it holds the expected record. The stored number is compared with
    // the low 32 bits of the index.
    if (r.seq != static_cast<uint32_t>(i)) continue;
    if (emitted) debug_server_reply_printf(",");
    trace_record(r);
    ++emitted;
  }
  // The count follows the list because skipped slots make it unknown until the loop has ended.
  debug_server_reply_printf("],\"emitted\":%d}\n", emitted);
}

// ---- Traces this build does not keep ----

void cmd_chain_trace(int32_t id, const char*) {
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%d,\"entries\":[]}", id, 0ull, 0);
}
void cmd_sio_pc_trace(int32_t id, const char*) {
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%d,\"entries\":[", id, 0ull, 0);
  debug_server_reply_printf("]}\n");
}
// Serves both sio_pc_window and sio_ctrl_reg_window. A missing or negative byte_seq is still an
// error, so a client sees the difference between a bad request and an empty window.
void empty_window(int32_t id, const char* request) {
  const long seq = debug_cmd_int(request, "byte_seq", -1);
  if (seq < 0) return debug_server_reply_error(id, "missing byte_seq");
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"byte_seq\":%d,\"entries\":[", id,
                            0ull, 0ull, static_cast<int>(seq));
  debug_server_reply_printf("],\"emitted\":%d}\n", 0);
}
void cmd_sio_ctrl_reg_trace(int32_t id, const char*) {
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id, 0ull, 0ull);
  debug_server_reply_printf("]}\n");
}
// There is nothing to clear, so this only confirms; scripts that clear before tracing can go on.
void cmd_sio_ctrl_reg_clear(int32_t id, const char*) { debug_server_reply_printf("{\"id\":%d,\"ok\":true}", id); }

}  // namespace

// empty_window is registered under two names, so a change to its reply affects both commands.
void debug_cmd_sio_register(void) {
  debug_server_register("sio_state", cmd_sio_state);
  debug_server_register("mc_status", cmd_mc_status);
  debug_server_register("card_buffer_dump", cmd_card_buffer_dump);
  debug_server_register("sio_arm_audit", cmd_sio_arm_audit);
  debug_server_register("sio_burst_stats", cmd_sio_burst_stats);
  debug_server_register("pace_state", cmd_pace_state);
  debug_server_register("chain_trace", cmd_chain_trace);
  debug_server_register("sio_trace", cmd_sio_trace);
  debug_server_register("sio_trace_window", cmd_sio_trace_window);
  debug_server_register("sio_pc_trace", cmd_sio_pc_trace);
  debug_server_register("sio_pc_window", empty_window);
  debug_server_register("sio_ctrl_reg_trace", cmd_sio_ctrl_reg_trace);
  debug_server_register("sio_ctrl_reg_window", empty_window);
  debug_server_register("sio_ctrl_reg_clear", cmd_sio_ctrl_reg_clear);
}
