// The widescreen keys of game.toml against what they do in the running
// program: the demo runs headless with a game.toml beside the program, a
// mod's choice of a 16:9 display aspect made at its first frame (widescreen
// is mod-owned), and the child notes what the widescreen engine does with
// the keys at a later frame: the cull margin and the bias the widened
// culling uses, the precise NCLIP, the UI squash and anchor, the HUD packet
// range, the native-wide backdrop and edge scale, the sprite-tag entries,
// the backdrop detection and the 2D layer refill.
#include <gtest/gtest.h>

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
  for (uint32_t a = kLayer; a < kLayer + 84; a += 2) psx_bus_host_write16(a, 0);
  psx_bus_host_write16(kLayer + 78, 0x00FF);  // blocks 0 (byte 77) to 255 (byte 78)
  psx_bus_host_write16(kLayer + 82, 0x0080);  // no linked layer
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
    }
  };
  std::vector<Launch> launches;
  for (const std::string keys : {"", "[widescreen]\nnw_textured_edges = true\nnw_textured_edge_scale = 150\n"}) {
    Launch l = ws_launch(keys.empty() ? "OpenGL (reference)" : "nw_textured_edges", keys, {"side_surface_selected=1\n"});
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
}
