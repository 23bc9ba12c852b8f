// The mkdisc tool end to end: discs it builds and inputs it refuses.
#include "disc_check.h"
#include "exe_writer.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

extern char **environ;
namespace fs = std::filesystem;

namespace {

class MkdiscTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = (fs::temp_directory_path() / "tw_mkdisc_test.XXXXXX").string();
        ASSERT_TRUE(mkdtemp(tmpl.data()));
        dir_ = tmpl;
        psxexe::ExeFields f;
        write(dir_ / "prog.exe", psxexe::build_exe(f, std::vector<uint8_t>(3000, 0x11)));
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    static void write(const fs::path &p, const std::vector<uint8_t> &bytes)
    {
        std::ofstream o(p, std::ios::binary);
        o.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    }

    int run(std::vector<std::string> args)
    {
        args.insert(args.begin(), MKDISC_PATH);
        std::vector<char *> argv;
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

TEST_F(MkdiscTool, NoSystemCnfDiscBootsPsxExeAndCarriesExtraFiles)
{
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

TEST_F(MkdiscTool, RefusesBadInputsAndWritesNothing)
{
    write(dir_ / "toolongname.bin", {1});
    write(dir_ / "bad-name.bin", {1});
    write(dir_ / "notexe.exe", std::vector<uint8_t>(4096, 0));
    fs::create_directory(dir_ / "sub");
    write(dir_ / "sub" / "prog.exe", {1});
    write(dir_ / "system.cnf", {'B'});
    struct Case {
        const char *what;
        std::vector<std::string> extra;
    };
    const Case cases[] = {
        {"name longer than 8.3", {(dir_ / "toolongname.bin").string()}},
        {"character outside A-Z 0-9 _", {(dir_ / "bad-name.bin").string()}},
        {"two files with one disc name", {(dir_ / "sub" / "prog.exe").string()}},
        {"a file clashing with the generated SYSTEM.CNF", {(dir_ / "system.cnf").string()}},
        {"missing file", {(dir_ / "missing.bin").string()}},
        {"EXE that is not a PS-X EXE", {"--exe", (dir_ / "notexe.exe").string()}},
        {"volume id with a space", {"--volume", "MY DISC"}},
        {"unknown option", {"--frobnicate"}},
    };
    for (const Case &c : cases) {
        auto args = base_args();
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        EXPECT_NE(run(args), 0) << c.what;
        EXPECT_FALSE(fs::exists(dir_ / "d.bin")) << c.what;
        EXPECT_FALSE(fs::exists(dir_ / "d.cue")) << c.what;
    }
}

} // namespace
