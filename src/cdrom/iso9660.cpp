// ISO 9660 lookup on a mounted disc: the root directory and one level below
// it, names compared without case, version suffixes (";1") dropped.
//
// Directory records: 0 record length, 2-5 extent LBA (LE half of the
// both-endian field), 10-13 data length (LE), 25 file flags (bit 1 =
// directory), 32 identifier length, 33.. identifier. Records never cross a
// 2048-byte sector; a zero length byte means "nothing more in this sector".
#include "cdrom/disc_image.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kSectorBytes = 2048;
// Real directories are a few sectors long. The length comes from the disc,
// so a damaged record must not make us allocate or read more than this.
constexpr uint32_t kMaxDirectoryBytes = 1u << 20;
constexpr uint32_t kRecordHeaderBytes = 33;

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

std::string upper_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

} // namespace

std::vector<IsoDirEntry> DiscImage::list_directory(uint32_t lba, uint32_t length) {
    std::vector<IsoDirEntry> out;
    if (!open_ || lba == 0 || length == 0) return out;
    // Never read past the end of the disc or beyond the directory cap.
    const uint32_t end = leadout_lba();
    if (lba >= end) return out;
    const uint64_t available = uint64_t(end - lba) * kSectorBytes;
    const uint32_t limit = uint32_t(std::min<uint64_t>(kMaxDirectoryBytes, available));
    if (length > limit) length = limit;

    const uint32_t sectors = (length + kSectorBytes - 1) / kSectorBytes;
    std::vector<uint8_t> buf(size_t(sectors) * kSectorBytes, 0);
    for (uint32_t i = 0; i < sectors; ++i)
        if (!read_sector(lba + i, buf.data() + size_t(i) * kSectorBytes)) return {};

    size_t p = 0;
    while (p < length) {
        const uint8_t r = buf[p];
        if (r == 0) {
            if (p % kSectorBytes == 0) break; // an empty sector ends the directory
            p = (p / kSectorBytes + 1) * kSectorBytes;
            continue;
        }
        const size_t rec = p;
        p += r;
        if (p > buf.size()) break; // the record would run past what was read
        if (r < kRecordHeaderBytes + 1) continue;
        const uint8_t id_len = buf[rec + 32];
        // The identifier must lie inside its own record.
        if (id_len == 0 || kRecordHeaderBytes + size_t(id_len) > r) continue;
        const char* id = reinterpret_cast<const char*>(&buf[rec + kRecordHeaderBytes]);
        if (id_len == 1 && (id[0] == 0 || id[0] == 1)) continue; // "." and ".."
        std::string ident(id, id_len);
        if (ident == "." || ident == "..") continue;
        IsoDirEntry e;
        const size_t semi = ident.find(';');
        e.name = semi == std::string::npos ? ident : ident.substr(0, semi);
        e.lba = le32(&buf[rec + 2]);
        e.size = le32(&buf[rec + 10]);
        e.is_dir = (buf[rec + 25] & 0x02) != 0;
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<IsoDirEntry> DiscImage::list_root_subdirectory(const std::string& name) {
    if (!open_) return {};
    std::vector<IsoDirEntry> root = list_directory(root_lba_, root_size_);
    if (name.empty()) return root;
    const std::string want = upper_ascii(name);
    for (const IsoDirEntry& e : root)
        if (e.is_dir && upper_ascii(e.name) == want) return list_directory(e.lba, e.size ? e.size : kSectorBytes);
    return {};
}

bool DiscImage::find_file(const std::string& path, IsoDirEntry* out) {
    if (!open_) return false;
    size_t sep = path.find('/');
    if (sep == std::string::npos) sep = path.find('\\');
    std::string dir, name;
    if (sep == std::string::npos) {
        name = path;
    } else {
        dir = path.substr(0, sep);
        name = path.substr(sep + 1);
    }
    const std::string want = upper_ascii(name);
    for (const IsoDirEntry& e : list_root_subdirectory(dir)) {
        if (upper_ascii(e.name) == want) {
            if (out) *out = e;
            return true;
        }
    }
    return false;
}

uint32_t DiscImage::read_file(const std::string& path, uint8_t* dest, uint32_t max_bytes) {
    if (!dest) return 0;
    IsoDirEntry e;
    if (!find_file(path, &e)) return 0;
    const uint32_t n = std::min(max_bytes, e.size);
    uint32_t copied = 0;
    uint8_t sector[kSectorBytes];
    for (uint32_t i = 0; copied < n; ++i) {
        if (e.lba + i < e.lba || !read_sector(e.lba + i, sector)) break;
        const uint32_t part = std::min(kSectorBytes, n - copied);
        std::memcpy(dest + copied, sector, part);
        copied += part;
    }
    return copied;
}
