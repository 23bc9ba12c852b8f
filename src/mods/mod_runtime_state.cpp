// The mod runtime record and its module state: construction on first use,
// the per-part resets at catalog open, the hook tables, feature activation
// at boot with its timing events, the per-VBlank tick and the lookups with
// which a running feature reads its options and resources.
#include "mods/mod_runtime_state.h"

#include "mods/mod_disc.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "mods/mod_launch.h"
#include "mods/mod_runtime.h"

using namespace TarnwheelV4;

namespace {

ModRuntimeState* g_state = nullptr;
ModGuestLinks g_links{};
void (*g_feature_reset)(void) = nullptr;

// Runs feature code with the running-code members set to the feature, and
// puts the caller's back afterwards, also when the code throws.
class RunningFeature {
 public:
  RunningFeature(ModRuntimeState& s, const ModActiveFeature* feature)
      : s_(s), feature_(s.current_feature), context_(s.hook_context), return_(s.return_requested) {
    s.current_feature = feature;
    s.hook_context = nullptr;
    s.return_requested = false;
  }
  ~RunningFeature() {
    s_.current_feature = feature_;
    s_.hook_context = context_;
    s_.return_requested = return_;
  }
  RunningFeature(const RunningFeature&) = delete;
  RunningFeature& operator=(const RunningFeature&) = delete;

 private:
  ModRuntimeState& s_;
  const ModActiveFeature* feature_;
  PsxCpuContext* context_;
  bool return_;
};

// Clears activating however the activation callbacks end.
class Activating {
 public:
  explicit Activating(ModRuntimeState& s) : s_(s) { s.activating = true; }
  ~Activating() { s_.activating = false; }
  Activating(const Activating&) = delete;
  Activating& operator=(const Activating&) = delete;

 private:
  ModRuntimeState& s_;
};

template <typename Row>
void sort_by_address(std::vector<Row>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.address < b.address; });
}

// The three plan tables from the hooks that the plan's features registered:
// plan order, then registration order, for rows at one address.
void rebuild_hook_tables(ModRuntimeState& s) {
  ModRuntimeModule& m = mod_runtime_module();
  for (const ModActiveFeature& f : s.active_plan.active_features) {
    for (const ModCallHook& h : mod_registry_call_hooks(f.id))
      m.call_hook_table.push_back({h.address & 0x1FFFFFFFu, h.callback, h.override, &f});
    for (const ModEntryHook& h : mod_registry_entry_hooks(f.id))
      m.entry_hook_table.push_back({h.address, h.callback, &f});
    for (const ModSiteHook& h : mod_registry_site_hooks(f.id))
      m.site_hook_table.push_back({h.address, h.expected, h.callback, &f});
  }
  sort_by_address(m.call_hook_table);
  mod_call_hooks_recount();
  sort_by_address(m.entry_hook_table);
  m.entry_hook_count = static_cast<uint32_t>(m.entry_hook_table.size());
  mod_entry_hooks_installed = m.entry_hook_count != 0;
  sort_by_address(m.site_hook_table);
  m.site_hook_count = static_cast<uint32_t>(m.site_hook_table.size());
  mod_site_hooks_present = m.site_hook_count != 0;
  mod_site_hooks_generation++;
}

bool copy_out(const std::string& value, char* out, size_t cap) {
  if (value.empty() || value.size() + 1 > cap) return false;
  std::memcpy(out, value.c_str(), value.size() + 1);
  return true;
}

}  // namespace

void mod_runtime_state_init(void) {
  if (g_state) return;
  // The record is built whole before it is published, so a constructor
  // that throws leaves the next use to try again.
  g_state = new ModRuntimeState();
  std::atexit(mod_runtime_state_destroy);
}

void mod_runtime_state_destroy(void) {
  delete g_state;
  g_state = nullptr;
}

ModRuntimeState& mod_runtime_state(void) {
  if (!g_state) mod_runtime_state_init();
  return *g_state;
}

