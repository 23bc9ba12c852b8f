// GTE internals shared by the executor's source files: the unpacked register
// record a command works on and the arithmetic building blocks.
#pragma once
#include <cstdint>

#include "gte/gte.h"

// FLAG bits.
enum : uint32_t {
    GTE_FLAG_MAC1_POS = 1u << 30, GTE_FLAG_MAC2_POS = 1u << 29, GTE_FLAG_MAC3_POS = 1u << 28,
    GTE_FLAG_MAC1_NEG = 1u << 27, GTE_FLAG_MAC2_NEG = 1u << 26, GTE_FLAG_MAC3_NEG = 1u << 25,
    GTE_FLAG_IR1 = 1u << 24, GTE_FLAG_IR2 = 1u << 23, GTE_FLAG_IR3 = 1u << 22,
    GTE_FLAG_R = 1u << 21, GTE_FLAG_G = 1u << 20, GTE_FLAG_B = 1u << 19,
    GTE_FLAG_SZ_OTZ = 1u << 18, GTE_FLAG_DIV = 1u << 17,
    GTE_FLAG_MAC0_POS = 1u << 16, GTE_FLAG_MAC0_NEG = 1u << 15,
    GTE_FLAG_SX2 = 1u << 14, GTE_FLAG_SY2 = 1u << 13, GTE_FLAG_IR0 = 1u << 12,
    GTE_FLAG_ERROR_MASK = 0x7F87E000u,  // bits feeding the bit-31 summary
    GTE_FLAG_STORED_MASK = 0x7FFFF000u,
};

// Command word fields.
inline bool gte_sf(uint32_t cmd) { return (cmd >> 19) & 1; }
inline bool gte_lm(uint32_t cmd) { return (cmd >> 10) & 1; }
inline int gte_shift(uint32_t cmd) { return gte_sf(cmd) ? 12 : 0; }

struct GteVec16 {
    int16_t x, y, z;
};
struct GteXY {
    int16_t x, y;
};

struct GteWorkState {
    GteVec16 V[3];
    GteXY SXY[3];  // SXYP is SXY[2]
    uint16_t SZ[4];
    uint8_t RGBC[4];
    uint32_t RGB[3];
    uint32_t RES1;
    int16_t RT[9];
    int32_t TR[3];
    int16_t LLM[9];
    int32_t BK[3];
    int16_t LCM[9];
    int32_t FC[3];
    int32_t OFX, OFY;
    uint16_t H;
    int16_t DQA;
    int32_t DQB;
    int16_t ZSF3, ZSF4;
    int16_t IR[4];
    int32_t MAC[4];
    uint16_t OTZ;
    int32_t LZCS;
    uint32_t FLAG;
    uint32_t cmd;  // the running command word
};

// Reduces a sum to a signed 44-bit value (the accumulator width).
inline int64_t gte_wrap44(int64_t v) { return (int64_t)((uint64_t)v << 20) >> 20; }

// Sets the MACi overflow bits for a sum beyond the 44-bit accumulator.
inline void gte_check_mac44(GteWorkState& w, int i, int64_t sum) {
    if (sum > 0x7FFFFFFFFFFLL) w.FLAG |= 1u << (31 - i);
    else if (sum < -0x80000000000LL) w.FLAG |= 1u << (28 - i);
}

// Adds to an accumulator sum with the overflow test and 44-bit wrap.
inline int64_t gte_acc(GteWorkState& w, int i, int64_t sum, int64_t add) {
    int64_t s = sum + add;
    gte_check_mac44(w, i, s);
    return gte_wrap44(s);
}

inline int16_t gte_clamp_ir(GteWorkState& w, int i, int64_t v, bool lm) {
    int64_t lo = lm ? 0 : -0x8000;
    if (v < lo) { w.FLAG |= 1u << (25 - i); return (int16_t)lo; }
    if (v > 0x7FFF) { w.FLAG |= 1u << (25 - i); return 0x7FFF; }
    return (int16_t)v;
}

// MACi from an accumulator sum (overflow bits for sums beyond 44 bits), IRi
// from MACi saturated to [L, 0x7FFF].
[[gnu::always_inline]] inline void psx_gte_set_mac_ir(GteWorkState& w, int i, int64_t sum, int shift,
                                                     bool lm) {
    gte_check_mac44(w, i, sum);
    w.MAC[i] = (int32_t)(gte_wrap44(sum) >> shift);
    w.IR[i] = gte_clamp_ir(w, i, w.MAC[i], lm);
}

// Building blocks (gte_commands.cpp).
void psx_gte_light_vector(GteWorkState& w, const GteVec16& v, uint32_t cmd);
void psx_gte_color_matrix(GteWorkState& w, uint32_t cmd);
void psx_gte_push_color(GteWorkState& w, uint32_t cmd);
void psx_gte_color_fifo_push(GteWorkState& w);
void psx_gte_depth_cue(GteWorkState& w, int64_t a, int64_t b, int64_t c, uint32_t cmd);
void psx_gte_nc_vertex(GteWorkState& w, const GteVec16& v, uint32_t cmd);
void psx_gte_ncd_vertex(GteWorkState& w, const GteVec16& v, uint32_t cmd);
void psx_gte_ncc_vertex(GteWorkState& w, const GteVec16& v, uint32_t cmd);

// Commands other than the perspective transform and NCLIP.
void psx_gte_op(GteWorkState& w);
void psx_gte_sqr(GteWorkState& w);
void psx_gte_avsz(GteWorkState& w, int16_t zsf, uint32_t sum);
void psx_gte_mvmva(GteWorkState& w);
void psx_gte_dpcs(GteWorkState& w);
void psx_gte_dpct(GteWorkState& w);
void psx_gte_intpl(GteWorkState& w);
void psx_gte_dcpl(GteWorkState& w);
void psx_gte_cdp(GteWorkState& w);
void psx_gte_cc(GteWorkState& w);
void psx_gte_gpf(GteWorkState& w);
void psx_gte_gpl(GteWorkState& w);

// Perspective transform of one vertex (gte_rtp.cpp).
void psx_gte_rtp(GteWorkState& w, const GteVec16& v, bool last, uint32_t cmd);
// Plane distance with the field-of-view ratio applied.
uint32_t psx_gte_plane_distance(uint16_t H);
// Unsigned Newton-Raphson division of the console: H/SZ3 in 1.16, 0x1FFFF on overflow.
uint32_t psx_gte_divide(uint32_t h, uint32_t sz3, bool* overflow);

// NCLIP (gte_nclip.cpp).
void psx_gte_nclip(GteWorkState& w);

// Module-wide flags (gte_exec.cpp).
bool gte_shadow_active();
