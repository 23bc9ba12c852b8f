// Controller assignment and hot-plug: which SDL game controller feeds which
// PS1 port. Reads the per-player keys of the port INI, opens and closes
// controllers, prefers the device a slot used last or names by GUID,
// recognises steering wheels by name (presented to the game as a JogCon),
// and tells the serial port's pads which type and command set each port
// presents.
#pragma once
#include <cstdint>

struct IniFile;

// Applies the "player0."/"player1." keys and the "map." keys of ini, then
// input_open_controllers.
int input_players_configure(const IniFile& ini);
// The same over the program's port INI.
int input_players_configure();
// Re-checks both slots, opens what is missing, sets the pads' presentation.
// Always 1.
int input_open_controllers();
// Rumble off and close both slots' controllers (kind, GUID and the
// remembered device stay).
void input_close_controllers();
bool input_name_is_wheel(const char* name);

// Player p's (0 or 1) opened gamepad: its held buttons (bit n = gamepad
// button n; 0 without a gamepad), and a rumble request (1 sent, 0 refused,
// -1 no gamepad).
uint32_t input_player_gamepad_buttons(int player);
bool input_player_has_gamepad(int player);
int input_player_rumble(int player, uint16_t low, uint16_t high, uint32_t duration_ms);
