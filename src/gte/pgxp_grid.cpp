// Screen-grid vertex caches. The geometry grid maps an integer screen
// position to the 16.16 position the perspective transform produced there
// (versioned by its own generation, rolled back by render-pass checkpoints);
// the view-space grid keeps up to two view-space positions per screen
// position, aged out by host frame.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "core/host_frame.h"
#include "gte/gte.h"
#include "gte/pgxp.h"
#include "gte/pgxp_internal.h"
#include "gte/widescreen.h"

namespace {

// 2048 columns by 2048 rows, one cell per screen position with both coordinates in -1024..1023.
// cell_index relies on this size.
constexpr uint32_t kCells = 0x400000;

// Filled when its generation equals G.generation, so the zeroed cells from calloc read as empty.
// Once ambiguous is set, it stays until the cell is rewritten under a new generation or rolled
// back.
struct Cell {
    int32_t x, y;
    uint32_t generation, ambiguous;
};
static_assert(sizeof(Cell) == 16);

// A cell's contents before its first change inside a checkpoint. The pointer goes into G.cells and
// is good as long as that array stays in place.
struct UndoCell {
    Cell* cell;
    Cell old;
};

// a and b are ids of pool records, 0 for none. stamp holds the frame tag in its upper 31 bits and,
// in bit 0, the mark that the cell saw too many different positions.
struct ViewCell {
    uint32_t a, b, stamp;
};
struct ViewRec {
    uint32_t id, hash, site;
    int32_t vx, vy, vz, h;
};
static_assert(sizeof(ViewRec) == 28);
// Must stay a power of two, since a record's slot is its id masked with kPool - 1. Id 0x20001
// therefore overwrites id 1 in slot 1.
constexpr uint32_t kPool = 0x20000;

struct Grid {
    bool enabled = false;
    Cell* cells = nullptr;
    uint32_t generation = 1;
    uint32_t suspend_depth = 0;
    // An invalidation arrived while suspended; the last resume carries it out.
    bool deferred = false;
    uint32_t lookups = 0, hits = 0, stale = 0, ambiguous = 0;
    uint32_t cp_depth = 0;
    // One bit per cell, set once the cell's old contents are in the undo log of the running
    // checkpoint.
    uint8_t* bitmap = nullptr;
    UndoCell* undo = nullptr;
    uint32_t undo_count = 0, undo_cap = 0;
    // The undo log misses at least one change, so the checkpoint's end may not bring the old
    // generation back.
    bool overflow = false;
    uint32_t cp_generation = 0;
    Cell* cp_cells = nullptr;
    uint32_t cp_suspend = 0;
    bool cp_deferred = false;
    ViewCell* view = nullptr;
    ViewRec* pool = nullptr;
    uint32_t view_counter = 0;
};
Grid G;

// Empties the whole grid without touching it, as the cells' stamps no longer match. On wraparound
// the cells are really cleared, or very old stamps would match again; 0 is skipped because it
// marks an empty cell.
void bump() {
    if (++G.generation == 0) {
        if (G.cells) std::memset(G.cells, 0, sizeof(Cell) * kCells);
        G.generation = 1;
    }
    psx_gte_nclip_clear_records();
}

bool in_range(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

// Low half x, high half y, both signed; -1 outside the grid. For 0x00100020, x is 32 and y is 16,
// which gives 1040 * 2048 + 1056 = 2130976.
int64_t cell_index(uint32_t word) {
    const int32_t sx = (int16_t)word, sy = (int16_t)(word >> 16);
    if (!in_range(sx, -1024, 1023) || !in_range(sy, -1024, 1023)) return -1;
    return (int64_t)(sy + 1024) * 2048 + (sx + 1024);
}

// Common body of lookup and peek, which differ in the counting alone. Requests refused before the
// count leave the statistics as they are, so lookups equals hits plus stale plus ambiguous. The
// outputs are written on a hit only.
int find(uint32_t word, int32_t* ox, int32_t* oy, bool count) {
    if (!G.cells || !G.enabled || G.suspend_depth) return 0;
    const int64_t i = cell_index(word);
    if (i < 0) return 0;
    if (count) G.lookups++;
    const Cell& c = G.cells[i];
    if (c.generation != G.generation) {
        if (count) G.stale++;
        return 0;
    }
    // Different precise positions fell on this one pixel, and nothing here tells which of them is
    // wanted.
    if (c.ambiguous) {
        if (count) G.ambiguous++;
        return 0;
    }
    if (ox) *ox = c.x;
    if (oy) *oy = c.y;
    if (count) G.hits++;
    return 1;
}

// FNV-1a step over the four bytes of w, lowest byte first.
uint32_t fnv_word(uint32_t h, uint32_t w) {
    for (int i = 0; i < 4; ++i) {
        h ^= (w >> (8 * i)) & 0xFF;
        h *= 0x01000193u;
    }
    return h;
}

// The slot may since have been taken by a record with a later id; comparing the stored id detects
// that and gives null.
const ViewRec* view_rec(uint32_t id) {
    if (!id) return nullptr;
    const ViewRec& r = G.pool[id & (kPool - 1)];
    return r.id == id ? &r : nullptr;
}

// Differences are taken in 64 bits, as two int32 extremes would overflow 32.
bool near(const ViewRec& a, const ViewRec& b) {
    auto d = [](int32_t p, int32_t q) { return p > q ? (int64_t)p - q : (int64_t)q - p; };
    return d(a.vx, b.vx) <= 2 && d(a.vy, b.vy) <= 2 && d(a.vz, b.vz) <= 2;
}

// Kept to 31 bits to leave room for the mark in bit 0 of the stamp. Adding 1 keeps frame 0 from
// matching the zero stamp of a cell that was never written.
uint32_t frame_tag() { return (uint32_t)((host_frame_number + 1) & 0x7FFFFFFF); }

}  // namespace

uint64_t pgxp::grid_allocated_bytes() {
    uint64_t n = 0;
    if (G.cells) n += (uint64_t)kCells * sizeof(Cell);
    if (G.bitmap) n += kCells / 8;
    n += (uint64_t)G.undo_cap * sizeof(UndoCell);
    if (G.view) n += (uint64_t)kCells * sizeof(ViewCell);
    if (G.pool) n += (uint64_t)kPool * sizeof(ViewRec);
    return n;
}

extern "C" {

// Any call, even one repeating the current state, zeroes the counters and makes the recorded
// positions stale. Switching off keeps the cells allocated; a failed allocation leaves the grid
// off.
void pgxp_geom_set_enabled(int flag) {
    G.enabled = flag != 0;
    G.lookups = G.hits = G.stale = G.ambiguous = 0;
    if (G.enabled && !G.cells) {
        G.cells = (Cell*)std::calloc(kCells, sizeof(Cell));
        if (!G.cells) G.enabled = false;
    }
    bump();
    ws_update_memory_tracking();
}
int pgxp_geom_enabled(void) { return G.enabled; }
int pgxp_geom_grid_allocated(void) { return G.cells != nullptr; }
int pgxp_geom_suspended(void) { return G.suspend_depth != 0; }
uint32_t pgxp_geom_generation(void) { return G.generation; }

void pgxp_geom_stats(uint32_t* lookups, uint32_t* hits, uint32_t* stale, uint32_t* ambiguous) {
    if (lookups) *lookups = G.lookups;
    if (hits) *hits = G.hits;
    if (stale) *stale = G.stale;
    if (ambiguous) *ambiguous = G.ambiguous;
}

void pgxp_geom_record(uint32_t word, int32_t x, int32_t y) {
    if (!G.cells || !G.enabled || !pgxp_position_fallback() || G.suspend_depth || psx_gte_in_shadow()) return;
    const int32_t sx = (int16_t)word, sy = (int16_t)(word >> 16);
    // Coordinates clamped to the screen edge say nothing about the vertex.
    if (!in_range(sx, -1023, 1022) || !in_range(sy, -1023, 1022)) return;
    const int64_t i = cell_index(word);
    Cell& c = G.cells[i];
    // The old contents must be logged before the write below destroys them, once per cell and
    // checkpoint.
    if (G.cp_depth && !G.overflow) {
        // The cells were allocated after the checkpoint began, or the bitmap could not be, so this
        // change cannot be logged.
        if (!G.bitmap || G.cells != G.cp_cells) {
            G.overflow = true;
        } else if (!(G.bitmap[i >> 3] & (1u << (i & 7)))) {
            if (G.undo_count == G.undo_cap) {
                // Starts at 16384 entries and doubles. When realloc fails the old log stays
                // usable, and the missing entry is reported through overflow.
                const uint32_t cap = G.undo_cap ? G.undo_cap * 2 : 0x4000;
                void* p = std::realloc(G.undo, sizeof(UndoCell) * cap);
                if (p) G.undo = (UndoCell*)p, G.undo_cap = cap;
            }
            if (G.undo_count < G.undo_cap) {
                G.undo[G.undo_count++] = UndoCell{&c, c};
                G.bitmap[i >> 3] |= (uint8_t)(1u << (i & 7));
            } else {
                G.overflow = true;
            }
        }
    }
    // The first position in a generation fills the cell. Repeating it changes nothing, and a
    // different one makes the cell ambiguous.
    if (c.generation != G.generation) c = Cell{x, y, G.generation, 0};
    else if (c.x != x || c.y != y) c.ambiguous = 1;
}

int pgxp_geom_lookup(uint32_t word, int32_t* out_x, int32_t* out_y) { return find(word, out_x, out_y, true); }
int pgxp_geom_peek(uint32_t word, int32_t* out_x, int32_t* out_y) { return find(word, out_x, out_y, false); }

void pgxp_geom_suspend(void) {
    if (G.suspend_depth++ == 0) G.deferred = false;
    pgxp_suspend();
}
// An unmatched resume returns before pgxp_resume, which keeps the two suspend depths paired.
void pgxp_geom_resume(void) {
    if (!G.suspend_depth) return;
    pgxp_resume();
    if (--G.suspend_depth == 0 && G.deferred) {
        G.deferred = false;
        bump();
    }
}
// The record generation advances at once, while the grid's own waits for the last resume if
// suspended.
void pgxp_geom_invalidate(void) {
    pgxp_bump_generation();
    if (G.suspend_depth) G.deferred = true;
    else bump();
}

void pgxp_geom_checkpoint_begin(void) {
    pgxp_checkpoint_begin();
    // Nested checkpoints are just counted; the state saved is that of the outermost one.
    if (G.cp_depth++) return;
    G.overflow = false;
    // Kept for later checkpoints. It needs no clearing here, since the end of a checkpoint clears
    // the bit of each logged cell.
    if (G.cells && !G.bitmap) G.bitmap = (uint8_t*)std::calloc(kCells / 8, 1);
    G.undo_count = 0;
    G.cp_generation = G.generation;
    G.cp_cells = G.cells;
    G.cp_suspend = G.suspend_depth;
    G.cp_deferred = G.deferred;
}

void pgxp_geom_checkpoint_end(void) {
    if (G.cp_depth && --G.cp_depth == 0) {
        for (uint32_t k = G.undo_count; k-- > 0;) {
            UndoCell& u = G.undo[k];
            *u.cell = u.old;
            const uint64_t i = (uint64_t)(u.cell - G.cells);
            if (G.bitmap) G.bitmap[i >> 3] &= (uint8_t)~(1u << (i & 7));
        }
        G.undo_count = 0;
        G.suspend_depth = G.cp_suspend;
        G.deferred = G.cp_deferred;
        // With a complete log, the old generation makes untouched cells current again: begun at 7
        // and bumped to 9, it returns to 7. Otherwise cells written meanwhile could pass for
        // current, so everything is made stale instead. A generation below the saved one means the
        // counter wrapped.
        if (!G.overflow && G.cells == G.cp_cells && G.generation >= G.cp_generation) {
            G.generation = G.cp_generation;
        } else {
            G.overflow = false;
            bump();
        }
    }
    pgxp_checkpoint_end();
}

// Both arrays exist or neither does: if one allocation fails, the other is freed again.
void pgxp_view_grid_set_enabled(int flag) {
    if (flag && !G.view) {
        G.view = (ViewCell*)std::calloc(kCells, sizeof(ViewCell));
        G.pool = (ViewRec*)std::calloc(kPool, sizeof(ViewRec));
        if (!G.view || !G.pool) flag = 0;
    }
    if (!flag) {
        std::free(G.view);
        std::free(G.pool);
        G.view = nullptr;
        G.pool = nullptr;
    }
}
int pgxp_view_grid_active(void) { return G.view != nullptr; }

void pgxp_view_grid_record(uint32_t word, uint32_t site, const int16_t v[3], const int16_t rt[9],
                           const int32_t tr[3], uint32_t h) {
    if (!G.view) return;
    const int64_t i = cell_index(word);
    if (i < 0) return;
    if (++G.view_counter == 0) G.view_counter = 1;
    const uint32_t id = G.view_counter;
    ViewRec r{};
    r.id = id;
    r.site = site;
    int32_t* out[3] = {&r.vx, &r.vy, &r.vz};
    for (int row = 0; row < 3; ++row) {
        // The translation is shifted by 12 to line up with the products of the 4.12 matrix. With
        // 4096 (1.0) times 100 and a translation of 50, 614400 >> 12 gives 150.
        const int64_t s = (int64_t)rt[row * 3] * v[0] + (int64_t)rt[row * 3 + 1] * v[1] +
                          (int64_t)rt[row * 3 + 2] * v[2] + ((int64_t)tr[row] << 12);
        *out[row] = (int32_t)(s >> 12);
    }
    r.h = (int32_t)h;
    // The vertex's identity: its site and its model-space position, the same
    // in every frame while the camera or the object moves.
    uint32_t hash = fnv_word(0x811C9DC5u, site);
    hash = fnv_word(hash, (uint16_t)v[0]);
    hash = fnv_word(hash, (uint16_t)v[1]);
    hash = fnv_word(hash, (uint16_t)v[2]);
    r.hash = hash ? hash : 1;
    G.pool[id & (kPool - 1)] = r;
    ViewCell& c = G.view[i];
    const uint32_t tag = frame_tag();
    // The first record of a host frame replaces what earlier frames left, the ambiguity mark
    // included.
    if ((c.stamp >> 1) != tag) {
        c = ViewCell{id, 0, tag * 2};
        return;
    }
    const ViewRec* a = view_rec(c.a);
    const ViewRec* b = view_rec(c.b);
    // Nearly equal positions count as one. The smaller hash wins, so which of two such records
    // stays does not depend on their order.
    if (a && near(*a, r)) {
        if (r.hash < a->hash) c.a = id;
    } else if (c.b == 0) {
        c.b = id;
    } else if (b && near(*b, r)) {
        if (r.hash < b->hash) c.b = id;
    } else {
        // Neither kept position matches, or the second one's pool slot has been reused: the cell
        // gives no answers until a later frame rewrites it.
        c.stamp |= 1;
    }
}

int pgxp_view_grid_lookup(uint32_t word, PgxpViewRecord out[2]) {
    if (!G.view) return 0;
    const int64_t i = cell_index(word);
    if (i < 0) return 0;
    const ViewCell& c = G.view[i];
    if (c.a == 0 || (c.stamp & 1)) return 0;
    // Subtracting within 31 bits keeps the age right when the tag wraps. Cells up to four frames
    // old still answer.
    const uint32_t age = (frame_tag() - (c.stamp >> 1)) & 0x7FFFFFFF;
    if (age > 4) return 0;
    int n = 0;
    // Records already overwritten in the pool are skipped, so the result may be 0, 1 or 2.
    for (uint32_t id : {c.a, c.b}) {
        if (const ViewRec* r = view_rec(id)) out[n++] = PgxpViewRecord{r->hash, r->site, r->vx, r->vy, r->vz, r->h};
    }
    return n;
}

}  // extern "C"
