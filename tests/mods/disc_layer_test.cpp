// The mod disc layer over generated discs (genisoimage ISO and CUE/BIN):
// sectors appended behind the stock disc and extra audio tracks defined by a
// feature's activation and served through the disc access functions; the
// plan's sector patches (raw pass, then user pass; a guard mismatch turns
// the disc plan off); whole files read by their ISO 9660 path, patched.
#include "disc_layer_fixture.h"

#include <cstring>

#include "mods/mod_plan.h"

using namespace disclayer_test;
using TarnwheelV4::ModPlan;
using TarnwheelV4::ModPlanWrite;
using TarnwheelV4::ModWriteTarget;

namespace {

// 2336-byte mode-2 units whose subheader copies agree; unit i's data bytes
// are (i * 7 + k) & 0xFF.
std::string units(uint32_t count) {
  // The text goes into a mod resource byte for byte, so unit i starts at i * 2336 and a test can
  // address a run of units by offset.
  std::string out;
  for (uint32_t i = 0; i < count; ++i) {
    std::string u(2336, '\0');
    // The subheader is stored twice, at bytes 0 to 3 and 4 to 7. An append is refused when the
    // copies differ, so both must come from the same four bytes.
    const char sub[4] = {1, 0, 0x08, 0};
    std::memcpy(&u[0], sub, 4);
    std::memcpy(&u[4], sub, 4);
    // The i * 7 shift gives neighbouring units different data: byte 8 is 8 in unit 0 and 15 in
    // unit 1. A read served from the wrong unit therefore fails the comparison.
    for (size_t k = 8; k < u.size(); ++k) u[k] = static_cast<char>((i * 7 + k) & 0xFF);
    out += u;
  }
  return out;
}

// Gives a test its own generated discs and mods root. The activation callback and the disc layer
// are process-wide state that outlives the fixture object, so both ends of a test clear it.
class DiscLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    register_test_plugin();
    on_activate() = nullptr;
    // The skip keeps machines without the tool from failing; the disc is built from scratch for a
    // test, so no test sees files changed by another.
    if (!make_game_disc(dir_, &disc_)) GTEST_SKIP() << "genisoimage is not available";
  }
  void TearDown() override {
    // The callbacks capture locals of the test body by reference. Those are gone by now, so the
    // callback must not stay installed for a later activation.
    on_activate() = nullptr;
    mod_disc_layer_reset();
  }

  // A disc whose track 2 (audio) sits behind an unstored pregap so that the
  // lead-out is exactly leadout.
  fs::path disc_with_leadout(uint32_t leadout) {
    const std::vector<uint8_t> wrapped = mkdisc::wrap_iso(disc_.iso_bytes);
    dir_.write("far/data.bin", std::string(wrapped.begin(), wrapped.end()));
    dir_.write("far/tail.bin", std::string(2 * 2352, '\x11'));
    // The lead-out is the data track, the gap and the two stored tail sectors added up, so the gap
    // is what remains. The subtraction is unsigned: leadout must be at least data_sectors + 2.
    const uint32_t gap = leadout - disc_.data_sectors - 2;
    char text[64];
    // A cue sheet counts in minutes, seconds and frames, 75 frames to the second and 4500 to the
    // minute. With 200 data sectors and a lead-out of 300000 the gap is 299798, written as
    // 66:37:23.
    std::snprintf(text, sizeof text, "    PREGAP %02u:%02u:%02u\n", gap / 4500, gap / 75 % 60, gap % 75);
    return dir_.write("far/far.cue", std::string("FILE \"data.bin\" BINARY\n  TRACK 01 MODE2/2352\n"
                                                 "    INDEX 01 00:00:00\nFILE \"tail.bin\" BINARY\n"
                                                 "  TRACK 02 AUDIO\n") +
                                         text + "    INDEX 01 00:00:00\n");
  }

  // Holds the disc images; mods_ keeps its packages and resources in a temporary directory of its
  // own.
  tw_test::TempDir dir_{"tw-disclayer-"};
  GameDisc disc_;
  ModsWithDisc mods_;
};

