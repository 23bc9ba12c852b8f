/* The boot ROM's kernel: vectors in low RAM, the table of tables (exception
 * chains, process, thread and event control blocks), system calls, the
 * exception handler walking the four priority chains, and a single TTY line
 * for every call that is not implemented. The services behind the call
 * tables are in kernel_services.c. */
#include "bootrom.h"
#include "tw_guest.h"

void kernel_a0_dispatch(void);
void kernel_b0_dispatch(void);
void kernel_c0_dispatch(void);
void kernel_exception_entry(void);

ROM_RAM uint32_t kernel_b0_table[0x60];
ROM_RAM uint32_t kernel_c0_table[0x20];
ROM_RAM uint32_t kernel_pcb[1]; /* process control block: current TCB */
ROM_RAM uint32_t kernel_tcbs[TCB_MAX][TCB_SIZE / 4];
ROM_RAM uint32_t kernel_evcbs[EVCB_MAX][EVCB_SIZE / 4];
ROM_RAM uint32_t kernel_tcb_count, kernel_evcb_count;
/* Exception control blocks: the first element of each priority chain and an
 * unused word. */
ROM_RAM static struct int_chain *kernel_excb[4][2];
ROM_RAM static uint32_t kernel_unimpl_seen[(0xC0 + 0x60 + 0x20 + 31) / 32];
ROM_RAM uint32_t kernel_exception_stack[1024]; /* 4 KiB: event functions run on it */

static inline void poke32(uint32_t addr, uint32_t v) { *(volatile uint32_t *)addr = v; }

/* LUI/ADDIU/JR/NOP through register r (t0 = 8 for the call vectors, k0 =
 * 26 for the exception vector). */
static void put_vector(uint32_t at, uint32_t reg, uint32_t target)
{
    uint32_t hi = (target >> 16) + ((target & 0x8000) ? 1 : 0);
    poke32(at + 0, 0x3C000000u | (reg << 16) | (hi & 0xFFFF));
    poke32(at + 4, 0x24000000u | (reg << 21) | (reg << 16) | (target & 0xFFFF));
    poke32(at + 8, (reg << 21) | 0x08);
    poke32(at + 12, 0);
}

void kernel_putchar(int c) { *(volatile uint8_t *)KERNEL_TTY_PORT = (uint8_t)c; }

static int k_putchar(int c)
{
    kernel_putchar(c);
    return c & 0xFF;
}

static int k_puts(const char *s)
{
    if (!s) s = "<NULL>";
    while (*s) kernel_putchar((unsigned char)*s++);
    return 1;
}

static int k_return_from_exception(void)
{
    /* Leaves the handler at once: the registers come back from the TCB. */
    ((void (*)(void))kernel_return_from_exception)();
    return 0;
}

int k_enq_int(uint32_t priority, struct int_chain *e)
{
    if (priority > 3 || !e) return 0;
    /* Enqueued twice would make the chain a loop. */
    for (struct int_chain *q = kernel_excb[priority][0]; q; q = q->next)
        if (q == e) return 1;
    e->next = kernel_excb[priority][0];
    kernel_excb[priority][0] = e;
    return 1;
}

int k_deq_int(uint32_t priority, struct int_chain *e)
{
    if (priority > 3) return 0;
    for (struct int_chain **p = &kernel_excb[priority][0]; *p; p = &(*p)->next) {
        if (*p == e) {
            *p = e->next;
            return 1;
        }
    }
    return 0;
}

uint32_t kernel_unimplemented(uint32_t vector, uint32_t function)
{
    uint32_t index = vector == 0xA0 ? function : vector == 0xB0 ? 0xC0 + function : 0x120 + function;
    int once = 1;
    if (index < 0x140) {
        uint32_t bit = 1u << (index & 31);
        once = !(kernel_unimpl_seen[index >> 5] & bit);
        kernel_unimpl_seen[index >> 5] |= bit;
    }
    if (once) printf("kernel: %02Xh function %02Xh is not implemented (returns 0)\n", (unsigned)vector,
                     (unsigned)function);
    return 0;
}

/* The registers of the exception being reported as unresolved (0 when
 * A(40h) is called outside the handler). */
ROM_RAM static uint32_t *unresolved_tcb;

