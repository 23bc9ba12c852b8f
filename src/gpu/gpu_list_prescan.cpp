// Display-list prescan. When a GPU linked-list DMA starts in projection mode
// (the 3D picture squashed horizontally), the list is walked ahead to find
// the HUD's primitives: small axis-aligned boxes drawn in the front-most
// ordering-table slot, grouped into panels, each with an anchor about which
// the squash brings it back to 4:3 proportions. Two DMA-walker observers
// drop the result as soon as the executed list differs from the walked one.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <vector>

#include "bus/bus.h"
#include "bus/mod_arena.h"
#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "gpu/ui_prescan.h"
#include "gte/widescreen.h"
#include "gte/ws_internal.h"

namespace {

// One walked node: `count` is the top eight bits of `header`, and `hash` covers the payload as
// memory held it during the walk. The observers compare these with what the DMA later executes.
struct Packet {
  uint32_t key, header, count;
  uint64_t hash;
};

constexpr uint32_t kMaxPackets = 8192, kMaxItems = 2048, kMaxNodes = 0x40001;

// Holds one result at a time. An empty `items` means nothing is to be squashed; both observers and
// the lookup return early on it.
struct Prescan {
  std::vector<Packet> packets;      // in list order
  std::vector<uint16_t> index;      // packet numbers sorted by key
  std::vector<WsUiItem> items;
  WsUiPrescanStats st{};
  WsUiRankDrop drops[8];
  uint32_t drop_count = 0;
} g;

void log_rank_drop(const WsUiItem& it) {
  ++g.st.rank;
  if (g.drop_count < 8) g.drops[g.drop_count++] = WsUiRankDrop{it.opcode, it.rank, it.x, it.w, it.y, it.h};
}

// FNV-1a over the four bytes, lowest first, so the result does not depend on the host's byte
// order.
uint64_t fnv_mix(uint64_t h, uint32_t w) {
  for (int b = 0; b < 4; ++b) h = (h ^ ((w >> (8 * b)) & 0xFF)) * 0x100000001B3ull;
  return h;
}

uint64_t memory_hash(uint32_t addr, uint32_t n) {
  uint64_t h = 0x14650FB0739D0383ull;
  for (uint32_t i = 0; i < n; ++i) h = fnv_mix(h, psx_bus_read32(addr + 4 * i));
  return (h ^ n) * 0x100000001B3ull;
}

// Leaves the rejection and stale counters alone, so the reason for a drop can still be read.
// Pointers into `items` must not be used after this.
void clear_result() {
  g.packets.clear();
  g.index.clear();
  g.items.clear();
  ++g.st.generation;
  g.st.items = g.st.packets = 0;
  g.st.front_rank = -1;
  g.st.dense = 0;
}

// Reason 1 is a GP0 command that differs from its item, 2 a node that was not walked, 3 a changed
// header, 4 a changed word count, 5 a changed payload. One mismatch discards the whole result,
// since ranks and panels depend on the whole list.
void drop(int reason, uint32_t addr) {
  ++g.st.stale_why[reason - 1];
  g.st.stale_addr = addr;
  ++g.st.stale;
  clear_result();
}

const Packet* find_packet(uint32_t key) {
  auto it = std::lower_bound(g.index.begin(), g.index.end(), key,
                             [](uint16_t i, uint32_t k) { return g.packets[i].key < k; });
  return it != g.index.end() && g.packets[*it].key == key ? &g.packets[*it] : nullptr;
}

int32_t display_height() {
  PsxDisplayInfo d;
  ws_get_display_info(&d);
  return static_cast<int32_t>(d.area_height);
}

bool overlap_x(const WsUiItem& a, const WsUiItem& b) { return a.x < b.x + b.w && b.x < a.x + a.w; }
int32_t gap_y(const WsUiItem& a, const WsUiItem& b) {
  return std::max({0, b.y - (a.y + a.h), a.y - (b.y + b.h)});
}
int32_t gap_x(const WsUiItem& a, const WsUiItem& b) {
  return std::max({0, b.x - (a.x + a.w), a.x - (b.x + b.w)});
}

// Box of the command at words[0..n): 1 with the box, 0 when it makes no item.
bool classify(const uint32_t* w, uint32_t n, int32_t* x, int32_t* y, int32_t* bw, int32_t* bh,
              bool* not_axis) {
  const uint32_t op = w[0] >> 24;
  *not_axis = false;
  if (op >= 0x20 && op < 0x40) {
    // Each vertex takes one word, plus one for a colour (bit 4) and one for texture coordinates
    // (bit 2). Opcode 0x2C gives four vertices and a stride of 2, so they sit in words 1, 3, 5 and
    // 7.
    const int nv = (op & 0x08) ? 4 : 3, stride = 1 + ((op >> 4) & 1) + ((op >> 2) & 1);
    int32_t xs[4], ys[4];
    for (int i = 0; i < nv; ++i) {
      const uint32_t v = static_cast<uint32_t>(1 + i * stride) < n ? w[1 + i * stride] : 0;
      xs[i] = gpu_sx11(v);
      ys[i] = gpu_sx11(v >> 16);
    }
    const int32_t x0 = *std::min_element(xs, xs + nv), x1 = *std::max_element(xs, xs + nv);
    const int32_t y0 = *std::min_element(ys, ys + nv), y1 = *std::max_element(ys, ys + nv);
    if (nv == 3) {
      *not_axis = true;
    } else {
      // Corners are numbered 0 to 3 (+1 on the right edge, +2 on the bottom edge) and each one hit
      // sets its bit, so 15 means all four, in whatever order. A vertex off the corners stores
      // -16, whose high bits survive later ORs and keep the value from reaching 15.
      int corners = 0;
      for (int i = 0; i < 4; ++i) {
        if ((xs[i] != x0 && xs[i] != x1) || (ys[i] != y0 && ys[i] != y1)) corners = -16;
        else corners |= 1 << ((xs[i] == x1) | (ys[i] == y1) << 1);
      }
      if (corners != 15) {
        *not_axis = true;
        ++g.st.not_axis;
      }
    }
    *x = x0;
    *y = y0;
    *bw = x1 - x0;
    *bh = y1 - y0;
  } else if (op >= 0x60 && op < 0x80) {
    // Size code: 0 reads the size from the command's last word, 1 to 3 stand for squares of 1, 8
    // and 16 pixels.
    const uint32_t sc = (op >> 3) & 3;
    *x = gpu_sx11(w[1]);
    *y = gpu_sx11(w[1] >> 16);
    if (sc == 0) {
      const uint32_t s = (op & 4) ? (n > 3 ? w[3] : 0) : (n > 2 ? w[2] : 0);
      *bw = static_cast<int32_t>(std::min<uint32_t>(s & 0xFFFF, 1023));
      *bh = static_cast<int32_t>(std::min<uint32_t>(s >> 16, 511));
    } else {
      *bw = *bh = sc == 1 ? 1 : (sc == 2 ? 8 : 16);
    }
  } else {
    ++g.st.opcode;
    return false;
  }
  if (*bw <= 0 || *bh <= 0) {
    ++g.st.degenerate;
    return false;
  }
  return true;
}

// Equal keys let group_items join items across a horizontal gap. For textured items the key mixes
// in the palette, and it includes a vertical band so that separate text rows tend to stay apart.
uint32_t family_key(const uint32_t* w, uint32_t n, int32_t y, int32_t h) {
  const uint32_t op = w[0] >> 24;
  const bool poly = op < 0x60, textured = op & 4;
  uint32_t k = 0;
  if (!poly || textured) {
    k = (n > 2 ? (w[2] >> 16) : 0) * 0x9E3779B1u;
    if (poly && textured && n > 4) k ^= (w[4] >> 5) & 0xFF800;
  }
  const int32_t c = y + h / 2;
  // The multiply and shift divide by 3; clearing the low three bits leaves 8 times the 24-line
  // band number. A centre at 95 gives 31, then 24; one at 96 gives 32 and stays 32.
  if (c >= 0) k ^= static_cast<uint32_t>((static_cast<int64_t>(c) * 43691) >> 17) & 0xF8;
  k ^= poly ? 1 : 2;
  return k ? k : 1;
}

// The netplay local viewport splits a projection-mode display and its state
// word says the split game screen is up.
bool netplay_split() { return g_ws.lv_on && g_ws.mode != 2 && ws_local_viewport_state_matches(); }

uint32_t find_root(std::vector<uint32_t>& p, uint32_t i) {
  while (p[i] != i) i = p[i] = p[p[i]];
  return i;
}

// Joins items into panels with union-find, then gives each item its panel's anchor. It must run
// after filter_by_rank, because `root` and the adjacency rule use positions in the filtered list.
void group_items() {
  const int32_t width = std::max(ws_effective_display_width(), 1), origin = ws_local_viewport_x();
  const int32_t half_h = display_height() ? display_height() / 2 : 120;
  const size_t n = g.items.size();
  std::vector<uint32_t> parent(n);
  std::iota(parent.begin(), parent.end(), 0u);
  // In a dense list each item stays its own root, and all share the display centre as horizontal
  // anchor.
  if (!g.st.dense) {
    for (size_t i = 0; i < n; ++i)
      for (size_t j = i + 1; j < n; ++j) {
        const WsUiItem &a = g.items[i], &b = g.items[j];
        // Items join when their columns overlap within 4 lines, when they share a family within 24
        // pixels, or when they are consecutive and close both ways. Joins chain: 8-pixel digits of
        // one family at x 10, 30 and 50 form one panel from 10 to 58.
        const bool join = (overlap_x(a, b) && gap_y(a, b) <= 4) ||
                          (a.family == b.family && gap_x(a, b) <= 24) ||
                          (j == i + 1 && gap_x(a, b) <= 24 && gap_y(a, b) <= 4);
        if (join) parent[find_root(parent, static_cast<uint32_t>(j))] = find_root(parent, static_cast<uint32_t>(i));
      }
  }
  std::vector<int32_t> lo(n, 0x7FFFFFFF), hi(n, -0x7FFFFFFF), top(n, 0x7FFFFFFF), bot(n, -0x7FFFFFFF);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t r = find_root(parent, static_cast<uint32_t>(i));
    const WsUiItem& it = g.items[i];
    lo[r] = std::min(lo[r], it.x);
    hi[r] = std::max(hi[r], it.x + it.w);
    top[r] = std::min(top[r], it.y);
    bot[r] = std::max(bot[r], it.y + it.h);
  }
  for (size_t i = 0; i < n; ++i) {
    WsUiItem& it = g.items[i];
    const uint32_t r = find_root(parent, static_cast<uint32_t>(i));
    it.root = r;
    if (g.st.dense) {
      it.anchor = origin + width / 2;
    } else if (ws_auto_ui_anchor()) {
      it.anchor = origin + lo[r] + (hi[r] - lo[r]) / 2;
    } else {
      // Splits the display into thirds. At width 320, a panel from 10 to 74 has c = 42, and 252 <
      // 640 picks the left edge; c = 300 gives 1800 > 1280 and the right edge; between them the
      // centre is used.
      const int64_t c = lo[r] + (hi[r] - lo[r]) / 2;
      it.anchor = origin + (6 * c < 2 * width ? 0 : (6 * c > 4 * width ? width : width / 2));
    }
    // A panel centred in the upper half is anchored at its top edge, others at their bottom edge.
    it.anchor_y = (top[r] + (bot[r] - top[r]) / 2) < half_h ? top[r] : bot[r];
  }
  // Split screen (projection mode): a small group drawn across the centre
  // of the display with full-width draw areas is shared by both players'
  // halves, so it is drawn once per half about each half's centre.
  if (!netplay_split()) return;
  const int32_t height = display_height() ? display_height() : 240;
  std::vector<char> all_full(n, 1);
  for (size_t i = 0; i < n; ++i)
    if (!g.items[i].full_width_area) all_full[g.items[i].root] = 0;
  for (size_t i = 0; i < n; ++i) {
    WsUiItem& it = g.items[i];
    const uint32_t r = it.root;
    // The panel must extend past the centre on both sides; at 320 by 240 the next test then admits
    // at most 160 by 60.
    if (!all_full[r] || lo[r] >= width / 2 || hi[r] <= width / 2) continue;
    if ((hi[r] - lo[r]) * 2 > width || (bot[r] - top[r]) * 4 > height) continue;
    it.duplicate = 1;
    it.anchor = origin + width / 2;
  }
}

