// Debug commands over the interrupt controller, the root counters and the
// DMA controller with its two rings (the register trace and the CD-ROM
// transfer history). Only dma_trace_clear changes anything, and only a ring.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/debug/debug_cmd_irq_args.h"
#include "bus/dma.h"
#include "bus/dma_diag.h"
#include "bus/sio.h"
#include "bus/timers.h"
#include "cdrom/cdrom.h"
#include "core/irq.h"
#include "diag/crash.h"
#include "diag/debug_server.h"
#include "gpu/gpu.h"
#include "psx_runtime.h"

// Turns the state of the interrupt, timer and DMA modules into JSON replies. Small replies are
// formatted directly, medium ones in a stack buffer through DebugCmdText, and the two ring dumps
// in a heap buffer owned by DebugCmdRingReply. A ring dump calls begin, stops if it returns false
// because the error has then been sent, calls next once for each record it writes, and ends with
// finish; the destructor frees the buffer. The oldest sequence is total minus capacity, or 0 while
// the ring has not wrapped: 5000 records in a ring of 4096 give 904. Rings are indexed by sequence
// modulo their size.
bool DebugCmdRingReply::begin(int32_t id, size_t size, uint64_t total, uint64_t capacity) {
  t.data = static_cast<char*>(std::malloc(size));
  if (!t.data) {
    debug_server_reply_error(id, "oom");
    return false;
  }
  t.size = size;
  oldest = total > capacity ? total - capacity : 0;
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"entries\":[", id,
        static_cast<unsigned long long>(total), static_cast<unsigned long long>(oldest));
  return true;
}

// The count can only go in the tail, since skipped records and the size limit make it unknown
// until the walk ends. Call it once, after a begin that returned true, because it sends t.data as
// it stands.
void DebugCmdRingReply::finish() {
  t.add("],\"emitted\":%d}", emitted);
  debug_server_reply_append(t.data);
}

// Freeing null does nothing, so a reply whose begin failed needs no special case. The object owns
// its buffer and must not be copied, or the same block would be freed twice.
DebugCmdRingReply::~DebugCmdRingReply() { std::free(t.data); }

namespace {


void cmd_irq_state(int32_t id, const char*) {
  const uint32_t stat = psx_irq_stat(), mask = psx_irq_mask();
  // Without a CPU context the status register is reported as 0, so IEc, IM2 and BEV read 0 too;
  // that does not prove they are clear in the guest.
  const PsxCpuContext* ctx = crash_cpu_context();
  const uint32_t sr = ctx ? ctx->cop0[12] : 0;
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"pending\":\"0x%08X\",\"cop0_sr\":\"0x%08X\","
      "\"IEc\":%d,\"IM2\":%d,\"BEV\":%d,\"dpcr\":\"0x%08X\",\"dicr\":\"0x%08X\"}",
      id, stat, mask, stat & mask, sr, static_cast<int>(sr & 1), static_cast<int>((sr >> 10) & 1),
      static_cast<int>((sr >> 22) & 1), psx_dma_dpcr(), psx_dma_dicr());
}

// Sets the count of raised vblanks beside the count delivered, so a gap between them shows up when
// two replies are compared. The timing figures come from the video standard in force at the time
// of the call.
void cmd_vblank_rate(int32_t id, const char*) {
  PsxIrqDeliveryStats d{};
  psx_irq_get_delivery_stats(&d);
  int32_t doff_min = 0, doff_max = 0;
  uint32_t doff_cnt = 0;
  psx_gpu_draw_offset_stats(&doff_min, &doff_max, &doff_cnt);
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"cycle_paced_raise\":%llu,\"delivered\":%llu,\"pollhack_raise\":%llu,\"doff_min\":%d,"
      "\"doff_max\":%d,\"doff_cnt\":%u,\"video_standard\":\"%s\",\"vblank_cycles\":%u,\"hblank_cycles\":%u,"
      "\"lines_per_frame\":%u,\"video_standard_changes\":%u}",
      id, static_cast<unsigned long long>(psx_irq_vblank_raise_count()),
      static_cast<unsigned long long>(d.vblank_deliveries),
      static_cast<unsigned long long>(psx_gpu_pollhack_raise_count()), doff_min, doff_max, doff_cnt,
      psx_irq_vblank_is_pal() ? "PAL" : "NTSC", psx_irq_vblank_frame_period(), psx_irq_vblank_cycles_per_line(),
      psx_irq_vblank_lines_per_frame(), psx_irq_vblank_standard_changes());
}

