// The four interfaces to services this build does not contain: the
// rollback core (rb_), the netplay session (netplay_), the lobby client
// (lobby_) and the rewind core (rewind_). Each is a family of plain
// functions; the versions here answer as a single-player, offline run
// without rewind: no session is ever active, a start always fails, nothing
// is held or replayed. They never fail and never block. Their only state is
// the rewind title-blocked flag and the empty lobby mod plan.
#pragma once
#include <cstddef>
#include <cstdint>

#include "mods/mod_netplay.h"  // NetplayModPlan
#include "psx_runtime.h"

struct NetplayOptions;
struct PadReport;


extern "C" {
// ---- Rollback core ----------------------------------------------------------
void rb_service(void);
// 1 with *pc when the guest's outermost function returned and the core wants
// the run to go on there.
int32_t rb_resume_after_return(PsxCpuContext* ctx, uint32_t* pc);
// The run loop's name for rb_resume_after_return.
int32_t rb_run_restart_pc(PsxCpuContext* ctx, uint32_t* out_pc);
int32_t rb_catchup_hold(void);
int32_t rb_stall_present_wanted(void);
int32_t rb_present_gate_open(void);
int32_t rb_present_gate_busy(void);
uint32_t rb_boot_mismatch_pending(void);
int32_t rb_tip_hold_active(void);
// The resimulation wants the stalled frame shown again instead of this one.
int32_t rb_present_stall(void);
uint32_t rb_frontier_remaining(void);
uint32_t rb_catchup_target(void);
uint64_t rb_replayed_frames(void);
uint32_t rb_sticky_resume_pc(void);
// The dispatcher's name for rb_sticky_resume_pc.
uint32_t rb_safe_point_pc(void);

// ---- Netplay session -----------------------------------------------------------
// 0 when the session runs; any other value is a start-failure code.
int32_t netplay_start(const NetplayOptions* o);
int32_t netplay_active(void);
int netplay_resimulating(void);
int32_t netplay_is_host(void);
int32_t netplay_request_synced_save(int32_t slot);
int32_t netplay_request_synced_load(int32_t slot);
int32_t netplay_local_seat(void);
int32_t netplay_local_input_slot(void);
int32_t netplay_local_pad_slot(void);
uint32_t netplay_sim_tick(void);
const char* netplay_transport_name(void);
int32_t netplay_link_up(void);
void netplay_stall_info(char* text, size_t len, uint32_t* tick, int32_t* remote_lead);
void netplay_link_status_text(char* text, size_t len);
void netplay_describe_session(char* arch, size_t len, int32_t* max_players, int32_t* players);
uint32_t netplay_resolved_through(void);
int32_t netplay_rollback_active(void);
int32_t netplay_desync_detected(void);
int32_t netplay_wants_local_input(void);
void netplay_submit_local_input(const PadReport* pad);
int32_t netplay_frame_admitted(void);
int32_t netplay_peer_gone(void);
int32_t netplay_state_load_failed(void);
int32_t netplay_state_barrier_active(void);
int32_t netplay_pad_transform_suppressed(void);
int32_t netplay_local_view_busy(void);
// The split-screen rectangle of the local seat inside a display of w x h:
// 1 with it, 0 when the session draws no split.
int32_t netplay_split_rect(int32_t w, int32_t h, int32_t* x, int32_t* y, int32_t* rw, int32_t* rh);
int32_t netplay_local_view_query(void);
int32_t netplay_present_skip_count(void);
void netplay_bind_context(PsxCpuContext* ctx);
// The CD-ROM controller's "rb cd-cmd" trace lines are wanted.
int32_t netplay_cd_trace_enabled(void);
// The CD-ROM controller's name for netplay_cd_trace_enabled.
int netplay_rb_trace_enabled(void);
void netplay_safe_point(PsxCpuContext* ctx, uint32_t resume_pc);
void netplay_note_start(void);
void netplay_note_boot(void);
void netplay_admit_begin(void);
void netplay_admit_pump(void);
void netplay_note_local_pad_slot(int32_t slot);
void netplay_note_stall_present(void);
void netplay_note_render_pass(void);
void netplay_note_restage(void);
void netplay_note_present_skipped(void);
void netplay_host_frame_hook(void);
void netplay_shutdown(void);
int32_t netplay_admit_poll_ms(void);
// The mod plan the lobby agreed for a session (none here: plan_present 0).
NetplayModPlan* netplay_lobby_mod_plan(void);

// ---- Lobby -------------------------------------------------------------------------
void lobby_note_disc_verified(void);
void lobby_note_admit_stopped(void);
void lobby_pump(void);
int32_t lobby_shutdown(const void* arg);
void lobby_release(void);

// ---- Rewind ------------------------------------------------------------------------
void rewind_set_enabled(uint32_t on);
void rewind_set_depth(uint32_t depth);
void rewind_set_interval(uint32_t interval);
void rewind_set_identity(uint32_t bios_id, uint32_t entry_pc);
// Stores the running title's rewind block (cleared at start-up); returns it.
int32_t rewind_set_title_blocked(int32_t flag);
int32_t rewind_title_blocked(void);
int32_t rewind_enabled(void);
int32_t rewind_snapshot_count(void);
int32_t rewind_overlay_open(void);
int32_t rewind_overlay_visible(void);
int32_t rewind_open_overlay(void);
int32_t rewind_overlay_image(uint32_t** pixels, int32_t* w, int32_t* h);
void rewind_overlay_slide(float out[4]);
void rewind_overlay_tick(uint32_t now_ms);
void rewind_frame_hook(void);
void rewind_safe_point(PsxCpuContext* ctx, uint32_t resume_pc);
void rewind_hotkey_buttons(uint32_t flags);
// A short on-screen message for ms milliseconds (no rewind overlay here: the
// message goes nowhere).
void rewind_osd_toast(const char* text, uint32_t ms);
void rewind_osd_status_text(const char* text);
// The overlay's pad and key input (no overlay here: ignored).
void rewind_overlay_input(int left, int right, int confirm, int cancel);
void rewind_shutdown(void);

}

