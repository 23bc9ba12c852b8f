/* Pad start-up as a program does it that leaves the interrupts to the
 * kernel: it calls PAD_init2 (type 20000001h) with the address of a word,
 * enables no interrupt itself, then for every frame waits until the word is
 * non-zero, stores zero to it and draws. The kernel's pad handler runs at
 * each VBlank and writes PAD_dr's value there (FFFFFFFFh: no button held on
 * pad 1, no pad 2). Each wait has a time-out that reports a failure instead
 * of hanging. */
#include "tw_guest.h"
#include "tw_io.h"

int PAD_init2(uint32_t type, uint32_t *dest, uint32_t unused1, uint32_t unused2);
uint32_t PAD_dr(void);

#define GP0 0x1F801810u
#define GP1 0x1F801814u
#define FRAMES 30
/* Polls of the word for one frame and more (a poll costs a few cycles, a
 * frame 564480). */
#define POLLS 2000000u

static volatile uint32_t buttons;

static void draw_frame(unsigned n)
{
    tw_write32(GP0, 0x02000000u | ((n * 8) & 0xFF) << 8 | 0x40u); /* fill: a colour of the frame number */
    tw_write32(GP0, 0);
    tw_write32(GP0, (240u << 16) | 320u);
}

int main(void)
{
    /* The kernel enters a program with interrupts on, as the console's
     * does after ExitCriticalSection. */
    check_eq("SR at entry", TW_MFC0(12) & 0x405u, 0x401u);

    tw_write32(GP1, 0x00000000u); /* reset */
    tw_write32(GP1, 0x08000001u); /* 320 x 240, NTSC */
    tw_write32(GP1, 0x06000000u | 0x260 | (0xC60 << 12));
    tw_write32(GP1, 0x07000000u | 0x10 | (0x100 << 10));
    tw_write32(GP1, 0x05000000u);
    tw_write32(GP1, 0x03000000u); /* display on */

    buttons = 0;
    check_eq("PAD_init2", PAD_init2(0x20000001u, (uint32_t *)&buttons, 0, 0), 2);
    check("PAD_init2 enables the VBlank interrupt", (tw_read32(I_MASK) & 1u) != 0);

    unsigned drawn = 0;
    uint32_t last = 0;
    for (unsigned f = 0; f < FRAMES; f++) {
        unsigned spin = 0;
        while (buttons == 0 && spin < POLLS) spin++;
        if (spin >= POLLS) break;
        last = buttons;
        buttons = 0;
        draw_frame(f);
        drawn++;
    }
    check_eq("frames drawn on the pad handler's word", drawn, FRAMES);
    check_eq("the button word (no button held, no pad 2)", last, 0xFFFFFFFFu);
    check_eq("PAD_dr", PAD_dr(), 0xFFFFFFFFu);
    printf("padstart: %u frames, word %08x\n", drawn, (unsigned)last);
    return 0;
}