// Accepts the axis-aligned boxes of the front slot, then panels behind them, then skewed front
// parts. Without an axis-aligned box in the front slot there is no seed, and all items are
// dropped.
void filter_by_rank() {
  if (g.st.front_rank < 0) {
    for (const WsUiItem& it : g.items) log_rank_drop(it);
    g.items.clear();
    return;
  }
  const uint16_t front = static_cast<uint16_t>(g.st.front_rank);
  int32_t backing = -1;
  for (const WsUiItem& it : g.items)
    if (!it.not_axis && it.rank < front) backing = std::max<int32_t>(backing, it.rank);
  std::vector<char> ok(g.items.size(), 0);
  for (size_t i = 0; i < g.items.size(); ++i)
    ok[i] = g.items[i].rank == front && !g.items[i].not_axis;
  const int32_t width = std::max(ws_effective_display_width(), 1);
  const int32_t height = display_height() ? display_height() : 240;
  // Repeats because a newly accepted panel can bring in another one. A further pass needs a new
  // acceptance, so the loop ends.
  for (bool more = true; more && backing >= 0;) {
    more = false;
    for (size_t i = 0; i < g.items.size(); ++i) {
      const WsUiItem& b = g.items[i];
      if (ok[i] || b.not_axis || b.rank != backing) continue;
      const uint8_t op = b.opcode;
      // Untextured quads and variable-size rectangles may back an accepted box by enclosing it.
      // Other boxes must be small, at most 80 by 60 on a 320 by 240 display, and within 4 lines of
      // it.
      const bool plain = (op >= 0x28 && op <= 0x2B) || (op >= 0x38 && op <= 0x3B) || (op >= 0x60 && op <= 0x63);
      for (size_t j = 0; j < g.items.size(); ++j) {
        if (!ok[j] || j == i) continue;
        const WsUiItem& a = g.items[j];
        const bool small = b.w * 4 <= width && b.h * 4 <= height;
        const bool near = overlap_x(a, b) && gap_y(a, b) < 5;
        const bool encloses = b.x <= a.x && b.y <= a.y && b.x + b.w >= a.x + a.w && b.y + b.h >= a.y + a.h;
        if ((small && near) || (plain && encloses)) {
          ok[i] = 1;
          more = true;
          ++g.st.backing_panels;
          break;
        }
      }
    }
  }
  // Skewed parts (triangles, slanted quads) of the front slot belong to the
  // HUD when the accepted boxes that overlap them enclose them together.
  const std::vector<char> axis_ok = ok;
  for (size_t i = 0; i < g.items.size(); ++i) {
    const WsUiItem& f = g.items[i];
    if (ok[i] || !f.not_axis || f.rank != front) continue;
    int32_t x0 = 0x7FFFFFFF, y0 = 0x7FFFFFFF, x1 = -0x7FFFFFFF, y1 = -0x7FFFFFFF;
    bool any = false;
    for (size_t j = 0; j < g.items.size(); ++j) {
      const WsUiItem& a = g.items[j];
      // Reads the snapshot, so one skewed part cannot admit the next. The enclosing box is a
      // union: boxes spanning x 0 to 40 and 30 to 80 can together hold a part from 20 to 70.
      if (!axis_ok[j] || !overlap_x(a, f) || !(a.y < f.y + f.h && f.y < a.y + a.h)) continue;
      any = true;
      x0 = std::min(x0, a.x);
      y0 = std::min(y0, a.y);
      x1 = std::max(x1, a.x + a.w);
      y1 = std::max(y1, a.y + a.h);
    }
    if (any && x0 <= f.x && y0 <= f.y && x1 >= f.x + f.w && y1 >= f.y + f.h) {
      ok[i] = 1;
      ++g.st.enclosed_parts;
    }
  }
  std::vector<WsUiItem> kept;
  for (size_t i = 0; i < g.items.size(); ++i) {
    if (ok[i]) kept.push_back(g.items[i]);
    else log_rank_drop(g.items[i]);
  }
  // Survivors keep list order but get new numbers, so their `root` is out of date until
  // group_items sets it.
  g.items.swap(kept);
}

