// Composed replacement images: for a draw that no single catalogue image
// covers, one image at the replacement scale made of the draw's own VRAM
// texels with every ready piece painted over the part it covers. The session
// keeps them by a key of texels, palette and pieces (at most 256 and 64 MiB,
// least recently used out first).
#include <algorithm>
#include <atomic>
#include <cmath>

#include "hd/hd_session.h"

namespace {

// Shared by all sessions, so two compositions do not get the same id even when they come from
// different sessions.
std::atomic<uint64_t> g_next_id{0};

// Scales 0..31 to 0..255 with rounding: 16 gives 4095 / 31 = 132, and 31 gives 255.
uint8_t widen5(uint32_t v) { return static_cast<uint8_t>((v * 255 + 15) / 31); }

// Alpha class of a piece pixel: -1 all bytes 0 (semi-transparent pieces
// only), 0 transparent, 128 half, 255 opaque.
int alpha_class(const uint8_t* p, bool semi) {
  if (semi) {
    if (!p[0] && !p[1] && !p[2] && !p[3]) return -1;
    // In a semi-transparent piece, black at alpha 255 counts as transparent, while black at alpha
    // 200 counts as half.
    if (p[3] > 242) return (p[0] | p[1] | p[2]) ? 255 : 0;
    return 128;
  }
  return p[3] >= 128 ? 255 : 0;
}

// Coordinates are clamped, so a neighbour at -1 repeats the edge pixel. The image must not be
// empty; hd_build_composition leaves such images out of its mask.
const uint8_t* pixel_at(const TexcacheImage& img, int64_t x, int64_t y) {
  x = std::clamp<int64_t>(x, 0, int64_t{img.width} - 1);
  y = std::clamp<int64_t>(y, 0, int64_t{img.height} - 1);
  return img.pixels + static_cast<size_t>(y) * img.stride + static_cast<size_t>(x) * 4;
}

void paint_piece(Composition& comp, const HdDrawKey& d, const PageCandidate& c, const TexcacheImage& img,
                 bool linear) {
  const int64_t W = comp.width, H = comp.height;
  const double lw = d.u_max - d.u_min + 1, lh = d.v_max - d.v_min + 1;
  const bool semi = c.name.semi_transparent != 0;
  // floor and ceil give a pixel range that may be slightly too wide; the tests on U and V below
  // decide exactly.
  const int64_t cx0 = std::clamp<int64_t>(static_cast<int64_t>(std::floor((c.x - d.u_min) * W / lw)), 0, W);
  const int64_t cx1 = std::clamp<int64_t>(static_cast<int64_t>(std::ceil((c.x - d.u_min + c.w) * W / lw)), 0, W);
  const int64_t cy0 = std::clamp<int64_t>(static_cast<int64_t>(std::floor((c.y - d.v_min) * H / lh)), 0, H);
  const int64_t cy1 = std::clamp<int64_t>(static_cast<int64_t>(std::ceil((c.y - d.v_min + c.h) * H / lh)), 0, H);
  for (int64_t py = cy0; py < cy1; ++py) {
    const double V = d.v_min + (py + 0.5) * lh / H;
    // The range is half open, so two pieces that share an edge do not both claim the same pixel.
    if (!(c.y <= V && V < c.y + c.h)) continue;
    const double sy = img.height * (V - c.v_origin) / c.v_span;
    for (int64_t px = cx0; px < cx1; ++px) {
      const double U = d.u_min + (px + 0.5) * lw / W;
      if (!(c.x <= U && U < c.x + c.w)) continue;
      // Maps the texel position into the image: width 512, span 128 and an offset of 1.125 texels
      // give 4.5.
      const double sx = img.width * (U - c.u_origin) / c.u_span;
      const uint8_t* p = pixel_at(img, static_cast<int64_t>(std::floor(sx)), static_cast<int64_t>(std::floor(sy)));
      uint8_t* out = comp.pixels.data() + (static_cast<size_t>(py) * comp.width + static_cast<size_t>(px)) * 4;
      const int cls = alpha_class(p, semi);
      // Transparent pixels are written too, so they erase the base texel or an earlier piece
      // beneath them.
      if (cls <= 0) {
        out[0] = out[1] = out[2] = out[3] = 0;
        continue;
      }
      out[3] = static_cast<uint8_t>(cls);
      out[0] = p[0];
      out[1] = p[1];
      out[2] = p[2];
      if (!linear) continue;
      // Bilinear over the neighbours of the same alpha class only, so that
      // transparent texels do not bleed into the edge of an opaque region.
      const double fx = sx - 0.5, fy = sy - 0.5;
      // Pixel centres lie at half positions, hence the shift by 0.5: sx 4.5 gives x0 4 and ax 0,
      // so column 4 gets the full weight.
      const int64_t x0 = static_cast<int64_t>(std::floor(fx)), y0 = static_cast<int64_t>(std::floor(fy));
      const double ax = fx - x0, ay = fy - y0;
      double sum[3] = {0, 0, 0}, weight = 0;
      // Bit 0 of k selects the right column and bit 1 the lower row.
      for (int k = 0; k < 4; ++k) {
        const int64_t nx = x0 + (k & 1), ny = y0 + (k >> 1);
        const double w = ((k & 1) ? ax : 1 - ax) * ((k >> 1) ? ay : 1 - ay);
        const uint8_t* q = pixel_at(img, nx, ny);
        if (alpha_class(q, semi) != cls) continue;
        for (int ch = 0; ch < 3; ++ch) sum[ch] += w * q[ch];
        weight += w;
      }
      if (weight <= 0) continue;
      // Dividing by weight makes up for skipped neighbours: two at 0.25 with value 200 sum to 100,
      // and 100 / 0.5 is 200 again.
      for (int ch = 0; ch < 3; ++ch)
        out[ch] = static_cast<uint8_t>(std::clamp(sum[ch] / weight + 0.5, 0.0, 255.0));
    }
  }
}

void paint_base(Composition& comp, const HdDrawKey& d, const uint16_t* palette) {
  // A VRAM word holds four texels in mode 0, two in mode 1 and one in mode 2, so u >> s is the
  // word offset.
  const uint32_t s = 2u - d.mode;
  const int64_t W = comp.width, H = comp.height;
  const int64_t lw = d.u_max - d.u_min + 1, lh = d.v_max - d.v_min + 1;
  uint8_t* out = comp.pixels.data();
  for (int64_t py = 0; py < H; ++py) {
    // Samples at the pixel centre in integers: with lh 64 and H 256, py 5 gives 11 * 64 / 512,
    // which is row 1.
    const uint32_t v = d.v_min + static_cast<uint32_t>((2 * py + 1) * lh / (2 * H));
    const uint16_t* row = d.vram + size_t{d.page_y + v} * 1024 + d.page_x;
    for (int64_t px = 0; px < W; ++px, out += 4) {
      const uint32_t u = d.u_min + static_cast<uint32_t>((2 * px + 1) * lw / (2 * W));
      const uint16_t word = row[u >> s];
      uint16_t c = word;
      // The lowest bits hold the leftmost texel: u & 3 equal to 2 selects bits 8 to 11.
      if (d.mode == 0) c = palette[(word >> ((u & 3) * 4)) & 15];
      else if (d.mode == 1) c = palette[(word >> ((u & 1) * 8)) & 255];
      out[0] = widen5(c & 31u);
      out[1] = widen5((c >> 5) & 31u);
      out[2] = widen5((c >> 10) & 31u);
      // Only the word 0 is transparent; 0x8000 is black as well but gets alpha 128.
      out[3] = c == 0 ? 0 : (c & 0x8000) ? 128 : 255;
    }
  }
}

}  // namespace

