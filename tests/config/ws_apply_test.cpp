/*
 * Checks that a loaded widescreen configuration reaches the engine's lookup functions. Text is
 * loaded into a GameConfig, handed to config_apply_widescreen, and the result is seen only through
 * the ws_ queries. The engine state is shared by the whole process, so the three configurations
 * are applied in turn, and the later ones must clear what the earlier ones installed.
 */
#include <gtest/gtest.h>

#include "config/ws_apply.h"
#include "gte/widescreen.h"
#include "ws_test_util.h"

TEST(WsApply, StartUpInstallsTheTablesInTheEngine) {
  // Quoted numbers are hexadecimal and bare ones decimal: screen_w_imms "200" is 0x200, or 512,
  // while the edge scale 150 is just 150.
  const GameConfig c = load_ws_ok(
      "[widescreen]\nauto_ui_anchor = \"in_place\"\nauto_ui_squash = true\nnw_backdrop = true\n"
      "nw_left_hud_packet_lo = \"80100000\"\nnw_left_hud_packet_hi = \"80100100\"\nnw_textured_edges = true\n"
      "nw_textured_edge_scale = 150\n"
      "[[widescreen.signed_x_bound]]\naddress = \"A0020008\"\nexpected = \"3C08FFFF\"\n"
      "[widescreen.cull]\nbias_sites = [\"80020000\"]\nbgez_sites = [\"80020010\"]\n"
      "branch_keep_sites = [\"80020014\"]\nclip_edge_x_load_sites = [\"80028000\"]\n"
      "screen_w_imms = [\"200\"]\nauto_screen_x = true\n"
      "[[widescreen.cull.keep]]\naddress = \"8002A000\"\nexpected = \"2882000A\"\nresult = 1\n"
      "[[widescreen.cull.angle]]\naddress = \"8002C000\"\nexpected = \"24080010\"\n"
      "[widescreen.cull.aspect_cone]\nforward_addr = \"80100000\"\nobject_type_offset = 12\nobject_reg = 16\n"
      "x_reg = 8\nz_reg = 9\ny_reg = 10\nqueue_count_addrs = [\"80100010\", \"80100012\", \"80100014\"]\n"
      "queue_capacities = [4, 8, 16]\nqueue_type_masks = [\"3\", \"4\", \"8\"]\n"
      "[[widescreen.cull.aspect_cone.sites]]\naddress = \"8002D000\"\nexpected = \"28A202BC\"\n");
  // Called once, before the first apply. The later configurations are applied without it, so
  // clearing old tables is the job of config_apply_widescreen.
  ws_init();
  config_apply_widescreen(c);
  // Sites match from any segment of the address written.
  EXPECT_TRUE(ws_is_bias_site(0xA0020000));
  // The site was written as 80020000. This address and the one above differ from it only in the
  // top three bits, which select the segment.
  EXPECT_TRUE(ws_is_bias_site(0x00020000));
  EXPECT_FALSE(ws_is_bias_site(0x80020004));
  EXPECT_TRUE(ws_is_bgez_site(0x80020010));
  EXPECT_TRUE(ws_is_branch_keep_site(0x80020014));
  // Written as a bgez site, so it must not answer to the bltz query.
  EXPECT_FALSE(ws_is_bltz_site(0x80020010));
  EXPECT_TRUE(ws_is_clip_edge_x_load_site(0x80028000));
  EXPECT_EQ(ws_clip_edge_width(), 0x200);  // not configured: the first screen width
  EXPECT_TRUE(ws_in_hud_packet_range(0x80100000));
  // The range includes its low end but not its high end.
  EXPECT_FALSE(ws_in_hud_packet_range(0x80100100));
  EXPECT_TRUE(ws_nw_backdrop());
  EXPECT_EQ(ws_textured_edge_scale(), 150);
  EXPECT_TRUE(ws_is_signed_x_bound_site(0x80020008, 0x3C08FFFF));
  // Address and instruction word must both match; here the word differs in its last bit.
  EXPECT_FALSE(ws_is_signed_x_bound_site(0x80020008, 0x3C08FFFE));
  EXPECT_TRUE(ws_is_screen_w_imm(0x200));
  EXPECT_TRUE(ws_auto_screen_x_enabled());
  // 1 stands for "in_place"; 0, tested at the end, is the value when the key is absent.
  EXPECT_EQ(ws_auto_ui_anchor(), 1);
  EXPECT_TRUE(ws_auto_ui_squash());
  int forced = -1;
  EXPECT_TRUE(ws_cull_keep_lookup(0x8002A000, 0x2882000A, 0, &forced));
  // Same address with another immediate: no match.
  EXPECT_FALSE(ws_cull_keep_lookup(0x8002A000, 0x2882000B, 0, &forced));
  int32_t angle = 0;
  EXPECT_TRUE(ws_cull_angle_lookup(0x0002C000, 0x24080010, &angle));
  uint64_t stats[9] = {};
  EXPECT_TRUE(ws_aspect_cone_site_stats(0xA002D000, stats));
  // The next instruction after the configured site is not a site.
  EXPECT_FALSE(ws_aspect_cone_site_stats(0x8002D004, stats));

  // The next game's configuration replaces the tables.
  config_apply_widescreen(load_ws_ok("[widescreen.cull]\nclip_edge_x_load_sites = [\"1\"]\nclip_edge_width = 5\n"));
  // From here on, entries of the first game must be gone even though the second text does not
  // mention them.
  EXPECT_FALSE(ws_is_bias_site(0x80020000));
  EXPECT_FALSE(ws_is_bgez_site(0x80020010));
  EXPECT_FALSE(ws_is_signed_x_bound_site(0x80020008, 0x3C08FFFF));
  EXPECT_FALSE(ws_cull_keep_lookup(0x8002A000, 0x2882000A, 0, &forced));
  EXPECT_FALSE(ws_cull_angle_lookup(0x8002C000, 0x24080010, &angle));
  EXPECT_FALSE(ws_aspect_cone_site_stats(0x8002D000, stats));
  // A written width is used as it is, with no screen width involved.
  EXPECT_EQ(ws_clip_edge_width(), 5);
  EXPECT_FALSE(ws_nw_backdrop());
  EXPECT_FALSE(ws_in_hud_packet_range(0x80100000));
  config_apply_widescreen(load_ws_ok("[widescreen.cull]\nclip_edge_x_load_sites = [\"1\"]\nscreen_w_imms = []\n"));
  // With no width written and an empty screen width list there is no first entry to take, so the
  // width falls back to 320.
  EXPECT_EQ(ws_clip_edge_width(), 320);
  EXPECT_EQ(ws_auto_ui_anchor(), 0);
  EXPECT_FALSE(ws_auto_screen_x_enabled());
}
