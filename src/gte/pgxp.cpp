// Precision geometry value model: the record stores (memory, scratchpad,
// CPU and GTE registers), bulk invalidation by generation, suspension, the
// render-pass checkpoint that rolls the shadows back, and both ends of the
// chain on the GTE and GPU side (screen FIFO, vertex look-ups, counters).
#include "gte/pgxp.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "bus/bus.h"
#include "gte/gte.h"
#include "gte/pgxp_internal.h"

namespace pgxp {

// Follows unrounded screen positions alongside the guest words that hold the rounded ones. A GTE
// projection pushes a record into the screen FIFO, a register store copies it to the record of the
// memory address, and the GPU look-ups fetch it there and accept it if it still agrees with the
// packet word. A record is live while its generation equals the global one in g, so raising that
// number drops them together. Between checkpoint begin and end, memory writes are noted in an undo
// log and register records are restored from copies.
State g;

namespace {

// One bit for each memory and scratchpad record, set once its old value is in the undo log.
constexpr uint32_t kBitmapBits = kMemRecords + kScratchRecords;
// Both must stay powers of two: positions are found by masking a running sequence number with size
// - 1.
constexpr uint32_t kTriRingSize = 0x10000, kMissRingSize = 8192;

// One failed depth look-up. The reasons are 1 for no live record, 2 for a different word, 3 for X
// and Y not both valid, and 4 for no usable depth.
struct MissEntry {
    uint64_t seq;
    uint32_t addr, packet, shadow;
    uint8_t flags, live, reason, zero;
};
// These sizes are a contract: the rings and the store log are handed out as raw memory, and
// pgxp_loop_same compares PgxpValue arrays bytewise.
static_assert(sizeof(MissEntry) == 24);
static_assert(sizeof(PgxpValue) == 36);
static_assert(sizeof(PgxpStoreLogEntry) == 40);

uint8_t* g_tri_ring = nullptr;
// Counts pushes and never wraps to the ring size, so it also tells how much of the ring is filled.
uint64_t g_tri_seq = 0;
MissEntry* g_miss_ring = nullptr;
uint64_t g_miss_seq = 0;

// Writes straight over the records without noting them, so an open checkpoint has to be marked as
// overflowed by the caller.
void clear_all_shadows() {
    if (g.mem) std::memset(g.mem, 0, sizeof(PgxpValue) * kMemRecords);
    std::memset(g.scratch, 0, sizeof g.scratch);
    std::memset(g.regs, 0, sizeof g.regs);
    std::memset(g.gte_data, 0, sizeof g.gte_data);
    std::memset(g.gte_ctrl, 0, sizeof g.gte_ctrl);
    std::memset(g.dregs, 0, sizeof g.dregs);
    std::memset(g.dgte_data, 0, sizeof g.dgte_data);
    std::memset(g.dgte_ctrl, 0, sizeof g.dgte_ctrl);
}

}  // namespace

// Saves a record for the open checkpoint; it has to run before the record is changed, because it
// copies the current contents as the old value.
void note(PgxpValue* rec, uint32_t bit) {
    if (!g.cp_depth || g.cp_overflow) return;
    // Without a bitmap, or with a memory pool other than the one present at the start, the log
    // cannot be complete. The overflow mark makes pgxp_checkpoint_end drop the records instead.
    if (!g.cp_bitmap || (bit < kMemRecords && g.mem != g.cp_mem)) {
        g.cp_overflow = true;
        return;
    }
    // The first note holds the value from before the pass; a second one would hold a value written
    // during it.
    if (g.cp_bitmap[bit >> 3] & (1u << (bit & 7))) return;
    if (g.undo_count == g.undo_cap) {
        const uint32_t cap = g.undo_cap ? g.undo_cap * 2 : 0x10000;
        void* p = std::realloc(g.undo, sizeof(UndoEntry) * cap);
        // A failed realloc leaves the old block in g.undo, so the entries logged so far can still
        // be undone.
        if (!p) {
            g.cp_overflow = true;
            return;
        }
        g.undo = (UndoEntry*)p;
        g.undo_cap = cap;
    }
    g.undo[g.undo_count++] = UndoEntry{rec, bit, *rec};
    g.cp_bitmap[bit >> 3] |= (uint8_t)(1u << (bit & 7));
}

namespace {

// The packet word is kept next to the shadow word for comparison. A null record is logged with
// shadow and flags 0, and if the ring cannot be allocated the entry is dropped.
void miss_push(uint32_t addr, uint32_t packet, const PgxpValue* r, uint8_t reason, bool live) {
    if (!g_miss_ring) {
        g_miss_ring = (MissEntry*)std::calloc(kMissRingSize, sizeof(MissEntry));
        if (!g_miss_ring) return;
    }
    const uint64_t s = g_miss_seq++;
    g_miss_ring[s & (kMissRingSize - 1)] =
        MissEntry{s, addr, packet, r ? r->raw : 0, (uint8_t)(r ? r->flags : 0), (uint8_t)live, reason, 0};
}

// One axis of the vertex check (0 ok, 1 mismatch) and its distance in pixels.
int axis(int32_t p, int32_t i, uint16_t half, bool loose, double* dist) {
    // Distance of the precise value from the left or top edge of pixel i, in 16.16.
    const int64_t d = (int64_t)p - ((int64_t)i << 16);
    if (loose) {
        // A loose half may lie up to almost a pixel outside on either side. The distance is
        // counted from the pixel's nearer edge: d = 0x18000 gives 0.5, and inside the pixel it is
        // 0.
        if (d < -0xFFFF || d > 0x1FFFF) return 1;
        *dist = d < 0 ? -d / 65536.0 : (d >= 0x10000 ? (d - 0x10000) / 65536.0 : 0.0);
        return 0;
    }
    const int16_t sh = (int16_t)half;
    // The wider window needs an integer away from the clamp limits -1024 and 1023, where the true
    // position may be far off, and a half whose bits 11 and 12 repeat its sign.
    const bool window = g.preserve_projection && i >= -1023 && i <= 1022 &&
                        (((half >> 11) & 3) == ((sh < 0) ? 3u : 0u));
    if (window) {
        // Just under 4 pixels below and just under 5 above.
        if (d < -0x3FFFF || d > 0x4FFFF) return 1;
    } else if ((d >> 16) != 0) {
        return 1;
    }
    *dist = (d < 0 ? -d : d) / 65536.0;
    return 0;
}

}  // namespace

// Adapts a record to a new word, keeping the half that did not change. Going from 0x00100020 to
// 0x00100021 loses X, depth and the 3D record, while Y stays valid.
void touch(PgxpValue& r, uint32_t v) {
    if (r.raw != v) r.flags &= (uint16_t)~k3dValid;
    if (((r.raw ^ v) & 0xFFFF) && (r.flags & kXValid)) r.flags &= (uint16_t)~(kXValid | kZValid | kXLoose);
    if (((r.raw ^ v) >> 16) && (r.flags & kYValid)) r.flags &= (uint16_t)~(kYValid | kZValid | kYLoose);
    // Stored last, since the tests above compare against the old word.
    r.raw = v;
}

}  // namespace pgxp

