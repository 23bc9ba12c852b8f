// Cue sheet reader. Lines are matched in an upper-cased copy; file names and
// type words are taken from the line as written so names keep their case.
// Times are mm:ss:ff with 75 frames per second.
#include "cdrom/cue_sheet.h"

#include <sstream>

#include "platform/regular_file.h"

#include <cstdio>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kCueSheetMaxBytes = 16u << 20;

char upper_ascii(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }

std::string upper_copy(const std::string& s) {
    std::string u = s;
    for (char& c : u) c = upper_ascii(c);
    return u;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

bool equals_nocase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (upper_ascii(a[i]) != upper_ascii(b[i])) return false;
    return true;
}

// Next whitespace-delimited word at or after pos; pos moves past it.
std::string next_word(const std::string& s, size_t& pos) {
    while (pos < s.size() && is_space(s[pos])) ++pos;
    size_t start = pos;
    while (pos < s.size() && !is_space(s[pos])) ++pos;
    return s.substr(start, pos - start);
}

// Converts mm:ss:ff to frames. A time with a negative field, seconds of 60 or
// more, frames of 75 or more, or more minutes than a 32-bit frame count holds
// is refused (the caller ignores the line) so the layout cursor cannot wrap.
// Fields are read 64 bits wide: as int, 4294967296:00:00 would read as 0.
bool msf_to_frames(long long mm, long long ss, long long ff, uint32_t& out) {
    if (mm < 0 || ss < 0 || ff < 0 || ss >= 60 || ff >= 75 || mm > 0x7FFFFFFF / 4500) return false;
    uint64_t frames = uint64_t(mm) * 4500u + uint64_t(ss) * 75u + uint64_t(ff);
    if (frames > 0x7FFFFFFFu) return false;
    out = uint32_t(frames);
    return true;
}

void report_bad_time(const fs::path& sheet, int line_no, const std::string& line) {
    std::fprintf(stderr, "tarnwheel: cue sheet %s line %d: time out of range, line ignored: %s\n",
                 sheet.string().c_str(), line_no, line.c_str());
}

// A disc holds tracks 1..99, each once.
void report_bad_track(const fs::path& sheet, int line_no, const char* why, const std::string& line) {
    std::fprintf(stderr, "tarnwheel: cue sheet %s line %d: %s, track ignored: %s\n", sheet.string().c_str(),
                 line_no, why, line.c_str());
}

} // namespace

bool CueSheet::is_complete() const {
    if (!opened || files.empty()) return false;
    for (const CueFile& f : files)
        if (!f.binary || !f.present) return false;
    return true;
}

bool CueSheet::has_non_binary_file() const {
    for (const CueFile& f : files)
        if (!f.binary) return true;
    return false;
}

uint64_t CueSheet::first_data_file_index() const {
    for (const CueTrack& t : tracks)
        if (!t.audio && t.file_index < files.size()) return t.file_index;
    return 0;
}

fs::path cue_resolve_file_path(const fs::path& folder, const std::string& name) {
    std::string n = name;
    for (char& c : n)
        if (c == '\\') c = '/';
    fs::path np(n);
    fs::path candidate = np.is_absolute() ? np : folder / np;
    std::error_code ec;
    if (fs::exists(candidate, ec)) return candidate;
    fs::path parent = candidate.parent_path();
    if (parent.empty()) parent = ".";
    if (fs::is_directory(parent, ec)) {
        std::string want = candidate.filename().string();
        for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
            std::string have = it->path().filename().string();
            if (equals_nocase(have, want)) return candidate.parent_path() / it->path().filename();
        }
    }
    return candidate;
}

bool disc_path_has_suffix(const fs::path& path, const char* ext) {
    if (!ext) return false;
    std::string have = path.extension().string();
    return equals_nocase(have, ext);
}

