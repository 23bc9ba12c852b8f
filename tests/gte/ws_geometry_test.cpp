// Display geometry from the GPU's display registers, the widescreen modes
// (squash ratio, native-wide extra, cull margin) and the vanilla-frame
// decision.
#include <gtest/gtest.h>

#include <vector>

#include "core/host_frame.h"
#include "gpu/display.h"
#include "gpu/gpu.h"
#include "gte/widescreen.h"

namespace {

struct WsFixture : ::testing::Test {
    void SetUp() override {
        host_frame_number = 5000;
        psx_gpu_init();
        ws_init();
        ws_reset_trackers();
        display(0, 0x260, 0x260 + 2560, 16, 256, 1);  // 320 x 240 NTSC
    }
    void TearDown() override { ws_init(); }
    // GP1(06h), GP1(07h), GP1(08h) with the given horizontal resolution bits.
    static void display(uint32_t mode_bits, uint32_t x1, uint32_t x2, uint32_t y1, uint32_t y2,
                        uint32_t hres1) {
        psx_gpu_gp1_write(0x06000000 | x1 | (x2 << 12));
        psx_gpu_gp1_write(0x07000000 | y1 | (y2 << 10));
        psx_gpu_gp1_write(0x08000000 | mode_bits | hres1);
    }
    static PsxDisplayInfo info() {
        PsxDisplayInfo d{};
        ws_get_display_info(&d);
        return d;
    }
};

constexpr uint32_t kVres = 1 << 2, kPal = 1 << 3, kDepth24 = 1 << 4, kHres2 = 1 << 6;

// The read-out frame: the mode's nominal width from the first visible video
// clock (0x260), the display area placed in it where GP1(06h) puts it and
// clipped to it, or the whole range when that is wider than the frame;
// vertically the display area's own lines from the display start (at most
// a field's 263 NTSC or 314 PAL), doubled when interlaced.
TEST_F(WsFixture, DisplayFrameColumnsFollowTheHorizontalRange) {
    const struct {
        uint32_t mode, hres1, x1, x2;
        int32_t width, x_offset, x_crop, area_width;
    } cases[] = {
        {0, 1, 0x260, 0x260 + 2560, 320, 0, 0, 320},  // 2560 / 8 + 2, rounded down to 4
        {0, 0, 0x260, 0x260 + 2560, 256, 0, 0, 256},  // divider 10
        {0, 3, 0x200, 0x200 + 2800, 700, 0, 0, 700},  // wider than the frame: all 700 pixels
        {0, 3, 0x200, 0x200 + 2520, 640, 0, 24, 608}, // starts 96 clocks early: 24 pixels cut
        {kHres2, 0, 0x200, 0x200 + 2576, 368, 0, 14, 354},  // 96 / 7 rounds to 14
        {0, 1, 0x260, 0x265, 320, 0, 0, 4},           // range shorter than one pixel
        {0, 1, 0x300, 0x300, 320, 0, 0, 320},         // X2 <= X1: the whole frame
        {0, 2, 0x300, 0x100, 512, 0, 0, 512},
        {0, 1, 0x260 + 80, 0x260 + 80 + 2560, 320, 10, 0, 310},  // 10 pixels right
        // A 336-pixel PAL range starting 64 clocks early: all of it.
        {kPal, 1, 0x260 - 64, 0x260 - 64 + 2688, 336, 0, 0, 336},
        // 704 pixels in the 640 mode (a wide TV set's range), 37 pixels early.
        {0, 3, 0x260 - 148, 0x260 - 148 + 2816, 704, 0, 0, 704},
        {0, 3, 0x000, 0xFFF, 1024, 0, 0, 1024},                 // the widest range: VRAM's width
        {kPal, 1, 0x260 - 44, 0x260 - 44 + 2560, 320, 0, 5, 315},  // 5.5 pixels: halves round up
    };
    for (const auto& c : cases) {
        display(c.mode, c.x1, c.x2, 16, 256, c.hres1);
        const PsxDisplayInfo d = info();
        SCOPED_TRACE(::testing::Message() << c.x1 << ".." << c.x2 << " hres " << c.hres1 << " mode " << c.mode);
        EXPECT_EQ(d.width, c.width);
        EXPECT_EQ(d.x_offset, c.x_offset);
        EXPECT_EQ(d.x_crop, c.x_crop);
        EXPECT_EQ(d.area_width, c.area_width);
    }
}

TEST_F(WsFixture, DisplayFrameLinesFollowTheVerticalRange) {
    const struct {
        uint32_t mode, y1, y2;
        int32_t height, y_offset, y_crop, area_height, centre;
    } cases[] = {
        {0, 16, 256, 240, 0, 0, 240, 0},
        {0, 24, 264, 240, 0, 0, 240, 4},             // 240 lines 8 down: still the area's own
        {0, 16, 200, 184, 0, 0, 184, -28},           // a shorter range: fewer lines
        {kPal, 35, 291, 256, 0, 0, 256, 0},          // 256 lines
        {kPal, 34, 290, 256, 0, 0, 256, -1},
        {kPal, 10, 300, 290, 0, 0, 290, -3},         // longer than the visible 288: all of it
        {kPal, 0, 400, 314, 0, 0, 314, 1},           // at most a field's lines
        {0, 0, 400, 263, 0, 0, 263, 0},
        {kPal, 100, 50, 240, 0, 0, 240, 0},          // Y2 <= Y1: 240 even in PAL
        {kVres, 16, 256, 480, 0, 0, 480, 0},         // interlaced: doubled
        {kVres, 24, 264, 480, 0, 0, 480, 8},
        {kVres, 20, 250, 460, 0, 0, 460, -2},
        {kDepth24, 10, 200, 190, 0, 0, 190, -28},
        {kDepth24 | kPal, 300, 400, 100, 0, 0, 100, 141},
        {kDepth24 | kVres, 40, 200, 320, 0, 0, 320, -32},
        {kPal | kVres, 34, 290, 512, 0, 0, 512, -2},
        {kPal | kVres, 20, 308, 512, 0, 0, 512, 2},  // 576 lines, at most 512 read out
    };
    for (const auto& c : cases) {
        display(c.mode, 0x260, 0x260 + 2560, c.y1, c.y2, 1);
        const PsxDisplayInfo d = info();
        SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " " << c.y1 << ".." << c.y2);
        EXPECT_EQ(d.height, c.height);
        EXPECT_EQ(d.frame_lines, c.height);
        EXPECT_EQ(d.y_offset, c.y_offset);
        EXPECT_EQ(d.y_crop, c.y_crop);
        EXPECT_EQ(d.area_height, c.area_height);
        EXPECT_EQ(d.centre_offset, c.centre);
        EXPECT_EQ(d.depth24, (c.mode & kDepth24) ? 1 : 0);
    }
}

