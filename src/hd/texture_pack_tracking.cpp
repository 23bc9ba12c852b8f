// Numeric-PNG pack: which parts of VRAM still hold the pixels of which
// CPU-to-VRAM upload, and the "HDT1" blob that saves that tracking.
//
// VRAM is 1024 x 512 16-bit pixels; rectangles running past the right or
// bottom edge continue at the left or top. Uploads are listed in 512 tiles
// of 32 x 32 pixels (32 columns x 16 rows) by their bounding rectangle, so a
// write or a draw only looks at uploads near it.
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#include "hd/texture_pack.h"
#include "util/crc32.h"

namespace {

constexpr uint32_t kVramW = 1024, kVramH = 512;
constexpr uint32_t kBlobVersion = 1;
// Byte sizes of the blob's fixed header, of the record before each upload's parts, and of one
// part. They must agree with the offsets in parse_blob and the writes in texpack_save_tracking.
constexpr uint32_t kBlobHeader = 24, kRecordHeader = 20, kPartBytes = 12;
constexpr uint32_t kMaxUploads = 8192, kMaxParts = 262144;
constexpr size_t kMaxBlob = 8u << 20;

bool overlaps(uint32_t ax, uint32_t ay, uint32_t aw, uint32_t ah, uint32_t bx, uint32_t by, uint32_t bw,
              uint32_t bh) {
  // Edges are half-open, so rectangles that merely touch do not overlap: x 0 with width 32 and x
  // 32 are apart.
  return ax < bx + bw && bx < ax + aw && ay < by + bh && by < ay + ah;
}
bool overlaps(const TexPackRect& a, const TexPackRect& b) {
  return overlaps(a.x, a.y, a.width, a.height, b.x, b.y, b.width, b.height);
}
bool empty(const TexPackRect& r) { return r.width == 0 || r.height == 0; }

// An empty a yields b, which lets a running union start from a zeroed rectangle instead of being
// dragged to the origin.
TexPackRect unite(const TexPackRect& a, const TexPackRect& b) {
  if (empty(a)) return b;
  const uint32_t x = std::min(a.x, b.x), y = std::min(a.y, b.y);
  return {x, y, std::max(a.x + a.width, b.x + b.width) - x, std::max(a.y + a.height, b.y + b.height) - y};
}

TexPackRect parts_bounds(const std::vector<TexPackPart>& parts) {
  TexPackRect r{};
  for (const TexPackPart& p : parts) r = unite(r, {p.x, p.y, p.width, p.height});
  return r;
}

// Calls f with the number of each tile the rectangle touches. The rectangle must not be empty,
// since the last row and column come from size minus 1. x 30 with width 4 ends at pixel 33 and so
// touches columns 0 and 1.
template <typename F>
void for_tiles(const TexPackRect& r, F f) {
  const uint32_t row_end = std::min((r.y + r.height - 1) / 32, 15u);
  const uint32_t col_end = std::min((r.x + r.width - 1) / 32, 31u);
  for (uint32_t row = r.y / 32; row <= row_end; ++row)
    for (uint32_t col = r.x / 32; col <= col_end; ++col) f(static_cast<uint16_t>(row * 32 + col));
}

// Records the upload's position in pack->uploads, so erasing or moving elements there makes id_map
// stale until rebuild_index runs. The upload keeps its own tile_list for removal later.
void index_upload(TexturePack* pack, size_t at) {
  TexPackUpload& u = pack->uploads[at];
  if (u.parts.empty() || empty(u.bounds)) return;
  pack->id_map[u.id] = at;
  for_tiles(u.bounds, [&](uint16_t tile) {
    pack->tiles[tile].push_back(u.id);
    u.tile_list.push_back(tile);
  });
}

// Walks the stored tile_list rather than the bounds, so it still finds every listing after the
// parts have been cut.
void unindex_upload(TexturePack* pack, TexPackUpload& u) {
  for (uint16_t tile : u.tile_list) {
    auto& list = pack->tiles[tile];
    list.erase(std::remove(list.begin(), list.end(), u.id), list.end());
  }
  u.tile_list.clear();
  pack->id_map.erase(u.id);
}

// Only empties containers and allocates nothing, which lets the out-of-memory handlers reach it
// through texpack_reset_tracking.
void clear_index(TexturePack* pack) {
  for (auto& list : pack->tiles) list.clear();
  pack->id_map.clear();
  for (TexPackUpload& u : pack->uploads) u.tile_list.clear();
  pack->bounds = {};
}

// Needed whenever positions in pack->uploads shift. It also recomputes pack->bounds, the union of
// all uploads' bounds.
void rebuild_index(TexturePack* pack) {
  clear_index(pack);
  for (size_t i = 0; i < pack->uploads.size(); ++i) {
    index_upload(pack, i);
    pack->bounds = unite(pack->bounds, pack->uploads[i].bounds);
  }
}

uint32_t crc_of_values(uint32_t state, const uint16_t* values, size_t count) {
  // Both branches feed the low byte of each pixel first, so the CRC is the same on any host. A
  // little-endian host already stores pixels that way and can hash them in one call.
  if constexpr (std::endian::native == std::endian::little) {
    return crc32_update(state, reinterpret_cast<const uint8_t*>(values), count * 2);
  } else {
    for (size_t i = 0; i < count; ++i) {
      const uint8_t b[2] = {static_cast<uint8_t>(values[i]), static_cast<uint8_t>(values[i] >> 8)};
      state = crc32_update(state, b, 2);
    }
    return state;
  }
}

// The top byte is widened to unsigned before the shift, because as an int a value of 128 or more
// would reach the sign bit.
uint32_t rd32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint64_t rd64(const uint8_t* p) { return rd32(p) | static_cast<uint64_t>(rd32(p + 4)) << 32; }
// The writers take the pointer by reference and advance it, so the order of calls is the layout of
// the blob.
void wr16(uint8_t*& p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p += 2;
}
void wr32(uint8_t*& p, uint32_t v) {
  wr16(p, v & 0xFFFF);
  wr16(p, v >> 16);
}
void wr64(uint8_t*& p, uint64_t v) {
  wr32(p, static_cast<uint32_t>(v));
  wr32(p, static_cast<uint32_t>(v >> 32));
}

// A part must be non-empty, lie inside VRAM without wrapping, and map to a rectangle wholly inside
// its upload. Wrapped uploads meet this because they are stored as separate parts.
bool part_valid(const TexPackPart& p, uint32_t upload_w, uint32_t upload_h) {
  return p.width && p.height && p.x <= 1023 && p.y <= 511 && p.x + p.width <= kVramW && p.y + p.height <= kVramH &&
         p.offset_x < upload_w && p.offset_y < upload_h && p.offset_x + p.width <= upload_w &&
         p.offset_y + p.height <= upload_h;
}

// True when no two parts overlap. Sweeps in x: parts that are alive at one
// column must be apart in y, so at most 512 are compared with each new part.
bool parts_disjoint(std::vector<TexPackPart> parts) {
  // Works on a by-value copy, so sorting does not disturb the caller's part order.
  std::sort(parts.begin(), parts.end(), [](const TexPackPart& a, const TexPackPart& b) { return a.x < b.x; });
  std::vector<const TexPackPart*> alive;
  for (const TexPackPart& p : parts) {
    alive.erase(std::remove_if(alive.begin(), alive.end(),
                               [&](const TexPackPart* a) { return a->x + a->width <= p.x; }),
                alive.end());
    // Everything left in alive starts at or before p.x and ends after it, so it shares that column
    // with p and only the y ranges need comparing. The pointers stay good because parts is not
    // resized during the sweep.
    for (const TexPackPart* a : alive)
      if (a->y < p.y + p.height && p.y < a->y + a->height) return false;
    alive.push_back(&p);
  }
  return true;
}

// Validates a blob and, when uploads is given, decodes it into uploads.
bool parse_blob(const uint8_t* b, size_t size, uint64_t* next_id, std::vector<TexPackUpload>* uploads) {
  if (!b || size < kBlobHeader || size > kMaxBlob) return false;
  if (std::memcmp(b, "HDT1", 4) != 0 || rd32(b + 4) != kBlobVersion || rd32(b + 20) != 0) return false;
  // The id for the next upload. Each stored id must be nonzero, below it and unique, so uploads
  // noted after a restore cannot collide with restored ones.
  const uint64_t next = rd64(b + 8);
  const uint32_t n = rd32(b + 16);
  if (next == 0 || n > kMaxUploads) return false;
  std::vector<TexPackUpload> out;
  out.reserve(n);
  std::unordered_set<uint64_t> ids;
  ids.reserve(n);
  size_t at = kBlobHeader;
  uint64_t total_parts = 0;
  for (uint32_t i = 0; i < n; ++i) {
    // at never exceeds size, because each step checks the remaining bytes before advancing, so
    // this subtraction cannot wrap.
    if (size - at < kRecordHeader) return false;
    TexPackUpload u;
    u.id = rd64(b + at);
    u.crc = rd32(b + at + 8);
    u.width = rd16(b + at + 12);
    u.height = rd16(b + at + 14);
    const uint32_t count = rd32(b + at + 16);
    at += kRecordHeader;
    if (u.id == 0 || u.id >= next || !ids.insert(u.id).second) return false;
    if (u.width < 1 || u.width > kVramW || u.height < 1 || u.height > kVramH) return false;
    // Checked before the resize, so a count larger than the remaining bytes can hold allocates
    // nothing. Dividing the remainder avoids a product that might overflow: 30 bytes left allow 2
    // parts.
    if (count < 1 || count > kMaxParts - total_parts || (size - at) / kPartBytes < count) return false;
    total_parts += count;
    u.parts.resize(count);
    for (TexPackPart& p : u.parts) {
      p = {rd16(b + at), rd16(b + at + 2), rd16(b + at + 4), rd16(b + at + 6), rd16(b + at + 8), rd16(b + at + 10)};
      at += kPartBytes;
      if (!part_valid(p, u.width, u.height)) return false;
    }
    if (!parts_disjoint(u.parts)) return false;
    // Bounds are not stored in the blob; they are derived again from the parts.
    u.bounds = parts_bounds(u.parts);
    out.push_back(std::move(u));
  }
  // Bytes left over after the last upload make the blob invalid.
  if (at != size) return false;
  // Results are handed over only after the whole blob has passed, so a failure leaves the caller's
  // values alone.
  if (next_id) *next_id = next;
  if (uploads) *uploads = std::move(out);
  return true;
}

}  // namespace

