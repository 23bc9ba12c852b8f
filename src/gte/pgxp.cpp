// Precision services in their present extent: the switches, the generation
// counters and the precise screen FIFO that the perspective transform fills
// and NCLIP reads. The memory shadow, the CPU hooks and both screen grids
// are not built yet; their entry points keep the behaviour of a switched-off
// feature.
#include "gte/pgxp.h"

#include <cmath>

#include "gte/gte.h"
#include "psx_runtime.h"

namespace {

// Record flags.
constexpr uint16_t kXValid = 1, kYValid = 2, kZValid = 4, k3dValid = 8, kXLoose = 0x10,
                   kYLoose = 0x20;

struct SxyRecord {
    int32_t x, y;  // 16.16
    int16_t z;
    uint16_t flags;
    uint32_t raw;
    uint32_t generation;
    float rec3d[4];
};

// Lookup-statistics slots fed here.
enum { kStatPushes = 9, kStatAccepted = 11, kStatRejected = 12, kStatNclips = 18,
       kStatCullDisagree = 19, kStatCullCorrect = 20, kStatCount = 27 };

struct PgxpState {
    bool enabled = false;        // memory tracking requested
    uint32_t generation = 1;     // starts at 1
    uint32_t suspend_depth = 0;
    SxyRecord fifo[4] = {};      // GTE data registers 12..15
    uint64_t stats[kStatCount] = {};
    bool projection_correction = false;
    bool position_fallback = true;
    bool preserve_projection = false;
    bool culling = false;
    float tolerance = 0.5f;
    bool geom_enabled = false;
    uint32_t geom_generation = 1;
};
PgxpState g_pgxp;

bool current(const SxyRecord& r) { return r.generation == g_pgxp.generation; }

SxyRecord reset_record(uint32_t value) {
    SxyRecord r{};
    r.raw = value;
    r.generation = g_pgxp.generation;
    return r;
}

void bump_geom_generation() {
    if (++g_pgxp.geom_generation == 0) g_pgxp.geom_generation = 1;
    psx_gte_nclip_clear_records();
}

// One axis of the vertex check: the integer part must match the raw half
// (within one unit for a loose value), then the tolerance applies.
int check_axis(int32_t p, int16_t i, bool loose) {
    const int64_t d = (int64_t)p - ((int64_t)i << 16);
    double dist;
    if (loose) {
        if (d < -0xFFFF || d > 0x1FFFF) return 1;
        dist = d < 0 ? -d / 65536.0 : (d >= 0x10000 ? (d - 0x10000) / 65536.0 : 0.0);
    } else {
        if (d < 0 || d > 0xFFFF) return 1;
        dist = d / 65536.0;
    }
    const float t = g_pgxp.tolerance;
    if (t >= 0 && dist > t) return 2;
    return 0;
}

int check_vertex(const SxyRecord& r) {
    int a = check_axis(r.x, (int16_t)r.raw, r.flags & kXLoose);
    int b = check_axis(r.y, (int16_t)(r.raw >> 16), r.flags & kYLoose);
    return a ? a : b;
}

}  // namespace

