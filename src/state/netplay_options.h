// Netplay options as the launch fills them (defaults, then the PSX_NET_
// environment, then the command line), and the session services the launch
// and the shutdown call. This build has no netplay transport: a start
// request always fails with a reason, and the launch, context, lobby and
// shutdown hooks do nothing.
#pragma once
#include <cstddef>
#include <cstdint>

#include "state/netplay_interfaces.h"

// The record handed to netplay_start: 312 bytes, little-endian, zero where
// no default is given.
struct NetplayOptions {
  int32_t enabled;            // 0
  int32_t slot;               // 4: local seat
  uint8_t reserved0[8];       // 8
  int32_t host_spectates;     // 16
  uint8_t reserved1[40];      // 20
  int32_t slots;              // 60: session slots (players)
  uint8_t reserved2[8];       // 64
  int32_t input_player;       // 72: -1 follows the seat
  int32_t delay;              // 76: input delay, frames
  int32_t prediction;         // 80: rollback prediction window, frames
  uint8_t reserved3[12];      // 84
  int32_t force_turn;         // 96
  int32_t transport;          // 100: 0 default, 1 ICE, 2 LAN
  int32_t mode;               // 104: 0 delay (lockstep), 1 rollback
  int32_t guest_memcard;      // 108
  char settings_digest[65];   // 112: 64 hexadecimal digits
  uint8_t reserved4[3];       // 177
  uint32_t session_id;        // 180
  char bind[64];              // 184: host:port
  char peer[64];              // 248: host:port
};
static_assert(sizeof(NetplayOptions) == 312, "the options record is 312 bytes");

// Zero-fills, then slots 2, input player -1, delay 2, prediction 4,
// session 1, bind "0.0.0.0:7777".
void netplay_options_defaults(NetplayOptions* o);
// Overrides from PSX_NETPLAY and the PSX_NET_ variables.
void netplay_options_from_env(NetplayOptions* o);
// The start-failure text for a netplay_start result: have_library 0 gives
// the text of every failure in a build without the netplay library; kind
// and the system error describe a socket set-up failure (code -3).
void netplay_start_error_text(int code, int have_library, const char* bind, const char* peer, int kind,
                              int sys_code, const char* sys_text, char* buf, size_t len);
// Prints the start-failure line with the seat and both addresses (stderr).
void netplay_report_start_failure(int32_t code, const NetplayOptions* o);
// The kind of a socket error: 2 not allowed, 1 in use, 3 address not local,
// else 0.
int netplay_socket_error_kind(int sys_code);

// Hooks of the netplay and rewind interfaces at launch and shutdown; no-ops.
void netplay_launch_hook(void);
void netplay_context_hook(void);
void netplay_shutdown_hook(void);
void rewind_shutdown_hook(void);
// Teardown after a stop request before the guest ran: its answer (0).
int32_t netplay_teardown(void);
void netplay_lobby_hook(void);
