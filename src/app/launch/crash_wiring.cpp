/*
 * Connects crash reporting to the running console and turns a terminate signal into an orderly
 * stop. Small adapters copy interrupt, serial, timer and dispatch counters into plain arrays, and
 * launch_install_crash_sources gathers them with direct readers in one CrashSources table. The
 * reader knows the array entries by position only, so their order is part of the contract. The
 * terminate hook installed in the same call sets an atomic flag, which launch_terminate_signalled
 * reports to the launch.
 */
#include "app/launch/crash_wiring.h"

#include <atomic>

#include "app/frame/accessors.h"
#include "bus/bus.h"
#include "bus/mdec.h"
#include "bus/sio_diag.h"
#include "bus/timers.h"
#include "core/cpu_run.h"
#include "core/dispatch.h"
#include "core/dispatch_diag.h"
#include "core/dirty_logs.h"
#include "core/dispatch_miss.h"
#include "core/host_frame.h"
#include "core/irq.h"
#include "core/sched.h"
#include "diag/crash.h"
#include "overlay/overlay_autocompile.h"
#include "platform/sdl/sdl_host.h"
#include "psx_runtime.h"
#include "state/netplay_interfaces.h"

namespace {

void irq_stats(uint64_t out[6]) {
  PsxIrqStats s{};
  psx_irq_get_stats(&s);
  out[0] = s.services;
  out[1] = static_cast<uint64_t>(s.services_since_vblank);
  out[2] = static_cast<uint64_t>(s.in_handler);
  out[3] = s.cooldown_left;
  out[4] = s.handler_entries;
  out[5] = s.nested_blocks;
}

// Signed slots, unlike the other counter arrays here, so a negative field would keep its sign.
void sio_status(int64_t out[5]) {
  const PsxSioIrqStatus s = psx_sio_irq_status();
  out[0] = s.legacy_pending;
  out[1] = s.legacy_delay;
  out[2] = s.stat;
  out[3] = s.ctrl;
  out[4] = s.card_open;
}

// The timer module fills 16-bit values while the crash table wants 32-bit ones, so counter and
// target go through locals; mode and irqs are written directly.
void timer1(uint32_t* counter, uint32_t* target, uint32_t* mode, uint64_t* irqs) {
  uint16_t c = 0, t = 0;
  psx_timer_get(1, &c, &t, mode, irqs);
  *counter = c;
  *target = t;
}

void dirty_ram(uint64_t out[4]) {
  const PsxDispatchCounters c = psx_dispatch_counters();
  out[0] = c.blocks;
  out[1] = c.insns;
  out[2] = c.max_insns_between_services;
  // Every interrupt service is a pump of the interpreted code: the run loop
  // polls between its runs as the dispatcher does between blocks.
  PsxIrqStats s{};
  psx_irq_get_stats(&s);
  out[3] = s.services;
}

// Follows the vertical blank through three stages: raised, delivered, acknowledged. Counts that
// drift apart show at which stage it got stuck.
void vblank_counts(uint64_t out[3]) {
  PsxIrqDeliveryStats d{};
  psx_irq_get_delivery_stats(&d);
  out[0] = psx_irq_vblank_raise_count();
  out[1] = d.vblank_deliveries;
  out[2] = psx_bus_counters().vblank_acks;
}

}  // namespace

namespace {
// Atomic because the hook sets it outside the launch's normal flow. Nothing sets it back to false,
// so one signal holds for the rest of the process.
std::atomic<bool> g_terminate_signalled{false};
}  // namespace

void launch_install_crash_sources(void) {
  CrashSources s{};
  // Lambdas without captures convert to plain function pointers. Each reads its global when
  // called, so a report shows the value of that moment and not the one at installation.
  s.frame = [] { return host_frame_number; };
  s.cycle = psx_sched_now;
  s.current_func = [] { return psx_current_func; };
  s.last_store_pc = [] { return psx_last_store_pc; };
  s.irq_stats = irq_stats;
  s.sio_status = sio_status;
  s.i_stat = psx_irq_stat;
  s.i_mask = psx_irq_mask;
  s.timer1 = timer1;
  s.mdec_active_within = [](uint32_t n) { return psx_mdec_active_within(n) ? 1 : 0; };
  s.ram = psx_mem_ram;
  s.ram_size = psx_mem_ram_size;
  s.scratchpad = psx_mem_scratchpad;
  s.dispatch_depth = [] { return psx_bios_dispatch_depth; };
  s.site_counters_json = psx_dispatch_site_counters_json;
  s.xprobe_json = psx_dispatch_xprobe_json;
  s.mem_samples_json = [](char* buf, int size) { return static_cast<int32_t>(app_mem_samples_json(buf, size)); };
  s.miss_count = psx_dispatch_miss_count;
  s.miss_distinct = psx_dispatch_miss_distinct;
  s.miss_top = psx_dispatch_miss_top;
  s.miss_origin_name = psx_dispatch_miss_origin_name;
  s.resimulating = [] { return netplay_resimulating(); };
  s.autocompile_degraded_reason = autocompile_degraded_reason;
  s.mc_max_state = [] { return psx_sio_counters().mc_max_state; };
  s.tx_writes = [] { return psx_sio_counters().tx_writes; };
  s.dirty_ram = dirty_ram;
  s.vblank_counts = vblank_counts;
  s.bail_counts = [](uint64_t out[4]) {
    out[0] = psx_dispatch_escape_raised;
    out[1] = psx_dispatch_escape_finished;
    out[2] = psx_dispatch_escape_taken;
    out[3] = psx_dispatch_bail_anomaly;
  };
  s.dirty_block_log = [](CrashDirtyBlock* last) {
    PsxDirtyBlockRecord r{};
    const uint64_t total = psx_dirty_block_log(&r);
    // With nothing logged the caller's record stays untouched, so a returned total of 0 means it
    // must not be read.
    if (total != 0) *last = CrashDirtyBlock{r.seq, r.target, r.ra, r.a0, r.a1, r.frame};
    return total;
  };
  crash_set_sources(&s);
  // A terminate signal stops the run as a window close does; a message box
  // on screen (its own process) goes with it, so the launch waiting on it
  // goes on to its end.
  crash_set_terminate_hook([] {
    // Set before the message box is closed, so a launch that was waiting on the box already sees
    // the flag when it goes on.
    g_terminate_signalled.store(true);
    psx_cpu_request_stop();
    sdl_host_close_message_boxes();
  });
}

bool launch_terminate_signalled(void) { return g_terminate_signalled.load(); }
