/*
 * Holds the game at a frame boundary until the netplay exchange admits the next frame, and ends
 * the program with a reason when that cannot happen. Each pass of the wait pumps the exchange,
 * tests the end conditions, submits local input and, while still blocked, handles window events
 * and shows the last picture again. Window, pad, clock and exit go through a replaceable hook
 * table, while timing and one-time settings live in one shared session object. Separate stateless
 * helpers compare the players' BIOS images, parse checksums and check seat maps.
 */
#include "state/netplay_session.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "diag/diag.h"
#include "mods/mod_input.h"
#include "mods/mod_netplay.h"
#include "state/netplay_interfaces.h"
#include "state/pad_session_services.h"

namespace {

// A steady clock does not jump when the system time is changed, so the differences taken from it
// for timeouts stay valid.
uint64_t default_now_ms() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}
void default_sleep_ms(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
void default_exit(int status) { std::exit(status); }

// Entries are matched by position, so a hook added to the struct needs its place here too. Clock,
// sleep and exit have real functions and are called without a null test; the null ones are tested
// before each call.
const NetplayHostHooks kDefaults = {default_now_ms, default_sleep_ms, nullptr, nullptr, nullptr, nullptr,
                                    nullptr,        nullptr,          nullptr, nullptr, nullptr, nullptr,
                                    default_exit};

NetplayHostHooks g_hooks = kDefaults;

// The *_read and have_* members tell "not yet" apart from a stored 0, so a first present or an
// unread setting is not mistaken for a real value.
struct Session {
  int stall_limit_read = 0;
  uint32_t stall_limit_ms = 20000;
  int timing_read = 0;
  int timing = 0;
  uint64_t last_stall_present = 0;
  int have_stall_present = 0;
  uint32_t intervals[128] = {};
  int interval_count = 0;
  uint64_t last_live_present = 0;
  int have_live_present = 0;
  uint32_t last_catchup_log_tick = 0;
  int have_catchup_log = 0;
  uint64_t admit_wait_ms_total = 0;
};
Session s;

// The environment is read on the first call and the answer kept until netplay_session_reset.
// Unset, empty or starting with 0 means off.
bool timing_on() {
  if (!s.timing_read) {
    s.timing_read = 1;
    const char* v = std::getenv("PSX_NETPLAY_TIMING");
    s.timing = v && *v && v[0] != '0';
  }
  return s.timing;
}

void present_stalled(bool paced) {
  // Noted before the pacing test, so calls that end up presenting nothing are reported as well.
  netplay_note_stall_present();
  const uint64_t now = g_hooks.now_ms();
  if (paced && s.have_stall_present) {
    const double hz = g_hooks.host_refresh_hz ? g_hooks.host_refresh_hz() : 0.0;
    // 60 Hz gives 16.67, rounded to 17 ms. 144 Hz gives 7, raised to 8, and 24 Hz gives 42,
    // lowered to 33. An unknown rate uses 17.
    long interval = hz > 0.0 ? std::lround(1000.0 / hz) : 17;
    if (interval < 8) interval = 8;
    if (interval > 33) interval = 33;
    if (now - s.last_stall_present < static_cast<uint64_t>(interval)) return;
  }
  // Recording stops once 128 intervals are stored, so the array keeps the earliest ones. The first
  // present has no predecessor and records nothing.
  if (timing_on() && s.have_stall_present && s.interval_count < 128)
    s.intervals[s.interval_count++] = static_cast<uint32_t>(now - s.last_stall_present);
  // Unpaced presents update this time too, so a paced one that follows soon after waits out its
  // interval.
  s.last_stall_present = now;
  s.have_stall_present = 1;
  if (g_hooks.present_last) g_hooks.present_last();
}

// The local pad report handed to the exchange.
PadReport local_report(int pad_override) {
  PadReport pad{};
  pad.analog[0] = pad.analog[1] = pad.analog[2] = pad.analog[3] = 0x80;
  // Buttons are active low: a set bit is a released button, so 0xFFFF means nothing is pressed,
  // and 0x80 centres the sticks.
  pad.buttons = 0xFFFF;
  pad.valid = 1;
  // An override replaces the buttons outright and skips sampling and the transform. For example
  // 0xFFF7 has bit 0x0008 clear, which is Start held down.
  if (pad_override >= 0) {
    pad.buttons = static_cast<uint16_t>(pad_override);
    return pad;
  }
  if (g_hooks.fixed_settings_headless && g_hooks.fixed_settings_headless()) return pad;
  if (g_hooks.sample_local_pad) {
    int seat = netplay_local_seat();
    // The sampler is asked about slots 0 and 1 alone, so other seats fall back to 0. If that slot
    // has no source, seat ^ 1 tries the other one, so a player in seat 1 can use the pad in slot
    // 0.
    if (seat < 0 || seat > 1) seat = 0;
    if (!g_hooks.sample_local_pad(seat, &pad)) g_hooks.sample_local_pad(seat ^ 1, &pad);
    pad.valid = 1;
  }
  if (g_hooks.transform_local_pad) g_hooks.transform_local_pad(&pad);
  if (netplay_start_bisect_spin_enabled()) {
    // The wait sees one Start value, so it fills all four stage columns of the trace line.
    const uint32_t start = (pad.buttons & 0x0008) ? 0 : 1;
    netplay_start_bisect_log_path("online", "spin", netplay_sim_tick(), start, start, start, start, 0,
                                  rb_tip_hold_active(), netplay_resimulating());
  }
  return pad;
}

// Tied to scope so that the watchdog resumes when the admission wait returns. It is suspended
// because a long wait for the other player is expected there.
struct WatchdogHold {
  WatchdogHold() { crash_watchdog_suspend(1); }
  ~WatchdogHold() { crash_watchdog_suspend(0); }
};

}  // namespace

