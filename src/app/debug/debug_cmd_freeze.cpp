// Debug commands for hunting guest hangs: the freeze check snapshot of the
// execution core and device counters, the DMA hold statistics and ring, the
// stack-switch and function-entry rings, and the freeze-frame marker.
// Also the kernel-word ring, the interrupt-context ring and the per-source
// exception statistics.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>

#include "app/debug/debug_cmd_irq_args.h"
#include "bus/bus.h"
#include "bus/dma_diag.h"
#include "bus/sio.h"
#include "bus/sio_diag.h"
#include "core/dispatch.h"
#include "core/dispatch_miss.h"
#include "core/host_frame.h"
#include "core/irq.h"
#include "core/precise.h"
#include "core/sched.h"
#include "diag/debug_server.h"
#include "psx_runtime.h"

namespace {

using ull = unsigned long long;

// Set by capture_freeze; nothing else reads it.
uint32_t g_freeze_frame = 0;

// Takes its snapshots first and formats them afterwards into one flat object. Several keys have no
// source here and are written as literal zeros so that the set of keys stays the same; look at the
// argument list before reading meaning into a zero.
void cmd_freeze_check(int32_t id, const char* request) {
  // The window is clamped and echoed back, nothing more: the histogram at the end of the reply is
  // empty whatever its value.
  const long window = debug_cmd_clamp(debug_cmd_int(request, "window", 256), 65536);
  PsxIrqStats irq{};
  psx_irq_get_stats(&irq);
  const PsxSioIrqStatus sio = psx_sio_irq_status();
  const PsxSioCounters mc = psx_sio_counters();
  const PsxSliceStats slice = psx_interp_precise_slice_stats();
  uint64_t sio_irq_total = 0;
  // Called for the running total alone; the returned ring is not used.
  psx_sio_irq_ring(&sio_irq_total);
  char text[8192];
  DebugCmdText t{text, sizeof text};
  t.add("{\"id\":%d,\"ok\":true,\"current_func\":\"0x%08X\",\"last_store_pc\":\"0x%08X\"", id, psx_current_func,
        psx_last_store_pc);
  // The keys do not match the field names. total_checks is the number of interrupt services and
  // dispatch_count is the services since the last vblank, not a dispatcher figure. The cooldown is
  // 64-bit but printed with %d, so it is capped first: 5,000,000,000 is reported as 2147483647
  // instead of wrapping to an unrelated number.
  t.add(",\"total_checks\":%llu,\"dispatch_count\":%u,\"in_exception\":%d,\"post_exception_cooldown\":%d,"
        "\"exception_entries\":%llu,\"exception_reentry_blocks\":%llu",
        static_cast<ull>(irq.services), static_cast<unsigned>(irq.services_since_vblank), irq.in_handler,
        static_cast<int>(std::min<uint64_t>(irq.cooldown_left, 0x7FFFFFFF)), static_cast<ull>(irq.handler_entries),
        static_cast<ull>(irq.nested_blocks));
  // i_stat and i_mask are read at this point, while slice_istat and slice_imask further down come
  // from the slice record, so the two pairs can differ.
  t.add(",\"sio_irq_pending\":%d,\"sio_irq_countdown\":%d,\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\","
        "\"sio_card_active\":%d,\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\"",
        sio.legacy_pending, sio.legacy_delay, sio.stat, sio.ctrl, sio.card_open, psx_irq_stat(), psx_irq_mask());
  // The dispatcher of this build has no asynchronous RFE resumes or reach
  // checks: those read 0. Interpreted runs count as dirty-RAM execution.
  const PsxDispatchCounters dc = psx_dispatch_counters();
  // The four slots are positional: depth, rfepend, escreason and iec, in the order the nestgate
  // keys print them at the end of the reply.
  uint64_t gate[4] = {};
  psx_irq_get_nest_gate(gate);
  t.add(",\"async_rfe_resume_pc\":\"0x%08X\",\"dirty_safe_resume_pc\":\"0x%08X\",\"async_rfe_set\":%u,"
        "\"async_rfe_fire\":%u,\"reach_dirty\":%u,\"reach_traps\":%u,\"reach_async\":\"0x%08X\",\"dirty_ram_blocks\":%u,"
        "\"dirty_ram_insns\":%u,\"dirty_ram_aborts\":%u,\"dirty_ram_guard_yields\":%u",
        0u, 0u, 0u, 0u, 0u, 0u, 0u, static_cast<unsigned>(dc.blocks), static_cast<unsigned>(dc.insns),
        static_cast<unsigned>(dc.mid_block_refusals), static_cast<unsigned>(dc.guard_yields));
  // slice_block and slice_first_pc both carry entry_pc. slice_committed is an iteration count in
  // hex, not an address: 16 iterations read 0x00000010.
  t.add(",\"slice_fired\":%llu,\"slice_irq_taken\":%llu,\"slice_block\":\"0x%08X\",\"slice_first_pc\":\"0x%08X\","
        "\"slice_first_insn\":\"0x%08X\",\"slice_committed\":\"0x%08X\",\"slice_istat\":\"0x%08X\","
        "\"slice_imask\":\"0x%08X\",\"slice_sr\":\"0x%08X\",\"slice_entry_deliverable\":%u",
        static_cast<ull>(slice.slices), static_cast<ull>(slice.interrupts), slice.entry_pc, slice.entry_pc,
        slice.entry_word, slice.iterations, slice.istat, slice.imask, slice.sr,
        static_cast<unsigned>(slice.deliverable_at_entry));
  // fn_entry_total is a constant 0 here; the total in the disp_ring reply is the one that counts
  // recorded entries.
  t.add(",\"fn_entry_total\":0,\"sio_irq_total\":%llu,\"sio_byte_seq\":%llu,\"mc_max_state\":%d,\"mc_aborts\":%d,"
        "\"mc_read_done\":%d,\"tx_writes\":%d",
        static_cast<ull>(sio_irq_total), static_cast<ull>(psx_sio_trace_total()), static_cast<int>(mc.mc_max_state),
        static_cast<int>(mc.mc_aborts), static_cast<int>(mc.mc_read_done), static_cast<int>(mc.tx_writes));
  // Only the cycle count, the frame count and the window carry data. The pause, step, run-to,
  // client and recent-function keys are constants and say nothing about the state of the debugger.
  t.add(",\"psx_cycle_count\":%llu,\"frame_count\":%llu,\"paused\":0,\"step_count\":0,\"run_to\":0,"
        "\"client_connected\":0,\"window\":%d,\"recent_func_min\":\"0x%08X\",\"recent_func_max\":\"0x%08X\","
        "\"recent_total\":0",
        static_cast<ull>(psx_sched_now()), static_cast<ull>(host_frame_number), static_cast<int>(window), 0u, 0u);
  // Of the pczero keys only the count is live, taken from the dispatcher's null-PC exits. The hist
  // array opened here is closed at once by the next add.
  t.add(",\"pczero_count\":%llu,\"pczero_addr\":\"0x%08X\",\"pczero_ra\":\"0x%08X\",\"pczero_in_exc\":0,"
        "\"pczero_async_rfe\":\"0x%08X\",\"pczero_dirty_safe\":\"0x%08X\",\"nestgate_depth\":%llu,\"nestgate_rfepend\":%llu,"
        "\"nestgate_escreason\":%llu,\"nestgate_iec\":%llu,\"hist\":[",
        static_cast<ull>(dc.null_pc_exits), 0u, 0u, 0u, 0u, static_cast<ull>(gate[0]), static_cast<ull>(gate[1]),
        static_cast<ull>(gate[2]), static_cast<ull>(gate[3]));
  t.add("]}");
  debug_server_reply_append(text);
}

// Sets the marker when the request has a frame of 0 or more; without one the default of -1 leaves
// it alone and the command is a plain query. frozen turns 1 once the current frame reaches the
// marker: with 500 stored it is 0 at frame 499 and 1 from frame 500 on. A marker of 0 means none,
// so sending frame 0 clears it.
void cmd_capture_freeze(int32_t id, const char* request) {
  const long frame = debug_cmd_int(request, "frame", -1);
  if (frame >= 0) g_freeze_frame = static_cast<uint32_t>(frame);
  const uint32_t cur = static_cast<uint32_t>(host_frame_number);
  debug_server_reply_printf("{\"id\":%d,\"ok\":true,\"freeze_frame\":%u,\"cur_frame\":%u,\"frozen\":%d}", id,
                            g_freeze_frame, cur, g_freeze_frame >= 1 && g_freeze_frame <= cur ? 1 : 0);
}

// Totals only: the null second argument says that the ring itself is not wanted here. The exc_
// fields are printed beside the overall ones, not subtracted from them.
void cmd_dma_hold_stats(int32_t id, const char*) {
  PsxDmaHoldTotals s{};
  psx_dma_hold_stats(&s, nullptr);
  debug_server_reply_printf(
      "{\"id\":%d,\"ok\":true,\"frame\":%llu,\"count\":%llu,\"held_cycles\":%llu,\"host_us\":%llu,\"words\":%llu,"
      "\"steps\":%llu,\"exc_count\":%llu,\"exc_held_cycles\":%llu,\"exc_host_us\":%llu}",
      id, static_cast<ull>(host_frame_number), static_cast<ull>(s.count), static_cast<ull>(s.held_cycles),
      static_cast<ull>(s.host_us), static_cast<ull>(s.words), static_cast<ull>(s.steps), static_cast<ull>(s.exc_count),
      static_cast<ull>(s.exc_held_cycles), static_cast<ull>(s.exc_host_us));
}

// Lists the newest holds, oldest first. The frame limits are inclusive and a negative one is off.
// They filter within the newest count records and do not search further back, so a narrow frame
// range may need a larger count to find anything.
void cmd_dma_hold_ring(int32_t id, const char* request) {
  const long count = std::max(1L, debug_cmd_int(request, "count", 256));
  const long lo = debug_cmd_int(request, "frame_lo", -1), hi = debug_cmd_int(request, "frame_hi", -1);
  PsxDmaHoldTotals s{};
  const PsxDmaHoldRecord* ring = nullptr;
  psx_dma_hold_stats(&s, &ring);
  // Bounded by the request, by what has been recorded and by the ring's capacity, so no slot is
  // read that was never written or has been reused. A null ring gives 0, which also keeps the loop
  // below from touching it.
  const uint64_t n = ring ? std::min<uint64_t>({static_cast<uint64_t>(count), s.count, kPsxDmaHoldRing}) : 0;
  // 260 bytes per record plus 256 for the header and the tail. The row budget in the loop depends
  // on this figure, so a longer row format means changing both.
  const size_t size = n * 260 + 256;
  // The nothrow form turns a failed allocation into an error reply instead of an exception leaving
  // the handler.
  std::unique_ptr<char[]> text(new (std::nothrow) char[size]);
  if (!text) return debug_server_reply_error(id, "oom");
  DebugCmdText t{text.get(), size};
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, static_cast<ull>(s.count));
  int emitted = 0;
  // A row is started only while at least 260 bytes of the buffer are left. With n at 0 the limit
  // would wrap, but seq then starts equal to s.count and the first test ends the loop before the
  // limit matters.
  for (uint64_t seq = s.count - n; seq < s.count && t.len <= n * 260 - 4; ++seq) {
    // seq is a running number, not a slot; the modulo maps it to the slot where the ring keeps it.
    const PsxDmaHoldRecord& r = ring[seq % kPsxDmaHoldRing];
    if ((lo >= 0 && r.frame < static_cast<unsigned long>(lo)) || (hi >= 0 && r.frame > static_cast<unsigned long>(hi)))
      continue;
    // The comma depends on emitted, not on seq, because the filter may have skipped the first
    // records.
    t.add("%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"held_cycles\":%u,\"words\":%u,\"steps\":%u,\"host_us\":%u,"
          "\"kick_pc\":\"0x%08X\",\"madr\":\"0x%08X\",\"in_exc\":%u,\"still_active\":%u}",
          emitted ? "," : "", static_cast<ull>(r.seq), static_cast<ull>(r.cycle), r.frame, r.held_cycles, r.words,
          r.steps, r.host_us, r.kick_pc, r.madr, r.in_exc, r.still_active);
    ++emitted;
  }
  t.add("],\"emitted\":%d}", emitted);
  debug_server_reply_append(text.get());
}

