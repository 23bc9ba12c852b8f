// Stand-ins for functions of parts other helpers build (launch flow, pad
// sampling, bindings, controllers, events and hotkeys, key map, mouse).
// The real functions replace these at merge time; the declarations keep
// their final names and signatures.
#pragma once
#include <cstdint>

struct SDL_Window;

// Launch dialog: "%s: %s\n" on stderr, then a warning box unless headless or
// hidden-window.
void app_error_dialog(const char* title, const char* text);

// Pads (per-frame sampling, headless policy, PSX_HOLD_PADS).
void input_poll_pads(void);
void input_apply_hold_pads(void);
void input_apply_controller_policy(uint16_t buttons);
bool input_dev_input_enabled(void);

// Bindings and controllers at launch.
void input_bindings_load(const char* argv0);
int input_players_configure(void);

// Events and hotkeys; false when the queue could not be drained.
bool hotkey_pump_events(void);
bool hotkey_pad_binding_held(int index, int code);
void hotkey_toggle_fast_forward(void);
bool host_keymap_held(int action, const uint8_t* keys, uint16_t modifiers);

// Mouse policy's per-frame step.
void input_mouse_update(SDL_Window* window, bool host_idle);

// Netplay session start (the session's options record is the launch's): 0
// or an error code after the start-failure report. No transport here.
int32_t netplay_start_request(int32_t transport, const char* bind, const char* peer, uint32_t session_id);
// Freeze watchdog start for the named emulation thread.
void crash_start_watchdog(const char* thread_name);

extern "C" {
// Save-state and rewind blocks for the current game mode.
void savestate_set_mode_blocked(int32_t flag);
void rewind_set_title_blocked(int32_t flag);
}
