#include "app/launch/netplay_gate.h"

#include <cstdio>

#include "app/frame/host_frame.h"
#include "app/pending/window_pending.h"
#include "cdrom/disc_inspect.h"
#include "gpu/gpu.h"

namespace {

std::string g_verified_fingerprint;
bool g_verified = false;

constexpr const char kPlaceholderDigest[] = "7461726e776865656c2d6e6574706c61792d64696765737400000000000000000";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

bool verify_disc(const NetplayGateRequest& r) {
  if (r.disc_path.empty()) {
    if (g_verified && !g_verified_fingerprint.empty()) return true;
    std::fprintf(stderr,
                 "tarnwheel: netplay refused — no verified disc TOC fingerprint (mount the supported .cue dump)\n");
    return false;
  }
  const DiscNetplayRequirements rules{};
  const DiscInspection d = disc_inspect(r.disc_path, r.expected_disc_id, 0, false, false, &rules);
  g_verified_fingerprint = d.toc_fingerprint;
  g_verified = d.netplay_allowed && !d.toc_fingerprint.empty();
  if (g_verified) return true;
  const std::string why = d.toc_fingerprint.empty() ? "TOC fingerprint missing or policy failed"
                          : !d.netplay_message.empty() ? d.netplay_message
                                                       : d.message;
  std::fprintf(stderr, "tarnwheel: netplay refused — disc mount not valid for online (%s)\n", why.c_str());
  return false;
}

}  // namespace

const std::string& launch_verified_fingerprint(void) { return g_verified_fingerprint; }

std::string netplay_mix_cycle_divisor(const std::string& digest, uint32_t divisor) {
  std::string d = digest.size() == 64 ? digest : std::string(kPlaceholderDigest, 64);
  char tagged[9];
  std::snprintf(tagged, sizeof tagged, "%08x", (divisor & 0x00FFFFFFu) | (kNetplayCycleTag << 24));
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    char& c = d[56 + i];
    c = kDigits[hex_value(c) ^ hex_value(tagged[i])];
  }
  return d;
}

NetplayGateResult launch_netplay_gate(NetplayGateRequest& r) {
  // No title profile requiring OpenGL is registered in this build: the
  // callback is registered for every launch.
  psx_gpu_set_frame_callback(host_frame_vblank_callback);
  if (!r.enabled) return NetplayGateResult::kOffline;

  if (!verify_disc(r)) return NetplayGateResult::kRefused;
  if (r.bind.empty()) {
    std::fprintf(stderr, "tarnwheel: netplay refused — empty bind (bind='%s' peer='%s' session=%u)\n",
                 r.bind.c_str(), r.peer.c_str(), r.session_id);
    return NetplayGateResult::kRefused;
  }
  if (static_cast<uint32_t>(r.input_player) >= 2) {
    if (r.p1_has_source) {
      r.input_player = 0;
    } else if ((r.slot == 0 && r.p1_has_source) || (r.slot == 1 && r.p2_has_source)) {
      r.input_player = r.slot;
    } else if (r.p2_has_source) {
      r.input_player = 1;
    } else {
      r.input_player = 0;
    }
  }
  r.slots = 2;
  r.settings_digest.clear();
  if (r.offers_netplay_mods) {  // no lobby mod plan exists in this build
    r.settings_digest = r.mod_summary.substr(0, 64);
  }
  if (r.cycle_divisor != 1) {
    r.settings_digest = netplay_mix_cycle_divisor(r.settings_digest, r.cycle_divisor);
    std::printf("tarnwheel: netplay requires guest_cycle_scale %u on every peer\n", r.cycle_divisor);
  }
  const int32_t code = netplay_start_request(r.transport, r.bind.c_str(), r.peer.c_str(), r.session_id);
  if (code != 0) return NetplayGateResult::kStartFailed;
  return NetplayGateResult::kStarted;
}
