// NCLIP: the winding of the triangle in the screen FIFO. MAC0 keeps the
// console's value; precise culling may replace it by a value with the sign of
// the precise positions, and a widened sign of the latest and previous NCLIP
// is kept for the cull-site hooks. Per-site statistics feed the debug server.
#include <initializer_list>

#include "gte/gte_internal.h"
#include "core/core_overlay_links.h"
#include "core/host_frame.h"
#include "gte/pgxp.h"
#include "gte/widescreen.h"
#include "psx_runtime.h"

namespace {

// What one NCLIP left behind. The sign and generation mean something only while state is 1.
struct NclipRecord {
    uint8_t state;  // 1: widened sign computed from precise positions
    int32_t value;  // MAC0 written by that NCLIP
    int8_t sign;
    uint8_t valid;  // the widened sign may be used
    // Geometry generation at the time the sign was computed. rescue refuses the record once the
    // generation has moved on.
    uint32_t generation;
};

// Tied to the hash in table_slot, which yields 8 bits and wraps with 0xFF, so the size cannot
// change alone.
constexpr int kTableSize = 256;

// Open-addressed table in which a site of 0 marks a free entry. Entries are not removed one by
// one, so a probe may stop at the first free one.
struct SiteTable {
    GteNclipSiteStat e[kTableSize];
    uint32_t full;
};

struct NclipState {
    NclipRecord latest, prev;
    uint64_t rescued, fallback, disagreements;
    SiteTable sites, queries;
    bool trace;
};

NclipState g_nclip{};

int8_t sign_of(int64_t v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

// Finds or claims the entry for a nonzero key. The top byte of the product picks the start, and
// each step tries two neighbours, so 128 steps cover all 256 entries. Key 1 starts at 158, then
// tries 159, 160 and so on. A full table returns null and counts the miss.
GteNclipSiteStat* table_slot(SiteTable& t, uint32_t key) {
    uint32_t i = (key * 0x9E3779B1u) >> 24;
    for (int step = 0; step < 128; ++step) {
        for (uint32_t j : {i, (i + 1) & 0xFF}) {
            GteNclipSiteStat& s = t.e[j];
            if (s.site == key) return &s;
            if (s.site == 0) {
                s.site = key;
                return &s;
            }
        }
        i = (i + 2) & 0xFF;
    }
    t.full++;
    return nullptr;
}

// Copies used entries in table order, up to capacity. With a null out it only counts them, under
// the same limit.
int copy_table(const SiteTable& t, GteNclipSiteStat* out, int capacity) {
    int n = 0;
    for (const auto& s : t.e) {
        if (s.site == 0) continue;
        if (n >= capacity) break;
        if (out) out[n] = s;
        ++n;
    }
    return n;
}

bool tracking_suspended() { return pgxp_geom_suspended() != 0; }
uint32_t frame_now() { return (uint32_t)host_frame_number; }
uint32_t last_store_pc() { return psx_last_store_pc; }
bool overlay_shadow() { return psx_core_overlay_links.in_shadow_run(); }

// Matches a record by the MAC0 value it wrote. On any refusal it returns 0 and leaves *sign
// untouched.
int rescue(const NclipRecord& r, int32_t value, int32_t* sign) {
    if (r.state != 1 || !r.valid || r.value != value) return 0;
    if (r.generation != pgxp_geom_generation() || gte_shadow_active() || tracking_suspended()) return 0;
    if (sign) *sign = r.sign;
    return 1;
}

}  // namespace

void psx_gte_nclip(GteWorkState& w) {
    // 1. The console's value.
    const int64_t sx0 = w.SXY[0].x, sy0 = w.SXY[0].y;
    const int64_t sx1 = w.SXY[1].x, sy1 = w.SXY[1].y;
    const int64_t sx2 = w.SXY[2].x, sy2 = w.SXY[2].y;
    // Twice the signed area, in 64 bits because it can exceed 32. (0,0), (10,0), (0,10) gives 100,
    // and swapping the last two points gives -100.
    int64_t m = sx0 * (sy1 - sy2) + sx1 * (sy2 - sy0) + sx2 * (sy0 - sy1);
    if (m > 0x7FFFFFFFLL) w.FLAG |= GTE_FLAG_MAC0_POS;
    else if (m < -0x80000000LL) w.FLAG |= GTE_FLAG_MAC0_NEG;
    int32_t v = (int32_t)m;

    auto word = [&](int k) { return ((uint32_t)(uint16_t)w.SXY[k].y << 16) | (uint16_t)w.SXY[k].x; };
    const uint32_t raw[3] = {word(0), word(1), word(2)};
    const bool shadow = gte_shadow_active();
    const bool suspended = tracking_suspended();

    // 2. Precise culling.
    if (pgxp_geom_enabled() && !shadow && !suspended && !overlay_shadow()) {
        int64_t P;
        // The console's value is kept when the precise result is zero or has the same sign.
        if (pgxp_nclip_precise(raw[0], raw[1], raw[2], &P) && P != 0 && sign_of(P) != sign_of(v)) {
            const bool culling = pgxp_culling() != 0;
            if (culling) {
                uint64_t mag = P < 0 ? (uint64_t)0 - (uint64_t)P : (uint64_t)P;
                // Scales down by 2^32, rounding to nearest: 0x180000000 becomes 2. A result of 0
                // is raised to 1 so that the sign survives, and the upper limit keeps it within
                // int32_t.
                uint64_t r = (mag + 0x80000000ull) >> 32;
                if (r < 1) r = 1;
                if (r > 0x7FFFFFFF) r = 0x7FFFFFFF;
                v = (int32_t)(sign_of(P) * (int64_t)r);
            }
            // The sign difference is counted even with culling off. The second argument tells
            // whether v was replaced.
            pgxp_count_cull(1, culling ? 1 : 0);
        }
    }

    // 3. Shift the records.
    NclipState& n = g_nclip;
    const uint8_t latest_state = n.latest.state;
    n.prev = n.latest;
    // During a shadow run or suspended tracking the older record is shifted but disabled, so
    // rescue will not accept it.
    n.prev.state = (!shadow && !suspended) ? latest_state : 0;
    // This is the value after precise culling, the same one that goes to MAC0, because later
    // lookups compare against it.
    n.latest.value = v;
    n.latest.state = 0;
    n.latest.valid = 0;

    // 4. Widened sign from precise positions.
    if (ws_precise_nclip_active() && !shadow && !suspended) {
        int32_t px[3], py[3];
        bool have = true;
        // One vertex without a precise position ends the search, and the triangle counts as a
        // fallback.
        for (int k = 0; k < 3 && have; ++k)
            have = pgxp_sxy_entry((uint32_t)k, raw[k], 1, &px[k], &py[k]) != 0;
        if (!have) {
            n.fallback++;
        } else {
            n.rescued++;
            // Same orientation as m above, so the two signs can be compared directly. Differences
            // are taken in 64 bits to avoid overflow.
            int64_t W = (int64_t)(px[1] - (int64_t)px[0]) * (py[2] - (int64_t)py[0]) -
                        (int64_t)(px[2] - (int64_t)px[0]) * (py[1] - (int64_t)py[0]);
            n.latest.sign = sign_of(W);
            n.latest.state = 1;
            n.latest.generation = pgxp_geom_generation();

            const uint32_t h = psx_gte_plane_distance(w.H) / 2;
            bool all_ok = true, any_edge = false;
            for (int k = 0; k < 3; ++k) {
                // The depth FIFO has four entries and the screen FIFO three, so vertex k pairs
                // with SZ[k + 1].
                const uint32_t sz = w.SZ[k + 1];
                const int32_t ix = px[k] >> 16, iy = py[k] >> 16;
                const int32_t sx = w.SXY[k].x, sy = w.SXY[k].y;
                bool ok = sz != 0 && sz >= h && ix >= -4095 && ix <= 4095 && iy == sy;
                // An edge vertex is one whose stored X sits at the screen limit while the precise
                // X lies beyond it: 1023 stored with 1100 precise qualifies, 1023 with 1023 does
                // not. Other vertices must match exactly in X.
                bool edge = (sx == 1023 && ix >= 1024) || (sx == -1024 && ix < -1024);
                if (!edge && ix != sx) ok = false;
                all_ok = all_ok && ok;
                any_edge = any_edge || edge;
            }
            // All three vertices must pass and at least one must be an edge vertex. Without one,
            // rescue ignores the widened sign.
            n.latest.valid = (all_ok && any_edge) ? 1 : 0;

            // 5. Disagreement and per-site statistics.
            const bool disagree = (v >= 0 && W < 0) || (v <= 0 && W > 0);
            // A zero v against a nonzero W counts as a disagreement too.
            if (disagree) n.disagreements++;
            uint32_t key = last_store_pc();
            // Key 0 would match a free entry, so it is counted under 1.
            if (key == 0) key = 1;
            if (GteNclipSiteStat* s = table_slot(n.sites, key)) {
                s->count++;
                if (disagree) s->x++;
                bool rail = false;
                for (int k = 0; k < 3; ++k) {
                    int32_t a = w.SXY[k].x, b = w.SXY[k].y;
                    if (a == -1024 || a == 1023 || b == -1024 || b == 1023) rail = true;
                }
                // In this table y counts triangles with at least one coordinate at a limit, and x
                // counts disagreements.
                if (rail) s->y++;
                s->frame = frame_now();
            }
        }
    }

    // 6.
    w.MAC[0] = v;
}

extern "C" {

int psx_gte_nclip_rescue_last(int32_t value, int32_t* sign) { return rescue(g_nclip.latest, value, sign); }
int psx_gte_nclip_rescue_prev(int32_t value, int32_t* sign) { return rescue(g_nclip.prev, value, sign); }

// Returns the sign of value, or the widened sign when tracing is on and value equals the latest
// MAC0 with a computed sign. In the query table x counts answers that differ from the plain sign
// and y counts queries answered with it.
int32_t psx_gte_nclip_sign(int32_t value, uint32_t site) {
    NclipState& n = g_nclip;
    int32_t own = sign_of(value);
    int32_t r = own;
    bool used = false;
    if (n.trace && n.latest.state == 1 && value == n.latest.value) {
        r = n.latest.sign;
        used = true;
    }
    if (!gte_shadow_active() && !tracking_suspended()) {
        // Site 0 marks a free slot, so it is kept as 1 (as the NCLIP table does).
        if (GteNclipSiteStat* s = table_slot(n.queries, site ? site : 1)) {
            s->count++;
            if (used && r != own) s->x++;
            if (!used) s->y++;
            s->frame = frame_now();
        }
    }
    return r;
}

void psx_gte_nclip_stats(uint64_t* rescued, uint64_t* fallback, uint64_t* disagreements) {
    if (rescued) *rescued = g_nclip.rescued;
    if (fallback) *fallback = g_nclip.fallback;
    if (disagreements) *disagreements = g_nclip.disagreements;
}

int psx_gte_nclip_site_stats(GteNclipSiteStat* out, int capacity) {
    return copy_table(g_nclip.sites, out, capacity);
}
int psx_gte_nclip_query_stats(GteNclipSiteStat* out, int capacity) {
    return copy_table(g_nclip.queries, out, capacity);
}

// Clears only the two site tables. The running totals, the records and the trace flag stay.
void psx_gte_nclip_stats_reset(void) {
    g_nclip.sites = SiteTable{};
    g_nclip.queries = SiteTable{};
}

void psx_gte_set_nclip_trace(int flag) { g_nclip.trace = flag != 0; }
int psx_gte_nclip_trace(void) { return g_nclip.trace ? 1 : 0; }

void psx_gte_nclip_reset(void) {
    NclipState& n = g_nclip;
    n.latest = NclipRecord{};
    n.prev = NclipRecord{};
    n.rescued = n.fallback = n.disagreements = 0;
    n.sites = SiteTable{};
    n.queries = SiteTable{};
    n.trace = false;
}

// Both rescue calls return 0 after this until an NCLIP stores a usable widened sign again.
// Statistics are kept.
void psx_gte_nclip_clear_records(void) {
    g_nclip.latest = NclipRecord{};
    g_nclip.prev = NclipRecord{};
}

}  // extern "C"
