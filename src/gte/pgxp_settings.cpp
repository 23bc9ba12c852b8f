// Start-up precision settings (configuration, environment, PGXP mod request)
// and the game.toml [video] fov_scale reader.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/regular_file.h"
#include "util/toml_doc.h"

#include "gte/pgxp.h"
#include "gte/pgxp_internal.h"

namespace {

// Unset -1; a value starting with anything but '0' (and not empty) 1; else 0.
int env_tristate(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return -1;
    return (v[0] != '\0' && v[0] != '0') ? 1 : 0;
}

}  // namespace

extern "C" {

// Resolves each switch from three sources and applies it at once: a set environment variable wins,
// even over config_lock; otherwise the mod request counts, and the configuration counts only while
// unlocked. Culling follows its own stricter rule.
PgxpEffective* pgxp_apply_settings(PgxpEffective* out, const PgxpSettings* in, int32_t report[12]) {
    const int eg = env_tristate("PSX_GEOMETRY_CORRECTION");
    const int ep = env_tristate("PSX_PERSPECTIVE_TEXTURING");
    const int ec = env_tristate("PSX_PGXP_CPU_MODE");
    const int el = env_tristate("PSX_PGXP_CULLING");
    int mod_cpu = 0, mod_cull = 0;
    const int mod = pgxp_take_mod_request(&mod_cpu, &mod_cull);
    const bool lock = in->config_lock != 0, netplay = in->netplay != 0;
    const bool cg = in->geometry_correction != 0, cp = in->perspective_texturing != 0,
               cc = in->cpu_tracking != 0;
    PgxpEffective e{};
    // With the variable unset, cg=1 and lock=1 give 0 unless the mod asks for geometry; setting
    // the variable to 1 gives 1 despite the lock.
    e.geometry = eg >= 0 ? (uint32_t)eg : ((cg && !lock) || mod);
    e.perspective = ep >= 0 ? (uint32_t)ep : (lock ? (uint32_t)mod : (uint32_t)(cp || mod));
    e.cpu_tracking = ec >= 0 ? (uint32_t)ec : ((mod && mod_cpu) || (cc && !lock));
    // Needs e.geometry already resolved. Netplay or geometry off forces 0 before the environment
    // is consulted, so el=1 under netplay still yields 0. There is no configuration input here.
    e.culling = (netplay || !e.geometry) ? 0 : (el >= 0 ? (uint32_t)el : (uint32_t)(mod && mod_cull));

    pgxp_set_tolerance(in->tolerance_given ? in->tolerance : -1.0f);
    pgxp_set_position_fallback(in->position_fallback_given ? in->position_fallback : 0);
    pgxp_set_preserve_projection(in->preserve_projection);
    pgxp_set_culling((int)e.culling);
    pgxp_geom_set_enabled((int)e.geometry);
    // The front end hands the perspective-texturing decision (e.perspective) to the GPU.
    pgxp::g.texture_correction = e.perspective != 0;
    pgxp_set_cpu_mode((int)e.cpu_tracking);

    // The report holds the raw inputs, not the resolved switches; an unset environment variable
    // shows as -1.
    if (report) {
        const int32_t r[12] = {cg, cp, cc, eg, ep, ec, el, mod, mod_cpu, mod_cull, lock, netplay};
        for (int i = 0; i < 12; ++i) report[i] = r[i];
    }
    // A null out skips only the copy: the settings above are already applied, and null is
    // returned.
    if (out) *out = e;
    return out;
}

// A missing table or key returns 1.0 silently; an unreadable file, parse error or bad value also
// returns 1.0 but prints the reason.
double psx_gte_read_fov_scale(const char* path) {
    std::string failure;
    try {
        std::string text;
        std::string why;
        if (!platform_read_regular_file(path ? path : "", kTomlFileMaxBytes, &text, &why)) {
            throw std::runtime_error(std::string("cannot read ") + (path ? path : "") + ": " + why);
        }
        const TomlValue root = toml_parse_text(text, path ? path : "");
        if (!root.is_table() || !root.contains("video")) return 1.0;
        const TomlValue& video = root.at("video");
        if (!video.is_table() || !video.contains("fov_scale")) return 1.0;
        const TomlValue& v = video.at("fov_scale");
        double x;
        if (v.is_integer()) x = (double)v.as_integer();
        else if (v.is_floating()) x = v.as_floating();
        else throw std::runtime_error("must be a number");
        // Zero, negatives, NaN and infinities are rejected, while exactly 8 passes. The throw
        // lands in the catch below, so its text becomes the printed reason.
        if (!std::isfinite(x) || !(x > 0) || x > 8) throw std::runtime_error("must be > 0 and <= 8");
        return x;
    } catch (const std::exception& e) {
        // Copied because the exception object ends with this handler, while the message is printed
        // after it.
        failure = e.what();
    }
    // Keep the first line of a parser message.
    const size_t nl = failure.find('\n');
    if (nl != std::string::npos) failure.resize(nl);
    std::fprintf(stderr, "tarnwheel: [video] fov_scale ignored (%s); using 1.0 (faithful)\n", failure.c_str());
    return 1.0;
}

}  // extern "C"
