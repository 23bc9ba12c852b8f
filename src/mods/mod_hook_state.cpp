/*
 * Holds the hook tables and the running-hook state as single shared instances and builds the
 * tables from the registry. mod_hooks_rebuild empties the feature tables, copies the registered
 * hooks of each feature, sorts the rows by address for binary search and publishes the counts and
 * flags that tell the dispatcher whether a lookup is worthwhile. A change to either call table has
 * to be followed by mod_call_hooks_recount, or the flag goes stale. The guest reads consult the
 * observer depth and own-view mode to choose between a peek and a normal bus load.
 */
#include "mods/mod_hook_state.h"

#include <algorithm>

#include "mods/mod_host_links.h"
#include "mods/mod_launch.h"
#include "mods/mod_plan.h"
#include "mods/mod_runtime.h"

namespace TarnwheelV4 {

namespace {

bool g_own_view = false;

// Stable, so hooks on one address run in feature order, then in the order the registry lists them.
template <class Row>
void sort_by_address(std::vector<Row>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const Row& x, const Row& y) { return x.address < y.address; });
}

bool observing() { return mod_hook_module().observer_depth > 0 && mod_hook_own_view(); }

}  // namespace

ModHookModule& mod_hook_module(void) {
  static ModHookModule m;
  return m;
}

ModHookRunState& mod_hook_run_state(void) {
  static ModHookRunState s;
  return s;
}

bool mod_hook_own_view(void) { return g_own_view || mod_own_view_active(); }
void mod_hook_set_own_view(bool on) { g_own_view = on; }

// Both call tables share one flag, so game filter rows keep dispatch on even when no feature has a
// call hook.
uint32_t mod_call_hooks_recount(void) {
  ModHookModule& m = mod_hook_module();
  m.call_hook_count = static_cast<uint32_t>(m.call_hook_table.size() + m.filter_hook_table.size());
  mod_call_hooks_present = static_cast<int32_t>(m.call_hook_count);
  return m.call_hook_count;
}

void mod_hooks_rebuild(const std::vector<ModActiveFeature>& features) {
  mod_hooks_clear();
  ModHookModule& m = mod_hook_module();
  for (const ModActiveFeature& f : features) {
    // Call addresses lose their segment bits here, so 0x80012340 and 0xA0012340 both become
    // 0x00012340.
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
  mod_entry_hooks_installed = static_cast<int32_t>(m.entry_hook_count);
  sort_by_address(m.site_hook_table);
  m.site_hook_count = static_cast<uint32_t>(m.site_hook_table.size());
  mod_site_hooks_present = static_cast<int32_t>(m.site_hook_count);
}

}  // namespace TarnwheelV4

using namespace TarnwheelV4;

void mod_hooks_clear(void) {
  ModHookModule& m = mod_hook_module();
  m.call_hook_table.clear();
  m.entry_hook_table.clear();
  m.site_hook_table.clear();
  // filter_hook_table is left alone, so the recount may still come out above zero.
  mod_call_hooks_recount();
  m.entry_hook_count = m.site_hook_count = 0;
  mod_entry_hooks_installed = 0;
  mod_site_hooks_present = 0;
}

int32_t mod_own_view_only(void) { return observing() ? 1 : 0; }

uint32_t mod_guest_read32_raw(uint32_t address) {
  const ModBusLinks* bus = mod_host_bus();
  uint32_t w = 0;
  if (!bus || !bus->peek32 || !bus->peek32(address & 0xFFFFFFFCu, &w)) return 0;
  return w;
}
uint32_t mod_guest_read16_raw(uint32_t address) { return mod_guest_read32_raw(address) >> ((address & 2) ? 16 : 0); }
uint32_t mod_guest_read8_raw(uint32_t address) { return mod_guest_read32_raw(address) >> (8 * (address & 3)); }

uint32_t mod_guest_read32(uint32_t address) {
  const ModBusLinks* bus = mod_host_bus();
  // Without a bus the raw read is taken too, and it returns 0 then.
  return observing() || !bus ? mod_guest_read32_raw(address) : bus->read32(address);
}
uint32_t mod_guest_read16(uint32_t address) {
  const ModBusLinks* bus = mod_host_bus();
  return observing() || !bus ? mod_guest_read16_raw(address) : bus->read16(address);
}
uint32_t mod_guest_read8(uint32_t address) {
  const ModBusLinks* bus = mod_host_bus();
  return observing() || !bus ? mod_guest_read8_raw(address) : bus->read8(address);
}
