/*
 * Turns SDL events and polled gamepad state into actions of the host program. In play,
 * hotkey_pump_events empties the queue and hands key presses to key_down, which picks between the
 * settings screens, the key map and the few actions that repeat. While the save-state menu or the
 * rewind overlay is open, a blocking loop reads that queue instead and polls the pad between
 * events. Both loops run between modal_begin and modal_end, which suspend and resume the crash
 * watchdog. g_hk carries key and button history between passes, so that a held button acts once.
 */
#include "app/input/hotkeys.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <string>

#include "app/input/controllers.h"
#include "app/input/input_bindings.h"
#include "app/input/keybinds.h"
#include "app/input/mouse_policy.h"
#include "app/input/pad_sampling.h"
#include "app/frame/runtime_settings.h"
#include "app/frame/accessors.h"
#include "app/frame/host_frame.h"
#include "app/frame/host_overlays.h"
#include "app/frame/reports.h"
#include "app/frame/runtime_settings.h"
#include "app/input/host_keymap.h"
#include "app/input/hotkeys.h"
#include "app/launch/shutdown.h"
#include "app/launch/window.h"
#include "gl/display_services.h"
#include "app/ui/savestate_menu.h"
#include "app/ui/settings_screens.h"
#include "cdrom/cdrom.h"
#include "config/ini_file.h"
#include "diag/diag.h"
#include "platform/sdl/sdl_host.h"
#include "platform/sdl/sdl_pad.h"
#include "state/pad_session_services.h"
#include "state/state_services.h"
#include "state/netplay_interfaces.h"
#include "state/netplay_session.h"
#include "state/savestate_slots.h"

