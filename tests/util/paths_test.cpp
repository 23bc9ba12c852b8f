/*
 * Runs the path and file look-up helpers over small folder trees built on disk and compares the
 * answers with tables of wanted paths. The current folder and the folder passed in as the
 * program's own are separate branches of one temporary tree. The current folder belongs to the
 * whole process, so ScopedCwd switches it; being declared after TempDir, it restores the old
 * folder before the tree is removed.
 */
#include "util/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "util/file_nocase.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Runs a block with the current folder changed, restoring it afterwards.
class ScopedCwd {
 public:
  // The old folder is saved before the switch. If the switch throws, the destructor does not run,
  // and nothing needs restoring.
  explicit ScopedCwd(const fs::path& to) : old_(fs::current_path()) { fs::current_path(to); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(Paths, ExeDirIsTheFolderOfTheRunningProgram) {
  const fs::path dir = path_exe_dir(nullptr);
  EXPECT_TRUE(dir.is_absolute());
  // Compares the folders themselves, not their spelling, so a build folder reached through a
  // symlink still matches.
  EXPECT_TRUE(fs::equivalent(dir, fs::path(TW_BINARY_DIR) / "tests" / "util"));
  EXPECT_EQ(path_exe_dir_join(nullptr, "disc.cfg"), dir / "disc.cfg");
  EXPECT_EQ(path_from_exe_dir(nullptr, "gamedb/game.toml"), dir / "gamedb/game.toml");
  EXPECT_EQ(path_from_exe_dir(nullptr, "/abs/file"), fs::path("/abs/file"));
  EXPECT_EQ(path_from_exe_dir(nullptr, ""), fs::path());
}

TEST(Paths, FindAncestorWalksUpToTheRoot) {
  TempDir t;
  t.write("a/marker/x.txt", "x");
  t.write("a/b/c/file.txt", "f");
  const fs::path root = t.path();
  struct Case {
    fs::path base, rel, want;
  };
  const Case cases[] = {
      {root / "a/b/c", "marker/x.txt", root / "a"},
      {root / "a/b/c/file.txt", "file.txt", root / "a/b/c"},  // a file starts at its folder
      {root / "a/b/c/", "marker", root / "a"},
      {root / "a/b/c/../c", "marker", root / "a"},
      {root / "a/b/missing-folder", "marker", root / "a"},
      {root / "a", "marker", root / "a"},
      {root / "a/b/c", "no-such-thing-anywhere-7f3a", fs::path()},
      {"/", "no-such-thing-anywhere-7f3a", fs::path()},  // the walk ends after the root
  };
  for (const auto& c : cases) EXPECT_EQ(path_find_ancestor_with(c.base, c.rel), c.want) << c.base << " " << c.rel;
}

TEST(Paths, ResolveConfig) {
  TempDir t;
  const fs::path exe = t.path() / "pkg/bin";
  fs::create_directories(exe);
  t.write("pkg/bin/beside.toml", "1");
  t.write("pkg/shared.toml", "2");
  t.write("cwd/local.toml", "3");
  // cwd is not an ancestor of exe, so local.toml can be found only through the current folder, and
  // shared.toml only by climbing from pkg/bin to pkg.
  ScopedCwd cwd(t.path() / "cwd");
  struct Case {
    fs::path name, want;
  };
  const Case cases[] = {
      {"", fs::path()},
      {"local.toml", t.path() / "cwd/local.toml"},  // as given, made absolute
      {t.path() / "missing.toml", fs::path()},      // absolute and missing: no search
      {t.path() / "pkg/bin/beside.toml", t.path() / "pkg/bin/beside.toml"},
      {"beside.toml", exe / "beside.toml"},
      {"shared.toml", t.path() / "pkg/shared.toml"},
      {"nowhere.toml", fs::path()},
  };
  for (const auto& c : cases) EXPECT_EQ(path_resolve_config_in(c.name, exe), c.want) << c.name;
}

TEST(Paths, LocateUserFileToleratesCaseAndLooksBesideTheProgram) {
  TempDir t;
  const fs::path exe = t.path() / "pkg/bin";
  fs::create_directories(exe);
  t.write("pkg/bin/SCPH1001.BIN", "bios");
  t.write("pkg/ancestor.bin", "a");
  t.write("pkg/Mixed.Bin", "m");
  t.write("tarnwheel-v4/data.bin", "d");
  t.write("cwd/here.bin", "h");
  t.write("cwd/bios/Sub.BIN", "s");
  t.write("cwd/Folder/UPPER.ROM", "u");
  ScopedCwd cwd(t.path() / "cwd");
  struct Case {
    fs::path name, want;
  };
  // Unlike the config look-up, a failed search gives the name back instead of an empty path. A hit
  // carries the spelling on disk: MIXED.BIN is in neither cwd nor pkg/bin, and climbing to pkg
  // finds Mixed.Bin.
  const Case cases[] = {
      {"", fs::path()},
      {"here.bin", t.path() / "cwd/here.bin"},                     // as given
      {"HERE.BIN", t.path() / "cwd/here.bin"},                     // case differs, own folder
      {"sub.bin", t.path() / "cwd/bios/Sub.BIN"},                  // its "bios" folder
      {"Folder/upper.rom", t.path() / "cwd/Folder/UPPER.ROM"},
      {t.path() / "cwd/HERE.bin", t.path() / "cwd/here.bin"},      // absolute, case differs
      {t.path() / "cwd/missing.bin", t.path() / "cwd/missing.bin"},  // absolute, missing: unchanged
      {"ancestor.bin", t.path() / "pkg/ancestor.bin"},             // exact, in an ancestor
      {"scph1001.bin", exe / "SCPH1001.BIN"},                      // lower case, beside the program
      {"MIXED.BIN", t.path() / "pkg/Mixed.Bin"},                   // case differs, in an ancestor
      {"data.bin", t.path() / "tarnwheel-v4/data.bin"},            // the versioned data folder
      {"tw-missing-4c1e.bin", "tw-missing-4c1e.bin"},                             // unchanged for the caller to report
  };
  for (const auto& c : cases) EXPECT_EQ(path_locate_user_file_in(c.name, exe), c.want) << c.name;
}

TEST(LaunchFiles, FindFileIgnoringCase) {
  TempDir t;
  t.write("d/Game.CUE", "c");
  t.write("d/BIOS/Rom.Bin", "r");
  t.write("e/a.bin", "1");
  // Needs a file system that keeps case apart; otherwise this write would replace a.bin.
  t.write("e/A.BIN", "2");
  fs::create_directories(t.path() / "f/bios");
  fs::create_directories(t.path() / "g/x.bin");
  const fs::path d = t.path() / "d";
  struct Case {
    fs::path path, want;
  };
  // A.bin matches both files in e. The byte for A is 0x41 and for a 0x61, so A.BIN wins whatever
  // order the folder is listed in.
  const Case cases[] = {
      {d / "Game.CUE", d / "Game.CUE"},
      {d / "game.cue", d / "Game.CUE"},
      {d / "rom.bin", d / "BIOS/Rom.Bin"},
      {d / "nothing.bin", d / "nothing.bin"},
      {t.path() / "e/A.bin", t.path() / "e/A.BIN"},  // lowest byte order among variants
      {t.path() / "f/none", t.path() / "f/none"},
      {t.path() / "no-folder/x.bin", t.path() / "no-folder/x.bin"},
      {t.path() / "g/X.BIN", t.path() / "g/x.bin"},  // any existing entry counts
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(launch_find_file_nocase(c.path), c.want) << c.path;
}

TEST(Paths, DiscListPickAndIndex) {
  const std::vector<fs::path> list = {"/games/FF7/Disc1.cue", "/games/FF7/Disc2.cue", "/games/FF7/Disc3.cue"};
  struct Pick {
    std::vector<fs::path> list;
    int index;
    fs::path given, want;
  };
  // The index counts from one: 2 picks Disc2.cue. With three entries, 0 and 4 are out of range and
  // leave the given path as it is.
  const Pick picks[] = {
      {{"/x/only.cue"}, 1, "/mine/other.cue", "/mine/other.cue"},  // one entry: given even for index 1
      {list, 0, "/mine/disc1.cue", "/mine/disc1.cue"},
      {list, 4, "/mine/disc1.cue", "/mine/disc1.cue"},
      {list, 2, "", "/games/FF7/Disc2.cue"},
      {list, 2, "/mine/DISC2.CUE", "/mine/DISC2.CUE"},  // same name: the player's folder and case win
      {list, 2, "/mine/disc1.cue", "/games/FF7/Disc2.cue"},
      {{}, 1, "/g.cue", "/g.cue"},
  };
  for (const auto& p : picks) EXPECT_EQ(path_pick_disc_for_index(p.list, p.index, p.given), p.want) << p.index;

  struct Index {
    fs::path path;
    int want;
  };
  // Positions count from zero here, unlike the index above, and -1 means no match. Only the file
  // name counts, so DISC3.CUE in another folder gives 2.
  const Index indexes[] = {
      {"", -1},
      {"/elsewhere/DISC3.CUE", 2},
      {"disc1.cue", 0},
      {"/games/FF7/Disc4.cue", -1},
      {"/games/FF7", -1},
  };
  for (const auto& i : indexes) EXPECT_EQ(path_list_index_of(list, i.path), i.want) << i.path;
}

}  // namespace
