/* tw_io.h - I/O register addresses of the console and the DMA steps guest
 * test programs share. Addresses are the physical ones (0x1F80xxxx), for
 * tw_read*() / tw_write*() from tw_guest.h. */
#ifndef TW_IO_H
#define TW_IO_H

#include <stdint.h>

#include "tw_guest.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- interrupt controller -------------------------------------------------
 * Writing I_STAT acknowledges the lines whose bits are 0. */
#define I_STAT 0x1F801070u
#define I_MASK 0x1F801074u

/* ---- DMA: channel n's registers, 16 bytes apart from 0x1F801080 ----------
 * 0 MDEC in, 1 MDEC out, 2 GPU, 3 CD-ROM, 4 SPU, 5 PIO, 6 OTC. */
#define DMA_MADR(n) (0x1F801080u + 16u * (n))
#define DMA_BCR(n) (DMA_MADR(n) + 4u)
#define DMA_CHCR(n) (DMA_MADR(n) + 8u)
#define DPCR 0x1F8010F0u
#define DICR 0x1F8010F4u
#define DPCR_ENABLE(n) (8u << (4u * (n))) /* the channel's enable bit in DPCR */
#define CHCR_BUSY 0x01000000u             /* start/busy: clears when the transfer ends */

/* The 32-bit address the CPU sees for p (what a DMA address register takes). */
static inline uint32_t tw_addr(const void *p) { return (uint32_t)(uintptr_t)p; }

/* The compiler must not move RAM stores past the register store that starts
 * a DMA reading that RAM, nor RAM loads before the transfer into it ends. */
#define TW_DMA_BARRIER() __asm__ volatile("" ::: "memory")

/* Programs channel n: address, block control, then the control word that
 * starts it. */
static inline void tw_dma_start(unsigned n, uint32_t madr, uint32_t bcr, uint32_t chcr)
{
    tw_write32(DMA_MADR(n), madr);
    tw_write32(DMA_BCR(n), bcr);
    tw_write32(DMA_CHCR(n), chcr);
}

/* Polls channel n's busy bit up to polls times; stops early once it clears. */
static inline void tw_dma_wait(unsigned n, int polls)
{
    for (int i = 0; i < polls && (tw_read32(DMA_CHCR(n)) & CHCR_BUSY); ++i) {
    }
}

/* ---- SPU ------------------------------------------------------------------ */
#define SPU_VOICE(v, r) (0x1F801C00u + 16u * (v) + (r)) /* voice v, register offset r */
/* Register offsets of a voice. */
#define SPU_V_VOLL 0x0
#define SPU_V_VOLR 0x2
#define SPU_V_PITCH 0x4
#define SPU_V_START 0x6
#define SPU_V_ADSR_LO 0x8
#define SPU_V_ADSR_HI 0xA
#define SPU_V_ENV 0xC
#define SPU_V_LOOP 0xE
#define SPU_MAIN_L 0x1F801D80u                          /* main volume */
#define SPU_MAIN_R 0x1F801D82u
#define SPU_KON_LO 0x1F801D88u  /* key on, voices 0-15 */
#define SPU_KOFF_LO 0x1F801D8Cu /* key off, voices 0-15 */
#define SPU_ENDX_LO 0x1F801D9Cu /* voices that reached an end block, 0-15 */
#define SPU_IRQ_ADDR 0x1F801DA4u
#define SPU_XFER_ADDR 0x1F801DA6u /* sound RAM transfer address / 8 */
#define SPU_XFER_FIFO 0x1F801DA8u
#define SPU_CNT 0x1F801DAAu
#define SPU_CD_VOL_L 0x1F801DB0u /* CD input volume */
#define SPU_CD_VOL_R 0x1F801DB2u
#define SPU_STAT 0x1F801DAEu

#ifdef __cplusplus
}
#endif

#endif
