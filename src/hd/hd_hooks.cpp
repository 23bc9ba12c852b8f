// The OpenGL renderer's hooks into the HD texture session: the draw key, the
// replacement lookup for textured draws, the replay of matched uploads and
// the counters the renderer feeds.
#include <algorithm>
#include <new>
#include <vector>

#include "hd/hd_session.h"

namespace {

constexpr uint64_t kVramPixels = 524288;

// Runs all three releases whichever lookup filled the owner, so the callers need not know where
// the image came from.
void release_owner(HdReplacementOwner* owner) {
  if (!owner) return;
  texpack_release_image(&owner->pack_image);
  texcache_release_replacement(&owner->cache_image);
  owner->composition.reset();
  delete owner;
}

int lookup_pack(HdTextureSession* s, const HdDrawKey& key, HdReplacementOwner* owner, HdReplacement* out) {
  TexPackMatch m;
  if (texpack_match_draw(s->pack.get(), &key, &m) != 1) return 0;
  ++s->counters.matched_draws;
  // The decode is requested before the take, so a draw whose image is not ready returns 0 and goes
  // without a replacement, while later draws can find it decoded.
  texpack_request_decode(s->pack.get(), m.texture_hash, m.palette_hash);
  if (texpack_take_image(s->pack.get(), m.texture_hash, m.palette_hash, &owner->pack_image) != 1) return 0;
  // Texels per VRAM word: 4, 2 or 1 for modes 0, 1 and 2.
  const int32_t t = 4 >> key.mode;
  out->pixels = owner->pack_image.pixels;
  out->width = static_cast<int32_t>(owner->pack_image.width);
  out->height = static_cast<int32_t>(owner->pack_image.height);
  out->stride = out->width * 4;
  out->u_span = m.upload_width * t;
  out->v_span = m.upload_height;
  // u_min is rounded down to a word boundary before the match origin is subtracted. In mode 0,
  // u_min 10 with origin_x 1 gives 8 - 4 = 4.
  out->u_origin = key.u_min / t * t - m.origin_x * t;
  out->v_origin = key.v_min - m.origin_y;
  out->key = uint64_t{m.texture_hash} << 32 | m.palette_hash;
  out->kind = 1;
  return 1;
}

// Used when no single candidate covers the draw: several images are combined into one that spans
// exactly the draw's texel bounds.
int lookup_composition(HdTextureSession* s, const HdDrawKey& key, const PageCandidate* cands, size_t n,
                       HdReplacementOwner* owner, HdReplacement* out) {
  std::vector<uint64_t> words;
  uint16_t palette[256];
  hd_composition_key(&words, key, cands, n, palette);
  // One bit per candidate, so three give 7. The case of 64 or more is separate because shifting a
  // 64-bit value by 64 is undefined.
  const uint64_t full = n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
  std::shared_ptr<Composition> comp;
  hd_find_composition(s, &comp, words, full);
  if (!comp) {
    TexcacheImage images[TEXCACHE_MAX_CANDIDATES] = {};
    bool any = false;
    for (size_t i = 0; i < n; ++i) {
      texcache_request_replacement(s->cache, cands[i].entry);
      if (texcache_take_replacement(s->cache, cands[i].entry, &images[i]) == 1) any = true;
    }
    // One ready image is enough to build. The taken images are needed only during the build and
    // are released straight after it.
    if (any) hd_build_composition(s, &comp, key, cands, images, n, std::move(words), palette);
    for (size_t i = 0; i < n; ++i) texcache_release_replacement(&images[i]);
  }
  if (!comp) return 0;
  // The shared reference keeps comp->pixels alive until the caller releases the replacement.
  owner->composition = comp;
  out->pixels = comp->pixels.data();
  out->width = comp->width;
  out->height = comp->height;
  out->stride = comp->width * 4;
  out->u_origin = key.u_min;
  out->v_origin = key.v_min;
  // Bounds are inclusive, hence the + 1: 0 to 255 spans 256.
  out->u_span = key.u_max - key.u_min + 1;
  out->v_span = key.v_max - key.v_min + 1;
  out->key = comp->id;
  out->kind = 4;
  return 1;
}

int lookup_catalogue(HdTextureSession* s, const HdDrawKey& key, int semi, bool allow_bank,
                     HdReplacementOwner* owner, HdReplacement* out) {
  PageCandidate cands[TEXCACHE_MAX_CANDIDATES];
  uint64_t n = 0;
  if (texcache_page_candidates(s->cache, &key, semi, cands, TEXCACHE_MAX_CANDIDATES, &n) != 1 || n == 0) return 0;
  ++s->counters.matched_draws;
  const PageCandidate& c = cands[0];
  // The right and bottom edges are exclusive while the key's maxima are inclusive, so x 0 width 64
  // covers u_max 63 but not 64.
  const bool contains = n == 1 && c.x <= key.u_min && c.y <= key.v_min && c.x + c.w > key.u_max &&
                        c.y + c.h > key.v_max;
  if (!contains) return lookup_composition(s, key, cands, static_cast<size_t>(n), owner, out);
  int bw = 0, bh = 0;
  // A bank hit supplies only the size and takes no image, so out->pixels stays unset. Callers that
  // need the pixels must pass allow_bank as false.
  if (allow_bank && hd_renderer_bank_find(c.entry, hd_generation, &bw, &bh)) {
    out->width = bw;
    out->height = bh;
    out->stride = bw * 4;
  } else {
    texcache_request_replacement(s->cache, c.entry);
    if (texcache_take_replacement(s->cache, c.entry, &owner->cache_image) != 1) return 0;
    out->pixels = owner->cache_image.pixels;
    out->width = static_cast<int32_t>(owner->cache_image.width);
    out->height = static_cast<int32_t>(owner->cache_image.height);
    out->stride = out->width * 4;
  }
  out->u_origin = c.u_origin;
  out->v_origin = c.v_origin;
  out->u_span = c.u_span;
  out->v_span = c.v_span;
  out->key = c.entry;
  // Entry numbers start at 1, so the index is one less.
  out->kind = s->cache->entries[c.entry - 1].name.semi_transparent ? 3 : 2;
  return 1;
}

}  // namespace

