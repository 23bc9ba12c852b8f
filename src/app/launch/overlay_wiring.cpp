/*
 * Fills one table with guest memory, execution evidence, counters, clocks and scheduler calls, and
 * hands it to the overlay tier through overlay_set_guest_links. The two clear helpers pair the
 * interpreter's executed bits with the dispatcher's entry bits, so that one call through the table
 * drops both. The bus's data-shard hooks are set last and point the other way, from the bus into
 * the recorder.
 */
#include "app/launch/overlay_wiring.h"

#include "bus/bus.h"
#include "cdrom/cdrom.h"
#include "core/bus_links.h"
#include "core/code_pages.h"
#include "core/dispatch.h"
#include "core/dispatch_miss.h"
#include "core/guest_memory.h"
#include "core/host_frame.h"
#include "core/interp.h"
#include "core/irq.h"
#include "core/sched.h"
#include "overlay/overlay_data.h"
#include "overlay/overlay_links.h"
#include "platform/clock.h"

namespace {

// Clearing only one of the two would leave the interpreter and the dispatcher with different
// evidence for the same range.
void clear_evidence(uint32_t phys, uint32_t length) {
  psx_interp_exec_bits_clear_range(phys, length);
  psx_dispatch_entry_bits_clear(phys, length);
}

void clear_all_evidence() {
  psx_interp_exec_bits_clear();
  psx_dispatch_entry_bits_clear(0, 0x800000u);
}

}  // namespace

void launch_install_overlay_links(void) {
  OverlayGuestLinks l{};
  l.ram = psx_mem_ram;
  l.ram_size = psx_mem_ram_size;
  // A lambda reads the variable at each call, so a later change is seen rather than the value at
  // install time.
  l.ram_mask = [] { return psx_ram_mask; };
  l.scratchpad = psx_mem_scratchpad;
  l.executed_bits = psx_interp_exec_word_bits;
  l.executed_page_bits = psx_interp_exec_page_bits;
  l.entry_bits = psx_dispatch_entry_bitmap;
  l.clear_evidence = clear_evidence;
  l.clear_all_evidence = clear_all_evidence;
  l.game_entered = psx_dispatch_game_entered;
  l.region_floor = psx_mem_region_floor;
  l.dirty_word_count = psx_mem_dirty_word_count;
  l.cdrom_loading = psx_cdrom_loading_active;
  l.frame_count = [] { return host_frame_number; };
  // Whole milliseconds, rounded down: 1999999 ns gives 1.
  l.now_ms = [] { return platform_clock_ns() / 1000000u; };
  l.dispatch_count = psx_dispatch_miss_count;
  l.insn_count = psx_interp_insn_count;
  l.write8 = psx_bus_write8;
  l.mark_dirty = psx_mem_mark_dirty;
  l.sched_now = psx_sched_now;
  // The context argument is dropped: the scheduler's cycle count is not kept per context here.
  l.commit_cycles = [](PsxCpuContext*, uint32_t cycles) { psx_sched_add_cycles(cycles); };
  l.irq_poll = psx_irq_poll_once;
  overlay_set_guest_links(&l);
  psx_bus_links.datashard_note_read = datashard_note_read;
  psx_bus_links.datashard_note_write = datashard_note_write;
  psx_bus_links.datashard_poison_dma = datashard_poison_dma;
}
