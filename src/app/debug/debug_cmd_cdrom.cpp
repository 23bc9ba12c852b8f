// Debug commands over the CD-ROM controller: its registers and FIFOs, the
// last delivered sector, its three rings (sector history, command history,
// register trace) and the per-sector timing records; the transfer log of
// sectors landing in guest RAM, the disc roster and swaps, the lid, and the
// loading aids (instant-read budget, read bursts, timing statistics).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "app/frame/accessors.h"
#include "app/frame/host_frame.h"
#include "app/frame/runtime_settings.h"
#include "app/debug/debug_cmd_irq_args.h"
#include "bus/dma.h"
#include "cdrom/cdrom.h"
#include "cdrom/cdrom_diag.h"
#include "cdrom/cdrom_roster.h"
#include "cdrom/cdrom_warm.h"
#include "core/dispatch_miss.h"
#include "diag/debug_server.h"
#include "spu/audio_output.h"

namespace {

using ull = unsigned long long;

// A work buffer of size bytes, or the "oom" reply.
char* work_buffer(int32_t id, size_t size) {
  // The memory comes from malloc and belongs to the caller, who must release it with std::free. On
  // null the error reply has already been sent, so the caller just returns and must not reply
  // again.
  char* p = static_cast<char*>(std::malloc(size));
  if (!p) debug_server_reply_error(id, "oom");
  return p;
}

// Formats one snapshot of the controller, taken by a single call, rather than asking for the
// fields one at a time. The masks with 0xFF hold those byte values to two hex digits.
void cmd_cdrom_state(int32_t id, const char*) {
  CdromStateSnapshot s;
  psx_cdrom_get_state(&s);
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"seq\":%llu,\"has_disc\":%d,\"index\":%u,\"stat\":\"0x%02X\",\"request\":\"0x%02X\","
      "\"irq_enable\":\"0x%02X\",\"irq_flag\":\"0x%02X\",\"mode\":\"0x%02X\",\"param_count\":%d,\"response_read\":%d,"
      "\"response_count\":%d,\"sector_available\":%d,\"sector_read_pos\":%d,\"sector_size\":%d,\"reading\":%d,"
      "\"read_msf\":[%d,%d,%d],\"read_cmd\":\"0x%02X\",\"read_delay\":%d,\"read_hold_cycles\":%llu,"
      "\"read_hold_events\":%llu,\"int1_pended\":%llu,\"int1_lost\":%llu,\"int1_pending_now\":%u,"
      "\"accel_consumer_waits\":%llu,\"accel_consumer_wait_cycles\":%llu,\"ring_starved\":%llu,\"ring_dropped\":%llu,"
      "\"filter_file\":%u,\"filter_channel\":%u,\"muted\":%u,\"seek_msf\":[%u,%u,%u],"
      "\"pending\":{\"cmd\":\"0x%02X\",\"active\":%d,\"delay\":%d,\"phase\":%d},"
      "\"last_sector\":{\"lba\":%d,\"size\":%d,\"frame\":%u,\"mode\":\"0x%02X\",\"have_raw\":%u},\"i_stat\":\"0x%08X\"}",
      id, static_cast<ull>(s.seq), s.has_disc, s.index, s.stat, s.request, s.irq_enable, s.irq_flag, s.mode,
      s.param_count, s.response_read, s.response_count, s.sector_available, s.sector_read_pos, s.sector_size,
      s.reading, s.read_msf[0], s.read_msf[1], s.read_msf[2], static_cast<unsigned>(s.read_cmd) & 0xFF, s.read_delay,
      static_cast<ull>(s.read_hold_cycles), static_cast<ull>(s.read_hold_events), static_cast<ull>(s.int1_pended),
      static_cast<ull>(s.int1_lost), s.int1_pending_now, static_cast<ull>(s.accel_consumer_waits),
      static_cast<ull>(s.accel_consumer_wait_cycles), static_cast<ull>(s.ring_starved),
      static_cast<ull>(s.ring_dropped), static_cast<unsigned>(s.filter_file), static_cast<unsigned>(s.filter_channel),
      static_cast<unsigned>(s.muted), s.seek_msf[0], s.seek_msf[1], s.seek_msf[2], s.pending_cmd, s.pending_active,
      s.pending_delay, s.pending_phase, s.last_lba, s.last_size, static_cast<unsigned>(s.last_frame),
      static_cast<unsigned>(s.last_mode) & 0xFF, static_cast<unsigned>(s.last_have_raw), s.i_stat);
}

