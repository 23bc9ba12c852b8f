// The netplay gate of the launch: registers the VBlank frame callback for
// every launch, and for a netplay launch checks the disc, the bind address
// and the agreement data before it asks for a session. This build has no
// netplay transport: the start request fails, its report is printed, and
// the launch goes on offline.
#pragma once
#include <cstdint>
#include <string>

struct NetplayGateRequest {
  bool enabled = false;
  int32_t slot = 0;
  int32_t slots = 2;
  int32_t input_player = -1;  // 2 or more (or -1): derived
  int32_t delay = 2;
  int32_t transport = 0;      // 1 ice, 2 lan
  bool force_turn = false;
  uint32_t session_id = 1;
  std::string bind = "0.0.0.0:7777";
  std::string peer;
  std::string settings_digest;  // at most 64 characters
  // Launch facts the gate reads.
  std::string disc_path;        // configured disc; empty: none
  std::string expected_disc_id;
  bool p1_has_source = false;
  bool p2_has_source = false;
  bool offers_netplay_mods = false;
  std::string mod_summary;      // the mod summary label
  uint32_t cycle_divisor = 1;
};

// The outcome of a gate pass.
enum class NetplayGateResult { kOffline, kRefused, kStartFailed, kStarted };

// Registers the frame callback, then runs the netplay checks. kRefused means
// the launch ends with exit code 1 (one stderr line printed); kStartFailed
// means the start-failure report was printed and play continues offline.
NetplayGateResult launch_netplay_gate(NetplayGateRequest& request);

// The verified disc fingerprint kept across launches of this process.
const std::string& launch_verified_fingerprint(void);
// The tag byte mixed into the cycle-divisor agreement digits.
constexpr uint32_t kNetplayCycleTag = 0xC5u;
// Mixes the cycle divisor into the last eight digits of a 64-digit digest
// (a placeholder replaces a digest of another length).
std::string netplay_mix_cycle_divisor(const std::string& digest, uint32_t divisor);
