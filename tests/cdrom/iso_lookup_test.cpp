// ISO 9660 lookup: names without case in the root and one folder down, on
// raw and cooked images, and directory data a damaged disc may hold.
#include "cdrom/disc_image.h"
#include "iso_fixture.h"

#include <gtest/gtest.h>

#include <random>

using discfx::TempDir;
using isofx::bytes;
using isofx::IsoFile;

namespace {

const std::vector<IsoFile> kFiles = {
    {"SYSTEM.CNF;1", bytes(isofx::system_cnf("cdrom:\\SLUS_012.34;1"))},
    {"SLUS_012.34;1", std::vector<uint8_t>(5000, 0x5A)},
    {"Mixed.Dat;1", bytes("mixed")},
    {"MOVIE/INTRO.STR;1", bytes("intro")},
    {"MOVIE", {}}, // a file sharing a folder's name comes after the folder
};

// Keeps the order of the listing, so comparisons against the result check the order of the records
// as well as the names.
std::vector<std::string> names(const std::vector<IsoDirEntry>& list) {
    std::vector<std::string> out;
    for (const IsoDirEntry& e : list) out.push_back(e.name);
    return out;
}

TEST(IsoLookup, NamesWithoutCaseInRootAndOneFolderOnRawAndCookedImages) {
    TempDir dir;
    const std::vector<uint8_t> iso = isofx::build_iso(kFiles, "LOOKUP");
    discfx::write_file(dir.file("disc.iso"), iso);
    discfx::write_file(dir.file("disc.bin"), isofx::to_raw(iso));
    struct Case {
        const char* path;
        bool found;
        const char* name;
        bool is_dir;
    };
    // Name and is_dir are compared only for rows that are found. The expected name is the spelling
    // on the disc, not the one asked for.
    const Case cases[] = {
        {"system.cnf", true, "SYSTEM.CNF", false},
        {"SYSTEM.CNF", true, "SYSTEM.CNF", false},
        {"SYSTEM.CNF;1", false, "", false}, // the listed name has lost its version
        {"mixed.dat", true, "Mixed.Dat", false},
        {"MIXED.DAT", true, "Mixed.Dat", false},
        {"/SYSTEM.CNF", true, "SYSTEM.CNF", false},
        {"movie/intro.str", true, "INTRO.STR", false},
        {"MOVIE\\INTRO.STR", true, "INTRO.STR", false},
        {"movie", true, "MOVIE", true}, // the first entry of that name wins
        {"MOVIE/INTRO.STR/X", false, "", false},
        {"NOPE/INTRO.STR", false, "", false},
        {"INTRO.STR", false, "", false},
        {"", false, "", false},
    };
    for (const char* image : {"disc.iso", "disc.bin"}) {
        DiscImage img;
        ASSERT_TRUE(img.open(dir.file(image))) << img.last_error();
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(image) + " " + c.path);
            IsoDirEntry e;
            ASSERT_EQ(img.find_file(c.path, &e), c.found);
            if (!c.found) continue;
            EXPECT_EQ(e.name, c.name);
            EXPECT_EQ(e.is_dir, c.is_dir);
        }
        // The file fills three sectors, 6144 bytes, of which 5000 count. The 0xEE filling shows
        // whether a read copied the zero padding of the last sector: buf[5000] would then be 0.
        std::vector<uint8_t> buf(8192, 0xEE);
        EXPECT_EQ(img.read_file("slus_012.34", buf.data(), 8192), 5000u);
        EXPECT_EQ(buf[4999], 0x5A);
        EXPECT_EQ(buf[5000], 0xEE);
        std::fill(buf.begin(), buf.end(), 0xEE);
        // Here the caller's limit is shorter than the five-byte file, so the read has to stop at 3
        // and leave buf[3] alone.
        EXPECT_EQ(img.read_file("movie/intro.str", buf.data(), 3), 3u);
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + 3), "int");
        EXPECT_EQ(buf[3], 0xEE);
        // The exact comparison also shows that the folder's self and parent records are kept out
        // of the listing.
        EXPECT_EQ(names(img.list_root_subdirectory("Movie")), std::vector<std::string>{"INTRO.STR"});
    }
}

// One directory record as bytes; length and identifier length may be forced.
std::vector<uint8_t> record(const std::string& id, uint32_t lba, uint32_t size, bool dir, int force_len = -1,
                            int force_id_len = -1) {
    // put_record checks no bounds, so it writes into a zeroed 256-byte scratch buffer that is cut
    // or kept longer afterwards.
    std::vector<uint8_t> r(256, 0);
    const size_t len = isofx::put_record(r.data(), 0, id, lba, size, dir);
    // A forced length changes both the vector and the length byte, so the next record copied into
    // the directory starts where this one says it ends. "PAD0;1" needs 40 bytes; forced to 200,
    // the rest is zero.
    r.resize(force_len >= 0 ? size_t(force_len) : len);
    if (force_len >= 0) r[0] = uint8_t(force_len);
    // The identifier length is byte 32, which a record of 32 bytes does not have.
    if (force_id_len >= 0 && r.size() > 32) r[32] = uint8_t(force_id_len);
    return r;
}

