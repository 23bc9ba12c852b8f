// The mkdisc tool end to end: discs it builds and inputs it refuses.
#include "disc_check.h"
#include "exe_writer.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

extern char **environ;
namespace fs = std::filesystem;

namespace {

class MkdiscTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, so machines without the program report
        // skips rather than failures.
        if (std::system("command -v genisoimage >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "genisoimage is not installed (tools/setup.sh installs it)";
        std::string tmpl = (fs::temp_directory_path() / "tw_mkdisc_test.XXXXXX").string();
        // mkdtemp replaces the X characters in place, so dir_ can only be set from tmpl after the
        // call.
        ASSERT_TRUE(mkdtemp(tmpl.data()));
        dir_ = tmpl;
        psxexe::ExeFields f;
        write(dir_ / "prog.exe", psxexe::build_exe(f, std::vector<uint8_t>(3000, 0x11)));
    }
    void TearDown() override
    {
        std::error_code ec;
        // This overload reports errors through ec instead of throwing, so a failed clean-up, or a
        // dir_ left empty by a skip, does not fail the test.
        fs::remove_all(dir_, ec);
    }

    static void write(const fs::path &p, const std::vector<uint8_t> &bytes)
    {
        // The stream closes when the function returns, so the bytes are in the file before the
        // tool is started.
        std::ofstream o(p, std::ios::binary);
        o.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    }

    // Returns the tool's exit code, or -1 if it could not be started or did not exit normally.
    // args is taken by value because posix_spawn wants mutable strings.
    int run(std::vector<std::string> args)
    {
        args.insert(args.begin(), MKDISC_PATH);
        std::vector<char *> argv;
        // Pointers are collected only after the program path has been inserted, since the
        // insertion moves the strings.
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0); // expected complaints
        pid_t pid;
        int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) return -1;
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::vector<std::string> base_args()
    {
        return {"-o", (dir_ / "d.bin").string(), "--cue", (dir_ / "d.cue").string(), "--exe",
                (dir_ / "prog.exe").string()};
    }

    fs::path dir_;
};

// With no SYSTEM.CNF a console starts PSX.EXE, so the program has to appear under that name
// instead of its own.
TEST_F(MkdiscTool, NoSystemCnfDiscBootsPsxExeAndCarriesExtraFiles)
{
    // 5000 bytes fill two sectors and part of a third, so the comparison below also shows that the
    // directory records the true length, not the padded one.
    std::vector<uint8_t> data(5000);
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7);
    write(dir_ / "data.bin", data);
    auto args = base_args();
    args.push_back("--no-system-cnf");
    args.push_back((dir_ / "data.bin").string());
    ASSERT_EQ(run(args), 0);

    std::vector<uint8_t> iso = check_raw_and_extract(read_bytes((dir_ / "d.bin").string()));
    ASSERT_FALSE(HasFailure());
    mkdisc::IsoVolume vol;
    ASSERT_EQ(mkdisc::iso_read_volume(iso, vol), "");
    std::vector<mkdisc::IsoEntry> root;
    ASSERT_EQ(mkdisc::iso_read_dir(iso, vol.root_lba, vol.root_size, root), "");
    EXPECT_FALSE(find_entry(root, "SYSTEM.CNF"));
    const mkdisc::IsoEntry *exe = find_entry(root, "PSX.EXE");
    const mkdisc::IsoEntry *extra = find_entry(root, "DATA.BIN");
    ASSERT_TRUE(exe);
    ASSERT_TRUE(extra);
    EXPECT_EQ(file_bytes(iso, *exe), read_bytes((dir_ / "prog.exe").string()));
    EXPECT_EQ(file_bytes(iso, *extra), data);
}

