// Disc image mounting and sector reads.
//
// A raw file sector is 2352 bytes: 0-11 sync (00, ten FF, 00), 12-14 BCD
// MSF, 15 mode, 16-23 the mode 2 subheader, 24-2071 the user data of a mode 2
// form 1 sector. CHD frames are 2448 bytes: the sector as the track stores
// it, then 96 bytes of subcode; every track starts on a frame index that is
// a multiple of 4, and audio is stored big-endian.
#include "cdrom/disc_image.h"

#include "cdrom/chd_reader.h"
#include "cdrom/cue_sheet.h"
#include "platform/regular_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kRawBytes = 2352;
constexpr uint32_t kUserBytes = 2048;
constexpr uint32_t kChdFrameBytes = 2448;

// disc_detect_raw_sectors compares the start of a file with this to tell 2352-byte sectors from
// 2048-byte ones.
const uint8_t kSyncPattern[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// CHD track types (TYPE text of the track metadata), with how the track
// stores its sectors: bytes kept per frame and where the 2048 user bytes
// start. Tracks that keep less than 2352 bytes (cooked tracks) hold their
// data at the start of the frame and have no raw form.
struct ChdTrackType {
    const char* name;
    bool audio;
    // Compared with 2352 in read_raw_sector to decide whether the track has a raw form.
    uint32_t stored_bytes;
    uint32_t user_offset;
};
// A track's type code is its position here, so the order is tied to kChdTypeAudio and the length
// to the name search in open_chd. Change all three together.
const ChdTrackType kChdTypes[] = {
    {"MODE1", false, 2048, 0},          {"MODE1_RAW", false, 2352, 16},
    {"MODE2", false, 2336, 8},          {"MODE2_FORM1", false, 2048, 0},
    {"MODE2_FORM2", false, 2324, 0},    {"MODE2_FORM_MIX", false, 2336, 8},
    {"MODE2_RAW", false, 2352, 24},     {"AUDIO", true, 2352, 24},
};
constexpr uint32_t kChdTypeAudio = 7;

// Assembled byte by byte, so neither the host's byte order nor the alignment of p matters.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24); }


} // namespace

// A run of consecutive LBAs with one kind of backing. A track gives up to three: a silent pregap,
// its stored frames and a silent postgap. first_frame counts CHD frames, which drift away from
// LBAs because silent runs take no frames and tracks are padded; it has no meaning when has_data
// is 0.
struct DiscChdTrack {
    uint32_t first_lba;
    uint32_t frame_count;
    uint64_t first_frame;
    uint32_t type;
    uint8_t has_data; // 0: a silent pregap the CHD does not store
};

// An open CHD with its LBA map and a single cached hunk. Sequential reads mostly stay in one hunk,
// so the cache saves reading it again for each sector.
struct DiscChd {
    ChdFile file;
    uint32_t hunk_bytes = 0;
    uint32_t frames_per_hunk = 0;
    // Number of the hunk held in the buffer, or -1 when its contents must not be used.
    int32_t cached_hunk = -1;
    uint32_t leadout = 0;
    std::vector<uint8_t> hunk;
    std::vector<DiscChdTrack> map;

    const DiscChdTrack* find(uint32_t lba) const {
        for (const DiscChdTrack& t : map)
            if (lba >= t.first_lba && lba - t.first_lba < t.frame_count) return &t;
        return nullptr;
    }

