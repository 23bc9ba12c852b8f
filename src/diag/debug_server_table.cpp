// The debug command table: every command name in table order. Handlers
// are registered from above (the application at launch, modules at their
// init); a name still without one answers "command not available in this
// build".
#include <atomic>
#include <cstring>

#include "diag/debug_server.h"
#include "diag/debug_server_internal.h"

namespace {

// The position of a name here is also its slot in g_table. Slots are found by searching for the
// name at run time, so names can be inserted or moved without renumbering anything. Registration
// and lookup compare against these exact spellings, so a renamed command must be renamed where it
// is registered too.
constexpr const char* kNames[] = {
    "phase_profile", "starv_ring", "data_shards", "vsync_query_hle", "warm_cd_route", "phase_hot", "gcp_ring",
    "idle_skip", "lockstep", "lockstep_func", "ping", "xlate", "parity_dump", "parity_ctl", "devtrace_dump",
    "devtrace_ctl", "latency", "vk_perf", "game_options", "stack_profile", "xprobe", "xprobe_arm",
    "xprobe_watch", "ce_profile", "frame", "frame_fingerprint", "record_frame", "record_frame_dump",
    "record_reads_dump", "get_registers", "read_ram", "dump_ram", "write_ram", "gpu_state", "geom_correction",
    "pgxp", "pgxp_tri_ring", "pgxp_store_ring", "pgxp_shadow", "host_profile", "pgxp_miss_ring",
    "ws_aspect_cone_site", "ws_margin", "ws_hud_mode", "ws_tag_stats", "mod_counters", "host_launch_timings",
    "resident_status", "netplay_status", "resident_events", "capture_mark", "present_image_ring_stats",
    "render_thread", "frame_gen", "present_image_ring_get", "kernel_bless", "ws_aspect", "display_aspect",
    "window_size", "ws_nw", "debug_key", "scanline", "ws_backdrop_ring", "ws_ui_groups", "ws_backdrop_margin",
    "ws_backdrop_stretch", "ws_dbg_stretch", "ws_far_threshold", "ws_dome", "ws_dome_probe", "ws_census",
    "mmx6_freshfix", "mem_words", "vram_peek", "gl_coh_ring", "gl_present_ring", "present_ring",
    "gpu_timeline", "nclip_stats", "frame_perf", "batch_sites", "post_aa", "fmv_chroma", "texture_lod",
    "accurate_blending", "texture_filter", "bloom", "dithering", "gl_ws_ablate", "gl_interp",
    "render_pass_stats", "openxr_stats", "openxr_views", "openxr_control", "openxr_input", "openxr_hands",
    "stereo_stats", "stereo_dump", "render_pass_dump", "render_pass_refuse", "gl_wide_fast",
    "gl_texwin_batch", "synth_recurse", "gl_fbo_peek", "gl_vram_diff", "irq_state", "vblank_rate",
    "cycles_to_next_event", "timers_state", "cdrom_state", "cdrom_sector_dump", "cdrom_sector_history",
    "cdrom_sector_history_clear", "cdrom_command_history", "cdrom_command_history_clear", "cdrom_trace_dump",
    "cdrom_trace_clear", "dma_state", "dma_trace_dump", "dma_trace_clear", "dma_cdrom_history", "sio_state",
    "mc_status", "spu_status", "spu_voices", "spu_ram", "spu_events", "spu_events_reset", "audio_stats",
    "audio_wav", "audio_events", "card_buffer_dump", "sio_arm_audit", "sio_burst_stats", "pace_state",
    "chain_trace", "sio_trace", "sio_trace_window", "sio_pc_trace", "sio_pc_window", "sio_ctrl_reg_trace",
    "sio_ctrl_reg_window", "sio_ctrl_reg_clear", "restore_trace", "restore_trace_window",
    "restore_trace_clear", "thread_trace", "thread_trace_clear", "thread_ctx_ring", "sreg_trace_dump",
    "sreg_trace_find", "sreg_trace_stats", "sreg_trace_clear", "probe_trace", "probe_clear",
    "dirty_ram_stats", "dirty_ram_unsupported", "dirty_block_log", "dirty_flow_log", "dirty_insn_log",
    "dirty_insn_dump_file", "dirty_block_dump_file", "fntrace_arm", "fntrace_arm_clear", "fntrace_armed",
    "fntrace_clear", "fntrace_dump", "unknown_dispatch_log", "bioscall_dump", "guest_tty_dump", "bios_info",
    "hle_dump", "card_trace_dump", "card_txn_dump", "card_read_summary", "card_read_summary_reset",
    "card_data_writes", "card_data_writes_reset", "sio_irq_dump", "sio_irq_window", "evcb_snapshot",
    "evcb_walk_dump", "evcb_walk_stats", "imask_trace", "card_handoff", "watch", "unwatch", "wtrace_arm",
    "wtrace_disarm", "wtrace_disarm_all", "wtrace_reset", "wtrace_ranges", "wtrace_dump", "cdrom_timing_dump",
    "wtrace_stats", "wtrace_boot_dump", "wtrace_boot_summary", "wtrace_boot_stats", "wtrace_boot_reset",
    "wtrace_all_dump", "wtrace_all_stats", "wtrace_all_reset", "wtrace_trans_dump", "wtrace_trans_stats",
    "wtrace_trans_reset", "call_focus_dump", "call_focus_stats", "call_focus_reset", "wtrace_range",
    "wtrace_add", "wtrace_del", "wtrace_clear", "freeze_check", "d44_ring", "irqctx_ring", "irq_exc_stats",
    "dma_hold_stats", "dma_hold_ring", "sp_ring", "disp_ring", "cyc_watch", "cyc_watch_dump",
    "cyc_watch_clear", "pc_probe_arm", "pc_probe_dump", "pc_probe_clear", "mmio_dump", "mmio_clear",
    "capture_freeze", "rtrace_dump", "rtrace_clear", "rtrace_arm", "rtrace_ranges", "rtrace_stats",
    "gp1_dump", "mdec_state", "mdec_trace", "fmv_state", "mdec_trace_clear", "set_input", "press",
    "pad_status", "rewind_status", "clear_input", "input_route_clear", "input_route_append",
    "input_route_start", "input_route_stop", "input_route_status", "savestate", "savestate_status",
    "snapshot_status", "turbo", "turbo_state", "pause", "continue", "step", "run_to_frame",
    "dirty_break_range", "dirty_break_clear", "dirty_break_state", "history", "get_frame", "frame_range",
    "frame_timeseries", "first_failure", "read_frame_ram", "set_snapshot", "get_snapshots", "screenshot",
    "screenshot_file", "screenshot_hires", "present_shot", "present_shot_seq", "host_osd_shot",
    "display_ring_get", "display_ring_aux", "display_ring_stats", "dump_buffer", "wide_full", "video_info",
    "hd_textures", "dynres", "dynres_force", "dynres_check", "screenshot_wide_hires", "wide_shot",
    "gpu_opcodes", "gpu_ring_stats", "gpu_frame_dump", "a0_history", "c0_history", "capture_quads",
    "get_quads", "gte_state", "gte_ring_dump", "gte_intpl_dump", "gte_frame_stats", "gte_latch_dump", "quit",
    "dispatch_stats", "segment_misses", "dispatch_check", "dispatch_tail", "card_mgr_trace", "card_mgr_clear",
    "fn_filter", "fn_disable", "fn_clear", "fn_stats", "fn_entry_dump", "fn_entry_tail", "fn_exit_dump",
    "overlay_dump", "cd_read_log", "disc_select", "cd_reinsert", "overlay_loader_status",
    "overlay_candidates", "overlay_static_entries", "overlay_native_ring", "overlay_irq_suppress_on",
    "overlay_irq_suppress_off", "overlay_irq_ratelimit", "overlay_native_event_granularity",
    "event_ring_dump", "event_ring_tail", "event_ring_clear", "overlay_diff_on", "overlay_diff_off",
    "overlay_shadow_dump", "overlay_shadow_detail", "overlay_fp_dump", "dirty_insn_gate", "insn_freeze",
    "insn_freeze_status", "insn_freeze_target", "s3_smear_watch", "callret_watch", "insn_freeze_snapshot",
    "ra_load_watch", "overlay_native_on", "overlay_native_off", "overlay_native_block", "overlay_cps_probe",
    "overlay_capture_dump", "cdrom_instant_rate", "cd_overwrite", "cdrom_bursts", "cdrom_timing",
    "turbo_loads", "turbo_audio_sink", "load_transitions", "autocompile_status", "autocompile_run",
    "overlay_rescan", "spu_host_voice",
};
constexpr size_t kCount = sizeof kNames / sizeof kNames[0];
// Catches a lost or stray entry: a forgotten comma would join two neighbouring literals into one
// name, the count would drop to 356 and the build would stop here. Adding or removing a command on
// purpose means changing this number as well.
static_assert(kCount == 357);

// Four handlers answer under a second name that stands later in the table.
constexpr const char* kAliases[][2] = {
    {"read_ram", "dump_ram"}, {"wtrace_arm", "wtrace_add"}, {"wtrace_disarm", "wtrace_del"},
    {"wtrace_reset", "wtrace_clear"}};

// One slot more than there are names, for the null entry that ends the table. Slot i belongs to
// kNames[i], and after the build only the handlers change.
DebugCommand g_table[kCount + 1];
// Constant-initialised, so even a registration made from another file's static constructor finds
// it false and builds the table first.
bool g_table_ready = false;

// Fills the table on the first call and does nothing afterwards. The early return matters: a
// second fill would put nullptr over the handlers registered since.
void build_table() {
  if (g_table_ready) return;
  for (size_t i = 0; i < kCount; ++i) g_table[i] = {kNames[i], nullptr};
  // Lets a caller walk the table without knowing the count, by stopping at the null name.
  g_table[kCount] = {nullptr, nullptr};
  g_table_ready = true;
}

// Exact, case-sensitive linear search. The first match wins, so a name entered twice would leave
// its second slot unreachable. The name must not be null, because strcmp reads it.
int index_of(const char* name) {
  for (size_t i = 0; i < kCount; ++i)
    if (std::strcmp(kNames[i], name) == 0) return static_cast<int>(i);
  return -1;
}

}  // namespace

