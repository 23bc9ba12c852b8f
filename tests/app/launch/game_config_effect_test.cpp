// Each game.toml and settings.toml key of the widescreen tables, the GPU
// and pad options and the mod-owned settings, set away from its default,
// reaches the part of the program that uses it: the demo is launched
// headless in this process for a few frames and the receiving module is
// asked afterwards. Keys this build cannot show any effect of are listed in
// the README instead.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/frame/runtime_settings.h"
#include "app/launch/launch_settings.h"
#include "app/launch/mod_netplay_links.h"
#include "app/launch/timing.h"
#include "bus/pad.h"
#include "core/cpu_run.h"
#include "core/draw_clamp.h"
#include "core/host_frame.h"
#include "core/vsync_accel.h"
#include "gl/gl_wide.h"
#include "gpu/gpu_diag.h"
#include "gte/gte.h"
#include "gte/widescreen.h"
#include "launch_test_util.h"
#include "mods/mod_launch.h"
#include "state/title_profile.h"

namespace {

// The demo's executable: _start at 0x80010000 calls main, so both are
// entered while the demo starts.
const std::string kGameToml =
    "[game]\nname = \"Demo\"\nid = \"SLUS-00000\"\nexe = \"game.exe\"\nload_address = \"80010000\"\n"
    "entry_pc = \"80010000\"\ntext_size = \"1000\"\nstack_base = \"801FFFF0\"\n"
    "[recompiler]\nseeds = \"seeds.txt\"\n";

uint64_t g_stop_at = 0;
void stop_at_frame() {
  if (host_frame_number >= g_stop_at) psx_cpu_request_stop();
}

int force_wide(int, int) { return 1; }

std::string vsync_query_stats() {
  char b[1024] = {};
  psx_hle_vsync_stats_json(b, sizeof b);
  return b;
}
int vanilla() { return 1; }

class GameConfigEffectTest : public LaunchTest {
 protected:
  void SetUp() override {
    LaunchTest::SetUp();
    app_frame_hooks_clear();
    app_frame_hook_add(stop_at_frame);
  }
  void TearDown() override {
    app_frame_hooks_clear();
    netplay_title_profile_reset();
    LaunchTest::TearDown();
  }
  // The demo headless for three frames with game.toml = kGameToml + extra
  // and settings.toml = settings (none when empty).
  LaunchRun launch(const std::string& extra, const std::string& settings = "", bool netplay = false) {
    write("exe/game.toml", kGameToml + extra);
    std::filesystem::remove(exe_dir() / "settings.toml");
    if (!settings.empty()) write("exe/settings.toml", settings);
    g_stop_at = host_frame_number + 3;
    std::vector<std::string> args = {"--headless", "--disc", TW_DEMO_CUE, TW_BOOTROM};
    // A netplay launch wants a disc whose TOC game.toml vouches for: none.
    if (netplay) {
      std::filesystem::remove(exe_dir() / "game.toml");
      args.insert(args.begin(), "--netplay");
    }
    return run_app(args);
  }
};

struct EffectCase {
  const char* name;
  std::string game_toml;  // appended to kGameToml
  std::string settings_toml;
  std::function<void()> expect_default;  // what a launch without the key leaves
  std::function<void()> expect_set;      // what the key does
};

}  // namespace

