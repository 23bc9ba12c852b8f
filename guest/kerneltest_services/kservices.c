/* Kernel services as homebrew uses them, all through the call tables:
 * printf and the string and memory helpers, an interrupt chain element with
 * both functions and the HookEntryInt exit, events fired by a root counter
 * (marked ready and by callback), the unknown-syscall event, the pad buffers
 * (printed for the host to compare with the pad it plugged in) and a switch
 * between two threads. */
#include "tw_guest.h"
#include "tw_io.h"

/* Calls the console kernel's services one group at a time and compares each answer, and often the
   kernel's own tables in low memory, with the expected value. main runs the groups in a fixed
   order, because they share kernel state: the heap has to be untouched when heap_calls starts, and
   more_calls comes last since it rebuilds the event and thread tables. Groups that need interrupts
   bracket them with sys_call(2) to enable and sys_call(1) to disable. Handlers report back through
   volatile counters, which the main program polls. */
int k_strtol(const char *s, char **end, int base);
int k_atoi(const char *s);
int k_setjmp(uint32_t *buf);
void k_longjmp(uint32_t *buf, int v);
char *k_strcat(char *d, const char *s);
int k_strcmp(const char *a, const char *b);
int k_strncmp(const char *a, const char *b, int n);
char *k_strcpy(char *d, const char *s);
char *k_strncpy(char *d, const char *s, int n);
int k_strlen(const char *s);
char *k_strchr(const char *s, int c);
char *k_strrchr(const char *s, int c);
int k_strspn(const char *s, const char *l);
int k_strcspn(const char *s, const char *l);
char *k_strtok(char *s, const char *l);
char *k_strstr(const char *s, const char *sub);
int k_toupper(int c);
void *k_memcpy(void *d, const void *s, int n);
void *k_memset(void *d, int c, int n);
void *k_memmove(void *d, const void *s, int n);
int k_memcmp(const void *a, const void *b, int n);
void *k_memchr(const void *s, int c, int n);
int k_printf(const char *fmt, ...);
void *k_malloc(uint32_t n);
void k_free(void *p);
void *k_calloc(uint32_t n, uint32_t size);
void *k_realloc(void *p, uint32_t n);
void k_init_heap(void *addr, uint32_t size);
void SendGP1Command(uint32_t cmd);
int GPU_cw(uint32_t cmd);
uint32_t GetGPUStatus(void);

int InitRCnt(uint32_t t, uint32_t reload, uint32_t flags);
uint32_t GetRCnt(uint32_t t);
int EnableRCntIrq(uint32_t t);
int DisableRCntIrq(uint32_t t);
int RestartRCnt(uint32_t t);
int DeliverEvent(uint32_t cls, uint32_t spec);
uint32_t OpenEvent(uint32_t cls, uint32_t spec, uint32_t mode, void (*fn)(void));
int CloseEvent(uint32_t ev);
int WaitEvent(uint32_t ev);
int TestEvent(uint32_t ev);
int EnableEvent(uint32_t ev);
int DisableEvent(uint32_t ev);
uint32_t OpenTh(void (*pc)(void), uint32_t sp, uint32_t gp);
int CloseTh(uint32_t th);
int ChangeTh(uint32_t th);
int InitPAD(uint8_t *b1, int s1, uint8_t *b2, int s2);
int StartPAD(void);
int StopPAD(void);
uint32_t ChangeClearPAD(uint32_t flag);
int PAD_init2(uint32_t type, uint32_t *dest, uint32_t unused1, uint32_t unused2);
uint32_t PAD_dr(void);
void ReturnFromException(void);
uint32_t *ResetEntryInt(void);
void HookEntryInt(uint32_t *rec);
int SysEnqIntRP(int prio, void *elem);
int SysDeqIntRP(int prio, void *elem);
uint32_t ChangeClearRCnt(uint32_t t, uint32_t flag);
uint32_t sys_call(uint32_t fn);
int todigit(int c);
const char *atob(const char *s, int32_t *out);
void k_qsort(void *base, uint32_t n, uint32_t width, int (*cmp)(const void *, const void *));
void *k_lsearch(const void *key, void *base, uint32_t n, uint32_t width, int (*cmp)(const void *, const void *));
void *k_bsearch(const void *key, void *base, uint32_t n, uint32_t width, int (*cmp)(const void *, const void *));
void SetConf(uint32_t events, uint32_t threads, uint32_t stacktop);
void GetConf(uint32_t *events, uint32_t *threads, uint32_t *stacktop);
uint32_t GetSystemInfo(uint32_t index);
void FlushCache(void);
void *alloc_kernel_memory(uint32_t n);
int free_kernel_memory(void *p);
int get_free_EvCB_slot(void);
int get_free_TCB_slot(void);

