/* Waits on SPUSTAT, compiled without optimisation as SDK sound code polls
 * it: each frame the program writes SPUCNT (the SPU on, a transfer mode
 * that alternates between frames) and polls until SPUSTAT mirrors the mode
 * bits, then waits twice for the capture buffers' half flag (bit 11, which
 * flips every 256 samples, about 196608 cycles) to change, then for the
 * next VBlank. The SPU's interrupt stays off. Every 32 frames the TTY shows
 * the polls each wait took (guest time made visible). */
#include "menu.h"

#define SPUCNT (*(unsigned short *)0x1F801DAA)
#define SPUSTAT (*(unsigned short *)0x1F801DAE)

static unsigned polls_mode, polls_half, timeouts;

/* Polls SPUSTAT until (SPUSTAT & mask) == want; 0 on a time-out. */
static int wait_status(unsigned mask, unsigned want, unsigned *polls)
{
    int i;
    for (i = 0; i < 100000; i++)
        if ((SPUSTAT & mask) == want) break;
    *polls += i;
    if (i == 100000) timeouts++;
    return i < 100000;
}

int main(void)
{
    unsigned frame, half;
    int k;
    display_init();
    vsync_init();
    printf("spupoll: status\n");
    for (frame = 1;; frame++) {
        const unsigned cnt = 0xC000u | ((frame & 1) ? 0x20u : 0x10u);
        SPUCNT = cnt;
        wait_status(0x3F, cnt & 0x3F, &polls_mode);
        for (k = 0; k < 2; k++) {
            half = SPUSTAT & 0x800;
            wait_status(0x800, half ^ 0x800, &polls_half);
        }
        if ((frame & 31) == 1)
            printf("spupoll: frame %u: %u mode polls, %u half flag polls, %u time-outs\n", frame, polls_mode,
                   polls_half, timeouts);
        vsync();
    }
    return 0;
}
