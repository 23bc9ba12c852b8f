// The application unit's statics and the per-frame hook list. The launch
// timing scopes (StartupTraceScope) and their ring are the mod system's
// (mods/mod_launch_timing.h).
#pragma once
#include <cstdint>

#include "mods/mod_launch_timing.h"

// Per-frame hooks: plain functions the host frame calls once per frame in
// the order of registration. A null function is ignored.
using AppFrameHook = void (*)(void);
void app_frame_hook_add(AppFrameHook fn);
// Calls every registered hook once (the host frame's per-frame step).
void app_frame_hooks_run(void);
// Removes every hook (tests, a rematch).
void app_frame_hooks_clear(void);

// Creates the application unit's process-wide objects (the launch-timing
// ring, the per-frame hook list, the launch settings record with the dialog
// title and the other launch texts), each with its at-exit destructor; runs
// before app_main (the program's main calls it first).
void app_static_init(void);
