/*
 * Turns the [KeyMap] section of a config file into key bindings per action and answers whether a
 * key event or the held keys trigger an action. All of it works on one map, g_map, which starts
 * with the built-in defaults. A load empties the map, lets the file fill in actions, and only then
 * gives defaults to those the file left alone, so the order of these steps matters. The matching
 * functions reduce SDL's modifier state to whole groups before comparing it with the stored
 * bindings.
 */
#include "app/input/host_keymap.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/sdl/sdl_keys.h"

namespace {

// The actions: the file's names and the defaults (SDL keycodes and
// scancodes of a US layout).
struct ActionDefaults {
  const char* name;
  int count;
  HostKeyBinding bindings[2];
};
// Indexed by HostKeyAction, so the rows must keep the order of the enum. Keycodes from 0x40000000
// up are SDL's scancode with that bit set: scancode 87 is 0x57 and gives 0x40000057.
const ActionDefaults kActions[kHostKeyActionCount] = {
    {"Fullscreen", 2, {{0x0D, 40, kHostModAlt}, {0x66, 9, kHostModCtrl}}},  // Alt+Return, Ctrl+F
    {"Turbo", 1, {{0x09, 43, 0}}},                                          // Tab
    {"VolumeUp", 1, {{0x40000057, 87, 0}}},                                 // keypad plus
    {"VolumeDown", 1, {{0x40000056, 86, 0}}},                               // keypad minus
    {"DisplayPerf", 1, {{0x66, 9, 0}}},                                     // F
    {"Rewind", 0, {}},
    {"SaveStateMenu", 1, {{0x40000040, 64, 0}}},  // F7
    {"Scanlines", 1, {{0x4000003F, 63, 0}}},      // F6
    {"TurboToggle", 1, {{0x40000043, 67, 0}}},    // F10 (F9 opens the diagnostics screen)
    {"CaptureMark", 1, {{0x6D, 16, kHostModCtrl}}},  // Ctrl+M
    {"PresentShot", 1, {{0x40000045, 69, 0}}},    // F12
};

// Lines are read through a buffer of this size: a longer line continues as
// the next read.
constexpr int kLineBuffer = 512;
// A value is cut to this many bytes (with its terminator).
constexpr size_t kValueBuffer = 256;

HostKeyMap defaults_map();
// Holds the defaults from start-up, so the queries work before any file is loaded.
HostKeyMap g_map = defaults_map();

bool valid_action(int action) { return action >= 0 && action < kHostKeyActionCount; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// s begins with prefix, ignoring letter case.
bool starts_nocase(const std::string& s, const char* prefix) {
  const size_t n = std::strlen(prefix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (lower(s[i]) != lower(prefix[i])) return false;
  return true;
}

// Either side's bit widens to the whole group, the form in which bindings are stored: left Ctrl
// with Num Lock, 0x1040, becomes 0x00C0. Other bits, such as the locks, fall away and cannot spoil
// an exact comparison.
uint16_t groups_of(uint16_t modifiers) {
  uint16_t g = 0;
  if (modifiers & kHostModCtrl) g |= kHostModCtrl;
  if (modifiers & kHostModAlt) g |= kHostModAlt;
  if (modifiers & kHostModShift) g |= kHostModShift;
  return g;
}

// Parses one assignment's value into the action.
void assign(HostKeyActionBindings& a, const std::string& value_text) {
  const std::string value = value_text.substr(0, kValueBuffer - 1);
  // Starting from zero makes a repeated line for the same action replace the earlier one instead
  // of adding to it.
  a.count = 0;
  a.explicit_unbound = 0;
  size_t start = 0;
  // The test includes start == size, so an empty value or the end after a trailing comma is still
  // taken as an empty piece. The last piece sets start to size + 1, which ends the loop.
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string::npos) comma = value.size();
    std::string piece = trim(value.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty() || host_keymap_name_equal(piece.c_str(), "(unbound)") ||
        host_keymap_name_equal(piece.c_str(), "none"))
      continue;
    int32_t modifiers = 0;
    // Strips prefixes in whatever order they come. "Shift+Ctrl+R" collects 0x0003, then 0x00C0,
    // and leaves "R" with modifiers 0x00C3.
    for (;;) {
      if (starts_nocase(piece, "Shift+")) {
        modifiers |= kHostModShift;
        piece.erase(0, 6);
      } else if (starts_nocase(piece, "Ctrl+")) {
        modifiers |= kHostModCtrl;
        piece.erase(0, 5);
      } else if (starts_nocase(piece, "Alt+")) {
        modifiers |= kHostModAlt;
        piece.erase(0, 4);
      } else {
        break;
      }
    }
    piece = trim(piece);
    if (piece.empty()) continue;
    int32_t scancode = 0;
    const int32_t keycode = sdl_key_from_name(piece.c_str(), &scancode);
    // An unknown name costs only its own piece; the other keys on the line are still bound.
    if (keycode == 0) {
      std::fprintf(stderr, "host_keymap: unknown key '%s'\n", piece.c_str());
      continue;
    }
    // Usable keys beyond the fourth are dropped without a message.
    if (a.count < kHostKeyMaxBindings) a.bindings[a.count++] = HostKeyBinding{keycode, scancode, modifiers};
  }
  // Marks the action so that host_keymap_apply_defaults leaves it empty. "none" alone ends here,
  // while "none, F5" binds F5.
  if (a.count == 0) a.explicit_unbound = 1;
}

void read_file(std::FILE* f) {
  char buf[kLineBuffer];
  bool in_keymap = false;
  while (std::fgets(buf, sizeof buf, f)) {
    const char* p = buf;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '\0' || *p == '\r' || *p == '\n' || *p == '#' || *p == ';') continue;
    // Each section header switches reading on or off, so lines before [KeyMap] or under another
    // section are ignored. Text inside the brackets is not trimmed: "[ KeyMap ]" does not match.
    if (*p == '[') {
      std::string name(p + 1);
      const size_t close = name.find(']');
      name = close == std::string::npos ? trim(name) : name.substr(0, close);
      in_keymap = host_keymap_name_equal(name.c_str(), "KeyMap");
      continue;
    }
    if (!in_keymap) continue;
    const std::string line(p);
    // Only the first '=' splits the line, so '=' can itself be the key. A '#' after the value is
    // not a comment here but part of the key name.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = trim(line.substr(0, eq));
    for (int i = 0; i < kHostKeyActionCount; ++i) {
      if (host_keymap_name_equal(name.c_str(), kActions[i].name)) {
        assign(g_map.actions[i], trim(line.substr(eq + 1)));
        break;
      }
    }
  }
}

