// The resolved mod plan: the package versions that take part, every guarded
// byte write into the game's executable in memory or into disc sectors,
// whole-payload disc overlays, the derived disc, the runtime plugins, the
// verified media and the selection it came from; its fingerprint; the
// patch translation and the conflict checks that resolution runs on it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "mods/mod_store.h"

namespace TarnwheelV4 {

struct ModPlanSparseField {
  uint64_t offset = 0;  // relative to the write's address
  std::vector<uint8_t> bytes;
};

struct ModPlanWrite {
  ModWriteTarget target = ModWriteTarget::main_exe;
  uint64_t address = 0;
  std::vector<uint8_t> expected;     // the guard, never empty
  std::vector<uint8_t> replacement;  // a whole write; empty for a sparse one
  std::vector<ModPlanSparseField> sparse_fields;
  std::string package;
  std::string feature;
};

struct ModPlanOverlay {
  ModWriteTarget target = ModWriteTarget::disc_raw;
  uint64_t offset = 0;
  std::vector<uint8_t> payload;
  std::string sha256;
  std::string expected_sha256;
  std::string package;
  std::string feature;
};

struct ModPlanDerivedDisc {
  std::string kind = "vcdiff";
  std::filesystem::path patch;
  std::string patch_sha256;
  int64_t output_size = 0;
  std::string output_sha256;
  std::string package;
};

struct ModActiveFeature {
  std::string id;
  std::string package;
  std::string feature;
  bool netplay_local_view = false;
  bool netplay_input = false;
  bool netplay_host_output = false;
};

using ModDonorBuffer = std::shared_ptr<const std::vector<uint8_t>>;

struct ModPlanResource {
  std::string package;
  std::string feature;
  std::string resource;
  std::filesystem::path path;
  std::string format;
  std::string sha256;  // declared; empty when none
  ModDonorBuffer donor;
};

struct ModPlan {
  bool ok = false;
  std::string fingerprint;
  // Resolved before the disc's fingerprint was known: the fingerprint above
  // is completed with it when it is first asked for.
  bool fingerprint_deferred = false;
  std::vector<const ModPackage*> packages;  // catalog entries of the manager
  std::vector<ModPlanWrite> writes;
  std::vector<ModPlanOverlay> overlays;
  std::vector<ModPlanDerivedDisc> derived_discs;
  std::vector<ModActiveFeature> active_features;
  std::vector<ModPlanResource> resources;
  std::vector<ModRequirementIssue> issues;
  std::vector<ModImplicitEnable> implicit_enables;
  ModSelections selections;
  std::vector<std::string> errors;
};

// "main_exe", "disc_raw", "disc_user".
const char* mod_write_target_name(ModWriteTarget target);
// Two lowercase hex digits per byte.
std::string mod_hex_encode(const std::vector<uint8_t>& bytes);
// The text whose SHA-256 is the plan's fingerprint.
std::string mod_plan_fingerprint_text(const ModPlan& plan, const ModSelections& selection,
                                      const std::string& disc_sha256);
// "main_exe:0x80012345-0x80012346".
std::string mod_range_key(ModWriteTarget target, uint64_t address);
// Plugin ids, then writes, then overlays: drops exact duplicates, records
// every disagreement in issues and errors and keeps only accepted entries.
void mod_plan_check_conflicts(ModPlan& plan);
// Appends the package's selected patches as writes (encoding failures to
// errors).
void mod_translate_patches(const ModPackage& package, const ModSelection& selection,
                           std::vector<ModPlanWrite>& writes, std::vector<std::string>& errors);

}  // namespace TarnwheelV4
