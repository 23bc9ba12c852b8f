// Controller assignment and hot-plug with SDL2 virtual controllers: two
// identical pads keep their ports across unplugging, a remembered device is
// not taken by the other port, a wheel becomes a JogCon port, the port INI
// keys are clamped, per-device "map." keys, and rumble reaches the device.
#include <gtest/gtest.h>

#include <cstring>

#include "app/input/controllers.h"
#include "app/input/input_bindings.h"
#include "bus/pad.h"
#include "config/ini_file.h"
#include "platform/sdl/sdl_host.h"
#include "platform/sdl/sdl_pad.h"

namespace {

class Controllers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sdl_host_init_subsystem(kSdlInitGamepad));
    for (InputPlayerSlot& s : input_player_slots) s = InputPlayerSlot{};
  }
  void TearDown() override {
    input_close_controllers();
    for (InputPlayerSlot& s : input_player_slots) s = InputPlayerSlot{};
    for (SdlVirtualPad* v : pads_) sdl_virtual_pad_detach(v);
    sdl_host_quit_subsystem(kSdlInitGamepad);
  }
  SdlVirtualPad* attach(const char* name) {
    SdlVirtualPad* v = sdl_virtual_pad_attach(name, 0x045e, 0x028e);
    EXPECT_NE(v, nullptr);
    pads_.push_back(v);
    return v;
  }
  void unplug(SdlVirtualPad* v) {
    pads_.erase(std::find(pads_.begin(), pads_.end(), v));
    sdl_virtual_pad_detach(v);
  }
  static IniFile ini(std::initializer_list<std::pair<const char*, const char*>> kv) {
    IniFile f;
    for (const auto& [k, v] : kv) f.values[k] = v;
    return f;
  }
  std::vector<SdlVirtualPad*> pads_;
};

TEST_F(Controllers, TwoIdenticalPadsKeepTheirPortsAcrossUnplugging) {
  SdlVirtualPad* a = attach("Test Pad");
  SdlVirtualPad* b = attach("Test Pad");
  const auto& s0 = input_player_slots[0];
  const auto& s1 = input_player_slots[1];
  EXPECT_EQ(input_players_configure(ini({{"player0.kind", "2"}, {"player1.kind", "2"}})), 1);
  ASSERT_NE(s0.gamepad, nullptr);
  ASSERT_NE(s1.gamepad, nullptr);
  EXPECT_EQ(s0.instance, sdl_virtual_pad_instance(a));
  EXPECT_EQ(s1.instance, sdl_virtual_pad_instance(b));
  EXPECT_STREQ(s0.guid, s1.guid);  // identical devices
  EXPECT_EQ(std::strlen(s0.guid), 32u);
  EXPECT_TRUE(psx_pad_connected(0));
  EXPECT_EQ(psx_pad_get_type(0), 1);  // analog by default

  // The second pad goes away and comes back (as a new instance): port 2 again.
  unplug(b);
  input_open_controllers();
  EXPECT_EQ(s1.gamepad, nullptr);
  EXPECT_EQ(s0.instance, sdl_virtual_pad_instance(a));
  SdlVirtualPad* b2 = attach("Test Pad");
  input_open_controllers();
  EXPECT_EQ(s0.instance, sdl_virtual_pad_instance(a));
  EXPECT_EQ(s1.instance, sdl_virtual_pad_instance(b2));

  // Both closed (as at a settings change): each reopens its own device.
  input_close_controllers();
  EXPECT_EQ(s0.gamepad, nullptr);
  input_open_controllers();
  EXPECT_EQ(s0.instance, sdl_virtual_pad_instance(a));
  EXPECT_EQ(s1.instance, sdl_virtual_pad_instance(b2));

  // Port 1's pad unplugged while port 2's is closed: port 1 does not take
  // the device port 2 remembers.
  unplug(a);
  input_close_controllers();
  input_open_controllers();
  EXPECT_EQ(s0.gamepad, nullptr);
  EXPECT_EQ(s1.instance, sdl_virtual_pad_instance(b2));

  // A keyboard port closes its pad at the next call.
  input_players_configure(ini({{"player1.kind", "1"}}));
  EXPECT_EQ(s1.gamepad, nullptr);
  EXPECT_EQ(s1.kind, 1);
  EXPECT_EQ(s1.last_instance, -1);
}