// Frame pixels through the display read-out: the area's pixels where the
// ranges put them, black around them, in 15- and 24-bit modes.
TEST_F(WsFixture, DisplayReadOutPlacesTheAreaInTheFrame) {
    uint16_t* vram = psx_gpu_vram();
    for (int y = 0; y < 512; ++y)
        for (int x = 0; x < 1024; ++x) vram[y * 1024 + x] = static_cast<uint16_t>((x & 31) | (y & 31) << 5 | 0x4000);
    auto vram_argb = [&](int x, int y) {
        const uint16_t p = vram[(y & 511) * 1024 + (x & 1023)];
        return 0xFF000000u | uint32_t(p & 31) << 19 | uint32_t((p >> 5) & 31) << 11 | uint32_t((p >> 10) & 31) << 3;
    };
    psx_gpu_gp1_write(0x05000000 | 64 | (100 << 10));
    // 320 x 240 area 10 pixels right of the frame's corner and 8 lines
    // down: its first line is the frame's first.
    display(0, 0x260 + 80, 0x260 + 80 + 2560, 24, 264, 1);
    PsxDisplayInfo d = info();
    ASSERT_EQ(d.width, 320);
    ASSERT_EQ(d.height, 240);
    EXPECT_EQ(psx_gpu_display_pixel_argb(&d, 10, 0), vram_argb(64, 100));
    EXPECT_EQ(psx_gpu_display_pixel_argb(&d, 319, 239), vram_argb(64 + 309, 100 + 239));
    EXPECT_EQ(psx_gpu_display_pixel_argb(&d, 9, 0), 0xFF000000u);
    EXPECT_EQ(psx_gpu_display_pixel_argb(&d, 9, 239), 0xFF000000u);
    // Starting 64 clocks and 4 lines early: the first 8 columns cut.
    display(0, 0x260 - 64, 0x260 - 64 + 2560, 12, 252, 1);
    d = info();
    EXPECT_EQ(psx_gpu_display_pixel_argb(&d, 0, 0), vram_argb(64 + 8, 100));
    EXPECT_EQ(psx_gpu_display_pixel_argb(&d, 311, 239), vram_argb(64 + 319, 100 + 239));
    EXPECT_EQ(psx_gpu_display_pixel_argb(&d, 312, 235), 0xFF000000u);
    // Interlaced: 480 lines from the display start.
    display(kVres, 0x260, 0x260 + 2560, 24, 264, 1);
    d = info();
    ASSERT_EQ(d.height, 480);
    EXPECT_EQ(psx_gpu_display_pixel_argb(&d, 0, 0), vram_argb(64, 100));
    EXPECT_EQ(psx_gpu_display_pixel_argb(&d, 5, 479), vram_argb(64 + 5, 100 + 479));

    // 24-bit rows: the same placement, three bytes a pixel.
    display(kDepth24, 0x260 + 80, 0x260 + 80 + 2560, 24, 264, 1);
    d = info();
    const auto* bytes = reinterpret_cast<const uint8_t*>(vram + 100 * 1024) + 2 * 64;
    std::vector<uint32_t> row(320);
    ASSERT_EQ(psx_gpu_read_display24_row(&d, 0, row.data(), 320), 320);
    EXPECT_EQ(row[9], 0xFF000000u);
    EXPECT_EQ(row[10], 0xFF000000u | uint32_t(bytes[0]) << 16 | uint32_t(bytes[1]) << 8 | bytes[2]);
    EXPECT_EQ(row[11], 0xFF000000u | uint32_t(bytes[3]) << 16 | uint32_t(bytes[4]) << 8 | bytes[5]);
    EXPECT_EQ(psx_gpu_display_pixel_argb(&d, 11, 0), row[11]);
}

