// tools/discinfo end to end: the same disc as cue/bin and as CHD prints the
// same track table and the same per-sector digests.
#include "disc_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

using namespace discfx;

namespace {

const std::string kTool = std::string(TW_BINARY_DIR) + "/tools/discinfo/discinfo";

std::vector<std::string> lines_after_header(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("image:", 0) != 0 && line.rfind("data file:", 0) != 0) out.push_back(line);
    return out;
}

TEST(Discinfo, CueAndChdPrintTheSameTableAndDigests) {
    TempDir dir;
    ExpectedDisc d = make_single_bin_disc(dir);
    ASSERT_TRUE(make_chd(d.exact_cue, dir.file("g.chd"), "cdlz,cdzl,cdfl", 0));
    ASSERT_EQ(run_program({kTool, d.cue, "--sectors"}, dir.file("cue.txt")), 0);
    ASSERT_EQ(run_program({kTool, dir.file("g.chd"), "--sectors"}, dir.file("chd.txt")), 0);
    std::vector<std::string> a = lines_after_header(dir.file("cue.txt"));
    std::vector<std::string> b = lines_after_header(dir.file("chd.txt"));
    EXPECT_EQ(a, b);
    ASSERT_GT(a.size(), 460u);
    EXPECT_EQ(a[0], "volume: TARNTEST");
    EXPECT_EQ(a[1], "tracks: 3  lead-out: 460 (00:08:10)");
    EXPECT_EQ(a[4], "    2  AUDIO  150         300         00:06:00  100");
    // One digest line per sector, in order, with its MSF.
    EXPECT_EQ(a[7].substr(0, 20), "0          00:02:00 ");
    EXPECT_EQ(a.back().substr(0, 20), "459        00:08:09 ");

    ASSERT_EQ(run_program({kTool, d.cue, "--sectors", "455", "10"}, dir.file("part.txt")), 0);
    EXPECT_EQ(lines_after_header(dir.file("part.txt")).size(), 7u + 5u);
}

TEST(Discinfo, FailuresExitNonZero) {
    TempDir dir;
    EXPECT_EQ(run_program({kTool, dir.file("none.cue")}), 1);
    EXPECT_EQ(run_program({kTool}), 2);
    EXPECT_EQ(run_program({kTool, dir.file("none.cue"), "--bogus"}), 2);
    EXPECT_EQ(run_program({kTool, dir.file("none.cue"), "--sectors", "-4"}), 2);
    // A named pipe, as the image or as a .chd, is refused at once instead of
    // waiting for a writer.
    for (const char* name : {"pipe.bin", "pipe.chd", "pipe.cue"}) {
        ASSERT_EQ(::mkfifo(dir.file(name).c_str(), 0600), 0);
        EXPECT_EQ(run_program({kTool, dir.file(name)}, dir.file("out.txt")), 1) << name;
    }
}

} // namespace
