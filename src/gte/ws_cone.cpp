// View-cone culling widened for a wider screen, with a per-object hysteresis
// so that objects at the cone's edge do not flicker, and a guard that keeps
// full render queues from overflowing; and branches on NCLIP results
// re-decided from the precise winding.
#include <algorithm>
#include <cstdio>
#include <iterator>

#include "bus/bus.h"
#include "diag/diag.h"
#include "gte/gte.h"
#include "gte/ws_internal.h"

namespace {
// Decides again, at listed guest instructions, whether an object fails the game's view-cone test
// and whether a branch on an NCLIP result is taken. The setters fill fixed tables and call
// ws_interp_sites_changed; the interpreter then asks ws_cone_sites_have about a word and, when it
// runs, calls ws_aspect_cone_lookup or ws_nclip_keep_taken. Both hand back the guest's own result
// unless the cull margin is positive. Cone tests share the settings in g_cone and a cache of
// recent decisions per object; a result of 0 keeps the object and 1 rejects it.
constexpr int32_t kCap = 256;

// A call at a listed site adds one to kCalls and one to exactly one of the others. The stats
// functions copy the counters out in this order, so moving an entry changes what their callers
// read.
enum ConeCounter {
    kCalls, kIdentity43, kVanillaKeep, kVisibleKeep, kGuardKeep, kHysteresisKeep, kOutsideReject,
    kQueueReject, kCounters
};

struct ConeSite {
    uint32_t addr, word;
    int32_t threshold;
    uint8_t obj_reg, x_reg, z_reg, y_reg, queue_guard;
    uint64_t counters[kCounters];
};

struct ConeShared {
    uint32_t forward_addr = 0;
    int32_t type_offset = 0, hysteresis = 0, reserve = 0;
    uint32_t count_addrs[3] = {};
    int32_t capacities[3] = {};
    uint32_t type_masks[3] = {};
    uint32_t max_counts[3] = {};
    // Lets the cache be cleared once, not on each call, after the margin has gone.
    bool widened = false;
};

struct ConeCache {
    uint32_t site, object, frame;
    uint8_t kept, used;
};

ConeSite g_sites[kCap];
int32_t g_site_count = 0;
ConeShared g_cone;
ConeCache g_cache[512];

struct NclipKeep {
    uint32_t addr, word;
    uint8_t exact;
};
NclipKeep g_nclip[kCap];
int32_t g_nclip_count = 0;
uint64_t g_nclip_rescues = 0;

// Folds the address to its physical form, so 0x80010000 and 0xA0010000 both find a site stored as
// 0x00010000.
ConeSite* find_site(uint32_t pc) {
    const uint32_t p = pc & 0x1FFFFFFF;
    for (int32_t i = 0; i < g_site_count; ++i)
        if (g_sites[i].addr == p) return &g_sites[i];
    return nullptr;
}

// Searches eight neighbouring slots, wrapping at 512, for this site and object. Without a match it
// takes over the first expired slot, or else the oldest, with kept cleared.
ConeCache& cache_entry(uint32_t site, uint32_t object) {
    const uint32_t now = ws_now();
    const uint32_t start = ((object / 4 * 433) ^ (site / 4 * 119)) & 0x1FF;
    ConeCache* free_slot = nullptr;
    ConeCache* oldest = nullptr;
    for (uint32_t i = 0; i < 8; ++i) {
        ConeCache& e = g_cache[(start + i) & 0x1FF];
        // The unsigned difference stays right when the frame number wraps. An entry last used at
        // frame 100 is still live at 220 and expired at 221.
        const bool expired = !e.used || now - e.frame > 120;
        if (!expired && e.site == site && e.object == object) {
            e.frame = now;
            return e;
        }
        // The search goes on past a free slot, because the object's live entry may lie further
        // along and a second one would lose its kept state.
        if (expired && !free_slot) free_slot = &e;
        if (!oldest || now - e.frame > now - oldest->frame) oldest = &e;
    }
    ConeCache& e = free_slot ? *free_slot : *oldest;
    e = ConeCache{site, object, now, 0, 1};
    return e;
}

// Returns the case number that ws_nclip_keep_taken switches on, or -1 for other instructions. With
// opcode 1 the rt field selects the branch; with 6 and 7 it must be 0.
int32_t branch_kind(uint32_t word) {
    const uint32_t op = word >> 26;
    if (op == 1) {
        const uint32_t rt = (word >> 16) & 31;
        if (rt == 0) return 0;  // BLTZ
        if (rt == 1) return 1;  // BGEZ
        return -1;
    }
    if (op == 6 && ((word >> 16) & 31) == 0) return 2;  // BLEZ
    if (op == 7 && ((word >> 16) & 31) == 0) return 3;  // BGTZ
    return -1;
}
}  // namespace