TEST_F(WsFixture, DisplayStartAndEnable) {
    psx_gpu_gp1_write(0x05000000 | 100 | (200 << 10));
    psx_gpu_gp1_write(0x03000001);
    PsxDisplayInfo d = info();
    EXPECT_EQ(d.x, 100);
    EXPECT_EQ(d.y, 200);
    EXPECT_EQ(d.disabled, 1);
    psx_gpu_gp1_write(0x03000000);
    EXPECT_EQ(info().disabled, 0);
}

TEST_F(WsFixture, AspectGivesExtraWidthAndMargin) {
    ws_set_full_2d(1);  // every frame is gameplay
    const struct {
        int32_t num, den, mode, guard;
        int32_t extra, total, margin;
    } cases[] = {
        {16, 9, 2, 0, 53, 426, 53},
        {16, 9, 2, 8, 53, 426, 61},
        {21, 9, 2, 0, 120, 560, 120},
        {4, 3, 2, 0, 0, 320, 0},  // 4:3 native-wide widens nothing
        {16, 9, 1, 0, 0, 320, 53},
        {16, 9, 1, 4, 0, 320, 57},
        {16, 9, 0, 0, 0, 320, 0},
        {0, -1, 2, 0, 0, 320, 0},  // bad aspect falls back to 4:3
    };
    for (const auto& c : cases) {
        ws_set_guard_pixels(c.guard);
        ws_set_mode(c.num, c.den, 0, 0, c.mode);
        SCOPED_TRACE(::testing::Message() << c.num << ":" << c.den << " mode " << c.mode);
        EXPECT_EQ(ws_nw_extra_width(), c.extra);
        EXPECT_EQ(ws_nw_total_width(), c.total);
        EXPECT_EQ(ws_cull_margin(), c.margin);
        EXPECT_EQ(ws_bias_value(), c.margin);
    }
}

