// Register transfers (MTC2/MFC2/CTC2/CFC2) and the executor's own rules:
// canonical forms, derived registers, FLAG storage, unknown function numbers,
// the transform hook and shadow mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "gte/gte.h"

namespace {

// Checks GTE register storage through the four read and write calls, then through whole commands.
// The fixture clears the context and calls psx_gte_init before each of its tests, so expected
// values start from zeroed registers. Some tests bypass the write calls and put raw words into the
// context, leaving a hook or psx_gte_after_restore to deal with them. The transform hook is a
// global outside the context, so a test that sets it must clear it again.
enum { VZ0 = 1, OTZ = 7, IR0 = 8, IR1 = 9, IR2 = 10, IR3 = 11, SXY0 = 12, SXY1 = 13, SXY2 = 14,
       SXYP = 15, SZ0 = 16, MAC0 = 24, IRGB = 28, ORGB = 29, LZCS = 30, LZCR = 31 };
enum { C_RT11 = 0, C_RT33 = 4, C_TRX = 5, C_TRZ = 7, C_OFX = 24, C_OFY = 25, C_H = 26, C_FLAG = 31 };

struct Gte : ::testing::Test {
    PsxCpuContext ctx;
    void SetUp() override {
        std::memset(&ctx, 0, sizeof ctx);
        psx_gte_init();
    }
    uint32_t rd(uint32_t n) { return psx_gte_read_data(&ctx, n); }
    void wd(uint32_t n, uint32_t v) { psx_gte_write_data(&ctx, n, v); }
    uint32_t rc(uint32_t n) { return psx_gte_read_control(&ctx, n); }
    void wc(uint32_t n, uint32_t v) { psx_gte_write_control(&ctx, n, v); }
};

struct DataCase {
    uint32_t reg, written, read_back;
};

TEST_F(Gte, DataRegistersKeepTheirCanonicalForm) {
    const DataCase cases[] = {
        {VZ0, 0x1234FFFF, 0xFFFFFFFF},  // 16-bit signed
        {OTZ, 0xFFFF8000, 0x00008000},  // 16-bit unsigned
        {IR0, 0x00018000, 0xFFFF8000},
        {SZ0, 0x7FFFFFFF, 0x0000FFFF},
        {MAC0, 0x80000001, 0x80000001},
        {SXY0, 0xDEADBEEF, 0xDEADBEEF},
        {32, 0x12345678, 0},            // beyond the file: ignored, reads 0
    };
    for (const auto& c : cases) {
        // The stored form comes back, not the written one: VZ0 sign-extends its low half 0xFFFF to
        // 0xFFFFFFFF, while SZ0 cuts 0x7FFFFFFF to 0x0000FFFF.
        wd(c.reg, c.written);
        EXPECT_EQ(rd(c.reg), c.read_back) << "register " << c.reg;
    }
}

TEST_F(Gte, SxypWritePushesTheScreenFifo) {
    wd(SXY0, 0x11111111);
    wd(SXY1, 0x22222222);
    wd(SXY2, 0x33333333);
    // The push moves each entry down one place, so 0x11111111 drops out and the new value reads
    // back through both SXY2 and SXYP.
    wd(SXYP, 0x44444444);
    EXPECT_EQ(rd(SXY0), 0x22222222u);
    EXPECT_EQ(rd(SXY1), 0x33333333u);
    EXPECT_EQ(rd(SXY2), 0x44444444u);
    EXPECT_EQ(rd(SXYP), 0x44444444u);
    // A write to SXY2 also sets the SXYP mirror without pushing.
    wd(SXY2, 0x55555555);
    EXPECT_EQ(rd(SXY1), 0x33333333u);
    EXPECT_EQ(rd(SXYP), 0x55555555u);
}

TEST_F(Gte, ColourConversionBetweenIrAndIrgb) {
    wd(IRGB, 0xFFFF7FFF);
    EXPECT_EQ(rd(IR1), 0xF80u);
    EXPECT_EQ(rd(IR2), 0xF80u);
    EXPECT_EQ(rd(IR3), 0xF80u);
    EXPECT_EQ(rd(IRGB), 0x7FFFu);
    EXPECT_EQ(rd(ORGB), 0x7FFFu);
    wd(ORGB, 0);  // read-only: nothing changes
    EXPECT_EQ(rd(IR1), 0xF80u);
    EXPECT_EQ(rd(ORGB), 0x7FFFu);

    // ORGB is derived from the IR registers, each divided by 0x80 and clamped to 0..31: 0xF7F
    // gives 30, 0x1000 would give 32 and is held at 31, and a negative value gives 0.
    struct { uint32_t ir1; uint32_t red; } reds[] = {
        {0xFFFFFFFF, 0}, {0x1000, 31}, {0xF7F, 30}, {0xF80, 31}, {0x80, 1}, {0x7F, 0}};
    for (const auto& c : reds) {
        wd(IR1, c.ir1);
        EXPECT_EQ(rd(ORGB) & 0x1F, c.red) << std::hex << c.ir1;
    }
}

TEST_F(Gte, LeadingBitCount) {
    // Counts leading bits equal to the sign bit, ones as well as zeros. The 0xFFFF0000 row must
    // stay last, because the read-only check after the loop expects its 16 to be still there.
    const struct { uint32_t lzcs, lzcr; } cases[] = {
        {0, 32}, {0xFFFFFFFF, 32}, {1, 31}, {0x80000000, 1}, {0x7FFFFFFF, 1}, {0xFFFF0000, 16}};
    for (const auto& c : cases) {
        wd(LZCS, c.lzcs);
        EXPECT_EQ(rd(LZCR), c.lzcr) << std::hex << c.lzcs;
    }
    wd(LZCR, 5);  // read-only
    EXPECT_EQ(rd(LZCR), 16u);
}

TEST_F(Gte, ControlRegistersSignExtendAndFlagKeepsItsBits) {
    wc(C_H, 0x0000F000);
    EXPECT_EQ(rc(C_H), 0xFFFFF000u);
    wc(C_RT33, 0x00018001);
    EXPECT_EQ(rc(C_RT33), 0xFFFF8001u);
    wc(C_TRX, 0x80000000);  // 32-bit registers unchanged
    EXPECT_EQ(rc(C_TRX), 0x80000000u);

    // A write drops bits 0 to 11 and bit 31, then bit 31 is derived from the error bits: 1 << 14
    // raises it, 1 << 22 and 1 << 12 do not. Writing 0x80000000 alone therefore stores 0.
    const struct { uint32_t written, stored; } flags[] = {
        {0x00000FFF, 0},
        {0x00001FFF, 1u << 12},  // bit 12 is a real FLAG bit (console capture)
        {1u << 14, (1u << 14) | 0x80000000u},
        {1u << 22, 1u << 22},  // IR3 saturation does not feed the summary
        {1u << 12, 1u << 12},
        {0x80000000, 0},
    };
    for (const auto& f : flags) {
        wc(C_FLAG, f.written);
        EXPECT_EQ(rc(C_FLAG), f.stored) << std::hex << f.written;
    }
    EXPECT_EQ(rc(32), 0u);
}

// Rotation by the identity, translation 0, H = 0x1000: a vertex at depth z
// lands at x*0x1000/z.
void identity_camera(Gte& g) {
    // Only the diagonal and H are written here. The other rotation elements and the translation
    // must already be zero, so callers need a cleared context.
    g.wc(0, 0x1000);
    g.wc(2, 0x1000);
    g.wc(C_RT33, 0x1000);
    g.wc(C_H, 0x1000);
}

TEST_F(Gte, UnknownFunctionNumberIsANoOpThatClearsFlag) {
    wc(C_FLAG, 1u << 30);
    wd(MAC0, 1234);
    wd(IR1, 77);
    ::testing::internal::CaptureStderr();
    for (uint32_t fn : {0x00u, 0x02u, 0x3Cu}) {
        wc(C_FLAG, 1u << 30);
        EXPECT_EQ(psx_gte_command_untimed(&ctx, (1u << 19) | fn), 0u) << fn;
        EXPECT_EQ(rc(C_FLAG), 0u);
        EXPECT_EQ(rd(MAC0), 1234u);
        EXPECT_EQ(rd(IR1), 77u);
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << "one line, the first time: " << log;
    EXPECT_EQ(psx_gte_unknown_command_count(), 3u);
    psx_gte_init();
    EXPECT_EQ(psx_gte_unknown_command_count(), 0u);
}

// The hook signature has no user argument, so its return value and call count have to travel
// through globals.
int g_hook_result;
int g_hook_calls;
int rewrite_rt_hook(PsxCpuContext* ctx, uint32_t) {
    ++g_hook_calls;
    ctx->gte_ctrl[0] = 0x2000;  // RT11 = 2.0
    return g_hook_result;
}

TEST_F(Gte, TransformHookRewritesRotationAndMayRestoreIt) {
    identity_camera(*this);
    for (int restore : {1, 0}) {
        wc(0, 0x1000);
        wd(0, 0x00000010);  // V0 = (16, 0, 0x100)
        wd(1, 0x100);
        g_hook_result = restore;
        g_hook_calls = 0;
        psx_gte_transform_hook = rewrite_rt_hook;
        // With RT11 rewritten, IR1 = 0x2000 * 16 >> 12 = 32, where the untouched matrix would give
        // 16. A nonzero hook result puts the old matrix back after the command; zero leaves the
        // rewritten one in place.
        psx_gte_command_untimed(&ctx, 0x00080001);  // RTPS sf=1
        psx_gte_transform_hook = nullptr;
        EXPECT_EQ(g_hook_calls, 1);
        EXPECT_EQ(rd(IR1), 32u) << "the rewritten matrix is used";
        EXPECT_EQ(rc(0), restore ? 0x1000u : 0x2000u);
    }
    // Only the perspective commands call it.
    psx_gte_transform_hook = rewrite_rt_hook;
    g_hook_calls = 0;
    psx_gte_command_untimed(&ctx, 0x0006);
    psx_gte_transform_hook = nullptr;
    EXPECT_EQ(g_hook_calls, 0);
}

TEST_F(Gte, ShadowModeNestsOnceAndKeepsArithmetic) {
    identity_camera(*this);
    wd(0, 0x00000010);
    wd(1, 0x100);
    psx_gte_command_untimed(&ctx, 0x00080001);
    // Keeps the result of a run outside shadow mode, to compare with the same command run inside
    // it from an identical cleared setup.
    PsxCpuContext outside = ctx;
    std::memset(&ctx, 0, sizeof ctx);
    identity_camera(*this);
    wd(0, 0x00000010);
    wd(1, 0x100);
    EXPECT_EQ(psx_gte_begin_shadow(), 1);
    // A second begin is refused and not counted, so a single end leaves shadow mode.
    EXPECT_EQ(psx_gte_begin_shadow(), 0);
    psx_gte_command_untimed(&ctx, 0x00080001);
    psx_gte_end_shadow();
    EXPECT_EQ(psx_gte_in_shadow(), 0);
    EXPECT_EQ(std::memcmp(ctx.gte_data, outside.gte_data, sizeof ctx.gte_data), 0);
}

TEST_F(Gte, CanonicalizeRederivesTheFile) {
    // Raw words bypass the write calls, leaving forms that a register write would not have stored.
    ctx.gte_data[VZ0] = 0x0001FFFF;
    ctx.gte_data[SZ0] = 0xFFFF1234;
    ctx.gte_data[SXY2] = 0xAAAA5555;
    ctx.gte_data[SXYP] = 0;
    ctx.gte_data[IR1] = 0x00011000;  // IR1 = 0x1000 in the low half
    ctx.gte_data[LZCS] = 1;
    ctx.gte_ctrl[C_H] = 0x0000F000;
    ctx.gte_ctrl[C_FLAG] = 0x12345678;
    psx_gte_after_restore(&ctx);
    EXPECT_EQ(ctx.gte_data[VZ0], 0xFFFFFFFFu);
    EXPECT_EQ(ctx.gte_data[SZ0], 0x1234u);
    EXPECT_EQ(ctx.gte_data[SXYP], 0xAAAA5555u);
    EXPECT_EQ(ctx.gte_data[IR1], 0x1000u);
    EXPECT_EQ(ctx.gte_data[ORGB], 31u);
    EXPECT_EQ(ctx.gte_data[LZCR], 31u);
    EXPECT_EQ(ctx.gte_ctrl[C_H], 0xFFFFF000u);
    // A register write would have stored 0x92345000, dropping the low twelve bits and raising bit
    // 31 because bit 14 is set.
    EXPECT_EQ(ctx.gte_ctrl[C_FLAG], 0x12345678u) << "FLAG is left as it is";
}

TEST(GteDebug, AccessorsAnswerEmpty) {
    char buf[8] = "xxxxxxx";
    EXPECT_EQ(psx_gte_exec_count(), 0u);
    EXPECT_EQ(psx_gte_ring_total(), 0u);
    // The buffer starts full of x characters, so the zero byte proves that an empty dump still
    // terminates its text.
    EXPECT_EQ(psx_gte_ring_dump(buf, sizeof buf, 1, 2), 0);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(psx_gte_latch_dump(nullptr, 0), 0);
}

}  // namespace
