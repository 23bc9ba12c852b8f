// Launch settings layers: game.toml, settings.toml, the environment and the
// mod selection in their order; a broken settings.toml; pad hotkey codes;
// the field-of-view rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "app/launch/launch_settings.h"
#include "config/game_config.h"
#include "core/code_pages.h"
#include "core/cpu_run.h"
#include "gpu/gpu.h"
#include "gte/widescreen.h"
#include "gte/ws_internal.h"
#include "launch_test_util.h"
#include "mods/mod_launch.h"
#include "mods/mod_netplay.h"
#include "mods/mod_registry.h"
#include "mods/mod_store.h"
#include "mods/mod_texbank.h"
#include "mods/mod_translate.h"
#include "state/netplay_options.h"

namespace {

// Drives the launch's settings functions on real TOML files in a temporary folder and checks the
// resulting LaunchSettings, the printed log and the engine state they change. Most cases go
// through apply_layers, which writes the files, runs the layers and returns the log. Others call a
// single parser or layer directly. Environment variables and the mod, texture-bank, widescreen,
// translation and memory modules are shared by the whole process, so the cases that touch them put
// them back before the next one runs.
const std::string kGame =
    "[game]\nname = \"Layer Game\"\nid = \"SLUS-01234\"\nexe = \"game.exe\"\nload_address = \"80010000\"\n"
    "entry_pc = \"80010000\"\ntext_size = \"1000\"\nstack_base = \"801FFFF0\"\n"
    "[recompiler]\nseeds = \"seeds.txt\"\n";

// Sets the variables for one scope. The destructor removes them instead of restoring earlier
// values, so a variable inherited from the shell is gone afterwards. It must be constructed before
// the layers run and outlive them.
struct Env {
  std::vector<std::pair<std::string, std::string>> vars;
  explicit Env(std::vector<std::pair<std::string, std::string>> v) : vars(std::move(v)) {
    for (const auto& [k, val] : vars) setenv(k.c_str(), val.c_str(), 1);
  }
  ~Env() {
    for (const auto& kv : vars) unsetenv(kv.first.c_str());
  }
};

class LaunchSettingsTest : public LaunchTest {
 protected:
  // Every layer in the launch's order; returns stdout + stderr.
  std::string apply_layers(LaunchSettings& s, const std::string& game_extra, const std::string& settings) {
    // Googletest allows one active capture per stream, so a caller must not hold its own capture
    // while calling this helper.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    launch_settings_defaults(s);
    // The extra text is appended after kGame's [recompiler] table, so it has to open with its own
    // table header or its keys would land in [recompiler]. It must not repeat [game] or
    // [recompiler], because TOML refuses a table defined twice.
    const auto path = write("game/game.toml", kGame + game_extra);
    launch_apply_game_config(s, config_load_game_toml(path));
    // Empty text writes no file, but it does not delete one left by an earlier call in the same
    // test. Callers that loop remove settings.toml themselves.
    if (!settings.empty()) write("exe/settings.toml", settings);
    LaunchUserContext ctx;
    ctx.exe_dir = exe_dir();
    launch_apply_user_settings(s, exe_dir(), ctx);
    NetplayOptions net;
    netplay_options_defaults(&net);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns a string.
    EXPECT_TRUE(launch_apply_mod_selection(s, "", net));
    // Both captures end here, standard output first, so the returned log does not show how the two
    // streams were interleaved.
    std::string out = testing::internal::GetCapturedStdout();
    return out + testing::internal::GetCapturedStderr();
  }
};

}  // namespace