TEST_F(DiscLayer, AppendedSectorsFollowTheStockDisc) {
  const std::string bytes = units(5);
  mods_.add_resource("sectors", bytes);
  // The results start at 1, not 0, so a zero later proves that a refused call cleared its output.
  uint32_t first = 1, second = 1, bad = 1, late = 1;
  on_activate() = [&] {
    // Takes units 0 to 2; the next call takes 3 and 4, which uses up the resource. Asking for
    // three units from unit 3 would need a sixth and is refused.
    EXPECT_EQ(mod_disc_append_sectors("sectors", 0, 3, &first), 1);
    EXPECT_EQ(mod_disc_append_sectors("sectors", 3 * 2336, 2, &second), 1);
    EXPECT_EQ(mod_disc_append_sectors("sectors", 3 * 2336, 3, &bad), 0) << "past the resource's end";
    EXPECT_EQ(mod_disc_append_sectors("missing", 0, 1, &bad), 0);
    EXPECT_EQ(mod_disc_append_sectors("sectors", 0, 0, &bad), 0);
    EXPECT_EQ(bad, 0u);
  };
  // The callback runs inside launch(), so first and second are filled in when it returns.
  std::string error;
  ASSERT_TRUE(mods_.launch(disc_.cue, &error)) << error;
  EXPECT_EQ(mod_disc_append_sectors("sectors", 0, 1, &late), 0) << "only during activation";
  EXPECT_EQ(late, 0u);

  // audio_start already counts the pregap, so adding the track's 20 sectors gives the stock
  // lead-out, the first LBA free for appended sectors.
  const uint32_t stock = disc_.audio_start + disc_.audio_sectors;
  EXPECT_EQ(first, stock);
  EXPECT_EQ(second, stock + 3);
  EXPECT_EQ(mod_disc_stock_sector_count(), stock);

  DiscImage* img = disc_open(disc_.cue.c_str());
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(disc_leadout_lba(img), stock + 5);
  // The two appended ranges touch and show up as one extra track behind the two stock ones,
  // starting at the first range.
  EXPECT_EQ(disc_track_count(img), 3);
  EXPECT_EQ(disc_track_start(img, 3), stock);
  std::vector<uint8_t> raw(2352), user(2048);
  for (uint32_t i = 0; i < 5; ++i) {
    ASSERT_EQ(disc_read_raw_sector(img, stock + i, raw.data(), 2352), 1) << i;
    // A raw sector is 16 header bytes (sync, address, mode) and then the 2336-byte unit from the
    // resource. Byte 15 is the mode.
    EXPECT_EQ(raw[15], 2);
    EXPECT_EQ(std::memcmp(raw.data() + 16, bytes.data() + i * 2336, 2336), 0) << i;
    ASSERT_EQ(disc_read_sector(img, stock + i, user.data(), 2048), 1) << i;
    // The user data starts behind the 8 subheader bytes of the unit, so the 2048-byte read returns
    // unit bytes 8 to 2055.
    EXPECT_EQ(std::memcmp(user.data(), bytes.data() + i * 2336 + 8, 2048), 0) << i;
  }
  EXPECT_EQ(disc_read_raw_sector(img, stock + 5, raw.data(), 2352), 0) << "behind the last range";
  disc_close(img);

  // A new activation starts with no ranges.
  on_activate() = nullptr;
  ASSERT_TRUE(mods_.launch(disc_.cue, &error)) << error;
  // With no range appended the stock count is 0, and a size passed to mod_disc_extend_size comes
  // back unchanged.
  EXPECT_EQ(mod_disc_stock_sector_count(), 0u);
  EXPECT_EQ(mod_disc_extend_size(77), 77u);
}

