// VRAM upload tracking: parts cut at the VRAM edges, the 512 tiles, cutting
// later writes out of older uploads, and the "HDT1" saved form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "hd/texture_pack.h"
#include "util/crc32.h"

namespace {

// A part as six plain numbers in the order x, y, w, h, ox, oy. The defaulted comparison lets a
// test compare a whole list at once, so the order of the parts is checked as well as their values.
struct P {
  uint32_t x, y, w, h, ox, oy;
  bool operator==(const P&) const = default;
};

// Keeps the order of u.parts and returns a copy, so a list taken before a write can be compared
// with the list after it.
std::vector<P> parts_of(const TexPackUpload& u) {
  std::vector<P> out;
  for (const TexPackPart& p : u.parts) out.push_back({p.x, p.y, p.width, p.height, p.offset_x, p.offset_y});
  return out;
}

// Notes an upload of w x h pixels filled with value.
int upload(TexturePack* pack, uint32_t x, uint32_t y, uint16_t w, uint16_t h, uint16_t value = 0x1234,
           uint32_t* crc = nullptr) {
  // All pixels are equal, so the CRC depends just on the value and the number of pixels, not on
  // where the upload lies.
  std::vector<uint16_t> px(static_cast<size_t>(w) * h, value);
  return texpack_note_upload(pack, x, y, w, h, px.data(), px.size(), crc);
}

// Walks the tiles in ascending index, so the result is sorted. A tile that lists the id twice
// still appears once here; the totals in expect_index_consistent catch that.
std::vector<int> tiles_listing(const TexturePack& pack, uint64_t id) {
  std::vector<int> out;
  for (int t = 0; t < kTexPackTiles; ++t)
    if (std::count(pack.tiles[t].begin(), pack.tiles[t].end(), id)) out.push_back(t);
  return out;
}

// Every upload is listed in exactly its tile_list's tiles and in the id map.
void expect_index_consistent(const TexturePack& pack) {
  // The sum over the tiles has to equal the sum over the uploads' own lists. An id left behind by
  // a removed upload, or listed twice in one tile, makes this side larger although the per-upload
  // checks pass.
  size_t listed = 0;
  for (int t = 0; t < kTexPackTiles; ++t) listed += pack.tiles[t].size();
  size_t expected = 0;
  for (size_t i = 0; i < pack.uploads.size(); ++i) {
    const TexPackUpload& u = pack.uploads[i];
    // tile_list need not be in order, so a sorted copy is compared with the ascending result of
    // tiles_listing.
    std::vector<int> own(u.tile_list.begin(), u.tile_list.end());
    std::sort(own.begin(), own.end());
    EXPECT_EQ(tiles_listing(pack, u.id), own) << "upload " << u.id;
    // The map holds positions in the uploads vector, so removing an upload has to renumber those
    // whose position changes. at() throws on an absent id, which fails the test.
    EXPECT_EQ(pack.id_map.at(u.id), i);
    expected += u.tile_list.size();
  }
  EXPECT_EQ(listed, expected);
  // Equal sizes rule out map entries for uploads that are gone, since the loop above has found an
  // entry for each live one.
  EXPECT_EQ(pack.id_map.size(), pack.uploads.size());
}

// Owns the buffer that texpack_save_tracking allocates and frees it with std::free. copy() gives
// an independent vector that a test can alter.
struct Blob {
  uint8_t* bytes = nullptr;
  size_t size = 0;
  ~Blob() { std::free(bytes); }
  std::vector<uint8_t> copy() const { return {bytes, bytes + size}; }
};

}  // namespace

