// Private state shared by the precision-geometry files: the record stores,
// the CPU-mode doubles and the switches.
#pragma once
#include <cstdint>

#include "core/guest_memory.h"
#include "gte/pgxp.h"

namespace pgxp {

// Record flags.
constexpr uint16_t kXValid = 1, kYValid = 2, kZValid = 4, k3dValid = 8, kXLoose = 0x10,
                   kYLoose = 0x20;

struct Double {
    double value;
    uint32_t raw;
    uint32_t generation;
};

constexpr uint32_t kMemRecords = 0x440000;
constexpr uint32_t kScratchRecords = 256;
constexpr uint32_t kStoreLogSize = 0x40000;

struct UndoEntry {
    PgxpValue* rec;
    uint32_t bit;
    PgxpValue old;
};

struct State {
    bool enabled = false;   // memory tracking requested
    uint32_t suspend_depth = 0;
    bool deferred_bump = false;
    uint32_t generation = 1;
    PgxpValue* mem = nullptr;  // memory shadow, allocated on first switch-on
    PgxpValue scratch[kScratchRecords] = {};
    PgxpValue regs[34] = {};   // r0..r31, HI, LO
    PgxpValue gte_data[32] = {};
    PgxpValue gte_ctrl[32] = {};
    Double dregs[34] = {};
    Double dgte_data[32] = {};
    Double dgte_ctrl[32] = {};
    PgxpStoreLogEntry* store_log = nullptr;
    uint64_t store_seq = 0;
    const uint32_t* log_pc = nullptr;
    const uint32_t* log_frame = nullptr;
    // Checkpoint of the shadows.
    uint32_t cp_depth = 0;
    bool cp_overflow = false;
    uint8_t* cp_bitmap = nullptr;
    PgxpValue* cp_mem = nullptr;
    UndoEntry* undo = nullptr;
    uint32_t undo_count = 0, undo_cap = 0;
    PgxpValue cp_regs[34], cp_gte_data[32], cp_gte_ctrl[32];
    Double cp_dregs[34], cp_dgte_data[32], cp_dgte_ctrl[32];
    uint32_t cp_generation = 0, cp_suspend_depth = 0;
    bool cp_deferred = false;
    // Switches.
    bool cpu_mode = false;
    bool projection_correction = false;
    bool position_fallback = true;
    bool preserve_projection = false;
    bool culling = false;
    bool texture_correction = false;
    float tolerance = 0.5f;
    bool mod_active = false, mod_cpu = false, mod_culling = false;
    uint64_t stats[27] = {};
};
extern State g;

// Lookup-statistics slots.
enum {
    kStatLookups, kStatHitMem, kStatHitGrid, kStatMiss, kStatStale, kStatMismatch, kStatBeyond,
    kStatBeyondDepth, kStatHitDepth, kStatPushes, kStatSwc2, kStatAccepted, kStatRejected,
    kStatTri3, kStatTri12, kStatTri0, kStatQuad4, kStatQuadFewer, kStatNclips, kStatCullDisagree,
    kStatCullCorrect, kStatDepthLookups, kStatDepthHits, kStatDepthMiss, kStatDepthRaw,
    kStatDepthNoXY, kStatDepthNoZ, kStatCount
};

inline bool current(const PgxpValue& r) { return r.generation == g.generation; }
inline bool usable(const Double& d, uint32_t v) { return d.generation == g.generation && d.raw == v; }
inline void reset(PgxpValue& r, uint32_t v) {
    r = PgxpValue{};
    r.raw = v;
    r.generation = g.generation;
}
inline void set_double(Double& d, double value, uint32_t raw) { d = Double{value, raw, g.generation}; }
void touch(PgxpValue& r, uint32_t v);
// Index of a guest word in the memory shadow, or -1 (scratchpad separately).
inline int64_t mem_index(uint32_t addr) {
    const uint32_t b = addr & 0x1FFFFFFF;
    if (b <= 0x7FFFFF) return (b & psx_ram_mask) >> 2;
    if (b >= 0x800000 && b <= 0xFFFFFF) return 0x200000 + ((b - 0x800000) >> 2);
    if (b >= 0x1F000000 && b <= 0x1F0FFFFF) return 0x400000 + ((b - 0x1F000000) >> 2);
    return -1;
}
inline PgxpValue* find(uint32_t addr, uint32_t* bit) {
    if ((addr & 0x1FFFFC00) == 0x1F800000) {
        const uint32_t i = (addr >> 2) & 0xFF;
        *bit = kMemRecords + i;
        return &g.scratch[i];
    }
    if (!g.mem) return nullptr;
    const int64_t i = mem_index(addr);
    if (i < 0) return nullptr;
    *bit = (uint32_t)i;
    return &g.mem[i];
}
// The record's old contents kept for the checkpoint in progress.
void note(PgxpValue* rec, uint32_t bit);
// Record of a guest word: the undo-noting lookup and the plain one.
inline PgxpValue* lookup_noted(uint32_t addr) {
    uint32_t bit;
    PgxpValue* r = find(addr, &bit);
    if (r && g.cp_depth) note(r, bit);
    return r;
}
inline PgxpValue* lookup_plain(uint32_t addr) {
    uint32_t bit;
    return find(addr, &bit);
}
// Bytes held by the screen grids and their undo storage.
uint64_t grid_allocated_bytes();
// One entry of the store log (a ring) for a store of value at addr whose
// record is now dst.
inline void store_log_push(uint32_t addr, uint32_t value, uint8_t op, uint8_t reg, bool src_live,
                           uint16_t src_flags, const PgxpValue* dst) {
    if (!g.store_log) return;
    const uint64_t s = g.store_seq++;
    const bool live = dst && current(*dst);
    g.store_log[s & (kStoreLogSize - 1)] = PgxpStoreLogEntry{
        s, g.log_frame ? *g.log_frame : 0, g.log_pc ? *g.log_pc : 0, addr, value, op, reg,
        (uint8_t)src_live, 0, src_flags, (uint16_t)(live ? dst->flags : 0), live ? dst->x : 0,
        live ? dst->y : 0};
}

}  // namespace pgxp
