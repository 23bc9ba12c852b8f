#include "disc_builder.h"

#include "iso9660.h"
#include "util/cd_sector.h"

#include <cstring>

namespace mkdisc {

std::vector<uint8_t> wrap_iso(const std::vector<uint8_t> &iso)
{
    const size_t sectors = (iso.size() + kCdForm1DataSize - 1) / kCdForm1DataSize;
    std::vector<uint8_t> submode(sectors, kCdSubmodeData);
    auto mark_end = [&](uint64_t lba) {
        if (lba < sectors) submode[lba] = kCdSubmodeData | kCdSubmodeEor | kCdSubmodeEof;
    };

    IsoVolume vol;
    if (iso_read_volume(iso, vol).empty()) {
        submode[16] |= kCdSubmodeEor;
        mark_end(vol.descriptor_end);
        std::vector<IsoEntry> root;
        if (iso_read_dir(iso, vol.root_lba, vol.root_size, root).empty()) {
            mark_end(uint64_t(vol.root_lba) + (vol.root_size + 2047) / 2048 - 1);
            for (const IsoEntry &e : root)
                if (e.size) mark_end(uint64_t(e.lba) + (e.size + 2047) / 2048 - 1);
        }
    }

    std::vector<uint8_t> raw(sectors * kCdRawSectorSize);
    uint8_t data[kCdForm1DataSize];
    for (size_t lba = 0; lba < sectors; lba++) {
        size_t off = lba * kCdForm1DataSize;
        size_t n = std::min(kCdForm1DataSize, iso.size() - off);
        std::memcpy(data, iso.data() + off, n);
        std::memset(data + n, 0, kCdForm1DataSize - n);
        const uint8_t sub[4] = {0, 0, submode[lba], 0};
        cd_encode_mode2_form1(raw.data() + lba * kCdRawSectorSize, uint32_t(lba), sub, data);
    }
    return raw;
}

std::string cue_text(const std::string &bin_name)
{
    return "FILE \"" + bin_name + "\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n";
}

std::string system_cnf_text(const std::string &exe_name)
{
    return "BOOT = cdrom:\\" + exe_name + ";1\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFFF0\r\n";
}

bool valid_iso_name(const std::string &name)
{
    auto ok = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; };
    size_t dot = name.find('.');
    std::string base = name.substr(0, dot);
    std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
    for (char c : base)
        if (!ok(c)) return false;
    for (char c : ext)
        if (!ok(c)) return false;
    return true;
}

} // namespace mkdisc
