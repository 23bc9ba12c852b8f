// Mods in a netplay session: the vanilla reset, the host's lobby plan turned
// into the local selection, the LAN commit, the trusted title profile with
// its settings digest, the own-view set-up and the restore after the
// session, and the option strings of a host plan.
#include "mods/mod_netplay.h"
#include "mods/mod_fingerprint_cache.h"
#include "mods/mod_disc.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "mods/mod_launch.h"
#include "mods/mod_manifest.h"
#include "mods/mod_plan.h"
#include "mods/mod_registry.h"
#include "mods/mod_runtime_state.h"
#include "mods/mod_store.h"

namespace fs = std::filesystem;
using namespace TarnwheelV4;

namespace {

// The callbacks start out null and are tested before each call, so this code also runs when no
// links were set.
ModNetplayLinks g_links{};

// The fingerprint of the session's mods: the host's plan fingerprint when
// a lobby plan set the selection, this machine's verified content
// fingerprint after a LAN commit, empty otherwise. Launch preparation checks
// against it and the netplay start publishes it.
struct NetplayModState {
  std::string session_fingerprint;
};

NetplayModState& netstate() {
  static NetplayModState s;
  return s;
}

void set_error(std::string* error, const std::string& message) {
  if (error) *error = message;
}

// False means either no link or no profile; callers then go on with the ordinary mod path.
bool title_profile(ModTitleProfile* out) { return g_links.title_profile && g_links.title_profile(out); }

const NetplayModPlan* lobby_plan() { return g_links.lobby_plan ? g_links.lobby_plan() : nullptr; }

// A text field of a peer's plan, read no further than its size.
template <size_t N>
std::string field(const char (&text)[N]) {
  return std::string(text, strnlen(text, N));
}
// A field that fills all N bytes without a NUL fails here, which is how mod_netplay_plan_valid
// detects a badly formed text.
template <size_t N>
bool terminated(const char (&text)[N]) {
  return std::memchr(text, '\0', N) != nullptr;
}

// Keeps empty parts: "a,,b" gives "a", "" and "b", and an empty text gives one empty part.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(separator, start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// The selection parts that netplay edits; the catalog itself never changes
// here, so the installed plan's package pointers stay valid.
void restore_selection(ModPackageManager& manager, const ModPackageManager& copy) {
  manager.package_selections = copy.package_selections;
  manager.source_bindings = copy.source_bindings;
}

// An empty features text counts as listing every feature, a rule taken from
// mod_netplay_options_name_feature.
bool lists_feature(const std::string& features, const std::string& id) {
  return mod_netplay_options_name_feature(features.c_str(), id);
}

// Turns the lobby plan into the local selection (catalog open).
bool rebuild_selection(ModPackageManager& m, const NetplayModPlan& plan, std::string* error) {
  // Used directly as an array bound, so the plan must have passed mod_netplay_plan_valid. A
  // failure below leaves the manager half edited; mod_netplay_apply_host_plan puts the selection
  // back.
  const int count = plan.entry_count;
  // Versions are chosen first because selected_package, used in the later steps, depends on them.
  for (int i = 0; i < count; ++i) {
    const std::string id = field(plan.entries[i].package), version = field(plan.entries[i].version);
    if (id.empty() || version.empty()) continue;
    std::string why;
    if (!m.select_version(id, version, &why)) {
      set_error(error, !why.empty() ? why : id + " " + version + " is not installed");
      return false;
    }
  }
  auto entry_of = [&](const std::string& id) -> const NetplayModPlanEntry* {
    for (int i = 0; i < count; ++i)
      if (field(plan.entries[i].package) == id) return &plan.entries[i];
    return nullptr;
  };
  bool changed = true;
  // Passes repeat while something changed, so a refused switch-off gets another try after other
  // features have moved. The cap of 8 ends the loop even if the selections keep changing.
  for (int pass = 0; pass < 8 && changed; ++pass) {
    changed = false;
    for (const auto& [id, versions] : m.catalog) {
      const ModPackage* p = m.selected_package(id);
      if (!p) continue;
      const NetplayModPlanEntry* e = entry_of(id);
      std::string why;
      // A legacy-only package is switched as a whole. Being in the plan turns it on, and the
      // entry's features text is not read.
      if (mod_package_legacy_only(*p)) {
        const bool on = mod_selection_or_empty(m.package_selections, id).enabled;
        if (on && !e) {
          if (m.set_package_enabled(id, false, &why)) changed = true;
        } else if (!on && e) {
          if (!m.set_package_enabled(id, true, &why)) {
            set_error(error, why);
            return false;
          }
          changed = true;
        }
        continue;
      }
      for (const ModFeature& f : p->features) {
        // Wanted means the host's plan has the package and its text either names the feature or is
        // empty. Packages outside the plan get their features switched off.
        const bool wanted = e && lists_feature(field(e->features), f.id);
        if (m.feature_enabled(id, f.id) == wanted) continue;
        // A refusal is fatal just for a wanted feature; a refused switch-off is passed over and
        // may succeed in a later pass.
        if (m.set_feature_enabled(id, f.id, wanted, &why)) {
          changed = true;
        } else if (wanted) {
          set_error(error, why);
          return false;
        }
      }
    }
  }
  // The second round goes by plan entry rather than by catalog, so a package the host lists but
  // this machine lacks is reported instead of being passed over.
  for (int i = 0; i < count; ++i) {
    const NetplayModPlanEntry& e = plan.entries[i];
    const std::string id = field(e.package), features = field(e.features);
    if (id.empty()) continue;
    const ModPackage* p = m.selected_package(id);
    if (!p) {
      set_error(error, id + " is not installed");
      return false;
    }
    std::string why;
    if (mod_package_legacy_only(*p)) {
      if (!m.set_package_enabled(id, true, &why)) {
        set_error(error, why);
        return false;
      }
      continue;
    }
    // An empty text names no feature in particular, so there is nothing to look up. Otherwise each
    // item's key must match a feature of the package.
    if (!features.empty()) {
      for (const std::string& item : split(features, ',')) {
        std::string key, value;
        mod_split_key_value(item, &key, &value);
        bool known = false;
        for (const ModFeature& f : p->features) known = known || f.id == key;
        if (!known) {
          set_error(error, id + ": unknown netplay feature " + key);
          return false;
        }
      }
    }
    for (const ModFeature& f : p->features) {
      const bool on = lists_feature(features, f.id);
      if (!m.set_feature_enabled(id, f.id, on, &why) && on) {
        set_error(error, why);
        return false;
      }
    }
    // Options wait until the package's features have all been switched, so they are set on the
    // final feature state.
    for (const ModFeature& f : p->features) {
      if (!lists_feature(features, f.id)) continue;
      if (!mod_netplay_apply_options(m, id, f.id, features.c_str(), error)) return false;
    }
  }
  return true;
}

// Edits the passed selections, not the manager. Features outside keys are switched off and marked
// explicit; those in keys keep their state.
void own_view_select(ModSelections& selections, const ModPackageManager& m, const std::vector<std::string>& keys) {
  const std::set<std::string> kept(keys.begin(), keys.end());
  for (const auto& [id, versions] : m.catalog) {
    const ModPackage* p = m.selected_package(id);
    if (!p) continue;
    for (const ModFeature& f : p->features) {
      if (f.legacy && mod_package_legacy_only(*p)) continue;
      ModFeatureSelection& chosen = selections[id].features[f.id];
      if (!kept.count(id + "/" + f.id)) {
        chosen.enabled = false;
        chosen.is_explicit = true;
      }
    }
  }
}

}  // namespace

