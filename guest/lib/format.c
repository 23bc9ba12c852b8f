/* printf-style formatting for guest programs. Plain C99 with no library calls,
 * so the same file also builds on the host. */
#include "tw_guest.h"

/* Turns a format string and its arguments into single characters, each handed to a caller-supplied
   put function. tw_vformat does the parsing and counts what it emits; Out carries the function,
   its context and that count. Numbers are built backwards in a small buffer and emitted from its
   end, while strings are emitted forwards from where they are. vsnprintf and snprintf use the same
   path with buf_put, which stores what fits in a bounded buffer. */
typedef struct {
    tw_put_fn put;
    void *ctx;
    int count;
} Out;

static void emit(Out *o, char c)
{
    o->put(c, o->ctx);
    o->count++;
}

static void emit_pad(Out *o, char c, int n)
{
    while (n-- > 0) emit(o, c);
}

/* Writes digits of v in base (2..16) to buf backwards; returns the count. */
static int to_digits(char *buf, uint64_t v, unsigned base, int upper)
{
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    int n = 0;
    if (v <= 0xFFFFFFFFu) {
        uint32_t w = (uint32_t)v; /* 32-bit divides are single instructions */
        /* The test comes after the first digit, so a value of 0 still gives "0". */
        do {
            buf[n++] = digits[w % base];
            w /= base;
        } while (w);
    } else {
        do {
            buf[n++] = digits[v % base];
            v /= base;
        } while (v);
    }
    return n;
}

int tw_vformat(tw_put_fn put, void *ctx, const char *fmt, va_list ap)
{
    Out o = {put, ctx, 0};
    while (*fmt) {
        char c = *fmt++;
        if (c != '%') {
            emit(&o, c);
            continue;
        }
        int left = 0, zero = 0, alt = 0, width = 0, longs = 0, shorts = 0;
        for (;; fmt++) {
            if (*fmt == '-') left = 1;
            else if (*fmt == '0') zero = 1;
            else if (*fmt == '#') alt = 1; /* 0x before a hexadecimal value, 0 before an octal one */
            else if (*fmt == ' ' || *fmt == '+') { /* accepted, no effect */ }
            else break;
        }
        if (*fmt == '*') {
            width = va_arg(ap, int);
            if (width < 0) {
                left = 1;
                width = -width;
            }
            fmt++;
        } else {
            while (*fmt >= '0' && *fmt <= '9') width = width * 10 + (*fmt++ - '0');
        }
        /* The console's printf also takes the - flag after the width
         * ("%2-d" is "%-2d"). */
        for (; *fmt == '-'; fmt++) left = 1;
        if (*fmt == '.') { /* precision is accepted and ignored */
            fmt++;
            if (*fmt == '*') {
                (void)va_arg(ap, int);
                fmt++;
            } else {
                while (*fmt >= '0' && *fmt <= '9') fmt++;
            }
        }
        for (;; fmt++) {
            if (*fmt == 'l') longs++;
            else if (*fmt == 'h') shorts++;
            else if (*fmt == 'z' || *fmt == 't') { /* 32-bit on this target */ }
            else break;
        }
        char conv = *fmt;
        /* A format that ends inside a conversion stops here, and nothing is printed for it. */
        if (!conv) break;
        fmt++;

        /* The longest number is a 64-bit octal one with 22 digits; sign and prefix are emitted
           separately. */
        char buf[24];
        int n = 0, neg = 0;
        const char *prefix = ""; /* after the sign, before zero padding */
        const char *str = buf;
        switch (conv) {
        case 'd':
        case 'i': {
            int64_t v;
            /* One l still reads an int, since long is 32 bits on this target; only ll takes a
               64-bit argument. */
            if (longs >= 2) v = va_arg(ap, long long);
            else v = va_arg(ap, int);
            if (shorts == 1) v = (short)v;
            else if (shorts >= 2) v = (signed char)v;
            /* Negating as unsigned gives the right magnitude even for the lowest 64-bit value,
               which has no positive counterpart. */
            uint64_t m = v < 0 ? (uint64_t)0 - (uint64_t)v : (uint64_t)v;
            neg = v < 0;
            n = to_digits(buf, m, 10, 0);
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'o':
        case 'p': {
            uint64_t v;
            if (conv == 'p') v = (uint32_t)(uintptr_t)va_arg(ap, void *);
            else if (longs >= 2) v = va_arg(ap, unsigned long long);
            else v = va_arg(ap, unsigned int);
            if (shorts == 1) v = (unsigned short)v;
            else if (shorts >= 2) v = (unsigned char)v;
            unsigned base = conv == 'u' ? 10 : conv == 'o' ? 8 : 16;
            n = to_digits(buf, v, base, conv == 'X');
            if (alt && v != 0 && (conv == 'x' || conv == 'X')) prefix = conv == 'X' ? "0X" : "0x";
            /* An octal 0 already shows its leading zero, so it gets no prefix; 8 becomes "010". */
            if (alt && conv == 'o' && buf[n - 1] != '0') prefix = "0";
            if (conv == 'p') {
                while (n < 8) buf[n++] = '0';
                /* Stored backwards like the digits, so x and then 0 come out as "0x" before eight
                   digits: 0xBEEF prints as 0x0000beef. */
                buf[n++] = 'x';
                buf[n++] = '0';
            }
            break;
        }
        case 'c':
            buf[0] = (char)va_arg(ap, int);
            n = 1;
            break;
        case 's':
            str = va_arg(ap, const char *);
            if (!str) str = "(null)";
            n = 0;
            while (str[n]) n++;
            break;
        case '%':
            buf[0] = '%';
            n = 1;
            break;
        default: /* unknown conversion: show it as written */
            /* The letter goes in before the % because the buffer is emitted from its end. */
            buf[0] = conv;
            buf[1] = '%';
            n = 2;
            break;
        }

        int plen = 0;
        while (prefix[plen]) plen++;
        /* Sign and prefix count towards the width. For -42 with %05d the length is 3 and the pad
           2; the sign goes out before the zeros, giving -0042. */
        int len = n + neg + plen;
        int pad = width > len ? width - len : 0;
        int numeric = conv != 's' && conv != 'c' && conv != '%';
        if (!left && !(zero && numeric)) emit_pad(&o, ' ', pad);
        if (neg) emit(&o, '-');
        for (int i = 0; i < plen; i++) emit(&o, prefix[i]);
        if (!left && zero && numeric) emit_pad(&o, '0', pad);
        if (str == buf) {
            while (n > 0) emit(&o, buf[--n]); /* digits were stored backwards */
        } else {
            for (int i = 0; i < n; i++) emit(&o, str[i]);
        }
        if (left) emit_pad(&o, ' ', pad);
    }
    return o.count;
}

typedef struct {
    char *buf;
    size_t size;
    size_t pos;
} BufOut;

static void buf_put(char c, void *ctx)
{
    BufOut *b = (BufOut *)ctx;
    /* Leaves the last byte for the terminator, and pos keeps counting past the end, so it tells
       the full length. */
    if (b->pos + 1 < b->size) b->buf[b->pos] = c;
    b->pos++;
}

int vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
{
    BufOut b = {buf, size, 0};
    int n = tw_vformat(buf_put, &b, fmt, ap);
    /* With size 4 and "hello", pos reaches 5, the buffer holds "hel" and its terminator, and the
       result is 5. A size of 0 writes nothing at all. */
    if (size) buf[b.pos < size ? b.pos : size - 1] = 0;
    return n;
}

int snprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}
