// The widescreen keys of game.toml against what they do in the running
// program: the demo runs headless with a game.toml beside the program, a
// mod's choice of a 16:9 display aspect made at its first frame (widescreen
// is mod-owned), and the child notes what the widescreen engine does with
// the keys at a later frame: the cull margin and the bias the widened
// culling uses, the precise NCLIP, the UI squash and anchor, the HUD packet
// range, the native-wide backdrop and edge scale, the sprite-tag entries,
// the backdrop detection and the 2D layer refill.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include "app/frame/runtime_settings.h"
#include "gl/gl_wide.h"
#include "app_child.h"
#include "bus/bus.h"
#include "gpu/renderer.h"
#include "gpu/ws_adjust.h"
#include "gte/widescreen.h"

namespace {

using namespace tw_app_child;

// A synthetic 2D layer set in guest RAM, well below the demo's stack: one
// layer record (scroll 0, 0; columns 0 to 255; no linked layer), a map four
// blocks wide with every block 0, and tile 0 holding kTile everywhere. The
// block map and tile data pointers live in the scratchpad words the engine
// reads them from.
constexpr uint32_t kLayer = 0x801C0000u, kMapSize = 0x801C0100u, kStride = 0x801C0104u;
constexpr uint32_t kBlockMap = 0x801C0200u, kTiles = 0x801C1000u, kRing = 0x801C4000u;
constexpr uint32_t kTile = 0xABCDu;

void put_layer_pointers() {
  psx_bus_write32(0x1F800004u, kBlockMap);
  psx_bus_write32(0x1F800008u, kTiles);
}

void put_layer_set() {
  for (uint32_t a = kLayer; a < kLayer + 212; a += 2) psx_bus_host_write16(a, 0);
  psx_bus_host_write16(kLayer + 78, 0x00FF);  // blocks 0 (byte 77) to 255 (byte 78)
  psx_bus_host_write16(kLayer + 82, 0x0080);  // no linked layer
  // A second layer 128 bytes on, the same but for its first block; 84
  // bytes on (the usual record size) a record whose first block (255) is
  // past every column, so that only a stride of 128 sees a second layer.
  psx_bus_host_write16(kLayer + 160, 0xFF00);
  psx_bus_host_write16(kLayer + 206, 0x00FF);
  psx_bus_host_write16(kLayer + 210, 0x0080);
  psx_bus_host_write16(kMapSize, 4);
  psx_bus_host_write16(kStride, 0);
  for (uint32_t a = kBlockMap; a < kBlockMap + 64; a += 2) psx_bus_host_write16(a, 0);
  for (uint32_t a = kTiles; a < kTiles + 512; a += 2) psx_bus_host_write16(a, kTile);
  put_layer_pointers();
}

// Ring words (of the first 32 rows of 32 columns) that hold the tile.
int ring_words_with_tile() {
  int n = 0;
  for (uint32_t a = kRing; a < kRing + 32 * 32 * 2; a += 2) n += (psx_bus_read16(a) & 0xFFFF) == kTile;
  return n;
}

// Which of those words hold it, as a hash.
uint64_t ring_tile_layout() {
  uint64_t h = 1469598103934665603ull;
  for (uint32_t a = kRing; a < kRing + 32 * 32 * 2; a += 2)
    h = (h ^ ((psx_bus_read16(a) & 0xFFFF) == kTile)) * 1099511628211ull;
  return (h >> 2) | 1;
}

std::string ws_notes() {
  WsDiagnostics d{};
  ws_get_diagnostics(&d);
  std::string n;
  n += note("mode", d.mode);
  n += note("guard", d.cull_margin - ws_nw_extra_width());
  n += note("activation_guard", d.bias - d.cull_margin);
  n += note("precise_nclip", ws_precise_nclip_active());
  n += note("auto_ui_squash", d.auto_ui_squash);
  n += note("auto_ui_anchor", d.auto_ui_anchor);
  n += note("hud_packet", ws_in_hud_packet_range(0x800F0010u));
  n += note("nw_backdrop", ws_nw_backdrop());
  n += note("edge_scale", ws_textured_edge_scale());
  n += note("backdrop_detection", ws_backdrop_active());
  // The last primitive's class as the frame opens, before any shaded one.
  n += note("class_before_shaded", ws_classify_primitive());
  // The frame a sprite-tag function was last entered, against this one.
  n += note("sprite_tag_entries", static_cast<uint32_t>(d.frame) - static_cast<uint32_t>(d.last_sprite_tag_frame) < 3);
  int32_t bad = 0;
  n += note("bg2d_checked", ws_bg2d_validate(&bad));
  n += note("bg2d_ring_tiles", ring_words_with_tile() > 0);
  n += note("bg2d_ring_layout", ring_tile_layout());
  return n;
}

// 16:9 from the first frame, as a mod selects it; the notes at frame 40.
void widescreen_step(uint64_t f, std::string& n) {
  if (f == 1) {
    app_mod_set_fixed_aspect(16, 9);
    app_apply_display_aspect();
    put_layer_set();
  }
  if (f > 1) put_layer_pointers();  // in case the demo's scratchpad use covers them
  if (f == 40) n += ws_notes();
}

// The address of a function of the demo, from its link map (0 when absent).
uint32_t demo_function(const std::string& name) {
  std::string map_path = TW_DEMO_CUE;
  map_path.replace(map_path.size() - 4, 4, ".map");
  std::istringstream map(read_file(map_path));
  std::string line;
  while (std::getline(map, line))
    if (line == " .text." + name && std::getline(map, line)) return static_cast<uint32_t>(std::stoul(line, nullptr, 16));
  return 0;
}

std::string hex8(uint32_t v) {
  char b[12];
  std::snprintf(b, sizeof b, "%08X", v);
  return b;
}

// Every launch widens a 2D picture (PSX_WS_FORCE_2D): no frame is held at
// 4:3 for want of 3D geometry past the edges.
Launch ws_launch(const char* name, const std::string& keys, std::vector<std::string> want) {
  Launch l{name, {{"PSX_WS_FORCE_2D", "1"}}, Mode::kHeadless, 42, std::move(want)};
  l.game_toml = kGameToml + keys;
  l.files_before = {{"exe/seeds.txt", ""}};
  l.step = widescreen_step;
  return l;
}

}  // namespace