TEST_F(DiscLayer, AppendedSectorHeaderAndTheDiscLimit) {
  std::string bytes = units(3);
  // Changes the third byte of the first copy from 8 to 9; the second copy keeps 8.
  bytes[2 * 2336 + 2] ^= 1;  // unit 2's subheader copies disagree
  mods_.add_resource("sectors", bytes);
  uint32_t first = 0, whole = 1;
  on_activate() = [&] {
    // One bad unit refuses the whole range. The two good units then still land on the first free
    // LBA, which shows that the refused call reserved nothing.
    EXPECT_EQ(mod_disc_append_sectors("sectors", 0, 3, &whole), 0);
    EXPECT_EQ(mod_disc_append_sectors("sectors", 0, 2, &first), 1);
  };
  std::string error;
  ASSERT_TRUE(mods_.launch(disc_with_leadout(300000), &error)) << error;
  EXPECT_EQ(whole, 0u);
  ASSERT_EQ(first, 300000u);
  uint8_t raw[2352];
  ASSERT_EQ(mod_disc_read_appended_sector(300000, 1, raw, sizeof raw), 1);
  // The header is the 12-byte sync pattern, the address in BCD and mode 2. Addresses run 150
  // frames ahead of the LBA: 300000 + 150 = 300150 frames = 66:42:00, hence 0x66, 0x42, 0x00.
  const uint8_t head[16] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0x66, 0x42, 0x00, 2};
  EXPECT_EQ(std::memcmp(raw, head, 16), 0);
  ASSERT_EQ(mod_disc_read_appended_sector(300001, 1, raw, sizeof raw), 1);
  // One sector on, the address is 66:42:01, so the frame byte alone moves.
  EXPECT_EQ(raw[14], 0x01);
  EXPECT_EQ(mod_disc_read_appended_sector(300000, 1, raw, 2351), 0) << "too small for a raw sector";

  // The last sector a disc can hold is 449849.
  uint32_t at_limit = 0, over = 1;
  on_activate() = [&] {
    // Units 0 and 1 have matching subheaders, so it is the disc limit that refuses the pair. LBA
    // 449849 is address 99:59:74; the lead-out sits there, leaving room for exactly one sector,
    // and the third call finds none.
    EXPECT_EQ(mod_disc_append_sectors("sectors", 0, 2, &over), 0);
    EXPECT_EQ(mod_disc_append_sectors("sectors", 0, 1, &at_limit), 1);
    EXPECT_EQ(mod_disc_append_sectors("sectors", 0, 1, &over), 0);
  };
  ASSERT_TRUE(mods_.launch(disc_with_leadout(449849), &error)) << error;
  EXPECT_EQ(at_limit, 449849u);
  EXPECT_EQ(over, 0u);
  // The extended size is one past the last appended sector, and it replaces the smaller size
  // passed in.
  EXPECT_EQ(mod_disc_extend_size(100), 449850u);
}

