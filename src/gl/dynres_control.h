// Dynamic resolution control: set-up after the GL renderer started (floor,
// ceiling, forced level, trace file), the two governors and their
// operations for the per-VBlank feed, applying a level, forcing one from
// the debug server, and the status report.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "gl/dynres_governor.h"

// What dynres_init takes from the settings (the renderer does not read
// them itself). Resolution codes: 1 native, -1 the display, else lines.
struct DynresInitSettings {
  int requested = 0;           // the setting, or PSX_DYNRES not beginning with '0'
  int32_t min_code = 720;      // PSX_DYNRES_MIN when understood, else the setting
  int32_t preset_code = 0;     // internal-resolution preset (0 none)
  int32_t base_lines = 240;
  int32_t display_lines = 0;   // primary display height x pixel density (0 unknown)
};
void dynres_set_init_settings(const DynresInitSettings* settings);
// The floor from the minimum (see DynresInitSettings), clamped to 1..ceiling.
int dynres_floor_for(const DynresInitSettings& s, int ceiling);

void dynres_init(void);
void dynres_apply_level(int level);
int dynres_force(int level);
void dynres_video_info(int* enabled, int* level, int* floor, int* ceiling);
int dynres_status_json(char* buffer, size_t size);

// The governors and their operations (emulation thread only).
DynresGovernor& dynres_main_governor(void);
DynresGovernorRT& dynres_rt_governor(void);
void dynres_gov_configure(const DynresGovernorConfig* config, int floor, int ceiling, int level);
void dynres_gov_rt_configure(const DynresGovernorRTConfig* config, int floor, int ceiling, int level);
int dynres_gov_force(int level);
int dynres_gov_rt_force(int level);
void dynres_gov_rt_reset_windows(void);
void dynres_gov_hold(double now, double seconds);
void dynres_gov_rt_hold(double now, double seconds);
int dynres_gov_step(double now, const DynresSample* sample);
int dynres_gov_rt_step(double now, const DynresRTSample* sample);
// Frame-generation pause after a step down (0) or an over-budget window (1).
void dynres_notice(int kind, double seconds);

// State the feed shares.
struct DynresRun {
  int enabled = 0;
  int floor = 1, ceiling = 0, base_lines = 240;
  int forced_main = 0, forced_rt = 0;  // kept for re-initialisation
  FILE* trace = nullptr;
  double trace_start = 0;  // seconds of the performance counter at dynres_init
  double switch_s = 0;     // scale-switch time not yet charged to a sample
  // The last switch for the trace.
  int step_pending = 0, step_from = 0, step_to = 0;
  double step_ms = 0, step_interval_ms = 0;
  const char* reason = "";  // hold reason shown in the status
  double hold_end = 0;
  double rt_cpu_ms = 0, rt_gpu_ms = 0;  // averages of the last logged render-thread window
};
DynresRun& dynres_run(void);
// The performance counter in seconds.
double dynres_now_s(void);
// Writes one trace line and flushes (nothing while tracing is off).
void dynres_trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
