// Site tables (sorting, duplicates, the cap, KSEG aliases) and the widened
// screen-edge tests they select, plus the cull-site rules.
#include <gtest/gtest.h>

#include <vector>

#include "core/host_frame.h"
#include "gpu/gpu.h"
#include "gte/widescreen.h"

namespace {

// Checks how lists of guest instruction addresses are stored and matched, and what the screen-edge
// tests and bounds at such addresses return with and without a cull margin. The fixture starts
// from a fresh GPU and widescreen state; a test then installs a list, picks wide() or narrow(),
// and asks a lookup or a transformation for its result. Lists and mode are global state behind the
// ws_ calls, so the mode has to be chosen before a value is computed.
struct Sites : ::testing::Test {
    // The ws_set_full_2d(1) at the end stands in for signs of gameplay: without them a 16:9 frame
    // counts as vanilla, the margin stays 0 and wide() would widen nothing.
    void SetUp() override {
        host_frame_number = 100;
        psx_gpu_init();
        ws_init();
        ws_reset_trackers();
        ws_set_full_2d(1);
    }
    // A null list with count 0 empties a site list, so addresses installed by one test do not
    // match in the next. The last 0 for the clip edge list also puts its width back to 320.
    void TearDown() override {
        ws_init();
        ws_set_bias_slti_range_sites(nullptr, 0, nullptr, 0, nullptr, 0);
        ws_set_clip_edge_x_load_sites(nullptr, 0, 0);
    }
    // 16:9 projection: margin 53.
    static void wide() { ws_set_mode(16, 9, 0, 0, 1); }
    static void narrow() { ws_set_mode(4, 3, 0, 0, 0); }
};

TEST_F(Sites, ListsAreSortedDeduplicatedAndAliased) {
    // Six entries make three sites: 0x80012340, 0xA0012340 and 0x00012340 differ only in the
    // segment bits, and 0x80010000 is there twice. The rest of the address still counts, so
    // 0x9FC12340 in the cases does not match in spite of its low digits.
    const uint32_t addrs[] = {0x80012340, 0x80010000, 0xA0012340, 0x00012340, 0x8001FFFC, 0x80010000};
    EXPECT_EQ(ws_set_depth_sites(addrs, 6), 3);
    const struct { uint32_t pc; int in; } cases[] = {
        {0x80010000, 1}, {0xA0010000, 1}, {0x00012340, 1}, {0x9FC12340 & 0x9FFFFFFF, 0},
        {0x8001FFFC, 1}, {0x80012344, 0}, {0x80000000, 0}, {0xFFFFFFFF, 0}};
    for (const auto& c : cases) EXPECT_EQ(ws_is_depth_site(c.pc), c.in) << std::hex << c.pc;
    EXPECT_EQ(ws_set_depth_sites(nullptr, 4), 0);
    EXPECT_EQ(ws_is_depth_site(0x80010000), 0) << "an empty list matches nothing";
    EXPECT_EQ(ws_set_depth_sites(addrs, -1), 0);
}

TEST_F(Sites, CapKeepsTheFirstEntriesAndSaysSo) {
    std::vector<uint32_t> many;
    // The addresses fall so that input order and sorted order disagree. The cap has to cut by
    // input order: many[0] is the highest address and must stay, while many[256], 0x800FFC00, must
    // go. Sorting before the cut would keep the low end and lose many[0].
    for (uint32_t i = 0; i < 300; ++i) many.push_back(0x80100000 - i * 4);  // descending
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ws_set_branch_sites(many.data(), 300, nullptr, 0, nullptr, 0), 256);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[widescreen] bltz_sites: 300 sites exceed the interpreter cap of 256; sites past "
              "the cap stay vanilla in interpreted code\n");
    EXPECT_EQ(ws_is_bltz_site(many[0]), 1);
    EXPECT_EQ(ws_is_bltz_site(many[255]), 1);
    EXPECT_EQ(ws_is_bltz_site(many[256]), 0) << "past the cap: stays vanilla";
}

