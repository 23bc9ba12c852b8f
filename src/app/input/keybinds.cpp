/*
 * Keeps a primary and a second key code for each player and row, and turns a keyboard snapshot
 * plus the live mouse buttons into pad state. A static constructor fills the tables with the
 * default map, keybinds_load lays the INI over them, and the setters change memory until
 * keybinds_save writes it out. The button word, the stick bytes and the d-pad test all go through
 * keybinds_input_active, which also clears latches, so polling changes state.
 */
#include "app/input/keybinds.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "app/input/input_bindings.h"
#include "config/config_values.h"
#include "platform/atomic_file.h"
#include "platform/regular_file.h"
#include "platform/sdl/sdl_keys.h"
#include "platform/sdl/sdl_pad.h"
#include "util/paths.h"

namespace {

struct RowInfo {
  const char* name;
  const char* label;
  uint16_t bit;
};

// The order matters: keybinds_pad_buttons reads rows 0..15, keybinds_dpad_active rows 0..3, and
// keybinds_pad_analog names 16..23 by number. The names are also the keys in the INI, so renaming
// one loses that row from existing files. Stick rows carry bit 0 because they do not enter the
// button word.
constexpr RowInfo kRows[kKeybindRows] = {
    {"up", "Up", 0x0010},
    {"down", "Down", 0x0040},
    {"left", "Left", 0x0080},
    {"right", "Right", 0x0020},
    {"cross", "Cross (X)", 0x4000},
    {"circle", "Circle (O)", 0x2000},
    {"square", "Square", 0x8000},
    {"triangle", "Triangle", 0x1000},
    {"l1", "L1", 0x0400},
    {"r1", "R1", 0x0800},
    {"l2", "L2", 0x0100},
    {"r2", "R2", 0x0200},
    {"l3", "L3 (stick)", 0x0002},
    {"r3", "R3 (stick)", 0x0004},
    {"start", "Start", 0x0008},
    {"select", "Select", 0x0001},
    {"ls_up", "L-Stick Up", 0},
    {"ls_down", "L-Stick Down", 0},
    {"ls_left", "L-Stick Left", 0},
    {"ls_right", "L-Stick Right", 0},
    {"rs_up", "R-Stick Up", 0},
    {"rs_down", "R-Stick Down", 0},
    {"rs_left", "R-Stick Left", 0},
    {"rs_right", "R-Stick Right", 0},
};

// Up Down Left Right, X S Z A, Q W E R, T Y, Return, Right Shift, the left
// stick on the arrows, the right stick unbound.
constexpr int kDefaultMap[kKeybindRows] = {82, 81, 80, 79, 27, 22, 29, 4, 20, 26, 8, 21,
                                           23, 28, 40, 229, 82, 81, 80, 79, 0, 0, 0, 0};

int g_primary[kKeybindPlayers][kKeybindRows];
int g_second[kKeybindPlayers][kKeybindRows];
// Indexed directly by key code, hence the extra entry; one latch covers every row of the player
// that is bound to that code.
uint8_t g_latch[kKeybindPlayers][kKeyMouseLast + 1];
// The file path; empty until keybinds_load runs. Plain storage: this
// library must not carry out-of-line copies of the string class.
char g_path[1024];

struct Init {
  Init() { keybinds_reset_all(); }
} g_init;

bool good_player(int player) { return player >= 1 && player <= kKeybindPlayers; }
bool good_code(int code) { return code >= 1 && code <= kKeyMouseLast; }

// Mouse codes ignore keys and test the live button mask: 515 gives a shift of 2, so bit 2 is read.
// Code 512 lies in neither range and reads as released.
bool held(const uint8_t* keys, int code) {
  if (code >= 1 && code <= 511) return keys[code] != 0;
  if (code >= kKeyMouseFirst && code <= kKeyMouseLast) return (sdl_mouse_buttons() >> (code - kKeyMouseFirst)) & 1u;
  return false;
}

// A mouse name has to survive keybinds_parse_key when the file is read back: 515 becomes Mouse3,
// which parses to 512 + 3.
std::string key_name(int code) {
  if (code == 0) return "None";
  if (code >= kKeyMouseFirst && code <= kKeyMouseLast) {
    char name[8];
    std::snprintf(name, sizeof name, "Mouse%d", code - 512);
    return name;
  }
  const char* n = sdl_scancode_name(code);
  return n && *n ? n : "None";
}

}  // namespace

void keybinds_reset_all() {
  for (int p = 0; p < kKeybindPlayers; ++p)
    for (int r = 0; r < kKeybindRows; ++r) {
      g_primary[p][r] = kDefaultMap[r];
      g_second[p][r] = 0;
    }
  std::memset(g_latch, 0, sizeof g_latch);
  // Forgets the path too, so a write before the next keybinds_load goes to keybinds.ini in the
  // working directory.
  g_path[0] = 0;
}

