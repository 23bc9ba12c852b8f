// CHD v5 reader.
//
// Header (124 bytes, big-endian): "MComprHD", length, version, four codec
// tags, logical bytes, map offset, metadata offset, hunk bytes, unit bytes,
// raw SHA-1, SHA-1, parent SHA-1.
//
// Map of a compressed file: a 16-byte header (compressed map length, 48-bit
// offset of the first hunk, CRC-16 of the decoded map, bit widths of hunk
// lengths, self references and parent references) and a bit stream: a
// Huffman-coded entry type per hunk (with run-length codes), then per hunk
// its length/CRC or reference. Uncompressed files have a table of 32-bit
// hunk numbers instead (0 = hunk of zeros).
//
// Metadata entries: tag, flags byte, 24-bit length, 64-bit next offset, data.
#include "cdrom/chd_reader.h"

#include "cdrom/chd_codecs.h"
#include "platform/regular_file.h"

#include <cerrno>
#include <cstring>

namespace {

// Turns a CHD v5 file into fixed-size hunks that can be read in any order. Opening checks the
// header, creates the codecs it names and expands the packed hunk map into one entry per hunk;
// reading then goes from hunk number to map entry to file bytes, codec and CRC check. Metadata is
// a separate linked list walked on request. The file position and the compressed-data buffer are
// shared by the reads of one object, so calls on it must not overlap. Reads need a successful
// open, since a failed one closes the file again.
constexpr uint32_t kHeaderV5 = 124;

// Map entry types as coded in the file.
enum : uint8_t {
    // Values 0 to 3 double as the index into compressors and codecs_. Values from 7 up exist only
    // in the coded stream: decode_map turns them into 0 to 6, so read_hunk_depth need not know
    // them.
    kMapCodec0 = 0, kMapCodec1, kMapCodec2, kMapCodec3,
    kMapNone = 4, kMapSelf = 5, kMapParent = 6, kMapRleSmall = 7, kMapRleLarge = 8,
    kMapSelf0 = 9, kMapSelf1 = 10, kMapParentSelf = 11, kMapParent0 = 12, kMapParent1 = 13,
};

// The casts come before the shifts because a byte of 0x80 or more, promoted to a signed int, would
// be shifted into the sign bit.
uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
uint64_t be48(const uint8_t* p) { return (uint64_t(be32(p)) << 16) | (uint32_t(p[4]) << 8) | p[5]; }
uint64_t be64(const uint8_t* p) { return (uint64_t(be32(p)) << 32) | be32(p + 4); }

} // namespace

// Gives fixed text per code, without hunk number or path; those details are in last_error(). The
// return after the switch covers a value outside the enum.
const char* chd_error_text(ChdError e) {
    switch (e) {
    case ChdError::None: return "no error";
    case ChdError::FileNotFound: return "file not found";
    case ChdError::ReadError: return "read error";
    case ChdError::InvalidFile: return "not a valid CHD file";
    case ChdError::UnsupportedVersion: return "unsupported CHD version";
    case ChdError::RequiresParent: return "CHD needs a parent file";
    case ChdError::UnsupportedCodec: return "unsupported CHD compression";
    case ChdError::InvalidMap: return "damaged CHD hunk map";
    case ChdError::HunkOutOfRange: return "CHD hunk out of range";
    case ChdError::DecompressionError: return "damaged CHD hunk";
    case ChdError::MetadataNotFound: return "CHD metadata not found";
    case ChdError::InvalidMetadata: return "damaged CHD metadata";
    }
    return "unknown CHD error";
}

ChdFile::ChdFile() = default;
ChdFile::~ChdFile() { close(); }

// Stores the text and hands the code back, so a failing check can record and return in one
// statement. Success does not clear the text; only open() empties it.
ChdError ChdFile::fail(ChdError e, const std::string& text) {
    error_text_ = text;
    return e;
}

// Can be called repeatedly and on a file never opened. It leaves error_text_ alone, so the reason
// for an earlier failure survives closing.
void ChdFile::close() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
    file_size_ = 0;
    header_ = ChdHeader{};
    map_.clear();
    for (auto& c : codecs_) c.reset();
    compressed_.clear();
    compressed_.shrink_to_fit();
}