// Lists the newest stack switches, at most 512. The accessor takes a running number: with a total
// of 1000 and a count of 64 the loop asks for 936 up to 999. Nothing is filtered, so k alone
// decides the comma.
void cmd_sp_ring(int32_t id, const char* request) {
  const long count = std::max(1L, debug_cmd_int(request, "count", 64));
  const uint64_t total = psx_dispatch_stack_switch_count();
  const uint64_t n = std::min<uint64_t>({static_cast<uint64_t>(count), total, 512});
  const size_t size = n * 200 + 256;
  std::unique_ptr<char[]> text(new (std::nothrow) char[size]);
  if (!text) return debug_server_reply_error(id, "oom");
  DebugCmdText t{text.get(), size};
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, static_cast<ull>(total));
  // Stopping below n * 200 leaves more than 256 bytes of the buffer for the row about to be
  // written and the closing brackets.
  for (uint64_t k = 0; k < n && t.len < n * 200; ++k) {
    const PsxStackSwitch r = psx_dispatch_stack_switch_at(total - n + k);
    t.add("%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"prev_sp\":\"0x%08X\",\"new_sp\":\"0x%08X\",\"target\":\"0x%08X\","
          "\"ra\":\"0x%08X\",\"tcb\":\"0x%08X\"}",
          k ? "," : "", static_cast<ull>(r.seq), static_cast<ull>(r.cycle), r.frame, r.prev_sp, r.new_sp, r.target,
          r.ra, r.tcb);
  }
  t.add("]}");
  debug_server_reply_append(text.get());
}

