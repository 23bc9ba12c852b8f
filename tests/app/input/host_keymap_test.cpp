// The host key map: [KeyMap] parsing (modifier groups exact, "none" and
// unknown names unbinding, the four-binding cap), the defaults, matching
// events and held keys, and the binding text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/input/host_keymap.h"
#include "support/temp_dir.h"

namespace {

// Each constant is one side's SDL modifier bit, left or right. A binding names only the group
// (Ctrl, Shift, Alt), so mixing a left Ctrl with a right Shift checks that either side satisfies
// its group.
constexpr uint16_t kLCtrl = 0x0040, kRShift = 0x0002, kLAlt = 0x0100, kLGui = 0x0400;
// Keycodes here are the lower-case ASCII letters, while scancodes number the key positions from A
// = 4, so F is 4 + 5 = 9 and S is 4 + 18 = 22.
constexpr int32_t kKeyF = 0x66, kScanF = 9, kKeyS = 0x73, kScanS = 22;

// Loads text as config.ini; returns what went to standard error.
std::string load(const std::string& text) {
  tw_test::TempDir dir("tw-keymap-");
  const auto path = dir.write("config.ini", text);
  // Capturing starts just before the load and ends right after it, so the returned text holds the
  // loader's messages alone. Google Test allows one stderr capture at a time, so the two calls
  // must stay paired.
  testing::internal::CaptureStderr();
  host_keymap_load(path.c_str());
  return testing::internal::GetCapturedStderr();
}

// Copies only the first count entries, so comparing the vector checks number and order together
// and ignores unused slots. The action indexes the array unchecked and must be a real one.
std::vector<HostKeyBinding> bindings(int action) {
  const HostKeyActionBindings& a = host_keymap_current().actions[action];
  return std::vector<HostKeyBinding>(a.bindings, a.bindings + a.count);
}

TEST(HostKeyMap, Parsing) {
  struct Case {
    const char* name;
    std::string text;
    int action;
    std::vector<HostKeyBinding> want;
    // Tells an action the file unbound from one that merely has no binding: both give an empty
    // list, but only the first sets the flag.
    bool explicit_unbound;
    std::string err;
  };
  // A key without a character has its scancode with bit 30 set as keycode: F11 is 68 = 0x44, hence
  // 0x40000044.
  const HostKeyBinding alt_return{0x0D, 40, kHostModAlt}, f11{0x40000044, 68, 0};
  // The cases share one global map, so each load must start afresh: Rewind gets Ctrl+Shift+S in
  // one case and must be empty again in the next one that reads it.
  const Case cases[] = {
      {"two keys", "[KeyMap]\nFullscreen = Alt+Return, F11\n", kHostKeyFullscreen, {alt_return, f11}, false, ""},
      {"none unbinds", "[KeyMap]\nFullscreen = none\n", kHostKeyFullscreen, {}, true, ""},
      {"unknown key unbinds", "[KeyMap]\nFullscreen = Hyperdrive\n", kHostKeyFullscreen, {}, true,
       "host_keymap: unknown key 'Hyperdrive'\n"},
      {"empty value unbinds", "[KeyMap]\nTurbo =\n", kHostKeyTurbo, {}, true, ""},
      {"(unbound) pieces skipped", "[KeyMap]\nTurbo = (UNBOUND), , Tab\n", kHostKeyTurbo, {{9, 43, 0}}, false, ""},
      {"modifiers in any order and case", "[keymap]\r\nrewind = shift+CTRL+ s\r\n", kHostKeyRewind,
       {{kKeyS, kScanS, kHostModCtrl | kHostModShift}}, false, ""},
      {"four bindings at most", "[KeyMap]\nScanlines = A, B, C, D, E\n", kHostKeyScanlines,
       {{'a', 4, 0}, {'b', 5, 0}, {'c', 6, 0}, {'d', 7, 0}}, false, ""},
      {"other sections and comments ignored",
       "Rewind = R\n[Other]\nRewind = R\n  ; Rewind = R\n[KeyMap]\n# Rewind = R\n\tUnknownAction = R\n", kHostKeyRewind,
       {}, false, ""},
      {"a later section ends the key map", "[KeyMap]\n[Video]\nRewind = R\n", kHostKeyRewind, {}, false, ""},
      {"defaults for what the file leaves", "[KeyMap]\nRewind = R\n", kHostKeyCaptureMark,
       {{0x6D, 16, kHostModCtrl}}, false, ""},
      // F9 opens the diagnostics screen: the toggle's default is F10.
      {"fast-forward toggle default", "", kHostKeyTurboToggle, {{0x40000043, 67, 0}}, false, ""},
      {"present shot default", "", kHostKeyPresentShot, {{0x40000045, 69, 0}}, false, ""},
      {"present shot rebound", "[KeyMap]\nPresentShot = Ctrl+F12\n", kHostKeyPresentShot,
       {{0x40000045, 69, kHostModCtrl}}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The load has to come first, since the two checks below read the map it leaves. An empty
    // expected text also demands silence, for instance when the fifth binding is dropped.
    EXPECT_EQ(load(c.text), c.err);
    EXPECT_EQ(bindings(c.action), c.want);
    EXPECT_EQ(host_keymap_current().actions[c.action].explicit_unbound != 0, c.explicit_unbound);
  }
}

TEST(HostKeyMap, EventsMatchExactModifierGroups) {
  load("[KeyMap]\nRewind = ctrl+shift+s\nFullscreen = none\n");
  struct Case {
    int action;
    int32_t keycode, scancode;
    uint16_t mods;
    bool want;
  };
  // Left Ctrl and right Shift make 0x0042, which matches. Adding GUI (0x0442) changes nothing, but
  // adding Alt (0x0142) breaks the match.
  const Case cases[] = {
      {kHostKeyRewind, kKeyS, kScanS, kLCtrl | kRShift, true},
      {kHostKeyRewind, kKeyS, kScanS, kLCtrl | kRShift | kLGui, true},  // GUI keys are ignored
      {kHostKeyRewind, kKeyS, kScanS, kLCtrl | kRShift | kLAlt, false},  // Alt is extra
      {kHostKeyRewind, kKeyS, kScanS, kLCtrl, false},
      {kHostKeyRewind, 0, kScanS, kLCtrl | kRShift, true},   // by scancode (another layout's keycode)
      {kHostKeyRewind, 0, 0, kLCtrl | kRShift, false},       // no scancode: the keycode decides
      {kHostKeyFullscreen, 0x0D, 40, kLAlt, false},          // unbound: no default
      {kHostKeyFullscreen + 10, kKeyS, kScanS, 0, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(host_keymap_event_matches(c.action, c.keycode, c.scancode, c.mods), c.want)
        << c.action << " " << c.keycode << " " << c.mods;
  // This variant takes no scancode, so the keycode and modifiers decide alone.
  EXPECT_TRUE(host_keymap_key_matches(kHostKeyRewind, kKeyS, kLCtrl | kRShift));
  EXPECT_FALSE(host_keymap_key_matches(kHostKeyRewind, kKeyS, 0));
}

TEST(HostKeyMap, DefaultsTellFFromCtrlF) {
  // A null path restores the defaults, which is needed because the map loaded by an earlier test
  // in the same process would otherwise remain.
  host_keymap_load(nullptr);
  EXPECT_TRUE(host_keymap_event_matches(kHostKeyDisplayPerf, kKeyF, kScanF, 0));
  EXPECT_FALSE(host_keymap_event_matches(kHostKeyFullscreen, kKeyF, kScanF, 0));
  EXPECT_TRUE(host_keymap_event_matches(kHostKeyFullscreen, kKeyF, kScanF, kLCtrl));
  EXPECT_FALSE(host_keymap_event_matches(kHostKeyDisplayPerf, kKeyF, kScanF, kLCtrl));

  // The array is indexed by scancode, and modifiers are passed separately, so Ctrl+F counts as
  // held without Ctrl's own entry being set.
  uint8_t keys[512] = {};
  keys[kScanF] = 1;
  EXPECT_TRUE(host_keymap_held(kHostKeyDisplayPerf, keys, 0));
  EXPECT_FALSE(host_keymap_held(kHostKeyFullscreen, keys, 0));
  EXPECT_TRUE(host_keymap_held(kHostKeyFullscreen, keys, kLCtrl));
  EXPECT_FALSE(host_keymap_held(kHostKeyTurbo, keys, 0));
  EXPECT_FALSE(host_keymap_held(kHostKeyDisplayPerf, nullptr, 0));

  // A missing file leaves the defaults too.
  host_keymap_load("/nonexistent/config.ini");
  EXPECT_TRUE(host_keymap_event_matches(kHostKeyTurbo, 9, 43, 0));
}

TEST(HostKeyMap, BindingText) {
  load("[KeyMap]\nVolumeUp = Ctrl+Shift+Keypad +\nScanlines = [\nTurbo = Alt+'\nRewind = Ctrl+Shift+F\n"
       "TurboToggle = none\n");
  struct Case {
    int action;
    // The size told to the function, which may be smaller than the real 64-byte buffer.
    size_t size;
    std::string want;
  };
  // Rewind's full text is "Ctrl+Shift+F"; size 6 leaves room for five characters and the
  // terminator, and size 1 for the terminator alone. Actions absent from the loaded text show
  // their defaults.
  const Case cases[] = {
      {kHostKeyVolumeUp, 64, "Ctrl+Shift+KEYPAD +"},
      {kHostKeyScanlines, 64, "LBRK"},
      {kHostKeyTurbo, 64, "Alt+APOS"},
      {kHostKeyFullscreen, 64, "Alt+RETURN"},
      {kHostKeySaveStateMenu, 64, "F7"},
      {kHostKeyTurboToggle, 64, ""},
      {kHostKeyRewind, 6, "Ctrl+"},  // cut to fit, always terminated
      {kHostKeyRewind, 1, ""},
      {kHostKeyActionCount, 64, ""},
  };
  for (const Case& c : cases) {
    char buf[64];
    // Filling the buffer with a visible character makes a missing terminator or an untouched
    // buffer show up in the comparison.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(std::string(host_keymap_binding_text(c.action, buf, c.size)), c.want) << c.action;
  }
  // Even without a buffer the result must be a readable empty string, so callers can print it
  // directly.
  EXPECT_STREQ(host_keymap_binding_text(kHostKeyRewind, nullptr, 8), "");

  // An unbound save-state menu still names F7 unless the file unbound it.
  load("[KeyMap]\nSaveStateMenu = none\n");
  char buf[16];
  EXPECT_STREQ(host_keymap_binding_text(kHostKeySaveStateMenu, buf, sizeof buf), "");
}

}  // namespace
