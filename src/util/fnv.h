// FNV-1a hashes for state and cache fingerprints.
//
// This system's 64-bit fingerprints start from the offset basis
// 0x14650FB0739D0383, not the published 0xCBF29CE484222325; the prime is the
// published 0x100000001B3. Other bases (for instance a published one, or a
// 32-bit fingerprint's own starting value) are passed as the seed.
#pragma once
#include <cstddef>
#include <cstdint>

inline constexpr uint64_t kFnv64Basis = 0x14650FB0739D0383ull;
inline constexpr uint64_t kFnv64Prime = 0x100000001B3ull;
inline constexpr uint32_t kFnv32Basis = 0x811C9DC5u;
inline constexpr uint32_t kFnv32Prime = 0x01000193u;

// Absorbs len bytes into h: h = (h ^ byte) * prime for each byte in order.
inline uint64_t fnv1a64_update(uint64_t h, const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < len; ++i) h = (h ^ p[i]) * kFnv64Prime;
  return h;
}

// One whole value mixed in a single step: h = (h ^ v) * prime. Used for
// trailing counts and for word-wise keys.
inline constexpr uint64_t fnv1a64_mix(uint64_t h, uint64_t v) { return (h ^ v) * kFnv64Prime; }

// Absorbs 32-bit words, each as four bytes low byte first (the same result as
// fnv1a64_update over the words' little-endian bytes on any host).
inline uint64_t fnv1a64_words(uint64_t h, const uint32_t* words, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const uint32_t w = words[i];
    h = (h ^ (w & 0xFF)) * kFnv64Prime;
    h = (h ^ ((w >> 8) & 0xFF)) * kFnv64Prime;
    h = (h ^ ((w >> 16) & 0xFF)) * kFnv64Prime;
    h = (h ^ (w >> 24)) * kFnv64Prime;
  }
  return h;
}

inline uint64_t fnv1a64(const void* data, size_t len) { return fnv1a64_update(kFnv64Basis, data, len); }

inline uint32_t fnv1a32_update(uint32_t h, const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < len; ++i) h = (h ^ p[i]) * kFnv32Prime;
  return h;
}
