// GTE arithmetic other than the perspective transform and NCLIP: lighting,
// colour, depth cueing, matrix-vector products and Z averages. Results,
// saturation bounds and FLAG bits follow the console, including the MVMVA
// far-colour translation fault and the reserved matrix (checked against
// captures from a real console).
#include "gte/gte_internal.h"
#include "gte/pgxp.h"

// Row i of a 3x3 matrix times a vector plus t << 12, with the accumulator's
// overflow test and 44-bit wrap after each addition.
[[gnu::always_inline]] static inline int64_t gte_row_sum(GteWorkState& w, int i, int64_t t, const int16_t* row, int32_t x,
                           int32_t y, int32_t z) {
    // The matrix entries have 12 fraction bits, so the translation is brought to the same scale: 5
    // becomes 20480. Multiplying avoids shifting a negative value.
    int64_t s = gte_acc(w, i, t * 0x1000, (int64_t)row[0] * x);
    s = gte_acc(w, i, s, (int64_t)row[1] * y);
    s = gte_acc(w, i, s, (int64_t)row[2] * z);
    return s;
}

// First lighting stage: the normal times the light matrix, without translation. The intensities
// are left in IR1 to IR3, where psx_gte_color_matrix() expects them.
void psx_gte_light_vector(GteWorkState& w, const GteVec16& v, uint32_t cmd) {
    int sh = gte_shift(cmd);
    bool lm = gte_lm(cmd);
    for (int i = 1; i <= 3; ++i)
        psx_gte_set_mac_ir(w, i, gte_row_sum(w, i, 0, &w.LLM[(i - 1) * 3], v.x, v.y, v.z), sh, lm);
}

void psx_gte_color_matrix(GteWorkState& w, uint32_t cmd) {
    int sh = gte_shift(cmd);
    bool lm = gte_lm(cmd);
    // The inputs are copied because the loop overwrites IR1 on its first turn, while the second
    // and third rows still need the old value.
    int32_t ir1 = w.IR[1], ir2 = w.IR[2], ir3 = w.IR[3];
    for (int i = 1; i <= 3; ++i)
        psx_gte_set_mac_ir(w, i, gte_row_sum(w, i, w.BK[i - 1], &w.LCM[(i - 1) * 3], ir1, ir2, ir3),
                           sh, lm);
}

static uint8_t gte_color_clamp(GteWorkState& w, int32_t v, uint32_t bit) {
    if (v < 0) { w.FLAG |= bit; return 0; }
    if (v > 0xFF) { w.FLAG |= bit; return 0xFF; }
    return (uint8_t)v;
}

// MAC holds colour with four fraction bits: 0x0FF0 becomes 255, while 0x1000 becomes 256 and is
// clamped with its flag set. The oldest entry is dropped, and the top byte of the new one comes
// from RGBC.
void psx_gte_color_fifo_push(GteWorkState& w) {
    uint8_t r = gte_color_clamp(w, w.MAC[1] >> 4, GTE_FLAG_R);
    uint8_t g = gte_color_clamp(w, w.MAC[2] >> 4, GTE_FLAG_G);
    uint8_t b = gte_color_clamp(w, w.MAC[3] >> 4, GTE_FLAG_B);
    w.RGB[0] = w.RGB[1];
    w.RGB[1] = w.RGB[2];
    w.RGB[2] = (uint32_t)r | ((uint32_t)g << 8) | ((uint32_t)b << 16) | ((uint32_t)w.RGBC[3] << 24);
}

void psx_gte_push_color(GteWorkState& w, uint32_t cmd) {
    int sh = gte_shift(cmd);
    bool lm = gte_lm(cmd);
    for (int i = 1; i <= 3; ++i) {
        // With a shift of 12, colour 128 and an intensity of 4096 (1.0) give MAC 2048, which the
        // FIFO push turns back into 128.
        int64_t p = ((int64_t)w.RGBC[i - 1] * w.IR[i]) << 4;
        psx_gte_set_mac_ir(w, i, p, sh, lm);
    }
    psx_gte_color_fifo_push(w);
}

