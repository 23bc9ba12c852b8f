// Test-side XA-ADPCM sector builder: sound groups from chosen headers and
// 4-bit values, and raw mode-2 form-2 sectors carrying them.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

namespace xaenc {

// One sound unit: header (shift in bits 0-3, filter in bits 4-5) and 28
// signed 4-bit values (-8..7).
struct Unit {
  uint8_t header = 0x0C;  // shift field 12: values taken as they are, no filter
  int8_t nibbles[28] = {};
};

// 18 groups x 8 units -> 2304 bytes of sound groups.
inline std::vector<uint8_t> sound_groups(const std::vector<Unit>& units) {
  std::vector<uint8_t> out(2304, 0);
  for (size_t i = 0; i < units.size() && i < 18 * 8; ++i) {
    uint8_t* g = out.data() + (i / 8) * 128;
    const int u = int(i % 8);
    g[u < 4 ? u : u + 8] = units[i].header;  // the copies in bytes 0-3 and 12-15
    g[4 + u] = units[i].header;
    for (int k = 0; k < 28; ++k) {
      const uint8_t n = uint8_t(units[i].nibbles[k]) & 0x0F;
      uint8_t& b = g[16 + 4 * k + u / 2];
      b = (u & 1) ? uint8_t((b & 0x0F) | (n << 4)) : uint8_t((b & 0xF0) | n);
    }
  }
  return out;
}

inline uint8_t bcd(uint32_t v) { return uint8_t(v + (v / 10) * 6); }

// Raw mode-2 sector: sync, header for lba, subheader (file, channel,
// submode, coding) twice, then 2304 bytes of sound groups.
inline std::vector<uint8_t> raw_xa_sector(uint32_t lba, uint8_t file, uint8_t channel, uint8_t submode, uint8_t coding,
                                          const std::vector<uint8_t>& groups) {
  std::vector<uint8_t> s(2352, 0);
  for (int i = 1; i < 11; ++i) s[i] = 0xFF;
  const uint32_t a = lba + 150;
  s[12] = bcd(a / 4500);
  s[13] = bcd((a / 75) % 60);
  s[14] = bcd(a % 75);
  s[15] = 2;
  const uint8_t sub[4] = {file, channel, submode, coding};
  std::memcpy(&s[16], sub, 4);
  std::memcpy(&s[20], sub, 4);
  std::memcpy(&s[24], groups.data(), groups.size() < 2304 ? groups.size() : 2304);
  return s;
}

}  // namespace xaenc
