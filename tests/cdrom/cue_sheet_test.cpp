// Cue sheet parsing: FILE/TRACK/INDEX/PREGAP/POSTGAP, name resolution,
// malformed times, and sheets damaged at random.
#include "cdrom/cue_sheet.h"
#include "cdrom/disc_image.h"

#include "disc_fixture.h"

#include <gtest/gtest.h>

#include <random>

using namespace discfx;

namespace {

// Writes small cue sheets into a temporary directory, parses them and compares the resulting
// tracks and files with values worked out by hand. The sheets pass through parse_text, which
// overwrites t.cue on every call, so data files a test expects to be present must be created
// first. Later cases cover name lookup and the suffix test on their own. Two tests go past the
// parser and open a damaged sheet as a DiscImage, one to check its warnings and the last to read
// sectors from whatever layout survives.
CueSheet parse_text(const TempDir& dir, const std::string& text) {
    write_text(dir.file("t.cue"), text);
    return cue_parse(dir.file("t.cue"));
}

TEST(CueSheet, TrackFields) {
    // Times are held as frames from the start of the file, 75 to a second: INDEX 01 03:12:20 is
    // 3*4500 + 12*75 + 20 = 14420. No 150-frame lead-in is added. A size of 0 means the sheet
    // declared no size that the parser knows.
    struct Expect {
        uint32_t number;
        bool audio;
        uint32_t index01, index00;
        // index00 is 0 both for a real 00:00:00 and for a missing INDEX 00, so has00 is what tells
        // the two apart.
        bool has00;
        // pregap holds only what a PREGAP line gave. The 150 frames between INDEX 00 and INDEX 01
        // in the second case leave it at 0.
        int32_t pregap, postgap;
        uint32_t size;
        // Zero-based position of the FILE line the track belongs to.
        uint64_t file;
    };
    struct Case {
        const char* name;
        const char* text;
        std::vector<Expect> tracks;
    };
    // The first valid INDEX 01 wins: 00:00:05 followed by 00:00:09 gives 5. A malformed time does
    // not use up that place, so 00:59:74 (59*75 + 74 = 4499) is still taken after five bad ones. A
    // TRACK line before any FILE adds nothing and does not make the later TRACK 01 a repeat.
    const Case cases[] = {
        {"PREGAP before an audio track",
         "FILE a.bin BINARY\nTRACK 02 AUDIO\nPREGAP 00:02:00\nINDEX 01 00:00:00\n",
         {{2, true, 0, 0, false, 150, 0, 2352, 0}}},
        {"INDEX 00 and INDEX 01",
         "FILE a.bin BINARY\n  TRACK 01 MODE2/2352\n    INDEX 00 03:10:20\n    INDEX 01 03:12:20\n",
         {{1, false, 14420, 14270, true, 0, 0, 2352, 0}}},
        {"POSTGAP before INDEX 01 is ignored, after it is kept",
         "FILE a.bin BINARY\nTRACK 01 AUDIO\nPOSTGAP 00:00:10\nINDEX 01 00:00:00\nPOSTGAP 00:01:00\n",
         {{1, true, 0, 0, false, 0, 75, 2352, 0}}},
        {"declared sizes",
         "FILE a.bin BINARY\nTRACK 01 MODE1/2048\nINDEX 01 00:00:00\nTRACK 02 MODE2/2336\nINDEX 01 00:01:00\n"
         "TRACK 03 MODE1\nINDEX 01 00:02:00\nTRACK 04 MODE2/9999\nINDEX 01 00:03:00\n",
         {{1, false, 0, 0, false, 0, 0, 2048, 0}, {2, false, 75, 0, false, 0, 0, 2336, 0},
          {3, false, 150, 0, false, 0, 0, 0, 0}, {4, false, 225, 0, false, 0, 0, 0, 0}}},
        {"INDEX before any FILE, after TRACK 0, second INDEX 01 and INDEX 02",
         "TRACK 01 MODE2/2352\nINDEX 01 00:00:00\nFILE a.bin BINARY\nTRACK 0 AUDIO\nINDEX 01 00:00:00\n"
         "TRACK 01 MODE2/2352\nINDEX 01 00:00:05\nINDEX 01 00:00:09\nINDEX 02 00:00:10\n",
         {{1, false, 5, 0, false, 0, 0, 2352, 0}}},
        {"file index follows FILE lines; lower-case keywords",
         "file \"one.bin\" binary\ntrack 01 mode2/2352\nindex 01 00:00:00\n"
         "FILE two.bin BINARY\n\tTRACK 02 AUDIO\n\tINDEX 01 00:00:00\n",
         {{1, false, 0, 0, false, 0, 0, 2352, 0}, {2, true, 0, 0, false, 0, 0, 2352, 1}}},
        // FILE is a keyword only as the first word: these lines must not
        // reset the pending INDEX 00 and PREGAP of track 2.
        {"TITLE, PERFORMER and REM lines that mention a file",
         "FILE a.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nPREGAP 00:00:30\n"
         "TITLE \"File Of Dreams\"\nINDEX 00 00:10:00\nPERFORMER \"The Files\"\nREM FILE \"x.bin\" BINARY\n"
         "INDEX 01 00:12:00\n",
         {{1, false, 0, 0, false, 0, 0, 2352, 0}, {2, true, 900, 750, true, 30, 0, 2352, 0}}},
        // Malformed times are ignored, never wrapped into huge frame counts.
        {"negative, 60-second and 75-frame times are ignored",
         "FILE a.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:-1:00\nINDEX 01 00:60:00\nINDEX 01 00:00:75\n"
         "INDEX 01 -5:00:00\nINDEX 01 99999999:00:00\nINDEX 01 00:59:74\nTRACK 02 AUDIO\nPREGAP 00:00:80\n"
         "PREGAP -1:00:00\nINDEX 01 01:00:00\nPOSTGAP 00:99:00\n",
         {{1, false, 4499, 0, false, 0, 0, 2352, 0}, {2, true, 4500, 0, false, 0, 0, 2352, 0}}},
        // A disc holds tracks 1..99, each once: TRACK 100 and a second
        // TRACK 01 are refused with their INDEX lines.
        {"track numbers above 99 and repeated numbers add no track",
         "FILE a.bin BINARY\nTRACK 100 MODE2/2352\nINDEX 01 00:00:00\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n"
         "TRACK 01 AUDIO\nINDEX 01 00:01:00\nTRACK 02 AUDIO\n"
         "INDEX 01 00:02:00\n",
         {{1, false, 0, 0, false, 0, 0, 2352, 0}, {2, true, 150, 0, false, 0, 0, 2352, 0}}},
        // Numbers beyond 32 bits are out of range, not their low bits
        // (track 1, minute 0).
        {"numbers beyond 32 bits",
         "FILE a.bin BINARY\nTRACK 4294967297 AUDIO\nINDEX 01 00:00:00\nTRACK 02 AUDIO\n"
         "INDEX 01 4294967296:00:00\nPREGAP 00:4294967298:00\nINDEX 01 00:00:07\n",
         {{2, true, 7, 0, false, 0, 0, 2352, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The directory holds no a.bin, so these cases also show that tracks are parsed when the
        // data file is missing.
        TempDir dir;
        CueSheet s = parse_text(dir, c.text);
        ASSERT_TRUE(s.opened);
        // Must stop the test on a mismatch, because the loop below indexes s.tracks by the
        // expected count.
        ASSERT_EQ(s.tracks.size(), c.tracks.size());
        for (size_t i = 0; i < c.tracks.size(); ++i) {
            const CueTrack& t = s.tracks[i];
            const Expect& e = c.tracks[i];
            SCOPED_TRACE("track entry " + std::to_string(i));
            EXPECT_EQ(t.number, e.number);
            EXPECT_EQ(bool(t.audio), e.audio);
            EXPECT_EQ(t.index01, e.index01);
            EXPECT_EQ(t.index00, e.index00);
            EXPECT_EQ(bool(t.has_index00), e.has00);
            EXPECT_EQ(t.pregap, e.pregap);
            EXPECT_EQ(t.postgap, e.postgap);
            EXPECT_EQ(t.declared_sector_size, e.size);
            EXPECT_EQ(t.file_index, e.file);
        }
    }
}

TEST(CueSheet, FileEntries) {
    // binary comes from the type word of the FILE line, present from the disk; a missing file can
    // still be binary.
    struct Expect {
        std::string name;
        bool binary;
        bool present;
    };
    struct Case {
        const char* name;
        const char* text;
        std::vector<Expect> files;
    };
    const Case cases[] = {
        {"quoted name with space and capitals", "FILE \"My Game (Disc 1).bin\" BINARY\n",
         {{"My Game (Disc 1).bin", true, true}}},
        {"unquoted lower case, type in lower case", "FILE game.bin binary\n", {{"game.bin", true, true}}},
        {"WAVE, MP3 and other types are not BINARY",
         "FILE a.wav WAVE\nFILE b.mp3 MP3\nFILE c.bin BINARYX\nFILE d.bin\n",
         {{"a.wav", false, false}, {"b.mp3", false, false}, {"c.bin", false, false}, {"d.bin", false, false}}},
        {"empty or unterminated quotes give no entry", "FILE \"\" BINARY\nFILE \"game.bin BINARY\nFILE\n", {}},
        {"missing file is kept but not present", "FILE \"gone.bin\" BINARY\n", {{"gone.bin", true, false}}},
        {"REM and TITLE lines that mention FILE add nothing",
         "REM FILE \"x.bin\" BINARY\nTITLE \"FILE game.bin BINARY\"\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Both files must exist before the parse, which is when present is settled.
        write_file(dir.file("My Game (Disc 1).bin"), {1});
        write_file(dir.file("game.bin"), {1});
        CueSheet s = parse_text(dir, c.text);
        ASSERT_EQ(s.files.size(), c.files.size());
        for (size_t i = 0; i < c.files.size(); ++i) {
            EXPECT_EQ(s.files[i].name, c.files[i].name);
            EXPECT_EQ(s.files[i].binary, c.files[i].binary) << c.files[i].name;
            EXPECT_EQ(s.files[i].present, c.files[i].present) << c.files[i].name;
        }
    }
}

// Refused tracks and INDEX times beyond the data file are reported on
// stderr; the disc still opens (the layout clamps to the file's end).
TEST(CueSheet, DamagedTrackListsAreReported) {
    TempDir dir;
    // Ten raw sectors, so track 2's INDEX 01 at 00:02:00 (frame 150) falls well past the end.
    write_file(dir.file("a.bin"), std::vector<uint8_t>(2352 * 10, 0));
    write_text(dir.file("t.cue"), "FILE a.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\nTRACK 100 AUDIO\n"
                                  "INDEX 01 00:00:05\nTRACK 01 AUDIO\nINDEX 01 00:00:06\nTRACK 02 AUDIO\n"
                                  "INDEX 00 00:00:08\nINDEX 01 00:02:00\n");
    testing::internal::CaptureStderr();
    DiscImage disc;
    const bool opened = disc.open(dir.file("t.cue"));
    // Taken before the assertion below, so that the capture of stderr is ended even when the open
    // fails.
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(opened) << disc.last_error();
    EXPECT_EQ(disc.track_count(), 2);
    EXPECT_NE(err.find("line 4: track number above 99, track ignored: TRACK 100 AUDIO"), std::string::npos) << err;
    EXPECT_NE(err.find("line 6: track number given twice, track ignored: TRACK 01 AUDIO"), std::string::npos) << err;
    EXPECT_NE(err.find("track 2 INDEX 01 00:02:00 lies past the end of " + dir.file("a.bin") + " (10 sectors)"),
              std::string::npos)
        << err;
    // A track inside the file is not reported.
    EXPECT_EQ(err.find("track 1 INDEX"), std::string::npos) << err;
}

TEST(CueSheet, PredicatesAndUnreadableSheet) {
    TempDir dir;
    write_file(dir.file("a.bin"), {1});
    CueSheet s = parse_text(dir, "FILE a.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"
                                 "FILE b.bin BINARY\nTRACK 02 MODE2/2352\nINDEX 01 00:00:00\n");
    EXPECT_FALSE(s.is_complete()); // b.bin missing
    EXPECT_FALSE(s.has_non_binary_file());
    // Track 1 is audio in a.bin, so the first file with a data track is the second one, index 1.
    EXPECT_EQ(s.first_data_file_index(), 1u);
    write_file(dir.file("b.bin"), {1});
    // The sheet is parsed again, now that b.bin exists.
    EXPECT_TRUE(cue_parse(dir.file("t.cue")).is_complete());
    s = parse_text(dir, "FILE a.bin WAVE\n");
    EXPECT_TRUE(s.has_non_binary_file());
    // A sheet with no tracks also answers 0, so 0 alone does not prove that a data track exists.
    EXPECT_EQ(s.first_data_file_index(), 0u);

    CueSheet none = cue_parse(dir.file("nothing.cue"));
    EXPECT_FALSE(none.opened);
    EXPECT_TRUE(none.files.empty());
    // A directory given as the sheet must come back as not opened, just like a missing file.
    EXPECT_FALSE(cue_parse(dir.path).opened);
}

TEST(CueSheet, ResolvesNames) {
    TempDir dir;
    fs::create_directory(dir.path / "sub");
    write_file(dir.file("game.bin"), {1});
    write_file((dir.path / "sub" / "Track 2.bin").string(), {1});
    struct Case {
        std::string name;
        fs::path expect;
    };
    // Either slash separates folders, and only the last part of the name is matched without regard
    // to case. An absolute name is resolved where it points. When nothing matches, the result is
    // the joined path as spelled in the sheet.
    const Case cases[] = {
        {"game.bin", dir.path / "game.bin"},
        {"GAME.BIN", dir.path / "game.bin"},
        {"sub\\Track 2.bin", dir.path / "sub" / "Track 2.bin"},
        {"sub\\TRACK 2.BIN", dir.path / "sub" / "Track 2.bin"},
        {(dir.path / "GAME.bin").string(), dir.path / "game.bin"},
        {"nothere.bin", dir.path / "nothere.bin"},
        {"SUB/track 2.bin", dir.path / "SUB" / "track 2.bin"}, // folders must be spelled right
    };
    for (const Case& c : cases) EXPECT_EQ(cue_resolve_file_path(dir.path, c.name), c.expect) << c.name;
}

TEST(CueSheet, SuffixTest) {
    struct Case {
        const char* path;
        const char* ext;
        bool match;
    };
    // Case is ignored in both the path and the suffix. The suffix must end the path and have
    // something before it, so a bare ".cue" does not match.
    const Case cases[] = {
        {"GAME.CUE", ".cue", true},   {"game.cue", ".cue", true},  {"dir.x/archive.cue.bak", ".cue", false},
        {"game.chd", ".cue", false},  {".cue", ".cue", false},     {"game", ".cue", false},
        {"game.Chd", ".CHD", true},   {"a.cuex", ".cue", false},
    };
    for (const Case& c : cases) EXPECT_EQ(disc_path_has_suffix(c.path, c.ext), c.match) << c.path;
}

TEST(CueSheet, RandomByteFlipsNeverCrash) {
    TempDir dir;
    ExpectedDisc d = make_multi_bin_disc(dir, true);
    const std::vector<uint8_t> base = read_all(d.cue);
    // The fixed seed makes each run damage the sheets in the same way, so a failure can be
    // repeated.
    std::mt19937 rng(99);
    std::vector<uint8_t> s(2352);
    // Characters that matter to the cue syntax; putting them in yields wrong times, broken quotes
    // and split lines more often than bit flips alone would.
    const char digits[] = "0123456789:-\"\n \\";
    for (int iter = 0, n = fuzz_iterations(400); iter < n; ++iter) {
        // Each round starts from the intact sheet, so damage does not pile up over the rounds.
        std::vector<uint8_t> f = base;
        int flips = 1 + int(rng() % 8);
        for (int k = 0; k < flips; ++k) {
            size_t at = rng() % f.size();
            // Half of the edits write a syntax character, the other half flip one bit. The - 1
            // leaves out the string's closing NUL.
            if (rng() % 2)
                f[at] = uint8_t(digits[rng() % (sizeof digits - 1)]);
            else
                f[at] ^= uint8_t(1u << (rng() % 8));
        }
        // Written to the directory given to make_multi_bin_disc, under its own name, so FILE lines
        // that survive the damage can still find their data.
        write_file(dir.file("fuzz.cue"), f);
        CueSheet sheet = cue_parse(dir.file("fuzz.cue"));
        (void)sheet;
        DiscImage img;
        // Refusing a damaged sheet is a valid outcome; only sheets that open go on to the reads.
        if (!img.open(dir.file("fuzz.cue"))) continue;
        uint32_t end = img.leadout_lba();
        // A damaged time can make the disc very long, so the scan stops at 3000 and takes every
        // seventh sector, at most 429 a round.
        for (uint32_t lba = 0; lba < end && lba < 3000; lba += 7) {
            // Results are ignored on purpose: a read may fail, but it must not crash. The
            // 2352-byte buffer holds a full raw sector and serves both calls.
            img.read_raw_sector(lba, s.data());
            img.read_sector(lba, s.data());
        }
    }
}

} // namespace
