// The renderer front's entries into the HD texture session: VRAM events,
// the attached VRAM and the dump-only hook of textured draws. Tests of the
// front link their own recorder in place of these, so this object holds
// only them (no text handling that another object could be linked for).
#include <algorithm>
#include <new>
#include <vector>

#include "hd/hd_session.h"

namespace {

// The whole of VRAM, 1024 by 512 words.
constexpr uint64_t kVramPixels = 524288;

// Packs four 16-bit fields, x lowest and h highest, so a rectangle compares as one number.
// hd_replay_upload_rects unpacks the same layout.
uint64_t pack_rect(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  return uint64_t{x & 0xFFFF} | uint64_t{y & 0xFFFF} << 16 | uint64_t{w & 0xFFFF} << 32 | uint64_t{h & 0xFFFF} << 48;
}

// Tells both the pack and the cache that a region changed, since either could otherwise match a
// draw against old contents. An empty write is ignored; one larger than VRAM drops all tracking.
void note_write(int x, int y, int w, int h) {
  HdTextureSession* s = hd_session;
  if (!s || w <= 0 || h <= 0) return;
  if (w > 1024 || h > 512) return hd_drop_tracking(s);
  // Coordinates wrap as VRAM does: x -16 becomes 1008. The size is passed on uncut.
  const uint32_t mx = static_cast<uint32_t>(x) & 1023u, my = static_cast<uint32_t>(y) & 511u;
  texpack_invalidate_rect(s->pack.get(), mx, my, static_cast<uint32_t>(w), static_cast<uint32_t>(h));
  texcache_note_vram_write(s->cache, static_cast<uint16_t>(mx), static_cast<uint16_t>(my), static_cast<uint16_t>(w),
                           static_cast<uint16_t>(h));
}

// Keeps a list without duplicates, oldest first, for hd_replay_upload_rects.
void remember_matched_upload(HdTextureSession* s, uint64_t rect) {
  auto& list = s->matched_uploads;
  if (std::find(list.begin(), list.end(), rect) != list.end()) return;
  list.push_back(rect);
  auto pixels = [&list] {
    uint64_t n = 0;
    for (uint64_t r : list) n += ((r >> 32) & 0xFFFF) * (r >> 48);
    return n;
  };
  // Drops the oldest entries until both the count and the total area fit. The newest stays even if
  // it alone exceeds the area limit.
  while (list.size() >= 2 && (list.size() > HD_MAX_MATCHED_UPLOADS || pixels() > HD_MATCHED_UPLOAD_PIXELS))
    list.erase(list.begin());
}

}  // namespace

