// Launch steps whose real bodies come from other parts of the application
// (disc and BIOS choice, devices and window, netplay gate, host frame, host
// key map, mouse and controllers). The bodies in launch_pending.cpp are
// minimal stand-ins that carry a headless run: the disc from --disc, the BIOS
// from the BIOS argument or the built-in boot ROM image, devices powered on,
// the frame callback registered, no window.
#pragma once
#include <filesystem>
#include <string>

struct LaunchState;

#include "app/input/host_keymap.h"
#include "app/launch/bios_choice.h"
#include "app/launch/disc_choice.h"

// Devices (DMA, MDEC, timers, interrupts, SIO, pads, SPU, CD-ROM with the
// boot disc, memory cards). False ends the launch with exit code 1.
bool launch_start_devices(LaunchState& st);
// Window, input, audio and presentation. False ends the launch.
bool launch_open_window(LaunchState& st);
// Registers the frame callback; netplay admission checks. False ends the
// launch.
bool launch_netplay_gate(LaunchState& st);
// The VBlank frame callback: one host frame.
void host_frame_vblank_callback(void);

// Destroys the present texture, the SDL renderer, the game window and the
// hidden validation window, then quits SDL (run end and final teardown).
void launch_close_window(void);