// Orders two packet numbers by their records' key (unsigned, ascending), then
// by number, so equal keys keep list order.
bool psx_gpu_ui_item_order(uint16_t a, uint16_t b) {
  const uint32_t ka = g.packets[a].key, kb = g.packets[b].key;
  return ka != kb ? ka < kb : a < b;
}

}  // namespace

extern "C" {

uint64_t psx_gpu_packet_hash(const uint32_t* words, uint32_t count) {
  uint64_t h = 0x14650FB0739D0383ull;
  for (uint32_t i = 0; i < count; ++i) h = fnv_mix(h, words[i]);
  return (h ^ count) * 0x100000001B3ull;
}

// Returns the number of HUD items. The old result is cleared before the early return, so when the
// squash does not apply, the observers and the lookup find nothing.
int32_t psx_gpu_dma_list_prescan(uint32_t head) {
  const uint32_t gen = g.st.generation;
  g.packets.clear();
  g.index.clear();
  g.items.clear();
  g.st = WsUiPrescanStats{};
  g.drop_count = 0;
  g.st.generation = gen + 1;
  g.st.front_rank = -1;
  if (!psx_gpu_ws_list_flag() || !ws_auto_ui_squash() || g_ws.W == g_ws.B || ws_frame_is_vanilla()) return 0;
  const int32_t origin = ws_local_viewport_x();
  const int32_t u = std::max(ws_effective_display_width(), 1);
  const int32_t e = display_height() ? display_height() : 240;
  int32_t slot = -1, area_x1 = 0, area_x2 = 1023;
  uint32_t addr = head & 0x1FFFFC;
  bool ended = false;
  for (uint32_t nodes = 0; nodes < kMaxNodes; ++nodes) {
    const uint32_t header = psx_bus_read32(addr);
    const uint32_t count = header >> 24;
    // The cap leaves `ended` false, so a list of more than 8192 nodes yields no items instead of a
    // partial HUD.
    if (g.packets.size() >= kMaxPackets) {
      ++g.st.cap;
      break;
    }
    // Empty nodes and nodes whose commands are skipped below are recorded too, because the
    // observers take an unrecorded node for a changed list.
    g.packets.push_back(Packet{psx_mem_word_addr(addr), header, count, memory_hash(addr + 4, count)});
    // An empty node counts as an ordering-table entry. In the order empty, A, empty, empty, B,
    // packet A gets rank 0 and B rank 2. Payloads before the first empty node are not parsed.
    if (count == 0) ++slot;
    uint32_t words[16];
    for (uint32_t i = 0; slot >= 0 && i < count;) {
      const uint32_t w0 = psx_bus_read32(addr + 4 + 4 * i), op = w0 >> 24;
      const int len = psx_gpu_gp0_command_words(op);
      // Stops parsing this packet at a command of no known length, a line, or one that runs past
      // the payload; items already found in it stay.
      if (len <= 0 || (op >= 0x40 && op < 0x60) || i + static_cast<uint32_t>(len) > count) break;
      for (int k = 0; k < len && k < 16; ++k) words[k] = psx_bus_read32(addr + 4 + 4 * (i + k));
      if (op == 0xE3) area_x1 = static_cast<int32_t>(w0 & 0x3FF);
      if (op == 0xE4) area_x2 = static_cast<int32_t>(w0 & 0x3FF);
      if (w0 >= 0x20000000 && op < 0xE0) {
        // Drawing commands that make no item raise the front slot too, so boxes in earlier slots
        // then count as behind it.
        g.st.front_rank = std::max(g.st.front_rank, slot);
        int32_t x, y, w, h;
        bool not_axis = false;
        if (op < 0x80 && classify(words, static_cast<uint32_t>(len), &x, &y, &w, &h, &not_axis)) {
          // On a 320 by 240 display at origin 0, this rejects a box reaching from x 5 or less to
          // 315 or more, or one over 160 wide and over 60 high: 200 by 70 is out, 200 by 40 stays.
          const bool too_big = (x <= origin + u / 64 && x + w >= origin + u - u / 64) ||
                               (w > u / 2 && h > e / 4);
          if (too_big) {
            ++g.st.too_big;
          } else if (g.items.size() >= kMaxItems) {
            ++g.st.cap;
          } else {
            WsUiItem it{};
            it.family = family_key(words, static_cast<uint32_t>(len), y, h);
            it.x = x - origin;
            it.w = w;
            it.y = y;
            it.h = h;
            it.root = static_cast<uint32_t>(g.items.size());
            it.src = psx_mem_word_addr(addr + 4 + 4 * i);
            it.rank = static_cast<uint16_t>(slot);
            it.y_copy = y;
            it.h_copy = h;
            it.opcode = static_cast<uint8_t>(op);
            // Both area edges are inclusive, hence the + 1: 0 to 319 is 320 wide.
            it.full_width_area = area_x2 - area_x1 + 1 >= u;
            it.not_axis = not_axis;
            it.word_count = static_cast<uint32_t>(len);
            it.hash = psx_gpu_packet_hash(words, static_cast<uint32_t>(len));
            g.items.push_back(it);
          }
        } else if (op >= 0x80) {
          ++g.st.opcode;
        }
      }
      i += static_cast<uint32_t>(len);
    }
    if ((header & 0xFFFFFF) == 0xFFFFFF) {
      ended = true;
      break;
    }
    addr = header & 0x1FFFFC;
  }
  if (!ended) {
    // A list without an end marker (a cycle): nothing is squashed.
    g.packets.clear();
    g.items.clear();
    g.st.front_rank = -1;
    return 0;
  }
  g.index.resize(g.packets.size());
  std::iota(g.index.begin(), g.index.end(), uint16_t{0});
  std::sort(g.index.begin(), g.index.end(), psx_gpu_ui_item_order);
  if (!g.items.empty()) {
    // Filtering comes first so that `dense` and the grouping see survivors: 40 boxes of which 10
    // survive are not dense.
    filter_by_rank();
    g.st.dense = g.items.size() >= 32 && !g_ws.gte_game_mode && !netplay_split();
    group_items();
  }
  g.st.items = static_cast<uint32_t>(g.items.size());
  g.st.packets = static_cast<uint32_t>(g.packets.size());
  return static_cast<int32_t>(g.items.size());
}

// The header holds the link and the word count, so a change to either gives reason 3. After a drop
// `items` is empty, so one changed list counts as one stale event.
void psx_gpu_dma_list_invalidate(uint32_t node_addr, uint32_t header) {
  if (g.items.empty()) return;
  const Packet* p = find_packet(psx_mem_word_addr(node_addr));
  if (!p) drop(2, node_addr);
  else if (p->header != header) drop(3, node_addr);
}

// Hashes the payload again from memory, which catches words rewritten between the prescan and the
// transfer.
void psx_gpu_dma_list_check_packet(uint32_t packet_addr, uint32_t word_count) {
  if (g.items.empty()) return;
  // The walker names the packet by its node header; the payload follows it.
  const Packet* p = find_packet(psx_mem_word_addr(packet_addr));
  if (!p) drop(2, packet_addr);
  else if (p->count != word_count) drop(4, packet_addr);
  else if (p->hash != memory_hash(packet_addr + 4, word_count)) drop(5, packet_addr);
}

// Finds the item by the source address of the current GP0 command, then confirms it by length and
// hash. An unknown address returns null and keeps the result; a known address with other words
// drops it. The returned pointer is good until the next prescan or drop.
const WsUiItem* psx_gpu_ws_ui_item_lookup(void) {
  const uint32_t a = g_gpu.s.gp0_cmd_source_addr;
  if (g.items.empty() || !ws_auto_ui_squash() || g_ws.W == g_ws.B || ws_frame_is_vanilla() ||
      a == 0xFFFFFFFF)
    return nullptr;
  const uint32_t key = psx_mem_word_addr(a);
  const int n = psx_gpu_gp0_command_words(g_gpu.s.gp0_cmd_buf[0] >> 24);
  for (const WsUiItem& it : g.items) {
    if (it.src != key) continue;
    if (n > 0 && it.word_count == static_cast<uint32_t>(n) &&
        it.hash == psx_gpu_packet_hash(g_gpu.s.gp0_cmd_buf, static_cast<uint32_t>(n)))
      return &it;
    drop(1, a);
    return nullptr;
  }
  return nullptr;
}

// The pointer leads into the vector, so it is good until the next prescan or drop, and must not be
// read when the count is 0.
const WsUiItem* psx_gpu_ws_ui_items(uint32_t* count) {
  if (count) *count = static_cast<uint32_t>(g.items.size());
  return g.items.data();
}

void psx_gpu_ws_ui_prescan_stats(WsUiPrescanStats* out) {
  if (out) *out = g.st;
}
const WsUiRankDrop* psx_gpu_ws_ui_rank_drops(uint32_t* count) {
  if (count) *count = g.drop_count;
  return g.drops;
}

// Writes JSON members without enclosing braces and returns the length without the terminator.
int32_t ws_ui_groups_json(char* buf, size_t len) {
  if (!buf || len == 0) return 0;
  size_t n = 0;
  auto put = [&](const char* fmt, auto... args) {
    if (n >= len) return;
    const int w = std::snprintf(buf + n, len - n, fmt, args...);
    // snprintf returns the length it wanted, so n is held at len - 1; after a cut, later calls add
    // nothing and the text stays terminated.
    if (w > 0) n = std::min(len - 1, n + static_cast<size_t>(w));
  };
  const WsUiPrescanStats& st = g.st;
  const int active = g_ws.W != g_ws.B && !ws_frame_is_vanilla();
  put("\"active\":%d,\"squash\":%d,\"dense\":%d,\"rank\":%d,\"disp_x\":%d,\"disp_w\":%d,\"join_gap\":%d,",
      active, ws_auto_ui_squash() ? 1 : 0, st.dense, st.front_rank, ws_local_viewport_x(),
      ws_effective_display_width(), 24);
  put("\"rejected\":{\"opcode\":%u,\"not_axis\":%u,\"degenerate\":%u,\"too_big\":%u,\"cap\":%u,"
      "\"rank\":%u,\"stale\":%u},",
      st.opcode, st.not_axis, st.degenerate, st.too_big, st.cap, st.rank, st.stale);
  put("\"stale_why\":[%u,%u,%u,%u,%u],\"stale_addr\":\"0x%08X\",\"backing_panels\":%u,"
      "\"enclosed_parts\":%u,\"n\":%u,",
      st.stale_why[0], st.stale_why[1], st.stale_why[2], st.stale_why[3], st.stale_why[4], st.stale_addr,
      st.backing_panels, st.enclosed_parts, static_cast<uint32_t>(g.items.size()));
  put("\"rank_dropped\":[");
  // Stops when fewer than 120 bytes remain, so a record is not cut in the middle; the item loop
  // does the same with 220.
  for (uint32_t i = 0; i < g.drop_count && len - n >= 120; ++i) {
    const WsUiRankDrop& d = g.drops[i];
    put("%s{\"op\":\"%02x\",\"rank\":%u,\"x\":%d,\"w\":%d,\"y\":%d,\"h\":%d}", i ? "," : "",
        static_cast<unsigned>(d.opcode), static_cast<unsigned>(d.rank), d.x, d.w, d.y, d.h);
  }
  put("],\"items\":[");
  for (size_t i = 0; i < g.items.size() && len - n >= 220; ++i) {
    const WsUiItem& it = g.items[i];
    const int32_t centre = it.y + it.h / 2;
    const uint32_t band = centre < 0 ? 0 : static_cast<uint32_t>(centre / 24) & 31;
    // The output's "key" is the item's family key, while its "family" is 1 for polygons and 2 for
    // rectangles.
    put("%s{\"i\":%u,\"op\":\"%02x\",\"key\":\"%08x\",\"root\":%u,\"x\":%d,\"w\":%d,\"y\":%d,"
        "\"h\":%d,\"band\":%u,\"family\":%u,\"anchor\":%d,\"src\":\"%08x\"}",
        i ? "," : "", static_cast<uint32_t>(i), static_cast<unsigned>(it.opcode), it.family, it.root, it.x,
        it.w, it.y, it.h, band, it.opcode < 0x60 ? 1u : 2u, it.anchor, it.src);
  }
  put("]");
  return static_cast<int32_t>(n);
}
}
