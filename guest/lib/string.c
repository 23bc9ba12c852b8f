/* The few string and memory routines guest programs (and gcc itself, for
 * structure copies) need. */
#include "tw_guest.h"

void *memcpy(void *dst, const void *src, size_t n)
{
    unsigned char *d = (unsigned char *)dst;
    const unsigned char *s = (const unsigned char *)src;
    /* Words are copied only when the low two bits of both addresses are clear, because MIPS faults
       on an unaligned word access; otherwise the last loop moves every byte. */
    if ((((uintptr_t)d | (uintptr_t)s) & 3) == 0) {
        while (n >= 4) {
            *(uint32_t *)d = *(const uint32_t *)s;
            d += 4;
            s += 4;
            n -= 4;
        }
    }
    while (n--) *d++ = *s++;
    return dst;
}

void *memmove(void *dst, const void *src, size_t n)
{
    unsigned char *d = (unsigned char *)dst;
    const unsigned char *s = (const unsigned char *)src;
    if (d == s || n == 0) return dst;
    /* memcpy copies upward, so it suits a dst below src or past its end. With dst = src + 1 it
       would overwrite source bytes before reading them, hence the downward loop. */
    if (d < s || d >= s + n) return memcpy(dst, src, n);
    while (n--) d[n] = s[n];
    return dst;
}

void *memset(void *dst, int c, size_t n)
{
    unsigned char *d = (unsigned char *)dst;
    unsigned char b = (unsigned char)c;
    /* Single bytes first, until d is word-aligned or n runs out. */
    while (n && ((uintptr_t)d & 3)) {
        *d++ = b;
        n--;
    }
    /* Repeats the byte in all four lanes: 0x12 gives 0x12121212. */
    uint32_t w = b * 0x01010101u;
    while (n >= 4) {
        *(uint32_t *)d = w;
        d += 4;
        n -= 4;
    }
    while (n--) *d++ = b;
    return dst;
}

int memcmp(const void *a, const void *b, size_t n)
{
    const unsigned char *x = (const unsigned char *)a;
    const unsigned char *y = (const unsigned char *)b;
    for (size_t i = 0; i < n; i++)
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    return 0;
}

size_t strlen(const char *s)
{
    size_t n = 0;
    while (s[n]) n++;
    return n;
}

int strcmp(const char *a, const char *b)
{
    /* A shorter b also ends the loop, since its terminator differs from *a. */
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return (unsigned char)*a - (unsigned char)*b;
}

int strncmp(const char *a, const char *b, size_t n)
{
    for (; n; n--, a++, b++) {
        if (*a != *b) return (unsigned char)*a - (unsigned char)*b;
        if (!*a) break;
    }
    return 0;
}

char *strcpy(char *dst, const char *src)
{
    char *d = dst;
    while ((*d++ = *src++)) {
    }
    return dst;
}

char *strchr(const char *s, int c)
{
    for (;; s++) {
        /* Tested before the terminator, so c == 0 finds the terminating zero itself. */
        if (*s == (char)c) return (char *)s;
        if (!*s) return 0;
    }
}
