/* The SPU as a game drives it: sound RAM loaded through the data port and
 * DMA channel 4 (read back through DMA), voices keyed on that play ADPCM
 * blocks with end and repeat flags (ENDX), key off, the SPU IRQ at its
 * address (once until acknowledged) and the status register.
 * Expected values: register rules of the console's SPU (ENDX set by an end
 * block, SPUSTAT bits 0-5 mirroring SPUCNT, bit 6 the IRQ flag). */
#include "tw_guest.h"
#include "tw_io.h"

static uint32_t dma_out[16];
static uint32_t dma_in[16];

/* Lets guest time pass: every SPU register read brings the SPU up to date. */
static void wait_samples(int n)
{
    for (int i = 0; i < n * 100; ++i) (void)tw_read16(SPU_STAT);
}

static void fifo_upload(void)
{
    /* A silent block with the end flag (no repeat) at 0x1000. */
    uint16_t words[8] = {0x0100, 0, 0, 0, 0, 0, 0, 0};
    tw_write16(SPU_CNT, 0x8010); /* manual write mode */
    tw_write16(SPU_XFER_ADDR, 0x1000 >> 3);
    for (int i = 0; i < 8; ++i) tw_write16(SPU_XFER_FIFO, words[i]);
}

static void dma_upload_and_read_back(void)
{
    /* Two blocks at 0x2000: plain, then end + repeat (loops to 0x2000). */
    for (int i = 0; i < 8; ++i) dma_out[i] = 0x11111111u * (uint32_t)(i + 1);
    dma_out[0] = 0x00000000u;
    dma_out[4] = 0x00000300u;
    TW_DMA_BARRIER();
    tw_write32(DPCR, tw_read32(DPCR) | DPCR_ENABLE(4));
    tw_write16(SPU_CNT, 0x8020); /* DMA write */
    tw_write16(SPU_XFER_ADDR, 0x2000 >> 3);
    tw_dma_start(4, tw_addr(dma_out), 0x00020004u /* 2 blocks of 4 words */, 0x01000201u);
    tw_dma_wait(4, 1000);
    check_eq("DMA write done", tw_read32(DMA_CHCR(4)) & CHCR_BUSY, 0);

    tw_write16(SPU_CNT, 0x8030); /* DMA read */
    tw_write16(SPU_XFER_ADDR, 0x2000 >> 3);
    tw_dma_start(4, tw_addr(dma_in), 0x00020004u, 0x01000200u);
    tw_dma_wait(4, 1000);
    TW_DMA_BARRIER();
    int same = 1;
    for (int i = 0; i < 8; ++i) same &= dma_in[i] == dma_out[i];
    check("DMA read returns what DMA wrote", same);

    /* The FIFO block is there too: read it back through DMA. */
    tw_write16(SPU_XFER_ADDR, 0x1000 >> 3);
    tw_dma_start(4, tw_addr(dma_in), 0x00010004u, 0x01000200u);
    tw_dma_wait(4, 1000);
    TW_DMA_BARRIER();
    check_eq("FIFO-written block header", dma_in[0], 0x00000100u);
    tw_write16(SPU_CNT, 0x8000);
    check_eq("status mirrors the control mode bits", tw_read16(SPU_STAT) & 0x3F, 0);
}

static void voices(void)
{
    tw_write16(SPU_MAIN_L, 0x3FFF);
    tw_write16(SPU_MAIN_R, 0x3FFF);
    for (int v = 0; v < 2; ++v) {
        tw_write16(SPU_VOICE(v, SPU_V_VOLL), 0x3FFF);
        tw_write16(SPU_VOICE(v, SPU_V_VOLR), 0x3FFF);
        tw_write16(SPU_VOICE(v, SPU_V_PITCH), 0x1000);
        tw_write16(SPU_VOICE(v, SPU_V_ADSR_LO), 0x00FF);
        tw_write16(SPU_VOICE(v, SPU_V_ADSR_HI), 0x1FC0);
    }
    tw_write16(SPU_VOICE(0, SPU_V_START), 0x1000 >> 3);
    tw_write16(SPU_VOICE(1, SPU_V_START), 0x2000 >> 3);
    tw_write16(SPU_VOICE(1, SPU_V_LOOP), 0x2000 >> 3);
    tw_write16(SPU_ENDX_LO, 0);
    tw_write16(SPU_KON_LO, 0x0003);
    check_eq("ENDX clear at key on", tw_read16(SPU_ENDX_LO) & 3, 0);

    int n = 0;
    while ((tw_read16(SPU_ENDX_LO) & 1) == 0 && n < 20000) ++n;
    check_eq("voice 0 reached its end block", tw_read16(SPU_ENDX_LO) & 1, 1);
    n = 0;
    while ((tw_read16(SPU_ENDX_LO) & 2) == 0 && n < 20000) ++n;
    check_eq("voice 1 reached its end+repeat block", tw_read16(SPU_ENDX_LO) & 2, 2);

    wait_samples(40);
    check_eq("voice 0 stopped: envelope 0", tw_read16(SPU_VOICE(0, SPU_V_ENV)), 0);
    check_eq("voice 1 loops: envelope up", tw_read16(SPU_VOICE(1, SPU_V_ENV)), 0x7FF7);

    tw_write16(SPU_KON_LO, 0x0002);
    check_eq("key on clears the voice's ENDX bit", tw_read16(SPU_ENDX_LO) & 2, 0);

    tw_write16(SPU_KOFF_LO, 0x0002);
    wait_samples(4);
    check_eq("key off with release rate 0 silences", tw_read16(SPU_VOICE(1, SPU_V_ENV)), 0);
}

/* Polls I_STAT for IRQ 9 (a bounded number of times), reading SPUSTAT in
 * between: the SPU catches up at its own register accesses. */
static void wait_irq9(void)
{
    for (int n = 0; (tw_read32(I_STAT) & 0x200u) == 0 && n < 20000; ++n) (void)tw_read16(SPU_STAT);
}

static void irq(void)
{
    /* Voice 1 loops over 0x2000..0x201F: its block fetch hits IRQ address 0x2010. */
    tw_write32(I_STAT, ~0x200u);
    tw_write16(SPU_XFER_ADDR, 0x4000 >> 3);
    tw_write16(SPU_IRQ_ADDR, 0x2010 >> 3);
    tw_write16(SPU_CNT, 0x8040);
    check_eq("no interrupt before the fetch", tw_read32(I_STAT) & 0x200u, 0);
    tw_write16(SPU_KON_LO, 0x0002);
    wait_irq9();
    check_eq("IRQ 9 at the IRQ address", tw_read32(I_STAT) & 0x200u, 0x200u);
    check_eq("SPUSTAT IRQ flag", tw_read16(SPU_STAT) & 0x40, 0x40);

    tw_write32(I_STAT, ~0x200u);
    wait_samples(100);
    check_eq("no second interrupt before acknowledge", tw_read32(I_STAT) & 0x200u, 0);

    tw_write16(SPU_CNT, 0x8000);
    check_eq("acknowledge clears the flag", tw_read16(SPU_STAT) & 0x40, 0);
    tw_write16(SPU_CNT, 0x8040);
    wait_irq9();
    check_eq("fires again after acknowledge", tw_read32(I_STAT) & 0x200u, 0x200u);
    tw_write16(SPU_CNT, 0x8000);
    tw_write16(SPU_KOFF_LO, 0x0002);
}

int main(void)
{
    fifo_upload();
    dma_upload_and_read_back();
    voices();
    irq();
    return 0;
}
