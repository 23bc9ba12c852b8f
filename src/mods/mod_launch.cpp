#include "mods/mod_launch.h"

#include <system_error>

namespace {
bool g_launch_flag = false;
}  // namespace

bool mod_catalog_open(const std::filesystem::path& folder, const std::string&, uint32_t, std::string* error) {
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) return true;  // no mods installed: an empty catalog
  if (error) *error = "mod packages are not supported by this build (" + folder.string() + ")";
  return false;
}

bool mod_launch_prepare(std::string*, bool) { return true; }
bool mod_title_netplay_profile_apply(std::string*) { return true; }
bool mod_netplay_apply_host_plan(std::string*) { return true; }
bool mod_lan_commit(std::string*) { return true; }
bool mod_netplay_own_view_setup(std::string*) { return true; }
void mod_runtime_activate(void) {}
bool mod_own_view_active(void) { return false; }
void mod_set_launch_flag(bool offered) { g_launch_flag = offered; }
bool mod_launch_flag(void) { return g_launch_flag; }
int32_t mod_builtin_render_lines(void) { return 0; }
void mod_builtin_clear_render_lines(void) {}

const std::string& mod_boot_image_override(void) {
  static const std::string empty;
  return empty;
}

ModManifestAudit mod_registry_audit_manifests(const std::vector<std::string>& folders) {
  ModManifestAudit audit;
  for (const std::string& folder : folders) {
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) audit.manifest_errors.push_back(folder + ": no such folder");
  }
  return audit;
}

const char* mod_launch_phase_name(uint32_t phase) {
  static const char* const kNames[] = {"provider_commit", "runtime_commit", "commit", "disc_hash",
                                       "prepare_resources", "media_provider", "resolve", "overlay_verify",
                                       "derived_disc", "save_state", "build_disc_index", "overlay_worker",
                                       "overlay_join", "plugin_activation", "plugin_callback",
                                       "provider_netplay_commit"};
  return phase < 16 ? kNames[phase] : "unknown";
}
