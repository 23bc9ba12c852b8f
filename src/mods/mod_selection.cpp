// The player's selections: the feature state, option value and resource
// path rules, every selection edit with its checks, constraint evaluation
// under a selection, the effective selection across package requirements
// and the removal of an installed version.
#include <system_error>
#include <utility>

#include "mods/mod_constraint.h"
#include "mods/mod_semver.h"
#include "mods/mod_store.h"

namespace TarnwheelV4 {

namespace fs = std::filesystem;

namespace {

// A null error means the caller does not want the text, so the edits below can report failures
// without testing the pointer.
void set_error(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

// An id whose version map is empty counts as not in the catalog, the same as an id that was never
// there.
bool catalog_has_versions(const ModPackageManager& m, const std::string& id) {
  const auto it = m.catalog.find(id);
  return it != m.catalog.end() && !it->second.empty();
}

}  // namespace

// ---- rules ----------------------------------------------------------------

const ModSelection& mod_selection_or_empty(const ModSelections& selections, const std::string& id) {
  // The shared blank selection is static so that a reference to it stays good after the return.
  // Unlike operator[], the lookup adds no entry, which lets const queries use it. A reference to a
  // found entry lasts only as long as that entry stays in the map.
  static const ModSelection kEmpty;
  const auto it = selections.find(id);
  return it == selections.end() ? kEmpty : it->second;
}

// A package with one legacy feature and one normal feature is not legacy-only, so
// set_package_enabled and set_package_option refuse it.
bool mod_package_legacy_only(const ModPackage& package) {
  return package.features.size() == 1 && package.features[0].legacy;
}

// A legacy feature follows the package-wide switch. For other features a stored entry counts only
// when is_explicit is set. Storing just an option value creates an entry without that mark, and
// the feature then still follows its manifest default.
bool mod_select_feature_on(const ModPackage& package, const ModSelection& selection, const ModFeature& feature) {
  (void)package;
  if (feature.legacy) return selection.enabled;
  const auto it = selection.features.find(feature.id);
  if (it != selection.features.end() && it->second.is_explicit) return it->second.enabled;
  return feature.default_enabled;
}

// A feature id that the manifest does not list counts as off.
bool mod_select_feature_on(const ModPackage& package, const ModSelection& selection, const std::string& feature) {
  const ModFeature* f = mod_manifest_find_feature(package.features, feature);
  return f && mod_select_feature_on(package, selection, *f);
}

// Returns null for an unknown feature, for a legacy one, whose values sit on the package
// selection, and for one with nothing stored. The pointer leads into the selection passed in, so
// it must not outlive that object or the entry.
const ModFeatureSelection* mod_feature_selection(const std::vector<ModFeature>& features,
                                                 const ModSelection& selection, const std::string& feature) {
  const ModFeature* f = mod_manifest_find_feature(features, feature);
  if (!f || f->legacy) return nullptr;
  const auto it = selection.features.find(feature);
  return it == selection.features.end() ? nullptr : &it->second;
}

// The first hit wins: package-wide values for a legacy feature, then the values stored for the
// feature, then the manifest default. With a default of "low" and a stored "high" the result is
// "high"; without the stored entry it is "low". An unknown option gives an empty text. Stored
// values are not checked here, since the setters check them when they are written.
std::string mod_select_option_value(const ModPackage& package, const ModSelection& selection,
                                    const std::string& feature, const std::string& option) {
  const ModFeature* f = mod_manifest_find_feature(package.features, feature);
  if (f && f->legacy) {
    if (const auto it = selection.values.find(option); it != selection.values.end()) return it->second;
  }
  if (const ModFeatureSelection* fs = mod_feature_selection(package.features, selection, feature)) {
    if (const auto it = fs->values.find(option); it != fs->values.end()) return it->second;
  }
  const ModOption* o = mod_manifest_find_option(package.options, feature, option);
  return o ? o->default_value : std::string();
}

// All conditions must match as exact texts, and an empty map holds. Options left at their default
// take part with that default value.
bool mod_select_conditions_hold(const ModPackage& package, const ModSelection& selection, const std::string& feature,
                                const std::map<std::string, std::string>& conditions) {
  for (const auto& [option, value] : conditions) {
    if (mod_select_option_value(package, selection, feature, option) != value) return false;
  }
  return true;
}

const ModResource* mod_manifest_find_resource(const std::vector<ModResource>& resources, const std::string& feature,
                                              const std::string& id) {
  for (const ModResource& r : resources) {
    if (r.feature == feature && r.id == id) return &r;
  }
  return nullptr;
}

static bool wants_directory(const ModResource& r) { return r.format == "folder" || r.format == "directory"; }

// Finds the path to use for one resource, or an empty path when there is none. A path stored in
// the selection is returned as it is, without looking at the disk. Only the manifest's default
// path goes through the checks on type and location below.
fs::path mod_select_resource_path(const ModPackage& package, const ModSelection& selection,
                                  const std::string& feature, const std::string& resource) {
  const ModFeature* f = mod_manifest_find_feature(package.features, feature);
  if (!f || f->legacy) return {};
  if (const ModFeatureSelection* fs = mod_feature_selection(package.features, selection, feature)) {
    if (const auto it = fs->resources.find(resource); it != fs->resources.end() && !it->second.empty()) {
      return it->second;
    }
  }
  const ModResource* r = mod_manifest_find_resource(package.resources, feature, resource);
  // An empty default would join to the package folder itself, and an empty package_dir would leave
  // the default relative to the working directory, so both end here.
  if (!r || r->default_path.empty() || package.package_dir.empty()) return {};
  const fs::path joined = package.package_dir / r->default_path;
  std::error_code ec;
  const fs::file_status st = fs::status(joined, ec);
  if (ec) return {};
  if (wants_directory(*r) ? !fs::is_directory(st) : !fs::is_regular_file(st)) return {};
  // Both sides are made canonical before they are compared, so ".." parts and symbolic links are
  // resolved first. A link inside the package that leads elsewhere is judged by its target.
  const fs::path canon = fs::canonical(joined, ec);
  if (ec) return {};
  const fs::path base = fs::canonical(package.package_dir, ec);
  if (ec) return {};
  const fs::path rel = canon.lexically_relative(base);
  // With base /mods/a and canon /mods/b/x the relative path is ../b/x, which begins with ".." and
  // is refused. An empty result means that no relative path exists, for example across different
  // drives.
  if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") return {};
  return joined;
}

// ---- constraints ----------------------------------------------------------

std::string mod_option_value_override(const ModPackage& package, const ModSelection& selection,
                                      const std::string& feature, const std::string& option,
                                      const std::string* pending_feature, const std::string* pending_option,
                                      const std::string* pending_value) {
  // The pending value replaces the stored one only when all three pointers are set and both ids
  // match. This shows what a constraint would read after an edit without changing the selection.
  if (pending_feature && pending_option && pending_value && feature == *pending_feature && option == *pending_option) {
    return *pending_value;
  }
  return mod_select_option_value(package, selection, feature, option);
}

// Tests one constraint against the selection. A constraint binds only while the feature that owns
// it is on, so one owned by a switched-off or unknown feature passes. On failure message gets the
// reason, and it may be null.
bool runtime_constraint_satisfied(const ModPackage& package, const ModSelection& selection,
                                  const ModConstraint& constraint, std::string* message) {
  const ModFeature* own = mod_manifest_find_feature(package.features, constraint.feature);
  if (!own || !mod_select_feature_on(package, selection, *own)) return true;
  switch (constraint.kind) {
    case ModConstraintKind::ordered_integer: {
      const auto lookup = [&](const std::string& option) {
        // The three null pointers mean that no edit is pending, so the check reads the values of
        // the selection as it stands.
        return mod_option_value_override(package, selection, constraint.feature, option, nullptr, nullptr, nullptr);
      };
      return mod_constraint_check_ordered(package, constraint, lookup, message);
    }
    case ModConstraintKind::requires_feature: {
      const ModFeature* req = mod_manifest_find_feature(package.features, constraint.requires_feature);
      // Messages show the feature's name, or its id when the feature is unknown or has no name.
      const std::string shown = req && !req->name.empty() ? req->name : constraint.requires_feature;
      if (req && mod_select_feature_on(package, selection, *req)) {
        // Without a requires_option it is enough that the required feature is on, whether by an
        // explicit choice or by default. With one, its current value must also equal
        // requires_value.
        if (constraint.requires_option.empty()) return true;
        if (mod_select_option_value(package, selection, constraint.requires_feature, constraint.requires_option) ==
            constraint.requires_value) {
          return true;
        }
        const ModOption* o = mod_manifest_find_option(package.options, constraint.requires_feature,
                                                      constraint.requires_option);
        const std::string label = o && !o->label.empty() ? o->label : constraint.requires_option;
        set_error(message, "requires " + shown + " " + label + " = " + constraint.requires_value);
        return false;
      }
      set_error(message, "requires " + shown + " to be enabled");
      return false;
    }
  }
  // Reached only for a kind that has no case above. Such a constraint counts as failed, so an edit
  // that leaves its feature on is refused.
  set_error(message, "unsupported constraint kind");
  return false;
}

// Switches on everything that the feature requires inside its own package, following requirements
// of requirements. The feature itself is left to the caller. On failure the candidate may already
// be partly changed, so callers pass a copy and drop it when this returns false.
bool mod_select_enable_requirements(const ModPackage& package, ModSelection& candidate, const std::string& feature,
                                    std::set<std::string>& in_progress, std::string* error) {
  // Finding the feature already in the set means that the recursion has come back to it. If A
  // requires B and B requires A, starting at A switches on B, then A, and the second visit to A
  // returns here instead of recursing without end.
  if (!in_progress.insert(feature).second) return true;
  bool ok = true;
  for (const ModConstraint& c : package.constraints) {
    if (c.kind != ModConstraintKind::requires_feature || c.feature != feature) continue;
    const ModFeature* req = mod_manifest_find_feature(package.features, c.requires_feature);
    if (!req || req->legacy) {
      set_error(error, feature + ": has an invalid feature requirement");
      ok = false;
      break;
    }
    // This overrides an explicit "off" and, below, any other value chosen for the required option.
    ModFeatureSelection& fs = candidate.features[req->id];
    fs.enabled = true;
    fs.is_explicit = true;
    if (!c.requires_option.empty()) fs.values[c.requires_option] = c.requires_value;
    if (!mod_select_enable_requirements(package, candidate, req->id, in_progress, error)) {
      ok = false;
      break;
    }
  }
  // The set holds just the features on the current path, so one that is reached by two separate
  // branches is walked in both.
  in_progress.erase(feature);
  return ok;
}

// Switches off each feature whose feature requirement no longer holds, and repeats until a pass
// changes nothing. If C requires B and B requires A, switching off A takes B down and then C, even
// when C's constraint comes first in the list. It ends because nothing here switches a feature
// back on.
void mod_select_disable_unsatisfied(const ModPackage& package, ModSelection& candidate) {
  for (bool changed = true; changed;) {
    changed = false;
    for (const ModConstraint& c : package.constraints) {
      // Ordered-integer constraints are left alone: a broken one has to reject the edit in
      // mod_select_check_constraints, not switch features off silently.
      if (c.kind != ModConstraintKind::requires_feature) continue;
      const ModFeature* f = mod_manifest_find_feature(package.features, c.feature);
      if (!f || f->legacy || !mod_select_feature_on(package, candidate, *f)) continue;
      if (runtime_constraint_satisfied(package, candidate, c, nullptr)) continue;
      ModFeatureSelection& fs = candidate.features[f->id];
      fs.enabled = false;
      fs.is_explicit = true;
      changed = true;
    }
  }
}

// Stops at the first constraint that fails, in manifest order, and reports its owning feature,
// which need not be the one being edited. Both output pointers may be null.
bool mod_select_check_constraints(const ModPackage& package, const ModSelection& candidate, std::string* feature,
                                  std::string* message) {
  for (const ModConstraint& c : package.constraints) {
    std::string why;
    if (runtime_constraint_satisfied(package, candidate, c, &why)) continue;
    if (feature) *feature = c.feature;
    if (message) *message = why;
    return false;
  }
  return true;
}

// ---- queries --------------------------------------------------------------

const ModPackage* ModPackageManager::selected_package(const std::string& id) const {
  return catalog_lookup(id, mod_selection_or_empty(package_selections, id));
}

const ModFeature* ModPackageManager::find_feature(const std::string& id, const std::string& feature) const {
  const ModPackage* p = selected_package(id);
  return p ? mod_manifest_find_feature(p->features, feature) : nullptr;
}

// Reads the stored selections only. A feature that is on just because another package requires it
// gives false here; feature_implicitly_enabled answers that case.
bool ModPackageManager::feature_enabled(const std::string& id, const std::string& feature) const {
  const ModPackage* p = selected_package(id);
  return p && mod_select_feature_on(*p, mod_selection_or_empty(package_selections, id), feature);
}

std::string ModPackageManager::feature_option_value(const std::string& id, const std::string& feature,
                                                    const std::string& option) const {
  const ModPackage* p = selected_package(id);
  return p ? mod_select_option_value(*p, mod_selection_or_empty(package_selections, id), feature, option) : std::string();
}

// A resource with a shared_source is looked up by that name across packages, and any other
// resource through its own package's selection.
fs::path ModPackageManager::resource_path(const std::string& id, const std::string& feature,
                                          const std::string& resource) const {
  const ModPackage* p = selected_package(id);
  if (!p) return {};
  const ModResource* r = mod_manifest_find_resource(p->resources, feature, resource);
  if (r && !r->shared_source.empty()) {
    // A binding set by the player comes before every package's own path and is returned without a
    // check on disk.
    if (const auto it = source_bindings.find(r->shared_source); it != source_bindings.end()) return it->second;
    for (const auto& [other_id, versions] : catalog) {
      const auto sel = package_selections.find(other_id);
      // Only packages with a stored selection entry can supply the shared path. The first
      // non-empty path in catalog order wins, and whether the supplying feature is on plays no
      // part.
      if (sel == package_selections.end()) continue;
      const ModPackage* other = catalog_lookup(other_id, sel->second);
      if (!other) continue;
      for (const ModResource& o : other->resources) {
        if (o.shared_source != r->shared_source) continue;
        fs::path found = mod_select_resource_path(*other, sel->second, o.feature, o.id);
        if (!found.empty()) return found;
      }
    }
    return {};
  }
  return mod_select_resource_path(*p, mod_selection_or_empty(package_selections, id), feature, resource);
}

// Lists the packages that still have stored choices but no installed version.
std::vector<std::string> ModPackageManager::orphan_selections() const {
  std::vector<std::string> out;
  for (const auto& [id, selection] : package_selections) {
    if (!catalog_has_versions(*this, id)) out.push_back(id);
  }
  return out;
}

// ---- edits ----------------------------------------------------------------

bool ModPackageManager::set_package_enabled(const std::string& id, bool on, std::string* error) {
  // The two messages tell an id missing from the catalog apart from an installed package whose
  // selected version cannot be found.
  if (!catalog.contains(id)) return set_error(error, "package is not installed"), false;
  const ModPackage* p = selected_package(id);
  if (!p) return set_error(error, "package/version is not installed"), false;
  if (!mod_package_legacy_only(*p)) return set_error(error, "feature-style packages must be enabled per feature"), false;
  // operator[] creates the entry when the player had no choices for this package yet, so it must
  // come after the checks.
  package_selections[id].enabled = on;
  return true;
}

bool ModPackageManager::select_version(const std::string& id, const std::string& version, std::string* error) {
  const auto it = catalog.find(id);
  if (it == catalog.end() || !it->second.contains(version)) {
    return set_error(error, "package version is not installed"), false;
  }
  // Only the version changes. Stored features, values and resources stay and are from now on read
  // against the manifest of the new version.
  package_selections[id].version = version;
  return true;
}

bool ModPackageManager::set_package_option(const std::string& id, const std::string& option,
                                           const std::string& value, std::string* error) {
  const ModPackage* p = selected_package(id);
  if (!p) return set_error(error, "package/version is not installed"), false;
  if (!mod_package_legacy_only(*p)) return set_error(error, "feature-style package options must name a feature"), false;
  // Options of a legacy-only package are listed under the fixed feature id "legacy", while their
  // values are stored on the package selection itself.
  const ModOption* o = mod_manifest_find_option(p->options, "legacy", option);
  if (!o) return set_error(error, "unknown package option"), false;
  if (!mod_option_value_valid(*o, value)) return set_error(error, "invalid option value"), false;
  package_selections[id].values[option] = value;
  return true;
}

namespace {

// The candidate passes every constraint, or error names the one that fails.
bool constraints_hold(const std::string& id, const std::string& edited, const ModPackage& p,
                      const ModSelection& candidate, std::string* error) {
  std::string feature;
  std::string message;
  if (mod_select_check_constraints(p, candidate, &feature, &message)) return true;
  // The text reads like "pack/shadows: requires Lighting to be enabled". The edited feature stands
  // in when the failing constraint names none.
  set_error(error, id + "/" + (feature.empty() ? edited : feature) + ": " + message);
  return false;
}

}  // namespace

// Works on a copy and replaces the stored selection only after every constraint holds, so a
// refused edit leaves the earlier choices as they were.
bool ModPackageManager::set_feature_enabled(const std::string& id, const std::string& feature, bool on,
                                            std::string* error) {
  const ModPackage* p = selected_package(id);
  const ModFeature* f = p ? mod_manifest_find_feature(p->features, feature) : nullptr;
  if (!f || f->legacy) return set_error(error, "unknown package feature"), false;
  ModSelection candidate = package_selections[id];
  if (on) {
    // Requirements are switched on before the check, so one call can enable a whole chain. If that
    // forces an option value which another enabled feature cannot accept, the check below refuses
    // the edit; the other feature is not switched off.
    std::set<std::string> in_progress;
    if (!mod_select_enable_requirements(*p, candidate, feature, in_progress, error)) return false;
  }
  ModFeatureSelection& fs = candidate.features[feature];
  fs.enabled = on;
  fs.is_explicit = true;
  // Dependent features have to go off before the check. Otherwise their unmet requirements would
  // make it refuse to switch this feature off.
  if (!on) mod_select_disable_unsatisfied(*p, candidate);
  if (!constraints_hold(id, feature, *p, candidate, error)) return false;
  package_selections[id] = std::move(candidate);
  return true;
}

bool ModPackageManager::set_feature_option(const std::string& id, const std::string& feature,
                                           const std::string& option, const std::string& value, std::string* error) {
  const ModPackage* p = selected_package(id);
  const ModFeature* f = p ? mod_manifest_find_feature(p->features, feature) : nullptr;
  const ModOption* o = p ? mod_manifest_find_option(p->options, feature, option) : nullptr;
  if (!f || !o || f->legacy) return set_error(error, "unknown feature option"), false;
  if (!mod_option_value_valid(*o, value)) return set_error(error, "invalid feature option value"), false;
  ModSelection candidate = package_selections[id];
  // Adds only the value. An entry created here is not explicit, so setting an option does not
  // decide whether the feature is on.
  candidate.features[feature].values[option] = value;
  // If B requires this option to be "high" and it is set to "low", B is switched off and the edit
  // goes through. A broken ordered-integer constraint still rejects it below.
  mod_select_disable_unsatisfied(*p, candidate);
  if (!constraints_hold(id, feature, *p, candidate, error)) return false;
  package_selections[id] = std::move(candidate);
  return true;
}

bool ModPackageManager::set_feature_resource(const std::string& id, const std::string& feature,
                                             const std::string& resource, const fs::path& path, std::string* error) {
  const ModPackage* p = selected_package(id);
  const ModFeature* f = p ? mod_manifest_find_feature(p->features, feature) : nullptr;
  const ModResource* r = p ? mod_manifest_find_resource(p->resources, feature, resource) : nullptr;
  if (!f || !r || f->legacy) return set_error(error, "unknown feature resource"), false;
  if (path.empty()) return set_error(error, "resource path is empty"), false;
  std::error_code ec;
  // ec needs no test of its own, since a failed lookup yields a status that is neither a directory
  // nor a regular file and so fails the checks below.
  const fs::file_status st = fs::status(path, ec);
  if (wants_directory(*r)) {
    if (!fs::is_directory(st)) return set_error(error, "selected resource path is not a directory"), false;
  } else if (!fs::is_regular_file(st)) {
    return set_error(error, "selected resource path is not a file"), false;
  }
  // A shared resource is bound under its source name instead of in this package's selection, so
  // resource_path finds the new path for every resource with the same shared_source.
  if (r->shared_source.empty()) {
    package_selections[id].features[feature].resources[resource] = path.string();
  } else {
    source_bindings[r->shared_source] = path;
  }
  return true;
}

// ---- effective selection and removal --------------------------------------

ModSelections ModPackageManager::effective_selection(std::vector<ModImplicitEnable>* implicit,
                                                     std::vector<ModRequirementIssue>* issues,
                                                     std::vector<std::string>* messages) const {
  // All implicit enabling happens in this copy, and the stored selections stay as the player left
  // them. Passes repeat because a feature switched on late in one pass can have requirements of
  // its own in a package already walked.
  ModSelections result = package_selections;
  std::set<std::vector<std::string>> handled;
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& entry : catalog) {
      const std::string& id = entry.first;  // a plain name: lambdas below capture it
      const ModPackage* p = catalog_lookup(id, mod_selection_or_empty(result, id));
      if (!p) continue;
      for (const ModRequirement& req : p->requirements) {
        // The selection is looked up again for every requirement: an
        // implicit enable earlier in this walk may have changed it.
        const ModSelection& mine = mod_selection_or_empty(result, id);
        const ModFeature* f = mod_manifest_find_feature(p->features, req.feature);
        if (!f || !mod_select_feature_on(*p, mine, *f)) continue;
        if (!mod_select_conditions_hold(*p, mine, req.feature, req.conditions)) continue;
        // Marked only once the feature is on and its conditions hold, so a requirement that is
        // inactive now can still be taken up in a later pass. Each key is handled once, which
        // keeps reports from repeating and ends the loop, since a further pass needs a newly
        // handled key.
        if (!handled.insert({id, req.feature, req.package, req.requires_feature}).second) continue;
        auto report = [&](const std::string& reason) {
          ModRequirementIssue issue{id + "/" + req.feature + " requires " + req.package + "/" + req.requires_feature +
                                        ", but " + reason,
                                    "requirement:" + req.package + "/" + req.requires_feature,
                                    id,
                                    req.feature,
                                    req.package,
                                    req.requires_feature};
          // The text must be copied out before the issue is moved on the next line.
          if (messages) messages->push_back(issue.message);
          if (issues) issues->push_back(std::move(issue));
        };
        if (!catalog_has_versions(*this, req.package)) {
          report("package " + req.package + " is not in this build's mod catalog");
          continue;
        }
        const ModSelection& theirs = mod_selection_or_empty(result, req.package);
        // The version is taken from the selection, and no other installed version is tried when it
        // does not satisfy the requirement.
        const ModPackage* q = catalog_lookup(req.package, theirs);
        if (!q) {
          report("the selected version of " + req.package + " is not installed");
          continue;
        }
        if (!mod_semver_satisfies(q->version, req.version)) {
          report(req.package + " " + q->version + " does not satisfy " + req.version);
          continue;
        }
        const ModFeature* g = mod_manifest_find_feature(q->features, req.requires_feature);
        if (!g || g->legacy) {
          report(req.package + " " + q->version + " has no feature " + req.requires_feature);
          continue;
        }
        if (mod_select_feature_on(*q, theirs, *g)) continue;
        // The change is made on a copy, so when the feature's own requirements fail the package
        // keeps its state in the result and only the report remains.
        ModSelection candidate = theirs;
        ModFeatureSelection& fs = candidate.features[g->id];
        fs.enabled = true;
        fs.is_explicit = true;
        std::set<std::string> in_progress;
        std::string why;
        if (!mod_select_enable_requirements(*q, candidate, g->id, in_progress, &why)) {
          report(why);
          continue;
        }
        result[req.package] = std::move(candidate);
        changed = true;
        // Records who asked for the feature; remove_version uses this to name the package that
        // holds a version in place.
        if (implicit) implicit->push_back({req.package, req.requires_feature, id, req.feature});
      }
    }
  }
  return result;
}