CueSheet cue_parse(const fs::path& sheet_path) {
    CueSheet sheet;
    // Only a regular file is read (a named pipe would block); a sheet is a
    // few hundred bytes, anything above the cap is no cue sheet.
    std::string text;
    if (!platform_read_regular_file(sheet_path, kCueSheetMaxBytes, &text, nullptr)) return sheet;
    std::istringstream in(text);
    std::error_code ec;
    sheet.opened = true;
    fs::path folder = sheet_path.parent_path();

    // Parser state, reset by every FILE line.
    int current_track = -1;
    int last_indexed = -1;
    uint32_t pending_index00 = 0;
    bool pending_has_index00 = false;
    uint32_t pending_pregap = 0;
    // These persist until the next TRACK line.
    bool track_audio = false;
    uint32_t track_size = 0;

    std::string line;
    int line_no = 0;
    while (std::getline(in, line)) {
        ++line_no;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string up = upper_copy(line);

        // FILE counts only as the first word of a line: TITLE "My File" or
        // REM lines that mention a file must not reset the track state.
        size_t pos = 0;
        std::string first = next_word(up, pos);
        if (first == "FILE") {
            size_t j = pos;
            std::string name;
            bool have_name = false;
            size_t quote = line.find('"', j);
            if (quote != std::string::npos) {
                size_t close = line.find('"', quote + 1);
                if (close != std::string::npos) {
                    name = line.substr(quote + 1, close - quote - 1);
                    have_name = !name.empty();
                    j = close + 1;
                }
            } else {
                name = next_word(line, j);
                have_name = !name.empty();
            }
            if (have_name) {
                std::string type = next_word(line, j);
                CueFile f;
                f.name = name;
                f.binary = type.size() == 6 && equals_nocase(type, "BINARY");
                f.resolved_path = cue_resolve_file_path(folder, name);
                f.present = fs::exists(f.resolved_path, ec) && !fs::is_directory(f.resolved_path, ec);
                sheet.files.push_back(std::move(f));
            }
            current_track = -1;
            last_indexed = -1;
            pending_index00 = 0;
            pending_has_index00 = false;
            pending_pregap = 0;
            continue;
        }

        // Numbers are read 64 bits wide (an int would keep the low bits of
        // TRACK 4294967297 and take it for track 1).
        long long a = 0, b = 0, c = 0, d = 0;
        char mode[32] = {};
        if (std::sscanf(up.c_str(), " TRACK %lld %31s", &a, mode) == 2) {
            current_track = a > 99 ? -1 : a < 0 ? -1 : int(a);
            // A number above 99 or one already given: the line and the
            // INDEX lines after it add no track.
            if (a > 99) {
                report_bad_track(sheet_path, line_no, "track number above 99", line);
                current_track = -1;
            } else if (a > 0) {
                for (const CueTrack& t : sheet.tracks) {
                    if (t.number == uint32_t(a)) {
                        report_bad_track(sheet_path, line_no, "track number given twice", line);
                        current_track = -1;
                        break;
                    }
                }
            }
            std::string m(mode);
            track_audio = m.find("AUDIO") != std::string::npos;
            track_size = 0;
            if (track_audio) {
                track_size = 2352;
            } else {
                size_t slash = m.find('/');
                if (slash != std::string::npos) {
                    int v = std::atoi(m.c_str() + slash + 1);
                    if (v == 2048 || v == 2336 || v == 2352) track_size = uint32_t(v);
                }
            }
            pending_index00 = 0;
            pending_has_index00 = false;
            pending_pregap = 0;
            last_indexed = -1;
            continue;
        }
        if (std::sscanf(up.c_str(), " PREGAP %lld:%lld:%lld", &a, &b, &c) == 3) {
            uint32_t frames = 0;
            if (!msf_to_frames(a, b, c, frames)) {
                report_bad_time(sheet_path, line_no, line);
                continue;
            }
            if (current_track > 0) pending_pregap = frames;
            continue;
        }
        if (std::sscanf(up.c_str(), " POSTGAP %lld:%lld:%lld", &a, &b, &c) == 3) {
            uint32_t frames = 0;
            if (!msf_to_frames(a, b, c, frames)) {
                report_bad_time(sheet_path, line_no, line);
                continue;
            }
            if (last_indexed != -1 && !sheet.tracks.empty() &&
                sheet.tracks.back().number == uint32_t(last_indexed))
                sheet.tracks.back().postgap = int32_t(frames);
            continue;
        }
        if (std::sscanf(up.c_str(), " INDEX %lld %lld:%lld:%lld", &a, &b, &c, &d) == 4) {
            uint32_t frames = 0;
            if (!msf_to_frames(b, c, d, frames)) {
                report_bad_time(sheet_path, line_no, line);
                continue;
            }
            if (current_track <= 0 || sheet.files.empty()) continue;
            if (a == 0) {
                pending_index00 = frames;
                pending_has_index00 = true;
            } else if (a == 1) {
                CueTrack t;
                t.number = uint32_t(current_track);
                t.audio = track_audio ? 1 : 0;
                t.file_index = sheet.files.size() - 1;
                t.index01 = frames;
                t.index00 = pending_index00;
                t.has_index00 = pending_has_index00 ? 1 : 0;
                t.pregap = int32_t(pending_pregap);
                t.postgap = 0;
                t.declared_sector_size = track_size;
                sheet.tracks.push_back(t);
                last_indexed = current_track;
                current_track = -1;
            }
            continue;
        }
    }
    return sheet;
}
