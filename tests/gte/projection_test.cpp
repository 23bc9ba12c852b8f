// The perspective transform's division and the port's projection controls:
// field-of-view ratio, widescreen squash, far stretch, view override, eye
// offset, projection override and the far-geometry probe.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "gte/gte.h"
#include "gte/gte_internal.h"
#include "gte/pgxp.h"
#include "gte/widescreen.h"

namespace {

// The low six bits, 0x01, select RTPS, and bit 19 is sf. It shifts MAC1 to MAC3 right by 12, so
// the MAC checks below can compare them with whole translation units.
constexpr uint32_t RTPS_SF = 0x00080001;  // sf = 1
// Bit 14 marks a saturated SX2 and bit 17 a division overflow. Bit 31 is the summary bit that the
// GTE raises along with either.
constexpr uint32_t FLAG_SX2 = 1u << 14, FLAG_ERR = 1u << 31, FLAG_DIV = 1u << 17;

// The quotient is h / sz3 in 16.16 and saturates at 0x1FFFF, just under 2.0. Overflow therefore
// starts at h = 2 * sz3 exactly, and a zero sz3 falls under the same rule.
TEST(GteDivide, EdgeCases) {
    const struct { uint32_t h, sz3, q; bool overflow; } cases[] = {
        {0x1000, 0, 0x1FFFF, true},       // SZ3 of 0
        {0, 1, 0, false},                 // H of 0
        {0x1000, 0x1000, 0x10000, false}, // H = SZ3 is 1.0
        {0x2000, 0x1000, 0x1FFFF, true},  // H = 2*SZ3 overflows
    };
    for (const auto& c : cases) {
        bool overflow = false;
        EXPECT_EQ(psx_gte_divide(c.h, c.sz3, &overflow), c.q) << std::hex << c.h << "/" << c.sz3;
        EXPECT_EQ(overflow, c.overflow) << std::hex << c.h << "/" << c.sz3;
    }
}

TEST(GteDivide, StaysWithinThreeUnitsOfTheQuotient) {
    // The reciprocal seeded from the table is not exact, but never far off.
    for (uint32_t sz3 = 1; sz3 <= 0xFFFF; sz3 += 7) {
        // Keeping h below 2 * sz3 stays out of the overflow range, so each pair must give a real
        // quotient.
        for (uint32_t h = 0; h < 2 * sz3 && h <= 0xFFFF; h += 251) {
            // Starts true so that the check below also proves psx_gte_divide writes false, not
            // just that it leaves the flag alone.
            bool overflow = true;
            const int64_t q = psx_gte_divide(h, sz3, &overflow);
            int64_t exact = (int64_t)(((uint64_t)h << 16) / sz3);
            if (exact > 0x1FFFF) exact = 0x1FFFF;
            ASSERT_FALSE(overflow);
            ASSERT_LE(std::llabs(q - exact), 3) << h << "/" << sz3;
        }
    }
}

// Runs RTPS on a private context with a transform simple enough to work out by hand. The
// projection settings live outside ctx, as their setters take no context, so they are reset both
// before and after each test to keep one test from leaking into the next.
struct Projection : ::testing::Test {
    PsxCpuContext ctx;
    // Static because the hook is a plain function with no argument to carry the fixture. Tests
    // change this value between projections.
    static int vanilla_answer;
    static int vanilla_hook() { return vanilla_answer; }

