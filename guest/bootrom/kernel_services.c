/* Services behind the kernel's call tables: memory, string and number
 * helpers, the heap, printf and the GPU ports (A0h), events, root counters, pads, threads and the
 * interrupt exit hook (B0h), root-counter auto-acknowledge (C0h). Every
 * control block stays where the table of tables says, in the console's
 * layout, because the runtime reads them too. */
#include "bootrom.h"
#include "tw_guest.h"

#define A0_TABLE 0x80000200u
#define I_STAT 0x1F801070u
#define I_MASK 0x1F801074u
#define TIMER(t, reg) (0x1F801100u + 16 * (t) + (reg))

#define EV_FREE 0x0000u
#define EV_DISABLED 0x1000u
#define EV_ENABLED 0x2000u
#define EV_READY 0x4000u
#define EV_MODE_CALLBACK 0x1000u
#define EV_MODE_MARK 0x2000u
#define EV_HANDLE 0xF1000000u
#define TH_HANDLE 0xFF000000u

#define PAD_BUF_SIZE 0x22

void kernel_switch_thread(uint32_t tcb);
int k_setjmp(uint32_t *buf);
void k_longjmp(uint32_t *buf, int value) __attribute__((noreturn));

/* Timer 0..2 and VBlank (3): acknowledge-and-leave flags (ChangeClearRCnt). */
ROM_RAM static uint32_t rcnt_clear[4];
ROM_RAM static uint8_t *pad_buf[2];
ROM_RAM static uint32_t pad_started;
ROM_RAM static uint32_t pad_clear;
ROM_RAM static uint8_t pad2_bufs[2][PAD_BUF_SIZE]; /* PAD_init2's own buffers */
ROM_RAM static uint32_t *pad_dr_dest; /* acknowledge VBlank after a poll (ChangeClearPAD) */
ROM_RAM static uint32_t *exit_hook;          /* HookEntryInt record, 0 = none */
ROM_RAM static uint32_t default_exit[12];    /* what ResetEntryInt applies */
ROM_RAM static uint32_t rand_seed;
ROM_RAM static char *strtok_next;
ROM_RAM static struct int_chain rcnt_element;

static inline uint32_t rd32(uint32_t a) { return *(volatile uint32_t *)a; }
static inline void wr32(uint32_t a, uint32_t v) { *(volatile uint32_t *)a = v; }
static inline void wr16(uint32_t a, uint16_t v) { *(volatile uint16_t *)a = v; }

/* ---- memory and strings (A0h) ------------------------------------------------
 * A null pointer makes each of these answer 0 without touching memory. */

static void *k_memcpy(void *d, const void *s, int n)
{
    if (!d || !s) return 0;
    if (n > 0) memcpy(d, s, (size_t)n);
    return d;
}

static void *k_memset(void *d, int c, int n)
{
    if (!d) return 0;
    if (n > 0) memset(d, c, (size_t)n);
    return d;
}

static void *k_memmove(void *d, const void *s, int n)
{
    if (!d || !s) return 0;
    if (n > 0) memmove(d, s, (size_t)n);
    return d;
}

static int k_memcmp(const void *a, const void *b, int n)
{
    if (!a || !b || n <= 0) return 0;
    return memcmp(a, b, (size_t)n);
}

static void *k_memchr(const void *s, int c, int n)
{
    if (!s) return 0;
    const uint8_t *p = s;
    for (int i = 0; i < n; i++)
        if (p[i] == (uint8_t)c) return (void *)(p + i);
    return 0;
}

static void k_bcopy(const void *s, void *d, int n) { k_memmove(d, s, n); }
static void k_bzero(void *d, int n) { k_memset(d, 0, n); }
static int k_bcmp(const void *a, const void *b, int n) { return k_memcmp(a, b, n); }

static size_t k_strlen(const char *s) { return s ? strlen(s) : 0; }

static int k_strcmp(const char *a, const char *b)
{
    if (!a || !b) return a == b ? 0 : a ? 1 : -1;
    return strcmp(a, b);
}

static int k_strncmp(const char *a, const char *b, int n)
{
    if (!a || !b || n <= 0) return (n <= 0 || a == b) ? 0 : a ? 1 : -1;
    return strncmp(a, b, (size_t)n);
}