namespace {

// SDL key codes.
constexpr int32_t kKeyBackspace = 8, kKeyReturn = 13, kKeyEscape = 27, kKeySpace = 32;
// SDL gives keys without a character the code 0x40000000 plus their scancode: F1 is scancode 58
// (0x3A), hence 0x4000003A.
constexpr int32_t kKeyF1 = 0x4000003A, kKeyF2 = 0x4000003B, kKeyF5 = 0x4000003E, kKeyF8 = 0x40000041,
                  kKeyF9 = 0x40000042;
constexpr int32_t kKeyRight = 0x4000004F, kKeyLeft = 0x40000050, kKeyDown = 0x40000051, kKeyUp = 0x40000052;
// Modifier groups.
constexpr uint16_t kModShift = 0x0003, kModCtrl = 0x00C0, kModCtrlAltGui = 0x0FC0;
// Gamepad buttons and the stick threshold of the shortcuts and the menu.
constexpr int kPadSouth = 0, kPadEast = 1, kPadWest = 2, kPadBack = 4, kPadRightStick = 8;
constexpr int kPadUp = 11, kPadDown = 12, kPadLeft = 13, kPadRight = 14;
// Compared strictly, so an axis must pass 16000, a little under half of its 32767 range, to count
// as pushed.
constexpr int kStickPush = 16000;
constexpr uint32_t kMenuRepeatMs = 160;

// The last_ fields hold the previous pass of menu_pad_step, which acts on the change from released
// to held. hotkey_reset replaces the whole struct, so the initial values here are also the reset
// state.
struct HotkeyState {
  int32_t opening_key = 0;   // the key that opened the menu, ignored until its key-up
  bool chord_latch = false;  // the menu's pad shortcut must be released first
  bool last_shortcut = false;
  bool last_load = false, last_save = false, last_close = false;
  int last_dir = 0;
  uint32_t last_dir_ms = 0;
  // Cached by the first toggle that turns fast forward on; resetting it to -2 makes the
  // environment variable be read again.
  int ff_speed = -2;
} g_hk;
// The latch as other threads may read it.
std::atomic<bool> g_chord_latched{false};

// Cutting the tick count to 32 bits makes it wrap after about 49.7 days; the unsigned subtraction
// in menu_pad_step still gives the right interval across the wrap.
uint32_t host_clock_ms() { return static_cast<uint32_t>(sdl_host_ticks_ms()); }
// The clock of the menu's pad-direction repeat.
uint32_t (*g_menu_clock)() = host_clock_ms;

// Being noreturn is what lets the kQuit cases below stand without a break: control cannot run on
// into the next case.
[[noreturn]] void window_closed() {
  crash_set_exit_origin("sdl_window_close");
  app_shutdown_services();
  std::exit(0);
}

// Hands the current selection back while closing, so key_map can reopen the menu on the same slot.
void close_menu() {
  savestate_menu_set_open(0, savestate_menu_selected());
  rewind_osd_toast("Save states closed", 800);
}

// Adding the slot count first keeps the remainder from going negative: a step left from slot 0
// passes -1 and lands on the last slot. The call also passes the open flag, so using it on a
// closed menu would open it again.
void select_slot(int slot) { savestate_menu_set_open(1, (slot + kSavestateSlots) % kSavestateSlots); }

// ---- F-key screens -------------------------------------------------------

bool is_screen_key(int32_t key) {
  // Must list the same keys as screen_key, whose last branch takes whatever is left as F9.
  return key == kKeyF1 || key == kKeyF2 || key == kKeyF5 || key == kKeyF8 || key == kKeyF9;
}

void screen_key(int32_t key) {
  if (netplay_active()) {
    settings_ui_notice("Settings cannot be changed during netplay.");
    return;
  }
  // The screens block this thread until the player leaves them, so the watchdog is suspended
  // around them. Each branch has to reach the matching call below; an early return here would
  // leave it suspended.
  crash_watchdog_suspend(1);
  if (key == kKeyF1) {
    // The result is the index of the chosen label, so the tests below depend on the order of this
    // list. Close is 3 and, like any other value, opens nothing.
    const int c = settings_ui_menu("Game settings",
                                   "F1: Interface / settings\nF2: Display\nF8: Controllers and button mapping\n"
                                   "F9: Diagnostics\nF5: Cheat status\nChanges are saved in vorlune-port.ini beside "
                                   "the program, for every game.",
                                   {"Display", "Controllers", "Diagnostics", "Close"});
    if (c == 0) settings_ui_display();
    if (c == 1) settings_ui_controllers();
    if (c == 2) settings_ui_notice(("Settings file:\n" + port_ini.path.string()).c_str());
  } else if (key == kKeyF2) {
    settings_ui_display();
  } else if (key == kKeyF8) {
    settings_ui_controllers();
  } else if (key == kKeyF5) {
    settings_ui_notice("Cheats are not implemented in this build.\nThis menu does not apply cheat codes.");
  } else {
    int w = 0, h = 0;
    sdl_host_window_size(app_window(), &w, &h);
    const std::string text = "Native port diagnostics\nWindow: " + std::to_string(w) + " x " + std::to_string(h) +
                             "\nRenderer: " + (app_launch_renderer() == 1 ? "OpenGL" : "Software fallback") +
                             "\nInternal scale: " + std::to_string(app_present_scale()) +
                             "x\nSettings: " + port_ini.path.string() + "\nSDL: " + sdl_host_version_text();
    settings_ui_notice(text.c_str());
  }
  crash_watchdog_suspend(0);
  input_mouse_release();
  input_release_guard_arm();
}

// ---- Key map -------------------------------------------------------------

bool matches(int action, const HostEvent& e) {
  return host_keymap_event_matches(action, e.keycode, e.scancode, e.modifiers);
}

// The mask covers left and right Ctrl, and either one is enough. Shift or Alt held as well does
// not stop the match.
bool is_cd_reinsert(const HostEvent& e) { return e.keycode == 'c' && (e.modifiers & kModCtrl); }

void cd_reinsert() {
  std::printf("[DEBUG] Re-inserting the CD...\n");
  std::fflush(stdout);
  psx_cdrom_reinsert();
  rewind_osd_toast("CD reinsert", 1500);
}

void toggle_fullscreen() {
  SDL_Window* window = app_window();
  // Desktop fullscreen is a borderless window over the display, not SDL's
  // fullscreen flag: the window-mode state knows which mode is on.
  const bool was_fullscreen = display_window_mode() != 0;
  // Mode 0 is windowed. Going fullscreen takes the configured mode, or mode 1 when the configured
  // value is 0, since passing 0 on would leave the window as it was.
  const int mode = was_fullscreen ? 0 : (app_fullscreen_mode() != 0 ? app_fullscreen_mode() : 1);
  const bool failed = display_set_window_mode(window, mode) != 0;
  rewind_osd_toast(failed ? "Fullscreen change failed" : was_fullscreen ? "Windowed" : "Fullscreen", 1500);
}

// A PNG of the next presented picture in the screenshots folder, named by
// the date and time (and a number when several land in one second).
void present_shot_key() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  static std::string last_stamp;
  static int same_second = 0;
  // The first shot of a second has no number, the second gets "-1" and the third "-2". The count
  // starts over as soon as the stamp differs from the last one, which is why both are static.
  same_second = last_stamp == stamp ? same_second + 1 : 0;
  last_stamp = stamp;
  std::string name = std::string("shot-") + stamp;
  if (same_second > 0) name += "-" + std::to_string(same_second);
  name += ".png";
  const bool staged = app_present_shot_request(name.c_str());
  rewind_osd_toast(staged ? ("Screenshot: screenshots/" + name).c_str() : "No screenshot here", 1500);
}

