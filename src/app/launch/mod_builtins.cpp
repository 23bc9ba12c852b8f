/*
 * Turns the options of active mod features into calls on the subsystems that own the settings.
 * Registration binds each activation callback to a string key in the mod registry, and a callback
 * reads its options only when it is run. Loading, disc speed and PGXP look options up by explicit
 * package and feature, while bezel and HD textures ask the mod API by option or resource name
 * alone. Two link functions connect the disc reader and a reset hook.
 */
#include "app/launch/mod_builtins.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/frame/runtime_settings.h"
#include "bus/bus.h"
#include "cdrom/disc_access.h"
#include "gte/pgxp.h"
#include "hd/hd_textures.h"
#include "mods/mod_console_links.h"
#include "mods/mod_launch.h"
#include "mods/mod_registry.h"
#include "mods/mod_runtime_state.h"
#include "gl/passes/frame_interp.h"
#include "gte/widescreen.h"

namespace {

// A boolean option is on only when it reads exactly "true".
bool fixed_on(const char* package, const char* feature, const char* option) {
  // A failed lookup short-circuits before strcmp, so value is not read while uninitialised.
  char value[16];
  return mod_active_option_value(package, feature, option, value, sizeof value) && std::strcmp(value, "true") == 0;
}

// A whole base-10 integer above 0, else the default.
long parse_positive(const char* text, long fallback) {
  // strtol sets errno on overflow but never clears it, hence the reset first. "8x" stops at the x
  // and "" moves end nowhere, so both give the fallback, as do "0" and "-3".
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || v <= 0) return fallback;
  return v;
}

// A missing option and an unusable one end the same way, with the fallback.
long fixed_int(const char* package, const char* feature, const char* option, long fallback) {
  char value[32];
  if (!mod_active_option_value(package, feature, option, value, sizeof value)) return fallback;
  return parse_positive(value, fallback);
}

constexpr const char* kLoading = "psx.enhancement.fast-loading";
constexpr const char* kCdSpeed = "psx.enhancement.cd-speed";
constexpr const char* kPgxp = "psx.enhancement.pgxp";

}  // namespace

void mod_builtin_fast_loading_activate(void) {
  if (fixed_on(kLoading, "fast-loading", "uncapped")) {
    app_mod_set_load_accel(0, 0);
    return;
  }
  // A multiplier of "6" passes 6; a missing one, "0" or "fast" passes 4.
  app_mod_set_load_accel(static_cast<uint32_t>(fixed_int(kLoading, "fast-loading", "multiplier", 4)), 0);
}

void mod_builtin_cd_speed_activate(void) {
  if (fixed_on(kCdSpeed, "cd-speed", "instant")) {
    // The budget goes in the second argument and the multiplier in the first; whichever does not
    // apply is passed as 0.
    app_mod_set_disc_speed(0, static_cast<uint32_t>(fixed_int(kCdSpeed, "cd-speed", "instant_budget", 32)));
    return;
  }
  app_mod_set_disc_speed(static_cast<uint32_t>(fixed_int(kCdSpeed, "cd-speed", "multiplier", 4)), 0);
}

void mod_builtin_pgxp_activate(void) {
  // The request itself is 1 whatever the options say; they decide only the two extra modes, both
  // off when missing.
  pgxp_set_mod_request(1, fixed_on(kPgxp, "pgxp", "cpu_mode") ? 1 : 0, fixed_on(kPgxp, "pgxp", "culling") ? 1 : 0);
}

void mod_builtin_bezel_activate(void) {
  char path[1024];
  if (mod_api_resource_path("artwork", path, sizeof path)) {
    app_mod_set_bezel(path);
    return;
  }
  std::printf("tarnwheel: bezel artwork enabled with no image selected\n");
}

void mod_builtin_8mb_ram_activate(void) { psx_mem_set_ram_8mb(1); }

void mod_builtin_hd_textures_activate(void) {
  char value[16];
  // The two defaults differ: replacements stay on when the option is missing and go off only for a
  // value other than "true", while dump needs an explicit "true".
  const bool replacements = !mod_api_option_value("replacements", value, sizeof value) || std::strcmp(value, "true") == 0;
  const bool dump = mod_api_option_value("dump", value, sizeof value) && std::strcmp(value, "true") == 0;
  mod_hd_textures_enable("pack", replacements ? 1 : 0, dump ? 1 : 0);
}

// These keys are not the package ids used for option lookups: "psx.cd-speed" here,
// "psx.enhancement.cd-speed" there.
void mod_builtin_register_loading(void) {
  TarnwheelV4::mod_registry_register_activation("psx.fast-loading", mod_builtin_fast_loading_activate);
  TarnwheelV4::mod_registry_register_activation("psx.cd-speed", mod_builtin_cd_speed_activate);
}
void mod_builtin_register_pgxp(void) {
  TarnwheelV4::mod_registry_register_activation("psx.pgxp", mod_builtin_pgxp_activate);
}
void mod_builtin_register_bezel(void) {
  TarnwheelV4::mod_registry_register_activation("psx.bezel", mod_builtin_bezel_activate);
}
void mod_builtin_register_8mb_ram(void) {
  TarnwheelV4::mod_registry_register_activation("psx.8mb-ram", mod_builtin_8mb_ram_activate);
}
void mod_builtin_register_hd_textures(void) {
  TarnwheelV4::mod_registry_register_activation("psx.hd-textures", mod_builtin_hd_textures_activate);
}

void mod_builtin_register_all(void) {
  mod_builtin_register_loading();
  mod_builtin_register_pgxp();
  mod_builtin_register_bezel();
  mod_builtin_register_8mb_ram();
  mod_builtin_register_hd_textures();
}

void app_mod_disc_link(void) { disc_link_mod_reader(); }

void app_mod_runtime_link(void) {
  // What a feature may have set in an earlier activation.
  mod_runtime_set_feature_reset([] {
    frame_interp_reset_captures();
    ws_set_vanilla_hook(nullptr);
    // Counterpart of the 8 MB callback above, as the session close is of the HD texture one.
    psx_mem_ram_8mb_reset();
    hd_session_close();
  });
}
