/* Monochrome MDEC decodes: one picture of 64 blocks (8 x 8 pixels each,
 * the DC term a ramp over the picture, a few low-frequency terms from a
 * fixed pseudo-random sequence, the quantiser scale changing block by
 * block) decoded at 8 bits and at 4 bits, through DMA and through the data
 * port, checked in the guest:
 *  - a 4-bit sample is its 8-bit sample rounded to 4 bits, (s + 8) >> 4 and
 *    at most 15 (as the console's single-block captures show it: its 8-bit
 *    block c9 ec ef ... comes out of the 4-bit decode as d f f ...), two
 *    per byte, the left one in the low nibble; signed output is the
 *    unsigned value with its top bit flipped;
 *  - a decode fed and drained through the data port gives the bytes of the
 *    same decode through DMA channels 0 and 1.
 * The 4-bit picture is then drawn on the display through a 16-grey
 * palette, 4 times enlarged. */
#include "tw_guest.h"
#include "tw_io.h"

#define MDEC_DATA 0x1F801820u
#define MDEC_CTRL 0x1F801824u
#define GP0 0x1F801810u
#define GP1 0x1F801814u

#define BLOCKS 64
#define MAX_WORDS (BLOCKS * 12)

/* The usual inverse DCT table and an MPEG-style quantisation table. */
static const uint16_t idct_table[64] = {
    0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x7D8A, 0x6A6D, 0x471C, 0x18F8, 0xE707,
    0xB8E3, 0x9592, 0x8275, 0x7641, 0x30FB, 0xCF04, 0x89BE, 0x89BE, 0xCF04, 0x30FB, 0x7641, 0x6A6D, 0xE707,
    0x8275, 0xB8E3, 0x471C, 0x7D8A, 0x18F8, 0x9592, 0x5A82, 0xA57D, 0xA57D, 0x5A82, 0x5A82, 0xA57D, 0xA57D,
    0x5A82, 0x471C, 0x8275, 0x18F8, 0x6A6D, 0x9592, 0xE707, 0x7D8A, 0xB8E3, 0x30FB, 0x89BE, 0x7641, 0xCF04,
    0xCF04, 0x7641, 0x89BE, 0x30FB, 0x18F8, 0xB8E3, 0x6A6D, 0x8275, 0x7D8A, 0x9592, 0x471C, 0xE707};
static const uint8_t quant[64] = {2,  16, 16, 19, 16, 19, 22, 22, 22, 22, 22, 22, 26, 24, 26, 27,
                                  27, 27, 26, 26, 26, 26, 27, 27, 27, 29, 29, 29, 34, 34, 34, 29,
                                  29, 29, 27, 27, 29, 29, 32, 32, 34, 34, 37, 38, 37, 35, 35, 34,
                                  35, 38, 38, 40, 40, 40, 48, 48, 46, 46, 56, 56, 58, 69, 69, 83};

static uint32_t in_buf[MAX_WORDS + 1];
static uint32_t in_words; /* parameter words after the command word */
static uint32_t out8[BLOCKS * 16], out4[BLOCKS * 8], port_out[BLOCKS * 16];
static uint32_t seed = 0x1234567u;

static uint32_t next_random(void)
{
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
}

/* The run-length coded picture: per block a DC term, then up to seven
 * terms among the first 16 zig-zag positions, then the end code. */
static void build_picture(void)
{
    uint16_t *h = (uint16_t *)&in_buf[1];
    uint32_t n = 0;
    int b;
    for (b = 0; b < BLOCKS; ++b) {
        const uint32_t qscale = 1u + (uint32_t)(b % 6);
        const int dc = -480 + b * 15; /* dark to bright over the picture */
        int k = 0, terms = (int)(next_random() % 8u);
        h[n++] = (uint16_t)(qscale << 10 | ((uint32_t)dc & 0x3FFu));
        while (terms-- > 0) {
            const int run = (int)(next_random() % 3u);
            const int v = (int)(next_random() % 61u) - 30;
            if (k + run + 1 > 15) break;
            k += run + 1;
            h[n++] = (uint16_t)((uint32_t)run << 10 | ((uint32_t)v & 0x3FFu));
        }
        h[n++] = 0xFE00u;
    }
    /* Whole words: a zero term in the last block (an end code as the very
     * last halfword would start one more block). */
    if (n & 1) {
        h[n] = h[n - 1];
        h[n - 1] = 0x0000u;
        ++n;
    }
    in_words = n / 2;
}

static void set_tables(void)
{
    int i;
    tw_write32(MDEC_CTRL, 0x80000000u);
    tw_write32(MDEC_CTRL, 0x60000000u);
    tw_write32(MDEC_DATA, 0x40000001u);
    for (i = 0; i < 32; ++i) {
        const uint8_t *q = quant + (4 * i) % 64;
        tw_write32(MDEC_DATA, q[0] | (uint32_t)q[1] << 8 | (uint32_t)q[2] << 16 | (uint32_t)q[3] << 24);
    }
    tw_write32(MDEC_DATA, 0x60000000u);
    for (i = 0; i < 32; ++i) tw_write32(MDEC_DATA, idct_table[2 * i] | (uint32_t)idct_table[2 * i + 1] << 16);
}

/* depth 0 4-bit, 1 8-bit; sgn: signed samples. */
static uint32_t command(uint32_t depth, uint32_t sgn) { return 0x20000000u | depth << 27 | sgn << 26 | in_words; }

static void decode_dma(uint32_t cmd, uint32_t *out, uint32_t words)
{
    in_buf[0] = cmd;
    TW_DMA_BARRIER();
    tw_dma_start(0, tw_addr(in_buf), (in_words + 1) << 16 | 1u, 0x01000201u);
    tw_dma_start(1, tw_addr(out), (words / 32) << 16 | 32u, 0x01000200u);
    tw_dma_wait(1, 1000000);
    tw_dma_wait(0, 1000000);
    TW_DMA_BARRIER();
    check_eq("DMA decode ends", tw_read32(DMA_CHCR(1)) & CHCR_BUSY, 0);
}

