// Pad reports: sampling a virtual controller and the keyboard into reports,
// the serial port's pads receiving them, sanitising reports from outside,
// the release guard, trigger axes, PSX_HOLD_PADS, and the mod pipeline's
// hooks (controller source, pad transform) validated on the way.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "app/input/controllers.h"
#include "app/input/input_bindings.h"
#include "app/input/keybinds.h"
#include "app/input/pad_sampling.h"
#include "bus/pad.h"
#include "config/ini_file.h"
#include "app/frame/host_frame.h"
#include "app/frame/runtime_settings.h"
#include "mods/mod_input.h"
#include "platform/sdl/sdl_host.h"
#include "platform/sdl/sdl_pad.h"

namespace {

bool same(const PadReport& a, const PadReport& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::string show(const PadReport& r) {
  char s[96];
  std::snprintf(s, sizeof s, "{%04x %d %d %d %d type %d valid %d}", r.buttons, r.analog[0], r.analog[1], r.analog[2],
                r.analog[3], r.type, r.valid);
  return s;
}

TEST(PadReports, SanitisingReportsFromOutside) {
  struct Case {
    PadReport in, out;
  };
  const Case cases[] = {
      {{0x1234, {110, 104, 151, 152}, 1, 0}, {0x1234, {128, 104, 128, 152}, 1, 1}},
      {{0xFFFF, {105, 200, 0, 128}, 2, 1}, {0xFFFF, {128, 200, 0, 128}, 2, 1}},
      {{0xFFFF, {110, 110, 110, 110}, 3, 0}, {0xFFFF, {128, 110, 110, 110}, 3, 1}},  // only the twist
      {{0xFFF0, {0, 255, 0, 255}, 0, 0}, {0xFFF0, {128, 128, 128, 128}, 0, 1}},
      {{0xFFFF, {0, 255, 0, 255}, 7, 1}, {0xFFFF, {128, 128, 128, 128}, 0, 1}},
  };
  for (const Case& c : cases) {
    PadReport r = c.in;
    input_pad_report_sanitize(&r);
    EXPECT_TRUE(same(r, c.out)) << show(c.in) << " -> " << show(r);
  }
}

TEST(PadReports, ApplyingAReportToTheSerialPort) {
  const PadReport analog{0xBFFF, {10, 20, 30, 40}, 1, 1};
  input_pad_report_apply(0, &analog);
  uint8_t s[4], n[3];
  EXPECT_EQ(psx_pad_get_buttons(0), 0xBFFF);
  psx_pad_get_sticks(0, s);
  EXPECT_EQ(std::vector<uint8_t>(s, s + 4), (std::vector<uint8_t>{10, 20, 30, 40}));
  // negCon: twist, L, I, II by report byte 2, 3, 4, 5.
  const PadReport negcon{0xFFFF, {99, 3, 1, 2}, 3, 1};
  input_pad_report_apply(1, &negcon);
  psx_pad_get_sticks(1, s);
  psx_pad_get_negcon(1, n);
  EXPECT_EQ(std::vector<uint8_t>(s, s + 4), (std::vector<uint8_t>{99, 128, 128, 128}));
  EXPECT_EQ(std::vector<uint8_t>(n, n + 3), (std::vector<uint8_t>{1, 2, 3}));
  input_pad_report_apply(2, &analog);  // no such port: nothing happens
  input_pad_report_apply(0, nullptr);
  EXPECT_EQ(psx_pad_get_buttons(0), 0xBFFF);
}

// Ports fed by a virtual controller and a keyboard state of the test's own.
class Sampling : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sdl_host_init_subsystem(kSdlInitGamepad));
    keybinds_reset_all();
    input_default_bindings = InputBindingTable();
    for (int r = 0; r < kInputRows; ++r)
      input_binding_set(input_default_bindings, input_row_name(r), input_row_default(r));
    for (InputPlayerSlot& s : input_player_slots) s = InputPlayerSlot{};
    input_pad_sampling_reset();
    mod_input_init();  // no release frame owed for an earlier case's source or transform
    input_player_count = 1;
    std::memset(keys_, 0, sizeof keys_);
    sdl_keyboard_state_override(keys_);
    sdl_mouse_buttons_override(0);
    v_ = sdl_virtual_pad_attach("Test Pad", 0x045e, 0x028e);
    ASSERT_NE(v_, nullptr);
  }
  void TearDown() override {
    input_close_controllers();
    input_pad_sampling_reset();
    for (InputPlayerSlot& s : input_player_slots) s = InputPlayerSlot{};
    sdl_virtual_pad_detach(v_);
    sdl_keyboard_state_override(nullptr);
    sdl_mouse_buttons_override(-1);
    mod_input_reset_controller_sources();
    mod_input_reset_pad_transforms();
    mod_input_begin_frame();
    sdl_host_quit_subsystem(kSdlInitGamepad);
  }
  void gamepad_on_port0(const char* mode = "1") {
    IniFile ini;
    ini.values["player0.kind"] = "2";
    ini.values["player0.mode"] = mode;
    input_players_configure(ini);
    ASSERT_NE(input_player_slots[0].gamepad, nullptr);
  }
  void axis(int a, int16_t v) {
    sdl_virtual_pad_set_axis(v_, a, v);
    sdl_pad_update();
  }
  void button(int b, bool down) {
    sdl_virtual_pad_set_button(v_, b, down);
    sdl_pad_update();
  }
  PadReport poll_port0() {
    const InputProviderOps ops = input_provider_ops();
    PadReport r{};
    EXPECT_EQ(mod_input_source_read(&ops, 0, &r), 1);
    mod_input_begin_frame();
    return r;
  }
  uint8_t keys_[512];
  SdlVirtualPad* v_ = nullptr;
};