TEST_F(MkdiscTool, PutPlacesFilesInTheRootAndOneDirectoryDown)
{
    std::vector<uint8_t> big(2048 * 2 + 10), small(10, 0x42);
    // Mixing in the high bits makes the sectors differ from one another; a plain byte counter
    // repeats every 256 bytes and would hide swapped sectors.
    for (size_t i = 0; i < big.size(); i++) big[i] = uint8_t(i ^ (i >> 8));
    write(dir_ / "big.dat", big);
    write(dir_ / "small.dat", small);
    auto args = base_args();
    args.insert(args.end(), {"--put", "data/file.bin", (dir_ / "big.dat").string(), "--put", "NOTE.TXT",
                             (dir_ / "small.dat").string()});
    ASSERT_EQ(run(args), 0);

    std::vector<uint8_t> bin = read_bytes((dir_ / "d.bin").string());
    std::vector<uint8_t> iso = check_raw_and_extract(bin);
    ASSERT_FALSE(HasFailure());
    mkdisc::IsoVolume vol;
    ASSERT_EQ(mkdisc::iso_read_volume(iso, vol), "");
    std::vector<mkdisc::IsoEntry> root, data;
    ASSERT_EQ(mkdisc::iso_read_dir(iso, vol.root_lba, vol.root_size, root), "");
    // The option gave data/file.bin in lower case; the disc carries both parts in upper case.
    const mkdisc::IsoEntry *dir = find_entry(root, "DATA");
    const mkdisc::IsoEntry *note = find_entry(root, "NOTE.TXT");
    ASSERT_TRUE(dir && dir->is_dir);
    ASSERT_TRUE(note);
    EXPECT_EQ(file_bytes(iso, *note), small);
    ASSERT_EQ(mkdisc::iso_read_dir(iso, dir->lba, dir->size, data), "");
    const mkdisc::IsoEntry *file = find_entry(data, "FILE.BIN");
    ASSERT_TRUE(file);
    EXPECT_EQ(file_bytes(iso, *file), big);
    // 2048 * 2 + 10 bytes take three sectors, so the last one is two past the start. Its submode
    // must mark the end of the file.
    size_t last = file->lba + 2;
    EXPECT_EQ(bin[last * kCdRawSectorSize + 18], kCdSubmodeData | kCdSubmodeEor | kCdSubmodeEof);
}

TEST_F(MkdiscTool, SameInputsGiveTheSameImage)
{
    write(dir_ / "x.dat", {1, 2, 3});
    auto args = base_args();
    args.insert(args.end(), {"--put", "D/X.DAT", (dir_ / "x.dat").string()});
    ASSERT_EQ(run(args), 0);
    std::vector<uint8_t> first = read_bytes((dir_ / "d.bin").string());
    // A different file time must not show on the disc.
    fs::last_write_time(dir_ / "x.dat", fs::last_write_time(dir_ / "x.dat") - std::chrono::hours(50));
    // Removes the first image so that the second read cannot pick up a leftover.
    fs::remove(dir_ / "d.bin");
    ASSERT_EQ(run(args), 0);
    EXPECT_EQ(read_bytes((dir_ / "d.bin").string()), first);
    // Volume dates are fixed rather than the clock's.
    const uint8_t *pvd = first.data() + 16 * kCdRawSectorSize + 24;
    // Creation and modification dates of the volume descriptor. Each field is 17 bytes, 16 digits
    // and a zone byte, hence 813 and 830.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(pvd + 813), 16), "2000010100000000");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(pvd + 830), 16), "2000010100000000");
}

// Builds a WAVE file with a 44-byte header followed by the samples. Format, channels, rate and
// width are free, so the refusal test can make files the tool must turn down.
std::vector<uint8_t> wav(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits,
                         const std::vector<uint8_t> &samples)
{
    std::vector<uint8_t> w;
    // Appends values in the host's byte order, which has to be little-endian for a valid WAVE
    // file.
    auto put = [&](const void *p, size_t n) { w.insert(w.end(), (const uint8_t *)p, (const uint8_t *)p + n); };
    auto u32 = [&](uint32_t v) { put(&v, 4); };
    auto u16 = [&](uint16_t v) { put(&v, 2); };
    put("RIFF", 4);
    // The RIFF size leaves out its own 8-byte chunk header: 44 - 8 = 36, plus the samples.
    u32(uint32_t(36 + samples.size()));
    put("WAVE", 4);
    put("fmt ", 4);
    u32(16);
    u16(format);
    u16(channels);
    u32(rate);
    // Bytes per second: 44100 * 2 * 16 / 8 = 176400 for CD audio.
    u32(rate * channels * bits / 8);
    u16(uint16_t(channels * bits / 8));
    u16(bits);
    put("data", 4);
    u32(uint32_t(samples.size()));
    put(samples.data(), samples.size());
    return w;
}

