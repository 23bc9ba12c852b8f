// Texture cache tracking: snapshots of uploaded VRAM rectangles, cut or
// forgotten as later writes land on them, and the copies that may re-snapshot
// an upload.
#include "hd/hd_texcache.h"

#include <algorithm>
#include <new>
#include <unordered_map>
#include <unordered_set>

namespace {

// Tracks which VRAM rectangles still hold uploaded pixels, each record sharing a hashed snapshot.
// Writes pass through texcache_note_vram_write, which cuts or drops the records and cached results
// they hit, then flushes and frees snapshots left without a reference. Uploads do this first and
// then add a record, merging with the last one where allowed. Copies take two calls:
// texcache_note_copy sets records aside, and texcache_finish_copy snapshots them again once VRAM
// holds the result. The queue pending_sources and the total snapshot_bytes must change together,
// because eviction relies on both.
struct Rect {
  uint32_t x, y, w, h;
};

// Edges are half-open: a rectangle ending at x 64 does not meet one starting there. The 64-bit
// sums cannot wrap.
bool overlaps(uint64_t ax, uint64_t ay, uint64_t aw, uint64_t ah, const Rect& b) {
  return ax < uint64_t{b.x} + b.w && b.x < ax + aw && ay < uint64_t{b.y} + b.h && b.y < ay + ah;
}

bool contains(const TrackedUpload& u, const Rect& d) {
  return u.x <= d.x && u.y <= d.y && u.x + u.w >= d.x + d.w && u.y + u.h >= d.y + d.h;
}

// Width in 16-bit VRAM words of a page 256 texels wide: four texels share a word in mode 0, two in
// mode 1.
uint32_t page_width(uint8_t mode) { return mode == 0 ? 64u : mode == 1 ? 128u : 256u; }

// True when a tracking record was cut, dropped or forgotten.
bool write_one(TextureCache* c, const Rect& r) {
  // With the default of 0, a record is dropped at its first partial hit instead of being cut.
  const uint32_t max_splits = c->options.MaxVRAMWriteSplits;
  // Untouched records all stay (the array never holds more than 8192), so the
  // array is only rebuilt when the write meets one.
  const bool touches = std::any_of(c->uploads.begin(), c->uploads.end(),
                                   [&r](const TrackedUpload& u) { return overlaps(u.x, u.y, u.w, u.h, r); });
  if (touches) {
    try {
      // Built aside and swapped in at the end, so running out of memory midway leaves the old list
      // whole.
      std::vector<TrackedUpload> rebuilt;
      rebuilt.reserve(c->uploads.size() + 4);
      for (const TrackedUpload& u : c->uploads) {
        if (!overlaps(u.x, u.y, u.w, u.h, r)) {
          if (rebuilt.size() < TEXCACHE_MAX_UPLOADS) rebuilt.push_back(u);
          continue;
        }
        const bool covered = r.x <= u.x && r.y <= u.y && uint64_t{r.x} + r.w >= uint64_t{u.x} + u.w &&
                             uint64_t{r.y} + r.h >= uint64_t{u.y} + u.h;
        // A cut adds up to four pieces, so it needs four free places; without them the record is
        // given up, as it is when fully covered or out of splits.
        if (u.splits >= max_splits || covered || rebuilt.size() > TEXCACHE_MAX_UPLOADS - 4) continue;
        // The overlap splits the record into full-width strips above and below and side pieces
        // between. Record (0,0,64,64) hit by (16,16,16,16) leaves (0,0,64,16), (0,32,64,32),
        // (0,16,16,16) and (32,16,32,16).
        const uint32_t ox0 = std::max(u.x, r.x), ox1 = std::min(u.x + u.w, r.x + r.w);
        const uint32_t oy0 = std::max(u.y, r.y), oy1 = std::min(u.y + u.h, r.y + r.h);
        auto piece = [&](uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
          // Pieces share the parent's snapshot, which stays referenced until the last of them is
          // gone.
          rebuilt.push_back(TrackedUpload{u.source, x, y, w, h, u.splits + 1});
        };
        if (u.w) {
          if (u.y < r.y) piece(u.x, u.y, u.w, oy0 - u.y);
          if (u.y + u.h - oy1) piece(u.x, oy1, u.w, u.y + u.h - oy1);
        }
        if (u.x < r.x) piece(u.x, oy0, ox0 - u.x, oy1 - oy0);
        if (u.x + u.w - ox1) piece(ox1, oy0, u.x + u.w - ox1, oy1 - oy0);
      }
      c->uploads.swap(rebuilt);
    } catch (const std::bad_alloc&) {
      c->candidate_memo.clear();
      return false;
    }
  }
  const size_t pages_before = c->pages.size();
  // A page snapshot also depends on the palettes it was drawn with, so a write to a recorded CLUT
  // drops it even if the page's own pixels are untouched.
  std::erase_if(c->pages, [&r](const PageSnapshot& p) {
    const Source& s = *p.source;
    if (overlaps(s.x, static_cast<uint32_t>(s.y), s.w, s.h, r)) return true;
    for (const PaletteRecord& rec : s.palette_records) {
      if (rec.mode > 1) continue;
      // A CLUT is one row high: 16 entries at x 100 cover 100 to 115, so a write starting at 116
      // misses it.
      if (rec.clut_y >= r.y && rec.clut_y < uint64_t{r.y} + r.h && rec.clut_x < uint64_t{r.x} + r.w &&
          r.x < uint32_t{rec.clut_x} + rec.palette_size)
        return true;
    }
    return false;
  });
  std::erase_if(c->hash_cache, [&r](const HashCacheEntry& e) { return overlaps(e.x, e.y, e.w, e.h, r); });
  std::erase_if(c->candidate_memo, [&r](const CandidateMemo& m) {
    if (overlaps(m.key.page_x, m.key.page_y, page_width(m.key.mode), 256, r)) return true;
    if (m.key.mode <= 1) {
      // Clamped at the right edge of VRAM: 256 entries at x 1016 leave only 8 to test.
      const uint32_t n = std::min<uint32_t>(1024u - std::min<uint32_t>(m.key.clut_x, 1024u), m.key.mode ? 256 : 16);
      if (overlaps(m.key.clut_x, m.key.clut_y, n, 1, r)) return true;
    }
    return false;
  });
  // Dropped hash and memo entries do not count, since they hold no reference to a snapshot.
  return touches || c->pages.size() != pages_before;
}

}  // namespace

