// Netplay options as the launch fills them (defaults, then the PSX_NET_
// environment, then the command line), and the session services the launch
// and the shutdown call. This build has no netplay transport: a start
// request always fails with a reason, and the launch, context, lobby and
// shutdown hooks do nothing.
#pragma once
#include <cstdint>

#include "state/netplay_interfaces.h"

struct NetplayOptions {
  int32_t enabled;
  int32_t slot;          // local seat
  int32_t slots;         // session slots
  int32_t input_player;  // -1: follows the seat
  int32_t delay;         // input delay, frames
  int32_t prediction;    // rollback prediction window, frames
  int32_t force_turn;
  int32_t transport;  // 0 default, 1 ICE, 2 LAN
  int32_t mode;       // 0 delay (lockstep), 1 rollback
  int32_t guest_memcard;
  int32_t host_spectates;
  char settings_digest[65];
  uint32_t session_id;
  char bind[64];  // host:port
  char peer[64];
};

// Zero-fills, then slots 2, input player -1, delay 2, prediction 4,
// session 1, bind "0.0.0.0:7777".
void netplay_options_defaults(NetplayOptions* o);
// Overrides from PSX_NETPLAY and the PSX_NET_ variables.
void netplay_options_from_env(NetplayOptions* o);
// Prints why a start failed (stderr).
void netplay_report_start_failure(int32_t code, const NetplayOptions* o);

// Hooks of the netplay and rewind interfaces at launch and shutdown; no-ops.
void netplay_launch_hook(void);
void netplay_context_hook(void);
void netplay_shutdown_hook(void);
void rewind_shutdown_hook(void);
// Teardown after a stop request before the guest ran: its answer (0).
int32_t netplay_teardown(void);
void netplay_lobby_hook(void);