TEST(PackTracking, UploadsAreCutAtTheVramEdges) {
  TexturePack pack;
  uint32_t crc = 0;
  // From column 1000 there are 1024 - 1000 = 24 columns before the edge. The other 24 of the 48
  // continue at column 0, with offset_x 24 into the upload.
  ASSERT_EQ(upload(&pack, 1000, 10, 48, 4, 0xBEEF, &crc), 1);
  std::vector<uint16_t> same(48 * 4, 0xBEEF);
  // The CRC is that of the pixels as handed over, two bytes each, and does not depend on the cut.
  EXPECT_EQ(crc, crc32_compute(same.data(), same.size() * 2));
  const TexPackUpload& u = pack.uploads.back();
  EXPECT_EQ(u.id, 1u);
  EXPECT_EQ(parts_of(u), (std::vector<P>{{1000, 10, 24, 4, 0, 0}, {0, 10, 24, 4, 24, 0}}));
  // The bounds are one rectangle around both parts. With parts at columns 0..23 and 1000..1023 it
  // spans the full width.
  EXPECT_EQ(u.bounds.x, 0u);
  EXPECT_EQ(u.bounds.width, 1024u);
  // Tiles are 32 x 32 pixels, 32 to a row. The parts touch tiles 0 and 31, but the upload is
  // listed in all of row 0, as its bounds are.
  std::vector<int> row0(32);
  for (int i = 0; i < 32; ++i) row0[i] = i;
  EXPECT_EQ(tiles_listing(pack, 1), row0);

  struct Case {
    uint32_t x, y, w, h;
    std::vector<P> parts;
  } cases[] = {
      {512, 500, 16, 20, {{512, 500, 16, 12, 0, 0}, {512, 0, 16, 8, 0, 12}}},
      {1020, 510, 8, 4, {{1020, 510, 4, 2, 0, 0}, {0, 510, 4, 2, 4, 0}, {1020, 0, 4, 2, 0, 2}, {0, 0, 4, 2, 4, 2}}},
      {2048 + 5, 512 + 6, 3, 2, {{5, 6, 3, 2, 0, 0}}},  // coordinates wrap too
  };
  for (const Case& c : cases) {
    // Each axis can be cut once at most, so four parts are the maximum. They come row by row, left
    // before right, as the corner case at (1020, 510) shows.
    TexPackPart out[4];
    const int n = texpack_wrap_parts(c.x, c.y, c.w, c.h, out);
    std::vector<P> got;
    for (int i = 0; i < n; ++i) got.push_back({out[i].x, out[i].y, out[i].width, out[i].height, out[i].offset_x, out[i].offset_y});
    EXPECT_EQ(got, c.parts) << c.x << "," << c.y;
  }
  TexPackPart out[4];
  // A side longer than VRAM or a zero side gives no parts at all.
  EXPECT_EQ(texpack_wrap_parts(0, 0, 1025, 1, out), 0);
  EXPECT_EQ(texpack_wrap_parts(0, 0, 1, 0, out), 0);
  EXPECT_EQ(texpack_tile_index(1023, 511), 511);
  // Column 64 / 32 = 2 and row 32 / 32 = 1, so the index is 1 * 32 + 2 = 34.
  EXPECT_EQ(texpack_tile_index(64, 32), 34);
}

