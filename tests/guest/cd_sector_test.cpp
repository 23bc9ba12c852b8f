// Raw CD sector encoding: EDC, P/Q parity and MSF headers.
#include "util/cd_sector.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

namespace {

// P/Q parity computed the way the console hardware documentation describes
// it (per-position GF(2^8) product tables over 16-bit words), as an
// independent second implementation.
class DocParity {
public:
    // Fills the log tables first, because sub() and the product tables are worked out from them.
    DocParity()
    {
        int x = 1;
        // Zero has no logarithm; this entry is a filler, and the code that uses logs handles zero
        // separately.
        log_[0] = 0;
        ilog_[255] = 0;
        for (int i = 0; i < 255; i++) {
            log_[x] = uint8_t(i);
            ilog_[i] = uint8_t(x);
            x <<= 1;
            // Reduces by the field polynomial: 0x80 doubles to 0x100 and becomes 0x1D.
            if (x & 0x100) x ^= 0x11D;
        }
        // One row per position in a 45-symbol codeword, whose last two symbols are parity.
        // Position j has weight 2^(44-j). Shorter P codewords use only the rows from 19 on.
        for (int j = 0; j <= 42; j++) {
            int xx = ilog_[44 - j];
            // Solves the two parity equations for a data byte of 1; 0x19 is the logarithm of 3.
            // For j = 42 the weight is 4, which gives yy = 5/3 = 3 and xx = 2. Check: 3 ^ 2 = 1,
            // and 3*2 ^ 2 = 4.
            int yy = sub(xx ^ 1, 0x19);
            xx = sub(xx, 0x01);
            xx = sub(xx ^ 1, 0x18);
            xx = log_[xx];
            yy = log_[yy];
            product_[j][0] = 0;
            for (int i = 1; i < 256; i++) {
                int a = xx + log_[i];
                // Exponents repeat after 255. The largest sum is 254 + 254 = 508, so one
                // subtraction is enough.
                if (a >= 255) a -= 255;
                int b = yy + log_[i];
                if (b >= 255) b -= 255;
                // The low byte is the second parity symbol and the high byte the first; calc()
                // splits them again.
                product_[j][i] = uint16_t(ilog_[a] | ilog_[b] << 8);
            }
        }
    }

    // P has to come first, because the Q codewords also run over the 172 P bytes.
    void generate(uint8_t *s) const
    {
        calc(s, 0, 43, 19, 2 * 43, 2);
        calc(s, 43 * 4, 26, 0, 2 * 44, 2 * 43);
    }

private:
    // Divides a by 2^b in the field: sub(4, 1) is 2. Zero stays zero.
    int sub(int a, int b) const
    {
        if (a > 0) {
            a = log_[a] - b;
            if (a < 0) a += 255;
            a = ilog_[a];
        }
        return a;
    }

    // Each pass makes two codewords, one from the even and one from the odd bytes. step1 moves
    // along a codeword and step2 to the start of the next one.
    void calc(uint8_t *s, int offs, int len, int j0, int step1, int step2) const
    {
        int src = 0x0C, dst = 0x81C + offs, srcmax = dst;
        for (int i = 0; i < len; i++) {
            int base = src;
            uint16_t x = 0, y = 0;
            for (int j = j0; j <= 42; j++) {
                x ^= product_[j][s[src]];
                y ^= product_[j][s[src + 1]];
                src += step1;
                // Only Q wraps. Its diagonal covers the 2236 bytes from 0x0C up to the Q area, so
                // the first one goes from 2212 to 2300 and back to 64.
                if (step1 == 2 * 44 && src >= srcmax) src -= 2 * 1118;
            }
            s[dst + 2 * len] = uint8_t(x);
            s[dst] = uint8_t(x >> 8);
            s[dst + 2 * len + 1] = uint8_t(y);
            s[dst + 1] = uint8_t(y >> 8);
            dst += 2;
            src = base + step2;
        }
    }

