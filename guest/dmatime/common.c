/* The DMA timing programs' shared parts: stopwatch, text on screen. */
#include <stdarg.h>

#include "dmatime.h"


static unsigned text_row;


static void gp0(uint32_t w)
{
    while (!(tw_read32(GPUSTAT) & (1u << 26))) {
    }
    tw_write32(GP0, w);
}

void dt_setup(void)
{
    tw_write32(I_MASK, 0);
    tw_write16(T0_MODE, 0); /* system clock, free-running to 0xFFFF */
    tw_write32(GP1, 0x00000000u);
    tw_write32(GP1, 0x08000001u); /* 320 x 240 */
    tw_write32(GP1, 0x05000000u);
    tw_write32(GP1, 0x03000000u); /* display on */
    tw_write32(GP1, 0x04000001u); /* DMA direction: FIFO */
    gp0(0xE1000400u);             /* drawing to the display area allowed */
    gp0(0xE3000000u);             /* drawing area (0,0) - (319,239) */
    gp0(0xE4000000u | (239u << 10) | 319u);
    gp0(0xE5000000u);
    gp0(0x02000000u); /* clear the screen */
    gp0(0);
    gp0((240u << 16) | 320u);
    tw_write32(DPCR, tw_read32(DPCR) | DPCR_ENABLE(2) | DPCR_ENABLE(4) | DPCR_ENABLE(6));
    text_row = 0;
}

/* A glyph's lit pixels as 1x1 monochrome rectangles (GP0(68h)). */
static void draw_char(int c, unsigned x, unsigned y)
{
    unsigned row, bit;
    if (c >= 'a' && c <= 'z') c -= 32;
    if (c < 32 || c > 95) return;
    for (row = 0; row < 7; ++row)
        for (bit = 0; bit < 5; ++bit)
            if (tw_font5x7[c - 32][row] & (0x10u >> bit)) {
                gp0(0x68FFFFFFu);
                gp0(((y + row) << 16) | (x + bit));
            }
}

void dt_line(const char *fmt, ...)
{
    char text[96];
    va_list ap;
    unsigned i;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    puts(text);
    for (i = 0; text[i] && i < 49; ++i) draw_char(text[i], 24 + 6 * i, 4 + 8 * (text_row % 29));
    ++text_row;
}

int dt_wait(unsigned n, unsigned polls)
{
    unsigned i;
    for (i = 0; i < polls; ++i)
        if (!(tw_read32(DMA_CHCR(n)) & CHCR_BUSY)) return 1;
    return 0;
}

void dt_expect(const char *name, uint32_t got, uint32_t lo, uint32_t hi)
{
    char text[96];
    snprintf(text, sizeof text, "%s: %u cycles, the console's %u-%u", name, (unsigned)got, (unsigned)lo,
             (unsigned)hi);
    check(text, got >= lo && got <= hi);
}