TEST_F(MkdiscTool, AudioTracksFollowTheDataTrackAfterPregaps)
{
    // The first track is 7156 bytes, three sectors and 100 bytes, so it needs a fourth, padded
    // sector. The second fills exactly two.
    std::vector<uint8_t> first(2352 * 3 + 100), second(2352 * 2);
    for (size_t i = 0; i < first.size(); i++) first[i] = uint8_t(i * 3 + 1);
    for (size_t i = 0; i < second.size(); i++) second[i] = uint8_t(i * 5 + 2);
    write(dir_ / "one.wav", wav(1, 2, 44100, 16, first));
    write(dir_ / "two.pcm", second);
    auto args = base_args();
    args.insert(args.end(), {"--audio", (dir_ / "one.wav").string(), "--audio", (dir_ / "two.pcm").string()});
    ASSERT_EQ(run(args), 0);

    std::vector<uint8_t> bin = read_bytes((dir_ / "d.bin").string());
    std::string cue;
    {
        std::vector<uint8_t> c = read_bytes((dir_ / "d.cue").string());
        cue.assign(c.begin(), c.end());
    }
    // The data track ends where the volume says (descriptors at sectors 16, 17).
    ASSERT_GT(bin.size(), 18u * 2352);
    // Only the head is extracted, by hand: audio sectors have no sync or header and would fail
    // check_raw_and_extract.
    std::vector<uint8_t> iso_head;
    for (size_t s = 0; s < 18; s++)
        iso_head.insert(iso_head.end(), bin.begin() + s * 2352 + 24, bin.begin() + s * 2352 + 24 + 2048);
    mkdisc::IsoVolume vol;
    ASSERT_EQ(mkdisc::iso_read_volume(iso_head, vol), "");
    const uint32_t data = vol.sectors;
    ASSERT_GT(data, 16u);
    // Each audio track follows a pregap of 150 sectors, two seconds. With a data track of 200
    // sectors, track 2 starts at 350 and track 3 at 504, and the image has 506 sectors.
    const uint32_t t2 = data + 150, t3 = t2 + 4 + 150;
    ASSERT_EQ(bin.size(), size_t(t3 + 2) * 2352);

    // Cue times count from the start of the image file, without the 150-frame lead of sector
    // headers: sector 200 is 00:02:50.
    auto msf = [](uint32_t s) {
        char b[16];
        std::snprintf(b, sizeof b, "%02u:%02u:%02u", s / 75 / 60, s / 75 % 60, s % 75);
        return std::string(b);
    };
    EXPECT_EQ(cue, "FILE \"d.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                   "  TRACK 02 AUDIO\n    INDEX 00 " + msf(data) + "\n    INDEX 01 " + msf(t2) + "\n"
                   "  TRACK 03 AUDIO\n    INDEX 00 " + msf(t2 + 4) + "\n    INDEX 01 " + msf(t3) + "\n");
    // Pregaps are silent; the samples start at INDEX 01; a short last sector is padded with silence.
    for (size_t i = size_t(data) * 2352; i < size_t(t2) * 2352; i++) ASSERT_EQ(bin[i], 0) << i;
    EXPECT_TRUE(std::equal(first.begin(), first.end(), bin.begin() + size_t(t2) * 2352));
    // Checks the 4 * 2352 - 7156 = 2252 padding bytes after the first track's samples.
    for (size_t i = size_t(t2) * 2352 + first.size(); i < size_t(t2 + 4) * 2352; i++) ASSERT_EQ(bin[i], 0) << i;
    EXPECT_TRUE(std::equal(second.begin(), second.end(), bin.begin() + size_t(t3) * 2352));
}