void mod_netplay_set_links(const ModNetplayLinks& links) { g_links = links; }

// Session fingerprint and summary label are one string, so setting either changes both.
void mod_set_session_fingerprint(const std::string& fingerprint) { mod_set_summary_label(fingerprint); }
const std::string& mod_session_fingerprint(void) { return netstate().session_fingerprint; }
const std::string& mod_summary_label(void) { return netstate().session_fingerprint; }
void mod_set_summary_label(const std::string& label) {
  netstate().session_fingerprint = label;
  // The counter goes up on every call, even when the text is unchanged.
  ++mod_runtime_state().generation;
}

// Drops the backup without restoring it, so the current selection stays and a later
// mod_netplay_restore_local_plan finds nothing to put back.
void mod_netplay_backup_reset(void) {
  mod_runtime_state().saved_manager.reset();
  netstate().session_fingerprint.clear();
}

// Unlike mod_netplay_backup_reset, this keeps the session fingerprint.
void mod_selection_backup_release(void) { mod_runtime_state().saved_manager.reset(); }

// Must run before entries are indexed or their texts used. The count is checked first, and the
// loop's ok test keeps a bad count from reaching entries[i]. A count of 0 is valid.
bool mod_netplay_plan_valid(const NetplayModPlan& plan, std::string* error) {
  bool ok = terminated(plan.fingerprint) && plan.entry_count >= 0 && plan.entry_count <= kNetplayModPlanEntries;
  for (int i = 0; ok && i < plan.entry_count; ++i) {
    const NetplayModPlanEntry& e = plan.entries[i];
    ok = terminated(e.package) && terminated(e.version) && terminated(e.features);
  }
  if (!ok) set_error(error, "Netplay mod plan is malformed.");
  return ok;
}