// Appends bytes as lowercase hex directly into the text, without a formatting call per byte. It
// stops early rather than overrun, and leaves reserve bytes free beyond the terminator. The text
// must have room for a terminator on entry, as one is written even when n is zero.
void add_hex_bytes(DebugCmdText& t, const uint8_t* bytes, size_t n, size_t reserve) {
  static const char digits[] = "0123456789abcdef";
  // The test covers both digits, the reserve and the terminator. With size 16 and reserve 1 the
  // last pair may start at length 12, which ends at 14, puts the terminator there and leaves one
  // byte over.
  for (size_t i = 0; i < n && t.len + reserve + 2 < t.size; ++i) {
    // High half first, so 0xA5 becomes "a5".
    t.data[t.len++] = digits[bytes[i] >> 4];
    t.data[t.len++] = digits[bytes[i] & 15];
  }
  t.data[t.len] = '\0';
}

// Shows part of the last delivered sector as hex, together with where the guest stands in the
// current one. The bytes go through a temporary array, since the size of the text depends on how
// many the controller returns.
void cmd_cdrom_sector_dump(int32_t id, const char* request) {
  // Negative offsets become zero here, because the cast to unsigned below would make them huge.
  const long offset = std::max(0L, debug_cmd_int(request, "offset", 0));
  const long len = debug_cmd_clamp(debug_cmd_int(request, "len", 128), 2340);
  // The nothrow form turns a failed allocation into a null pointer, which is answered with an
  // error reply instead of an exception.
  std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[static_cast<size_t>(len)]);
  if (!bytes) {
    debug_server_reply_error(id, "oom");
    return;
  }
  CdromSectorDumpInfo info{};
  const uint32_t n = psx_cdrom_sector_dump(static_cast<uint32_t>(offset), static_cast<uint32_t>(len), bytes.get(), &info);
  // Two digits per byte and 512 for the fixed members: 128 bytes need 768. The size uses n, the
  // number of bytes returned, not the length asked for, and "len" in the reply reports n as well.
  const size_t size = 2 * static_cast<size_t>(n) + 512;
  char* text = work_buffer(id, size);
  if (!text) return;
  DebugCmdText t{text, size};
  t.add("{\"id\":%d,\"ok\":true,\"current\":{\"available\":%d,\"read_pos\":%d,\"size\":%d},\"last\":{\"lba\":%d,"
        "\"size\":%d,\"frame\":%u,\"mode\":\"0x%02X\",\"have_raw\":%u},\"offset\":%d,\"len\":%u,\"hex\":\"",
        id, info.available, info.read_pos, info.size, info.lba, info.last_size, static_cast<unsigned>(info.frame),
        static_cast<unsigned>(info.mode) & 0xFF, static_cast<unsigned>(info.have_raw), static_cast<int>(offset), n);
  add_hex_bytes(t, bytes.get(), n, 0);
  t.add("\"}");
  debug_server_reply_append(text);
  std::free(text);
}

// The ring copied out whole (the controller hands over all slots).
template <class R>
std::unique_ptr<R[]> copy_ring(uint64_t (*read)(R*), uint32_t capacity, uint64_t* total) {
  // The reader gets no size, so capacity must be the full capacity of the ring it copies, or it
  // would write past this array. When the allocation fails the result is null and the total zero;
  // callers test the pointer before they use either.
  std::unique_ptr<R[]> ring(new (std::nothrow) R[capacity]);
  *total = ring ? read(ring.get()) : 0;
  return ring;
}

