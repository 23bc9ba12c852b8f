// Layer regions and layer sprites in the widened picture: display-list
// region records squash rectangles and quads (projection mode), a region
// with a repeating texture is tiled across the wider view, and in
// native-wide mode a layer sprite clears its rows of the margins and fills
// them with copies of its repeating texture. Packets live in guest RAM so
// that their tags are found by address and checked against their words.
#include <string>
#include <vector>

#include "core/host_frame.h"
#include "bus/bus.h"
#include "gpu/gpu_internal.h"
#include "gpu/sw_raster.h"
#include "gpu/sw_raster_internal.h"
#include "gpu/ws_adjust.h"
#include "gpu_test_support.h"
#include "gte/widescreen.h"
#include "support/blank_bios.h"

namespace {

constexpr uint16_t kBlue = 0x7C00;
constexpr uint32_t kArgbBlue = 0xFF0000FF, kArgbBlack = 0xFF000000;

class WsRegionTest : public ::testing::Test {
 protected:
  tw_test::TempDir dir{"tw-gpu-region-"};
  void SetUp() override {
    ASSERT_TRUE(tw_test::init_memory_with_blank_bios(dir));
    renderer_use_table(nullptr, RENDERER_SOFTWARE);
    sw_raster_set_scale(1);
    psx_gpu_init();
    host_frame_number = 700;
    ws_init();
    ws_tags_init();
    display_320x240();
  }
  void TearDown() override {
    ws_init();
    ws_tags_init();
    renderer_use_table(nullptr, RENDERER_SOFTWARE);
    sw_raster_set_wide_size(0, 0);
  }
  // Projection 16:9 (B/W = 3/4) or native-wide 16:9 (53-pixel margins).
  static void projection() {
    ws_set_mode(16, 9, 0, 1, 1);
    ws_set_full_2d(1);
    ASSERT_EQ(ws_frame_is_vanilla(), 0);
  }
  static void native_wide() {
    ws_set_mode(16, 9, 0, 0, 2);
    ws_set_full_2d(1);
    gp0({0xE3000000, 0xE4000000u | 319u | 239u << 10});  // selects the buffer's surface
    ASSERT_EQ(ws_nw_extra_width(), 53);
  }
  // A list node at node (its packet at node + 4) holding the words.
  static uint32_t put(uint32_t node, const std::vector<uint32_t>& words) {
    psx_bus_write32(node, static_cast<uint32_t>(words.size()) << 24 | 0xFFFFFF);
    for (size_t i = 0; i < words.size(); ++i) psx_bus_write32(node + 4 + 4 * uint32_t(i), words[i]);
    return node + 4;
  }
  // Executes the packet at addr as if a DMA list transfer delivered it.
  static void run(uint32_t addr, const std::vector<uint32_t>& words) {
    psx_gpu_set_gp0_next_source_addr(addr);
    for (uint32_t w : words) psx_gpu_gp0_write(w);
  }
  static std::vector<Call> recorded(uint32_t addr, const std::vector<uint32_t>& words) {
    renderer_use_table(&kRecordingOps, RENDERER_SOFTWARE);
    g_calls.clear();
    run(addr, words);
    renderer_use_table(nullptr, RENDERER_SOFTWARE);
    return draw_calls();
  }
};

TEST_F(WsRegionTest, RegionRecordSquashesRectanglesAndMapsQuadsOntoTheSquashedSpan) {
  projection();
  // A flat rectangle squashed about the record's anchor (x = 160).
  const std::vector<uint32_t> rect = {0x60102030, xy(100, 50), 20u << 16 | 40u};
  const uint32_t ra = put(0x80020000, rect);
  WsRegionTag about_centre{160, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(ws_tag_display_list_region(ra - 4, &about_centre), 1);
  auto d = recorded(ra, rect);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].op, "draw_rect_flat");
  EXPECT_EQ(d[0].a[0], 115);  // 160 + round(-60 * 3/4)
  EXPECT_EQ(d[0].a[2], 30);

  // A flat quad in the region [100, 200) whose edges squash about 0 and 320:
  // x maps linearly from [100, 200) onto [75, 230).
  const std::vector<uint32_t> quad = {0x28445566, xy(100, 10), xy(150, 10), xy(100, 40), xy(150, 40)};
  const uint32_t qa = put(0x80020040, quad);
  WsRegionTag region{0, 100, 200, 0, 320, 0, 0};
  ASSERT_EQ(ws_tag_display_list_region(qa - 4, &region), 1);
  d = recorded(qa, quad);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].op, "draw_triangle_flat");
  EXPECT_EQ(d[0].a[0], 75);
  EXPECT_EQ(d[0].a[2], 153);  // 75 + round(50 * 155 / 100), half away from zero

  // The record holds for two more frames, not three; and a reused address
  // holding other words does not inherit it.
  host_frame_number += 2;
  EXPECT_EQ(recorded(ra, rect)[0].a[0], 115);
  host_frame_number += 1;
  EXPECT_EQ(recorded(ra, rect)[0].a[0], 100);
  host_frame_number -= 3;
  std::vector<uint32_t> moved = rect;
  moved[1] = xy(90, 50);
  put(0x80020000, moved);
  EXPECT_EQ(recorded(ra, moved)[0].a[0], 90);
  // Native-wide frames do not use region records.
  put(0x80020000, rect);
  ws_set_mode(16, 9, 0, 1, 2);
  d = recorded(ra, rect);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].a[0], 100);
}

