// [audio] (output buffering, SPU quality) and [controller] (pad modes, host
// devices, dead zones, multitap, the direct shortcut) of game.toml.
#include <fmt/format.h>

#include "config/config_values.h"
#include "config/runtime_settings_internal.h"

using namespace config_detail;

// Compares the lower-cased word, so "Digital" and "DIGITAL" both match. An empty or unknown word
// gives the fallback without a message; only "hybrid" is reported through fail.
PadMode config_parse_pad_mode(const std::string& text, PadMode fallback) {
  const std::string mode = config_ascii_lower(text);
  if (mode == "digital") return PadMode::digital;
  if (mode == "analog") return PadMode::analog;
  if (mode == "hybrid") {
    fail("[controller] pad mode \"hybrid\" is not selectable. Hybrid is a game-owned mod policy, not a game.toml "
         "value. Use \"analog\" or \"digital\" here.");
  }
  return fallback;
}

namespace config_detail {

void read_audio_table(GameRuntimeSettings& out, const TomlValue& a) {
  // The limits stand both in the arguments and in the message text, so a new range has to be
  // entered in both.
  read_ranged(a, "buffer_ms", 30, 500, "[audio] buffer_ms out of range (30..500): {}", out.buffer_ms);
  read_bool(a, "spu_hq", out.spu_hq);
}

void read_controller_table(GameRuntimeSettings& out, const TomlValue& c) {
  // Every mode key writes the same two fields: the last one present wins.
  bool analog = false;
  // The shared default is read before the per-pad keys so that these can override it:
  // default_analog = true with p1_analog = false leaves pad 1 digital and pad 2 analog.
  if (read_bool(c, "default_analog", analog)) {
    out.p1_mode = out.p2_mode = analog ? PadMode::analog : PadMode::digital;
    out.has_pad_modes = true;
  }
  if (read_bool(c, "p1_analog", analog)) {
    out.p1_mode = analog ? PadMode::analog : PadMode::digital;
    out.has_pad_modes = true;
  }
  if (read_bool(c, "p2_analog", analog)) {
    out.p2_mode = analog ? PadMode::analog : PadMode::digital;
    out.has_pad_modes = true;
  }
  std::string text;
  // The word keys come after the boolean ones and override them for both pads: p1_analog = false
  // with default_mode = "analog" ends with pad 1 analog.
  if (read_string(c, "default_mode", text)) {
    out.p1_mode = out.p2_mode = config_parse_pad_mode(text, PadMode::analog);
    out.has_pad_modes = true;
  }
  // An unknown word here still selects analog and sets has_pad_modes, because the parser returns
  // the fallback it was given.
  if (read_string(c, "p1_mode", text)) {
    out.p1_mode = config_parse_pad_mode(text, PadMode::analog);
    out.has_pad_modes = true;
  }
  if (read_string(c, "p2_mode", text)) {
    out.p2_mode = config_parse_pad_mode(text, PadMode::analog);
    out.has_pad_modes = true;
  }
  // An empty string counts as no device: the key is read, but the flag becomes false.
  if (read_string(c, "p1_device", out.p1_device)) out.has_p1_device = !out.p1_device.empty();
  if (read_string(c, "p2_device", out.p2_device)) out.has_p2_device = !out.p2_device.empty();
  read_bool(c, "lock_mode", out.lock_mode);
  read_bool(c, "lock_device", out.lock_device);
  // The |= keeps a flag that is already true when the key is absent, and it does not
  // short-circuit, so the read on the right runs each time.
  out.has_deadzone |=
      read_ranged(c, "deadzone", 0, 32767, "[controller] deadzone out of range (0..32767): {}", out.deadzone);
  out.has_multitap_port |=
      read_ranged(c, "multitap_port", 1, 2, "[controller] multitap_port must be 1 or 2, got {}", out.multitap_port);
  out.has_multitap |= read_bool(c, "multitap", out.multitap);
  out.has_multitap_analog |= read_bool(c, "multitap_analog", out.multitap_analog);
  read_bool(c, "legacy_pad_config", out.legacy_pad_config);
  if (read_string(c, "direct_shortcut", out.direct_shortcut)) {
    const std::string& s = out.direct_shortcut;
    // The match is exact, unlike the pad modes: "Rewind" is refused.
    if (s != "rewind" && s != "fast_forward" && s != "save_state_menu" && s != "fast_forward_toggle") {
      fail(fmt::format(
          "[controller] direct_shortcut must be rewind, save_state_menu, fast_forward or fast_forward_toggle, got '{}'",
          s));
    }
    // The button is looked up only when direct_shortcut was read; given alone, it is ignored.
    if (!read_string(c, "direct_shortcut_button", out.direct_shortcut_button)) {
      fail("[controller] direct_shortcut needs direct_shortcut_button");
    }
  }
  out.has_anti_deadzone |= read_ranged(c, "anti_deadzone", 0, 32767,
                                       "[controller] anti_deadzone out of range (0..32767): {}", out.anti_deadzone);
  out.has_analog_override |= read_bool(c, "analog_override", out.analog_override);
  read_bool(c, "config_answer", out.config_answer);
}

}  // namespace config_detail