// Blends a, b and c towards the far colour by IR0, where 0 keeps the input and 4096 gives the far
// colour. With a shift of 12, colour 100 (100 << 16), far colour 3200 and IR0 2048, step 1 gives
// 1600 and step 2 gives 2400, stored as 150.
void psx_gte_depth_cue(GteWorkState& w, int64_t a, int64_t b, int64_t c, uint32_t cmd) {
    int sh = gte_shift(cmd);
    bool lm = gte_lm(cmd);
    const int64_t in[3] = {a, b, c};
    // Step 1: the distance to the far colour, saturated as signed whatever lm says.
    for (int i = 1; i <= 3; ++i)
        psx_gte_set_mac_ir(w, i, ((int64_t)w.FC[i - 1] << 12) - in[i - 1], sh, false);
    // Step 2: interpolate by IR0 (no accumulator overflow test here).
    for (int i = 1; i <= 3; ++i) {
        w.MAC[i] = (int32_t)(gte_wrap44(in[i - 1] + (int64_t)w.IR[i] * w.IR[0]) >> sh);
        w.IR[i] = gte_clamp_ir(w, i, w.MAC[i], lm);
    }
}

static void gte_dcpl_tail(GteWorkState& w, uint32_t cmd) {
    // The products are passed by value, so they are formed from the old IR1 to IR3 before the
    // blend overwrites them.
    psx_gte_depth_cue(w, ((int64_t)w.RGBC[0] * w.IR[1]) << 4, ((int64_t)w.RGBC[1] * w.IR[2]) << 4,
                      ((int64_t)w.RGBC[2] * w.IR[3]) << 4, cmd);
    psx_gte_color_fifo_push(w);
}

// The three steps depend on this order, since each reads the IR or MAC values the one before it
// left. The result is pushed without using the RGBC colour.
void psx_gte_nc_vertex(GteWorkState& w, const GteVec16& v, uint32_t cmd) {
    psx_gte_light_vector(w, v, cmd);
    psx_gte_color_matrix(w, cmd);
    psx_gte_color_fifo_push(w);
}

// As psx_gte_nc_vertex(), but the light is multiplied by the RGBC colour before the push.
void psx_gte_ncc_vertex(GteWorkState& w, const GteVec16& v, uint32_t cmd) {
    psx_gte_light_vector(w, v, cmd);
    psx_gte_color_matrix(w, cmd);
    psx_gte_push_color(w, cmd);
}

// As psx_gte_ncc_vertex(), with the coloured result also blended towards the far colour.
void psx_gte_ncd_vertex(GteWorkState& w, const GteVec16& v, uint32_t cmd) {
    psx_gte_light_vector(w, v, cmd);
    psx_gte_color_matrix(w, cmd);
    gte_dcpl_tail(w, cmd);
}

void psx_gte_op(GteWorkState& w) {
    int sh = gte_shift(w.cmd);
    bool lm = gte_lm(w.cmd);
    int64_t d1 = w.RT[0], d2 = w.RT[4], d3 = w.RT[8];
    int64_t ir1 = w.IR[1], ir2 = w.IR[2], ir3 = w.IR[3];
    // Cross product of the rotation matrix's diagonal with IR. All three parts are computed before
    // the loop starts to overwrite IR.
    int64_t m[3] = {ir3 * d2 - ir2 * d3, ir1 * d3 - ir3 * d1, ir2 * d1 - ir1 * d2};
    for (int i = 1; i <= 3; ++i) {
        w.MAC[i] = (int32_t)(m[i - 1] >> sh);
        w.IR[i] = gte_clamp_ir(w, i, w.MAC[i], lm);
    }
}

void psx_gte_sqr(GteWorkState& w) {
    int sh = gte_shift(w.cmd);
    bool lm = gte_lm(w.cmd);
    for (int i = 1; i <= 3; ++i) {
        // With a shift of 12, 4096 (1.0) squares to 4096 again. Each part reads only its own IR,
        // so no copy is needed.
        w.MAC[i] = (int32_t)(((int64_t)w.IR[i] * w.IR[i]) >> sh);
        w.IR[i] = gte_clamp_ir(w, i, w.MAC[i], lm);
    }
}