// One root directory to write and the names that must survive from it, in order.
struct DamagedCase {
    const char* what;
    std::vector<std::vector<uint8_t>> records; // the root directory, in order
    uint32_t root_size = 2048;                 // as the volume descriptor claims it
    std::vector<std::string> listed;
};

TEST(IsoLookup, DamagedDirectoryRecordsAreSkippedNeverReadPast) {
    // Both sectors are unused in the 40-sector image built below without files, so the test can
    // fill them by hand.
    const uint32_t file = 30, sub = 20;
    const auto good = [&](const char* id) { return record(id, file, 10, false); };
    // Nine long but sound records, then one whose length runs past the
    // directory's only sector.
    std::vector<std::vector<uint8_t>> padded = {good("A;1")};
    std::vector<std::string> padded_names = {"A"};
    for (int i = 0; i < 9; ++i) {
        // "A;1" takes 36 bytes and nine of these 1800, so the next record starts at 1836. Its
        // claimed 250 bytes would end at 2086, past the 2048 of the sector.
        padded.push_back(record("PAD" + std::to_string(i) + ";1", file, 10, false, 200));
        padded_names.push_back("PAD" + std::to_string(i));
    }
    padded.push_back(record("C;1", file, 10, false, 250));
    // Most rows put a sound record after the bad one, to show that the walk resumes at the next
    // record. In the first row, a record of 40 bytes claims a 60-byte identifier, which would need
    // 33 + 60 = 93.
    const DamagedCase cases[] = {
        {"identifier longer than its record", {good("A;1"), record("LONGNAME.TXT;1", file, 10, false, 40, 60), good("B;1")},
         2048, {"A", "B"}},
        {"identifier length 0", {good("A;1"), record("X;1", file, 10, false, 36, 0), good("B;1")}, 2048, {"A", "B"}},
        {"record of 32 bytes", {record("", 0, 0, false, 32), good("B;1")}, 2048, {"B"}},
        {"record running past the directory's last sector", padded, 2048, padded_names},
        {"root length claimed far beyond the disc", {good("A;1"), good("B;1")}, 0xFFFFFFFFu, {"A", "B"}},
        {"subfolder length beyond the disc", {good("A;1"), record("SUB", sub, 0xFFFFF000u, true)}, 2048, {"A", "SUB"}},
    };
    for (const DamagedCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> iso = isofx::build_iso({}, "DAMAGED", 40);
        uint8_t* pvd = iso.data() + 16 * 2048;
        isofx::put_both32(pvd + 156 + 10, c.root_size);
        uint8_t* root = iso.data() + isofx::kRootLba * 2048;
        // Clears the self and parent records that build_iso wrote, so the records of the case
        // start at byte 0.
        std::memset(root, 0, 2048);
        size_t p = 0;
        for (const auto& r : c.records) {
            // Cuts the copy at the end of the sector. Only the last padded record needs it: 212 of
            // its 250 bytes fit, and its length byte still says 250.
            const size_t n = std::min(r.size(), size_t(2048) - p);
            std::memcpy(root + p, r.data(), n);
            p += n;
        }
        // The subfolder: its own records plus a file, at LBA 20.
        uint8_t* s = iso.data() + sub * 2048;
        // Written for every case, so IN.TXT can be found through SUB only where the root lists
        // that folder. The oversized root length must not bring this name into the root listing
        // either.
        isofx::put_record(s, 0, "IN.TXT;1", file, 10, false);
        std::memcpy(iso.data() + file * 2048, "0123456789", 10);

        TempDir dir;
        discfx::write_file(dir.file("d.iso"), iso);
        DiscImage img;
        ASSERT_TRUE(img.open(dir.file("d.iso")));
        EXPECT_EQ(names(img.list_root_subdirectory("")), c.listed);
        const bool has_sub = std::find(c.listed.begin(), c.listed.end(), "SUB") != c.listed.end();
        IsoDirEntry e;
        // The row with SUB gives it a length of 0xFFFFF000, and the file in its first sector must
        // still be found.
        EXPECT_EQ(img.find_file("SUB/IN.TXT", &e), has_sub);
        uint8_t buf[16] = {};
        // Where "A;1" exists its record gives 10 bytes, fewer than the buffer holds. The row
        // without it expects 0, the result for a missing file.
        EXPECT_EQ(img.read_file("a", buf, sizeof buf), std::find(c.listed.begin(), c.listed.end(), "A") != c.listed.end() ? 10u : 0u);
    }
}

