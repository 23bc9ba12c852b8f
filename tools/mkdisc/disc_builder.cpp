/*
 * Turns a finished 2048-byte-sector image into raw CD sectors and supplies what goes around it:
 * fixed dates, cue sheet, audio samples, SYSTEM.CNF text and name checks. normalize_iso_dates has
 * to run before wrap_iso, because wrap_iso encodes a copy of the data into its output. Both find
 * the root directory through iso_read_volume, and when that fails the dates stay as they are and
 * the sectors still get wrapped, with plain data submodes. The functions share no state.
 */
#include "disc_builder.h"

#include "iso9660.h"
#include "util/cd_sector.h"

#include <cstdio>
#include <cstring>

namespace mkdisc {

std::vector<uint8_t> wrap_iso(const std::vector<uint8_t> &iso)
{
    // Rounds up, so a trailing partial sector still counts: 2049 bytes give 2 sectors.
    const size_t sectors = (iso.size() + kCdForm1DataSize - 1) / kCdForm1DataSize;
    std::vector<uint8_t> submode(sectors, kCdSubmodeData);
    auto mark_end = [&](uint64_t lba) {
        // The LBAs come from directory records, so one beyond the image is ignored instead of
        // indexing past submode.
        if (lba < sectors) submode[lba] = kCdSubmodeData | kCdSubmodeEor | kCdSubmodeEof;
    };

    IsoVolume vol;
    if (iso_read_volume(iso, vol).empty()) {
        // Sector 16 exists here, since iso_read_volume only succeeds after reading it.
        submode[16] |= kCdSubmodeEor;
        mark_end(vol.descriptor_end);
        std::vector<IsoEntry> root;
        if (iso_read_dir(iso, vol.root_lba, vol.root_size, root).empty()) {
            mark_end(uint64_t(vol.root_lba) + (vol.root_size + 2047) / 2048 - 1);
            for (const IsoEntry &e : root) {
                // The last sector is the first plus the rounded-up sector count minus one: 5000
                // bytes at LBA 30 fill 30 to 32. An empty file is skipped, as the formula would
                // mark the sector before its LBA.
                if (e.size) mark_end(uint64_t(e.lba) + (e.size + 2047) / 2048 - 1);
                // iso_read_dir appends to its vector, so each directory needs a fresh one.
                std::vector<IsoEntry> sub;
                if (e.is_dir && iso_read_dir(iso, e.lba, e.size, sub).empty())
                    for (const IsoEntry &f : sub)
                        if (f.size && !f.is_dir) mark_end(uint64_t(f.lba) + (f.size + 2047) / 2048 - 1);
            }
        }
    }

    std::vector<uint8_t> raw(sectors * kCdRawSectorSize);
    uint8_t data[kCdForm1DataSize];
    for (size_t lba = 0; lba < sectors; lba++) {
        size_t off = lba * kCdForm1DataSize;
        size_t n = std::min(kCdForm1DataSize, iso.size() - off);
        std::memcpy(data, iso.data() + off, n);
        // data is reused for each sector, so without this a short last sector would carry bytes of
        // the one before it.
        std::memset(data + n, 0, kCdForm1DataSize - n);
        const uint8_t sub[4] = {0, 0, submode[lba], 0};
        cd_encode_mode2_form1(raw.data() + lba * kCdRawSectorSize, uint32_t(lba), sub, data);
    }
    return raw;
}

namespace {

// MM:SS:FF at 75 sectors a second, counted from the start of the image file, so no 150-sector
// offset is added: 4650 gives 01:02:00.
std::string cue_time(uint32_t sector)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", sector / 75 / 60, sector / 75 % 60, sector % 75);
    return buf;
}

uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

} // namespace

namespace {

void normalize_dir(std::vector<uint8_t> &iso, uint32_t lba, uint32_t size, int depth)
{
    static const uint8_t kRecordDate[7] = {100, 1, 1, 0, 0, 0, 0}; // years since 1900, ..., GMT offset
    // The root is depth 0. The limit ends the recursion when damaged directories point at each
    // other.
    if (depth > 8 || uint64_t(lba) * 2048 + size > iso.size()) return;
    uint8_t *dir = iso.data() + size_t(lba) * 2048;
    for (size_t pos = 0; pos < size;) {
        uint8_t len = dir[pos];
        if (len == 0) {
            // A zero length ends the records of this sector; the next ones start on the sector
            // boundary.
            pos = (pos / 2048 + 1) * 2048;
            continue;
        }
        if (len < 34 || pos + len > size) return;
        uint8_t *r = dir + pos;
        std::memcpy(r + 18, kRecordDate, 7);
        // The records for the directory itself and its parent get the new date too, but following
        // them would lead back up the tree.
        bool self_or_parent = r[32] == 1 && (r[33] == 0 || r[33] == 1);
        if ((r[25] & 2) && !self_or_parent) {
            uint32_t sub_lba = r[2] | r[3] << 8 | r[4] << 16 | uint32_t(r[5]) << 24;
            uint32_t sub_size = r[10] | r[11] << 8 | r[12] << 16 | uint32_t(r[13]) << 24;
            if (sub_lba != lba) normalize_dir(iso, sub_lba, sub_size, depth + 1);
        }
        pos += len;
    }
}

} // namespace

