// Display-list prescan of the projection-mode UI squash, on a list built in
// guest RAM: front-slot HUD items, grouping by CLUT and distance, the squash
// of an executed item about its group's anchor, the drop of a changed
// packet and a cyclic list.
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/host_frame.h"
#include "bus/bus.h"
#include "gpu/gpu_internal.h"
#include "gpu/ui_prescan.h"
#include "gpu/ws_adjust.h"
#include "gpu_test_support.h"
#include "gte/widescreen.h"
#include "gte/ws_internal.h"
#include "support/blank_bios.h"

namespace {

class PrescanTest : public ::testing::Test {
 protected:
  tw_test::TempDir dir{"tw-gpu-prescan-"};
  void SetUp() override {
    ASSERT_TRUE(tw_test::init_memory_with_blank_bios(dir));
    renderer_use_table(nullptr, RENDERER_SOFTWARE);
    psx_gpu_init();
    host_frame_number = 500;
    ws_init();
    ws_reset_trackers();
    ws_set_full_2d(1);
    ws_set_auto_ui_squash(1);
    ws_set_mode(16, 9, 0, 0, 1);
    psx_gpu_ws_adjust_counters_reset();
  }
  void TearDown() override {
    ws_init();
  }
  // Node at addr with the payload words, linked to next.
  static void node(uint32_t addr, uint32_t next, std::vector<uint32_t> words) {
    psx_bus_write32(addr, static_cast<uint32_t>(words.size()) << 24 | (next & 0xFFFFFF));
    for (size_t i = 0; i < words.size(); ++i) psx_bus_write32(addr + 4 + 4 * uint32_t(i), words[i]);
  }
  static uint32_t sprite8(uint32_t clut) { return clut << 16; }
};

TEST_F(PrescanTest, HudItemsGroupByClutAndDistanceAndSquashAboutTheirAnchor) {
  // Slot 0: a 3D-ish triangle behind; slot 1 (front): a full-screen
  // backdrop and three 8x8 sprites: two of one CLUT 10 pixels apart, the
  // third of another CLUT 30 pixels away.
  node(0x80010000, 0x80010010, {});
  node(0x80010010, 0x80010020, {0x20FFFFFF, xy(0, 0), xy(50, 10), xy(5, 60)});
  node(0x80010020, 0x80010030, {});
  node(0x80010030, 0x80010040, {0x600000FF, xy(0, 0), 240u << 16 | 320u});
  node(0x80010040, 0x80010050, {0x74808080, xy(100, 20), sprite8(0x1234)});
  node(0x80010050, 0x80010060, {0x74808080, xy(118, 20), sprite8(0x1234)});
  node(0x80010060, 0xFFFFFF, {0x74808080, xy(156, 20), sprite8(0x2222)});
  EXPECT_EQ(psx_gpu_dma_list_prescan(0x80010000), 3);
  WsUiPrescanStats st{};
  psx_gpu_ws_ui_prescan_stats(&st);
  EXPECT_EQ(st.front_rank, 1);
  EXPECT_EQ(st.too_big, 1u);
  EXPECT_EQ(st.rank, 1u);  // the triangle behind, dropped by the rank filter
  uint32_t n = 0;
  const WsUiItem* items = psx_gpu_ws_ui_items(&n);
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(items[0].root, items[1].root);
  EXPECT_NE(items[2].root, items[0].root);

  // Executing the first sprite: it is found by address and words, and the
  // squash keeps its proportions about its group's anchor.
  psx_gpu_set_gp0_next_source_addr(0x80010044);
  gp0({0x74808080, xy(100, 20), sprite8(0x1234)});
  PsxGpuAdjustCounters c{};
  psx_gpu_ws_adjust_counters(&c);
  EXPECT_EQ(c.ui_group_squashes, 1u);
  int32_t x = 100, y = 20, w = 8, h = 8;
  ASSERT_EQ(psx_gpu_ws_squash_rect(&x, &y, &w, &h), 1);
  const int32_t a = items[0].anchor;
  EXPECT_EQ(x, a + static_cast<int32_t>(std::lround((100 - a) * 0.75)));
  EXPECT_EQ(w, 6);

  // The walker names each packet by its node: an unchanged one keeps the
  // prescan.
  psx_gpu_dma_list_check_packet(0x80010040, 3);
  psx_gpu_ws_ui_prescan_stats(&st);
  EXPECT_EQ(st.stale, 0u);

  // The second sprite's packet changes before it runs: the prescan drops.
  psx_bus_write32(0x80010058, sprite8(0x4321));
  psx_gpu_dma_list_check_packet(0x80010050, 3);
  psx_gpu_ws_ui_prescan_stats(&st);
  EXPECT_EQ(st.stale, 1u);
  EXPECT_EQ(st.stale_why[4], 1u);
  psx_gpu_ws_ui_items(&n);
  EXPECT_EQ(n, 0u);
}

// A triangle of the front slot inside an accepted panel is part of it; one
// outside every panel is dropped and logged; the debug JSON shows both.
TEST_F(PrescanTest, EnclosedPartsJoinAndRankDropsAreLogged) {
  node(0x80040000, 0x80040010, {});
  node(0x80040010, 0x80040020, {0x60102030, xy(100, 20), 20u << 16 | 40u});
  node(0x80040020, 0x80040040, {0x20FFFFFF, xy(105, 22), xy(130, 22), xy(110, 38)});
  node(0x80040040, 0xFFFFFF, {0x20FFFFFF, xy(200, 100), xy(230, 100), xy(210, 130)});
  EXPECT_EQ(psx_gpu_dma_list_prescan(0x80040000), 2);
  WsUiPrescanStats st{};
  psx_gpu_ws_ui_prescan_stats(&st);
  EXPECT_EQ(st.enclosed_parts, 1u);
  EXPECT_EQ(st.rank, 1u);
  uint32_t n = 0;
  const WsUiRankDrop* d = psx_gpu_ws_ui_rank_drops(&n);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(d[0].opcode, 0x20);
  EXPECT_EQ(d[0].x, 200);
  EXPECT_EQ(d[0].w, 30);
  EXPECT_EQ(d[0].h, 30);

  char buf[4096];
  const int32_t len = ws_ui_groups_json(buf, sizeof buf);
  const std::string j(buf, static_cast<size_t>(len));
  EXPECT_EQ(j.find("\"active\":1,\"squash\":1,\"dense\":0,\"rank\":0,"), 0u) << j;
  EXPECT_NE(j.find("\"enclosed_parts\":1,\"n\":2,"), std::string::npos) << j;
  EXPECT_NE(j.find("\"rank_dropped\":[{\"op\":\"20\",\"rank\":0,\"x\":200,\"w\":30,\"y\":100,\"h\":30}]"),
            std::string::npos) << j;
  EXPECT_NE(j.find("{\"i\":1,\"op\":\"20\""), std::string::npos) << j;
  EXPECT_EQ(j.back(), ']');
  // A small buffer gets a truncated but terminated text, never an overrun.
  char small[40];
  const int32_t m = ws_ui_groups_json(small, sizeof small);
  EXPECT_LT(m, 40);
  EXPECT_EQ(small[m], '\0');
}

// Split screen: a small panel across the display's centre is marked for
// duplication and drawn once in each half; without the split it is drawn once.
TEST_F(PrescanTest, SplitScreenPanelIsDrawnInBothHalves) {
  const std::vector<uint32_t> panel = {0x60102030, xy(108, 200), 10u << 16 | 40u};
  node(0x80050000, 0x80050010, {});
  node(0x80050010, 0xFFFFFF, panel);
  gp0({0xE3000000, 0xE4000000u | 1023u | 511u << 10});
  for (bool split : {true, false}) {
    ws_set_local_viewport(split ? 1 : 0, 0);
    g_ws.frames_since_left = g_ws.frames_since_right = 0;
    ASSERT_EQ(psx_gpu_dma_list_prescan(0x80050000), 1);
    uint32_t n = 0;
    const WsUiItem* items = psx_gpu_ws_ui_items(&n);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(items[0].duplicate, split ? 1 : 0);
    renderer_use_table(&kRecordingOps, RENDERER_SOFTWARE);
    g_calls.clear();
    psx_gpu_set_gp0_next_source_addr(0x80050014);
    gp0({panel[0], panel[1], panel[2]});
    const std::vector<Call> d = draw_calls();
    renderer_use_table(nullptr, RENDERER_SOFTWARE);
    if (!split) {
      EXPECT_EQ(d.size(), 1u);
      continue;
    }
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[1].a[0] - d[0].a[0], ws_effective_display_width() / 2);
    EXPECT_EQ(psx_gpu_ws_duplicate_offset(), 0);  // back to normal after the pair
  }
  ws_set_local_viewport(0, 0);
}

