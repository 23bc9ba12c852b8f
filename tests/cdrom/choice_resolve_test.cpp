// Which file gets mounted for the path a player gives, and what the player
// is told about it.
#include "cdrom/disc_choice.h"
#include "disc_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <utility>

using discfx::TempDir;
namespace fs = std::filesystem;

namespace {

// A sheet with one data track and n - 1 audio tracks, all in one file.
std::string sheet(const std::string& file, int tracks) {
    // The name goes between the quotes unescaped, so it must not contain a quote itself. The text
    // ends with a newline, which lets the rows below append another FILE block directly, as the
    // one that adds "gone.bin" does.
    std::string s = "FILE \"" + file + "\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n";
    // The loop counter serves both as track number and as start minute, so starts rise with the
    // tracks: with 12 tracks the last is TRACK 12 at 12:00:00. For one track the loop does not run
    // and only the data track remains.
    for (int i = 2; i <= tracks; ++i) {
        // A two-digit track needs 39 characters and the terminator, so 96 bytes leave ample room.
        char line[96];
        std::snprintf(line, sizeof line, "  TRACK %02d AUDIO\n    INDEX 01 %02d:00:00\n", i, i);
        s += line;
    }
    return s;
}

// One row of the table: the folder to set up, the path the player gives, and the full expected
// result.
struct Case {
    const char* what;
    // Payloads hold just "x", because the expected results turn on which files exist and what the
    // sheets name. A row may leave out the file the player asks for, as the missing-sheet rows do.
    std::vector<std::pair<std::string, std::string>> files; // name, contents
    std::string user;
    std::string mount; // expected, relative to the folder
    std::string data;
    // The second flag goes with a data file replaced by a sheet, the third with a sheet replaced
    // by a data file, so no row sets both. The first is not implied by a mount path ending in
    // .cue: "m.cue" comes back as the mount path with all three false, since it cannot be used.
    bool cue_mounted, redirected, fell_back;
    // Empty when the player is told nothing, which includes the switch to a single-track sheet,
    // where there is no CD audio to gain.
    std::string message;
};

TEST(ChoiceResolve, MountPathFlagsAndMessages) {
    // Starts with the full stop because it is joined straight onto the closing quote of the file
    // name.
    const std::string fallback_tail = ". CD audio tracks described by the cue will not be available.";
    // The rows also fix the order of preference: "a.cue" shares the stem of "a.bin" but needs the
    // absent "gone.bin", so "other.cue" wins. For a missing sheet the stem must match in case
    // while the extension need not: "Lost.cue" finds "Lost.BIN", but "lost.cue" does not find
    // "LOST.bin". That last row needs a case-sensitive file system.
    const Case cases[] = {
        {"a .bin with a 12-track sheet beside it",
         {{"GAME.BIN", "x"}, {"GAME.CUE", sheet("GAME.BIN", 12)}}, "GAME.BIN", "GAME.CUE", "GAME.BIN", true, true, false,
         "Mounting \"GAME.CUE\" instead of \"GAME.BIN\" so the disc's 12 tracks (including CD audio) are available."},
        {"a .bin with a single-track sheet", {{"game.bin", "x"}, {"game.cue", sheet("game.bin", 1)}}, "game.bin",
         "game.cue", "game.bin", true, true, false, ""},
        {"a sheet of another name in the folder",
         {{"track1.img", "x"}, {"Disc.cue", sheet("track1.img", 3)}}, "track1.img", "Disc.cue", "track1.img", true, true,
         false, "Mounting \"Disc.cue\" instead of \"track1.img\" so the disc's 3 tracks (including CD audio) are available."},
        {"the same-stem sheet is incomplete, another complete one names the file",
         {{"a.bin", "x"},
          {"a.cue", sheet("a.bin", 1) + "FILE \"gone.bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n"},
          {"other.cue", sheet("a.bin", 2)}},
         "a.bin", "other.cue", "a.bin", true, true, false,
         "Mounting \"other.cue\" instead of \"a.bin\" so the disc's 2 tracks (including CD audio) are available."},
        {"a complete sheet of another file is not taken", {{"a.iso", "x"}, {"b.bin", "x"}, {"b.cue", sheet("b.bin", 2)}},
         "a.iso", "a.iso", "a.iso", false, false, false, ""},
        {"a data file alone", {{"solo.iso", "x"}}, "solo.iso", "solo.iso", "solo.iso", false, false, false, ""},
        {"a complete sheet", {{"g.bin", "x"}, {"g.cue", sheet("g.bin", 4)}}, "g.cue", "g.cue", "g.bin", true, false, false,
         ""},
        {"a complete sheet whose first FILE holds audio",
         {{"intro.bin", "x"}, {"main.bin", "x"},
          {"two.cue", "FILE \"intro.bin\" BINARY\n TRACK 01 AUDIO\n INDEX 01 00:00:00\n"
                      "FILE \"main.bin\" BINARY\n TRACK 02 MODE2/2352\n INDEX 01 00:00:00\n"}},
         "two.cue", "two.cue", "main.bin", true, false, false, ""},
        {"a sheet with a WAVE file and a BINARY one",
         {{"w.bin", "x"}, {"t2.wav", "x"},
          {"w.cue", sheet("w.bin", 1) + "FILE \"t2.wav\" WAVE\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n"}},
         "w.cue", "w.bin", "w.bin", false, false, true,
         "The cue sheet \"w.cue\" does not resolve to a usable BINARY payload; falling back to \"w.bin\"" + fallback_tail},
        {"a sheet of WAVE and MP3 files only",
         {{"t1.wav", "x"}, {"t2.mp3", "x"},
          {"m.cue", "FILE \"t1.wav\" WAVE\n TRACK 01 AUDIO\n INDEX 01 00:00:00\n"
                    "FILE \"t2.mp3\" MP3\n TRACK 02 AUDIO\n INDEX 01 00:00:00\n"}},
         "m.cue", "m.cue", "m.cue", false, false, false,
         "The cue sheet \"m.cue\" references a non-BINARY track payload (WAVE/MP3), which has no fixed sector geometry "
         "and cannot be mounted."},
        {"a sheet whose files are all missing",
         {{"gone.cue", sheet("one.bin", 1) + "FILE \"Two Files.bin\" BINARY\n TRACK 02 AUDIO\n INDEX 01 00:00:00\n"}},
         "gone.cue", "gone.cue", "gone.cue", false, false, false,
         "The cue sheet \"gone.cue\" references files that are not next to it: \"one.bin\", \"Two Files.bin\"."},
        {"a sheet with one of two files missing falls back to the other",
         {{"one.bin", "x"},
          {"half.cue", sheet("one.bin", 1) + "FILE \"two.bin\" BINARY\n TRACK 02 AUDIO\n INDEX 01 00:00:00\n"}},
         "half.cue", "one.bin", "one.bin", false, false, true,
         "The cue sheet \"half.cue\" does not resolve to a usable BINARY payload; falling back to \"one.bin\"" +
             fallback_tail},
        {"a missing sheet with a same-stem .img", {{"lost.img", "x"}}, "lost.cue", "lost.img", "lost.img", false, false,
         true,
         "The cue sheet \"lost.cue\" does not resolve to a usable BINARY payload; falling back to \"lost.img\"" +
             fallback_tail},
        {"a missing sheet with a same-stem file of upper-case extension", {{"Lost.BIN", "x"}, {"lost.bin2", "x"}},
         "Lost.cue", "Lost.BIN", "Lost.BIN", false, false, true,
         "The cue sheet \"Lost.cue\" does not resolve to a usable BINARY payload; falling back to \"Lost.BIN\"" +
             fallback_tail},
        {"a missing sheet and nothing beside it", {{"LOST.bin", "x"}}, "lost.cue", "lost.cue", "lost.cue", false, false,
         false, "The cue sheet \"lost.cue\" could not be read."},
        {"a sheet without FILE", {{"empty.cue", "TRACK 01 MODE1/2048\nINDEX 01 00:00:00\n"}}, "empty.cue", "empty.cue",
         "empty.cue", false, false, false, "The cue sheet \"empty.cue\" names no FILE."},
        {"a CHD is mounted as it is", {{"d.chd", "x"}, {"d.cue", sheet("d.chd", 3)}}, "d.chd", "d.chd", "d.chd", false,
         false, false, ""},
        {"another extension is left alone", {{"d.txt", "x"}, {"d.cue", sheet("d.txt", 3)}}, "d.txt", "d.txt", "d.txt",
         false, false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row gets its own folder, because sheets of any name beside the file are considered
        // and one left from an earlier row could change the result.
        TempDir dir;
        for (const auto& [name, text] : c.files) discfx::write_text(dir.file(name), text);
        const DiscImageChoice got = disc_resolve_image(dir.path / c.user);
        // The player's own path is kept even when something else is mounted.
        EXPECT_EQ(got.input_path, dir.path / c.user);
        // With nothing usable to mount, this is the player's path again, even if no such file
        // exists.
        EXPECT_EQ(got.mount_path, dir.path / c.mount);
        // This follows the data track, not the first FILE: "two.cue" lists "intro.bin" first but
        // yields "main.bin".
        EXPECT_EQ(got.data_path, dir.path / c.data);
        EXPECT_EQ(got.cue_mounted, c.cue_mounted);
        EXPECT_EQ(got.redirected, c.redirected);
        EXPECT_EQ(got.fell_back, c.fell_back);
        EXPECT_EQ(got.message, c.message);
        // The path-only function has to agree with the full result for the same folder.
        EXPECT_EQ(path_disc_mount_path(dir.path / c.user), got.mount_path);
    }
}

TEST(ChoiceResolve, RelativePathsComeBackAbsolute) {
    TempDir dir;
    discfx::write_text(dir.file("r.bin"), "x");
    discfx::write_text(dir.file("r.cue"), sheet("r.bin", 2));
    const fs::path rel = fs::relative(dir.path / "r.bin", fs::current_path());
    // Stops here if the path is still absolute, since the checks below would then say nothing
    // about conversion.
    ASSERT_TRUE(rel.is_relative());
    const DiscImageChoice got = disc_resolve_image(rel);
    EXPECT_TRUE(got.input_path.is_absolute());
    // Compared by file identity, because making the path relative can resolve symbolic links and
    // leave a different spelling of the same folder.
    EXPECT_TRUE(fs::equivalent(got.mount_path, dir.path / "r.cue"));
    EXPECT_TRUE(got.mount_path.is_absolute());
    EXPECT_TRUE(got.data_path.is_absolute());

    // An empty path must stay empty and not turn into the current directory.
    const DiscImageChoice empty = disc_resolve_image(fs::path());
    EXPECT_TRUE(empty.mount_path.empty());
    EXPECT_EQ(empty.message, "");
}

TEST(ChoiceResolve, SameFileByIdentityOrByNormalisedText) {
    TempDir dir;
    discfx::write_text(dir.file("a.bin"), "x");
    // The folder must exist for "sub/../a.bin" to reach the file. "x" in the third row is
    // deliberately not created, so that row can only match as text.
    fs::create_directory(dir.path / "sub");
    std::error_code ec;
    // The error code form does not throw, so where links cannot be created just the link checks at
    // the end are skipped.
    fs::create_symlink(dir.path / "a.bin", dir.path / "link.bin", ec);
    struct Case {
        fs::path a, b;
        bool same;
    };
    const Case cases[] = {
        {dir.path / "a.bin", dir.path / "sub" / ".." / "a.bin", true},
        {dir.path / "a.bin", dir.path / "b.bin", false},
        {dir.path / "x" / ".." / "none.bin", dir.path / "./none.bin", true}, // neither exists: text
        {dir.path / "none.bin", dir.path / "NONE.bin", false},
    };
    // Both paths are printed on failure, as these rows carry no name.
    for (const Case& c : cases) EXPECT_EQ(disc_paths_same_file(c.a, c.b), c.same) << c.a << " " << c.b;
    if (!ec) {
        EXPECT_TRUE(disc_paths_same_file(dir.path / "a.bin", dir.path / "link.bin"));
        // A sheet naming the link is complete for the file behind it.
        discfx::write_text(dir.file("l.cue"), sheet("link.bin", 2));
        // The names "a.bin" and "link.bin" differ as text, so this holds only if the sheet's entry
        // is matched by file identity.
        EXPECT_TRUE(cue_is_complete_for(dir.path / "a.bin", dir.path / "l.cue"));
    }
}

} // namespace
