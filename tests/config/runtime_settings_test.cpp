/*
 * Reads TOML text into GameRuntimeSettings and checks the stored values, the has_ flags and the
 * full text of each failure. READ_OK gives the settings of a text that must be accepted, while
 * read_settings gives the failure message, which is empty on success. A has_ flag records that a
 * key was given, so tests look at it next to the value wherever a given value could equal the
 * default. Relative folders are resolved against kProjectRoot, which stands in for the project of
 * a real run.
 */
#include <gtest/gtest.h>

#include <functional>

#include "config_test_util.h"

namespace {

// One text that must be refused, with the complete message expected for it.
struct ErrorCase {
  const char* toml;
  std::string message;  // kTomlError for an error of the TOML library
};

// Uses a non-fatal check, so one wrong message does not hide the cases after it; the TOML text is
// printed to tell them apart.
void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& c : cases) EXPECT_EQ(read_settings(c.toml), c.message) << "for:\n" << c.toml;
}

}  // namespace

// Pins the default of each listed setting, starting from a record that already holds other values.
TEST(ConfigRuntimeSettings, EmptyDocumentGivesEveryDefault) {
  GameRuntimeSettings s;
  // Prior content does not leak into the result.
  s.language = "xx";
  // The lists matter most here: a reader that only appended would leave these entries in place,
  // and the empty() checks below would fail.
  s.languages.push_back({"de", "Deutsch"});
  s.warm_cd_routes.push_back({});
  s.openbios = false;
  s.buffer_ms = 31;
  // Called directly and not through READ_OK, because the record has to be filled before the read.
  config_read_runtime_settings(s, parse_toml(""), kProjectRoot);

  // Port 0 is also a valid setting, so the value alone cannot show whether the key was given; the
  // flag has to.
  EXPECT_FALSE(s.has_debug_port);
  EXPECT_EQ(s.debug_port, 0);
  EXPECT_EQ(s.language, "en");
  EXPECT_TRUE(s.languages.empty());
  EXPECT_TRUE(s.warm_cd_routes.empty());
  EXPECT_FALSE(s.has_memcard_dir);
  EXPECT_TRUE(s.memcard_dir.empty());
  EXPECT_TRUE(s.openbios);
  EXPECT_TRUE(s.bios_hle);
  EXPECT_TRUE(s.hle_scheduler);
  EXPECT_FALSE(s.fast_boot);
  EXPECT_FALSE(s.has_overlay_region_floor);
  EXPECT_EQ(s.title_timing_mode, "stock");
  EXPECT_EQ(s.supersampling, 1u);
  EXPECT_EQ(s.depth24_trailing_margin, 8u);
  EXPECT_EQ(s.internal_resolution, 0);
  EXPECT_EQ(s.dynamic_resolution_min, 720);
  EXPECT_EQ(s.resolution_reference_lines, 240u);
  EXPECT_EQ(s.window_width, 0u);
  // The on/off switch and the mode are separate fields: the switch defaults to true while the mode
  // defaults to off.
  EXPECT_TRUE(s.antialiasing);
  EXPECT_EQ(s.antialiasing_mode, AntialiasingMode::off);
  EXPECT_EQ(s.bloom, 0.0f);
  EXPECT_EQ(s.supersample_milli, 1000u);
  EXPECT_EQ(s.texture_filtering, TextureFiltering::nearest);
  EXPECT_EQ(s.fmv_filter, FmvFilter::nearest);
  EXPECT_EQ(s.renderer, RendererKind::opengl);
  // Exact comparison is sound for these floating-point defaults, since 0.5 and 4096.0 have exact
  // binary forms.
  EXPECT_EQ(s.pgxp_tolerance, 0.5);
  EXPECT_TRUE(s.pgxp_position_fallback);
  // The value is true by default but the flag stays false, so code can tell a default from a
  // choice. multitap and has_multitap below follow the same rule.
  EXPECT_FALSE(s.has_pgxp_position_fallback);
  EXPECT_EQ(s.anisotropic_filtering, 1);
  EXPECT_TRUE(s.accurate_blending);
  EXPECT_EQ(s.dithering, Dithering::on);
  EXPECT_EQ(s.pgxp_seam, PgxpSeam::off);
  EXPECT_EQ(s.pgxp_depth_threshold, 4096.0);
  EXPECT_EQ(s.frame_generation_method, FrameGenerationMethod::redraw);
  EXPECT_EQ(s.guest_cycle_scale, 1u);
  EXPECT_TRUE(s.low_latency_input);
  EXPECT_EQ(s.vsync, VsyncMode::on);
  EXPECT_TRUE(s.offer_frame_interpolation);
  EXPECT_EQ(s.crt_filter, CrtFilter::raw);
  EXPECT_EQ(s.scanline_strength, 0.5);
  EXPECT_TRUE(s.offer_skip_fmv);
  EXPECT_EQ(s.fmv_skip_no_xa_hold, 4u);
  EXPECT_EQ(s.aspect_ratio_w, 4u);
  EXPECT_EQ(s.aspect_ratio_h, 3u);
  EXPECT_EQ(s.buffer_ms, 180u);
  EXPECT_EQ(s.p1_mode, PadMode::analog);
  EXPECT_EQ(s.p2_mode, PadMode::analog);
  EXPECT_EQ(s.multitap_port, 1u);
  EXPECT_TRUE(s.multitap);
  EXPECT_TRUE(s.multitap_analog);
  EXPECT_FALSE(s.has_multitap);
  // The numbers behind the enum are pinned because the user settings keep pad modes as plain
  // integers with the same meaning: 1 for analog and 2 for digital.
  EXPECT_EQ(static_cast<uint32_t>(PadMode::analog), 1u);
  EXPECT_EQ(static_cast<uint32_t>(PadMode::digital), 2u);
}