extern "C" {

int hd_dump_enabled(void) { return hd_session ? hd_session->dump : 0; }
int hd_session_active(void) {
  const HdTextureSession* s = hd_session;
  return s ? (s->replace ? 1 : s->dump) : 0;
}

// Tracked textures describe the old VRAM contents, so a new buffer drops them. hd_set_vram_source
// swaps the pointer and leaves the tracking as it is.
void hd_attach_vram(uint16_t* vram) {
  hd_vram = vram;
  if (hd_session) hd_drop_tracking(hd_session);
}

void hd_set_vram_source(uint16_t* vram) { hd_vram = vram; }
void hd_set_dump_suppressed(int flag) { hd_dump_suppressed = flag != 0; }

void hd_note_vram_write(int x, int y, int w, int h) { note_write(x, y, w, h); }
void hd_note_upload_begin(int x, int y, int w, int h) { note_write(x, y, w, h); }

// A copy takes two steps: this call announces it, and hd_flush_vram_copy completes it.
void hd_note_vram_copy(int sx, int sy, int dx, int dy, int w, int h) {
  HdTextureSession* s = hd_session;
  if (!s || !hd_vram) return;
  s->copy_pending = 0;
  if (w < 1 || w > 1024 || h < 1 || h > 512) return hd_drop_tracking(s);
  const uint16_t msx = sx & 1023, msy = sy & 511, mdx = dx & 1023, mdy = dy & 511;
  texpack_invalidate_rect(s->pack.get(), mdx, mdy, static_cast<uint32_t>(w), static_cast<uint32_t>(h));
  // A positive result means the cache wants to finish the copy later, so the flag is raised.
  // Otherwise the destination is treated as an ordinary write.
  if (texcache_note_copy(s->cache, msx, msy, mdx, mdy, static_cast<uint16_t>(w), static_cast<uint16_t>(h), hd_vram,
                         kVramPixels) > 0)
    s->copy_pending = 1;
  else
    texcache_note_vram_write(s->cache, mdx, mdy, static_cast<uint16_t>(w), static_cast<uint16_t>(h));
}

void hd_flush_vram_copy(void) {
  HdTextureSession* s = hd_session;
  if (!s || s->copy_pending != 1) return;
  // Cleared before finishing, so a second flush does nothing until another copy is noted.
  s->copy_pending = 0;
  texcache_finish_copy(s->cache, hd_vram, kVramPixels);
}

// Must be called once the pixels are in VRAM, because they are read back from hd_vram.
void hd_note_upload(int x, int y, int w, int h) {
  HdTextureSession* s = hd_session;
  if (w < 1 || w > 1024 || h < 1 || h > 512 || !s || !hd_vram) return;
  // An upload that fills VRAM replaces every tracked region, so it resets tracking and is not
  // tracked as a texture.
  if (w == 1024 && h == 512) return hd_drop_tracking(s);
  const uint32_t mx = static_cast<uint32_t>(x) & 1023u, my = static_cast<uint32_t>(y) & 511u;
  if (s->pack) {
    std::vector<uint16_t> px;
    try {
      px.resize(static_cast<size_t>(w) * h);
    } catch (const std::bad_alloc&) {
      return hd_drop_tracking(s);
    }
    // Gathers the rectangle into tight rows, wrapping at both edges: x 1020 width 8 reads columns
    // 1020 to 1023, then 0 to 3.
    for (int i = 0; i < h; ++i)
      for (int j = 0; j < w; ++j)
        px[static_cast<size_t>(i) * w + j] = hd_vram[((my + i) & 511u) * 1024 + ((mx + j) & 1023u)];
    uint32_t crc = 0;
    const int noted = texpack_note_upload(s->pack.get(), mx, my, static_cast<uint16_t>(w), static_cast<uint16_t>(h),
                                          px.data(), px.size(), &crc);
    texcache_note_upload(s->cache, static_cast<uint16_t>(mx), static_cast<uint16_t>(my), static_cast<uint16_t>(w),
                         static_cast<uint16_t>(h), hd_vram, kVramPixels);
    // Only uploads with a replacement are remembered, which keeps the replay short. Running out of
    // memory here loses just the later replay, as both trackers already know the upload.
    if (noted && texpack_has_replacement(s->pack.get(), crc)) {
      try {
        remember_matched_upload(s, pack_rect(mx, my, static_cast<uint32_t>(w), static_cast<uint32_t>(h)));
      } catch (const std::bad_alloc&) {
      }
    }
    return;
  }
  texcache_note_upload(s->cache, static_cast<uint16_t>(mx), static_cast<uint16_t>(my), static_cast<uint16_t>(w),
                       static_cast<uint16_t>(h), hd_vram, kVramPixels);
}

// Serves draws that need dumping but no replacement lookup. After one failed dump, dump_failed
// turns it off; suppression skips the dump but still counts the query.
void hd_dump_textured_draw(uint16_t texpage, int clut_x, int clut_y, const int32_t* bounds, uint32_t texture_window,
                           int semi_enable) {
  HdTextureSession* s = hd_session;
  if (!s || !s->dump || s->dump_failed) return;
  HdDrawKey key;
  if (!hd_make_draw_key(texpage, clut_x, clut_y, bounds, texture_window, &key)) return;
  ++s->counters.draw_queries;
  if (!hd_dump_suppressed) hd_request_dump(s, key, semi_enable);
}

}  // extern "C"