// Same scheme as cmd_sp_ring with shorter rows and at most 128 entries.
void cmd_disp_ring(int32_t id, const char* request) {
  const long count = std::max(1L, debug_cmd_int(request, "count", 64));
  const uint64_t total = psx_dispatch_recent_count();
  const uint64_t n = std::min<uint64_t>({static_cast<uint64_t>(count), total, 128});
  const size_t size = n * 130 + 256;
  std::unique_ptr<char[]> text(new (std::nothrow) char[size]);
  if (!text) return debug_server_reply_error(id, "oom");
  DebugCmdText t{text.get(), size};
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, static_cast<ull>(total));
  // The buffer is n * 130 + 256 bytes, so this limit keeps more than 200 free for the next row and
  // the tail.
  for (uint64_t k = 0; k < n && t.len < n * 130 + 56; ++k) {
    const PsxRecentEntry r = psx_dispatch_recent_at(total - n + k);
    // The sequence number is worked out from the loop position rather than taken from the record;
    // the record's pc is what the reply calls target.
    t.add("%s{\"seq\":%llu,\"cycle\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\"}", k ? "," : "",
          static_cast<ull>(total - n + k), static_cast<ull>(r.cycle), r.pc, r.ra, r.sp);
  }
  t.add("]}");
  debug_server_reply_append(text.get());
}

