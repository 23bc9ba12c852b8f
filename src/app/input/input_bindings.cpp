/*
 * Binds the named rows of a PSX pad to gamepad buttons and axes, and turns a pad's state into the
 * button word and stick bytes the guest sees. Loading first restores the built-in mapping from
 * kRowSpecs, then applies the ini file on top; a device section starts as a copy of the default
 * table. At run time a player slot finds its table by GUID and falls back to the default one.
 * input_eval_gamepad_bindings then builds the active-low button word, while read_analog fills the
 * stick bytes, at full resolution when a stick is bound to its own axes and as plain directions
 * otherwise.
 */
#include "app/input/input_bindings.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "app/input/keybinds.h"
#include "config/config_values.h"
#include "platform/atomic_file.h"
#include "platform/regular_file.h"
#include "platform/sdl/sdl_pad.h"
#include "util/paths.h"

namespace {

// bit is cleared in the pad word while the row is active. alias is a second bit that is cleared
// only in digital mode, which lets the left stick act as the D-pad. def is parsed just like a
// value from the ini file.
struct RowSpec {
  const char* name;
  uint32_t bit;
  uint16_t alias;
  const char* def;
};

// The list must fill all kInputRows entries, since a missing one would have a null name, which the
// lookups compare with a string. The rs_ rows have neither bit nor alias: they never touch the
// button word and matter only to the analog sticks.
constexpr RowSpec kRowSpecs[kInputRows] = {
    {"up", 0x0010, 0, "dpup"},
    {"down", 0x0040, 0, "dpdown"},
    {"left", 0x0080, 0, "dpleft"},
    {"right", 0x0020, 0, "dpright"},
    {"cross", 0x4000, 0, "a"},
    {"circle", 0x2000, 0, "b"},
    {"square", 0x8000, 0, "x"},
    {"triangle", 0x1000, 0, "y"},
    {"l1", 0x0400, 0, "leftshoulder"},
    {"r1", 0x0800, 0, "rightshoulder"},
    {"l2", 0x0100, 0, "lefttrigger"},
    {"r2", 0x0200, 0, "righttrigger"},
    {"l3", 0x0002, 0, "leftstick"},
    {"r3", 0x0004, 0, "rightstick"},
    {"start", 0x0008, 0, "start"},
    {"select", 0x0001, 0, "back"},
    {"ls_up", 0, 0x0010, "lefty-"},
    {"ls_down", 0, 0x0040, "lefty+"},
    {"ls_left", 0, 0x0080, "leftx-"},
    {"ls_right", 0, 0x0020, "leftx+"},
    {"rs_up", 0, 0, "righty-"},
    {"rs_down", 0, 0, "righty+"},
    {"rs_left", 0, 0, "rightx-"},
    {"rs_right", 0, 0, "rightx+"},
};

// Kind 0 is left for an empty BindingSource, which source_active reports as inactive.
constexpr uint32_t kButton = 1, kAxisPos = 2, kAxisNeg = 3;

bool word_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// One comma-separated piece of a binding value.
bool parse_piece(std::string piece, BindingSource* out) {
  piece = config_ascii_lower(input_str_trim(piece));
  if (piece.empty() || piece == "none" || piece == "disabled") return false;
  int sign = 0;  // 0 none, +1, -1
  // The default file's comment writes the minus sign as U+2212; take it as '-'.
  static const std::string kMinusSign = "\xE2\x88\x92";
  // U+2212 is three bytes in UTF-8, so at least four are needed for the sign and one character
  // before it. "leftx" with that sign becomes "leftx" and -1, the same as "leftx-".
  if (piece.size() >= 4 && piece.compare(piece.size() - 3, 3, kMinusSign) == 0 && word_char(piece[piece.size() - 4])) {
    sign = -1;
    piece.resize(piece.size() - 3);
  } else if (piece.size() >= 2 && (piece.back() == '+' || piece.back() == '-') && word_char(piece[piece.size() - 2])) {
    // The sign counts only after a letter, digit or underscore, so a lone "+" or "-" is not
    // stripped.
    sign = piece.back() == '+' ? 1 : -1;
    piece.pop_back();
  }
  struct Name {
    const char* name;
    uint32_t kind, index;
  };
  static constexpr Name kButtons[] = {
      {"a", kButton, 0},           {"b", kButton, 1},         {"x", kButton, 2},          {"y", kButton, 3},
      {"back", kButton, 4},        {"view", kButton, 4},      {"select", kButton, 4},     {"guide", kButton, 5},
      {"start", kButton, 6},       {"menu", kButton, 6},      {"leftstick", kButton, 7},  {"rightstick", kButton, 8},
      {"leftshoulder", kButton, 9}, {"lb", kButton, 9},       {"l1", kButton, 9},         {"rightshoulder", kButton, 10},
      {"rb", kButton, 10},         {"r1", kButton, 10},       {"dpup", kButton, 11},      {"dpadup", kButton, 11},
      {"dpdown", kButton, 12},     {"dpaddown", kButton, 12}, {"dpleft", kButton, 13},    {"dpadleft", kButton, 13},
      {"dpright", kButton, 14},    {"dpadright", kButton, 14},
      // Stick directions by name; a sign suffix is accepted and ignored.
      {"lsright", kAxisPos, 0},    {"lsleft", kAxisNeg, 0},   {"lsdown", kAxisPos, 1},    {"lsup", kAxisNeg, 1},
      {"rsright", kAxisPos, 2},    {"rsleft", kAxisNeg, 2},   {"rsdown", kAxisPos, 3},    {"rsup", kAxisNeg, 3},
  };
  for (const Name& n : kButtons)
    if (piece == n.name) {
      *out = {n.kind, n.index};
      return true;
    }
  // A trigger without a sign means its positive side: "l2" gives axis 4, positive. The middle
  // number is not used, as the kind comes from the sign.
  static constexpr Name kTriggers[] = {{"lefttrigger", 0, 4}, {"lt", 0, 4}, {"l2", 0, 4},
                                       {"righttrigger", 0, 5}, {"rt", 0, 5}, {"r2", 0, 5}};
  for (const Name& n : kTriggers)
    if (piece == n.name) {
      *out = {sign < 0 ? kAxisNeg : kAxisPos, n.index};
      return true;
    }
  static constexpr const char* kSticks[] = {"leftx", "lefty", "rightx", "righty"};
  for (uint32_t i = 0; i < 4; ++i)
    if (piece == kSticks[i]) {
      // A bare "leftx" names no direction, so it is dropped instead of guessed.
      if (sign == 0) return false;
      *out = {sign < 0 ? kAxisNeg : kAxisPos, i};
      return true;
    }
  // Names outside the tables above are looked up through the SDL pad layer, buttons before axes.
  // An unsigned axis is taken as positive.
  const int b = sdl_pad_button_from_name(piece.c_str());
  if (b >= 0) {
    *out = {kButton, static_cast<uint32_t>(b)};
    return true;
  }
  const int a = sdl_pad_axis_from_name(piece.c_str());
  if (a >= 0) {
    *out = {sign < 0 ? kAxisNeg : kAxisPos, static_cast<uint32_t>(a)};
    return true;
  }
  return false;
}

// The comparison is strict and works the same on both sides: with a threshold of 3277, a value of
// 3278 or -3278 is active and 3277 is not.
bool source_active(const BindingSource& s, SdlPad* pad, int32_t threshold) {
  if (s.kind == kButton) return sdl_pad_button(pad, static_cast<int>(s.index));
  const int32_t v = sdl_pad_axis(pad, static_cast<int>(s.index));
  if (s.kind == kAxisPos) return v > threshold;
  if (s.kind == kAxisNeg) return v < -threshold;
  return false;
}

// Leaves *out alone for an unknown word, so the caller keeps the setting it had.
bool parse_bool_word(const std::string& v, bool* out) {
  const std::string l = config_ascii_lower(v);
  if (l == "1" || l == "on" || l == "yes" || l == "true") {
    *out = true;
    return true;
  }
  if (l == "0" || l == "no" || l == "off" || l == "false") {
    *out = false;
    return true;
  }
  return false;
}

// Empties the device tables as well, which ends the life of any reference handed out by
// input_device_table or input_bindings_for_guid.
void refill_defaults() {
  input_default_bindings = InputBindingTable();
  for (int r = 0; r < kInputRows; ++r) input_binding_set(input_default_bindings, kRowSpecs[r].name, kRowSpecs[r].def);
  input_device_bindings.clear();
}

}  // namespace