void psx_gte_avsz(GteWorkState& w, int16_t zsf, uint32_t sum) {
    int64_t mac0 = (int64_t)zsf * (int64_t)sum;
    // The overflow test needs the full 64-bit product, as MAC0 keeps only the low 32 bits. OTZ is
    // also taken from the full product: factor 1365 and sum 3000 give 4095000 >> 12 = 999.
    if (mac0 > 0x7FFFFFFFLL) w.FLAG |= GTE_FLAG_MAC0_POS;
    else if (mac0 < -0x80000000LL) w.FLAG |= GTE_FLAG_MAC0_NEG;
    w.MAC[0] = (int32_t)mac0;
    int64_t otz = mac0 >> 12;
    if (otz < 0) { w.FLAG |= GTE_FLAG_SZ_OTZ; otz = 0; }
    else if (otz > 0xFFFF) { w.FLAG |= GTE_FLAG_SZ_OTZ; otz = 0xFFFF; }
    w.OTZ = (uint16_t)otz;
}

void psx_gte_mvmva(GteWorkState& w) {
    uint32_t cmd = w.cmd;
    int sh = gte_shift(cmd);
    bool lm = gte_lm(cmd);
    int mx = (cmd >> 17) & 3, vx = (cmd >> 15) & 3, tx = (cmd >> 13) & 3;

    int16_t m[9];
    switch (mx) {
    case 0: for (int k = 0; k < 9; ++k) m[k] = w.RT[k]; break;
    case 1: for (int k = 0; k < 9; ++k) m[k] = w.LLM[k]; break;
    case 2: for (int k = 0; k < 9; ++k) m[k] = w.LCM[k]; break;
    default: {
        // Selector 3 reads a matrix the console assembles from other registers.
        int16_t r = (int16_t)(w.RGBC[0] << 4);
        m[0] = (int16_t)-r; m[1] = r; m[2] = w.IR[0];
        m[3] = m[4] = m[5] = w.RT[2];
        m[6] = m[7] = m[8] = w.RT[4];
        break;
    }
    }
    // The vector is copied because selector 3 takes it from IR1 to IR3, which the row loop
    // overwrites.
    int32_t v[3];
    if (vx < 3) { v[0] = w.V[vx].x; v[1] = w.V[vx].y; v[2] = w.V[vx].z; }
    else { v[0] = w.IR[1]; v[1] = w.IR[2]; v[2] = w.IR[3]; }
    // Translation selector 3 matches none of the cases and keeps the zeros.
    int32_t t[3] = {0, 0, 0};
    if (tx == 0) { t[0] = w.TR[0]; t[1] = w.TR[1]; t[2] = w.TR[2]; }
    else if (tx == 1) { t[0] = w.BK[0]; t[1] = w.BK[1]; t[2] = w.BK[2]; }
    else if (tx == 2) { t[0] = w.FC[0]; t[1] = w.FC[1]; t[2] = w.FC[2]; }

    for (int i = 1; i <= 3; ++i) {
        const int16_t* row = &m[(i - 1) * 3];
        if (tx == 2) {
            // The far-colour translation fault: the first column's partial sum
            // only raises flags and is then dropped from the result.
            int64_t part = ((int64_t)t[i - 1] << 12) + (int64_t)row[0] * v[0];
            gte_check_mac44(w, i, part);
            int64_t p = gte_wrap44(part) >> sh;
            // Bits 24, 23 and 22 are the saturation flags of IR1, IR2 and IR3. The signed range is
            // tested whatever lm says, and the dropped sum can set a flag even though the final IR
            // is in range.
            if (p < -0x8000 || p > 0x7FFF) w.FLAG |= 1u << (25 - i);
            int64_t s = gte_acc(w, i, (int64_t)row[1] * v[1], (int64_t)row[2] * v[2]);
            psx_gte_set_mac_ir(w, i, s, sh, lm);
        } else {
            psx_gte_set_mac_ir(w, i, gte_row_sum(w, i, t[i - 1], row, v[0], v[1], v[2]), sh, lm);
        }
    }

    // The result is reported to PGXP only for real execution; a shadow run must not add records.
    // The copies of matrix, vector and translation still hold the inputs, while IR may already be
    // overwritten.
    if (!gte_shadow_active()) {
        PgxpMvmvaRecord rec;
        rec.mx = mx; rec.vx = vx; rec.tx = tx; rec.shift = sh;
        for (int k = 0; k < 9; ++k) rec.matrix[k] = m[k];
        for (int k = 0; k < 3; ++k) {
            rec.vector[k] = v[k];
            rec.translation[k] = t[k];
            rec.mac[k] = w.MAC[k + 1];
            rec.ir[k] = w.IR[k + 1];
        }
        rec.flag = w.FLAG;
        pgxp_mvmva(&rec);
    }
}

