// mkdisc: builds a bootable single-track MODE2/2352 disc image and cue sheet.
//
//   mkdisc -o disc.bin --cue disc.cue --exe prog.exe [--exe-name NAME.EXE]
//          [--no-system-cnf] [--volume ID] [--audio track.wav ...]
//          [--put DIR/NAME.EXT host-file ...] [--genisoimage PATH] [file ...]
//
// The EXE is stored under its own name in upper case (PSX.EXE with
// --no-system-cnf, the name a console falls back to), next to SYSTEM.CNF
// (BOOT/TCB/EVENT/STACK) and the extra files, in the root directory with
// ISO 9660 level-1 names; --put places a file under a given name, in the root
// or one directory below it. genisoimage makes the 2048-byte-sector image, which
// is then wrapped into raw sectors with sync, header, EDC and ECC. Each
// --audio file (WAVE or raw 16-bit stereo 44.1 kHz) becomes an audio track
// after the data track, with a 2-second pregap.
#include "disc_builder.h"
#include "util/cd_sector.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>
#include "platform/regular_file.h"

// POSIX leaves this declaration to the program. run hands it to the child, which so gets the same
// environment.
extern char **environ;

namespace fs = std::filesystem;

namespace {

int usage()
{
    std::fprintf(stderr, "usage: mkdisc -o disc.bin --cue disc.cue --exe prog.exe [--exe-name NAME.EXE]\n"
                         "              [--no-system-cnf] [--volume ID] [--audio track.wav ...]\n"
                         "              [--put DIR/NAME.EXT host-file ...] [--genisoimage PATH] [file ...]\n");
    return 2;
}

// Removes the staging directory however mkdisc leaves.
struct TempDir {
    // Stays empty until mkdtemp has succeeded, so nothing is removed before there is a directory.
    fs::path path;
    ~TempDir()
    {
        if (!path.empty()) {
            // With an error code a failed removal is ignored; an exception leaving a destructor
            // would end the program.
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    }
};

// Regular files only (a named pipe would block), up to a CD's worth.
bool read_file(const fs::path &p, std::vector<uint8_t> &out)
{
    // The reason is printed here, so a message from the caller comes as a second line.
    std::string why;
    if (!platform_read_regular_file(p, 1ull << 30, &out, &why)) {
        std::fprintf(stderr, "mkdisc: cannot read %s: %s\n", p.c_str(), why.c_str());
        return false;
    }
    return true;
}

// Writes to a sibling of p and renames it onto p, which replaces an existing file in one step.
// Sharing the directory keeps the rename within one file system. When a failure is seen, the
// sibling is removed and the result is false.
bool write_file_atomic(const fs::path &p, const void *data, size_t n)
{
    fs::path tmp = p;
    // Appends to the file name itself, giving disc.bin.tmp; the / operator would add a path
    // component.
    tmp += ".tmp";
    {
        // The enclosing block closes the stream before the rename.
        std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
        o.write(static_cast<const char *>(data), std::streamsize(n));
        if (!o.good()) {
            std::error_code ec;
            fs::remove(tmp, ec);
            return false;
        }
    }
    std::error_code ec;
    fs::rename(tmp, p, ec);
    if (ec) fs::remove(tmp, ec);
    return !ec;
}

// Converts ASCII letters only, whatever the locale. Other bytes pass through and are left to the
// name checks.
std::string upper(std::string s)
{
    for (char &c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

// Runs a program with an argument vector (no shell) and waits for it.
bool run(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    // The pointers refer to the strings in args, which outlive the child's start. posix_spawnp
    // does not write through them, and the list must end with a null pointer.
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    // The error number is the return value, not errno. A name without a slash is looked up in
    // PATH.
    int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
        std::fprintf(stderr, "mkdisc: cannot run %s: %s\n", argv[0], std::strerror(rc));
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        // A signal may interrupt the wait; the child is still running then, so the wait is
        // repeated.
        if (errno != EINTR) return false;
    }
    // WEXITSTATUS means something only after a normal exit, so a child ended by a signal is caught
    // first.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "mkdisc: %s failed\n", argv[0]);
        return false;
    }
    return true;
}

} // namespace

// Works in a fixed order: read the options, check the inputs and disc names, stage the files, run
// genisoimage, fix the dates, wrap the sectors, append the audio, write the outputs. The output
// files are touched only in the last step, so an earlier failure leaves older ones alone. Returns
// 2 for bad usage and 1 for other failures it reports.
int main(int argc, char **argv)
{
    std::string out_bin, out_cue, exe, exe_name, volume = "TARNWHEEL", genisoimage = "genisoimage";
    bool system_cnf = true;
    std::vector<std::string> files, audio_files;
    std::vector<std::pair<std::string, std::string>> placed; // --put disc path, host file
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // An option that comes last without its value matches no branch and ends in usage. A value
        // is taken as it stands, even when it starts with a dash.
        bool has_value = i + 1 < argc;
        if (a == "-o" && has_value) out_bin = argv[++i];
        else if (a == "--cue" && has_value) out_cue = argv[++i];
        else if (a == "--exe" && has_value) exe = argv[++i];
        else if (a == "--exe-name" && has_value) exe_name = argv[++i];
        else if (a == "--volume" && has_value) volume = argv[++i];
        else if (a == "--genisoimage" && has_value) genisoimage = argv[++i];
        else if (a == "--audio" && has_value) audio_files.push_back(argv[++i]);
        else if (a == "--put" && i + 2 < argc) {
            placed.emplace_back(argv[i + 1], argv[i + 2]);
            i += 2;
        }
        else if (a == "--no-system-cnf") system_cnf = false;
        else if (a == "--") {
            // Everything after "--" is a file, even with a leading dash. The inner loop uses up
            // the arguments, which ends the outer one too.
            for (i++; i < argc; i++) files.push_back(argv[i]);
        } else if (!a.empty() && a[0] != '-') files.push_back(a);
        else return usage();
    }
    if (out_bin.empty() || out_cue.empty() || exe.empty()) return usage();

