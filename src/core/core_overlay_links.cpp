// The execution core's side of the overlay native tier: the services the tier
// reaches through overlay_core and the core's slots of the runtime table that
// shards are handed.
#include "core/core_overlay_links.h"

#include "core/bus_links.h"
#include "core/code_pages.h"
#include "core/core_links.h"
#include "core/cpu_run.h"
#include "core/dispatch.h"
#include "core/dispatch_diag.h"
#include "core/exc.h"
#include "core/guest_memory.h"
#include "core/host_frame.h"
#include "core/icache.h"
#include "core/irq.h"
#include "core/memtrace.h"
#include "core/precise.h"
#include "core/sched.h"
#include "mods/mod_runtime.h"
#include "overlay/overlay_api_links.h"
#include "overlay/overlay_services.h"

namespace {
// The cast keeps distinct generations distinct, even negative ones, so the result suits a test for
// equality.
uint32_t dirty_epoch() { return static_cast<uint32_t>(psx_mem_tracking_generation()); }

// Only a scale of exactly 0x10000 commits n unchanged; a smaller or larger one, such as 0x8000,
// takes the scaled path.
void charge_cycles(uint32_t n) {
  if (psx_cycle_scale != 0x10000u)
    psx_cpu_add_cycles_scaled(n);
  else
    psx_cpu_commit_cycles(n);
}

uint32_t host_frame() { return static_cast<uint32_t>(host_frame_number); }

// The setter takes status and mask together, so the current status is read and passed back to
// change the mask alone.
void irq_set_mask(uint32_t mask) { psx_irq_set_registers(psx_irq_stat(), mask); }

// The slot is looked up on each call, so a save-state layer that fills it after the overlay tier
// was attached is still reached. An empty slot counts as not resimulating.
int netplay_resimulating() {
  return psx_core_links.state.netplay_resimulating ? psx_core_links.state.netplay_resimulating() : 0;
}

void check_self_modify(uint32_t address, uint32_t width) { overlay_native_check_self_modify(address, width); }
}  // namespace

// Wires both directions: overlay_core and overlay_api_providers give the tier its way into the
// core, while psx_bus_links lets the bus call the tier. It only assigns and calls none of the
// functions, so running it again just rewrites the same slots.
void psx_core_attach_overlay(void) {
  OverlayCoreServices& c = overlay_core;
  c.ram = psx_mem_ram;
  c.ram_size = psx_mem_ram_size;
  c.mark_code_pages = psx_mem_mark_code_pages;
  c.page_gen_sum = psx_mem_page_gen_sum;
  c.code_dirty = psx_mem_code_dirty;
  c.dirty_epoch = dirty_epoch;
  c.dirty_word = psx_mem_dirty_word;
  c.region_floor = psx_mem_region_floor;
  c.sched_now = psx_sched_now;
  c.charge_cycles = charge_cycles;
  c.irq_stat = psx_irq_stat;
  c.irq_mask = psx_irq_mask;
  c.irq_set_mask = irq_set_mask;
  c.irq_can_deliver = psx_irq_can_deliver;
  c.irq_service = psx_irq_service;
  c.irq_poll = psx_irq_poll;
  c.exc_in_handler = psx_exc_in_handler;
  c.bios_run_until = psx_bios_run_until;
  c.xprobe_note = psx_dispatch_xprobe_note;
  c.dispatch = psx_dispatch;
  // This is the variable's address, not its value, so the tier sees later changes of the mode;
  // last_store_pc and current_func are shared the same way.
  c.dispatch_cps = &psx_dispatch_cps_mode;
  c.last_store_pc = &psx_last_store_pc;
  c.netplay_resimulating = netplay_resimulating;
  c.host_frame = host_frame;
  c.exc_frame_count = psx_exc_frame_count;
  c.icache_shadow_save = psx_icache_shadow_save;
  c.icache_shadow_enter = psx_icache_shadow_enter;
  c.icache_shadow_leave = psx_icache_shadow_leave;
  c.icache_shadow_reset = psx_icache_shadow_reset;
  // The begin, end and abort entries are installed together, so code that finds one after
  // attaching can rely on its counterparts.
  c.trace_record_begin = psx_dispatch_trace_record_begin;
  c.trace_record_end = psx_dispatch_trace_record_end;
  c.trace_replay_begin = psx_dispatch_trace_replay_begin;
  c.trace_replay_end = psx_dispatch_trace_replay_end;
  c.trace_abort = psx_dispatch_trace_abort;
  c.cycle_override_begin = psx_sched_cycle_override_begin;
  c.cycle_override_end = psx_sched_cycle_override_end;
  c.current_func = &psx_current_func;

  // Slots are assigned one by one rather than by replacing the whole table, which leaves entries
  // set by other providers as they are.
  OverlayRuntimeApi& a = overlay_api_providers;
  a.exc_syscall = psx_exc_syscall;
  a.dispatch_unknown_target = psx_dispatch_unknown_target;
  a.exc_unwind_redispatch = psx_exc_unwind_redispatch;
  a.icache_fetch_callback = psx_icache_fetch_callback;
  a.muldiv_start = psx_cpu_muldiv_start;
  a.muldiv_wait = psx_cpu_muldiv_wait;
  a.mult_latency = psx_cpu_mult_latency;
  a.multu_latency = psx_cpu_multu_latency;
  a.gte_wait = psx_cpu_gte_wait;
  a.gte_wait_result = psx_cpu_gte_wait_result;
  a.precise_slice = psx_interp_precise_slice;
  a.exc_mark_return = psx_exc_mark_return;
  a.dispatch_game_native_ok = psx_dispatch_game_native_ok;
  // Both tables point at the same variable, so a store noted through either one is seen through
  // the other.
  a.last_store_pc = &psx_last_store_pc;
  // The mod hooks are bound directly to the mod runtime's functions and do not pass through
  // psx_core_mod_links, so changing that table does not redirect these two calls.
  a.mod_hook_call_target = mod_hook_call_target;
  a.mod_hook_instruction_site = mod_hook_instruction_site;

  psx_bus_links.overlay_bump_write_gen = overlay_native_bump_write_gen;
  psx_bus_links.overlay_check_self_modify = check_self_modify;
  psx_bus_links.overlay_age_candidates = overlay_native_invalidate_validations;
}
