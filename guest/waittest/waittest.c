/* Waits the way hardware timing test programs wait: start a DMA or change a
 * mode, then poll a busy bit or a status bit until the device answers. Each
 * wait has its own time-out that reports a failure instead of hanging, so a
 * device that never answers shows as a FAIL line.
 *
 * Booted from its own disc (the CD-ROM case reads the disc's volume
 * descriptors). Cases:
 *   cdrom: channel 3 started while the data FIFO is empty or exhausted;
 *   mdec:  channel 1 started before the decode that feeds it, which yields
 *          less than the transfer asks for, and before a decode that
 *          announces more words than channel 0 sends (its finished
 *          macroblock still comes out);
 *   spu:   SPUSTAT request bits for each transfer mode of SPUCNT;
 *   gpu:   GPUSTAT bit 13 without interlace and its field changes in 480i;
 *   otc:   the link values of channel 6 keep the upper address bits. */
#include "tw_cdrom.h"
#include "tw_guest.h"
#include "tw_io.h"

#define GP0 0x1F801810u
#define GP1 0x1F801814u
#define GPUSTAT 0x1F801814u
#define MDEC_DATA 0x1F801820u
#define MDEC_CTRL 0x1F801824u

/* Polls for a frame and more: a poll costs a few dozen cycles, a frame is
 * 564480. */
#define POLLS 400000u

/* Polls the word at addr until (value & mask) == want; 1 when seen. */
static int wait32(uint32_t addr, uint32_t mask, uint32_t want, unsigned polls)
{
    unsigned i;
    for (i = 0; i < polls; ++i)
        if ((tw_read32(addr) & mask) == want) return 1;
    return 0;
}

static int wait16(uint32_t addr, uint16_t mask, uint16_t want, unsigned polls)
{
    unsigned i;
    for (i = 0; i < polls; ++i)
        if ((tw_read16(addr) & mask) == want) return 1;
    return 0;
}

/* Channel n's busy bit cleared within the time-out. */
static int dma_done(unsigned n) { return wait32(DMA_CHCR(n), CHCR_BUSY, 0, POLLS); }

/* ---- CD-ROM: channel 3 with nothing in the data FIFO --------------------- */
static uint32_t sector[512];
static uint32_t spill[16];

static uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

/* The current sector through DMA, as a game takes it: data request off and
 * on (which rewinds it), then 512 words. */
static void take_sector(void)
{
    CD_INDEX = 0;
    CD_REG3 = 0x00;
    CD_REG3 = 0x80;
    check("cdrom: data request status with a sector", (CD_INDEX & 0x40) != 0);
    TW_DMA_BARRIER();
    tw_dma_start(3, tw_addr(sector), 0x00010200u, 0x11000000u);
    check("cdrom: sector transfer ends", dma_done(3));
    TW_DMA_BARRIER();
}

/* Reads the sector at lba into sector[] (taken at its data-ready interrupt,
 * before a later one can arrive), then pauses. 1 when it came. */
static int read_at(unsigned lba)
{
    int t;
    cd_setloc(lba);
    cd_simple("cdrom: ReadN INT3", 0x06, 0, 0);
    t = cd_wait_irq();
    check_eq("cdrom: data ready", (uint32_t)t, 1);
    if (t == 1) take_sector();
    cd_simple("cdrom: Pause INT3", 0x09, 0, 0);
    check_eq("cdrom: Pause INT2", (uint32_t)cd_wait_answer(), 2);
    return t == 1;
}

/* The program's own file on the disc (its text follows the 2048-byte
 * header); 0 when missing. */
static unsigned find_exe(void)
{
    const uint8_t *d = (const uint8_t *)sector;
    unsigned off = 0;
    if (!read_at(16)) return 0;
    check("cdrom: volume descriptor id", memcmp(d + 1, "CD001", 5) == 0);
    if (!read_at(le32(d + 158))) return 0;
    while (off < 2048 && d[off] != 0) {
        if (d[off + 32] >= 12 && memcmp(d + off + 33, "WAITTEST.EXE", 12) == 0) return le32(d + off + 2);
        off += d[off];
    }
    return 0;
}