// Records never cross a sector: a zero length byte inside a sector moves on
// to the next one, and the directory goes on there.
TEST(IsoLookup, TwoSectorDirectoryContinuesAfterSectorPadding) {
    // Without files or folders, sector 19 is free to serve as the second sector of the root.
    std::vector<uint8_t> iso = isofx::build_iso({}, "TWO", 40);
    isofx::put_both32(iso.data() + 16 * 2048 + 156 + 10, 4096);
    uint8_t* root = iso.data() + isofx::kRootLba * 2048;
    std::memset(root, 0, 4096);
    // This record is 33 + 11 = 44 bytes long. The zero at byte 44 is what sends the reader on to
    // byte 2048.
    isofx::put_record(root, 0, "FIRST.TXT;1", 30, 1, false);
    isofx::put_record(root + 2048, 0, "SECOND.TXT;1", 31, 1, false);
    TempDir dir;
    discfx::write_file(dir.file("d.iso"), iso);
    DiscImage img;
    ASSERT_TRUE(img.open(dir.file("d.iso")));
    EXPECT_EQ(names(img.list_root_subdirectory("")), (std::vector<std::string>{"FIRST.TXT", "SECOND.TXT"}));
    // With the length saying one sector, the second is not read.
    isofx::put_both32(iso.data() + 16 * 2048 + 156 + 10, 2048);
    // The second record is still in the image, so only the shorter length keeps it out of the
    // listing. The same DiscImage is opened again and must not keep the old directory.
    discfx::write_file(dir.file("d.iso"), iso);
    ASSERT_TRUE(img.open(dir.file("d.iso")));
    EXPECT_EQ(names(img.list_root_subdirectory("")), std::vector<std::string>{"FIRST.TXT"});
}

TEST(IsoLookup, DirectoryOutsideTheDiscListsNothing) {
    std::vector<uint8_t> iso = isofx::build_iso(kFiles, "OUTSIDE", 32);
    // Only the extent in the descriptor changes. The records at sector 18 are intact, but nothing
    // leads to them any more.
    isofx::put_both32(iso.data() + 16 * 2048 + 156 + 2, 5000); // root extent past the lead-out
    TempDir dir;
    discfx::write_file(dir.file("d.iso"), iso);
    DiscImage img;
    ASSERT_TRUE(img.open(dir.file("d.iso")));
    EXPECT_TRUE(img.list_root_subdirectory("").empty());
    // Sector 31 is the last of 32 and holds only zeros, so reading the part that exists yields no
    // entries.
    EXPECT_TRUE(img.list_directory(31, 2048 * 4).empty()); // starts inside, runs past the end: capped
    IsoDirEntry e;
    EXPECT_FALSE(img.find_file("SYSTEM.CNF", &e));
}

// Random byte flips in the descriptor's root record and both directory
// sectors: every lookup stays inside its buffers and returns.
TEST(IsoLookup, ByteFlipsInDirectorySectorsNeverCrash) {
    const std::vector<uint8_t> clean = isofx::build_iso(kFiles, "FUZZ", 40);
    TempDir dir;
    const std::string path = dir.file("f.iso");
    // The fixed seed repeats the same damage on each run, so a failing round can be reproduced.
    std::mt19937 rng(1234);
    std::vector<uint8_t> buf(1 << 16);
    const int rounds = discfx::fuzz_iterations(300);
    for (int round = 0; round < rounds; ++round) {
        std::vector<uint8_t> iso = clean;
        const int flips = 1 + int(rng() % 24);
        for (int i = 0; i < flips; ++i) {
            const uint32_t pick = rng() % 3;
            // Pick 0 hits the 34 bytes of the root record, 1 the root sector at 18 and 2 the MOVIE
            // sector at 19. The descriptor's type and "CD001" mark are never touched, which is why
            // open must succeed in every round.
            size_t off = pick == 0 ? 16 * 2048 + 156 + rng() % 34 : (isofx::kRootLba + pick - 1) * 2048 + rng() % 2048;
            iso[off] = uint8_t(rng());
        }
        discfx::write_file(path, iso);
        DiscImage img;
        ASSERT_TRUE(img.open(path));
        // Damaged names have no expected value; the loop only makes use of each returned string.
        for (const IsoDirEntry& e : img.list_root_subdirectory("")) (void)e.name.size();
        img.list_root_subdirectory("MOVIE");
        IsoDirEntry e;
        for (const char* name : {"SYSTEM.CNF", "MOVIE/INTRO.STR", "SLUS_012.34"}) {
            img.find_file(name, &e);
            // A damaged record may claim a huge size, so the count returned must still respect the
            // 65536 bytes of the buffer.
            EXPECT_LE(img.read_file(name, buf.data(), uint32_t(buf.size())), buf.size());
        }
    }
}

} // namespace