bool ChdFile::read_at(uint64_t offset, void* dest, size_t len) {
    // The length is compared with what remains after offset, because offset + len could wrap for
    // offsets taken from a damaged file. With a size of 1000, offset 990 and length 20, 20 exceeds
    // the remaining 10 and the read is refused.
    if (!file_ || offset > file_size_ || len > file_size_ - offset) return false;
    if (fseeko(file_, off_t(offset), SEEK_SET) != 0) return false;
    return std::fread(dest, 1, len, file_) == len;
}

ChdError ChdFile::open(const std::string& path) {
    close();
    error_text_.clear();
    std::string why;
    file_ = platform_fopen_regular(path, &why);
    if (!file_) {
        // An errno of 0 marks a path refused for the reason given in why, not a system error; any
        // other value is reported as FileNotFound.
        if (errno == 0) return fail(ChdError::ReadError, path + " " + why + ", not a CHD file");
        return fail(ChdError::FileNotFound, "cannot open " + path);
    }
    if (fseeko(file_, 0, SEEK_END) == 0) file_size_ = uint64_t(ftello(file_));
    ChdError e = parse_header();
    // The map needs hunk_count, hunk_bytes, unit_bytes and the codec slots, so it is decoded only
    // after the header has passed its checks.
    if (e == ChdError::None) e = decode_map();
    if (e != ChdError::None) {
        // The text is copied first and put back with the path in front once the half-opened state
        // has been dropped.
        std::string text = error_text_;
        close();
        error_text_ = path + ": " + text;
    }
    return e;
}

ChdError ChdFile::parse_header() {
    uint8_t h[kHeaderV5];
    // Only the first 16 bytes are read here, enough for signature, length and version, so a short
    // file or another version is named as such before the v5 layout is assumed.
    if (!read_at(0, h, 16)) return fail(ChdError::InvalidFile, "file too short for a CHD header");
    if (std::memcmp(h, "MComprHD", 8) != 0) return fail(ChdError::InvalidFile, "no CHD signature");
    header_.length = be32(h + 8);
    header_.version = be32(h + 12);
    if (header_.version != 5)
        return fail(ChdError::UnsupportedVersion, "CHD version " + std::to_string(header_.version) + " (only 5 is read)");
    if (header_.length != kHeaderV5) return fail(ChdError::InvalidFile, "CHD v5 header length is not 124");
    if (!read_at(0, h, kHeaderV5)) return fail(ChdError::InvalidFile, "truncated CHD header");
    for (int i = 0; i < 4; ++i) header_.compressors[i] = be32(h + 16 + i * 4);
    header_.logical_bytes = be64(h + 32);
    header_.map_offset = be64(h + 40);
    header_.meta_offset = be64(h + 48);
    header_.hunk_bytes = be32(h + 56);
    header_.unit_bytes = be32(h + 60);
    std::memcpy(header_.raw_sha1, h + 64, 20);
    std::memcpy(header_.sha1, h + 84, 20);
    std::memcpy(header_.parent_sha1, h + 104, 20);
    for (uint8_t b : header_.parent_sha1)
        if (b != 0) return fail(ChdError::RequiresParent, "CHD is a diff and needs its parent file");
    // A hunk larger than 16 MiB is not made by any tool and would only serve
    // to exhaust memory.
    if (header_.hunk_bytes == 0 || header_.hunk_bytes > (16u << 20))
        return fail(ChdError::InvalidFile, "CHD hunk size out of range");
    // An exact division is needed later: decode_map converts hunk numbers to unit numbers with
    // hunk_bytes / unit_bytes.
    if (header_.unit_bytes == 0 || header_.hunk_bytes % header_.unit_bytes != 0)
        return fail(ChdError::InvalidFile, "CHD unit size does not divide the hunk size");
    // A CD holds well under 2 GiB (about 195 minutes of 2448-byte frames);
    // a larger logical size only comes from a damaged header and would make
    // the map allocation huge.
    if (header_.logical_bytes == 0 || header_.logical_bytes > (uint64_t(2) << 30))
        return fail(ChdError::InvalidFile, "CHD logical size out of range for a CD");
    // Rounds up so a partial last hunk counts. 100000 logical bytes in hunks of 19584 give 119583
    // / 19584 = 6 hunks, the sixth holding only 2080 logical bytes, though read_hunk still fills a
    // whole hunk. The size limit above keeps the count within 32 bits.
    uint64_t hunks = (header_.logical_bytes + header_.hunk_bytes - 1) / header_.hunk_bytes;
    header_.hunk_count = uint32_t(hunks);
    for (int i = 0; i < 4; ++i) {
        // An empty slot keeps a null codec; decode_map refuses map entries that point at one.
        if (header_.compressors[i] == kChdCodecNone) continue;
        codecs_[i] = chd_make_codec(header_.compressors[i]);
        if (!codecs_[i]) {
            uint32_t t = header_.compressors[i];
            // Unpacks the tag in file order for the message; bytes outside printable ASCII become
            // question marks, whether char is signed or not.
            char tag[5] = {char(t >> 24), char(t >> 16), char(t >> 8), char(t), 0};
            for (int k = 0; k < 4; ++k)
                if (tag[k] < 0x20 || tag[k] > 0x7E) tag[k] = '?';
            return fail(ChdError::UnsupportedCodec, std::string("unsupported CHD codec '") + tag + "'");
        }
    }
    return ChdError::None;
}