// Lists sector records newest first. The count limits the records that match, so with an lba
// filter the search goes on to older records until enough are found or the ring ends.
void cmd_cdrom_sector_history(int32_t id, const char* request) {
  const long count = debug_cmd_clamp(debug_cmd_int(request, "count", 64), kCdromSectorCapacity);
  uint32_t lba_text = 0;
  // The sector number is read as hex, unlike the decimal-style bounds of the other commands.
  // Without it, -1 switches the filter off.
  const int32_t lba = debug_cmd_hex(request, "lba", &lba_text) ? static_cast<int32_t>(lba_text) : -1;
  uint64_t total = 0;
  auto ring = copy_ring<CdromSectorRecord>(psx_cdrom_sector_history, kCdromSectorCapacity, &total);
  // Each record is given 760 bytes, and the loop below starts a new one only while that much is
  // left. The default of 64 records gives 48896 bytes.
  const size_t size = static_cast<size_t>(count) * 760 + 256;
  DebugCmdRingReply out;
  if (!ring) return debug_server_reply_error(id, "oom");
  if (!out.begin(id, size, total, kCdromSectorCapacity)) return;
  DebugCmdText& t = out.t;
  const uint64_t oldest = out.oldest;
  // The comparison happens before the decrement, so the body sees total - 1 down to oldest: total
  // 10 and oldest 7 visit 9, 8 and 7. An empty ring ends at once without going below zero.
  for (uint64_t seq = total; seq-- > oldest && out.emitted < count && t.len < size - 760;) {
    const CdromSectorRecord& r = ring[seq % kCdromSectorCapacity];
    // A slot is used only when the number stored in it is the one expected there; otherwise it
    // holds some other record, or none.
    if (r.seq != seq || (lba >= 0 && r.lba != lba)) continue;
    t.add("%s{\"seq\":%llu,\"lba\":%d,\"size\":%d,\"frame\":%u,\"mode\":\"0x%02X\",\"have_raw\":%u,\"raw_mode\":\"0x%02X\","
          "\"xa_file\":%u,\"xa_channel\":%u,\"xa_submode\":\"0x%02X\",\"xa_coding\":\"0x%02X\",\"data_delivered\":%u,"
          "\"xa_audio_delivered\":%u,\"skip_reason\":%u,\"bytes_len\":%u,\"hex\":\"",
          out.next(), static_cast<ull>(seq), r.lba, r.size, r.frame, r.mode, r.have_raw, r.raw_mode, r.xa_file,
          r.xa_channel, r.xa_submode, r.xa_coding, r.data_delivered, r.xa_audio_delivered, r.skip_reason, r.bytes_len);
    // The recorded length may be larger than the bytes kept in the record, so the hex stops at the
    // array's size while "bytes_len" still gives the full length.
    add_hex_bytes(t, r.bytes, std::min<size_t>(r.bytes_len, sizeof r.bytes), 1);
    t.add("\"}");
  }
  out.finish();
}

// Both bounds are inclusive, and a negative one is open. For 100 to 200, frames 99 and 201 are
// outside while 100 and 200 are inside; for -1 to 200, frame 0 is inside. The signs are tested
// first, so the casts to unsigned see no negative value.
bool frame_outside(uint32_t frame, long lo, long hi) {
  return (lo >= 0 && frame < static_cast<unsigned long>(lo)) || (hi >= 0 && frame > static_cast<unsigned long>(hi));
}