static void cdrom(void)
{
    const uint8_t *text = (const uint8_t *)0x80010000u;
    uint32_t stale, i;
    unsigned lba;
    int ok;
    uint8_t b[8];

    cd_poll_setup();
    cd_pass_data_ready = 1;
    tw_write32(DPCR, tw_read32(DPCR) | DPCR_ENABLE(3));
    cd_setmode(0x80); /* double speed, 2048-byte sectors */
    lba = find_exe();
    check("cdrom: program file found", lba != 0);
    if (!lba) return;
    /* A sector of the program's text; after the pause the drive may hold
     * the one after it. Either way its bytes are the loaded text. */
    read_at(lba + 1);
    take_sector();
    check("cdrom: sector holds the program's text",
          memcmp(sector, text, 2048) == 0 || memcmp(sector, text + 2048, 2048) == 0);
    check("cdrom: no data request once drained", (CD_INDEX & 0x40) == 0);
    /* Once read out, the FIFO repeats the byte at 0x7F8 of a 2048-byte
     * sector. */
    stale = (sector[0x7F8 / 4] & 0xFFu) * 0x01010101u;

    /* Started with the FIFO exhausted: ends with its stale contents. */
    for (i = 0; i < 16; ++i) spill[i] = 0xDEADBEEFu;
    TW_DMA_BARRIER();
    tw_dma_start(3, tw_addr(spill), 0x00010010u, 0x11000000u);
    ok = dma_done(3);
    check("cdrom: transfer from an exhausted FIFO ends", ok);
    if (!ok) tw_write32(DMA_CHCR(3), 0); /* stop it so the rest can run */
    TW_DMA_BARRIER();
    check_eq("cdrom: exhausted FIFO gives its stale byte", spill[0], stale);
    check_eq("cdrom: ... in every word", spill[15], stale);

    /* Started without the data request: the FIFO is empty. */
    CD_REG3 = 0x00;
    tw_dma_start(3, tw_addr(spill), 0x00010010u, 0x11000000u);
    ok = dma_done(3);
    check("cdrom: transfer without the data request ends", ok);
    if (!ok) tw_write32(DMA_CHCR(3), 0);

    /* The controller is still in step: asking for data again rewinds the
     * sector, and it reads from its first byte. */
    CD_INDEX = 0;
    CD_REG3 = 0x80;
    check("cdrom: data request status again", (CD_INDEX & 0x40) != 0);
    for (i = 0; i < 8; ++i) b[i] = CD_REG2;
    CD_REG3 = 0x00;
    check_eq("cdrom: first bytes after the empty transfers", le32(b), sector[0]);
    check_eq("cdrom: next bytes", le32(b + 4), sector[1]);
    cd_simple("cdrom: Getstat INT3 afterwards", 0x01, 0, 0);
}

/* ---- MDEC: channel 1 before the decode, which is short ------------------- */
static uint32_t mdec_in[32];
static uint32_t mdec_out[256];

static void mdec_setup(void)
{
    int i;
    tw_write32(MDEC_CTRL, 0x80000000u);
    tw_write32(MDEC_CTRL, 0x60000000u); /* both DMA requests on */
    tw_write32(MDEC_DATA, 0x60000000u); /* scale table: 64 x 0x5A82 */
    for (i = 0; i < 32; ++i) tw_write32(MDEC_DATA, 0x5A825A82u);
    /* One 15-bit macroblock: Cr DC 50, Cb DC -40, four Y DC 100, each
     * followed by an end of block; then padding to the 32-word block the
     * input channel moves. */
    mdec_in[0] = 0xFE000432u; /* Cr: DC 50, scale 1 */
    mdec_in[1] = 0xFE0007D8u; /* Cb: DC -40 */
    for (i = 2; i < 6; ++i) mdec_in[i] = 0xFE000464u; /* Y: DC 100 */
    for (i = 6; i < 32; ++i) mdec_in[i] = 0xFE00FE00u;
    TW_DMA_BARRIER();
    tw_write32(DPCR, tw_read32(DPCR) | DPCR_ENABLE(0) | DPCR_ENABLE(1));
}

/* The output channel first (out_bcr: blocks of 32 words), then the decode
 * command and its 32 words of input by channel 0. 1 when the output
 * transfer ended; one that did not is stopped so the rest can run. */
static int mdec_decode(uint32_t out_bcr, uint32_t command, const char *name)
{
    int ok;
    mdec_out[0] = mdec_out[127] = 0;
    TW_DMA_BARRIER();
    tw_dma_start(1, tw_addr(mdec_out), out_bcr, 0x01000200u);
    tw_write32(MDEC_DATA, command);
    tw_dma_start(0, tw_addr(mdec_in), 0x00010020u, 0x01000201u);
    check("mdec: input transfer ends", dma_done(0));
    ok = dma_done(1);
    check(name, ok);
    if (!ok) tw_write32(DMA_CHCR(1), 0);
    TW_DMA_BARRIER();
    return ok;
}