    // The stored 2352 bytes of the frame at lba, audio turned little-endian.
    bool read_frame(uint32_t lba, uint8_t* dest, uint32_t* type) {
        const DiscChdTrack* t = find(lba);
        if (!t) return false;
        if (type) *type = t->type;
        if (!t->has_data) {
            std::memset(dest, 0, kRawBytes);
            return true;
        }
        // With 8 frames per hunk, frame 21 lies in hunk 2 at offset 5 * 2448 = 12240.
        uint64_t frame = t->first_frame + (lba - t->first_lba);
        uint64_t hunk_no = frame / frames_per_hunk;
        // cached_hunk is signed so that -1 can mean empty; larger hunk numbers would not fit it.
        if (hunk_no > 0x7FFFFFFFu) return false;
        uint64_t offset = (frame % frames_per_hunk) * kChdFrameBytes;
        if (offset + kRawBytes > hunk.size()) return false;
        if (int32_t(hunk_no) != cached_hunk) {
            if (file.read_hunk(uint32_t(hunk_no), hunk.data()) != ChdError::None) {
                // A failed read may have overwritten part of the buffer, so the hunk cached before
                // it can no longer be used either.
                cached_hunk = -1;
                return false;
            }
            cached_hunk = int32_t(hunk_no);
        }
        const uint8_t* src = hunk.data() + offset;
        if (t->type == kChdTypeAudio) {
            for (uint32_t i = 0; i < kRawBytes; i += 2) {
                dest[i] = src[i + 1];
                dest[i + 1] = src[i];
            }
        } else {
            // Copies 2352 bytes for cooked tracks too. Their data sits at the front, and
            // read_sector picks it out with user_offset.
            std::memcpy(dest, src, kRawBytes);
        }
        return true;
    }
};

DiscImage::DiscImage() = default;
DiscImage::~DiscImage() { close(); }

// Sets error_ after close, which leaves that field alone, so the text outlives the cleanup. The
// argument must not refer to anything close destroys.
bool DiscImage::fail(const std::string& why) {
    close();
    error_ = why;
    return false;
}

// Returns the object to its unopened state and may be called repeatedly. error_ is kept so that
// last_error still works after a failed open.
void DiscImage::close() {
    chd_.reset();
    for (DiscTrackFile& f : files_)
        if (f.stream) std::fclose(f.stream);
    files_.clear();
    tracks_.clear();
    segments_.clear();
    total_sectors_ = 0;
    root_lba_ = 0;
    root_size_ = 0;
    data_path_.clear();
    volume_id_.clear();
    open_ = false;
}

bool DiscImage::open(const std::string& path) {
    close();
    error_.clear();
    std::error_code ec;
    if (path.empty() || !fs::exists(path, ec)) return fail("no such file: " + path);
    if (fs::is_directory(path, ec)) return fail("a folder, not a disc image: " + path);
    if (!platform_is_regular_file(path)) {
        struct stat st {};
        // Names the kind of object, such as a pipe or device, in the error. If stat fails, the
        // open below is left to report the problem.
        if (::stat(path.c_str(), &st) == 0)
            return fail(platform_file_kind_noun(st.st_mode) + ", not a disc image: " + path);
    }
    bool ok;
    if (disc_path_has_suffix(path, ".chd"))
        ok = open_chd(path);
    else if (disc_path_has_suffix(path, ".cue"))
        ok = open_files(path, true);
    else
        ok = open_files(path, false);
    if (!ok) return false;
    // Must come before read_volume_id, because read_sector refuses to work while open_ is false.
    open_ = true;
    // A disc without a readable ISO 9660 volume still mounts; it just has no volume name or root
    // directory.
    if (!read_volume_id()) {
        volume_id_.clear();
        root_lba_ = 0;
        root_size_ = 0;
    }
    return true;
}