InputBindingTable::InputBindingTable() {
  for (int r = 0; r < kInputRows; ++r) {
    rows[r].bit = kRowSpecs[r].bit;
    rows[r].name = kRowSpecs[r].name;
    rows[r].alias = kRowSpecs[r].alias;
  }
}

// Filled during static initialisation, so the defaults work before any file is loaded. Each
// built-in source is found in parse_piece's own tables, so no SDL lookup happens this early.
InputBindingTable input_default_bindings = [] {
  InputBindingTable t;
  for (int r = 0; r < kInputRows; ++r) {
    BindingSource s{};
    if (parse_piece(kRowSpecs[r].def, &s)) t.rows[r].sources.push_back(s);
  }
  return t;
}();
// Never destroyed: no exit-time destructor (and no out-of-line string code).
std::unordered_map<std::string, InputBindingTable>& input_device_bindings =
    *new std::unordered_map<std::string, InputBindingTable>;
// About a tenth of the axis range. It also serves as the threshold for axes bound to buttons when
// a slot sets no positive dead zone of its own.
int32_t input_deadzone = 3277;
int32_t input_anti_deadzone = 0;
bool input_lock_mode = false;
bool input_lock_device = false;
bool input_controllers_enabled = true;
InputPlayerSlot input_player_slots[2];