TEST_F(Sampling, AnalogAndDigitalPorts) {
  gamepad_on_port0();
  axis(0, 32767);  // left stick full right
  button(0, true);  // cross
  PadReport r = poll_port0();
  EXPECT_TRUE(same(r, PadReport{0xBFFF, {255, 128, 128, 128}, 1, 1})) << show(r);

  // Digital: centred bytes while the stick moves, and the stick presses the d-pad.
  gamepad_on_port0("2");
  r = poll_port0();
  EXPECT_TRUE(same(r, PadReport{0xBFFF & ~0x0020, {128, 128, 128, 128}, 0, 1})) << show(r);

  // A key bound for player 1 counts on port 0 next to the gamepad.
  keys_[22] = 1;  // S: circle
  r = poll_port0();
  EXPECT_EQ(r.buttons, 0xBFFF & ~0x0020 & ~0x2000);

  // The frame entry delivers it to the serial port; port 2 (no source, one
  // player) keeps what it had.
  psx_pad_set_buttons(1, 0x1234);
  input_player_count = 2;
  input_poll_pads();
  EXPECT_EQ(psx_pad_get_buttons(0), 0xBFFF & ~0x0020 & ~0x2000);
  EXPECT_EQ(psx_pad_get_buttons(1), 0x1234);
  PadReport none{};
  EXPECT_FALSE(input_sample_port(1, &none, false, false));
}

TEST_F(Sampling, KeyboardPort) {
  IniFile ini;
  ini.values["player0.kind"] = "1";
  input_players_configure(ini);
  keys_[82] = 1;  // Up: d-pad up and the left stick up
  keys_[27] = 1;  // X: cross
  PadReport r = poll_port0();
  EXPECT_TRUE(same(r, PadReport{0xFFFF & ~0x0010 & ~0x4000, {128, 0, 128, 128}, 1, 1})) << show(r);
  EXPECT_TRUE(psx_pad_connected(0));
}

TEST_F(Sampling, ReleaseGuardWithholdsButtonsButKeepsTheType) {
  gamepad_on_port0();
  axis(0, -32768);
  button(0, true);
  input_release_guard_arm();
  PadReport r = poll_port0();
  EXPECT_TRUE(same(r, PadReport{0xFFFF, {128, 128, 128, 128}, 1, 1})) << show(r);
  // A wheel keeps its JogCon type while withheld.
  input_player_slots[0].wheel = 1;
  r = poll_port0();
  EXPECT_TRUE(same(r, PadReport{0xFFFF, {128, 128, 128, 128}, 2, 1})) << show(r);
  input_player_slots[0].wheel = 0;

  // Past the minimum, the guard lasts while anything from the menu is held.
  const uint32_t now = static_cast<uint32_t>(sdl_host_ticks_ms());
  input_release_guard_set(now - 1, now + 100000);
  EXPECT_TRUE(input_release_guard_active());  // the controller's button
  button(0, false);
  keys_[40] = 1;  // Return
  EXPECT_TRUE(input_release_guard_active());
  keys_[40] = 0;
  EXPECT_FALSE(input_release_guard_active());
  EXPECT_FALSE(input_release_guard_active());  // and it is disarmed
  // Past the maximum it ends even with keys held.
  keys_[40] = 1;
  input_release_guard_set(now - 2, now - 1);
  EXPECT_FALSE(input_release_guard_active());
  keys_[40] = 0;
  r = poll_port0();
  EXPECT_EQ(r.analog[0], 0);
}

