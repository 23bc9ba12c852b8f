// CPU hooks of precision geometry: after each load, store, ALU operation,
// multiply/divide and COP2 transfer the precise records (and, in CPU mode,
// the double-precision values) move along with the 32-bit words. With
// tracking off every hook costs one flag test.
#include <cmath>
#include <utility>

#include "gte/pgxp.h"
#include "gte/pgxp_internal.h"

using namespace pgxp;

namespace {

// Register fields of a MIPS instruction word. Register-form ALU words write rd; loads and
// immediate forms write rt.
inline uint32_t f_rs(uint32_t i) { return (i >> 21) & 31; }
inline uint32_t f_rt(uint32_t i) { return (i >> 16) & 31; }
inline uint32_t f_rd(uint32_t i) { return (i >> 11) & 31; }
inline uint32_t f_sa(uint32_t i) { return (i >> 6) & 31; }
// HI and LO follow the 32 general registers in g.regs and g.dregs.
constexpr uint32_t kHi = 32, kLo = 33;

// On the little-endian CPU, LWL or SWL at byte 3 and LWR or SWR at byte 0 transfer all four bytes
// and count as LW or SW. The caller passes the load or the store opcodes.
inline bool whole_word(uint32_t op, uint32_t addr, uint32_t lwl, uint32_t lwr, uint32_t lw) {
    return op == lw || (op == lwl && (addr & 3) == 3) || (op == lwr && (addr & 3) == 0);
}

// Copy of a current record touched with the new value, else a reset record.
void move_record(PgxpValue& dst, const PgxpValue* src, uint32_t v) {
    if (src && current(*src)) {
        // Copying first means the touch alters the destination and leaves the source record alone.
        dst = *src;
        touch(dst, v);
    } else {
        reset(dst, v);
    }
}

// Precise value of register r holding v (CPU mode), when there is one.
bool precise(uint32_t r, uint32_t v, double* out) {
    // Register 0 is the constant zero and carries no precision.
    if (r == 0) return false;
    if (usable(g.dregs[r], v)) {
        *out = g.dregs[r].value;
        return true;
    }
    const PgxpValue& p = g.regs[r];
    // A record describes two 16-bit halves, so it can stand for a single number only if v is a
    // sign- or zero-extended halfword.
    const bool fits = (int32_t)v == (int16_t)v || v <= 0xFFFF;
    // The high half must be exactly the integer one. x is signed, so a zero-extended v of 0x8000
    // or more gets 65536 added: for 0xFFFF, an x of -1.0 becomes 65535.0.
    if (current(p) && p.raw == v && (p.flags & (kXValid | kYValid)) == (kXValid | kYValid) && fits &&
        (uint32_t)p.y == (v & 0xFFFF0000u)) {
        *out = p.x / 65536.0 + ((v >= 0x8000 && v <= 0xFFFF) ? 65536.0 : 0.0);
        return true;
    }
    return false;
}

// Does a record's precise half agree with the integer half?
bool agrees(int32_t p, int16_t half, bool loose) {
    const int64_t d = (int64_t)p - ((int64_t)half << 16);
    // A loose half may lie just under one below its integer to just under two above it.
    if (loose) return d >= -0xFFFF && d <= 0x1FFFF;
    // Otherwise the integer must be the floor of the precise value: 12 fits 12.0 up to just under
    // 13.0.
    if ((d >> 16) == 0) return true;
    // With the projection preserved, halves inside the screen range may differ by just under 4
    // downwards and just under 5 upwards.
    return g.preserve_projection && half >= -1023 && half <= 1022 && d >= -0x3FFFF && d <= 0x4FFFF;
}

// Precise value of one half (0 low, 1 high) of operand register r holding v
// transferred to the result half res_half; returns false when it does not match.
bool match_half(const PgxpValue* src, uint32_t v, int h, uint16_t res_half, int32_t* out, bool* loose) {
    if (!src) return false;
    const PgxpValue& p = *src;
    const uint16_t valid = h ? kYValid : kXValid, lb = h ? kYLoose : kXLoose;
    if (!current(p) || !(p.flags & valid)) return false;
    const uint16_t ohalf = (uint16_t)(h ? v >> 16 : v);
    // Comparing this half alone lets it keep its precision when the other half of the word has
    // changed.
    if ((uint16_t)(h ? p.raw >> 16 : p.raw) != ohalf) return false;
    const int32_t pv = h ? p.y : p.x;
    if (!agrees(pv, (int16_t)ohalf, p.flags & lb)) return false;
    // The low 11 bits must agree, so the halves can differ by multiples of 2048 alone, and that
    // difference is added to the precise value. Masking 0xFFF0 (-16) with 0x7FF gives 2032, so a
    // precise -15.5 becomes 2032.5.
    if (((res_half ^ ohalf) & 0x7FF) != 0) return false;
    *out = pv + (int32_t)((uint32_t)((int32_t)(int16_t)res_half - (int16_t)ohalf) << 16);
    *loose = p.flags & lb;
    return true;
}

// A depth belongs to a whole vertex word, so both halves must be valid and the word unchanged.
bool has_z(const PgxpValue* src, uint32_t v) {
    if (!src) return false;
    const PgxpValue& p = *src;
    return current(p) && p.raw == v && (p.flags & (kXValid | kYValid)) == (kXValid | kYValid) &&
           (p.flags & kZValid) && p.z != 0;
}

// Result half h (0 low, 1 high) of a bit operation from operand record p
// (value v) when match_half allows it: into d, true when made.
inline bool half_from(PgxpValue& d, const PgxpValue* p, uint32_t v, int h, uint16_t rh) {
    int32_t x;
    bool loose;
    // On a mismatch d is left untouched, so the caller can try the other operand.
    if (!match_half(p, v, h, rh, &x, &loose)) return false;
    if (h) d.y = x; else d.x = x;
    d.flags |= (uint16_t)((h ? kYValid : kXValid) | (loose ? (h ? kYLoose : kXLoose) : 0));
    return true;
}

// AND/OR/XOR/NOR and their immediates with an operand holding a precise
// half (bitop): precision survives only where a half of the result still
// equals a half of an operand (the operand with a depth first).
__attribute__((noinline)) void bitop_precise(PgxpValue& dst, uint32_t result, uint32_t ra, uint32_t a, uint32_t rb,
                                             uint32_t b, bool imm, uint32_t op) {
    // Register 0 and immediates have no record; match_half and has_z take the null.
    const PgxpValue* p0 = ra ? &g.regs[ra] : nullptr;
    const PgxpValue* p1 = (rb && !imm) ? &g.regs[rb] : nullptr;
    uint32_t v0 = a, v1 = b;
    bool z0 = has_z(p0, a), z1 = has_z(p1, b);
    // Puts the operand that has a depth first, so that it is preferred for both halves below.
    if (!z0 && z1) {
        std::swap(p0, p1);
        std::swap(v0, v1);
        std::swap(z0, z1);
    }
    // The destination may be one of the operands: the record is made apart
    // and put in place at the end.
    PgxpValue d;
    reset(d, result);
    const uint16_t lo = (uint16_t)result, hi = (uint16_t)(result >> 16);
    int from0 = -1, from1 = -1;
    // Without a matching operand, a zero half is still known exactly: it is 0.0.
    if (half_from(d, p0, v0, 0, lo)) from0 = 0;
    else if (half_from(d, p1, v1, 0, lo)) from0 = 1;
    else if (lo == 0) d.x = 0, d.flags |= kXValid;
    if (half_from(d, p0, v0, 1, hi)) from1 = 0;
    else if (half_from(d, p1, v1, 1, hi)) from1 = 1;
    else if (result <= 0xFFFF) d.y = 0, d.flags |= kYValid;
    // The depth is taken over when both halves come from the one operand that has it. An x from
    // one word and a y from another share no common depth.
    if (from0 >= 0 && from0 == from1) {
        const bool mine = from0 ? z1 : z0, other = from0 ? z0 : z1;
        if (mine && !other) {
            d.z = (from0 ? p1 : p0)->z;
            d.flags |= kZValid;
        }
    }
    // ORI onto an empty low half, as in a LUI and ORI pair, sets that half exactly. LUI 0x0012
    // then ORI 0x0034 gives x = 52.0, while y keeps its 18.0 from the LUI. op is nonzero for
    // immediate forms alone, so b is the immediate here.
    if (op == 0x0D && (a & 0xFFFF) == 0 && !(d.flags & kXValid)) {
        d.x = (int32_t)((b & 0xFFFF) << 16);
        d.flags |= kXValid;
    }
    dst = d;
}

// A record without a precise half (stale or empty).
inline bool bare(const PgxpValue& p) { return !current(p) || !(p.flags & (kXValid | kYValid)); }

// AND/OR/XOR/NOR and their immediates. Operands without a precise half (the
// common case away from geometry) give only the zero halves of the result.
inline void bitop(PgxpValue& dst, uint32_t result, uint32_t ra, uint32_t a, uint32_t rb, uint32_t b, bool imm,
                  uint32_t op) {
    // The operands' records are read before dst is reset, so dst may be one of them.
    if ((ra == 0 || bare(g.regs[ra])) && (imm || rb == 0 || bare(g.regs[rb]))) {
        PgxpValue& d = dst;
        reset(d, result);
        if ((uint16_t)result == 0) d.x = 0, d.flags |= kXValid;
        if (result <= 0xFFFF) d.y = 0, d.flags |= kYValid;
        if (op == 0x0D && (a & 0xFFFF) == 0 && !(d.flags & kXValid)) {
            d.x = (int32_t)((b & 0xFFFF) << 16);
            d.flags |= kXValid;
        }
        return;
    }
    bitop_precise(dst, result, ra, a, rb, b, imm, op);
}

// ADD/ADDU/SUB/SUBU of two registers in CPU mode.
bool add_records(PgxpValue& d, uint32_t result, uint32_t rs, uint32_t a, uint32_t rt, uint32_t b, bool sub) {
    const int32_t lo = sub ? (int32_t)(a & 0xFFFF) - (int32_t)(b & 0xFFFF) : (int32_t)(a & 0xFFFF) + (int32_t)(b & 0xFFFF);
    // A carry or borrow between the halves would make adding them separately wrong. 0x0001FFFF + 1
    // has a low sum of 0x10000 and is refused.
    if (lo < 0 || lo > 0xFFFF || (uint32_t)lo != (result & 0xFFFF)) return false;
    if ((uint32_t)(sub ? a - b : a + b) != result) return false;
    struct Op { int32_t x, y; uint16_t loose; bool usable; };
    // A half without a matching record stands as its plain integer in 16.16. usable tells that at
    // least one half came from a record.
    auto get = [](uint32_t r, uint32_t v) {
        Op o{(int32_t)(v << 16), (int32_t)(v & 0xFFFF0000u), 0, false};
        const PgxpValue& p = g.regs[r];
        if (!r || !current(p)) return o;
        if ((p.flags & kXValid) && (uint16_t)p.raw == (uint16_t)v) {
            o.x = p.x, o.loose |= p.flags & kXLoose, o.usable = true;
        }
        if ((p.flags & kYValid) && (p.raw >> 16) == (v >> 16)) {
            o.y = p.y, o.loose |= p.flags & kYLoose, o.usable = true;
        }
        return o;
    };
    const Op A = get(rs, a), B = get(rt, b);
    // Two plain integers gain nothing; the caller makes a plain record instead.
    if (!A.usable && !B.usable) return false;
    // Built apart because d may be the record of rs or rt, whose depth is still read below.
    PgxpValue out{};
    out.x = sub ? A.x - B.x : A.x + B.x;
    out.y = sub ? A.y - B.y : A.y + B.y;
    out.flags = (uint16_t)(kXValid | kYValid | A.loose | B.loose);
    const bool za = rs && has_z(&g.regs[rs], a), zb = rt && has_z(&g.regs[rt], b);
    // Subtracting an offset keeps the depth of rs. A sum keeps a depth if exactly one operand has
    // it, as two depths cannot be told apart.
    if (za && (sub || !zb)) out.z = g.regs[rs].z, out.flags |= kZValid;
    else if (!sub && zb && !za) out.z = g.regs[rt].z, out.flags |= kZValid;
    out.raw = result;
    out.generation = g.generation;
    d = out;
    return true;
}

// Repeats the operation on the doubles and keeps the outcome where the integer result passes the
// checks of its case. Otherwise the destination loses its double.
void alu_doubles(uint32_t ins, uint32_t result, uint32_t a, uint32_t b) {
    const uint32_t op = ins >> 26, fn = ins & 63;
    const uint32_t rs = f_rs(ins), rt = f_rt(ins), rd = f_rd(ins);
    // 0 also stands for nothing to write, which covers words that target register 0.
    uint32_t dst = 0;
    bool ok = false;
    double v = 0, p = 0, q = 0;
    // The sum is checked in 64 bits: 0x7FFFFFFF + 1 wraps in the register, so no double is kept
    // for it.
    if (op == 0x08 || op == 0x09) {
        dst = rt;
        const int64_t imm = (int16_t)ins;
        if (precise(rs, a, &p) && (uint32_t)((int64_t)(int32_t)a + imm) == result &&
            (int64_t)(int32_t)a + imm == (int32_t)result)
            ok = true, v = p + (double)imm;
    } else if (op == 0x0F || (op >= 0x0A && op <= 0x0E)) {
        // LUI, the immediate compares and the immediate bit operations yield no double; naming the
        // destination makes the end of the function drop the old one.
        dst = rt;
    } else if (op == 0) {
        dst = rd;
        // For shifts, a is the value of rt and b the amount.
        const uint32_t s = (fn == 0 || fn == 2 || fn == 3) ? f_sa(ins) : (b & 31);
        switch (fn) {
        case 0x00: case 0x04:
            // No set bit may leave the word, so negative values shifted by one or more places lose
            // their double.
            if (precise(rt, a, &p) && (((uint64_t)a << s) == (uint64_t)result)) ok = true, v = std::ldexp(p, (int)s);
            break;
        case 0x02: case 0x06:
            // A logical shift of a negative word brings zeros in at the top, which no longer
            // matches a signed double.
            if (precise(rt, a, &p) && (int32_t)a >= 0) ok = true, v = std::ldexp(p, -(int)s);
            break;
        case 0x03: case 0x07:
            // The double keeps the fraction that the register loses: 5 >> 1 leaves 2 in the word
            // and 2.5 here.
            if (precise(rt, a, &p)) ok = true, v = std::ldexp(p, -(int)s);
            break;
        case 0x10: case 0x12: {
            const Double& src = g.dregs[fn == 0x10 ? kHi : kLo];
            if (usable(src, result)) ok = true, v = src.value;
            break;
        }
        case 0x11: case 0x13:
            dst = fn == 0x11 ? kHi : kLo;
            if (precise(rs, result, &p)) ok = true, v = p;
            break;
        case 0x20: case 0x21: case 0x22: case 0x23: {
            const bool sub = fn >= 0x22;
            const bool pa = precise(rs, a, &p), pb = precise(rt, b, &q);
            // An operand without a double joins as its signed integer, but at least one precise
            // operand is needed.
            if (!pa) p = (int32_t)a;
            if (!pb) q = (int32_t)b;
            const int64_t r64 = sub ? (int64_t)(int32_t)a - (int32_t)b : (int64_t)(int32_t)a + (int32_t)b;
            if ((pa || pb) && r64 == (int32_t)result) ok = true, v = sub ? p - q : p + q;
            break;
        }
        case 0x25:
            // OR with register 0 is a plain register move.
            if (rs == 0 && precise(rt, result, &p)) ok = true, v = p;
            else if (rt == 0 && precise(rs, result, &p)) ok = true, v = p;
            break;
        default: break;
        }
    }
    if (dst == 0) return;
    // Without a new double the old one must go, since it described the register's previous word.
    if (ok) set_double(g.dregs[dst], v, result);
    else g.dregs[dst].generation = 0;
}

// The words whose record in the tracking's default mode (no CPU doubles) is
// the plain one of their result, whatever their operands' records: shifts,
// MFHI, MFLO, MTHI, MTLO, SLT, SLTU, their immediate forms, ADD .. SUBU and
// ADDI, ADDIU that are not moves. Makes it and returns true for those.
inline bool alu_plain(uint32_t ins, uint32_t result) {
    const uint32_t op = ins >> 26;
    uint32_t dst;
    if (op == 0) {
        const uint32_t fn = ins & 63, rs = f_rs(ins), rt = f_rt(ins);
        // MTHI and MTLO write HI or LO, not rd.
        if (fn == 0x11 || fn == 0x13) {
            reset(g.regs[fn == 0x11 ? kHi : kLo], result);
            return true;
        }
        if (fn >= 0x24 && fn <= 0x27) return false;
        // Additions with register 0, and subtractions of it, are moves whose source record must
        // survive. Subtracting from register 0 is a negation and stays plain.
        if (fn >= 0x20 && fn <= 0x23 && ((fn <= 0x21 && rs == 0) || rt == 0)) return false;
        dst = f_rd(ins);
    } else {
        if (op == 0x0F || (op >= 0x0C && op <= 0x0E)) return false;
        // Adding an immediate of 0 is a move too.
        if ((op == 0x08 || op == 0x09) && (ins & 0xFFFF) == 0) return false;
        dst = f_rt(ins);
    }
    // A word aimed at register 0 still counts as handled, though nothing is written.
    if (dst != 0) reset(g.regs[dst], result);
    return true;
}

void alu_records(uint32_t ins, uint32_t result, uint32_t a, uint32_t b);

// pgxp_alu_hook with tracking active.
inline void alu(uint32_t ins, uint32_t result, uint32_t a, uint32_t b) {
    // alu_plain leaves the doubles alone, so it may not be used in CPU mode.
    if (!g.cpu_mode && alu_plain(ins, result)) return;
    alu_records(ins, result, a, b);
}

// pgxp_load_hook and pgxp_store_hook with tracking active.
inline void load(uint32_t ins, uint32_t addr, uint32_t value) {
    const uint32_t rt = f_rt(ins);
    if (rt == 0) return;
    // Memory records hold no doubles. In CPU mode, precise() can recover a 16-bit value from the
    // record loaded below.
    g.dregs[rt].generation = 0;
    const uint32_t op = ins >> 26;
    PgxpValue& d = g.regs[rt];
    if (whole_word(op, addr, 0x22, 0x26, 0x23)) {
        PgxpValue* m = lookup_noted(addr);
        if (m && current(*m)) {
            // The memory record is touched before the copy, so both describe the loaded word.
            touch(*m, value);
            d = *m;
        } else {
            reset(d, value);
        }
    } else if (op == 0x21 || op == 0x25) {
        // The upper half of a loaded halfword is its sign or zero extension and so known exactly,
        // even without a memory record.
        reset(d, value);
        d.y = (int32_t)(value & 0xFFFF0000u);
        d.flags = kYValid;
        const PgxpValue* m = lookup_noted(addr);
        // Address bit 1 picks the half: a load from an address ending in 2 moves the memory word's
        // y into the register's x.
        const int h = (addr >> 1) & 1;
        if (m && current(*m) && (m->flags & (h ? kYValid : kXValid)) &&
            (uint16_t)(h ? m->raw >> 16 : m->raw) == (uint16_t)value) {
            d.x = h ? m->y : m->x;
            d.flags = (uint16_t)(kXValid | kYValid | ((m->flags & (h ? kYLoose : kXLoose)) ? kXLoose : 0));
        }
    } else {
        // Byte loads and partial LWL or LWR leave no whole half to carry over.
        reset(d, value);
    }
}

inline void store(uint32_t ins, uint32_t addr, uint32_t value) {
    const uint32_t rt = f_rt(ins), op = ins >> 26;
    PgxpValue* m = lookup_noted(addr);
    // No record covers this address, so there is nothing to keep.
    if (!m) return;
    const PgxpValue& r = g.regs[rt];
    if (whole_word(op, addr, 0x2A, 0x2E, 0x2B)) {
        // Storing register 0, or a register with a stale record, gives memory a plain record of
        // the value.
        const bool live = rt != 0 && current(r);
        const uint16_t src_flags = live ? r.flags : 0;
        if (live) {
            touch(g.regs[rt], value);
            *m = g.regs[rt];
        } else {
            reset(*m, value);
        }
        double p;
        if (g.cpu_mode && rt != 0 && usable(g.dregs[rt], value) && (int32_t)value == (int16_t)value) {
            p = g.dregs[rt].value;
            const double diff = p - (int32_t)value;
            // The same range that agrees() allows a loose half. For a value of 10, a double of
            // 10.75 gives x 0xAC000 and flags 3; 11.25 gives 0xB4000 and flags 0x13, x being loose
            // because its floor is not 10. The new record has no depth and no 3D part.
            if (diff > -1 && diff < 2) {
                const double fl = std::floor(p);
                *m = PgxpValue{(int32_t)std::floor(p * 65536.0), (int32_t)(value & 0xFFFF0000u), 0,
                               (uint16_t)(fl != (int32_t)value ? 0x13 : 3), value, g.generation, {0, 0, 0, 0}};
            }
        }
        store_log_push(addr, value, 0x2B, (uint8_t)rt, live, src_flags, m);
    } else if (op == 0x29) {
        const int h = (addr >> 1) & 1;
        const uint16_t half = (uint16_t)value;
        // A stale record is restarted, with the half not being stored taken as zero.
        if (!current(*m)) reset(*m, (uint32_t)half << (16 * h));
        m->raw = h ? (m->raw & 0xFFFF) | ((uint32_t)half << 16) : (m->raw & 0xFFFF0000u) | half;
        // Depth and 3D data belong to the whole vertex, so changing one half drops them. The other
        // half stays valid, which lets two halfword stores build up a precise pair.
        m->flags &= (uint16_t)~(h ? (kYValid | kZValid | k3dValid | kYLoose) : (kXValid | kZValid | k3dValid | kXLoose));
        m->z = 0;
        int32_t pv = 0;
        bool got = false, loose = false;
        // Just the low 16 bits must match here, since those are the bits being stored.
        if (g.cpu_mode && rt != 0 && g.dregs[rt].generation == g.generation &&
            (uint16_t)g.dregs[rt].raw == half) {
            const double p = g.dregs[rt].value, diff = p - (int16_t)half;
            if (diff > -1 && diff < 2) {
                pv = (int32_t)std::floor(p * 65536.0);
                loose = std::floor(p) != (int16_t)half;
                got = true;
            }
        }
        // Without a usable double, the register's precise low half serves. It goes to x or y by
        // the address, which is how a coordinate computed in a low half reaches the high half of a
        // vertex word.
        if (!got && rt != 0 && current(r) && (r.flags & kXValid) && (uint16_t)r.raw == half) {
            pv = r.x;
            loose = r.flags & kXLoose;
            got = true;
        }
        if (got) {
            if (h) m->y = pv; else m->x = pv;
            m->flags |= (uint16_t)((h ? kYValid : kXValid) | (loose ? (h ? kYLoose : kXLoose) : 0));
        }
        store_log_push(addr, value, 0x29, (uint8_t)rt, rt != 0 && current(r), current(r) ? r.flags : 0, m);
    } else if (op == 0x28) {
        // A byte store cannot bring precision. It keeps raw in step with memory and drops the
        // precision of the half it hits; a stale record can stay as it is.
        if (!current(*m)) return;
        const uint32_t sh = (addr & 3) * 8;
        m->raw = (m->raw & ~(0xFFu << sh)) | ((value & 0xFF) << sh);
        m->flags &= (uint16_t)~((addr & 2) ? (kYValid | kZValid | k3dValid | kYLoose) : (kXValid | kZValid | k3dValid | kXLoose));
        m->z = 0;
    } else {
        // A partial SWL or SWR may change bytes in both halves, so the whole record is dropped.
        m->generation = 0;
    }
}

}  // namespace

