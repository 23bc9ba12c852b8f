// A small CHD v5 writer for tests: codecs chdman cannot make here (zstd,
// cdzs), hand-made metadata, and files to damage on purpose. Every hunk is
// compressed with codec slot 0 (stored uncompressed when that does not
// shrink it); the map uses a flat 4-bit code per entry type.
#pragma once
#include "cdrom/chd_codecs.h"

#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace discfx {

// Input of build_chd. hunk_bytes must not be zero, and for the CD codecs it must be a multiple of
// 2448, since chdw_cd_hunk rounds down to whole frames. Metadata entries are chained in the order
// given.
struct ChdBuild {
    uint32_t hunk_bytes = 2448 * 8;
    uint32_t codec = kChdCodecZstd;            // slot 0
    std::vector<std::pair<uint32_t, std::string>> metadata; // tag, text
    std::vector<uint8_t> data;                 // logical bytes: 2448-byte frames
};

// Packs values with the highest bit first, as the map stream needs. put(4, 4) twice gives the
// single byte 0x44.
class BitWriter {
public:
    void put(uint32_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            // A new zero byte is added only when the last one is full, so the unused low bits at
            // the end stay zero: put(5, 3) alone leaves 0xA0.
            if (nbits_ % 8 == 0) bytes.push_back(0);
            if ((value >> i) & 1) bytes.back() |= uint8_t(0x80 >> (nbits_ % 8));
            ++nbits_;
        }
    }
    std::vector<uint8_t> bytes;

private:
    size_t nbits_ = 0;
};

inline std::vector<uint8_t> chdw_zstd(const uint8_t* p, size_t n) {
    std::vector<uint8_t> out(ZSTD_compressBound(n));
    // The buffer starts at the worst-case size, so one call is enough, and is then cut to the
    // length actually written.
    out.resize(ZSTD_compress(out.data(), out.size(), p, n, 3));
    return out;
}

inline std::vector<uint8_t> chdw_deflate(const uint8_t* p, size_t n) {
    z_stream z{};
    // Negative window bits give a raw deflate stream without zlib header and checksum, which is
    // the form CHD hunks use.
    deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound depends on the settings made by deflateInit2, so it has to come after it. With
    // room for the whole result, a single Z_FINISH call completes the stream.
    std::vector<uint8_t> out(deflateBound(&z, uLong(n)) + 16);
    z.next_in = const_cast<Bytef*>(p);
    z.avail_in = uInt(n);
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// One hunk through a CD codec: sectors and subcodes split, frames whose sync
// and parity can be rebuilt flagged and stripped.
inline std::vector<uint8_t> chdw_cd_hunk(const uint8_t* hunk, uint32_t hunk_bytes, bool zstd) {
    static const uint8_t sync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    uint32_t frames = hunk_bytes / 2448;
    // One bit per frame, lowest bit first: 27 frames need 4 bytes, and frame 10 is bit 2 of byte
    // 1.
    std::vector<uint8_t> bitmap((frames + 7) / 8, 0), sectors, subs;
    for (uint32_t f = 0; f < frames; ++f) {
        std::vector<uint8_t> s(hunk + size_t(f) * 2448, hunk + size_t(f) * 2448 + 2352);
        std::vector<uint8_t> check = s;
        chd_cd_ecc_generate(check.data());
        // Parity is recomputed on a copy. Only if that changes nothing, and the sync matches, can
        // a reader restore the frame exactly; any other frame is kept whole.
        if (std::memcmp(s.data(), sync, 12) == 0 && check == s) {
            bitmap[f / 8] |= uint8_t(1 << (f % 8));
            std::memset(s.data(), 0, 12);
            // Bytes 2076 to 2351 are the parity area. Zeroing it keeps the frame at 2352 bytes, so
            // positions in the sector stream do not shift.
            std::memset(s.data() + 2076, 0, 276);
        }
        sectors.insert(sectors.end(), s.begin(), s.end());
        subs.insert(subs.end(), hunk + size_t(f) * 2448 + 2352, hunk + size_t(f) * 2448 + 2448);
    }
    std::vector<uint8_t> base = zstd ? chdw_zstd(sectors.data(), sectors.size()) : chdw_deflate(sectors.data(), sectors.size());
    std::vector<uint8_t> sub = zstd ? chdw_zstd(subs.data(), subs.size()) : chdw_deflate(subs.data(), subs.size());
    std::vector<uint8_t> out = bitmap;
    // Only the sector stream's length is stored, in big-endian order; the subcode stream takes the
    // rest of the hunk. A length of 0x1234 is written as 12 34, or as 00 12 34 in hunks of 65536
    // bytes or more.
    if (hunk_bytes >= 65536) out.push_back(uint8_t(base.size() >> 16));
    out.push_back(uint8_t(base.size() >> 8));
    out.push_back(uint8_t(base.size()));
    out.insert(out.end(), base.begin(), base.end());
    out.insert(out.end(), sub.begin(), sub.end());
    return out;
}

// Overwrites bytes in place, so v must already reach at + bytes. The value 2448 in 4 bytes becomes
// 00 00 09 90.
inline void chdw_be(std::vector<uint8_t>& v, size_t at, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) v[at + size_t(i)] = uint8_t(value >> (8 * (bytes - 1 - i)));
}

