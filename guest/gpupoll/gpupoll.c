/* A menu drawn the way some homebrew does it, compiled without
 * optimisation: before every word written to GP0 the program polls GPUSTAT
 * bit 26 (ready for a command word) with a counter on the stack, up to 10000
 * polls. While the GPU draws the previous primitive the bit is clear, so
 * the polls wait out each primitive's drawing time. Each frame: a backdrop,
 * 48 shaded triangles and 8 menu boxes; a VBlank handler counts frames.
 * Every 32 frames the TTY shows the polls taken (guest time made visible). */
#include "menu.h"

static unsigned polls, timeouts;

static void gp0(unsigned w)
{
    int i;
    for (i = 0; i < 10000; i++)
        if (GPU_STAT & 0x04000000) break;
    polls += i;
    if (i == 10000) timeouts++;
    GPU_DATA = w;
}

static void fill(unsigned color, unsigned x, unsigned y, unsigned w, unsigned h)
{
    gp0(0x02000000u | color);
    gp0((y << 16) | x);
    gp0((h << 16) | w);
}

static void triangle(unsigned frame, int k)
{
    unsigned x = (unsigned)(k & 7) * 40, y = (unsigned)(k >> 3) * 40;
    unsigned c = (frame * 4 + (unsigned)k * 20) & 0xFF;
    gp0(0x30000000u | c);
    gp0((y << 16) | x);
    gp0(0x00FF00u | (c << 16));
    gp0((y << 16) | (x + 38));
    gp0(0xFF0000u | c);
    gp0(((y + 38) << 16) | (x + 19));
}

int main(void)
{
    unsigned frame;
    int k, item;
    display_init();
    gp0(0xE1000400u);            /* draw to the display area allowed */
    gp0(0xE3000000u);            /* drawing area 0,0 .. */
    gp0(0xE4000000u | (239u << 10) | 319u);
    gp0(0xE5000000u);
    vsync_init();
    printf("gpupoll: menu\n");
    for (frame = 1;; frame++) {
        fill(0x200000u, 0, 0, 320, 240);
        for (k = 0; k < 48; k++)
            triangle(frame, k);
        item = (int)(frame >> 4) & 7;
        for (k = 0; k < 8; k++)
            fill(k == item ? 0x00C0FFu : 0x404040u, 240, 8 + 28 * k, 72, 22);
        if ((frame & 31) == 1)
            printf("gpupoll: frame %u: %u GPUSTAT polls, %u time-outs\n", frame, polls, timeouts);
        vsync();
    }
    return 0;
}