// Lists commands newest first, in the same way as the sector history: the frame range is applied
// before the count, so the count is a number of matches.
void cmd_cdrom_command_history(int32_t id, const char* request) {
  const long count = debug_cmd_clamp(debug_cmd_int(request, "count", 128), kCdromCommandCapacity);
  const long lo = debug_cmd_int(request, "frame_lo", -1), hi = debug_cmd_int(request, "frame_hi", -1);
  uint64_t total = 0;
  auto ring = copy_ring<CdromCommandRecord>(psx_cdrom_command_history, kCdromCommandCapacity, &total);
  // A record has two variable lists of up to 16 bytes each besides its fixed members, and 800
  // bytes are set aside for it.
  const size_t size = static_cast<size_t>(count) * 800 + 256;
  DebugCmdRingReply out;
  if (!ring) return debug_server_reply_error(id, "oom");
  if (!out.begin(id, size, total, kCdromCommandCapacity)) return;
  DebugCmdText& t = out.t;
  const uint64_t oldest = out.oldest;
  for (uint64_t seq = total; seq-- > oldest && t.len < size - 800 && out.emitted < count;) {
    const CdromCommandRecord& r = ring[seq % kCdromCommandCapacity];
    if (r.seq != seq || frame_outside(r.frame, lo, hi)) continue;
    t.add("%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"kind\":\"%s\",\"cmd\":\"0x%02X\",\"param_count\":%u,\"params\":[",
          out.next(), static_cast<ull>(seq), static_cast<ull>(r.cycle), r.frame,
          r.kind == 'C' ? "exec" : r.kind == 'Q' ? "queued" : "unknown", r.cmd, r.param_count);
    // At most 16 parameters are read from the record, whatever its count says; the member
    // "param_count" shows the count as stored. The response list below follows the same rule.
    for (unsigned i = 0; i < std::min<unsigned>(r.param_count, 16) && t.len < size - 96; ++i)
      t.add("%s\"0x%02X\"", i ? "," : "", r.params[i]);
    t.add("],\"stat\":\"0x%02X\",\"request\":\"0x%02X\",\"irq_enable\":\"0x%02X\",\"irq_flag\":\"0x%02X\",\"mode\":\"0x%02X\","
          "\"seek_msf\":[%u,%u,%u],\"read_msf\":[%u,%u,%u],\"read_cmd\":\"0x%02X\",\"reading\":%u,\"pending_cmd\":\"0x%02X\","
          "\"pending\":%u,\"queued_cmd\":\"0x%02X\",\"queued\":%u,\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"i_stat\":\"0x%08X\","
          "\"response\":[",
          r.stat, r.request, r.irq_enable, r.irq_flag, r.mode, r.seek_msf[0], r.seek_msf[1], r.seek_msf[2], r.read_msf[0],
          r.read_msf[1], r.read_msf[2], r.read_cmd, r.reading, r.pending_cmd, r.pending, r.queued_cmd, r.queued, r.func,
          r.pc, r.i_stat);
    for (unsigned i = 0; i < std::min<unsigned>(r.response_count, 16) && t.len < size - 16; ++i)
      t.add("%s\"0x%02X\"", i ? "," : "", r.response[i]);
    t.add("]}");
  }
  out.finish();
}

// Turns the one-letter kind of a trace entry into the word used in the reply. Case matters: 'D' is
// a DMA entry and 'd' a CD audio sector, 'S' a sector and 's' a skipped one, 'F' an interrupt
// fired and 'f' one masked.
const char* trace_kind(uint8_t k) {
  switch (k) {
    case 'A': return "xa_audio";
    case 'C': return "cmd";
    case 'D': return "dma";
    case 'F': return "fire_irq";
    case 'I': return "set_irq";
    case 'N': return "init";
    case 'O': return "overwrite";
    case 'P': return "int1_lost";
    case 'R': return "read";
    case 'S': return "sector";
    case 'W': return "write";
    case 'X': return "xa_unsupported";
    case 'a': return "xa_skip";
    case 'd': return "cdda_sector";
    case 'f': return "irq_masked";
    case 's': return "sector_skip";
    default: return "unknown";
  }
}