/* Upper bound for the polling loops, so an interrupt that does not arrive ends in a failed check
   and not in an endless loop. */
#define SPIN 20000000u

static void strings(void)
{
    char buf[64], other[16];
    check_eq("strlen", k_strlen("kernel"), 6);
    check_eq("strlen null", k_strlen(0), 0);
    check("strcmp less", k_strcmp("abc", "abd") < 0);
    check("strcmp greater", k_strcmp("b", "abc") > 0);
    check_eq("strcmp equal", k_strcmp("same", "same"), 0);
    check_eq("strncmp prefix", k_strncmp("abcX", "abcY", 3), 0);
    check_eq("strcpy answers dst", (uint32_t)k_strcpy(buf, "tarn"), (uint32_t)buf);
    k_strcat(buf, "wheel");
    check_eq("strcat", k_strcmp(buf, "tarnwheel"), 0);
    check_eq("strchr", (uint32_t)k_strchr(buf, 'w'), (uint32_t)(buf + 4));
    /* In "tarnwheel" the letter e stands at offsets 6 and 7; the search from the end has to give
       7. */
    check_eq("strrchr", (uint32_t)k_strrchr(buf, 'e'), (uint32_t)(buf + 7));
    check_eq("strchr miss", (uint32_t)k_strchr(buf, 'z'), 0);
    check_eq("strstr", (uint32_t)k_strstr(buf, "whe"), (uint32_t)(buf + 4));
    check_eq("strspn", k_strspn("aabx", "ab"), 3);
    check_eq("strcspn", k_strcspn("abc,d", ",;"), 3);
    /* The q filling makes the padding visible: copying "ab" with a count of 4 gives a, b, 0, 0 and
       leaves the q at offset 4. */
    k_memset(other, 'q', sizeof other);
    k_strncpy(other, "ab", 4);
    check("strncpy pads with zeros", other[1] == 'b' && other[2] == 0 && other[3] == 0 && other[4] == 'q');
    check_eq("toupper", k_toupper('k'), 'K');
    check_eq("atoi", (uint32_t)k_atoi("-123"), (uint32_t)-123);
    char *end = 0;
    /* Base 0 lets the prefix choose: 0x selects 16, so 1F gives 31 and end is left on the z. */
    check_eq("strtol hex", k_strtol("0x1Fz", &end, 0), 31);
    check("strtol stops at z", end && *end == 'z');

    /* strtok writes terminators into the string, so it works on a copy in buf. A run of delimiters
       counts as one, which is why ",," yields no empty token between two and three. */
    k_strcpy(buf, "one, two,,three");
    char *t1 = k_strtok(buf, ", ");
    char *t2 = k_strtok(0, ", ");
    char *t3 = k_strtok(0, ", ");
    char *t4 = k_strtok(0, ", ");
    check("strtok tokens", t1 && t2 && t3 && !k_strcmp(t1, "one") && !k_strcmp(t2, "two") && !k_strcmp(t3, "three"));
    check_eq("strtok end", (uint32_t)t4, 0);

    static const uint8_t src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t m[12];
    check_eq("memset answers dst", (uint32_t)k_memset(m, 0xEE, sizeof m), (uint32_t)m);
    k_memcpy(m, src, 8);
    check_eq("memcpy", k_memcmp(m, src, 8), 0);
    check_eq("memcpy leaves the rest", m[8], 0xEE);
    /* The destination starts two bytes above the source. A plain ascending copy would read bytes
       it had already overwritten and leave 2 in m[9]; a correct move leaves 8. */
    k_memmove(m + 2, m, 8); /* overlapping, forwards */
    check("memmove overlap", m[2] == 1 && m[9] == 8 && m[0] == 1);
    /* After the move m starts 1, 2, 1, so its third byte differs from the 3 in src. */
    check("memcmp differs", k_memcmp(src, m + 2, 8) == 0 && k_memcmp(src, m, 3) != 0);
    check_eq("memchr", (uint32_t)k_memchr(src, 5, 8), (uint32_t)(src + 4));

    static uint32_t jb[12];
    static volatile int jumped;
    jumped = 0;
    /* This call returns twice: first with 0, then with 7 when k_longjmp resumes here. The second
       pass skips the block below. jumped is static and volatile, so its value does not depend on
       the registers the jump restores. */
    int r = k_setjmp(jb);
    if (r == 0) {
        jumped = 1;
        k_longjmp(jb, 7);
    }
    check_eq("longjmp value", (uint32_t)r, 7);
    check_eq("longjmp came back once", jumped, 1);

    /* printf with more arguments than registers: the rest on the stack. */
    k_printf("printf: %d %u %x %s %c %05d|%-4s|\n", -42, 42u, 0xBEEFu, "str", 'Z', 77, "ab");
    /* The console's flags: - after the width, # for the 0x prefix. */
    k_printf("printf flags: %2d.%2-d|%#10x|%#x|%-10s|\n", 5, 3, 0x78u, 0x1F801814u, "JOY_MODE");
}

