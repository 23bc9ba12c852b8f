// Run end: the exit trace of where the guest stopped, the completion lines,
// and the two shutdown operations shared with the hotkeys, the window close
// and the netplay end of a match.
#pragma once
#include <cstdint>
#include <string>

#include "psx_runtime.h"

// The name of the exit trace, written in the working folder every run.
inline constexpr const char* kExitTraceFile = "psx_cps_exit_trace.json";

// The exit trace's JSON text for the context: final pc, ra and sp, the
// function-trace sequence number, the last (at most 128) function-trace
// records oldest first, and the 40 guest stack words from sp - 64 to
// sp + 92 (sp with its low two bits cleared), read through ctx->read32.
std::string app_exit_trace_text(const PsxCpuContext& ctx);
// Publishes the exit trace atomically; a file that cannot be written is
// skipped silently.
void app_write_exit_trace(const PsxCpuContext& ctx);

// Run end after psx_cpu_run returned: exit trace, PSX_EXIT_HALT, the
// completion lines, app_shutdown_services, renderer and SDL teardown.
// Returns the exit code (0).
int app_run_end(const PsxCpuContext& ctx);

// Stops the services: mouse, netplay and rewind hooks, memory cards, the
// overlay compile job and capture store, audio, controllers, debug server.
void app_shutdown_services(void);
// Full teardown when a netplay admission ends in a stop request before the
// guest ran: services, renderers, windows and the run's presentation modes.
// Returns the netplay interface's teardown answer.
int32_t app_final_teardown(void);

// Test hook: called with the name of every shutdown step as it runs.
using AppShutdownObserver = void (*)(const char* step);
void app_shutdown_set_observer(AppShutdownObserver fn);