TEST_F(WsRegionTest, RepeatingRegionTilesTexturedRectanglesAcrossTheWiderView) {
  projection();
  struct Case {
    const char* what;
    int32_t x, u, w, period, tile_width;
    int32_t offset_x;
    size_t copies;
    std::vector<int64_t> first;  // x, w, u0, u1 of the first copy
  } cases[] = {
      // 64-pixel tiles from x = 0 cover [0, 427): seven copies, each 48 wide
      // after the squash, the last one reaching past the 4:3 edge.
      {"own width", 0, 0, 64, 64, 0, 0, 7, {0, 48, 0, 64}},
      // A 30-pixel window into a 64-texel tile: tiles start at u = 0, x
      // moved back by u; the first visible tile begins left of the screen.
      {"tile width", 100, 20, 30, 64, 64, 0, 8, {-36, 48, 0, 64}},
      // The draw offset moves every copy.
      {"offset", 0, 0, 64, 64, 0, 5, 7, {5, 48, 0, 64}},
  };
  uint32_t node = 0x80030000;
  for (const Case& c : cases) {
    gp0({0xE5000000u | (static_cast<uint32_t>(c.offset_x) & 0x7FF)});
    const std::vector<uint32_t> sprite = {0x64808080, xy(c.x, 20), static_cast<uint32_t>(c.u),
                                          16u << 16 | static_cast<uint32_t>(c.w)};
    const uint32_t a = put(node, sprite);
    node += 0x40;
    WsRegionTag r{0, 0, 0, 0, 0, c.period, c.tile_width};
    ASSERT_EQ(ws_tag_display_list_region(a - 4, &r), 1) << c.what;
    const auto d = recorded(a, sprite);
    ASSERT_EQ(d.size(), c.copies) << c.what;
    EXPECT_EQ(d[0].op, "draw_sprite_scaled") << c.what;
    EXPECT_EQ((std::vector<int64_t>{d[0].a[0], d[0].a[2], d[0].a[4], d[0].a[6]}), c.first) << c.what;
    for (size_t i = 1; i < d.size(); ++i) EXPECT_EQ(d[i].a[0] - d[i - 1].a[0], 48) << c.what << " " << i;
    EXPECT_EQ(d.back().a[1], 20) << c.what;
    EXPECT_EQ(d.back().a[3], 16) << c.what;
  }
  // A period so short that more than 128 copies would be needed: the
  // rectangle is drawn once, squashed about the record's anchor like any
  // layer sprite.
  gp0({0xE5000000});
  const std::vector<uint32_t> sprite = {0x64808080, xy(40, 20), 0u, 16u << 16 | 8u};
  const uint32_t a = put(node, sprite);
  WsRegionTag r{0, 0, 0, 0, 0, 2, 0};
  ASSERT_EQ(ws_tag_display_list_region(a - 4, &r), 1);
  const auto d = recorded(a, sprite);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].op, "draw_sprite_scaled");
  EXPECT_EQ(d[0].a[0], 30);
  EXPECT_EQ(d[0].a[2], 6);
}

TEST_F(WsRegionTest, TagLookupAnswersFoundStaleAndMismatch) {
  native_wide();
  const std::vector<uint32_t> sprite = {0x65808080, xy(0, 20), 0u, 16u << 16 | 64u};
  const uint32_t a = put(0x80040000, sprite);
  ASSERT_EQ(ws_tag_sprite_packet(a), 1);
  EXPECT_EQ(ws_tag_sprite_packet(a - 4), 0);  // not a textured rectangle
  EXPECT_EQ(ws_tag_sprite_region(a, 0), 0);   // a period is needed
  EXPECT_EQ(ws_tag_sprite_region(a, 5000), 0);
  for (size_t i = 0; i < sprite.size(); ++i) g_gpu.s.gp0_cmd_buf[i] = sprite[i];
  struct Case {
    uint32_t frame, word1;
    int want;
  } cases[] = {
      {700, xy(0, 20), 1}, {702, xy(0, 20), 1}, {703, xy(0, 20), -1}, {699, xy(0, 20), -1},
      {700, xy(8, 20), -2},
  };
  for (const Case& c : cases) {
    g_gpu.s.gp0_cmd_buf[1] = c.word1;
    EXPECT_EQ(psx_gpu_ws_tag_lookup(WS_TAG_SPRITE, a, 4, c.frame, nullptr), c.want) << c.frame;
  }
  EXPECT_EQ(psx_gpu_ws_tag_lookup(WS_TAG_HUD, a, 4, 700, nullptr), 0);
}

