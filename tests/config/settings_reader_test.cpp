// settings.toml reader: TOML text in, the whole UserSettings record out.
// Every case compares the complete record, so a rule that touches a
// neighbouring setting fails as well.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <functional>

#include "config/settings_writer.h"
#include "config/user_settings.h"
#include "config_test_util.h"

namespace {

// Starts from a default record and skips the file layer, which the FileLevel test covers on its
// own.
UserSettings read_text(const std::string& text) {
  UserSettings s;
  config_read_user_settings(parse_toml(text), s);
  return s;
}

// A readable dump of a record for failure messages: the writer's text plus
// the one field it drops.
std::string dump(const UserSettings& s) {
  // The writer works on a file, so the text takes a detour through a temporary folder.
  TempDir dir;
  const auto p = dir.path() / "dump.toml";
  config_write_settings_toml(p, s);
  std::ifstream in(p);
  std::stringstream text;
  text << in.rdbuf();
  return text.str() + "turbo_loads " + std::to_string(s.has_turbo_loads) + "/" + std::to_string(s.turbo_loads) +
         (s.syntax_error ? "\nsyntax_error" : "");
}

// The input and the way its result differs from a default record; the presence flag has to be
// listed there along with the value.
struct Case {
  const char* toml;
  std::function<void(UserSettings&)> expect;  // changes from the defaults
};

// Both records begin as defaults, and a mismatch does not stop the remaining cases. The dumps are
// built only when a check fails, so passing cases do not touch the disk.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    UserSettings want;
    c.expect(want);
    const UserSettings got = read_text(c.toml);
    EXPECT_TRUE(got == want) << "for:\n" << c.toml << "\ngot:\n" << dump(got) << "\nwanted:\n" << dump(want);
  }
}

// For input that must be ignored: neither a value nor a presence flag may move.
void none(UserSettings&) {}

}  // namespace

// Words are stored as integers. A word in the wrong case, an unknown word or a value of another
// type is skipped without an error, so "OpenGL" leaves the renderer unset. For vsync the numbers
// are 0 for immediate, -1 for adaptive and 2 for vrr.
TEST(SettingsReader, VideoWordsAreCaseSensitive) {
  run_cases({
      {"[video]\nrenderer = \"vulkan\"", [](UserSettings& e) { e.has_renderer = true, e.renderer = 2; }},
      {"[video]\nrenderer = \"software\"", [](UserSettings& e) { e.has_renderer = true, e.renderer = 0; }},
      {"[video]\nrenderer = \"OpenGL\"", none},
      {"[video]\nrenderer = 1", none},
      {"[video]\ntexture_filtering = \"xbr\"",
       [](UserSettings& e) { e.has_texture_filtering = true, e.texture_filtering = 3; }},
      {"[video]\ntexture_filtering = \"sharp\"", none},
      {"[video]\nfmv_filter = \"sharp\"", [](UserSettings& e) { e.has_fmv_filter = true, e.fmv_filter = 2; }},
      {"[video]\ncrt_filter = \"trinitron\"", [](UserSettings& e) { e.has_crt_filter = true, e.crt_filter = 3; }},
      {"[video]\nvsync = \"immediate\"", [](UserSettings& e) { e.has_vsync = true, e.vsync = 0; }},
      {"[video]\nvsync = \"adaptive\"", [](UserSettings& e) { e.has_vsync = true, e.vsync = -1; }},
      {"[video]\nvsync = \"vrr\"", [](UserSettings& e) { e.has_vsync = true, e.vsync = 2; }},
      {"[video]\nvsync = true", none},
  });
}

