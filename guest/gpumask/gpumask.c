/* Mask bits (GP0(E6h)) on every kind of pixel write, and the texture flips
 * of textured rectangles (GP0(E1h) bits 12 and 13), checked through GPUREAD
 * as a program for the console reads them back:
 *  - a textured pixel carries its texel's bit 15 into VRAM (the set-mask
 *    bit forces it on), an untextured one writes 0 there;
 *  - with check-mask on, no drawing command, copy or CPU upload changes a
 *    pixel whose bit 15 is set; the quick fill ignores the mask settings;
 *  - X/Y flips make a textured rectangle's texture coordinates count down:
 *    mirrored in x from an odd U its first column shows texel U (from an
 *    even U, texel U + 1: guest/rectflip), mirrored in y its first row
 *    shows row V; polygons ignore the flips. */
#include "tw_guest.h"

#define GP0 (*(volatile uint32_t *)0xBF801810u)
#define GP1 (*(volatile uint32_t *)0xBF801814u)
#define GPUREAD (*(volatile uint32_t *)0xBF801810u)

static uint32_t xy(int x, int y) { return ((uint32_t)y & 0x7FF) << 16 | ((uint32_t)x & 0x7FF); }

static uint16_t pixel(int x, int y)
{
    uint32_t v;
    GP0 = 0xC0000000u;
    GP0 = xy(x, y);
    GP0 = (1u << 16) | 1u;
    v = GPUREAD;
    return (uint16_t)v;
}

/* w x h pixels (w * h even) of one value. */
static void upload(int x, int y, int w, int h, const uint16_t *px)
{
    int i;
    GP0 = 0xA0000000u;
    GP0 = xy(x, y);
    GP0 = (uint32_t)h << 16 | (uint32_t)w;
    for (i = 0; i < w * h; i += 2) GP0 = (uint32_t)px[i] | (uint32_t)px[i + 1] << 16;
}

static void fill(int x, int y, int w, int h, uint32_t rgb)
{
    GP0 = 0x02000000u | rgb;
    GP0 = xy(x, y);
    GP0 = (uint32_t)h << 16 | (uint32_t)w;
}

/* The 15-bit texture page at VRAM (640, 0): page 10. */
#define TEXPAGE_15 (10u | (2u << 7))

/* Every primitive below covers the 16 x 16 block at (x, y). */
static void draw_kind(int kind, int x, int y)
{
    switch (kind) {
    case 0: /* flat rectangle, semi-transparent */
        GP0 = 0x62000000u | 0x0000F8u;
        GP0 = xy(x, y);
        GP0 = (16u << 16) | 16u;
        break;
    case 1: /* flat quad */
        GP0 = 0x2800F800u;
        GP0 = xy(x, y);
        GP0 = xy(x + 16, y);
        GP0 = xy(x, y + 16);
        GP0 = xy(x + 16, y + 16);
        break;
    case 2: /* shaded triangle pair, semi-transparent */
        GP0 = 0x3A0000F8u;
        GP0 = xy(x, y);
        GP0 = 0x0000F800u;
        GP0 = xy(x + 16, y);
        GP0 = 0x00F80000u;
        GP0 = xy(x, y + 16);
        GP0 = 0x000000F8u;
        GP0 = xy(x + 16, y + 16);
        break;
    case 3: /* raw textured quad, semi-transparent (texel 0 has bit 15) */
        GP0 = 0x2F000000u;
        GP0 = xy(x, y);
        GP0 = 0;
        GP0 = xy(x + 16, y);
        GP0 = TEXPAGE_15 << 16;
        GP0 = xy(x, y + 16);
        GP0 = 0;
        GP0 = xy(x + 16, y + 16);
        GP0 = 0;
        break;
    case 4: /* tinted textured rectangle, semi-transparent */
        GP0 = 0xE1000000u | TEXPAGE_15;
        GP0 = 0x7E404040u;
        GP0 = xy(x, y);
        GP0 = 0;
        break;
    case 5: /* one line per row */
    {
        int r;
        for (r = 0; r < 16; ++r) {
            GP0 = 0x400000F8u;
            GP0 = xy(x, y + r);
            GP0 = xy(x + 15, y + r);
        }
        break;
    }
    case 6: /* VRAM copy from the red block at (0, 256) */
        GP0 = 0x80000000u;
        GP0 = xy(0, 256);
        GP0 = xy(x, y);
        GP0 = (16u << 16) | 16u;
        break;
    default: /* CPU upload */
    {
        static uint16_t red[256];
        int i;
        for (i = 0; i < 256; ++i) red[i] = 0x001F;
        upload(x, y, 16, 16, red);
        break;
    }
    }
}

static const char *const kKinds[] = {"flat rectangle", "flat quad", "shaded quad", "textured quad",
                                     "textured rectangle", "line", "copy", "upload"};
#define KINDS 8

