// Donor media verification: an ISO 9660 volume built here (primary volume
// descriptor at sector 16) read as a 2048-byte .iso and as CUE/BIN with raw
// mode 2 sectors, track layouts that must fail, and N64 cartridge images
// in their three byte orders.
#include <gtest/gtest.h>

#include <cstring>

#include "mods/mod_donor.h"
#include "support/temp_dir.h"

using namespace TarnwheelV4;

namespace {

using Bytes = std::vector<uint8_t>;

// A 2048-byte-sector volume of `sectors` sectors.
Bytes iso_volume(uint32_t sectors) {
  Bytes v(size_t(sectors) * 2048);
  // 2048 * 7 is a multiple of 256, so i * 7 alone would make all sectors identical. Adding i /
  // 2048 shifts sector k by k (sector 1 starts with 1), so sectors read in the wrong order change
  // the hash.
  for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t(i * 7 + i / 2048);
  uint8_t* pvd = v.data() + 16 * 2048;
  std::memset(pvd, 0, 2048);
  pvd[0] = 1;
  std::memcpy(pvd + 1, "CD001", 5);
  pvd[6] = 1;
  // The volume size is stored little-endian at 80 to 83 and big-endian at 84 to 87. For 20 sectors
  // that gives 14 00 00 00 00 00 00 14 in hex.
  for (int i = 0; i < 4; ++i) {
    pvd[80 + i] = uint8_t(sectors >> (8 * i));
    pvd[87 - i] = uint8_t(sectors >> (8 * i));
  }
  // 2048 is 0x0800, again in both byte orders: 00 08, then 08 00.
  const uint8_t block[4] = {0x00, 0x08, 0x08, 0x00};
  std::memcpy(pvd + 128, block, 4);
  return v;
}

// The volume as raw 2352-byte sectors (mode 2 form 1 unless mode given),
// followed by `audio` sectors of audio.
Bytes raw_image(const Bytes& volume, uint8_t mode = 2, uint32_t audio = 0) {
  Bytes raw;
  const size_t sectors = volume.size() / 2048;
  for (size_t k = 0; k < sectors; ++k) {
    Bytes s(2352, 0);
    s[0] = 0;
    // Sync pattern: a zero, ten 0xFF bytes and a zero at byte 11, which the fill already left
    // there.
    std::memset(s.data() + 1, 0xFF, 10);
    // Only sector 5 takes the given mode. The first sector and the descriptor at 16 stay mode 2,
    // so a bad mode is found only by looking at the sectors in between.
    s[15] = (k == 5) ? mode : 2;
    // User data follows 12 sync, 4 header and 8 subheader bytes. The subheader and everything
    // after the data stay zero.
    std::memcpy(s.data() + 24, volume.data() + k * 2048, 2048);
    raw.insert(raw.end(), s.begin(), s.end());
  }
  raw.insert(raw.end(), size_t(audio) * 2352, 0x5a);
  return raw;
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

struct Result {
  bool ok;
  std::string message;
  ModDonorBuffer donor;
};

Result verify(const std::filesystem::path& path, const std::string& format, uint64_t size, const std::string& sha) {
  Result r;
  r.ok = mod_verify_donor_media(path, format, size, sha, r.donor, &r.message);
  return r;
}

}  // namespace

TEST(ModDonorMedia, IsoAndCueBinGiveTheSameBytes) {
  tw_test::TempDir dir("tw-donor-");
  const Bytes volume = iso_volume(20);
  const std::string sha = mod_sha256_hex(volume);
  const auto iso = dir.write("game.iso", text(volume));
  dir.write("game.bin", text(raw_image(volume, 2, 30)));
  // The bin holds 20 data and 30 audio sectors. Track 2's INDEX 00 is at frame 20 and its INDEX 01
  // at 2 * 75 + 20 = 170, past the end of the file, so the expected 20 sectors come out only if
  // the data track ends at INDEX 00.
  const auto cue = dir.write("game.cue",
                             "FILE \"game.bin\" BINARY\r\n  TRACK 01 MODE2/2352\r\n    INDEX 01 00:00:00\r\n"
                             "  TRACK 02 AUDIO\r\n    INDEX 00 00:00:20\r\n    INDEX 01 00:02:20\r\n");
  for (const auto& path : {iso, cue}) {
    SCOPED_TRACE(path.string());
    const Result r = verify(path, "psx-disc", volume.size(), sha);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.message, "");
    ASSERT_TRUE(r.donor);
    EXPECT_EQ(*r.donor, volume);
  }
  // A bare raw image (one data track to the end of the file) reads too.
  const auto bin_only = dir.write("data.bin", text(raw_image(volume)));
  EXPECT_TRUE(verify(bin_only, "psx-disc", volume.size(), sha).ok);
  EXPECT_EQ(verify(iso, "psx-disc", volume.size(), std::string(64, '0')).message, "donor SHA-256 does not match");
}

