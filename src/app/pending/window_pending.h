// Stand-ins for functions of parts other helpers build (launch flow, pad
// sampling, bindings, controllers, events and hotkeys, key map, mouse).
// The real functions replace these at merge time; the declarations keep
// their final names and signatures.
#pragma once
#include <cstdint>

struct SDL_Window;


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

// Player p's (0 or 1) opened gamepad: its held buttons (bit n = SDL gamepad
// button n; 0 without a gamepad), and a rumble request (1 sent, 0 refused
// with the reason in sdl_host_error(), -1 no gamepad). The controller slots
// belong to the controller assignment; these read them.
uint32_t input_player_gamepad_buttons(int player);
bool input_player_has_gamepad(int player);
int input_player_rumble(int player, uint16_t low, uint16_t high, uint32_t duration_ms);
