// Precise screen positions carried through CPU registers, GTE registers and
// guest memory: the record stores, the CPU hooks as the interpreter calls
// them, invalidation, partial stores, checkpoints and the GPU's vertex look-up.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bus/bus.h"
#include "gte/gte.h"
#include "gte/pgxp.h"
#include "gte/widescreen.h"

namespace {

constexpr uint32_t RTPS_SF = 0x00080001;

uint32_t R(uint32_t fn, uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa = 0) {
    return (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | fn;
}
uint32_t I(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) {
    return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF);
}
uint32_t COP2(uint32_t sub, uint32_t rt, uint32_t rd) { return (0x12u << 26) | (sub << 21) | (rt << 16) | (rd << 11); }
enum : uint32_t { LB = 0x20, LH = 0x21, LW = 0x23, LBU = 0x24, SB = 0x28, SH = 0x29, SW = 0x2B, LWC2 = 0x32, SWC2 = 0x3A };
enum : uint32_t { ADDIU = 0x09, ANDI = 0x0C, ORI = 0x0D, LUI = 0x0F };
enum : uint32_t { SLL = 0x00, SRL = 0x02, ADDU = 0x21, SUBU = 0x23, AND = 0x24, OR = 0x25, DIV = 0x1A, MULT = 0x18 };

struct Pgxp : ::testing::Test {
    PsxCpuContext ctx;
    uint32_t saved_mask = 0;