// Hands out the live table, not a copy: handlers registered later show up through the same
// pointer, which stays valid for the life of the program.
const DebugCommand* debug_server_commands(void) {
  build_table();
  return g_table;
}

// Leaves out the closing null entry, so the valid indices run from 0 to 356.
size_t debug_server_command_count(void) { return kCount; }

// Stores the handler in the slot of the name and, for the first name of an alias pair, in the
// second name's slot too. Registering again replaces the earlier handler; a null handler empties
// the slot and still returns true. False means a null or unknown name, and then no handler
// changes.
bool debug_server_register(const char* name, DebugCommandHandler handler) {
  // Has to come before the store below: building the table afterwards would wipe the new handler.
  build_table();
  if (!name) return false;
  const int i = index_of(name);
  if (i < 0) return false;
  // The emulation thread may be polling: publish the pointer whole.
  std::atomic_ref<DebugCommandHandler>(g_table[i].handler).store(handler, std::memory_order_release);
  // The copy runs one way: registering read_ram also fills dump_ram, but registering dump_ram
  // leaves read_ram alone. A separate handler for dump_ram must therefore be registered after
  // read_ram, or it is overwritten. The second name's index is used without a check, so each
  // second name in kAliases must also stand in kNames.
  for (const auto& a : kAliases)
    if (std::strcmp(a[0], name) == 0)
      std::atomic_ref<DebugCommandHandler>(g_table[index_of(a[1])].handler).store(handler, std::memory_order_release);
  return true;
}

// A null result has two meanings, which known tells apart: "ping" before its registration gives
// null with known true, while a misspelt "pingg" gives null with known false.
DebugCommandHandler debug_server_find(const char* name, bool* known) {
  build_table();
  const int i = index_of(name);
  *known = i >= 0;
  // The acquire load pairs with the release store in debug_server_register, so a thread that sees
  // the new pointer also sees what the registering thread wrote before publishing it.
  return i < 0 ? nullptr : std::atomic_ref<DebugCommandHandler>(g_table[i].handler).load(std::memory_order_acquire);
}
