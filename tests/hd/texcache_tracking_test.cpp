// Texture cache tracking with synthetic VRAM: uploads become hashed
// snapshots, writes cut or forget them, copies and coalescing.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "hd/hd_texcache.h"

namespace {

struct Fixture {
  Fixture() {
    texcache_construct(&c);
    for (size_t i = 0; i < vram.size(); ++i) vram[i] = static_cast<uint16_t>(i * 40503u + 7);
  }
  ~Fixture() { texcache_destruct(&c); }
  int upload(uint16_t x, uint16_t y, uint16_t w, uint16_t h) {
    return texcache_note_upload(&c, x, y, w, h, vram.data(), vram.size());
  }
  uint64_t hash(uint16_t x, uint16_t y, uint16_t w, uint16_t h) {
    return texcache_hash_vram_rect(vram.data(), vram.size(), x, y, w, h);
  }
  std::vector<std::array<uint32_t, 5>> records() const {
    std::vector<std::array<uint32_t, 5>> r;
    for (const auto& u : c.uploads) r.push_back({u.x, u.y, u.w, u.h, u.splits});
    return r;
  }
  TextureCache c;
  std::vector<uint16_t> vram = std::vector<uint16_t>(TEXTURE_VRAM_PIXELS);
};

using R = std::array<uint32_t, 5>;

TEST(TexcacheTracking, UploadSnapshotsAndTheWrapOfWrites) {
  Fixture f;
  ASSERT_EQ(f.upload(1000, 10, 24, 4), 1);
  ASSERT_EQ(f.upload(0, 10, 4, 4), 1);
  ASSERT_EQ(f.upload(1, 20, 4, 4), 1);
  ASSERT_EQ(f.c.pending_sources.size(), 3u);
  EXPECT_EQ(f.c.snapshot_bytes, 2u * (24 * 4 + 16 + 16));
  EXPECT_EQ(f.c.uploads[0].source->hash, f.hash(1000, 10, 24, 4));
  EXPECT_EQ(f.c.uploads[0].source->owner, &f.c);

  // x 1023, width 2: the columns 1023 and 0, never 1.
  texcache_note_vram_write(&f.c, 1023, 10, 2, 1);
  EXPECT_EQ(f.records(), (std::vector<R>{{1, 20, 4, 4, 0}}));
  EXPECT_EQ(f.c.pending_sources.size(),
            1u);  // the forgotten snapshots were flushed
  EXPECT_EQ(f.c.snapshot_bytes, 32u);

  // A write at y 511 of height 2 wraps to row 0; one at x 1023 + 2 rows wraps
  // both ways.
  ASSERT_EQ(f.upload(0, 0, 8, 1), 1);
  texcache_note_vram_write(&f.c, 1023, 511, 2, 2);
  EXPECT_EQ(f.records(), (std::vector<R>{{1, 20, 4, 4, 0}}));

  // Wider than VRAM: everything is forgotten.
  texcache_note_vram_write(&f.c, 0, 0, 1025, 1);
  EXPECT_TRUE(f.c.uploads.empty());
  EXPECT_TRUE(f.c.pending_sources.empty());
  EXPECT_EQ(f.c.snapshot_bytes, 0u);

  // Uploads that leave VRAM or carry no VRAM are not tracked.
  EXPECT_EQ(f.upload(1020, 0, 8, 8), 0);
  EXPECT_EQ(f.upload(0, 510, 8, 8), 0);
  EXPECT_EQ(texcache_note_upload(&f.c, 0, 0, 8, 8, nullptr, TEXTURE_VRAM_PIXELS), 0);
  EXPECT_EQ(texcache_note_upload(&f.c, 0, 0, 8, 8, f.vram.data(), TEXTURE_VRAM_PIXELS - 1), 0);
  EXPECT_TRUE(f.c.uploads.empty());
}

TEST(TexcacheTracking, SplitsCutRecordsIntoPieces) {
  Fixture f;
  f.c.options.MaxVRAMWriteSplits = 1;
  ASSERT_EQ(f.upload(0, 0, 64, 16), 1);
  texcache_note_vram_write(&f.c, 10, 5, 1, 1);
  EXPECT_EQ(f.records(), (std::vector<R>{{0, 0, 64, 5, 1}, {0, 6, 64, 10, 1}, {0, 5, 10, 1, 1}, {11, 5, 53, 1, 1}}));
  const Source* s = f.c.uploads[0].source.get();
  for (const auto& u : f.c.uploads) EXPECT_EQ(u.source.get(), s);
  EXPECT_EQ(f.c.pending_sources.size(), 1u);
  // A second write into a piece that was split once drops that piece.
  texcache_note_vram_write(&f.c, 30, 2, 1, 1);
  EXPECT_EQ(f.records(), (std::vector<R>{{0, 6, 64, 10, 1}, {0, 5, 10, 1, 1}, {11, 5, 53, 1, 1}}));

  // An exact cover drops a record even when splitting is allowed.
  Fixture g;
  g.c.options.MaxVRAMWriteSplits = 4;
  ASSERT_EQ(g.upload(100, 100, 16, 16), 1);
  texcache_note_vram_write(&g.c, 100, 100, 16, 16);
  EXPECT_TRUE(g.c.uploads.empty());
  EXPECT_TRUE(g.c.pending_sources.empty());
  // Default: no splitting, one pixel forgets the whole upload.
  Fixture h;
  ASSERT_EQ(h.upload(0, 0, 64, 16), 1);
  texcache_note_vram_write(&h.c, 63, 15, 1, 1);
  EXPECT_TRUE(h.c.uploads.empty());
}

TEST(TexcacheTracking, CoalescingOfAdjacentUploads) {
  Fixture f;
  f.c.options.MaxVRAMWriteCoalesceHeight = 16;
  f.c.options.MaxVRAMWriteCoalesceWidth = 8;
  ASSERT_EQ(f.upload(0, 0, 64, 16), 1);
  ASSERT_EQ(f.upload(0, 16, 64, 16), 1);
  ASSERT_EQ(f.upload(0, 32, 64, 16), 1);
  EXPECT_EQ(f.records(), (std::vector<R>{{0, 0, 64, 48, 0}}));
  EXPECT_EQ(f.c.uploads[0].source->hash, f.hash(0, 0, 64, 48));
  EXPECT_EQ(f.c.pending_sources.size(), 1u);
  EXPECT_EQ(f.c.snapshot_bytes, 2u * 64 * 48);
  // Taller than the limit: a record of its own.
  ASSERT_EQ(f.upload(0, 48, 64, 17), 1);
  EXPECT_EQ(f.c.uploads.size(), 2u);
  // To the right, within the width limit.
  ASSERT_EQ(f.upload(64, 48, 8, 17), 1);
  EXPECT_EQ(f.records(), (std::vector<R>{{0, 0, 64, 48, 0}, {0, 48, 72, 17, 0}}));
  // Once a draw used the newest snapshot, the next upload starts a new one.
  f.c.uploads.back().source->used = 1;
  ASSERT_EQ(f.upload(72, 48, 8, 17), 1);
  EXPECT_EQ(f.c.uploads.size(), 3u);
}

TEST(TexcacheTracking, SnapshotBudget) {
  Fixture f;
  f.c.max_hash_cache_vram_usage = 2 * 64 * 64 * 2;  // two 64 x 64 snapshots
  ASSERT_EQ(f.upload(0, 0, 64, 64), 1);
  ASSERT_EQ(f.upload(64, 0, 64, 64), 1);
  ASSERT_EQ(f.upload(128, 0, 64, 64), 1);  // evicts the oldest
  EXPECT_EQ(f.records(), (std::vector<R>{{64, 0, 64, 64, 0}, {128, 0, 64, 64, 0}}));
  EXPECT_EQ(f.c.pending_sources.size(), 2u);
  EXPECT_EQ(f.c.message, "");
  // One snapshot larger than the whole budget: refused with the message, the
  // rest kept.
  EXPECT_EQ(f.upload(0, 100, 128, 65), 0);
  EXPECT_EQ(f.c.message, "upload snapshot exceeds bounded authoring budget");
  EXPECT_EQ(f.c.uploads.size(), 2u);

  // The pending list holds at most 8192 snapshots.
  Fixture g;
  for (int i = 0; i < 8192; ++i)
    ASSERT_EQ(g.upload(static_cast<uint16_t>(i % 1024), static_cast<uint16_t>(i / 1024), 1, 1), 1);
  EXPECT_EQ(g.c.pending_sources.size(), 8192u);
  const Source* oldest = g.c.pending_sources.front().get();
  ASSERT_EQ(g.upload(0, 100, 1, 1), 1);
  EXPECT_EQ(g.c.pending_sources.size(), 8192u);
  EXPECT_NE(g.c.pending_sources.front().get(), oldest);
  EXPECT_EQ(g.c.uploads.size(), 8192u);
}

TEST(TexcacheTracking, CopiesWithAndWithoutConversion) {
  {
    Fixture f;  // a copy is a write of its destination
    ASSERT_EQ(f.upload(0, 0, 64, 16), 1);
    EXPECT_EQ(texcache_note_copy(&f.c, 200, 200, 8, 4, 4, 4, f.vram.data(), f.vram.size()), 1);
    EXPECT_TRUE(f.c.uploads.empty());
    EXPECT_TRUE(f.c.pending_copies.empty());
    EXPECT_EQ(texcache_finish_copy(&f.c, f.vram.data(), f.vram.size()), 1);
    EXPECT_EQ(texcache_finish_copy(&f.c, f.vram.data(), f.vram.size()),
              0);  // nothing pending
  }
  Fixture f;
  f.c.options.ConvertCopiesToWrites = 1;
  f.c.options.MaxVRAMWriteSplits = 2;
  ASSERT_EQ(f.upload(0, 0, 64, 16), 1);
  ASSERT_EQ(f.upload(0, 100, 32, 8), 1);
  ASSERT_EQ(f.upload(32, 100, 32, 8), 1);
  const uint64_t before = f.c.uploads[0].source->hash;
  // Inside one upload: re-snapshotted after the copy ran, same rectangle.
  ASSERT_EQ(texcache_note_copy(&f.c, 500, 300, 8, 4, 4, 4, f.vram.data(), f.vram.size()), 1);
  ASSERT_EQ(f.c.pending_copies.size(), 1u);
  EXPECT_EQ(f.c.uploads.size(), 2u);
  EXPECT_EQ(f.c.pending_sources.size(), 2u);  // the replaced snapshot was flushed
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) f.vram[(4 + r) * 1024 + 8 + c] = f.vram[(300 + r) * 1024 + 500 + c];
  ASSERT_EQ(texcache_finish_copy(&f.c, f.vram.data(), f.vram.size()), 1);
  ASSERT_EQ(f.c.uploads.size(), 3u);
  const TrackedUpload& last = f.c.uploads.back();
  EXPECT_EQ((R{last.x, last.y, last.w, last.h, last.splits}), (R{0, 0, 64, 16, 0}));
  EXPECT_NE(last.source->hash, before);
  EXPECT_EQ(last.source->hash, f.hash(0, 0, 64, 16));
  // Straddling two uploads: both are cut, nothing re-snapshotted.
  ASSERT_EQ(texcache_note_copy(&f.c, 500, 300, 30, 102, 4, 2, f.vram.data(), f.vram.size()), 1);
  EXPECT_TRUE(f.c.pending_copies.empty());
  EXPECT_EQ(f.records(), (std::vector<R>{{0, 100, 32, 2, 1},
                                         {0, 104, 32, 4, 1},
                                         {0, 102, 30, 2, 1},
                                         {32, 100, 32, 2, 1},
                                         {32, 104, 32, 4, 1},
                                         {34, 102, 30, 2, 1},
                                         {0, 0, 64, 16, 0}}));
  // A copy leaving VRAM is only a write of its destination.
  EXPECT_EQ(texcache_note_copy(&f.c, 1020, 0, 0, 0, 8, 4, f.vram.data(), f.vram.size()), 0);
  EXPECT_EQ(f.c.copy_pending, 0);
}