static char *k_strcpy(char *d, const char *s)
{
    if (!d || !s) return 0;
    return strcpy(d, s);
}

static char *k_strncpy(char *d, const char *s, int n)
{
    if (!d || !s) return 0;
    int i = 0;
    for (; i < n && s[i]; i++) d[i] = s[i];
    for (; i < n; i++) d[i] = 0;
    return d;
}

static char *k_strcat(char *d, const char *s)
{
    if (!d || !s) return 0;
    strcpy(d + strlen(d), s);
    return d;
}

static char *k_strncat(char *d, const char *s, int n)
{
    if (!d || !s) return 0;
    char *e = d + strlen(d);
    int i = 0;
    for (; i < n && s[i]; i++) e[i] = s[i];
    e[i] = 0;
    return d;
}

static char *k_strchr(const char *s, int c)
{
    if (!s) return 0;
    for (;; s++) {
        if (*s == (char)c) return (char *)s;
        if (!*s) return 0;
    }
}

static char *k_strrchr(const char *s, int c)
{
    if (!s) return 0;
    const char *found = 0;
    for (;; s++) {
        if (*s == (char)c) found = s;
        if (!*s) return (char *)found;
    }
}

static int in_list(char c, const char *list)
{
    for (; *list; list++)
        if (*list == c) return 1;
    return 0;
}

static char *k_strpbrk(const char *s, const char *list)
{
    if (!s || !list) return 0;
    for (; *s; s++)
        if (in_list(*s, list)) return (char *)s;
    return 0;
}

static int k_strspn(const char *s, const char *list)
{
    if (!s || !list) return 0;
    int n = 0;
    while (s[n] && in_list(s[n], list)) n++;
    return n;
}

static int k_strcspn(const char *s, const char *list)
{
    if (!s || !list) return 0;
    int n = 0;
    while (s[n] && !in_list(s[n], list)) n++;
    return n;
}

static char *k_strtok(char *s, const char *list)
{
    if (!list) return 0;
    if (!s) s = strtok_next;
    if (!s) return 0;
    s += k_strspn(s, list);
    if (!*s) {
        strtok_next = 0;
        return 0;
    }
    char *end = s + k_strcspn(s, list);
    if (*end) {
        *end = 0;
        strtok_next = end + 1;
    } else {
        strtok_next = 0;
    }
    return s;
}

static char *k_strstr(const char *s, const char *sub)
{
    if (!s || !sub) return 0;
    size_t n = strlen(sub);
    for (; *s; s++)
        if (strncmp(s, sub, n) == 0) return (char *)s;
    return n == 0 ? (char *)s : 0;
}

static int k_toupper(int c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }
static int k_tolower(int c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
static int k_abs(int v) { return v < 0 ? -v : v; }

static int digit_value(int c)
{
    if (c >= '0' && c <= '9') return c - '0';
    c = k_tolower(c);
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    return 99;
}

static uint32_t k_strtoul(const char *s, char **end, int base)
{
    const char *p = s;
    if (!p) {
        if (end) *end = 0;
        return 0;
    }
    while (*p == ' ' || *p == '\t' || *p == '\n') p++;
    int neg = 0;
    if (*p == '-' || *p == '+') neg = *p++ == '-';
    if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
        base = 16;
    } else if (base == 0) {
        base = p[0] == '0' ? 8 : 10;
    }
    if (base < 2 || base > 36) base = 10;
    uint32_t v = 0;
    const char *start = p;
    while (digit_value((unsigned char)*p) < base) v = v * (uint32_t)base + (uint32_t)digit_value((unsigned char)*p++);
    if (end) *end = (char *)(p == start ? s : p);
    return neg ? (uint32_t)-(int32_t)v : v;
}

static int32_t k_strtol(const char *s, char **end, int base) { return (int32_t)k_strtoul(s, end, base); }
static int32_t k_atoi(const char *s) { return (int32_t)k_strtoul(s, 0, 10); }

static int k_rand(void)
{
    rand_seed = rand_seed * 1103515245u + 12345u;
    return (int)((rand_seed >> 16) & 0x7FFF);
}