// Reduces argv0 to a folder prefix, then appends the file name. An existing program /opt/game/run
// gives /opt/game/keybinds.ini, while a plain run.exe leaves the prefix empty and the file lands
// in the working directory.
std::string keybinds_path_for(const char* argv0) {
  if (!argv0 || !*argv0) return "keybinds.ini";
  const std::string arg(argv0);
  const size_t sep = arg.find_last_of("/\\");
  std::string folder;
  if (arg.back() == '/' || arg.back() == '\\') {
    folder = arg;
  } else {
    std::error_code ec;
    const std::string last = sep == std::string::npos ? arg : arg.substr(sep + 1);
    // A dot in the last part is taken as the sign of a program file, so a missing games/run.exe is
    // cut back to games/ and not treated as a folder still to be made.
    const bool dotted = last.find('.') != std::string::npos;
    if (std::filesystem::is_directory(arg, ec)) {
      folder = arg;
      folder += '/';
    } else if (!dotted && sep != std::string::npos && !std::filesystem::exists(arg, ec)) {
      // Names a folder that is not there (yet).
      folder = arg;
      folder += '/';
    } else if (sep != std::string::npos) {
      folder = arg.substr(0, sep + 1);
    } else if (!dotted) {
      // A bare program name, started through PATH: the program's folder.
      folder = path_exe_dir(argv0).string();
      folder += '/';
    }
  }
  if (folder.size() > 1023) folder.resize(1023);
  folder += "keybinds.ini";
  return folder;
}

void keybinds_load(const char* argv0) {
  std::snprintf(g_path, sizeof g_path, "%s", keybinds_path_for(argv0).c_str());
  std::error_code ec;
  const auto status = std::filesystem::status(std::filesystem::path(g_path), ec);
  if (status.type() == std::filesystem::file_type::not_found) {
    keybinds_write();
    return;
  }
  // Only a regular file is read: a named pipe or a device planted under
  // the name would block start-up for ever.
  std::string why;
  std::FILE* f = platform_fopen_regular(g_path, &why);
  if (!f) {
    // An existing file that cannot be read stays as it is (it holds the
    // player's bindings); this run uses the default map.
    std::fprintf(stderr, "[Keybinds] Cannot read %s (%s); using the built-in keyboard map\n", g_path, why.c_str());
    for (int p = 1; p <= kKeybindPlayers; ++p) keybinds_reset_player(p);
    return;
  }
  // Key lines before a valid player header, or under a foreign one, are skipped. Rows that the
  // file does not mention keep what the tables already hold.
  int current = -1;
  char buf[256];
  while (std::fgets(buf, sizeof buf, f)) {
    std::string line = input_str_trim(buf);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      const size_t close = line.find(']');
      const std::string inner = line.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      current = -1;
      if (inner.rfind("player", 0) == 0) {
        // [player3] gives 2. atoi returns 0 when there are no digits, so [player] gives -1 and,
        // like [player6], opens no section.
        const int p = std::atoi(inner.c_str() + 6) - 1;
        if (p >= 0 && p < kKeybindPlayers) current = p;
      }
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos || current < 0) continue;
    const std::string key = config_ascii_lower(input_str_trim(line.substr(0, eq)));
    const std::string value = input_str_trim(line.substr(eq + 1));
    const size_t comma = value.find(',');
    const std::string first = input_str_trim(value.substr(0, comma));
    const std::string second = comma == std::string::npos ? std::string() : input_str_trim(value.substr(comma + 1));
    for (int r = 0; r < kKeybindRows; ++r)
      if (key == kRows[r].name) {
        g_primary[current][r] = keybinds_parse_key(first.c_str());
        g_second[current][r] = comma == std::string::npos ? 0 : keybinds_parse_key(second.c_str());
        break;
      }
  }
  // fgets returns null both at the end and on an error, so this flag tells them apart; it must be
  // read before fclose.
  const bool read_failed = std::ferror(f) != 0;
  std::fclose(f);
  for (int p = 0; p < kKeybindPlayers; ++p) {
    bool any = false;
    for (int r = 0; r < kKeybindRows; ++r) any = any || g_primary[p][r] != 0;
    if (!any)
      for (int r = 0; r < kKeybindRows; ++r) g_primary[p][r] = kDefaultMap[r];
  }
  if (read_failed) {
    std::fprintf(stderr, "[Keybinds] Cannot read %s; using the built-in keyboard map\n", g_path);
    // A file that broke off midway has already filled some rows, so all players return to the
    // default map instead of keeping a mixture.
    for (int p = 1; p <= kKeybindPlayers; ++p) keybinds_reset_player(p);
    return;
  }
  std::printf("[Keybinds] Loaded %s\n", g_path);
}

