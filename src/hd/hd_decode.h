// Decoding replacement images (PNG, JPEG, WebP) into packed RGBA8, after a
// header probe that enforces the size limits before any pixel memory is
// taken. Pure functions, callable from any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr uint64_t TEXCACHE_IMAGE_MAX_ENCODED = 67108864;  // 64 MiB
inline constexpr uint32_t TEXCACHE_IMAGE_MAX_SIDE = 8192;
inline constexpr uint64_t TEXCACHE_IMAGE_MAX_PIXELS = 16777216;

struct TexcacheImageProbe {
  uint32_t width = 0, height = 0;
  uint32_t kind = 0;  // 0 PNG, 1 JPEG, 2 WebP
};

struct TexcacheDecodedImage {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4, rows top to bottom, R G B A
};

// budget: decoded RGBA bytes the caller allows for this image. error is
// cleared first and holds one message on failure.
bool texcache_image_probe(const uint8_t* data, size_t size, uint64_t budget, TexcacheImageProbe* out,
                          std::string* error);
bool texcache_image_decode(const uint8_t* data, size_t size, uint64_t budget, TexcacheDecodedImage* out,
                           std::string* error);
// The probe with cleared outputs; width and height written only on success.
bool texcache_image_probe_checked(const uint8_t* data, size_t size, uint64_t budget, TexcacheImageProbe* out,
                                  std::string* error, uint32_t* width, uint32_t* height);