    void SetUp() override {
        std::memset(&ctx, 0, sizeof ctx);
        saved_mask = psx_ram_mask;
        psx_ram_mask = 0x1FFFFF;
        psx_gte_reset_projection();
        ws_set_mode(4, 3, 0, 0, 0);
        psx_gte_write_control(&ctx, 0, 0x1000);
        psx_gte_write_control(&ctx, 2, 0x1000);
        psx_gte_write_control(&ctx, 4, 0x1000);
        psx_gte_write_control(&ctx, 26, 0x1000);
        pgxp_set_memory_tracking(1);
        pgxp_bump_generation();
        pgxp_set_cpu_mode(0);
        pgxp_set_position_fallback(0);
        pgxp_set_tolerance(0.5f);
        pgxp_set_preserve_projection(0);
    }
    void TearDown() override {
        pgxp_set_cpu_mode(0);
        pgxp_set_position_fallback(1);
        pgxp_set_memory_tracking(0);
        psx_ram_mask = saved_mask;
    }
    // RTPS of (x, y, z); returns SXY2.
    uint32_t project(int16_t x, int16_t y, int16_t z) {
        psx_gte_write_data(&ctx, 0, (uint16_t)x | ((uint32_t)(uint16_t)y << 16));
        psx_gte_write_data(&ctx, 1, (uint32_t)(int32_t)z);
        psx_gte_command_untimed(&ctx, RTPS_SF);
        return psx_gte_read_data(&ctx, 14);
    }
    void alu(uint32_t ins, uint32_t result, uint32_t a, uint32_t b) { pgxp_alu_hook(&ctx, ins, result, a, b); }
    void load(uint32_t op, uint32_t rt, uint32_t addr, uint32_t v) { pgxp_load_hook(&ctx, I(op, 0, rt, 0), addr, v); }
    void store(uint32_t op, uint32_t rt, uint32_t addr, uint32_t v) { pgxp_store_hook(&ctx, I(op, 0, rt, 0), addr, v); }
    const PgxpValue& reg(uint32_t r) { return *pgxp_reg_record(r); }
    bool live(const PgxpValue& r) { return r.generation == pgxp_generation(); }
    // A register holding a precise (x + fraction, y) word.
    void precise_reg(uint32_t r, int16_t x, int16_t y, int32_t fx = 0x8000, int32_t fy = 0x4000) {
        PgxpValue* p = pgxp_reg_record(r);
        *p = PgxpValue{};
        p->x = x * 65536 + fx;
        p->y = y * 65536 + fy;
        p->flags = 3;
        p->raw = (uint16_t)x | ((uint32_t)(uint16_t)y << 16);
        p->generation = pgxp_generation();
    }
};

TEST_F(Pgxp, AddressesReachTheirShadowRecords) {
    struct Case { uint32_t a, b; bool same; };
    const Case cases[] = {
        {0x00000000, 0x80000000, true}, {0x00000000, 0xA0000000, true},
        {0x00000000, 0x00200000, true},  // 2 MB of RAM mirrors
        {0x00000004, 0x00000000, false}, {0x1F800004, 0x9F800004, true},
        {0x1F000000, 0xBF000000, true}, {0x00800000, 0x80800000, true},
    };
    for (const auto& c : cases) {
        PgxpValue* a = pgxp_shadow_lookup(c.a);
        PgxpValue* b = pgxp_shadow_lookup(c.b);
        ASSERT_NE(a, nullptr) << std::hex << c.a;
        EXPECT_EQ(a == b, c.same) << std::hex << c.a << " " << c.b;
    }
    EXPECT_EQ(pgxp_shadow_lookup(0x1FC00000), nullptr);
    EXPECT_EQ(pgxp_shadow_lookup(0x1F801810), nullptr);
    // Scratchpad word 1 is record 1 of its own shadow, next to word 0.
    EXPECT_EQ(pgxp_shadow_lookup(0x1F800004), pgxp_shadow_lookup(0x1F800000) + 1);
}

TEST_F(Pgxp, TransformedVertexKeepsItsFractionThroughRegistersAndMemory) {
    // A vertex that lands less than half a pixel right of an integer x.
    uint32_t word = 0;
    int32_t fx = 0, fy = 0;
    for (int16_t z = 0x900; z < 0xA00; ++z) {
        word = project(0x10, 0x07, z);
        ASSERT_EQ(pgxp_sxy_entry(2, word, 1, &fx, &fy), 1);
        if ((fx & 0xFFFF) > 0x1000 && (fx & 0xFFFF) < 0x8000 && (fy & 0xFFFF) < 0x8000) break;
    }
    ASSERT_GT(fx & 0xFFFF, 0x1000) << "the vertex must land between pixels";
    // MFC2 r8, SXY2; SW r8 -> 0x80010000; LW r9 <- 0x00010000; SW r9 -> scratchpad; LW r10.
    pgxp_cop2_hook(&ctx, COP2(0, 8, 14), word, 0);
    store(SW, 8, 0x80010000, word);
    load(LW, 9, 0x00010000, word);
    store(SW, 9, 0x1F800010, word);
    load(LW, 10, 0x1F800010, word);
    store(SW, 10, 0x80020000, word);
    EXPECT_EQ(reg(10).x, fx);
    EXPECT_EQ(reg(10).y, fy);
    // The GPU reading the display-list word at 0x80020000 gets the unrounded position.
    int32_t px, py, pz;
    EXPECT_EQ(pgxp_lookup_vertex(0x80020000, word, (int16_t)word, (int16_t)(word >> 16), &px, &py, &pz, 0), 2);
    EXPECT_EQ(px, fx);
    EXPECT_EQ(py, fy);
    EXPECT_EQ(pz, (int16_t)psx_gte_read_data(&ctx, 19));
    // SWC2 stores the GTE register's record directly; LWC2 + MFC2 bring it back.
    pgxp_cop2_hook(&ctx, (SWC2 << 26) | (14 << 16), word, 0x80030000);
    pgxp_cop2_hook(&ctx, (LWC2 << 26) | (0 << 16), word, 0x80030000);
    pgxp_cop2_hook(&ctx, COP2(0, 11, 0), word, 0);
    EXPECT_EQ(reg(11).x, fx);
    EXPECT_EQ(pgxp_lookup_vertex(0x80030000, word, (int16_t)word, (int16_t)(word >> 16), &px, &py, &pz, 1), 2);
    // A packet word that is not what the record describes gets the integers.
    EXPECT_EQ(pgxp_lookup_vertex(0x80020000, word + 1, (int16_t)(word + 1), (int16_t)(word >> 16), &px, &py, &pz, 0), 0);
    EXPECT_EQ(px, (int16_t)(word + 1) * 65536);
}

// The interpreter's per-instruction entry picks the right hook from the word:
// MFC2, ADDIU move, SW, LW, SH/LH and SWC2 as a display-list builder runs them.
TEST_F(Pgxp, InstructionEntryFollowsAVertexThroughAProgram) {
    uint32_t word = 0;
    int32_t fx = 0, fy = 0;
    for (int16_t z = 0x900; z < 0xA00; ++z) {
        word = project(0x10, 0x07, z);
        pgxp_sxy_entry(2, word, 1, &fx, &fy);
        if ((fx & 0xFFFF) > 0x1000 && (fx & 0xFFFF) < 0x8000 && (fy & 0xFFFF) < 0x8000) break;
    }
    uint32_t* r = ctx.gpr;
    auto run = [&](uint32_t w, auto effect) {
        const uint32_t rs_val = r[(w >> 21) & 31], rt_val = r[(w >> 16) & 31];
        effect();
        pgxp_after_instruction(&ctx, w, rs_val, rt_val);
    };
    r[4] = 0x80010000;
    run(COP2(0, 8, 14), [&] { r[8] = psx_gte_read_data(&ctx, 14); });  // mfc2 t0, SXY2
    run(I(ADDIU, 8, 9, 0), [&] { r[9] = r[8]; });                       // addiu t1, t0, 0
    run(I(SW, 4, 9, 8), [] {});                                         // sw t1, 8(a0)
    run(I(LW, 4, 10, 8), [&] { r[10] = word; });                        // lw t2, 8(a0)
    run(I(SW, 4, 10, 0x20), [] {});                                     // sw t2, 0x20(a0)
    run(I(SH, 4, 10, 0x30), [] {});                                     // sh t2, 0x30(a0): x only
    run((SWC2 << 26) | (4 << 21) | (14 << 16) | 0x40, [] {});           // swc2 SXY2, 0x40(a0)
    int32_t px, py, pz;
    for (uint32_t off : {0x08u, 0x20u, 0x40u}) {
        EXPECT_EQ(pgxp_lookup_vertex(0x80010000 + off, word, (int16_t)word, (int16_t)(word >> 16), &px, &py, &pz, 1), 2)
            << std::hex << off;
        EXPECT_EQ(px, fx);
        EXPECT_EQ(py, fy);
    }
    const PgxpValue* half = pgxp_shadow_lookup(0x80010030);
    EXPECT_EQ(half->flags & 3, 1);
    EXPECT_EQ(half->x, fx);
    // With tracking off the entry leaves every record alone.
    pgxp_set_memory_tracking(0);
    run(I(SW, 4, 0, 0x20), [] {});
    EXPECT_EQ(pgxp_shadow_lookup(0x80010020)->raw, word);
    EXPECT_EQ(pgxp_shadow_lookup(0x80010020)->flags & 3, 3);
    pgxp_set_memory_tracking(1);
    pgxp_bump_generation();
}

// The words the interpreter leaves unreported (psx_pgxp_word_tracked false:
// control transfers, GTE commands, words that only write r0, the rest) move
// no record when reported anyway, with every register, GTE register and the
// addressed memory words holding live records, in both tracking modes; the
// words it reports include each hook's class.
TEST_F(Pgxp, WordsLeftUnreportedMoveNoRecord) {
    struct Snap {
        PgxpValue regs[34], gte_data[32], gte_ctrl[32], mem[3];
        int doubles[34];
        uint32_t log;
    };
    const uint32_t base = 0x80001000;
    auto snap = [&](Snap* s) {
        std::memset(s, 0, sizeof *s);
        for (uint32_t i = 0; i < 34; i++) {
            s->regs[i] = *pgxp_reg_record(i);
            double d;
            s->doubles[i] = pgxp_reg_double(i, i < 32 ? ctx.gpr[i] : 0, &d);
        }
        for (uint32_t i = 0; i < 32; i++) s->gte_data[i] = *pgxp_gte_data_record(i), s->gte_ctrl[i] = *pgxp_gte_ctrl_record(i);
        for (uint32_t k = 0; k < 3; k++) s->mem[k] = *pgxp_shadow_lookup(base + 4 * k);
        s->log = pgxp_store_log(nullptr, nullptr);
    };
    auto fill = [&] {
        for (uint32_t i = 1; i < 32; i++) ctx.gpr[i] = 0x00100010u * i;
        ctx.gpr[5] = base;
        ctx.hi = 0x12345678;
        ctx.lo = 0x9ABCDEF0;
        for (uint32_t i = 0; i < 34; i++) {
            const uint32_t v = i < 32 ? ctx.gpr[i] : i == 32 ? ctx.hi : ctx.lo;
            *pgxp_reg_record(i) = PgxpValue{(int32_t)(v << 16) + 0x8000, (int32_t)(v & 0xFFFF0000u) + 0x4000,
                                            7, 7, v, pgxp_generation(), {0, 0, 0, 0}};
        }
        for (uint32_t i = 0; i < 32; i++) {
            *pgxp_gte_data_record(i) = PgxpValue{0x18000, 0x28000, 7, 7, 0x00020001, pgxp_generation(), {0, 0, 0, 0}};
            *pgxp_gte_ctrl_record(i) = *pgxp_gte_data_record(i);
        }
        for (uint32_t k = 0; k < 3; k++)
            *pgxp_shadow_lookup(base + 4 * k) = PgxpValue{0x38000, 0x48000, 7, 7, 0x00040003, pgxp_generation(), {0, 0, 0, 0}};
    };
    std::vector<uint32_t> words;
    for (uint32_t op = 0; op < 64; op++)
        for (uint32_t rs : {0u, 4u, 5u, 0x10u, 0x11u})
            for (uint32_t rt : {0u, 6u, 0x10u, 0x11u})
                for (uint32_t rd : {0u, 7u}) {
                    if (op == 0) {
                        for (uint32_t fn = 0; fn < 64; fn++) words.push_back(R(fn, rs, rt, rd, 16));
                    } else {
                        words.push_back(I(op, rs == 4 ? 5 : rs, rt, (rd << 11) | 4));
                        if (op == 0x12) for (uint32_t sub = 0; sub < 32; sub++) words.push_back(COP2(sub, rt, rd));
                    }
                }
    uint32_t tracked = 0, left = 0;
    bool classes[5] = {};  // ALU, load, store, multiply, COP2
    for (int cpu : {0, 1}) {
        SCOPED_TRACE(cpu ? "CPU mode" : "records only");
        pgxp_set_cpu_mode(cpu);
        for (uint32_t w : words) {
            if (psx_pgxp_word_tracked(w)) {
                tracked++;
                const uint32_t op = w >> 26, fn = w & 63;
                classes[op == 0 ? (fn >= 0x18 && fn <= 0x1B ? 3 : 0) : op >= 0x20 && op <= 0x26 ? 1
                                : op >= 0x28 && op <= 0x2E                          ? 2
                                : op == 0x12 || op == 0x32 || op == 0x3A            ? 4
                                                                                    : 0] = true;
                continue;
            }
            left++;
            fill();
            Snap before, after;
            snap(&before);
            pgxp_after_instruction(&ctx, w, ctx.gpr[(w >> 21) & 31], ctx.gpr[(w >> 16) & 31]);
            snap(&after);
            ASSERT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "word " << std::hex << w;
        }
    }
    EXPECT_GT(left, 1000u);
    EXPECT_GT(tracked, 1000u);
    for (int k = 0; k < 5; k++) EXPECT_TRUE(classes[k]) << "class " << k;
    // Words each hook acts on are reported.
    for (uint32_t w : {R(ADDU, 4, 6, 7), R(SLL, 0, 6, 7, 16), R(0x11, 4, 0, 0), R(MULT, 4, 6, 0), I(ORI, 4, 6, 1),
                       I(LW, 5, 6, 0), I(SW, 5, 0, 0), COP2(0, 6, 14), COP2(4, 0, 8), I(LWC2, 5, 0, 0), I(SWC2, 5, 0, 0),
                       (0x10u << 26) | (6u << 16) | (12u << 11)})
        EXPECT_TRUE(psx_pgxp_word_tracked(w)) << std::hex << w;
}

// A loop round passed in one step: the register records must be as at the
// round's start, the counters' aside, which must be the plain records of
// their values then and now; a change on either side of a counter, or past
// the last one (HI, LO), is seen.
TEST_F(Pgxp, LoopCheckSeesEveryRecordButTheCounters) {
    struct Case {
        const char* name;
        uint32_t counters;
        uint32_t changed;  // record whose x moves after the mark (34: none)
        bool counter_precise;  // counter 4's record precise instead of plain
        bool same;
    };
    const Case cases[] = {
        {"nothing moved", 0, 34, false, true},
        {"counters 4 and 9, plain", (1u << 4) | (1u << 9), 34, false, true},
        {"record 3, before a counter", (1u << 4) | (1u << 9), 3, false, false},
        {"record 5, right after a counter", (1u << 4) | (1u << 9), 5, false, false},
        {"record 8, right before a counter", (1u << 4) | (1u << 9), 8, false, false},
        {"LO, past the last counter", (1u << 4) | (1u << 9), 33, false, false},
        {"record 31 as a counter", 1u << 31, 31, false, false},
        {"a precise counter", 1u << 4, 34, true, false},
    };
    uint32_t then[32], now[32];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pgxp_bump_generation();
        for (uint32_t r = 0; r < 32; r++) then[r] = now[r] = 0x100 * r;
        for (uint32_t r = 1; r < 34; r++) precise_reg(r, (int16_t)r, 2);
        for (uint32_t r = 0; r < 32; r++)
            if (c.counters >> r & 1) {
                *pgxp_reg_record(r) = PgxpValue{0, 0, 0, 0, then[r], pgxp_generation(), {0, 0, 0, 0}};
                if (c.counter_precise) pgxp_reg_record(r)->flags = 3;
            }
        pgxp_loop_mark();
        for (uint32_t r = 0; r < 32; r++)
            if (c.counters >> r & 1) {
                now[r] = then[r] + 1;
                pgxp_reg_record(r)->raw = now[r];
            }
        if (c.changed < 34) pgxp_reg_record(c.changed)->x += 0x100;
        EXPECT_EQ(pgxp_loop_same(c.counters, then, now) != 0, c.same);
    }
}