void netplay_set_host_hooks(const NetplayHostHooks* hooks) {
  // Starts from the defaults each time, so a hook from an earlier installation does not linger
  // when the new table leaves it null.
  g_hooks = kDefaults;
  if (!hooks) return;
  // Generic because the hooks have different function pointer types.
  auto take = [](auto& dst, auto src) {
    if (src) dst = src;
  };
  take(g_hooks.now_ms, hooks->now_ms);
  take(g_hooks.sleep_ms, hooks->sleep_ms);
  take(g_hooks.pump_events, hooks->pump_events);
  take(g_hooks.update_gamepads, hooks->update_gamepads);
  take(g_hooks.guest_stopping, hooks->guest_stopping);
  take(g_hooks.present_last, hooks->present_last);
  take(g_hooks.host_refresh_hz, hooks->host_refresh_hz);
  take(g_hooks.fixed_settings_headless, hooks->fixed_settings_headless);
  take(g_hooks.sample_local_pad, hooks->sample_local_pad);
  take(g_hooks.transform_local_pad, hooks->transform_local_pad);
  take(g_hooks.restore_swap_interval, hooks->restore_swap_interval);
  take(g_hooks.shutdown_services, hooks->shutdown_services);
  take(g_hooks.exit_process, hooks->exit_process);
}

// Also clears the read flags, so both environment settings are looked up again on next use.
// Installed hooks are kept.
void netplay_session_reset(void) { s = Session{}; }

const char* netplay_end_reason_text(const char* reason) {
  static const struct {
    const char* reason;
    const char* text;
  } kTexts[] = {
      {"netplay_boot_mismatch",
       "The match ended: the players' consoles started differently (different BIOS image or boot settings)."},
      {"netplay_peer_disconnect", "The match ended: the other player left or stopped responding."},
      {"netplay_load_failed", "The match ended: a player could not load the shared save state."},
      {"netplay_load_stall", "The match ended: loading the shared save state timed out."},
      {"netplay_link_stall", "The match ended: could not connect to the other player in time."},
      {"netplay_admit_stall", "The match ended: the players' games stopped running in step."},
  };
  if (!reason) return nullptr;
  for (const auto& t : kTexts)
    if (!std::strcmp(reason, t.reason)) return t.text;
  return nullptr;
}

int netplay_end_exit_status(const char* reason) {
  // The player leaving is a normal end; every other reason is a failure the
  // caller of the program should see.
  if (reason && (!std::strcmp(reason, "sdl_window_close") || !std::strcmp(reason, "netplay_barrier_escape") ||
                 !std::strcmp(reason, "netplay_escape")))
    return 0;
  return 1;
}

