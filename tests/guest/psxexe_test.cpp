// PS-X EXE header writing and the checks psxexe makes before writing one.
#include "exe_writer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Checks the bytes and refusals that psxexe produces, using inputs built in memory. Two tests run
// build_exe and read the image back by offset, with le32 rebuilding header words from
// little-endian bytes. A third feeds a table of addresses to validate, where an empty message
// means accepted. The last gives read_elf malformed buffers and expects a message each time. The
// tests share no state.
uint32_t le32(const std::vector<uint8_t> &b, size_t off)
{
    // The cast matters for top bytes of 0x80 and up: b[off + 3] promotes to int, and 0x80 << 24
    // would not fit in it. Bytes 40 00 01 80 give 0x80010040.
    return b[off] | b[off + 1] << 8 | b[off + 2] << 16 | uint32_t(b[off + 3]) << 24;
}

TEST(PsxExeWriter, HeaderFieldsAndPadding)
{
    struct Case {
        size_t text;
        uint32_t padded;
    };
    // Text is padded up to whole 2048-byte sectors: 2048 stays as it is, 2049 needs a second
    // sector (4096) and 10000 needs five (10240).
    const Case cases[] = {{1, 2048}, {2047, 2048}, {2048, 2048}, {2049, 4096}, {10000, 10240}};
    for (const Case &c : cases) {
        psxexe::ExeFields f;
        f.pc = 0x80010040;
        f.gp = 0x80018000;
        f.load_addr = 0x80010000;
        f.bss_addr = 0x80020000;
        f.bss_size = 0x100;
        std::vector<uint8_t> text(c.text, 0xAB);
        std::vector<uint8_t> exe = psxexe::build_exe(f, text);
        ASSERT_EQ(exe.size(), 2048u + c.padded);
        EXPECT_EQ(std::memcmp(exe.data(), "PS-X EXE", 8), 0);
        for (size_t i = 8; i < 16; i++) EXPECT_EQ(exe[i], 0);
        EXPECT_EQ(le32(exe, 0x10), 0x80010040u);
        EXPECT_EQ(le32(exe, 0x14), 0x80018000u);
        EXPECT_EQ(le32(exe, 0x18), 0x80010000u);
        EXPECT_EQ(le32(exe, 0x1C), c.padded);
        EXPECT_EQ(le32(exe, 0x28), 0x80020000u);
        EXPECT_EQ(le32(exe, 0x2C), 0x100u);
        // Nothing above sets this word, the next one or the region, so these checks pin the
        // defaults.
        EXPECT_EQ(le32(exe, 0x30), 0x801FFFF0u);
        EXPECT_EQ(le32(exe, 0x34), 0u);
        // 0x38..0x4B belongs to the kernel's Exec and must be zero in a file.
        for (size_t i = 0x38; i < 0x4C; i++) EXPECT_EQ(exe[i], 0);
        const char *marker = "Sony Computer Entertainment Inc. for North America area";
        EXPECT_EQ(std::memcmp(exe.data() + 0x4C, marker, std::strlen(marker)), 0);
        // The rest of the header (including the guard record slot) stays zero.
        for (size_t i = 0x4C + std::strlen(marker); i < 2048; i++) ASSERT_EQ(exe[i], 0) << i;
        EXPECT_EQ(exe[2048], 0xAB);
        EXPECT_EQ(exe[2048 + c.text - 1], 0xAB);
        for (size_t i = 2048 + c.text; i < exe.size(); i++) ASSERT_EQ(exe[i], 0);
    }
}

TEST(PsxExeWriter, RegionMarkers)
{
    psxexe::ExeFields f;
    f.region = psxexe::Region::None;
    std::vector<uint8_t> exe = psxexe::build_exe(f, std::vector<uint8_t>(4, 1));
    for (size_t i = 0x4C; i < 2048; i++) ASSERT_EQ(exe[i], 0);
    f.region = psxexe::Region::Japan;
    exe = psxexe::build_exe(f, std::vector<uint8_t>(4, 1));
    // Building the string stops at the first zero byte, so equality also proves that the marker is
    // terminated.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(exe.data() + 0x4C)),
              "Sony Computer Entertainment Inc. for Japan area");
}

TEST(PsxExeWriter, RejectsImagesTheConsoleCannotLoad)
{
    struct Case {
        const char *what;
        uint32_t pc, load;
        size_t size;
        uint32_t bss_addr, bss_size;
        bool ok;
    };
    // Accepted rows with a bss size of 0 also have bss address 0, below the text, so an empty bss
    // is not held to the order that the last row breaks. In "text runs past RAM" the text would
    // end at 0x80801000, 4096 bytes beyond the 8 MiB limit.
    const Case cases[] = {
        {"usual program", 0x80010000, 0x80010000, 4096, 0x80011000, 64, true},
        {"KUSEG load", 0x00010000, 0x00010000, 4096, 0, 0, true},
        {"KSEG1 load", 0xA0010000, 0xA0010000, 4096, 0, 0, true},
        {"entry outside text is allowed", 0x80100000, 0x80010000, 4096, 0, 0, true},
        {"empty text", 0x80010000, 0x80010000, 0, 0, 0, false},
        {"load in ROM", 0xBFC00000, 0xBFC00000, 4096, 0, 0, false},
        {"load in scratchpad", 0x1F800000, 0x1F800000, 4096, 0, 0, false},
        {"load past 8 MiB", 0x80800000, 0x80800000, 4096, 0, 0, false},
        {"text runs past RAM", 0x807FF000, 0x807FF000, 8192, 0, 0, false},
        {"entry in another segment", 0x00010000, 0x80010000, 4096, 0, 0, false},
        {"entry not in RAM", 0xBFC00000, 0x80010000, 4096, 0, 0, false},
        {"bss before text", 0x80010000, 0x80010000, 4096, 0x80000000, 16, false},
    };
    for (const Case &c : cases) {
        psxexe::ExeFields f;
        f.pc = c.pc;
        f.load_addr = c.load;
        f.bss_addr = c.bss_addr;
        f.bss_size = c.bss_size;
        EXPECT_EQ(psxexe::validate(f, c.size).empty(), c.ok) << c.what << ": " << psxexe::validate(f, c.size);
    }
}

TEST(PsxExeWriter, ElfReaderRejectsGarbage)
{
    psxexe::ElfInfo info;
    EXPECT_FALSE(psxexe::read_elf({}, info).empty());
    EXPECT_FALSE(psxexe::read_elf(std::vector<uint8_t>(64, 0), info).empty());
    // A valid ident with section headers pointing past the end.
    std::vector<uint8_t> elf(52, 0);
    // The literal is split because E is a hex digit and would otherwise join the \x7F escape.
    std::memcpy(elf.data(), "\x7F" "ELF\x01\x01\x01", 7);
    elf[18] = 8; // EM_MIPS
    elf[32] = 0xFF; elf[33] = 0xFF; // e_shoff far away
    // Three 40-byte headers starting at offset 65535 cannot lie in a 52-byte buffer.
    elf[46] = 40; elf[48] = 3;      // e_shentsize, e_shnum
    EXPECT_FALSE(psxexe::read_elf(elf, info).empty());
}

} // namespace
