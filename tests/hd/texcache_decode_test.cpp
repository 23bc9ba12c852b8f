// Replacement image decoding: format signatures, the size limits decided on
// the header alone, and RGBA output for PNG, JPEG and WebP.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <stb/stb_image_write.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include "hd/hd_decode.h"
#include "util/png.h"

namespace {

// 64 x 1024 x 1024. Most calls pass it as the decoded budget; one check also uses it as the
// encoded length limit.
constexpr uint64_t k64M = 67108864;

// Runs a writer on an in-memory stream and returns the bytes.
template <typename F>
std::vector<uint8_t> mem_file(F write) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* f = open_memstream(&buf, &len);
  write(f);
  // The stream sets buf and len when it is flushed or closed, so they must not be read before
  // this. The buffer then belongs to the caller, hence the copy and the free.
  std::fclose(f);
  std::vector<uint8_t> out(buf, buf + len);
  std::free(buf);
  return out;
}

// Signature and IHDR only: enough for the header probe.
std::vector<uint8_t> png_header(uint32_t w, uint32_t h) {
  return mem_file([&](std::FILE* f) {
    const uint8_t sig[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    std::fwrite(sig, 1, 8, f);
    // PNG stores sizes with the high byte first, so 8192 becomes 00 00 20 00. The tail means 8
    // bits per channel and colour type 6, which is RGBA.
    const uint8_t ihdr[13] = {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w),
                              uint8_t(h >> 24), uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h),
                              8, 6, 0, 0, 0};
    png_write_chunk(f, "IHDR", ihdr, sizeof ihdr);
  });
}

// The image writer may deliver its output in several pieces, so each call adds to the end. The
// void pointer matches the writer's callback signature.
void append(std::vector<uint8_t>* out, void* data, int size) {
  auto* p = static_cast<uint8_t*>(data);
  out->insert(out->end(), p, p + size);
}

// Callers that only want the verdict or the message leave p out, and the result goes into a local
// that is dropped.
bool probe(const std::vector<uint8_t>& b, uint64_t budget, std::string* err, TexcacheImageProbe* p = nullptr) {
  TexcacheImageProbe local;
  return texcache_image_probe(b.data(), b.size(), budget, p ? p : &local, err);
}

TEST(TexcacheDecode, SignaturesAndHeaderErrors) {
  std::string err = "stale";
  // Begins with the JPEG signature but stops inside the first segment, so the format is recognised
  // and the header is what fails.
  const std::vector<uint8_t> jpeg7 = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A};
  EXPECT_FALSE(probe(jpeg7, k64M, &err));
  EXPECT_EQ(err, "malformed JPEG texture image header");
  // A single byte that begins a JPEG signature is too little to settle the format, so the general
  // message is expected.
  EXPECT_FALSE(probe({0xFF}, k64M, &err));
  EXPECT_EQ(err, "texture image must be PNG, JPEG, or WebP");
  const char gif_bytes[] = "GIF89a\x01\x00\x01\x00\x80\x00\x00";
  // The length is given explicitly because the bytes contain zeros, which would end a plain C
  // string early; the -1 drops the literal's own terminator.
  const std::string gif(gif_bytes, sizeof gif_bytes - 1);
  EXPECT_FALSE(probe(std::vector<uint8_t>(gif.begin(), gif.end()), k64M, &err));
  EXPECT_EQ(err, "texture image must be PNG, JPEG, or WebP");
  std::vector<uint8_t> bad_png = png_header(4, 4);
  // 8 signature bytes plus the 4 length bytes of IHDR, so the chunk type is already missing.
  bad_png.resize(12);  // signature and a cut chunk header
  EXPECT_FALSE(probe(bad_png, k64M, &err));
  EXPECT_EQ(err, "malformed PNG texture image header");
  const char riff_bytes[] = "RIFF\x10\x00\x00\x00WEBPVP8 \x04\x00\x00\x00\x00\x00\x00\x00";
  const std::string riff(riff_bytes, sizeof riff_bytes - 1);
  EXPECT_FALSE(probe(std::vector<uint8_t>(riff.begin(), riff.end()), k64M, &err));
  EXPECT_EQ(err, "malformed WebP texture image header");
  EXPECT_FALSE(texcache_image_probe(nullptr, 0, k64M, nullptr, &err));
  EXPECT_EQ(err, "texture image is empty");
  // The encoded limit is decided before the content is looked at.
  EXPECT_FALSE(texcache_image_probe(jpeg7.data(), k64M + 1, k64M, nullptr, &err));
  // The length passed is far larger than the seven-byte array, so reading up to it before this
  // check would run off the end.
  EXPECT_EQ(err, "texture image exceeds 64 MiB encoded limit");
}

