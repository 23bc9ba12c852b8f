// Texture dumping. A textured draw leaves a palette record on each snapshot
// it samples (which region, which colour mode, which CLUT); records of one
// CLUT merge. When a snapshot is flushed its records become images, rendered
// here from the snapshot's own pixels and queued for the cache's worker,
// which writes them as PNG files under names the catalogue parses later.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <stdexcept>

#include "hd/hd_texcache.h"

namespace {

// Counted over the whole cache, not per snapshot; reaching it makes texcache_record_palette flush
// snapshots to gain room.
constexpr uint64_t kMaxPaletteRecords = 8192;
constexpr size_t kMaxHistory = 8192;
constexpr size_t kMaxQueuedJobs = 7;  // a caller waits while more are queued
// 32 MiB of RGBA. A 4-bit image covering 1024 by 512 VRAM words is 4096 by 512 pixels, or 8 MiB,
// so it fits several times.
constexpr uint64_t kMaxQueuedBytes = 33554432;

struct Rect {
  uint32_t x, y, w, h;
};

// Rectangles are half-open, so ones that only touch do not overlap: x 0 width 64 against x 64
// gives x0 = x1 = 64 and false. out may be null when only the answer matters.
bool overlap(const Rect& a, const Rect& b, Rect* out) {
  const uint32_t x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const uint32_t x1 = std::min(a.x + a.w, b.x + b.w), y1 = std::min(a.y + a.h, b.y + b.h);
  if (x0 >= x1 || y0 >= y1) return false;
  if (out) *out = Rect{x0, y0, x1 - x0, y1 - y0};
  return true;
}

// The steady clock keeps the checkpoint deadline unaffected by changes to the system time.
int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Scales 0..31 to 0..255 with rounding: 16 gives 4095 / 31 = 132, and 31 gives 255.
uint8_t widen5(uint32_t v) { return static_cast<uint8_t>((v * 255 + 15) / 31); }

// The palette index of texel c of a row (modes 0 and 1).
uint32_t texel_index(const uint16_t* row, uint32_t c, uint8_t mode) {
  // A VRAM word holds four 4-bit or two 8-bit texels, lowest bits first. In mode 0, texel 6 is in
  // row[1], bits 8 to 11; in mode 1, texel 3 is the high byte of row[1].
  const uint16_t word = row[c >> (2 - mode)];
  return mode == 0 ? (word >> ((c & 3) * 4)) & 15u : (word >> ((c & 1) * 8)) & 255u;
}

// Queues one dump image; false when the worker reported an error.
bool queue_dump(TextureCache* c, const std::string& name, std::shared_ptr<Image> image) {
  const uint64_t bytes = image->rgba.size();
  std::unique_lock<std::mutex> lock(c->worker_lock);
  if (!c->worker.joinable()) texcache_start_worker(&c->worker, c);
  // Blocks the drawing caller until at most seven jobs are queued and the new bytes fit. A worker
  // error also ends the wait, or the caller could wait on a queue that no longer drains.
  c->worker_wake.wait(lock, [c, bytes] {
    return !c->worker_error.empty() ||
           (c->dump_jobs.size() <= kMaxQueuedJobs && c->queued_dump_bytes + bytes <= kMaxQueuedBytes);
  });
  if (!c->worker_error.empty()) {
    c->message = c->worker_error;
    return false;
  }
  // The deque and the set hold the same names; when full, the oldest is forgotten and that texture
  // may be dumped again. A name enters only after the wait succeeds, so an image refused for an
  // error can be tried later.
  DumpHistory& h = *c->history;
  if (h.order.size() >= kMaxHistory) {
    h.names.erase(h.order.front());
    h.order.pop_front();
  }
  h.names.insert(name);
  h.order.push_back(name);
  c->queued_dump_bytes += bytes;
  c->dump_jobs.push_back(DumpJob{c->dumps_dir / (name + ".png"), std::move(image)});
  ++c->dumps_queued;
  // Unlocked before the notify, so a woken thread can take the mutex at once.
  lock.unlock();
  c->worker_wake.notify_all();
  return true;
}

// Renders and queues the dump of one record; false when queueing failed.
bool flush_record(TextureCache* c, const Source& s, const PaletteRecord& rec) {
  const TextureCacheOptions& o = c->options;
  Rect region{static_cast<uint32_t>(rec.x), static_cast<uint32_t>(rec.y), static_cast<uint32_t>(rec.w),
              static_cast<uint32_t>(rec.h)};
  if (s.kind == 1 && o.DumpFullTexturePages) region = Rect{0, 0, s.w, s.h};
  if (region.x + region.w > s.w || region.y + region.h > s.h) return true;  // never from a valid record
  // Regions are measured in VRAM words across, images in texels: 64 words give 64 << 2 = 256
  // texels in mode 0, 128 in mode 1 and 64 in mode 2.
  const uint32_t shift = 2u - rec.mode;
  const uint32_t width = region.w << shift, height = region.h;
  // Records that the options exclude return true, because a skip must not count as a failure that
  // keeps the snapshot pending.
  if (rec.mode == 2 && !o.DumpC16Textures) return true;
  if (width < o.DumpTextureWidthThreshold || height < o.DumpTextureHeightThreshold) return true;

  const uint16_t* base = s.pixels.data() + size_t{region.y} * s.w + region.x;
  uint64_t texture_hash = s.hash;
  // For this kind the name hashes just the region. Its rows lie s.w words apart in the snapshot,
  // so they are packed together first to give the hash one continuous run. Other kinds keep the
  // hash of the whole source.
  if (s.kind == 1) {
    std::vector<uint16_t> rows(size_t{region.w} * region.h);
    for (uint32_t r = 0; r < region.h; ++r) std::copy_n(base + size_t{r} * s.w, region.w, rows.data() + size_t{r} * region.w);
    texture_hash = texcache_hash_palette(rows.data(), rows.size());
  }
  uint32_t lo = 0, hi = 0;
  uint64_t palette_hash = 0;
  if (rec.mode < 2) {
    const uint32_t entries = rec.mode == 0 ? 16 : 256;
    if (o.ReducePaletteRange) {
      // lo starts at the top and hi at zero, so the first texel sets both. A 4-bit region using
      // indices 3 to 9 ends with lo 3 and hi 9.
      lo = entries - 1;
      for (uint32_t r = 0; r < height; ++r)
        for (uint32_t col = 0; col < width; ++col) {
          const uint32_t i = texel_index(base + size_t{r} * s.w, col, rec.mode);
          lo = std::min(lo, i);
          hi = std::max(hi, i);
        }
      // A CLUT near the right edge of VRAM has fewer entries than its mode allows, so the range is
      // clamped to those recorded. An 8-bit CLUT at x 960 has 64 entries, making top 63.
      const uint32_t top = rec.palette_size ? rec.palette_size - 1u : 0u;
      lo = std::min(lo, top);
      hi = std::min(hi, top);
      palette_hash = texcache_hash_palette(rec.palette, hi - lo + 1);
    } else {
      hi = entries - 1;
      palette_hash = rec.palette_hash;
    }
  }
  ReplacementName n;
  n.texture_hash = texture_hash;
  n.palette_hash = palette_hash;
  n.source_width = static_cast<uint16_t>(s.w);
  n.source_height = static_cast<uint16_t>(s.h);
  // x is scaled from words to texels like the width; rows need no scaling.
  n.x = static_cast<uint16_t>(region.x << shift);
  n.y = static_cast<uint16_t>(region.y);
  n.width = static_cast<uint16_t>(width);
  n.height = static_cast<uint16_t>(height);
  n.kind = s.kind;
  n.mode = rec.mode;
  // With forced alpha the semi-transparent flag no longer changes the pixels, so it is left out of
  // the name and both cases share one dump.
  n.semi_transparent = o.DumpTextureForceAlphaChannel ? 0 : rec.semi;
  n.palette_min = static_cast<uint8_t>(lo);
  n.palette_max = static_cast<uint8_t>(hi);
  char name[192];
  if (!texcache_format_dump_name(n, name, sizeof name)) return true;
  // Checked before rendering, so repeated flushes of kept records cost no pixel work.
  if (c->history->names.count(name)) return true;

  auto image = std::make_shared<Image>();
  image->width = width;
  image->height = height;
  image->rgba.resize(size_t{width} * height * 4);
  uint8_t* out = image->rgba.data();
  for (uint32_t r = 0; r < height; ++r) {
    const uint16_t* row = base + size_t{r} * s.w;
    for (uint32_t col = 0; col < width; ++col, out += 4) {
      const uint16_t colour = rec.mode == 2 ? row[col] : rec.palette[texel_index(row, col, rec.mode)];
      out[0] = widen5(colour & 31u);
      out[1] = widen5((colour >> 5) & 31u);
      out[2] = widen5((colour >> 10) & 31u);
      // Order matters: word 0 is fully transparent, then bit 15 on a semi-transparent record gives
      // 143, and the rest is opaque. So 0x8000 is black at 143 when rec.semi is set and solid
      // black otherwise.
      if (o.DumpTextureForceAlphaChannel) out[3] = 255;
      else if (colour == 0) out[3] = 0;
      else if ((colour & 0x8000) && rec.semi) out[3] = 143;
      else out[3] = 255;
    }
  }
  return queue_dump(c, name, std::move(image));
}

}  // namespace

