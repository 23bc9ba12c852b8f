// Mod instruction-site hooks armed as one active feature's activation arms
// them, for tests of the execution paths that must call them.
#pragma once
#include <cstdint>
#include <vector>

#include "mods/mod_hooks.h"
#include "mods/mod_launch.h"
#include "mods/mod_plan.h"
#include "mods/mod_registry.h"
#include "mods/mod_runtime_state.h"

namespace tw_test {

struct ModSite {
  uint32_t address;
  uint32_t expected;  // the word the hook expects there
};

// `hook` at every site, as the site hooks of one feature of an activated
// plan (no sites: a plan without features). False when a site is refused.
inline bool arm_mod_site_hooks(const std::vector<ModSite>& sites, TarnwheelV4::ModHookCallback hook) {
  using namespace TarnwheelV4;
  mod_registry_clear();
  ModRuntimeState& s = mod_runtime_state();
  s.catalog_open = true;
  s.active_plan = ModPlan{};
  s.active_plan.ok = true;
  bool ok = true;
  for (const ModSite& site : sites) ok = mod_registry_add_site_hook("test.site", site.address, site.expected, hook) && ok;
  if (!sites.empty()) {
    ModActiveFeature f;
    f.id = "test.site";
    f.package = "test";
    f.feature = "site";
    s.active_plan.active_features = {f};
  }
  mod_runtime_activate();
  return ok;
}

// No mod hooks, no catalog.
inline void disarm_mods() {
  using namespace TarnwheelV4;
  mod_hooks_reset();
  mod_registry_clear();
  mod_runtime_state().catalog_open = false;
  mod_runtime_state().active_plan = ModPlan{};
}

}  // namespace tw_test