static void k_srand(uint32_t seed) { rand_seed = seed; }

static int k_printf(const char *fmt, ...)
{
    if (!fmt) return 0;
    va_list ap;
    va_start(ap, fmt);
    int n = vprintf(fmt, ap);
    va_end(ap);
    return n;
}

/* ---- GPU ports (A0h 48h..4Ah, 4Dh) -------------------------------------------------- */

#define GPU_GP0 0x1F801810u
#define GPU_GP1 0x1F801814u

static void k_send_gp1(uint32_t cmd) { wr32(GPU_GP1, cmd); }

/* Waits (bounded) until the GPU takes a command word, then sends it. */
static int k_gpu_cw(uint32_t cmd)
{
    for (int i = 0; i < 100000 && !(rd32(GPU_GP1) & (1u << 26)); i++) {
    }
    wr32(GPU_GP0, cmd);
    return 1;
}

static int k_gpu_cwp(const uint32_t *src, int n)
{
    if (!src) return 0;
    for (int i = 0; i < 100000 && !(rd32(GPU_GP1) & (1u << 26)); i++) {
    }
    for (int i = 0; i < n; i++) wr32(GPU_GP0, src[i]);
    return 1;
}

static uint32_t k_gpu_status(void) { return rd32(GPU_GP1); }

/* ---- heap (A0h 33h, 34h, 37h..39h) ---------------------------------------------
 * First fit over blocks that each start with a header word: the block's
 * byte size (header included, a multiple of 8) with bit 0 set while in use.
 * A zero word ends the heap. */

ROM_RAM static uint32_t *heap_start;        /* InitHeap's heap */
ROM_RAM static uint32_t *kernel_heap_start; /* alloc_kernel_memory's */

/* Lays out a heap over [addr, addr + size): 0 when too small. */
static uint32_t *heap_init(uint32_t addr, uint32_t size)
{
    uint32_t end = (addr + size) & ~7u;
    addr = (addr + 7) & ~7u;
    if (!addr || end < addr + 16) return 0;
    size = end - addr;
    uint32_t *h = (uint32_t *)addr;
    h[0] = size - 8;
    *(uint32_t *)(addr + size - 8) = 0;
    return h;
}

static void k_init_heap(uint32_t addr, uint32_t size) { heap_start = heap_init(addr, size); }

static void *heap_alloc(uint32_t *heap, uint32_t n)
{
    if (!heap || n == 0 || n > 0x00800000u) return 0;
    uint32_t need = (n + 4 + 7) & ~7u;
    for (uint32_t *b = heap; *b; b = (uint32_t *)((uint8_t *)b + (*b & ~1u))) {
        if (*b & 1) continue;
        /* Join the free blocks that follow. */
        uint32_t *next = (uint32_t *)((uint8_t *)b + *b);
        while (*next && !(*next & 1)) {
            *b += *next;
            next = (uint32_t *)((uint8_t *)b + *b);
        }
        if (*b < need) continue;
        if (*b - need >= 16) {
            *(uint32_t *)((uint8_t *)b + need) = *b - need;
            *b = need;
        }
        *b |= 1;
        return b + 1;
    }
    return 0;
}

static void *k_malloc(uint32_t n) { return heap_alloc(heap_start, n); }

/* The block's own header must be in use and inside the heap. */
static uint32_t *heap_block_of(uint32_t *heap, void *p)
{
    if (!heap || !p) return 0;
    for (uint32_t *b = heap; *b; b = (uint32_t *)((uint8_t *)b + (*b & ~1u)))
        if (b + 1 == (uint32_t *)p) return (*b & 1) ? b : 0;
    return 0;
}

static uint32_t *heap_block(void *p) { return heap_block_of(heap_start, p); }

/* alloc_kernel_memory and free_kernel_memory (B0h 00h, 01h): the kernel's
 * own 8 KiB at 0xE000. */
static void *k_alloc_kernel_memory(uint32_t n) { return heap_alloc(kernel_heap_start, n); }

