/*
 * Loads TOML profile texts through config_load_program_profile and checks either the complete
 * failure text or the fields of the resulting ProgramProfile. Each test owns a Project, whose
 * toml() gives the path of the profile to load and whose root() anchors the expected paths.
 * load_profile turns a load into one string that is empty on success, so a single comparison
 * covers accepted and refused texts alike. The tests go from messages, through a record with most
 * keys set, to the values used when optional keys are absent.
 */
#include <gtest/gtest.h>

#include "config/program_profile.h"
#include "game_toml_test_util.h"

namespace fs = std::filesystem;

namespace {

// The text ends with [program] still open, so keys appended straight after it, such as id or
// entry_pc, still belong to that table. Addresses and sizes are hex text without a prefix: "80000"
// is expected as 0x80000, not eighty thousand.
const std::string kProgram =
    "[program]\nname = \"BIOS\"\nrom = \"bios/SCPH.BIN\"\nload_address = \"BFC00000\"\ntext_size = \"80000\"\n";
// This also ends with its table open, which is how the case that appends "bios_aliases = 3" puts a
// plain value where an array of tables belongs in [recompiler].
const std::string kRecompiler = "[recompiler]\nseeds = \"seeds/bios.txt\"\n";

// Returns the failure text, or an empty string when the profile loads. Leave out at null when only
// the message matters.
std::string load_profile(const fs::path& file, ProgramProfile* out = nullptr) {
  return run_reader<ProgramProfile>(config_load_program_profile, file, out);
}

}  // namespace

TEST(ProgramProfile, Messages) {
  Project p;
  const fs::path file = p.root() / "game/game.toml";
  const std::string at = file.string() + ": ";
  // The same text is expected for a [runtime] table and for a plain "runtime = 1", so the presence
  // of the key counts, not its type. The second case also has no [program], which fixes the order:
  // this check comes before the one for a missing program block.
  const std::string runtime_msg =
      at +
      "a BIOS profile has no [runtime] block \u2014 it describes an image, not a preference. Runtime options belong in "
      "game.toml / settings.toml. (The BIOS-dependent HLE gating is expressed by [recompiler.runtime_exports]: "
      "shell_entry_phys enables the boot-skip, deliver_event_ret enables the kernel-call HLE tier.)";
  // The table stays open so that a case can append its own resume line. The message prints the
  // address as eight upper-case digits, so "a000" comes back as 0x0000A000.
  const std::string slot = "[[recompiler.install_slots]]\nram_addr = \"a000\"\n";
  // Holds every required key of a copy entry except dispatch_key, which the cases add or leave
  // out.
  const std::string copy =
      "[[recompiler.address_model.copy]]\nname = \"kern\"\nrom_lo = \"0\"\nrom_hi = \"1\"\nram_lo = \"2\"\n"
      "runtime_base = \"3\"\n";
  struct Case {
    std::string text;
    std::string want;
  };
  // A missing rom and exe pair has its own message, while a missing name or load_address surfaces
  // as a library error. The dispatch_key and resume words are matched by case, so "RAM" and "JALR"
  // are refused, but the hex digits of normalize_mask may be lower case and carry 0x. table_count
  // must be an integer, so the text "3" fails.
  const Case cases[] = {
      {kProgram + kRecompiler, ""},
      {kProgram + kRecompiler + "[runtime]\n", runtime_msg},
      {"runtime = 1\n" + kRecompiler, runtime_msg},
      {kRecompiler, at + "missing [program] (or [game]) block"},
      {"[program]\nname = \"x\"\nload_address = \"0\"\ntext_size = \"0\"\n" + kRecompiler,
       at + "[program] missing 'rom' or 'exe' field"},
      {"[program]\nrom = \"a\"\nload_address = \"0\"\ntext_size = \"0\"\n" + kRecompiler, kTomlError},
      {"[program]\nname = \"x\"\nrom = \"a\"\ntext_size = \"0\"\n" + kRecompiler, kTomlError},
      {"[program]\nname = \"x\"\nrom = \"a\"\nload_address = \"q\"\ntext_size = \"0\"\n" + kRecompiler,
       "config field 'program.load_address': expected hex string, got 'q' (no hexadecimal digits)"},
      {kProgram, at + "missing [recompiler] block"},
      {kProgram + "[recompiler]\n", at + "[recompiler] missing 'seeds' field"},
      {kProgram + kRecompiler + "[recompiler.address_model]\nnormalize_mask = \"0x1fffffff\"\n", ""},
      {kProgram + kRecompiler + "[recompiler.address_model]\nnormalize_mask = \"0FFFFFFF\"\n",
       at + "address_model.normalize_mask must be 0x1FFFFFFF"},
      {kProgram + kRecompiler + copy + "dispatch_key = \"RAM\"\n",
       at + "address_model.copy 'kern': dispatch_key must be \"ram\" or \"rom\", got 'RAM'"},
      {kProgram + kRecompiler + copy, kTomlError},  // dispatch_key is required
      {kProgram + kRecompiler + slot + "resume = \"JALR\"\n",
       at + "install_slots 0x0000A000: resume must be \"jalr\", \"fallthrough\" or \"none\", got 'JALR'"},
      {kProgram + kRecompiler +
           "[[recompiler.bios_vectors]]\nram_addr = \"a0\"\nindex_reg = 9\ntable_rom_addr = \"0\"\n"
           "table_count = \"3\"\n",
       kTomlError},
      {kProgram + kRecompiler + "bios_aliases = 3\n", kTomlError},
  };
  // The prefix in at was built once from game/game.toml, so the expected messages hold only while
  // p.toml() keeps returning that same path for each text.
  for (const Case& c : cases) EXPECT_EQ(load_profile(p.toml(c.text)), c.want) << c.text;
  EXPECT_EQ(load_profile(p.root() / "none.toml"), "config file not found: " + (p.root() / "none.toml").string());
}

