// Build-time tool: writes the identity values (size, CRC-32, 32-bit word sum,
// SHA-256) of the built-in BIOS image as a header of macros.
//   bios_backend_ident_gen <image or empty> <output header>
// A missing or unreadable image gives zero values (the build still links;
// the descriptor then names no image).
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "util/crc32.h"
#include "util/sha256.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <image> <output header>\n", argv[0]);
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
  const std::string tmp = std::string(argv[2]) + ".tmp";
  FILE* out = std::fopen(tmp.c_str(), "w");
  if (!out) return 1;
  std::fprintf(out,
               "// Generated at build time from the built-in BIOS image. Do not edit.\n"
               "#pragma once\n"
               "#define TW_BUILTIN_BIOS_SIZE 0x%Xu\n"
               "#define TW_BUILTIN_BIOS_CRC32 0x%08Xu\n"
               "#define TW_BUILTIN_BIOS_WORDSUM 0x%08Xu\n"
               "#define TW_BUILTIN_BIOS_SHA256 \"%s\"\n",
               static_cast<unsigned>(image.size()), crc, sum, hex.c_str());
  if (std::fclose(out) != 0) return 1;
  return std::rename(tmp.c_str(), argv[2]) == 0 ? 0 : 1;
}
