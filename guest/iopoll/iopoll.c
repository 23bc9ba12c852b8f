/* Waits on status registers the way games do, interrupts masked: each wait
 * polls one register in a tight loop until a bit changes, with a time-out
 * that reports a failure instead of hanging.
 *   istat:  I_STAT bit 0 (VBlank), acknowledged after each frame;
 *   gpustat: GPUSTAT bit 31, which flips at each VBlank;
 *   cdrom:  the drive's interrupt flag register after GetStat until the
 *           answer comes, then the answer taken through I_STAT;
 *   cdstat: the idle drive's status byte read along with I_STAT until a
 *           VBlank, the status the same at every read.
 * The polls each wait took are summed per phase; a frame is 564480 cycles,
 * so a phase of 30 frames polls some hundred thousand times. */
#include "tw_cdrom.h"
#include "tw_guest.h"
#include "tw_io.h"

#define GPUSTAT 0x1F801814u
#define POLLS 2000000u
#define FRAMES 30

static unsigned polls_istat, polls_gpustat, polls_cd, polls_cdstat;

/* Polls I_STAT until VBlank; 0 on a time-out. */
static int wait_vblank(void)
{
    unsigned i;
    for (i = 0; i < POLLS; ++i)
        if (tw_read32(I_STAT) & 1u) break;
    polls_istat += i;
    return i < POLLS;
}

int main(void)
{
    unsigned f, late = 0, unflipped = 0, unanswered = 0, no_irq = 0, changed = 0;
    tw_write32(I_MASK, 0);
    tw_write32(I_STAT, ~1u);

    /* A VBlank a frame, polled in I_STAT. */
    wait_vblank();
    tw_write32(I_STAT, ~1u);
    for (f = 0; f < FRAMES; ++f) {
        if (!wait_vblank()) ++late;
        tw_write32(I_STAT, ~1u);
    }
    check_eq("istat: VBlank waits that timed out", late, 0);
    check("istat: a frame takes many polls", polls_istat > 1000u * FRAMES);

    /* GPUSTAT bit 31 flips with each VBlank. */
    for (f = 0; f < FRAMES; ++f) {
        uint32_t was = tw_read32(GPUSTAT) & 0x80000000u, i;
        for (i = 0; i < POLLS; ++i)
            if ((tw_read32(GPUSTAT) & 0x80000000u) != was) break;
        polls_gpustat += i;
        if (i == POLLS) ++unflipped;
        if (!(tw_read32(I_STAT) & 1u)) ++late;
        tw_write32(I_STAT, ~1u);
    }
    check_eq("gpustat: field waits that timed out", unflipped, 0);
    check_eq("gpustat: VBlank raised with each flip", late, 0);

    /* GetStat; the drive's interrupt flags until the answer, then the answer. */
    cd_poll_setup();
    for (f = 0; f < FRAMES; ++f) {
        unsigned i;
        cd_command(0x01, 0, 0);
        CD_INDEX = 1;
        for (i = 0; i < POLLS; ++i)
            if (CD_REG3 & 7) break;
        polls_cd += i;
        if (i == POLLS) ++unanswered;
        if (cd_wait_irq() != 3) ++no_irq;
    }
    check_eq("cdrom: GetStat responses that timed out", unanswered, 0);
    check_eq("cdrom: GetStat answers that were not INT3", no_irq, 0);

    /* The idle drive's status byte (index 0) beside each VBlank wait. */
    CD_INDEX = 0;
    tw_write32(I_STAT, ~1u);
    late = 0;
    for (f = 0; f < FRAMES; ++f) {
        const uint8_t first = CD_INDEX;
        uint8_t seen_or = 0, seen_and = 0xFF;
        unsigned i;
        for (i = 0; i < POLLS; ++i) {
            const uint8_t s = CD_INDEX;
            seen_or |= s;
            seen_and &= s;
            if (tw_read32(I_STAT) & 1u) break;
        }
        polls_cdstat += i;
        if (i == POLLS) ++late;
        if (seen_or != first || seen_and != first) ++changed;
        tw_write32(I_STAT, ~1u);
    }
    check_eq("cdstat: VBlank waits that timed out", late, 0);
    check_eq("cdstat: frames whose status reads differed", changed, 0);
    check("cdstat: a frame takes many polls", polls_cdstat > 1000u * FRAMES);

    printf("iopoll: %u I_STAT, %u GPUSTAT, %u CD-ROM interrupt flag, %u CD-ROM status polls\n", polls_istat,
           polls_gpustat, polls_cd, polls_cdstat);
    return 0;
}
