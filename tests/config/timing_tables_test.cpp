/*
 * Checks how the [duzezez_timing] and [timing] tables are read into the runtime settings. Valid
 * text goes through READ_OK and the resulting fields are inspected; refused text goes through
 * read_settings, whose returned message is compared word for word. The last test calls the field
 * readers on parsed tables directly, where a failure appears as an exception instead of a message.
 */
#include <gtest/gtest.h>

#include "config_test_util.h"

// The presence of the table, not its content, sets has_title_timing. Mode names are stored in
// lower case, and an empty table means "stock" with no extra time.
TEST(ConfigTimingTables, TitleTimingTable) {
  GameRuntimeSettings s = READ_OK("[duzezez_timing]\nmode = \"STOCK\"\n");
  EXPECT_TRUE(s.has_title_timing);
  EXPECT_EQ(s.title_timing_mode, "stock");
  s = READ_OK("[duzezez_timing]\n");
  EXPECT_TRUE(s.has_title_timing);
  EXPECT_EQ(s.title_timing_mode, "stock");
  EXPECT_EQ(s.title_extra_early, 0u);
  // 60 and 0 are the two ends of the accepted range; 61 and -1 are refused in the Messages test.
  s = READ_OK("[duzezez_timing]\nmode = \"Tight\"\nextra_early = 60\nextra_late = 0\n");
  EXPECT_EQ(s.title_timing_mode, "tight");
  EXPECT_EQ(s.title_extra_early, 60u);
  EXPECT_EQ(s.title_extra_late, 0u);
  EXPECT_FALSE(READ_OK("").has_title_timing);
}

// Covers the limits 1 and 64 of the scale, then the two ways to write the gate: a single inline
// table or a list of tables.
TEST(ConfigTimingTables, CycleScaleAndGatePredicates) {
  GameRuntimeSettings s = READ_OK("[timing]\nguest_cycle_scale = 64\nguest_cycle_scale_gated = true\n");
  EXPECT_EQ(s.guest_cycle_scale, 64u);
  EXPECT_TRUE(s.guest_cycle_scale_gated);
  EXPECT_EQ(READ_OK("[timing]\nguest_cycle_scale = 1\n").guest_cycle_scale, 1u);

  // A single table: size 4 and full mask by default, segment prefix allowed.
  s = READ_OK("[timing]\nguest_cycle_scale_gate = { addr = 0x800F0000, value = 1 }\n");
  ASSERT_EQ(s.guest_cycle_scale_gate.size(), 1u);
  EXPECT_EQ(s.guest_cycle_scale_gate[0].addr, 0x800F0000u);
  EXPECT_EQ(s.guest_cycle_scale_gate[0].size, 4u);
  EXPECT_EQ(s.guest_cycle_scale_gate[0].mask, 0xFFFFFFFFu);
  EXPECT_EQ(s.guest_cycle_scale_gate[0].value, 1u);
  EXPECT_FALSE(s.guest_cycle_scale_gated);  // the list is kept even when ungated

  // Alignment depends on size: the odd address is fine for one byte, and 0xA01FFFFE is even, as
  // two bytes need. The second value is wider than its two-byte size and is still stored
  // unchanged. List order is kept.
  s = READ_OK(
      "[[timing.guest_cycle_scale_gate]]\naddr = 0x800F0001\nsize = 1\nmask = 0xFF\nvalue = 3\n"
      "[[timing.guest_cycle_scale_gate]]\naddr = 0xA01FFFFE\nsize = 2\nvalue = 0xFFFFFFFF\n");
  ASSERT_EQ(s.guest_cycle_scale_gate.size(), 2u);
  EXPECT_EQ(s.guest_cycle_scale_gate[0].size, 1u);
  EXPECT_EQ(s.guest_cycle_scale_gate[0].mask, 0xFFu);
  EXPECT_EQ(s.guest_cycle_scale_gate[1].addr, 0xA01FFFFEu);
  EXPECT_EQ(s.guest_cycle_scale_gate[1].value, 0xFFFFFFFFu);
  // An empty list is valid and means no predicates.
  EXPECT_TRUE(READ_OK("[timing]\nguest_cycle_scale_gate = []\n").guest_cycle_scale_gate.empty());

  // Eight predicates is the largest list accepted. Identical entries are not merged, and TOML
  // allows the comma left after the last one.
  std::string eight = "[timing]\nguest_cycle_scale_gate = [";
  for (int i = 0; i < 8; ++i) eight += "{ addr = 0x80000000, value = 0 },";
  EXPECT_EQ(READ_OK(eight + "]\n").guest_cycle_scale_gate.size(), 8u);
}