int main(void)
{
    static uint16_t tex[16 * 16];
    static const uint16_t masked_grey[2] = {0xC210, 0xC210};
    int k, i, j;
    uint32_t wrong;
    char name[64];

    GP1 = 0x00000000u;
    GP0 = 0xE3000000u;
    GP0 = 0xE4000000u | 1023u | (511u << 10);
    GP0 = 0xE5000000u;

    /* Texture 16 x 16 at (640, 0): texel (u, v) = u + 16 * v + 1, except
     * (0, 0) = 0x801F (red with the semi-transparency bit). */
    for (i = 0; i < 256; ++i) tex[i] = (uint16_t)(i + 1);
    tex[0] = 0x801F;
    upload(640, 0, 16, 16, tex);
    fill(0, 256, 16, 16, 0x0000F8); /* red source block for the copy */

    /* 1. A textured pixel keeps its texel's bit 15; an untextured one clears it. */
    GP0 = 0xE6000000u;
    upload(100, 300, 2, 1, masked_grey);
    GP0 = 0xE1000000u | TEXPAGE_15;
    GP0 = 0x65000000u; /* raw textured rectangle 2 x 1 from (0, 0) */
    GP0 = xy(100, 300);
    GP0 = 0;
    GP0 = (1u << 16) | 2u;
    check_eq("textured pixel keeps texel bit 15", pixel(100, 300), 0x801F);
    check_eq("texel without bit 15 clears it", pixel(101, 300), 0x0002);
    GP0 = 0x60000000u | 0xF8u; /* opaque flat rectangle over it */
    GP0 = xy(100, 300);
    GP0 = (1u << 16) | 1u;
    check_eq("untextured pixel writes bit 15 = 0", pixel(100, 300), 0x001F);
    GP0 = 0xE6000001u;
    GP0 = 0x60000000u | 0xF8u;
    GP0 = xy(100, 300);
    GP0 = (1u << 16) | 1u;
    check_eq("set-mask forces bit 15", pixel(100, 300), 0x801F);

    /* 2. The same semi-transparent textured quad twice over grey: the first
     * blends and marks its pixels through the texel's bit 15, the second
     * (check-mask on) leaves them alone. */
    GP0 = 0xE6000000u;
    GP0 = 0xE1000000u | TEXPAGE_15; /* blend mode 0: (B + F) / 2 */
    fill(256, 300, 16, 16, 0x808080);
    draw_kind(3, 256, 300);
    check_eq("semi-transparent texel blends once and marks", pixel(260, 304), 0xA117);
    GP0 = 0xE6000002u;
    draw_kind(3, 256, 300);
    check_eq("second blend refused by check-mask", pixel(260, 304), 0xA117);

    /* 3. Every kind of write against masked pixels, check-mask on. */
    for (k = 0; k < KINDS; ++k) {
        const int x = 16 * k, y = 400;
        GP0 = 0xE6000000u;
        fill(x, y, 16, 16, 0x808080);
        upload(x + 4, y + 4, 2, 1, masked_grey); /* two masked pixels */
        GP0 = 0xE6000002u;
        GP0 = 0xE1000000u | TEXPAGE_15;
        draw_kind(k, x, y);
        snprintf(name, sizeof name, "%s leaves a masked pixel", kKinds[k]);
        check_eq(name, pixel(x + 4, y + 4), 0xC210);
        snprintf(name, sizeof name, "%s draws an unmasked one", kKinds[k]);
        check(name, pixel(x + 8, y + 8) != 0x4210);
    }
    /* The quick fill ignores check-mask and writes bit 15 = 0. */
    fill(0, 400, 16, 16, 0x0000F8);
    check_eq("fill overwrites a masked pixel", pixel(4, 404), 0x001F);
    /* Set-mask on copies and uploads. */
    GP0 = 0xE6000001u;
    draw_kind(6, 32, 440);
    draw_kind(7, 64, 440);
    check_eq("copy with set-mask", pixel(33, 441), 0x801F);
    check_eq("upload with set-mask", pixel(65, 441), 0x801F);
    GP0 = 0xE6000000u;

    /* 4. Flips of textured rectangles: U counts down from U (odd), V from
     * V. Raw 4 x 4 rectangle from (3, 3). */
    for (k = 0; k < 4; ++k) {
        const int x = 700 + 8 * k, y = 300;
        const int fx = k & 1, fy = k >> 1;
        GP0 = 0xE1000000u | TEXPAGE_15 | (uint32_t)fx << 12 | (uint32_t)fy << 13;
        GP0 = 0x65000000u;
        GP0 = xy(x, y);
        GP0 = fx || fy ? (uint32_t)(fx ? 3 : 0) | (uint32_t)(fy ? 3 : 0) << 8 : 0;
        GP0 = (4u << 16) | 4u;
        wrong = 0;
        for (i = 0; i < 4; ++i)
            for (j = 0; j < 4; ++j) {
                const int u = fx ? 3 - j : j, v = fy ? 3 - i : i;
                if (pixel(x + j, y + i) != tex[u + 16 * v]) wrong |= 1u << (4 * i + j);
            }
        snprintf(name, sizeof name, "flip x%d y%d: wrong pixels (bit 4 * row + column)", fx, fy);
        check_eq(name, wrong, 0);
    }
    /* Polygons ignore the flips. */
    GP0 = 0xE1000000u | TEXPAGE_15 | 3u << 12;
    GP0 = 0x2D000000u; /* raw textured quad 4 x 4, UV 0..4 */
    GP0 = xy(740, 300);
    GP0 = 0;
    GP0 = xy(744, 300);
    GP0 = TEXPAGE_15 << 16 | 4u;
    GP0 = xy(740, 304);
    GP0 = 4u << 8;
    GP0 = xy(744, 304);
    GP0 = 4u | 4u << 8;
    check_eq("quad ignores the flips", pixel(741, 302), tex[1 + 16 * 2]);

    guest_done();
}
