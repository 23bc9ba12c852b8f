// The guest build's own outputs: hello.exe, its disc, and the instruction set
// of the linked programs.
#include "disc_check.h"
#include "exe_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Compares the guest build's products with one another: the ELF's symbols against the EXE header,
// the raw image against the EXE body, the EXE against its copy on the disc, and each program's
// text against an R3000 opcode filter. Files come in through read_bytes and words through le32 or
// get_le32, which do no bounds checks. Size assertions therefore come before the reads that depend
// on them, and they are ASSERTs so that a short or absent file ends the test there.
uint32_t le32(const std::vector<uint8_t> &b, size_t off) { return get_le32(b.data() + off); }

TEST(GuestBuild, HelloExeHeader)
{
    std::vector<uint8_t> exe = read_bytes(HELLO_EXE);
    std::vector<uint8_t> raw = read_bytes(HELLO_RAW);
    std::vector<uint8_t> elf = read_bytes(HELLO_ELF);
    ASSERT_GT(exe.size(), 2048u);
    // An empty raw image would make the body comparison below cover zero bytes and pass.
    ASSERT_FALSE(raw.empty());
    psxexe::ElfInfo info;
    ASSERT_EQ(psxexe::read_elf(elf, info), "");

    EXPECT_EQ(std::memcmp(exe.data(), "PS-X EXE", 8), 0);
    const uint32_t pc = le32(exe, 0x10), gp = le32(exe, 0x14), t_addr = le32(exe, 0x18), t_size = le32(exe, 0x1C);
    EXPECT_EQ(pc, 0x80010000u);
    EXPECT_EQ(pc, info.entry);
    EXPECT_EQ(gp, info.symbols["_gp"]);
    EXPECT_EQ(t_addr, 0x80010000u);
    EXPECT_EQ(t_size % 2048, 0u);
    // The file is one 2048-byte header plus whole sectors. A 3000-byte raw image, for example,
    // needs a t_size of at least 4096 and so a file of at least 6144 bytes.
    EXPECT_EQ(exe.size(), 2048u + t_size);
    ASSERT_GE(t_size, raw.size());
    EXPECT_EQ(std::memcmp(exe.data() + 2048, raw.data(), raw.size()), 0);
    EXPECT_EQ(le32(exe, 0x30), 0x801FFFF0u);

    // .bss starts after the loaded bytes or in the zero padding; a loader
    // refuses bss over nonzero code.
    const uint32_t b_addr = le32(exe, 0x28), b_size = le32(exe, 0x2C);
    EXPECT_EQ(b_addr, info.symbols["__bss_start"]);
    EXPECT_EQ(b_size, info.symbols["__bss_end"] - info.symbols["__bss_start"]);
    if (b_size) {
        // Guards the unsigned subtraction below, which would wrap if .bss lay under the load
        // address.
        ASSERT_GE(b_addr, t_addr);
        // Turns the .bss address into a file offset: with t_addr 0x80010000 and b_addr 0x80010C00
        // the scan starts at 2048 + 3072 = 5120. When .bss starts at or past the end of the loaded
        // bytes, the loop does not run.
        for (size_t i = 2048 + (b_addr - t_addr); i < exe.size(); i++) ASSERT_EQ(exe[i], 0) << i;
    }
}

// True when w is an R3000 (MIPS I + COP0/GTE) instruction. Everything later
// ISAs added (branch-likely, traps, ll/sc, MUL/CLZ, SEB/WSBH, movz/movn, FPU
// loads) is refused.
bool is_mips1(uint32_t w)
{
    // The top six bits select the instruction group; 0x3C1C8001 gives 0x0F, which is lui.
    uint32_t op = w >> 26;
    switch (op) {
    case 0x00: {
        uint32_t f = w & 0x3F;
        // Only the function code is tested, not the register fields. The gaps matter: 10 and 11
        // are movz/movn, and 48 upwards holds the traps.
        return f == 0 || f == 2 || f == 3 || f == 4 || f == 6 || f == 7 || f == 8 || f == 9 || f == 12 ||
               f == 13 || (f >= 16 && f <= 19) || (f >= 24 && f <= 27) || (f >= 32 && f <= 39) || f == 42 ||
               f == 43;
    }
    case 0x01: {
        uint32_t rt = (w >> 16) & 0x1F;
        // bltz, bgez, bltzal and bgezal. Values 2 and 3 would be their branch-likely forms.
        return rt == 0 || rt == 1 || rt == 16 || rt == 17;
    }
    case 0x10: case 0x12: return true;                       // COP0, COP2 (GTE)
    case 0x32: case 0x3A: return true;                       // LWC2, SWC2
    default:
        // The ranges stop short of 0x14-0x17 (branch-likely), 0x1C and 0x1F (MUL/CLZ, SEB/WSBH),
        // 0x30 (ll) and 0x38 (sc). 0x2E is swr, which stands apart from the other stores.
        return (op >= 0x02 && op <= 0x0F) || (op >= 0x20 && op <= 0x26) || (op >= 0x28 && op <= 0x2B) ||
               op == 0x2E;
    }
}