// Unlike the two histories, this lists entries oldest first and chooses its window before it
// filters. A frame range therefore looks only within the newest count entries and may return few
// or none.
void cmd_cdrom_trace_dump(int32_t id, const char* request) {
  const long count = debug_cmd_clamp(debug_cmd_int(request, "count", 256), kCdromTraceCapacity);
  const long lo = debug_cmd_int(request, "frame_lo", -1), hi = debug_cmd_int(request, "frame_hi", -1);
  uint64_t total = 0;
  auto ring = copy_ring<CdromTraceEntry>(psx_cdrom_trace_ring, kCdromTraceCapacity, &total);
  const size_t size = static_cast<size_t>(count) * 640 + 256;
  DebugCmdRingReply out;
  if (!ring) return debug_server_reply_error(id, "oom");
  if (!out.begin(id, size, total, kCdromTraceCapacity)) return;
  DebugCmdText& t = out.t;
  const uint64_t oldest = out.oldest;
  // Takes the later of the oldest record held and the start of the requested window. With total
  // 1000 and count 256 that is 744, unless the ring has already moved past it; the test on total
  // keeps the subtraction from wrapping while fewer than count entries exist.
  const uint64_t from = std::max<uint64_t>(oldest, total > static_cast<uint64_t>(count) ? total - count : 0);
  // Going from old to new, a text that fills up loses its newest entries, where the histories
  // would lose their oldest.
  for (uint64_t seq = from; seq < total && t.len < size - 640; ++seq) {
    const CdromTraceEntry& r = ring[seq % kCdromTraceCapacity];
    if (r.seq != seq || frame_outside(r.frame, lo, hi)) continue;
    t.add("%s{\"seq\":%llu,\"kind\":\"%s\",\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"w\":%u,\"func\":\"0x%08X\","
          "\"pc\":\"0x%08X\",\"frame\":%u,\"i_stat\":\"0x%08X\",\"index\":%u,\"stat\":\"0x%02X\",\"request\":\"0x%02X\","
          "\"irq_enable\":\"0x%02X\",\"irq_flag\":\"0x%02X\",\"mode\":\"0x%02X\",\"param\":%u,\"resp_read\":%u,"
          "\"resp_count\":%u,\"sector_avail\":%u,\"sector_pos\":%d,\"sector_size\":%d,\"pending_cmd\":\"0x%02X\","
          "\"pending\":%u,\"pending_delay\":%d,\"reading\":%u,\"read_cmd\":\"0x%02X\",\"read_delay\":%d}",
          out.next(), static_cast<ull>(seq), trace_kind(r.kind), r.addr, r.val, r.w, r.func, r.pc, r.frame,
          r.i_stat, r.index, r.stat, r.request, r.irq_enable, r.irq_flag, r.mode, r.param, r.resp_read, r.resp_count,
          r.sector_avail, r.sector_pos, r.sector_size, r.pending_cmd, r.pending, r.pending_delay, r.reading,
          r.read_cmd, r.read_delay);
  }
  out.finish();
}

void reply_ok(int32_t id) { debug_server_reply_printf("{\"id\":%d,\"ok\":true}", id); }
// The comma operator runs the clear before the reply, here and in the next two handlers, so a
// client that has its answer knows the clear was carried out.
void cmd_sector_history_clear(int32_t id, const char*) { psx_cdrom_sector_history_clear(), reply_ok(id); }
void cmd_command_history_clear(int32_t id, const char*) { psx_cdrom_command_history_clear(), reply_ok(id); }
void cmd_trace_clear(int32_t id, const char*) { psx_cdrom_trace_clear(), reply_ok(id); }

// Writes the timing records of the newest sectors, oldest first, directly into the reply without a
// work buffer. The sector range filters within the tail and does not reach further back.
void cmd_cdrom_timing_dump(int32_t id, const char* request) {
  const long tail = debug_cmd_clamp(debug_cmd_int(request, "tail", 1024), kCdromTimingCapacity);
  const long lba_lo = debug_cmd_int(request, "lba_lo", -1), lba_hi = debug_cmd_int(request, "lba_hi", -1);
  const uint64_t total = psx_cdrom_timing_record_count();
  // The smallest of request, total and capacity, so the subtraction below cannot go under zero and
  // no overwritten record is asked for.
  const uint64_t n = std::min<uint64_t>({static_cast<uint64_t>(tail), total, kCdromTimingCapacity});
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, static_cast<ull>(total));
  bool first = true;
  for (uint64_t seq = total - n; seq < total; ++seq) {
    CdromTimingRecord r;
    // A record that cannot be fetched is left out, and the listing goes on with the next.
    if (!psx_cdrom_timing_record(static_cast<int64_t>(seq), &r)) continue;
    if ((lba_lo >= 0 && r.lba < lba_lo) || (lba_hi >= 0 && r.lba > lba_hi)) continue;
    // The last six members are single bits of flags, from bit 0 for "data" up to bit 5 for
    // "intc_seen". A value of 0x13 sets "data", "dma" and "irq_armed".
    debug_server_reply_printf(
        "%s{\"seq\":%llu,\"lba\":%d,\"frame\":%u,\"due\":%llu,\"buffer\":%llu,\"irq_arm\":%llu,\"intc\":%llu,\"data\":%u,"
        "\"dma\":%u,\"pended\":%u,\"lost\":%u,\"irq_armed\":%u,\"intc_seen\":%u}",
        first ? "" : ",", static_cast<ull>(r.seq), r.lba, r.frame, static_cast<ull>(r.due), static_cast<ull>(r.buffer),
        static_cast<ull>(r.irq_arm), static_cast<ull>(r.intc), r.flags & 1u, (r.flags >> 1) & 1u, (r.flags >> 2) & 1u,
        (r.flags >> 3) & 1u, (r.flags >> 4) & 1u, (r.flags >> 5) & 1u);
    // Cleared only after an entry has been written; skipped records must not cause a leading
    // comma.
    first = false;
  }
  debug_server_reply_printf("]}");
}

