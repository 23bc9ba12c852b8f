// PS-X EXE writing and the bits of ELF32 reading the guest build needs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace psxexe {

constexpr uint32_t kHeaderSize = 2048;
constexpr uint32_t kDefaultStack = 0x801FFFF0;

enum class Region { None, NorthAmerica, Europe, Japan };

struct ExeFields {
    uint32_t pc = 0x80010000;
    uint32_t gp = 0;
    uint32_t load_addr = 0x80010000;
    uint32_t bss_addr = 0;
    uint32_t bss_size = 0;
    uint32_t stack_base = kDefaultStack;
    uint32_t stack_offset = 0;
    Region region = Region::NorthAmerica;
};

// The region marker text at 0x4C ("" for Region::None).
const char *region_text(Region r);

// Checks that the fields describe an image the console can load (load range
// and entry inside the same 8 MiB main-RAM window, text not empty).
// Returns "" when fine, else the reason.
std::string validate(const ExeFields &f, size_t text_size);

// The 2048-byte header followed by the text, padded with zeros to a multiple
// of 2048 bytes (the header's size field holds the padded size).
std::vector<uint8_t> build_exe(const ExeFields &f, const std::vector<uint8_t> &text);

struct ElfInfo {
    uint32_t entry = 0;
    uint32_t lowest_load = 0xFFFFFFFF; // lowest PT_LOAD address with file bytes
    std::map<std::string, uint32_t> symbols;
};

// Reads a little-endian 32-bit MIPS ELF executable. Returns "" or the reason.
std::string read_elf(const std::vector<uint8_t> &data, ElfInfo &out);

} // namespace psxexe