TEST_F(DiscLayer, ExtraAudioTracks) {
  // Three sectors of 'a' and two of 'b', so a sector's content tells which part of the resource it
  // came from.
  const std::string pcm = std::string(3 * 2352, 'a') + std::string(2 * 2352, 'b');
  mods_.add_resource("music", pcm);
  // Preset to 9 so that zeros after a failing call are known to be written by it.
  uint32_t starts[3] = {9, 9, 9}, lengths[3] = {9, 9, 9};
  on_activate() = [&] {
    // The third entry names the data track: nothing is added.
    const ModDiscAudioEntry failing[3] = {{"music", 0, 3, 0}, {nullptr, 0, 0, 2}, {nullptr, 0, 0, 1}};
    EXPECT_EQ(mod_disc_set_audio_tracks(failing, 3, starts, lengths), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(starts[i] | lengths[i], 0u) << i;
    // In order: neither a resource nor a stock track; a stock track 3 on a disc with two; a
    // resource with no sectors; sectors 3 to 5 of a five-sector resource; a resource and a stock
    // track together; a stock track with an offset.
    const ModDiscAudioEntry bad[] = {{nullptr, 0, 0, 0}, {nullptr, 0, 0, 3}, {"music", 0, 0, 0},
                                     {"music", 3 * 2352, 3, 0}, {"music", 0, 1, 2}, {nullptr, 4, 0, 2}};
    for (const ModDiscAudioEntry& e : bad) EXPECT_EQ(mod_disc_set_audio_tracks(&e, 1, starts, lengths), 0);
    const ModDiscAudioEntry good[3] = {{"music", 0, 3, 0}, {nullptr, 0, 0, 2}, {"music", 3 * 2352, 2, 0}};
    // The starts checked below begin at 150, so none of the refused calls above left a track
    // behind.
    EXPECT_EQ(mod_disc_set_audio_tracks(good, 3, starts, lengths), 1);
  };
  std::string error;
  ASSERT_TRUE(mods_.launch(disc_.cue, &error)) << error;
  // Tracks are laid end to end from LBA 150 with no gaps: 150 + 3 = 153 for the stock track, 153 +
  // 20 = 173 for the last one, and 173 + 2 = 175 for the lead-out.
  EXPECT_EQ(starts[0], 150u);
  EXPECT_EQ(lengths[0], 3u);
  EXPECT_EQ(starts[1], 153u);
  EXPECT_EQ(lengths[1], disc_.audio_sectors);
  EXPECT_EQ(starts[2], 153u + disc_.audio_sectors);
  EXPECT_EQ(lengths[2], 2u);

  DiscImage* img = disc_open(disc_.cue.c_str());
  ASSERT_NE(img, nullptr);
  // The data track stays track 1 at LBA 0 and the three entries become tracks 2 to 4, so entry i
  // is track i + 2.
  EXPECT_EQ(disc_track_count(img), 4);
  EXPECT_EQ(disc_track_start(img, 1), 0u);
  EXPECT_EQ(disc_track_start(img, 3), 153u);
  EXPECT_EQ(disc_leadout_lba(img), 155u + disc_.audio_sectors);
  EXPECT_EQ(disc_track_is_audio(img, 2), 1);
  EXPECT_EQ(disc_track_is_audio(img, 1), 0);
  std::vector<uint8_t> s(2352);
  // LBA 152 is the last sector of the first entry; 154 and 174 below are the second sectors of the
  // other two. An error of one sector in a track's start or length would show here.
  ASSERT_EQ(disc_read_audio_sector(img, 152, s.data(), 2352), 1);
  EXPECT_EQ(s, std::vector<uint8_t>(2352, 'a'));
  ASSERT_EQ(disc_read_audio_sector(img, 154, s.data(), 2352), 1);  // the stock track's second sector
  EXPECT_EQ(std::memcmp(s.data(), disc_.audio.data() + 2352, 2352), 0);
  ASSERT_EQ(disc_read_audio_sector(img, 153 + disc_.audio_sectors + 1, s.data(), 2352), 1);
  EXPECT_EQ(s, std::vector<uint8_t>(2352, 'b'));
  EXPECT_EQ(disc_read_audio_sector(img, 155 + disc_.audio_sectors, s.data(), 2352), 0) << "behind the last track";
  EXPECT_EQ(disc_read_audio_sector(img, 149, s.data(), 2352), 0) << "before the first";
  // Data reads at the same LBAs stay on the data track.
  ASSERT_EQ(disc_read_sector(img, 16, s.data(), 2048), 1);
  // Sector 16 holds the ISO 9660 volume descriptor, with "CD001" at its byte 1. Finding it shows
  // that the new audio layout did not move the data track.
  EXPECT_EQ(std::memcmp(s.data() + 1, "CD001", 5), 0);
  disc_close(img);

  // The table holds 98 tracks.
  int added = 0;
  on_activate() = [&] {
    // The loop adds one-sector tracks until a call returns 0, which is how a full table is
    // reported.
    uint32_t start = 0;
    while (mod_disc_add_audio_track(1, 0, reinterpret_cast<const uint8_t*>(pcm.data()), &start)) ++added;
  };
  ASSERT_TRUE(mods_.launch(disc_.cue, &error)) << error;
  // The table was empty again at this launch, so all 98 places were free. With the data track that
  // makes 99, the highest track number a CD can have.
  EXPECT_EQ(added, 98);
  EXPECT_EQ(mod_disc_track_count(), 99);
}

// Where the file DATA/FILE.BIN sits, for patches.
struct FileSpot {
  uint32_t lba = 0;
  // Byte offset in a 2048-byte-per-sector view of the disc. With lba 30, user(1, 4) is 31 * 2048 +
  // 4 = 63492.
  uint64_t user(uint32_t sector, uint32_t at) const { return (uint64_t{lba} + sector) * 2048 + at; }
  // The same file byte in the raw view: sectors are 2352 bytes and user data begins at 24, after
  // 16 header and 8 subheader bytes. With lba 30, raw(0, 64) is 30 * 2352 + 88 = 70648.
  uint64_t raw(uint32_t sector, uint32_t at) const { return (uint64_t{lba} + sector) * 2352 + 24 + at; }
};

TEST_F(DiscLayer, RawPassThenUserPass) {
  const FileSpot f{file_lba(disc_.cue, "DATA/FILE.BIN")};
  // file_lba returns 0 when the lookup fails, and patches built on that would hit the start of the
  // disc.
  ASSERT_NE(f.lba, 0u);
  const std::string& text = disc_.files["DATA/FILE.BIN"];
  // The raw write changes "file" to "RAW!"; the user write expects the raw
  // write's bytes, so it passes only when the raw pass came first.
  mods_.add_patch("disc_raw", f.raw(0, 64), text.substr(64, 4), "RAW!");
  mods_.add_patch("disc_user", f.user(0, 64), "RAW!", "USER");
  // Byte 4 of the file's second sector is file offset 2048 + 4 = 2052.
  mods_.add_patch("disc_user", f.user(1, 4), text.substr(2052, 4), "ONE!");
  // Four bytes from 2046 span the sector edge: "OV" ends sector 0 and "ER" starts sector 1. An
  // overlay may do that, while a plan write must stay in one sector.
  mods_.add_overlay("disc_user", f.user(0, 2046), "OVER", text.substr(2046, 4));
  std::string error;
  ASSERT_TRUE(mods_.launch(disc_.cue, &error)) << error;

  DiscImage* img = disc_open(disc_.cue.c_str());
  ASSERT_NE(img, nullptr);
  std::vector<uint8_t> raw(2352), user(2048);
  ASSERT_EQ(disc_read_raw_sector(img, f.lba, raw.data(), 2352), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw.data()) + 24 + 64, 4), "USER");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw.data()) + 24 + 2046, 2), "OV");
  ASSERT_EQ(disc_read_raw_sector(img, f.lba + 1, raw.data(), 2352), 1);
  const std::string sector1 = "ER" + text.substr(2050, 2) + "ONE!";  // the overlay's tail, a write
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw.data()) + 24, 8), sector1);
  // A 2048-byte read takes the user form only.
  ASSERT_EQ(disc_read_sector(img, f.lba + 1, user.data(), 2048), 1);
  // No raw write touches sector 1, so the guards of its user writes hold in this form too.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(user.data()), 8), sector1);
  EXPECT_EQ(mod_disc_plan_disabled(), 0);
  disc_close(img);

  // The file as mods read it.
  std::vector<uint8_t> bytes;
  int32_t lba = 0;
  uint32_t size = 0;
  // The path is given in lower case and 0 sets no size limit. The loaded file must carry both
  // passes, like the drive reads.
  ASSERT_TRUE(mod_disc_load_file("data/file.bin", 0, &bytes, &lba, &size, &error)) << error;
  std::string want = text;
  want.replace(64, 4, "USER");
  want.replace(2046, 4, "OVER");
  want.replace(2052, 4, "ONE!");
  // The buffer is filled in whole sectors, three for 5000 bytes, so the comparison stops at size.
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + size), want);
}