static int k_free_kernel_memory(void *p)
{
    uint32_t *b = heap_block_of(kernel_heap_start, p);
    if (!b) return 0;
    *b &= ~1u;
    return 1;
}

static void k_free(void *p)
{
    uint32_t *b = heap_block(p);
    if (b) *b &= ~1u;
}

static void *k_calloc(uint32_t count, uint32_t size)
{
    if (size && count > 0x00800000u / size) return 0;
    void *p = k_malloc(count * size);
    if (p) memset(p, 0, count * size);
    return p;
}

static void *k_realloc(void *old, uint32_t n)
{
    if (!old) return k_malloc(n);
    uint32_t *b = heap_block(old);
    if (!b) return 0;
    if (n == 0) {
        *b &= ~1u;
        return 0;
    }
    uint32_t have = (*b & ~1u) - 4;
    if (n <= have) return old;
    void *p = k_malloc(n);
    if (!p) return 0;
    memcpy(p, old, have);
    *b &= ~1u;
    return p;
}

/* ---- events (B0h 07h..0Dh, 20h) ------------------------------------------------ */

static uint32_t *evcb(uint32_t handle)
{
    uint32_t i = handle & 0xFFFF;
    return i < kernel_evcb_count ? kernel_evcbs[i] : 0;
}

int kernel_deliver_event(uint32_t cls, uint32_t spec)
{
    for (uint32_t i = 0; i < kernel_evcb_count; i++) {
        uint32_t *e = kernel_evcbs[i];
        if (e[1] != EV_ENABLED || e[0] != cls || e[2] != spec) continue;
        if (e[3] == EV_MODE_CALLBACK) {
            if (e[4]) ((void (*)(uint32_t))EVENT_CALL_ADDR)(e[4]);
        } else if (e[3] == EV_MODE_MARK) {
            e[1] = EV_READY;
        }
    }
    return 0;
}

int kernel_undeliver_event(uint32_t cls, uint32_t spec)
{
    for (uint32_t i = 0; i < kernel_evcb_count; i++) {
        uint32_t *e = kernel_evcbs[i];
        if (e[1] == EV_READY && e[3] == EV_MODE_MARK && e[0] == cls && e[2] == spec) e[1] = EV_ENABLED;
    }
    return 0;
}

static uint32_t k_open_event(uint32_t cls, uint32_t spec, uint32_t mode, uint32_t func)
{
    for (uint32_t i = 0; i < kernel_evcb_count; i++) {
        uint32_t *e = kernel_evcbs[i];
        if (e[1] != EV_FREE) continue;
        e[0] = cls;
        e[2] = spec;
        e[3] = mode;
        e[4] = func;
        e[1] = EV_DISABLED;
        return EV_HANDLE | (uint32_t)i;
    }
    return 0xFFFFFFFFu;
}

/* get_free_EvCB_slot (C0h 04h): the first free event block, or -1. */
static int k_free_evcb_slot(void)
{
    for (uint32_t i = 0; i < kernel_evcb_count; i++)
        if (kernel_evcbs[i][1] == EV_FREE) return (int)i;
    return -1;
}

static int k_close_event(uint32_t h)
{
    uint32_t *e = evcb(h);
    if (e) e[1] = EV_FREE;
    return 1;
}

static int k_enable_event(uint32_t h)
{
    uint32_t *e = evcb(h);
    if (e && e[1] != EV_FREE) e[1] = EV_ENABLED;
    return 1;
}

static int k_disable_event(uint32_t h)
{
    uint32_t *e = evcb(h);
    if (e && e[1] != EV_FREE) e[1] = EV_DISABLED;
    return 1;
}

static int k_test_event(uint32_t h)
{
    volatile uint32_t *e = evcb(h);
    if (!e || e[1] != EV_READY) return 0;
    e[1] = EV_ENABLED;
    return 1;
}

/* Waits for a ready event (interrupts deliver it meanwhile); 0 at once for
 * a free, disabled or unknown one and for a callback event, which never
 * becomes ready. */
