// Reader for CHD v5 files (MAME "Compressed Hunks of Data"), read-only and
// without parent files: header, metadata by tag and index, hunks.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

class ChdCodec;

enum class ChdError {
    None = 0,
    FileNotFound,
    ReadError,
    InvalidFile,        // not a CHD, or a damaged header
    UnsupportedVersion, // only version 5 is read
    RequiresParent,     // the file is a diff against a parent CHD
    UnsupportedCodec,
    InvalidMap,         // map damaged or its CRC does not match
    HunkOutOfRange,
    DecompressionError, // hunk damaged or its CRC does not match
    MetadataNotFound,
    InvalidMetadata,
};

const char* chd_error_text(ChdError e);

struct ChdHeader {
    uint32_t length = 0;
    uint32_t version = 0;
    uint32_t compressors[4] = {};
    uint64_t logical_bytes = 0;
    uint64_t map_offset = 0;
    uint64_t meta_offset = 0;
    uint32_t hunk_bytes = 0;
    uint32_t unit_bytes = 0;
    uint32_t hunk_count = 0;
    uint8_t raw_sha1[20] = {};
    uint8_t sha1[20] = {};
    uint8_t parent_sha1[20] = {};
};

class ChdFile {
public:
    ChdFile();
    ~ChdFile();
    ChdFile(const ChdFile&) = delete;
    ChdFile& operator=(const ChdFile&) = delete;

    ChdError open(const std::string& path);
    void close();
    bool is_open() const { return file_ != nullptr; }
    const ChdHeader& header() const { return header_; }

    // Copies up to capacity bytes of metadata item `index` of `tag` into out;
    // out_length (when not null) receives the item's full length.
    ChdError get_metadata(uint32_t tag, uint32_t index, void* out, uint32_t capacity, uint32_t* out_length);
    // Decompresses hunk `hunk` into dest (header().hunk_bytes bytes).
    ChdError read_hunk(uint32_t hunk, uint8_t* dest);
    // A sentence describing the last failure.
    const std::string& last_error() const { return error_text_; }

private:
    struct MapEntry {
        uint8_t type;
        uint32_t length;
        uint64_t offset;
        uint16_t crc;
    };
    ChdError fail(ChdError e, const std::string& text);
    bool read_at(uint64_t offset, void* dest, size_t len);
    ChdError parse_header();
    ChdError decode_map();
    ChdError read_hunk_depth(uint32_t hunk, uint8_t* dest, int depth);

    std::FILE* file_ = nullptr;
    uint64_t file_size_ = 0;
    ChdHeader header_;
    std::vector<MapEntry> map_;
    std::unique_ptr<ChdCodec> codecs_[4];
    std::vector<uint8_t> compressed_;
    std::string error_text_;
};