TEST_F(Sampling, TriggerAxes) {
  gamepad_on_port0();
  struct Case {
    int16_t raw;    // the virtual device's axis, -32768..32767 for 0..32767
    int16_t value;  // what SDL reports for the trigger
    int32_t out;
  };
  for (const Case c : {Case{32767, 32767, 255}, Case{1, 16384, 128}, Case{-32768, 0, 0}, Case{-32765, 1, 0}, Case{-32637, 65, 1}}) {
    axis(4, c.raw);
    ASSERT_EQ(sdl_pad_axis(input_player_slots[0].gamepad, 4), c.value);
    uint32_t flags = 0;
    int32_t l = -1, r = -1;
    input_trigger_axes(0, &flags, &l, &r);
    EXPECT_EQ(flags, 7u);
    EXPECT_EQ(l, c.out) << c.value;
    EXPECT_EQ(r, 0);
  }
  uint32_t flags = 9;
  int32_t l = 9, r = 9;
  input_trigger_axes(1, &flags, &l, &r);  // no gamepad on port 2
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(l, 0);
}

TEST_F(Sampling, HoldPads) {
  setenv("PSX_HOLD_PADS", "fff7", 1);
  psx_pad_set_buttons(0, 0xFFFF);
  psx_pad_set_buttons(1, 0xFFFF);
  input_apply_hold_pads();
  EXPECT_EQ(psx_pad_get_buttons(0), 0xFFF7);  // Start held on port 1 only
  EXPECT_EQ(psx_pad_get_buttons(1), 0xFFFF);
  input_pad_sampling_reset();
  setenv("PSX_HOLD_PADS", "", 1);
  psx_pad_set_buttons(0, 0xFFFF);
  input_apply_hold_pads();
  EXPECT_EQ(psx_pad_get_buttons(0), 0xFFFF);
  input_pad_sampling_reset();
  setenv("PSX_HOLD_PADS", "ffef,7fff", 1);
  input_apply_hold_pads();
  EXPECT_EQ(psx_pad_get_buttons(0), 0xFFEF);
  EXPECT_EQ(psx_pad_get_buttons(1), 0x7FFF);
  EXPECT_TRUE(psx_pad_connected(1));
  unsetenv("PSX_HOLD_PADS");
}

// Mod hooks.
int g_source_calls = 0;
ModControllerState g_source_state{};
int source(ModControllerState* s) {
  ++g_source_calls;
  *s = g_source_state;
  return 1;
}

TEST_F(Sampling, ModControllerSourceIsValidated) {
  gamepad_on_port0();
  button(3, true);  // triangle on the real pad
  // No hook: the report is the sampled pad.
  PadReport plain = poll_port0();
  PadReport direct{};
  ASSERT_TRUE(input_sample_port(0, &direct, false, false));
  EXPECT_TRUE(same(plain, direct)) << show(plain) << show(direct);

  // A digital state: the axes read centred; buttons pressed on either side count.
  g_source_state = {28, 0xBFFF, 10, 20, 30, 40, 0};
  ASSERT_EQ(mod_input_set_controller_source(0, source), 1);
  g_source_calls = 0;
  PadReport r = poll_port0();
  EXPECT_TRUE(same(r, PadReport{0xBFFF & ~0x1000, {128, 128, 128, 128}, 0, 1})) << show(r);
  // Analog: the axes pass.
  g_source_state.analog = 1;
  r = poll_port0();
  EXPECT_TRUE(same(r, PadReport{0xBFFF & ~0x1000, {10, 20, 30, 40}, 1, 1})) << show(r);

  // Two polls in one frame run the source once.
  ModControllerState s{};
  int released = 7;
  g_source_calls = 0;
  EXPECT_EQ(mod_input_poll_controller_source(0, &s, &released), 1);
  EXPECT_EQ(mod_input_poll_controller_source(0, &s, &released), 1);
  EXPECT_EQ(g_source_calls, 1);
  EXPECT_EQ(released, 0);
  mod_input_begin_frame();

  // A wrong size: neutral, reported on the 1st and the 601st bad frame.
  g_source_state = {32, 0x0000, 0, 0, 0, 0, 1};
  testing::internal::CaptureStderr();
  for (int i = 0; i < 601; ++i) {
    EXPECT_EQ(mod_input_poll_controller_source(0, &s, nullptr), 1);
    mod_input_begin_frame();
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(s.buttons, 0xFFFFu);
  EXPECT_EQ(s.lx, 128u);
  EXPECT_NE(err.find("(1 so far)"), std::string::npos) << err;
  EXPECT_NE(err.find("(601 so far)"), std::string::npos) << err;
  EXPECT_EQ(err.find("(2 so far)"), std::string::npos) << err;

  // Removed: one idle report with no buttons, then the real pad again.
  mod_input_set_controller_source(0, nullptr);
  r = poll_port0();
  EXPECT_TRUE(same(r, PadReport{0xFFFF, {128, 128, 128, 128}, 1, 1})) << show(r);
  r = poll_port0();
  EXPECT_TRUE(same(r, plain)) << show(r);
}

uint32_t g_transform_type = 0;
int transform(const ModPadSample* sample, ModPadFrame* f) {
  f->type = g_transform_type;
  f->buttons = sample->buttons & ~0x0008u;  // adds Start
  f->axes[0] = 7;
  f->extra[0] = 201;
  f->extra[1] = 202;
  f->extra[2] = 203;
  return 1;
}

TEST_F(Sampling, ModPadTransformIsValidated) {
  gamepad_on_port0();
  testing::internal::CaptureStderr();
  const ModPadTransform bad{24, 0x5, 1, 0, transform};
  EXPECT_EQ(mod_input_set_pad_transform(0, &bad), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("callback set, allowed_types 0x5, initial_type 1"), std::string::npos) << err;

  const ModPadTransform reg{24, 0xB, 3, 0, transform};
  ASSERT_EQ(mod_input_set_pad_transform(0, &reg), 1);
  EXPECT_EQ(mod_input_pad_transform_type(0), 3);
  // negCon frame: twist from axes[0], then L, I, II from the extras.
  g_transform_type = 3;
  PadReport r = poll_port0();
  EXPECT_TRUE(same(r, PadReport{0xFFF7, {7, 203, 201, 202}, 3, 1})) << show(r);
  // A type it may not choose: the neutral frame with the sample's type.
  g_transform_type = 2;
  testing::internal::CaptureStderr();
  r = poll_port0();
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(same(r, PadReport{0xFFFF, {128, 128, 128, 128}, 1, 1})) << show(r);
  // Under the release guard: the chosen type, no buttons, centred axes.
  g_transform_type = 1;
  input_release_guard_arm();
  r = poll_port0();
  EXPECT_TRUE(same(r, PadReport{0xFFFF, {128, 128, 128, 128}, 1, 1})) << show(r);
  input_release_guard_set(0, 0);
  g_transform_type = 0;
  r = poll_port0();
  EXPECT_TRUE(same(r, PadReport{0xFFF7, {128, 128, 128, 128}, 0, 1})) << show(r);
}

}  // namespace