TEST_F(DiscLayer, GuardMismatchTurnsTheDiscPlanOff) {
  const FileSpot f{file_lba(disc_.iso, "DATA/FILE.BIN")};
  ASSERT_NE(f.lba, 0u);
  const std::string& text = disc_.files["DATA/FILE.BIN"];
  // The file does not hold "nope" at byte 100, so this guard fails when its sector is read, not at
  // launch. The other two guards match: 2058 is 2048 + 10 and 4106 is 4096 + 10.
  mods_.add_patch("disc_user", f.user(0, 100), "nope", "XXXX");
  mods_.add_patch("disc_user", f.user(1, 10), text.substr(2058, 4), "good");
  mods_.add_patch("disc_user", f.user(2, 10), text.substr(4106, 4), "good");
  std::string error;
  ASSERT_TRUE(mods_.launch(disc_.iso, &error)) << error;

  DiscImage* img = disc_open(disc_.iso.c_str());
  ASSERT_NE(img, nullptr);
  std::vector<uint8_t> user(2048);
  // Sector 2 passes its guard while the plan is on.
  ASSERT_EQ(disc_read_sector(img, f.lba + 2, user.data(), 2048), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(user.data()) + 10, 4), "good");
  // Captures just this one read, so the exact text also proves that the rejection is reported
  // once. It names the sector and the byte in it, here +100.
  testing::internal::CaptureStderr();
  // A failed guard does not fail the read: the call still returns 1 and delivers the stock bytes.
  ASSERT_EQ(disc_read_sector(img, f.lba, user.data(), 2048), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tarnwheel: disc mod plan " + mod_active_plan_fingerprint() + " rejected at LBA " +
                std::to_string(f.lba) + "+100 (expected-byte guard failed; disc overlay disabled)\n");
  EXPECT_EQ(std::string(user.begin(), user.end()), text.substr(0, 2048)) << "delivered unpatched";
  EXPECT_EQ(mod_disc_plan_disabled(), 1);
  // The next sector would pass its guard, but the plan is off.
  ASSERT_EQ(disc_read_sector(img, f.lba + 1, user.data(), 2048), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(user.data()) + 10, 4), text.substr(2058, 4));
  disc_close(img);
  // File access fails from now on.
  std::vector<uint8_t> bytes;
  int32_t lba = 0;
  uint32_t size = 0;
  // This file has no patch and is on the disc, yet it is reported as not found, because the whole
  // disc plan is off.
  EXPECT_FALSE(mod_disc_load_file("SYSTEM.CNF", 0, &bytes, &lba, &size, &error));
  EXPECT_EQ(error, "SYSTEM.CNF: not found on the disc");
  // The next catalog open turns the plan back on.
  ASSERT_TRUE(mods_.launch(disc_.iso, &error)) << error;
  // The manifest still has the mismatching patch; the plan stays on until that sector is read
  // again.
  EXPECT_EQ(mod_disc_plan_disabled(), 0);
}