// Takes no parameters: it dumps up to 32 watched writes, oldest first, each with the old and new
// value, the storing PC and the DMA state recorded with it.
void cmd_d44_ring(int32_t id, const char*) {
  const PsxWatchedWrite* ring = nullptr;
  const uint64_t total = psx_bus_watched_ring(&ring);
  const uint64_t n = std::min<uint64_t>(total, 32);
  char text[8192];
  DebugCmdText t{text, sizeof text};
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, static_cast<ull>(total));
  // 7936 is the 8192-byte buffer less 256, the room kept for one more row and the tail.
  for (uint64_t seq = total - n; seq < total && t.len <= 7936; ++seq) {
    // The mask equals a modulo by 32 and works only because 32 is a power of two; it must change
    // together with the cap on n above.
    const PsxWatchedWrite& r = ring[seq & 31];
    t.add("%s{\"seq\":%llu,\"frame\":%u,\"old\":\"0x%08X\",\"new\":\"0x%08X\",\"store_pc\":\"0x%08X\","
          "\"dma_depth\":%d,\"dma_ch\":%d,\"dma_madr\":\"0x%08X\",\"dma_bcr\":\"0x%08X\"}",
          seq == total - n ? "" : ",", static_cast<ull>(r.seq), r.frame, r.old_value, r.new_value, r.store_pc,
          static_cast<int>(r.dma_depth), static_cast<int>(r.dma_ch), r.dma_madr, r.dma_bcr);
  }
  t.add("]}");
  debug_server_reply_append(text);
}

