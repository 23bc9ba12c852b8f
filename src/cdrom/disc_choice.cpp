// Disc image choice. A multi-track disc only has its CD audio when mounted
// through its cue sheet, and a cue sheet is useless when its files are
// missing or not raw BINARY; this picks what to mount and says why.
#include "cdrom/disc_choice.h"

#include "cdrom/cue_sheet.h"

#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The order matters: cue_fallback tries these in turn, so a .bin beside the sheet wins over an
// .iso.
const char* const kDataExtensions[] = {".bin", ".img", ".iso", ".car"};

bool is_data_extension(const fs::path& p) {
    for (const char* ext : kDataExtensions)
        if (disc_path_has_suffix(p, ext)) return true;
    return false;
}

// Accepts whatever exists and is not a folder, following symbolic links. The error_code form keeps
// an unreadable path from throwing.
bool is_regular_entry(const fs::path& p) {
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    return !ec && fs::exists(st) && !fs::is_directory(st);
}

fs::path with_extension(const fs::path& p, const char* ext) {
    fs::path r = p;
    r.replace_extension(ext);
    return r;
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Entries of folder in directory order; the walk stops (keeping nothing more)
// at the first error. Returns the first entry accepted by pick.
template <typename Pick>
fs::path first_entry(const fs::path& folder, Pick pick) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return {};
    // Directory order is unspecified, so when several entries match, the one returned can differ
    // between file systems.
    fs::directory_iterator it(folder, ec);
    if (ec) return {};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return {};
        const fs::path p = it->path();
        if (pick(p)) return p;
    }
    return {};
}

fs::path cue_data_file(const CueSheet& sheet, const fs::path& otherwise) {
    const uint64_t i = sheet.first_data_file_index();
    // An index outside the list means there is no data file to name, and the caller's substitute
    // is used.
    return i < sheet.files.size() ? sheet.files[size_t(i)].resolved_path : otherwise;
}

// A data file to mount in place of a sheet that cannot be mounted: one of
// its own BINARY entries, a same-stem data file, or one found in its folder.
fs::path cue_fallback(const fs::path& sheet_path, const CueSheet& sheet) {
    // The file with the first data track is preferred, because it is the one a disc boots from;
    // the loop after it settles for any BINARY entry that is present.
    const uint64_t first = sheet.first_data_file_index();
    if (first < sheet.files.size() && sheet.files[size_t(first)].binary && sheet.files[size_t(first)].present)
        return sheet.files[size_t(first)].resolved_path;
    for (const CueFile& f : sheet.files)
        if (f.binary && f.present) return f.resolved_path;
    for (const char* ext : kDataExtensions) {
        // For disc.cue this tries disc.bin, disc.img, disc.iso and disc.car in the same folder.
        fs::path cand = with_extension(sheet_path, ext);
        if (is_regular_entry(cand)) return cand;
    }
    const fs::path stem = sheet_path.stem();
    // The scan also finds names the exact probes miss on a case-sensitive file system, such as
    // disc.BIN, since the suffix test ignores case.
    return first_entry(sheet_path.parent_path(), [&](const fs::path& p) {
        return p.stem() == stem && is_data_extension(p);
    });
}

} // namespace

fs::path disc_absolute_path(const fs::path& path) {
    if (path.empty() || path.is_absolute()) return path;
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    return ec ? path : abs;
}

std::string disc_path_file_name(const fs::path& path) { return path.filename().string(); }

bool disc_paths_same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    // equivalent needs existing files, hence the check first. If it fails or says no, the lexical
    // comparison still decides, so a/./x.bin matches a/x.bin even when neither exists.
    if (fs::exists(a, ec) && fs::exists(b, ec)) {
        std::error_code eq;
        if (fs::equivalent(a, b, eq) && !eq) return true;
    }
    return a.lexically_normal() == b.lexically_normal();
}

bool cue_is_complete_for(const fs::path& user_path, const fs::path& cue_path) {
    const CueSheet sheet = cue_parse(cue_path);
    if (!sheet.is_complete()) return false;
    for (const CueFile& f : sheet.files)
        if (disc_paths_same_file(user_path, f.resolved_path)) return true;
    return false;
}

