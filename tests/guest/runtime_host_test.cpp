// The guest runtime's formatter and 64-bit helpers are plain C; here they are
// built for the host (under other names) and compared with the host compiler.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

extern "C" {
// Calls the guest formatter and integer helpers on the host and checks their results. Formatter
// tests go through fmt, which also checks the returned length, and compare with literal strings;
// the truncation test calls the formatter directly. Helper tests run operand tables through the
// functions and compare with the host's own operators and builtins, skipping operands for which
// those are undefined. A zero divisor is therefore checked against fixed values instead.
int tw_host_snprintf(char *buf, size_t size, const char *fmt, ...);
uint64_t tw_host___udivdi3(uint64_t, uint64_t);
uint64_t tw_host___umoddi3(uint64_t, uint64_t);
int64_t tw_host___divdi3(int64_t, int64_t);
int64_t tw_host___moddi3(int64_t, int64_t);
uint64_t tw_host___udivmoddi4(uint64_t, uint64_t, uint64_t *);
uint64_t tw_host___lshrdi3(uint64_t, int);
uint64_t tw_host___ashldi3(uint64_t, int);
int64_t tw_host___ashrdi3(int64_t, int);
uint64_t tw_host___muldi3(uint64_t, uint64_t);
// Both comparisons answer 0 for less, 1 for equal and 2 for greater, not a negative, zero or
// positive number.
int tw_host___cmpdi2(int64_t, int64_t);
int tw_host___ucmpdi2(uint64_t, uint64_t);
int tw_host___clzsi2(uint32_t);
int tw_host___ctzsi2(uint32_t);
int tw_host___clzdi2(uint64_t);
int tw_host___popcountsi2(uint32_t);
int tw_host___popcountdi2(uint64_t);
uint32_t tw_host___bswapsi2(uint32_t);
uint64_t tw_host___bswapdi2(uint64_t);
}

