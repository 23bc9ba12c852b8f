// Reads the PNGs this program writes (8-bit RGB, stored deflate blocks)
// into tight RGB rows, top-down.
#pragma once
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tw_test {

// The size is stored while the chunks are read and rgb is refilled row by row, so a false return
// can leave all three outputs changed.
inline bool read_png_rgb(const std::string& path, int* w, int* h, std::vector<uint8_t>* rgb) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), {});
  if (b.size() < 8) return false;
  auto be32 = [&](size_t o) { return uint32_t(b[o]) << 24 | uint32_t(b[o + 1]) << 16 | uint32_t(b[o + 2]) << 8 | b[o + 3]; };
  std::vector<uint8_t> z;
  // The walk starts past the 8-byte signature; a chunk is length, type, data and CRC, so the next
  // one begins 12 + len bytes on.
  for (size_t o = 8; o + 8 <= b.size();) {
    const uint32_t len = be32(o);
    const std::string type(reinterpret_cast<const char*>(&b[o + 4]), 4);
    if (type == "IHDR") {
      *w = static_cast<int>(be32(o + 8));
      *h = static_cast<int>(be32(o + 12));
    } else if (type == "IDAT") {
      z.insert(z.end(), b.begin() + o + 8, b.begin() + o + 8 + len);
    }
    o += 12 + len;
  }
  std::vector<uint8_t> raw;
  size_t p = 2;  // zlib header
  for (;;) {
    if (p + 5 > z.size()) return false;
    const bool last = z[p] & 1;
    // A stored block has one flag byte, a little-endian length and its complement: 01 0A 00 F5 FF
    // announces 10 bytes and the last block.
    const size_t len = z[p + 1] | z[p + 2] << 8;
    raw.insert(raw.end(), z.begin() + p + 5, z.begin() + p + 5 + len);
    p += 5 + len;
    if (last) break;
  }
  // Each stored row is one byte longer than its pixels: a width of 2 gives 6 + 1 bytes.
  const size_t row = static_cast<size_t>(*w) * 3;
  if (raw.size() < (row + 1) * *h) return false;
  rgb->clear();
  for (int y = 0; y < *h; ++y) {
    if (raw[y * (row + 1)] != 0) return false;  // filter type none
    rgb->insert(rgb->end(), raw.begin() + y * (row + 1) + 1, raw.begin() + (y + 1) * (row + 1));
  }
  return true;
}

}  // namespace tw_test
