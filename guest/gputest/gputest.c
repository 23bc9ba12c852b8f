/* The GPU ports as a game drives them: GP1 display control, GP0 drawing
 * commands and VRAM transfers written to 0x1F801810/0x1F801814, GPUSTAT and
 * GPUREAD read back. Expected values follow the console's documented rules
 * (status bit layout, fill and copy rectangles, half-open triangle coverage,
 * the blend equations, CLUT look-ups). */
#include "tw_guest.h"

#define GP0 (*(volatile uint32_t *)0xBF801810u)
#define GP1 (*(volatile uint32_t *)0xBF801814u)
#define GPUREAD (*(volatile uint32_t *)0xBF801810u)
#define GPUSTAT (*(volatile uint32_t *)0xBF801814u)

static uint32_t xy(int x, int y) { return ((uint32_t)y & 0x7FF) << 16 | ((uint32_t)x & 0x7FF); }

/* Reads w x h pixels (w * h even) through GPUREAD into out. */
static void read_rect(int x, int y, int w, int h, uint16_t *out)
{
    int i;
    GP0 = 0xC0000000u;
    GP0 = xy(x, y);
    GP0 = (uint32_t)h << 16 | (uint32_t)w;
    for (i = 0; i < (w * h + 1) / 2; ++i) {
        uint32_t v = GPUREAD;
        out[2 * i] = (uint16_t)v;
        if (2 * i + 1 < w * h) out[2 * i + 1] = (uint16_t)(v >> 16);
    }
}

static uint16_t pixel(int x, int y)
{
    uint16_t p[2];
    read_rect(x, y, 1, 1, p);
    return p[0];
}

