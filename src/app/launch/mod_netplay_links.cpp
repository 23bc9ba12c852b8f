/*
 * Fills a table of functions through which the mod system reaches the netplay lobby plan and title
 * profile. Most entries are netplay functions passed straight through; the profile view copies
 * field by field into the mod system's own struct.
 */
#include "app/launch/mod_netplay_links.h"

#include "mods/mod_netplay.h"
#include "state/netplay_interfaces.h"
#include "state/title_profile.h"

namespace {

// Turns a null profile field into an empty string.
const char* text(const char* s) { return s ? s : ""; }

bool title_profile_view(ModTitleProfile* out) {
  const NetplayTitleProfile* p = netplay_title_profile();
  // With no profile registered, out is left untouched, so callers must check the result before
  // reading it.
  if (!p) return false;
  out->simulation_plugin = text(p->simulation_plugin);
  out->profile_id = text(p->id);
  out->renderer_plugin = text(p->renderer_plugin);
  out->settings_package = text(p->settings_package);
  out->settings_feature = text(p->settings_feature);
  out->settings_option = text(p->settings_option);
  out->settings_option_value = text(p->settings_option_value);
  out->display_mode = netplay_title_profile_display_mode();
  return true;
}

}  // namespace

void app_mod_netplay_link(void) {
  ModNetplayLinks links{};
  links.lobby_plan = [] { return static_cast<const NetplayModPlan*>(netplay_lobby_mod_plan()); };
  links.title_profile = title_profile_view;
  links.title_profile_engaged = netplay_title_profile_engaged;
  links.title_profile_engage = netplay_title_profile_engage;
  links.title_profile_set_settings_digest = netplay_title_profile_set_settings_digest;
  links.title_profile_fingerprint = netplay_title_profile_fingerprint;
  mod_netplay_set_links(links);
}
