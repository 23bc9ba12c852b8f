/* Textured triangles and quads left on a 320 x 240 display, for a look at
 * the picture at every internal scale: a grid of cells of 48 x 48 pixels
 * on grey, each one shape drawn one way (raw, modulated, gouraud,
 * 15-bit, 8-bit or 4-bit CLUT texels, dithered or not, semi-transparent,
 * and gouraud without texture).
 * Four pages of 30 cells at VRAM (0, 0) (the one displayed), (320, 0),
 * (0, 256) and (320, 256); the program then says "polyshot: drawn" and is
 * done. The picture at a higher internal scale must hold in the first
 * target pixel of each VRAM pixel what VRAM holds
 * (tests/gpu/guest_program_test.cpp). */
#include "tw_gpu.h"
#include "tw_guest.h"

#define TEX_X 640
#define TEX_Y 256
#define CLUT_X 768
#define CLUT_Y 480

/* Texel (u, v) of the 15-bit texture and CLUT index of the others. */
static uint16_t texel15(int u, int v)
{
    return (uint16_t)((1 + ((u * 37 + v * 91) & 0x7FFE)) | ((u + v) & 1) << 15);
}
static int index_of(int depth, int u, int v)
{
    return depth == 1 ? (u * 37 + v * 91) & 255 : (u * 5 + v * 3) & 15;
}
static uint16_t entry(int i)
{
    return (uint16_t)((31 - (i & 7)) | (4 + (i >> 3 & 15)) << 5 | ((i * 7) & 31) << 10 | (i & 1) << 15);
}

/* 64 x 64 texels of each depth: 15-bit at TEX_X, 8-bit at TEX_X + 64,
 * 4-bit at TEX_X + 128, and the CLUT. */
static void upload_textures(void)
{
    static uint16_t row[64];
    int u, v, d;
    for (d = 0; d < 3; ++d)
        for (v = 0; v < 64; ++v) {
            for (u = 0; u < 64; ++u) row[u] = 0;
            for (u = 0; u < 64; ++u) {
                if (d == 2) row[u] = texel15(u, v);
                else if (d == 1) row[u / 2] |= (uint16_t)(index_of(1, u, v) << (8 * (u & 1)));
                else row[u / 4] |= (uint16_t)(index_of(0, u, v) << (4 * (u & 3)));
            }
            tw_upload(TEX_X + 64 * (2 - d), TEX_Y + v, 64, 1, row);
        }
    for (u = 0; u < 256; u += 16) {
        for (v = 0; v < 16; ++v) row[v] = entry(u + v);
        tw_upload(CLUT_X + u, CLUT_Y, 16, 1, row);
    }
}

static const struct {
    int quad;
    int x[4], y[4], u[4], v[4];
} kShapes[] = {
    {0, {0, 20, 0}, {0, 10, 30}, {0, 20, 0}, {0, 10, 30}},
    {0, {20, 20, 0}, {0, 30, 12}, {20, 20, 0}, {0, 30, 12}},
    {0, {20, 20, 0}, {0, 30, 12}, {9, 9, 0}, {0, 13, 5}},
    {0, {5, 31, 13}, {0, 17, 40}, {3, 40, 10}, {1, 17, 45}},
    {0, {0, 45, 9}, {0, 7, 13}, {0, 45, 9}, {0, 7, 13}},
    {1, {0, 4, 0, 4}, {0, 0, 4, 4}, {0, 4, 0, 4}, {0, 0, 4, 4}},
    {1, {0, 8, 0, 8}, {0, 0, 8, 8}, {0, 7, 0, 7}, {0, 0, 7, 7}},
    {1, {0, 16, 0, 16}, {0, 0, 16, 16}, {0, 8, 0, 8}, {0, 0, 8, 8}},
    {1, {3, 30, 0, 41}, {0, 5, 28, 33}, {0, 40, 2, 44}, {0, 3, 30, 40}},
    {1, {0, 40, 0, 40}, {0, 0, 40, 40}, {0, 15, 0, 15}, {0, 0, 15, 15}},
    {1, {4, 44, 0, 36}, {0, 6, 40, 46}, {0, 15, 2, 14}, {1, 0, 15, 13}},
    {1, {0, 32, 0, 32}, {0, 0, 32, 32}, {0, 32, 0, 32}, {0, 0, 32, 32}},
};
#define SHAPES ((int)(sizeof kShapes / sizeof kShapes[0]))

