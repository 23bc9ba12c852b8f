// End to end: the demo disc, booted by the boot ROM in this process, turns
// its cube from pad 1. The pad reports come from the application's input
// path every VBlank (virtual controller or keyboard state -> bindings ->
// mod pipeline -> serial port pads), not from the runner's pad option.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../support/demo_picture.h"
#include "../../support/temp_dir.h"
#include "app/input/controllers.h"
#include "app/input/input_bindings.h"
#include "app/input/keybinds.h"
#include "app/input/pad_sampling.h"
#include "app/machine.h"
#include "config/ini_file.h"
#include "core/cpu_run.h"
#include "platform/sdl/sdl_host.h"
#include "platform/sdl/sdl_pad.h"

namespace {

constexpr uint64_t kLast = 100;
constexpr int kW = tw_test::kDemoWidth, kH = tw_test::kDemoHeight;
using Picture = tw_test::DemoPicture;

Picture g_picture;
std::string g_tty;

// The host frame's input step at every VBlank.
void frame_hook() {
  sdl_pad_update();
  input_poll_pads();
  if (machine_frame_count() >= kLast) {
    g_picture = tw_test::grab_demo_picture();
    psx_cpu_request_stop();
  }
}

void tty_line(const char* line) {
  g_tty += line;
  g_tty += '\n';
}

int changed(const Picture& a, const Picture& b) {
  int n = 0;
  for (int y = 40; y < 200; ++y)
    for (int x = 60; x < 260; ++x)
      if (a[y * kW + x] != b[y * kW + x]) ++n;
  return n;
}

TEST(DemoInput, CubeTurnsFromAVirtualGamepadAndFromTheKeyboard) {
  tw_test::TempDir dir;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  ASSERT_TRUE(sdl_host_init_subsystem(kSdlInitGamepad));
  keybinds_reset_all();
  input_default_bindings = InputBindingTable();
  for (int r = 0; r < kInputRows; ++r) input_binding_set(input_default_bindings, input_row_name(r), input_row_default(r));
  uint8_t keys[512] = {};
  sdl_keyboard_state_override(keys);
  sdl_mouse_buttons_override(0);
  SdlVirtualPad* pad = sdl_virtual_pad_attach("Test Pad", 0x045e, 0x028e);
  ASSERT_NE(pad, nullptr);

  static Machine machine;
  machine.set_tty_listener(tty_line);
  machine.set_frame_hook(frame_hook);
  // Runs the demo with port 1 fed by kind (1 keyboard, 2 gamepad).
  auto run = [&](const char* kind) {
    g_picture.clear();
    g_tty.clear();
    char error[512] = "";
    EXPECT_TRUE(machine.power_on(TW_BOOTROM, TW_DEMO_CUE, error, sizeof error)) << error;
    IniFile ini;
    ini.values["player0.kind"] = kind;
    input_players_configure(ini);
    machine.run();
    EXPECT_EQ(machine_frame_count(), kLast) << g_tty;
    EXPECT_NE(g_tty.find("demo: pad 1 connected"), std::string::npos) << g_tty;
    return g_picture;
  };

  const Picture idle = run("2");  // a pad, nothing pressed: the cube turns by itself
  sdl_virtual_pad_set_button(pad, 13, true);  // d-pad left
  const Picture from_pad = run("2");
  sdl_virtual_pad_set_button(pad, 13, false);
  keys[80] = 1;  // the Left arrow key
  const Picture from_keys = run("1");
  keys[80] = 0;
  sdl_virtual_pad_set_button(pad, 14, true);  // d-pad right
  const Picture right = run("2");
  sdl_virtual_pad_set_button(pad, 14, false);

  ASSERT_EQ(idle.size(), size_t(kW * kH));
  ASSERT_EQ(from_pad.size(), idle.size());
  ASSERT_EQ(from_keys.size(), idle.size());
  ASSERT_EQ(right.size(), idle.size());
  EXPECT_GT(changed(idle, from_pad), 2000);
  EXPECT_GT(changed(from_pad, right), 2000);
  // The same button from either device gives the very same frames.
  EXPECT_EQ(changed(from_pad, from_keys), 0);

  input_close_controllers();
  for (InputPlayerSlot& s : input_player_slots) s = InputPlayerSlot{};
  sdl_virtual_pad_detach(pad);
  sdl_keyboard_state_override(nullptr);
  sdl_mouse_buttons_override(-1);
  sdl_host_quit_subsystem(kSdlInitGamepad);
}

}  // namespace
