// Keyboard binds: for five players a keyboard map of the 24 PS1 inputs
// (16 buttons and the 8 stick directions), each with a primary and an
// optional second key; the file "keybinds.ini"; and the button word and
// stick bytes that SDL's keyboard state gives a player. A latch keeps a key
// that the host just used away from the game until it is released.
//
// Key codes: 0 unbound, 1..511 an SDL scancode, 513..517 mouse buttons 1..5.
#pragma once
#include <cstdint>
#include <string>

constexpr int kKeybindPlayers = 5;
constexpr int kKeybindRows = 24;
constexpr int kKeyMouseFirst = 513;  // mouse button 1 (left)
constexpr int kKeyMouseLast = 517;   // mouse button 5

// Works out the file path from the program's first argument (may be null),
// reads the file or, when it does not exist, writes it from the current
// tables; a player left completely unbound gets the default map back.
void keybinds_load(const char* argv0);
// The file path keybinds_load would use for argv0.
std::string keybinds_path_for(const char* argv0);
// Writes the file from the current tables (silently nothing on failure).
void keybinds_write();
int keybinds_parse_key(const char* text);

// Active-low button word of rows 0..15 for player 1..5; -1 for a bad player
// or a null state.
int32_t keybinds_pad_buttons(const uint8_t* keys, int player);
// Overwrites the stick bytes of active stick rows (caller presets 128).
void keybinds_pad_analog(const uint8_t* keys, int player, uint8_t analog[4]);
bool keybinds_dpad_active(const uint8_t* keys, int player);
bool keybinds_input_active(const uint8_t* keys, int player, int row);
// A copy of a 512-byte keyboard state in which player 1's latched keys read
// released; a null input gives all zeros.
void keybinds_mask_latched_keys(const uint8_t* keys, uint8_t out[512]);

bool keybinds_latched(int player, int code);
void keybinds_set_latch(int player, int code);
void keybinds_clear_latch(int player, int code);

// For a controls page.
int keybinds_row_count();
const char* keybinds_row_name(int row);
const char* keybinds_row_label(int row);
int keybinds_get_primary(int player, int row);
int keybinds_get_secondary(int player, int row);
void keybinds_set_primary(int player, int row, int code);
void keybinds_set_secondary(int player, int row, int code);
void keybinds_reset_player(int player);
void keybinds_save();
const int (*keybinds_table())[kKeybindRows];
// All five players back to the default map, second codes and latches
// cleared, no file path (start-up state; for tests and a fresh load).
void keybinds_reset_all();
