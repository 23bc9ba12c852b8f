/*
 * Checks how the [widescreen] tables of a game configuration are read: defaults, stored values,
 * and the message for each refused text. Many entries pair an address with the MIPS instruction
 * word expected there, and the loader decodes that word to see whether it has the right form.
 * Loading stops at one message, so rows with two faults pin the order in which keys are read.
 * Valid text goes through load_ws_ok, and tables of text and message go through run_ws_cases.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ws_test_util.h"

namespace {

using Words = std::vector<uint32_t>;

// A valid aspect-cone table (one SLTI site, immediate 700) with `extra`
// keys first and `site` keys in the site.
std::string cone(const std::string& extra, const std::string& site = "",
                 const std::string& expected = "28A202BC") {
  // The site header comes last, so text in site lands inside that site while extra stays in the
  // main table. The default word 28A202BC is SLTI with rs 5, rt 2 and immediate 0x2BC, or 700.
  // Other tests edit this text by searching for parts of it, so changing a key's spacing or value
  // here breaks those edits.
  return "[widescreen.cull.aspect_cone]\n" + extra +
         "forward_addr = \"80100000\"\nobject_type_offset = 12\nobject_reg = 16\nx_reg = 8\nz_reg = 9\ny_reg = 10\n"
         "queue_count_addrs = [\"80100010\", \"80100012\", \"80100014\"]\nqueue_capacities = [4, 8, 16]\n"
         "queue_type_masks = [\"3\", \"4\", \"8\"]\n"
         "[[widescreen.cull.aspect_cone.sites]]\naddress = \"80020000\"\nexpected = \"" +
         expected + "\"\n" + site;
}

}  // namespace

// The first half loads text without any widescreen keys, the second sets values that differ from
// the defaults, so a key that is ignored shows up.
TEST(WsTables, WidescreenDefaultsAndValues) {
  const GameConfig d = load_ws_ok("");
  EXPECT_TRUE(d.native_wide);
  EXPECT_TRUE(d.offer);
  // Joined with ||, so the expectation holds only if each of these flags is false by default.
  EXPECT_FALSE(d.offer_ultrawide || d.adaptive_view || d.full_2d || d.hud_sprt_squash || d.nw_full_mirror);
  EXPECT_TRUE(d.sprite_tag_funcs.empty() && d.signed_x_bounds.empty() && d.gameplay_state_values.empty());
  EXPECT_EQ(d.sprite_anchor_addr, 0u);
  EXPECT_EQ(d.nw_textured_edge_scale, 0);
  // Decimal here, though the keys take hex strings: "140" would be 320.
  EXPECT_EQ(d.screen_w_imms, (Words{320, 321}));
  EXPECT_EQ(d.screen_h_imms, (Words{224, 241}));
  EXPECT_TRUE(d.aspect_cone.sites.empty());
  // The fixed-size arrays are zero when there is no aspect-cone table.
  EXPECT_EQ(d.aspect_cone.queue_capacities[2], 0u);
  EXPECT_TRUE(d.draw_distance_clamps.empty());

  const GameConfig c = load_ws_ok(
      "[widescreen]\nsprite_tag_funcs = [\"80031000\", \"80030000\", \"80031000\"]\nsprite_anchor_addr = \"800A0000\"\n"
      "hud_sprt_squash = true\nauto_ui_anchor = \"in_place\"\nauto_ui_size = \"proportional\"\n"
      "gameplay_state_addr = \"800B0000\"\ngameplay_state_values = [\"2\", \"5\"]\nnative_wide = false\n"
      "nw_left_hud_packet_lo = \"80100000\"\nnw_left_hud_packet_hi = \"80100001\"\nnw_textured_edge_scale = 400\n"
      "offer = false\noffer_ultrawide = true\nadaptive_view = true\n"
      "[[widescreen.signed_x_bound]]\naddress = \"A0020004\"\nexpected = \"3C08FFFF\"\n"
      "[[widescreen.signed_x_bound]]\naddress = \"80020000\"\nexpected = \"2408FF60\"\n");
  EXPECT_EQ(c.sprite_tag_funcs, (Words{0x80031000, 0x80030000, 0x80031000}));  // file order, repeats kept
  EXPECT_EQ(c.sprite_anchor_addr, 0x800A0000u);
  EXPECT_TRUE(c.hud_sprt_squash);
  EXPECT_EQ(c.auto_ui_anchor, 1);
  EXPECT_EQ(c.auto_ui_size, 1);
  EXPECT_EQ(c.gameplay_state_addr, 0x800B0000u);
  EXPECT_EQ(c.gameplay_state_values, (Words{2, 5}));
  EXPECT_FALSE(c.native_wide);
  EXPECT_EQ(c.nw_left_hud_packet_lo, 0x80100000u);
  // One above the low end, the smallest range that is not empty.
  EXPECT_EQ(c.nw_left_hud_packet_hi, 0x80100001u);
  // The upper limit; 401 is refused in the messages test.
  EXPECT_EQ(c.nw_textured_edge_scale, 400);
  EXPECT_FALSE(c.offer);
  EXPECT_TRUE(c.offer_ultrawide && c.adaptive_view);
  ASSERT_EQ(c.signed_x_bounds.size(), 2u);
  // The loader keeps the segment bits. Matching across segments happens later, in the engine's
  // lookups.
  EXPECT_EQ(c.signed_x_bounds[0].address, 0xA0020004u);  // as written, file order
  // ADDIU from $zero to register 8 with immediate FF60, which is -160 as a signed value.
  EXPECT_EQ(c.signed_x_bounds[1].expected, 0x2408FF60u);
}

// An empty expected message marks text that must load, which puts the last good value next to the
// first bad one.
TEST(WsTables, WidescreenMessages) {
  // Ends at "expected = ", so each row supplies the instruction word and closes the line itself.
  const std::string bound = "[[widescreen.signed_x_bound]]\naddress = \"80020000\"\nexpected = ";
  // The instruction rows depend on the order of the tests. 24A00000 is ADDIU with rs 5, rt 0 and
  // immediate 0, so it breaks three rules at once, and the message about rs must win. 24000010 has
  // rs 0 and fails on rt. 34080000 passes both and fails on its zero immediate. LUI skips these
  // tests, so 3C000000 loads. The duplicate test ignores the segment: 80020000 and A0020000 count
  // as one address, and the message prints the second as written.
  const WsCase cases[] = {
      {"[widescreen]\ncull = 1\n", kTomlError},
      {"[widescreen]\nbg2d = [1]\n", kTomlError},
      {"[widescreen]\nsprite_tag_funcs = [\"80030000\"]\n", "@[widescreen] sprite_tag_funcs requires sprite_anchor_addr"},
      {"[widescreen]\nsprite_tag_funcs = [\"80030000\"]\nsprite_anchor_addr = \"0\"\n",
       "@[widescreen] sprite_tag_funcs requires sprite_anchor_addr"},
      {"[widescreen]\nsprite_tag_funcs = []\n", ""},
      {"[widescreen]\nsprite_tag_funcs = [\"zz\"]\n",
       "config field 'widescreen.sprite_tag_funcs': expected hex string, got 'zz' (no hexadecimal digits)"},
      {"[widescreen]\nhud_sprt_squash = 1\n", kTomlError},
      {"[widescreen]\nauto_ui_anchor = \"Edges\"\n",
       "@[widescreen] auto_ui_anchor must be \"edges\" or \"in_place\", got \"Edges\""},
      {"[widescreen]\nauto_ui_anchor = \"\"\n", "@[widescreen] auto_ui_anchor must be \"edges\" or \"in_place\", got \"\""},
      {"[widescreen]\nauto_ui_size = \"scaled\"\n",
       "@[widescreen] auto_ui_size must be \"original\" or \"proportional\", got \"scaled\""},
      {"[widescreen]\ngameplay_state_values = [\"1\"]\n",
       "@[widescreen] gameplay_state_addr and gameplay_state_values must be set together"},
      {"[widescreen]\ngameplay_state_addr = \"800B0000\"\n",
       "@[widescreen] gameplay_state_addr and gameplay_state_values must be set together"},
      {"[widescreen]\ngameplay_state_addr = \"800B0000\"\ngameplay_state_values = []\n",
       "@[widescreen] gameplay_state_values must not be empty"},
      {"[widescreen]\nnw_left_hud_packet_hi = \"2\"\n",
       "@[widescreen] nw_left_hud_packet_lo and nw_left_hud_packet_hi must be set together"},
      {"[widescreen]\nnw_left_hud_packet_lo = \"2\"\nnw_left_hud_packet_hi = \"2\"\n",
       "@[widescreen] nw_left_hud_packet range is empty or reversed"},
      {"[widescreen]\nnw_left_hud_packet_lo = \"80000000\"\nnw_left_hud_packet_hi = \"7FFFFFFF\"\n",
       "@[widescreen] nw_left_hud_packet range is empty or reversed"},  // unsigned compare
      {"[widescreen]\nnw_textured_edge_scale = 0\n", ""},
      {"[widescreen]\nnw_textured_edge_scale = 100\n", ""},
      {"[widescreen]\nnw_textured_edge_scale = 99\n", "@[widescreen] nw_textured_edge_scale must be 0 or in [100, 400]"},
      {"[widescreen]\nnw_textured_edge_scale = 401\n", "@[widescreen] nw_textured_edge_scale must be 0 or in [100, 400]"},
      {"[widescreen]\nnw_textured_edge_scale = -1\n", "@[widescreen] nw_textured_edge_scale must be 0 or in [100, 400]"},
      {"[widescreen]\nnw_textured_edge_scale = 4294967396\n",  // 2^32 + 100 does not wrap to 100
       "@[widescreen] nw_textured_edge_scale must be 0 or in [100, 400]"},
      // signed_x_bound: LUI with anything; ADDIU/ORI from $zero to a real register, non-zero edge.
      {bound + "\"3C000000\"\n", ""},
      {bound + "\"3408FFFF\"\n", ""},
      {bound + "\"28080010\"\n", "@[[widescreen.signed_x_bound]] expected must be LUI or ADDIU/ORI"},  // SLTI
      {bound + "\"20080010\"\n", "@[[widescreen.signed_x_bound]] expected must be LUI or ADDIU/ORI"},  // ADDI
      {bound + "\"24A00000\"\n", "@[[widescreen.signed_x_bound]] ADDIU/ORI expected must use rs=$zero"},  // rs first
      {bound + "\"24000010\"\n", "@[[widescreen.signed_x_bound]] ADDIU/ORI expected must not write $zero"},
      {bound + "\"34080000\"\n",
       "@[[widescreen.signed_x_bound]] ADDIU/ORI expected must have a non-zero signed screen edge"},
      {"[[widescreen.signed_x_bound]]\naddress = \"80020000\"\n", kTomlError},
      {bound + "\"3C08FFFF\"\n" + "[[widescreen.signed_x_bound]]\naddress = \"A0020000\"\nexpected = \"3C08FFFF\"\n",
       "@duplicate [[widescreen.signed_x_bound]] address 0xA0020000"},
      {bound + "\"3C08FFFF\"\n" + "[[widescreen.signed_x_bound]]\naddress = \"80020002\"\nexpected = \"3C08FFFF\"\n",
       ""},  // no alignment rule: another byte is another site
  };
  run_ws_cases(std::begin(cases), std::end(cases));

  // Root keys that must be tables.
  Project p;
  // The wrong value is put before kWsHead, because in TOML a key that follows a table header
  // belongs to that table and would no longer be a root key.
  EXPECT_EQ(load_game(p.toml("widescreen = 1\n" + kWsHead)), kTomlError);
  EXPECT_EQ(load_game(p.toml("draw_distance = 1\n" + kWsHead)), kTomlError);
}

// Loads the cull lists and records with several values at their upper limits, then finds the limit
// on the number of masked_reject sites.
TEST(WsTables, CullListsRecordsAndDefaults) {
  const GameConfig c = load_ws_ok(
      "[widescreen.cull]\nbias_sites = [\"80020010\", \"80020000\"]\nbgez_sites = [\"1\"]\n"
      "clip_edge_x_load_sites = [\"80020020\"]\nclip_edge_width = 1024\nguard_pixels = 256\n"
      "activation_guard_pixels = 3\nscreen_w_imms = []\nscreen_h_imms = [\"F0\"]\nauto_screen_x = true\n"
      "[[widescreen.cull.keep]]\naddress = \"80020100\"\nexpected = \"0085102B\"\nresult = 1\n"
      "[[widescreen.cull.scale]]\naddress = \"80020200\"\nexpected = \"0085102A\"\noperand = \"rt\"\nhalf_extent = 160\n"
      "[[widescreen.cull.angle]]\naddress = \"80020300\"\nexpected = \"240803FF\"\n");
  // Kept in file order, not sorted.
  EXPECT_EQ(c.bias_sites, (Words{0x80020010, 0x80020000}));
  // "1" is accepted: the plain site lists have no alignment rule, unlike masked_reject and angle.
  EXPECT_EQ(c.bgez_sites, (Words{1}));
  // 1024 is the largest width accepted, as 256 is for the guard pixels below.
  EXPECT_EQ(c.clip_edge_width, 1024u);
  EXPECT_EQ(c.guard_pixels, 256u);
  EXPECT_EQ(c.activation_guard_pixels, 3u);
  EXPECT_TRUE(c.screen_w_imms.empty());  // an empty array replaces the defaults
  EXPECT_EQ(c.screen_h_imms, (Words{0xF0}));
  EXPECT_TRUE(c.auto_screen_x);
  EXPECT_FALSE(c.auto_backdrop);
  // Each count is asserted before its first record is read.
  ASSERT_EQ(c.cull_keep.size(), 1u);
  // The word 0085102B is SLTU, one of the four compares that keep accepts.
  EXPECT_EQ(c.cull_keep[0].result, 1u);
  ASSERT_EQ(c.cull_scale.size(), 1u);
  // "rt" is stored as 1.
  EXPECT_EQ(c.cull_scale[0].operand, 1u);
  EXPECT_EQ(c.cull_scale[0].half_extent, 160u);
  ASSERT_EQ(c.cull_angle.size(), 1u);
  // The immediate 3FF is 1023, the last one accepted for an angle.
  EXPECT_EQ(c.cull_angle[0].expected, 0x240803FFu);
  EXPECT_TRUE(c.aspect_cone.sites.empty());

  // 256 masked_reject sites load; a 257th is refused.
  std::string many = "[widescreen.cull]\n";
  // The text grows by one entry per pass and is loaded once on the way, so both sides of the limit
  // come from the same string.
  for (int i = 0; i < 257; ++i) {
    // Addresses step by 4 to stay aligned and distinct; otherwise another rule would refuse the
    // text before the limit is reached. The word 14800003 is BNE with rs 4 and rt zero, the form
    // required here.
    many += fmt::format("[[widescreen.cull.masked_reject]]\naddress = \"{:08X}\"\nexpected = \"14800003\"\n"
                        "reject_mask = \"1\"\n",
                        0x80030000 + 4 * i);
    // Entries count from i = 0, so at 255 the text holds 256 of them, the last at 800303FC.
    if (i == 255) {
      EXPECT_EQ(load_ws_ok(many).masked_reject.size(), 256u);
    }
  }
  // After the loop the text holds 257 entries.
  const WsCase too_many[] = {{many, "masked_reject supports at most 256 sites"}};
  run_ws_cases(std::begin(too_many), std::end(too_many));
}

// Most rows change one thing in an otherwise valid entry. Rows with two faults, such as those at
// the end of the table, fix which fault is reported first.
TEST(WsTables, CullMessages) {
  const std::string cull = "[widescreen.cull]\n";
  // Holds the header only, since the masked_reject rows vary the address as well.
  const std::string mr = "[[widescreen.cull.masked_reject]]\n";
  // These three prefixes already contain a valid address, so a row adds just the remaining keys.
  const std::string keep = "[[widescreen.cull.keep]]\naddress = \"80020100\"\n";
  const std::string scale = "[[widescreen.cull.scale]]\naddress = \"80020200\"\n";
  const std::string angle = "[[widescreen.cull.angle]]\naddress = \"80020300\"\n";
  // An unaligned address, a wrong opcode, a wrong register and a zero mask all end in this text,
  // so it does not tell which one was at fault.
  const std::string bne = "masked_reject needs aligned BNE reg,zero and nonzero reject_mask";
  // The words are chosen bit by bit. 14850003 is BNE with rt 5, 14000003 has rs 0, and 10800003 is
  // BEQ. 00851021 is ADDU, no compare at all. For an angle, 24080400 carries 1024, one too many,
  // 2408FFFF is negative as a signed value, and 24A80010 reads register 5 instead of $zero. In the
  // duplicate rows the two addresses differ only in their segment, which does not make them
  // different sites.
  const WsCase cases[] = {
      {cull + "range_sites = [\"q\"]\n",
       "config field 'widescreen.cull.range_sites': expected hex string, got 'q' (no hexadecimal digits)"},
      {cull + "range_sites = \"80020000\"\n", kTomlError},
      {cull + "clip_edge_width = 0\n", "@[widescreen.cull] clip_edge_width must be 1..1024"},
      {cull + "clip_edge_width = 1025\n", "@[widescreen.cull] clip_edge_width must be 1..1024"},
      {cull + "guard_pixels = 257\n", "@[widescreen.cull] guard_pixels must be in [0, 256]"},
      {cull + "guard_pixels = -1\n", "@[widescreen.cull] guard_pixels must be in [0, 256]"},
      {cull + "activation_guard_pixels = 300\n", "@[widescreen.cull] activation_guard_pixels must be in [0, 256]"},
      {cull + "auto_backdrop = \"yes\"\n", kTomlError},
      // masked_reject: one message for every malformed entry, no file prefix.
      {mr + "address = \"80020002\"\nexpected = \"14800003\"\nreject_mask = \"1\"\n", bne},  // unaligned
      {mr + "address = \"80020000\"\nexpected = \"14850003\"\nreject_mask = \"1\"\n", bne},  // rt not zero
      {mr + "address = \"80020000\"\nexpected = \"14000003\"\nreject_mask = \"1\"\n", bne},  // rs zero
      {mr + "address = \"80020000\"\nexpected = \"14800003\"\nreject_mask = \"0\"\n", bne},
      {mr + "address = \"80020000\"\nexpected = \"10800003\"\nreject_mask = \"1\"\n", bne},  // BEQ
      {mr + "address = \"80020000\"\nexpected = \"14800003\"\n", kTomlError},
      {mr + "address = \"80020000\"\nexpected = \"14800003\"\nreject_mask = \"1\"\n" + mr +
           "address = \"00020000\"\nexpected = \"14800003\"\nreject_mask = \"2\"\n",
       "duplicate masked_reject address"},
      // keep
      {keep + "expected = \"2882000A\"\nresult = 0\n", ""},  // SLTI
      {keep + "expected = \"2C82000A\"\nresult = 0\n", ""},  // SLTIU
      {keep + "expected = \"0085102A\"\nresult = 0\n", ""},  // SLT
      {keep + "expected = \"0085102B\"\nresult = 2\n", "@[[widescreen.cull.keep]] result must be 0 or 1"},
      {keep + "expected = \"0085102B\"\nresult = -1\n", "@[[widescreen.cull.keep]] result must be 0 or 1"},
      {keep + "expected = \"00851021\"\nresult = 0\n", "@[[widescreen.cull.keep]] expected must be SLT/SLTU/SLTI/SLTIU"},
      {keep + "expected = \"0085102A\"\n", kTomlError},
      {keep + "expected = \"0085102A\"\nresult = 0\n[[widescreen.cull.keep]]\naddress = \"A0020100\"\n"
              "expected = \"0085102B\"\nresult = 1\n",
       "@duplicate [[widescreen.cull.keep]] address 0xA0020100"},
      // scale: operand and half_extent before the instruction word.
      {scale + "expected = \"00851021\"\noperand = \"RS\"\nhalf_extent = 5\n", "@[[widescreen.cull.scale]] operand must be rs or rt"},
      {scale + "expected = \"00851021\"\noperand = \"rs\"\nhalf_extent = 0\n",
       "@[[widescreen.cull.scale]] half_extent must be 1..1024"},
      {scale + "expected = \"00851021\"\noperand = \"rs\"\nhalf_extent = 1025\n",
       "@[[widescreen.cull.scale]] half_extent must be 1..1024"},
      {scale + "expected = \"00851021\"\noperand = \"rs\"\nhalf_extent = 1024\n",
       "@[[widescreen.cull.scale]] expected must be SLT/SLTU"},
      {scale + "expected = \"2882000A\"\noperand = \"rs\"\nhalf_extent = 1\n",
       "@[[widescreen.cull.scale]] expected must be SLT/SLTU"},
      {scale + "expected = \"0085102B\"\noperand = \"rs\"\nhalf_extent = 1\n[[widescreen.cull.scale]]\n"
               "address = \"00020200\"\nexpected = \"0085102A\"\noperand = \"rt\"\nhalf_extent = 1\n",
       "@duplicate [[widescreen.cull.scale]] address 0x00020200"},
      // angle: the word test comes before the alignment test.
      {angle + "expected = \"20080001\"\n", ""},
      {angle + "expected = \"24080000\"\n",
       "@[[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]"},
      {angle + "expected = \"24080400\"\n",
       "@[[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]"},
      {angle + "expected = \"2408FFFF\"\n",
       "@[[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]"},
      {angle + "expected = \"24A80010\"\n",
       "@[[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]"},
      {"[[widescreen.cull.angle]]\naddress = \"80020302\"\nexpected = \"24080000\"\n",
       "@[[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]"},
      {"[[widescreen.cull.angle]]\naddress = \"80020302\"\nexpected = \"24080010\"\n",
       "@cull-angle address 0x80020302 is not instruction-aligned"},
      {angle + "expected = \"24080010\"\n[[widescreen.cull.angle]]\naddress = \"00020300\"\nexpected = \"24090020\"\n",
       "@duplicate cull-angle address 0x00020300"},
      // Reading order: the site lists, clip_edge_width, masked_reject, keep,
      // scale, angle, aspect cone, then the guards.
      {cull + "guard_pixels = 999\nclip_edge_width = 0\n", "@[widescreen.cull] clip_edge_width must be 1..1024"},
      {cull + "guard_pixels = 999\n" + angle + "expected = \"24080000\"\n",
       "@[[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]"},
      {cull + "guard_pixels = 999\n" + cone("", "", "0085102B"),
       "@[[widescreen.cull.aspect_cone.sites]] expected must be signed SLTI or SLT"},
  };
  // The rows are passed as a begin and end pointer, so the table can grow without a count to
  // update.
  run_ws_cases(std::begin(cases), std::end(cases));
}

// Loads two valid tables first, then breaks a valid one in one place per row. A site takes its
// threshold and registers from the instruction and the table unless it has keys of its own.
TEST(WsTables, AspectCone) {
  const GameConfig c = load_ws_ok(cone("hysteresis_pixels = \"8\"\nqueue_reserve = 3\n"));
  const WsAspectCone& a = c.aspect_cone;
  EXPECT_EQ(a.forward_addr, 0x80100000u);
  EXPECT_EQ(a.object_type_offset, 12u);
  // The string is not refused, unlike a wrong type for x_reg, which gives kTomlError below.
  EXPECT_EQ(a.hysteresis_pixels, 0u);  // a string counts as absent
  // 3 is the largest reserve that works with these queues, because it must stay below the smallest
  // capacity, 4.
  EXPECT_EQ(a.queue_reserve, 3u);
  EXPECT_EQ(a.queue_capacities[2], 16u);
  EXPECT_EQ(a.queue_type_masks[2], 8u);
  EXPECT_EQ(a.queue_count_addrs[1], 0x80100012u);
  // Stops before the first site is referenced if none was loaded.
  ASSERT_EQ(a.sites.size(), 1u);
  const WsAspectConeSite& s = a.sites[0];
  EXPECT_EQ(s.cosine_threshold, 700u);  // the SLTI immediate
  EXPECT_EQ(s.object_reg, 16u);         // the table's registers
  EXPECT_EQ(s.x_reg, 8u);
  EXPECT_EQ(s.z_reg, 9u);
  EXPECT_EQ(s.y_reg, 10u);
  // The site did not mention queue_guard, so the guard is on by default.
  EXPECT_TRUE(s.queue_guard);

  // 0085102A is SLT, which compares two registers and has no immediate, so the threshold must come
  // from the site's own key.
  const GameConfig o = load_ws_ok(cone("", "cosine_threshold = 1023\ny_reg = 31\nqueue_guard = false\n", "0085102A"));
  // 1023 is the highest threshold; 1024 is refused below.
  EXPECT_EQ(o.aspect_cone.sites[0].cosine_threshold, 1023u);
  // Replaces the table's y_reg of 10 for this site. 31 is the last register index.
  EXPECT_EQ(o.aspect_cone.sites[0].y_reg, 31u);
  EXPECT_FALSE(o.aspect_cone.sites[0].queue_guard);

  // Two prefixes, because a fault is reported against the table or against a site; a register out
  // of range has a different message in each.
  const std::string at = "@[widescreen.cull.aspect_cone] ";
  const std::string site_at = "@[[widescreen.cull.aspect_cone.sites]] ";
  // Missing and out of range share this text, so the SLT row without a threshold expects the same
  // as the rows with 0 and 1024.
  const std::string threshold = site_at + "cosine_threshold must be in [1, 1023] (and is required for SLT)";
  // Changes the first occurrence only and works on a copy, so the original text stays valid for
  // the next row. The searched text must be present: find would otherwise return npos and
  // std::string::replace would throw std::out_of_range.
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  const std::string base = cone("");
  // The address of the base site in another segment. Its immediate 0x10 is a valid threshold of
  // 16, so the duplicate rule is the only one it breaks.
  const std::string second_site = "[[widescreen.cull.aspect_cone.sites]]\naddress = \"00020000\"\nexpected = \"28A20010\"\n";
  // Some numbers need working out. 28A2FFF6 has the immediate FFF6, which is taken as 65526 and so
  // exceeds 1023, unless the site gives its own threshold. 0085106A is SLT apart from a shift
  // field of 1, where 0 is required. A reserve of 4 equals the smallest capacity and is refused.
  // Mask 3 is the bits 1 and 2, so it overlaps both 1 and 6. A capacity of -1 gets the
  // non-negative message, while 0 and 32768 get the range message.
  const WsCase cases[] = {
      {cone("", "", "0085102A"), threshold},  // SLT needs a threshold
      {cone("", "cosine_threshold = 0\n", "0085102A"), threshold},
      {cone("", "cosine_threshold = 1024\n", "0085102A"), threshold},
      {cone("", "", "28A2FFF6"), threshold},  // negative immediate taken as 65526
      {cone("", "cosine_threshold = 5\n", "28A2FFF6"), ""},
      {cone("", "", "0085102B"), site_at + "expected must be signed SLTI or SLT"},  // SLTU
      {cone("", "", "2CA20010"), site_at + "expected must be signed SLTI or SLT"},  // SLTIU
      {cone("", "cosine_threshold = 5\n", "0085106A"), site_at + "expected must be signed SLTI or SLT"},  // shamt
      {cone("", "y_reg = 32\n"), site_at + "y_reg must be in [0, 31]"},
      {cone("", "object_reg = -1\n"), site_at + "object_reg must be in [0, 31]"},
      {cone("", "x_reg = \"4\"\n"), kTomlError},
      {cone("", "queue_guard = \"no\"\n"), ""},
      {replace(base, "80020000", "80020002"), "@aspect-cone address 0x80020002 is not instruction-aligned"},
      {base + second_site, "@duplicate aspect-cone address 0x00020000"},
      {replace(base, "object_type_offset = 12", "object_type_offset = 65536"), at + "object_type_offset must be in [0, 65535]"},
      {replace(base, "object_type_offset = 12", "object_type_offset = 65535"), ""},
      {replace(base, "z_reg = 9", "z_reg = 32"), at + "register indices must be in [0, 31]"},
      {cone("hysteresis_pixels = 257\n"), at + "hysteresis_pixels and queue_reserve must be in [0, 256]"},
      {cone("queue_reserve = -1\n"), at + "hysteresis_pixels and queue_reserve must be in [0, 256]"},
      {replace(base, "80100000", "80100001"), at + "forward_addr must be halfword-aligned"},
      {replace(base, "forward_addr = \"80100000\"\n", ""), kTomlError},
      {replace(base, "y_reg = 10\n", ""), kTomlError},
      {replace(base, "[4, 8, 16]", "[4, 8]"), at + "queue_capacities must contain exactly three values"},
      {replace(base, "queue_capacities = [4, 8, 16]\n", ""), at + "queue_capacities must contain exactly three values"},
      {replace(base, "[4, 8, 16]", "[4, -1, 4]"), at + "queue_capacities values must be non-negative"},
      {replace(base, "[4, 8, 16]", "[4, 0, 4]"), at + "queue_capacities values must be in [1, 32767]"},
      {replace(base, "[4, 8, 16]", "[4, 8, 32768]"), at + "queue_capacities values must be in [1, 32767]"},
      {replace(base, "\"80100014\"]", "\"80100014\", \"0\"]"), at + "queue_count_addrs must contain exactly three values"},
      {replace(base, "\"80100012\"", "\"80100013\""), at + "queue_count_addrs values must be halfword-aligned"},
      {replace(base, "[\"3\", \"4\", \"8\"]", "[\"3\", \"4\"]"), at + "queue_type_masks must contain exactly three values"},
      {cone("queue_reserve = 4\n"), at + "queue_reserve must be smaller than every queue capacity"},
      {replace(base, "[\"3\", \"4\", \"8\"]", "[\"3\", \"4\", \"1\"]"), at + "queue_type_masks must not overlap"},
      {replace(base, "[\"3\", \"4\", \"8\"]", "[\"3\", \"6\", \"8\"]"), at + "queue_type_masks must not overlap"},
      // Per queue in turn: queue 0's capacity fault is found before queue 1's address fault.
      {replace(replace(base, "[4, 8, 16]", "[0, 8, 16]"), "\"80100012\"", "\"80100013\""),
       at + "queue_capacities values must be in [1, 32767]"},
      {base.substr(0, base.find("[[widescreen")), at + "requires at least one [[...sites]] entry"},
      {replace(base.substr(0, base.find("[[widescreen")), "queue_type_masks", "sites = []\nqueue_type_masks"),
       at + "requires at least one [[...sites]] entry"},
  };
  run_ws_cases(std::begin(cases), std::end(cases));
}

// The bg2d keys fall into two groups: sites and functions that are zero when absent, and addresses
// and sizes with defaults that are not zero.
TEST(WsTables, Bg2dBackdropAndDome) {
  const GameConfig d = load_ws_ok("[widescreen]\n");
  EXPECT_EQ(d.bg2d_count_site, 0u);
  EXPECT_EQ(d.bg2d_cap_site, 0u);
  EXPECT_EQ(d.bg2d_init_func, 0u);
  // A default that is a real address means that zero cannot be read as "not set" for this key; the
  // second configuration below relies on that.
  EXPECT_EQ(d.bg2d_layer_base, 0x800971F8u);
  EXPECT_EQ(d.bg2d_ring_base, 0x800A21B8u);
  EXPECT_EQ(d.bg2d_map_size_addr, 0x800CD338u);
  EXPECT_EQ(d.bg2d_layer_stride_addr, 0x8008EC10u);
  // The default has to be a power of two itself, as a written value must be.
  EXPECT_EQ(d.bg2d_ring_cols, 64u);
  EXPECT_EQ(d.bg2d_layer_count, 3u);
  EXPECT_EQ(d.bg2d_layer_struct_stride, 84u);
  EXPECT_EQ(d.bg2d_packet_cap, 1000u);

  // Sets some bg2d keys and leaves others out, and puts one key each into the backdrop and dome
  // tables.
  const GameConfig c = load_ws_ok(
      "[widescreen.bg2d]\ncount_site = \"80040000\"\nlayer_base = \"0\"\nring_cols = 1\npacket_cap = 4294967295\n"
      "init_func = \"80041000\"\n[widescreen.backdrop]\nunsquash_funcs = [\"80050000\", \"80050000\"]\n"
      "[widescreen.dome]\ncall_sites = [\"80060002\"]\n");
  EXPECT_EQ(c.bg2d_count_site, 0x80040000u);
  EXPECT_EQ(c.bg2d_layer_base, 0u);  // written as zero: not the default
  EXPECT_EQ(c.bg2d_ring_base, 0x800A21B8u);
  // 1 is a power of two and the smallest size allowed.
  EXPECT_EQ(c.bg2d_ring_cols, 1u);
  // 2^32 - 1 is the largest value for these keys; 4294967296 is refused below and does not wrap to
  // 0.
  EXPECT_EQ(c.bg2d_packet_cap, 0xFFFFFFFFu);
  EXPECT_EQ(c.bg2d_init_func, 0x80041000u);
  // Leaving out one backdrop list does not affect the other.
  EXPECT_TRUE(c.backdrop_x_sites.empty());
  // Repeats are kept, as in sprite_tag_funcs; the duplicate rule belongs to the records with an
  // expected word.
  EXPECT_EQ(c.backdrop_unsquash_funcs, (Words{0x80050000, 0x80050000}));
  // Not a multiple of 4, and still accepted.
  EXPECT_EQ(c.dome_call_sites, (Words{0x80060002}));

  const std::string bg = "[widescreen.bg2d]\n";
  // Zero, negative and too large values share the "positive 32-bit integer" message, while 96,
  // which is 64 + 32, passes that test and fails the power-of-two one. Rows with ring_cols = 96
  // and a second fault show what is read before that test: a bad packet_cap is reported ahead of
  // it, a bad init_func is not.
  const WsCase cases[] = {
      {bg + "ring_cols = 2\n", ""},
      {bg + "ring_cols = 128\n", ""},
      {bg + "ring_cols = 96\n", "widescreen.bg2d.ring_cols must be a power of two"},
      {bg + "ring_cols = 0\n", "widescreen.bg2d.ring_cols must be a positive 32-bit integer"},
      {bg + "ring_cols = -4\n", "widescreen.bg2d.ring_cols must be a positive 32-bit integer"},
      {bg + "ring_cols = 4294967296\n", "widescreen.bg2d.ring_cols must be a positive 32-bit integer"},
      {bg + "layer_count = 0\n", "widescreen.bg2d.layer_count must be a positive 32-bit integer"},
      {bg + "packet_cap = \"5\"\n", kTomlError},
      // packet_cap is read before the power-of-two test, init_func after it.
      {bg + "ring_cols = 96\npacket_cap = 0\n", "widescreen.bg2d.packet_cap must be a positive 32-bit integer"},
      {bg + "ring_cols = 96\ninit_func = \"q\"\n", "widescreen.bg2d.ring_cols must be a power of two"},
      {bg + "init_func = \"q\"\n",
       "config field 'widescreen.bg2d.init_func': expected hex string, got 'q' (no hexadecimal digits)"},
      {"[widescreen.backdrop]\nx_sites = [\"g\"]\n",
       "config field 'widescreen.backdrop.x_sites': expected hex string, got 'g' (no hexadecimal digits)"},
      {"[widescreen.dome]\ncall_sites = [\"g\"]\n",
       "config field 'widescreen.dome.call_sites': expected hex string, got 'g' (no hexadecimal digits)"},
      // [widescreen.cull] is read before [widescreen.bg2d].
      {bg + "ring_cols = 96\n[widescreen.cull]\nguard_pixels = 999\n", "@[widescreen.cull] guard_pixels must be in [0, 256]"},
  };
  run_ws_cases(std::begin(cases), std::end(cases));
}