// The overall distance is followed by the distance of each device under the same interrupt mask,
// which lets a reader see which device sets the next event.
void cmd_cycles_to_next_event(int32_t id, const char*) {
  const uint32_t stat = psx_irq_stat(), mask = psx_irq_mask();
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"cycles_to_next_event\":%u,\"timers\":%u,"
      "\"cdrom\":%u,\"dma\":%u,\"sio\":%u}",
      id, stat, mask, psx_irq_cycles_to_next(), psx_timer_cycles_to_irq(mask), psx_cdrom_cycles_to_next_event(mask),
      psx_dma_cycles_to_done(mask), psx_sio_cycles_to_irq(mask));
}

void cmd_timers_state(int32_t id, const char*) {
  uint16_t counters[3], targets[3];
  uint32_t modes[3], latches[3], frac[3];
  // Uses the timers' state-save call to copy out the three channels in one go. The argument order
  // (counters, modes, targets, latches, fractions) must match the arrays, because some of them
  // share a type and a swap would compile.
  psx_timer_state_save(counters, modes, targets, latches, frac);
  char text[768];
  DebugCmdText t{text, sizeof text};
  t.add("{\"id\":%d,\"ok\":true,\"timers\":[", id);
  for (int ch = 0; ch < 3; ++ch)
    t.add("%s{\"ch\":%d,\"counter\":%u,\"mode\":\"0x%04X\",\"target\":%u,\"irq_line\":%d,\"frac\":%u}", ch ? "," : "", ch,
          counters[ch], modes[ch], targets[ch], static_cast<int32_t>(latches[ch]), frac[ch]);
  t.add("]}");
  debug_server_reply_append(text);
}

void cmd_dma_state(int32_t id, const char*) {
  PsxDmaStateInfo s{};
  psx_dma_state_fill(&s);
  char text[4096];
  DebugCmdText t{text, sizeof text};
  t.add("{\"id\":%d,\"ok\":true,\"dpcr\":\"0x%08X\",\"dicr\":\"0x%08X\",\"channels\":[", id, s.dpcr, s.dicr);
  // The 3904 limit leaves 192 bytes of the 4096-byte buffer, so a list stops between records while
  // there is still room for more text. The same limit is used for the cancel list further down.
  if (t.len <= 3903)
    for (int ch = 0; ch < 7; ++ch) {
      if (ch && t.len >= 3904) break;
      const PsxDmaChannelInfo& c = s.ch[ch];
      t.add("%s{\"ch\":%d,\"madr\":\"0x%08X\",\"bcr\":\"0x%08X\",\"chcr\":\"0x%08X\",\"active\":%u,\"remaining_words\":%u,"
            "\"cycles_accum\":%u}",
            ch ? "," : "", ch, c.madr, c.bcr, c.chcr, c.active, c.remaining, c.cycles);
    }
  const PsxDmaListStats& o = s.gpu_ot;
  t.add("],\"gpu_ot\":{\"starts\":%llu,\"starts_dropped\":%llu,\"completes\":%llu,\"cancels\":%llu,\"nodes_last\":%u,"
        "\"nodes_max\":%u,\"words_last\":%u,\"words_max\":%u,\"cycles_last\":%llu,\"cycles_max\":%llu,\"active\":%u}",
        static_cast<unsigned long long>(o.starts), static_cast<unsigned long long>(o.starts_dropped),
        static_cast<unsigned long long>(o.completes), static_cast<unsigned long long>(o.cancels), o.nodes_last,
        o.nodes_max, o.words_last, o.words_max, static_cast<unsigned long long>(o.cycles_last),
        static_cast<unsigned long long>(o.cycles_max), o.active);
  t.add(",\"gpu_ot_chcr\":{\"reads_total\":%llu,\"reads_in_walk\":%llu,\"cancel_ring_count\":%u,\"initiator_pc\":\"0x%08X\"},"
        "\"gpu_ot_cancels\":[",
        static_cast<unsigned long long>(o.reads_total), static_cast<unsigned long long>(o.reads_in_walk),
        o.cancel_ring_count, o.initiator_pc);
  const uint32_t n = o.cancel_ring_count;
  // The cancel ring has eight slots and its count keeps growing, so the newest eight are listed,
  // oldest first. A count of 10 walks k from 2 to 9 and reads slots 2 to 7, then 0 and 1. The
  // comma test repeats the start value because the first k is not always 0.
  if (n && t.len <= 3903)
    for (uint32_t k = n > 8 ? n - 8 : 0; k < n && t.len < 3904; ++k) {
      const PsxDmaListCancel& c = o.cancel_ring[k % 8];
      t.add("%s{\"pc\":\"0x%08X\",\"chcr\":\"0x%08X\",\"nodes\":%u,\"words\":%u,\"cycles\":%u,\"polls\":%u}",
            k == (n > 8 ? n - 8 : 0) ? "" : ",", c.pc, c.chcr, c.nodes, c.words, c.cycles, c.polls);
    }
  t.add("]}");
  debug_server_reply_append(text);
}

