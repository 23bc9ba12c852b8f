// Media preparation: before resolution, each selected package that names a
// trusted media preparer has it turn the player's input resources into
// verified outputs, whose paths are recorded in the selections so that
// resolution verifies them like any selected donor media.
#include <stdexcept>

#include "mods/mod_launch.h"
#include "mods/mod_registry.h"

namespace TarnwheelV4 {
namespace {

// Runs the preparer of each selected package once per feature that is on, and collects the output
// paths in a working copy of the selections. Each failed check throws PrepareFailure, and the one
// catch in prepare_media turns it into a message and false. The copy replaces the stored
// selections only after the last package succeeded, so a failure halfway leaves them as they were.
struct PrepareFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool targets_game_id(const ModPackage& p, const std::string& game_id) {
  for (const ModTarget& t : p.targets)
    if (t.game_id == game_id || t.game_id == "*") return true;
  return false;
}

}  // namespace

bool ModPackageManager::prepare_media(const std::string& game_id, const std::filesystem::path& disc_path,
                                      const std::filesystem::path& imports_dir, std::string* error, bool provider) {
  try {
    // The effective selection decides which features are on, while the outputs go into a copy of
    // the stored one, so nothing else from the effective selection gets stored.
    const ModSelections effective = effective_selection();
    ModSelections working = package_selections;
    for (const auto& [id, versions] : catalog) {
      const ModPackage* p = selected_package(id);
      if (!p || p->prepare.empty() || !targets_game_id(*p, game_id)) continue;
      const ModSelection& sel = mod_selection_or_empty(effective, id);
      for (const ModFeature& f : p->features) {
        if (!mod_select_feature_on(*p, sel, f)) continue;
        const ModPreparerEntry* entry = mod_registry_find_preparer(p->prepare);
        if (!entry) throw PrepareFailure(p->name + ": media preparer is not installed");
        ModPrepareRequest request;
        request.package = p;
        request.feature_id = f.id;
        request.disc_path = disc_path;
        request.imports_dir = imports_dir;
        request.data_dir = root.parent_path();
        for (const ModResource& r : p->resources) {
          if (r.feature != f.id || !r.input_only) continue;
          std::filesystem::path path = resource_path(id, f.id, r.id);
          // A missing optional input is still passed on, as an empty path.
          if (path.empty() && r.required) throw PrepareFailure(p->name + ": select " + r.label);
          request.inputs[r.id] = std::move(path);
        }
        const ModMediaPreparer& callable = provider ? entry->second : entry->first;
        std::map<std::string, std::filesystem::path> outputs;
        std::string reason;
        {
          ModLaunchScope scope(kModStageMediaProvider);
          scope.set_labels(id, f.id);
          // An empty callable counts as a failure.
          const bool ok = callable && callable(request, outputs, reason);
          scope.set_ok(ok);
          if (!ok) throw PrepareFailure(p->name + ": " + reason);
        }
        for (const auto& [resource, path] : outputs) {
          const ModResource* r = mod_manifest_find_resource(p->resources, f.id, resource);
          // The hash is required because build_package runs the donor check only for resources
          // that declare one.
          if (!r || r->input_only || r->sha256.empty())
            throw PrepareFailure("preparer returned an undeclared or unverified output");
          // Stores the path as UTF-8 bytes, whatever the platform's narrow encoding is.
          const std::u8string text = path.u8string();
          ModFeatureSelection& fs = working[id].features[f.id];
          fs.resources[resource] = std::string(text.begin(), text.end());
        }
        // Optional outputs may be missing; a required one must be returned in this run, even if an
        // earlier path is stored.
        for (const ModResource& r : p->resources) {
          if (r.feature == f.id && !r.input_only && r.required && !outputs.count(r.id))
            throw PrepareFailure(p->name + ": preparer omitted " + r.label);
        }
      }
    }
    package_selections = std::move(working);
    return true;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}

}  // namespace TarnwheelV4
