// Numeric-PNG pack: matching a textured draw. A draw matches when the whole
// VRAM area it samples still holds the pixels of one tracked upload and the
// pack names a file for that upload's CRC-32 with the CRC-32 of the draw's
// palette. Matching goes by position and hashes only; the tracking stands for
// the pixels as long as every VRAM write is reported.
#include <algorithm>

#include "hd/texture_pack.h"
#include "util/crc32.h"

namespace {

// Smallest buffer the lookups accept: 524288 16-bit pixels, so any position reduced modulo 1024
// and 512 can be read without a further check.
constexpr uint64_t kVramPixels = 1024 * 512;

// One or two inclusive intervals of 8-bit texture coordinates. Only the first count elements of
// low and high are set.
struct Ranges {
  int count = 0;
  uint32_t low[2], high[2];
};

// A min above max means the coordinates run past 255 and continue at 0: min 250 and max 5 give
// 250..255 and 0..5.
Ranges ranges_of(uint8_t min, uint8_t max) {
  Ranges r;
  if (min <= max) {
    r.low[0] = min, r.high[0] = max, r.count = 1;
  } else {
    r.low[0] = min, r.high[0] = 255, r.low[1] = 0, r.high[1] = max, r.count = 2;
  }
  return r;
}

// Whether the upload's parts together cover the piece.
bool covers(const TexPackUpload& u, const TexPackRect& piece, std::vector<TexPackPart>* left,
            std::vector<TexPackPart>* next) {
  // Starts with the whole piece as uncovered and cuts away one part of the upload after another,
  // so several parts may cover it jointly. The offsets are unused here. left and next are the
  // caller's scratch buffers, swapped each round to reuse their storage.
  left->assign(1, TexPackPart{piece.x, piece.y, piece.width, piece.height, 0, 0});
  for (const TexPackPart& part : u.parts) {
    next->clear();
    for (const TexPackPart& l : *left)
      texpack_subtract_rect(l, {part.x, part.y, part.width, part.height}, next);
    left->swap(*next);
    if (left->empty()) return true;
  }
  return false;
}

}  // namespace

