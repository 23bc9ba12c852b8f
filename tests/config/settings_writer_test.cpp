// settings.toml writer: exact layout, value forms, path rendering, round
// trip through the reader, and atomic publication.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "config/settings_writer.h"
#include "config/user_settings.h"
#include "config_test_util.h"

namespace fs = std::filesystem;

namespace {

// Shared start of the expected files. It ends just after the [video] heading, so a test appends
// its video lines directly and then "\n[audio]\n". The comparisons cover the whole file, so a
// changed word or blank line in the writer's header fails each test built on this text.
const std::string kHead =
    "# tarnwheel user settings - written by the launcher. Safe to hand-edit.\n"
    "# Overrides the bundled game.toml; the command line overrides this file.\n"
    "\n"
    "[video]\n";

// Binary mode keeps line endings as they are on disk, which the exact comparisons need. A file
// that cannot be opened gives an empty string, not an error, so callers check the write result
// separately.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes the record into a fresh folder and returns the file's text, read while the TempDir is
// still in scope. EXPECT_TRUE is used because gtest's ASSERT macros need a function returning
// void; after a failed write the text is still returned and the caller's comparison runs as well.
std::string written(const UserSettings& s, const fs::path& rel = "settings.toml") {
  TempDir dir;
  const fs::path p = dir.path() / rel;
  EXPECT_TRUE(config_write_settings_toml(p, s));
  return slurp(p);
}

}  // namespace

// With no has_ flag set, the [video] and [audio] headings are still written, while the optional
// tables are left out entirely.
TEST(SettingsWriter, EmptyRecordGivesHeaderVideoAndAudio) {
  EXPECT_EQ(written(UserSettings{}), kHead + "\n[audio]\n");
}

// Each case changes a fresh record and compares the complete file, which pins the wording of a
// value as well as the spaces before its equals sign.
TEST(SettingsWriter, VideoValueForms) {
  struct Case {
    // Sets the has_ flag together with the value, since the flag is what marks a setting as given.
    std::function<void(UserSettings&)> set;
    std::string video_lines;  // between [video] and the blank line before [audio]
  };
  // A set flag does not guarantee a line: resolutions 9000 and 0, a dynamic minimum of 8641 and
  // turbo_loads produce none. For vsync the sign picks the word: 3 gives "on", -4 "adaptive" and 0
  // "immediate". Fractions keep six significant digits, so 0.123456789 becomes 0.123457, and 1.0
  // is written as plain 1. The last case sets render_thread before fullscreen, yet fullscreen
  // comes first, so the writer's own order decides.
  const Case cases[] = {
      {[](UserSettings& s) { s.has_internal_resolution = true, s.internal_resolution = 900; }, "internal_resolution = 900\n"},
      {[](UserSettings& s) { s.has_internal_resolution = true, s.internal_resolution = 2160; }, "internal_resolution = \"4k\"\n"},
      {[](UserSettings& s) { s.has_internal_resolution = true, s.internal_resolution = -1; }, "internal_resolution = \"display\"\n"},
      {[](UserSettings& s) { s.has_internal_resolution = true, s.internal_resolution = 9000; }, ""},
      {[](UserSettings& s) { s.has_internal_resolution = true, s.internal_resolution = 0; }, ""},
      {[](UserSettings& s) { s.has_dynamic_resolution_min = true, s.dynamic_resolution_min = 1; }, "dynamic_resolution_min = \"native\"\n"},
      {[](UserSettings& s) { s.has_dynamic_resolution_min = true, s.dynamic_resolution_min = 8641; }, ""},
      {[](UserSettings& s) { s.has_vsync = true, s.vsync = 3; }, "vsync             = \"on\"\n"},
      {[](UserSettings& s) { s.has_vsync = true, s.vsync = -4; }, "vsync             = \"adaptive\"\n"},
      {[](UserSettings& s) { s.has_vsync = true, s.vsync = 0; }, "vsync             = \"immediate\"\n"},
      {[](UserSettings& s) { s.has_texture_filtering = true, s.texture_filtering = 2; }, "texture_filtering = \"bilinear\"\n"},
      {[](UserSettings& s) { s.has_crt_filter = true, s.crt_filter = 0; }, "crt_filter        = \"raw\"\n"},
      {[](UserSettings& s) { s.has_fmv_filter = true, s.fmv_filter = 9; }, "fmv_filter        = \"bicubic\"\n"},
      {[](UserSettings& s) { s.has_renderer = true, s.renderer = 7; }, "renderer          = \"software\"\n"},
      {[](UserSettings& s) { s.has_scanline_strength = true, s.scanline_strength = 0.123456789; }, "scanline_strength = 0.123457\n"},
      {[](UserSettings& s) { s.has_fov_scale = true, s.fov_scale = 1.0; }, "fov_scale         = 1\n"},
      {[](UserSettings& s) { s.has_turbo_loads = s.turbo_loads = true; }, ""},
      {[](UserSettings& s) { s.has_aspect_ratio = true, s.aspect_ratio_w = 21, s.aspect_ratio_h = 9; }, "aspect_ratio      = \"21:9\"\n"},
      {[](UserSettings& s) { s.has_render_thread = true, s.has_fullscreen = true, s.fullscreen = 2; },
       "fullscreen        = 2\nrender_thread = false\n"},
  };
  for (const Case& c : cases) {
    UserSettings s;
    c.set(s);
    // Where video_lines is empty, this is the same text as for an empty record, which proves that
    // the value was dropped without leaving a stray line.
    EXPECT_EQ(written(s), kHead + c.video_lines + "\n[audio]\n");
  }
}

