/*
 * Answers the rollback, netplay, lobby and rewind calls of the rest of the program. Calls that a
 * session transport can serve look up its entry in g_transport each time and fall back to an
 * offline answer when there is no transport or no such entry; the others return constants or do
 * nothing, whatever is installed. On-screen notices go to a separately installed observer and
 * display. The setters at the end fill these shared globals, and a change takes effect from the
 * next call, even for callers that hold these functions' addresses.
 */
#include "state/netplay_interfaces.h"

#include <cstdio>
#include <cstdlib>
#include <type_traits>

namespace {
// Kept as exactly 0 or 1, since the setter normalises whatever it is given.
int32_t g_rewind_title_blocked = 0;
NetplayModPlan g_mod_plan{};
OsdToastObserver g_toast_observer = nullptr;
OsdDisplay g_osd_display{};
// Borrowed, not copied: the table is read again on every call, so it has to stay alive until
// another one or null is installed.
const NetplayTransport* g_transport = nullptr;

// The installed transport's entry, or null.
template <typename F>
F via(F NetplayTransport::*entry) {
  // The entry is a pointer to a data member that itself holds a function pointer, so a null result
  // means either no transport or an entry left null. Callers treat both alike.
  return g_transport ? g_transport->*entry : nullptr;
}

// The installed transport's answer, or fallback without one.
template <typename R, typename... P, typename... A>
R ask(R (*NetplayTransport::*entry)(P...), std::type_identity_t<R> fallback, A... args) {
  // type_identity_t keeps the fallback out of template deduction, so R comes from the entry alone
  // and a plain 0 or -1 converts to it. Without it, a literal 0 (int) would clash with an entry
  // returning uint32_t.
  const auto f = via(entry);
  return f ? f(args...) : fallback;
}

void put_text(char* out, size_t len, const char* text) {
  // snprintf cuts the text to len - 1 characters and still terminates it: "off" with len 3 gives
  // "of". A null buffer or zero length writes nothing.
  if (out && len) std::snprintf(out, len, "%s", text);
}
}  // namespace

