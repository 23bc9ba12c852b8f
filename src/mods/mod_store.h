// The package store: the mods root and its folders ("bundled", "installed",
// the old "packages", "state.toml", ".staging"), the catalog of every
// package version found there, the player's selections with their edits,
// the effective selection that adds features required across packages,
// the selection file and the ZIP installer.
#pragma once
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "mods/mod_manifest.h"

namespace TarnwheelV4 {

struct ModPlan;

struct ModFeatureSelection {
  bool enabled = false;
  // ("explicit") Set once the state was chosen; while false the manifest's
  // default_enabled applies.
  bool is_explicit = false;
  std::map<std::string, std::string> values;     // option id -> value text
  std::map<std::string, std::string> resources;  // resource id -> path text
};

struct ModSelection {
  bool enabled = false;  // the switch of a legacy-only package
  std::string version;   // empty: the highest installed version
  std::map<std::string, std::string> values;  // legacy-only package options
  std::map<std::string, ModFeatureSelection> features;
};

using ModSelections = std::map<std::string, ModSelection>;

// A feature switched on because another package's feature requires it.
struct ModImplicitEnable {
  std::string package;
  std::string feature;
  std::string required_by_package;
  std::string required_by_feature;
};

// A cross-package requirement that cannot be met.
struct ModRequirementIssue {
  std::string message;
  std::string key;
  std::string requiring_package;
  std::string requiring_feature;
  std::string required_package;
  std::string required_feature;
};

class ModPackageManager {
 public:
  explicit ModPackageManager(std::filesystem::path root = {});

  std::filesystem::path root;
  bool developer_features = true;
  std::vector<std::string> ignored_manifests;
  std::map<std::string, std::map<std::string, ModPackage>> catalog;
  ModSelections package_selections;
  std::map<std::string, std::filesystem::path> source_bindings;

  // Reads and validates one manifest.toml completely. False on the first
  // broken rule with "<manifest path>: <reason>" in error; the package is
  // then partly filled and must be discarded.
  static bool read_manifest(const std::filesystem::path& manifest, ModPackage& package, std::string* error);

  // Store (mod_store.cpp).
  void reset(std::filesystem::path new_root);
  std::filesystem::path installed_dir() const { return root / "installed"; }
  std::filesystem::path bundled_dir() const { return root / "bundled"; }
  bool refresh(std::string* error);
  void migrate_legacy_catalog();
  bool scan_catalog_dir(const std::filesystem::path& folder, int32_t origin, std::string* error);
  ModPackage& catalog_insert(const std::string& id, const std::string& version);
  const ModPackage* catalog_lookup(const std::string& id, const ModSelection& selection) const;

  // Selection file (mod_state_file.cpp).
  bool load_state(std::string* error);
  bool save_state(std::string* error) const;

  // Installer (mod_zip.cpp): the id and version are written on success.
  bool install_archive(const std::filesystem::path& archive, std::string* id, std::string* version, std::string* error);

  // Selection edits (mod_selection.cpp). On failure nothing is committed,
  // except that the feature edits create an empty selection for the id.
  bool set_package_enabled(const std::string& id, bool on, std::string* error);
  bool select_version(const std::string& id, const std::string& version, std::string* error);
  bool set_package_option(const std::string& id, const std::string& option, const std::string& value,
                          std::string* error);
  bool set_feature_enabled(const std::string& id, const std::string& feature, bool on, std::string* error);
  bool set_feature_option(const std::string& id, const std::string& feature, const std::string& option,
                          const std::string& value, std::string* error);
  bool set_feature_resource(const std::string& id, const std::string& feature, const std::string& resource,
                            const std::filesystem::path& path, std::string* error);

  // Queries.
  const ModPackage* selected_package(const std::string& id) const;
  const ModFeature* find_feature(const std::string& id, const std::string& feature) const;
  bool feature_enabled(const std::string& id, const std::string& feature) const;
  std::string feature_option_value(const std::string& id, const std::string& feature, const std::string& option) const;
  std::filesystem::path resource_path(const std::string& id, const std::string& feature,
                                      const std::string& resource) const;
  std::vector<std::string> orphan_selections() const;

