// The console enhancements offered as mod features: fast loading, disc
// speed, precise geometry, bezel artwork, 8 MB of RAM and HD textures. Their
// packages ship in the bundled folder of the mods root; the activation
// callbacks here read the active feature's values and hand them to the
// subsystem that owns the setting.
#pragma once

// Registrations, called explicitly by app_static_init (a static library
// drops unreferenced static initialisers).
void mod_builtin_register_loading(void);  // psx.fast-loading and psx.cd-speed
void mod_builtin_register_pgxp(void);
void mod_builtin_register_bezel(void);
void mod_builtin_register_8mb_ram(void);
void mod_builtin_register_hd_textures(void);
void mod_builtin_register_all(void);

void mod_builtin_fast_loading_activate(void);
void mod_builtin_cd_speed_activate(void);
void mod_builtin_pgxp_activate(void);
void mod_builtin_bezel_activate(void);
void mod_builtin_8mb_ram_activate(void);
void mod_builtin_hd_textures_activate(void);

// Lets the mod system read CHD images through the disc image library
// (called by app_static_init).
void app_mod_disc_link(void);
// Lets the mod runtime's activation clear what features set in the modules
// above it (called by app_static_init).
void app_mod_runtime_link(void);
