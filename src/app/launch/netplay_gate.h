// The netplay gate of the launch: registers the VBlank frame callback for
// every launch, and for a netplay launch checks the disc, the bind address
// and the agreement data before it asks for a session. This build has no
// netplay transport: the start request fails, its report is printed, and
// the launch goes on offline.
#pragma once
#include <cstdint>
#include <string>

struct LaunchState;
struct NetplayOptions;

// What the gate reads of the launch besides the netplay options.
struct NetplayGateFacts {
  std::string disc_path;        // the disc this launch runs; empty: none
  std::string expected_disc_id;
  bool p1_has_source = false;
  bool p2_has_source = false;
  bool offers_netplay_mods = false;
  std::string mod_summary;      // the mod summary label
  uint32_t cycle_divisor = 1;
};

enum class NetplayGateResult { kOffline, kRefused, kStartFailed, kStarted };

// Registers the frame callback, then runs the netplay checks on `options`
// (input player, slots and digest are settled in place). kRefused: one
// stderr line, the launch ends with exit code 1; kStartFailed: the start
// failure was reported and play goes on offline.
NetplayGateResult netplay_gate_run(NetplayOptions& options, const NetplayGateFacts& facts);
// The launch step: false ends the launch.
bool launch_netplay_gate(LaunchState& st);

// The lock-step entry of a running session, before the guest starts: waits
// for the peer's start and the tick-0 admission, then arms lock-step
// (vsync off, idle skip and movie skipping off). launch_count: launches of
// this process before this one (a rematch prints its entry line). false
// when a stop came during the wait: everything is torn down and the guest
// must not run.
bool launch_netplay_lockstep(unsigned launch_count);

// The verified disc fingerprint kept across launches of this process.
const std::string& launch_verified_fingerprint(void);
// The tag byte mixed into the cycle-divisor agreement digits (the same on
// every peer).
constexpr uint32_t kNetplayCycleTag = 0xC5u;
// Mixes the cycle divisor into the last eight digits of a 64-digit digest
// (a placeholder replaces a digest of another length).
std::string netplay_mix_cycle_divisor(const std::string& digest, uint32_t divisor);
