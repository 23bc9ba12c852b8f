// Disc inspection, TOC fingerprint and netplay requirements.
//
// The primary volume descriptor sits at LBA 16: byte 0 type 1, bytes 1-5
// "CD001", byte 6 version 1, bytes 40-71 the volume identifier. In a raw
// (2352-byte) image its user data starts 24 bytes into the sector (mode 2
// form 1: sync, header and subheader come first).
#include "cdrom/disc_inspect.h"

#include "bus/exe.h"

#include "cdrom/disc_choice.h"
#include "cdrom/disc_image.h"
#include "util/crc32.h"
#include "util/sha256.h"
#include "platform/regular_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// The constants with uint64_t casts are file offsets and are compared with 64-bit file sizes; the
// others count sectors or size buffers in memory.
constexpr uint32_t kSectorBytes = 2048;
constexpr uint32_t kRawBytes = 2352;
constexpr uint32_t kDescriptorLba = 16;
constexpr uint64_t kRawDescriptorOffset = uint64_t(kDescriptorLba) * kRawBytes + 24; // 37656
constexpr uint64_t kCookedDescriptorOffset = uint64_t(kDescriptorLba) * kSectorBytes; // 32768
// In user data this is 8192 * 2048 = 16 MiB, the same number of bytes as kFileScanBytes. In a file
// of 2352-byte sectors those bytes reach only about 7133 sectors, because headers and error codes
// take part of them.
constexpr uint32_t kChdScanSectors = 8192;
constexpr uint64_t kFileScanBytes = 16u << 20;
constexpr uint32_t kCrcBlockBytes = 1u << 20;
constexpr uint32_t kSystemCnfMaxBytes = 4096;

// Type and version are tested along with the letters because other ISO 9660 volume descriptors
// carry "CD001" too. Callers pass a whole 2048-byte sector.
bool is_primary_descriptor(const uint8_t* d) {
    return d[0] == 1 && std::memcmp(d + 1, "CD001", 5) == 0 && d[6] == 1;
}

// The field has a fixed width and no terminator, so its length is passed explicitly; d needs at
// least 72 readable bytes. A field of blanks gives an empty string.
std::string descriptor_volume_id(const uint8_t* d) {
    std::string id(reinterpret_cast<const char*>(d + 40), 32);
    while (!id.empty() && (id.back() == ' ' || id.back() == '\t')) id.pop_back();
    return id;
}

// Plain comparisons keep this to ASCII and independent of the locale; bytes above 127, negative
// where char is signed, pass through unchanged.
char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string upper_copy(std::string s) {
    for (char& c : s) c = upper(c);
    return s;
}

// The expected serial was found: as written, in its boot-file form
// (ABCD-12345 as ABCD_123.45), or as the serial read from SYSTEM.CNF.
bool serial_found(const std::string& expected, const std::string& serial, const uint8_t* buf, size_t n) {
    const std::string e = upper_copy(expected);
    std::string alt = e;
    // Ten characters with the dash at index 4 are regrouped: SLUS-00594 gives "SLUS", "005" and
    // "94", so SLUS_005.94. Any other shape leaves alt equal to e, and the second search just
    // repeats the first.
    if (e.size() == 10 && e[4] == '-') alt = e.substr(0, 4) + "_" + e.substr(5, 3) + "." + e.substr(8, 2);
    if (disc_bytes_contain(buf, n, e)) return true;
    if (disc_bytes_contain(buf, n, alt)) return true;
    return !serial.empty() && serial == e;
}

// The early-disc scan looks for the serial and the expected serial in raw
// bytes. It is needed only when the file system did not answer: no
// SYSTEM.CNF could be read through it, or an expected serial is not the
// one it gave.
bool scan_needed(const DiscInspection& r, bool cnf_read, const std::string& expected) {
    // A SYSTEM.CNF that was read but held no serial does not cause a scan by itself; cnf_read
    // tells that case from a failed read.
    if (r.serial.empty() && !cnf_read) return true;
    return r.expected_serial_given && r.serial != upper_copy(expected);
}

// Lets File close the stream on every return path of inspect_file.
struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The offset is absolute, so calls do not depend on the current position. A short read counts as
// failure, so callers must not ask for bytes beyond the end of the file.
bool read_at(std::FILE* f, uint64_t offset, uint8_t* dest, size_t n) {
    if (fseeko(f, off_t(offset), SEEK_SET) != 0) return false;
    return std::fread(dest, 1, n, f) == n;
}