// Unknown keys inside known tables, and whole unknown tables, are accepted without an error and
// change nothing.
TEST(ConfigRuntimeSettings, AbsentTablesAndUnknownKeysKeepDefaults) {
  const GameRuntimeSettings s = READ_OK(
      "[game]\nname = \"x\"\n[runtime]\nunknown_key = 5\n[video]\nnot_a_video_key = \"x\"\n[extra]\nk = 1\n");
  const GameRuntimeSettings d = READ_OK("");
  // Compares the formatted texts in place of a long field list, so a difference shows up only in
  // settings that the formatter prints.
  EXPECT_EQ(config_format_runtime_settings(s), config_format_runtime_settings(d));
}

// Three keys feed one field, and the winner depends on the reader's fixed order, not on the order
// in the file: [localization] language, then default, then [runtime] language. The third case
// writes default first and still gets "de".
TEST(ConfigRuntimeSettings, LanguageKeysLaterOneWins) {
  struct Case {
    const char* toml;
    const char* language;
  };
  const Case cases[] = {
      {"[localization]\nlanguage = \"fr\"\n", "fr"},
      {"[localization]\nlanguage = \"fr\"\ndefault = \"de\"\n", "de"},
      {"[localization]\ndefault = \"de\"\nlanguage = \"fr\"\n", "de"},  // default is read after language
      {"[localization]\nlanguage = \"fr\"\ndefault = \"de\"\n[runtime]\nlanguage = \"es\"\n", "es"},
  };
  for (const Case& c : cases) EXPECT_EQ(READ_OK(c.toml).language, c.language) << c.toml;
}