ChdError ChdFile::decode_map() {
    const uint32_t hunks = header_.hunk_count;
    const uint32_t hb = header_.hunk_bytes;
    map_.assign(hunks, MapEntry{});

    // An empty first slot marks the whole file as uncompressed; read_hunk_depth makes the same
    // test.
    if (header_.compressors[0] == kChdCodecNone) {
        // Uncompressed: a table of 32-bit hunk numbers.
        if (uint64_t(hunks) * 4 > file_size_) return fail(ChdError::InvalidMap, "CHD map runs past the end of the file");
        std::vector<uint8_t> raw(size_t(hunks) * 4);
        if (!read_at(header_.map_offset, raw.data(), raw.size()))
            return fail(ChdError::InvalidMap, "CHD map runs past the end of the file");
        for (uint32_t i = 0; i < hunks; ++i) {
            MapEntry& m = map_[i];
            m.type = kMapNone;
            // The table counts in hunks, so entry 3 with 4096-byte hunks means byte 12288. Entry 0
            // gives offset 0, which read_hunk_depth answers with zeros instead of reading the file
            // header.
            m.offset = uint64_t(be32(&raw[size_t(i) * 4])) * hb;
            m.length = hb;
            // This table carries no CRC, and the uncompressed read path does not check one.
            m.crc = 0;
        }
        return ChdError::None;
    }

    uint8_t mh[16];
    if (!read_at(header_.map_offset, mh, 16)) return fail(ChdError::InvalidMap, "CHD map header runs past the end of the file");
    uint32_t map_bytes = be32(mh);
    uint64_t first_offset = be48(mh + 4);
    uint16_t map_crc = uint16_t((mh[10] << 8) | mh[11]);
    int length_bits = mh[12], self_bits = mh[13], parent_bits = mh[14];
    // Each field is read into a 32-bit value by the bit reader, so a larger width cannot be
    // served.
    if (length_bits > 32 || self_bits > 32 || parent_bits > 32)
        return fail(ChdError::InvalidMap, "CHD map field widths out of range");
    // Checked before the allocation, so a damaged length cannot ask for more memory than the
    // file's own size.
    if (map_bytes > file_size_)
        return fail(ChdError::InvalidMap, "CHD map runs past the end of the file");
    std::vector<uint8_t> packed(map_bytes);
    if (map_bytes && !read_at(header_.map_offset + 16, packed.data(), map_bytes))
        return fail(ChdError::InvalidMap, "CHD map runs past the end of the file");

    // One reader serves the code table, the types and the fields of pass 2, which follow each
    // other without realignment. Reading one bit too many or too few in any step shifts everything
    // after it.
    ChdBitReader bits(packed.data(), map_bytes);
    ChdHuffman huff(16, 8);
    if (!huff.import_tree_rle(bits)) return fail(ChdError::InvalidMap, "CHD map code table is damaged");

    // Pass 1: entry types, with runs of the previous type.
    uint8_t last = 0;
    // Hunks still to receive the last type without reading bits. A run before any plain type
    // repeats type 0, and a run longer than the map is cut off at its end.
    uint32_t repeat = 0;
    for (uint32_t i = 0; i < hunks; ++i) {
        if (repeat > 0) {
            map_[i].type = last;
            --repeat;
            continue;
        }
        uint32_t v = huff.decode_one(bits);
        if (v == kMapRleSmall) {
            map_[i].type = last;
            // The current hunk already takes one copy, so the count is for those after it. A
            // following code of 4 gives repeat = 6, seven hunks in all.
            repeat = 2 + huff.decode_one(bits);
        } else if (v == kMapRleLarge) {
            map_[i].type = last;
            // Two codes form the count, high four bits first, and it starts where the short form
            // ends at 17. Codes 1 and 5 give 18 + 16 + 5 = 39 more hunks, 40 in all.
            repeat = 2 + 16 + (huff.decode_one(bits) << 4);
            repeat += huff.decode_one(bits);
        } else {
            map_[i].type = last = uint8_t(v);
        }
        if (bits.overflow()) return fail(ChdError::InvalidMap, "CHD map stream ends early");
    }

    // Pass 2: lengths, offsets and CRCs.
    uint64_t cur = first_offset;
    // The short reference types carry no bits and build on these values, so hunks must be handled
    // in ascending order.
    uint64_t last_self = 0, last_parent = 0;
    const uint64_t units_per_hunk = hb / header_.unit_bytes;
    for (uint32_t i = 0; i < hunks; ++i) {
        MapEntry& m = map_[i];
        // Stored hunks lie back to back, and only entries with data of their own advance cur. From
        // 1000, a 300-byte hunk, a self reference and a 200-byte hunk put the last one at 1300.
        // Reference types replace this offset below.
        m.offset = cur;
        m.length = 0;
        m.crc = 0;
        switch (m.type) {
        case kMapCodec0: case kMapCodec1: case kMapCodec2: case kMapCodec3:
            m.length = bits.read(length_bits);
            m.crc = uint16_t(bits.read(16));
            cur += m.length;
            break;
        case kMapNone:
            m.length = hb;
            m.crc = uint16_t(bits.read(16));
            cur += m.length;
            break;
        case kMapSelf:
            // For a self reference, offset holds a hunk number, not a byte position.
            last_self = m.offset = bits.read(self_bits);
            break;
        case kMapParent:
            m.offset = bits.read(parent_bits);
            last_parent = m.offset;
            break;
        case kMapSelf1:
            last_self++;
            [[fallthrough]];
        case kMapSelf0:
            m.type = kMapSelf;
            m.offset = last_self;
            break;
        case kMapParentSelf:
            m.type = kMapParent;
            // Parent references count in units. Hunk 3 of 19584 bytes with 2448-byte units gives
            // 24, the same place in the parent.
            last_parent = m.offset = uint64_t(i) * hb / header_.unit_bytes;
            break;
        case kMapParent1:
            last_parent += units_per_hunk;
            [[fallthrough]];
        case kMapParent0:
            m.type = kMapParent;
            m.offset = last_parent;
            break;
        default:
            return fail(ChdError::InvalidMap, "CHD map holds an unknown entry type");
        }
        // Lets read_hunk_depth use codecs_[m.type] without a null test, since parse_header either
        // created a codec for each non-empty slot or failed.
        if (m.type <= kMapCodec3 && header_.compressors[m.type] == kChdCodecNone)
            return fail(ChdError::InvalidMap, "CHD map names an unused codec slot");
        if (bits.overflow()) return fail(ChdError::InvalidMap, "CHD map stream ends early");
    }

    // The CRC covers the decoded map in its 12-byte on-disk form.
    std::vector<uint8_t> raw(size_t(hunks) * 12);
    // Types must already be reduced to their plain form here, as the checksum is taken over those
    // and the resolved offsets. All numbers are written high byte first.
    for (uint32_t i = 0; i < hunks; ++i) {
        const MapEntry& m = map_[i];
        uint8_t* p = &raw[size_t(i) * 12];
        p[0] = m.type;
        p[1] = uint8_t(m.length >> 16); p[2] = uint8_t(m.length >> 8); p[3] = uint8_t(m.length);
        for (int k = 0; k < 6; ++k) p[4 + k] = uint8_t(m.offset >> (40 - 8 * k));
        p[10] = uint8_t(m.crc >> 8); p[11] = uint8_t(m.crc);
    }
    if (chd_crc16(raw.data(), raw.size()) != map_crc) return fail(ChdError::InvalidMap, "CHD map CRC does not match");
    return ChdError::None;
}

