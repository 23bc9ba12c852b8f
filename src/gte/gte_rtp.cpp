// Perspective transform (RTPS/RTPT, one vertex per call) with the port's
// projection controls on top of the console's arithmetic:
//  - a view override (rotation applied after the game's transform) and an eye
//    offset, used by render passes to move the camera;
//  - a field-of-view ratio that rescales the projection plane distance H;
//  - a horizontal squash of screen X for widescreen frames, and a stretch of
//    far geometry ("dome");
//  - a projection override that replaces the screen mapping;
//  - the hand-off of the unrounded 16.16 screen position to the precision
//    tracker.
// The division is the console's: an unsigned Newton-Raphson reciprocal seeded
// from a 257-entry table, exact to the last bit against console captures.
#include <climits>
#include <cstdio>
#include <numeric>

#include "gte/gte_internal.h"
#include "core/core_links.h"
#include "gte/pgxp.h"
#include "gte/widescreen.h"

namespace {

// Projects one vertex per psx_gte_rtp call: it transforms the point, divides by depth and leaves
// the results in the MAC, IR, SZ, SXY and FLAG fields of GteWorkState. The adjustments on top of
// that come from one process-wide ProjectionState, which the extern "C" setters below change and
// which takes its defaults on first use. The scale chosen for screen X is carried along as a
// ratio, so that the precise position gets the same scaling as the integer one. Vertices also feed
// the far-depth statistics and the probe table, which stay in that state until their readers fetch
// them.
constexpr int kDomeSites = 32;
constexpr int kProbeSlots = 48;

// A slot with count 0 is free, so the count decides whether site means anything.
struct ProbeSlot {
    uint32_t site, count, max_sz3;
};

// Ratios are integer pairs, and an equal numerator and denominator means the adjustment is off;
// the setters keep denominators above zero so the divisions below cannot fault.
struct ProjectionState {
    GteViewOverride view;
    // Set when the view is enabled and its rotation is not the identity. The projection override
    // tests view.enable instead, so it also works with an identity rotation.
    bool view_active;
    int32_t eye[3];
    int32_t fov_num, fov_den;
    int32_t squash_num, squash_den;
    bool dome_on;
    int32_t dome_num, dome_den;
    int32_t far_threshold;
    int32_t far_min, far_max, far_count, far_beyond;
    // Stored with the segment bits masked off, the form psx_gte_rtp compares against.
    uint32_t dome_sites[kDomeSites];
    int dome_site_count;
    bool probe_on;
    int32_t probe_threshold;
    ProbeSlot probe[kProbeSlots];
    bool netplay_warned;
};

ProjectionState g_proj;
bool g_proj_initialised = false;

// The index (d - 0x7FC0) >> 7 runs from 0 for d = 0x8000 to 256 for d = 0xFFFF, hence 257 entries.
uint8_t g_unr[257];
bool g_unr_built = false;

void reset_projection(ProjectionState& p) {
    p.view = GteViewOverride{};
    p.view_active = false;
    p.eye[0] = p.eye[1] = p.eye[2] = 0;
    p.fov_num = p.fov_den = 1;
    p.squash_num = p.squash_den = 1;
    p.dome_on = false;
    p.dome_num = p.dome_den = 1;
    p.far_threshold = 900;
    p.far_min = INT_MAX;
    p.far_max = 0;
    p.far_count = 0;
    p.far_beyond = 0;
    for (auto& s : p.dome_sites) s = 0;
    p.dome_site_count = 0;
    p.probe_on = false;
    p.probe_threshold = 4000;
    for (auto& s : p.probe) s = ProbeSlot{0, 0, 0};
    p.netplay_warned = false;
}

ProjectionState& proj() {
    if (!g_proj_initialised) {
        reset_projection(g_proj);
        g_proj_initialised = true;
    }
    return g_proj;
}

// Entries fall from 0xFF at i = 0 (0x40000 / 0x100 = 0x400, then 0x401 / 2 - 0x101) to 0 at i =
// 255. The extra last entry repeats its neighbour.
void build_unr() {
    for (int i = 0; i < 256; ++i) {
        int v = (0x40000 / (i + 0x100) + 1) / 2 - 0x101;
        g_unr[i] = (uint8_t)(v < 0 ? 0 : v);
    }
    g_unr[256] = g_unr[255];
    g_unr_built = true;
}

// 4096 is 1.0 with 12 fraction bits, and indices 0, 4 and 8 form the diagonal of the 3x3 matrix.
bool is_identity(const int32_t* r) {
    for (int i = 0; i < 9; ++i)
        if (r[i] != ((i % 4 == 0) ? 4096 : 0)) return false;
    return true;
}

bool netplay_running() { return psx_core_links.state.netplay_active() != 0; }

}  // namespace

