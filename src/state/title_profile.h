// A title's netplay profile: what a session of the game may use (rollback,
// save states, display modes, a renderer plugin, a fixed settings package)
// and the fingerprint over all of it that both peers compare. One static
// descriptor may be registered per run; the rest of the program asks here
// instead of reading the descriptor. Without a profile every answer is the
// permissive one.
#pragma once
#include <cstdint>

struct NetplayTitleProfile {
  const char* title;  // not empty
  const char* id;     // 1..63 characters
  int allows_rollback;
  int allows_savestates;
  int allows_third;        // carried into the fingerprint only
  uint32_t display_modes;  // bit 0 4:3, bit 1 16:9, bit 2 21:9
  const char* renderer_plugin;  // null or not empty
  uint32_t (*state_value)(void);
  int requires_gl;
  const char* settings_package;  // both or neither
  const char* settings_feature;
  // Both or neither; needs the plugin and the package: the settings
  // option whose value settings_option_value calls for the renderer plugin.
  const char* settings_option;
  const char* settings_option_value;
  // The runtime id of the mod feature that runs the title's netplay
  // simulation (not part of the fingerprint).
  const char* simulation_plugin;
};

extern "C" {
// 1 when p is registered (or is the one already registered), 0 when refused.
int netplay_register_title_profile(const NetplayTitleProfile* p);
const NetplayTitleProfile* netplay_title_profile(void);
const char* netplay_title_profile_id_or(const char* fallback);
int netplay_title_profile_allows_rollback(void);
int netplay_title_profile_allows_savestates(void);
void netplay_title_profile_engage(int on);
int netplay_title_profile_engaged(void);
int netplay_title_profile_select_display_mode(uint32_t mode);
int netplay_title_profile_display_mode(void);
int netplay_title_profile_requires_gl(void);
int netplay_title_profile_renderer_allowed(int renderer);
int netplay_title_profile_has_state_value(void);
uint32_t netplay_title_profile_state_value(void);
// An empty text clears; otherwise exactly 64 hexadecimal digits, kept lower
// case, and only while a profile with a settings package is registered.
int netplay_title_profile_set_settings_digest(const char* hex);
// 64 lower-case hexadecimal digits and a NUL in out: the settings text
// itself without a profile, else the SHA-256 over the profile and it.
int netplay_title_profile_fingerprint(const char* settings_hex, char out[65]);
uint32_t netplay_title_profile_mix(uint32_t value);
// Forgets the registration (tests).
void netplay_title_profile_reset(void);
}
