/* Pass/fail bookkeeping for guest test programs; see tw_guest.h. */
#include "tw_guest.h"

/* Counts passed and failed checks for the whole program and prints a line for each failure only.
   guest_exit ends a run: it prints the totals if there were checks, a nonzero result code and the
   closing line, then loops forever, so its callers get no return. */
static unsigned ok_count;
static unsigned bad_count;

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

void check_eq64(const char *name, uint64_t got, uint64_t want)
{
    if (got == want) {
        ok_count++;
    } else {
        bad_count++;
        printf("FAIL %s: got 0x%016llx want 0x%016llx\n", name, (unsigned long long)got,
               (unsigned long long)want);
    }
}

unsigned check_ok_count(void) { return ok_count; }
unsigned check_bad_count(void) { return bad_count; }

void guest_exit(int rc)
{
    /* A program that made no checks gets no totals line. */
    if (ok_count || bad_count) printf("checks: %u ok, %u bad\n", ok_count, bad_count);
    if (rc) printf("main returned %d\n", rc);
    puts("guest done");
    for (;;) {
    }
}

void guest_done(void) { guest_exit(0); }