// An index out of range gives an empty string, not null, so the result can be used as text without
// a check.
const char* input_row_name(int row) { return row >= 0 && row < kInputRows ? kRowSpecs[row].name : ""; }
const char* input_row_default(int row) { return row >= 0 && row < kInputRows ? kRowSpecs[row].def : ""; }

std::string input_str_trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Pieces that do not parse are skipped and the rest are kept: "a, none, leftx-" gives two sources.
// Empty text gives an empty list, which leaves the row unbound.
std::vector<BindingSource> input_parse_sources(const std::string& text) {
  std::vector<BindingSource> out;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    BindingSource s{};
    if (parse_piece(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start), &s))
      out.push_back(s);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

InputBindingRow* input_binding_find(InputBindingTable& table, const std::string& row) {
  for (InputBindingRow& r : table.rows)
    if (row == r.name) return &r;
  return nullptr;
}

const InputBindingRow* input_binding_find(const InputBindingTable& table, const std::string& row) {
  for (const InputBindingRow& r : table.rows)
    if (row == r.name) return &r;
  return nullptr;
}

// Replaces the row's whole list and adds nothing to it, so "cross = none" unbinds cross. An
// unknown row name is ignored.
void input_binding_set(InputBindingTable& table, const std::string& row, const std::string& text) {
  if (InputBindingRow* r = input_binding_find(table, row)) r->sources = input_parse_sources(text);
}

// Looks up without inserting, unlike input_device_table, so an unknown pad follows the default
// table and leaves the map as it is.
const InputBindingTable& input_bindings_for_guid(const char* guid) {
  if (!guid || !*guid) return input_default_bindings;
  const auto it = input_device_bindings.find(guid);
  return it == input_device_bindings.end() ? input_default_bindings : it->second;
}

