/*
 * Decides which SDL game controller drives each of the two pad ports and how that port looks to
 * the game. The INI pass fills input_player_slots with device kind, GUID, deadzone and mode. The
 * open pass then keeps or closes what each slot holds, searches the attached devices for a slot
 * that wants a gamepad, and passes the result on to the serial pads. The button and rumble queries
 * read whatever gamepad that pass left in the slot.
 */
#include "app/input/controllers.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/input/input_bindings.h"
#include "app/input/mouse_policy.h"
#include "app/frame/host_frame.h"
#include "app/frame/runtime_settings.h"
#include "bus/pad.h"
#include "config/config_values.h"
#include "config/ini_file.h"
#include "mods/mod_input.h"
#include "platform/sdl/sdl_pad.h"
#include "state/state_services.h"

namespace {

// Drops the wheel flag along with the rumble state, so a port whose wheel was closed stops being
// presented as type 2.
void clear_rumble(InputPlayerSlot& s) {
  s.wheel = 0;
  s.rumble_small = s.rumble_large = s.rumble_known = s.rumble_refused = 0;
}

// A longer GUID is cut to 39 bytes, leaving the last of the 40 for the terminator.
void copy_guid(char dst[40], const std::string& src) {
  const size_t n = std::min<size_t>(src.size(), 39);
  std::memcpy(dst, src.data(), n);
  dst[n] = 0;
}

void present_port(int port) {
  const InputPlayerSlot& slot = input_player_slots[port];
  const AppControllerPolicy* policy = app_controller_policy(port);
  const int32_t mode = policy ? policy->initial_mode : slot.mode;
  psx_pad_set_connected(port, slot.kind != 0);
  psx_pad_set_dualshock(port, policy ? policy->dualshock : (slot.mode != 2 || slot.wheel));
  // A mod's transform (0 or above) wins, then a wheel as type 2, then the mode, where 1 gives type
  // 1 and anything else type 0. A wheel in mode 2 is therefore still type 2.
  const int transform = mod_input_pad_transform_type(port);
  int type;
  if (transform >= 0) type = transform;
  else if (slot.wheel) type = 2;
  else type = mode == 1 ? 1 : 0;
  // Has to follow the earlier call, which it overrides: types 1 and 2 get the DualShock commands
  // even when a policy's flag is false.
  if (type == 1 || type == 2) psx_pad_set_dualshock(port, 1);
  const uint8_t centre[4] = {128, 128, 128, 128};
  psx_pad_set_type(port, type, centre);
}

}  // namespace

bool input_name_is_wheel(const char* name) {
  if (!name || !*name) return false;
  // The name is lowered first, so the fragments must be written in lower case. A match anywhere
  // counts: "My G29 Pad" is a wheel.
  const std::string l = config_ascii_lower(name);
  static constexpr const char* kFragments[] = {"wheel", "g29",        "g920",       "g923",         "g27",
                                               "g25",   "driving force", "t150",     "t300",         "t500",
                                               "t248",  "tx racing",  "thrustmaster", "fanatec",   "moza"};
  for (const char* f : kFragments)
    if (l.find(f) != std::string::npos) return true;
  return false;
}

int input_players_configure() { return input_players_configure(port_ini); }

int input_players_configure(const IniFile& ini) {
  for (int i = 0; i < 2; ++i) {
    InputPlayerSlot& slot = input_player_slots[i];
    auto key = [i](const char* name) {
      char k[32];
      std::snprintf(k, sizeof k, "player%d.%s", i, name);
      return std::string(k);
    };
    const std::string guid = config_ini_get(ini, key("guid"), "");
    const std::string kind_text = config_ini_get(ini, key("kind"), "");
    // A slot changes device only when its kind key has text and assignment is not locked. The
    // remembered instance is dropped too, so the old device gets no preference in the search that
    // follows.
    if (!kind_text.empty() && !input_lock_device) {
      input_slot_close_gamepad(slot);
      clear_rumble(slot);
      slot.kind = std::clamp(config_ini_get_int(ini, key("kind"), slot.kind), 0, 2);
      copy_guid(slot.guid, guid);
      slot.last_instance = -1;
    }
    slot.deadzone = std::clamp(config_ini_get_int(ini, key("deadzone"), slot.deadzone), 0, 32767);
    if (!input_lock_mode) slot.mode = config_ini_get_int(ini, key("mode"), slot.mode) == 2 ? 2 : 1;
  }
  for (const auto& [key, value] : ini.values) {
    if (key.rfind("map.", 0) != 0) continue;
    // The search starts past "map.", so "map.pad.a.b" gives device "pad" and name "a.b". A key
    // without a second dot is skipped.
    const size_t dot = key.find('.', 4);
    if (dot == std::string::npos) continue;
    input_binding_set(input_device_table(key.substr(4, dot - 4)), key.substr(dot + 1), value);
  }
  return input_open_controllers();
}

