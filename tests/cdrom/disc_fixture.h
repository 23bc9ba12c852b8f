// Disc fixtures built inside the tests: raw and cooked sectors with known
// contents, track files, cue sheets, and CHDs made from them by chdman.
#pragma once
#include "cdrom/chd_codecs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace discfx {

namespace fs = std::filesystem;

inline uint8_t bcd(uint32_t v) { return uint8_t(v + (v / 10) * 6); }

// A unique folder under the system temp dir, removed at the end.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "tw_disc_XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        char* p = mkdtemp(buf.data());
        if (p) path = p;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
    std::string file(const std::string& name) const { return (path / name).string(); }
};

inline uint32_t mix(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x;
}

// 2048 user bytes of a data sector: half noise, half a run, keyed by a seed.
inline void fill_user_data(uint32_t seed, uint8_t* out) {
    for (int i = 0; i < 2048; ++i) out[i] = i < 1024 ? uint8_t(mix(seed * 4099u + uint32_t(i))) : uint8_t(seed);
}

// A mode 2 form 1 raw sector at absolute disc position lba (LBA 0 =
// 00:02:00) with valid P/Q parity; user data from fill_user_data(seed) or
// from `user` when given.
inline std::vector<uint8_t> data_sector(uint32_t lba, uint32_t seed, const uint8_t* user = nullptr) {
    std::vector<uint8_t> s(2352, 0);
    s[0] = 0;
    for (int i = 1; i < 11; ++i) s[i] = 0xFF;
    uint32_t abs = lba + 150;
    s[12] = bcd(abs / 4500);
    s[13] = bcd((abs / 75) % 60);
    s[14] = bcd(abs % 75);
    s[15] = 2;
    const uint8_t sub[4] = {0, 0, 0x08, 0};
    std::memcpy(s.data() + 16, sub, 4);
    std::memcpy(s.data() + 20, sub, 4);
    if (user)
        std::memcpy(s.data() + 24, user, 2048);
    else
        fill_user_data(seed, s.data() + 24);
    for (int i = 0; i < 4; ++i) s[2072 + i] = uint8_t(mix(seed + 77u) >> (8 * i)); // EDC stand-in
    chd_cd_ecc_generate(s.data());
    return s;
}

// 588 stereo 16-bit little-endian sample pairs: a slow ramp plus noise.
inline std::vector<uint8_t> audio_sector(uint32_t seed) {
    std::vector<uint8_t> s(2352);
    for (int i = 0; i < 1176; ++i) {
        int16_t v = int16_t(int(seed * 1000u + uint32_t(i) * 37u) + int(mix(seed * 7919u + uint32_t(i)) & 0xFF));
        s[size_t(i) * 2] = uint8_t(v);
        s[size_t(i) * 2 + 1] = uint8_t(uint16_t(v) >> 8);
    }
    return s;
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream o(path, std::ios::binary | std::ios::trunc);
    o.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline void write_text(const std::string& path, const std::string& text) {
    std::ofstream o(path, std::ios::binary | std::ios::trunc);
    o << text;
}

inline std::vector<uint8_t> read_all(const std::string& path) {
    std::ifstream i(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(i)), std::istreambuf_iterator<char>());
}

inline void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}

