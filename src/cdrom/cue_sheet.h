// Cue sheets (CDRWIN format): FILE, TRACK, INDEX 00/01, PREGAP and POSTGAP,
// and the path helpers the disc code shares.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct CueFile {
    std::string name;                    // as written in the sheet
    std::filesystem::path resolved_path; // from cue_resolve_file_path
    bool binary = false;                 // file type word is BINARY
    bool present = false;                // resolved path exists and is no folder
};

struct CueTrack {
    uint32_t number = 0;
    uint8_t audio = 0;
    uint64_t file_index = 0;     // index into CueSheet::files
    uint32_t index01 = 0;        // frames from the start of the file
    uint32_t index00 = 0;        // 0 when absent
    uint8_t has_index00 = 0;
    int32_t pregap = 0;          // frames of silence inserted before the track
    int32_t postgap = 0;         // frames of silence inserted after it
    uint32_t declared_sector_size = 0; // 2352, 2048, 2336 or 0 (mode says nothing)
};

struct CueSheet {
    bool opened = false;
    std::vector<CueFile> files;
    std::vector<CueTrack> tracks; // one per accepted INDEX 01 line, in sheet order

    bool is_complete() const;
    bool has_non_binary_file() const;
    uint64_t first_data_file_index() const;
};

// Never fails: an unreadable sheet gives opened = false and empty lists.
// Malformed times (negative fields, seconds >= 60, frames >= 75) are
// ignored with a message on stderr.
CueSheet cue_parse(const std::filesystem::path& sheet_path);
std::filesystem::path cue_resolve_file_path(const std::filesystem::path& folder, const std::string& name);
// True when the path's extension equals ext (".cue") ignoring ASCII case.
bool disc_path_has_suffix(const std::filesystem::path& path, const char* ext);
