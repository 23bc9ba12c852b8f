// Packet tags: what a display-list packet is (HUD element, sprite of a
// scrolled layer, backdrop, scaled quad), attached from outside per packet
// address and checked against the packet's words so that a reused address
// with other contents does not inherit a stale tag. Also the primitive
// classification the GPU and the renderers ask for.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "bus/bus.h"
#include "bus/mod_arena.h"
#include "gpu/gpu_internal.h"
#include "gte/gte_gpu_links.h"
#include "gte/ws_internal.h"
#include "psx_runtime.h"
#include "util/fnv.h"

namespace {
// kScaledSlots has to stay 256 while the scaled table's writer and reader pick their start slot
// with the mask 0xFF.
constexpr uint32_t kSlots = 4096, kScaledSlots = 256, kRegionSlots = 256;

// Filled by two writers. ws_sprite_tag_callback sets an anchor and leaves hashed at 0;
// ws_tag_display_list_region fills the region fields and a hash of the packet. The key is the
// address of the list node, one word before the packet, so readers look up the packet address
// minus 4.
struct DlTag {  // display-list tags
    uint32_t key, frame;
    int32_t anchor, period, tile_width;
    uint8_t valid, hashed;
    uint32_t word_count;
    uint64_t hash;
    int32_t region_start, region_end, start_anchor, end_anchor;
};
// Keyed by the packet's own address, unlike DlTag. The side is stored as -1, 0 or 1.
struct Tag32 {  // HUD, flat-quad, background and sprite tags
    uint32_t key, frame;
    int8_t side;
    uint8_t valid;
    uint32_t word_count;
    uint64_t hash;
};
struct SpriteRegionTag {  // 32 bytes: a sprite repeating every period pixels
    uint32_t key, frame;
    uint8_t valid;
    uint32_t word_count;
    uint64_t hash;
    int32_t period;
};
struct ScaledTag {
    uint32_t key, frame;
    uint8_t valid;
    uint32_t word_count;
    uint64_t hash;
    float factor;
};
// Carries no word count or hash, so address and age are its whole protection against a reused
// address.
struct PacketTag {
    uint32_t key, frame;
    int8_t side;
    uint8_t flag, valid;
};

// Comes from calloc with no constructors run, so each entry type must be valid as all zero bytes,
// with valid at 0 meaning an empty slot.
struct Tables {
    DlTag dl[kSlots];
    Tag32 hud[kSlots], flat[kSlots], background[kSlots], sprite[kSlots];
    ScaledTag scaled[kScaledSlots];
    SpriteRegionTag region[kRegionSlots];
    PacketTag packet[kSlots];
};
// Readers treat null as "no tags" and do not allocate; writers go through tables().
Tables* g_t = nullptr;  // allocated on first use

Tables& tables() {
    if (!g_t) {
        g_t = static_cast<Tables*>(std::calloc(1, sizeof(Tables)));
        if (!g_t) std::abort();  // about 1 MiB at start-up: nothing can run without it
    }
    return *g_t;
}

struct Options {
    bool hud_shift_all = false, hud_mode = false, nw_backdrop = false, nw_flat_backdrop = false;
    bool phase_backdrop = false, textured_edges = false;
    bool ws_list = true;
    int32_t textured_edge_scale = 0;
    uint32_t hud_lo = 0, hud_hi = 0;
} g_opt;

struct FrameState {
    // The start values are chosen for the first primitive: class_frame differs from a normal frame
    // number, and lo at its maximum with hi at 0 lets the first address replace both.
    uint32_t class_frame = 0xFFFFFFFF;
    bool bg_flag = false;
    uint32_t bg_frame = 0;
    uint32_t lo = 0xFFFFFFFF, hi = 0;
    uint64_t class_counts[2] = {}, class_snapshot[2] = {};
    int32_t debug_mode = 0;
    uint32_t debug_lo = 0, debug_hi = 0, debug_value = 0;
} g_fs;

WsTagStats g_hud_stats, g_bg_stats;

// A tag made in frame 10 holds through frame 12 and is out of date in 13. The unsigned subtraction
// keeps this right when the frame counter wraps: a tag from 0xFFFFFFFF read in frame 1 has age 2.
bool current(uint32_t frame) { return ws_now() - frame <= 2; }
bool wide_43() { return ws_wider_than_43(); }
bool native_wide_wider() { return g_ws.mode == 2 && wide_43(); }

struct Packet {
    // Twelve words is also the largest packet ws_read_gp0_packet accepts; the two limits must move
    // together.
    uint32_t words[12];
    uint32_t count = 0;
    uint64_t hash = 0;
};

bool read_packet(uint32_t addr, Packet& p) {
    if (!ws_read_gp0_packet(addr, p.words, &p.count)) return false;
    p.hash = ws_hash_words(nullptr, p.words, p.count);
    return true;
}

// Finds a slot for key but does not fill it; the caller must write key, frame and valid. Size,
// probe count and start slot must equal those used by the matching lookup, or the entry will not
// be found again.
template <typename T>
T* ws_tag_table_insert(T* table, uint32_t size, uint32_t probes, uint32_t start, uint32_t key) {
    const uint32_t now = ws_now();
    for (uint32_t i = 0; i < probes; ++i) {
        T& e = table[(start + i) % size];
        if (!e.valid || e.key == key) return &e;
    }
    // With no free or matching slot, an entry at least 3 frames old is reused, which is exactly
    // when current() stops accepting it. If all are still fresh, the start slot is overwritten, so
    // a crowded neighbourhood loses a live tag rather than failing.
    for (uint32_t i = probes - 1; i >= 1; --i) {
        T& e = table[(start + i) % size];
        if (now - e.frame >= 3) return &e;
    }
    return &table[start % size];
}

template <typename T>
T* lookup(T* table, uint32_t size, uint32_t probes, uint32_t key) {
    // Addresses are word-aligned, so dropping two bits puts neighbouring words in neighbouring
    // slots. Entries of any age are returned; checking the frame is up to the caller.
    const uint32_t start = (key >> 2) % size;
    for (uint32_t i = 0; i < probes; ++i) {
        T& e = table[(start + i) % size];
        if (e.valid && e.key == key) return &e;
    }
    return nullptr;
}

uint32_t cur_packet_addr() { return psx_gte_gpu().s.gp0_cmd_source_addr; }
uint32_t cur_word_count() {
    const int n = psx_gte_gpu_links.gp0_command_words(psx_gte_gpu().s.gp0_cmd_buf[0] >> 24);
    // Limits the count to 16 words of the command buffer; a command without a positive length
    // counts as 0 words.
    return n > 0 ? std::min<uint32_t>(static_cast<uint32_t>(n), 16) : 0;
}
// Must hash just as read_packet does, since its result is compared with hashes stored when the
// packet was tagged.
uint64_t cur_hash() { return ws_hash_words(nullptr, psx_gte_gpu().s.gp0_cmd_buf, cur_word_count()); }

bool sprite_tagged(uint32_t addr) {
    if (addr == 0xFFFFFFFF || !g_t) return false;
    const Tag32* e = lookup(g_t->sprite, kSlots, 8, psx_mem_word_addr(addr));
    // Judges by address and age alone; the packet's words are not compared here.
    return e && current(e->frame);
}
bool textured(uint32_t w0) {
    const uint32_t op = w0 >> 24;
    // Bit 26 marks texturing for polygons and rectangles, but commands 0x40 to 0x5F are lines,
    // which have no texture, so they are excluded. 0x2C passes and 0x28 does not.
    return op >= 0x20 && op < 0x80 && (w0 & 0x04000000) && !(op >= 0x40 && op < 0x60);
}
bool tag_allowed() { return native_wide_wider() || g_ws.W != g_ws.B; }

// 1 found (out = side), 0 not found, -1 stale relative to frame, -2 the
// words differ from the tagged packet's.
int tag32_lookup(WsTagTable table, uint32_t addr, const uint32_t* words, uint32_t n, uint32_t frame,
                 int32_t* out) {
    if (!g_t) return 0;
    const Tag32* t = table == WS_TAG_HUD          ? g_t->hud
                     : table == WS_TAG_SPRITE     ? g_t->sprite
                     : table == WS_TAG_FLAT_QUAD  ? g_t->flat
                     : table == WS_TAG_BACKGROUND ? g_t->background
                                                  : nullptr;
    const Tag32* e = t ? lookup(t, kSlots, 8, psx_mem_word_addr(addr)) : nullptr;
    if (!e) return 0;
    // Age is tested before the contents, so a tag that is both old and changed reports -1. A frame
    // earlier than the tag's also lands here, because the unsigned difference becomes huge.
    if (frame - e->frame >= 3) return -1;
    if (e->word_count != n || e->hash != ws_hash_words(nullptr, words, n)) return -2;
    if (out) *out = e->side;
    return 1;
}
}  // namespace

