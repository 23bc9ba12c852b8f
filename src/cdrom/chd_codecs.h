// Hunk decompressors of the CHD v5 format (private to the CHD reader).
#pragma once
#include <cstdint>
#include <memory>

// Compressor tags as stored big-endian in the CHD header.
constexpr uint32_t chd_tag(char a, char b, char c, char d) {
    return (uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) | (uint32_t(uint8_t(c)) << 8) | uint8_t(d);
}
constexpr uint32_t kChdCodecNone = 0;
constexpr uint32_t kChdCodecZlib = chd_tag('z', 'l', 'i', 'b');
constexpr uint32_t kChdCodecLzma = chd_tag('l', 'z', 'm', 'a');
constexpr uint32_t kChdCodecHuff = chd_tag('h', 'u', 'f', 'f');
constexpr uint32_t kChdCodecFlac = chd_tag('f', 'l', 'a', 'c');
constexpr uint32_t kChdCodecZstd = chd_tag('z', 's', 't', 'd');
constexpr uint32_t kChdCodecCdZlib = chd_tag('c', 'd', 'z', 'l');
constexpr uint32_t kChdCodecCdLzma = chd_tag('c', 'd', 'l', 'z');
constexpr uint32_t kChdCodecCdFlac = chd_tag('c', 'd', 'f', 'l');
constexpr uint32_t kChdCodecCdZstd = chd_tag('c', 'd', 'z', 's');

class ChdCodec {
public:
    virtual ~ChdCodec() = default;
    // Decompresses src into exactly dst_len bytes. False on any damage; never
    // reads past src + src_len or writes past dst + dst_len.
    virtual bool decompress(const uint8_t* src, uint32_t src_len, uint8_t* dst, uint32_t dst_len) = 0;
};

// Null for an unknown tag.
std::unique_ptr<ChdCodec> chd_make_codec(uint32_t tag);

// Canonical Huffman decoder and MSB-first bit reader shared by the map and
// the "huff" codec.
class ChdBitReader {
public:
    ChdBitReader(const uint8_t* data, uint32_t len) : data_(data), len_(len) {}
    uint32_t read(int n);
    uint32_t peek(int n);
    void remove(int n) { buffer_ = n >= 32 ? 0 : buffer_ << n; bits_ -= n; }
    bool overflow() const { return uint64_t(offset_) - uint64_t(bits_ / 8) > len_; }
    // Byte offset just past the bits consumed so far.
    uint32_t flush();

private:
    const uint8_t* data_;
    uint32_t len_;
    uint32_t offset_ = 0;
    uint32_t buffer_ = 0;
    int bits_ = 0;
};

class ChdHuffman {
public:
    ChdHuffman(int num_codes, int max_bits);
    bool import_tree_rle(ChdBitReader& bits);
    bool import_tree_huffman(ChdBitReader& bits);
    uint32_t decode_one(ChdBitReader& bits) {
        uint32_t entry = lookup_[bits.peek(max_bits_)];
        bits.remove(int(entry & 0x1F));
        return entry >> 5;
    }

private:
    bool assign_canonical_codes();
    bool build_lookup_table();
    int num_codes_;
    int max_bits_;
    std::unique_ptr<uint8_t[]> lengths_;
    std::unique_ptr<uint32_t[]> codes_;
    std::unique_ptr<uint32_t[]> lookup_;
};

// CRC-16/CCITT (polynomial 0x1021, initial 0xFFFF) as the CHD map uses it.
uint16_t chd_crc16(const uint8_t* data, size_t len);

// Rebuilds the P and Q parity (bytes 2076..2351) of a 2352-byte CD-ROM
// sector; the header bytes 12..15 count as zero when the mode byte is 2.
void chd_cd_ecc_generate(uint8_t* sector);