// The first match wins, so when two actions share a key the one tested earlier here gets it and
// the other never runs.
void key_map(const HostEvent& e) {
  if (matches(kHostKeyRewind, e)) {
    input_mouse_release();
    rewind_open_overlay();
  } else if (matches(kHostKeySaveStateMenu, e)) {
    input_mouse_release();
    input_mouse_release();
    // The save-state menu is not opened on top of the rewind overlay, as each has its own loop
    // that takes events from the queue.
    if (rewind_overlay_open()) return;
    if (!savestate_menu_is_open()) {
      savestate_menu_set_open(1, savestate_menu_selected());
      // The menu's loop ignores this key until its key-up arrives; otherwise the press that opened
      // the menu could also close it or pick a slot.
      g_hk.opening_key = e.keycode;
      g_hk.chord_latch = true;
    } else {
      close_menu();
    }
  } else if (is_cd_reinsert(e)) {
    cd_reinsert();
  } else if (matches(kHostKeyTurboToggle, e)) {
    hotkey_toggle_fast_forward();
  } else if (matches(kHostKeyCaptureMark, e)) {
    rewind_osd_toast("Capture mark needs a debug-tools build", 2000);
  } else if (matches(kHostKeyPresentShot, e)) {
    present_shot_key();
  } else if (matches(kHostKeyDisplayPerf, e)) {
    hotkey_toggle_fps_readout();
  } else if (matches(kHostKeyScanlines, e)) {
    // The current strength is read along with the switch and handed back, so turning scanlines off
    // and on does not change it. 0.5 stands if the call leaves it unset.
    float strength = 0.5f;
    const int on = app_scanlines(&strength) ? 0 : 1;
    app_set_scanlines(on, strength);
    rewind_osd_toast(on ? "Scanlines on" : "Scanlines off", 1200);
  } else if (matches(kHostKeyVolumeUp, e)) {
    host_ui_adjust_volume(+5);
  } else if (matches(kHostKeyVolumeDown, e)) {
    host_ui_adjust_volume(-5);
  } else if (matches(kHostKeyFullscreen, e)) {
    toggle_fullscreen();
  }
}

// Held keys: only the CD re-insert and the volume repeat.
void key_repeat(const HostEvent& e) {
  if (is_cd_reinsert(e))
    cd_reinsert();
  else if (matches(kHostKeyVolumeUp, e))
    host_ui_adjust_volume(+5);
  else if (matches(kHostKeyVolumeDown, e))
    host_ui_adjust_volume(-5);
}

// Escape ends a netplay session and then still goes through the normal handling. Screen keys are
// tested before the key map, so an action bound to plain F1 is not reached, while Ctrl, Alt or GUI
// with F1 goes to the map. Shift is not in the mask: Shift+F1 opens the screen.
void key_down(const HostEvent& e) {
  if (e.keycode == kKeyEscape && netplay_active()) netplay_end_session("netplay_escape");
  if (!(e.modifiers & kModCtrlAltGui) && !e.repeat) {
    if (is_screen_key(e.keycode)) {
      screen_key(e.keycode);
      return;
    }
    key_map(e);
  } else if (e.repeat) {
    key_repeat(e);
  } else {
    key_map(e);
  }
}

// Reopens the controllers only when the lost pad belonged to a player slot. It returns right
// after, because reopening can change the slots being walked and one pass serves both players.
void pad_removed(int32_t instance) {
  for (const InputPlayerSlot& slot : input_player_slots) {
    if (slot.gamepad && slot.instance == instance) {
      input_close_controllers();
      input_open_controllers();
      return;
    }
  }
}

