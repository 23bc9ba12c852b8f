// Site tables: guest instructions that test projected X against the screen
// edges, listed per kind, and the widened forms of those tests.
#include <algorithm>
#include <cstdio>

#include "gte/ws_internal.h"

namespace {
// The first count entries of addr are kept sorted, without duplicates and cut to 29 address bits.
// member() does a binary search, so a table filled without those steps would miss entries.
struct SiteList {
    uint32_t addr[WS_SITE_CAP];
    int32_t count;
};

SiteList g_bias, g_bias_lower, g_range, g_slti, g_slti_lower, g_negsub, g_vxrange, g_depth,
    g_plane_nx, g_xclip_load, g_bltz, g_bgez, g_branch_keep, g_clip_edge, g_a1, g_screen_x;
int32_t g_clip_edge_width = 320;

// An address together with the instruction word expected there. These stay in the caller's order
// and are scanned linearly, so they need no sorting.
struct SignedBound {
    uint32_t addr, word;
};
SignedBound g_signed[64];
int32_t g_signed_count = 0;

int32_t g_screen_w[8] = {320, 321};
int32_t g_screen_w_count = 2;
int32_t g_screen_h[8] = {224, 241};
int32_t g_screen_h_count = 2;

// Replaces the whole list; a null pointer or negative count leaves it empty. The result can be
// smaller than count, through the cap or through merged duplicates.
int32_t ws_load_site_list(SiteList& dest, const uint32_t* addrs, int32_t count, const char* name) {
    dest.count = 0;
    if (!addrs || count < 0) return 0;
    int32_t n = count;
    if (n > WS_SITE_CAP) {
        std::fprintf(stderr,
                     "[widescreen] %s: %d sites exceed the interpreter cap of %d; sites past the "
                     "cap stay vanilla in interpreted code\n",
                     name, count, WS_SITE_CAP);
        n = WS_SITE_CAP;
    }
    // Dropping the top three bits makes the mirrored segments compare equal: 0x80012340 and
    // 0xA0012340 both become 0x00012340. This has to precede the sort, and the sort has to precede
    // std::unique, which removes just neighbouring equals.
    for (int32_t i = 0; i < n; ++i) dest.addr[i] = addrs[i] & 0x1FFFFFFF;
    std::sort(dest.addr, dest.addr + n);
    dest.count = static_cast<int32_t>(std::unique(dest.addr, dest.addr + n) - dest.addr);
    return dest.count;
}

// Every SiteList must be entered here, or ws_site_tables_listed and ws_site_tables_have will
// overlook it. g_signed has another element type, so both functions handle it separately.
SiteList* const kLists[] = {&g_bias,   &g_bias_lower, &g_range,    &g_slti,  &g_slti_lower,
                            &g_negsub, &g_vxrange,    &g_depth,    &g_plane_nx, &g_xclip_load,
                            &g_bltz,   &g_bgez,       &g_branch_keep, &g_clip_edge,
                            &g_a1,     &g_screen_x};

int member(const SiteList& l, uint32_t pc) {
    const uint32_t p = pc & 0x1FFFFFFF;
    // lower_bound gives the first entry not below p, which may be the end of the list, so the end
    // test must come before the dereference. An empty list fails that test and yields 0.
    const uint32_t* it = std::lower_bound(l.addr, l.addr + l.count, p);
    return (it != l.addr + l.count && *it == p) ? 1 : 0;
}

// The count a setter returns, after the interpreter has seen the tables change.
int32_t loaded(int32_t n) {
    // The loads are arguments of this call, so the lists are already complete when the interpreter
    // is told.
    ws_interp_sites_changed();
    return n;
}

bool is_store(uint32_t w) {
    const uint32_t op = w >> 26;
    return op >= 0x28 && op <= 0x2F;
}
bool imm_in(int32_t imm, const int32_t* list, int32_t n) {
    for (int32_t i = 0; i < n; ++i)
        if (list[i] == imm) return true;
    return false;
}
bool store_with_w_offset(uint32_t w) {
    return is_store(w) && imm_in(static_cast<int16_t>(w & 0xFFFF), g_screen_w, g_screen_w_count);
}
}  // namespace