TEST(PackTracking, WritesCutHolesAndRemoveCoveredUploads) {
  TexturePack pack;
  ASSERT_EQ(upload(&pack, 0, 0, 32, 32), 1);
  // The cut leaves full-width strips above and below the hole, then the pieces left and right of
  // it. Their areas 256 + 640 + 32 + 80 make 1008, which is 32 * 32 less the 16 pixels written.
  // Each offset moves along with its part.
  texpack_invalidate_rect(&pack, 8, 8, 4, 4);
  EXPECT_EQ(parts_of(pack.uploads[0]), (std::vector<P>{{0, 0, 32, 8, 0, 0},
                                                        {0, 12, 32, 20, 0, 12},
                                                        {0, 8, 8, 4, 0, 8},
                                                        {12, 8, 20, 4, 12, 8}}));
  expect_index_consistent(pack);

  // A write outside everything tracked changes nothing.
  const auto before = parts_of(pack.uploads[0]);
  texpack_invalidate_rect(&pack, 500, 300, 10, 10);
  EXPECT_EQ(parts_of(pack.uploads[0]), before);
  std::vector<uint64_t> none;
  const TexPackRect far{500, 300, 10, 10};
  // The candidate search appends nothing for a rectangle far from the tracked upload.
  texpack_collect_candidates(&pack, &far, 1, &none);
  EXPECT_TRUE(none.empty());

  // Another upload over the same rectangle replaces the first one.
  ASSERT_EQ(upload(&pack, 0, 0, 32, 32, 0x5555), 1);
  // The second upload covers the first one completely, so no part of id 1 is left and its record
  // goes.
  ASSERT_EQ(texpack_upload_count(&pack), 1u);
  EXPECT_EQ(pack.uploads[0].id, 2u);

  // A partial overwrite from a wrapping rectangle; then a full-VRAM upload.
  ASSERT_EQ(upload(&pack, 1000, 100, 40, 8), 1);
  // The upload starts as two parts, 24 and 16 columns wide, and the write cuts both. In the
  // second, columns 12..15 remain in the upper rows; that part began at offset 24, so its offset
  // is now 24 + 12 = 36.
  texpack_invalidate_rect(&pack, 1020, 96, 16, 8);  // covers x 1020..1023 and 0..11, y 96..103
  const TexPackUpload& w = pack.uploads.back();
  EXPECT_EQ(parts_of(w), (std::vector<P>{{1000, 104, 24, 4, 0, 4},
                                         {1000, 100, 20, 4, 0, 0},
                                         {0, 104, 16, 4, 24, 4},
                                         {12, 100, 4, 4, 36, 0}}));
  expect_index_consistent(pack);
  ASSERT_EQ(upload(&pack, 0, 0, 1024, 512), 1);
  ASSERT_EQ(texpack_upload_count(&pack), 1u);
  EXPECT_EQ(pack.uploads[0].id, 4u);
  expect_index_consistent(pack);

  // Refused notes leave everything as it was, ids included.
  std::vector<uint16_t> px(16);
  uint32_t crc = 7;
  // 4 x 5 needs 20 pixels and the buffer holds 16. The CRC output is set to 0 on refusal, not left
  // at 7.
  EXPECT_EQ(texpack_note_upload(&pack, 0, 0, 4, 5, px.data(), px.size(), &crc), 0);
  EXPECT_EQ(crc, 0u);
  EXPECT_EQ(texpack_note_upload(&pack, 0, 0, 0, 1, px.data(), px.size(), nullptr), 0);
  EXPECT_EQ(texpack_note_upload(&pack, 0, 0, 4, 4, nullptr, 16, nullptr), 0);
  EXPECT_EQ(texpack_note_upload(nullptr, 0, 0, 4, 4, px.data(), 16, nullptr), 0);
  EXPECT_EQ(pack.next_upload_id, 5u);

  // A reset forgets everything but keeps counting ids.
  texpack_reset_tracking(&pack);
  EXPECT_EQ(texpack_upload_count(&pack), 0u);
  EXPECT_EQ(pack.bounds.width, 0u);
  ASSERT_EQ(upload(&pack, 0, 0, 1, 1), 1);
  EXPECT_EQ(pack.uploads[0].id, 5u);
}

TEST(PackTracking, ManyUploadsKeepTheTilesConsistent) {
  TexturePack pack;
  uint32_t seed = 12345;
  // The seed is fixed, so each run replays the same rectangles. Unsigned overflow wraps as
  // defined, and the shift drops the low bits, which repeat soonest in such a generator.
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xFFFF; };
  for (int i = 0; i < 300; ++i) {
    const uint32_t x = next() % 1024, y = next() % 512;
    // Sizes are 1..96 by 1..64, so no upload is refused for being empty, while many positions near
    // the edges make rectangles that wrap.
    const uint16_t w = static_cast<uint16_t>(1 + next() % 96), h = static_cast<uint16_t>(1 + next() % 64);
    if (i % 3 == 2) texpack_invalidate_rect(&pack, x, y, w, h);
    else upload(&pack, x, y, w, h, static_cast<uint16_t>(i));
  }
  expect_index_consistent(pack);
  // Parts of every upload stay inside VRAM and inside the upload.
  for (const TexPackUpload& u : pack.uploads)
    for (const TexPackPart& p : u.parts) {
      // These sums would exceed the limits if a cut changed a part's position without its size, or
      // its offset wrongly.
      EXPECT_LE(p.x + p.width, 1024u);
      EXPECT_LE(p.y + p.height, 512u);
      EXPECT_LE(p.offset_x + p.width, u.width);
      EXPECT_LE(p.offset_y + p.height, u.height);
    }
}