namespace {

uint32_t g_policy_answer = 2;
ControllerPolicyRequest g_policy_seen{};
uint32_t policy(const ControllerPolicyRequest* q) {
  g_policy_seen = *q;
  return g_policy_answer;
}

TEST_F(Sampling, DeveloperInputDrivesPortOneFromEveryDevice) {
  setenv("PSX_DEV_INPUT", " Yes ", 1);
  input_pad_sampling_reset();
  // Port 1 has no source of its own; the controller (never assigned) and
  // the keyboard both press buttons, and the controller's stick moves it.
  button(1, true);  // circle
  keys_[27] = 1;    // X: cross
  axis(2, -32768);  // right stick full left
  PadReport r = poll_port0();
  EXPECT_TRUE(same(r, PadReport{0xFFFF & ~0x2000 & ~0x4000, {128, 128, 0, 128}, 1, 1})) << show(r);
  PadReport none{};
  EXPECT_FALSE(input_sample_port(1, &none, false, false));  // port 2 only through its own slot
  unsetenv("PSX_DEV_INPUT");
  input_pad_sampling_reset();
  EXPECT_FALSE(input_sample_port(0, &none, false, false));
}

TEST_F(Sampling, PresentationPolicyChoosesTheMode) {
  gamepad_on_port0();
  ASSERT_EQ(app_mod_set_controller_policy(0, policy, 1, true), 1);
  axis(0, 32767);
  button(11, true);  // d-pad up
  g_policy_answer = 2;
  PadReport r = poll_port0();
  // The policy saw the analog request with the stick and d-pad in use, and
  // chose digital: centred bytes, type 0.
  EXPECT_EQ(g_policy_seen.struct_size, 48u);
  EXPECT_EQ(g_policy_seen.player_number, 1u);
  EXPECT_EQ(g_policy_seen.mode, 1u);
  EXPECT_EQ(g_policy_seen.stick_active, 1u);
  EXPECT_EQ(g_policy_seen.dpad_active, 1u);
  EXPECT_EQ(g_policy_seen.analog[0], 255u);
  EXPECT_TRUE(same(r, PadReport{0xFFFF & ~0x0010 & ~0x0020, {128, 128, 128, 128}, 0, 1})) << show(r);
  // An invalid answer is reported and the slot's mode stands.
  g_policy_answer = 9;
  testing::internal::CaptureStderr();
  r = poll_port0();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("tarnwheel: mod controller policy returned invalid mode 9 (player 1)"), std::string::npos);
  EXPECT_EQ(r.type, 1);
  EXPECT_EQ(r.analog[0], 255);
  app_mod_set_controller_policy(0, nullptr, 1, true);  // refused: stays registered
}

}  // namespace
