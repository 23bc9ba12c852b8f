/* Waits timed with the root counters, compiled without optimisation as SDK
 * code polls them: each frame the program waits for counter 1 (counting
 * horizontal blanks) to move on by 100 lines after the VBlank, then waits
 * out eight delays of 2000 ticks on counter 2 (system clock / 8, about
 * 16000 cycles each), then for the next VBlank. The counters run free (no
 * target, no interrupt), so every wait subtracts its start, modulo 16 bits.
 * Every 32 frames the TTY shows the polls each wait took and the reached
 * flags seen in the modes (guest time made visible). */
#include "menu.h"

#define RCNT_COUNT(n) (*(unsigned short *)(0x1F801100 + 16 * (n)))
#define RCNT_MODE(n) (*(unsigned short *)(0x1F801104 + 16 * (n)))

static unsigned polls1, polls2, wraps2, timeouts;

/* Polls counter n until it has moved on by ticks; 0 on a time-out. */
static int wait_ticks(int n, unsigned ticks, unsigned *polls)
{
    unsigned start = RCNT_COUNT(n);
    int i;
    for (i = 0; i < 100000; i++)
        if (((RCNT_COUNT(n) - start) & 0xFFFF) >= ticks) break;
    *polls += i;
    if (i == 100000) timeouts++;
    return i < 100000;
}

int main(void)
{
    unsigned frame;
    int k;
    RCNT_MODE(1) = 0x0100; /* horizontal blank clock, free running */
    RCNT_MODE(2) = 0x0200; /* system clock / 8, free running */
    display_init();
    vsync_init();
    printf("rcntpoll: counters\n");
    for (frame = 1;; frame++) {
        wait_ticks(1, 100, &polls1);
        for (k = 0; k < 8; k++)
            wait_ticks(2, 2000, &polls2);
        if (RCNT_MODE(2) & 0x1000) wraps2++;
        if ((frame & 31) == 1)
            printf("rcntpoll: frame %u: %u counter 1 polls, %u counter 2 polls, %u wraps, %u time-outs\n", frame,
                   polls1, polls2, wraps2, timeouts);
        vsync();
    }
    return 0;
}
