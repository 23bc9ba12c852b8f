/*
 * Checks the PNG writer in two ways: by taking its output apart byte by byte, and by decoding it
 * with stb_image. Pixels from pattern go through encode, which writes a temporary file and reads
 * it back; parse_chunks then splits the bytes and walk_zlib unpacks the IDAT data. That unpacking
 * handles stored blocks alone, so a writer that began to compress would fail here even if its
 * images still decoded.
 */
#include "util/png.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "temp_dir.h"

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

namespace {

uint32_t be32(const uint8_t* p) { return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]; }

// Works bit by bit without a table, as a plain reference for the CRC that PNG uses. Empty input
// gives 0.
uint32_t crc_bitwise(const uint8_t* p, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  while (n--) {
    crc ^= *p++;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. The write leaves
// the position at the end of the file, so ftell gives the size and must come before the rewind.
std::vector<uint8_t> encode(const std::vector<uint8_t>& rgb, uint32_t w, uint32_t h) {
  std::FILE* f = std::tmpfile();
  EXPECT_NE(f, nullptr);
  if (!f) return {};
  EXPECT_EQ(png_write_rgb24(f, rgb.data(), w, h), 1);
  std::vector<uint8_t> bytes(static_cast<size_t>(std::ftell(f)));
  std::rewind(f);
  EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
  return bytes;
}

struct Chunk {
  std::string type;
  std::vector<uint8_t> data;
};

// Splits a PNG into chunks, checking the signature and every CRC.
std::vector<Chunk> parse_chunks(const std::vector<uint8_t>& png) {
  static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<Chunk> chunks;
  if (png.size() < 8 || std::memcmp(png.data(), sig, 8) != 0) {
    ADD_FAILURE() << "bad signature";
    return chunks;
  }
  size_t pos = 8;
  while (pos + 12 <= png.size()) {
    const uint32_t len = be32(&png[pos]);
    // A length that runs past the end stops the walk, and the check on pos after the loop then
    // fails.
    if (pos + 12 + len > png.size()) break;
    Chunk c{std::string(reinterpret_cast<const char*>(&png[pos + 4]), 4),
            std::vector<uint8_t>(png.begin() + pos + 8, png.begin() + pos + 8 + len)};
    // The CRC covers the type and the data but not the length field, hence len + 4 bytes starting
    // at the type.
    EXPECT_EQ(be32(&png[pos + 8 + len]), crc_bitwise(&png[pos + 4], len + 4)) << c.type;
    chunks.push_back(std::move(c));
    pos += 12 + len;
  }
  EXPECT_EQ(pos, png.size()) << "trailing bytes";
  return chunks;
}

struct StoredStream {
  std::vector<size_t> block_lengths;
  std::vector<uint8_t> data;
  bool adler_ok = false;
};

StoredStream walk_zlib(const std::vector<uint8_t>& z) {
  StoredStream s;
  // Two header bytes and a four-byte checksum make 6 the minimum. The header read as one
  // big-endian number must divide by 31, as 0x7801 = 31 * 991 does.
  if (z.size() < 6 || z[0] != 0x78 || ((z[0] << 8) | z[1]) % 31 != 0) {
    ADD_FAILURE() << "bad zlib header";
    return s;
  }
  size_t pos = 2;
  for (bool final = false; !final;) {
    if (pos + 5 > z.size()) {
      ADD_FAILURE() << "truncated stored block";
      return s;
    }
    // Bit 0 marks the final block and bits 1 and 2 hold the type, 0 for stored. Stored data ends
    // on a byte boundary, so the next header starts on a whole byte.
    EXPECT_EQ(z[pos] & 0x06, 0) << "block type is not stored";
    final = z[pos] & 1;
    const size_t len = z[pos + 1] | (z[pos + 2] << 8);
    const size_t nlen = z[pos + 3] | (z[pos + 4] << 8);
    EXPECT_EQ(len ^ 0xFFFF, nlen);
    pos += 5;
    s.block_lengths.push_back(len);
    s.data.insert(s.data.end(), z.begin() + pos, z.begin() + pos + len);
    pos += len;
  }
  uint32_t a = 1, b = 0;
  for (uint8_t byte : s.data) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  EXPECT_EQ(pos + 4, z.size());
  // The size test comes first so that be32 reads the checksum only when its four bytes are there.
  s.adler_ok = pos + 4 == z.size() && be32(&z[pos]) == ((b << 16) | a);
  return s;
}

std::vector<uint8_t> pattern(uint32_t w, uint32_t h) {
  std::vector<uint8_t> rgb(size_t{w} * h * 3);
  // The multiplied part alone would repeat every 256 bytes; mixing in i >> 7 varies it, so
  // misplaced data shows up.
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>((i * 31) ^ (i >> 7));
  return rgb;
}

TEST(Png, DecodesToTheSamePixelsWithTheExpectedStoredBlocks) {
  struct Case {
    uint32_t w, h;
    std::vector<size_t> blocks;
  };
  // Each row gains one filter byte, so the stream holds h * (3w + 1) bytes, cut into blocks of at
  // most 65,535. For 320x240 that is 240 * 961 = 230,640: three full blocks and 34,035 left over.
  const Case cases[] = {
      {1, 1, {4}},
      {428, 51, {65535}},      // filtered size exactly 65,535: one block
      {85, 256, {65535, 1}},   // 65,536: a second block of one byte
      {341, 64, {65535, 1}},
      {28, 771, {65535}},
      {320, 240, {65535, 65535, 65535, 34035}},
      {3, 7, {70}},
  };
  for (const auto& c : cases) {
    const auto rgb = pattern(c.w, c.h);
    const auto png = encode(rgb, c.w, c.h);
    const auto chunks = parse_chunks(png);
    ASSERT_EQ(chunks.size(), 3u) << c.w << "x" << c.h;
    EXPECT_EQ(chunks[0].type, "IHDR");
    EXPECT_EQ(chunks[1].type, "IDAT");
    EXPECT_EQ(chunks[2].type, "IEND");
    EXPECT_TRUE(chunks[2].data.empty());
    const auto stream = walk_zlib(chunks[1].data);
    EXPECT_EQ(stream.block_lengths, c.blocks) << c.w << "x" << c.h;
    EXPECT_TRUE(stream.adler_ok) << c.w << "x" << c.h;

    int w = 0, h = 0, comp = 0;
    // The last argument asks for three channels, while comp reports what the file itself holds.
    stbi_uc* pixels = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &comp, 3);
    ASSERT_NE(pixels, nullptr) << stbi_failure_reason();
    EXPECT_EQ(w, static_cast<int>(c.w));
    EXPECT_EQ(h, static_cast<int>(c.h));
    EXPECT_EQ(comp, 3);
    EXPECT_EQ(std::memcmp(pixels, rgb.data(), rgb.size()), 0) << c.w << "x" << c.h;
    stbi_image_free(pixels);
  }
}

TEST(Png, EmptyImageStillEndsItsStreamWithOneFinalBlock) {
  const auto png = encode({}, 0, 0);
  const auto chunks = parse_chunks(png);
  ASSERT_EQ(chunks.size(), 3u);
  const auto stream = walk_zlib(chunks[1].data);
  EXPECT_EQ(stream.block_lengths, std::vector<size_t>{0});
  EXPECT_TRUE(stream.adler_ok);
}

TEST(Png, WriteErrorIsReported) {
  TempDir dir;
  const auto path = dir.write("ro.png", "x");
  std::FILE* f = std::fopen(path.c_str(), "rb");  // writes to it fail
  ASSERT_NE(f, nullptr);
  const auto rgb = pattern(4, 4);
  EXPECT_EQ(png_write_rgb24(f, rgb.data(), 4, 4), 0);
  std::fclose(f);
}

TEST(Png, ImageTooLargeForOneChunkIsRefused) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  // Just one pixel exists, so the refusal must come from the dimensions before any pixels are
  // read. The stream size for them would not fit even in 64 bits.
  const uint8_t px[3] = {1, 2, 3};
  EXPECT_EQ(png_write_rgb24(f, px, 0xFFFFFFFFu, 0xFFFFFFFFu), 0);
  std::fclose(f);
}

TEST(Png, ChunkLayout) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  const uint8_t data[3] = {'a', 'b', 'c'};
  png_write_chunk(f, "tEXt", data, 3);
  png_write_chunk(f, "IEND", nullptr, 0);
  std::vector<uint8_t> bytes(static_cast<size_t>(std::ftell(f)));
  std::rewind(f);
  ASSERT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
  // A chunk is 12 bytes plus its data: 15 for tEXt with three bytes, 12 for the empty IEND, which
  // therefore starts at offset 15.
  ASSERT_EQ(bytes.size(), 15u + 12u);
  EXPECT_EQ(be32(&bytes[0]), 3u);
  EXPECT_EQ(std::string(bytes.begin() + 4, bytes.begin() + 11), "tEXtabc");
  EXPECT_EQ(be32(&bytes[11]), crc_bitwise(&bytes[4], 7));
  // The standard IEND chunk.
  const uint8_t iend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  EXPECT_EQ(std::memcmp(&bytes[15], iend, 12), 0);
}

}  // namespace