static uint32_t heap[1024];

static void heap_calls(void)
{
    /* Only meaningful as the first heap call, before k_init_heap gives the allocator any memory. */
    check_eq("malloc before InitHeap", (uint32_t)k_malloc(16), 0);
    k_init_heap(heap, sizeof heap);
    uint8_t *a = k_malloc(100), *b = k_malloc(200);
    uint32_t lo = (uint32_t)heap, hi = lo + sizeof heap;
    check("malloc inside the heap", a && b && (uint32_t)a >= lo && (uint32_t)b + 200 <= hi);
    check("blocks apart", a + 100 <= b || b + 200 <= a);
    check_eq("aligned", ((uint32_t)a | (uint32_t)b) & 3, 0);
    k_memset(a, 0xA5, 100);
    k_memset(b, 0x5A, 200);
    k_free(a);
    /* The 40 bytes fit in the freed 100-byte block, so the same address comes back. From here a
       names a live block again, which the first k_free(a) below releases. */
    check_eq("freed block reused", (uint32_t)k_malloc(40), (uint32_t)a);
    check_eq("other block untouched", b[199], 0x5A);
    check_eq("too big", (uint32_t)k_malloc(sizeof heap), 0);
    uint8_t *c = k_calloc(10, 10);
    check("calloc zeroes", c && c[0] == 0 && c[99] == 0);
    /* Growing from 200 to 600 bytes may move the block, so only d is used afterwards; offsets 0
       and 199 are the ends of the old contents. */
    uint8_t *d = k_realloc(b, 600);
    check("realloc keeps the contents", d && d[0] == 0x5A && d[199] == 0x5A);
    k_free(d);
    k_free(c);
    k_free(a);
    k_free(a); /* twice: ignored */
    /* 4096 - 64 = 4032 bytes can be had only if the freed pieces were joined again. The 64 bytes
       leave room for the allocator's own bookkeeping. */
    check("whole heap again", k_malloc(sizeof heap - 64) != 0);
}