// ---- Save-state menu ------------------------------------------------------

void menu_key(const HostEvent& e) {
  const int32_t k = e.keycode;
  const int slot = savestate_menu_selected();
  // Keys 1 to 9 select slots 0 to 8, then 0, - and = select 9, 10 and 11, following the number
  // row. These tests come before the menu's own binding, so a digit bound to the menu selects a
  // slot here and does not close it.
  if (k >= '1' && k <= '9') {
    select_slot(k - '1');
  } else if (k == '0') {
    select_slot(9);
  } else if (k == '-') {
    select_slot(10);
  } else if (k == '=') {
    select_slot(11);
  } else if (matches(kHostKeySaveStateMenu, e) || k == kKeyEscape || k == kKeyBackspace) {
    close_menu();
  } else if (k == kKeyLeft || k == kKeyUp) {
    select_slot(slot - 1);
  } else if (k == kKeyRight || k == kKeyDown) {
    select_slot(slot + 1);
  } else if (k == kKeyReturn || k == kKeySpace) {
    // Argument 1 saves and 0 loads, as with the S and L keys below; Return or Space saves only
    // while Shift is held.
    savestate_hotkey_slot_action((e.modifiers & kModShift) ? 1 : 0);
  } else if (k == 'l') {
    savestate_hotkey_slot_action(0);
  } else if (k == 's') {
    savestate_hotkey_slot_action(1);
  }
}

// One poll of player 1's pad, made by the menu loop when the event queue is empty. Without a pad
// everything reads as released, which also clears the latch.
void menu_pad_step() {
  SdlPad* pad = input_player_slots[0].gamepad;
  auto held = [pad](int b) { return pad && sdl_pad_button(pad, b); };
  const int x = pad ? sdl_pad_axis(pad, 0) : 0;
  int dir = 0;
  if (held(kPadRight) || held(kPadDown) || x > kStickPush)
    dir = 1;
  else if (held(kPadLeft) || held(kPadUp) || x < -kStickPush)
    dir = -1;

  const bool load = held(kPadSouth), save = held(kPadWest), back = held(kPadEast);
  bool close = back && !g_hk.last_close;
  if (load && !g_hk.last_load) savestate_hotkey_slot_action(0);
  if (save && !g_hk.last_save) savestate_hotkey_slot_action(1);
  g_hk.last_load = load;
  g_hk.last_save = save;
  g_hk.last_close = back;

  const bool shortcut = hotkey_pad_binding_held(1, app_pad_hotkey_code(1));
  // While latched, the shortcut that opened the menu is ignored. Opened with the chord held, the
  // first passes do nothing, letting go clears the latch, and the next press closes the menu.
  if (g_hk.chord_latch) {
    if (!shortcut) g_hk.chord_latch = false;
  } else if (shortcut && !g_hk.last_shortcut) {
    close = true;
  }
  g_hk.last_shortcut = shortcut;
  g_chord_latched.store(g_hk.chord_latch);

  if (close && savestate_menu_is_open()) close_menu();
  // A slot action or the close above may have shut the menu, and select_slot below would open it
  // again.
  if (!savestate_menu_is_open()) return;
  const uint32_t now = g_menu_clock();
  if (dir == 0) {
    g_hk.last_dir = 0;
  } else if (dir != g_hk.last_dir || now - g_hk.last_dir_ms >= kMenuRepeatMs) {
    select_slot(savestate_menu_selected() + dir);
    g_hk.last_dir = dir;
    g_hk.last_dir_ms = now;
  }
}

void modal_begin() {
  input_mouse_update(app_window(), false);
  input_mouse_release();
  crash_watchdog_suspend(1);
}

void modal_end() {
  crash_watchdog_suspend(0);
  input_mouse_release();
  input_release_guard_arm();
}

}  // namespace

bool hotkey_pump_events(void) {
  HostEvent e;
  while (sdl_host_poll_event(&e)) {
    // An event the mouse filter takes goes no further here. The two modal loops ignore the
    // filter's answer and handle the event as well.
    if (input_mouse_filter_event(e)) continue;
    switch (e.type) {
      case HostEventType::kQuit:
        if (netplay_active()) netplay_end_session("sdl_window_close");
        window_closed();
      case HostEventType::kControllerAdded: input_open_controllers(); break;
      case HostEventType::kControllerRemoved: pad_removed(e.which); break;
      case HostEventType::kKeyDown: key_down(e); break;
      default: break;
    }
  }
  return true;
}

