// Minimal ISO 9660 reading over 2048-byte sectors: the primary volume
// descriptor and one directory's entries. Enough to check and label discs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mkdisc {

struct IsoEntry {
    std::string name; // as recorded, version suffix (";1") removed
    uint32_t lba = 0;
    uint32_t size = 0;
    bool is_dir = false;
};

struct IsoVolume {
    uint32_t sectors = 0; // volume space size
    uint32_t root_lba = 0;
    uint32_t root_size = 0;
    uint32_t descriptor_end = 0; // LBA of the set terminator
};

// image: whole 2048-byte-sector ISO. Returns "" or the reason.
std::string iso_read_volume(const std::vector<uint8_t> &image, IsoVolume &out);
std::string iso_read_dir(const std::vector<uint8_t> &image, uint32_t lba, uint32_t size,
                         std::vector<IsoEntry> &out);

} // namespace mkdisc
