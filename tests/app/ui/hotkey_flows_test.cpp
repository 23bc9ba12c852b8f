// Hotkeys and settings screens end to end: key events pushed into SDL's
// queue (offscreen video driver, a hidden window, virtual gamepads) are
// drained by the event loop, the message boxes are answered by a script,
// and each flow ends in the exact port settings file written. Also the
// save-state menu's keys, the gamepad button capture (a button held from
// the Begin click is ignored), the pad shortcut codes, the fast-forward
// speed and a window close.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "spu/master_volume.h"
#include "app/input/controllers.h"
#include "app/input/hotkeys.h"
#include "app/input/input_bindings.h"
#include "app/input/pad_sampling.h"
#include "app/frame/accessors.h"
#include "app/frame/host_frame.h"
#include "app/frame/host_overlays.h"
#include "app/frame/reports.h"
#include "app/frame/runtime_settings.h"
#include "app/input/host_keymap.h"
#include "app/input/hotkeys.h"
#include "app/launch/shutdown.h"
#include "app/launch/window.h"
#include "gl/display_modes.h"
#include "gl/display_services.h"
#include "app/ui/savestate_menu.h"
#include "app/ui/settings_screens.h"
#include "config/ini_file.h"
#include "diag/diag.h"
#include "platform/sdl/sdl_host.h"
#include "platform/sdl/sdl_pad.h"
#include "state/netplay_interfaces.h"
#include "state/savestate_slots.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// SDL key codes and scancodes used below.
constexpr int32_t kF2 = 0x4000003B, kF7 = 0x40000040, kF8 = 0x40000041, kF9 = 0x40000042, kF1 = 0x4000003A;
constexpr int32_t kKpPlus = 0x40000057, kKpMinus = 0x40000056, kLeft = 0x40000050, kRight = 0x4000004F;
constexpr uint16_t kLCtrl = 0x0040, kLShift = 0x0001;
constexpr int kButtonA = 0, kButtonX = 2, kButtonBack = 4, kButtonRightShoulder = 10;

struct Box {
  std::string title, text;
  std::vector<std::string> buttons;
};

struct Script {
  std::deque<std::string> answers;  // button texts to press in order ("" closes the box)
  std::vector<Box> shown;
  std::vector<std::string> toasts;
} g_script;

