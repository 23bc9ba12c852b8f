/* tw_guest.h - the small runtime every tarnwheel guest program links.
 *
 * Programs are built with tw_guest_exe() (cmake/Guest.cmake) for the R3000
 * (MIPS I, soft float, no libc). crt0 clears .bss, calls main(), and when main
 * returns calls guest_exit() with its result.
 *
 * Output goes to the console kernel's TTY (A0h function 3Ch, "putchar").
 *
 * Test programs use check()/check_eq(): every failure prints one line
 *     FAIL <name>: got 0x<got> want 0x<want>
 * and guest_exit()/guest_done() finally print
 *     checks: <n> ok, <m> bad
 *     guest done
 * after which the program spins forever. A host test runs the program until it
 * sees "guest done" and then looks for "FAIL" lines and the "checks:" line.
 */
#ifndef TW_GUEST_H
#define TW_GUEST_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- kernel TTY ---------------------------------------------------------- */
void tty_putc(int c);    /* A0h:3Ch putchar */
void tty_putc_b0(int c); /* B0h:3Dh putchar (same output, other table) */
void tty_write(const char *s, size_t n);
int putchar(int c);
int puts(const char *s); /* writes s and a newline */
int printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int vprintf(const char *fmt, va_list ap);

/* ---- formatting ----------------------------------------------------------
 * Conversions: %d %i %u %x %X %o %c %s %p %%, flags '-' and '0', a width
 * (digits or '*'), and the length modifiers l (32-bit, ignored), ll (64-bit),
 * h and hh. tw_vformat() returns the number of characters produced. */
typedef void (*tw_put_fn)(char c, void *ctx);
int tw_vformat(tw_put_fn put, void *ctx, const char *fmt, va_list ap);
int snprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int vsnprintf(char *buf, size_t size, const char *fmt, va_list ap);

/* ---- memory and strings --------------------------------------------------- */
void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
size_t strlen(const char *s);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
char *strcpy(char *dst, const char *src);
char *strchr(const char *s, int c);

/* ---- text on the screen ----------------------------------------------------
 * 5 x 7 glyphs of the bytes 32..127 (font.c): row r of byte c is
 * tw_font5x7[c - 32][r], bit 4 the leftmost column; bytes without a glyph
 * are blank. */
extern const uint8_t tw_font5x7[96][7];

/* ---- checks for test programs -------------------------------------------- */
void check(const char *name, int cond);
void check_eq(const char *name, uint32_t got, uint32_t want);
void check_eq64(const char *name, uint64_t got, uint64_t want);
unsigned check_ok_count(void);
unsigned check_bad_count(void);

/* Prints the summary (when any check ran), "main returned <rc>" when rc is
 * nonzero, then "guest done", and spins forever. */
void guest_exit(int rc) __attribute__((noreturn));
void guest_done(void) __attribute__((noreturn)); /* guest_exit(0) */

/* ---- coprocessor 0 and raw memory access ---------------------------------- */
#define TW_MFC0(reg)                                                      \
    ({                                                                    \
        uint32_t tw_v_;                                                   \
        __asm__ volatile("mfc0 %0, $" #reg "\n\tnop" : "=r"(tw_v_));      \
        tw_v_;                                                            \
    })
#define TW_MTC0(reg, val) __asm__ volatile("mtc0 %0, $" #reg "\n\tnop" ::"r"((uint32_t)(val)))

static inline uint32_t tw_read32(uintptr_t addr) { return *(volatile uint32_t *)addr; }
static inline uint16_t tw_read16(uintptr_t addr) { return *(volatile uint16_t *)addr; }
static inline uint8_t tw_read8(uintptr_t addr) { return *(volatile uint8_t *)addr; }
static inline void tw_write32(uintptr_t addr, uint32_t v) { *(volatile uint32_t *)addr = v; }
static inline void tw_write16(uintptr_t addr, uint16_t v) { *(volatile uint16_t *)addr = v; }
static inline void tw_write8(uintptr_t addr, uint8_t v) { *(volatile uint8_t *)addr = v; }

#if defined(__mips__)
/* Kernel table C0h function fn with arguments a0, a1 (C0h:02h SysEnqIntRP
 * queues an interrupt chain element); returns v0. MIPS only: the host build
 * of the formatting code includes this header too, and clang checks the
 * register names even of an unused function. */
static inline uint32_t tw_kernel_c0(uint32_t fn, uint32_t a0, uint32_t a1)
{
    register uint32_t r_a0 __asm__("$4") = a0;
    register uint32_t r_a1 __asm__("$5") = a1;
    register uint32_t r_t1 __asm__("$9") = fn;
    register uint32_t r_t2 __asm__("$10") = 0xC0;
    register uint32_t r_v0 __asm__("$2");
    __asm__ volatile("jalr $10\n\tnop"
                     : "=r"(r_v0), "+r"(r_a0), "+r"(r_a1), "+r"(r_t1), "+r"(r_t2)
                     :
                     : "$3", "$6", "$7", "$8", "$11", "$12", "$13", "$14", "$15", "$24", "$25", "$31", "memory");
    return r_v0;
}
#endif

#ifdef __cplusplus
}
#endif

#endif
