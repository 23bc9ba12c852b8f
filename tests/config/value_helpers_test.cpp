/*
 * Checks small helpers that turn config text and codes into usable values: hex fields, the project
 * root, resolved paths, executable names, pad mode names and the registers an instruction reads.
 * The project root tests build folder trees with marker files in a TempDir and compare the folder
 * found; the others pass literal inputs and compare results or error texts. The tests are
 * independent of each other, but one changes the working directory of the process and has to put
 * it back.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "config/config_values.h"
#include "config_test_util.h"

namespace fs = std::filesystem;

TEST(ConfigHexField, ConvertsLikeA32BitStrtoul) {
  struct Case {
    const char* text;
    uint32_t value;
  };
  // Reading skips leading white space, takes an optional sign and 0x, and stops at the first
  // character that is no hex digit: "1F00zz" gives 0x1F00. With a minus, "-0x10" gives 2^32 - 16,
  // which is 0xFFFFFFF0.
  const Case cases[] = {
      {"0x80010000", 0x80010000u},
      {"80010000", 0x80010000u},
      {"  0X80010000", 0x80010000u},
      {"80010000 # load address", 0x80010000u},
      {"1F00zz", 0x1F00u},
      {"-1", 0xFFFFFFFFu},  // minus negates modulo 2^32
      {"-0x10", 0xFFFFFFF0u},
      {"+ff", 0xFFu},
      {"\t\n7", 7u},
      {"FFFFFFFF", 0xFFFFFFFFu},
      {"0000000080010000", 0x80010000u},  // leading zeros do not overflow
      {"0x", 0u},                          // the "0" is the number, "x" trails
      {"0xg", 0u},
      {"abcdef", 0xABCDEFu},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(config_read_hex_field(c.text, "program.load_address"), c.value) << c.text;
  }
}

TEST(ConfigHexField, RefusesTextsWithoutDigitsOrBeyond32BitsNamingTheField) {
  struct Case {
    const char* text;
    const char* why;
  };
  // The size is judged before the sign is applied: "-100000000" is 2^32 negated, which would wrap
  // to 0 if it were accepted. In "x10" the x comes before any digit, so nothing is read.
  const Case cases[] = {
      {"", "no hexadecimal digits"},
      {"ZZ", "no hexadecimal digits"},
      {"  -", "no hexadecimal digits"},
      {"x10", "no hexadecimal digits"},
      {"100000000", "value does not fit in 32 bits"},
      {"-100000000", "value does not fit in 32 bits"},
      {"0xFFFFFFFFF", "value does not fit in 32 bits"},
  };
  for (const Case& c : cases) {
    try {
      config_read_hex_field(c.text, "bios_vectors.ram_addr");
      // Reached only when nothing was thrown; without it an accepted text would pass unnoticed.
      ADD_FAILURE() << "accepted '" << c.text << "'";
    } catch (const std::runtime_error& e) {
      // Compares the whole message, which quotes the input unchanged, including leading spaces,
      // and ends with the reason.
      EXPECT_EQ(std::string(e.what()), std::string("config field 'bios_vectors.ram_addr': expected hex string, got '") +
                                           c.text + "' (" + c.why + ")");
    }
  }
}

// Each block uses its own subtree of one TempDir, so that its markers cannot affect the other
// searches.
TEST(ConfigProjectRoot, LicenceFolderMarkersAndTheEightFolderWalk) {
  TempDir tmp;
  const fs::path base = tmp.path();
  // A shipped game folder: its licence marker wins over a .git further up.
  tmp.write("shipped/.git/HEAD", "ref");
  tmp.write("shipped/game/licenses/tarnwheel-LICENSE", "text");
  const fs::path shipped = tmp.write("shipped/game/game.toml", "");
  EXPECT_EQ(config_find_project_root(shipped), base / "shipped/game");

  // Three folders below a CMakeLists.txt, nothing on the way.
  tmp.write("src/CMakeLists.txt", "");
  const fs::path deep = tmp.write("src/a/b/c/game.toml", "");
  EXPECT_EQ(config_find_project_root(deep), base / "src");

  // Each marker kind counts, a folder named like one too.
  tmp.write("m1/.gitignore", "");
  fs::create_directories(base / "m2/CMakeLists.txt");
  EXPECT_EQ(config_find_project_root(tmp.write("m1/x/game.toml", "")), base / "m1");
  EXPECT_EQ(config_find_project_root(tmp.write("m2/x/game.toml", "")), base / "m2");

  // Seven folders up is still found; eight up is beyond the walk, and the
  // file's own folder is the root.
  tmp.write("far/.git", "");
  const fs::path seven = tmp.write("far/1/2/3/4/5/6/7/game.toml", "");
  EXPECT_EQ(config_find_project_root(seven), base / "far");
  // The walk looks at eight folders, counting the file's own. Here these are 8 down to 1, so
  // far/.git would be the ninth; in the case above, far itself was the eighth.
  const fs::path nine = tmp.write("far/1/2/3/4/5/6/7/8/game.toml", "");
  EXPECT_EQ(config_find_project_root(nine), base / "far/1/2/3/4/5/6/7/8");

  // The licence marker counts only in the file's own folder, not on the walk.
  tmp.write("outer/.git", "");
  tmp.write("outer/lic/licenses/tarnwheel-LICENSE", "text");
  // The search starts in sub and passes outer/lic, whose licence file is ignored there, before it
  // stops at the .git in outer.
  EXPECT_EQ(config_find_project_root(tmp.write("outer/lic/sub/game.toml", "")), base / "outer");
}

TEST(ConfigProjectRoot, RelativeFileIsMadeAbsoluteFirst) {
  TempDir tmp;
  tmp.write("proj/CMakeLists.txt", "");
  tmp.write("proj/cfg/game.toml", "");
  // The working directory belongs to the whole process, so it is restored before the result is
  // compared.
  const fs::path old = fs::current_path();
  fs::current_path(tmp.path() / "proj/cfg");
  // A bare file name has no parent folders to climb. It must first be joined to the working
  // directory; cfg holds no marker, so the search then reaches proj.
  const fs::path root = config_find_project_root("game.toml");
  fs::current_path(old);
  EXPECT_EQ(root, tmp.path() / "proj");
}

TEST(ConfigResolvePath, AbsoluteKeptRelativeJoinedAndMadeAbsolute) {
  EXPECT_EQ(config_resolve_path("/proj", "/abs/file.glsl"), fs::path("/abs/file.glsl"));
  EXPECT_EQ(config_resolve_path("/proj", "shaders/crt.glsl"), fs::path("/proj/shaders/crt.glsl"));
  // Joining an empty path with std::filesystem would give "/proj/", which is not equal to "/proj",
  // so the empty case must return the root without a trailing slash.
  EXPECT_EQ(config_resolve_path("/proj", ""), fs::path("/proj"));
  EXPECT_EQ(config_resolve_path("rel", "cards"), fs::current_path() / "rel/cards");
}

// The suffix matches in any letter case and needs its dot, so "bin" stays. One suffix is removed
// at most: "a.exe.bin" becomes "a.exe". A trailing space hides the suffix.
TEST(ConfigExeName, OneTrailingBinOrExeSuffixRemoved) {
  const std::pair<const char*, const char*> cases[] = {
      {"GAME.BIN", "GAME"}, {"game.EXE", "game"},   {"game.exe", "game"},     {".exe", ""},
      {"abc", "abc"},       {"a.exe.bin", "a.exe"}, {"game.exe ", "game.exe "}, {"game.iso", "game.iso"},
      {"", ""},             {"bin", "bin"},          {"SLUS_000.01", "SLUS_000.01"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(config_exe_name_normalize(in), out) << in;
}

TEST(ConfigPadModeName, DigitalOnlyForCodeTwo) {
  EXPECT_STREQ(config_pad_mode_name(2), "digital");
  EXPECT_STREQ(config_pad_mode_name(1), "analog");
  EXPECT_STREQ(config_pad_mode_name(0), "analog");
  EXPECT_STREQ(config_pad_mode_name(0xFFFFFFFFu), "analog");
}

// Builds instruction words from their fields and asks whether a given register is a source
// operand. For example, i_type(9, 4, 2) is 0x24821234: register 4 is read and register 2 is
// written.
TEST(ConfigInsnReadsReg, SourceOperandsOfAluForms) {
  // Encoders of R3000 words.
  auto i_type = [](uint32_t op, uint32_t rs, uint32_t rt) { return (op << 26) | (rs << 21) | (rt << 16) | 0x1234u; };
  // The opcode bits stay 0, and the shift amount is fixed at 3 because no case depends on it.
  // r_type(7, 8, 9, 33) gives 0x00E848E1.
  auto r_type = [](uint32_t rs, uint32_t rt, uint32_t rd, uint32_t funct) {
    return (rs << 21) | (rt << 16) | (rd << 11) | (3u << 6) | funct;
  };
  struct Case {
    uint32_t insn;
    uint32_t reg;
    bool reads;
    const char* what;
  };
  // False does not mean that an instruction leaves the register alone. Loads, branches, JR and
  // MULT do read registers on this processor but are outside the ALU forms reported here, so
  // callers must handle them separately. Distinct numbers 7, 8 and 9 show which field was matched.
  const Case cases[] = {
      {i_type(9, 4, 2), 4, true, "ADDIU rs"},
      {i_type(9, 4, 2), 2, false, "ADDIU rt is the destination"},
      {i_type(9, 0, 2), 0, false, "register 0 is never reported"},
      {i_type(8, 5, 2), 5, true, "ADDI"},
      {i_type(14, 6, 2), 6, true, "XORI"},
      {i_type(15, 4, 4), 4, false, "LUI"},
      {i_type(35, 4, 2), 4, false, "LW"},
      {i_type(4, 4, 5), 4, false, "BEQ"},
      {r_type(7, 8, 9, 0), 8, true, "SLL reads rt"},
      {r_type(7, 8, 9, 0), 7, false, "SLL ignores rs"},
      {r_type(7, 8, 9, 3), 8, true, "SRA"},
      {r_type(7, 8, 9, 4), 7, true, "SLLV reads rs"},
      {r_type(7, 8, 9, 7), 8, true, "SRAV reads rt"},
      {r_type(7, 8, 9, 33), 7, true, "ADDU rs"},
      {r_type(7, 8, 9, 39), 8, true, "NOR rt"},
      {r_type(7, 8, 9, 33), 9, false, "ADDU rd is the destination"},
      {r_type(7, 8, 9, 42), 8, true, "SLT"},
      {r_type(7, 8, 9, 43), 7, true, "SLTU"},
      {r_type(7, 8, 9, 40), 7, false, "function 40"},
      {r_type(7, 8, 9, 8), 7, false, "JR"},
      {r_type(7, 8, 9, 24), 7, false, "MULT"},
      {r_type(7, 8, 9, 16), 7, false, "MFHI"},
      {r_type(7, 8, 9, 33), 32, false, "register beyond 31"},
  };
  for (const Case& c : cases) EXPECT_EQ(config_insn_reads_reg(c.insn, c.reg), c.reads) << c.what;
}