TEST_F(Sites, EveryKindHasItsOwnList) {
    const uint32_t a[] = {0x80001000};
    const uint32_t b[] = {0x80002000};
    ws_set_bias_slti_range_sites(a, 1, b, 1, nullptr, 0);
    EXPECT_EQ(ws_is_bias_site(0x80001000), 1);
    EXPECT_EQ(ws_is_slti_site(0x80001000), 0);
    EXPECT_EQ(ws_is_slti_site(0x80002000), 1);
    EXPECT_EQ(ws_is_range_site(0x80002000), 0);
}

TEST_F(Sites, TransformationsWidenOnlyWithAMargin) {
    struct Case {
        const char* what;
        // A function pointer rather than a value, because the call has to run after wide() or
        // narrow() has set the margin.
        int32_t (*fn)();
        int32_t wide, vanilla;
    };
    // With margin 53 a sign test compares with -53 and a width of 320 ends at 373, so bltz on -40
    // turns false and slti on 350 turns true. slti_lower takes its bound from the low halfword,
    // sign extended: 0xFFFF is -1, which moves to -54. Depths grow by 4/3 and plane normals shrink
    // to 3/4, both cut toward zero: 301 gives 401 and -3 gives -2.
    const Case cases[] = {
        {"bltz -40", [] { return (int32_t)ws_bltz_widened(-40); }, 0, 1},
        {"bltz -60", [] { return (int32_t)ws_bltz_widened(-60); }, 1, 1},
        {"bgez -53", [] { return (int32_t)ws_bgez_widened(-53); }, 1, 0},
        {"bgez -54", [] { return (int32_t)ws_bgez_widened(-54); }, 0, 0},
        {"slti 350<320", [] { return (int32_t)ws_slti_widened(350, 320); }, 1, 0},
        {"slti 373<320", [] { return (int32_t)ws_slti_widened(373, 320); }, 0, 0},
        {"slti_lower -20<-1", [] { return (int32_t)ws_slti_lower_widened(-20, 0x2801FFFF); }, 0, 1},
        {"slti_lower -60<-1", [] { return (int32_t)ws_slti_lower_widened(-60, 0xFFFF); }, 1, 1},
        {"vxrange -30", [] { return (int32_t)ws_vxrange_test(-30, 320); }, 1, 0},
        {"vxrange 370", [] { return (int32_t)ws_vxrange_test(370, 320); }, 1, 0},
        {"vxrange 374", [] { return (int32_t)ws_vxrange_test(374, 320); }, 0, 0},
        {"auto range -30", [] { return (int32_t)ws_auto_x_range_test(-30, 320); }, 1, 0},
        {"depth -300", [] { return ws_depth_bound(-300); }, -400, -300},
        {"depth 301", [] { return ws_depth_bound(301); }, 401, 301},
        {"plane nx 4096", [] { return ws_scale_plane_nx(4096); }, 3072, 4096},
        {"plane nx -3", [] { return ws_scale_plane_nx(-3); }, -2, -3},
        {"xclip", [] { return ws_xclip_load_value(160); }, 0x7FFFFFFF, 160},
        {"clip edge 0", [] { return ws_widen_clip_edge(0, 320); }, -53, 0},
        {"clip edge 320", [] { return ws_widen_clip_edge(320, 320); }, 373, 320},
        {"clip edge 160", [] { return ws_widen_clip_edge(160, 320); }, 160, 160},
        {"signed imm -160", [] { return ws_widen_signed_x_imm(-160); }, -213, -160},
        {"signed imm 160", [] { return ws_widen_signed_x_imm(160); }, 213, 160},
        {"signed imm 0", [] { return ws_widen_signed_x_imm(0); }, 0, 0},
        {"signed upper", [] { return ws_widen_signed_x_upper(0x01400000); }, 0x01AA0000, 0x01400000},
    };
    for (const auto& c : cases) {
        wide();
        ASSERT_EQ(ws_cull_margin(), 53);
        EXPECT_EQ(c.fn(), c.wide) << c.what << " widened";
        narrow();
        EXPECT_EQ(c.fn(), c.vanilla) << c.what << " with no margin";
        wide();
        // The mode is still 16:9 here, so the margin alone decides: at 0 even the depth and plane
        // scaling stop. The -1 below ends the override; without it the next case would fail its
        // check for 53.
        ws_set_margin_override(0);
        EXPECT_EQ(c.fn(), c.vanilla) << c.what << " with the override 0";
        ws_set_margin_override(-1);
    }
}

