// Events and hotkeys: the host frame drains SDL's event queue here once per
// frame. Closing the window ends the program; F1, F2, F5, F8 and F9 open the
// in-game screens; the host key map's actions toggle fullscreen, change the
// volume, toggle scanlines, the FPS readout and fast forward, open the
// save-state menu and the rewind overlay; Ctrl+C re-inserts the CD; gamepad
// hot-plug reopens the controllers. Also the modal loops that own the queue
// while the save-state menu or the rewind overlay is open (the guest waits),
// and the gamepad shortcut codes the host frame checks every frame:
//
//   0            no shortcut
//   1..26        gamepad button (code - 1) held together with Back
//   100..111     axis (code - 100) / 2 pushed past 16000 (odd codes
//                positive, even negative), together with Back
//   1001 and up  a chord: bit n of (code - 1000) is gamepad button n
#pragma once
#include <cstdint>

// Takes every pending event; true when the queue was drained (a window
// close ends the process and does not return).
bool hotkey_pump_events(void);
// The modal loop of the open save-state menu: returns once it is closed.
void hotkey_savestate_menu_events(void);
// 1 while that loop waits for the pad shortcut held at the opening to be
// let go (any thread).
int hotkey_menu_chord_latched(void);
// The modal loop of the rewind overlay (returns at once while it is closed).
void hotkey_rewind_overlay_events(void);
// Shortcut index 0 rewind, 1 save-state menu, 2 fast forward while held,
// 3 fast-forward toggle, with its code: held on player 1's gamepad.
bool hotkey_pad_binding_held(int index, int code);
void hotkey_toggle_fast_forward(void);
void hotkey_toggle_fps_readout(void);
// One poll of the rewind overlay's navigation (keys and player 1's pad).
void hotkey_rewind_overlay_pad(void);

// The fast-forward toggle and its speed (-2 not read yet, -1 unlimited,
// else 2..16).
bool hotkey_fast_forward_toggled(void);
int hotkey_fast_forward_speed(void);
// Forgets every hotkey state and puts the host's clock back (a new run;
// tests).
void hotkey_reset(void);
// The clock in milliseconds that the save-state menu's held pad direction
// repeats by (null: the host's tick count). Read on the menu loop's thread.
void hotkey_set_menu_clock(uint32_t (*now_ms)(void));