// Tiles are numbered row by row after wrapping: x 1030, y 40 becomes column 0 of row 1, which is
// tile 32.
int texpack_tile_index(uint32_t x, uint32_t y) {
  return static_cast<int>(((y % kVramH) / 32) * 32 + (x % kVramW) / 32);
}

// Splits a rectangle at the VRAM edges into one to four disjoint parts, each with its offset
// inside the original. x 1000 with width 64 gives 24 pixels at x 1000 with offset 0, then 40 at x
// 0 with offset 24. A size of zero or beyond VRAM gives 0 parts.
int texpack_wrap_parts(uint32_t x, uint32_t y, uint32_t w, uint32_t h, TexPackPart out[4]) {
  if (w < 1 || w > kVramW || h < 1 || h > kVramH) return 0;
  const uint32_t x0 = x % kVramW, y0 = y % kVramH;
  const uint32_t w1 = std::min(w, kVramW - x0), w2 = w - w1;
  const uint32_t h1 = std::min(h, kVramH - y0), h2 = h - h1;
  int n = 0;
  out[n++] = {x0, y0, w1, h1, 0, 0};
  if (w2) out[n++] = {0, y0, w2, h1, w1, 0};
  if (h2) out[n++] = {x0, 0, w1, h2, 0, h1};
  if (w2 && h2) out[n++] = {0, 0, w2, h2, w1, h1};
  return n;
}

