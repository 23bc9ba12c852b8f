/*
 * Decides whether a launch may go online and brings the session to its first frame. The gate
 * gathers facts about disc, controllers and mods, then checks them in order, fills in the missing
 * options and starts the session; offline launches pass through it too. The lockstep step comes
 * after a successful start: it waits for the peer, then switches off local settings that do not
 * suit a lockstep match. The verified disc fingerprint is kept between launches and can vouch for
 * a later one that names no disc path.
 */
#include "app/launch/netplay_gate.h"

#include <cstdio>
#include <cstring>

#include "app/frame/host_frame.h"
#include "app/frame/runtime_settings.h"
#include "app/launch/devices.h"
#include "app/launch/disc_choice.h"
#include "app/launch/launch.h"
#include "app/launch/launch_settings.h"
#include "app/launch/shutdown.h"
#include "cdrom/disc_inspect.h"
#include "core/cpu_run.h"
#include "core/sched.h"
#include "gl/display_modes.h"
#include "gpu/gpu.h"
#include "gpu/gpu_diag.h"
#include "mods/mod_launch.h"
#include "mods/mod_netplay.h"
#include "platform/sdl/sdl_host.h"
#include "state/title_profile.h"
#include "state/netplay_interfaces.h"
#include "state/netplay_options.h"
#include "state/netplay_session.h"

namespace {

// Result of the latest disc inspection. The fingerprint is stored even when the disc is refused,
// so it counts as verified only together with the flag below.
std::string g_verified_fingerprint;
bool g_verified = false;

// Stands in when there is no digest of 64 characters. It must hold at least 64 characters, because
// exactly that many are copied from it.
constexpr const char kPlaceholderDigest[] = "7461726e776865656c2d6e6574706c61792d64696765737400000000000000000";

// A character that is not a hex digit counts as 0, so the mix below puts the tag digit in its
// place.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

bool verify_disc(const NetplayGateFacts& f) {
  if (f.disc_path.empty()) {
    // With no path there is nothing to inspect, so only an earlier successful inspection in this
    // process can pass.
    if (g_verified && !g_verified_fingerprint.empty()) return true;
    std::fprintf(stderr,
                 "tarnwheel: netplay refused — no verified disc TOC fingerprint (mount the supported .cue dump)\n");
    return false;
  }
  const DiscNetplayRules rules = launch_disc_netplay_rules(f.disc_path);
  const DiscInspection d = disc_inspect(f.disc_path, f.expected_disc_id, 0, false, false, &rules);
  g_verified_fingerprint = d.toc_fingerprint;
  // Both are needed: a disc allowed by the rules but without a fingerprint is still refused.
  g_verified = d.netplay_allowed && !d.toc_fingerprint.empty();
  if (g_verified) return true;
  // The most specific reason wins: missing fingerprint first, then the netplay message, then the
  // general one.
  const std::string why = d.toc_fingerprint.empty() ? "TOC fingerprint missing or policy failed"
                          : !d.netplay_message.empty() ? d.netplay_message
                                                       : d.message;
  std::fprintf(stderr, "tarnwheel: netplay refused — disc mount not valid for online (%s)\n", why.c_str());
  return false;
}

const char* transport_name(int32_t t) { return t == 1 ? "ice" : t == 2 ? "lan" : "default"; }

}  // namespace

const std::string& launch_verified_fingerprint(void) { return g_verified_fingerprint; }

// Folds the cycle divisor into the last eight digits of the settings digest, so that different
// divisors give different digests. The low 24 bits carry the divisor and the top byte a tag. With
// divisor 2 the last tag digit is 2, so a digest ending in 5 ends in 7 (5 xor 2). The first 56
// digits stay as they were.
std::string netplay_mix_cycle_divisor(const std::string& digest, uint32_t divisor) {
  std::string d = digest.size() == 64 ? digest : std::string(kPlaceholderDigest, 64);
  // Eight hex digits and the terminator.
  char tagged[9];
  std::snprintf(tagged, sizeof tagged, "%08x", (divisor & 0x00FFFFFFu) | (kNetplayCycleTag << 24));
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    char& c = d[56 + i];
    c = kDigits[hex_value(c) ^ hex_value(tagged[i])];
  }
  return d;
}