TEST(PackTracking, Hdt1SavesChecksAndRestores) {
  TexturePack pack;
  // This upload wraps to columns 0..23 on rows 10..13. The next one covers that part, so one part
  // remains at column 1000.
  upload(&pack, 1000, 10, 48, 4, 1);
  upload(&pack, 0, 0, 32, 32, 2);
  texpack_invalidate_rect(&pack, 8, 8, 4, 4);
  upload(&pack, 300, 200, 8, 8, 3);
  Blob blob;
  ASSERT_EQ(texpack_save_tracking(&pack, &blob.bytes, &blob.size), 1);
  // The 32 x 32 upload took one of the first upload's two parts.
  ASSERT_EQ(blob.size, 24u + 3 * 20 + 12u * (1 + 4 + 1));
  // All numbers are little-endian: the magic, version 1 in four bytes, next id 4 in eight, record
  // count 3 in four, then a reserved word that must be 0.
  EXPECT_EQ(std::memcmp(blob.bytes, "HDT1\x01\0\0\0\x04\0\0\0\0\0\0\0\x03\0\0\0\0\0\0\0", 24), 0);
  EXPECT_EQ(texpack_check_tracking(blob.bytes, blob.size), 1);

  TexturePack other;
  // This upload must be gone after the restore, which replaces the tracking and does not add to
  // it.
  upload(&other, 5, 5, 5, 5);
  ASSERT_EQ(texpack_restore_tracking(&other, blob.bytes, blob.size), 1);
  ASSERT_EQ(other.uploads.size(), pack.uploads.size());
  EXPECT_EQ(other.next_upload_id, 4u);
  for (size_t i = 0; i < pack.uploads.size(); ++i) {
    EXPECT_EQ(other.uploads[i].id, pack.uploads[i].id);
    EXPECT_EQ(other.uploads[i].crc, pack.uploads[i].crc);
    EXPECT_EQ(other.uploads[i].width, pack.uploads[i].width);
    EXPECT_EQ(other.uploads[i].height, pack.uploads[i].height);
    EXPECT_EQ(parts_of(other.uploads[i]), parts_of(pack.uploads[i]));
  }
  expect_index_consistent(other);
  // A good blob gives 1 even without a pack to restore into.
  EXPECT_EQ(texpack_restore_tracking(nullptr, blob.bytes, blob.size), 1);

  Blob empty;
  // A null pack saves as empty tracking: the header alone, which passes the check.
  ASSERT_EQ(texpack_save_tracking(nullptr, &empty.bytes, &empty.size), 1);
  EXPECT_EQ(empty.size, 24u);
  EXPECT_EQ(texpack_check_tracking(empty.bytes, empty.size), 1);
  EXPECT_EQ(texpack_save_tracking(&pack, nullptr, &empty.size), 0);

  // Damaged blobs are refused and leave the tracking as it was.
  const std::vector<uint8_t> good = blob.copy();
  auto put16 = [](std::vector<uint8_t>& b, size_t at, uint16_t v) { b[at] = uint8_t(v), b[at + 1] = uint8_t(v >> 8); };
  auto put32 = [&](std::vector<uint8_t>& b, size_t at, uint32_t v) { put16(b, at, uint16_t(v)), put16(b, at + 2, uint16_t(v >> 16)); };
  // A record is 20 bytes: id at 0, CRC at 8, width at 12, height at 14, part count at 16. Parts of
  // 12 bytes follow. The first record has one part, so the second begins at 24 + 20 + 12 = 56 and
  // its parts at 76.
  const size_t rec0 = 24, rec1 = rec0 + 20 + 1 * 12, part1 = rec1 + 20;
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
  } cases[] = {
      {"one byte more", [](auto& b) { b.push_back(0); }},
      {"one byte less", [](auto& b) { b.pop_back(); }},
      {"magic", [](auto& b) { b[3] = '2'; }},
      {"version 2", [&](auto& b) { put32(b, 4, 2); }},
      {"next id 0", [&](auto& b) { put32(b, 8, 0); }},
      {"reserved word", [&](auto& b) { put32(b, 20, 1); }},
      {"more records than present", [&](auto& b) { put32(b, 16, 4); }},
      {"8193 records", [&](auto& b) { put32(b, 16, 8193); }},
      {"id equal to next id", [&](auto& b) { put32(b, rec0, 4); }},
      {"id 0", [&](auto& b) { put32(b, rec0, 0); }},
      {"repeated id", [&](auto& b) { put32(b, rec1, 1); }},
      {"width 0", [&](auto& b) { put16(b, rec0 + 12, 0); }},
      {"height 513", [&](auto& b) { put16(b, rec0 + 14, 513); }},
      {"no parts", [&](auto& b) { put32(b, rec0 + 16, 0); }},
      {"part past the right edge", [&](auto& b) { put16(b, part1, 1000); }},
      {"part offset outside the upload", [&](auto& b) { put16(b, part1 + 8, 30); }},
      {"overlapping parts", [&](auto& b) { put16(b, part1 + 12 + 2, 4); }},  // second part moved up into the first
  };
  // Each case damages a fresh copy, so one fault at a time is tested. The part cases break one
  // rule each: 1000 + 32 passes column 1024, offset 30 + 32 passes width 32, and row 4 falls in
  // the first part's rows 0..7.
  for (const Case& c : cases) {
    std::vector<uint8_t> b = good;
    c.damage(b);
    EXPECT_EQ(texpack_check_tracking(b.data(), b.size()), 0) << c.what;
    EXPECT_EQ(texpack_restore_tracking(&pack, b.data(), b.size()), 0) << c.what;
  }
  // 23 bytes is one short of the header.
  EXPECT_EQ(texpack_check_tracking(good.data(), 23), 0);
  EXPECT_EQ(texpack_check_tracking(nullptr, 24), 0);
  // Unchanged after all the refused restores above, so a blob is checked in full before the
  // tracking is touched.
  EXPECT_EQ(pack.uploads.size(), 3u);
  EXPECT_EQ(pack.next_upload_id, 4u);
}

