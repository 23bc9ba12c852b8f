/* Root counters, DMA and the MDEC as a game's code drives them: register
 * stores and loads through the CPU, results checked in the guest.
 * Expected values: counter and DMA register behaviour from the documented
 * register rules; the MDEC pixel 0x4233 from the decoder formulas (Y 12,
 * Cb -5, Cr 6 for the DC terms below, worked out in the host MDEC tests). */
#include "tw_guest.h"
#include "tw_io.h"

#define T_COUNT(n) (0x1F801100u + 16u * (n))
#define T_MODE(n) (T_COUNT(n) + 4u)
#define T_TARGET(n) (T_COUNT(n) + 8u)
#define GP0 0x1F801810u
#define GP1 0x1F801814u
#define GPUREAD 0x1F801810u
#define MDEC_DATA 0x1F801820u
#define MDEC_CTRL 0x1F801824u

static uint32_t ot[8];
static uint32_t list[8];
static uint32_t mdec_in[7];
static uint32_t mdec_out[128];

static void spin(int n)
{
    for (volatile int i = 0; i < n; ++i) {
    }
}

static void timers(void)
{
    uint32_t c, m;
    /* Timer 2 on CPU / 8 counts, slower than timer 1 on the CPU clock. */
    tw_write32(T_MODE(2), 0x0200);
    tw_write32(T_MODE(1), 0x0000);
    spin(200);
    c = tw_read32(T_COUNT(2));
    m = tw_read32(T_COUNT(1));
    check("timer 2 counts", c > 0);
    check("timer 2 at 1/8 of timer 1", c * 8 <= m + 16 && c * 8 + 64 >= m);

    /* Target 0x40, reset at target, IRQ at target, repeat: IRQ 5 pends. */
    tw_write32(I_STAT, 0);
    tw_write32(T_TARGET(1), 0x40);
    tw_write32(T_MODE(1), 0x58);
    spin(100);
    check_eq("timer 1 IRQ pending", (tw_read32(I_STAT) >> 5) & 1u, 1);
    check("counter reset at target", tw_read32(T_COUNT(1)) < 0x40);
    /* The target moved out of reach first: the counter comes back to
     * 0x40 every 65 cycles, which could set the bit again between the
     * reads (the bit stays set until a mode read). */
    tw_write32(T_TARGET(1), 0xFFFF);
    m = tw_read32(T_MODE(1));
    c = tw_read32(T_MODE(1));
    check_eq("target reached bit", (m >> 11) & 1u, 1);
    check_eq("mode read cleared it", (c >> 11) & 1u, 0);

    /* One-shot: fires once and keeps its mode bits; later targets raise
     * nothing until the mode is written again. */
    tw_write32(T_TARGET(0), 0x20);
    tw_write32(T_MODE(0), 0x18);
    spin(100);
    check_eq("one-shot IRQ pending", (tw_read32(I_STAT) >> 4) & 1u, 1);
    check_eq("one-shot keeps bits 4..6", tw_read32(T_MODE(0)) & 0x70u, 0x10);
    tw_write32(I_STAT, 0);
    spin(100);
    check_eq("one-shot fires once", (tw_read32(I_STAT) >> 4) & 1u, 0);

    /* Sync modes: timer 2's mode 0 stops it; timer 0's mode 2 counts only
     * inside the horizontal blank (under 0x300 cycles of a 2146-cycle
     * line) and reads 0 outside it. */
    tw_write32(T_MODE(2), 0x0001);
    spin(50);
    check_eq("timer 2 sync mode 0 stops", tw_read32(T_COUNT(2)) & 0xFFFFu, 0);
    tw_write32(T_MODE(0), 0x0005);
    {
        uint32_t hi = 0, zeros = 0, i;
        for (i = 0; i < 600; ++i) {
            c = tw_read32(T_COUNT(0)) & 0xFFFFu;
            if (c > hi)
                hi = c;
            if (c == 0)
                ++zeros;
        }
        check("timer 0 sync mode 2 counts in the blank", hi > 0 && hi < 0x300);
        check("timer 0 sync mode 2 reads 0 outside it", zeros > 0);
    }

    /* Bits 10..12 are not writable; a mode write sets bit 10. */
    tw_write16(T_MODE(2), 0xFFFF);
    check_eq("mode write 0xFFFF", tw_read16(T_MODE(2)), 0x07FF);
    tw_write32(T_MODE(0), 0);
    tw_write32(T_MODE(1), 0);
    tw_write32(T_MODE(2), 0);
}

