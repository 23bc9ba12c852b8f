/* Checks the guest runtime itself when run on the console or the emulator:
 * formatting, 64-bit helpers, memory routines. Expected values were computed
 * with host arithmetic. */
#include "tw_guest.h"

/* volatile inputs keep gcc from folding the operations at compile time */
static volatile uint64_t v_a = 0x123456789ABCDEF0ull, v_b = 0x12345;
static volatile int64_t v_neg = -1000000000000ll;
static volatile uint64_t v_m1 = 0xFEDCBA9876543210ull, v_m2 = 0x0123456789ABCDEFull;
static volatile uint64_t v_s = 0x8000000000000001ull, v_t = 0x00000001FFFFFFFFull;
static volatile int64_t v_sn = -0x123456789ll;
/* Shift counts on both sides of 32: 33 makes the result come from one half only, while 31 and 4
   carry bits across the halves. */
static volatile int v_sh33 = 33, v_sh31 = 31, v_sh4 = 4;
static volatile uint32_t v_bits = 0x00F00000u;

/* check() sees only a pass or fail, so a mismatch prints both strings on a line of its own. */
static void check_str(const char *name, const char *got, const char *want)
{
    check(name, strcmp(got, want) == 0);
    if (strcmp(got, want) != 0) printf("  got \"%s\" want \"%s\"\n", got, want);
}

int main(void)
{
    char buf[64];

    snprintf(buf, sizeof buf, "%d %u %x %08x %s %c", -5, 7u, 0xBEEFu, 0x1F8u, "ok", 'Z');
    check_str("format basic", buf, "-5 7 beef 000001f8 ok Z");
    snprintf(buf, sizeof buf, "%llx %lld", 0x123456789ABCDEF0ull, (long long)v_neg);
    check_str("format 64-bit", buf, "123456789abcdef0 -1000000000000");

    uint64_t a = v_a, b = v_b;
    /* The dividend exceeds 32 bits, so the helper runs its bit-by-bit loop instead of the 32-bit
       shortcut. */
    check_eq64("udiv64", a / b, 0x100005B00205ull);
    check_eq64("umod64", a % b, 0xA497ull);
    int64_t n = v_neg;
    check_eq64("sdiv64", (uint64_t)(n / 7), 0xFFFFFFDEBD0CFDB7ull);
    /* The remainder takes the dividend's sign: -142857142857 * 7 is -999999999999, leaving -1. */
    check_eq64("smod64", (uint64_t)(n % 7), 0xFFFFFFFFFFFFFFFFull);
    check_eq64("mul64", v_m1 * v_m2, 0x2236D88FE5618CF0ull);
    check_eq64("lshr64", v_s >> v_sh33, 0x40000000ull);
    check_eq64("shl64", v_t << v_sh31, 0xFFFFFFFF80000000ull);
    /* An arithmetic shift rounds down, so the result is -0x12345679; division by 16 would give
       -0x12345678. */
    check_eq64("ashr64", (uint64_t)(v_sn >> v_sh4), 0xFFFFFFFFEDCBA987ull);
    check_eq("clz", (uint32_t)__builtin_clz(v_bits), 8);
    check_eq("ctz", (uint32_t)__builtin_ctz(v_bits), 20);
    check_eq("popcount", (uint32_t)__builtin_popcount(v_bits), 4);
    check_eq("bswap", __builtin_bswap32(v_bits), 0x0000F000u);

    static char area[32];
    memset(area, 'x', sizeof area);
    /* Fills bytes 1 to 9 only; neighbours 0 and 10 must keep their 'x'. */
    memset(area + 1, 'a', 9);
    check_eq("memset edge before", (uint8_t)area[0], 'x');
    check_eq("memset edge after", (uint8_t)area[10], 'x');
    memcpy(area, "0123456789", 10);
    /* The destination overlaps above the source: a plain forward byte copy would give 0101010101. */
    memmove(area + 2, area, 8);
    check(("memmove overlap"), memcmp(area, "0101234567", 10) == 0);
    /* Now the destination lies below the source, where copying backwards would overwrite bytes not
       yet read. */
    memmove(area, area + 2, 8);
    check(("memmove back"), memcmp(area, "01234567", 8) == 0);
    check_eq("strlen", (uint32_t)strlen("hello"), 5);
    check("strcmp order", strcmp("abc", "abd") < 0 && strcmp("b", "a") > 0 && strcmp("x", "x") == 0);
    check("strchr", strchr("a.exe", '.') != 0 && strchr("abc", 'z') == 0);

    tty_putc_b0('b');
    tty_putc_b0('0');
    tty_putc_b0('\n');
    return 0;
}
