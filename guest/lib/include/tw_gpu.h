/* tw_gpu.h - GPU port helpers of the drawing test programs: GP0 words,
 * VRAM uploads, fills and reads through GPUREAD, as a console program drives
 * them (GP0 at 0x1F801810, GP1 at 0x1F801814). */
#ifndef TW_GPU_H
#define TW_GPU_H

#include <stdint.h>

#include "tw_guest.h"

#define TW_GP0 (*(volatile uint32_t *)0xBF801810u)
#define TW_GP1 (*(volatile uint32_t *)0xBF801814u)
#define TW_GPUREAD (*(volatile uint32_t *)0xBF801810u)
#define TW_D2_MADR (*(volatile uint32_t *)0xBF8010A0u)
#define TW_D2_BCR (*(volatile uint32_t *)0xBF8010A4u)
#define TW_D2_CHCR (*(volatile uint32_t *)0xBF8010A8u)
#define TW_DPCR (*(volatile uint32_t *)0xBF8010F0u)

/* A vertex or VRAM position word. */
static inline uint32_t tw_xy(int x, int y) { return ((uint32_t)y & 0x7FF) << 16 | ((uint32_t)x & 0x7FF); }

/* Reset, the whole VRAM as the drawing area, no offset. */
static inline void tw_gpu_start(void)
{
    TW_GP1 = 0x00000000u;
    TW_GP0 = 0xE3000000u;
    TW_GP0 = 0xE4000000u | 1023u | (511u << 10);
    TW_GP0 = 0xE5000000u;
}

/* Sends a linked list through DMA channel 2 (sync mode 2) as the console's
 * libraries send their ordering tables: node is its first node's header
 * word (word count << 24, the next node's address or 00FFFFFFh at the end)
 * followed by the packet. The transfer is waited for. */
static inline void tw_send_list(const uint32_t *node)
{
    int i;
    TW_GP1 = 0x04000002u;
    TW_DPCR |= 0x800u;
    TW_D2_MADR = (uint32_t)node & 0x1FFFFFu;
    TW_D2_BCR = 0;
    TW_D2_CHCR = 0x01000401u;
    for (i = 0; i < 1000000 && (TW_D2_CHCR & 0x01000000u); ++i) {
    }
    TW_GP1 = 0x04000000u;
}

/* The n words of one packet (n at most 15): written to GP0 by the CPU, or
 * (as_list) sent as the one node of a DMA linked list. */
static inline void tw_send(const uint32_t *w, int n, int as_list)
{
    static uint32_t node[16];
    int i;
    if (!as_list) {
        for (i = 0; i < n; ++i) TW_GP0 = w[i];
        return;
    }
    node[0] = (uint32_t)n << 24 | 0x00FFFFFFu;
    for (i = 0; i < n; ++i) node[1 + i] = w[i];
    tw_send_list(node);
}

/* w x h pixels from px (w * h even) into VRAM at (x, y). */
static inline void tw_upload(int x, int y, int w, int h, const uint16_t *px)
{
    int i;
    TW_GP0 = 0xA0000000u;
    TW_GP0 = tw_xy(x, y);
    TW_GP0 = (uint32_t)h << 16 | (uint32_t)w;
    for (i = 0; i < w * h; i += 2) TW_GP0 = (uint32_t)px[i] | (uint32_t)px[i + 1] << 16;
}

/* w x h VRAM pixels at (x, y) into out (w * h even). */
static inline void tw_read_rect(int x, int y, int w, int h, uint16_t *out)
{
    int i;
    TW_GP0 = 0xC0000000u;
    TW_GP0 = tw_xy(x, y);
    TW_GP0 = (uint32_t)h << 16 | (uint32_t)w;
    for (i = 0; i < w * h; i += 2) {
        const uint32_t v = TW_GPUREAD;
        out[i] = (uint16_t)v;
        out[i + 1] = (uint16_t)(v >> 16);
    }
}

/* The quick fill of a rectangle (x and w in steps of 16) with 0xBBGGRR. */
static inline void tw_fill(int x, int y, int w, int h, uint32_t rgb)
{
    TW_GP0 = 0x02000000u | rgb;
    TW_GP0 = tw_xy(x, y);
    TW_GP0 = (uint32_t)h << 16 | (uint32_t)w;
}

/* A texpage attribute: page at VRAM (x, y) (x in steps of 64, y 0 or 256),
 * depth 0 4-bit, 1 8-bit, 2 15-bit. */
static inline uint32_t tw_texpage(int x, int y, int depth)
{
    return (uint32_t)(x / 64) | (uint32_t)(y / 256) << 4 | (uint32_t)depth << 7;
}

/* A CLUT attribute for a CLUT at VRAM (x, y), x in steps of 16. */
static inline uint32_t tw_clut(int x, int y) { return (uint32_t)(x / 16) | (uint32_t)y << 6; }

/* The dither offset of VRAM pixel (x, y), added to 8-bit channels before
 * their cut to 5 bits. */
static inline int tw_dither_at(int x, int y)
{
    static const signed char kOffsets[4][4] = {{-4, 0, -3, 1}, {2, -2, 3, -1}, {-3, 1, -4, 0}, {3, -1, 2, -2}};
    return kOffsets[y & 3][x & 3];
}

/* Pixel (x, y) lies in the triangle under the console's fill rule: the
 * edge functions at the pixel's top-left corner, a pixel on an edge drawn
 * only for a top or a left edge (the right and bottom edges excluded). */
static inline int tw_covered(const int *vx, const int *vy, int x, int y)
{
    const int area = (vx[1] - vx[0]) * (vy[2] - vy[0]) - (vx[2] - vx[0]) * (vy[1] - vy[0]);
    int k;
    if (area == 0) return 0;
    for (k = 0; k < 3; ++k) {
        const int a = k, b = (k + 1) % 3;
        int ex = vx[b] - vx[a], ey = vy[b] - vy[a];
        int e = ex * (y - vy[a]) - ey * (x - vx[a]);
        if (area < 0) {
            e = -e;
            ex = -ex;
            ey = -ey;
        }
        /* Inside: e > 0. On the edge: a top edge (ey == 0, ex > 0 in this
         * orientation) or a left one (ey < 0). */
        if (e < 0) return 0;
        if (e == 0 && !((ey == 0 && ex > 0) || ey < 0)) return 0;
    }
    return 1;
}

/* An attribute of a triangle as the console steps it: a plane from vertex
 * 0, its slopes in x and y in 20.12 fixed point truncated toward zero;
 * half adds that much to vertex 0's value (0x800: half a unit). */
struct tw_plane {
    int x0, y0, base, gx, gy;
};
static inline struct tw_plane tw_plane_of(const int *vx, const int *vy, const int *val, int half)
{
    struct tw_plane p;
    const int x1 = vx[1] - vx[0], y1 = vy[1] - vy[0], x2 = vx[2] - vx[0], y2 = vy[2] - vy[0];
    const int den = x1 * y2 - x2 * y1, a = val[1] - val[0], b = val[2] - val[0];
    p.x0 = vx[0];
    p.y0 = vy[0];
    p.base = val[0] * 4096 + half;
    p.gx = den ? (a * y2 - b * y1) * 4096 / den : 0;
    p.gy = den ? (b * x1 - a * x2) * 4096 / den : 0;
    return p;
}
/* The plane's whole value at pixel (x, y). */
static inline int tw_plane_at(const struct tw_plane *p, int x, int y)
{
    return (p->base + p->gx * (x - p->x0) + p->gy * (y - p->y0)) >> 12;
}

#endif