// A session transport plugged in behind the netplay functions above (tests
// use a fake one). Null entries keep the offline answers; with no transport
// installed every function answers as a single-player, offline run.
struct NetplayTransport {
  int32_t (*start)(const NetplayOptions* o);
  int32_t (*active)(void);
  int32_t (*link_up)(void);
  void (*stall_info)(char* text, size_t len, uint32_t* tick, int32_t* remote_lead);
  void (*link_status_text)(char* text, size_t len);
  uint32_t (*sim_tick)(void);
  int32_t (*desync_detected)(void);
  // The tick and the two input digests of a detected input desync.
  void (*desync_info)(uint32_t* tick, uint32_t* local, uint32_t* remote);
  int32_t (*wants_local_input)(void);
  void (*submit_local_input)(const PadReport* pad);
  int32_t (*frame_admitted)(void);
  int32_t (*peer_gone)(void);
  int32_t (*state_load_failed)(void);
  int32_t (*state_barrier_active)(void);
  uint32_t (*boot_mismatch_pending)(void);
  int32_t (*local_seat)(void);
  void (*shutdown)(void);
  // A rollback re-simulation runs; how many frames it has left; whether it
  // wants the stalled frame shown again.
  int32_t (*resimulating)(void);
  uint32_t (*frontier_remaining)(void);
  int32_t (*present_stall)(void);
  int32_t (*split_rect)(int32_t w, int32_t h, int32_t* x, int32_t* y, int32_t* rw, int32_t* rh);
};
// Installs a transport (null: none). The pointer must outlive its use.
void netplay_set_transport(const NetplayTransport* transport);
void netplay_desync_info(uint32_t* tick, uint32_t* local, uint32_t* remote);

// Test hook: receives every toast (text, milliseconds); null removes it.
using OsdToastObserver = void (*)(const char* text, uint32_t ms);
void rewind_osd_set_toast_observer(OsdToastObserver observer);
// Where the notices are drawn: the front end's on-screen text (toasts and
// the status line, null text clearing it). Either may be null.
struct OsdDisplay {
  void (*toast)(const char* text, uint32_t ms);
  void (*status)(const char* text);
};
void rewind_osd_set_display(const OsdDisplay* display);