/* The default SystemErrorUnresolvedException (A(40h)): the console stops
 * there. The report names the exception when the handler called it. */
void kernel_unresolved_exception(void)
{
    uint32_t *tcb = unresolved_tcb;
    if (tcb)
        printf("kernel: unhandled exception %u at %08X (cause %08X)\n", (unsigned)((tcb[TCB_CAUSE / 4] >> 2) & 0x1F),
               (unsigned)tcb[TCB_EPC / 4], (unsigned)tcb[TCB_CAUSE / 4]);
    else
        printf("kernel: SystemErrorUnresolvedException\n");
    boot_show_failure();
    for (;;) {
    }
}

/* Exception handler body; tcb holds the interrupted registers. Every
 * element of every chain runs (priority 0 first), for interrupts and the
 * other exceptions alike; a second function runs when the first one answers
 * nonzero. An element may leave at once through ReturnFromException. After
 * an interrupt the hook set with HookEntryInt runs, if any; else the
 * interrupted code resumes. Any other exception (BRK, bus and address
 * errors, overflow, reserved instructions, unusable coprocessors) delivers
 * its event and goes to A(40h), SystemErrorUnresolvedException, which a
 * program may replace with its own handler: when that returns, the
 * registers come back from the TCB (with the EPC it may have moved). */
void kernel_exception(uint32_t *tcb)
{
    uint32_t cause = tcb[TCB_CAUSE / 4];
    uint32_t code = (cause >> 2) & 0x1F;
    if (code == 8) { /* SYSCALL: a0 selects the function */
        uint32_t *sr = &tcb[TCB_SR / 4];
        uint32_t a0 = tcb[TCB_REG(4) / 4];
        tcb[TCB_EPC / 4] += 4;
        if (a0 == 0) {
            /* no function */
        } else if (a0 == 1) { /* EnterCriticalSection */
            tcb[TCB_REG(2) / 4] = (*sr & 0x404) == 0x404;
            *sr &= ~0x404u;
        } else if (a0 == 2) { /* ExitCriticalSection */
            *sr |= 0x404;
        } else if (a0 == 3) { /* ChangeThread: a1 is the new TCB */
            uint32_t to = tcb[TCB_REG(5) / 4];
            if (kernel_tcb_index(to) >= 0 && *(uint32_t *)to == TCB_IN_USE) kernel_pcb[0] = to;
        } else {
            kernel_deliver_event(0xF0000010u, 0x4000);
        }
        return;
    }
    for (int p = 0; p < 4; p++)
        for (struct int_chain *e = kernel_excb[p][0]; e; e = e->next) {
            if (!e->func1) continue;
            uint32_t r = e->func1();
            if (r && e->func2) e->func2(r);
        }
    if (code == 0) { /* interrupt */
        kernel_exit_through_hook();
        return;
    }
    kernel_deliver_event(0xF0000010u, 0x1000);
    unresolved_tcb = tcb;
    uint32_t handler = *(volatile uint32_t *)(0x80000200u + 4 * 0x40);
    if (handler) ((void (*)(void))handler)();
    else kernel_unresolved_exception();
    unresolved_tcb = 0;
}

void kernel_install_vectors(int exception)
{
    if (exception) {
        /* The exception vector, and a copy of it at address 0: programs
         * that read through a null pointer find these words there, as on
         * the console. */
        put_vector(0x80000080u, 26, (uint32_t)kernel_exception_entry);
        put_vector(0x80000000u, 26, (uint32_t)kernel_exception_entry);
        return;
    }
    put_vector(0x800000A0u, 8, (uint32_t)kernel_a0_dispatch);
    put_vector(0x800000B0u, 8, (uint32_t)kernel_b0_dispatch);
    put_vector(0x800000C0u, 8, (uint32_t)kernel_c0_dispatch);
}

