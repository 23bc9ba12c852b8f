// What the launch needs of SDL before any window exists: a warning message
// box and the gamepad button names of controller shortcuts.
#pragma once

// Shows a simple warning message box with the title and text (no parent
// window). False when it cannot be shown (no display).
bool sdl_show_warning_box(const char* title, const char* text);
// The gamepad button index of an SDL button name ("a", "leftshoulder",
// "dpup", ...), -1 when SDL does not know the name.
int sdl_gamepad_button_from_string(const char* name);
