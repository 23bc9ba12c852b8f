// Cull-site rules: a game's own object culling (visibility masks, scaled
// half-extents, field-of-view angles) widened while the cull margin is
// positive. Entries are keyed by address and the exact instruction word, so a
// site overwritten by other code is left alone.
#include <algorithm>
#include <cstdio>
#include <cmath>
#include <limits>

#include "diag/diag.h"
#include "gte/ws_internal.h"

namespace {
// Overrides single compares, branches and constant loads of the guest so that its culling lets
// through what a wider screen shows. Each setter replaces one table as a whole; the lookup
// functions search it when the interpreter runs an instruction, and small value functions compute
// the answer from ws_cull_margin(), falling back to the unwidened result when it is not positive.
// The cone geometry that the aspect-cone test calls with several margins is here too.
constexpr int32_t kCap = 256;

struct MaskedReject {
    uint32_t addr, word, mask;
};
struct CullKeep {
    uint32_t addr, word, result;
};
struct CullScale {
    uint32_t addr, word;
    // 0 scales the rs side of the compare, 1 the rt side.
    uint8_t operand;
    int32_t half_extent;
};
struct CullAngle {
    uint32_t addr, word;
};

MaskedReject g_reject[kCap];
int32_t g_reject_count = 0;
CullKeep g_keep[kCap];
int32_t g_keep_count = 0;
CullScale g_scale[kCap];
int32_t g_scale_count = 0;
CullAngle g_angle[kCap];
int32_t g_angle_count = 0;

struct AngleStats {
    uint64_t calls, vanilla;
    uint32_t max_in, max_out;
} g_angle_stats;

// The word is part of the key, so a list without words gives an empty table. Entries past 256 are
// cut off.
int32_t load_count(const uint32_t* addrs, const uint32_t* words, int32_t n) {
    if (!addrs || !words || n <= 0) return 0;
    return std::min(n, kCap);
}

template <typename T>
const T* find(const T* table, int32_t n, uint32_t pc, uint32_t word) {
    const uint32_t p = pc & 0x1FFFFFFF;
    for (int32_t i = 0; i < n; ++i)
        if (table[i].addr == p && table[i].word == word) return &table[i];
    return nullptr;
}
}  // namespace