// The record kind is stored as a character code. A code not listed here still gives a valid JSON
// string.
const char* dma_kind(uint32_t k) {
  switch (k) {
    case 'S': return "start";
    case 'C': return "complete";
    case 'W': return "write";
    default: return "unknown";
  }
}

void cmd_dma_trace_dump(int32_t id, const char* request) {
  const long count = debug_cmd_clamp(debug_cmd_int(request, "count", 256), kPsxDmaTraceRing);
  const PsxDmaTraceRecord* ring = nullptr;
  const uint64_t total = psx_dma_trace_ring(&ring);
  DebugCmdRingReply out;
  // 512 bytes are budgeted for each record plus 256 for head and tail. The walk stops once the
  // text reaches count * 512 - 256, which leaves at least 512 bytes for the last record and the
  // tail.
  if (!out.begin(id, static_cast<size_t>(count) * 512 + 256, total, kPsxDmaTraceRing)) return;
  DebugCmdText& t = out.t;
  // Starts at the newest count records, but never before the oldest one held. With 5000 recorded
  // and count 256, the walk begins at 4744.
  const uint64_t from = std::max<uint64_t>(out.oldest, total > static_cast<uint64_t>(count) ? total - count : 0);
  for (uint64_t seq = from; ring && seq < total && t.len < static_cast<size_t>(count) * 512 - 256; ++seq) {
    const PsxDmaTraceRecord& r = ring[seq % kPsxDmaTraceRing];
    // A slot is trusted only if it carries the sequence number being looked for; a mismatch means
    // it holds some other record. Skipping before next() is called keeps the commas and the
    // emitted count right.
    if (r.seq != seq) continue;
    t.add("%s{\"seq\":%llu,\"frame\":%u,\"kind\":\"%s\",\"ch\":%u,\"words\":%u,\"madr\":\"0x%08X\",\"bcr\":\"0x%08X\","
          "\"chcr\":\"0x%08X\",\"dpcr\":\"0x%08X\",\"dicr_before\":\"0x%08X\",\"dicr_after\":\"0x%08X\","
          "\"i_stat_before\":\"0x%08X\",\"i_stat_after\":\"0x%08X\",\"func\":\"0x%08X\",\"pc\":\"0x%08X\"}",
          out.next(), static_cast<unsigned long long>(seq), r.frame, dma_kind(r.kind), r.ch, r.words, r.madr,
          r.bcr, r.chcr, r.dpcr, r.dicr_before, r.dicr_after, r.i_stat_before, r.i_stat_after, r.func, r.pc);
  }
  out.finish();
}

void cmd_dma_trace_clear(int32_t id, const char*) {
  psx_dma_trace_clear();
  debug_server_reply_printf("{\"id\":%d,\"ok\":true}", id);
}

// Writes words as a JSON array of quoted hex. One entry takes at most 13 characters with its
// comma, and the loop ends when 16 or fewer bytes are left, so an entry is dropped whole rather
// than cut in half.
void hex_words(DebugCmdText& t, const uint32_t* words, unsigned n) {
  t.add("[");
  for (unsigned i = 0; i < n && t.len + 16 < t.size; ++i) t.add("%s\"0x%08X\"", i ? "," : "", words[i]);
  t.add("]");
}

