// Frame reports at the start of every host frame: the periodic frame report
// (PSX_FRAME_REPORT_MS), the runtime diagnostics' guest-work accounting
// (PSX_RUNTIME_PERF_DIAG, PSX_RUNTIME_PERF_DIAG_MS, PSX_BENCH_WINDOW) and the
// FPS telemetry with the window title (PSX_FPS_TELEMETRY). Variables are read
// once, on the first frame.
#pragma once
#include <cstdint>
#include <vector>

void host_frame_reports_tick(void);
// The pacer's wait, added to the frame report's pacer account.
void host_frame_reports_add_pacer_ns(uint64_t ns);
// The overlay tier's per-frame work for the runtime diagnostics: a stamp of
// the performance counter (0 while they are off), and the autocapture's and
// the provider poll's times between three such stamps, added to their
// accounts.
uint64_t host_frame_reports_stamp(void);
void host_frame_reports_add_overlay_work(uint64_t before_capture, uint64_t before_poll, uint64_t after_poll);
// End-of-frame stamp: the next frame's guest-work time starts here.
void host_frame_perf_end_stamp(void);
// The FPS telemetry switch (the hotkey flips it; PSX_FPS_TELEMETRY sets it
// first if nothing has yet). Its counters start again; switched off, the
// window's title is restored. Returns whether it is now on.
bool host_frame_toggle_fps_telemetry(void);
// Forgets every report state (tests).
void host_frame_reports_reset(void);

// PSX_FRAME_REPORT_MS: an integer above 0, else 0 (off).
int frame_report_parse_interval(const char* text);
// PSX_RUNTIME_PERF_DIAG_MS: base 10 with nothing after it, clamped to
// 250..600000; false (keep 5000) for anything else.
bool perf_diag_parse_interval(const char* text, uint32_t* ms);
// PSX_BENCH_WINDOW "start:end", start >= 1, end > start.
bool perf_diag_parse_bench_window(const char* text, uint64_t* start, uint64_t* end);
// The 95th percentile of present gaps sorted ascending: gap[(95k - 95)/100].
uint32_t fps_gap_p95(std::vector<uint32_t> gaps);
// Game speed against the console's rate (50 PAL, 59.94 NTSC).
double fps_speed(double fps, bool pal);