extern "C" {

// Replaces the whole table and zeroes the counters and queue maxima. Entries past 256 are dropped,
// and missing arrays read as zeros, except queue_guards, which defaults to on.
int32_t ws_set_aspect_cone(const uint32_t* addrs, const uint32_t* words, const int32_t* thresholds,
                           const uint8_t* object_regs, const uint8_t* x_regs, const uint8_t* z_regs,
                           const uint8_t* y_regs, const uint8_t* queue_guards, int32_t n,
                           uint32_t forward_addr, int32_t object_type_offset,
                           int32_t hysteresis_pixels, int32_t queue_reserve,
                           const uint32_t* count_addrs, const int32_t* capacities,
                           const uint32_t* type_masks) {
    g_site_count = (addrs && n > 0) ? std::min(n, kCap) : 0;
    for (int32_t i = 0; i < g_site_count; ++i) {
        ConeSite& s = g_sites[i];
        s = ConeSite{};
        s.addr = addrs[i] & 0x1FFFFFFF;
        s.word = words ? words[i] : 0;
        s.threshold = thresholds ? thresholds[i] : 0;
        s.obj_reg = object_regs ? object_regs[i] & 31 : 0;
        s.x_reg = x_regs ? x_regs[i] & 31 : 0;
        s.z_reg = z_regs ? z_regs[i] & 31 : 0;
        s.y_reg = y_regs ? y_regs[i] & 31 : 0;
        s.queue_guard = queue_guards ? queue_guards[i] : 1;
    }
    g_cone = ConeShared{};
    g_cone.forward_addr = forward_addr;
    g_cone.type_offset = std::clamp(object_type_offset, 0, 65535);
    g_cone.hysteresis = std::clamp(hysteresis_pixels, 0, 256);
    g_cone.reserve = std::clamp(queue_reserve, 0, 256);
    for (int q = 0; q < 3; ++q) {
        g_cone.count_addrs[q] = count_addrs ? count_addrs[q] : 0;
        g_cone.capacities[q] = capacities ? capacities[q] : 0;
        g_cone.type_masks[q] = type_masks ? type_masks[q] : 0;
    }
    std::fill(std::begin(g_cache), std::end(g_cache), ConeCache{});
    ws_interp_sites_changed();
    return g_site_count;
}

int ws_aspect_cone_test(uint32_t pc, int guest_result, uint32_t object, int32_t x, int32_t z,
                        int32_t y) {
    ConeSite* s = find_site(pc);
    if (!s) return guest_result;
    ++s->counters[kCalls];
    const int32_t m = ws_cull_margin();
    if (m <= 0) {
        ++s->counters[kIdentity43];
        // Kept states from the widened cone must not feed the hysteresis when a margin returns
        // later.
        if (g_cone.widened) {
            std::fill(std::begin(g_cache), std::end(g_cache), ConeCache{});
            g_cone.widened = false;
        }
        return guest_result;
    }
    g_cone.widened = true;
    uint32_t counts[3];
    for (int q = 0; q < 3; ++q) {
        counts[q] = g_cone.count_addrs[q] ? (psx_bus_read16_raw(g_cone.count_addrs[q]) & 0xFFFF) : 0;
        g_cone.max_counts[q] = std::max(g_cone.max_counts[q], counts[q]);
    }
    // Fetched before the guest's own keep is handled, so that an object leaving the game's cone
    // already has kept set and gets the hysteresis band.
    ConeCache& c = cache_entry(s->addr, object);
    if (guest_result == 0) {
        ++s->counters[kVanillaKeep];
        c.kept = 1;
        return 0;
    }
    // The forward vector lies in guest memory as signed halfwords in the order x, z, y.
    const int32_t fx = static_cast<int16_t>(psx_bus_read16_raw(g_cone.forward_addr));
    const int32_t fz = static_cast<int16_t>(psx_bus_read16_raw(g_cone.forward_addr + 2));
    const int32_t fy = static_cast<int16_t>(psx_bus_read16_raw(g_cone.forward_addr + 4));
    auto visible = [&](int32_t margin) {
        return psx_gpu_ws_cone_visible(x, z, y, fx, fz, fy, s->threshold, margin) != 0;
    };
    // Objects inside this smaller margin skip the queue guard. With margin 53 and guard 16 it is
    // 37; the floor of 0 is needed because psx_gpu_ws_cone_visible rejects a negative margin.
    if (visible(std::max(m - g_ws.guard_pixels, 0))) {
        ++s->counters[kVisibleKeep];
        c.kept = 1;
        return 0;
    }
    const bool with_m = visible(m);
    // With margin 53 and hysteresis 8, an object kept last time stays up to 61, while a new one
    // beyond 53 is rejected.
    const bool with_h = !with_m && c.kept && visible(m + g_cone.hysteresis);
    if (!with_m && !with_h) {
        ++s->counters[kOutsideReject];
        c.kept = 0;
        return 1;
    }
    if (s->queue_guard) {
        bool full = object == 0;
        if (!full) {
            // Reads the type byte through an even halfword address; at an odd address the byte is
            // the upper half and is shifted down by 8.
            const uint32_t type =
                psx_bus_read16_raw((object + static_cast<uint32_t>(g_cone.type_offset)) & ~1u) >>
                    (((object + static_cast<uint32_t>(g_cone.type_offset)) & 1) * 8) & 0xFF;
            // Types from 32 up have no mask bit, and shifting by them would be undefined, so they
            // pass unguarded. The first queue whose mask holds the type decides.
            for (int q = 0; q < 3 && type < 32; ++q) {
                if (!(g_cone.type_masks[q] & (1u << type))) continue;
                // With capacity 64 and reserve 8 the queue counts as full from 56 entries on.
                full = static_cast<int32_t>(counts[q]) >= g_cone.capacities[q] - g_cone.reserve;
                break;
            }
        }
        if (full) {
            ++s->counters[kQueueReject];
            c.kept = 0;
            return 1;
        }
    }
    ++s->counters[with_m ? kGuardKeep : kHysteresisKeep];
    c.kept = 1;
    return 0;
}

// Returns 0 when no site matches, so the interpreter can try its other rules. A stored word of 0
// accepts any instruction. Coordinates are the registers' low halfwords read as signed: 0xFF00
// becomes -256.
int ws_aspect_cone_lookup(const uint32_t* regs, uint32_t pc, uint32_t word, int guest_result,
                          int* out) {
    const uint32_t p = pc & 0x1FFFFFFF;
    for (int32_t i = 0; i < g_site_count; ++i) {
        const ConeSite& s = g_sites[i];
        if (s.addr != p || (s.word != 0 && s.word != word)) continue;
        const int r = ws_aspect_cone_test(pc, guest_result, regs[s.obj_reg],
                                          static_cast<int16_t>(regs[s.x_reg]),
                                          static_cast<int16_t>(regs[s.z_reg]),
                                          static_cast<int16_t>(regs[s.y_reg]));
        if (out) *out = r;
        return 1;
    }
    return 0;
}

int ws_aspect_cone_site_stats(uint32_t pc, uint64_t out[9]) {
    const ConeSite* s = find_site(pc);
    if (!s || !out) return 0;
    out[0] = s->addr | 0x80000000u;
    std::copy(s->counters, s->counters + kCounters, out + 1);
    return 1;
}

// Highest counts since the last ws_set_aspect_cone, sampled only by tests that ran with a positive
// margin.
void ws_aspect_cone_queue_maxima(uint32_t out[3]) {
    std::copy(g_cone.max_counts, g_cone.max_counts + 3, out);
}

void ws_aspect_cone_totals(uint64_t out[8]) {
    std::fill(out, out + kCounters, 0);
    for (int32_t i = 0; i < g_site_count; ++i)
        for (int c = 0; c < kCounters; ++c) out[c] += g_sites[i].counters[c];
}

// Halts on too many entries where the cone setter trims. Exact marks are cleared, so
// ws_mark_nclip_exact_site has to follow each call.
int32_t ws_set_nclip_keep_sites(const uint32_t* addrs, const uint32_t* words, int32_t n) {
    if (n > kCap) crash_fatal_halt("tarnwheel: too many NCLIP keep sites");
    g_nclip_count = 0;
    if (addrs && n > 0) {
        for (int32_t i = 0; i < n; ++i) {
            // Without words every branch on zero found at the address counts.
            const uint32_t word = words ? words[i] : 0;
            if (words && branch_kind(word) < 0) crash_fatal_halt("tarnwheel: NCLIP keep site is not a branch on zero");
            g_nclip[i] = {addrs[i] & 0x1FFFFFFF, word, 0};
        }
        g_nclip_count = n;
    }
    ws_interp_sites_changed();
    return g_nclip_count;
}

int32_t ws_cone_sites_listed(void) { return g_site_count + g_nclip_count; }
int ws_cone_sites_have(uint32_t pc) {
    const uint32_t p = pc & 0x1FFFFFFF;
    for (int32_t i = 0; i < g_nclip_count; ++i)
        if (g_nclip[i].addr == p) return 1;
    return find_site(pc) ? 1 : 0;
}

void ws_mark_nclip_exact_site(uint32_t addr, uint32_t word) {
    const uint32_t p = addr & 0x1FFFFFFF;
    for (int32_t i = 0; i < g_nclip_count; ++i) {
        if (g_nclip[i].addr == p && g_nclip[i].word == word) {
            g_nclip[i].exact = 1;
            return;
        }
    }
    crash_fatal_halt("tarnwheel: NCLIP exact site is not listed");
}

// The guest's result stands unless the rescue supplies a sign, which then goes through the
// branch's own comparison with zero. With sign -1, BGEZ is not taken even if the guest's value of
// 0 took it.
int ws_nclip_keep_taken(uint32_t pc, uint32_t word, int32_t nclip_value, int guest_result) {
    if (ws_cull_margin() <= 0 || !ws_precise_nclip_active()) return guest_result;
    const uint32_t p = pc & 0x1FFFFFFF;
    for (int32_t i = 0; i < g_nclip_count; ++i) {
        const NclipKeep& e = g_nclip[i];
        // An entry without a word still requires a branch on zero, so other code at the address is
        // left alone.
        if (e.addr != p || (e.word != word && (e.word != 0 || branch_kind(word) < 0))) continue;
        int32_t sign = 0;
        const int ok = e.exact ? psx_gte_nclip_rescue_prev(nclip_value, &sign)
                               : psx_gte_nclip_rescue_last(nclip_value, &sign);
        if (!ok) return guest_result;
        int r = guest_result;
        switch (branch_kind(word)) {
            case 0: r = sign < 0; break;
            case 1: r = sign >= 0; break;
            case 2: r = sign <= 0; break;
            case 3: r = sign > 0; break;
            default: break;
        }
        if (r != guest_result) ++g_nclip_rescues;
        return r;
    }
    return guest_result;
}

uint64_t ws_nclip_rescue_count(void) { return g_nclip_rescues; }
}