TEST(ConfigTimingTables, Messages) {
  // Address and size faults share one message, so the cases below vary one at a time: alignment,
  // size 3 or 0, and addresses outside main RAM.
  const std::string gate = "[timing] guest_cycle_scale_gate: addr must be an aligned main-RAM address and size 1, 2 or 4";
  // Nine predicates fail before any is read (the ninth here is not even a table).
  std::string nine = "[timing]\nguest_cycle_scale_gate = [";
  // Address 3 is misaligned for the default size 4, so reading any of these entries would give the
  // gate message instead. Expecting the "at most 8" message proves that the count is checked
  // first.
  for (int i = 0; i < 8; ++i) nine += "{ addr = 3, value = 0 },";
  nine += "5]\n";
  // The extra_early and extra_late messages quote the offending number, while the scale message
  // does not. Wrong types and missing addr or value keys end in kTomlError. Gate numbers are
  // checked before narrowing to 32 bits: size 4294967298 is 2^32 + 2 and would otherwise turn into
  // the legal size 2, just as a mask of -1 would turn into 0xFFFFFFFF.
  const struct {
    std::string toml;
    std::string message;
  } cases[] = {
      {"[duzezez_timing]\nextra_early = 61\n", "[duzezez_timing] extra_early out of range (0..60): 61"},
      {"[duzezez_timing]\nextra_early = -1\n", "[duzezez_timing] extra_early out of range (0..60): -1"},
      {"[duzezez_timing]\nextra_late = 100\n", "[duzezez_timing] extra_late out of range (0..60): 100"},
      {"[duzezez_timing]\nextra_late = \"1\"\n", kTomlError},
      {"duzezez_timing = 1\n", kTomlError},
      {"[timing]\nguest_cycle_scale = 0\n", "[timing] guest_cycle_scale must be 1..64"},
      {"[timing]\nguest_cycle_scale = 65\n", "[timing] guest_cycle_scale must be 1..64"},
      {"[timing]\nguest_cycle_scale = -64\n", "[timing] guest_cycle_scale must be 1..64"},
      {"[timing]\nguest_cycle_scale_gate = { addr = 0x800F0001, size = 2, value = 1 }\n", gate},
      {"[timing]\nguest_cycle_scale_gate = { addr = 0x800F0002, size = 4, value = 1 }\n", gate},
      {"[timing]\nguest_cycle_scale_gate = { addr = 0x800F0000, size = 3, value = 1 }\n", gate},
      {"[timing]\nguest_cycle_scale_gate = { addr = 0x800F0000, size = 0, value = 1 }\n", gate},
      {"[timing]\nguest_cycle_scale_gate = { addr = 0x00800000, value = 1 }\n", gate},
      {"[timing]\nguest_cycle_scale_gate = { addr = 0x1F801070, value = 1 }\n", gate},
      {nine, "[timing] guest_cycle_scale_gate: at most 8 predicates"},
      {"[timing]\nguest_cycle_scale_gate = { addr = 0x80000000, value = 1, mask = -1 }\n",
       "[timing] guest_cycle_scale_gate: mask must be 0..0xFFFFFFFF"},
      {"[timing]\nguest_cycle_scale_gate = { addr = 0x100000000, value = 1 }\n",
       "[timing] guest_cycle_scale_gate: addr must be 0..0xFFFFFFFF"},
      {"[timing]\nguest_cycle_scale_gate = { addr = 0, value = -2 }\n",
       "[timing] guest_cycle_scale_gate: value must be 0..0xFFFFFFFF"},
      {"[timing]\nguest_cycle_scale_gate = { addr = 0, size = 4294967298, value = 0 }\n",
       "[timing] guest_cycle_scale_gate: size must be 0..0xFFFFFFFF"},
      {"[timing]\nguest_cycle_scale_gate = { addr = 0x80000000 }\n", kTomlError},
      {"[timing]\nguest_cycle_scale_gate = { value = 0 }\n", kTomlError},
      {"[timing]\nguest_cycle_scale_gate = [ 5 ]\n", kTomlError},
      {"[timing]\nguest_cycle_scale_gate = { addr = \"80000000\", value = 0 }\n", kTomlError},
  };
  for (const auto& c : cases) EXPECT_EQ(read_settings(c.toml), c.message) << "for:\n" << c.toml;
  // Counterpart to the first gate case: the same odd address gives no message with size 1, so the
  // refusal there came from alignment and not from the address itself.
  EXPECT_EQ(read_settings("[timing]\nguest_cycle_scale_gate = { addr = 0x800F0001, size = 1, value = 1 }\n"), "");
}

// The exception type tells the faults apart: a missing key gives std::out_of_range, and a negative
// gate number std::runtime_error. 0xFFFFFFFF must pass, since TOML integers are 64-bit and it is
// still positive there.
TEST(ConfigTimingTables, FieldReadersDirectly) {
  const TomlValue t = parse_toml("a = 0\nb = 60\nneg = -1\n");
  EXPECT_EQ(config_read_title_timing_field(t, "b"), 60u);
  EXPECT_THROW(config_read_title_timing_field(t, "missing"), std::out_of_range);
  EXPECT_EQ(config_read_gate_field(parse_toml("m = 0xFFFFFFFF\n"), "m"), 0xFFFFFFFFu);
  EXPECT_THROW(config_read_gate_field(t, "neg"), std::runtime_error);
}