void cmd_dma_cdrom_history(int32_t id, const char* request) {
  const long count = debug_cmd_clamp(debug_cmd_int(request, "count", 256), kPsxDmaCdromHistoryRing);
  const long frame_lo = debug_cmd_int(request, "frame_lo", -1);
  const long frame_hi = debug_cmd_int(request, "frame_hi", -1);
  const bool newest = debug_cmd_int(request, "newest", 0) != 0;
  const PsxDmaCdromHistoryRecord* ring = nullptr;
  const uint64_t total = psx_dma_cdrom_history_ring(&ring);
  DebugCmdRingReply out;
  if (!out.begin(id, static_cast<size_t>(count) * 1152 + 256, total, kPsxDmaCdromHistoryRing)) return;
  DebugCmdText& t = out.t;
  const uint64_t want = static_cast<uint64_t>(count);
  uint64_t seq = out.oldest;
  // By default the walk starts at the oldest record and gives the first matches. With newest it
  // starts want records before the end; testing want < total first keeps the unsigned subtraction
  // from wrapping. The frame filters apply after this choice, so newest together with a frame
  // range may return fewer than count.
  if (newest && want < total && out.oldest < total - want) seq = total - want;
  for (; ring && seq < total && static_cast<uint64_t>(out.emitted) < want && t.len < static_cast<size_t>(count) * 1152 - 896;
       ++seq) {
    const PsxDmaCdromHistoryRecord& r = ring[seq % kPsxDmaCdromHistoryRing];
    if (r.seq != seq) continue;
    // A negative or absent bound switches that side of the filter off. Both bounds are inclusive
    // and look at the frame the transfer started in, not the one it ended in.
    if (frame_lo >= 0 && r.frame_start < static_cast<uint64_t>(frame_lo)) continue;
    if (frame_hi >= 0 && r.frame_start > static_cast<uint64_t>(frame_hi)) continue;
    t.add("%s{\"seq\":%llu,\"frame_start\":%u,\"frame_end\":%u,\"start_addr\":\"0x%08X\",\"final_addr\":\"0x%08X\","
          "\"requested_words\":%u,\"moved_words\":%u,\"bcr\":\"0x%08X\",\"chcr\":\"0x%08X\",\"dpcr\":\"0x%08X\","
          "\"dicr_start\":\"0x%08X\",\"dicr_end\":\"0x%08X\",\"i_stat_start\":\"0x%08X\",\"i_stat_end\":\"0x%08X\","
          "\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"lba\":%d,\"sector_size\":%d,\"sector_read_pos_start\":%d,"
          "\"sector_read_pos_end\":%d,\"mode\":\"0x%02X\",\"sector_available_start\":%u,\"sector_available_end\":%u,"
          "\"completed\":%u,\"first_words\":",
          out.next(), static_cast<unsigned long long>(seq), r.frame_start, r.frame_end, r.start_addr,
          r.final_addr, r.requested_words, r.moved_words, r.bcr, r.chcr, r.dpcr, r.dicr_start, r.dicr_end,
          r.i_stat_start, r.i_stat_end, r.func, r.pc, r.lba, r.sector_size, r.sector_read_pos_start,
          r.sector_read_pos_end, r.mode, r.sector_available_start, r.sector_available_end, r.completed);
    // The stored count is limited to 16 before it is used as the array length, so a larger value
    // cannot make hex_words read further.
    hex_words(t, r.first_words, std::min<unsigned>(r.first_count, 16));
    t.add(",\"last_words\":");
    hex_words(t, r.last_words, std::min<unsigned>(r.last_count, 16));
    t.add("}");
  }
  out.finish();
}

}  // namespace

// Makes the handlers above reachable by name. The names are what clients send, so renaming one
// breaks its callers even though the code still builds.
void debug_cmd_irq_register(void) {
  debug_server_register("irq_state", cmd_irq_state);
  debug_server_register("vblank_rate", cmd_vblank_rate);
  debug_server_register("cycles_to_next_event", cmd_cycles_to_next_event);
  debug_server_register("timers_state", cmd_timers_state);
  debug_server_register("dma_state", cmd_dma_state);
  debug_server_register("dma_trace_dump", cmd_dma_trace_dump);
  debug_server_register("dma_trace_clear", cmd_dma_trace_clear);
  debug_server_register("dma_cdrom_history", cmd_dma_cdrom_history);
}