// Sets competing and optional keys together, so precedence, path resolution and per-entry defaults
// are checked on one record.
TEST(ProgramProfile, FullRecord) {
  Project p;
  const fs::path image = p.write("bios/scph.bin", "rom");
  ProgramProfile r;
  // The assertion stops the test on a failed load, because the field checks below would otherwise
  // report on a record that was not filled.
  ASSERT_EQ(load_profile(p.toml("[game]\nname = \"ignored\"\n" + kProgram + "id = \"scph1001\"\n"
                                "exe = \"other.exe\"\nentry_pc = \"BFC00100\"\n"
                                "[program.image]\nsha256 = \"ABC\"\nredistributable = true\n"
                                "[recompiler]\nseeds = \"seeds/bios.txt\"\nout_dir = \"out\"\nstrict = false\n"
                                "[[recompiler.bios_vectors]]\nram_addr = \"a0\"\nindex_reg = 9\n"
                                "table_rom_addr = \"BFC10000\"\ntable_count = -1\n"
                                "[[recompiler.bios_vectors]]\nram_addr = \"b0\"\nindex_reg = 9\n"
                                "table_rom_addr = \"BFC10400\"\ntable_count = 96\ntable_ram_addr = \"874\"\n"
                                "[[recompiler.bios_aliases]]\nram_addr = \"c0\"\ntarget_key = \"BFC0D000\"\n"
                                "[[recompiler.address_model.copy]]\nname = \"kern\"\nrom_lo = \"BFC10000\"\n"
                                "rom_hi = \"BFC20000\"\nram_lo = \"500\"\nruntime_base = \"80000500\"\n"
                                "dispatch_key = \"ram\"\nkernel_bless = true\n"
                                "[[recompiler.install_slots]]\nram_addr = \"a000\"\n"
                                "[[recompiler.install_slots]]\nram_addr = \"b000\"\nlen = \"20\"\n"
                                "resume = \"fallthrough\"\n"
                                "[recompiler.runtime_exports]\nshell_entry_phys = \"30000\"\n"
                                "deliver_event_ret = \"BFC0A000\"\n"),
                         &r),
            "");
  EXPECT_EQ(r.config_path, p.root() / "game/game.toml");
  // The profile sits in game/, yet the project root is the folder above it, and the relative seeds
  // and out_dir paths below resolve against that root.
  EXPECT_EQ(r.project_root, p.root());
  EXPECT_EQ(r.name, "BIOS");  // [program] wins over [game]
  EXPECT_EQ(r.id, "scph1001");
  // rom wins over exe; there is no bios/SCPH.BIN, but the finder takes the
  // case variant in its folder.
  EXPECT_EQ(r.exe_path, image);
  EXPECT_EQ(r.load_address, 0xBFC00000u);
  EXPECT_EQ(r.entry_pc, 0xBFC00100u);
  EXPECT_EQ(r.text_size, 0x80000u);
  // The digest text is stored as written, without a change of case or a length check: three
  // letters are accepted here.
  EXPECT_EQ(r.sha256, "ABC");
  EXPECT_TRUE(r.redistributable);
  EXPECT_EQ(r.seeds_path, p.root() / "seeds/bios.txt");
  EXPECT_EQ(r.out_dir, p.root() / "out");
  EXPECT_FALSE(r.strict);
  // The stem follows the spelling in the profile, "SCPH", and not the file that was found,
  // scph.bin.
  EXPECT_EQ(r.out_stem, "SCPH");
  // Sizes are asserted before indexing, so a short list ends the test instead of reading past its
  // end.
  ASSERT_EQ(r.bios_vectors.size(), 2u);
  EXPECT_EQ(r.bios_vectors[0].ram_addr, 0xA0u);
  // The count is signed and -1 is stored unchanged. The same entry leaves out table_ram_addr,
  // which then reads as 0.
  EXPECT_EQ(r.bios_vectors[0].table_count, -1);
  EXPECT_EQ(r.bios_vectors[0].table_ram_addr, 0u);
  EXPECT_EQ(r.bios_vectors[1].table_rom_addr, 0xBFC10400u);
  EXPECT_EQ(r.bios_vectors[1].table_count, 96);
  EXPECT_EQ(r.bios_vectors[1].table_ram_addr, 0x874u);
  EXPECT_EQ(r.bios_vectors[1].index_reg, 9);
  ASSERT_EQ(r.bios_aliases.size(), 1u);
  EXPECT_EQ(r.bios_aliases[0].target_key, 0xBFC0D000u);
  ASSERT_EQ(r.copies.size(), 1u);
  EXPECT_EQ(r.copies[0].name, "kern");
  EXPECT_EQ(r.copies[0].rom_hi, 0xBFC20000u);
  EXPECT_EQ(r.copies[0].runtime_base, 0x80000500u);
  EXPECT_TRUE(r.copies[0].dispatch_from_ram);
  EXPECT_TRUE(r.copies[0].kernel_bless);
  ASSERT_EQ(r.install_slots.size(), 2u);
  // The first slot gives neither len nor resume and gets 0x10 and jalr. The second gives "20",
  // which is hex text and so becomes 0x20, or 32.
  EXPECT_EQ(r.install_slots[0].len, 0x10u);
  EXPECT_EQ(r.install_slots[0].resume, InstallResume::jalr);
  EXPECT_EQ(r.install_slots[1].len, 0x20u);
  EXPECT_EQ(r.install_slots[1].resume, InstallResume::fallthrough);
  EXPECT_EQ(r.shell_entry_phys, 0x30000u);
  EXPECT_EQ(r.deliver_event_ret, 0xBFC0A000u);
}