InputBindingTable& input_device_table(const std::string& guid) {
  auto it = input_device_bindings.find(guid);
  // The copy is taken at this moment: default rows changed later do not reach it. In the ini file,
  // then, [mapping] has to come before a device section that should inherit from it.
  if (it == input_device_bindings.end()) it = input_device_bindings.emplace(guid, input_default_bindings).first;
  return it->second;
}

const InputBindingTable& InputPlayerSlot::bindings() const { return input_bindings_for_guid(guid); }

std::string input_default_ini_text() {
  std::string t =
      "; Tarnwheel input mapping. PSX buttons are active when any listed source is pressed.\n"
      "; Sources use SDL/Xbox names: a,b,x,y,back,start,leftshoulder,rightshoulder,\n"
      "; lefttrigger[/+],righttrigger[/+],leftstick,rightstick (stick clicks -> L3/R3),\n"
      "; dpup,dpdown,dpleft,dpright,leftx-/leftx+/lefty-/lefty+.\n"
      "; Axis capture may append +/\xE2\x88\x92; both forms are accepted. PSX slots are digital.\n"
      "; Optional per-device overrides: [mapping.<sdl-guid>].\n"
      "\n"
      "[controller]\n"
      "enabled = true\n"
      "device = 0\n"
      "deadzone = 3277\n"
      "\n"
      "[mapping]\n";
  // Written from the same specs the defaults are parsed from, for example "cross = a", so reading
  // the new file back gives the built-in mapping.
  for (const RowSpec& r : kRowSpecs) {
    t += r.name;
    t += " = ";
    t += r.def;
    t += '\n';
  }
  return t;
}

void input_bindings_load(const char* argv0) { input_bindings_load_file(path_exe_dir_join(argv0, "input.ini"), argv0); }

void input_bindings_load_file(const std::filesystem::path& ini, const char* argv0) {
  refill_defaults();
  input_controllers_enabled = true;
  std::error_code ec;
  const auto st = std::filesystem::status(ini, ec);
  std::FILE* f = nullptr;
  // A missing file is created but not read back, because refill_defaults has already set the same
  // bindings.
  if (st.type() == std::filesystem::file_type::not_found) {
    const std::string text = input_default_ini_text();
    atomic_write_file(ini, text.data(), text.size());
  } else {
    // Only a regular file is read (a named pipe would block start-up).
    std::string why;
    f = platform_fopen_regular(ini, &why);
    if (!f) std::fprintf(stderr, "[Input] Cannot read %s (%s); using the built-in bindings\n", ini.c_str(), why.c_str());
  }
  if (f) {
    std::string section;
    InputBindingTable* device = nullptr;
    std::string device_guid;
    char buf[4096];
    std::string line;
    auto handle = [&](std::string l) {
      // A # or ; starts a comment anywhere in a line, so neither can be part of a value.
      const size_t cut = l.find_first_of("#;");
      if (cut != std::string::npos) l.resize(cut);
      l = input_str_trim(l);
      if (l.empty()) return;
      if (l.front() == '[' && l.back() == ']') {
        // Lowercasing the section also lowercases the GUID in it, which fits the lower-case hex
        // text SDL uses for GUIDs.
        section = config_ascii_lower(input_str_trim(l.substr(1, l.size() - 2)));
        device = nullptr;
        // rfind with position 0 tests for the prefix, whose length is 8; "[mapping.]" with no GUID
        // selects no table. The pointer stays good while more devices are added, since
        // unordered_map does not move its elements.
        if (section.rfind("mapping.", 0) == 0 && section.size() > 8) device = &input_device_table(section.substr(8));
        return;
      }
      const size_t eq = l.find('=');
      if (eq == std::string::npos) return;
      const std::string key = config_ascii_lower(input_str_trim(l.substr(0, eq)));
      const std::string value = input_str_trim(l.substr(eq + 1));
      if (section == "mapping") {
        input_binding_set(input_default_bindings, key, value);
      } else if (section == "controller") {
        if (key == "deadzone") {
          const long v = std::atol(value.c_str());
          // Text that is not a number reads as 0, and other values are held to 0..32767: 40000
          // becomes 32767.
          input_deadzone = static_cast<int32_t>(std::clamp<long>(v, 0, 32767));
        } else if (key == "enabled") {
          bool b = input_controllers_enabled;
          if (parse_bool_word(value, &b)) input_controllers_enabled = b;
        }
      } else if (device) {
        input_binding_set(*device, key, value);
      }
    };
    // Lines of any length; a line feed ends a line.
    while (std::fgets(buf, sizeof buf, f)) {
      // fgets returns at most 4095 characters at a time, so pieces are joined until one ends in a
      // line feed.
      line += buf;
      if (!line.empty() && line.back() == '\n') {
        handle(line);
        line.clear();
      }
    }
    // The last line may have no line feed and would otherwise be lost.
    if (!line.empty()) handle(line);
    std::fclose(f);
    // Turning controllers off empties the source lists but keeps the tables, so the pads read as
    // idle while the keyboard bindings below still load.
    if (!input_controllers_enabled) {
      for (InputBindingRow& r : input_default_bindings.rows) r.sources.clear();
      for (auto& [guid, table] : input_device_bindings)
        for (InputBindingRow& r : table.rows) r.sources.clear();
    }
  }
  keybinds_load(argv0);
}