// Builds the LBA map and track list from the CHD's track metadata. Two cursors run side by side:
// lba counts disc addresses, frame counts stored CHD frames. Everything is gathered in locals and
// moved into the members only at the end.
bool DiscImage::open_chd(const std::string& path) {
    auto chd = std::make_unique<DiscChd>();
    if (chd->file.open(path) != ChdError::None) return fail(chd->file.last_error());
    const ChdHeader& h = chd->file.header();
    if (h.hunk_bytes == 0 || h.hunk_bytes % kChdFrameBytes != 0)
        return fail(path + ": CHD hunk size is not a whole number of CD frames");
    chd->hunk_bytes = h.hunk_bytes;
    chd->frames_per_hunk = h.hunk_bytes / kChdFrameBytes;
    chd->hunk.assign(h.hunk_bytes, 0);
    chd->cached_hunk = -1;

    // Metadata tags are four characters packed with the first in the highest byte.
    const uint32_t kCht2 = (uint32_t('C') << 24) | (uint32_t('H') << 16) | (uint32_t('T') << 8) | '2';
    const uint32_t kChtr = (uint32_t('C') << 24) | (uint32_t('H') << 16) | (uint32_t('T') << 8) | 'R';
    uint64_t lba = 0;    // running LBA cursor
    uint64_t frame = 0;  // running CHD frame index
    std::vector<DiscTrack> tracks;
    // A CD has at most 99 tracks.
    for (uint32_t i = 0; i < 99; ++i) {
        char text[256];
        std::memset(text, 0, sizeof text);
        int number = 0, frames = 0, pregap = 0, postgap = 0;
        char type[64] = {}, subtype[64] = {}, pgtype[64] = {}, pgsub[64] = {};
        bool have_v2 = false;
        // Asking for 255 bytes of a zeroed 256-byte buffer keeps the text terminated for sscanf.
        if (chd->file.get_metadata(kCht2, i, text, 255, nullptr) == ChdError::None) {
            if (std::sscanf(text, "TRACK:%d TYPE:%63s SUBTYPE:%63s FRAMES:%d PREGAP:%d PGTYPE:%63s PGSUB:%63s POSTGAP:%d",
                            &number, type, subtype, &frames, &pregap, pgtype, pgsub, &postgap) != 8)
                return fail(path + ": CHD track metadata " + std::to_string(i + 1) + " is unreadable");
            have_v2 = true;
        } else {
            std::memset(text, 0, sizeof text);
            ChdError e = chd->file.get_metadata(kChtr, i, text, 255, nullptr);
            // The list ends at the first index that has neither kind of entry; any other error
            // fails the open instead of cutting the disc short.
            if (e == ChdError::MetadataNotFound) break;
            if (e != ChdError::None) return fail(chd->file.last_error());
            if (std::sscanf(text, "TRACK:%d TYPE:%63s SUBTYPE:%63s FRAMES:%d", &number, type, subtype, &frames) != 4)
                return fail(path + ": CHD track metadata " + std::to_string(i + 1) + " is unreadable");
        }
        // Numbers must run 1, 2, 3 and so on, with no gap or repeat.
        if (number != int(tracks.size()) + 1) return fail(path + ": CHD track numbers are out of sequence");
        if (frames <= 0) return fail(path + ": CHD track " + std::to_string(number) + " has no frames");
        if (pregap < 0) return fail(path + ": CHD track " + std::to_string(number) + " has a negative pregap");
        uint32_t type_code = 0xFFFFFFFFu;
        for (uint32_t k = 0; k < 8; ++k)
            if (std::strcmp(type, kChdTypes[k].name) == 0) type_code = k;
        if (type_code == 0xFFFFFFFFu) return fail(path + ": CHD track type '" + type + "' is not supported");

        DiscTrack t;
        t.number = uint32_t(number);
        t.audio = kChdTypes[type_code].audio ? 1 : 0;
        // 64-bit copies, so the sums below cannot wrap before they are compared with the 32-bit
        // limit.
        uint64_t f = uint64_t(frames), p = uint64_t(pregap);
        if (lba + p + f > 0xFFFFFFFFu) return fail(path + ": CHD tracks run past the largest disc address");
        // A PGTYPE starting with V marks a pregap already counted in FRAMES. At lba 1000 with 500
        // frames and a pregap of 150, the pregap starts at 1000, the track at 1150 and the next
        // track at 1500. The min keeps an overlong pregap inside the track.
        if (p > 0 && have_v2 && (pgtype[0] == 'V' || pgtype[0] == 'v')) {
            // The pregap is stored inside the track's frames.
            chd->map.push_back({uint32_t(lba), uint32_t(f), frame, type_code, 1});
            t.pregap_start = uint32_t(lba);
            t.start = uint32_t(lba + std::min(f, p));
            lba += f;
        } else if (p > 0) {
            // Here the pregap is not in the file, so it gets a silent run of its own. The same
            // numbers give a track start of 1150 but a next track at 1650, while frame advances by
            // only 500.
            chd->map.push_back({uint32_t(lba), uint32_t(p), 0, type_code, 0});
            chd->map.push_back({uint32_t(lba + p), uint32_t(f), frame, type_code, 1});
            t.pregap_start = uint32_t(lba);
            t.start = uint32_t(lba + p);
            lba += p + f;
        } else {
            chd->map.push_back({uint32_t(lba), uint32_t(f), frame, type_code, 1});
            t.pregap_start = t.start = uint32_t(lba);
            lba += f;
        }
        // A postgap is not stored either; it reads as silence after the
        // track, as the cue sheet the CHD was made from lays it out.
        if (postgap < 0) return fail(path + ": CHD track " + std::to_string(number) + " has a negative postgap");
        if (postgap > 0) {
            chd->map.push_back({uint32_t(lba), uint32_t(postgap), 0, type_code, 0});
            lba += uint64_t(postgap);
        }
        // A 32-bit LBA must not wrap.
        if (lba > 0xFFFFFFFFu) return fail(path + ": CHD tracks run past the largest disc address");
        tracks.push_back(t);
        // Rounds up to the next multiple of 4: a first track of 601 frames puts the second at
        // frame 604. The padding takes no disc addresses, so lba is not rounded.
        frame = (frame + f + 3) & ~uint64_t(3);
    }
    if (tracks.empty()) return fail(path + ": CHD holds no CD track metadata");
    chd->leadout = uint32_t(lba);
    chd_ = std::move(chd);
    tracks_ = std::move(tracks);
    data_path_ = path;
    return true;
}