// Tries each record even after one fails. Returns 0 only when a record could not be queued; a
// source of another cache has nothing to flush and counts as success.
int texcache_flush_dump_source(TextureCache* c, Source* s, bool keep_records) {
  if (!c || !s || s->owner != c) return 1;
  bool failed = false;
  for (const PaletteRecord& rec : s->palette_records)
    if (!flush_record(c, *s, rec)) failed = true;
  // A failure leaves the mark and the records in place for a later flush, where names already
  // queued are skipped through the history.
  if (failed) return 0;
  s->dump_pending = 0;
  if (!keep_records) {
    // The min keeps the unsigned total from wrapping below zero.
    c->palette_record_count -= std::min<uint64_t>(c->palette_record_count, s->palette_records.size());
    s->palette_records.clear();
  }
  return 1;
}

// Returns 1 when the draw added something new to dump, and 0 when an existing record already
// covers it or it cannot be recorded.
int texcache_record_palette(TextureCache* c, Source* s, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                            const HdDrawKey* key, int semi) {
  if (!c || !s || !key) return 0;
  s->used = 1;
  const uint8_t a = semi ? 1 : 0;
  PaletteRecord rec;
  // Records are relative to the snapshot's corner, since flush_record reads the snapshot's pixels
  // and not VRAM.
  rec.x = static_cast<int32_t>(x - s->x);
  rec.y = static_cast<int32_t>(y) - s->y;
  rec.w = static_cast<int32_t>(w);
  rec.h = static_cast<int32_t>(h);
  rec.clut_x = key->clut_x;
  rec.clut_y = key->clut_y;
  rec.page_x = key->page_x;
  rec.page_y = key->page_y;
  rec.mode = key->mode;
  rec.semi = a;
  if (key->mode < 2) {
    // The mask accepts only multiples of 16 below 1024 for clut_x; with clut_y at most 511 the
    // copy below starts inside VRAM.
    if ((key->clut_x & 0xFC0F) != 0 || key->clut_y > 511 || !key->vram) return 0;
    // Stops at the end of the VRAM row, so the palette does not run on into the next line.
    const uint32_t n = std::min<uint32_t>(key->mode == 0 ? 16 : 256, 1024u - key->clut_x);
    std::copy_n(key->vram + size_t{key->clut_y} * 1024 + key->clut_x, n, rec.palette);
    rec.palette_size = static_cast<uint16_t>(n);
    rec.palette_hash = texcache_hash_palette(rec.palette, n);
  }
  for (PaletteRecord& m : s->palette_records) {
    // Indexed records merge only for the same mode, CLUT position and CLUT contents; the hash
    // comparison comes first and spares most byte comparisons. Direct colour has no CLUT, so its
    // draws share one record.
    bool same;
    if (key->mode < 2)
      same = m.mode == rec.mode && m.palette_hash == rec.palette_hash &&
             std::memcmp(m.palette, rec.palette, sizeof rec.palette) == 0 && m.clut_x == rec.clut_x &&
             m.clut_y == rec.clut_y;
    else
      same = m.mode == 2 && m.palette_hash == 0 &&
             std::all_of(m.palette, m.palette + 256, [](uint16_t v) { return v == 0; });
    if (!same) continue;
    int32_t nx = rec.x, ny = rec.y, nw = rec.w, nh = rec.h;
    // The merged region is the bounding box, gaps included: x 0 width 16 with x 32 width 16
    // becomes x 0 width 48. A record with no area simply takes the new rectangle.
    if (m.w && m.h) {
      nx = std::min(m.x, rec.x);
      ny = std::min(m.y, rec.y);
      nw = std::max(m.x + m.w, rec.x + rec.w) - nx;
      nh = std::max(m.y + m.h, rec.y + rec.h) - ny;
    }
    const bool widened = nx != m.x || ny != m.y || nw != m.w || nh != m.h;
    // A draw inside the known region that brings no new transparency returns 0 and leaves
    // dump_pending alone, so drawing the same thing each frame does not cause new flushes.
    const int result = widened || (a && !m.semi) ? 1 : 0;
    m.x = nx;
    m.y = ny;
    m.w = nw;
    m.h = nh;
    m.semi |= a;
    if (result) s->dump_pending = 1;
    return result;
  }
  // At the limit, pending snapshots are flushed and their records dropped until one slot is free.
  // s may be among them, which is why rec is added only afterwards.
  if (c->palette_record_count >= kMaxPaletteRecords) {
    const auto pending = c->pending_sources;
    for (const auto& p : pending) {
      if (c->palette_record_count < kMaxPaletteRecords) break;
      if (p->owner != c || p->palette_records.empty()) continue;
      if (!texcache_flush_dump_source(c, p.get(), false)) return 0;
    }
    if (c->palette_record_count >= kMaxPaletteRecords) {
      c->message = "palette record budget exhausted";
      return 0;
    }
  }
  s->palette_records.push_back(rec);
  ++c->palette_record_count;
  s->dump_pending = 1;
  return 1;
}

