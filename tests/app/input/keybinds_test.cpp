// Keyboard binds: the written "keybinds.ini", reading it back (all-None,
// second bindings, unknown sections), an unreadable file kept as it is, key
// names, the button word and stick bytes of a keyboard state, latches and
// rebinding.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "app/input/keybinds.h"
#include "platform/sdl/sdl_pad.h"
#include "../../support/temp_dir.h"

namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Keys {
  uint8_t s[512] = {};
  Keys(std::initializer_list<int> held) {
    for (int k : held) s[k] = 1;
  }
};

class Keybinds : public ::testing::Test {
 protected:
  void SetUp() override {
    keybinds_reset_all();
    arg_ = dir_.path().string() + "/";
    sdl_mouse_buttons_override(0);
  }
  void TearDown() override {
    sdl_mouse_buttons_override(-1);
    keybinds_reset_all();
  }
  std::filesystem::path file() const { return dir_.path() / "keybinds.ini"; }
  tw_test::TempDir dir_;
  std::string arg_;
};

TEST_F(Keybinds, MissingFileIsWrittenWithTheDefaultMap) {
  keybinds_load(arg_.c_str());
  const std::string text = slurp(file());
  const std::string head =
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
  const std::string player =
      "up        = Up\ndown      = Down\nleft      = Left\nright     = Right\ncross     = X\n"
      "circle    = S\nsquare    = Z\ntriangle  = A\nl1        = Q\nr1        = W\nl2        = E\n"
      "r2        = R\nl3        = T\nr3        = Y\nstart     = Return\nselect    = Right Shift\n"
      "ls_up     = Up\nls_down   = Down\nls_left   = Left\nls_right  = Right\nrs_up     = None\n"
      "rs_down   = None\nrs_left   = None\nrs_right  = None\n\n";
  std::string expected = head;
  for (int p = 1; p <= 5; ++p) expected += "[player" + std::to_string(p) + "]\n" + player;
  EXPECT_EQ(text, expected);
}

TEST_F(Keybinds, ReadingTheFile) {
  std::string all_none = "[player1]\n";
  for (int r = 0; r < kKeybindRows; ++r) all_none += std::string(keybinds_row_name(r)) + " = None\n";
  dir_.write("keybinds.ini", all_none +
                                 "[player2]\n"
                                 "  CROSS =  X, Mouse1  \n"
                                 "circle = space\n"
                                 "square = lmb\n"
                                 "triangle = Keypad Enter\n"
                                 "l1 = nonsense\n"
                                 "# up = Z\n"
                                 "[Player3]\n"
                                 "cross = Z\n"
                                 "[player6]\n"
                                 "cross = Z\n"
                                 "[player4]\n"
                                 "rs_up = I, K\n");
  keybinds_load(arg_.c_str());
  // Every row of player 1 unbound: the default map comes back.
  for (int r = 0; r < kKeybindRows; ++r) EXPECT_EQ(keybinds_get_primary(1, r), keybinds_get_primary(5, r)) << r;
  EXPECT_EQ(keybinds_get_primary(2, 4), 27);  // X
  EXPECT_EQ(keybinds_get_secondary(2, 4), 513);
  EXPECT_EQ(keybinds_get_primary(2, 5), 44);   // the alias space
  EXPECT_EQ(keybinds_get_primary(2, 6), 513);  // lmb
  EXPECT_EQ(keybinds_get_primary(2, 7), 88);   // SDL's name for keypad Enter
  EXPECT_EQ(keybinds_get_primary(2, 8), 0);    // an unknown name binds nothing
  EXPECT_EQ(keybinds_get_primary(2, 0), 82);   // untouched rows keep the default
  EXPECT_EQ(keybinds_get_primary(3, 4), 27);   // [Player3] is not a player section
  EXPECT_EQ(keybinds_get_primary(4, 20), 12);
  EXPECT_EQ(keybinds_get_secondary(4, 20), 14);
  // The file is left as it was.
  EXPECT_NE(slurp(file()).find("CROSS =  X, Mouse1"), std::string::npos);

  // Either binding of "X, Mouse1" presses cross for player 2.
  const uint16_t cross = 0x4000;
  EXPECT_EQ(keybinds_pad_buttons(Keys{27}.s, 2), 0xFFFF & ~cross);
  EXPECT_EQ(keybinds_pad_buttons(Keys{}.s, 2), 0xFFFF);
  sdl_mouse_buttons_override(1);  // left button
  EXPECT_EQ(keybinds_pad_buttons(Keys{}.s, 2), 0xFFFF & ~cross & ~0x8000);
  sdl_mouse_buttons_override(0);

  // Written back, the second binding reads "X, Mouse1".
  keybinds_write();
  EXPECT_NE(slurp(file()).find("\ncross     = X, Mouse1\n"), std::string::npos);
}