int texpack_wrap_rects(uint32_t x, uint32_t y, uint32_t w, uint32_t h, TexPackRect out[4]) {
  TexPackPart parts[4];
  const int n = texpack_wrap_parts(x, y, w, h, parts);
  for (int i = 0; i < n; ++i) out[i] = {parts[i].x, parts[i].y, parts[i].width, parts[i].height};
  return n;
}

// Appends what remains of p outside r: full-width bands above and below, then strips left and
// right between them. Offsets move along with the position, so each remainder still names its own
// pixels of the upload. Cutting 32 x 32 at 16,16 from a 64 x 64 part at 0,0 leaves four pieces,
// the right one at 48,16 with offset 48,16.
void texpack_subtract_rect(const TexPackPart& p, const TexPackRect& r, std::vector<TexPackPart>* out) {
  if (!overlaps(p.x, p.y, p.width, p.height, r.x, r.y, r.width, r.height)) {
    out->push_back(p);
    return;
  }
  const uint32_t top = std::max(p.y, r.y), bottom = std::min(p.y + p.height, r.y + r.height);
  const uint32_t left = std::max(p.x, r.x), right = std::min(p.x + p.width, r.x + r.width);
  if (p.y < r.y) out->push_back({p.x, p.y, p.width, r.y - p.y, p.offset_x, p.offset_y});
  if (bottom < p.y + p.height)
    out->push_back({p.x, bottom, p.width, p.y + p.height - bottom, p.offset_x, p.offset_y + bottom - p.y});
  if (p.x < left) out->push_back({p.x, top, left - p.x, bottom - top, p.offset_x, p.offset_y + top - p.y});
  if (right < p.x + p.width)
    out->push_back({right, top, p.x + p.width - right, bottom - top, p.offset_x + right - p.x,
                    p.offset_y + top - p.y});
}