TEST_F(WsFixture, OverrideSuppressionAndCapturePass) {
    ws_set_full_2d(1);
    ws_set_mode(16, 9, 0, 0, 2);
    ws_set_activation_guard_pixels(5);
    EXPECT_EQ(ws_bias_value(), 58);
    ws_set_margin_override(0);
    EXPECT_EQ(ws_cull_margin(), 0);
    EXPECT_EQ(ws_bias_value(), 0) << "no bias without a margin";
    ws_set_margin_override(-1);
    EXPECT_EQ(ws_cull_margin(), 53);
    ws_set_wide_suppressed(1);
    EXPECT_EQ(ws_cull_margin(), 0);
    ws_set_capture_pass(1);
    EXPECT_EQ(ws_cull_margin(), 53);
    ws_set_capture_pass(0);
    ws_set_wide_suppressed(0);
    ws_set_guard_pixels(1000);
    EXPECT_EQ(ws_cull_margin(), 53 + 256) << "guard pixels are clamped to 256";
}

TEST_F(WsFixture, MapXToWide) {
    ws_set_full_2d(1);
    ws_set_mode(16, 9, 0, 0, 2);  // 320 -> 426 about the centre 160
    const struct { int32_t x, wide; } nw[] = {{160, 160}, {0, -53}, {320, 373}, {100, 80}, {-100, -186}};
    for (const auto& c : nw) EXPECT_EQ(ws_map_x_to_wide(c.x), c.wide) << c.x;
    ws_set_mode(16, 9, 0, 0, 1);  // squash by 3/4
    const struct { int32_t x, wide; } pr[] = {{160, 160}, {0, 40}, {320, 280}, {0x10000 + 0, 40}};
    for (const auto& c : pr) EXPECT_EQ(ws_map_x_to_wide(c.x), c.wide) << c.x;
    ws_set_mode(16, 9, 0, 0, 0);
    EXPECT_EQ(ws_map_x_to_wide(7), 7);
}

TEST_F(WsFixture, DiagnosticsReportTheEngineState) {
    ws_set_full_2d(1);
    ws_set_mode(16, 9, 0, 0, 1);
    ws_count_gte_vertices(48);
    host_frame_number += 1;
    ws_count_gte_vertices(3);
    WsDiagnostics d{};
    ws_get_diagnostics(&d);
    EXPECT_EQ(d.squash_configured, 1);
    EXPECT_EQ(d.projection_active, 1);
    EXPECT_EQ(d.gameplay_gate, 1);
    EXPECT_EQ(d.cull_margin, 53);
    EXPECT_EQ(d.W, 4);
    EXPECT_EQ(d.B, 3);
    EXPECT_EQ(d.mode, 1);
    EXPECT_EQ(d.prev_vertex_count, 48);
    EXPECT_EQ(d.frame, host_frame_number);
    ws_set_mode(16, 9, 0, 0, 2);
    ws_get_diagnostics(&d);
    EXPECT_EQ(d.nw_extra_total, 106);
    EXPECT_EQ(d.scroll_window[0], 53);
    EXPECT_EQ(d.scroll_window[1], 53);
    EXPECT_EQ(d.scroll_window[2], 0);
}

int g_hook_answer = 0;
int hook() { return g_hook_answer; }

