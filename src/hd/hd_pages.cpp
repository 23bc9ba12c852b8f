// Page candidates: which catalogue entries show texels a textured draw
// samples, where each lies in the draw's texel space, and in which order they
// apply. Searches are bounded and memoised per draw key.
#include <algorithm>
#include <new>

#include "hd/hd_texcache.h"

namespace {

// Limits of one search, except kMaxMemo, which bounds the stored results. kMaxHashBytes counts
// only freshly hashed VRAM; 4194304 bytes is four times the whole 1024 x 512 area. Passing a
// search limit gives -1 instead of a partial list.
constexpr uint32_t kMaxExaminations = 4096;
constexpr uint32_t kMaxNodes = 4096;
constexpr uint64_t kMaxHashBytes = 4194304;
constexpr size_t kMaxRaw = 256;
constexpr size_t kMaxMemo = 256;

// What one search shares with texcache_add_candidate. p is the number of texels per VRAM pixel and
// s its base-2 logarithm: 4 and 2 for P4, 2 and 1 for P8, 1 and 0 for C16.
struct Search {
  TextureCache* cache;
  const HdDrawKey* key;
  uint32_t p, s;
  std::vector<PageCandidate> raw;
  bool overflow = false;
};

// Edges are half-open: x ranges 0..64 and 64..128 only touch and do not overlap.
bool rect_overlap(int64_t ax, int64_t ay, int64_t aw, int64_t ah, int64_t bx, int64_t by, int64_t bw, int64_t bh) {
  return ax < bx + bw && bx < ax + aw && ay < by + bh && by < ay + ah;
}

bool same_key(const HdDrawKey& a, const HdDrawKey& b) {
  return a.page_x == b.page_x && a.page_y == b.page_y && a.mode == b.mode && a.clut_x == b.clut_x &&
         a.clut_y == b.clut_y && a.u_min == b.u_min && a.u_max == b.u_max && a.v_min == b.v_min &&
         a.v_max == b.v_max;
}

// Leaves out semi_transparent, entry and path, so two files for the same texels compare equal and
// the merge in texcache_page_candidates can keep just one.
bool same_candidate(const PageCandidate& a, const PageCandidate& b) {
  return a.name.kind == b.name.kind && a.name.mode == b.name.mode && a.name.texture_hash == b.name.texture_hash &&
         a.name.palette_hash == b.name.palette_hash && a.name.palette_min == b.name.palette_min &&
         a.name.palette_max == b.name.palette_max && a.u_origin == b.u_origin && a.v_origin == b.v_origin &&
         a.u_span == b.u_span && a.v_span == b.v_span && a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h;
}

// Copies the list out when it fits; -1 otherwise.
int hand_out(const std::vector<PageCandidate>& list, int result, PageCandidate* out, size_t capacity,
             uint64_t* count) {
  if (list.size() > capacity) return -1;
  std::copy(list.begin(), list.end(), out);
  *count = list.size();
  return result;
}

}  // namespace

int texcache_draw_rect(const HdDrawKey* key, uint32_t rect[4]) {
  if (!key || !rect || !key->vram || key->vram_pixels < TEXTURE_VRAM_PIXELS || key->mode > 2) return 0;
  if (key->u_max < key->u_min || key->v_max < key->v_min) return 0;
  // The mask lets only bits 6 to 9 through, so page_x is a multiple of 64 up to 960; page_y is 0
  // or 256.
  if ((key->page_x & 0xFC3F) != 0 || key->page_y > 256 || key->page_y % 256) return 0;
  const uint32_t s = 2u - key->mode;
  const uint32_t pw = key->mode == 0 ? 64u : key->mode == 1 ? 128u : 256u;
  if (uint32_t{key->page_x} + pw > 1024 || uint32_t{key->page_x} + (uint32_t{key->u_max} >> s) > 1023) return 0;
  // u_min and u_max are inclusive texels, widened to whole VRAM pixels. In P4, u 5..10 gives 5 >>
  // 2 = 1 and 10 >> 2 = 2, so x is page_x + 1 and w is 2.
  const uint32_t x = key->page_x + (uint32_t{key->u_min} >> s);
  const uint32_t y = uint32_t{key->page_y} | key->v_min;
  const uint32_t w = (uint32_t{key->u_max} >> s) - (uint32_t{key->u_min} >> s) + 1;
  const uint32_t h = uint32_t{key->v_max} - key->v_min + 1;
  if (y + h > 512) return 0;
  rect[0] = x;
  rect[1] = y;
  rect[2] = w;
  rect[3] = h;
  return 1;
}