int main(void)
{
    uint16_t px[8];
    int i;

    GP1 = 0x00000000u; /* reset */
    check_eq("status after reset", GPUSTAT & 0x7FFFFFFFu, 0x14802000u); /* bit 13: not interlaced */
    GP1 = 0x10000007u;
    check_eq("GPU version", GPUREAD, 2);

    /* Whole VRAM as the draw area, no offset. */
    GP0 = 0xE3000000u;
    GP0 = 0xE4000000u | 1023u | (511u << 10);
    GP0 = 0xE5000000u;
    GP1 = 0x10000004u;
    check_eq("draw area bottom-right", GPUREAD, 1023u | (511u << 10));

    /* Fill: x rounds down to 16, width up to 16. */
    GP0 = 0x020000F8u;
    GP0 = xy(0x13, 0);
    GP0 = (4u << 16) | 0x11u;
    read_rect(14, 0, 4, 1, px);
    check_eq("fill left of x 16", px[1], 0);
    check_eq("fill starts at x 16", px[2], 0x001F);
    check_eq("fill width rounded to 32", pixel(47, 3), 0x001F);
    check_eq("fill ends before x 48", pixel(48, 3), 0);

    /* CPU-to-VRAM of 3 x 1: two words, the last high half ignored. */
    GP0 = 0xA0000000u;
    GP0 = xy(100, 10);
    GP0 = (1u << 16) | 3u;
    GP0 = 0x22221111u;
    GP0 = 0x44443333u;
    read_rect(100, 10, 4, 1, px);
    check_eq("upload pixel 0", px[0], 0x1111);
    check_eq("upload pixel 2", px[2], 0x3333);
    check_eq("upload pixel 3 untouched", px[3], 0);
    check("ready for VRAM data only while a read is pending", !(GPUSTAT & (1u << 27)));

    /* VRAM-to-VRAM copy. */
    GP0 = 0x80000000u;
    GP0 = xy(100, 10);
    GP0 = xy(200, 20);
    GP0 = (1u << 16) | 3u;
    check_eq("copied pixel", pixel(202, 20), 0x3333);

    /* Flat triangle (0,0) (4,0) (0,4) at (300, 100): rows of 4, 3, 2, 1. */
    GP0 = 0x2000F800u;
    GP0 = xy(300, 100);
    GP0 = xy(304, 100);
    GP0 = xy(300, 104);
    for (i = 0; i < 4; ++i) {
        read_rect(300, 100 + i, 6, 1, px);
        check_eq("triangle row width", (px[0] != 0) + (px[1] != 0) + (px[2] != 0) + (px[3] != 0) +
                                           (px[4] != 0) + (px[5] != 0),
                 (uint32_t)(4 - i));
        check_eq("triangle starts at its left vertex", px[0], 0x03E0);
    }

    /* Additive semi-transparency (mode 1) over the red fill. */
    GP0 = 0xE1000020u;
    GP0 = 0x62000000u | (8u << 16); /* blue 1 */
    GP0 = xy(16, 0);
    GP0 = (1u << 16) | 2u;
    check_eq("blend mode 1", pixel(16, 0), 0x001F | (1u << 10));

    /* Raw-textured 4-bit sprite through a CLUT at (0, 500). */
    GP0 = 0xA0000000u; /* CLUT: entry 1 = 0x7C00, entry 2 = 0x0421 */
    GP0 = xy(0, 500);
    GP0 = (1u << 16) | 4u;
    GP0 = 0x7C000000u;
    GP0 = 0x00000421u;
    GP0 = 0xA0000000u; /* texels 1, 2, 0, 1 at page (512, 0) */
    GP0 = xy(512, 0);
    GP0 = (1u << 16) | 1u;
    GP0 = 0x00001021u;
    GP0 = 0xE1000008u;
    GP0 = 0x65000000u;
    GP0 = xy(400, 50);
    GP0 = (500u << 6) << 16;
    GP0 = (1u << 16) | 4u;
    read_rect(400, 50, 4, 1, px);
    check_eq("texel 1", px[0], 0x7C00);
    check_eq("texel 2", px[1], 0x0421);
    check_eq("texel 0 is transparent", px[2], 0);
    check_eq("texel 1 again", px[3], 0x7C00);

    /* Interrupt request and acknowledge. */
    GP0 = 0x1F000000u;
    check("GP0(1Fh) sets the interrupt flag", (GPUSTAT >> 24) & 1);
    GP1 = 0x02000000u;
    check("GP1(02h) clears it", !((GPUSTAT >> 24) & 1));

    /* Display mode bits. */
    GP1 = 0x08000009u; /* 320 pixels, PAL */
    check_eq("display mode in status", (GPUSTAT >> 16) & 0x7F, (1u << 1) | (1u << 4));
    GP1 = 0x03000000u;
    check("display enabled", !((GPUSTAT >> 23) & 1));

    /* Drawing takes time: until the engine is done with a fill of the lower
     * half of VRAM, GPUSTAT bits 26 and 28 read 0, and so does bit 25, the
     * DMA request towards the GPU; an eighth of that is done sooner. */
    {
        const uint32_t ready = (1u << 25) | (1u << 26) | (1u << 28);
        uint32_t polls_half = 0, polls_part = 0;
        GP1 = 0x04000002u; /* DMA direction: CPU to GP0 */
        check_eq("idle before the fill", GPUSTAT & ready, ready);
        GP0 = 0x02000000u;
        GP0 = xy(0, 256);
        GP0 = (256u << 16) | 1023u;
        check_eq("busy with the fill", GPUSTAT & ready, 0);
        while (!(GPUSTAT & (1u << 26)) && polls_half < 1000000u) polls_half++;
        check("the fill ends", polls_half < 1000000u);
        check_eq("ready again", GPUSTAT & ready, ready);
        GP0 = 0x02000000u;
        GP0 = xy(0, 256);
        GP0 = (32u << 16) | 1023u;
        while (!(GPUSTAT & (1u << 26)) && polls_part < 1000000u) polls_part++;
        check("a fill of an eighth ends sooner", polls_part > 0 && polls_part < polls_half / 4);
        GP1 = 0x04000003u; /* VRAM to CPU: bit 25 follows bit 27 */
        check("no read pending, no request", !(GPUSTAT & (1u << 25)));
        GP1 = 0x04000000u;
    }

    guest_done();
}