// Resolution settings take a number or a word. "native" is stored as 1 and "Display" as -1,
// although the plain number 1 is refused; "4k" becomes 2160.
TEST(SettingsReader, VideoNumbersAndRanges) {
  // Out-of-range input is handled per key, so one rule cannot be carried over to another.
  // supersampling and window_width ignore it, scanline_strength is clamped to 0..1 (2 gives 1.0
  // and -0.5 gives 0.0), and fov_scale takes -7.5 as it is. fullscreen turns 5 into 0 but still
  // sets its flag, and it looks at the low 32 bits only: 4294967298 is 2^32 + 2 and gives 2.
  // frame_interpolation_fps refuses 60 and -1 but accepts 0 and 120.
  run_cases({
      {"[video]\nsupersampling = 32", [](UserSettings& e) { e.has_supersampling = true, e.supersampling = 32; }},
      {"[video]\nsupersampling = 33", none},
      {"[video]\nsupersampling = 0", none},
      {"[video]\nwindow_width = 640", [](UserSettings& e) { e.has_window_width = true, e.window_width = 640; }},
      {"[video]\nwindow_width = 7681", none},
      {"[video]\nwindow_width = 4294968576", none},  // 2^32 + 1280: compared whole, not on 32 bits
      {"[video]\ninternal_resolution = 900",
       [](UserSettings& e) { e.has_internal_resolution = true, e.internal_resolution = 900; }},
      {"[video]\ninternal_resolution = 1", none},
      {"[video]\ninternal_resolution = 8641", none},
      {"[video]\ninternal_resolution = \"native\"",
       [](UserSettings& e) { e.has_internal_resolution = true, e.internal_resolution = 1; }},
      {"[video]\ninternal_resolution = \"Display\"",
       [](UserSettings& e) { e.has_internal_resolution = true, e.internal_resolution = -1; }},
      {"[video]\ndynamic_resolution_min = \"4k\"",
       [](UserSettings& e) { e.has_dynamic_resolution_min = true, e.dynamic_resolution_min = 2160; }},
      {"[video]\ndynamic_resolution_min = \"huge\"", none},
      {"[video]\nscanline_strength = 2", [](UserSettings& e) { e.has_scanline_strength = true, e.scanline_strength = 1.0; }},
      {"[video]\nscanline_strength = -0.5", [](UserSettings& e) { e.has_scanline_strength = true, e.scanline_strength = 0.0; }},
      {"[video]\nscanline_strength = 0.25", [](UserSettings& e) { e.has_scanline_strength = true, e.scanline_strength = 0.25; }},
      {"[video]\nscanline_strength = \"0.3\"", none},
      {"[video]\nfov_scale = 3", [](UserSettings& e) { e.has_fov_scale = true, e.fov_scale = 3.0; }},
      {"[video]\nfov_scale = -7.5", [](UserSettings& e) { e.has_fov_scale = true, e.fov_scale = -7.5; }},
      {"[video]\nfullscreen = true", [](UserSettings& e) { e.has_fullscreen = true, e.fullscreen = 1; }},
      {"[video]\nfullscreen = false", [](UserSettings& e) { e.has_fullscreen = true, e.fullscreen = 0; }},
      {"[video]\nfullscreen = 2", [](UserSettings& e) { e.has_fullscreen = true, e.fullscreen = 2; }},
      {"[video]\nfullscreen = 5", [](UserSettings& e) { e.has_fullscreen = true, e.fullscreen = 0; }},
      {"[video]\nfullscreen = 4294967298", [](UserSettings& e) { e.has_fullscreen = true, e.fullscreen = 2; }},
      {"[video]\nfullscreen = \"yes\"", none},
      {"[video]\nframe_interpolation_fps = 60", none},
      {"[video]\nframe_interpolation_fps = -1", none},
      {"[video]\nframe_interpolation_fps = 0",
       [](UserSettings& e) { e.has_frame_interpolation_fps = true, e.frame_interpolation_fps = 0; }},
      {"[video]\nframe_interpolation_fps = 120",
       [](UserSettings& e) { e.has_frame_interpolation_fps = true, e.frame_interpolation_fps = 120; }},
      {"[video]\naspect_ratio = \"16:9\"",
       [](UserSettings& e) { e.has_aspect_ratio = true, e.aspect_ratio_w = 16, e.aspect_ratio_h = 9; }},
      {"[video]\naspect_ratio = \"1:1\"", none},
      {"[video]\nturbo_loads = true\nantialiasing = false\nlow_latency_input = false",
       [](UserSettings& e) {
         // The chained assignment sets the flag and the value to true together; the two settings
         // after it need separate assignments because they are given as false.
         e.has_turbo_loads = e.turbo_loads = true;
         e.has_antialiasing = true, e.antialiasing = false;
         e.has_low_latency_input = true, e.low_latency_input = false;
       }},
      {"[video]\nscanlines = 1", none},
  });
}

// Each number is moved to the closest allowed step and still counts as given, so rewind values are
// never ignored for being out of range in these cases.
TEST(SettingsReader, RewindSnapsToNearestStep) {
  struct Snap {
    // One value feeds both keys and is 64 bits wide because the last case exceeds 32 bits.
    int64_t value;
    int32_t depth, interval;
  };
  // A tie goes to the lower step: 125 lies midway between 100 and 150 and gives 100, and 6 lies
  // midway between 4 and 8 and gives 4. Values beyond the ends stop at the end steps, so 1000
  // gives 200 and 15, and -5 gives 50 and 1. Otherwise the distance decides: 10 is two away from 8
  // and five from 15, so it gives 8.
  const Snap snaps[] = {
      {125, 100, 15}, {175, 150, 15}, {1000, 200, 15}, {-5, 50, 1}, {75, 50, 15},
      {6, 50, 4},     {14, 50, 15},   {10, 50, 8},     {2, 50, 1},  {4294967396, 100, 15},  // 2^32 + 100
  };
  for (const Snap& s : snaps) {
    // The placeholder {0} appears twice, so the same number goes into both lines.
    const UserSettings got = read_text(fmt::format("[video]\nrewind_depth = {0}\nrewind_interval = {0}", s.value));
    EXPECT_TRUE(got.has_rewind_depth && got.has_rewind_interval) << s.value;
    EXPECT_EQ(got.rewind_depth, s.depth) << s.value;
    EXPECT_EQ(got.rewind_interval, s.interval) << s.value;
  }
  // A floating-point number is refused even when it equals an allowed step.
  EXPECT_FALSE(read_text("[video]\nrewind_depth = 100.0").has_rewind_depth);
}