// Works through DiscImage because the sectors of a CHD have to be decoded. It adds to the record
// disc_inspect has begun and may replace its message; netplay requirements are left to the caller,
// which checks them after any of the returns here.
void inspect_chd(DiscInspection& r, const DiscImageChoice& choice, const std::string& expected_serial,
                 uint32_t expected_crc, bool compute_crc, bool cnf_read) {
    DiscImage img;
    if (!img.open(choice.mount_path.string())) {
        r.message = "Could not open or decode the CHD disc image.";
        return;
    }
    r.image_opened = true;
    uint8_t pvd[kSectorBytes];
    r.iso_found = img.read_sector(kDescriptorLba, pvd) && is_primary_descriptor(pvd);
    if (!r.iso_found) {
        r.message = "No ISO9660 CD001 header was found in the CHD data track.";
        r.region = disc_region_from_serial(expected_serial);
        return;
    }
    r.volume_id = descriptor_volume_id(pvd);

    if (!scan_needed(r, cnf_read, expected_serial)) {
        // No scan needed means that either no serial was expected or the one read equals it, so
        // the flag itself is the answer. The same holds in inspect_file.
        r.serial_matches = r.expected_serial_given;
    } else {
        // A disc shorter than the limit is scanned up to its lead-out. Sectors are stored back to
        // back without headers, so a text that crosses a sector boundary is still found.
        const uint32_t n = std::min(img.leadout_lba(), kChdScanSectors);
        std::vector<uint8_t> scan(size_t(n) * kSectorBytes, 0);
        bool scanned = true;
        for (uint32_t lba = 0; lba < n; ++lba) {
            if (!img.read_sector(lba, scan.data() + size_t(lba) * kSectorBytes)) {
                // One unreadable sector drops the whole scan: no serial is taken from the part
                // already read, and serial_matches stays false.
                scanned = false;
                break;
            }
        }
        if (!scanned) {
            r.message = "The CHD header is present, but its data track could not be scanned.";
        } else {
            // The serial must be settled before serial_found, which also accepts a match with it.
            // When SYSTEM.CNF was read through the file system, its result stands, even if empty.
            if (r.serial.empty() && !cnf_read) r.serial = disc_serial_from_system_cnf(scan.data(), scan.size());
            if (r.expected_serial_given)
                r.serial_matches = serial_found(expected_serial, r.serial, scan.data(), scan.size());
        }
    }
    // The serial found on the disc decides the region; the expected one only fills in when none
    // was found.
    r.region = disc_region_from_serial(r.serial.empty() ? expected_serial : r.serial);

    if (compute_crc) {
        uint8_t raw[kRawBytes];
        // The running value starts with all bits set and is inverted once after the last sector.
        // Inverting between sectors would change the result.
        uint32_t crc = 0xFFFFFFFFu;
        const uint32_t end = img.leadout_lba();
        // Covers each sector up to the lead-out as 2352 raw bytes, audio included, so the CRC is
        // that of the decoded disc and not of the CHD file.
        for (uint32_t lba = 0; lba < end; ++lba) {
            if (!img.read_raw_sector(lba, raw)) {
                r.crc_computed = false;
                r.message = "The CHD opened, but a raw sector could not be decoded.";
                return;
            }
            crc = crc32_update(crc, raw, kRawBytes);
        }
        r.crc32 = ~crc;
        r.crc_computed = true;
        if (r.crc_compare_requested) r.crc_matches = r.crc32 == expected_crc;
    }
}

// With no requirements the verdict already in the record stays as it is.
void run_requirements(DiscInspection& r, const DiscNetplayRequirements* req) {
    if (req) disc_check_netplay_requirements(r, *req);
}