void keybinds_write() {
  std::string text =
      "# Tarnwheel Keyboard Keybinds (keyboard -> DualShock).\n"
      "# Edit the values and restart tarnwheel to apply them.\n"
      "# Use SDL key names. Common: A B C ... Z, 0-9, F1-F12, Up Down Left Right,\n"
      "# Return, Tab, Space, Left Shift, Right Shift, Left Ctrl, Right Ctrl,\n"
      "# Backspace, Escape, Backslash. Use \"None\" to leave an input unbound.\n"
      "# Mouse buttons also bind: Mouse1 (left), Mouse2 (middle), Mouse3 (right),\n"
      "# Mouse4/Mouse5 (side); aliases LMB, MMB, RMB.\n"
      "# Each input accepts an optional SECOND binding after a comma - both\n"
      "# assert the input:  cross = X, Mouse1\n"
      "#\n"
      "# Buttons: up/down/left/right, cross/circle/square/triangle, l1/r1/l2/r2,\n"
      "# l3/r3 (stick clicks), start/select. ls_* / rs_* are the left/right\n"
      "# analog-stick DIRECTIONS driven from the keyboard (analog pad modes).\n"
      "#\n"
      "# Every player slot defaults to the same keyboard map. Rebind per slot\n"
      "# for simultaneous multi-keyboard play (route a port to \"Keyboard\").\n"
      "\n";
  char line[512];
  for (int p = 0; p < kKeybindPlayers; ++p) {
    std::snprintf(line, sizeof line, "[player%d]\n", p + 1);
    text += line;
    for (int r = 0; r < kKeybindRows; ++r) {
      if (g_second[p][r] != 0)
        std::snprintf(line, sizeof line, "%-9s = %s, %s\n", kRows[r].name, key_name(g_primary[p][r]).c_str(),
                      key_name(g_second[p][r]).c_str());
      else
        std::snprintf(line, sizeof line, "%-9s = %s\n", kRows[r].name, key_name(g_primary[p][r]).c_str());
      text += line;
    }
    text += "\n";
  }
  if (!atomic_write_file(g_path[0] ? g_path : "keybinds.ini", text.data(), text.size())) return;
  std::printf("[Keybinds] Wrote %s\n", g_path);
}

// SDL's own names win; the aliases are tried only when SDL gives 0. Text that matches nothing also
// returns 0, so an unknown name unbinds the input just as None does. Mouse3 gives 512 + 3 = 515,
// the same code as rmb.
int keybinds_parse_key(const char* text) {
  if (!text || !*text) return 0;
  const int sc = sdl_scancode_from_name(text);
  if (sc != 0) return sc;
  std::string t(text, std::strlen(text) > 31 ? 31 : std::strlen(text));
  t = config_ascii_lower(t);
  struct Alias {
    const char* name;
    int code;
  };
  static constexpr Alias kAliases[] = {
      {"enter", 40},     {"return", 40},      {"tab", 43},         {"space", 44},     {"lshift", 225},
      {"rshift", 229},   {"lctrl", 224},      {"rctrl", 228},      {"lalt", 226},     {"ralt", 230},
      {"backslash", 49}, {"esc", 41},         {"escape", 41},      {"backspace", 42}, {"none", 0},
      {"lmb", 513},      {"mouse left", 513}, {"mmb", 514},        {"mouse middle", 514},
      {"rmb", 515},      {"mouse right", 515}, {"mouse x1", 516},  {"mouse x2", 517},
  };
  for (const Alias& a : kAliases)
    if (t == a.name) return a.code;
  if (t.size() == 6 && t.compare(0, 5, "mouse") == 0 && t[5] >= '1' && t[5] <= '5') return 512 + (t[5] - '0');
  return 0;
}

// Tries the primary key first and the second only when the primary does not fire. A latched key
// counts as released; the poll that finds it physically up removes the latch, so the next press
// counts again. A latch on the primary does not block the second key.
bool keybinds_input_active(const uint8_t* keys, int player, int row) {
  if (!keys || !good_player(player) || row < 0 || row >= kKeybindRows) return false;
  uint8_t* latch = g_latch[player - 1];
  const int p = g_primary[player - 1][row];
  if (good_code(p)) {
    if (latch[p]) {
      if (!held(keys, p)) latch[p] = 0;
    } else if (held(keys, p)) {
      return true;
    }
  }
  const int s = g_second[player - 1][row];
  if (good_code(s)) {
    if (latch[s]) {
      if (!held(keys, s)) latch[s] = 0;
      return false;
    }
    return held(keys, s);
  }
  return false;
}

