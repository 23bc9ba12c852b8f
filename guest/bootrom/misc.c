/* The remaining table entries games reach: the GPU transfer calls, the
 * asynchronous CD calls (carried out at once; their completion event,
 * class F0000003h, is ready when the call returns), the CD driver's set-up
 * calls, the vector and memory-size calls, the sorting and searching
 * helpers, and the entries the console's kernel answers with 0. */
#include "bootrom.h"
#include "tw_guest.h"

#define GP0 0x1F801810u
#define GP1 0x1F801814u
#define D2_MADR 0x1F8010A0u
#define D2_BCR 0x1F8010A4u
#define D2_CHCR 0x1F8010A8u
#define DPCR 0x1F8010F0u
#define DICR 0x1F8010F4u
#define I_STAT 0x1F801070u

#define CD_CLASS 0xF0000003u
#define CD_DONE 0x0020u
#define CD_ERROR 0x8000u

ROM_RAM static uint32_t cd_async_lba;
ROM_RAM static uint8_t cd_async_mode;
ROM_RAM static uint8_t cd_int5[2];

static inline uint32_t rd32(uint32_t a) { return *(volatile uint32_t *)a; }
static inline void wr32(uint32_t a, uint32_t v) { *(volatile uint32_t *)a = v; }

static int k_return_zero(void) { return 0; }

/* ---- GPU (A0h 46h, 47h, 4Bh, 4Ch, 4Eh) ----------------------------------------------- */

/* gpu_sync: waits (bounded) for the GPU to take commands; a DMA in flight
 * is waited for and then switched off. 0, or -1 on timeout. */
static int k_gpu_sync(void)
{
    int i;
    if (rd32(GP1) & 0x60000000u) {
        for (i = 0; i < 1000000 && (rd32(D2_CHCR) & 0x01000000u); i++) {
        }
        if (i == 1000000) return -1;
        for (i = 0; i < 1000000 && !(rd32(GP1) & 0x10000000u); i++) {
        }
        wr32(GP1, 0x04000000u);
        return i == 1000000 ? -1 : 0;
    }
    for (i = 0; i < 1000000 && !(rd32(GP1) & 0x10000000u); i++) {
    }
    return i == 1000000 ? -1 : 0;
}

static uint32_t k_gpu_dw(uint32_t x, uint32_t y, uint32_t w, uint32_t h, const uint32_t *src)
{
    for (int i = 0; i < 1000000 && !(rd32(GP1) & (1u << 26)); i++) {
    }
    wr32(GP0, 0xA0000000u);
    wr32(GP0, (y & 0xFFFF) << 16 | (x & 0xFFFF));
    wr32(GP0, (h & 0xFFFF) << 16 | (w & 0xFFFF));
    uint32_t n = (w & 0xFFFF) * (h & 0xFFFF) / 2;
    if (!src) return 0;
    for (uint32_t i = 0; i < n; i++) wr32(GP0, src[i]);
    return (uint32_t)(src + n);
}

static uint32_t k_gpu_send_dma(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t src)
{
    k_gpu_sync();
    wr32(GP0, 0xA0000000u);
    wr32(GP0, (y & 0xFFFF) << 16 | (x & 0xFFFF));
    wr32(GP0, (h & 0xFFFF) << 16 | (w & 0xFFFF));
    wr32(GP1, 0x04000002u);
    wr32(DPCR, rd32(DPCR) | 0x800);
    wr32(D2_MADR, src);
    wr32(D2_BCR, ((w & 0xFFFF) * (h & 0xFFFF) / 32) << 16 | 0x10);
    wr32(D2_CHCR, 0x01000201u);
    return GP0;
}

static void k_send_gpu_linked_list(uint32_t src)
{
    k_gpu_sync();
    wr32(GP1, 0x04000002u);
    wr32(DICR, 0);
    wr32(DPCR, rd32(DPCR) | 0x800);
    wr32(D2_MADR, src);
    wr32(D2_BCR, 0);
    wr32(D2_CHCR, 0x01000401u);
}

static uint32_t k_gpu_abort_dma(void)
{
    wr32(D2_CHCR, 0x401);
    wr32(GP1, 0x04000000u);
    wr32(GP1, 0x02000000u);
    wr32(GP1, 0x01000000u);
    return GP1;
}