static void gpu_ports(void)
{
    /* Display mode 320 wide NTSC, then 640 wide PAL: the width shows in
     * GPUSTAT bits 17..18, PAL in bit 20. */
    SendGP1Command(0x08000001u);
    /* The shift and mask keep GPUSTAT bits 16..20, so 0x02 means bit 17 alone: width code 1, 320
       pixels, with the PAL bit clear. */
    check_eq("GP1 display mode 1", (GetGPUStatus() >> 16) & 0x1F, 0x02);
    SendGP1Command(0x08000003u | 0x08);
    /* 0x16 is binary 10110: width code 3 in bits 17..18 for 640 pixels, and bit 20 set for PAL. */
    check_eq("GP1 display mode 2", (GetGPUStatus() >> 16) & 0x1F, 0x16);
    check_eq("GetGPUStatus reads GPUSTAT", GetGPUStatus(), tw_read32(0x1F801814u));
    /* GP0 E1h: the draw mode's texture page bits show in GPUSTAT. */
    GPU_cw(0xE1000005u);
    check_eq("GP0 through GPU_cw", GetGPUStatus() & 0x1F, 0x05);
}

/* ---- interrupt chain and exit hook ---------------------------------------------- */

struct chain {
    /* The kernel reads this layout, so the order is fixed. func1 runs first although it is stored
       after func2; a nonzero answer from it makes the kernel call func2 with that answer. */
    uint32_t next, func2, func1, unused;
};
static struct chain element;
/* Written during interrupt handling and polled by the main program, hence volatile. */
static volatile uint32_t vblanks, second_value, second_calls, hook_calls;
/* Laid out like a setjmp buffer: word 0 is the address to continue at and word 1 the stack
   pointer. The remaining words stay zero. */
static uint32_t hook_rec[12];
static uint32_t hook_stack[256];

static uint32_t on_vblank(void)
{
    /* With no VBlank pending the answer is 0, so the second function is skipped and the other
       interrupt bits are left alone. */
    if (!(tw_read32(I_STAT) & 1)) return 0;
    /* Writing 0 to an I_STAT bit acknowledges it and writing 1 leaves it, so ~1u clears VBlank
       only. */
    tw_write32(I_STAT, ~1u);
    vblanks++;
    return 0x1234;
}

static uint32_t on_vblank_second(uint32_t v)
{
    second_value = v;
    second_calls++;
    return 0;
}

/* The kernel jumps here through hook_rec and does not call it, so there is no caller to return to;
   it has to leave through ReturnFromException. */
static void exit_hook(void)
{
    hook_calls++;
    ReturnFromException();
}

static void interrupts(void)
{
    element.func1 = (uint32_t)on_vblank;
    element.func2 = (uint32_t)on_vblank_second;
    check_eq("SysEnqIntRP", SysEnqIntRP(0, &element), 1);
    /* Index 3 stands for VBlank. With its flag at 0 the kernel's own handler no longer
       acknowledges that interrupt, which leaves it to on_vblank. The call answers the previous
       flag. */
    check_eq("clear flag default on", ChangeClearRCnt(3, 0), 1);
    hook_rec[0] = (uint32_t)exit_hook;
    /* The stack grows down from here. The four words above, 16 bytes, are the argument area a
       called function may write to. */
    hook_rec[1] = (uint32_t)&hook_stack[252];
    HookEntryInt(hook_rec);
    /* Drops a VBlank left pending from earlier before the line is unmasked. */
    tw_write32(I_STAT, ~1u);
    tw_write32(I_MASK, 1);
    sys_call(2);
    for (uint32_t spin = 0; spin < SPIN && hook_calls < 3; spin++) {
    }
    /* Interrupts go off before the counters are compared, so no VBlank can change one between two
       reads. */
    sys_call(1);
    tw_write32(I_MASK, 0);
    check("vblanks handled", vblanks >= 3);
    check_eq("second function got the first one's answer", second_value, 0x1234);
    check("second function ran each time", second_calls == vblanks);
    check("exit hook ran after the chains", hook_calls >= 3);
    ResetEntryInt();
    check_eq("clear flag back", ChangeClearRCnt(3, 1), 0);
    check_eq("SysDeqIntRP", SysDeqIntRP(0, &element), 1);
    check_eq("SysDeqIntRP again", SysDeqIntRP(0, &element), 0);
}

/* ---- events --------------------------------------------------------------------- */