TEST_F(WsFixture, VanillaFrameNeedsAnOpenGameplayGate) {
    ws_set_mode(16, 9, 0, 0, 1);
    EXPECT_EQ(ws_frame_is_vanilla(), 1) << "no sign of gameplay: the frame stays 4:3";
    EXPECT_EQ(ws_cull_margin(), 0);

    // GTE activity opens the gate for 45 frames in GTE game mode.
    ws_set_gte_game_mode(1);
    ws_count_gte_vertices(3);
    EXPECT_EQ(ws_frame_is_vanilla(), 0);
    EXPECT_EQ(ws_cull_margin(), 53);
    host_frame_number += 45;
    EXPECT_EQ(ws_frame_is_vanilla(), 0);
    host_frame_number += 1;
    EXPECT_EQ(ws_frame_is_vanilla(), 1);

    // A mod's vanilla hook wins over everything.
    ws_set_full_2d(1);
    EXPECT_EQ(ws_frame_is_vanilla(), 0);
    g_hook_answer = 1;
    ws_set_vanilla_hook(hook);
    EXPECT_EQ(ws_frame_is_vanilla(), 1);
    ws_set_vanilla_hook(nullptr);

    // Mode 0 never calls a frame vanilla.
    ws_set_mode(4, 3, 0, 0, 0);
    EXPECT_EQ(ws_frame_is_vanilla(), 0);
}

TEST_F(WsFixture, ForceWideHookOpensNativeWideOnly) {
    g_hook_answer = 1;
    ws_set_force_wide_hook([](int, int) { return g_hook_answer; });
    ws_set_mode(16, 9, 0, 0, 2);
    EXPECT_EQ(ws_frame_is_vanilla(), 0);
    EXPECT_EQ(ws_nw_extra_total(), 106);
    ws_set_mode(16, 9, 0, 0, 1);
    EXPECT_EQ(ws_frame_is_vanilla(), 1);
    ws_set_force_wide_hook(nullptr);
}

TEST_F(WsFixture, HeuristicHoldsWideAfterOverflowingFrames) {
    ws_set_mode(16, 9, 0, 0, 1);
    ws_note_sprite_tag_frame();
    EXPECT_EQ(ws_frame_is_vanilla(), 1) << "gate open but no 3D evidence";
    ws_note_overflow_frame();
    const uint32_t start = (uint32_t)host_frame_number;
    // The overflow holds for 6 frames, and the hold lasts 6 frames more.
    for (int i = 0; i <= 14; ++i) {
        host_frame_number = start + i;
        ws_note_sprite_tag_frame();
        EXPECT_EQ(ws_frame_is_vanilla(), i < 13 ? 0 : 1) << "frame +" << i;
    }
    // 3D frames (48 perspective vertices) keep an active hold alive.
    ws_note_overflow_frame();
    for (int i = 0; i < 20; ++i) {
        host_frame_number += 1;
        ws_note_sprite_tag_frame();
        ws_count_gte_vertices(48);
        EXPECT_EQ(ws_frame_is_vanilla(), 0) << "3D frame " << i;
    }
}

TEST_F(WsFixture, TwentyFourBitDisplayIsVanilla) {
    ws_set_mode(16, 9, 0, 0, 1);
    ws_set_full_2d(1);
    EXPECT_EQ(ws_frame_is_vanilla(), 0);
    host_frame_number += 1;
    display(kDepth24, 0x260, 0x260 + 2560, 16, 256, 1);
    EXPECT_EQ(ws_frame_is_vanilla(), 1) << "movies stay 4:3";
}

TEST_F(WsFixture, LatchHookKeepsTheDecisionForTheSameDisplayBuffer) {
    ws_set_mode(16, 9, 0, 0, 2);
    ws_set_full_2d(1);
    static int answer;
    ws_set_frame_latch_hook([] { return answer; });
    answer = 1;  // latch the current decision: not vanilla
    EXPECT_EQ(ws_frame_is_vanilla(), 0);
    ws_set_full_2d(0);  // the fresh decision would now be vanilla
    answer = 2;
    EXPECT_EQ(ws_frame_is_vanilla(), 0) << "same display start: latched value";
    psx_gpu_gp1_write(0x05000000 | 320);
    EXPECT_EQ(ws_frame_is_vanilla(), 1) << "display start moved: recomputed";
    answer = 0;
    EXPECT_EQ(ws_frame_is_vanilla(), 1);
    ws_set_frame_latch_hook(nullptr);
}