void hotkey_savestate_menu_events(void) {
  // The loop runs once per opening, however the menu was opened (key,
  // pad chord): a chord still held from the opening must be let go first.
  g_hk.chord_latch = true;
  // Keep the atomic in step with g_hk.chord_latch: it is set here before the first pad poll, and
  // menu_pad_step stores it again on each pass.
  g_chord_latched.store(true);
  modal_begin();
  while (savestate_menu_is_open()) {
    HostEvent e;
    if (sdl_host_poll_event(&e)) {
      input_mouse_filter_event(e);
      switch (e.type) {
        case HostEventType::kQuit: window_closed();
        case HostEventType::kKeyDown:
          // Repeats are dropped, so a held key moves one slot only. The opening key stays dead
          // until its key-up below sets opening_key back to 0.
          if (e.repeat || (g_hk.opening_key != 0 && e.keycode == g_hk.opening_key)) break;
          menu_key(e);
          break;
        case HostEventType::kKeyUp:
          if (e.keycode == g_hk.opening_key) g_hk.opening_key = 0;
          break;
        case HostEventType::kControllerRemoved: input_close_controllers(); [[fallthrough]];
        case HostEventType::kControllerAdded: input_open_controllers(); break;
        default: break;
      }
      // Goes back for the next event without waiting, so the pad is polled and the 8 ms pause
      // taken only once the queue is empty.
      continue;
    }
    menu_pad_step();
    netplay_present_stall();
    trace_progress_hook();
    sdl_host_delay(8);
  }
  modal_end();
}

void hotkey_rewind_overlay_events(void) {
  modal_begin();
  while (rewind_overlay_open()) {
    // Without a window no events are polled, and the pad and keyboard state alone drive the
    // overlay.
    if (!app_window()) {
      hotkey_rewind_overlay_pad();
      trace_progress_hook();
      sdl_host_delay(1);
      continue;
    }
    HostEvent e;
    while (sdl_host_poll_event(&e)) {
      input_mouse_filter_event(e);
      if (e.type == HostEventType::kQuit) window_closed();
      if (e.type == HostEventType::kKeyDown && !e.repeat && matches(kHostKeyRewind, e)) rewind_open_overlay();
      if (e.type == HostEventType::kControllerRemoved) input_close_controllers();
      if (e.type == HostEventType::kControllerRemoved || e.type == HostEventType::kControllerAdded) input_open_controllers();
    }
    hotkey_rewind_overlay_pad();
    netplay_present_stall();
    trace_progress_hook();
    sdl_host_delay(8);
  }
  modal_end();
}

bool hotkey_pad_binding_held(int index, int code) {
  SdlPad* pad = input_player_slots[0].gamepad;
  if (!pad || code <= 0 || index < 0 || index > 3) return false;
  bool direct = (app_pad_hotkey_enables() >> index) & 1u;
  // Rewind needs more than its enable bit: the feature must be on and the title must not block it.
  if (index == 0) direct = direct && app_rewind_enabled() && !rewind_title_blocked();
  if (code < 1000) {
    // Codes below 1000 need Back whatever the enable bit says. Code 1 is button 0; code 103 is
    // axis (103 - 100) / 2 = 1 and, being odd, its positive side.
    if (!sdl_pad_button(pad, kPadBack)) return false;
    if (code >= 1 && code <= 26) return sdl_pad_button(pad, code - 1);
    if (code >= 100 && code <= 111) {
      const int v = sdl_pad_axis(pad, (code - 100) / 2);
      return (code & 1) ? v > kStickPush : v < -kStickPush;
    }
    return false;
  }
  // An empty mask has no button to fail the loop below and would read as held.
  if (code == 1000) return false;
  const uint32_t mask = static_cast<uint32_t>(code - 1000);
  // Clearing the lowest set bit leaves 0 for a single button. Code 1001 gives mask 1, button 0,
  // which needs Back unless the shortcut is enabled directly; code 1003 gives mask 3, buttons 0
  // and 1 together, with no need for Back.
  const bool single = (mask & (mask - 1)) == 0;
  if (single && !direct && !sdl_pad_button(pad, kPadBack)) return false;
  for (int n = 0; n < 32; ++n) {
    if (!(mask & (1u << n))) continue;
    if (n > 25 || !sdl_pad_button(pad, n)) return false;
  }
  return true;
}