TEST(WsKeysEffect, EachKeyActsInTheWidenedDemo) {
  const uint32_t draw_text = demo_function("draw_text");  // called with the ordering table in a0
  ASSERT_NE(draw_text, 0u);
  std::vector<Launch> launches;
  launches.push_back(ws_launch("no widescreen key (reference)", "",
                               {"mode=2\n", "guard=0\n", "activation_guard=0\n", "precise_nclip=0\n",
                                "auto_ui_squash=0\n", "auto_ui_anchor=0\n", "hud_packet=0\n", "nw_backdrop=0\n",
                                "edge_scale=0\n", "backdrop_detection=0\n", "sprite_tag_entries=0\n",
                                "bg2d_checked=0\n", "bg2d_ring_tiles=0\n", "class_before_shaded=0\n"}));
  launches.push_back(ws_launch(
      "[widescreen] precise_nclip auto_ui_squash auto_ui_anchor nw_backdrop nw_left_hud_packet_lo/hi "
      "nw_textured_edge_scale sprite_tag_funcs, [widescreen.cull] guard_pixels activation_guard_pixels "
      "auto_backdrop",
      "[widescreen]\nprecise_nclip = true\nauto_ui_squash = true\nauto_ui_anchor = \"in_place\"\n"
      "nw_backdrop = true\nnw_left_hud_packet_lo = \"800F0000\"\nnw_left_hud_packet_hi = \"800F0100\"\n"
      "nw_textured_edges = true\nnw_textured_edge_scale = 150\nsprite_anchor_addr = \"800F0200\"\n"
      "sprite_tag_funcs = [\"" + hex8(draw_text) + "\"]\n"
      "[widescreen.cull]\nguard_pixels = 8\nactivation_guard_pixels = 5\nauto_backdrop = true\n",
      {"mode=2\n", "guard=8\n", "activation_guard=5\n", "precise_nclip=1\n", "auto_ui_squash=1\n",
       "auto_ui_anchor=1\n", "hud_packet=1\n", "nw_backdrop=1\n", "edge_scale=150\n", "backdrop_detection=1\n",
       "sprite_tag_entries=1\n"}));
  launches.push_back(ws_launch("[widescreen] nw_phase_backdrop, [widescreen.bg2d] layout keys and init_func",
                               "[widescreen]\nnw_phase_backdrop = true\n[widescreen.bg2d]\nlayer_base = \"801C0000\"\nring_base = \"801C4000\"\n"
                               "map_size_addr = \"801C0100\"\nlayer_stride_addr = \"801C0104\"\nring_cols = 32\n"
                               "layer_count = 1\nlayer_struct_stride = 84\ninit_func = \"80010000\"\n",
                               {"mode=2\n", "class_before_shaded=1\n", "bg2d_checked=357\n", "bg2d_ring_tiles=1\n"}));
  check_all(launches, "tw-wskeys-");
}