    void SetUp() override {
        std::memset(&ctx, 0, sizeof ctx);
        psx_gte_reset_projection();
        ws_set_mode(4, 3, 0, 0, 0);
        ws_set_vanilla_hook(nullptr);
        // Identity rotation, H = 0x1000, screen offset 0.
        psx_gte_write_control(&ctx, 0, 0x1000);
        // Control registers 0, 2 and 4 hold R11, R22 and R33 in their low halves, where 0x1000 is
        // 1.0 in 4.12 fixed point.
        psx_gte_write_control(&ctx, 2, 0x1000);
        psx_gte_write_control(&ctx, 4, 0x1000);
        // With H = 0x1000, a vertex at z = 0x1000 lands at its own x and y in pixels, which is why
        // most tests project at that depth.
        psx_gte_write_control(&ctx, 26, 0x1000);
    }
    void TearDown() override {
        psx_gte_reset_projection();
        ws_set_mode(4, 3, 0, 0, 0);
        ws_set_vanilla_hook(nullptr);
    }
    void translation(int32_t x, int32_t y, int32_t z) {
        psx_gte_write_control(&ctx, 5, (uint32_t)x);
        psx_gte_write_control(&ctx, 6, (uint32_t)y);
        psx_gte_write_control(&ctx, 7, (uint32_t)z);
    }
    // Projects (x, y, z) with RTPS; returns SXY2.
    uint32_t project(int16_t x, int16_t y, int16_t z, uint32_t cmd = RTPS_SF) {
        // The uint16_t casts stop a negative x from sign-extending into the y half of the packed
        // word.
        psx_gte_write_data(&ctx, 0, (uint16_t)x | ((uint32_t)(uint16_t)y << 16));
        psx_gte_write_data(&ctx, 1, (uint32_t)(int32_t)z);
        psx_gte_command_untimed(&ctx, cmd);
        return psx_gte_read_data(&ctx, 14);
    }
    int16_t sx() { return (int16_t)psx_gte_read_data(&ctx, 14); }
    int16_t sy() { return (int16_t)(psx_gte_read_data(&ctx, 14) >> 16); }
    // MAC1 to MAC3 are data registers 25 to 27, so i runs from 1 to 3.
    int32_t mac(int i) { return (int32_t)psx_gte_read_data(&ctx, 24 + i); }
    uint32_t flag() { return psx_gte_read_control(&ctx, 31); }
};
int Projection::vanilla_answer = 0;

TEST_F(Projection, ScreenXBeyondTheEdgeSaturates) {
    project(0x1200, 0, 0x1000);  // 4608 pixels right
    EXPECT_EQ(sx(), 0x3FF);
    EXPECT_EQ(flag() & (FLAG_SX2 | FLAG_ERR), FLAG_SX2 | FLAG_ERR);
    project(-0x1200, 0, 0x1000);
    EXPECT_EQ(sx(), -0x400);
    project(100, 0, 0);  // behind the plane: division overflow
    EXPECT_EQ(flag() & FLAG_DIV, FLAG_DIV);
}

TEST_F(Projection, PreciseHandOffKeepsTheUnclampedPosition) {
    pgxp_set_memory_tracking(1);
    int32_t x = 0, y = 0;
    // Beyond the 4096-pixel range the 16.16 value is held at its limit.
    uint32_t word = project(0x1200, 0, 0x1000);
    ASSERT_EQ(pgxp_sxy_entry(2, word, 1, &x, &y), 1);
    // This is 4096 * 65536 - 1, the last 16.16 step below 4096 pixels.
    EXPECT_EQ(x, 0xFFFFFFF);
    word = project(0x800, -0x30, 0x1000);
    EXPECT_EQ(sx(), 0x3FF);
    ASSERT_EQ(pgxp_sxy_entry(2, word, 1, &x, &y), 1);
    // 2048 pixels is past the 0x3FF clamp of the register but inside the precise range, so it
    // survives whole.
    EXPECT_EQ(x, 0x800 << 16);
    EXPECT_EQ(y, -0x30 * 65536);

    // Shadow mode computes the same registers but hands nothing on.
    ASSERT_EQ(psx_gte_begin_shadow(), 1);
    const uint32_t shadow_word = project(5, 6, 0x1000);
    psx_gte_end_shadow();
    EXPECT_EQ(pgxp_sxy_entry(2, shadow_word, 1, &x, &y), 0);
    // The shadow projection must not displace the earlier hand-off either: entry 2 still answers
    // to the word projected before it.
    EXPECT_EQ(pgxp_sxy_entry(2, word, 1, &x, &y), 1);
    pgxp_set_memory_tracking(0);
}

TEST_F(Projection, FieldOfViewRatioScalesThePlaneDistance) {
    const struct { int32_t num, den; uint16_t H; uint32_t h; } cases[] = {
        {1, 1, 0x100, 0x100},
        {1000, 2000, 0x100, 0x80},   // fov_scale 2 halves h
        {1000, 2000, 1, 1},          // never rounds a nonzero H down to 0
        {1000, 2000, 0, 0},
        {2000, 1000, 0xFFFF, 0xFFFF},  // capped at 16 bits
        {0, 5, 0x100, 0x100},        // invalid ratio falls back to 1/1
        {5, -1, 0x100, 0x100},
    };
    for (const auto& c : cases) {
        // The setter returns 1 for the invalid ratios too, so its result does not reveal that the
        // fallback was taken.
        EXPECT_EQ(psx_gte_set_fov_ratio(c.num, c.den), 1);
        EXPECT_EQ(psx_gte_plane_distance(c.H), c.h) << c.num << ":" << c.den << " H=" << c.H;
    }
    // End to end: half the plane distance halves the screen position.
    psx_gte_set_fov_ratio(1000, 2000);
    project(100, 60, 0x1000);
    EXPECT_EQ(sx(), 50);
    EXPECT_EQ(sy(), 30);
}

TEST_F(Projection, SquashAspectRatios) {
    // The result is the numerator of the reduced factor (4 * den) / (3 * num): 16:9 gives 36/48 =
    // 3/4, hence 3, and 21:9 gives 36/63 = 4/7, hence 4. Invalid ratios give 1, the same as 4:3.
    const struct { int32_t num, den, result; } cases[] = {
        {16, 9, 3}, {4, 3, 1}, {21, 9, 4}, {0, 9, 1}, {16, -9, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(psx_gte_set_squash_aspect(c.num, c.den), c.result) << c.num << ":" << c.den;
}

TEST_F(Projection, SquashAppliesOnlyToFramesThatAreNotVanilla) {
    psx_gte_set_squash_aspect(16, 9);  // X * 3 / 4
    project(100, 40, 0x1000);
    EXPECT_EQ(sx(), 75);
    EXPECT_EQ(sy(), 40) << "Y is never squashed";

    ws_set_mode(16, 9, 0, 0, 1);
    // The hook is asked again for later projections, so changing vanilla_answer is enough to
    // switch the squash off and on without registering it again.
    ws_set_vanilla_hook(vanilla_hook);
    vanilla_answer = 1;
    project(100, 40, 0x1000);
    EXPECT_EQ(sx(), 100);
    vanilla_answer = 0;
    project(100, 40, 0x1000);
    EXPECT_EQ(sx(), 75);

    psx_gte_set_squash_aspect(4, 3);
    project(100, 40, 0x1000);
    EXPECT_EQ(sx(), 100);
}

TEST_F(Projection, DomeStretchesOnlyFarGeometry) {
    // The result is 3 * num, not reduced. The stretch is 48/36, the inverse of the 3/4 squash for
    // the same aspect.
    EXPECT_EQ(psx_gte_set_dome(1, 16, 9), 48);
    EXPECT_EQ(psx_gte_far_threshold(), 900);
    const struct { int16_t z; bool stretched; } cases[] = {{899, false}, {900, true}, {2000, true}};
    for (const auto& c : cases) {
        project(300, 0, c.z);
        bool overflow;
        // H is at least twice each of these depths, so the quotient saturates at 0x1FFFF for all
        // three. That puts x at 599 unstretched and 799 stretched, both below the 0x3FF clamp,
        // which would otherwise hide the difference.
        const int64_t X = 300 * (int64_t)psx_gte_divide(0x1000, (uint32_t)c.z, &overflow);
        EXPECT_EQ(sx(), (int16_t)((c.stretched ? X * 48 / 36 : X) >> 16)) << c.z;
    }
    int32_t mn, mx, count, beyond;
    psx_gte_take_far_stats(&mn, &mx, &count, &beyond);
    EXPECT_EQ(mn, 899);
    EXPECT_EQ(mx, 2000);
    EXPECT_EQ(count, 3);
    // The threshold is inclusive: z = 900 counts as beyond, 899 does not.
    EXPECT_EQ(beyond, 2);
    // Taking the statistics also clears them, so a second take sees nothing.
    psx_gte_take_far_stats(&mn, &mx, &count, &beyond);
    EXPECT_EQ(mn, 0) << "min reads 0 while nothing was counted";
    EXPECT_EQ(mx, 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(beyond, 0);

    const struct { int on; int32_t num, den, result; } ratios[] = {
        {1, 4, 3, 1}, {1, 0, 3, 1}, {1, 21, 9, 63}};
    for (const auto& r : ratios) EXPECT_EQ(psx_gte_set_dome(r.on, r.num, r.den), r.result);
}

TEST_F(Projection, SquashTakesPrecedenceOverDomeExceptAtListedSites) {
    psx_gte_set_squash_aspect(16, 9);
    psx_gte_set_dome(1, 16, 9);
    psx_gte_set_far_threshold(0);
    ctx.gpr[31] = 0x80012348;  // return address of the calling jal
    project(120, 0, 0x1000);
    // Squash alone applies: 120 * 3/4 = 90.
    EXPECT_EQ(sx(), 90);
    // A jal returns past its delay slot, so the site is ra - 8: 0x80012348 gives 0x80012340. The
    // match ignores the segment bits, which lets the 0xA0012340 alias work.
    const uint32_t site = 0xA0012340;  // the jal itself, in another segment
    psx_gte_set_dome_sites(&site, 1);
    project(120, 0, 0x1000);
    // At a listed site the stretch replaces the squash: 120 * 4/3 = 160. Applying both would give
    // 120 again.
    EXPECT_EQ(sx(), 160);
}

TEST_F(Projection, ProbeCountsFarVerticesPerCallSite) {
    psx_gte_set_dome_probe(1, 800);
    const struct { uint32_t ra; int16_t z; } calls[] = {
        {0x80011000, 900}, {0x80022000, 1500}, {0x80011000, 1200}, {0x80011000, 700}};
    for (const auto& c : calls) {
        ctx.gpr[31] = c.ra;
        project(10, 10, c.z);
    }
    uint32_t sites[4], counts[4], maxz[4];
    ASSERT_EQ(psx_gte_dome_probe_results(sites, counts, maxz, 4), 2);
    // The probe reports the return address as it stands in r31, whereas psx_gte_set_dome_sites
    // takes the address of the jal, 8 lower.
    EXPECT_EQ(sites[0], 0x80011000u);
    // Three calls came from this site, but the one at z = 700 is under the threshold of 800 and is
    // not counted.
    EXPECT_EQ(counts[0], 2u);
    EXPECT_EQ(maxz[0], 1200u);
    EXPECT_EQ(sites[1], 0x80022000u);
    EXPECT_EQ(counts[1], 1u);
    // The last argument is the capacity of the arrays and limits the returned count as well.
    EXPECT_EQ(psx_gte_dome_probe_results(sites, counts, maxz, 1), 1);
    psx_gte_set_dome_probe(1, 0);  // turning on again clears, keeps the threshold
    EXPECT_EQ(psx_gte_dome_probe_results(sites, counts, maxz, 4), 0);
}

TEST_F(Projection, EyeOffsetMovesTheViewPosition) {
    translation(10, 20, 30);
    psx_gte_set_eye_offset(1, 2, 3);
    // A zero vertex leaves only the translation in MAC1 to MAC3, so the offset shows up directly:
    // 10 + 1 = 11.
    project(0, 0, 0);
    EXPECT_EQ(mac(1), 11);
    EXPECT_EQ(mac(2), 22);
    EXPECT_EQ(mac(3), 33);
}

TEST_F(Projection, IdentityOverrideIsInactiveButSetsTheEyeOffset) {
    GteViewOverride ov{};
    ov.enable = 1;
    ov.rotation[0] = ov.rotation[4] = ov.rotation[8] = 4096;
    ov.translation[0] = 5;
    ov.translation[1] = 6;
    ov.translation[2] = 7;
    psx_gte_set_view_override(&ov);
    translation(10, 20, 30);
    project(0, 0, 0);
    EXPECT_EQ(mac(1), 15);
    EXPECT_EQ(mac(2), 26);
    EXPECT_EQ(mac(3), 37);

    int32_t x, y, z;
    psx_gte_get_eye_offset(&x, &y, &z);
    EXPECT_EQ(x, 5);
    // The eye offset and the override's translation are one shared value: setting either is
    // visible through the other, and the last write wins.
    psx_gte_set_eye_offset(8, 9, 10);
    GteViewOverride saved;
    psx_gte_save_view_override(&saved);
    EXPECT_EQ(saved.translation[0], 8);
    EXPECT_EQ(saved.translation[2], 10);
    EXPECT_EQ(saved.enable, 1);
}

TEST_F(Projection, ActiveOverrideRotatesThenAddsTheEyeOffset) {
    GteViewOverride ov{};
    ov.enable = 1;
    // 90 degrees about Z: (x, y, z) -> (-y, x, z).
    ov.rotation[1] = -4096;
    ov.rotation[3] = 4096;
    ov.rotation[8] = 4096;
    ov.translation[0] = 1;
    ov.translation[1] = 2;
    ov.translation[2] = 3;
    psx_gte_set_view_override(&ov);
    translation(10, 20, 300);
    project(0, 0, 0);
    // The rotation also turns the GTE translation: (10, 20, 300) becomes (-20, 10, 300), then (1,
    // 2, 3) is added. Adding the offset first would give -22 and 11 instead.
    EXPECT_EQ(mac(1), -19);
    EXPECT_EQ(mac(2), 12);
    EXPECT_EQ(mac(3), 303);
}

TEST_F(Projection, ProjectionOverrideReplacesTheScreenMapping) {
    GteViewOverride ov{};
    ov.enable = 1;
    ov.rotation[0] = ov.rotation[4] = ov.rotation[8] = 4096;
    ov.projection_enable = 1;
    ov.projection_scale_x = 0x1000 << 16;  // IR * scale / SZ3 in 16.16
    ov.projection_scale_y = 0x800 << 16;
    ov.projection_offset_x = 5 << 16;
    ov.projection_offset_y = -(3 << 16);
    psx_gte_set_view_override(&ov);
    // Were the squash applied, the 100 pixels before the offset would shrink to 75.
    psx_gte_set_squash_aspect(16, 9);  // not used by the override
    project(100, 100, 0x1000);
    // x is 100 * 0x1000 / 0x1000 + 5 = 105, and y is 100 * 0x800 / 0x1000 - 3 = 47. The divisor is
    // still 0 here, which leaves the plane distance out of the scale.
    EXPECT_EQ(sx(), 105);
    EXPECT_EQ(sy(), 47);
    // The factor is 0x1000 / 0x2000 and touches only the scaled part, not the offsets: 50 + 5 = 55
    // and 25 - 3 = 22.
    ov.projection_divisor = 0x2000;  // times h / divisor = one half
    psx_gte_set_view_override(&ov);
    project(100, 100, 0x1000);
    EXPECT_EQ(sx(), 55);
    EXPECT_EQ(sy(), 22);
}

}  // namespace
