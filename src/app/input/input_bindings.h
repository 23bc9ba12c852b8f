// Gamepad bindings: the table that binds each of the 24 PS1 inputs (16
// buttons, 8 stick directions) to gamepad sources, "input.ini" beside the
// executable that edits it (with per-device tables keyed by the SDL GUID),
// the two per-port player slots, the evaluation of a table on a gamepad
// into the active-low PS1 button word, and the sticks turned into the four
// DualShock bytes (radial deadzone, anti-deadzone).
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

struct SdlPad;

constexpr int kInputRows = 24;

// kind 1 gamepad button (index 0..25), 2 axis pushed positive, 3 axis
// pushed negative (index 0 left X, 1 left Y, 2 right X, 3 right Y, 4 left
// trigger, 5 right trigger).
struct BindingSource {
  uint32_t kind;
  uint32_t index;
  bool operator==(const BindingSource&) const = default;
};

struct InputBindingRow {
  uint32_t bit;                         // PS1 bit cleared when active
  const char* name;                     // static row name
  std::vector<BindingSource> sources;   // in the order written
  uint16_t alias;                       // bit also cleared in digital mode
};

struct InputBindingTable {
  InputBindingRow rows[kInputRows];
  InputBindingTable();  // the 24 rows with empty source lists
};

extern InputBindingTable input_default_bindings;
extern std::unordered_map<std::string, InputBindingTable>& input_device_bindings;
extern int32_t input_deadzone;       // 0..32767, initial 3277
extern int32_t input_anti_deadzone;  // initial 0
// The game fixes the players' pad modes / devices ([controller] lock_mode,
// lock_device): the saved choices of the port INI and the Controllers screen
// do not change them.
extern bool input_lock_mode;
extern bool input_lock_device;
extern bool input_controllers_enabled;

// One PS1 port's input assignment.
struct InputPlayerSlot {
  int32_t kind = 0;  // 0 none, 1 keyboard, 2 gamepad
  char guid[40] = {};
  int32_t mode = 1;  // 1 analog, 2 digital
  int32_t deadzone = 3277;
  SdlPad* gamepad = nullptr;
  int32_t instance = -1;
  int32_t last_instance = -1;
  uint8_t rumble_small = 0;
  uint8_t rumble_large = 0;
  uint8_t rumble_known = 0;
  uint8_t rumble_refused = 0;
  uint8_t wheel = 0;

  const InputBindingTable& bindings() const;
  // Left X, left Y, right X, right Y; player is 1-based (keyboard binds).
  void read_analog(int player, uint8_t out[4]) const;
  // The slot's deadzone, or input_deadzone when it is below 1.
  int32_t threshold() const { return deadzone > 0 ? deadzone : input_deadzone; }
};

// Port 1 and port 2.
extern InputPlayerSlot input_player_slots[2];

// The 24 row names in table order; the default source text of each row.
const char* input_row_name(int row);
const char* input_row_default(int row);

void input_bindings_load(const char* argv0);
// The same with the file given (keybinds.ini follows argv0).
void input_bindings_load_file(const std::filesystem::path& ini, const char* argv0);
// The default "input.ini" text (872 bytes).
std::string input_default_ini_text();
std::vector<BindingSource> input_parse_sources(const std::string& text);
void input_binding_set(InputBindingTable& table, const std::string& row, const std::string& text);
InputBindingRow* input_binding_find(InputBindingTable& table, const std::string& row);
const InputBindingRow* input_binding_find(const InputBindingTable& table, const std::string& row);
// The table for a device GUID text (empty: the default table).
const InputBindingTable& input_bindings_for_guid(const char* guid);
// The device table for guid, made from the default table when missing.
InputBindingTable& input_device_table(const std::string& guid);
uint16_t input_eval_gamepad_bindings(const InputBindingTable& table, SdlPad* pad, bool analog_mode, int32_t deadzone,
                                     uint32_t ignore_mask);
void input_stick_to_axis(int32_t x, int32_t y, int32_t deadzone, int32_t anti_deadzone, uint8_t* out_x,
                         uint8_t* out_y);
bool input_stick_is_native(const InputBindingTable& table, const char* up, const char* down, const char* left,
                           const char* right, uint32_t x_axis, uint32_t y_axis);
void input_stick_from_bindings(const InputBindingTable& table, const InputPlayerSlot& slot, const char* up,
                               const char* down, const char* left, const char* right, uint8_t* out_x,
                               uint8_t* out_y);
std::string input_str_trim(const std::string& s);
// Rumble off (when the slot's rumble bytes are not both 0) and close.
void input_slot_close_gamepad(InputPlayerSlot& slot);