namespace {
// The number a "key=N" note of the run gave (-1 when missing).
long long noted(const Outcome& o, const std::string& key) {
  const size_t at = o.notes.find(key + "=");
  return at == std::string::npos ? -1 : std::atoll(o.notes.c_str() + at + key.size() + 1);
}
}  // namespace

// With the OpenGL renderer the textured polygons of the widened picture
// are drawn into the side surfaces as textured edges: the surfaces take
// more draws than without the key.
TEST(WsKeysEffect, TexturedEdgesDrawIntoTheOpenGlSideSurfaces) {
  const auto step = [](uint64_t f, std::string& n) {
    if (f == 1) {
      app_mod_set_fixed_aspect(16, 9);
      app_apply_display_aspect();
    }
    if (f == 40) {
      n += note("side_surface_selected", glr::gl_wide_selected());
      n += note("surface_changes", glr::gl_wide_surface_changes());
      // The widened picture of the buffer at VRAM X 0, as a hash.
      std::vector<uint32_t> px(4194304);
      uint32_t w = 0, h = 0;
      const int32_t got = renderer_wide_dump_full(px.data(), static_cast<int32_t>(px.size()), &w, &h, 0);
      uint64_t hash = 1469598103934665603ull;
      for (int32_t i = 0; i < got; ++i) hash = (hash ^ px[static_cast<size_t>(i)]) * 1099511628211ull;
      n += note("wide_picture_hash", got > 0 ? (hash >> 2) | 1 : 0);
    }
  };
  const std::pair<const char*, std::string> cases[] = {
      {"OpenGL (reference)", ""},
      {"nw_textured_edges", "[widescreen]\nnw_textured_edges = true\n"},
      {"nw_textured_edges nw_textured_edge_scale", "[widescreen]\nnw_textured_edges = true\nnw_textured_edge_scale = 150\n"}};
  std::vector<Launch> launches;
  for (const auto& [name, keys] : cases) {
    Launch l = ws_launch(name, keys, {"side_surface_selected=1\n"});
    l.mode = Mode::kWindowGl;
    l.step = step;
    launches.push_back(l);
  }
  std::deque<tw_test::TempDir> dirs;
  std::vector<pid_t> pids;
  for (const Launch& l : launches) {
    dirs.emplace_back("tw-wskeys-");
    pids.push_back(start_child(l, dirs.back().path()));
  }
  std::vector<Outcome> o;
  for (size_t i = 0; i < launches.size(); ++i) o.push_back(finish_child(pids[i], dirs[i].path()));
  if (o[0].out.find("tarnwheel: OpenGL context created") == std::string::npos)
    GTEST_SKIP() << "no OpenGL 3.3 context on this machine";
  for (size_t i = 0; i < launches.size(); ++i) verdict(launches[i], dirs[i].path(), o[i]);
  EXPECT_GT(noted(o[0], "surface_changes"), 0) << o[0].notes;
  EXPECT_GT(noted(o[1], "surface_changes"), noted(o[0], "surface_changes")) << o[0].notes << o[1].notes;
  // The edge scale stretches the textured edges outside the centre band
  // only: the same draws, another picture.
  EXPECT_EQ(noted(o[2], "surface_changes"), noted(o[1], "surface_changes")) << o[1].notes << o[2].notes;
  EXPECT_GT(noted(o[1], "wide_picture_hash"), 0) << o[1].notes;
  EXPECT_NE(noted(o[2], "wide_picture_hash"), noted(o[1], "wide_picture_hash")) << o[1].notes << o[2].notes;
}

