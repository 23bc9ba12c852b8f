// Test images with a chosen CRC-32 (the identity of a console BIOS image).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/crc32.h"

namespace tw_test {

// Sets the last four bytes so the whole buffer has CRC-32 `target`: the
// register is run backwards from the wanted value through the table.
inline void forge_crc(std::vector<uint8_t>& data, uint32_t target) {
  uint32_t table[256];
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    table[i] = c;
  }
  const size_t n = data.size() - 4;
  const uint32_t state = crc32_update(0xFFFFFFFFu, data.data(), n);
  uint32_t r = ~target;
  for (int step = 0; step < 4; ++step) {
    uint32_t idx = 0;
    while ((table[idx] >> 24) != (r >> 24)) ++idx;
    r = ((r ^ table[idx]) << 8) | idx;
  }
  const uint32_t x = r ^ state;
  for (int i = 0; i < 4; ++i) data[n + i] = static_cast<uint8_t>(x >> (8 * i));
}

}  // namespace tw_test