static volatile uint32_t callbacks;
static void on_timer(void)
{
    /* printf from an event function: it runs on the kernel's stack. */
    if (callbacks++ == 0) k_printf("event function: %s %d\n", "timer", 2);
}

static void events(void)
{
    /* The word at 0x80000120 holds the address of the event table and the one at 0x80000124 its
       size in bytes. */
    uint32_t table = tw_read32(0x80000120u);
    sys_call(1);
    uint32_t ev = OpenEvent(0xF2000002u, 2, 0x2000, 0);
    check_eq("OpenEvent handle", ev & 0xFFFF0000u, 0xF1000000u);
    /* The low half of a handle is the index of a 28-byte block: handle 0xF1000003 would be at
       table + 84. The second word is the state: 0 free, 0x1000 disabled, 0x2000 enabled, 0x4000
       ready. */
    uint32_t block = table + 28 * (ev & 0xFFFF);
    check_eq("EvCB class", tw_read32(block), 0xF2000002u);
    check_eq("EvCB opened disabled", tw_read32(block + 4), 0x1000);
    check_eq("EvCB spec", tw_read32(block + 8), 2);
    check_eq("EvCB mode", tw_read32(block + 12), 0x2000);
    check_eq("WaitEvent on a disabled event", WaitEvent(ev), 0);
    check_eq("EnableEvent", EnableEvent(ev), 1);
    check_eq("EvCB enabled", tw_read32(block + 4), 0x2000);
    check_eq("TestEvent not ready", TestEvent(ev), 0);

    /* Root counter 2: interrupt at the target, reset there. SDK programs
     * name the counter by its event class (F2000000h + n): the kernel takes
     * the low 16 bits. */
    check_eq("InitRCnt", InitRCnt(0xF2000002u, 0x4000, 0x1000), 1);
    check_eq("InitRCnt bad counter", InitRCnt(4, 0x4000, 0x1000), 0);
    check_eq("InitRCnt bad counter class", InitRCnt(0xF2000004u, 0x4000, 0x1000), 0);
    check_eq("timer 2 target", tw_read16(0x1F801128u), 0x4000);
    /* 0x158 sets bits 3, 4, 6 and 8: reset at the target, interrupt at the target, repeat, and a
       clock source bit. The mask drops the status bits above, which change while the counter runs. */
    check_eq("timer 2 mode", tw_read16(0x1F801124u) & 0x3FF, 0x158);
    check_eq("EnableRCntIrq", EnableRCntIrq(0xF2000002u), 1);
    check_eq("I_MASK bit 6", tw_read32(I_MASK) & 0x40, 0x40);
    uint32_t c1 = GetRCnt(0xF2000002u), c2 = GetRCnt(0xF2000002u);
    check("counter runs", c1 != c2);
    check_eq("RestartRCnt", RestartRCnt(0xF2000002u), 1);
    /* The counter keeps running between the two calls, so the check allows a small value and does
       not ask for exactly 0. */
    check("RestartRCnt starts from zero", GetRCnt(2) < 0x1000);
    /* Interrupts have been off since the start of this function. They must be on before WaitEvent,
       which otherwise would wait for a timer interrupt that cannot be taken. */
    sys_call(2);
    check_eq("WaitEvent", WaitEvent(ev), 1);
    /* A successful WaitEvent uses up the ready state, 0x4000 back to 0x2000, so the TestEvent loop
       below needs a new interrupt. */
    check_eq("ready goes back to enabled", tw_read32(block + 4), 0x2000);
    uint32_t spin = 0;
    while (!TestEvent(ev) && spin < SPIN) spin++;
    check("TestEvent turns ready again", spin < SPIN);

    /* Mode 0x1000 calls the function and does not mark the event ready, unlike the 0x2000 used for
       ev. Both events listen to the same class and spec. */
    uint32_t cb = OpenEvent(0xF2000002u, 2, 0x1000, on_timer);
    EnableEvent(cb);
    for (spin = 0; spin < SPIN && callbacks < 3; spin++) {
    }
    check("callback event ran", callbacks >= 3);
    check_eq("callback event never ready", TestEvent(cb), 0);
    DisableEvent(cb);
    sys_call(1);
    /* Taken with interrupts off, so no callback can slip in before the copy. The timer still
       interrupts during the delay below, and only the disabled state keeps the count still. */
    uint32_t seen = callbacks;
    sys_call(2);
    for (spin = 0; spin < 200000u; spin++) {
    }
    sys_call(1);
    check_eq("disabled callback event stays quiet", callbacks, seen);
    DisableRCntIrq(0xF2000002u);
    check_eq("I_MASK bit 6 off", tw_read32(I_MASK) & 0x40, 0);

    /* DeliverEvent from the program and the unknown-syscall event. */
    EnableEvent(cb);
    /* The timer's interrupt is masked by now, so this delivery alone accounts for the one extra
       callback. */
    DeliverEvent(0xF2000002u, 2);
    check_eq("DeliverEvent runs the callback", callbacks, seen + 1);
    uint32_t sc = OpenEvent(0xF0000010u, 0x4000, 0x2000, 0);
    EnableEvent(sc);
    sys_call(0x55);
    check_eq("unknown syscall delivers its event", TestEvent(sc), 1);

    CloseEvent(ev);
    CloseEvent(cb);
    CloseEvent(sc);
    check_eq("CloseEvent frees the block", tw_read32(block + 4), 0);

    /* A full table answers FFFFFFFFh. */
    uint32_t blocks = tw_read32(0x80000124u) / 28;
    /* n ends as the number of successful opens, and the failing answer is not closed. The count
       can match the table only because the earlier events were closed first. */
    uint32_t handles[65];
    uint32_t n = 0;
    for (; n < 65; n++) {
        handles[n] = OpenEvent(0x12345678u, 1, 0x2000, 0);
        if (handles[n] == 0xFFFFFFFFu) break;
    }
    check_eq("table fills up", n, blocks);
    for (uint32_t i = 0; i < n; i++) CloseEvent(handles[i]);
}