// Also fills palette, with zeros past the entries the mode uses, for the caller to pass on to
// hd_build_composition.
void hd_composition_key(std::vector<uint64_t>* key, const HdDrawKey& d, const PageCandidate* cands, size_t count,
                        uint16_t palette[256]) {
  const uint32_t s = 2u - d.mode;
  std::fill(palette, palette + 256, uint16_t{0});
  const uint32_t entries = d.mode == 0 ? 16 : d.mode == 1 ? 256 : 0;
  if (d.vram)
    for (uint32_t i = 0; i < entries; ++i) palette[i] = d.vram[size_t{d.clut_y & 511u} * 1024 + ((d.clut_x + i) & 1023u)];
  key->clear();
  key->reserve(5 + count * 10);
  key->push_back(uint64_t{d.mode} << 32 | uint64_t{d.page_y} << 16 | d.page_x);
  key->push_back(uint64_t{d.u_min} | uint64_t{d.v_min} << 8 | uint64_t{d.u_max} << 16 | uint64_t{d.v_max} << 24);
  const uint32_t x = d.page_x + (uint32_t{d.u_min} >> s), y = uint32_t{d.page_y} + d.v_min;
  // Counts whole words: in mode 0, u from 3 to 8 covers words 0 to 2, so w is 3.
  const uint32_t w = (uint32_t{d.u_max} >> s) - (uint32_t{d.u_min} >> s) + 1, h = uint32_t{d.v_max} - d.v_min + 1;
  key->push_back(texcache_hash_vram_rect(d.vram, d.vram_pixels, static_cast<uint16_t>(x), static_cast<uint16_t>(y),
                                         static_cast<uint16_t>(w), static_cast<uint16_t>(h)));
  key->push_back(texcache_hash_palette(palette, entries));
  // The filter changes the painted pixels, so images made with and without it need different keys.
  key->push_back(hd_session && texcache_linear_filter(hd_session->cache) ? 1 : 0);
  for (size_t i = 0; i < count; ++i) {
    const PageCandidate& c = cands[i];
    // Candidates go in whether their image is ready or not; readiness is matched separately
    // through ready_mask.
    const uint64_t fields[10] = {c.entry,
                                 static_cast<uint32_t>(c.u_origin),
                                 static_cast<uint32_t>(c.v_origin),
                                 c.u_span,
                                 c.v_span,
                                 static_cast<uint32_t>(c.x),
                                 static_cast<uint32_t>(c.y),
                                 c.w,
                                 c.h,
                                 c.name.semi_transparent};
    key->insert(key->end(), fields, fields + 10);
  }
}

