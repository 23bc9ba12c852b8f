// Mods in a netplay session: every peer must run the game with the same
// mods. The session either clears them (vanilla, keeping only this player's
// own-view features), rebuilds the selection from the mod plan the host put
// in the lobby, commits the player's own selection on a LAN (the peers
// compare its verified fingerprint), or follows a trusted title profile with
// its one settings package. After the session the player's own selection
// comes back.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace TarnwheelV4 {
class ModPackageManager;
struct ModPlan;
}  // namespace TarnwheelV4

// The mod plan a session's lobby carries, laid out as peers exchange it.
// It comes from another machine: every text is read only up to its field's
// size (mod_netplay_plan_valid).
constexpr int kNetplayModPlanEntries = 12;
struct NetplayModPlanEntry {
  char package[96];    // package id; empty: the entry is skipped
  char version[96];    // empty: keep the selected version
  char features[392];  // feature text: feature[=option~value+...],...
};
struct NetplayModPlan {
  uint32_t plan_present;  // non-zero when the lobby supplies a plan
  char fingerprint[72];   // the host's plan fingerprint
  int32_t entry_count;
  NetplayModPlanEntry entries[kNetplayModPlanEntries];
};

// What the mod system reads of a registered trusted-title profile.
struct ModTitleProfile {
  std::string simulation_plugin;  // runtime id that must be registered
  std::string profile_id;
  std::string renderer_plugin;  // optional
  std::string settings_package, settings_feature;       // both or neither
  std::string settings_option, settings_option_value;   // both or neither
  int display_mode = 0;  // 0 4:3, 1 16:9, 2 21:9
};

// The netplay front end sits above the mod system; the application fills
// these links. Null entries answer as an offline run: no lobby plan, no
// title profile.
struct ModNetplayLinks {
  const NetplayModPlan* (*lobby_plan)(void);
  // True with the registered profile.
  bool (*title_profile)(ModTitleProfile* out);
  int (*title_profile_engaged)(void);
  void (*title_profile_engage)(int on);
  // Stores the host's settings digest (empty clears); 0 when refused.
  int (*title_profile_set_settings_digest)(const char* hex);
  // The title profile fingerprint over a settings digest; 0 when it
  // cannot be computed.
  int (*title_profile_fingerprint)(const char* settings_hex, char out[65]);
};
void mod_netplay_set_links(const ModNetplayLinks& links);

// The session's mod fingerprint, one text under two names: the host's plan
// fingerprint once a lobby plan set the selection, this machine's verified
// content fingerprint after a LAN commit, else empty. Launch preparation
// checks against it and the netplay start publishes it.
void mod_set_session_fingerprint(const std::string& fingerprint);
const std::string& mod_session_fingerprint(void);
const std::string& mod_summary_label(void);
// Sets the session fingerprint and counts the change.
void mod_set_summary_label(const std::string& label);
// At-exit: drops a held selection backup.
void mod_selection_backup_release(void);

// A lobby plan is usable when its entry count is 0..12 and every text it
// uses ends inside its field; false with the reason otherwise.
bool mod_netplay_plan_valid(const NetplayModPlan& plan, std::string* error);

// Drops the installed plan, the disc changes, the hook tables and the
// runtime flags; the catalog and the selection stay. Always true.
bool mod_clear_for_vanilla_netplay(std::string* error);
// The fingerprint this machine resolves for a session (independent of the
// local disc image), or empty when the selection does not resolve or a
// resource lacks a verified SHA-256.
std::string mod_resolve_fingerprint(void);
// True when no session fingerprint is expected or this machine resolves
// the same one.
bool mod_netplay_check_plan_match(std::string* error);

// The four ways a netplay launch settles its mods (false: the launch ends).
bool mod_title_netplay_profile_apply(const std::filesystem::path& disc_path, std::string* error);
bool mod_netplay_apply_host_plan(const std::filesystem::path& disc_path, std::string* error);
bool mod_lan_commit(const std::filesystem::path& disc_path, std::string* error);
bool mod_netplay_own_view_setup(const std::filesystem::path& disc_path, std::string* error);
// After the session: the player's own selection and a plan for it.
void mod_netplay_restore_local_plan(void);

// The settings package of a title profile: its selection under the offer
// (or under the player's selection without one) goes into plan, and its
// settings digest (64 hex digits, empty without a settings package) into
// digest. offer may be null.
bool mod_title_settings_verify(const ModTitleProfile& profile, const NetplayModPlan* offer,
                               TarnwheelV4::ModPlan* plan, std::string* digest, std::string* error);
// Checks a lobby's settings offer for the registered title profile against
// a fresh plan: the offer must be present and hold exactly one entry, and
// the profile must name a settings package ("Title netplay settings offer
// is missing" otherwise); then as above. digest gets the settings digest
// under the offer.
bool mod_title_settings_verify(const NetplayModPlan* offer, std::string* digest, std::string* error);
// The text whose SHA-256 is the settings digest.
std::string mod_title_settings_text(const std::string& package, const std::string& version,
                                    const std::string& feature, const TarnwheelV4::ModPackageManager& manager);

// Own view: features that only serve this player's view ("package/feature").
std::vector<std::string> mod_own_view_feature_keys(const TarnwheelV4::ModPlan& plan);
bool mod_own_view_active(void);
bool mod_own_view_any_marked(void);

// Netplay option strings: "feature=option~value+option~value,feature2".
// Applies the first item that names feature and has a value.
bool mod_netplay_apply_options(TarnwheelV4::ModPackageManager& manager, const std::string& package,
                               const std::string& feature, const char* options, std::string* error);
// True for an empty text, else when an item's key is the feature id.
bool mod_netplay_options_name_feature(const char* options, const std::string& feature);
// Splits an item at its first '=' (no '=': the whole item is the key).
void mod_split_key_value(const std::string& item, std::string* key, std::string* value);