extern "C" {

// value is the word that rt holds after the load, not the bytes read.
void pgxp_load_hook(PsxCpuContext*, uint32_t ins, uint32_t addr, uint32_t value) {
    if (pgxp_active_flag) load(ins, addr, value);
}

// value may be the full word of rt even for byte and halfword stores, as store() cuts out the part
// it needs.
void pgxp_store_hook(PsxCpuContext*, uint32_t ins, uint32_t addr, uint32_t value) {
    if (pgxp_active_flag) store(ins, addr, value);
}

// a and b are the values of rs and rt, or rs and the raw 16-bit immediate. For shifts they are the
// value of rt and the amount.
void pgxp_alu_hook(PsxCpuContext*, uint32_t ins, uint32_t result, uint32_t a, uint32_t b) {
    if (!pgxp_active_flag) return;
    alu(ins, result, a, b);
}

}  // extern "C"

namespace {

// The records of an ALU word that are not plain (alu_plain) or in CPU mode.
void alu_records(uint32_t ins, uint32_t result, uint32_t a, uint32_t b) {
    // The doubles go first: precise() reads the operands' records, and the code below may
    // overwrite one of them when the destination is also an operand.
    if (g.cpu_mode) alu_doubles(ins, result, a, b);
    const uint32_t op = ins >> 26, fn = ins & 63;
    const uint32_t rs = f_rs(ins), rt = f_rt(ins), rd = f_rd(ins);
    const bool cpu = g.cpu_mode;
    if (op == 0) {
        if (fn == 0x11 || fn == 0x13) {
            PgxpValue& d = g.regs[fn == 0x11 ? kHi : kLo];
            move_record(d, cpu && rs != 0 ? &g.regs[rs] : nullptr, result);
            return;
        }
        if (rd == 0) return;
        PgxpValue& d = g.regs[rd];
        switch (fn) {
        case 0x10: case 0x12:
            move_record(d, cpu ? &g.regs[fn == 0x10 ? kHi : kLo] : nullptr, result);
            return;
        case 0x00: case 0x02: case 0x03: case 0x04: case 0x06: case 0x07: {
            // Copied because rd may be rt, whose record the reset would destroy.
            const PgxpValue src = g.regs[rt];
            reset(d, result);
            const uint32_t s = (fn <= 3) ? f_sa(ins) : (b & 31);
            // A shift by 16 moves one half exactly onto the other; other amounts mix the halves.
            if (!cpu || s != 16 || rt == 0 || !current(src)) return;
            // Left by 16: x moves up to y and the low half becomes exactly 0. A low half of 12.5
            // ends up as y = 12.5.
            if (fn == 0x00 || fn == 0x04) {
                d.x = 0;
                if ((src.flags & kXValid) && (uint16_t)src.raw == (uint16_t)a) {
                    d.y = src.x;
                    d.flags = (uint16_t)(3 | ((src.flags & kXLoose) ? kYLoose : 0));
                } else {
                    d.flags = kXValid;
                }
            } else {
                // Right by 16: y moves down to x, and the upper half is the fill, known exactly
                // from the result.
                d.y = (int32_t)(result & 0xFFFF0000u);
                if ((src.flags & kYValid) && (src.raw >> 16) == (a >> 16)) {
                    d.x = src.y;
                    d.flags = (uint16_t)(3 | ((src.flags & kYLoose) ? kXLoose : 0));
                } else {
                    d.flags = kYValid;
                }
            }
            return;
        }
        case 0x20: case 0x21: case 0x22: case 0x23: {
            const bool sub = fn >= 0x22;
            // Adding to register 0 is the usual register move, so the whole record goes along,
            // depth included.
            if (!sub && rs == 0) return move_record(d, &g.regs[rt], result);
            if (rt == 0) return move_record(d, rs ? &g.regs[rs] : nullptr, result);
            if (cpu && add_records(d, result, rs, a, rt, b, sub)) return;
            reset(d, result);
            return;
        }
        case 0x24: case 0x26: case 0x27:
            // op is passed as 0, which keeps the ORI case of bitop away from register forms.
            bitop(d, result, rs, a, rt, b, false, 0);
            return;
        case 0x25:
            if (rs == 0) return move_record(d, &g.regs[rt], result);
            if (rt == 0) return move_record(d, &g.regs[rs], result);
            bitop(d, result, rs, a, rt, b, false, 0);
            return;
        default:
            reset(d, result);
            return;
        }
    }
    if (rt == 0) return;
    PgxpValue& d = g.regs[rt];
    const uint32_t imm = ins & 0xFFFF;
    switch (op) {
    case 0x0F:
        // Both halves are exact: the upper one is the immediate and the lower one is zero.
        d = PgxpValue{0, (int32_t)(result & 0xFFFF0000u), 0, 3, result, g.generation, {0, 0, 0, 0}};
        return;
    case 0x0C: case 0x0D: case 0x0E:
        bitop(d, result, rs, a, 0, imm, true, op);
        return;
    case 0x08: case 0x09: {
        if (imm == 0) return move_record(d, rs ? &g.regs[rs] : nullptr, result);
        const PgxpValue src = g.regs[rs];
        const int32_t simm = (int16_t)imm;
        const int32_t lo = (int32_t)(a & 0xFFFF) + simm;
        // As in add_records, the low half must not carry or borrow. 0x00050010 plus -0x20 has a
        // low sum of -16 and gets a plain record.
        if (!cpu || rs == 0 || !current(src) || lo < 0 || lo > 0xFFFF || (uint32_t)lo != (result & 0xFFFF) ||
            a + (uint32_t)simm != result) {
            reset(d, result);
            return;
        }
        const bool upper_same = (a >> 16) == (result >> 16);
        PgxpValue out{};
        if ((src.flags & kXValid) && (uint16_t)src.raw == (uint16_t)a) {
            // The immediate is moved up 16 bits to match the 16.16 format, so adding 3 to a
            // precise 12.5 gives 15.5.
            out.x = src.x + (int32_t)((uint32_t)simm << 16);
            out.flags |= src.flags & kXLoose;
        } else {
            // The low half has no matching record, so its integer value is used as exact.
            out.x = (int32_t)((a << 16) + ((uint32_t)simm << 16));
        }
        if ((src.flags & kYValid) && upper_same) {
            out.y = src.y;
            out.flags |= src.flags & kYLoose;
        } else {
            out.y = (int32_t)(a & 0xFFFF0000u);
        }
        out.flags |= 3;
        if ((src.flags & 7) == 7 && src.raw == result) out.z = src.z, out.flags |= kZValid;
        out.raw = result;
        out.generation = g.generation;
        d = out;
        return;
    }
    default:
        // Compares and MFC0 end here; their results have nothing to do with the operands'
        // positions.
        reset(d, result);
        return;
    }
}

}  // namespace

