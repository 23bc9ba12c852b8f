// Minimal PNG writer for screenshots: 8-bit RGB or RGBA, image data in stored
// (uncompressed) deflate blocks, so no compression library is needed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

extern "C" {
// Writes a complete PNG of width x height pixels, rows packed back to back at
// 3 bytes per pixel (R, G, B). 1 when the stream shows no write error
// afterwards, 0 on a write error, when a buffer cannot be allocated or when
// the image is too large for one PNG data chunk. The stream is neither
// opened nor closed; on 0 the caller discards what was written.
int32_t png_write_rgb24(std::FILE* file, const uint8_t* rgb, uint32_t width, uint32_t height);
// The same for RGBA rows at 4 bytes per pixel (colour type 6).
int32_t png_write_rgba32(std::FILE* file, const uint8_t* rgba, uint32_t width, uint32_t height);
// Writes one chunk: big-endian length, the four type characters, the data and
// the CRC-32 of type and data (big-endian).
void png_write_chunk(std::FILE* file, const char type[4], const uint8_t* data, size_t len);
}
