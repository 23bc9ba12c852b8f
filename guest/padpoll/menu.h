/* menu.h - what padpoll and gpupoll share: the SDK-style register macros (not
 * volatile, as the SDK declares them), the VBlank count kept by a handler,
 * and the menu's frame loop. Built with -O0, every register access is a load
 * or store of its own. */
#ifndef PADPOLL_MENU_H
#define PADPOLL_MENU_H

#include "tw_guest.h"
#include "tw_io.h"

#define JOY_DATA (*(unsigned char *)0x1F801040)
#define JOY_STAT (*(unsigned short *)0x1F801044)
#define JOY_MODE (*(unsigned short *)0x1F801048)
#define JOY_CTRL (*(unsigned short *)0x1F80104A)
#define JOY_BAUD (*(unsigned short *)0x1F80104E)
#define GPU_DATA (*(unsigned int *)0x1F801810)
#define GPU_STAT (*(unsigned int *)0x1F801814)
#define GPU_CTRL (*(unsigned int *)0x1F801814)

static struct {
    uint32_t next, func2, func1, unused;
} vblank_element;
static volatile uint32_t vblank_count;

static uint32_t on_vblank(void)
{
    if (!(tw_read32(I_STAT) & 1)) return 0;
    tw_write32(I_STAT, ~1u);
    vblank_count++;
    return 0;
}

/* The VBlank handler on, interrupts enabled (only VBlank unmasked). */
static void vsync_init(void)
{
    vblank_element.func1 = (uint32_t)on_vblank;
    tw_kernel_c0(0x02, 0, (uint32_t)&vblank_element);
    tw_write32(I_STAT, ~1u);
    tw_write32(I_MASK, 1);
    __asm__ volatile("li $4, 2\n\tsyscall\n\tnop" ::: "$2", "$4", "memory"); /* ExitCriticalSection */
}

/* Waits for the next VBlank by polling the handler's count. */
static void vsync(void)
{
    uint32_t start = vblank_count;
    while (vblank_count == start) {
    }
}

static void display_init(void)
{
    GPU_CTRL = 0x00000000u; /* reset */
    GPU_CTRL = 0x08000001u; /* 320 x 240, NTSC */
    GPU_CTRL = 0x06000000u | 0x260 | (0xC60 << 12);
    GPU_CTRL = 0x07000000u | 0x10 | (0x100 << 10);
    GPU_CTRL = 0x05000000u;
    GPU_CTRL = 0x03000000u; /* display on */
}

#endif
