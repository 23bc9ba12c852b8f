/*
 * Pins down how the run-time settings reader turns the [audio] and [controller] tables into a
 * GameRuntimeSettings record, and the exact message it gives when it refuses a value. Accepted
 * text goes through READ_OK, which hands back the filled record; refused text goes through
 * read_settings, whose returned string is compared whole. Errors of the TOML library are folded
 * into kTomlError, so their wording is not compared. The tests build a new record for each text
 * and share nothing but constants, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "config_test_util.h"

namespace {
const std::string kHybrid =
    "[controller] pad mode \"hybrid\" is not selectable. Hybrid is a game-owned mod policy, not a game.toml value. "
    "Use \"analog\" or \"digital\" here.";
}

// Both ends of the range belong to it: 30 and 500 are accepted, their neighbours 29 and 501
// refused.
TEST(ConfigAudioTable, BufferAndQuality) {
  EXPECT_EQ(READ_OK("[audio]\nbuffer_ms = 30\n").buffer_ms, 30u);
  EXPECT_EQ(READ_OK("[audio]\nbuffer_ms = 500\nspu_hq = true\n").buffer_ms, 500u);
  EXPECT_TRUE(READ_OK("[audio]\nspu_hq = true\n").spu_hq);
  EXPECT_EQ(read_settings("[audio]\nbuffer_ms = 29\n"), "[audio] buffer_ms out of range (30..500): 29");
  EXPECT_EQ(read_settings("[audio]\nbuffer_ms = 501\n"), "[audio] buffer_ms out of range (30..500): 501");
  // The message repeats -180 as written, so the range test has to see the signed number; converted
  // to unsigned first, it would be reported as a huge positive one.
  EXPECT_EQ(read_settings("[audio]\nbuffer_ms = -180\n"), "[audio] buffer_ms out of range (30..500): -180");
  EXPECT_EQ(read_settings("[audio]\nspu_hq = \"yes\"\n"), kTomlError);
}

// "Last" means last in the reader's own order, not in the text: the *_analog keys are taken first
// and the *_mode keys after them, and within each group the default comes before the single pads.
TEST(ConfigControllerTable, PadModesLastKeyWins) {
  struct Case {
    const char* body;
    PadMode p1, p2;
  };
  // An unknown name gives analog rather than keeping what an earlier key chose. With p1_mode
  // "negcon" and default_analog false, both pads first become digital, then p1_mode moves pad 1 to
  // analog and pad 2 stays digital. A pad that no key mentions is analog.
  const Case cases[] = {
      {"default_analog = false", PadMode::digital, PadMode::digital},
      {"default_analog = false\np2_analog = true", PadMode::digital, PadMode::analog},
      {"p1_analog = false\ndefault_mode = \"analog\"", PadMode::analog, PadMode::analog},
      {"default_mode = \"digital\"\np1_mode = \"analog\"", PadMode::analog, PadMode::digital},
      {"p1_mode = \"DIGITAL\"", PadMode::digital, PadMode::analog},
      {"p1_mode = \"negcon\"\ndefault_analog = false", PadMode::analog, PadMode::digital},  // mode keys read later
      {"p2_mode = \"Digital\"", PadMode::analog, PadMode::digital},
      {"p1_mode = \"negcon\"", PadMode::analog, PadMode::analog},
  };
  for (const Case& c : cases) {
    const GameRuntimeSettings s = READ_OK(std::string("[controller]\n") + c.body + "\n");
    // The flag records that a mode key was present, not that its name was recognised: it is set
    // for "negcon" alone too.
    EXPECT_TRUE(s.has_pad_modes) << c.body;
    EXPECT_EQ(s.p1_mode, c.p1) << c.body;
    EXPECT_EQ(s.p2_mode, c.p2) << c.body;
  }
  // Locking the mode does not choose one, so lock_mode must leave the flag clear.
  EXPECT_FALSE(READ_OK("[controller]\nlock_mode = true\n").has_pad_modes);
}

TEST(ConfigControllerTable, DevicesLocksAndMultitap) {
  GameRuntimeSettings s = READ_OK(
      "[controller]\np1_device = \"\"\np2_device = \"Xbox Pad\"\nlock_mode = true\nlock_device = true\n"
      "deadzone = 32767\nanti_deadzone = 0\nmultitap_port = 2\nmultitap = false\nmultitap_analog = false\n"
      "legacy_pad_config = true\n");
  // An empty device name counts as no device, although the key is present.
  EXPECT_FALSE(s.has_p1_device);
  EXPECT_TRUE(s.has_p2_device);
  EXPECT_EQ(s.p2_device, "Xbox Pad");
  EXPECT_TRUE(s.lock_mode && s.lock_device && s.legacy_pad_config);
  EXPECT_TRUE(s.has_deadzone);
  EXPECT_EQ(s.deadzone, 32767u);
  // The has_ flags keep an explicit 0 or false apart from a missing key, which the value alone
  // cannot do.
  EXPECT_TRUE(s.has_anti_deadzone);
  EXPECT_EQ(s.anti_deadzone, 0u);
  EXPECT_TRUE(s.has_multitap_port);
  EXPECT_EQ(s.multitap_port, 2u);
  EXPECT_TRUE(s.has_multitap);
  EXPECT_FALSE(s.multitap);
  EXPECT_TRUE(s.has_multitap_analog);
  EXPECT_FALSE(s.multitap_analog);

  // An empty table shows the defaults: multitap is on and its port is 1, with both flags clear
  // because nothing was written.
  s = READ_OK("[controller]\n");
  EXPECT_TRUE(s.multitap);
  EXPECT_FALSE(s.has_multitap);
  EXPECT_EQ(s.multitap_port, 1u);
  EXPECT_FALSE(s.has_multitap_port);
}

TEST(ConfigControllerTable, DirectShortcut) {
  for (const char* action : {"rewind", "fast_forward", "save_state_menu", "fast_forward_toggle"}) {
    const GameRuntimeSettings s = READ_OK(std::string("[controller]\ndirect_shortcut = \"") + action +
                                          "\"\ndirect_shortcut_button = \"l3\"\n");
    EXPECT_EQ(s.direct_shortcut, action);
    EXPECT_EQ(s.direct_shortcut_button, "l3");
  }
  // The button alone is ignored.
  EXPECT_EQ(READ_OK("[controller]\ndirect_shortcut_button = \"l3\"\n").direct_shortcut_button, "");
}

// The order of checks matters where a text has two faults: an empty direct_shortcut without a
// button is reported as a bad action name, not as a missing button.
TEST(ConfigControllerTable, Messages) {
  const struct {
    const char* body;
    std::string message;
  } cases[] = {
      {"default_mode = \"Hybrid\"", kHybrid},
      {"p2_mode = \"hybrid\"", kHybrid},
      {"default_analog = \"yes\"", kTomlError},
      {"p1_mode = 2", kTomlError},
      {"deadzone = 32768", "[controller] deadzone out of range (0..32767): 32768"},
      {"deadzone = -1", "[controller] deadzone out of range (0..32767): -1"},
      {"anti_deadzone = 32768", "[controller] anti_deadzone out of range (0..32767): 32768"},
      {"anti_deadzone = -1", "[controller] anti_deadzone out of range (0..32767): -1"},
      {"multitap_port = 0", "[controller] multitap_port must be 1 or 2, got 0"},
      {"multitap_port = 3", "[controller] multitap_port must be 1 or 2, got 3"},
      {"multitap_port = -2", "[controller] multitap_port must be 1 or 2, got -2"},
      {"direct_shortcut = \"Rewind\"\ndirect_shortcut_button = \"l3\"",
       "[controller] direct_shortcut must be rewind, save_state_menu, fast_forward or fast_forward_toggle, got 'Rewind'"},
      {"direct_shortcut = \"\"",
       "[controller] direct_shortcut must be rewind, save_state_menu, fast_forward or fast_forward_toggle, got ''"},
      {"direct_shortcut = \"rewind\"", "[controller] direct_shortcut needs direct_shortcut_button"},
      {"direct_shortcut = \"rewind\"\ndirect_shortcut_button = 3", kTomlError},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_settings(std::string("[controller]\n") + c.body + "\n"), c.message) << c.body;
  }
  // Here controller is a plain string instead of a table, so the error comes from the library and
  // not from the reader.
  EXPECT_EQ(read_settings("controller = \"dualshock\"\n"), kTomlError);
}

// The second argument is the fallback, returned for an empty or unknown name; letter case is
// ignored. "hybrid" is the exception: it throws, so that a known but refused mode cannot quietly
// turn into the fallback.
TEST(ConfigControllerTable, ParsePadModeHelper) {
  EXPECT_EQ(config_parse_pad_mode("DiGiTaL", PadMode::analog), PadMode::digital);
  EXPECT_EQ(config_parse_pad_mode("ANALOG", PadMode::digital), PadMode::analog);
  EXPECT_EQ(config_parse_pad_mode("", PadMode::digital), PadMode::digital);
  EXPECT_EQ(config_parse_pad_mode("guncon", PadMode::analog), PadMode::analog);
  EXPECT_THROW(config_parse_pad_mode("HYBRID", PadMode::analog), std::runtime_error);
}
