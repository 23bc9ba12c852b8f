// The overlay native tier's links with the console: the services the tier
// reaches through overlay_core, the console's slots of the runtime table
// that shards are handed, the tier's memory observers on the bus, and the
// core's, the GTE's and DMA's tables of the tier's services.
#include "overlay/overlay_console_links.h"

#include "bus/bus.h"
#include "bus/dma.h"
#include "core/bus_links.h"
#include "core/code_pages.h"
#include "core/core_links.h"
#include "core/core_mod_links.h"
#include "core/core_overlay_links.h"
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
#include "gte/gte.h"
#include "gte/pgxp.h"
#include "gte/widescreen.h"
#include "overlay/overlay_api.h"
#include "overlay/overlay_api_links.h"
#include "overlay/overlay_capture.h"
#include "overlay/overlay_data.h"
#include "overlay/overlay_services.h"

namespace {
// A hook is known by its position alone: load, store, ALU, multiply/divide, COP2. The casts drop
// the function types, so code that calls through the array has to cast each entry back to the type
// that belongs to its position. A changed order would still compile and would call the wrong hook.
const void* const kPgxpHooks[5] = {reinterpret_cast<const void*>(pgxp_load_hook),
                                   reinterpret_cast<const void*>(pgxp_store_hook),
                                   reinterpret_cast<const void*>(pgxp_alu_hook),
                                   reinterpret_cast<const void*>(pgxp_muldiv_hook),
                                   reinterpret_cast<const void*>(pgxp_cop2_hook)};

// The GTE's and the widescreen layer's slots of the shards' runtime table.
void attach_gte_slots() {
  OverlayRuntimeApi& a = overlay_api_providers;
  a.gte_command = psx_gte_command;
  a.gte_read_data = psx_gte_read_data;
  a.gte_read_control = psx_gte_read_control;
  a.gte_write_data = psx_gte_write_data;
  a.gte_write_control = psx_gte_write_control;
  a.gte_nclip_sign = psx_gte_nclip_sign;
  a.pgxp_swc2_hook = pgxp_swc2_hook;
  // The slot gets the address of the array, not a copy of the five pointers. The array has static
  // storage, so the address stays valid for as long as the program runs.
  a.pgxp_hooks = kPgxpHooks;
  a.ws_map_x_to_wide = ws_map_x_to_wide;
  a.ws_cull_margin = ws_cull_margin;
  a.ws_sprite_tag_callback = ws_sprite_tag_callback;
  a.ws_backdrop_x = ws_backdrop_x;
  a.ws_widen_signed_x_upper = ws_widen_signed_x_upper;
  a.ws_depth_bound = ws_depth_bound;
  a.ws_scale_plane_nx = ws_scale_plane_nx;
  a.ws_xclip_load_value = ws_xclip_load_value;
  a.ws_cull_keep_result = ws_cull_keep_result;
  a.ws_aspect_cone_test = ws_aspect_cone_test;
  a.ws_cull_angle_value = ws_cull_angle_value;
  a.ws_widen_signed_x_imm = ws_widen_signed_x_imm;
  a.ws_masked_reject_test = ws_masked_reject_test;
  a.ws_nclip_keep_taken = ws_nclip_keep_taken;
  a.ws_cull_scale_value = ws_cull_scale_value;
  // The last three go into overlay_core, the tier's own services, and not into the table of the
  // shards.
  overlay_core.gte_begin_shadow = psx_gte_begin_shadow;
  overlay_core.gte_end_shadow = psx_gte_end_shadow;
  overlay_core.pgxp_geom_resume = pgxp_geom_resume;
}

// Keeps the low 32 bits of the generation, which is the width of the service's result.
uint32_t dirty_epoch() { return static_cast<uint32_t>(psx_mem_tracking_generation()); }

// A scale of 0x10000 commits n unchanged and skips the scaling routine; with another scale, n goes
// through it. The scale is read on each call, so a change takes effect at once.
void charge_cycles(uint32_t n) {
  if (psx_cycle_scale != 0x10000u)
    psx_cpu_add_cycles_scaled(n);
  else
    psx_cpu_commit_cycles(n);
}

uint32_t host_frame() { return static_cast<uint32_t>(host_frame_number); }

// The console sets status and mask together, so the current status is read and handed back with
// the new mask.
void irq_set_mask(uint32_t mask) { psx_irq_set_registers(psx_irq_stat(), mask); }

// The link is tested on each call and not when the tables are filled, so it may be set later;
// while it is null the answer is 0, not resimulating.
int netplay_resimulating() {
  return psx_core_links.state.netplay_resimulating ? psx_core_links.state.netplay_resimulating() : 0;
}

void check_self_modify(uint32_t address, uint32_t width) { overlay_native_check_self_modify(address, width); }

// Both mod forwarders read psx_core_mod_links at the time of the call, so shards follow a later
// change of that table. They call without a null test: the two slots must hold functions before a
// shard gets here.
int32_t mod_call_target(PsxCpuContext* ctx, uint32_t target) { return psx_core_mod_links.call_target(ctx, target); }
void mod_instruction_site(PsxCpuContext* ctx, uint32_t pc, uint32_t word) {
  psx_core_mod_links.instruction_site(ctx, pc, word);
}
// Hands the table over as an untyped pointer, which fits the last entry of PsxCoreOverlayLinks
// below.
const void* runtime_api() { return overlay_runtime_api_build(); }
}  // namespace