TEST_F(DiscLayer, NotEnabledLeavesDriveReadsAlone) {
  const FileSpot f{file_lba(disc_.iso, "DATA/FILE.BIN")};
  const std::string& text = disc_.files["DATA/FILE.BIN"];
  mods_.add_patch("disc_user", f.user(0, 0), text.substr(0, 4), "MOD!");
  std::string error;
  // This launch writes the manifest and enables the layer. The two calls below repeat its catalog
  // and prepare steps but skip the enabling, so the layer stays off with the plan ready.
  ASSERT_TRUE(mods_.launch(disc_.iso, &error)) << error;
  ASSERT_TRUE(mod_catalog_open(mods_.root(), "SLUS-00001", 0x80010000u, "", &error)) << error;
  ASSERT_TRUE(mod_launch_prepare(disc_.iso, &error, true)) << error;  // catalog open: layer off
  std::vector<uint8_t> user(2048);
  DiscImage* img = disc_open(disc_.iso.c_str());
  ASSERT_EQ(disc_read_sector(img, f.lba, user.data(), 2048), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(user.data()), 4), text.substr(0, 4));
  disc_close(img);
  // Called directly, the patch function works on the buffer it is given, whether the layer is
  // enabled or not.
  mod_disc_patch_sector_apply(static_cast<int>(f.lba), 0, user.data(), 2048);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(user.data()), 4), "MOD!");
  // File access patches whether the layer serves or not.
  uint8_t four[4];
  uint32_t size = 0;
  // A null buffer with capacity 0 asks for the size alone, which lets a caller allocate before the
  // real read.
  ASSERT_EQ(mod_disc_read_file("DATA/FILE.BIN", nullptr, 0, &size), 1);
  EXPECT_EQ(size, 5000u);
  std::vector<uint8_t> whole(5000);
  ASSERT_EQ(mod_disc_read_file("DATA/FILE.BIN", whole.data(), 5000, &size), 1);
  std::memcpy(four, whole.data(), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(four), 4), "MOD!");
}

