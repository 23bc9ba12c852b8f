#include "util/cd_sector.h"

#include <array>
#include <cstring>

namespace {

struct Tables {
    std::array<uint32_t, 256> edc{};
    std::array<uint8_t, 256> gf_mul2{}; // x * 2 in GF(2^8), polynomial x^8+x^4+x^3+x^2+1
    std::array<uint8_t, 256> gf_div3{}; // x / 3 (i.e. x / (1 + alpha))
    Tables()
    {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t x = i;
            for (int j = 0; j < 8; j++) x = (x >> 1) ^ ((x & 1) ? 0xD8018001u : 0);
            edc[i] = x;
            uint32_t m = (i << 1) ^ ((i & 0x80) ? 0x11D : 0);
            gf_mul2[i] = uint8_t(m);
            gf_div3[i ^ m] = uint8_t(i); // i * 3 = i ^ (i * 2)
        }
    }
};

const Tables& tables()
{
    static const Tables t;
    return t;
}

// One Reed-Solomon product code pass over the 2064 (P) or 2236 (Q) bytes that
// start at the sector header. Each of `majors` codewords takes `minors` bytes
// stepping by minor_step through the byte pairs (the two bytes of a 16-bit
// word belong to separate codewords), and gets two parity bytes: one at
// dest[major] and one at dest[major + majors].
void ecc_pass(const uint8_t* src, size_t majors, size_t minors, size_t major_mult, size_t minor_step,
              uint8_t* dest)
{
    const Tables& t = tables();
    const size_t size = majors * minors;
    for (size_t major = 0; major < majors; major++) {
        size_t index = (major >> 1) * major_mult + (major & 1);
        uint8_t a = 0, b = 0;
        for (size_t minor = 0; minor < minors; minor++) {
            uint8_t v = src[index];
            index += minor_step;
            if (index >= size) index -= size;
            a ^= v;
            b ^= v;
            a = t.gf_mul2[a];
        }
        a = t.gf_div3[t.gf_mul2[a] ^ b];
        dest[major] = a;
        dest[major + majors] = a ^ b;
    }
}

void write_sync_header(uint8_t* s, uint32_t lba, uint8_t mode)
{
    s[0] = 0;
    std::memset(s + 1, 0xFF, 10);
    s[11] = 0;
    cd_lba_to_msf_bcd(lba, s + 12);
    s[15] = mode;
}

void put_le32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

} // namespace

extern "C" {

uint32_t cd_edc_update(uint32_t edc, const uint8_t* data, size_t len)
{
    const auto& t = tables().edc;
    for (size_t i = 0; i < len; i++) edc = (edc >> 8) ^ t[(edc ^ data[i]) & 0xFF];
    return edc;
}

void cd_ecc_generate(uint8_t* sector)
{
    ecc_pass(sector + 0x0C, 86, 24, 2, 86, sector + 0x81C); // P: 86 columns of 24 bytes
    ecc_pass(sector + 0x0C, 52, 43, 86, 88, sector + 0x8C8); // Q: 52 diagonals of 43 bytes
}

uint8_t cd_to_bcd(uint8_t v) { return uint8_t(((v / 10) << 4) | (v % 10)); }

uint8_t cd_from_bcd(uint8_t v)
{
    if ((v & 0x0F) > 9 || (v >> 4) > 9) return 0xFF;
    return uint8_t((v >> 4) * 10 + (v & 0x0F));
}

void cd_lba_to_msf_bcd(uint32_t lba, uint8_t msf[3])
{
    uint32_t t = lba + kCdLeadInFrames;
    msf[0] = cd_to_bcd(uint8_t((t / 75 / 60) % 100));
    msf[1] = cd_to_bcd(uint8_t(t / 75 % 60));
    msf[2] = cd_to_bcd(uint8_t(t % 75));
}

int64_t cd_msf_bcd_to_lba(const uint8_t msf[3])
{
    uint8_t m = cd_from_bcd(msf[0]), s = cd_from_bcd(msf[1]), f = cd_from_bcd(msf[2]);
    if (m == 0xFF || s >= 60 || f >= 75) return -1; // 0xFF also fails s/f
    int64_t t = (int64_t(m) * 60 + s) * 75 + f;
    return t < kCdLeadInFrames ? -1 : t - kCdLeadInFrames;
}

void cd_encode_mode2_form1(uint8_t* sector, uint32_t lba, const uint8_t subheader[4], const uint8_t* data)
{
    write_sync_header(sector, lba, 2);
    std::memcpy(sector + 0x10, subheader, 4);
    sector[0x12] &= uint8_t(~kCdSubmodeForm2);
    std::memcpy(sector + 0x14, sector + 0x10, 4);
    std::memcpy(sector + 0x18, data, kCdForm1DataSize);
    put_le32(sector + 0x818, cd_edc_update(0, sector + 0x10, 8 + kCdForm1DataSize));
    uint8_t header[4];
    std::memcpy(header, sector + 0x0C, 4);
    std::memset(sector + 0x0C, 0, 4); // mode 2 ECC does not cover the address
    cd_ecc_generate(sector);
    std::memcpy(sector + 0x0C, header, 4);
}

void cd_encode_mode2_form2(uint8_t* sector, uint32_t lba, const uint8_t subheader[4], const uint8_t* data)
{
    write_sync_header(sector, lba, 2);
    std::memcpy(sector + 0x10, subheader, 4);
    sector[0x12] |= kCdSubmodeForm2;
    std::memcpy(sector + 0x14, sector + 0x10, 4);
    std::memcpy(sector + 0x18, data, kCdForm2DataSize);
    put_le32(sector + 0x92C, cd_edc_update(0, sector + 0x10, 8 + kCdForm2DataSize));
}
}