TEST_F(Pgxp, GenerationBumpMakesEveryRecordAbsent) {
    precise_reg(5, 10, 20);
    store(SW, 5, 0x80001000, reg(5).raw);
    const uint32_t w = reg(5).raw;
    int32_t px, py, pz;
    ASSERT_EQ(pgxp_lookup_vertex(0x80001000, w, 10, 20, &px, &py, &pz, 1), 2);
    pgxp_bump_generation();
    EXPECT_EQ(pgxp_lookup_vertex(0x80001000, w, 10, 20, &px, &py, &pz, 1), 0);
    int is_live = 1;
    ASSERT_EQ(pgxp_shadow_query(0, 0x80001000, &is_live, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(is_live, 0);
    // A bump while suspended waits for the last resume.
    const uint32_t gen = pgxp_generation();
    pgxp_suspend();
    pgxp_suspend();
    EXPECT_FALSE(pgxp_tracking_active());
    pgxp_bump_generation();
    pgxp_resume();
    EXPECT_EQ(pgxp_generation(), gen);
    pgxp_resume();
    EXPECT_EQ(pgxp_generation(), gen + 1);
    EXPECT_TRUE(pgxp_tracking_active());
    // Stores that bypass the CPU (DMA) drop the word's record.
    precise_reg(5, 10, 20);
    store(SW, 5, 0x80001000, w);
    pgxp_invalidate_word(0x80001000);
    EXPECT_EQ(pgxp_lookup_vertex(0x80001000, w, 10, 20, &px, &py, &pz, 1), 0);
}

TEST_F(Pgxp, StoreOfAnImpreciseRegisterReplacesTheOldRecord) {
    precise_reg(5, 10, 20);
    const uint32_t w = reg(5).raw;
    store(SW, 5, 0x80001000, w);
    // r6 = r7 + r8 computes the same word without precision; storing it wins.
    alu(R(ADDU, 7, 8, 6), w, w - 1, 1);
    store(SW, 6, 0x80001000, w);
    load(LW, 9, 0x80001000, w);
    EXPECT_TRUE(live(reg(9)));
    EXPECT_EQ(reg(9).flags & 3, 0);
    // A word changed behind the record's back (an unrelated byte store) no longer matches.
    precise_reg(5, 10, 20);
    store(SW, 5, 0x80001000, w);
    alu(R(ADDU, 0, 0, 12), 0x55, 0, 0);
    store(SB, 12, 0x80001003, 0x55);
    int32_t px, py, pz;
    EXPECT_EQ(pgxp_lookup_vertex(0x80001000, w, 10, 20, &px, &py, &pz, 1), 0);
}

TEST_F(Pgxp, PartialStoresAndLoadsKeepTheUntouchedHalf) {
    struct Case { const char* name; uint32_t op, addr, value; uint16_t keep, drop; uint32_t raw; };
    const uint32_t w = 0x0014000A;  // (10, 20)
    const Case cases[] = {
        {"SB low byte", SB, 0x80002000, 0x7F, 2, 1, 0x0014007F},
        {"SB high byte", SB, 0x80002003, 0x01, 1, 2, 0x0114000A},
        {"SH low half", SH, 0x80002000, 0x1234, 2, 1, 0x00141234},
        {"SH high half", SH, 0x80002002, 0x1234, 1, 2, 0x1234000A},
    };
    for (const auto& c : cases) {
        precise_reg(5, 10, 20);
        store(SW, 5, 0x80002000, w);
        alu(R(ADDU, 0, 0, 6), c.value, 0, 0);  // r6: imprecise
        store(c.op, 6, c.addr, c.value);
        const PgxpValue* m = pgxp_shadow_lookup(0x80002000);
        EXPECT_TRUE(live(*m)) << c.name;
        EXPECT_EQ(m->raw, c.raw) << c.name;
        EXPECT_EQ(m->flags & c.keep, c.keep) << c.name;
        EXPECT_EQ(m->flags & c.drop, 0) << c.name;
        EXPECT_EQ(m->z, 0) << c.name;
    }
    // SH of a precise register carries its x into the half it writes.
    precise_reg(7, 33, 0);
    store(SH, 7, 0x80002002, 33);
    const PgxpValue* m = pgxp_shadow_lookup(0x80002000);
    EXPECT_EQ(m->flags & 2, 2);
    EXPECT_EQ(m->y, 33 * 65536 + 0x8000);
    // LH from the high half gives that half's precise value as x.
    load(LH, 8, 0x80002002, 33);
    EXPECT_EQ(reg(8).flags, 3);
    EXPECT_EQ(reg(8).x, 33 * 65536 + 0x8000);
    // LB gives a known-but-imprecise record.
    load(LB, 8, 0x80002002, 33);
    EXPECT_EQ(reg(8).flags, 0);
}

TEST_F(Pgxp, AluMovesKeepOrDropPrecision) {
    struct Case { const char* name; bool cpu; uint32_t ins, result, a, b; bool keeps; };
    const uint32_t w = 0x0014000A;
    const Case cases[] = {
        {"ADDU rd, rs, r0", false, R(ADDU, 5, 0, 2), w, w, 0, true},
        {"ADDU rd, r0, rt", false, R(ADDU, 0, 5, 2), w, 0, w, true},
        {"OR rd, rs, r0", false, R(OR, 5, 0, 2), w, w, 0, true},
        {"ADDIU rt, rs, 0", false, I(ADDIU, 5, 2, 0), w, w, 0, true},
        {"ADDU of two registers without CPU mode", false, R(ADDU, 5, 6, 2), w + 1, w, 1, false},
        {"ADDU of two registers in CPU mode", true, R(ADDU, 5, 6, 2), w + 1, w, 1, true},
        {"SUBU rd, rs, r0", false, R(SUBU, 5, 0, 2), w, w, 0, true},
        {"ANDI keeps the low half", false, I(ANDI, 5, 2, 0xFFFF), 0x000A, w, 0xFFFF, true},
        {"AND with a mask register", false, R(AND, 5, 6, 2), w, w, 0xFFFFFFFF, true},
        {"SLTU", false, R(0x2B, 5, 6, 2), 0, w, 1, false},
    };
    for (const auto& c : cases) {
        pgxp_set_cpu_mode(c.cpu);
        precise_reg(5, 10, 20);
        alu(R(ADDU, 0, 0, 6), c.b, 0, 0);
        alu(c.ins, c.result, c.a, c.b);
        const PgxpValue& d = reg(2);
        EXPECT_TRUE(live(d)) << c.name;
        EXPECT_EQ(d.raw, c.result) << c.name;
        if (c.keeps) {
            EXPECT_EQ(d.flags & 1, 1) << c.name;
            EXPECT_EQ(d.x & 0xFFFF, 0x8000) << c.name;
        } else {
            EXPECT_EQ(d.flags & 3, 0) << c.name;
        }
    }
    pgxp_set_cpu_mode(0);
    // LUI then ORI: both halves exact.
    alu(I(LUI, 0, 1, 0x1234), 0x12340000, 0, 0);
    alu(I(ORI, 1, 1, 0x0010), 0x12340010, 0x12340000, 0x10);
    EXPECT_EQ(reg(1).flags & 3, 3);
    EXPECT_EQ(reg(1).y, 0x1234 << 16);
    EXPECT_EQ(reg(1).x, 0x10 << 16);
    // CPU mode: SLL by 16 moves x into y and leaves x exactly 0.
    pgxp_set_cpu_mode(1);
    precise_reg(5, 10, 0);
    alu(R(SLL, 0, 5, 3, 16), 10u << 16, 10, 16);
    EXPECT_EQ(reg(3).flags & 3, 3);
    EXPECT_EQ(reg(3).y, 10 * 65536 + 0x8000);
    EXPECT_EQ(reg(3).x, 0);
    // SRL by 16 brings it back into x.
    alu(R(SRL, 0, 3, 4, 16), 10, 10u << 16, 16);
    EXPECT_EQ(reg(4).x, 10 * 65536 + 0x8000);
}

TEST_F(Pgxp, CpuModeDoublesThroughMultiplyAndDivide) {
    pgxp_set_cpu_mode(1);
    precise_reg(5, 10, 0, 0x8000, 0);  // 10.5
    double v = 0;
    // r6 = 3; MULT r5, r6 gives LO = 30 and a double of 31.5.
    alu(R(ADDU, 0, 0, 6), 3, 0, 0);
    pgxp_muldiv_hook(&ctx, R(MULT, 5, 6, 0), 0, 30, 10, 3);
    ASSERT_EQ(pgxp_reg_double(33, 30, &v), 1);
    EXPECT_DOUBLE_EQ(v, 31.5);
    struct Case { uint32_t a, b, lo; bool valid; };
    const Case cases[] = {{10, 2, 5, true}, {10, 0, 0xFFFFFFFF, false}, {0x80000000, 0xFFFFFFFF, 0x80000000, false}};
    for (const auto& c : cases) {
        precise_reg(5, (int16_t)c.a, 0, 0x8000, 0);
        alu(R(ADDU, 0, 0, 6), c.b, 0, 0);
        pgxp_muldiv_hook(&ctx, R(DIV, 5, 6, 0), 0, c.lo, c.a, c.b);
        EXPECT_EQ(pgxp_reg_double(33, c.lo, &v), c.valid ? 1 : 0) << c.a << "/" << c.b;
    }
    // MFLO then SW: memory gets the fraction back as a loose-free 16.16 x.
    precise_reg(5, 10, 0, 0x8000, 0);
    alu(R(ADDU, 0, 0, 6), 3, 0, 0);
    pgxp_muldiv_hook(&ctx, R(MULT, 5, 6, 0), 0, 30, 10, 3);
    alu(R(0x12, 0, 0, 7), 30, 0, 0);
    store(SW, 7, 0x80004000, 30);
    const PgxpValue* m = pgxp_shadow_lookup(0x80004000);
    EXPECT_EQ(m->flags & 3, 3);
    EXPECT_EQ(m->x, (int32_t)(31.5 * 65536));
}

TEST_F(Pgxp, CheckpointRollsTheShadowsBack) {
    precise_reg(5, 10, 20);
    const uint32_t w = reg(5).raw;
    store(SW, 5, 0x80005000, w);
    const PgxpValue before = *pgxp_shadow_lookup(0x80005000);
    const uint32_t gen = pgxp_generation();
    pgxp_checkpoint_begin();
    pgxp_checkpoint_begin();  // nested
    alu(R(ADDU, 0, 0, 6), 7, 0, 0);
    store(SW, 6, 0x80005000, 7);
    store(SW, 6, 0x80005000, 8);
    alu(R(ADDU, 0, 0, 5), 1, 0, 0);
    pgxp_checkpoint_end();
    EXPECT_EQ(pgxp_shadow_lookup(0x80005000)->raw, 8u) << "the inner end rolls nothing back";
    pgxp_checkpoint_end();
    const PgxpValue after = *pgxp_shadow_lookup(0x80005000);
    EXPECT_EQ(std::memcmp(&after, &before, sizeof before), 0);
    EXPECT_EQ(reg(5).raw, w);
    EXPECT_EQ(reg(5).flags, 3);
    EXPECT_EQ(pgxp_generation(), gen);
    // A bump during the checkpoint is undone with the rest.
    pgxp_checkpoint_begin();
    pgxp_bump_generation();
    pgxp_checkpoint_end();
    EXPECT_EQ(pgxp_generation(), gen);
    int32_t px, py, pz;
    EXPECT_EQ(pgxp_lookup_vertex(0x80005000, w, 10, 20, &px, &py, &pz, 1), 2);
}

TEST_F(Pgxp, VertexCheckToleranceAndLooseValues) {
    struct Case { const char* name; int32_t px; uint32_t flags; float tol; int expect; };
    const Case cases[] = {
        {"exact", 10 << 16, 3, 0.5f, 0},
        {"one pixel off", 11 << 16, 3, 0.5f, 1},
        {"0.75 beyond 0.5", (10 << 16) + 0xC000, 3, 0.5f, 2},
        {"0.75 with no tolerance test", (10 << 16) + 0xC000, 3, -1.0f, 0},
        {"loose within [ix, ix+1)", (10 << 16) + 0xC000, 3 | 0x10, 0.5f, 0},
        {"loose 0.25 past ix+1", (11 << 16) + 0x4000, 3 | 0x10, 0.5f, 0},
        {"loose 0.75 past ix+1", (11 << 16) + 0xC000, 3 | 0x10, 0.5f, 2},
        {"loose beyond", (10 << 16) + 0x20000, 3 | 0x10, 0.5f, 1},
    };
    for (const auto& c : cases) {
        pgxp_set_tolerance(c.tol);
        EXPECT_EQ(pgxp_check_vertex(c.px, 20 << 16, 10, 20, 0x0014000A, c.flags), c.expect) << c.name;
    }
    // The GPU's 11-bit wrap: a low half of 0x0C00 drawn at x = -1024 moves the precise x along.
    pgxp_set_tolerance(0.5f);
    PgxpValue* m = pgxp_shadow_lookup(0x80006000);
    *m = PgxpValue{(0x0C00 << 16) + 0x4000, 5 << 16, 0, 3, 0x00050C00, pgxp_generation(), {}};
    int32_t px, py, pz;
    EXPECT_EQ(pgxp_lookup_vertex(0x80006000, 0x00050C00, -1024, 5, &px, &py, &pz, 1), 2);
    EXPECT_EQ(px, -1024 * 65536 + 0x4000);
}

}  // namespace