    uint8_t log_[256]{};
    uint8_t ilog_[256]{};
    uint16_t product_[43][256]{};
};

// The cast keeps a top byte of 0x80 or more from overflowing a signed int when shifted.
uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

TEST(CdSector, EdcMatchesTheCdromCrcCheckValue)
{
    const char *check = "123456789";
    EXPECT_EQ(cd_edc_update(0, reinterpret_cast<const uint8_t *>(check), 9), 0x6EC2EDC4u);
    // Updates chain.
    uint32_t part = cd_edc_update(0, reinterpret_cast<const uint8_t *>(check), 4);
    EXPECT_EQ(cd_edc_update(part, reinterpret_cast<const uint8_t *>(check) + 4, 5), 0x6EC2EDC4u);
}

TEST(CdSector, Form1SectorMatchesTheDocumentedEncoder)
{
    DocParity doc;
    // The fixed seed gives the same sector data on each run, so a failure can be repeated.
    std::mt19937 rng(1234);
    const uint32_t lbas[] = {0, 1, 74, 75, 4499, 4500, 16, 333000};
    for (uint32_t lba : lbas) {
        std::vector<uint8_t> data(kCdForm1DataSize);
        for (auto &b : data) b = uint8_t(rng());
        const uint8_t sub[4] = {1, 2, uint8_t(kCdSubmodeData | kCdSubmodeForm2), 0};
        std::array<uint8_t, kCdRawSectorSize> s{};
        cd_encode_mode2_form1(s.data(), lba, sub, data.data());

        const uint8_t sync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
        EXPECT_EQ(std::memcmp(s.data(), sync, 12), 0);
        EXPECT_EQ(s[15], 2);
        EXPECT_EQ(cd_msf_bcd_to_lba(s.data() + 12), int64_t(lba));
        // Form 1: the form-2 bit is cleared, the subheader is stored twice.
        const uint8_t want_sub[4] = {1, 2, kCdSubmodeData, 0};
        EXPECT_EQ(std::memcmp(s.data() + 16, want_sub, 4), 0);
        EXPECT_EQ(std::memcmp(s.data() + 20, want_sub, 4), 0);
        EXPECT_EQ(std::memcmp(s.data() + 24, data.data(), data.size()), 0);
        // The EDC covers both subheader copies and the user data, bytes 16 to 0x817, and is stored
        // right after them.
        EXPECT_EQ(le32(s.data() + 0x818), cd_edc_update(0, s.data() + 16, 8 + 2048));

        // Mode 2 parity leaves the header address out.
        std::array<uint8_t, kCdRawSectorSize> ref = s;
        std::memset(ref.data() + 12, 0, 4);
        // Clears the copied parity (172 P + 104 Q bytes) so that a match can only come from what
        // doc.generate writes.
        std::memset(ref.data() + 0x81C, 0, 276);
        doc.generate(ref.data());
        EXPECT_EQ(std::memcmp(ref.data() + 0x81C, s.data() + 0x81C, 276), 0) << "lba " << lba;
    }
}

TEST(CdSector, ParityCoversEveryDataByte)
{
    // Flipping one data byte must change both P and Q (each byte is covered
    // by one P and one Q codeword).
    std::vector<uint8_t> data(kCdForm1DataSize, 0x5A);
    const uint8_t sub[4] = {0, 0, kCdSubmodeData, 0};
    std::array<uint8_t, kCdRawSectorSize> a{}, b{};
    cd_encode_mode2_form1(a.data(), 100, sub, data.data());
    data[777] ^= 1;
    cd_encode_mode2_form1(b.data(), 100, sub, data.data());
    EXPECT_NE(std::memcmp(a.data() + 0x81C, b.data() + 0x81C, 172), 0);
    EXPECT_NE(std::memcmp(a.data() + 0x8C8, b.data() + 0x8C8, 104), 0);
}

TEST(CdSector, Form2SectorHasEdcAndNoEcc)
{
    std::vector<uint8_t> data(kCdForm2DataSize, 0x33);
    const uint8_t sub[4] = {1, 1, 0x64, 1};
    std::array<uint8_t, kCdRawSectorSize> s{};
    cd_encode_mode2_form2(s.data(), 20, sub, data.data());
    EXPECT_EQ(s[0x12] & kCdSubmodeForm2, kCdSubmodeForm2);
    // With 2324 data bytes the EDC lands at 16 + 8 + 2324 = 0x92C.
    EXPECT_EQ(le32(s.data() + 0x92C), cd_edc_update(0, s.data() + 16, 8 + kCdForm2DataSize));
}

TEST(CdSector, MsfConversions)
{
    struct Case {
        uint32_t lba;
        uint8_t m, s, f;
    };
    // MSF time runs 150 frames ahead of the LBA: 4350 + 150 = 4500 frames, exactly one minute.
    // 449849 is the last address that two BCD minute digits can hold.
    const Case cases[] = {
        {0, 0x00, 0x02, 0x00},      {74, 0x00, 0x02, 0x74},     {75, 0x00, 0x03, 0x00},
        {4349, 0x00, 0x59, 0x74},   {4350, 0x01, 0x00, 0x00},   {449849, 0x99, 0x59, 0x74},
    };
    for (const Case &c : cases) {
        uint8_t msf[3];
        cd_lba_to_msf_bcd(c.lba, msf);
        EXPECT_EQ(msf[0], c.m) << c.lba;
        EXPECT_EQ(msf[1], c.s) << c.lba;
        EXPECT_EQ(msf[2], c.f) << c.lba;
        EXPECT_EQ(cd_msf_bcd_to_lba(msf), int64_t(c.lba));
    }
    // In order: a time before LBA 0, second 60, frame 75, and two bytes with a digit above 9.
    const uint8_t bad[][3] = {{0x00, 0x01, 0x74}, {0x00, 0x60, 0x00}, {0x00, 0x02, 0x75}, {0x0A, 0x02, 0x00},
                              {0x00, 0x1F, 0x00}};
    for (const auto &m : bad) EXPECT_EQ(cd_msf_bcd_to_lba(m), -1);
    EXPECT_EQ(cd_from_bcd(0x99), 99);
    EXPECT_EQ(cd_from_bcd(0xA0), 0xFF);
    EXPECT_EQ(cd_to_bcd(59), 0x59);
}

} // namespace
