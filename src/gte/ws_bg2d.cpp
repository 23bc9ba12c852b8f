// 2D background layers (tile rings the game refills only as far as a 4:3
// screen needs) and the backdrop whose scroll X guest code computes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "bus/bus.h"
#include "gte/ws_internal.h"

namespace {
// The eight values ws_set_bg2d_layout replaces describe guest memory. linked_offsets and
// columns_per_pass keep their defaults there, and the refill state is left alone.
struct Bg2dLayout {
    uint32_t layer_base = 0x800971F8;
    uint32_t ring_base = 0x800A21B8;
    uint32_t map_size_addr = 0x800CD338;
    uint32_t layer_stride_addr = 0x8008EC10;
    int32_t ring_cols = 64;
    int32_t layer_count = 3;
    int32_t layer_struct_stride = 84;
    int32_t packet_cap = 1000;
    bool linked_offsets = true;
    // Counts 16-pixel columns from scroll X onwards. Validation checks these, and the refill pass
    // treats them as the game's own, so its right side starts at scroll X + 336.
    int32_t columns_per_pass = 21;
    bool refill = true;
    bool armed = false;  // the game's background set-up function has run
    int32_t refill_count = 0;
} g_bg;

// Scratchpad words holding the block map base and the tile data base.
constexpr uint32_t kBlockMapPtr = 0x1F800004;
constexpr uint32_t kTileDataPtr = 0x1F800008;

// ws_backdrop_ring_push fills this by position, so the field order has to match its brace list.
struct BackdropEntry {
    uint32_t frame, pc;
    int32_t before, final_x;
    uint32_t base, dl;
    int32_t kind, delta, extent, camera, count;
};
// 512 divides 2^32, so slot numbers stay consecutive when the 32-bit sequence number wraps.
constexpr uint32_t kRing = 512;
BackdropEntry* g_ring = nullptr;  // allocated on first use
uint32_t g_ring_seq = 0;
// While set, ws_backdrop_x pushes no record because its caller pushes a fuller one with the pc. It
// has to be cleared afterwards, or later calls go unrecorded.
bool g_caller_logs = false;

uint32_t g_backdrop_sites[16];
int32_t g_backdrop_site_count = 0;

// Reads the aligned halfword and picks the byte by the address's low bit, little-endian: offset 77
// of an even-aligned record is the high byte of the halfword at 76.
uint32_t rd8(uint32_t a) { return (psx_bus_read16_raw(a & ~1u) >> ((a & 1) * 8)) & 0xFF; }
uint32_t rd16(uint32_t a) { return psx_bus_read16_raw(a) & 0xFFFF; }
uint32_t rd32(uint32_t a) { return psx_bus_read32_raw(a); }

uint32_t layer_addr(int32_t layer) {
    return g_bg.layer_base + static_cast<uint32_t>(layer * g_bg.layer_struct_stride);
}
}  // namespace