bool ModPackageManager::feature_implicitly_enabled(const std::string& id, const std::string& feature) const {
  // A feature that is on through the player's choice or its default is not implicit, and this test
  // also spares the full walk.
  if (feature_enabled(id, feature)) return false;
  std::vector<ModImplicitEnable> implicit;
  effective_selection(&implicit);
  for (const ModImplicitEnable& e : implicit) {
    if (e.package == id && e.feature == feature) return true;
  }
  return false;
}

namespace {

bool any_feature_on(const ModPackage& p, const ModSelection& s) {
  for (const ModFeature& f : p.features) {
    if (mod_select_feature_on(p, s, f)) return true;
  }
  return false;
}

}  // namespace

// Refuses while the version is in use, then takes it off the disk and out of the catalog. The
// stored selection is not touched, so after the last version is gone orphan_selections lists the
// id.
bool ModPackageManager::remove_version(const std::string& id, const std::string& version, std::string* error) {
  std::vector<ModImplicitEnable> implicit;
  // Use is judged by the effective selection, because a feature that is on only for another
  // package's sake also makes this version active.
  const ModSelections effective = effective_selection(&implicit);
  const ModSelection& own = mod_selection_or_empty(effective, id);
  if (const ModPackage* p = catalog_lookup(id, own); p && p->version == version && any_feature_on(*p, own)) {
    // The version is refused either way; this loop only finds a more exact reason when another
    // package's requirement switched on one of its features.
    for (const ModImplicitEnable& e : implicit) {
      if (e.package == id) {
        return set_error(error, "cannot remove a version required by " + e.required_by_package + "/" +
                                    e.required_by_feature),
               false;
      }
    }
    return set_error(error, "cannot remove an active package version"), false;
  }
  for (const auto& [other_id, versions] : catalog) {
    if (other_id == id) continue;
    const ModSelection& s = mod_selection_or_empty(effective, other_id);
    const ModPackage* other = catalog_lookup(other_id, s);
    // Packages with no feature on do not hold their dependencies in place.
    if (!other || !any_feature_on(*other, s)) continue;
    for (const ModDependency& d : other->dependencies) {
      // Any version inside the range is kept, even when another installed version would also
      // satisfy it. With a dependency on ">=1.0.0", neither 1.1.0 nor 1.2.0 can be removed.
      if (d.id == id && mod_semver_satisfies(version, d.version)) {
        return set_error(error, "cannot remove a version required by " + other_id), false;
      }
    }
  }
  const auto it = catalog.find(id);
  if (it == catalog.end() || !it->second.contains(version)) {
    return set_error(error, "package version is not installed"), false;
  }
  const auto v = it->second.find(version);
  if (v->second.origin == 0) return set_error(error, "cannot remove a bundled package; it ships with the game"), false;
  // The folder leaves the catalog's tree in one rename first, so a failure
  // part-way through the deletion never leaves a half-deleted version that
  // the next scan would find.
  std::error_code ec;
  const fs::path trash_root = root / ".staging";
  fs::create_directories(trash_root, ec);
  const fs::path trash = trash_root / ("remove-" + id + "-" + version);
  if (!ec) {
    // A folder left over from an earlier removal of the same version would block the rename, so it
    // is cleared first.
    fs::remove_all(trash, ec);
    fs::rename(v->second.package_dir, trash, ec);
  }
  if (ec) return set_error(error, "cannot remove package version: " + ec.message()), false;
  // The catalog changes only after the rename has worked, so a failed removal keeps the version
  // listed.
  it->second.erase(v);
  if (it->second.empty()) catalog.erase(it);
  // The result is ignored because the version is already gone from the catalog. Whatever stays
  // behind is cleared when the same id and version are removed again.
  fs::remove_all(trash, ec);
  return true;
}

}  // namespace TarnwheelV4