// An error sets dump_failed, which both callers test, so dumping stops while replacement goes on.
void hd_request_dump(HdTextureSession* s, const HdDrawKey& key, int semi) {
  char text[256] = "";
  if (texcache_dump_draw(s->cache, &key, semi, text, sizeof text) < 0) {
    s->dump_failed = 1;
    s->message = text;
  }
}

// Bounds come as u_min, v_min, u_max, v_max, all inclusive and within 0 to 255. Mode 3 is refused,
// and out is written only on success.
bool hd_make_draw_key(int texpage, int clut_x, int clut_y, const int32_t* bounds, uint32_t texture_window,
                      HdDrawKey* out) {
  if (!hd_vram || !bounds || !out) return false;
  const int mode = (texpage >> 7) & 3;
  const int32_t u_min = bounds[0], v_min = bounds[1], u_max = bounds[2], v_max = bounds[3];
  if (mode == 3 || u_min < 0 || v_min < 0 || u_max >= 256 || v_max >= 256 || u_max < u_min || v_max < v_min)
    return false;
  // Four 5-bit fields: the masks for u and v, then the offsets, in units of 8 texels.
  const uint32_t mx = texture_window & 31, my = (texture_window >> 5) & 31;
  const uint32_t ox = (texture_window >> 10) & 31, oy = (texture_window >> 15) & 31;
  auto axis = [](int32_t lo, int32_t hi, uint32_t mask, uint32_t offset, uint8_t* out_lo, uint8_t* out_hi) {
    if (!mask) {
      *out_lo = static_cast<uint8_t>(lo);
      *out_hi = static_cast<uint8_t>(hi);
      return;
    }
    uint32_t a = 255, b = 0;
    // Masking can fold the range, so its ends alone do not give the new bounds and each texel is
    // tried. With mask 1 and offset 1, 0 to 15 maps onto 8 to 15.
    for (int32_t t = lo; t <= hi; ++t) {
      const uint32_t m = (static_cast<uint32_t>(t) & ~(mask * 8)) | ((offset & mask) * 8);
      a = std::min(a, m);
      b = std::max(b, m);
    }
    *out_lo = static_cast<uint8_t>(a);
    *out_hi = static_cast<uint8_t>(b);
  };
  HdDrawKey k;
  k.page_x = static_cast<uint16_t>((texpage & 0xF) * 64);
  k.page_y = static_cast<uint16_t>((texpage & 0x10) ? 256 : 0);
  k.mode = static_cast<uint8_t>(mode);
  axis(u_min, u_max, mx, ox, &k.u_min, &k.u_max);
  axis(v_min, v_max, my, oy, &k.v_min, &k.v_max);
  k.clut_x = static_cast<uint16_t>(clut_x);
  k.clut_y = static_cast<uint16_t>(clut_y);
  k.vram = hd_vram;
  k.vram_pixels = kVramPixels;
  *out = k;
  return true;
}

