// The process-wide registries through which compiled-in code makes itself
// known to the mod system: runtime registrations (activation, frame and
// restore callbacks, guest call, entry and instruction-site hooks) keyed by
// plugin id, built-in resolvers keyed by name, and media preparers keyed by
// preparer id. Registering refuses silently (false); nothing is removed
// during a run. The registries are created on first use, so code can
// register from anywhere, but a static library drops unreferenced static
// initialisers: the application and the tests register explicitly.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "mods/mod_store.h"

struct PsxCpuContext;

namespace TarnwheelV4 {

struct ModPlanWrite;
struct ModResolveContext;

using ModRuntimeCallback = void (*)();
// Observer or entry / site callback: the CPU context and the guest address.
using ModHookCallback = void (*)(PsxCpuContext* ctx, uint32_t address);
// Override: nonzero when it replaced the guest function (which is not run).
using ModHookOverride = int32_t (*)(PsxCpuContext* ctx, uint32_t address);

struct ModCallHook {
  uint32_t address = 0;  // as registered (unmasked)
  ModHookCallback callback = nullptr;
  ModHookOverride override = nullptr;
};

struct ModEntryHook {
  uint32_t address = 0;  // physical (AND 0x1FFFFFFF)
  ModHookCallback callback = nullptr;
};

struct ModSiteHook {
  uint32_t address = 0;  // physical, word aligned (AND 0x1FFFFFFC)
  uint32_t expected = 0;
  ModHookCallback callback = nullptr;
};

struct ModRegistration {
  ModRuntimeCallback restore_hook = nullptr;
  ModRuntimeCallback activation = nullptr;
  ModRuntimeCallback frame_hook = nullptr;
  std::vector<ModCallHook> call_hooks;
  std::vector<ModEntryHook> entry_hooks;
  std::vector<ModSiteHook> site_hooks;
};

// Handed to a built-in resolver: the active packages by id and the
// effective selection of the resolution.
struct ModResolveContext {
  const std::map<std::string, const ModPackage*>& active;
  const ModSelections& selection;
};

// (package, its effective selection, context, plan writes, plan errors)
// -> true on success.
using ModBuiltinResolver = std::function<bool(const ModPackage&, const ModSelection&, const ModResolveContext&,
                                              std::vector<ModPlanWrite>&, std::vector<std::string>&)>;

// What a media preparer is given for one feature of a package.
struct ModPrepareRequest {
  const ModPackage* package = nullptr;
  std::string feature_id;
  std::filesystem::path disc_path;
  std::filesystem::path imports_dir;
  std::filesystem::path data_dir;
  std::map<std::string, std::filesystem::path> inputs;  // input resource id -> selected path (may be empty)
};

// (request, outputs: resource id -> produced path, error) -> true on success.
using ModMediaPreparer =
    std::function<bool(const ModPrepareRequest&, std::map<std::string, std::filesystem::path>&, std::string&)>;

struct ModPreparerEntry {
  ModMediaPreparer first;
  ModMediaPreparer second;  // may be empty
};

// Runtime registrations. The slot setters keep the first callback.
bool mod_registry_set_activation(std::string_view id, ModRuntimeCallback callback);
bool mod_registry_set_frame_hook(std::string_view id, ModRuntimeCallback callback);
bool mod_registry_set_restore_hook(std::string_view id, ModRuntimeCallback callback);
bool mod_registry_register_activation(const char* id, ModRuntimeCallback callback);
bool mod_registry_register_frame_hook(const char* id, ModRuntimeCallback callback);
bool mod_registry_register_restore_hook(const char* id, ModRuntimeCallback callback);
// One call entry (observer or override) per id and physical address.
bool mod_registry_add_call_hook(std::string_view id, uint32_t address, ModHookCallback callback);
bool mod_registry_add_call_override(std::string_view id, uint32_t address, ModHookOverride handler);
// One entry hook per physical address across all ids; only physical
// addresses 0x0F000000..0x0FFFFFFF (outside RAM and the BIOS) are taken.
bool mod_registry_add_entry_hook(std::string_view id, uint32_t address, ModHookCallback callback);
// Word-aligned sites below 8 MB physical; one per id and address.
bool mod_registry_add_site_hook(std::string_view id, uint32_t address, uint32_t expected, ModHookCallback callback);
bool mod_registry_has_runtime(std::string_view id);
// Ids with an activation or frame callback or call or entry hooks.
std::vector<std::string> mod_registry_runtime_ids();
std::vector<ModCallHook> mod_registry_call_hooks(std::string_view id);
std::vector<ModEntryHook> mod_registry_entry_hooks(std::string_view id);
std::vector<ModSiteHook> mod_registry_site_hooks(std::string_view id);
void mod_registry_run_activation(std::string_view id);
void mod_registry_run_frame_hook(std::string_view id);
void mod_registry_run_restore_hook(std::string_view id);
void mod_registry_clear();

// Built-in resolvers and media preparers.
bool mod_registry_register_resolver(std::string_view name, ModBuiltinResolver resolver);
void mod_registry_clear_resolvers();
// A copy of the resolver registered under name, or an empty callable.
ModBuiltinResolver mod_registry_find_resolver(std::string_view name);
bool mod_registry_register_preparer(std::string_view id, ModMediaPreparer first, ModMediaPreparer second);
// Null when no preparer is registered under id.
const ModPreparerEntry* mod_registry_find_preparer(std::string_view id);
// Test isolation: empties the preparer registry.
void mod_registry_clear_preparers();

}  // namespace TarnwheelV4
