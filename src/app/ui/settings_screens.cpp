/*
 * Runs the settings dialogs as chains of message boxes, each returning the index of the button
 * pressed, or -1 when closed. A screen loops over its submenus; a submenu turns the index into ini
 * values, stores them in port_ini through set, updates the environment or the player slots where
 * needed, and writes the file last. Choices that wait for the next launch end in settings_ui_save,
 * which tells the player so, while the others use save_quiet. Button mapping also polls the pad in
 * settings_ui_capture_source, which blocks until input, cancel or timeout.
 */
#include "app/ui/settings_screens.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/input/controllers.h"
#include "app/input/input_bindings.h"
#include "app/frame/host_frame.h"
#include "app/frame/host_overlays.h"
#include "app/frame/reports.h"
#include "app/frame/runtime_settings.h"
#include "app/input/host_keymap.h"
#include "app/input/hotkeys.h"
#include "app/launch/shutdown.h"
#include "app/launch/window.h"
#include "gl/display_services.h"
#include "config/ini_file.h"
#include "config/settings_writer.h"
#include "platform/sdl/sdl_host.h"
#include "platform/sdl/sdl_pad.h"

namespace {

constexpr const char* kSaveFailed = "Could not save settings. Check that this game folder is writable.";
constexpr const char* kNoBinding =
    "No binding saved. The capture was cancelled, timed out, or the controller disconnected.";
constexpr int32_t kKeyEscape = 27;
// The wait loop compares with <=, so it ends once 15000 ms have passed, the 15 seconds the box
// announces.
constexpr uint32_t kCaptureMs = 14999;
// In raw axis units, where full deflection is about 32767, so a stick must travel roughly 55% of
// its way to count.
constexpr int kAxisThreshold = 18000;

// Changes the settings in memory only; a caller sets all its keys first and then saves, so related
// values reach the file together.
void set(const std::string& key, const std::string& value) { port_ini.values[key] = value; }

// Writes the settings; a failure is explained in a box (and its reason on
// the error stream).
bool save_quiet() {
  std::string error;
  // A failed write leaves the new values in port_ini, and a later save tries them again.
  if (config_ini_save(port_ini, &error)) return true;
  std::fprintf(stderr, "tarnwheel: settings not saved: %s\n", error.c_str());
  settings_ui_notice(kSaveFailed);
  return false;
}

// ---- Display screen ------------------------------------------------------

void resolution_preset() {
  const int c = settings_ui_menu("Resolution preset", "Choose render resolution and presentation ratio. Applies next launch.",
                                 {"1080p 16:9", "1440p 16:9", "1440p 21:9", "4K 16:9", "Cancel"});
  // The rows follow the order of the buttons above, since the button index selects the row. The
  // two 1440p rows differ in width and aspect.
  static const struct {
    const char *resolution, *width, *height, *aspect;
  } kPresets[] = {{"1080p", "1920", "1080", "16:9"},
                  {"1440p", "2560", "1440", "16:9"},
                  {"1440p", "3440", "1440", "21:9"},
                  {"4k", "3840", "2160", "16:9"}};
  // Cancel is index 4 and a closed box gives -1; both leave the settings untouched.
  if (c < 0 || c > 3) return;
  set("resolution", kPresets[c].resolution);
  set("width", kPresets[c].width);
  set("height", kPresets[c].height);
  set("aspect", kPresets[c].aspect);
  config_port_ini_to_env();
  settings_ui_save(true);
}

void screen_mode() {
  const int m = settings_ui_menu("Screen mode", "Choose screen mode",
                                 {"Windowed", "Borderless fullscreen", "Exclusive fullscreen", "Cancel"});
  if (m < 0 || m > 2) return;
  // The window is switched first and the mode is recorded only on success, so a refused mode never
  // reaches the settings file.
  if (display_set_window_mode(app_window(), m) != 0) {
    settings_ui_notice(sdl_host_error());
    return;
  }
  app_set_fullscreen_mode(m);
  set("fullscreen", std::to_string(m));
  save_quiet();
}

void image_fit() {
  const int m = settings_ui_menu("Image fit",
                                 "Fill Screen covers the full window and can stretch the picture.\n"
                                 "Aspect fit preserves the selected presentation ratio.\n"
                                 "These choices apply immediately.",
                                 {"Fill Screen", "Original proportions", "Fit 16:9", "Fit 21:9", "Cancel"});
  if (m < 0 || m > 3) return;
  static const char* const kAspect[] = {nullptr, "native", "16:9", "21:9"};
  set("fill", m == 0 ? "1" : "0");
  // Fill Screen has no ratio of its own, so the stored aspect is kept; its null table entry must
  // not reach set, which would build a string from it.
  if (m != 0) set("aspect", kAspect[m]);
  // Comes before the save, so the running game's environment follows the choice even when the file
  // cannot be written.
  config_port_ini_to_env();
  save_quiet();
}

void refresh_rate() {
  static const char* const kRates[] = {"0", "60", "120", "144", "165", "180", "200", "240"};
  const int c = settings_ui_menu(
      "Refresh rate",
      "Custom rates require exclusive fullscreen. Unsupported modes fall back to desktop refresh. Applies next launch.",
      {"Desktop", "60 Hz", "120 Hz", "144 Hz", "165 Hz", "180 Hz", "200 Hz", "240 Hz", "Cancel"});
  if (c < 0 || c > 7) return;
  set("refresh", kRates[c]);
  // A custom rate needs exclusive fullscreen, so it is chosen along with the rate. Desktop stores
  // 0 and leaves the screen mode alone.
  if (c != 0) set("fullscreen", "2");
  settings_ui_save(true);
}

void picture_quality() {
  struct Choice {
    const char* title;
    std::vector<std::string> buttons;
    const char* key;
    // Runs parallel to buttons: values[i] is what button i stores, so both lists need the same
    // length and order. The stored value need not equal the index; xBR is button 2 but stores "3".
    std::vector<const char*> values;
  };
  static const Choice kChoices[] = {
      {"Antialiasing", {"Off", "FXAA", "FXAA high quality"}, "aa", {"off", "fxaa", "fxaa_hq"}},
      {"Texture filtering", {"Nearest", "Bilinear", "xBR"}, "filter", {"0", "1", "3"}},
      {"VSync", {"Off", "On", "Adaptive"}, "vsync", {"0", "1", "-1"}},
      {"Color style", {"Neutral", "Crisp and vibrant"}, "style", {"neutral", "vibrant"}},
      {"Bloom", {"Off", "Subtle", "Medium"}, "bloom", {"0", "0.1", "0.25"}},
  };
  const int which = settings_ui_menu("Picture quality", "These settings apply next launch.",
                                     {"Antialiasing", "Texture filtering", "VSync", "Color style", "Bloom", "Back"});
  if (which < 0 || which > 4) return;
  const Choice& ch = kChoices[which];
  std::vector<std::string> buttons = ch.buttons;
  buttons.push_back("Cancel");
  const int v = settings_ui_menu(ch.title, "Choose", buttons);
  // Cancel was appended after the choices, so its index equals values.size() and is refused here;
  // for Antialiasing that is 3.
  if (v < 0 || v >= static_cast<int>(ch.values.size())) return;
  set(ch.key, ch.values[v]);
  settings_ui_save(true);
}

// ---- Controllers screen --------------------------------------------------

std::string prefix_of(int p) { return "player" + std::to_string(p) + "."; }

// Device indices of the connected joysticks that are gamepads, in list order.
std::vector<int> connected_gamepads() {
  std::vector<int> out;
  const int n = sdl_joystick_count();
  // The indices can have gaps: of joysticks 0, 1 and 2, where 1 is no gamepad, the result is 0 and
  // 2.
  for (int i = 0; i < n; ++i)
    if (sdl_joystick_is_gamepad(i)) out.push_back(i);
  return out;
}

void choose_device(int p) {
  if (input_lock_device) {
    settings_ui_notice("This game fixes the controller devices.");
    return;
  }
  const std::vector<int> pads = connected_gamepads();
  std::vector<std::string> buttons = {"Automatic controller", "Keyboard", "None"};
  for (size_t n = 0; n < pads.size(); ++n) {
    const char* name = sdl_joystick_name(pads[n]);
    buttons.push_back(std::to_string(n + 1) + ": " + (name ? name : "Controller"));
  }
  buttons.push_back("Cancel");
  const int c = settings_ui_menu("Choose controller", "Connect your controller before opening this list.", buttons);
  // Three fixed entries precede the gamepads, so button 3 is pads[0], and the fixed entries give a
  // negative number. With two gamepads, buttons 3 and 4 are the pads and 5 is Cancel, which the
  // next check refuses.
  const int listed = c - 3;
  if (c < 0 || c > 2 + static_cast<int>(pads.size())) return;
  const std::string prefix = prefix_of(p);
  set(prefix + "kind", c == 1 ? "1" : c == 2 ? "0" : "2");
  // Automatic and a listed gamepad both store kind 2 and differ only in the guid, which stays
  // empty for the fixed entries. It also stays empty when the list has shrunk below the chosen
  // position.
  std::string guid;
  if (listed >= 0) {
    // The list may have changed while the box was open: look the gamepad up
    // again by its position.
    const std::vector<int> now = connected_gamepads();
    if (listed < static_cast<int>(now.size())) {
      char text[40];
      sdl_joystick_guid_text(now[listed], text);
      guid = text;
    }
  }
  set(prefix + "guid", guid);
  input_players_configure();
  save_quiet();
}

void map_buttons(int p) {
  int page = 0;
  for (;;) {
    std::vector<std::string> buttons;
    // Six rows on each of four pages give row indices 0 to 23; button 4 on page 2 is row 16. Next
    // page wraps from page 3 to page 0.
    for (int i = 0; i < 6; ++i) buttons.push_back(input_row_name(page * 6 + i));
    buttons.push_back("Next page");
    buttons.push_back("Back");
    const int c = settings_ui_menu("Map buttons", "Choose a PS1 button or stick direction.", buttons);
    if (c == 6) {
      page = (page + 1) % 4;
      continue;
    }
    if (c < 0 || c > 5) return;
    const char* row = input_row_name(page * 6 + c);
    InputPlayerSlot& slot = input_player_slots[p];
    if (!slot.gamepad) {
      settings_ui_notice("Select a connected controller first.");
      continue;
    }
    // slot is a reference and may change while the capture runs. Comparing the instance afterwards
    // drops the binding if another connection has taken the slot, which would otherwise store it
    // under the wrong guid.
    const int32_t instance = slot.instance;
    const std::string text = std::string("Bind ") + row +
                             ".\nRelease the controller, then click Begin.\nPress the desired button or move a stick. "
                             "Escape cancels. Timeout: 15 seconds.";
    // Cancel or a closed box returns to the same page of rows, not to the player menu.
    if (settings_ui_menu("Map controller button", text.c_str(), {"Begin", "Cancel"}) != 0) continue;
    const std::string source = settings_ui_capture_source(p, row);
    if (!source.empty() && slot.gamepad && slot.instance == instance) {
      set(std::string("map.") + slot.guid + "." + row, source);
      input_players_configure();
      save_quiet();
    } else {
      settings_ui_notice(kNoBinding);
    }
  }
}

void pad_mode(int p) {
  if (input_lock_mode) {
    // The lock is tested before the menu opens, so a fixed mode cannot be changed from here.
    settings_ui_notice("This game fixes the PS1 pad mode.");
    return;
  }
  const int c = settings_ui_menu("PS1 pad mode", "Older games may require Digital mode.", {"Analog", "Digital", "Cancel"});
  if (c < 0 || c > 1) return;
  set(prefix_of(p) + "mode", c == 0 ? "1" : "2");
  input_players_configure();
  save_quiet();
}

void deadzone(int p) {
  const int w = settings_ui_menu("Deadzone", "Choose stick deadzone", {"5%", "10%", "15%", "20%", "Cancel"});
  // Button w stands for (w + 1) * 5 percent of 32767, stored in raw axis units with the fraction
  // cut off: 1638, 3276, 4915 and 6553.
  if (w < 0 || w > 3) return;
  set(prefix_of(p) + "deadzone", std::to_string((w * 32767 + 32767) / 20));
  input_players_configure();
  save_quiet();
}

}  // namespace

