// 2D background layers over real guest RAM and scratchpad, and the backdrop
// scroll transformation with its ring.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/dispatch.h"
#include "core/host_frame.h"
#include "core/interp.h"
#include "bus/bus.h"
#include "gpu/gpu.h"
#include "gte/widescreen.h"
#include "support/blank_bios.h"

namespace {

// Layout used here (smaller than the default one).
constexpr uint32_t kLayers = 0x80010000, kRing = 0x80020000, kMapSize = 0x80030000,
                   kStride = 0x80030010, kBlocks = 0x80040000, kTiles = 0x80050000;
constexpr int32_t kRingCols = 64;

struct Bg2d : ::testing::Test {
    tw_test::TempDir dir{"tw-ws-"};
    void SetUp() override {
        ASSERT_TRUE(tw_test::init_memory_with_blank_bios(dir));
        psx_gpu_init();
        host_frame_number = 2000;
        ws_init();
        ws_reset_trackers();
        ws_set_bg2d_layout(kLayers, kRing, kMapSize, kStride, kRingCols, 1, 84, 1000);
    }
    void TearDown() override {
        ws_init();
        ws_set_bg2d_layout(0x800971F8, 0x800A21B8, 0x800CD338, 0x8008EC10, 64, 3, 84, 1000);
    }
    static uint8_t* ram(uint32_t a) { return psx_mem_ram() + (a & 0x1FFFFF); }
    static void w8(uint32_t a, uint8_t v) { *ram(a) = v; }
    static void w16(uint32_t a, uint16_t v) { std::memcpy(ram(a), &v, 2); }
    static uint16_t r16(uint32_t a) {
        uint16_t v;
        std::memcpy(&v, ram(a), 2);
        return v;
    }
    // A map 4 blocks wide: block columns 0..3 of row 0 hold blocks 1..4;
    // tile (col, row) of block b holds b << 8 | row << 4 | col.
    static void build_map(int first, int last) {
        w8(kLayers + 77, (uint8_t)first);
        w8(kLayers + 78, (uint8_t)last);
        w8(kMapSize, 4);
        w16(kStride, 0);
        uint32_t scratch_words[2] = {kBlocks, kTiles};
        std::memcpy(psx_mem_scratchpad() + 4, scratch_words, 8);
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 4; ++c) w8(kBlocks + r * 4 + c, (uint8_t)(1 + c));
        for (int b = 1; b <= 4; ++b)
            for (int row = 0; row < 16; ++row)
                for (int col = 0; col < 16; ++col)
                    w16(kTiles + b * 512 + row * 32 + col * 2, (uint16_t)(b << 8 | row << 4 | col));
    }
    static uint16_t ring_entry(int col, int row) { return r16(kRing + (col + kRingCols * row) * 2); }
};

TEST_F(Bg2d, ZeroMapWidthChecksNothing) {
    ws_set_bg2d_layout(0x800971F8, 0x800A21B8, 0x800CD338, 0x8008EC10, 64, 3, 84, 1000);
    int32_t bad = -1;
    EXPECT_EQ(ws_bg2d_validate(&bad), 0);
    EXPECT_EQ(bad, 0);
}

TEST_F(Bg2d, ColumnWriteFillsTheRingFromTheMap) {
    build_map(0, 3);
    // Pixel column 0x130: block column 1 (block 2), tile column 3.
    EXPECT_EQ(ws_bg2d_refill_column(0, 0x130, 0, 0, 1, nullptr, nullptr), 1);
    for (int row = 0; row < 18; ++row)
        EXPECT_EQ(ring_entry(19, row), (uint16_t)(2 << 8 | (row & 15) << 4 | 3)) << row;
    EXPECT_EQ(ring_entry(19, 18), 0) << "18 rows only";
    int32_t checked = 0, bad = 0;
    EXPECT_EQ(ws_bg2d_refill_column(0, 0x130, 0, 0, 0, &checked, &bad), 1);
    EXPECT_EQ(checked, 18);
    EXPECT_EQ(bad, 0);
    w16(kRing + (19 + kRingCols * 5) * 2, 0xDEAD);
    checked = bad = 0;
    ws_bg2d_refill_column(0, 0x130, 0, 0, 0, &checked, &bad);
    EXPECT_EQ(bad, 1);
}