TEST_F(Sites, ClipEdgeWidthAndSignedBounds) {
    const uint32_t a[] = {0x80003000};
    EXPECT_EQ(ws_set_clip_edge_x_load_sites(a, 1, 0), 320);
    EXPECT_EQ(ws_set_clip_edge_x_load_sites(a, 1, 256), 256);
    EXPECT_EQ(ws_is_clip_edge_x_load_site(0xA0003000), 1);
    const uint32_t words[] = {0x3C010140};  // lui at, 0x0140
    ws_set_signed_x_bounds(a, words, 1);
    EXPECT_EQ(ws_is_signed_x_bound_site(0x80003000, 0x3C010140), 1);
    EXPECT_EQ(ws_is_signed_x_bound_site(0x80003000, 0x3C010141), 0) << "other code at the site";
}

TEST_F(Sites, AutoScreenXPatterns) {
    const uint32_t sh_320 = 0xA4820140;  // sh v0, 320(a0)
    const uint32_t sh_224 = 0xA48200E0;  // sh v0, 224(a0)
    const uint32_t bltz_v0 = 0x04400003;
    const uint32_t addu_v0 = 0x00A61021;  // addu v0, a1, a2
    const uint32_t subu = 0x00A61023;     // subu v0, a1, a2
    const uint32_t nop = 0;
    {
        const uint32_t w[] = {nop, sh_320, nop, sh_224};
        EXPECT_EQ(ws_scan_screen_imm_stores(w, 4), 1);
        EXPECT_EQ(ws_scan_screen_imm_stores(w, 2), 0) << "no height store";
    }
    // The index is the branch's place in w. A width store directly behind the branch is enough,
    // but the longer form needs an addu before it that writes the register the branch tests. There
    // a store four words after the branch, at 5, still counts, and one at 6 does not.
    const struct {
        std::vector<uint32_t> w;
        int index, site;
    } cases[] = {
        {{bltz_v0, sh_320}, 0, 1},
        {{bltz_v0, sh_224}, 0, 0},
        {{addu_v0, bltz_v0, nop, subu, nop, sh_320}, 1, 1},
        {{addu_v0, bltz_v0, nop, subu, nop, nop, sh_320}, 1, 0},  // store too far
        {{0x00A61821, bltz_v0, subu, sh_320}, 1, 0},  // addu writes v1, not v0
        {{nop, sh_320}, 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ws_scan_auto_x_branch(c.w.data(), (int32_t)c.w.size(), c.index), c.site);
    const int32_t w[] = {256};
    ws_set_screen_imms(w, 1, nullptr, 0);
    EXPECT_EQ(ws_is_screen_w_imm(256), 1);
    EXPECT_EQ(ws_is_screen_w_imm(320), 0);
    const int32_t back[] = {320, 321};
    ws_set_screen_imms(back, 2, nullptr, 0);
}

// ---- Cull-site rules ---------------------------------------------------------

TEST_F(Sites, CullRulesActOnlyOnTheExpectedWord) {
    const uint32_t addrs[] = {0x80004000};
    const uint32_t bne[] = {0x14400010};  // bne v0, zero
    const uint32_t mask[] = {0x0F};
    ws_set_masked_reject_sites(addrs, bne, mask, 1);
    const uint32_t slt[] = {0x0043082A};  // slt at, v0, v1
    const uint32_t forced[] = {0};
    ws_set_cull_keep_sites(addrs, slt, forced, 1);

    wide();
    // 0x30 & 0x0F is 0, so the branch is not taken, although the guest's own test of rs against
    // zero would reject. 0x31 leaves 1 under the mask and is still rejected.
    EXPECT_EQ(ws_masked_reject_taken(0xA0004000, bne[0], 0x30, 1), 0) << "outside the mask: kept";
    EXPECT_EQ(ws_masked_reject_taken(0x80004000, bne[0], 0x31, 1), 1);
    EXPECT_EQ(ws_masked_reject_taken(0x80004000, bne[0] + 1, 0x30, 1), 1) << "other word: guest";
    int out = -1;
    EXPECT_EQ(ws_cull_keep_lookup(0x80004000, slt[0], 1, &out), 1);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(ws_cull_keep_lookup(0x80004004, slt[0], 1, &out), 0);
    narrow();
    EXPECT_EQ(ws_masked_reject_taken(0x80004000, bne[0], 0x30, 1), 1) << "no margin: rs != 0";
    EXPECT_EQ(ws_cull_keep_lookup(0x80004000, slt[0], 1, &out), 1);
    EXPECT_EQ(out, 1);
}

TEST_F(Sites, CullScaleAndAngle) {
    wide();
    EXPECT_EQ(ws_cull_scale_value(100, 160), 133);
    EXPECT_EQ(ws_cull_scale_value(0x7FFFFFFF, 1), 0x7FFFFFFF) << "clamped";
    const uint32_t addrs[] = {0x80005000};
    const uint32_t sltu[] = {0x0043082B};  // sltu at, v0, v1
    const uint8_t ops[] = {1};             // scale rt
    const int32_t half[] = {160};
    ws_set_cull_scale_sites(addrs, sltu, ops, half, 1);
    int out = -1;
    EXPECT_EQ(ws_cull_scale_lookup(0x80005000, sltu[0], 120, 100, &out), 1);
    EXPECT_EQ(out, 1) << "120 < 133";
    narrow();
    EXPECT_EQ(ws_cull_scale_lookup(0x80005000, sltu[0], 120, 100, &out), 1);
    EXPECT_EQ(out, 0);

    // With 4096 units to a turn, 512 is 45 degrees, with tangent 1. A margin of 53 on a half width
    // of 160 makes that 213 / 160, whose angle is 53.1 degrees, or 604. Results stop at 1023, just
    // short of a right angle, where the tangent has no bound.
    const struct { int32_t a, b, r; } angles[] = {
        {512, 53, 604}, {1023, 53, 1023}, {2000, 53, 1023}, {0, 53, 0}, {512, 0, 512}, {1, 53, 1}};
    for (const auto& c : angles) EXPECT_EQ(psx_gpu_ws_widen_angle(c.a, c.b), c.r) << c.a;
    const uint32_t addiu[] = {0x24050200};  // addiu a1, zero, 512
    ws_set_cull_angle_sites(addrs, addiu, 1);
    int32_t v = 0;
    wide();
    EXPECT_EQ(ws_cull_angle_lookup(0x80005000, addiu[0], &v), 1);
    EXPECT_EQ(v, 604);
}

TEST_F(Sites, ConeVisibility) {
    // Forward along +Z (4096), cone half angle 45 degrees (cos 724/1024).
    const struct { int32_t x, z, y, margin, visible; } cases[] = {
        {0, 1000, 0, 0, 1},
        {900, 1000, 0, 0, 1},
        {1100, 1000, 0, 0, 0},
        {1100, 1000, 0, 53, 1},  // inside the widened cone
        {1400, 1000, 0, 53, 0},
        {0, -1000, 0, 53, 0},  // behind
        {0, 1000, 1100, 53, 0},  // above: the vertical test is never widened
    };
    // At depth 1000 the 45 degree cone reaches x = 1000. The margin of 53 stretches that by 213 /
    // 160 to about 1331, so 1100 comes in and 1400 stays out.
    for (const auto& c : cases)
        EXPECT_EQ(psx_gpu_ws_cone_visible(c.x, c.z, c.y, 0, 4096, 0, 724, c.margin), c.visible)
            << c.x << "," << c.z << "," << c.y;
    EXPECT_EQ(psx_gpu_ws_cone_visible(0, 1000, 0, 0, 4096, 0, 0, 0), 0);
    EXPECT_EQ(psx_gpu_ws_cone_visible(0, 1000, 0, 0, 0, 4096, 724, 0), 0) << "no horizontal forward";
}

}  // namespace