static int k_wait_event(uint32_t h)
{
    volatile uint32_t *e = evcb(h);
    if (!e || e[1] == EV_FREE || e[1] == EV_DISABLED || e[3] != EV_MODE_MARK) return 0;
    for (;;) {
        uint32_t status = e[1]; /* one read: an interrupt may change it */
        if (status == EV_READY) break;
        if (status != EV_ENABLED) return 0; /* disabled or closed by a handler */
    }
    e[1] = EV_ENABLED;
    return 1;
}

/* ---- root counters (B0h 02h..06h, C0h 0Ah) -------------------------------------- */

static uint32_t rcnt_irq_bit(uint32_t t) { return t < 3 ? 1u << (4 + t) : 1u; }

/* The counter calls take the counter number from the argument's low 16
 * bits, so the root-counter event classes SDK programs pass (F2000000h + n)
 * select counter n as plain 0..3 does. */
static uint32_t rcnt_number(uint32_t t) { return t & 0xFFFF; }

static int k_init_timer(uint32_t t, uint32_t reload, uint32_t flags)
{
    t = rcnt_number(t);
    if (t > 2) return 0;
    wr16(TIMER(t, 4), 0);
    wr16(TIMER(t, 8), (uint16_t)reload);
    uint16_t mode = (flags & 0x10) ? 0x49 : 0x48;
    if (!(flags & 1)) mode |= 0x100;
    if (flags & 0x1000) mode |= 0x10;
    wr16(TIMER(t, 4), mode);
    return 1;
}

static uint32_t k_get_timer(uint32_t t)
{
    t = rcnt_number(t);
    return t > 2 ? 0 : *(volatile uint16_t *)TIMER(t, 0);
}

static int k_enable_timer_irq(uint32_t t)
{
    t = rcnt_number(t);
    if (t > 3) return 0;
    wr32(I_MASK, rd32(I_MASK) | rcnt_irq_bit(t));
    return t < 3;
}

static int k_disable_timer_irq(uint32_t t)
{
    t = rcnt_number(t);
    if (t <= 3) wr32(I_MASK, rd32(I_MASK) & ~rcnt_irq_bit(t));
    return 1;
}

static int k_restart_timer(uint32_t t)
{
    t = rcnt_number(t);
    if (t > 2) return 0;
    wr16(TIMER(t, 0), 0);
    return 1;
}

static uint32_t k_change_clear_rcnt(uint32_t t, uint32_t flag)
{
    if (t > 3) return 0;
    uint32_t old = rcnt_clear[t];
    rcnt_clear[t] = flag;
    return old;
}

/* ---- pads (B0h 12h..16h, 5Bh) ---------------------------------------------------- */

/* One poll of the pad on port (0 or 1) into its buffer: status (0 answered,
 * FFh none), ID, then the pad's halfwords. A port where nothing answers
 * reads as the console reports it: status, ID and buttons FFh (no button
 * held), whatever InitPAD2's zero fill left there. */
static void pad_poll(int port, uint8_t *buf)
{
    uint8_t b = 0, id = 0, data[PAD_BUF_SIZE - 2];
    joy_select(port);
    int ok = joy_xfer(0x01, &b) > 0 && joy_xfer(0x42, &id) > 0 && joy_xfer(0x00, &b) > 0 && b == 0x5A;
    int n = 0;
    if (ok) {
        int want = (id & 0x0F) ? (id & 0x0F) * 2 : PAD_BUF_SIZE - 2;
        for (; n < want; n++)
            if (joy_xfer(0x00, &data[n]) < 0) break;
    }
    joy_deselect();
    if (!buf) return;
    if (!ok || id == 0xFF) {
        buf[0] = buf[1] = buf[2] = buf[3] = 0xFF;
        return;
    }
    buf[1] = id;
    for (int i = 0; i < n; i++) buf[2 + i] = data[i];
    buf[0] = 0;
}

static int k_init_pad(uint8_t *buf1, int size1, uint8_t *buf2, int size2)
{
    pad_buf[0] = buf1;
    pad_buf[1] = buf2;
    if (buf1 && size1 > 0) memset(buf1, 0, (size_t)(size1 < PAD_BUF_SIZE ? size1 : PAD_BUF_SIZE));
    if (buf2 && size2 > 0) memset(buf2, 0, (size_t)(size2 < PAD_BUF_SIZE ? size2 : PAD_BUF_SIZE));
    return 1;
}

