// The host UI's 8 x 8 bitmap font and the text and shape drawing of its
// ARGB overlay images.
#pragma once
#include <cstdint>

// The glyph of a byte: 8 rows top to bottom, bit 0 the leftmost pixel.
// Codes 32..90 have their own glyph, lower-case letters the capital's, and
// every other byte the glyph of "?".
const uint8_t* ui_font_glyph(unsigned char c);

// A width x height ARGB image (row-major); drawing outside it is clipped.
struct UiImage {
  uint32_t* pixels;
  int width;
  int height;
};
void ui_fill_rect(const UiImage& img, int x, int y, int w, int h, uint32_t color);
// A 1-pixel outline of the rectangle.
void ui_outline_rect(const UiImage& img, int x, int y, int w, int h, uint32_t color);
// Draws text at (x, y): each set glyph bit as a scale x scale block,
// advancing 8 x scale pixels per character.
void ui_draw_text(const UiImage& img, int x, int y, const char* text, uint32_t color, int scale);