extern "C" {

void netplay_end_session(const char* reason) {
  if (!reason) reason = "";
  // A mismatch in boot state can show up as a lost peer, so while one is pending the player is
  // told the more exact cause.
  if (!std::strcmp(reason, "netplay_peer_disconnect") && rb_boot_mismatch_pending()) reason = "netplay_boot_mismatch";
  const char* text = netplay_end_reason_text(reason);
  crash_set_exit_origin(reason);
  if (g_hooks.restore_swap_interval) g_hooks.restore_swap_interval();
  // The order matters here: the session is closed before the local mod plan returns, and the text
  // is flushed before services shut down and the process ends.
  netplay_shutdown();
  mod_netplay_restore_local_plan();
  if (text) std::printf("tarnwheel: %s\n", text);
  std::fflush(stdout);
  if (g_hooks.shutdown_services) g_hooks.shutdown_services();
  const int status = netplay_end_exit_status(reason);
  g_hooks.exit_process(status);
  // Keeps the promise not to return even when an installed exit hook does return; callers carry on
  // without a break or return after this call.
  std::exit(status);
}

void netplay_admit_frame(int pad_override) {
  if (!netplay_active()) return;
  // Passing 1 drops quit requests that were already pending; those arriving during the wait are
  // handled by the call inside the loop.
  if (g_hooks.pump_events) g_hooks.pump_events(1);
  WatchdogHold hold;
  // Loads the limit up front because the loop reads s.stall_limit_ms directly.
  if (!s.stall_limit_read) netplay_admit_stall_limit_ms();
  const uint64_t t0 = g_hooks.now_ms();
  uint64_t t1 = t0;          // since when the wait stands still
  uint32_t still_tick = 0;   // the tick it stands still at
  int have_still = 0;
  uint64_t next_wait_line = t0 + 2000;
  int desync_reported = 0;
  netplay_admit_begin();
  for (;;) {
    netplay_admit_pump();
    const uint64_t now = g_hooks.now_ms();
    const int link = netplay_link_up() ? 1 : 0;
    char stall[96] = "";
    uint32_t tick = 0;
    int32_t lead = 0;
    if (link) {
      netplay_stall_info(stall, sizeof stall, &tick, &lead);
      // The standstill clock restarts whenever the tick changes. If tick 100 is first seen at 5000
      // ms and is still current at 25000 ms, the default limit of 20000 is reached.
      if (!have_still || tick != still_tick) {
        have_still = 1;
        still_tick = tick;
        t1 = now;
      }
    } else {
      tick = netplay_sim_tick();
    }
    const char* stall_text = stall[0] ? stall : "?";

    if (netplay_peer_gone()) netplay_end_session("netplay_peer_disconnect");
    // The mismatch has to be held for 3000 ms before it ends the match here, unless the peer is
    // lost sooner.
    if (const uint32_t held = rb_boot_mismatch_pending(); held >= 3000) {
      std::printf("tarnwheel: netplay boot digest mismatch held %u ms \xE2\x80\x94 returning to lobby\n", held);
      netplay_end_session("netplay_boot_mismatch");
    }
    if (netplay_state_load_failed()) netplay_end_session("netplay_load_failed");

    const bool barrier = netplay_state_barrier_active() != 0;
    // The three timeouts exclude one another: a state barrier and a missing link each get 90
    // seconds from the start of this wait, while a running link is measured from its last tick
    // change.
    if (barrier && now - t0 > 89999) {
      std::printf("tarnwheel: netplay state barrier timeout sim=%u stall=%s lead=%d \xE2\x80\x94 returning to lobby\n",
                  tick, stall_text, lead);
      netplay_end_session("netplay_load_stall");
    }
    if (!barrier && !link && now - t0 >= 90000) {
      std::printf("tarnwheel: netplay link stall timeout sim=%u stall=%s lead=%d \xE2\x80\x94 returning to lobby\n",
                  tick, stall_text, lead);
      netplay_end_session("netplay_link_stall");
    }
    if (!barrier && link && now - t1 >= s.stall_limit_ms) {
      std::printf("tarnwheel: netplay admit stall timeout sim=%u stall=%s lead=%d \xE2\x80\x94 returning to lobby\n",
                  tick, stall_text, lead);
      netplay_end_session("netplay_admit_stall");
    }
    if (now >= next_wait_line) {
      // Scheduled from the current time and not from the previous deadline, so a long pause yields
      // one line and no burst.
      next_wait_line = now + 2000;
      std::printf("tarnwheel: netplay admit waiting sim=%u stall=%s lead=%d (%llums%s)\n", tick, stall_text, lead,
                  static_cast<unsigned long long>(now - (link ? t1 : t0)), link ? "" : ", linking");
      if (!link) {
        char status[128] = "";
        netplay_link_status_text(status, sizeof status);
        std::printf("tarnwheel: netplay link not up: %s\n", status);
      }
      std::fflush(stdout);
    }
    // After a desync no more input is submitted and admission is not tested. The loop keeps
    // pumping so that the end conditions above still apply, and the details are printed once.
    if (netplay_desync_detected()) {
      if (!desync_reported) {
        uint32_t dtick = 0, local = 0, remote = 0;
        netplay_desync_info(&dtick, &local, &remote);
        std::printf("tarnwheel: netplay INPUT desync tick=%u local=%08x remote=%08x \xE2\x80\x94 stalled\n", dtick,
                    local, remote);
        std::fflush(stdout);
        desync_reported = 1;
      }
      g_hooks.sleep_ms(16);
      continue;
    }
    // Input goes in before the admission test, so a frame that was waiting for just this report
    // can be admitted in the same pass.
    if (netplay_wants_local_input() || rb_tip_hold_active()) {
      const PadReport pad = local_report(pad_override);
      netplay_submit_local_input(&pad);
    }
    if (netplay_frame_admitted()) break;
    if (g_hooks.pump_events) {
      const uint32_t ev = g_hooks.pump_events(0);
      if (ev & kNetplayEventWindowClose) netplay_end_session("sdl_window_close");
      if (ev & kNetplayEventEscape) netplay_end_session("netplay_barrier_escape");
    }
    if (g_hooks.update_gamepads) g_hooks.update_gamepads();
    // The loop turns about every millisecond, so the paced variant is used to keep presents near
    // the display rate.
    if (!(g_hooks.guest_stopping && g_hooks.guest_stopping())) netplay_present_stall_paced();
    g_hooks.sleep_ms(1);
  }
  if (timing_on()) s.admit_wait_ms_total += g_hooks.now_ms() - t0;
}

void netplay_present_stall_paced(void) { present_stalled(true); }
void netplay_present_stall(void) { present_stalled(false); }

int rb_catchup_present_live(uint32_t frontier_remaining) {
  const uint64_t now = g_hooks.now_ms();
  // With 24 frames or fewer left nothing is shown live; from 25 on, one present is allowed per 150
  // ms.
  if (frontier_remaining <= 24) return 0;
  if (s.have_live_present && now - s.last_live_present < 150) return 0;
  s.last_live_present = now;
  s.have_live_present = 1;
  const uint32_t tick = netplay_sim_tick();
  // One line per simulation tick, even when several presents fall on the same tick.
  if (!s.have_catchup_log || tick != s.last_catchup_log_tick) {
    s.have_catchup_log = 1;
    s.last_catchup_log_tick = tick;
    std::printf("tarnwheel: rb catchup frontier_rem=%u sim=%u target=%u present=live\n", frontier_remaining, tick,
                rb_catchup_target());
  }
  return 1;
}

}  // extern "C"