TEST(ModDonorMedia, DiscFailures) {
  tw_test::TempDir dir("tw-donor-");
  const Bytes volume = iso_volume(20);
  const std::string sha = mod_sha256_hex(volume);
  dir.write("game.bin", text(raw_image(volume, 2, 30)));
  dir.write("mode0.bin", text(raw_image(volume, 0)));
  struct Case {
    const char* name;
    std::string cue;  // a sheet over game.bin, or a file path text
    uint64_t size;
    const char* message;
  };
  // Where the layout is at fault, the declared size agrees with the track, so that a plain size
  // comparison can't be what fails. The first case declares the 10 sectors its track has, but the
  // descriptor at 16 lies outside them; the fourth declares all 50 sectors of the bin, while the
  // descriptor says 20.
  const std::vector<Case> cases = {
      {"track 1 ends before sector 17",
       "FILE \"game.bin\" BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 00 00:00:10\n"
       "INDEX 01 00:00:12\n",
       10 * 2048, "donor data-track size does not match"},
      {"first track audio",
       "FILE \"game.bin\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 MODE2/2352\nINDEX 01 00:00:20\n",
       20 * 2048, "donor data-track size does not match"},
      {"declared size other than the track",
       "FILE \"game.bin\" BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 01 00:00:20\n",
       19 * 2048, "donor data-track size does not match"},
      {"volume smaller than the data track", "FILE \"game.bin\" BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n",
       50 * 2048, "donor data-track size does not match"},
      {"mode 0 sector inside the track", "FILE \"mode0.bin\" BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n",
       20 * 2048, "donor volume contains a non-data sector"},
      {"missing bin", "FILE \"none.bin\" BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n", 20 * 2048,
       "cannot open donor disc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cue = dir.write("case.cue", c.cue);
    const Result r = verify(cue, "psx-disc", c.size, sha);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, c.message);
    // A failed check must leave no donor bytes behind for a caller to use.
    EXPECT_FALSE(r.donor);
  }
  Bytes not_iso = volume;
  // Byte 129 is the high byte of the little-endian block size, so 0x0800 becomes 0x0400. The hash
  // passed below is still the unmodified volume's, so the expected message also shows that the
  // format is checked before the hash.
  not_iso[16 * 2048 + 129] = 0x04;  // 1024-byte blocks
  const auto bad = dir.write("bad.iso", text(not_iso));
  EXPECT_EQ(verify(bad, "psx-disc", not_iso.size(), sha).message, "donor disc is not a 2048-byte ISO9660 volume");
}

TEST(ModDonorMedia, N64ByteOrdersAndFileChecks) {
  tw_test::TempDir dir("tw-donor-");
  Bytes be(128);
  for (size_t i = 0; i < be.size(); ++i) be[i] = uint8_t(i * 13 + 1);
  const uint8_t magic[4] = {0x80, 0x37, 0x12, 0x40};
  std::memcpy(be.data(), magic, 4);
  // The magic 80 37 12 40 becomes 37 80 40 12 when swapped in pairs and 40 12 37 80 when reversed
  // in fours. Both loops need a length that is a multiple of 4.
  Bytes swapped = be, little = be;
  for (size_t i = 0; i < be.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
  for (size_t i = 0; i < be.size(); i += 4) std::reverse(little.begin() + i, little.begin() + i + 4);
  // The hash is of the big-endian image, and each of the three orders must be converted to it
  // before hashing.
  const std::string sha = mod_sha256_hex(be);
  for (const Bytes& rom : {be, swapped, little}) {
    const auto path = dir.write("rom.z64", text(rom));
    const Result r = verify(path, "n64-rom", be.size(), sha);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(*r.donor, be);
  }
  const auto file = dir.write("rom.z64", text(be));
  EXPECT_EQ(verify(file, "file", 128, sha).message, "");  // file: as is
  EXPECT_EQ(verify(file, "file", 127, sha).message, "donor file size does not match");
  EXPECT_EQ(verify(file, "file", 129, sha).message, "donor file size does not match");
  // The declared 63 matches the file, so the ROM size rule itself refuses it. The 64 zero bytes
  // below get past that rule and fail on the magic instead.
  EXPECT_EQ(verify(dir.write("r63.z64", text(Bytes(be.begin(), be.begin() + 63))), "n64-rom", 63, sha).message,
            "invalid N64 ROM size");
  EXPECT_EQ(verify(dir.write("zero.z64", text(Bytes(64, 0))), "n64-rom", 64, sha).message,
            "unrecognized N64 ROM byte order");
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The path doesn't exist, yet the message is about the arguments: an uppercase hash is refused
  // before the file is opened.
  EXPECT_EQ(verify(dir.path() / "never-read", "file", 128, upper).message, "invalid donor size or SHA-256");
  EXPECT_EQ(verify(file, "file", 0, sha).message, "invalid donor size or SHA-256");
  // 536870913 is 512 MiB plus one byte. It is refused as an argument, before being compared with
  // the file's 128 bytes.
  EXPECT_EQ(verify(file, "file", 536870913, sha).message, "invalid donor size or SHA-256");
  EXPECT_EQ(verify(file, "tape", 128, sha).message, "unsupported donor media format");
  // Only the presence of a message is checked here, not its wording.
  EXPECT_FALSE(verify(dir.path() / "missing", "file", 128, sha).message.empty());
}