TEST(PackTracking, Hdt1RefusesTrackingTooLargeToSave) {
  // 8193 one-pixel uploads cannot be saved; the blob format stops at 8192.
  TexturePack pack;
  std::vector<uint8_t> blob(24 + 8193 * 32);
  std::memcpy(blob.data(), "HDT1\x01\0\0\0", 8);
  uint8_t* p = blob.data() + 8;
  // Appends the low n bytes of v, lowest first, and moves p along; the distance p has covered is
  // the blob's size.
  auto w = [&](uint64_t v, int n) { for (int i = 0; i < n; ++i) *p++ = uint8_t(v >> (8 * i)); };
  w(8194, 8);
  w(8192, 4);
  w(0, 4);
  for (uint32_t i = 0; i < 8192; ++i) {
    w(i + 1, 8), w(i, 4), w(1, 2), w(1, 2), w(1, 4);
    // One pixel each at column i % 1024 and row i / 1024. The 8192 uploads fill rows 0..7 without
    // overlap.
    w(i % 1024, 2), w(i / 1024, 2), w(1, 2), w(1, 2), w(0, 2), w(0, 2);
  }
  const size_t size = static_cast<size_t>(p - blob.data());
  ASSERT_EQ(texpack_restore_tracking(&pack, blob.data(), size), 1);
  EXPECT_EQ(pack.uploads.size(), 8192u);
  Blob saved;
  ASSERT_EQ(texpack_save_tracking(&pack, &saved.bytes, &saved.size), 1);
  EXPECT_EQ(saved.size, size);
  // Restoring and saving again gives the same bytes, so record order, ids and the next id all
  // survive.
  EXPECT_EQ(std::memcmp(saved.bytes, blob.data(), size), 0);
  // Row 100 lies outside rows 0..7, so this upload removes none of the others and makes the count
  // 8193.
  upload(&pack, 0, 100, 1, 1);
  EXPECT_EQ(pack.uploads.size(), 8193u);
  // A refused save clears both outputs, so the caller has nothing to free.
  EXPECT_EQ(texpack_save_tracking(&pack, &saved.bytes, &saved.size), 0);
  EXPECT_EQ(saved.bytes, nullptr);
  EXPECT_EQ(saved.size, 0u);
}