extern "C" {

int ws_read_gp0_packet(uint32_t addr, uint32_t words[12], uint32_t* count) {
    // Cleared first so that every failure leaves a count of 0.
    if (count) *count = 0;
    if ((addr & 3) || addr >= 0xFFFFFFFC) return 0;
    const uint32_t phys = addr & 0x1FFFFFFF;
    const bool in_ram = addr < 0xC0000000 && phys < psx_mem_ram_size();
    auto fits = [&](uint32_t bytes) {
        // RAM is checked by physical address; anything else must lie in the extension range. The
        // first word is checked alone because the length is not known until it has been read, then
        // the whole packet is checked before the copy.
        return in_ram ? phys + bytes <= psx_mem_ram_size() : psx_mem_mod_ext_range_ok(addr, bytes) != 0;
    };
    if (!fits(4)) return 0;
    const uint32_t w0 = psx_bus_read32_raw(addr);
    // Commands below 0x20 are not drawing primitives and cannot be tagged.
    if (w0 < 0x20000000) return 0;
    const int n = psx_gte_gpu_links.gp0_command_words(w0 >> 24);
    if (n < 1 || n > 12 || !fits(static_cast<uint32_t>(n) * 4)) return 0;
    for (int i = 0; i < n; ++i) words[i] = psx_bus_read32_raw(addr + static_cast<uint32_t>(i) * 4);
    if (count) *count = static_cast<uint32_t>(n);
    return 1;
}

uint64_t ws_hash_words(uint64_t* record, const uint32_t* words, uint32_t n) {
    uint64_t h = fnv1a64_words(kFnv64Basis, words, words ? n : 0);
    // Mixing in the length separates word sequences that differ in length alone. A null pointer
    // hashes like an empty packet.
    h = fnv1a64_mix(h, words ? n : 0);
    if (record) *record = h;
    return h;
}

// ---- Writers ---------------------------------------------------------------------

void ws_sprite_tag_callback(PsxCpuContext* ctx) {
    if (!ctx || g_ws.mode == 0 || !g_ws.sprite_anchor_addr) return;
    // The anchor is a signed halfword in guest memory; without a read16 handler it is 0. The node
    // address comes from register 4, the first argument register of the MIPS calling convention.
    const int32_t anchor = static_cast<int16_t>(ctx->read16 ? ctx->read16(g_ws.sprite_anchor_addr) : 0);
    const uint32_t key = psx_mem_word_addr(ctx->gpr[4]);
    if (key == 0) return;
    Tables& t = tables();
    DlTag* e = ws_tag_table_insert(t.dl, kSlots, 8, (key >> 2) % kSlots, key);
    *e = DlTag{};
    e->key = key;
    e->frame = ws_now();
    e->anchor = anchor;
    e->valid = 1;
    // No packet words were captured, so readers that accept unhashed tags rely on address and age.
    e->hashed = 0;
    ws_note_sprite_tag_frame();
}

// Shared writer for the Tag32 tables. stats may be null for tables without counters, and a null
// shape accepts every readable packet.
static int tag32(Tag32* table, WsTagStats* stats, uint32_t addr, int32_t side, bool allowed,
                 bool (*shape)(const Packet&)) {
    if (stats) ++stats->tag_calls;
    Packet p;
    // The order matters: the packet is not read when tagging is disallowed, and shape sees a
    // packet that has been filled in.
    if (!allowed || !read_packet(addr, p) || (shape && !shape(p))) {
        if (stats) ++stats->tag_rejected;
        return 0;
    }
    const uint32_t key = psx_mem_word_addr(addr);
    Tag32* e = ws_tag_table_insert(table, kSlots, 8, (key >> 2) % kSlots, key);
    *e = Tag32{key, ws_now(), static_cast<int8_t>(side > 0 ? 1 : side < 0 ? -1 : 0), 1, p.count, p.hash};
    if (stats) stats->last_tag_frame = ws_now();
    return 1;
}

int ws_tag_hud_packet(uint32_t addr, int32_t side) {
    return tag32(tables().hud, &g_hud_stats, addr, side, tag_allowed(), nullptr);
}
int ws_tag_flat_quad(uint32_t addr) {
    return tag32(tables().flat, nullptr, addr, 0, native_wide_wider(), [](const Packet& p) {
        const uint32_t op = p.words[0] >> 24;
        // A flat quad is one command word plus four vertices; 0x28 is the opaque form and 0x2A the
        // semi-transparent one.
        return p.count == 5 && (op == 0x28 || op == 0x2A);
    });
}
int ws_tag_scaled_packet(uint32_t addr, float factor) {
    // NaN would slip through both range comparisons, since each is false for it, so isfinite is
    // needed as well.
    if (!native_wide_wider() || !std::isfinite(factor) || factor < 1.0f || factor > 64.0f) return 0;
    Packet p;
    if (!read_packet(addr, p)) return 0;
    const uint32_t op = p.words[0] >> 24;
    const bool flat = p.count == 5 && (op == 0x28 || op == 0x2A);
    // A shaded quad has a colour and a vertex for each of its four corners, hence 8 words.
    const bool shaded = p.count == 8 && (op == 0x38 || op == 0x3A);
    if (!flat && !shaded) return 0;
    const uint32_t key = psx_mem_word_addr(addr);
    ScaledTag* e = ws_tag_table_insert(tables().scaled, kScaledSlots, 8, (key >> 2) & 0xFF, key);
    *e = ScaledTag{key, ws_now(), 1, p.count, p.hash, factor};
    return 1;
}

int ws_tag_display_list_region(uint32_t node_addr, const WsRegionTag* region) {
    Packet p;
    // The packet starts one word after the node. The upper limit on node_addr keeps the addition
    // from wrapping: 0xFFFFFFFC + 4 would be 0.
    if (!region || g_ws.W == g_ws.B || node_addr > 0xFFFFFFFB || !read_packet(node_addr + 4, p)) return 0;
    const uint32_t key = psx_mem_word_addr(node_addr);
    if (key == 0) return 0;
    DlTag* e = ws_tag_table_insert(tables().dl, kSlots, 8, (key >> 2) % kSlots, key);
    *e = DlTag{};
    e->key = key;
    e->frame = ws_now();
    e->anchor = region->anchor;
    e->period = std::max(region->period, 0);
    e->tile_width = std::max(region->tile_width, 0);
    e->valid = 1;
    e->hashed = 1;
    e->word_count = p.count;
    e->hash = p.hash;
    e->region_start = region->region_start;
    e->region_end = region->region_end;
    e->start_anchor = region->start_anchor;
    e->end_anchor = region->end_anchor;
    return 1;
}

static bool textured_rect(const Packet& p) {
    const uint32_t op = p.words[0] >> 24;
    // These four commands are the textured rectangles of variable size.
    return op >= 0x64 && op <= 0x67;
}

int ws_tag_sprite_packet(uint32_t addr) {
    return tag32(tables().sprite, nullptr, addr, 0, native_wide_wider(), textured_rect);
}

// Keyed by the packet address, not the node, which is why ws_sprite_region_period looks up the
// current address without subtracting 4.
int ws_tag_sprite_region(uint32_t addr, int32_t period) {
    Packet p;
    if (!native_wide_wider() || period < 1 || period > 4096 || !read_packet(addr, p) || !textured_rect(p))
        return 0;
    const uint32_t key = psx_mem_word_addr(addr);
    SpriteRegionTag* e = ws_tag_table_insert(tables().region, kRegionSlots, 8, (key >> 2) % kRegionSlots, key);
    *e = SpriteRegionTag{key, ws_now(), 1, p.count, p.hash, period};
    return 1;
}

// Lets side and flag be set by separate calls in one frame. If a side is set in frame 50 and a
// flag follows in frame 50, both remain; a flag set in frame 51 starts from a cleared entry with
// side 0.
static PacketTag* packet_slot(uint32_t addr, bool* same_frame) {
    const uint32_t key = psx_mem_word_addr(addr);
    PacketTag* e = ws_tag_table_insert(tables().packet, kSlots, 4, (key >> 2) % kSlots, key);
    *same_frame = e->valid && e->key == key && e->frame == ws_now();
    // same_frame must be worked out before this point, because the lines below overwrite the key
    // and frame it compares.
    if (!*same_frame) *e = PacketTag{};
    e->key = key;
    e->frame = ws_now();
    e->valid = 1;
    return e;
}
int ws_tag_packet_side(uint32_t addr, int32_t side) {
    bool same;
    PacketTag* e = packet_slot(addr, &same);
    e->side = static_cast<int8_t>(side > 0 ? 1 : side < 0 ? -1 : 0);
    if (!same) e->flag = 0;
    return 1;
}
int ws_tag_packet_flag(uint32_t addr, int32_t flag) {
    bool same;
    PacketTag* e = packet_slot(addr, &same);
    e->flag = flag ? 1 : 0;
    if (!same) e->side = 0;
    return 1;
}

// ---- Readers ---------------------------------------------------------------------

int ws_current_packet_flagged(void) {
    const uint32_t a = cur_packet_addr();
    if (a == 0xFFFFFFFF || !g_t) return 0;
    // Packet tags are keyed by node address, one word before the packet, and are stored with 4
    // probes, not 8.
    const PacketTag* e = lookup(g_t->packet, kSlots, 4, psx_mem_word_addr(a - 4));
    return e && current(e->frame) && e->flag ? 1 : 0;
}

// A result of 1 means a recent tag exists, not that it has a side: an entry made just by
// ws_tag_packet_flag reports side 0.
int ws_packet_side_tag(uint32_t node_addr, int32_t* side) {
    if (!g_t) return 0;
    const PacketTag* e = lookup(g_t->packet, kSlots, 4, psx_mem_word_addr(node_addr));
    if (!e || !current(e->frame)) return 0;
    if (side) *side = e->side;
    return 1;
}

int ws_current_packet_hud_tagged(void) {
    const uint32_t a = cur_packet_addr();
    if (g_ws.mode == 0 || a == 0xFFFFFFFF || !g_t) return 0;
    // Tries the node address first, then the packet address, both in the display-list table.
    const uint32_t keys[2] = {psx_mem_word_addr(a - 4), psx_mem_word_addr(a)};
    for (int i = 0; i < 2; ++i) {
        const DlTag* e = lookup(g_t->dl, kSlots, 8, keys[i]);
        if (!e || !current(e->frame)) continue;
        if (!e->hashed) return 1;
        // In mode 1 a hashed tag on the node must also match the packet's words; on a mismatch the
        // second key still gets its turn.
        if (g_ws.mode == 1 && i == 0) {
            if (e->word_count == cur_word_count() && e->hash == cur_hash()) return 1;
            continue;
        }
        return 1;
    }
    return 0;
}

int psx_gpu_ws_region_tag_lookup(WsRegionTag* out) {
    const uint32_t a = cur_packet_addr();
    if (g_ws.mode != 1 || g_ws.W == g_ws.B || ws_frame_is_vanilla() || a == 0xFFFFFFFF || !g_t)
        return 0;
    const DlTag* e = lookup(g_t->dl, kSlots, 8, psx_mem_word_addr(a - 4));
    // Tags from ws_sprite_tag_callback are refused here because they carry an anchor but no
    // region.
    if (!e || !current(e->frame) || !e->hashed) return 0;
    if (e->word_count != cur_word_count() || e->hash != cur_hash()) return 0;
    if (out)
        *out = WsRegionTag{e->anchor,     e->region_start, e->region_end, e->start_anchor,
                           e->end_anchor, e->period,       e->tile_width};
    return 1;
}

int ws_sprite_region_period(int32_t* period) {
    const uint32_t a = cur_packet_addr();
    if (a == 0xFFFFFFFF || !g_t) return 0;
    const SpriteRegionTag* e = lookup(g_t->region, kRegionSlots, 8, psx_mem_word_addr(a));
    if (!e || !current(e->frame) || e->period <= 0) return 0;
    if (e->word_count != cur_word_count() || e->hash != cur_hash()) return 0;
    if (period) *period = e->period;
    return 1;
}

int psx_gpu_ws_tag_lookup(WsTagTable table, uint32_t addr, uint32_t word_count, uint32_t frame,
                          int32_t* out) {
    // The 16-word limit matches cur_word_count, and the caller supplies the frame that age is
    // measured against.
    return tag32_lookup(table, addr, psx_gte_gpu().s.gp0_cmd_buf, std::min<uint32_t>(word_count, 16), frame, out);
}

int psx_gpu_ws_sprite_tag_anchor(int32_t* out) {
    const uint32_t a = cur_packet_addr();
    if (g_ws.W == g_ws.B || ws_frame_is_vanilla() || a == 0xFFFFFFFF || !g_t) return 0;
    const Tag32* hud = lookup(g_t->hud, kSlots, 8, psx_mem_word_addr(a));
    // A recent HUD tag takes precedence over a display-list anchor. It is found by packet address,
    // the anchor by node address.
    if (hud && current(hud->frame)) return 0;
    const DlTag* e = lookup(g_t->dl, kSlots, 8, psx_mem_word_addr(a - 4));
    if (!e || !current(e->frame)) return 0;
    // Unhashed tags pass on age alone; hashed ones must still match the packet's words.
    if (e->hashed && (e->word_count != cur_word_count() || e->hash != cur_hash())) return 0;
    if (out) *out = e->anchor;
    return 1;
}

int ws_hud_tag_side(uint32_t addr, const uint32_t* words, uint32_t n, int32_t* side) {
    const int r = tag32_lookup(WS_TAG_HUD, addr, words, n, ws_now(), side);
    // Stale and changed tags are counted apart. A packet that has no tag at all changes no
    // counter.
    if (r == -1) ++g_hud_stats.stale;
    if (r == -2) ++g_hud_stats.guard_mismatch;
    if (r != 1) return 0;
    ++g_hud_stats.hit;
    g_hud_stats.last_hit_frame = ws_now();
    return 1;
}
int ws_flat_quad_tagged(uint32_t addr, const uint32_t* words, uint32_t n) {
    return tag32_lookup(WS_TAG_FLAT_QUAD, addr, words, n, ws_now(), nullptr) == 1 ? 1 : 0;
}
int ws_scaled_tag_factor(uint32_t addr, const uint32_t* words, uint32_t n, float* factor) {
    if (!g_t) return 0;
    const uint32_t key = psx_mem_word_addr(addr);
    const uint32_t start = (key >> 2) & 0xFF;
    for (uint32_t i = 0; i < 8; ++i) {
        const ScaledTag& e = g_t->scaled[(start + i) % kScaledSlots];
        if (!e.valid || e.key != key) continue;
        // The first entry with this key settles the answer, since insertion reuses the slot that
        // already holds a key.
        if (!current(e.frame) || e.word_count != n || e.hash != ws_hash_words(nullptr, words, n))
            return 0;
        if (factor) *factor = e.factor;
        return 1;
    }
    return 0;
}

int ws_background_tags_active(void) { return g_fs.bg_flag && native_wide_wider() ? 1 : 0; }

// Returns 2 for a textured polygon when textured_edges is on, otherwise 1 or 0. The checks run in
// order of precedence: background tag, debug override, packet flag, textured edges, then the
// frame's shading state.
int ws_classify_primitive(void) {
    const uint32_t now = ws_now();
    const uint32_t a = cur_packet_addr();
    const uint32_t w0 = psx_gte_gpu().s.gp0_cmd_buf[0];
    const uint32_t n = cur_word_count();
    const bool first_of_frame = g_fs.class_frame != now;
    if (first_of_frame) {
        g_fs.class_frame = now;
        g_fs.lo = 0xFFFFFFFF;
        g_fs.hi = 0;
    }
    if (g_fs.bg_flag && now - g_fs.bg_frame <= 2 && g_ws.mode == 2 && !ws_frame_is_vanilla() &&
        n >= 1 && n <= 12 && a != 0xFFFFFFFF && (a & 0x1FFFFFFF) < psx_mem_ram_size() && g_t) {
        const Tag32* e = lookup(g_t->background, kSlots, 8, psx_mem_word_addr(a));
        // Returns before the address range is updated, so tagged background packets do not widen
        // lo and hi.
        if (e && current(e->frame)) return 1;
    }
    if (a != 0xFFFFFFFF) {
        g_fs.lo = std::min(g_fs.lo, a);
        g_fs.hi = std::max(g_fs.hi, a);
    }
    const bool tagged = sprite_tagged(a);
    // A debug mode replaces all the rules below it, including the packet flag. Matches are counted
    // in class_counts[0], and those with a sprite tag in class_counts[1] as well.
    if (g_fs.debug_mode) {
        const bool tex = textured(w0);
        const uint32_t op = w0 >> 24;
        const bool poly = op >= 0x20 && op < 0x40;
        bool match = false;
        switch (g_fs.debug_mode) {
            case 1: match = a != 0xFFFFFFFF && (a & 0x1FFFFFFF) >= g_fs.debug_lo && (a & 0x1FFFFFFF) <= g_fs.debug_hi; break;
            case 2: match = tex && (psx_gte_gpu().s.gp0_cmd_buf[2] >> 16) == g_fs.debug_value; break;
            case 3: match = tex && poly && ((psx_gte_gpu().s.gp0_cmd_buf[4] >> 16) & 0x1FF) == g_fs.debug_value; break;
            case 4: match = tagged; break;
            case 5: match = tex && !tagged; break;
            case 6: match = tex; break;
            case 7: match = true; break;
            case 8: match = !tex; break;
            default: break;
        }
        if (!match) return 0;
        ++g_fs.class_counts[0];
        if (tagged) ++g_fs.class_counts[1];
        return 1;
    }
    if (ws_current_packet_flagged()) return 0;
    const uint32_t op = w0 >> 24;
    if (g_opt.textured_edges && op >= 0x20 && op < 0x40 && (w0 & 0x04000000)) return 2;
    // Once a shaded primitive has been recorded for this frame, everything that gets here yields
    // 0, even with a sprite tag. Before that, phase_backdrop makes everything 1; without it the
    // sprite tag decides.
    const bool shaded_seen = g_ws.last_shaded_frame == now;
    if (g_opt.phase_backdrop && !shaded_seen) return 1;
    if (shaded_seen) return 0;
    return tagged ? 1 : 0;
}

// Saves both counters for ws_hud_class_counts_last, then restarts them. The return value is the
// tagged count, not the matched one.
uint64_t ws_take_hud_class_counts(void) {
    g_fs.class_snapshot[0] = g_fs.class_counts[0];
    g_fs.class_snapshot[1] = g_fs.class_counts[1];
    g_fs.class_counts[0] = g_fs.class_counts[1] = 0;
    return g_fs.class_snapshot[1];
}

void ws_hud_class_counts_last(uint64_t* matched, uint64_t* tagged) {
    if (matched) *matched = g_fs.class_snapshot[0];
    if (tagged) *tagged = g_fs.class_snapshot[1];
}

void ws_sprite_tag_stats(WsTagStats* hud, WsTagStats* background) {
    if (hud) *hud = g_hud_stats;
    if (background) *background = g_bg_stats;
}

void ws_set_classify_debug(int32_t mode, uint32_t lo, uint32_t hi, uint32_t value) {
    // Mode 0 turns the override off. The bounds are masked because case 1 compares them with
    // masked addresses, and both ends are inclusive.
    g_fs.debug_mode = std::clamp(mode, 0, 8);
    g_fs.debug_lo = lo & 0x1FFFFFFF;
    g_fs.debug_hi = hi & 0x1FFFFFFF;
    g_fs.debug_value = value;
}

void ws_clear_tags(void) {
    if (g_t) {
        // Clearing valid is enough: insertion treats such a slot as free and lookup skips it, so
        // the other fields need no wipe.
        for (auto& e : g_t->hud) e.valid = 0;
        for (auto& e : g_t->flat) e.valid = 0;
        for (auto& e : g_t->background) e.valid = 0;
        for (auto& e : g_t->sprite) e.valid = 0;
        for (auto& e : g_t->region) e.valid = 0;
    }
    g_fs.bg_flag = false;
}

// Also resets every option to its default, so option setters must run after this call. Any pointer
// into the old tables is dead once it returns.
void ws_tags_init(void) {
    if (g_t) std::free(g_t);
    g_t = nullptr;
    g_fs = FrameState{};
    g_opt = Options{};
    g_hud_stats = g_bg_stats = WsTagStats{};
}

// ---- Options ---------------------------------------------------------------------

void psx_gpu_set_hud_shift_all(int flag) { g_opt.hud_shift_all = flag != 0; }
void psx_gpu_set_hud_mode(int flag) { g_opt.hud_mode = flag != 0; }
void psx_gpu_set_hud_packet_range(uint32_t lo, uint32_t hi) {
    g_opt.hud_lo = lo & 0x1FFFFFFF;
    g_opt.hud_hi = hi & 0x1FFFFFFF;
}
void psx_gpu_set_nw_backdrop(int flag) { g_opt.nw_backdrop = flag != 0; }
void psx_gpu_set_nw_flat_backdrop(int flag) { g_opt.nw_flat_backdrop = flag != 0; }
int psx_gpu_nw_flat_backdrop(void) { return g_opt.nw_flat_backdrop; }
void ws_set_phase_backdrop(int flag) { g_opt.phase_backdrop = flag != 0; }
void ws_set_textured_edges(int flag, int32_t scale) {
    g_opt.textured_edges = flag != 0;
    // Accepts 0 or 100 to 400; anything else becomes 0 while the flag keeps its new value. So 133
    // is stored and 50 turns into 0.
    g_opt.textured_edge_scale = (scale == 0 || (scale >= 100 && scale <= 400)) ? scale : 0;
}
void psx_gpu_set_ws_list_flag(int flag) { g_opt.ws_list = flag != 0; }
int psx_gpu_ws_list_flag(void) { return g_opt.ws_list; }
int ws_hud_shift_all(void) { return g_opt.hud_shift_all; }
int ws_hud_mode(void) { return g_opt.hud_mode; }
int ws_in_hud_packet_range(uint32_t addr) {
    const uint32_t p = addr & 0x1FFFFFFF;
    // The upper end is exclusive, so the default of 0 and 0 is an empty range that matches no
    // address.
    return p >= g_opt.hud_lo && p < g_opt.hud_hi ? 1 : 0;
}
int ws_nw_backdrop(void) { return g_opt.nw_backdrop; }
int32_t ws_textured_edge_scale(void) { return g_opt.textured_edge_scale; }
}
