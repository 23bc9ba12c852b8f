/*
 * Converts between replacement records and their dash-separated file names, and hashes VRAM texels
 * and palettes for comparison with the hashes in those names. Both directions pass the same
 * validity check: formatting runs it before printing, parsing runs it on a local record before
 * copying that out. Parsing splits the text into tokens and hands the numeric ones to strict
 * parsers that refuse a token with one stray character. The functions share no mutable state and
 * report failure as 0, false or an empty string.
 */
#include "hd/hd_names.h"

#include <cstdio>
#include <cstring>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace {

constexpr const char* kKinds[2] = {"texupload", "texpage"};
constexpr const char* kModes[3] = {"P4", "P8", "C16"};

// VRAM pixels are stored in host order; the hashes are defined over
// little-endian bytes, which is host order on every target we build for.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "hashes assume a little-endian host");

bool all_decimal(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (c < '0' || c > '9') return false;
  return true;
}

bool parse_decimal(std::string_view t, uint64_t limit, uint64_t* out) {
  if (!all_decimal(t)) return false;
  uint64_t v = 0;
  for (char c : t) {
    // v is at most limit before each step and the callers' limits fit in 32 bits, so v * 10 + 9
    // cannot overflow. With limit 65535, "65536" goes from 6553 to 65536 and fails. Leading zeros
    // are accepted.
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > limit) return false;
  }
  *out = v;
  return true;
}

}  // namespace

bool texcache_parse_hex64(std::string_view text, uint64_t* out) {
  if (text.empty() || !out) return false;
  uint64_t v = 0;
  for (char c : text) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return false;
    if (v >> 60) return false;  // a further digit would not fit
    v = (v << 4) | d;
  }
  *out = v;
  return true;
}

