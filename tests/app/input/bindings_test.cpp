// Gamepad bindings: the default "input.ini" written byte for byte, binding
// texts, the file's sections and clamps, the sticks turned into DualShock
// bytes, and a virtual controller evaluated through a table (the digital
// alias of the left stick, the withheld-button mask).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/input/input_bindings.h"
#include "app/input/keybinds.h"
#include "platform/sdl/sdl_host.h"
#include "platform/sdl/sdl_pad.h"
#include "../../support/temp_dir.h"

namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Loads ini text (or none) from a private folder; keybinds.ini lands there too.
struct Loaded {
  tw_test::TempDir dir;
  std::filesystem::path ini;
  explicit Loaded(const char* text) {
    ini = dir.path() / "input.ini";
    if (text) dir.write("input.ini", text);
    keybinds_reset_all();
    const std::string folder = dir.path().string() + "/";
    input_bindings_load_file(ini, folder.c_str());
  }
};

std::vector<BindingSource> row(const InputBindingTable& t, const char* name) {
  const InputBindingRow* r = input_binding_find(t, name);
  return r ? r->sources : std::vector<BindingSource>{};
}

TEST(Bindings, MissingFileIsWrittenAsTheDefaultFile) {
  Loaded l(nullptr);
  const std::string text = slurp(l.ini);
  std::string expected =
      "; Tarnwheel input mapping. PSX buttons are active when any listed source is pressed.\n"
      "; Sources use SDL/Xbox names: a,b,x,y,back,start,leftshoulder,rightshoulder,\n"
      "; lefttrigger[/+],righttrigger[/+],leftstick,rightstick (stick clicks -> L3/R3),\n"
      "; dpup,dpdown,dpleft,dpright,leftx-/leftx+/lefty-/lefty+.\n"
      "; Axis capture may append +/\xE2\x88\x92; both forms are accepted. PSX slots are digital.\n"
      "; Optional per-device overrides: [mapping.<sdl-guid>].\n"
      "\n[controller]\nenabled = true\ndevice = 0\ndeadzone = 3277\n\n[mapping]\n"
      "up = dpup\ndown = dpdown\nleft = dpleft\nright = dpright\ncross = a\ncircle = b\nsquare = x\n"
      "triangle = y\nl1 = leftshoulder\nr1 = rightshoulder\nl2 = lefttrigger\nr2 = righttrigger\n"
      "l3 = leftstick\nr3 = rightstick\nstart = start\nselect = back\nls_up = lefty-\nls_down = lefty+\n"
      "ls_left = leftx-\nls_right = leftx+\nrs_up = righty-\nrs_down = righty+\nrs_left = rightx-\n"
      "rs_right = rightx+\n";
  EXPECT_EQ(text.size(), 872u);
  EXPECT_EQ(text, expected);
  // The defaults are in force, and the default file read back gives them again.
  EXPECT_EQ(row(input_default_bindings, "cross"), (std::vector<BindingSource>{{1, 0}}));
  EXPECT_EQ(row(input_default_bindings, "ls_up"), (std::vector<BindingSource>{{3, 1}}));
  EXPECT_EQ(row(input_default_bindings, "r2"), (std::vector<BindingSource>{{2, 5}}));
  Loaded again(expected.c_str());
  for (int r = 0; r < kInputRows; ++r)
    EXPECT_EQ(row(input_default_bindings, input_row_name(r)), input_parse_sources(input_row_default(r)))
        << input_row_name(r);
}

// A named pipe planted as input.ini or keybinds.ini: start-up does not wait
// for a writer, the pipe's text is never read, and the defaults apply. A
// feeder thread writes bindings the moment a reader opens the pipe; a
// reader that blocked on it would take them.
TEST(Bindings, NamedPipeInPlaceOfAFileIsNotRead) {
  struct Case {
    const char* name;
    const char* text;
  };
  // The check's own brief open counts as a reader, so the feeder may find
  // the pipe closed again: its write then fails instead of ending the test.
  const auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
  for (const Case& c : {Case{"input.ini", "[mapping]\ncross = b\n"}, Case{"keybinds.ini", "[player1]\ncross = Z\n"}}) {
    SCOPED_TRACE(c.name);
    tw_test::TempDir dir;
    const std::filesystem::path pipe = dir.path() / c.name;
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    std::thread feeder([&] {
      const int fd = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);  // waits for a reader
      if (fd < 0) return;
      [[maybe_unused]] const ssize_t n = ::write(fd, c.text, std::strlen(c.text));
      ::close(fd);
    });
    keybinds_reset_all();
    const std::string folder = dir.path().string() + "/";
    input_bindings_load_file(dir.path() / "input.ini", folder.c_str());
    // Let the feeder finish whether or not the load opened the pipe.
    const int rd = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    feeder.join();
    if (rd >= 0) ::close(rd);
    EXPECT_EQ(row(input_default_bindings, "cross"), (std::vector<BindingSource>{{1, 0}}));
    EXPECT_EQ(keybinds_get_primary(1, 4), 27);
    struct stat st {};
    ASSERT_EQ(::lstat(pipe.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));  // left as it was
  }
  std::signal(SIGPIPE, old_pipe);
  keybinds_reset_all();
}

