#include "app/pending/window_pending.h"

#include <cstdio>

#include "app/frame/host_frame.h"
#include "bus/pad.h"
#include "core/cpu_run.h"
#include "platform/sdl/sdl_host.h"

// Until pad sampling exists both pads stay released.
void input_poll_pads(void) {
  psx_pad_set_buttons(0, 0xFFFF);
  psx_pad_set_buttons(1, 0xFFFF);
}
void input_apply_hold_pads(void) {}
void input_apply_controller_policy(uint16_t buttons) { psx_pad_set_buttons(0, buttons); }
bool input_dev_input_enabled(void) { return false; }

void input_bindings_load(const char*) {}
int input_players_configure(void) { return 0; }

// Drains the queue; a quit or a window close ends the guest run.
bool hotkey_pump_events(void) {
  HostEvent e;
  while (sdl_host_poll_event(&e)) {
    if (e.type == HostEventType::kQuit || e.type == HostEventType::kWindowClose) psx_cpu_request_stop();
  }
  return true;
}
bool hotkey_pad_binding_held(int, int) { return false; }
void hotkey_toggle_fast_forward(void) { host_frame_toggle_fast_forward(); }
bool host_keymap_held(int, const uint8_t*, uint16_t) { return false; }

void input_mouse_update(SDL_Window*, bool) {}

uint32_t input_player_gamepad_buttons(int) { return 0; }
bool input_player_has_gamepad(int) { return false; }
int input_player_rumble(int, uint16_t, uint16_t, uint32_t) { return -1; }