// An optional table brings its own leading blank line and follows [audio], so the tail can simply
// be appended to the fixed part.
TEST(SettingsWriter, OptionalTables) {
  struct Case {
    std::function<void(UserSettings&)> set;
    std::string tail;  // after "[audio]\n"
  };
  // Empty text is treated per setting: an empty player_name suppresses [netplay], but an empty
  // bios path or language is written as "". A false switch such as enable2 is still written when
  // its flag is set. Quotes, backslashes and tabs in a name must come out as TOML escapes.
  const Case cases[] = {
      {[](UserSettings& s) { s.has_player_name = true; }, ""},
      {[](UserSettings& s) { s.has_player_name = true, s.player_name = "a \"quoted\" \\ name\t"; },
       "\n[netplay]\nplayer_name = \"a \\\"quoted\\\" \\\\ name\\t\"\n"},
      {[](UserSettings& s) { s.has_bios_path = true; }, "\n[bios]\npath = \"\"\n"},
      {[](UserSettings& s) { s.has_disc_selected = true, s.disc_selected = 2; }, "\n[disc]\nselected = 2\n"},
      {[](UserSettings& s) { s.has_fast_forward_toggle_pad = true, s.fast_forward_toggle_pad = 7; },
       "\n[hotkeys]\nfast_forward_toggle_pad = 7\n"},
      {[](UserSettings& s) { s.has_skip_launcher = s.skip_launcher = true; }, "\n[launcher]\nskip_launcher = true\n"},
      {[](UserSettings& s) { s.has_enable2 = true, s.enable2 = false; }, "\n[memcard]\nenable2 = false\n"},
      {[](UserSettings& s) { s.has_language = true, s.language = ""; }, "\n[localization]\nlanguage = \"\"\n"},
      {[](UserSettings& s) { s.has_title_extra_late = true, s.title_extra_late = 5; }, "\n[duzezez_timing]\nextra_late = 5\n"},
      {[](UserSettings& s) {
         // Pad arrays count from 0 and keys from 1, so index 1 becomes p2_device. The assignments
         // are deliberately not in player order; the output is.
         s.has_pad_device[1] = true, s.pad_device[1] = "pad1";
         s.has_pad_mode[1] = true, s.pad_mode[1] = 2;
         // Mode 5 is expected as "analog", because 2 is the one code named "digital".
         s.has_pad_mode[2] = true, s.pad_mode[2] = 5;
         s.has_pad_deadzone[0] = true, s.pad_deadzone[0] = 4000;
         // Player one's deadzone takes precedence over this general value: the file gets deadzone
         // = 4000, not 3277. The case after this one has no player deadzone and keeps its own 100.
         s.has_deadzone = true, s.deadzone = 3277;
         s.has_multitap = true, s.multitap = false;
       },
       "\n[controller]\np1_deadzone = 4000\np2_device = \"pad1\"\np2_mode   = \"digital\"\np3_mode   = \"analog\"\n"
       "multitap  = false\ndeadzone  = 4000\n"},
      {[](UserSettings& s) { s.has_deadzone = true, s.deadzone = 100; }, "\n[controller]\ndeadzone  = 100\n"},
  };
  for (const Case& c : cases) {
    UserSettings s;
    c.set(s);
    EXPECT_EQ(written(s), kHead + "\n[audio]\n" + c.tail);
  }
}