// ---- Loading: the transfer log, the roster, the lid and the read budget ----

void cmd_cd_read_log(int32_t id, const char* request) {
  // A negative tail turns into a huge unsigned number, so it asks for as much as the limit of
  // 65536 allows.
  const uint64_t tail = static_cast<uint64_t>(debug_cmd_int(request, "tail", 256));
  const long lba_lo = debug_cmd_int(request, "lba_lo", -1), lba_hi = debug_cmd_int(request, "lba_hi", -1);
  const long max_entries = debug_cmd_int(request, "max_entries", 65536);
  const uint32_t total = psx_dma_xfer_log_count();
  const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>({total, tail, 65536}));
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"total\":%u,\"count\":%d,\"entries\":[", id, total,
                            static_cast<int>(count));
  long written = 0;
  for (uint32_t seq = total - count; seq < total; ++seq) {
    // The source starts at -1, so an entry for which the getter sets nothing is skipped like one
    // without a sector number.
    int32_t source = -1;
    uint32_t address = 0, length = 0;
    psx_dma_xfer_log_get(seq, &source, &address, &length);
    if (source < 0) continue;
    // Tested after the source check and before the range check, so entries without a sector do not
    // use up the limit, and a limit of zero or less gives an empty list.
    if (written >= max_entries) break;
    // The default of -1 leaves either bound open: as a lower bound it is below all sources, and as
    // an upper bound the cast makes it 0xFFFFFFFF. The source is known not to be negative here, so
    // its own cast keeps the value.
    if (lba_lo > source || static_cast<uint32_t>(source) > static_cast<uint32_t>(lba_hi)) continue;
    debug_server_reply_printf("%s{\"lba\":%d,\"dest\":\"0x%08X\",\"size\":%u}", written ? "," : "", source, address,
                              length);
    ++written;
  }
  debug_server_reply_printf("]}\n");
}

// Selects a disc by its number, counted from 1, and lists the roster. With n missing or zero
// nothing is switched and the command is a plain query.
void cmd_disc_select(int32_t id, const char* request) {
  const long n = debug_cmd_int(request, "n", 0);
  const int count = psx_cdrom_disc_count();
  if (count <= 0) {
    debug_server_reply_error(id, "no multi-disc roster registered");
    return;
  }
  // A failed selection does not end the command: "ok" becomes false but the list is still sent.
  // "selected" is read afterwards, so it shows which disc is current after the attempt.
  const bool ok = n == 0 || psx_cdrom_select_disc(static_cast<int>(n)) != 0;
  constexpr size_t kSize = 32768;
  std::unique_ptr<char[]> text(new (std::nothrow) char[kSize]);
  if (!text) {
    debug_server_reply_error(id, "oom");
    return;
  }
  DebugCmdText t{text.get(), kSize};
  t.add("{\"id\":%d,\"ok\":%s,\"count\":%d,\"selected\":%d,\"discs\":[", id, ok ? "true" : "false", count,
        psx_cdrom_current_disc());
  char escaped[2048];
  // Stops when the text is full, since further paths could not be added. Disc numbers start at 1,
  // so the comma goes before all but the first.
  for (int i = 1; i <= count && t.len < kSize - 1; ++i) {
    const char* path = psx_cdrom_disc_path(i);
    // Paths can hold backslashes or quotes, which would break the JSON string unless escaped. A
    // null path is listed as an empty string, which keeps the later paths at their disc numbers.
    debug_json_escape_into(escaped, sizeof escaped, path ? path : "");
    t.add("%s\"%s\"", i > 1 ? "," : "", escaped);
  }
  // The closing members always fit: past byte 32,704 they overwrite the tail
  // of the list (the reply stays a JSON object, its last path cut).
  if (t.len > 32704) t.len = 32704;
  // At most 52 characters while the track count has two digits, against the 64 bytes left after
  // position 32,704.
  t.add("],\"has_disc\":%s,\"sectors\":%u,\"tracks\":%d}", psx_cdrom_has_disc() ? "true" : "false",
        psx_cdrom_disc_leadout(), psx_cdrom_disc_track_count());
  debug_server_reply_append(text.get());
}