// An entry needs a non-empty code to be kept, and a missing label takes the code. Of the four
// entries here the second has no code and the third an empty one, so "en" and "ja" remain.
TEST(ConfigRuntimeSettings, LanguageListEntries) {
  const GameRuntimeSettings s = READ_OK(
      "[localization]\n"
      "languages = [ { code = \"en\" }, { label = \"Only a label\" }, { code = \"\", label = \"Empty\" },\n"
      "              { code = \"ja\", label = \"Japanese\" } ]\n");
  ASSERT_EQ(s.languages.size(), 2u);
  EXPECT_EQ(s.languages[0].code, "en");
  EXPECT_EQ(s.languages[0].label, "en");
  EXPECT_EQ(s.languages[1].code, "ja");
  EXPECT_EQ(s.languages[1].label, "Japanese");
  // A languages value that is not an array is ignored, while an array holding something other than
  // tables is an error, as is a code that is not text.
  EXPECT_TRUE(READ_OK("[localization]\nlanguages = \"en\"\n").languages.empty());
  expect_errors({
      {"[localization]\nlanguages = [ 1, 2 ]\n", kTomlError},
      {"[localization]\nlanguages = [ { code = 1 } ]\n", kTomlError},
      {"localization = 3\n", kTomlError},
  });
}

// Gives a value to most [runtime] keys, including the upper limits 65535 and 4096, to check both
// the storage and the presence flags.
TEST(ConfigRuntimeSettings, RuntimeKeysStored) {
  const GameRuntimeSettings s = READ_OK(
      "[runtime]\n"
      "debug_port = 65535\nwindow_title = \"Title\"\ncontroller = \"DualShock\"\n"
      "disc_speed = \"2x\"\ninstant_max_per_frame = 4096\n"
      "fast_boot = true\nopenbios = false\nbios_hle = false\nbios_hle_keep_intro = true\n"
      "hide_hidden_mod_features = true\nhle_scheduler = false\noverlay_cache = true\n"
      "overlay_capture_history = true\noverlay_capture_persist_dir = \"caps/history\"\n"
      "turbo_loads = false\noffer_turbo_loads = true\nturbo_audio_sink = true\nidle_skip = true\n"
      "overlay_autocompile_cmd = \"\"\noverlay_autocompile_cmd_tcc = \"tcc -c\"\noverlay_backend = \"auto-no-gcc\"\n"
      "overlay_native_block = [ \"80010000\", \"0x80020000\", \"80010000\" ]\n");
  EXPECT_TRUE(s.has_debug_port);
  EXPECT_EQ(s.debug_port, 65535);
  EXPECT_TRUE(s.has_window_title);
  EXPECT_EQ(s.window_title, "Title");
  EXPECT_TRUE(s.has_controller);
  // The controller word is matched without regard to case and stored in lower case, so later code
  // can compare it directly.
  EXPECT_EQ(s.controller, "dualshock");
  EXPECT_TRUE(s.has_disc_speed);
  EXPECT_EQ(s.disc_speed, "2x");
  EXPECT_TRUE(s.has_instant_max_per_frame);
  EXPECT_EQ(s.instant_max_per_frame, 4096u);
  EXPECT_TRUE(s.fast_boot);
  EXPECT_FALSE(s.openbios);
  EXPECT_FALSE(s.bios_hle);
  EXPECT_TRUE(s.bios_hle_keep_intro);
  EXPECT_TRUE(s.hide_hidden_mod_features);
  EXPECT_FALSE(s.hle_scheduler);
  EXPECT_TRUE(s.overlay_cache);
  EXPECT_TRUE(s.overlay_capture_history);
  EXPECT_EQ(s.overlay_capture_persist_dir, "caps/history");
  EXPECT_FALSE(s.turbo_loads);
  EXPECT_TRUE(s.has_turbo_loads);  // present although false
  EXPECT_TRUE(s.offer_turbo_loads);
  EXPECT_TRUE(s.has_offer_turbo_loads);
  EXPECT_TRUE(s.turbo_audio_sink);
  EXPECT_TRUE(s.idle_skip);
  EXPECT_FALSE(s.has_overlay_autocompile_cmd);  // present but empty
  EXPECT_TRUE(s.has_overlay_autocompile_cmd_tcc);
  EXPECT_EQ(s.overlay_autocompile_cmd_tcc, "tcc -c");
  EXPECT_EQ(s.overlay_backend, "auto-no-gcc");
  // The list keeps file order and repeated addresses, and takes hex text with or without 0x. It is
  // neither sorted nor reduced to unique entries.
  EXPECT_EQ(s.overlay_native_block, (std::vector<uint32_t>{0x80010000u, 0x80020000u, 0x80010000u}));
  EXPECT_EQ(READ_OK("[runtime]\ncontroller = \"DIGITAL\"\n").controller, "digital");
  // Zero is the lower limit of the port range and still counts as given.
  EXPECT_EQ(READ_OK("[runtime]\ndebug_port = 0\n").has_debug_port, true);
  // One is the lower limit; together with the 4096 above, both ends of the range are shown to be
  // accepted.
  EXPECT_EQ(READ_OK("[runtime]\ninstant_max_per_frame = 1\n").instant_max_per_frame, 1u);
}

