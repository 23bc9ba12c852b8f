/* A PAL display that is wider and taller than the usual picture: in the
 * 640-pixel mode the horizontal range GP1(06h) spans 704 pixels (2816 video
 * clocks, as programs set it for wide televisions) and starts 37 pixels
 * left of the usual first clock; the vertical range GP1(07h) spans 296
 * lines, from scanline 16 to 312. VRAM holds a 704 x 296 picture whose
 * edges are marked, so a view of the whole range shows every marker:
 *  - columns 0..15 red, 688..703 green (the left and right edges);
 *  - lines 0..15 blue, 288..295 white (the top and bottom edges);
 *  - a grey field between them, black outside the picture.
 * The program prints the ranges it set and then leaves the display as it is. */
#include "tw_guest.h"

#define GP0 (*(volatile uint32_t *)0xBF801810u)
#define GP1 (*(volatile uint32_t *)0xBF801814u)

#define PIC_W 704
#define PIC_H 296

static uint32_t xy(int x, int y) { return ((uint32_t)y & 0x1FF) << 16 | ((uint32_t)x & 0x3FF); }

/* Quick fill: x and the width in 16-pixel steps. */
static void fill(int x, int y, int w, int h, uint32_t bgr)
{
    GP0 = 0x02000000u | bgr;
    GP0 = xy(x, y);
    GP0 = (uint32_t)h << 16 | (uint32_t)w;
}

int main(void)
{
    /* 37 pixels (4 clocks each) before the usual first clock 0x260. */
    const uint32_t x1 = 0x260 - 37 * 4, x2 = x1 + PIC_W * 4;
    const uint32_t y1 = 0x10, y2 = y1 + PIC_H;

    GP1 = 0x00000000u;                 /* reset: display off */
    GP1 = 0x08000000u | 3u | 1u << 3;  /* 640 pixels, PAL, 15-bit */
    GP1 = 0x05000000u;                 /* display start (0, 0) */
    GP1 = 0x06000000u | x1 | x2 << 12;
    GP1 = 0x07000000u | y1 | y2 << 10;

    fill(0, 0, 512, 256, 0x000000u); /* VRAM black */
    fill(512, 0, 512, 256, 0x000000u);
    fill(0, 256, 512, 256, 0x000000u);
    fill(512, 256, 512, 256, 0x000000u);
    fill(0, 0, PIC_W, PIC_H, 0x606060u);
    fill(0, 0, 16, PIC_H, 0x0000FFu);          /* left: red */
    fill(PIC_W - 16, 0, 16, PIC_H, 0x00FF00u); /* right: green */
    fill(16, 0, PIC_W - 32, 16, 0xFF0000u);    /* top: blue */
    fill(16, PIC_H - 8, PIC_W - 32, 8, 0xFFFFFFu); /* bottom: white */
    GP1 = 0x03000000u; /* display on */

    printf("wideview: GP1(06h) %x..%x, GP1(07h) %x..%x, picture %d x %d\n", (unsigned)x1, (unsigned)x2,
           (unsigned)y1, (unsigned)y2, PIC_W, PIC_H);
    guest_done();
}