void texcache_flush_unreferenced(TextureCache* c) {
  if (!c) return;
  // A snapshot can only be unreferenced when fewer records than snapshots
  // exist, or when some record shares its snapshot with another.
  std::unordered_set<const Source*> live;
  live.reserve(c->uploads.size() + c->pages.size());
  for (const auto& u : c->uploads) live.insert(u.source.get());
  for (const auto& p : c->pages) live.insert(p.source.get());
  // Relies on live snapshots being in pending_sources, which texcache_snapshot ensures by queueing
  // each one it makes. Equal counts then mean that none is unreferenced.
  if (live.size() == c->pending_sources.size()) return;
  for (auto it = c->pending_sources.begin(); it != c->pending_sources.end();) {
    Source* s = it->get();
    if (live.count(s)) {
      ++it;
      continue;
    }
    // A snapshot whose dump fails stays queued and counted. The message left behind makes later
    // writes call this again.
    if (!texcache_flush_dump_source(c, s, false)) {
      if (c->message.empty()) c->message = "texture dump could not be finalized";
      return;
    }
    // Two bytes per pixel. The size is read before the erase, which may free the snapshot.
    c->snapshot_bytes -= uint64_t{2} * s->w * s->h;
    it = c->pending_sources.erase(it);
  }
}

void texcache_note_vram_write(TextureCache* c, uint16_t x, uint16_t y, uint16_t w, uint16_t h) {
  if (!c || !w || !h) return;
  // A larger write would overlap itself after wrapping, so all tracking is dropped instead.
  if (w > 1024 || h > 512) return texcache_reset(c);
  ++c->generation;
  const uint32_t mx = x & 1023u, my = y & 511u;
  const uint32_t w1 = std::min<uint32_t>(w, 1024 - mx), h1 = std::min<uint32_t>(h, 512 - my);
  // Writes wrap at the VRAM edges, giving up to four parts; empty ones are skipped. A 40x20 write
  // at (1000,500) becomes (1000,500,24,12), (0,500,16,12), (1000,0,24,8) and (0,0,16,8).
  const Rect parts[4] = {{mx, my, w1, h1}, {0, my, w - w1, h1}, {mx, 0, w1, h - h1}, {0, 0, w - w1, h - h1}};
  bool changed = false;
  for (const Rect& r : parts)
    if (r.w && r.h) changed |= write_one(c, r);
  // Only a cut record can leave a snapshot unreferenced; a flush that failed
  // earlier is retried on every write.
  if (changed || !c->message.empty()) texcache_flush_unreferenced(c);
}

