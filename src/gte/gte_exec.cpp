// GTE register file, transfers (MFC2/MTC2/CFC2/CTC2) and command executor.
//
// The 64 registers live in the CPU context as words kept in canonical form:
// 16-bit registers sign- or zero-extended, SXYP equal to SXY2, IRGB/ORGB
// packed from IR1-IR3, LZCR the leading-bit count of LZCS. A command unpacks
// the file into a work record, runs, and packs it back canonically.
//
// Register forms and FLAG rules were checked against console captures
// (every register after every command, and the transfer round trip).
#include <cstdio>

#include "core/sched.h"
#include "core/core_links.h"
#include "gte/gte_internal.h"
#include "gte/pgxp.h"
#include "gte/widescreen.h"

extern "C" {
// The executor calls this before commands 0x01 and 0x30. A nonzero return asks for control
// registers 0-7 to be put back once the command is done.
PsxGteTransformHook psx_gte_transform_hook = nullptr;
}

extern uint32_t g_gte_call_site;  // gte_rtp.cpp

namespace {

// Control registers holding a 16-bit signed value: RT33, L33, LB3, H, DQA,
// ZSF3, ZSF4.
constexpr uint32_t kCtrlSigned16 = 0x6C101010u;

// The shadow flag goes together with pgxp_suspend and pgxp_resume: begin sets it and suspends, end
// resumes and clears it.
struct GteModuleState {
    bool shadow;
    uint64_t unknown_commands;
    bool unknown_logged;
};
GteModuleState g_gte{};

inline uint32_t sext16(uint32_t v) { return (uint32_t)(int32_t)(int16_t)v; }
inline uint32_t zext16(uint32_t v) { return v & 0xFFFF; }
inline int16_t lo16(uint32_t v) { return (int16_t)v; }
inline int16_t hi16(uint32_t v) { return (int16_t)(v >> 16); }
inline uint32_t pack16(int16_t lo, int16_t hi) { return (uint16_t)lo | ((uint32_t)(uint16_t)hi << 16); }

// Reduces an IR value to 5 bits with saturation: negatives give 0, 0xF80 and above give 31, and
// 0x234 gives 4.
uint32_t color_component(int32_t ir) {
    if (ir <= 0) return 0;
    if (ir >= 0xF80) return 31;
    return (uint32_t)ir >> 7;
}

uint32_t pack_irgb(int32_t ir1, int32_t ir2, int32_t ir3) {
    return color_component(ir1) | (color_component(ir2) << 5) | (color_component(ir3) << 10);
}

uint32_t lzcr_of(uint32_t v) {
    // Count of leading bits equal to bit 31.
    uint32_t x = (v & 0x80000000u) ? ~v : v;
    // __builtin_clz is undefined for 0, so 0 and 0xFFFFFFFF, which both leave x at 0, are answered
    // with 32 directly. 0xFFFF0000 inverts to 0x0000FFFF and counts 16.
    return x == 0 ? 32 : (uint32_t)__builtin_clz(x);
}

// Bit 31 of the input is dropped and rebuilt from the error bits. IR1 saturation alone (bit 24)
// stores 0x81000000, while IR3 saturation alone (bit 22) stays 0x00400000, because bit 22 is not
// in the error mask.
uint32_t flag_store(uint32_t v) {
    v &= GTE_FLAG_STORED_MASK;
    if (v & GTE_FLAG_ERROR_MASK) v |= 0x80000000u;
    return v;
}

// Data registers 15, 28, 29 and 31 are not read, since pack derives them again from SXY2, IR1-IR3
// and LZCS.
void unpack(const PsxCpuContext* c, GteWorkState& w) {
    const uint32_t* d = c->gte_data;
    const uint32_t* k = c->gte_ctrl;
    for (int i = 0; i < 3; ++i) {
        w.V[i] = GteVec16{lo16(d[i * 2]), hi16(d[i * 2]), lo16(d[i * 2 + 1])};
        w.SXY[i] = GteXY{lo16(d[12 + i]), hi16(d[12 + i])};
        w.RGB[i] = d[20 + i];
    }
    w.RGBC[0] = (uint8_t)d[6];
    w.RGBC[1] = (uint8_t)(d[6] >> 8);
    w.RGBC[2] = (uint8_t)(d[6] >> 16);
    w.RGBC[3] = (uint8_t)(d[6] >> 24);
    w.OTZ = (uint16_t)d[7];
    for (int i = 0; i < 4; ++i) {
        w.IR[i] = lo16(d[8 + i]);
        w.SZ[i] = (uint16_t)d[16 + i];
        w.MAC[i] = (int32_t)d[24 + i];
    }
    w.RES1 = d[23];
    w.LZCS = (int32_t)d[30];

    auto mat = [&](int base, int16_t* m) {
        m[0] = lo16(k[base]); m[1] = hi16(k[base]);
        m[2] = lo16(k[base + 1]); m[3] = hi16(k[base + 1]);
        m[4] = lo16(k[base + 2]); m[5] = hi16(k[base + 2]);
        m[6] = lo16(k[base + 3]); m[7] = hi16(k[base + 3]);
        m[8] = lo16(k[base + 4]);
    };
    mat(0, w.RT);
    mat(8, w.LLM);
    mat(16, w.LCM);
    for (int i = 0; i < 3; ++i) {
        w.TR[i] = (int32_t)k[5 + i];
        w.BK[i] = (int32_t)k[13 + i];
        w.FC[i] = (int32_t)k[21 + i];
    }
    w.OFX = (int32_t)k[24];
    w.OFY = (int32_t)k[25];
    // H is worked on as unsigned although its register is kept sign-extended, so 0xFFFF8000 in the
    // context becomes 0x8000 here and pack extends it again.
    w.H = (uint16_t)k[26];
    w.DQA = lo16(k[27]);
    w.DQB = (int32_t)k[28];
    w.ZSF3 = lo16(k[29]);
    w.ZSF4 = lo16(k[30]);
    w.FLAG = k[31] & GTE_FLAG_STORED_MASK;
}

// Rewrites all 64 registers from the record, so a change made to the context between unpack and
// pack is lost.
void pack(PsxCpuContext* c, const GteWorkState& w) {
    uint32_t* d = c->gte_data;
    uint32_t* k = c->gte_ctrl;
    for (int i = 0; i < 3; ++i) {
        d[i * 2] = pack16(w.V[i].x, w.V[i].y);
        d[i * 2 + 1] = (uint32_t)(int32_t)w.V[i].z;
        d[12 + i] = pack16(w.SXY[i].x, w.SXY[i].y);
        d[20 + i] = w.RGB[i];
    }
    d[15] = d[14];
    d[6] = (uint32_t)w.RGBC[0] | ((uint32_t)w.RGBC[1] << 8) | ((uint32_t)w.RGBC[2] << 16) |
           ((uint32_t)w.RGBC[3] << 24);
    d[7] = w.OTZ;
    for (int i = 0; i < 4; ++i) {
        d[8 + i] = (uint32_t)(int32_t)w.IR[i];
        d[16 + i] = w.SZ[i];
        d[24 + i] = (uint32_t)w.MAC[i];
    }
    d[23] = w.RES1;
    // Commands change IR1-IR3, so both packed colour registers are recomputed here rather than
    // carried through the record.
    d[28] = d[29] = pack_irgb(w.IR[1], w.IR[2], w.IR[3]);
    d[30] = (uint32_t)w.LZCS;
    d[31] = lzcr_of((uint32_t)w.LZCS);

    auto mat = [&](int base, const int16_t* m) {
        k[base] = pack16(m[0], m[1]);
        k[base + 1] = pack16(m[2], m[3]);
        k[base + 2] = pack16(m[4], m[5]);
        k[base + 3] = pack16(m[6], m[7]);
        k[base + 4] = (uint32_t)(int32_t)m[8];
    };
    mat(0, w.RT);
    mat(8, w.LLM);
    mat(16, w.LCM);
    for (int i = 0; i < 3; ++i) {
        k[5 + i] = (uint32_t)w.TR[i];
        k[13 + i] = (uint32_t)w.BK[i];
        k[21 + i] = (uint32_t)w.FC[i];
    }
    k[24] = (uint32_t)w.OFX;
    k[25] = (uint32_t)w.OFY;
    k[26] = sext16(w.H);
    k[27] = (uint32_t)(int32_t)w.DQA;
    k[28] = (uint32_t)w.DQB;
    k[29] = (uint32_t)(int32_t)w.ZSF3;
    k[30] = (uint32_t)(int32_t)w.ZSF4;
    // The command helpers set only individual bits in w.FLAG. The bit-31 summary is added at this
    // point.
    k[31] = flag_store(w.FLAG);
}

// Runs the command selected by c; false when c is not a GTE command.
bool run(GteWorkState& w, uint32_t c) {
    const uint32_t cmd = w.cmd;
    switch (c) {
    case 0x01: psx_gte_rtp(w, w.V[0], true, cmd); break;
    case 0x06: psx_gte_nclip(w); break;
    case 0x0C: psx_gte_op(w); break;
    case 0x10: psx_gte_dpcs(w); break;
    case 0x11: psx_gte_intpl(w); break;
    case 0x12: psx_gte_mvmva(w); break;
    case 0x13: psx_gte_ncd_vertex(w, w.V[0], cmd); break;
    case 0x14: psx_gte_cdp(w); break;
    case 0x16: for (int i = 0; i < 3; ++i) psx_gte_ncd_vertex(w, w.V[i], cmd); break;
    case 0x1B: psx_gte_ncc_vertex(w, w.V[0], cmd); break;
    case 0x1C: psx_gte_cc(w); break;
    case 0x1E: psx_gte_nc_vertex(w, w.V[0], cmd); break;
    case 0x20: for (int i = 0; i < 3; ++i) psx_gte_nc_vertex(w, w.V[i], cmd); break;
    case 0x28: psx_gte_sqr(w); break;
    case 0x29: psx_gte_dcpl(w); break;
    case 0x2A: psx_gte_dpct(w); break;
    // The sum is passed whole: three depths of at most 0xFFFF reach 0x2FFFD, which needs more than
    // 16 bits.
    case 0x2D: psx_gte_avsz(w, w.ZSF3, (uint32_t)w.SZ[1] + w.SZ[2] + w.SZ[3]); break;
    case 0x2E: psx_gte_avsz(w, w.ZSF4, (uint32_t)w.SZ[0] + w.SZ[1] + w.SZ[2] + w.SZ[3]); break;
    // The three vertices go through in order, and only the third is marked as last.
    case 0x30:
        psx_gte_rtp(w, w.V[0], false, cmd);
        psx_gte_rtp(w, w.V[1], false, cmd);
        psx_gte_rtp(w, w.V[2], true, cmd);
        break;
    case 0x3D: psx_gte_gpf(w); break;
    case 0x3E: psx_gte_gpl(w); break;
    case 0x3F: for (int i = 0; i < 3; ++i) psx_gte_ncc_vertex(w, w.V[i], cmd); break;
    // Nothing in w has been touched on this path, so the caller packs back the same registers with
    // a zero FLAG.
    default: return false;
    }
    return true;
}

}  // namespace