NetplayGateResult netplay_gate_run(NetplayOptions& o, const NetplayGateFacts& f) {
  // A title whose netplay profile needs OpenGL's retained texture banks
  // cannot go online without the GL renderer owning VRAM.
  if (o.enabled && netplay_title_profile_requires_gl() && !psx_gpu_gl_authoritative()) {
    std::fprintf(stderr,
                 "tarnwheel: this title's netplay profile requires OpenGL retained texture banks; the backend is "
                 "unavailable\n");
    return NetplayGateResult::kRefused;
  }
  // Done before the offline return, so offline launches get the vblank callback as well; a refusal
  // above leaves the old one in place.
  psx_gpu_frame_callback_reset();
  psx_gpu_set_frame_callback(host_frame_vblank_callback);
  if (!o.enabled) return NetplayGateResult::kOffline;

  if (!verify_disc(f)) return NetplayGateResult::kRefused;
  if (o.bind[0] == '\0') {
    std::fprintf(stderr, "tarnwheel: netplay refused — empty bind (bind='%s' peer='%s' session=%u)\n", o.bind, o.peer,
                 o.session_id);
    return NetplayGateResult::kRefused;
  }
  // The cast turns negative values into large ones, so -1 means "choose for me" just as 2 does.
  // Port 1 wins whenever it has a source, even for slot 1; port 2 is taken only when port 1 has
  // none, and with neither the answer is 0.
  if (static_cast<uint32_t>(o.input_player) >= 2) {
    if (f.p1_has_source) {
      o.input_player = 0;
    } else if ((o.slot == 0 && f.p1_has_source) || (o.slot == 1 && f.p2_has_source)) {
      o.input_player = o.slot;
    } else if (f.p2_has_source) {
      o.input_player = 1;
    } else {
      o.input_player = 0;
    }
  }
  o.slots = 2;
  std::string digest;
  // Without mods the digest stays empty, and with a divisor of 1 it is passed on empty. Any other
  // divisor mixes into the placeholder instead, giving 64 digits.
  if (f.offers_netplay_mods) digest = f.mod_summary.substr(0, 64);  // no lobby mod plan exists in this build
  if (f.cycle_divisor != 1) {
    digest = netplay_mix_cycle_divisor(digest, f.cycle_divisor);
    std::printf("tarnwheel: netplay requires guest_cycle_scale %u on every peer\n", f.cycle_divisor);
  }
  // Bounded by the field's size, so a longer digest is cut and still terminated.
  std::snprintf(o.settings_digest, sizeof o.settings_digest, "%s", digest.c_str());
  const int32_t code = netplay_start(&o);
  if (code != 0) {
    netplay_report_start_failure(code, &o);
    return NetplayGateResult::kStartFailed;
  }
  std::printf("tarnwheel: netplay transport=%s slot=%d input_player=%d delay=%d force_turn=%d bind=%s peer=%s "
              "session=%u\n",
              transport_name(o.transport), o.slot, o.input_player, o.delay, o.force_turn ? 1 : 0, o.bind,
              o.transport == 1 ? "(ice)" : o.peer, o.session_id);
  return NetplayGateResult::kStarted;
}

bool launch_netplay_gate(LaunchState& st) {
  const LaunchSettings& s = launch_settings();
  NetplayGateFacts f;
  // The disc this launch runs: the --disc argument, else the configured
  // path or the remembered one, as the disc choice settled it.
  f.disc_path = st.disc_path.string();
  // The expected id is looked up only for a real path; otherwise the field keeps its default.
  if (!st.disc_path.empty()) f.expected_disc_id = launch_expected_disc_id(st.disc_path, s.game_id);
  f.p1_has_source = launch_parse_controller_source(s.p1_source).kind != 0;
  f.p2_has_source = launch_parse_controller_source(s.p2_source).kind != 0;
  f.offers_netplay_mods = mod_launch_flag();
  f.mod_summary = mod_summary_label();
  // A session that cannot start ends the launch like a refusal: the player
  // asked for an online match, not for an offline one.
  const NetplayGateResult r = netplay_gate_run(st.netplay, f);
  // True means the launch goes on, online or offline.
  return r == NetplayGateResult::kOffline || r == NetplayGateResult::kStarted;
}

bool launch_netplay_lockstep(unsigned launch_count) {
  // A close request from before the match does not end it.
  sdl_host_pump_events();
  // The pump comes first so that a close request still waiting in the system reaches the queue and
  // is dropped here; flushing alone would let it arrive later.
  sdl_host_flush_events(HostEventType::kQuit);
  std::printf("tarnwheel: netplay waiting for peer START + tick-0 admit\xE2\x80\xA6\n");
  std::fflush(stdout);
  netplay_admit_frame(-1);
  // A stop during the wait ends the launch here: the application is torn down, the local mod plan
  // restored and the lobby told, with SDL closed last. On false the caller must not go on to run
  // the guest.
  if (psx_cpu_stop_requested()) {
    app_final_teardown();
    mod_netplay_restore_local_plan();
    lobby_note_admit_stopped();
    sdl_host_quit();
    return false;
  }
  // Set before the swap interval is applied, so that call already runs with lockstep armed.
  display_pacing_flags().lockstep_armed = true;
  display_apply_swap_interval();
  // Skipping idle loops would let the peers' guest clocks drift apart.
  LaunchSettings& ls = launch_settings();
  // Either source is enough: the launch setting and the scheduler's own request can differ, and
  // both are cleared.
  if (ls.idle_skip || psx_sched_idle_skip_requested()) {
    ls.idle_skip = false;
    psx_sched_set_idle_skip(0);
    std::printf("tarnwheel: netplay \xE2\x80\x94 idle_skip forced off\n");
    std::fflush(stdout);
  }
  app_frontend_settings().auto_skip_fmv = false;
  std::printf("tarnwheel: netplay lockstep armed (sim_tick=%u, vsync off)\n", netplay_sim_tick());
  std::fflush(stdout);
  // Only a rematch prints this line, since the first launch has a count of 0. An empty stall text
  // is shown as "-".
  if (launch_count > 0) {
    char stall[96] = "";
    uint32_t tick = 0;
    int32_t lead = 0;
    netplay_stall_info(stall, sizeof stall, &tick, &lead);
    // The core keeps no device-service or call-unit counts: both are 0.
    std::fprintf(stderr, "tarnwheel: rematch enter-guest sim=%u stall=%s lead=%d device_svc=%d call_unit=%d cyc=%llu\n",
                 tick, stall[0] ? stall : "-", lead, 0, 0, static_cast<unsigned long long>(psx_sched_now()));
    std::fflush(stderr);
  }
  return true;
}