extern "C" {

void pgxp_muldiv_hook(PsxCpuContext*, uint32_t ins, uint32_t hi, uint32_t lo, uint32_t a, uint32_t b) {
    if (!pgxp_active_flag) return;
    // Both registers are overwritten, so their old records and doubles go first, whatever the
    // mode. A precise result is kept in LO's double alone; HI gets none.
    reset(g.regs[kHi], hi);
    reset(g.regs[kLo], lo);
    g.dregs[kHi].generation = 0;
    g.dregs[kLo].generation = 0;
    if (!g.cpu_mode) return;
    const uint32_t fn = ins & 63, rs = f_rs(ins), rt = f_rt(ins);
    const bool is_unsigned = fn == 0x19 || fn == 0x1B;
    // Doubles may hold the signed reading of a word, which is wrong for an unsigned operand with
    // its top bit set.
    if (is_unsigned && (a >= 0x80000000u || b >= 0x80000000u)) return;
    double p, q;
    const bool pa = precise(rs, a, &p), pb = precise(rt, b, &q);
    if (!pa) p = is_unsigned ? (double)a : (double)(int32_t)a;
    if (!pb) q = is_unsigned ? (double)b : (double)(int32_t)b;
    if (!pa && !pb) return;
    if (fn == 0x18 || fn == 0x19) {
        const uint64_t prod = is_unsigned ? (uint64_t)a * b : (uint64_t)((int64_t)(int32_t)a * (int32_t)b);
        if ((uint32_t)prod == lo) set_double(g.dregs[kLo], p * q, lo);
    } else if (fn == 0x1A || fn == 0x1B) {
        // The double keeps the fraction that LO drops: 7 / 2 leaves 3 in LO and 3.5 here. Left out
        // are a zero divisor and -2^31 / -1, whose quotient does not fit in the register.
        if (b != 0 && q != 0 && !(a == 0x80000000u && b == 0xFFFFFFFFu)) set_double(g.dregs[kLo], p / q, lo);
    }
}

void pgxp_cop2_hook(PsxCpuContext*, uint32_t ins, uint32_t value, uint32_t addr) {
    if (!pgxp_active_flag) return;
    const uint32_t op = ins >> 26, rt = f_rt(ins), rd = f_rd(ins);
    const bool cpu = g.cpu_mode;
    // SXY2 and SXYP are one register seen twice.
    auto mirror = [](uint32_t r) {
        if (r == 15) g.gte_data[14] = g.gte_data[15];
        else if (r == 14) g.gte_data[15] = g.gte_data[14];
    };
    if (op == 0x32) {  // LWC2
        // For LWC2 and SWC2, rt names a GTE data register, not a CPU one. The double is dropped,
        // as memory holds none.
        move_record(g.gte_data[rt], lookup_noted(addr), value);
        g.dgte_data[rt].generation = 0;
        mirror(rt);
        return;
    }
    if (op == 0x3A) {  // SWC2
        PgxpValue* m = lookup_noted(addr);
        if (!m) return;
        const PgxpValue& s = g.gte_data[rt];
        // Noted before the move for the store log; the record itself goes to memory unless it is
        // stale.
        const bool live = current(s);
        const uint16_t src_flags = live ? s.flags : 0;
        move_record(*m, &s, value);
        store_log_push(addr, value, 0x3A, (uint8_t)rt, live, src_flags, m);
        return;
    }
    if (op != 0x12) return;
    switch ((ins >> 21) & 31) {
    case 0x00:  // MFC2
        if (rt == 0) return;
        move_record(g.regs[rt], &g.gte_data[rd], value);
        // The double follows its word if it still belongs to the value read.
        if (cpu && usable(g.dgte_data[rd], value)) g.dregs[rt] = g.dgte_data[rd];
        else g.dregs[rt].generation = 0;
        return;
    case 0x02:  // CFC2
        if (rt == 0) return;
        // Control registers pass records on in CPU mode alone; otherwise the CPU register gets a
        // plain one.
        if (cpu) {
            move_record(g.regs[rt], &g.gte_ctrl[rd], value);
            if (usable(g.dgte_ctrl[rd], value)) g.dregs[rt] = g.dgte_ctrl[rd];
            else g.dregs[rt].generation = 0;
        } else {
            reset(g.regs[rt], value);
            g.dregs[rt].generation = 0;
        }
        return;
    case 0x04:  // MTC2
        move_record(g.gte_data[rd], rt ? &g.regs[rt] : nullptr, value);
        g.dgte_data[rd].generation = 0;
        // Doubles go into data registers 8 to 11, IR0 to IR3, and only for values that fit their
        // signed 16 bits.
        if (cpu && rd >= 8 && rd <= 11 && (int32_t)value == (int16_t)value && rt && usable(g.dregs[rt], value))
            g.dgte_data[rd] = g.dregs[rt];
        // Must come after the move, since it copies the record just written.
        mirror(rd);
        return;
    case 0x06:  // CTC2
        if (cpu && rt != 0) {
            move_record(g.gte_ctrl[rd], &g.regs[rt], value);
            if (usable(g.dregs[rt], value)) g.dgte_ctrl[rd] = g.dregs[rt];
            else g.dgte_ctrl[rd].generation = 0;
        } else {
            reset(g.gte_ctrl[rd], value);
            g.dgte_ctrl[rd].generation = 0;
        }
        return;
    default:
        return;
    }
}

// One call per executed instruction for an interpreter: picks the hook of the
// instruction's class (none for the words psx_pgxp_word_tracked refuses). rs_val and rt_val are the operand registers' values
// before the instruction ran; results are read from the context after it.
// The commonest words away from geometry (immediate adds and compares, LUI,
// the immediate bit operations of bare registers) make their records here.
void pgxp_after_instruction(PsxCpuContext* ctx, uint32_t w, uint32_t rs_val, uint32_t rt_val) {
    if (!pgxp_active_flag) return;
    const uint32_t op = w >> 26, rt = f_rt(w), rd = f_rd(w);
    // Uses rs from before the instruction, because a load may overwrite its own base register. It
    // means something for loads and stores alone.
    const uint32_t addr = rs_val + (uint32_t)(int32_t)(int16_t)w;
    switch (op) {
    case 0x00: {
        const uint32_t fn = w & 63;
        if (fn <= 0x07 && fn != 0x01 && fn != 0x05) {
            // Constant shifts take the amount from the word, variable ones the low five bits of
            // rs.
            const uint32_t amount = fn <= 0x03 ? f_sa(w) : (rs_val & 31);
            alu(w, ctx->gpr[rd], rt_val, amount);
        } else if (fn == 0x10 || fn == 0x12) {
            alu(w, ctx->gpr[rd], rs_val, rt_val);
        } else if (fn == 0x11 || fn == 0x13) {
            alu(w, fn == 0x11 ? ctx->hi : ctx->lo, rs_val, rt_val);
        } else if (fn >= 0x18 && fn <= 0x1B) {
            pgxp_muldiv_hook(ctx, w, ctx->hi, ctx->lo, rs_val, rt_val);
        } else if (fn >= 0x20 && fn <= 0x2B) {
            alu(w, ctx->gpr[rd], rs_val, rt_val);
        }
        return;
    }
    case 0x08: case 0x09:
        // Shortcut for what alu_plain would do. An immediate of 0 is a move and must go on to alu
        // to keep the source's record.
        if (!g.cpu_mode && (w & 0xFFFF) != 0) {
            if (rt != 0) reset(g.regs[rt], ctx->gpr[rt]);
            return;
        }
        return alu(w, ctx->gpr[rt], rs_val, w & 0xFFFF);
    case 0x0A: case 0x0B:
        if (!g.cpu_mode) {
            if (rt != 0) reset(g.regs[rt], ctx->gpr[rt]);
            return;
        }
        return alu(w, ctx->gpr[rt], rs_val, w & 0xFFFF);
    case 0x0C: case 0x0D: case 0x0E:
        if (!g.cpu_mode) {
            // rt may equal rs here, which bitop allows. This must give the same record as the
            // immediate bit operations in alu_records.
            if (rt != 0) bitop(g.regs[rt], ctx->gpr[rt], f_rs(w), rs_val, 0, w & 0xFFFF, true, op);
            return;
        }
        return alu(w, ctx->gpr[rt], rs_val, w & 0xFFFF);
    case 0x0F:
        if (!g.cpu_mode) {
            const uint32_t result = ctx->gpr[rt];
            // The same record that alu_records makes for LUI; the two must stay alike.
            if (rt != 0) g.regs[rt] = PgxpValue{0, (int32_t)(result & 0xFFFF0000u), 0, 3, result, g.generation, {0, 0, 0, 0}};
            return;
        }
        return alu(w, ctx->gpr[rt], rs_val, w & 0xFFFF);
    case 0x10:  // MFC0
        // MFC0 alone changes a CPU register here; its result gets a plain record.
        if (f_rs(w) == 0) alu(w, ctx->gpr[rt], rs_val, rt_val);
        return;
    case 0x20: case 0x21: case 0x22: case 0x23: case 0x24: case 0x25: case 0x26:
        return load(w, addr, ctx->gpr[rt]);
    case 0x28: case 0x29: case 0x2A: case 0x2B: case 0x2E:
        return store(w, addr, rt_val);
    case 0x12:
        // With this bit set the word is a GTE command, not a register transfer, and moves no
        // record here.
        if ((f_rs(w) & 0x10) == 0) {
            const uint32_t sub = f_rs(w);
            // MFC2 and CFC2 have their result in rt by now. MTC2 and CTC2 send the word that rt
            // held before.
            pgxp_cop2_hook(ctx, w, (sub == 0 || sub == 2) ? ctx->gpr[rt] : rt_val, 0);
        }
        return;
    case 0x32:
        // The value is read back from the GTE register, so the record is touched with what the
        // register now returns.
        pgxp_cop2_hook(ctx, w, psx_gte_read_data(ctx, rt), addr);
        return;
    case 0x3A:
        pgxp_cop2_hook(ctx, w, psx_gte_read_data(ctx, rt), addr);
        // Runs after the record has reached memory.
        pgxp_swc2_hook(addr, rt);
        return;
    default:
        return;
    }
}

}  // extern "C"
