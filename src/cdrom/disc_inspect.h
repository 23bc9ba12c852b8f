// Disc inspection: the boot serial and region from SYSTEM.CNF, the volume
// identifier, an optional whole-image CRC-32, the table-of-contents
// fingerprint, and whether the disc meets a game's netplay requirements.
//
// TOC fingerprint: SHA-256, as 64 lower-case hex digits, of the ASCII text
//   tarnwheel-toc-v1\n
//   tracks=<count>\n
//   leadout=<lead-out LBA>\n
//   t=<n>,a=<1 audio|0 data>,start=<INDEX 01 LBA>,pregap=<first pregap LBA>\n  (per track)
// numbers in plain decimal. Two machines in a netplay session must mount
// discs with the same fingerprint.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

class DiscImage;

struct DiscInspection {
    bool image_opened = false;   // the data file (or the CHD) could be opened
    bool iso_found = false;      // an ISO 9660 primary volume descriptor was found
    std::string volume_id;       // descriptor bytes 40-71, trailing blanks removed
    std::string serial;          // ABCD-12345, or empty
    std::string region;          // "NTSC-U", "PAL", "NTSC-J" or empty
    bool expected_serial_given = false;
    bool serial_matches = false;
    bool crc_computed = false;
    uint32_t crc32 = 0;          // of the whole image
    bool crc_compare_requested = false;
    bool crc_matches = false;
    bool cue_mounted = false;    // from the image choice
    bool fell_back = false;
    bool redirected = false;
    bool toc_mounted = false;    // the chosen image mounted
    int32_t track_count = 0;     // at least 1 when the TOC mounted
    uint32_t leadout_lba = 0;
    std::string toc_fingerprint; // 64 lower-case hex digits, empty when not mounted
    bool netplay_allowed = true;
    std::string netplay_message; // why netplay was refused
    std::string message;         // the last problem met, for the player
};

struct DiscNetplayRequirements {
    bool require_cue = false;          // mounted through a complete cue sheet
    int32_t required_tracks = 0;       // 0 or less: any
    bool has_required_leadout_lba = false;
    uint32_t required_leadout_lba = 0;
    std::string required_disc_fp;      // exact TOC fingerprint; empty: any
};

// Never fails: what could not be done shows in the record. requirements may
// be null (no netplay verdict beyond "the TOC mounted").
DiscInspection disc_inspect(const std::string& user_path, const std::string& expected_serial,
                            uint32_t expected_crc32, bool compare_crc, bool compute_crc,
                            const DiscNetplayRequirements* requirements);

// Serial of the first "cdrom:" boot name shaped ABCD_123.45 (any case,
// folders and version dropped) as ABCD-12345; empty when none qualifies.
std::string disc_serial_from_system_cnf(const uint8_t* bytes, size_t length);
std::string disc_region_from_serial(const std::string& serial);
// Byte-wise search; an empty text is never contained.
bool disc_bytes_contain(const uint8_t* bytes, size_t length, const std::string& text);
// Writes netplay_allowed and netplay_message of the inspection.
void disc_check_netplay_requirements(DiscInspection& inspection, const DiscNetplayRequirements& requirements);
// The fingerprint text of a mounted image (empty when it is not open).
std::string disc_toc_fingerprint_text(const DiscImage& image);

// The disc's boot executable: the file SYSTEM.CNF boots (PSX.EXE on a disc
// without SYSTEM.CNF), the entry point of its PS-X EXE header and the CRC-32
// of the whole file. False when the image cannot be read or the file is
// missing or no valid executable.
struct DiscBootExe {
    std::string name;
    uint32_t entry = 0;
    uint32_t crc32 = 0;
};
bool disc_boot_exe(const std::string& image_path, DiscBootExe* out);