int answer_box(const HostMessageBox& box, void*) {
  Box b{box.title, box.text, {}};
  for (int i = 0; i < box.button_count; ++i) b.buttons.push_back(box.buttons[i].text);
  g_script.shown.push_back(b);
  if (g_script.answers.empty()) {
    ADD_FAILURE() << "unscripted box \"" << box.title << "\"";
    return -1;
  }
  const std::string want = g_script.answers.front();
  g_script.answers.pop_front();
  for (int i = 0; i < box.button_count; ++i)
    if (want == box.buttons[i].text) return box.buttons[i].id;
  if (!want.empty()) ADD_FAILURE() << "box \"" << box.title << "\" has no button \"" << want << "\"";
  return -1;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class HotkeyFlows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    ASSERT_TRUE(sdl_host_init_subsystem(kSdlInitVideo)) << sdl_host_error();
    window_ = sdl_host_create_window("tarnwheel", 640, 480, kSdlWindowHidden);
    ASSERT_NE(window_, nullptr) << sdl_host_error();
    ASSERT_TRUE(sdl_host_init_subsystem(kSdlInitGamepad));
  }
  static void TearDownTestSuite() {
    sdl_host_quit_subsystem(kSdlInitGamepad);
    sdl_host_destroy_window(window_);
  }
  void SetUp() override {
    app_set_window_for_tests(window_);
    // The shared window back to 640 x 480 in a window (the display screen's
    // flow leaves it fullscreen at another size).
    display_set_window_mode(window_, 0);
    app_set_window_size(640, 480);
    sdl_host_flush_events(HostEventType::kOther);
    sdl_host_set_message_box_hook(answer_box, nullptr);
    rewind_osd_set_toast_observer([](const char* text, uint32_t) { g_script.toasts.push_back(text); });
    g_script = Script{};
    port_ini.values.clear();
    port_ini.path = dir_.path() / "vorlune-port.ini";
    for (InputPlayerSlot& s : input_player_slots) s = InputPlayerSlot{};
    hotkey_reset();
    savestate_menu_reset();
    // The switches the keys flip live with the settings and the frame
    // reports: scanlines and the FPS readout start off in every case.
    app_frontend_settings_reset();
    host_frame_reports_reset();
    input_release_guard_set(0, 0);
    host_ui_set_volume(100);
  }
  void TearDown() override {
    input_close_controllers();
    for (InputPlayerSlot& s : input_player_slots) s = InputPlayerSlot{};
    for (SdlVirtualPad* v : pads_) sdl_virtual_pad_detach(v);
    sdl_host_set_message_box_hook(nullptr, nullptr);
    rewind_osd_set_toast_observer(nullptr);
    savestate_slots_reset();
    // The display screen resizes the shared window and may make it fullscreen.
    display_set_window_mode(window_, 0);
    sdl_host_set_window_size(window_, 640, 480);
    app_set_fullscreen_mode(0);
    EXPECT_TRUE(g_script.answers.empty()) << "unused answers, first \"" << g_script.answers.front() << "\"";
  }
  static void key(int32_t keycode, uint16_t mods = 0, bool repeat = false) {
    HostEvent e;
    e.type = HostEventType::kKeyDown;
    e.keycode = keycode;
    e.modifiers = mods;
    e.repeat = repeat;
    ASSERT_TRUE(sdl_host_push_event(e));
  }
  static void key_up(int32_t keycode) {
    HostEvent e;
    e.type = HostEventType::kKeyUp;
    e.keycode = keycode;
    ASSERT_TRUE(sdl_host_push_event(e));
  }
  static void answer(std::initializer_list<const char*> texts) {
    for (const char* t : texts) g_script.answers.push_back(t);
  }
  std::string file() const { return slurp(port_ini.path); }
  // A virtual gamepad made player 1's "Automatic controller".
  SdlVirtualPad* pad_for_player1() {
    SdlVirtualPad* v = sdl_virtual_pad_attach("Test Pad", 0x045e, 0x028e);
    EXPECT_NE(v, nullptr);
    pads_.push_back(v);
    port_ini.values["player0.kind"] = "2";
    input_players_configure();
    EXPECT_NE(input_player_slots[0].gamepad, nullptr);
    return v;
  }
  static const Box& box(size_t i) { return g_script.shown.at(i); }

  static SDL_Window* window_;
  tw_test::TempDir dir_{"tw-hotkeys-"};
  std::vector<SdlVirtualPad*> pads_;
};
SDL_Window* HotkeyFlows::window_ = nullptr;

constexpr const char* kHeader = "# Tarnwheel native port settings\n";
constexpr const char* kSavedNotice =
    "Saved. Resolution, refresh rate and filtering apply next time you launch this game.\n"
    "Your current game will keep running.";

TEST_F(HotkeyFlows, F8DeadzoneChoicesShowTheIntegerPercent) {
  const struct {
    const char* choice;
    const char* value;
    const char* shown;
  } cases[] = {{"5%", "1638", "4%"}, {"10%", "3276", "9%"}, {"15%", "4915", "14%"}, {"20%", "6553", "19%"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choice);
    g_script.shown.clear();
    key(kF8);
    answer({"Player 1", "Deadzone", c.choice, "Back"});
    EXPECT_TRUE(hotkey_pump_events());
    ASSERT_EQ(g_script.shown.size(), 4u);
    EXPECT_EQ(box(1).title, "Player 1");
    EXPECT_EQ(box(3).text, std::string("Device: No controller connected\nMode: Analog\nDeadzone: ") + c.shown);
    EXPECT_EQ(file(), std::string(kHeader) + "player0.deadzone=" + c.value + "\n");
  }
  EXPECT_EQ(crash_watchdog_suspend_depth(), 0);
}