void hd_find_composition(HdTextureSession* s, std::shared_ptr<Composition>* out, const std::vector<uint64_t>& key,
                         uint64_t mask) {
  out->reset();
  if (!s) return;
  for (const auto& c : s->compositions) {
    // When another piece becomes ready the mask differs, so the older image no longer matches and
    // a new one is built.
    if (c->ready_mask != mask || c->key != key) continue;
    ++s->counters.composition_hits;
    c->stamp = ++s->composition_clock;
    *out = c;
    return;
  }
}

void hd_build_composition(HdTextureSession* s, std::shared_ptr<Composition>* out, const HdDrawKey& d,
                          const PageCandidate* cands, const TexcacheImage* images, size_t count,
                          std::vector<uint64_t>&& key, const uint16_t* palette) {
  out->reset();
  // A mode above 2 would make the shift below wrap around.
  if (!s || !d.vram || d.mode > 2) return;
  const uint32_t shift = 2u - d.mode;
  // paint_base reads without wrapping, so the last word and row must lie inside 1024 by 512: in
  // mode 2, page_x 960 with u_max 64 reaches 1024 and is refused.
  if (d.page_x + (uint32_t{d.u_max} >> shift) > 1023 || uint32_t{d.page_y} + d.v_max > 511) return;
  uint64_t mask = 0;
  double scale_x = 1.0, scale_y = 1.0;
  // The mask has 64 bits, so candidates after the 64th are ignored.
  for (size_t i = 0; i < count && i < 64; ++i) {
    if (!images[i].pixels || !images[i].width || !images[i].height) continue;
    mask |= uint64_t{1} << i;
    // The largest scale among the ready pieces wins and is at least 1: width 512 over span 128
    // gives 4, so 64 texels become 256 pixels.
    if (cands[i].u_span) scale_x = std::max(scale_x, static_cast<double>(images[i].width) / cands[i].u_span);
    if (cands[i].v_span) scale_y = std::max(scale_y, static_cast<double>(images[i].height) / cands[i].v_span);
  }
  if (!mask) return;
  hd_find_composition(s, out, key, mask);
  if (*out) return;
  const int64_t lw = d.u_max - d.u_min + 1, lh = d.v_max - d.v_min + 1;
  const int64_t W = static_cast<int64_t>(std::ceil(scale_x * lw)), H = static_cast<int64_t>(std::ceil(scale_y * lh));
  const uint64_t bytes = static_cast<uint64_t>(W) * static_cast<uint64_t>(H) * 4;
  if (W > HD_COMPOSITION_MAX_SIDE || H > HD_COMPOSITION_MAX_SIDE || bytes > HD_COMPOSITION_BUDGET) return;
  auto& list = s->compositions;
  // The size check above ensures that the new image fits the budget alone. An evicted image lives
  // on while somebody still holds its shared pointer.
  while (!list.empty() && (list.size() > HD_MAX_COMPOSITIONS - 1 || s->composition_bytes + bytes > HD_COMPOSITION_BUDGET)) {
    auto oldest = list.begin();
    for (auto it = list.begin(); it != list.end(); ++it)
      if ((*it)->stamp < (*oldest)->stamp) oldest = it;
    s->composition_bytes -= (*oldest)->pixels.size();
    list.erase(oldest);
  }
  auto comp = std::make_shared<Composition>();
  comp->pixels.assign(static_cast<size_t>(bytes), 0);
  comp->width = static_cast<int32_t>(W);
  comp->height = static_cast<int32_t>(H);
  ++s->counters.composition_builds;
  s->counters.composition_pixels += static_cast<uint64_t>(W * H);
  // The base goes first because pieces overwrite it; where pieces overlap, the later candidate
  // ends up on top.
  paint_base(*comp, d, palette);
  const bool linear = texcache_linear_filter(s->cache);
  for (size_t i = 0; i < count && i < 64; ++i)
    if (mask & (uint64_t{1} << i)) paint_piece(*comp, d, cands[i], images[i], linear);
  // The key is moved only now, so the early returns leave the caller's vector intact.
  comp->key = std::move(key);
  // Bit 63 is set in every composition id, which keeps it apart from ids without that bit.
  comp->id = ++g_next_id | (uint64_t{1} << 63);
  comp->stamp = ++s->composition_clock;
  comp->ready_mask = mask;
  list.push_back(comp);
  // Matches the pixels.size() that eviction subtracts, so the total stays exact.
  s->composition_bytes += bytes;
  *out = std::move(comp);
}