// A relative folder is joined to the project root and an absolute one is kept. Path equality
// compares the written elements, so "a/../cards" must come through with its dots and not in a
// shortened form.
TEST(ConfigRuntimeSettings, MemcardDirResolvedAgainstProjectRoot) {
  struct Case {
    const char* value;
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {"cards", kProjectRoot / "cards"},
      {"/var/cards", "/var/cards"},
      {"", kProjectRoot},  // resolved even when empty
      {"a/../cards", kProjectRoot / "a/../cards"},
  };
  for (const Case& c : cases) {
    const GameRuntimeSettings s = READ_OK(std::string("[runtime]\nmemcard_dir = \"") + c.value + "\"\n");
    // The flag is set for the empty value too: giving the key is enough, whatever text it holds.
    EXPECT_TRUE(s.has_memcard_dir);
    EXPECT_EQ(s.memcard_dir, c.expected) << c.value;
  }
}

// Accepts a TOML integer or hex text. The range applies to the physical address, but the prefix
// stays in the stored value: "A0100000" is physical 0x00100000, inside 0x10000..0x7FFFFF, and is
// stored as 0xA0100000. The plain decimal 2147549184 equals 0x80010000.
TEST(ConfigRuntimeSettings, OverlayRegionFloorIntegerOrHexText) {
  struct Case {
    const char* value;
    uint32_t stored;
  };
  const Case cases[] = {
      {"0x80010000", 0x80010000u},     {"\"80010000\"", 0x80010000u}, {"0x10000", 0x10000u},
      {"0x7FFFFF", 0x7FFFFFu},         {"\"A0100000\"", 0xA0100000u}, {"2147549184", 0x80010000u},
  };
  for (const Case& c : cases) {
    const GameRuntimeSettings s = READ_OK(std::string("[runtime]\noverlay_region_floor = ") + c.value + "\n");
    EXPECT_TRUE(s.has_overlay_region_floor) << c.value;
    EXPECT_EQ(s.overlay_region_floor, c.stored) << c.value;
  }
}

