/* Run-time helpers gcc calls for operations the R3000 has no instruction
 * for: 64-bit shifts and divides, bit counts, byte swaps. Debian's libgcc for
 * MIPS cannot be linked (it is built for MIPS32r2). Written with 32-bit
 * operations only, so no helper ends up calling itself.
 *
 * TW_RT() names each helper; a host build defines TW_RT_HOST_NAMES to give
 * them other names so they can be checked against the host compiler. */
#include <stdint.h>

#ifdef TW_RT_HOST_NAMES
#define TW_RT(name) tw_host_##name
#else
#define TW_RT(name) name
#endif

typedef union {
    uint64_t all;
    struct {
        uint32_t lo, hi; /* little-endian on both the guest and the host */
    } s;
} Dw;

uint64_t TW_RT(__lshrdi3)(uint64_t a, int b)
{
    Dw u;
    u.all = a;
    b &= 63;
    if (b & 32) {
        u.s.lo = u.s.hi >> (b & 31);
        u.s.hi = 0;
    } else if (b) {
        u.s.lo = (u.s.lo >> b) | (u.s.hi << (32 - b));
        u.s.hi >>= b;
    }
    return u.all;
}

uint64_t TW_RT(__ashldi3)(uint64_t a, int b)
{
    Dw u;
    u.all = a;
    b &= 63;
    if (b & 32) {
        u.s.hi = u.s.lo << (b & 31);
        u.s.lo = 0;
    } else if (b) {
        u.s.hi = (u.s.hi << b) | (u.s.lo >> (32 - b));
        u.s.lo <<= b;
    }
    return u.all;
}

int64_t TW_RT(__ashrdi3)(int64_t a, int b)
{
    Dw u;
    u.all = (uint64_t)a;
    int32_t hi = (int32_t)u.s.hi;
    b &= 63;
    if (b & 32) {
        u.s.lo = (uint32_t)(hi >> (b & 31));
        u.s.hi = (uint32_t)(hi >> 31);
    } else if (b) {
        u.s.lo = (u.s.lo >> b) | ((uint32_t)hi << (32 - b));
        u.s.hi = (uint32_t)(hi >> b);
    }
    return (int64_t)u.all;
}

uint64_t TW_RT(__muldi3)(uint64_t a, uint64_t b)
{
    Dw x, y, r;
    x.all = a;
    y.all = b;
    r.all = (uint64_t)x.s.lo * y.s.lo; /* one multu */
    r.s.hi += x.s.lo * y.s.hi + x.s.hi * y.s.lo;
    return r.all;
}

/* Quotient of n / d, remainder to *rem. Division by zero gives an all-ones
 * quotient and the dividend as remainder, as the CPU's own DIVU does. */
uint64_t TW_RT(__udivmoddi4)(uint64_t n, uint64_t d, uint64_t *rem)
{
    Dw nn, dd;
    nn.all = n;
    dd.all = d;
    if (dd.s.hi == 0 && dd.s.lo == 0) {
        if (rem) *rem = n;
        return ~(uint64_t)0;
    }
    if (nn.s.hi == 0 && dd.s.hi == 0) {
        if (rem) *rem = nn.s.lo % dd.s.lo;
        return nn.s.lo / dd.s.lo;
    }
    /* Restoring division, one quotient bit per step, on 32-bit halves. */
    uint32_t qh = 0, ql = 0, rh = 0, rl = 0;
    for (int i = 63; i >= 0; i--) {
        uint32_t bit = i >= 32 ? (nn.s.hi >> (i - 32)) & 1 : (nn.s.lo >> i) & 1;
        uint32_t carry = rh >> 31;
        rh = (rh << 1) | (rl >> 31);
        rl = (rl << 1) | bit;
        if (carry || rh > dd.s.hi || (rh == dd.s.hi && rl >= dd.s.lo)) {
            uint32_t borrow = rl < dd.s.lo;
            rl -= dd.s.lo;
            rh -= dd.s.hi + borrow;
            if (i >= 32) qh |= 1u << (i - 32);
            else ql |= 1u << i;
        }
    }
    Dw q, r;
    q.s.hi = qh;
    q.s.lo = ql;
    r.s.hi = rh;
    r.s.lo = rl;
    if (rem) *rem = r.all;
    return q.all;
}

uint64_t TW_RT(__udivdi3)(uint64_t n, uint64_t d) { return TW_RT(__udivmoddi4)(n, d, 0); }

uint64_t TW_RT(__umoddi3)(uint64_t n, uint64_t d)
{
    uint64_t r;
    TW_RT(__udivmoddi4)(n, d, &r);
    return r;
}

