// Build-time tool: writes the identity values (size, CRC-32, 32-bit word sum,
// SHA-256) of the built-in BIOS image as a header of macros, and, when the
// image's ELF file is given, the kernel anchors the boot ROM records under
// the symbol kernel_event_call: the DeliverEvent callback routine the kernel
// copies to low RAM (the kernel-copy window) and its return point (the
// DeliverEvent anchor of the HLE event hooks), and its shell's entry
// function boot_shell, which it runs from RAM (the boot-skip anchor).
//   bios_backend_ident_gen <image or empty> <output header> [<ELF or empty>]
// A missing or unreadable image gives zero values (the build still links;
// the descriptor then names no image); a missing symbol gives zero anchors.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "util/crc32.h"
#include "util/sha256.h"

namespace {

std::vector<uint8_t> read_file(const char* path) {
  std::vector<uint8_t> bytes;
  if (FILE* f = std::fopen(path, "rb")) {
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && bytes.size() <= (16u << 20))
      bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
  }
  return bytes;
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t le16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

// The value of a global symbol in a 32-bit little-endian ELF file; false
// when the file is not one or lacks the symbol.
bool elf_symbol(const std::vector<uint8_t>& e, const char* name, uint32_t* value) {
  if (e.size() < 52 || std::memcmp(e.data(), "\x7F" "ELF", 4) != 0 || e[4] != 1 || e[5] != 1) return false;
  const uint32_t shoff = le32(e, 32);
  const uint16_t shentsize = le16(e, 46), shnum = le16(e, 48);
  if (shentsize < 40 || uint64_t(shoff) + uint64_t(shnum) * shentsize > e.size()) return false;
  for (uint32_t i = 0; i < shnum; ++i) {
    const size_t sh = shoff + size_t(i) * shentsize;
    if (le32(e, sh + 4) != 2) continue;  // SHT_SYMTAB
    const uint32_t off = le32(e, sh + 16), size = le32(e, sh + 20), link = le32(e, sh + 24);
    if (link >= shnum || uint64_t(off) + size > e.size()) return false;
    const size_t str_sh = shoff + size_t(link) * shentsize;
    const uint32_t str_off = le32(e, str_sh + 16), str_size = le32(e, str_sh + 20);
    if (uint64_t(str_off) + str_size > e.size()) return false;
    for (uint32_t s = 0; s + 16 <= size; s += 16) {
      const uint32_t n = le32(e, off + s);
      if (n >= str_size) continue;
      const char* sym = reinterpret_cast<const char*>(e.data() + str_off + n);
      if (strnlen(sym, str_size - n) == str_size - n) continue;
      if (std::strcmp(sym, name) == 0) {
        *value = le32(e, off + s + 4);
        return true;
      }
    }
  }
  return false;
}

struct Anchors {
  uint32_t kbless_ram_lo = 0, kbless_ram_hi = 0, kbless_rom_off = 0, deliver_event_ret = 0;
  uint32_t shell_entry_phys = 0;
};

// The record kernel_event_call (RAM destination, return point, eight code
// words) read from the image at the symbol's ROM address.
Anchors boot_rom_anchors(const std::vector<uint8_t>& image, const char* elf_path) {
  Anchors a;
  uint32_t addr = 0;
  if (!elf_path || !elf_path[0] || image.empty()) return a;
  const std::vector<uint8_t> elf = read_file(elf_path);
  // The shell runs from RAM (above the kernel's low 64 KiB).
  uint32_t shell = 0;
  if (elf_symbol(elf, "boot_shell", &shell) && (shell & 0x1FFFFFFFu) >= 0x10000u &&
      (shell & 0x1FFFFFFFu) < 0x200000u && (shell & 3) == 0)
    a.shell_entry_phys = shell & 0x1FFFFFFFu;
  if (!elf_symbol(elf, "kernel_event_call", &addr)) {
    std::fprintf(stderr, "bios_backend_ident_gen: no kernel_event_call in %s; anchors left 0\n", elf_path);
    return a;
  }
  const uint32_t off = (addr & 0x1FFFFFFFu) - 0x1FC00000u;
  if ((addr & 0x1FFFFFFFu) < 0x1FC00000u || uint64_t(off) + 40 > image.size()) return a;
  const uint32_t ram = le32(image, off), ret = le32(image, off + 4);
  const uint32_t lo = ram & 0x1FFFFFFFu;
  // The routine must lie in the kernel's low RAM and return inside itself.
  if (lo >= 0x10000u || (lo & 3) || ret - ram >= 32 || (ret & 3)) return a;
  a.kbless_ram_lo = lo;
  a.kbless_ram_hi = lo + 32;
  a.kbless_rom_off = off + 8;
  a.deliver_event_ret = ret;
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s <image> <output header> [<ELF>]\n", argv[0]);
    return 2;
  }
  std::vector<uint8_t> image;
  if (argv[1][0] != '\0') {
    if (FILE* f = std::fopen(argv[1], "rb")) {
      uint8_t buf[65536];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && image.size() <= (8u << 20))
        image.insert(image.end(), buf, buf + n);
      std::fclose(f);
    } else {
      std::fprintf(stderr, "bios_backend_ident_gen: cannot read %s; identity values left 0\n", argv[1]);
    }
  }
  uint32_t crc = 0, sum = 0;
  std::string hex;
  if (!image.empty()) {
    crc = crc32_compute(image.data(), image.size());
    for (size_t i = 0; i + 4 <= image.size(); i += 4)
      sum += uint32_t(image[i]) | uint32_t(image[i + 1]) << 8 | uint32_t(image[i + 2]) << 16 |
             uint32_t(image[i + 3]) << 24;
    uint8_t d[32];
    sha256_digest(image.data(), image.size(), d);
    char h[3];
    for (uint8_t b : d) {
      std::snprintf(h, sizeof h, "%02x", b);
      hex += h;
    }
  }
  const Anchors anchors = boot_rom_anchors(image, argc == 4 ? argv[3] : nullptr);
  const std::string tmp = std::string(argv[2]) + ".tmp";
  FILE* out = std::fopen(tmp.c_str(), "w");
  if (!out) return 1;
  std::fprintf(out,
               "// Generated at build time from the built-in BIOS image. Do not edit.\n"
               "#pragma once\n"
               "#define TW_BUILTIN_BIOS_SIZE 0x%Xu\n"
               "#define TW_BUILTIN_BIOS_CRC32 0x%08Xu\n"
               "#define TW_BUILTIN_BIOS_WORDSUM 0x%08Xu\n"
               "#define TW_BUILTIN_BIOS_SHA256 \"%s\"\n"
               "#define TW_BUILTIN_BIOS_KBLESS_RAM_LO 0x%Xu\n"
               "#define TW_BUILTIN_BIOS_KBLESS_RAM_HI 0x%Xu\n"
               "#define TW_BUILTIN_BIOS_KBLESS_ROM_OFF 0x%Xu\n"
               "#define TW_BUILTIN_BIOS_DELIVER_EVENT_RET 0x%08Xu\n"
               "#define TW_BUILTIN_BIOS_SHELL_ENTRY 0x%Xu\n",
               static_cast<unsigned>(image.size()), crc, sum, hex.c_str(), anchors.kbless_ram_lo,
               anchors.kbless_ram_hi, anchors.kbless_rom_off, anchors.deliver_event_ret, anchors.shell_entry_phys);
  if (std::fclose(out) != 0) return 1;
  return std::rename(tmp.c_str(), argv[2]) == 0 ? 0 : 1;
}