extern "C" {


int32_t ws_set_bias_slti_range_sites(const uint32_t* bias, int32_t bias_count, const uint32_t* slti,
                                     int32_t slti_count, const uint32_t* range, int32_t range_count) {
    // All three lists are replaced together: passing null for one empties it rather than keeping
    // its old sites.
    return loaded(ws_load_site_list(g_bias, bias, bias_count, "bias_sites") +
                  ws_load_site_list(g_slti, slti, slti_count, "slti_sites") +
                  ws_load_site_list(g_range, range, range_count, "range_sites"));
}
int32_t ws_set_bias_lower_sites(const uint32_t* a, int32_t n) {
    return loaded(ws_load_site_list(g_bias_lower, a, n, "bias_lower_sites"));
}
int32_t ws_set_slti_lower_sites(const uint32_t* a, int32_t n) {
    return loaded(ws_load_site_list(g_slti_lower, a, n, "slti_lower_sites"));
}
int32_t ws_set_negsub_sites(const uint32_t* a, int32_t n) {
    return loaded(ws_load_site_list(g_negsub, a, n, "negsub_sites"));
}
int32_t ws_set_vxrange_sites(const uint32_t* a, int32_t n) {
    return loaded(ws_load_site_list(g_vxrange, a, n, "vxrange_sites"));
}
int32_t ws_set_depth_sites(const uint32_t* a, int32_t n) {
    return loaded(ws_load_site_list(g_depth, a, n, "depth_sites"));
}
int32_t ws_set_plane_nx_sites(const uint32_t* a, int32_t n) {
    return loaded(ws_load_site_list(g_plane_nx, a, n, "plane_nx_sites"));
}
int32_t ws_set_xclip_load_sites(const uint32_t* a, int32_t n) {
    return loaded(ws_load_site_list(g_xclip_load, a, n, "xclip_load_sites"));
}
int32_t ws_set_branch_sites(const uint32_t* bltz, int32_t bltz_count, const uint32_t* bgez,
                            int32_t bgez_count, const uint32_t* keep, int32_t keep_count) {
    return loaded(ws_load_site_list(g_bltz, bltz, bltz_count, "bltz_sites") +
                  ws_load_site_list(g_bgez, bgez, bgez_count, "bgez_sites") +
                  ws_load_site_list(g_branch_keep, keep, keep_count, "branch_keep_sites"));
}
int32_t ws_set_a1_screen_x_sites(const uint32_t* a1, int32_t a1_count, const uint32_t* screen_x,
                                  int32_t screen_x_count) {
    return loaded(ws_load_site_list(g_a1, a1, a1_count, "a1_sites") +
                  ws_load_site_list(g_screen_x, screen_x, screen_x_count, "screen_x_sites"));
}
// Unlike the other setters this returns the width in force, not a site count. Width 0 selects 320,
// and other values are clamped to 1..1024, so -5 gives 1 and 2000 gives 1024.
int32_t ws_set_clip_edge_x_load_sites(const uint32_t* a, int32_t n, int32_t width) {
    ws_load_site_list(g_clip_edge, a, n, "clip_edge_x_load_sites");
    g_clip_edge_width = width == 0 ? 320 : std::clamp(width, 1, 1024);
    ws_interp_sites_changed();
    return g_clip_edge_width;
}
int32_t ws_set_signed_x_bounds(const uint32_t* addrs, const uint32_t* words, int32_t n) {
    // A null array or a count below 1 clears the table; entries past 64 are dropped without a
    // message.
    g_signed_count = addrs && words && n > 0 ? std::min(n, 64) : 0;
    for (int32_t i = 0; i < g_signed_count; ++i) g_signed[i] = {addrs[i] & 0x1FFFFFFF, words[i]};
    return loaded(g_signed_count);
}
// A null pointer or a count below 1 keeps the current set, in contrast to the site lists, which
// such input empties. Values past the eighth are ignored.
void ws_set_screen_imms(const int32_t* w, int32_t nw, const int32_t* h, int32_t nh) {
    if (w && nw > 0) {
        g_screen_w_count = std::min(nw, 8);
        std::copy(w, w + g_screen_w_count, g_screen_w);
    }
    if (h && nh > 0) {
        g_screen_h_count = std::min(nh, 8);
        std::copy(h, h + g_screen_h_count, g_screen_h);
    }
    ws_interp_sites_changed();  // automatic detection looks for these
}
void ws_set_auto_flags(int auto_screen_x, int auto_backdrop) {
    g_ws.auto_screen_x = auto_screen_x != 0;
    g_ws.auto_backdrop = auto_backdrop != 0;
    ws_interp_sites_changed();
}

// Adds up stored entries, so duplicates within a list are already gone, while an address present
// in two lists counts twice.
int32_t ws_site_tables_listed(void) {
    int32_t n = g_signed_count;
    for (const SiteList* l : kLists) n += l->count;
    return n;
}
int ws_site_tables_have(uint32_t pc) {
    for (const SiteList* l : kLists)
        if (member(*l, pc)) return 1;
    const uint32_t p = pc & 0x1FFFFFFF;
    // Matches on the address alone, whatever word was registered; ws_is_signed_x_bound_site is the
    // stricter test.
    for (int32_t i = 0; i < g_signed_count; ++i)
        if (g_signed[i].addr == p) return 1;
    return 0;
}

int ws_is_bias_site(uint32_t pc) { return member(g_bias, pc); }
int ws_is_bias_lower_site(uint32_t pc) { return member(g_bias_lower, pc); }
int ws_is_range_site(uint32_t pc) { return member(g_range, pc); }
int ws_is_slti_site(uint32_t pc) { return member(g_slti, pc); }
int ws_is_slti_lower_site(uint32_t pc) { return member(g_slti_lower, pc); }
int ws_is_negsub_site(uint32_t pc) { return member(g_negsub, pc); }
int ws_is_vxrange_site(uint32_t pc) { return member(g_vxrange, pc); }
int ws_is_depth_site(uint32_t pc) { return member(g_depth, pc); }
int ws_is_plane_nx_site(uint32_t pc) { return member(g_plane_nx, pc); }
int ws_is_xclip_load_site(uint32_t pc) { return member(g_xclip_load, pc); }
int ws_is_bltz_site(uint32_t pc) { return member(g_bltz, pc); }
int ws_is_bgez_site(uint32_t pc) { return member(g_bgez, pc); }
int ws_is_branch_keep_site(uint32_t pc) { return member(g_branch_keep, pc); }
int ws_is_clip_edge_x_load_site(uint32_t pc) { return member(g_clip_edge, pc); }
int ws_is_a1_site(uint32_t pc) { return member(g_a1, pc); }
int ws_is_screen_x_site(uint32_t pc) { return member(g_screen_x, pc); }
int ws_is_signed_x_bound_site(uint32_t pc, uint32_t word) {
    const uint32_t p = pc & 0x1FFFFFFF;
    // Both parts must agree, so an address that now holds a different instruction is not treated
    // as a bound.
    for (int32_t i = 0; i < g_signed_count; ++i)
        if (g_signed[i].addr == p && g_signed[i].word == word) return 1;
    return 0;
}
int ws_is_screen_w_imm(int32_t imm) { return imm_in(imm, g_screen_w, g_screen_w_count) ? 1 : 0; }
int ws_auto_screen_x_enabled(void) { return g_ws.auto_screen_x ? 1 : 0; }
int32_t ws_clip_edge_width(void) { return g_clip_edge_width; }

// Moves the "below zero" test out by the margin. With a margin of 53, -53 still counts as inside
// and -54 does not; ws_bgez_widened gives the opposite answer for the same positive margin.
int ws_bltz_widened(int32_t rs) { return rs < -ws_cull_margin(); }
int ws_bgez_widened(int32_t rs) { return rs >= -std::max(ws_cull_margin(), 0); }
int ws_slti_widened(int32_t rs, int32_t imm) {
    // With a margin of 53, a test against 320 becomes one against 373. The sum is formed in 64
    // bits so that a large immediate cannot overflow.
    return static_cast<int64_t>(rs) < static_cast<int64_t>(imm) + ws_cull_margin();
}
int ws_slti_lower_widened(int32_t rs, uint32_t word) {
    // The immediate is the sign-extended low half of the instruction word. The margin is
    // subtracted here because this is the left edge: a test against 0 becomes one against -53 for
    // a margin of 53.
    return static_cast<int64_t>(rs) < static_cast<int64_t>(static_cast<int16_t>(word)) - ws_cull_margin();
}
// One unsigned compare checks both edges, because values left of the range wrap to large numbers.
// With margin 53 and immediate 320 the limit is 426: -53 gives 0 and 372 gives 425, both inside,
// while 373 gives 426 and -54 gives 0xFFFF, both outside.
int ws_vxrange_test(int32_t rs, uint32_t word) {
    const int32_t m = ws_cull_margin();
    const uint32_t lhs = static_cast<uint32_t>(rs + m) & 0xFFFF;
    const uint32_t rhs = static_cast<uint32_t>(static_cast<int16_t>(word) + 2 * m);
    return lhs < rhs;
}
int ws_auto_x_range_test(int32_t rs, int32_t imm) {
    const int32_t m = ws_cull_margin();
    // Sign-extending the low half first lets a zero-extended halfword work too: 0x0000FFCB is read
    // as -53, which a margin of 53 moves to 0.
    return static_cast<uint32_t>(static_cast<int16_t>(rs) + m) < static_cast<uint32_t>(imm + 2 * m);
}
int32_t ws_depth_bound(int32_t imm) {
    if (ws_cull_margin() <= 0 || g_ws.den <= 0) return imm;
    // Scales by num/den relative to 4:3. For 16 and 9 the factor is 48/36, so 1000 becomes 1333;
    // for 4 and 3 it is 1.
    return static_cast<int32_t>(
        ws_div_round(static_cast<int64_t>(imm) * g_ws.num * 3, static_cast<int64_t>(g_ws.den) * 4));
}
// Shrinks the value by half/total of the local viewport when that geometry is available, else by
// the inverse of the ws_depth_bound factor. For 16 and 9 that is 36/48, turning 4096 into 3072.
int32_t ws_scale_plane_nx(int32_t v) {
    if (ws_cull_margin() <= 0) return v;
    int32_t half = 0, total = 0;
    int64_t n, d;
    if (ws_local_viewport_geometry(nullptr, &half, &total, nullptr)) {
        n = half;
        d = total;
    } else {
        n = 4LL * g_ws.den;
        d = 3LL * g_ws.num;
    }
    // Keeps a zero or negative divisor away from the division; the value then passes unscaled.
    if (d <= 0) return v;
    return static_cast<int32_t>(ws_div_round(static_cast<int64_t>(v) * n, d));
}
// While a margin is active the loaded limit becomes the largest signed 32-bit value, which no
// signed X can exceed.
int32_t ws_xclip_load_value(int32_t v) { return ws_cull_margin() > 0 ? 0x7FFFFFFF : v; }
// Moves just the two exact edge values. With margin 53 and width 320, 0 becomes -53 and 320
// becomes 373, while an inner edge such as 160 stays.
int32_t ws_widen_clip_edge(int32_t v, int32_t width) {
    const int32_t m = ws_cull_margin();
    if (m <= 0) return v;
    if (v == 0) return -m;
    if (v == width) return width + m;
    return v;
}
int32_t ws_widen_signed_x_imm(int32_t imm) {
    const int32_t m = ws_cull_margin();
    if (m <= 0) return imm;
    // Pushes the bound away from zero on its own side: with margin 53, -160 becomes -213 and 160
    // becomes 213. Zero has no side and stays.
    return imm < 0 ? imm - m : imm > 0 ? imm + m : 0;
}
int32_t ws_widen_signed_x_upper(int32_t v) {
    const int32_t m = ws_cull_margin();
    if (m <= 0) return v;
    // Scales in proportion to a fixed 320-pixel base instead of adding the margin: with margin 53,
    // 160 * 426 / 320 is 213. The product is 64-bit, and the division truncates toward zero.
    return static_cast<int32_t>(static_cast<int64_t>(v) * (320 + 2LL * m) / 320);
}

int ws_scan_screen_imm_stores(const uint32_t* words, int32_t count) {
    if (!words) return 0;
    bool w = false, h = false;
    for (int32_t i = 0; i < count; ++i) {
        if (!is_store(words[i])) continue;
        const int32_t off = static_cast<int16_t>(words[i] & 0xFFFF);
        w = w || imm_in(off, g_screen_w, g_screen_w_count);
        h = h || imm_in(off, g_screen_h, g_screen_h_count);
    }
    // One width match and one height match must both occur somewhere in the block, in either
    // order.
    return (w && h) ? 1 : 0;
}

int ws_scan_auto_x_branch(const uint32_t* words, int32_t count, int32_t index) {
    if (!words || index < 0 || index >= count) return 0;
    const uint32_t br = words[index];
    // The mask leaves the rs field free and demands opcode 1 with rt 0, which is BLTZ on any
    // register.
    if ((br & 0xFC1F0000) != 0x04000000) return 0;
    if (index + 1 < count && store_with_w_offset(words[index + 1])) return 1;
    if (index < 1) return 0;
    const uint32_t prev = words[index - 1];
    const uint32_t rs = (br >> 21) & 31;
    // The word before the branch must be an ADDU whose destination is the register the branch
    // tests.
    if ((prev >> 26) != 0 || (prev & 0x3F) != 0x21 || ((prev >> 11) & 31) != rs) return 0;
    for (int32_t k = index + 1; k <= index + 4 && k < count; ++k) {
        // Equal upper halves mean equal opcode, rs and rt, so this SUBU works on the same two
        // operands as the ADDU. The search starts in the branch's delay slot and covers at most
        // four words.
        if ((words[k] >> 16) != (prev >> 16) || (words[k] & 0x3F) != 0x23) continue;
        for (int32_t j = k + 1; j <= k + 2 && j < count; ++j)
            if (store_with_w_offset(words[j])) return 1;
    }
    return 0;
}
}
