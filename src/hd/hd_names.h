// Replacement file names and the texture hashes they carry. A name says
// which VRAM texture an image stands for: kind (texupload / texpage), colour
// mode, XXH3-64 of the texels and of the palette, the source area's size, the
// texture's place inside it and its used palette range.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// 1024 x 512 16-bit VRAM pixels.
inline constexpr uint64_t TEXTURE_VRAM_PIXELS = 524288;

struct ReplacementName {
  uint64_t texture_hash = 0;
  uint64_t palette_hash = 0;  // 0 for C16
  uint16_t source_width = 0;  // VRAM pixels, 1..1024
  uint16_t source_height = 0; // rows, 1..512
  uint16_t x = 0, y = 0;      // texels / rows inside the source
  uint16_t width = 0, height = 0;
  uint8_t kind = 0;           // 0 texupload, 1 texpage
  uint8_t mode = 0;           // 0 P4, 1 P8, 2 C16
  uint8_t semi_transparent = 0;
  uint8_t palette_min = 0, palette_max = 0;
};

// 1 and the record when name (a file name, with or without an image
// extension) parses and validates; 0 otherwise, out untouched.
int texcache_parse_name(const char* name, ReplacementName* out);
// The canonical name (no extension) into buf; 1 when the record validates
// and the name fits. Callers use 192 bytes.
int texcache_format_dump_name(const ReplacementName& name, char* buf, size_t size);
// The canonical name, empty when the record does not validate.
std::string texcache_entry_name(const ReplacementName& name);
int texcache_name_valid(const ReplacementName& name);
// ".png", ".jpg", ".jpeg" or ".webp" in any letter case.
bool texcache_is_image_path(std::string_view path);

// Whole-text parsers: no sign, no blanks, no empty text.
bool texcache_parse_hex64(std::string_view text, uint64_t* out);
bool texcache_parse_u16(std::string_view text, uint16_t* out);
bool texcache_parse_u32(std::string_view text, uint32_t* out);
// "<w>x<h>" with a lower-case x, both parts non-zero u16.
bool texcache_parse_size(std::string_view text, uint16_t* w, uint16_t* h);

// XXH3-64 (seed 0) of count palette entries as little-endian bytes; 0 when
// count exceeds 524288 or entries are missing.
uint64_t texcache_hash_palette(const uint16_t* entries, size_t count);
// XXH3-64 (seed 0) of a VRAM rectangle, rows concatenated; 0 when VRAM is
// missing or short, the rectangle is empty or leaves VRAM.
uint64_t texcache_hash_vram_rect(const uint16_t* vram, uint64_t vram_pixels, uint16_t x, uint16_t y,
                                 uint16_t width, uint16_t height);