static uint64_t neg64(uint64_t v)
{
    Dw u;
    u.all = v;
    u.s.lo = ~u.s.lo + 1;
    u.s.hi = ~u.s.hi + (u.s.lo == 0);
    return u.all;
}

static int is_neg(int64_t v)
{
    Dw u;
    u.all = (uint64_t)v;
    return (u.s.hi >> 31) != 0;
}

int64_t TW_RT(__divdi3)(int64_t n, int64_t d)
{
    int nneg = is_neg(n), dneg = is_neg(d);
    uint64_t q = TW_RT(__udivmoddi4)(nneg ? neg64((uint64_t)n) : (uint64_t)n,
                                     dneg ? neg64((uint64_t)d) : (uint64_t)d, 0);
    return (int64_t)(nneg != dneg ? neg64(q) : q);
}

int64_t TW_RT(__moddi3)(int64_t n, int64_t d)
{
    int nneg = is_neg(n), dneg = is_neg(d);
    uint64_t r;
    TW_RT(__udivmoddi4)(nneg ? neg64((uint64_t)n) : (uint64_t)n,
                        dneg ? neg64((uint64_t)d) : (uint64_t)d, &r);
    return (int64_t)(nneg ? neg64(r) : r);
}

int TW_RT(__cmpdi2)(int64_t a, int64_t b)
{
    Dw x, y;
    x.all = (uint64_t)a;
    y.all = (uint64_t)b;
    if ((int32_t)x.s.hi != (int32_t)y.s.hi) return (int32_t)x.s.hi < (int32_t)y.s.hi ? 0 : 2;
    if (x.s.lo != y.s.lo) return x.s.lo < y.s.lo ? 0 : 2;
    return 1;
}

int TW_RT(__ucmpdi2)(uint64_t a, uint64_t b)
{
    Dw x, y;
    x.all = a;
    y.all = b;
    if (x.s.hi != y.s.hi) return x.s.hi < y.s.hi ? 0 : 2;
    if (x.s.lo != y.s.lo) return x.s.lo < y.s.lo ? 0 : 2;
    return 1;
}

int TW_RT(__clzsi2)(uint32_t x)
{
    int n = 0;
    if (!x) return 32;
    if (!(x & 0xFFFF0000u)) { n += 16; x <<= 16; }
    if (!(x & 0xFF000000u)) { n += 8; x <<= 8; }
    if (!(x & 0xF0000000u)) { n += 4; x <<= 4; }
    if (!(x & 0xC0000000u)) { n += 2; x <<= 2; }
    if (!(x & 0x80000000u)) { n += 1; }
    return n;
}

int TW_RT(__ctzsi2)(uint32_t x)
{
    int n = 0;
    if (!x) return 32;
    while (!(x & 1)) {
        x >>= 1;
        n++;
    }
    return n;
}

int TW_RT(__clzdi2)(uint64_t x)
{
    Dw u;
    u.all = x;
    return u.s.hi ? TW_RT(__clzsi2)(u.s.hi) : 32 + TW_RT(__clzsi2)(u.s.lo);
}

int TW_RT(__ctzdi2)(uint64_t x)
{
    Dw u;
    u.all = x;
    return u.s.lo ? TW_RT(__ctzsi2)(u.s.lo) : 32 + TW_RT(__ctzsi2)(u.s.hi);
}

int TW_RT(__ffssi2)(uint32_t x) { return x ? TW_RT(__ctzsi2)(x) + 1 : 0; }

int TW_RT(__popcountsi2)(uint32_t x)
{
    x = x - ((x >> 1) & 0x55555555u);
    x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
    x = (x + (x >> 4)) & 0x0F0F0F0Fu;
    return (int)((x * 0x01010101u) >> 24);
}

int TW_RT(__popcountdi2)(uint64_t x)
{
    Dw u;
    u.all = x;
    return TW_RT(__popcountsi2)(u.s.lo) + TW_RT(__popcountsi2)(u.s.hi);
}

int TW_RT(__paritysi2)(uint32_t x) { return TW_RT(__popcountsi2)(x) & 1; }

uint32_t TW_RT(__bswapsi2)(uint32_t x)
{
    return (x >> 24) | ((x >> 8) & 0xFF00u) | ((x << 8) & 0xFF0000u) | (x << 24);
}

uint64_t TW_RT(__bswapdi2)(uint64_t x)
{
    Dw u, r;
    u.all = x;
    r.s.lo = TW_RT(__bswapsi2)(u.s.hi);
    r.s.hi = TW_RT(__bswapsi2)(u.s.lo);
    return r.all;
}
