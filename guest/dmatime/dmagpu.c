/* GPU DMA (channel 2) timed with root counter 0, a line of text drawn with
 * GP0 writes after each case (GP1(04h) = 1 sets the DMA direction first):
 *   setup     D2_MADR, D2_BCR = 0, D2_CHCR = 2 (no start bit);
 *   + poll    the same again, then D2_CHCR polled until bit 24 is clear;
 *   block     a one-word block (CHCR 11000001h), polled;
 *   list p w  a linked list of p packets of w words each (CHCR 01000401h),
 *             polled; the last link is the usual end marker FFFFFFh, or
 *             one past the 8 MiB the controller addresses (800000h),
 *             which ends a list on the console too.
 * Every wait has a time-out that reports a FAIL line instead of hanging. */
#include "dmatime.h"

#define POLLS 100000u

static uint32_t words[4];
static uint32_t list[3][4];
static int timed_out;

static void setup_only(uint32_t madr, uint32_t a1, uint32_t a2, uint32_t a3)
{
    tw_write32(DMA_MADR(2), madr);
    tw_write32(DMA_BCR(2), 0);
    tw_write32(DMA_CHCR(2), 2);
}

/* The poll, with a time-out: a case that never ends is stopped. */
static void poll(void)
{
    if (!dt_wait(2, POLLS)) {
        timed_out = 1;
        tw_write32(DMA_CHCR(2), 0);
    }
}

static void setup_poll(uint32_t madr, uint32_t a1, uint32_t a2, uint32_t a3)
{
    setup_only(madr, 0, 0, 0);
    poll();
}

static void block(uint32_t madr, uint32_t a1, uint32_t a2, uint32_t a3)
{
    tw_write32(DMA_MADR(2), madr);
    tw_write32(DMA_BCR(2), 1);
    tw_write32(DMA_CHCR(2), 0x11000001u);
    poll();
}

static void run_list(uint32_t madr, uint32_t a1, uint32_t a2, uint32_t a3)
{
    tw_write32(DMA_MADR(2), madr);
    tw_write32(DMA_BCR(2), 0);
    tw_write32(DMA_CHCR(2), 0x01000401u);
    poll();
}

static uint32_t timed(dt_case fn, uint32_t madr)
{
    const uint32_t args[4] = {madr, 0, 0, 0};
    return dt_time(fn, args);
}

static void result(const char *name, uint32_t t)
{
    if (timed_out)
        dt_line("%s: STILL BUSY", name);
    else
        dt_line("%s: %u CYCLES", name, (unsigned)t);
    check(name, !timed_out);
    timed_out = 0;
}

int main(void)
{
    char name[32];
    static const uint32_t ends[] = {0xFFFFFFu, 0x800000u};
    unsigned p, w, i, e;
    uint32_t t;

    dt_setup();
    dt_line("GPU DMA TIMING");
    t = timed(setup_only, tw_addr(words));
    result("SETUP", t);
    t = timed(setup_poll, tw_addr(words));
    result("SETUP + POLL", t);
    t = timed(block, tw_addr(words));
    result("BLOCK 1 WORD", t);
    for (e = 0; e < 2; ++e)
        for (p = 1; p <= 3; ++p)
            for (w = 0; w <= 3; ++w) {
                /* p packets of w GP0 NOPs, the last one ending the list. */
                for (i = 0; i < p; ++i) {
                    list[i][0] = (w << 24) | (i + 1 < p ? tw_addr(list[i + 1]) & 0xFFFFFFu : ends[e]);
                    list[i][1] = list[i][2] = list[i][3] = 0;
                }
                TW_DMA_BARRIER();
                t = timed(run_list, tw_addr(list[0]));
                snprintf(name, sizeof name, "LIST %u X %u WORDS TO %X", p, w, (unsigned)ends[e]);
                result(name, t);
                check_eq("list: MADR holds the end link", tw_read32(DMA_MADR(2)), ends[e]);
            }
    return 0;
}
