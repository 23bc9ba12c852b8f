/* Text output through the kernel TTY. */
#include "tw_guest.h"

void tty_write(const char *s, size_t n)
{
    for (size_t i = 0; i < n; i++) tty_putc((unsigned char)s[i]);
}

int putchar(int c)
{
    /* Only the low byte counts: putchar(-1) sends and returns 255. */
    tty_putc(c & 0xFF);
    return c & 0xFF;
}

int puts(const char *s)
{
    while (*s) tty_putc((unsigned char)*s++);
    tty_putc('\n');
    return 1;
}

/* Adapts tty_putc to the callback that tw_vformat takes; vprintf passes 0 for the context because
   the output keeps no state. */
static void tty_put(char c, void *ctx)
{
    (void)ctx;
    tty_putc((unsigned char)c);
}

int vprintf(const char *fmt, va_list ap)
{
    return tw_vformat(tty_put, 0, fmt, ap);
}

int printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vprintf(fmt, ap);
    va_end(ap);
    return n;
}