// Reads the data file directly, without DiscImage, so it can report on an image whose cue sheet
// did not mount. Unlike inspect_chd it applies the netplay requirements itself, which is why each
// return has to do so first.
void inspect_file(DiscInspection& r, const DiscImageChoice& choice, const std::string& expected_serial,
                  uint32_t expected_crc, bool compute_crc, const DiscNetplayRequirements* req, bool cnf_read) {
    File f(platform_fopen_regular(choice.data_path, nullptr));
    if (!f) {
        r.message = !choice.message.empty() ? choice.message
                                            : "Could not open the disc image or its CUE-referenced BIN file.";
        // Without requirements, an unreadable data file refuses netplay only if the TOC did not
        // mount either.
        if (req)
            disc_check_netplay_requirements(r, *req);
        else if (!r.toc_mounted)
            r.netplay_allowed = false;
        return;
    }
    r.image_opened = true;
    // Stays 0 when seeking or telling fails; both descriptor tests below then fail on their size
    // check, and no read is tried.
    uint64_t size = 0;
    if (fseeko(f.get(), 0, SEEK_END) == 0) {
        const off_t end = ftello(f.get());
        if (end > 0) size = uint64_t(end);
    }

    uint8_t pvd[kSectorBytes];
    // The whole sector must lie inside the file: at least 39704 bytes for the raw layout, 34816
    // for the 2048-byte one. Both attempts share pvd, so after a success it holds the descriptor
    // that matched.
    if (size >= kRawDescriptorOffset + kSectorBytes && read_at(f.get(), kRawDescriptorOffset, pvd, kSectorBytes) &&
        is_primary_descriptor(pvd))
        r.iso_found = true;
    else if (size >= kCookedDescriptorOffset + kSectorBytes &&
             read_at(f.get(), kCookedDescriptorOffset, pvd, kSectorBytes) && is_primary_descriptor(pvd))
        r.iso_found = true;
    if (!r.iso_found) {
        r.message = "No ISO9660 CD001 header was found at the standard PS1 disc locations.";
        r.region = disc_region_from_serial(expected_serial);
        run_requirements(r, req);
        return;
    }
    r.volume_id = descriptor_volume_id(pvd);

    if (!scan_needed(r, cnf_read, expected_serial)) {
        r.serial_matches = r.expected_serial_given;
    } else {
        // The limit is clipped to the file size because read_at rejects a short read; a small
        // image would otherwise never be scanned.
        const size_t scan_bytes = size_t(std::min(size, kFileScanBytes));
        std::vector<uint8_t> scan(scan_bytes);
        if (!read_at(f.get(), 0, scan.data(), scan_bytes)) {
            r.message = "The ISO header is present, but the image could not be scanned.";
        } else {
            if (r.serial.empty() && !cnf_read) r.serial = disc_serial_from_system_cnf(scan.data(), scan.size());
            if (r.expected_serial_given)
                r.serial_matches = serial_found(expected_serial, r.serial, scan.data(), scan.size());
        }
    }
    r.region = disc_region_from_serial(r.serial.empty() ? expected_serial : r.serial);

    // The scan and descriptor reads have moved the position, so the CRC must start with a seek to
    // 0. It covers the stored bytes of this one data file, in blocks of 1 MiB to keep memory use
    // fixed.
    if (compute_crc && fseeko(f.get(), 0, SEEK_SET) == 0) {
        std::vector<uint8_t> block(kCrcBlockBytes);
        uint32_t crc = 0xFFFFFFFFu;
        size_t got;
        while ((got = std::fread(block.data(), 1, block.size(), f.get())) > 0) crc = crc32_update(crc, block.data(), got);
        r.crc32 = ~crc;
        r.crc_computed = true;
        if (r.crc_compare_requested) r.crc_matches = r.crc32 == expected_crc;
    }
    run_requirements(r, req);
}

} // namespace

// The text is hashed byte for byte, so a change to a label, the order or a newline changes every
// fingerprint and breaks the match with any required_disc_fp already set. A single data track with
// lead-out 1000 gives "tracks=1", "leadout=1000" and "t=1,a=0,start=0,pregap=0" after the version
// line.
std::string disc_toc_fingerprint_text(const DiscImage& image) {
    if (!image.is_open()) return {};
    const int tracks = std::max(image.track_count(), 1);
    std::string text = "tarnwheel-toc-v1\n";
    text += "tracks=" + std::to_string(tracks) + "\n";
    text += "leadout=" + std::to_string(image.leadout_lba()) + "\n";
    for (int i = 1; i <= tracks; ++i) {
        text += "t=" + std::to_string(i) + ",a=" + (image.track_is_audio(i) ? "1" : "0") +
                ",start=" + std::to_string(image.track_start(i)) +
                ",pregap=" + std::to_string(image.track_pregap_start(i)) + "\n";
    }
    return text;
}