// Starts with all bits set and clears one for each active row: up and cross give 0xFFFF & ~0x0010
// & ~0x4000 = 0xBFEF. The wider return type keeps -1 distinct from 0xFFFF.
int32_t keybinds_pad_buttons(const uint8_t* keys, int player) {
  if (!keys || !good_player(player)) return -1;
  uint16_t w = 0xFFFF;
  for (int r = 0; r < 16; ++r)
    if (keybinds_input_active(keys, player, r)) w &= static_cast<uint16_t>(~kRows[r].bit);
  return w;
}

void keybinds_pad_analog(const uint8_t* keys, int player, uint8_t analog[4]) {
  if (!keys || !good_player(player) || !analog) return;
  struct Dir {
    int row, byte;
    uint8_t value;
  };
  // Each entry is row, byte index and value, with the bytes in the order left X, left Y, right X,
  // right Y. When opposite directions are both held the later entry wins, so left plus right gives
  // 255, as does up plus down.
  static constexpr Dir kDirs[] = {{18, 0, 0}, {19, 0, 255}, {16, 1, 0}, {17, 1, 255},
                                  {22, 2, 0}, {23, 2, 255}, {20, 3, 0}, {21, 3, 255}};
  for (const Dir& d : kDirs)
    if (keybinds_input_active(keys, player, d.row)) analog[d.byte] = d.value;
}

bool keybinds_dpad_active(const uint8_t* keys, int player) {
  for (int r = 0; r < 4; ++r)
    if (keybinds_input_active(keys, player, r)) return true;
  return false;
}

void keybinds_mask_latched_keys(const uint8_t* keys, uint8_t out[512]) {
  if (!keys) {
    std::memset(out, 0, 512);
    return;
  }
  std::memcpy(out, keys, 512);
  // Reads player 1's latches without clearing them, unlike keybinds_input_active. Mouse codes have
  // no place in the 512 bytes.
  for (int c = 1; c < 512; ++c)
    if (g_latch[0][c]) out[c] = 0;
}

bool keybinds_latched(int player, int code) { return good_player(player) && good_code(code) && g_latch[player - 1][code]; }
void keybinds_set_latch(int player, int code) {
  if (good_player(player) && good_code(code)) g_latch[player - 1][code] = 1;
}
void keybinds_clear_latch(int player, int code) {
  if (good_player(player) && good_code(code)) g_latch[player - 1][code] = 0;
}

int keybinds_row_count() { return kKeybindRows; }
const char* keybinds_row_name(int row) { return row >= 0 && row < kKeybindRows ? kRows[row].name : ""; }
const char* keybinds_row_label(int row) { return row >= 0 && row < kKeybindRows ? kRows[row].label : ""; }
int keybinds_get_primary(int player, int row) {
  return good_player(player) && row >= 0 && row < kKeybindRows ? g_primary[player - 1][row] : 0;
}
int keybinds_get_secondary(int player, int row) {
  return good_player(player) && row >= 0 && row < kKeybindRows ? g_second[player - 1][row] : 0;
}

// Keeps a nonzero code on one row: it is first taken from the other primaries and from all second
// slots, this row's own included. Moving 27 from cross to circle leaves cross at 0. Code 0 only
// unbinds. The default map and the file do not pass through here, so the arrows may serve both the
// d-pad and the left stick until one is set.
void keybinds_set_primary(int player, int row, int code) {
  if (!good_player(player) || row < 0 || row >= kKeybindRows) return;
  int* prim = g_primary[player - 1];
  int* sec = g_second[player - 1];
  if (code != 0)
    for (int r = 0; r < kKeybindRows; ++r) {
      if (r != row && prim[r] == code) prim[r] = 0;
      if (sec[r] == code) sec[r] = 0;
    }
  prim[row] = code;
}

// The sweep includes this row's own primary, so choosing that same key as the second moves it and
// leaves the primary at 0.
void keybinds_set_secondary(int player, int row, int code) {
  if (!good_player(player) || row < 0 || row >= kKeybindRows) return;
  int* prim = g_primary[player - 1];
  int* sec = g_second[player - 1];
  if (code != 0)
    for (int r = 0; r < kKeybindRows; ++r) {
      if (prim[r] == code) prim[r] = 0;
      if (r != row && sec[r] == code) sec[r] = 0;
    }
  sec[row] = code;
}

// Latches are kept, and the file does not change until keybinds_save.
void keybinds_reset_player(int player) {
  if (!good_player(player)) return;
  for (int r = 0; r < kKeybindRows; ++r) {
    g_primary[player - 1][r] = kDefaultMap[r];
    g_second[player - 1][r] = 0;
  }
}

void keybinds_save() {
  // Stores the fallback name first, so that the log line in keybinds_write names the file it
  // wrote.
  if (!g_path[0]) std::snprintf(g_path, sizeof g_path, "keybinds.ini");
  keybinds_write();
}

// Gives the live primary table, not a copy: the first index is the player counted from 0, and
// later edits show through the pointer.
const int (*keybinds_table())[kKeybindRows] { return g_primary; }
