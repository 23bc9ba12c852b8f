// The debug server as the launch wires it: the handlers the application
// supplies for the debug command table, and the start when a port is given
// (--debug-port or game.toml [runtime] debug_port).
#pragma once
#include <cstdint>

// Registers the application's command handlers (ping, frame, xlate and the
// families of debug_cmd_*.cpp) and the
// core's host-access marks around every handler.
void app_debug_register_commands(void);
// Registers the handlers and starts the server on port (0: the default port).
void app_debug_server_launch(int port);

// The command families (debug_cmd_*.cpp), each registering its handlers;
// app_debug_register_commands calls them all.
void app_debug_register_cpu_commands(void);
void app_debug_register_gpu_inspect_commands(void);
void app_debug_register_pgxp_commands(void);
void app_debug_register_ws_commands(void);
void app_debug_register_profile_commands(void);
void app_debug_register_ring_commands(void);
void debug_cmd_input_register(void);
void debug_cmd_state_register(void);
void debug_cmd_dispatch_register(void);
void debug_cmd_overlay_register(void);
void debug_cmd_events_register(void);

// Prints one memory-card transaction of the serial port's ring as a reply
// object, piece by piece (the card transaction commands share it).
struct PsxSioCardTxn;
void trace_card_txn_reply(const PsxSioCardTxn& txn, bool live);
const char* trace_card_txn_end_reason(uint8_t reason);
