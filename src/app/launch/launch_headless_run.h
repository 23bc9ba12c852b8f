// A bounded headless run of the program, driven by environment variables
// (for scripts and machines without a display):
//   TARNWHEEL_FRAMES=N      end the guest run after N frames;
//   TARNWHEEL_PNG_DIR=DIR   write the display as DIR/frame_NNNNN.png ...
//   TARNWHEEL_PNG_EVERY=K   ... every K frames (default 60);
// and, when a bound is set, a speed line at the end (frames per second,
// ratio to real time, peak memory). Nothing is installed when
// TARNWHEEL_FRAMES is unset or not a positive number.
#pragma once
#include <cstdint>

// Reads the variables and registers the per-frame hook; true when a bounded
// run was armed.
bool launch_headless_run_install_from_env(void);
// The speed line on stdout (after the run); nothing when nothing was armed.
void launch_headless_run_report(void);
// Frames seen by the hook so far.
uint64_t launch_headless_run_frames(void);
