// The "HDT1" upload-tracking blob of save states: check and restore agree,
// an accepted blob saves back byte for byte, and the restored tracking takes
// writes and draw matches without breaking its own rules.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hd/texture_pack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TexturePack pack;
  const int checked = texpack_check_tracking(data, size);
  const int restored = texpack_restore_tracking(&pack, data, size);
  if (checked != restored) std::abort();
  if (!restored) return 0;

  uint8_t* saved = nullptr;
  size_t saved_size = 0;
  if (!texpack_save_tracking(&pack, &saved, &saved_size)) std::abort();
  if (saved_size != size || std::memcmp(saved, data, size) != 0) std::abort();
  std::free(saved);

  // Writes and draws taken from the blob's own bytes.
  std::vector<uint16_t> vram(1024 * 512);
  for (size_t i = 0; i + 8 <= size && i < 256; i += 8) {
    const uint32_t x = data[i] | (data[i + 1] & 3) << 8, y = data[i + 2] | (data[i + 3] & 1) << 8;
    texpack_invalidate_rect(&pack, x, y, 1 + data[i + 4] * 4u, 1 + data[i + 5]);
    TexPackEntry e;
    HdDrawKey key{static_cast<uint16_t>((data[i + 6] & 15) * 64), static_cast<uint16_t>(data[i + 6] & 16 ? 256 : 0),
                  static_cast<uint8_t>(data[i + 7] % 3), data[i + 4], data[i + 5], data[i + 7], data[i + 1],
                  0, 0, vram.data(), vram.size()};
    for (const TexPackUpload& u : pack.uploads) {
      e.key = static_cast<uint64_t>(u.crc) << 32 | texpack_clut_crc(vram.data(), vram.size(), 0, 0, key.mode);
      pack.entries.emplace(e.key, e);
    }
    TexPackMatch m;
    (void)texpack_match_draw(&pack, &key, &m);
  }
  if (texpack_save_tracking(&pack, &saved, &saved_size)) {
    if (!texpack_check_tracking(saved, saved_size)) std::abort();
    std::free(saved);
  }
  return 0;
}
