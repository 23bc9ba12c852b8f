// Matching textured draws against tracked uploads: the sampled area per
// colour mode, UV ranges that wrap, the palette hash, coverage by one upload
// and ambiguity.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "pack_fixture.h"
#include "util/crc32.h"

using hd_test::add_entry;

namespace {

struct Vram {
  std::vector<uint16_t> px = std::vector<uint16_t>(1024 * 512);
  uint16_t& at(uint32_t x, uint32_t y) { return px[(y % 512) * 1024 + x % 1024]; }
};

// Writes a w x h rectangle of distinct pixels into VRAM and notes it as an
// upload; returns its CRC-32.
uint32_t upload(TexturePack* pack, Vram& vram, uint32_t x, uint32_t y, uint16_t w, uint16_t h, uint16_t salt) {
  std::vector<uint16_t> px;
  for (uint32_t j = 0; j < h; ++j)
    for (uint32_t i = 0; i < w; ++i) px.push_back(vram.at(x + i, y + j) = static_cast<uint16_t>(salt + i * 7 + j * 31));
  uint32_t crc = 0;
  EXPECT_EQ(texpack_note_upload(pack, x, y, w, h, px.data(), px.size(), &crc), 1);
  return crc;
}

HdDrawKey draw(const Vram& vram, uint16_t page_x, uint16_t page_y, uint8_t mode, uint8_t u0, uint8_t u1, uint8_t v0,
               uint8_t v1, uint16_t clut_x = 0, uint16_t clut_y = 480) {
  HdDrawKey k{};
  k.page_x = page_x, k.page_y = page_y, k.mode = mode;
  k.u_min = u0, k.u_max = u1, k.v_min = v0, k.v_max = v1;
  k.clut_x = clut_x, k.clut_y = clut_y;
  k.vram = vram.px.data();
  k.vram_pixels = vram.px.size();
  return k;
}

int match(const TexturePack* pack, HdDrawKey key, TexPackMatch* out) { return texpack_match_draw(pack, &key, out); }

}  // namespace

TEST(PackMatch, SampledAreaFollowsTheColourMode) {
  // u 0..63, v 0..31 on page (640, 256): 16, 32 or 64 pixels wide.
  struct Case {
    uint8_t mode;
    uint16_t width;
  } cases[] = {{0, 16}, {1, 32}, {2, 64}};
  for (const Case& c : cases) {
    TexturePack pack;
    Vram vram;
    for (int i = 0; i < 256; ++i) vram.at(i, 480) = static_cast<uint16_t>(0x8000 | i);
    const uint32_t palette = texpack_clut_crc(vram.px.data(), vram.px.size(), 0, 480, c.mode);
    const uint32_t narrow = upload(&pack, vram, 640, 256, c.width - 1, 32, 1);
    add_entry(&pack, narrow, palette);
    const HdDrawKey key = draw(vram, 640, 256, c.mode, 0, 63, 0, 31);
    EXPECT_EQ(texpack_match_draw(&pack, &key, nullptr), 0) << int(c.mode);  // one column short
    const uint32_t exact = upload(&pack, vram, 640, 256, c.width, 32, 2);
    add_entry(&pack, exact, palette);
    TexPackMatch m;
    ASSERT_EQ(texpack_match_draw(&pack, &key, &m), 1) << int(c.mode);
    EXPECT_EQ(m.texture_hash, exact);
    EXPECT_EQ(m.palette_hash, palette);
    EXPECT_STREQ(m.path, "/pack/x.png");
    EXPECT_STREQ(m.ini_value, "");
    EXPECT_EQ(m.upload_id, 2u);
    EXPECT_EQ(m.upload_width, c.width);
    EXPECT_EQ(m.upload_height, 32);
    EXPECT_EQ(m.origin_x, 0);
    EXPECT_EQ(m.origin_y, 0);
  }
}