TEST_F(GameConfigEffectTest, EveryKeyReachesItsReceiver) {
  const EffectCase cases[] = {
      {"[controller] config_answer", "[controller]\nconfig_answer = true\n", "",
       [] { EXPECT_EQ(psx_pad_config_answer(), 0); }, [] { EXPECT_EQ(psx_pad_config_answer(), 1); }},
      {"[controller] analog_override", "[controller]\nanalog_override = true\n", "",
       [] { EXPECT_EQ(psx_pad_analog_override(), 0); }, [] { EXPECT_EQ(psx_pad_analog_override(), 1); }},
      {"settings.toml [controller] analog_override", "", "[controller]\nanalog_override = true\n",
       [] { EXPECT_EQ(psx_pad_analog_override(), 0); }, [] { EXPECT_EQ(psx_pad_analog_override(), 1); }},
      {"[video] slow_wide_path", "[video]\nslow_wide_path = true\n", "",
       [] { EXPECT_EQ(gl_get_wide_fast(), 1); }, [] { EXPECT_EQ(gl_get_wide_fast(), 0); }},
      {"[widescreen] nw_hud_corners", "[widescreen]\nnw_hud_corners = true\n", "",
       [] { EXPECT_EQ(ws_hud_shift_all(), 0); }, [] { EXPECT_EQ(ws_hud_shift_all(), 1); }},
      {"[widescreen] ws_list", "[widescreen]\nws_list = false\n", "",
       [] { EXPECT_EQ(psx_gpu_ws_list_flag(), 1); }, [] { EXPECT_EQ(psx_gpu_ws_list_flag(), 0); }},
      {"[widescreen] native_wide", "[widescreen]\nnative_wide = false\n", "",
       [] { EXPECT_EQ(app_native_wide(), 1); }, [] { EXPECT_EQ(app_native_wide(), 0); }},
      {"[widescreen] sprite_anchor_addr, hud_sprt_squash",
       "[widescreen]\nsprite_anchor_addr = \"800F0000\"\nhud_sprt_squash = true\n", "",
       [] {
         EXPECT_EQ(ws_sprite_anchor_addr(), 0u);
         EXPECT_EQ(ws_hud_sprt_squash(), 0);
       },
       [] {
         // The mode given to the engine carries both once the game runs.
         EXPECT_EQ(ws_sprite_anchor_addr(), 0x800F0000u);
         EXPECT_EQ(ws_hud_sprt_squash(), 1);
       }},
      {"[netplay] local_viewport_state_addr/values",
       "[netplay]\nlocal_viewport = \"vertical_split\"\nlocal_viewport_state_addr = \"800F0010\"\n"
       "local_viewport_state_values = [\"1\", \"2\"]\n",
       "",
       [] {
         uint32_t addr = 1;
         EXPECT_EQ(psx_gpu_gameplay_state_word(&addr), 0);
         EXPECT_EQ(addr, 0u);
       },
       [] {
         uint32_t addr = 0;
         EXPECT_EQ(psx_gpu_gameplay_state_word(&addr), 2);
         EXPECT_EQ(addr, 0x800F0010u);
       }},
      {"[widescreen.cull] nclip_keep_sites, nclip_exact_sites",
       "[widescreen.cull]\nnclip_keep_sites = [\"80012000\", \"80012100\"]\nnclip_exact_sites = [\"80012100\"]\n", "",
       [] { EXPECT_FALSE(ws_cone_sites_have(0x80012000u)); },
       [] {
         EXPECT_TRUE(ws_cone_sites_have(0x80012000u));
         EXPECT_TRUE(ws_cone_sites_have(0xA0012100u));
       }},
      {"[widescreen.cull] a1_sites, screen_x_sites",
       "[widescreen.cull]\na1_sites = [\"80012200\"]\nscreen_x_sites = [\"80012300\"]\n", "",
       [] {
         EXPECT_FALSE(ws_is_a1_site(0x80012200u));
         EXPECT_FALSE(ws_is_screen_x_site(0x80012300u));
       },
       [] {
         EXPECT_TRUE(ws_is_a1_site(0x80012200u));
         EXPECT_TRUE(ws_is_screen_x_site(0x80012300u));
         EXPECT_FALSE(ws_is_a1_site(0x80012300u));
       }},
      {"[widescreen.dome] call_sites", "[widescreen.dome]\ncall_sites = [\"80012400\", \"80012410\"]\n", "",
       [] { EXPECT_EQ(psx_gte_dome_sites(nullptr, 0), 0); },
       [] {
         uint32_t sites[4] = {};
         ASSERT_EQ(psx_gte_dome_sites(sites, 4), 2);
         EXPECT_EQ(sites[0], 0x00012400u);
         EXPECT_EQ(sites[1], 0x00012410u);
       }},
      // Entered at start: the backdrop is unsquashed from then on, and the
      // background refill is armed.
      {"[widescreen.backdrop] unsquash_funcs", "[widescreen.backdrop]\nunsquash_funcs = [\"80010000\"]\n", "",
       [] { EXPECT_EQ(ws_backdrop_unsquash(), 0); }, [] { EXPECT_EQ(ws_backdrop_unsquash(), 1); }},
      // The accelerated VSync query's sites and its any-site switch (the
      // routine itself is only reached from translated code).
      {"[load_accel.vsync_query]",
       "[load_accel.vsync_query]\nfunc = \"80012000\"\ncounter_addr = \"800F0000\"\ngpustat_ptr_addr = \"800F0004\"\n"
       "timer1_ptr_addr = \"800F0008\"\ntimer1_cache_addr = \"800F000C\"\n"
       "event_horizon_sites = [\"80012100\", \"80012200\"]\nevent_horizon_extra_sites = [\"80012300\"]\n"
       "event_horizon_any = true\n",
       "",
       [] {
         const std::string j = vsync_query_stats();
         EXPECT_NE(j.find("\"horizon_any\":0,"), std::string::npos) << j;
         EXPECT_NE(j.find("\"horizon_sites\":0,"), std::string::npos) << j;
       },
       [] {
         const std::string j = vsync_query_stats();
         EXPECT_NE(j.find("\"horizon_any\":1,"), std::string::npos) << j;
         EXPECT_NE(j.find("\"horizon_sites\":2,"), std::string::npos) << j;
         EXPECT_NE(j.find("\"extra_horizon_sites\":1,"), std::string::npos) << j;
       }},
      {"[widescreen.bg2d] init_func", "[widescreen.bg2d]\ninit_func = \"80010000\"\n", "",
       [] { EXPECT_EQ(ws_bg2d_refill_armed(), 0); }, [] { EXPECT_EQ(ws_bg2d_refill_armed(), 1); }},
      // Each of the widening site lists of [widescreen.cull] (one site each),
      // the clip-edge width and the automatic screen-x and flat-backdrop
      // switches.
      {"[widescreen.cull] bias, bias_lower, range, slti, slti_lower, negsub, vxrange, depth, plane_nx, "
       "xclip_load, bltz, bgez, branch_keep and clip_edge_x_load sites, clip_edge_width, auto_screen_x",
       "[widescreen.cull]\nbias_sites = [\"80012000\"]\nbias_lower_sites = [\"80012004\"]\n"
       "range_sites = [\"80012008\"]\nslti_sites = [\"8001200C\"]\nslti_lower_sites = [\"80012010\"]\n"
       "negsub_sites = [\"80012014\"]\nvxrange_sites = [\"80012018\"]\ndepth_sites = [\"8001201C\"]\n"
       "plane_nx_sites = [\"80012020\"]\nxclip_load_sites = [\"80012024\"]\nbltz_sites = [\"80012028\"]\n"
       "bgez_sites = [\"8001202C\"]\nbranch_keep_sites = [\"80012030\"]\nclip_edge_x_load_sites = [\"80012034\"]\n"
       "clip_edge_width = 256\nauto_screen_x = true\n",
       "",
       [] {
         EXPECT_EQ(ws_site_tables_listed(), 0);
         EXPECT_EQ(ws_clip_edge_width(), 320) << "the first screen width looked for";
         EXPECT_EQ(ws_auto_screen_x_enabled(), 0);
       },
       [] {
         EXPECT_EQ(ws_site_tables_listed(), 14);
         for (uint32_t a = 0x80012000u; a <= 0x80012034u; a += 4) EXPECT_TRUE(ws_site_tables_have(a)) << std::hex << a;
         EXPECT_EQ(ws_clip_edge_width(), 256);
         EXPECT_EQ(ws_auto_screen_x_enabled(), 1);
       }},
      // The cull records (masked reject, keep, scale, angle), the aspect
      // cone's sites, the signed x bounds and the screen-width immediates.
      {"[[widescreen.cull.masked_reject]], [[widescreen.cull.keep]], [[widescreen.cull.scale]], "
       "[[widescreen.cull.angle]]",
       "[widescreen.cull]\n"
       "[[widescreen.cull.masked_reject]]\naddress = \"80020000\"\nexpected = \"14800003\"\nreject_mask = \"1\"\n"
       "[[widescreen.cull.keep]]\naddress = \"80020100\"\nexpected = \"0085102B\"\nresult = 1\n"
       "[[widescreen.cull.scale]]\naddress = \"80020200\"\nexpected = \"0085102A\"\noperand = \"rt\"\n"
       "half_extent = 160\n[[widescreen.cull.angle]]\naddress = \"80020300\"\nexpected = \"240803FF\"\n",
       "",
       [] { EXPECT_EQ(ws_cull_sites_listed(), 0); },
       [] {
         EXPECT_EQ(ws_cull_sites_listed(), 4);
         for (uint32_t a : {0x80020000u, 0x80020100u, 0x80020200u, 0x80020300u})
           EXPECT_TRUE(ws_cull_sites_have(a)) << std::hex << a;
       }},
      {"[widescreen.cull.aspect_cone] and its sites",
       "[widescreen.cull.aspect_cone]\nforward_addr = \"80100000\"\nobject_type_offset = 12\nobject_reg = 16\n"
       "x_reg = 8\nz_reg = 9\ny_reg = 10\nqueue_count_addrs = [\"80100010\", \"80100012\", \"80100014\"]\n"
       "queue_capacities = [4, 8, 16]\nqueue_type_masks = [\"3\", \"4\", \"8\"]\n"
       "[[widescreen.cull.aspect_cone.sites]]\naddress = \"80020000\"\nexpected = \"28A202BC\"\n",
       "",
       [] { EXPECT_FALSE(ws_cone_sites_have(0x80020000u)); },
       [] {
         EXPECT_EQ(ws_cone_sites_listed(), 1);
         EXPECT_TRUE(ws_cone_sites_have(0x80020000u));
       }},
      {"[[widescreen.signed_x_bound]], [widescreen.cull] screen_w_imms",
       "[[widescreen.signed_x_bound]]\naddress = \"80020004\"\nexpected = \"3C08FFFF\"\n"
       "[widescreen.cull]\nscreen_w_imms = [\"100\"]\n",
       "",
       [] {
         EXPECT_EQ(ws_site_tables_listed(), 0);
         EXPECT_EQ(ws_clip_edge_width(), 320);
       },
       [] {
         EXPECT_EQ(ws_site_tables_listed(), 1) << "the bound";
         EXPECT_EQ(ws_clip_edge_width(), 256) << "the first screen width (0x100) is the clip width";
       }},
      // The demo's frames use the GTE: in GTE game mode they count as gameplay.
      {"[widescreen] gte_game_mode", "[widescreen]\ngte_game_mode = true\n", "",
       [] { EXPECT_EQ(ws_gameplay_allows_wide(), 0); }, [] { EXPECT_EQ(ws_gameplay_allows_wide(), 1); }},
      {"[widescreen] clear_reveal", "[widescreen]\nclear_reveal = true\n", "",
       [] { EXPECT_EQ(ws_clear_reveal(), 0); }, [] { EXPECT_EQ(ws_clear_reveal(), 1); }},
      // The game's state word decides, before full_2d: the demo's first
      // instruction word at 0x80010000 is 0x3C1C8002.
      {"[widescreen] gameplay_state_addr, gameplay_state_values",
       "[widescreen]\ngameplay_state_addr = \"80010000\"\ngameplay_state_values = [\"0\", \"3C1C8002\"]\n", "",
       [] { EXPECT_EQ(ws_gameplay_allows_wide(), 0); }, [] { EXPECT_EQ(ws_gameplay_allows_wide(), 1); }},
      {"[widescreen] gameplay_state_values without the word, full_2d",
       "[widescreen]\nfull_2d = true\ngameplay_state_addr = \"80010000\"\ngameplay_state_values = [\"1\"]\n", "",
       [] { EXPECT_EQ(ws_gameplay_allows_wide(), 0); },
       [] { EXPECT_EQ(ws_gameplay_allows_wide(), 0) << "the state word is not a gameplay value"; }},
      {"[widescreen] full_2d", "[widescreen]\nfull_2d = true\n", "",
       [] { EXPECT_EQ(ws_gameplay_allows_wide(), 0); }, [] { EXPECT_EQ(ws_gameplay_allows_wide(), 1); }},
      {"[widescreen.backdrop] x_sites, [widescreen] nw_flat_backdrop",
       "[widescreen]\nnw_flat_backdrop = true\n[widescreen.backdrop]\nx_sites = [\"80012100\", \"80012104\"]\n", "",
       [] {
         EXPECT_EQ(ws_backdrop_sites_listed(), 0);
         EXPECT_EQ(psx_gpu_nw_flat_backdrop(), 0);
       },
       [] {
         EXPECT_EQ(ws_backdrop_sites_listed(), 2);
         EXPECT_EQ(ws_is_backdrop_x_site(0x80012104u), 1);
         EXPECT_EQ(psx_gpu_nw_flat_backdrop(), 1);
       }},
  };
  for (const EffectCase& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchRun r = launch("");
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    c.expect_default();
    r = launch(c.game_toml, c.settings_toml);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    c.expect_set();
  }
}