TEST(TexcacheDecode, SizeLimitsOnTheHeader) {
  // Sizes are width x height x 4 bytes. 8192 x 2048 gives exactly 67108864 and passes; one more
  // row does not. 4096 x 4097 fails even with an unlimited budget, so the 64 MiB cap holds apart
  // from the caller's. 16 x 16 needs 1024, and a budget of 1023 is refused with the same fixed
  // wording.
  struct Case {
    uint32_t w, h;
    uint64_t budget;
    const char* error;  // null: accepted
  } cases[] = {
      {8192, 2048, k64M, nullptr},
      {8192, 2049, k64M, "texture image exceeds decoded RGBA budget (maximum 64 MiB)"},
      {8193, 1, k64M, "texture image dimensions exceed 8192 pixels per side"},
      {1, 8193, k64M, "texture image dimensions exceed 8192 pixels per side"},
      {4096, 4097, ~0ull, "texture image exceeds decoded RGBA budget (maximum 64 MiB)"},  // 16 M pixels
      {4096, 4096, ~0ull, nullptr},
      {16, 16, 1023, "texture image exceeds decoded RGBA budget (maximum 64 MiB)"},
      {16, 16, 1024, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    std::string err;
    TexcacheImageProbe p;
    // The bytes hold no pixel data, so the accepted cases show that the header alone decides.
    const bool ok = probe(png_header(c.w, c.h), c.budget, &err, &p);
    EXPECT_EQ(ok, c.error == nullptr);
    if (c.error) {
      EXPECT_EQ(err, c.error);
    } else {
      EXPECT_EQ(err, "");
      EXPECT_EQ(p.width, c.w);
      EXPECT_EQ(p.height, c.h);
      // Kind is 0 for PNG; the tests below expect 1 for JPEG and 2 for WebP.
      EXPECT_EQ(p.kind, 0u);
    }
  }
  // 7 is a marker: the refused 9000-pixel image must leave w alone, and the accepted one must
  // overwrite both.
  uint32_t w = 7, h = 7;
  TexcacheImageProbe p;
  std::string err;
  const auto big = png_header(9000, 1);
  EXPECT_FALSE(texcache_image_probe_checked(big.data(), big.size(), k64M, &p, &err, &w, &h));
  EXPECT_EQ(w, 7u);
  const auto ok = png_header(3, 5);
  EXPECT_TRUE(texcache_image_probe_checked(ok.data(), ok.size(), k64M, &p, &err, &w, &h));
  EXPECT_EQ(w, 3u);
  EXPECT_EQ(h, 5u);
}

TEST(TexcacheDecode, PngAndJpegDecodeToRgba) {
  // An RGB PNG from the project's own writer gains an opaque alpha channel.
  const uint8_t rgb[2 * 1 * 3] = {10, 20, 30, 200, 100, 50};
  const auto png = mem_file([&](std::FILE* f) { png_write_rgb24(f, rgb, 2, 1); });
  TexcacheDecodedImage img;
  std::string err;
  ASSERT_TRUE(texcache_image_decode(png.data(), png.size(), k64M, &img, &err)) << err;
  EXPECT_EQ(img.width, 2u);
  EXPECT_EQ(img.height, 1u);
  EXPECT_EQ(img.pixels, (std::vector<uint8_t>{10, 20, 30, 255, 200, 100, 50, 255}));

  // A grey-scale PNG also comes out with four channels.
  const uint8_t grey[4] = {0, 85, 170, 255};
  std::vector<uint8_t> gpng;
  // The vector travels through the writer's context pointer because a lambda with captures cannot
  // become a C callback. The final 2 is the row stride: two pixels of one channel.
  stbi_write_png_to_func([](void* ctx, void* d, int n) { append(static_cast<std::vector<uint8_t>*>(ctx), d, n); },
                         &gpng, 2, 2, 1, grey, 2);
  ASSERT_TRUE(texcache_image_decode(gpng.data(), gpng.size(), k64M, &img, &err)) << err;
  EXPECT_EQ(img.pixels, (std::vector<uint8_t>{0, 0, 0, 255, 85, 85, 85, 255, 170, 170, 170, 255, 255, 255, 255, 255}));

  std::vector<uint8_t> jpg;
  // A single flat colour keeps JPEG loss tiny, which is why a tolerance of 3 is enough below.
  std::vector<uint8_t> flat(8 * 8 * 3, 128);
  stbi_write_jpg_to_func([](void* ctx, void* d, int n) { append(static_cast<std::vector<uint8_t>*>(ctx), d, n); },
                         &jpg, 8, 8, 3, flat.data(), 95);
  TexcacheImageProbe p;
  ASSERT_TRUE(probe(jpg, k64M, &err, &p)) << err;
  EXPECT_EQ(p.kind, 1u);
  ASSERT_TRUE(texcache_image_decode(jpg.data(), jpg.size(), k64M, &img, &err)) << err;
  ASSERT_EQ(img.pixels.size(), 8u * 8 * 4);
  EXPECT_NEAR(img.pixels[0], 128, 3);
  EXPECT_EQ(img.pixels[3], 255);

  // A budget below the image's bytes refuses a valid image; the output is empty.
  EXPECT_FALSE(texcache_image_decode(jpg.data(), jpg.size(), 255, &img, &err));
  // 8 x 8 x 4 = 256 bytes, so a budget of 255 is one short.
  EXPECT_EQ(err, "texture image exceeds decoded RGBA budget (maximum 64 MiB)");
  // img still held the 8 x 8 result of the decode before, so a refusal has to clear the old pixels
  // and size.
  EXPECT_TRUE(img.pixels.empty());
  EXPECT_EQ(img.width, 0u);

  // A valid header over a cut payload.
  std::vector<uint8_t> cut = png;
  // The closing IEND chunk takes 12 bytes, so removing 20 also cuts into the chunk before it,
  // while the header at the front stays whole.
  cut.resize(cut.size() - 20);
  EXPECT_FALSE(texcache_image_decode(cut.data(), cut.size(), k64M, &img, &err));
  EXPECT_EQ(err, "malformed PNG/JPEG texture image payload");
}

TEST(TexcacheDecode, WebPStillAndAnimated) {
  // A still lossless WebP with alpha.
  const uint8_t rgba[2 * 2 * 4] = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 9, 9, 9, 255};
  uint8_t* out = nullptr;
  // The stride is 8, two pixels of four bytes. The encoder allocates the output, which has to go
  // back through WebPFree once copied.
  const size_t size = WebPEncodeLosslessRGBA(rgba, 2, 2, 8, &out);
  ASSERT_GT(size, 0u);
  std::vector<uint8_t> webp(out, out + size);
  WebPFree(out);
  TexcacheImageProbe p;
  std::string err;
  ASSERT_TRUE(probe(webp, k64M, &err, &p)) << err;
  EXPECT_EQ(p.kind, 2u);
  TexcacheDecodedImage img;
  ASSERT_TRUE(texcache_image_decode(webp.data(), webp.size(), k64M, &img, &err)) << err;
  EXPECT_EQ(img.width, 2u);
  EXPECT_EQ(img.height, 2u);
  // Covers pixels 0 and 1, including the half-transparent one. Pixel 2 has alpha 0, and a lossless
  // encoder may change the colour beneath it, so only its alpha, byte 11, is checked. Bytes 12 to
  // 15 are pixel 3.
  EXPECT_EQ(0, std::memcmp(img.pixels.data(), rgba, 4 * 2));  // visible pixels exact
  EXPECT_EQ(img.pixels[11], 0);                                // transparent stays transparent
  EXPECT_EQ(0, std::memcmp(img.pixels.data() + 12, rgba + 12, 4));

  // Two frames through the animation encoder.
  WebPAnimEncoderOptions aopt;
  ASSERT_TRUE(WebPAnimEncoderOptionsInit(&aopt));
  WebPAnimEncoder* enc = WebPAnimEncoderNew(2, 2, &aopt);
  ASSERT_NE(enc, nullptr);
  WebPConfig cfg;
  ASSERT_TRUE(WebPConfigInit(&cfg));
  cfg.lossless = 1;
  int ts = 0;
  for (int frame = 0; frame < 2; ++frame) {
    WebPPicture pic;
    ASSERT_TRUE(WebPPictureInit(&pic));
    // Set before the import so that the pixels are stored as ARGB, the form lossless encoding
    // works on.
    pic.use_argb = 1;
    pic.width = 2;
    pic.height = 2;
    uint8_t px[16];
    // The second frame is the inverse of the first. Two equal frames could be merged by the
    // encoder into one still image, which would not test the refusal.
    for (int i = 0; i < 16; ++i) px[i] = static_cast<uint8_t>(frame ? 255 - rgba[i] : rgba[i]);
    ASSERT_TRUE(WebPPictureImportRGBA(&pic, px, 8));
    ASSERT_TRUE(WebPAnimEncoderAdd(enc, &pic, ts, &cfg));
    WebPPictureFree(&pic);
    ts += 100;
  }
  // A null frame ends the sequence and must precede the assembly. Frames start at 0 and 100, and
  // the closing time of 200 gives the last one its duration.
  ASSERT_TRUE(WebPAnimEncoderAdd(enc, nullptr, ts, nullptr));
  WebPData data;
  WebPDataInit(&data);
  ASSERT_TRUE(WebPAnimEncoderAssemble(enc, &data));
  std::vector<uint8_t> anim(data.bytes, data.bytes + data.size);
  // The assembled data is owned by this test, apart from the encoder, so both are released once
  // the bytes are copied.
  WebPDataClear(&data);
  WebPAnimEncoderDelete(enc);
  EXPECT_FALSE(probe(anim, k64M, &err));
  EXPECT_EQ(err, "animated WebP texture images are unsupported");
}

}  // namespace
