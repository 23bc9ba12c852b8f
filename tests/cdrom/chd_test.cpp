// CHDs made by chdman createcd from the cue/bin fixtures read back exactly
// as the cue/bin originals, for every codec and several hunk sizes; damaged
// CHDs fail cleanly.
#include "cdrom/chd_codecs.h"
#include "cdrom/chd_reader.h"
#include "cdrom/disc_image.h"

#include "chd_writer.h"
#include "disc_fixture.h"

#include <gtest/gtest.h>

#include <array>
#include <random>

using namespace discfx;

namespace {

// Uses bin as the reference: track table and volume name first, then each sector in raw and in
// user form. An ASSERT here leaves this helper only, so the calling test goes on with its next
// case.
void expect_same_disc(DiscImage& chd, DiscImage& bin) {
    ASSERT_EQ(chd.track_count(), bin.track_count());
    // Must hold before the sector loop, which runs to bin's lead-out and reads the same LBAs from
    // chd.
    ASSERT_EQ(chd.leadout_lba(), bin.leadout_lba());
    for (int n = 1; n <= bin.track_count(); ++n) {
        SCOPED_TRACE("track " + std::to_string(n));
        EXPECT_EQ(chd.track_start(n), bin.track_start(n));
        EXPECT_EQ(chd.track_pregap_start(n), bin.track_pregap_start(n));
        EXPECT_EQ(chd.track_is_audio(n), bin.track_is_audio(n));
    }
    EXPECT_EQ(chd.volume_id(), bin.volume_id());
    std::vector<uint8_t> a(2352), b(2352);
    for (uint32_t lba = 0; lba < bin.leadout_lba(); ++lba) {
        ASSERT_TRUE(bin.read_raw_sector(lba, b.data()));
        ASSERT_TRUE(chd.read_raw_sector(lba, a.data())) << "lba " << lba;
        ASSERT_EQ(a, b) << "raw lba " << lba;
        ASSERT_TRUE(chd.read_sector(lba, a.data())) << "lba " << lba;
        ASSERT_TRUE(bin.read_sector(lba, b.data()));
        // Both buffers are raw-sized, but read_sector is compared over its 2048 user bytes only;
        // what lies behind them is not part of the check.
        ASSERT_TRUE(std::equal(a.begin(), a.begin() + 2048, b.begin())) << "user lba " << lba;
    }
    // The lead-out LBA is one past the last sector, so the first read there has to fail.
    EXPECT_FALSE(chd.read_raw_sector(bin.leadout_lba(), a.data()));
}

// One make_chd call: the codec list as chdman takes it and the hunk size. Sizes are multiples of
// 2448, a 2352-byte sector plus 96 bytes of subcode, since a hunk has to hold whole frames.
struct CodecCase {
    const char* codecs;
    uint32_t hunk_bytes; // 0: chdman's default
};

// Debian's chdman (MAME 0.251) has no zstd; cdzs and zstd are covered by
// CHDs this test writes itself (below).
const CodecCase kCodecCases[] = {
    {"cdlz,cdzl,cdfl", 0},     {"cdzl", 2448},      {"cdlz", 2448 * 4}, {"cdfl", 2448 * 8},
    {"cdzl", 2448 * 32},       {"cdlz,cdfl", 2448 * 3},
    {"zlib", 2448 * 8},        {"lzma", 2448 * 8},  {"huff", 2448 * 8}, {"flac", 2448 * 8},
    {"none", 2448 * 8},        {"zlib,huff,lzma,flac", 2448 * 4},
};

// Runs the 12 codec cases on three layouts, 36 CHDs in all: layout 0 is the single-bin disc, 1 and
// 2 are the multi-bin disc with its flag off and on. The cue/bin reference is opened once per
// layout and shared by its cases.
TEST(ChdImage, EveryCodecAndHunkSizeReadsLikeTheCueBin) {
    for (int layout = 0; layout < 3; ++layout) {
        TempDir dir;
        ExpectedDisc d = layout == 0 ? make_single_bin_disc(dir) : make_multi_bin_disc(dir, layout == 2);
        DiscImage bin;
        ASSERT_TRUE(bin.open(d.cue)) << bin.last_error();
        for (const CodecCase& c : kCodecCases) {
            SCOPED_TRACE("layout " + std::to_string(layout) + ", " + c.codecs + " hunk " +
                         std::to_string(c.hunk_bytes));
            std::string out = dir.file("disc.chd");
            ASSERT_TRUE(make_chd(d.exact_cue, out, c.codecs, c.hunk_bytes));
            // Declared inside the loop so that it is destroyed before the next case writes
            // disc.chd again.
            DiscImage chd;
            ASSERT_TRUE(chd.open(out)) << chd.last_error();
            EXPECT_EQ(chd.data_path(), out);
            expect_same_disc(chd, bin);
        }
    }
}

// Data sectors with valid parity let chdman strip sync and parity; the
// reader must rebuild them. Broken parity makes chdman keep the bytes, so a
// clearly smaller CHD shows the rebuild path really ran.
TEST(ChdImage, StrippedParityIsRebuilt) {
    // Two separate directories, because both discs use the file name game.bin and only one of them
    // may be changed.
    TempDir good, bad;
    ExpectedDisc d = make_single_bin_disc(good);
    ExpectedDisc broken = make_single_bin_disc(bad);
    std::vector<uint8_t> bin = read_all(bad.file("game.bin"));
    // Byte 2300 lies in the parity area, which fills bytes 2076 to 2351 of the sector. Flipping
    // bits there in all 150 data sectors leaves the user data alone but makes the stored parity
    // differ from the computed one.
    for (uint32_t l = 0; l < 150; ++l) bin[size_t(l) * 2352 + 2300] ^= 0x55;
    write_file(bad.file("game.bin"), bin);
    ASSERT_TRUE(make_chd(d.exact_cue, good.file("g.chd"), "cdzl", 2448 * 8));
    ASSERT_TRUE(make_chd(broken.exact_cue, bad.file("b.chd"), "cdzl", 2448 * 8));
    uint64_t good_size = fs::file_size(good.file("g.chd")), bad_size = fs::file_size(bad.file("b.chd"));
    // Stripping removes 276 parity bytes per sector. The check asks for 200 bytes saved per data
    // sector, 30000 in total, which leaves room for what compression does to the rest.
    EXPECT_LT(good_size + 150 * 200, bad_size) << "chdman did not strip the parity: fixture parity is wrong";
    DiscImage chd, cue;
    ASSERT_TRUE(chd.open(good.file("g.chd"))) << chd.last_error();
    ASSERT_TRUE(cue.open(d.cue));
    expect_same_disc(chd, cue);
}

// A cooked MODE1/2048 track keeps only the 2048 user bytes at the start of
// each CHD frame: the user bytes must come from there, and like the ISO it
// was made from it has no raw form.
TEST(ChdImage, CookedTrackReadsLikeTheIso) {
    TempDir dir;
    std::vector<uint8_t> iso;
    for (uint32_t l = 0; l < 400; ++l) {
        std::vector<uint8_t> s = disc_data_sector(l);
        // User data starts at byte 24 of the raw sector, after 12 bytes of sync, 4 of header and 8
        // of subheader, so the ISO gets bytes 24 to 2071.
        iso.insert(iso.end(), s.begin() + 24, s.begin() + 24 + 2048);
    }
    write_file(dir.file("c.iso"), iso);
    write_text(dir.file("c.cue"), "FILE \"c.iso\" BINARY\n TRACK 01 MODE1/2048\n  INDEX 01 00:00:00\n");
    DiscImage cue;
    ASSERT_TRUE(cue.open(dir.file("c.cue"))) << cue.last_error();
    for (const char* codecs : {"none", "cdzl"}) {
        SCOPED_TRACE(codecs);
        ASSERT_TRUE(make_chd(dir.file("c.cue"), dir.file("c.chd"), codecs, 0));
        DiscImage chd;
        ASSERT_TRUE(chd.open(dir.file("c.chd"))) << chd.last_error();
        EXPECT_EQ(chd.volume_id(), "TARNTEST");
        // 400 is a multiple of 4 and no gap is declared, so the lead-out equals the number of ISO
        // sectors.
        ASSERT_EQ(chd.leadout_lba(), 400u);
        std::vector<uint8_t> a(2352), b(2352);
        for (uint32_t l = 0; l < 400; ++l) {
            ASSERT_TRUE(chd.read_sector(l, a.data()));
            // Sector l begins at l * 2048 in the ISO, without the 2352-byte stride of a raw image:
            // sector 3 is compared with bytes 6144 to 8191.
            ASSERT_TRUE(std::equal(a.begin(), a.begin() + 2048, iso.begin() + std::ptrdiff_t(l) * 2048)) << l;
        }
        EXPECT_FALSE(chd.read_raw_sector(0, a.data()));
        EXPECT_FALSE(cue.read_raw_sector(0, b.data()));
    }
}

// Frames and track metadata of make_single_bin_disc, for the test writer.
ChdBuild single_bin_build(const ExpectedDisc& d, uint32_t codec, uint32_t hunk_bytes) {
    // The stored frames and the track texts are set separately. chdw_add_track pads each track to
    // a multiple of 4 frames, so 150, 250 and 60 frames take up 152, 252 and 60, while FRAMES
    // keeps the unpadded counts that the LBAs are built from.
    ChdBuild b;
    b.codec = codec;
    b.hunk_bytes = hunk_bytes;
    auto slice = [&](uint32_t from, uint32_t to) {
        // The range is half open: slice(150, 400) gives sectors 150 to 399, the 250 frames of
        // track 2.
        return std::vector<std::vector<uint8_t>>(d.raw.begin() + from, d.raw.begin() + to);
    };
    chdw_add_track(b.data, slice(0, 150), false);
    chdw_add_track(b.data, slice(150, 400), true);
    chdw_add_track(b.data, slice(400, 460), true);
    // The V in PGTYPE:VAUDIO says that the 150 pregap frames are stored and already counted in
    // FRAMES:250. Without it the pregap would add 150 LBAs that the cue/bin disc does not have.
    b.metadata = {
        {kTagCht2, "TRACK:1 TYPE:MODE2_RAW SUBTYPE:NONE FRAMES:150 PREGAP:0 PGTYPE:MODE1 PGSUB:NONE POSTGAP:0"},
        {kTagCht2, "TRACK:2 TYPE:AUDIO SUBTYPE:NONE FRAMES:250 PREGAP:150 PGTYPE:VAUDIO PGSUB:NONE POSTGAP:0"},
        {kTagCht2, "TRACK:3 TYPE:AUDIO SUBTYPE:NONE FRAMES:60 PREGAP:0 PGTYPE:MODE1 PGSUB:NONE POSTGAP:0"},
    };
    return b;
}

// Sizes around the length switch: 26 frames are 63648 bytes, still under 65536, and 27 are 66096.
// The writer's output must match the cue/bin disc in every sector, just as chdman's does.
TEST(ChdImage, ZstdCodecsAndLargeHunks) {
    struct Case {
        uint32_t codec;
        uint32_t hunk_bytes;
    };
    // 27 frames make a hunk of 64 KiB or more: the CD codecs then store a
    // 3-byte base length.
    const Case cases[] = {
        {kChdCodecZstd, 2448},       {kChdCodecZstd, 2448 * 8},   {kChdCodecCdZstd, 2448},
        {kChdCodecCdZstd, 2448 * 8}, {kChdCodecCdZstd, 2448 * 27}, {kChdCodecCdZlib, 2448 * 27},
        {kChdCodecZlib, 2448 * 5},   {kChdCodecNone, 2448 * 4},
    };
    TempDir dir;
    ExpectedDisc d = make_single_bin_disc(dir);
    DiscImage cue;
    ASSERT_TRUE(cue.open(d.cue));
    for (const Case& c : cases) {
        SCOPED_TRACE("codec " + std::to_string(c.codec) + " hunk " + std::to_string(c.hunk_bytes));
        // The kChdCodecNone entry is built with zstd in slot 0; build_chd then stores uncompressed
        // those hunks that zstd does not shrink.
        ChdBuild b = single_bin_build(d, c.codec == kChdCodecNone ? kChdCodecZstd : c.codec, c.hunk_bytes);
        std::vector<uint8_t> file = build_chd(b);
        write_file(dir.file("w.chd"), file);
        DiscImage chd;
        ASSERT_TRUE(chd.open(dir.file("w.chd"))) << chd.last_error();
        expect_same_disc(chd, cue);
    }
}

// Each case keeps the same stored frames and swaps only the metadata, so a different result can
// come only from the track texts.
TEST(ChdImage, TrackMetadataCases) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, std::string>> meta;
        // When false, leadout and tracks are not looked at; the test then wants an error message
        // and an empty track table.
        bool opens;
        uint32_t leadout;
        std::vector<std::array<uint32_t, 3>> tracks; // number, pregap start, start
    };
    const std::string t1 = "TRACK:1 TYPE:MODE2_RAW SUBTYPE:NONE FRAMES:150";
    // The lead-outs are sums of frames and silent gaps. Without pregaps it is 150 + 250 + 60 =
    // 460; with the gaps it is 150 + 75 + 250 + 30 + 60 = 565, and track 3 starts at 150 + 75 +
    // 250 + 30 = 505. The last case adds up to 150 + 2 * 2147483647 = 4294967444, which is more
    // than 32 bits can hold.
    const Case cases[] = {
        {"CHTR only: no pregaps",
         {{kTagChtr, t1}, {kTagChtr, "TRACK:2 TYPE:AUDIO SUBTYPE:NONE FRAMES:250"},
          {kTagChtr, "TRACK:3 TYPE:AUDIO SUBTYPE:NONE FRAMES:60"}},
         true, 460, {{1, 0, 0}, {2, 150, 150}, {3, 400, 400}}},
        {"silent pregap and postgap",
         {{kTagCht2, t1 + " PREGAP:0 PGTYPE:MODE1 PGSUB:NONE POSTGAP:0"},
          {kTagCht2, "TRACK:2 TYPE:AUDIO SUBTYPE:NONE FRAMES:250 PREGAP:75 PGTYPE:AUDIO PGSUB:NONE POSTGAP:30"},
          {kTagCht2, "TRACK:3 TYPE:AUDIO SUBTYPE:NONE FRAMES:60 PREGAP:0 PGTYPE:MODE1 PGSUB:NONE POSTGAP:0"}},
         true, 565, {{1, 0, 0}, {2, 150, 225}, {3, 505, 505}}},
        {"track numbers 1, 3", {{kTagChtr, t1}, {kTagChtr, "TRACK:3 TYPE:AUDIO SUBTYPE:NONE FRAMES:60"}}, false, 0, {}},
        {"first track not 1", {{kTagChtr, "TRACK:2 TYPE:MODE2_RAW SUBTYPE:NONE FRAMES:150"}}, false, 0, {}},
        {"unknown type", {{kTagChtr, "TRACK:1 TYPE:MODE3 SUBTYPE:NONE FRAMES:150"}}, false, 0, {}},
        {"type is case-sensitive", {{kTagChtr, "TRACK:1 TYPE:mode2_raw SUBTYPE:NONE FRAMES:150"}}, false, 0, {}},
        {"no frames", {{kTagChtr, "TRACK:1 TYPE:MODE2_RAW SUBTYPE:NONE FRAMES:0"}}, false, 0, {}},
        {"unparsable", {{kTagChtr, "TRACK:1 TYPE:MODE2_RAW"}}, false, 0, {}},
        {"no track metadata", {}, false, 0, {}},
        {"frames past 32-bit LBAs", {{kTagChtr, t1}, {kTagChtr, "TRACK:2 TYPE:AUDIO SUBTYPE:NONE FRAMES:2147483647"},
                                     {kTagChtr, "TRACK:3 TYPE:AUDIO SUBTYPE:NONE FRAMES:2147483647"}}, false, 0, {}},
    };
    TempDir dir;
    ExpectedDisc d = make_single_bin_disc(dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChdBuild b = single_bin_build(d, kChdCodecZstd, 2448 * 4);
        b.metadata = c.meta;
        write_file(dir.file("m.chd"), build_chd(b));
        DiscImage chd;
        // An ASSERT, because the track checks below make no sense if the outcome of open is not
        // the expected one.
        ASSERT_EQ(chd.open(dir.file("m.chd")), c.opens) << chd.last_error();
        if (!c.opens) {
            EXPECT_FALSE(chd.last_error().empty());
            EXPECT_EQ(chd.track_count(), 0);
            continue;
        }
        EXPECT_EQ(chd.leadout_lba(), c.leadout);
        ASSERT_EQ(chd.track_count(), int(c.tracks.size()));
        for (const auto& t : c.tracks) {
            EXPECT_EQ(chd.track_pregap_start(int(t[0])), t[1]) << "track " << t[0];
            EXPECT_EQ(chd.track_start(int(t[0])), t[2]) << "track " << t[0];
        }
    }
    // The silent gaps read as zeros around the stored audio.
    ChdBuild b = single_bin_build(d, kChdCodecZstd, 2448 * 4);
    // Picks the silent-gap case by its position in the table, so a case inserted before it would
    // change what is tested here.
    b.metadata = cases[1].meta;
    write_file(dir.file("g.chd"), build_chd(b));
    DiscImage chd;
    ASSERT_TRUE(chd.open(dir.file("g.chd")));
    std::vector<uint8_t> s(2352), zero(2352, 0);
    // The first and last sector of each gap: the pregap covers LBA 150 to 224, the audio 225 to
    // 474, the postgap 475 to 504.
    for (uint32_t lba : {150u, 224u, 475u, 504u}) {
        ASSERT_TRUE(chd.read_raw_sector(lba, s.data()));
        EXPECT_EQ(s, zero) << lba;
    }
    ASSERT_TRUE(chd.read_raw_sector(225, s.data()));
    // The first stored audio frame comes right after the pregap, so LBA 225 must give raw sector
    // 150. A reader that counted the gap as stored frames would be 75 frames off.
    EXPECT_EQ(s, d.raw[150]);
}