TEST_F(Keybinds, UnreadableFileIsKeptAndDefaultsApply) {
  // A file that opens but cannot be read (here: a folder in its place), and
  // a player's binding changed before: the defaults apply, nothing is written.
  std::filesystem::create_directory(file());
  keybinds_set_primary(1, 4, 29);
  keybinds_load(arg_.c_str());
  EXPECT_EQ(keybinds_get_primary(1, 4), 27);
  EXPECT_TRUE(std::filesystem::is_directory(file()));
  if (geteuid() == 0) return;  // root reads every file
  std::filesystem::remove(file());
  const auto p = dir_.write("keybinds.ini", "[player1]\ncross = Z\n");
  ASSERT_EQ(chmod(p.c_str(), 0), 0);
  keybinds_load(arg_.c_str());
  chmod(p.c_str(), 0644);
  EXPECT_EQ(keybinds_get_primary(1, 4), 27);
  EXPECT_EQ(slurp(p), "[player1]\ncross = Z\n");
}

TEST_F(Keybinds, KeyNames) {
  struct Case {
    const char* text;
    int code;
  };
  const Case cases[] = {{"Space", 44},    {"space", 44},      {"X", 27},         {"Return", 40},
                        {"enter", 40},    {"LSHIFT", 225},    {"esc", 41},       {"Backslash", 49},
                        {"Mouse1", 513},  {"mouse5", 517},    {"Mouse6", 0},     {"RMB", 515},
                        {"mouse x2", 517}, {"None", 0},       {"", 0},           {"no such key", 0}};
  for (const Case& c : cases) EXPECT_EQ(keybinds_parse_key(c.text), c.code) << c.text;
}

TEST_F(Keybinds, WordsSticksAndLatches) {
  // Up presses d-pad up and drives the left stick up; Right Shift is select.
  EXPECT_EQ(keybinds_pad_buttons(Keys{82, 229}.s, 1), 0xFFFF & ~0x0010 & ~0x0001);
  uint8_t a[4] = {128, 128, 128, 128};
  keybinds_pad_analog(Keys{82, 80, 79}.s, 1, a);  // up, and left with right: right wins
  EXPECT_EQ(a[0], 255);
  EXPECT_EQ(a[1], 0);
  EXPECT_EQ(a[2], 128);
  EXPECT_TRUE(keybinds_dpad_active(Keys{81}.s, 1));
  EXPECT_FALSE(keybinds_dpad_active(Keys{27}.s, 1));
  EXPECT_EQ(keybinds_pad_buttons(Keys{}.s, 6), -1);
  EXPECT_EQ(keybinds_pad_buttons(nullptr, 1), -1);

  // A latched key stays invisible while held, and the latch goes on release.
  keybinds_set_latch(1, 27);
  EXPECT_EQ(keybinds_pad_buttons(Keys{27}.s, 1), 0xFFFF);
  uint8_t masked[512];
  keybinds_mask_latched_keys(Keys{27, 4}.s, masked);
  EXPECT_EQ(masked[27], 0);
  EXPECT_EQ(masked[4], 1);
  EXPECT_EQ(keybinds_pad_buttons(Keys{}.s, 1), 0xFFFF);
  EXPECT_FALSE(keybinds_latched(1, 27));
  EXPECT_EQ(keybinds_pad_buttons(Keys{27}.s, 1), 0xFFFF & ~0x4000);

  // A code is bound at most once per player.
  keybinds_set_secondary(1, 5, 27);  // X as circle's second: taken off cross
  EXPECT_EQ(keybinds_get_primary(1, 4), 0);
  keybinds_set_primary(1, 6, 27);    // and now square's primary: off circle's second
  EXPECT_EQ(keybinds_get_secondary(1, 5), 0);
  EXPECT_EQ(keybinds_get_primary(1, 6), 27);
  keybinds_reset_player(1);
  EXPECT_EQ(keybinds_get_primary(1, 4), 27);
}

TEST(KeybindsPath, FromTheProgramArgument) {
  tw_test::TempDir dir;
  const std::string d = dir.path().string();
  dir.write("tarnwheel", "#!");
  struct Case {
    std::string arg, path;
  };
  const Case cases[] = {
      {"", "keybinds.ini"},
      {d + "/", d + "/keybinds.ini"},
      {d, d + "/keybinds.ini"},                      // a folder
      {d + "/tarnwheel", d + "/keybinds.ini"},       // the program file
      {d + "/tarnwheel.exe", d + "/keybinds.ini"},
      {d + "/nothing", d + "/nothing/keybinds.ini"},  // no dot, not a file: a folder
      {"tarnwheel.exe", "keybinds.ini"},
  };
  for (const Case& c : cases) EXPECT_EQ(keybinds_path_for(c.arg.c_str()), c.path) << c.arg;
}

}  // namespace