// Decides whether a file holds 2352-byte or 2048-byte sectors. False means the layout is
// unsupported: 2336-byte sectors, or -1 from declared_size_for_file when tracks disagree. A
// declared 2352 or 2048 is believed without reading the file.
bool disc_detect_raw_sectors(std::FILE* stream, uint64_t size, int declared, bool* raw) {
    if (declared == 2336 || declared == -1) return false;
    if (declared == 0) {
        if (!stream || !raw) return false;
        uint8_t head[12];
        std::clearerr(stream);
        size_t got = 0;
        if (fseeko(stream, 0, SEEK_SET) == 0) got = std::fread(head, 1, sizeof head, stream);
        std::clearerr(stream);
        // The sync pattern decides when 12 bytes could be read; otherwise a size that divides
        // evenly by 2352 is taken as raw.
        if (got == sizeof head)
            *raw = std::memcmp(head, kSyncPattern, sizeof head) == 0;
        else
            *raw = size % kRawBytes == 0;
        return true;
    }
    if (raw) *raw = declared == 2352;
    return true;
}

namespace {
// First non-zero declared size among the cue tracks of one file; -1 when two
// of them disagree.
int declared_size_for_file(const CueSheet& sheet, uint64_t file_index) {
    // Tracks whose mode says nothing are skipped. Sizes 0, 2352 and 2352 give 2352, while 2048 and
    // 2352 give -1.
    int declared = 0;
    for (const CueTrack& t : sheet.tracks) {
        if (t.file_index != file_index || t.declared_sector_size == 0) continue;
        if (declared == 0)
            declared = int(t.declared_sector_size);
        else if (declared != int(t.declared_sector_size))
            return -1;
    }
    return declared;
}

// Gives 0 both for an empty file and on failure, and callers refuse either. The stream is left at
// its end, so readers must seek first.
uint64_t file_size_of(std::FILE* f) {
    if (fseeko(f, 0, SEEK_END) != 0) return 0;
    off_t n = ftello(f);
    std::clearerr(f);
    return n > 0 ? uint64_t(n) : 0;
}
} // namespace

// Answers from the first FILE of a cue sheet alone, without mounting anything. Files after it are
// not opened.
bool disc_probe_raw_sectors(const std::string& path, bool* raw) {
    if (!raw) return false;
    std::string data_file = path;
    int declared = 0;
    if (disc_path_has_suffix(path, ".cue")) {
        CueSheet sheet = cue_parse(path);
        if (!sheet.opened || sheet.files.empty()) return false;
        data_file = sheet.files[0].resolved_path.string();
        declared = declared_size_for_file(sheet, 0);
    }
    std::FILE* f = platform_fopen_regular(data_file, nullptr);
    if (!f) return false;
    uint64_t size = file_size_of(f);
    bool ok = size >= 1 && disc_detect_raw_sectors(f, size, declared, raw);
    std::fclose(f);
    return ok;
}