extern "C" {

// Rebuilds the pack's tracking from VRAM: everything is dropped, then each remembered rectangle is
// read again and noted only if its present contents still have a replacement.
void hd_replay_upload_rects(void) {
  HdTextureSession* s = hd_session;
  if (!s) return;
  hd_drop_tracking(s);
  if (!s->pack || !hd_vram) return;
  std::vector<uint16_t> px;
  for (uint64_t r : s->matched_uploads) {
    const uint32_t x = r & 0xFFFF, y = (r >> 16) & 0xFFFF, w = (r >> 32) & 0xFFFF, h = r >> 48;
    if (!w || !h || w > 1024 || h > 512) continue;
    try {
      px.resize(size_t{w} * h);
    } catch (const std::bad_alloc&) {
      // Rectangles already noted stay tracked; the rest are left out.
      return;
    }
    for (uint32_t i = 0; i < h; ++i)
      for (uint32_t j = 0; j < w; ++j) px[size_t{i} * w + j] = hd_vram[((y + i) & 511u) * 1024 + ((x + j) & 1023u)];
    const uint32_t crc = texpack_vram_crc(px.data(), px.size());
    if (texpack_has_replacement(s->pack.get(), crc))
      texpack_note_upload(s->pack.get(), x, y, static_cast<uint16_t>(w), static_cast<uint16_t>(h), px.data(),
                          px.size(), nullptr);
  }
}

int hd_lookup_replacement_core(int texpage, int clut_x, int clut_y, const int32_t* bounds, uint32_t texture_window,
                               int semi_enable, HdReplacement* out, int allow_bank) {
  if (!out) return 0;
  *out = HdReplacement{};
  HdTextureSession* s = hd_session;
  if (!s) return 0;
  ++s->counters.draw_queries;
  HdDrawKey key;
  if (!hd_make_draw_key(texpage, clut_x, clut_y, bounds, texture_window, &key)) return 0;
  // Comes before the replace test so that a session that only dumps still records its draws.
  if (s->dump && !s->dump_failed && !hd_dump_suppressed) hd_request_dump(s, key, semi_enable);
  if (!s->replace) return 0;
  auto* owner = new (std::nothrow) HdReplacementOwner;
  if (!owner) return 0;
  int ok = 0;
  try {
    ok = s->pack ? lookup_pack(s, key, owner, out) : lookup_catalogue(s, key, semi_enable, allow_bank != 0, owner, out);
  } catch (const std::bad_alloc&) {
    ok = 0;
  }
  // A failed lookup may have filled part of out or taken an image, so both are undone before
  // returning.
  if (!ok) {
    release_owner(owner);
    *out = HdReplacement{};
    return 0;
  }
  out->generation = hd_generation;
  // Ownership passes to the caller, who must hand it back through hd_replacement_release; until
  // then the pixels stay valid.
  out->owner = owner;
  ++s->counters.ready_draws;
  return 1;
}

int hd_lookup_replacement(int texpage, int clut_x, int clut_y, const int32_t* bounds, uint32_t texture_window,
                          int semi_enable, HdReplacement* out) {
  return hd_lookup_replacement_core(texpage, clut_x, clut_y, bounds, texture_window, semi_enable, out, 1);
}

// Never consults the renderer's bank, so a successful result carries its pixels.
int hd_lookup_replacement_plain(int texpage, int clut_x, int clut_y, const int32_t* bounds,
                                uint32_t texture_window, int semi_enable, HdReplacement* out) {
  return hd_lookup_replacement_core(texpage, clut_x, clut_y, bounds, texture_window, semi_enable, out, 0);
}

// Clearing the struct drops the owner pointer, so releasing it twice does nothing the second time.
void hd_replacement_release(HdReplacement* r) {
  if (!r) return;
  release_owner(r->owner);
  *r = HdReplacement{};
}

void hd_count_applied_draw(void) {
  if (hd_session) ++hd_session->counters.applied_draws;
}

void hd_count_gl_upload(int evicted) {
  if (!hd_session) return;
  if (evicted) ++hd_session->counters.gl_evictions;
  else ++hd_session->counters.gl_uploads;
}

}  // extern "C"