namespace {
// The least X of the primitives the GPU hands the software renderer in a
// frame: shaded triangles (the demo's backdrop quad) and sprites (its
// text), seen through a copy of the renderer's table whose two operations
// note their coordinates before drawing.
RendererOps g_watching{};
std::atomic<int32_t> g_least_shaded_x{INT32_MAX}, g_least_sprite_x{INT32_MAX};

void least(std::atomic<int32_t>& at, int32_t x) {
  for (int32_t seen = at.load(); x < seen && !at.compare_exchange_weak(seen, x);) {
  }
}

void watching_shaded(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1, int32_t x2, int32_t y2,
                     uint16_t c2) {
  least(g_least_shaded_x, std::min({x0, x1, x2}));
  renderer_software_ops()->draw_triangle_shaded(x0, y0, c0, x1, y1, c1, x2, y2, c2);
}

void watching_sprite(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v, uint16_t cx, uint16_t cy,
                     uint16_t tp) {
  least(g_least_sprite_x, x);
  renderer_software_ops()->draw_sprite(x, y, w, h, u, v, cx, cy, tp);
}

void watching_scaled_sprite(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0, int32_t v0, int32_t u1, int32_t v1,
                            uint16_t cx, uint16_t cy, uint16_t tp) {
  least(g_least_sprite_x, x);
  renderer_software_ops()->draw_sprite_scaled(x, y, w, h, u0, v0, u1, v1, cx, cy, tp);
}

void watch_primitives(uint64_t f, std::string& n) {
  if (f == 1) {
    app_mod_set_fixed_aspect(16, 9);
    app_apply_display_aspect();
    g_watching = *renderer_software_ops();
    g_watching.draw_triangle_shaded = watching_shaded;
    g_watching.draw_sprite = watching_sprite;
    g_watching.draw_sprite_scaled = watching_scaled_sprite;
  }
  if (renderer_active_type() == RENDERER_SOFTWARE) renderer_use_table(&g_watching, RENDERER_SOFTWARE);
  if (f == 38) {
    g_least_shaded_x = INT32_MAX;
    g_least_sprite_x = INT32_MAX;
  }
  if (f == 40) {
    WsDiagnostics d{};
    ws_get_diagnostics(&d);
    n += note("mode", d.mode);
    PsxGpuAdjustCounters c{};
    psx_gpu_ws_adjust_counters(&c);
    n += note("ui_group_squashes", c.ui_group_squashes > 0);
    n += note("extra", ws_nw_extra_width());
    n += note("least_shaded_x", g_least_shaded_x.load());
    n += note("least_sprite_x", g_least_sprite_x.load());
  }
}
}  // namespace

// The native-wide adjustments of the widened demo move the primitives they
// act on: nw_backdrop stretches the full-screen shaded backdrop over the
// added width (its left edge moves out by the extra width), and a HUD packet
// range that holds the demo's display list shifts its text in the left
// third out to the left edge by the same width.
TEST(WsKeysEffect, NativeWideAdjustmentsMoveThePrimitives) {
  std::vector<Launch> launches;
  const std::pair<const char*, std::string> cases[] = {
      {"native-wide (reference)", ""},
      {"[widescreen] nw_backdrop", "[widescreen]\nnw_backdrop = true\n"},
      {"[widescreen] nw_left_hud_packet_lo/hi",
       "[widescreen]\nnw_left_hud_packet_lo = \"80000000\"\nnw_left_hud_packet_hi = \"80200000\"\n"}};
  for (const auto& [name, keys] : cases) {
    Launch l = ws_launch(name, keys, {"least_shaded_x="});
    l.step = watch_primitives;
    launches.push_back(l);
  }
  std::deque<tw_test::TempDir> dirs;
  std::vector<pid_t> pids;
  for (const Launch& l : launches) {
    dirs.emplace_back("tw-wskeys-");
    pids.push_back(start_child(l, dirs.back().path()));
  }
  std::vector<Outcome> o;
  for (size_t i = 0; i < launches.size(); ++i) {
    o.push_back(finish_child(pids[i], dirs[i].path()));
    verdict(launches[i], dirs[i].path(), o.back());
  }
  const long long extra = noted(o[0], "extra");
  ASSERT_GT(extra, 0) << o[0].notes;
  // The reference draws the backdrop from the left edge of the 4:3 picture
  // and the title inside the left third.
  EXPECT_EQ(noted(o[1], "least_shaded_x"), noted(o[0], "least_shaded_x") - extra) << o[0].notes << o[1].notes;
  EXPECT_EQ(noted(o[1], "least_sprite_x"), noted(o[0], "least_sprite_x")) << o[0].notes << o[1].notes;
  EXPECT_EQ(noted(o[2], "least_sprite_x"), noted(o[0], "least_sprite_x") - extra) << o[0].notes << o[2].notes;
  EXPECT_EQ(noted(o[2], "least_shaded_x"), noted(o[0], "least_shaded_x")) << o[0].notes << o[2].notes;
}