TEST_F(Controllers, GuidChoosesTheDeviceAndAWheelIsAJogCon) {
  attach("Test Pad");
  SdlVirtualPad* wheel = sdl_virtual_pad_attach("Logitech g29 Driving Force Racing Wheel", 0x046d, 0xc24f);
  ASSERT_NE(wheel, nullptr);
  pads_.push_back(wheel);
  char wheel_guid[40] = "";
  for (int d = 0; d < sdl_joystick_count(); ++d)
    if (sdl_joystick_instance(d) == sdl_virtual_pad_instance(wheel)) sdl_joystick_guid_text(d, wheel_guid);
  ASSERT_NE(wheel_guid[0], 0);
  input_players_configure(ini({{"player0.kind", "2"}, {"player0.guid", wheel_guid}, {"player0.mode", "2"}}));
  const auto& s0 = input_player_slots[0];
  EXPECT_EQ(s0.instance, sdl_virtual_pad_instance(wheel));
  EXPECT_EQ(s0.wheel, 1);
  EXPECT_EQ(s0.mode, 2);
  // Digital mode, but a wheel presents the JogCon with the DualShock commands.
  EXPECT_EQ(psx_pad_get_type(0), 2);

  // A GUID that matches nothing takes the first pad and adopts its GUID.
  input_players_configure(ini({{"player0.kind", "2"}, {"player0.guid", "00000000000000000000000000000000"}}));
  EXPECT_NE(s0.gamepad, nullptr);
  EXPECT_EQ(s0.wheel, 0);
  EXPECT_STRNE(s0.guid, "00000000000000000000000000000000");

  EXPECT_TRUE(input_name_is_wheel("THRUSTMASTER T300RS"));
  EXPECT_FALSE(input_name_is_wheel("Xbox Controller"));
  EXPECT_FALSE(input_name_is_wheel(nullptr));
  EXPECT_FALSE(input_name_is_wheel(""));
}

TEST_F(Controllers, PortIniKeysAreClamped) {
  auto& s0 = input_player_slots[0];
  struct Case {
    const char* key;
    const char* value;
    int kind, mode, deadzone;
  };
  // Starting from kind 0, mode 1, deadzone 3277 each time.
  const Case cases[] = {
      {"player0.mode", "5", 0, 1, 3277},       {"player0.mode", "2", 0, 2, 3277},
      {"player0.kind", "7", 2, 1, 3277},       {"player0.kind", "-1", 0, 1, 3277},
      {"player0.kind", "abc", 0, 1, 3277},     {"player0.deadzone", "40000", 0, 1, 3277},
      {"player0.deadzone", "-1", 0, 1, 0},     {"player0.deadzone", "123", 0, 1, 123},
  };
  for (const Case& c : cases) {
    s0 = InputPlayerSlot{};
    input_players_configure(ini({{c.key, c.value}}));
    EXPECT_EQ(s0.kind, c.kind) << c.key << "=" << c.value;
    EXPECT_EQ(s0.mode, c.mode) << c.key << "=" << c.value;
    EXPECT_EQ(s0.deadzone, c.deadzone) << c.key << "=" << c.value;
  }
  // A kind that is not a number keeps the kind but still applies the GUID.
  s0 = InputPlayerSlot{};
  s0.kind = 1;
  input_players_configure(ini({{"player0.kind", "x"}, {"player0.guid", "abcd"}}));
  EXPECT_EQ(s0.kind, 1);
  EXPECT_STREQ(s0.guid, "abcd");
  // Kind 0: the port is not connected.
  input_players_configure(ini({{"player0.kind", "0"}}));
  EXPECT_FALSE(psx_pad_connected(0));

  // "map." keys fill a device table from the defaults; a key without the
  // second dot is ignored.
  input_device_bindings.clear();
  input_players_configure(ini({{"map.abcd.cross", "b"}, {"map.abcd", "x"}, {"map.abcd.nosuch", "y"}}));
  ASSERT_EQ(input_device_bindings.size(), 1u);
  const InputBindingTable& t = input_device_bindings["abcd"];
  EXPECT_EQ(input_binding_find(t, "cross")->sources, (std::vector<BindingSource>{{1, 1}}));
  EXPECT_EQ(input_binding_find(t, "circle")->sources, (std::vector<BindingSource>{{1, 1}}));
  input_device_bindings.clear();
}

TEST_F(Controllers, RumbleReachesTheDevice) {
  SdlVirtualPad* v = attach("Test Pad");
  input_players_configure(ini({{"player0.kind", "2"}}));
  auto& s0 = input_player_slots[0];
  ASSERT_NE(s0.gamepad, nullptr);
  ASSERT_EQ(sdl_pad_rumble(s0.gamepad, 0x4000, 0xFFFF, 200), 0);
  uint16_t low = 0, high = 0;
  uint32_t count = 0;
  sdl_virtual_pad_rumble(v, &low, &high, &count);
  EXPECT_EQ(low, 0x4000);
  EXPECT_EQ(high, 0xFFFF);
  EXPECT_EQ(count, 1u);
  // Closing a port whose motors ran turns them off first.
  s0.rumble_large = 255;
  input_close_controllers();
  sdl_virtual_pad_rumble(v, &low, &high, &count);
  EXPECT_EQ(low, 0);
  EXPECT_EQ(high, 0);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(s0.rumble_large, 0);
}

}  // namespace