void kernel_configure(uint32_t events, uint32_t threads)
{
    if (events < 1) events = 1;
    if (events > EVCB_MAX) events = EVCB_MAX;
    if (threads < 1) threads = 1;
    if (threads > TCB_MAX) threads = TCB_MAX;
    /* The running thread keeps its block when it is still in the table;
     * else it moves to the first one. */
    int cur = kernel_tcb_index(kernel_pcb[0]);
    if (cur < 0 || (uint32_t)cur >= threads) {
        if (cur >= 0) memcpy(kernel_tcbs[0], kernel_tcbs[cur], TCB_SIZE);
        cur = 0;
    }
    for (uint32_t t = 0; t < TCB_MAX; t++)
        if ((int)t != cur) {
            for (int i = 0; i < TCB_SIZE / 4; i++) kernel_tcbs[t][i] = 0;
            kernel_tcbs[t][0] = TCB_FREE;
        }
    kernel_tcbs[cur][0] = TCB_IN_USE;
    kernel_pcb[0] = (uint32_t)kernel_tcbs[cur];
    for (int e = 0; e < EVCB_MAX; e++)
        for (int i = 0; i < EVCB_SIZE / 4; i++) kernel_evcbs[e][i] = 0;
    kernel_tcb_count = threads;
    kernel_evcb_count = events;
    poke32(0x80000114u, threads * TCB_SIZE);
    poke32(0x80000124u, events * EVCB_SIZE);
    for (int p = 0; p < 4; p++) kernel_excb[p][0] = kernel_excb[p][1] = 0;
    kernel_services_requeue();
}

/* DeliverEvent's callback routine: addiu sp,-24; sw ra,20(sp); jalr a0;
 * nop; lw ra,20(sp) (the return point); addiu sp,24; jr ra; nop. The frame
 * keeps the 16-byte argument area a called function may store its argument
 * registers in (a variadic function reached by a tail call does). */
const struct event_call_record kernel_event_call = {
    EVENT_CALL_ADDR,
    EVENT_CALL_RETURN,
    {0x27BDFFE8u, 0xAFBF0014u, 0x0080F809u, 0, 0x8FBF0014u, 0x27BD0018u, 0x03E00008u, 0},
};

void kernel_init(void)
{
    /* Low kernel RAM up to the A0 table, except the side-load record. */
    for (uint32_t a = 0x80000000u; a < 0x80000200u; a += 4)
        if (a < SIDELOAD_RECORD || a >= SIDELOAD_RECORD + 0x28) poke32(a, 0);
    poke32(0x80000060u, 2); /* RAM size in MiB */

    kernel_install_vectors(0);
    kernel_install_vectors(1);

    /* DeliverEvent's callback routine, read through a volatile pointer so
     * the record stays in the image for the build to find. */
    const volatile struct event_call_record *ec = &kernel_event_call;
    for (int i = 0; i < 8; i++) poke32(ec->ram + 4 * i, ec->code[i]);

    /* A0 table at 0x200. */
    for (uint32_t i = 0; i < 0xC0; i++) poke32(0x80000200u + 4 * i, 0);
    poke32(0x80000200u + 4 * 0x3C, (uint32_t)k_putchar);
    poke32(0x80000200u + 4 * 0x3E, (uint32_t)k_puts);
    for (uint32_t i = 0; i < 0x60; i++) kernel_b0_table[i] = 0;
    kernel_b0_table[0x17] = (uint32_t)k_return_from_exception;
    kernel_b0_table[0x3D] = (uint32_t)k_putchar;
    kernel_b0_table[0x3F] = (uint32_t)k_puts;
    for (uint32_t i = 0; i < 0x20; i++) kernel_c0_table[i] = 0;
    kernel_c0_table[0x02] = (uint32_t)k_enq_int;
    kernel_c0_table[0x03] = (uint32_t)k_deq_int;
    kernel_c0_table[0x06] = (uint32_t)kernel_exception_entry;

    /* Table of tables: process control block (its first word is the
     * current TCB), TCBs of 192 bytes, event control blocks of 28 bytes. */
    kernel_pcb[0] = (uint32_t)kernel_tcbs[0];
    kernel_tcbs[0][0] = TCB_IN_USE;
    kernel_configure(16, 4);
    for (int i = 1; i < TCB_SIZE / 4; i++) kernel_tcbs[0][i] = 0;
    poke32(0x80000100u, (uint32_t)kernel_excb);
    poke32(0x80000104u, sizeof kernel_excb);
    poke32(0x80000108u, (uint32_t)kernel_pcb);
    poke32(0x8000010Cu, sizeof kernel_pcb);
    poke32(0x80000110u, (uint32_t)kernel_tcbs);
    poke32(0x80000120u, (uint32_t)kernel_evcbs);

    kernel_services_init();
}