TEST_F(LaunchSettingsTest, LaterLayersOverrideOnlyWhatTheyCarry) {
  struct Case {
    std::string game, settings;
    std::vector<std::pair<std::string, std::string>> env;
    int vsync, renderer, fps;
    bool interpolation, low_latency;
    std::string p1_source;
  };
  const Case cases[] = {
      // Launch defaults only (game.toml without a [video] or [controller] table).
      {"", "", {}, 1, 1, 0, false, true, "keyboard"},
      // game.toml over the defaults.
      {"[video]\nvsync = \"off\"\nrenderer = \"software\"\nlow_latency_input = false\n"
       "[controller]\np1_device = \"gamepad\"\n",
       "", {}, 0, 0, 0, false, false, "gamepad"},
      // settings.toml over game.toml, for the values it carries only.
      {"[video]\nvsync = \"off\"\nrenderer = \"software\"\n", "[video]\nvsync = \"vrr\"\n", {}, 2, 0, 0, false, true,
       "keyboard"},
      // The environment over both.
      {"[video]\nvsync = \"off\"\n", "[video]\nvsync = \"vrr\"\n", {{"PSX_VSYNC", "-1"}}, -1, 1, 0, false, true,
       "keyboard"},
      // Frame interpolation is mod-owned: the legacy settings value is
      // refused, and the environment may turn it on again.
      {"", "[video]\nframe_interpolation = true\nframe_interpolation_fps = 120\n", {}, 1, 1, 0, false, true,
       "keyboard"},
      {"", "[video]\nframe_interpolation = true\n",
       {{"PSX_FRAME_INTERPOLATION", "1"}, {"PSX_FRAME_INTERPOLATION_FPS", "120"}}, 1, 1, 120, true, true, "keyboard"},
      {"", "", {{"PSX_FRAME_INTERPOLATION_FPS", "60"}}, 1, 1, 0, false, true, "keyboard"},
      {"", "", {{"PSX_LOW_LATENCY_INPUT", "0"}}, 1, 1, 0, false, false, "keyboard"},
  };
  for (const Case& c : cases) {
    // In force while the layers run and removed at the end of the round, so the next row starts
    // without it.
    Env env(c.env);
    // Rows with empty settings write no file. Without this removal the last two rows would read
    // the interpolation settings written for the row before them.
    std::filesystem::remove(exe_dir() / "settings.toml");
    LaunchSettings s;
    const std::string log = apply_layers(s, c.game, c.settings);
    const std::string what = c.game + " | " + c.settings;
    EXPECT_EQ(s.vsync, c.vsync) << what;
    EXPECT_EQ(s.renderer, c.renderer) << what;
    EXPECT_EQ(s.frame_interpolation_fps, c.fps) << what;
    EXPECT_EQ(s.frame_interpolation, c.interpolation) << what;
    EXPECT_EQ(s.low_latency_input, c.low_latency) << what;
    EXPECT_EQ(s.p1_source, c.p1_source) << what;
    EXPECT_EQ(s.game_title, "Layer Game");
    EXPECT_EQ(s.dialog_title, "Layer Game");
    EXPECT_NE(log.find("tarnwheel: loaded game config "), std::string::npos);
  }
}

TEST_F(LaunchSettingsTest, LaunchDefaults) {
  LaunchSettings s;
  // A value other than the default goes in first, which shows that the call overwrites the struct
  // and does not rely on its initial state.
  s.p1_source = "gamepad";
  launch_settings_defaults(s);
  EXPECT_EQ(s.p1_source, "keyboard");
  EXPECT_EQ(s.p2_source, "none");
  EXPECT_EQ(s.language, "en");
  EXPECT_EQ(s.window_title, "tarnwheel");
  EXPECT_EQ(s.dialog_title, "Tarnwheel");
  EXPECT_EQ(s.players, 1);
  EXPECT_EQ(s.global_deadzone, -1);
  EXPECT_EQ(s.player_deadzone, 3277);
  EXPECT_EQ(s.fmv_skip_budget, 180u);
  EXPECT_FALSE(s.overlay_tier);
}

// Whatever an earlier launch left of texture-bank substitution and the
// backdrop unsquash, a launch starts with both off.
int g_populate_calls = 0;
TEST_F(LaunchSettingsTest, ModSelectionStartsWithBanksAndBackdropOff) {
  // Dirties the shared state on purpose: substitution on, a callback that counts its calls, and
  // the unsquash on.
  mod_texbank_reset();
  mod_texbank_set_enabled(1);
  mod_texbank_set_populate_callback([](uint32_t, uint32_t*, uint32_t*) { ++g_populate_calls; });
  ws_set_backdrop_unsquash(1);
  // Proves that substitution really was on. Otherwise the 0 expected after the launch would also
  // hold if the setup had done nothing.
  ASSERT_EQ(mod_texbank_applies(1, 0, 0), 1);
  LaunchSettings s;
  apply_layers(s, "", "");
  EXPECT_EQ(mod_texbank_applies(1, 0, 0), 0) << "substitution off";
  uint32_t w = 1, h = 1;
  EXPECT_EQ(mod_texbank_lookup(9, &w, &h), nullptr);
  EXPECT_EQ(g_populate_calls, 0) << "no populate callback";
  EXPECT_EQ(g_ws.backdrop_mode, 0) << "backdrop unsquash off";
  // Drops the callback and bank state so that later tests in the process do not inherit them.
  mod_texbank_reset();
}

