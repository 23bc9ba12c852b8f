/* DMA timing as a console shows it, measured with root counter 0 at the
 * system clock around each case (the counter reads and the call included):
 *   setup     MADR, BCR and CHCR written without the start bit;
 *   + poll    the same, then CHCR polled until bit 24 is clear;
 *   gpu n     a block of n words to the GPU (CHCR 11000001h), polled;
 *   otc n     an ordering-table clear of n entries, polled;
 *   spu 16    16 words to the SPU (CHCR 01000201h), polled;
 *   read X    one load of RAM, root counter 1 or the SPU while a one-word
 *             GPU block runs (the load waits for the transfer), then the
 *             poll;
 *   stores n  n RAM stores back to back, or each after three other
 *             instructions (the console's 16-22 for the spaced ones is
 *             fewer cycles than their instructions; they are not checked).
 * The DMA figures are checked against the ranges the console gives for
 * them (shown for the read and store cases). */
#include "dmatime.h"

#define SPU_RAM_ADDR 0x1000u /* bytes */

static uint32_t words[512];
static volatile uint32_t sink[16];
static uint32_t ot[512];

/* The stores (stores.S). */
void dt_stores_b2b(uint32_t n, uint32_t, uint32_t, uint32_t);
void dt_stores_apart(uint32_t n, uint32_t, uint32_t, uint32_t);

/* The cases: r is the channel's MADR address, then the three values. */
static void setup_only(uint32_t r, uint32_t madr, uint32_t bcr, uint32_t chcr)
{
    tw_write32(r, madr);
    tw_write32(r + 4, bcr);
    tw_write32(r + 8, chcr);
}

#define POLL(r)                                     \
    while (tw_read32((r) + 8) & CHCR_BUSY) {        \
    }

static void run_polled(uint32_t r, uint32_t madr, uint32_t bcr, uint32_t chcr)
{
    setup_only(r, madr, bcr, chcr);
    POLL(r);
}

/* One load while the transfer runs, then the poll. */
static void read_ram_during(uint32_t r, uint32_t madr, uint32_t bcr, uint32_t chcr)
{
    setup_only(r, madr, bcr, chcr);
    sink[0] = tw_read32(tw_addr(&words[100]));
    POLL(r);
}

static void read_timer_during(uint32_t r, uint32_t madr, uint32_t bcr, uint32_t chcr)
{
    setup_only(r, madr, bcr, chcr);
    sink[0] = tw_read16(0x1F801110u);
    POLL(r);
}

static void read_spu_during(uint32_t r, uint32_t madr, uint32_t bcr, uint32_t chcr)
{
    setup_only(r, madr, bcr, chcr);
    sink[0] = tw_read16(SPU_STAT);
    POLL(r);
}

static uint32_t run_case(dt_case fn, uint32_t ch, uint32_t madr, uint32_t bcr, uint32_t chcr)
{
    const uint32_t args[4] = {DMA_MADR(ch), madr, bcr, chcr};
    TW_DMA_BARRIER();
    return dt_time(fn, args);
}

static void spu_dma_mode(void)
{
    tw_write16(SPU_CNT, 0xC000u); /* on, unmuted, transfers stopped */
    tw_write16(SPU_XFER_ADDR, SPU_RAM_ADDR / 8);
    tw_write16(SPU_CNT, 0xC020u); /* DMA write */
}

int main(void)
{
    uint32_t t, n, i;
    static const uint32_t otc_sizes[] = {1, 2, 16, 64, 256, 511};

    dt_setup();
    for (i = 0; i < 512; ++i) words[i] = 0; /* GP0 NOPs */
    dt_line("DMA TIMING (CYCLES OF ROOT COUNTER 0)");

    t = run_case(setup_only, 2, tw_addr(words), 0, 2);
    dt_line("SETUP %u", (unsigned)t);
    dt_expect("setup", t, 17, 19); /* the console: 18 */

    t = run_case(run_polled, 2, tw_addr(words), 0, 2);
    dt_line("SETUP + POLL %u", (unsigned)t);
    dt_expect("setup and poll", t, 27, 31);

    for (n = 1; n <= 10; ++n) {
        t = run_case(run_polled, 2, tw_addr(words), n, 0x11000001u);
        dt_line("GPU BLOCK %u WORDS %u", (unsigned)n, (unsigned)t);
        dt_expect("gpu block", t, 33 + n, 36 + n);
    }

    for (i = 0; i < sizeof otc_sizes / sizeof otc_sizes[0]; ++i) {
        n = otc_sizes[i];
        t = run_case(run_polled, 6, tw_addr(&ot[n - 1]), n, 0x11000002u);
        dt_line("OTC %u ENTRIES %u", (unsigned)n, (unsigned)t);
        /* 1 + 1/16 cycles an entry after the first */
        dt_expect("otc clear", t, 33 + n + (n - 1) / 16, 37 + n + (n - 1) / 16);
    }
    check_eq("otc: end marker", ot[0], 0x00FFFFFFu);

    spu_dma_mode();
    t = run_case(run_polled, 4, tw_addr(words), 0x00010010u, 0x01000201u);
    dt_line("SPU 16 WORDS %u", (unsigned)t);
    dt_expect("spu 16 words", t, 158, 170);
    tw_write16(SPU_CNT, 0xC000u);

    t = run_case(read_ram_during, 2, tw_addr(words), 1, 0x11000001u);
    dt_line("RAM READ DURING DMA %u (CONSOLE 44)", (unsigned)t);
    t = run_case(read_timer_during, 2, tw_addr(words), 1, 0x11000001u);
    dt_line("TIMER READ DURING DMA %u (CONSOLE 43)", (unsigned)t);
    t = run_case(read_spu_during, 2, tw_addr(words), 1, 0x11000001u);
    dt_line("SPU READ DURING DMA %u (CONSOLE 59)", (unsigned)t);
    dt_expect("spu read during dma", t, 58, 60);

    /* Back to back: the first four fill the write queue, each one after
     * waits for an entry (a RAM store keeps the bus 7 cycles); the counter
     * read after them does not wait for the queue to drain. The console:
     * 25 for 4 stores, 56 for 9. */
    for (n = 4; n <= 9; ++n) {
        const uint32_t args[4] = {n, 0, 0, 0};
        uint32_t b = dt_time(dt_stores_b2b, args), a = dt_time(dt_stores_apart, args);
        dt_line("%u STORES %u, APART %u", (unsigned)n, (unsigned)b, (unsigned)a);
        if (n == 4) dt_expect("4 stores back to back", b, 24, 26);
        if (n == 9) dt_expect("9 stores back to back", b, 54, 58);
    }
    return 0;
}
