// Small ISO 9660 images built inside the tests: a primary volume descriptor
// at 16, the set terminator at 17, the root directory at 18, one sector per
// folder after it, then the files. Cooked (2048-byte) or raw (2352-byte
// mode 2 form 1) sectors.
#pragma once
#include "disc_fixture.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace isofx {

// The order of a vector of these matters: it decides the sector each file gets and the order of
// the records in each directory. Only the first slash splits a path, and the version suffix is
// stored as written.
struct IsoFile {
    std::string path; // "SYSTEM.CNF;1" in the root or "DIR/NAME.EXT;1" one level down
    std::vector<uint8_t> data;
};

inline std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Writes eight bytes: v little-endian, then again big-endian. 18 becomes 12 00 00 00 00 00 00 12
// in hex.
inline void put_both32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
    for (int i = 0; i < 4; ++i) p[4 + i] = uint8_t(v >> (8 * (3 - i)));
}

// Appends one directory record at pos; returns its length.
inline size_t put_record(uint8_t* sector, size_t pos, const std::string& id, uint32_t lba, uint32_t size, bool dir) {
    // 33 fixed bytes plus the identifier, padded to an even length: "SYSTEM.CNF;1" gives 33 + 12 +
    // 1 = 46, a one-byte identifier 34. The length must fit the single byte r[0], and the caller
    // must leave room in the sector. Bytes not set here keep what the buffer held.
    const size_t len = 33 + id.size() + ((id.size() % 2) ? 0 : 1);
    uint8_t* r = sector + pos;
    r[0] = uint8_t(len);
    put_both32(r + 2, lba);
    put_both32(r + 10, size);
    r[25] = dir ? 0x02 : 0x00;
    r[28] = 1;
    r[32] = uint8_t(id.size());
    std::memcpy(r + 33, id.data(), id.size());
    return len;
}

constexpr uint32_t kRootLba = 18;

// A cooked image of at least min_sectors sectors. Directories hold one
// sector of records each.
inline std::vector<uint8_t> build_iso(const std::vector<IsoFile>& files, const std::string& volume_id,
                                      uint32_t min_sectors = 32) {
    // Folders in order of first use. The index fixes the folder's sector, so dir_lba below depends
    // on this order staying as it is.
    std::vector<std::string> folders;
    for (const IsoFile& f : files) {
        const size_t slash = f.path.find('/');
        if (slash == std::string::npos) continue;
        const std::string d = f.path.substr(0, slash);
        if (std::find(folders.begin(), folders.end(), d) == folders.end()) folders.push_back(d);
    }
    uint32_t next = kRootLba + 1 + uint32_t(folders.size());
    std::vector<uint32_t> file_lba;
    for (const IsoFile& f : files) {
        file_lba.push_back(next);
        // An empty file still takes a sector, so no two files share an LBA. 5000 bytes take (5000
        // + 2047) / 2048 = 3 sectors.
        next += std::max<uint32_t>(1, uint32_t((f.data.size() + 2047) / 2048));
    }
    const uint32_t total = std::max(next, min_sectors);
    std::vector<uint8_t> iso(size_t(total) * 2048, 0);
    auto sector = [&](uint32_t lba) { return iso.data() + size_t(lba) * 2048; };

    uint8_t* pvd = sector(16);
    pvd[0] = 1;
    std::memcpy(pvd + 1, "CD001", 5);
    pvd[6] = 1;
    std::memset(pvd + 8, ' ', 32);
    std::memset(pvd + 40, ' ', 32);
    std::memcpy(pvd + 40, volume_id.data(), std::min<size_t>(32, volume_id.size()));
    put_both32(pvd + 80, total);
    // The root's own record sits inside the descriptor at byte 156. The tests damage its extent at
    // 156 + 2 and its size at 156 + 10.
    put_record(pvd, 156, std::string(1, '\0'), kRootLba, 2048, true);
    uint8_t* term = sector(17);
    term[0] = 0xFF;
    std::memcpy(term + 1, "CD001", 5);
    term[6] = 1;

    // The next free byte in each directory, with "" for the root; a key seen for the first time
    // starts at 0.
    std::map<std::string, size_t> pos;
    auto dir_lba = [&](const std::string& d) {
        if (d.empty()) return kRootLba;
        return kRootLba + 1 + uint32_t(std::find(folders.begin(), folders.end(), d) - folders.begin());
    };
    pos[""] += put_record(sector(kRootLba), pos[""], std::string(1, '\0'), kRootLba, 2048, true);
    pos[""] += put_record(sector(kRootLba), pos[""], std::string(1, '\1'), kRootLba, 2048, true);
    // Folder records go into the root before any file record, whatever the order of the input.
    for (const std::string& d : folders) {
        const uint32_t l = dir_lba(d);
        pos[""] += put_record(sector(kRootLba), pos[""], d, l, 2048, true);
        size_t& p = pos[d];
        p += put_record(sector(l), p, std::string(1, '\0'), l, 2048, true);
        p += put_record(sector(l), p, std::string(1, '\1'), kRootLba, 2048, true);
    }
    for (size_t i = 0; i < files.size(); ++i) {
        const IsoFile& f = files[i];
        const size_t slash = f.path.find('/');
        const std::string d = slash == std::string::npos ? "" : f.path.substr(0, slash);
        const std::string name = slash == std::string::npos ? f.path : f.path.substr(slash + 1);
        // The reference stays valid while other directories are added, because std::map does not
        // move its elements.
        size_t& p = pos[d];
        p += put_record(sector(dir_lba(d)), p, name, file_lba[i], uint32_t(f.data.size()), false);
        if (!f.data.empty()) std::memcpy(sector(file_lba[i]), f.data.data(), f.data.size());
    }
    return iso;
}

// The cooked image as raw mode 2 form 1 sectors.
inline std::vector<uint8_t> to_raw(const std::vector<uint8_t>& iso) {
    std::vector<uint8_t> raw;
    raw.reserve(iso.size() / 2048 * 2352);
    // Counts whole cooked sectors only; a partial one at the end would be left out.
    for (uint32_t l = 0; l < iso.size() / 2048; ++l)
        discfx::append(raw, discfx::data_sector(l, l + 1, iso.data() + size_t(l) * 2048));
    return raw;
}

inline std::string system_cnf(const std::string& boot) {
    return "BOOT = " + boot + "\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFFF0\r\n";
}

} // namespace isofx