    if (exe_name.empty()) exe_name = system_cnf ? upper(fs::path(exe).filename().string()) : "PSX.EXE";
    exe_name = upper(exe_name);
    volume = upper(volume);
    // The volume field on the disc holds 32 characters. The allowed set has no dash, so
    // genisoimage cannot take the value for an option.
    if (volume.empty() || volume.size() > 32 ||
        !std::all_of(volume.begin(), volume.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        })) {
        std::fprintf(stderr, "mkdisc: volume id must be 1-32 of A-Z 0-9 _\n");
        return 1;
    }

    {
        // A boot disc with something else under the EXE name cannot start.
        std::vector<uint8_t> bytes;
        if (!read_file(exe, bytes) || bytes.size() < 8 || std::memcmp(bytes.data(), "PS-X EXE", 8) != 0) {
            std::fprintf(stderr, "mkdisc: %s is not a PS-X EXE\n", exe.c_str());
            return 1;
        }
    }

    // Tracks are decoded in full here, so a bad one is refused before any staging.
    std::vector<std::vector<uint8_t>> audio;
    for (const std::string &path : audio_files) {
        std::vector<uint8_t> bytes, pcm;
        if (!read_file(path, bytes)) {
            std::fprintf(stderr, "mkdisc: cannot read %s\n", path.c_str());
            return 1;
        }
        std::string err = mkdisc::load_audio(bytes, pcm);
        if (!err.empty()) {
            std::fprintf(stderr, "mkdisc: %s: %s\n", path.c_str(), err.c_str());
            return 1;
        }
        audio.push_back(std::move(pcm));
    }
    // The data track is number 1, which leaves 98 of the 99 for audio.
    if (audio.size() > 98) {
        std::fprintf(stderr, "mkdisc: a disc holds at most 99 tracks\n");
        return 1;
    }

    // Disc name -> host file, checked before anything is written.
    std::vector<std::pair<std::string, fs::path>> entries;
    // Holds full disc paths in upper case, so A.BIN and DATA/A.BIN may both exist, while a.bin and
    // A.BIN collide.
    std::set<std::string> names;
    auto add = [&](const std::string &name, const fs::path &src) {
        if (!mkdisc::valid_iso_name(name)) {
            std::fprintf(stderr, "mkdisc: '%s' is not an 8.3 disc name (A-Z 0-9 _)\n", name.c_str());
            return false;
        }
        if (!names.insert(name).second) {
            std::fprintf(stderr, "mkdisc: two files named %s\n", name.c_str());
            return false;
        }
        entries.emplace_back(name, src);
        return true;
    };
    // Reserved first, so a user's file of that name is refused instead of being overwritten below.
    // With --no-system-cnf the name is free for the user's own file.
    if (system_cnf) names.insert("SYSTEM.CNF");
    if (!add(exe_name, exe)) return 1;
    for (const std::string &f : files)
        if (!add(upper(fs::path(f).filename().string()), f)) return 1;
    std::set<std::string> dirs;
    for (const auto &[disc_path, src] : placed) {
        std::string p = upper(disc_path);
        size_t slash = p.find('/');
        if (slash != std::string::npos) {
            std::string dir = p.substr(0, slash);
            // DATA/MAP.BIN splits into DATA and MAP.BIN. A leading slash gives an empty directory
            // name, which is refused, and so is a second slash.
            if (!mkdisc::valid_iso_dir_name(dir) || p.find('/', slash + 1) != std::string::npos) {
                std::fprintf(stderr, "mkdisc: '%s' must be NAME.EXT or DIR/NAME.EXT (8.3, A-Z 0-9 _)\n",
                             disc_path.c_str());
                return 1;
            }
            dirs.insert(dir);
            if (!mkdisc::valid_iso_name(p.substr(slash + 1))) {
                std::fprintf(stderr, "mkdisc: '%s' is not an 8.3 disc name (A-Z 0-9 _)\n", disc_path.c_str());
                return 1;
            }
            if (!names.insert(p).second) {
                std::fprintf(stderr, "mkdisc: two files named %s\n", p.c_str());
                return 1;
            }
            entries.emplace_back(p, src);
        } else if (!add(p, src)) {
            return 1;
        }
    }
    // A directory and a file without extension can share a name, say DATA/X.BIN and a file DATA.
    // This waits until all --put pairs are read, because they come in any order.
    for (const std::string &d : dirs) {
        if (names.count(d)) {
            std::fprintf(stderr, "mkdisc: %s is both a file and a directory\n", d.c_str());
            return 1;
        }
    }

    // Lives until main returns, so each return below removes the staged files.
    TempDir stage;
    {
        std::string tmpl = (fs::temp_directory_path() / "mkdisc.XXXXXX").string();
        // mkdtemp replaces the X characters in place, so the path may be taken from tmpl only
        // afterwards.
        if (!mkdtemp(tmpl.data())) {
            std::fprintf(stderr, "mkdisc: cannot create a staging directory\n");
            return 1;
        }
        stage.path = tmpl;
    }
    // A level of its own keeps disc.iso out of the tree that genisoimage reads.
    fs::path root = stage.path / "root";
    std::error_code ec;
    fs::create_directory(root, ec);
    // ec is not looked at here. Each of these directories receives at least one file, so one that
    // could not be made stops the copy into it.
    for (const std::string &d : dirs) fs::create_directory(root / d, ec);
    for (const auto &[name, src] : entries) {
        if (!fs::is_regular_file(src, ec)) {
            std::fprintf(stderr, "mkdisc: %s is not a readable file\n", src.c_str());
            return 1;
        }
        fs::copy_file(src, root / name, ec);
        if (ec) {
            std::fprintf(stderr, "mkdisc: cannot copy %s: %s\n", src.c_str(), ec.message().c_str());
            return 1;
        }
    }
    if (system_cnf) {
        std::string cnf = mkdisc::system_cnf_text(exe_name);
        if (!write_file_atomic(root / "SYSTEM.CNF", cnf.data(), cnf.size())) {
            std::fprintf(stderr, "mkdisc: cannot write SYSTEM.CNF\n");
            return 1;
        }
    }

    fs::path iso_path = stage.path / "disc.iso";
    if (!run({genisoimage, "-quiet", "-input-charset", "iso8859-1", "-sysid", "PLAYSTATION", "-V", volume,
              "-o", iso_path.string(), root.string()}))
        return 1;

    std::vector<uint8_t> iso;
    if (!read_file(iso_path, iso) || iso.empty() || iso.size() % 2048) {
        std::fprintf(stderr, "mkdisc: genisoimage gave no usable image\n");
        return 1;
    }
    // Has to precede wrap_iso, which computes EDC and ECC over the data.
    mkdisc::normalize_iso_dates(iso);
    std::vector<uint8_t> raw = mkdisc::wrap_iso(iso);
    // Taken before audio is appended, since raw grows below.
    const uint32_t data_sectors = uint32_t(raw.size() / kCdRawSectorSize);
    std::vector<uint32_t> audio_sectors;
    for (const std::vector<uint8_t> &pcm : audio) {
        // The zeros are the stored pregap, 150 * 2352 = 352800 bytes. cue_text adds the same 150
        // sectors itself, so audio_sectors leaves them out. The division is exact because
        // load_audio pads to whole sectors.
        raw.resize(raw.size() + mkdisc::kAudioPregapSectors * kCdRawSectorSize, 0);
        raw.insert(raw.end(), pcm.begin(), pcm.end());
        audio_sectors.push_back(uint32_t(pcm.size() / kCdRawSectorSize));
    }

    std::string bin_name = fs::path(out_bin).filename().string();
    // The name goes between double quotes in the cue sheet, without its directory and without any
    // escaping.
    if (bin_name.find('"') != std::string::npos) {
        std::fprintf(stderr, "mkdisc: the image file name may not contain '\"'\n");
        return 1;
    }
    std::string cue = mkdisc::cue_text(bin_name, data_sectors, audio_sectors);
    // The image goes first, so no cue sheet is written when the image fails.
    if (!write_file_atomic(out_bin, raw.data(), raw.size()) || !write_file_atomic(out_cue, cue.data(), cue.size())) {
        std::fprintf(stderr, "mkdisc: cannot write %s / %s\n", out_bin.c_str(), out_cue.c_str());
        return 1;
    }
    return 0;
}