// Consists of plain assignments, so a second call would leave the same state. The tables are
// written without a lock, which is why this has to be done before the console runs.
void overlay_attach_console(void) {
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
  // This slot, last_store_pc and current_func hold addresses of the core's live variables, not
  // their present values, so the tier sees later changes without another call.
  c.dispatch_cps = &psx_dispatch_cps_mode;
  c.last_store_pc = &psx_last_store_pc;
  c.netplay_resimulating = netplay_resimulating;
  c.host_frame = host_frame;
  c.exc_frame_count = psx_exc_frame_count;
  c.icache_shadow_save = psx_icache_shadow_save;
  c.icache_shadow_enter = psx_icache_shadow_enter;
  c.icache_shadow_leave = psx_icache_shadow_leave;
  c.icache_shadow_reset = psx_icache_shadow_reset;
  c.trace_record_begin = psx_dispatch_trace_record_begin;
  c.trace_record_end = psx_dispatch_trace_record_end;
  c.trace_replay_begin = psx_dispatch_trace_replay_begin;
  c.trace_replay_end = psx_dispatch_trace_replay_end;
  c.trace_abort = psx_dispatch_trace_abort;
  c.cycle_override_begin = psx_sched_cycle_override_begin;
  c.cycle_override_end = psx_sched_cycle_override_end;
  c.current_func = &psx_current_func;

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
  // The same variable that overlay_core points to above: shards and tier share one last store pc.
  a.last_store_pc = &psx_last_store_pc;
  a.mod_hook_call_target = mod_call_target;
  a.mod_hook_instruction_site = mod_instruction_site;
  a.load32_timed = psx_bus_load32_timed;
  a.load16_timed = psx_bus_load16_timed;
  a.load8_timed = psx_bus_load8_timed;
  a.load32_waited = psx_bus_load32_waited;
  attach_gte_slots();

  // From here on the direction turns: the console's tables receive the tier's functions. Only
  // these three members of the bus table are set; its others keep their values.
  psx_bus_links.overlay_bump_write_gen = overlay_native_bump_write_gen;
  psx_bus_links.overlay_check_self_modify = check_self_modify;
  psx_bus_links.overlay_age_candidates = overlay_native_invalidate_validations;

  // Filled by position and replaced as a whole, so the entries must follow the member order of
  // PsxCoreOverlayLinks. Two neighbours with the same signature could be swapped without a compile
  // error.
  psx_core_overlay_links = PsxCoreOverlayLinks{overlay_native_dispatch,
                                               overlay_native_try_call,
                                               overlay_native_has_candidate,
                                               overlay_native_armed,
                                               overlay_shadow_interrupt,
                                               overlay_shadow_on_unwind,
                                               overlay_shadow_abort,
                                               overlay_in_shadow_run,
                                               overlay_fp_log_wants,
                                               overlay_fp_capture_entry,
                                               overlay_fp_record,
                                               datashard_poison_thread,
                                               runtime_api};
  // Also filled by position: first the call made before a range is overwritten, then the one that
  // records the loaded block.
  psx_dma_capture_links = PsxDmaCaptureLinks{overlay_capture_preserve_outgoing, overlay_capture_note_load};
}