/* ---- pads ----------------------------------------------------------------------- */

static uint8_t pad1[0x22], pad2[0x22];

static void pads(void)
{
    check_eq("InitPAD", InitPAD(pad1, 0x22, pad2, 0x22), 1);
    /* The pad poll acknowledges VBlank itself, as the counter does not. */
    check_eq("ChangeClearPAD default on", ChangeClearPAD(1), 1);
    ChangeClearRCnt(3, 0);
    StartPAD();
    /* The kernel fills the buffers during interrupts, so they are read through volatile pointers. */
    volatile uint8_t *p1 = pad1, *p2 = pad2;
    /* 0x55 marks a buffer as not yet polled; the poll replaces the first byte with a status, 0 for
       an answer or 0xFF for none. */
    p1[0] = 0x55;
    p2[0] = 0x55;
    sys_call(2);
    uint32_t spin = 0;
    while ((p1[0] == 0x55 || p2[0] == 0x55) && spin < SPIN) spin++;
    sys_call(1);
    StopPAD();
    ChangeClearRCnt(3, 1);
    tw_write32(I_MASK, 0);
    check("pad buffers filled", spin < SPIN);
    k_printf("pads: %02x %02x %02x%02x / %02x\n", p1[0], p1[1], p1[2], p1[3], p2[0]);

    /* PAD_init2 polls into the kernel's own buffers and keeps the button
     * word at the given address; PAD_dr reads the same word. */
    static volatile uint32_t buttons;
    check_eq("PAD_init2 refuses other types", PAD_init2(0x10000000u, (uint32_t *)&buttons, 0, 0), 0);
    /* A marker value; the loop below ends once the poll has replaced it with a button word. */
    buttons = 0x5A5A5A5Au;
    check_eq("PAD_init2", PAD_init2(0x20000001u, (uint32_t *)&buttons, 0, 0), 2);
    sys_call(2);
    for (spin = 0; buttons == 0x5A5A5A5Au && spin < SPIN; spin++) {
    }
    sys_call(1);
    check("PAD_init2 button word written", spin < SPIN);
    /* Interrupts are off again, so no poll can change the word between this copy and PAD_dr. */
    uint32_t seen = buttons;
    check_eq("PAD_dr", PAD_dr(), seen);
    StopPAD();
    tw_write32(I_MASK, 0);
    k_printf("pad_dr: %08x\n", seen);
}