/* The same decode by hand: a word in whenever the input FIFO takes one,
 * a word out whenever the output holds one. */
static void decode_port(uint32_t cmd, uint32_t *out, uint32_t words)
{
    uint32_t i = 0, got = 0, polls = 0;
    in_buf[0] = cmd;
    tw_write32(MDEC_CTRL, 0x00000000u);
    while (got < words && polls++ < 4000000u) {
        const uint32_t st = tw_read32(MDEC_CTRL);
        if (!(st & 0x80000000u))
            out[got++] = tw_read32(MDEC_DATA);
        else if (i <= in_words && !(st & 0x40000000u))
            tw_write32(MDEC_DATA, in_buf[i++]);
    }
    tw_write32(MDEC_CTRL, 0x60000000u);
    check_eq("port decode words out", got, words);
}

static uint32_t round4(uint32_t s) { return s >= 0xF8u ? 15u : (s + 8u) >> 4; }

static void check_4bit(const char *name, const uint32_t *four, uint32_t flip)
{
    const uint8_t *s8 = (const uint8_t *)out8, *s4 = (const uint8_t *)four;
    uint32_t bad = 0, first = 0xFFFFFFFFu, i;
    for (i = 0; i < BLOCKS * 64; ++i) {
        const uint32_t got = (s4[i / 2] >> (4 * (i & 1))) & 15u;
        if (got != (round4(s8[i]) ^ flip)) {
            if (!bad) first = i;
            ++bad;
        }
    }
    if (bad) printf("%s: %u samples differ, the first sample %u (8-bit %02x)\n", name, (unsigned)bad,
                    (unsigned)first, (unsigned)s8[first]);
    check_eq(name, bad, 0);
}

static int same_words(const uint32_t *a, const uint32_t *b, uint32_t n)
{
    uint32_t i;
    for (i = 0; i < n; ++i)
        if (a[i] != b[i]) return 0;
    return 1;
}

static uint32_t xy(int x, int y) { return (uint32_t)y << 16 | (uint32_t)x; }

/* The 4-bit blocks side by side in VRAM at (640, 0) (two halfwords by 8
 * lines each, 8 blocks a row), a 16-grey palette at (0, 480), and the
 * 64 x 64 picture drawn in the middle of a 320 x 240 display. */
static void show(void)
{
    int b, i;
    tw_write32(GP1, 0x00000000u);
    tw_write32(GP1, 0x08000001u); /* 320 x 240, NTSC, 15-bit */
    tw_write32(GP1, 0x05000000u);
    tw_write32(GP1, 0x06000000u | 0x260u | (0x260u + 320u * 8u) << 12);
    tw_write32(GP1, 0x07000000u | 0x10u | (0x10u + 240u) << 10);
    tw_write32(GP0, 0xE3000000u);
    tw_write32(GP0, 0xE4000000u | 319u | 239u << 10);
    tw_write32(GP0, 0x02402020u); /* backdrop */
    tw_write32(GP0, xy(0, 0));
    tw_write32(GP0, xy(320, 240));
    for (b = 0; b < BLOCKS; ++b) {
        tw_write32(GP0, 0xA0000000u);
        tw_write32(GP0, xy(640 + (b % 8) * 2, (b / 8) * 8));
        tw_write32(GP0, xy(2, 8));
        for (i = 0; i < 8; ++i) tw_write32(GP0, out4[b * 8 + i]);
    }
    tw_write32(GP0, 0xA0000000u);
    tw_write32(GP0, xy(0, 480));
    tw_write32(GP0, xy(16, 1));
    for (i = 0; i < 16; i += 2) {
        const uint32_t g0 = (uint32_t)i * 31u / 15u, g1 = (uint32_t)(i + 1) * 31u / 15u;
        tw_write32(GP0, (g0 | g0 << 5 | g0 << 10) | (g1 | g1 << 5 | g1 << 10) << 16);
    }
    tw_write32(GP0, 0xE100000Au);   /* texture page (640, 0), 4-bit */
    tw_write32(GP0, 0x65000000u);   /* raw textured rectangle */
    tw_write32(GP0, xy(128, 88));
    tw_write32(GP0, (480u << 6) << 16); /* palette (0, 480), texel (0, 0) */
    tw_write32(GP0, xy(64, 64));
    tw_write32(GP1, 0x03000000u);
}

int main(void)
{
    uint32_t i, sum = 0;
    build_picture();
    set_tables();
    tw_write32(DPCR, tw_read32(DPCR) | DPCR_ENABLE(0) | DPCR_ENABLE(1));
    decode_dma(command(1, 0), out8, BLOCKS * 16);
    decode_dma(command(0, 0), out4, BLOCKS * 8);
    check_4bit("4-bit samples are the 8-bit ones rounded", out4, 0);
    decode_dma(command(0, 1), port_out, BLOCKS * 8);
    check_4bit("signed 4-bit samples", port_out, 8);
    decode_port(command(1, 0), port_out, BLOCKS * 16);
    check("8-bit decode through the data port", same_words(port_out, out8, BLOCKS * 16));
    decode_port(command(0, 0), port_out, BLOCKS * 8);
    check("4-bit decode through the data port", same_words(port_out, out4, BLOCKS * 8));
    for (i = 0; i < BLOCKS * 8; ++i) sum = sum * 31u + out4[i];
    printf("mdecmono: %u parameter words, 4-bit picture digest %08x\n", (unsigned)in_words, (unsigned)sum);
    show();
    guest_done();
}