// Works like cmd_dma_hold_ring, with the same inclusive frame limits applied within the newest
// count records, but each record is far wider: it pairs the state at the take with the state at
// the exit, and the registers at exit with their saved values.
void cmd_irqctx_ring(int32_t id, const char* request) {
  const long count = debug_cmd_clamp(debug_cmd_int(request, "count", 128), kPsxIrqCtxRing);
  const long lo = debug_cmd_int(request, "frame_lo", -1), hi = debug_cmd_int(request, "frame_hi", -1);
  const PsxIrqCtxRecord* ring = nullptr;
  const uint64_t total = psx_irq_ctx_ring(&ring);
  const uint64_t n = ring ? std::min<uint64_t>({static_cast<uint64_t>(count), total, kPsxIrqCtxRing}) : 0;
  const size_t size = n * 480 + 512;
  std::unique_ptr<char[]> text(new (std::nothrow) char[size]);
  if (!text) return debug_server_reply_error(id, "oom");
  DebugCmdText t{text.get(), size};
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, static_cast<ull>(total));
  int emitted = 0;
  // Keeps 512 bytes free before each record, which has to cover both adds below, since the limit
  // is not tested between them.
  for (uint64_t seq = total - n; seq < total && t.len <= n * 480; ++seq) {
    const PsxIrqCtxRecord& r = ring[seq % kPsxIrqCtxRing];
    if ((lo >= 0 && r.frame < static_cast<unsigned long>(lo)) || (hi >= 0 && r.frame > static_cast<unsigned long>(hi)))
      continue;
    // First half of the record. It ends in a comma and leaves the object open for the next add to
    // finish, so nothing may skip or leave the loop between the two.
    t.add("%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"vblank\":%u,\"d44\":\"0x%08X\",\"cdrom_active\":%u,"
          "\"dma_depth\":%d,\"sr\":\"0x%08X\",\"istat\":\"0x%08X\",\"imask\":\"0x%08X\",\"take_pc\":\"0x%08X\","
          "\"real_epc\":\"0x%08X\",\"exit_pc\":\"0x%08X\",\"exit_reason\":%u,\"same_thread\":%u,\"restored\":%u,",
          emitted ? "," : "", static_cast<ull>(r.seq), static_cast<ull>(r.cycle), r.frame, r.vblank, r.d44,
          r.cdrom_active, static_cast<int>(r.dma_depth), r.sr, r.istat, r.imask, r.take_pc, r.real_epc, r.exit_pc,
          r.exit_reason, r.same_thread, r.restored);
    t.add("\"v0_exit\":\"0x%08X\",\"v0_saved\":\"0x%08X\",\"v1_exit\":\"0x%08X\",\"v1_saved\":\"0x%08X\","
          "\"ra_exit\":\"0x%08X\",\"ra_saved\":\"0x%08X\",\"redirects\":%u,\"entry_sp\":\"0x%08X\","
          "\"pump_site\":%u,\"exit_cycle\":%llu}",
          r.v0_exit, r.v0_saved, r.v1_exit, r.v1_saved, r.ra_exit, r.ra_saved, r.redirects, r.entry_sp, r.pump_site,
          static_cast<ull>(r.exit_cycle));
    ++emitted;
  }
  t.add("],\"emitted\":%d}", emitted);
  debug_server_reply_append(text.get());
}

// Reports delivery count and cycles per interrupt source, with one nested object per name under
// src.
void cmd_irq_exc_stats(int32_t id, const char*) {
  // Position is the index into st.n and st.cycles, so the order must match the counters. The first
  // eleven names follow the bit order of the console's I_STAT register, from vblank at bit 0 to
  // lightpen at bit 10; sw comes after them at index 11.
  static const char* const kLines[12] = {"vblank", "gpu",  "cdrom", "dma", "tmr0",     "tmr1",
                                         "tmr2",   "sio0", "sio1",  "spu", "lightpen", "sw"};
  PsxIrqExcStats st{};
  psx_irq_get_exc_stats(&st);
  char text[2048];
  DebugCmdText t{text, sizeof text};
  t.add("{\"id\":%d,\"ok\":true,\"cycle\":%llu,\"frame\":%llu,\"deliveries\":%llu,\"exits\":%llu,"
        "\"exc_cycles\":%llu,\"src\":{",
        id, static_cast<ull>(psx_sched_now()), static_cast<ull>(host_frame_number), static_cast<ull>(st.deliveries),
        static_cast<ull>(st.exits), static_cast<ull>(st.exc_cycles));
  for (int i = 0; i < 12; ++i)
    t.add("%s\"%s\":{\"n\":%llu,\"cyc\":%llu}", i ? "," : "", kLines[i], static_cast<ull>(st.n[i]),
          static_cast<ull>(st.cycles[i]));
  t.add("}}");
  debug_server_reply_append(text);
}

}  // namespace

// The handlers have internal linkage, so this function is the only way to reach them from outside.
// The strings are the command names a client sends, and renaming one breaks existing clients.
void debug_cmd_freeze_register(void) {
  debug_server_register("freeze_check", cmd_freeze_check);
  debug_server_register("capture_freeze", cmd_capture_freeze);
  debug_server_register("dma_hold_stats", cmd_dma_hold_stats);
  debug_server_register("dma_hold_ring", cmd_dma_hold_ring);
  debug_server_register("sp_ring", cmd_sp_ring);
  debug_server_register("disp_ring", cmd_disp_ring);
  debug_server_register("d44_ring", cmd_d44_ring);
  debug_server_register("irqctx_ring", cmd_irqctx_ring);
  debug_server_register("irq_exc_stats", cmd_irq_exc_stats);
}