// Lays out header, hunks, map and metadata in that order. Offsets known only later are patched
// into the zeroed 124-byte header once the part before them is complete.
inline std::vector<uint8_t> build_chd(const ChdBuild& b) {
    const uint32_t hb = b.hunk_bytes;
    // Rounds up, so a partial last hunk counts: 464 frames in hunks of 5 make 93 hunks, the last
    // with 4 frames and one of zeros.
    const uint32_t hunks = uint32_t((b.data.size() + hb - 1) / hb);
    std::vector<uint8_t> file(124, 0);
    std::memcpy(file.data(), "MComprHD", 8);
    chdw_be(file, 8, 124, 4);
    chdw_be(file, 12, 5, 4);
    chdw_be(file, 16, b.codec, 4);
    chdw_be(file, 32, b.data.size(), 8);
    chdw_be(file, 56, hb, 4);
    chdw_be(file, 60, 2448, 4);

    struct Entry {
        uint8_t type;
        uint32_t length;
        uint64_t offset;
        uint16_t crc;
    };
    std::vector<Entry> entries;
    for (uint32_t h = 0; h < hunks; ++h) {
        std::vector<uint8_t> raw(hb, 0);
        size_t n = std::min<size_t>(hb, b.data.size() - size_t(h) * hb);
        std::memcpy(raw.data(), b.data.data() + size_t(h) * hb, n);
        std::vector<uint8_t> packed;
        switch (b.codec) {
        case kChdCodecZstd: packed = chdw_zstd(raw.data(), hb); break;
        case kChdCodecZlib: packed = chdw_deflate(raw.data(), hb); break;
        case kChdCodecCdZstd: packed = chdw_cd_hunk(raw.data(), hb, true); break;
        case kChdCodecCdZlib: packed = chdw_cd_hunk(raw.data(), hb, false); break;
        default: packed = raw; break;
        }
        // The offset is taken before the hunk is appended. The CRC covers the uncompressed bytes,
        // so it checks the decoder's result.
        Entry e{0, uint32_t(packed.size()), file.size(), chd_crc16(raw.data(), hb)};
        if (packed.size() >= hb) {
            // Type 4 marks a hunk stored as it is; its length is always hb.
            e.type = 4;
            e.length = hb;
            packed = raw;
        }
        file.insert(file.end(), packed.begin(), packed.end());
        entries.push_back(e);
    }

    // Map: 16 code lengths of 4 (a flat code), one 4-bit type per hunk, then
    // lengths and CRCs.
    const int length_bits = 24;
    BitWriter w;
    // With all 16 codes 4 bits long, each code equals its symbol, so the entry types can be
    // written directly below.
    for (int i = 0; i < 16; ++i) w.put(4, 4);
    for (const Entry& e : entries) w.put(e.type, 4);
    for (const Entry& e : entries) {
        // Offsets are not written. A reader gets them by adding up lengths from the first hunk,
        // which requires the hunks to be contiguous and in order.
        if (e.type == 0) w.put(e.length, length_bits);
        w.put(e.crc, 16);
    }
    // The unpacked map, 12 bytes per hunk: type 1, length 3, offset 6, CRC 2. It is not stored;
    // only its CRC goes into the map header.
    std::vector<uint8_t> raw_map(size_t(hunks) * 12, 0);
    for (uint32_t h = 0; h < hunks; ++h) {
        raw_map[size_t(h) * 12] = entries[h].type;
        chdw_be(raw_map, size_t(h) * 12 + 1, entries[h].length, 3);
        chdw_be(raw_map, size_t(h) * 12 + 4, entries[h].offset, 6);
        chdw_be(raw_map, size_t(h) * 12 + 10, entries[h].crc, 2);
    }
    uint64_t map_offset = file.size();
    chdw_be(file, 40, map_offset, 8);
    std::vector<uint8_t> mh(16, 0);
    chdw_be(mh, 0, w.bytes.size(), 4);
    chdw_be(mh, 4, 124, 6);
    chdw_be(mh, 10, chd_crc16(raw_map.data(), raw_map.size()), 2);
    mh[12] = length_bits;
    mh[13] = 0;
    mh[14] = 0;
    file.insert(file.end(), mh.begin(), mh.end());
    file.insert(file.end(), w.bytes.begin(), w.bytes.end());

    // Metadata chain.
    chdw_be(file, 48, b.metadata.empty() ? 0 : file.size(), 8);
    for (size_t i = 0; i < b.metadata.size(); ++i) {
        const std::string& text = b.metadata[i].second;
        size_t at = file.size();
        file.resize(at + 16);
        chdw_be(file, at, b.metadata[i].first, 4);
        file[at + 4] = 0x01;
        // The length counts the zero byte that ends the text.
        chdw_be(file, at + 5, text.size() + 1, 3);
        file.insert(file.end(), text.begin(), text.end());
        file.push_back(0);
        // The link is patched after the text is appended, when the file size is the position of
        // the next entry; 0 ends the chain.
        chdw_be(file, at + 8, i + 1 < b.metadata.size() ? file.size() : 0, 8);
    }
    return file;
}

constexpr uint32_t kTagCht2 = chd_tag('C', 'H', 'T', '2');
constexpr uint32_t kTagChtr = chd_tag('C', 'H', 'T', 'R');

// Frames of an ExpectedDisc-style track list for a CHD: each track's
// sectors (audio big-endian) with a subcode pattern, padded to 4 frames.
inline void chdw_add_track(std::vector<uint8_t>& data, const std::vector<std::vector<uint8_t>>& sectors, bool audio) {
    for (size_t i = 0; i < sectors.size(); ++i) {
        std::vector<uint8_t> s = sectors[i];
        if (audio)
            for (size_t k = 0; k < s.size(); k += 2) std::swap(s[k], s[k + 1]);
        data.insert(data.end(), s.begin(), s.end());
        // The pattern wraps at 256: sector 200, byte 60 gives 260, stored as 4.
        for (int k = 0; k < 96; ++k) data.push_back(uint8_t(i + size_t(k)));
    }
    while ((data.size() / 2448) % 4) data.insert(data.end(), 2448, 0);
}

} // namespace discfx