ChdError ChdFile::read_hunk(uint32_t hunk, uint8_t* dest) {
    if (!file_) return fail(ChdError::InvalidFile, "CHD is not open");
    if (!dest) return fail(ChdError::ReadError, "no destination");
    // Starts the reference count at zero. On failure dest may already be partly overwritten.
    return read_hunk_depth(hunk, dest, 0);
}

ChdError ChdFile::read_hunk_depth(uint32_t hunk, uint8_t* dest, int depth) {
    if (hunk >= header_.hunk_count) return fail(ChdError::HunkOutOfRange, "CHD hunk " + std::to_string(hunk) + " out of range");
    const MapEntry& m = map_[hunk];
    const uint32_t hb = header_.hunk_bytes;
    const std::string where = "CHD hunk " + std::to_string(hunk) + ": ";
    if (header_.compressors[0] == kChdCodecNone) {
        if (m.offset == 0) {
            std::memset(dest, 0, hb);
            return ChdError::None;
        }
        if (!read_at(m.offset, dest, hb)) return fail(ChdError::ReadError, where + "data runs past the end of the file");
        return ChdError::None;
    }
    switch (m.type) {
    case kMapCodec0: case kMapCodec1: case kMapCodec2: case kMapCodec3: {
        if (m.length > file_size_) return fail(ChdError::DecompressionError, where + "data runs past the end of the file");
        // The buffer is kept between calls, so later hunks seldom need a new allocation.
        compressed_.resize(m.length);
        if (!read_at(m.offset, compressed_.data(), m.length))
            return fail(ChdError::DecompressionError, where + "data runs past the end of the file");
        if (!codecs_[m.type]->decompress(compressed_.data(), m.length, dest, hb))
            return fail(ChdError::DecompressionError, where + "does not decompress");
        // Taken over the decompressed bytes, so it catches both damaged input and a codec that
        // returned wrong data of the right size.
        if (chd_crc16(dest, hb) != m.crc) return fail(ChdError::DecompressionError, where + "CRC does not match");
        return ChdError::None;
    }
    case kMapNone:
        if (!read_at(m.offset, dest, hb)) return fail(ChdError::DecompressionError, where + "data runs past the end of the file");
        if (chd_crc16(dest, hb) != m.crc) return fail(ChdError::DecompressionError, where + "CRC does not match");
        return ChdError::None;
    case kMapSelf:
        // A copy of an earlier hunk; a reference forward or to itself can
        // only come from a damaged map and would loop.
        if (m.offset >= hunk || depth > 64) return fail(ChdError::InvalidMap, where + "bad self reference");
        // Each step goes to a lower hunk number, so the chain must end; the depth limit bounds the
        // recursion on long chains. The CRC is checked at the hunk that holds the data.
        return read_hunk_depth(uint32_t(m.offset), dest, depth + 1);
    // The file still opens with such entries when its parent hash is zero; only reading these
    // hunks fails.
    case kMapParent:
        return fail(ChdError::RequiresParent, where + "data lives in a parent CHD");
    default:
        return fail(ChdError::InvalidMap, where + "unknown entry type");
    }
}

