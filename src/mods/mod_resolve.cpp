// Plan resolution: the effective selection turned into one plan for a game
// image. Steps: effective selection, the active set (first feature on,
// targets), checks of the active set (dependencies, conflicts, constraints,
// stored option values, built-in resolvers), dependency order, building
// (derived discs, patches or a built-in resolver, overlays, plugins,
// resources), one derived-disc provider, the conflict checks and the
// fingerprint. Any message fails the whole plan.
#include <algorithm>
#include <functional>
#include <set>

#include "mods/mod_donor.h"
#include "mods/mod_plan.h"
#include "mods/mod_registry.h"
#include "mods/mod_semver.h"

namespace TarnwheelV4 {
namespace {

// Collects the packages that have a feature on and match the game into a map by id, checks that
// map as a whole, puts it in dependency order and lets each package add its entries to one plan.
// The helpers share that plan and report by appending to its errors and carrying on, so one run
// can gather several messages. resolve looks at the errors twice: before building, which reads
// files and runs resolvers, and again after the conflict checks, before the plan is marked ok.
constexpr std::string_view kBuiltin = "builtin:";

// All three fields must match within one target; a game id from one entry and a hash from another
// do not combine. An empty hash accepts any image, and a package without targets matches nothing.
bool targets_game(const ModPackage& p, const std::string& game_id, const std::string& exe, const std::string& disc) {
  for (const ModTarget& t : p.targets) {
    if ((t.game_id == "*" || t.game_id == game_id) && (t.exe_sha256.empty() || t.exe_sha256 == exe) &&
        (t.disc_sha256.empty() || t.disc_sha256 == disc))
      return true;
  }
  return false;
}

using ActiveSet = std::map<std::string, const ModPackage*>;

void visit_dependency(const std::string& id, const ActiveSet& active, std::map<std::string, int>& state,
                      ModPlan& plan) {
  int& s = state[id];
  if (s == 2) return;
  // Meeting a 1 means the path led back to itself: A to B to A reports A. Returning here ends the
  // recursion.
  if (s == 1) {
    plan.errors.push_back("dependency cycle includes " + id);
    return;
  }
  s = 1;
  const ModPackage* p = active.at(id);
  std::vector<std::string> deps;
  // Inactive dependencies are left out because active.at would throw for them; check_active has
  // already reported them.
  for (const ModDependency& d : p->dependencies)
    if (active.count(d.id)) deps.push_back(d.id);
  // Sorting makes the order depend on the ids and not on how the manifest lists them.
  std::sort(deps.begin(), deps.end());
  for (const std::string& d : deps) visit_dependency(d, active, state, plan);
  state[id] = 2;
  plan.packages.push_back(p);
}

// Needs the complete active set. A conflict declared by one side is enough, since resolve calls
// this for each active package; if both sides declare it, two messages appear.
void check_active(const std::string& id, const ModPackage& p, const ModSelection& sel, const ActiveSet& active,
                  ModPlan& plan) {
  for (const ModDependency& d : p.dependencies) {
    const auto a = active.find(d.id);
    if (a == active.end()) {
      plan.errors.push_back(id + " requires enabled package " + d.id);
    } else if (!mod_semver_satisfies(a->second->version, d.version)) {
      plan.errors.push_back(id + " requires " + d.id + " " + d.version);
    }
  }
  for (const std::string& c : p.conflicts)
    if (active.count(c)) plan.errors.push_back(id + " conflicts with " + c);
  std::string feature, message;
  if (!mod_select_check_constraints(p, sel, &feature, &message))
    plan.errors.push_back(id + "/" + feature + ": " + message);
  for (const ModOption& o : p.options) {
    const ModFeature* f = mod_manifest_find_feature(p.features, o.feature);
    if (!f || !mod_select_feature_on(p, sel, *f)) continue;
    // A legacy feature keeps its values in the selection itself, other features in their own
    // entry. Options of features that are off, and options with no stored value, pass unchecked.
    const std::map<std::string, std::string>* values = nullptr;
    if (f->legacy) {
      values = &sel.values;
    } else if (const auto fs = sel.features.find(f->id); fs != sel.features.end()) {
      values = &fs->second.values;
    }
    if (!values) continue;
    const auto v = values->find(o.id);
    if (v != values->end() && !mod_option_value_valid(o, v->second))
      plan.errors.push_back(id + "/" + f->id + ": invalid value for " + o.id);
  }
  if (std::string_view(p.resolver).substr(0, kBuiltin.size()) == kBuiltin) {
    const std::string name = p.resolver.substr(kBuiltin.size());
    if (!mod_registry_find_resolver(name)) plan.errors.push_back(id + ": built-in resolver is unavailable: " + name);
  }
}

bool overlay_selected(const ModPackage& p, const ModSelection& sel, const ModOverlay& o, const ActiveSet& active,
                      const ModSelections& selections) {
  if (!mod_select_feature_on(p, sel, o.feature) || !mod_select_conditions_hold(p, sel, o.feature, o.conditions))
    return false;
  if (!o.has_when_feature) return true;
  // A package outside the active set counts as off, so an overlay that asks for the other feature
  // to be disabled is also selected when that package is absent.
  bool on = false;
  const auto a = active.find(o.when_feature_package);
  if (a != active.end()) {
    on = mod_select_feature_on(*a->second, mod_selection_or_empty(selections, o.when_feature_package),
                               o.when_feature_feature);
  }
  return on == o.when_feature_enabled;
}

// Returns pointers into entries, so the package must outlive the result. The stable sort keeps
// manifest order for ties: orders 5, 0, 5 give the second, first, third entry.
template <typename T>
std::vector<const T*> ordered(const std::vector<T>& entries, const std::function<bool(const T&)>& keep) {
  std::vector<const T*> out;
  for (const T& e : entries)
    if (keep(e)) out.push_back(&e);
  std::stable_sort(out.begin(), out.end(), [](const T* a, const T* b) { return a->order < b->order; });
  return out;
}

void build_package(const ModPackage& p, const ModSelection& sel, const ActiveSet& active,
                   const ModSelections& selections, bool skip_prepared_resources, ModPlan& plan) {
  if (p.resolver == "declarative") {
    // Derived discs are taken only when the package's first feature is the legacy one and the
    // selection is enabled; their conditions are tested under the feature id "legacy".
    if (!p.features.empty() && p.features.front().legacy && sel.enabled) {
      for (const ModDerivedDisc& d : p.derived_discs) {
        if (!mod_select_conditions_hold(p, sel, "legacy", d.conditions)) continue;
        plan.derived_discs.push_back(
            ModPlanDerivedDisc{d.kind, d.patch, d.patch_sha256, d.output_size, d.output_sha256, p.id});
      }
    }
    mod_translate_patches(p, sel, plan.writes, plan.errors);
  } else if (std::string_view(p.resolver).substr(0, kBuiltin.size()) == kBuiltin) {
    const ModBuiltinResolver resolver = mod_registry_find_resolver(p.resolver.substr(kBuiltin.size()));
    if (resolver) {
      const ModResolveContext context{active, selections};
      // The general message is added only while the plan has no errors at all, so it never follows
      // a more specific one.
      if (!resolver(p, sel, context, plan.writes, plan.errors) && plan.errors.empty())
        plan.errors.push_back(p.id + ": built-in resolver failed");
    }
  }

  const auto overlays = ordered<ModOverlay>(
      p.overlays, [&](const ModOverlay& o) { return overlay_selected(p, sel, o, active, selections); });
  for (const ModOverlay* o : overlays) {
    std::vector<uint8_t> payload;
    std::string message;
    if (!mod_manifest_read_file(o->file, payload, &message)) {
      plan.errors.push_back(p.id + "/" + o->feature + ": " + message);
      continue;
    }
    // The file is read again at each resolve and must still have the size and hash of the
    // manifest. The continue lets the remaining overlays be checked too.
    if (payload.size() != o->payload_size || mod_sha256_hex(payload) != o->sha256) {
      plan.errors.push_back(p.id + "/" + o->feature + ": overlay payload changed after installation");
      continue;
    }
    plan.overlays.push_back(
        ModPlanOverlay{o->target, o->offset, std::move(payload), o->sha256, o->expected_sha256, p.id, o->feature});
  }

  const auto plugins = ordered<ModPlugin>(p.plugins, [&](const ModPlugin& g) {
    return mod_select_feature_on(p, sel, g.feature) && mod_select_conditions_hold(p, sel, g.feature, g.conditions);
  });
  for (const ModPlugin* g : plugins) {
    // A plugin enters the plan only if the registry has a runtime for its id; otherwise the
    // selected feature could not run, and the plan fails.
    if (mod_registry_has_runtime(g->id)) {
      plan.active_features.push_back(ModActiveFeature{g->id, p.id, g->feature, g->netplay_local_view,
                                                      g->netplay_input, g->netplay_host_output});
    } else {
      plan.errors.push_back(p.id + "/" + g->feature + ": trusted plugin is unavailable: " + g->id);
    }
  }

  // Leaves out all resources of a package that names a preparer, so required ones do not fail
  // before preparation has run. Resources must stay the last step for this return to be correct.
  if (skip_prepared_resources && !p.prepare.empty()) return;
  for (const ModResource& r : p.resources) {
    if (r.input_only || !mod_select_feature_on(p, sel, r.feature)) continue;
    const std::filesystem::path path = mod_select_resource_path(p, sel, r.feature, r.id);
    const std::string prefix = p.id + "/" + r.feature + ": ";
    if (path.empty()) {
      if (r.required) plan.errors.push_back(prefix + "required resource not selected: " + r.id);
      continue;
    }
    ModPlanResource out{p.id, r.feature, r.id, path, r.format, r.sha256, nullptr};
    // Only a resource with a declared hash goes through the donor check; without one the entry
    // keeps a null donor.
    if (!r.sha256.empty()) {
      std::string message;
      if (!mod_verify_donor_media(path, r.format, r.size, r.sha256, out.donor, &message)) {
        plan.errors.push_back(prefix + r.id + ": " + message);
        continue;
      }
    }
    plan.resources.push_back(std::move(out));
  }
}

}  // namespace

// True when a package with a feature on has a target with a disc hash. The game id is not
// compared, so a package for another game counts as well.
bool ModPackageManager::resolve_reads_disc() const {
  const ModSelections selections = effective_selection();
  for (const auto& [id, versions] : catalog) {
    const ModSelection& sel = mod_selection_or_empty(selections, id);
    const ModPackage* p = catalog_lookup(id, sel);
    if (!p || !std::any_of(p->features.begin(), p->features.end(),
                           [&](const ModFeature& f) { return mod_select_feature_on(*p, sel, f); }))
      continue;
    for (const ModTarget& t : p->targets)
      if (!t.disc_sha256.empty()) return true;
  }
  return false;
}

ModPlan ModPackageManager::resolve(const std::string& game_id, const std::string& exe_sha256,
                                   const std::string& disc_sha256, bool skip_prepared_resources) const {
  ModPlan plan;
  const ModSelections selections = effective_selection(&plan.implicit_enables, &plan.issues, &plan.errors);

  ActiveSet active;
  for (const auto& [id, versions] : catalog) {
    const ModSelection& sel = mod_selection_or_empty(selections, id);
    const ModPackage* p = catalog_lookup(id, sel);
    // A catalog package that was never selected is skipped silently; only an id present in the
    // selections is reported as not installed.
    if (!p) {
      if (selections.count(id)) plan.errors.push_back("selected package/version is not installed: " + id);
      continue;
    }
    const bool any_on = std::any_of(p->features.begin(), p->features.end(),
                                    [&](const ModFeature& f) { return mod_select_feature_on(*p, sel, f); });
    // This comes before the target test, so a package for another game is an error only when one
    // of its features is on.
    if (!any_on) continue;
    if (!targets_game(*p, game_id, exe_sha256, disc_sha256)) {
      plan.errors.push_back("package does not target this game/image: " + id);
      continue;
    }
    active.emplace(id, p);
  }

  for (const auto& [id, p] : active) check_active(id, *p, mod_selection_or_empty(selections, id), active, plan);

  // The state is shared by all starting points, so a package already placed as a dependency is not
  // appended twice.
  std::map<std::string, int> state;
  for (const auto& [id, p] : active) visit_dependency(id, active, state, plan);

  // Building relies on a valid set and a complete order, so it is not started after an error. The
  // walk has already filled packages, hence the clear.
  if (!plan.errors.empty()) {
    plan.packages.clear();
    return plan;
  }

  for (const ModPackage* p : plan.packages)
    build_package(*p, mod_selection_or_empty(selections, p->id), active, selections, skip_prepared_resources, plan);

  // Counts discs, not packages: two discs from one package fail as well, and its id is then listed
  // twice.
  if (plan.derived_discs.size() > 1) {
    std::string ids;
    for (const ModPlanDerivedDisc& d : plan.derived_discs) ids += (ids.empty() ? "" : ", ") + d.package;
    plan.errors.push_back("more than one derived-disc provider is active: " + ids);
  }

  mod_plan_check_conflicts(plan);

  // Selections, fingerprint and ok are set only here, so a failed plan carries none of them.
  if (plan.errors.empty()) {
    const std::string text = mod_plan_fingerprint_text(plan, selections, disc_sha256);
    plan.fingerprint = mod_sha256_hex(text.data(), text.size());
    plan.selections = selections;
    plan.ok = true;
  } else {
    // Drops the built entries but keeps errors, issues and implicit_enables for the caller to
    // show.
    plan.packages.clear();
    plan.writes.clear();
    plan.overlays.clear();
    plan.derived_discs.clear();
    plan.active_features.clear();
    plan.resources.clear();
  }
  return plan;
}

// Reads the selections stored in the plan, so later changes to the stored values do not alter the
// answer. Gives an empty string when no package is selected for id.
std::string ModPackageManager::option_value_in(const ModPlan& plan, const std::string& id, const std::string& feature,
                                               const std::string& option) const {
  const ModPackage* p = selected_package(id);
  if (!p) return {};
  return mod_select_option_value(*p, mod_selection_or_empty(plan.selections, id), feature, option);
}

}  // namespace TarnwheelV4