TEST_F(HotkeyFlows, F2DisplayScreenWritesItsKeys) {
  key(kF2);
  answer({"Refresh rate", "Desktop", "OK",           // refresh=0, fullscreen untouched
          "Image fit", "Fill Screen",                // fill=1 only
          "Picture quality", "Bloom", "Subtle", "OK",  // bloom=0.1
          "Picture quality", "Back",                 // back to the display box
          "Back"});
  EXPECT_TRUE(hotkey_pump_events());
  EXPECT_EQ(file(), std::string(kHeader) + "bloom=0.1\nfill=1\nrefresh=0\n");
  EXPECT_EQ(box(0).title, "Display settings");
  EXPECT_EQ(box(2).text, kSavedNotice);
  EXPECT_EQ(box(5).title, "Display settings");  // Image fit returns to the screen
  EXPECT_EQ(std::string(std::getenv("PS1_VORLUNE_FILL_SCREEN")), "1");
  EXPECT_EQ(box(5).text.rfind("Fill Screen: On\n", 0), 0u) << box(5).text;

  g_script.shown.clear();
  key(kF2);
  answer({"Refresh rate", "144 Hz", "OK", "Image fit", "Fit 21:9", "Resolution preset", "1440p 21:9", "OK",
          "Screen mode", "Borderless fullscreen", ""});
  EXPECT_TRUE(hotkey_pump_events());
  EXPECT_EQ(file(), std::string(kHeader) +
                        "aspect=21:9\nbloom=0.1\nfill=0\nfullscreen=1\nheight=1440\nrefresh=144\nresolution=1440p\n"
                        "width=3440\n");
  EXPECT_EQ(app_fullscreen_mode(), 1);
  EXPECT_EQ(fs::exists(port_ini.path.string() + ".bak"), true);
}

TEST_F(HotkeyFlows, F1MenuAndDiagnosticsBoxes) {
  key(kF1);
  key(kF9);
  key(kF9, kLCtrl);  // not the diagnostics key: the key map has nothing on Ctrl+F9
  answer({"Diagnostics", "OK", "OK"});
  EXPECT_TRUE(hotkey_pump_events());
  ASSERT_EQ(g_script.shown.size(), 3u);
  EXPECT_EQ(box(0).buttons, (std::vector<std::string>{"Display", "Controllers", "Diagnostics", "Close"}));
  EXPECT_EQ(box(1).text, "Settings file:\n" + port_ini.path.string());
  EXPECT_NE(box(0).text.find("Changes are saved in vorlune-port.ini beside the program, for every game."),
            std::string::npos)
      << box(0).text;
  EXPECT_EQ(box(2).text.rfind("Native port diagnostics\nWindow: 640 x 480\nRenderer: Software fallback\n"
                              "Internal scale: 1x\nSettings: " + port_ini.path.string() + "\nSDL: ", 0),
            0u)
      << box(2).text;
  // The SDL line names the library's version and its video driver, never nothing.
  const size_t sdl = box(2).text.find("\nSDL: 2.");
  ASSERT_NE(sdl, std::string::npos) << box(2).text;
  EXPECT_NE(box(2).text.find(", video offscreen", sdl), std::string::npos) << box(2).text;
  EXPECT_FALSE(hotkey_fast_forward_toggled());  // the toggle has its own key (F10)
  EXPECT_TRUE(input_release_guard_active());     // the boxes' keys stay away from the game
  EXPECT_EQ(crash_watchdog_suspend_depth(), 0);
}

TEST_F(HotkeyFlows, UnwritableSettingsFileSaysSo) {
  port_ini.path = dir_.path() / "missing-folder" / "vorlune-port.ini";
  key(kF8);
  answer({"Player 2", "Pad mode", "Digital", "OK", "Back"});
  EXPECT_TRUE(hotkey_pump_events());
  ASSERT_EQ(g_script.shown.size(), 5u);
  EXPECT_EQ(box(3).text, "Could not save settings. Check that this game folder is writable.");
  EXPECT_EQ(box(4).text, "Device: No controller connected\nMode: Digital\nDeadzone: 10%");
  EXPECT_EQ(port_ini.values.at("player1.mode"), "2");  // kept for the next save
}