// The disc flag is read after the reinsertion, so the reply describes the state it left behind.
void cmd_cd_reinsert(int32_t id, const char*) {
  psx_cdrom_reinsert();
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"has_disc\":%s}", id, psx_cdrom_has_disc() ? "true" : "false");
}

void cmd_cdrom_instant_rate(int32_t id, const char* request) {
  const long n = debug_cmd_int(request, "n", 0);
  // Zero, a negative number or no argument leaves the budget as it is and just reports it. The
  // upper limit keeps a large value from turning negative in the 32-bit cast.
  if (n > 0) psx_cdrom_set_instant_max_per_frame(static_cast<int32_t>(std::min<long>(n, 0x7FFFFFFF)));
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"instant_max_per_frame\":%d}\n", id,
                            psx_cdrom_instant_max_per_frame());
}

// Nothing in this build counts interrupt overwrites.
void cmd_cd_overwrite(int32_t id, const char*) {
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"overwrites\":%u,\"first\":{\"prev_int\":%u,\"new_int\":%u,\"frame\":%u},"
      "\"last\":{\"prev_int\":%u,\"new_int\":%u,\"frame\":%u}}\n",
      id, 0u, 0u, 0u, 0u, 0u, 0u, 0u);
}

void cmd_cdrom_bursts(int32_t id, const char* request) {
  // The limit must stay equal to the length of the array below, because count is the only size the
  // controller is given.
  const long count = debug_cmd_clamp(debug_cmd_int(request, "count", 32), 128);
  CdromBurst bursts[128];
  const int n = psx_cdrom_bursts(bursts, static_cast<int>(count));
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"total\":%u,\"instant_max_per_frame\":%d,\"bursts\":[", id,
                            psx_cdrom_burst_count(), psx_cdrom_instant_max_per_frame());
  for (int i = 0; i < n; ++i) {
    const CdromBurst& b = bursts[i];
    // Both end frames belong to the burst, hence the added one: frames 100 to 102 count as 3.
    debug_server_reply_printf(
        "%s{\"start_frame\":%u,\"end_frame\":%u,\"frames\":%u,\"ms\":%llu,\"sectors\":%u,\"rate\":%u,\"divisor\":%u}",
        i ? "," : "", b.start_frame, b.end_frame, b.end_frame - b.start_frame + 1,
        static_cast<ull>(b.end_ms - b.start_ms), b.sectors, b.rate, b.divisor);
  }
  debug_server_reply_printf("]}\n");
}

void cmd_cdrom_timing(int32_t id, const char* request) {
  // The reset comes before the statistics are read, so a request with reset=1 gets the figures as
  // they stand after clearing, not the ones it discarded.
  if (debug_cmd_int(request, "reset", 0) == 1) psx_cdrom_timing_reset();
  // The controller fills in bare members without outer braces, as they are placed inside the reply
  // object. A comma is already written before them, so at least one member is expected.
  char members[2048] = "";
  psx_cdrom_timing_json(members, sizeof members);
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,%s}\n", id, members);
}

// Turbo loads: loading frames run without pacing once the game has started
// (load acceleration); the audio sink discards the SPU's output meanwhile.
void cmd_turbo_loads(int32_t id, const char* request) {
  // This is a reference to the frontend's settings, not a copy, so the assignment below changes
  // the setting itself.
  FrontendSettings& fs = app_frontend_settings();
  const long n = debug_cmd_int(request, "n", -1);
  // Only 0 and 1 write the setting; any other number, or none, makes the command a query. The
  // reply gives the setting next to the loading and game-started states, so a client can see why
  // turbo is or is not running.
  if (n == 0 || n == 1) fs.load_accel = n == 1;
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"load_active\":%d,\"game_started\":%d,"
                            "\"turbo_frames\":%llu}\n",
                            id, fs.load_accel ? 1 : 0, psx_cdrom_loading_active() ? 1 : 0,
                            psx_dispatch_game_entered() ? 1 : 0, static_cast<ull>(host_frame_turbo_frames()));
}

