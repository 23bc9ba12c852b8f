// Disc images from cue sheets and single image files, read back sector by
// sector against the bytes the fixture wrote.
#include "cdrom/disc_image.h"

#include "disc_fixture.h"

#include <gtest/gtest.h>

using namespace discfx;

namespace {

// Every LBA in raw and user form, the track table and the lead-out.
void expect_disc_matches(DiscImage& img, const ExpectedDisc& d) {
    // Checked first and fatally, because the sector loop below takes its bound from the expected
    // lead-out. A fatal assertion leaves only this helper, so the caller's loop goes on to its
    // next case.
    ASSERT_EQ(img.leadout_lba(), d.leadout());
    ASSERT_EQ(img.track_count(), int(d.tracks.size()));
    for (const auto& t : d.tracks) {
        SCOPED_TRACE("track " + std::to_string(t.number));
        EXPECT_EQ(img.track_start(int(t.number)), t.start);
        EXPECT_EQ(img.track_pregap_start(int(t.number)), t.pregap_start);
        EXPECT_EQ(img.track_is_audio(int(t.number)), t.audio);
    }
    std::vector<uint8_t> raw(2352), user(2048);
    for (uint32_t lba = 0; lba < d.leadout(); ++lba) {
        ASSERT_TRUE(img.read_raw_sector(lba, raw.data())) << "lba " << lba;
        ASSERT_EQ(raw, d.raw[lba]) << "raw lba " << lba;
        ASSERT_TRUE(img.read_sector(lba, user.data())) << "lba " << lba;
        // User reads return bytes 24..2071 of the raw sector for audio and gaps as well, not just
        // for data sectors.
        ASSERT_TRUE(std::equal(user.begin(), user.end(), d.raw[lba].begin() + 24)) << "user lba " << lba;
        // Only data sectors carry a header with their own position, in BCD minutes, seconds and
        // frames counted from 150 sectors before LBA 0. LBA 199 becomes 349, which is 00:04:49, so
        // the bytes are 0x00, 0x04 and 0x49. This catches a file mapped to the wrong LBA.
        if (d.data[lba]) {
            uint32_t abs = lba + 150;
            EXPECT_EQ(raw[12], bcd(abs / 4500));
            EXPECT_EQ(raw[13], bcd((abs / 75) % 60));
            EXPECT_EQ(raw[14], bcd(abs % 75)) << "lba " << lba;
        }
    }
    // The lead-out is the first LBA that has no sector, so both read forms must refuse it.
    EXPECT_FALSE(img.read_raw_sector(d.leadout(), raw.data()));
    EXPECT_FALSE(img.read_sector(d.leadout(), user.data()));
}

TEST(DiscImageCue, SetsReadBackEverySectorAndTrack) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        ExpectedDisc (*make)(const TempDir&);
    };
    const Case cases[] = {
        {"one bin, INDEX 00 pregap", [](const TempDir& t) { return make_single_bin_disc(t); }},
        {"three bins, PREGAP", [](const TempDir& t) { return make_multi_bin_disc(t, false); }},
        {"three bins, PREGAP and POSTGAP", [](const TempDir& t) { return make_multi_bin_disc(t, true); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ExpectedDisc d = c.make(dir);
        DiscImage img;
        // The sheets spell some names in another case than the files have on disk (GAME.BIN for
        // game.bin, TRACK03.BIN for Track03.bin), so on a case-sensitive file system opening
        // depends on a lookup that ignores case.
        ASSERT_TRUE(img.open(d.cue)) << img.last_error();
        // The descriptor holds "TARN TEST" padded with spaces; volume_id() drops the inner space
        // as well as the padding.
        EXPECT_EQ(img.volume_id(), "TARNTEST");
        expect_disc_matches(img, d);
    }
}

TEST(DiscImageCue, RefusedSheets) {
    struct Case {
        const char* name;
        const char* cue;
    };
    // In the last case each gap is 477218 * 4500 = 2147481000 sectors. Two of them plus the 40
    // stored sectors still fit below 0xFFFFFFFF, and the third goes past it, so the check has to
    // cover the running total and not just a single gap.
    const Case cases[] = {
        {"WAVE file", "FILE \"a.bin\" WAVE\n TRACK 01 AUDIO\n INDEX 01 00:00:00\n"},
        {"missing file", "FILE \"nothere.bin\" BINARY\n TRACK 01 MODE2/2352\n INDEX 01 00:00:00\n"},
        {"no FILE", "TRACK 01 MODE2/2352\n INDEX 01 00:00:00\n"},
        {"2336-byte sectors", "FILE \"a.bin\" BINARY\n TRACK 01 MODE2/2336\n INDEX 01 00:00:00\n"},
        {"2048 and 2352 in one file",
         "FILE \"a.bin\" BINARY\n TRACK 01 MODE1/2048\n INDEX 01 00:00:00\n TRACK 02 AUDIO\n INDEX 01 00:00:10\n"},
        {"empty file", "FILE \"empty.bin\" BINARY\n TRACK 01 MODE2/2352\n INDEX 01 00:00:00\n"},
        // Gaps that would carry the layout past LBA 0xFFFFFFFF refuse the
        // sheet instead of wrapping around to low LBAs.
        {"gaps past the last LBA",
         "FILE \"a.bin\" BINARY\n TRACK 01 MODE2/2352\n INDEX 01 00:00:00\n POSTGAP 477218:00:00\n"
         " TRACK 02 MODE2/2352\n PREGAP 477218:00:00\n INDEX 01 00:00:05\n POSTGAP 477218:00:00\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Both files exist for every case, so apart from the "missing file" case a refusal has to
        // come from the sheet or the file's content.
        write_file(dir.file("a.bin"), std::vector<uint8_t>(2352 * 40, 0x11));
        write_file(dir.file("empty.bin"), {});
        write_text(dir.file("s.cue"), c.cue);
        DiscImage img;
        EXPECT_FALSE(img.open(dir.file("s.cue")));
        // A failed open must leave the object as if closed, with no tracks or sectors from the
        // part already parsed, and with an error text to show.
        EXPECT_FALSE(img.is_open());
        EXPECT_EQ(img.track_count(), 0);
        EXPECT_EQ(img.leadout_lba(), 0u);
        EXPECT_FALSE(img.last_error().empty());
    }
}

TEST(DiscImageCue, SheetWithoutIndexGivesOneDataTrackOverAllFiles) {
    TempDir dir;
    // Without INDEX lines the sheet declares no sector size: the sync
    // pattern at the start of each file decides.
    std::vector<uint8_t> a, b;
    for (uint32_t l = 0; l < 10; ++l) append(a, data_sector(l, 0x22));
    // The second file carries on at LBA 10, so its headers and seed differ from those of the first
    // and a read shows which file it came from.
    for (uint32_t l = 10; l < 15; ++l) append(b, data_sector(l, 0x33));
    write_file(dir.file("a.bin"), a);
    write_file(dir.file("b.bin"), b);
    // The second FILE has no TRACK line at all, yet its sectors must still join track 1. The
    // unquoted names and lower-case "binary" are accepted too.
    write_text(dir.file("s.cue"), "FILE a.bin binary\n TRACK 01 MODE2/2352\nFILE b.bin binary\n");
    DiscImage img;
    ASSERT_TRUE(img.open(dir.file("s.cue"))) << img.last_error();
    EXPECT_EQ(img.track_count(), 1);
    EXPECT_EQ(img.track_start(1), 0u);
    EXPECT_EQ(img.leadout_lba(), 15u);
    std::vector<uint8_t> raw(2352);
    // LBA 12 is the third sector of b.bin, since a.bin supplies the first ten.
    ASSERT_TRUE(img.read_raw_sector(12, raw.data()));
    EXPECT_EQ(raw, data_sector(12, 0x33));
}

// Opens single image files without a sheet. The table pairs names with contents so that the sync
// pattern, not the extension, has to settle the sector size: game.bin appears once with cooked
// contents, GAME.BIN once with raw ones.
TEST(DiscImageSingle, IsoBinImgOfBothSectorSizes) {
    struct Case {
        const char* name;
        uint32_t sector_bytes;
        bool sync;
        bool expect_raw;
    };
    const Case cases[] = {
        {"game.iso", 2048, false, false},
        {"GAME.BIN", 2352, true, true},
        {"game.img", 2352, true, true},
        // Without the sync pattern a file is cooked, even at a multiple of 2352 bytes.
        {"nosync.img", 2352, false, false},
        {"game.bin", 2048, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const uint32_t count = 40;
        std::vector<uint8_t> bytes;
        std::vector<std::vector<uint8_t>> sectors;
        for (uint32_t l = 0; l < count; ++l) {
            std::vector<uint8_t> s = disc_data_sector(l);
            // Overwrites just the 12 sync bytes. Header and user data stay valid, so the missing
            // pattern alone makes the file count as cooked.
            if (!c.sync) std::memset(s.data(), 0x5A, 12);
            sectors.push_back(s);
            if (c.sector_bytes == 2048)
                bytes.insert(bytes.end(), s.begin() + 24, s.begin() + 24 + 2048);
            else
                append(bytes, s);
        }
        write_file(dir.file(c.name), bytes);
        DiscImage img;
        ASSERT_TRUE(img.open(dir.file(c.name))) << img.last_error();
        EXPECT_EQ(img.track_count(), 1);
        EXPECT_FALSE(img.track_is_audio(1));
        // Whole sectors only. The nosync file has 40 * 2352 = 94080 bytes, which gives 45 sectors
        // of 2048, and the last 1920 bytes are out of reach.
        uint32_t expected_sectors = uint32_t(bytes.size() / (c.expect_raw ? 2352 : 2048));
        EXPECT_EQ(img.leadout_lba(), expected_sectors);
        EXPECT_EQ(img.data_path(), dir.file(c.name));
        std::vector<uint8_t> raw(2352), user(2048);
        for (uint32_t l = 0; l < expected_sectors; ++l) {
            ASSERT_TRUE(img.read_sector(l, user.data()));
            if (c.expect_raw) {
                ASSERT_TRUE(img.read_raw_sector(l, raw.data()));
                ASSERT_EQ(raw, sectors[l]);
                ASSERT_TRUE(std::equal(user.begin(), user.end(), sectors[l].begin() + 24));
            } else {
                // A cooked file has no sync, header or parity bytes to return, so raw reads are
                // refused at every LBA.
                EXPECT_FALSE(img.read_raw_sector(l, raw.data()));
                ASSERT_TRUE(std::equal(user.begin(), user.end(), bytes.begin() + std::ptrdiff_t(l) * 2048));
            }
        }
        // The nosync case is left out: read as 2048-byte sectors, LBA 16 starts at byte 32768,
        // while the volume descriptor really sits at 16 * 2352 + 24 = 37656.
        if (c.sector_bytes == 2048 || c.expect_raw) {
            EXPECT_EQ(img.volume_id(), "TARNTEST");
        }
    }
}

TEST(DiscImageSingle, ClosedAndNullReadsTouchNothing) {
    DiscImage img;
    uint8_t buf[2352];
    std::memset(buf, 0xAB, sizeof buf);
    EXPECT_FALSE(img.read_sector(0, buf));
    EXPECT_FALSE(img.read_raw_sector(0, buf));
    EXPECT_EQ(buf[0], 0xAB);
    EXPECT_FALSE(img.open("/nonexistent/tw/disc.cue"));
    TempDir dir;
    // Zeros have no sync pattern, so this opens as 22 cooked sectors. LBA 16 therefore exists, and
    // the volume id is empty because no descriptor is there, not because the file is too short.
    write_file(dir.file("a.bin"), std::vector<uint8_t>(2352 * 20, 0));
    ASSERT_TRUE(img.open(dir.file("a.bin")));
    EXPECT_FALSE(img.read_sector(0, nullptr));
    EXPECT_EQ(img.volume_id(), "");
    IsoDirEntry e;
    EXPECT_FALSE(img.find_file("SYSTEM.CNF", &e));
    img.close();
    EXPECT_EQ(img.track_count(), 0);
    // Closing an image that is already closed must be harmless.
    img.close();
}

TEST(DiscImageIso, FindAndReadFiles) {
    TempDir dir;
    ExpectedDisc d = make_single_bin_disc(dir);
    DiscImage img;
    ASSERT_TRUE(img.open(d.cue)) << img.last_error();

    struct Case {
        const char* path;
        bool found;
        uint32_t lba;
        bool is_dir;
    };
    // The disc stores "SYSTEM.CNF;1", and a path matches without the version suffix but not with
    // it. Case, a leading slash and the kind of separator make no difference. A path fails as soon
    // as one folder on the way is missing. FILE.TXT shares LBA 22 with SYSTEM.CNF in the fixture.
    const Case cases[] = {
        {"SYSTEM.CNF", true, 22, false}, {"system.cnf", true, 22, false}, {"SYSTEM.CNF;1", false, 0, false},
        {"/SYSTEM.CNF", true, 22, false}, {"DATA/FILE.TXT", true, 22, false}, {"data\\file.txt", true, 22, false},
        {"DATA", true, 21, true},         {"DATA/NONE.TXT", false, 0, false}, {"DATA/X/FILE.TXT", false, 0, false},
        {"NOSUCH/FILE.TXT", false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        IsoDirEntry e;
        ASSERT_EQ(img.find_file(c.path, &e), c.found);
        if (c.found) {
            EXPECT_EQ(e.lba, c.lba);
            EXPECT_EQ(e.is_dir, c.is_dir);
        }
    }

    std::vector<uint8_t> buf(8192, 0xEE);
    // The count is the size in the directory record, 60 bytes, not the maximum or the whole
    // 2048-byte sector.
    EXPECT_EQ(img.read_file("SYSTEM.CNF", buf.data(), 4096), 60u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), 5), "BOOT ");
    // A maximum past the file gives the file; a smaller one stops inside a sector.
    EXPECT_EQ(img.read_file("DATA.BIN", buf.data(), 8192), 5000u);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 2048, iso_user_data(23)));
    // 5000 bytes are two full sectors plus 904 bytes of LBA 25, so this checks the partly used
    // last sector.
    EXPECT_TRUE(std::equal(buf.begin() + 4096, buf.begin() + 5000, iso_user_data(25)));
    // Refilled so that leftovers of the longer read can't hide a write past the limit. 3000 bytes
    // end 952 bytes into the second sector, and byte 3000 must keep the filler.
    std::fill(buf.begin(), buf.end(), 0xEE);
    EXPECT_EQ(img.read_file("DATA.BIN", buf.data(), 3000), 3000u);
    EXPECT_EQ(buf[3000], 0xEE);
    EXPECT_EQ(img.read_file("NOSUCH", buf.data(), 100), 0u);
    EXPECT_EQ(img.read_file("SYSTEM.CNF", nullptr, 100), 0u);
}