TEST_F(HotkeyFlows, DeviceChoiceAndButtonCapture) {
  SdlVirtualPad* pad = pad_for_player1();
  const std::string guid = input_player_slots[0].guid;
  ASSERT_EQ(guid.size(), 32u);

  // Automatic controller writes an empty GUID; a listed pad its own.
  key(kF8);
  answer({"Player 1", "Choose device", "Automatic controller", "Choose device", "1: Test Pad", "Back"});
  EXPECT_TRUE(hotkey_pump_events());
  EXPECT_EQ(file(), std::string(kHeader) + "player0.guid=" + guid + "\nplayer0.kind=2\n");
  EXPECT_EQ(box(2).text, "Connect your controller before opening this list.");

  // Cross, with button A still held from the click on Begin: A is ignored
  // until the pad was seen at rest, then X is bound.
  sdl_virtual_pad_set_button(pad, kButtonA, true);
  std::thread fingers([pad] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    sdl_virtual_pad_set_button(pad, kButtonA, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    sdl_virtual_pad_set_button(pad, kButtonX, true);
  });
  g_script.shown.clear();
  key(kF8);
  answer({"Player 1", "Map buttons", "cross", "Begin", "Next page", "Next page", "Next page", "Next page", "Back",
          "Back"});
  EXPECT_TRUE(hotkey_pump_events());
  fingers.join();
  sdl_virtual_pad_set_button(pad, kButtonX, false);
  EXPECT_EQ(file(), std::string(kHeader) + "map." + guid + ".cross=x\nplayer0.guid=" + guid + "\nplayer0.kind=2\n");
  EXPECT_STREQ(sdl_host_window_title(window_), "tarnwheel");
  // The pages wrap after the fourth.
  EXPECT_EQ(box(5).buttons.front(), "square");
  EXPECT_EQ(box(7).buttons.front(), "ls_left");
  EXPECT_EQ(box(8).buttons.front(), "up");

  // Escape cancels; a quit request ends the capture and stays queued.
  const struct {
    bool quit;
  } cases[] = {{false}, {true}};
  for (const auto& c : cases) {
    g_script.shown.clear();
    answer({"Player 1", "Map buttons", "circle", "Begin", "OK", "Back", "Back"});
    if (c.quit)
      ASSERT_TRUE(sdl_host_push_event({HostEventType::kQuit}));
    else
      key(27);  // waits in the queue for the capture
    settings_ui_controllers();
    ASSERT_GE(g_script.shown.size(), 5u);
    EXPECT_EQ(box(4).text,
              "No binding saved. The capture was cancelled, timed out, or the controller disconnected.");
    HostEvent e;
    bool quit_left = false;
    // Two rounds: SDL ends a round of polling at the mark it left when the
    // capture's round began, ahead of the event pushed back.
    for (int round = 0; round < 2; ++round)
      while (sdl_host_poll_event(&e)) quit_left = quit_left || e.type == HostEventType::kQuit;
    EXPECT_EQ(quit_left, c.quit);
  }
  EXPECT_EQ(port_ini.values.count("map." + guid + ".circle"), 0u);
}

TEST_F(HotkeyFlows, SaveStateMenuKeys) {
  // F7 opens; its repeats and its release do not close the menu.
  key(kF7);
  key(kF7, 0, true);
  ASSERT_TRUE(hotkey_pump_events());
  ASSERT_TRUE(savestate_menu_is_open());
  key(kF7, 0, true);
  key_up(kF7);
  key(kLeft);            // slot 0 wraps to 12
  key('5');
  key('=');
  key(kRight);           // 12 wraps to 1
  key(13, kLShift);      // Shift+Return saves slot 1 (no game configured: refused without a toast)
  key('l');              // loads it: empty
  key(kF7);              // the menu key closes
  hotkey_savestate_menu_events();
  EXPECT_FALSE(savestate_menu_is_open());
  EXPECT_EQ(savestate_menu_selected(), 0);
  EXPECT_EQ(g_script.toasts,
            (std::vector<std::string>{"Slot 1 is empty", "Save states closed"}));
  EXPECT_EQ(crash_watchdog_suspend_depth(), 0);

  // Reopened, the selection moves with the arrows and Escape closes.
  g_script.toasts.clear();
  savestate_menu_set_open(1, 11);
  key(kLeft);
  key(kLeft);
  key(27);
  hotkey_savestate_menu_events();
  EXPECT_EQ(savestate_menu_selected(), 9);
  EXPECT_EQ(g_script.toasts, (std::vector<std::string>{"Save states closed"}));
  EXPECT_TRUE(input_release_guard_active());
}

