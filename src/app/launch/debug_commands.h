// The debug server as the launch wires it: the handlers the application
// supplies for the debug command table, and the start when a port is given
// (--debug-port or game.toml [runtime] debug_port).
#pragma once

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