TEST(DiscImageIso, DirectoryEndsAtZeroByteStartingASector) {
    // A two-sector root directory: the first sector full of records, the
    // second starting with a zero byte.
    TempDir dir;
    std::vector<uint8_t> iso(2048 * 30, 0);
    std::memcpy(iso.data() + 16 * 2048, iso_user_data(16), 2048);
    uint8_t* pvd = iso.data() + 16 * 2048;
    // The root record starts at byte 156 and its little-endian size at 166, so 0x00 0x10 there
    // turns 2048 into 4096. The big-endian copy that follows keeps the old value.
    pvd[166] = 0;
    pvd[167] = 0x10; // root size 4096 bytes
    uint8_t* root = iso.data() + 20 * 2048;
    size_t p = 0;
    int n = 0;
    // Fits 44 records of 46 bytes, FILE0000.TXT to FILE0043.TXT, into 2024 bytes. The 24 bytes
    // left over stay zero, which ends the records of this sector.
    while (p + 46 <= 2048) {
        uint8_t* r = root + p;
        // The length is 33 fixed bytes, a 12-character name and one pad byte to make it even.
        r[0] = 46;
        r[2] = 22;
        r[10] = 10;
        r[32] = 12;
        // Size 13 lets snprintf write all 12 characters; its closing zero lands in the pad byte
        // and stays inside the record.
        std::snprintf(reinterpret_cast<char*>(r + 33), 13, "FILE%04d.TXT", n++);
        p += 46;
    }
    // Second sector: a record that must never be listed.
    uint8_t* r2 = iso.data() + 21 * 2048;
    // Byte 0 stays zero and the length goes into byte 1, so a reader that stepped over the zero
    // byte instead of stopping would take this for a record and the count below would be off.
    r2[1] = 46;
    write_file(dir.file("d.iso"), iso);
    DiscImage img;
    ASSERT_TRUE(img.open(dir.file("d.iso")));
    // An empty folder name lists the root directory itself.
    std::vector<IsoDirEntry> list = img.list_root_subdirectory("");
    EXPECT_EQ(list.size(), size_t(n));
    IsoDirEntry e;
    EXPECT_TRUE(img.find_file("file0003.txt", &e));
}