TEST_F(WsFixture, VertexCountsTrackConsecutive3DFrames) {
    ws_set_mode(16, 9, 0, 0, 1);
    ws_note_sprite_tag_frame();
    ws_count_gte_vertices(47);
    EXPECT_EQ(ws_frame_is_vanilla(), 1) << "47 vertices is not a 3D frame";
    ws_note_overflow_frame();
    EXPECT_EQ(ws_frame_is_vanilla(), 0);
    ws_count_gte_vertices(1);  // 48: a 3D frame; the hold now follows it
    host_frame_number += 10;
    ws_note_sprite_tag_frame();
    EXPECT_EQ(ws_frame_is_vanilla(), 1) << "hold expired without 3D frames";
}

}  // namespace

namespace {

// Netplay vertical split: each peer draws one half of a 320-wide display.
struct SplitScreen : WsFixture {
    void SetUp() override {
        WsFixture::SetUp();
        psx_gpu_gp1_write(0x03000000);  // display on
    }
    static void draw_area(uint32_t x1, uint32_t y1, uint32_t x2, uint32_t y2) {
        psx_gpu_gp0_write(0xE3000000 | x1 | (y1 << 10));
        psx_gpu_gp0_write(0xE4000000 | x2 | (y2 << 10));
        psx_gpu_track_half_draw_areas();
    }
    // One frame in which the game draws both halves.
    static void split_frame() {
        draw_area(0, 0, 159, 239);
        draw_area(160, 0, 319, 239);
        ws_half_area_vblank();
        host_frame_number += 1;
    }
};

TEST_F(SplitScreen, HalvesAreDetectedAfterAStableFrame) {
    int active = -1, left = -1, right = -1;
    split_frame();
    psx_gpu_gameplay_state(&active, &left, &right);
    EXPECT_EQ(left, 255) << "the display size was new this frame";
    split_frame();
    psx_gpu_gameplay_state(&active, &left, &right);
    EXPECT_EQ(active, 1);
    EXPECT_EQ(left, 0);
    EXPECT_EQ(right, 0);
    for (int i = 0; i < 9; ++i) {
        draw_area(0, 0, 319, 239);  // full-screen drawing only
        ws_half_area_vblank();
    }
    EXPECT_EQ(psx_gpu_gameplay_active(), 0) << "no halves for 9 frames";
}

TEST_F(SplitScreen, GeometryOfEachPeersHalf) {
    ws_set_mode(16, 9, 0, 0, 2);
    ws_set_local_viewport_native(1);
    split_frame();
    split_frame();
    const struct { int seat; int32_t x; } seats[] = {{0, 0}, {1, 160}, {2, 0}};
    for (const auto& s : seats) {
        ws_set_local_viewport(1, s.seat);
        int32_t x = -1, half = -1, total = -1, extra = -1;
        EXPECT_EQ(ws_local_viewport_geometry(&x, &half, &total, &extra), 1);
        EXPECT_EQ(x, s.x);
        EXPECT_EQ(half, 160);
        EXPECT_EQ(extra, 133);
        EXPECT_EQ(total, 426);
        EXPECT_EQ(ws_effective_display_width(), 160);
        EXPECT_EQ(ws_local_viewport_width(), 426);
        EXPECT_EQ(ws_nw_extra_width(), 133);
    }
    EXPECT_EQ(ws_frame_is_vanilla(), 0) << "the split itself opens the gameplay gate";
    ws_set_local_viewport(0, 0);
    EXPECT_EQ(ws_local_viewport_geometry(nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(ws_effective_display_width(), 320);
}

TEST_F(SplitScreen, WidthSitesWidenTheHalfWidthInProjection) {
    ws_set_mode(16, 9, 0, 0, 1);
    const uint32_t sites[] = {0x80012000};
    EXPECT_EQ(ws_set_local_viewport_width_sites(sites, 1), 1);
    EXPECT_EQ(ws_is_local_viewport_width_site(0xA0012000), 1);
    EXPECT_EQ(ws_local_viewport_width_value(160), 160) << "split off";
    ws_set_local_viewport(1, 0);
    split_frame();
    split_frame();
    const struct { int32_t v, r; } cases[] = {{160, 214}, {159, 159}, {0, 0}, {-160, -160}};
    for (const auto& c : cases) EXPECT_EQ(ws_local_viewport_width_value(c.v), c.r) << c.v;
}

}  // namespace