static int k_start_pad(void)
{
    pad_started = 1;
    wr32(I_MASK, rd32(I_MASK) | 1);
    return 1;
}

static int k_stop_pad(void)
{
    pad_started = 0;
    return 1;
}

/* The buttons of one buffer of PAD_init2 in PAD_dr's form: the first button
 * byte in the high half; FFFFh (nothing pressed) for anything but a digital
 * pad (41h) or a 23h device, whose halfword has 07C7h set and bits 6 and 7
 * cleared by its two analogue values above 10h. */
static uint32_t pad_dr_half(const uint8_t *b)
{
    if (b[0] != 0) return 0xFFFF;
    uint32_t h = (uint32_t)b[2] << 8 | b[3];
    if (b[1] == 0x41) return h;
    if (b[1] == 0x23) {
        h |= 0x07C7;
        if (b[4] > 0x10) h &= ~0x40u;
        if (b[5] > 0x10) h &= ~0x80u;
        return h;
    }
    return 0xFFFF;
}

/* PAD_dr: pad 1's buttons in the low half, pad 2's in the high half, also
 * stored at the PAD_init2 destination when there is one (a zero destination
 * is left alone: the console's kernel would write over address 0). */
static uint32_t k_pad_dr(void)
{
    uint32_t v = pad_dr_half(pad2_bufs[0]) | pad_dr_half(pad2_bufs[1]) << 16;
    if (pad_dr_dest) *pad_dr_dest = v;
    return v;
}

/* PAD_init2: the kernel's own buffers, filled with FFh, then InitPAD2 and
 * StartPAD2 over them; the pad handler then keeps the button word at dest
 * up to date. Only types 20000000h and 20000001h are accepted. */
static int k_pad_init2(uint32_t type, uint32_t *dest, uint32_t unused1, uint32_t unused2)
{
    if (type != 0x20000000u && type != 0x20000001u) return 0;
    memset(pad2_bufs, 0xFF, sizeof pad2_bufs);
    k_init_pad(pad2_bufs[0], PAD_BUF_SIZE, pad2_bufs[1], PAD_BUF_SIZE);
    k_start_pad();
    pad_dr_dest = dest;
    return 2;
}

static uint32_t k_change_clear_pad(uint32_t flag)
{
    uint32_t old = pad_clear;
    pad_clear = flag;
    return old;
}

/* The kernel's timer and VBlank handler (priority 1): on VBlank the pads are
 * read first (VBlank is then acknowledged unless ChangeClearPAD(0) said
 * otherwise), then every counter whose interrupt is pending and enabled
 * delivers its event (class F2000000h + counter, spec 2); with its
 * auto-acknowledge flag on the interrupt is acknowledged. Card completion
 * events left by the card calls are delivered on any interrupt. The handler
 * leaves the exception once it acknowledged anything. */
static uint32_t rcnt_irq(void)
{
    uint32_t pending = rd32(I_STAT) & rd32(I_MASK);
    int leave = 0, polled = 0;
    if ((pending & 1) && pad_started && (pad_buf[0] || pad_buf[1])) {
        pad_poll(0, pad_buf[0]);
        pad_poll(1, pad_buf[1]);
        polled = 1;
        if (pad_dr_dest && pad_buf[0] == pad2_bufs[0]) k_pad_dr();
    }
    card_deliver_pending(); /* card completions wait for the next interrupt (VBlank at the latest) */
    for (uint32_t t = 0; t < 4; t++) {
        uint32_t bit = rcnt_irq_bit(t);
        if (!(pending & bit)) continue;
        kernel_deliver_event(0xF2000000u + t, 2);
        if (rcnt_clear[t]) {
            wr32(I_STAT, ~bit);
            leave = 1;
        }
    }
    if (polled && pad_clear) {
        wr32(I_STAT, ~1u);
        leave = 1;
    }
    if (leave) kernel_return_from_exception();
    return 0;
}

/* ---- threads (B0h 0Eh..10h) ------------------------------------------------------ */

