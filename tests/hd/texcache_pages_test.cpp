// Page candidates: draw rectangles, matching texupload and texpage entries
// against tracked uploads and VRAM, the palette rule, budgets, duplicates
// and the order candidates apply in.
#include <gtest/gtest.h>

#include <vector>

#include "hd/hd_texcache.h"

namespace {

constexpr uint16_t kClutX = 0, kClutY = 480;

struct Pages {
  Pages() {
    texcache_construct(&c);
    for (size_t i = 0; i < vram.size(); ++i) vram[i] = static_cast<uint16_t>(i * 2654435761u >> 9);
  }
  ~Pages() { texcache_destruct(&c); }
  HdDrawKey key(uint16_t page_x, uint8_t mode, uint8_t u0, uint8_t u1, uint8_t v0, uint8_t v1) {
    HdDrawKey k;
    k.page_x = page_x;
    k.mode = mode;
    k.u_min = u0;
    k.u_max = u1;
    k.v_min = v0;
    k.v_max = v1;
    k.clut_x = kClutX;
    k.clut_y = kClutY;
    k.vram = vram.data();
    k.vram_pixels = vram.size();
    return k;
  }
  uint64_t clut_hash(size_t first, size_t count) {
    return texcache_hash_palette(vram.data() + kClutY * 1024 + kClutX + first, count);
  }
  // An entry; returns its number (index + 1).
  uint64_t add(ReplacementName n, const char* path = "img.png") {
    texcache_add_entry(&c, n, path);
    return c.entries.size();
  }
  ReplacementName upload_name(uint8_t mode, uint64_t hash, uint16_t sw, uint16_t sh, uint16_t x, uint16_t y,
                              uint16_t w, uint16_t h) {
    ReplacementName n;
    n.kind = 0;
    n.mode = mode;
    n.texture_hash = hash;
    n.source_width = sw;
    n.source_height = sh;
    n.x = x;
    n.y = y;
    n.width = w;
    n.height = h;
    if (mode < 2) {
      n.palette_max = mode == 0 ? 15 : 255;
      n.palette_hash = clut_hash(0, mode == 0 ? 16 : 256);
    }
    return n;
  }
  int search(const HdDrawKey& k, int semi = 0, size_t capacity = 64) {
    out.assign(64, PageCandidate{});
    count = 99;
    return texcache_page_candidates(&c, &k, semi, out.data(), capacity, &count);
  }
  TextureCache c;
  std::vector<uint16_t> vram = std::vector<uint16_t>(TEXTURE_VRAM_PIXELS);
  std::vector<PageCandidate> out;
  uint64_t count = 0;
};

TEST(TexcachePages, DrawRectangles) {
  Pages p;
  uint32_t r[4];
  HdDrawKey k = p.key(64, 0, 4, 7, 0, 9);
  ASSERT_EQ(texcache_draw_rect(&k, r), 1);  // four 4-bit texels: one VRAM column
  EXPECT_EQ(r[0], 65u);
  EXPECT_EQ(r[2], 1u);
  EXPECT_EQ(r[3], 10u);
  k = p.key(960, 2, 0, 63, 0, 0);
  k.page_y = 256;
  k.v_min = 5;
  k.v_max = 5;
  ASSERT_EQ(texcache_draw_rect(&k, r), 0);  // a 256-pixel page at 960 leaves VRAM
  struct Bad {
    uint16_t page_x, page_y;
    uint8_t mode, u0, u1, v0, v1;
  } bad[] = {{992, 0, 1, 0, 1, 0, 1},   {0, 128, 0, 0, 1, 0, 1}, {0, 0, 3, 0, 1, 0, 1}, {0, 0, 0, 5, 4, 0, 1},
             {0, 0, 0, 0, 1, 9, 8},     {32, 0, 0, 0, 1, 0, 1},  {0, 512, 0, 0, 1, 0, 1}};
  for (const Bad& b : bad) {
    HdDrawKey bk = p.key(b.page_x, b.mode, b.u0, b.u1, b.v0, b.v1);
    bk.page_y = b.page_y;
    EXPECT_EQ(texcache_draw_rect(&bk, r), 0) << b.page_x << " " << b.page_y << " " << int(b.mode);
    EXPECT_EQ(p.search(bk), 0);
  }
  HdDrawKey nv = p.key(0, 0, 0, 1, 0, 1);
  nv.vram = nullptr;
  EXPECT_EQ(texcache_draw_rect(&nv, r), 0);
  EXPECT_EQ(texcache_page_candidates(&p.c, &nv, 0, nullptr, 0, nullptr), -1);
  EXPECT_EQ(texcache_page_candidates(nullptr, &nv, 0, nullptr, 0, &p.count), -1);
}

TEST(TexcachePages, UploadEntryMatchesWhereItsUploadStillLies) {
  Pages p;
  ASSERT_EQ(texcache_note_upload(&p.c, 64, 0, 16, 64, p.vram.data(), p.vram.size()), 1);
  const uint64_t hash = p.c.uploads[0].source->hash;
  const uint64_t whole = p.add(p.upload_name(0, hash, 16, 64, 0, 0, 64, 64));
  const uint64_t part = p.add(p.upload_name(0, hash, 16, 64, 32, 16, 16, 8));
  p.add(p.upload_name(0, hash, 16, 32, 0, 0, 64, 32));  // another source size: never matches
  ReplacementName other_clut = p.upload_name(0, hash, 16, 64, 0, 0, 64, 60);
  other_clut.palette_hash ^= 1;
  p.add(other_clut);

  HdDrawKey k = p.key(64, 0, 0, 63, 0, 63);
  ASSERT_EQ(p.search(k), 1);
  ASSERT_EQ(p.count, 2u);
  // Larger area first.
  EXPECT_EQ(p.out[0].entry, whole);
  EXPECT_EQ(p.out[0].x, 0);
  EXPECT_EQ(p.out[0].w, 64);
  EXPECT_EQ(p.out[0].h, 64);
  EXPECT_STREQ(p.out[0].path, "img.png");
  EXPECT_EQ(p.out[1].entry, part);
  EXPECT_EQ(p.out[1].u_origin, 32);
  EXPECT_EQ(p.out[1].v_origin, 16);
  EXPECT_EQ(p.out[1].x, 32);
  EXPECT_EQ(p.out[1].w, 16);
  EXPECT_EQ(p.out[1].u_span, 16);
  EXPECT_TRUE(p.c.uploads[0].source->used);

  // Clipped by the draw's bounds (u 4..7 is one VRAM column).
  ASSERT_EQ(p.search(p.key(64, 0, 4, 7, 2, 3)), 1);
  ASSERT_EQ(p.count, 1u);
  EXPECT_EQ(p.out[0].entry, whole);
  EXPECT_EQ(p.out[0].x, 4);
  EXPECT_EQ(p.out[0].y, 2);
  EXPECT_EQ(p.out[0].w, 4);
  EXPECT_EQ(p.out[0].h, 2);
  // A write over the lower half leaves the upper half tracked: the memo is
  // dropped and candidates end where the still-valid VRAM ends.
  p.c.options.MaxVRAMWriteSplits = 1;
  texcache_note_vram_write(&p.c, 64, 32, 16, 32);
  ASSERT_EQ(p.search(k), 1);
  ASSERT_EQ(p.count, 2u);
  EXPECT_EQ(p.out[0].entry, whole);
  EXPECT_EQ(p.out[0].h, 32);
  EXPECT_EQ(p.out[0].v_span, 64);
  // Once the whole upload is overwritten nothing matches.
  texcache_note_vram_write(&p.c, 64, 0, 16, 32);
  EXPECT_EQ(p.search(k), 0);
  EXPECT_EQ(p.count, 0u);
}

TEST(TexcachePages, PaletteHashStartsAtEntryZero) {
  Pages p;
  ASSERT_EQ(texcache_note_upload(&p.c, 128, 0, 32, 32, p.vram.data(), p.vram.size()), 1);
  const uint64_t hash = p.c.uploads[0].source->hash;
  // An 8-bit entry using indices 16..31 carries the hash of 16 entries from
  // the CLUT's first one, as the dump writer names it.
  ReplacementName from_zero = p.upload_name(1, hash, 32, 32, 0, 0, 64, 32);
  from_zero.palette_min = 16;
  from_zero.palette_max = 31;
  from_zero.palette_hash = p.clut_hash(0, 16);
  ReplacementName from_min = from_zero;
  from_min.palette_hash = p.clut_hash(16, 16);
  from_min.height = 30;  // another name
  const uint64_t match = p.add(from_zero);
  p.add(from_min);
  ASSERT_EQ(p.search(p.key(128, 1, 0, 63, 0, 31)), 1);
  ASSERT_EQ(p.count, 1u);
  EXPECT_EQ(p.out[0].entry, match);

  // A full 256-entry palette at clut_x 896 hashes the 128 entries left in the row.
  Pages q;
  ASSERT_EQ(texcache_note_upload(&q.c, 128, 0, 32, 32, q.vram.data(), q.vram.size()), 1);
  ReplacementName full = q.upload_name(1, q.c.uploads[0].source->hash, 32, 32, 0, 0, 64, 32);
  full.palette_hash = texcache_hash_palette(q.vram.data() + kClutY * 1024 + 896, 128);
  const uint64_t e = q.add(full);
  HdDrawKey k = q.key(128, 1, 0, 63, 0, 31);
  k.clut_x = 896;
  ASSERT_EQ(q.search(k), 1);
  EXPECT_EQ(q.out[0].entry, e);
  k.clut_x = 904;  // not a multiple of 16: no palette, no candidate
  EXPECT_EQ(q.search(k), 0);
}

TEST(TexcachePages, DuplicatesOrderAmbiguityAndCounts) {
  Pages p;
  ASSERT_EQ(texcache_note_upload(&p.c, 256, 0, 64, 64, p.vram.data(), p.vram.size()), 1);
  const uint64_t hash = p.c.uploads[0].source->hash;
  // Entries differing only in the ST marker: one candidate, chosen by the draw.
  const uint64_t plain = p.add(p.upload_name(2, hash, 64, 64, 0, 0, 8, 8));
  ReplacementName st = p.upload_name(2, hash, 64, 64, 0, 0, 8, 8);
  st.semi_transparent = 1;
  const uint64_t semi = p.add(st);
  // A texpage rectangle of the current VRAM, smaller but sorted first.
  ReplacementName page;
  page.kind = 1;
  page.mode = 2;
  page.source_width = 256;
  page.source_height = 256;
  page.x = 40;
  page.y = 40;
  page.width = 2;
  page.height = 2;
  page.texture_hash = texcache_hash_vram_rect(p.vram.data(), p.vram.size(), 256 + 40, 40, 2, 2);
  const uint64_t pg = p.add(page);
  const HdDrawKey k = p.key(256, 2, 0, 63, 0, 63);
  ASSERT_EQ(p.search(k, 0), 1);
  ASSERT_EQ(p.count, 2u);
  EXPECT_EQ(p.out[0].entry, pg);
  EXPECT_EQ(p.out[0].x, 40);
  EXPECT_EQ(p.out[1].entry, plain);
  ASSERT_EQ(p.search(k, 1), 1);
  ASSERT_EQ(p.count, 2u);
  EXPECT_EQ(p.out[1].entry, semi);
  // Too small an output: -1, but the memo keeps the real answer.
  EXPECT_EQ(p.search(k, 1, 1), -1);
  EXPECT_EQ(p.search(k, 1, 64), 1);
  EXPECT_EQ(p.c.candidate_memo.size(), 2u);
  // Changed VRAM under the texpage rectangle: no longer matches.
  p.c.options.MaxVRAMWriteSplits = 1;  // the upload survives around the write
  p.vram[40 * 1024 + 256 + 40] ^= 1;
  texcache_note_vram_write(&p.c, 256 + 40, 40, 1, 1);
  ASSERT_EQ(p.search(k, 0), 1);
  EXPECT_EQ(p.count, 1u);

  // 65 distinct candidates: -1 and no list.
  Pages m;
  ASSERT_EQ(texcache_note_upload(&m.c, 0, 0, 256, 64, m.vram.data(), m.vram.size()), 1);
  const uint64_t h2 = m.c.uploads[0].source->hash;
  for (uint16_t i = 0; i < 65; ++i) m.add(m.upload_name(2, h2, 256, 64, i, 0, 1, 1));
  EXPECT_EQ(m.search(m.key(0, 2, 0, 255, 0, 63)), -1);
  EXPECT_EQ(m.count, 0u);
  // One ambiguous entry among three: 2 and no list.
  Pages a;
  ASSERT_EQ(texcache_note_upload(&a.c, 0, 0, 256, 64, a.vram.data(), a.vram.size()), 1);
  const uint64_t h3 = a.c.uploads[0].source->hash;
  for (uint16_t i = 0; i < 3; ++i) a.add(a.upload_name(2, h3, 256, 64, i, 0, 1, 1));
  a.add(a.upload_name(2, h3, 256, 64, 1, 0, 1, 1), "again.png");
  EXPECT_EQ(a.c.ambiguous_count, 1u);
  EXPECT_EQ(a.search(a.key(0, 2, 0, 255, 0, 63)), 2);
  EXPECT_EQ(a.count, 0u);
}

// A C16 texpage entry over the page's first rows, full width.
ReplacementName full_width_page_rows(uint16_t rows) {
  ReplacementName n;
  n.kind = 1;
  n.mode = 2;
  n.source_width = 256;
  n.source_height = 256;
  n.width = 256;
  n.height = rows;
  n.texture_hash = 1;
  return n;
}

TEST(TexcachePages, HashingBudget) {
  Pages p;
  // 40 distinct page rectangles of up to 128 KiB each: more than 4 MiB to hash.
  for (uint16_t i = 0; i < 40; ++i) p.add(full_width_page_rows(static_cast<uint16_t>(256 - i)));
  const HdDrawKey k = p.key(0, 2, 0, 255, 0, 255);
  EXPECT_EQ(p.search(k), -1);
  EXPECT_EQ(p.c.diagnostics, "page candidate geometry/hash budget exceeded");
  EXPECT_EQ(p.search(k), -1);  // from the memo
  texcache_note_vram_write(&p.c, 0, 0, 1, 1);
  EXPECT_TRUE(p.c.candidate_memo.empty());
  EXPECT_EQ(p.search(k), -1);
  EXPECT_EQ(p.c.ignored_count, 1u);  // the message is given once

  // 32 rectangles (3.8 MiB) fit; with the memo of region hashes a repeat hashes nothing.
  Pages q;
  for (uint16_t i = 0; i < 32; ++i) q.add(full_width_page_rows(static_cast<uint16_t>(256 - i)));
  EXPECT_EQ(q.search(q.key(0, 2, 0, 255, 0, 255)), 0);
  EXPECT_EQ(q.c.hash_cache.size(), 32u);
}

}  // namespace