extern "C" {

// A missing mask array gives mask 0, with which a site rejects nothing while the margin is
// positive.
int32_t ws_set_masked_reject_sites(const uint32_t* addrs, const uint32_t* words,
                                   const uint32_t* masks, int32_t n) {
    if (n > kCap) {
        // The configuration reader refuses this before; reaching it is a
        // start-up fault.
        char text[80];
        std::snprintf(text, sizeof text, "tarnwheel: invalid masked reject site count %d", n);
        std::fprintf(stderr, "%s\n", text);
        crash_fatal_halt(text);
    }
    g_reject_count = load_count(addrs, words, n);
    for (int32_t i = 0; i < g_reject_count; ++i)
        g_reject[i] = {addrs[i] & 0x1FFFFFFF, words[i], masks ? masks[i] : 0};
    ws_interp_sites_changed();
    return g_reject_count;
}
int32_t ws_set_cull_keep_sites(const uint32_t* addrs, const uint32_t* words,
                               const uint32_t* results, int32_t n) {
    g_keep_count = load_count(addrs, words, n);
    for (int32_t i = 0; i < g_keep_count; ++i)
        g_keep[i] = {addrs[i] & 0x1FFFFFFF, words[i], results ? (results[i] ? 1u : 0u) : 0u};
    ws_interp_sites_changed();
    return g_keep_count;
}
// The half extent is a divisor later, so it is held between 1 and 1024.
int32_t ws_set_cull_scale_sites(const uint32_t* addrs, const uint32_t* words,
                                const uint8_t* operands, const int32_t* half_extents, int32_t n) {
    g_scale_count = load_count(addrs, words, n);
    for (int32_t i = 0; i < g_scale_count; ++i)
        g_scale[i] = {addrs[i] & 0x1FFFFFFF, words[i],
                      static_cast<uint8_t>(operands ? (operands[i] ? 1 : 0) : 0),
                      half_extents ? std::clamp(half_extents[i], 1, 1024) : 1};
    ws_interp_sites_changed();
    return g_scale_count;
}
int32_t ws_set_cull_angle_sites(const uint32_t* addrs, const uint32_t* words, int32_t n) {
    g_angle_count = load_count(addrs, words, n);
    for (int32_t i = 0; i < g_angle_count; ++i) g_angle[i] = {addrs[i] & 0x1FFFFFFF, words[i]};
    ws_interp_sites_changed();
    return g_angle_count;
}

int32_t ws_cull_sites_listed(void) { return g_reject_count + g_keep_count + g_scale_count + g_angle_count; }
int ws_cull_sites_have(uint32_t pc) {
    const uint32_t p = pc & 0x1FFFFFFF;
    for (int32_t i = 0; i < g_reject_count; ++i)
        if (g_reject[i].addr == p) return 1;
    for (int32_t i = 0; i < g_keep_count; ++i)
        if (g_keep[i].addr == p) return 1;
    for (int32_t i = 0; i < g_scale_count; ++i)
        if (g_scale[i].addr == p) return 1;
    for (int32_t i = 0; i < g_angle_count; ++i)
        if (g_angle[i].addr == p) return 1;
    return 0;
}

// With a margin only the masked bits reject: value 3 with mask 4 passes, though it is not zero.
int ws_masked_reject_test(uint32_t value, uint32_t mask) {
    return ws_cull_margin() > 0 ? (value & mask) != 0 : value != 0;
}
// Only the rs value decides at a listed site, so the result without a margin matches the guest's
// BNE when that compares with zero.
int ws_masked_reject_taken(uint32_t pc, uint32_t word, uint32_t rs_value, int guest_result) {
    const MaskedReject* e = find(g_reject, g_reject_count, pc, word);
    if (!e) return guest_result;
    return ws_masked_reject_test(rs_value, e->mask);
}

int ws_cull_keep_result(int guest_result, int forced) {
    return ws_cull_margin() > 0 ? (forced ? 1 : 0) : guest_result;
}
// Returns 1 for a listed site even without a margin; *out then carries the guest's own result.
int ws_cull_keep_lookup(uint32_t pc, uint32_t word, int guest_result, int* out) {
    const CullKeep* e = find(g_keep, g_keep_count, pc, word);
    if (!e) return 0;
    if (out) *out = ws_cull_keep_result(guest_result, static_cast<int>(e->result));
    return 1;
}

// Value 200 with half extent 160 and margin 53 gives 200 * 213 / 160 = 266, the fraction dropped.
// The product is formed in 64 bits and clamped, so a large value cannot wrap and flip the compare.
int32_t ws_cull_scale_value(int32_t value, int32_t half_extent) {
    const int32_t m = ws_cull_margin();
    if (m <= 0 || half_extent <= 0) return value;
    const int64_t v = static_cast<int64_t>(value) * (half_extent + m) / half_extent;
    return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}
// Repeats the guest's compare with one operand widened. With operand 1, half extent 160 and margin
// 53, an rt of 160 becomes 213, so an rs of 170 now counts as less.
int ws_cull_scale_lookup(uint32_t pc, uint32_t word, uint32_t rs_value, uint32_t rt_value,
                         int* out) {
    const CullScale* e = find(g_scale, g_scale_count, pc, word);
    if (!e) return 0;
    uint32_t rs = rs_value, rt = rt_value;
    uint32_t& v = e->operand ? rt : rs;
    v = static_cast<uint32_t>(ws_cull_scale_value(static_cast<int32_t>(v), e->half_extent));
    const bool is_signed = (word & 0x3F) == 0x2A;
    const int r = is_signed ? (static_cast<int32_t>(rs) < static_cast<int32_t>(rt)) : (rs < rt);
    if (out) *out = r;
    return 1;
}

// Widens a half-angle in 4096ths of a turn by scaling its tangent, since screen width grows with
// the tangent and not the angle. For a = 512 (45 degrees) and b = 53 the tangent becomes 1.33 and
// the result 604. The cap of 1023 stays below 90 degrees, where the tangent has no finite value.
int32_t psx_gpu_ws_widen_angle(int32_t a, int32_t b) {
    if (b <= 0) return a;
    if (a == 0) return 0;
    if (a > 1023) return 1023;
    const double k = 2.0 * M_PI / 4096.0;
    const double r = std::atan(std::tan(a * k) * (b + 160) / 160.0) / k;
    return std::clamp(static_cast<int32_t>(std::lround(r)), 1, 1023);
}
int32_t ws_cull_angle_value(int32_t imm) {
    ++g_angle_stats.calls;
    const int32_t m = ws_cull_margin();
    if (m <= 0) {
        ++g_angle_stats.vanilla;
        return imm;
    }
    const int32_t r = psx_gpu_ws_widen_angle(imm, m);
    // The maxima cover widened calls only; calls without a margin return earlier.
    g_angle_stats.max_in = std::max(g_angle_stats.max_in, static_cast<uint32_t>(imm));
    g_angle_stats.max_out = std::max(g_angle_stats.max_out, static_cast<uint32_t>(r));
    return r;
}
// The angle comes from the instruction's immediate alone; the source register is not added.
int ws_cull_angle_lookup(uint32_t pc, uint32_t word, int32_t* out) {
    if (!find(g_angle, g_angle_count, pc, word)) return 0;
    const int32_t v = ws_cull_angle_value(static_cast<int16_t>(word & 0xFFFF));
    if (out) *out = v;
    return 1;
}
void ws_cull_angle_stats(uint64_t* calls, uint64_t* vanilla, uint32_t* max_in, uint32_t* max_out) {
    if (calls) *calls = g_angle_stats.calls;
    if (vanilla) *vanilla = g_angle_stats.vanilla;
    if (max_in) *max_in = g_angle_stats.max_in;
    if (max_out) *max_out = g_angle_stats.max_out;
}

int psx_gpu_ws_cone_visible(int32_t x, int32_t z, int32_t y, int32_t fx, int32_t fz, int32_t fy,
                            int32_t c, int32_t h) {
    // c / 1024 is the cosine of the cone's half-angle. At 0 the slope below would divide by zero,
    // and at 1024 the cone would have no width.
    if (c <= 0 || c >= 1024 || h < 0) return 0;
    const double o = std::hypot(static_cast<double>(fx), static_cast<double>(fz));
    if (o < 1.0) return 0;
    const double horiz = static_cast<double>(x) * fx + static_cast<double>(z) * fz;
    // Depth along the forward vector, in which 4096 stands for one; points at or behind the viewer
    // fail.
    const double d = (horiz + static_cast<double>(y) * fy) / 4096.0;
    if (d <= 0) return 0;
    const double k = c / 1024.0;
    // The cone's radius at depth d, from tan = sqrt(1 - k * k) / k.
    const double t = d * std::sqrt((1.0 - k * k) / (k * k));
    // The vertical offset is held to the unwidened radius, because the margin applies to the sides
    // only.
    if (std::fabs(fy * horiz - o * o * y) / (4096.0 * o) > t) return 0;
    // Sideways distance against the widened radius. Looking along z with c = 724, a point at x =
    // 1200, z = 1000 has a radius of about 1000 and fails with h = 0, but passes with h = 53,
    // where the limit is about 1331.
    return std::fabs(static_cast<double>(x) * fz - static_cast<double>(z) * fx) / o <=
                   (h + 160) / 160.0 * t
               ? 1
               : 0;
}
}