// Appends entry index as a candidate when its palette and texels fit the draw.
static void texcache_add_candidate(Search& st, uint32_t index, int32_t uo, int32_t vo, uint32_t rx, uint32_t ry,
                                   uint32_t rw, uint32_t rh) {
  if (st.raw.size() >= kMaxRaw) {
    st.overflow = true;
    return;
  }
  const TextureCache* c = st.cache;
  const HdDrawKey& k = *st.key;
  const ReplacementEntry& e = c->entries[index];
  uint64_t palette_hash = 0;
  if (k.mode < 2) {
    const uint32_t n = k.mode == 0 ? 16 : 256;
    const uint32_t lo = e.name.palette_min, hi = e.name.palette_max;
    if (lo > hi || hi >= n || k.clut_x > 1023 || k.clut_x % 16 || k.clut_y > 511) return;
    uint32_t count;
    // A full range is clipped at VRAM's right edge: P8 at clut_x 1008 hashes min(256, 16) = 16
    // entries. A partial range must fit whole; 4..11 hashes 8 entries.
    if (lo == 0 && hi == n - 1) {
      count = std::min<uint32_t>(n, 1024u - k.clut_x);
    } else {
      if (uint32_t{k.clut_x} + hi > 1023) return;
      count = hi - lo + 1;
    }
    // The hashed run starts at the CLUT's entry 0 even when the used range
    // starts higher: dumped names are hashed the same way.
    palette_hash = texcache_hash_palette(k.vram + size_t{k.clut_y} * 1024 + k.clut_x, count);
  }
  if (palette_hash != e.name.palette_hash) return;
  const int64_t p = st.p;
  // Intersects three ranges in page texels: the VRAM rectangle, the entry's span and the draw's
  // range, whose inclusive end gets + 1. In P4 a rectangle 16 pixels into the page and 16 wide
  // covers 64..128; an entry at 64 with width 32 ends at 96; a draw from u 80 to 255 leaves
  // 80..96, so w is 16.
  const int64_t x0 = std::max<int64_t>({(int64_t{rx} - k.page_x) * p, uo, k.u_min});
  const int64_t x1 = std::min<int64_t>({(int64_t{rx} + rw - k.page_x) * p, int64_t{uo} + e.name.width,
                                        int64_t{k.u_max} + 1});
  const int64_t y0 = std::max<int64_t>({int64_t{ry} - k.page_y, vo, k.v_min});
  const int64_t y1 = std::min<int64_t>({int64_t{ry} + rh - k.page_y, int64_t{vo} + e.name.height,
                                        int64_t{k.v_max} + 1});
  if (!(x0 < x1 && y0 < y1)) return;
  PageCandidate cand;
  cand.name = e.name;
  cand.entry = uint64_t{index} + 1;
  cand.path = e.path.c_str();
  cand.u_origin = uo;
  cand.v_origin = vo;
  cand.u_span = e.name.width;
  cand.v_span = e.name.height;
  cand.x = static_cast<int32_t>(x0);
  cand.y = static_cast<int32_t>(y0);
  cand.w = static_cast<uint16_t>(x1 - x0);
  cand.h = static_cast<uint16_t>(y1 - y0);
  st.raw.push_back(cand);
}

void texcache_sort_candidates(PageCandidate* first, PageCandidate* last) {
  // texpage entries come before texupload ones, then larger areas before smaller: 64 x 64 precedes
  // 32 x 32. Entry number and position break ties, so the order does not depend on the search
  // order.
  std::sort(first, last, [](const PageCandidate& a, const PageCandidate& b) {
    if (a.name.kind != b.name.kind) return a.name.kind == 1;
    const uint32_t aa = uint32_t{a.u_span} * a.v_span, ba = uint32_t{b.u_span} * b.v_span;
    if (aa != ba) return aa > ba;
    if (a.entry != b.entry) return a.entry < b.entry;
    if (a.y != b.y) return a.y < b.y;
    return a.x < b.x;
  });
}