int settings_ui_menu(const char* title, const char* text, const std::vector<std::string>& buttons) {
  std::vector<HostMessageButton> choices;
  // Ids count up from 0 in list order, so the result indexes the caller's list. The text pointers
  // belong to the strings in buttons, so the loop must take them by reference; a copy would be
  // gone before the box is shown.
  for (const std::string& b : buttons) choices.push_back({static_cast<int>(choices.size()), b.c_str()});
  HostMessageBox box;
  box.title = title;
  box.text = text;
  box.buttons = choices.data();
  box.button_count = static_cast<int>(choices.size());
  box.parent = app_window();
  return sdl_host_message_box(box);
}

void settings_ui_notice(const char* text) { settings_ui_menu("Tarnwheel", text, {"OK"}); }

bool settings_ui_save(bool notify) {
  // save_quiet has already explained a failure in its own box, so no second notice follows.
  if (!save_quiet()) return false;
  if (notify)
    settings_ui_notice(
        "Saved. Resolution, refresh rate and filtering apply next time you launch this game.\n"
        "Your current game will keep running.");
  return true;
}

void settings_ui_display() {
  for (;;) {
    // Read again on each round rather than kept, so a value changed by a submenu shows when the
    // menu comes back.
    const char* fill = std::getenv("PS1_VORLUNE_FILL_SCREEN");
    const std::string text = std::string("Fill Screen: ") + (fill && fill[0] == '1' ? "On" : "Off") +
                             "\nFill Screen stretches the active image to the entire window.\n"
                             "Aspect fit can leave bars. Resolution does not change the game camera.";
    const int c = settings_ui_menu("Display settings", text.c_str(),
                                   {"Resolution preset", "Screen mode", "Image fit", "Refresh rate", "Picture quality",
                                    "Back"});
    switch (c) {
      case 0: resolution_preset(); break;
      case 1: screen_mode(); break;
      case 2: image_fit(); break;
      case 3: refresh_rate(); break;
      case 4: picture_quality(); break;
      // Back (5) and a closed box (-1) both end up here and leave the screen; the other choices
      // return to the loop.
      default: return;
    }
  }
}