uint16_t input_eval_gamepad_bindings(const InputBindingTable& table, SdlPad* pad, bool analog_mode, int32_t deadzone,
                                     uint32_t ignore_mask) {
  if (!pad) return 0xFFFF;
  // The slot's own dead zone applies when positive; 0 or less falls back to the global one.
  const int32_t threshold = deadzone > 0 ? deadzone : input_deadzone;
  uint16_t word = 0xFFFF;
  for (const InputBindingRow& row : table.rows) {
    for (const BindingSource& s : row.sources) {
      // In analog mode the four stick axes (0 to 3) are left to read_analog, or a push would also
      // press buttons. Triggers are axes 4 and 5 and still count.
      if (analog_mode && (s.kind == kAxisPos || s.kind == kAxisNeg) && s.index <= 3) continue;
      // A withheld button is skipped as a source only; another source of the same row can still
      // press it. The index test keeps the shift within 32 bits.
      if (s.kind == kButton && s.index <= 31 && (ignore_mask >> s.index) & 1u) continue;
      if (source_active(s, pad, threshold)) {
        // Clearing the bit marks the row pressed. In digital mode ls_up has bit 0 and alias
        // 0x0010, so 0xFFFF becomes 0xFFEF, the same as D-pad up.
        word &= static_cast<uint16_t>(~row.bit);
        if (!analog_mode) word &= static_cast<uint16_t>(~row.alias);
        break;
      }
    }
  }
  return word;
}

void input_stick_to_axis(int32_t x, int32_t y, int32_t deadzone, int32_t anti_deadzone, uint8_t* out_x,
                         uint8_t* out_y) {
  const int32_t anti = std::clamp(anti_deadzone, 0, 32767);
  *out_x = *out_y = 128;
  // Returns with both bytes centred at 128; going on would divide by 32767 - dz, which is 0 at
  // this limit.
  if (deadzone >= 32767) return;
  const double xs = static_cast<int16_t>(x), ys = static_cast<int16_t>(y);
  const double m = std::sqrt(xs * xs + ys * ys);
  const double dz = std::max(deadzone, 0);
  if (dz >= m || m == 0) return;
  // The dead zone is a circle around the centre, and the travel beyond it is stretched to 0..1. m
  // can reach about 46341 in a corner, so it is capped at 32767 first.
  const double t = std::clamp((std::min(m, 32767.0) - dz) / (32767.0 - dz), 0.0, 1.0);
  // One factor for both axes keeps the stick's angle. With x = 20000, y = 0, a dead zone of 3277
  // and no anti dead zone, t is about 0.567 and vx about 18581; 18581 >> 8 is 72, so the byte is
  // 200.
  const double scale = ((32767.0 - anti) * t + anti) / m;
  const long vx = std::clamp(std::lround(xs * scale), -32768L, 32767L);
  const long vy = std::clamp(std::lround(ys * scale), -32768L, 32767L);
  *out_x = static_cast<uint8_t>((vx >> 8) + 128);
  *out_y = static_cast<uint8_t>((vy >> 8) + 128);
}