TEST_F(Bg2d, ColumnsBeyondTheMapWrapOrStayOutside) {
    build_map(1, 2);  // block columns 1..2
    const struct { int32_t x, scroll; int result; } cases[] = {
        {0x0FF, 0, 2},      // left of the first block column
        {0x300, 0x200, 1},  // last column + 1 wraps to the first while scrolling allows
        {0x300, 0x300, 2},  // scrolled past the end
        {-5, 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ws_bg2d_refill_column(0, c.x, 0, c.scroll, 1, nullptr, nullptr), c.result)
            << std::hex << c.x;
    // The wrapped column came from block column 1 (block 2), tile column 0.
    EXPECT_EQ(ring_entry(0x300 / 16, 0), (uint16_t)(2 << 8));
    // Missing map pointers: nothing written.
    std::memset(psx_mem_scratchpad() + 8, 0, 4);
    EXPECT_EQ(ws_bg2d_refill_column(0, 0x100, 0, 0, 1, nullptr, nullptr), 0);
}

TEST_F(Bg2d, ValidateUsesTheLayerScroll) {
    build_map(0, 3);
    w16(kLayers + 10, 0x40);  // scroll X
    w16(kLayers + 14, 16);    // scroll Y: rows start at 0
    w8(kLayers + 82, 0x80);   // no linked layer
    for (int j = 0; j < 21; ++j) ws_bg2d_refill_column(0, 0x40 + 16 * j, 0, 0x40, 1, nullptr, nullptr);
    int32_t bad = -1;
    EXPECT_EQ(ws_bg2d_validate(&bad), 21 * 18);
    EXPECT_EQ(bad, 0);
    w16(kLayers + 10, 0x50);  // the game scrolled one column without refilling
    ws_bg2d_validate(&bad);
    EXPECT_GT(bad, 0);
}

// The refill pass rewrites the columns the widened screen shows beside the
// 4:3 view, once armed and only in native-wide mode.
TEST_F(Bg2d, RefillPassFillsTheRevealedColumnsOnceArmed) {
    build_map(0, 3);
    w16(kLayers + 10, 0x100);  // scroll X: the 4:3 view starts at column 16
    w16(kLayers + 14, 16);
    w8(kLayers + 82, 0x80);
    ws_set_full_2d(1);
    psx_gpu_gp1_write(0x06000000 | 0x260 | ((0x260 + 2560) << 12));
    psx_gpu_gp1_write(0x08000001);  // 320 wide
    ws_set_mode(16, 9, 0, 0, 2);
    ASSERT_EQ(ws_nw_extra_width(), 53);
    ws_bg2d_refill_pass();
    EXPECT_EQ(ws_bg2d_refill_count(), 0) << "not armed";
    EXPECT_EQ(ring_entry(15, 0), 0);
    ws_bg2d_arm_refill(1);
    ws_bg2d_refill_pass();
    // Four columns each side (53 pixels): 12..15 left, 37..40 right.
    EXPECT_EQ(ws_bg2d_refill_count(), 8);
    EXPECT_EQ(ring_entry(15, 0), (uint16_t)(1 << 8 | 15));
    EXPECT_EQ(ring_entry(12, 0), (uint16_t)(1 << 8 | 12));
    EXPECT_EQ(ring_entry(11, 0), 0);
    EXPECT_EQ(ring_entry(37, 0), (uint16_t)(3 << 8 | 5));
    EXPECT_EQ(ring_entry(40, 0), (uint16_t)(3 << 8 | 8));
    EXPECT_EQ(ring_entry(36, 0), 0) << "inside the 4:3 view: the game's own";
    // Scrolled to the map's start: the columns left of it are cleared.
    w16(kLayers + 10, 0x20);
    for (int row = 0; row < 32; ++row) w16(kRing + (63 + kRingCols * row) * 2, 0x5555);
    ws_bg2d_refill_pass();
    EXPECT_EQ(ring_entry(0, 0), (uint16_t)(1 << 8 | 0)) << "x 0 is the map's first column";
    EXPECT_EQ(ring_entry(63, 0), 0) << "x -0x10 lies left of the map";
    EXPECT_EQ(ring_entry(63, 17), 0);
    EXPECT_EQ(ring_entry(63, 18), 0x5555) << "18 rows only";
    ws_set_mode(4, 3, 0, 0, 0);
    ws_bg2d_arm_refill(0);
    ws_bg2d_refill_pass();
    EXPECT_EQ(ws_bg2d_refill_count(), 0);
    ws_set_full_2d(0);
}

TEST_F(Bg2d, BackdropXFollowsTheCameraInNativeWide) {
    ws_set_full_2d(1);
    ws_set_auto_flags(0, 1);
    ws_set_backdrop_unsquash(1);
    EXPECT_EQ(ws_backdrop_x(1000, 1, 100), 1000) << "only in native-wide mode";
    psx_gpu_gp1_write(0x06000000 | 0x260 | ((0x260 + 2560) << 12));
    psx_gpu_gp1_write(0x08000001);  // 320 wide
    ws_set_mode(16, 9, 0, 0, 2);
    ASSERT_EQ(ws_cull_margin(), 53);
    ASSERT_EQ(ws_effective_display_width(), 320);
    const struct { int32_t x, inc, d, r; } cases[] = {
        {1000, 1, 100, 1017}, {1000, 0, 100, 983}, {1000, 1, -100, 1017}, {1000, 1, 0, 1000},
        {5, 0, 320, 0},       {0x7FF0, 1, 320, 0x7FFF}, {1000, 1, 1 << 30, 1000 + 0x3FFF}};
    for (const auto& c : cases) EXPECT_EQ(ws_backdrop_x(c.x, c.inc, c.d), c.r) << c.x << " " << c.d;
    ws_set_backdrop_unsquash(0);
    EXPECT_EQ(ws_backdrop_x(1000, 1, 100), 1000);
    ws_set_auto_flags(0, 0);
}

TEST_F(Bg2d, BackdropRingKeepsTheLast512Records) {
    std::vector<char> buf(1 << 20);
    int32_t n = ws_backdrop_ring_json(buf.data(), buf.size());
    const std::string before(buf.data(), n);
    for (int i = 0; i < 600; ++i)
        ws_backdrop_ring_push(0x80001000 + i, 2, i, -1, i, 3, 4, 5, 0x80100000, 0x80200000);
    n = ws_backdrop_ring_json(buf.data(), buf.size());
    const std::string json(buf.data(), n);
    EXPECT_EQ((size_t)n, json.size());
    EXPECT_NE(json.find("\"n\":512,\"ents\":[{\"f\":2000,\"pc\":\"80001058\",\"k\":2,\"wc\":88,"
                        "\"o\":-1,\"fin\":88,\"ext\":3,\"cam\":4,\"cnt\":5,\"base\":\"80100000\","
                        "\"dl\":\"80200000\"}"),
              std::string::npos)
        << json.substr(0, 200);
    EXPECT_EQ(json.back(), ']');
    EXPECT_NE(json.find("\"pc\":\"80001257\""), std::string::npos) << "newest kept";
    // A small buffer stops before an entry would not fit, and still closes.
    char small[300];
    n = ws_backdrop_ring_json(small, sizeof small);
    EXPECT_LT(n, (int32_t)sizeof small);
    EXPECT_EQ(small[n - 1], ']');
}

// The code shape of a scrolled backdrop: the camera halfword from the
// scratchpad divided by a multiply with 0x66666667, MFHI and SRA 5, then the
// quotient added at two offsets. Interpreted in native-wide mode with the
// automatic backdrop on, the additions are backdrop sites: the smaller
// offset's result moves out one way, the greater one's the other, by the
// widening of their difference, and each is logged in the ring. A multiply
// by another constant is no such shape.
TEST_F(Bg2d, InterpretedBackdropShapeWidensItsAdditions) {
    constexpr uint32_t kCode = 0x80060000;
    const uint32_t shape[] = {
        0x3C081F80,  // lui   t0, 0x1f80
        0x85090176,  // lh    t1, 0x176(t0)
        0x3C0A6666,  // lui   t2, 0x6666
        0x354A6667,  // ori   t2, t2, 0x6667
        0x012A0018,  // mult  t1, t2
        0x00005810,  // mfhi  t3
        0x000B6143,  // sra   t4, t3, 5
        0x25840010,  // addiu a0, t4, 16
        0x25850030,  // addiu a1, t4, 48
        0x00000000,
    };
    const int n = (int)(sizeof shape / sizeof shape[0]);
    struct { int index; int32_t kind, amount; } const scans[] = {{7, 2, 32}, {8, 1, 32}, {6, 0, 0}};
    for (const auto& c : scans) {
        int32_t kind = -1, amount = -1;
        EXPECT_EQ(ws_backdrop_scan(shape, n, c.index, &kind, &amount), c.kind != 0 ? 1 : 0) << c.index;
        EXPECT_EQ(kind, c.kind) << c.index;
        EXPECT_EQ(amount, c.amount) << c.index;
    }
    uint32_t other[sizeof shape / sizeof shape[0]];
    std::memcpy(other, shape, sizeof other);
    other[3] = 0x354A6668;  // another divisor
    int32_t kind = -1, amount = -1;
    EXPECT_EQ(ws_backdrop_scan(other, n, 7, &kind, &amount), 0);

    for (int i = 0; i < n; ++i) std::memcpy(ram(kCode + 4 * i), &shape[i], 4);
    const uint16_t camera = 200;  // quotient 2
    std::memcpy(psx_mem_scratchpad() + 0x176, &camera, 2);
    ws_set_full_2d(1);
    ws_set_auto_flags(0, 1);
    ws_set_backdrop_unsquash(1);
    psx_gpu_gp1_write(0x06000000 | 0x260 | ((0x260 + 2560) << 12));
    psx_gpu_gp1_write(0x08000001);  // 320 wide
    ws_set_mode(16, 9, 0, 0, 2);
    ASSERT_EQ(ws_backdrop_active(), 1);
    PsxCpuContext ctx{};
    ctx.read32 = psx_bus_read32;
    ctx.write32 = psx_bus_write32;
    ctx.read16 = psx_bus_read16;
    ctx.write16 = psx_bus_write16;
    ctx.read8 = psx_bus_read8;
    ctx.write8 = psx_bus_write8;
    ctx.last_load_reg = PSX_REG_NONE;
    ctx.pending_load_reg = PSX_REG_NONE;
    psx_interp_init();
    psx_dispatch_init();
    // The backdrop's table (r20) keeps a length word per extent (r23) 1024
    // bytes in: the site records the window [r20, r20 + length) for the
    // debug server; an extent outside 1..256 records nothing.
    constexpr uint32_t kTable = 0x80070000;
    const uint32_t length = 0x1C0;
    std::memcpy(ram(kTable + 3 * 4 + 1024), &length, 4);
    ws_debug_settings() = WsDebugSettings{};
    ctx.gpr[20] = kTable;
    ctx.gpr[23] = 0xFFFF0000u;  // extent 0 (the low half)
    ASSERT_TRUE(psx_dispatch(&ctx, kCode, kCode + 4 * (n - 1)));
    EXPECT_EQ(ws_debug_settings().bd_hi, 0u) << "extent 0: no window";
    ctx.gpr[23] = 3;
    ASSERT_TRUE(psx_dispatch(&ctx, kCode, kCode + 4 * (n - 1)));
    EXPECT_EQ(ws_debug_settings().bd_lo, kTable);
    EXPECT_EQ(ws_debug_settings().bd_hi, kTable + length);
    ws_debug_settings() = WsDebugSettings{};
    // Difference 32 widened: ceil(53 * 32 / 320) = 6.
    EXPECT_EQ(ctx.gpr[4], 2u + 16 + 6) << "the smaller offset moves out to the right";
    EXPECT_EQ(ctx.gpr[5], 2u + 48 - 6) << "the greater one to the left";
    std::vector<char> buf(1 << 16);
    ws_backdrop_ring_json(buf.data(), buf.size());
    const std::string ring(buf.data());
    EXPECT_NE(ring.find("\"pc\":\"8006001c\",\"k\":2,\"wc\":32,\"o\":18,\"fin\":24"), std::string::npos) << ring;
    EXPECT_NE(ring.find("\"pc\":\"80060020\",\"k\":1,\"wc\":32,\"o\":50,\"fin\":44"), std::string::npos) << ring;
    ws_set_backdrop_unsquash(0);
    ws_set_auto_flags(0, 0);
}

TEST_F(Bg2d, BackdropSites) {
    const uint32_t a[] = {0x80001230, 0x80004560};
    EXPECT_EQ(ws_set_backdrop_x_sites(a, 2), 2);
    EXPECT_EQ(ws_is_backdrop_x_site(0xA0004560), 1);
    EXPECT_EQ(ws_is_backdrop_x_site(0x80004564), 0);
    ws_set_backdrop_x_sites(nullptr, 0);
}

}  // namespace
