/* DMA timing as a console shows it, measured with root counter 0 at the
 * system clock around each case (the counter reads and the call included):
 *   setup     MADR, BCR and CHCR written without the start bit;
 *   + poll    the same, then CHCR polled until bit 24 is clear;
 *   gpu n     a block of n words to the GPU (CHCR 11000001h), polled;
 *   otc n     an ordering-table clear of n entries, polled;
 *   spu 16    16 words to the SPU (CHCR 01000201h), polled;
 *   read X    one load of RAM, root counter 1 or the SPU while a 10-word
 *             GPU block runs (the load waits for the transfer);
 *   stores n  n RAM stores back to back, or each after other instructions.
 * Each figure is checked against the range the console gives. */
#include "dmatime.h"

#define SPU_RAM_ADDR 0x1000u /* bytes */

static uint32_t words[512];
static volatile uint32_t sink[16];
static uint32_t ot[512];

/* The stores (stores.S). */
void dt_stores_b2b(uint32_t n);
void dt_stores_apart(uint32_t n);

static void setup_only(uint32_t madr)
{
    tw_write32(DMA_MADR(2), madr);
    tw_write32(DMA_BCR(2), 0);
    tw_write32(DMA_CHCR(2), 2);
}

static void setup_poll(uint32_t madr)
{
    tw_write32(DMA_MADR(2), madr);
    tw_write32(DMA_BCR(2), 0);
    tw_write32(DMA_CHCR(2), 2);
    while (tw_read32(DMA_CHCR(2)) & CHCR_BUSY) {
    }
}

static void gpu_block(uint32_t n)
{
    tw_write32(DMA_MADR(2), tw_addr(words));
    tw_write32(DMA_BCR(2), n);
    tw_write32(DMA_CHCR(2), 0x11000001u);
    while (tw_read32(DMA_CHCR(2)) & CHCR_BUSY) {
    }
}

static void otc_clear(uint32_t n)
{
    tw_write32(DMA_MADR(6), tw_addr(&ot[n - 1]));
    tw_write32(DMA_BCR(6), n);
    tw_write32(DMA_CHCR(6), 0x11000002u);
    while (tw_read32(DMA_CHCR(6)) & CHCR_BUSY) {
    }
}

static void spu_block(uint32_t n)
{
    tw_write32(DMA_MADR(4), tw_addr(words));
    tw_write32(DMA_BCR(4), 0x00010000u | n);
    tw_write32(DMA_CHCR(4), 0x01000201u);
    while (tw_read32(DMA_CHCR(4)) & CHCR_BUSY) {
    }
}

/* A 10-word GPU block, then one load from addr while it runs. */
static void read_during(uint32_t addr)
{
    tw_write32(DMA_MADR(2), tw_addr(words));
    tw_write32(DMA_BCR(2), 10);
    tw_write32(DMA_CHCR(2), 0x11000001u);
    sink[0] = tw_read32(addr);
}

static void read16_during(uint32_t addr)
{
    tw_write32(DMA_MADR(2), tw_addr(words));
    tw_write32(DMA_BCR(2), 10);
    tw_write32(DMA_CHCR(2), 0x11000001u);
    sink[0] = tw_read16(addr);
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

    t = dt_time(setup_only, tw_addr(words));
    dt_line("SETUP %u", (unsigned)t);
    dt_expect("setup", t, 16, 20);

    t = dt_time(setup_poll, tw_addr(words));
    dt_line("SETUP + POLL %u", (unsigned)t);
    dt_expect("setup and poll", t, 27, 31);

    for (n = 1; n <= 10; ++n) {
        t = dt_time(gpu_block, n);
        dt_line("GPU BLOCK %u WORDS %u", (unsigned)n, (unsigned)t);
        dt_expect("gpu block", t, 33 + n, 36 + n);
    }

    for (i = 0; i < sizeof otc_sizes / sizeof otc_sizes[0]; ++i) {
        n = otc_sizes[i];
        t = dt_time(otc_clear, n);
        dt_line("OTC %u ENTRIES %u", (unsigned)n, (unsigned)t);
        /* 1 + 1/16 cycles an entry after the first */
        dt_expect("otc clear", t, 33 + n + (n - 1) / 16, 37 + n + (n - 1) / 16);
    }
    check_eq("otc: end marker", ot[0], 0x00FFFFFFu);

    spu_dma_mode();
    t = dt_time(spu_block, 16);
    dt_line("SPU 16 WORDS %u", (unsigned)t);
    dt_expect("spu 16 words", t, 150, 178);
    tw_write16(SPU_CNT, 0xC000u);

    t = dt_time(read_during, tw_addr(&words[100]));
    dt_line("RAM READ DURING DMA %u", (unsigned)t);
    dt_expect("ram read during dma", t, 41, 47);
    dt_wait(2, 1000);
    t = dt_time(read_during, 0x1F801110u);
    dt_line("TIMER READ DURING DMA %u", (unsigned)t);
    dt_expect("timer read during dma", t, 40, 46);
    dt_wait(2, 1000);
    t = dt_time(read16_during, SPU_STAT);
    dt_line("SPU READ DURING DMA %u", (unsigned)t);
    dt_expect("spu read during dma", t, 55, 63);
    dt_wait(2, 1000);

    for (n = 4; n <= 9; ++n) {
        uint32_t b = dt_time(dt_stores_b2b, n), a = dt_time(dt_stores_apart, n);
        dt_line("%u STORES %u, APART %u", (unsigned)n, (unsigned)b, (unsigned)a);
    }
    return 0;
}