uint32_t netplay_admit_stall_limit_ms(void) {
  if (!s.stall_limit_read) {
    s.stall_limit_read = 1;
    s.stall_limit_ms = 20000;
    if (const char* v = std::getenv("PSX_NET_ADMIT_STALL_MS"); v && *v) {
      char* end = nullptr;
      const unsigned long ms = std::strtoul(v, &end, 10);
      // "5000" is accepted, while "1999", "abc" and "30s" (read as 30) keep 20000. The range also
      // rejects the huge value strtoul returns on overflow.
      if (end != v && ms >= 2000 && ms <= 600000) s.stall_limit_ms = static_cast<uint32_t>(ms);
    }
  }
  return s.stall_limit_ms;
}

int netplay_stall_present_intervals(uint32_t* out, int max) {
  // Copies no more than max entries but returns the full count, so a null out can be used to ask
  // for the number.
  for (int i = 0; out && i < max && i < s.interval_count; ++i) out[i] = s.intervals[i];
  return s.interval_count;
}

// ---- BIOS agreement -------------------------------------------------------------

void netplay_bios_model_name(uint32_t crc, char* buf, size_t len) {
  if (!buf || !len) return;
  const char* name = nullptr;
  switch (crc) {
    case 0x37157331u: name = "SCPH-1001"; break;
    case 0xFF3EEB8Cu: name = "SCPH-5500"; break;
    case 0x8D8CB7E4u: name = "SCPH-5501"; break;
    case 0xD786F0B9u: name = "SCPH-5552"; break;
    default: break;
  }
  if (name)
    std::snprintf(buf, len, "%s", name);
  else
    std::snprintf(buf, len, "BIOS %08x", crc);
}