void psx_gte_dpcs(GteWorkState& w) {
    // A colour byte shifted by 16 has the same scale as the far colour shifted by 12, because the
    // far colour has four fraction bits.
    psx_gte_depth_cue(w, (int64_t)w.RGBC[0] << 16, (int64_t)w.RGBC[1] << 16,
                      (int64_t)w.RGBC[2] << 16, w.cmd);
    psx_gte_color_fifo_push(w);
}

void psx_gte_dpct(GteWorkState& w) {
    for (int pass = 0; pass < 3; ++pass) {
        // The first entry is read on every pass because each push moves the FIFO up by one. After
        // three passes all three old colours have been replaced, in order.
        uint32_t c = w.RGB[0];
        psx_gte_depth_cue(w, (int64_t)(c & 0xFF) << 16, (int64_t)((c >> 8) & 0xFF) << 16,
                          (int64_t)((c >> 16) & 0xFF) << 16, w.cmd);
        psx_gte_color_fifo_push(w);
    }
}

void psx_gte_intpl(GteWorkState& w) {
    psx_gte_depth_cue(w, (int64_t)w.IR[1] << 12, (int64_t)w.IR[2] << 12, (int64_t)w.IR[3] << 12,
                      w.cmd);
    psx_gte_color_fifo_push(w);
}

void psx_gte_dcpl(GteWorkState& w) { gte_dcpl_tail(w, w.cmd); }

// Starts at the colour matrix, so IR1 to IR3 must already hold light intensities, as
// psx_gte_light_vector() leaves them.
void psx_gte_cdp(GteWorkState& w) {
    psx_gte_color_matrix(w, w.cmd);
    gte_dcpl_tail(w, w.cmd);
}

void psx_gte_cc(GteWorkState& w) {
    psx_gte_color_matrix(w, w.cmd);
    psx_gte_push_color(w, w.cmd);
}

void psx_gte_gpf(GteWorkState& w) {
    int sh = gte_shift(w.cmd);
    bool lm = gte_lm(w.cmd);
    for (int i = 1; i <= 3; ++i) {
        // Scales each IR by IR0, where 4096 is 1.0 with a shift of 12. The old MAC values play no
        // part, unlike in psx_gte_gpl().
        w.MAC[i] = (int32_t)(((int64_t)w.IR[i] * w.IR[0]) >> sh);
        w.IR[i] = gte_clamp_ir(w, i, w.MAC[i], lm);
    }
    psx_gte_color_fifo_push(w);
}

void psx_gte_gpl(GteWorkState& w) {
    int sh = gte_shift(w.cmd);
    bool lm = gte_lm(w.cmd);
    for (int i = 1; i <= 3; ++i) {
        // The old MAC is raised by the same shift that is removed afterwards, so it keeps its
        // scale: MAC 100, IR 200 and IR0 2048 with a shift of 12 give 100 + 100 = 200.
        int64_t s = ((int64_t)w.MAC[i] << sh) + (int64_t)w.IR[i] * w.IR[0];
        w.MAC[i] = (int32_t)(s >> sh);
        w.IR[i] = gte_clamp_ir(w, i, w.MAC[i], lm);
    }
    psx_gte_color_fifo_push(w);
}