/* ---- asynchronous CD calls (A0h 78h, 7Ch, 7Eh, 81h, 94h) ------------------------------ */

static void cd_event(int ok)
{
    kernel_undeliver_event(CD_CLASS, CD_DONE);
    kernel_undeliver_event(CD_CLASS, CD_ERROR);
    kernel_deliver_event(CD_CLASS, ok ? CD_DONE : CD_ERROR);
}

static uint32_t from_bcd(uint8_t b) { return (b >> 4) * 10u + (b & 15); }

static int k_cd_async_seek(const uint8_t *msf)
{
    if (!msf) return 0;
    uint32_t pos = from_bcd(msf[0]) * 4500 + from_bcd(msf[1]) * 75 + from_bcd(msf[2]);
    if (pos < 150) return 0;
    cd_async_lba = pos - 150;
    cd_event(1);
    return 1;
}

/* Runs a driver step with interrupts off (the drive is polled) and clears
 * the CD interrupt it raised. */
static uint32_t cd_quiet_begin(void)
{
    uint32_t sr = TW_MFC0(12);
    TW_MTC0(12, sr & ~1u);
    return sr;
}

static void cd_quiet_end(uint32_t sr)
{
    wr32(I_STAT, ~0x04u);
    TW_MTC0(12, sr);
}

static int k_cd_async_get_status(uint8_t *dst)
{
    uint32_t sr = cd_quiet_begin();
    uint8_t stat = 0;
    int err = cd_get_stat(&stat);
    cd_quiet_end(sr);
    if (dst) *dst = stat;
    cd_event(!err);
    return err ? 0 : 1;
}

static int k_cd_async_set_mode(uint32_t mode)
{
    uint32_t sr = cd_quiet_begin();
    cd_async_mode = (uint8_t)mode;
    int err = cd_set_mode((uint8_t)mode);
    cd_quiet_end(sr);
    cd_event(!err);
    return err ? 0 : 1;
}

static int k_cd_async_read_sector(uint32_t count, uint8_t *dst, uint32_t mode)
{
    if (!dst) return 0;
    uint32_t size = (mode & 0x20) ? 0x924 : (mode & 0x10) ? 0x918 : 0x800;
    uint32_t sr = cd_quiet_begin();
    cd_async_mode = (uint8_t)mode;
    int err = cd_set_mode((uint8_t)mode);
    if (!err) err = cd_read_sized(cd_async_lba, count, dst, size);
    cd_quiet_end(sr);
    if (!err) cd_async_lba += count;
    cd_event(!err);
    return err ? 0 : 1;
}

static void k_cd_get_int5_err(uint8_t *dst1, uint8_t *dst2)
{
    if (dst1) *dst1 = cd_int5[0];
    if (dst2) *dst2 = cd_int5[1];
}

/* _96_init: the drive set up again as at boot. */
static int k_96_init(void)
{
    uint32_t sr = cd_quiet_begin();
    int err = cd_init();
    cd_quiet_end(sr);
    return err ? 0 : 1;
}

/* ---- vectors, memory size, kernel handlers (A0h 45h, 9Fh; C0h 00h, 07h) ----------------- */

static void k_init_vectors(void) { kernel_install_vectors(0); }
static void k_install_exception_handlers(void) { kernel_install_vectors(1); }

static void k_set_mem(uint32_t megabytes)
{
    if (megabytes == 2 || megabytes == 8) *(volatile uint32_t *)0x80000060u = megabytes;
}

static int k_enqueue_timer_vblank(uint32_t priority)
{
    kernel_services_requeue_at(priority);
    return 1;
}

/* ---- sorting and searching (A0h 0Ah, 12h, 31h, 35h, 36h) ------------------------------- */

static int k_todigit(int c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 9999999;
}

/* atob: a number (the base from its prefix, as strtol with base 0) into
 * *dst; answers the text after it. */
static const char *k_atob(const char *s, int32_t *dst)
{
    if (!s) return 0;
    const char *p = s;
    while (*p == ' ' || *p == '\t') p++;
    int neg = *p == '-';
    if (*p == '-' || *p == '+') p++;
    uint32_t base = 10, v = 0;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        base = 8;
    }
    while ((uint32_t)k_todigit((unsigned char)*p) < base) v = v * base + (uint32_t)k_todigit((unsigned char)*p++);
    if (dst) *dst = neg ? -(int32_t)v : (int32_t)v;
    return p;
}