// Copies the rectangle out of VRAM, evicting old snapshots to make room. The caller must add the
// record that refers to the result, and must catch std::bad_alloc.
std::shared_ptr<Source> texcache_snapshot(TextureCache* c, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                                          const uint16_t* vram, uint64_t vram_pixels, uint8_t kind) {
  if (!c || !vram || vram_pixels < TEXTURE_VRAM_PIXELS || !w || !h || x + w > 1024 || y + h > 512) return nullptr;
  // A 256x256 rectangle takes 131072 bytes, so the default budget of 67108864 holds 512 of them.
  const uint64_t n = uint64_t{2} * w * h;
  // Checked before the loop, which would otherwise evict everything and still find no room.
  if (n > c->max_hash_cache_vram_usage) {
    c->message = "upload snapshot exceeds bounded authoring budget";
    return nullptr;
  }
  // A full upload list also forces eviction, because callers add a record right after this
  // returns.
  while (c->snapshot_bytes + n > c->max_hash_cache_vram_usage || c->uploads.size() >= TEXCACHE_MAX_UPLOADS ||
         c->pending_sources.size() >= TEXCACHE_MAX_PENDING_SOURCES) {
    if (c->pending_sources.empty()) return nullptr;
    // This extra reference keeps the snapshot alive while its records are erased and its size is
    // read.
    std::shared_ptr<Source> oldest = c->pending_sources.front();
    // Its dumps are queued before it goes; if that fails, nothing is evicted and no snapshot is
    // made.
    if (!texcache_flush_dump_source(c, oldest.get(), false)) return nullptr;
    std::erase_if(c->uploads, [&](const TrackedUpload& u) { return u.source == oldest; });
    std::erase_if(c->pages, [&](const PageSnapshot& p) { return p.source == oldest; });
    c->snapshot_bytes -= uint64_t{2} * oldest->w * oldest->h;
    c->pending_sources.pop_front();
    c->candidate_memo.clear();
  }
  auto s = std::make_shared<Source>();
  s->x = x;
  s->y = static_cast<int32_t>(y);
  s->w = w;
  s->h = h;
  s->kind = kind;
  s->owner = c;
  s->pixels.resize(size_t{w} * h);
  // VRAM rows are 1024 words apart, while the snapshot packs its rows w words apart.
  for (uint32_t i = 0; i < h; ++i) std::copy_n(vram + size_t{y + i} * 1024 + x, w, s->pixels.data() + size_t{i} * w);
  s->hash = texcache_hash_palette(s->pixels.data(), s->pixels.size());
  c->pending_sources.push_back(s);
  c->snapshot_bytes += n;
  return s;
}

