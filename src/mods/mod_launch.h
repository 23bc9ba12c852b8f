// The mod system as the launch sees it: the catalog of installed mods, the
// launch preparation and activation, the plug-in registry audit, the
// launch-timing phase names (translation: mods/mod_translate.h). No mod packages
// are read in this build: the catalog is empty, nothing is selected, and
// the preparation and activation succeed without changing anything.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// Opens the catalog of the mods folder for a game. Without the folder the
// catalog is empty; a folder that exists cannot be read by this build:
// false with the reason in error.
bool mod_catalog_open(const std::filesystem::path& folder, const std::string& game_id, uint32_t entry,
                      std::string* error);
// Resolves the player's selection for this launch; commit makes it final.
bool mod_launch_prepare(std::string* error, bool commit);
// Netplay plans (no transport here: they succeed with nothing to apply).
bool mod_title_netplay_profile_apply(std::string* error);
bool mod_netplay_apply_host_plan(std::string* error);
bool mod_lan_commit(std::string* error);
bool mod_netplay_own_view_setup(std::string* error);
// Runs the active mods' activation callbacks (none).
void mod_runtime_activate(void);
bool mod_own_view_active(void);
// Records that the game offers netplay mods.
void mod_set_launch_flag(bool offered);
bool mod_launch_flag(void);
int32_t mod_builtin_render_lines(void);
void mod_builtin_clear_render_lines(void);
// The image to boot instead of the stock disc; empty when no mod gives one.
const std::string& mod_boot_image_override(void);

// The plug-in manifest audit over folders.
struct ModManifestAudit {
  size_t manifest_count = 0;
  std::vector<std::string> declared_ids;
  std::vector<std::string> manifest_errors;
  std::vector<std::string> undeclared_ids;
};
// Reads the manifests under the folders. A folder that does not exist is a
// manifest error; an existing folder holds no manifest this build can read.
ModManifestAudit mod_registry_audit_manifests(const std::vector<std::string>& folders);

// Launch-timing phase names: 0 "provider_commit" .. 15
// "provider_netplay_commit", "unknown" above.
const char* mod_launch_phase_name(uint32_t phase);
