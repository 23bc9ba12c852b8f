/*
 * Builds a PS-X EXE from header fields and program text, and reads the entry point, lowest load
 * address and symbols from an ELF file. build_exe refuses nothing itself, so validate has to be
 * called first with the same fields and text size; both round the text up to a multiple of
 * kHeaderSize. read_elf works on its own. The byte helpers read and write little-endian values
 * whatever the host order, and leave bounds to their callers.
 */
#include "exe_writer.h"

#include <cstring>
#include <cstdio>

namespace psxexe {

namespace {

void put32(std::vector<uint8_t> &b, size_t off, uint32_t v)
{
    b[off] = uint8_t(v);
    b[off + 1] = uint8_t(v >> 8);
    b[off + 2] = uint8_t(v >> 16);
    b[off + 3] = uint8_t(v >> 24);
}

uint32_t get32(const std::vector<uint8_t> &b, size_t off)
{
    return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 |
           uint32_t(b[off + 3]) << 24;
}

uint16_t get16(const std::vector<uint8_t> &b, size_t off) { return uint16_t(b[off] | b[off + 1] << 8); }

// The top three bits pick the segment: 0 is KUSEG, 4 KSEG0, 5 KSEG1. The mask then limits the
// physical address to the first 8 MB, so 0x80010000 passes and 0x1F801000 does not.
bool in_main_ram(uint32_t a)
{
    uint32_t seg = a >> 29;
    return (seg == 0 || seg == 4 || seg == 5) && (a & 0x1F800000u) == 0;
}

std::string hex(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

} // namespace

const char *region_text(Region r)
{
    switch (r) {
    case Region::NorthAmerica: return "Sony Computer Entertainment Inc. for North America area";
    case Region::Europe: return "Sony Computer Entertainment Inc. for Europe area";
    case Region::Japan: return "Sony Computer Entertainment Inc. for Japan area";
    case Region::None: break;
    }
    return "";
}

std::string validate(const ExeFields &f, size_t text_size)
{
    if (text_size == 0) return "the program text is empty";
    if (!in_main_ram(f.load_addr)) return "load address " + hex(f.load_addr) + " is not in main RAM";
    // The padded size is checked, because that is what build_exe puts in the header.
    uint64_t padded = (uint64_t(text_size) + kHeaderSize - 1) / kHeaderSize * kHeaderSize;
    // The text may end exactly at the 8 MB limit: at 0x807FF800 there is room for 0x800 bytes.
    if ((f.load_addr & 0x7FFFFFu) + padded > 0x800000u)
        return "text of " + std::to_string(padded) + " bytes at " + hex(f.load_addr) + " runs past main RAM";
    if (!in_main_ram(f.pc)) return "entry point " + hex(f.pc) + " is not in main RAM";
    if ((f.pc >> 29) != (f.load_addr >> 29))
        return "entry point " + hex(f.pc) + " and load address " + hex(f.load_addr) + " are in different segments";
    // Segment bits are masked off, so bss at 0xA0020000 counts as above text at 0x80010000. With a
    // zero size the address is not checked, and build_exe writes it as 0.
    if (f.bss_size && (f.bss_addr & 0x1FFFFFFFu) < (f.load_addr & 0x1FFFFFFFu))
        return "bss at " + hex(f.bss_addr) + " begins before the text";
    return "";
}

std::vector<uint8_t> build_exe(const ExeFields &f, const std::vector<uint8_t> &text)
{
    uint32_t padded = uint32_t((text.size() + kHeaderSize - 1) / kHeaderSize * kHeaderSize);
    // Starts out zeroed, which supplies the padding after the text and the header bytes not set
    // below.
    std::vector<uint8_t> out(kHeaderSize + padded, 0);
    std::memcpy(out.data(), "PS-X EXE", 8);
    put32(out, 0x10, f.pc);
    put32(out, 0x14, f.gp);
    put32(out, 0x18, f.load_addr);
    put32(out, 0x1C, padded);
    put32(out, 0x20, 0); // data section: unused, the text holds everything
    put32(out, 0x24, 0);
    put32(out, 0x28, f.bss_size ? f.bss_addr : 0);
    put32(out, 0x2C, f.bss_size);
    put32(out, 0x30, f.stack_base);
    put32(out, 0x34, f.stack_offset);
    const char *marker = region_text(f.region);
    // Copied without its terminator. Region::None gives an empty text and leaves zeros.
    std::memcpy(out.data() + 0x4C, marker, std::strlen(marker));
    if (!text.empty()) std::memcpy(out.data() + kHeaderSize, text.data(), text.size());
    return out;
}

std::string read_elf(const std::vector<uint8_t> &d, ElfInfo &out)
{
    // 52 bytes is a whole 32-bit ELF header, so the fixed offsets read below lie inside the file.
    if (d.size() < 52 || std::memcmp(d.data(), "\x7F" "ELF", 4) != 0) return "not an ELF file";
    if (d[4] != 1 || d[5] != 1) return "not a little-endian 32-bit ELF file";
    if (get16(d, 18) != 8) return "not a MIPS ELF file";
    out.entry = get32(d, 24);
    uint32_t phoff = get32(d, 28), shoff = get32(d, 32);
    uint16_t phentsize = get16(d, 42), phnum = get16(d, 44);
    uint16_t shentsize = get16(d, 46), shnum = get16(d, 48);

    // The 64-bit sum cannot wrap, so a huge phoff is refused.
    if (phnum && (phentsize < 32 || uint64_t(phoff) + uint64_t(phnum) * phentsize > d.size()))
        return "program headers lie outside the file";
    for (uint32_t i = 0; i < phnum; i++) {
        size_t p = phoff + size_t(i) * phentsize;
        // Segments without file bytes, such as pure bss, do not count. lowest_load is only ever
        // lowered, so it must come in with a high value, which it keeps when no segment qualifies.
        if (get32(d, p) == 1 /* PT_LOAD */ && get32(d, p + 16) != 0 /* p_filesz */) {
            uint32_t vaddr = get32(d, p + 8);
            if (vaddr < out.lowest_load) out.lowest_load = vaddr;
        }
    }

    // A file without sections is accepted and adds no symbols.
    if (shnum == 0) return "";
    if (shentsize < 40 || uint64_t(shoff) + uint64_t(shnum) * shentsize > d.size())
        return "section headers lie outside the file";
    for (uint32_t i = 0; i < shnum; i++) {
        size_t s = shoff + size_t(i) * shentsize;
        if (get32(d, s + 4) != 2 /* SHT_SYMTAB */) continue;
        uint32_t off = get32(d, s + 16), size = get32(d, s + 20), link = get32(d, s + 24);
        uint32_t entsize = get32(d, s + 36);
        if (link >= shnum || entsize < 16 || uint64_t(off) + size > d.size())
            return "symbol table lies outside the file";
        size_t str = shoff + size_t(link) * shentsize;
        uint32_t stroff = get32(d, str + 16), strsize = get32(d, str + 20);
        if (uint64_t(stroff) + strsize > d.size()) return "string table lies outside the file";
        // A partial entry at the end is ignored: size 40 with entsize 16 reads entries at 0 and
        // 16.
        for (uint32_t e = 0; e + entsize <= size; e += entsize) {
            uint32_t name = get32(d, off + e);
            if (name >= strsize) continue;
            const char *p = reinterpret_cast<const char *>(d.data() + stroff + name);
            size_t len = strnlen(p, strsize - name);
            // Skips empty names and those that reach the end of the string table without a
            // terminator. A later symbol of the same name replaces the earlier value.
            if (len == 0 || len == strsize - name) continue;
            out.symbols[std::string(p, len)] = get32(d, off + e + 4);
        }
    }
    return "";
}

} // namespace psxexe