// Drops the active and pending plans and the disc state but leaves the manager's selections alone,
// so they can be resolved again later. It returns true on both paths, and error comes back empty.
bool mod_clear_for_vanilla_netplay(std::string* error) {
  // The title profile is disengaged before the catalog test, so this happens even when no catalog
  // is open.
  if (g_links.title_profile_engage) g_links.title_profile_engage(0);
  if (g_links.title_profile_set_settings_digest) g_links.title_profile_set_settings_digest("");
  ModRuntimeState& s = mod_runtime_state();
  if (error) error->clear();
  if (!s.catalog_open) return true;
  mod_hooks_clear();
  mod_disc_layer_reset();
  s.active_plan = ModPlan{};
  s.pending_plan = ModPlan{};
  s.raw_write_sectors.clear();
  s.user_write_sectors.clear();
  s.raw_overlay_sectors.clear();
  s.user_overlay_sectors.clear();
  s.derived_disc_path.clear();
  s.entry_applied = s.entry_rejected = false;
  s.own_view = false;
  s.last_error.clear();
  std::printf("tarnwheel: mods cleared for netplay (vanilla session)\n");
  std::fflush(stdout);
  return true;
}

// Returns an empty string whenever the content cannot be vouched for: no open catalog, a failed
// resolve, or a resource without a donor or a 64-character hash.
std::string mod_resolve_fingerprint(void) {
  const ModRuntimeState& s = mod_runtime_state();
  if (!s.catalog_open) return {};
  const ModPlan plan = s.manager.resolve(s.game_id, s.exe_sha256, "", false);
  if (!plan.ok) return {};
  for (const ModPlanResource& r : plan.resources)
    if (!r.donor || r.sha256.size() != 64) return {};
  return plan.fingerprint;
}

bool mod_netplay_check_plan_match(std::string* error) {
  const std::string& expected = netstate().session_fingerprint;
  // An empty fingerprint means there is no session value to compare with, so the check passes.
  if (expected.empty()) return true;
  const std::string local = mod_resolve_fingerprint();
  if (!local.empty() && local == expected) return true;
  std::string message = "this machine resolves the session's mods differently from the host";
  // Shows the first 16 characters of both fingerprints. When nothing resolved locally there is no
  // second value, and the part in brackets is left out.
  if (!local.empty()) message += " (host " + expected.substr(0, 16) + ", here " + local.substr(0, 16) + ")";
  set_error(error, message);
  return false;
}