// Covers the tables besides [video] and [controller], including keys in the wrong table and table
// names that hold something else.
TEST(SettingsReader, OtherTables) {
  // frequency is compared on its low 32 bits: 4295011396 is 2^32 + 44100 and so is taken as 44100,
  // while 22050 is ignored. Empty text counts as not given for the player name, the BIOS path and
  // the language.
  run_cases({
      {"[audio]\nfrequency = 48000\nspu_hq = true",
       [](UserSettings& e) { e.has_frequency = true, e.frequency = 48000, e.has_spu_hq = e.spu_hq = true; }},
      {"[audio]\nfrequency = 22050", none},
      {"[audio]\nfrequency = 4295011396", [](UserSettings& e) { e.has_frequency = true, e.frequency = 44100; }},
      {"[hotkeys]\nrewind_pad = 0\nfast_forward_pad = 2098151\nsave_state_menu_pad = 2098152\n"
       "fast_forward_toggle_pad = -1",
       [](UserSettings& e) {
         // Zero is a valid pad binding and sets its flag. The upper limit lies at 2098151: that
         // value is stored, while 2098152 and -1 leave their settings untouched.
         e.has_rewind_pad = true, e.rewind_pad = 0;
         e.has_fast_forward_pad = true, e.fast_forward_pad = 2098151;
       }},
      {"[launcher]\nskip_launcher = true", [](UserSettings& e) { e.has_skip_launcher = e.skip_launcher = true; }},
      {"[netplay]\nplayer_name = \"\"\nlobby_url = \"http://lobby\"",
       [](UserSettings& e) { e.has_lobby_url = true, e.lobby_url = "http://lobby"; }},
      {"[bios]\npath = \"bios/scph.bin\"", [](UserSettings& e) { e.has_bios_path = true, e.bios_path = "bios/scph.bin"; }},
      {"[bios]\npath = \"\"", none},
      {"[disc]\npath = \"C:\\\\games\\\\d.cue\"\nselected = 0",
       [](UserSettings& e) {
         // Escaping happens twice: four backslashes in the source are two in the TOML text and one
         // in the stored path.
         e.has_disc_path = true, e.disc_path = "C:\\games\\d.cue";
         // The selected disc is at least 1, so 0 is raised to 1 and not ignored.
         e.has_disc_selected = true, e.disc_selected = 1;
       }},
      {"[disc]\nselected = 3", [](UserSettings& e) { e.has_disc_selected = true, e.disc_selected = 3; }},
      {"[memcard]\ndir = \"cards\"\ncard2 = \"b.mcd\"\nenable1 = false",
       [](UserSettings& e) {
         // The folder is stored as written and is not joined to a project root, unlike memcard_dir
         // in the runtime settings.
         e.has_memcard_dir = true, e.memcard_dir = "cards";
         e.has_card2 = true, e.card2 = "b.mcd";
         e.has_enable1 = true, e.enable1 = false;
       }},
      {"[localization]\nlanguage = \"fr\"", [](UserSettings& e) { e.has_language = true, e.language = "fr"; }},
      {"[localization]\nlanguage = \"\"", none},
      {"[duzezez_timing]\nmode = \"EASY\"\nextra_early = 60\nextra_late = 61",
       [](UserSettings& e) {
         // The mode is accepted in any case mix shown here and stored in lower case, so "EASY"
         // becomes "easy"; an unknown mode such as "hard" is ignored.
         e.has_title_timing_mode = true, e.title_timing_mode = "easy";
         // 60 is accepted and 61 is not, so extra_late leaves neither a value nor a flag.
         e.has_title_extra_early = true, e.title_extra_early = 60;
       }},
      {"[duzezez_timing]\nmode = \"hard\"", none},
      // Keys in another table than their own, and unknown tables, are ignored.
      {"[audio]\nrenderer = \"vulkan\"\n[misc]\nfrequency = 48000\n[video]\nskip_launcher = true", none},
      // A reader table name holding a plain value is skipped, not an error.
      {"video = 3\ncontroller = [1, 2]\n[audio]\nspu_hq = true",
       [](UserSettings& e) { e.has_spu_hq = e.spu_hq = true; }},
  });
}

