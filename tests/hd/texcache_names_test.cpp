// Replacement names (grammar, validation, canonical text), token parsers and
// the XXH3-64 hashes of VRAM rectangles and palettes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <xxhash.h>

#include "hd/hd_names.h"

namespace {

// Sits exactly on the width limit: in P4 each of the 16 source columns holds four texels, so a
// 64-texel rectangle just fits. The first hash is in lowercase, which makes the canonical text
// differ from the input, and the extension is left off so that cases can add their own.
const char* kP4 = "texupload-P4-0123456789abcdef-00000000000000AA-16x32-0-0-64x32-P0-15";

// A null canonical leaves only the exact text unchecked; an accepted name still goes through the
// round trip in the loop.
struct NameCase {
  std::string name;
  bool ok;
  const char* canonical;  // expected formatted text when ok
};

TEST(TexcacheNames, GrammarAndCanonicalText) {
  const std::string p4(kP4);
  // Accepted rows often touch a limit. The STP8 row starts at 2,1 and spans 254x63, so it ends at
  // column 256 (128 columns of two texels) and row 64, the source's last edge. The P4 page at x
  // 192 ends at 256 with width 64 and is refused at 260 with width 68.
  const NameCase cases[] = {
      {p4 + ".png", true, "texupload-P4-0123456789ABCDEF-00000000000000AA-16x32-0-0-64x32-P0-15"},
      {p4, true, "texupload-P4-0123456789ABCDEF-00000000000000AA-16x32-0-0-64x32-P0-15"},  // alias keys
      {p4 + ".PNG", true, nullptr},
      {p4 + ".webp", true, nullptr},
      {p4 + ".jpeg", true, nullptr},
      {p4 + ".txt", false, nullptr},
      {"texupload-P4-0123456789abcdef-00000000000000AA-16x32-0-0-64x32-P0-16.png", false, nullptr},  // P4 max < 16
      {"texupload-P4-0123456789abcdef-00000000000000AA-16x32-0-0-62x32-P0-15.png", false, nullptr},  // 62 % 4
      {"texupload-P4-0123456789abcdef-00000000000000AA-15x32-0-0-64x32-P0-15.png", false, nullptr},  // 64 > 15*4
      {"texupload-P4-0123456789abcde-00000000000000AA-16x32-0-0-64x32-P0-15.png", false, nullptr},   // 15 digits
      {"texupload-P4-0123456789abcdef-00000000000000AA-16x32-0-0-0x32-P0-15.png", false, nullptr},   // size 0
      {"texupload-P4-0123456789abcdef-00000000000000AA-16X32-0-0-64x32-P0-15.png", false, nullptr},  // upper X
      {"dir\\texupload-P4-0123456789abcdef-00000000000000AA-16x32-0-0-64x32-P0-15.png", false, nullptr},
      {"a/texupload-P4-0123456789abcdef-00000000000000AA-16x32-0-0-64x32-P0-15.png", false, nullptr},
      {"texupload-P4-0123456789abcdef-00000000000000AA-0016x032-00-0-64x32-P00-015.png", true,
       "texupload-P4-0123456789ABCDEF-00000000000000AA-16x32-0-0-64x32-P0-15"},  // leading zeros
      {"texpage-STC16-0000000000000001-256x256-0-0-256x256", true,
       "texpage-STC16-0000000000000001-256x256-0-0-256x256"},
      {"texpage-C16-0000000000000001-256x255-0-0-16x16", false, nullptr},  // a page has 256 rows
      {"texpage-C16-0000000000000001-0000000000000002-256x256-0-0-16x16-P0-0", false, nullptr},  // C16 with 10
      {"texupload-P8-0000000000000001-16x16-0-0-16x16", false, nullptr},                        // P8 with 7
      {"texupload-ST-0000000000000001-16x16-0-0-16x16", false, nullptr},                        // bare ST
      {"TEXUPLOAD-C16-0000000000000001-16x16-0-0-16x16", false, nullptr},
      {"texupload-C16-0000000000000001-16x16-0-0-16x16", true, "texupload-C16-0000000000000001-16x16-0-0-16x16"},
      {"texupload-STP8-00000000000000FF-0000000000000010-128x64-2-1-254x63-P16-31.jpg", true,
       "texupload-STP8-00000000000000FF-0000000000000010-128x64-2-1-254x63-P16-31"},
      {"texupload-P8-00000000000000FF-0000000000000010-128x64-1-0-16x16-P0-1.png", false, nullptr},  // odd x
      {"texupload-P8-00000000000000FF-0000000000000010-128x64-0-0-16x16-P9-8.png", false, nullptr},  // min > max
      {"texupload-P8-00000000000000FF-0000000000000010-128x64-0-0-16x16-P0-256.png", false, nullptr},
      {"texupload-C16-0000000000000001-1025x16-0-0-16x16", false, nullptr},
      {"texupload-C16-0000000000000001-16x513-0-0-16x16", false, nullptr},
      {"texpage-P4-0000000000000001-0000000000000002-64x256-192-0-68x16-P0-15", false, nullptr},  // past 256
      {"texpage-P4-0000000000000001-0000000000000002-64x256-192-0-64x16-P0-15", true, nullptr},
      {"", false, nullptr},
  };
  for (const NameCase& c : cases) {
    // A failed ASSERT leaves the whole test and skips the remaining rows, so the trace has to tell
    // which name was being parsed.
    SCOPED_TRACE(c.name);
    ReplacementName n;
    n.width = 777;  // untouched on failure
    const int r = texcache_parse_name(c.name.c_str(), &n);
    ASSERT_EQ(r, c.ok ? 1 : 0);
    if (!c.ok) {
      EXPECT_EQ(n.width, 777);
      continue;
    }
    // Canonical text must be a fixed point: it parses again and formats to itself, whatever
    // extension, letter case or leading zeros the input had.
    const std::string text = texcache_entry_name(n);
    if (c.canonical) EXPECT_EQ(text, c.canonical);
    ReplacementName again;
    ASSERT_EQ(texcache_parse_name(text.c_str(), &again), 1);
    EXPECT_EQ(texcache_entry_name(again), text);
  }

  ReplacementName st;
  // The ST prefix becomes a flag of its own, so STC16 gives the same mode 2 as plain C16; kind 1
  // is texpage.
  ASSERT_EQ(texcache_parse_name("texpage-STC16-0000000000000001-256x256-0-0-256x256", &st), 1);
  EXPECT_EQ(st.semi_transparent, 1);
  EXPECT_EQ(st.kind, 1);
  EXPECT_EQ(st.mode, 2);
  EXPECT_EQ(texcache_parse_name(std::string(193, 'a').c_str(), &st), 0);
  EXPECT_EQ(texcache_parse_name(nullptr, &st), 0);
}

TEST(TexcacheNames, FormattingRefusesInvalidRecordsAndShortBuffers) {
  ReplacementName n;
  ASSERT_EQ(texcache_parse_name(kP4, &n), 1);
  char buf[192];
  ASSERT_EQ(texcache_format_dump_name(n, buf, sizeof buf), 1);
  // strlen leaves out the terminator. The text has 68 characters here, so a size of 68 is refused
  // and 69 is an exact fit.
  const size_t len = std::strlen(buf);
  EXPECT_EQ(texcache_format_dump_name(n, buf, len), 0);  // no room for the terminator
  EXPECT_EQ(texcache_format_dump_name(n, buf, len + 1), 1);
  ReplacementName c16 = n;
  c16.mode = 2;
  EXPECT_EQ(texcache_name_valid(c16), 0);  // C16 with a palette hash
  // This formatter has no status result; an empty string is how a caller learns that the record
  // was refused.
  EXPECT_EQ(texcache_entry_name(c16), "");
}

TEST(TexcacheNames, TokenParsers) {
  uint64_t h = 0;
  EXPECT_TRUE(texcache_parse_hex64("FFFFFFFFFFFFFFFF", &h));
  EXPECT_EQ(h, ~0ull);
  // The limit is on the value, not on the number of digits. Names are stricter: the row with a
  // 15-digit hash is refused there.
  EXPECT_TRUE(texcache_parse_hex64("00000000000000000aB", &h));  // leading zeros still fit
  EXPECT_EQ(h, 0xABu);
  EXPECT_FALSE(texcache_parse_hex64("1FFFFFFFFFFFFFFFF", &h));  // 65 bits
  EXPECT_FALSE(texcache_parse_hex64("", &h));
  EXPECT_FALSE(texcache_parse_hex64("0x10", &h));
  EXPECT_FALSE(texcache_parse_hex64("12 ", &h));

  uint16_t a = 0, b = 0;
  EXPECT_TRUE(texcache_parse_u16("65535", &a));
  EXPECT_EQ(a, 65535);
  EXPECT_TRUE(texcache_parse_u16("000065535", &a));
  EXPECT_FALSE(texcache_parse_u16("65536", &a));
  // strtoul would accept a sign or a leading space, and would wrap "-1" to a large value; these
  // parsers take digits only.
  EXPECT_FALSE(texcache_parse_u16("-1", &a));
  EXPECT_FALSE(texcache_parse_u16("+1", &a));
  EXPECT_FALSE(texcache_parse_u16(" 1", &a));
  EXPECT_FALSE(texcache_parse_u16("", &a));
  uint32_t u = 0;
  EXPECT_TRUE(texcache_parse_u32("4294967295", &u));
  EXPECT_EQ(u, 4294967295u);
  EXPECT_FALSE(texcache_parse_u32("4294967296", &u));
  // This value overflows even 64 bits, so a parser that let its accumulator wrap could mistake it
  // for a small number.
  EXPECT_FALSE(texcache_parse_u32("99999999999999999999999", &u));

  EXPECT_TRUE(texcache_parse_size("64x32", &a, &b));
  EXPECT_EQ(a, 64);
  EXPECT_EQ(b, 32);
  EXPECT_FALSE(texcache_parse_size("64X32", &a, &b));
  // Read as width 0 and height 32, not as a hexadecimal number; a zero on either side is refused.
  EXPECT_FALSE(texcache_parse_size("0x32", &a, &b));
  EXPECT_FALSE(texcache_parse_size("64x0", &a, &b));
  EXPECT_FALSE(texcache_parse_size("64x32x2", &a, &b));
  EXPECT_FALSE(texcache_parse_size("x32", &a, &b));

  EXPECT_TRUE(texcache_is_image_path("a/b/c.PNG"));
  EXPECT_TRUE(texcache_is_image_path("c.Jpeg"));
  EXPECT_TRUE(texcache_is_image_path("c.jpg"));
  EXPECT_TRUE(texcache_is_image_path("c.webp"));
  EXPECT_FALSE(texcache_is_image_path("c.bmp"));
  // The extension needs its dot, and in the next case the dot belongs to a folder, not to the last
  // path component.
  EXPECT_FALSE(texcache_is_image_path("png"));
  EXPECT_FALSE(texcache_is_image_path("dir.png/file"));
}

TEST(TexcacheNames, HashesOfVramAndPalettes) {
  // XXH3-64 of no bytes, the published value.
  EXPECT_EQ(texcache_hash_palette(nullptr, 0), 0x2D06800538D394C2ull);
  // A null pointer with a nonzero count gives 0, the same failure value as the rectangle hash, and
  // so differs from the hash of an empty palette.
  EXPECT_EQ(texcache_hash_palette(nullptr, 4), 0u);

  std::vector<uint16_t> vram(TEXTURE_VRAM_PIXELS);
  // The multiplier scatters the values, so reading from a wrong offset or row should change the
  // hash.
  for (size_t i = 0; i < vram.size(); ++i) vram[i] = static_cast<uint16_t>(i * 2654435761u >> 7);

  // A rectangle hashes as its rows packed back to back, one-shot.
  std::vector<uint16_t> packed;
  // Columns 1000 to 1023 end exactly at the right edge of VRAM. Successive rows lie 1024 pixels
  // apart, so the 168 pixels must be gathered before they can be hashed in one call.
  for (int r = 0; r < 7; ++r)
    for (int c = 0; c < 24; ++c) packed.push_back(vram[(100 + r) * 1024 + 1000 + c]);
  const uint64_t rect = texcache_hash_vram_rect(vram.data(), vram.size(), 1000, 100, 24, 7);
  EXPECT_EQ(rect, XXH3_64bits(packed.data(), packed.size() * 2));
  EXPECT_EQ(rect, texcache_hash_palette(packed.data(), packed.size()));
  EXPECT_NE(rect, 0u);

  // 1000 + 25 is 1025, one column too many; in the next case 500 + 13 is 513, one row too many.
  EXPECT_EQ(texcache_hash_vram_rect(vram.data(), vram.size(), 1000, 100, 25, 7), 0u);  // leaves VRAM
  EXPECT_EQ(texcache_hash_vram_rect(vram.data(), vram.size(), 0, 500, 4, 13), 0u);
  // The 4 x 4 rectangle would fit, but a buffer one pixel short of full VRAM is refused whatever
  // the rectangle.
  EXPECT_EQ(texcache_hash_vram_rect(vram.data(), vram.size() - 1, 0, 0, 4, 4), 0u);
  EXPECT_EQ(texcache_hash_vram_rect(nullptr, vram.size(), 0, 0, 4, 4), 0u);
  EXPECT_EQ(texcache_hash_vram_rect(vram.data(), vram.size(), 0, 0, 0, 4), 0u);
  // Full-width rows are already contiguous, so the whole of VRAM hashes like the plain buffer.
  // This also shows that a rectangle may end exactly on both edges.
  EXPECT_EQ(texcache_hash_vram_rect(vram.data(), vram.size(), 0, 0, 1024, 512),
            XXH3_64bits(vram.data(), vram.size() * 2));

  // Known values of fixed content (a ramp 0..15 as a CLUT; an all-zero
  // 16 x 16 block), so a change of seed, secret or byte order shows.
  uint16_t clut[16];
  for (int i = 0; i < 16; ++i) clut[i] = static_cast<uint16_t>(i);
  std::vector<uint16_t> zero(TEXTURE_VRAM_PIXELS, 0);
  // Values recorded from libxxhash 0.8.1 (XXH3_64bits, seed 0).
  EXPECT_EQ(texcache_hash_palette(clut, 16), 0x94D224568C691B63ull);
  // These 512 bytes take XXH3's path for inputs over 240 bytes, while the 32-byte CLUT above takes
  // a short-input path, so the two values pin different parts of the algorithm.
  EXPECT_EQ(texcache_hash_vram_rect(zero.data(), zero.size(), 64, 0, 16, 16), 0xB2987A9D949E807Cull);
}

}  // namespace