// Flushes pending snapshots but keeps their records, so later draws can still merge into them.
// Returns 1 or -1, and exceptions become error text instead of reaching the caller.
int texcache_checkpoint_dumps(TextureCache* c, char* error, size_t error_size) {
  if (!c) return -1;
  try {
    bool failed = false;
    const auto pending = c->pending_sources;
    for (const auto& s : pending)
      if (s->dump_pending && !texcache_flush_dump_source(c, s.get(), true)) failed = true;
    if (!failed) return 1;
    texcache_copy_error(error, error_size, c->message.c_str());
  } catch (const std::exception& e) {
    texcache_copy_error(error, error_size, e.what()[0] ? e.what() : "texture dump checkpoint allocation failed");
  } catch (...) {
    texcache_copy_error(error, error_size, "texture dump checkpoint allocation failed");
  }
  return -1;
}

// Returns 1 when something new was recorded, 0 when nothing was, and -1 with text in error on
// failure.
int texcache_dump_draw(TextureCache* c, const HdDrawKey* key, int semi, char* error, size_t error_size) {
  if (!c || !key) return -1;
  uint32_t dr[4];
  if (!texcache_draw_rect(key, dr)) return 0;
  {
    // The lock is confined to this block because queue_dump, reached further down, takes the same
    // non-recursive mutex.
    std::lock_guard<std::mutex> lock(c->worker_lock);
    if (!c->worker_error.empty()) {
      texcache_copy_error(error, error_size, c->worker_error.c_str());
      return -1;
    }
  }
  try {
    const Rect draw{dr[0], dr[1], dr[2], dr[3]};
    // Uploads under the draw are marked used even when the next line skips direct colour.
    for (const TrackedUpload& u : c->uploads)
      if (overlap(Rect{u.x, u.y, u.w, u.h}, draw, nullptr)) u.source->used = 1;
    if (key->mode == 2 && !c->options.DumpC16Textures) return 0;
    int result = 0;
    if (c->options.DumpTexturePages) {
      std::shared_ptr<Source> page;
      // A page snapshot is reused only for the same page and mode and, in indexed modes, the same
      // CLUT.
      for (const PageSnapshot& p : c->pages) {
        const Source& s = *p.source;
        if (p.mode == key->mode && s.x == key->page_x && s.y == key->page_y &&
            (key->mode == 2 || (p.clut_x == key->clut_x && p.clut_y == key->clut_y))) {
          page = p.source;
          break;
        }
      }
      if (!page) {
        // Widths in VRAM words; each comes to 256 texels in its mode.
        const uint32_t width = key->mode == 0 ? 64 : key->mode == 1 ? 128 : 256;
        page = texcache_snapshot(c, key->page_x, key->page_y, width, 256, key->vram, key->vram_pixels, 1);
        if (page)
          c->pages.push_back(PageSnapshot{page, key->mode, key->clut_x, static_cast<int16_t>(key->clut_y)});
      }
      if (page) result = texcache_record_palette(c, page.get(), draw.x, draw.y, draw.w, draw.h, key, semi);
    } else {
      // Recording may flush snapshots but never changes the tracked list.
      const std::vector<TrackedUpload> uploads = c->uploads;
      for (const TrackedUpload& u : uploads) {
        // r is the part of the draw inside this upload, so a draw across two uploads leaves a
        // record on each.
        Rect r;
        if (!overlap(Rect{u.x, u.y, u.w, u.h}, draw, &r)) continue;
        if (texcache_record_palette(c, u.source.get(), r.x, r.y, r.w, r.h, key, semi) == 1) result = 1;
      }
    }
    // The message stays set after this return, so later calls fail as well until it is cleared.
    if (!c->message.empty()) {
      texcache_copy_error(error, error_size, c->message.c_str());
      return -1;
    }
    // The clock is read on every 256th call only, and a checkpoint runs at most once per second
    // (1000000000 ns).
    if (++c->checkpoint_calls % 256 == 0) {
      const int64_t now = now_ns();
      if (now >= c->checkpoint_deadline) {
        if (texcache_checkpoint_dumps(c, error, error_size) < 0) return -1;
        c->checkpoint_deadline = now + 1000000000LL;
      }
    }
    return result;
  } catch (const std::exception& e) {
    texcache_copy_error(error, error_size, e.what()[0] ? e.what() : "texture dump allocation failed");
  } catch (...) {
    texcache_copy_error(error, error_size, "texture dump allocation failed");
  }
  return -1;
}

void texcache_reset_dump_history(TextureCache* c) {
  if (!c) return;
  // Finalised first, so dumps still pending go through the old history before an empty one
  // replaces it.
  texcache_finalize_dumps(c, nullptr, 0);
  c->history = std::make_shared<DumpHistory>();
  c->message.clear();
  std::lock_guard<std::mutex> lock(c->worker_lock);
  c->worker_error.clear();
}