int kernel_tcb_index(uint32_t tcb)
{
    uint32_t off = tcb - (uint32_t)kernel_tcbs;
    if (off >= kernel_tcb_count * TCB_SIZE || off % TCB_SIZE) return -1;
    return (int)(off / TCB_SIZE);
}

/* A new thread starts with clean registers, pc, sp = fp and gp, and
 * interrupts enabled (the creator's coprocessor enables kept), whatever an
 * earlier thread left in the block. */
static uint32_t k_open_thread(uint32_t pc, uint32_t sp, uint32_t gp)
{
    for (uint32_t i = 0; i < kernel_tcb_count; i++) {
        uint32_t *t = kernel_tcbs[i];
        if (t[0] != TCB_FREE) continue;
        for (int w = 1; w < TCB_SIZE / 4; w++) t[w] = 0;
        t[0] = TCB_IN_USE;
        t[1] = 0x1000;
        t[TCB_EPC / 4] = pc;
        t[TCB_REG(29) / 4] = sp;
        t[TCB_REG(30) / 4] = sp;
        t[TCB_REG(28) / 4] = gp;
        t[TCB_SR / 4] = (TW_MFC0(12) & 0xF0000000u) | 0x404;
        return TH_HANDLE | (uint32_t)i;
    }
    return 0xFFFFFFFFu;
}

/* get_free_TCB_slot (C0h 05h): the first free thread block, or -1. */
static int k_free_tcb_slot(void)
{
    for (uint32_t i = 0; i < kernel_tcb_count; i++)
        if (kernel_tcbs[i][0] == TCB_FREE) return (int)i;
    return -1;
}

static int k_close_thread(uint32_t h)
{
    uint32_t i = h & 0xFFFF;
    if (i < kernel_tcb_count) kernel_tcbs[i][0] = TCB_FREE;
    return 1;
}

/* Switches to thread h; answers 1 when this thread runs again. An unknown or
 * closed thread is not switched to and answers 0. */
static int k_change_thread(uint32_t h)
{
    uint32_t i = h & 0xFFFF;
    if (i >= kernel_tcb_count || kernel_tcbs[i][0] != TCB_IN_USE) return 0;
    kernel_switch_thread((uint32_t)kernel_tcbs[i]);
    return 1;
}

/* ---- interrupt exit (B0h 18h, 19h) ----------------------------------------------- */

static uint32_t *k_reset_entry_int(void)
{
    exit_hook = 0;
    return default_exit;
}

static void k_hook_entry_int(uint32_t *rec) { exit_hook = (rec == default_exit) ? 0 : rec; }

void kernel_exit_through_hook(void)
{
    if (exit_hook) k_longjmp(exit_hook, 1);
    kernel_return_from_exception();
}

static uint32_t k_get_c0_table(void) { return (uint32_t)kernel_c0_table; }
static uint32_t k_get_b0_table(void) { return (uint32_t)kernel_b0_table; }

/* ---- tables ---------------------------------------------------------------------- */

#define FN(f) ((uint32_t)(f))

static const struct {
    uint16_t index;
    uint32_t fn;
} a0_calls[] = {
    {0x0C, FN(k_strtoul)}, {0x0D, FN(k_strtol)},  {0x0E, FN(k_abs)},     {0x0F, FN(k_abs)},
    {0x10, FN(k_atoi)},    {0x11, FN(k_atoi)},    {0x13, FN(k_setjmp)},  {0x14, FN(k_longjmp)},
    {0x15, FN(k_strcat)},  {0x16, FN(k_strncat)}, {0x17, FN(k_strcmp)},  {0x18, FN(k_strncmp)},
    {0x19, FN(k_strcpy)},  {0x1A, FN(k_strncpy)}, {0x1B, FN(k_strlen)},  {0x1C, FN(k_strchr)},
    {0x1D, FN(k_strrchr)}, {0x1E, FN(k_strchr)},  {0x1F, FN(k_strrchr)}, {0x20, FN(k_strpbrk)},
    {0x21, FN(k_strspn)},  {0x22, FN(k_strcspn)}, {0x23, FN(k_strtok)},  {0x24, FN(k_strstr)},
    {0x25, FN(k_toupper)}, {0x26, FN(k_tolower)}, {0x27, FN(k_bcopy)},   {0x28, FN(k_bzero)},
    {0x29, FN(k_bcmp)},    {0x2A, FN(k_memcpy)},  {0x2B, FN(k_memset)},  {0x2C, FN(k_memmove)},
    {0x2D, FN(k_memcmp)},  {0x2E, FN(k_memchr)},  {0x2F, FN(k_rand)},    {0x30, FN(k_srand)},
    {0x33, FN(k_malloc)},  {0x34, FN(k_free)},    {0x37, FN(k_calloc)},  {0x38, FN(k_realloc)},
    {0x39, FN(k_init_heap)}, {0x3F, FN(k_printf)}, {0x48, FN(k_send_gp1)}, {0x49, FN(k_gpu_cw)},
    {0x4A, FN(k_gpu_cwp)}, {0x4D, FN(k_gpu_status)},
};

