// psxexe: wraps a raw MIPS binary (objcopy -O binary) into a PS-X EXE.
//
//   psxexe -o out.exe [--elf prog.elf] [--pc N] [--gp N] [--load N]
//          [--bss-addr N] [--bss-size N] [--stack N] [--region na|eu|jp|none] in.bin
//
// With --elf, the entry point, load address (__text_start, else the lowest
// loaded segment), gp (_gp) and bss (__bss_start/__bss_end) come from the ELF
// file; explicit options override them. Numbers take C prefixes (0x...).
#include "exe_writer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include "platform/regular_file.h"

namespace {

// Hands back exit status 2, so main can end with return usage() on a bad command line; failures in
// the files or the fields give 1 instead.
int usage()
{
    std::fprintf(stderr,
                 "usage: psxexe -o out.exe [--elf prog.elf] [--pc N] [--gp N] [--load N]\n"
                 "              [--bss-addr N] [--bss-size N] [--stack N] [--region na|eu|jp|none] in.bin\n");
    return 2;
}

// Base 0 lets the prefix pick the radix: 0x10 gives 16, 010 gives 8 and 10 gives 10. The whole
// string must be consumed, and out is left untouched on failure.
bool parse_u32(const char *s, uint32_t &out)
{
    if (!s || !*s) return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(s, &end, 0);
    // strtoull accepts a minus sign and wraps the result, so -18446744073709551615 would come out
    // as 1 and pass the range test; hence the separate look at the first character.
    if (errno || *end || v > 0xFFFFFFFFull || *s == '-') return false;
    out = uint32_t(v);
    return true;
}

// Regular files only (a named pipe would block).
bool read_file(const std::string &path, std::vector<uint8_t> &out)
{
    std::string why;
    if (!platform_read_regular_file(path, 1ull << 30, &out, &why)) {
        std::fprintf(stderr, "psxexe: cannot read %s: %s\n", path.c_str(), why.c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    std::string out_path, in_path, elf_path;
    // Optional, so that an option given as 0 differs from one not given: --gp 0 still overrides
    // the ELF file's _gp.
    std::optional<uint32_t> pc, gp, load, bss_addr, bss_size, stack;
    std::optional<psxexe::Region> region;

    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Takes the argument after the option and steps i past it only when it parses. i is
        // captured by reference, so the loop then resumes behind the number.
        auto value = [&](std::optional<uint32_t> &slot) {
            uint32_t v;
            if (i + 1 >= argc || !parse_u32(argv[i + 1], v)) return false;
            slot = v;
            i++;
            return true;
        };
        // As the last argument, -o fails this test and falls through to the final else, which
        // prints the usage.
        if (a == "-o" && i + 1 < argc) {
            out_path = argv[++i];
        } else if (a == "--elf" && i + 1 < argc) {
            elf_path = argv[++i];
        } else if (a == "--pc") {
            if (!value(pc)) return usage();
        } else if (a == "--gp") {
            if (!value(gp)) return usage();
        } else if (a == "--load") {
            if (!value(load)) return usage();
        } else if (a == "--bss-addr") {
            if (!value(bss_addr)) return usage();
        } else if (a == "--bss-size") {
            if (!value(bss_size)) return usage();
        } else if (a == "--stack") {
            if (!value(stack)) return usage();
        } else if (a == "--region" && i + 1 < argc) {
            std::string r = argv[++i];
            if (r == "na") region = psxexe::Region::NorthAmerica;
            else if (r == "eu") region = psxexe::Region::Europe;
            else if (r == "jp") region = psxexe::Region::Japan;
            else if (r == "none") region = psxexe::Region::None;
            else return usage();
        } else if (!a.empty() && a[0] != '-' && in_path.empty()) {
            // Only the first bare argument lands here; a second one finds in_path set and ends in
            // the usage.
            in_path = a;
        } else {
            return usage();
        }
    }
    if (out_path.empty() || in_path.empty()) return usage();

    // Values are layered, later ones winning: the ExeFields defaults, then the ELF file, then the
    // options.
    psxexe::ExeFields f;
    if (!elf_path.empty()) {
        std::vector<uint8_t> elf;
        if (!read_file(elf_path, elf)) {
            std::fprintf(stderr, "psxexe: cannot read %s\n", elf_path.c_str());
            return 1;
        }
        psxexe::ElfInfo info;
        std::string err = psxexe::read_elf(elf, info);
        if (!err.empty()) {
            std::fprintf(stderr, "psxexe: %s: %s\n", elf_path.c_str(), err.c_str());
            return 1;
        }
        f.pc = info.entry;
        auto sym = [&](const char *name) -> std::optional<uint32_t> {
            auto it = info.symbols.find(name);
            if (it == info.symbols.end()) return std::nullopt;
            return it->second;
        };
        // 0xFFFFFFFF is the initial value of lowest_load, meaning no segment with file bytes was
        // found; the default load address then stays.
        if (auto t = sym("__text_start")) f.load_addr = *t;
        else if (info.lowest_load != 0xFFFFFFFF) f.load_addr = info.lowest_load;
        if (auto g = sym("_gp")) f.gp = *g;
        auto bs = sym("__bss_start"), be = sym("__bss_end");
        // Both symbols are needed, and the end must lie above the start or the unsigned
        // subtraction would wrap. For example, 0x80012000 and 0x80012400 give a size of 0x400.
        if (bs && be && *be > *bs) {
            f.bss_addr = *bs;
            f.bss_size = *be - *bs;
        }
    }
    if (pc) f.pc = *pc;
    if (gp) f.gp = *gp;
    if (load) f.load_addr = *load;
    // Address and size are overridden separately: --bss-size alone keeps the address found in the
    // ELF file.
    if (bss_addr) f.bss_addr = *bss_addr;
    if (bss_size) f.bss_size = *bss_size;
    if (stack) f.stack_base = *stack;
    if (region) f.region = *region;

    // The image bytes come from the raw binary even with --elf, which supplies addresses only, so
    // both must come from the same link.
    std::vector<uint8_t> text;
    if (!read_file(in_path, text)) {
        std::fprintf(stderr, "psxexe: cannot read %s\n", in_path.c_str());
        return 1;
    }
    std::string err = psxexe::validate(f, text.size());
    if (!err.empty()) {
        std::fprintf(stderr, "psxexe: %s: %s\n", in_path.c_str(), err.c_str());
        return 1;
    }
    // For example, 3000 bytes of text are padded to 4096, giving a file of 6144 bytes with the
    // header.
    std::vector<uint8_t> exe = psxexe::build_exe(f, text);
    // Written beside the target, so the rename stays within one directory and an existing output
    // is not touched until then.
    std::string tmp = out_path + ".tmp";
    {
        // The enclosing block closes the stream before the rename below.
        std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
        o.write(reinterpret_cast<const char *>(exe.data()), std::streamsize(exe.size()));
        if (!o.good()) {
            std::fprintf(stderr, "psxexe: cannot write %s\n", tmp.c_str());
            std::remove(tmp.c_str());
            return 1;
        }
    }
    if (std::rename(tmp.c_str(), out_path.c_str()) != 0) {
        std::fprintf(stderr, "psxexe: cannot write %s\n", out_path.c_str());
        std::remove(tmp.c_str());
        return 1;
    }
    return 0;
}