/* ---- threads -------------------------------------------------------------------- */

static uint32_t thread_stack[512];
static volatile uint32_t thread_runs, thread_local_copy;
#define MAIN_THREAD 0xFF000000u

/* Runs until its thread is closed and must not return, as nothing called it. Each ChangeTh stops
   it there, and the next switch continues after that call, so local goes 110, 120, 130. */
static void thread_main(void)
{
    uint32_t local = 100; /* kept in the thread's own registers and stack */
    for (;;) {
        local += 10;
        thread_runs++;
        thread_local_copy = local;
        ChangeTh(MAIN_THREAD);
    }
}

static void threads(void)
{
    uint32_t gp;
    /* The new thread gets the same global pointer, so gp-relative data is reached at the same
       addresses as in the main thread. */
    __asm__ volatile("move %0, $gp" : "=r"(gp));
    uint32_t th = OpenTh(thread_main, (uint32_t)&thread_stack[508], gp);
    check_eq("OpenTh handle", th & 0xFFFF0000u, 0xFF000000u);
    check("OpenTh not the main thread", th != MAIN_THREAD);
    /* The low half of the handle indexes 192-byte thread blocks, whose table address is kept at
       0x80000110. The first word is the state, 0x4000 in use or 0x1000 free, and the saved program
       counter is at offset 0x88. */
    uint32_t tcb = tw_read32(0x80000110u) + 192 * (th & 0xFFFF);
    check_eq("TCB in use", tw_read32(tcb), 0x4000);
    check_eq("TCB pc", tw_read32(tcb + 0x88), (uint32_t)thread_main);
    uint32_t mine = 0x5EED;
    for (int i = 1; i <= 3; i++) {
        /* The call comes back only when the thread switches to main again, so the counters checked
           next already hold this round's values. */
        check_eq("ChangeTh answers 1", ChangeTh(th), 1);
        check_eq("thread ran", thread_runs, (uint32_t)i);
        check_eq("thread kept its state", thread_local_copy, 100u + 10u * (uint32_t)i);
        /* 0x80000108 leads to a word that points to the current thread's block. Main uses the
           first block, so that pointer equals the table's address. */
        check_eq("current thread is main again", tw_read32(tw_read32(0x80000108u)), tw_read32(0x80000110u));
    }
    check_eq("main kept its state", mine, 0x5EED);
    check_eq("CloseTh", CloseTh(th), 1);
    check_eq("TCB free", tw_read32(tcb), 0x1000);
    check_eq("ChangeTh to a closed thread", ChangeTh(th), 0);
    uint32_t more[4];
    int opened = 0;
    for (; opened < 4; opened++) {
        more[opened] = OpenTh(thread_main, (uint32_t)&thread_stack[508], gp);
        if (more[opened] == 0xFFFFFFFFu) break;
    }
    /* One block belongs to the main thread. A table of 768 bytes has four, so three more threads
       can be opened. */
    check_eq("TCB table full after the free ones", (uint32_t)opened, tw_read32(0x80000114u) / 192 - 1);
    for (int i = 0; i < opened; i++) CloseTh(more[i]);
}

/* ---- the rest: helpers, kernel memory, configuration ------------------------------ */

static int cmp_words(const void *a, const void *b)
{
    int32_t x = *(const int32_t *)a, y = *(const int32_t *)b;
    /* Comparing and not subtracting keeps the sign right even where x - y would overflow. */
    return x < y ? -1 : x > y;
}