TEST_F(HotkeyFlows, MenuChordClosesOnlyAfterARelease) {
  SdlVirtualPad* pad = pad_for_player1();
  // Opened by the menu key, or by the chord itself (as the host frame
  // does), with the chord (Back + right shoulder) held.
  for (const bool by_key : {false, true}) {
    SCOPED_TRACE(by_key ? "menu key" : "chord");
    g_script.toasts.clear();
    sdl_virtual_pad_set_button(pad, kButtonBack, true);
    sdl_virtual_pad_set_button(pad, kButtonRightShoulder, true);
    if (by_key) {
      key(kF7);
      ASSERT_TRUE(hotkey_pump_events());
    } else {
      savestate_menu_set_open(1, 0);
    }
    ASSERT_TRUE(savestate_menu_is_open());
    std::thread fingers([pad] {
      std::this_thread::sleep_for(std::chrono::milliseconds(120));
      EXPECT_TRUE(savestate_menu_is_open()) << "the held chord closed the menu";
      sdl_virtual_pad_set_button(pad, kButtonRightShoulder, false);
      // Pressed again once the loop has seen the release, however long
      // that takes on a busy machine.
      while (hotkey_menu_chord_latched()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      EXPECT_TRUE(savestate_menu_is_open());
      sdl_virtual_pad_set_button(pad, kButtonRightShoulder, true);
    });
    hotkey_savestate_menu_events();
    fingers.join();
    EXPECT_FALSE(savestate_menu_is_open());
    EXPECT_EQ(g_script.toasts, (std::vector<std::string>{"Save states closed"}));
    sdl_virtual_pad_set_button(pad, kButtonBack, false);
    sdl_virtual_pad_set_button(pad, kButtonRightShoulder, false);
    sdl_pad_update();
  }
}

// The menu's clock as the repeat test steps it: each pass of the menu loop
// reads the next time of the script (the d-pad held throughout), and when
// the script is done it lets go of the direction and presses circle while
// the time stays put.
struct RepeatScript {
  SdlVirtualPad* pad = nullptr;
  size_t next = 0;
  std::vector<int> slots;  // the selected slot at each scripted read
} g_repeat;
constexpr int kDpadRight = 14, kButtonB = 1;

uint32_t repeat_clock() {
  constexpr uint32_t kTimes[] = {1000, 1159, 1160, 1319, 1320, 1479};
  if (g_repeat.next == 0 && !sdl_pad_button(input_player_slots[0].gamepad, kDpadRight)) return kTimes[0];
  if (g_repeat.next < std::size(kTimes)) {
    g_repeat.slots.push_back(savestate_menu_selected());
    return kTimes[g_repeat.next++];
  }
  sdl_virtual_pad_set_button(g_repeat.pad, kDpadRight, false);
  sdl_virtual_pad_set_button(g_repeat.pad, kButtonB, true);
  return kTimes[std::size(kTimes) - 1];
}

// A held d-pad direction steps at once and then every 160 ms (not at
// 159); the circle (east) button closes the menu.
TEST_F(HotkeyFlows, MenuPadDirectionRepeats) {
  g_repeat = RepeatScript{pad_for_player1()};
  hotkey_set_menu_clock(repeat_clock);
  savestate_menu_set_open(1, 0);
  sdl_virtual_pad_set_button(g_repeat.pad, kDpadRight, true);
  hotkey_savestate_menu_events();
  hotkey_set_menu_clock(nullptr);
  EXPECT_EQ(g_repeat.slots, (std::vector<int>{0, 1, 1, 2, 2, 3}));
  EXPECT_EQ(savestate_menu_selected(), 3);
  EXPECT_EQ(g_script.toasts, (std::vector<std::string>{"Save states closed"}));
}

TEST_F(HotkeyFlows, KeyMapActions) {
  host_ui_set_volume(50);
  key(kKpMinus);
  key(kKpMinus, 0, true);     // repeats
  key(kKpMinus, kLCtrl);      // the groups must match exactly
  key(kKpPlus);
  key(0x4000003F);            // F6: scanlines
  key('f');                   // F: FPS readout
  key('f', kLCtrl);           // Ctrl+F: fullscreen
  key('m', kLCtrl);           // capture mark
  key(0x40000045);            // F12: present shot
  key('c', kLCtrl);           // CD re-insert
  key('c', kLCtrl, true);     // repeats
  EXPECT_TRUE(hotkey_pump_events());
  EXPECT_EQ(host_ui_volume(), 45);
  // The shot is staged under a name of the date and time.
  ASSERT_GE(g_script.toasts.size(), 5u);
  const std::string shot = g_script.toasts[4];
  EXPECT_EQ(shot.rfind("Screenshot: screenshots/shot-", 0), 0u) << shot;
  EXPECT_EQ(shot.substr(shot.size() - 4), ".png") << shot;
  char staged[256];
  ASSERT_TRUE(app_present_shot_take(staged, sizeof staged));  // taken here: no later present writes it
  EXPECT_EQ("Screenshot: screenshots/" + std::string(staged), shot);
  g_script.toasts.erase(g_script.toasts.begin() + 4);
  EXPECT_EQ(g_script.toasts, (std::vector<std::string>{"Scanlines on", "FPS readout on", "Fullscreen",
                                                       "Capture mark needs a debug-tools build", "CD reinsert",
                                                       "CD reinsert"}));
}

TEST_F(HotkeyFlows, FastForwardSpeedText) {
  const struct {
    const char* env;
    const char* toast;
  } cases[] = {{nullptr, "Fast forward: 4x (locked)"}, {"20", "Fast forward: 4x (locked)"},
               {"1", "Fast forward: 4x (locked)"},   {"MAX", "Fast forward: max (locked)"},
               {"0", "Fast forward: max (locked)"},  {"16", "Fast forward: 16x (locked)"}};
  for (const auto& c : cases) {
    hotkey_reset();
    g_script.toasts.clear();
    if (c.env)
      setenv("PSX_FAST_FORWARD_SPEED", c.env, 1);
    else
      unsetenv("PSX_FAST_FORWARD_SPEED");
    hotkey_toggle_fast_forward();
    hotkey_toggle_fast_forward();
    EXPECT_EQ(g_script.toasts, (std::vector<std::string>{c.toast, "Fast forward: off"})) << (c.env ? c.env : "unset");
  }
  unsetenv("PSX_FAST_FORWARD_SPEED");
}

TEST_F(HotkeyFlows, PadShortcutCodes) {
  SdlVirtualPad* pad = pad_for_player1();
  struct Case {
    int code;
    std::vector<int> buttons;
    int16_t left_x;
    bool held;
  };
  const Case cases[] = {
      {1, {kButtonBack, kButtonA}, 0, true},  {1, {kButtonA}, 0, false},
      {101, {kButtonBack}, 20000, true},      {101, {kButtonBack}, -20000, false},
      {100, {kButtonBack}, -20000, true},     {100, {}, -20000, false},
      {1001, {kButtonA}, 0, false},           {1001, {kButtonA, kButtonBack}, 0, true},
      {1017, {kButtonA, kButtonBack}, 0, true}, {1017, {kButtonA}, 0, false},
      {2040, {kButtonBack, kButtonRightShoulder}, 0, true}, {1000, {kButtonBack}, 0, false},
      {1000 + (1 << 26), {kButtonBack}, 0, false}, {0, {kButtonBack}, 0, false},
      {50, {kButtonBack}, 0, false},
  };
  for (const Case& c : cases) {
    for (int b = 0; b < 21; ++b) sdl_virtual_pad_set_button(pad, b, false);
    for (int b : c.buttons) sdl_virtual_pad_set_button(pad, b, true);
    sdl_virtual_pad_set_axis(pad, 0, c.left_x);
    sdl_pad_update();
    EXPECT_EQ(hotkey_pad_binding_held(1, c.code), c.held) << "code " << c.code;
  }
}

TEST_F(HotkeyFlows, WindowCloseEndsTheProgram) {
  EXPECT_EXIT(
      {
        sdl_host_push_event({HostEventType::kQuit});
        hotkey_pump_events();
        std::fprintf(stderr, "still running\n");
        std::exit(3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