TEST(Bindings, SourceTexts) {
  struct Case {
    const char* text;
    std::vector<BindingSource> want;
  };
  const Case cases[] = {
      {"leftx", {}},                    // a stick axis needs a direction
      {"leftx-", {{3, 0}}},
      {"lsleft+", {{3, 0}}},            // named directions ignore the suffix
      {"l2-", {{3, 4}}},                // trigger pulled the other way
      {"l2", {{2, 4}}},
      {"  RightY+ ", {{2, 3}}},
      {"lefty\xE2\x88\x92", {{3, 1}}},  // the minus sign of the default file's comment
      {"a, rightshoulder", {{1, 0}, {1, 10}}},
      {"none", {}},
      {"", {}},
      {"disabled, b", {{1, 1}}},
      {"menu,view,guide", {{1, 6}, {1, 4}, {1, 5}}},
      {"misc1", {{1, 15}}},             // SDL's own name for a button the table lacks
      {"bogus, -", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(input_parse_sources(c.text), c.want) << '"' << c.text << '"';
}

TEST(Bindings, FileSectionsAndClamps) {
  // A device section after [mapping] lines inherits them; one before does not.
  Loaded l(
      "[mapping.0300aaaa]\n"
      "circle = x\n"
      "[Mapping]\n"
      "cross = a, rightshoulder ; comment\n"
      "square = none\n"
      "nosuchrow = a\n"
      "[mapping.0300BBBB]\n"
      "circle = y\n"
      "[controller]\n"
      "deadzone = 40000\n"
      "enabled = maybe\n");
  EXPECT_EQ(row(input_default_bindings, "cross"), (std::vector<BindingSource>{{1, 0}, {1, 10}}));
  EXPECT_TRUE(row(input_default_bindings, "square").empty());
  EXPECT_EQ(input_deadzone, 32767);
  ASSERT_EQ(input_device_bindings.count("0300aaaa"), 1u);
  ASSERT_EQ(input_device_bindings.count("0300bbbb"), 1u);  // the section name is lower-cased
  EXPECT_EQ(row(input_device_bindings["0300aaaa"], "cross"), (std::vector<BindingSource>{{1, 0}}));
  EXPECT_EQ(row(input_device_bindings["0300aaaa"], "circle"), (std::vector<BindingSource>{{1, 2}}));
  EXPECT_EQ(row(input_device_bindings["0300bbbb"], "cross"), (std::vector<BindingSource>{{1, 0}, {1, 10}}));
  EXPECT_EQ(row(input_device_bindings["0300bbbb"], "circle"), (std::vector<BindingSource>{{1, 3}}));
  EXPECT_EQ(&input_bindings_for_guid("0300bbbb"), &input_device_bindings["0300bbbb"]);
  EXPECT_EQ(&input_bindings_for_guid("ffff"), &input_default_bindings);

  Loaded neg("[controller]\ndeadzone = -5\n");
  EXPECT_EQ(input_deadzone, 0);

  // The last recognised enabled word wins; false empties every table.
  Loaded off("[controller]\nenabled = off\nenabled = sometimes\n[mapping.abcd]\ncross = b\n");
  for (int r = 0; r < kInputRows; ++r) {
    EXPECT_TRUE(input_default_bindings.rows[r].sources.empty());
    EXPECT_TRUE(input_device_bindings["abcd"].rows[r].sources.empty());
  }
  Loaded on(nullptr);
  EXPECT_TRUE(input_controllers_enabled);
  input_deadzone = 3277;
}

TEST(Bindings, SticksToBytes) {
  struct Case {
    int x, y, deadzone, anti;
    uint8_t bx, by;
  };
  const Case cases[] = {
      {32767, 0, 0, 0, 255, 128},         // full right
      {-32768, 0, 0, 0, 0, 128},          // full left
      {0, 32767, 3277, 0, 128, 255},      // full down past the deadzone
      {3000, 4000, 5000, 0, 128, 128},    // magnitude exactly the deadzone
      {3000, 4000, 4999, 0, 128, 128},    // just past it: the smallest output
      {3000, 4000, 4999, 8192, 147, 153}, // anti-deadzone lifts it to 8192 (3/5, 4/5)
      {32767, 32767, 0, 0, 218, 218},     // diagonal keeps its direction
      {20000, 0, 32767, 0, 128, 128},     // deadzone 32767: always centred
      {20000, 0, 40000, 0, 128, 128},
      {0, 0, 0, 0, 128, 128},
  };
  for (const Case& c : cases) {
    uint8_t x = 1, y = 1;
    input_stick_to_axis(c.x, c.y, c.deadzone, c.anti, &x, &y);
    EXPECT_EQ(x, c.bx) << c.x << "," << c.y << " dz " << c.deadzone << " anti " << c.anti;
    EXPECT_EQ(y, c.by) << c.x << "," << c.y << " dz " << c.deadzone << " anti " << c.anti;
  }
}

class BindingsPad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sdl_host_init_subsystem(kSdlInitGamepad));
    v_ = sdl_virtual_pad_attach("Test Pad", 0x1234, 0x0001);
    ASSERT_NE(v_, nullptr);
    for (int d = 0; d < sdl_joystick_count(); ++d)
      if (sdl_joystick_instance(d) == sdl_virtual_pad_instance(v_)) pad_ = sdl_pad_open(d);
    ASSERT_NE(pad_, nullptr);
    Loaded l(nullptr);
  }
  void TearDown() override {
    sdl_pad_close(pad_);
    sdl_virtual_pad_detach(v_);
    sdl_host_quit_subsystem(kSdlInitGamepad);
  }
  void set_axis(int a, int16_t v) {
    sdl_virtual_pad_set_axis(v_, a, v);
    sdl_pad_update();
  }
  void set_button(int b, bool down) {
    sdl_virtual_pad_set_button(v_, b, down);
    sdl_pad_update();
  }
  SdlVirtualPad* v_ = nullptr;
  SdlPad* pad_ = nullptr;
};