// Loads a broad settings text, writes the record, loads the result and compares both records. A
// setting that the writer drops or misspells shows up as a difference, unless it is one of the
// changes listed in expected.
TEST(SettingsWriter, RoundTripThroughReader) {
  TempDir dir;
  // Nothing here creates cfg beforehand, so the write also has to create the missing parent
  // folder.
  const fs::path settings = dir.path() / "cfg" / "settings.toml";
  // The three kinds of path are chosen on purpose: the bios file lies below cfg, the disc lies
  // outside it, and the memory card folder is cfg itself. The player name mixes quotes with a
  // non-ASCII letter to test escaping in both directions.
  const std::string text =
      "[video]\nrenderer = \"vulkan\"\nsupersampling = 4\ninternal_resolution = \"1440p\"\n"
      "dynamic_resolution = true\ndynamic_resolution_min = 600\nwindow_width = 1920\nantialiasing = false\n"
      "texture_filtering = \"xbr\"\nfmv_filter = \"sharp\"\ngeometry_correction = true\nperspective_texturing = true\n"
      "crt_filter = \"composite\"\nscanlines = true\nscanline_strength = 0.25\nfov_scale = 1.5\nauto_skip_fmv = true\n"
      "turbo_loads = true\nfast_boot = true\nbios_hle = true\nfullscreen = 2\nlow_latency_input = false\n"
      "render_thread = true\npresent_thread = true\nframe_generation = true\nvsync = \"vrr\"\n"
      "frame_interpolation = true\nframe_interpolation_fps = 144\naspect_ratio = \"16:9\"\nadaptive_view = true\n"
      "rewind = true\nrewind_depth = 150\nrewind_interval = 8\n"
      "[audio]\nfrequency = 48000\nspu_hq = true\n"
      "[hotkeys]\nrewind_pad = 1\nsave_state_menu_pad = 2\nfast_forward_pad = 3\nfast_forward_toggle_pad = 4\n"
      "[launcher]\nskip_launcher = true\n"
      "[netplay]\nplayer_name = \"Zoë \\\"the\\\" 2nd\"\nlobby_url = \"wss://x/y?a=1\"\n"
      "[bios]\npath = \"" + (dir.path() / "cfg" / "bios" / "scph.bin").string() + "\"\n"
      "[disc]\npath = \"/elsewhere/game.cue\"\nselected = 2\n"
      "[memcard]\ndir = \"" + (dir.path() / "cfg").string() + "\"\ncard1 = \"c1.mcd\"\ncard2 = \"c2.mcd\"\n"
      "enable1 = false\nenable2 = true\n"
      "[controller]\np1_device = \"pad0\"\np1_analog = false\np2_mode = \"digital\"\np2_deadzone = 9\n"
      "p5_device = \"kbd\"\nmultitap = false\nmultitap_analog = false\nanalog_override = true\ndeadzone = 1000\n"
      "[localization]\nlanguage = \"de\"\n"
      "[duzezez_timing]\nmode = \"Custom\"\nextra_early = 3\nextra_late = 4\n";
  const fs::path source = dir.write("source.toml", text);
  const UserSettings first = config_load_settings_toml(source);
  // Stop on a syntax error, because the later comparison says nothing about the values if the
  // source text was not read.
  ASSERT_FALSE(first.syntax_error);

  ASSERT_TRUE(config_write_settings_toml(settings, first));
  const std::string out = slurp(settings);
  // The path is stored relative to the folder of the settings file: cfg/bios/scph.bin becomes
  // bios/scph.bin. The disc path lies outside that folder and stays absolute.
  EXPECT_NE(out.find("path = \"bios/scph.bin\"\n"), std::string::npos) << out;
  EXPECT_NE(out.find("path = \"/elsewhere/game.cue\"\n"), std::string::npos) << out;
  EXPECT_NE(out.find("dir     = \".\"\n"), std::string::npos) << out;

  const UserSettings second = config_load_settings_toml(settings);
  // Starts from the first record and lists the allowed differences. turbo_loads is not written, so
  // it comes back unset; the two paths come back as the relative text in the file, because the
  // reader does not join them to the settings folder.
  UserSettings expected = first;
  expected.has_turbo_loads = false;
  expected.turbo_loads = false;
  expected.bios_path = "bios/scph.bin";
  expected.memcard_dir = ".";
  EXPECT_TRUE(second == expected) << out;
}

