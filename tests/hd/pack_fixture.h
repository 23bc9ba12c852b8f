// Temporary texture packs for the tests: folders, small PNGs, Hashes.ini.
#pragma once
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "hd/texture_pack.h"
#include "support/temp_dir.h"
#include "util/png.h"

namespace hd_test {

class PackDir : public tw_test::TempDir {
 public:
  PackDir() : tw_test::TempDir("tw-hd-") {}

  // Writes an RGB PNG of w x h pixels whose red channel counts x, green y,
  // blue seed; returns its path.
  std::filesystem::path png(const std::filesystem::path& rel, uint32_t w = 2, uint32_t h = 2, uint8_t seed = 0) const {
    const auto p = path() / rel;
    std::filesystem::create_directories(p.parent_path());
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        uint8_t* px = &rgb[(static_cast<size_t>(y) * w + x) * 3];
        px[0] = static_cast<uint8_t>(x), px[1] = static_cast<uint8_t>(y), px[2] = seed;
      }
    std::FILE* f = std::fopen(p.string().c_str(), "wb");
    if (f) {
      png_write_rgb24(f, rgb.data(), w, h);
      std::fclose(f);
    }
    return p;
  }
};

struct Loaded {
  std::unique_ptr<TexturePack> pack;
  int result = 0;
  std::string error;
};

inline Loaded load(const std::filesystem::path& root) {
  Loaded l;
  char err[256] = "untouched";
  l.result = texpack_load(root.string().c_str(), &l.pack, err, sizeof err);
  l.error = err;
  return l;
}

// An index entry made without a file, for tests that build a pack by hand.
inline void add_entry(TexturePack* pack, uint32_t texture, uint32_t palette,
                      const std::filesystem::path& path = "/pack/x.png", bool ambiguous = false) {
  TexPackEntry e;
  e.key = static_cast<uint64_t>(texture) << 32 | palette;
  e.texture_hash = texture;
  e.palette_hash = palette;
  e.path = path.string();
  e.ambiguous = ambiguous;
  pack->texture_hashes.insert(texture);
  pack->entries.emplace(e.key, e);
}

inline uint64_t key(uint32_t texture, uint32_t palette) { return static_cast<uint64_t>(texture) << 32 | palette; }

}  // namespace hd_test