// An NCLIP exact site that is no keep site is refused with a line; the
// run goes on.
TEST_F(GameConfigEffectTest, ExactSiteOutsideTheKeepSitesIsIgnored) {
  const LaunchRun r = launch("[widescreen.cull]\nnclip_keep_sites = [\"80012000\"]\nnclip_exact_sites = [\"80012004\"]\n");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("tarnwheel: [widescreen.cull] nclip_exact_sites 0x80012004 is not an nclip_keep_sites entry; "
                       "ignored\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(ws_cone_sites_have(0x80012000u));
}

// What mods own goes back to its base value before the mods run: what an
// earlier run or the debug server left does not reach the next launch.
TEST_F(GameConfigEffectTest, ModSelectionResetsWhatModsOwn) {
  FrontendSettings& fs = app_frontend_settings();
  ws_set_force_wide_hook(force_wide);
  ws_set_vanilla_hook(vanilla);
  psx_gpu_set_projection_correction(1);
  fs.bezel_path = "stale.png";
  fs.interp_blend = 2;
  fs.interp_source = 1;
  fs.adaptive_cap_a = 32;
  fs.controller_mode_override[1] = 2;
  ws_set_auto_ui_size(1);
  const LaunchRun r = launch("[widescreen]\nauto_ui_size = \"original\"\n");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(psx_gpu_projection_correction(nullptr), 0);
  EXPECT_EQ(fs.bezel_path, "");
  EXPECT_EQ(fs.interp_blend, 0);
  EXPECT_EQ(fs.interp_source, 0);
  EXPECT_EQ(fs.adaptive_cap_a, 16u);
  EXPECT_EQ(fs.adaptive_cap_b, 9u);
  EXPECT_EQ(fs.controller_mode_override[1], -1);
  EXPECT_EQ(launch_settings().p2_mode, 1);
  EXPECT_EQ(ws_auto_ui_size(), 0);
  // The frames ran 4:3: no hook forced the widening or the vanilla frame.
  EXPECT_EQ(ws_frame_is_vanilla(), 0);
}

// A game.toml that lists draw-distance clamps keeps them on through the
// reset (no mod of this build turns them on); one without has them off.
TEST_F(GameConfigEffectTest, DrawDistanceSwitchFollowsTheGameConfig) {
  LaunchRun r = launch("[[draw_distance.clamp]]\naddress = \"80012000\"\nexpected = \"00851021\"\nreg = 5\nmax = 100\n");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(psx_interp_drawdist_enabled(), 1);
  r = launch("");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(psx_interp_drawdist_enabled(), 0);
}

// A registered title profile with its own settings offers netplay mods.
TEST_F(GameConfigEffectTest, TitleProfileSettingsOfferNetplayMods) {
  static const NetplayTitleProfile kProfile = {"Demo", "demo", 1, 1, 0, 1u, nullptr, nullptr, 0,
                                               "demo.settings", "settings", nullptr, nullptr, nullptr};
  LaunchRun r = launch("");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_FALSE(mod_launch_flag());
  ASSERT_EQ(netplay_register_title_profile(&kProfile), 1);
  r = launch("");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(mod_launch_flag());
}

// In netplay a registered title profile settles the mods itself: without
// its simulation plugin the launch ends there, with the profile's reason.
TEST_F(GameConfigEffectTest, NetplayWithATitleProfileTakesTheProfilesPath) {
  static const NetplayTitleProfile kProfile = {"Demo", "demo",  1,       1,       0,       2u,     nullptr,
                                               nullptr, 0,     nullptr, nullptr, nullptr, nullptr, "demo.sim"};
  app_mod_netplay_link();  // as the program's start-up does
  LaunchRun r = launch("", "", true);
  EXPECT_EQ(r.err.find("Title netplay simulation plugin is not registered"), std::string::npos) << r.err;
  ASSERT_EQ(netplay_register_title_profile(&kProfile), 1);
  r = launch("", "", true);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("tarnwheel: cannot clear mods for netplay: Title netplay simulation plugin is not registered\n"),
            std::string::npos)
      << r.err;
}

// A game id that is a path of its own ends the launch with the reader's
// line before anything is named after it: no options file or data-shard
// folder appears outside the program's folders.
TEST_F(GameConfigEffectTest, AGameIdThatNamesAPathEndsTheLaunch) {
  write("exe/game_options.toml", "[[option]]\nname = \"volume\"\naddr = \"801F0000\"\nsize = 1\nmax = 100\n");
  const std::string absolute = (tmp_.path() / "anydir").string();
  for (const std::string& id : {std::string("../elsewhere/evil"), absolute}) {
    std::string toml = kGameToml;
    toml.replace(toml.find("SLUS-00000"), 10, id);
    write("exe/game.toml", toml + "[runtime]\noverlay_cache = true\n");
    const LaunchRun r = run_app({"--headless", "--disc", TW_DEMO_CUE, TW_BOOTROM});
    EXPECT_EQ(r.code, 1) << id << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find("[game] id \"" + id + "\" cannot name a file"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(tmp_.path() / "elsewhere")) << id;
    EXPECT_FALSE(std::filesystem::exists(absolute)) << id;
    for (const auto& e : std::filesystem::recursive_directory_iterator(tmp_.path()))
      EXPECT_NE(e.path().extension(), ".options") << e.path();
  }
}
