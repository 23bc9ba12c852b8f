/*
 * Turns an encoded PNG, JPEG or WebP image into RGBA bytes in two stages. The probe recognises the
 * format from its leading bytes, reads the dimensions from the header and checks them against the
 * limits and the caller's budget. The decoder runs that probe first and sizes its buffer from the
 * answer, then hands PNG and JPEG to stb_image and WebP to libwebp. Failures come back as false
 * with a message in the optional error string.
 */
#include "hd/hd_decode.h"

#include <webp/decode.h>

#include <climits>
#include <cstring>
#include <new>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace {

constexpr uint8_t kPngSig[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

bool fail(std::string* error, const char* text) {
  if (error) *error = text;
  return false;
}

}  // namespace

bool texcache_image_probe(const uint8_t* data, size_t size, uint64_t budget, TexcacheImageProbe* out,
                          std::string* error) {
  if (error) error->clear();
  if (out) *out = TexcacheImageProbe{};
  if (!data || size == 0) return fail(error, "texture image is empty");
  // This cap also keeps the later casts of size to int lossless.
  if (size > TEXCACHE_IMAGE_MAX_ENCODED) return fail(error, "texture image exceeds 64 MiB encoded limit");
  TexcacheImageProbe p;
  bool stb = false;
  if (size >= 8 && std::memcmp(data, kPngSig, 8) == 0) {
    p.kind = 0;
    stb = true;
  } else if (size < 2) {
    // Reached by a one-byte input, so the JPEG test that follows can read data[1].
    return fail(error, "texture image must be PNG, JPEG, or WebP");
  } else if (data[0] == 0xFF && data[1] == 0xD8) {
    p.kind = 1;
    stb = true;
  }
  if (stb) {
    int w = 0, h = 0, comp = 0;
    if (size > INT_MAX || !stbi_info_from_memory(data, static_cast<int>(size), &w, &h, &comp) || w <= 0 || h <= 0)
      return fail(error, p.kind == 0 ? "malformed PNG texture image header" : "malformed JPEG texture image header");
    p.width = static_cast<uint32_t>(w);
    p.height = static_cast<uint32_t>(h);
  } else if (size > 11 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0) {
    WebPBitstreamFeatures f;
    if (WebPGetFeatures(data, size, &f) != VP8_STATUS_OK) return fail(error, "malformed WebP texture image header");
    if (f.has_animation) return fail(error, "animated WebP texture images are unsupported");
    if (f.width <= 0 || f.height <= 0) return fail(error, "malformed WebP texture image header");
    p.kind = 2;
    p.width = static_cast<uint32_t>(f.width);
    p.height = static_cast<uint32_t>(f.height);
  } else {
    return fail(error, "texture image must be PNG, JPEG, or WebP");
  }
  if (p.width < 1 || p.width > TEXCACHE_IMAGE_MAX_SIDE || p.height < 1 || p.height > TEXCACHE_IMAGE_MAX_SIDE)
    return fail(error, "texture image dimensions exceed 8192 pixels per side");
  // The product is taken in 64 bits. 8192 by 8192 passes the side check but has 67108864 pixels
  // and fails here; 4096 by 4096 is exactly the pixel limit and needs a budget of 67108864 bytes.
  const uint64_t pixels = uint64_t{p.width} * p.height;
  if (pixels > TEXCACHE_IMAGE_MAX_PIXELS || pixels * 4 > budget)
    return fail(error, "texture image exceeds decoded RGBA budget (maximum 64 MiB)");
  if (out) *out = p;
  return true;
}

bool texcache_image_probe_checked(const uint8_t* data, size_t size, uint64_t budget, TexcacheImageProbe* out,
                                  std::string* error, uint32_t* width, uint32_t* height) {
  TexcacheImageProbe p;
  const bool ok = texcache_image_probe(data, size, budget, &p, error);
  if (out) *out = ok ? p : TexcacheImageProbe{};
  if (ok) {
    if (width) *width = p.width;
    if (height) *height = p.height;
  }
  return ok;
}

// A null out still decodes the whole image, which checks the payload as well as the header.
bool texcache_image_decode(const uint8_t* data, size_t size, uint64_t budget, TexcacheDecodedImage* out,
                           std::string* error) {
  if (error) error->clear();
  if (out) *out = TexcacheDecodedImage{};
  TexcacheImageProbe p;
  if (!texcache_image_probe(data, size, budget, &p, error)) return false;
  try {
    const size_t bytes = size_t{p.width} * p.height * 4;
    std::vector<uint8_t> pixels;
    if (p.kind == 2) {
      pixels.assign(bytes, 0);
      if (!WebPDecodeRGBAInto(data, size, pixels.data(), bytes, static_cast<int>(p.width * 4)))
        return fail(error, "malformed WebP texture image payload");
    } else {
      int w = 0, h = 0, comp = 0;
      // The last argument asks for four channels whatever the file holds, which matches the byte
      // count above.
      stbi_uc* rgba = stbi_load_from_memory(data, static_cast<int>(size), &w, &h, &comp, 4);
      if (!rgba) return fail(error, "malformed PNG/JPEG texture image payload");
      // The copy below reads a length computed from the probe, so a smaller decoded image would be
      // read past its end.
      if (static_cast<uint32_t>(w) != p.width || static_cast<uint32_t>(h) != p.height) {
        stbi_image_free(rgba);
        return fail(error, "texture dimensions changed during decode");
      }
      // The buffer belongs to stb_image. If the copy runs out of memory it must be freed here
      // before the outer handler turns the exception into a false return.
      try {
        pixels.assign(rgba, rgba + bytes);
      } catch (...) {
        stbi_image_free(rgba);
        throw;
      }
      stbi_image_free(rgba);
    }
    if (out) {
      out->width = p.width;
      out->height = p.height;
      out->pixels = std::move(pixels);
    }
    return true;
  } catch (const std::bad_alloc&) {
    return fail(error, "texture image allocation failed");
  }
}