extern "C" {

void pgxp_set_memory_tracking(int on) { g_pgxp.enabled = on != 0; }
int pgxp_enabled(void) { return g_pgxp.enabled; }
int pgxp_tracking_active(void) { return g_pgxp.enabled && g_pgxp.suspend_depth == 0; }
void pgxp_bump_generation(void) {
    if (++g_pgxp.generation == 0) g_pgxp.generation = 1;
}
uint32_t pgxp_generation(void) { return g_pgxp.generation; }
void pgxp_suspend(void) { ++g_pgxp.suspend_depth; }
void pgxp_resume(void) {
    if (g_pgxp.suspend_depth) --g_pgxp.suspend_depth;
}
uint32_t pgxp_suspend_depth(void) { return g_pgxp.suspend_depth; }

void pgxp_push_sxy(int32_t x, int32_t y, uint16_t z, uint32_t raw) {
    if (!pgxp_tracking_active()) return;
    g_pgxp.stats[kStatPushes]++;
    SxyRecord* f = g_pgxp.fifo;
    f[0] = f[1];
    f[1] = f[2];
    f[2] = SxyRecord{x, y, (int16_t)z, (uint16_t)(z ? kXValid | kYValid | kZValid : kXValid | kYValid),
                     raw, g_pgxp.generation, {0, 0, 0, 0}};
    f[3] = f[2];
}

void pgxp_set_sxy_3d(const float rec[4]) {
    if (!pgxp_tracking_active() || !g_pgxp.projection_correction) return;
    for (int i = 0; i < 4; ++i) g_pgxp.fifo[2].rec3d[i] = rec[i];
    g_pgxp.fifo[2].flags |= k3dValid;
    g_pgxp.fifo[3] = g_pgxp.fifo[2];
}

int pgxp_rtp_precise(int64_t, int64_t, int64_t, int, int16_t, int16_t, uint16_t, uint32_t, int32_t,
                     int32_t, int32_t, int32_t, int32_t*, int32_t*) {
    return 0;  // preserve_projection's floating-point path is not built yet
}

int pgxp_check_precise_sxy(int32_t x, int32_t y, uint32_t word) {
    const bool ok = check_axis(x, (int16_t)word, false) != 1 && check_axis(y, (int16_t)(word >> 16), false) != 1;
    g_pgxp.stats[ok ? kStatAccepted : kStatRejected]++;
    return ok;
}

void pgxp_on_sxy_write(uint32_t reg, uint32_t value) {
    if (reg < 12 || reg > 15 || g_pgxp.suspend_depth) return;
    SxyRecord* f = g_pgxp.fifo;
    if (reg == 15) {
        f[0] = f[1];
        f[1] = f[2];
        f[2] = reset_record(value);
        f[3] = f[2];
    } else {
        f[reg - 12] = reset_record(value);
        if (reg == 14) f[3] = f[2];
    }
}

int pgxp_sxy_entry(uint32_t index, uint32_t raw, int check_raw, int32_t* out_x, int32_t* out_y) {
    if (index > 3) return 0;
    const SxyRecord& r = g_pgxp.fifo[index];
    if (!current(r) || (r.flags & (kXValid | kYValid)) != (kXValid | kYValid)) return 0;
    if (check_raw && r.raw != raw) return 0;
    if (out_x) *out_x = r.x;
    if (out_y) *out_y = r.y;
    return 1;
}

int pgxp_nclip_precise(uint32_t sxy0, uint32_t sxy1, uint32_t sxy2, int64_t* out) {
    if (!pgxp_tracking_active()) return 0;
    const uint32_t raw[3] = {sxy0, sxy1, sxy2};
    for (int k = 0; k < 3; ++k) {
        const SxyRecord& r = g_pgxp.fifo[k];
        if (!current(r) || (r.flags & (kXValid | kYValid)) != (kXValid | kYValid) || r.raw != raw[k])
            return 0;
        if (check_vertex(r) != 0) return 0;
    }
    const SxyRecord* f = g_pgxp.fifo;
    const int64_t ax = (int64_t)f[1].x - f[0].x, ay = (int64_t)f[1].y - f[0].y;
    const int64_t bx = (int64_t)f[2].x - f[0].x, by = (int64_t)f[2].y - f[0].y;
    if (out) *out = ax * by - bx * ay;
    g_pgxp.stats[kStatNclips]++;
    return 1;
}

void pgxp_mvmva(const PgxpMvmvaRecord*) {}
void pgxp_after_gte_command(uint32_t) {}
void pgxp_count_cull(int disagreement, int corrected) {
    if (disagreement) g_pgxp.stats[kStatCullDisagree]++;
    if (corrected) g_pgxp.stats[kStatCullCorrect]++;
}
void pgxp_get_lookup_stats(uint64_t out[27]) {
    for (int i = 0; i < kStatCount; ++i) out[i] = g_pgxp.stats[i];
}

void pgxp_set_projection_correction(int on) {
    if (g_pgxp.projection_correction != (on != 0)) pgxp_bump_generation();
    g_pgxp.projection_correction = on != 0;
}
int pgxp_projection_correction(void) { return g_pgxp.projection_correction; }
void pgxp_set_position_fallback(int on) { g_pgxp.position_fallback = on != 0; }
int pgxp_position_fallback(void) { return g_pgxp.position_fallback; }
void pgxp_set_preserve_projection(int on) { g_pgxp.preserve_projection = on != 0; }
int pgxp_preserve_projection(void) { return g_pgxp.preserve_projection; }
void pgxp_set_culling(int on) { g_pgxp.culling = on != 0; }
int pgxp_culling(void) { return g_pgxp.culling; }
void pgxp_set_tolerance(float t) { g_pgxp.tolerance = t; }
float pgxp_tolerance(void) { return g_pgxp.tolerance; }

// The geometry grid itself is not built: the switch is kept (precise culling
// reads it) and every switch starts a new grid generation.
void pgxp_geom_set_enabled(int flag) {
    g_pgxp.geom_enabled = flag != 0;
    bump_geom_generation();
}
int pgxp_geom_enabled(void) { return g_pgxp.geom_enabled; }
int pgxp_geom_grid_allocated(void) { return 0; }
int pgxp_geom_suspended(void) { return 0; }
uint32_t pgxp_geom_generation(void) { return g_pgxp.geom_generation; }
void pgxp_geom_invalidate(void) {
    pgxp_bump_generation();
    bump_geom_generation();
}
void pgxp_geom_record(uint32_t, int32_t, int32_t) {}
int pgxp_view_grid_active(void) { return 0; }
void pgxp_view_grid_record(uint32_t, uint32_t, const int16_t*, const int16_t*, const int32_t*,
                           uint32_t) {}

// CPU-side hooks of the interpreter and translated code: the memory shadow
// they feed is not built yet.
void pgxp_alu_hook(PsxCpuContext*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void pgxp_load_hook(PsxCpuContext*, uint32_t, uint32_t, uint32_t) {}
void pgxp_store_hook(PsxCpuContext*, uint32_t, uint32_t, uint32_t) {}
void pgxp_muldiv_hook(PsxCpuContext*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void pgxp_cop2_hook(PsxCpuContext*, uint32_t, uint32_t, uint32_t) {}
void pgxp_swc2_hook(uint32_t, uint32_t) {}
}
