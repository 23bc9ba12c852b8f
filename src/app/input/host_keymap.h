// The host's own keyboard shortcuts (fullscreen, fast forward, volume, the
// FPS readout, rewind, the save-state menu, scanlines, the fast-forward
// toggle, the capture mark, the present shot), read from the [KeyMap] section of "config.ini":
// each action has up to four bindings, each a key with an exact set of the
// Ctrl, Alt and Shift groups (GUI keys are ignored). An action the file does
// not name keeps its default; one the file leaves without any usable key
// ("none", "(unbound)", or only unknown names) stays unbound.
//
//   [KeyMap]
//   Fullscreen = Alt+Return, F11
//   Rewind = Ctrl+Shift+R
//   DisplayPerf = none
#pragma once
#include <cstddef>
#include <cstdint>

enum HostKeyAction : int {
  kHostKeyFullscreen = 0,
  kHostKeyTurbo = 1,
  kHostKeyVolumeUp = 2,
  kHostKeyVolumeDown = 3,
  kHostKeyDisplayPerf = 4,
  kHostKeyRewind = 5,
  kHostKeySaveStateMenu = 6,
  kHostKeyScanlines = 7,
  kHostKeyTurboToggle = 8,
  kHostKeyCaptureMark = 9,
  kHostKeyPresentShot = 10,
  kHostKeyActionCount = 11,
};

// The stored modifier groups (SDL's left and right bits of each).
enum : uint16_t { kHostModShift = 0x0003, kHostModCtrl = 0x00C0, kHostModAlt = 0x0300 };
inline constexpr int kHostKeyMaxBindings = 4;

struct HostKeyBinding {
  int32_t keycode;    // SDL keycode
  int32_t scancode;   // SDL scancode
  int32_t modifiers;  // groups above
  friend bool operator==(const HostKeyBinding&, const HostKeyBinding&) = default;
};
struct HostKeyActionBindings {
  HostKeyBinding bindings[kHostKeyMaxBindings];
  int32_t count;
  int32_t explicit_unbound;  // the file left the action without a key: no default
};
struct HostKeyMap {
  HostKeyActionBindings actions[kHostKeyActionCount];
};

// The map in force (defaults until host_keymap_load reads a file).
const HostKeyMap& host_keymap_current();
// The action's name in the file ("Fullscreen", ...); null outside the actions.
const char* host_keymap_action_name(int action);

// Clears the map, reads [KeyMap] from path (null, empty or unreadable: no
// file), then applies the defaults.
void host_keymap_load(const char* path);
// Every action without bindings that the file did not unbind gets its defaults.
void host_keymap_apply_defaults();
// A key event (modifier state as SDL reports it) triggers the action: the
// modifier groups equal a binding's exactly, and the keycode (or, when
// scancode > 0, the scancode) equals that binding's.
bool host_keymap_event_matches(int action, int32_t keycode, int32_t scancode, uint16_t modifiers);
// One of the action's keys is down in keys (indexed by scancode, 512 entries)
// with exactly its modifier groups.
bool host_keymap_held(int action, const uint8_t* keys, uint16_t modifiers);
// The keycode-only form of host_keymap_event_matches.
bool host_keymap_key_matches(int action, int32_t keycode, uint16_t modifiers);
// The first binding as text ("Ctrl+Shift+S", "LBRK"), cut to fit buffer;
// "F7" for an unbound save-state menu that the file did not unbind, else
// empty. Returns buffer, or a constant "" when buffer is null or size is 0.
const char* host_keymap_binding_text(int action, char* buffer, size_t size);
// ASCII comparison ignoring letter case; false when either is null.
bool host_keymap_name_equal(const char* a, const char* b);
