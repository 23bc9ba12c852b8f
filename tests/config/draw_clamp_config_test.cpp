/*
 * Checks the [[draw_distance.clamp]] entries from TOML text to their effect on registers. The
 * first test feeds good and bad entries to the configuration loader and compares the messages,
 * including which fault is reported when there are several. The second loads two good entries,
 * installs them with config_apply_draw_distance_clamps and calls the interpreter's hook on a
 * hand-made register file. The installed table and its active switch outlive the GameConfig, so
 * the test ends by applying a configuration without clamps, which empties them.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "config/draw_clamp_apply.h"
#include "core/draw_clamp.h"
#include "ws_test_util.h"

namespace {

// reg and max are written without quotes and passed as text, so a case can hold numbers that do
// not fit an int, such as -2147483649. Each call yields a complete array element, so results can
// be joined with + to get several entries.
std::string clamp(const std::string& address, const std::string& expected, const std::string& reg,
                  const std::string& max) {
  return fmt::format("[[draw_distance.clamp]]\naddress = \"{}\"\nexpected = \"{}\"\nreg = {}\nmax = {}\n", address,
                     expected, reg, max);
}

}  // namespace

TEST(DrawClampConfig, EntriesAndMessages) {
  // Words used below: ADDIU $2,$4,16 (rs 4, rt 2); SLL $2,$5,2 (rt 5);
  // SLL with rs 4 only; SUBU $2,$4,$5; MULT $4,$5; LW $2,0($4); SRAV $2,$5,$4.
  const std::string addiu = "24820010", sll = "00051080", sll_rs = "00801080", subu = "00851023",
                    mult = "00850018", lw = "8C820000", srav = "00851007";
  // Builds the refusal for a word that does not read the register, with the address as eight hex
  // digits and the word as the entry spelled it.
  auto reads = [](uint32_t addr, const std::string& word, int reg) {
    return fmt::format("@draw-distance clamp at 0x{:08X}: expected 0x{} must be an ALU instruction that reads reg {}",
                       addr, word, reg);
  };
  // An instruction passes when it is an ALU operation with reg among its sources. ADDIU 24820010
  // has rs 4 and rt 2, so reg 4 passes and reg 2, its destination, does not. A shift by a constant
  // reads rt alone, hence SLL passes for 5 but not for a 4 placed in its unused rs field, while
  // SRAV also reads rs for the shift amount. MULT and LW are refused although they read register
  // 4. Addresses 80020000, 00020000 and A0020000 name the same memory and count as duplicates.
  const WsCase cases[] = {
      {"", ""},
      {"[draw_distance]\n", ""},
      {clamp("80020000", addiu, "4", "100"), ""},
      {clamp("80020000", addiu, "2", "100"), reads(0x80020000, addiu, 2)},  // rt is written, not read
      {clamp("80020000", sll, "5", "100"), ""},
      {clamp("80020000", sll_rs, "4", "100"), reads(0x80020000, sll_rs, 4)},
      {clamp("80020000", "00000000", "1", "100"), reads(0x80020000, "00000000", 1)},  // NOP
      {clamp("80020000", subu, "5", "100"), ""},
      {clamp("80020000", srav, "4", "100"), ""},
      {clamp("80020000", mult, "4", "100"), reads(0x80020000, mult, 4)},
      {clamp("80020000", lw, "4", "100"), reads(0x80020000, lw, 4)},
      {clamp("80020000", "3C040010", "4", "1"), reads(0x80020000, "3C040010", 4)},  // LUI
      // reg and max before the instruction test.
      {clamp("80020000", "00000000", "0", "1"), "@draw-distance clamp at 0x80020000: reg must be 1..31"},
      {clamp("80020000", "00000000", "32", "1"), "@draw-distance clamp at 0x80020000: reg must be 1..31"},
      {clamp("80020000", "00000000", "4", "2147483648"),
       "@draw-distance clamp at 0x80020000: max is not a signed 32-bit value"},
      {clamp("80020000", addiu, "4", "-2147483648"), ""},
      {clamp("80020000", addiu, "4", "-2147483649"),
       "@draw-distance clamp at 0x80020000: max is not a signed 32-bit value"},
      // Alignment before duplicates, duplicates before the value tests.
      {clamp("80020000", addiu, "4", "1") + clamp("80020002", addiu, "0", "1"),
       "@draw-distance clamp address 0x80020002 is not instruction-aligned"},
      {clamp("80020000", addiu, "4", "1") + clamp("00020000", addiu, "0", "1"),
       "@duplicate draw-distance clamp address 0x00020000"},
      {clamp("80020000", addiu, "4", "1") + clamp("A0020000", addiu, "4", "1"),
       "@duplicate draw-distance clamp address 0xA0020000"},
      {clamp("80020000", addiu, "4", "1") + clamp("80020004", addiu, "4", "1"), ""},
      {"[[draw_distance.clamp]]\naddress = \"80020000\"\nexpected = \"24820010\"\nreg = 4\n", kTomlError},
      {"[[draw_distance.clamp]]\naddress = \"80020000\"\nexpected = \"24820010\"\nreg = \"4\"\nmax = 1\n", kTomlError},
      {"[draw_distance]\nclamp = 3\n", kTomlError},
      {"[draw_distance]\nclamp = [1]\n", kTomlError},
      {clamp("q", addiu, "4", "1"),
       "config field 'draw_distance.clamp.address': expected hex string, got 'q' (no hexadecimal digits)"},
      // Read last: a fault in an earlier table wins.
      {clamp("80020002", addiu, "4", "1") + "[widescreen]\nnw_textured_edge_scale = 1\n",
       "@[widescreen] nw_textured_edge_scale must be 0 or in [100, 400]"},
      {clamp("80020002", addiu, "4", "1") + "[video]\nbloom = 9\n", "[video] bloom out of range (0.0..2.0): 9"},
  };
  run_ws_cases(std::begin(cases), std::end(cases));
}

TEST(DrawClampConfig, StartUpInstallsTheSitesForTheInterpreter) {
  const GameConfig c = load_ws_ok(clamp("80020000", "24820010", "4", "1000") +
                                  clamp("A0020008", "00051080", "5", "-7"));
  // Stops here on a wrong count, since the next lines index element 1.
  ASSERT_EQ(c.draw_distance_clamps.size(), 2u);
  EXPECT_EQ(c.draw_distance_clamps[1].address, 0xA0020008u);  // as written
  EXPECT_EQ(c.draw_distance_clamps[1].max, -7);

  EXPECT_EQ(config_apply_draw_distance_clamps(c), 2u);
  EXPECT_TRUE(psx_interp_drawdist_active);
  uint32_t gpr[32] = {};
  // Both registers start above their limits, 5000 against 1000 and 3 against -7, so a matching
  // site has to change them.
  gpr[4] = 5000;
  gpr[5] = 3;
  // The site runs from whichever segment the game uses.
  EXPECT_EQ(psx_interp_drawdist_apply(gpr, 0x00020000, 0x24820010), 1);
  EXPECT_EQ(gpr[4], 1000u);
  EXPECT_EQ(psx_interp_drawdist_apply(gpr, 0x80020008, 0x00051080), 1);
  // The limit is compared as signed: 3 is above -7 and is lowered to it. Compared as unsigned, -7
  // would be 0xFFFFFFF9 and 3 would stay.
  EXPECT_EQ(static_cast<int32_t>(gpr[5]), -7);
  // Another word at the address is not the configured instruction.
  gpr[4] = 5000;
  // A match needs both the address and the instruction word; otherwise the hook returns 0 and
  // leaves the register alone.
  EXPECT_EQ(psx_interp_drawdist_apply(gpr, 0x80020000, 0x24820011), 0);
  EXPECT_EQ(gpr[4], 5000u);

  // A game without clamps clears the table and the switch.
  EXPECT_EQ(config_apply_draw_distance_clamps(load_ws_ok("")), 0u);
  EXPECT_FALSE(psx_interp_drawdist_active);
  EXPECT_EQ(psx_interp_drawdist_apply(gpr, 0x80020000, 0x24820010), 0);
}