// Picks one of four routes: a title profile goes first, no lobby plan falls to the LAN commit, a
// plan with no entries gives a vanilla session, and a filled plan replaces the selection and is
// launched. On that last route a failure puts back the old selection and fingerprint.
bool mod_netplay_apply_host_plan(const fs::path& disc_path, std::string* error) {
  ModTitleProfile profile;
  if (title_profile(&profile)) return mod_title_netplay_profile_apply(disc_path, error);
  ModRuntimeState& s = mod_runtime_state();
  const NetplayModPlan* plan = lobby_plan();
  // No plan and an empty plan differ: the first keeps this machine's mods through the LAN commit,
  // the second clears them.
  if (!plan || plan->plan_present == 0) return mod_lan_commit(disc_path, error);
  if (!mod_netplay_plan_valid(*plan, error)) return false;
  if (plan->entry_count < 1) {
    mod_set_summary_label("");
    return mod_clear_for_vanilla_netplay(error);
  }
  const std::string fingerprint = field(plan->fingerprint);
  if (fingerprint.empty()) {
    set_error(error, "Netplay mod plan is missing its fingerprint.");
    return false;
  }
  // Taken before rebuild_selection edits the manager; it serves as the rollback copy and, on
  // success, as the backup for after the session.
  auto copy = std::make_unique<ModPackageManager>(s.manager);
  const std::string remembered = netstate().session_fingerprint;
  // Has to be set before mod_launch_prepare, which checks the resolved mods against it.
  mod_set_summary_label(fingerprint);
  bool ok = !s.catalog_open || rebuild_selection(s.manager, *plan, error);
  if (ok) ok = mod_launch_prepare(disc_path, error, false);
  if (ok) {
    // An existing backup is kept. If a second plan arrives in the same session, the manager
    // already holds the first plan's selection, and saving that would lose the player's own.
    if (!s.saved_manager) s.saved_manager = std::move(copy);
    return true;
  }
  restore_selection(s.manager, *copy);
  mod_set_summary_label(remembered);
  return false;
}

// Launches the player's own selection and then publishes its fingerprint, whereas the lobby route
// starts from the host's. With no open catalog it succeeds with an empty fingerprint.
bool mod_lan_commit(const fs::path& disc_path, std::string* error) {
  ModTitleProfile profile;
  if (title_profile(&profile)) return mod_title_netplay_profile_apply(disc_path, error);
  ModRuntimeState& s = mod_runtime_state();
  if (!s.catalog_open) {
    mod_set_summary_label("");
    return true;
  }
  auto snapshot = std::make_unique<ModPackageManager>(s.manager);
  const std::string previous = netstate().session_fingerprint;
  // Emptied first so that the launch is not checked against the fingerprint of an earlier session.
  mod_set_summary_label("");
  if (!mod_launch_prepare(disc_path, error, false)) {
    restore_selection(s.manager, *snapshot);
    mod_set_summary_label(previous);
    return false;
  }
  const std::string fingerprint = mod_resolve_fingerprint();
  // mod_resolve_fingerprint returns an empty text when content is unverified, so the length test
  // turns that into an error and rolls the selection back.
  if (fingerprint.size() == 64) {
    mod_set_summary_label(fingerprint);
    if (!s.saved_manager) s.saved_manager = std::move(snapshot);
    return true;
  }
  set_error(error, "LAN mods did not produce a verified content fingerprint.");
  restore_selection(s.manager, *snapshot);
  mod_set_summary_label(previous);
  return false;
}

