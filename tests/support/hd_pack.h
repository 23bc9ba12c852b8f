// A numeric-PNG texture pack of one replacement for tests: "<crc>-0.png",
// a w x h image of one opaque colour.
#pragma once
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "util/png.h"

namespace tw_test {

inline bool write_solid_pack(const std::filesystem::path& dir, uint32_t crc, int w, int h, uint8_t r, uint8_t g,
                             uint8_t b) {
  std::filesystem::create_directories(dir);
  char name[32];
  std::snprintf(name, sizeof name, "%08X-0.png", crc);
  std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = r;
    rgba[i + 1] = g;
    rgba[i + 2] = b;
    rgba[i + 3] = 255;
  }
  std::FILE* f = std::fopen((dir / name).c_str(), "wb");
  if (!f) return false;
  const bool ok = png_write_rgba32(f, rgba.data(), w, h) == 1;
  return std::fclose(f) == 0 && ok;
}

}  // namespace tw_test
