/*
 * Loads small generated projects through the complete game.toml reader and compares either the
 * GameConfig or the error text. The TOML is put together from kGame, kRecompiler and the fragment
 * under test, with kMinimal as the smallest text that loads. load_game gives an empty string on
 * success, and otherwise the reader's message or kTomlError. Most rules are rows in a table of
 * cases, each row written to the project's game.toml and loaded on its own. Between them the tests
 * hold the order in which tables are read, the defaults of absent keys and the folder that
 * relative paths start from.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <unistd.h>

#include "game_toml_test_util.h"

namespace fs = std::filesystem;

namespace {

// [game] with the whole load layout, so no executable is needed.
const std::string kGame =
    "[game]\nname = \"Demo\"\nexe = \"game.exe\"\nload_address = \"80010000\"\nentry_pc = \"80010000\"\n"
    "text_size = \"1000\"\nstack_base = \"801FFFF0\"\n";
// This leaves the [recompiler] table open. Text added after it without a header of its own, such
// as a hot_funcs line, becomes a [recompiler] key.
const std::string kRecompiler = "[recompiler]\nseeds = \"seeds.txt\"\n";
const std::string kMinimal = kGame + kRecompiler;

}  // namespace

TEST(GameToml, FrameMessagesAndTheEarliestErrorWins) {
  // Several rows hold two faults at once. The message that comes out shows which table the loader
  // reads first, so moving a step in the loader can change a result here even when both checks
  // still work.
  Project p;
  fs::create_directories(p.root() / "game/folder.toml");
  const fs::path missing = p.root() / "game/none.toml";
  const fs::path folder = p.root() / "game/folder.toml";
  const fs::path broken = p.write("game/broken.toml", kGame + "[netplay\n");
  // A named pipe is refused without waiting for a writer; a file above
  // 16 MiB is not read (sparse, so the test writes nothing).
  const fs::path pipe = p.root() / "game/pipe.toml";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const fs::path huge = p.write("game/huge.toml", "");
  // The size is 16777217 bytes, one more than 16 MiB, so this is the smallest file that the limit
  // must refuse.
  fs::resize_file(huge, (16u << 20) + 1);
  // 20 KB of nested arrays: a parse error, not a stack overflow.
  const fs::path deep = p.write("game/deep.toml", kGame + "x = " + std::string(10000, '[') + std::string(10000, ']'));
  const fs::path toml = p.root() / "game/game.toml";
  // Only some messages begin with the file's path. The rows add this prefix where the loader does,
  // so they also record which checks name the file and which name just the field.
  const std::string at = toml.string() + ": ";
  struct Case {
    std::string text;  // written to game/game.toml unless the path below is used
    fs::path path;
    std::string want;  // exact message; a prefix when it ends with ": "
  };
  // Two rows show the method. The bad viewport "h" is reported although [recompiler] is missing,
  // so [netplay] is checked first. The bad data_shards entry "q" is reported although the site "1"
  // is not aligned, so that list is read before the instruction sites.
  const Case cases[] = {
      {"", missing, "game config not found: " + missing.string()},
      {"", folder, "cannot read game config " + folder.string() + ": "},
      {"", broken, "TOML syntax error in " + broken.string() + ": "},
      {"", pipe, "cannot read game config " + pipe.string() + ": is a named pipe"},
      {"", huge, "cannot read game config " + huge.string() + ": is larger than 16 MiB"},
      {"", deep, "TOML syntax error in " + deep.string() + ": "},
      {"", {}, at + "missing [game] (or [program]) block"},
      {"[game]\nexe = \"a.exe\"\n" + kRecompiler, {}, kTomlError},  // no name
      {"[game]\nname = \"x\"\n" + kRecompiler, {}, at + "[game] missing 'exe' or 'rom' field"},
      {"game = 3\n" + kRecompiler, {}, kTomlError},
      {kGame, {}, at + "missing [recompiler] block"},
      {kGame + "[recompiler]\nstrict = false\n", {}, at + "[recompiler] missing 'seeds' field"},
      // [game] is read before [recompiler]: its fault is the one reported.
      {"[game]\nname = \"x\"\n", {}, at + "[game] missing 'exe' or 'rom' field"},
      // [netplay] before [recompiler], [recompiler] before the function lists
      // and the VSync query, those before the run-time tables.
      {kGame + "[netplay]\nlocal_viewport = \"h\"\n", {},
       "[netplay] local_viewport must be \"vertical_split\", got 'h'"},
      {kGame + "[recompiler]\nseeds = \"s\"\ndiscovery = \"x\"\nhot_funcs = [\"zz\"]\n", {},
       at + "[recompiler].discovery must be 'whole-image' or 'reachable'"},
      {kGame + "[data_shards]\nfuncs = [\"q\"]\n[recompiler]\nseeds = \"s\"\nmod_instruction_sites = [\"1\"]\n", {},
       "config field 'data_shards.funcs': expected hex string, got 'q' (no hexadecimal digits)"},
      {kMinimal + "hot_funcs = [\"q\"]\n[load_accel.vsync_query]\nfunc = \"1\"\n", {},
       "config field 'recompiler.hot_funcs': expected hex string, got 'q' (no hexadecimal digits)"},
      {kMinimal + "[load_accel.vsync_query]\nfunc = \"1\"\n[video]\nbloom = 9\n", {},
       at + "[load_accel.vsync_query] func, counter_addr, gpustat_ptr_addr, timer1_ptr_addr, and timer1_cache_addr "
            "must be set together"},
      {kMinimal + "[video]\nbloom = 9\n", {}, "[video] bloom out of range (0.0..2.0): 9"},
      {kMinimal + "[video]\noffer_vulkan = 1\n", {}, kTomlError},
  };
  for (const Case& c : cases) {
    // A row with its own path uses a file prepared above; the others overwrite the same game.toml.
    const fs::path file = c.path.empty() ? p.toml(c.text) : c.path;
    const std::string got = load_game(file);
    // The length test has to come first: for a text shorter than two characters size() - 2 would
    // wrap around, and compare would throw. kTomlError is left out so that it is compared as a
    // whole, whatever it ends with.
    if (c.want.size() > 2 && c.want.compare(c.want.size() - 2, 2, ": ") == 0 && c.want != kTomlError) {
      EXPECT_EQ(got.rfind(c.want, 0), 0u) << got;
      // The end of these messages comes from the parser or the system, so the test asks only that
      // something follows the prefix.
      EXPECT_GT(got.size(), c.want.size()) << "a description follows: " << got;
    } else {
      EXPECT_EQ(got, c.want) << "for:\n" << c.text;
    }
  }
}

TEST(GameToml, UnreadableFileIsReportedNotParsed) {
  // The superuser can open a file whatever its mode, so the refusal could not be provoked under
  // that account.
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  Project p;
  const fs::path file = p.toml(kMinimal);
  fs::permissions(file, fs::perms::none);
  const std::string got = load_game(file);
  // The permissions come back before the comparison, so the file is readable again whatever the
  // outcome.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(got, "cannot read game config " + file.string() + ": Permission denied");
}

TEST(GameToml, RelativePathIsMadeAbsoluteFirst) {
  Project p;
  p.toml(kMinimal);
  const fs::path old = fs::current_path();
  fs::current_path(p.root() / "game");
  GameConfig c;
  // Both loads run while the working directory is the game folder, and it is put back before the
  // first check, so that no failing assertion can leave the process there.
  const std::string ok = load_game("game.toml", &c);
  const std::string missing = load_game("other.toml");
  fs::current_path(old);
  EXPECT_EQ(ok, "");
  EXPECT_EQ(c.config_path, p.root() / "game/game.toml");
  EXPECT_EQ(c.project_root, p.root());
  EXPECT_EQ(missing, "game config not found: " + (p.root() / "game/other.toml").string());
}

TEST(GameToml, MinimalFileGivesTheDefaults) {
  Project p;
  GameConfig c;
  ASSERT_EQ(load_game(p.toml(kMinimal), &c), "");
  EXPECT_EQ(c.name, "Demo");
  EXPECT_EQ(c.players, 1u);
  // The file lies in the game folder, but the paths start one level higher, at the project root.
  // That holds for exe, seeds and the default output folder.
  EXPECT_EQ(c.exe_path, p.root() / "game.exe");
  EXPECT_EQ(c.seeds_path, p.root() / "seeds.txt");
  EXPECT_EQ(c.out_dir, p.root() / "generated");
  EXPECT_TRUE(c.bios_thunks_path.empty());
  EXPECT_TRUE(c.strict);
  EXPECT_EQ(c.discovery, "whole-image");
  // The stem comes from the executable, "game.exe" without its extension, and not from the name
  // "Demo".
  EXPECT_EQ(c.out_stem, "game");
  EXPECT_FALSE(c.has_disc_crc);
  EXPECT_FALSE(c.has_required_leadout_lba);
  EXPECT_TRUE(c.local_viewport.empty());
  EXPECT_EQ(c.vsync_query_func, 0u);
  EXPECT_FALSE(c.offer_vulkan);
  EXPECT_EQ(c.runtime.language, "en");  // the run-time settings are read too
}

// Load layout: keys win over the executable's header; absent keys take the
// header, and without a loadable executable the documented fallbacks.
TEST(GameToml, LoadLayoutFromKeysOrTheExecutableHeader) {
  Project p;
  // The arguments are the entry, the load address, the code size and the header words at 0x30 and
  // 0x38. The code size 0x1234 is not a whole number of 4 KiB pages and must come out as 0x2000.
  // The word at 0x30 is set and the one at 0x38 is zero, so a loader that took the stack from the
  // wrong word would give 0x801FFF00.
  p.write("good.exe", make_psx_exe(0x80010100, 0x80010000, 0x1234, 0x801FFF00, 0));
  p.write("stack.exe", make_psx_exe(0x80020000, 0x80020000, 0x2000, 0, 0x801FF000));
  // The text starts with the right signature but ends long before a complete header. Such a file
  // counts as having no header: the keys can still supply the layout, and only a missing key turns
  // it into an error.
  p.write("bad.exe", "PS-X EXE but far too short");
  fs::create_directories(p.root() / "folder.exe");
  ASSERT_EQ(::mkfifo((p.root() / "pipe.exe").c_str(), 0600), 0);
  // These two messages carry the plain word "game.toml" and not the full path, so they are written
  // out in full here.
  const std::string no_load = "game.toml: missing 'load_address' in [game] and could not auto-detect from EXE header";
  const std::string no_size = "game.toml: missing 'text_size' in [game] and could not auto-detect from EXE header";
  struct Case {
    std::string keys;  // [game] lines after name
    std::string want;
    uint32_t load, entry, size, stack;
  };
  // Without a header the entry falls back to the load address and the stack to 0x801FFFF0, but
  // load_address and text_size have no fallback. A size given as a key is taken as written: 0x800
  // and even 3 are not rounded to pages. When both exe and rom are present, exe is used.
  const Case cases[] = {
      {"exe = \"good.exe\"\n", "", 0x80010000, 0x80010100, 0x2000, 0x801FFFF0},  // size rounded, 0x30 ignored
      {"exe = \"stack.exe\"\n", "", 0x80020000, 0x80020000, 0x2000, 0x801FF000},  // 0x2000 stays; word 0x38
      {"exe = \"good.exe\"\nentry_pc = \"80030000\"\n", "", 0x80010000, 0x80030000, 0x2000, 0x801FFFF0},
      {"exe = \"missing.exe\"\nload_address = \"80040000\"\ntext_size = \"800\"\n", "", 0x80040000, 0x80040000,
       0x800, 0x801FFFF0},
      {"exe = \"bad.exe\"\nload_address = \"80040000\"\ntext_size = \"800\"\n", "", 0x80040000, 0x80040000, 0x800,
       0x801FFFF0},
      {"exe = \"missing.exe\"\nload_address = \"1\"\nentry_pc = \"2\"\ntext_size = \"3\"\nstack_base = \"4\"\n", "",
       1, 2, 3, 4},
      {"exe = \"missing.exe\"\ntext_size = \"800\"\n", no_load, 0, 0, 0, 0},
      {"exe = \"folder.exe\"\ntext_size = \"800\"\n", no_load, 0, 0, 0, 0},
      {"exe = \"pipe.exe\"\ntext_size = \"800\"\n", no_load, 0, 0, 0, 0},  // never waits for a writer
      {"exe = \"bad.exe\"\nload_address = \"80040000\"\n", no_size, 0, 0, 0, 0},
      {"rom = \"good.exe\"\n", "", 0x80010000, 0x80010100, 0x2000, 0x801FFFF0},
      {"exe = \"good.exe\"\nrom = \"missing.exe\"\n", "", 0x80010000, 0x80010100, 0x2000, 0x801FFFF0},
      {"exe = \"good.exe\"\nload_address = \"xyz\"\n", "config field 'game.load_address': expected hex string, got 'xyz' "
                                                        "(no hexadecimal digits)", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    GameConfig g;
    const std::string text = "[game]\nname = \"D\"\n" + c.keys + kRecompiler;
    // The ASSERT ends the test on a wrong result, because the field checks below mean something
    // only after the expected outcome.
    ASSERT_EQ(load_game(p.toml(text), &g), c.want) << text;
    // A row that expects a refusal has no layout to compare.
    if (!c.want.empty()) continue;
    EXPECT_EQ(g.load_address, c.load) << text;
    EXPECT_EQ(g.entry_pc, c.entry) << text;
    EXPECT_EQ(g.text_size, c.size) << text;
    EXPECT_EQ(g.stack_base, c.stack) << text;
  }
}

TEST(GameToml, IdentityAndDiscKeys) {
  Project p;
  // An absolute path has to be kept as it is, not joined to the project root.
  const fs::path abs_disc = p.root() / "elsewhere/abs.cue";
  GameConfig g;
  // This file offers several choices at once: discs beside disc, and [game] beside [program]. The
  // checks below show that discs and [game] win and that the other two leave no mark.
  ASSERT_EQ(load_game(p.toml("[game]\nname = \"Demo\"\nid = \"SLUS-00001\"\nregion = \"NTSC-U\"\nplayers = 3\n"
                             "exe = \"bin/Game.EXE\"\nload_address = \"0\"\nentry_pc = \"0\"\ntext_size = \"0\"\n"
                             "stack_base = \"0\"\ndiscs = [\"discs/one.cue\", \"" +
                             abs_disc.string() +
                             "\"]\ndisc = \"ignored.cue\"\ndisc_serials = [\"SLUS-00001\", \"slus-00002\"]\n"
                             "disc_crc = \"DEADBEEF\"\ndisc_sha1 = \"ABCdef0123\"\n" +
                             kRecompiler + "[program]\nname = \"not read\"\n"),
                      &g),
            "");
  EXPECT_EQ(g.name, "Demo");
  EXPECT_EQ(g.id, "SLUS-00001");
  EXPECT_EQ(g.region, "NTSC-U");
  EXPECT_EQ(g.players, 3u);
  EXPECT_EQ(g.exe_path, p.root() / "bin/Game.EXE");
  // The extension is dropped whatever its case, while the stem keeps its capital letter.
  EXPECT_EQ(g.out_stem, "Game");
  EXPECT_EQ(g.disc_paths, (std::vector<fs::path>{p.root() / "discs/one.cue", abs_disc}));
  EXPECT_EQ(g.disc_serials, (std::vector<std::string>{"SLUS-00001", "slus-00002"}));
  EXPECT_TRUE(g.has_disc_crc);
  EXPECT_EQ(g.disc_crc, 0xDEADBEEFu);
  // The hash is turned to lower case, but the serials above keep their spelling, so "slus-00002"
  // is not raised to capitals.
  EXPECT_EQ(g.disc_sha1, "abcdef0123");

  // [program] stands in for a missing [game]; an empty discs array still
  // wins over disc; disc alone gives one entry.
  const std::string layout = "load_address = \"0\"\nentry_pc = \"0\"\ntext_size = \"0\"\nstack_base = \"0\"\n";
  // g still holds the two discs of the first load, so the empty list below also shows that a load
  // replaces the record and does not add to it.
  ASSERT_EQ(load_game(p.toml("[program]\nname = \"P\"\nrom = \"p.bin\"\ndiscs = []\ndisc = \"x.cue\"\n" + layout +
                             kRecompiler),
                      &g),
            "");
  EXPECT_EQ(g.name, "P");
  EXPECT_EQ(g.out_stem, "p");
  EXPECT_TRUE(g.disc_paths.empty());
  ASSERT_EQ(load_game(p.toml("[game]\nname = \"G\"\nexe = \"g\"\ndisc = \"x.cue\"\n" + layout + kRecompiler), &g), "");
  EXPECT_EQ(g.disc_paths, (std::vector<fs::path>{p.root() / "x.cue"}));

  // A negative or oversized player count is refused, not wrapped to 4294967295.
  const std::string game = "[game]\nname = \"G\"\nexe = \"g\"\n" + layout;
  EXPECT_EQ(load_game(p.toml(game + "players = -1\n" + kRecompiler)),
            "[game] players out of range (0..4294967295): -1");
  // 4294967296 is 2 to the power 32, the first value that no longer fits; cut to 32 bits it would
  // turn into 0 players.
  EXPECT_EQ(load_game(p.toml(game + "players = 4294967296\n" + kRecompiler)),
            "[game] players out of range (0..4294967295): 4294967296");

  // The id names the game's files: one that is a path of its own, or holds
  // what no file name should, is refused.
  for (const char* id : {"../elsewhere/evil", "/any/dir", "a/b", "..", ".hidden", "a\\\\b", "tab\\there",
                         "0123456789012345678901234567890123456789012345678901234567890123"}) {
    // The ids pass through two levels of escapes: a\\\\b in the source is a\\b in the file and a\b
    // once parsed, and tab\\there ends up holding a real tab. The row of digits has 64 characters
    // and is refused for its length.
    const std::string text = load_game(p.toml("[game]\nname = \"G\"\nid = \"" + std::string(id) +
                                              "\"\nexe = \"g\"\n" + layout + kRecompiler));
    // Only the part of the message that these refusals have in common is checked.
    EXPECT_NE(text.find("cannot name a file"), std::string::npos) << id << ": " << text;
  }
  // A dot is refused at the start of an id but allowed inside it, and a blank between words is
  // fine.
  for (const char* id : {"SLUS-00594", "SLUS_005.94", "x", "two words"})
    EXPECT_EQ(load_game(p.toml("[game]\nname = \"G\"\nid = \"" + std::string(id) + "\"\nexe = \"g\"\n" + layout +
                               kRecompiler)),
              "")
        << id;
}

TEST(GameToml, NetplayChecks) {
  Project p;
  // The addresses are four bytes apart, so they are aligned and differ from each other. With a
  // good first address, the count is then the only thing that can be refused.
  auto sites = [](int n, uint32_t first) {
    std::string s = "local_viewport_width_sites = [";
    for (int i = 0; i < n; ++i) s += fmt::format("{}\"{:08X}\"", i ? ", " : "", first + 4u * i);
    return s + "]\n";
  };
  // Most rows start from one of these two valid beginnings, so that the earlier conditions hold
  // and the rule under test is the one that answers.
  const std::string split = "local_viewport = \"vertical_split\"\n";
  const std::string proj = split + "local_viewport_renderer = \"projection\"\n";
  struct Case {
    std::string body;
    std::string want;
  };
  // Names are compared without regard to case. An empty local_viewport or aspect counts as not
  // set, but an empty renderer is refused. For the sites, 807FFFFC is the last word of the 8 MiB
  // and 00800000 the first address past it, while 80010000 and 00010000 are one place and so a
  // duplicate. An empty list of state values still counts as present, which is why it has a
  // message of its own and not the one about setting both keys.
  const Case cases[] = {
      {"", ""},
      {"local_viewport = \"Vertical_Split\"\n", ""},
      {"local_viewport = \"\"\n", ""},
      {"local_viewport = \"horizontal\"\n", "[netplay] local_viewport must be \"vertical_split\", got 'horizontal'"},
      {split + "local_viewport_aspect = \"16:9\"\n", ""},
      {split + "local_viewport_aspect = \"FIXED\"\n", ""},
      {split + "local_viewport_aspect = \"4:3\"\n",
       "[netplay] local_viewport_aspect must be \"16:9\", \"21:9\", \"fixed\", or \"adaptive\", got '4:3'"},
      {"local_viewport_aspect = \"adaptive\"\n", "[netplay] local_viewport_aspect requires local_viewport"},
      {"local_viewport_aspect = \"\"\n", ""},
      {split + "local_viewport_renderer = \"\"\n",
       "[netplay] local_viewport_renderer must be \"native_wide\" or \"projection\", got ''"},
      {split + "local_viewport_renderer = \"Native_Wide\"\n", ""},
      {"local_viewport_renderer = \"projection\"\n", "[netplay] local_viewport_renderer requires local_viewport"},
      {split + sites(1, 0x80010000), "[netplay] local_viewport_width_sites requires projection renderer"},
      {split + "local_viewport_renderer = \"native_wide\"\n" + sites(1, 0x80010000),
       "[netplay] local_viewport_width_sites requires projection renderer"},
      {proj + sites(16, 0x80010000), ""},
      {proj + sites(17, 0x80010000), "[netplay] local_viewport_width_sites supports at most 16 sites"},
      {proj + "local_viewport_width_sites = []\n", ""},
      {proj + sites(1, 0x807FFFFC), ""},
      {proj + sites(1, 0x00800000), "[netplay] local_viewport_width_sites requires aligned main RAM addresses"},
      {proj + sites(1, 0xA0800000), "[netplay] local_viewport_width_sites requires aligned main RAM addresses"},
      {proj + sites(1, 0x80010002), "[netplay] local_viewport_width_sites requires aligned main RAM addresses"},
      {proj + sites(1, 0x80010001), "[netplay] local_viewport_width_sites requires aligned main RAM addresses"},
      {proj + "local_viewport_width_sites = [\"80010000\", \"00010000\"]\n",
       "[netplay] duplicate local_viewport_width_sites address"},
      {proj + "local_viewport_width_sites = [\"80010000\", \"80010004\"]\n", ""},
      {proj + "local_viewport_width_sites = [\"zz\"]\n",
       "config field 'netplay.local_viewport_width_sites': expected hex string, got 'zz' (no hexadecimal digits)"},
      {"local_viewport_state_addr = \"800A0000\"\n",
       "[netplay] local_viewport_state_addr and local_viewport_state_values must be set together"},
      {split + "local_viewport_state_values = [\"1\"]\n",
       "[netplay] local_viewport_state_addr and local_viewport_state_values must be set together"},
      {"local_viewport_state_addr = \"800A0000\"\nlocal_viewport_state_values = [\"1\"]\n",
       "[netplay] local_viewport_state_addr requires local_viewport"},
      {split + "local_viewport_state_addr = \"800A0000\"\nlocal_viewport_state_values = []\n",
       "[netplay] local_viewport_state_values must not be empty"},
      {split + "local_viewport_state_addr = \"800A0000\"\nlocal_viewport_state_values = [\"1\", \"3\"]\n", ""},
      {"required_tracks = \"2\"\n", kTomlError},
      // Counts and addresses are refused outside 0..4294967295, never wrapped.
      {"required_tracks = -1\n", "[netplay] required_tracks out of range (0..4294967295): -1"},
      {"required_tracks = 4294967298\n", "[netplay] required_tracks out of range (0..4294967295): 4294967298"},
      {"required_leadout_lba = -150\n", "[netplay] required_leadout_lba out of range (0..4294967295): -150"},
      {"local_viewport = 1\n", kTomlError},
  };
  for (const Case& c : cases) {
    // The netplay table follows a complete minimal file, so a row that expects an empty string
    // proves that the whole file loads.
    EXPECT_EQ(load_game(p.toml(kMinimal + "[netplay]\n" + c.body)), c.want) << c.body;
  }

  GameConfig g;
  // The values here sit at their limits on purpose: 4294967295 is the largest track count, and a
  // leadout of 0 is a real requirement.
  ASSERT_EQ(load_game(p.toml(kMinimal + "[netplay]\ncontent_negotiation = true\nrequire_cue = true\n"
                                        "required_tracks = 4294967295\nrequired_leadout_lba = 0\n"
                                        "required_disc_fp = \"ABCD\"\nrequired_disc_fps = [\"EF01\", \"ab\"]\n" +
                                        proj + "local_viewport_aspect = \"21:9\"\n" +
                                        "local_viewport_width_sites = [\"80010000\", \"00010004\"]\n"
                                        "local_viewport_state_addr = \"800A0000\"\n"
                                        "local_viewport_state_values = [\"1\", \"3\"]\n"),
                      &g),
            "");
  EXPECT_TRUE(g.content_negotiation);
  EXPECT_TRUE(g.require_cue);
  EXPECT_EQ(g.required_tracks, 4294967295u);
  // The flag is what separates a leadout of 0 from an absent key, so code that uses the number has
  // to look at the flag first.
  EXPECT_TRUE(g.has_required_leadout_lba);
  EXPECT_EQ(g.required_leadout_lba, 0u);
  EXPECT_EQ(g.required_disc_fp, "abcd");
  // Both fingerprint keys are turned to lower case, the single one and the list.
  EXPECT_EQ(g.required_disc_fps, (std::vector<std::string>{"ef01", "ab"}));
  EXPECT_EQ(g.local_viewport, "vertical_split");
  EXPECT_EQ(g.local_viewport_aspect, "21:9");
  EXPECT_EQ(g.local_viewport_renderer, "projection");
  EXPECT_EQ(g.local_viewport_width_sites, (std::vector<uint32_t>{0x80010000, 0x00010004}));  // as written
  EXPECT_EQ(g.local_viewport_state_addr, 0x800A0000u);
  EXPECT_EQ(g.local_viewport_state_values, (std::vector<uint32_t>{1, 3}));
}

TEST(GameToml, RecompilerTableAndPatches) {
  Project p;
  const std::string at = (p.root() / "game/game.toml").string() + ": ";
  // The text opens a new array entry and leaves it open, so a line placed right after it belongs
  // to that patch. The note further down relies on this.
  auto patch = [](const std::string& id, const std::string& addr) {
    return "[[recompiler.patch]]\nid = \"" + id + "\"\naddress = \"" + addr +
           "\"\nexpected = \"0\"\nreplacement = \"0\"\n";
  };
  struct Case {
    std::string body;  // after [recompiler] seeds
    std::string want;
  };
  // Addresses are compared without their segment bits: 0xA0010000 and 0x80010000 both become
  // 0x00010000, and that is the number in the message. When id and address are both repeated, the
  // id is reported. An empty id stops the load even when the entry before it is good, and an entry
  // without replacement ends in the library's error.
  const Case cases[] = {
      {"discovery = \"reachable\"\n", ""},
      {"discovery = \"Reachable\"\n", at + "[recompiler].discovery must be 'whole-image' or 'reachable'"},
      {"discovery = \"\"\n", at + "[recompiler].discovery must be 'whole-image' or 'reachable'"},
      {patch("a", "80010000") + patch("b", "80010004"), ""},
      {patch("a", "80010000") + patch("b", "00010004"), ""},
      {patch("", "80010000"), "recompiler.patch.id must not be empty"},
      {patch("a", "80010002"), at + "recompiler patch 'a' address 0x80010002 is not instruction-aligned"},
      {patch("a", "80010000") + patch("a", "80010004"), at + "duplicate [[recompiler.patch]] id 'a'"},
      {patch("a", "80010000") + patch("a", "80010000"), at + "duplicate [[recompiler.patch]] id 'a'"},
      {patch("k0", "80010000") + patch("ku", "00010000"),
       at + "duplicate [[recompiler.patch]] physical address 0x00010000 (KUSEG/KSEG aliases are one site)"},
      {patch("k1", "A0010000") + patch("k0", "80010000"),
       at + "duplicate [[recompiler.patch]] physical address 0x00010000 (KUSEG/KSEG aliases are one site)"},
      {patch("a", "80010000") + patch("", "80010004") + patch("c", "80010008"),
       "recompiler.patch.id must not be empty"},
      {"[[recompiler.patch]]\nid = \"a\"\naddress = \"80010000\"\nexpected = \"0\"\n", kTomlError},
      {"[[recompiler.patch]]\nid = \"a\"\naddress = \"zz\"\nexpected = \"0\"\nreplacement = \"0\"\n",
       "config field 'recompiler.patch.address': expected hex string, got 'zz' (no hexadecimal digits)"},
      {"patch = [1]\n", kTomlError},
      {"strict = \"no\"\n", kTomlError},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(load_game(p.toml(kGame + kRecompiler + c.body)), c.want) << c.body;
  }

  GameConfig g;
  // The four backslashes in the source are two in the file and one in the parsed path. The seeds
  // path is absolute, while the other paths are relative and must land below the project root.
  ASSERT_EQ(load_game(p.toml("[game]\nname = \"D\"\nexe = \"build/sub\\\\Main.Bin\"\nload_address = \"0\"\n"
                             "entry_pc = \"0\"\ntext_size = \"0\"\nstack_base = \"0\"\n"
                             "[recompiler]\nseeds = \"/abs/seeds.txt\"\nbios_thunks = \"bios/thunks.toml\"\n"
                             "bios_config = \"bios/cfg.toml\"\nout_dir = \"out\"\nstrict = false\n" +
                             patch("first", "80010000") + "note = \"why\"\n" + patch("second", "00010004")),
                      &g),
            "");
  EXPECT_EQ(g.seeds_path, fs::path("/abs/seeds.txt"));
  EXPECT_EQ(g.bios_thunks_path, p.root() / "bios/thunks.toml");
  EXPECT_EQ(g.bios_config_path, p.root() / "bios/cfg.toml");
  EXPECT_EQ(g.out_dir, p.root() / "out");
  EXPECT_FALSE(g.strict);
  EXPECT_EQ(g.out_stem, "Main");  // the last component of either separator, .bin dropped
  ASSERT_EQ(g.patches.size(), 2u);
  EXPECT_EQ(g.patches[0].id, "first");
  EXPECT_EQ(g.patches[0].address, 0x80010000u);
  EXPECT_EQ(g.patches[0].note, "why");
  // The patches keep the order of the file, and an address is stored as written, without adding
  // segment bits to the second one.
  EXPECT_EQ(g.patches[1].id, "second");
  EXPECT_EQ(g.patches[1].address, 0x00010004u);
  EXPECT_EQ(g.patches[1].note, "");

  // An explicit out_stem wins over the "game" that the executable's name would give. The address
  // may also carry a 0x prefix.
  ASSERT_EQ(load_game(p.toml(kGame + kRecompiler + "out_stem = \"custom\"\n" +
                             "[[recompiler.patch]]\nid = \"x\"\naddress = \"0x80010010\"\nexpected = \"27BDFFE8\"\n"
                             "replacement = \"00000000\"\n"),
                      &g),
            "");
  EXPECT_EQ(g.out_stem, "custom");
  ASSERT_EQ(g.patches.size(), 1u);
  EXPECT_EQ(g.patches[0].expected, 0x27BDFFE8u);
  EXPECT_EQ(g.patches[0].replacement, 0u);
}

TEST(GameToml, FunctionLists) {
  Project p;
  struct Case {
    std::string text;  // appended to [game] and the [recompiler] seeds line
    std::string want;
    std::vector<uint32_t> hot, batch;
    bool batching;
  };
  // With load_charge_batch on, an absent or empty list of its own means that hot_funcs is used,
  // and a list with entries replaces it. With the switch off the batch list stays empty. Among the
  // sites, 9F800000 lies beyond 8 MiB once its segment bits are removed. C0000000 would become 0
  // in the same way, so its refusal shows that the segment is looked at too.
  const Case cases[] = {
      {"hot_funcs = [\"80010000\", \"80020000\"]\nload_charge_batch = true\n", "", {0x80010000, 0x80020000},
       {0x80010000, 0x80020000}, true},
      {"hot_funcs = [\"80010000\"]\nload_charge_batch = true\nload_charge_batch_funcs = []\n", "", {0x80010000},
       {0x80010000}, true},
      {"hot_funcs = [\"80010000\"]\nload_charge_batch = true\nload_charge_batch_funcs = [\"80030000\"]\n", "",
       {0x80010000}, {0x80030000}, true},
      {"hot_funcs = [\"80010000\"]\n", "", {0x80010000}, {}, false},
      {"mod_instruction_sites = [\"807FFFFC\", \"00000000\", \"A0010000\"]\n", "", {}, {}, false},
      {"mod_instruction_sites = [\"80800000\"]\n", "mod instruction site must be aligned main RAM", {}, {}, false},
      {"mod_instruction_sites = [\"C0000000\"]\n", "mod instruction site must be aligned main RAM", {}, {}, false},
      {"mod_instruction_sites = [\"80010002\"]\n", "mod instruction site must be aligned main RAM", {}, {}, false},
      {"mod_instruction_sites = [\"9F800000\"]\n", "mod instruction site must be aligned main RAM", {}, {}, false},
      {"mod_function_entry_funcs = \"80010000\"\n", kTomlError, {}, {}, false},
  };
  for (const Case& c : cases) {
    GameConfig g;
    ASSERT_EQ(load_game(p.toml(kMinimal + c.text), &g), c.want) << c.text;
    if (!c.want.empty()) continue;
    EXPECT_EQ(g.hot_funcs, c.hot) << c.text;
    EXPECT_EQ(g.load_charge_batch_funcs, c.batch) << c.text;
    EXPECT_EQ(g.load_charge_batch, c.batching) << c.text;
  }

  GameConfig g;
  // The second table header ends [recompiler], so the two mod lists have to stand before it to be
  // read as its keys.
  ASSERT_EQ(load_game(p.toml(kMinimal +
                             "mod_instruction_sites = [\"807FFFFC\", \"00000000\"]\n"
                             "mod_function_entry_funcs = [\"80011000\", \"80011000\"]\n"
                             "[data_shards]\nfuncs = [\"80050000\"]\n[video]\noffer_vulkan = true\n"),
                      &g),
            "");
  EXPECT_EQ(g.mod_instruction_sites, (std::vector<uint32_t>{0x807FFFFC, 0}));
  EXPECT_EQ(g.mod_function_entry_funcs, (std::vector<uint32_t>{0x80011000, 0x80011000}));  // duplicates stay
  EXPECT_EQ(g.data_shard_funcs, (std::vector<uint32_t>{0x80050000}));
  // One key in [video] fills two places, the field of the game record and the one in the run-time
  // settings, and the two must agree.
  EXPECT_TRUE(g.offer_vulkan);
  EXPECT_TRUE(g.runtime.offer_vulkan);
  // g held one shard function from the load before, so the empty list shows that a [data_shards]
  // table without funcs does not leave the old entry behind.
  ASSERT_EQ(load_game(p.toml(kMinimal + "[data_shards]\nother = 1\n"), &g), "");
  EXPECT_TRUE(g.data_shard_funcs.empty());
}

TEST(GameToml, VsyncQueryAllOrNone) {
  Project p;
  const std::string at = (p.root() / "game/game.toml").string() + ": ";
  const std::string together = at +
                               "[load_accel.vsync_query] func, counter_addr, gpustat_ptr_addr, timer1_ptr_addr, and "
                               "timer1_cache_addr must be set together";
  // The cache address is "0" on purpose. The rule asks whether the key is there and not whether
  // its value is nonzero, so these five lines must count as a full set.
  const std::string five =
      "func = \"80012000\"\ncounter_addr = \"800A0000\"\ngpustat_ptr_addr = \"800A0004\"\n"
      "timer1_ptr_addr = \"800A0008\"\ntimer1_cache_addr = \"0\"\n";
  struct Case {
    std::string text;  // appended to a minimal file
    std::string want;
    uint32_t func;
    std::vector<uint32_t> sites, extra;
    bool any;
  };
  // With none of the five keys present the event horizon keys are dropped without an error, so the
  // lists and the flag keep their defaults. One key alone and four without func are both refused,
  // which covers the rule from both ends.
  const Case cases[] = {
      {"", "", 0, {}, {}, false},
      {"[load_accel]\n", "", 0, {}, {}, false},
      {"[load_accel.vsync_query]\nevent_horizon_sites = [\"80013000\"]\nevent_horizon_any = true\n", "", 0, {}, {},
       false},
      {"[load_accel.vsync_query]\n" + five, "", 0x80012000, {}, {}, false},
      {"[load_accel.vsync_query]\n" + five +
           "event_horizon_sites = [\"80013000\", \"80013100\"]\nevent_horizon_extra_sites = [\"80014000\"]\n"
           "event_horizon_any = true\n",
       "", 0x80012000, {0x80013000, 0x80013100}, {0x80014000}, true},
      {"[load_accel.vsync_query]\nfunc = \"80012000\"\n", together, 0, {}, {}, false},
      {"[load_accel.vsync_query]\ncounter_addr = \"1\"\ngpustat_ptr_addr = \"1\"\ntimer1_ptr_addr = \"1\"\n"
       "timer1_cache_addr = \"1\"\n",
       together, 0, {}, {}, false},
      {"[load_accel.vsync_query]\n" + five + "event_horizon_sites = [\"g\"]\n",
       "config field 'load_accel.vsync_query.event_horizon_sites': expected hex string, got 'g' (no hexadecimal "
       "digits)",
       0, {}, {}, false},
      {"[load_accel]\nvsync_query = 5\n", kTomlError, 0, {}, {}, false},
  };
  for (const Case& c : cases) {
    GameConfig g;
    ASSERT_EQ(load_game(p.toml(kMinimal + c.text), &g), c.want) << c.text;
    // The record is compared only after a successful load.
    if (!c.want.empty()) continue;
    EXPECT_EQ(g.vsync_query_func, c.func) << c.text;
    EXPECT_EQ(g.event_horizon_sites, c.sites) << c.text;
    EXPECT_EQ(g.event_horizon_extra_sites, c.extra) << c.text;
    EXPECT_EQ(g.event_horizon_any, c.any) << c.text;
  }
  GameConfig g;
  // The addresses differ from each other, so two keys stored in each other's fields would show up
  // here.
  ASSERT_EQ(load_game(p.toml(kMinimal + "[load_accel.vsync_query]\n" + five), &g), "");
  EXPECT_EQ(g.vsync_query_counter_addr, 0x800A0000u);
  EXPECT_EQ(g.vsync_query_gpustat_ptr_addr, 0x800A0004u);
  EXPECT_EQ(g.vsync_query_timer1_ptr_addr, 0x800A0008u);
  EXPECT_EQ(g.vsync_query_timer1_cache_addr, 0u);
}

// The layout of a program built by the guest toolchain comes from its header:
// text at 0x80010000, the entry inside the text, the code size rounded up to
// whole 4 KiB pages, and the usual zero word at 0x38.
TEST(GameToml, LayoutOfABuiltGuestProgram) {
#ifndef TW_HELLO_EXE
  // Without the macro there is no program to load, and the test is reported as skipped, not as
  // passed.
  GTEST_SKIP() << "guest programs are not built";
#else
  Project p;
  GameConfig g;
  // The macro is joined to its neighbours by the compiler, so it has to be a string literal. No
  // layout key is given, which leaves the header as the only source.
  ASSERT_EQ(load_game(p.toml("[game]\nname = \"hello\"\nexe = \"" TW_HELLO_EXE "\"\n" + kRecompiler), &g), "");
  EXPECT_EQ(g.exe_path, fs::path(TW_HELLO_EXE));
  EXPECT_EQ(g.load_address, 0x80010000u);
  EXPECT_GE(g.entry_pc, g.load_address);
  EXPECT_LT(g.entry_pc, g.load_address + g.text_size);
  EXPECT_EQ(g.text_size % 0x1000, 0u);
  // The file is a header of 0x800 bytes followed by the code. Rounding up to pages adds less than
  // 0x1000, so text_size + 0x800 must lie between the file size and the file size plus 0x1000. For
  // 0x1800 bytes of code the file has 0x2000 bytes, text_size is 0x2000, and 0x2800 falls inside
  // 0x2000 to 0x3000.
  EXPECT_GE(g.text_size + 0x800, fs::file_size(TW_HELLO_EXE)) << "covers the code image";
  EXPECT_LT(g.text_size + 0x800, fs::file_size(TW_HELLO_EXE) + 0x1000);
  // The zero word in the header counts as "not given", so the stack takes the same fallback as a
  // project without a header.
  EXPECT_EQ(g.stack_base, 0x801FFFF0u);
  EXPECT_EQ(g.out_stem, "hello");
#endif
}
