/*
 * Finds the root directory of an ISO 9660 image held in memory and lists the entries of a
 * directory. iso_read_volume comes first; its root_lba and root_size go into iso_read_dir, and an
 * entry flagged is_dir can be passed back in the same way. Numbers are read from the little-endian
 * half of fields that ISO 9660 stores in both byte orders.
 */
#include "iso9660.h"

#include <cstring>

namespace mkdisc {

namespace {

constexpr size_t kSector = 2048;

uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

} // namespace

std::string iso_read_volume(const std::vector<uint8_t> &image, IsoVolume &out)
{
    bool have_primary = false;
    // Descriptors start at sector 16, after the system area. An error found later can leave out
    // partly filled.
    for (uint32_t lba = 16;; lba++) {
        if ((uint64_t(lba) + 1) * kSector > image.size()) return "volume descriptor set is not terminated";
        const uint8_t *d = image.data() + size_t(lba) * kSector;
        if (std::memcmp(d + 1, "CD001", 5) != 0) return "missing CD001 volume descriptor";
        // Only the first primary descriptor counts.
        if (d[0] == 1 && !have_primary) {
            have_primary = true;
            out.sectors = le32(d + 80);
            const uint8_t *root = d + 156;
            out.root_lba = le32(root + 2);
            out.root_size = le32(root + 10);
        } else if (d[0] == 255) {
            out.descriptor_end = lba;
            break;
        }
    }
    if (!have_primary) return "no primary volume descriptor";
    return "";
}

std::string iso_read_dir(const std::vector<uint8_t> &image, uint32_t lba, uint32_t size,
                         std::vector<IsoEntry> &out)
{
    // The sum is 64-bit, so a large lba cannot wrap past the check.
    if (uint64_t(lba) * kSector + size > image.size()) return "directory lies outside the image";
    const uint8_t *dir = image.data() + size_t(lba) * kSector;
    size_t pos = 0;
    while (pos < size) {
        uint8_t len = dir[pos];
        if (len == 0) { // records never cross a sector boundary
            pos = (pos / kSector + 1) * kSector;
            continue;
        }
        // 34 bytes are the 33 fixed ones and one name byte.
        if (len < 34 || pos + len > size) return "malformed directory record";
        const uint8_t *r = dir + pos;
        uint8_t name_len = r[32];
        if (33u + name_len > len) return "malformed directory record";
        std::string name(reinterpret_cast<const char *>(r + 33), name_len);
        pos += len;
        if (name_len == 1 && (name[0] == 0 || name[0] == 1)) continue; // "." and ".."
        if (auto semi = name.find(';'); semi != std::string::npos) name.resize(semi);
        IsoEntry e;
        e.name = name;
        e.lba = le32(r + 2);
        e.size = le32(r + 10);
        e.is_dir = (r[25] & 2) != 0;
        out.push_back(e);
    }
    return "";
}

} // namespace mkdisc