TEST_F(BindingsPad, LeftStickPressesTheDpadOnlyInDigitalMode) {
  const InputBindingTable& t = input_default_bindings;
  EXPECT_EQ(input_eval_gamepad_bindings(t, pad_, false, 0, 0), 0xFFFF);
  set_axis(1, -20000);  // left stick up, past the deadzone
  EXPECT_EQ(input_eval_gamepad_bindings(t, pad_, false, 0, 0), 0xFFFF & ~0x0010);
  EXPECT_EQ(input_eval_gamepad_bindings(t, pad_, true, 0, 0), 0xFFFF);
  // Within a larger per-player deadzone nothing is pressed.
  EXPECT_EQ(input_eval_gamepad_bindings(t, pad_, false, 25000, 0), 0xFFFF);
  set_axis(1, 0);
  // Triggers act as buttons in analog mode too.
  set_axis(4, 30000);
  EXPECT_EQ(input_eval_gamepad_bindings(t, pad_, true, 0, 0), 0xFFFF & ~0x0100);
  set_axis(4, 0);
  EXPECT_EQ(input_eval_gamepad_bindings(t, nullptr, false, 0, 0), 0xFFFF);
}

TEST_F(BindingsPad, IgnoreMaskWithholdsOnlyLowButtons) {
  InputBindingTable t = input_default_bindings;
  set_button(0, true);  // a -> cross
  EXPECT_EQ(input_eval_gamepad_bindings(t, pad_, true, 0, 0), 0xFFFF & ~0x4000);
  EXPECT_EQ(input_eval_gamepad_bindings(t, pad_, true, 0, 1u << 0), 0xFFFF);
  // A second source of the row still counts when the first is withheld.
  set_button(10, true);  // also r1
  input_binding_set(t, "cross", "a, rightshoulder");
  EXPECT_EQ(input_eval_gamepad_bindings(t, pad_, true, 0, 1u << 0), 0xFFFF & ~0x4000 & ~0x0800);
  // Index 33 is beyond the mask and never withheld (and never held on SDL2).
  t.rows[4].sources = {{1, 33}};
  EXPECT_EQ(input_eval_gamepad_bindings(t, pad_, true, 0, 0xFFFFFFFFu), 0xFFFF);
}

TEST_F(BindingsPad, BoundStickDirectionsReplaceTheNativeStick) {
  InputPlayerSlot slot;
  slot.kind = 2;
  slot.gamepad = pad_;
  uint8_t a[4];
  set_axis(0, 32767);
  slot.read_analog(1, a);
  EXPECT_EQ(a[0], 255);
  EXPECT_EQ(a[1], 128);
  // Left stick rows bound to buttons: bound-direction output from the d-pad.
  input_binding_set(input_default_bindings, "ls_left", "dpleft");
  input_binding_set(input_default_bindings, "ls_right", "dpright");
  EXPECT_FALSE(input_stick_is_native(input_default_bindings, "ls_up", "ls_down", "ls_left", "ls_right", 0, 1));
  set_axis(0, 0);
  set_button(13, true);
  slot.read_analog(1, a);
  EXPECT_EQ(a[0], 0);
  set_button(14, true);  // right wins over left
  slot.read_analog(1, a);
  EXPECT_EQ(a[0], 255);
  EXPECT_EQ(a[2], 128);
}

}  // namespace