// Works in two passes: the first opens and measures each file, the second lays all of them end to
// end as segments and places the tracks. A plain image goes the same way with one path and an
// empty sheet.
bool DiscImage::open_files(const std::string& path, bool cue) {
    CueSheet sheet;
    std::vector<std::string> paths;
    if (cue) {
        sheet = cue_parse(path);
        if (!sheet.opened) return fail("cannot read cue sheet " + path);
        if (sheet.files.empty()) return fail(path + ": cue sheet names no FILE");
        if (sheet.has_non_binary_file()) return fail(path + ": cue sheet names a file that is not BINARY");
        for (const CueFile& f : sheet.files) paths.push_back(f.resolved_path.string());
    } else {
        paths.push_back(path);
    }

    for (size_t i = 0; i < paths.size(); ++i) {
        DiscTrackFile tf;
        tf.path = paths[i];
        std::string why;
        tf.stream = platform_fopen_regular(tf.path, &why);
        if (!tf.stream) {
            // An errno of 0 is taken to mean the path was refused for what it is, with the reason
            // in why, and not that a system call failed.
            if (errno == 0) return fail("track file " + tf.path + " " + why + ", not a disc image");
            return fail("cannot open track file " + tf.path);
        }
        // Stored before the checks that follow, so that fail can close the stream through files_.
        files_.push_back(tf);
        DiscTrackFile& f = files_.back();
        uint64_t size = file_size_of(f.stream);
        if (size < 1) return fail("track file is empty: " + f.path);
        int declared = cue ? declared_size_for_file(sheet, i) : 0;
        bool raw = false;
        if (!disc_detect_raw_sectors(f.stream, size, declared, &raw))
            return fail(f.path + ": sector size not supported (2336-byte or mixed sizes in one file)");
        f.raw = raw;
        // A partial sector at the end is dropped: 5000 bytes of 2048-byte sectors count as 2.
        uint64_t count = size / (raw ? kRawBytes : kUserBytes);
        if (count > 0xFFFFFFFFu) return fail(f.path + ": file too large for a disc");
        f.sector_count = uint32_t(count);
    }

    // Lay out segments and tracks with a 64-bit cursor; a layout past the
    // largest 32-bit LBA is refused rather than wrapped.
    uint64_t L = 0;
    // Appends a run at the cursor and moves L past it; file -1 means silence. The narrowing casts
    // may truncate once L is too large, but the checks on L after each track and file then discard
    // the whole layout.
    auto add_segment = [&](uint64_t count, int32_t file, uint64_t file_sector) {
        if (count == 0) return;
        segments_.push_back({uint32_t(L), uint32_t(count), file, uint32_t(file_sector)});
        L += count;
    };
    for (size_t i = 0; i < files_.size(); ++i) {
        const uint64_t S = files_[i].sector_count;
        files_[i].first_lba = uint32_t(L);
        // Number of this file's sectors already placed in segments.
        uint64_t t = 0;
        std::vector<const CueTrack*> file_tracks;
        for (const CueTrack& ct : sheet.tracks)
            if (ct.file_index == i) file_tracks.push_back(&ct);
        for (size_t k = 0; k < file_tracks.size(); ++k) {
            const CueTrack& ct = *file_tracks[k];
            // The layout below clamps such a track to the file's end; say so,
            // the sheet or the file is damaged.
            if (ct.index01 >= S || (ct.has_index00 && ct.index00 >= S)) {
                const bool i01 = ct.index01 >= S;
                const uint32_t at = i01 ? ct.index01 : ct.index00;
                std::fprintf(stderr,
                             "tarnwheel: cue sheet %s: track %u INDEX %s %02u:%02u:%02u lies past the end of %s "
                             "(%llu sectors)\n",
                             path.c_str(), ct.number, i01 ? "01" : "00", at / 4500, at / 75 % 60,
                             at % 75, files_[i].path.c_str(), static_cast<unsigned long long>(S));
            }
            uint64_t b = ct.has_index00 ? ct.index00 : ct.index01;
            // m is where the track begins in the file, at INDEX 00 if it has one. The clamp keeps
            // it from going back over sectors already placed or past the file's end.
            uint64_t m = std::min(S, std::max(t, b));
            // The sectors before m belong to the previous track, or lead the file, and go out
            // first so that L stands at this track's beginning.
            if (m > t) add_segment(m - t, int32_t(i), t);
            DiscTrack dt;
            dt.number = ct.number;
            dt.audio = ct.audio;
            dt.pregap_start = uint32_t(L);
            // PREGAP silence goes in ahead of the track's own sectors and pushes its start back.
            // With INDEX 01 at 1000, no INDEX 00 and a pregap of 150 in the first file,
            // pregap_start is 1000 and start is 1150.
            if (ct.pregap > 0) add_segment(uint64_t(ct.pregap), -1, 0);
            // Any INDEX 00 to 01 stretch stored in the file is added here. With index00 = 1000 and
            // index01 = 1150, a track whose pregap starts at 1000 starts at 1150.
            uint64_t start = ct.index01 >= m ? L + (ct.index01 - m) : L;
            if (L > 0xFFFFFFFFu || start > 0xFFFFFFFFu) return fail(path + ": tracks run past the largest disc address");
            dt.start = uint32_t(start);
            tracks_.push_back(dt);
            // The silence must follow the track's own sectors, so these are placed now, up to the
            // next track's beginning or the file's end, instead of waiting for the next round.
            if (ct.postgap > 0) {
                uint64_t e = S;
                if (k + 1 < file_tracks.size()) {
                    const CueTrack& nt = *file_tracks[k + 1];
                    uint64_t nb = nt.has_index00 ? nt.index00 : nt.index01;
                    e = std::min(S, std::max(m, nb));
                }
                if (m < e) add_segment(e - m, int32_t(i), m);
                add_segment(uint64_t(ct.postgap), -1, 0);
                t = e;
            } else {
                // Leaves this track's sectors unplaced; the next track or the end of the file
                // places them.
                t = m;
            }
            if (L > 0xFFFFFFFFu) return fail(path + ": tracks run past the largest disc address");
        }
        // Places the last track's sectors, or the whole file when no track refers to it.
        if (t < S) add_segment(S - t, int32_t(i), t);
        if (L > 0xFFFFFFFFu) return fail(path + ": tracks run past the largest disc address");
    }
    total_sectors_ = uint32_t(L);
    // A plain image, or a sheet that gave no tracks, is presented as one data track at LBA 0.
    if (tracks_.empty()) tracks_.push_back(DiscTrack{1, 0, 0, 0});
    data_path_ = files_.front().path;
    return true;
}

