/*
 * Keeps three maps for the life of the process: callbacks and hooks by plugin id, resolvers by
 * name and preparers by id. Registering checks the key and the callable, looks for an earlier
 * claim and only then inserts, so a refused call leaves its map unchanged. Lookups and the run
 * functions go through find and create no entry. No lock is taken, so registering or clearing must
 * not overlap with use on another thread.
 */
#include "mods/mod_registry.h"

namespace TarnwheelV4 {
namespace {

using RuntimeMap = std::map<std::string, ModRegistration, std::less<>>;

// The transparent comparator std::less<> lets find take a string_view without building a
// std::string for each lookup.
RuntimeMap& runtime_map() {
  static RuntimeMap map;
  return map;
}

std::map<std::string, ModBuiltinResolver, std::less<>>& resolver_map() {
  static std::map<std::string, ModBuiltinResolver, std::less<>> map;
  return map;
}

std::map<std::string, ModPreparerEntry, std::less<>>& preparer_map() {
  static std::map<std::string, ModPreparerEntry, std::less<>> map;
  return map;
}

// The pointer survives later registrations, since std::map does not move its nodes, but not
// mod_registry_clear.
const ModRegistration* find_registration(std::string_view id) {
  const RuntimeMap& map = runtime_map();
  auto it = map.find(id);
  return it == map.end() ? nullptr : &it->second;
}

// Creates the entry when the id is new. Callers finish their checks first; otherwise a refused
// registration would leave an empty entry behind.
ModRegistration& registration(std::string_view id) {
  RuntimeMap& map = runtime_map();
  auto it = map.find(id);
  if (it == map.end()) it = map.emplace(std::string(id), ModRegistration{}).first;
  return it->second;
}

// Shared by the three callback setters; the member pointer picks the field. A filled slot is
// refused even when the same callback is given again.
bool set_slot(std::string_view id, ModRuntimeCallback callback, ModRuntimeCallback ModRegistration::*slot) {
  if (!mod_manifest_is_identifier(id) || !callback) return false;
  const ModRegistration* existing = find_registration(id);
  if (existing && existing->*slot) return false;
  registration(id).*slot = callback;
  return true;
}

// An unknown id or an empty slot does nothing. mod_plan_reapply_after_restore relies on this, as
// it runs the restore hook for every active feature whether or not one was registered.
void run_slot(std::string_view id, ModRuntimeCallback ModRegistration::*slot) {
  const ModRegistration* r = find_registration(id);
  if (r && r->*slot) (r->*slot)();
}

// Drops the top three address bits, so the cached and uncached views of a location compare equal:
// 0x80012340 and 0xA0012340 both become 0x00012340.
constexpr uint32_t kPhysMask = 0x1FFFFFFF;
constexpr uint32_t kEntryFirst = 0x0F000000;
constexpr uint32_t kEntryLast = 0x0FFFFFFF;
constexpr uint32_t kSiteLimit = 0x800000;

// Observers and overrides share one list, so an id can have one or the other at an address, not
// both. The public wrappers each pass exactly one of the two callables.
bool add_call(std::string_view id, uint32_t address, ModHookCallback callback, ModHookOverride handler) {
  if (!mod_manifest_is_identifier(id) || (!callback && !handler) || address == 0) return false;
  if (const ModRegistration* r = find_registration(id)) {
    // Both sides are masked because the stored address is unmasked: a hook at 0x80012340 blocks
    // 0xA0012340 for this id, while another id may still take it.
    for (const ModCallHook& h : r->call_hooks)
      if ((h.address & kPhysMask) == (address & kPhysMask)) return false;
  }
  registration(id).call_hooks.push_back(ModCallHook{address, callback, handler});
  return true;
}

}  // namespace

bool mod_registry_set_activation(std::string_view id, ModRuntimeCallback callback) {
  return set_slot(id, callback, &ModRegistration::activation);
}
bool mod_registry_set_frame_hook(std::string_view id, ModRuntimeCallback callback) {
  return set_slot(id, callback, &ModRegistration::frame_hook);
}
bool mod_registry_set_restore_hook(std::string_view id, ModRuntimeCallback callback) {
  return set_slot(id, callback, &ModRegistration::restore_hook);
}
// The null test must come before the call, because building a string_view from a null pointer is
// undefined.
bool mod_registry_register_activation(const char* id, ModRuntimeCallback callback) {
  return id && mod_registry_set_activation(id, callback);
}
bool mod_registry_register_frame_hook(const char* id, ModRuntimeCallback callback) {
  return id && mod_registry_set_frame_hook(id, callback);
}
bool mod_registry_register_restore_hook(const char* id, ModRuntimeCallback callback) {
  return id && mod_registry_set_restore_hook(id, callback);
}

bool mod_registry_add_call_hook(std::string_view id, uint32_t address, ModHookCallback callback) {
  return callback && add_call(id, address, callback, nullptr);
}
bool mod_registry_add_call_override(std::string_view id, uint32_t address, ModHookOverride handler) {
  return handler && add_call(id, address, nullptr, handler);
}

bool mod_registry_add_entry_hook(std::string_view id, uint32_t address, ModHookCallback callback) {
  if (!mod_manifest_is_identifier(id) || !callback) return false;
  // The upper bound matters because masking would fold higher addresses into the accepted window:
  // 0xCF000000 would become 0x0F000000.
  if (address > 0xBFFFFFFFu || (address & 3) != 0) return false;
  const uint32_t phys = address & kPhysMask;
  if (phys < kEntryFirst || phys > kEntryLast) return false;
  // Every id is searched, unlike for call and site hooks, so an entry address has a single owner.
  // Stored addresses are already physical and need no mask.
  for (const auto& [other, r] : runtime_map())
    for (const ModEntryHook& h : r.entry_hooks)
      if (h.address == phys) return false;
  registration(id).entry_hooks.push_back(ModEntryHook{phys, callback});
  return true;
}

bool mod_registry_add_site_hook(std::string_view id, uint32_t address, uint32_t expected, ModHookCallback callback) {
  if (!mod_manifest_is_identifier(id) || !callback) return false;
  if ((address & 3) != 0 || address > 0xBFFFFFFFu) return false;
  // The low two bits are already zero after the alignment test. 0x807FFFFC becomes 0x7FFFFC, the
  // last word accepted; 0x80800000 becomes 0x800000 and is refused.
  const uint32_t phys = address & 0x1FFFFFFCu;
  if (phys >= kSiteLimit) return false;
  // Only this id's own sites are searched, so two ids may hook the same word, each with its own
  // expected value.
  if (const ModRegistration* r = find_registration(id)) {
    for (const ModSiteHook& h : r->site_hooks)
      if (h.address == phys) return false;
  }
  // The expected word is only stored here; registering does not compare it with guest memory.
  registration(id).site_hooks.push_back(ModSiteHook{phys, expected, callback});
  return true;
}

bool mod_registry_has_runtime(std::string_view id) {
  const ModRegistration* r = find_registration(id);
  // Any one callback or hook is enough. This test is wider than the one in
  // mod_registry_runtime_ids: an id with only a restore callback or site hooks passes here but is
  // not listed there.
  return r && (r->restore_hook || r->activation || r->frame_hook || !r->call_hooks.empty() ||
               !r->entry_hooks.empty() || !r->site_hooks.empty());
}

// The ids come out in ascending order because the map is sorted by key.
std::vector<std::string> mod_registry_runtime_ids() {
  std::vector<std::string> ids;
  for (const auto& [id, r] : runtime_map())
    if (r.activation || r.frame_hook || !r.call_hooks.empty() || !r.entry_hooks.empty()) ids.push_back(id);
  return ids;
}

// Returns a copy, so a list already fetched does not change when hooks are added or the registry
// is cleared; an unknown id gives an empty list. The entry and site versions work the same way.
std::vector<ModCallHook> mod_registry_call_hooks(std::string_view id) {
  const ModRegistration* r = find_registration(id);
  return r ? r->call_hooks : std::vector<ModCallHook>{};
}
std::vector<ModEntryHook> mod_registry_entry_hooks(std::string_view id) {
  const ModRegistration* r = find_registration(id);
  return r ? r->entry_hooks : std::vector<ModEntryHook>{};
}
std::vector<ModSiteHook> mod_registry_site_hooks(std::string_view id) {
  const ModRegistration* r = find_registration(id);
  return r ? r->site_hooks : std::vector<ModSiteHook>{};
}

void mod_registry_run_activation(std::string_view id) { run_slot(id, &ModRegistration::activation); }
void mod_registry_run_frame_hook(std::string_view id) { run_slot(id, &ModRegistration::frame_hook); }
void mod_registry_run_restore_hook(std::string_view id) { run_slot(id, &ModRegistration::restore_hook); }
// Empties the runtime registrations only; resolvers and preparers have their own clear functions.
void mod_registry_clear() { runtime_map().clear(); }

// The first resolver under a name stays; a second is refused until the resolvers are cleared.
bool mod_registry_register_resolver(std::string_view name, ModBuiltinResolver resolver) {
  if (!mod_manifest_is_identifier(name) || !resolver) return false;
  auto& map = resolver_map();
  if (map.find(name) != map.end()) return false;
  map.emplace(std::string(name), std::move(resolver));
  return true;
}
void mod_registry_clear_resolvers() { resolver_map().clear(); }
// The copy stays callable after the resolvers are cleared. Callers must test it before use, since
// calling an empty std::function throws.
ModBuiltinResolver mod_registry_find_resolver(std::string_view name) {
  auto& map = resolver_map();
  auto it = map.find(name);
  return it == map.end() ? ModBuiltinResolver{} : it->second;
}

// Only the first callable is required; an empty second one is stored as it is, so users of the
// entry must test it.
bool mod_registry_register_preparer(std::string_view id, ModMediaPreparer first, ModMediaPreparer second) {
  if (!mod_manifest_is_identifier(id) || !first) return false;
  auto& map = preparer_map();
  if (map.find(id) != map.end()) return false;
  map.emplace(std::string(id), ModPreparerEntry{std::move(first), std::move(second)});
  return true;
}
// Points into the map: it stays valid while more preparers are registered and dangles once they
// are cleared.
const ModPreparerEntry* mod_registry_find_preparer(std::string_view id) {
  auto& map = preparer_map();
  auto it = map.find(id);
  return it == map.end() ? nullptr : &it->second;
}
void mod_registry_clear_preparers() { preparer_map().clear(); }

}  // namespace TarnwheelV4
