// Disc inspection: boot serial and region, volume identifier, CRC-32, the
// TOC fingerprint, and the netplay requirements on cue, bin and CHD mounts.
#include "cdrom/disc_image.h"
#include "cdrom/disc_inspect.h"
#include "iso_fixture.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>

using discfx::TempDir;
using isofx::bytes;
namespace fs = std::filesystem;

namespace {

// Splits a frame count the way cue sheets do: 75 frames a second, 4500 a minute. For example 675
// gives 00:09:00. It adds no 150-frame lead-in offset, because the INDEX times built from it count
// from the start of the bin file, not from the start of the disc.
std::string msf(uint32_t frames) {
    char b[16];
    std::snprintf(b, sizeof b, "%02u:%02u:%02u", frames / 4500, (frames / 75) % 60, frames % 75);
    return b;
}

// A game disc: data track game.bin (raw ISO, boot file SLUS_012.34) and ten
// audio tracks of one second each in audio.bin, described by game.cue.
constexpr int kTracks = 11;
// Has to leave room for the volume descriptor at LBA 16 and the files after it. With the data
// track mounted alone this is also the lead-out, which the netplay lead-out message below quotes.
constexpr uint32_t kDataSectors = 40;
constexpr uint32_t kAudioPerTrack = 75; // chdman refuses tracks shorter than a second

// Track t starts (t - 2) * 75 frames into the audio file, so track 2 is at 00:00:00 and track 11
// at 00:09:00. No track has a pregap, which puts the lead-out at 40 + 10 * 75 = 790. The names are
// only written into the text, so tests can also use this for sheets whose files do not exist.
std::string game_sheet(const std::string& data, const std::string& audio) {
    std::string s = "FILE \"" + data + "\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n";
    s += "FILE \"" + audio + "\" BINARY\n";
    for (int t = 2; t <= kTracks; ++t) {
        char line[64];
        std::snprintf(line, sizeof line, "  TRACK %02d AUDIO\n", t);
        s += line;
        s += "    INDEX 01 " + msf(uint32_t(t - 2) * kAudioPerTrack) + "\n";
    }
    return s;
}

// The folder must exist before the call. The three files get fixed names because the sheet refers
// to its bins by bare name, which is what lets the tests copy game.bin into another folder and
// change what it mounts as.
void write_game(const fs::path& folder, const std::string& extra_file_text = "") {
    std::vector<isofx::IsoFile> files = {
        {"SYSTEM.CNF;1", bytes(isofx::system_cnf("cdrom:\\SLUS_012.34;1"))},
        {"SLUS_012.34;1", std::vector<uint8_t>(3000, 0x11)},
    };
    // The note gives the byte scan something to find that SYSTEM.CNF does not name. Without the
    // text the disc holds no NOTES.TXT at all.
    if (!extra_file_text.empty()) files.push_back({"NOTES.TXT;1", bytes(extra_file_text)});
    discfx::write_file((folder / "game.bin").string(), isofx::to_raw(isofx::build_iso(files, "TARN GAME", kDataSectors)));
    std::vector<uint8_t> audio;
    // Ten audio tracks of 75 sectors make 750 sectors, exactly what the last INDEX plus one more
    // second needs. A shorter file would leave track 11 without its full length.
    for (uint32_t i = 0; i < uint32_t(kTracks - 1) * kAudioPerTrack; ++i) discfx::append(audio, discfx::audio_sector(i));
    discfx::write_file((folder / "audio.bin").string(), audio);
    discfx::write_text((folder / "game.cue").string(), game_sheet("game.bin", "audio.bin"));
}

// Hashes the text with the system's sha256sum, so the fingerprint is checked against a second
// implementation and not against itself. The tool prints the digest as 64 hex digits followed by
// the file name, hence the cut at 64. The failure text can never equal a 64-digit digest, so a
// missing tool fails the comparison.
std::string sha256sum_of(const TempDir& dir, const std::string& text) {
    const std::string in = dir.file("fp.txt"), out = dir.file("fp.sum");
    discfx::write_text(in, text);
    if (discfx::run_program({"sha256sum", in}, out) != 0) return "sha256sum failed";
    const std::vector<uint8_t> sum = discfx::read_all(out);
    return std::string(sum.begin(), sum.begin() + std::min<size_t>(64, sum.size()));
}

TEST(InspectSerial, FromSystemCnf) {
    struct Case {
        const char* text;
        const char* serial;
    };
    // The serial is four letters and five digits, put together from the file name: SLUS_012.34
    // gives SLUS, 012 and 34, so SLUS-01234. The rows show that letter case does not matter, that
    // directories and either kind of slash before the name are passed over, and that a name which
    // does not fit sends the search on to the next cdrom: in the text.
    const Case cases[] = {
        {"BOOT = cdrom:\\SLUS_012.34;1\r\n", "SLUS-01234"},
        {"BOOT=cdrom:SLPM_123.45;1", "SLPM-12345"},
        {"BOOT = CDROM:\\DATA\\SCES_123.45;1", "SCES-12345"},
        {"boot = cdrom://scus_944.55;1", "SCUS-94455"},
        {"BOOT = cdrom:\\SLUS_12.34;1\nBOOT2 = cdrom:\\SLES_543.21;1", "SLES-54321"}, // first too short
        {"BOOT = cdrom:\\MAIN.EXE;1", ""},
        {"BOOT = cdrom:\\ABC1_123.45;1", ""},
        {"BOOT = cdrom: SLUS_012.34", ""}, // the name stops at the space
        {"cdrom:SLUS01234", "SLUS-01234"},
        {"cdrom:SLUS0123", ""},
        {"xxcdrom:", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> b = bytes(c.text);
        EXPECT_EQ(disc_serial_from_system_cnf(b.data(), b.size()), c.serial) << c.text;
    }
    // A boot line cut off by the end of the bytes still reads up to it.
    const std::vector<uint8_t> cut = bytes("BOOT = cdrom:\\SLUS_012.34");
    EXPECT_EQ(disc_serial_from_system_cnf(cut.data(), cut.size()), "SLUS-01234");
    // A null pointer has to be turned away before any byte is read, even though the size claims
    // ten.
    EXPECT_EQ(disc_serial_from_system_cnf(nullptr, 10), "");
}

TEST(InspectSerial, RegionFromSerialAndByteSearch) {
    // Four characters are enough to settle the region: SLES with no number after it is still PAL,
    // lower case works too, and SLU is too short to match. An unknown prefix gives an empty region
    // and no default.
    const std::pair<const char*, const char*> regions[] = {
        {"SCUS-94455", "NTSC-U"}, {"slus-01234", "NTSC-U"}, {"LSP9", "NTSC-U"}, {"SCES-1", "PAL"}, {"SLES", "PAL"},
        {"SCED", "PAL"},          {"SLED", "PAL"},          {"SCPS", "NTSC-J"}, {"SLPS", "NTSC-J"}, {"SLPM", "NTSC-J"},
        {"SCPM", "NTSC-J"},       {"ESPM", "NTSC-J"},       {"ABCD-12345", ""}, {"SLU", ""},        {"", ""},
    };
    for (const auto& [serial, region] : regions) EXPECT_EQ(disc_region_from_serial(serial), region) << serial;

    // The explicit lengths keep the embedded NUL in both strings; built from the bare literal,
    // each would end at it and the test would no longer show that the search handles binary data.
    const std::vector<uint8_t> b = bytes(std::string("ab\0cd", 5));
    EXPECT_TRUE(disc_bytes_contain(b.data(), b.size(), std::string("b\0c", 3)));
    EXPECT_TRUE(disc_bytes_contain(b.data(), b.size(), "cd"));
    EXPECT_FALSE(disc_bytes_contain(b.data(), b.size(), "CD"));
    // An empty needle counts as not found, so a caller with no serial to look for gets no
    // accidental match.
    EXPECT_FALSE(disc_bytes_contain(b.data(), b.size(), ""));
    // Only one byte is offered although the buffer holds five: the search must respect the given
    // size and cope with a needle longer than the data.
    EXPECT_FALSE(disc_bytes_contain(b.data(), 1, "ab"));
}

// The two-track layout of a disc whose audio track starts at LBA 250150
// after a two-second pregap, lead-out at 300000: sparse files keep it small.
TEST(InspectFingerprint, TextAndDigestOfATwoTrackDisc) {
    TempDir dir;
    const std::vector<uint8_t> iso = isofx::build_iso({}, "BIG", 32);
    discfx::write_file(dir.file("data.bin"), isofx::to_raw(iso));
    // Growing the file to 250000 sectors fixes the length of track 1, and so the LBA where the
    // pregap of track 2 begins. Only the first 32 sectors hold the file system; the rest reads as
    // zeros.
    fs::resize_file(dir.path / "data.bin", uint64_t(250000) * 2352);
    discfx::write_file(dir.file("music.bin"), {});
    // PREGAP takes up 150 sectors of disc time but no bytes in the file. Track 2 therefore starts
    // at 250000 + 150 = 250150, and 49850 sectors of music end at the lead-out, 300000.
    fs::resize_file(dir.path / "music.bin", uint64_t(49850) * 2352);
    discfx::write_text(dir.file("big.cue"), "FILE \"data.bin\" BINARY\n TRACK 01 MODE2/2352\n INDEX 01 00:00:00\n"
                                             "FILE \"music.bin\" BINARY\n TRACK 02 AUDIO\n PREGAP 00:02:00\n"
                                             " INDEX 01 00:00:00\n");
    // Spelled out in full because the digest covers every byte, the final newline included: any
    // change to this layout changes the fingerprint of every disc. The pregap field is the LBA
    // where the pregap begins, not its length, so track 2 has 250000 here and not 150.
    const std::string text = "tarnwheel-toc-v1\ntracks=2\nleadout=300000\nt=1,a=0,start=0,pregap=0\n"
                             "t=2,a=1,start=250150,pregap=250000\n";
    DiscImage img;
    ASSERT_TRUE(img.open(dir.file("big.cue"))) << img.last_error();
    EXPECT_EQ(disc_toc_fingerprint_text(img), text);

    const DiscInspection r = disc_inspect(dir.file("big.cue"), "", 0, false, false, nullptr);
    EXPECT_TRUE(r.toc_mounted);
    EXPECT_EQ(r.track_count, 2);
    EXPECT_EQ(r.leadout_lba, 300000u);
    EXPECT_EQ(r.toc_fingerprint, sha256sum_of(dir, text));
    EXPECT_EQ(r.volume_id, "BIG");
    EXPECT_TRUE(r.netplay_allowed);
}

TEST(InspectDisc, SerialRegionAndFingerprintAcrossMounts) {
    TempDir dir;
    write_game(dir.path);
    // The same data track alone in another folder, and beside a sheet whose
    // audio file is missing.
    fs::create_directory(dir.path / "bare");
    // No sheet lies in this folder, so there is nothing to redirect to and the data file mounts as
    // a disc of one track.
    fs::copy_file(dir.path / "game.bin", dir.path / "bare" / "game.bin");
    fs::create_directory(dir.path / "partial");
    fs::copy_file(dir.path / "game.bin", dir.path / "partial" / "game.bin");
    discfx::write_text((dir.path / "partial" / "game.cue").string(), game_sheet("game.bin", "audio.bin"));

    // The two flags describe opposite moves: redirected means a data file was given and its sheet
    // was mounted, fell_back means a sheet was given and only its data file could be mounted. In
    // the second case cue_mounted is false even though the path names a .cue.
    struct Case {
        const char* what;
        fs::path path;
        bool cue_mounted, redirected, fell_back;
        int tracks;
    };
    const Case cases[] = {
        {"sheet", dir.path / "game.cue", true, false, false, kTracks},
        {"data file redirected to its sheet", dir.path / "game.bin", true, true, false, kTracks},
        {"bare data file", dir.path / "bare" / "game.bin", false, false, false, 1},
        {"sheet missing its audio file", dir.path / "partial" / "game.cue", false, false, true, 1},
    };
    // Filled in the order of the cases, and read by index after the loop. The checks inside the
    // loop are EXPECT, which carries on after a failure, so all four entries are there when the
    // indexes are used.
    std::vector<std::string> fps;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const DiscInspection r = disc_inspect(c.path.string(), "", 0, false, false, nullptr);
        EXPECT_TRUE(r.image_opened);
        EXPECT_TRUE(r.iso_found);
        EXPECT_TRUE(r.toc_mounted);
        EXPECT_EQ(r.volume_id, "TARN GAME");
        EXPECT_EQ(r.serial, "SLUS-01234");
        EXPECT_EQ(r.region, "NTSC-U");
        EXPECT_EQ(r.cue_mounted, c.cue_mounted);
        EXPECT_EQ(r.redirected, c.redirected);
        EXPECT_EQ(r.fell_back, c.fell_back);
        EXPECT_EQ(r.track_count, c.tracks);
        EXPECT_EQ(r.toc_fingerprint.size(), 64u);
        EXPECT_FALSE(r.crc_computed);
        EXPECT_TRUE(r.netplay_allowed);
        fps.push_back(r.toc_fingerprint);
    }
    EXPECT_EQ(fps[0], fps[1]); // sheet and redirected data file: one disc
    // Eleven tracks with lead-out 790 against one track with lead-out 40: the same data track, but
    // a different table of contents.
    EXPECT_NE(fps[0], fps[2]);
    EXPECT_EQ(fps[2], fps[3]); // both mount the data track alone
    DiscImage img;
    ASSERT_TRUE(img.open(dir.file("game.cue")));
    EXPECT_EQ(fps[0], sha256sum_of(dir, disc_toc_fingerprint_text(img)));
}

TEST(InspectDisc, ExpectedSerialAndCrc) {
    TempDir dir;
    // The note spells the serial as a file name, ABCD_123.45, while the case below asks for
    // ABCD-12345. A match shows that the scan looks for the disc spelling as well as the one it
    // was given.
    write_game(dir.path, "a copy of ABCD_123.45 in a note");
    const std::string bin = dir.file("game.bin");
    const std::vector<uint8_t> whole = discfx::read_all(bin);
    const uint32_t crc = uint32_t(::crc32(0L, whole.data(), uInt(whole.size())));
    struct Case {
        const char* expected;
        bool matches;
    };
    // The four rows take different routes: ABCD-12345 is found only in the note, slus-01234 agrees
    // with SYSTEM.CNF in spite of its case, SLUS-01235 is nowhere on the disc, and NOTES has no
    // serial's shape but occurs as plain bytes in a file name.
    const Case cases[] = {{"ABCD-12345", true}, {"slus-01234", true}, {"SLUS-01235", false}, {"NOTES", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        const DiscInspection r = disc_inspect(dir.file("game.cue"), c.expected, crc, true, true, nullptr);
        EXPECT_TRUE(r.expected_serial_given);
        EXPECT_EQ(r.serial_matches, c.matches);
        EXPECT_EQ(r.region, "NTSC-U"); // from the disc's own serial
        EXPECT_TRUE(r.crc_computed);
        EXPECT_TRUE(r.crc_compare_requested);
        EXPECT_EQ(r.crc32, crc); // the data file, not the audio
        EXPECT_TRUE(r.crc_matches);
    }
    // Flipping one bit of the right CRC is enough to make it wrong. The empty expected serial must
    // be reported as not given, as opposed to given and not matched.
    const DiscInspection wrong = disc_inspect(bin, "", crc ^ 1, true, true, nullptr);
    EXPECT_FALSE(wrong.expected_serial_given);
    EXPECT_FALSE(wrong.crc_matches);
}

// The file system's SYSTEM.CNF answers for the serial: the early-disc byte
// scan is the fallback for a disc whose file system holds no SYSTEM.CNF,
// and for an expected serial the file system did not give.
TEST(InspectDisc, SerialFromTheFileSystemBeforeAnyByteScan) {
    TempDir dir;
    struct Case {
        const char* name;
        bool system_cnf;
        const char* expected;
        const char* serial;
        bool matches;
    };
    const Case cases[] = {
        {"named.bin", true, "", "", false},               // BOOT names DEMO.EXE: no serial, no scan
        {"bare.bin", false, "", "SLUS-99999", false},     // no SYSTEM.CNF: the note is found
        {"expected.bin", true, "SLUS-99999", "", true},   // expected, not given: the scan finds it
        {"other.bin", true, "SCES-00001", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The note with SLUS_999.99 is on all four images, so the serial field shows whether the
        // scan supplied it: it stays empty wherever SYSTEM.CNF exists, even though a serial could
        // be found.
        std::vector<isofx::IsoFile> files = {{"DEMO.EXE;1", std::vector<uint8_t>(3000, 0x11)},
                                             {"NOTES.TXT;1", bytes("an old BOOT = cdrom:\\SLUS_999.99;1 line")}};
        // DEMO.EXE is a valid boot file but does not have the form of a serial, so the file system
        // gives an answer and that answer is empty.
        if (c.system_cnf) files.push_back({"SYSTEM.CNF;1", bytes(isofx::system_cnf("cdrom:\\DEMO.EXE;1"))});
        discfx::write_file(dir.file(c.name), isofx::to_raw(isofx::build_iso(files, "DEMO", kDataSectors)));
        const DiscInspection r = disc_inspect(dir.file(c.name), c.expected, 0, false, false, nullptr);
        EXPECT_TRUE(r.iso_found);
        EXPECT_EQ(r.serial, c.serial);
        // For expected.bin this is true while the serial above is empty: a hit for the expected
        // serial sets the match and is not copied into the serial.
        EXPECT_EQ(r.serial_matches, c.matches);
    }
}

// The descriptor is looked for at LBA 16 of a raw image, then of a cooked
// one, only where the file is long enough to hold it.
TEST(InspectDisc, DescriptorProbeNeedsTheWholeSector) {
    TempDir dir;
    // The blanks around the name test the trimming: the trailing spaces and tab go, the leading
    // spaces stay.
    const std::vector<uint8_t> iso = isofx::build_iso({}, "  SPACED ID \t ", 32);
    const std::vector<uint8_t> raw = isofx::to_raw(iso);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool found;
    };
    // The sizes sit on either side of the limit. Cooked, sector 16 ends at 17 * 2048 = 34816. Raw,
    // it begins at 16 * 2352 = 37632, its data follows 24 bytes of sync and headers, and 37656 +
    // 2048 = 39704. The raw probe thus needs the descriptor's data but not the error correction
    // bytes after it. The zero file is long enough for both probes and fails only for want of
    // CD001.
    const Case cases[] = {
        {"cooked34816.iso", std::vector<uint8_t>(iso.begin(), iso.begin() + 34816), true},
        {"cooked34815.iso", std::vector<uint8_t>(iso.begin(), iso.begin() + 34815), false},
        {"raw39704.bin", std::vector<uint8_t>(raw.begin(), raw.begin() + 39704), true},
        {"raw39703.bin", std::vector<uint8_t>(raw.begin(), raw.begin() + 39703), false},
        {"zeros.iso", std::vector<uint8_t>(40000, 0), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        discfx::write_file(dir.file(c.name), c.bytes);
        const DiscInspection r = disc_inspect(dir.file(c.name), "SLES-12345", 0, false, false, nullptr);
        // True for every row: a file that opens but holds no descriptor is a different result from
        // one that cannot be opened, and has a different message.
        EXPECT_TRUE(r.image_opened);
        EXPECT_EQ(r.iso_found, c.found);
        EXPECT_EQ(r.region, "PAL"); // no serial on the disc: the expected one decides
        if (c.found) {
            EXPECT_EQ(r.volume_id, "  SPACED ID");
            EXPECT_FALSE(r.serial_matches);
        } else {
            EXPECT_EQ(r.message, "No ISO9660 CD001 header was found at the standard PS1 disc locations.");
        }
    }
}

TEST(InspectDisc, MissingImage) {
    TempDir dir;
    DiscNetplayRequirements none;
    const DiscInspection r = disc_inspect(dir.file("none.iso"), "", 0, false, false, nullptr);
    EXPECT_FALSE(r.toc_mounted);
    EXPECT_FALSE(r.image_opened);
    EXPECT_TRUE(r.toc_fingerprint.empty());
    EXPECT_EQ(r.message, "Could not open the disc image or its CUE-referenced BIN file.");
    EXPECT_FALSE(r.netplay_allowed);
    // Requirements that ask for nothing still need a mounted table of contents, so the answer is
    // the same as with a null pointer, now with a message to explain it.
    const DiscInspection q = disc_inspect(dir.file("none.iso"), "", 0, false, false, &none);
    EXPECT_FALSE(q.netplay_allowed);
    EXPECT_EQ(q.netplay_message, "Disc TOC could not be opened for netplay.");

    // A sheet that lists only missing files: the choice's note is the message.
    discfx::write_text(dir.file("g.cue"), game_sheet("nowhere.bin", "none.bin"));
    const DiscInspection s = disc_inspect(dir.file("g.cue"), "", 0, false, false, nullptr);
    EXPECT_FALSE(s.toc_mounted);
    EXPECT_TRUE(s.image_opened); // the sheet itself is the data path
    EXPECT_EQ(s.message, "No ISO9660 CD001 header was found at the standard PS1 disc locations.");
}

// A disc mastered by genisoimage (its own directory records and padding),
// wrapped into raw sectors with an audio track after it, as the project's
// test discs are made.
TEST(InspectDisc, DiscMasteredByGenisoimage) {
    TempDir dir;
    const fs::path root = dir.path / "root";
    fs::create_directories(root / "DATA");
    discfx::write_text((root / "SYSTEM.CNF").string(), isofx::system_cnf("cdrom:\\DATA\\SCES_123.45;1"));
    // 70000 bytes take 35 sectors of 2048, so reading the file back below has to cross sector
    // boundaries and stop inside the last one.
    discfx::write_file((root / "DATA" / "SCES_123.45").string(), std::vector<uint8_t>(70000, 0x42));
    discfx::write_text((root / "README.TXT").string(), "mastered");
    const std::string iso = dir.file("master.iso");
    ASSERT_EQ(discfx::run_program({"genisoimage", "-quiet", "-o", iso, "-V", "TARN REAL", root.string()}), 0)
        << "genisoimage is needed (tools/setup.sh installs it)";
    discfx::write_file(dir.file("real.bin"), isofx::to_raw(discfx::read_all(iso)));
    std::vector<uint8_t> audio;
    // The 150 sectors split at INDEX 01: the first 75 are the pregap stored in the file, the last
    // 75 the track proper.
    for (uint32_t i = 0; i < 150; ++i) discfx::append(audio, discfx::audio_sector(i));
    discfx::write_file(dir.file("real_audio.bin"), audio);
    discfx::write_text(dir.file("real.cue"), "FILE \"real.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                                              "FILE \"real_audio.bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 00 00:00:00\n"
                                              "    INDEX 01 00:01:00\n");

    // The sheet lists real.bin and not master.iso, so the first path is read as a cooked image and
    // the second goes through the sheet to the raw one. Both must give the same identity.
    for (const std::string& path : {iso, dir.file("real.bin")}) {
        SCOPED_TRACE(path);
        const DiscInspection r = disc_inspect(path, "", 0, false, false, nullptr);
        EXPECT_TRUE(r.iso_found);
        EXPECT_EQ(r.volume_id, "TARN REAL");
        EXPECT_EQ(r.serial, "SCES-12345");
        EXPECT_EQ(r.region, "PAL");
    }
    const DiscInspection via_bin = disc_inspect(dir.file("real.bin"), "", 0, false, false, nullptr);
    EXPECT_TRUE(via_bin.redirected);
    EXPECT_EQ(via_bin.track_count, 2);

    DiscImage img;
    ASSERT_TRUE(img.open(dir.file("real.cue")));
    std::vector<uint8_t> buf(80000, 0);
    // The path is in lower case, with a forward slash and no ;1, and must still find the file. The
    // count returned is the file's size, not the 80000 bytes of the buffer, and the byte at 69999
    // shows that the last partial sector arrived.
    EXPECT_EQ(img.read_file("data/sces_123.45", buf.data(), uint32_t(buf.size())), 70000u);
    EXPECT_EQ(buf[69999], 0x42);
    EXPECT_EQ(img.read_file("README.TXT", buf.data(), 100), 8u);
    // How much genisoimage pads the image is not fixed here, so the positions are worked back from
    // the lead-out: the track starts 75 sectors before it and its stored pregap 150 before it.
    EXPECT_EQ(disc_toc_fingerprint_text(img), "tarnwheel-toc-v1\ntracks=2\nleadout=" + std::to_string(img.leadout_lba()) +
                                                  "\nt=1,a=0,start=0,pregap=0\nt=2,a=1,start=" +
                                                  std::to_string(img.leadout_lba() - 75) + ",pregap=" +
                                                  std::to_string(img.leadout_lba() - 150) + "\n");
}

struct NetplayCase {
    const char* what;
    // The fields in order are: full sheet required, track count, whether the lead-out is checked,
    // the lead-out, and the fingerprint. A count of 0 or an empty fingerprint means no demand; the
    // lead-out needs its own flag.
    DiscNetplayRequirements req;
    bool redirected_ok, bare_ok, fell_back_ok;
    std::string bare_message; // for the bare data file
};

TEST(InspectNetplay, RequirementsOnCueBareAndFallenBackMounts) {
    TempDir dir;
    write_game(dir.path);
    fs::create_directory(dir.path / "bare");
    fs::copy_file(dir.path / "game.bin", dir.path / "bare" / "game.bin");
    fs::create_directory(dir.path / "partial");
    fs::copy_file(dir.path / "game.bin", dir.path / "partial" / "game.bin");
    discfx::write_text((dir.path / "partial" / "game.cue").string(), game_sheet("game.bin", "audio.bin"));
    // Taken from the sheet with no requirements set, so the fingerprint rows compare against this
    // very disc and no digest has to be kept up to date in the test.
    const std::string full_fp = disc_inspect(dir.file("game.cue"), "", 0, false, false, nullptr).toc_fingerprint;
    std::string upper_fp = full_fp;
    // The cast matters because toupper is undefined for negative values, which a plain char may
    // hold. The row that uses the result expects a refusal: the comparison is exact, and the
    // digest is in lower case.
    for (char& c : upper_fp) c = char(std::toupper(static_cast<unsigned char>(c)));
    const uint32_t leadout = kDataSectors + (kTracks - 1) * kAudioPerTrack;

    const std::string cue_msg = "Netplay requires the full .cue (with all track files), not a bare .bin / incomplete dump.";
    const std::string fp_msg = "Disc TOC fingerprint does not match this build's required dump.";
    // In the last row the bare file breaks every rule at once and the message is the one about the
    // sheet, so that check has to come first; changing the order of the checks changes what the
    // player reads. The one-track row is the reverse of the others: it refuses the full disc and
    // accepts the two that mount the data track alone.
    const NetplayCase cases[] = {
        {"nothing required", {}, true, true, true, ""},
        {"the full sheet", {true, 0, false, 0, ""}, true, false, false, cue_msg},
        {"any track count", {false, 0, false, 0, ""}, true, true, true, ""},
        {"eleven tracks", {false, kTracks, false, 0, ""}, true, false, false,
         "Disc has 1 track(s); netplay requires 11 (use the supported multi-track .cue dump)."},
        {"one track", {false, 1, false, 0, ""}, false, true, true, ""},
        {"the lead-out", {false, 0, true, leadout, ""}, true, false, false,
         "Disc lead-out LBA " + std::to_string(kDataSectors) + " != required " + std::to_string(leadout) + "."},
        {"the fingerprint", {false, 0, false, 0, full_fp}, true, false, false, fp_msg},
        {"the fingerprint in upper case", {false, 0, false, 0, upper_fp}, false, false, false, fp_msg},
        {"everything at once", {true, kTracks, true, leadout, full_fp}, true, false, false, cue_msg},
    };
    for (const NetplayCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Given as the .bin on purpose: it mounts through game.cue beside it, and must then
        // satisfy even the rule that demands the full sheet.
        const DiscInspection redirected = disc_inspect(dir.file("game.bin"), "", 0, false, false, &c.req);
        const DiscInspection bare = disc_inspect((dir.path / "bare" / "game.bin").string(), "", 0, false, false, &c.req);
        const DiscInspection fell = disc_inspect((dir.path / "partial" / "game.cue").string(), "", 0, false, false, &c.req);
        EXPECT_EQ(redirected.netplay_allowed, c.redirected_ok) << redirected.netplay_message;
        EXPECT_EQ(bare.netplay_allowed, c.bare_ok);
        EXPECT_EQ(bare.netplay_message, c.bare_message);
        EXPECT_EQ(fell.netplay_allowed, c.fell_back_ok) << fell.netplay_message;
        EXPECT_TRUE(fell.toc_mounted); // the mount works; only the rules refuse it
    }
    // Twelve required of an eleven-track disc names both counts in order.
    DiscNetplayRequirements twelve;
    // The other fields keep their defaults, so the track count alone causes the refusal. The
    // disc's own count comes first in the message, the required one second.
    twelve.required_tracks = 12;
    EXPECT_EQ(disc_inspect(dir.file("game.bin"), "", 0, false, false, &twelve).netplay_message,
              "Disc has 11 track(s); netplay requires 12 (use the supported multi-track .cue dump).");
}

// A CHD made by chdman from the same disc: inspected through the image layer,
// and held to the netplay requirements like any other mount.
TEST(InspectNetplay, ChdDiscIsInspectedAndHeldToTheRequirements) {
    TempDir dir;
    write_game(dir.path);
    const std::string chd = dir.file("game.chd");
    ASSERT_TRUE(discfx::make_chd(dir.file("game.cue"), chd, "cdzl", 0));

    const DiscInspection plain = disc_inspect(chd, "SLUS-01234", 0, false, false, nullptr);
    EXPECT_TRUE(plain.image_opened);
    EXPECT_TRUE(plain.iso_found);
    EXPECT_TRUE(plain.toc_mounted);
    // A CHD carries its whole track table, yet it does not count as a mounted sheet. This is why
    // the row below that demands a cue sheet refuses it although all eleven tracks are there.
    EXPECT_FALSE(plain.cue_mounted);
    EXPECT_EQ(plain.volume_id, "TARN GAME");
    EXPECT_EQ(plain.serial, "SLUS-01234");
    EXPECT_EQ(plain.region, "NTSC-U");
    EXPECT_TRUE(plain.serial_matches);
    EXPECT_EQ(plain.track_count, kTracks);
    EXPECT_EQ(plain.message, "");
    EXPECT_TRUE(plain.netplay_allowed);
    ASSERT_EQ(plain.toc_fingerprint.size(), 64u);
    DiscImage img;
    ASSERT_TRUE(img.open(chd));
    // The expected digest comes from the CHD opened directly, so this checks that inspection and
    // the image layer see the same table.
    EXPECT_EQ(plain.toc_fingerprint, sha256sum_of(dir, disc_toc_fingerprint_text(img)));

    struct Case {
        const char* what;
        DiscNetplayRequirements req;
        bool ok;
        std::string message;
    };
    // The accepted row takes its lead-out and fingerprint from the plain inspection above, so it
    // holds whatever layout the CHD reports. Each refused row breaks one rule only, which ties
    // every message to its own check.
    const Case cases[] = {
        {"nothing required", {}, true, ""},
        {"its own track count and fingerprint", {false, kTracks, true, plain.leadout_lba, plain.toc_fingerprint}, true, ""},
        {"a cue sheet", {true, 0, false, 0, ""}, false,
         "Netplay requires the full .cue (with all track files), not a bare .bin / incomplete dump."},
        {"twelve tracks", {false, 12, false, 0, ""}, false,
         "Disc has 11 track(s); netplay requires 12 (use the supported multi-track .cue dump)."},
        {"another lead-out", {false, 0, true, 7, ""}, false,
         "Disc lead-out LBA " + std::to_string(plain.leadout_lba) + " != required 7."},
        {"another fingerprint", {false, 0, false, 0, std::string(64, '0')}, false,
         "Disc TOC fingerprint does not match this build's required dump."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const DiscInspection r = disc_inspect(chd, "", 0, false, false, &c.req);
        EXPECT_EQ(r.netplay_allowed, c.ok);
        EXPECT_EQ(r.netplay_message, c.message);
    }

    // The whole-disc CRC runs over every raw sector of the CHD.
    const DiscInspection crc = disc_inspect(chd, "", 0, false, true, nullptr);
    EXPECT_TRUE(crc.crc_computed);
    // Called with Z_NULL, zlib returns the starting value for a running CRC. Feeding the sectors
    // in one by one then gives the same result as a single call over all of them joined, so the
    // disc never has to be in memory at once.
    uLong want = ::crc32(0L, Z_NULL, 0);
    uint8_t raw[2352];
    // Runs to the lead-out, audio tracks included, unlike a cue mount, where the CRC covers the
    // data file alone. The two values are therefore not comparable for the same disc.
    for (uint32_t lba = 0; lba < img.leadout_lba(); ++lba) {
        ASSERT_TRUE(img.read_raw_sector(lba, raw));
        want = ::crc32(want, raw, 2352);
    }
    // uLong is 64 bits wide on some platforms, so it is narrowed to the width of the reported
    // field before comparing.
    EXPECT_EQ(crc.crc32, uint32_t(want));
}

} // namespace