  // The stored selections plus every feature that an enabled feature
  // requires from another package (mod_selection.cpp).
  ModSelections effective_selection(std::vector<ModImplicitEnable>* implicit = nullptr,
                                    std::vector<ModRequirementIssue>* issues = nullptr,
                                    std::vector<std::string>* messages = nullptr) const;
  bool feature_implicitly_enabled(const std::string& id, const std::string& feature) const;
  // Deletes an installed version that nothing active uses.
  bool remove_version(const std::string& id, const std::string& version, std::string* error);

  // Plan resolution (mod_resolve.cpp): the effective selection turned into
  // a plan for one game image; every problem is a message in its errors.
  ModPlan resolve(const std::string& game_id, const std::string& exe_sha256, const std::string& disc_sha256,
                  bool skip_prepared_resources) const;
  // True when the disc fingerprint can change what resolve() gives apart
  // from the plan's own fingerprint: a selected package with a feature on
  // has a target that names a disc_sha256.
  bool resolve_reads_disc() const;
  // Media preparation (mod_resolve_prepare.cpp): runs the registered
  // preparer of every selected package that names one and records its
  // verified outputs as resource paths; nothing changes on failure.
  bool prepare_media(const std::string& game_id, const std::filesystem::path& disc_path,
                     const std::filesystem::path& imports_dir, std::string* error, bool provider);
  // The option's value for the selected version under the plan's selection.
  std::string option_value_in(const ModPlan& plan, const std::string& id, const std::string& feature,
                              const std::string& option) const;
};

// The id's selection, or an empty one when there is none.
const ModSelection& mod_selection_or_empty(const ModSelections& selections, const std::string& id);
// Selection rules over one package version and a selection.
bool mod_select_feature_on(const ModPackage& package, const ModSelection& selection, const ModFeature& feature);
bool mod_select_feature_on(const ModPackage& package, const ModSelection& selection, const std::string& feature);
const ModFeatureSelection* mod_feature_selection(const std::vector<ModFeature>& features,
                                                 const ModSelection& selection, const std::string& feature);
std::string mod_select_option_value(const ModPackage& package, const ModSelection& selection,
                                    const std::string& feature, const std::string& option);
bool mod_select_conditions_hold(const ModPackage& package, const ModSelection& selection, const std::string& feature,
                                const std::map<std::string, std::string>& conditions);
std::filesystem::path mod_select_resource_path(const ModPackage& package, const ModSelection& selection,
                                               const std::string& feature, const std::string& resource);
const ModResource* mod_manifest_find_resource(const std::vector<ModResource>& resources, const std::string& feature,
                                              const std::string& id);
// True when the version has exactly one feature and it is the implicit one.
bool mod_package_legacy_only(const ModPackage& package);
bool mod_select_enable_requirements(const ModPackage& package, ModSelection& candidate, const std::string& feature,
                                    std::set<std::string>& in_progress, std::string* error);
void mod_select_disable_unsatisfied(const ModPackage& package, ModSelection& candidate);
bool mod_select_check_constraints(const ModPackage& package, const ModSelection& candidate, std::string* feature,
                                  std::string* message);

// Constraint evaluation under a selection.
bool runtime_constraint_satisfied(const ModPackage& package, const ModSelection& selection,
                                  const ModConstraint& constraint, std::string* message);
std::string mod_option_value_override(const ModPackage& package, const ModSelection& selection,
                                      const std::string& feature, const std::string& option,
                                      const std::string* pending_feature, const std::string* pending_option,
                                      const std::string* pending_value);

// The TOML basic-string form of a text for state.toml.
std::string mod_state_quote(std::string_view text);

// Removes from a mods root the temporary state files (state.toml.tmp, and
// state.toml.tmp-<suffix> of the writer) last written at least
// kModStateTempStaleAge before now: a program killed while saving leaves
// one. Younger ones may belong to a program saving at this moment and stay.
// Links and folders of those names are left alone.
inline constexpr std::chrono::minutes kModStateTempStaleAge{10};
void mod_state_remove_stale_temporaries(const std::filesystem::path& root, std::filesystem::file_time_type now);

// Decodes one raw DEFLATE stream of exactly `size` bytes (zlib underneath);
// false for a damaged stream or another length.
bool mod_zip_inflate(const uint8_t* data, size_t length, size_t size, std::vector<uint8_t>& out);

}  // namespace TarnwheelV4