// In the projection mode (no native-wide picture) the squash of the UI
// groups of the display list moves the demo's text: auto_ui_squash squashes
// the groups about the edge or the middle of the screen nearest to them, and
// auto_ui_anchor "in_place" about each group's own centre.
TEST(WsKeysEffect, UiSquashMovesTheTextOfTheProjectedDemo) {
  const std::string projection = "[widescreen]\nnative_wide = false\nws_list = true\n";
  const std::pair<const char*, std::string> cases[] = {
      {"projection (reference)", projection},
      {"[widescreen] auto_ui_squash", projection + "auto_ui_squash = true\n"},
      {"[widescreen] auto_ui_squash auto_ui_anchor", projection + "auto_ui_squash = true\nauto_ui_anchor = \"in_place\"\n"}};
  std::vector<Launch> launches;
  for (const auto& [name, keys] : cases) {
    Launch l = ws_launch(name, keys, {"mode=1\n"});
    l.step = watch_primitives;
    launches.push_back(l);
  }
  std::deque<tw_test::TempDir> dirs;
  std::vector<pid_t> pids;
  for (const Launch& l : launches) {
    dirs.emplace_back("tw-wskeys-");
    pids.push_back(start_child(l, dirs.back().path()));
  }
  std::vector<Outcome> o;
  for (size_t i = 0; i < launches.size(); ++i) {
    o.push_back(finish_child(pids[i], dirs[i].path()));
    verdict(launches[i], dirs[i].path(), o.back());
  }
  // The demo's lowest line of text starts 8 pixels in from the left edge.
  EXPECT_EQ(noted(o[0], "least_sprite_x"), 8) << o[0].notes;
  EXPECT_EQ(noted(o[0], "ui_group_squashes"), 0) << o[0].notes;
  // Squashed by 3/4 about the left edge (16:9 on a 4:3 picture).
  EXPECT_EQ(noted(o[1], "least_sprite_x"), 6) << o[1].notes;
  EXPECT_EQ(noted(o[1], "ui_group_squashes"), 1) << o[1].notes;
  // About the line's own centre: its left end moves in.
  EXPECT_GT(noted(o[2], "least_sprite_x"), 8) << o[2].notes;
  EXPECT_EQ(noted(o[2], "ui_group_squashes"), 1) << o[2].notes;
}

// The 2D layer refill over two layer records: ring_cols sets the row length
// of the ring the columns are written into (another placement of the same
// tiles), and layer_struct_stride where the second layer's record lies (at
// 128 bytes a second layer is checked; at 84 the record there has no
// columns).
TEST(WsKeysEffect, LayerRingWidthAndRecordStride) {
  const auto layout = [](int ring_cols, int stride) {
    return "[widescreen.bg2d]\nlayer_base = \"801C0000\"\nring_base = \"801C4000\"\nmap_size_addr = \"801C0100\"\n"
           "layer_stride_addr = \"801C0104\"\nring_cols = " + std::to_string(ring_cols) +
           "\nlayer_count = 2\nlayer_struct_stride = " + std::to_string(stride) + "\ninit_func = \"80010000\"\n";
  };
  const std::vector<Launch> launches = {ws_launch("ring_cols 32, layer_struct_stride 84", layout(32, 84), {"bg2d_checked=357\n"}),
                                        ws_launch("ring_cols 64", layout(64, 84), {"bg2d_checked=357\n"}),
                                        ws_launch("layer_struct_stride 128", layout(32, 128), {"bg2d_checked=714\n"})};
  std::deque<tw_test::TempDir> dirs;
  std::vector<pid_t> pids;
  for (const Launch& l : launches) {
    dirs.emplace_back("tw-wskeys-");
    pids.push_back(start_child(l, dirs.back().path()));
  }
  std::vector<Outcome> o;
  for (size_t i = 0; i < launches.size(); ++i) {
    o.push_back(finish_child(pids[i], dirs[i].path()));
    verdict(launches[i], dirs[i].path(), o.back());
  }
  EXPECT_GT(noted(o[0], "bg2d_ring_layout"), 0) << o[0].notes;
  EXPECT_NE(noted(o[1], "bg2d_ring_layout"), noted(o[0], "bg2d_ring_layout")) << o[0].notes << o[1].notes;
}
