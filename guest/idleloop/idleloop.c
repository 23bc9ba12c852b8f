/* Idle waiting for speed measurements. A VBlank handler (kernel C0h
 * function 02h) counts interrupts; the first 60 are waited for by polling
 * the count in RAM with a countdown (as a frame-paced game does), after
 * that the program sits in a branch to itself with a no-op in its delay
 * slot and only the handler runs. One TTY line per phase. */
#include "tw_guest.h"
#include "tw_io.h"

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

int main(void)
{
    vblank_element.func1 = (uint32_t)on_vblank;
    tw_kernel_c0(0x02, 0, (uint32_t)&vblank_element);
    tw_write32(I_STAT, ~1u);
    tw_write32(I_MASK, 1);
    __asm__ volatile("li $4, 2\n\tsyscall\n\tnop" ::: "$2", "$4", "memory"); /* ExitCriticalSection */
    printf("idleloop: polling\n");
    uint32_t timeouts = 0;
    for (int frame = 0; frame < 60; frame++) {
        uint32_t start = vblank_count;
        uint32_t i;
        for (i = 0; i < 2000000u; i++)
            if (vblank_count != start) break;
        if (i == 2000000u) timeouts++;
    }
    printf("idleloop: %u frames waited, %u time-outs; branch to itself\n", (unsigned)vblank_count, (unsigned)timeouts);
    __asm__ volatile(".set noreorder\n1:\tb 1b\n\tnop\n\t.set reorder");
    return 0;
}