// A variable-size textured rectangle of a sprite-tagged node is squashed about
// the tag's anchor (the halfword the game keeps at the configured address).
TEST_F(PrescanTest, SpriteTaggedRectangleSquashesAboutItsAnchor) {
  ws_set_mode(16, 9, 0x80070000, 0, 1);
  psx_bus_write16(0x80070000, 100);
  gp0({0xE3000000, 0xE4000000u | 1023u | 511u << 10});
  const std::vector<uint32_t> rect = {0x64808080, xy(180, 40), 0, 16u << 16 | 40u};
  node(0x80070010, 0xFFFFFF, rect);
  PsxCpuContext ctx{};
  ctx.read16 = [](uint32_t a) -> uint32_t { return psx_bus_read16(a); };
  ctx.gpr[4] = 0x80070010;
  ws_sprite_tag_callback(&ctx);
  renderer_use_table(&kRecordingOps, RENDERER_SOFTWARE);
  g_calls.clear();
  psx_gpu_set_gp0_next_source_addr(0x80070014);
  for (uint32_t w : rect) psx_gpu_gp0_write(w);
  const std::vector<Call> d = draw_calls();
  renderer_use_table(nullptr, RENDERER_SOFTWARE);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].op, "draw_sprite_scaled");
  EXPECT_EQ(d[0].a[0], 160);  // 100 + (180 - 100) * 3 / 4
  EXPECT_EQ(d[0].a[2], 30);
}