// The return value says whether a decision was possible, and the answer goes through the pointer.
// Before the checks, raw is set to the opposite of the expected answer, so a result that was never
// written would show.
TEST(DiscImageProbe, RawDecision) {
    TempDir dir;
    ExpectedDisc d = make_single_bin_disc(dir);
    bool raw = false;
    EXPECT_TRUE(disc_probe_raw_sectors(d.cue, &raw));
    EXPECT_TRUE(raw);
    write_file(dir.file("c.iso"), std::vector<uint8_t>(2048 * 4, 1));
    raw = true;
    EXPECT_TRUE(disc_probe_raw_sectors(dir.file("c.iso"), &raw));
    EXPECT_FALSE(raw);
    // With nowhere to put the answer the probe fails, even for a file it has just decided.
    EXPECT_FALSE(disc_probe_raw_sectors(dir.file("c.iso"), nullptr));
    write_text(dir.file("bad.cue"), "FILE \"a.bin\" BINARY\n TRACK 01 MODE2/2336\n INDEX 01 00:00:00\n");
    write_file(dir.file("a.bin"), std::vector<uint8_t>(2336 * 4, 1));
    raw = true;
    EXPECT_FALSE(disc_probe_raw_sectors(dir.file("bad.cue"), &raw));
    EXPECT_TRUE(raw); // untouched
    // Short files: fewer than 12 bytes decide by the size.
    write_file(dir.file("tiny.bin"), std::vector<uint8_t>(5, 0));
    EXPECT_TRUE(disc_probe_raw_sectors(dir.file("tiny.bin"), &raw));
    // raw was still true from the refused sheet, so false here proves that the probe wrote its
    // answer.
    EXPECT_FALSE(raw);
}

} // namespace