void mod_netplay_restore_local_plan(void) {
  // A title profile session stores no backup, so it has to be cleared ahead of the early return
  // below.
  if (g_links.title_profile_engaged && g_links.title_profile_engaged()) mod_clear_for_vanilla_netplay(nullptr);
  ModRuntimeState& s = mod_runtime_state();
  if (!s.saved_manager) return;
  // Clears the session's plan before the old selection comes back; the clear does not touch
  // selections, so the order loses nothing.
  mod_clear_for_vanilla_netplay(nullptr);
  restore_selection(s.manager, *s.saved_manager);
  s.saved_manager.reset();
  mod_set_summary_label("");
  // The restored selection is resolved into pending_plan; active_plan is not rebuilt here.
  s.pending_plan = s.manager.resolve(s.game_id, s.exe_sha256, mod_disc_sha256(), true);
}

// Keeps the mods that affect just this player's view, input or host output in an otherwise vanilla
// session. Without a title profile it returns true even if that fails, and the session goes on
// without them.
bool mod_netplay_own_view_setup(const fs::path& disc_path, std::string* error) {
  ModTitleProfile profile;
  if (title_profile(&profile)) return mod_title_netplay_profile_apply(disc_path, error);
  std::string local;
  mod_clear_for_vanilla_netplay(&local);
  ModRuntimeState& s = mod_runtime_state();
  if (!s.catalog_open) return true;
  mod_stock_disc_fingerprint(disc_path);
  // The first resolve shows which features qualify. The second runs with the others switched off,
  // so their parts do not enter the launched plan.
  const ModPlan first = s.manager.resolve(s.game_id, s.exe_sha256, s.disc_sha256, false);
  if (!first.ok) return true;
  const std::vector<std::string> keys = mod_own_view_feature_keys(first);
  if (keys.empty()) return true;
  ModSelections own = s.manager.package_selections;
  own_view_select(own, s.manager, keys);
  // The reduced selection is in the manager for one resolve, then swapped back, so the player's
  // stored choices stay unchanged.
  std::swap(s.manager.package_selections, own);
  ModPlan second = s.manager.resolve(s.game_id, s.exe_sha256, s.disc_sha256, false);
  std::swap(s.manager.package_selections, own);
  if (mod_launch_build_plan(std::move(second), false, false, &local)) {
    s.own_view = true;
    for (const std::string& key : keys)
      std::printf("tarnwheel: netplay keeps %s for this player's own view only\n", key.c_str());
    std::fflush(stdout);
    if (error) error->clear();
  } else {
    std::fprintf(stderr, "tarnwheel: netplay own-view mods unavailable (%s)\n", local.c_str());
    // Clears again in case the failed build left something behind. This also empties error, so the
    // reason appears on stderr alone.
    mod_clear_for_vanilla_netplay(error);
  }
  return true;
}

// A feature qualifies when all its active parts have a netplay role and it changes no disc data.
// The map holds the verdict so far per "package/feature" key, and a false is not turned back to
// true.
std::vector<std::string> mod_own_view_feature_keys(const ModPlan& plan) {
  std::map<std::string, bool> keep;
  for (const ModActiveFeature& f : plan.active_features) {
    const std::string key = f.package + "/" + f.feature;
    const bool role = f.netplay_local_view || f.netplay_input || f.netplay_host_output;
    auto it = keep.find(key);
    // The first part sets the verdict and later ones can lower it: a part with a role followed by
    // one without gives true && false, so the feature is dropped.
    if (it == keep.end())
      keep.emplace(key, role);
    else
      it->second = it->second && role;
  }
  // Writes and overlays veto a feature whatever its roles. They run after the loop above so that
  // their false is the last word.
  for (const ModPlanWrite& w : plan.writes) keep[w.package + "/" + w.feature] = false;
  for (const ModPlanOverlay& o : plan.overlays) keep[o.package + "/" + o.feature] = false;
  for (const ModPlanDerivedDisc& d : plan.derived_discs) keep[d.package + "/*"] = false;
  std::vector<std::string> out;
  for (const auto& [key, flag] : keep) {
    if (!flag) continue;
    const std::string package = key.substr(0, key.find('/'));
    if (keep.count(package + "/*")) continue;
    out.push_back(key);
  }
  return out;
}

