// Diagnostics: crash reports, run reports and the trace hooks the console
// core calls. The debug server is in diag/debug_server.h, the small tables
// the hooks fill in diag/debug_trace.h; the larger diagnostic rings arrive
// later (until then their hooks record nothing).
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

struct PsxCpuContext;

extern "C" {
// The guest cannot go on: the first call records the reason ("(fatal)"
// for null), writes the run report and the fault dump; then the process
// ends with status 1. Never returns.
[[noreturn]] void crash_fatal_halt(const char* text);
// A quit asked of a run parked in the fatal halt: the halt loop stops the
// debug server and exits with code 0 after the poll that asked.
void crash_request_quit(void);
// Writes "psx_last_run_report.json" with the reason text into the report
// folder (atomically; a symbolic link planted there is replaced, never
// written through). exception_data: a CrashFault (diag/crash.h) or null.
void crash_write_run_report(const char* reason, const void* exception_data);

void trace_unknown_dispatch_push(uint32_t pc, uint32_t key, uint32_t ra, uint32_t a0, uint32_t a1);
// Guest event ring (diag/event_ring.h), GPU timeline (diag/timing_ring.h)
// and device trace (diag/device_trace.h) recorders.
void trace_event_push(uint16_t kind, uint8_t aux, uint32_t detail);
void trace_event_push_short(uint16_t kind, uint8_t aux);
void trace_gpu_timeline(uint8_t kind, uint32_t a, uint32_t b);
void trace_dev_irq_event(uint32_t source, uint32_t detail);
void trace_guest_read(uint32_t address, uint32_t value, int width);
void trace_guest_write(uint32_t address, uint32_t value, int width);
void trace_attach_cpu_context(PsxCpuContext* ctx);
void trace_dispatch_hook(void);
// Runs a waiting debug request on the emulation thread (diag/debug_server.h);
// returns at once while no request waits or no debug server runs.
void debug_server_poll(void);
void trace_sched_hook(void);
void trace_static_call(uint32_t key);
// Dispatch tail ring (not built yet: total 0, entries 0).
uint64_t trace_dispatch_tail_total(void);
uint32_t trace_dispatch_tail_at(uint32_t index);
// A function entry saw a call/return mismatch (a dispatch escape was taken):
// counted in the bail table by call site (diag/debug_trace.h).
void crash_callret_mismatch(uint32_t site_ra, uint32_t site_sp, uint32_t wild_pc, uint32_t guest_sp);
// A loaded BIOS module's no-op hook.
void trace_module_noop_hook(void);
// Records why the process ends ("sdl_window_close", ...) as the run
// report's exit origin.
void crash_set_exit_origin(const char* origin);
// 1 suspends, 0 resumes freeze detection around a blocking host loop or
// dialog (nested calls count).
void crash_watchdog_suspend(int suspend);
// Progress hook of blocking host loops and the stack sampler (does nothing
// here).
void trace_progress_hook(void);
// Memory-card read summary (port, command, sector, checksum, data index, 128 bytes).
void trace_card_read_summary_push(int port, uint8_t command, uint32_t sector, uint8_t checksum,
                                  uint32_t index, const uint8_t* data);
// The last memory-card data byte the guest read, with the card's state.
void trace_card_data_arm(uint8_t byte, uint32_t card_state, uint32_t index, int port);
// Input-to-photon latency ring (diag/timing_ring.h).
void trace_latency_set_backend(const char* name);
void trace_latency_set_present_mode(int mode);
void trace_latency_begin_frame(void);
void trace_latency_stamp(int point);
void trace_latency_restamp_input(void);
}

extern "C" {
// Installs the fault, abort and terminate-signal handlers and the at-exit
// report (once); returns the at-exit registration's result.
int crash_install_handlers(void);
// Starts the freeze watchdog once per process, watching the calling
// (emulation) thread; the name goes into the dump file names.
void crash_start_watchdog(const char* thread_name);
// Hook at every BIOS load (empty).
void trace_startup_hook(void);
// Stops the debug server: stops accepting, wakes a client waiting for the
// emulation thread (it gets the busy reply) and joins the I/O thread; safe
// when it never started.
void debug_server_stop(void);
// The parity trace: TCB address, trigger pc, two offsets and up to six
// watch addresses; armed separately. The device-event trace switch.
void trace_parity_configure(uint32_t tcb, uint32_t trigger, int32_t offset_a, int32_t offset_b,
                            const uint32_t* watch, int32_t count);
void trace_parity_set_armed(int armed);
void trace_dev_set_armed(int armed);
int trace_parity_armed(void);
int trace_dev_armed(void);
// The guest-cycle profile sampler's period: PSX_GCP_PERIOD as an unsigned
// number with base prefixes (0x hexadecimal, leading 0 octal), 4096 when
// unset or empty; 0 switches sampling off. trace_gcp_init reads and keeps
// it and installs the sampler (trace_attach_cpu_context calls it); the
// sampler ring is in diag/timing_ring.h.
uint32_t trace_gcp_period_from_env(void);
uint32_t trace_gcp_init(void);
uint32_t trace_gcp_period(void);
}

// The folder crash and run reports go to: the writable-state folder, which
// start-up sets; until then the executable's folder (never the current
// folder, which may be anyone's). An empty text restores the default.
void crash_set_report_dir(const std::filesystem::path& dir);
std::filesystem::path crash_report_dir();
// Publishes text as the report file name in the report folder, atomically
// and without following a link there. False when it could not be written.
bool crash_publish_report(const char* name, const std::string& text);

// Test hook: when set, crash_fatal_halt calls it with the text instead of
// exiting (it must not return; tests long-jump or throw out of it).
using CrashHaltHook = void (*)(const char* text);
void crash_set_halt_hook(CrashHaltHook hook);

// The exit origin recorded last ("unknown" when none) and the watchdog's
// suspension depth (tests).
const char* crash_exit_origin(void);
int crash_watchdog_suspend_depth(void);
#include "diag/crash.h"