// The guest return address at the running command (set by the executor); the
// dome site list and the probe key on it.
uint32_t g_gte_call_site = 0;

uint32_t psx_gte_divide(uint32_t h, uint32_t sz3, bool* overflow) {
    // A depth of 0 also ends here, because h < 0 is false for an unsigned h; the leading-zero
    // count below is undefined for 0 and relies on this.
    if (!(h < 2 * sz3)) {
        *overflow = true;
        return 0x1FFFF;
    }
    *overflow = false;
    if (!g_unr_built) build_unr();
    // Shifting both operands by z puts the top bit of sz3 at bit 15, where the table index expects
    // it. With h = 256 and sz3 = 512, z is 6, d becomes 0x8000, u is 0x200, the two steps give
    // 0x10000 and then 0x20000, and q is 0x8000, which is 0.5 in 16.16.
    int z = __builtin_clz(sz3) - 16;  // leading zeros as a 16-bit value (sz3 != 0 here)
    uint64_t n = (uint64_t)h << z;
    uint32_t d = sz3 << z;
    uint32_t u = g_unr[(d - 0x7FC0) >> 7] + 0x101;
    d = (0x2000080 - d * u) >> 8;
    d = (0x80 + d * u) >> 8;
    uint64_t q = (n * d + 0x8000) >> 16;
    return q > 0x1FFFF ? 0x1FFFF : (uint32_t)q;
}

// Gives the H that the division uses. Under netplay the ratio is ignored, since this value ends up
// in SXY, MAC0 and IR0, which the game can read back.
uint32_t psx_gte_plane_distance(uint16_t H) {
    ProjectionState& p = proj();
    if (p.fov_num == p.fov_den) return H;
    if (netplay_running()) {
        if (!p.netplay_warned) {
            // The message appears once; psx_gte_reset_projection rearms it.
            p.netplay_warned = true;
            std::fputs("tarnwheel: fov_scale ignored while netplay is active\n", stderr);
        }
        return H;
    }
    if (H == 0) return 0;
    int64_t prod = (int64_t)H * p.fov_num;
    // A non-zero H never scales down to 0: H = 1 with a ratio of 1/2 gives 1. At the other end the
    // result saturates at 0xFFFF, the largest 16-bit H.
    if (prod < p.fov_den) return 1;
    int64_t h = prod / p.fov_den;
    return h > 0xFFFF ? 0xFFFF : (uint32_t)h;
}