static const struct {
    uint16_t index;
    uint32_t fn;
} b0_calls[] = {
    {0x00, FN(k_alloc_kernel_memory)}, {0x01, FN(k_free_kernel_memory)},
    {0x02, FN(k_init_timer)},      {0x03, FN(k_get_timer)},    {0x04, FN(k_enable_timer_irq)},
    {0x05, FN(k_disable_timer_irq)}, {0x06, FN(k_restart_timer)}, {0x07, FN(kernel_deliver_event)},
    {0x08, FN(k_open_event)},      {0x09, FN(k_close_event)},  {0x0A, FN(k_wait_event)},
    {0x0B, FN(k_test_event)},      {0x0C, FN(k_enable_event)}, {0x0D, FN(k_disable_event)},
    {0x0E, FN(k_open_thread)},     {0x0F, FN(k_close_thread)}, {0x10, FN(k_change_thread)},
    {0x12, FN(k_init_pad)},        {0x13, FN(k_start_pad)},    {0x14, FN(k_stop_pad)},
    {0x15, FN(k_pad_init2)},       {0x16, FN(k_pad_dr)},
    {0x18, FN(k_reset_entry_int)}, {0x19, FN(k_hook_entry_int)}, {0x20, FN(kernel_undeliver_event)},
    {0x56, FN(k_get_c0_table)},    {0x57, FN(k_get_b0_table)}, {0x5B, FN(k_change_clear_pad)},
};

void kernel_services_init(void)
{
    for (unsigned i = 0; i < sizeof a0_calls / sizeof a0_calls[0]; i++)
        wr32(A0_TABLE + 4 * a0_calls[i].index, a0_calls[i].fn);
    for (unsigned i = 0; i < sizeof b0_calls / sizeof b0_calls[0]; i++)
        kernel_b0_table[b0_calls[i].index] = b0_calls[i].fn;
    kernel_c0_table[0x04] = FN(k_free_evcb_slot);
    kernel_c0_table[0x05] = FN(k_free_tcb_slot);
    kernel_c0_table[0x0A] = FN(k_change_clear_rcnt);

    for (int t = 0; t < 4; t++) rcnt_clear[t] = 1;
    pad_buf[0] = pad_buf[1] = 0;
    pad_started = 0;
    pad_clear = 1;
    pad_dr_dest = 0;
    exit_hook = 0;
    for (int i = 0; i < 12; i++) default_exit[i] = 0;
    default_exit[0] = FN(kernel_return_from_exception);
    rand_seed = 0x24040001u;
    heap_start = 0;
    kernel_heap_start = heap_init(0x8000E000u, 0x2000);
    strtok_next = 0;

    kernel_services_requeue();
    card_init();
    files_init();
    exec_init();
    misc_init();
}

void kernel_services_requeue_at(uint32_t priority)
{
    if (priority > 3) return;
    for (uint32_t p = 0; p < 4; p++) k_deq_int(p, &rcnt_element);
    rcnt_element.next = 0;
    k_enq_int(priority, &rcnt_element);
}

void kernel_services_requeue(void)
{
    rcnt_element.next = 0;
    rcnt_element.func1 = rcnt_irq;
    rcnt_element.func2 = 0;
    rcnt_element.unused = 0;
    k_enq_int(1, &rcnt_element);
}
