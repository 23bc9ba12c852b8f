// Disc images: a CHD, a cue sheet with its BINARY files, or one image file
// of 2048- or 2352-byte sectors. LBA 0 is the first sector of track 1
// (MSF 00:02:00). Gaps the image does not store read as zeros.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

struct DiscTrack {
    uint32_t number = 0;       // 1..99
    uint8_t audio = 0;
    uint32_t start = 0;        // INDEX 01
    uint32_t pregap_start = 0; // first sector of the track (INDEX 00 or inserted pregap)
};

struct DiscTrackFile {
    std::string path;
    std::FILE* stream = nullptr; // open while the image is open
    uint32_t first_lba = 0;
    uint32_t sector_count = 0;
    bool raw = false;            // 2352-byte sectors
};

struct DiscSegment {
    uint32_t first_lba = 0;
    uint32_t count = 0;
    int32_t file_index = -1;     // -1: the range reads as zeros
    uint32_t file_sector = 0;
};

struct IsoDirEntry {
    std::string name;            // identifier up to its ';'
    uint32_t lba = 0;
    uint32_t size = 0;
    bool is_dir = false;
};

struct DiscChd;

class DiscImage {
public:
    DiscImage();
    ~DiscImage();
    DiscImage(const DiscImage&) = delete;
    DiscImage& operator=(const DiscImage&) = delete;

    bool open(const std::string& path);
    void close();
    bool is_open() const { return open_; }

    bool read_sector(uint32_t lba, uint8_t* dest);     // 2048 user bytes
    bool read_raw_sector(uint32_t lba, uint8_t* dest); // 2352 raw bytes

    int track_count() const;
    uint32_t track_start(int n) const;
    uint32_t track_pregap_start(int n) const;
    bool track_is_audio(int n) const;
    uint32_t leadout_lba() const;

    bool read_volume_id();
    const std::string& volume_id() const { return volume_id_; }
    const std::string& data_path() const { return data_path_; }
    const std::vector<DiscTrack>& tracks() const { return tracks_; }
    // Why the last open failed (empty after a success).
    const std::string& last_error() const { return error_; }

    // ISO 9660 (iso9660.cpp): root directory and one level below it, names
    // without case, version suffixes dropped. A directory is read up to 1 MiB
    // and never past the lead-out; damaged records are skipped.
    bool find_file(const std::string& path, IsoDirEntry* out);
    uint32_t read_file(const std::string& path, uint8_t* dest, uint32_t max_bytes);
    std::vector<IsoDirEntry> list_directory(uint32_t lba, uint32_t length);
    std::vector<IsoDirEntry> list_root_subdirectory(const std::string& name);

private:
    bool open_chd(const std::string& path);
    bool open_files(const std::string& path, bool cue);
    const DiscSegment* find_segment(uint32_t lba) const;
    bool fail(const std::string& why);

    bool open_ = false;
    std::string volume_id_;
    std::string data_path_;
    uint32_t root_lba_ = 0;
    uint32_t root_size_ = 0;
    std::vector<DiscTrack> tracks_;
    std::vector<DiscTrackFile> files_;
    std::vector<DiscSegment> segments_;
    uint32_t total_sectors_ = 0;
    std::unique_ptr<DiscChd> chd_;
    std::string error_;
};

// Raw-sector decision for a data file. declared: a sector size the cue sheet
// gives (0 = none, -1 = its tracks disagree). False when the size is not
// supported (2336 or disagreement); raw is then left untouched.
bool disc_detect_raw_sectors(std::FILE* stream, uint64_t size, int declared, bool* raw);
bool disc_probe_raw_sectors(const std::string& path, bool* raw);