TEST_F(PrescanTest, ListsWithoutItemsOrEnd) {
  struct Case {
    const char* what;
    bool cyclic;
  } cases[] = {{"no drawing commands", false}, {"cyclic", true}};
  for (const Case& c : cases) {
    node(0x80020000, 0x80020010, {});
    if (c.cyclic) {
      node(0x80020010, 0x80020000, {0x74808080, xy(100, 20), sprite8(1)});
    } else {
      node(0x80020010, 0xFFFFFF, {0xE1000000, 0xE3000000});
    }
    EXPECT_EQ(psx_gpu_dma_list_prescan(0x80020000), 0) << c.what;
    WsUiPrescanStats st{};
    psx_gpu_ws_ui_prescan_stats(&st);
    EXPECT_EQ(st.front_rank, -1) << c.what;
    EXPECT_EQ(st.items, 0u) << c.what;
  }
}

TEST(PacketHash, EmptyAndWordOrder) {
  EXPECT_EQ(psx_gpu_packet_hash(nullptr, 0), 0x44BD2BD473CCF799ull);
  const uint32_t a[2] = {1, 2}, b[2] = {2, 1};
  EXPECT_NE(psx_gpu_packet_hash(a, 2), psx_gpu_packet_hash(b, 2));
}

}  // namespace