ChdError ChdFile::get_metadata(uint32_t tag, uint32_t index, void* out, uint32_t capacity, uint32_t* out_length) {
    if (!file_) return fail(ChdError::InvalidFile, "CHD is not open");
    uint64_t offset = header_.meta_offset;
    // Bound the walk: a damaged chain could loop.
    for (int guard = 0; offset != 0 && guard < 65536; ++guard) {
        uint8_t h[16];
        if (!read_at(offset, h, 16)) return fail(ChdError::InvalidMetadata, "CHD metadata entry runs past the end of the file");
        uint32_t t = be32(h);
        // h[4] is the flags byte and is left out of the length.
        uint32_t len = (uint32_t(h[5]) << 16) | (uint32_t(h[6]) << 8) | h[7];
        uint64_t next = be64(h + 8);
        if (t == tag) {
            // index counts only entries with the wanted tag: with index 2, the first two matches
            // are passed over and the third is returned.
            if (index == 0) {
                // Set before copying, so a caller can pass a capacity of 0 to learn the size
                // first. A longer item is cut to capacity and still returns None.
                if (out_length) *out_length = len;
                uint32_t n = len < capacity ? len : capacity;
                if (n && out && !read_at(offset + 16, out, n))
                    return fail(ChdError::InvalidMetadata, "CHD metadata runs past the end of the file");
                return ChdError::None;
            }
            --index;
        }
        offset = next;
    }
    // Reached at the end of the chain, for a file without metadata, or when the step limit runs
    // out.
    return ChdError::MetadataNotFound;
}
