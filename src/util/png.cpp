#include "util/png.h"

#include <cstring>
#include <memory>
#include <new>

#include "util/crc32.h"

namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr size_t kStoredMax = 65535;        // longest stored deflate block
constexpr uint64_t kChunkMax = 0x7FFFFFFF;  // PNG chunk lengths are below 2^31

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Adler-32, with the sums reduced every 5552 bytes (the longest run that
// cannot overflow 32 bits).
uint32_t adler32(const uint8_t* p, size_t n) {
  uint32_t a = 1, b = 0;
  while (n) {
    size_t run = n < 5552 ? n : 5552;
    n -= run;
    while (run--) {
      a += *p++;
      b += a;
    }
    a %= 65521;
    b %= 65521;
  }
  return (b << 16) | a;
}

}  // namespace

extern "C" void png_write_chunk(std::FILE* file, const char type[4], const uint8_t* data, size_t len) {
  uint8_t head[8];
  put_be32(head, static_cast<uint32_t>(len));
  std::memcpy(head + 4, type, 4);
  uint32_t crc = crc32_update(0xFFFFFFFFu, head + 4, 4);
  if (len) crc = crc32_update(crc, data, len);
  uint8_t tail[4];
  put_be32(tail, ~crc);
  std::fwrite(head, 1, 8, file);
  if (len) std::fwrite(data, 1, len, file);
  std::fwrite(tail, 1, 4, file);
}

namespace {

// channels 3 (colour type 2, RGB) or 4 (colour type 6, RGBA).
int32_t png_write_8bit(std::FILE* file, const uint8_t* rgb, uint32_t width, uint32_t height, uint32_t channels) {
  if (!file || (!rgb && width && height)) return 0;
  const uint64_t row = uint64_t{width} * channels + 1;
  const uint64_t filtered = row * height;
  const uint64_t blocks = filtered ? (filtered + kStoredMax - 1) / kStoredMax : 1;
  const uint64_t stream_size = 2 + blocks * 5 + filtered + 4;
  if (stream_size > kChunkMax) return 0;

  std::fwrite(kSignature, 1, sizeof kSignature, file);
  uint8_t ihdr[13];
  put_be32(ihdr, width);
  put_be32(ihdr + 4, height);
  ihdr[8] = 8;   // bit depth
  ihdr[9] = channels == 4 ? 6 : 2;  // colour type: truecolour, with alpha for 4 channels
  ihdr[10] = 0;  // deflate
  ihdr[11] = 0;  // adaptive filtering, each row declares its filter
  ihdr[12] = 0;  // no interlace
  png_write_chunk(file, "IHDR", ihdr, sizeof ihdr);

  // Filtered image: filter type 0 (none) before every row.
  std::unique_ptr<uint8_t[]> image(new (std::nothrow) uint8_t[filtered ? filtered : 1]);
  std::unique_ptr<uint8_t[]> stream(new (std::nothrow) uint8_t[stream_size]);
  if (!image || !stream) return 0;
  const size_t row_bytes = static_cast<size_t>(width) * channels;
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* dst = image.get() + y * row;
    dst[0] = 0;
    std::memcpy(dst + 1, rgb + y * row_bytes, row_bytes);
  }

  uint8_t* out = stream.get();
  *out++ = 0x78;  // deflate, 32 KiB window
  *out++ = 0x01;  // no preset dictionary, fastest level; (0x78 << 8 | 0x01) % 31 == 0
  size_t left = static_cast<size_t>(filtered);
  const uint8_t* src = image.get();
  do {
    const size_t len = left < kStoredMax ? left : kStoredMax;
    left -= len;
    *out++ = left == 0 ? 1 : 0;  // BFINAL, block type 00 (stored)
    out[0] = static_cast<uint8_t>(len);
    out[1] = static_cast<uint8_t>(len >> 8);
    out[2] = static_cast<uint8_t>(~len);
    out[3] = static_cast<uint8_t>(~len >> 8);
    out += 4;
    if (len) std::memcpy(out, src, len);
    out += len;
    src += len;
  } while (left);
  put_be32(out, adler32(image.get(), static_cast<size_t>(filtered)));
  out += 4;

  png_write_chunk(file, "IDAT", stream.get(), static_cast<size_t>(out - stream.get()));
  png_write_chunk(file, "IEND", nullptr, 0);
  return std::ferror(file) ? 0 : 1;
}

}  // namespace

extern "C" int32_t png_write_rgb24(std::FILE* file, const uint8_t* rgb, uint32_t width, uint32_t height) {
  return png_write_8bit(file, rgb, width, height, 3);
}

extern "C" int32_t png_write_rgba32(std::FILE* file, const uint8_t* rgba, uint32_t width, uint32_t height) {
  return png_write_8bit(file, rgba, width, height, 4);
}