bool texcache_parse_u16(std::string_view text, uint16_t* out) {
  uint64_t v;
  if (!out || !parse_decimal(text, 65535, &v)) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

bool texcache_parse_u32(std::string_view text, uint32_t* out) {
  uint64_t v;
  if (!out || !parse_decimal(text, 0xFFFFFFFFull, &v)) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool texcache_parse_size(std::string_view text, uint16_t* w, uint16_t* h) {
  if (!w || !h) return false;
  const size_t at = text.find('x');
  if (at == std::string_view::npos) return false;
  uint16_t a, b;
  if (!texcache_parse_u16(text.substr(0, at), &a) || !texcache_parse_u16(text.substr(at + 1), &b)) return false;
  if (a == 0 || b == 0) return false;
  *w = a;
  *h = b;
  return true;
}

bool texcache_is_image_path(std::string_view path) {
  const size_t sep = path.find_last_of("/\\");
  const std::string_view file = sep == std::string_view::npos ? path : path.substr(sep + 1);
  const size_t dot = file.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(file.substr(dot));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".webp";
}

int texcache_name_valid(const ReplacementName& n) {
  if (n.kind > 1 || n.mode > 2 || n.semi_transparent > 1) return 0;
  if (n.source_width < 1 || n.source_width > 1024 || n.source_height < 1 || n.source_height > 512) return 0;
  if (n.width < 1 || n.height < 1) return 0;
  // Texels per VRAM pixel. source_width counts VRAM pixels but x and width count texels: a P4
  // source 64 wide holds 256 texels, so x 192 with width 64 fits and width 68 does not. The
  // multiples demanded below make the texture start and end on whole VRAM pixels.
  const uint32_t per_pixel = n.mode == 0 ? 4 : n.mode == 1 ? 2 : 1;
  if (n.mode == 0 && (n.x % 4 || n.width % 4)) return 0;
  if (n.mode == 1 && (n.x % 2 || n.width % 2)) return 0;
  if (uint32_t{n.x} + n.width > uint32_t{n.source_width} * per_pixel) return 0;
  if (uint32_t{n.y} + n.height > n.source_height) return 0;
  if (n.kind == 1) {
    // A page is 256 texels wide in each mode: 64 * 4, 128 * 2 or 256 * 1.
    const uint32_t page_w = n.mode == 0 ? 64 : n.mode == 1 ? 128 : 256;
    if (n.source_height != 256 || n.source_width != page_w || uint32_t{n.x} + n.width > 256) return 0;
  }
  // A C16 name has no palette fields, so a C16 record with palette data would not survive the trip
  // through its name and is refused.
  if (n.mode < 2) {
    if (n.palette_max < n.palette_min) return 0;
    if (n.mode == 0 && n.palette_max >= 16) return 0;
  } else if (n.palette_hash || n.palette_min || n.palette_max) {
    return 0;
  }
  return 1;
}

int texcache_format_dump_name(const ReplacementName& n, char* buf, size_t size) {
  // Validation must come before kKinds and kModes are indexed: a kind above 1 or a mode above 2
  // would read past them.
  if (!buf || !size || !texcache_name_valid(n)) return 0;
  int len;
  const char* st = n.semi_transparent ? "ST" : "";
  if (n.mode < 2) {
    len = std::snprintf(buf, size, "%s-%s%s-%016llX-%016llX-%ux%u-%u-%u-%ux%u-P%u-%u", kKinds[n.kind], st,
                        kModes[n.mode], static_cast<unsigned long long>(n.texture_hash),
                        static_cast<unsigned long long>(n.palette_hash), unsigned{n.source_width},
                        unsigned{n.source_height}, unsigned{n.x}, unsigned{n.y}, unsigned{n.width},
                        unsigned{n.height}, unsigned{n.palette_min}, unsigned{n.palette_max});
  } else {
    len = std::snprintf(buf, size, "%s-%s%s-%016llX-%ux%u-%u-%u-%ux%u", kKinds[n.kind], st, "C16",
                        static_cast<unsigned long long>(n.texture_hash), unsigned{n.source_width},
                        unsigned{n.source_height}, unsigned{n.x}, unsigned{n.y}, unsigned{n.width},
                        unsigned{n.height});
  }
  // snprintf returns the length it wanted to write, so len equal to size already means a cut name.
  // The buffer is emptied rather than left holding that.
  if (len < 0 || static_cast<size_t>(len) >= size) {
    buf[0] = '\0';
    return 0;
  }
  return 1;
}

std::string texcache_entry_name(const ReplacementName& n) {
  char buf[192];
  return texcache_format_dump_name(n, buf, sizeof buf) ? std::string(buf) : std::string();
}

int texcache_parse_name(const char* name, ReplacementName* out) {
  if (!name || !out) return 0;
  std::string_view text(name);
  if (text.size() > 192 || text.find_first_of("/\\") != std::string_view::npos) return 0;
  if (text.find('.') != std::string_view::npos) {
    // The extension is judged by the last dot but the name ends at the first, so "NAME.old.png" is
    // read as NAME while "NAME.old" is rejected.
    if (!texcache_is_image_path(text)) return 0;
    text = text.substr(0, text.find('.'));
  }
  std::vector<std::string_view> tok;
  for (size_t start = 0;;) {
    const size_t dash = text.find('-', start);
    tok.push_back(text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  // C16 names have 7 tokens: kind, mode, hash, source size, x, y, size. Palette modes add the
  // palette hash and both range ends, making 10. Doubled or trailing dashes yield empty tokens,
  // which count here.
  if (tok.size() != 7 && tok.size() != 10) return 0;

  ReplacementName n;
  if (tok[0] == "texupload") n.kind = 0;
  else if (tok[0] == "texpage") n.kind = 1;
  else return 0;
  std::string_view mode = tok[1];
  // "STC16" becomes the flag plus "C16"; a bare "ST" keeps its text and fails as an unknown mode.
  if (mode.size() > 2 && mode.substr(0, 2) == "ST") {
    n.semi_transparent = 1;
    mode.remove_prefix(2);
  }
  if (mode == "P4") n.mode = 0;
  else if (mode == "P8") n.mode = 1;
  else if (mode == "C16") n.mode = 2;
  else return 0;
  // The hex parser accepts shorter text too, so the length is tested here.
  if (tok[2].size() != 16 || !texcache_parse_hex64(tok[2], &n.texture_hash)) return 0;
  // Index of the source size token; a palette hash in front of it shifts it from 3 to 4.
  size_t i = 3;
  if (n.mode == 2) {
    if (tok.size() != 7) return 0;
  } else {
    if (tok.size() != 10) return 0;
    if (tok[3].size() != 16 || !texcache_parse_hex64(tok[3], &n.palette_hash)) return 0;
    i = 4;
  }
  if (!texcache_parse_size(tok[i], &n.source_width, &n.source_height)) return 0;
  if (!texcache_parse_u16(tok[i + 1], &n.x) || !texcache_parse_u16(tok[i + 2], &n.y)) return 0;
  if (!texcache_parse_size(tok[i + 3], &n.width, &n.height)) return 0;
  if (n.mode < 2) {
    std::string_view pmin = tok[i + 4];
    if (pmin.empty() || pmin[0] != 'P') return 0;
    uint16_t lo, hi;
    if (!texcache_parse_u16(pmin.substr(1), &lo) || !texcache_parse_u16(tok[i + 5], &hi)) return 0;
    // Tested before narrowing, because 256 would turn into 0 as uint8_t.
    if (lo >= 256 || hi >= 256) return 0;
    n.palette_min = static_cast<uint8_t>(lo);
    n.palette_max = static_cast<uint8_t>(hi);
  }
  if (!texcache_name_valid(n)) return 0;
  *out = n;
  return 1;
}

uint64_t texcache_hash_palette(const uint16_t* entries, size_t count) {
  if (count > TEXTURE_VRAM_PIXELS || (!entries && count)) return 0;
  return XXH3_64bits(entries, count * 2);
}

uint64_t texcache_hash_vram_rect(const uint16_t* vram, uint64_t vram_pixels, uint16_t x, uint16_t y,
                                 uint16_t width, uint16_t height) {
  if (!vram || vram_pixels < TEXTURE_VRAM_PIXELS || !width || !height) return 0;
  if (uint32_t{x} + width > 1024 || uint32_t{y} + height > 512) return 0;
  // Full-width rows are contiguous in memory, so one call covers them; the bounds check above
  // leaves x = 0 as the only possibility. Streaming gives the same hash as one call over the same
  // bytes, so both paths agree.
  if (width == 1024) return XXH3_64bits(vram + size_t{y} * 1024, size_t{height} * 1024 * 2);
  XXH3_state_t state;
  XXH3_64bits_reset(&state);
  for (uint32_t r = 0; r < height; ++r)
    XXH3_64bits_update(&state, vram + (size_t{y} + r) * 1024 + x, size_t{width} * 2);
  return XXH3_64bits_digest(&state);
}