// The depth cue step runs when last is set, so for a triple the caller sets it on the final
// vertex. During a shadow run the registers are still computed, but statistics, probe and tracker
// are left untouched.
void psx_gte_rtp(GteWorkState& w, const GteVec16& v, bool last, uint32_t cmd) {
    ProjectionState& p = proj();
    const int sh = gte_shift(cmd);
    const bool lm = gte_lm(cmd);
    const bool shadow = gte_shadow_active();

    // 1. View position.
    int64_t S[3];
    const bool ov = p.view_active;
    for (int i = 0; i < 3; ++i) {
        // The matrix has 12 fraction bits, so the translation is scaled by 0x1000 to match the
        // products. With a rotation override the eye offset waits until after that rotation, which
        // keeps it in the rotated axes.
        int64_t t = (int64_t)w.TR[i] + (ov ? 0 : p.eye[i]);
        const int16_t* row = &w.RT[i * 3];
        int64_t s = gte_acc(w, i + 1, t * 0x1000, (int64_t)row[0] * v.x);
        s = gte_acc(w, i + 1, s, (int64_t)row[1] * v.y);
        s = gte_acc(w, i + 1, s, (int64_t)row[2] * v.z);
        S[i] = s;
    }
    if (ov) {
        int64_t R[3];
        for (int i = 0; i < 3; ++i) {
            const int32_t* r = &p.view.rotation[i * 3];
            // A 44-bit sum times a 32-bit matrix entry does not fit in 64 bits. The shift by 12
            // drops the fraction added by the second matrix, leaving the scale of S unchanged.
            __int128 acc = (__int128)r[0] * S[0] + (__int128)r[1] * S[1] + (__int128)r[2] * S[2];
            R[i] = (int64_t)(acc >> 12) + ((int64_t)p.eye[i] << 12);
        }
        for (int i = 0; i < 3; ++i) {
            // The check needs the unwrapped value; after wrapping to 44 bits an overflow could no
            // longer be seen.
            gte_check_mac44(w, i + 1, R[i]);
            S[i] = gte_wrap44(R[i]);
        }
    }

    // 2. MAC and IR.
    for (int i = 0; i < 3; ++i) w.MAC[i + 1] = (int32_t)(S[i] >> sh);
    w.IR[1] = gte_clamp_ir(w, 1, w.MAC[1], lm);
    w.IR[2] = gte_clamp_ir(w, 2, w.MAC[2], lm);
    {
        // IR3's flag comes from the depth (S3 >> 12), not from the stored value.
        int64_t z = S[2] >> 12;
        if (z < -0x8000 || z > 0x7FFF) w.FLAG |= GTE_FLAG_IR3;
        // Flag and stored value can disagree. With no shift, S3 = 0x100000 is a depth of 0x100 and
        // raises no flag, yet MAC3 = 0x100000 is stored as 0x7FFF.
        int64_t m = w.MAC[3], lo = lm ? 0 : -0x8000;
        w.IR[3] = (int16_t)(m < lo ? lo : (m > 0x7FFF ? 0x7FFF : m));
    }

    // 3. Depth FIFO.
    int64_t z = S[2] >> 12;
    if (z < 0) { z = 0; w.FLAG |= GTE_FLAG_SZ_OTZ; }
    else if (z > 0xFFFF) { z = 0xFFFF; w.FLAG |= GTE_FLAG_SZ_OTZ; }
    w.SZ[0] = w.SZ[1];
    w.SZ[1] = w.SZ[2];
    w.SZ[2] = w.SZ[3];
    w.SZ[3] = (uint16_t)z;
    const uint32_t sz3 = w.SZ[3];

    // 4-5. Plane distance and division.
    const uint32_t h = psx_gte_plane_distance(w.H);
    bool div_overflow;
    const uint32_t q = psx_gte_divide(h, sz3, &div_overflow);
    if (div_overflow) w.FLAG |= GTE_FLAG_DIV;

    // 6. Horizontal scaling.
    int64_t X = (int64_t)w.IR[1] * q;
    int32_t rnum = 1, rden = 1;
    // On MIPS the return address is the call plus 8, past the delay slot, so subtracting 8 gives
    // the call itself. The mask removes the segment: 0x80012348 becomes 0x00012340.
    const uint32_t site_key = (g_gte_call_site - 8) & 0x1FFFFFFF;
    bool listed_site = false;
    for (int k = 0; k < p.dome_site_count; ++k)
        if (p.dome_sites[k] == site_key) listed_site = true;
    const bool squash_set = p.squash_num != p.squash_den;
    // Squash and dome exclude each other. The dome branch is reached by a listed site, or by other
    // sites when no squash is set; a vanilla frame gets neither.
    if (!listed_site && squash_set && !ws_frame_is_vanilla()) {
        X = (int64_t)((__int128)X * p.squash_num / p.squash_den);
        // rnum and rden record the scale just applied, for the precise position in step 9.
        rnum = p.squash_num;
        rden = p.squash_den;
    } else if (p.dome_on && p.dome_num != p.dome_den && !ws_frame_is_vanilla()) {
        if (!shadow) {
            // These statistics cover vertices that reach the dome branch, whether or not they are
            // far enough to be stretched.
            if ((int32_t)sz3 < p.far_min) p.far_min = (int32_t)sz3;
            if ((int32_t)sz3 > p.far_max) p.far_max = (int32_t)sz3;
            p.far_count++;
        }
        if ((int32_t)sz3 >= p.far_threshold) {
            X = (int64_t)((__int128)X * p.dome_num / p.dome_den);
            rnum = p.dome_num;
            rden = p.dome_den;
            if (!shadow) p.far_beyond++;
        }
    }

    // 7. Dome probe.
    if (!shadow && p.probe_on && (int32_t)sz3 >= p.probe_threshold) {
        ProbeSlot* slot = nullptr;
        for (auto& s : p.probe)
            if (s.count != 0 && s.site == g_gte_call_site) { slot = &s; break; }
        if (!slot)
            for (auto& s : p.probe)
                if (s.count == 0) { slot = &s; break; }
        if (slot) {
            slot->site = g_gte_call_site;
            slot->count++;
            if (sz3 > slot->max_sz3) slot->max_sz3 = sz3;
        }
    }

    // 8. Screen position.
    int64_t SX, SY;
    const bool proj_override = p.view.enable != 0 && p.view.projection_enable != 0;
    // The override divides by sz3 directly, so a depth of 0 falls back to the normal mapping. It
    // starts from IR1 again, which leaves squash and dome without effect on SX here.
    if (proj_override && sz3 != 0) {
        int64_t qx = (int64_t)w.IR[1] * p.view.projection_scale_x / (int64_t)sz3;
        int64_t qy = (int64_t)w.IR[2] * p.view.projection_scale_y / (int64_t)sz3;
        // H takes part in the override only through this ratio to the divisor; with a divisor of 0
        // the scales stand alone.
        if (p.view.projection_divisor != 0) {
            qx = (int64_t)((__int128)qx * h / p.view.projection_divisor);
            qy = (int64_t)((__int128)qy * h / p.view.projection_divisor);
        }
        SX = (int64_t)p.view.projection_offset_x + w.OFX + qx;
        SY = (int64_t)p.view.projection_offset_y + w.OFY + qy;
    } else {
        SX = X + w.OFX;
        SY = (int64_t)w.IR[2] * q + w.OFY;
    }
    // Tested on the 64-bit sums, because both axes share the MAC0 flags and the clamping below
    // hides the excess.
    if (SX > 0x7FFFFFFFLL || SY > 0x7FFFFFFFLL) w.FLAG |= GTE_FLAG_MAC0_POS;
    if (SX < -0x80000000LL || SY < -0x80000000LL) w.FLAG |= GTE_FLAG_MAC0_NEG;
    int64_t sx2 = SX >> 16, sy2 = SY >> 16;
    if (sx2 < -0x400) { sx2 = -0x400; w.FLAG |= GTE_FLAG_SX2; }
    else if (sx2 > 0x3FF) { sx2 = 0x3FF; w.FLAG |= GTE_FLAG_SX2; }
    if (sy2 < -0x400) { sy2 = -0x400; w.FLAG |= GTE_FLAG_SY2; }
    else if (sy2 > 0x3FF) { sy2 = 0x3FF; w.FLAG |= GTE_FLAG_SY2; }
    w.SXY[0] = w.SXY[1];
    w.SXY[1] = w.SXY[2];
    w.SXY[2] = GteXY{(int16_t)sx2, (int16_t)sy2};
    // Y in the high half and X in the low half, the word the tracker uses to recognise this
    // vertex.
    const uint32_t sxy2 = ((uint32_t)(uint16_t)sy2 << 16) | (uint16_t)sx2;

    // 9-10. Precision hand-off (16.16, clamped to the range the tracker keeps).
    if (!shadow) {
        // The limit is 2^28, or 4096 pixels in 16.16, wider than the -1024..1023 range of the
        // integer result.
        auto clamp28 = [](int64_t a) -> int32_t {
            return (int32_t)(a < -0x10000000LL ? -0x10000000LL : (a > 0xFFFFFFF ? 0xFFFFFFF : a));
        };
        int32_t x = clamp28(SX), y = clamp28(SY);
        if (proj_override && sz3 != 0) {
            pgxp_push_sxy(x, y, (uint16_t)sz3, sxy2);
        } else {
            if (pgxp_preserve_projection() && pgxp_tracking_active()) {
                int32_t px, py;
                if (pgxp_rtp_precise(S[0], S[1], S[2], sh, w.IR[1], w.IR[2], (uint16_t)sz3, h, w.OFX,
                                     w.OFY, rnum, rden, &px, &py) &&
                    pgxp_check_precise_sxy(px, py, sxy2)) {
                    x = px;
                    y = py;
                }
            }
            pgxp_push_sxy(x, y, (uint16_t)sz3, sxy2);
            // Has to follow the push, which clears the 3D record of the newest entry. The shift
            // must be on so that MAC1 and MAC2 have the same scale as S3 >> 12.
            if (pgxp_projection_correction() && gte_sf(cmd) && !lm) {
                float wz = (float)(S[2] >> 12);
                double r = (double)rnum / (double)rden;
                // Homogeneous position: dividing the first two values by the third gives the
                // screen position in pixels. The last value, h / 2, is the depth at and below
                // which the division overflows.
                float rec[4] = {
                    (float)(wz * (double)w.OFX / 65536.0 + (double)w.MAC[1] * h * r),
                    (float)(wz * (double)w.OFY / 65536.0 + (double)w.MAC[2] * h),
                    wz,
                    (float)h / 2.0f,
                };
                pgxp_set_sxy_3d(rec);
            }
        }
        if (pgxp_geom_grid_allocated() && !pgxp_geom_suspended() && pgxp_geom_enabled() &&
            pgxp_position_fallback())
            pgxp_geom_record(sxy2, (int32_t)(SX > INT32_MAX ? INT32_MAX : (SX < INT32_MIN ? INT32_MIN : SX)),
                             (int32_t)(SY > INT32_MAX ? INT32_MAX : (SY < INT32_MIN ? INT32_MIN : SY)));
    }

    // 11. Depth cue factor.
    if (last) {
        // IR0 is taken from the 64-bit sum, not from the MAC0 truncated to 32 bits, so an overflow
        // still saturates in the right direction. Its range 0..0x1000 stands for 0 to 1.0.
        int64_t mac0 = (int64_t)q * w.DQA + w.DQB;
        if (mac0 > 0x7FFFFFFFLL) w.FLAG |= GTE_FLAG_MAC0_POS;
        else if (mac0 < -0x80000000LL) w.FLAG |= GTE_FLAG_MAC0_NEG;
        w.MAC[0] = (int32_t)mac0;
        int64_t ir0 = mac0 >> 12;
        if (ir0 < 0) { ir0 = 0; w.FLAG |= GTE_FLAG_IR0; }
        else if (ir0 > 0x1000) { ir0 = 0x1000; w.FLAG |= GTE_FLAG_IR0; }
        w.IR[0] = (int16_t)ir0;
    }
}

