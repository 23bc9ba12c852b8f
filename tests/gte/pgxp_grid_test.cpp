// Screen-grid vertex caches: the geometry grid's ambiguity, edge and
// checkpoint rules, and the view-space grid's frame age and ambiguity.
#include <gtest/gtest.h>

#include "core/host_frame.h"
#include "gte/pgxp.h"

namespace {

uint32_t W(int16_t x, int16_t y) { return (uint16_t)x | ((uint32_t)(uint16_t)y << 16); }

struct GeomGrid : ::testing::Test {
    void SetUp() override {
        pgxp_set_position_fallback(1);
        pgxp_geom_set_enabled(1);
        ASSERT_TRUE(pgxp_geom_grid_allocated());
    }
    void TearDown() override { pgxp_geom_set_enabled(0); }
};

TEST_F(GeomGrid, FirstValueStaysAndADifferentOneIsAmbiguous) {
    int32_t x = 0, y = 0;
    pgxp_geom_record(W(100, 50), (100 << 16) + 0x1000, (50 << 16) + 0x2000);
    pgxp_geom_record(W(100, 50), (100 << 16) + 0x1000, (50 << 16) + 0x2000);  // same value again
    ASSERT_EQ(pgxp_geom_lookup(W(100, 50), &x, &y), 1);
    EXPECT_EQ(x, (100 << 16) + 0x1000);
    EXPECT_EQ(y, (50 << 16) + 0x2000);
    pgxp_geom_record(W(100, 50), (100 << 16) + 0x9000, (50 << 16) + 0x2000);
    EXPECT_EQ(pgxp_geom_lookup(W(100, 50), &x, &y), 0);
    EXPECT_EQ(pgxp_geom_lookup(W(101, 50), &x, &y), 0);  // never written: stale
    uint32_t lookups, hits, stale, ambiguous;
    pgxp_geom_stats(&lookups, &hits, &stale, &ambiguous);
    EXPECT_EQ(lookups, 3u);
    EXPECT_EQ(hits, 1u);
    EXPECT_EQ(stale, 1u);
    EXPECT_EQ(ambiguous, 1u);
    // Switching starts a new generation: the ambiguous cell is free again.
    pgxp_geom_set_enabled(1);
    pgxp_geom_record(W(100, 50), (100 << 16) + 0x9000, 50 << 16);
    EXPECT_EQ(pgxp_geom_peek(W(100, 50), &x, &y), 1);
    EXPECT_EQ(x, (100 << 16) + 0x9000);
}

TEST_F(GeomGrid, ClampedAndOutOfRangePositionsAreNotRecorded) {
    struct Case { int16_t x, y; };
    const Case clamped[] = {{1023, 0}, {-1024, 0}, {0, 1023}, {0, -1024}};
    int32_t x, y;
    for (const auto& c : clamped) {
        pgxp_geom_record(W(c.x, c.y), c.x << 16, c.y << 16);
        EXPECT_EQ(pgxp_geom_peek(W(c.x, c.y), &x, &y), 0) << c.x << "," << c.y;
    }
    pgxp_geom_record(W(1022, -1023), 1022 << 16, -1023 * 65536);
    EXPECT_EQ(pgxp_geom_peek(W(1022, -1023), &x, &y), 1);
    EXPECT_EQ(pgxp_geom_peek(W(2000, 0), &x, &y), 0);
    // Suspended or switched off: no look-ups.
    pgxp_geom_suspend();
    EXPECT_EQ(pgxp_geom_peek(W(1022, -1023), &x, &y), 0);
    pgxp_geom_resume();
    EXPECT_EQ(pgxp_geom_peek(W(1022, -1023), &x, &y), 1);
}

TEST_F(GeomGrid, CheckpointRestoresCellsAndGeneration) {
    int32_t x, y;
    pgxp_geom_record(W(10, 10), 10 << 16, 10 << 16);
    const uint32_t gen = pgxp_geom_generation();
    pgxp_geom_checkpoint_begin();
    pgxp_geom_record(W(10, 10), (10 << 16) + 5, 10 << 16);  // makes it ambiguous
    pgxp_geom_record(W(20, 20), 20 << 16, 20 << 16);
    EXPECT_EQ(pgxp_geom_peek(W(10, 10), &x, &y), 0);
    pgxp_geom_checkpoint_end();
    EXPECT_EQ(pgxp_geom_generation(), gen);
    EXPECT_EQ(pgxp_geom_peek(W(10, 10), &x, &y), 1);
    EXPECT_EQ(x, 10 << 16);
    EXPECT_EQ(pgxp_geom_peek(W(20, 20), &x, &y), 0);
    // The precise position falls back to the grid when memory has no record.
    pgxp_set_tolerance(0.5f);
    int32_t px, py, pz;
    EXPECT_EQ(pgxp_lookup_vertex(-1, W(10, 10), 10, 10, &px, &py, &pz, 0), 1);
    pgxp_set_position_fallback(0);
    EXPECT_EQ(pgxp_lookup_vertex(-1, W(10, 10), 10, 10, &px, &py, &pz, 0), 0);
}

TEST(ViewGrid, CellsAgeOutAndThreeVerticesAreAmbiguous) {
    pgxp_view_grid_set_enabled(1);
    ASSERT_TRUE(pgxp_view_grid_active());
    const int16_t rt[9] = {0x1000, 0, 0, 0, 0x1000, 0, 0, 0, 0x1000};
    const int32_t tr[3] = {0, 0, 0};
    const int16_t v1[3] = {1, 2, 300}, v2[3] = {100, 2, 300}, v3[3] = {200, 2, 300}, v1b[3] = {2, 2, 301};
    PgxpViewRecord out[2];
    host_frame_number = 1000;
    pgxp_view_grid_record(W(5, 5), 7, v1, rt, tr, 0x100);
    pgxp_view_grid_record(W(5, 5), 7, v1b, rt, tr, 0x100);  // within 2 of the first: one of them stays
    ASSERT_EQ(pgxp_view_grid_lookup(W(5, 5), out), 1);
    EXPECT_EQ(out[0].site, 7u);
    EXPECT_EQ(out[0].h, 0x100);
    struct Case { uint64_t frame; int found; };
    const Case ages[] = {{1000, 1}, {1004, 1}, {1005, 0}};
    for (const auto& c : ages) {
        host_frame_number = c.frame;
        EXPECT_EQ(pgxp_view_grid_lookup(W(5, 5), out), c.found) << c.frame;
    }
    host_frame_number = 2000;
    pgxp_view_grid_record(W(6, 6), 1, v1, rt, tr, 0x100);
    pgxp_view_grid_record(W(6, 6), 1, v2, rt, tr, 0x100);
    ASSERT_EQ(pgxp_view_grid_lookup(W(6, 6), out), 2);
    EXPECT_EQ(out[0].vx, 1);
    EXPECT_EQ(out[1].vx, 100);
    pgxp_view_grid_record(W(6, 6), 1, v3, rt, tr, 0x100);
    EXPECT_EQ(pgxp_view_grid_lookup(W(6, 6), out), 0);
    // The next frame starts the cell afresh.
    host_frame_number = 2001;
    pgxp_view_grid_record(W(6, 6), 1, v3, rt, tr, 0x100);
    EXPECT_EQ(pgxp_view_grid_lookup(W(6, 6), out), 1);
    pgxp_view_grid_set_enabled(0);
    EXPECT_FALSE(pgxp_view_grid_active());
    host_frame_number = 0;
}

// A vertex's key names the vertex, not where the camera sees it: the same
// model vertex at the same site keeps its key while the camera (rotation and
// translation) moves, so the frame-generation solve can pair it across
// frames; another site or another model vertex gets another key.
TEST(ViewGrid, KeyFollowsTheModelVertexAndSiteAcrossCameraMotion) {
    pgxp_view_grid_set_enabled(1);
    ASSERT_TRUE(pgxp_view_grid_active());
    const int16_t still[9] = {0x1000, 0, 0, 0, 0x1000, 0, 0, 0, 0x1000};
    const int16_t turned[9] = {0x0FEC, 0, 0x0148, 0, 0x1000, 0, -0x0148, 0, 0x0FEC};  // about 4.6 degrees
    const int32_t at[3] = {0, 0, 1000}, moved[3] = {-40, 12, 980};
    const int16_t v[3] = {30, -20, 50}, other[3] = {31, -20, 50};
    auto key = [](uint32_t site, const int16_t* vert, const int16_t* rt, const int32_t* tr, int32_t* vx) {
        PgxpViewRecord out[2];
        ++host_frame_number;  // a fresh cell
        pgxp_view_grid_record(W(40, 40), site, vert, rt, tr, 0x100);
        EXPECT_EQ(pgxp_view_grid_lookup(W(40, 40), out), 1);
        if (vx) *vx = out[0].vx;
        return out[0].hash;
    };
    host_frame_number = 3000;
    int32_t vx0 = 0, vx1 = 0;
    const uint32_t k0 = key(0x80012340, v, still, at, &vx0);
    const uint32_t k1 = key(0x80012340, v, turned, moved, &vx1);
    EXPECT_NE(vx0, vx1);  // the camera-space position changed
    EXPECT_EQ(k0, k1);
    EXPECT_NE(key(0x80012344, v, still, at, nullptr), k0);
    EXPECT_NE(key(0x80012340, other, still, at, nullptr), k0);
    // FNV-1a over the site and the three 16-bit components, zero-extended.
    uint32_t want = 0x811C9DC5u;
    for (uint32_t w : {0x80012340u, 30u, static_cast<uint32_t>(static_cast<uint16_t>(-20)), 50u})
        for (int b = 0; b < 4; ++b) {
            want ^= (w >> (8 * b)) & 0xFF;
            want *= 0x01000193u;
        }
    EXPECT_EQ(k0, want);
    pgxp_view_grid_set_enabled(0);
    host_frame_number = 0;
}

}  // namespace