std::vector<uint8_t> chdman_file(const TempDir& dir, const ExpectedDisc& d) {
    std::string out = dir.file("base.chd");
    // EXPECT and not ASSERT, since ASSERT needs a function returning void. After a failure the
    // function still returns what it reads, so callers check the size before they index into it.
    EXPECT_TRUE(make_chd(d.exact_cue, out, "cdlz,cdzl,cdfl", 2448 * 4));
    return read_all(out);
}

TEST(ChdImage, DamagedHeadersAndMapsAreRefused) {
    TempDir dir;
    ExpectedDisc d = make_single_bin_disc(dir);
    const std::vector<uint8_t> base = chdman_file(dir, d);
    // Guards the fixed header offsets used from here on; the header alone is 124 bytes.
    ASSERT_GT(base.size(), 200u);
    uint64_t map_offset = 0;
    // The map offset is the big-endian 64-bit field at byte 40, the same place build_chd writes
    // it.
    for (int i = 0; i < 8; ++i) map_offset = (map_offset << 8) | base[40 + size_t(i)];
    struct Case {
        const char* name;
        // A plain function pointer takes only lambdas without captures, which is why the map
        // offset is passed in as an argument.
        void (*damage)(std::vector<uint8_t>&, uint64_t map_offset);
    };
    // Fields are big-endian, so the byte picked sets the size of the damage: f[15] is the low byte
    // of the version, while f[41] = 0x40 moves the map offset by 2^54. The case of partial frames
    // sets a hunk of 4096 and a unit of 2048 bytes. The map starts with a 16-byte header, CRC at
    // 10 and length bits at 12, so m + 18 is the third byte of the packed stream.
    const Case cases[] = {
        {"signature", [](std::vector<uint8_t>& f, uint64_t) { f[0] = 'X'; }},
        {"version 4", [](std::vector<uint8_t>& f, uint64_t) { f[15] = 4; }},
        {"header length", [](std::vector<uint8_t>& f, uint64_t) { f[11] = 100; }},
        {"hunk bytes zero", [](std::vector<uint8_t>& f, uint64_t) { std::memset(f.data() + 56, 0, 4); }},
        {"hunk not whole frames", [](std::vector<uint8_t>& f, uint64_t) { f[58] = 0x10; f[59] = 0x00; f[60] = 0; f[61] = 0; f[62] = 0x08; f[63] = 0; }},
        {"huge hunk", [](std::vector<uint8_t>& f, uint64_t) { f[56] = 0x7F; }},
        {"unit bytes zero", [](std::vector<uint8_t>& f, uint64_t) { std::memset(f.data() + 60, 0, 4); }},
        {"logical size huge", [](std::vector<uint8_t>& f, uint64_t) { f[32] = 0x7F; }},
        {"parent", [](std::vector<uint8_t>& f, uint64_t) { f[110] = 1; }},
        {"unknown codec", [](std::vector<uint8_t>& f, uint64_t) { f[16] = 'q'; }},
        {"map offset past end", [](std::vector<uint8_t>& f, uint64_t) { f[41] = 0x40; }},
        {"map CRC", [](std::vector<uint8_t>& f, uint64_t m) { f[size_t(m) + 10] ^= 0x01; }},
        {"map length", [](std::vector<uint8_t>& f, uint64_t m) { f[size_t(m)] = 0x7F; }},
        {"map bits", [](std::vector<uint8_t>& f, uint64_t m) { f[size_t(m) + 12] = 60; }},
        {"map stream", [](std::vector<uint8_t>& f, uint64_t m) { f[size_t(m) + 18] ^= 0xFF; }},
        {"truncated header", [](std::vector<uint8_t>& f, uint64_t) { f.resize(60); }},
        {"truncated map", [](std::vector<uint8_t>& f, uint64_t m) { f.resize(size_t(m) + 20); }},
        {"empty", [](std::vector<uint8_t>& f, uint64_t) { f.clear(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new copy for each case, so that each refusal is caused by one kind of damage.
        std::vector<uint8_t> f = base;
        c.damage(f, map_offset);
        write_file(dir.file("bad.chd"), f);
        DiscImage img;
        EXPECT_FALSE(img.open(dir.file("bad.chd")));
        EXPECT_FALSE(img.last_error().empty());
        // A refused file must not leave a partly filled track table behind.
        EXPECT_EQ(img.track_count(), 0);
    }
}

// With 8 frames per hunk, hunk 0 holds LBA 0 to 7. Sectors 3 and 7 must fail, and 8, the first of
// the next hunk, must still read correctly.
TEST(ChdImage, DamagedHunkFailsOnlyItsSectors) {
    TempDir dir;
    ExpectedDisc d = make_single_bin_disc(dir);
    ChdBuild b = single_bin_build(d, kChdCodecCdZstd, 2448 * 8);
    std::vector<uint8_t> file = build_chd(b);
    // Hunks are written from offset 124 in order; damage the first one.
    file[124 + 40] ^= 0x5A;
    write_file(dir.file("h.chd"), file);
    DiscImage chd;
    ASSERT_TRUE(chd.open(dir.file("h.chd"))) << chd.last_error();
    std::vector<uint8_t> s(2352);
    // The second attempt catches a reader that keeps the badly decoded hunk as its current one and
    // then serves it without a new check.
    for (int attempt = 0; attempt < 2; ++attempt) EXPECT_FALSE(chd.read_raw_sector(3, s.data()));
    EXPECT_FALSE(chd.read_sector(7, s.data()));
    ASSERT_TRUE(chd.read_raw_sector(8, s.data()));
    EXPECT_EQ(s, d.raw[8]);
    // The last sector of the disc. Because of the track padding it is stored as frame 463, in hunk
    // 57, so this also shows that later map entries are unaffected.
    ASSERT_TRUE(chd.read_raw_sector(459, s.data()));
    EXPECT_EQ(s, d.raw[459]);
}

TEST(ChdImage, RandomByteFlipsNeverCrash) {
    TempDir dir;
    ExpectedDisc d = make_single_bin_disc(dir);
    // One base file per family of decoders: chdman's CD codecs, chdman's
    // generic codecs, and the zstd CD codec from the test writer.
    std::vector<std::vector<uint8_t>> bases;
    bases.push_back(chdman_file(dir, d));
    ASSERT_TRUE(make_chd(d.exact_cue, dir.file("generic.chd"), "lzma,huff,flac,zlib", 2448 * 4));
    bases.push_back(read_all(dir.file("generic.chd")));
    bases.push_back(build_chd(single_bin_build(d, kChdCodecCdZstd, 2448 * 4)));
    // A fixed seed repeats the same damage in each run, so a crash can be reproduced from its
    // iteration.
    std::mt19937 rng(1234);
    std::vector<uint8_t> s(2352);
    for (int iter = 0, n = fuzz_iterations(150); iter < n; ++iter) {
        // The bases take turns: iteration 0 uses the first, 1 the second, 2 the third, 3 the first
        // again.
        std::vector<uint8_t> f = bases[size_t(iter) % bases.size()];
        // chdman_file may hand back an empty vector after a failure, and the modulo by f.size()
        // below would then divide by zero.
        ASSERT_FALSE(f.empty());
        int flips = 1 + int(rng() % 6);
        for (int k = 0; k < flips; ++k) {
            // Half the flips land in the first 512 bytes (header, map, first hunks).
            size_t at = (k % 2) ? rng() % std::min<size_t>(512, f.size()) : rng() % f.size();
            // Flips exactly one bit, so each of the 1 to 6 changes is small enough that many files
            // still get past the first header checks.
            f[at] ^= uint8_t(1u << (rng() % 8));
        }
        // Iterations 0, 25, 50 and so on are also cut to a random length, possibly 0. As 25 is not
        // a multiple of 3, the cuts reach all three bases.
        if (iter % 25 == 0) f.resize(rng() % f.size());
        write_file(dir.file("fuzz.chd"), f);
        DiscImage img;
        // Refusing the file is a good result here; only files that still open go on to the reads.
        if (!img.open(dir.file("fuzz.chd"))) continue;
        // The cap bounds the run time, because damaged metadata can claim a far larger disc than
        // the file holds.
        for (uint32_t lba = 0; lba < img.leadout_lba() && lba < 2000; ++lba) {
            // Results are ignored on purpose: a damaged hunk may fail or, if the damage missed it,
            // succeed. The test only demands that the calls return.
            img.read_raw_sector(lba, s.data());
            img.read_sector(lba, s.data());
        }
        IsoDirEntry e;
        img.find_file("SYSTEM.CNF", &e);
    }
}

// Hunk decoders fed damaged and random streams directly (the CRC check
// after decompression cannot protect the decoder itself).
TEST(ChdCodecs, GarbageInputNeverOverruns) {
    // Both kinds of codec are covered: the generic ones that take the hunk as one stream and the
    // CD ones that split sectors from subcode.
    const uint32_t tags[] = {kChdCodecZlib, kChdCodecLzma, kChdCodecHuff, kChdCodecFlac, kChdCodecZstd,
                             kChdCodecCdZlib, kChdCodecCdLzma, kChdCodecCdFlac, kChdCodecCdZstd};
    std::mt19937 rng(77);
    for (uint32_t tag : tags) {
        std::unique_ptr<ChdCodec> codec = chd_make_codec(tag);
        ASSERT_NE(codec, nullptr);
        for (int iter = 0, n = fuzz_iterations(60); iter < n; ++iter) {
            uint32_t frames = 1 + rng() % 8;
            // Lengths run from 0 to 2999, so the decoders also meet empty input and input too
            // short for their own headers.
            std::vector<uint8_t> src(rng() % 3000);
            // Odd rounds use the full byte range, even rounds only the values 0 to 3.
            for (uint8_t& b : src) b = uint8_t(rng() % (iter % 2 ? 256 : 4));
            // The generic FLAC codec reads the byte order from the first byte, so a valid letter
            // is put there to get the garbage as far as the FLAC decoder: L in two of three
            // rounds, B in the third.
            if (!src.empty() && tag == kChdCodecFlac) src[0] = (iter % 3) ? 'L' : 'B';
            // The 64 bytes behind the hunk are a guard area. With 3 frames the decoder may write
            // bytes 0 to 7343, and bytes 7344 to 7407 must still be 0xCD afterwards.
            std::vector<uint8_t> dst(frames * 2448 + 64, 0xCD);
            codec->decompress(src.data(), uint32_t(src.size()), dst.data(), frames * 2448);
            for (size_t k = frames * 2448; k < dst.size(); ++k) ASSERT_EQ(dst[k], 0xCD) << "wrote past the hunk";
        }
    }
}

} // namespace