ModRuntimeModule& mod_runtime_module(void) {
  static ModRuntimeModule module;
  return module;
}

bool mod_runtime_plan_ok(void) {
  const ModRuntimeState& s = mod_runtime_state();
  return s.catalog_open && s.active_plan.ok;
}

void mod_guest_attach(const ModGuestLinks* links) { g_links = links ? *links : ModGuestLinks{}; }
const ModGuestLinks& mod_guest_links(void) { return g_links; }
void mod_runtime_set_feature_reset(void (*reset)(void)) { g_feature_reset = reset; }


void mod_hooks_clear(void) {
  ModRuntimeModule& m = mod_runtime_module();
  m.call_hook_table.clear();
  m.entry_hook_table.clear();
  m.site_hook_table.clear();
  mod_call_hooks_recount();
  m.entry_hook_count = m.site_hook_count = 0;
  mod_entry_hooks_installed = 0;
  mod_site_hooks_present = 0;
  mod_site_hooks_generation++;
}

uint32_t mod_call_hooks_recount(void) {
  ModRuntimeModule& m = mod_runtime_module();
  m.call_hook_count = static_cast<uint32_t>(m.call_hook_table.size() + m.filter_hook_table.size());
  mod_call_hooks_present = m.call_hook_count != 0;
  return m.call_hook_count;
}

int mod_game_entered(void) { return g_links.game_entered ? g_links.game_entered() : 0; }

void mod_runtime_activate(void) {
  ModRuntimeState& s = mod_runtime_state();
  ModLaunchScope activation(kModStagePluginActivation);
  if (g_feature_reset) g_feature_reset();
  if (s.catalog_open && s.active_plan.ok) {
    {
      Activating on(s);
      // The disc layer's defining side is open only around the callbacks.
      const ModDiscActivation disc_activation;
      for (const ModActiveFeature& f : s.active_plan.active_features) {
        ModLaunchScope scope(kModStagePluginCallback);
        scope.set_labels(f.package, f.feature);
        RunningFeature running(s, &f);
        mod_registry_run_activation(f.id);
        scope.set_ok(true);
      }
    }
    mod_hooks_clear();
    if (s.catalog_open && s.active_plan.ok) rebuild_hook_tables(s);
  }
  activation.set_ok(true);
}

extern "C" void mod_runtime_frame_tick(void) {
  ++mod_runtime_module().mod_frame_count;
  ModRuntimeState& s = mod_runtime_state();
  if (!s.catalog_open || !s.active_plan.ok || s.own_view) return;
  for (const ModActiveFeature& f : s.active_plan.active_features) {
    RunningFeature running(s, &f);
    mod_registry_run_frame_hook(f.id);
  }
}

bool mod_active_option_value(const char* package, const char* feature, const char* option, char* out, size_t cap) {
  if (out && cap != 0) out[0] = '\0';
  if (!package || !feature || !option || !out || cap == 0 || !mod_runtime_plan_ok()) return false;
  const ModRuntimeState& s = mod_runtime_state();
  return copy_out(s.manager.option_value_in(s.active_plan, package, feature, option), out, cap);
}

bool mod_api_option_value(const char* option, char* out, size_t cap) {
  if (out && cap != 0) out[0] = '\0';
  const ModActiveFeature* f = mod_runtime_state().current_feature;
  if (!f) return false;
  return mod_active_option_value(f->package.c_str(), f->feature.c_str(), option, out, cap);
}

bool mod_api_resource_path(const char* resource, char* out, size_t cap) {
  if (out && cap != 0) out[0] = '\0';
  if (!resource || !*resource || !out || cap == 0) return false;
  const ModRuntimeState& s = mod_runtime_state();
  const ModActiveFeature* f = s.current_feature;
  if (!f || !mod_runtime_plan_ok()) return false;
  for (const ModPlanResource& r : s.active_plan.resources)
    if (r.package == f->package && r.feature == f->feature && r.resource == resource)
      return copy_out(r.path.string(), out, cap);
  return false;
}