// Returns 1 with a sorted list, 0 when the key is unusable or nothing matches, 2 when an ambiguous
// entry is among the matches, and -1 for bad arguments, a passed limit, a too small out or a
// failed allocation. Only result 1 delivers candidates. Uploads are searched first, then page
// rectangles.
int texcache_page_candidates(TextureCache* c, const HdDrawKey* key, int semi, PageCandidate* out,
                             size_t capacity, uint64_t* count) {
  if (!count) return -1;
  *count = 0;
  if (!c || !key || (!out && capacity)) return -1;
  uint32_t dr[4];
  if (!texcache_draw_rect(key, dr)) return 0;
  const int32_t semi01 = semi ? 1 : 0;

  // The match tests the vram pointer, not the pixels behind it, so a stored answer holds only
  // while VRAM, the uploads and the catalogue stay as they were.
  for (const CandidateMemo& m : c->candidate_memo)
    if (m.semi == semi01 && m.vram == key->vram && same_key(m.key, *key))
      return hand_out(m.candidates, m.result, out, capacity, count);

  try {
    Search st{c, key, key->mode == 0 ? 4u : key->mode == 1 ? 2u : 1u, 2u - key->mode, {}, false};
    bool budget = false;
    uint32_t examined = 0;
    const uint32_t p = st.p;

    // Entries naming a tracked upload's hash.
    for (const TrackedUpload& u : c->uploads) {
      if (budget || st.overflow) break;
      if (!rect_overlap(u.x, u.y, u.w, u.h, dr[0], dr[1], dr[2], dr[3])) continue;
      Source& s = *u.source;
      // Marks the source as touched by a draw, even when no entry carries its hash.
      s.used = 1;
      const auto list = c->texupload_index[key->mode].find(s.hash);
      if (list == c->texupload_index[key->mode].end()) continue;
      for (uint32_t index : list->second) {
        if (++examined > kMaxExaminations) {
          budget = true;
          break;
        }
        const ReplacementName& n = c->entries[index].name;
        if (n.source_width != s.w || n.source_height != s.h) continue;
        // The entry's place follows from the source's origin, while the tracked rectangle u only
        // clips it. In P8 with s.x 320, page_x 256 and n.x 16, ex is 320 + 8 = 328 and the texel
        // origin is 16 + 2 * 64 = 144. The origin is negative when the texture starts left of the
        // page.
        const int64_t ex = int64_t{s.x} + n.x / p, ey = int64_t{s.y} + n.y;
        if (!rect_overlap(ex, ey, n.width / p, n.height, dr[0], dr[1], dr[2], dr[3])) continue;
        texcache_add_candidate(st, index, static_cast<int32_t>(n.x + int64_t{p} * (int64_t{s.x} - key->page_x)),
                               static_cast<int32_t>(n.y + int64_t{s.y} - key->page_y), u.x, u.y, u.w, u.h);
        if (st.overflow) break;
      }
    }

    // Entries naming the hash of a fixed rectangle inside the page.
    uint32_t nodes = 0;
    uint64_t hash_bytes = 0;
    for (const auto& [node_key, node] : c->texpage_index[key->mode]) {
      if (budget || st.overflow) break;
      const uint32_t nx = key->page_x + node.x / p, ny = key->page_y + node.y;
      const uint32_t nw = node.width / p, nh = node.height;
      if (!rect_overlap(nx, ny, nw, nh, dr[0], dr[1], dr[2], dr[3])) continue;
      const HashCacheEntry* memo = nullptr;
      for (const HashCacheEntry& h : c->hash_cache)
        if (h.x == nx && h.y == ny && h.w == nw && h.h == nh && h.vram == key->vram) memo = &h;
      // Rectangles with a remembered hash cost no bytes. A fresh 64 x 256 one costs 32768, so 128
      // of them just reach kMaxHashBytes and the next one stops the search before it is hashed.
      if (!memo) hash_bytes += uint64_t{2} * nw * nh;
      if (++nodes > kMaxNodes || hash_bytes > kMaxHashBytes) {
        budget = true;
        break;
      }
      uint64_t hash;
      if (memo) {
        hash = memo->hash;
      } else {
        hash = texcache_hash_vram_rect(key->vram, key->vram_pixels, static_cast<uint16_t>(nx),
                                       static_cast<uint16_t>(ny), static_cast<uint16_t>(nw),
                                       static_cast<uint16_t>(nh));
        // At the limit the oldest hash makes way; a limit of 0 turns the caching off.
        if (c->max_hash_cache_entries) {
          if (c->hash_cache.size() >= c->max_hash_cache_entries) c->hash_cache.erase(c->hash_cache.begin());
          c->hash_cache.push_back(HashCacheEntry{nx, ny, nw, nh, hash, key->vram});
        }
      }
      const auto list = node.by_hash.find(hash);
      if (list == node.by_hash.end()) continue;
      for (uint32_t index : list->second) {
        if (++examined > kMaxExaminations) {
          budget = true;
          break;
        }
        texcache_add_candidate(st, index, static_cast<int32_t>(node.x), static_cast<int32_t>(node.y), nx, ny, nw,
                               nh);
        if (st.overflow) break;
      }
    }

    int result;
    std::vector<PageCandidate> list;
    if (budget || st.overflow) {
      if (!c->candidate_budget_warned) {
        texcache_add_diagnostic(c, "page candidate geometry/hash budget exceeded");
        c->candidate_budget_warned = 1;
      }
      result = -1;
    } else {
      // Merges equal candidates. The first one found stays unless a later one matches the draw's
      // semi flag and the kept one does not: with semi 1, an ST entry takes the place of a plain
      // one.
      for (const PageCandidate& r : st.raw) {
        auto same = std::find_if(list.begin(), list.end(), [&r](const PageCandidate& l) { return same_candidate(l, r); });
        if (same == list.end()) list.push_back(r);
        else if (r.name.semi_transparent == semi01 && same->name.semi_transparent != semi01) *same = r;
      }
      bool ambiguous = false;
      for (const PageCandidate& l : list)
        if (c->entries[l.entry - 1].ambiguous) ambiguous = true;
      if (list.empty()) {
        result = 0;
      } else if (ambiguous) {
        // One ambiguous entry withholds the whole list, so the caller learns of the conflict but
        // gets no candidates to apply.
        result = list.size() <= TEXCACHE_MAX_CANDIDATES ? 2 : -1;
        list.clear();
      } else if (list.size() > TEXCACHE_MAX_CANDIDATES) {
        result = -1;
        list.clear();
      } else {
        result = 1;
        texcache_sort_candidates(list.data(), list.data() + list.size());
      }
    }

    // Results of -1 from a passed limit are stored too, so a costly search is not repeated for the
    // same key. The full list is kept even when this caller's buffer turns out too small.
    if (c->candidate_memo.size() >= kMaxMemo) c->candidate_memo.pop_front();
    CandidateMemo m;
    m.key = *key;
    m.vram = key->vram;
    m.semi = semi01;
    m.result = result;
    m.candidates = list;
    c->candidate_memo.push_back(std::move(m));
    return hand_out(list, result, out, capacity, count);
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int texcache_single_candidate_st(TextureCache* c, const HdDrawKey* key, int semi, PageCandidate* out) {
  PageCandidate list[TEXCACHE_MAX_CANDIDATES];
  uint64_t n = 0;
  const int r = texcache_page_candidates(c, key, semi, list, TEXCACHE_MAX_CANDIDATES, &n);
  if (r != 1) return r;
  // Counts the candidates that cover the whole draw; partial ones are ignored. The draw's maxima
  // are inclusive, so x 0 with w 64 covers u 0..63 because 64 > 63. With several covering ones the
  // result is 2 and out holds the first in sort order.
  int found = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const PageCandidate& cand = list[i];
    if (cand.x <= key->u_min && cand.y <= key->v_min && cand.x + cand.w > key->u_max &&
        cand.y + cand.h > key->v_max) {
      if (++found == 1 && out) *out = cand;
    }
  }
  return found == 0 ? 0 : found == 1 ? 1 : 2;
}

int texcache_single_candidate(TextureCache* c, const HdDrawKey* key, PageCandidate* out) {
  return texcache_single_candidate_st(c, key, 0, out);
}
