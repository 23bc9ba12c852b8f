/* A channel started while its enable bit in DPCR is clear starts once DPCR
 * enables it: 16 words of sound go to SPU RAM by channel 4 programmed with
 * D4_MADR, D4_BCR and D4_CHCR = 01000201h first and DPCR = 00080000h after,
 * then come back by a DMA read. */
#include "dmatime.h"

#define SPU_ADDR 0x2000u /* bytes */

static uint32_t samples[16];
static uint32_t back[16];

static void spu_cnt(uint16_t v)
{
    unsigned i;
    tw_write16(SPU_CNT, v);
    for (i = 0; i < 1000 && (tw_read16(SPU_STAT) & 0x3Fu) != (v & 0x3Fu); ++i) {
    }
}

int main(void)
{
    unsigned i;
    int ok;
    dt_setup();
    dt_line("DMA STARTED BEFORE DPCR ENABLES IT");
    for (i = 0; i < 16; ++i) samples[i] = 0x01020304u * (i + 1);

    spu_cnt(0xC000u);
    tw_write16(SPU_XFER_ADDR, SPU_ADDR / 8);
    spu_cnt(0xC020u); /* DMA write */
    TW_DMA_BARRIER();
    tw_write32(DPCR, 0);
    tw_write32(DMA_MADR(4), tw_addr(samples));
    tw_write32(DMA_BCR(4), 0x00010010u);
    tw_write32(DMA_CHCR(4), 0x01000201u);
    check("spu: busy while disabled", (tw_read32(DMA_CHCR(4)) & CHCR_BUSY) != 0);
    tw_write32(DPCR, 0x00080000u);
    ok = dt_wait(4, 100000);
    dt_line("TRANSFER %s", ok ? "DONE" : "NEVER ENDS");
    check("spu: transfer ends once enabled", ok);
    if (!ok) tw_write32(DMA_CHCR(4), 0);

    /* Back by a DMA read into RAM. */
    for (i = 0; i < 16; ++i) back[i] = 0;
    spu_cnt(0xC000u);
    tw_write16(SPU_XFER_ADDR, SPU_ADDR / 8);
    spu_cnt(0xC030u); /* DMA read */
    TW_DMA_BARRIER();
    tw_dma_start(4, tw_addr(back), 0x00010010u, 0x01000200u);
    check("spu: read back ends", dt_wait(4, 100000));
    TW_DMA_BARRIER();
    spu_cnt(0xC000u);
    check_eq("spu ram: first word", back[0], samples[0]);
    check_eq("spu ram: last word", back[15], samples[15]);
    dt_line("SPU RAM %08X ... %08X", (unsigned)back[0], (unsigned)back[15]);
    return 0;
}
