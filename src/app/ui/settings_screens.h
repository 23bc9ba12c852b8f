// The in-game settings screens: display and controller settings changed
// while the game runs, built from modal message boxes (the game waits while
// one is open). Every change is a key of the port settings (port_ini) and
// is written to disk at once; some take effect at once, the others at the
// next launch. Also the two box operations the hotkeys use for their own
// messages.
#pragma once
#include <string>
#include <vector>

// One box over the game window with a button per text (ids 0, 1, ...): the
// chosen id, or -1 when the box was closed or could not be shown.
int settings_ui_menu(const char* title, const char* text, const std::vector<std::string>& buttons);
// A message with the single button "OK".
void settings_ui_notice(const char* text);
// Writes port_ini; on success with notify, says which settings apply at the
// next launch. A failed write always says so. True when written.
bool settings_ui_save(bool notify);
// The screens; each returns when the player leaves it.
void settings_ui_display();
void settings_ui_controllers();

// Waits (up to 15 s) for a gamepad source on the player's (0 or 1) gamepad
// for the binding row: a button's name ("a") or an axis name with its
// direction ("leftx-"); a source already active when the capture starts
// counts only after the gamepad was seen at rest. Empty after Escape, a
// quit request (left in the queue), a disconnection or the time limit.
std::string settings_ui_capture_source(int player, const char* row);