extern "C" {
// ---- Rollback core ----------------------------------------------------------
void rb_service(void) {}
// Leaves the pc output unwritten, so it holds nothing usable after the 0 result.
int32_t rb_resume_after_return(PsxCpuContext*, uint32_t*) { return 0; }
int32_t rb_run_restart_pc(PsxCpuContext* ctx, uint32_t* out_pc) { return rb_resume_after_return(ctx, out_pc); }
int32_t rb_catchup_hold(void) { return 0; }
int32_t rb_stall_present_wanted(void) { return 0; }
int32_t rb_present_gate_open(void) { return 0; }
int32_t rb_present_gate_busy(void) { return 0; }
uint32_t rb_boot_mismatch_pending(void) {
  return ask(&NetplayTransport::boot_mismatch_pending, 0);
}
int32_t rb_tip_hold_active(void) { return 0; }
int32_t rb_present_stall(void) {
  return ask(&NetplayTransport::present_stall, 0);
}
uint32_t rb_frontier_remaining(void) {
  return ask(&NetplayTransport::frontier_remaining, 0);
}
uint32_t rb_catchup_target(void) { return 0; }
uint64_t rb_replayed_frames(void) { return 0; }
uint32_t rb_sticky_resume_pc(void) { return 0; }
uint32_t rb_safe_point_pc(void) { return rb_sticky_resume_pc(); }

// ---- Netplay session -----------------------------------------------------------
int32_t netplay_start(const NetplayOptions* o) {
  // The fallback has to be nonzero, because 0 would tell the caller that a session runs.
  return ask(&NetplayTransport::start, -1, o);
}
int32_t netplay_active(void) {
  return ask(&NetplayTransport::active, 0);
}
int netplay_resimulating(void) {
  return ask(&NetplayTransport::resimulating, 0);
}
int32_t netplay_is_host(void) { return 0; }
int32_t netplay_request_synced_save(int32_t) { return 0; }
int32_t netplay_request_synced_load(int32_t) { return 0; }
int32_t netplay_local_seat(void) {
  return ask(&NetplayTransport::local_seat, -1);
}
int32_t netplay_local_input_slot(void) { return 0; }
int32_t netplay_local_pad_slot(void) { return -1; }
uint32_t netplay_sim_tick(void) {
  return ask(&NetplayTransport::sim_tick, 0);
}
const char* netplay_transport_name(void) { return "none"; }
int32_t netplay_link_up(void) {
  return ask(&NetplayTransport::link_up, 0);
}
void netplay_stall_info(char* text, size_t len, uint32_t* tick, int32_t* remote_lead) {
  // With an entry present the pointers are passed on as they came; the null checks below cover
  // only the offline answer.
  if (auto f = via(&NetplayTransport::stall_info)) return f(text, len, tick, remote_lead);
  put_text(text, len, "off");
  if (tick) *tick = 0;
  if (remote_lead) *remote_lead = 0;
}
void netplay_link_status_text(char* text, size_t len) {
  if (auto f = via(&NetplayTransport::link_status_text)) return f(text, len);
  put_text(text, len, "off");
}
void netplay_describe_session(char* arch, size_t len, int32_t* max_players, int32_t* players) {
  put_text(arch, len, "off");
  if (max_players) *max_players = 0;
  if (players) *players = 0;
}
uint32_t netplay_resolved_through(void) { return 0; }
int32_t netplay_rollback_active(void) { return 0; }
int32_t netplay_desync_detected(void) {
  return ask(&NetplayTransport::desync_detected, 0);
}
int32_t netplay_wants_local_input(void) {
  return ask(&NetplayTransport::wants_local_input, 0);
}
void netplay_submit_local_input(const PadReport* pad) {
  if (auto f = via(&NetplayTransport::submit_local_input)) f(pad);
}
int32_t netplay_frame_admitted(void) {
  // The one fallback here that is 1: offline, each frame counts as admitted, so a caller waiting
  // for admission is not held up.
  return ask(&NetplayTransport::frame_admitted, 1);
}
int32_t netplay_peer_gone(void) {
  return ask(&NetplayTransport::peer_gone, 0);
}
int32_t netplay_state_load_failed(void) {
  return ask(&NetplayTransport::state_load_failed, 0);
}
int32_t netplay_state_barrier_active(void) {
  return ask(&NetplayTransport::state_barrier_active, 0);
}
int32_t netplay_pad_transform_suppressed(void) { return 0; }
int32_t netplay_local_view_busy(void) { return 0; }
int32_t netplay_split_rect(int32_t w, int32_t h, int32_t* x, int32_t* y, int32_t* rw, int32_t* rh) {
  // The fallback leaves the four rectangle outputs untouched, so they may be read only after a
  // nonzero result.
  return ask(&NetplayTransport::split_rect, 0, w, h, x, y, rw, rh);
}
int32_t netplay_local_view_query(void) { return 0; }
int32_t netplay_present_skip_count(void) { return 0; }
void netplay_bind_context(PsxCpuContext*) {}
int32_t netplay_cd_trace_enabled(void) { return 0; }
int netplay_rb_trace_enabled(void) { return netplay_cd_trace_enabled(); }
void netplay_safe_point(PsxCpuContext*, uint32_t) {}
void netplay_note_start(void) {}
void netplay_note_boot(void) {}
void netplay_admit_begin(void) {}
void netplay_admit_pump(void) {}
void netplay_note_local_pad_slot(int32_t) {}
void netplay_note_stall_present(void) {}
void netplay_note_render_pass(void) {}
void netplay_note_restage(void) {}
void netplay_note_present_skipped(void) {}
void netplay_host_frame_hook(void) {}
void netplay_shutdown(void) {
  // The transport stays installed after this, and later queries still reach it until
  // netplay_set_transport changes it.
  if (auto f = via(&NetplayTransport::shutdown)) f();
}
int32_t netplay_admit_poll_ms(void) { return 1500; }
// Hands out the shared plan itself, so anything written through the pointer is seen by later
// callers.
NetplayModPlan* netplay_lobby_mod_plan(void) { return &g_mod_plan; }

// ---- Lobby -------------------------------------------------------------------------
void lobby_note_disc_verified(void) {}
void lobby_note_admit_stopped(void) {}
void lobby_pump(void) {}
int32_t lobby_shutdown(const void*) { return -1; }
void lobby_release(void) {}

// ---- Rewind ------------------------------------------------------------------------
void rewind_set_enabled(uint32_t) {}
void rewind_set_depth(uint32_t) {}
void rewind_set_interval(uint32_t) {}
void rewind_set_identity(uint32_t, uint32_t) {}
// Stores and returns the normalised flag: 5 becomes 1.
int32_t rewind_set_title_blocked(int32_t flag) { return g_rewind_title_blocked = flag ? 1 : 0; }
int32_t rewind_title_blocked(void) { return g_rewind_title_blocked; }
int32_t rewind_enabled(void) { return 0; }
int32_t rewind_snapshot_count(void) { return 0; }
int32_t rewind_overlay_open(void) { return 0; }
int32_t rewind_overlay_visible(void) { return 0; }
int32_t rewind_open_overlay(void) { return 0; }
int32_t rewind_overlay_image(uint32_t** pixels, int32_t* w, int32_t* h) {
  if (pixels) *pixels = nullptr;
  if (w) *w = 0;
  if (h) *h = 0;
  return 0;
}
void rewind_overlay_slide(float out[4]) {
  if (out) out[0] = out[1] = out[2] = out[3] = 0.0f;
}
void rewind_overlay_tick(uint32_t) {}
void rewind_frame_hook(void) {}
void rewind_safe_point(PsxCpuContext*, uint32_t) {}
void rewind_hotkey_buttons(uint32_t) {}
void rewind_osd_toast(const char* text, uint32_t ms) {
  // Observer and display are independent, and both get the message when both are set. Null text
  // becomes an empty string for either.
  if (g_toast_observer) g_toast_observer(text ? text : "", ms);
  if (g_osd_display.toast) g_osd_display.toast(text ? text : "", ms);
}
void rewind_osd_status_text(const char* text) {
  // Null is passed through here, unlike for toasts, because it is what clears the status line.
  if (g_osd_display.status) g_osd_display.status(text);
}
void rewind_overlay_input(int, int, int, int) {}
void rewind_shutdown(void) {}

}

void rewind_osd_set_toast_observer(OsdToastObserver observer) { g_toast_observer = observer; }
// The struct is copied, so the caller's may go away afterwards; null resets both callbacks.
void rewind_osd_set_display(const OsdDisplay* display) { g_osd_display = display ? *display : OsdDisplay{}; }
void netplay_set_transport(const NetplayTransport* transport) { g_transport = transport; }
void netplay_desync_info(uint32_t* tick, uint32_t* local, uint32_t* remote) {
  // Zeroed before the transport is asked, so outputs its entry does not write still read as 0.
  if (tick) *tick = 0;
  if (local) *local = 0;
  if (remote) *remote = 0;
  if (auto f = via(&NetplayTransport::desync_info)) f(tick, local, remote);
}