TEST(DiscPlanCheck, WritesMustLieInOneSector) {
  struct Case {
    ModWriteTarget target;
    uint64_t address;
    // Byte lengths. The longer one sets how far the write reaches, and a sparse field can extend
    // it further.
    size_t expected, replacement;
    uint64_t field_offset;  // a sparse field of 2 bytes when not 0
    const char* message;    // empty: accepted
  };
  // The accepted rows end exactly on a sector edge or are no disc write: 0x80010FFE would cross a
  // 2048-byte edge, but main_exe has no sectors. In the refused rows the reach is the largest end:
  // 4 bytes of replacement against 2 expected, or 2047 + 2 = 2049 for the sparse field.
  const Case cases[] = {
      {ModWriteTarget::disc_user, 2044, 4, 4, 0, ""},
      {ModWriteTarget::disc_raw, 2352 + 2350, 2, 2, 0, ""},
      {ModWriteTarget::main_exe, 0x80010FFE, 4, 4, 0, ""},
      {ModWriteTarget::disc_user, 2046, 4, 4, 0,
       "pkg/feat: disc_user write at byte 2046 (4 bytes) does not fit in sector 0 (bytes 0..2047); split it at "
       "the sector edge"},
      {ModWriteTarget::disc_raw, 2350, 2, 4, 0,
       "pkg/feat: disc_raw write at byte 2350 (4 bytes) does not fit in sector 0 (bytes 0..2351); split it at "
       "the sector edge"},
      {ModWriteTarget::disc_user, 4096, 4, 0, 2047,
       "pkg/feat: disc_user write at byte 4096 (2049 bytes) does not fit in sector 2 (bytes 4096..6143); split it "
       "at the sector edge"},
      {ModWriteTarget::disc_user, 4096, 4, 0, 2, ""},
  };
  for (const Case& c : cases) {
    ModPlan plan;
    ModPlanWrite w;
    w.target = c.target;
    w.address = c.address;
    w.expected.assign(c.expected, 0);
    w.replacement.assign(c.replacement, 1);
    if (c.field_offset) w.sparse_fields.push_back({c.field_offset, {1, 2}});
    w.package = "pkg";
    w.feature = "feat";
    plan.writes.push_back(w);
    std::string error;
    // An accepted plan must also leave the error empty, which is why the string is new for each
    // case.
    EXPECT_EQ(mod_disc_check_plan_writes(plan, &error), *c.message == '\0') << c.address;
    EXPECT_EQ(error, c.message);
  }
}

TEST_F(DiscLayer, FilesByPath) {
  std::string error;
  const std::string cnf = disc_.files["SYSTEM.CNF"];
  for (const fs::path& image : {disc_.iso, disc_.cue}) {
    ASSERT_TRUE(mods_.launch(image, &error)) << error;
    // A version suffix, letter case, a leading separator and backslashes make no difference to the
    // lookup.
    for (const char* name : {"SYSTEM.CNF;1", "system.cnf", "/SYSTEM.CNF", "\\System.Cnf;1"}) {
      uint32_t size = 0;
      std::vector<uint8_t> buf(cnf.size());
      // The buffer has exactly the file's size, the smallest capacity that is accepted.
      ASSERT_EQ(mod_disc_read_file(name, buf.data(), static_cast<uint32_t>(buf.size()), &size), 1) << name;
      EXPECT_EQ(std::string(buf.begin(), buf.end()), cnf) << name;
    }
    int32_t lba = 0, size = 0;
    ASSERT_EQ(mod_disc_locate_file("DATA/FILE.BIN", &lba, &size), 1) << image;
    EXPECT_EQ(static_cast<uint32_t>(lba), file_lba(image, "DATA/FILE.BIN"));
    EXPECT_EQ(size, 5000);
    for (const char* same : {"\\DATA\\FILE.BIN", "DATA//FILE.BIN", "data/file.bin;1"}) {
      int32_t l = 0, s = 0;
      EXPECT_EQ(mod_disc_locate_file(same, &l, &s), 1) << same;
      EXPECT_EQ(l, lba) << same;
    }
    std::vector<uint8_t> deep;
    uint32_t deep_size = 0;
    ASSERT_TRUE(mod_disc_load_file("DATA/SUB/DEEP.TXT", 0, &deep, &lba, &deep_size, &error)) << error;
    // The file has 100 bytes, but the loaded buffer is rounded up to a whole sector; deep_size
    // gives the real length.
    EXPECT_EQ(deep.size(), 2048u);
    EXPECT_EQ(std::string(deep.begin(), deep.begin() + deep_size), disc_.files["DATA/SUB/DEEP.TXT"]);
    // Directories, the root, a name below a file and an unknown name are no files.
    for (const char* none : {"DATA", "DATA/SUB/", "", "//", "ONE.BIN/X", "NONE.BIN"}) {
      int32_t l = 1, s = 1;
      EXPECT_EQ(mod_disc_locate_file(none, &l, &s), 0) << none;
      // Both outputs were preset to 1, so this shows that a failed lookup clears them.
      EXPECT_EQ(l | s, 0) << none;
    }
  }
  // A one-byte file.
  std::vector<uint8_t> bytes;
  int32_t lba = 0;
  uint32_t size = 0;
  ASSERT_TRUE(mod_disc_load_file("ONE.BIN", 0, &bytes, &lba, &size, &error)) << error;
  EXPECT_EQ(bytes.size(), 2048u);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(bytes[0], 'Z');
  // The second byte is a marker behind the one-byte file. It must survive although the capacity of
  // 2 would allow writing it.
  uint8_t two[2] = {0, '#'};
  ASSERT_EQ(mod_disc_read_file("ONE.BIN", two, 2, &size), 1);
  EXPECT_EQ(two[0], 'Z');
  EXPECT_EQ(two[1], '#') << "exactly the file's bytes are written";
  bytes.resize(4999);
  EXPECT_EQ(mod_disc_read_file("DATA/FILE.BIN", bytes.data(), 4999, &size), 0) << "one byte short";
  EXPECT_EQ(size, 0u);
  // A null buffer is accepted for the size query with capacity 0 only; with any other capacity the
  // call fails.
  EXPECT_EQ(mod_disc_read_file("ONE.BIN", nullptr, 1, &size), 0);
}