int texcache_note_upload(TextureCache* c, uint16_t x, uint16_t y, uint16_t w, uint16_t h, const uint16_t* vram,
                         uint64_t vram_pixels) {
  if (!c) return 0;
  // Runs before the checks below, so an upload that cannot be tracked still invalidates what it
  // overwrote.
  texcache_note_vram_write(c, x, y, w, h);
  if (!vram || vram_pixels < TEXTURE_VRAM_PIXELS || !w || !h || uint32_t{x} + w > 1024 || uint32_t{y} + h > 512)
    return 0;
  try {
    if (!c->uploads.empty()) {
      const TrackedUpload& last = c->uploads.back();
      const Source& s = *last.source;
      const uint32_t sy = static_cast<uint32_t>(s.y);
      // Only the most recent record can grow. With a height limit of at least 16, a 64x16 upload
      // directly below another 64x16 one becomes a single 64x32 record. The default limits of 0
      // switch merging off.
      const bool down = x == s.x && w == s.w && y == sy + s.h && h <= c->options.MaxVRAMWriteCoalesceHeight;
      const bool right = y == sy && h == s.h && x == s.x + s.w && w <= c->options.MaxVRAMWriteCoalesceWidth;
      // A record that was cut, or whose snapshot is marked used, must keep its own hash and is
      // left alone.
      if ((down || right) && last.splits == 0 && s.used == 0) {
        // Copied out first, because last and s refer to data that pop_back and the flush may free.
        const uint32_t bx = s.x, by = sy;
        const uint32_t bw = right ? s.w + w : s.w, bh = down ? s.h + h : s.h;
        c->uploads.pop_back();
        texcache_flush_unreferenced(c);
        // Reads the whole merged area from VRAM, which must already contain the new upload.
        auto merged = texcache_snapshot(c, bx, by, bw, bh, vram, vram_pixels, 0);
        if (!merged) return 0;
        c->uploads.push_back(TrackedUpload{merged, bx, by, bw, bh, 0});
        c->candidate_memo.clear();
        return 1;
      }
    }
    auto s = texcache_snapshot(c, x, y, w, h, vram, vram_pixels, 0);
    if (!s) return 0;
    c->uploads.push_back(TrackedUpload{s, x, y, w, h, 0});
    c->candidate_memo.clear();
    return 1;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

// Call before texcache_finish_copy. The source position is only checked against the VRAM bounds;
// tracking depends on the destination.
int texcache_note_copy(TextureCache* c, uint16_t sx, uint16_t sy, uint16_t dx, uint16_t dy, uint16_t w, uint16_t h,
                       const uint16_t* vram, uint64_t vram_pixels) {
  if (!c || !vram || vram_pixels < TEXTURE_VRAM_PIXELS) return 0;
  // A copy noted earlier but never finished is forgotten here.
  c->pending_copies.clear();
  c->copy_pending = 0;
  if (uint32_t{dx} + w > 1024 || uint32_t{sy} + h > 512 || uint32_t{sx} + w > 1024 || !w || !h ||
      uint32_t{dy} + h > 512) {
    texcache_note_vram_write(c, dx, dy, w, h);
    return 0;
  }
  const Rect d{dx, dy, w, h};
  size_t removed = 0;
  try {
    if (c->options.ConvertCopiesToWrites) {
      for (const TrackedUpload& u : c->uploads) {
        if (!overlaps(u.x, u.y, u.w, u.h, d)) continue;
        // Dumps are queued while the records still describe the pixels from before the copy.
        if (!texcache_flush_dump_source(c, u.source.get(), false)) {
          c->pending_copies.clear();
          return 0;
        }
        if (contains(u, d)) {
          const Source& s = *u.source;
          // Keeps the snapshot's full rectangle as well as the record's remaining part; finishing
          // needs both.
          c->pending_copies.push_back(
              PendingCopy{s.x, static_cast<uint32_t>(s.y), s.w, s.h, u.x, u.y, u.w, u.h, u.splits});
        }
      }
      // Taken out before the write is noted, which would otherwise cut or drop them;
      // texcache_finish_copy puts them back uncut.
      removed = std::erase_if(c->uploads, [&d](const TrackedUpload& u) { return contains(u, d); });
    }
  } catch (const std::bad_alloc&) {
    c->pending_copies.clear();
    return 0;
  }
  texcache_note_vram_write(c, dx, dy, w, h);
  // The write flushes only what it cut itself; records taken out above may
  // have left their snapshots unreferenced as well.
  if (removed) texcache_flush_unreferenced(c);
  c->copy_rect[0] = dx;
  c->copy_rect[1] = dy;
  c->copy_rect[2] = w;
  c->copy_rect[3] = h;
  c->copy_pending = 1;
  return 1;
}

int texcache_finish_copy(TextureCache* c, const uint16_t* vram, uint64_t vram_pixels) {
  if (!c || !vram || vram_pixels < TEXTURE_VRAM_PIXELS || !c->copy_pending) return 0;
  // Cleared first, so a failed finish cannot be repeated without noting a new copy.
  c->copy_pending = 0;
  try {
    for (const PendingCopy& p : c->pending_copies) {
      // Hashes the snapshot's original rectangle again with the copied pixels in it, while the
      // record gets back its earlier extent and split count.
      auto s = texcache_snapshot(c, p.sx, p.sy, p.sw, p.sh, vram, vram_pixels, 0);
      if (!s) {
        c->pending_copies.clear();
        return 0;
      }
      c->uploads.push_back(TrackedUpload{s, p.x, p.y, p.w, p.h, p.splits});
    }
  } catch (const std::bad_alloc&) {
    c->pending_copies.clear();
    return 0;
  }
  c->pending_copies.clear();
  c->candidate_memo.clear();
  ++c->generation;
  return 1;
}

void texcache_reset(TextureCache* c) {
  if (!c) return;
  // Must come before the clearing, as dumps are made from the snapshots. If it fails, the queue
  // and its totals are kept so the dumps can be tried again.
  const bool finalized = texcache_finalize_dumps(c, nullptr, 0) == 1;
  c->uploads.clear();
  c->pages.clear();
  c->pending_copies.clear();
  c->copy_pending = 0;
  if (finalized) {
    c->pending_sources.clear();
    c->snapshot_bytes = 0;
    c->palette_record_count = 0;
  }
  c->hash_cache.clear();
  c->candidate_memo.clear();
  ++c->generation;
}

// The clone has its own pixels and palette records, so either cache can change or free its copy
// without affecting the other.
std::shared_ptr<Source> texcache_clone_source(const Source& source, TextureCache* owner) {
  auto s = std::make_shared<Source>(source);
  s->owner = owner;
  return s;
}

// Works on copies until the budget check passes, so a failure leaves the old cache unchanged. Only
// snapshots that a record refers to are carried over.
int texcache_adopt_tracking(TextureCache* next, TextureCache* old) {
  if (!next || !old) return 0;
  if (next == old) return 1;
  try {
    std::vector<TrackedUpload> uploads = old->uploads;
    std::vector<PageSnapshot> pages = old->pages;
    // Maps each old snapshot to one clone so that sharing survives: three pieces of one 64x64
    // upload yield a single clone, counted once as 8192 bytes.
    std::unordered_map<const Source*, std::shared_ptr<Source>> clones;
    std::deque<std::shared_ptr<Source>> pending;
    uint64_t bytes = 0, records = 0;
    const bool other_root = next->root != old->root;
    auto adopt = [&](std::shared_ptr<Source>& ref) {
      auto found = clones.find(ref.get());
      if (found == clones.end()) {
        auto clone = texcache_clone_source(*ref, next);
        // Another root does not take over the dump history, so snapshots with palette records are
        // marked to be dumped again.
        if (other_root && !clone->palette_records.empty()) clone->dump_pending = 1;
        bytes += uint64_t{2} * clone->w * clone->h;
        records += clone->palette_records.size();
        pending.push_back(clone);
        found = clones.emplace(ref.get(), clone).first;
      }
      ref = found->second;
    };
    for (auto& u : uploads) adopt(u.source);
    for (auto& p : pages) adopt(p.source);
    // The new cache's own dumps must finish before its queue is overwritten below.
    if (next->max_hash_cache_vram_usage < bytes || texcache_finalize_dumps(next, nullptr, 0) != 1) return 0;
    next->uploads = std::move(uploads);
    next->pages = std::move(pages);
    next->pending_sources = std::move(pending);
    next->snapshot_bytes = bytes;
    next->palette_record_count = records;
    // Sharing the history under the same root keeps names already queued from being queued again.
    if (!other_root) next->history = old->history;
    next->pending_copies.clear();
    next->copy_pending = 0;
    next->hash_cache.clear();
    next->candidate_memo.clear();
    ++next->generation;
    return 1;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}