// The fixed words for one-character key names.
const char* word_for(char c) {
  switch (c) {
    case '"': case '\'': return "APOS";
    case '+': return "PLUS";
    case ',': case '<': return "COMMA";
    case '-': case '_': return "MINUS";
    case '.': case '>': return "DOT";
    case '/': case '?': return "SLASH";
    case ':': case ';': return "SEMI";
    case '=': return "EQUAL";
    case '[': case '{': return "LBRK";
    case '\\': case '|': return "BSLH";
    case ']': case '}': return "RBRK";
    case '`': case '~': return "GRAVE";
    default: return nullptr;
  }
}

HostKeyMap defaults_map() {
  // Zeroed first, so an action without default keys, such as Rewind, ends with count 0 and is not
  // marked unbound.
  HostKeyMap m{};
  for (int i = 0; i < kHostKeyActionCount; ++i) {
    for (int b = 0; b < kActions[i].count; ++b) m.actions[i].bindings[b] = kActions[i].bindings[b];
    m.actions[i].count = kActions[i].count;
  }
  return m;
}

}  // namespace

const HostKeyMap& host_keymap_current() { return g_map; }

const char* host_keymap_action_name(int action) { return valid_action(action) ? kActions[action].name : nullptr; }

void host_keymap_load(const char* path) {
  // Also clears the unbound marks, so nothing from an earlier load carries over. With no readable
  // file the map ends up as the plain defaults.
  g_map = HostKeyMap{};
  // A regular file only: a pipe or device named config.ini would block or never end.
  struct stat st;
  if (path && *path && ::stat(path, &st) == 0 && S_ISREG(st.st_mode)) {
    if (std::FILE* f = std::fopen(path, "rb")) {
      read_file(f);
      std::fclose(f);
    }
  }
  host_keymap_apply_defaults();
}