// Uses [game] in place of [program] and leaves out every optional key, so the checks after the
// load pin the defaults as well as the path and stem rules.
TEST(ProgramProfile, DefaultsAndExecutableNames) {
  Project p;
  const fs::path in_bios = p.write("bios/Dump.Bin", "rom");
  struct Case {
    std::string keys;  // rom/exe lines of [program]
    fs::path exe;
    std::string stem;
  };
  // Only the dump.bin case has a file on disk; the others expect the project root joined with the
  // given text. In the last one the TOML text decodes to sub\Named: the path keeps the backslash,
  // but the stem is cut after it and gives "Named".
  const Case cases[] = {
      {"exe = \"build/game.exe\"\n", p.root() / "build/game.exe", "game"},
      {"rom = \"SCPH.BIN\"\n", p.root() / "SCPH.BIN", "SCPH"},
      {"rom = \"dump.bin\"\n", in_bios, "dump"},  // found in the bios folder, any case
      {"rom = \"sub\\\\Named\"\n", p.root() / "sub\\Named", "Named"},
  };
  for (const Case& c : cases) {
    // A fresh record for each case keeps one load from hiding a default that the next one fails to
    // set.
    ProgramProfile r;
    ASSERT_EQ(load_profile(p.toml("[game]\nname = \"G\"\n" + c.keys + "load_address = \"80010000\"\n"
                                  "text_size = \"1000\"\n" + kRecompiler),
                           &r),
              "")
        << c.keys;
    EXPECT_EQ(r.name, "G");
    EXPECT_EQ(r.exe_path, c.exe) << c.keys;
    EXPECT_EQ(r.out_stem, c.stem) << c.keys;
    // With no entry_pc key the entry point takes the load address, 0x80010000.
    EXPECT_EQ(r.entry_pc, 0x80010000u);
    EXPECT_EQ(r.out_dir, p.root() / "generated");
    EXPECT_TRUE(r.strict);
    EXPECT_TRUE(r.sha256.empty());
    EXPECT_FALSE(r.redistributable);
    EXPECT_TRUE(r.bios_vectors.empty() && r.copies.empty() && r.install_slots.empty());
    EXPECT_EQ(r.shell_entry_phys, 0u);
  }
}
