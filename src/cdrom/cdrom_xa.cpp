// XA-ADPCM: 18 sound groups per sector, each 128 bytes: headers of the eight
// sound units at bytes 4-11 (0-3 and 12-15 are copies), then 28 words of
// 4 bytes. Sound unit u takes byte u/2 of each word, low nibble for even u.
// A header gives the shift (bits 0-3; 13-15 act as 12, i.e. shift 0) and the
// prediction filter (bits 4-5); bits 6-7 are unused. Filter coefficients are
// in 1/64 units, as the console's decoder uses them.
#include "cdrom/cdrom_xa.h"

namespace cdrom {

namespace {

constexpr int32_t kFilters[4][2] = {{0, 0}, {60, 0}, {115, -52}, {98, -55}};

inline int16_t clamp16(int32_t v) {
  return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
}

// One sound unit of 28 samples, written every `stride` int16 values.
void decode_unit(const uint8_t* group, int unit, int32_t& prev1, int32_t& prev2, int16_t* out, int stride) {
  const uint8_t header = group[4 + unit];
  int shift = 12 - (header & 0x0F);
  if (shift < 0) shift = 0;
  const int32_t f0 = kFilters[(header >> 4) & 3][0];
  const int32_t f1 = kFilters[(header >> 4) & 3][1];
  int32_t p1 = prev1, p2 = prev2;
  for (int k = 0; k < 28; ++k) {
    const uint8_t b = group[16 + 4 * k + unit / 2];
    const int32_t nibble = (unit & 1) ? (b >> 4) : (b & 0x0F);
    const int32_t n = static_cast<int32_t>(static_cast<uint32_t>(nibble) << 28) >> 28;  // sign-extend
    const int32_t s = clamp16(n * (1 << shift) + ((p1 * f0 + p2 * f1 + 32) >> 6));
    p2 = p1;
    p1 = s;
    out[k * stride] = static_cast<int16_t>(s);
  }
  prev1 = p1;
  prev2 = p2;
}

}  // namespace

int32_t xa_coding_rate(uint8_t coding) {
  if (coding & 0x30) return 0;  // 8-bit samples
  switch ((coding >> 2) & 3) {
    case 0: return 37800;
    case 1: return 18900;
    default: return 0;
  }
}

int xa_decode_sector(const uint8_t* data, uint8_t coding, XaHistory& h, int16_t* out) {
  int frames = 0;
  if (coding & 1) {
    for (int g = 0; g < kXaGroups; ++g) {
      const uint8_t* group = data + g * 128;
      for (int pair = 0; pair < 4; ++pair) {
        int16_t* f = out + 2 * frames;
        decode_unit(group, 2 * pair, h.left_prev1, h.left_prev2, f, 2);
        decode_unit(group, 2 * pair + 1, h.right_prev1, h.right_prev2, f + 1, 2);
        frames += 28;
      }
    }
  } else {
    int16_t mono[28];
    for (int g = 0; g < kXaGroups; ++g) {
      const uint8_t* group = data + g * 128;
      for (int unit = 0; unit < 8; ++unit) {
        decode_unit(group, unit, h.left_prev1, h.left_prev2, mono, 1);
        for (int k = 0; k < 28; ++k) out[2 * (frames + k)] = out[2 * (frames + k) + 1] = mono[k];
        frames += 28;
      }
    }
    h.right_prev1 = h.left_prev1;
    h.right_prev2 = h.left_prev2;
  }
  return frames;
}

int xa_resample(const int16_t* in, int n, int32_t rate, int16_t* out) {
  if (n <= 0 || rate <= 0) return 0;
  int count = 0;
  int64_t p = 0;
  int i = 0;
  while (count < kXaMaxOutput) {
    const int j = i + 1 < n ? i + 1 : i;
    for (int c = 0; c < 2; ++c) {
      const int64_t a = in[2 * i + c], b = in[2 * j + c];
      out[2 * count + c] = static_cast<int16_t>(a + (b - a) * p / kCdRate);  // truncates toward zero
    }
    ++count;
    p += rate;
    if (p >= kCdRate) {
      i += static_cast<int>(p / kCdRate);
      p %= kCdRate;
    }
    if (i >= n) break;
  }
  return count;
}

void cd_volume_apply(int16_t* frames, int n, const uint8_t volume[4]) {
  if (volume[0] == 0x80 && volume[1] == 0 && volume[2] == 0 && volume[3] == 0x80) return;
  const int32_t ll = volume[0], lr = volume[1], rl = volume[2], rr = volume[3];
  for (int k = 0; k < n; ++k) {
    const int32_t l = frames[2 * k], r = frames[2 * k + 1];
    frames[2 * k] = clamp16(((l * ll) >> 7) + ((r * rl) >> 7));
    frames[2 * k + 1] = clamp16(((l * lr) >> 7) + ((r * rr) >> 7));
  }
}

}  // namespace cdrom