void settings_ui_controllers() {
  const int p = settings_ui_menu("Controllers", "Select player", {"Player 1", "Player 2", "Back"});
  if (p < 0 || p > 1) return;
  for (;;) {
    // The texts are rebuilt from the slot on each round, because the submenus can reconfigure it.
    const InputPlayerSlot& slot = input_player_slots[p];
    const char* name = slot.gamepad ? sdl_pad_name(slot.gamepad) : nullptr;
    const std::string device = name ? name : slot.kind == 1 ? "Keyboard" : "No controller connected";
    const std::string text = "Device: " + device + "\nMode: " + (slot.mode == 2 ? "Digital" : "Analog") +
                             "\nDeadzone: " + std::to_string(slot.deadzone * 100 / 32767) + "%";
    const std::string title = "Player " + std::to_string(p + 1);
    const int c = settings_ui_menu(title.c_str(), text.c_str(),
                                   {"Choose device", "Map buttons", "Pad mode", "Deadzone", "Back"});
    switch (c) {
      case 0: choose_device(p); break;
      case 1: map_buttons(p); break;
      case 2: pad_mode(p); break;
      case 3: deadzone(p); break;
      default: return;
    }
  }
}

// Gives the name of a button, or of an axis followed by "-" or "+". Cancel, timeout, a quit, a
// lost pad and a bad player number all give an empty string, so the caller has one message for
// them.
std::string settings_ui_capture_source(int player, const char* row) {
  if (player < 0 || player > 1) return {};
  SdlPad* pad = input_player_slots[player].gamepad;
  SDL_Window* window = app_window();
  const uint64_t start = sdl_host_ticks_ms();
  // From here on the loop is left only by its condition or by break, so the title is put back on
  // each way out.
  const std::string saved_title = sdl_host_window_title(window);
  sdl_host_set_window_title(window, (std::string("Bind ") + row + " - press button / move stick (Esc cancels)").c_str());

  std::string result;
  // Stays false until the pad has been seen at rest once, so a button or stick still held when the
  // capture starts is not bound by mistake.
  bool released = false;
  while (sdl_host_ticks_ms() - start <= kCaptureMs) {
    bool cancelled = false, quit = false;
    HostEvent e;
    while (sdl_host_poll_event(&e)) {
      if (e.type == HostEventType::kQuit) {
        sdl_host_push_event(e);  // the event loop still ends the program
        quit = true;
        // Leaving at once matters, since another poll would fetch the event that was just pushed
        // back.
        break;
      }
      if (e.type == HostEventType::kKeyDown && e.keycode == kKeyEscape) cancelled = true;
    }
    // The pad is tested on each round because it can disappear during the wait; result is still
    // empty at this point.
    if (quit || cancelled || !sdl_pad_connected(pad)) break;

    // The first pressed button, else the first axis beyond the threshold;
    // a source SDL has no name for gives no text but is not at rest.
    std::string text;
    bool active = false;
    // A button without a name marks the pad as active but does not end the search, so a named
    // button held with it is still found.
    for (int b = 0; b <= 25; ++b)
      if (sdl_pad_button(pad, b)) {
        active = true;
        if (const char* name = sdl_pad_button_name(b)) {
          text = name;
          break;
        }
      }
    if (text.empty()) {
      for (int a = 0; a < 6; ++a) {
        const int v = sdl_pad_axis(pad, a);
        // A value of exactly 18000 still counts as at rest. The sum is done in int, so -32768 can
        // be negated without overflow.
        if ((v < 0 ? -v : v) <= kAxisThreshold) continue;
        active = true;
        if (const char* name = sdl_pad_axis_name(a)) text = std::string(name) + (v < 0 ? "-" : "+");
        // The first axis beyond the threshold ends the search even when it has no name.
        break;
      }
    }
    // A binding takes one round at rest and a later one with a named source. An active source
    // without a name neither binds nor counts as released, so the wait goes on.
    if (!active) {
      released = true;
    } else if (released && !text.empty()) {
      result = text;
      break;
    }
    // Pauses between polls so that the wait does not keep a processor core busy.
    sdl_host_delay(10);
  }
  sdl_host_set_window_title(window, saved_title.c_str());
  return result;
}