// The record gives a deadzone for player one alone, yet after loading, the five players and the
// general value must hold 4000. The 3277 is lost on the way, so this setting does not round trip
// unchanged.
TEST(SettingsWriter, PlayerOneDeadzoneReachesTheOthersOnReadBack) {
  TempDir dir;
  UserSettings s;
  s.has_pad_deadzone[0] = true, s.pad_deadzone[0] = 4000;
  s.has_deadzone = true, s.deadzone = 3277;
  const fs::path p = dir.path() / "settings.toml";
  ASSERT_TRUE(config_write_settings_toml(p, s));
  const UserSettings back = config_load_settings_toml(p);
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(back.has_pad_deadzone[i]);
    EXPECT_EQ(back.pad_deadzone[i], 4000) << i;
  }
  EXPECT_EQ(back.deadzone, 4000);
}

// Checks the path text without writing a file. Paths at or below the settings folder become
// relative with forward slashes; paths outside it keep their full form.
TEST(SettingsWriter, PathRendering) {
  TempDir dir;
  const fs::path base = dir.path() / "cfg";
  // Only discs is created. The game files and not-yet do not exist, so rendering must not depend
  // on the target being present.
  fs::create_directories(base / "discs");
  const fs::path settings = base / "settings.toml";
  struct Case {
    fs::path settings, path;
    std::string want;
  };
  // The folder itself becomes ".", discs/../b.bin collapses to b.bin and an empty path stays
  // empty. In the last case the settings file has no folder part, and the absolute path is kept.
  const Case cases[] = {
      {settings, base / "discs" / "game.cue", "discs/game.cue"},
      {settings, base / "not-yet" / "x.bin", "not-yet/x.bin"},  // missing tail, lexically normalised
      {settings, base / "discs" / ".." / "b.bin", "b.bin"},
      {settings, base, "."},
      {settings, dir.path() / "other" / "game.cue", (dir.path() / "other" / "game.cue").string()},
      {settings, "relative\\game.cue", "relative/game.cue"},
      {settings, "", ""},
      {"settings.toml", base / "discs" / "game.cue", (base / "discs" / "game.cue").string()},
  };
  for (const Case& c : cases) EXPECT_EQ(config_settings_path_text(c.settings, c.path), c.want) << c.path;
}

TEST(SettingsWriter, PublishesAtomicallyAndReportsFailure) {
  TempDir dir;
  const fs::path p = dir.path() / "settings.toml";
  // The unnamed stream is destroyed at the end of the statement, so the old content is flushed and
  // closed before the writer replaces the file.
  std::ofstream(p) << "old content\n";
  ::chmod(p.c_str(), 0640);
  UserSettings s;
  ASSERT_TRUE(config_write_settings_toml(p, s));
  EXPECT_EQ(slurp(p), kHead + "\n[audio]\n");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mask keeps the permission bits alone. Replacing the file must carry over the 0640 set
  // above instead of the mode a newly created file would get.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // No temporary file is left beside it.
  int entries = 0;
  // Adds one for each entry other than the target. This must run before the blocker and taken.toml
  // are created below, as they would be counted too.
  for (const auto& e : fs::directory_iterator(dir.path())) entries += e.path() != p;
  EXPECT_EQ(entries, 0);

  // A folder below a plain file cannot be created: false, nothing written.
  const fs::path blocker = dir.write("blocker", "x");
  EXPECT_FALSE(config_write_settings_toml(blocker / "settings.toml", s));
  // A folder in the target's place is never replaced.
  fs::create_directories(dir.path() / "taken.toml");
  EXPECT_FALSE(config_write_settings_toml(dir.path() / "taken.toml", s));
  // A false result alone would not show that the folder survived, so its presence is checked
  // separately.
  EXPECT_TRUE(fs::is_directory(dir.path() / "taken.toml"));
}