static void swap_bytes(uint8_t *a, uint8_t *b, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) {
        uint8_t t = a[i];
        a[i] = b[i];
        b[i] = t;
    }
}

/* qsort: a shell sort, in place, with the game's comparison. */
static void k_qsort(uint8_t *base, uint32_t count, uint32_t width, int (*cmp)(const void *, const void *))
{
    if (!base || !cmp || width == 0) return;
    for (uint32_t gap = count / 2; gap > 0; gap /= 2)
        for (uint32_t i = gap; i < count; i++)
            for (uint32_t j = i; j >= gap && cmp(base + (j - gap) * width, base + j * width) > 0; j -= gap)
                swap_bytes(base + (j - gap) * width, base + j * width, width);
}

static void *k_lsearch(const void *key, uint8_t *base, uint32_t count, uint32_t width,
                       int (*cmp)(const void *, const void *))
{
    if (!base || !cmp) return 0;
    for (uint32_t i = 0; i < count; i++)
        if (cmp(key, base + i * width) == 0) return base + i * width;
    return 0;
}

static void *k_bsearch(const void *key, uint8_t *base, uint32_t count, uint32_t width,
                       int (*cmp)(const void *, const void *))
{
    if (!base || !cmp) return 0;
    uint32_t lo = 0, hi = count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        int c = cmp(key, base + mid * width);
        if (c == 0) return base + mid * width;
        if (c < 0) hi = mid;
        else lo = mid + 1;
    }
    return 0;
}

/* ---- tables ----------------------------------------------------------------------------- */

#define FN(f) ((uint32_t)(f))

void misc_init(void)
{
    cd_async_lba = 0;
    cd_async_mode = 0x80;
    cd_int5[0] = cd_int5[1] = 0;
    uint32_t *a0 = (uint32_t *)0x80000200u;
    static const uint8_t zero_a0[] = {0x57, 0x58, 0x59, 0x5A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x79, 0x7A,
                                      0x7B, 0x7D, 0x7F, 0x80, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88,
                                      0x89, 0x8A, 0x8B, 0x8C, 0x8D, 0x8E, 0x8F, 0xB0, 0xB1, 0xB3};
    for (unsigned i = 0; i < sizeof zero_a0; i++) a0[zero_a0[i]] = FN(k_return_zero);
    static const uint8_t zero_c0[] = {0x0E, 0x0F, 0x10, 0x11, 0x14};
    for (unsigned i = 0; i < sizeof zero_c0; i++) kernel_c0_table[zero_c0[i]] = FN(k_return_zero);

    a0[0x0A] = FN(k_todigit);
    a0[0x12] = FN(k_atob);
    a0[0x31] = FN(k_qsort);
    a0[0x35] = FN(k_lsearch);
    a0[0x36] = FN(k_bsearch);
    a0[0x45] = FN(k_init_vectors);
    a0[0x46] = FN(k_gpu_dw);
    a0[0x47] = FN(k_gpu_send_dma);
    a0[0x4B] = FN(k_send_gpu_linked_list);
    a0[0x4C] = FN(k_gpu_abort_dma);
    a0[0x4E] = FN(k_gpu_sync);
    a0[0x54] = a0[0x71] = FN(k_96_init);
    a0[0x56] = a0[0x72] = FN(k_return_zero); /* _96_remove */
    a0[0x78] = FN(k_cd_async_seek);
    a0[0x7C] = FN(k_cd_async_get_status);
    a0[0x7E] = FN(k_cd_async_read_sector);
    a0[0x81] = FN(k_cd_async_set_mode);
    a0[0x94] = FN(k_cd_get_int5_err);
    a0[0x9E] = FN(k_return_zero); /* SetCdromIrqAutoAbort: the kernel polls the drive */
    a0[0x9F] = FN(k_set_mem);
    a0[0xA2] = a0[0xA3] = FN(k_return_zero); /* Enqueue/DequeueCdIntr: likewise */
    kernel_c0_table[0x00] = FN(k_enqueue_timer_vblank);
    kernel_c0_table[0x07] = FN(k_install_exception_handlers);
}
