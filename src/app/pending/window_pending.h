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