// Prefers a dump all present players share, then OpenBIOS if all have it, else fails and writes
// why. Two players with equal checksums give kCommonDump even without OpenBIOS.
NetplayBiosVerdict netplay_bios_agreement(const NetplayBiosRecord* players, int count, char* why, size_t len) {
  bool all_dumps = true, same = true, all_open = true, first = true;
  uint32_t crc = 0, other = 0;
  for (int i = 0; players && i < count; ++i) {
    const NetplayBiosRecord& p = players[i];
    if (!p.present) continue;
    if (!p.has_open_bios) all_open = false;
    if (!p.has_usable_dump) {
      all_dumps = false;
      // A record without a usable dump has no checksum worth comparing.
      continue;
    }
    if (first) {
      crc = p.dump_crc;
      first = false;
    } else if (p.dump_crc != crc && same) {
      // Keeps the first checksum that differs, so with images A, B and C the message names A and
      // B.
      same = false;
      other = p.dump_crc;
    }
  }
  // The test of first demands at least one dump; without present players the flags are all still
  // true and the verdict is kOpenBios.
  if (all_dumps && same && !first) return NetplayBiosVerdict::kCommonDump;
  if (all_open) return NetplayBiosVerdict::kOpenBios;
  if (why && len) {
    if (all_dumps && !same) {
      char a[32], b[32];
      netplay_bios_model_name(crc, a, sizeof a);
      netplay_bios_model_name(other, b, sizeof b);
      std::snprintf(why, len,
                    "Players use different BIOS images (%s and %s), and not everyone has OpenBIOS. Use the same BIOS "
                    "dump.",
                    a, b);
    } else {
      std::snprintf(why, len,
                    "A player has no usable BIOS dump for this game (or an older build), and not everyone has "
                    "OpenBIOS.");
    }
  }
  return NetplayBiosVerdict::kFail;
}

void netplay_format_crc(uint32_t crc, char* buf, size_t len) {
  if (buf && len) std::snprintf(buf, len, "%08x", crc);
}

int netplay_parse_crc(const char* text, uint32_t* crc) {
  if (!text) return 0;
  while (*text == ' ' || *text == '\t') ++text;
  uint32_t v = 0;
  // Exactly eight digits fill the 32 bits, four at a time. A shorter text stops at its terminator,
  // which is no digit, so nothing past the end is read.
  for (int i = 0; i < 8; ++i) {
    const char c = text[i];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return 0;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  // A ninth digit is refused here, while a line end read from a file is accepted. The output is
  // written after this check, so failure leaves it unchanged.
  for (const char* c = text + 8; *c; ++c)
    if (*c != ' ' && *c != '\t' && *c != '\r' && *c != '\n') return 0;
  if (crc) *crc = v;
  return 1;
}

const char* netplay_bios_folder(int open_bios) { return open_bios ? "openbios" : "scph1001"; }

// With two session slots, {1, -1, 0} is "ok" and {0, 0} reports two connections for one seat. The
// limit of 8 slots matches the size of held, and the range test precedes its use as an index.
const char* netplay_seat_map_check(const int* seat_of, int connections, int session_slots) {
  if (!seat_of || connections < 2 || connections > 32 || session_slots < 1 || session_slots > 8)
    return "bad arguments";
  bool held[8] = {};
  for (int i = 0; i < connections; ++i) {
    const int seat = seat_of[i];
    if (seat < 0) continue;
    if (seat >= session_slots) return "a connected seat holds no session slot";
    if (held[seat]) return "two connections for one seat";
    held[seat] = true;
  }
  for (int k = 0; k < session_slots; ++k)
    if (!held[k]) return "a session slot has no connection";
  return "ok";
}