namespace {

// Works only for output of up to 127 characters: longer text would be cut in buf while the
// returned count gave the full length, and the check below would fail.
template <typename... A> std::string fmt(const char *f, A... args)
{
    char buf[128];
    int n = tw_host_snprintf(buf, sizeof buf, f, args...);
    EXPECT_EQ(n, int(std::string(buf).size())) << f;
    return buf;
}

TEST(GuestFormat, Conversions)
{
    EXPECT_EQ(fmt("%d", 0), "0");
    EXPECT_EQ(fmt("%d", -1), "-1");
    EXPECT_EQ(fmt("%d", INT32_MIN), "-2147483648");
    EXPECT_EQ(fmt("%i|%u", 42, 4294967295u), "42|4294967295");
    EXPECT_EQ(fmt("%x %X", 0xBFC00000u, 0xabcdefu), "bfc00000 ABCDEF");
    EXPECT_EQ(fmt("%08x", 0x1F8u), "000001f8");
    EXPECT_EQ(fmt("%08x", 0x80010000u), "80010000");
    // The sign counts in the width and the zeros go after it: -42 in five columns is -0042.
    EXPECT_EQ(fmt("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042");
    EXPECT_EQ(fmt("%s/%c/%%", "tty", 'Z'), "tty/Z/%");
    EXPECT_EQ(fmt("[%6s][%-6s]", "ab", "ab"), "[    ab][ab    ]");
    EXPECT_EQ(fmt("%s", static_cast<const char *>(nullptr)), "(null)");
    EXPECT_EQ(fmt("%o", 8u), "10");
    EXPECT_EQ(fmt("%llx", 0x123456789ABCDEF0ull), "123456789abcdef0");
    EXPECT_EQ(fmt("%lld", INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(fmt("%llu", 18446744073709551615ull), "18446744073709551615");
    EXPECT_EQ(fmt("%hx %hhx", 0x12345678u, 0x12345678u), "5678 78");
    EXPECT_EQ(fmt("%*d", 4, 7), "   7");
    EXPECT_EQ(fmt("%lx", 0xFFFFFFFFul), "ffffffff");
    EXPECT_EQ(fmt("%q"), "%q");
}

// The console's printf as hardware test programs use it: the - flag also
// after the width, and # with its 0x prefix counted in the width.
TEST(GuestFormat, ConsoleFlags)
{
    // With # the hex prefix goes before any zero padding and is left out for a value of 0: 0x1f in
    // six columns is 0x001f.
    struct Case {
        const char *format;
        unsigned value;
        const char *want;
    } const cases[] = {
        {"%2d.%2-d|", 5, " 5.5 |"},      {"%2-d|", 21, "21|"},          {"%5-d|", 3, "3    |"},
        {"%-5d|", 14, "14   |"},         {"%#10x|", 0x78, "      0x78|"}, {"%#x", 0x12345678u, "0x12345678"},
        {"%#10x|", 0, "         0|"},  {"%#X", 0xabu, "0XAB"},          {"%#06x", 0x1fu, "0x001f"},
        {"%-#8x|", 0x1fu, "0x1f    |"}, {"%#o", 8u, "010"},              {"%#o", 0u, "0"},
    };
    // The value is passed twice because the first format has two conversions; the others leave the
    // second argument unused.
    for (const Case &c : cases) EXPECT_EQ(fmt(c.format, c.value, c.value), c.want) << c.format;
    EXPECT_EQ(fmt("[%-10s][%10-s]", "JOY_MODE", "ab"), "[JOY_MODE  ][ab        ]");
}

TEST(GuestFormat, TruncatesButCountsEverything)
{
    char buf[6];
    // Six bytes hold five characters and the terminator, while the result is the full length, 11.
    EXPECT_EQ(tw_host_snprintf(buf, sizeof buf, "%s", "hello world"), 11);
    EXPECT_EQ(std::string(buf), "hello");
    EXPECT_EQ(tw_host_snprintf(nullptr, 0, "%d", 12345), 5);
}

TEST(GuestHelpers, SixtyFourBitDivisionMatchesTheHost)
{
    std::mt19937_64 rng(77);
    std::vector<uint64_t> values = {0, 1, 2, 3, 7, 10, 0xFFFFFFFFull, 0x100000000ull, 0x100000001ull,
                                    0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull,
                                    0xFFFFFFFF00000000ull, 1000000007ull};
    // The random right shift varies the bit length, so small operands turn up as well as ones near
    // 64 bits.
    for (int i = 0; i < 200; i++) values.push_back(rng() >> (rng() % 64));
    for (uint64_t n : values) {
        for (uint64_t d : values) {
            if (d == 0) continue;
            ASSERT_EQ(tw_host___udivdi3(n, d), n / d) << n << " / " << d;
            ASSERT_EQ(tw_host___umoddi3(n, d), n % d) << n << " % " << d;
            int64_t sn = int64_t(n), sd = int64_t(d);
            // INT64_MIN / -1 would be 2^63, which int64_t cannot hold, so the host's own division
            // is undefined there.
            if (!(sn == INT64_MIN && sd == -1)) {
                ASSERT_EQ(tw_host___divdi3(sn, sd), sn / sd) << sn << " / " << sd;
                ASSERT_EQ(tw_host___moddi3(sn, sd), sn % sd) << sn << " % " << sd;
            }
            ASSERT_EQ(tw_host___muldi3(n, d), n * d);
            ASSERT_EQ(tw_host___ucmpdi2(n, d), n < d ? 0 : n > d ? 2 : 1);
            // Same bits, other order: all ones against 1 is greater when unsigned (2), but as
            // signed it is -1 and so less (0).
            ASSERT_EQ(tw_host___cmpdi2(sn, sd), sn < sd ? 0 : sn > sd ? 2 : 1);
        }
    }
    // Division by zero answers like the CPU's DIVU: all ones, remainder = dividend.
    uint64_t rem = 0;
    EXPECT_EQ(tw_host___udivmoddi4(1234, 0, &rem), ~0ull);
    EXPECT_EQ(rem, 1234u);
}

TEST(GuestHelpers, ShiftsAndBitCountsMatchTheHost)
{
    const uint64_t values[] = {0, 1, 0x8000000000000000ull, 0x0123456789ABCDEFull, 0xFFFFFFFFFFFFFFFFull,
                               0x00000000FFFFFFFFull, 0x80000000ull};
    for (uint64_t v : values) {
        // Shifts stop at 63 because the host's operators are undefined from 64 on.
        for (int s = 0; s < 64; s++) {
            ASSERT_EQ(tw_host___lshrdi3(v, s), v >> s) << v << " >> " << s;
            ASSERT_EQ(tw_host___ashldi3(v, s), v << s) << v << " << " << s;
            ASSERT_EQ(tw_host___ashrdi3(int64_t(v), s), int64_t(v) >> s) << v << " >>a " << s;
        }
        uint32_t lo = uint32_t(v), hi = uint32_t(v >> 32);
        // The host's clz and ctz builtins are undefined for 0, and the low half is 0 for values
        // such as 0x8000000000000000.
        if (lo) {
            EXPECT_EQ(tw_host___clzsi2(lo), __builtin_clz(lo));
            EXPECT_EQ(tw_host___ctzsi2(lo), __builtin_ctz(lo));
        }
        if (v) {
            EXPECT_EQ(tw_host___clzdi2(v), __builtin_clzll(v));
        }
        EXPECT_EQ(tw_host___popcountsi2(hi), __builtin_popcount(hi));
        EXPECT_EQ(tw_host___popcountdi2(v), __builtin_popcountll(v));
        EXPECT_EQ(tw_host___bswapsi2(lo), __builtin_bswap32(lo));
        EXPECT_EQ(tw_host___bswapdi2(v), __builtin_bswap64(v));
    }
}

} // namespace