// Scaled-packet tags (native-wide): a tagged quad is scaled about the
// screen centre when the executed words are the tagged ones and the tag is
// recent; changed words or an old tag leave it alone.
TEST(ScaledTagTest, TaggedQuadScalesAboutTheScreenCentre) {
  tw_test::TempDir dir{"tw-gpu-tags-"};
  ASSERT_TRUE(tw_test::init_memory_with_blank_bios(dir));
  renderer_use_table(nullptr, RENDERER_SOFTWARE);
  psx_gpu_init();
  host_frame_number = 900;
  ws_init();
  ws_tags_init();
  display_320x240();
  ws_set_mode(16, 9, 0, 1, 2);
  ws_set_full_2d(1);
  ASSERT_GT(ws_nw_extra_width(), 0);

  const uint32_t addr = 0x80030004;
  const std::vector<uint32_t> quad = {0x28336699, xy(100, 100), xy(140, 100), xy(100, 140), xy(140, 140)};
  for (size_t i = 0; i < quad.size(); ++i) psx_bus_write32(addr + 4 * uint32_t(i), quad[i]);
  EXPECT_EQ(ws_tag_scaled_packet(addr, 0.5f), 0);  // below 1: refused
  EXPECT_EQ(ws_tag_scaled_packet(addr + 4, 2.0f), 0);  // not a quad's first word
  ASSERT_EQ(ws_tag_scaled_packet(addr, 2.0f), 1);

  auto run = [&](const std::vector<uint32_t>& words, int32_t* xs, int32_t* ys) {
    psx_gpu_set_gp0_next_source_addr(addr);
    for (uint32_t w : words) psx_gpu_gp0_write(w);
    for (int i = 0; i < 4; ++i) {
      xs[i] = gpu_sx11(words[1 + i]);
      ys[i] = gpu_sx11(words[1 + i] >> 16);
    }
    return psx_gpu_ws_scale_tagged_quad(xs, ys);
  };
  int32_t xs[4], ys[4];
  ASSERT_EQ(run(quad, xs, ys), 1);
  const int32_t want_x[4] = {40, 120, 40, 120}, want_y[4] = {80, 80, 160, 160};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(xs[i], want_x[i]) << i;
    EXPECT_EQ(ys[i], want_y[i]) << i;
  }
  // The same address now holding other words (a reused packet).
  std::vector<uint32_t> moved = quad;
  moved[2] = xy(150, 100);
  EXPECT_EQ(run(moved, xs, ys), 0);
  EXPECT_EQ(xs[1], 150);
  // Two frames later the tag still holds; three frames later it has expired.
  host_frame_number += 2;
  EXPECT_EQ(run(quad, xs, ys), 1);
  host_frame_number += 1;
  EXPECT_EQ(run(quad, xs, ys), 0);
  EXPECT_EQ(xs[0], 100);
  // Outside native-wide mode the tag is not used.
  host_frame_number -= 3;
  ws_set_mode(16, 9, 0, 1, 1);
  EXPECT_EQ(run(quad, xs, ys), 0);
  ws_init();
}

// Flat-quad tags (native-wide): a tagged band touching the left display edge
// is not squashed and continues into the left margin; untagged, it is drawn
// as the game placed it.
TEST(FlatQuadTagTest, TaggedBandContinuesIntoTheMargin) {
  tw_test::TempDir dir{"tw-gpu-tags-"};
  ASSERT_TRUE(tw_test::init_memory_with_blank_bios(dir));
  renderer_use_table(nullptr, RENDERER_SOFTWARE);
  psx_gpu_init();
  host_frame_number = 1200;
  ws_init();
  ws_tags_init();
  display_320x240();
  ws_set_mode(16, 9, 0, 1, 2);
  ws_set_full_2d(1);
  const int32_t extra = ws_nw_extra_width();
  ASSERT_GT(extra, 0);

  const uint32_t addr = 0x80060004;
  const std::vector<uint32_t> quad = {0x28102030, xy(0, 50), xy(200, 50), xy(0, 100), xy(200, 100)};
  for (size_t i = 0; i < quad.size(); ++i) psx_bus_write32(addr + 4 * uint32_t(i), quad[i]);
  renderer_use_table(&kRecordingOps, RENDERER_SOFTWARE);
  for (bool tagged : {false, true}) {
    if (tagged) {
      ASSERT_EQ(ws_tag_flat_quad(addr), 1);
    }
    g_calls.clear();
    psx_gpu_set_gp0_next_source_addr(addr);
    for (uint32_t w : quad) psx_gpu_gp0_write(w);
    const std::vector<Call> d = draw_calls();
    if (!tagged) {
      ASSERT_EQ(d.size(), 2u);
      EXPECT_EQ(d[0].op, "draw_triangle_flat");
      continue;
    }
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].op, "draw_rect_flat");
    EXPECT_EQ(d[0].a, (std::vector<int64_t>{-extra, 50, extra, 50, d[0].a[4]}));
    EXPECT_EQ(d[1].a, (std::vector<int64_t>{0, 50, 200, 50, d[0].a[4]}));
  }
  renderer_use_table(nullptr, RENDERER_SOFTWARE);
  ws_init();
}