void hotkey_toggle_fast_forward(void) {
  host_frame_toggle_fast_forward();
  if (!host_frame_fast_forward_toggled()) {
    rewind_osd_toast("Fast forward: off", 900);
    return;
  }
  // The speed is read when fast forward is first turned on, so hotkey_fast_forward_speed returns
  // -2 until then.
  if (g_hk.ff_speed == -2) g_hk.ff_speed = fast_forward_parse_speed(std::getenv("PSX_FAST_FORWARD_SPEED"));
  char text[48];
  if (g_hk.ff_speed < 0)
    std::snprintf(text, sizeof text, "Fast forward: max (locked)");
  else
    std::snprintf(text, sizeof text, "Fast forward: %dx (locked)", g_hk.ff_speed);
  rewind_osd_toast(text, 900);
}

void hotkey_toggle_fps_readout(void) {
  // The switch, the readout's counters and the window title it saved live
  // with the host frame's reports, which restore the title when it stops.
  if (!host_frame_toggle_fps_telemetry()) {
    rewind_osd_status_text(nullptr);
    rewind_osd_toast("FPS readout off", 1500);
  } else {
    rewind_osd_status_text("-- FPS");
    rewind_osd_toast("FPS readout on", 1500);
  }
}

void hotkey_rewind_overlay_pad(void) {
  int count = 0;
  const uint8_t* keys = sdl_keyboard_state(&count);
  auto key = [keys, count](int sc) { return keys && sc < count && keys[sc]; };
  const InputPlayerSlot& slot = input_player_slots[0];
  // The pad word is active low: 0xFFFF means nothing is pressed, and a pressed button clears its
  // bit. A slot of another kind keeps that value.
  uint16_t word = 0xFFFF;
  if (slot.kind == 2)
    word = input_eval_gamepad_bindings(slot.bindings(), slot.gamepad, slot.mode != 2, slot.deadzone,
                                       host_frame_withheld_buttons());
  else if (slot.kind == 1 && keys)
    word = static_cast<uint16_t>(keybinds_pad_buttons(keys, 1));
  const auto pressed = [word](uint16_t mask) { return (word & mask) != mask; };
  SdlPad* pad = slot.gamepad;
  auto held = [pad](int b) { return pad && sdl_pad_button(pad, b); };
  const int x = pad ? sdl_pad_axis(pad, 0) : 0;
  // Four sources count: the mapped pad word, the keyboard by scancode (80 left, 79 right), the raw
  // D-pad and the raw stick. The raw reads keep the overlay usable when the mapping leaves these
  // directions unbound.
  const bool left = pressed(0x0080) || key(80) || held(kPadLeft) || x < -kStickPush;
  const bool right = pressed(0x0020) || key(79) || held(kPadRight) || x > kStickPush;
  const bool confirm = pressed(0x4000) || key(40) || key(44) || held(kPadSouth);
  // 0x2005 joins circle (0x2000), R3 (0x0004) and select (0x0001); any one of them pressed clears
  // a bit and makes the comparison differ. Scancodes 41 and 42 are Escape and Backspace.
  const bool cancel = (word & 0x2005) != 0x2005 || key(41) || key(42) || held(kPadEast) || held(kPadBack) ||
                      held(kPadRightStick);
  // These are held states, not new presses, and they are sent again on every poll.
  rewind_overlay_input(left, right, confirm, cancel);
}

bool hotkey_fast_forward_toggled(void) { return host_frame_fast_forward_toggled(); }
int hotkey_fast_forward_speed(void) { return g_hk.ff_speed; }
void hotkey_reset(void) {
  g_hk = HotkeyState{};
  g_chord_latched.store(false);
  g_menu_clock = host_clock_ms;
}

void hotkey_set_menu_clock(uint32_t (*now_ms)(void)) { g_menu_clock = now_ms ? now_ms : host_clock_ms; }

int hotkey_menu_chord_latched(void) { return g_chord_latched.load() ? 1 : 0; }
