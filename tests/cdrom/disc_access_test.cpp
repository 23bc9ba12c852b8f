// The disc access functions over a DiscImage with the mod disc layer in
// front. The drive's links to the mod layer are filled here with a scripted
// one so that appended sectors, a replacement track table and patches can be
// exercised.
#include "cdrom/disc_access.h"
#include "cdrom/disc_image.h"

#include "disc_fixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace discfx;

namespace {
// Script and call counters for the hook functions below. A zero stock turns the appended range
// off, and a zero replacement_tracks turns the track table off, so a default-constructed value
// acts almost like no mod.
struct FakeModLayer {
    uint32_t stock = 0;          // appended range starts here (0 = none)
    uint32_t appended = 0;       // appended sector count
    int replacement_tracks = 0;  // 0 = no replacement table
    uint32_t remap_from = 0;     // replacement-track LBA that lives on the stock disc
    uint32_t remap_to = 0;
    int hook_calls = 0;
    int patch_calls = 0;
};
// The hooks have no context parameter, so their state has to be global; SetUp resets it for each
// test.
FakeModLayer g_mod;

uint32_t mod_disc_stock_sector_count(void) { return g_mod.stock; }
uint32_t mod_disc_extend_size(uint32_t size) {
    if (!g_mod.stock) return size;
    // The size can only grow: 300000 with 1000 appended sectors gives 301000, while a larger
    // incoming size is kept.
    return std::max(size, g_mod.stock + g_mod.appended);
}
int mod_disc_read_appended_sector(uint32_t lba, int raw, uint8_t* dest, uint32_t capacity) {
    // Counted before the range check, so a call that declines the sector still shows up in the
    // counter.
    g_mod.hook_calls++;
    if (!g_mod.stock || lba < g_mod.stock || lba >= g_mod.stock + g_mod.appended) return 0;
    // The fill tells the two forms apart: 0xA0 for a user-data read, 0xA1 for a raw one.
    std::memset(dest, 0xA0 + raw, raw ? 2352 : 2048);
    return 1;
}
int mod_disc_track_count(void) { return g_mod.replacement_tracks ? g_mod.replacement_tracks : 0; }
uint32_t mod_disc_track_start(int n) {
    if (!g_mod.replacement_tracks) return 0;
    // Number 0 asks for the lead-out. Track 1 has no case of its own and gets its start of 0 from
    // the final return, the same value as a number outside the table.
    if (n == 0) return 9000;
    if (n >= 2 && n <= g_mod.replacement_tracks) return uint32_t(1000 * n);
    return 0;
}
int mod_disc_read_audio_sector(uint32_t lba, uint8_t* dest, uint32_t capacity, uint32_t* remapped) {
    g_mod.hook_calls++;
    // Tested before the range below, because a remapped LBA such as 2500 also lies inside
    // 2000..8999. Result 2 means that dest is not filled and the caller must read the stock sector
    // in *remapped; 1 means dest is filled, 0 that the layer has nothing. With the default fields
    // LBA 0 maps to itself.
    if (lba == g_mod.remap_from) {
        *remapped = g_mod.remap_to;
        return 2;
    }
    if (lba >= 2000 && lba < 9000) {
        std::memset(dest, 0x77, 2352);
        return 1;
    }
    return 0;
}
int mod_disc_patch_sector(int lba, int raw, uint8_t* buffer, int length) {
    g_mod.patch_calls++;
    // XOR undoes itself, so a sector patched twice would look unpatched and fail the tests just as
    // a missed patch would.
    buffer[0] ^= 0xFF; // a visible patch on every read
    return 1;
}

// Installs the fake hooks for one test and puts the earlier links back afterwards, since the link
// table is global and would otherwise leak into later tests.
class DiscAccess : public ::testing::Test {
protected:
    void SetUp() override {
        g_mod = FakeModLayer{};
        saved_ = psx_disc_mod_links;
        // The initializer is positional, so the order here must follow the member order of
        // PsxDiscModLinks.
        psx_disc_mod_links = PsxDiscModLinks{mod_disc_stock_sector_count, mod_disc_extend_size,
                                             mod_disc_read_appended_sector, mod_disc_track_count,
                                             mod_disc_track_start,         mod_disc_read_audio_sector,
                                             mod_disc_patch_sector};
    }
    void TearDown() override { psx_disc_mod_links = saved_; }
    PsxDiscModLinks saved_{};
};

TEST_F(DiscAccess, NullImageAndShortBuffers) {
    uint8_t buf[2352];
    std::memset(buf, 0x11, sizeof buf);
    // A null image still counts one track, although its starts and lead-out are 0.
    EXPECT_EQ(disc_track_count(nullptr), 1);
    EXPECT_EQ(disc_image_track_count(nullptr), 1);
    EXPECT_EQ(disc_track_start(nullptr, 1), 0u);
    EXPECT_EQ(disc_track_pregap_start(nullptr, 1), 0u);
    EXPECT_EQ(disc_track_is_audio(nullptr, 1), 0);
    EXPECT_EQ(disc_leadout_lba(nullptr), 0u);
    EXPECT_EQ(disc_image_leadout_lba(nullptr), 0u);
    EXPECT_EQ(disc_read_sector(nullptr, 0, buf, 2048), 0);
    EXPECT_EQ(disc_read_raw_sector(nullptr, 0, buf, 2352), 0);
    EXPECT_EQ(disc_read_audio_sector(nullptr, 0, buf, 2352), 0);
    EXPECT_EQ(disc_open(nullptr), nullptr);
    EXPECT_EQ(disc_open("/nonexistent/tw.cue"), nullptr);
    disc_close(nullptr);

    TempDir dir;
    ExpectedDisc d = make_single_bin_disc(dir);
    DiscImage* img = disc_open(d.cue.c_str());
    ASSERT_NE(img, nullptr);
    // Each capacity is one byte below what the read needs. The refusal must come before any hook
    // runs, which the zero counters and the untouched 0x11 below confirm.
    EXPECT_EQ(disc_read_sector(img, 0, buf, 2047), 0);
    EXPECT_EQ(disc_read_raw_sector(img, 0, buf, 2351), 0);
    EXPECT_EQ(disc_read_audio_sector(img, 0, buf, 2351), 0);
    EXPECT_EQ(disc_read_sector(img, 0, nullptr, 4096), 0);
    EXPECT_EQ(g_mod.hook_calls, 0);
    EXPECT_EQ(g_mod.patch_calls, 0);
    EXPECT_EQ(buf[0], 0x11);
    // Reads run the patch hook after the image read.
    ASSERT_EQ(disc_read_raw_sector(img, 5, buf, 2352), 1);
    EXPECT_EQ(buf[0], uint8_t(d.raw[5][0] ^ 0xFF));
    EXPECT_EQ(buf[1], d.raw[5][1]);
    ASSERT_EQ(disc_read_sector(img, 5, buf, 2048), 1);
    // The patch hits the first byte of whichever buffer was asked for: raw offset 0 above, but the
    // first user byte, raw offset 24, here.
    EXPECT_EQ(buf[0], uint8_t(d.raw[5][24] ^ 0xFF));
    EXPECT_EQ(disc_read_raw_sector(img, d.leadout(), buf, 2352), 0);
    disc_close(img);
}

TEST_F(DiscAccess, AppendedSectorsFormAnExtraDataTrack) {
    // A 300000-sector stock disc of two tracks, kept sparse on disk.
    TempDir dir;
    {
        std::ofstream o(dir.file("big.bin"), std::ios::binary);
    }
    // The empty file made above is stretched to 705600000 bytes without writing them; truncate
    // needs the file to exist already.
    ASSERT_EQ(truncate(dir.file("big.bin").c_str(), off_t(300000) * 2352), 0);
    write_text(dir.file("big.cue"), "FILE big.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n"
                                    "TRACK 02 AUDIO\nINDEX 01 10:00:00\n");
    DiscImage* img = disc_open(dir.file("big.cue").c_str());
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(disc_leadout_lba(img), 300000u);
    // Set after the image is open, so the results below depend on the hooks being asked at query
    // time and not just in disc_open.
    g_mod.stock = 300000;
    g_mod.appended = 1000;
    EXPECT_EQ(disc_track_count(img), 3);
    // The image view counts the appended track as well: two from the sheet plus one.
    EXPECT_EQ(disc_image_track_count(img), 3);
    EXPECT_EQ(disc_track_start(img, 3), 300000u);
    EXPECT_EQ(disc_track_pregap_start(img, 3), 300000u);
    EXPECT_EQ(disc_track_is_audio(img, 3), 0);
    EXPECT_EQ(disc_track_is_audio(img, 2), 1);
    // 10:00:00 is 10 * 60 * 75 = 45000 sectors.
    EXPECT_EQ(disc_track_start(img, 2), 45000u);
    EXPECT_EQ(disc_leadout_lba(img), 301000u);
    uint8_t buf[2352];
    ASSERT_EQ(disc_read_sector(img, 300500, buf, 2048), 1);
    // Appended sectors pass through the patch hook too, so the first byte is 0x5F and the second
    // keeps the plain fill.
    EXPECT_EQ(buf[0], 0xA0 ^ 0xFF);
    EXPECT_EQ(buf[1], 0xA0);
    ASSERT_EQ(disc_read_raw_sector(img, 300999, buf, 2352), 1);
    EXPECT_EQ(buf[1], 0xA1);
    // The range is half open: 300999 is the last appended sector and 301000 is already the
    // lead-out.
    EXPECT_EQ(disc_read_raw_sector(img, 301000, buf, 2352), 0);
    disc_close(img);
}

TEST_F(DiscAccess, ReplacementTrackTable) {
    TempDir dir;
    ExpectedDisc d = make_single_bin_disc(dir);
    DiscImage* img = disc_open(d.cue.c_str());
    ASSERT_NE(img, nullptr);
    g_mod.replacement_tracks = 5;
    // LBA 2500 falls in replacement track 2, and 320 is an audio sector of the stock disc.
    g_mod.remap_from = 2500;
    g_mod.remap_to = 320;
    EXPECT_EQ(disc_track_count(img), 5);
    EXPECT_EQ(disc_image_track_count(img), 3);
    // Indexed by track number: 0 and 6 lie outside the five-track table, track 1 is data and 2 to
    // 5 are audio.
    const int audio[] = {0, 0, 1, 1, 1, 1, 0};
    for (int n = 0; n <= 6; ++n) {
        EXPECT_EQ(disc_track_is_audio(img, n), audio[n]) << n;
        EXPECT_EQ(disc_track_pregap_start(img, n), disc_track_start(img, n)) << n;
    }
    EXPECT_EQ(disc_track_start(img, 3), 3000u);
    EXPECT_EQ(disc_leadout_lba(img), 9000u);
    // The image view ignores the replacement table and keeps the stock 460 sectors.
    EXPECT_EQ(disc_image_leadout_lba(img), 460u);

    uint8_t buf[2352];
    // A remapped replacement LBA reads the stock sector without the patch...
    ASSERT_EQ(disc_read_audio_sector(img, 2500, buf, 2352), 1);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 2352), d.raw[320]);
    // ...while the same stock sector read as raw data is patched.
    ASSERT_EQ(disc_read_raw_sector(img, 320, buf, 2352), 1);
    EXPECT_EQ(buf[0], uint8_t(d.raw[320][0] ^ 0xFF));
    ASSERT_EQ(disc_read_audio_sector(img, 2600, buf, 2352), 1);
    // Audio supplied by the hook is not patched either; a patch would have made this 0x88.
    EXPECT_EQ(buf[0], 0x77);
    // Stock sector 100 exists, but when the hook declines an LBA under a replacement table the
    // read fails and does not fall back to the image.
    EXPECT_EQ(disc_read_audio_sector(img, 100, buf, 2352), 0);
    disc_close(img);
}

} // namespace
