/* The 5 x 7 glyphs of the xlatetext program's text routine, keyed by
 * Shift-JIS code (row bit 4 is the leftmost column). Shared with the host
 * test that checks the picture. Codes without a glyph draw a hollow box. */
#ifndef XLATE_FONT_H
#define XLATE_FONT_H

typedef struct {
    unsigned short code;
    unsigned char rows[7];
} XlateGlyph;

static const XlateGlyph kXlateFont[] = {
    {0x8267, {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}}, /* H */
    {0x8264, {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}}, /* E */
    {0x826B, {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}}, /* L */
    {0x826E, {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, /* O */
    {0x8276, {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}}, /* W */
    {0x8271, {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}}, /* R */
    {0x8263, {0x1E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1E}}, /* D */
    {0x8149, {0x04, 0x04, 0x04, 0x04, 0x04, 0x00, 0x04}}, /* ! */
    {0x8140, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}, /* full-width space */
};
static const unsigned char kXlateBox[7] = {0x1F, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1F};

enum {
    XLATE_SCALE = 3,                    /* screen pixels per glyph pixel */
    XLATE_ADVANCE = 6 * XLATE_SCALE,    /* one character cell */
    XLATE_TEXT_X = 16,                  /* first line of text */
    XLATE_TEXT_Y = 16,
    XLATE_LINE2_Y = 48,                 /* second line (no translation) */
    XLATE_LETTER_X = 640,               /* lettering uploaded to VRAM ... */
    XLATE_LETTER_W = 32,
    XLATE_LETTER_H = 16,
    XLATE_SHOW_X = 16,                  /* ... and copied onto the screen */
    XLATE_SHOW_Y = 120,
};

/* The uploaded lettering: a red checker of 4 x 4 squares. */
static inline unsigned short xlate_lettering(int x, int y)
{
    return (((x >> 2) ^ (y >> 2)) & 1) ? 0x001F : 0x0010;
}

#endif