DiscInspection disc_inspect(const std::string& user_path, const std::string& expected_serial,
                            uint32_t expected_crc32, bool compare_crc, bool compute_crc,
                            const DiscNetplayRequirements* requirements) {
    DiscInspection r;
    // Netplay starts out allowed, and later steps only take that away.
    r.netplay_allowed = true;
    r.expected_serial_given = !expected_serial.empty();
    r.crc_compare_requested = compare_crc;

    // One choice serves all later steps: mount_path is opened as a disc image, data_path as a
    // plain file.
    const DiscImageChoice choice = disc_resolve_image(user_path);
    r.cue_mounted = choice.cue_mounted;
    r.fell_back = choice.fell_back;
    r.redirected = choice.redirected;

    bool cnf_read = false;  // SYSTEM.CNF came through the file system
    {
        // This image lives only in the inner block, so it is destroyed before inspect_chd opens
        // the same path again. The block runs first because the later passes rely on r.serial,
        // cnf_read and toc_mounted.
        DiscImage img;
        if (img.open(choice.mount_path.string())) {
            r.toc_mounted = true;
            uint8_t pvd[kSectorBytes];
            if (img.read_sector(kDescriptorLba, pvd) && is_primary_descriptor(pvd)) {
                std::vector<uint8_t> cnf(kSystemCnfMaxBytes, 0);
                const uint32_t got = img.read_file("SYSTEM.CNF", cnf.data(), kSystemCnfMaxBytes);
                // Only the bytes actually read are parsed; with got at 0 the result is an empty
                // serial.
                r.serial = disc_serial_from_system_cnf(cnf.data(), got);
                cnf_read = got > 0;
            }
            r.track_count = std::max(img.track_count(), 1);
            r.leadout_lba = img.leadout_lba();
            const std::string text = disc_toc_fingerprint_text(img);
            uint8_t digest[32];
            sha256_digest(text.data(), text.size(), digest);
            static const char kHex[] = "0123456789abcdef";
            r.toc_fingerprint.reserve(64);
            // High half first, two digits per byte: 0xA7 becomes "a7", and 32 bytes fill the 64
            // reserved characters.
            for (uint8_t b : digest) {
                r.toc_fingerprint.push_back(kHex[b >> 4]);
                r.toc_fingerprint.push_back(kHex[b & 15]);
            }
        } else {
            r.toc_mounted = false;
            // Not final: the image is still inspected below, and a later problem replaces this
            // message.
            r.message = "Could not mount the disc image for TOC inspection (missing track FILE or unreadable cue).";
        }
    }

    std::string ext = choice.mount_path.extension().string();
    if (upper_copy(ext) == ".CHD") {
        inspect_chd(r, choice, expected_serial, expected_crc32, compute_crc, cnf_read);
        // A CHD is held to the same netplay requirements as any other image.
        run_requirements(r, requirements);
    } else {
        inspect_file(r, choice, expected_serial, expected_crc32, compute_crc, requirements, cnf_read);
    }
    return r;
}

// For "BOOT = cdrom:\SLUS_005.94;1" the name stops at the ';' as SLUS_005.94, cleaning leaves
// SLUS00594, and the result is SLUS-00594. A name of another shape does not end the search; it
// goes on from the next byte. The input may be any binary data, such as a scanned image.
std::string disc_serial_from_system_cnf(const uint8_t* bytes, size_t n) {
    if (!bytes) return {};
    static const char kKey[] = "cdrom:";
    // Adding to i instead of subtracting from n avoids wrap-around when n is below 6, and leaves
    // at least one byte after the key.
    for (size_t i = 0; i + 6 < n; ++i) {
        bool hit = true;
        for (size_t k = 0; k < 6 && hit; ++k)
            hit = upper(char(bytes[i + k])) == upper(kKey[k]);
        if (!hit) continue;
        size_t j = i + 6;
        while (j < n && (bytes[j] == '/' || bytes[j] == '\\')) ++j;
        std::string name;
        // The limit of 33 characters includes folder names and keeps binary data after a chance
        // "cdrom:" from growing the name.
        while (j < n && name.size() < 33) {
            const char c = char(bytes[j]);
            if (c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ';') break;
            name.push_back(c);
            ++j;
        }
        const size_t slash = name.find_last_of("/\\");
        if (slash != std::string::npos) name = name.substr(slash + 1);
        std::string clean;
        for (char c : name)
            if (is_alpha(c) || is_digit(c)) clean.push_back(upper(c));
        // The length test must come first, since the digit test reads up to index 8. Characters
        // after the ninth are ignored.
        if (clean.size() > 8 && std::all_of(clean.begin(), clean.begin() + 4, is_alpha) &&
            std::all_of(clean.begin() + 4, clean.begin() + 9, is_digit))
            return clean.substr(0, 4) + "-" + clean.substr(4, 5);
    }
    return {};
}