TEST_F(LaunchSettingsTest, PathsAndCommandLinePrecedence) {
  LaunchSettings s;
  // A BIOS path from the settings when the command line gave none.
  apply_layers(s, "", "[bios]\npath = \"bios/mine.bin\"\n");
  // The relative path in settings.toml is resolved against the executable's folder, not the
  // working folder, which is a different directory in this fixture.
  EXPECT_EQ(s.bios_arg, (exe_dir() / "bios/mine.bin").string());
  EXPECT_TRUE(s.bios_arg_given);
  // The command line wins.
  launch_settings_defaults(s);
  // The settings.toml from the first half is still on disk with its [bios] path, so this value
  // competes with a real one. The flag marks it as given.
  s.bios_arg = "cli.bin";
  s.bios_arg_given = true;
  LaunchUserContext ctx;
  ctx.exe_dir = exe_dir();
  testing::internal::CaptureStdout();
  launch_apply_user_settings(s, exe_dir(), ctx);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(s.bios_arg, "cli.bin");
}

TEST_F(LaunchSettingsTest, BrokenSettingsFileIsMovedAsideAndReported) {
  // An older copy already holds the target name. The move has to replace it, which the content
  // comparison below confirms.
  write("exe/settings.toml.bad", "older broken copy");
  // The vsync line is valid and only the last line is cut off. Since vsync ends as 0 from
  // game.toml and not 2, nothing before the syntax error is applied either.
  const std::string broken = "[video]\nvsync = \"vrr\"\nrenderer = ";
  LaunchSettings s;
  const std::string log = apply_layers(s, "[video]\nvsync = \"off\"\n", broken);
  // The run uses the game config only.
  EXPECT_EQ(s.vsync, 0);
  EXPECT_FALSE(std::filesystem::exists(exe_dir() / "settings.toml"));
  std::ifstream bad(exe_dir() / "settings.toml.bad");
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::string content((std::istreambuf_iterator<char>(bad)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, broken);
  const std::string want =
      "Settings file ignored: settings.toml has a TOML syntax error, so ALL settings in it were ignored this run "
      "(renderer, BIOS/disc paths, everything).\n\nThe broken file was preserved as:\n" +
      (exe_dir() / "settings.toml.bad").string() +
      "\n\nFix the syntax error and restore the file, or set your options again from the launcher (a fresh "
      "settings.toml will be written).\n";
  EXPECT_NE(log.find(want), std::string::npos) << log;
}

// The rows sit on the edges of the accepted ranges: 26 passes and 27 fails, 100 and 111 pass while
// 99 and 112 fail, and 1000 fails while 1001 passes. Zero is valid, negative codes are not.
TEST(LaunchPadHotkeys, CodeRules) {
  const struct {
    int32_t code;
    bool valid;
  } cases[] = {{0, true},    {1, true},     {26, true},   {27, false},   {99, false},  {100, true},
               {111, true},  {112, false},  {999, false}, {1000, false}, {1001, true}, {1272, true},
               {-1, false},  {2040, true}};
  for (const auto& c : cases) EXPECT_EQ(launch_pad_hotkey_valid(c.code), c.valid) << c.code;
}

// Codes are judged one by one: 1000, 57 and 500 are refused and replaced by their own defaults,
// while the valid 105 beside them is kept.
TEST_F(LaunchSettingsTest, InvalidPadHotkeysFallBackToTheirDefaults) {
  LaunchSettings s;
  apply_layers(s, "",
               "[hotkeys]\nrewind_pad = 1000\nsave_state_menu_pad = 57\nfast_forward_pad = 105\n"
               "fast_forward_toggle_pad = 500\n");
  EXPECT_EQ(s.pad_hotkeys.rewind, 1272);
  EXPECT_EQ(s.pad_hotkeys.save_state_menu, 2040);
  EXPECT_EQ(s.pad_hotkeys.fast_forward, 105);
  EXPECT_EQ(s.pad_hotkeys.fast_forward_toggle, 0);
}

TEST_F(LaunchSettingsTest, DirectShortcutFromGameToml) {
  LaunchSettings s;
  apply_layers(s, "[controller]\ndirect_shortcut = \"fast_forward\"\ndirect_shortcut_button = \"leftshoulder\"\n", "");
  EXPECT_EQ(s.pad_hotkeys.fast_forward, 1512);
  // A fresh struct, so the 1272 below is the untouched default and not a leftover of the first
  // launch. An unknown button name changes no hotkey and is only logged.
  LaunchSettings t;
  const std::string log =
      apply_layers(t, "[controller]\ndirect_shortcut = \"rewind\"\ndirect_shortcut_button = \"wiggle\"\n", "");
  EXPECT_EQ(t.pad_hotkeys.rewind, 1272);
  EXPECT_NE(log.find("tarnwheel: [controller] direct_shortcut 'rewind' / button 'wiggle' not recognised; ignored\n"),
            std::string::npos);
}

// The whole text must be a number above 0 and up to 8 inclusive. A trailing space is tolerated, a
// trailing letter is not. "nan" needs care, since every ordered comparison with NaN is false: a
// check that only rejects values <= 0 or > 8 would let it through.
TEST(LaunchFieldOfView, EnvironmentTextRules) {
  const struct {
    const char* text;
    bool ok;
    double value;
  } cases[] = {{"2 ", true, 2.0}, {"8", true, 8.0},  {"0.5", true, 0.5}, {"1.5x", false, 0},
               {"0", false, 0},   {"8.5", false, 0}, {"-1", false, 0},   {"", false, 0}, {"nan", false, 0}};
  for (const auto& c : cases) {
    double v = 0;
    EXPECT_EQ(launch_parse_fov_scale(c.text, &v), c.ok) << c.text;
    // The result is compared only on success; what a refused text leaves in v is not fixed here.
    // Exact comparison works because 2, 8 and 0.5 have exact binary forms.
    if (c.ok) EXPECT_EQ(v, c.value) << c.text;
  }
}

TEST_F(LaunchSettingsTest, FieldOfViewFromTheLayers) {
  // The base is neither the refused values nor a round number, so a result of 1.25 shows that a
  // refused layer falls back to the layer below it.
  const std::string game = "[video]\nfov_scale = 1.25\n";
  struct Case {
    std::string settings;
    const char* env;
    double want;
    std::string message;
  };
  const Case cases[] = {
      {"[video]\nfov_scale = 0\n", nullptr, 1.25,
       "tarnwheel: settings.toml [video] fov_scale 0 ignored (must be > 0 and <= 8)\n"},
      {"[video]\nfov_scale = 8.5\n", nullptr, 1.25,
       "tarnwheel: settings.toml [video] fov_scale 8.5 ignored (must be > 0 and <= 8)\n"},
      {"[video]\nfov_scale = 8\n", nullptr, 8.0, ""},
      {"", "1.5x", 1.25, "tarnwheel: PSX_GTE_FOV_SCALE=\"1.5x\" ignored (must be a number > 0 and <= 8)\n"},
      {"[video]\nfov_scale = 3\n", "2 ", 2.0, ""},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(exe_dir() / "settings.toml");
    // A null env means the variable stays unset for this row.
    if (c.env) setenv("PSX_GTE_FOV_SCALE", c.env, 1);
    LaunchSettings s;
    const std::string log = apply_layers(s, game, c.settings);
    unsetenv("PSX_GTE_FOV_SCALE");
    EXPECT_DOUBLE_EQ(s.fov_scale, c.want) << c.settings;
    if (!c.message.empty()) EXPECT_NE(log.find(c.message), std::string::npos) << log;
    // For rows without a message, no refusal of any kind may appear in the log. For the others
    // both sides are the same search, and the exact text was checked just above.
    EXPECT_EQ(log.find("ignored (must be"), c.message.empty() ? std::string::npos : log.find("ignored (must be"));
  }
}

// The aspect stays 0 when none is named, even with the split on; the four names map to 1 to 4 in
// row order.
TEST_F(LaunchSettingsTest, NetplaySplitViewportFromGameToml) {
  const struct {
    std::string netplay;
    bool split;
    int32_t aspect;
  } cases[] = {
      {"", false, 0},
      {"[netplay]\nlocal_viewport = \"vertical_split\"\n", true, 0},
      {"[netplay]\nlocal_viewport = \"vertical_split\"\nlocal_viewport_aspect = \"16:9\"\n", true, 1},
      {"[netplay]\nlocal_viewport = \"vertical_split\"\nlocal_viewport_aspect = \"21:9\"\n", true, 2},
      {"[netplay]\nlocal_viewport = \"vertical_split\"\nlocal_viewport_aspect = \"adaptive\"\n", true, 3},
      {"[netplay]\nlocal_viewport = \"vertical_split\"\nlocal_viewport_aspect = \"fixed\"\n", true, 4},
  };
  for (const auto& c : cases) {
    LaunchSettings s;
    apply_layers(s, c.netplay, "");
    EXPECT_EQ(s.vertical_split, c.split) << c.netplay;
    EXPECT_EQ(s.split_aspect, c.aspect) << c.netplay;
  }
}

// The game's language and the "translations" folder of its project root
// reach the text translation.
TEST_F(LaunchSettingsTest, TranslationsOfTheProjectLoadInTheGamesLanguage) {
  const auto marker = write("game/licenses/tarnwheel-LICENSE", "");
  write("game/translations/t.toml", "[[entry]]\nsrc_hex = \"82b182f182c982bf82cd\"\nfr = \"Bonjour\"\n");
  // Two steps up from game/licenses/tarnwheel-LICENSE is the game folder, so this is the path the
  // log is expected to name.
  const std::string folder = (marker.parent_path().parent_path() / "translations").string();
  LaunchSettings s;
  const std::string log = apply_layers(s, "[localization]\nlanguage = \"fr\"\n", "");
  EXPECT_NE(log.find("[xlate] loaded 1 entries + 0 glyph-labels + 0 vram-patches + 0 msg-inplace from 1 file(s) in " +
                     folder + " (lang=fr apply=on)\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(TarnwheelV4::xlate_apply_enabled());
  // Translation state outlives the launch. Pointing it at a folder that does not exist turns it
  // off for the tests that follow.
  TarnwheelV4::xlate_init((marker.parent_path() / "none").string().c_str(), "en");
  EXPECT_FALSE(TarnwheelV4::xlate_apply_enabled());
}

// A netplay session that keeps a mod for this player's own view holds the
// widening hooks at 4:3 (the mod only observes; the peers see the same
// picture); a session without own-view mods and an offline launch widen.
TEST_F(LaunchSettingsTest, OwnViewModsInNetplayKeepTheWideningVanilla) {
  // The manifest's plugin entry refers to this activation by the id "test.view".
  ASSERT_TRUE(TarnwheelV4::mod_registry_register_activation("test.view", [] {}));
  const auto manifest = write("mods/installed/view/1.0.0/manifest.toml",
                              "format_version = 9\nid = \"view\"\nversion = \"1.0.0\"\nname = \"View\"\n"
                              "[[target]]\ngame_id = \"SLUS-01234\"\n"
                              "[[feature]]\nid = \"pad\"\nname = \"Pad\"\ndefault_enabled = false\n"
                              "[[plugin]]\nfeature = \"pad\"\nid = \"test.view\"\nnetplay = \"input\"\n");
  // Climbs from the manifest's folder 1.0.0 through view and installed to mods, the folder the
  // catalog is opened on.
  const auto root = manifest.parent_path().parent_path().parent_path().parent_path();
  std::string why;
  ASSERT_TRUE(mod_catalog_open(root, "SLUS-01234", 0x80010000u, "", &why)) << why;
  psx_gpu_init();
  ws_init();
  psx_gpu_gp1_write(0x06000000 | 0x260 | ((0x260 + 2560) << 12));  // 320 x 240
  psx_gpu_gp1_write(0x07000000 | 16 | (256 << 10));
  psx_gpu_gp1_write(0x08000000 | 1);
  // Only netplay together with the mod holds the widening. That row runs first, so the second also
  // shows that a new selection releases the hold.
  const struct {
    bool netplay, own_view_mod;
    bool suppressed;
  } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}};
  for (const auto& c : cases) {
    // The feature is off by default in the manifest, and the setting carries over between rounds,
    // so each round states it.
    ASSERT_TRUE(mod_package_manager().set_feature_enabled("view", "pad", c.own_view_mod, &why)) << why;
    LaunchSettings s;
    launch_settings_defaults(s);
    NetplayOptions net;
    netplay_options_defaults(&net);
    net.enabled = c.netplay ? 1 : 0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(launch_apply_mod_selection(s, "", net));
    const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_EQ(mod_own_view_active(), c.netplay && c.own_view_mod) << out;
    EXPECT_EQ(ws_wide_suppressed(), c.suppressed ? 1 : 0);
    // What the engine does with a 16:9 projection: no cull margin while held.
    ws_set_full_2d(1);
    ws_set_mode(16, 9, 0, 0, 1);
    const int32_t margin = ws_cull_margin();
    EXPECT_EQ(margin == 0, c.suppressed) << margin;
  }
  // Takes the mod out of the running state, empties the registry, reopens the catalog on a folder
  // without packages and resets the widescreen state, so later tests see none of it.
  mod_clear_for_vanilla_netplay(nullptr);
  TarnwheelV4::mod_registry_clear();
  ASSERT_TRUE(mod_catalog_open(root / "none", "SLUS-01234", 0x80010000u, "", &why)) << why;
  ws_init();
}

// game.toml's text range goes to the core: the code pages take the text
// image and the floor the launch line prints, the dispatcher the game text
// (where clamp sites act). A text loaded at 0x10000 is the text image too.
TEST_F(LaunchSettingsTest, TheCoreTakesTheGameTextAndTheFloorThatArePrinted) {
  // Addresses are compared without the 0x80000000 segment bits: load address 0x80010000 plus text
  // size 0x1000 ends at 0x11000, which is the floor when none is given. An explicit 80100000 gives
  // 0x100000 and leaves the text start alone.
  struct Case {
    const char* what;
    std::string game;
    uint32_t floor, text_lo;
  } const cases[] = {
      {"text at 0x10000", kGame, 0x11000, 0x10000},
      {"explicit floor", kGame + "[runtime]\noverlay_region_floor = \"80100000\"\n", 0x100000, 0x10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStdout();
    LaunchSettings s;
    launch_settings_defaults(s);
    launch_apply_game_config(s, config_load_game_toml(write("game/game.toml", c.game)));
    const std::string out = testing::internal::GetCapturedStdout();
    char line[128];
    // The 5 in the format is a minimum width, so the explicit floor prints with all six digits as
    // 0x100000.
    std::snprintf(line, sizeof line, "tarnwheel: overlay_region_floor = 0x%05X (game text end), text_image_lo = 0x%05X\n",
                  c.floor, c.text_lo);
    EXPECT_NE(out.find(line), std::string::npos) << out;
    EXPECT_EQ(psx_mem_region_floor(), c.floor);
    EXPECT_EQ(s.text_image_lo, c.text_lo);
    EXPECT_EQ(psx_dispatch_in_game_text(0x80010000u), 1);
    // The text range is half open: the last word at 0x80010FFC is inside, and 0x80011000 is
    // outside, even when the explicit floor is higher.
    EXPECT_EQ(psx_dispatch_in_game_text(0x80010FFCu), 1);
    EXPECT_EQ(psx_dispatch_in_game_text(0x80011000u), 0);
    EXPECT_EQ(psx_dispatch_in_game_text(0x0000F000u), 0);
  }
  // Clears the ranges held by the dispatcher and the memory code, which would otherwise stay set
  // for later tests.
  psx_dispatch_set_game_text(0, 0);
  psx_mem_set_text_region(0, 0);
}