bool gte_shadow_active() { return g_gte.shadow; }

extern "C" {

// Points the core's five GTE entries at this module. It depends on no other state, so it can run
// during static initialisation and again from psx_gte_init.
void psx_gte_attach_core(void) {
    psx_core_links.gte.command = psx_gte_command;
    psx_core_links.gte.read_data = psx_gte_read_data;
    psx_core_links.gte.write_data = psx_gte_write_data;
    psx_core_links.gte.read_control = psx_gte_read_control;
    psx_core_links.gte.write_control = psx_gte_write_control;
}

void psx_gte_init(void) {
    psx_gte_attach_core();
    // An open shadow run has suspended the tracking, so it is resumed before the flag is cleared.
    // Otherwise psx_gte_end_shadow would return early and the suspension would remain.
    if (g_gte.shadow) pgxp_resume();
    g_gte.shadow = false;
    g_gte.unknown_commands = 0;
    g_gte.unknown_logged = false;
    psx_gte_transform_hook = nullptr;
    psx_gte_reset_projection();
    psx_gte_nclip_reset();
}

// Runs one command, selected by the low six bits of cmd. If the low byte of charge is nonzero the
// result is that of psx_cpu_gte_start, otherwise it is the new FLAG.
uint32_t psx_gte_execute(PsxCpuContext* ctx, uint32_t cmd, uint32_t charge) {
    const uint32_t c = cmd & 0x3F;
    const bool perspective = c == 0x01 || c == 0x30;

    // 1. Render-pass transform hook.
    uint32_t saved_ctrl[8];
    bool restore_ctrl = false;
    if (perspective && psx_gte_transform_hook) {
        // These eight registers are the rotation matrix (0-4) and the translation (5-7). They are
        // copied before the hook runs because it may overwrite them. If it returns 0, they are not
        // restored.
        for (int i = 0; i < 8; ++i) saved_ctrl[i] = ctx->gte_ctrl[i];
        restore_ctrl = psx_gte_transform_hook(ctx, cmd) != 0;
    }

    // 2. Unpack.
    GteWorkState w;
    unpack(ctx, w);
    w.cmd = cmd;
    // Publishes the guest's return address register before run, so that code called by the command
    // can read it.
    g_gte_call_site = ctx->gpr[31];

    // 3.
    if (!g_gte.shadow && perspective) ws_count_gte_vertices(c == 0x30 ? 3 : 1);

    // 4. Every command starts from a clear FLAG.
    w.FLAG = 0;
    if (!run(w, c)) {
        // A function number that is not a GTE command (guest data run as an
        // instruction): a no-op that clears FLAG, counted and logged once.
        g_gte.unknown_commands++;
        if (!g_gte.unknown_logged) {
            g_gte.unknown_logged = true;
            std::fprintf(stderr, "tarnwheel: unknown GTE command 0x%02X (word 0x%07X) ignored\n", c,
                         cmd & 0x1FFFFFF);
        }
    }

    // 5.
    pgxp_after_gte_command(c);

    // 6. View-space vertex grid.
    if (perspective && !g_gte.shadow && pgxp_view_grid_active()) {
        // Dropping the top three address bits makes the mirrors of one address share a site:
        // 0x80010000 and 0xA0010000 both become 0x00010000.
        const uint32_t site = ctx->gpr[31] & 0x1FFFFFFF;
        const uint32_t h = psx_gte_plane_distance(w.H);
        // Rebuilds the SXY register word from the record, because the context still holds the
        // values from before the command.
        auto word = [&](int k) { return pack16(w.SXY[k].x, w.SXY[k].y); };
        if (c == 0x30) {
            for (int k = 0; k < 3; ++k) {
                const int16_t v[3] = {w.V[k].x, w.V[k].y, w.V[k].z};
                pgxp_view_grid_record(word(k), site, v, w.RT, w.TR, h);
            }
        } else {
            const int16_t v[3] = {w.V[0].x, w.V[0].y, w.V[0].z};
            // A single transform leaves its result in the newest FIFO entry, so vertex 0 is paired
            // with SXY2. The matrix and translation are those the hook left, since unpack ran
            // after it.
            pgxp_view_grid_record(word(2), site, v, w.RT, w.TR, h);
        }
    }

    // 7. Pack.
    pack(ctx, w);
    // This must follow pack, which writes the hook's matrix and translation from the record back
    // into the context.
    if (restore_ctrl)
        for (int i = 0; i < 8; ++i) ctx->gte_ctrl[i] = saved_ctrl[i];

    // 8. Timing.
    if ((charge & 0xFF) != 0)
        return (uint32_t)psx_cpu_gte_start(ctx, psx_cpu_gte_op_cycles(cmd));
    // The value is read after pack, so it includes the bit-31 summary.
    return ctx->gte_ctrl[31];
}

uint32_t psx_gte_command(PsxCpuContext* ctx, uint32_t cmd) { return psx_gte_execute(ctx, cmd, 1); }

uint32_t psx_gte_command_untimed(PsxCpuContext* ctx, uint32_t cmd) { return psx_gte_execute(ctx, cmd, 0); }

uint64_t psx_gte_unknown_command_count(void) { return g_gte.unknown_commands; }

// Derived registers are computed from their sources and narrow ones are extended on each read, so
// the result is right even when the stored words are not canonical. Numbers from 32 to 255 read as
// 0.
uint32_t psx_gte_read_data(PsxCpuContext* ctx, uint32_t n) {
    n &= 0xFF;
    if (n >= 32) return 0;
    const uint32_t* d = ctx->gte_data;
    switch (n) {
    case 1: case 3: case 5: case 8: case 9: case 10: case 11: return sext16(d[n]);
    case 7: case 16: case 17: case 18: case 19: return zext16(d[n]);
    case 15: return d[14];
    case 28: case 29: return pack_irgb(lo16(d[9]), lo16(d[10]), lo16(d[11]));
    case 31: return lzcr_of(d[30]);
    default: return d[n];
    }
}

// Brings raw register words into canonical form in place. Running it twice changes nothing more.
// FLAG is left alone, as the loop over the control registers stops at 30.
void psx_gte_canonicalize(PsxCpuContext* ctx) {
    uint32_t* d = ctx->gte_data;
    uint32_t* k = ctx->gte_ctrl;
    d[7] = zext16(d[7]);
    for (int i = 16; i < 20; ++i) d[i] = zext16(d[i]);
    d[1] = sext16(d[1]);
    d[3] = sext16(d[3]);
    d[5] = sext16(d[5]);
    for (int i = 8; i < 12; ++i) d[i] = sext16(d[i]);
    d[15] = d[14];
    d[28] = d[29] = pack_irgb(lo16(d[9]), lo16(d[10]), lo16(d[11]));
    d[31] = lzcr_of(d[30]);
    for (int i = 0; i < 31; ++i)
        if (kCtrlSigned16 & (1u << i)) k[i] = sext16(k[i]);
}

void psx_gte_write_data(PsxCpuContext* ctx, uint32_t n, uint32_t value) {
    n &= 0xFF;
    if (n >= 32) return;
    // Normalising the whole file first means the write only has to maintain the registers that
    // depend on n.
    psx_gte_canonicalize(ctx);
    uint32_t* d = ctx->gte_data;
    switch (n) {
    case 1: case 3: case 5: case 8: d[n] = sext16(value); break;
    case 9: case 10: case 11:
        d[n] = sext16(value);
        // IRGB and ORGB follow each IR write: an IR1 of 0x1000 shows up as 31 in the low five
        // bits.
        d[28] = d[29] = pack_irgb(lo16(d[9]), lo16(d[10]), lo16(d[11]));
        break;
    case 7: case 16: case 17: case 18: case 19: d[n] = zext16(value); break;
    case 12: case 13: d[n] = value; break;
    case 14: d[14] = d[15] = value; break;
    // Writing SXYP pushes the FIFO. The copies run from oldest to newest so that no entry is
    // overwritten before it has moved: A, B, C with D written becomes B, C, D.
    case 15:
        d[12] = d[13];
        d[13] = d[14];
        d[14] = d[15] = value;
        break;
    // Each 5-bit field expands into an IR register. 0x1F becomes 0xF80, which color_component
    // turns back into 31, so the stored 15 bits match what a read would compute.
    case 28:
        d[9] = (value & 0x1F) << 7;
        d[10] = ((value >> 5) & 0x1F) << 7;
        d[11] = ((value >> 10) & 0x1F) << 7;
        d[28] = d[29] = value & 0x7FFF;
        break;
    // The written value is ignored, as ORGB only mirrors IR1-IR3. LZCR below is treated likewise.
    case 29: d[28] = d[29] = pack_irgb(lo16(d[9]), lo16(d[10]), lo16(d[11])); break;
    case 30: d[30] = value; d[31] = lzcr_of(value); break;
    case 31: d[31] = lzcr_of(d[30]); break;
    default: d[n] = value; break;
    }
    // The tracker is told about screen coordinate writes after the registers hold them, and not
    // during a shadow run.
    if (n >= 12 && n <= 15 && !g_gte.shadow) pgxp_on_sxy_write(n, value);
}

uint32_t psx_gte_read_control(PsxCpuContext* ctx, uint32_t n) {
    n &= 0xFF;
    if (n > 31) return 0;
    uint32_t v = ctx->gte_ctrl[n];
    // H is in this mask too, so an H of 0x8000 reads as 0xFFFF8000.
    if (kCtrlSigned16 & (1u << n)) v = sext16(v);
    return v;
}

void psx_gte_write_control(PsxCpuContext* ctx, uint32_t n, uint32_t value) {
    n &= 0xFF;
    if (n > 31) return;
    psx_gte_canonicalize(ctx);
    // A guest cannot set the summary bit by itself: writing 0x80000000 stores 0, and writing
    // 0xFFFFFFFF stores 0xFFFFF000.
    if (n == 31) value = flag_store(value);
    else if (kCtrlSigned16 & (1u << n)) value = sext16(value);
    ctx->gte_ctrl[n] = value;
}

// Call this after the register words have been replaced from outside. It normalises them, then
// bumps the tracker's generation and invalidates its geometry.
void psx_gte_after_restore(PsxCpuContext* ctx) {
    psx_gte_canonicalize(ctx);
    pgxp_bump_generation();
    pgxp_geom_invalidate();
}

// Shadow runs do not nest. The call that opens one gets 1 and a call inside it gets 0. The first
// psx_gte_end_shadow closes it, so only the caller that got 1 should end it.
int psx_gte_begin_shadow(void) {
    if (g_gte.shadow) return 0;
    g_gte.shadow = true;
    pgxp_suspend();
    return 1;
}

void psx_gte_end_shadow(void) {
    if (!g_gte.shadow) return;
    pgxp_resume();
    g_gte.shadow = false;
}

int psx_gte_in_shadow(void) { return g_gte.shadow ? 1 : 0; }

uint64_t psx_gte_exec_count(void) { return 0; }
uint64_t psx_gte_ring_total(void) { return 0; }
uint64_t psx_gte_intpl_total(void) { return 0; }
uint64_t psx_gte_latch_total(void) { return 0; }

static int empty_dump(char* buf, int size) {
    // With a null buffer or no room, nothing is written. Otherwise the caller gets an empty
    // string, and the length is 0 in both cases.
    if (buf && size > 0) buf[0] = '\0';
    return 0;
}
int psx_gte_ring_dump(char* buf, int size, ...) { return empty_dump(buf, size); }
int psx_gte_intpl_dump(char* buf, int size, ...) { return empty_dump(buf, size); }
int psx_gte_latch_dump(char* buf, int size, ...) { return empty_dump(buf, size); }
int psx_gte_frame_stats_dump(char* buf, int size, ...) { return empty_dump(buf, size); }

}  // extern "C"

// Linked in, the coprocessor is reachable from the start (psx_gte_init fills
// the links again).
[[maybe_unused]] static const bool g_gte_attached = (psx_gte_attach_core(), true);
