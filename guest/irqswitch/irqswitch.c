/* A thread switch made by the VBlank handler. The main thread counts and
 * now and then yields to itself through the kernel; every fourth VBlank,
 * while it runs, an interrupt chain function notes the count and makes the
 * worker thread the kernel's current thread (the cell at *0x80000108), so
 * that the handler's return resumes the worker. The worker prints how far
 * the main thread counted past that point before the worker ran, and
 * yields back with ChangeThread. The console switches at once ("ran on
 * 0"); a host that holds the switch back to a later safe point of the main
 * thread lets it count on a little first. Four rounds more follow in which
 * the main thread only counts, with no kernel call: the switch must still
 * come at the handler's return or soon after it. */
#include "tw_guest.h"
#include "tw_io.h"

uint32_t OpenTh(void (*pc)(void), uint32_t sp, uint32_t gp);
int ChangeTh(uint32_t th);
int SysEnqIntRP(int prio, void *elem);
uint32_t sys_call(uint32_t fn);

#define MAIN_THREAD 0xFF000000u
#define ROUNDS 4

struct chain {
    uint32_t next, func2, func1, unused;
};
static struct chain element;
static uint32_t worker_stack[512];
static uint32_t main_tcb, worker_tcb;
static volatile uint32_t count, count_at_switch, vblanks, switches;
/* Set for the second set of rounds: the main thread counts without a
 * kernel call. */
static volatile uint32_t quiet;

static uint32_t *current_cell(void) { return (uint32_t *)tw_read32(0x80000108u); }

static uint32_t on_vblank(void)
{
    if (!(tw_read32(I_STAT) & 1)) return 0;
    tw_write32(I_STAT, ~1u);
    if ((++vblanks & 3) == 0 && switches < 2 * ROUNDS && *current_cell() == main_tcb) {
        count_at_switch = count;
        switches++;
        *current_cell() = worker_tcb;
    }
    return 0;
}

static void worker(void)
{
    uint32_t most = 0, least = 0xFFFFFFFFu;
    for (;;) {
        uint32_t ran_on = count - count_at_switch;
        if (ran_on > most) most = ran_on;
        if (ran_on < least) least = ran_on;
        printf("irqswitch: round %u, main ran on %u\n", (unsigned)switches, (unsigned)ran_on);
        if (switches == ROUNDS || switches == 2 * ROUNDS) {
            printf("irqswitch: %u switches%s, main ran on %u..%u\n", (unsigned)ROUNDS,
                   quiet ? " without kernel calls" : "", (unsigned)least, (unsigned)most);
            if (quiet) guest_done();
            quiet = 1;
            most = 0;
            least = 0xFFFFFFFFu;
        }
        ChangeTh(MAIN_THREAD);
    }
}

int main(void)
{
    uint32_t gp;
    __asm__ volatile("move %0, $gp" : "=r"(gp));
    uint32_t th = OpenTh(worker, (uint32_t)&worker_stack[508], gp);
    main_tcb = tw_read32(0x80000110u);
    worker_tcb = main_tcb + 192 * (th & 0xFFFF);
    element.func1 = (uint32_t)on_vblank;
    SysEnqIntRP(0, &element);
    tw_write32(I_STAT, ~1u);
    tw_write32(I_MASK, 1);
    sys_call(2);
    /* Counting, and yielding to itself (a kernel call) now and then; in
     * the second set of rounds only counting. */
    for (;;) {
        if (quiet)
            ++count;
        else if ((++count & 15) == 0)
            ChangeTh(MAIN_THREAD);
    }
}