static void more_calls(void)
{
    /* Packs two answers into one check: 15 * 100 + 7 = 1507. */
    check_eq("todigit", (uint32_t)todigit('f') * 100 + (uint32_t)todigit('7'), 1507);
    int32_t v = 0;
    const char *rest = atob("0x1F,", &v);
    check("atob", v == 31 && rest && *rest == ',');

    int32_t words[9] = {5, -3, 99, 0, 7, 7, -100, 42, 1};
    k_qsort(words, 9, 4, cmp_words);
    int sorted = 1;
    for (int i = 1; i < 9; i++) sorted &= words[i - 1] <= words[i];
    check("qsort", sorted && words[0] == -100 && words[8] == 99);
    int32_t key = 42;
    /* Sorted, the words are -100, -3, 0, 1, 5, 7, 7, 42, 99, so 42 is at index 7. It occurs once,
       which leaves the binary search one possible answer. */
    check_eq("bsearch", (uint32_t)k_bsearch(&key, words, 9, 4, cmp_words), (uint32_t)&words[7]);
    key = 6;
    check_eq("bsearch miss", (uint32_t)k_bsearch(&key, words, 9, 4, cmp_words), 0);
    key = 7;
    /* 7 is stored twice, at 5 and 6; a linear search has to stop at the first. */
    check_eq("lsearch", (uint32_t)k_lsearch(&key, words, 9, 4, cmp_words), (uint32_t)&words[5]);

    uint8_t *a = alloc_kernel_memory(100), *b = alloc_kernel_memory(100);
    check("kernel memory in the kernel's area",
          a && b && (uint32_t)a >= 0x8000E000u && (uint32_t)b + 100 <= 0x80010000u && a != b);
    check_eq("free_kernel_memory", free_kernel_memory(a), 1);
    check_eq("kernel memory reused", (uint32_t)alloc_kernel_memory(50), (uint32_t)a);
    /* 0x4000 bytes is twice the 0x2000 between the two bounds checked above, so it cannot fit. */
    check_eq("kernel memory too big", (uint32_t)alloc_kernel_memory(0x4000), 0);

    check_eq("GetSystemInfo RAM size", GetSystemInfo(5), 2048);
    check_eq("GetSystemInfo flags", GetSystemInfo(1), 3);
    FlushCache();

    /* SetConf frees every event and resizes the tables; GetConf reads the
     * counts back. */
    uint32_t ev = 0, th = 0, top = 0;
    SetConf(8, 2, 0x801FFF00u);
    GetConf(&ev, &th, &top);
    check("GetConf after SetConf", ev == 8 && th == 2 && top == 0x801FFF00u);
    check_eq("EvCB table size", tw_read32(0x80000124u), 8 * 28);
    check_eq("TCB table size", tw_read32(0x80000114u), 2 * 192);
    /* Follows the pointer at 0x80000108 to the current thread's block and reads its state, which
       has to be in use after the tables were rebuilt. */
    check_eq("current thread kept", tw_read32(tw_read32(tw_read32(0x80000108u))), 0x4000);
    check_eq("free EvCB slot", (uint32_t)get_free_EvCB_slot(), 0);
    /* Slot 0 holds the running main thread, so the first free one is 1. */
    check_eq("free TCB slot", (uint32_t)get_free_TCB_slot(), 1);
    /* One more than the eight events configured, so the loop can reach the refusal. */
    uint32_t handles[9];
    int opened = 0;
    for (; opened < 9; opened++)
        if ((handles[opened] = OpenEvent(0x12345678u, 1, 0x2000, 0)) == 0xFFFFFFFFu) break;
    check_eq("events after SetConf", (uint32_t)opened, 8);
    check_eq("no free EvCB slot", (uint32_t)get_free_EvCB_slot(), (uint32_t)-1);
    for (int i = 0; i < opened; i++) CloseEvent(handles[i]);
    /* Goes back to larger tables, 16 events and 4 threads. */
    SetConf(16, 4, 0x801FFFF0u);
}

int main(void)
{
    strings();
    heap_calls();
    gpu_ports();
    interrupts();
    events();
    pads();
    threads();
    more_calls();
    k_printf("kservices: %s\n", "finished");
    /* Prints the totals and then loops forever, so main needs no return statement. */
    guest_done();
}