// Players are numbered from 1 in the keys and from 0 in the arrays, so p5_device lands in
// pad_device[4].
TEST(SettingsReader, ControllerModesAndDeadzones) {
  // A p3_mode word wins over p3_analog, giving 1 although the analog key is false. On its own,
  // p3_analog = false is stored as mode 2.
  run_cases({
      {"[controller]\np1_mode = \"Digital\"\np2_mode = \"HYBRID\"\np3_mode = \"negcon\"",
       [](UserSettings& e) {
         // Mode words ignore case: digital is 2 and hybrid is 1. An unknown word such as "negcon"
         // is not skipped but stored as 1 with its flag set, unlike the words in [video].
         e.has_pad_mode[0] = true, e.pad_mode[0] = 2;
         e.has_pad_mode[1] = true, e.pad_mode[1] = 1;
         e.has_pad_mode[2] = true, e.pad_mode[2] = 1;
       }},
      {"[controller]\np3_analog = false\np3_mode = \"analog\"",
       [](UserSettings& e) { e.has_pad_mode[2] = true, e.pad_mode[2] = 1; }},
      {"[controller]\np3_analog = false", [](UserSettings& e) { e.has_pad_mode[2] = true, e.pad_mode[2] = 2; }},
      {"[controller]\np5_device = \"pad0\"\np1_device = \"\"",
       [](UserSettings& e) { e.has_pad_device[4] = true, e.pad_device[4] = "pad0"; }},
      {"[controller]\ndeadzone = 5000\np2_deadzone = 100",
       [](UserSettings& e) {
         e.has_deadzone = true, e.deadzone = 5000;
         // The common deadzone is copied to all five pads and marks each as given, then
         // p2_deadzone replaces the copy at index 1: the result is 5000, 100, 5000, 5000, 5000.
         // Values such as 40000 or 32768 are ignored.
         for (int p = 0; p < 5; ++p) e.has_pad_deadzone[p] = true, e.pad_deadzone[p] = p == 1 ? 100 : 5000;
       }},
      {"[controller]\ndeadzone = 40000", none},
      {"[controller]\np4_deadzone = 32768\nmultitap = false\nmultitap_analog = false",
       [](UserSettings& e) {
         e.has_multitap = true, e.multitap = false;
         e.has_multitap_analog = true, e.multitap_analog = false;
       }},
  });
}

// Separates a file that is not there, which gives plain defaults, from one that exists but cannot
// be used, which gives defaults with syntax_error set.
TEST(SettingsReader, FileLevel) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "folder.toml");
  // Opening a named pipe for reading normally waits until a writer appears, and there is none
  // here. A loader that simply opened the path would hang this test, so the file type has to be
  // checked or the open made non-blocking.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.toml").c_str(), 0600), 0);
  const auto huge = dir.write("huge.toml", "");
  // One byte above the limit: 16 << 20 is 16777216, so the file is 16777217 bytes long. Resizing
  // gives that length without writing the content.
  std::filesystem::resize_file(huge, (16u << 20) + 1);
  struct FileCase {
    const char* what;
    std::filesystem::path path;
    bool syntax_error;
  };
  // In the last case the renderer line is valid and comes before the error, yet the expected
  // record has no renderer: a file with a syntax error contributes nothing.
  const FileCase cases[] = {
      {"empty path", "", false},
      {"missing file", dir.path() / "nothing.toml", false},
      {"folder", dir.path() / "folder.toml", true},
      {"named pipe", dir.path() / "pipe.toml", true},
      {"above 16 MiB", huge, true},
      {"syntax error after good tables",
       dir.write("bad.toml", "[video]\nrenderer = \"vulkan\"\n[audio]\nfrequency = = 4\n"), true},
  };
  for (const FileCase& c : cases) {
    UserSettings expected;
    expected.syntax_error = c.syntax_error;
    EXPECT_TRUE(config_load_settings_toml(c.path) == expected) << c.what;
  }
  // Windows line endings must parse like plain ones and must not end up in the value, or "vulkan"
  // would not match.
  const auto good = dir.write("settings.toml", "[video]\r\nrenderer = \"vulkan\"\r\n");
  const UserSettings s = config_load_settings_toml(good);
  EXPECT_FALSE(s.syntax_error);
  EXPECT_TRUE(s.has_renderer);
  EXPECT_EQ(s.renderer, 2);
}

// The fallback 7 differs from both mode numbers, so a result of 7 can only mean no match. The
// whole text has to match apart from case: a trailing space, a shorter word and empty text all
// give the fallback.
TEST(SettingsReader, KeywordMatch) {
  const std::pair<const char*, int32_t> cases[] = {
      {"digital", 2}, {"DiGiTaL", 2}, {"analog", 1}, {"Hybrid", 1}, {"", 7}, {"digital ", 7}, {"dual", 7},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(config_match_keyword_nocase(text, 7), want) << text;
}
