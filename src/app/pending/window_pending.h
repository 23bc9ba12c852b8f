// Stand-ins for the events-and-hotkeys step of the host frame until the
// host UI's event handling replaces them.
#pragma once
#include <cstdint>

// Events and hotkeys; false when the queue could not be drained.
bool hotkey_pump_events(void);
bool hotkey_pad_binding_held(int index, int code);
void hotkey_toggle_fast_forward(void);