// Needs a valid active plan as well as the flag, since a plan with no active features changes
// nobody's view.
bool mod_own_view_active(void) {
  const ModRuntimeState& s = mod_runtime_state();
  return s.active_plan.ok && s.own_view && !s.active_plan.active_features.empty();
}

bool mod_own_view_any_marked(void) {
  const ModRuntimeState& s = mod_runtime_state();
  if (!s.own_view || !s.active_plan.ok) return false;
  for (const ModActiveFeature& f : s.active_plan.active_features)
    if (f.netplay_input) return true;
  return false;
}

// Splits at the first '=', so later ones stay in the value: "hud=size~a=b" gives "hud" and
// "size~a=b". Without '=' the whole item is the key and the value is empty.
void mod_split_key_value(const std::string& item, std::string* key, std::string* value) {
  const size_t eq = item.find('=');
  *key = item.substr(0, eq);
  *value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
}

// Null or empty text names every feature. Otherwise items are separated by commas:
// "hud=size~2+color~red,map" names "hud" and "map".
bool mod_netplay_options_name_feature(const char* options, const std::string& feature) {
  if (!options || !*options) return true;
  for (const std::string& item : split(options, ',')) {
    std::string key, value;
    mod_split_key_value(item, &key, &value);
    if (key == feature) return true;
  }
  return false;
}

// Applies the settings of the first item that names the feature and has a value; later items for
// it are not read. Settings made before a failure remain in the manager, so the caller has to
// discard or restore it.
bool mod_netplay_apply_options(ModPackageManager& manager, const std::string& package, const std::string& feature,
                               const char* options, std::string* error) {
  if (!options || !*options) return true;
  for (const std::string& item : split(options, ',')) {
    std::string key, value;
    mod_split_key_value(item, &key, &value);
    // An item without a value names the feature but sets no option, so the options keep their
    // current values.
    if (key != feature || value.empty()) continue;
    std::vector<std::string> settings = split(value, '+');
    if (settings.size() > 1 && settings.back().empty()) settings.pop_back();  // a trailing '+' ends the list
    for (const std::string& setting : settings) {
      const size_t tilde = setting.find('~');
      // Needs a non-empty option name before the first '~'. An empty value, as in "size~", is
      // passed on for the manager to judge.
      if (tilde == std::string::npos || tilde == 0) {
        set_error(error, package + "/" + feature + ": malformed option in netplay mod plan");
        return false;
      }
      const std::string option = setting.substr(0, tilde);
      std::string why;
      if (!manager.set_feature_option(package, feature, option, setting.substr(tilde + 1), &why)) {
        set_error(error, !why.empty() ? why : package + "/" + feature + ": unsupported netplay option " + option);
        return false;
      }
    }
    return true;
  }
  return true;
}

// Both machines hash this text, so its layout must not change: a header, package, version and
// feature, one per line, then one id=value line per option.
std::string mod_title_settings_text(const std::string& package, const std::string& version,
                                    const std::string& feature, const ModPackageManager& manager) {
  std::string text = "psx-trusted-settings-v1\n" + package + "\n" + version + "\n" + feature + "\n";
  const ModPackage* p = manager.selected_package(package);
  // The map sorts options by id, which keeps the text independent of the order in which the
  // package declares them.
  std::map<std::string, std::string> values;
  if (p)
    for (const ModOption& o : p->options)
      if (o.feature == feature) values[o.id] = manager.feature_option_value(package, feature, o.id);
  for (const auto& [id, value] : values) text += id + "=" + value + "\n";
  return text;
}