// Segments are laid end to end from LBA 0, so null means lba is at or past the lead-out.
const DiscSegment* DiscImage::find_segment(uint32_t lba) const {
    for (const DiscSegment& s : segments_)
        if (lba >= s.first_lba && lba - s.first_lba < s.count) return &s;
    return nullptr;
}

bool DiscImage::read_sector(uint32_t lba, uint8_t* dest) {
    if (!dest || !open_) return false;
    if (chd_) {
        uint8_t frame[kRawBytes];
        uint32_t type = 0;
        if (!chd_->read_frame(lba, frame, &type)) return false;
        // Skips whatever precedes the user data in this track type: 16 bytes for MODE1_RAW, 8 for
        // MODE2, none for cooked data. Silent gaps arrive here as zeros.
        std::memcpy(dest, frame + kChdTypes[type].user_offset, kUserBytes);
        return true;
    }
    const DiscSegment* s = find_segment(lba);
    if (!s) return false;
    if (s->file_index < 0) {
        std::memset(dest, 0, kUserBytes);
        return true;
    }
    DiscTrackFile& f = files_[size_t(s->file_index)];
    uint64_t sector = uint64_t(lba - s->first_lba) + s->file_sector;
    // The 24 bytes are sync, header and mode 2 subheader. Sector 16 is at 16 * 2352 + 24 = 37656
    // in a raw file and at 32768 in a 2048-byte one.
    uint64_t pos = f.raw ? sector * kRawBytes + 24 : sector * kUserBytes;
    // The stream is shared by all reads of this file, so flags left by an earlier failure are
    // cleared first.
    std::clearerr(f.stream);
    if (fseeko(f.stream, off_t(pos), SEEK_SET) != 0) {
        std::clearerr(f.stream);
        return false;
    }
    size_t got = std::fread(dest, 1, kUserBytes, f.stream);
    std::clearerr(f.stream);
    // A short read fails, although dest may already be partly overwritten.
    return got == kUserBytes;
}