// Lists uploads by tile, so the result may include some that miss the rectangles; callers still
// have to test the geometry. The rectangles must already be wrapped.
void texpack_collect_candidates(const TexturePack* pack, const TexPackRect* rects, int count,
                                std::vector<uint64_t>* out) {
  out->clear();
  for (int i = 0; i < count; ++i) {
    if (empty(rects[i])) continue;
    for_tiles(rects[i], [&](uint16_t tile) {
      out->insert(out->end(), pack->tiles[tile].begin(), pack->tiles[tile].end());
    });
  }
  // An upload appears once for each tile it shares with the rectangles, and sorting brings these
  // duplicates together for removal.
  std::sort(out->begin(), out->end());
  out->erase(std::unique(out->begin(), out->end()), out->end());
}

namespace {

void invalidate(TexturePack* pack, uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  if (!pack || width == 0 || width > kVramW || height == 0 || height > kVramH || empty(pack->bounds)) return;
  // Quick exit for writes far from any upload. It applies only to rectangles that do not wrap, as
  // the plain overlap test would miss the part that continues at the opposite edge. pack->bounds
  // may be larger than needed after a partial cut, which costs time but misses nothing.
  if (x + width <= kVramW && y + height <= kVramH && !overlaps({x, y, width, height}, pack->bounds)) return;
  TexPackRect pieces[4];
  const int n = texpack_wrap_rects(x, y, width, height, pieces);
  std::vector<uint64_t> candidates;
  texpack_collect_candidates(pack, pieces, n, &candidates);
  bool emptied = false;
  std::vector<TexPackPart> cut;
  for (uint64_t id : candidates) {
    const auto found = pack->id_map.find(id);
    if (found == pack->id_map.end()) continue;
    const size_t at = found->second;  // found dies when the upload leaves the index
    TexPackUpload& u = pack->uploads[at];
    // Each piece of a wrapped write cuts what the previous one left, with the bounds refreshed in
    // between.
    for (int i = 0; i < n && !u.parts.empty(); ++i) {
      if (!overlaps(pieces[i], u.bounds)) continue;
      cut.clear();
      for (const TexPackPart& p : u.parts) texpack_subtract_rect(p, pieces[i], &cut);
      u.parts.swap(cut);
      // Leaves the old tiles before the bounds change, then joins those of the smaller bounds, so
      // the upload is not listed twice. An emptied upload stays out of the index.
      unindex_upload(pack, u);
      if (u.parts.empty()) {
        u.bounds = {};
        emptied = true;
      } else {
        u.bounds = parts_bounds(u.parts);
        index_upload(pack, at);
      }
    }
  }
  // Emptied uploads are erased only after the loop, because erasing earlier would shift the
  // positions that id_map still supplies. Without any, the index is already up to date.
  if (!emptied) return;
  pack->uploads.erase(std::remove_if(pack->uploads.begin(), pack->uploads.end(),
                                     [](const TexPackUpload& u) { return u.parts.empty(); }),
                      pack->uploads.end());
  rebuild_index(pack);
}

}  // namespace