TEST(ConfigRuntimeSettings, RuntimeTableMessages) {
  // The refused value follows this text, as eight hex digits if it fits 32 unsigned bits and in
  // decimal otherwise. That is why 0xFFFF ends in 0x0000FFFF, while 4294967296 and -1 appear as
  // they are.
  const std::string floor =
      "[runtime] overlay_region_floor out of range (0x10000..0x7FFFFF physical, KSEG0/KSEG1 prefix allowed): ";
  const std::string persist = "runtime.overlay_capture_persist_dir";
  // For the persist folder the NUL check comes first: the value that starts with a slash, holds
  // two dots and ends in a NUL gets the NUL message. Single-quoted TOML strings keep backslashes
  // literally, and a backslash separates folders just as a slash does when looking for "..". The
  // controller message shows the word after lower-casing, so "NeGcon" is reported as 'negcon'.
  expect_errors({
      {"[runtime]\ndebug_port = -1\n", "[runtime] debug_port out of range (0..65535): -1"},
      {"[runtime]\ndebug_port = 65536\n", "[runtime] debug_port out of range (0..65535): 65536"},
      {"[runtime]\ndebug_port = \"4370\"\n", kTomlError},
      {"[runtime]\ncontroller = \"analog\"\n", "[runtime] controller must be 'digital' or 'dualshock', got 'analog'"},
      {"[runtime]\ncontroller = \"NeGcon\"\n", "[runtime] controller must be 'digital' or 'dualshock', got 'negcon'"},
      {"[runtime]\ninstant_max_per_frame = 0\n", "[runtime] instant_max_per_frame out of range (1..4096): 0"},
      {"[runtime]\ninstant_max_per_frame = 4097\n", "[runtime] instant_max_per_frame out of range (1..4096): 4097"},
      {"[runtime]\ninstant_max_per_frame = -5\n", "[runtime] instant_max_per_frame out of range (1..4096): -5"},
      {"[runtime]\nfast_boot = 1\n", kTomlError},
      {"[runtime]\nwindow_title = true\n", kTomlError},
      {"runtime = [1]\n", kTomlError},
      {"[runtime]\noverlay_capture_persist_dir = \"/abs\"\n", persist + " must be project-relative"},
      {"[runtime]\noverlay_capture_persist_dir = '\\win'\n", persist + " must be project-relative"},
      {"[runtime]\noverlay_capture_persist_dir = \"C:x\"\n", persist + " must be project-relative"},
      {"[runtime]\noverlay_capture_persist_dir = \"c:\"\n", persist + " must be project-relative"},
      {"[runtime]\noverlay_capture_persist_dir = \"a/../b\"\n", persist + " must stay inside the project"},
      {"[runtime]\noverlay_capture_persist_dir = '..'\n", persist + " must stay inside the project"},
      {"[runtime]\noverlay_capture_persist_dir = 'a\\..\\b'\n", persist + " must stay inside the project"},
      {"[runtime]\noverlay_capture_persist_dir = \"caps\\u0000x\"\n", persist + " must not contain a NUL byte"},
      {"[runtime]\noverlay_capture_persist_dir = \"/..\\u0000\"\n", persist + " must not contain a NUL byte"},
      {"[runtime]\noverlay_region_floor = 0xFFFF\n", floor + "0x0000FFFF"},
      {"[runtime]\noverlay_region_floor = 0x800000\n", floor + "0x00800000"},
      {"[runtime]\noverlay_region_floor = \"1F800000\"\n", floor + "0x1F800000"},
      {"[runtime]\noverlay_region_floor = 4294967296\n", floor + "4294967296"},
      {"[runtime]\noverlay_region_floor = -1\n", floor + "-1"},
      {"[runtime]\noverlay_region_floor = \"zz\"\n",
       "config field 'runtime.overlay_region_floor': expected hex string, got 'zz' (no hexadecimal digits)"},
      {"[runtime]\noverlay_region_floor = 1.5\n", kTomlError},
      {"[runtime]\noverlay_native_block = [ \"80010000\", \"q\" ]\n",
       "config field 'runtime.overlay_native_block': expected hex string, got 'q' (no hexadecimal digits)"},
      {"[runtime]\noverlay_native_block = [ 2147549184 ]\n", kTomlError},
      // The first failure ends the read: the earlier key's message is the one given.
      {"[runtime]\ndebug_port = 70000\ninstant_max_per_frame = 0\n",
       "[runtime] debug_port out of range (0..65535): 70000"},
  });
  // These come close to the refused forms. Only a whole ".." component is refused, so "a/..b" and
  // "..." pass, and only a single letter before the colon counts as a drive, so "xy:z" and "1:x"
  // pass. Empty text and a doubled slash are accepted too.
  for (const char* ok : {"caps/history", "a/..b", "a//b", "", "...", "xy:z", "1:x"}) {
    EXPECT_EQ(read_settings(std::string("[runtime]\noverlay_capture_persist_dir = '") + ok + "'\n"), "") << ok;
  }
}

// A parsed TOML document always has a table at its root, so this case has to build the value by
// hand and call the reader itself.
TEST(ConfigRuntimeSettings, RootMustBeATable) {
  GameRuntimeSettings s;
  EXPECT_THROW(config_read_runtime_settings(s, TomlValue(3), kProjectRoot), TomlError);
}
