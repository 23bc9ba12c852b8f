/* A game that keeps code in an overlay: the main program reads OVLCODE.RAW
 * from its disc into RAM at 0x80100000 by CD-ROM DMA, as a game's CD
 * library loads its overlays, and calls it once a frame through a call
 * vector, as games reach routines through tables. Each frame
 * paints a bar in the colour of the overlay's result, and every 30 frames
 * the result goes to the TTY. Interrupts stay masked after the load: the
 * frame is paced by polling VBlank in I_STAT, so the run does not depend on
 * where an interrupt would land. OVL_COUNT records are walked a frame. At
 * frame 90 a digest of all of RAM goes to the TTY. */
#include "tw_cdrom.h"
#include "tw_guest.h"
#include "tw_io.h"

#ifndef OVL_COUNT
#define OVL_COUNT 600
#endif

#define GP0 (*(volatile uint32_t *)0xBF801810u)
#define GP1 (*(volatile uint32_t *)0xBF801814u)

void FlushCache(void);

#ifndef OVL_ADDR
#define OVL_ADDR 0x80100000u
#endif

typedef uint32_t (*ovl_fn)(uint32_t *table, uint32_t frame, uint32_t count);

static uint32_t table[OVL_COUNT * 2];
#ifdef OVL_WAIT_GO
/* Set from outside (a debugger's RAM write) to let the frames begin. */
volatile uint32_t ovlcall_go;
#endif
static uint32_t dir[512];

static uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

/* The sector at lba into dst (2048 bytes) through channel 3; 1 when it came. */
static int read_sector(unsigned lba, void *dst)
{
    int t;
    cd_setloc(lba);
    cd_simple("ovlcall: ReadN", 0x06, 0, 0);
    t = cd_wait_irq();
    if (t == 1) {
        CD_INDEX = 0;
        CD_REG3 = 0x00;
        CD_REG3 = 0x80;
        TW_DMA_BARRIER();
        tw_dma_start(3, tw_addr(dst), 0x00010200u, 0x11000000u);
        tw_dma_wait(3, 400000);
        TW_DMA_BARRIER();
    }
    cd_simple("ovlcall: Pause", 0x09, 0, 0);
    cd_wait_answer();
    return t == 1;
}

/* Reads the root directory's OVLCODE.RAW to OVL_ADDR; its size, 0 when missing. */
static uint32_t load_overlay(void)
{
    const uint8_t *d = (const uint8_t *)dir;
    uint32_t off = 0, lba = 0, size = 0, i;
    cd_poll_setup();
    cd_pass_data_ready = 1;
    tw_write32(DPCR, tw_read32(DPCR) | DPCR_ENABLE(3));
    cd_setmode(0x80);
    if (!read_sector(16, dir) || !read_sector(le32(d + 158), dir)) return 0;
    while (off < 2048 && d[off] != 0) {
        if (d[off + 32] >= 11 && memcmp(d + off + 33, "OVLCODE.RAW", 11) == 0) {
            lba = le32(d + off + 2);
            size = le32(d + off + 10);
        }
        off += d[off];
    }
    if (!lba) return 0;
    for (i = 0; i * 2048 < size; ++i)
        if (!read_sector(lba + i, (void *)(uintptr_t)(OVL_ADDR + i * 2048))) return 0;
    return size;
}

/* The call vector at 0xC0: lui t0 / addiu t0 / jr t0 / nop. */
static ovl_fn install_vector(uint32_t target)
{
    volatile uint32_t *v = (volatile uint32_t *)0x800000C0u;
    v[0] = 0x3C080000u | ((target + 0x8000u) >> 16);
    v[1] = 0x25080000u | (target & 0xFFFFu);
    v[2] = 0x01000008u;
    v[3] = 0;
    return (ovl_fn)0xC0;
}

/* A digest of the 2 MiB of RAM (the kernel's, the program's, the overlay's
 * and the stack), word by word. */
static uint32_t ram_digest(void)
{
    const volatile uint32_t *p = (const volatile uint32_t *)0x80000000u;
    uint32_t h = 0x811C9DC5u, i;
    for (i = 0; i < 0x200000u / 4; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

static void wait_vblank(void)
{
    while ((tw_read32(I_STAT) & 1u) == 0) {
    }
    tw_write32(I_STAT, ~1u);
}

int main(void)
{
    uint32_t frame, i, size;
    ovl_fn ovl;

    GP1 = 0x00000000u;
    GP1 = 0x03000000u;
    GP0 = 0xE3000000u;
    GP0 = 0xE4000000u | 1023u | (511u << 10);
    GP0 = 0xE5000000u;

    for (i = 0; i < OVL_COUNT * 2; ++i) table[i] = i * 2654435761u;
    size = load_overlay();
    if (size == 0) {
        puts("ovlcall: cannot load the overlay");
        return 1;
    }
    FlushCache();
    printf("ovlcall: overlay of %u bytes at %08x\n", (unsigned)size, (unsigned)OVL_ADDR);
    ovl = install_vector(OVL_ADDR);
    tw_write32(I_MASK, 0);
    tw_write32(I_STAT, 0);
#ifdef OVL_WAIT_GO
    while (!ovlcall_go) wait_vblank();
#endif

    for (frame = 0;; ++frame) {
        uint32_t sum;
        wait_vblank();
        sum = ovl(table, frame, OVL_COUNT);
        GP0 = 0x02000000u | (sum & 0xFFFFFFu);
        GP0 = ((frame % 8u) * 30u) << 16 | (frame % 20u) * 16u;
        GP0 = (30u << 16) | 16u;
        if (frame % 30u == 0) printf("ovlcall: frame %u sum %08x\n", (unsigned)frame, (unsigned)sum);
        if (frame == 90) printf("ovlcall: ram %08x\n", (unsigned)ram_digest());
    }
    return 0;
}
