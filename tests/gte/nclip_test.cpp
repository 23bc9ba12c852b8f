// NCLIP: the console's winding value, precise culling from the unrounded
// screen positions, and the widened sign kept for triangles that reach past
// the screen edge.
#include <gtest/gtest.h>

#include <cstring>

#include "gte/gte.h"
#include "gte/pgxp.h"
#include "gte/widescreen.h"

namespace {

// Checks NCLIP at three levels: the plain 32-bit result with its flags, the result when unrounded
// positions are available, and the separate sign record kept for clamped triangles. The base
// fixture writes screen words straight into the SXY registers, while the derived one projects
// model vertices so that the clamp really happens. Precision switches, statistics and sign records
// live outside the CPU context, so fixtures set the switches before each test and tests compare
// counter differences or reset the tables.
constexpr uint32_t NCLIP = 0x06, RTPT_SF = 0x00080030;

// Both halves go through uint16_t so that a negative x does not spread its sign bits into y: (-1,
// 0) packs to 0x0000FFFF.
uint32_t xy(int16_t x, int16_t y) { return (uint16_t)x | ((uint32_t)(uint16_t)y << 16); }
// Converts pixels to 16.16 fixed point, so 0.5 becomes 32768.
int32_t fx(double v) { return (int32_t)(v * 65536.0); }

struct Nclip : ::testing::Test {
    PsxCpuContext ctx;
    void SetUp() override {
        // Registers and switches both need resetting: the switches take no context and would carry
        // over from an earlier test.
        std::memset(&ctx, 0, sizeof ctx);
        psx_gte_init();
        pgxp_set_memory_tracking(0);
        pgxp_geom_set_enabled(0);
        pgxp_set_culling(0);
        ws_set_precise_nclip(0);
        ws_set_margin_override(-1);
    }
    void TearDown() override { SetUp(); }
    int32_t mac0() { return (int32_t)psx_gte_read_data(&ctx, 24); }
    uint32_t flag() { return psx_gte_read_control(&ctx, 31); }
    // Registers 12 to 14 are SXY0 to SXY2, the three points NCLIP reads.
    void screen(uint32_t a, uint32_t b, uint32_t c) {
        psx_gte_write_data(&ctx, 12, a);
        psx_gte_write_data(&ctx, 13, b);
        psx_gte_write_data(&ctx, 14, c);
    }
    uint64_t lookup_stat(int i) {
        uint64_t s[27];
        pgxp_get_lookup_stats(s);
        return s[i];
    }
};

TEST_F(Nclip, ConsoleValueAndOverflowFlags) {
    // The value is (x1-x0)*(y2-y0) - (x2-x0)*(y1-y0), so the first row gives 10*10 - 0 = 100 and
    // swapping two points negates it. The largest triangle gives 65535*65535 = 0xFFFE0001, which
    // does not fit a signed 32-bit result: the low 32 bits are kept, with bit 16 set for positive
    // overflow, bit 15 for negative, and the summary bit 31.
    const struct { uint32_t a, b, c; int32_t mac0; uint32_t flags; } cases[] = {
        {xy(0, 0), xy(10, 0), xy(0, 10), 100, 0},
        {xy(0, 0), xy(0, 10), xy(10, 0), -100, 0},
        {xy(5, 5), xy(6, 6), xy(7, 7), 0, 0},
        {xy(-32768, -32768), xy(32767, -32768), xy(-32768, 32767), (int32_t)0xFFFE0001u,
         (1u << 31) | (1u << 16)},
        {xy(-32768, -32768), xy(-32768, 32767), xy(32767, -32768), 0x0001FFFF,
         (1u << 31) | (1u << 15)},
    };
    for (const auto& c : cases) {
        screen(c.a, c.b, c.c);
        psx_gte_command_untimed(&ctx, NCLIP);
        EXPECT_EQ(mac0(), c.mac0) << std::hex << c.a << " " << c.b << " " << c.c;
        EXPECT_EQ(flag(), c.flags);
    }
}

// Integer triangle (0,0) (1,0) (6,3) has NCLIP 3; the precise positions
// given here turn it over or flatten it.
struct PreciseCase {
    const char* what;
    // Unrounded positions in pixels, one per vertex, in the order of SXY0 to SXY2.
    double x[3], y[3];
    bool culling;
    int32_t mac0;
    uint64_t disagreements, corrections;  // counted by the precision statistics
};

TEST_F(Nclip, PreciseCullingReplacesADisagreeingSign) {
    // In the first two rows the precise area is 0.5*3 - 6*0.5 = -1.5 against the integer 3. With
    // culling on, MAC0 becomes -2 and both counters rise; with it off, the disagreement is still
    // counted but 3 stays. The last row has a precise area of 0.75*3 = 2.25, and since the sign
    // agrees MAC0 keeps 3 rather than a rounded 2.
    const PreciseCase cases[] = {
        {"precise -1.5 with culling", {0.5, 1, 6.5}, {0, 0.5, 3}, true, -2, 1, 1},
        {"precise -1.5 without culling", {0.5, 1, 6.5}, {0, 0.5, 3}, false, 3, 1, 0},
        {"precise 0 never changes MAC0", {0, 1, 6}, {0, 0.5, 3}, true, 3, 0, 0},
        {"agreeing sign keeps MAC0", {0.25, 1, 6}, {0, 0, 3}, true, 3, 0, 0},
    };
    pgxp_set_memory_tracking(1);
    pgxp_geom_set_enabled(1);
    const uint32_t raw[3] = {xy(0, 0), xy(1, 0), xy(6, 3)};
    for (const auto& c : cases) {
        pgxp_set_culling(c.culling);
        // The register writes come before the pushes, because a register write replaces the
        // precise entry of that point.
        screen(raw[0], raw[1], raw[2]);
        for (int k = 0; k < 3; ++k) pgxp_push_sxy(fx(c.x[k]), fx(c.y[k]), 100, raw[k]);
        // The counters are running totals, so only their growth across one NCLIP is compared.
        const uint64_t disagreements = lookup_stat(19), corrections = lookup_stat(20);
        psx_gte_command_untimed(&ctx, NCLIP);
        EXPECT_EQ(mac0(), c.mac0) << c.what;
        EXPECT_EQ(lookup_stat(19) - disagreements, c.disagreements) << c.what;
        EXPECT_EQ(lookup_stat(20) - corrections, c.corrections) << c.what;
    }
}

TEST_F(Nclip, PreciseCullingNeedsMatchingCurrentPositions) {
    pgxp_set_memory_tracking(1);
    pgxp_geom_set_enabled(1);
    pgxp_set_culling(1);
    const uint32_t raw[3] = {xy(0, 0), xy(1, 0), xy(6, 3)};
    // Sets up the -1.5 triangle again before each block. With matching entries it would give -2,
    // so a result of 3 shows that the precise positions were not used.
    auto arm = [&] {
        screen(raw[0], raw[1], raw[2]);
        pgxp_push_sxy(fx(0.5), 0, 100, raw[0]);
        pgxp_push_sxy(fx(1), fx(0.5), 100, raw[1]);
        pgxp_push_sxy(fx(6.5), fx(3), 100, raw[2]);
    };
    arm();
    // The word written is the same as before, so equal coordinates alone do not keep the entry
    // valid.
    psx_gte_write_data(&ctx, 13, raw[1]);  // a guest write replaces the precise entry
    psx_gte_command_untimed(&ctx, NCLIP);
    EXPECT_EQ(mac0(), 3);

    arm();
    pgxp_bump_generation();  // e.g. a save-state load
    psx_gte_command_untimed(&ctx, NCLIP);
    EXPECT_EQ(mac0(), 3);

    arm();
    // Between begin and end of a shadow run NCLIP gives the integer result even though the entries
    // match.
    ASSERT_EQ(psx_gte_begin_shadow(), 1);
    psx_gte_command_untimed(&ctx, NCLIP);
    psx_gte_end_shadow();
    EXPECT_EQ(mac0(), 3);

    arm();
    // Culling is still switched on here, but it has no effect without geometry correction.
    pgxp_geom_set_enabled(0);
    psx_gte_command_untimed(&ctx, NCLIP);
    EXPECT_EQ(mac0(), 3);
}

// Widened sign: RTPT projects a triangle whose third vertex lies beyond the
// right edge (clamped to X = 1023), identity camera, depth 0x1000 = H.
struct Widened : Nclip {
    void SetUp() override {
        // The base set-up must run first, since it clears the registers and the switches set
        // below.
        Nclip::SetUp();
        pgxp_set_memory_tracking(1);
        ws_set_precise_nclip(1);
        ws_set_margin_override(16);
        // Control registers 0, 2 and 4 hold the matrix diagonal, where 0x1000 is 1.0, and register
        // 26 is H. With translation and screen offset zero, a vertex at depth 0x1000 lands on its
        // own x and y.
        psx_gte_write_control(&ctx, 0, 0x1000);
        psx_gte_write_control(&ctx, 2, 0x1000);
        psx_gte_write_control(&ctx, 4, 0x1000);
        psx_gte_write_control(&ctx, 26, 0x1000);
    }
    void triangle(const int16_t (&v)[3][3]) {
        for (int k = 0; k < 3; ++k) {
            // Vertex k occupies data registers 2k (x and y) and 2k+1 (z), so the third one uses 4
            // and 5.
            psx_gte_write_data(&ctx, 2 * k, xy(v[k][0], v[k][1]));
            psx_gte_write_data(&ctx, 2 * k + 1, (uint32_t)(int32_t)v[k][2]);
        }
        psx_gte_command_untimed(&ctx, RTPT_SF);
        psx_gte_command_untimed(&ctx, NCLIP);
    }
};

TEST_F(Widened, EdgeTriangleGetsThePreciseSign) {
    uint64_t rescued0, fallback0, disagree0;
    psx_gte_nclip_stats(&rescued0, &fallback0, &disagree0);
    // On screen: (1000,0) (1010,1) (1023,5): +27. Unclamped: (1100,5) gives -50.
    triangle({{1000, 0, 0x1000}, {1010, 1, 0x1000}, {1100, 5, 0x1000}});
    // The clamped area is 10*5 - 23*1 = 27, the unclamped one 10*5 - 100*1 = -50.
    ASSERT_EQ(mac0(), 27);
    int32_t sign = 0;
    // The caller passes the MAC0 value it holds, and the record answers only if that value
    // matches.
    ASSERT_EQ(psx_gte_nclip_rescue_last(27, &sign), 1);
    EXPECT_EQ(sign, -1);
    EXPECT_EQ(psx_gte_nclip_rescue_last(26, &sign), 0) << "only for the latest MAC0";
    EXPECT_EQ(psx_gte_nclip_rescue_prev(27, &sign), 0);

    uint64_t rescued, fallback, disagree;
    psx_gte_nclip_stats(&rescued, &fallback, &disagree);
    EXPECT_EQ(rescued - rescued0, 1u);
    EXPECT_EQ(disagree - disagree0, 1u);
    GteNclipSiteStat sites[4];
    ASSERT_EQ(psx_gte_nclip_site_stats(sites, 4), 1);
    EXPECT_EQ(sites[0].count, 1u);
    EXPECT_EQ(sites[0].x, 1u) << "disagreement";
    EXPECT_EQ(sites[0].y, 1u) << "a coordinate on the 1023 rail";

    // The next NCLIP moves the record to "previous".
    psx_gte_command_untimed(&ctx, NCLIP);
    // The registers are unchanged, so the second NCLIP gives 27 again and the older record still
    // answers to it.
    EXPECT_EQ(psx_gte_nclip_rescue_prev(27, &sign), 1);
    EXPECT_EQ(sign, -1);

    // A new grid generation forgets both.
    pgxp_geom_invalidate();
    EXPECT_EQ(psx_gte_nclip_rescue_last(27, &sign), 0);
    EXPECT_EQ(psx_gte_nclip_rescue_prev(27, &sign), 0);
}

TEST_F(Widened, SignIsNotValidWithoutAnEdgeVertexOrTooClose) {
    int32_t sign;
    triangle({{0, 0, 0x1000}, {100, 0, 0x1000}, {0, 100, 0x1000}});  // inside the screen
    // Passing the actual MAC0 rules out a mismatched value as the reason for the refusal.
    EXPECT_EQ(psx_gte_nclip_rescue_last(mac0(), &sign), 0);
    // Half of H is 0x800, so a depth of 0x7FF is too close by one.
    triangle({{1000, 0, 0x1000}, {1010, 1, 0x1000}, {1100, 5, 0x7FF}});  // SZ below H/2
    EXPECT_EQ(psx_gte_nclip_rescue_last(mac0(), &sign), 0);
    ws_set_margin_override(0);  // no cull margin: the widened sign is off
    triangle({{1000, 0, 0x1000}, {1010, 1, 0x1000}, {1100, 5, 0x1000}});
    EXPECT_EQ(psx_gte_nclip_rescue_last(mac0(), &sign), 0);
}

TEST_F(Widened, SignQueryUsesTheWidenedSignOnlyWithTrace) {
    triangle({{1000, 0, 0x1000}, {1010, 1, 0x1000}, {1100, 5, 0x1000}});
    EXPECT_EQ(psx_gte_nclip_sign(27, 0x80011000), 1) << "trace off: the value's own sign";
    psx_gte_set_nclip_trace(1);
    EXPECT_EQ(psx_gte_nclip_sign(27, 0x80011000), -1);
    EXPECT_EQ(psx_gte_nclip_sign(-5, 0x80011000), -1);
    GteNclipSiteStat q[2];
    // All three queries name one site, so they share one entry, including the query made with
    // trace off. The second is the one answered against its value's sign; the first and third fall
    // back to the value's own sign, the third because -5 is not the recorded MAC0.
    ASSERT_EQ(psx_gte_nclip_query_stats(q, 2), 1);
    EXPECT_EQ(q[0].site, 0x80011000u);
    EXPECT_EQ(q[0].count, 3u);
    EXPECT_EQ(q[0].x, 1u) << "answered against the value's sign";
    EXPECT_EQ(q[0].y, 2u) << "answered without the widened sign";
    psx_gte_nclip_stats_reset();
    EXPECT_EQ(psx_gte_nclip_query_stats(q, 2), 0);
}

// Zero is a valid site and must not be mistaken for a free table slot, or the two queries would
// not end up as two entries with a count of one.
TEST_F(Nclip, QuerySiteZeroKeepsItsOwnEntry) {
    psx_gte_nclip_sign(5, 0);
    psx_gte_nclip_sign(5, 0x80010000);
    GteNclipSiteStat q[4];
    ASSERT_EQ(psx_gte_nclip_query_stats(q, 4), 2);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(q[i].count, 1u) << std::hex << q[i].site;
}

TEST_F(Nclip, SiteTableFillsUpWithoutLosingEntries) {
    // Sites run from 0x80000004 to 0x80000400, all different, so each query needs its own entry.
    for (uint32_t s = 1; s <= 256; ++s) psx_gte_nclip_sign(1, 0x80000000u + s * 4);
    GteNclipSiteStat q[256];
    EXPECT_EQ(psx_gte_nclip_query_stats(q, 256), 256);
    psx_gte_nclip_sign(1, 0x90000000u);  // table full: only statistics are lost
    EXPECT_EQ(psx_gte_nclip_query_stats(q, 256), 256);
}

}  // namespace