extern "C" {

void psx_gte_reset_projection(void) {
    reset_projection(g_proj);
    g_proj_initialised = true;
}

// The translation becomes the eye offset even when enable is 0; enable gates the rotation and the
// projection override. Null leaves the current view in place.
void psx_gte_set_view_override(const GteViewOverride* rec) {
    ProjectionState& p = proj();
    if (!rec) return;
    p.view = *rec;
    p.view_active = rec->enable != 0 && !is_identity(rec->rotation);
    for (int i = 0; i < 3; ++i) p.eye[i] = rec->translation[i];
}

void psx_gte_save_view_override(GteViewOverride* out) {
    if (out) *out = proj().view;
}

// Written to the stored view as well, so saving and later restoring the view brings back this
// offset.
void psx_gte_set_eye_offset(int32_t x, int32_t y, int32_t z) {
    ProjectionState& p = proj();
    p.eye[0] = p.view.translation[0] = x;
    p.eye[1] = p.view.translation[1] = y;
    p.eye[2] = p.view.translation[2] = z;
}

void psx_gte_get_eye_offset(int32_t* x, int32_t* y, int32_t* z) {
    ProjectionState& p = proj();
    if (x) *x = p.eye[0];
    if (y) *y = p.eye[1];
    if (z) *z = p.eye[2];
}

// A zero or negative term turns the ratio off instead of being refused.
int psx_gte_set_fov_ratio(int32_t num, int32_t den) {
    ProjectionState& p = proj();
    if (num <= 0 || den <= 0) num = den = 1;
    p.fov_num = num;
    p.fov_den = den;
    return 1;
}

// Turns a display aspect num:den into the factor (4/3) / (num/den). For 16:9, a = 36 and b = 48
// reduce to 3/4; for 4:3 both are 12 and the squash is off. Returns the reduced numerator.
int psx_gte_set_squash_aspect(int32_t num, int32_t den) {
    ProjectionState& p = proj();
    if (num <= 0 || den <= 0) {
        p.squash_num = p.squash_den = 1;
        return 1;
    }
    int64_t a = 4 * (int64_t)den, b = 3 * (int64_t)num;
    int64_t g = std::gcd(a, b);
    p.squash_num = (int32_t)(a / g);
    p.squash_den = (int32_t)(b / g);
    return p.squash_num;
}

int psx_gte_set_dome(int on, int32_t num, int32_t den) {
    ProjectionState& p = proj();
    p.dome_on = on != 0;
    // Accepts aspects wider than 4:3 and stores the inverse of the squash, unreduced: 16:9 gives
    // 48/36. Anything else sets 1/1, which disables the stretch even with dome_on set.
    if (num > 0 && den > 0 && 4 * (int64_t)den < 3 * (int64_t)num) {
        p.dome_num = 3 * num;
        p.dome_den = 4 * den;
    } else {
        p.dome_num = p.dome_den = 1;
    }
    return p.dome_num;
}

// Replaces the whole list; null or a negative count empties it, and entries past the capacity are
// dropped.
void psx_gte_set_dome_sites(const uint32_t* list, int count) {
    ProjectionState& p = proj();
    if (count < 0 || !list) count = 0;
    if (count > kDomeSites) count = kDomeSites;
    for (int i = 0; i < count; ++i) p.dome_sites[i] = list[i] & 0x1FFFFFFF;
    p.dome_site_count = count;
}

// Returns the full number of sites even if capacity was smaller, so a call with a null buffer asks
// for the size.
int psx_gte_dome_sites(uint32_t* out, int capacity) {
    const ProjectionState& p = proj();
    for (int i = 0; out && i < p.dome_site_count && i < capacity; ++i) out[i] = p.dome_sites[i];
    return p.dome_site_count;
}

// Switching on starts with an empty table, while switching off keeps the results readable. A
// threshold of 0 or less keeps the previous one.
void psx_gte_set_dome_probe(int on, int32_t threshold) {
    ProjectionState& p = proj();
    p.probe_on = on != 0;
    if (threshold > 0) p.probe_threshold = threshold;
    if (p.probe_on)
        for (auto& s : p.probe) s = ProbeSlot{0, 0, 0};
}

int psx_gte_dome_probe_results(uint32_t* sites, uint32_t* counts, uint32_t* max_sz3, int capacity) {
    ProjectionState& p = proj();
    int n = 0;
    for (const auto& s : p.probe) {
        if (s.count == 0) continue;
        if (n >= capacity) break;
        if (sites) sites[n] = s.site;
        if (counts) counts[n] = s.count;
        if (max_sz3) max_sz3[n] = s.max_sz3;
        ++n;
    }
    return n;
}

void psx_gte_set_far_threshold(int32_t v) { proj().far_threshold = v; }
int32_t psx_gte_far_threshold(void) { return proj().far_threshold; }

// Reading restarts the statistics. far_min rests at INT_MAX so that the first vertex replaces it,
// and is reported as 0 when none was counted.
void psx_gte_take_far_stats(int32_t* min, int32_t* max, int32_t* count, int32_t* beyond) {
    ProjectionState& p = proj();
    if (min) *min = p.far_count == 0 ? 0 : p.far_min;
    if (max) *max = p.far_max;
    if (count) *count = p.far_count;
    if (beyond) *beyond = p.far_beyond;
    p.far_min = INT_MAX;
    p.far_max = 0;
    p.far_count = 0;
    p.far_beyond = 0;
}

}  // extern "C"