void host_keymap_apply_defaults() {
  static const HostKeyMap defaults = defaults_map();
  for (int i = 0; i < kHostKeyActionCount; ++i) {
    HostKeyActionBindings& a = g_map.actions[i];
    // Replaces the whole entry: one usable key in the file is enough to lose all defaults of that
    // action.
    if (a.count == 0 && !a.explicit_unbound) a = defaults.actions[i];
  }
}

bool host_keymap_event_matches(int action, int32_t keycode, int32_t scancode, uint16_t modifiers) {
  if (!valid_action(action)) return false;
  const HostKeyActionBindings& a = g_map.actions[action];
  const int32_t groups = groups_of(modifiers);
  for (int i = 0; i < a.count; ++i) {
    const HostKeyBinding& b = a.bindings[i];
    // Exact equality keeps shortcuts on the same key apart. With the defaults, Ctrl+F has groups
    // 0x00C0 and triggers Fullscreen, but not DisplayPerf, whose F is stored with 0.
    if (b.modifiers != groups) continue;
    // The scancode also lets a key match by its position when the keyboard layout gives it another
    // keycode.
    if (b.keycode == keycode || (scancode > 0 && b.scancode == scancode)) return true;
  }
  return false;
}

bool host_keymap_held(int action, const uint8_t* keys, uint16_t modifiers) {
  if (!valid_action(action) || !keys) return false;
  const HostKeyActionBindings& a = g_map.actions[action];
  const int32_t groups = groups_of(modifiers);
  for (int i = 0; i < a.count; ++i) {
    const HostKeyBinding& b = a.bindings[i];
    // The range test comes before the array access: keys has 512 entries, and scancode 0 stands
    // for no known key.
    if (b.scancode >= 1 && b.scancode <= 511 && keys[b.scancode] && b.modifiers == groups) return true;
  }
  return false;
}

bool host_keymap_key_matches(int action, int32_t keycode, uint16_t modifiers) {
  if (!valid_action(action)) return false;
  const HostKeyActionBindings& a = g_map.actions[action];
  const int32_t groups = groups_of(modifiers);
  for (int i = 0; i < a.count; ++i)
    if (a.bindings[i].modifiers == groups && a.bindings[i].keycode == keycode) return true;
  return false;
}

const char* host_keymap_binding_text(int action, char* buffer, size_t size) {
  if (!buffer || size == 0) return "";
  buffer[0] = '\0';
  if (!valid_action(action)) return buffer;
  const HostKeyActionBindings& a = g_map.actions[action];
  size_t len = 0;
  // The key name goes in upper case, with '?' for anything outside ' '..'Z'.
  auto append = [&](const char* text, bool key_name) {
    // Stops one short of size to leave room for the terminator. With size 1 the text stays empty.
    for (; *text && len + 1 < size; ++text) {
      char c = *text;
      if (key_name) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c < ' ' || c > 'Z') c = '?';
      }
      buffer[len++] = c;
    }
    buffer[len] = '\0';
  };
  if (a.count == 0) {
    if (action == kHostKeySaveStateMenu && !a.explicit_unbound) append("F7", false);
    return buffer;
  }
  const HostKeyBinding& b = a.bindings[0];
  // The order is fixed as Ctrl, Alt, Shift, however the file wrote it, and only the first binding
  // is shown.
  if (b.modifiers & kHostModCtrl) append("Ctrl+", false);
  if (b.modifiers & kHostModAlt) append("Alt+", false);
  if (b.modifiers & kHostModShift) append("Shift+", false);
  const char* name = sdl_key_name(b.keycode);
  if (!name || !*name) name = "?";
  // The name is not empty at this point, so reading name[1] stays within the string. '[' lies
  // above 'Z' and would be shown as '?' without its word "LBRK".
  if (name[1] == '\0')
    if (const char* word = word_for(name[0])) name = word;
  append(name, true);
  return buffer;
}

bool host_keymap_name_equal(const char* a, const char* b) {
  if (!a || !b) return false;
  for (; *a && *b; ++a, ++b)
    if (lower(*a) != lower(*b)) return false;
  // True only if both strings ended together. "Turbo" against "TurboToggle" stops with the
  // terminator facing 'T' and is false, which keeps those two actions apart in the file.
  return *a == *b;
}
