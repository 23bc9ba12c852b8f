/* A display-list builder as games write one: project a vertex with RTPS,
 * read SXY2 with MFC2, move it through registers and store it into a
 * primitive in main RAM (SW), into scratchpad and straight from the GTE
 * (SWC2), then copy the RAM word elsewhere with LW/SW. The host side asks
 * the precision tracker for each of the fixed slots afterwards. */
#include "tw_gte.h"
#include "tw_guest.h"

/* Fixed slots the host reads: the primitive's vertex word, its copy, the
 * SWC2 slot, and the scratchpad slot. */
#define SLOT_PRIM 0x80180008u
#define SLOT_COPY 0x80180020u
#define SLOT_SWC2 0x80180030u
#define SLOT_SCRATCH 0x1F800100u

int main(void)
{
    GTE_ENABLE();
    GTE_PLAIN_VIEW(0x1000);

    /* x = 16 at depth 2400 lands about 27.3 pixels right: between pixels. */
    MTC2(0, 0x00000010u);
    MTC2(1, 2400u);
    GTE_RUN(RTPS);
    uint32_t sxy = MFC2(14);
    check_eq("SXY2 integer x", sxy & 0xFFFF, 27);

    volatile uint32_t *prim = (volatile uint32_t *)SLOT_PRIM;
    *prim = sxy;
    *(volatile uint32_t *)SLOT_SCRATCH = sxy;
    SWC2(14, (uint32_t *)SLOT_SWC2);
    uint32_t again = *prim;
    *(volatile uint32_t *)SLOT_COPY = again;
    check_eq("copied word", *(volatile uint32_t *)SLOT_COPY, sxy);
    guest_done();
}
