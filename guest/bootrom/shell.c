/* The shell: the intro the ROM plays before it boots a disc. Like the
 * console's own shell it runs from RAM at 0x80030000 (rom.ld links section
 * .shell there and stores it in the ROM; boot_shell_enter copies it), where
 * the runtime's boot skip recognises its entry and returns at once with
 * v0 = 0 instead.
 *
 * The intro is a splash screen shown from the first VBlank until the disc's
 * program starts (the drive spins up meanwhile); boot_shell_leave then
 * clears it and resets the GPU, so the program finds VRAM and the GPU as a
 * boot without the intro leaves them. It prints nothing.
 *
 * Code in .shell runs in KSEG0 and so cannot call the ROM's functions (a
 * JAL keeps the upper address bits): it uses only inline helpers. */
#include "bootrom.h"
#include "tw_guest.h"

#define SHELL __attribute__((section(".shell"), noinline, used))

#define GP0 0x1F801810u
#define GP1 0x1F801814u
#define I_STAT 0x1F801070u

/* The splash lives in the lower half of VRAM's second display page. */
#define SPLASH_Y 256u

static inline void fill(uint32_t rgb, uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
    tw_write32(GP0, 0x02000000u | rgb);
    tw_write32(GP0, (y << 16) | x);
    tw_write32(GP0, (h << 16) | w);
}

/* Returns 1: the splash is up and boot_shell_leave must take it down. */
SHELL int boot_shell(void)
{
    tw_write32(GP1, 0x00000000u); /* reset */
    tw_write32(GP1, 0x08000001u); /* 320 x 240, NTSC, 15-bit */
    tw_write32(GP1, 0x05000000u | (SPLASH_Y << 10));
    tw_write32(GP1, 0x06000000u | 0x260 | (0xC60 << 12));
    tw_write32(GP1, 0x07000000u | 0x10 | (0x100 << 10));
    fill(0x301808, 0, SPLASH_Y, 320, 240); /* deep blue */
    /* A wheel of eight amber spokes around a hub. */
    static const uint8_t spokes[8][2] = {{152, 72}, {192, 88}, {208, 112}, {192, 136},
                                         {152, 152}, {112, 136}, {96, 112}, {112, 88}};
    for (int i = 0; i < 8; i++) fill(0x1090E0, spokes[i][0], SPLASH_Y + spokes[i][1], 16, 16);
    fill(0x40C0F0, 144, SPLASH_Y + 104, 32, 32);
    tw_write32(GP1, 0x03000000u); /* display on */
    /* Hold until the next VBlank has shown it (bounded, should none come). */
    tw_write32(I_STAT, ~1u);
    for (uint32_t n = 0; n < 2000000u && !(tw_read32(I_STAT) & 1u); n++) {
    }
    return 1;
}

extern char __shell_load[], __shell_start[], __shell_end[];

int boot_shell_enter(void)
{
    memcpy(__shell_start, __shell_load, (size_t)(__shell_end - __shell_start));
    int (*volatile shell)(void) = boot_shell;
    return shell();
}

void boot_shell_leave(void)
{
    fill(0, 0, SPLASH_Y, 320, 240);
    tw_write32(GP1, 0x00000000u);
}