void normalize_iso_dates(std::vector<uint8_t> &iso)
{
    IsoVolume vol;
    if (!iso_read_volume(iso, vol).empty()) return;
    uint8_t *pvd = iso.data() + 16 * 2048;
    // Volume dates are 16 ASCII digits, year down to hundredths of a second, then a binary GMT
    // offset byte.
    static const char kDate[17] = {'2', '0', '0', '0', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', '0', '0', 0};
    std::memcpy(pvd + 813, kDate, 17); // creation
    std::memcpy(pvd + 830, kDate, 17); // modification
    std::memcpy(pvd + 864, kDate, 17); // effective
    static const uint8_t kRecordDate[7] = {100, 1, 1, 0, 0, 0, 0};
    std::memcpy(pvd + 156 + 18, kRecordDate, 7); // the root's own record
    normalize_dir(iso, vol.root_lba, vol.root_size, 0);
}

// pos counts sectors from the start of the image file. With 1000 data sectors and a 300-sector
// track, INDEX 00 is 00:13:25, INDEX 01 is 00:15:25, and the next track begins at sector 1450.
std::string cue_text(const std::string &bin_name, uint32_t data_sectors, const std::vector<uint32_t> &audio_sectors)
{
    std::string cue = "FILE \"" + bin_name + "\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n";
    uint32_t pos = data_sectors;
    for (size_t i = 0; i < audio_sectors.size(); i++) {
        char track[32];
        std::snprintf(track, sizeof track, "  TRACK %02zu AUDIO\n", i + 2);
        cue += track;
        cue += "    INDEX 00 " + cue_time(pos) + "\n";
        pos += kAudioPregapSectors;
        cue += "    INDEX 01 " + cue_time(pos) + "\n";
        pos += audio_sectors[i];
    }
    return cue;
}

std::string load_audio(const std::vector<uint8_t> &file, std::vector<uint8_t> &pcm)
{
    const uint8_t *data = file.data();
    size_t size = file.size();
    if (size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WAVE", 4) == 0) {
        bool have_fmt = false;
        const uint8_t *samples = nullptr;
        size_t samples_size = 0;
        for (size_t pos = 12; pos + 8 <= size;) {
            uint32_t len = le32(data + pos + 4);
            const uint8_t *body = data + pos + 8;
            // Must come before body is read. The loop condition keeps the subtraction from going
            // below zero.
            if (len > size - pos - 8) return "WAVE chunk runs past the end of the file";
            if (std::memcmp(data + pos, "fmt ", 4) == 0) {
                if (len < 16) return "WAVE format chunk too short";
                if (le16(body) != 1 || le16(body + 2) != 2 || le32(body + 4) != 44100 || le16(body + 14) != 16)
                    return "WAVE audio must be PCM, 16-bit, stereo, 44100 Hz";
                have_fmt = true;
            } else if (std::memcmp(data + pos, "data", 4) == 0) {
                samples = body;
                samples_size = len;
            }
            // RIFF chunks are padded to an even length: a 5-byte chunk advances pos by 14.
            pos += 8 + len + (len & 1);
        }
        if (!have_fmt || !samples) return "WAVE file without format or data chunk";
        data = samples;
        size = samples_size;
    }
    if (size == 0) return "no audio samples";
    size_t padded = (size + kCdRawSectorSize - 1) / kCdRawSectorSize * kCdRawSectorSize;
    pcm.assign(padded, 0);
    std::memcpy(pcm.data(), data, size);
    return "";
}

std::string system_cnf_text(const std::string &exe_name)
{
    return "BOOT = cdrom:\\" + exe_name + ";1\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFFF0\r\n";
}

bool valid_iso_name(const std::string &name)
{
    auto ok = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; };
    // Splits at the first dot, so a second one lands in ext and is refused there, as in A.B.C.
    // Lower case is refused too, so callers convert first.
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

bool valid_iso_dir_name(const std::string &name)
{
    if (name.empty() || name.size() > 8) return false;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

} // namespace mkdisc
