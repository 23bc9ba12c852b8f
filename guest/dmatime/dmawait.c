/* Device waits of DMA channels whose start a console always finishes: each
 * case starts the channel, then polls CHCR bit 24 until it clears (with a
 * time-out, so that a wait that never ends shows as a FAIL line), timed
 * with root counter 0:
 *   mdec out  channel 1: CHCR written without the start bit, then a started
 *             one-word block with no decode under way;
 *   otc       channel 6 at 00100000h with one entry, and tables whose
 *             entries run past the end of RAM (the address wraps at 2 MiB);
 *   spu       channel 4, BCR 00010001h, with the trigger bit in sync mode 0
 *             (11000001h) and sync mode 1 (11000201h).
 * The stack lies below the top of RAM, where the wrapping tables land. */
#include "dmatime.h"

#define POLLS 200000u

static uint32_t words[16];
static unsigned ch_of_case;

static void start(unsigned ch, uint32_t madr, uint32_t bcr, uint32_t chcr)
{
    ch_of_case = ch;
    tw_write32(DMA_MADR(ch), madr);
    tw_write32(DMA_BCR(ch), bcr);
    tw_write32(DMA_CHCR(ch), chcr);
}

/* The case's wait, timed from its start. */
static uint32_t t_start;
static int wait_case(const char *name)
{
    const int ok = dt_wait(ch_of_case, POLLS);
    const uint32_t t = (tw_read16(T0_COUNT) - t_start) & 0xFFFFu;
    if (ok)
        dt_line("%s: DONE IN %u CYCLES", name, (unsigned)t);
    else
        dt_line("%s: STILL BUSY", name);
    check(name, ok);
    if (!ok) tw_write32(DMA_CHCR(ch_of_case), 0); /* stop it so the rest can run */
    return ok;
}

static void run(const char *name, unsigned ch, uint32_t madr, uint32_t bcr, uint32_t chcr)
{
    t_start = tw_read16(T0_COUNT);
    start(ch, madr, bcr, chcr);
    wait_case(name);
}

static uint32_t ram(uint32_t phys) { return tw_read32(0x80000000u | phys); }

int main(void)
{
    dt_setup();
    tw_write32(DPCR, tw_read32(DPCR) | DPCR_ENABLE(1));
    dt_line("DMA DEVICE WAITS");

    /* MDEC out with nothing decoded. */
    tw_write32(0x1F801824u, 0x80000000u); /* MDEC reset */
    tw_write32(0x1F801824u, 0x60000000u); /* both requests on */
    start(1, tw_addr(words), 0, 2);
    run("MDEC OUT BLOCK", 1, tw_addr(words), 1, 0x11000000u);
    run("MDEC OUT SYNC 1", 1, tw_addr(words), 0x00010001u, 0x11000200u);
    tw_write32(0x1F801824u, 0x80000000u);

    /* OTC of one entry at 00100000h. */
    tw_write32(0x80100000u, 0x12345678u);
    run("OTC 1 AT 100000", 6, 0x00100000u, 1, 0x11000002u);
    check_eq("otc: end marker at 100000h", ram(0x100000u), 0x00FFFFFFu);
    /* Tables starting past the end of RAM: 00200008h is 000008h. */
    tw_write32(0x80000000u, 0x11111111u);
    run("OTC 3 AT 200008", 6, 0x00200008u, 3, 0x11000002u);
    check_eq("otc: wrapped entry 000008h", ram(0x8u), 0x00200004u);
    check_eq("otc: wrapped entry 000004h", ram(0x4u), 0x00200000u);
    check_eq("otc: wrapped end marker 000000h", ram(0x0u), 0x00FFFFFFu);
    /* One running down through the end of RAM's top mirror: 007FFFFCh
     * lands at 001FFFFCh. */
    run("OTC 4 AT 7FFFFC", 6, 0x007FFFFCu, 4, 0x11000002u);
    check_eq("otc: entry 1FFFFCh", ram(0x1FFFFCu), 0x007FFFF8u);
    check_eq("otc: end marker 1FFFF0h", ram(0x1FFFF0u), 0x00FFFFFFu);

    /* SPU with the trigger bit. */
    tw_write16(SPU_CNT, 0xC000u);
    tw_write16(SPU_XFER_ADDR, 0x1000u / 8);
    tw_write16(SPU_CNT, 0xC020u);
    run("SPU SYNC 0 TRIGGER", 4, tw_addr(words), 0x00010001u, 0x11000001u);
    run("SPU SYNC 1 TRIGGER", 4, tw_addr(words), 0x00010001u, 0x11000201u);
    tw_write16(SPU_CNT, 0xC000u);
    return 0;
}
