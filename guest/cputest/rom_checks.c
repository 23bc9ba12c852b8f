/* Check bookkeeping for the ROM build of the CPU test: the same output as the
 * runtime's check.c, with the counters in .data (ROM images have no .bss). */
#include "tw_guest.h"

__attribute__((section(".data"))) static unsigned ok_count;
__attribute__((section(".data"))) static unsigned bad_count;

void check(const char *name, int cond)
{
    if (cond) {
        ok_count++;
    } else {
        bad_count++;
        printf("FAIL %s\n", name);
    }
}

void check_eq(const char *name, uint32_t got, uint32_t want)
{
    if (got == want) {
        ok_count++;
    } else {
        bad_count++;
        printf("FAIL %s: got 0x%08x want 0x%08x\n", name, (unsigned)got, (unsigned)want);
    }
}

void guest_exit(int rc)
{
    printf("checks: %u ok, %u bad\n", ok_count, bad_count);
    if (rc) printf("main returned %d\n", rc);
    puts("guest done");
    for (;;) {
    }
}

void guest_done(void) { guest_exit(0); }