TEST_F(DiscLayer, LoadErrorTexts) {
  std::vector<uint8_t> bytes;
  int32_t lba = 0;
  uint32_t size = 0;
  std::string error;
  // The catalog is open but no disc was prepared.
  ASSERT_TRUE(mod_catalog_open(mods_.root(), "SLUS-00001", 0, "", &error)) << error;
  EXPECT_FALSE(mod_disc_load_file("SYSTEM.CNF", 0, &bytes, &lba, &size, &error));
  EXPECT_EQ(error, "SYSTEM.CNF: no disc mounted");

  // An image that ends inside the last file's sectors.
  DiscImage probe;
  ASSERT_TRUE(probe.open(disc_.iso.string()));
  std::string last;
  uint32_t last_lba = 0;
  for (const char* name : {"SYSTEM.CNF", "DATA/FILE.BIN", "ONE.BIN"}) {
    IsoDirEntry e;
    ASSERT_TRUE(probe.find_file(name, &e)) << name;
    // The disc's file order is up to genisoimage, so the file with the highest LBA of the three is
    // searched for here instead of being fixed.
    if (e.lba >= last_lba) {
      last = name;
      last_lba = e.lba;
    }
  }
  probe.close();
  const std::string iso(disc_.iso_bytes.begin(), disc_.iso_bytes.end());
  // Cuts right before that file's first sector. Its directory record lies further forward and is
  // kept, so the lookup succeeds and the first data sector is the one that cannot be read.
  const fs::path cut = dir_.write("cut.iso", iso.substr(0, size_t{last_lba} * 2048));

  struct Case {
    fs::path image;
    std::string path;
    uint32_t max;
    std::string message;
  };
  // A max of 0 means no limit; 4999 is one byte below the file's 5000 and is refused. A directory
  // gives the same message as an unknown name.
  const Case cases[] = {
      {dir_.path() / "missing.iso", "SYSTEM.CNF", 0, "SYSTEM.CNF: cannot open disc"},
      {disc_.iso, "NOPE.BIN", 0, "NOPE.BIN: not found on the disc"},
      {disc_.iso, "DATA", 0, "DATA: not found on the disc"},
      {disc_.iso, "DATA/FILE.BIN", 4999, "DATA/FILE.BIN: unsupported size 5000"},
      {cut, last, 0, last + ": unreadable sector " + std::to_string(last_lba)},
  };
  for (const Case& c : cases) {
    // The launch succeeds even for the missing image; that error comes up when a file is loaded.
    ASSERT_TRUE(mods_.launch(c.image, &error)) << error;
    // Filled with stale bytes so that the empty buffer checked below is the work of the failing
    // call.
    bytes.assign(3, 1);
    error.clear();
    EXPECT_FALSE(mod_disc_load_file(c.path, c.max, &bytes, &lba, &size, &error)) << c.path;
    EXPECT_EQ(error, c.message);
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(lba, 0);
    EXPECT_EQ(size, 0u);
  }
  ASSERT_TRUE(mods_.launch(disc_.iso, &error)) << error;
  // A limit equal to the file's size is accepted, and the error pointer may be null.
  EXPECT_TRUE(mod_disc_load_file("DATA/FILE.BIN", 5000, &bytes, &lba, &size, nullptr));
}

}  // namespace
