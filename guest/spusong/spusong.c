/* Two notes from samples the program uploads itself, for the headless
 * runner's sound capture. Registers are written as a game's sound library
 * writes them: register pairs (main volume, a voice's volumes, its pitch and
 * start address, its ADSR pair, the key-on bits) as one 32-bit word each.
 *
 * - Voice 0 plays a one-shot sample uploaded through the data port: 64
 *   blocks of a square wave of one period per block (14 samples at +16384,
 *   14 at -16384), the last block flagged end without repeat, at pitch
 *   0x0400: 0x400 / 4096 * 44100 / 28 = 393.75 Hz for 64 * 28 * 4 = 7168
 *   samples (about 0.16 s), fastest attack.
 * - 30 VBlanks after it voice 1 plays a looping block uploaded through DMA
 *   channel 4 (the same period, flags loop start, end and repeat) at pitch
 *   0x0800: 787.5 Hz, with a slow linear attack (rate 0x40), keyed off 60
 *   VBlanks later.
 * Prints "spusong: voice 0 on", "spusong: voice 1 on", "spusong: voice 1 off". */
#include "tw_guest.h"
#include "tw_io.h"

static uint32_t dma_block[4];

static void block_words(uint8_t flags, uint16_t* out)
{
    /* Filter 0, shift 0: a nibble n plays as n << 12. */
    out[0] = (uint16_t)(flags << 8);
    for (int i = 1; i < 8; ++i) out[i] = i <= 3 ? 0x4444 : 0xCCCC;
    out[4] = 0xCC44; /* byte 8: the 14th sample pair still high, byte 9 low */
}

static void wait_vblanks(int n)
{
    while (n > 0) {
        if (tw_read32(I_STAT) & 1u) {
            tw_write32(I_STAT, ~1u);
            --n;
        }
    }
}

int main(void)
{
    uint16_t w[8];

    tw_write16(SPU_CNT, 0xC000);
    tw_write32(SPU_MAIN_L, 0x3FFF3FFFu); /* main volume, left and right */

    /* The one-shot sample through the data port at 0x1000. */
    tw_write16(SPU_CNT, 0xC010); /* manual write */
    tw_write16(SPU_XFER_ADDR, 0x1000 >> 3);
    for (int b = 0; b < 64; ++b) {
        block_words(b == 63 ? 0x01 : 0x00, w);
        for (int i = 0; i < 8; ++i) tw_write16(SPU_XFER_FIFO, w[i]);
    }

    /* The looping block through DMA channel 4 at 0x3000. */
    block_words(0x07, w);
    for (int i = 0; i < 4; ++i) dma_block[i] = (uint32_t)w[2 * i] | (uint32_t)w[2 * i + 1] << 16;
    TW_DMA_BARRIER();
    tw_write32(DPCR, tw_read32(DPCR) | DPCR_ENABLE(4));
    tw_write16(SPU_CNT, 0xC020); /* DMA write */
    tw_write16(SPU_XFER_ADDR, 0x3000 >> 3);
    tw_dma_start(4, tw_addr(dma_block), 0x00010004u /* 1 block of 4 words */, 0x01000201u);
    tw_dma_wait(4, 1000);
    tw_write16(SPU_CNT, 0xC000);

    /* Volume pair, pitch and start address, ADSR pair: three words. */
    tw_write32(SPU_VOICE(0, SPU_V_VOLL), 0x3FFF3FFFu);
    tw_write32(SPU_VOICE(0, SPU_V_PITCH), (0x1000u >> 3) << 16 | 0x0400u);
    tw_write32(SPU_VOICE(0, SPU_V_ADSR_LO), 0x1FC000FFu); /* fastest attack, full sustain */
    tw_write32(SPU_VOICE(1, SPU_V_VOLL), 0x3FFF3FFFu);
    tw_write32(SPU_VOICE(1, SPU_V_PITCH), (0x3000u >> 3) << 16 | 0x0800u);
    tw_write32(SPU_VOICE(1, SPU_V_ADSR_LO), 0x1FC040FFu); /* linear attack rate 0x40 */

    tw_write32(I_STAT, ~1u);
    tw_write32(SPU_KON_LO, 0x00000001u);
    puts("spusong: voice 0 on");
    wait_vblanks(30);
    tw_write32(SPU_KON_LO, 0x00000002u);
    puts("spusong: voice 1 on");
    wait_vblanks(60);
    tw_write32(SPU_KOFF_LO, 0x00000002u);
    puts("spusong: voice 1 off");
    for (;;) {
    }
}