TEST(TexcacheTracking, ResetAndAdoption) {
  Fixture f;
  ASSERT_EQ(f.upload(0, 0, 16, 16), 1);
  ASSERT_EQ(f.upload(100, 0, 16, 16), 1);
  TextureCache next;
  texcache_construct(&next);
  next.root = "other";
  ASSERT_EQ(texcache_adopt_tracking(&next, &f.c), 1);
  ASSERT_EQ(next.uploads.size(), 2u);
  EXPECT_EQ(next.pending_sources.size(), 2u);
  EXPECT_EQ(next.snapshot_bytes, f.c.snapshot_bytes);
  EXPECT_NE(next.uploads[0].source, f.c.uploads[0].source);
  EXPECT_EQ(next.uploads[0].source->owner, &next);
  EXPECT_EQ(next.uploads[0].source->hash, f.c.uploads[0].source->hash);
  EXPECT_NE(next.history, f.c.history);  // another root keeps its own history
  EXPECT_EQ(texcache_adopt_tracking(&next, &next), 1);
  EXPECT_EQ(texcache_adopt_tracking(&next, nullptr), 0);
  TextureCache small;
  texcache_construct(&small);
  small.max_hash_cache_vram_usage = 100;
  EXPECT_EQ(texcache_adopt_tracking(&small, &f.c), 0);
  EXPECT_TRUE(small.uploads.empty());

  const uint64_t gen = f.c.generation;
  texcache_reset(&f.c);
  EXPECT_TRUE(f.c.uploads.empty());
  EXPECT_TRUE(f.c.pending_sources.empty());
  EXPECT_EQ(f.c.snapshot_bytes, 0u);
  EXPECT_GT(f.c.generation, gen);
  texcache_destruct(&next);
  texcache_destruct(&small);
}

}  // namespace