/* Ways of drawing: the packet's command (raw, modulated, gouraud, some
 * semi-transparent, the last two untextured), the depth, dithering and the
 * semi-transparency mode. */
static const struct {
    uint32_t op;
    int depth, dither, semi;
} kWays[] = {
    {0x25808080u, 2, 0, 0}, {0x24C0A0FFu, 1, 1, 0}, {0x34FF00FFu, 0, 1, 0}, {0x36808080u, 2, 0, 0},
    {0x34FF40C0u, 2, 0, 0}, {0x24FFFFFFu, 0, 0, 0}, {0x36FF40C0u, 1, 1, 1}, {0x26A0FFFFu, 0, 0, 2},
    {0x30FF00FFu, 2, 1, 0}, {0x32FF40C0u, 2, 0, 3},
};
#define WAYS ((int)(sizeof kWays / sizeof kWays[0]))

static const uint32_t kColours[4] = {0xFF00FFu, 0x8000FFu, 0x4080FFu, 0xFF40C0u};

/* The pages of cells, 53 x 48 each in six columns and five rows. */
static const int kPage[4][2] = {{0, 0}, {320, 0}, {0, 256}, {320, 256}};

/* Shape s drawn way w at (ox, oy). */
static void draw(int s, int w, int ox, int oy)
{
    uint32_t pk[12];
    const uint32_t op = kWays[w].op, page = tw_texpage(TEX_X + 64 * (2 - kWays[w].depth), TEX_Y, kWays[w].depth);
    const uint32_t clut = tw_clut(CLUT_X, CLUT_Y);
    const int shaded = (op >> 24 & 0x10) != 0, textured = (op >> 24 & 0x04) != 0, nv = kShapes[s].quad ? 4 : 3;
    int n = 0, i;
    TW_GP0 = 0xE1000000u | page | (uint32_t)kWays[w].semi << 5 | (uint32_t)kWays[w].dither << 9;
    pk[n++] = (op | (kShapes[s].quad ? 0x08000000u : 0)) & (shaded ? 0xFF000000u | kColours[0] : 0xFFFFFFFFu);
    for (i = 0; i < nv; ++i) {
        if (shaded && i > 0) pk[n++] = kColours[i];
        pk[n++] = tw_xy(ox + kShapes[s].x[i], oy + kShapes[s].y[i]);
        if (!textured) continue;
        pk[n++] = (i == 1 ? (page | (uint32_t)kWays[w].semi << 5) << 16 : (i == 0 ? clut << 16 : 0)) |
                  (uint32_t)kShapes[s].v[i] << 8 | (uint32_t)kShapes[s].u[i];
    }
    tw_send(pk, n, 1);
}

int main(void)
{
    int s, w, cell = 0;
    TW_GP1 = 0x00000000u;
    TW_GP1 = 0x08000001u; /* 320 pixels, NTSC, 15-bit */
    TW_GP1 = 0x05000000u;
    TW_GP1 = 0x06000000u | 0x260u | (0x260u + 320 * 8) << 12;
    TW_GP1 = 0x07000000u | 0x10u | (0x10u + 240) << 10;
    TW_GP0 = 0xE3000000u;
    TW_GP0 = 0xE4000000u | 1023u | (511u << 10);
    TW_GP0 = 0xE5000000u;
    for (s = 0; s < 4; ++s) tw_fill(s % 2 * 512, s / 2 * 256, 512, 256, 0);
    tw_fill(0, 0, 640, 240, 0x404040u);
    tw_fill(0, 256, 640, 240, 0x404040u);
    upload_textures();
    for (w = 0; w < WAYS; ++w)
        for (s = 0; s < SHAPES; ++s, ++cell) {
            const int c = cell % 30, p = cell / 30;
            draw(s, w, kPage[p][0] + 2 + (c % 6) * 53, kPage[p][1] + 2 + (c / 6) * 48);
        }
    TW_GP1 = 0x03000000u;
    printf("polyshot: drawn %d cells\n", cell);
    guest_done();
}