void cmd_turbo_audio_sink(int32_t id, const char* request) {
  FrontendSettings& fs = app_frontend_settings();
  const long n = debug_cmd_int(request, "n", -1);
  // Works like cmd_turbo_loads. "enabled" is the setting, while "active" tells whether the sink is
  // in effect at the moment, so the two can differ.
  if (n == 0 || n == 1) fs.turbo_audio_sink = n == 1;
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"active\":%d,\"discarded_spu_frames\":%llu}\n",
                            id, fs.turbo_audio_sink ? 1 : 0, host_frame_audio_sink_active() ? 1 : 0,
                            static_cast<ull>(audio_discarded_spu_frames()));
}

// Lists the newest changes of the loading state, oldest first, up to the size of their ring.
void cmd_load_transitions(int32_t id, const char* request) {
  const uint64_t count = static_cast<uint64_t>(debug_cmd_clamp(debug_cmd_int(request, "count", 128), kLoadRingSize));
  const uint64_t total = app_load_transitions_count();
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"total\":%llu,\"edges\":[", id, static_cast<ull>(total));
  bool first = true;
  // Taking the smaller of total and count first keeps the start from wrapping: total 40 with count
  // 128 starts at 0, total 500 starts at 372.
  for (uint64_t seq = total - std::min(total, count); seq < total; ++seq) {
    LoadTransitionEntry e{};
    // Entries that cannot be fetched are skipped. The comma depends on a flag rather than on the
    // number, because the first entry tried may be one of those.
    if (!app_load_transitions_get(seq, &e)) continue;
    debug_server_reply_printf(
        "%s{\"seq\":%llu,\"frame\":%u,\"host_ms\":%u,\"read\":%u,\"load\":%u,\"turbo\":%u,\"load_run\":%u}",
        first ? "" : ",", static_cast<ull>(seq), e.frame, e.host_ms, e.read, e.load, e.turbo, e.load_run);
    first = false;
  }
  debug_server_reply_printf("]}\n");
}

}  // namespace

// Binds the command names to their handlers. The names are what requests use and need not match
// the functions: "cdrom_trace_clear" runs cmd_trace_clear. Renaming a handler is harmless to
// clients, while changing a string here breaks them.
void debug_cmd_cdrom_register(void) {
  debug_server_register("cdrom_state", cmd_cdrom_state);
  debug_server_register("cdrom_sector_dump", cmd_cdrom_sector_dump);
  debug_server_register("cdrom_sector_history", cmd_cdrom_sector_history);
  debug_server_register("cdrom_sector_history_clear", cmd_sector_history_clear);
  debug_server_register("cdrom_command_history", cmd_cdrom_command_history);
  debug_server_register("cdrom_command_history_clear", cmd_command_history_clear);
  debug_server_register("cdrom_trace_dump", cmd_cdrom_trace_dump);
  debug_server_register("cdrom_trace_clear", cmd_trace_clear);
  debug_server_register("cdrom_timing_dump", cmd_cdrom_timing_dump);
  debug_server_register("cd_read_log", cmd_cd_read_log);
  debug_server_register("disc_select", cmd_disc_select);
  debug_server_register("cd_reinsert", cmd_cd_reinsert);
  debug_server_register("cdrom_instant_rate", cmd_cdrom_instant_rate);
  debug_server_register("cd_overwrite", cmd_cd_overwrite);
  debug_server_register("cdrom_bursts", cmd_cdrom_bursts);
  debug_server_register("cdrom_timing", cmd_cdrom_timing);
  debug_server_register("turbo_loads", cmd_turbo_loads);
  debug_server_register("turbo_audio_sink", cmd_turbo_audio_sink);
  debug_server_register("load_transitions", cmd_load_transitions);
}