TEST_F(WsRegionTest, LayerSpriteClearsItsMarginRowsAndFillsThemFromItsRepeatingTexture) {
  native_wide();
  // A 64 x 16 texture of 15-bit texels at VRAM (512, 0): texel u has red u/2
  // and green 31 - u/2, with a transparent run at u = 40..47.
  std::vector<uint32_t> upload = {0xA0000000, xy(512, 0), 16u << 16 | 64u};
  for (int y = 0; y < 16; ++y)
    for (int u = 0; u < 64; u += 2) {
      auto texel = [](int t) -> uint32_t {
        return t >= 40 && t < 48 ? 0u : static_cast<uint32_t>(t / 2 | (31 - t / 2) << 5);
      };
      upload.push_back(texel(u) | texel(u + 1) << 16);
    }
  for (uint32_t w : upload) psx_gpu_gp0_write(w);
  gp0({0xE1000000u | 8u | 2u << 7});  // texture page at X 512, 15-bit

  const std::vector<uint32_t> sprite = {0x65808080, xy(0, 20), 0u, 16u << 16 | 64u};
  const int m = swr::st.wide_m, width = swr::st.wide_w;
  ASSERT_GE(m, 53);
  auto frame = [&](bool layer, bool repeats) {
    renderer_wide_fill_rows(0, 0, 240, 0);
    renderer_wide_fill_margins(0, 0, 240, kBlue, 3);
    const uint32_t a = put(0x80050000, sprite);
    if (layer) {
      EXPECT_EQ(ws_tag_sprite_packet(a), 1);
    }
    if (repeats) {
      EXPECT_EQ(ws_tag_sprite_region(a, 64), 1);
    }
    // A shaded polygon first: the frame is a 3D scene, so the tagged sprite
    // is a layer element, not a backdrop to stretch.
    gp0({0x30000080, xy(100, 200), 0x80, xy(110, 200), 0x80, xy(100, 210)});
    run(a, sprite);
    ws_tags_init();
    std::vector<uint32_t> out(static_cast<size_t>(width) * 240);
    EXPECT_EQ(renderer_render_wide_display(out.data(), width * 4, 0, 0, 240), width * 240);
    return out;
  };
  auto at = [&](const std::vector<uint32_t>& out, int native_x, int y) {
    return out[static_cast<size_t>(y) * width + m + native_x];
  };

  // Untagged: the margins keep what was there.
  auto out = frame(false, false);
  EXPECT_EQ(at(out, -10, 25), kArgbBlue);
  EXPECT_EQ(at(out, 330, 25), kArgbBlue);
  EXPECT_NE(at(out, 10, 25), kArgbBlack);

  // A layer sprite: its rows of both margins are cleared, other rows not.
  out = frame(true, false);
  EXPECT_EQ(at(out, -10, 25), kArgbBlack);
  EXPECT_EQ(at(out, 330, 35), kArgbBlack);
  EXPECT_EQ(at(out, -10, 19), kArgbBlue);
  EXPECT_EQ(at(out, 330, 36), kArgbBlue);

  // Repeating every 64 pixels: each margin pixel shows the texel one period
  // away inside the picture; transparent texels leave the cleared margin.
  out = frame(true, true);
  for (int y : {20, 27, 35}) {
    for (int x = -53; x < 0; ++x) EXPECT_EQ(at(out, x, y), at(out, x + 64, y)) << x << "," << y;
    for (int x = 320; x < 373; ++x) EXPECT_EQ(at(out, x, y), at(out, x - 320, y)) << x << "," << y;
  }
  EXPECT_EQ(at(out, -20, 25), kArgbBlack);  // u = 44: transparent
  EXPECT_NE(at(out, -10, 25), kArgbBlack);
  EXPECT_EQ(at(out, -10, 19), kArgbBlue);
  // The guest's VRAM is untouched beside the drawn sprite.
  EXPECT_EQ(psx_gpu_vram()[25 * 1024 + 330], 0);
}

TEST_F(WsRegionTest, NativeWideRectangleBoxTestReachesTheScrollRoom) {
  native_wide();
  // The draw area's extra (53) plus the scroll window's room (53 more).
  struct Case {
    int32_t x;
    bool drawn;
  } cases[] = {{-100, true}, {-125, true}, {-126, false}, {420, true}, {426, false}};
  uint32_t node = 0x80060000;
  for (const Case& c : cases) {
    const std::vector<uint32_t> rect = {0x60102030, xy(c.x, 50), 10u << 16 | 20u};
    const uint32_t a = put(node, rect);
    node += 0x20;
    EXPECT_EQ(recorded(a, rect).size(), c.drawn ? 1u : 0u) << c.x;
  }
}

}  // namespace