TEST_F(MkdiscTool, RefusesBadInputsAndWritesNothing)
{
    write(dir_ / "toolongname.bin", {1});
    write(dir_ / "bad-name.bin", {1});
    // Large enough for a header and a sector of code, but without the "PS-X EXE" mark.
    write(dir_ / "notexe.exe", std::vector<uint8_t>(4096, 0));
    fs::create_directory(dir_ / "sub");
    // On the disc only the file name counts, so this collides with the base arguments' prog.exe.
    write(dir_ / "sub" / "prog.exe", {1});
    write(dir_ / "system.cnf", {'B'});
    write(dir_ / "mono.wav", wav(1, 1, 44100, 16, std::vector<uint8_t>(100, 1)));
    write(dir_ / "rate.wav", wav(1, 2, 22050, 16, std::vector<uint8_t>(100, 1)));
    std::vector<uint8_t> cut = wav(1, 2, 44100, 16, std::vector<uint8_t>(100, 1));
    // The data chunk still announces 100 bytes while only 50 remain.
    cut.resize(cut.size() - 50);
    write(dir_ / "cut.wav", cut);
    write(dir_ / "empty.pcm", {});
    struct Case {
        const char *what;
        std::vector<std::string> extra;
    };
    // Each row is added to arguments that work by themselves, so the refusal is due to the added
    // part. D/X.BIN and d/x.bin count as one name because disc names are in upper case.
    const Case cases[] = {
        {"name longer than 8.3", {(dir_ / "toolongname.bin").string()}},
        {"character outside A-Z 0-9 _", {(dir_ / "bad-name.bin").string()}},
        {"two files with one disc name", {(dir_ / "sub" / "prog.exe").string()}},
        {"a file clashing with the generated SYSTEM.CNF", {(dir_ / "system.cnf").string()}},
        {"the EXE named like the generated SYSTEM.CNF", {"--exe-name", "SYSTEM.CNF"}},
        {"EXE name that is not 8.3", {"--exe-name", "BOOTPROGRAM.EXE"}},
        {"two directory levels", {"--put", "A/B/C.BIN", (dir_ / "system.cnf").string()}},
        {"directory name too long", {"--put", "LONGDIRNAME/C.BIN", (dir_ / "system.cnf").string()}},
        {"directory name with a dot", {"--put", "A.B/C.BIN", (dir_ / "system.cnf").string()}},
        {"a name that is both file and directory",
         {"--put", "DATA", (dir_ / "system.cnf").string(), "--put", "DATA/X.BIN", (dir_ / "system.cnf").string()}},
        {"two puts to one name",
         {"--put", "D/X.BIN", (dir_ / "system.cnf").string(), "--put", "d/x.bin", (dir_ / "system.cnf").string()}},
        {"missing file", {(dir_ / "missing.bin").string()}},
        {"EXE that is not a PS-X EXE", {"--exe", (dir_ / "notexe.exe").string()}},
        {"volume id with a space", {"--volume", "MY DISC"}},
        {"unknown option", {"--frobnicate"}},
        {"mono audio", {"--audio", (dir_ / "mono.wav").string()}},
        {"22 kHz audio", {"--audio", (dir_ / "rate.wav").string()}},
        {"WAVE data chunk past the end", {"--audio", (dir_ / "cut.wav").string()}},
        {"empty audio", {"--audio", (dir_ / "empty.pcm").string()}},
        {"missing audio", {"--audio", (dir_ / "none.wav").string()}},
    };
    for (const Case &c : cases) {
        auto args = base_args();
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        EXPECT_NE(run(args), 0) << c.what;
        // Nothing is deleted between cases, so output left by one case would also fail the later
        // ones; the first failure reported is the one to look at.
        EXPECT_FALSE(fs::exists(dir_ / "d.bin")) << c.what;
        EXPECT_FALSE(fs::exists(dir_ / "d.cue")) << c.what;
    }
}

} // namespace