static void dma_otc(void)
{
    int i;
    tw_write32(DPCR, tw_read32(DPCR) | DPCR_ENABLE(6));
    tw_write32(DICR, 0x00C00000u); /* master + channel 6 */
    tw_write32(I_STAT, 0);
    tw_dma_start(6, tw_addr(&ot[7]), 8, 0x11000002u);
    check_eq("OTC done at once", tw_read32(DMA_CHCR(6)) & CHCR_BUSY, 0);
    for (i = 7; i > 0; --i)
        check_eq("OT link", tw_read32(tw_addr(&ot[i])), tw_addr(&ot[i - 1]) & 0x00FFFFFFu);
    check_eq("OT end", tw_read32(tw_addr(&ot[0])), 0x00FFFFFFu);
    check_eq("MADR kept", tw_read32(DMA_MADR(6)), tw_addr(&ot[7]) & 0x00FFFFFFu); /* 24 bits */
    check_eq("DICR flag and bit 31", tw_read32(DICR), 0xC0C00000u);
    check_eq("IRQ 3 pending", (tw_read32(I_STAT) >> 3) & 1u, 1);
    tw_write32(DICR, 0x40C00000u); /* acknowledge */
    check_eq("DICR acknowledged", tw_read32(DICR), 0x00C00000u);
    tw_write32(DICR, 0);
}

static void dma_gpu_list(void)
{
    uint32_t w;
    tw_write32(GP1, 0);
    tw_write32(GP0, 0xE3000000u);
    tw_write32(GP0, 0xE407FFFFu);
    tw_write32(GP0, 0xE5000000u);
    /* A fill of 16 x 1 red pixels at (0, 100), then an empty end node. */
    list[0] = 0x03000000u | (tw_addr(&list[4]) & 0x00FFFFFFu);
    list[1] = 0x020000FFu;
    list[2] = 0x00640000u;
    list[3] = 0x00010010u;
    list[4] = 0x00FFFFFFu;
    TW_DMA_BARRIER();
    tw_write32(DPCR, tw_read32(DPCR) | DPCR_ENABLE(2));
    tw_dma_start(2, tw_addr(&list[0]), 0, 0x01000401u);
    /* The CPU was held until the list was delivered. */
    check_eq("list complete after the store", tw_read32(DMA_CHCR(2)) & CHCR_BUSY, 0);
    check_eq("MADR2 at the end marker", tw_read32(DMA_MADR(2)), 0x00FFFFFFu);
    tw_write32(GP0, 0xC0000000u);
    tw_write32(GP0, 0x00640000u);
    tw_write32(GP0, 0x00010002u);
    w = tw_read32(GPUREAD);
    check_eq("filled pixels", w, 0x001F001Fu);
}

static void mdec(void)
{
    int i;
    tw_write32(MDEC_CTRL, 0x80000000u);
    check_eq("MDEC status after reset", tw_read32(MDEC_CTRL), 0x80040000u);
    tw_write32(MDEC_CTRL, 0x60000000u);
    tw_write32(MDEC_DATA, 0x60000000u); /* scale table: 64 x 0x5A82 */
    check_eq("scale command expects 32 words", tw_read32(MDEC_CTRL) & 0xFFFFu, 31);
    for (i = 0; i < 32; ++i)
        tw_write32(MDEC_DATA, 0x5A825A82u);
    check_eq("scale table taken: no count", tw_read32(MDEC_CTRL) & 0xFFFFu, 0xFFFFu);
    mdec_in[0] = 0x38000006u; /* decode, 15-bit, 6 words */
    mdec_in[1] = 0xFE000432u; /* Cr: DC 50, scale 1 */
    mdec_in[2] = 0xFE0007D8u; /* Cb: DC -40 */
    for (i = 3; i < 7; ++i)
        mdec_in[i] = 0xFE000464u; /* Y: DC 100 */
    TW_DMA_BARRIER();
    tw_write32(DPCR, tw_read32(DPCR) | DPCR_ENABLE(0) | DPCR_ENABLE(1));
    tw_dma_start(0, tw_addr(mdec_in), 0x00010007u, 0x01000201u);
    tw_dma_start(1, tw_addr(mdec_out), 0x00040020u, 0x01000200u);
    tw_dma_wait(1, 100000);
    check_eq("MDEC in done", tw_read32(DMA_CHCR(0)) & CHCR_BUSY, 0);
    check_eq("MDEC out done", tw_read32(DMA_CHCR(1)) & CHCR_BUSY, 0);
    check_eq("first pixels", tw_read32(tw_addr(&mdec_out[0])), 0x42334233u);
    check_eq("last pixels", tw_read32(tw_addr(&mdec_out[127])), 0x42334233u);
    check_eq("MDEC idle", tw_read32(MDEC_CTRL) >> 29, 4);
}

int main(void)
{
    timers();
    dma_otc();
    dma_gpu_list();
    mdec();
    return 0;
}