bool DiscImage::read_raw_sector(uint32_t lba, uint8_t* dest) {
    if (!dest || !open_) return false;
    if (chd_) {
        const DiscChdTrack* t = chd_->find(lba);
        if (!t) return false;
        // Tested before the stored size, so a silent gap reads as zeros even when its track has no
        // raw form.
        if (!t->has_data) {
            std::memset(dest, 0, kRawBytes);
            return true;
        }
        // Cooked tracks keep no sync, header or parity: no raw form.
        if (kChdTypes[t->type].stored_bytes != kRawBytes) return false;
        return chd_->read_frame(lba, dest, nullptr);
    }
    const DiscSegment* s = find_segment(lba);
    if (!s) return false;
    if (s->file_index < 0) {
        std::memset(dest, 0, kRawBytes);
        return true;
    }
    DiscTrackFile& f = files_[size_t(s->file_index)];
    // A file of 2048-byte sectors has no sync or header to return.
    if (!f.raw) return false;
    uint64_t pos = (uint64_t(lba - s->first_lba) + s->file_sector) * kRawBytes;
    std::clearerr(f.stream);
    if (fseeko(f.stream, off_t(pos), SEEK_SET) != 0) {
        std::clearerr(f.stream);
        return false;
    }
    size_t got = std::fread(dest, 1, kRawBytes, f.stream);
    std::clearerr(f.stream);
    return got == kRawBytes;
}

int DiscImage::track_count() const { return open_ ? int(tracks_.size()) : 0; }

uint32_t DiscImage::track_start(int n) const {
    // Searched by number and not by position, since a cue sheet's numbering need not begin at 1.
    // Widening to 64 bits keeps a negative n from matching a large number. An unknown track gives
    // 0, the same as a track at LBA 0.
    for (const DiscTrack& t : tracks_)
        if (int64_t(t.number) == n) return t.start;
    return 0;
}

uint32_t DiscImage::track_pregap_start(int n) const {
    for (const DiscTrack& t : tracks_)
        if (int64_t(t.number) == n) return t.pregap_start;
    return 0;
}

bool DiscImage::track_is_audio(int n) const {
    for (const DiscTrack& t : tracks_)
        if (int64_t(t.number) == n) return t.audio != 0;
    return false;
}

uint32_t DiscImage::leadout_lba() const {
    if (!open_) return 0;
    // open_chd does not set total_sectors_, so a CHD answers from its own lead-out, which includes
    // silent gaps.
    return chd_ ? chd_->leadout : total_sectors_;
}

bool DiscImage::read_volume_id() {
    uint8_t pvd[kUserBytes];
    // ISO 9660 puts its first volume descriptor in sector 16; type 1 with the text CD001 marks the
    // primary one.
    if (!read_sector(16, pvd)) return false;
    if (pvd[0] != 1 || std::memcmp(pvd + 1, "CD001", 5) != 0) return false;
    volume_id_.clear();
    // The 32-byte volume identifier is padded with spaces. Spaces inside the name go too, so "MY
    // DISC" becomes "MYDISC".
    for (int i = 40; i < 72; ++i)
        if (pvd[i] != 0x20 && pvd[i] != 0) volume_id_.push_back(char(pvd[i]));
    // The root directory record starts at byte 156, with its extent at +2 and its length at +10.
    // Both are stored in both byte orders, little-endian first.
    root_lba_ = le32(pvd + 158);
    root_size_ = le32(pvd + 166);
    return true;
}

