/* Self-modifying code. Small routines are written into RAM, called until
 * the interpreter knows them, then rewritten -- by word, halfword and byte
 * stores, by a routine that stores over its own next word, by a GPU DMA
 * into RAM and through a cache flush made of isolated stores -- and called
 * again: the new words must run. Calls go through the uncached segment
 * (KSEG1), where the CPU fetches from memory every time, except after the
 * flush, which makes a cached call safe. */
#include "tw_guest.h"
#include "tw_io.h"

#define GP0 0x1F801810u
#define GP1 0x1F801814u

#define OP_LI_V0(n) (0x24020000u | ((n) & 0xFFFFu)) /* addiu $v0, $zero, n */
#define OP_ADDIU_V0(n) (0x24420000u | ((n) & 0xFFFFu)) /* addiu $v0, $v0, n */
#define OP_JR_RA 0x03E00008u
#define OP_NOP 0u
#define OP_SW_A1_A0(off) (0xAC850000u | ((off) & 0xFFFFu)) /* sw $a1, off($a0) */

typedef uint32_t (*routine)(void);
typedef uint32_t (*routine_arg)(uint32_t *self, uint32_t word);

static uint32_t code[16] __attribute__((aligned(64)));
static uint32_t self_code[16] __attribute__((aligned(64)));
static uint32_t dma_code[16] __attribute__((aligned(64)));
static uint32_t flush_code[16] __attribute__((aligned(64)));

static uint32_t uncached(const void *p) { return (tw_addr(p) & 0x1FFFFFFFu) | 0xA0000000u; }

static uint32_t call(const uint32_t *p, int cached)
{
    routine f = (routine)(uintptr_t)(cached ? tw_addr(p) : uncached(p));
    return f();
}

/* Several calls: the routine is decoded and its words seen before it changes. */
static uint32_t call_warm(const uint32_t *p, int cached)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = call(p, cached);
    return v;
}

static void put(volatile uint32_t *p, uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    p[0] = a;
    p[1] = b;
    p[2] = c;
    p[3] = d;
}

static void cpu_stores(void)
{
    volatile uint32_t *c = code;
    put(c, OP_LI_V0(1), OP_ADDIU_V0(10), OP_JR_RA, OP_NOP);
    check_eq("routine as written", call_warm(code, 0), 11);
    c[0] = OP_LI_V0(2);
    check_eq("after a word store", call(code, 0), 12);
    ((volatile uint16_t *)c)[2] = 20; /* the second word's immediate */
    check_eq("after a halfword store", call(code, 0), 22);
    ((volatile uint8_t *)c)[0] = 5;
    check_eq("after a byte store", call(code, 0), 25);
    /* The jump's delay slot is rewritten: it runs as the new word. */
    c[3] = OP_ADDIU_V0(100);
    check_eq("after a store into the delay slot", call_warm(code, 0), 125);
}

static void own_next_word(void)
{
    /* sw $a1, 16($a0) replaces the word four ahead, which then runs. */
    volatile uint32_t *c = self_code;
    c[0] = OP_SW_A1_A0(16);
    c[1] = OP_NOP;
    c[2] = OP_NOP;
    c[3] = OP_LI_V0(3);
    c[4] = OP_ADDIU_V0(1);
    c[5] = OP_JR_RA;
    c[6] = OP_NOP;
    routine_arg f = (routine_arg)(uintptr_t)uncached(self_code);
    uint32_t *self = (uint32_t *)(uintptr_t)uncached(self_code);
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = f(self, OP_ADDIU_V0(1));
    check_eq("a routine storing its own word again", v, 4);
    v = f(self, OP_ADDIU_V0(40));
    check_eq("a routine storing over its own next word", v, 43);
    check_eq("the new word stays", c[4], OP_ADDIU_V0(40));
}

static void dma_into_code(void)
{
    volatile uint32_t *c = dma_code;
    put(c, OP_LI_V0(7), OP_JR_RA, OP_NOP, OP_NOP);
    check_eq("routine before the DMA", call_warm(dma_code, 0), 7);
    /* Three words to VRAM (x 0, y 500, 6 x 1 pixels) and back into RAM by DMA. */
    tw_write32(GP1, 0);
    tw_write32(GP0, 0xA0000000u);
    tw_write32(GP0, 0x01F40000u);
    tw_write32(GP0, 0x00010006u);
    tw_write32(GP0, OP_LI_V0(8));
    tw_write32(GP0, OP_ADDIU_V0(30));
    tw_write32(GP0, OP_JR_RA);
    tw_write32(GP0, 0xC0000000u);
    tw_write32(GP0, 0x01F40000u);
    tw_write32(GP0, 0x00010006u);
    tw_write32(GP1, 0x04000003u); /* DMA direction: GPUREAD to memory */
    tw_write32(DPCR, tw_read32(DPCR) | DPCR_ENABLE(2));
    TW_DMA_BARRIER();
    tw_dma_start(2, tw_addr(dma_code), 0x00010003u, 0x01000200u);
    tw_dma_wait(2, 100000);
    TW_DMA_BARRIER();
    check_eq("DMA wrote the words", c[0], OP_LI_V0(8));
    /* The slot after the new jr is the old word 3 (a nop). */
    check_eq("routine after the DMA", call(dma_code, 0), 38);
}

static void cache_flush(void)
{
    volatile uint32_t *c = flush_code;
    put(c, OP_LI_V0(9), OP_JR_RA, OP_NOP, OP_NOP);
    check_eq("cached routine", call_warm(flush_code, 1), 9);
    c[0] = OP_LI_V0(50);
    /* Invalidate the routine's cache lines: isolated stores to its words (a
     * store with the cache isolated never reaches memory). */
    const uint32_t sr0 = TW_MFC0(12) & ~0x00010001u;
    __asm__ volatile(".set push\n\t.set noreorder\n\t"
                     "mtc0 %1, $12\n\tnop\n\tnop\n\t"
                     "sw $zero, 0(%2)\n\tsw $zero, 4(%2)\n\tsw $zero, 8(%2)\n\tsw $zero, 12(%2)\n\t"
                     "mtc0 %0, $12\n\tnop\n\tnop\n\t"
                     ".set pop" ::"r"(sr0), "r"(sr0 | 0x00010000u), "r"(flush_code)
                     : "memory");
    check_eq("isolated stores leave the code alone", c[1], OP_JR_RA);
    check_eq("cached routine after the flush", call_warm(flush_code, 1), 50);
}

int main(void)
{
    cpu_stores();
    own_next_word();
    dma_into_code();
    cache_flush();
    guest_done();
}