// Runs a program with an argument vector (no shell); returns its exit
// status. Standard output goes to stdout_path (or nowhere), errors nowhere.
inline int run_program(const std::vector<std::string>& args, const std::string& stdout_path = "/dev/null") {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Byte-flip rounds: the default keeps the suite fast; TW_FUZZ_ITERATIONS
// asks for a longer run (e.g. under a sanitizer build).
inline int fuzz_iterations(int fallback) {
    const char* v = std::getenv("TW_FUZZ_ITERATIONS");
    int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : fallback;
}

inline bool have_chdman() {
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= p.size()) {
        size_t end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        fs::path cand = fs::path(p.substr(start, end - start)) / "chdman";
        if (access(cand.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// Makes out from the cue sheet with chdman createcd; fails the test with a
// clear message when chdman is not installed.
inline ::testing::AssertionResult make_chd(const std::string& cue, const std::string& out, const std::string& codecs,
                                           uint32_t hunk_bytes) {
    if (!have_chdman())
        return ::testing::AssertionFailure()
               << "chdman not found on PATH: install the mame-tools package (tools/setup.sh does) to build test CHDs";
    std::vector<std::string> args = {"chdman", "createcd", "-i", cue, "-o", out, "-f", "-c", codecs};
    if (hunk_bytes) {
        args.push_back("-hs");
        args.push_back(std::to_string(hunk_bytes));
    }
    int rc = run_program(args);
    if (rc != 0) return ::testing::AssertionFailure() << "chdman createcd -c " << codecs << " failed with status " << rc;
    return ::testing::AssertionSuccess();
}


// What a disc must read back as, LBA by LBA.
struct ExpectedDisc {
    struct Track {
        uint32_t number;
        bool audio;
        uint32_t start;
        uint32_t pregap_start;
    };
    std::string cue;                        // the sheet (or the single image file)
    std::string exact_cue;                  // the same sheet with names spelled as on disk (for chdman)
    std::vector<std::vector<uint8_t>> raw;  // 2352 bytes per LBA (zeros in gaps)
    std::vector<uint8_t> data;              // 1 where the LBA holds a data sector
    std::vector<Track> tracks;
    uint32_t leadout() const { return uint32_t(raw.size()); }
    void add(const std::vector<uint8_t>& sector, bool is_data) {
        raw.push_back(sector);
        data.push_back(is_data ? 1 : 0);
    }
    void add_zeros(uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) add(std::vector<uint8_t>(2352, 0), false);
    }
};

// ISO 9660 structures for a data track: primary volume descriptor at 16 with
// volume id "TARN TEST", terminator at 17, root directory at 20 (SYSTEM.CNF,
// DATA, DATA.BIN), folder DATA at 21 (FILE.TXT), SYSTEM.CNF at 22 and
// DATA.BIN at 23..25 (5000 bytes). Other LBAs: nullptr.
inline const uint8_t* iso_user_data(uint32_t lba) {
    static std::vector<std::vector<uint8_t>> blocks;
    if (blocks.empty()) {
        blocks.assign(26, std::vector<uint8_t>());
        auto put32 = [](uint8_t* p, uint32_t v) {
            for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
            for (int i = 0; i < 4; ++i) p[4 + i] = uint8_t(v >> (8 * (3 - i)));
        };
        auto record = [&](std::vector<uint8_t>& dir, size_t& pos, const std::string& id, uint32_t lba_, uint32_t size,
                          bool is_dir) {
            size_t len = 33 + id.size() + ((id.size() % 2) ? 0 : 1);
            uint8_t* r = dir.data() + pos;
            r[0] = uint8_t(len);
            put32(r + 2, lba_);
            put32(r + 10, size);
            r[25] = is_dir ? 0x02 : 0x00;
            r[32] = uint8_t(id.size());
            std::memcpy(r + 33, id.data(), id.size());
            pos += len;
        };
        std::vector<uint8_t> pvd(2048, 0);
        pvd[0] = 1;
        std::memcpy(pvd.data() + 1, "CD001", 5);
        pvd[6] = 1;
        std::memset(pvd.data() + 40, ' ', 32);
        std::memcpy(pvd.data() + 40, "TARN TEST", 9);
        size_t rp = 156;
        record(pvd, rp, std::string(1, '\0'), 20, 2048, true);
        blocks[16] = pvd;
        std::vector<uint8_t> term(2048, 0);
        term[0] = 0xFF;
        std::memcpy(term.data() + 1, "CD001", 5);
        blocks[17] = term;
        std::vector<uint8_t> root(2048, 0);
        size_t p = 0;
        record(root, p, std::string(1, '\0'), 20, 2048, true);
        record(root, p, std::string(1, '\1'), 20, 2048, true);
        record(root, p, "DATA", 21, 2048, true);
        record(root, p, "DATA.BIN;1", 23, 5000, false);
        record(root, p, "SYSTEM.CNF;1", 22, 60, false);
        blocks[20] = root;
        std::vector<uint8_t> sub(2048, 0);
        p = 0;
        record(sub, p, std::string(1, '\0'), 21, 2048, true);
        record(sub, p, std::string(1, '\1'), 20, 2048, true);
        record(sub, p, "FILE.TXT;1", 22, 60, false);
        blocks[21] = sub;
        std::vector<uint8_t> cnf(2048, 0);
        const char* text = "BOOT = cdrom:\\MAIN.EXE;1\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFFF0\r\n";
        std::memcpy(cnf.data(), text, std::strlen(text));
        blocks[22] = cnf;
        for (uint32_t l = 23; l < 26; ++l) {
            blocks[l].assign(2048, 0);
            fill_user_data(1000 + l, blocks[l].data());
        }
    }
    return lba < blocks.size() && !blocks[lba].empty() ? blocks[lba].data() : nullptr;
}

inline std::vector<uint8_t> disc_data_sector(uint32_t lba) { return data_sector(lba, lba + 1, iso_user_data(lba)); }

// One BIN with a data track and two audio tracks; track 2 has an INDEX 00
// pregap stored in the file. Names in the sheet are upper case, the files
// lower case.
inline ExpectedDisc make_single_bin_disc(const TempDir& dir) {
    ExpectedDisc d;
    std::vector<uint8_t> bin;
    for (uint32_t l = 0; l < 150; ++l) {
        d.add(disc_data_sector(l), true);
        append(bin, d.raw.back());
    }
    for (uint32_t l = 150; l < 460; ++l) {
        d.add(audio_sector(l), false);
        append(bin, d.raw.back());
    }
    d.tracks = {{1, false, 0, 0}, {2, true, 300, 150}, {3, true, 400, 400}};
    write_file(dir.file("game.bin"), bin);
    d.cue = dir.file("game.cue");
    d.exact_cue = dir.file("exact.cue");
    const char* tracks = "  TRACK 01 MODE2/2352\n"
                         "    INDEX 01 00:00:00\n"
                         "  TRACK 02 AUDIO\n"
                         "    INDEX 00 00:02:00\n"
                         "    INDEX 01 00:04:00\n"
                         "  TRACK 03 AUDIO\n"
                         "    INDEX 01 00:05:25\n";
    write_text(d.cue, std::string("FILE \"GAME.BIN\" BINARY\n") + tracks);
    write_text(d.exact_cue, std::string("FILE \"game.bin\" BINARY\n") + tracks);
    return d;
}

// Three BINs: data; audio with an INDEX 00 pregap in its file; audio with a
// PREGAP (not stored) and, when with_postgap, a POSTGAP.
inline ExpectedDisc make_multi_bin_disc(const TempDir& dir, bool with_postgap) {
    ExpectedDisc d;
    std::vector<uint8_t> f1, f2, f3;
    for (uint32_t l = 0; l < 200; ++l) {
        d.add(disc_data_sector(l), true);
        append(f1, d.raw.back());
    }
    for (uint32_t l = 200; l < 450; ++l) {
        d.add(audio_sector(l), false);
        append(f2, d.raw.back());
    }
    d.add_zeros(150);
    for (uint32_t l = 600; l < 680; ++l) {
        d.add(audio_sector(l), false);
        append(f3, d.raw.back());
    }
    if (with_postgap) d.add_zeros(75);
    d.tracks = {{1, false, 0, 0}, {2, true, 350, 200}, {3, true, 600, 450}};
    write_file(dir.file("data.bin"), f1);
    write_file(dir.file("track02.bin"), f2);
    write_file(dir.file("Track03.bin"), f3);
    d.cue = dir.file("multi.cue");
    d.exact_cue = dir.file("exact.cue");
    for (const std::string& sheet : {d.cue, d.exact_cue}) {
        std::string third = sheet == d.cue ? "TRACK03.BIN" : "Track03.bin";
        write_text(sheet, "REM a comment that mentions a file\r\n"
                          "FILE \"data.bin\" BINARY\r\n"
                          "  TRACK 01 MODE2/2352\r\n"
                          "    INDEX 01 00:00:00\r\n"
                          "FILE \"track02.bin\" BINARY\r\n"
                          "  TRACK 02 AUDIO\r\n"
                          "    TITLE \"Profile file\"\r\n"
                          "    INDEX 00 00:00:00\r\n"
                          "    INDEX 01 00:02:00\r\n"
                          "FILE \"" + third + "\" BINARY\r\n"
                          "  TRACK 03 AUDIO\r\n"
                          "    PREGAP 00:02:00\r\n"
                          "    INDEX 01 00:00:00\r\n" +
                              std::string(with_postgap ? "    POSTGAP 00:01:00\r\n" : ""));
    }
    return d;
}

} // namespace discfx
