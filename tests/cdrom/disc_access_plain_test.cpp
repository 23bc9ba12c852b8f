// The disc access functions with the mod disc layer as shipped (no mod):
// both views equal the image's own layout and sectors come back unpatched.
#include "cdrom/disc_access.h"
#include "cdrom/disc_image.h"
#include "mods/mod_console_links.h"
#include "mods/mod_disc.h"

#include "disc_fixture.h"

#include <gtest/gtest.h>

using namespace discfx;

namespace {

// With both mod hooks attached but no mod loaded, each query is made twice, through the mod-aware
// call and its disc_image twin, and both must give the fixture's number. The postgap variant is
// used so that the lead-out, LBA 755, lies past sectors that no BIN stores.
TEST(DiscAccessNoMods, ViewsEqualTheImage) {
    mod_attach_disc();
    mod_disc_layer_enable();
    TempDir dir;
    ExpectedDisc d = make_multi_bin_disc(dir, true);
    DiscImage* img = disc_open(d.cue.c_str());
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(disc_track_count(img), 3);
    EXPECT_EQ(disc_image_track_count(img), 3);
    for (const auto& t : d.tracks) {
        EXPECT_EQ(disc_track_start(img, int(t.number)), t.start);
        EXPECT_EQ(disc_image_track_start(img, int(t.number)), t.start);
        EXPECT_EQ(disc_track_pregap_start(img, int(t.number)), t.pregap_start);
        EXPECT_EQ(disc_image_track_pregap_start(img, int(t.number)), t.pregap_start);
        EXPECT_EQ(disc_track_is_audio(img, int(t.number)), int(t.audio));
        EXPECT_EQ(disc_image_track_is_audio(img, int(t.number)), int(t.audio));
    }
    // Track 4 is one past the last track, and its start is 0, not the lead-out.
    EXPECT_EQ(disc_track_start(img, 4), 0u);
    EXPECT_EQ(disc_leadout_lba(img), d.leadout());
    EXPECT_EQ(disc_image_leadout_lba(img), d.leadout());
    std::vector<uint8_t> buf(2352);
    // A step of 13 samples 59 sectors and still lands in data, audio, the unstored pregap (LBA
    // 455) and the postgap (LBA 689).
    for (uint32_t lba = 0; lba < d.leadout(); lba += 13) {
        ASSERT_EQ(disc_read_raw_sector(img, lba, buf.data(), 2352), 1);
        ASSERT_EQ(buf, d.raw[lba]);
        ASSERT_EQ(disc_read_audio_sector(img, lba, buf.data(), 4096), 1);
        ASSERT_EQ(buf, d.raw[lba]);
        ASSERT_EQ(disc_read_sector(img, lba, buf.data(), 2048), 1);
        // User bytes start at offset 24 for audio and gap sectors too.
        ASSERT_TRUE(std::equal(buf.begin(), buf.begin() + 2048, d.raw[lba].begin() + 24));
    }
    disc_close(img);
}

} // namespace