int input_open_controllers() {
  input_mouse_release();
  const bool netplay = netplay_active() != 0;
  for (int i = 0; i < 2; ++i) {
    InputPlayerSlot& slot = input_player_slots[i];
    const InputPlayerSlot& other = input_player_slots[1 - i];
    bool keep = false;
    if (slot.gamepad) {
      char dev_guid[40];
      sdl_pad_guid_text(slot.gamepad, dev_guid);
      // An open gamepad stays only while it is connected, the slot still has kind 2 and the GUIDs
      // agree; an empty GUID on either side counts as agreement.
      keep = sdl_pad_connected(slot.gamepad) && slot.kind == 2 &&
             (!slot.guid[0] || !dev_guid[0] || std::strcmp(slot.guid, dev_guid) == 0);
    }
    if (!keep) {
      if (slot.gamepad) {
        input_slot_close_gamepad(slot);
        clear_rumble(slot);
      } else if (slot.kind != 2) {
        clear_rumble(slot);
      }
      if (slot.kind == 2) {
        int chosen = -1, by_guid = -1, first = -1;
        const int count = sdl_joystick_count();
        for (int d = 0; d < count; ++d) {
          if (!sdl_joystick_is_gamepad(d)) continue;
          const int32_t id = sdl_joystick_instance(d);
          if (other.gamepad && other.instance == id) continue;
          // Leaves the other slot's last device for that slot. If slot 0 remembers instance 5 and
          // slot 1 instance 3, slot 0 passes over 3 even when it is listed first.
          if (other.kind == 2 && other.last_instance == id && slot.last_instance != id) continue;
          char g[40];
          sdl_joystick_guid_text(d, g);
          if (id == slot.last_instance && (!slot.guid[0] || std::strcmp(slot.guid, g) == 0)) {
            chosen = d;
            break;
          }
          if (by_guid < 0 && slot.guid[0] && std::strcmp(slot.guid, g) == 0) by_guid = d;
          if (first < 0) first = d;
        }
        // Without the remembered device a GUID match wins, then the first free gamepad, even if
        // the slot names another GUID.
        if (chosen < 0) chosen = by_guid >= 0 ? by_guid : first;
        if (chosen >= 0) {
          char g[40];
          sdl_joystick_guid_text(chosen, g);
          if (SdlPad* pad = sdl_pad_open(chosen)) {
            slot.gamepad = pad;
            slot.instance = slot.last_instance = sdl_pad_instance(pad);
            // The slot takes the GUID of the device really opened, which is what the keep test of
            // a later pass compares against.
            std::memcpy(slot.guid, g, sizeof slot.guid);
            const char* name = sdl_pad_name(pad);
            slot.wheel = input_name_is_wheel(name) ? 1 : 0;
            std::printf("tarnwheel runtime: opened controller for slot %d (instance %d): %s\n", i + 1,
                        static_cast<int>(slot.instance), name ? name : "(unnamed)");
            if (slot.wheel)
              std::printf("tarnwheel runtime: steering wheel detected for slot %d; using JogCon SIO input\n", i + 1);
            // clear_rumble would also wipe the wheel flag set just above, so these two are reset
            // by hand.
            slot.rumble_known = slot.rumble_refused = 0;
          }
        }
      }
    }
    // During netplay the ports keep the presentation they have, whatever devices changed.
    if (!netplay) present_port(i);
  }
  return 1;
}

void input_close_controllers() {
  for (InputPlayerSlot& slot : input_player_slots) {
    input_slot_close_gamepad(slot);
    clear_rumble(slot);
  }
}

uint32_t input_player_gamepad_buttons(int player) {
  if (!input_player_has_gamepad(player)) return 0;
  SdlPad* pad = input_player_slots[player].gamepad;
  uint32_t held = 0;
  // Buttons 0 and 4 held give 0x11.
  for (int b = 0; b < 21; ++b)
    if (sdl_pad_button(pad, b)) held |= 1u << b;
  return held;
}

bool input_player_has_gamepad(int player) {
  return player >= 0 && player <= 1 && input_player_slots[player].gamepad != nullptr;
}

int input_player_rumble(int player, uint16_t low, uint16_t high, uint32_t duration_ms) {
  if (!input_player_has_gamepad(player)) return -1;
  return sdl_pad_rumble(input_player_slots[player].gamepad, low, high, duration_ms) == 0 ? 1 : 0;
}