static void mdec(void)
{
    int i;
    mdec_setup();
    /* Asking for two macroblocks (8 blocks of 32 words) of a 15-bit decode
     * of 32 words, which yields one. */
    mdec_decode(0x00080020u, 0x38000020u, "mdec: output started before a short decode ends");
    check_eq("mdec: first pixels", mdec_out[0], 0x42334233u);
    check_eq("mdec: last pixels of the macroblock", mdec_out[127], 0x42334233u);
    check_eq("mdec: idle afterwards", tw_read32(MDEC_CTRL) >> 29, 4);

    /* The MDEC and both channels still work: the same decode with an output
     * transfer of exactly one macroblock. */
    mdec_decode(0x00040020u, 0x38000020u, "mdec: exact output transfer ends");
    check_eq("mdec: pixels of the second decode", mdec_out[0], 0x42334233u);

    /* A decode announcing 64 words of which channel 0 sends 32: the MDEC
     * decodes each macroblock once its blocks are in, so the output
     * transfer of one macroblock ends while the command still waits for its
     * last 32 words. */
    mdec_decode(0x00040020u, 0x38000040u, "mdec: output of a longer decode's finished macroblock ends");
    check_eq("mdec: its first pixels", mdec_out[0], 0x42334233u);
    check_eq("mdec: its last pixels", mdec_out[127], 0x42334233u);
    /* Busy with no output waiting, 32 words still expected (31 = 32 - 1). */
    check_eq("mdec: the command still waits", tw_read32(MDEC_CTRL) >> 29, 5);
    check_eq("mdec: ... for its last 32 words", tw_read32(MDEC_CTRL) & 0xFFFFu, 31);
    for (i = 0; i < 32; ++i) tw_write32(MDEC_DATA, 0xFE00FE00u);
    check_eq("mdec: idle once they came", tw_read32(MDEC_CTRL) >> 29, 4);
    tw_write32(MDEC_CTRL, 0x80000000u);
}

/* ---- SPU: the transfer request bits of SPUSTAT --------------------------- */
static void spu(void)
{
    static const struct {
        const char *name;
        uint16_t mode; /* SPUCNT bits 4-5 */
        uint16_t want; /* SPUSTAT bits 7-10 */
    } modes[] = {
        {"spu: stop", 0, 0x000},
        {"spu: manual write", 1, 0x000},
        {"spu: DMA write", 2, 0x180},
        {"spu: stop again", 0, 0x000},
        {"spu: DMA read", 3, 0x280},
    };
    const uint16_t saved = tw_read16(SPU_CNT);
    unsigned i;
    for (i = 0; i < sizeof modes / sizeof modes[0]; ++i) {
        const uint16_t cnt = (uint16_t)(0x8000u | (modes[i].mode << 4));
        tw_write16(SPU_CNT, cnt);
        /* Mode applied, then the request bits the mode sets. */
        if (!wait16(SPU_STAT, 0x3F, cnt & 0x3F, POLLS)) {
            check(modes[i].name, 0);
            continue;
        }
        if (!wait16(SPU_STAT, 0x780, modes[i].want, POLLS))
            check_eq(modes[i].name, tw_read16(SPU_STAT) & 0x780u, modes[i].want);
        else
            check(modes[i].name, 1);
    }
    tw_write16(SPU_CNT, saved & 0xFFCFu);
    tw_write16(SPU_CNT, saved);
}

/* ---- GPU: GPUSTAT bit 13 ----------------------------------------------------- */
static void gpu(void)
{
    int i, ok = 1;
    uint32_t field;
    tw_write32(GP1, 0x08000001u); /* 320 x 240, NTSC, not interlaced */
    check("gpu: bit 13 reads 1 without interlace", wait32(GPUSTAT, 1u << 13, 1u << 13, POLLS));
    tw_write32(GP1, 0x08000027u); /* 640 x 480 interlaced */
    /* Each field flips the bit: four changes, each with a VBlank between. */
    field = tw_read32(GPUSTAT) & (1u << 13);
    for (i = 0; i < 4 && ok; ++i) {
        tw_write32(I_STAT, ~1u);
        ok = wait32(GPUSTAT, 1u << 13, field ^ (1u << 13), 4 * POLLS);
        check("gpu: field bit changes in 480i", ok);
        check("gpu: ... once a field", ok && (tw_read32(I_STAT) & 1u));
        field ^= 1u << 13;
    }
    tw_write32(GP1, 0x08000001u);
}

/* ---- OTC: link values keep the upper address bits -------------------------- */
static uint32_t ot[4];

static void otc(void)
{
    /* The table through a mirror of RAM (address bits 21-22 set): every link
     * keeps those bits, as the walk of a display list reads them. */
    const uint32_t top = (tw_addr(&ot[3]) & 0x1FFFFFu) | 0x600000u;
    uint32_t link;
    int i;
    tw_write32(DPCR, tw_read32(DPCR) | DPCR_ENABLE(6));
    tw_dma_start(6, top, 4, 0x11000002u);
    check("otc: ends", dma_done(6));
    TW_DMA_BARRIER();
    link = top;
    for (i = 3; i > 0; --i) {
        check_eq("otc: link keeps the upper bits", ot[i], (link - 4) & 0xFFFFFFu);
        link -= 4;
    }
    check_eq("otc: end marker", ot[0], 0x00FFFFFFu);
}

int main(void)
{
    tw_write32(I_MASK, 0); /* every wait polls; no handler takes a line */
    otc();
    gpu();
    spu();
    mdec();
    cdrom();
    return 0;
}