// True when each direction has exactly one source and it is the matching side of the given axis.
// Adding "dpleft" to ls_left fails the test, and read_analog then treats the whole stick as plain
// directions.
bool input_stick_is_native(const InputBindingTable& table, const char* up, const char* down, const char* left,
                           const char* right, uint32_t x_axis, uint32_t y_axis) {
  auto only = [&](const char* name, BindingSource want) {
    const InputBindingRow* r = input_binding_find(table, name);
    return r && r->sources.size() == 1 && r->sources[0] == want;
  };
  return only(up, {kAxisNeg, y_axis}) && only(down, {kAxisPos, y_axis}) && only(left, {kAxisNeg, x_axis}) &&
         only(right, {kAxisPos, x_axis});
}

void input_stick_from_bindings(const InputBindingTable& table, const InputPlayerSlot& slot, const char* up,
                               const char* down, const char* left, const char* right, uint8_t* out_x,
                               uint8_t* out_y) {
  *out_x = *out_y = 128;
  if (!slot.gamepad) return;
  const int32_t threshold = slot.threshold();
  auto active = [&](const char* name) {
    const InputBindingRow* r = input_binding_find(table, name);
    if (!r) return false;
    for (const BindingSource& s : r->sources)
      if (source_active(s, slot.gamepad, threshold)) return true;
    return false;
  };
  // Later writes win: with both sides held, right beats left and down beats up. Each axis reads 0,
  // 128 or 255 and nothing in between.
  if (active(left)) *out_x = 0;
  if (active(right)) *out_x = 255;
  if (active(up)) *out_y = 0;
  if (active(down)) *out_y = 255;
}

void InputPlayerSlot::read_analog(int player, uint8_t out[4]) const {
  // 128 is the centre, so a slot without a pad or keyboard reports sticks at rest. The bytes are
  // left x, left y, right x, right y.
  std::memset(out, 128, 4);
  if (kind == 2 && gamepad) {
    const InputBindingTable& t = bindings();
    struct Stick {
      const char *up, *down, *left, *right;
      uint32_t x, y;
    };
    static constexpr Stick kSticks[2] = {{"ls_up", "ls_down", "ls_left", "ls_right", 0, 1},
                                         {"rs_up", "rs_down", "rs_left", "rs_right", 2, 3}};
    for (int i = 0; i < 2; ++i) {
      const Stick& s = kSticks[i];
      if (input_stick_is_native(t, s.up, s.down, s.left, s.right, s.x, s.y))
        input_stick_to_axis(sdl_pad_axis(gamepad, static_cast<int>(s.x)), sdl_pad_axis(gamepad, static_cast<int>(s.y)),
                            threshold(), input_anti_deadzone, &out[2 * i], &out[2 * i + 1]);
      else
        input_stick_from_bindings(t, *this, s.up, s.down, s.left, s.right, &out[2 * i], &out[2 * i + 1]);
    }
  } else if (kind == 1) {
    keybinds_pad_analog(sdl_keyboard_state(nullptr), player, out);
  }
}

// Can be called on a slot that is already closed. Rumble is stopped first because the handle is
// needed for it, and the instance goes to -1 so that the slot keeps no id of a closed pad.
void input_slot_close_gamepad(InputPlayerSlot& slot) {
  if (slot.gamepad) {
    if (slot.rumble_small || slot.rumble_large) sdl_pad_rumble(slot.gamepad, 0, 0, 0);
    sdl_pad_close(slot.gamepad);
  }
  slot.gamepad = nullptr;
  slot.instance = -1;
}
