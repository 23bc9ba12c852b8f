/*
 * Keeps one registered title profile and answers questions about what a session may use.
 * Registration checks the descriptor and picks a first display mode; engaging, mode selection and
 * the settings digest then build on it. The save-state limit and the state value count only while
 * the profile is engaged, but the rollback answer counts from registration on. The fingerprint and
 * the mix read the current mode, and the fingerprint also the stored digest, so set these before
 * taking either value.
 */
#include "state/title_profile.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "util/sha256.h"

namespace {

struct ProfileState {
  // Borrowed, not copied: the descriptor and its strings must outlive the registration.
  const NetplayTitleProfile* profile = nullptr;
  // Bit index into display_modes, 0 to 2.
  int mode = 0;
  int engaged = 0;
  char digest[65] = "";
} g;

bool given(const char* s) { return s && *s; }

bool valid(const NetplayTitleProfile* p) {
  if (!p || !given(p->title) || !given(p->id) || std::strlen(p->id) > 63) return false;
  if (p->display_modes > 7) return false;
  if (p->renderer_plugin && !*p->renderer_plugin) return false;
  if (given(p->settings_package) != given(p->settings_feature)) return false;
  // The pairing test treats null and "" alike, so a null package with a "" feature gets past it
  // and is refused here: an absent text must be null.
  if ((p->settings_package && !*p->settings_package) || (p->settings_feature && !*p->settings_feature)) return false;
  if (given(p->settings_option) != given(p->settings_option_value)) return false;
  if ((p->settings_option && !*p->settings_option) || (p->settings_option_value && !*p->settings_option_value))
    return false;
  if (given(p->settings_option) && (!given(p->renderer_plugin) || !given(p->settings_package))) return false;
  return true;
}

// Empty or exactly 64 hexadecimal digits; lower-cased into out.
bool hex64_or_empty(const char* s, char out[65]) {
  if (!s || !*s) {
    out[0] = '\0';
    return true;
  }
  // The length is checked first so the loop reads exactly 64 characters. After a bad digit out is
  // left partly written and unterminated, so callers use it only on success.
  if (std::strlen(s) != 64) return false;
  for (int i = 0; i < 64; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
  }
  out[64] = '\0';
  return true;
}

// The NUL is hashed too and separates the fields: "ab", "c" and "a", "bc" give different input.
// Null feeds the same single zero byte as an empty text.
void feed_text(Sha256Ctx* c, const char* s) {
  if (s)
    sha256_update(c, s, std::strlen(s) + 1);
  else
    sha256_update(c, "", 1);
}

}  // namespace