// Running out of memory while the tracking changes forgets every upload:
// a draw then simply finds no replacement until the next uploads.
void texpack_invalidate_rect(TexturePack* pack, uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  try {
    invalidate(pack, x, y, width, height);
  } catch (const std::bad_alloc&) {
    texpack_reset_tracking(pack);
  }
}

// Returns 1 once the upload is tracked, or 0 for bad arguments or lack of memory, with crc_out
// left at 0. pixels must hold at least width times height values, in row order without gaps.
int texpack_note_upload(TexturePack* pack, uint32_t x, uint32_t y, uint16_t width, uint16_t height,
                        const uint16_t* pixels, size_t count, uint32_t* crc_out) {
  if (crc_out) *crc_out = 0;
  if (!pack || !pixels || width == 0 || width > kVramW || height == 0 || height > kVramH ||
      count < static_cast<size_t>(width) * height)
    return 0;
  try {
    const uint32_t crc = texpack_vram_crc(pixels, static_cast<size_t>(width) * height);
    // Earlier uploads lose this area first, so each VRAM pixel belongs to at most one upload. An
    // identical upload to the same place therefore replaces the old one instead of making matches
    // ambiguous.
    texpack_invalidate_rect(pack, x, y, width, height);
    TexPackUpload u;
    u.id = pack->next_upload_id++;
    u.crc = crc;
    u.width = width;
    u.height = height;
    TexPackPart parts[4];
    u.parts.assign(parts, parts + texpack_wrap_parts(x, y, width, height, parts));
    u.bounds = parts_bounds(u.parts);
    pack->uploads.push_back(std::move(u));
    // Rebuilds everything, which also extends pack->bounds to the new upload; without that,
    // invalidate's quick exit could skip it.
    rebuild_index(pack);
    if (crc_out) *crc_out = crc;
    return 1;
  } catch (const std::bad_alloc&) {
    texpack_reset_tracking(pack);
    return 0;
  }
}

// Leaves next_upload_id as it is, so uploads noted afterwards do not reuse the ids of forgotten
// ones.
void texpack_reset_tracking(TexturePack* pack) {
  if (!pack) return;
  pack->uploads.clear();
  clear_index(pack);
}

size_t texpack_upload_count(const TexturePack* pack) { return pack ? pack->uploads.size() : 0; }

