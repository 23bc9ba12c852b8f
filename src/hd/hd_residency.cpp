// The HD texture residency of save-state slots: the numeric-PNG pack's upload
// tracking behind a 16-byte header that names the pack and the VRAM content
// it belongs to, so a slot loaded over other textures is refused.
#include <cstdlib>
#include <cstring>

#include "hd/hd_session.h"

namespace {

constexpr uint32_t kMagic = 0x52444850;  // "PHDR"
constexpr uint32_t kVersion = 2;
constexpr size_t kHeader = 16;
constexpr size_t kVramPixels = 524288;

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get32(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

extern "C" {

int hd_residency_save(void** out, size_t* out_size) {
  if (out) *out = nullptr;
  if (out_size) *out_size = 0;
  HdTextureSession* s = hd_session;
  if (!out || !out_size || !s || !s->pack || !hd_vram) return 0;
  uint8_t* snapshot = nullptr;
  size_t n = 0;
  if (texpack_save_tracking(s->pack.get(), &snapshot, &n) != 1) return 0;
  auto* blob = static_cast<uint8_t*>(std::malloc(kHeader + n));
  if (!blob) {
    std::free(snapshot);
    return 0;
  }
  put32(blob, kMagic);
  put32(blob + 4, kVersion);
  put32(blob + 8, texpack_vram_crc(hd_vram, kVramPixels));
  put32(blob + 12, texpack_identity(s->pack.get()));
  if (n) std::memcpy(blob + kHeader, snapshot, n);
  std::free(snapshot);
  *out = blob;
  *out_size = kHeader + n;
  return 1;
}

int hd_residency_restore(const void* data, size_t size) {
  const auto* blob = static_cast<const uint8_t*>(data);
  HdTextureSession* s = hd_session;
  if (!blob || size < kHeader || !s || !s->pack || !hd_vram) return 0;
  if (get32(blob) != kMagic || get32(blob + 4) != kVersion) return 0;
  if (get32(blob + 12) != texpack_identity(s->pack.get())) return 0;
  if (get32(blob + 8) != texpack_vram_crc(hd_vram, kVramPixels)) return 0;
  if (texpack_check_tracking(blob + kHeader, size - kHeader) != 1) return 0;
  return texpack_restore_tracking(s->pack.get(), blob + kHeader, size - kHeader) == 1 ? 1 : 0;
}

}  // extern "C"