extern "C" {

void ws_set_bg2d_layout(uint32_t layer_base, uint32_t ring_base, uint32_t map_size_addr,
                        uint32_t layer_stride_addr, int32_t ring_cols, int32_t layer_count,
                        int32_t layer_struct_stride, int32_t packet_cap) {
    g_bg.layer_base = layer_base;
    g_bg.ring_base = ring_base;
    g_bg.map_size_addr = map_size_addr;
    g_bg.layer_stride_addr = layer_stride_addr;
    // The ring width masks column numbers: keep it a power of two.
    g_bg.ring_cols = (ring_cols > 0 && (ring_cols & (ring_cols - 1)) == 0) ? ring_cols : 64;
    // A negative count becomes 0, which makes the layer loops do nothing and the column operation
    // reject every layer.
    g_bg.layer_count = std::max(layer_count, 0);
    g_bg.layer_struct_stride = layer_struct_stride;
    g_bg.packet_cap = packet_cap;
}
int ws_set_bg2d_refresh(int flag) {
    g_bg.refill = flag != 0;
    return g_bg.refill ? 1 : 0;
}
int ws_bg2d_refresh_enabled(void) { return g_bg.refill ? 1 : 0; }
int32_t ws_bg2d_refill_count(void) { return g_bg.refill_count; }

// Returns 1 when the column was processed, 0 for a bad layer, a negative x or an absent map, and 2
// when the map has nothing to show at x. The ring is touched only in the first case. s is the
// layer's scroll X and decides whether a column past the map's end may wrap.
int ws_bg2d_refill_column(int32_t layer, int32_t x, int32_t y, int32_t s, int write,
                          int32_t* checked, int32_t* bad) {
    if (layer < 0 || layer >= g_bg.layer_count || x < 0) return 0;
    const uint32_t rec = layer_addr(layer);
    // The first and last block columns of the layer's map area, both inclusive, in blocks of 256
    // pixels.
    const int32_t o = static_cast<int32_t>(rd8(rec + 77));
    const int32_t t = static_cast<int32_t>(rd8(rec + 78));
    if (x < o * 256) return 2;
    int32_t r = x >> 8;
    if (r < o) {
        if (o * 256 - 256 >= s) return 2;
        r += t - o + 1;
    } else if (r > t) {
        // A column past the last block wraps to the area's start only while scroll X itself is
        // still inside the area. With o = 0, t = 3, s = 700 and x = 1030, r goes from 4 to 0; with
        // s at 1024 or more the result is 2.
        if (s >= t * 256 + 256) return 2;
        r -= t - o + 1;
    }
    const uint32_t map_w = rd8(g_bg.map_size_addr);
    const uint32_t block_map = rd32(kBlockMapPtr);
    const uint32_t tiles = rd32(kTileDataPtr);
    if (map_w == 0 || block_map == 0 || tiles == 0) return 0;
    const int32_t stride = static_cast<int16_t>(rd16(g_bg.layer_stride_addr));
    // The block map holds one byte per block, and the layers' areas are offset from each other by
    // stride bytes. This points at column r in the top row; adding map_w moves one block row down.
    const uint32_t row_ptr = block_map + static_cast<uint32_t>(r + layer * stride);

    const int32_t ring_px = g_bg.ring_cols * 16;
    const int32_t xm = x % ring_px;
    // The same pixel column gives two indexes: the tile within its block (0 to 15) and the column
    // within the ring. With a 64-column ring, x = 1300 becomes 276, so tile column 1 and ring
    // column 17.
    const uint32_t tile_col = static_cast<uint32_t>(xm / 16) & 15;
    const uint32_t ring_col = static_cast<uint32_t>(xm / 16) & static_cast<uint32_t>(g_bg.ring_cols - 1);
    // Each layer's ring has 32 rows of two-byte entries, hence 64 bytes per ring column.
    const uint32_t ring = g_bg.ring_base + static_cast<uint32_t>(layer * g_bg.ring_cols * 64);

    const int32_t row = std::max(y, 0);
    uint32_t block_row = static_cast<uint32_t>(row >> 8);
    uint32_t block = rd8(row_ptr + block_row * map_w);
    uint32_t tile_row = static_cast<uint32_t>(row >> 4) & 15;
    uint32_t ring_row = static_cast<uint32_t>(row >> 4) & 31;
    // A negative y starts at row 0 and covers one row fewer. clear_column repeats this rule and
    // has to change with it.
    const int rows = y < 0 ? 17 : 18;
    for (int i = 0; i < rows; ++i) {
        // A block is 16 by 16 two-byte tiles: 32 bytes a row, 512 a block. Tile column 1, tile row
        // 3 of block 2 lies at 2 + 96 + 1024 = 1122.
        const uint32_t tile = rd16(tiles + tile_col * 2 + tile_row * 32 + block * 512);
        const uint32_t dst = ring + (ring_col + static_cast<uint32_t>(g_bg.ring_cols) * ring_row) * 2;
        if (write) {
            psx_bus_host_write16(dst, tile);
        } else {
            // Compare mode leaves the ring unchanged and adds to the counters, so one pair can
            // collect totals over many columns. Either pointer may be null.
            if (checked) ++*checked;
            if (bad && rd16(dst) != tile) ++*bad;
        }
        // Past a block's 16th tile row the block number has to be fetched again from the next map
        // row, while the ring row wraps separately at 32.
        if (++tile_row == 16) {
            tile_row = 0;
            block = rd8(row_ptr + ++block_row * map_w);
        }
        ring_row = (ring_row + 1) & 31;
    }
    return 1;
}

namespace {
// Clears the ring entries of pixel column x (any sign) for the rows the
// column operation would write from row position y.
void clear_column(int32_t layer, int32_t x, int32_t y) {
    const int32_t ring_px = g_bg.ring_cols * 16;
    // The remainder of a negative x is negative in C++, so the width is added and the remainder
    // taken again: with 1024 pixels, x = -16 gives 1008, ring column 63.
    const int32_t xm = ((x % ring_px) + ring_px) % ring_px;
    const uint32_t ring_col = static_cast<uint32_t>(xm / 16) & static_cast<uint32_t>(g_bg.ring_cols - 1);
    const uint32_t ring = g_bg.ring_base + static_cast<uint32_t>(layer * g_bg.ring_cols * 64);
    uint32_t ring_row = static_cast<uint32_t>(std::max(y, 0) >> 4) & 31;
    for (int i = 0; i < (y < 0 ? 17 : 18); ++i) {
        psx_bus_host_write16(ring + (ring_col + static_cast<uint32_t>(g_bg.ring_cols) * ring_row) * 2, 0);
        ring_row = (ring_row + 1) & 31;
    }
}

// A layer's scroll X and Y, with its linked layer's added.
void layer_scroll(int32_t l, int32_t* s, int32_t* y) {
    const uint32_t rec = layer_addr(l);
    *s = static_cast<int16_t>(rd16(rec + 10));
    *y = static_cast<int16_t>(rd16(rec + 14));
    // A set top bit or an index outside the layer count means no link. Only one level is followed:
    // the linked layer's own link is not added.
    const uint32_t link = rd8(rec + 82);
    if (g_bg.linked_offsets && !(link & 0x80) && static_cast<int32_t>(link) < g_bg.layer_count) {
        *s += static_cast<int16_t>(rd16(layer_addr(static_cast<int32_t>(link)) + 10));
        *y += static_cast<int16_t>(rd16(layer_addr(static_cast<int32_t>(link)) + 14));
    }
}
}  // namespace

// Compares the game's own columns with what the map says they should hold, without writing.
// Returns the number of entries compared; columns the operation declines add nothing to either
// count.
int32_t ws_bg2d_validate(int32_t* bad) {
    int32_t checked = 0, wrong = 0;
    for (int32_t l = 0; l < g_bg.layer_count; ++l) {
        int32_t s = 0, y = 0;
        layer_scroll(l, &s, &y);
        for (int32_t j = 0; j < g_bg.columns_per_pass; ++j)
            ws_bg2d_refill_column(l, s + 16 * j, y - 16, s, 0, &checked, &wrong);
    }
    if (bad) *bad = wrong;
    return checked;
}

// Arming and disarming both reset the count of the last pass.
void ws_bg2d_arm_refill(int flag) {
    g_bg.armed = flag != 0;
    g_bg.refill_count = 0;
}
int ws_bg2d_refill_armed(void) { return g_bg.armed ? 1 : 0; }

// Fills the columns just outside the game's own range on both sides. An early return leaves the
// ring and the previous refill count as they were.
void ws_bg2d_refill_pass(void) {
    if (!g_bg.armed || !g_bg.refill || !ws_native_wide_active()) return;
    const int32_t extra = ws_nw_extra_width();
    if (ws_effective_display_width() > 384 || extra <= 0) return;
    // Rounds up so that a partly visible column is filled too: 53 extra pixels give 4 columns,
    // written on each side.
    const int32_t cols = (extra + 15) / 16;
    int32_t written = 0;
    for (int32_t l = 0; l < g_bg.layer_count; ++l) {
        int32_t s = 0, y = 0;
        layer_scroll(l, &s, &y);
        // Columns left of the map's start show nothing.
        const int32_t map_start = static_cast<int32_t>(rd8(layer_addr(l) + 77)) * 256;
        for (int32_t k = 1; k <= cols; ++k) {
            // For k = 1 these are the columns directly next to the game's range: s - 16 and, with
            // 21 columns, s + 336.
            const int32_t left = s - 16 * k;
            const int32_t right = s + 16 * (g_bg.columns_per_pass + k - 1);
            if (left < map_start) {
                // The column operation would decline this position and leave old tiles in the
                // ring, so the entries are zeroed instead.
                clear_column(l, left, y - 16);
                ++written;
            } else if (ws_bg2d_refill_column(l, left, y - 16, s, 1, nullptr, nullptr) == 1) {
                ++written;
            }
            if (ws_bg2d_refill_column(l, right, y - 16, s, 1, nullptr, nullptr) == 1) ++written;
        }
    }
    g_bg.refill_count = written;
}

// ---- Backdrop --------------------------------------------------------------------

int ws_backdrop_active(void) {
    return g_ws.auto_backdrop && g_ws.mode == 2 && !ws_frame_is_vanilla() ? 1 : 0;
}
// Both settings overwrite backdrop_mode, so a fixed shift stored there is lost either way.
void ws_set_backdrop_unsquash(int flag) { g_ws.backdrop_mode = flag ? -2 : 0; }
int ws_backdrop_unsquash(void) { return g_ws.backdrop_mode == -2 ? 1 : 0; }
void ws_set_backdrop_caller_logs(int flag) { g_caller_logs = flag != 0; }

// Mode -2 derives the shift from d, 0 leaves x alone, other negative modes send x to the end of
// the range, and a positive mode is itself the shift in pixels. When the backdrop is inactive, x
// comes back unchanged and no record is made.
int32_t ws_backdrop_x(int32_t x, int increase, int32_t d) {
    if (!ws_backdrop_active()) return x;
    const int32_t mode = g_ws.backdrop_mode;
    const int64_t ad = std::llabs(static_cast<int64_t>(d));
    int64_t r;
    if (mode == -2) {
        const int64_t m = ws_cull_margin();
        const int64_t w = ws_effective_display_width();
        int64_t h = 0;
        // The margin scaled by |d| over the display width, rounded up: m = 53, d = 100 and w = 320
        // give 5619 / 320 = 17. The 64-bit operands keep the product from overflowing.
        if (d != 0 && m >= 1 && w >= 1) h = std::min<int64_t>((m * ad + w - 1) / w, 0x3FFF);
        r = std::clamp<int64_t>(increase ? int64_t{x} + h : int64_t{x} - h, 0, 0x7FFF);
    } else if (mode == 0) {
        r = x;
    } else if (mode < 0) {
        r = increase ? 0x7FFF : 0;
    } else {
        r = increase ? int64_t{x} + mode : int64_t{x} - mode;
    }
    // Kind 2 marks an increase and 1 a decrease, the same coding ws_backdrop_site_value uses.
    if (!g_caller_logs)
        ws_backdrop_ring_push(0, increase ? 2 : 1, static_cast<int32_t>(std::min<int64_t>(ad, INT32_MAX)),
                              x, static_cast<int32_t>(r), 0, 0, 0, 0, 0);
    return static_cast<int32_t>(r);
}

void ws_backdrop_ring_push(uint32_t pc, int32_t kind, int32_t delta, int32_t before, int32_t final_x,
                           int32_t extent, int32_t camera, int32_t count, uint32_t base,
                           uint32_t dl) {
    // If the allocation fails the record is dropped and the sequence number stays put; the next
    // push tries again.
    if (!g_ring) {
        g_ring = static_cast<BackdropEntry*>(std::calloc(kRing, sizeof(BackdropEntry)));
        if (!g_ring) return;
    }
    g_ring[g_ring_seq % kRing] = {ws_now(), pc, before, final_x, base, dl,
                                  kind, delta, extent, camera, count};
    ++g_ring_seq;
}

// Writes a fragment of JSON members without the enclosing braces and returns its length, or 0 when
// the buffer cannot hold the header.
int32_t ws_backdrop_ring_json(char* buf, size_t len) {
    if (!buf || len == 0) return 0;
    const uint32_t n = std::min(g_ring_seq, kRing);
    int w = std::snprintf(buf, len, "\"seq\":%u,\"n\":%d,\"ents\":[", g_ring_seq, static_cast<int>(n));
    if (w < 0 || static_cast<size_t>(w) >= len) {
        buf[0] = '\0';
        return 0;
    }
    size_t pos = static_cast<size_t>(w);
    for (uint32_t i = 0; i < n && g_ring; ++i) {
        // Stops while there is still room to close the array, so the list can hold fewer entries
        // than the n in the header.
        if (len - pos < 200) break;
        // Goes from oldest to newest: after 600 pushes n is 512 and the first slot read is 88.
        const BackdropEntry& e = g_ring[(g_ring_seq - n + i) % kRing];
        w = std::snprintf(buf + pos, len - pos,
                          "%s{\"f\":%u,\"pc\":\"%08x\",\"k\":%d,\"wc\":%d,\"o\":%d,\"fin\":%d,"
                          "\"ext\":%d,\"cam\":%d,\"cnt\":%d,\"base\":\"%08x\",\"dl\":\"%08x\"}",
                          i == 0 ? "" : ",", e.frame, e.pc, e.kind, e.delta,
                          static_cast<int16_t>(e.before), static_cast<int16_t>(e.final_x), e.extent,
                          e.camera, e.count, e.base, e.dl);
        // pos has not moved yet, so the closing bracket overwrites a cut-off entry.
        if (w < 0 || static_cast<size_t>(w) >= len - pos) break;
        pos += static_cast<size_t>(w);
    }
    if (len - pos >= 2) {
        buf[pos++] = ']';
        buf[pos] = '\0';
    }
    return static_cast<int32_t>(pos);
}

// Replaces the whole list, keeping at most 16 addresses; a null pointer empties it. Returns the
// number kept.
int32_t ws_set_backdrop_x_sites(const uint32_t* addrs, int32_t n) {
    g_backdrop_site_count = addrs ? std::clamp(n, 0, 16) : 0;
    // Dropping the top three bits makes cached and uncached addresses compare equal: 0x80012340
    // and 0xA0012340 both become 0x00012340. The lookup masks its pc the same way.
    for (int32_t i = 0; i < g_backdrop_site_count; ++i) g_backdrop_sites[i] = addrs[i] & 0x1FFFFFFF;
    ws_interp_sites_changed();
    return g_backdrop_site_count;
}
int32_t ws_backdrop_sites_listed(void) { return g_backdrop_site_count; }
int ws_is_backdrop_x_site(uint32_t pc) {
    const uint32_t p = pc & 0x1FFFFFFF;
    for (int32_t i = 0; i < g_backdrop_site_count; ++i)
        if (g_backdrop_sites[i] == p) return 1;
    return 0;
}
}