using namespace pgxp;

extern "C" {


// A record that is not live is left alone; giving it a new word would not make it live.
void pgxp_value_touch(PgxpValue* rec, uint32_t value) {
    if (rec && current(*rec)) touch(*rec, value);
}

// The interpreter calls the after-instruction hook through the core's links
// while the flag is set.
static void set_active(bool on) {
  // The links are filled in whether tracking goes on or off; the flag alone decides if the hooks
  // are used.
  psx_core_links.gte.pgxp_after_instruction = pgxp_after_instruction;
  psx_core_links.gte.pgxp_loop_mark = pgxp_loop_mark;
  psx_core_links.gte.pgxp_loop_same = pgxp_loop_same;
  psx_core_links.gte.pgxp_loop_passed = pgxp_loop_passed;
  pgxp_active_flag = on ? 1 : 0;
}

// Buffers are allocated at the first switch-on and kept afterwards. The store log is optional, but
// without the record pool tracking stays off.
void pgxp_set_memory_tracking(int on) {
    bool allocated = false;
    if (on && !g.store_log) {
        // calloc of this size maps fresh zero pages: nothing is committed until written.
        g.store_log = (PgxpStoreLogEntry*)std::calloc(kStoreLogSize, sizeof(PgxpStoreLogEntry));
        allocated = g.store_log != nullptr;
    }
    if (on && !g.mem) {
        g.mem = (PgxpValue*)std::calloc(kMemRecords, sizeof(PgxpValue));
        if (!g.mem) on = 0;
        else allocated = true;
    }
    // Asking for the present state again changes nothing, so live records survive, unless a buffer
    // was newly allocated.
    if (!allocated && g.enabled == (on != 0)) return;
    g.enabled = on != 0;
    pgxp_bump_generation();
    set_active(g.enabled);
    g.suspend_depth = 0;
}
int pgxp_enabled(void) { return g.enabled; }
int pgxp_tracking_active(void) { return pgxp_active_flag; }

// Invalidates the records at once by moving the global number on, without touching their memory.
// While suspended the bump is remembered and carried out by the last resume.
void pgxp_bump_generation(void) {
    if (g.suspend_depth) {
        g.deferred_bump = true;
        return;
    }
    // Generation 0 marks a dead record, as in zero-filled memory and pgxp_invalidate_word. On
    // wrap-around old records could match reused numbers, so they are wiped and counting restarts
    // at 1.
    if (++g.generation == 0) {
        if (g.cp_depth) g.cp_overflow = true;
        clear_all_shadows();
        g.generation = 1;
    }
}
uint32_t pgxp_generation(void) { return g.generation; }
uint32_t pgxp_suspend_depth(void) { return g.suspend_depth; }

// Suspensions nest; tracking returns when the count is back at 0.
void pgxp_suspend(void) {
    ++g.suspend_depth;
    set_active(false);
}
void pgxp_resume(void) {
    // A resume without a matching suspend is ignored, so the count cannot go below zero.
    if (!g.suspend_depth) return;
    if (--g.suspend_depth == 0) {
        // The depth is already 0 here; with it still above 0 the bump would only be deferred
        // again.
        if (g.deferred_bump) {
            g.deferred_bump = false;
            pgxp_bump_generation();
        }
        set_active(g.enabled);
    }
}

// Uses lookup_noted, as the writers of memory records here do; the read-only look-ups use
// lookup_plain.
PgxpValue* pgxp_shadow_lookup(uint32_t addr) { return lookup_noted(addr); }

// A loop round the interpreter passes runs no store, so it reads the same
// memory and its records each time; with every register as at the last
// round's start (the counters aside) and every register record as then, the
// round leaves the records as it found them, and so does every later round.
// A counter's record must be the plain one of its value then and now: the
// round keeps it so (an add in the tracking's default mode starts a plain
// record), and the rounds passed end with the plain record of the last value.
namespace {
PgxpValue g_loop_regs[34];
Double g_loop_dregs[34];
// Plain means live, carrying the word v and no precision: coordinates, flags and 3D values are all
// zero.
bool plain_record(const PgxpValue& r, uint32_t v) {
    return r.x == 0 && r.y == 0 && r.z == 0 && r.flags == 0 && r.raw == v && r.generation == g.generation &&
           r.rec3d[0] == 0 && r.rec3d[1] == 0 && r.rec3d[2] == 0 && r.rec3d[3] == 0;
}
}  // namespace
// Takes the snapshot that pgxp_loop_same compares with, so it belongs at the start of a round.
void pgxp_loop_mark(void) {
    std::memcpy(g_loop_regs, g.regs, sizeof g_loop_regs);
    std::memcpy(g_loop_dregs, g.dregs, sizeof g_loop_dregs);
}
// Returns 1 if the round left the records unchanged apart from the counters. counters is a bit
// mask of registers; then and now are indexed by register number.
int pgxp_loop_same(uint32_t counters, const uint32_t* then, const uint32_t* now) {
    if (std::memcmp(g_loop_dregs, g.dregs, sizeof g_loop_dregs) != 0) return 0;
    // The records between two counters are compared in one go.
    uint32_t from = 0;
    // Visits the counters from the lowest up, with 34 as the end mark. For counters 4 and 8 it
    // compares records 0..3, checks 4, compares 5..7, checks 8 and compares 9..33.
    for (uint32_t left = counters;; left &= left - 1) {
        const uint32_t r = left ? (uint32_t)__builtin_ctz(left) : 34;
        // With two neighbouring counters nothing lies between them, and r equals from.
        if (r > from && std::memcmp(&g_loop_regs[from], &g.regs[from], (r - from) * sizeof(PgxpValue)) != 0) return 0;
        if (r == 34) return 1;
        // A live double on a counter is refused too, since it belongs to the present value and the
        // skipped rounds would not carry it forward.
        if (!plain_record(g_loop_regs[r], then[r]) || !plain_record(g.regs[r], now[r]) ||
            g.dregs[r].generation == g.generation)
            return 0;
        from = r + 1;
    }
}
// regs holds the values after the skipped rounds, indexed by register. Registers outside the mask
// keep their records, which the comparison found unchanged.
void pgxp_loop_passed(uint32_t counters, const uint32_t* regs) {
    for (uint32_t r = 0; r < 32; r++)
        if (counters >> r & 1) reset(g.regs[r], regs[r]);
}

void pgxp_invalidate_word(uint32_t addr) {
    if (!pgxp_active_flag) return;
    // Zero never equals the global generation, so the record is dead until it is written again.
    // The look-up may give null for an address without a record.
    if (PgxpValue* r = lookup_noted(addr)) r->generation = 0;
}

void pgxp_checkpoint_begin(void) {
    // Only the outermost begin takes the snapshot; inner ones just count.
    if (g.cp_depth++) return;
    g.cp_overflow = false;
    if (!g.cp_bitmap) g.cp_bitmap = (uint8_t*)std::calloc(kBitmapBits / 8, 1);
    // Without a bitmap writes cannot be tracked, so the end will drop the records rather than
    // restore them.
    if (!g.cp_bitmap) g.cp_overflow = true;
    g.cp_mem = g.mem;
    g.undo_count = 0;
    // Register records are few and copied whole. The memory records are restored from the undo log
    // instead, which costs only as much as the pass writes.
    std::memcpy(g.cp_regs, g.regs, sizeof g.regs);
    std::memcpy(g.cp_gte_data, g.gte_data, sizeof g.gte_data);
    std::memcpy(g.cp_gte_ctrl, g.gte_ctrl, sizeof g.gte_ctrl);
    std::memcpy(g.cp_dregs, g.dregs, sizeof g.dregs);
    std::memcpy(g.cp_dgte_data, g.dgte_data, sizeof g.dgte_data);
    std::memcpy(g.cp_dgte_ctrl, g.dgte_ctrl, sizeof g.dgte_ctrl);
    g.cp_generation = g.generation;
    g.cp_suspend_depth = g.suspend_depth;
    g.cp_deferred = g.deferred_bump;
}

void pgxp_checkpoint_end(void) {
    // An end without a begin does nothing, and an inner end only lowers the count.
    if (!g.cp_depth) return;
    if (--g.cp_depth) return;
    for (uint32_t i = g.undo_count; i-- > 0;) {
        const UndoEntry& u = g.undo[i];
        *u.rec = u.old;
        // Clearing the logged bits leaves the bitmap empty for the next checkpoint without
        // sweeping all of it.
        if (g.cp_bitmap) g.cp_bitmap[u.bit >> 3] &= (uint8_t)~(1u << (u.bit & 7));
    }
    g.undo_count = 0;
    std::memcpy(g.regs, g.cp_regs, sizeof g.regs);
    std::memcpy(g.gte_data, g.cp_gte_data, sizeof g.gte_data);
    std::memcpy(g.gte_ctrl, g.cp_gte_ctrl, sizeof g.gte_ctrl);
    std::memcpy(g.dregs, g.cp_dregs, sizeof g.dregs);
    std::memcpy(g.dgte_data, g.cp_dgte_data, sizeof g.dgte_data);
    std::memcpy(g.dgte_ctrl, g.cp_dgte_ctrl, sizeof g.dgte_ctrl);
    // The old generation must come back with the records, otherwise a bump during the pass would
    // leave the restored ones dead.
    g.generation = g.cp_generation;
    g.suspend_depth = g.cp_suspend_depth;
    g.deferred_bump = g.cp_deferred;
    // The suspension depth may have changed during the pass, so the flag is worked out anew from
    // the restored depth.
    set_active(g.enabled && g.suspend_depth == 0);
    // Some writes are missing from the log or belong to another pool, so the restored state cannot
    // be relied on and is invalidated. The mark is cleared before that, ready for the next
    // checkpoint.
    if (g.cp_overflow || g.mem != g.cp_mem) {
        g.cp_overflow = false;
        pgxp_bump_generation();
    }
}

// The pointers themselves are kept, so the variables must outlive their use by the log.
void pgxp_set_log_context(const uint32_t* pc, const uint32_t* frame) {
    g.log_pc = pc;
    g.log_frame = frame;
}

// Returns the number of entries filled, at most the capacity; the sequence number keeps counting
// beyond it.
uint32_t pgxp_store_log(const PgxpStoreLogEntry** out_base, uint32_t* out_capacity) {
    if (out_base) *out_base = g.store_log;
    if (out_capacity) *out_capacity = g.store_log ? kStoreLogSize : 0;
    if (!g.store_log) return 0;
    return g.store_seq < kStoreLogSize ? (uint32_t)g.store_seq : kStoreLogSize;
}

// Space 0 takes a guest address, 1 a CPU register and 2 a GTE data register. A dead record is
// still reported, with live set to 0; a return of 0 means that no such record exists.
int pgxp_shadow_query(int space, uint32_t key, int* live, uint32_t* raw, uint32_t* flags, int32_t* x,
                      int32_t* y, int32_t* z) {
    const PgxpValue* r = nullptr;
    if (space == 0) r = lookup_plain(key);
    else if (space == 1 && key < 34) r = &g.regs[key];
    else if (space == 2 && key < 32) r = &g.gte_data[key];
    if (!r) return 0;
    if (live) *live = current(*r);
    if (raw) *raw = r->raw;
    if (flags) *flags = r->flags;
    if (x) *x = r->x;
    if (y) *y = r->y;
    if (z) *z = r->z;
    return 1;
}

// Out-of-range indices give null. Writes through these pointers need no undo note, because a
// checkpoint copies the register records whole.
PgxpValue* pgxp_reg_record(uint32_t i) { return i < 34 ? &g.regs[i] : nullptr; }
PgxpValue* pgxp_gte_data_record(uint32_t i) { return i < 32 ? &g.gte_data[i] : nullptr; }
PgxpValue* pgxp_gte_ctrl_record(uint32_t i) { return i < 32 ? &g.gte_ctrl[i] : nullptr; }
// Counts the buffers allocated on demand, at full size even where pages were never touched; the
// fixed arrays inside g are left out.
uint64_t pgxp_allocated_bytes(void) {
    uint64_t n = grid_allocated_bytes();
    if (g.mem) n += (uint64_t)kMemRecords * sizeof(PgxpValue);
    if (g.store_log) n += (uint64_t)kStoreLogSize * sizeof(PgxpStoreLogEntry);
    if (g.cp_bitmap) n += kBitmapBits / 8;
    n += (uint64_t)g.undo_cap * sizeof(UndoEntry);
    if (g_tri_ring) n += (uint64_t)kTriRingSize * 80;
    if (g_miss_ring) n += (uint64_t)kMissRingSize * sizeof(MissEntry);
    return n;
}

// Gives the double of CPU register i if it is usable for the integer v; otherwise 0, and the
// caller has to work with the integer.
int pgxp_reg_double(uint32_t i, uint32_t v, double* out) {
    if (i >= 34 || !usable(g.dregs[i], v)) return 0;
    if (out) *out = g.dregs[i].value;
    return 1;
}

// ---- GTE side ---------------------------------------------------------------

void pgxp_push_sxy(int32_t x, int32_t y, uint16_t z, uint32_t raw) {
    if (!pgxp_active_flag) return;
    g.stats[kStatPushes]++;
    PgxpValue* f = &g.gte_data[12];
    f[0] = f[1];
    f[1] = f[2];
    // A depth of 0 is stored without the depth flag. The 3D values start out empty, so
    // pgxp_set_sxy_3d has to come after this call.
    f[2] = PgxpValue{x, y, (int16_t)z, (uint16_t)(z ? kXValid | kYValid | kZValid : kXValid | kYValid),
                     raw, g.generation, {0, 0, 0, 0}};
    f[3] = f[2];
}

// Attaches to the newest entry and refreshes its mirror.
void pgxp_set_sxy_3d(const float rec[4]) {
    if (!pgxp_active_flag || !g.projection_correction) return;
    for (int i = 0; i < 4; ++i) g.gte_data[14].rec3d[i] = rec[i];
    g.gte_data[14].flags |= k3dValid;
    g.gte_data[15] = g.gte_data[14];
}

// Recomputes the screen position from the full sums with a true division. It returns 0 where the
// console's result was limited, since the exact quotient would then describe a different point.
int pgxp_rtp_precise(int64_t s1, int64_t s2, int64_t s3, int shift, int16_t ir1, int16_t ir2,
                     uint16_t sz3, uint32_t h, int32_t ofx, int32_t ofy, int32_t num, int32_t den,
                     int32_t* out_x, int32_t* out_y) {
    if (shift != 12 || den <= 0) return 0;
    // IR1 and IR2 differ from the shifted sums once they have been clamped.
    if ((s1 >> 12) != ir1 || (s2 >> 12) != ir2) return 0;
    const int64_t z = s3 >> 12;
    // Refuses a clamped depth and the range where the console's division overflows.
    if (z < 1 || z > 0xFFFF || sz3 != z || (int64_t)h >= 2 * z) return 0;
    // The sums share 12 fraction bits, which cancel in the quotient. For s1 = 100 << 12, s3 = 200
    // << 12 and h = 256 the offset is 128 pixels, or 0x800000 in 16.16.
    const double k = (double)h * 65536.0 / (double)s3;
    const double x = (double)s1 * k * num / den + ofx;
    const double y = (double)s2 * k + ofy;
    auto clamp = [](double v) -> int32_t {
        if (v < -268435456.0) return -268435456;
        if (v > 268435455.0) return 0xFFFFFFF;
        // Rounds down like the integer path's shift by 16, so both name the same pixel where they
        // agree.
        return (int32_t)std::floor(v);
    };
    if (out_x) *out_x = clamp(x);
    if (out_y) *out_y = clamp(y);
    return 1;
}

// Tests both axes with the strict rule, or with the wider window when projection is preserved.
// That window lets the exact quotient pass where the console's approximate reciprocal lands on a
// nearby pixel.
int pgxp_check_precise_sxy(int32_t x, int32_t y, uint32_t word) {
    double d;
    const bool ok = axis(x, (int16_t)word, (uint16_t)word, false, &d) == 0 &&
                    axis(y, (int16_t)(word >> 16), (uint16_t)(word >> 16), false, &d) == 0;
    g.stats[ok ? kStatAccepted : kStatRejected]++;
    return ok;
}

void pgxp_on_sxy_write(uint32_t reg, uint32_t value) {
    // Goes by the suspension depth and not the active flag, so the FIFO records follow register
    // writes even while tracking is off.
    if (reg > 31 || g.suspend_depth) return;
    if (reg < 12 || reg > 15) return;
    PgxpValue* f = &g.gte_data[12];
    // A write to register 15 pushes the FIFO, as on the console; 12 to 14 are replaced in place.
    // Either way the new value has no precision.
    if (reg == 15) {
        f[0] = f[1];
        f[1] = f[2];
        reset(f[2], value);
        f[3] = f[2];
    } else {
        reset(f[reg - 12], value);
        if (reg == 14) f[3] = f[2];
    }
}

// Index 3 is the mirror of the newest entry. With check_raw set, a record for a different word is
// refused.
int pgxp_sxy_entry(uint32_t index, uint32_t raw, int check_raw, int32_t* out_x, int32_t* out_y) {
    if (index > 3) return 0;
    const PgxpValue& r = g.gte_data[12 + index];
    if (!current(r) || (r.flags & (kXValid | kYValid)) != (kXValid | kYValid)) return 0;
    if (check_raw && r.raw != raw) return 0;
    if (out_x) *out_x = r.x;
    if (out_y) *out_y = r.y;
    return 1;
}

// Replaces the integer winding test when the three vertices are live, match their registers and
// pass the vertex check; one failure returns 0 and leaves the integer result to the caller.
int pgxp_nclip_precise(uint32_t sxy0, uint32_t sxy1, uint32_t sxy2, int64_t* out) {
    if (!pgxp_active_flag) return 0;
    const uint32_t raw[3] = {sxy0, sxy1, sxy2};
    const PgxpValue* f = &g.gte_data[12];
    for (int k = 0; k < 3; ++k) {
        const PgxpValue& r = f[k];
        if (!current(r) || (r.flags & (kXValid | kYValid)) != (kXValid | kYValid) || r.raw != raw[k])
            return 0;
        if (pgxp_check_vertex(r.x, r.y, (int16_t)r.raw, (int16_t)(r.raw >> 16), r.raw, r.flags) != 0)
            return 0;
    }
    const int64_t ax = (int64_t)f[1].x - f[0].x, ay = (int64_t)f[1].y - f[0].y;
    const int64_t bx = (int64_t)f[2].x - f[0].x, by = (int64_t)f[2].y - f[0].y;
    // Same orientation as the console's NCLIP. Both factors are 16.16, so the product has 32
    // fraction bits.
    if (out) *out = ax * by - bx * ay;
    g.stats[kStatNclips]++;
    return 1;
}

// MVMVA carries CPU-mode precision from its inputs to MAC1..3 and IR1..3.
void pgxp_mvmva(const PgxpMvmvaRecord* rec) {
    if (!pgxp_active_flag || !rec) return;
    auto reset_outputs = [rec]() {
        for (int i = 0; i < 3; ++i) {
            reset(g.gte_data[25 + i], (uint32_t)rec->mac[i]);
            reset(g.gte_data[9 + i], (uint32_t)(int32_t)rec->ir[i]);
            g.dgte_data[25 + i].generation = 0;
            g.dgte_data[9 + i].generation = 0;
        }
    };
    // Matrix select 3 and translation select 2 are not followed; the outputs fall back to their
    // integers.
    if (!g.cpu_mode || rec->mx == 3 || rec->tx == 2) {
        reset_outputs();
        return;
    }
    // Precise value of one 16-bit half of a record, when it agrees with its integer.
    auto half = [](const PgxpValue& r, int h, int32_t integer, double* out) {
        const uint16_t valid = h ? kYValid : kXValid, lb = h ? kYLoose : kXLoose;
        if (!current(r) || !(r.flags & valid)) return false;
        if ((int16_t)(h ? r.raw >> 16 : r.raw) != (int16_t)integer) return false;
        const int64_t d = (int64_t)(h ? r.y : r.x) - ((int64_t)integer << 16);
        // A strict half must floor to its integer; a loose one may lie from 1 pixel below to 2
        // above.
        if (r.flags & lb ? (d < -0x10000 || d > 0x20000) : ((d >> 16) != 0)) return false;
        *out = (h ? r.y : r.x) / 65536.0;
        return true;
    };
    bool any = false;
    double v[3], m[9], t[3];
    for (int k = 0; k < 3; ++k) {
        v[k] = rec->vector[k];
        bool ok = false;
        // Vector 3 is IR1..3, registers 9 to 11. A double is preferred there, then the record's
        // low half.
        if (rec->vx == 3) {
            const uint32_t reg = 9 + k;
            if (usable(g.dgte_data[reg], (uint32_t)rec->vector[k])) v[k] = g.dgte_data[reg].value, ok = true;
            else ok = half(g.gte_data[reg], 0, rec->vector[k], &v[k]);
        } else {
            // A vector takes two registers: X and Y share the first and Z is the low half of the
            // second. Vector 1 uses registers 2 and 3.
            const uint32_t base = 2 * rec->vx;
            ok = k < 2 ? half(g.gte_data[base], k, rec->vector[k], &v[k]) : half(g.gte_data[base + 1], 0, rec->vector[k], &v[k]);
        }
        any |= ok;
    }
    const uint32_t mbase = rec->mx * 8;
    for (int k = 0; k < 9; ++k) {
        m[k] = rec->matrix[k];
        // Nine 16-bit entries are packed two to a register, so k = 5 is the high half of the
        // matrix's third register.
        any |= half(g.gte_ctrl[mbase + k / 2], k & 1, rec->matrix[k], &m[k]);
    }
    for (int k = 0; k < 3; ++k) {
        // Brings the translation to the scale of the matrix products, which have 12 fraction bits.
        t[k] = (double)rec->translation[k] * 4096.0;
        if (rec->tx < 2) {
            const Double& d = g.dgte_ctrl[(rec->tx ? 13 : 5) + k];
            if (usable(d, (uint32_t)rec->translation[k])) t[k] = d.value * 4096.0, any = true;
        }
    }
    // Has to come after the inputs are read: with vector 3 the inputs IR1..3 are also outputs.
    reset_outputs();
    if (!any) return;
    for (int i = 0; i < 3; ++i) {
        // The positive and negative overflow flags of MAC(i+1): bits 30 and 27 for MAC1, 29 and 26
        // for MAC2, 28 and 25 for MAC3.
        const uint32_t overflow = (1u << (30 - i)) | (1u << (27 - i));
        if (rec->flag & overflow) continue;
        const int64_t exact = ((int64_t)rec->translation[i] << 12) + (int64_t)rec->matrix[i * 3] * rec->vector[0] +
                              (int64_t)rec->matrix[i * 3 + 1] * rec->vector[1] +
                              (int64_t)rec->matrix[i * 3 + 2] * rec->vector[2];
        // If the integers do not reproduce the MAC, the record does not describe this result, and
        // no precision is attached.
        if ((exact >> rec->shift) != rec->mac[i]) continue;
        const double value = (t[i] + m[i * 3] * v[0] + m[i * 3 + 1] * v[1] + m[i * 3 + 2] * v[2]) /
                             (rec->shift ? 4096.0 : 1.0);
        set_double(g.dgte_data[25 + i], value, (uint32_t)rec->mac[i]);
        // A saturated IR no longer equals its MAC, so it keeps the plain integer.
        if (rec->ir[i] == rec->mac[i] && !(rec->flag & (1u << (24 - i))))
            set_double(g.dgte_data[9 + i], value, (uint32_t)(int32_t)rec->ir[i]);
    }
}

void pgxp_after_gte_command(uint32_t c) {
    g.dgte_data[24].generation = 0;  // MAC0
    // NCLIP, AVSZ3 and AVSZ4 leave IR0..3 and MAC1..3 unwritten, and MVMVA has its own handler
    // above. Other commands may overwrite them, so their doubles are dropped.
    if (c == 0x06 || c == 0x12 || c == 0x2D || c == 0x2E) return;
    for (int r = 8; r <= 11; ++r) g.dgte_data[r].generation = 0;
    for (int r = 25; r <= 27; ++r) g.dgte_data[r].generation = 0;
}

void pgxp_count_cull(int disagreement, int corrected) {
    if (disagreement) g.stats[kStatCullDisagree]++;
    if (corrected) g.stats[kStatCullCorrect]++;
}
// One and two precise vertices share a counter.
void pgxp_count_triangle(int n) { g.stats[n >= 3 ? kStatTri3 : (n <= 0 ? kStatTri0 : kStatTri12)]++; }
void pgxp_count_quad(int all) { g.stats[all ? kStatQuad4 : kStatQuadFewer]++; }
void pgxp_get_lookup_stats(uint64_t out[27]) {
    for (int i = 0; i < kStatCount; ++i) out[i] = g.stats[i];
}

// Carries a FIFO record to memory when the game stores a screen register. If the register's record
// is dead the memory record stays as it was; the vertex look-ups compare its word with the packet.
void pgxp_swc2_hook(uint32_t addr, uint32_t reg) {
    if (!pgxp_active_flag || reg < 12 || reg > 15 || psx_gte_in_shadow()) return;
    PgxpValue* m = lookup_noted(addr);
    if (!m || !current(g.gte_data[reg])) return;
    g.stats[kStatSwc2]++;
    *m = g.gte_data[reg];
}

// ---- GPU side ---------------------------------------------------------------

int pgxp_check_vertex(int32_t px, int32_t py, int32_t ix, int32_t iy, uint32_t raw, uint32_t flags) {
    double dx = 0, dy = 0;
    if (axis(px, ix, (uint16_t)raw, flags & kXLoose, &dx) || axis(py, iy, (uint16_t)(raw >> 16), flags & kYLoose, &dy))
        return 1;
    const float t = g.tolerance;
    if (t >= 0 && (dx > t || dy > t)) return 2;  // a NaN tolerance fails the compare
    return 0;
}

// Tries the memory record first (result 2), then the position grid (result 1), and otherwise
// returns the integer position with 0. An addr of -1 means the address is unknown; quiet leaves
// this function's counters alone.
int pgxp_lookup_vertex(int64_t addr, uint32_t w, int32_t ix, int32_t iy, int32_t* out_x, int32_t* out_y,
                       int32_t* out_z, int quiet) {
    if (!quiet) g.stats[kStatLookups]++;
    int32_t px = 0, py = 0, pz = 0;
    uint32_t flags = 0;
    int source = 0;
    bool try_grid = g.position_fallback;
    if (addr != -1 && g.enabled) {
        const PgxpValue* r = lookup_plain((uint32_t)addr);
        if (r && current(*r) && (r->flags & (kXValid | kYValid))) {
            if ((r->flags & (kXValid | kYValid)) == (kXValid | kYValid) && r->raw == w) {
                px = r->x;
                py = r->y;
                pz = (r->flags & kZValid) ? r->z : 0;
                flags = r->flags;
                source = 2;
            } else if (!quiet) {
                // Counts live records whose word no longer matches or that have only one valid
                // half.
                g.stats[kStatStale]++;
            }
        }
    }
    // The grid is asked when memory gave nothing usable, not when a memory record later fails the
    // vertex check.
    if (!source && try_grid) {
        if (quiet ? pgxp_geom_peek(w, &px, &py) : pgxp_geom_lookup(w, &px, &py)) source = 1;
    }
    int result = 0;
    if (source) {
        // The GPU keeps 11-bit coordinates: a half that is not a sign fill above
        // bit 10 wraps, and the precise value moves with it.
        const int16_t lx = (int16_t)w, ly = (int16_t)(w >> 16);
        auto adjust = [](int32_t i, int16_t half, int32_t& p) {
            // Sign-extends the low 11 bits. A half of 0x0900 (2304) is drawn at 256, so the
            // precise value moves by -2048 pixels, and 2304.5 becomes 256.5.
            const int32_t ext11 = ((int32_t)((uint32_t)half << 21)) >> 21;
            const uint16_t top = (uint16_t)half >> 11;
            const bool fill = top == 0 || top == 0x1F;
            if (i == ext11 && i != half && !fill) p += (int32_t)((uint32_t)(i - half) << 16);
        };
        adjust(ix, lx, px);
        adjust(iy, ly, py);
        const int c = pgxp_check_vertex(px, py, ix, iy, w, flags);
        if (c == 0) {
            if (!quiet) {
                g.stats[source == 2 ? kStatHitMem : kStatHitGrid]++;
                if (pz) g.stats[kStatHitDepth]++;
            }
            result = source;
        } else if (!quiet) {
            g.stats[c == 1 ? kStatMismatch : kStatBeyond]++;
            if (c == 2 && pz) g.stats[kStatBeyondDepth]++;
            g.stats[kStatMiss]++;
        }
    } else if (!quiet) {
        g.stats[kStatMiss]++;
    }
    if (!result) {
        // Shifted as unsigned because ix may be negative. Depth is not reset here, so after a
        // failed check out_z still holds that of the memory record.
        px = (int32_t)((uint32_t)ix << 16);
        py = (int32_t)((uint32_t)iy << 16);
    }
    if (out_x) *out_x = px;
    if (out_y) *out_y = py;
    if (out_z) *out_z = pz;
    return result;
}

// Returns 1 only for a record with a non-zero depth. Each kind of miss has its own counter and is
// logged with its reason; nothing is counted while tracking is off or the geometry is suspended.
int pgxp_lookup_vertex_depth(uint32_t addr, uint32_t w, int32_t* out_x, int32_t* out_y, int32_t* out_z) {
    if (!g.enabled || pgxp_geom_suspended()) return 0;
    g.stats[kStatDepthLookups]++;
    const PgxpValue* r = lookup_plain(addr);
    if (!r || !current(*r)) {
        g.stats[kStatDepthMiss]++;
        miss_push(addr, w, r, 1, false);
        return 0;
    }
    if (r->raw != w) {
        g.stats[kStatDepthRaw]++;
        miss_push(addr, w, r, 2, true);
        return 0;
    }
    if ((r->flags & (kXValid | kYValid)) != (kXValid | kYValid)) {
        g.stats[kStatDepthNoXY]++;
        miss_push(addr, w, r, 3, true);
        return 0;
    }
    // Filled before the depth test, so a record without depth still yields its position although
    // the call returns 0.
    if (out_x) *out_x = r->x;
    if (out_y) *out_y = r->y;
    if (out_z) *out_z = (r->flags & kZValid) ? r->z : 0;
    if ((r->flags & kZValid) && r->z != 0) {
        g.stats[kStatDepthHits]++;
        return 1;
    }
    g.stats[kStatDepthNoZ]++;
    miss_push(addr, w, r, 4, true);
    return 0;
}

// Needs an exact word match and X, Y and 3D all valid, since one changed half already invalidates
// the homogeneous position.
int pgxp_lookup_vertex3d(uint32_t addr, uint32_t w, float out[4]) {
    if (!g.enabled || !g.projection_correction) return 0;
    const PgxpValue* r = lookup_plain(addr);
    if (!r || !current(*r) || r->raw != w) return 0;
    if ((r->flags & (kXValid | kYValid | k3dValid)) != (kXValid | kYValid | k3dValid)) return 0;
    for (int i = 0; i < 4; ++i) out[i] = r->rec3d[i];
    return 1;
}

void pgxp_tri_ring_push(const uint8_t rec[80]) {
    if (!g_tri_ring) {
        g_tri_ring = (uint8_t*)std::calloc(kTriRingSize, 80);
        if (!g_tri_ring) return;
    }
    const uint64_t s = g_tri_seq++;
    uint8_t* d = g_tri_ring + (s & (kTriRingSize - 1)) * 80;
    std::memcpy(d, rec, 80);
    // The first 8 bytes are replaced by the sequence number and byte 17 by whether a checkpoint is
    // open, so what the caller puts there is lost.
    std::memcpy(d, &s, 8);
    d[17] = g.cp_depth ? 1 : 0;
}

// Returns the number of filled records. After the ring has wrapped, the sequence number inside
// each record gives the order.
uint32_t pgxp_tri_ring(const uint8_t** out_base, uint32_t* out_capacity) {
    if (out_base) *out_base = g_tri_ring;
    if (out_capacity) *out_capacity = g_tri_ring ? kTriRingSize : 0;
    return g_tri_ring ? (uint32_t)(g_tri_seq < kTriRingSize ? g_tri_seq : kTriRingSize) : 0;
}

uint32_t pgxp_miss_ring(const uint8_t** out_base, uint32_t* out_capacity) {
    if (out_base) *out_base = (const uint8_t*)g_miss_ring;
    if (out_capacity) *out_capacity = g_miss_ring ? kMissRingSize : 0;
    return g_miss_ring ? (uint32_t)(g_miss_seq < kMissRingSize ? g_miss_seq : kMissRingSize) : 0;
}

// ---- Switches ---------------------------------------------------------------

void pgxp_set_projection_correction(int on) {
    // Records made under the other setting either lack 3D values or carry unwanted ones, so they
    // are dropped on a real change only.
    if (g.projection_correction != (on != 0)) pgxp_bump_generation();
    g.projection_correction = on != 0;
}
int pgxp_projection_correction(void) { return g.projection_correction; }
void pgxp_set_position_fallback(int on) { g.position_fallback = on != 0; }
int pgxp_position_fallback(void) { return g.position_fallback; }
void pgxp_set_preserve_projection(int on) { g.preserve_projection = on != 0; }
int pgxp_preserve_projection(void) { return g.preserve_projection; }
void pgxp_set_culling(int on) { g.culling = on != 0; }
int pgxp_culling(void) { return g.culling; }
void pgxp_set_tolerance(float t) { g.tolerance = t; }
float pgxp_tolerance(void) { return g.tolerance; }
void pgxp_set_cpu_mode(int on) { g.cpu_mode = on != 0; }
int pgxp_cpu_mode(void) { return g.cpu_mode; }
// Without active the two wishes are stored as off, so a reader need not check active first.
void pgxp_set_mod_request(int active, int cpu_mode, int culling) {
    g.mod_active = active != 0;
    g.mod_cpu = g.mod_active && cpu_mode;
    g.mod_culling = g.mod_active && culling;
}
int pgxp_take_mod_request(int* cpu_mode, int* culling) {
    if (cpu_mode) *cpu_mode = g.mod_cpu;
    if (culling) *culling = g.mod_culling;
    // Saved before the request is cleared, because clearing overwrites it. A request can therefore
    // be taken once.
    const int a = g.mod_active;
    pgxp_set_mod_request(0, 0, 0);
    return a;
}
void pgxp_clear_mod_request(void) { pgxp_set_mod_request(0, 0, 0); }
int pgxp_texture_correction(void) { return g.texture_correction; }

}  // extern "C"