extern "C" {

int netplay_register_title_profile(const NetplayTitleProfile* p) {
  // Compares the pointer, not the contents: an equal copy of the registered descriptor is refused.
  if (g.profile) return p == g.profile ? 1 : 0;
  if (!valid(p)) return 0;
  g.profile = p;
  const uint32_t m = p->display_modes;
  // Takes the lowest mode offered: display_modes 6 gives 1, 4 gives 2, and 0 (none listed) gives
  // 0.
  g.mode = (m == 0 || (m & 1)) ? 0 : (m & 2) ? 1 : 2;
  return 1;
}

const NetplayTitleProfile* netplay_title_profile(void) { return g.profile; }
const char* netplay_title_profile_id_or(const char* fallback) { return g.profile ? g.profile->id : fallback; }
int netplay_title_profile_allows_rollback(void) { return g.profile ? (g.profile->allows_rollback ? 1 : 0) : 1; }
int netplay_title_profile_allows_savestates(void) {
  return g.engaged && g.profile && !g.profile->allows_savestates ? 0 : 1;
}
void netplay_title_profile_engage(int on) { g.engaged = g.profile && on ? 1 : 0; }
int netplay_title_profile_engaged(void) { return g.engaged; }

int netplay_title_profile_select_display_mode(uint32_t mode) {
  // The range test comes before the shift. A profile with display_modes 0 refuses every selection.
  if (!g.profile || mode > 2 || !(g.profile->display_modes & (1u << mode))) return 0;
  g.mode = static_cast<int>(mode);
  return 1;
}

int netplay_title_profile_display_mode(void) { return g.profile ? g.mode : 0; }
int netplay_title_profile_requires_gl(void) { return g.profile && g.profile->requires_gl ? 1 : 0; }
int netplay_title_profile_renderer_allowed(int renderer) {
  return !g.profile || renderer == 1 || !g.profile->requires_gl ? 1 : 0;
}
int netplay_title_profile_has_state_value(void) { return g.engaged && g.profile && g.profile->state_value ? 1 : 0; }
uint32_t netplay_title_profile_state_value(void) {
  return netplay_title_profile_has_state_value() ? g.profile->state_value() : 0;
}

int netplay_title_profile_set_settings_digest(const char* hex) {
  if (!hex || !*hex) {
    g.digest[0] = '\0';
    return 1;
  }
  // Lower-cased into a local first, so a refused text leaves the stored digest as it was.
  char lower[65];
  if (!hex64_or_empty(hex, lower) || !g.profile || !given(g.profile->settings_package)) return 0;
  std::memcpy(g.digest, lower, sizeof lower);
  return 1;
}

int netplay_title_profile_fingerprint(const char* settings_hex, char out[65]) {
  char settings[65];
  if (!out || !hex64_or_empty(settings_hex, settings)) return 0;
  const NetplayTitleProfile* p = g.profile;
  if (!p) {
    // Copies the NUL as well; empty settings give an empty fingerprint.
    std::memcpy(out, settings, std::strlen(settings) + 1);
    return 1;
  }
  Sha256Ctx c;
  sha256_init(&c);
  // The order and number of fields define the result, so changing either makes peers with the old
  // and new code disagree.
  feed_text(&c, "psx-trusted-netplay-profile-v1");
  feed_text(&c, settings);
  feed_text(&c, p->title);
  feed_text(&c, p->id);
  const int mode = p->display_modes ? g.mode : 0;
  // Flags are reduced to 0 or 1, so 1 and 5 hash alike.
  const uint8_t flags[6] = {static_cast<uint8_t>(p->display_modes & 0xFF), static_cast<uint8_t>(mode),
                            static_cast<uint8_t>(p->allows_rollback ? 1 : 0),
                            static_cast<uint8_t>(p->allows_savestates ? 1 : 0),
                            static_cast<uint8_t>(p->allows_third ? 1 : 0), static_cast<uint8_t>(p->requires_gl ? 1 : 0)};
  sha256_update(&c, flags, sizeof flags);
  // The plugin counts here only for a mode other than 0; null still feeds a byte to hold the
  // field's place.
  feed_text(&c, mode != 0 ? p->renderer_plugin : nullptr);
  if (given(p->settings_package)) {
    feed_text(&c, p->settings_package);
    feed_text(&c, p->settings_feature);
    feed_text(&c, g.digest);
    feed_text(&c, p->renderer_plugin);
    feed_text(&c, p->settings_option);
    feed_text(&c, p->settings_option_value);
  }
  uint8_t d[32];
  sha256_final(&c, d);
  // Each call writes two digits and a NUL that the next pair overwrites; the last NUL lands in
  // out[64].
  for (int i = 0; i < 32; ++i) std::snprintf(out + 2 * i, 3, "%02x", d[i]);
  return 1;
}

// Folds the id, and the mode if modes are listed, into a 32-bit FNV-1a hash and XORs it in. Mixing
// twice with the same profile and mode gives the first value back.
uint32_t netplay_title_profile_mix(uint32_t value) {
  if (!g.profile) return value;
  uint32_t h = 0x811C9DC5u;
  for (const char* s = g.profile->id; *s; ++s) h = (h ^ static_cast<uint8_t>(*s)) * 16777619u;
  if (g.profile->display_modes != 0) h = (h ^ static_cast<uint32_t>(g.mode)) * 16777619u;
  return value ^ h;
}

void netplay_title_profile_reset(void) { g = ProfileState{}; }

}  // extern "C"