uint32_t texpack_clut_crc(const uint16_t* vram, uint64_t vram_pixels, uint16_t clut_x, uint16_t clut_y,
                          uint8_t mode) {
  // Mode 2 has no palette, so its entries are looked up with a palette CRC of 0.
  if (mode >= 2 || !vram || vram_pixels < kVramPixels) return 0;
  const uint32_t entries = mode == 0 ? 16 : 256;
  const uint16_t* row = vram + static_cast<size_t>(clut_y % 512) * 1024;
  const uint32_t x = clut_x % 1024;
  // A palette that runs past column 1023 continues at column 0 of the same row, not the next: x
  // 1016 with 16 entries reads 8 pixels there and 8 from the row's start.
  const uint32_t first = std::min(entries, 1024 - x);
  uint32_t state = 0xFFFFFFFFu;
  // crc32_update over little-endian pairs, as the pack hashes.
  uint8_t bytes[512];
  for (uint32_t i = 0; i < entries; ++i) {
    const uint16_t v = i < first ? row[x + i] : row[i - first];
    bytes[2 * i] = static_cast<uint8_t>(v);
    bytes[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
  state = crc32_update(state, bytes, 2 * entries);
  return ~state;
}

// Returns -1 for unusable input, 0 for no match, 1 for exactly one match and 2 when the choice is
// not unique. out is filled only for 1 and is otherwise left at its defaults.
int texpack_match_draw(const TexturePack* pack, const HdDrawKey* key, TexPackMatch* out) {
  if (out) *out = TexPackMatch{};
  if (!pack || !key || key->mode > 2 || !key->vram || key->vram_pixels < kVramPixels) return -1;
  // A VRAM pixel holds 4 texels in mode 0, 2 in mode 1 and 1 in mode 2, so horizontal coordinates
  // shift right by 2, 1 or 0.
  const uint32_t shift = 2u - key->mode;

  // Up to two ranges each way make four rectangles, and each wraps into at most four pieces, hence
  // 16.
  TexPackRect pieces[16];
  int n = 0;
  const Ranges us = ranges_of(key->u_min, key->u_max);
  const Ranges vs = ranges_of(key->v_min, key->v_max);
  for (int v = 0; v < vs.count; ++v)
    for (int u = 0; u < us.count; ++u) {
      const uint32_t x = (us.low[u] >> shift) + key->page_x;
      // Both ends are shifted before subtracting, so partly used pixels count whole: u 3..4 in
      // mode 0 touches pixels 0 and 1, giving width 2.
      const uint32_t w = (us.high[u] >> shift) - (us.low[u] >> shift) + 1;
      n += texpack_wrap_rects(x, vs.low[v] + key->page_y, w, vs.high[v] - vs.low[v] + 1, pieces + n);
    }

  const uint32_t palette = texpack_clut_crc(key->vram, key->vram_pixels, key->clut_x, key->clut_y, key->mode);
  std::vector<uint64_t> candidates;
  texpack_collect_candidates(pack, pieces, n, &candidates);

  const TexPackUpload* matched = nullptr;
  const TexPackEntry* matched_entry = nullptr;
  std::vector<TexPackPart> left, next;
  for (uint64_t id : candidates) {
    const auto at = pack->id_map.find(id);
    if (at == pack->id_map.end()) continue;
    const TexPackUpload& u = pack->uploads[at->second];
    // The upload's CRC fills the upper 32 bits of the key and the palette's the lower. This cheap
    // lookup comes before the geometric test.
    const auto entry = pack->entries.find(static_cast<uint64_t>(u.crc) << 32 | palette);
    if (entry == pack->entries.end()) continue;
    bool all = true;
    // A single upload must cover all pieces; pixels from two uploads never combine into a match.
    for (int i = 0; i < n && all; ++i) all = covers(u, pieces[i], &left, &next);
    if (!all) continue;
    // Candidate ids are unique, so a second hit is a different upload that fits equally well. The
    // result is then 2 rather than whichever came first.
    if (entry->second.ambiguous || matched) return 2;
    matched = &u;
    matched_entry = &entry->second;
  }
  if (!matched) return 0;
  if (out) {
    // VRAM position of the draw's first texel. The part containing it turns it back into a
    // position inside the upload, even when the upload wrapped: with a part at x 0 and offset_x
    // 24, s = 10 gives origin_x 34.
    const uint32_t s = ((key->u_min >> shift) + key->page_x) % 1024;
    const uint32_t t = (key->v_min + key->page_y) % 512u;
    for (const TexPackPart& p : matched->parts) {
      if (p.x <= s && s < p.x + p.width && p.y <= t && t < p.y + p.height) {
        out->origin_x = static_cast<uint16_t>(s - p.x + p.offset_x);
        out->origin_y = static_cast<uint16_t>(t - p.y + p.offset_y);
        break;
      }
    }
    out->texture_hash = matched_entry->texture_hash;
    out->palette_hash = matched_entry->palette_hash;
    // These pointers refer to strings owned by the pack's entry and are valid only while that
    // entry stays unchanged.
    out->path = matched_entry->path.c_str();
    out->ini_value = matched_entry->ini_value.c_str();
    out->upload_id = matched->id;
    out->upload_width = matched->width;
    out->upload_height = matched->height;
  }
  return 1;
}

int texpack_match_texpage(const TexturePack* pack, uint32_t texpage, uint16_t clut_x, uint16_t clut_y,
                          uint8_t u_min, uint8_t u_max, uint8_t v_min, uint8_t v_max, const uint16_t* vram,
                          uint64_t vram_pixels, TexPackMatch* out) {
  // Bits 7 and 8 select the mode, the low four bits the page column in steps of 64, and bit 4 the
  // lower half of VRAM. 0x95 gives mode 1, page_x 320 and page_y 256.
  const uint8_t mode = static_cast<uint8_t>((texpage >> 7) & 3);
  if (mode == 3) {
    if (out) *out = TexPackMatch{};
    return -1;
  }
  HdDrawKey key{};
  key.page_x = static_cast<uint16_t>((texpage & 15) * 64);
  key.page_y = static_cast<uint16_t>(texpage & 16 ? 256 : 0);
  key.mode = mode;
  key.u_min = u_min, key.u_max = u_max, key.v_min = v_min, key.v_max = v_max;
  key.clut_x = clut_x, key.clut_y = clut_y;
  key.vram = vram;
  key.vram_pixels = vram_pixels;
  return texpack_match_draw(pack, &key, out);
}
