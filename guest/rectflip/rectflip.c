/* Textured rectangles (GP0 65h, 75h, 7Dh) on 15-bit, 8-bit and 4-bit CLUT
 * pages, 8, 16, 32 and 64 pixels square, with and without the set-mask bit,
 * plain and mirrored by GP0(E1h) bits 12 and 13, checked pixel by pixel
 * through GPUREAD:
 *  - plain, U and V start at 0 and count up: column j shows texel j;
 *  - mirrored in x with U at the texture's far end (U = width - 1), the
 *    texture counts down: column j shows texel U - j, so the whole texture
 *    lands inside the rectangle, its texel 0 in the last column; mirrored in
 *    y with V = height - 1, row i shows row V - i;
 *  - mirrored in x with U = 0 (even), the console's first column shows
 *    texel 1 and the next ones count down from there (1, 0, 255, ...), as
 *    the console-captured picture of the ps1-tests texture-flip test shows.
 * Nothing is drawn right of or below the rectangle. */
#include "tw_gpu.h"
#include "tw_guest.h"

#define PAGE15_X 640
#define PAGE8_X 768
#define PAGE4_X 896
#define CLUT8_X 0
#define CLUT4_X 256
#define CLUT_Y 500
#define AT_X 16
#define AT_Y 16

static uint16_t clut8[256], clut4[16];

/* The texel of (u, v) (each 0..63) of the 64 x 64 texture of each depth. */
static uint16_t texel(int depth, int u, int v)
{
    if (depth == 2) return (uint16_t)(1 + u + 64 * v);
    if (depth == 1) return clut8[(u + 3 * v) & 255];
    return clut4[(u + v) & 15];
}

static void upload_textures(void)
{
    static uint16_t row[64];
    int u, v;
    for (u = 0; u < 256; ++u) clut8[u] = (uint16_t)(0x2001 + u);
    for (u = 0; u < 16; ++u) clut4[u] = (uint16_t)(0x4001 + 17 * u);
    tw_upload(CLUT8_X, CLUT_Y, 256, 1, clut8);
    tw_upload(CLUT4_X, CLUT_Y, 16, 1, clut4);
    for (v = 0; v < 64; ++v) {
        for (u = 0; u < 64; ++u) row[u] = texel(2, u, v);
        tw_upload(PAGE15_X, v, 64, 1, row);
        for (u = 0; u < 32; ++u)
            row[u] = (uint16_t)(((2 * u + 3 * v) & 255) | ((2 * u + 1 + 3 * v) & 255) << 8);
        tw_upload(PAGE8_X, v, 32, 1, row);
        for (u = 0; u < 16; ++u) {
            int k;
            row[u] = 0;
            for (k = 0; k < 4; ++k) row[u] |= (uint16_t)(((4 * u + k + v) & 15) << (4 * k));
        }
        tw_upload(PAGE4_X, v, 16, 1, row);
    }
}

/* A raw textured rectangle of size n at (AT_X, AT_Y) from (u, v). */
static void draw_rect(int depth, int flips, int n, int u, int v)
{
    static const int page_x[3] = {PAGE4_X, PAGE8_X, PAGE15_X};
    const uint32_t clut = depth == 2 ? 0 : tw_clut(depth ? CLUT8_X : CLUT4_X, CLUT_Y);
    TW_GP0 = 0xE1000000u | tw_texpage(page_x[depth], 0, depth) | (uint32_t)flips << 12;
    TW_GP0 = (n == 8 ? 0x75000000u : n == 16 ? 0x7D000000u : 0x65000000u) | 0x808080u;
    TW_GP0 = tw_xy(AT_X, AT_Y);
    TW_GP0 = clut << 16 | (uint32_t)v << 8 | (uint32_t)u;
    if (n > 16) TW_GP0 = (uint32_t)n << 16 | (uint32_t)n;
}

static uint16_t shot[66 * 66];

/* Pixels of the rectangle's area and the column and row after it that
 * differ from want(j, i) (0 outside the rectangle); the first one is
 * printed. */
static int wrong_pixels(int n, uint16_t (*want)(int j, int i, void *ctx), void *ctx, const char *name)
{
    int i, j, bad = 0;
    tw_read_rect(AT_X, AT_Y, n + 2, n + 1, shot);
    for (i = 0; i <= n; ++i)
        for (j = 0; j <= n; ++j) {
            const uint16_t w = i < n && j < n ? want(j, i, ctx) : 0;
            const uint16_t got = shot[i * (n + 2) + j];
            if (got != w && bad++ == 0)
                printf("%s: first wrong pixel (%d, %d) 0x%04x, want 0x%04x\n", name, j, i, got, w);
        }
    return bad;
}

struct Case {
    int depth, flips, n, u, v;
    uint16_t mask;
};

static uint16_t want_case(int j, int i, void *ctx)
{
    const struct Case *c = (const struct Case *)ctx;
    const int u = c->flips & 1 ? c->u - j : c->u + j, v = c->flips & 2 ? c->v - i : c->v + i;
    return (uint16_t)(texel(c->depth, u, v) | c->mask);
}

/* Mirrored in x from U = 0: texel 1, 0, 255, 254, ... of the 15-bit page
 * (its columns past 63 read as VRAM holds them). */
static uint16_t page_rows[8][256];
static uint16_t want_even_u(int j, int i, void *ctx)
{
    (void)ctx;
    return page_rows[i][(1 - j) & 255];
}

int main(void)
{
    static const char *const depth_name[3] = {"4-bit", "8-bit", "15-bit"};
    static const char *const flip_name[4] = {"plain", "x-flip", "y-flip", "xy-flip"};
    int d, m, f, s;
    char name[80];

    tw_gpu_start();
    upload_textures();
    for (d = 2; d >= 0; --d)
        for (m = 0; m < 2; ++m)
            for (f = 0; f < 4; ++f)
                for (s = 8; s <= 64; s *= 2) {
                    struct Case c;
                    c.depth = d;
                    c.flips = f;
                    c.n = s;
                    c.u = f & 1 ? s - 1 : 0;
                    c.v = f & 2 ? s - 1 : 0;
                    c.mask = m ? 0x8000 : 0;
                    tw_fill(0, 0, 128, 128, 0);
                    TW_GP0 = m ? 0xE6000001u : 0xE6000000u;
                    draw_rect(d, f, s, c.u, c.v);
                    TW_GP0 = 0xE6000000u;
                    snprintf(name, sizeof name, "%s %s %dx%d%s", depth_name[d], flip_name[f], s, s,
                             m ? " set-mask" : "");
                    check_eq(name, (uint32_t)wrong_pixels(s, want_case, &c, name), 0);
                }

    /* The 15-bit page's first rows, mirrored in x from U = 0. */
    tw_read_rect(PAGE15_X, 0, 256, 8, page_rows[0]);
    tw_fill(0, 0, 128, 128, 0);
    draw_rect(2, 1, 8, 0, 0);
    check_eq("15-bit x-flip from U = 0: texel 1 first", (uint32_t)wrong_pixels(8, want_even_u, 0, "x-flip from U = 0"), 0);
    TW_GP0 = 0xE1000000u;
    guest_done();
}