DiscImageChoice disc_resolve_image(const fs::path& user_path) {
    DiscImageChoice c;
    // All three paths start out equal, so an early return leaves a choice that mounts the given
    // path itself.
    c.input_path = c.mount_path = c.data_path = disc_absolute_path(user_path);
    const fs::path& in = c.input_path;
    if (in.empty() || disc_path_has_suffix(in, ".chd")) return c;

    if (disc_path_has_suffix(in, ".cue")) {
        const CueSheet sheet = cue_parse(in);
        if (sheet.is_complete()) {
            c.cue_mounted = true;
            c.data_path = cue_data_file(sheet, in);
            return c;
        }
        const std::string name = quoted(disc_path_file_name(in));
        // Reached only for an incomplete sheet. A data file found here is mounted without the
        // sheet, so the track layout is lost and the message says so.
        const fs::path fallback = cue_fallback(in, sheet);
        if (!fallback.empty()) {
            c.mount_path = c.data_path = disc_absolute_path(fallback);
            c.fell_back = true;
            c.message = "The cue sheet " + name + " does not resolve to a usable BINARY payload; falling back to " +
                        quoted(disc_path_file_name(c.mount_path)) +
                        ". CD audio tracks described by the cue will not be available.";
            return c;
        }
        // The order of these tests matters: an unreadable sheet also has an empty file list and
        // would otherwise be reported as naming no FILE.
        if (!sheet.opened) {
            c.message = "The cue sheet " + name + " could not be read.";
        } else if (sheet.has_non_binary_file()) {
            c.message = "The cue sheet " + name +
                        " references a non-BINARY track payload (WAVE/MP3), which has no fixed sector geometry and "
                        "cannot be mounted.";
        } else if (!sheet.files.empty()) {
            std::string list;
            for (const CueFile& f : sheet.files) {
                // Only the missing entries are listed, under the names the sheet uses rather than
                // their resolved paths.
                if (f.present) continue;
                if (!list.empty()) list += ", ";
                list += quoted(f.name);
            }
            c.message = "The cue sheet " + name + " references files that are not next to it: " + list + ".";
        } else {
            c.message = "The cue sheet " + name + " names no FILE.";
        }
        return c;
    }

    if (!is_data_extension(in)) return c;
    const fs::path same_stem = with_extension(in, ".cue");
    fs::path sheet_path;
    // The sheet with the same stem is tried before the folder is scanned, so game.bin prefers
    // game.cue over other sheets that list it.
    if (is_regular_entry(same_stem) && cue_is_complete_for(in, same_stem)) {
        sheet_path = same_stem;
    } else {
        sheet_path = first_entry(in.parent_path(), [&](const fs::path& p) {
            // same_stem has already been turned down, so skipping it avoids parsing it again.
            return disc_path_has_suffix(p, ".cue") && !disc_paths_same_file(p, same_stem) &&
                   cue_is_complete_for(in, p);
        });
    }
    // Without a matching sheet the data file is mounted as given, and no message is set.
    if (sheet_path.empty()) return c;
    const CueSheet sheet = cue_parse(sheet_path);
    c.mount_path = disc_absolute_path(sheet_path);
    // This can differ from the file the player chose: picking the audio file of track 2 still
    // gives the file of the first data track.
    c.data_path = cue_data_file(sheet, in);
    c.cue_mounted = true;
    c.redirected = true;
    // With a single track nothing would have been lost by mounting the data file, so the redirect
    // stays silent.
    if (sheet.tracks.size() > 1)
        c.message = "Mounting " + quoted(disc_path_file_name(c.mount_path)) + " instead of " +
                    quoted(disc_path_file_name(in)) + " so the disc's " + std::to_string(sheet.tracks.size()) +
                    " tracks (including CD audio) are available.";
    return c;
}

fs::path path_disc_mount_path(const fs::path& user_path) { return disc_resolve_image(user_path).mount_path; }
