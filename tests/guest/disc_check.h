// Shared checks for raw MODE2/2352 disc images in these tests.
#pragma once

#include "iso9660.h"
#include "util/cd_sector.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Reads build products and takes raw disc images apart for the guest tests. A test loads the
// image, has its sectors verified and reduced to a plain ISO image, then looks up directory
// entries and cuts out their bytes to compare with the source files. A file that can't be opened
// reads as empty, so callers check sizes.
inline std::vector<uint8_t> read_bytes(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline uint32_t get_le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// Checks every raw sector (sync, MSF, mode, subheader copy, form 1, EDC,
// P/Q) and returns the 2048-byte user data of all sectors: the ISO image.
inline std::vector<uint8_t> check_raw_and_extract(const std::vector<uint8_t> &raw)
{
    std::vector<uint8_t> iso;
    EXPECT_EQ(raw.size() % kCdRawSectorSize, 0u);
    // The volume descriptors start at sector 16, so a shorter image could not hold them.
    EXPECT_GT(raw.size(), 17 * kCdRawSectorSize);
    const size_t n = raw.size() / kCdRawSectorSize;
    const uint8_t sync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    for (size_t lba = 0; lba < n; lba++) {
        const uint8_t *s = raw.data() + lba * kCdRawSectorSize;
        SCOPED_TRACE("sector " + std::to_string(lba));
        EXPECT_EQ(std::memcmp(s, sync, 12), 0);
        EXPECT_EQ(cd_msf_bcd_to_lba(s + 12), int64_t(lba));
        EXPECT_EQ(s[15], 2);
        EXPECT_EQ(std::memcmp(s + 16, s + 20, 4), 0);
        EXPECT_EQ(s[18] & kCdSubmodeForm2, 0);
        EXPECT_EQ(get_le32(s + 0x818), cd_edc_update(0, s + 16, 8 + kCdForm1DataSize));
        std::array<uint8_t, kCdRawSectorSize> copy;
        std::memcpy(copy.data(), s, kCdRawSectorSize);
        // Mode 2 parity is computed with the address bytes as zero. Working on a copy leaves the
        // input's header and parity intact for the comparison.
        std::memset(copy.data() + 12, 0, 4);
        cd_ecc_generate(copy.data());
        EXPECT_EQ(std::memcmp(copy.data() + 0x81C, s + 0x81C, 276), 0);
        if (::testing::Test::HasFailure()) break; // one broken sector is enough to show
        iso.insert(iso.end(), s + 24, s + 24 + kCdForm1DataSize);
    }
    return iso;
}

// The pointer refers into dir, so it lasts only as long as that vector is left unchanged. Names
// must match exactly, including case.
inline const mkdisc::IsoEntry *find_entry(const std::vector<mkdisc::IsoEntry> &dir, const std::string &name)
{
    for (const auto &e : dir)
        if (e.name == name) return &e;
    return nullptr;
}

inline std::vector<uint8_t> file_bytes(const std::vector<uint8_t> &iso, const mkdisc::IsoEntry &e)
{
    // Widened before multiplying, so a large sector number cannot overflow 32 bits.
    size_t off = size_t(e.lba) * 2048;
    if (off + e.size > iso.size()) return {};
    return std::vector<uint8_t>(iso.begin() + off, iso.begin() + off + e.size);
}
