// The discs the guest build makes, read back through the project's own disc
// image reader: what the CD-ROM drive and the start-up will see.
#include "cdrom/disc_image.h"

#include "disc_check.h"

#include <gtest/gtest.h>

namespace {

TEST(GuestDiscReader, HelloDiscOpensAndBootsHelloExe)
{
    DiscImage disc;
    ASSERT_TRUE(disc.open(HELLO_CUE)) << disc.last_error();
    EXPECT_EQ(disc.track_count(), 1);
    EXPECT_FALSE(disc.track_is_audio(1));

    uint8_t cnf[2048] = {};
    uint32_t n = disc.read_file("SYSTEM.CNF", cnf, sizeof cnf);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(cnf), n).rfind("BOOT = cdrom:\\HELLO.EXE;1", 0), 0u);

    std::vector<uint8_t> exe = read_bytes(HELLO_EXE);
    IsoDirEntry entry;
    ASSERT_TRUE(disc.find_file("HELLO.EXE", &entry));
    EXPECT_EQ(entry.size, exe.size());
    std::vector<uint8_t> got(exe.size());
    EXPECT_EQ(disc.read_file("HELLO.EXE", got.data(), uint32_t(got.size())), exe.size());
    EXPECT_EQ(got, exe);

    // Raw reads give back the sectors as stored, header included.
    std::vector<uint8_t> bin = read_bytes(HELLO_BIN);
    uint8_t raw[2352];
    ASSERT_TRUE(disc.read_raw_sector(16, raw));
    EXPECT_EQ(std::memcmp(raw, bin.data() + 16 * 2352, 2352), 0);
}

} // namespace