// Works out the title profile's settings on a copy of the manager and returns them as a selection
// in plan plus a digest. The player's own selection is not edited.
bool mod_title_settings_verify(const ModTitleProfile& profile, const NetplayModPlan* offer, ModPlan* plan,
                               std::string* digest, std::string* error) {
  const ModRuntimeState& s = mod_runtime_state();
  if (!s.catalog_open) {
    set_error(error, "Title netplay settings catalog is not initialized");
    return false;
  }
  digest->clear();
  // A profile without a settings package succeeds with an empty digest, which
  // mod_title_netplay_profile_apply takes to mean there are no settings to identify.
  if (profile.settings_package.empty()) return true;
  const std::string& package = profile.settings_package;
  const std::string& feature = profile.settings_feature;
  const ModPackage* p = s.manager.selected_package(package);
  bool has_feature = false;
  if (p)
    for (const ModFeature& f : p->features) has_feature = has_feature || f.id == feature;
  // Also covers a missing package: has_feature can be true only if p is not null, so the uses of p
  // below rely on this return.
  if (!has_feature) {
    set_error(error, "Title netplay settings feature is not installed");
    return false;
  }
  ModPackageManager copy = s.manager;
  std::string why;
  if (!copy.set_feature_enabled(package, feature, true, &why)) {
    set_error(error, why);
    return false;
  }
  // An offer with no entries counts as none, and the local option values are used.
  const bool offered = offer && offer->entry_count != 0;
  std::string offered_features;
  if (offered) {
    // Must come before entries[0] is read, as it checks the count and the string terminators.
    if (!mod_netplay_plan_valid(*offer, error)) return false;
    if (offer->entry_count != 1 || field(offer->entries[0].package) != package ||
        field(offer->entries[0].version) != p->version) {
      set_error(error, "Title netplay profile accepts only its declared settings package");
      return false;
    }
    offered_features = field(offer->entries[0].features);
    std::string key, value;
    mod_split_key_value(offered_features, &key, &value);
    // The split stops at the first '=', so a second item would hide in the value: "fx=a~1,other"
    // has the right key and is refused for its comma.
    if (key != feature || offered_features.find(',') != std::string::npos) {
      set_error(error, "Title netplay profile accepts only its declared settings feature");
      return false;
    }
  }
  for (const ModOption& o : p->options) {
    if (o.feature != feature) continue;
    // With an offer, options start at their declared defaults and not at local values. If the
    // default is 1, the player has 3 and the host names nothing, the result is 1, so a local
    // setting cannot change the digest.
    const std::string value = offered ? o.default_value : s.manager.feature_option_value(package, feature, o.id);
    if (!copy.set_feature_option(package, feature, o.id, value, &why)) {
      set_error(error, why);
      return false;
    }
  }
  // Runs after the defaults are set, otherwise they would overwrite the host's values.
  if (offered && !mod_netplay_apply_options(copy, package, feature, offered_features.c_str(), error)) return false;
  ModSelection selection;
  selection.version = p->version;
  ModFeatureSelection& chosen = selection.features[feature];
  chosen.enabled = true;
  chosen.is_explicit = true;
  // Values are read back from the copy, the same source the digest text uses, so the plan and the
  // digest describe the same settings.
  for (const ModOption& o : p->options)
    if (o.feature == feature) chosen.values[o.id] = copy.feature_option_value(package, feature, o.id);
  plan->selections[package] = selection;
  const std::string text = mod_title_settings_text(package, p->version, feature, copy);
  *digest = mod_sha256_hex(text.data(), text.size());
  return true;
}

// Checks an offer for its digest alone; the plan is built and thrown away. Unlike the longer
// overload it requires exactly one entry, and *digest is written on success alone.
bool mod_title_settings_verify(const NetplayModPlan* offer, std::string* digest, std::string* error) {
  ModTitleProfile profile;
  if (!title_profile(&profile) || profile.settings_package.empty() || !offer || offer->plan_present == 0 ||
      offer->entry_count != 1) {
    set_error(error, "Title netplay settings offer is missing");
    return false;
  }
  ModPlan plan;
  std::string local;
  if (!mod_title_settings_verify(profile, offer, &plan, &local, error)) return false;
  if (digest) *digest = local;
  return true;
}

