// The netplay session front end on this side of the netplay interfaces:
// the texts of the reasons a match ends, the ending itself, the admission
// wait that runs every frame while a session is up, the presentation while
// the session stalls, the rollback catch-up presents, the BIOS agreement
// and seat-map checks, and the start-input diagnostics. Everything that
// touches the window, the pads or the process goes through the host hooks
// the application installs; without them the defaults use the process
// clock and exit, and present nothing.
#pragma once
#include <cstddef>
#include <cstdint>

struct PadReport;

// Events the admission wait acts on (bits of NetplayHostHooks::pump_events).
constexpr uint32_t kNetplayEventWindowClose = 1;
constexpr uint32_t kNetplayEventEscape = 2;

struct NetplayHostHooks {
  uint64_t (*now_ms)(void);
  void (*sleep_ms)(uint32_t ms);
  // Pumps the window's events (gamepads added or removed are re-opened);
  // drop_quit drops pending quit requests. Returns kNetplayEvent* bits.
  uint32_t (*pump_events)(int drop_quit);
  void (*update_gamepads)(void);
  // The guest is stopping (no stalled presents then).
  int (*guest_stopping)(void);
  // Re-presents the last frame: OpenGL holds the last image as movie
  // content, software redraws the last frame and the overlays.
  void (*present_last)(void);
  // The host refresh rate in Hz (0 unknown).
  double (*host_refresh_hz)(void);
  // A headless run of a title with fixed netplay settings.
  int (*fixed_settings_headless)(void);
  // The local pad sample of a pad slot: 1 with a source, else 0.
  int (*sample_local_pad)(int slot, PadReport* out);
  // The mod controller-presentation policy and pad transform, when active.
  void (*transform_local_pad)(PadReport* pad);
  // Lockstep turned vertical sync off: clear that and apply the swap
  // interval again (null when lockstep was never armed).
  void (*restore_swap_interval)(void);
  void (*shutdown_services)(void);
  void (*exit_process)(int status);
};

// Installs the host hooks (null entries keep the defaults; null restores
// all defaults). The record is copied.
void netplay_set_host_hooks(const NetplayHostHooks* hooks);

// The text of an end reason, or null (window close, Escape, unknown).
const char* netplay_end_reason_text(const char* reason);
// The exit status of an end reason: 0 when the player chose to leave
// (window close, Escape), 1 for every failure.
int netplay_end_exit_status(const char* reason);

extern "C" {
// Ends the session for a reason and leaves the program.
[[noreturn]] void netplay_end_session(const char* reason);
// The per-frame admission wait; returns at once without an active session.
void netplay_admit_frame(int pad_override);
// Re-presents the stalled frame, at most once per host refresh interval.
void netplay_present_stall_paced(void);
// Re-presents the last frame while a menu holds the guest.
void netplay_present_stall(void);
// Whether a rollback catch-up frame is presented live.
int rb_catchup_present_live(uint32_t frontier_remaining);
}

// The admission stall limit in ms (PSX_NET_ADMIT_STALL_MS, read once:
// 2000..600000, else 20000). Reset by netplay_session_reset.
uint32_t netplay_admit_stall_limit_ms(void);
// Intervals between stalled presents recorded with PSX_NETPLAY_TIMING (at
// most 128); returns the count and copies up to max of them.
int netplay_stall_present_intervals(uint32_t* out, int max);
// Forgets the session front end's state (tests, a new launch).
void netplay_session_reset(void);

// ---- BIOS agreement -------------------------------------------------------------
struct NetplayBiosRecord {
  int present;
  int has_open_bios;
  int has_usable_dump;
  uint32_t dump_crc;
};
enum class NetplayBiosVerdict { kCommonDump, kOpenBios, kFail };
// The model a BIOS image is known by ("BIOS %08x" for other images).
void netplay_bios_model_name(uint32_t crc, char* buf, size_t len);
// The verdict over the players' records; on kFail the reason is written.
NetplayBiosVerdict netplay_bios_agreement(const NetplayBiosRecord* players, int count, char* why, size_t len);
// "%08x".
void netplay_format_crc(uint32_t crc, char* buf, size_t len);
// Eight hexadecimal digits, surrounding blanks allowed: 1 parsed, else 0.
int netplay_parse_crc(const char* text, uint32_t* crc);
// The BIOS folder of the agreement: "openbios" or "scph1001".
const char* netplay_bios_folder(int open_bios);
// Checks a seat map: connection i holds session slot seat_of[i] (-1 none).
const char* netplay_seat_map_check(const int* seat_of, int connections, int session_slots);