TEST(GuestBuild, ProgramsUseOnlyR3000Instructions)
{
    for (const char *path : {HELLO_ELF, SELFTEST_ELF}) {
        SCOPED_TRACE(path);
        std::vector<uint8_t> elf = read_bytes(path);
        psxexe::ElfInfo info;
        ASSERT_EQ(psxexe::read_elf(elf, info), "");
        // Swaps the last four characters for ".exe", so the path must end in a four-character
        // extension.
        std::string exe_path = std::string(path).substr(0, std::string(path).size() - 4) + ".exe";
        std::vector<uint8_t> exe = read_bytes(exe_path);
        ASSERT_GT(exe.size(), 2048u);
        const uint32_t t_addr = le32(exe, 0x18);
        const uint32_t start = info.symbols["__text_start"], end = info.symbols["__text_end"];
        ASSERT_EQ(start, t_addr);
        ASSERT_GT(end, start);
        // Together with the two checks above, this keeps the loop's reads inside the file.
        ASSERT_LE(size_t(end - t_addr) + 2048, exe.size());
        for (uint32_t a = start; a < end; a += 4) {
            uint32_t w = le32(exe, 2048 + (a - t_addr));
            EXPECT_TRUE(is_mips1(w)) << std::hex << "0x" << w << " at 0x" << a;
        }
    }
    std::vector<uint8_t> rom = read_bytes(ROM_SELFTEST_ROM);
    psxexe::ElfInfo info;
    ASSERT_EQ(psxexe::read_elf(read_bytes(ROM_SELFTEST_ELF), info), "");
    ASSERT_EQ(info.symbols["__text_start"], 0xBFC00000u);
    // A ROM has no header, so offset equals address minus 0xBFC00000. A __text_end below that base
    // would wrap to a huge value and fail here.
    ASSERT_LE(info.symbols["__text_end"] - 0xBFC00000u, rom.size());
    for (uint32_t off = 0; off < info.symbols["__text_end"] - 0xBFC00000u; off += 4)
        EXPECT_TRUE(is_mips1(get_le32(rom.data() + off))) << "ROM offset 0x" << std::hex << off;
}

TEST(GuestBuild, HelloDiscBootsHelloExe)
{
    std::vector<uint8_t> bin = read_bytes(HELLO_BIN);
    std::vector<uint8_t> iso = check_raw_and_extract(bin);
    // check_raw_and_extract stops at the first bad sector and returns a short image, which is not
    // worth parsing.
    ASSERT_FALSE(::testing::Test::HasFailure());

    mkdisc::IsoVolume vol;
    ASSERT_EQ(mkdisc::iso_read_volume(iso, vol), "");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(iso.data() + 16 * 2048 + 8), 11), "PLAYSTATION");
    std::vector<mkdisc::IsoEntry> root;
    ASSERT_EQ(mkdisc::iso_read_dir(iso, vol.root_lba, vol.root_size, root), "");

    const mkdisc::IsoEntry *cnf = find_entry(root, "SYSTEM.CNF");
    const mkdisc::IsoEntry *exe = find_entry(root, "HELLO.EXE");
    ASSERT_TRUE(cnf);
    ASSERT_TRUE(exe);
    std::vector<uint8_t> exe_file = read_bytes(HELLO_EXE);
    EXPECT_EQ(exe->size, exe_file.size());
    EXPECT_EQ(file_bytes(iso, *exe), exe_file);

    std::vector<uint8_t> cnf_bytes = file_bytes(iso, *cnf);
    std::string text(cnf_bytes.begin(), cnf_bytes.end());
    EXPECT_EQ(cnf->size, text.size());
    EXPECT_EQ(text.rfind("BOOT = cdrom:\\HELLO.EXE;1\r\n", 0), 0u) << text;
    EXPECT_NE(text.find("STACK = 801FFFF0"), std::string::npos);

    // The last sector of the EXE ends the file (EOF and EOR submode bits).
    size_t last = exe->lba + (exe->size + 2047) / 2048 - 1;
    // Byte 18 of a raw sector is the submode, the third subheader byte. A 6144-byte file at sector
    // 30 ends in sector 32.
    EXPECT_EQ(bin[last * kCdRawSectorSize + 18], kCdSubmodeData | kCdSubmodeEor | kCdSubmodeEof);
    EXPECT_EQ(bin[(last - 1) * kCdRawSectorSize + 18], kCdSubmodeData);

    std::vector<uint8_t> cue = read_bytes(HELLO_CUE);
    EXPECT_EQ(std::string(cue.begin(), cue.end()),
              "FILE \"hello.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
}

TEST(GuestBuild, RomImageIsPaddedAndCarriesItsData)
{
    std::vector<uint8_t> rom = read_bytes(ROM_SELFTEST_ROM);
    std::vector<uint8_t> elf = read_bytes(ROM_SELFTEST_ELF);
    ASSERT_EQ(rom.size(), 512u * 1024);
    psxexe::ElfInfo info;
    ASSERT_EQ(psxexe::read_elf(elf, info), "");
    EXPECT_EQ(info.entry, 0xBFC00000u);
    // Byte 3 is the top byte of the first little-endian word; 0x3C >> 2 is 0x0F, the lui opcode.
    EXPECT_EQ(rom[3], 0x3C) << "reset vector holds start-up code (lui)";
    // .data is stored in ROM at __data_load and linked at its RAM address.
    const uint32_t load = info.symbols["__data_load"], start = info.symbols["__data_start"];
    const uint32_t marker = info.symbols["rom_marker"];
    ASSERT_GE(load, 0xBFC00000u);
    ASSERT_GE(marker, start);
    EXPECT_GE(start, 0x80000000u);
    EXPECT_LT(start, 0x80200000u);
    // If __data_load were 0xBFC02000 and the marker 8 bytes into .data, the word would be read at
    // ROM offset 0x2008.
    EXPECT_EQ(get_le32(rom.data() + (load - 0xBFC00000u) + (marker - start)), 0x5EED1234u);
}

} // namespace