TEST(PackMatch, PaletteHashTakesTheClutTheDrawUses) {
  Vram vram;
  uint8_t bytes[512];
  for (int i = 0; i < 256; ++i) {
    const uint16_t v = static_cast<uint16_t>(0x1000 + i * 3);
    vram.at(1020 + i, 7) = v;  // runs past column 1023 into column 0
    bytes[2 * i] = static_cast<uint8_t>(v), bytes[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
  const uint16_t* v = vram.px.data();
  EXPECT_EQ(texpack_clut_crc(v, vram.px.size(), 1020, 7, 1), crc32_compute(bytes, 512));
  EXPECT_EQ(texpack_clut_crc(v, vram.px.size(), 1020 + 1024, 7 + 512, 0), crc32_compute(bytes, 32));
  EXPECT_EQ(texpack_clut_crc(v, vram.px.size(), 1020, 7, 2), 0u);
  EXPECT_EQ(texpack_clut_crc(v, 524287, 1020, 7, 1), 0u);
  EXPECT_EQ(texpack_clut_crc(nullptr, 524288, 1020, 7, 1), 0u);

  // One texture under two palettes needs one file per palette.
  TexturePack pack;
  const uint32_t tex = upload(&pack, vram, 0, 0, 16, 16, 5);
  for (int i = 0; i < 16; ++i) vram.at(i, 480) = static_cast<uint16_t>(i);
  const uint32_t first = texpack_clut_crc(v, vram.px.size(), 0, 480, 0);
  add_entry(&pack, tex, first);
  const HdDrawKey key = draw(vram, 0, 0, 0, 0, 63, 0, 15);
  EXPECT_EQ(texpack_match_draw(&pack, &key, nullptr), 1);
  vram.at(3, 480) ^= 0x7FFF;
  EXPECT_EQ(texpack_match_draw(&pack, &key, nullptr), 0);
  const uint32_t second = texpack_clut_crc(v, vram.px.size(), 0, 480, 0);
  add_entry(&pack, tex, second);
  TexPackMatch m;
  ASSERT_EQ(texpack_match_draw(&pack, &key, &m), 1);
  EXPECT_EQ(m.palette_hash, second);

  // 15-bit draws use palette hash 0 whatever the CLUT position holds.
  const HdDrawKey direct = draw(vram, 0, 0, 2, 0, 15, 0, 15);
  EXPECT_EQ(texpack_match_draw(&pack, &direct, nullptr), 0);
  add_entry(&pack, tex, 0);
  EXPECT_EQ(texpack_match_draw(&pack, &direct, nullptr), 1);
}

TEST(PackMatch, WrappingUvRangesSampleEveryPiece) {
  // 15-bit, u 250..5: 6 pixels at page_x + 250 and 6 at page_x; v 0..3.
  TexturePack pack;
  Vram vram;
  const uint32_t crc = upload(&pack, vram, 128, 64, 256, 4, 9);
  add_entry(&pack, crc, 0);
  const HdDrawKey key = draw(vram, 128, 64, 2, 250, 5, 0, 3);
  TexPackMatch m;
  ASSERT_EQ(texpack_match_draw(&pack, &key, &m), 1);
  EXPECT_EQ(m.origin_x, 250);
  EXPECT_EQ(m.origin_y, 0);

  // A hole between the pieces changes nothing; one in either piece does.
  texpack_invalidate_rect(&pack, 128 + 6, 64, 244, 4);
  EXPECT_EQ(texpack_match_draw(&pack, &key, &m), 1);
  EXPECT_EQ(m.origin_x, 250);
  texpack_invalidate_rect(&pack, 128 + 5, 66, 1, 1);
  EXPECT_EQ(texpack_match_draw(&pack, &key, nullptr), 0);

  // V wraps the same way: v 254..1 samples rows 254, 255, 0 and 1 of the page.
  TexturePack tall;
  const uint32_t t = upload(&tall, vram, 0, 0, 8, 256, 3);
  add_entry(&tall, t, 0);
  const HdDrawKey vwrap = draw(vram, 0, 0, 2, 0, 7, 254, 1);
  ASSERT_EQ(texpack_match_draw(&tall, &vwrap, &m), 1);
  EXPECT_EQ(m.origin_y, 254);
  texpack_invalidate_rect(&tall, 0, 1, 8, 1);
  EXPECT_EQ(texpack_match_draw(&tall, &vwrap, nullptr), 0);
}

TEST(PackMatch, CoverageComesFromOneUpload) {
  TexturePack pack;
  Vram vram;
  // Half in one upload, half in another: neither matches.
  const uint32_t left = upload(&pack, vram, 0, 0, 32, 32, 1);
  const uint32_t right = upload(&pack, vram, 32, 0, 32, 32, 2);
  add_entry(&pack, left, 0);
  add_entry(&pack, right, 0);
  EXPECT_EQ(match(&pack, draw(vram, 0, 0, 2, 16, 47, 0, 31), nullptr), 0);
  EXPECT_EQ(match(&pack, draw(vram, 0, 0, 2, 32, 63, 0, 31), nullptr), 1);

  // A holed upload still matches a draw its remaining parts cover; the
  // origin comes from the part holding the first texel.
  TexturePack holed;
  const uint32_t crc = upload(&holed, vram, 256, 0, 64, 64, 3);
  add_entry(&holed, crc, 0);
  texpack_invalidate_rect(&holed, 256 + 8, 8, 4, 4);
  ASSERT_GT(holed.uploads[0].parts.size(), 1u);
  TexPackMatch m;
  ASSERT_EQ(match(&holed, draw(vram, 256, 0, 2, 20, 40, 10, 50), &m), 1);
  EXPECT_EQ(m.origin_x, 20);
  EXPECT_EQ(m.origin_y, 10);
  EXPECT_EQ(match(&holed, draw(vram, 256, 0, 2, 0, 15, 0, 15), nullptr), 0);

  // A later upload at an offset: the draw's first texel in its second row of parts.
  TexturePack moved;
  const uint32_t c2 = upload(&moved, vram, 500, 100, 40, 40, 4);
  add_entry(&moved, c2, 0);
  texpack_invalidate_rect(&moved, 500, 100, 40, 10);  // rows 0..9 of the upload are gone
  ASSERT_EQ(match(&moved, draw(vram, 448, 0, 2, 60, 70, 112, 120), &m), 1);
  EXPECT_EQ(m.origin_x, 8);
  EXPECT_EQ(m.origin_y, 12);
}

TEST(PackMatch, AmbiguityAndRefusals) {
  Vram vram;
  TexturePack pack;
  const uint32_t crc = upload(&pack, vram, 0, 0, 16, 16, 1);
  add_entry(&pack, crc, 0, "/pack/x.png", /*ambiguous=*/true);
  TexPackMatch m{1, 2, "p", "v", 3, 4, 5, 6, 7};
  EXPECT_EQ(match(&pack, draw(vram, 0, 0, 2, 0, 15, 0, 15), &m), 2);
  EXPECT_EQ(m.path, nullptr);
  EXPECT_EQ(m.upload_id, 0u);

  // Two tracked uploads over one area (only a restored blob can hold that).
  TexturePack twice;
  const uint32_t c = upload(&twice, vram, 0, 0, 16, 16, 1);
  add_entry(&twice, c, 0);
  uint8_t* bytes = nullptr;
  size_t size = 0;
  ASSERT_EQ(texpack_save_tracking(&twice, &bytes, &size), 1);
  std::vector<uint8_t> blob(bytes, bytes + size);
  std::free(bytes);
  const std::vector<uint8_t> record(blob.begin() + 24, blob.end());
  blob.insert(blob.end(), record.begin(), record.end());
  blob[16] = 2;                  // two records
  blob[8] = 3;                   // next id 3
  blob[24 + record.size()] = 2;  // second record's id 2
  ASSERT_EQ(texpack_restore_tracking(&twice, blob.data(), blob.size()), 1);
  EXPECT_EQ(match(&twice, draw(vram, 0, 0, 2, 0, 15, 0, 15), nullptr), 2);

  HdDrawKey key = draw(vram, 0, 0, 2, 0, 15, 0, 15);
  EXPECT_EQ(texpack_match_draw(nullptr, &key, &m), -1);
  EXPECT_EQ(texpack_match_draw(&pack, nullptr, &m), -1);
  key.vram_pixels = 524287;
  EXPECT_EQ(texpack_match_draw(&pack, &key, &m), -1);
  key = draw(vram, 0, 0, 2, 0, 15, 0, 15);
  key.vram = nullptr;
  EXPECT_EQ(texpack_match_draw(&pack, &key, &m), -1);
  key = draw(vram, 0, 0, 3, 0, 15, 0, 15);
  EXPECT_EQ(texpack_match_draw(&pack, &key, &m), -1);
  EXPECT_EQ(texpack_match_texpage(&pack, 3u << 7, 0, 0, 0, 15, 0, 15, vram.px.data(), vram.px.size(), &m), -1);
  // Texpage word: page 2 of the lower half (128, 256), 15-bit.
  TexturePack paged;
  const uint32_t pc = upload(&paged, vram, 128, 256, 16, 16, 8);
  add_entry(&paged, pc, 0);
  EXPECT_EQ(texpack_match_texpage(&paged, 2 | 16 | 2u << 7, 0, 0, 0, 15, 0, 15, vram.px.data(), vram.px.size(), &m), 1);
  EXPECT_EQ(m.texture_hash, pc);
}