// Builds a plan by hand from the title profile instead of resolving one. It clears first and
// engages the profile last, so a refusal in between leaves no mods active.
bool mod_title_netplay_profile_apply(const fs::path& disc_path, std::string* error) {
  mod_clear_for_vanilla_netplay(error);
  ModTitleProfile profile;
  if (!title_profile(&profile)) return true;
  ModRuntimeState& s = mod_runtime_state();
  if (!s.catalog_open || !mod_registry_has_runtime(profile.simulation_plugin)) {
    set_error(error, "Title netplay simulation plugin is not registered");
    return false;
  }
  ModPlan plan;
  const NetplayModPlan* offer = lobby_plan();
  // Treating an absent plan as null lets the code below test the pointer alone.
  if (offer && offer->plan_present == 0) offer = nullptr;
  if (offer && !mod_netplay_plan_valid(*offer, error)) return false;
  std::string digest;
  if (!mod_title_settings_verify(profile, offer, &plan, &digest, error)) return false;
  const bool offered = offer && offer->entry_count != 0;
  // The digest was computed here from the host's options and this machine's package, so a match
  // shows that version, option set and values agree with the host's.
  if (!profile.settings_package.empty() && offered && field(offer->fingerprint) != digest) {
    set_error(error, "Title netplay settings fingerprint does not match the host offer");
    return false;
  }
  // A renderer is needed when the display mode is not 0 or when the named option has the chosen
  // value in the plan just built, which reflects the host's options if there was an offer.
  bool renderer = profile.display_mode != 0;
  if (!renderer && !profile.settings_option.empty())
    renderer = s.manager.option_value_in(plan, profile.settings_package, profile.settings_feature,
                                         profile.settings_option) == profile.settings_option_value;
  if (renderer && !profile.renderer_plugin.empty() && !mod_registry_has_runtime(profile.renderer_plugin)) {
    set_error(error, "Title netplay renderer plugin is not registered");
    return false;
  }
  // The settings check returns early for a profile without a settings package and does not look at
  // the offer, so the refusal happens here.
  if (offered && profile.settings_package.empty()) {
    set_error(error, "Title netplay profile does not accept package mod plans");
    return false;
  }
  // Called with an empty digest as well, so a missing link fails the set-up even for a profile
  // without settings.
  if (!g_links.title_profile_set_settings_digest || !g_links.title_profile_set_settings_digest(digest.c_str())) {
    set_error(error, "Title netplay settings identity is invalid");
    return false;
  }
  // No resolve filled these in. The fingerprint is the profile id, replaced below by a computed
  // one when there are settings.
  plan.ok = true;
  plan.fingerprint = profile.profile_id;
  if (!digest.empty()) {
    // Room for 64 characters and the terminator.
    char out[65] = "";
    if (!g_links.title_profile_fingerprint || !g_links.title_profile_fingerprint(digest.c_str(), out)) {
      set_error(error, "Title netplay profile fingerprint cannot be computed");
      return false;
    }
    plan.fingerprint = out;
  }
  // The simulation plugin enters the list first and the renderer, if needed, after it. Both were
  // found in the registry above.
  ModActiveFeature simulation;
  simulation.id = profile.simulation_plugin;
  simulation.package = profile.settings_package;
  simulation.feature = profile.settings_feature;
  plan.active_features.push_back(simulation);
  if (renderer && !profile.renderer_plugin.empty()) {
    ModActiveFeature r;
    r.id = profile.renderer_plugin;
    plan.active_features.push_back(r);
  }
  s.stock_image_path = disc_path;
  s.active_plan = std::move(plan);
  // With no session fingerprint set, mod_netplay_check_plan_match passes; the profile's own
  // fingerprint is in the active plan.
  mod_set_summary_label("");
  if (g_links.title_profile_engage) g_links.title_profile_engage(1);
  std::printf("tarnwheel: title netplay profile %s (%s)\n", profile.profile_id.c_str(),
              profile.simulation_plugin.c_str());
  std::fflush(stdout);
  if (error) error->clear();
  return true;
}