// Starts from all ones and inverts at the end, just as texpack_clut_crc does. Null or empty input
// gives 0.
uint32_t texpack_vram_crc(const uint16_t* values, size_t count) {
  if (!values || count == 0) return 0;
  return ~crc_of_values(0xFFFFFFFFu, values, count);
}

// On success the caller owns a malloc block and must release it with free. On failure the outputs
// are null and 0. A null pack saves a valid blob with no uploads and a next id of 1.
int texpack_save_tracking(const TexturePack* pack, uint8_t** bytes_out, size_t* size_out) {
  if (!bytes_out || !size_out) return 0;
  *bytes_out = nullptr;
  *size_out = 0;
  static const std::vector<TexPackUpload> kNone;
  const std::vector<TexPackUpload>& uploads = pack ? pack->uploads : kNone;
  const uint64_t next = pack ? pack->next_upload_id : 1;
  if (next == 0 || uploads.size() > kMaxUploads) return 0;
  uint64_t total_parts = 0;
  for (const TexPackUpload& u : uploads) {
    // Applies the reader's limits on ids, sizes and parts before anything is allocated.
    if (u.id == 0 || u.id >= next || u.width < 1 || u.width > kVramW || u.height < 1 || u.height > kVramH ||
        u.parts.empty())
      return 0;
    for (const TexPackPart& p : u.parts)
      if (!part_valid(p, u.width, u.height)) return 0;
    total_parts += u.parts.size();
  }
  if (total_parts > kMaxParts) return 0;
  // Computed in 64 bits. One upload in two parts takes 24 + 20 + 24 = 68 bytes.
  const uint64_t size = kBlobHeader + uint64_t{kRecordHeader} * uploads.size() + kPartBytes * total_parts;
  if (size > kMaxBlob) return 0;
  auto* blob = static_cast<uint8_t*>(std::malloc(size));
  if (!blob) return 0;
  uint8_t* p = blob;
  std::memcpy(p, "HDT1", 4);
  p += 4;
  wr32(p, kBlobVersion);
  wr64(p, next);
  wr32(p, static_cast<uint32_t>(uploads.size()));
  // A reserved word that parse_blob requires to be 0.
  wr32(p, 0);
  for (const TexPackUpload& u : uploads) {
    wr64(p, u.id);
    wr32(p, u.crc);
    wr16(p, u.width);
    wr16(p, u.height);
    wr32(p, static_cast<uint32_t>(u.parts.size()));
    for (const TexPackPart& part : u.parts) {
      wr16(p, part.x);
      wr16(p, part.y);
      wr16(p, part.width);
      wr16(p, part.height);
      wr16(p, part.offset_x);
      wr16(p, part.offset_y);
    }
  }
  *bytes_out = blob;
  *size_out = static_cast<size_t>(size);
  return 1;
}

// Runs the same full decode as a restore into a scratch list, so a blob can be tested without
// touching any pack. Lack of memory also counts as a failure.
int texpack_check_tracking(const uint8_t* bytes, size_t size) {
  try {
    std::vector<TexPackUpload> scratch;
    return parse_blob(bytes, size, nullptr, &scratch) ? 1 : 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

// Replaces the whole tracking instead of merging. An invalid blob leaves the pack untouched, and a
// null pack only has the blob checked.
int texpack_restore_tracking(TexturePack* pack, const uint8_t* bytes, size_t size) {
  bool replaced = false;
  try {
    uint64_t next = 0;
    std::vector<TexPackUpload> uploads;
    if (!parse_blob(bytes, size, &next, &uploads)) return 0;
    if (!pack) return 1;
    // Set just before the pack is first changed. Running out of memory while parsing thus keeps
    // the old tracking, while running out during the rebuild clears it.
    replaced = true;
    pack->uploads = std::move(uploads);
    pack->next_upload_id = next;
    rebuild_index(pack);
    return 1;
  } catch (const std::bad_alloc&) {
    if (replaced) texpack_reset_tracking(pack);  // a half-built index would mislead matching
    return 0;
  }
}