std::string disc_region_from_serial(const std::string& serial) {
    if (serial.size() < 4) return {};
    const std::string p = upper_copy(serial.substr(0, 4));
    struct Prefix {
        const char* prefix;
        const char* region;
    };
    static const Prefix kPrefixes[] = {
        {"SCUS", "NTSC-U"}, {"SLUS", "NTSC-U"}, {"LSP9", "NTSC-U"}, {"SCES", "PAL"},    {"SLES", "PAL"},
        {"SCED", "PAL"},    {"SLED", "PAL"},    {"SCPS", "NTSC-J"}, {"SLPS", "NTSC-J"}, {"SLPM", "NTSC-J"},
        {"SCPM", "NTSC-J"}, {"ESPM", "NTSC-J"},
    };
    // p is a std::string, so this compares the characters and not the pointers. An unlisted prefix
    // gives an empty region.
    for (const Prefix& e : kPrefixes)
        if (p == e.prefix) return e.region;
    return {};
}

bool disc_bytes_contain(const uint8_t* bytes, size_t length, const std::string& text) {
    // std::search reports an empty pattern as found at the start, so that case has to be refused
    // here.
    if (!bytes || text.empty() || text.size() > length) return false;
    const uint8_t* end = bytes + length;
    return std::search(bytes, end, text.begin(), text.end(),
                       [](uint8_t a, char b) { return a == uint8_t(b); }) != end;
}

// Starts from a fresh verdict, so it may be called again on the same record. The first failed test
// supplies the message, and the mount test leads because the later ones compare fields filled only
// by a successful mount.
void disc_check_netplay_requirements(DiscInspection& r, const DiscNetplayRequirements& req) {
    r.netplay_allowed = true;
    r.netplay_message.clear();
    char buf[160];
    if (!r.toc_mounted) {
        r.netplay_message = "Disc TOC could not be opened for netplay.";
    } else if (req.require_cue && (r.fell_back || !r.cue_mounted)) {
        r.netplay_message = "Netplay requires the full .cue (with all track files), not a bare .bin / incomplete dump.";
    } else if (req.required_tracks > 0 && req.required_tracks != r.track_count) {
        std::snprintf(buf, sizeof buf,
                      "Disc has %d track(s); netplay requires %d (use the supported multi-track .cue dump).",
                      int(r.track_count), int(req.required_tracks));
        // The lead-out has its own flag because 0 is not reserved to mean "any", as it is for the
        // track count.
        r.netplay_message = buf;
    } else if (req.has_required_leadout_lba && req.required_leadout_lba != r.leadout_lba) {
        std::snprintf(buf, sizeof buf, "Disc lead-out LBA %u != required %u.", unsigned(r.leadout_lba),
                      unsigned(req.required_leadout_lba));
        r.netplay_message = buf;
    } else if (!req.required_disc_fp.empty() && req.required_disc_fp != r.toc_fingerprint) {
        r.netplay_message = "Disc TOC fingerprint does not match this build's required dump.";
    } else {
        return;
    }
    r.netplay_allowed = false;
}

bool disc_boot_exe(const std::string& image_path, DiscBootExe* out) {
    if (!out || image_path.empty()) return false;
    DiscImage disc;
    if (!disc.open(image_path)) return false;
    std::vector<uint8_t> cnf(2048);
    const uint32_t n = disc.read_file("SYSTEM.CNF", cnf.data(), static_cast<uint32_t>(cnf.size()));
    std::string name = psx_exe_boot_name_from_cnf(reinterpret_cast<const char*>(cnf.data()), n);
    // The default name applies only when nothing could be read from SYSTEM.CNF. A file that was
    // read but names no program leaves name empty, and the next test fails.
    if (n == 0 && name.empty()) name = "PSX.EXE";
    IsoDirEntry entry{};
    // The size must be known to exceed the header before the subtraction, which is unsigned and
    // would wrap. The upper limit also bounds the buffer allocated from a size the disc supplies.
    if (name.empty() || !disc.find_file(name, &entry) || entry.is_dir || entry.size <= kPsxExeHeaderSize ||
        entry.size - kPsxExeHeaderSize > kPsxExeMaxCode)
        return false;
    std::vector<uint8_t> file(entry.size);
    if (disc.read_file(name, file.data(), entry.size) != entry.size) return false;
    std::string message;
    if (!psx_exe_check_header(file.data(), message)) return false;
    // The result is written only after all checks have passed, so a failed call leaves *out
    // untouched.
    out->name = name;
    // Little-endian at offset 0x10, assembled by bytes so the host's byte order does not matter:
    // 00 00 01 80 gives 0x80010000.
    out->entry = static_cast<uint32_t>(file[0x10]) | static_cast<uint32_t>(file[0x11]) << 8 |
                 static_cast<uint32_t>(file[0x12]) << 16 | static_cast<uint32_t>(file[0x13]) << 24;
    out->crc32 = crc32_compute(file.data(), file.size());
    return true;
}
